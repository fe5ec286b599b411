// Dynamic capacity of a "cxl-type3": regions carved from the
// "volatile-dc-memdev" backend after the static memory, extents offered
// (over the machine protocol) in pending groups, accepted by the host's add
// response and given back by its release command. Each region keeps a
// bitmap of backed blocks; only those reach the backend. Extent lists from
// the guest are outside input: every range is checked against the regions
// before a bitmap or list is touched.
#include <string.h>

#include <vector>

#include <glib.h>

#include "backends/hostmem.h"
#include "hw/cxl/cxl_type3.h"
#include "util/error.h"
#include "util/log.h"
#include "yapi/yapi-commands-cxl.h"

// Regions start on this boundary and have a length that is a multiple of it. It is also the unit
// in which decode length and total capacity are reported, so changing it changes the wire answers
// as well as the setup checks.
#define CXL_DC_REGION_ALIGN (256ull << 20)
// Block size given to each region at setup, which is the granularity of the backed bitmap. Extents
// must start and end on a block boundary of their region.
#define CXL_DC_BLOCK_SIZE (2ull << 20)

// Header identifier shared by the two kinds of record built here: the per-extent add and release
// events, and the region configuration event.
static const uint8_t dynamic_capacity_uuid[16] = {0xca, 0x95, 0xaf, 0xa7, 0xf1, 0x83, 0x40, 0x18,
                                                  0x8c, 0x2f, 0x95, 0x26, 0x8e, 0x10, 0x1a, 0x2a};

// These values go unchanged into byte 48 of an event record, so they are part of the wire format
// and cannot be renumbered.
enum {
    DC_EVENT_ADD_CAPACITY = 0,
    DC_EVENT_RELEASE_CAPACITY = 1,
};

// Both take a width in bytes as the last argument, and the offsets used with them below are byte
// offsets into the payload or record.
#define ld cxl_le_get
#define st cxl_le_put

// ---------------------------------------------------------------------------
// Regions and their block bitmaps

static bool bit_test(const uint8_t *bm, uint64_t i) { return bm[i / 8] & (1u << (i % 8)); }

// Sets or clears n consecutive bits from first, lowest bit of each byte first: block 9 is bit 1 of
// byte 1. It neither locks nor checks bounds, so the caller holds bitmap_lock and has already
// proved that the range lies inside the region.
static void bits_assign(uint8_t *bm, uint64_t first, uint64_t n, bool set)
{
    for (uint64_t i = first; i < first + n; i++) {
        if (set) {
            bm[i / 8] |= (uint8_t)(1u << (i % 8));
        } else {
            bm[i / 8] &= (uint8_t)~(1u << (i % 8));
        }
    }
}

// Sizes the bitmap as well as the duplicate check of a machine-protocol request. The result
// follows the current block_size, so a bitmap allocated for one block size is not valid for
// another.
static uint64_t region_blocks(const CXLDCRegion *r) { return r->len / r->block_size; }

// The region holding all of [dpa, dpa + len), or null.
static CXLDCRegion *find_dc_region(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len)
{
    // Without regions, regions[0] holds no usable base, so the range test below would be
    // meaningless.
    if (!ct3d->dc.num_regions) {
        return nullptr;
    }
    CXLDCRegion *first = &ct3d->dc.regions[0];
    // The lower bound is tested first so that the unsigned subtraction cannot wrap. One comparison
    // against total_capacity covers the whole span because setup lays the regions end to end.
    if (dpa < first->base || dpa - first->base >= ct3d->dc.total_capacity) {
        return nullptr;
    }
    CXLDCRegion *r = nullptr;
    // Bases ascend with the index, so the last region starting at or below dpa is the one that
    // contains it.
    for (int i = 0; i < ct3d->dc.num_regions; i++) {
        if (ct3d->dc.regions[i].base <= dpa) r = &ct3d->dc.regions[i];
    }
    // Written with subtractions so that a huge guest length cannot wrap the sum dpa + len. A range
    // that runs from one region into the next is refused even when both are fully backed. A zero
    // length passes here, so callers that care must test for it themselves.
    if (!r || len > r->len || dpa - r->base > r->len - len) {
        return nullptr;
    }
    return r;
}

bool cxl_type3_dc_block_backed(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len)
{
    CXLDCRegion *r = find_dc_region(ct3d, dpa, len);
    // A zero length is refused explicitly, because the loop below would run over no blocks and
    // report the range as backed.
    if (!r || !len) {
        return false;
    }
    // The range need not be block aligned: the start rounds down and the end rounds up. With 2 MiB
    // blocks, 2 MiB starting 3 MiB into the region gives first = 1 and n = 3 - 1 = 2, so blocks 1
    // and 2 must both be backed.
    uint64_t first = (dpa - r->base) / r->block_size;
    uint64_t n = (dpa - r->base + len + r->block_size - 1) / r->block_size - first;
    pthread_mutex_lock(&r->bitmap_lock);
    bool backed = true;
    for (uint64_t i = first; i < first + n && backed; i++) backed = bit_test(r->blk_bitmap, i);
    pthread_mutex_unlock(&r->bitmap_lock);
    return backed;
}

// Marks the blocks of an extent as backed or not, under the region's lock. The length is divided
// without rounding, so dpa and len must be block aligned; the extent lists are checked for that
// before they get here. A range outside the regions changes nothing.
static void set_backed(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len, bool backed)
{
    CXLDCRegion *r = find_dc_region(ct3d, dpa, len);
    if (!r) {
        return;
    }
    pthread_mutex_lock(&r->bitmap_lock);
    bits_assign(r->blk_bitmap, (dpa - r->base) / r->block_size, len / r->block_size, backed);
    pthread_mutex_unlock(&r->bitmap_lock);
}

