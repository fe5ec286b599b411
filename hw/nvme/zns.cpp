// Zoned namespaces: zone geometry and identify data, the zone state
// machine with open and active limits (the oldest implicitly open zone is
// closed when the open limit is reached), zone random write areas (writes
// out of order within a window ahead of the write pointer, committed by
// flushes), zone descriptor extensions, the write and read checks, Zone
// Management Send and Receive, and Zone Append.

#include <glib.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "hw/nvme/nvme.h"
#include "util/error.h"
#include "util/log.h"

// The values are the state codes a zone report carries: nvme_zone_mgmt_recv puts them in the high
// four bits of descriptor byte 1.
enum {
    ZS_EMPTY = 0x1,
    ZS_IOPEN = 0x2,
    ZS_EOPEN = 0x3,
    ZS_CLOSED = 0x4,
    ZS_RONLY = 0xD,
    ZS_FULL = 0xE,
    ZS_OFFLINE = 0xF,
};

// Some helpers return these bare and others with NVME_DNR already set, and callers OR the flag in
// again without harm. NVME_ZONE_ZRWA_RSRC_UNAVAIL reaches the host as 0x41B7.
enum {
    NVME_ZONE_INVALID_OP = 0x1B6,
    NVME_ZONE_ZRWA_RSRC_UNAVAIL = 0x1B7,
    NVME_ZONE_BOUNDARY_ERROR = 0x1B8,
    NVME_ZONE_FULL = 0x1B9,
    NVME_ZONE_READ_ONLY = 0x1BA,
    NVME_ZONE_OFFLINE = 0x1BB,
    NVME_ZONE_INVALID_WRITE = 0x1BC,
    NVME_ZONE_TOO_MANY_ACTIVE = 0x1BD,
    NVME_ZONE_TOO_MANY_OPEN = 0x1BE,
    NVME_ZONE_INVAL_TRANSITION = 0x1BF,
};

// Attribute bits, reported unchanged in descriptor byte 2. ZA_ZRWA_VALID also marks ownership: a
// zone that has it holds one area taken from ns->numzrwa.
enum {
    ZA_ZRWA_VALID = 0x08,
    ZA_ZDEV = 0x80,  // descriptor extension valid
};

static bool zone_is_open(const NvmeZone *z) { return z->zs == ZS_IOPEN || z->zs == ZS_EOPEN; }

// The zone random write area settings and descriptor extension size, in
// bytes as the properties give them, checked against the block size.
static bool nvme_ns_zoned_check_extras(NvmeNamespace *ns, Error **errp)
{
    NvmeZonedParams *zp = &ns->zp;
    uint32_t lbs = (uint32_t)ns->lbasz;
    if (zp->descr_ext_size) {
        // Identify data gives the size as a count of 64-byte units in one byte. That is why it
        // must be a multiple of 64 and at most 255 units: 16384 bytes would be 256 units and is
        // refused below.
        if (zp->descr_ext_size & 0x3f) {
            error_setg(errp, "zone descriptor extension size must be a multiple of 64B");
            return false;
        }
        if ((zp->descr_ext_size >> 6) > 0xff) {
            error_setg(errp, "zone descriptor extension size is too large");
            return false;
        }
    }
    if (!zp->zrwas) {
        return true;
    }
    if (zp->zrwas % lbs) {
        error_setg(errp, "zone random write area size (zoned.zrwas %llu) must be a multiple of "
                   "the logical block size (logical_block_size %u)",
                   (unsigned long long)zp->zrwas, lbs);
        return false;
    }
    // An all-ones granularity is replaced by one block. This has to happen before the modulo
    // checks, which would refuse that value.
    if (zp->zrwafg == ~0ull) {
        zp->zrwafg = lbs;
    }
    // A granularity of no whole block would divide by zero in the checks.
    if (!zp->zrwafg || zp->zrwafg % lbs || zp->zrwas % zp->zrwafg) {
        error_setg(errp, "zone random write area size (zoned.zrwas %llu) must be a multiple of "
                   "the zone random write area flush granularity (zoned.zrwafg, %llu)",
                   (unsigned long long)zp->zrwas, (unsigned long long)zp->zrwafg);
        return false;
    }
    // The area size goes into a 16-bit identify field counted in blocks. With 512-byte blocks, 64M
    // is 131072 blocks and does not fit.
    if (zp->zrwas / lbs > 0xffff) {
        error_setg(errp, "zone random write area size (zoned.zrwas %llu) is too large",
                   (unsigned long long)zp->zrwas);
        return false;
    }
    // Without an active limit there is nothing to compare with. A count of zero passes too, and
    // nvme_ns_zoned_setup then provides one area for each zone.
    if (zp->max_active && zp->numzrwa > zp->max_active) {
        error_setg(errp, "number of zone random write area resources (zoned.numzrwa, %d) must be "
                   "less than or equal to maximum active resources (zoned.max_active_zones, %d)",
                   (int)zp->numzrwa, (int)zp->max_active);
        return false;
    }
    return true;
}

