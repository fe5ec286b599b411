// Physical address dispatch tables and the address-space access paths:
// buffer reads and writes, loads and stores, mapping with bounce buffers and
// range caches.

#include "system/physmem.h"

#include <glib.h>
#include <string.h>

#include <algorithm>

#include "system/memory-internal.h"
#include "system/ramblock.h"
#include "system/trace-events.h"
#include "util/aio.h"
#include "util/bql.h"
#include "util/log.h"

// ---------------------------------------------------------------------------
// Dispatch tables: a radix tree over the page index, 9 bits per level.

#define P_L2_BITS 9
// Entries in one node: 512, so each level consumes nine bits of the page index.
#define P_L2_SIZE (1u << P_L2_BITS)
// Levels needed to cover the page index of a 64-bit address, rounded up. With 12-bit pages this is
// 51 / 9 + 1 = 6 levels, or 54 bits for the 52 bits of index.
#define P_L2_LEVELS (((64 - TARGET_PAGE_BITS - 1) / P_L2_BITS) + 1)
// The largest value the 26-bit ptr field can hold, 0x3ffffff, so it can never be the index of a
// real node.
#define PHYS_MAP_NODE_NIL (((uint32_t)~0) >> 6)
// address_space_dispatch_new adds the catch-all section before any other, which gives it index 0.
// Zero-filled subpage tables depend on this: an untouched byte already points at the unassigned
// region.
#define PHYS_SECTION_UNASSIGNED 0
#define SUBPAGE_IDX(addr) ((addr) & ~TARGET_PAGE_MASK)

// One step of the tree walk. With skip 0 the entry is a leaf and ptr is a section number;
// otherwise ptr is a node index and skip tells how many levels the step goes down. It starts as 1
// and grows when phys_page_compact merges levels.
struct DispatchEntry {
    uint32_t skip : 6;
    uint32_t ptr : 26;
};
typedef DispatchEntry DispatchNode[P_L2_SIZE];

// Growable arrays behind one dispatch tree. Entries refer to nodes and sections by index, because
// g_renew may move either array while the tree is being built. A pointer into one of them must not
// be kept across a call that can add to it.
struct DispatchMap {
    unsigned sections_nb;
    unsigned sections_nb_alloc;
    unsigned nodes_nb;
    unsigned nodes_nb_alloc;
    DispatchNode *nodes;
    MemoryRegionSlice *sections;
};

// The lookup structure of one flat view. phys_map is the root entry of the tree, held here instead
// of in a node, and mru_section remembers the last section found. It may be replaced during
// lookups, while the tree and the arrays stay as they were built.
struct AddressDispatch {
    MemoryRegionSlice *mru_section;
    DispatchEntry phys_map;
    DispatchMap map;
    FlatView *fv;
};

// Stands in for a page that no single section covers whole. Its iomem region is what the tree
// finds for the page, and sub_section then gives the section for each byte offset. The region is
// embedded, so container_of_subpage can get back from it to this struct.
struct Subpage {
    MemoryRegion iomem;
    FlatView *fv;
    hwaddr base;
    uint16_t sub_section[TARGET_PAGE_SIZE];
};

// Valid just for regions whose subpage flag is set, as subpage_init does; callers test the flag
// first.
static inline Subpage *container_of_subpage(MemoryRegion *mr)
{
    return (Subpage *)((char *)mr - offsetof(Subpage, iomem));
}

// Shared by every map and never lowered: a new map starts with the node capacity the largest one
// so far needed, instead of growing towards it again.
static unsigned alloc_hint = 16;

// Must run before phys_page_set_level, which keeps pointers into the node array while it recurses.
// Growing the array in the middle of that would leave those pointers aimed at freed memory.
static void phys_map_node_reserve(DispatchMap *map, unsigned nodes)
{
    if (map->nodes_nb + nodes > map->nodes_nb_alloc) {
        map->nodes_nb_alloc = std::max(alloc_hint, map->nodes_nb + nodes);
        map->nodes = g_renew(DispatchNode, map->nodes, map->nodes_nb_alloc);
        alloc_hint = map->nodes_nb_alloc;
    }
}

static uint32_t phys_map_node_alloc(DispatchMap *map, bool leaf)
{
    uint32_t ret = map->nodes_nb++;
    // The index must stay distinct from the nil marker, and phys_map_node_reserve must have made
    // room for it, since nothing grows the array here.
    assert(ret != PHYS_MAP_NODE_NIL);
    assert(ret != map->nodes_nb_alloc);
    DispatchEntry e;
    // Entries of a lowest-level node stand for single pages, so they begin as leaves naming the
    // unassigned section. Entries higher up begin as empty links to the level below.
    e.skip = leaf ? 0 : 1;
    e.ptr = leaf ? PHYS_SECTION_UNASSIGNED : PHYS_MAP_NODE_NIL;
    for (unsigned i = 0; i < P_L2_SIZE; i++) {
        map->nodes[ret][i] = e;
    }
    return ret;
}

// Fills one node's part of a page range and leaves the rest to the caller through index and nb.
// For two pages from index 511, the level 1 node goes down for slot 0, where page 511 is set, and
// then down again for slot 1, where page 512 is set. Ranges must not overlap a leaf set earlier at
// an upper level: its ptr is a section number and would be used here as a node index.
static void phys_page_set_level(DispatchMap *map, DispatchEntry *lp, hwaddr *index, uint64_t *nb,
                                uint16_t leaf, int level)
{
    // Pages covered by one entry at this level: 1 at level 0, 512 at level 1, 262144 at level 2.
    hwaddr step = (hwaddr)1 << (level * P_L2_BITS);
    if (lp->skip && lp->ptr == PHYS_MAP_NODE_NIL) {
        lp->ptr = phys_map_node_alloc(map, level == 0);
    }
    DispatchEntry *p = map->nodes[lp->ptr];
    lp = &p[(*index >> (level * P_L2_BITS)) & (P_L2_SIZE - 1)];
    while (*nb && lp < &p[P_L2_SIZE]) {
        // A block that is aligned and wholly inside the range becomes one leaf here, without nodes
        // below it. Otherwise the level below handles the part up to the block's end or the end of
        // the range.
        if ((*index & (step - 1)) == 0 && *nb >= step) {
            lp->skip = 0;
            lp->ptr = leaf;
            *index += step;
            *nb -= step;
        } else {
            phys_page_set_level(map, lp, index, nb, leaf, level - 1);
        }
        ++lp;
    }
}

static void phys_page_set(AddressDispatch *d, hwaddr index, uint64_t nb, uint16_t leaf)
{
    // A contiguous range opens nodes along its two edges, at most two per level, as the blocks
    // between them become leaves. Three per level is therefore enough for the whole recursion, 18
    // nodes with six levels.
    phys_map_node_reserve(&d->map, 3 * P_L2_LEVELS);
    phys_page_set_level(&d->map, &d->phys_map, &index, &nb, leaf, P_L2_LEVELS - 1);
}

// Folds a node with a single used entry into the entry that points to it, so lookups take fewer
// steps. Children are folded first, which lets a chain collapse from the bottom up: two links of
// skip 1 become one of skip 2. The index bits of a folded level are no longer compared, so
// phys_page_find has to check the section it ends at.
static void phys_page_compact(DispatchEntry *lp, DispatchNode *nodes)
{
    if (lp->ptr == PHYS_MAP_NODE_NIL) {
        return;
    }
    DispatchEntry *p = nodes[lp->ptr];
    unsigned valid = 0, valid_ptr = P_L2_SIZE;
    for (unsigned i = 0; i < P_L2_SIZE; i++) {
        if (p[i].ptr == PHYS_MAP_NODE_NIL) {
            continue;
        }
        valid_ptr = i;
        valid++;
        // Leaves are not followed, because their ptr is a section number and not a node.
        if (p[i].skip) {
            phys_page_compact(&p[i], nodes);
        }
    }
    // With two or more used entries the index bits are still needed to choose between them.
    if (valid != 1) {
        return;
    }
    assert(valid_ptr < P_L2_SIZE);
    // The sum has to fit the 6-bit skip field. The first test is constant, and with fewer than 64
    // levels it drops the whole check.
    if (P_L2_LEVELS >= (1 << 6) && lp->skip + p[valid_ptr].skip >= (1 << 6)) {
        return;
    }
    lp->ptr = p[valid_ptr].ptr;
    // A leaf child turns this entry into a leaf too, so its skip becomes 0 and not the sum, which
    // would make ptr read as a node index.
    if (!p[valid_ptr].skip) {
        lp->skip = 0;
    } else {
        lp->skip += p[valid_ptr].skip;
    }
}

// To be run after the sections are registered: phys_page_set_level goes down one level per entry
// and would misplace pages in a folded tree. A root with skip 0 is already a leaf and has nothing
// to fold.
void address_space_dispatch_compact(AddressDispatch *d)
{
    if (d->phys_map.skip) {
        phys_page_compact(&d->phys_map, d->map.nodes);
    }
}

// Compares the distance from the section's start with its size instead of computing an end
// address, which would wrap to 0 for a section that reaches the top of the address space. A size
// of 2^64 covers every address and is answered first.
static bool section_covers_addr(const MemoryRegionSlice *section, hwaddr addr)
{
    return section->size >= int128_2_64() ||
           (addr >= section->offset_within_address_space &&
            (Int128)(addr - section->offset_within_address_space) < section->size);
}

// Walks from the root until it meets a leaf. i is the level of the node being indexed: with six
// levels a root skip of 1 gives level 5 and a shift of 45, while a folded root with skip 3 gives
// level 3 and a shift of 27. The result can be a subpage's section, which
// address_space_lookup_region resolves further.
static MemoryRegionSlice *phys_page_find(AddressDispatch *d, hwaddr addr)
{
    DispatchEntry lp = d->phys_map;
    DispatchNode *nodes = d->map.nodes;
    MemoryRegionSlice *sections = d->map.sections;
    hwaddr index = addr >> TARGET_PAGE_BITS;
    for (int i = P_L2_LEVELS; lp.skip && (i -= lp.skip) >= 0;) {
        if (lp.ptr == PHYS_MAP_NODE_NIL) {
            return &sections[PHYS_SECTION_UNASSIGNED];
        }
        lp = nodes[lp.ptr][(index >> (i * P_L2_BITS)) & (P_L2_SIZE - 1)];
    }
    // Folded levels were not compared with the address, so the leaf reached may belong to a
    // different part of the address space. Such an address is unassigned.
    if (section_covers_addr(&sections[lp.ptr], addr)) {
        return &sections[lp.ptr];
    }
    return &sections[PHYS_SECTION_UNASSIGNED];
}

