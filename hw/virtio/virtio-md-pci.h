// "virtio-md-pci": the abstract PCI proxy of virtio devices that are memory
// devices (their memory mapped into the machine's device-memory window).
// A machine's hot-plug handler calls these four operations for them.
#pragma once

#include "hw/virtio/virtio-pci.h"

#define TYPE_VIRTIO_MD_PCI "virtio-md-pci"

typedef struct MachineState MachineState;

typedef struct VirtIOMDPCIClass {
    VirtioPCIClass parent_class;
    // Null when the device cannot be unplugged.
    void (*unplug_request_check)(VirtioPCIProxy *vmd, Error **errp);
} VirtIOMDPCIClass;

void virtio_md_pci_pre_plug(VirtioPCIProxy *vmd, MachineState *ms, Error **errp);
void virtio_md_pci_plug(VirtioPCIProxy *vmd, MachineState *ms, Error **errp);
void virtio_md_pci_unplug_request(VirtioPCIProxy *vmd, MachineState *ms, Error **errp);
void virtio_md_pci_unplug(VirtioPCIProxy *vmd, MachineState *ms, Error **errp);