// Needs ns->lbasz, ns->nsze and the plain identify data filled in beforehand. Every refusal comes
// before the first allocation, so a failed setup leaves no zone memory to free.
bool nvme_ns_zoned_setup(NvmeNamespace *ns, Error **errp)
{
    NvmeZonedParams *zp = &ns->zp;
    uint64_t size = zp->zone_size_bs ? zp->zone_size_bs : 128ull << 20;
    uint64_t cap = zp->zone_cap_bs;
    if (zp->max_active && zp->max_open > zp->max_active) {
        error_setg(errp, "max_open_zones (%u) exceeds max_active_zones (%u)", zp->max_open,
                   zp->max_active);
        return false;
    }
    // An open zone is also an active one, so an active limit given alone serves as the open limit
    // too.
    if (zp->max_active && !zp->max_open) {
        zp->max_open = zp->max_active;
    }
    if (!nvme_ns_zoned_check_extras(ns, errp)) {
        return false;
    }
    if (cap) {
        if (cap > size) {
            error_setg(errp, "zone capacity %lluB exceeds zone size %lluB", (unsigned long long)cap,
                       (unsigned long long)size);
            return false;
        }
        if (size < ns->lbasz) {
            error_setg(errp, "zone size %lluB too small, must be at least %zuB",
                       (unsigned long long)size, (size_t)ns->lbasz);
            return false;
        }
        if (cap < ns->lbasz) {
            error_setg(errp, "zone capacity %lluB too small, must be at least %zuB",
                       (unsigned long long)cap, (size_t)ns->lbasz);
            return false;
        }
    } else {
        if (size < ns->lbasz) {
            error_setg(errp, "zone size %lluB too small, must be at least %zuB",
                       (unsigned long long)size, (size_t)ns->lbasz);
            return false;
        }
        cap = size;
    }
    // From here on sizes are in blocks and divisions round down. A 64K zone of 512-byte blocks is
    // 128 blocks, and a 1 MiB image (2048 blocks) gives 16 zones. Blocks left over after the last
    // whole zone are not used.
    ns->zone_size = size / ns->lbasz;
    ns->zone_capacity = cap / ns->lbasz;
    ns->num_zones = (uint32_t)(ns->nsze / ns->zone_size);
    if (!ns->num_zones) {
        error_setg(errp, "insufficient drive capacity, must be at least the size of one zone (%lluB)",
                   (unsigned long long)size);
        return false;
    }
    ns->zones = g_new0(NvmeZone, ns->num_zones);
    if (zp->descr_ext_size) {
        ns->zd_extensions = (uint8_t *)g_malloc0((size_t)ns->num_zones * zp->descr_ext_size);
    }
    for (uint32_t i = 0; i < ns->num_zones; i++) {
        NvmeZone *z = &ns->zones[i];
        z->zs = ZS_EMPTY;
        z->zcap = ns->zone_capacity;
        // wp is the committed write pointer that reports show. submit_wp is where the next
        // ordinary write must start, and it runs ahead of wp while accepted writes are still in
        // flight.
        z->zslba = z->wp = z->submit_wp = (uint64_t)i * ns->zone_size;
    }
    // Zero tells nvme_get_zone_by_slba to divide instead of shifting; 128 blocks give 7. A zone of
    // a single block also yields zero, and dividing by one is still right.
    ns->zone_size_log2 = (ns->zone_size & (ns->zone_size - 1)) ? 0 : (uint32_t)__builtin_ctzll(ns->zone_size);
    uint8_t *id = ns->id_ns_zoned;
    memset(id, 0, sizeof(ns->id_ns_zoned));
    nvme_st16(&id[2], (zp->cross_read ? 1 : 0) | (zp->zrwas ? 2 : 0));
    // Both limits are reported zero-based, so a limit of 4 is stored as 3. A limit of zero,
    // meaning none, wraps to 0xFFFFFFFF.
    nvme_st32(&id[4], zp->max_active - 1);
    nvme_st32(&id[8], zp->max_open - 1);
    if (zp->zrwas) {
        uint32_t exp = (uint32_t)__builtin_ctzll(ns->lbasz);
        // ns->numzrwa is the running count of free areas, while the identify field below keeps the
        // property's own value. The byte sizes become blocks by shifting: with 512-byte blocks, 8K
        // is 16 and 2K is 4.
        ns->numzrwa = zp->numzrwa ? zp->numzrwa : ns->num_zones;
        ns->zrwas = (uint32_t)(zp->zrwas >> exp);
        ns->zrwafg = (uint32_t)(zp->zrwafg >> exp);
        nvme_st32(&id[44], zp->numzrwa);
        nvme_st16(&id[48], (uint16_t)ns->zrwafg);
        nvme_st16(&id[50], (uint16_t)ns->zrwas);
        id[52] = 1;  // explicit flushes
    }
    // Byte 25 of the identify data is the zero-based number of LBA formats, hence the inclusive
    // bound. Each format has a 16-byte entry: the zone size, then the extension size in 64-byte
    // units (128 bytes give 2).
    for (uint32_t i = 0; i <= ns->id_ns[25]; i++) {
        nvme_st64(&id[2816 + 16 * i], ns->zone_size);
        id[2816 + 16 * i + 8] = (uint8_t)(zp->descr_ext_size >> 6);
    }
    ns->csi = 2;
    // The namespace shrinks to whole zones, so a block below ns->nsze always belongs to a zone.
    // nvme_zone_mgmt_recv relies on this when it uses the looked-up zone without a null check.
    uint64_t nsze = ns->zone_size * ns->num_zones;
    ns->nsze = nsze;
    nvme_st64(&ns->id_ns[0], nsze);
    nvme_st64(&ns->id_ns[8], nsze);
    nvme_st64(&ns->id_ns[16], nsze);
    return true;
}

