// RAM discard manager and RAM block attributes.

#include "system/ram-discard.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include <algorithm>

#include "system/ramblock.h"
#include "system/trace-events.h"
#include "util/error.h"

// Tracks which parts of a RAM region are populated, counting a part as populated when every source
// says so, and keeps listeners informed. The tracker holds a list of sources and a list of
// listeners; replays step through a section by the smallest source granularity, join equal
// neighbours into runs and pass each run to a callback. Adapters clip the runs to a listener's
// slice before calling it. When a listener refuses a source removal or a populate notification,
// those already told get matching discards. The second half implements one such source, a page
// bitmap that changes its bits first and then notifies through the tracker.
static RamDiscardSourceClass *rds_class(const RamDiscardSource *rds)
{
    return OBJECT_CLASS_CHECK(RamDiscardSourceClass, object_get_class((Object *)rds),
                              TYPE_RAM_DISCARD_SOURCE);
}

static uint64_t rds_granularity(const RamDiscardSource *rds, const MemoryRegion *mr)
{
    return rds_class(rds)->get_min_granularity(rds, mr);
}

static bool rds_populated(const RamDiscardSource *rds, const MemoryRegionSlice *s)
{
    return rds_class(rds)->is_populated(rds, s);
}

static RamDiscardSourceEntry *find_source(const RamDiscardTracker *rdm,
                                          const RamDiscardSource *rds)
{
    for (RamDiscardSourceEntry *e = rdm->source_list; e; e = e->next) {
        if (e->rds == rds) {
            return e;
        }
    }
    return nullptr;
}

// Recomputed from the whole list after each add or removal, because dropping the finest source can
// raise the minimum. An empty list gives 0.
static void update_min_granularity(RamDiscardTracker *rdm)
{
    uint64_t min = 0;
    for (RamDiscardSourceEntry *e = rdm->source_list; e; e = e->next) {
        uint64_t g = rds_granularity(e->rds, rdm->mr);
        assert(g != 0);
        // Zero stands for "none seen yet", so the first source sets the minimum; 0x2000 followed
        // by 0x1000 gives 0x1000.
        min = min ? std::min(min, g) : g;
    }
    rdm->min_granularity = min;
}

static MemoryRegionSlice piece_of(MemoryRegion *mr, uint64_t offset, uint64_t size)
{
    MemoryRegionSlice s{};
    s.mr = mr;
    s.offset_within_region = offset;
    s.size = size;
    return s;
}

// Narrows `s` to [offset, offset + size) of its region, moving its
// address-space offset by as much; false when nothing is left.
static bool section_intersect(MemoryRegionSlice *s, uint64_t offset, uint64_t size)
{
    uint64_t start = std::max(s->offset_within_region, offset);
    // Summed in 128 bits so that an end past 2^64 does not wrap. A slice at 0x2000 of size 0x4000,
    // cut to 0x5000 with size 0x3000, gets start 0x5000 and end 0x6000, leaving 0x1000 bytes.
    Int128 end = std::min((Int128)s->offset_within_region + s->size, (Int128)offset + size);
    if (end <= (Int128)start) {
        return false;
    }
    // Must run before offset_within_region is overwritten, as the shift is measured from the old
    // value; it is 0x3000 in that example.
    s->offset_within_address_space += start - s->offset_within_region;
    s->offset_within_region = start;
    s->size = end - start;
    return true;
}

