// IDE, bus-master DMA and AHCI as a guest drives them, through the test
// protocol: tables of register sequences on the PIIX task file, PRD tables
// shorter and longer than a request, and AHCI command lists with queued
// commands inside and beyond the disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system/ytest_engine_util.h"
#include "system/ytest_migrate_util.h"

namespace {

// Starts an engine under the test protocol and plays the guest's driver against it: port and
// memory accesses program the PIIX task file, the bus-master DMA registers, an ATAPI drive and an
// AHCI port, and each test compares registers and guest memory with exact values. Disk contents
// come from a formula, so expected data is computed rather than stored. Each test writes its
// images, starts its own engine, sets up the PCI registers it needs and then issues commands,
// polling status before it looks at results. The AHCI fixture builds on the IDE one and shares its
// image and polling helpers.
constexpr int kDiskBytes = 1 << 20;

uint8_t disk_byte(size_t k)
{
    // k * 7 alone repeats after 256 bytes, which would make all sectors alike. Adding the sector
    // number k >> 9 tells neighbours apart: byte 0 is 0x12 and byte 512, the first of sector 1, is
    // 0x13. Sectors 256 apart are equal again, because the result is cut to 8 bits.
    return (uint8_t)(k * 7 + 0x12 + (k >> 9));
}

class IdeYtest : public YtestEngineFixture {
protected:
    std::string disk_path()
    {
        // Each call truncates and rewrites the same file, so call it before the engine opens the
        // disk, not while it runs.
        std::string p = dir_ + "/disk.raw";
        std::vector<uint8_t> data(kDiskBytes);
        for (size_t k = 0; k < data.size(); k++) {
            data[k] = disk_byte(k);
        }
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        return p;
    }

    std::string cd_path()
    {
        std::string p = dir_ + "/cd.iso";
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // The image is a hole of 64 sectors of 2048 bytes, so it reads as zeros and its last
        // sector is 63. The READ CAPACITY and READ (10) cases depend on both.
        EXPECT_EQ(ftruncate(fd, 2048 * 64), 0);
        close(fd);
        return p;
    }