// Stores a copy of the section, takes a reference on its region for as long as the map holds it,
// and returns the index that leaves and subpage tables record.
static uint16_t phys_section_add(DispatchMap *map, const MemoryRegionSlice *section)
{
    // Section indices are 16 bits wide in leaves and subpage tables.
    assert(map->sections_nb < 65536);
    // Capacity goes 16, 32, 64 and so on. Growing may move the array, so section pointers obtained
    // before this call must not be used after it.
    if (map->sections_nb == map->sections_nb_alloc) {
        map->sections_nb_alloc = std::max(map->sections_nb_alloc * 2, 16u);
        map->sections = g_renew(MemoryRegionSlice, map->sections, map->sections_nb_alloc);
    }
    map->sections[map->sections_nb] = *section;
    memory_region_ref(section->mr);
    return (uint16_t)map->sections_nb++;
}

static MemAccessResult subpage_read(void *opaque, hwaddr addr, uint64_t *data, unsigned len,
                                    MemAccessAttrs attrs);
static MemAccessResult subpage_write(void *opaque, hwaddr addr, uint64_t value, unsigned len,
                                     MemAccessAttrs attrs);
static bool subpage_accepts(void *opaque, hwaddr addr, unsigned len, bool is_write,
                            MemAccessAttrs attrs);

// Accepts naturally aligned accesses of 1 to 8 bytes. Whether one is valid is left to
// subpage_accepts, which asks the regions that really lie under the page.
static const MemoryRegionAccessOps subpage_ops = {
    .read = nullptr,
    .write = nullptr,
    .read_with_attrs = subpage_read,
    .write_with_attrs = subpage_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {1, 8, false, subpage_accepts},
    .impl = {1, 8, false},
};

// The zeroed allocation matters: it fills sub_section with section 0, so bytes that are not
// registered later stay unassigned.
static Subpage *subpage_init(FlatView *fv, hwaddr base)
{
    Subpage *mmio = (Subpage *)g_malloc0(sizeof(Subpage));
    mmio->fv = fv;
    mmio->base = base;
    memory_region_init_io(&mmio->iomem, nullptr, &subpage_ops, mmio, nullptr, TARGET_PAGE_SIZE);
    mmio->iomem.subpage = true;
    trace_subpage_init(mmio, base, TARGET_PAGE_SIZE);
    return mmio;
}

// Both start and end are inclusive offsets inside the page, and a range that does not fit the page
// is ignored as a whole.
static void subpage_register(Subpage *mmio, hwaddr start, hwaddr end, uint16_t section)
{
    if (start >= TARGET_PAGE_SIZE || end >= TARGET_PAGE_SIZE) {
        return;
    }
    trace_subpage_register(mmio, (uint32_t)start, (uint32_t)end, (uint32_t)SUBPAGE_IDX(start),
                           (uint32_t)SUBPAGE_IDX(end), section);
    for (hwaddr idx = SUBPAGE_IDX(start); idx <= SUBPAGE_IDX(end); idx++) {
        mmio->sub_section[idx] = section;
    }
}

// Adds a section that covers part of one page. The first such section creates the page's Subpage
// and enters it in the tree, and later ones just fill in more of its table. A section at 0x3010 of
// size 0x100 has base 0x3000 and fills offsets 0x10 to 0x10f.
static void register_subpage(FlatView *fv, const MemoryRegionSlice *section)
{
    AddressDispatch *d = fv->dispatch;
    hwaddr base = section->offset_within_address_space & TARGET_PAGE_MASK;
    MemoryRegionSlice *existing = phys_page_find(d, base);
    // A page is either still free or already split. Finding an ordinary section here would mean
    // that two sections overlap.
    assert(existing->mr->subpage || existing->mr == &io_mem_unassigned);
    Subpage *subpage;
    if (!existing->mr->subpage) {
        subpage = subpage_init(fv, base);
        MemoryRegionSlice subsection{};
        subsection.offset_within_address_space = base;
        subsection.size = TARGET_PAGE_SIZE;
        subsection.fv = fv;
        subsection.mr = &subpage->iomem;
        // The subpage region gets a section number of its own for the tree, besides the number its
        // table records for the piece. Adding it may move the sections array, after which existing
        // is no longer used.
        phys_page_set(d, base >> TARGET_PAGE_BITS, 1, phys_section_add(&d->map, &subsection));
    } else {
        subpage = container_of_subpage(existing->mr);
    }
    hwaddr start = section->offset_within_address_space & ~TARGET_PAGE_MASK;
    hwaddr end = start + int128_get64(section->size) - 1;
    subpage_register(subpage, start, end, phys_section_add(&d->map, section));
}

// Takes page-aligned sections made of whole pages, as cut by flatview_add_to_dispatch. One section
// number serves the full run of pages, however long it is.
static void register_multipage(FlatView *fv, const MemoryRegionSlice *section)
{
    AddressDispatch *d = fv->dispatch;
    hwaddr start_addr = section->offset_within_address_space;
    uint16_t section_index = phys_section_add(&d->map, section);
    uint64_t num_pages = (uint64_t)(section->size >> TARGET_PAGE_BITS);
    assert(num_pages);
    phys_page_set(d, start_addr >> TARGET_PAGE_BITS, num_pages, section_index);
}

// Cuts a section into a partial first page, a run of whole pages and a partial last page. A
// section at 0x1800 of size 0x2900 gives 0x800 bytes at 0x1800, 0x2000 bytes at 0x2000 and 0x100
// bytes at 0x4000. The offset in the region advances with the address, so each piece still reaches
// the right bytes.
void flatview_add_to_dispatch(FlatView *fv, MemoryRegionSlice *section)
{
    MemoryRegionSlice remain = *section;
    Int128 page_size = TARGET_PAGE_SIZE;
    Int128 start = remain.offset_within_address_space;
    if (start & ~TARGET_PAGE_MASK) {
        // Worked out in 128 bits, since the boundary after the last page of the address space is
        // 2^64.
        Int128 next = (start + page_size) & ~(Int128)(TARGET_PAGE_SIZE - 1);
        // The section may end before the page does, and then this piece is all of it.
        Int128 left = std::min(next - start, remain.size);
        MemoryRegionSlice now = remain;
        now.size = left;
        register_subpage(fv, &now);
        if (remain.size == left) {
            return;
        }
        remain.size -= left;
        remain.offset_within_address_space += (hwaddr)left;
        remain.offset_within_region += (hwaddr)left;
    }
    if (remain.size >= page_size) {
        MemoryRegionSlice now = remain;
        now.size = remain.size & ~(Int128)(TARGET_PAGE_SIZE - 1);
        register_multipage(fv, &now);
        if (remain.size == now.size) {
            return;
        }
        remain.size -= now.size;
        remain.offset_within_address_space += (hwaddr)now.size;
        remain.offset_within_region += (hwaddr)now.size;
    }
    // What remains starts on a page boundary and is shorter than a page.
    register_subpage(fv, &remain);
}

// A null ops pointer serves as the sign that the shared region has not been set up. It is marked
// lockless, so prepare_mmio_access does not take the big lock for it.
static void unassigned_once(void)
{
    if (!io_mem_unassigned.ops) {
        memory_region_init_io(&io_mem_unassigned, nullptr, &unassigned_mem_ops, nullptr, nullptr,
                              UINT64_MAX);
        memory_region_enable_lockless_io(&io_mem_unassigned);
    }
}

// Builds an empty table in which the whole 2^64 range is unassigned, and attaches it to the flat
// view. Sections are then added with flatview_add_to_dispatch.
AddressDispatch *address_space_dispatch_new(FlatView *fv)
{
    assert(fv);
    unassigned_once();
    AddressDispatch *d = g_new0(AddressDispatch, 1);
    MemoryRegionSlice section{};
    section.mr = &io_mem_unassigned;
    section.fv = fv;
    section.offset_within_address_space = 0;
    section.size = int128_2_64();
    uint16_t n = phys_section_add(&d->map, &section);
    assert(n == PHYS_SECTION_UNASSIGNED);
    // A nil root one level above the top node: phys_page_find returns the unassigned section at
    // once, and the first phys_page_set allocates the top node.
    d->phys_map.skip = 1;
    d->phys_map.ptr = PHYS_MAP_NODE_NIL;
    d->fv = fv;
    fv->dispatch = d;
    return d;
}

// Copies a table for another flat view without registering the sections again. Nodes hold indices
// and no pointers, so they can be copied as raw memory and keep their folded form. Sections need
// work one by one, as they name their flat view and may point to a Subpage that belongs to the
// source.
AddressDispatch *address_space_dispatch_clone(const AddressDispatch *src, FlatView *fv)
{
    assert(fv);
    AddressDispatch *d = g_new0(AddressDispatch, 1);
    d->phys_map = src->phys_map;
    d->fv = fv;
    DispatchMap *map = &d->map;
    map->nodes_nb = map->nodes_nb_alloc = src->map.nodes_nb;
    // A table to which no pages were added has no nodes, and its array stays null.
    if (map->nodes_nb) {
        map->nodes = g_new(DispatchNode, map->nodes_nb);
        memcpy(map->nodes, src->map.nodes, map->nodes_nb * sizeof(DispatchNode));
    }
    map->sections_nb = map->sections_nb_alloc = src->map.sections_nb;
    map->sections = g_new(MemoryRegionSlice, map->sections_nb);
    for (unsigned i = 0; i < map->sections_nb; i++) {
        MemoryRegionSlice s = src->map.sections[i];
        s.fv = fv;
        if (s.mr->subpage) {
            // A page shared by several sections dispatches through a table
            // of section numbers, which stay the same in the copy.
            Subpage *old = container_of_subpage(s.mr);
            Subpage *copy = subpage_init(fv, old->base);
            memcpy(copy->sub_section, old->sub_section, sizeof(copy->sub_section));
            s.mr = &copy->iomem;
        }
        // The copy holds references of its own, so either table can be freed first.
        memory_region_ref(s.mr);
        map->sections[i] = s;
    }
    fv->dispatch = d;
    return d;
}

