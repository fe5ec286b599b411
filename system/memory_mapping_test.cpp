// Guest RAM block lists from system memory, and the merge and filter rules
// of mapping lists.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "system/memory-mapping.h"
#include "system/memory.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"

namespace {

using Triple = std::tuple<hwaddr, hwaddr, ram_addr_t>;

// Collects the entries in link order, so one comparison against a vector checks contents and
// ordering together. The separate count in num is not read here; the tests check it themselves.
std::vector<Triple> mappings(const GuestMappingList &l)
{
    std::vector<Triple> out;
    for (GuestMapping *m = l.head; m; m = m->next) {
        out.emplace_back(m->phys_addr, m->virt_addr, m->length);
    }
    return out;
}

// A fresh list takes the adds of a case in order. In the second case 0x2000 maps to 0x6000 and
// 0x1000 to 0x5000, both an offset of 0x4000, so the entries join and the start drops to 0x1000.
// In the third the offsets are 0x4000 and 0x7800, so the two stay separate although they overlap
// physically from 0x1800 to 0x2000.
TEST(MemoryMapping, MergeRules)
{
    struct Case {
        const char *name;
        std::vector<Triple> adds;
        std::vector<Triple> want;
    } cases[] = {
        {"contiguous after", {{0x1000, 0x5000, 0x1000}, {0x2000, 0x6000, 0x1000}},
         {{0x1000, 0x5000, 0x2000}}},
        {"overlapping before moves the start down",
         {{0x2000, 0x6000, 0x1000}, {0x1000, 0x5000, 0x1000}}, {{0x1000, 0x5000, 0x2000}}},
        {"disagreeing offsets stay apart", {{0x1000, 0x5000, 0x1000}, {0x1800, 0x9000, 0x1000}},
         {{0x1000, 0x5000, 0x1000}, {0x1800, 0x9000, 0x1000}}},
        {"sorted by physical address", {{0x9000, 0, 0x1000}, {0x1000, 0, 0x10}},
         {{0x1000, 0, 0x10}, {0x9000, 0, 0x1000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuestMappingList l;
        memory_mapping_list_init(&l);
        for (auto [p, v, n] : c.adds) {
            memory_mapping_list_add_merge_sorted(&l, p, v, n);
        }
        EXPECT_EQ(mappings(l), c.want);
        EXPECT_EQ(l.num, c.want.size());
        memory_mapping_list_free(&l);
        // Freeing also resets the count, so the list reads as empty afterwards.
        EXPECT_EQ(l.num, 0u);
    }
}

// The window covers 0x1000 to 0x2000. The first mapping loses 0x1000 at both ends, and its virtual
// start moves up with the physical one, from 0x8000 to 0x9000. The second starts at 0x10000,
// outside the window, and is dropped.
TEST(MemoryMapping, FilterCutsToTheWindow)
{
    GuestMappingList l;
    memory_mapping_list_init(&l);
    memory_mapping_list_add_merge_sorted(&l, 0x0, 0x8000, 0x3000);
    memory_mapping_list_add_merge_sorted(&l, 0x10000, 0, 0x1000);
    memory_mapping_filter(&l, 0x1000, 0x1000);
    std::vector<Triple> want = {Triple{0x1000, 0x9000, 0x1000}};
    EXPECT_EQ(mappings(l), want);
    EXPECT_EQ(l.num, 1u);
    memory_mapping_list_free(&l);
}

class GuestRamBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        // System memory outlives a single test, so it is created just once per process, and
        // TearDown has to take out what the test mapped.
        if (!get_system_memory()) {
            machine_memory_init();
        }
    }
    void TearDown() override
    {
        for (MemoryRegion *mr : mapped_) {
            memory_region_del_subregion(get_system_memory(), mr);
        }
        // add() puts new regions at the front, so aliases give up their reference before the RAM
        // they were made from.
        for (MemoryRegion *mr : regions_) {
            object_unref(OBJECT(mr));
        }
        // Flat views that are being retired can hold regions until their RCU callbacks have run.
        // The storage is therefore deleted after the drain, which runs with the lock released.
        bql_unlock();
        drain_call_rcu();
        for (MemoryRegion *mr : regions_) {
            delete mr;
        }
    }
    // Takes over the region for TearDown. HWADDR_MAX as the address means keep it but leave it
    // unmapped.
    MemoryRegion *add(MemoryRegion *mr, hwaddr addr)
    {
        regions_.insert(regions_.begin(), mr);
        if (addr != HWADDR_MAX) {
            memory_region_add_subregion(get_system_memory(), addr, mr);
            mapped_.push_back(mr);
        }
        return mr;
    }
    std::vector<MemoryRegion *> regions_, mapped_;
};

uint64_t io_read(void *, hwaddr, unsigned)
{
    return 0;
}

void io_write(void *, hwaddr, uint64_t, unsigned)
{
}

const MemoryRegionAccessOps io_ops = {
    .read = io_read,
    .write = io_write,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

TEST_F(GuestRamBlocks, RamIsCollectedAndJoined)
{
    auto *ram = new MemoryRegion();
    memory_region_init_ram(ram, nullptr, "ram", 0x4000, &error_abort);
    // The backing RAM itself stays unmapped, so the guest sees it through the two aliases below.
    add(ram, HWADDR_MAX);
    // Two aliases of one region, contiguous in guest and host: one block.
    auto *lo = new MemoryRegion();
    auto *hi = new MemoryRegion();
    memory_region_init_alias(lo, nullptr, "lo", ram, 0, 0x2000);
    memory_region_init_alias(hi, nullptr, "hi", ram, 0x2000, 0x2000);
    add(lo, 0x100000);
    add(hi, 0x102000);
    // The same layout from two regions: two blocks.
    auto *a = new MemoryRegion();
    auto *b = new MemoryRegion();
    memory_region_init_ram(a, nullptr, "a", 0x1000, &error_abort);
    memory_region_init_ram(b, nullptr, "b", 0x1000, &error_abort);
    add(a, 0x200000);
    add(b, 0x201000);
    auto *rom = new MemoryRegion();
    memory_region_init_rom(rom, nullptr, "rom", 0x1000, &error_abort);
    add(rom, 0x300000);
    auto *romd = new MemoryRegion();
    memory_region_init_rom_device(romd, nullptr, &io_ops, nullptr, "flash", 0x1000, &error_abort);
    add(romd, 0x400000);
    auto *mmio = new MemoryRegion();
    memory_region_init_io(mmio, nullptr, &io_ops, nullptr, "mmio", 0x1000);
    add(mmio, 0x500000);

    GuestRamBlockList blocks;
    guest_phys_blocks_init(&blocks);
    guest_phys_blocks_append(&blocks);
    std::vector<std::pair<hwaddr, hwaddr>> got;
    for (GuestRamBlock *blk = blocks.head; blk; blk = blk->next) {
        got.emplace_back(blk->target_start, blk->target_end);
    }
    // The aliases meet at 0x102000 and their offsets meet at 0x2000, giving one block up to
    // 0x104000. ROM is listed, while the ROM device at 0x400000 and the MMIO region at 0x500000
    // are not.
    std::vector<std::pair<hwaddr, hwaddr>> want = {
        {0x100000, 0x104000}, {0x200000, 0x201000}, {0x201000, 0x202000}, {0x300000, 0x301000}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(blocks.head->host_addr, (uint8_t *)memory_region_get_ram_ptr(ram));

    // Without paging every block maps to itself.
    GuestMappingList maps;
    memory_mapping_list_init(&maps);
    ASSERT_TRUE(yavo_get_guest_memory_mapping(&maps, &blocks, &error_abort));
    // There is one mapping per block, with length end minus start: 0x104000 - 0x100000 = 0x4000.
    // The entries at 0x200000 and 0x201000 stay apart here, although
    // memory_mapping_list_add_merge_sorted would join two such neighbours.
    std::vector<Triple> identity = {{0x100000, 0x100000, 0x4000},
                                    {0x200000, 0x200000, 0x1000},
                                    {0x201000, 0x201000, 0x1000},
                                    {0x300000, 0x300000, 0x1000}};
    EXPECT_EQ(mappings(maps), identity);
    memory_mapping_list_free(&maps);
    guest_phys_blocks_free(&blocks);
}

}  // namespace
