// Configuration pages of the LSI SAS 1068 adapter: manufacturing, I/O
// unit, IOC and SAS topology pages built on demand from the adapter and
// the devices on its bus, described in a small packing notation and
// answered for the config message. Writes are refused.
#include <string.h>

#include <glib.h>

#include "hw/pci/pci_regs.h"
#include "hw/scsi/mptsas.h"
#include "system/physmem.h"

// A value for the packing notation: a number, or a text for "s".
typedef struct PackVal {
    uint64_t v;
    const char *s;
} PackVal;

// Walks FMT taking values from VALS; writes into OUT when it is non-null.
// Returns the packed length.
static size_t vpack(uint8_t *out, const char *fmt, const PackVal *vals, size_t nvals)
{
    size_t ofs = 0, vi = 0;
    for (const char *p = fmt; *p; p++) {
        bool zero = false;
        if (*p == '*') {
            zero = true;
            p++;
        }
        size_t n;
        uint64_t v = 0;
        const char *text = nullptr;
        if (*p == 's') {
            char *end;
            n = strtoul(p + 1, &end, 10);
            p = end - 1;
            if (!zero) {
                assert(vi < nvals);
                text = vals[vi++].s;
            }
            if (out) {
                memset(out + ofs, 0, n);
                if (text) memcpy(out + ofs, text, MIN(strlen(text), n));
            }
            ofs += n;
            continue;
        }
        switch (*p) {
        case 'b': n = 1; break;
        case 'w': n = 2; break;
        case 'l': n = 4; break;
        case 'q': n = 8; break;
        default: assert(!"bad packing letter"); n = 0;
        }
        if (!zero) {
            assert(vi < nvals);
            v = vals[vi++].v;
        }
        if (out) {
            for (size_t i = 0; i < n; i++) out[ofs + i] = (uint8_t)(v >> (8 * i));
        }
        ofs += n;
    }
    return ofs;
}

// A standard page: the length byte is the length in words.
static size_t pack_page(uint8_t **data, const char *fmt, const PackVal *vals, size_t n)
{
    size_t len = vpack(nullptr, fmt, vals, n);
    assert(len % 4 == 0 && len / 4 < 256);
    if (data) {
        *data = g_new0(uint8_t, len);
        vpack(*data, fmt, vals, n);
        (*data)[1] = (uint8_t)(len / 4);
    }
    return len;
}

// An extended page: the extended length word at 4 is the length in words.
static size_t pack_ext(uint8_t **data, const char *fmt, const PackVal *vals, size_t n)
{
    size_t len = vpack(nullptr, fmt, vals, n);
    assert(len % 4 == 0 && len / 4 < 65536);
    if (data) {
        *data = g_new0(uint8_t, len);
        vpack(*data, fmt, vals, n);
        mpt_stw(*data + 4, (uint16_t)(len / 4));
    }
    return len;
}

#define V(x) PackVal{(uint64_t)(x), nullptr}
#define S(x) PackVal{0, (x)}
#define NV(a) (sizeof(a) / sizeof((a)[0]))

// ---------------------------------------------------------------------------
// Topology

static SCSIDevice *port_device(MptSasAdapter *s, int i) { return scsi_device_find(&s->bus, 0, i, 0); }
static bool port_has_device(MptSasAdapter *s, int i)
{
    SCSIDevice *d = port_device(s, i);
    return d && d->id == (uint32_t)i && d->lun == 0;
}
static uint16_t dev_handle(MptSasAdapter *s, int i) { return port_has_device(s, i) ? (uint16_t)(i + 9) : 0; }

static int phy_addr_get(uint32_t addr)
{
    int port;
    switch (addr >> 28) {
    case 0: port = (int)(addr & 0xFF); break;
    case 1: port = (int)(addr & 0xFFFF); break;
    default: return -1;
    }
    return port < MPTSAS_NUM_PORTS ? port : -1;
}

static int device_addr_get(MptSasAdapter *s, uint32_t addr)
{
    int port;
    switch (addr >> 28) {
    case 0: {
        uint32_t h = addr & 0xFFFF;
        int start;
        if (h == 0xFFFF) {
            start = port_has_device(s, 0) ? 0 : 1;
        } else {
            if (h < 8 || h > 15) return -1;
            start = (int)h - 8;
        }
        for (port = start; port < MPTSAS_NUM_PORTS; port++) {
            if (port_has_device(s, port)) return port;
        }
        return -1;
    }
    case 1:
        if (addr & 0xFF00) return -1;
        port = (int)(addr & 0xFF);
        break;
    case 2:
        port = (int)(addr & 0xFFFF) - 9;
        break;
    default: return -1;
    }
    if (port < 0 || port >= MPTSAS_NUM_PORTS || !port_has_device(s, port)) return -1;
    return port;
}

