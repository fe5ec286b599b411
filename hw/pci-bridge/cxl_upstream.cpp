// "cxl-upstream" (19e5:a128): the upstream port of a CXL switch: the port
// DVSECs from 0x154, the component register block in BAR 0 (eight HDM
// decoder targets) and a DOE mailbox serving a CDAT with the switch's
// latency and bandwidth to each downstream port.
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/cxl/cxl.h"
#include "hw/cxl/cxl_host.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_doe.h"
#include "hw/pci/pcie_port.h"
#include "util/error.h"

// Emulates a CXL switch's upstream port as a PCIe port with added capabilities, component
// registers and a DOE mailbox. Realize lays out config space in order, and the mailbox lands where
// the last DVSEC ended. Config reads are offered to the mailbox first, while writes pass through a
// chain of handlers. A table request refreshes the CDAT, whose build callback looks at the ports
// then present on the secondary bus. Reset rebuilds the link and component registers and empties
// the mailbox, and exit takes everything down again.
#define TYPE_CXL_USP "cxl-upstream"
// Directly behind the 12-byte serial number capability at 0x148. The offset stays the same when
// that capability is left out.
#define CXL_USP_DVSEC_OFFSET 0x154

typedef struct CXLUpstreamPort {
    // Has to stay the first member, since the object casts use one pointer for this struct and its
    // parents.
    PCIEPort parent_obj;
    CXLComponentState cxl_cstate;
    PCIEDOECapability doe_cdat;
    char *cdat_filename;
    // Speed and width hold encoded property values, not plain numbers: 4 stands for "32" and 5 for
    // "16". Reset narrows both to a byte.
    int32_t speed;
    int32_t width;
    bool flitmode;
    // UINT64_MAX means no serial number was given, and realize then adds no such capability.
    uint64_t sn;
    CXLCCI swcci;  // driven by a "cxl-switch-mailbox-cci"
} CXLUpstreamPort;

#define CXL_USP(obj) OBJECT_CHECK(CXLUpstreamPort, (obj), TYPE_CXL_USP)

CXLComponentState *cxl_usp_to_cstate(PCIDevice *usp)
{
    return &CXL_USP(usp)->cxl_cstate;
}

CXLCCI *cxl_usp_to_cci(PCIDevice *usp)
{
    return &CXL_USP(usp)->swcci;
}

// Stores the low byte first whatever the host's byte order: 0x0127 becomes 27 01.
static void put16(uint8_t *b, unsigned at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

static uint32_t cxl_usp_read_config(PCIDevice *d, uint32_t address, int len)
{
    uint32_t val;
    // The mailbox claims only its own registers; a false return leaves val unused and the read
    // goes to plain config space.
    if (pcie_doe_read_config(&CXL_USP(d)->doe_cdat, address, len, &val)) {
        return val;
    }
    return pci_default_read_config(d, address, len);
}

static void cxl_usp_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    CXLUpstreamPort *usp = CXL_USP(d);
    pcie_doe_write_config(&usp->doe_cdat, address, val, len);
    pci_bridge_write_config(d, address, val, len);
    pcie_cap_flr_write_config(d, address, val, len);
    pcie_aer_write_config(d, address, val, len);
    // This check gets the address but not the value, so it has to come after the bridge handler
    // has stored the write.
    cxl_port_control_check(&usp->cxl_cstate, d, address);
}

static void cxl_usp_reset(DeviceState *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    CXLUpstreamPort *usp = CXL_USP(dev);
    pci_bridge_reset(dev);
    pcie_cap_deverr_reset(d);
    pcie_cap_fill_link_ep_usp(d, (uint8_t)usp->width, (uint8_t)usp->speed, usp->flitmode);
    uint32_t *regs = usp->cxl_cstate.cache_mem_registers;
    cxl_component_register_init_common(regs, usp->cxl_cstate.cache_mem_regs_write_mask,
                                       CXL2_UPSTREAM_PORT, false);
    // Must follow the common init, which fills this register. It replaces bits 7:4, the target
    // count, with 8 and keeps the other bits.
    regs[CXL_HDM_DECODER_CAPABILITY / 4] = (regs[CXL_HDM_DECODER_CAPABILITY / 4] & ~0xF0u) | 8u << 4;
    pcie_doe_reset(&usp->doe_cdat);
}

