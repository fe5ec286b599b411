// am53c974 and dc390 through the test protocol on the i440FX board: the
// ESP register file after reset, the command validity rules, selection
// with and without DMA, commands and data through the FIFO and through the
// PCI DMA engine (its counters, status bits and direction), the merging of
// narrow writes into the DMA registers, and the DC-390's serial EEPROM as
// its firmware reads it through configuration space.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint16_t kIo = 0xc000;
constexpr uint64_t kCmd = 0x100000, kData = 0x110000;
constexpr size_t kDisk = 1 << 20;

// ESP registers (index), commands, DMA registers (offset).
enum { TCLO = 0, TCMID = 1, FIFO = 2, CMD = 3, STAT = 4, INTR = 5, SEQ = 6, FLAGS = 7, CFG1 = 8, TCHI = 14 };
enum { D_CMD = 0x40, D_STC = 0x44, D_SPA = 0x48, D_WBC = 0x4c, D_WAC = 0x50, D_STAT = 0x54, SBAC = 0x70 };

uint8_t disk_byte(size_t k) { return (uint8_t)(k * 13 + 1 + (k >> 9)); }

class EspYtest : public VirtioEngineFixture {
protected:
    std::unique_ptr<Driver> d_;

    void boot(const std::string &model, bool disk = true)
    {
        std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                         "-accel", "ytest", "-vga", "none", "-nodefaults", "-device",
                                         model + ",id=esp,addr=4"};
        if (disk) {
            std::string img = dir_ + "/disk.raw";
            std::vector<uint8_t> data(kDisk);
            for (size_t k = 0; k < kDisk; k++) data[k] = disk_byte(k);
            int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
            close(fd);
            for (const char *a : {"-drive", "", "-device", "scsi-hd,bus=esp.0,scsi-id=2,drive=d0,serial=esp0"})
                args.push_back(a);
            args[args.size() - 3] = "file=" + img + ",if=none,id=d0,format=raw";
        }
        ASSERT_TRUE(start(args)) << errors_;
        d_.reset(new Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        d_->cfg_write(0x10, 4, kIo);
        d_->cfg_write(0x04, 2, 0x5);
    }
    uint8_t r(int reg) { return (uint8_t)d_->in(1, (uint16_t)(kIo + 4 * reg)); }
    void w(int reg, uint8_t v) { d_->out(1, (uint16_t)(kIo + 4 * reg), v); }
    uint32_t dr(int off) { return d_->in(4, (uint16_t)(kIo + off)); }
    void dw(int off, uint32_t v) { d_->out(4, (uint16_t)(kIo + off), v); }
    void set_count(uint32_t n)
    {
        w(TCLO, (uint8_t)n);
        w(TCMID, (uint8_t)(n >> 8));
        w(TCHI, (uint8_t)(n >> 16));
    }
    uint32_t count() { return r(TCLO) | r(TCMID) << 8 | r(TCHI) << 16; }
    // Waits (bounded) for the bus to reach the given phase with an
    // interrupt pending.
    bool wait_phase(int phase)
    {
        for (int i = 0; i < 10000; i++) {
            uint8_t st = r(STAT);
            if ((st & 0x80) && (st & 7) == phase) return true;
        }
        return false;
    }
    // Selects target 2 with ATN through the DMA engine, the IDENTIFY byte
    // and the CDB read from guest memory.
    void dma_select(const std::vector<uint8_t> &cdb)
    {
        std::vector<uint8_t> b = {0x80};
        b.insert(b.end(), cdb.begin(), cdb.end());
        d_->write_bytes(kCmd, b);
        w(4, 2);
        dw(D_CMD, 0);
        set_count((uint32_t)b.size());
        w(CMD, 0xc2);  // deferred until the DMA engine starts
        dw(D_STC, (uint32_t)b.size());
        dw(D_SPA, kCmd);
        dw(D_CMD, 0x03);
    }
    void dma_data_in(uint32_t esp_count, uint32_t dma_count)
    {
        dw(D_CMD, 0);
        set_count(esp_count);
        w(CMD, 0x90);
        dw(D_STC, dma_count);
        dw(D_SPA, kData);
        dw(D_CMD, 0x80 | 0x03);
    }
};

