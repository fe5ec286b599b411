// The i8259 pair driven through its ports and input lines as a guest and
// its devices drive it: initialisation words, priorities and rotation, the
// special mask, poll, automatic EOI, the cascade, spurious interrupts and
// level-triggered inputs; saved state, statistics, and arbitrary guest
// port traffic.
#include <gtest/gtest.h>

#include <glib.h>

#include <random>
#include <string>
#include <vector>

#include "hw/core/nmi.h"
#include "hw/intc/i8259.h"
#include "hw/isa/isa-test-bus.h"
#include "migration/vmstate_test_util.h"
#include "system/ioport.h"

namespace {

// Drives one pair of chips, created on first use and shared by the tests, through port accesses
// and line changes, and checks the vectors, registers and output that follow. The fixture takes
// the lock and calls reinit before each test, so the tests start from the same registers although
// the chips persist. Sequences are written as Op scripts that run() carries out, while other tests
// read the I8259Pic fields directly. The handler on the master's output records the level in
// cpu_int.
int cpu_int;  // the pair's output towards the CPU
// Doubles as the mark that the pair exists: reinit creates it while this is null.
yavo_irq *pic_irqs;

void cpu_int_handler(void *opaque, int n, int level) { cpu_int = level; }

// isa_pic is held as a plain device, so the cast is needed to reach the registers.
I8259Pic *master() { return PIC_COMMON(isa_pic); }

// Both chips reset and set up as the firmware does: vectors 0x08 and
// 0x70, cascade on input 2, every input line low.
void reinit()
{
    {
        IsaBus *bus = test_isa_bus();
        // isa_pic and slave_pic are single globals and the ports are fixed, so the pair is made
        // once for the process.
        if (!pic_irqs) {
            pic_irqs = i8259_init(bus, yavo_allocate_irq(cpu_int_handler, nullptr, 0));
        }
        // Lowered before the reset because the reset clears the chips' registers but not the
        // statistics' record of the line levels.
        for (int i = 0; i < ISA_NUM_IRQS; i++) {
            yavo_set_irq(pic_irqs[i], 0);
        }
        device_cold_reset(isa_pic);
        device_cold_reset(DEVICE(slave_pic));
        // For each chip the first row holds the ports and the second the bytes. ICW1 0x11
        // announces both ICW3 and ICW4, so three data writes follow and the chip ends in normal
        // mode with an empty mask.
        const uint8_t init[][2][4] = {{{0x20, 0x21, 0x21, 0x21}, {0x11, 0x08, 0x04, 0x01}},
                                      {{0xa0, 0xa1, 0xa1, 0xa1}, {0x11, 0x70, 0x02, 0x01}}};
        for (const auto &chip : init) {
            for (int i = 0; i < 4; i++) {
                cpu_outb(chip[0][i], chip[1][i]);
            }
        }
    }
}

class I8259Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Held for the whole test and released in TearDown, so device calls and port accesses in a
        // test body run under it.
        bql_lock();
        reinit();
    }
    void TearDown() override { bql_unlock(); }
};

// One step of a script. R: edge on line a; L: line a to level b; W: write b
// to port a; P: read port a, expect b; A: acknowledge, expect vector b;
// O: expect the CPU output b; S / Q: expect ISR / IRR b of the chip at
// port a; X: device reset of both chips.
struct Op {
    // Steps that need only one operand, such as R, leave b at 0; X leaves both at 0.
    char op;
    int a;
    int b;
};

// Selects ISR with 0x0b or IRR with 0x0a, then puts the selection back to IRR, so that a later
// plain read of the command port does not depend on an earlier check.
uint8_t read_reg(int port, uint8_t ocw3)
{
    cpu_outb(port, ocw3);
    uint8_t v = cpu_inb(port);
    cpu_outb(port, 0x0a);
    return v;
}

