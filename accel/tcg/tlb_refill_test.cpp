// Refills of the soft TLB through the memory API: a page installed right
// after another page of its own RAM section (which the refill may answer
// from the section it found last) gets the entry it gets right after a page
// of another section, for every kind of page; the single-page clean query
// answers as the general range query does.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "system/memory.h"
#include "system/physmem.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/module.h"
#include "util/rcu.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/accel_test_util.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/watchpoint.h"

namespace {

constexpr uint64_t kRamA = 0x100000;   // 16 pages
constexpr uint64_t kRom = 0x200000;    // 4 pages
constexpr uint64_t kAlias = 0x300000;  // read-only view of RAM A's pages 4-7
constexpr uint64_t kDev = 0x400000;    // one page of device memory
constexpr uint64_t kRamB = 0x500000;   // 2 pages, a device in the second one
constexpr uint64_t kMoved = 0x1000000;  // where RAM A goes when it moves
constexpr uint64_t kVirt = 0x40000000;  // virtual = physical + kVirt

uint64_t dev_read(void *, hwaddr, unsigned)
{
    return 0;
}
void dev_write(void *, hwaddr, uint64_t, unsigned)
{
}
const MemoryRegionAccessOps dev_ops = {dev_read, dev_write, nullptr, nullptr, 0,
                                       {1, 8, false, nullptr}, {1, 8, false}};

bool no_fill(void *, uint64_t, int, int, int, bool, uintptr_t)
{
    abort();
}
void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    abort();
}
const TlbTargetHooks hooks = {no_fill, unaligned};

struct Installed {
    SoftTlbEntry e;
    SoftTlbEntryFull full;
};

class TlbRefill : public ::testing::Test {
protected:
    TestTlbCpu c{&hooks};
    TcgVcpu v{};
    // Kept allocated: deferred work of the memory API may reach them.
    MemoryRegion *root = new MemoryRegion(), *ram_a = new MemoryRegion(), *rom = new MemoryRegion();
    MemoryRegion *alias = new MemoryRegion(), *dev = new MemoryRegion(), *ram_b = new MemoryRegion();
    MemoryRegion *small = new MemoryRegion(), *late = new MemoryRegion();
    GuestAddressSpace *as = new GuestAddressSpace();
    std::vector<uint8_t> host_a = std::vector<uint8_t>(16 * TARGET_PAGE_SIZE);
    std::vector<uint8_t> host_b = std::vector<uint8_t>(2 * TARGET_PAGE_SIZE);

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        memory_region_init(root, nullptr, "root", UINT64_MAX);
        memory_region_init_ram_ptr(ram_a, nullptr, "ram-a", host_a.size(), host_a.data());
        ASSERT_TRUE(memory_region_init_rom(rom, nullptr, "rom", 4 * TARGET_PAGE_SIZE, nullptr));
        memory_region_init_alias(alias, nullptr, "ro-view", ram_a, 4 * TARGET_PAGE_SIZE,
                                 4 * TARGET_PAGE_SIZE);
        memory_region_set_readonly(alias, true);
        memory_region_init_io(dev, nullptr, &dev_ops, nullptr, "dev", TARGET_PAGE_SIZE);
        memory_region_init_ram_ptr(ram_b, nullptr, "ram-b", host_b.size(), host_b.data());
        memory_region_init_io(small, nullptr, &dev_ops, nullptr, "small", 0x100);
        memory_region_init_io(late, nullptr, &dev_ops, nullptr, "late", TARGET_PAGE_SIZE);
        memory_region_add_subregion(root, kRamA, ram_a);
        memory_region_add_subregion(root, kRom, rom);
        memory_region_add_subregion(root, kAlias, alias);
        memory_region_add_subregion(root, kDev, dev);
        memory_region_add_subregion(root, kRamB, ram_b);
        memory_region_add_subregion_overlap(root, kRamB + TARGET_PAGE_SIZE + 0x800, small, 1);
        address_space_init(as, root, "refill");
        bql_unlock();
        v.env = &c.cpu->env;
        v.as = as;
    }
    void TearDown() override
    {
        bql_lock();
        address_space_destroy(as);
        bql_unlock();
        drain_call_rcu();
    }

    // The entry of physical page PHYS (mapped at PHYS + kVirt) installed
    // right after the page BEFORE.
    Installed refill(uint64_t phys, uint64_t before)
    {
        tlb_flush(&c.cpu->tlb, &c.jc);
        tlb_set_page(&v, before + kVirt, before, 7, 0, TARGET_PAGE_SIZE);
        tlb_set_page(&v, phys + kVirt, phys, 7, 0, TARGET_PAGE_SIZE);
        SoftTlbFast *f = tlb_fast(&c.cpu->tlb, 0);
        uint64_t i = tlb_index(f, phys + kVirt);
        return {f->entries[i], c.cpu->tlb.d[0].full[i]};
    }
    ram_addr_t ram_addr(uint64_t phys)
    {
        return memory_region_get_ram_addr(ram_a) + (phys - kRamA);
    }
};