// Merges neighbouring pieces of the wanted state, so the callback sees whole runs and not single
// granules. Naming a source as `skip` shows what the others alone allow, which is what counts
// while that source is changing. A non-zero callback result ends the walk and is returned.
static int replay_by_populated_state(const RamDiscardTracker *rdm,
                                     const MemoryRegionSlice *section,
                                     const RamDiscardSource *skip, bool want_populated,
                                     ReplayRamDiscardState cb, void *opaque)
{
    // Without sources everything is populated: the section goes to the callback unsplit, and there
    // is nothing discarded to report. This also keeps a granularity of 0 out of the loop.
    if (!rdm->source_list) {
        return want_populated ? cb(section, opaque) : 0;
    }
    uint64_t gran = rdm->min_granularity;
    assert(gran != 0);
    uint64_t start = section->offset_within_region;
    uint64_t end = start + int128_get64(section->size);
    uint64_t run_start = 0;
    bool in_run = false;
    for (uint64_t off = start; off < end;) {
        uint64_t step = std::min(gran, end - off);
        MemoryRegionSlice piece = piece_of(rdm->mr, off, step);
        bool populated = true;
        for (RamDiscardSourceEntry *e = rdm->source_list; e && populated; e = e->next) {
            if (e->rds != skip && !rds_populated(e->rds, &piece)) {
                populated = false;
            }
        }
        if (populated == want_populated) {
            if (!in_run) {
                in_run = true;
                run_start = off;
            }
        } else if (in_run) {
            // The run ended just before this piece, so `off` is its exclusive end. With pages 3 to
            // 5 of ten discarded, a populated replay reports pages 0 to 2 here and pages 6 to 9
            // after the loop.
            in_run = false;
            MemoryRegionSlice run = piece_of(rdm->mr, run_start, off - run_start);
            int ret = cb(&run, opaque);
            if (ret) {
                return ret;
            }
        }
        off += step;
    }
    if (in_run) {
        MemoryRegionSlice run = piece_of(rdm->mr, run_start, end - run_start);
        return cb(&run, opaque);
    }
    return 0;
}

// Discarded runs of one source within a listener's slice, in address-space
// terms of that slice.
static int replay_source_discarded(const RamDiscardTracker *rdm, const RamDiscardSource *rds,
                                   const MemoryRegionSlice *section, ReplayRamDiscardState cb,
                                   void *opaque)
{
    uint64_t gran = rds_granularity(rds, rdm->mr);
    assert(gran != 0);
    // Rounded down so that each query covers one whole granule of this source. A slice at 0x3000
    // with granularity 0x2000 starts the walk at 0x2000.
    uint64_t start = section->offset_within_region / gran * gran;
    uint64_t end = section->offset_within_region + int128_get64(section->size);
    uint64_t run_start = 0;
    bool in_run = false;
    // Clips a run to the slice, since the rounded start can lie before it, and shifts the
    // address-space offset to match.
    auto report = [&](uint64_t from, uint64_t to) {
        MemoryRegionSlice tmp = *section;
        if (!section_intersect(&tmp, from, to - from)) {
            return 0;
        }
        return cb(&tmp, opaque);
    };
    for (uint64_t off = start; off < end; off += gran) {
        MemoryRegionSlice piece = piece_of(rdm->mr, off, gran);
        if (!rds_populated(rds, &piece)) {
            if (!in_run) {
                in_run = true;
                run_start = off;
            }
        } else if (in_run) {
            in_run = false;
            int ret = report(run_start, off);
            if (ret) {
                return ret;
            }
        }
    }
    return in_run ? report(run_start, end) : 0;
}

// Turns a run in region terms into a call to one listener. For a slice at region offset 0 and
// address 0x100000, region offset 0x3000 is reported at 0x103000. A run outside the slice counts
// as accepted, while a refusal is returned and stops the replay.
static int populate_adapter(const MemoryRegionSlice *piece, void *opaque)
{
    auto *rdl = (RamDiscardWatcher *)opaque;
    assert(piece->mr == rdl->section->mr);
    MemoryRegionSlice tmp = *rdl->section;
    if (!section_intersect(&tmp, piece->offset_within_region, int128_get64(piece->size))) {
        return 0;
    }
    return rdl->notify_populate(rdl, &tmp);
}

// Discards cannot be refused, so this returns 0 in all cases and the replay runs to its end.
static int discard_adapter(const MemoryRegionSlice *piece, void *opaque)
{
    auto *rdl = (RamDiscardWatcher *)opaque;
    assert(piece->mr == rdl->section->mr);
    MemoryRegionSlice tmp = *rdl->section;
    if (section_intersect(&tmp, piece->offset_within_region, int128_get64(piece->size))) {
        rdl->notify_discard(rdl, &tmp);
    }
    return 0;
}

// Carries the arguments of the inner replay through the one opaque pointer of the outer replay. It
// lives on the caller's stack for the length of that call.
struct ReplayCtx {
    RamDiscardTracker *rdm;
    // Null when the changing source is not in the list yet.
    const RamDiscardSource *skip;
    RamDiscardWatcher *rdl;
    ReplayRamDiscardState adapter;
};

// For a part that one source changes: the sub-parts that the other sources
// report populated, passed to the adapter for one listener.
static int replay_others_populated(const MemoryRegionSlice *part, void *opaque)
{
    auto *ctx = (ReplayCtx *)opaque;
    MemoryRegionSlice p = piece_of(ctx->rdm->mr, part->offset_within_region,
                                   int128_get64(part->size));
    return replay_by_populated_state(ctx->rdm, &p, ctx->skip, true, ctx->adapter, ctx->rdl);
}