void run(const std::vector<Op> &script)
{
    int step = 0;
    for (const Op &o : script) {
        // Names the step number and its letter in a failure, since the expectations below share
        // their source lines among all scripts.
        SCOPED_TRACE(testing::Message() << "step " << step++ << " " << o.op);
        switch (o.op) {
        case 'R':
            // Lowering first guarantees an edge even when the line was left high by an earlier
            // step.
            yavo_set_irq(pic_irqs[o.a], 0);
            yavo_set_irq(pic_irqs[o.a], 1);
            break;
        case 'L':
            yavo_set_irq(pic_irqs[o.a], o.b);
            break;
        case 'W':
            cpu_outb(o.a, o.b);
            break;
        case 'P':
            EXPECT_EQ(cpu_inb(o.a), o.b);
            break;
        case 'A':
            // The acknowledge changes the chips, so a script that repeats this step may get a
            // different vector or the spurious one.
            EXPECT_EQ(pic_read_irq(isa_pic), o.b);
            break;
        case 'O':
            EXPECT_EQ(cpu_int, o.b);
            // pic_get_output computes the answer afresh from the registers, so this also checks
            // that the line was updated after the last change.
            EXPECT_EQ(pic_get_output(isa_pic), o.b != 0);
            break;
        case 'S':
            EXPECT_EQ(read_reg(o.a, 0x0b), o.b);
            break;
        case 'Q':
            EXPECT_EQ(read_reg(o.a, 0x0a), o.b);
            break;
        case 'X':
            device_cold_reset(isa_pic);
            device_cold_reset(DEVICE(slave_pic));
            break;
        }
    }
}

TEST_F(I8259Test, InitialisationWords)
{
    struct Case {
        std::vector<uint8_t> words;  // ICW1 to port 0x20, the rest to 0x21
        uint8_t irq_base, auto_eoi, sfnm, ltim;
    };
    const Case cases[] = {
        {{0x11, 0x08, 0x04, 0x01}, 0x08, 0, 0, 0},
        {{0x11, 0x0f, 0x04, 0x03}, 0x08, 1, 0, 0},  // base keeps the top 5 bits
        {{0x11, 0x20, 0x04, 0x11}, 0x20, 0, 1, 0},
        {{0x13, 0x48, 0x03}, 0x48, 1, 0, 0},  // single: no ICW3
        {{0x12, 0x50}, 0x50, 0, 0, 0},        // single, no ICW4
        {{0x10, 0x30, 0x04}, 0x30, 0, 0, 0},  // no ICW4
        {{0x19, 0x08, 0x04, 0x01}, 0x08, 0, 0, 8},
    };
    for (const Case &c : cases) {
        // Reaches the mask only because the previous case ended in normal mode; otherwise it would
        // be taken as an initialisation word.
        cpu_outb(0x21, 0x5a);  // a mask that ICW1 clears
        cpu_outb(0x20, c.words[0]);
        EXPECT_EQ(master()->init_state, 1);
        // The list holds just the words its ICW1 announces. One too few would leave init_state
        // above 0, and one too many would land in the mask, which the checks below expect to be 0.
        for (size_t i = 1; i < c.words.size(); i++) {
            cpu_outb(0x21, c.words[i]);
        }
        I8259Pic *s = master();
        EXPECT_EQ(s->init_state, 0) << int(c.words[0]);
        EXPECT_EQ(s->irq_base, c.irq_base);
        EXPECT_EQ(s->auto_eoi, c.auto_eoi);
        EXPECT_EQ(s->special_fully_nested_mode, c.sfnm);
        EXPECT_EQ(s->ltim, c.ltim);
        EXPECT_EQ(cpu_inb(0x21), 0);
        // The next data write is the mask again.
        cpu_outb(0x21, 0xfe);
        EXPECT_EQ(cpu_inb(0x21), 0xfe);
    }
}

struct Script {
    const char *name;
    std::vector<Op> ops;
};