    // Polls a register until (value & mask) == want; every poll is a
    // round trip through the engine, whose main loop runs in between.
    bool poll(const char *op, uint64_t addr, uint64_t mask, uint64_t want)
    {
        // The limit turns a device that never gets to the wanted state into a failed check instead
        // of a test that hangs. The register is really read each time, so side effects of a read
        // happen on every round.
        for (int i = 0; i < 100000; i++) {
            if ((in(op, addr) & mask) == want) {
                return true;
            }
        }
        return false;
    }
};

// drive_options is glued to the end of the disk's -drive value, so a non-empty one must begin with
// a comma. The ide-cd device string has to stay the last element:
// ChangedCdIsReportedOnceAsNewMedia appends an id to args.back().
std::vector<std::string> piix_args(const std::string &disk, const std::string &cd,
                                   const std::string &drive_options = "")
{
    return {"-machine", "pc-i440fx-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest",
            "-m", "128",
            "-drive", "file=" + disk + ",format=raw,if=none,id=d0" + drive_options,
            "-device", "ide-hd,drive=d0,bus=ide.0,unit=0",
            "-drive", "file=" + cd + ",format=raw,if=none,id=c0,media=cdrom",
            "-device", "ide-cd,drive=c0,bus=ide.1,unit=0"};
}

// One row of a register script. val is the value to write for the out operations and the number of
// words for skipw. A read row needs a real value in expect, because the read branch compares it
// without looking for -1; the -1 rows are writes, skips and waits.
struct Step {
    const char *op;  // outb, inb, inw, inl, skipw (val words), wait (until not busy)
    uint32_t port;
    uint32_t val;
    int expect;  // -1: not checked
    const char *what;
};

TEST_F(IdeYtest, PiixTaskFileSequences)
{
    // The rows run in order on one machine, and each relies on the registers and the open data
    // window the earlier ones left. Word counts must add up to a 256-word sector: IDENTIFY takes 1
    // + 58 + 1 + 195 + 1, the refused long read taking none, and the first READ SECTORS takes 3 +
    // 253. A row added inside a window must keep these sums.
    ASSERT_TRUE(start(piix_args(disk_path(), cd_path()))) << errors_;
    // Words are little-endian: bytes 0x12 and 0x19 make 0x1912.
    uint16_t w0 = (uint16_t)(disk_byte(0) | disk_byte(1) << 8);
    // Byte 2 is the low half of word 1. The one-byte read uses up the whole word, so the read
    // after it must give bytes 4 and 5 (w2), not byte 3.
    uint8_t b2 = disk_byte(2);
    uint16_t w2 = (uint16_t)(disk_byte(4) | disk_byte(5) << 8);
    const Step steps[] = {
        {"outb", 0x1F6, 0x00, -1, "device/head keeps bits 7 and 5"},
        {"inb", 0x1F6, 0, 0xA0, "device/head reads 0xA0"},
        {"outb", 0x1F2, 0x11, -1, "first count"},
        {"outb", 0x1F2, 0x22, -1, "second count"},
        {"outb", 0x3F6, 0x80, -1, "HOB"},
        {"inb", 0x1F2, 0, 0x11, "HOB shows the previous count"},
        {"outb", 0x3F6, 0x00, -1, "HOB off"},
        {"inb", 0x1F2, 0, 0x22, "the current count"},
        {"outb", 0x1F6, 0xB0, -1, "select the empty slave"},
        {"inb", 0x1F7, 0, 0x00, "empty slave status"},
        {"inb", 0x1F1, 0, 0x00, "empty slave error"},
        {"inb", 0x1F2, 0, 0x22, "shared count stays visible"},
        {"outb", 0x1F7, 0xEC, -1, "commands to the empty slave are ignored"},
        {"inb", 0x1F7, 0, 0x00, "still nothing"},
        {"outb", 0x1F6, 0xA0, -1, "master again"},
        {"outb", 0x1F2, 3, -1, "multiple count 3"},
        {"outb", 0x1F7, 0xC6, -1, "SET MULTIPLE MODE"},
        {"inb", 0x1F7, 0, 0x41, "3 is refused"},
        {"inb", 0x1F1, 0, 0x04, "aborted"},
        {"outb", 0x1F2, 32, -1, "multiple count 32"},
        {"outb", 0x1F7, 0xC6, -1, "SET MULTIPLE MODE"},
        {"inb", 0x1F7, 0, 0x41, "32 is refused"},
        {"outb", 0x1F2, 16, -1, "multiple count 16"},
        {"outb", 0x1F7, 0xC6, -1, "SET MULTIPLE MODE"},
        {"inb", 0x1F7, 0, 0x50, "16 is taken"},
        {"outb", 0x1F7, 0xEC, -1, "IDENTIFY DEVICE"},
        {"inb", 0x1F7, 0, 0x58, "data ready"},
        {"inw", 0x1F0, 0, 0x0040, "word 0"},
        {"skipw", 0x1F0, 58, -1, "words 1-58"},
        {"inw", 0x1F0, 0, 0x0110, "word 59: 16 sectors a block"},
        {"skipw", 0x1F0, 195, -1, "words 60-254"},
        {"inl", 0x1F0, 0, 0, "a long read past the window returns 0"},
        {"inb", 0x3F6, 0, 0x58, "and leaves the window open"},
        {"inw", 0x1F0, 0, 0, "word 255"},
        {"inb", 0x1F7, 0, 0x50, "window drained"},
        {"outb", 0x176, 0xA0, -1, "the CD"},
        {"outb", 0x177, 0x20, -1, "READ SECTORS to an ATAPI drive"},
        {"inb", 0x177, 0, 0x41, "aborted"},
        {"inb", 0x174, 0, 0x14, "ATAPI signature low"},
        {"inb", 0x175, 0, 0xEB, "ATAPI signature high"},
        {"outb", 0x1F6, 0xE0, -1, "LBA"},
        {"outb", 0x1F2, 1, -1, "one sector"},
        {"outb", 0x1F3, 0, -1, ""},
        {"outb", 0x1F4, 0, -1, ""},
        {"outb", 0x1F5, 0, -1, ""},
        {"outb", 0x1F7, 0x20, -1, "READ SECTORS"},
        {"wait", 0x1F7, 0, -1, ""},
        {"inb", 0x1F7, 0, 0x58, "sector ready"},
        {"inw", 0x1F0, 0, w0, "first word"},
        {"inb", 0x1F0, 0, b2, "a byte read of Data takes a word"},
        {"inw", 0x1F0, 0, w2, "the next word"},
        {"outb", 0x1F6, 0xEF, -1, "LBA 0x0FFFFFFF"},
        {"outb", 0x1F3, 0xFF, -1, ""},
        {"outb", 0x1F4, 0xFF, -1, ""},
        {"outb", 0x1F5, 0xFF, -1, ""},
        {"outb", 0x1F2, 1, -1, ""},
        {"outb", 0x1F7, 0x20, -1, "READ SECTORS while a window is open is ignored"},
        {"inb", 0x1F7, 0, 0x58, "still in the first read"},
        {"skipw", 0x1F0, 253, -1, "drain it"},
        {"inb", 0x1F7, 0, 0x50, "done"},
        {"outb", 0x1F6, 0xEF, -1, "LBA 0x0FFFFFFF"},
        {"outb", 0x1F3, 0xFF, -1, ""},
        {"outb", 0x1F4, 0xFF, -1, ""},
        {"outb", 0x1F5, 0xFF, -1, ""},
        {"outb", 0x1F2, 1, -1, ""},
        {"outb", 0x1F7, 0x20, -1, "READ SECTORS beyond the disk"},
        {"wait", 0x1F7, 0, -1, ""},
        {"inb", 0x1F7, 0, 0x41, "aborted"},
        {"outb", 0x1F7, 0x00, -1, "NOP is no command here"},
        {"inb", 0x1F7, 0, 0x41, "aborted"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        std::string op = s.op;
        if (op == "skipw") {
            // The words are thrown away; the reads matter because they move the data window
            // forward.
            for (uint32_t i = 0; i < s.val; i++) {
                in("inw", s.port);
            }
        } else if (op == "wait") {
            // Bit 7 is BSY. While it is set the other status bits mean nothing, so the row after a
            // wait may check the full status.
            ASSERT_TRUE(poll("inb", s.port, 0x80, 0));
        } else if (op.rfind("out", 0) == 0) {
            // The prefix covers every output width. Whatever is left after skipw, wait and the out
            // operations is taken as a read.
            out(s.op, s.port, s.val);
        } else {
            EXPECT_EQ(in(s.op, s.port), (uint64_t)s.expect) << s.what;
        }
    }
}

// The disk holds 2048 sectors: a transfer that ends on the last one is
// done; one that would pass it is refused where it would pass. READ SECTORS
// moves one sector a block, so it hands over the sectors inside the disk
// and aborts at the first outside; READ DMA checks the whole range first and
// reads nothing. The drive stops the machine on a read or write error, so
// a range that only the block layer refused would leave the command busy.
TEST_F(IdeYtest, TransfersEndAtTheLastSector)
{
    ASSERT_TRUE(start(piix_args(disk_path(), cd_path(), ",rerror=stop,werror=stop"))) << errors_;
    // The address selects bus 0, device 1, function 1, register 0x20: 0x80000000 + 0x800 + 0x100 +
    // 0x20. Bit 0 of the value marks an I/O range, so the bus-master registers start at port
    // 0xC000. The next write enables I/O (bit 0) and bus mastering (bit 2), without which the DMA
    // half could not run.
    pci_cfg_write(0x80000920, 0xC001);
    pci_cfg_write(0x80000904, 0x0005);
    constexpr uint32_t kSectors = kDiskBytes / 512;
    const struct Case {
        uint32_t lba, count;
        bool accepted;
    } cases[] = {
        {kSectors - 1, 1, true},  {kSectors - 2, 2, true},  {kSectors - 8, 8, true},
        {kSectors - 1, 2, false}, {kSectors, 1, false},     {kSectors - 7, 8, false},
    };
    // Programs a 28-bit LBA request on the primary master. Bits 27-24 go into the low half of
    // device/head, where 0xE0 selects LBA mode and drive 0. The command byte comes last, since
    // writing it starts the drive with whatever the other registers hold. The count register has 8
    // bits, so count must stay below 256.
    auto issue = [&](const Case &c, uint8_t command) {
        out("outb", 0x1F6, 0xE0 | ((c.lba >> 24) & 0x0F));
        out("outb", 0x1F2, c.count);
        out("outb", 0x1F3, c.lba & 0xFF);
        out("outb", 0x1F4, (c.lba >> 8) & 0xFF);
        out("outb", 0x1F5, (c.lba >> 16) & 0xFF);
        out("outb", 0x1F7, command);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lba) + "+" + std::to_string(c.count));
        // PIO: READ SECTORS, every word of the range or an abort.
        issue(c, 0x20);
        ASSERT_TRUE(poll("inb", 0x1F7, 0x80, 0));
        // Number of sectors before the end of the disk: 2041+8 gives min(8, 7) = 7, and 2048+1
        // gives 0. The start is tested first because the subtraction is unsigned and would wrap
        // for an LBA past the end.
        const uint32_t inside = c.lba < kSectors ? std::min(c.count, kSectors - c.lba) : 0;
        {
            for (uint32_t sector = 0; sector < inside; sector++) {
                // Asks for BSY clear and DRQ set together, as the drive may go busy between
                // sectors and data read too early would not be the next sector.
                ASSERT_TRUE(poll("inb", 0x1F7, 0x88, 0x08)) << "sector " << sector << " ready";
                const size_t base = size_t(c.lba + sector) * 512;
                for (size_t k = 0; k < 512; k += 2) {
                    ASSERT_EQ(in("inw", 0x1F0), (uint64_t)(disk_byte(base + k) | disk_byte(base + k + 1) << 8))
                        << "byte " << k << " of sector " << sector;
                }
            }
            // After the last sector inside the disk the drive may still be working on the next
            // one, so the final status is read only once BSY is clear. 0x50 is ready without
            // error; 0x41 is ready with the error bit, and 0x04 in the error register is the
            // abort.
            ASSERT_TRUE(poll("inb", 0x1F7, 0x80, 0));
            if (c.accepted) {
                EXPECT_EQ(in("inb", 0x1F7), 0x50u) << "done";
            } else {
                EXPECT_EQ(in("inb", 0x1F7), 0x41u) << "aborted at the end of the disk";
                EXPECT_EQ(in("inb", 0x1F1), 0x04u);
            }
        }
        // DMA: READ DMA into a buffer the PRD table covers.
        out("outb", 0xC000, 0x00);
        // These status bits are cleared by writing ones, so nothing from the previous case is left
        // when the next transfer starts.
        out("outb", 0xC002, 0x06);
        const uint32_t bytes = c.count * 512;
        // A known filler shows whether the transfer touched memory: a refused command must leave
        // all of these bytes at 0xEE.
        mem_write(0x20000, std::vector<uint8_t>(bytes, 0xEE));
        // One PRD entry: address 0x00020000, a 16-bit byte count and the end-of-table flag in the
        // top bit. Eight sectors are 4096 = 0x1000 bytes, stored as 0x00, 0x10.
        mem_write(0x10000, {0x00, 0x00, 0x02, 0x00, (uint8_t)bytes, (uint8_t)(bytes >> 8), 0x00, 0x80});
        out("outl", 0xC004, 0x10000);
        issue(c, 0xC8);
        out("outb", 0xC000, 0x09);
        // 0x3F6 is the alternate status, which gives the same bits as 0x1F7 without acknowledging
        // the interrupt. BSY drops both for a finished and for a refused command, so one wait
        // serves both outcomes.
        ASSERT_TRUE(poll("inb", 0x3F6, 0x80, 0x00));
        std::vector<uint8_t> got = mem_read(0x20000, bytes);
        if (!c.accepted) {
            EXPECT_EQ(in("inb", 0x1F7) & 0x01, 0x01u) << "DMA refused";
            EXPECT_EQ(std::count(got.begin(), got.end(), 0xEE), (long)bytes) << "nothing read";
        } else {
            EXPECT_EQ(in("inb", 0x1F7), 0x50u);
            for (size_t k = 0; k < bytes; k++) {
                ASSERT_EQ(got[k], disk_byte(size_t(c.lba) * 512 + k)) << k;
            }
        }
    }
}