void address_space_dispatch_free(AddressDispatch *d)
{
    DispatchMap *map = &d->map;
    while (map->sections_nb > 0) {
        MemoryRegionSlice *section = &map->sections[--map->sections_nb];
        MemoryRegion *mr = section->mr;
        memory_region_unref(mr);
        if (mr->subpage) {
            Subpage *subpage = container_of_subpage(mr);
            object_unref(OBJECT(&subpage->iomem));
            g_free(subpage);
        }
    }
    g_free(map->sections);
    g_free(map->nodes);
    g_free(d);
}

// Counts table entries, not flat ranges. A lone section at 0x1800 of size 0x2900 yields six: the
// unassigned one, its three pieces, and a subpage for each of the two split pages.
unsigned address_dispatch_section_count(FlatView *fv)
{
    return fv->dispatch->map.sections_nb;
}

static MemoryRegionSlice *address_space_lookup_region(AddressDispatch *d, hwaddr addr,
                                                      bool resolve_subpage)
{
    // Relaxed order is enough because the value is a hint: whichever thread stored it, it points
    // into this table's own sections and is checked against the address before use.
    MemoryRegionSlice *section = __atomic_load_n(&d->mru_section, __ATOMIC_RELAXED);
    // Section 0 covers every address, so accepting it from the cache would make mapped addresses
    // look unassigned. It forces a new search instead.
    if (!section || section == &d->map.sections[0] || !section_covers_addr(section, addr)) {
        section = phys_page_find(d, addr);
        __atomic_store_n(&d->mru_section, section, __ATOMIC_RELAXED);
    }
    // Resolved after the cache was updated, so the cache keeps the page's subpage section. The
    // next access to another part of the same page can then use it and pick its own piece from the
    // table.
    if (resolve_subpage && section->mr->subpage) {
        Subpage *subpage = container_of_subpage(section->mr);
        section = &d->map.sections[subpage->sub_section[SUBPAGE_IDX(addr)]];
    }
    return section;
}

// Turns an address into a section and an offset in its region. For a section at 0x100000 that
// starts 0x2000 into its region, address 0x100010 gives xlat 0x2010. For regions without a RAM
// block plen is left as it came, and the access helpers cut the length later.
static MemoryRegionSlice *address_space_translate_internal(AddressDispatch *d, hwaddr addr,
                                                           hwaddr *xlat, hwaddr *plen,
                                                           bool resolve_subpage)
{
    MemoryRegionSlice *section = address_space_lookup_region(d, addr, resolve_subpage);
    hwaddr off = addr - section->offset_within_address_space;
    *xlat = off + section->offset_within_region;
    // RAM (and a ROM device's RAM) is copied directly, so a piece never
    // runs past the end of its section.
    if (section->mr->ram_block) {
        // Kept in 128 bits, since a section's size can be 2^64.
        Int128 diff = section->size - off;
        if ((Int128)*plen > diff) {
            *plen = (hwaddr)diff;
        }
    }
    return section;
}

// Looks through aliases, so an IOMMU region mapped by way of an alias is found as well. Returns
// null for a region that is not an IOMMU.
static IommuRegion *memory_region_get_iommu(MemoryRegion *mr)
{
    while (mr->alias) {
        mr = mr->alias;
    }
    return mr->iommu ? (IommuRegion *)mr : nullptr;
}

static IommuRegionClass *iommu_class(IommuRegion *iommu)
{
    return (IommuRegionClass *)object_get_class(OBJECT(iommu));
}

// Just the region is filled in; size and offsets stay zero, so callers recognise this result by
// its mr.
static MemoryRegionSlice unassigned_section(void)
{
    MemoryRegionSlice s{};
    s.mr = &io_mem_unassigned;
    return s;
}

// Walks IOMMU regions until a region that is not one: *xlat is the offset in
// the IOMMU region on entry and in the final region on return.
static MemoryRegionSlice address_space_translate_iommu(IommuRegion *iommu, hwaddr *xlat,
                                                       hwaddr *plen_out, hwaddr *page_mask_out,
                                                       bool is_write, bool is_mmio,
                                                       GuestAddressSpace **target_as,
                                                       MemAccessAttrs attrs)
{
    // Narrowed by each IOMMU on the way, so the smallest page decides: masks 0x1fffff and 0xfff
    // leave 0xfff.
    hwaddr page_mask = HWADDR_MAX;
    MemoryRegionSlice *section;
    do {
        hwaddr addr = *xlat;
        IommuRegionClass *imrc = iommu_class(iommu);
        int iommu_idx = imrc->attrs_to_index ? imrc->attrs_to_index(iommu, attrs) : 0;
        IommuTranslation iotlb = imrc->translate(iommu, addr, is_write ? IOMMU_WO : IOMMU_RO,
                                                 iommu_idx);
        // Tests bit 0 of the permissions for a read and bit 1 for a write. A refusal ends the walk
        // at the unassigned region, so the access is then treated like one to a hole.
        if (!(iotlb.perm & (1 << is_write))) {
            return unassigned_section();
        }
        // The page comes from the translation and the offset from the input: with translated_addr
        // 0x8000, mask 0xfff and address 0x1234 the result is 0x8234. The length is then cut to
        // the end of that page, here 0xdcc bytes, because the next page may be mapped elsewhere.
        addr = (iotlb.translated_addr & ~iotlb.addr_mask) | (addr & iotlb.addr_mask);
        page_mask &= iotlb.addr_mask;
        *plen_out = std::min(*plen_out, (addr | iotlb.addr_mask) - addr + 1);
        *target_as = iotlb.target_as;
        // The result is looked up in the current view of the address space the IOMMU names, which
        // can lead to a further IOMMU; hence the loop.
        section = address_space_translate_internal(address_space_to_flatview(iotlb.target_as)->dispatch,
                                                   addr, xlat, plen_out, is_mmio);
        iommu = memory_region_get_iommu(section->mr);
    } while (iommu);
    if (page_mask_out) {
        *page_mask_out = page_mask;
    }
    return *section;
}

// Shared core of the translations. is_mmio selects whether a split page is resolved down to its
// piece. target_as is written just on the IOMMU path, so callers that need it must set it
// beforehand.
static MemoryRegionSlice flatview_do_translate(FlatView *fv, hwaddr addr, hwaddr *xlat,
                                               hwaddr *plen_out, hwaddr *page_mask_out,
                                               bool is_write, bool is_mmio,
                                               GuestAddressSpace **target_as, MemAccessAttrs attrs)
{
    hwaddr plen = HWADDR_MAX;
    // Callers that do not care about the length get a local limit, as the code below writes
    // through the pointer.
    if (!plen_out) {
        plen_out = &plen;
    }
    MemoryRegionSlice *section =
        address_space_translate_internal(fv->dispatch, addr, xlat, plen_out, is_mmio);
    IommuRegion *iommu = memory_region_get_iommu(section->mr);
    if (iommu) {
        return address_space_translate_iommu(iommu, xlat, plen_out, page_mask_out, is_write,
                                             is_mmio, target_as, attrs);
    }
    if (page_mask_out) {
        *page_mask_out = ~TARGET_PAGE_MASK;
    }
    return *section;
}

// Writes through a read-only view of writable RAM (a read-only alias or
// container) go here instead of the RAM: like writes to a ROM they are
// refused and the RAM stays unchanged. Debugger writes still reach it.
static MemoryRegion io_mem_readonly;

// Shares its ops with the unassigned region but must be an object of its own, since write_step and
// nothing_answers recognise it by address.
static MemoryRegion *readonly_once(void)
{
    if (!io_mem_readonly.ops) {
        memory_region_init_io(&io_mem_readonly, nullptr, &unassigned_mem_ops, nullptr,
                              "readonly-ram", UINT64_MAX);
        memory_region_enable_lockless_io(&io_mem_readonly);
    }
    return &io_mem_readonly;
}

// The region a write to SECTION reaches.
static MemoryRegion *write_target(const MemoryRegionSlice *section, MemAccessAttrs attrs)
{
    // Redirects just those writes that would have gone straight into RAM. A device seen through a
    // read-only view still receives the write and decides for itself.
    if (section->readonly && !(attrs.bits & MEMATTR_DEBUG) &&
        memory_access_is_direct(section->mr, true, attrs)) {
        return readonly_once();
    }
    return section->mr;
}

// Resolves split pages and IOMMUs down to the final region. No reference is taken for the caller,
// who must keep the flat view alive, by an RCU read section or a reference, while using the
// result.
MemoryRegion *flatview_translate(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *plen,
                                 bool is_write, MemAccessAttrs attrs)
{
    GuestAddressSpace *as = nullptr;
    MemoryRegionSlice section =
        flatview_do_translate(fv, addr, xlat, plen, nullptr, is_write, true, &as, attrs);
    return is_write ? write_target(&section, attrs) : section.mr;
}

// Unlike flatview_translate, this does not redirect writes to a read-only view; the caller sees
// the section's readonly flag and the real region.
MemoryRegionSlice address_space_translate_slice(GuestAddressSpace *as, hwaddr addr, hwaddr *xlat,
                                                hwaddr *plen, bool is_write, MemAccessAttrs attrs)
{
    return flatview_do_translate(address_space_to_flatview(as), addr, xlat, plen, nullptr,
                                 is_write, true, &as, attrs);
}

IommuTranslation address_space_get_iotlb_entry(GuestAddressSpace *as, hwaddr addr, bool is_write,
                                               MemAccessAttrs attrs)
{
    RCU_READ_LOCK_GUARD();
    hwaddr xlat, page_mask;
    hwaddr plen = HWADDR_MAX;
    MemoryRegionSlice section = flatview_do_translate(address_space_to_flatview(as), addr, &xlat,
                                                      &plen, &page_mask, is_write, false, &as,
                                                      attrs);
    // Covers holes as well as accesses an IOMMU refused; the caller gets an empty entry with no
    // permissions.
    if (section.mr == &io_mem_unassigned) {
        return IommuTranslation{};
    }
    // Turns the region offset back into an address of the target space: xlat 0x2010 in a section
    // at 0x100000 with region offset 0x2000 becomes 0x100010. Without an IOMMU this is the input
    // address again, so the entry maps the page to itself.
    xlat += section.offset_within_address_space - section.offset_within_region;
    return IommuTranslation{as, addr & ~page_mask, xlat & ~page_mask, page_mask, IOMMU_RW};
}