// Offsets into the buffer count from the start of the DVSEC, so the header bytes stay zero here.
// Lengths and order fix the layout: 0x154 + 0x28 = 0x17C, + 0x20 = 0x19C, + 0x24 = 0x1C0, where
// the mailbox goes. The buffer fits the longest of the three and is cleared before each use, so
// that no bytes carry over.
static void build_dvsecs(CXLComponentState *cxl, bool flit)
{
    uint8_t b[0x28];
    memset(b, 0, sizeof(b));
    put16(b, 0x0A, 1);
    cxl_component_create_dvsec(cxl, CXL2_UPSTREAM_PORT, 0x28, CXL_DVSEC_EXT_PORT, 0, b);

    memset(b, 0, sizeof(b));
    put16(b, 0x0A, 0x27);
    put16(b, 0x0C, 0x27);
    put16(b, 0x0E, flit ? 0x6 : 0x26);
    b[0x10] = 0xEF;
    cxl_component_create_dvsec(cxl, CXL2_UPSTREAM_PORT, 0x20, CXL_DVSEC_FLEXBUS_PORT, 2, b);

    memset(b, 0, sizeof(b));
    // The low byte 0 selects BAR 0 and the high byte 1 marks the block there as component
    // registers.
    put16(b, 0x0C, 0x100);
    cxl_component_create_dvsec(cxl, CXL2_UPSTREAM_PORT, 0x24, CXL_DVSEC_REG_LOCATOR, 0, b);
}

// Two switch-scoped latency and bandwidth structures, one entry per
// downstream port on the secondary bus; none while there is no port yet.
static int build_cdat_table(uint8_t ***out, uint32_t **lens_out, void *priv)
{
    CXLUpstreamPort *usp = (CXLUpstreamPort *)priv;
    PCIBus *bus = pci_bridge_get_sec_bus(PCI_BRIDGE(usp));
    // One slot per possible devfn, so the scan below cannot run past the end. Entries come out in
    // devfn order, not in order of port number.
    uint16_t ports[PCI_DEVFN_MAX];
    int n = 0;
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *dev = bus->devices[devfn];
        if (dev && object_dynamic_cast(OBJECT(dev), TYPE_PCIE_PORT)) {
            ports[n++] = PCIE_PORT(dev)->port;
        }
    }
    if (!n) {
        return 0;
    }
    // A 16-byte head and 8 bytes per port: 24 bytes for one port, 32 for two.
    uint32_t len = 16 + 8 * (uint32_t)n;
    // Both arrays and the structures pass to the caller and are released by
    // free_default_cdat_table. Zeroed allocation leaves the fields not written below at 0.
    uint8_t **t = g_new0(uint8_t *, 2);
    uint32_t *lens = g_new0(uint32_t, 2);
    // The real figure is unit times value: 10000 ps x 15 is a latency of 150 ns, and 1024 MB/s x
    // 16 is a bandwidth of 16384 MB/s.
    static const struct {
        uint8_t data_type;
        uint64_t unit;
        uint16_t value;
    } kinds[2] = {{0, 10000, 15}, {3, 1024, 16}};
    for (int s = 0; s < 2; s++) {
        uint8_t *b = g_new0(uint8_t, len);
        b[0] = 5;
        put16(b, 2, (uint16_t)len);
        b[4] = kinds[s].data_type;
        for (int i = 0; i < 8; i++) b[8 + i] = (uint8_t)(kinds[s].unit >> (8 * i));
        for (int i = 0; i < n; i++) {
            uint8_t *e = b + 16 + 8 * i;
            // 0x100 names the upstream port itself as one end of the path; the other end is the
            // downstream port's number.
            put16(e, 0, 0x100);
            put16(e, 2, ports[i]);
            put16(e, 4, kinds[s].value);
        }
        t[s] = b;
        lens[s] = len;
    }
    *out = t;
    *lens_out = lens;
    return 2;
}

static void free_default_cdat_table(uint8_t **t, uint32_t *lens, int num, void *priv)
{
    (void)priv;
    for (int i = 0; i < num; i++) g_free(t[i]);
    g_free(t);
    g_free(lens);
}

static bool cxl_usp_doe_cdat_rsp(PCIEDOECapability *doe)
{
    CXLComponentState *cxl = &CXL_USP(doe->pdev)->cxl_cstate;
    Error *err = nullptr;
    // Runs on each request, so ports added since the last one are in the answer. An error is
    // dropped and false returned, which leaves the requester without an answer.
    cxl_doe_cdat_update(cxl, &err);
    if (err) {
        error_free(err);
        return false;
    }
    return cxl_doe_cdat_respond(cxl, doe);
}

static const PCIEDOEProtocol doe_cdat_prot[] = {
    {CXL_VENDOR_ID, CXL_DOE_TABLE_ACCESS, cxl_usp_doe_cdat_rsp},
    {0, 0, nullptr},
};

