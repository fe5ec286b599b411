// The emulated I/O APIC driven through its register window: indirect
// registers and their read-only bits, edge and level delivery with remote
// IRR, EOI broadcast and the EOI register, and storm damping on the
// virtual clock.
#include "hw/intc/ioapic.h"

#include <string>

#include "hw/intc/interrupt_test_fixture.h"

namespace {

// Drives an emulated I/O APIC as a guest would: a register is reached by writing its index to
// IOREGSEL and then using IOWIN, and input lines are moved through the device's GPIO inputs.
// Interrupts that get delivered appear in the fixture's msis_ list as address and data pairs,
// which the tests count and compare. The selected index, the line levels and the remote IRR bits
// persist between steps, so many checks depend on the order of the accesses before them.
constexpr hwaddr kBase = IOAPIC_DEFAULT_BASE_ADDRESS;
constexpr uint64_t kLevel = IOAPIC_LVT_TRIGGER_MODE;
constexpr uint64_t kMasked = IOAPIC_LVT_MASKED;
constexpr uint64_t kRemoteIrr = IOAPIC_LVT_REMOTE_IRR;

class IoApicTest : public InterruptDeviceTest {
protected:
    void SetUp() override
    {
        InterruptDeviceTest::SetUp();
        dev_ = realize(ydev_new(TYPE_IOAPIC), kBase);
        s_ = IOAPIC_COMMON(dev_);
    }

    // Leaves IOREGSEL at sel, so a later raw access to IOWIN reaches the same register.
    uint32_t reg(uint8_t sel)
    {
        wr32(kBase + IOAPIC_IOREGSEL, sel);
        return rd32(kBase + IOAPIC_IOWIN);
    }
    void set_reg(uint8_t sel, uint32_t v)
    {
        wr32(kBase + IOAPIC_IOREGSEL, sel);
        wr32(kBase + IOAPIC_IOWIN, v);
    }
    // Each pin has two indexes, low word first: pin 9 is read through 0x22 and 0x23.
    uint64_t entry(int pin) { return reg(0x10 + 2 * pin) | (uint64_t)reg(0x11 + 2 * pin) << 32; }
    // The high word goes first because writing the low word can unmask the entry and deliver at
    // once. By then the destination must already be in place.
    void set_entry(int pin, uint64_t v)
    {
        set_reg(0x11 + 2 * pin, (uint32_t)(v >> 32));
        set_reg(0x10 + 2 * pin, (uint32_t)v);
    }
    void pin(int n, int level) { yavo_set_irq(ydev_get_gpio_in(dev_, n), level); }

