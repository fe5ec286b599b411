// The controllers' registers as a guest programs them through the ports:
// the byte flip-flop, the 16-bit controller's address shift, page and high
// page registers, mask, request, status, command, master clear and reset,
// and arbitrary guest port traffic.
#include <random>

#include "hw/dma/i8257-test-util.h"

namespace {

TEST_F(I8257Test, ResetMasksEveryChannelAndClearsStatus)
{
    for (int c : {0, 4}) {
        SCOPED_TRACE(c);
        // Dirty the controller, then reset it as the machine does.
        cpu_outb(dma_port(c, 15), 0x00);
        cpu_outb(dma_port(c, 9), 0x06);
        cpu_outb(dma_port(c, 0), 0x12);  // flip-flop now at the high byte
        device_cold_reset(DEVICE(dma_of(c)));
        EXPECT_EQ(cpu_inb(dma_port(c, 9)), 0xff);
        EXPECT_EQ(cpu_inb(dma_port(c, 8)), 0x00);
        EXPECT_EQ(dma_of(c)->flip_flop, 0);
        EXPECT_EQ(dma_of(c)->command, 0);
    }
}

TEST_F(I8257Test, FlipFlopSelectsLowThenHighByte)
{
    // Address of channel 1: low 0x34, then high 0x12.
    cpu_outb(0x0c, 0);
    cpu_outb(0x02, 0x34);
    EXPECT_EQ(test_dma[0]->flip_flop, 1);
    cpu_outb(0x02, 0x12);
    EXPECT_EQ(test_dma[0]->flip_flop, 0);
    EXPECT_EQ(test_dma[0]->regs[1].base[I8257_ADDR], 0x1234);
    // Reads toggle the same flip-flop: a read between two writes makes the
    // second write land on the low byte.
    cpu_outb(0x03, 0xcd);
    EXPECT_EQ(cpu_inb(0x02), 0x12);  // high byte of the address
    cpu_outb(0x03, 0xab);
    EXPECT_EQ(test_dma[0]->regs[1].base[I8257_COUNT], 0x00ab);
    // Clearing the flip-flop (port 0x0C) restarts at the low byte.
    cpu_outb(0x03, 0x01);  // high byte
    cpu_outb(0x0c, 0xff);
    EXPECT_EQ(cpu_inb(0x03), 0xab);
    EXPECT_EQ(cpu_inb(0x03), 0x01);
}

TEST_F(I8257Test, ChannelRegistersReadBackPerController)
{
    struct Case {
        int nchan;
        uint16_t addr, count;
        int32_t byte_addr;  // `now` address after the programming
    };
    const Case cases[] = {
        {0, 0x0000, 0x0000, 0x0000},  {1, 0xffff, 0xffff, 0xffff},
        {2, 0x1000, 0x01ff, 0x1000},  {3, 0x8001, 0x7ffe, 0x8001},
        {4, 0x0001, 0x0010, 0x0002},  {5, 0x0800, 0x00ff, 0x1000},
        {6, 0xffff, 0x0000, 0x1fffe}, {7, 0x4321, 0xfedc, 0x8642},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nchan);
        dma_program(c.nchan, 0x44, c.addr, c.count, 0);
        const I8257Channel &r = dma_of(c.nchan)->regs[c.nchan & 3];
        EXPECT_EQ(r.now[I8257_ADDR], c.byte_addr);
        EXPECT_EQ(r.now[I8257_COUNT], 0);
        // Before any transfer the registers read back as written: the
        // 16-bit controller shifts its byte positions back to words.
        EXPECT_EQ(dma_addr_reg(c.nchan), c.addr);
        EXPECT_EQ(dma_count_reg(c.nchan), c.count);
    }
    // The 16-bit controller decodes on a 2-byte stride: the odd port
    // beside a register is the same register.
    cpu_outb(0xd8, 0);
    cpu_outb(0xc5, 0x22);
    cpu_outb(0xc5, 0x11);
    EXPECT_EQ(test_dma[1]->regs[1].base[I8257_ADDR], 0x1122);
}