TEST_F(IdeYtest, BusMasterDmaFollowsThePrdTable)
{
    ASSERT_TRUE(start(piix_args(disk_path(), cd_path()))) << errors_;
    // The IDE function at 00:01.1: BAR 4 at 0xC000, I/O and bus master on.
    pci_cfg_write(0x80000920, 0xC001);
    pci_cfg_write(0x80000904, 0x0005);
    // The command register is one byte wide, and a four-byte read of it is expected to give all
    // ones rather than a mix of neighbouring registers.
    EXPECT_EQ(in("inl", 0xC000), 0xFFFFFFFFu) << "a long read of the command register";
    out("outl", 0xC004, 0x10003);
    EXPECT_EQ(in("inl", 0xC004), 0x10000u) << "the table address drops bits 1-0";

    // Each case asks for 8 sectors, 4096 bytes, and only the table size changes. In the low bits
    // of the bus-master status, 0x04 is the interrupt and 0x01 the active bit. A table that ends
    // with the request leaves just the interrupt; one with bytes left over stays active too, hence
    // 0x05; one that is too short ends inactive with no interrupt.
    struct Case {
        const char *what;
        uint32_t prd_bytes;  // one PRD with end of table
        uint8_t drive_status, bm_status;
        bool data;
    } cases[] = {
        {"table shorter than the request", 512, 0x50, 0x00, false},
        {"table as long as the request", 4096, 0x50, 0x04, true},
        {"table longer than the request", 8192, 0x50, 0x05, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        out("outb", 0xC000, 0x00);  // stop
        out("outb", 0xC002, 0x06);  // clear error and interrupt
        mem_write(0x20000, std::vector<uint8_t>(4096, 0xEE));
        // The count field has 16 bits, and the standard reads a stored 0 as 64 KiB. The sizes used
        // here fit as they are: 8192 = 0x2000 is stored as 0x00, 0x20.
        uint32_t count = c.prd_bytes & 0xFFFF;
        mem_write(0x10000, {0x00, 0x00, 0x02, 0x00, (uint8_t)count, (uint8_t)(count >> 8), 0x00,
                            0x80});
        out("outl", 0xC004, 0x10000);
        out("outb", 0x1F6, 0xE0);
        out("outb", 0x1F2, 8);
        out("outb", 0x1F3, 0);
        out("outb", 0x1F4, 0);
        out("outb", 0x1F5, 0);
        out("outb", 0x1F7, 0xC8);  // READ DMA
        out("outb", 0xC000, 0x09);  // start, towards memory
        // Both BSY and DRQ must be clear, so a command still waiting to move data does not count
        // as ended.
        ASSERT_TRUE(poll("inb", 0x3F6, 0x88, 0x00)) << "the command ends";
        EXPECT_EQ(in("inb", 0x1F7), c.drive_status);
        // The mask keeps active, error and interrupt and drops the higher bits, which do not
        // describe this transfer.
        EXPECT_EQ(in("inb", 0xC002) & 0x07, c.bm_status);
        std::vector<uint8_t> got = mem_read(0x20000, 4096);
        for (size_t k = 0; k < 4096; k++) {
            // For the short table even the first 512 bytes, which it does cover, must stay 0xEE:
            // the request moves completely or not at all.
            ASSERT_EQ(got[k], c.data ? disk_byte(k) : 0xEE) << k;
        }
    }
}

// ATAPI packets by PIO on the secondary master CD drive (64 sectors).
TEST_F(IdeYtest, AtapiPacketsByPio)
{
    ASSERT_TRUE(start(piix_args(disk_path(), cd_path()))) << errors_;
    out("outb", 0x176, 0xA0);
    // Sends one packet with byte count limit `bcl`; false when the drive
    // refused the packet phase itself.
    auto packet = [&](std::vector<uint8_t> p, uint32_t bcl) {
        // The drive takes packets of exactly 12 bytes, sent as six words, so shorter ones are
        // filled up with zeros.
        p.resize(12, 0);
        out("outb", 0x171, 0);  // PIO
        out("outb", 0x174, bcl & 0xFF);
        out("outb", 0x175, bcl >> 8);
        out("outb", 0x177, 0xA0);
        EXPECT_EQ(in("inb", 0x177), 0x58u) << "packet phase";
        // The low two bits of the interrupt reason give the phase: 1 is the packet going to the
        // drive, 2 is data coming to the host and 3 is the closing status.
        EXPECT_EQ(in("inb", 0x172) & 3, 1u) << "command, to the drive";
        for (int i = 0; i < 12; i += 2) {
            out("outw", 0x170, (uint32_t)(p[i] | p[i + 1] << 8));
        }
        // A failed ASSERT here leaves only the lambda; the test itself goes on with the checks
        // that follow the call.
        ASSERT_TRUE(poll("inb", 0x376, 0x80, 0));
    };
    // Reads n bytes as 16-bit words, low byte first. An odd n gives one byte more, because the
    // port is read in whole words.
    auto data = [&](size_t n) {
        std::vector<uint8_t> b;
        for (size_t i = 0; i < n; i += 2) {
            uint32_t w = (uint32_t)in("inw", 0x170);
            b.push_back((uint8_t)w);
            b.push_back((uint8_t)(w >> 8));
        }
        return b;
    };
    // The order of the cases matters. REQUEST SENSE returns what the failed READ (10) before it
    // left behind: key 0x05 in byte 2 and code 0x21 in byte 12. An error of 0x50 carries the same
    // key 5 in its high half, while the zero byte count limit gives a plain abort, 0x04.
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
        uint32_t bcl;
        uint32_t status;  // after the packet
        uint32_t error;
        size_t bytes;  // data the drive offers
        std::vector<uint8_t> head;  // first bytes of it
    } cases[] = {
        {"TEST UNIT READY", {0x00}, 0x800, 0x50, 0x00, 0, {}},
        {"INQUIRY", {0x12, 0, 0, 0, 36}, 0x800, 0x58, 0x00, 36, {0x05, 0x80, 0x00, 0x21}},
        {"INQUIRY with a zero byte count limit", {0x12, 0, 0, 0, 36}, 0, 0x41, 0x04, 0, {}},
        {"READ CAPACITY", {0x25}, 0x800, 0x58, 0x00, 8, {0, 0, 0, 63, 0, 0, 8, 0}},
        {"INQUIRY in blocks of 9 (odd limit rounds down)", {0x12, 0, 0, 0, 36}, 9, 0x58, 0x00, 8,
         {0x05, 0x80, 0x00, 0x21, 31, 0, 0, 0}},
        {"READ (10) past the end", {0x28, 0, 0, 0, 0, 63, 0, 0, 2}, 0x800, 0x41, 0x50, 0, {}},
        {"REQUEST SENSE", {0x03, 0, 0, 0, 18}, 0x800, 0x58, 0x00, 18,
         {0xF0, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21}},
        {"unknown opcode", {0xFF}, 0x800, 0x41, 0x50, 0, {}},
        {"READ (10) of the last sector", {0x28, 0, 0, 0, 0, 63, 0, 0, 1}, 0x800, 0x58, 0x00,
         2048, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        packet(c.pkt, c.bcl);
        EXPECT_EQ(in("inb", 0x177), c.status);
        EXPECT_EQ(in("inb", 0x171), c.error);
        if (c.bytes) {
            uint32_t count = (uint32_t)(in("inb", 0x174) | in("inb", 0x175) << 8);
            // The drive offers the smaller of the reply and the limit rounded down to even: for
            // INQUIRY with limit 9 that is min(36, 8) = 8.
            EXPECT_EQ(count, std::min<uint32_t>((uint32_t)c.bytes, c.bcl & ~1u));
            EXPECT_EQ(in("inb", 0x172) & 3, 2u) << "data, to the host";
            std::vector<uint8_t> got = data(count);
            // head must not be longer than the first block, or the range would run past the end of
            // got.
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + c.head.size()), c.head);
            // Drain what is left of the reply.
            for (int guard = 0; guard < 100 && (in("inb", 0x177) & 0x08); guard++) {
                uint32_t n = (uint32_t)(in("inb", 0x174) | in("inb", 0x175) << 8);
                data(n);
            }
            EXPECT_EQ(in("inb", 0x177), 0x50u);
            EXPECT_EQ(in("inb", 0x172) & 3, 3u) << "status phase";
        }
    }
}