// The pointers are cleared after freeing, so a second call does nothing.
void nvme_ns_zoned_cleanup(NvmeNamespace *ns)
{
    g_free(ns->zones);
    ns->zones = nullptr;
    g_free(ns->zd_extensions);
    ns->zd_extensions = nullptr;
}

// Returns null for a block past the last zone. With 16 zones of 128 blocks, block 2048 gives index
// 16 and so null.
static NvmeZone *nvme_get_zone_by_slba(NvmeNamespace *ns, uint64_t slba)
{
    uint64_t idx = ns->zone_size_log2 ? slba >> ns->zone_size_log2 : slba / ns->zone_size;
    return idx < ns->num_zones ? &ns->zones[idx] : nullptr;
}

// Changes only the zone itself; callers adjust the open and active counts. Since Empty, read-only
// and offline clear every attribute, an area must be given back with zone_release_zrwa first, or
// it would be lost from ns->numzrwa.
static void zone_set_state(NvmeNamespace *ns, NvmeZone *z, uint8_t zs)
{
    // The sequence number is stamped only when a zone goes from not open to open. Turning an
    // implicit open into an explicit one keeps its age.
    if ((zs == ZS_IOPEN || zs == ZS_EOPEN) && !zone_is_open(z)) {
        z->seq = ++ns->zone_seq;
    }
    z->zs = zs;
    if (zs == ZS_EMPTY || zs == ZS_RONLY || zs == ZS_OFFLINE) {
        z->za = 0;
    }
}

// Counts only when a limit is set; otherwise the counter stays as it is. The assertion catches a
// transition that was counted twice or made without nvme_zns_check_resources.
static void aor_open(NvmeNamespace *ns, int d)
{
    if (ns->zp.max_open) {
        ns->nr_open_zones += d;
        assert(ns->nr_open_zones >= 0 && (uint32_t)ns->nr_open_zones <= ns->zp.max_open);
    }
}

static void aor_active(NvmeNamespace *ns, int d)
{
    if (ns->zp.max_active) {
        ns->nr_active_zones += d;
        assert(ns->nr_active_zones >= 0 && (uint32_t)ns->nr_active_zones <= ns->zp.max_active);
    }
}

// Gives the zone's random write area back.
static void zone_release_zrwa(NvmeNamespace *ns, NvmeZone *z)
{
    // Testing the bit first keeps the free count right when the zone holds no area.
    if (z->za & ZA_ZRWA_VALID) {
        z->za &= (uint8_t)~ZA_ZRWA_VALID;
        ns->numzrwa++;
    }
}

// Asks whether the given numbers of active zones, open zones and areas are still available, and
// changes nothing. Callers take the resources only after this succeeds, so a refusal needs no
// undoing.
static uint16_t nvme_zns_check_resources(NvmeNamespace *ns, uint32_t act, uint32_t opn,
                                         uint32_t zrwa)
{
    if (ns->zp.max_active && (uint32_t)ns->nr_active_zones + act > ns->zp.max_active) {
        return NVME_ZONE_TOO_MANY_ACTIVE | NVME_DNR;
    }
    if (ns->zp.max_open && (uint32_t)ns->nr_open_zones + opn > ns->zp.max_open) {
        return NVME_ZONE_TOO_MANY_OPEN | NVME_DNR;
    }
    if (zrwa > ns->numzrwa) {
        return NVME_ZONE_ZRWA_RSRC_UNAVAIL | NVME_DNR;
    }
    return NVME_SUCCESS;
}

// Opens a zone: implicitly for writes (automatic), else explicitly, then
// with zrwa also taking a zone random write area.
static uint16_t nvme_zrm_open(NvmeCtrl *n, NvmeNamespace *ns, NvmeZone *z, bool automatic,
                              bool zrwa = false)
{
    switch (z->zs) {
    case ZS_EMPTY:
    case ZS_CLOSED: {
        // At the open limit, the implicitly open zone with the lowest sequence number is closed to
        // make room. Explicitly open zones are never picked; if all open zones are explicit, the
        // check below answers NVME_ZONE_TOO_MANY_OPEN.
        if (n->params.auto_transition && ns->zp.max_open &&
            (uint32_t)ns->nr_open_zones == ns->zp.max_open) {
            NvmeZone *oldest = nullptr;
            for (uint32_t i = 0; i < ns->num_zones; i++) {
                NvmeZone *c = &ns->zones[i];
                if (c->zs == ZS_IOPEN && (!oldest || c->seq < oldest->seq)) {
                    oldest = c;
                }
            }
            if (oldest) {
                // The closed zone stays active and keeps its area if it has one, so only the open
                // count drops.
                aor_open(ns, -1);
                zone_set_state(ns, oldest, ZS_CLOSED);
            }
        }
        // A Closed zone is already counted as active, and one that kept its area needs no new one.
        // Only what the zone lacks is requested.
        uint16_t st = nvme_zns_check_resources(ns, z->zs == ZS_EMPTY ? 1 : 0, 1,
                                               zrwa && !(z->za & ZA_ZRWA_VALID) ? 1 : 0);
        if (st) {
            return st;
        }
        if (z->zs == ZS_EMPTY) {
            aor_active(ns, 1);
        }
        aor_open(ns, 1);
        zone_set_state(ns, z, automatic ? ZS_IOPEN : ZS_EOPEN);
        break;
    }
    case ZS_IOPEN:
    case ZS_EOPEN:
        // A zone that is open already takes an area only if one is free.
        if (!automatic && zrwa && !(z->za & ZA_ZRWA_VALID) && !ns->numzrwa) {
            // Refused before the state changes, so an implicitly open zone is not turned explicit
            // by a failed request.
            return NVME_ZONE_ZRWA_RSRC_UNAVAIL | NVME_DNR;
        }
        // A write to an explicitly open zone leaves it explicit; only a host command promotes an
        // implicit open.
        if (!automatic) {
            zone_set_state(ns, z, ZS_EOPEN);
        }
        break;
    default:
        return NVME_ZONE_INVAL_TRANSITION;
    }
    // Both the newly opened and the already open zone arrive here with a free area already
    // checked. Opening again with the flag takes nothing more, because the bit is then set.
    if (!automatic && zrwa && !(z->za & ZA_ZRWA_VALID)) {
        ns->numzrwa--;
        z->za |= ZA_ZRWA_VALID;
    }
    return NVME_SUCCESS;
}

