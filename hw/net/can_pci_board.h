// The PCI side every CAN board of this directory shares ("kvaser_pci",
// "pcm3680_pci", "mioe3680_pci", "ctucan_pci"): its identity, hooks and
// saved state, filled into the class from one table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"

typedef struct CanPciBoard {
    const char *desc;
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t class_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
    void (*realize)(PCIDevice *dev, Error **errp);
    void (*exit)(PCIDevice *dev);
    void (*reset_hold)(Object *obj, ResetType type);
    const SavedStateDescription *vmsd;
    const DeviceProperty *props;
    size_t nprops;
} CanPciBoard;

// A miscellaneous conventional PCI device, revision 0, as BOARD says.
void can_pci_board_class_init(ObjectClass *klass, const CanPciBoard *board);
// Registers the conventional PCI device type NAME of SIZE bytes.
void can_pci_board_register(const char *name, size_t size, void (*class_init)(ObjectClass *, void *),
                            void *class_data);
