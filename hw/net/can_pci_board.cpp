/*
 * Fills the class of a CAN board from its CanPciBoard table and registers the board's type under
 * the common PCI device parent. A board calls can_pci_board_register first; the class_init passed
 * there then calls can_pci_board_class_init with the table.
 */
#include "hw/net/can_pci_board.h"

void can_pci_board_class_init(ObjectClass *klass, const CanPciBoard *board)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    k->realize = board->realize;
    k->exit = board->exit;
    k->vendor_id = board->vendor_id;
    k->device_id = board->device_id;
    k->revision = 0;
    k->class_id = board->class_id;
    k->subsystem_vendor_id = board->subsystem_vendor_id;
    k->subsystem_id = board->subsystem_id;
    dc->desc = board->desc;
    // Kept as a pointer, like props below, so both must live as long as the class.
    dc->vmsd = board->vmsd;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    rc->phases.hold = board->reset_hold;
    device_class_set_props_n(dc, board->props, board->nprops);
}

// The empty entry ends the list.
static const InterfaceRef can_pci_board_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void can_pci_board_register(const char *name, size_t size, void (*class_init)(ObjectClass *, void *),
                            void *class_data)
{
    TypeDescriptor t = {};
    t.name = name;
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = size;
    t.class_init = class_init;
    t.class_data = class_data;
    t.interfaces = can_pci_board_interfaces;
    type_register_static(&t);
}
