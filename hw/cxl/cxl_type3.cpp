// "cxl-type3": the CXL memory device. BAR 0 holds the component registers
// (HDM decoders, RAS), BAR 2 the device registers with the primary
// mailbox, BAR 4 the MSI-X table; the device physical address space is the
// volatile backend from 0 followed by the persistent one.
#include <string.h>

#include <glib.h>

#include "backends/hostmem.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/cxl/cxl_type3.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "util/error.h"
#include "util/log.h"

// Wires a memory expander into the PCI device model and serves host loads and stores against its
// backing memory. Realize checks and claims the backends, lays out config space, registers the
// BARs and builds the CDAT. A host access is then matched against the HDM decoder registers to get
// a device physical address, which is mapped to a backend pointer. The region sizes recorded
// during realize are shared by the address lookup, the DVSEC ranges, the CDAT and the release
// path, so they must be set before any of those run. Reset rebuilds the register state but leaves
// the backends claimed.
#define CXL_T3_MSIX_VECTORS 8
// Must stay below CXL_T3_MSIX_VECTORS. Reset hands this number to the device register setup, and
// the event logs draw their vectors from the same table.
#define CXL_T3_MAILBOX_VECTOR 7
#define CXL_T3_EVENT_FIRST_VECTOR 2


// Accepts null so that callers can pass an unset backend property and test one result.
static MemoryRegion *backend_mr(HostMemoryBackend *b)
{
    return b ? host_memory_backend_get_memory(b) : nullptr;
}

// ---------------------------------------------------------------------------
// Backends

uint8_t *cxl_type3_dpa_ptr(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len, MemoryRegion **mr_out,
                           uint64_t *mr_off)
{
    HostMemoryBackend *b;
    uint64_t off;
    if (dpa < ct3d->vmem_size) {
        b = ct3d->hostvmem;
        off = dpa;
        // Compares against the room left instead of adding dpa and len, so a huge len cannot wrap.
        // With vmem_size 0x1000 and dpa 0xFC0, a len of 0x40 fits and 0x41 is refused, even if
        // persistent memory follows.
        if (len > ct3d->vmem_size - dpa) return nullptr;
    } else if (dpa < ct3d->static_mem_size) {
        b = ct3d->hostpmem;
        off = dpa - ct3d->vmem_size;
        if (len > ct3d->static_mem_size - dpa) return nullptr;
    } else if (dpa - ct3d->static_mem_size < ct3d->dc.total_capacity) {
        // Dynamic capacity: only blocks of accepted extents.
        if (!cxl_type3_dc_block_backed(ct3d, dpa, len)) return nullptr;
        b = ct3d->dc.host_dc;
        // The dynamic backend has its own zero point, so the static part is taken off. The offset
        // counts from the start of the dynamic area, not from the start of a region.
        off = dpa - ct3d->static_mem_size;
    } else {
        return nullptr;
    }
    MemoryRegion *mr = backend_mr(b);
    uint8_t *base = mr ? (uint8_t *)memory_region_get_ram_ptr(mr) : nullptr;
    if (!base) return nullptr;
    if (mr_out) *mr_out = mr;
    // This offset is relative to the returned memory region, not a device physical address.
    // Writers need that form for memory_region_set_dirty.
    if (mr_off) *mr_off = off;
    return base + off;
}

uint64_t cxl_type3_lsa_size(CXLType3Dev *ct3d)
{
    MemoryRegion *mr = backend_mr(ct3d->lsa);
    return mr ? memory_region_size(mr) : 0;
}

// Copies label storage out. With a zero size or no label backend it returns silently and leaves
// buf untouched, so the caller has to check the request against cxl_type3_lsa_size if it needs to
// report an error.
void cxl_type3_lsa_read(CXLType3Dev *ct3d, uint8_t *buf, uint64_t size, uint64_t offset)
{
    MemoryRegion *mr = backend_mr(ct3d->lsa);
    if (!size || !mr || offset + size > memory_region_size(mr)) return;
    memcpy(buf, (uint8_t *)memory_region_get_ram_ptr(mr) + offset, size);
}

void cxl_type3_lsa_write(CXLType3Dev *ct3d, const uint8_t *buf, uint64_t size, uint64_t offset)
{
    MemoryRegion *mr = backend_mr(ct3d->lsa);
    if (!size || !mr || offset + size > memory_region_size(mr)) return;
    memcpy((uint8_t *)memory_region_get_ram_ptr(mr) + offset, buf, size);
    // The copy goes through a raw host pointer, which bypasses dirty tracking, so the range has to
    // be marked by hand.
    memory_region_set_dirty(mr, offset, size);
}