static void instance_init(Object *obj)
{
    auto *rdm = (RamDiscardTracker *)obj;
    rdm->source_list = nullptr;
    rdm->rdl_list = nullptr;
    rdm->min_granularity = 0;
}

// Both lists must be empty before the last reference goes, because no entry is freed here.
static void instance_finalize(Object *obj)
{
    auto *rdm = (RamDiscardTracker *)obj;
    assert(!rdm->source_list);
    assert(!rdm->rdl_list);
}

RamDiscardTracker *ram_discard_manager_new(MemoryRegion *mr)
{
    auto *rdm = (RamDiscardTracker *)object_new(TYPE_RAM_DISCARD_MANAGER);
    rdm->mr = mr;
    return rdm;
}

// A source already in the list is refused. The entry stores a bare pointer without taking a
// reference, so the source must stay alive until it is removed.
int ram_discard_manager_add_source(RamDiscardTracker *rdm, RamDiscardSource *source)
{
    if (find_source(rdm, source)) {
        return -EBUSY;
    }
    // What the new source calls discarded disappears for every listener,
    // as far as the existing sources had it populated.
    for (RamDiscardWatcher *l = rdm->rdl_list; l; l = l->next) {
        // The new source is not linked yet, so the inner replay asks just the old ones. Linking it
        // first would make its discarded parts look discarded already, and no listener would hear
        // of them.
        ReplayCtx ctx{rdm, nullptr, l, discard_adapter};
        replay_source_discarded(rdm, source, l->section, replay_others_populated, &ctx);
    }
    auto *e = g_new0(RamDiscardSourceEntry, 1);
    e->rds = source;
    e->next = rdm->source_list;
    rdm->source_list = e;
    update_min_granularity(rdm);
    return 0;
}

// What this source alone held back becomes populated, and the listeners are told before the entry
// is unlinked. If one refuses, its error is returned and the source stays in the list.
int ram_discard_manager_del_source(RamDiscardTracker *rdm, RamDiscardSource *source)
{
    RamDiscardSourceEntry *entry = find_source(rdm, source);
    if (!entry) {
        return -ENOENT;
    }
    for (RamDiscardWatcher *l = rdm->rdl_list; l; l = l->next) {
        ReplayCtx ctx{rdm, source, l, populate_adapter};
        int ret = replay_source_discarded(rdm, source, l->section, replay_others_populated, &ctx);
        if (ret) {
            // Discards go to the listeners from the head up to and including the one that refused,
            // as it may have accepted earlier runs. Those behind it were never told. The loop
            // needs no end check because `u` must reach `l`.
            for (RamDiscardWatcher *u = rdm->rdl_list;; u = u->next) {
                ReplayCtx undo{rdm, source, u, discard_adapter};
                replay_source_discarded(rdm, source, u->section, replay_others_populated, &undo);
                if (u == l) {
                    break;
                }
            }
            return ret;
        }
    }
    // Walking the links themselves lets the head be removed in the same way as a later entry.
    for (RamDiscardSourceEntry **p = &rdm->source_list; *p; p = &(*p)->next) {
        if (*p == entry) {
            *p = entry->next;
            break;
        }
    }
    g_free(entry);
    update_min_granularity(rdm);
    return 0;
}

uint64_t ram_discard_manager_get_min_granularity(const RamDiscardTracker *rdm,
                                                 const MemoryRegion *mr)
{
    assert(mr == rdm->mr);
    return rdm->min_granularity;
}

bool ram_discard_manager_is_populated(const RamDiscardTracker *rdm,
                                      const MemoryRegionSlice *section)
{
    // One source reporting any of the section discarded makes the result false. Without sources
    // the result is true, in line with the replays.
    for (RamDiscardSourceEntry *e = rdm->source_list; e; e = e->next) {
        if (!rds_populated(e->rds, section)) {
            return false;
        }
    }
    return true;
}

int ram_discard_manager_replay_populated(const RamDiscardTracker *rdm,
                                         const MemoryRegionSlice *section,
                                         ReplayRamDiscardState replay_fn, void *opaque)
{
    return replay_by_populated_state(rdm, section, nullptr, true, replay_fn, opaque);
}

