// Guest loads and stores to a page that several small device regions share
// (an MSI-X table and its pending-bit array in one page of a BAR): the soft
// TLB filled through the memory API sends each access to the region at its
// offset, and keeps doing so after the topology changed under the entry.
#include <gtest/gtest.h>

#include <vector>

#include "system/memory.h"
#include "util/bql.h"
#include "util/module.h"
#include "util/rcu.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/accel_test_util.h"
#include "accel/tcg/cputlb-fill.h"
#include "tcg/tcg-ldst.h"

namespace {

constexpr uint64_t kPage = 0xfe000000;  // guest-physical and virtual

struct Access {
    int region;
    bool write;
    uint64_t offset;
    unsigned size;
    uint64_t value;
    bool operator==(const Access &o) const
    {
        return region == o.region && write == o.write && offset == o.offset && size == o.size &&
               value == o.value;
    }
};
std::vector<Access> accesses;

// Each region answers (id << 24) | offset.
uint64_t dev_read(void *opaque, hwaddr addr, unsigned size)
{
    int id = (int)(intptr_t)opaque;
    accesses.push_back({id, false, addr, size, 0});
    return ((uint64_t)id << 24) | addr;
}
void dev_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    accesses.push_back({(int)(intptr_t)opaque, true, addr, size, data});
}
const MemoryRegionAccessOps dev_ops = {dev_read, dev_write, nullptr, nullptr, 0,
                                       {1, 8, false, nullptr}, {1, 8, false}};

TcgVcpu *fill_cpu;

bool fill(void *, uint64_t addr, int, int, int mmu_idx, bool, uintptr_t)
{
    tlb_set_page(fill_cpu, addr & TARGET_PAGE_MASK, addr & TARGET_PAGE_MASK, 7, mmu_idx,
                 TARGET_PAGE_SIZE);
    return true;
}
void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    abort();
}
const TlbTargetHooks hooks = {fill, unaligned};

class SplitPageMmio : public ::testing::Test {
protected:
    TestTlbCpu c{&hooks};
    TcgVcpu v{};
    // Kept allocated: deferred work of the memory API may reach them.
    MemoryRegion *root = new MemoryRegion();
    MemoryRegion *table = new MemoryRegion(), *pba = new MemoryRegion(), *late = new MemoryRegion();
    GuestAddressSpace *as = new GuestAddressSpace();

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        memory_region_init(root, nullptr, "root", UINT64_MAX);
        memory_region_init_io(table, nullptr, &dev_ops, (void *)1, "msix-table", 0x800);
        memory_region_init_io(pba, nullptr, &dev_ops, (void *)2, "msix-pba", 0x10);
        memory_region_init_io(late, nullptr, &dev_ops, (void *)3, "late", 0x100);
        memory_region_add_subregion(root, kPage, table);
        memory_region_add_subregion(root, kPage + 0x800, pba);
        address_space_init(as, root, "split-page");
        bql_unlock();
        v.env = &c.cpu->env;
        v.as = as;
        fill_cpu = &v;
        accesses.clear();
    }
    void TearDown() override
    {
        fill_cpu = nullptr;
        bql_lock();
        address_space_destroy(as);
        bql_unlock();
        drain_call_rcu();
    }
public:
    uint64_t load(uint64_t off, unsigned size)
    {
        uint32_t oi = make_memop_idx(size_memop(size), 0);
        switch (size) {
        case 1: return cpu_ldb_mmu(v.env, kPage + off, oi, 0);
        case 2: return cpu_ldw_mmu(v.env, kPage + off, oi, 0);
        case 4: return cpu_ldl_mmu(v.env, kPage + off, oi, 0);
        default: return cpu_ldq_mmu(v.env, kPage + off, oi, 0);
        }
    }
    void store(uint64_t off, unsigned size, uint64_t val)
    {
        uint32_t oi = make_memop_idx(size_memop(size), 0);
        switch (size) {
        case 1: cpu_stb_mmu(v.env, kPage + off, (uint8_t)val, oi, 0); break;
        case 2: cpu_stw_mmu(v.env, kPage + off, (uint16_t)val, oi, 0); break;
        case 4: cpu_stl_mmu(v.env, kPage + off, (uint32_t)val, oi, 0); break;
        default: cpu_stq_mmu(v.env, kPage + off, val, oi, 0); break;
        }
    }
    // A topology change without a TLB flush, its old flat view freed.
    void change(const std::function<void()> &f)
    {
        bql_lock();
        memory_region_transaction_begin();
        f();
        memory_region_transaction_commit();
        bql_unlock();
        drain_call_rcu();
    }
};

struct Case {
    uint64_t page_off;
    unsigned size;
    int region;  // 0: no region (reads give 0, writes go nowhere)
    uint64_t region_off;
};
const Case kLayout[] = {
    {0x000, 4, 1, 0x000}, {0x00c, 4, 1, 0x00c}, {0x7f8, 8, 1, 0x7f8}, {0x800, 8, 2, 0x000},
    {0x808, 4, 2, 0x008}, {0x80f, 1, 2, 0x00f}, {0x810, 4, 0, 0},     {0xffc, 4, 0, 0},
};

void expect_reaches(SplitPageMmio *t, const Case &k)
{
    SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << k.page_off);
    accesses.clear();
    uint64_t got = t->load(k.page_off, k.size);
    uint64_t mask = k.size == 8 ? ~0ull : (1ull << (8 * k.size)) - 1;
    uint64_t stored = 0x5a5a5a5a5a5a5a5aull & mask;
    t->store(k.page_off, k.size, stored);
    if (k.region == 0) {
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(accesses.empty());
        return;
    }
    EXPECT_EQ(got, (((uint64_t)k.region << 24) | k.region_off) & mask);
    std::vector<Access> want = {{k.region, false, k.region_off, k.size, 0},
                                {k.region, true, k.region_off, k.size, stored}};
    EXPECT_TRUE(accesses == want);
}

TEST_F(SplitPageMmio, EachAccessReachesTheRegionAtItsOffset)
{
    for (const Case &k : kLayout) {
        expect_reaches(this, k);
    }
    // One fill served the page: the offsets were told apart per access.
    SoftTlbFast *f = tlb_fast(&c.cpu->tlb, 0);
    EXPECT_EQ(f->entries[tlb_index(f, kPage)].cmp_read & TARGET_PAGE_MASK, kPage);
}

TEST_F(SplitPageMmio, AnEntryFollowsTheTopologyAfterItWasFilled)
{
    expect_reaches(this, {0x808, 4, 2, 0x008});
    // The array moves up, a third region takes the gap; the old flat view
    // (and its dispatch of the page) is gone.
    change([&] {
        memory_region_del_subregion(root, pba);
        memory_region_add_subregion(root, kPage + 0xc00, pba);
        memory_region_add_subregion(root, kPage + 0x800, late);
    });
    const Case moved[] = {
        {0x004, 4, 1, 0x004}, {0x800, 4, 3, 0x000}, {0x8fc, 4, 3, 0x0fc},
        {0x900, 4, 0, 0},     {0xc08, 8, 2, 0x008}, {0xc10, 1, 0, 0},
    };
    for (const Case &k : moved) {
        expect_reaches(this, k);
    }
}

}  // namespace
