// lsi53c895a through the test protocol on the i440FX board: register
// reset values and side effects, and small SCRIPTS programs in guest
// memory: interrupts with their vectors, conditional jumps, memory moves,
// store, and the instruction budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint32_t kMmio = 0xfebf0000, kRam = 0xfebf2000;
constexpr uint32_t kProg = 0x100000, kData = 0x110000;

class LsiYtest : public VirtioEngineFixture {
protected:
    std::unique_ptr<Driver> d_;

    void boot()
    {
        ASSERT_TRUE(start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-accel",
                           "ytest", "-vga", "none", "-nodefaults", "-device", "lsi53c895a,id=lsi,addr=4"}))
            << errors_;
        d_.reset(new Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        d_->cfg_write(0x10, 4, 0xc000);
        d_->cfg_write(0x14, 4, kMmio);
        d_->cfg_write(0x18, 4, kRam);
        d_->cfg_write(0x04, 2, 0x7);
    }
    uint8_t reg(int off) { return (uint8_t)d_->rd(1, kMmio + off); }
    void set(int off, uint8_t v) { d_->wr(1, kMmio + off, v); }
    uint32_t reg32(int off) { return (uint32_t)d_->rd(4, kMmio + off); }
    void load(const std::vector<uint32_t> &words, uint32_t at = kProg)
    {
        std::vector<uint8_t> b;
        for (uint32_t w : words) {
            for (int i = 0; i < 4; i++) b.push_back((uint8_t)(w >> (8 * i)));
        }
        d_->write_bytes(at, b);
    }
    // Starts the program at ADDR by writing DSP (the last byte starts it).
    void run(uint32_t addr = kProg) { d_->wr(4, kMmio + 0x2c, addr); }
};

TEST_F(LsiYtest, RegisterResetValuesAndSideEffects)
{
    boot();
    struct {
        int off;
        uint8_t value;
    } resets[] = {
        {0x00, 0xc0}, {0x04, 0x07}, {0x07, 0x7f}, {0x0c, 0x80}, {0x0f, 0x02}, {0x18, 0xff},
        {0x1a, 0x11}, {0x27, 0x40}, {0x46, 0x0f}, {0x4a, 0x80}, {0x52, 0xe0}, {0x44, 0xff},
    };
    for (const auto &r : resets) EXPECT_EQ(reg(r.off), r.value) << "offset " << r.off;
    // SFBR reads as 0 whatever was written; the window repeats every 256 bytes.
    set(0x08, 0x5a);
    EXPECT_EQ(reg(0x08), 0);
    set(0x34, 0xa5);
    EXPECT_EQ(reg(0x134), 0xa5);
    EXPECT_EQ((uint8_t)d_->in(1, 0xc000 + 0x34), 0xa5);
    // CTEST2 keeps only bit 3; SCNTL2 drops bits 0x09.
    set(0x1a, 0xff);
    EXPECT_EQ(reg(0x1a), 0x19);
    set(0x02, 0xff);
    EXPECT_EQ(reg(0x02), 0xf6);
    // The SCRIPTS RAM window holds what is written.
    d_->wr(4, kRam + 0x100, 0x12345678);
    EXPECT_EQ(d_->rd(4, kRam + 0x100), 0x12345678u);
    // Software reset through ISTAT restores the registers.
    set(0x14, 0x40);
    EXPECT_EQ(reg(0x02), 0);
    EXPECT_EQ(reg(0x34), 0);
    EXPECT_EQ(d_->rd(4, kRam + 0x100), 0x12345678u);
}

struct JumpCase {
    const char *name;
    uint32_t jump;  // first word of the transfer-control instruction
    uint32_t vector;
};

TEST_F(LsiYtest, ConditionalJumpsAndInterrupts)
{
    boot();
    // SFBR = 0x5a; JUMP (condition) to the second interrupt; INT 0x1111; INT 0x2222.
    const JumpCase cases[] = {
        {"if-false-data-equal", 0x8004005a, 0x1111},
        {"if-false-data-differs", 0x8004005b, 0x2222},
        {"if-true-data-equal", 0x800c005a, 0x2222},
        {"if-true-data-masked", 0x800cf03a, 0x2222},
        {"if-true-data-unmasked-differs", 0x800c003a, 0x1111},
        {"always", 0x80080000, 0x2222},
        {"nop", 0x80000000, 0x1111},
    };
    for (const JumpCase &c : cases) {
        SCOPED_TRACE(c.name);
        load({0x70005a00, 0, c.jump, kProg + 0x20, 0x98080000, 0x1111, 0, 0, 0x98080000, 0x2222});
        run();
        EXPECT_EQ(reg(0x14) & 0x01, 0x01);  // DIP
        EXPECT_EQ(reg32(0x30), c.vector);
        EXPECT_EQ(reg(0x0c), 0x84);  // SCRIPTS interrupt, then cleared by the read
        EXPECT_EQ(reg(0x0c), 0x80);
        EXPECT_EQ(reg(0x15) & 0x02, 0);  // stopped
    }
    // An illegal transfer-control code.
    load({0xa0080000, 0});
    run();
    EXPECT_EQ(reg(0x0c), 0x81);
}

TEST_F(LsiYtest, MemoryMoveStoreAndBudget)
{
    boot();
    std::vector<uint8_t> src(10000);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 13 + 1);
    d_->write_bytes(kData, src);
    // SCRATCHA = 0x44332211 by register writes, then a memory move of
    // 10000 bytes, a store of SCRATCHA, and an interrupt.
    set(0x34, 0x11);
    set(0x35, 0x22);
    set(0x36, 0x33);
    set(0x37, 0x44);
    load({0xc0000000 | 10000, kData, kData + 0x4000, 0xe0340004, kData + 0x8000, 0x98080000, 0x77});
    run();
    EXPECT_EQ(reg32(0x30), 0x77u);
    EXPECT_EQ(d_->read_bytes(kData + 0x4000, src.size()), src);
    EXPECT_EQ(d_->rd(4, kData + 0x8000), 0x44332211u);
    reg(0x0c);
    // A jump to itself runs out of its budget and keeps the processor
    // marked running, waiting for its timer.
    load({0x80080000, kProg + 0x100}, kProg + 0x100);
    run(kProg + 0x100);
    EXPECT_EQ(reg(0x15) & 0x02, 0x02);
    EXPECT_EQ(reg(0x0c), 0x80);
}

}  // namespace