// ---------------------------------------------------------------------------
// Page builders

typedef ssize_t (*PageBuilder)(MptSasAdapter *s, uint8_t **data, uint32_t addr);

static ssize_t mfg_0(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)s, (void)addr;
    const PackVal v[] = {V(0), V(0), V(0x09), S("YAVO MPT Fusion"), S("2.5"), S("YAVO MPT Fusion"), S("YAVO"),
                         S("0000111122223333")};
    return (ssize_t)pack_page(data, "b*bbbs16s8s16s16s16", v, NV(v));
}

#define ZERO_PAGE(name, ver, num, type, fmt)                                   \
    static ssize_t name(MptSasAdapter *s, uint8_t **data, uint32_t addr)       \
    {                                                                          \
        (void)s, (void)addr;                                                   \
        const PackVal v[] = {V(ver), V(num), V(type)};                         \
        return (ssize_t)pack_page(data, fmt, v, NV(v));                        \
    }

ZERO_PAGE(mfg_1, 0x00, 1, 0x09, "b*bbb*s256")
ZERO_PAGE(mfg_4, 0x05, 4, 0x09, "b*bbb*l*b*b*b*b*b*b*w*s56*l*l*l*l*l*l*b*b*w*b*b*w*l*l")
ZERO_PAGE(mfg_6, 0x00, 6, 0x09, "b*bbb*l")
ZERO_PAGE(mfg_7, 0x00, 7, 0x09, "b*bbb*l*l*l*s16*b*b*w")
ZERO_PAGE(mfg_8, 0x00, 8, 0x09, "b*bbb*l")
ZERO_PAGE(mfg_9, 0x00, 9, 0x09, "b*bbb*l")
ZERO_PAGE(mfg_10, 0x00, 10, 0x09, "b*bbb*l")
ZERO_PAGE(io_3, 0x01, 3, 0x00, "b*bbb*b*b*w*l")
ZERO_PAGE(io_4, 0x00, 4, 0x00, "b*bbb*l*l*q")
ZERO_PAGE(ioc_1, 0x03, 1, 0x01, "b*bbb*l*l*b*b*b*b")
ZERO_PAGE(ioc_2, 0x04, 2, 0x01, "b*bbb*l*b*b*b*b")
ZERO_PAGE(ioc_3, 0x00, 3, 0x01, "b*bbb*b*b*w")
ZERO_PAGE(ioc_4, 0x00, 4, 0x01, "b*bbb*b*b*w")
ZERO_PAGE(ioc_5, 0x00, 5, 0x01, "b*bbb*l*b*b*w")
ZERO_PAGE(ioc_6, 0x01, 6, 0x01, "b*bbb*l*b*b*b*b*b*b*b*b*b*b*w*l*l*l*l*b*b*w*w*w*w*w*l*l*l")

static ssize_t mfg_23(MptSasAdapter *s, uint8_t **data, uint8_t num)
{
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(&s->parent_obj);
    const PackVal v[] = {V(0), V(num), V(0x09), V(pc->device_id), V(s->parent_obj.config[PCI_REVISION_ID])};
    return (ssize_t)pack_page(data, "b*bbbwb*b*l", v, NV(v));
}
static ssize_t mfg_2(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)addr;
    return mfg_23(s, data, 2);
}
static ssize_t mfg_3(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)addr;
    return mfg_23(s, data, 3);
}

static ssize_t mfg_5(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)addr;
    const PackVal v[] = {V(0x02), V(5), V(0x09), V(s->sas_address)};
    return (ssize_t)pack_page(data, "b*bbbq*b*b*w*l*l", v, NV(v));
}

static ssize_t io_0(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)addr;
    uint64_t unique = 0;
    const char *t = "YAVOMPS";
    for (int i = 0; i < 7; i++) unique |= (uint64_t)(uint8_t)t[i] << (8 * i);
    unique |= (uint64_t)(uint8_t)s->parent_obj.devfn << 56;
    const PackVal v[] = {V(0), V(0), V(0x00), V(unique)};
    return (ssize_t)pack_page(data, "b*bbbq", v, NV(v));
}

static ssize_t io_1(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)s, (void)addr;
    const PackVal v[] = {V(0x02), V(1), V(0x00), V(0x41)};
    return (ssize_t)pack_page(data, "b*bbbl", v, NV(v));
}

static ssize_t io_2(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)addr;
    const PackVal v[] = {V(0x02), V(2), V(0x00), V(0), V(0x100), V(0), V(s->parent_obj.devfn), V(0)};
    return (ssize_t)pack_page(data, "b*bbbllbbw*b*b*w*b*b*w*b*b*w*l", v, NV(v));
}