// Takes a device physical address, so neither the HDM decoders nor the media status that
// cxl_type3_write consults play a part here. Returns false if the 64 bytes are not fully backed.
bool cxl_type3_set_cacheline(CXLType3Dev *ct3d, uint64_t dpa, const uint8_t *data)
{
    MemoryRegion *mr;
    uint64_t off;
    uint8_t *p = cxl_type3_dpa_ptr(ct3d, dpa, 64, &mr, &off);
    if (!p) return false;
    memcpy(p, data, 64);
    memory_region_set_dirty(mr, off, 64);
    return true;
}

// Zeroes the whole of each data backend, including dynamic capacity that no accepted extent
// covers. Label storage is not in the list and keeps its contents.
void cxl_type3_wipe(CXLType3Dev *ct3d)
{
    // The dynamic backend counts only once its setup is done; before that it may be configured but
    // not claimed by this device. Null entries are skipped in the loop.
    HostMemoryBackend *bs[] = {ct3d->hostvmem, ct3d->hostpmem,
                               ct3d->dc.set_up ? ct3d->dc.host_dc : nullptr};
    for (HostMemoryBackend *b : bs) {
        MemoryRegion *mr = backend_mr(b);
        void *p = mr ? memory_region_get_ram_ptr(mr) : nullptr;
        if (p) {
            memset(p, 0, memory_region_size(mr));
            memory_region_set_dirty(mr, 0, memory_region_size(mr));
        }
    }
}


// MSI-X takes precedence over MSI. If the guest has enabled neither, the notification is dropped
// and not kept for later.
static void notify_vector(PCIDevice *pd, unsigned vector)
{
    if (msix_enabled(pd)) {
        msix_notify(pd, vector);
    } else if (msi_enabled(pd)) {
        msi_notify(pd, vector);
    }
}

void cxl_type3_mailbox_irq(CXLType3Dev *ct3d)
{
    notify_vector(PCI_DEVICE(ct3d), (unsigned)ct3d->cxl_dstate.mbox_msi_n);
}

// Signals each log that is enabled and holds records, not just the one that changed. Logs that
// share a vector can therefore notify it more than once in a call.
void cxl_type3_event_irq_assert(CXLType3Dev *ct3d)
{
    for (int i = 0; i < CXL_EVENT_TYPE_MAX; i++) {
        CXLEventLog *log = &ct3d->cxl_dstate.event_logs[i];
        if (log->irq_enabled && log->count) {
            notify_vector(PCI_DEVICE(ct3d), (unsigned)log->irq_vec);
        }
    }
}

void cxl_type3_event_post(CXLType3Dev *ct3d, int log_type, const uint8_t *record)
{
    // The insert result decides whether to interrupt; a false return leaves the guest unnotified.
    if (cxl_event_insert(&ct3d->cxl_dstate, log_type, record)) {
        cxl_type3_event_irq_assert(ct3d);
    }
}

void cxl_type3_clear_maintenance(CXLType3Dev *ct3d)
{
    while (ct3d->maint_list) {
        CXLMaintenance *m = ct3d->maint_list;
        // The head moves on before the free, since the next pointer lives in the entry being
        // freed.
        ct3d->maint_list = m->next;
        g_free(m);
    }
}

// ---------------------------------------------------------------------------
// Host address decoding

static uint64_t reg64(const uint32_t *cm, uint32_t lo, uint32_t hi, uint32_t lo_mask)
{
    return (cm[lo / 4] & lo_mask) | (uint64_t)cm[hi / 4] << 32;
}