// Closing gives back only the open count: the zone stays active and keeps its area. Closing a
// Closed zone succeeds, while other states that are not open are refused.
static uint16_t nvme_zrm_close(NvmeNamespace *ns, NvmeZone *z)
{
    if (zone_is_open(z)) {
        aor_open(ns, -1);
        zone_set_state(ns, z, ZS_CLOSED);
        return NVME_SUCCESS;
    }
    return z->zs == ZS_CLOSED ? NVME_SUCCESS : NVME_ZONE_INVAL_TRANSITION;
}

static uint16_t nvme_zrm_finish(NvmeNamespace *ns, NvmeZone *z)
{
    // Each case gives back what its state holds and falls through to the next: an open zone its
    // open count, then, like a Closed one, its active count and area. An Empty zone holds none of
    // these and goes straight to Full.
    switch (z->zs) {
    case ZS_IOPEN:
    case ZS_EOPEN:
        aor_open(ns, -1);
        /* fall through */
    case ZS_CLOSED:
        aor_active(ns, -1);
        zone_release_zrwa(ns, z);
        /* fall through */
    case ZS_EMPTY:
        zone_set_state(ns, z, ZS_FULL);
        return NVME_SUCCESS;
    case ZS_FULL:
        return NVME_SUCCESS;
    default:
        return NVME_ZONE_INVAL_TRANSITION;
    }
}

static void nvme_zone_reset_state(NvmeNamespace *ns, NvmeZone *z)
{
    // Falls through as in nvme_zrm_finish. A Full zone has already returned its counts and area,
    // so only its pointers and state change. Empty, read-only and offline zones are left alone.
    switch (z->zs) {
    case ZS_IOPEN:
    case ZS_EOPEN:
        aor_open(ns, -1);
        /* fall through */
    case ZS_CLOSED:
        aor_active(ns, -1);
        zone_release_zrwa(ns, z);
        /* fall through */
    case ZS_FULL:
        z->wp = z->submit_wp = z->zslba;
        // Going to Empty also clears the extension-valid bit, so the old extension bytes are no
        // longer reported.
        zone_set_state(ns, z, ZS_EMPTY);
        break;
    default:
        break;
    }
}

// Checks a write when it is submitted and, on success, reserves its place. nvme_zns_finalize_write
// is the counterpart that moves the committed pointer.
uint16_t nvme_zns_check_write(NvmeCtrl *n, NvmeNamespace *ns, uint64_t slba, uint32_t nlb)
{
    NvmeZone *z = nvme_get_zone_by_slba(ns, slba);
    if (!z) {
        return NVME_LBA_RANGE | NVME_DNR;
    }
    switch (z->zs) {
    case ZS_FULL: return NVME_ZONE_FULL | NVME_DNR;
    case ZS_OFFLINE: return NVME_ZONE_OFFLINE | NVME_DNR;
    case ZS_RONLY: return NVME_ZONE_READ_ONLY | NVME_DNR;
    default: break;
    }
    bool zrwa = z->za & ZA_ZRWA_VALID;
    // With an area, a write may start anywhere from the write pointer and must end within two area
    // sizes of it; the second half is what triggers implicit flushes. With the pointer at 20 and
    // an area of 16, blocks 20 to 51 are allowed, so four blocks at 50 are refused. Without an
    // area the write must start exactly at submit_wp.
    if (zrwa ? slba < z->submit_wp || slba + nlb > z->submit_wp + 2ull * ns->zrwas
             : slba != z->submit_wp) {
        return NVME_ZONE_INVALID_WRITE | NVME_DNR;
    }
    // The limit is the writable capacity, which may be smaller than the zone size.
    if (slba + nlb > z->zslba + z->zcap) {
        return NVME_ZONE_BOUNDARY_ERROR | NVME_DNR;
    }
    // The zone is opened only after the range checks, so a write they refuse changes no state.
    uint16_t st = nvme_zrm_open(n, ns, z, true);
    if (st) {
        return st | NVME_DNR;
    }
    // Advancing at submission lets the next sequential write be accepted before this one
    // completes. With an area, the pointer moves only when blocks are committed.
    if (!zrwa) {
        z->submit_wp += nlb;
    }
    return NVME_SUCCESS;
}

