// "cxl-rp" (8086:7075): a PCI Express root port with the CXL parts: the
// port DVSECs from 0x150 and the component register block in BAR 0. Its
// secondary bus is a CXL bus.
#include <errno.h>
#include <string.h>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/cxl/cxl.h"
#include "hw/pci-bridge/pcie_root_port.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "util/error.h"
#include "util/log.h"

// Models a CXL root port on top of the generic PCI Express root port base. Class init saves the
// base's realize, config write and reset hold handlers and installs wrappers that call them first,
// then add the CXL work. Realize adds the resource-reserve capability, may remove the I/O window,
// and then builds the DVSECs and BAR 0. The base reaches the MSI setup and the capability offsets
// through fields filled in class init.
#define TYPE_CXL_ROOT_PORT "cxl-rp"
#define CXL_RP_MSI_OFFSET 0x60
#define CXL_RP_MSI_NR_VECTOR 2
#define CXL_RP_DVSEC_OFFSET 0x150

typedef struct CXLRootPort {
    PCIESlot parent_obj;
    CXLComponentState cxl_cstate;
    // Filled from the *-reserve properties; all ones, their default, means that nothing was asked
    // for.
    BridgeReserveRequest res_reserve;
} CXLRootPort;

#define CXL_ROOT_PORT(obj) OBJECT_CHECK(CXLRootPort, (obj), TYPE_CXL_ROOT_PORT)

// Extends the root port class with the handlers that were replaced, so that the wrappers can still
// call them. The parent class must stay first for the class casts to hold.
typedef struct CXLRootPortClass {
    PCIERootPortClass parent_class;
    ResettablePhases parent_phases;
    PCIConfigWriteFunc *parent_config_write;
} CXLRootPortClass;

#define CXL_ROOT_PORT_GET_CLASS(obj) \
    OBJECT_GET_CLASS(CXLRootPortClass, (obj), TYPE_CXL_ROOT_PORT)

// Uses the second vector only when two are allocated. With a single one, vector 1 would not exist,
// so AER shares vector 0.
static int cxl_rp_aer_vector(const PCIDevice *d)
{
    return msi_nr_vectors_allocated(d) == 2 ? 1 : 0;
}

static int cxl_rp_interrupts_init(PCIDevice *d, Error **errp)
{
    int rc = msi_init(d, CXL_RP_MSI_OFFSET, CXL_RP_MSI_NR_VECTOR, false, true, errp);
    if (rc < 0) {
        // Offset and vector count are constants, so missing MSI support is the one failure
        // expected here. That one is returned and makes realize fail with the message in errp;
        // another code trips the assertion.
        assert(rc == -ENOTSUP);
    }
    return rc;
}

static void cxl_rp_interrupts_uninit(PCIDevice *d) { msi_uninit(d); }