// Each failure jumps to the label that undoes only the steps already done, so a new step needs its
// undo at the matching place in the chain.
static void cxl_usp_realize(PCIDevice *d, Error **errp)
{
    PCIEPort *p = PCIE_PORT(d);
    CXLUpstreamPort *usp = CXL_USP(d);
    CXLComponentState *cxl = &usp->cxl_cstate;
    int rc;

    pci_bridge_initfn(d, TYPE_PCIE_BUS);
    pcie_port_init_reg(d);
    rc = msi_init(d, 0x70, 2, true, true, errp);
    if (rc < 0) {
        goto err_bridge;
    }
    rc = pcie_cap_init(d, 0x90, PCI_EXP_TYPE_UPSTREAM, p->port, errp);
    if (rc < 0) {
        goto err_msi;
    }
    pcie_cap_flr_init(d);
    pcie_cap_deverr_init(d);
    rc = pcie_aer_init(d, PCI_ERR_VER, 0x100, PCI_ERR_SIZEOF, errp);
    if (rc < 0) {
        goto err_cap;
    }
    if (usp->sn != UINT64_MAX) {
        pcie_dev_ser_num_init(d, 0x148, usp->sn);
    }
    cxl->pdev = d;
    cxl->next_dvsec_offset = CXL_USP_DVSEC_OFFSET;
    build_dvsecs(cxl, usp->flitmode);
    cxl_component_register_block_init(OBJECT(d), cxl, TYPE_CXL_USP);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &cxl->component_registers);

    // Takes its offset from next_dvsec_offset, which build_dvsecs has moved on, so it cannot be
    // placed earlier.
    pcie_doe_init(d, &usp->doe_cdat, cxl->next_dvsec_offset, doe_cdat_prot, true, 1);
    // The callbacks and the file name have to be in place before cxl_doe_cdat_init uses them.
    cxl->cdat.build = build_cdat_table;
    cxl->cdat.free = free_default_cdat_table;
    cxl->cdat.priv = usp;
    cxl->cdat.filename = usp->cdat_filename;
    if (!cxl_doe_cdat_init(cxl, errp)) {
        // Mailbox, CDAT and AER have no label of their own, so they are undone here before joining
        // the chain.
        cxl_doe_cdat_release(cxl);
        pcie_doe_fini(&usp->doe_cdat);
        pcie_aer_exit(d);
        goto err_cap;
    }
    return;

err_cap:
    pcie_cap_exit(d);
err_msi:
    msi_uninit(d);
err_bridge:
    pci_bridge_exitfn(d);
}

// Undoes realize in reverse order, after first destroying swcci, which realize does not set up.
static void cxl_usp_exitfn(PCIDevice *d)
{
    CXLUpstreamPort *usp = CXL_USP(d);
    cxl_destroy_cci(&usp->swcci);
    cxl_doe_cdat_release(&usp->cxl_cstate);
    pcie_doe_fini(&usp->doe_cdat);
    pcie_aer_exit(d);
    pcie_cap_exit(d);
    msi_uninit(d);
    pci_bridge_exitfn(d);
}

static const DeviceProperty cxl_usp_props[] = {
    DEFINE_PROP_UINT64("sn", CXLUpstreamPort, sn, UINT64_MAX),
    DEFINE_PROP_STRING("cdat", CXLUpstreamPort, cdat_filename),
    DEFINE_PROP_SIGNED("x-speed", CXLUpstreamPort, speed, 4 /* "32" */,
                       ydev_prop_pcie_link_speed, int32_t),
    DEFINE_PROP_SIGNED("x-width", CXLUpstreamPort, width, 5 /* "16" */,
                       ydev_prop_pcie_link_width, int32_t),
    DEFINE_PROP_BOOL("x-256b-flit", CXLUpstreamPort, flitmode, false),
};

static void cxl_usp_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->config_read = cxl_usp_read_config;
    k->config_write = cxl_usp_write_config;
    k->realize = cxl_usp_realize;
    k->exit = cxl_usp_exitfn;
    k->vendor_id = 0x19e5;
    k->device_id = 0xa128;
    k->revision = 0;
    dc->desc = "CXL Switch Upstream Port";
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    device_class_set_legacy_reset(dc, cxl_usp_reset);
    device_class_set_props(dc, cxl_usp_props);
}

static const InterfaceRef cxl_usp_interfaces[] = {
    {INTERFACE_PCIE_DEVICE}, {INTERFACE_CXL_DEVICE}, {nullptr}};

static const TypeDescriptor cxl_usp_info = {
    .name = TYPE_CXL_USP,
    .parent = TYPE_PCIE_PORT,
    .instance_size = sizeof(CXLUpstreamPort),
    .class_init = cxl_usp_class_init,
    .interfaces = cxl_usp_interfaces,
};

static void cxl_usp_register_types(void) { type_register_static(&cxl_usp_info); }

type_init(cxl_usp_register_types)