TEST_F(EspYtest, RegistersAfterReset)
{
    boot("am53c974", false);
    EXPECT_EQ(d_->cfg_read(0, 4), 0x20201022u);
    EXPECT_EQ(d_->cfg_read(8, 4) >> 8, 0x010000u);
    EXPECT_EQ(d_->cfg_read(8, 1), 0x10u);
    EXPECT_EQ(r(TCHI), 0x12) << "chip identity until register 14 is written";
    EXPECT_EQ(r(CFG1), 7);
    w(TCHI, 0x05);
    EXPECT_EQ(r(TCHI), 0) << "then the current count's high byte";
    // A DMA NOP with a start count of 0 loads 65536.
    w(TCLO, 0);
    w(TCMID, 0);
    w(TCHI, 0);
    w(CMD, 0x80);
    EXPECT_EQ(count(), 0x10000u);
    for (int i = 0; i < 3; i++) w(FIFO, (uint8_t)(0xa0 + i));
    EXPECT_EQ(r(FLAGS), 3);
    EXPECT_EQ(r(FIFO), 0xa0);
    w(CMD, 0x01);
    EXPECT_EQ(r(FLAGS), 0) << "flushed";
    for (int i = 0; i < 20; i++) w(FIFO, (uint8_t)i);
    EXPECT_EQ(r(FLAGS), 16) << "pushes past the 16 bytes are dropped";
}

TEST_F(EspYtest, CommandRulesAndInterrupts)
{
    boot("am53c974", false);
    struct {
        uint8_t cfg1, cmd, stat, intr;
    } cases[] = {
        {0x00, 0x10, 0xc0, 0x00},  // Transfer Information while disconnected: gross error
        {0x00, 0x11, 0xc0, 0x00},
        {0x00, 0x45, 0x80, 0x00},  // Disable selection
        {0x00, 0x03, 0x80, 0x80},  // Bus reset
        {0x40, 0x03, 0x00, 0x00},  // ... that reports nothing
        {0x00, 0x41, 0x80, 0x20},  // selecting target 0, which is missing: disconnect
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        w(CMD, 0x02);
        w(CFG1, c.cfg1);
        w(CMD, c.cmd);
        EXPECT_EQ(r(STAT) & 0xc0, c.stat);
        if (c.stat & 0x80) {
            EXPECT_EQ(dr(D_STAT) & 0x10, 0x10u) << "the ESP interrupt shows in the DMA status";
        }
        EXPECT_EQ(r(INTR), c.intr);
        EXPECT_EQ(r(INTR), 0) << "read once";
        EXPECT_EQ(r(STAT) & 0x80, 0);
    }
}

