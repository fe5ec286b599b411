// Empty regions and the rebuild of the memory map: adding, moving or
// removing a region of size 0 changes no flat view, so it builds none;
// giving it a size does.
#include <gtest/gtest.h>

#include "system/memory_test_fixture.h"
#include "system/physmem.h"

namespace {

class MemoryEmptyRegion : public MemoryRegionFixture {
protected:
    // Counts the memory map rebuilds that listeners are told about.
    struct Counter {
        MemoryTopologyListener l{};
        int rebuilds = 0;
    };
    static void count_begin(MemoryTopologyListener *l)
    {
        ((Counter *)((char *)l - offsetof(Counter, l)))->rebuilds++;
    }
};

TEST_F(MemoryEmptyRegion, MovingAnEmptyRegionRebuildsNothing)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *target = ram("target", 0x100000);
    memory_region_add_subregion(root, 0, target);
    GuestAddressSpace *as = space(root, "test");
    Counter c;
    c.l.name = "counter";
    c.l.begin = count_begin;
    memory_listener_register(&c.l, as);
    c.rebuilds = 0;

    MemoryRegion *win = region();
    memory_region_init_alias(win, nullptr, "window", target, 0, 0);
    struct Step {
        const char *what;
        void (*run)(MemoryRegion *root, MemoryRegion *win);
        int rebuilds;
        uint64_t addr, size;
    };
    const Step steps[] = {
        {"add while empty",
         [](MemoryRegion *r, MemoryRegion *w) { memory_region_add_subregion_overlap(r, 0x200000, w, 1); },
         0, 0x200000, 0},
        {"move while empty", [](MemoryRegion *, MemoryRegion *w) { memory_region_set_address(w, 0x300000); },
         0, 0x300000, 0},
        {"alias offset while empty",
         [](MemoryRegion *, MemoryRegion *w) { memory_region_set_alias_offset(w, 0x1000); }, 0, 0x300000, 0},
        {"size 0 again", [](MemoryRegion *, MemoryRegion *w) { memory_region_set_size(w, 0); }, 0, 0x300000,
         0},
        {"open", [](MemoryRegion *, MemoryRegion *w) { memory_region_set_size(w, 0x1000); }, 1, 0x300000,
         0x1000},
        {"move while open", [](MemoryRegion *, MemoryRegion *w) { memory_region_set_address(w, 0x400000); },
         1, 0x400000, 0x1000},
        {"close", [](MemoryRegion *, MemoryRegion *w) { memory_region_set_size(w, 0); }, 1, 0x400000, 0},
        {"remove while empty", [](MemoryRegion *r, MemoryRegion *w) { memory_region_del_subregion(r, w); }, 0,
         0x400000, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        c.rebuilds = 0;
        s.run(root, win);
        EXPECT_EQ(c.rebuilds, s.rebuilds);
        EXPECT_EQ(win->addr, s.addr);
        EXPECT_EQ(memory_region_size(win), s.size);
    }

    // What the space shows is still right after the skipped rebuilds: the
    // window forwarded while open, and nothing lies where it sat.
    memory_region_add_subregion_overlap(root, 0x500000, win, 1);
    memory_region_set_size(win, 0x1000);
    uint8_t v = 0x5a, got = 0;
    EXPECT_EQ(address_space_write(as, 0x500000, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
    EXPECT_EQ(address_space_read(as, 0x1000, MEMTXATTRS_UNSPECIFIED, &got, 1), MEMTX_OK);
    EXPECT_EQ(got, 0x5a) << "window at 0x500000 onto target offset 0x1000";
    memory_region_set_size(win, 0);
    memory_region_set_address(win, 0x600000);
    EXPECT_NE(address_space_write(as, 0x500000, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
    EXPECT_NE(address_space_write(as, 0x600000, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
    memory_region_del_subregion(root, win);
    memory_listener_unregister(&c.l);
}

}  // namespace