// A CD changed by the host is announced once: GET EVENT STATUS
// NOTIFICATION reports new media on the first poll after the change and
// no event on the next, while INQUIRY in between leaves the event alone.
TEST_F(IdeYtest, ChangedCdIsReportedOnceAsNewMedia)
{
    std::string second = dir_ + "/second.iso";
    {
        int fd = open(second.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 2048 * 32), 0);
        close(fd);
    }
    std::vector<std::string> args = piix_args(disk_path(), cd_path());
    // Names the CD drive for the monitor requests below. This has to come before the push_back
    // calls, while the ide-cd string is still the last argument.
    args.back() += ",id=cd";
    args.push_back("-ymp");
    args.push_back("unix:" + dir_ + "/ymp.sock,server=on,wait=off");
    ASSERT_TRUE(start(args)) << errors_;
    YtestYmpClient ymp;
    ASSERT_EQ(ymp.connect(dir_ + "/ymp.sock"), R"({"return": {}})");
    out("outb", 0x176, 0xA0);
    // One packet by PIO; returns the bytes the drive offers.
    auto packet = [&](std::vector<uint8_t> p) {
        p.resize(12, 0);
        out("outb", 0x171, 0);
        // The two bytes set a limit of 0x0800 = 2048, more than either reply used here needs.
        out("outb", 0x174, 0x00);
        out("outb", 0x175, 0x08);
        out("outb", 0x177, 0xA0);
        for (int i = 0; i < 12; i += 2) {
            out("outw", 0x170, (uint32_t)(p[i] | p[i + 1] << 8));
        }
        std::vector<uint8_t> b;
        // Collects blocks until the drive is idle with DRQ clear. A packet the drive refuses gives
        // an empty vector, and so does one whose first wait runs out.
        while (poll("inb", 0x376, 0x80, 0) && (in("inb", 0x177) & 0x08)) {
            uint32_t n = (uint32_t)(in("inb", 0x174) | in("inb", 0x175) << 8);
            for (uint32_t i = 0; i < n; i += 2) {
                uint32_t w = (uint32_t)in("inw", 0x170);
                b.push_back((uint8_t)w);
                b.push_back((uint8_t)(w >> 8));
            }
        }
        return b;
    };
    // Polled, media class, 8 bytes: {event, media status}.
    auto media_event = [&]() {
        // The request names classes by bit, 1 << 4 = 0x10 for media, while the reply gives the
        // class as the number 4.
        std::vector<uint8_t> r = packet({0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8});
        EXPECT_EQ(r.size(), 8u);
        // A short reply becomes a pair that matches no expectation, so the bytes below are not
        // read past the end.
        if (r.size() < 8) return std::pair<int, int>(-1, -1);
        EXPECT_EQ(r[1], 4) << "event data length";
        EXPECT_EQ(r[2], 0x04) << "media class";
        EXPECT_EQ(r[3], 0x10) << "supported classes";
        // The low half of byte 4 is the event, where 2 means new media. In byte 5, bit 0 is an
        // open tray and bit 1 a medium present.
        return std::pair<int, int>(r[4] & 0x0F, r[5]);
    };
    // Whatever the drive held from its start is reported, then nothing.
    std::pair<int, int> e = media_event();
    // Asking uses up an event. Any event from the start must be gone here, or the new media
    // checked below could be the old one.
    if (e.first != 0) e = media_event();
    EXPECT_EQ(e, std::make_pair(0, 2)) << "no event, a medium inserted";

    ASSERT_EQ(ymp.request(R"({"execute": "blockdev-change-medium", "arguments": {"id": "cd", "filename": ")" +
                          second + R"(", "format": "raw"}})"),
              R"({"return": {}})");
    // INQUIRY goes between the change and the first poll on purpose: had it used up the event, the
    // next check would see 0 instead of 2.
    std::vector<uint8_t> inquiry = packet({0x12, 0, 0, 0, 36});
    EXPECT_EQ(inquiry.size(), 36u) << "INQUIRY answers after the change";
    EXPECT_EQ(media_event(), std::make_pair(2, 2)) << "new media, once";
    EXPECT_EQ(media_event(), std::make_pair(0, 2)) << "and no event after it";

    // Opening the tray reports it open with no event; closing it again is
    // no new medium for the guest to read until the host inserts one.
    ASSERT_EQ(ymp.request(R"({"execute": "blockdev-open-tray", "arguments": {"id": "cd", "force": true}})"),
              R"({"return": {}})");
    // Only the tray bit is expected. The medium has not been removed, yet it does not count as
    // present while the tray is open.
    EXPECT_EQ(media_event(), std::make_pair(0, 1)) << "tray open";
}