TEST_F(I8259Test, Scripts)
{
    // Master vectors start at 0x08 and slave ones at 0x70, so IRQ 3 answers 0x0b and IRQ 9 answers
    // 0x71. Among the bytes sent to port 0x20, 0x20 is a non-specific EOI, 0xa0 the same with
    // rotation, 0x63 a specific EOI for input 3, 0xc4 makes input 4 the lowest, and 0x0c asks for
    // a poll.
    const Script scripts[] = {
        {"edge latched during service, released by EOI",
         {{'R', 3}, {'O', 0, 1}, {'A', 0, 0x0b}, {'S', 0x20, 0x08}, {'Q', 0x20, 0x00},
          {'O', 0, 0}, {'R', 3}, {'Q', 0x20, 0x08}, {'O', 0, 0}, {'W', 0x20, 0x20},
          {'S', 0x20, 0}, {'O', 0, 1}, {'A', 0, 0x0b}}},
        {"fixed priority order",
         {{'R', 5}, {'R', 1}, {'R', 3}, {'A', 0, 0x09}, {'W', 0x20, 0x20}, {'A', 0, 0x0b},
          {'W', 0x20, 0x20}, {'A', 0, 0x0d}, {'W', 0x20, 0x20}, {'O', 0, 0}}},
        {"higher priority nests, specific EOI clears one bit",
         {{'R', 3}, {'A', 0, 0x0b}, {'R', 1}, {'O', 0, 1}, {'A', 0, 0x09}, {'S', 0x20, 0x0a},
          {'W', 0x20, 0x63}, {'S', 0x20, 0x02}, {'W', 0x20, 0x20}, {'S', 0x20, 0}}},
        {"set priority: 5 first after bottom priority 4",
         {{'W', 0x20, 0xc4}, {'R', 1}, {'R', 5}, {'A', 0, 0x0d}, {'W', 0x20, 0x20},
          {'A', 0, 0x09}}},
        {"rotate on non-specific EOI",
         {{'R', 1}, {'R', 3}, {'A', 0, 0x09}, {'W', 0x20, 0xa0}, {'R', 1}, {'A', 0, 0x0b},
          {'W', 0x20, 0xa0}, {'A', 0, 0x09}}},
        {"rotate on specific EOI",
         {{'R', 1}, {'A', 0, 0x09}, {'W', 0x20, 0xe1}, {'S', 0x20, 0}, {'R', 1}, {'R', 3},
          {'A', 0, 0x0b}}},
        {"EOI with nothing in service changes nothing",
         {{'W', 0x20, 0x20}, {'W', 0x20, 0xa0}, {'W', 0x20, 0x40}, {'O', 0, 0}, {'R', 0},
          {'A', 0, 0x08}}},
        {"masked request waits for the mask to clear",
         {{'W', 0x21, 0x08}, {'R', 3}, {'O', 0, 0}, {'A', 0, 0x0f}, {'W', 0x21, 0x00},
          {'O', 0, 1}, {'A', 0, 0x0b}}},
        {"special mask lets a lower input through",
         {{'R', 3}, {'A', 0, 0x0b}, {'R', 5}, {'O', 0, 0}, {'W', 0x20, 0x68}, {'W', 0x21, 0x08},
          {'O', 0, 1}, {'A', 0, 0x0d}, {'S', 0x20, 0x28}, {'W', 0x20, 0x48}, {'O', 0, 0}}},
        {"poll acknowledges, then reads return to registers",
         {{'R', 4}, {'W', 0x20, 0x0c}, {'P', 0x20, 0x84}, {'S', 0x20, 0x10}, {'W', 0x20, 0x0c},
          {'P', 0x21, 0x00}, {'P', 0x21, 0x00}, {'W', 0x21, 0x33}, {'P', 0x21, 0x33}}},
        {"spurious master interrupt",
         {{'A', 0, 0x0f}, {'S', 0x20, 0}, {'A', 0, 0x0f}}},
        {"slave input through the cascade",
         {{'R', 8}, {'O', 0, 1}, {'A', 0, 0x70}, {'S', 0x20, 0x04}, {'S', 0xa0, 0x01},
          {'O', 0, 0}, {'W', 0xa0, 0x20}, {'W', 0x20, 0x20}, {'R', 14}, {'A', 0, 0x76}}},
        {"slave request withdrawn: spurious IRQ 15",
         {{'R', 9}, {'W', 0xa1, 0x02}, {'O', 0, 1}, {'A', 0, 0x77}, {'S', 0x20, 0x04},
          {'S', 0xa0, 0x00}}},
        {"master IRQ 1 beats slave IRQ 8",
         {{'R', 8}, {'R', 1}, {'A', 0, 0x09}, {'W', 0x20, 0x20}, {'A', 0, 0x70}}},
        {"ELCR level input re-raises after EOI",
         {{'W', 0x4d0, 0x08}, {'L', 3, 1}, {'O', 0, 1}, {'A', 0, 0x0b}, {'Q', 0x20, 0x08},
          {'O', 0, 0}, {'W', 0x20, 0x20}, {'O', 0, 1}, {'L', 3, 0}, {'O', 0, 0},
          {'Q', 0x20, 0}}},
        {"edge input ignores a held level",
         {{'L', 3, 1}, {'A', 0, 0x0b}, {'W', 0x20, 0x20}, {'O', 0, 0}, {'L', 3, 1},
          {'O', 0, 0}}},
        {"ICW1 level mode for every input",
         {{'W', 0x20, 0x19}, {'W', 0x21, 0x08}, {'W', 0x21, 0x04}, {'W', 0x21, 0x01},
          {'L', 6, 1}, {'A', 0, 0x0e}, {'W', 0x20, 0x20}, {'O', 0, 1}, {'L', 6, 0}, {'O', 0, 0}}},
        {"ELCR writable bits",
         {{'W', 0x4d0, 0xff}, {'P', 0x4d0, 0xf8}, {'W', 0x4d1, 0xff}, {'P', 0x4d1, 0xde},
          {'W', 0x4d0, 0x00}, {'P', 0x4d0, 0x00}}},
        {"ICW1 keeps a level request, device reset clears it",
         {{'W', 0x4d0, 0x08}, {'L', 3, 1}, {'W', 0x20, 0x11}, {'W', 0x21, 0x08},
          {'W', 0x21, 0x04}, {'W', 0x21, 0x01}, {'Q', 0x20, 0x08}, {'X'}, {'Q', 0x20, 0},
          {'P', 0x4d0, 0}}},
        {"automatic EOI with rotation",
         {{'W', 0x20, 0x11}, {'W', 0x21, 0x08}, {'W', 0x21, 0x04}, {'W', 0x21, 0x03},
          {'W', 0x20, 0x80}, {'R', 1}, {'R', 3}, {'A', 0, 0x09}, {'S', 0x20, 0}, {'R', 1},
          {'A', 0, 0x0b}, {'A', 0, 0x09}}},
        {"special fully nested mode lets the slave nest",
         {{'W', 0x20, 0x11}, {'W', 0x21, 0x08}, {'W', 0x21, 0x04}, {'W', 0x21, 0x11},
          {'R', 9}, {'A', 0, 0x71}, {'R', 8}, {'O', 0, 1}, {'A', 0, 0x70}}},
        {"without it the slave waits for the master's EOI",
         {{'R', 9}, {'A', 0, 0x71}, {'R', 8}, {'O', 0, 0}, {'W', 0x20, 0x20}, {'O', 0, 1},
          {'A', 0, 0x70}}},
    };
    for (const Script &s : scripts) {
        SCOPED_TRACE(s.name);
        // Scripts leave masks, rotation, service bits and ELCR values behind, so each one begins
        // from a fresh setup.
        reinit();
        run(s.ops);
    }
}