// Validates everything before claiming the backend, so a failure leaves the backend free for
// another user and set_up false, which makes cxl_type3_dc_destroy do nothing. static_mem_size must
// be final by now, since the first region is placed right after it.
bool cxl_type3_dc_setup(CXLType3Dev *ct3d, Error **errp)
{
    HostMemoryBackend *b = ct3d->dc.host_dc;
    MemoryRegion *mr =
        cxl_type3_check_backend(b, "dynamic capacity must have a backing device", errp);
    if (!mr) {
        return false;
    }
    if (ct3d->dc.num_regions > DCD_MAX_NUM_REGION) {
        error_setg(errp, "num-dc-regions must be at most %d", DCD_MAX_NUM_REGION);
        error_append_hint(errp, "setup DC regions failed\n");
        return false;
    }
    uint64_t size = memory_region_size(mr);
    uint64_t n = ct3d->dc.num_regions;
    // The backend is divided evenly, so it must supply a multiple of 256 MiB for each region. With
    // 2 regions the size must be a multiple of 512 MiB; 768 MiB is refused even though it is
    // itself a multiple of 256 MiB.
    if (size % (CXL_DC_REGION_ALIGN * n)) {
        error_setg(errp, "backend size is not multiple of region len: 0x%llx",
                   (unsigned long long)(size / n));
        error_append_hint(errp, "setup DC regions failed\n");
        return false;
    }
    uint64_t region_len = size / n;
    if (region_len % CXL_DC_REGION_ALIGN) {
        error_setg(errp, "DC region size is unaligned to 0x%llx",
                   (unsigned long long)CXL_DC_REGION_ALIGN);
        error_append_hint(errp, "setup DC regions failed\n");
        return false;
    }
    uint64_t base = ct3d->static_mem_size;
    // The regions begin where static memory ends, so the static size must also be a multiple of
    // 256 MiB. Every later base is then aligned too, because region_len is.
    if (base % CXL_DC_REGION_ALIGN) {
        error_setg(errp, "DC region base not aligned to 0x%llx",
                   (unsigned long long)CXL_DC_REGION_ALIGN);
        error_append_hint(errp, "setup DC regions failed\n");
        return false;
    }
    cxl_type3_claim_backend(b, mr, false);
    ct3d->dc.total_capacity = 0;
    for (uint64_t i = 0; i < n; i++) {
        CXLDCRegion *r = &ct3d->dc.regions[i];
        // Clears the flags, the handle and the attribute bits, which therefore read as zero in the
        // configuration answers unless something sets them later.
        memset(r, 0, sizeof(*r));
        r->base = base + i * region_len;
        r->decode_len = r->len = region_len;
        r->block_size = CXL_DC_BLOCK_SIZE;
        // The mask has one bit per supported size, and the bit's value is the size itself. A
        // requested block size can therefore be tested with a plain AND.
        r->supported_blk_size_bitmask = CXL_DC_BLOCK_SIZE;
        // One bit per block, rounded up to whole bytes and zeroed, so nothing is backed until the
        // host accepts an extent. A 256 MiB region with 2 MiB blocks has 128 blocks and takes 16
        // bytes.
        r->blk_bitmap = g_new0(uint8_t, (region_blocks(r) + 7) / 8);
        pthread_mutex_init(&r->bitmap_lock, nullptr);
        ct3d->dc.total_capacity += region_len;
    }
    ct3d->dc.nr_extents_accepted = 0;
    ct3d->dc.total_extent_count = 0;
    ct3d->dc.groups = nullptr;
    ct3d->dc.set_up = true;
    return true;
}

static void free_group(CXLDCExtentGroup *g)
{
    g_free(g->extents);
    g_free(g);
}

// Undoes cxl_type3_dc_setup: frees the queued offers and the bitmaps, destroys the locks and gives
// up the claim on the backend. The set_up flag makes it harmless after a failed setup or when
// called twice.
void cxl_type3_dc_destroy(CXLType3Dev *ct3d)
{
    if (!ct3d->dc.set_up) {
        return;
    }
    while (ct3d->dc.groups) {
        CXLDCExtentGroup *g = ct3d->dc.groups;
        // The head moves on before the group is freed, because g->next is gone afterwards.
        ct3d->dc.groups = g->next;
        free_group(g);
    }
    for (int i = 0; i < ct3d->dc.num_regions; i++) {
        CXLDCRegion *r = &ct3d->dc.regions[i];
        g_free(r->blk_bitmap);
        r->blk_bitmap = nullptr;
        pthread_mutex_destroy(&r->bitmap_lock);
    }
    ct3d->dc.nr_extents_accepted = 0;
    ct3d->dc.total_extent_count = 0;
    ct3d->dc.total_capacity = 0;
    host_memory_backend_set_mapped(ct3d->dc.host_dc, false);
    ct3d->dc.set_up = false;
}

// ---------------------------------------------------------------------------
// Extent lists

static bool ranges_overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
    // Ranges are half open, so neighbours do not overlap: a range of 2 MiB at 0 and one starting
    // at 2 MiB give 2 MiB < 2 MiB, which is false. The sums are only exact for ranges whose end
    // does not wrap past 64 bits.
    return a < b + blen && b < a + alen;
}

static bool accepted_overlaps(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len)
{
    for (uint32_t i = 0; i < ct3d->dc.nr_extents_accepted; i++) {
        const CXLDCExtent *e = &ct3d->dc.accepted[i];
        if (ranges_overlap(e->start_dpa, e->len, dpa, len)) return true;
    }
    return false;
}

// Searches every queued offer, not just the oldest, because an address range may be offered only
// once until the host has answered.
static bool pending_overlaps(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len)
{
    for (CXLDCExtentGroup *g = ct3d->dc.groups; g; g = g->next) {
        for (uint32_t i = 0; i < g->count; i++) {
            if (ranges_overlap(g->extents[i].start_dpa, g->extents[i].len, dpa, len)) return true;
        }
    }
    return false;
}

