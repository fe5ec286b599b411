// Port I/O lists: grouping of table rows into regions, row matching by
// size, 2-byte accesses served by 1-byte rows, moving a list, the
// cpu_in/cpu_out family, and which accesses take the big lock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ioport.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/module.h"
#include "util/rcu.h"

namespace {

struct Ports {
    std::vector<std::string> log;
    uint32_t value = 0x5a;
};

uint32_t port_read(void *opaque, uint32_t port)
{
    auto *p = (Ports *)opaque;
    p->log.push_back("r" + std::to_string(port));
    return p->value++;
}

// Records whether the big lock was held when the port was read.
uint32_t port_read_lock(void *opaque, uint32_t port)
{
    ((Ports *)opaque)->log.push_back(bql_locked() ? "locked" : "unlocked");
    return port;
}

void port_write(void *opaque, uint32_t port, uint32_t data)
{
    ((Ports *)opaque)->log.push_back("w" + std::to_string(port) + "=" + std::to_string(data));
}

uint32_t port_read16(void *opaque, uint32_t port)
{
    ((Ports *)opaque)->log.push_back("r16:" + std::to_string(port));
    return 0xbeef;
}

class PortIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        if (!get_system_io()) {
            machine_memory_init();
        }
    }
    void TearDown() override
    {
        for (PortIoRangeList *l : lists_) {
            portio_list_del(l);
            portio_list_destroy(l);
            delete l;
        }
        bql_unlock();
        drain_call_rcu();
    }
    PortIoRangeList *add(const PortIoRange *table, Ports *ports, uint32_t base)
    {
        auto *l = new PortIoRangeList();
        portio_list_init(l, nullptr, table, ports, "test-ports");
        portio_list_add(l, get_system_io(), base);
        lists_.push_back(l);
        return l;
    }
    std::vector<PortIoRangeList *> lists_;
};

TEST_F(PortIo, RowsGroupIntoRegions)
{
    static const PortIoRange adjacent[] = {
        {0, 1, 1, port_read, port_write}, {1, 1, 1, port_read, port_write}, PORTIO_END_OF_LIST()};
    static const PortIoRange apart[] = {
        {0, 1, 1, port_read, port_write}, {8, 1, 1, port_read, port_write}, PORTIO_END_OF_LIST()};
    Ports a, b;
    EXPECT_EQ(add(adjacent, &a, 0x100)->nr, 1u);
    EXPECT_EQ(add(apart, &b, 0x200)->nr, 2u);
    EXPECT_EQ(cpu_inb(0x101), 0x5a);
    EXPECT_EQ(cpu_inb(0x208), 0x5a);
    std::vector<std::string> want_a = {"r257"}, want_b = {"r520"};
    EXPECT_EQ(a.log, want_a);
    EXPECT_EQ(b.log, want_b);
}

TEST_F(PortIo, WideAccessesOverByteRows)
{
    static const PortIoRange table[] = {
        {0, 2, 1, port_read, port_write},   // two byte ports
        {4, 1, 1, port_read, port_write},   // one byte port
        {6, 2, 2, port_read16, nullptr},    // a 16-bit port
        PORTIO_END_OF_LIST()};
    Ports p;
    add(table, &p, 0x3f0);
    // Two 1-byte reads on consecutive ports make up a 2-byte read.
    EXPECT_EQ(cpu_inw(0x3f0), 0x5b5a);
    // At the last port of a 1-byte row the high byte reads as ones.
    EXPECT_EQ(cpu_inw(0x3f4), 0xff5c);
    // Only 1-byte rows: a 4-byte read calls nothing.
    p.log.clear();
    EXPECT_EQ(cpu_inl(0x3f0), 0xffffffffu);
    EXPECT_TRUE(p.log.empty());
    EXPECT_EQ(cpu_inw(0x3f6), 0xbeef);
    // A 16-bit port without a write callback drops writes.
    cpu_outw(0x3f6, 1);
    cpu_outw(0x3f0, 0x1234);
    std::vector<std::string> want = {"r16:1014", "w1008=52", "w1009=18"};
    EXPECT_EQ(p.log, want);
    // Unclaimed ports read as ones.
    EXPECT_EQ(cpu_inb(0x3fa), 0xff);
}

TEST_F(PortIo, MovingAListMovesItsPorts)
{
    static const PortIoRange table[] = {{0, 1, 1, port_read, port_write}, PORTIO_END_OF_LIST()};
    Ports p;
    PortIoRangeList *l = add(table, &p, 0x3f0);
    portio_list_set_address(l, 0x370);
    EXPECT_EQ(cpu_inb(0x370), 0x5a);
    EXPECT_EQ(cpu_inb(0x3f0), 0xff);
    std::vector<std::string> want = {"r880"};
    EXPECT_EQ(p.log, want);
    portio_list_set_enabled(l, false);
    EXPECT_EQ(cpu_inb(0x370), 0xff);
    EXPECT_EQ(p.log.size(), 1u);
}

// A vCPU of the translator reads ports without holding the big lock: a
// port nothing claims is answered by the I/O root, which has no state and
// is served without the lock; a device's port still runs under it.
TEST_F(PortIo, OnlyClaimedPortsTakeTheBigLock)
{
    static const PortIoRange table[] = {{0, 1, 1, port_read_lock, port_write}, PORTIO_END_OF_LIST()};
    Ports p;
    add(table, &p, 0x3f0);
    struct Port {
        uint32_t port;
        bool lockless;
    };
    for (Port c : {Port{0x2f00, true}, Port{0x3f1, true}, Port{0x3f0, false}}) {
        SCOPED_TRACE(c.port);
        RCU_READ_LOCK_GUARD();
        hwaddr xlat, len = 1;
        MemoryRegion *mr = address_space_translate(&address_space_io, c.port, &xlat, &len, false,
                                                   MEMTXATTRS_UNSPECIFIED);
        EXPECT_EQ(mr->lockless_io, c.lockless) << memory_region_name(mr);
    }
    bql_unlock();
    EXPECT_EQ(cpu_inb(0x2f00), 0xff);
    EXPECT_EQ(cpu_inw(0x2f00), 0xffff);
    EXPECT_EQ(cpu_inl(0x2f00), 0xffffffffu);
    cpu_outb(0x2f00, 0x5a);
    EXPECT_EQ(cpu_inb(0x2f00), 0xff);
    EXPECT_FALSE(bql_locked());
    EXPECT_EQ(cpu_inb(0x3f0), 0xf0);
    EXPECT_FALSE(bql_locked());
    bql_lock();
    EXPECT_EQ(cpu_inb(0x3f0), 0xf0);
    std::vector<std::string> want = {"locked", "locked"};
    EXPECT_EQ(p.log, want);
}

}  // namespace