int ram_discard_manager_replay_discarded(const RamDiscardTracker *rdm,
                                         const MemoryRegionSlice *section,
                                         ReplayRamDiscardState replay_fn, void *opaque)
{
    return replay_by_populated_state(rdm, section, nullptr, false, replay_fn, opaque);
}

int ram_discard_manager_notify_populate(RamDiscardTracker *rdm, RamDiscardSource *source,
                                        uint64_t offset, uint64_t size)
{
    // The source is left out of the replays below, so listeners hear only of parts that the other
    // sources have populated, whatever this source itself reports by now.
    assert(find_source(rdm, source));
    MemoryRegionSlice part = piece_of(rdm->mr, offset, size);
    for (RamDiscardWatcher *l = rdm->rdl_list; l; l = l->next) {
        int ret = replay_by_populated_state(rdm, &part, source, true, populate_adapter, l);
        if (ret) {
            for (RamDiscardWatcher *u = rdm->rdl_list;; u = u->next) {
                replay_by_populated_state(rdm, &part, source, true, discard_adapter, u);
                if (u == l) {
                    break;
                }
            }
            return ret;
        }
    }
    return 0;
}

// Parts that another source holds discarded are already gone for the listeners and are not
// announced again. As the calling source is skipped, it can update its own state before the call.
void ram_discard_manager_notify_discard(RamDiscardTracker *rdm, RamDiscardSource *source,
                                        uint64_t offset, uint64_t size)
{
    assert(find_source(rdm, source));
    MemoryRegionSlice part = piece_of(rdm->mr, offset, size);
    for (RamDiscardWatcher *l = rdm->rdl_list; l; l = l->next) {
        replay_by_populated_state(rdm, &part, source, true, discard_adapter, l);
    }
}

// Sends each listener its full slice without a replay, so the slice can include parts that were
// not populated.
void ram_discard_manager_notify_discard_all(RamDiscardTracker *rdm, RamDiscardSource *source)
{
    assert(find_source(rdm, source));
    for (RamDiscardWatcher *l = rdm->rdl_list; l; l = l->next) {
        l->notify_discard(l, l->section);
    }
}

void ram_discard_manager_register_listener(RamDiscardTracker *rdm, RamDiscardWatcher *rdl,
                                           MemoryRegionSlice *section)
{
    assert(section->mr == rdm->mr);
    // Held while the listener is registered and dropped in
    // ram_discard_manager_unregister_listener.
    object_ref(OBJECT(rdm));
    rdl->section = memory_region_section_new_copy(section);
    rdl->next = rdm->rdl_list;
    rdm->rdl_list = rdl;
    // Tells the new listener what is populated already. With no return value to carry it, a
    // refusal is logged and the listener stays on the list.
    int ret = replay_by_populated_state(rdm, rdl->section, nullptr, true, populate_adapter, rdl);
    if (ret) {
        error_report("%s: Replaying populated ranges failed: %s",
                     "ram_discard_manager_register_listener", strerror(-ret));
    }
}

void ram_discard_manager_unregister_listener(RamDiscardTracker *rdm, RamDiscardWatcher *rdl)
{
    assert(rdl->section);
    assert(rdl->section->mr == rdm->mr);
    // The whole slice is discarded in one call, and this has to happen while the section copy
    // still exists.
    rdl->notify_discard(rdl, rdl->section);
    memory_region_section_free_copy(rdl->section);
    rdl->section = nullptr;
    for (RamDiscardWatcher **p = &rdm->rdl_list; *p; p = &(*p)->next) {
        if (*p == rdl) {
            *p = rdl->next;
            break;
        }
    }
    rdl->next = nullptr;
    // Comes last, since it may drop the final reference to the tracker whose list was just edited.
    object_unref(OBJECT(rdm));
}