static bool group_contains(const CXLDCExtentGroup *g, uint64_t dpa, uint64_t len)
{
    for (uint32_t i = 0; i < g->count; i++) {
        const CXLDCExtent *e = &g->extents[i];
        // The range must fit within a single offered extent. One that spans two adjacent extents
        // of the group is not matched, so the host has to accept them as separate entries. The
        // length test comes before the subtraction to keep it from wrapping.
        if (dpa >= e->start_dpa && len <= e->len && dpa - e->start_dpa <= e->len - len) {
            return true;
        }
    }
    return false;
}

// An extent in its 40-byte wire form.
static void put_extent(uint8_t *w, const CXLDCExtent *e)
{
    // The fields fill 8 + 8 + 16 + 2 = 34 bytes; clearing first leaves the last 6 as zero.
    memset(w, 0, 40);
    st(w, e->start_dpa, 8);
    st(w + 8, e->len, 8);
    memcpy(w + 16, e->tag, 16);
    st(w + 32, e->shared_seq, 2);
}

// Free slots left after accepted and pending extents, since an offer reserves its slots as soon as
// it is queued. The result stops at 0 instead of wrapping when the total has reached the limit.
static uint32_t available_extents(CXLType3Dev *ct3d)
{
    uint32_t total = ct3d->dc.total_extent_count;
    return total < CXL_NUM_EXTENTS_SUPPORTED ? CXL_NUM_EXTENTS_SUPPORTED - total : 0;
}

// One dynamic-capacity event per extent into the dynamic-capacity log;
// all but the last say that more follow.
static void dc_events(CXLType3Dev *ct3d, uint8_t type, const CXLDCExtent *extents, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        uint8_t r[CXL_EVENT_RECORD_SIZE] = {};
        cxl_assign_event_header(r, dynamic_capacity_uuid, 1, false, 0, false, 0, false, 0,
                                false, 0);
        r[48] = type;
        r[49] = 1;
        CXLDCRegion *reg = find_dc_region(ct3d, extents[i].start_dpa, extents[i].len);
        // The region index comes from the pointer's position in the regions array. It falls back
        // to 0 when no region holds the extent.
        r[52] = reg ? (uint8_t)(reg - ct3d->dc.regions) : 0;
        // For three extents this byte is 1, 1, 0, which lets the host gather one offer from
        // several records.
        r[53] = i + 1 < n ? 1 : 0;
        put_extent(r + 56, &extents[i]);
        // The count is read while the records are built, so it is the same in each record of a
        // group. Callers must update total_extent_count beforehand if the event is to show the new
        // state.
        st(r + 120, available_extents(ct3d), 4);
        cxl_type3_event_post(ct3d, CXL_EVENT_LOG_DYNCAP, r);
    }
}

// A guest's list of {start, length} ranges: every range inside a region, a
// whole number of its blocks, none given twice. 0 when well formed.
static int detect_malformed_extent_list(CXLType3Dev *ct3d, const std::vector<CXLDCExtent> &list)
{
    if (!ct3d->dc.num_regions) {
        return list.empty() ? 0 : CXL_MBOX_INVALID_PA;
    }
    // The smallest block size of any region becomes the common unit for spotting duplicates, so
    // that one bitmap can serve all regions.
    uint64_t unit = UINT64_MAX;
    for (int i = 0; i < ct3d->dc.num_regions; i++) {
        if (ct3d->dc.regions[i].block_size < unit) unit = ct3d->dc.regions[i].block_size;
    }
    uint64_t base0 = ct3d->dc.regions[0].base;
    // One flag per unit over the whole dynamic span, indexed from the base of region 0. With two
    // 256 MiB regions and 2 MiB units there are 256 flags, and region 1 begins at index 128.
    std::vector<bool> seen(ct3d->dc.total_capacity / unit);
    for (const CXLDCExtent &e : list) {
        CXLDCRegion *r = find_dc_region(ct3d, e.start_dpa, e.len);
        // This lookup also keeps the index below inside the seen vector, since a range that passes
        // lies wholly within one region. Ranges outside give INVALID_PA, while misaligned, empty
        // or repeated ones give INVALID_EXTENT_LIST.
        if (!r) {
            return CXL_MBOX_INVALID_PA;
        }
        if (!e.len || (e.start_dpa - r->base) % r->block_size || e.len % r->block_size) {
            return CXL_MBOX_INVALID_EXTENT_LIST;
        }
        uint64_t first = (e.start_dpa - base0) / unit;
        for (uint64_t u = first; u < first + e.len / unit; u++) {
            if (seen[u]) {
                return CXL_MBOX_INVALID_EXTENT_LIST;
            }
            seen[u] = true;
        }
    }
    return 0;
}

// The extent list of an add response or release: a count, 4 reserved
// bytes, then {start, length, reserved} entries of 24 bytes.
static int read_extent_list(const uint8_t *in, size_t len_in, std::vector<CXLDCExtent> *list)
{
    if (len_in < 8) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint64_t count = ld(in, 4);
    // The guest's count is checked against the bytes that really arrived before any entry is read.
    // A 56-byte payload has room for (56 - 8) / 24 = 2 entries, so a count of 3 is refused; extra
    // trailing bytes are ignored.
    if ((len_in - 8) / 24 < count) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    for (uint64_t i = 0; i < count; i++) {
        CXLDCExtent e = {};
        e.start_dpa = ld(in + 8 + 24 * i, 8);
        e.len = ld(in + 16 + 24 * i, 8);
        list->push_back(e);
    }
    return 0;
}