// AHCI: header, FIS, PRDT of one command in slot `slot`.
struct NcqCmd {
    // slot picks the command header, its table and the PxCI bit; tag goes into the FIS and picks
    // the PxSACT bit. The cases below keep the two equal.
    uint8_t slot, tag;
    uint64_t lba;
    uint32_t sectors;
    uint64_t data;
};

// Guest memory layout for one AHCI port: the command list at kClb, received FISes at kFb, and
// command tables from 0x102000 in steps of 0x1000 per slot. Even slot 31 ends below 0x122000, so
// data buffers from 0x200000 up never overlap them. Port 0's registers start 0x100 into the
// controller's BAR.
class AhciYtest : public IdeYtest {
protected:
    static constexpr uint64_t kBar = 0xE0000000;
    static constexpr uint64_t kPort = kBar + 0x100;
    static constexpr uint64_t kClb = 0x100000, kFb = 0x101000;

    void start_q35()
    {
        std::vector<std::string> args = {
            "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none",
            "-nodefaults", "-accel", "ytest", "-m", "256",
            "-drive", "file=" + disk_path() + ",format=raw,if=none,id=d0",
            "-device", "ide-hd,drive=d0,bus=ide.0,rerror=stop,werror=stop"};
        ASSERT_TRUE(start(args)) << errors_;
        // 00:1f.2: BAR 5 at kBar, memory and bus master on.
        pci_cfg_write(0x8000FA24, (uint32_t)kBar);
        pci_cfg_write(0x8000FA04, 0x0006);
    }