// Walks the decoders in order, keeping in dpa_base the device address at which the current one
// starts. That start depends on the skips and sizes of all the decoders before it, so the walk
// cannot jump straight to a match. The output is written only when the result is true.
bool cxl_hdm_hpa_to_dpa(const uint32_t *cm, uint64_t hpa, uint64_t *dpa)
{
    uint64_t dpa_base = 0;
    for (int i = 0; i < CXL_HDM_DECODER_COUNT; i++) {
        uint64_t base = reg64(cm, cxl_hdm_decoder_reg(i, 0), cxl_hdm_decoder_reg(i, CXL_HDM_BASE_HI),
                              0xF0000000u);
        uint64_t size = reg64(cm, cxl_hdm_decoder_reg(i, CXL_HDM_SIZE_LO),
                              cxl_hdm_decoder_reg(i, CXL_HDM_SIZE_HI), 0xF0000000u);
        // On this device the target list registers are read as a DPA skip: an amount of device
        // memory to pass over before this decoder's range begins.
        uint64_t skip = reg64(cm, cxl_hdm_decoder_reg(i, CXL_HDM_TARGET_LO),
                              cxl_hdm_decoder_reg(i, CXL_HDM_TARGET_HI), 0xF0000000u);
        uint32_t ctrl = cm[cxl_hdm_decoder_reg(i, CXL_HDM_CTRL) / 4];
        dpa_base += skip;
        // The first uncommitted decoder ends the search, so a committed one after it is never
        // consulted.
        if (!(ctrl & CXL_HDM_CTRL_COMMITTED)) {
            return false;
        }
        unsigned ig = ctrl & CXL_HDM_CTRL_IG_MASK;
        unsigned iw = (ctrl >> CXL_HDM_CTRL_IW_SHIFT) & 0xF;
        // Subtracting after the lower bound check avoids computing base + size, which could wrap
        // for a window at the top of the address space.
        if (hpa >= base && hpa - base < size) {
            uint64_t offset = hpa - base;
            // Granularity codes above 6 are not valid; keep the shifts in range.
            if (ig > 6) return false;
            // The bits below the granularity pass through unchanged; the bits that select the
            // device are removed from the part above. With ig 0 and iw 1 (256 bytes, 2 ways),
            // offset 0x310 gives low 0x10, and 0x310 >> 9 is 1, so the result is dpa_base + 0x110.
            uint64_t low = offset & ((1ull << (8 + ig)) - 1);
            // Codes 0 to 4 are power-of-two ways and need only shifts. Codes 8 to 10 are 3, 6 and
            // 12 ways and need a division by 3. With ig 0 and iw 8, offset 0x710 gives low 0x10
            // and 7 / 3 = 2, so the result is dpa_base + 0x210.
            if (iw < 8) {
                if (iw > 4) return false;
                *dpa = dpa_base + (low | ((offset >> (8 + ig + iw)) << (8 + ig)));
            } else if (iw <= 10) {
                *dpa = dpa_base + (low | (((offset >> (ig + iw)) / 3) << (ig + 8)));
            } else {
                return false;
            }
            return true;
        }
        int ways = cxl_interleave_ways_dec((uint8_t)iw, nullptr);
        // An undecodable ways code gives no usable divisor, and the start of the later decoders
        // would be unknown, so the lookup fails.
        if (!ways) {
            return false;
        }
        // Only this device's share of the window uses up device addresses: a 512 MiB window
        // interleaved 2 ways advances the base by 256 MiB.
        dpa_base += size / (uint64_t)ways;
    }
    return false;
}

// Chains the two lookups: host address to device address, then to a backend pointer. Only the
// first byte is decoded; size is checked against the backend, not against the decoder window or
// the interleave granule.
static uint8_t *hpa_ptr(CXLType3Dev *ct3d, hwaddr host_addr, unsigned size, MemoryRegion **mr,
                        uint64_t *off)
{
    uint64_t dpa;
    if (!cxl_hdm_hpa_to_dpa(ct3d->cxl_cstate.cache_mem_registers, host_addr, &dpa)) {
        return nullptr;
    }
    return cxl_type3_dpa_ptr(ct3d, dpa, size, mr, off);
}

// Serves a host load of 1 to 8 bytes, assembled little-endian whatever the host byte order. Data
// is zeroed first, so a failed access does not return stale contents.
MemAccessResult cxl_type3_read(CXLType3Dev *ct3d, hwaddr host_addr, uint64_t *data,
                               unsigned size, MemAccessAttrs attrs)
{
    (void)attrs;
    *data = 0;
    if (size == 0 || size > 8) return MEMTX_ERROR;
    uint8_t *p = hpa_ptr(ct3d, host_addr, size, nullptr, nullptr);
    if (!p) return MEMTX_ERROR;
    // In media status 3 the load still succeeds but returns random bytes instead of the stored
    // ones. The address is resolved beforehand, so an unmapped access is an error in this state
    // too.
    if (cxl_memdev_media_status(&ct3d->cxl_dstate) == 3) {
        for (unsigned i = 0; i < size; i++) *data |= (uint64_t)(g_random_int() & 0xFF) << (8 * i);
        return MEMTX_OK;
    }
    for (unsigned i = 0; i < size; i++) *data |= (uint64_t)p[i] << (8 * i);
    return MEMTX_OK;
}

MemAccessResult cxl_type3_write(CXLType3Dev *ct3d, hwaddr host_addr, uint64_t data,
                                unsigned size, MemAccessAttrs attrs)
{
    (void)attrs;
    if (size == 0 || size > 8) return MEMTX_ERROR;
    MemoryRegion *mr;
    uint64_t off;
    uint8_t *p = hpa_ptr(ct3d, host_addr, size, &mr, &off);
    if (!p) return MEMTX_ERROR;
    // The counterpart of the random reads: the store is accepted and discarded, and the backend is
    // neither changed nor marked dirty.
    if (cxl_memdev_media_status(&ct3d->cxl_dstate) == 3) return MEMTX_OK;
    for (unsigned i = 0; i < size; i++) p[i] = (uint8_t)(data >> (8 * i));
    memory_region_set_dirty(mr, off, size);
    return MEMTX_OK;
}