// Releasing [dpa, dpa + len) from a copy of the accepted list: extents are
// split around it. *delta follows the change in the extent count; false
// when it would pass the supported number.
static int carve_out(CXLType3Dev *ct3d, std::vector<CXLDCExtent> *list, uint64_t dpa,
                     uint64_t len, int64_t *delta)
{
    // Each pass handles the part of the range that lies in one extent, then moves on, so a release
    // may span several adjacent accepted extents.
    while (len) {
        size_t i = 0;
        // Finds the extent containing dpa. Accepted extents do not overlap, so there is at most
        // one match, and the order of the list does not matter.
        while (i < list->size() &&
               !(dpa >= (*list)[i].start_dpa && dpa - (*list)[i].start_dpa < (*list)[i].len)) {
            i++;
        }
        if (i == list->size()) {
            return CXL_MBOX_INVALID_PA;
        }
        // Copied before the erase, which invalidates the element. The remaining pieces inherit its
        // tag and sequence number from this copy.
        CXLDCExtent e = (*list)[i];
        list->erase(list->begin() + (long)i);
        uint64_t end = e.start_dpa + e.len;
        uint64_t done = len < end - dpa ? len : end - dpa;
        // Releasing 2 MiB at offset 2 MiB of an 8 MiB extent leaves pieces of 2 MiB and 4 MiB, so
        // delta is +1. Releasing from the very start leaves only the tail, for a delta of 0, and
        // releasing the whole extent gives -1.
        if (dpa > e.start_dpa) {
            CXLDCExtent before = e;
            before.len = dpa - e.start_dpa;
            list->push_back(before);
        } else {
            (*delta)--;
        }
        if (dpa + done < end) {
            CXLDCExtent after = e;
            after.start_dpa = dpa + done;
            after.len = end - after.start_dpa;
            list->push_back(after);
            (*delta)++;
        }
        // Splitting can use up slots, and pending offers count against the same limit. Checking
        // after every step also guarantees that the resulting list fits the fixed accepted array.
        if ((int64_t)ct3d->dc.total_extent_count + *delta > CXL_NUM_EXTENTS_SUPPORTED) {
            return CXL_MBOX_RESOURCES_EXHAUSTED;
        }
        dpa += done;
        len -= done;
    }
    return 0;
}

// The accepted list once `release` is given back, or an error code.
static int release_dry_run(CXLType3Dev *ct3d, const std::vector<CXLDCExtent> &release,
                           std::vector<CXLDCExtent> *result, int64_t *delta)
{
    // All carving is done on a copy, so an error part way through the list leaves the device
    // untouched. Each entry is carved from what the earlier ones left.
    result->assign(ct3d->dc.accepted, ct3d->dc.accepted + ct3d->dc.nr_extents_accepted);
    *delta = 0;
    for (const CXLDCExtent &e : release) {
        // The bitmap check rejects ranges that are not fully backed, including empty ones, before
        // the list is searched.
        if (!cxl_type3_dc_block_backed(ct3d, e.start_dpa, e.len)) {
            return CXL_MBOX_INVALID_PA;
        }
        int rc = carve_out(ct3d, result, e.start_dpa, e.len, delta);
        if (rc) {
            return rc;
        }
    }
    return 0;
}

// Appends one pending group with copies of the extents and tells the host.
static void offer_group(CXLType3Dev *ct3d, const std::vector<CXLDCExtent> &list)
{
    // The device owns the group from here on. It is freed when the host answers it or when dynamic
    // capacity is torn down.
    CXLDCExtentGroup *g = g_new0(CXLDCExtentGroup, 1);
    g->count = (uint32_t)list.size();
    g->extents = g_new(CXLDCExtent, g->count);
    memcpy(g->extents, list.data(), sizeof(CXLDCExtent) * g->count);
    CXLDCExtentGroup **tail = &ct3d->dc.groups;
    while (*tail) tail = &(*tail)->next;
    *tail = g;
    // The slots are reserved before the events are built, so the records already report the
    // reduced number of available extents.
    ct3d->dc.total_extent_count += g->count;
    dc_events(ct3d, DC_EVENT_ADD_CAPACITY, list.data(), (uint32_t)list.size());
}

// ---------------------------------------------------------------------------
// Mailbox commands

#define CMD(name) \
    static int cmd_##name(const CXLCommandEntry *cmd, const uint8_t *in, size_t len_in, \
                          uint8_t *out, size_t *len_out, CXLCCI *cci)

// The extent and tag totals that end a configuration answer.
static void put_totals(CXLType3Dev *ct3d, uint8_t *t)
{
    st(t, CXL_NUM_EXTENTS_SUPPORTED, 4);
    st(t + 4, available_extents(ct3d), 4);
    // The two tag totals are reported as zero.
    st(t + 8, 0, 4);
    st(t + 12, 0, 4);
}

// One region's 40-byte configuration: the host's form ends with the DSMAD
// handle and flags, the fabric manager's with attributes and sanitize.
static void put_region_config(uint8_t *c, const CXLDCRegion *r, bool fm)
{
    // Base, length and block size are in bytes, but the decode length is in units of 256 MiB: 1
    // GiB is written as 4. Bytes not written here stay zero only because the caller has cleared
    // the buffer.
    st(c, r->base, 8);
    st(c + 8, r->decode_len / CXL_DC_REGION_ALIGN, 8);
    st(c + 16, r->len, 8);
    st(c + 24, r->block_size, 8);
    if (fm) {
        c[32] = (uint8_t)(r->nonvolatile << 2 | r->sharable << 3 | r->hw_managed_coherency << 4 |
                          r->ic_specific_dc_management << 5 | r->rdonly << 6);
        c[36] = r->flags & 1;
    } else {
        st(c + 32, r->dsmadhandle, 4);
        c[36] = r->flags;
    }
}

