// Empty regions and the rebuild of the memory map: adding, moving or
// removing a region of size 0 changes no flat view, so it builds none;
// giving it a size does. Likewise a change inside a tree that no address
// space reaches (a BAR being filled before it is mapped) builds none; the
// rebuild comes when the tree is mapped, and what the space then shows is
// the tree as it was built.
#include <gtest/gtest.h>

#include <functional>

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

TEST_F(MemoryEmptyRegion, ChangesNoAddressSpaceReachesRebuildNothing)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    GuestAddressSpace *as = space(root, "test");
    Counter c;
    c.l.name = "counter";
    c.l.begin = count_begin;
    memory_listener_register(&c.l, as);

    // A BAR-like container filled while detached, then mapped.
    MemoryRegion *bar = container("bar", 0x4000);
    MemoryRegion *table = ram("table", 0x1000);
    MemoryRegion *pba = ram("pba", 0x1000);
    // An alias set up before it is mapped, onto a detached target.
    MemoryRegion *target = container("target", 0x100000);
    MemoryRegion *inner = ram("inner", 0x1000);
    MemoryRegion *alias = region();
    memory_region_init_alias(alias, nullptr, "alias", target, 0, 0x100000);
    // A second space whose root is an alias onto a detached container.
    MemoryRegion *other = container("other", 0x100000);
    MemoryRegion *other_ram = ram("other-ram", 0x1000);
    MemoryRegion *other_root = region();
    memory_region_init_alias(other_root, nullptr, "other-root", other, 0, 0x100000);

    struct Step {
        const char *what;
        std::function<void()> run;
        int rebuilds;
    };
    const Step steps[] = {
        {"fill a detached container", [&] {
             memory_region_add_subregion(bar, 0, table);
             memory_region_add_subregion(bar, 0x2000, pba);
         }, 0},
        {"toggle and move inside it", [&] {
             memory_region_set_enabled(pba, false);
             memory_region_set_enabled(pba, true);
             memory_region_set_address(pba, 0x3000);
             memory_region_set_readonly(table, true);
         }, 0},
        {"map it", [&] { memory_region_add_subregion(root, 0x10000000, bar); }, 1},
        {"change inside it once mapped", [&] { memory_region_set_address(pba, 0x2000); }, 1},
        {"fill and move a detached alias and its target", [&] {
             memory_region_add_subregion(target, 0x1000, inner);
             memory_region_set_alias_offset(alias, 0x1000);
             memory_region_set_alias_offset(alias, 0);
             memory_region_set_enabled(alias, false);
             memory_region_set_enabled(alias, true);
         }, 0},
        {"map the alias", [&] { memory_region_add_subregion(root, 0x20000000, alias); }, 1},
        {"change the target of a mapped alias", [&] { memory_region_set_address(inner, 0x2000); }, 1},
        {"fill the target of a space's root alias", [&] {
             space(other_root, "other");
             memory_region_add_subregion(other, 0x3000, other_ram);
         }, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        c.rebuilds = 0;
        s.run();
        EXPECT_EQ(c.rebuilds, s.rebuilds);
    }

    // Every space shows its tree as it stands now.
    struct Probe {
        GuestAddressSpace *as;
        hwaddr addr;
        MemoryRegion *mr;
    };
    const Probe probes[] = {
        {as, 0x10000000, table},
        {as, 0x10002000, pba},
        {as, 0x20002000, inner},
        {spaces_.back(), 0x3000, other_ram},
    };
    for (const Probe &p : probes) {
        SCOPED_TRACE(memory_region_name(p.mr));
        uint8_t v = 0xa5, got = 0;
        if (p.mr != table) {
            EXPECT_EQ(address_space_write(p.as, p.addr, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
            EXPECT_EQ(((uint8_t *)memory_region_get_ram_ptr(p.mr))[0], 0xa5);
        }
        ((uint8_t *)memory_region_get_ram_ptr(p.mr))[1] = 0x3c;
        EXPECT_EQ(address_space_read(p.as, p.addr + 1, MEMTXATTRS_UNSPECIFIED, &got, 1), MEMTX_OK);
        EXPECT_EQ(got, 0x3c);
    }
    memory_listener_unregister(&c.l);
}

}  // namespace