// Stops at the first refusal and returns it; listeners told before that get no discards, unlike in
// ram_discard_manager_notify_populate.
int ram_discard_manager_replay_populated_to_listeners(RamDiscardTracker *rdm)
{
    for (RamDiscardWatcher *l = rdm->rdl_list; l; l = l->next) {
        int ret = replay_by_populated_state(rdm, l->section, nullptr, true, populate_adapter, l);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

RamDiscardTracker *memory_region_get_ram_discard_manager(MemoryRegion *mr)
{
    return mr->ram ? mr->rdm : nullptr;
}

// The first source creates the manager, and the region keeps the creation reference until the
// manager is released in memory_region_del_ram_discard_source.
int memory_region_add_ram_discard_source(MemoryRegion *mr, RamDiscardSource *source)
{
    assert(memory_region_is_ram(mr));
    if (!mr->rdm) {
        mr->rdm = ram_discard_manager_new(mr);
    }
    return ram_discard_manager_add_source(mr->rdm, source);
}

void memory_region_del_ram_discard_source(MemoryRegion *mr, RamDiscardSource *source)
{
    assert(mr->rdm);
    RamDiscardTracker *rdm = mr->rdm;
    // The manager is released only when no source and no listener is left. While listeners remain
    // it stays attached, treats the region as fully populated and is reused by the next add.
    if (ram_discard_manager_del_source(rdm, source) == 0 && !rdm->source_list &&
        !rdm->rdl_list) {
        object_unref(OBJECT(rdm));
        mr->rdm = nullptr;
    }
}

// ---------------------------------------------------------------------------
// RAM block attributes

static const uint64_t attr_block_size = 4096;  // the host page size here

// Bit 37, for example, is bit 5 of word 1.
static bool attr_bit(const RamBlockAttributes *attr, uint64_t bit)
{
    return (attr->bitmap[bit / 32] >> (bit % 32)) & 1;
}

static void attr_set(RamBlockAttributes *attr, uint64_t bit, bool value)
{
    if (value) {
        attr->bitmap[bit / 32] |= 1u << (bit % 32);
    } else {
        attr->bitmap[bit / 32] &= ~(1u << (bit % 32));
    }
}

// First bit at or after `from` with the given value, or bitmap_size.
static uint64_t attr_find(const RamBlockAttributes *attr, uint64_t from, bool value)
{
    // A start at or past the end skips the loop and gives bitmap_size too, so callers can test a
    // range by comparing the result with its last bit.
    for (uint64_t b = from; b < attr->bitmap_size; b++) {
        if (attr_bit(attr, b) == value) {
            return b;
        }
    }
    return attr->bitmap_size;
}

static uint64_t attr_granularity(const RamDiscardSource *rds, const MemoryRegion *mr)
{
    auto *attr = (const RamBlockAttributes *)rds;
    assert(mr == attr->ram_block->mr);
    return attr_block_size;
}

static bool attr_is_populated(const RamDiscardSource *rds, const MemoryRegionSlice *section)
{
    auto *attr = (const RamBlockAttributes *)rds;
    // Both bounds are inclusive: offset 0x2000 with size 0x3000 gives first 2 and last 4.
    uint64_t first = section->offset_within_region / attr_block_size;
    uint64_t last = (section->offset_within_region + int128_get64(section->size)) /
                        attr_block_size - 1;
    return attr_find(attr, first, false) > last;
}

RamBlockAttributes *ram_block_attributes_create(RAMBlock *ram_block)
{
    auto *attr = (RamBlockAttributes *)object_new(TYPE_RAM_BLOCK_ATTRIBUTES);
    // Set before the source is added, because adding it queries attr_granularity, which reads
    // ram_block.
    attr->ram_block = ram_block;
    MemoryRegion *mr = ram_block->mr;
    if (memory_region_add_ram_discard_source(mr, OBJECT(attr))) {
        object_unref(OBJECT(attr));
        return nullptr;
    }
    uint64_t size = memory_region_size(mr);
    attr->bitmap_size = (unsigned)((size + attr_block_size - 1) / attr_block_size);
    // One word holds 32 pages, rounded up, so ten pages take one word. The words start zeroed,
    // which makes each page discarded at first.
    attr->bitmap = g_new0(uint32_t, (attr->bitmap_size + 31) / 32);
    return attr;
}

void ram_block_attributes_destroy(RamBlockAttributes *attr)
{
    assert(attr);
    g_free(attr->bitmap);
    attr->bitmap = nullptr;
    memory_region_del_ram_discard_source(attr->ram_block->mr, OBJECT(attr));
    object_unref(OBJECT(attr));
}

int ram_block_attributes_state_change(RamBlockAttributes *attr, uint64_t offset, uint64_t size,
                                      bool to_discard)
{
    MemoryRegion *mr = attr->ram_block->mr;
    assert(mr);
    uint64_t region_size = memory_region_size(mr);
    // The comparison of the sum with `offset` rejects an empty range as well as one whose end
    // wraps past 2^64, so the region check can rely on the sum.
    if (offset % attr_block_size || size % attr_block_size || offset + size <= offset ||
        offset + size > region_size) {
        error_report("%s, invalid range: offset 0x%llx, size 0x%llx",
                     "ram_block_attributes_state_change", (unsigned long long)offset,
                     (unsigned long long)size);
        return -EINVAL;
    }
    uint64_t first = offset / attr_block_size;
    uint64_t last = first + size / attr_block_size - 1;
    // The range check keeps `last` below bitmap_size, so a search that finds nothing also compares
    // as past the range.
    bool all_discarded = attr_find(attr, first, true) > last;
    bool all_populated = attr_find(attr, first, false) > last;
    RamDiscardTracker *rdm = mr->rdm;
    trace_ram_block_attributes_state_change(
        offset, size, all_discarded ? "discarded" : all_populated ? "populated" : "mixture",
        to_discard ? "discarded" : "populated");
    if (to_discard) {
        if (all_discarded) {
            return 0;
        }
        // A uniform range changes as a whole and needs one notification. A mixed one goes page by
        // page, so that pages already discarded are not announced again.
        if (all_populated) {
            for (uint64_t b = first; b <= last; b++) {
                attr_set(attr, b, false);
            }
            ram_discard_manager_notify_discard(rdm, OBJECT(attr), offset, size);
            return 0;
        }
        for (uint64_t b = first; b <= last; b++) {
            if (attr_bit(attr, b)) {
                attr_set(attr, b, false);
                ram_discard_manager_notify_discard(rdm, OBJECT(attr), b * attr_block_size,
                                                   attr_block_size);
            }
        }
        return 0;
    }
    if (all_populated) {
        return 0;
    }
    if (all_discarded) {
        for (uint64_t b = first; b <= last; b++) {
            attr_set(attr, b, true);
        }
        return ram_discard_manager_notify_populate(rdm, OBJECT(attr), offset, size);
    }
    for (uint64_t b = first; b <= last; b++) {
        if (!attr_bit(attr, b)) {
            attr_set(attr, b, true);
            int ret = ram_discard_manager_notify_populate(rdm, OBJECT(attr), b * attr_block_size,
                                                          attr_block_size);
            if (ret) {
                return ret;
            }
        }
    }
    return 0;
}

static void ram_block_attributes_class_init(ObjectClass *klass, void *)
{
    auto *rdsc = OBJECT_CLASS_CHECK(RamDiscardSourceClass, klass, TYPE_RAM_DISCARD_SOURCE);
    // Both hooks must be set, as rds_granularity and rds_populated call them without a null check.
    rdsc->get_min_granularity = attr_granularity;
    rdsc->is_populated = attr_is_populated;
}

static const InterfaceRef ram_block_attributes_interfaces[] = {{TYPE_RAM_DISCARD_SOURCE}, {}};

static const TypeDescriptor ram_discard_types[] = {
    {.name = TYPE_RAM_DISCARD_SOURCE,
     .parent = TYPE_INTERFACE,
     .instance_size = 0,
     .instance_align = 0,
     .instance_init = nullptr,
     .instance_post_init = nullptr,
     .instance_finalize = nullptr,
     .abstract = false,
     .class_size = sizeof(RamDiscardSourceClass),
     .class_init = nullptr,
     .class_base_init = nullptr,
     .class_data = nullptr,
     .interfaces = nullptr},
    {.name = TYPE_RAM_DISCARD_MANAGER,
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(RamDiscardTracker),
     .instance_align = 0,
     .instance_init = instance_init,
     .instance_post_init = nullptr,
     .instance_finalize = instance_finalize,
     .abstract = false,
     .class_size = 0,
     .class_init = nullptr,
     .class_base_init = nullptr,
     .class_data = nullptr,
     .interfaces = nullptr},
    {.name = TYPE_RAM_BLOCK_ATTRIBUTES,
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(RamBlockAttributes),
     .instance_align = 0,
     .instance_init = nullptr,
     .instance_post_init = nullptr,
     .instance_finalize = nullptr,
     .abstract = false,
     .class_size = 0,
     .class_init = ram_block_attributes_class_init,
     .class_base_init = nullptr,
     .class_data = nullptr,
     .interfaces = ram_block_attributes_interfaces},
};

static void ram_discard_register_types(void)
{
    // The count must match the number of entries in ram_discard_types.
    type_register_static_array(ram_discard_types, 3);
}
type_init(ram_discard_register_types)