// A configuration answer: the region count and the number returned at
// `counts`, REQUESTED regions from START (as many as there are) after a
// header of `head` bytes, then the totals.
static int put_region_configs(CXLType3Dev *ct3d, uint8_t requested, uint8_t start, uint8_t *out, size_t counts,
                              size_t head, bool fm, size_t *len_out)
{
    uint8_t n = ct3d->dc.num_regions;
    // This also refuses every request on a device without regions, since start can never be below
    // 0.
    if (start >= n) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // With 4 regions, start 3 and 8 requested, one region is returned. The host's form is then 8 +
    // 40 + 16 = 64 bytes long.
    uint8_t returned = requested < n - start ? requested : (uint8_t)(n - start);
    size_t len = head + 40 * (size_t)returned + 16;
    memset(out, 0, len);
    out[counts] = n;
    out[counts + 1] = returned;
    for (uint8_t i = 0; i < returned; i++) {
        put_region_config(out + head + 40 * i, &ct3d->dc.regions[start + i], fm);
    }
    put_totals(ct3d, out + head + 40 * returned);
    *len_out = len;
    return CXL_MBOX_SUCCESS;
}

// The interface may belong to another kind of component, so this handler, like the others below,
// resolves the device first and fails if it is not a type-3 one. The two request bytes are the
// number of regions wanted and the first region's index.
CMD(dc_get_config)
{
    (void)cmd, (void)len_in;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    return put_region_configs(ct3d, in[0], in[1], out, 0, 8, false, len_out);
}

CMD(dc_get_extent_list)
{
    (void)cmd, (void)len_in;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    uint64_t requested = ld(in, 4), start = ld(in + 4, 4);
    uint32_t accepted = ct3d->dc.nr_extents_accepted;
    // A start equal to the count is allowed and returns no entries, only the totals. That lets a
    // host learn the list size, or finish a paged read, without an error.
    if (start > accepted) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // Only accepted extents are listed, at most what the payload holds.
    uint64_t returned = requested;
    if (returned > accepted - start) returned = accepted - start;
    // Caps the answer at 16 + 40 * 50 = 2016 bytes. A host with more extents reads on from start +
    // returned.
    if (returned > 50) returned = 50;
    memset(out, 0, 16);
    st(out, returned, 4);
    st(out + 4, accepted, 4);
    st(out + 8, ct3d->dc.ext_list_gen_seq, 4);
    for (uint64_t i = 0; i < returned; i++) {
        put_extent(out + 16 + 40 * i, &ct3d->dc.accepted[start + i]);
    }
    *len_out = 16 + 40 * returned;
    return CXL_MBOX_SUCCESS;
}

// The host's answer to the oldest offer. Everything is validated before anything changes, so a
// refused response leaves the offer queued and the accepted list as it was. An empty list is valid
// and means that the host takes nothing from the offer.
CMD(dc_add_response)
{
    (void)cmd, (void)out, (void)len_out;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    std::vector<CXLDCExtent> list;
    int rc = read_extent_list(in, len_in, &list);
    if (rc) {
        return rc;
    }
    if (!list.empty()) {
        if (list.size() + ct3d->dc.total_extent_count > CXL_NUM_EXTENTS_SUPPORTED) {
            return CXL_MBOX_RESOURCES_EXHAUSTED;
        }
        rc = detect_malformed_extent_list(ct3d, list);
        if (rc) {
            return rc;
        }
        // Only the oldest group may be answered, so offers are settled in the order they were
        // made. The host may take part of an offered extent. Duplicates within the list were
        // already ruled out by the malformed-list check.
        for (const CXLDCExtent &e : list) {
            if (!ct3d->dc.groups || !group_contains(ct3d->dc.groups, e.start_dpa, e.len) ||
                accepted_overlaps(ct3d, e.start_dpa, e.len)) {
                return CXL_MBOX_INVALID_PA;
            }
        }
        // From here on nothing can fail. Setting the bitmap is what makes the blocks reach the
        // backend, so it happens only for extents that have been entered in the accepted list.
        for (const CXLDCExtent &e : list) {
            ct3d->dc.accepted[ct3d->dc.nr_extents_accepted++] = e;
            ct3d->dc.total_extent_count++;
            set_backed(ct3d, e.start_dpa, e.len, true);
        }
    }
    // The response consumes the oldest offer, whatever it accepted of it.
    CXLDCExtentGroup *g = ct3d->dc.groups;
    if (g) {
        // Until the offer is dropped, its extents and the accepted ones are both counted. With 20
        // accepted and an offer of 4 taken whole, the total goes from 24 to 28 and back to 24.
        ct3d->dc.groups = g->next;
        ct3d->dc.total_extent_count -= g->count;
        free_group(g);
    }
    return CXL_MBOX_SUCCESS;
}

// Gives back accepted capacity, whether or not a release event asked for it. The new accepted list
// is worked out by release_dry_run first and installed only if the whole request is valid.
CMD(dc_release)
{
    (void)cmd, (void)out, (void)len_out;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    if (len_in < 8) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    // Unlike an add response, a release must name at least one extent.
    if (!ld(in, 4)) {
        return CXL_MBOX_INVALID_INPUT;
    }
    std::vector<CXLDCExtent> list, result;
    int rc = read_extent_list(in, len_in, &list);
    if (!rc) rc = detect_malformed_extent_list(ct3d, list);
    int64_t delta = 0;
    if (!rc) rc = release_dry_run(ct3d, list, &result, &delta);
    if (rc) {
        return rc;
    }
    // The bitmap is rebuilt from the lists instead of being edited range by range: the old extents
    // are cleared, then the surviving ones are set. The clearing must finish first, because old
    // and new extents cover the same blocks.
    for (uint32_t i = 0; i < ct3d->dc.nr_extents_accepted; i++) {
        set_backed(ct3d, ct3d->dc.accepted[i].start_dpa, ct3d->dc.accepted[i].len, false);
    }
    for (size_t i = 0; i < result.size(); i++) {
        // Split extents are appended by carve_out, so the order of the accepted list can change
        // after a release.
        ct3d->dc.accepted[i] = result[i];
        set_backed(ct3d, result[i].start_dpa, result[i].len, true);
    }
    ct3d->dc.nr_extents_accepted = (uint32_t)result.size();
    // The change is applied as a difference because the total also counts pending offers, which a
    // release does not touch.
    ct3d->dc.total_extent_count = (uint32_t)((int64_t)ct3d->dc.total_extent_count + delta);
    return CXL_MBOX_SUCCESS;
}

