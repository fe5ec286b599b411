// "cxl-downstream" (19e5:a129): a downstream port of a CXL switch, with a
// hot-pluggable slot, the port DVSECs from 0x148 and the component
// register block in BAR 0.
#include <string.h>

#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/cxl/cxl.h"
#include "hw/pci-bridge/pcie_downstream_port.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"
#include "util/error.h"

// Models a CXL switch downstream port as a PCI Express slot with CXL component state added.
// Realize lays out config space from the bridge header through the capabilities to the DVSECs and
// BAR 0, and unwinds through labels when a step fails. At run time, configuration writes and
// resets go through the common downstream port code first and then update the CXL state.
#define TYPE_CXL_DSP "cxl-downstream"

typedef struct CXLDownstreamPort {
    // Must stay first: the object casts reuse one pointer for the port and its parent types, and
    // the PCIESlot properties below depend on this as well.
    PCIESlot parent_obj;
    CXLComponentState cxl_cstate;
} CXLDownstreamPort;

#define CXL_DSP(obj) OBJECT_CHECK(CXLDownstreamPort, (obj), TYPE_CXL_DSP)

static void put16(uint8_t *b, unsigned at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

static void cxl_dsp_config_write(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    pcie_downstream_port_write_config(d, address, val, len);
    // Runs after the common write because it is handed only the address, not the value, so the new
    // bits must already be in config space.
    cxl_port_control_check(&CXL_DSP(d)->cxl_cstate, d, address);
}

static void cxl_dsp_reset(DeviceState *dev)
{
    CXLDownstreamPort *dsp = CXL_DSP(dev);
    pcie_downstream_port_reset(dev);
    // Reset sets up the register values and their write masks together, for the downstream port
    // type.
    cxl_component_register_init_common(dsp->cxl_cstate.cache_mem_registers,
                                       dsp->cxl_cstate.cache_mem_regs_write_mask,
                                       CXL2_DOWNSTREAM_PORT, false);
}

// Offsets into b count from the start of the DVSEC, and bytes below 0x0A are left zero here. Each
// call appends at next_dvsec_offset, so call order fixes the guest-visible layout: 0x148, 0x170,
// 0x190, 0x1a0. No length may exceed the 0x28-byte buffer.
static void build_dvsecs(CXLComponentState *cxl, bool flit)
{
    uint8_t b[0x28];
    memset(b, 0, sizeof(b));
    cxl_component_create_dvsec(cxl, CXL2_DOWNSTREAM_PORT, 0x28, CXL_DVSEC_EXT_PORT, 0, b);

    memset(b, 0, sizeof(b));
    put16(b, 0x0A, 0x27);
    put16(b, 0x0C, 0x2);
    put16(b, 0x0E, flit ? 0x6 : 0x26);
    b[0x10] = 0xEF;
    cxl_component_create_dvsec(cxl, CXL2_DOWNSTREAM_PORT, 0x20, CXL_DVSEC_FLEXBUS_PORT, 2, b);

    // The buffer is reused; without clearing it, 0x27 at 0x0A would carry over into this DVSEC.
    memset(b, 0, sizeof(b));
    put16(b, 0x0C, 1);
    put16(b, 0x0E, 1);
    cxl_component_create_dvsec(cxl, CXL2_DOWNSTREAM_PORT, 0x10, CXL_DVSEC_GPF_PORT, 0, b);

    memset(b, 0, sizeof(b));
    // Announces the component registers in BAR 0, so it has to match the BAR registered in
    // realize.
    put16(b, 0x0C, 0x100);
    cxl_component_create_dvsec(cxl, CXL2_DOWNSTREAM_PORT, 0x24, CXL_DVSEC_REG_LOCATOR, 0, b);
}

// Each goto enters the label ladder at the last step that succeeded, and the labels fall through,
// undoing the steps in reverse. A new step that can fail needs its own label in the same order.
static void cxl_dsp_realize(PCIDevice *d, Error **errp)
{
    PCIEPort *p = PCIE_PORT(d);
    PCIESlot *s = PCIE_SLOT(d);
    CXLDownstreamPort *dsp = CXL_DSP(d);
    int rc;

    pci_bridge_initfn(d, TYPE_PCIE_BUS);
    pcie_port_init_reg(d);
    rc = msi_init(d, 0x70, 1, true, true, errp);
    if (rc < 0) {
        goto err_bridge;
    }
    rc = pcie_cap_init(d, 0x90, PCI_EXP_TYPE_DOWNSTREAM, p->port, errp);
    if (rc < 0) {
        goto err_msi;
    }
    rc = pcie_downstream_port_init_slot(d, errp);
    if (rc < 0) {
        goto err_pcie_cap;
    }
    pcie_cap_fill_slot_lnk(d, (uint8_t)s->width, (uint8_t)s->speed, s->flit_mode);
    rc = pcie_aer_init(d, PCI_ERR_VER, 0x100, PCI_ERR_SIZEOF, errp);
    if (rc < 0) {
        goto err_chassis;
    }
    dsp->cxl_cstate.pdev = d;
    // Must lie beyond the AER capability, which starts at 0x100.
    dsp->cxl_cstate.next_dvsec_offset = 0x148;
    build_dvsecs(&dsp->cxl_cstate, s->flit_mode);
    // Sets up the component_registers region, so it comes before the BAR that exposes it.
    cxl_component_register_block_init(OBJECT(d), &dsp->cxl_cstate, TYPE_CXL_DSP);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_TYPE_64,
                     &dsp->cxl_cstate.component_registers);
    return;

err_chassis:
    pcie_chassis_del_slot(s);
err_pcie_cap:
    pcie_cap_exit(d);
err_msi:
    msi_uninit(d);
err_bridge:
    pci_bridge_exitfn(d);
}

static const DeviceProperty cxl_dsp_props[] = {
    DEFINE_PROP_SIGNED("x-speed", PCIESlot, speed, 5 /* "64" */, ydev_prop_pcie_link_speed,
                       int32_t),
    DEFINE_PROP_SIGNED("x-width", PCIESlot, width, 5 /* "16" */, ydev_prop_pcie_link_width,
                       int32_t),
    DEFINE_PROP_BOOL("x-256b-flit", PCIESlot, flit_mode, true),
};

static void cxl_dsp_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->config_write = cxl_dsp_config_write;
    k->realize = cxl_dsp_realize;
    k->exit = pcie_downstream_port_exit;
    k->vendor_id = 0x19e5;
    k->device_id = 0xa129;
    k->revision = 0;
    dc->desc = "CXL Switch Downstream Port";
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    // Replaces the inherited reset handler, which is why cxl_dsp_reset calls the common port reset
    // itself.
    device_class_set_legacy_reset(dc, cxl_dsp_reset);
    device_class_set_props(dc, cxl_dsp_props);
}

static const InterfaceRef cxl_dsp_interfaces[] = {
    {INTERFACE_PCIE_DEVICE}, {INTERFACE_CXL_DEVICE}, {nullptr}};

static const TypeDescriptor cxl_dsp_info = {
    .name = TYPE_CXL_DSP,
    .parent = TYPE_PCIE_SLOT,
    .instance_size = sizeof(CXLDownstreamPort),
    .class_init = cxl_dsp_class_init,
    .interfaces = cxl_dsp_interfaces,
};

static void cxl_dsp_register_types(void) { type_register_static(&cxl_dsp_info); }

type_init(cxl_dsp_register_types)