    // Queues one READ FPDMA QUEUED. Header, FIS and PRD entry are all in memory before the
    // registers are written, because setting the PxCI bit lets the controller fetch them.
    void issue(const NcqCmd &c)
    {
        uint64_t tbl = 0x102000 + 0x1000 * (uint64_t)c.slot;
        std::vector<uint8_t> hdr(32, 0);
        hdr[0] = 5;  // FIS length in dwords
        hdr[2] = 1;  // one PRD
        for (int i = 0; i < 8; i++) {
            hdr[8 + i] = (uint8_t)(tbl >> (8 * i));
        }
        mem_write(kClb + 32ull * c.slot, hdr);
        // A queued command carries its sector count in the two feature bytes (3 and 11) and its
        // tag in bits 7-3 of the count byte, so tag 2 is stored as 0x10.
        uint32_t n = c.sectors & 0xFFFF;
        std::vector<uint8_t> fis = {0x27, 0x80, 0x60, (uint8_t)n,
                                    (uint8_t)c.lba, (uint8_t)(c.lba >> 8), (uint8_t)(c.lba >> 16), 0x40,
                                    (uint8_t)(c.lba >> 24), (uint8_t)(c.lba >> 32), (uint8_t)(c.lba >> 40), (uint8_t)(n >> 8),
                                    (uint8_t)(c.tag << 3), 0, 0, 0, 0, 0, 0, 0};
        mem_write(tbl, fis);
        // The PRD holds the length minus one: 8 sectors are 4095 = 0x0FFF, stored as 0xFF, 0x0F,
        // 0x00.
        uint32_t dbc = c.sectors * 512 - 1;
        std::vector<uint8_t> prd(16, 0);
        for (int i = 0; i < 8; i++) {
            prd[i] = (uint8_t)(c.data >> (8 * i));
        }
        prd[12] = (uint8_t)dbc;
        prd[13] = (uint8_t)(dbc >> 8);
        prd[14] = (uint8_t)(dbc >> 16);
        mem_write(tbl + 0x80, prd);
        // The tag must be marked active before the slot is issued; the other way round the command
        // could finish before its PxSACT bit is set.
        out("writel", kPort + 0x34, 1u << c.tag);   // PxSACT
        out("writel", kPort + 0x38, 1u << c.slot);  // PxCI
    }