    DeviceState *dev_ = nullptr;
    IoApic *s_ = nullptr;
};

TEST_F(IoApicTest, IndirectRegisters)
{
    // The cases share one device without a reset, so later ones build on earlier ones: the
    // arbitration case reads back the ID 0xF written before it. In 0x00170020 the 0x17 is the last
    // entry's number, 23, and 0x20 is the version. In the last case 0x1D030 is written and 0x18030
    // comes back.
    struct Case {
        const char *what;
        uint8_t sel;
        bool write;
        uint32_t value;
        uint8_t read_sel;
        uint32_t expect;
    } cases[] = {
        {"version of a default I/O APIC", 0, false, 0, 0x01, 0x00170020},
        {"ID keeps four bits", 0x00, true, 0xFF000000, 0x00, 0x0F000000},
        {"arbitration reads the ID", 0x02, true, 0x05000000, 0x02, 0x0F000000},
        {"version is read-only", 0x01, true, 0, 0x01, 0x00170020},
        {"unknown register", 0x03, true, 0xFFFFFFFF, 0x03, 0},
        {"beyond the last entry", 0x40, true, 0xFFFFFFFF, 0x40, 0},
        {"high word of entry 23", 0x3F, true, 0xAB000000, 0x3F, 0xAB000000},
        {"low word drops remote IRR and delivery status", 0x10, true, 0x18030 | 0x4000 | 0x1000, 0x10, 0x18030},
    };
    for (const Case &c : cases) {
        if (c.write) set_reg(c.sel, c.value);
        EXPECT_EQ(reg(c.read_sel), c.expect) << c.what;
    }
    EXPECT_EQ(s_->id, 0xF);
    EXPECT_TRUE(msis_.empty()) << "a masked level entry sends nothing";
}

TEST_F(IoApicTest, WindowWidthsAndOffsets)
{
    wr16(kBase + IOAPIC_IOREGSEL, 0x1FF);
    EXPECT_EQ(rd32(kBase + IOAPIC_IOREGSEL), 0xFFu) << "IOREGSEL keeps the low byte at any width";
    set_reg(0x12, 0x55);
    wr32(kBase + IOAPIC_IOREGSEL, 0x12);
    wr16(kBase + IOAPIC_IOWIN, 0x1234);  // narrow data accesses are ignored
    EXPECT_EQ(address_space_lduw_le(&address_space_memory, kBase + IOAPIC_IOWIN, MEMTXATTRS_UNSPECIFIED, nullptr),
              0u);
    EXPECT_EQ(reg(0x12), 0x55u);
    EXPECT_EQ(rd32(kBase + 0x20), 0u);
    // Index 0x12 is still selected by the reg() call above, so this reads entry 1 again through
    // the repeated window.
    EXPECT_EQ(rd32(kBase + 0x110), 0x55u) << "offsets repeat every 0x100 bytes";
    wr32(kBase + 0x30, 0xFFFFFFFF);
    EXPECT_EQ(reg(0x12), 0x55u);
}

TEST_F(IoApicTest, EdgeAndLevelDelivery)
{
    // The EOI comes first, then the pin change, then the check. The msis field is the running
    // total since the start of the case, not the number added by the step.
    struct Step {
        int pin;
        int level;
        int eoi;  // vector broadcast before the pin change (-1: none)
        size_t msis;
    };
    // The expected message is the last one sent; {0, 0} stands where none is. Destination 1 lands
    // at bit 12 of the address, giving 0xFEE01000, and logical mode adds 4. The data is the vector
    // plus the delivery mode at bit 8 plus 0x8000 for level, so vector 0x40 gives 0x8040.
    struct Case {
        const char *what;
        int entry_pin;
        uint64_t entry;
        std::vector<Step> steps;
        MsiWrite message;
        bool remote_irr_after;
    } cases[] = {
        {"edge, physical destination 1",
         5, 0x0100000000000030ull,
         {{5, 1, -1, 1}, {5, 0, -1, 1}, {5, 1, -1, 2}},
         {0xFEE01000, 0x30}, false},
        {"masked edge is lost, unmasking sends nothing",
         6, 0x31 | kMasked,
         {{6, 1, -1, 0}, {6, 0, -1, 0}},
         {0, 0}, false},
        {"ISA IRQ 0 arrives through entry 2",
         2, 0x32,
         {{0, 1, -1, 1}},
         {0xFEE00000, 0x32}, false},
        {"logical NMI",
         7, 0x0300000000000000ull | IOAPIC_LVT_DEST_MODE | (IOAPIC_DM_NMI << 8) | 0x02,
         {{7, 1, -1, 1}},
         {0xFEE03004, 0x402}, false},
        {"level: one message until the EOI of its vector",
         9, 0x40 | kLevel,
         {{9, 1, -1, 1}, {9, 0, -1, 1}, {9, 1, -1, 1}, {9, 1, 0x41, 1}, {9, 1, 0x40, 2}},
         {0xFEE00000, 0x8040}, true},
        {"level lowered before the EOI: nothing more",
         10, 0x50 | kLevel,
         {{10, 1, -1, 1}, {10, 0, -1, 1}, {10, 0, 0x50, 1}},
         {0xFEE00000, 0x8050}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        device_cold_reset(dev_);
        msis_.clear();
        set_entry(c.entry_pin, c.entry);
        for (const Step &st : c.steps) {
            // In the level case, remote IRR holds back the second rise, and the EOI for 0x41
            // matches no entry. The EOI for 0x40 clears the bit while the line is still high, so
            // the message is sent again and the bit is set once more.
            if (st.eoi >= 0) ioapic_eoi_broadcast(st.eoi);
            pin(st.pin, st.level);
            EXPECT_EQ(msis_.size(), st.msis);
        }
        if (c.entry & kMasked) {
            set_entry(c.entry_pin, c.entry & ~kMasked);
            EXPECT_TRUE(msis_.empty());
        }
        if (!msis_.empty()) {
            EXPECT_EQ(msis_.back(), c.message);
        }
        EXPECT_EQ((entry(c.entry_pin) & kRemoteIrr) != 0, c.remote_irr_after);
        pin(c.entry_pin, 0);
        // Pin 0 is lowered too because the ISA IRQ 0 case raises that pin while its entry is
        // number 2. A line left high would give the next case no rising edge.
        pin(0, 0);
    }
}

TEST_F(IoApicTest, MaskedLevelLineIsDeliveredWhenUnmasked)
{
    set_entry(3, 0x60 | kLevel | kMasked);
    pin(3, 1);
    EXPECT_TRUE(msis_.empty());
    // The request bit is kept while the entry is masked, and the unmasking write below delivers
    // from it.
    EXPECT_EQ(s_->irr, 1u << 3);
    set_entry(3, 0x60 | kLevel);
    ASSERT_EQ(msis_.size(), 1u);
    EXPECT_EQ(msis_[0].data, 0x8060u);
}

int pic_acks;
// Stands in for the PIC: counts the acknowledges and supplies a vector that is not in the entry.
int pic_read_irq_for_test()
{
    pic_acks++;
    return 0x28;
}

TEST_F(IoApicTest, ExtIntTakesItsVectorFromThePic)
{
    ioapic_pic_read_irq = pic_read_irq_for_test;
    pic_acks = 0;
    set_entry(2, (IOAPIC_DM_EXTINT << 8) | kLevel | kMasked);
    pin(0, 1);
    EXPECT_EQ(pic_acks, 1) << "the PIC is acknowledged even for a masked entry";
    EXPECT_TRUE(msis_.empty());
    set_entry(2, (IOAPIC_DM_EXTINT << 8) | kLevel);
    // The hook is global, so it is removed before the ASSERT, which could leave the test early.
    ioapic_pic_read_irq = nullptr;
    ASSERT_EQ(msis_.size(), 1u);
    // This is 0x8000 for level, 0x700 for ExtINT and the PIC's 0x28; the entry's own vector is 0.
    EXPECT_EQ(msis_[0].data, 0x8728u);
}

TEST_F(IoApicTest, RemoteIrrClearedByEoiRegisterAndByEdgeMode)
{
    struct Case {
        const char *what;
        unsigned width;
        uint8_t version;
        bool cleared;
    } cases[] = {
        {"4-byte EOI write", 4, 0x20, true},
        {"2-byte EOI write", 2, 0x20, false},
        {"version 0x11 has no EOI register", 4, 0x11, false},
    };
    for (const Case &c : cases) {
        s_->version = c.version;
        device_cold_reset(dev_);
        set_entry(4, 0x70 | kLevel);
        pin(4, 1);
        // With the line low again, an EOI that clears remote IRR cannot cause a new delivery that
        // would set it straight back.
        pin(4, 0);
        ASSERT_TRUE(entry(4) & kRemoteIrr);
        if (c.width == 4) {
            wr32(kBase + IOAPIC_EOI, 0x70);
        } else {
            wr16(kBase + IOAPIC_EOI, 0x70);
        }
        EXPECT_EQ((entry(4) & kRemoteIrr) == 0, c.cleared) << c.what;
    }
    s_->version = 0x20;
    // The last case left remote IRR set, since its EOI write had no effect, so there is a bit here
    // for edge mode to drop.
    set_entry(4, 0x70);  // edge mode drops a stale remote IRR
    EXPECT_FALSE(entry(4) & kRemoteIrr);
}

TEST_F(IoApicTest, StormOfReassertedLevelInterruptIsDelayed)
{
    set_entry(11, 0x80 | kLevel);
    pin(11, 1);
    ASSERT_EQ(msis_.size(), 1u);
    // The pin change sent the first message, so one EOI fewer than the limit brings the total
    // exactly to the limit.
    for (int i = 1; i < IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT; i++) ioapic_eoi_broadcast(0x80);
    EXPECT_EQ(msis_.size(), (size_t)IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT) << "every EOI re-delivered at once";
    ioapic_eoi_broadcast(0x80);
    EXPECT_EQ(msis_.size(), (size_t)IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT) << "the 10000th waits";
    // The count goes back to zero when the delay starts, not when the delayed message is sent.
    EXPECT_EQ(s_->eoi_count[11], 0);
    run_until(now() + IOAPIC_STORM_DELAY_NS - 1);
    EXPECT_EQ(msis_.size(), (size_t)IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT);
    run_until(now() + 1);
    EXPECT_EQ(msis_.size(), (size_t)IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT + 1);
    ioapic_eoi_broadcast(0x80);
    EXPECT_EQ(msis_.size(), (size_t)IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT + 2) << "the count starts again";
}

TEST_F(IoApicTest, AnyRegisterSequenceIsSafe)
{
    // Every index, both words, every offset of the page, with all bits set
    // and with pins toggled in between: nothing may trap.
    for (int sel = 0; sel < 256; sel++) {
        set_reg((uint8_t)sel, 0xFFFFFFFF);
        // For the low words of entries this unmasks a level interrupt whose vector is sel, so the
        // pin change and the EOI below act on a live entry and not only on masked ones.
        set_reg((uint8_t)sel, 0x00008000 | (uint32_t)sel);
        pin(sel % IOAPIC_NUM_PINS, sel & 1);
        ioapic_eoi_broadcast(sel);
    }
    for (hwaddr off = 0; off < 0x1000; off += 4) {
        wr32(kBase + off, 0xFFFFFFFF);
        rd32(kBase + off);
        // Rounding down keeps the 8-byte read aligned and inside the page: offset 0xFFC reads from
        // 0xFF8.
        rd64((kBase + off) & ~7ull);
    }
    SUCCEED();
}

// A second I/O APIC (microvm's, GSI 24 on) takes its pin 0 as it is: the
// ISA IRQ 0 to entry 2 rule belongs to the first one only.
TEST_F(IoApicTest, SecondIoApicKeepsPinZero)
{
    constexpr hwaddr kSecond = IOAPIC_SECONDARY_BASE_ADDRESS;
    DeviceState *second = realize(ydev_new(TYPE_IOAPIC), kSecond);
    // The fixture's helpers are tied to the first device's address, so this one writes the
    // second's window, again high word first. For pin 2 the indexes are 0x15 and then 0x14.
    auto set = [&](int pin, uint64_t v) {
        for (int half = 1; half >= 0; half--) {
            wr32(kSecond + IOAPIC_IOREGSEL, 0x10 + 2 * pin + half);
            wr32(kSecond + IOAPIC_IOWIN, (uint32_t)(v >> (32 * half)));
        }
    };
    set(0, 0x60 | kLevel);
    set(2, 0x62 | kLevel);
    msis_.clear();
    yavo_set_irq(ydev_get_gpio_in(second, 0), 1);
    ASSERT_EQ(msis_.size(), 1u);
    // Entries 0 and 2 have different vectors, so 0x60 in the data proves that entry 0 was used.
    EXPECT_EQ(msis_.back(), (MsiWrite{0xFEE00000, 0x8060}));
    yavo_set_irq(ydev_get_gpio_in(second, 0), 0);
}

}  // namespace