// ---------------------------------------------------------------------------
// Component register writes

static void ct3d_reg_write(CXLComponentState *cxl, uint32_t offset, uint32_t value)
{
    uint32_t *regs = cxl->cache_mem_registers;
    switch (offset) {
    case CXL_RAS_UNC_ERR_STATUS:
        cxl_type3_ras_unc_status_write((CXLType3Dev *)cxl->hook_opaque, value);
        return;
    case CXL_RAS_COR_ERR_STATUS:
        // Write one to clear: with 0x5 stored, writing 0x4 leaves 0x1, and writing zero changes
        // nothing.
        regs[offset / 4] &= ~value;
        return;
    default:
        break;
    }
    // Each decoder has its own control register, so the offset is compared with all of them. These
    // need their own store function because committing a decoder is more than saving a value.
    for (int n = 0; n < CXL_HDM_DECODER_COUNT; n++) {
        if (offset == cxl_hdm_decoder_reg(n, CXL_HDM_CTRL)) {
            cxl_hdm_decoder_ctrl_store(&regs[offset / 4], value);
            return;
        }
    }
    cxl_cache_mem_store(cxl, offset, value);
}

// ---------------------------------------------------------------------------
// DVSECs

static void put32(uint8_t *b, unsigned at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

static void put16(uint8_t *b, unsigned at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

// Fills one scratch buffer per DVSEC and appends them in sequence. Offsets count from the start of
// the capability; the header bytes stay zero here and are left to the create call. The buffer must
// be at least as large as the longest DVSEC, 0x3C bytes.
static void build_dvsecs(CXLType3Dev *ct3d)
{
    CXLComponentState *cxl = &ct3d->cxl_cstate;
    uint8_t b[0x40];

    // The first range is the volatile memory if there is any, otherwise the persistent memory. The
    // second is used only when both exist. Dynamic capacity is not included.
    uint64_t r1 = 0, r2 = 0;
    if (ct3d->hostvmem) {
        r1 = ct3d->vmem_size;
        if (ct3d->hostpmem) r2 = ct3d->pmem_size;
    } else if (ct3d->hostpmem) {
        r1 = ct3d->pmem_size;
    }
    memset(b, 0, sizeof(b));
    put16(b, 0x0A, 0x1E);  // capability
    put16(b, 0x0C, 0x2);   // control
    put16(b, 0x12, 0x2);   // status 2
    put32(b, 0x18, (uint32_t)(r1 >> 32));
    // The size's low word keeps only its top four bits, as the rest of the register holds flags. A
    // size of 0x110000000 is stored as 1 in the high word and 0x1000004B in the low one, so sizes
    // are expressed in steps of 256 MiB.
    put32(b, 0x1C, ((uint32_t)r1 & 0xF0000000u) | 0x4B);
    if (r2) {
        put32(b, 0x28, (uint32_t)(r2 >> 32));
        put32(b, 0x2C, ((uint32_t)r2 & 0xF0000000u) | 0x4B);
    }
    cxl_component_create_dvsec(cxl, CXL2_TYPE3_DEVICE, 0x3C, CXL_DVSEC_DEVICE, 3, b);

    memset(b, 0, sizeof(b));
    put32(b, 0x0C, 0x100);  // BAR 0: component registers
    put32(b, 0x14, 0x302);  // BAR 2: memory device registers
    cxl_component_create_dvsec(cxl, CXL2_TYPE3_DEVICE, 0x24, CXL_DVSEC_REG_LOCATOR, 0, b);

    memset(b, 0, sizeof(b));
    put16(b, 0x0A, 0x603);  // phase 2 duration
    put32(b, 0x0C, 0x33);   // phase 2 power
    cxl_component_create_dvsec(cxl, CXL2_TYPE3_DEVICE, 0x10, CXL_DVSEC_GPF_DEVICE, 0, b);

    memset(b, 0, sizeof(b));
    put16(b, 0x0A, 0x26);
    put16(b, 0x0C, 0x2);
    put16(b, 0x0E, ct3d->flitmode ? 0x06 : 0x26);
    put32(b, 0x10, 0xEF);
    cxl_component_create_dvsec(cxl, CXL2_TYPE3_DEVICE, 0x20, CXL_DVSEC_FLEXBUS_PORT, 2, b);
}

// ---------------------------------------------------------------------------
// CDAT

static void put64(uint8_t *b, unsigned at, uint64_t v)
{
    put32(b, at, (uint32_t)v);
    put32(b, at + 4, (uint32_t)(v >> 32));
}

// Builds six entries for each memory region: one DSMAS, four DSLBIS and one DSEMTS, tied together
// by the region index as handle. A device with volatile and persistent memory gets 12. Both arrays
// and the entries pass to the caller, to be freed by ct3_free_cdat_table. With no regions it
// returns 0 and leaves the outputs unset.
static int ct3_build_cdat_table(uint8_t ***out, uint32_t **lens_out, void *priv)
{
    CXLType3Dev *ct3d = (CXLType3Dev *)priv;
    struct Region {
        uint64_t base, size;
        bool persistent;
        CXLDCRegion *dc;
    } regions[2 + DCD_MAX_NUM_REGION];
    int nr = 0;
    if (ct3d->vmem_size) regions[nr++] = Region{0, ct3d->vmem_size, false, nullptr};
    if (ct3d->pmem_size) regions[nr++] = Region{ct3d->vmem_size, ct3d->pmem_size, true, nullptr};
    // Dynamic regions come after the static ones, so their handles depend on which static backends
    // exist: with both present, dynamic region 0 gets handle 2.
    for (int i = 0; ct3d->dc.set_up && i < ct3d->dc.num_regions; i++) {
        CXLDCRegion *dc = &ct3d->dc.regions[i];
        regions[nr++] = Region{dc->base, dc->len, false, dc};
    }
    if (!nr) {
        return 0;
    }
    int n = 6 * nr;
    uint8_t **t = g_new0(uint8_t *, n);
    uint32_t *lens = g_new0(uint32_t, n);
    static const struct {
        uint8_t type;
        uint64_t unit;
        uint16_t value;
    } lat_bw[4] = {{1, 10000, 15}, {2, 10000, 25}, {4, 1000, 16}, {5, 1000, 16}};
    for (int r = 0; r < nr; r++) {
        uint8_t **s = t + 6 * r;
        for (int i = 0; i < 6; i++) {
            s[i] = g_new0(uint8_t, 24);
            lens[6 * r + i] = 24;
            // Bytes 2 and 3 of an entry hold its own length, which has to agree with the lens
            // array. All six structures happen to be 24 bytes long.
            put16(s[i], 2, 24);
        }
        s[0][0] = 0;  // DSMAS
        s[0][4] = (uint8_t)r;
        s[0][5] = regions[r].persistent ? 0x04 : regions[r].dc ? 0x20 : 0;
        if (regions[r].dc) {
            // The handle is also stored in the region itself, so that other code can refer to the
            // same DSMAS entry. Building the table thus changes device state.
            regions[r].dc->dsmadhandle = (uint32_t)r;
            regions[r].dc->flags = 0;
        }
        put64(s[0], 8, regions[r].base);
        put64(s[0], 16, regions[r].size);
        for (int i = 0; i < 4; i++) {
            uint8_t *d = s[1 + i];  // DSLBIS
            d[0] = 1;
            d[4] = (uint8_t)r;
            d[6] = lat_bw[i].type;
            // The reader multiplies the unit by the value, so the first row stands for 10000 * 15
            // = 150000.
            put64(d, 8, lat_bw[i].unit);
            put16(d, 16, lat_bw[i].value);
        }
        s[5][0] = 4;  // DSEMTS
        s[5][4] = (uint8_t)r;
        s[5][5] = regions[r].persistent ? 2 : 1;
        // The offset field at byte 8 stays zero, so the entry covers its region from the start to
        // the full length.
        put64(s[5], 16, regions[r].size);
    }
    *out = t;
    *lens_out = lens;
    return n;
}

static void ct3_free_cdat_table(uint8_t **t, uint32_t *lens, int num, void *priv)
{
    (void)priv;
    for (int i = 0; i < num; i++) g_free(t[i]);
    g_free(t);
    g_free(lens);
}

static bool ct3_doe_cdat_rsp(PCIEDOECapability *doe)
{
    return cxl_doe_cdat_respond(&CXL_TYPE3(doe->pdev)->cxl_cstate, doe);
}

// The all-zero row ends the list and must stay last.
static const PCIEDOEProtocol doe_cdat_prot[] = {
    {CXL_VENDOR_ID, CXL_DOE_TABLE_ACCESS, ct3_doe_cdat_rsp},
    {0, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Realize, reset, exit

MemoryRegion *cxl_type3_check_backend(HostMemoryBackend *b, const char *missing, Error **errp)
{
    MemoryRegion *mr = backend_mr(b);
    if (!mr) {
        error_setg(errp, "%s", missing);
        return nullptr;
    }
    if (host_memory_backend_is_mapped(b)) {
        char *name = host_memory_backend_get_name(b);
        error_setg(errp, "memory backend %s can't be used multiple times.", name);
        g_free(name);
        return nullptr;
    }
    return mr;
}

// Marks the backend as taken. Each claim must be paired with clearing the mapped flag, or the
// backend cannot be used again.
void cxl_type3_claim_backend(HostMemoryBackend *b, MemoryRegion *mr, bool nonvolatile)
{
    memory_region_set_nonvolatile(mr, nonvolatile);
    memory_region_set_enabled(mr, true);
    host_memory_backend_set_mapped(b, true);
}

// Writes size only on success. release_backends relies on this: a zero size tells it that the
// backend was not claimed here.
static bool setup_backend(CXLType3Dev *ct3d, HostMemoryBackend *b, bool persistent,
                          uint64_t *size, Error **errp)
{
    MemoryRegion *mr = cxl_type3_check_backend(
        b,
        persistent ? "persistent memdev must have backing device"
                   : "volatile memdev must have backing device",
        errp);
    if (!mr) {
        return false;
    }
    cxl_type3_claim_backend(b, mr, persistent);
    *size = memory_region_size(mr);
    (void)ct3d;
    return true;
}

// Undoes whatever part of the setup was done, so it serves both failed realizes and exit. The size
// tests matter: if the persistent backend was refused because another user has it mapped, its size
// is still 0 and that user's flag is left alone.
static void release_backends(CXLType3Dev *ct3d)
{
    if (ct3d->hostvmem && ct3d->vmem_size) host_memory_backend_set_mapped(ct3d->hostvmem, false);
    if (ct3d->hostpmem && ct3d->pmem_size) host_memory_backend_set_mapped(ct3d->hostpmem, false);
    cxl_type3_dc_destroy(ct3d);
    ct3d->vmem_size = ct3d->pmem_size = ct3d->static_mem_size = 0;
}

static void ct3_realize(PCIDevice *pd, Error **errp)
{
    CXLType3Dev *ct3d = CXL_TYPE3(pd);

    if (ct3d->hostmem && ct3d->hostpmem) {
        error_setg(errp, "[memdev] cannot be used with new [persistent-memdev] property");
        return;
    }
    if (ct3d->hostmem) {
        // The older memdev property is treated as persistent memory, so from here on the checks
        // for hostpmem, including the need for an lsa, apply to it too.
        ct3d->hostpmem = ct3d->hostmem;
        ct3d->hostmem = nullptr;
    }
    if (!ct3d->hostvmem && !ct3d->hostpmem && !ct3d->dc.num_regions) {
        error_setg(errp, "at least one memdev property must be set");
        return;
    }
    if (ct3d->hostpmem && !ct3d->lsa) {
        error_setg(errp, "lsa property must be set for persistent devices");
        return;
    }
    if (ct3d->hdmdb && !ct3d->flitmode) {
        error_setg(errp, "hdm-db requires operating in 256b flit");
        return;
    }
    if (ct3d->hostvmem && !setup_backend(ct3d, ct3d->hostvmem, false, &ct3d->vmem_size, errp)) {
        // Nothing has been claimed yet, so there is nothing to release; later failures do have to
        // release.
        return;
    }
    if (ct3d->hostpmem && !setup_backend(ct3d, ct3d->hostpmem, true, &ct3d->pmem_size, errp)) {
        release_backends(ct3d);
        return;
    }
    // Must be set before the dynamic capacity setup and any address lookup, because dynamic
    // addresses start where the static memory ends.
    ct3d->static_mem_size = ct3d->vmem_size + ct3d->pmem_size;
    if (ct3d->dc.num_regions && !cxl_type3_dc_setup(ct3d, errp)) {
        release_backends(ct3d);
        return;
    }

    pd->config[PCI_CLASS_PROG] = 0x10;
    pcie_endpoint_cap_init(pd, 0x80);
    CXLComponentState *cxl = &ct3d->cxl_cstate;
    cxl->pdev = pd;
    // UINT64_MAX is the property default and means no serial number. The first extended capability
    // has to sit at 0x100, so the DVSECs start there unless the 12-byte serial number capability
    // takes that place.
    if (ct3d->sn != UINT64_MAX) {
        pcie_dev_ser_num_init(pd, 0x100, ct3d->sn);
        cxl->next_dvsec_offset = 0x100 + 0x0C;
    } else {
        cxl->next_dvsec_offset = 0x100;
    }
    build_dvsecs(ct3d);

    cxl_component_register_block_init(OBJECT(pd), cxl, TYPE_CXL_TYPE3);
    cxl->write_hook = ct3d_reg_write;
    cxl->hook_opaque = ct3d;
    pci_register_bar(pd, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &cxl->component_registers);
    cxl_device_register_block_init(OBJECT(pd), &ct3d->cxl_dstate, &ct3d->cci);
    pci_register_bar(pd, 2, PCI_BASE_ADDRESS_MEM_TYPE_64, &ct3d->cxl_dstate.device_registers);

    // From here on each failure path has to undo all the earlier steps, so a new step that can
    // fail needs the same cleanup plus its own.
    if (msix_init_exclusive_bar(pd, CXL_T3_MSIX_VECTORS, 4, errp) < 0) {
        cxl->write_hook = nullptr;
        release_backends(ct3d);
        return;
    }
    for (unsigned i = 0; i < CXL_T3_MSIX_VECTORS; i++) {
        msix_vector_use(pd, i);
    }

    // The DOE mailbox follows the DVSECs.
    pcie_doe_init(pd, &ct3d->doe_cdat, cxl->next_dvsec_offset, doe_cdat_prot, true, 0);
    // The callbacks and priv must be in place before cxl_doe_cdat_init. The table builder reads
    // the region sizes and dynamic regions, which is why this follows the backend setup.
    cxl->cdat.build = ct3_build_cdat_table;
    cxl->cdat.free = ct3_free_cdat_table;
    cxl->cdat.priv = ct3d;
    cxl->cdat.filename = ct3d->cdat_filename;
    if (!cxl_doe_cdat_init(cxl, errp)) {
        cxl_doe_cdat_release(cxl);
        pcie_doe_fini(&ct3d->doe_cdat);
        msix_uninit_exclusive_bar(pd);
        cxl->write_hook = nullptr;
        release_backends(ct3d);
        return;
    }

    ct3d->alert_config = CXLAlertConfig{0, 0, 75, 40, 35, 10, 25, 20, 0, 0};
    pcie_cap_deverr_init(pd);
    // AER has a fixed place at 0x200. The DVSEC lengths add up to 0x90, so after a serial number
    // they end at 0x19C, and the DOE capability must still fit below 0x200. Adding or growing a
    // DVSEC uses up that gap.
    if (pcie_aer_init(pd, PCI_ERR_VER, 0x200, PCI_ERR_SIZEOF, errp) < 0) {
        cxl_doe_cdat_release(cxl);
        pcie_doe_fini(&ct3d->doe_cdat);
        msix_uninit_exclusive_bar(pd);
        cxl->write_hook = nullptr;
        release_backends(ct3d);
        return;
    }
    cxl_event_init(&ct3d->cxl_dstate, CXL_T3_EVENT_FIRST_VECTOR);
    cxl_type3_features_init(ct3d);
}

static void ct3_exit(PCIDevice *pd)
{
    CXLType3Dev *ct3d = CXL_TYPE3(pd);
    // Direct mappings expose backend memory to the guest, so they go first, well before the
    // backends are released at the end.
    cxl_type3_drop_direct_mappings(ct3d);
    pcie_aer_exit(pd);
    cxl_doe_cdat_release(&ct3d->cxl_cstate);
    pcie_doe_fini(&ct3d->doe_cdat);
    msix_uninit_exclusive_bar(pd);
    ct3d->cxl_cstate.write_hook = nullptr;
    cxl_destroy_cci(&ct3d->cci);
    cxl_destroy_cci(&ct3d->oob_mctp_cci);
    cxl_destroy_cci(&ct3d->ld0_cci);
    cxl_type3_clear_errors(ct3d);
    cxl_type3_clear_maintenance(ct3d);
    cxl_poison_vec_free(&ct3d->poison_backup);
    cxl_poison_vec_free(&ct3d->scan_results);
    release_backends(ct3d);
}

// Brings registers, mailboxes and link state back to their starting values. Backend contents and
// claims are not touched here.
static void ct3d_reset(DeviceState *dev)
{
    CXLType3Dev *ct3d = CXL_TYPE3(dev);
    PCIDevice *pd = PCI_DEVICE(dev);
    // The decoders go back to uncommitted: so do the mappings they made.
    cxl_type3_drop_direct_mappings(ct3d);
    pcie_cap_fill_link_ep_usp(pd, (uint8_t)ct3d->width, (uint8_t)ct3d->speed, ct3d->flitmode);
    cxl_component_register_init_common(ct3d->cxl_cstate.cache_mem_registers,
                                       ct3d->cxl_cstate.cache_mem_regs_write_mask,
                                       CXL2_TYPE3_DEVICE, ct3d->hdmdb);
    ct3d->cxl_cstate.bi_rt_commit_ms = 0;
    ct3d->cxl_cstate.bi_decoder_commit_ms = 0;
    cxl_device_register_init_t3(ct3d, CXL_T3_MAILBOX_VECTOR);
    // The command interfaces are initialized on reset rather than in realize, while ct3_exit
    // destroys them.
    cxl_initialize_t3_fm_owned_ld_mctpcci(&ct3d->oob_mctp_cci, DEVICE(ct3d), DEVICE(ct3d), 512);
    cxl_initialize_t3_ld_cci(&ct3d->ld0_cci, DEVICE(ct3d), DEVICE(ct3d), 512);
    pcie_doe_reset(&ct3d->doe_cdat);
}

static uint32_t ct3d_config_read(PCIDevice *pd, uint32_t addr, int size)
{
    uint32_t val;
    // The DOE capability gets the first look at a read and supplies val only when it returns true;
    // anything else falls through to plain config space.
    if (pcie_doe_read_config(&CXL_TYPE3(pd)->doe_cdat, addr, size, &val)) {
        return val;
    }
    return pci_default_read_config(pd, addr, size);
}

// The write is offered to all three handlers in turn, and none of them ends the chain.
static void ct3d_config_write(PCIDevice *pd, uint32_t addr, uint32_t val, int size)
{
    pcie_doe_write_config(&CXL_TYPE3(pd)->doe_cdat, addr, val, size);
    pci_default_write_config(pd, addr, val, size);
    pcie_aer_write_config(pd, addr, val, size);
}

// The user-visible options. The defaults for sn and num-dc-regions mean absent: realize then adds
// no serial number and sets up no dynamic capacity.
static const DeviceProperty ct3_props[] = {
    DEFINE_PROP_LINK("memdev", CXLType3Dev, hostmem, TYPE_MEMORY_BACKEND, HostMemoryBackend *),
    DEFINE_PROP_LINK("persistent-memdev", CXLType3Dev, hostpmem, TYPE_MEMORY_BACKEND,
                     HostMemoryBackend *),
    DEFINE_PROP_LINK("volatile-memdev", CXLType3Dev, hostvmem, TYPE_MEMORY_BACKEND,
                     HostMemoryBackend *),
    DEFINE_PROP_LINK("lsa", CXLType3Dev, lsa, TYPE_MEMORY_BACKEND, HostMemoryBackend *),
    DEFINE_PROP_UINT64("sn", CXLType3Dev, sn, UINT64_MAX),
    DEFINE_PROP_STRING("cdat", CXLType3Dev, cdat_filename),
    DEFINE_PROP_SIGNED("x-speed", CXLType3Dev, speed, 4 /* "32" */, ydev_prop_pcie_link_speed,
                       int32_t),
    DEFINE_PROP_SIGNED("x-width", CXLType3Dev, width, 5 /* "16" */, ydev_prop_pcie_link_width,
                       int32_t),
    DEFINE_PROP_BOOL("x-256b-flit", CXLType3Dev, flitmode, false),
    DEFINE_PROP_BOOL("hdm-db", CXLType3Dev, hdmdb, false),
    DEFINE_PROP_UINT8("num-dc-regions", CXLType3Dev, dc.num_regions, 0),
    DEFINE_PROP_LINK("volatile-dc-memdev", CXLType3Dev, dc.host_dc, TYPE_MEMORY_BACKEND,
                     HostMemoryBackend *),
};

static void ct3_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(oc);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(oc);
    pc->realize = ct3_realize;
    pc->exit = ct3_exit;
    pc->class_id = 0x0502;
    pc->vendor_id = 0x8086;
    pc->device_id = 0x0D93;
    pc->revision = 1;
    pc->config_write = ct3d_config_write;
    pc->config_read = ct3d_config_read;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    dc->desc = "CXL Memory Device (Type 3)";
    device_class_set_legacy_reset(dc, ct3d_reset);
    device_class_set_props(dc, ct3_props);
}

// The null name ends the list and must stay last.
static const InterfaceRef ct3_interfaces[] = {
    {INTERFACE_CXL_DEVICE}, {INTERFACE_PCIE_DEVICE}, {nullptr}};

static const TypeDescriptor ct3d_info = {
    .name = TYPE_CXL_TYPE3,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(CXLType3Dev),
    .class_init = ct3_class_init,
    .interfaces = ct3_interfaces,
};

static void ct3d_register_types(void) { type_register_static(&ct3d_info); }

type_init(ct3d_register_types)