void cxl_type3_dc_add_commands(CXLCCI *cci)
{
    static const struct {
        uint16_t opcode;
        CXLCommandEntry entry;
    } rows[] = {
        {0x4800, {"DCD_GET_DC_CONFIG", cmd_dc_get_config, 2, 0}},
        {0x4801, {"DCD_GET_DYNAMIC_CAPACITY_EXTENT_LIST", cmd_dc_get_extent_list, 8, 0}},
        {0x4802, {"DCD_ADD_DYNAMIC_CAPACITY_RESPONSE", cmd_dc_add_response, -1, 1 << 2}},
        {0x4803, {"DCD_RELEASE_DYNAMIC_CAPACITY", cmd_dc_release, -1, 1 << 2}},
    };
    // The high byte of the opcode selects the command set and the low byte the command, so 0x4802
    // lands in [0x48][0x02]. Handlers registered with -1 take lists of varying length and check
    // len_in themselves; the fixed-size ones index the request directly and rely on the size given
    // here.
    for (const auto &r : rows) {
        cci->cxl_cmd_set[r.opcode >> 8][r.opcode & 0xFF] = r.entry;
    }
}

// ---------------------------------------------------------------------------
// The fabric manager's commands (FM-owned interface)

CMD(fm_get_dcd_info)
{
    (void)cmd, (void)in, (void)len_in;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    // The answer has a fixed size: 20 bytes of header plus 8 slots of 8 bytes make 84. Slots of
    // regions that the device does not have stay zero.
    memset(out, 0, 84);
    out[0] = 1;
    out[1] = ct3d->dc.num_regions;
    st(out + 4, 1u << 2, 2);  // prescriptive add
    st(out + 8, 1u << 1, 2);  // prescriptive release
    st(out + 12, ct3d->dc.total_capacity / CXL_DC_REGION_ALIGN, 8);
    for (int i = 0; i < ct3d->dc.num_regions; i++) {
        st(out + 20 + 8 * i, ct3d->dc.regions[i].supported_blk_size_bitmask, 8);
    }
    *len_out = 84;
    return CXL_MBOX_SUCCESS;
}

CMD(fm_get_host_dc_region_config)
{
    (void)cmd, (void)len_in;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    // Same answer as the host's query, but the request fields and the counts start at byte 2, the
    // header is 4 bytes, and the regions use the fabric manager's form.
    return put_region_configs(ct3d, in[2], in[3], out, 2, 4, true, len_out);
}

// Changes a region's block size. The region id is tested before it is used as an index, and the
// sanitize bit must match the region's current one, because this command does not change it.
CMD(fm_set_dc_region_config)
{
    (void)cmd, (void)len_in, (void)out, (void)len_out;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    uint8_t id = in[0];
    uint64_t block = ld(in + 4, 8);
    // Only the regions the device has can be configured.
    if (id >= ct3d->dc.num_regions || (in[12] & 1) != (ct3d->dc.regions[id].flags & 1)) {
        return CXL_MBOX_UNSUPPORTED;
    }
    CXLDCRegion *r = &ct3d->dc.regions[id];
    // A region with any backed block is refused, since its bitmap is indexed by block number and
    // would mean different addresses under another block size.
    for (uint64_t b = 0; b < region_blocks(r); b++) {
        if (bit_test(r->blk_bitmap, b)) return CXL_MBOX_UNSUPPORTED;
    }
    // Exactly one supported size must be named. 3 MiB fails the power-of-two test, as 0x300000 &
    // 0x2FFFFF is 0x200000, and zero is excluded separately because it would pass that test.
    if (!block || (block & (block - 1)) || !(block & r->supported_blk_size_bitmask)) {
        return CXL_MBOX_INVALID_INPUT;
    }
    if (block != r->block_size) {
        pthread_mutex_lock(&r->bitmap_lock);
        g_free(r->blk_bitmap);
        r->block_size = block;
        r->blk_bitmap = g_new0(uint8_t, (region_blocks(r) + 7) / 8);
        pthread_mutex_unlock(&r->bitmap_lock);
    }
    // The host is told after every successful request, even when the block size stays the same.
    // The extent bytes of the record are left zero, as no extent is involved.
    uint8_t e[CXL_EVENT_RECORD_SIZE] = {};
    cxl_assign_event_header(e, dynamic_capacity_uuid, 1, false, 0, false, 0, false, 0, false, 0);
    e[48] = 3;  // region configuration updated
    e[49] = 1;
    e[52] = id;
    st(e + 120, available_extents(ct3d), 4);
    cxl_type3_event_post(ct3d, CXL_EVENT_LOG_DYNCAP, e);
    return CXL_MBOX_SUCCESS;
}

CMD(fm_get_dc_region_extent_list)
{
    (void)cmd, (void)len_in;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    uint64_t requested = ld(in + 4, 4), start = ld(in + 8, 4);
    uint32_t accepted = ct3d->dc.nr_extents_accepted;
    // Only host 0 is served, and as in the host's own query a start equal to the count yields an
    // empty page.
    if (ld(in, 2) != 0 || start > accepted) {
        return CXL_MBOX_INVALID_INPUT;
    }
    uint64_t returned = requested;
    if (returned > accepted - start) returned = accepted - start;
    if (returned > 50) returned = 50;
    // And no more than this interface's messages hold.
    if (returned > (cci->payload_max - 24) / 40) returned = (cci->payload_max - 24) / 40;
    // The three limits above bound this write. With a payload_max of 512, for example, (512 - 24)
    // / 40 = 12 entries fit and the answer takes 504 bytes.
    memset(out, 0, 24 + 40 * returned);
    st(out + 4, start, 4);
    st(out + 8, returned, 4);
    st(out + 12, accepted, 4);
    st(out + 16, ct3d->dc.ext_list_gen_seq, 4);
    for (uint64_t i = 0; i < returned; i++) {
        put_extent(out + 24 + 40 * i, &ct3d->dc.accepted[start + i]);
    }
    *len_out = 24 + 40 * returned;
    return CXL_MBOX_SUCCESS;
}

