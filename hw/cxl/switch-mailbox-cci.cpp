// "cxl-switch-mailbox-cci" (19e5:a123, class 0x0c0b): the device
// registers with a primary mailbox in BAR 0, found through a register
// locator DVSEC; its commands are the switch command set, run on the
// command interface of the upstream port named by "target".
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/cxl/cxl_host.h"
#include "hw/cxl/cxl_switch_cci.h"
#include "hw/pci/pcie.h"
#include "util/error.h"

// Puts a PCI function in front of a command interface that belongs to another device, the upstream
// port linked as its target. Realize fetches that interface, builds the register block around it,
// exposes the block as BAR 0 and then sets up the mailbox. Reset only reloads the register block,
// so it relies on realize having run.
#define CXL_SWCCI_MAILBOX_VECTOR 3

static void cswmbcci_realize(PCIDevice *pd, Error **errp)
{
    CSWMBCCIDev *s = CXL_SWITCH_MAILBOX_CCI(pd);
    // Checked before any capability or BAR is set up, so this failure leaves nothing to undo; the
    // steps below all count on a target.
    if (!s->target) {
        error_setg(errp, "Target not set");
        return;
    }
    pcie_endpoint_cap_init(pd, 0x80);
    s->cxl_cstate.pdev = pd;
    // Extended configuration space starts at 0x100, past the capability placed at 0x80.
    s->cxl_cstate.next_dvsec_offset = 0x100;
    s->cci = cxl_usp_to_cci(s->target);
    cxl_device_register_block_init(OBJECT(pd), &s->cxl_dstate, s->cci);
    pci_register_bar(pd, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &s->cxl_dstate.device_registers);
    uint8_t b[0x24] = {};
    // Read little-endian, bytes 00 03 give 0x0300: bits 0 to 2 pick BAR 0, bits 8 to 15 hold id 3,
    // and the zero offset means the start of the BAR. The two 8-byte entries after it stay zero,
    // that is, empty.
    b[0x0C] = 0x00;  // block 1: BAR 0, block id 3 (device registers)
    b[0x0D] = 0x03;
    cxl_component_create_dvsec(&s->cxl_cstate, CXL3_SWITCH_MAILBOX_CCI, 0x24,
                               CXL_DVSEC_REG_LOCATOR, 0, b);
    cxl_initialize_mailbox_swcci(s->cci, DEVICE(pd), DEVICE(s->target),
                                 CXL_MAILBOX_MAX_PAYLOAD_SIZE);
}

static void cswmbcci_exit(PCIDevice *pd) { (void)pd; }

static void cswmbcci_reset(DeviceState *dev)
{
    CSWMBCCIDev *s = CXL_SWITCH_MAILBOX_CCI(dev);
    cxl_device_register_init_swcci(&s->cxl_dstate, CXL_SWCCI_MAILBOX_VECTOR);
}

static const DeviceProperty cswmbcci_props[] = {
    DEFINE_PROP_LINK("target", CSWMBCCIDev, target, "cxl-upstream", PCIDevice *),
};

static void cswmbcci_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(oc);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(oc);
    pc->realize = cswmbcci_realize;
    pc->exit = cswmbcci_exit;
    pc->class_id = 0x0C0B;
    pc->vendor_id = 0x19E5;
    pc->device_id = 0xA123;
    pc->revision = 0;
    dc->desc = "CXL Switch Mailbox CCI";
    device_class_set_legacy_reset(dc, cswmbcci_reset);
    device_class_set_props(dc, cswmbcci_props);
}

static const InterfaceRef cswmbcci_interfaces[] = {{INTERFACE_PCIE_DEVICE}, {nullptr}};

static const TypeDescriptor cswmbcci_info = {
    .name = TYPE_CXL_SWITCH_MAILBOX_CCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(CSWMBCCIDev),
    .class_init = cswmbcci_class_init,
    .interfaces = cswmbcci_interfaces,
};

static void cswmbcci_register_types(void) { type_register_static(&cswmbcci_info); }

type_init(cswmbcci_register_types)
