// am53c974 driven the way polling firmware (SeaBIOS) drives it: a
// selection with ATN whose IDENTIFY and READ(10) bytes sit in the FIFO, a
// wait for the count-zero status bit only, and a "Transfer Information"
// issued at once in DATA IN. The disk (null-co with a latency) has not
// read its data yet when that command comes: the data it delivers later
// moves under that command, to guest memory through the DMA engine or into
// the FIFO byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint16_t kIo = 0xc000;
constexpr uint64_t kData = 0x110000;

enum { TCLO = 0, TCMID = 1, FIFO = 2, CMD = 3, STAT = 4, INTR = 5, FLAGS = 7, TCHI = 14 };
enum { D_CMD = 0x40, D_STC = 0x44, D_SPA = 0x48, D_WBC = 0x4c };

class EspPolled : public VirtioEngineFixture {
protected:
    std::unique_ptr<Driver> d_;

    void boot()
    {
        // Reads take 20 ms of host time: far longer than the few test
        // commands between the selection and the transfer.
        ASSERT_TRUE(start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest",
                           "-vga", "none", "-nodefaults", "-device", "am53c974,id=esp,addr=4", "-blockdev",
                           "driver=null-co,node-name=d0,size=1048576,read-zeroes=on,latency-ns=20000000", "-device",
                           "scsi-hd,bus=esp.0,scsi-id=2,drive=d0,serial=esp0"}))
            << errors_;
        d_.reset(new Driver([this](const std::string &s) { return cmd(s); }, kDevfn));
        d_->cfg_write(0x10, 4, kIo);
        d_->cfg_write(0x04, 2, 0x5);
    }
    uint8_t r(int reg) { return (uint8_t)d_->in(1, (uint16_t)(kIo + 4 * reg)); }
    void w(int reg, uint8_t v) { d_->out(1, (uint16_t)(kIo + 4 * reg), v); }
    uint32_t dr(int off) { return d_->in(4, (uint16_t)(kIo + off)); }
    void dw(int off, uint32_t v) { d_->out(4, (uint16_t)(kIo + off), v); }
    // Polls the status register (a bounded number of times) until all the
    // bits of mask are set, reading the interrupt register in between as
    // SeaBIOS does.
    bool poll_status(uint8_t mask, uint8_t *last = nullptr)
    {
        for (int i = 0; i < 200000; i++) {
            uint8_t st = r(STAT);
            if (last) *last = st;
            if ((st & mask) == mask) return true;
            r(INTR);
        }
        return false;
    }
    // One SeaBIOS-style command to target 2: non-DMA select with ATN, then
    // wait for the count-zero bit.
    void select(const std::vector<uint8_t> &cdb)
    {
        w(4, 2);
        w(FIFO, 0x80);
        for (uint8_t b : cdb) w(FIFO, b);
        w(CMD, 0x42);
        ASSERT_TRUE(poll_status(0x10)) << "the selection sequence sets count zero";
    }
    // Status and COMMAND COMPLETE through the FIFO.
    void finish(uint8_t want_status)
    {
        w(CMD, 0x11);
        uint8_t st = 0;
        ASSERT_TRUE(poll_status(0x04, &st));
        EXPECT_EQ(st & 7, 7) << "MESSAGE IN";
        EXPECT_EQ(r(FIFO), want_status);
        EXPECT_EQ(r(FIFO), 0x00);
        EXPECT_EQ(r(INTR) & 0x08, 0x08) << "function complete";
    }
};

TEST_F(EspPolled, TransferIssuedBeforeTheDiskHasItsData)
{
    boot();
    // TEST UNIT READY takes the power-on unit attention.
    select({0x00, 0, 0, 0, 0, 0});
    finish(0x02);
    struct {
        bool dma;
        uint32_t lba;
    } cases[] = {{true, 4}, {false, 9}, {true, 7}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.dma ? "DMA" : "FIFO");
        d_->fill(kData, 1024, 0xee);
        select({0x28, 0, 0, 0, 0, (uint8_t)c.lba, 0, 0, 2, 0});  // READ(10), two blocks
        EXPECT_EQ(r(STAT) & 7, 1) << "DATA IN, the disk still reading";
        if (c.dma) {
            w(TCLO, 0x00);
            w(TCMID, 0x04);
            w(TCHI, 0x00);
            dw(D_SPA, kData);
            dw(D_STC, 1024);
            dw(D_CMD, 0x83);
            w(CMD, 0x90);
            uint8_t st = 0;
            ASSERT_TRUE(poll_status(0x10, &st)) << "the data reached the guest";
            EXPECT_EQ(dr(D_WBC), 0u);
            auto got = d_->read_bytes(kData, 1024);
            EXPECT_EQ(got, std::vector<uint8_t>(1024, 0x00));
            ASSERT_TRUE(poll_status(0x03, &st));
            EXPECT_EQ(st & 7, 3) << "STATUS";
        } else {
            w(CMD, 0x10);
            int i = 0;
            while (i < 200000 && !r(FLAGS)) i++;
            ASSERT_EQ(r(FLAGS), 1) << "the first byte";
            EXPECT_EQ(r(STAT) & 0x80, 0x80);
            EXPECT_EQ(r(INTR), 0x10) << "bus service";
            EXPECT_EQ(r(FIFO), 0x00);
            // The rest byte by byte, each with its own Transfer Information.
            int moved = 1;
            for (int i = 0; i < 10000 && moved < 1024; i++) {
                if (r(FLAGS)) {
                    EXPECT_EQ(r(FIFO), 0x00);
                    moved++;
                } else {
                    r(INTR);
                    w(CMD, 0x10);
                }
            }
            EXPECT_EQ(moved, 1024);
            uint8_t st = 0;
            ASSERT_TRUE(poll_status(0x03, &st));
            EXPECT_EQ(st & 7, 3) << "STATUS";
        }
        finish(0x00);
    }
}

}  // namespace