// The extents of an add or release request: 40-byte entries from 32.
static int read_fm_extents(const uint8_t *in, size_t len_in, std::vector<CXLDCExtent> *list)
{
    if (len_in < 32) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint64_t count = ld(in + 28, 4);
    // A payload of 120 bytes has room for (120 - 32) / 40 = 2 entries, so a larger count is
    // refused before the loop reads past the end. Unlike the host's lists, these entries carry a
    // tag and a sequence number.
    if ((len_in - 32) / 40 < count) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *w = in + 32 + 40 * i;
        CXLDCExtent e = {};
        e.start_dpa = ld(w, 8);
        e.len = ld(w + 8, 8);
        memcpy(e.tag, w + 16, 16);
        e.shared_seq = (uint16_t)ld(w + 32, 2);
        list->push_back(e);
    }
    return 0;
}

CMD(fm_init_dc_add)
{
    (void)cmd, (void)out, (void)len_out;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    std::vector<CXLDCExtent> list;
    int rc = read_fm_extents(in, len_in, &list);
    if (rc) {
        return rc;
    }
    // The policy byte is read only after read_fm_extents has shown that at least 32 bytes arrived.
    // Only the prescriptive policy, where the request names exact ranges, is accepted.
    if (in[2] != 2) {
        yavo_log_mask(LOG_UNIMP, "CXL extent selection policy not supported.\n");
        return CXL_MBOX_INVALID_INPUT;
    }
    if (list.size() + ct3d->dc.total_extent_count > CXL_NUM_EXTENTS_SUPPORTED) {
        return CXL_MBOX_RESOURCES_EXHAUSTED;
    }
    // Checks against what the device already holds. Overlaps between entries of the same request
    // are found by detect_malformed_extent_list afterwards.
    for (const CXLDCExtent &e : list) {
        if (pending_overlaps(ct3d, e.start_dpa, e.len) ||
            accepted_overlaps(ct3d, e.start_dpa, e.len)) {
            return CXL_MBOX_INVALID_EXTENT_LIST;
        }
    }
    rc = detect_malformed_extent_list(ct3d, list);
    // An empty request succeeds without queuing a group. A queued empty group would use up one of
    // the host's responses.
    if (rc || list.empty()) {
        return rc;
    }
    offer_group(ct3d, list);
    return CXL_MBOX_SUCCESS;
}

// Asks the host to give capacity back; it does not take any itself. The accepted list and the
// bitmap change only when the host sends its own release command.
CMD(fm_init_dc_release)
{
    (void)cmd, (void)out, (void)len_out;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    std::vector<CXLDCExtent> list, result;
    int rc = read_fm_extents(in, len_in, &list);
    if (rc) {
        return rc;
    }
    // The low four bits hold the policy and bit 4 asks for forced removal, so 0x11 is a forced
    // prescriptive release.
    if ((in[2] & 0xF) != 1) {
        yavo_log_mask(LOG_UNIMP, "CXL extent removal policy not supported.\n");
        return CXL_MBOX_INVALID_INPUT;
    }
    bool forced = in[2] & (1u << 4);
    rc = detect_malformed_extent_list(ct3d, list);
    if (rc) {
        return rc;
    }
    // A forced request skips only the test against pending offers; the ranges must still be
    // accepted and backed.
    if (!forced) {
        for (const CXLDCExtent &e : list) {
            if (pending_overlaps(ct3d, e.start_dpa, e.len)) return CXL_MBOX_INVALID_PA;
        }
    }
    int64_t delta;
    // The dry run serves purely as a check that the host could release these ranges, including the
    // room needed for split extents. Its result and delta are dropped.
    rc = release_dry_run(ct3d, list, &result, &delta);
    if (rc) {
        return rc;
    }
    dc_events(ct3d, DC_EVENT_RELEASE_CAPACITY, list.data(), (uint32_t)list.size());
    return CXL_MBOX_SUCCESS;
}

void cxl_type3_fm_dc_add_commands(CXLCCI *cci)
{
    static const struct {
        uint16_t opcode;
        CXLCommandEntry entry;
    } rows[] = {
        {0x5600, {"GET_DCD_INFO", cmd_fm_get_dcd_info, 0, 0}},
        {0x5601, {"GET_HOST_DC_REGION_CONFIG", cmd_fm_get_host_dc_region_config, 4, 0}},
        {0x5602, {"SET_DC_REGION_CONFIG", cmd_fm_set_dc_region_config, 16, 0x1807}},
        {0x5603, {"GET_DC_REGION_EXTENT_LIST", cmd_fm_get_dc_region_extent_list, 12, 0}},
        {0x5604, {"INIT_DC_ADD", cmd_fm_init_dc_add, -1, 0x1807}},
        {0x5605, {"INIT_DC_RELEASE", cmd_fm_init_dc_release, -1, 0x1807}},
    };
    for (const auto &r : rows) {
        cci->cxl_cmd_set[r.opcode >> 8][r.opcode & 0xFF] = r.entry;
    }
}

// ---------------------------------------------------------------------------
// Machine protocol

