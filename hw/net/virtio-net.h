// "virtio-net-device": the paravirtual network card on the virtio core,
// and its PCI proxy "virtio-net-pci". The data path is always the
// device's own (no kernel-accelerated path).
#pragma once

#include <stdint.h>

#define TYPE_VIRTIO_NET "virtio-net-device"

typedef struct VirtIONet VirtIONet;

// Names the device's net clients (the PCI proxy passes its id and type).
void virtio_net_set_netclient_name(VirtIONet *n, const char *name, const char *type);
