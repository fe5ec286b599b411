// Transfers between a device on a channel and guest RAM: addresses from
// page, high page and the 16-bit shift, counting down, the transfer types,
// terminal count, requests held and released by the device and run from the
// bottom half, auto-initialisation done by the device, and re-entry.
#include "hw/dma/i8257-test-util.h"

namespace {

// Mode register values (the channel bits are added by dma_program).
constexpr uint8_t kVerify = 0x40, kToMemory = 0x44, kFromMemory = 0x48;
constexpr uint8_t kAutoInit = 0x10, kDecrement = 0x20;

TEST_F(I8257Test, SingleTransfersLandAtTheChannelAddress)
{
    struct Case {
        const char *name;
        int nchan;
        uint8_t mode;
        uint16_t addr, count;
        uint8_t page, pageh;
        hwaddr first;  // guest address of the first byte moved
        int len;
        bool down;
    };
    const Case cases[] = {
        {"floppy channel 2", 2, kToMemory, 0x1000, 0x01ff, 0x02, 0, 0x21000, 512, false},
        {"channel 0, one byte", 0, kToMemory, 0xffff, 0x0000, 0x05, 0, 0x5ffff, 1, false},
        {"channel 3 high page", 3, kToMemory, 0x0100, 0x007f, 0x00, 0x01, 0x1000100, 128, false},
        {"channel 5 words", 5, kToMemory, 0x0800, 0x00ff, 0x03, 0, 0x31000, 512, false},
        {"channel 7 words", 7, kToMemory, 0x0001, 0x0000, 0x0a, 0, 0xa0002, 2, false},
        {"channel 1 down", 1, kToMemory | kDecrement, 0x2fff, 0x00ff, 0x01, 0, 0x12fff, 256, true},
        {"channel 6 words down", 6, kToMemory | kDecrement, 0x4000, 0x017f, 0x00, 0, 0x8000, 768,
         true},
        {"high page bit 7 ignored", 2, kToMemory, 0x0000, 0x000f, 0x00, 0x81, 0x1000000, 16, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hwaddr lo = c.down ? c.first - c.len + 1 : c.first;
        guest_fill(lo - 16, 0xee, c.len + 32);
        TestDev dev;
        dev.attach(c.nchan);
        dma_program(c.nchan, c.mode, c.addr, c.count, c.page, c.pageh);
        dma_unmask(c.nchan);
        dev.hold();
        ASSERT_EQ(dev.calls.size(), 1u);
        EXPECT_EQ(dev.calls[0].nchan, c.nchan);
        EXPECT_EQ(dev.calls[0].pos, 0);
        EXPECT_EQ(dev.calls[0].len, c.len);
        for (int k = 0; k < c.len; k++) {
            hwaddr a = c.down ? c.first - k : c.first + k;
            ASSERT_EQ(guest_byte(a), (uint8_t)(dev.seed + k)) << "byte " << k;
        }
        for (int k = 1; k <= 16; k++) {  // nothing beside the block
            EXPECT_EQ(guest_byte(lo - k), 0xee);
            EXPECT_EQ(guest_byte(lo + c.len - 1 + k), 0xee);
        }
        // Terminal count: the count reads 0xFFFF, the address has moved past
        // the block, and the status bit stays until the status is read.
        EXPECT_EQ(dma_count_reg(c.nchan), 0xffff);
        uint16_t moved = (uint16_t)(c.count + 1);
        EXPECT_EQ(dma_addr_reg(c.nchan), (uint16_t)(c.down ? c.addr - moved : c.addr + moved));
        uint32_t status = dma_port(c.nchan, 8);
        uint8_t tc = (uint8_t)(1 << (c.nchan & 3));
        EXPECT_EQ(cpu_inb(status), tc);
        EXPECT_EQ(cpu_inb(status), 0);
    }
}

TEST_F(I8257Test, TransferTypes)
{
    struct Case {
        const char *name;
        uint8_t mode;
        bool device_writes;  // the device calls write_memory, else read_memory
        uint8_t memory_after;
        uint8_t device_reads;
    };
    const Case cases[] = {
        {"verify: writes store nothing", kVerify, true, 0x5a, 0},
        {"verify: reads give zeros", kVerify, false, 0x5a, 0x00},
        {"read from memory", kFromMemory, false, 0x5a, 0x5a},
        {"write to memory", kToMemory, true, 0x40, 0},
        {"read down", kFromMemory | kDecrement, false, 0x5a, 0x5a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        guest_fill(0x40000, 0x5a, 64);
        TestDev dev;
        dev.seed = 0x40;
        dev.to_memory = c.device_writes;
        dev.attach(2);
        dma_program(2, c.mode, (c.mode & kDecrement) ? 0x003f : 0x0000, 0x0000, 0x04);
        dma_unmask(2);
        dev.hold();
        EXPECT_EQ(guest_byte((c.mode & kDecrement) ? 0x4003f : 0x40000), c.memory_after);
        if (!c.device_writes) {
            ASSERT_EQ(dev.read.size(), 1u);
            EXPECT_EQ(dev.read[0], c.device_reads);
        }
    }
    // Counting down, a read returns memory in descending order.
    for (int i = 0; i < 64; i++) {
        uint8_t v = (uint8_t)i;
        address_space_write(&address_space_memory, 0x40000 + i, MEMTXATTRS_UNSPECIFIED, &v, 1);
    }
    TestDev dev;
    dev.to_memory = false;
    dev.chunk = 5;  // several reads, each at its position
    dev.attach(1);
    dma_program(1, kFromMemory | kDecrement, 0x003f, 0x003f, 0x04);
    dma_unmask(1);
    dev.hold();
    for (int r = 0; r < 20 && !dev.calls.empty() && dev.calls.back().pos + 5 < 64; r++) {
        dma_bh_round();
    }
    ASSERT_EQ(dev.read.size(), 64u);
    for (int k = 0; k < 64; k++) {
        EXPECT_EQ(dev.read[k], 63 - k) << k;
    }
}

TEST_F(I8257Test, RequestHeldRunsTheHandlerFromTheBottomHalfUntilReleased)
{
    TestDev dev;
    dev.chunk = 100;
    dev.attach(6);
    dma_program(6, kToMemory, 0x0000, 0x00ff, 0x06);  // 512 bytes at 0x60000
    // Masked: holding the request runs nothing, also from the bottom half.
    dev.hold();
    dma_bh_round();
    EXPECT_TRUE(dev.calls.empty());
    EXPECT_EQ(cpu_inb(0xd0), 0x40);
    // Unmasked: the first call comes at once, then one per round.
    dma_unmask(6);
    ASSERT_EQ(dev.calls.size(), 1u);
    int rounds = 0;
    while (test_dma[1]->status & 0x40) {
        ASSERT_LT(++rounds, 10);
        dma_bh_round();
    }
    ASSERT_EQ(dev.calls.size(), 6u);
    for (size_t i = 0; i < dev.calls.size(); i++) {
        EXPECT_EQ(dev.calls[i].nchan, 6);
        EXPECT_EQ(dev.calls[i].pos, (int)i * 100);
        EXPECT_EQ(dev.calls[i].len, 512);
    }
    for (int k = 0; k < 512; k++) {
        ASSERT_EQ(guest_byte(0x60000 + k), (uint8_t)(dev.seed + k)) << k;
    }
    EXPECT_EQ(cpu_inb(0xd0), 0x04);
    // Released: no further calls.
    dma_bh_round();
    dma_bh_round();
    EXPECT_EQ(dev.calls.size(), 6u);
    // Masking stops a channel whose request is still held.
    TestDev held;
    held.chunk = 1;
    held.release_at_end = false;
    held.attach(0);
    dma_program(0, kToMemory, 0x0000, 0x00ff, 0x07);
    dma_unmask(0);
    held.hold();
    dma_bh_round();
    size_t calls = held.calls.size();
    cpu_outb(0x0a, 0x04);
    dma_bh_round();
    dma_bh_round();
    EXPECT_EQ(held.calls.size(), calls);
    held.release();
}

TEST_F(I8257Test, AutoInitialisationIsTheDevicesToDo)
{
    // A sound card's ring: the device sees the mode bit and starts over at
    // the end; the controller never reloads the channel itself.
    TestDev dev;
    dev.chunk = 96;
    dev.wrap = true;
    dev.attach(5);
    dma_program(5, kToMemory | kAutoInit, 0x0000, 0x007f, 0x07);  // 256 bytes
    EXPECT_TRUE(dma_class(5)->has_autoinitialization(isadma_of(5), 5));
    dma_unmask(5);
    dev.hold();
    for (int i = 0; i < 7; i++) {
        dma_bh_round();
    }
    dev.release();
    const int expect_pos[] = {0, 96, 192, 0, 96, 192, 0, 96};
    ASSERT_EQ(dev.calls.size(), 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(dev.calls[i].pos, expect_pos[i]) << i;
    }
    EXPECT_EQ(cpu_inb(0xd0) & 0x0f, 0);  // never at terminal count
    EXPECT_EQ(dma_count_reg(5), 0x007f - 192 / 2);  // words left after 192 bytes

    // Without the mode bit the device sees none.
    dma_program(5, kToMemory, 0x0000, 0x007f, 0x07);
    EXPECT_FALSE(dma_class(5)->has_autoinitialization(isadma_of(5), 5));
}

// A handler that holds and releases requests of its own controller does
// not re-enter it: a channel it requests that was already passed in this
// run (a lower one) runs in the next round.
struct Reentrant {
    TestDev *other;
    int depth = 0, max_depth = 0, calls = 0;
    static int handler(void *opaque, int nchan, int pos, int len)
    {
        Reentrant *r = (Reentrant *)opaque;
        r->calls++;
        r->max_depth = std::max(r->max_depth, ++r->depth);
        r->other->hold();
        dma_class(nchan)->release_DREQ(isadma_of(nchan), nchan);
        dma_class(nchan)->hold_DREQ(isadma_of(nchan), nchan);
        dma_class(nchan)->release_DREQ(isadma_of(nchan), nchan);
        r->depth--;
        return len;
    }
};

TEST_F(I8257Test, HandlersDoNotReenterTheController)
{
    TestDev other;
    other.attach(1);
    dma_program(1, kToMemory, 0x0000, 0x000f, 0x08);
    dma_unmask(1);
    Reentrant r;
    r.other = &other;
    dma_class(2)->register_channel(isadma_of(2), 2, Reentrant::handler, &r);
    dma_program(2, kToMemory, 0x0000, 0x000f, 0x09);
    dma_unmask(2);
    dma_class(2)->hold_DREQ(isadma_of(2), 2);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.max_depth, 1);
    EXPECT_TRUE(other.calls.empty());
    dma_class(0)->schedule(isadma_of(0));
    dma_bh_round();
    EXPECT_EQ(other.calls.size(), 1u);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(other.max_depth, 1);
}

TEST_F(I8257Test, TransfersStayInGuestMemoryAtAnyPosition)
{
    // Positions far beyond the block, blocks running past the end of RAM or
    // below address 0 counting down: whatever lies outside RAM reads as
    // zero and takes no writes.
    struct Case {
        const char *name;
        uint8_t mode;
        uint8_t page, pageh;
        uint16_t addr;
        int pos, len;
    };
    const Case cases[] = {
        {"up past the end of RAM", kToMemory, 0x1f, 0x01, 0xff00, 0, 0x400},
        {"up at the top of the address range", kToMemory, 0xff, 0x7f, 0xffff, 0x1ffff, 0x20000},
        {"down below address 0", kToMemory | kDecrement, 0x00, 0x00, 0x0010, 0, 0x300},
        {"down, position past address 0", kToMemory | kDecrement, 0x00, 0x00, 0x0000, 0x1000,
         0x20},
        {"read down below address 0", kFromMemory | kDecrement, 0x00, 0x00, 0x0004, 0, 0x10},
        {"read up past the end of RAM", kFromMemory, 0x1f, 0x01, 0xfff8, 0, 0x10},
    };
    guest_fill(0, 0x77, 0x20);
    guest_fill(kTestRamSize - 0x200, 0x77, 0x200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dma_program(1, c.mode, c.addr, 0xffff, c.page, c.pageh);
        std::vector<uint8_t> buf(c.len, 0xab);
        IsaDmaClass *k = dma_class(1);
        if ((c.mode & 0x0c) == 0x08) {  // from memory
            EXPECT_EQ(k->read_memory(isadma_of(1), 1, buf.data(), c.pos, c.len), c.len);
            hwaddr a = ((hwaddr)c.pageh << 24) | ((hwaddr)c.page << 16) | c.addr;
            for (int i = 0; i < c.len; i++) {
                int64_t ga = (c.mode & kDecrement) ? (int64_t)a - c.pos - i : (int64_t)a + c.pos + i;
                uint8_t expect = ga >= 0 && ga < (int64_t)kTestRamSize ? guest_byte(ga) : 0;
                EXPECT_EQ(buf[i], expect) << i;
            }
        } else {
            EXPECT_EQ(k->write_memory(isadma_of(1), 1, buf.data(), c.pos, c.len), c.len);
        }
    }
    // Down below 0 wrote bytes 0x10..0 only; up past the end wrote up to it.
    for (int i = 0; i <= 0x10; i++) {
        EXPECT_EQ(guest_byte(i), 0xab) << i;
    }
    EXPECT_EQ(guest_byte(0x11), 0x77);
    EXPECT_EQ(guest_byte(kTestRamSize - 1), 0xab);
    EXPECT_EQ(guest_byte(kTestRamSize - 0x101), 0x77);
}

}  // namespace