static ssize_t ioc_0(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)addr;
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(&s->parent_obj);
    const PackVal v[] = {V(0x01), V(0), V(0x01), V(pc->vendor_id), V(pc->device_id),
                         V(s->parent_obj.config[PCI_REVISION_ID]), V(pc->class_id), V(pc->subsystem_vendor_id),
                         V(pc->subsystem_id)};
    return (ssize_t)pack_page(data, "b*bbb*l*lwwb*b*b*blww", v, NV(v));
}

static ssize_t sas_io_0(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)addr;
    const PackVal v[] = {V(0x04), V(0), V(0x0F), V(0x10), V(MPTSAS_NUM_PORTS)};
    const char *fmt = "b*bbb*wb*b*w*wb*b*w*s16*s16*s16*s16*s16*s16*s16*s16";
    size_t len = pack_ext(data, fmt, v, NV(v));
    if (data) {
        for (int i = 0; i < MPTSAS_NUM_PORTS; i++) {
            bool dev = port_has_device(s, i);
            uint16_t h = dev_handle(s, i);
            const PackVal p[] = {V(i), V(0), V(0), V(dev ? 0x09 : 0x02), V(dev ? 0x401 : 0), V(h), V(h), V(0)};
            vpack(*data + 16 + 16 * i, "bbbblwwl", p, NV(p));
        }
    }
    return (ssize_t)len;
}

static ssize_t sas_io_1(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)addr;
    const PackVal v[] = {V(0x07), V(1), V(0x0F), V(0x10), V(MPTSAS_NUM_PORTS)};
    const char *fmt = "b*bbb*wb*b*w*w*w*wb*b*b*b*s12*s12*s12*s12*s12*s12*s12*s12";
    size_t len = pack_ext(data, fmt, v, NV(v));
    if (data) {
        for (int i = 0; i < MPTSAS_NUM_PORTS; i++) {
            bool dev = port_has_device(s, i);
            const PackVal p[] = {V(i), V(0), V(0), V(0x98), V(dev ? 0x401 : 0), V(0), V(0)};
            vpack(*data + 20 + 12 * i, "bbbblww", p, NV(p));
        }
    }
    return (ssize_t)len;
}

static ssize_t sas_io_2(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)s, (void)addr;
    const PackVal v[] = {V(0x06), V(2), V(0x0F), V(0x10)};
    return (ssize_t)pack_ext(data, "b*bbb*wb*b*b*b*w*w*w*b*b*w", v, NV(v));
}

static ssize_t sas_io_3(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)s, (void)addr;
    const PackVal v[] = {V(0x06), V(3), V(0x0F), V(0x10)};
    return (ssize_t)pack_ext(data, "b*bbb*wb*b*l*l*l*l*l*l*l*l*l", v, NV(v));
}

static ssize_t sas_phy_0(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    int i = phy_addr_get(addr);
    if (i < 0) return -1;
    uint16_t h = dev_handle(s, i);
    const PackVal v[] = {V(0x01), V(0), V(0x0F), V(0x13), V(h), V(s->sas_address), V(h), V(i),
                         V(port_has_device(s, i) ? 1 : 0), V(0x98), V(0x98)};
    return (ssize_t)pack_ext(data, "b*bbb*wb*bw*wqwb*blbb*b*b*l", v, NV(v));
}

static ssize_t sas_phy_1(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    (void)s;
    if (phy_addr_get(addr) < 0) return -1;
    const PackVal v[] = {V(0x01), V(1), V(0x0F), V(0x13)};
    return (ssize_t)pack_ext(data, "b*bbb*wb*b*l*l*l*l*l", v, NV(v));
}

// The SAS address of the device on port i: its WWN, or for a disk without
// one an address made from the adapter's with the port in bits 24 to 31.
// Guests match end devices to phys by address, and a zero address would
// also match every empty phy, so a disk without a WWN would not be found.
static uint64_t device_sas_address(MptSasAdapter *s, SCSIDevice *d, int i)
{
    return d->wwn ? d->wwn : s->sas_address + ((uint64_t)(i + 1) << 24);
}

static ssize_t sas_dev_0(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    int i = device_addr_get(s, addr);
    if (i < 0) return -1;
    SCSIDevice *d = port_device(s, i);
    const PackVal v[] = {V(0x05), V(0),     V(0x0F), V(0x12), V(device_sas_address(s, d, i)), V(i + 1), V(i),
                         V(0),    V(i + 9), V(i),    V(0),    V(0x401),                      V(0x0007), V(i)};
    return (ssize_t)pack_ext(data, "b*bbb*wb*b*w*wqwbbwbblwb*b", v, NV(v));
}

static ssize_t sas_dev_1(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    int i = device_addr_get(s, addr);
    if (i < 0) return -1;
    SCSIDevice *d = port_device(s, i);
    const PackVal v[] = {V(0x00), V(1), V(0x0F), V(0x12), V(device_sas_address(s, d, i)), V(i + 9), V(i), V(0)};
    return (ssize_t)pack_ext(data, "b*bbb*wb*b*lq*lwbb*s20", v, NV(v));
}