// Performs just the implicit open, without the pointer and range checks of nvme_zns_check_write
// and without moving submit_wp.
uint16_t nvme_zns_open_for_write(NvmeCtrl *n, NvmeNamespace *ns, uint64_t slba)
{
    NvmeZone *z = nvme_get_zone_by_slba(ns, slba);
    if (!z) {
        return NVME_LBA_RANGE | NVME_DNR;
    }
    uint16_t st = nvme_zrm_open(n, ns, z, true);
    return st ? (uint16_t)(st | NVME_DNR) : NVME_SUCCESS;
}

uint16_t nvme_zns_check_read(NvmeNamespace *ns, uint64_t slba, uint32_t nlb)
{
    NvmeZone *z = nvme_get_zone_by_slba(ns, slba);
    if (!z) {
        return NVME_LBA_RANGE | NVME_DNR;
    }
    if (z->zs == ZS_OFFLINE) {
        return NVME_ZONE_OFFLINE | NVME_DNR;
    }
    // Reads are not held to the write pointer, so blocks in a random write area can be read before
    // they are committed. The boundary here is the zone size, not its capacity.
    uint64_t end = slba + nlb;
    if (end > z->zslba + ns->zone_size) {
        if (!ns->zp.cross_read) {
            return NVME_ZONE_BOUNDARY_ERROR | NVME_DNR;
        }
        // Visits the first block of each further zone the read touches. With 128-block zones, 16
        // blocks from 120 end at 136, so zone 1 is checked as well.
        for (uint64_t lba = z->zslba + ns->zone_size; lba < end; lba += ns->zone_size) {
            NvmeZone *o = nvme_get_zone_by_slba(ns, lba);
            if (o && o->zs == ZS_OFFLINE) {
                return NVME_ZONE_OFFLINE | NVME_DNR;
            }
        }
    }
    return NVME_SUCCESS;
}

// Commits N blocks at the write pointer; a zone written to its capacity
// is finished.
static void zone_advance(NvmeNamespace *ns, NvmeZone *z, uint64_t n, bool both)
{
    uint64_t end = z->zslba + z->zcap;
    // Rounding up to a flush unit could pass the capacity, so the pointer is clamped there.
    z->wp = MIN(z->wp + n, end);
    // Commits from a random write area move both pointers together. For ordinary writes submit_wp
    // already moved at submission and may be ahead, so it must not be pulled back here.
    if (both) {
        z->submit_wp = z->wp;
    }
    // Finishing the zone also gives back its open and active counts and any area.
    if (z->wp >= end) {
        nvme_zrm_finish(ns, z);
    }
}

void nvme_zns_finalize_write(NvmeNamespace *ns, uint64_t slba, uint32_t nlb)
{
    NvmeZone *z = nvme_get_zone_by_slba(ns, slba);
    if (!z) {
        return;
    }
    if (!(z->za & ZA_ZRWA_VALID)) {
        zone_advance(ns, z, nlb, false);
        return;
    }
    // Written past the area: the excess, in whole flush units, is
    // committed (an implicit flush).
    uint64_t last = slba + nlb - 1, area_end = z->submit_wp + ns->zrwas - 1;
    // With the pointer at 0 and an area of 16, the area ends at block 15. A write of blocks 20 to
    // 27 exceeds it by 12, which is already three units of 4. An excess of 9 would be rounded up
    // to 12 as well.
    if (last > area_end) {
        uint64_t excess = last - area_end;
        excess = (excess + ns->zrwafg - 1) / ns->zrwafg * ns->zrwafg;
        zone_advance(ns, z, excess, true);
    }
}

// Settles every open or Closed zone as either Empty or Closed, so none stays open.
void nvme_zoned_ns_shutdown(NvmeNamespace *ns)
{
    for (uint32_t i = 0; i < ns->num_zones; i++) {
        NvmeZone *z = &ns->zones[i];
        if (!zone_is_open(z) && z->zs != ZS_CLOSED) {
            continue;
        }
        if (zone_is_open(z)) {
            aor_open(ns, -1);
        }
        // The active count is dropped up front and taken again below if the zone ends up Closed.
        aor_active(ns, -1);
        // Drops the reservations of writes that were accepted but never committed.
        z->submit_wp = z->wp;
        // A zone with nothing committed returns to Empty, unless it carries a descriptor
        // extension, which keeps it active. The area is released first because going to Empty
        // clears its bit.
        if (z->wp == z->zslba && !(z->za & ZA_ZDEV)) {
            zone_release_zrwa(ns, z);
            zone_set_state(ns, z, ZS_EMPTY);
        } else {
            aor_active(ns, 1);
            zone_set_state(ns, z, ZS_CLOSED);
        }
    }
}