TEST_F(I8259Test, SavedStateRoundTrip)
{
    const SavedStateDescription *vmsd = DEVICE_GET_CLASS(isa_pic)->vmsd;
    // Covers both forms of the saved state: 0 leaves the subsection out, 8 is the value ICW1
    // stores.
    for (uint8_t ltim : {0, 8}) {
        I8259Pic *s = master();
        // Listed in the order of the fields array below. The values are for storage only and need
        // not form a state that a guest could reach.
        const uint8_t values[] = {0x11, 0x22, 0x33, 0x44, 5, 0x48, 1, 0, 1, 2, 1, 1, 1, 1, 0, 0xa8};
        uint8_t *fields[] = {&s->last_irr, &s->irr, &s->imr, &s->isr, &s->priority_add,
                             &s->irq_base, &s->read_reg_select, &s->poll, &s->special_mask,
                             &s->init_state, &s->auto_eoi, &s->rotate_on_auto_eoi,
                             &s->special_fully_nested_mode, &s->init4, &s->single_mode, &s->elcr};
        for (size_t i = 0; i < G_N_ELEMENTS(fields); i++) {
            *fields[i] = values[i];
        }
        s->ltim = ltim;
        std::string bytes = vmstate_test_save(vmsd, s);
        // The subsection's name appears in the bytes only when it was written, so searching for it
        // shows whether it was needed.
        EXPECT_EQ(bytes.find("i8259/ltim") != std::string::npos, ltim != 0);
        // Wiped so that a field the load skips shows up as 0 instead of keeping its old value.
        for (uint8_t *f : fields) {
            *f = 0;
        }
        s->ltim = 0;
        ASSERT_TRUE(vmstate_test_load(vmsd, s, bytes, 1));
        for (size_t i = 0; i < G_N_ELEMENTS(fields); i++) {
            EXPECT_EQ(*fields[i], values[i]) << i;
        }
        EXPECT_EQ(s->ltim, ltim);
    }
}