static void put16(uint8_t *b, unsigned at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

// Lowest byte first whatever the host's byte order: 0x100 becomes 00 01 00 00.
static void put32(uint8_t *b, unsigned at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// Appends four DVSECs from 0x150 on, each starting where the last one ended: 0x150 + 0x28 = 0x178,
// then 0x188 and 0x1A8. Reordering the calls or changing a length moves the later ones.
static void build_dvsecs(CXLComponentState *cxl, bool flit)
{
    uint8_t b[0x28];
    memset(b, 0, sizeof(b));
    cxl_component_create_dvsec(cxl, CXL2_ROOT_PORT, 0x28, CXL_DVSEC_EXT_PORT, 0, b);

    memset(b, 0, sizeof(b));
    put16(b, 0x0C, 1);  // phase 1 control
    put16(b, 0x0E, 1);  // phase 2 control
    cxl_component_create_dvsec(cxl, CXL2_ROOT_PORT, 0x10, CXL_DVSEC_GPF_PORT, 0, b);

    memset(b, 0, sizeof(b));
    put16(b, 0x0A, 0x26);
    put16(b, 0x0C, 0x2);
    // Flit mode drops bit 5, turning 0x26 into 0x6.
    put16(b, 0x0E, flit ? 0x6 : 0x26);
    put32(b, 0x10, 0xEF);
    cxl_component_create_dvsec(cxl, CXL2_ROOT_PORT, 0x20, CXL_DVSEC_FLEXBUS_PORT, 2, b);

    memset(b, 0, sizeof(b));
    put32(b, 0x0C, 0x100);  // component registers in BAR 0
    cxl_component_create_dvsec(cxl, CXL2_ROOT_PORT, 0x24, CXL_DVSEC_REG_LOCATOR, 0, b);
}

static void cxl_rp_realize(DeviceState *dev, Error **errp)
{
    PCIDevice *d = PCI_DEVICE(dev);
    CXLRootPort *crp = CXL_ROOT_PORT(dev);
    PCIERootPortClass *rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    Error *local_err = nullptr;

    // The base handler returns nothing and the caller's errp may be null, so a local error is the
    // way to learn whether it failed.
    rpc->parent_realize(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (pci_bridge_yavo_reserve_cap_init(d, 0, crp->res_reserve, errp) < 0) {
        // The base part is already realized at this point, so it has to be taken down again before
        // the error is returned.
        DEVICE_GET_CLASS(dev)->unrealize(dev);
        return;
    }
    // Zero and the unset default both mean no I/O window. The enable bit and both range registers
    // become read-only, so a guest writing 0xF0F0 to the I/O base reads back zero in the address
    // bits. With io-reserve=4096 the write sticks.
    if (!crp->res_reserve.io || crp->res_reserve.io == UINT64_MAX) {
        pci_word_test_and_clear_mask(d->wmask + PCI_COMMAND, PCI_COMMAND_IO);
        d->wmask[PCI_IO_BASE] = 0;
        d->wmask[PCI_IO_LIMIT] = 0;
    }
    CXLComponentState *cxl = &crp->cxl_cstate;
    cxl->pdev = d;
    cxl->next_dvsec_offset = CXL_RP_DVSEC_OFFSET;
    build_dvsecs(cxl, crp->parent_obj.flit_mode);
    cxl_component_register_block_init(OBJECT(dev), cxl, TYPE_CXL_ROOT_PORT);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &cxl->component_registers);
}

static void cxl_rp_reset_hold(Object *obj, ResetType type)
{
    CXLRootPortClass *crpc = CXL_ROOT_PORT_GET_CLASS(obj);
    CXLRootPort *crp = CXL_ROOT_PORT(obj);
    // The base class may have no hold phase. When it has one, it runs first and the component
    // registers are set up afterwards.
    if (crpc->parent_phases.hold) {
        crpc->parent_phases.hold(obj, type);
    }
    cxl_component_register_init_common(crp->cxl_cstate.cache_mem_registers,
                                       crp->cxl_cstate.cache_mem_regs_write_mask, CXL2_ROOT_PORT,
                                       false);
}

static void cxl_rp_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    CXLRootPortClass *crpc = CXL_ROOT_PORT_GET_CLASS(d);
    // Goes through the saved pointer; d->config must hold the new value before the port control
    // check looks at it.
    crpc->parent_config_write(d, address, val, len);
    cxl_port_control_check(&CXL_ROOT_PORT(d)->cxl_cstate, d, address);
}

static const DeviceProperty cxl_rp_props[] = {
    DEFINE_PROP_UINT32("bus-reserve", CXLRootPort, res_reserve.bus_reserve, UINT32_MAX),
    DEFINE_PROP_SIZE("io-reserve", CXLRootPort, res_reserve.io, UINT64_MAX),
    DEFINE_PROP_SIZE("mem-reserve", CXLRootPort, res_reserve.mem_non_pref, UINT64_MAX),
    DEFINE_PROP_SIZE("pref32-reserve", CXLRootPort, res_reserve.mem_pref_32, UINT64_MAX),
    DEFINE_PROP_SIZE("pref64-reserve", CXLRootPort, res_reserve.mem_pref_64, UINT64_MAX),
    DEFINE_PROP_SIGNED("x-speed", PCIESlot, speed, 5 /* "64" */, ydev_prop_pcie_link_speed,
                       int32_t),
    DEFINE_PROP_SIGNED("x-width", PCIESlot, width, 6 /* "32" */, ydev_prop_pcie_link_width,
                       int32_t),
    DEFINE_PROP_BOOL("x-256b-flit", PCIESlot, flit_mode, true),
};

static void cxl_rp_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    PCIERootPortClass *rpc = PCIE_ROOT_PORT_CLASS(klass);
    CXLRootPortClass *crpc = (CXLRootPortClass *)klass;
    ResettableClass *rc = RESETTABLE_CLASS(klass);

    k->vendor_id = 0x8086;
    k->device_id = 0x7075;
    k->revision = 0;
    // Saved before the next line overwrites it. In the other order cxl_rp_write_config would call
    // itself without end; the same goes for realize below.
    crpc->parent_config_write = k->config_write;
    k->config_write = cxl_rp_write_config;
    dc->desc = "CXL Root Port";
    dc->hotpluggable = false;
    device_class_set_props(dc, cxl_rp_props);
    rpc->parent_realize = dc->realize;
    dc->realize = cxl_rp_realize;
    rpc->aer_vector = cxl_rp_aer_vector;
    rpc->interrupts_init = cxl_rp_interrupts_init;
    rpc->interrupts_uninit = cxl_rp_interrupts_uninit;
    rpc->aer_offset = 0x100;
    // Leaves room for ACS between AER at 0x100 and the first DVSEC at 0x150; the three offsets
    // have to be changed together.
    rpc->acs_offset = 0x148;
    // Zero leaves the position open; the root port test finds this capability at 0x74, behind MSI
    // at 0x60, and the subsystem one at 0x40.
    rpc->exp_offset = 0;
    rpc->ssvid_offset = 0;
    rpc->ssid = 0;
    // Only the hold phase is replaced. The null arguments keep the inherited enter and exit
    // phases, and the old set is stored for cxl_rp_reset_hold.
    resettable_class_set_parent_phases(rc, nullptr, cxl_rp_reset_hold, nullptr,
                                       &crpc->parent_phases);
}

static const InterfaceRef cxl_rp_interfaces[] = {{INTERFACE_CXL_DEVICE}, {nullptr}};

// class_size must name the extended class struct, or the saved handlers would be written past the
// end of the class allocation.
static const TypeDescriptor cxl_rp_info = {
    .name = TYPE_CXL_ROOT_PORT,
    .parent = TYPE_PCIE_ROOT_PORT_BASE,
    .instance_size = sizeof(CXLRootPort),
    .class_size = sizeof(CXLRootPortClass),
    .class_init = cxl_rp_class_init,
    .interfaces = cxl_rp_interfaces,
};

static void cxl_rp_register_types(void) { type_register_static(&cxl_rp_info); }

type_init(cxl_rp_register_types)