TEST_F(I8257Test, LowByteAloneKeepsThePositionHighByteRestarts)
{
    TestDev dev;
    dev.chunk = 0x100;
    dev.release_at_end = false;
    dev.attach(2);
    dma_program(2, 0x44, 0x1000, 0x01ff, 0x02);
    dma_unmask(2);
    dev.hold();  // one call: 0x100 of 0x200 bytes
    dev.release();
    ASSERT_EQ(test_dma[0]->regs[2].now[I8257_COUNT], 0x100);
    EXPECT_EQ(dma_addr_reg(2), 0x1100);
    EXPECT_EQ(dma_count_reg(2), 0x00ff);

    struct Step {
        const char *what;
        uint32_t port;
    };
    const Step steps[] = {{"address", 0x04}, {"count", 0x05}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        I8257Channel &r = test_dma[0]->regs[2];
        r.now[I8257_COUNT] = 0x100;
        int32_t addr_before = r.now[I8257_ADDR];
        cpu_outb(0x0c, 0);
        cpu_outb(s.port, 0x00);  // low byte only
        EXPECT_EQ(r.now[I8257_COUNT], 0x100);
        EXPECT_EQ(r.now[I8257_ADDR], addr_before);
        cpu_outb(s.port, s.port == 0x04 ? 0x30 : 0x01);  // high byte
        EXPECT_EQ(r.now[I8257_COUNT], 0);
        EXPECT_EQ(r.now[I8257_ADDR], 0x3000);
    }
}