TEST_F(I8259Test, StatisticsAndInformation)
{
    auto *k = OBJECT_GET_CLASS(InterruptStatsProviderClass, isa_pic, TYPE_INTERRUPT_STATS_PROVIDER);
    uint64_t *counts = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(k->get_statistics((InterruptStatsProvider *)isa_pic, &counts, &n));
    ASSERT_EQ(n, 16u);
    // The counts run on through the whole process and other tests add to them, so only differences
    // can be checked.
    uint64_t before4 = counts[4], before12 = counts[12];
    run({{'R', 4}, {'L', 4, 1}, {'R', 4}, {'R', 12}});
    EXPECT_EQ(counts[4], before4 + 2);
    EXPECT_EQ(counts[12], before12 + 1);
    ASSERT_TRUE(k->get_statistics((InterruptStatsProvider *)slave_pic, &counts, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(counts, nullptr);

    GString *buf = g_string_new("");
    cpu_outb(0x21, 0xb8);
    k->print_info((InterruptStatsProvider *)isa_pic, buf);
    k->print_info((InterruptStatsProvider *)slave_pic, buf);
    // The master's irr 0x14 is input 4 plus input 2, which the slave raised for IRQ 12; the slave
    // shows its own input 4 as 0x10. The mask 0xb8 covers input 4 but does not remove it from irr.
    EXPECT_STREQ(buf->str,
                 "pic0: irr=14 imr=b8 isr=00 hprio=0 irq_base=08 rr_sel=0 elcr=00 fnm=0\n"
                 "pic1: irr=10 imr=00 isr=00 hprio=0 irq_base=70 rr_sel=0 elcr=00 fnm=0\n");
    g_string_free(buf, TRUE);
}

// Whatever a guest writes, in any order, and whatever the devices do with
// their lines, the pair keeps running and always answers with a vector of
// one of its bases.
TEST_F(I8259Test, ArbitraryGuestTraffic)
{
    const uint16_t ports[] = {0x20, 0x21, 0xa0, 0xa1, 0x4d0, 0x4d1};
    // The fixed seed repeats the same traffic in every run, so a failure can be reproduced.
    std::mt19937 rng(8259);
    for (int i = 0; i < 50000; i++) {
        uint32_t r = rng();
        // The low three bits choose the action and higher bits supply port, line and data. Three
        // values in eight write a byte, two move a line, and one each reads, acknowledges and
        // writes a word.
        switch (r % 8) {
        case 0:
        case 1:
        case 2:
            cpu_outb(ports[(r >> 8) % 6], (uint8_t)(r >> 16));
            break;
        case 3:
            cpu_inb(ports[(r >> 8) % 6]);
            break;
        case 4:
        case 5:
            yavo_set_irq(pic_irqs[(r >> 8) % 16], (r >> 16) & 1);
            break;
        case 6: {
            int v = pic_read_irq(isa_pic);
            // ICW2 stores only the top five bits as base and the input adds 0 to 7, so clearing
            // the low three bits gives back the base: 0x76 becomes 0x70. It holds for spurious
            // vectors too.
            int base = (v & ~7) == master()->irq_base || (v & ~7) == slave_pic->irq_base;
            EXPECT_TRUE(base) << v;
            break;
        }
        default:
            // A word write starting at any of the ports, odd ones included, so that accesses wider
            // than the one-byte handlers are exercised as well.
            cpu_outw(ports[(r >> 8) % 6], (uint16_t)(r >> 12));
            break;
        }
    }
}

}  // namespace