// Prints one run of equal entries, a inclusive and b exclusive. Brackets mark a node index and a
// hash sign a section number, depending on skip.
static void mtree_dispatch_entry(GString *out, const DispatchEntry *e, unsigned a, unsigned b)
{
    if (b - a == 1) {
        g_string_append_printf(out, "\t%3d      ", a);
    } else {
        g_string_append_printf(out, "\t%3d..%-3d ", a, b - 1);
    }
    g_string_append_printf(out, " skip=%d ", e->skip);
    if (e->ptr == PHYS_MAP_NODE_NIL) {
        g_string_append(out, " ptr=NIL");
    } else if (e->skip) {
        g_string_append_printf(out, " ptr=[%d]", e->ptr);
    } else {
        g_string_append_printf(out, " ptr=#%d", e->ptr);
    }
    g_string_append(out, "\n");
}

void mtree_print_dispatch(GString *out, AddressDispatch *d, MemoryRegion *root)
{
    g_string_append(out, "  Dispatch\n");
    g_string_append(out, "    Physical sections\n");
    for (unsigned i = 0; i < d->map.sections_nb; i++) {
        MemoryRegionSlice *s = d->map.sections + i;
        const char *names[] = {"", " [unassigned]"};
        unsigned long long start = s->offset_within_address_space;
        // An empty section would give an end below its start, so its start is printed twice.
        unsigned long long last = s->size ? (unsigned long long)(start + s->size - 1) : start;
        g_string_append_printf(out, "      #%d @%016llx..%016llx %s%s%s%s%s", i, start, last,
                               s->mr->name ? s->mr->name : "(noname)", i < 1 ? names[i + 1] : "",
                               s->mr == root ? " [ROOT]" : "",
                               s == d->mru_section ? " [MRU]" : "",
                               s->mr->iommu ? " [iommu]" : "");
        if (s->mr->alias) {
            g_string_append_printf(out, " alias=%s",
                                   s->mr->alias->name ? s->mr->alias->name : "noname");
        }
        g_string_append(out, "\n");
    }
    g_string_append_printf(out, "    Nodes (%d bits per level, %d levels) ptr=[%d] skip=%d\n",
                           P_L2_BITS, P_L2_LEVELS, d->phys_map.ptr, d->phys_map.skip);
    for (unsigned i = 0; i < d->map.nodes_nb; i++) {
        DispatchEntry *node = d->map.nodes[i];
        g_string_append_printf(out, "      [%d]\n", i);
        unsigned a = 0;
        for (unsigned j = 1; j <= P_L2_SIZE; j++) {
            // Groups equal neighbours, so a node with one used slot prints a few lines instead of
            // 512. The end test comes first, which keeps node[P_L2_SIZE] from being read.
            if (j == P_L2_SIZE || node[j].ptr != node[a].ptr || node[j].skip != node[a].skip) {
                mtree_dispatch_entry(out, &node[a], a, j);
                a = j;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Access helpers

bool memory_access_is_direct(MemoryRegion *mr, bool is_write, MemAccessAttrs attrs)
{
    // Device-backed RAM is left out although its ram flag is set: accesses to it must go through
    // the region's ops and not a plain copy.
    bool readable = memory_region_is_romd(mr) || (mr->ram && !mr->ram_device);
    if (!is_write) {
        return readable;
    }
    // Debug writes may change read-only RAM and ROM, which is how a debugger can patch them. Other
    // writes to those take the dispatch path.
    return readable && ((attrs.bits & MEMATTR_DEBUG) || (!mr->readonly && !mr->rom_device));
}

// Picks the largest power of two that fits the remaining length, the region's limit and, unless
// the region handles unaligned accesses, the alignment of the address. Seven bytes at 0x1002 begin
// with a 2-byte access, and seven at 0x1000 with a 4-byte one. A max_size of 0 counts as 4.
unsigned memory_access_size(MemoryRegion *mr, unsigned l, hwaddr addr)
{
    unsigned max = mr->ops->valid.max_size ? mr->ops->valid.max_size : 4;
    if (!mr->ops->impl.unaligned) {
        // Isolates the lowest set bit, which is the address's natural alignment. Address 0 gives
        // 0, which sets no limit.
        hwaddr align = addr & -addr;
        if (align && align < max) {
            max = (unsigned)align;
        }
    }
    if (l > max) {
        l = max;
    }
    assert(l > 0);
    return 1u << (31 - __builtin_clz(l));
}

// The size of the next MMIO piece for a 64-bit remaining length.
static unsigned mmio_piece(MemoryRegion *mr, hwaddr len, hwaddr addr)
{
    // Limited to 8 before the narrowing: a length of 0x100000000 would become 0 as an unsigned
    // value and trip the assertion in memory_access_size.
    return memory_access_size(mr, (unsigned)std::min<hwaddr>(len, 8), addr);
}

// Returns true just when it took the lock itself, and the caller must then release it after the
// access. A thread that already holds the big lock keeps it.
static bool prepare_mmio_access(MemoryRegion *mr)
{
    // The region's flag first: a lockless read pays no thread-local lookup.
    if (!mr->lockless_io && !bql_locked()) {
        bql_lock();
        return true;
    }
    return false;
}

// Loads a host-order value of 1, 2, 4 or 8 bytes. memcpy is used because the pointer may be
// unaligned, and any other size aborts. stn_he is the counterpart for stores.
static uint64_t ldn_he(const void *p, unsigned size)
{
    switch (size) {
    case 1: return *(const uint8_t *)p;
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    case 8: { uint64_t v; memcpy(&v, p, 8); return v; }
    }
    abort();
}

static void stn_he(void *p, unsigned size, uint64_t v)
{
    switch (size) {
    case 1: *(uint8_t *)p = (uint8_t)v; return;
    case 2: { uint16_t x = (uint16_t)v; memcpy(p, &x, 2); return; }
    case 4: { uint32_t x = (uint32_t)v; memcpy(p, &x, 4); return; }
    case 8: memcpy(p, &v, 8); return;
    }
    abort();
}

// Applies to accesses whose attributes carry MEMATTR_MEMORY, which may reach RAM and nothing else.
// A refusal is logged, and the caller chooses how to fill or drop the data.
static bool memory_access_allowed(MemoryRegion *mr, MemAccessAttrs attrs, hwaddr addr, hwaddr len)
{
    if (!(attrs.bits & MEMATTR_MEMORY) || mr->ram) {
        return true;
    }
    yavo_log_mask(LOG_INVALID_MEM,
                  "Invalid access to non-RAM device at addr 0x%llX, size %llu, region '%s'\n",
                  (unsigned long long)addr, (unsigned long long)len, memory_region_name(mr));
    return false;
}

// Bytes of [addr, addr + len) below the top of the 64-bit space; the rest of
// an access that would wrap is not performed.
static hwaddr clamp_to_top(hwaddr addr, hwaddr len)
{
    // For address 0xfffffffffffffff0 the room is 0x10, so a length of 0x20 is cut to 0x10. From
    // address 0 the room would be 2^64, which does not fit, but no length can exceed it either.
    hwaddr room = addr ? (hwaddr)0 - addr : HWADDR_MAX;
    return addr && len > room ? room : len;
}

// A region with no device behind it (a hole, an access the IOMMU
// refused): every access is refused the same way whatever its size.
static bool nothing_answers(MemoryRegion *mr)
{
    // The read-only region shares the unassigned ops and is excluded because write_step treats it
    // separately. A region with ioeventfds must still be dispatched, or a write would not signal
    // them.
    return (mr->ops == &unassigned_mem_ops || mr->ops == &bus_hole_ops) && mr != &io_mem_readonly &&
           !mr->ioeventfd_nb;
}

// The piece of L bytes at ADDR that one step takes: a refusing region is
// stepped over a page at a time (an IOMMU answers per page), others as
// translated.
static hwaddr step_length(MemoryRegion *mr, hwaddr addr, hwaddr l)
{
    if (!nothing_answers(mr)) {
        return l;
    }
    // Taken from the address in the address space, not the region offset, because that is what
    // gets translated again. At 0x1ff8 a step covers 8 bytes, and the next one starts on the new
    // page.
    hwaddr to_page_end = 0x1000 - (addr & 0xfff);
    return std::min(l, to_page_end);
}

// Performs one piece of a read. On entry l is the most that may be taken and on return what was
// taken, which the caller must advance by. buf is filled for refused accesses too, so no stale
// bytes are left in it.
static MemAccessResult read_step(MemAccessAttrs attrs, uint8_t *buf, hwaddr len, hwaddr mr_addr,
                                 hwaddr *l, MemoryRegion *mr)
{
    if (!memory_access_allowed(mr, attrs, mr_addr, *l)) {
        memset(buf, 0, *l);
        return MEMTX_ACCESS_ERROR;
    }
    if (memory_access_is_direct(mr, false, attrs)) {
        // Passes l by pointer because the RAM block may hold fewer bytes from this offset on; the
        // copy uses the updated length.
        void *ram = yavo_ram_ptr_length(mr->ram_block, mr_addr, l, false);
        memcpy(buf, ram, *l);
        return MEMTX_OK;
    }
    if (nothing_answers(mr)) {
        // Nothing answers here: the piece reads at once (as zeros, or as
        // all ones behind a bus's master abort) instead of one refused
        // access per few bytes.
        (void)memory_region_access_valid(mr, mr_addr, 1, false, attrs);
        memset(buf, mr->ops == &bus_hole_ops ? 0xff : 0, *l);
        return MEMTX_DECODE_ERROR;
    }
    *l = mmio_piece(mr, *l, mr_addr);
    (void)len;
    // Taken for this piece alone, so a long read over a device does not hold the big lock from
    // start to end.
    bool release = prepare_mmio_access(mr);
    uint64_t val;
    MemAccessResult r = memory_region_dispatch_read(mr, mr_addr, &val, size_memop((unsigned)*l), attrs);
    stn_he(buf, (unsigned)*l, val);
    if (release) {
        bql_unlock();
    }
    return r;
}

// The write side of read_step, with the same contract for l. A refused piece still counts as
// consumed, so the caller moves on to the bytes after it.
static MemAccessResult write_step(MemAccessAttrs attrs, const uint8_t *buf, hwaddr mr_addr,
                                  hwaddr *l, MemoryRegion *mr)
{
    if (!memory_access_allowed(mr, attrs, mr_addr, *l)) {
        return MEMTX_ACCESS_ERROR;
    }
    if (mr == &io_mem_readonly) {
        return MEMTX_DECODE_ERROR;  // the whole piece of read-only RAM is dropped
    }
    if (memory_access_is_direct(mr, true, attrs)) {
        void *ram = yavo_ram_ptr_length(mr->ram_block, mr_addr, l, false);
        memcpy(ram, buf, *l);
        // Follows the copy. If the mark came first, another thread could clear it and take the old
        // bytes, and the new ones would go unnoticed.
        invalidate_and_set_dirty(mr, mr_addr, *l);
        return MEMTX_OK;
    }
    if (nothing_answers(mr)) {
        // Nothing takes it: the piece is dropped at once.
        (void)memory_region_access_valid(mr, mr_addr, 1, true, attrs);
        return MEMTX_DECODE_ERROR;
    }
    *l = mmio_piece(mr, *l, mr_addr);
    bool release = prepare_mmio_access(mr);
    uint64_t val = ldn_he(buf, (unsigned)*l);
    MemAccessResult r = memory_region_dispatch_write(mr, mr_addr, val, size_memop((unsigned)*l), attrs);
    if (release) {
        bql_unlock();
    }
    return r;
}

// Runs a read over as many regions as it spans, with the first translation supplied by the caller.
// Errors are combined with OR and do not stop the loop, so readable parts after a bad piece are
// still delivered.
static MemAccessResult flatview_read_continue(FlatView *fv, hwaddr addr, MemAccessAttrs attrs,
                                              uint8_t *buf, hwaddr len, hwaddr mr_addr, hwaddr l,
                                              MemoryRegion *mr)
{
    MemAccessResult result = MEMTX_OK;
    for (;;) {
        l = step_length(mr, addr, l);
        result |= read_step(attrs, buf, len, mr_addr, &l, mr);
        len -= l;
        buf += l;
        addr += l;
        if (!len) {
            break;
        }
        // Reset to all that is left, because translation can just shorten it and the last piece's
        // length would otherwise limit this one.
        l = len;
        mr = flatview_translate(fv, addr, &mr_addr, &l, false, attrs);
    }
    return result;
}

MemAccessResult flatview_read(FlatView *fv, hwaddr addr, MemAccessAttrs attrs, void *buf,
                              hwaddr len)
{
    if (!len) {
        return MEMTX_OK;
    }
    MemAccessResult wrap = MEMTX_OK;
    hwaddr inside = clamp_to_top(addr, len);
    if (inside < len) {
        // The part that would wrap past the top reads as zeros and reports a decode error, while
        // the part below the top is read as usual.
        memset((uint8_t *)buf + inside, 0, len - inside);
        wrap = MEMTX_DECODE_ERROR;
        len = inside;
    }
    hwaddr l = len, mr_addr;
    MemoryRegion *mr = flatview_translate(fv, addr, &mr_addr, &l, false, attrs);
    // A forbidden first piece fails the whole read and zeroes all of the buffer. A forbidden piece
    // further on is handled alone by read_step.
    if (!memory_access_allowed(mr, attrs, mr_addr, l)) {
        memset(buf, 0, len);
        return MEMTX_ACCESS_ERROR | wrap;
    }
    return flatview_read_continue(fv, addr, attrs, (uint8_t *)buf, len, mr_addr, l, mr) | wrap;
}

MemAccessResult flatview_write(FlatView *fv, hwaddr addr, MemAccessAttrs attrs, const void *ptr,
                               hwaddr len)
{
    if (!len) {
        return MEMTX_OK;
    }
    MemAccessResult result = MEMTX_OK;
    hwaddr inside = clamp_to_top(addr, len);
    if (inside < len) {
        // Bytes past the top are dropped and reported, and the rest is still written.
        result = MEMTX_DECODE_ERROR;
        len = inside;
    }
    const uint8_t *buf = (const uint8_t *)ptr;
    hwaddr l = len, mr_addr;
    MemoryRegion *mr = flatview_translate(fv, addr, &mr_addr, &l, true, attrs);
    // When the first piece is forbidden nothing is written at all, even if later pieces would
    // reach RAM.
    if (!memory_access_allowed(mr, attrs, mr_addr, l)) {
        return MEMTX_ACCESS_ERROR | result;
    }
    for (;;) {
        l = step_length(mr, addr, l);
        result |= write_step(attrs, buf, mr_addr, &l, mr);
        len -= l;
        buf += l;
        addr += l;
        if (!len) {
            break;
        }
        l = len;
        mr = flatview_translate(fv, addr, &mr_addr, &l, true, attrs);
    }
    return result;
}

MemAccessResult address_space_read_full(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                        void *buf, hwaddr len)
{
    if (!len) {
        return MEMTX_OK;
    }
    // Keeps the flat view and its dispatch table from being freed until the read is finished, even
    // if the memory map changes meanwhile.
    RCU_READ_LOCK_GUARD();
    return flatview_read(address_space_to_flatview(as), addr, attrs, buf, len);
}

MemAccessResult address_space_write(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                    const void *buf, hwaddr len)
{
    if (!len) {
        return MEMTX_OK;
    }
    RCU_READ_LOCK_GUARD();
    return flatview_write(address_space_to_flatview(as), addr, attrs, buf, len);
}

MemAccessResult address_space_rw(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                 void *buf, hwaddr len, bool is_write)
{
    return is_write ? address_space_write(as, addr, attrs, buf, len)
                    : address_space_read_full(as, addr, attrs, buf, len);
}

// Fills a range from a 512-byte pattern buffer: 1300 bytes go out as 512, 512 and 276. Each chunk
// looks up the current flat view separately, so a change of the memory map can take effect between
// chunks.
MemAccessResult address_space_set(GuestAddressSpace *as, hwaddr addr, uint8_t c, hwaddr len,
                                  MemAccessAttrs attrs)
{
    uint8_t fill[512];
    memset(fill, c, sizeof(fill));
    MemAccessResult error = MEMTX_OK;
    hwaddr inside = clamp_to_top(addr, len);
    if (inside < len) {
        error = MEMTX_DECODE_ERROR;
        len = inside;
    }
    while (len > 0) {
        hwaddr l = std::min<hwaddr>(len, sizeof(fill));
        error |= address_space_write(as, addr, attrs, fill, l);
        len -= l;
        addr += l;
    }
    return error;
}

// Copies into RAM and ROM alike and passes over everything else. The result is MEMTX_OK even if
// parts were skipped or the range was cut at the top of the address space, so it does not tell
// whether all bytes landed.
MemAccessResult address_space_write_rom(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                        const void *ptr, hwaddr len)
{
    RCU_READ_LOCK_GUARD();
    const uint8_t *buf = (const uint8_t *)ptr;
    len = clamp_to_top(addr, len);
    while (len > 0) {
        hwaddr l = len, addr1;
        // Loaders write RAM and ROM even through a read-only view.
        MemoryRegion *mr = address_space_translate_slice(as, addr, &addr1, &l, true, attrs).mr;
        if (!((mr->ram && !mr->ram_device) || memory_region_is_romd(mr))) {
            // Not writable memory: the piece's length is worked out just to step over it, and the
            // device sees no access.
            l = mmio_piece(mr, l, addr1);
        } else {
            uint8_t *ram = (uint8_t *)yavo_ram_ptr_length(mr->ram_block, addr1, &l, false);
            memcpy(ram, buf, l);
            invalidate_and_set_dirty(mr, addr1, l);
        }
        len -= l;
        buf += l;
        addr += l;
    }
    return MEMTX_OK;
}

// The access result is dropped, so a caller cannot tell zeros that were read from zeros that stand
// for a failure.
void physical_memory_read(hwaddr addr, void *buf, hwaddr len)
{
    address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

void physical_memory_write(hwaddr addr, const void *buf, hwaddr len)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

void address_space_flush_icache_range(GuestAddressSpace *, hwaddr, hwaddr)
{
    // Nothing to do: translated code sees RAM writes through the dirty
    // hook, and x86 hosts keep their instruction cache coherent.
}

// Asks whether an access would be accepted, without performing it. Each piece is either direct
// memory, which passes, or is put to its region in the size a real access would use. An empty
// range is valid and one that wraps is not.
static bool flatview_access_valid(FlatView *fv, hwaddr addr, hwaddr len, bool is_write,
                                  MemAccessAttrs attrs)
{
    if (clamp_to_top(addr, len) < len) {
        return false;
    }
    while (len > 0) {
        hwaddr l = len, xlat;
        MemoryRegion *mr = flatview_translate(fv, addr, &xlat, &l, is_write, attrs);
        if (!memory_access_is_direct(mr, is_write, attrs)) {
            l = mmio_piece(mr, l, addr);
            if (!memory_region_access_valid(mr, xlat, (unsigned)l, is_write, attrs)) {
                return false;
            }
        }
        len -= l;
        addr += l;
    }
    return true;
}

bool address_space_access_valid(GuestAddressSpace *as, hwaddr addr, hwaddr len, bool is_write,
                                MemAccessAttrs attrs)
{
    RCU_READ_LOCK_GUARD();
    return flatview_access_valid(address_space_to_flatview(as), addr, len, is_write, attrs);
}

bool address_space_is_io(GuestAddressSpace *as, hwaddr addr)
{
    RCU_READ_LOCK_GUARD();
    hwaddr l = 1, xlat;
    MemoryRegion *mr = address_space_translate(as, addr, &xlat, &l, false, MEMTXATTRS_UNSPECIFIED);
    // Holes count as I/O too, since the test is just for the absence of RAM and of a readable ROM
    // device.
    return !(memory_region_is_ram(mr) || memory_region_is_romd(mr));
}

// ---------------------------------------------------------------------------
// Subpage operations

static MemAccessResult subpage_read(void *opaque, hwaddr addr, uint64_t *data, unsigned len,
                                    MemAccessAttrs attrs)
{
    Subpage *subpage = (Subpage *)opaque;
    uint8_t buf[8];
    assert(len == 1 || len == 2 || len == 4 || len == 8);
    trace_subpage_read(subpage, len, addr);
    // Adding base gives back the address in the flat view. flatview_read resolves split pages
    // through sub_section, so it ends at the piece's own region and does not come back here. On an
    // error data is left unset.
    MemAccessResult res = flatview_read(subpage->fv, addr + subpage->base, attrs, buf, len);
    if (res) {
        return res;
    }
    *data = ldn_he(buf, len);  // the target is little-endian like the host
    return MEMTX_OK;
}

static MemAccessResult subpage_write(void *opaque, hwaddr addr, uint64_t value, unsigned len,
                                     MemAccessAttrs attrs)
{
    Subpage *subpage = (Subpage *)opaque;
    uint8_t buf[8];
    assert(len == 1 || len == 2 || len == 4 || len == 8);
    trace_subpage_write(subpage, len, addr, value);
    stn_he(buf, len, value);
    return flatview_write(subpage->fv, addr + subpage->base, attrs, buf, len);
}

static bool subpage_accepts(void *opaque, hwaddr addr, unsigned len, bool is_write,
                            MemAccessAttrs attrs)
{
    Subpage *subpage = (Subpage *)opaque;
    trace_subpage_accepts(subpage, is_write ? 'w' : 'r', len, addr);
    // An access that spans two sections of the page is valid just when both accept their part.
    return flatview_access_valid(subpage->fv, addr + subpage->base, len, is_write, attrs);
}

// ---------------------------------------------------------------------------
// The translator's split pages

// The split-page region of an address space: its offsets are guest-physical
// addresses, and each access is looked up when it is made in the flat view
// the address space has then. The translator's page table records it for
// pages shared by several sections, so an entry stays right (and names no
// freed subpage) whatever the topology did since it was filled.
static MemAccessResult split_page_read(void *opaque, hwaddr addr, uint64_t *data, unsigned len,
                                       MemAccessAttrs attrs)
{
    GuestAddressSpace *as = (GuestAddressSpace *)opaque;
    uint8_t buf[8];
    assert(len == 1 || len == 2 || len == 4 || len == 8);
    // The view is fetched inside the read section, so it cannot be freed between the lookup and
    // the access.
    RCU_READ_LOCK_GUARD();
    MemAccessResult res = flatview_read(address_space_to_flatview(as), addr, attrs, buf, len);
    if (res) {
        return res;
    }
    *data = ldn_he(buf, len);  // the target is little-endian like the host
    return MEMTX_OK;
}

static MemAccessResult split_page_write(void *opaque, hwaddr addr, uint64_t value, unsigned len,
                                        MemAccessAttrs attrs)
{
    GuestAddressSpace *as = (GuestAddressSpace *)opaque;
    uint8_t buf[8];
    assert(len == 1 || len == 2 || len == 4 || len == 8);
    stn_he(buf, len, value);
    RCU_READ_LOCK_GUARD();
    return flatview_write(address_space_to_flatview(as), addr, attrs, buf, len);
}

static bool split_page_accepts(void *opaque, hwaddr addr, unsigned len, bool is_write,
                               MemAccessAttrs attrs)
{
    GuestAddressSpace *as = (GuestAddressSpace *)opaque;
    RCU_READ_LOCK_GUARD();
    return flatview_access_valid(address_space_to_flatview(as), addr, len, is_write, attrs);
}

// Unaligned accesses are let through here, in contrast to subpage_ops; the flat view's own access
// loop cuts them into pieces that the target regions take.
static const MemoryRegionAccessOps split_page_ops = {
    .read = nullptr,
    .write = nullptr,
    .read_with_attrs = split_page_read,
    .write_with_attrs = split_page_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {1, 8, true, split_page_accepts},
    .impl = {1, 8, true},
};

// Made by whichever vCPU fills such a page first.
static GMutex split_page_lock;

static MemoryRegion *split_page_region(GuestAddressSpace *as)
{
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the region fully set up. After the first use no lock is needed.
    MemoryRegion *mr = __atomic_load_n(&as->split_page_io, __ATOMIC_ACQUIRE);
    if (mr) {
        return mr;
    }
    g_mutex_lock(&split_page_lock);
    // Looked at again under the lock, as another thread may have made the region while this one
    // was waiting.
    mr = as->split_page_io;
    if (!mr) {
        mr = g_new0(MemoryRegion, 1);
        memory_region_init_io(mr, nullptr, &split_page_ops, as, nullptr, UINT64_MAX);
        __atomic_store_n(&as->split_page_io, mr, __ATOMIC_RELEASE);
    }
    g_mutex_unlock(&split_page_lock);
    return mr;
}

namespace {

// One thread's memory of the last RAM section it translated. It is valid for a single flat view,
// identified by address and serial together.
struct TlbRamSection {
    FlatView *fv;  // compared only, never followed
    // A new view can be allocated at the address of a freed one; the serial tells them apart.
    uint64_t serial;
    MemoryRegionSlice section;
    // Host and RAM address of the section's guest-physical address 0.
    uintptr_t host_delta;
    // Both deltas may wrap below zero as unsigned values. Adding a guest address wraps them back,
    // so the sum is still right.
    ram_addr_t ram_delta;
};

// Per thread, so it needs no lock. It starts zeroed, and a null fv matches no live view.
thread_local TlbRamSection tlb_ram_section;

}  // namespace

// Gives the translator the section behind a page. Whole pages go through the normal translation,
// while a page shared by several sections gets the address space's split-page region, with the
// guest-physical address as its offset.
MemoryRegionSlice address_space_translate_for_tlb(GuestAddressSpace *as, hwaddr page,
                                                  hwaddr *xlat, hwaddr *len,
                                                  MemAccessAttrs attrs)
{
    assert((page & ~TARGET_PAGE_MASK) == 0);
    FlatView *fv = address_space_to_flatview(as);
    // Refills come page after page from the same RAM section: the last RAM
    // section this thread found answers while its view is current (a RAM
    // section holds whole pages and no IOMMU, so it is what the dispatch
    // would find again).
    TlbRamSection *c = &tlb_ram_section;
    if (c->fv == fv && c->serial == fv->serial && section_covers_addr(&c->section, page)) {
        hwaddr off = page - c->section.offset_within_address_space;
        *xlat = off + c->section.offset_within_region;
        // The same cut to the section's end that address_space_translate_internal makes for RAM.
        Int128 diff = c->section.size - off;
        if ((Int128)*len > diff) {
            *len = (hwaddr)diff;
        }
        return c->section;
    }
    // Split pages are left unresolved here, so the subpage flag shows that no single section can
    // stand for the page.
    MemoryRegionSlice *section = address_space_lookup_region(fv->dispatch, page, false);
    if (!section->mr->subpage) {
        if (section->mr->ram_block && !memory_region_get_iommu(section->mr)) {
            c->fv = fv;
            c->serial = fv->serial;
            c->section = *section;
            // Folds the two section offsets into one number. With region offset 0x2000 and section
            // start 0x100000, page 0x101000 plus base gives region offset 0x3000.
            hwaddr base = section->offset_within_region - section->offset_within_address_space;
            c->host_delta = (uintptr_t)memory_region_get_ram_ptr(section->mr) + base;
            c->ram_delta = memory_region_get_ram_addr(section->mr) + base;
        }
        return flatview_do_translate(fv, page, xlat, len, nullptr, false, true, &as, attrs);
    }
    MemoryRegionSlice s{};
    s.mr = split_page_region(as);
    s.fv = fv;
    s.offset_within_address_space = page;
    s.offset_within_region = page;
    s.size = TARGET_PAGE_SIZE;
    *xlat = page;
    *len = std::min<hwaddr>(*len, TARGET_PAGE_SIZE);
    return s;
}

// Answers from the section remembered by address_space_translate_for_tlb, without a search or a
// store. False means that the cache cannot tell, not that the page is no RAM, so the caller needs
// the full translation then.
bool address_space_tlb_ram_page(GuestAddressSpace *as, hwaddr page, TlbRamPage *out)
{
    FlatView *fv = address_space_to_flatview(as);
    const TlbRamSection *c = &tlb_ram_section;
    if (c->fv != fv || c->serial != fv->serial || !section_covers_addr(&c->section, page)) {
        return false;
    }
    MemoryRegion *mr = c->section.mr;
    // ROM devices have a RAM block and so can be in the cache, but they are not plain RAM: writes
    // to them must reach the device.
    if (!memory_region_is_ram(mr) || memory_region_is_romd(mr)) {
        return false;
    }
    out->mr = mr;
    out->host = c->host_delta + page;
    out->ram_addr = c->ram_delta + page;
    out->readonly = c->section.readonly;
    return true;
}

// ---------------------------------------------------------------------------
// Loads and stores

static inline uint64_t bswap_sized(uint64_t v, unsigned size)
{
    switch (size) {
    case 2: return __builtin_bswap16((uint16_t)v);
    case 4: return __builtin_bswap32((uint32_t)v);
    case 8: return __builtin_bswap64(v);
    }
    return v;
}

// One load of 1 to 8 bytes from a translated region. l is how many bytes the translation left; if
// it is below the access size, the value would run past the section, and the load is dispatched
// instead of read through a pointer. result may be null.
static uint64_t load_on(MemoryRegion *mr, hwaddr addr1, hwaddr l, MemAccessOp op,
                        MemAccessAttrs attrs, MemAccessResult *result)
{
    unsigned size = memop_size(op);
    uint64_t val;
    MemAccessResult r;
    if (l < size || !memory_access_is_direct(mr, false, attrs)) {
        bool release = prepare_mmio_access(mr);
        r = memory_region_dispatch_read(mr, addr1, &val, op, attrs);
        if (release) {
            bql_unlock();
        }
    } else {
        void *ptr = yavo_map_ram_ptr(mr->ram_block, addr1);
        val = ldn_he(ptr, size);
        // Needed for the direct path alone; on the other path the region dispatch is given op and
        // with it the byte order.
        if (op & MO_BSWAP) {
            val = bswap_sized(val, size);
        }
        r = MEMTX_OK;
    }
    if (result) {
        *result = r;
    }
    return val;
}

// Mirrors load_on: a direct store converts the byte order itself and then marks the bytes dirty,
// and anything else is dispatched under the big lock when the region needs it.
static void store_on(MemoryRegion *mr, hwaddr addr1, hwaddr l, uint64_t val, MemAccessOp op,
                     MemAccessAttrs attrs, MemAccessResult *result)
{
    unsigned size = memop_size(op);
    MemAccessResult r;
    if (l < size || !memory_access_is_direct(mr, true, attrs)) {
        bool release = prepare_mmio_access(mr);
        r = memory_region_dispatch_write(mr, addr1, val, op, attrs);
        if (release) {
            bql_unlock();
        }
    } else {
        void *ptr = yavo_map_ram_ptr(mr->ram_block, addr1);
        stn_he(ptr, size, (op & MO_BSWAP) ? bswap_sized(val, size) : val);
        invalidate_and_set_dirty(mr, addr1, size);
        r = MEMTX_OK;
    }
    if (result) {
        *result = r;
    }
}

static uint64_t address_space_ld_internal(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,
                                          MemAccessResult *result, MemAccessOp op)
{
    RCU_READ_LOCK_GUARD();
    // Starts as the access size and comes back smaller if the RAM section ends sooner, which
    // load_on checks.
    hwaddr l = memop_size(op), addr1;
    MemoryRegion *mr = address_space_translate(as, addr, &addr1, &l, false, attrs);
    return load_on(mr, addr1, l, op, attrs, result);
}

static void address_space_st_internal(GuestAddressSpace *as, hwaddr addr, uint64_t val,
                                      MemAccessAttrs attrs, MemAccessResult *result, MemAccessOp op)
{
    RCU_READ_LOCK_GUARD();
    hwaddr l = memop_size(op), addr1;
    MemoryRegion *mr = address_space_translate(as, addr, &addr1, &l, true, attrs);
    store_on(mr, addr1, l, val, op, attrs, result);
}

// Generates a load and store pair for one width and byte order. The functions differ just in op
// and value type; the translation and the RCU section are in the two internal functions.
#define MEMORY_LDST_DEFINE(LD, ST, TYPE, OP)                                                 \
    TYPE address_space_##LD(GuestAddressSpace *as, hwaddr addr, MemAccessAttrs attrs,         \
                            MemAccessResult *result)                                         \
    {                                                                                        \
        return (TYPE)address_space_ld_internal(as, addr, attrs, result, OP);                 \
    }                                                                                        \
    void address_space_##ST(GuestAddressSpace *as, hwaddr addr, TYPE val, MemAccessAttrs attrs, \
                            MemAccessResult *result)                                         \
    {                                                                                        \
        address_space_st_internal(as, addr, val, attrs, result, OP);                         \
    }

// The x86 target is little-endian: target order needs no swap.
MEMORY_LDST_DEFINE(ldub, stb, uint32_t, MO_8)
MEMORY_LDST_DEFINE(lduw, stw, uint32_t, MO_16)
MEMORY_LDST_DEFINE(ldl, stl, uint32_t, MO_32)
MEMORY_LDST_DEFINE(ldq, stq, uint64_t, MO_64)
MEMORY_LDST_DEFINE(lduw_le, stw_le, uint32_t, MO_16)
MEMORY_LDST_DEFINE(ldl_le, stl_le, uint32_t, MO_32)
MEMORY_LDST_DEFINE(ldq_le, stq_le, uint64_t, MO_64)
MEMORY_LDST_DEFINE(lduw_be, stw_be, uint32_t, MO_16 | MO_BSWAP)
MEMORY_LDST_DEFINE(ldl_be, stl_be, uint32_t, MO_32 | MO_BSWAP)
MEMORY_LDST_DEFINE(ldq_be, stq_be, uint64_t, MO_64 | MO_BSWAP)

// ---------------------------------------------------------------------------
// Mapping and bounce buffers

#define BOUNCE_MAGIC 0xb4017ceb4ffe12edull

struct MapBounceBuffer {
    // Checked on unmap, to catch a pointer that did not come from address_space_map.
    uint64_t magic;
    MemoryRegion *mr;
    hwaddr addr;
    hwaddr len;
    // The caller is handed the address of this array, and unmap subtracts its offset to get back
    // to the header.
    uint8_t buffer[];
};

// The caller holds map_client_list_lock. Clients are notified once and removed, so one whose retry
// fails has to register again.
static void address_space_notify_map_clients_locked(GuestAddressSpace *as)
{
    while (MapClient *client = as->map_client_list) {
        as->map_client_list = client->next;
        yavo_bh_schedule(client->bh);
        g_free(client);
    }
}

// For callers whose address_space_map found no bounce budget: bh is scheduled when some is
// released, or right away if there is room already.
void address_space_register_map_client(GuestAddressSpace *as, YAVOBH *bh)
{
    MapClient *client = g_new0(MapClient, 1);
    yavo_mutex_lock(&as->map_client_list_lock);
    client->bh = bh;
    client->next = as->map_client_list;
    as->map_client_list = client;
    // Pairs with the fence in address_space_unmap. This side publishes the client and then reads
    // the budget, and the other releases budget and then reads the list, so at least one of them
    // sees the other and no wakeup is lost.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&as->bounce_buffer_size, __ATOMIC_RELAXED) < as->max_bounce_buffer_size) {
        address_space_notify_map_clients_locked(as);
    }
    yavo_mutex_unlock(&as->map_client_list_lock);
}

void address_space_unregister_map_client(GuestAddressSpace *as, YAVOBH *bh)
{
    yavo_mutex_lock(&as->map_client_list_lock);
    // Walks the links instead of the clients, so the first one needs no special case. Just the
    // first entry with this bh is removed, and a bh that was already notified is simply not found.
    for (MapClient **p = &as->map_client_list; *p; p = &(*p)->next) {
        if ((*p)->bh == bh) {
            MapClient *c = *p;
            *p = c->next;
            g_free(c);
            break;
        }
    }
    yavo_mutex_unlock(&as->map_client_list_lock);
}

// Measures how far a mapping can go on through one pointer. It continues while the next address
// lands in the same region right after the bytes so far: from offset 0x5000 and a first piece of
// 0x1000, the next must be at 0x6000.
static hwaddr flatview_extend_translation(FlatView *fv, hwaddr addr, hwaddr target_len,
                                          MemoryRegion *mr, hwaddr base, hwaddr len,
                                          bool is_write, MemAccessAttrs attrs)
{
    hwaddr done = 0;
    for (;;) {
        target_len -= len;
        addr += len;
        done += len;
        // An address of 0 here means the range has reached the top of the 64-bit space.
        if (target_len == 0 || addr == 0) {
            return done;
        }
        len = target_len;
        hwaddr xlat;
        MemoryRegion *this_mr = flatview_translate(fv, addr, &xlat, &len, is_write, attrs);
        if (this_mr != mr || xlat != base + done) {
            return done;
        }
    }
}

// Returns a host pointer to guest memory and sets plen to the length really mapped, which can be
// shorter than asked. Direct memory is handed out in place, and anything else through a temporary
// buffer. Each non-null result must be passed to address_space_unmap, which gives back the
// reference and the budget.
void *address_space_map(GuestAddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write,
                        MemAccessAttrs attrs)
{
    trace_address_space_map(as, addr, *plen, is_write, (uint32_t)attrs.bits);
    hwaddr len = clamp_to_top(addr, *plen);
    if (len == 0) {
        *plen = 0;
        return nullptr;
    }
    RCU_READ_LOCK_GUARD();
    FlatView *fv = address_space_to_flatview(as);
    hwaddr l = len, xlat;
    MemoryRegion *mr = flatview_translate(fv, addr, &xlat, &l, is_write, attrs);
    if (!memory_access_is_direct(mr, is_write, attrs)) {
        // Only MMIO pieces are bounced; never more than the space's budget.
        uint64_t used = __atomic_load_n(&as->bounce_buffer_size, __ATOMIC_RELAXED);
        uint64_t take;
        do {
            // With a budget of 4096 and 3000 in use, a request for 2000 gets 1096. The comparison
            // comes before the subtraction to avoid an unsigned wrap. If another thread changes
            // the counter first, the exchange reloads used and the share is worked out again.
            take = std::min<uint64_t>(l, as->max_bounce_buffer_size > used
                                             ? as->max_bounce_buffer_size - used
                                             : 0);
            if (!take) {
                *plen = 0;
                return nullptr;
            }
        } while (!__atomic_compare_exchange_n(&as->bounce_buffer_size, &used, used + take, false,
                                              __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
        l = take;
        // Zeroed, so a device never receives old heap contents when a caller maps for writing and
        // fills just part of the buffer.
        MapBounceBuffer *bounce = (MapBounceBuffer *)g_malloc0(offsetof(MapBounceBuffer, buffer) + l);
        bounce->magic = BOUNCE_MAGIC;
        memory_region_ref(mr);
        bounce->mr = mr;
        bounce->addr = addr;
        bounce->len = l;
        // A mapping for reading is filled now, in one go; for writing, the data moves at unmap.
        if (!is_write) {
            flatview_read(fv, addr, MEMTXATTRS_UNSPECIFIED, bounce->buffer, l);
        }
        *plen = l;
        return bounce->buffer;
    }
    // Keeps the region alive while the caller holds the pointer, since the RCU section ends when
    // this function returns.
    memory_region_ref(mr);
    *plen = flatview_extend_translation(fv, addr, len, mr, xlat, l, is_write, attrs);
    return yavo_ram_ptr_length(mr->ram_block, xlat, plen, true);
}

void address_space_unmap(GuestAddressSpace *as, void *buffer, hwaddr len, bool is_write,
                         hwaddr access_len)
{
    ram_addr_t addr1;
    // Finding a RAM region for the pointer shows that the mapping was direct; a bounce buffer is
    // heap memory and belongs to none.
    MemoryRegion *mr = memory_region_from_host(buffer, &addr1);
    if (mr) {
        if (is_write) {
            // The caller has already changed the RAM through the pointer, so just the access_len
            // bytes it really wrote are marked.
            invalidate_and_set_dirty(mr, addr1, access_len);
        }
        memory_region_unref(mr);
        return;
    }
    MapBounceBuffer *bounce =
        (MapBounceBuffer *)((uint8_t *)buffer - offsetof(MapBounceBuffer, buffer));
    assert(bounce->magic == BOUNCE_MAGIC);
    (void)len;
    if (is_write) {
        // Limited to the buffer's own length, as the caller's access_len could otherwise read past
        // its end.
        address_space_write(as, bounce->addr, MEMTXATTRS_UNSPECIFIED, bounce->buffer,
                            std::min(access_len, bounce->len));
    }
    // Gives back what map reserved, taken from the header and not from the caller's len.
    __atomic_sub_fetch(&as->bounce_buffer_size, bounce->len, __ATOMIC_SEQ_CST);
    bounce->magic = ~BOUNCE_MAGIC;
    memory_region_unref(bounce->mr);
    g_free(bounce);
    // The budget has to be visible as released before the client list is read;
    // address_space_register_map_client does these steps in the opposite order.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    yavo_mutex_lock(&as->map_client_list_lock);
    address_space_notify_map_clients_locked(as);
    yavo_mutex_unlock(&as->map_client_list_lock);
}

void *physical_memory_map(hwaddr addr, hwaddr *plen, bool is_write)
{
    return address_space_map(&address_space_memory, addr, plen, is_write, MEMTXATTRS_UNSPECIFIED);
}

void physical_memory_unmap(void *buffer, hwaddr len, bool is_write, hwaddr access_len)
{
    address_space_unmap(&address_space_memory, buffer, len, is_write, access_len);
}

// ---------------------------------------------------------------------------
// Range caches

int64_t address_space_cache_init(AddressRangeCache *cache, GuestAddressSpace *as, hwaddr addr,
                                 hwaddr len, bool is_write)
{
    // The length may be cut at the top of the address space, but from a nonzero length at least
    // one byte remains.
    assert(len > 0);
    len = clamp_to_top(addr, len);
    // This reference is held until address_space_cache_destroy, so the cache goes on using the
    // same view and its sections even after the memory map has changed.
    FlatView *fv = address_space_get_flatview(as);
    cache->fv = fv;
    cache->is_write = is_write;
    AddressDispatch *d = fv->dispatch;
    MemoryRegionSlice *section;
    {
        RCU_READ_LOCK_GUARD();
        section = address_space_lookup_region(d, addr, true);
        cache->mrs = *section;
    }
    hwaddr xlat = addr - section->offset_within_address_space + section->offset_within_region;
    cache->xlat = xlat;
    // Bytes left in the section after the address: a section of size 0x4000 at region offset
    // 0x2000 and an xlat of 0x5000 leave 0x1000.
    Int128 room = cache->mrs.size - (Int128)(xlat - cache->mrs.offset_within_region);
    hwaddr l = (Int128)len < room ? len : (hwaddr)room;
    MemoryRegion *mr = cache->mrs.mr;
    memory_region_ref(mr);
    // A cache for writing over a read-only view gets no pointer, so its writes go the slow way,
    // where write_target refuses them.
    if (memory_access_is_direct(mr, is_write, MEMTXATTRS_UNSPECIFIED) &&
        !(is_write && cache->mrs.readonly)) {
        RCU_READ_LOCK_GUARD();
        hwaddr first = l;
        // Sections that follow on in the same region are joined, so the cache can be longer than
        // the first section.
        l = flatview_extend_translation(fv, addr, len, mr, xlat, first, is_write,
                                        MEMTXATTRS_UNSPECIFIED);
        cache->ptr = (uint8_t *)yavo_ram_ptr_length(mr->ram_block, xlat, &l, true);
    } else {
        cache->ptr = nullptr;
    }
    // Can be less than was asked for; callers must compare the returned length with what they
    // need.
    cache->len = l;
    return (int64_t)l;
}

void address_space_cache_invalidate(AddressRangeCache *cache, hwaddr addr, hwaddr access_len)
{
    assert(cache->is_write);
    // Needed after writes through the direct pointer, with addr counted from the start of the
    // cache. Slow writes to RAM mark their bytes themselves.
    if (cache->ptr) {
        invalidate_and_set_dirty(cache->mrs.mr, addr + cache->xlat, access_len);
    }
}

void address_space_cache_destroy(AddressRangeCache *cache)
{
    // A null region marks a cache that holds nothing, so a second call returns here without
    // dropping the references twice.
    if (!cache->mrs.mr) {
        return;
    }
    memory_region_unref(cache->mrs.mr);
    flatview_unref(cache->fv);
    cache->mrs.mr = nullptr;
    cache->fv = nullptr;
}

// The region and offset a slow cached access reaches: through the IOMMU
// when the cached region is one.
static MemoryRegion *cache_target(AddressRangeCache *cache, hwaddr addr, hwaddr *mr_addr,
                                  hwaddr *len, bool is_write, MemAccessAttrs attrs)
{
    *mr_addr = cache->xlat + addr;
    IommuRegion *iommu = memory_region_get_iommu(cache->mrs.mr);
    if (!iommu) {
        // No further lookup is needed: the section was resolved when the cache was set up, and
        // just its read-only flag still matters.
        return is_write ? write_target(&cache->mrs, attrs) : cache->mrs.mr;
    }
    GuestAddressSpace *as = nullptr;
    RCU_READ_LOCK_GUARD();
    return address_space_translate_iommu(iommu, mr_addr, len, nullptr, is_write, true, &as, attrs).mr;
}

MemAccessResult address_space_read_cached_slow(AddressRangeCache *cache, hwaddr addr, void *buf,
                                               hwaddr len)
{
    // For caches without a direct pointer; address_space_cache_init leaves ptr null when the
    // region cannot simply be copied from.
    assert(!cache->ptr);
    MemAccessResult result = MEMTX_OK;
    hwaddr mr_addr, span = len;
    MemoryRegion *mr = cache_target(cache, addr, &mr_addr, &span, false, MEMTXATTRS_UNSPECIFIED);
    uint8_t *p = (uint8_t *)buf;
    while (len) {
        hwaddr l = len;
        // read_step lowers l to the size it handled, so a device read is split into accesses the
        // region accepts and their errors are combined.
        result |= read_step(MEMTXATTRS_UNSPECIFIED, p, len, mr_addr, &l, mr);
        len -= l;
        p += l;
        mr_addr += l;
    }
    return result;
}

MemAccessResult address_space_write_cached_slow(AddressRangeCache *cache, hwaddr addr,
                                                const void *buf, hwaddr len)
{
    assert(!cache->ptr);
    MemAccessResult result = MEMTX_OK;
    hwaddr mr_addr, span = len;
    MemoryRegion *mr = cache_target(cache, addr, &mr_addr, &span, true, MEMTXATTRS_UNSPECIFIED);
    const uint8_t *p = (const uint8_t *)buf;
    while (len) {
        hwaddr l = len;
        // Uses the step of the uncached path, so refused writes, locking and dirty marks work the
        // same for cached accesses.
        result |= write_step(MEMTXATTRS_UNSPECIFIED, p, mr_addr, &l, mr);
        len -= l;
        p += l;
        mr_addr += l;
    }
    return result;
}

// Cached versions of the loads and stores, with addr relative to the start of the cache. l is what
// the cache still holds from there, or 0 past its end: with a length of 6, a 4-byte access at 4
// gets l = 2 and is dispatched instead of going through a pointer.
#define MEMORY_LDST_CACHED_DEFINE(LD, ST, TYPE, OP)                                          \
    TYPE address_space_##LD##_cached_slow(AddressRangeCache *cache, hwaddr addr,             \
                                          MemAccessAttrs attrs, MemAccessResult *result)     \
    {                                                                                        \
        assert(!cache->ptr);                                                                 \
        hwaddr l = cache->len > addr ? cache->len - addr : 0, a;                             \
        MemoryRegion *mr = cache_target(cache, addr, &a, &l, false, attrs);                  \
        return (TYPE)load_on(mr, a, l, OP, attrs, result);                                   \
    }                                                                                        \
    void address_space_##ST##_cached_slow(AddressRangeCache *cache, hwaddr addr, TYPE val,   \
                                          MemAccessAttrs attrs, MemAccessResult *result)     \
    {                                                                                        \
        assert(!cache->ptr);                                                                 \
        hwaddr l = cache->len > addr ? cache->len - addr : 0, a;                             \
        MemoryRegion *mr = cache_target(cache, addr, &a, &l, true, attrs);                   \
        store_on(mr, a, l, val, OP, attrs, result);                                          \
    }

// Plain and _le names expand to the same operations; the _be ones add MO_BSWAP.
MEMORY_LDST_CACHED_DEFINE(ldub, stb, uint32_t, MO_8)
MEMORY_LDST_CACHED_DEFINE(lduw, stw, uint32_t, MO_16)
MEMORY_LDST_CACHED_DEFINE(ldl, stl, uint32_t, MO_32)
MEMORY_LDST_CACHED_DEFINE(ldq, stq, uint64_t, MO_64)
MEMORY_LDST_CACHED_DEFINE(lduw_le, stw_le, uint32_t, MO_16)
MEMORY_LDST_CACHED_DEFINE(ldl_le, stl_le, uint32_t, MO_32)
MEMORY_LDST_CACHED_DEFINE(ldq_le, stq_le, uint64_t, MO_64)
MEMORY_LDST_CACHED_DEFINE(lduw_be, stw_be, uint32_t, MO_16 | MO_BSWAP)
MEMORY_LDST_CACHED_DEFINE(ldl_be, stl_be, uint32_t, MO_32 | MO_BSWAP)
MEMORY_LDST_CACHED_DEFINE(ldq_be, stq_be, uint64_t, MO_64 | MO_BSWAP)