// Zone Management Send.
struct NvmeZoneResetJob {
    // The job belongs to the chain of callbacks, which frees it when the request completes, with
    // or without an error.
    NvmeRequest *req;
    bool all;
    // The next zone to look at, already past the one being zeroed.
    uint32_t idx;
    // The zone whose zeroing is in flight, or null.
    NvmeZone *zone;
};

static void nvme_zone_reset_cb(void *opaque, int ret);

// Starts the zeroing of one zone and returns; nvme_zone_reset_cb calls back in for the next. When
// no zone is left it frees the job and posts the completion, so callers must not touch the job
// afterwards.
static void nvme_zone_reset_next(NvmeZoneResetJob *job)
{
    NvmeRequest *req = job->req;
    NvmeNamespace *ns = req->ns;
    while (job->idx < ns->num_zones) {
        NvmeZone *z = &ns->zones[job->idx++];
        if (zone_is_open(z) || z->zs == ZS_CLOSED || z->zs == ZS_FULL) {
            job->zone = z;
            // Zeroes the full zone size, not just the capacity. req->aiocb tracks the step in
            // flight and is cleared before the request completes.
            req->aiocb = blk_aio_pwrite_zeroes(nvme_blk(ns), (int64_t)nvme_l2b(ns, z->zslba),
                                               (int64_t)nvme_l2b(ns, ns->zone_size),
                                               BDRV_REQ_MAY_UNMAP, nvme_zone_reset_cb, job);
            return;
        }
        // A single zone in a state that needs no zeroing completes the command at once.
        if (!job->all) {
            break;
        }
    }
    g_free(job);
    req->aiocb = nullptr;
    nvme_enqueue_req_completion(req->sq->ctrl->cq[req->sq->cqid], req);
}

static void nvme_zone_reset_cb(void *opaque, int ret)
{
    NvmeZoneResetJob *job = (NvmeZoneResetJob *)opaque;
    NvmeRequest *req = job->req;
    // A failed step ends the whole command. Its zone keeps its state, zones reset earlier stay
    // reset, and a status already set on the request is not overwritten.
    if (ret) {
        if (!req->status) {
            req->status = NVME_INTERNAL_DEV_ERROR;
        }
        g_free(job);
        req->aiocb = nullptr;
        nvme_enqueue_req_completion(req->sq->ctrl->cq[req->sq->cqid], req);
        return;
    }
    if (job->zone) {
        // The state changes only after the zeroes are written, so a zone never shows as Empty
        // while its old data is still readable.
        nvme_zone_reset_state(req->ns, job->zone);
        job->zone = nullptr;
        if (!job->all) {
            // Moving the index to the end makes the next call complete the command instead of
            // going on to the following zone.
            job->idx = req->ns->num_zones;
        }
    }
    nvme_zone_reset_next(job);
}

// The extension bytes go to the zone's slot first (kept even when the
// zone then refuses); an Empty zone becomes active and Closed.
static uint16_t nvme_zone_set_extension(NvmeCtrl *n, NvmeNamespace *ns, NvmeZone *z,
                                        NvmeRequest *req)
{
    uint32_t size = ns->zp.descr_ext_size;
    uint8_t *slot = ns->zd_extensions + (size_t)(z - ns->zones) * size;
    // The transfer goes to a temporary buffer, so a failed one leaves the zone's stored bytes
    // unchanged.
    uint8_t *buf = (uint8_t *)g_malloc0(size);
    uint16_t st = nvme_h2c(n, buf, size, req);
    if (st) {
        g_free(buf);
        return st;
    }
    memcpy(slot, buf, size);
    g_free(buf);
    if (z->zs != ZS_EMPTY) {
        return NVME_ZONE_INVAL_TRANSITION;
    }
    // The zone goes to Closed, which counts as active but not as open.
    st = nvme_zns_check_resources(ns, 1, 0, 0);
    if (st) {
        return st;
    }
    aor_active(ns, 1);
    // The bit makes reports include the bytes, and keeps nvme_zoned_ns_shutdown from returning the
    // zone to Empty.
    z->za |= ZA_ZDEV;
    zone_set_state(ns, z, ZS_CLOSED);
    return NVME_SUCCESS;
}

