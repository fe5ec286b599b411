// Aliases carry their offsets into RAM pointers and device dispatch, and
// listeners of one priority hear additions and deletions in mirrored order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/memory.h"
#include "system/memory_test_fixture.h"
#include "system/physmem.h"

namespace {

class MemoryAlias : public MemoryRegionFixture {
protected:
    // The offset counts from the start of the target. Where the alias itself appears in an address
    // space is decided separately, when it is added to a container.
    MemoryRegion *alias(const char *name, MemoryRegion *target, hwaddr offset, uint64_t size)
    {
        MemoryRegion *mr = region();
        memory_region_init_alias(mr, nullptr, name, target, offset, size);
        return mr;
    }
};

TEST_F(MemoryAlias, RamPointerOfAnAliasOfAnAliasAddsBothOffsets)
{
    MemoryRegion *backing = ram("backing", 0x10000);
    MemoryRegion *outer = alias("outer", backing, 0x3000, 0x8000);
    MemoryRegion *inner = alias("inner", outer, 0x500, 0x1000);
    auto *base = (uint8_t *)memory_region_get_ram_ptr(backing);
    EXPECT_EQ((uint8_t *)memory_region_get_ram_ptr(outer), base + 0x3000);
    // The inner alias starts 0x500 into the outer one, which starts 0x3000 into the backing RAM,
    // so the offsets sum to 0x3500.
    EXPECT_EQ((uint8_t *)memory_region_get_ram_ptr(inner), base + 0x3500);
}

struct Write {
    hwaddr addr;
    uint64_t value;
    // Lets EXPECT_EQ compare whole vectors of writes, so a missing, repeated or reordered write
    // fails too.
    bool operator==(const Write &o) const { return addr == o.addr && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Write &w)
{
    return os << std::hex << "W@" << w.addr << "=" << w.value;
}

// Fills the read slot of the ops table; the test only writes to the device.
uint64_t no_read(void *, hwaddr, unsigned)
{
    return 0;
}

// The opaque pointer is the vector given to memory_region_init_io, so that vector must outlive
// every write dispatched to the region.
void log_write(void *opaque, hwaddr addr, uint64_t value, unsigned)
{
    ((std::vector<Write> *)opaque)->push_back({addr, value});
}

TEST_F(MemoryAlias, WritesThroughAnIoAliasReachTheTargetAtAddressPlusOffset)
{
    // The region gets this table by pointer. Static storage keeps it valid after the test body's
    // locals are gone, while the fixture is torn down.
    static MemoryRegionAccessOps ops = [] {
        MemoryRegionAccessOps o{};
        o.read = no_read;
        o.write = log_write;
        o.endianness = DEVICE_LITTLE_ENDIAN;
        o.valid.min_size = 1;
        o.valid.max_size = 4;
        return o;
    }();
    std::vector<Write> writes;
    MemoryRegion *dev = region();
    memory_region_init_io(dev, nullptr, &ops, &writes, "dev", 0x1000);
    MemoryRegion *win = alias("win", dev, 0x40, 0x100);

    // Straight to the alias, and through an address space that maps it.
    EXPECT_EQ(memory_region_dispatch_write(win, 0x8, 0x11, MO_8, MEMTXATTRS_UNSPECIFIED),
              MEMTX_OK);
    MemoryRegion *root = container("root", UINT64_MAX);
    memory_region_add_subregion(root, 0x2000, win);
    GuestAddressSpace *as = space(root, "test");
    uint8_t byte = 0x22;
    EXPECT_EQ(address_space_write(as, 0x2010, MEMTXATTRS_UNSPECIFIED, &byte, 1), MEMTX_OK);

    // The direct write lands at 0x8 + 0x40 = 0x48. The mapped one first loses the window's base,
    // 0x2010 - 0x2000 = 0x10, then gains the alias offset to give 0x50.
    std::vector<Write> want = {{0x48, 0x11}, {0x50, 0x22}};
    EXPECT_EQ(writes, want);
}

struct Recorder {
    MemoryTopologyListener l{};
    std::string tag;
    std::vector<std::string> *log;
};

// Callbacks receive only the embedded listener, so this steps back by the member's offset to the
// enclosing Recorder. It is valid only for a listener that is the l field of a Recorder.
Recorder *rec(MemoryTopologyListener *l)
{
    return (Recorder *)((char *)l - offsetof(Recorder, l));
}

void make_recorder(Recorder *r, const char *tag, std::vector<std::string> *log)
{
    r->tag = tag;
    r->log = log;
    // One shared priority leaves registration order as the only thing that can rank the recorders.
    r->l.priority = 5;
    r->l.name = tag;
    r->l.region_add = [](MemoryTopologyListener *l, MemoryRegionSlice *s) {
        rec(l)->log->push_back(rec(l)->tag + " add " + memory_region_name(s->mr));
    };
    r->l.region_del = [](MemoryTopologyListener *l, MemoryRegionSlice *s) {
        rec(l)->log->push_back(rec(l)->tag + " del " + memory_region_name(s->mr));
    };
}

TEST_F(MemoryAlias, EqualPriorityListenersAddInRegistrationOrderAndDeleteInReverse)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    GuestAddressSpace *as = space(root, "test");
    std::vector<std::string> log;
    Recorder first, second, third;
    make_recorder(&first, "1", &log);
    make_recorder(&second, "2", &log);
    make_recorder(&third, "3", &log);
    // Registration comes while root is still empty, so the log holds only the events of r.
    memory_listener_register(&first.l, as);
    memory_listener_register(&second.l, as);
    memory_listener_register(&third.l, as);

    MemoryRegion *r = ram("r", 0x1000);
    memory_region_add_subregion(root, 0, r);
    memory_region_del_subregion(root, r);
    std::vector<std::string> want = {"1 add r", "2 add r", "3 add r",
                                     "3 del r", "2 del r", "1 del r"};
    EXPECT_EQ(log, want);

    // The recorders live on this stack frame, so they must be unregistered before it ends, or the
    // address space would be left with dangling listeners.
    memory_listener_unregister(&third.l);
    memory_listener_unregister(&second.l);
    memory_listener_unregister(&first.l);
}

}  // namespace