static ssize_t sas_dev_2(MptSasAdapter *s, uint8_t **data, uint32_t addr)
{
    int i = device_addr_get(s, addr);
    if (i < 0) return -1;
    SCSIDevice *d = port_device(s, i);
    const PackVal v[] = {V(0x01), V(2), V(0x0F), V(0x12), V(device_sas_address(s, d, i)), V(0)};
    return (ssize_t)pack_ext(data, "b*bbb*wb*bql", v, NV(v));
}

typedef struct ConfigPage {
    uint8_t number;
    uint8_t type;
    PageBuilder build;
} ConfigPage;

static const ConfigPage mptsas_config_pages[] = {
    {0, 0x09, mfg_0},     {1, 0x09, mfg_1},     {2, 0x09, mfg_2},     {3, 0x09, mfg_3},     {4, 0x09, mfg_4},
    {5, 0x09, mfg_5},     {6, 0x09, mfg_6},     {7, 0x09, mfg_7},     {8, 0x09, mfg_8},     {9, 0x09, mfg_9},
    {10, 0x09, mfg_10},   {0, 0x00, io_0},      {1, 0x00, io_1},      {2, 0x00, io_2},      {3, 0x00, io_3},
    {4, 0x00, io_4},      {0, 0x01, ioc_0},     {1, 0x01, ioc_1},     {2, 0x01, ioc_2},     {3, 0x01, ioc_3},
    {4, 0x01, ioc_4},     {5, 0x01, ioc_5},     {6, 0x01, ioc_6},     {0, 0x10, sas_io_0},  {1, 0x10, sas_io_1},
    {2, 0x10, sas_io_2},  {3, 0x10, sas_io_3},  {0, 0x13, sas_phy_0}, {1, 0x13, sas_phy_1}, {0, 0x12, sas_dev_0},
    {1, 0x12, sas_dev_1}, {2, 0x12, sas_dev_2},
};

void mptsas_process_config(MptSasAdapter *s, const uint8_t *req)
{
    uint8_t reply[24] = {};
    reply[0] = req[0];
    reply[2] = 6;
    reply[3] = req[3];
    memcpy(reply + 8, req + 8, 4);
    memcpy(reply + 20, req + 20, 4);
    uint8_t action = req[0];
    uint8_t type = req[23] & 0x0F;
    uint16_t status = MPI_IOCSTATUS_SUCCESS;
    bool ext = type == 0x0F;
    const ConfigPage *page = nullptr;
    uint8_t *data = nullptr;
    ssize_t len = 0;
    if (ext) {
        type = req[6];
        if (type < 0x10) {
            status = MPI_IOCSTATUS_CONFIG_INVALID_TYPE;
            goto out;
        }
        reply[6] = req[6];
    }
    for (const ConfigPage &p : mptsas_config_pages) {
        if (p.type == type && p.number == req[22]) {
            page = &p;
            break;
        }
    }
    if (!page) {
        if (action > 6) {
            status = MPI_IOCSTATUS_CONFIG_INVALID_ACTION;
        } else {
            status = MPI_IOCSTATUS_CONFIG_INVALID_TYPE;
            for (const ConfigPage &p : mptsas_config_pages) {
                if (p.type == type && p.number == 1) status = MPI_IOCSTATUS_CONFIG_INVALID_PAGE;
            }
        }
        goto out;
    }
    if (action > 6) {
        status = MPI_IOCSTATUS_CONFIG_INVALID_ACTION;
        goto out;
    }
    {
        uint32_t addr = mpt_ldl(req + 24);
        uint32_t sge = mpt_ldl(req + 28);
        uint32_t room = sge & 0xFFFFFF;
        bool reading = action == 1 || action == 5 || action == 6;
        len = page->build(s, reading && room ? &data : nullptr, addr);
        if (len < 0) {
            status = MPI_IOCSTATUS_CONFIG_INVALID_PAGE;
            goto out;
        }
        if (action == 2 || action == 4) {
            status = MPI_IOCSTATUS_CONFIG_CANT_COMMIT;
            goto out;
        }
        if (data) {
            uint64_t pa = (sge & (1u << 25)) ? mpt_ldq(req + 32) : mpt_ldl(req + 32);
            address_space_write(pci_get_address_space(&s->parent_obj), pa, MEMTXATTRS_UNSPECIFIED, data,
                                MIN((size_t)len, (size_t)room));
        }
        if (ext) {
            mpt_stw(reply + 4, (uint16_t)(len / 4));
            reply[6] = req[6];
        } else {
            reply[21] = (uint8_t)(len / 4);
        }
    }
out:
    mpt_stw(reply + 14, status);
    g_free(data);
    mptsas_reply(s, reply);
}