// Commits the zone's random write area from the write pointer through
// last.
static uint16_t nvme_zone_flush_zrwa(NvmeCtrl *n, NvmeNamespace *ns, NvmeZone *z, uint64_t last)
{
    if (!ns->zrwas) {
        return NVME_ZONE_INVALID_OP | NVME_DNR;
    }
    if (!(z->za & ZA_ZRWA_VALID)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (last < z->wp || last > z->wp + ns->zrwas || last >= z->zslba + z->zcap) {
        return NVME_ZONE_BOUNDARY_ERROR | NVME_DNR;
    }
    // last is included: flushing through block 19 with the pointer at 12 commits 8 blocks, two
    // units of 4. Flushing through 21 from 20 would be 2 blocks and is refused.
    uint64_t nlb = last - z->wp + 1;
    if (nlb % ns->zrwafg) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // A Closed zone that kept its area is implicitly opened by the flush and so needs room under
    // the open limit.
    uint16_t st = nvme_zrm_open(n, ns, z, true);
    if (st) {
        return st;
    }
    zone_advance(ns, z, nlb, true);
    return NVME_SUCCESS;
}

uint16_t nvme_zone_mgmt_send(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeNamespace *ns = req->ns;
    NvmeCmd *c = &req->cmd;
    uint64_t slba = (uint64_t)c->cdw11 << 32 | c->cdw10;
    // The low byte is the action, bit 8 selects all zones and bit 9 asks for an area. 0x203 opens
    // one zone with an area; 0x104 resets all zones.
    uint8_t action = (uint8_t)c->cdw13;
    bool all = (c->cdw13 >> 8) & 1;
    bool zrwa = (c->cdw13 >> 9) & 1;
    NvmeZone *z = nullptr;
    uint16_t st = NVME_SUCCESS;

    // With select all, slba is ignored and z stays null, so each action below must test all before
    // using z.
    if (!all) {
        if (slba >= ns->nsze) {
            return NVME_LBA_RANGE | NVME_DNR;
        }
        z = nvme_get_zone_by_slba(ns, slba);
        // A flush names the last block to commit, anywhere in the zone.
        if (!z || (z->zslba != slba && action != 0x11)) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    }
    switch (action) {
    case 0x03:  // open
        if (zrwa && !ns->zrwas) {
            return NVME_ZONE_INVALID_OP | NVME_DNR;
        }
        if (all) {
            // Only Closed zones are opened. The loop stops at the first failure, and zones opened
            // before it stay open.
            for (uint32_t i = 0; i < ns->num_zones && !st; i++) {
                NvmeZone *o = &ns->zones[i];
                if (o->zs != ZS_CLOSED) continue;
                // An area has to start on a flush unit: with units of 4, a zone whose next block
                // is 6 cannot take one.
                st = zrwa && o->submit_wp % ns->zrwafg ? NVME_ZONE_ZRWA_RSRC_UNAVAIL
                                                       : nvme_zrm_open(n, ns, o, false, zrwa);
            }
        } else if (zrwa && z->submit_wp % ns->zrwafg) {
            st = NVME_ZONE_ZRWA_RSRC_UNAVAIL;
        } else {
            st = nvme_zrm_open(n, ns, z, false, zrwa);
        }
        break;
    case 0x01:  // close
        if (all) {
            for (uint32_t i = 0; i < ns->num_zones && !st; i++) {
                if (zone_is_open(&ns->zones[i])) st = nvme_zrm_close(ns, &ns->zones[i]);
            }
        } else {
            st = nvme_zrm_close(ns, z);
        }
        break;
    case 0x02:  // finish
        if (all) {
            for (uint32_t i = 0; i < ns->num_zones && !st; i++) {
                NvmeZone *o = &ns->zones[i];
                if (o->zs == ZS_CLOSED || zone_is_open(o)) st = nvme_zrm_finish(ns, o);
            }
        } else {
            st = nvme_zrm_finish(ns, z);
        }
        break;
    case 0x04: {  // reset
        // The request is completed by the job, possibly before nvme_zone_reset_next returns when
        // nothing needs zeroing. NVME_NO_COMPLETE therefore stands in for a status, and req is not
        // touched again here.
        NvmeZoneResetJob *job = g_new0(NvmeZoneResetJob, 1);
        job->req = req;
        job->all = all;
        job->idx = all ? 0 : (uint32_t)(z - ns->zones);
        nvme_zone_reset_next(job);
        return NVME_NO_COMPLETE;
    }
    case 0x05:  // offline
        if (all) {
            // Only read-only zones can go offline. Selecting all skips the others, while naming a
            // single zone in another state is an error unless it is already offline.
            for (uint32_t i = 0; i < ns->num_zones; i++) {
                if (ns->zones[i].zs == ZS_RONLY) zone_set_state(ns, &ns->zones[i], ZS_OFFLINE);
            }
        } else if (z->zs == ZS_RONLY) {
            zone_set_state(ns, z, ZS_OFFLINE);
        } else if (z->zs != ZS_OFFLINE) {
            st = NVME_ZONE_INVAL_TRANSITION;
        }
        break;
    case 0x10:  // set zone descriptor extension
        if (all || !ns->zp.descr_ext_size) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        st = nvme_zone_set_extension(n, ns, z, req);
        break;
    case 0x11:  // flush the zone random write area up to slba
        if (all) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        return nvme_zone_flush_zrwa(n, ns, z, slba);
    default:
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (st == NVME_ZONE_INVAL_TRANSITION) {
        return NVME_ZONE_INVAL_TRANSITION | NVME_DNR;
    }
    return st ? (uint16_t)(st | NVME_DNR) : NVME_SUCCESS;
}

static bool nvme_zone_matches_filter(uint8_t zrasf, const NvmeZone *z)
{
    // Filter numbers are not the state codes: filter 5, for example, selects Full, which is state
    // 0xE.
    switch (zrasf) {
    case 0: return true;
    case 1: return z->zs == ZS_EMPTY;
    case 2: return z->zs == ZS_IOPEN;
    case 3: return z->zs == ZS_EOPEN;
    case 4: return z->zs == ZS_CLOSED;
    case 5: return z->zs == ZS_FULL;
    case 6: return z->zs == ZS_RONLY;
    case 7: return z->zs == ZS_OFFLINE;
    default: return false;
    }
}

uint16_t nvme_zone_mgmt_recv(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeNamespace *ns = req->ns;
    NvmeCmd *c = &req->cmd;
    uint64_t slba = (uint64_t)c->cdw11 << 32 | c->cdw10;
    // The length is a zero-based count of 4-byte words, so 31 means 128 bytes.
    uint64_t data_size = ((uint64_t)c->cdw12 + 1) << 2;
    uint8_t zra = (uint8_t)c->cdw13;
    uint8_t zrasf = (uint8_t)(c->cdw13 >> 8);
    bool partial = (c->cdw13 >> 16) & 1;

    if (slba >= ns->nsze) {
        return NVME_LBA_RANGE | NVME_DNR;
    }
    uint32_t ext = ns->zp.descr_ext_size;
    // Requiring 64 bytes for the header keeps the subtraction below from wrapping, and the
    // transfer limit bounds the allocation.
    if (zra > 1 || (zra == 1 && !ext) || zrasf > 7 || data_size < 64 ||
        nvme_check_mdts(n, data_size)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint32_t entry = 64 + (zra == 1 ? ext : 0);
    uint32_t start = (uint32_t)(nvme_get_zone_by_slba(ns, slba) - ns->zones);
    // Only whole entries are returned. 164 bytes leave 100 after the header, less than one
    // 128-byte extended entry, so no zone is listed.
    uint64_t max_zones = (data_size - 64) / entry;
    uint8_t *buf = (uint8_t *)g_malloc0(data_size);
    uint64_t nr = 0;
    // The header counts every matching zone from the start zone on, even those that do not fit.
    // The partial flag limits the count to the entries that do.
    for (uint32_t i = start; i < ns->num_zones; i++) {
        if (partial && nr >= max_zones) {
            break;
        }
        if (nvme_zone_matches_filter(zrasf, &ns->zones[i])) {
            nr++;
        }
    }
    nvme_st64(buf, nr);
    uint8_t *p = buf + 64;
    uint64_t written = 0;
    for (uint32_t i = start; i < ns->num_zones && written < max_zones; i++) {
        NvmeZone *z = &ns->zones[i];
        if (!nvme_zone_matches_filter(zrasf, z)) {
            continue;
        }
        // Zone type 2 is sequential write required.
        p[0] = 2;
        p[1] = (uint8_t)(z->zs << 4);
        p[2] = z->za;
        nvme_st64(&p[8], z->zcap);
        nvme_st64(&p[16], z->zslba);
        // The write pointer has no meaning in these states and is reported as all ones.
        uint64_t wp = (z->zs == ZS_RONLY || z->zs == ZS_FULL || z->zs == ZS_OFFLINE) ? ~0ull : z->wp;
        nvme_st64(&p[24], wp);
        // Without a valid extension the space stays zero from the allocation, even if the zone's
        // slot still holds older bytes.
        if (zra == 1 && (z->za & ZA_ZDEV)) {
            memcpy(p + 64, ns->zd_extensions + (size_t)i * ext, ext);
        }
        p += entry;
        written++;
    }
    uint16_t st = nvme_c2h(n, buf, (uint32_t)data_size, req);
    g_free(buf);
    return st;
}

// Turns an append into a write at the zone's current pointer by rewriting slba and the command. It
// reads submit_wp without moving it; nvme_zns_check_write does that, so two appends prepared
// without it in between would get the same block.
uint16_t nvme_zone_append_prepare(NvmeCtrl *n, NvmeRequest *req, uint64_t *slba)
{
    NvmeNamespace *ns = req->ns;
    NvmeZone *z = nvme_get_zone_by_slba(ns, *slba);
    if (!z) {
        return NVME_LBA_RANGE | NVME_DNR;
    }
    if (z->za & ZA_ZRWA_VALID) {
        return NVME_ZONE_INVALID_OP | NVME_DNR;
    }
    if (z->zslba != *slba) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint32_t nlb = (req->cmd.cdw12 & 0xFFFF) + 1u;
    // The append limit is the page size shifted by zasl, so 4096-byte pages and 5 give 128 KiB.
    // Zero sets no limit here.
    if (n->params.zasl && nvme_l2b(ns, nlb) > ((uint64_t)n->page_size << n->params.zasl)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // Protection information: type 1 tuples must be remapped to where the
    // data lands (PIREMAP), type 3 ones cannot be.
    uint8_t pi = nvme_ns_dps(ns) & 7;
    bool piremap = (req->cmd.cdw12 >> 25) & 1;
    if ((pi == 1 && !piremap) || (pi == 3 && piremap)) {
        return NVME_INVALID_PROT_INFO | NVME_DNR;
    }
    *slba = z->submit_wp;
    // The host computes reference tags as if the data landed at the zone's start, so the expected
    // tag moves by the same distance as the data. An append landing at the zone's block 1 has its
    // tag raised by 1.
    if ((pi == 1 || pi == 2) && piremap) {
        req->cmd.cdw14 += (uint32_t)(*slba - z->zslba);
    }
    req->cmd.cdw10 = (uint32_t)*slba;
    req->cmd.cdw11 = (uint32_t)(*slba >> 32);
    // The completion tells the host where the data lands, with the 64-bit block number split over
    // two words.
    req->cqe.result = (uint32_t)*slba;
    req->cqe.dw1 = (uint32_t)(*slba >> 32);
    return NVME_SUCCESS;
}