void expect_same(const Installed &a, const Installed &b)
{
    EXPECT_EQ(a.e.cmp_read, b.e.cmp_read);
    EXPECT_EQ(a.e.cmp_write, b.e.cmp_write);
    EXPECT_EQ(a.e.cmp_code, b.e.cmp_code);
    EXPECT_EQ(a.e.host_addend, b.e.host_addend);
    EXPECT_EQ(a.full.slice, b.full.slice);
    EXPECT_EQ(a.full.iotlb_delta, b.full.iotlb_delta);
    EXPECT_EQ(0, memcmp(&a.full, &b.full, sizeof(a.full)));
}

TEST_F(TlbRefill, APageAfterItsNeighbourGetsTheEntryItGetsAfterAnotherSection)
{
    enum Prep { kPlain, kLogged, kWriteWatch, kReadWatch };
    struct Case {
        const char *name;
        uint64_t phys, neighbour, other;
        Prep prep;
        uint32_t read_flags, write_flags;  // flags expected for loads and stores
        uint64_t host;                     // expected host address of the page, 0 for none
    };
    uint8_t *a = host_a.data();
    const uint32_t mmio = TLBF_MMIO;
    const Case cases[] = {
        {"RAM", kRamA + 0x5000, kRamA + 0x4000, kRamB, kPlain, 0, 0, (uint64_t)(a + 0x5000)},
        {"RAM, first page", kRamA, kRamA + 0x1000, kRom, kPlain, 0, 0, (uint64_t)a},
        {"RAM, last page", kRamA + 0xf000, kRamA + 0xe000, kRom, kPlain, 0, 0,
         (uint64_t)(a + 0xf000)},
        {"RAM, second section", kRamB, kRamA + 0x3000, kRamA + 0x3000, kPlain, 0, 0,
         (uint64_t)host_b.data()},
        {"RAM a dirty-log client took", kRamA + 0x6000, kRamA + 0x7000, kRamB, kLogged, 0,
         TLBF_NOT_DIRTY, (uint64_t)(a + 0x6000)},
        {"RAM under a write watchpoint", kRamA + 0x8000, kRamA + 0x9000, kRamB, kWriteWatch, 0,
         TLBF_WATCHPOINT, (uint64_t)(a + 0x8000)},
        {"RAM under a read watchpoint", kRamA + 0xa000, kRamA + 0x9000, kRamB, kReadWatch,
         TLBF_WATCHPOINT, 0, (uint64_t)(a + 0xa000)},
        {"ROM", kRom + 0x1000, kRom, kRamA, kPlain, 0, TLBF_DISCARD_WRITE, 1},
        {"read-only view of RAM", kAlias + 0x2000, kAlias + 0x1000, kRamA + 0x6000, kPlain, 0,
         TLBF_DISCARD_WRITE, (uint64_t)(a + 0x6000)},
        {"the RAM behind that view", kRamA + 0x6000, kAlias + 0x2000, kRamB, kPlain, 0, 0,
         (uint64_t)(a + 0x6000)},
        {"device", kDev, kRamA + 0xf000, kRamB, kPlain, mmio, mmio, 0},
        {"page split by a device", kRamB + 0x1000, kRamB, kRamA, kPlain, mmio, mmio, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        VcpuWatchpoint *wp = nullptr;
        if (k.prep == kLogged) {
            physical_memory_test_and_clear_dirty(ram_addr(k.phys), TARGET_PAGE_SIZE,
                                                 DIRTY_MEMORY_MIGRATION, nullptr);
        } else if (k.prep != kPlain) {
            ASSERT_EQ(cpu_watchpoint_insert(&v, k.phys + kVirt + 0x10, 4,
                                            k.prep == kWriteWatch ? BP_MEM_WRITE : BP_MEM_READ,
                                            &wp),
                      0);
        }
        Installed cold = refill(k.phys, k.other);
        Installed warm = refill(k.phys, k.neighbour);
        Installed again = refill(k.phys, k.neighbour);
        expect_same(cold, warm);
        expect_same(cold, again);
        uint64_t page = k.phys + kVirt;
        auto cmp = [&](uint32_t flags) {
            return page | (flags & TLBF_COMPARE_MASK) | ((flags & TLBF_SLOW_MASK) ? TLBF_FORCE_SLOW : 0);
        };
        // A page whose loads take the slow path sends stores there too: a
        // load with write intent checks the write comparator.
        uint64_t want_write = cmp(k.write_flags);
        if ((cmp(k.read_flags) & ~TARGET_PAGE_MASK) && !(want_write & ~TARGET_PAGE_MASK)) {
            want_write |= TLBF_FORCE_SLOW;
        }
        EXPECT_EQ(warm.e.cmp_read, cmp(k.read_flags));
        EXPECT_EQ(warm.e.cmp_write, want_write);
        EXPECT_EQ(warm.full.slow_bits[ACCESS_LOAD], k.read_flags & TLBF_SLOW_MASK);
        EXPECT_EQ(warm.full.slow_bits[ACCESS_STORE], k.write_flags & TLBF_SLOW_MASK);
        EXPECT_EQ(warm.full.phys_base, k.phys);
        if (k.host == 1) {
            EXPECT_EQ(warm.e.host_addend + page,
                      (uint64_t)memory_region_get_ram_ptr(rom) + (k.phys - kRom));
        } else if (k.host) {
            EXPECT_EQ(warm.e.host_addend + page, k.host);
        }
        if (k.prep == kLogged) {
            physical_memory_set_dirty_range(ram_addr(k.phys), TARGET_PAGE_SIZE,
                                            DIRTY_CLIENTS_NOCODE);
        }
        if (wp) {
            cpu_watchpoint_remove_by_ref(&v, wp);
        }
    }
}

TEST_F(TlbRefill, AChangedMemoryMapIsSeenByTheNextRefill)
{
    const uint64_t p = kRamA + 0x5000;
    // A device laid over a page of the section found last.
    Installed before = refill(p, p - TARGET_PAGE_SIZE);
    EXPECT_EQ(before.full.slice, (void *)ram_a);
    bql_lock();
    memory_region_add_subregion_overlap(root, p, late, 2);
    bql_unlock();
    Installed over = refill(p, p - TARGET_PAGE_SIZE);
    EXPECT_EQ(over.full.slice, (void *)late);
    EXPECT_EQ(over.e.cmp_read, (p + kVirt) | TLBF_FORCE_SLOW);
    EXPECT_EQ(over.full.slow_bits[ACCESS_LOAD], TLBF_MMIO);
    // Its neighbours are RAM still, in sections of the new view.
    Installed next = refill(p + TARGET_PAGE_SIZE, p - TARGET_PAGE_SIZE);
    EXPECT_EQ(next.e.host_addend + p + TARGET_PAGE_SIZE + kVirt,
              (uint64_t)(host_a.data() + 0x6000));
    // Taken away again: the page is RAM, whatever came before it.
    bql_lock();
    memory_region_del_subregion(root, late);
    bql_unlock();
    Installed after = refill(p, p - TARGET_PAGE_SIZE);
    expect_same(before, after);
    // The RAM section moved: the same physical page now belongs to nobody.
    bql_lock();
    memory_region_del_subregion(root, ram_a);
    memory_region_add_subregion(root, kMoved, ram_a);
    bql_unlock();
    Installed gone = refill(p, kRamB);
    EXPECT_EQ(gone.e.cmp_read, (p + kVirt) | TLBF_FORCE_SLOW);
    EXPECT_EQ(gone.full.slow_bits[ACCESS_LOAD], TLBF_MMIO);
    EXPECT_NE(gone.full.slice, (void *)ram_a);
    Installed moved = refill(kMoved + 0x5000, kMoved + 0x4000);
    EXPECT_EQ(moved.e.host_addend + kMoved + 0x5000 + kVirt, (uint64_t)(host_a.data() + 0x5000));
}

TEST_F(TlbRefill, TheSlicesOfASectionFoundLastAreThoseOfTheGeneralTranslation)
{
    const uint64_t pages[] = {kRamA, kRamA + 0x1000, kRamA + 0xf000, kRom + 0x3000, kAlias,
                              kAlias + 0x3000, kRamB, kRamA + 0x7000};
    for (uint64_t p : pages) {
        SCOPED_TRACE(testing::Message() << std::hex << p);
        RCU_READ_LOCK_GUARD();
        for (int round = 0; round < 2; round++) {
            hwaddr xlat = 0, len = TARGET_PAGE_SIZE;
            MemoryRegionSlice s = address_space_translate_for_tlb(as, p, &xlat, &len, {});
            hwaddr gxlat = 0, glen = TARGET_PAGE_SIZE;
            MemoryRegionSlice g = address_space_translate_slice(as, p, &gxlat, &glen, false, {});
            EXPECT_EQ(s.mr, g.mr);
            EXPECT_EQ(xlat, gxlat);
            EXPECT_EQ(len, glen);
            EXPECT_EQ(s.readonly, g.readonly);
            EXPECT_EQ(s.offset_within_region, g.offset_within_region);
            EXPECT_EQ(s.offset_within_address_space, g.offset_within_address_space);
            EXPECT_TRUE(s.size == g.size);
        }
    }
}

TEST_F(TlbRefill, TheCleanQueryOfOnePageAnswersAsTheRangeQuery)
{
    const ram_addr_t pages[] = {ram_addr(kRamA), ram_addr(kRamA + 0x9000),
                                ram_addr(kRamA + 0xf000)};
    for (ram_addr_t page : pages) {
        for (unsigned dirty = 0; dirty < 8; dirty++) {
            for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
                if (dirty & (1u << c)) {
                    physical_memory_set_dirty_range(page, TARGET_PAGE_SIZE, (uint8_t)(1u << c));
                } else {
                    physical_memory_test_and_clear_dirty(page, TARGET_PAGE_SIZE, c, nullptr);
                }
            }
            for (unsigned mask = 0; mask < 8; mask++) {
                for (ram_addr_t at : {page, page + 0x123, page + (ram_addr_t)TARGET_PAGE_SIZE - 1}) {
                    SCOPED_TRACE(testing::Message() << "page " << std::hex << page << " at "
                                                    << at << " dirty " << dirty << " mask "
                                                    << mask);
                    uint8_t range =
                        physical_memory_range_includes_clean(page, TARGET_PAGE_SIZE, (uint8_t)mask);
                    RCU_READ_LOCK_GUARD();
                    EXPECT_EQ(physical_memory_page_includes_clean(at, (uint8_t)mask), range);
                    EXPECT_EQ(range, mask & ~dirty);
                }
            }
        }
        physical_memory_set_dirty_range(page, TARGET_PAGE_SIZE, DIRTY_CLIENTS_ALL);
    }
}

}  // namespace