    // A non-queued command CMD in slot 0; with DATA, one 512-byte PRD.
    void issue_command(uint8_t cmd, uint64_t data)
    {
        uint64_t tbl = 0x102000;
        std::vector<uint8_t> hdr(32, 0);
        hdr[0] = 5;
        // Without data the header announces no PRD entries, so the entry written below is not
        // used.
        hdr[2] = data ? 1 : 0;
        for (int i = 0; i < 8; i++) {
            hdr[8 + i] = (uint8_t)(tbl >> (8 * i));
        }
        mem_write(kClb, hdr);
        mem_write(tbl, {0x27, 0x80, cmd, 0, 0, 0, 0, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        std::vector<uint8_t> prd(16, 0);
        for (int i = 0; i < 8; i++) {
            prd[i] = (uint8_t)(data >> (8 * i));
        }
        prd[12] = 0xFF;
        prd[13] = 0x01;
        mem_write(tbl + 0x80, prd);
        // PxSACT is left alone because the command is not queued; its end shows in PxCI.
        out("writel", kPort + 0x38, 1);
    }
};

// Every command that ends with a register FIS asking for an interrupt
// reports the FIS (DHRS), also when it ends in error (then with TFES and
// the slot left issued): SeaBIOS waits for that FIS after IDENTIFY PACKET
// DEVICE to the disk, which aborts.
TEST_F(AhciYtest, RegisterFisIsReportedAlsoForAbortedCommands)
{
    start_q35();
    out("writel", kBar + 0x04, 0x80000002);
    // The list and FIS addresses must be in place before PxCMD turns on FIS receive and the
    // command engine, which start using them.
    out("writel", kPort + 0x00, kClb);
    out("writel", kPort + 0x08, kFb);
    out("writel", kPort + 0x14, 0xFFFFFFFF);
    out("writel", kPort + 0x18, 0x11);  // FRE, ST
    struct Case {
        const char *what;
        uint8_t cmd;
        uint32_t irq;  // PxIS bits DHRS, TFES
        uint8_t status, error;
        // PxCI once the command has ended: 0 after success, 1 when the error leaves slot 0 issued.
        uint32_t ci;
    } cases[] = {
        {"FLUSH CACHE", 0xE7, 0x1, 0x50, 0x00, 0},
        {"IDENTIFY PACKET DEVICE to the disk", 0xA1, 0x40000001, 0x41, 0x04, 1},
        {"unknown command", 0xFD, 0x40000001, 0x41, 0x04, 1},
        {"FLUSH CACHE after restarting the port", 0xE7, 0x1, 0x50, 0x00, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // PxIS is cleared by writing ones. Together with the zeroed FIS area this keeps the
        // previous case's interrupt and FIS from passing for the new ones.
        out("writel", kPort + 0x10, 0xFFFFFFFF);
        mem_write(kFb + 0x40, std::vector<uint8_t>(20, 0));
        issue_command(c.cmd, 0);
        ASSERT_TRUE(poll("readl", kPort + 0x10, 1u, 1u)) << "DHRS";
        EXPECT_EQ(in("readl", kPort + 0x10) & 0x40000001u, c.irq);
        std::vector<uint8_t> d2h = mem_read(kFb + 0x40, 4);
        EXPECT_EQ(d2h[0], 0x34);
        EXPECT_EQ(d2h[1], 0x40) << "interrupt bit";
        EXPECT_EQ(d2h[2], c.status);
        EXPECT_EQ(d2h[3], c.error);
        // The task file register holds the error above the status: 0x04 and 0x41 read as 0x0441.
        EXPECT_EQ(in("readl", kPort + 0x20) & 0xFFFF, (uint32_t)c.error << 8 | c.status);
        EXPECT_EQ(in("readl", kPort + 0x38), c.ci);
        // Clearing ST while FRE stays on drops the issued slot, and setting it again lets the next
        // command run. The last case shows that the port works after such a restart.
        if (c.ci) {
            out("writel", kPort + 0x18, 0x10);
            out("writel", kPort + 0x18, 0x11);
        }
    }
}

TEST_F(AhciYtest, PortStartsAndQueuedReadsStayInsideTheDisk)
{
    start_q35();
    EXPECT_EQ(in("readl", kBar + 0x04) & 0x80000000u, 0x80000000u) << "GHC.AE always reads set";
    out("writel", kBar + 0x04, 0x80000002);
    out("writel", kPort + 0x00, kClb);
    out("writel", kPort + 0x04, 0);
    out("writel", kPort + 0x08, kFb);
    out("writel", kPort + 0x0C, 0);
    // The signature comes with the drive's first FIS, which can arrive only when FIS receive is
    // on. Setting FRE below therefore brings the signature, the FIS in memory and DHRS together.
    EXPECT_EQ(in("readl", kPort + 0x24), 0xFFFFFFFFu) << "no signature before FIS receive";
    EXPECT_EQ(in("readl", kPort + 0x28), 0x113u) << "device present";
    out("writel", kPort + 0x14, 0xFFFFFFFF);
    // Bits that are not implemented stay 0 even after writing all ones.
    EXPECT_EQ(in("readl", kPort + 0x14), 0xFDC000FFu);
    out("writel", kPort + 0x18, 0x10);  // FRE
    EXPECT_EQ(in("readl", kPort + 0x24), 0x101u) << "disk signature";
    EXPECT_EQ(in("readl", kPort + 0x10) & 1, 1u) << "DHRS";
    std::vector<uint8_t> d2h = mem_read(kFb + 0x40, 4);
    EXPECT_EQ(d2h[0], 0x34);
    EXPECT_EQ(d2h[1], 0x40);
    EXPECT_EQ(d2h[2], 0x30);
    EXPECT_EQ(d2h[3], 0x01);
    out("writel", kPort + 0x10, 0xFFFFFFFF);
    out("writel", kPort + 0x18, 0x11);  // FRE, ST
    // Bits 15 and 14 report the command and FIS engines as running; bits 4 and 0 are the FRE and
    // ST requests just written.
    EXPECT_EQ(in("readl", kPort + 0x18) & 0xC011, 0xC011u) << "both engines run";
    out("writel", kBar + 0x100 + 0x18 + 0x04, 0x1234);  // reserved word: ignored
    // Offset 0x39 is the second byte of PxCI. If the write were taken it would issue slots 8 to
    // 15, so the check below wants PxCI to be 0.
    out("writeb", kPort + 0x39, 0xFF);  // a misaligned write is ignored
    EXPECT_EQ(in("readl", kPort + 0x38), 0u);

    // The disk ends at sector 2048: 2040 + 8 just fits, 2041 + 8 = 2049 does not. The last case
    // makes sure a good read still works after two refused ones.
    struct Case {
        const char *what;
        NcqCmd c;
        bool ok;
    } cases[] = {
        {"inside the disk", {0, 0, 0, 8, 0x200000}, true},
        {"ending at the last sector", {1, 1, kDiskBytes / 512 - 8, 8, 0x210000}, true},
        {"one sector past the end", {2, 2, kDiskBytes / 512 - 7, 8, 0x220000}, false},
        {"far beyond the disk", {3, 3, 0x0000FFFFFFFF0000ull, 8, 0x230000}, false},
        {"inside again", {4, 4, 16, 8, 0x240000}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mem_write(c.c.data, std::vector<uint8_t>(4096, 0xEE));
        out("writel", kPort + 0x10, 0xFFFFFFFF);
        issue(c.c);
        if (c.ok) {
            // The controller clears the tag's PxSACT bit when a queued command completes. That
            // news comes in a Set Device Bits FIS, which is why SDBS is checked here and not DHRS.
            ASSERT_TRUE(poll("readl", kPort + 0x34, 1u << c.c.tag, 0)) << "the tag completes";
            EXPECT_EQ(in("readl", kPort + 0x10) & (1u << 3), 1u << 3) << "SDBS";
            std::vector<uint8_t> got = mem_read(c.c.data, 4096);
            for (size_t k = 0; k < 4096; k++) {
                ASSERT_EQ(got[k], disk_byte(c.c.lba * 512 + k)) << k;
            }
        } else {
            // Refused as invalid: the task file error, not a paused machine.
            ASSERT_TRUE(poll("readl", kPort + 0x10, 1u << 30, 1u << 30)) << "TFES";
            EXPECT_EQ(in("readl", kPort + 0x20) & 0xFFFF, 0x0441u);
            std::vector<uint8_t> got = mem_read(c.c.data, 16);
            EXPECT_EQ(got[0], 0xEE) << "nothing was read";
            // Clear the slot for the next command.
            out("writel", kPort + 0x18, 0x10);
            out("writel", kPort + 0x18, 0x11);
        }
    }
}

}  // namespace