TEST_F(I8257Test, PageAndHighPageRegistersByPort)
{
    // Every decoded page port reaches its channel, and reads back.
    struct Case {
        uint32_t port;
        int nchan;
        bool high;
    };
    const Case cases[] = {
        {0x87, 0, false},  {0x83, 1, false},  {0x81, 2, false},  {0x82, 3, false},
        {0x8f, 4, false},  {0x8b, 5, false},  {0x89, 6, false},  {0x8a, 7, false},
        {0x487, 0, true},  {0x483, 1, true},  {0x481, 2, true},  {0x482, 3, true},
        {0x48f, 4, true},  {0x48b, 5, true},  {0x48a, 7, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        uint8_t v = (uint8_t)(0x10 + c.port);
        cpu_outb(c.port, v);
        const I8257Channel &r = dma_of(c.nchan)->regs[c.nchan & 3];
        EXPECT_EQ(c.high ? r.pageh : r.page, v);
        EXPECT_EQ(cpu_inb(c.port), v);
    }
    // Ports the controllers do not decode (0x80, 0x84-0x86, 0x88, 0x8c-0x8e)
    // change no page; high page ports whose channel bits name no channel
    // read 0 and change nothing.
    uint8_t pages[8], pageh[8];
    for (int c = 0; c < 8; c++) {
        pages[c] = dma_of(c)->regs[c & 3].page;
        pageh[c] = dma_of(c)->regs[c & 3].pageh;
    }
    for (uint32_t port : {0x80u, 0x84u, 0x85u, 0x86u, 0x88u, 0x8cu, 0x8du, 0x8eu}) {
        cpu_outb(port, 0xee);
    }
    for (uint32_t port : {0x488u, 0x490u}) {
        cpu_outb(port, 0xee);
        EXPECT_EQ(cpu_inb(port), 0) << port;
    }
    for (int c = 0; c < 8; c++) {
        EXPECT_EQ(dma_of(c)->regs[c & 3].page, pages[c]) << c;
        EXPECT_EQ(dma_of(c)->regs[c & 3].pageh, pageh[c]) << c;
    }
}

TEST_F(I8257Test, MaskRegisterWrites)
{
    struct Case {
        int nchan;
        int reg;  // 10 single mask, 14 clear all, 15 write all
        uint8_t value;
        uint8_t mask_before, mask_after;
    };
    const Case cases[] = {
        {2, 10, 0x02, 0xff, 0xfb},  // unmask channel 2 (the floppy's)
        {2, 10, 0x06, 0x00, 0x04},  // mask it again
        {0, 10, 0xff, 0x07, 0x0f},  // upper bits ignored: mask channel 3
        {0, 10, 0xf8, 0x0f, 0x0e},  // bit 2 clear: unmask channel 0
        {4, 10, 0x01, 0x0f, 0x0d},  // controller 2, channel 5
        {0, 14, 0x00, 0xff, 0x00},
        {4, 15, 0x0a, 0x00, 0x0a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nchan << " " << c.reg << " " << int(c.value));
        dma_of(c.nchan)->mask = c.mask_before;
        cpu_outb(dma_port(c.nchan, c.reg), c.value);
        EXPECT_EQ(cpu_inb(dma_port(c.nchan, 9)), c.mask_after);
    }
}

TEST_F(I8257Test, RequestRegisterAndStatus)
{
    TestDev dev;
    dev.release_at_end = false;
    dev.attach(1);
    dma_program(1, 0x44, 0x0000, 0x000f, 0x01);
    // A request from the guest on a masked channel is held but not run.
    cpu_outb(0x09, 0x05);
    EXPECT_EQ(cpu_inb(0x08), 0x20);
    EXPECT_TRUE(dev.calls.empty());
    // Unmasking runs it to terminal count; status shows both bits until
    // read, and the read clears only the terminal-count bits.
    dma_unmask(1);
    ASSERT_EQ(dev.calls.size(), 1u);
    EXPECT_EQ(cpu_inb(0x08), 0x22);
    EXPECT_EQ(cpu_inb(0x08), 0x20);
    // Withdrawing the request clears its bit; a request write also clears
    // the channel's terminal-count bit.
    test_dma[0]->status |= 0x02;
    cpu_outb(0x09, 0x01);
    EXPECT_EQ(cpu_inb(0x08), 0x00);
    // The controller keeps running a requested channel at terminal count.
    size_t calls = dev.calls.size();
    cpu_outb(0x09, 0x05);
    dma_bh_round();
    dma_bh_round();
    EXPECT_EQ(dev.calls.size(), calls + 3);
    EXPECT_EQ(dev.calls.back().pos, 16);
    cpu_outb(0x09, 0x01);
    calls = dev.calls.size();
    dma_bh_round();
    EXPECT_EQ(dev.calls.size(), calls);
}

TEST_F(I8257Test, CommandRegister)
{
    struct Case {
        uint8_t value;
        uint8_t stored;  // from a command of 0
    };
    const Case cases[] = {
        {0x00, 0x00}, {0x04, 0x04},                              // accepted
        {0x01, 0x00}, {0x10, 0x00}, {0x44, 0x00}, {0xff, 0x00},  // refused
    };
    for (int c : {0, 4}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(testing::Message() << c << " " << int(k.value));
            cpu_outb(dma_port(c, 8), 0x00);
            cpu_outb(dma_port(c, 8), k.value);
            EXPECT_EQ(dma_of(c)->command, k.stored);
        }
    }
}

TEST_F(I8257Test, MasterClear)
{
    for (int c : {0, 4}) {
        SCOPED_TRACE(c);
        I8257State *d = dma_of(c);
        cpu_outb(dma_port(c, 14), 0);
        cpu_outb(dma_port(c, 9), 0x07);
        cpu_outb(dma_port(c, 8), 0x04);
        cpu_outb(dma_port(c, 0), 0x55);
        d->status |= 0x0f;
        cpu_outb(dma_port(c, 13), 0);
        EXPECT_EQ(d->flip_flop, 0);
        EXPECT_EQ(d->mask, 0xff);
        EXPECT_EQ(d->status, 0);
        EXPECT_EQ(d->command, 0);
        // Reads of the write-only control registers give 0.
        for (int n = 10; n < 16; n++) {
            EXPECT_EQ(cpu_inb(dma_port(c, n)), 0) << n;
        }
    }
}

