// smbus-ipmi with ipmi-bmc-sim behind it, on the i440FX board's SMBus
// (the PIIX4 host controller at 0xB100 in 32-byte buffer mode), under the
// test protocol: single- and multi-part writes, block reads of short and
// long responses, the interface's own capabilities answer and the length
// rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/ipmi/ipmi_test_util.h"

namespace {

enum { BASE = 0xB100, STS = 0, CNT = 2, CMD = 3, ADD = 4, DAT0 = 5, BLKDAT = 7 };
enum { ADDR = 0x10, BLOCK_START = 0x54 };
enum { STS_INTR = 0x02, STS_DEV_ERR = 0x04 };

class SsifYtest : public IpmiYtestFixture {
protected:
    void SetUp() override
    {
        IpmiYtestFixture::SetUp();
        ASSERT_TRUE(start({"-machine", "pc,i8042=off", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                           "64", "-device", "ipmi-bmc-sim,id=bmc0", "-device", "smbus-ipmi,bmc=bmc0,address=0x10",
                           "-ymp", "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
    }
    // An SMBus block write of SSIF command `cmd`; the host status.
    uint8_t block_write(uint8_t cmd, const std::vector<uint8_t> &data)
    {
        outb(BASE + CNT, 0x02);  // ends a read left unfinished (no bytes to take)
        outb(BASE + STS, 0xFF);
        outb(BASE + ADD, ADDR << 1);
        outb(BASE + CMD, cmd);
        outb(BASE + DAT0, (uint8_t)data.size());
        inb(BASE + CNT);  // resets the block index
        for (uint8_t b : data) {
            outb(BASE + BLKDAT, b);
        }
        outb(BASE + CNT, BLOCK_START);
        inb(BASE + STS);  // the transaction runs on this read
        return inb(BASE + STS);
    }
    // An SMBus block read of SSIF command `cmd`: the bytes after the count,
    // or nothing when the device refused.
    std::vector<uint8_t> block_read(uint8_t cmd)
    {
        outb(BASE + STS, 0xFF);
        outb(BASE + ADD, ADDR << 1 | 1);
        outb(BASE + CMD, cmd);
        outb(BASE + CNT, BLOCK_START);
        inb(BASE + STS);  // the transaction runs on this read
        std::vector<uint8_t> out;
        // A device with nothing to send answers a count of 0xFF, which
        // the host refuses.
        if (!(inb(BASE + STS) & STS_INTR)) {
            return out;
        }
        unsigned n = inb(BASE + DAT0);
        inb(BASE + CNT);
        for (unsigned i = 0; i < n; i++) {
            out.push_back(inb(BASE + BLKDAT));
        }
        return out;
    }
};

TEST_F(SsifYtest, WritesAndReads)
{
    // Single-part request, short response in one block.
    EXPECT_EQ(block_write(0x02, {0x18, 0x01}) & STS_DEV_ERR, 0);
    EXPECT_EQ(block_read(0x03),
              (std::vector<uint8_t>{0x1C, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x07, 0, 0, 0, 0, 0}));
    // Only block 0 exists for a short response.
    EXPECT_TRUE(block_read(0x09).empty());

    // Get System Interface Capabilities is answered by the interface.
    block_write(0x02, {0x18, 0x57, 0x00});
    EXPECT_EQ(block_read(0x03), (std::vector<uint8_t>{0x1C, 0x57, 0x00, 0x00, 0x80, 0xFF, 0xFF}));
    block_write(0x02, {0x18, 0x57, 0x01});
    EXPECT_EQ(block_read(0x03), (std::vector<uint8_t>{0x1C, 0x57, 0xCC}));

    // A 45-byte Write FRU Data in two parts; the short middle block ends
    // the message.
    std::vector<uint8_t> req = {0x28, 0x12, 0, 0, 0};
    for (unsigned i = 0; i < 40; i++) {
        req.push_back((uint8_t)(0x30 + i));
    }
    block_write(0x06, std::vector<uint8_t>(req.begin(), req.begin() + 32));
    block_write(0x07, std::vector<uint8_t>(req.begin() + 32, req.end()));
    EXPECT_EQ(block_read(0x03), (std::vector<uint8_t>{0x2C, 0x12, 0x00, 40}));

    // A 41-byte response read back in two blocks.
    block_write(0x02, {0x28, 0x11, 0, 0, 0, 37});
    std::vector<uint8_t> rsp = {0x2C, 0x11, 0x00, 37};
    for (unsigned i = 0; i < 37; i++) {
        rsp.push_back((uint8_t)(0x30 + i));
    }
    std::vector<uint8_t> first = {0x00, 0x01};
    first.insert(first.end(), rsp.begin(), rsp.begin() + 30);
    EXPECT_EQ(block_read(0x03), first);
    std::vector<uint8_t> last = {0xFF};
    last.insert(last.end(), rsp.begin() + 30, rsp.end());
    EXPECT_EQ(block_read(0x09), last);
    EXPECT_TRUE(block_read(0x09).empty());

    // A middle part with no start before it is refused and nothing is
    // answered anew: the last response stays readable.
    block_write(0x02, {0x18, 0x31});
    block_write(0x08, {0x18});  // an end part after a complete message
    EXPECT_EQ(block_read(0x03), (std::vector<uint8_t>{0x1C, 0x31, 0x00, 0x00}));
}

} // namespace