// The request's extents as device addresses, checked against the region
// and each other; null after an error.
static bool request_extents(const CXLDCRegion *r,
                            CxlDynamicCapacityExtentList *extents, std::vector<CXLDCExtent> *out,
                            Error **errp)
{
    // One flag per block of this region. An extent at offset 4 MiB with a length of 4 MiB marks
    // blocks 2 and 3 when blocks are 2 MiB.
    std::vector<bool> seen(region_blocks(r));
    for (CxlDynamicCapacityExtentList *l = extents; l; l = l->next) {
        uint64_t off = l->value->offset, len = l->value->len;
        if (!len) {
            error_setg(errp, "extent with 0 length is not allowed");
            return false;
        }
        if (off % r->block_size || len % r->block_size) {
            error_setg(errp, "dpa or len is not aligned to region block size");
            return false;
        }
        // Must come before the loop below, which uses block numbers as indexes into seen.
        // Comparing off with r->len - len avoids a sum that could wrap.
        if (len > r->len || off > r->len - len) {
            error_setg(errp, "extent range is beyond the region end");
            return false;
        }
        for (uint64_t b = off / r->block_size; b < (off + len) / r->block_size; b++) {
            if (seen[b]) {
                error_setg(errp, "duplicate or overlapped extents are detected");
                return false;
            }
            seen[b] = true;
        }
        CXLDCExtent e = {};
        // Requests give offsets within the region, while the lists and events use device
        // addresses.
        e.start_dpa = r->base + off;
        e.len = len;
        out->push_back(e);
    }
    return true;
}

// Resolves the path to a type-3 device and the region number to one of its regions. *ct3d_out is
// written only on success, so callers must not use it after a null return.
static CXLDCRegion *dc_target(const char *path, uint8_t region, CXLType3Dev **ct3d_out,
                              Error **errp)
{
    Object *obj = object_resolve_path(path, nullptr);
    if (!obj || !object_dynamic_cast(obj, TYPE_CXL_TYPE3)) {
        error_setg(errp, "Unable to resolve CXL type 3 device");
        return nullptr;
    }
    CXLType3Dev *ct3d = CXL_TYPE3(obj);
    if (!ct3d->dc.num_regions) {
        error_setg(errp, "No dynamic capacity support from the device");
        return nullptr;
    }
    if (region >= ct3d->dc.num_regions) {
        error_setg(errp, "region id is too large");
        return nullptr;
    }
    *ct3d_out = ct3d;
    return &ct3d->dc.regions[region];
}

// The device, region and extents of a machine-protocol request; false
// when it was refused or names no extents.
static bool dc_request(const char *path, uint8_t region, CxlDynamicCapacityExtentList *extents,
                       CXLType3Dev **ct3d, std::vector<CXLDCExtent> *list, Error **errp)
{
    CXLDCRegion *r = dc_target(path, region, ct3d, errp);
    // A null extent list returns false without setting an error, so such a request ends quietly
    // with nothing done.
    return r && extents && request_extents(r, extents, list, errp);
}

void ymp_cxl_add_dynamic_capacity(const char *path, uint16_t host_id,
                                  CxlExtentSelectionPolicy selection_policy, uint8_t region,
                                  const char *tag, CxlDynamicCapacityExtentList *extents,
                                  Error **errp)
{
    (void)host_id, (void)tag;
    if (selection_policy != CXL_EXTENT_SELECTION_POLICY_PRESCRIPTIVE) {
        error_setg(errp, "Selection policy not supported");
        return;
    }
    CXLType3Dev *ct3d;
    std::vector<CXLDCExtent> list;
    if (!dc_request(path, region, extents, &ct3d, &list, errp)) {
        return;
    }
    // The whole request is checked before anything is queued, so one conflicting extent rejects it
    // entirely and no events are sent.
    for (const CXLDCExtent &e : list) {
        if (accepted_overlaps(ct3d, e.start_dpa, e.len)) {
            error_setg(errp, "cannot add DPA already accessible to the same LD");
            return;
        }
        if (pending_overlaps(ct3d, e.start_dpa, e.len)) {
            error_setg(errp, "cannot add DPA again while still pending");
            return;
        }
    }
    // The capacity is only pending after this call; it becomes usable once the host accepts it
    // through the add response.
    offer_group(ct3d, list);
}

void ymp_cxl_release_dynamic_capacity(const char *path, uint16_t host_id,
                                      CxlExtentRemovalPolicy removal_policy,
                                      bool has_forced_removal, bool forced_removal,
                                      bool has_sanitize_on_release, bool sanitize_on_release,
                                      uint8_t region, const char *tag,
                                      CxlDynamicCapacityExtentList *extents, Error **errp)
{
    (void)host_id, (void)tag, (void)has_sanitize_on_release, (void)sanitize_on_release;
    if (has_forced_removal && forced_removal) {
        error_setg(errp, "Forced removal not supported yet");
        return;
    }
    if (removal_policy != CXL_EXTENT_REMOVAL_POLICY_PRESCRIPTIVE) {
        error_setg(errp, "Removal policy not supported");
        return;
    }
    CXLType3Dev *ct3d;
    std::vector<CXLDCExtent> list;
    if (!dc_request(path, region, extents, &ct3d, &list, errp)) {
        return;
    }
    // Each extent must be fully backed and must not touch an unanswered offer. Nothing is altered
    // by these checks, so the request can be refused at any entry.
    for (const CXLDCExtent &e : list) {
        if (pending_overlaps(ct3d, e.start_dpa, e.len)) {
            error_setg(errp, "cannot release extent with pending DPA range");
            return;
        }
        if (!cxl_type3_dc_block_backed(ct3d, e.start_dpa, e.len)) {
            error_setg(errp, "cannot release extent with non-existing DPA range");
            return;
        }
    }
    // Only notifies the host. The blocks stay backed and the extents stay in the accepted list
    // until the guest answers with its release command.
    dc_events(ct3d, DC_EVENT_RELEASE_CAPACITY, list.data(), (uint32_t)list.size());
}