TEST_F(I8257Test, ControllerWithoutHighPagesAndUnregisteredChannels)
{
    // A third controller elsewhere in the I/O space, without high pages:
    // its channels start on the placeholder handler, which moves nothing.
    static IsaDevice *extra;
    if (!extra) {
        extra = isa_new(TYPE_I8257);
        object_property_set_int(OBJECT(extra), "base", 0x100, &error_abort);
        object_property_set_int(OBJECT(extra), "page-base", 0x120, &error_abort);
        object_property_set_int(OBJECT(extra), "pageh-base", -1, &error_abort);
        ASSERT_TRUE(isa_realize_and_unref(extra, test_isa_bus(), &error_abort));
    }
    I8257State *d = I8257(extra);
    device_cold_reset(DEVICE(d));
    cpu_outb(0x121, 0x33);
    EXPECT_EQ(d->regs[2].page, 0x33);
    cpu_outb(0x521, 0x44);
    EXPECT_EQ(d->regs[2].pageh, 0);

    cpu_outb(0x10c, 0);
    cpu_outb(0x105, 0x0f);
    cpu_outb(0x105, 0x00);
    cpu_outb(0x10a, 0x02);
    IsaDmaClass *k = ISADMA_GET_CLASS(ISADMA(d));
    k->hold_DREQ(ISADMA(d), 2);
    dma_bh_round();
    EXPECT_EQ(d->regs[2].now[I8257_COUNT], 0);
    EXPECT_EQ(cpu_inb(0x108), 0x40);
    k->release_DREQ(ISADMA(d), 2);
    EXPECT_EQ(cpu_inb(0x108), 0x00);

    // Widths other than bytes and words are refused at realize.
    IsaDevice *bad = isa_new(TYPE_I8257);
    object_property_set_int(OBJECT(bad), "base", 0x200, &error_abort);
    object_property_set_int(OBJECT(bad), "dshift", 2, &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(isa_realize_and_unref(bad, test_isa_bus(), &err));
    ASSERT_NE(err, nullptr);
    error_free(err);
}

// Arbitrary guest traffic on every decoded port while every channel has a
// device that requests, moves data at whatever position it is given and
// releases at random: nothing asserts, and memory is reached only through
// the address space.
TEST_F(I8257Test, RandomGuestPortTraffic)
{
    std::vector<uint32_t> ports;
    for (uint32_t p = 0x00; p < 0x10; p++) ports.push_back(p);
    for (uint32_t p = 0xc0; p < 0xe0; p++) ports.push_back(p);
    for (uint32_t p : kPagePort) {
        ports.push_back(p);
        if (p != 0x89) ports.push_back(p + 0x400);
    }
    std::mt19937 rng(8257);
    TestDev devs[8];
    for (int c = 0; c < 8; c++) {
        devs[c].chunk = 1 + (int)(rng() % 700);
        devs[c].to_memory = c & 1;
        devs[c].release_at_end = rng() & 1;
        devs[c].wrap = !devs[c].release_at_end && (rng() & 1);
        devs[c].attach(c);
    }
    for (int i = 0; i < 60000; i++) {
        uint32_t r = rng();
        uint32_t port = ports[r % ports.size()];
        if ((r >> 12) % 3 == 0) {
            cpu_inb(port);
        } else {
            cpu_outb(port, (uint8_t)(r >> 20));
        }
        if ((r >> 28) == 0) {
            TestDev &t = devs[(r >> 8) & 7];
            ((r >> 11) & 1) ? t.hold() : t.release();
        }
        if ((i & 63) == 0) {
            dma_bh_round();
        }
        for (TestDev &t : devs) {
            t.read.clear();
        }
    }
    for (TestDev &t : devs) {
        EXPECT_EQ(t.max_depth, 1);
        t.release();
        for (const TestDev::Call &c : t.calls) {
            ASSERT_GE(c.pos, 0);
            ASSERT_GT(c.len, 0);
        }
    }
}

}  // namespace