TEST_F(EspYtest, NonDmaCommandsThroughTheFifo)
{
    boot("am53c974");
    // First command: TEST UNIT READY reports the power-on unit attention,
    // the second one succeeds.
    // The selection sequence ends with the count-zero status bit (cleared
    // by writing the count before it).
    for (uint8_t want : {0x02, 0x00}) {
        w(0, 0);
        EXPECT_EQ(r(STAT) & 0x10, 0);
        w(4, 2);
        for (uint8_t b : {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) w(FIFO, b);
        w(CMD, 0x42);
        ASSERT_TRUE(wait_phase(3));
        EXPECT_EQ(r(STAT) & 0x10, 0x10);
        EXPECT_EQ(r(SEQ), 4);
        EXPECT_EQ(r(INTR), 0x18);
        w(CMD, 0x11);
        EXPECT_EQ(r(FLAGS), 2);
        EXPECT_EQ(r(INTR), 0x08);
        EXPECT_EQ(r(FIFO), want);
        EXPECT_EQ(r(FIFO), 0x00) << "COMMAND COMPLETE";
        w(CMD, 0x12);
        EXPECT_EQ(r(INTR), 0x20);
    }
    // Select with ATN and stop: one message byte, then the rest with
    // Transfer Information; INQUIRY's 36 bytes come byte by byte.
    w(FIFO, 0x80);
    w(CMD, 0x43);
    EXPECT_EQ(r(INTR), 0x18);
    EXPECT_EQ(r(SEQ), 1);
    w(CMD, 0x10);
    EXPECT_EQ(r(INTR), 0x10);
    EXPECT_EQ(r(STAT) & 7, 2) << "COMMAND";
    for (uint8_t b : {0x12, 0x00, 0x00, 0x00, 0x24, 0x00}) w(FIFO, b);
    w(CMD, 0x10);
    ASSERT_TRUE(wait_phase(1));
    std::string inq;
    for (int i = 0; i < 36 && (r(STAT) & 7) == 1; i++) {
        r(INTR);
        w(CMD, 0x10);
        inq += (char)r(FIFO);
    }
    EXPECT_EQ(inq.substr(8, 4), "YAVO");
}

// Firmware that loads a selection's bytes before it knows whether the
// target exists, and that selects again straight after reading the status
// and message bytes without "Message Accepted" (SeaBIOS does both).
TEST_F(EspYtest, SelectionsWithoutFlushOrMessageAccepted)
{
    boot("am53c974");
    const std::vector<uint8_t> tur = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    w(4, 5);
    for (uint8_t b : tur) w(FIFO, b);
    w(CMD, 0x42);
    EXPECT_EQ(r(INTR), 0x20) << "target 5 is missing";
    EXPECT_EQ(r(FLAGS), 0) << "its bytes are dropped";
    for (uint8_t want : {0x02, 0x00}) {
        SCOPED_TRACE(want);
        w(4, 2);
        for (uint8_t b : tur) w(FIFO, b);
        EXPECT_EQ(r(FLAGS), tur.size()) << "nothing added to what was written";
        w(CMD, 0x42);
        ASSERT_TRUE(wait_phase(3));
        EXPECT_EQ(r(STAT) & 0x40, 0) << "the selection is valid";
        w(CMD, 0x11);
        EXPECT_EQ(r(STAT) & 7, 7) << "MESSAGE IN";
        EXPECT_EQ(r(FLAGS), 2);
        EXPECT_EQ(r(FIFO), want);
        EXPECT_EQ(r(FIFO), 0x00);
    }
    // "Message Accepted" after all that still ends with a disconnect.
    r(INTR);
    w(CMD, 0x12);
    EXPECT_EQ(r(INTR), 0x20);
}

TEST_F(EspYtest, DmaReadThroughTheEngine)
{
    boot("am53c974");
    struct {
        uint32_t dma_count;
        uint32_t reached;
    } cases[] = {{512, 512}, {0x100, 0x100}};
    // A TEST UNIT READY takes the power-on unit attention.
    dma_select({0x00, 0, 0, 0, 0, 0});
    ASSERT_TRUE(wait_phase(3));
    EXPECT_EQ(r(INTR), 0x18);
    w(CMD, 0x12);
    EXPECT_EQ(r(INTR), 0x20);
    for (auto &c : cases) {
        SCOPED_TRACE(c.dma_count);
        d_->fill(kData, 512, 0xee);
        dma_select({0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0});  // READ(10) of LBA 2
        for (int i = 0; i < 10000 && !(r(STAT) & 0x80); i++) {
        }
        EXPECT_EQ(r(INTR), 0x18);
        EXPECT_EQ(r(STAT) & 7, 1) << "DATA IN";
        dma_data_in(512, c.dma_count);
        ASSERT_TRUE(wait_phase(3));
        EXPECT_EQ(count(), 0u) << "the ESP counts its own amount";
        EXPECT_EQ(r(STAT) & 0x10, 0x10);
        EXPECT_EQ(dr(D_WBC), 0u);
        EXPECT_EQ(dr(D_WAC), kData + c.reached);
        auto got = d_->read_bytes(kData, 512);
        for (size_t k = 0; k < 512; k++) {
            ASSERT_EQ(got[k], k < c.reached ? disk_byte(1024 + k) : 0xee) << k;
        }
        EXPECT_EQ(dr(D_STAT), 0x18u) << "done and SCSI interrupt";
        EXPECT_EQ(dr(D_STAT), 0x10u) << "done cleared by the read";
        r(INTR);
        EXPECT_EQ(dr(D_STAT), 0x00u);
        // Status and message through DMA: two bytes to memory.
        dw(D_STC, 2);
        dw(D_SPA, kData + 0x400);
        dw(D_CMD, 0x83);
        set_count(2);
        w(CMD, 0x91);
        EXPECT_EQ(d_->read_bytes(kData + 0x400, 2), (std::vector<uint8_t>{0x00, 0x00}));
        EXPECT_EQ(r(INTR), 0x08);
        w(CMD, 0x12);
        EXPECT_EQ(r(INTR), 0x20);
    }
    // A transfer in the wrong direction moves nothing.
    d_->fill(kData, 512, 0xee);
    dma_select({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    for (int i = 0; i < 10000 && !(r(STAT) & 0x80); i++) {
    }
    r(INTR);
    dw(D_CMD, 0);
    set_count(512);
    w(CMD, 0x90);
    dw(D_STC, 512);
    dw(D_SPA, kData);
    dw(D_CMD, 0x03);
    ASSERT_TRUE(wait_phase(3));
    EXPECT_EQ(d_->read_bytes(kData, 4), (std::vector<uint8_t>{0xee, 0xee, 0xee, 0xee}));
    EXPECT_EQ(dr(D_WBC), 512u);
}

TEST_F(EspYtest, DmaStatusAndNarrowWrites)
{
    boot("am53c974", false);
    dw(D_CMD, 0);
    d_->out(1, kIo + 0x41, 0x12);
    EXPECT_EQ(dr(D_CMD), 0x12000000u) << "a byte at offset 1 lands in bits 24 to 31";
    d_->out(2, kIo + 0x46, 0xbeef);
    EXPECT_EQ(dr(D_STC), 0xbeef0000u);
    dw(D_WBC, 0x1234);
    EXPECT_EQ(dr(D_WBC), 0u) << "working counters are read-only";
    dw(D_CMD, 0x01);
    EXPECT_EQ(dr(D_STAT), 0x20u) << "blast completes at once";
    // Write-one-to-clear with SBAC bit 24; done appears after a start with
    // an empty working count and an ESP interrupt.
    dw(SBAC, 1u << 24);
    EXPECT_EQ(dr(SBAC), 1u << 24);
    dw(D_STC, 0);
    dw(D_CMD, 0x43);
    w(CMD, 0x45);
    EXPECT_EQ(dr(D_STAT), 0x18u);
    EXPECT_EQ(dr(D_STAT), 0x18u) << "reads clear nothing";
    dw(D_STAT, 0x08);
    EXPECT_EQ(dr(D_STAT), 0x10u);
    EXPECT_EQ(d_->in(4, kIo + 0x74), 0u) << "outside the registers";
}

TEST_F(EspYtest, Dc390Eeprom)
{
    boot("dc390", false);
    EXPECT_EQ(d_->cfg_read(0, 4), 0x20201022u);
    auto clock = [&](int bit) {
        d_->cfg_write(0x80, 1, (uint32_t)(bit << 6));
        d_->cfg_write(0x80, 1, (uint32_t)(0x80 | bit << 6));
    };
    uint16_t sum = 0;
    std::vector<uint16_t> words;
    for (int a = 0; a < 64; a++) {
        d_->cfg_write(0xc0, 1, 0);
        for (int b : {1, 1, 0}) clock(b);
        for (int i = 5; i >= 0; i--) clock((a >> i) & 1);
        EXPECT_EQ(d_->cfg_read(0, 1), 0u) << "dummy zero";
        uint16_t v = 0;
        for (int i = 0; i < 16; i++) {
            clock(0);
            v = (uint16_t)(v << 1 | (d_->cfg_read(0, 1) ? 1 : 0));
        }
        words.push_back(v);
        sum = (uint16_t)(sum + v);
    }
    d_->cfg_write(0xc0, 1, 0);
    EXPECT_EQ(sum, 0x1234);
    EXPECT_EQ(words[0], 0x0057);
    EXPECT_EQ(words[15], 0x0057);
    EXPECT_EQ(words[16], 0);
    EXPECT_EQ(words[32], 0x0f07);
    EXPECT_EQ(words[33], 0x0400);
    EXPECT_EQ(words[34], 0x0007);
    EXPECT_EQ(d_->cfg_read(0, 1), 0x22u) << "the vendor byte again once chip select drops";
}

// Random register, FIFO and DMA programming (a fixed seed, so a failure
// repeats) against a disk: the engine keeps answering and never touches
// memory outside the guest's RAM.
TEST_F(EspYtest, HostileProgrammingKeepsTheEngineAlive)
{
    boot("dc390");
    uint32_t x = 0x12345678;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    const uint8_t cmds[] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x18, 0x41, 0x42, 0x43, 0x44, 0x45,
                            0x90, 0x91, 0x98, 0xc1, 0xc2, 0xc3, 0x80};
    d_->fill(kCmd, 64, 0);
    for (int i = 0; i < 40000; i++) {
        uint32_t v = rnd();
        switch (v % 8) {
        case 0:
        case 1: w(CMD, cmds[(v >> 8) % sizeof cmds]); break;
        case 2: w(FIFO, (uint8_t)(v >> 8)); break;
        case 3: w((int)((v >> 8) % 16), (uint8_t)(v >> 16)); break;
        case 4: r((int)((v >> 8) % 16)); break;
        case 5: dw(D_CMD, (v >> 8) & 0xc3); break;
        case 6: dw(D_STC + 4 * ((v >> 8) % 2), (v >> 16) % 2 ? (v >> 10) & 0x3ff : kCmd + ((v >> 12) & 0xff)); break;
        case 7: d_->out(1 + (v >> 8) % 2, (uint16_t)(kIo + ((v >> 12) & 0x7f)), v >> 20); break;
        }
    }
    EXPECT_EQ(d_->cfg_read(0, 4), 0x20201022u);
}

}  // namespace
