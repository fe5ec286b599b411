// Saved state of the DMA controllers: the "dma" record's layout, a round
// trip through the ports' view of the registers, the run after a load, and
// streams that hold what the registers cannot.
#include <string>

#include "hw/dma/i8257-test-util.h"
#include "migration/vmstate_test_util.h"

namespace {

const SavedStateDescription *vmsd_of(I8257State *d) { return DEVICE_GET_CLASS(d)->vmsd; }

// The record as it sits in a stream: something always follows it (the
// section footer), and the loader looks one byte ahead for subsections
// after the last channel record.
std::string save(I8257State *d) { return vmstate_test_save(vmsd_of(d), d) + '\x7e'; }
bool load(I8257State *d, const std::string &bytes) { return vmstate_test_load(vmsd_of(d), d, bytes, 1); }

// A controller state a guest reaches: programmed channels, a transfer part
// done, the flip-flop at the high byte.
void program_state()
{
    TestDev dev;
    dev.chunk = 0x40;
    dev.release_at_end = false;
    dev.attach(6);
    dma_program(6, 0x44 | 0x20, 0x1234, 0x00ff, 0x0c, 0x02);
    dma_program(1, 0x48 | 0x10, 0xfedc, 0x0100, 0x55, 0x03);
    dma_program(7, 0x40, 0x0001, 0xffff, 0xff, 0x7f);
    dma_unmask(6);
    dev.hold();
    dev.release();
    dma_class(6)->register_channel(isadma_of(6), 6, test_idle_handler, nullptr);
    cpu_outb(0x08, 0x04);
    cpu_outb(0xd0, 0x04);
    cpu_outb(0x0f, 0x05);
    cpu_outb(0x02, 0x99);  // flip-flop of controller 1 now at the high byte
}

struct Regs {
    uint8_t command, mask, flip_flop;
    uint16_t addr[4], count[4];
    uint8_t page[4], pageh[4], mode[4];
};

Regs regs_of(I8257State *d)
{
    Regs r{};
    r.command = d->command;
    r.mask = d->mask;
    r.flip_flop = d->flip_flop;
    for (int i = 0; i < 4; i++) {
        r.mode[i] = d->regs[i].mode;
        r.page[i] = d->regs[i].page;
        r.pageh[i] = d->regs[i].pageh;
    }
    // The port view last: reading toggles the flip-flop.
    int base = d == test_dma[0] ? 0 : 4;
    uint8_t ff = d->flip_flop;
    for (int i = 0; i < 4; i++) {
        r.addr[i] = dma_addr_reg(base + i);
        r.count[i] = dma_count_reg(base + i);
    }
    d->flip_flop = ff;
    return r;
}

bool operator==(const Regs &a, const Regs &b) { return memcmp(&a, &b, sizeof(Regs)) == 0; }

TEST_F(I8257Test, SavedStateLayout)
{
    program_state();
    I8257State *d = test_dma[1];
    vmstate_check(vmsd_of(d));
    std::string bytes = vmstate_test_save(vmsd_of(d), d);
    // command, mask, flip_flop, dshift, then 4 records of 17 bytes.
    ASSERT_EQ(bytes.size(), 3u + 4u + 4u * 17u);
    EXPECT_EQ((uint8_t)bytes[0], 0x04);
    EXPECT_EQ((uint8_t)bytes[1], d->mask);
    EXPECT_EQ(bytes.substr(3, 4), std::string("\0\0\0\1", 4));
    // Channel 6 (record 2): now address 0x2468, now count 0x40, base
    // 0x1234 / 0x00ff, mode, page, high page, dack, eop.
    const std::string ch2 = bytes.substr(7 + 2 * 17, 17);
    EXPECT_EQ(ch2, std::string("\0\0\x24\x68\0\0\0\x40\x12\x34\0\xff\x66\x0c\x02\0\0", 17));
}

TEST_F(I8257Test, SavedStateRoundTrip)
{
    program_state();
    for (I8257State *d : test_dma) {
        SCOPED_TRACE(d == test_dma[0] ? "controller 1" : "controller 2");
        Regs before = regs_of(d);
        std::string bytes = save(d);
        // Scramble the destination, then load.
        cpu_outb(dma_port(d == test_dma[0] ? 0 : 4, 13), 0);
        for (I8257Channel &r : d->regs) {
            r.now[I8257_ADDR] = 2;
            r.now[I8257_COUNT] = 4;
            r.base[I8257_ADDR] = r.base[I8257_COUNT] = 0x5555;
            r.mode = r.page = r.pageh = 0xaa;
        }
        d->status = 0x30;
        ASSERT_TRUE(load(d, bytes));
        EXPECT_TRUE(regs_of(d) == before);
        EXPECT_EQ(d->status, 0x30);  // not part of the state
    }
}

TEST_F(I8257Test, LoadRunsTheControllerOnce)
{
    TestDev dev;
    dev.chunk = 8;
    dev.release_at_end = false;
    dev.attach(3);
    dma_program(3, 0x44, 0x0000, 0x00ff, 0x0b);
    std::string bytes = save(test_dma[0]);
    // The loaded mask unmasks nothing: a held request stays idle.
    test_dma[0]->status = 0x80;
    ASSERT_TRUE(load(test_dma[0], bytes));
    EXPECT_TRUE(dev.calls.empty());
    // With channel 3 unmasked in the stream, the load runs it.
    cpu_outb(0x0a, 0x03);
    bytes = save(test_dma[0]);
    cpu_outb(0x0a, 0x07);
    dev.calls.clear();
    ASSERT_TRUE(load(test_dma[0], bytes));
    ASSERT_EQ(dev.calls.size(), 1u);
    EXPECT_EQ(dev.calls[0].len, 256);
    dev.release();
}

TEST_F(I8257Test, ImpossibleStatesAreRefused)
{
    struct Case {
        const char *name;
        int ctrl;
        void (*spoil)(I8257State *d);
    };
    const Case cases[] = {
        {"word width into the byte controller", 0, [](I8257State *d) { d->dshift = 1; }},
        {"byte width into the word controller", 1, [](I8257State *d) { d->dshift = 0; }},
        {"unknown width", 0, [](I8257State *d) { d->dshift = 31; }},
        {"flip-flop 2", 0, [](I8257State *d) { d->flip_flop = 2; }},
        {"odd word address", 1, [](I8257State *d) { d->regs[1].now[I8257_ADDR] = 0x1001; }},
        {"address past 16 bits", 0, [](I8257State *d) { d->regs[0].now[I8257_ADDR] = 0x10000; }},
        {"negative address", 1, [](I8257State *d) { d->regs[3].now[I8257_ADDR] = -2; }},
        {"negative count", 0, [](I8257State *d) { d->regs[2].now[I8257_COUNT] = -1; }},
        {"count past the largest block", 1,
         [](I8257State *d) { d->regs[0].now[I8257_COUNT] = 0x20001; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        I8257State *d = test_dma[c.ctrl];
        int32_t dshift = d->dshift;
        I8257Channel saved[4];
        memcpy(saved, d->regs, sizeof(saved));
        uint8_t ff = d->flip_flop;
        c.spoil(d);
        std::string bytes = save(d);
        d->dshift = dshift;
        d->flip_flop = ff;
        memcpy(d->regs, saved, sizeof(saved));
        EXPECT_FALSE(load(d, bytes));
        EXPECT_EQ(d->dshift, dshift);
        // The migration layer puts back the rest of a refused section.
        d->flip_flop = ff;
        memcpy(d->regs, saved, sizeof(saved));
    }
    // The largest positions a guest can reach load.
    test_dma[1]->regs[0].now[I8257_ADDR] = 0x1fffe;
    test_dma[1]->regs[0].now[I8257_COUNT] = 0x20000;
    EXPECT_TRUE(load(test_dma[1], save(test_dma[1])));
}

}  // namespace
