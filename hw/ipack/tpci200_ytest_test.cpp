// The TPCI200 carrier with IP-Octal 232 modules as a driver programs them
// on Q35 through the test protocol: identity, the bridge's configuration
// registers and byte order, slot numbering, the module ID PROMs, the
// carrier's interrupt status and INTA, and the octal UART's receive and
// transmit through character devices.
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <sstream>

#include "hw/misc/testdev_ytest_util.h"
#include "system/engine_test_util.h"

namespace {

constexpr int kSlot = 4;
constexpr uint64_t kCfg = 0xFE000000, kLas0 = 0xFE001000, kLas1 = 0xFE002000;
constexpr uint64_t kLas2 = 0xC0000000, kLas3 = 0xC2000000;
constexpr uint16_t kIo = 0xC000;

class Tpci200Ytest : public TestdevYtest {
protected:
    bool boot(std::vector<std::string> extra)
    {
        std::vector<std::string> a = {"-device", "tpci200,addr=4,id=carrier"};
        a.insert(a.end(), extra.begin(), extra.end());
        if (!start(q35(a))) return false;
        const uint32_t bars[] = {(uint32_t)kCfg, kIo, (uint32_t)kLas0, (uint32_t)kLas1, (uint32_t)kLas2,
                                 (uint32_t)kLas3};
        for (int i = 0; i < 6; i++) cfg_writel(kSlot, 0x10 + 4 * i, bars[i]);
        cfg_writew(kSlot, 0x04, 0x0003);
        return true;
    }
    // A module's I/O space register (slot 0 unless given).
    uint8_t io_rd(uint8_t addr, int slot = 0) { return (uint8_t)in("readb", kLas1 + slot * 0x100 + addr); }
    void io_wr(uint8_t addr, uint8_t v, int slot = 0) { out("writeb", kLas1 + slot * 0x100 + addr, v); }
    uint16_t status() { return (uint16_t)in("readw", kLas0 + 0x0C); }
    bool inta() { return (cfg_readl(kSlot, 0x04) >> 16) & 0x08; }
};

TEST_F(Tpci200Ytest, IdentityConfigurationRegistersAndByteOrder)
{
    ASSERT_TRUE(boot({"-device", "ipoctal232,bus=carrier.0", "-device", "ipoctal232,bus=carrier.0"})) << errors_;
    EXPECT_EQ(cfg_readl(kSlot, 0x00), 0x30C81498u);
    EXPECT_EQ(cfg_readl(kSlot, 0x08) >> 16, 0x0680u);
    EXPECT_EQ(cfg_readl(kSlot, 0x2C), 0x300A1498u);
    EXPECT_EQ(cfg_readl(kSlot, 0x34) & 0xFF, 0x40u);
    EXPECT_EQ(cfg_readl(kSlot, 0x40), 0x48014801u);
    EXPECT_EQ(cfg_readl(kSlot, 0x3C) >> 8 & 0xFF, 1u);
    // The bridge's local configuration, in memory and in I/O space.
    EXPECT_EQ(in("readl", kCfg + 0x00), 0x0FFFFF00u);
    EXPECT_EQ(in("inl", kIo + 0x54), 0x02249252u);
    EXPECT_EQ(in("readb", kCfg + 0x2B), 0xD4u);
    EXPECT_EQ(in("readl", kCfg + 0x58), 0u);
    // Two modules without a slot took slots 0 and 1; 2 is empty.
    struct {
        uint64_t addr;
        const char *op;
        uint64_t want;
    } const prom[] = {
        {kLas1 + 0x80, "readb", 0x49}, {kLas1 + 0x81, "readb", 0x49}, {kLas1 + 0x82, "readb", 0x50},
        {kLas1 + 0x86, "readb", 0x43}, {kLas1 + 0x96, "readb", 0xCC}, {kLas1 + 0x98, "readb", 0},
        {kLas1 + 0x188, "readw", 0xF0}, {kLas1 + 0x280, "readb", 0},
    };
    for (const auto &p : prom) EXPECT_EQ(in(p.op, p.addr), p.want) << std::hex << p.addr;
    // Local space 1 big-endian: bytes at the other address, words swapped.
    out("writeb", kCfg + 0x2F, 1);
    EXPECT_EQ(in("readb", kCfg + 0x2F), 0x15u);
    EXPECT_EQ(in("readw", kLas1 + 0x80), 0x4900u);
    EXPECT_EQ(in("readb", kLas1 + 0x8A), 0x22u);
    out("writeb", kCfg + 0x2F, 0);
    // Carrier registers, and the module memory windows (which read 0).
    out("writew", kLas0 + 0x04, 0x00C3);
    EXPECT_EQ(in("readw", kLas0 + 0x04), 0x00C3u);
    EXPECT_EQ(in("readw", kLas0 + 0x00), 0u);
    EXPECT_EQ(in("readw", kLas2 + 0x1234), 0u);
    EXPECT_EQ(in("readb", kLas3 + 0xFFFFFF), 0u);
}

TEST(Tpci200Engine, SlotsBeyondTheCarrierAreRefused)
{
    int status = -1;
    std::string err;
    engine_run_batch({"-machine", "pc-q35-11.1", "-accel", "ytest", "-nodefaults", "-display", "none", "-device",
                      "tpci200,id=carrier", "-device", "ipoctal232,bus=carrier.0,slot=3", "-device",
                      "ipoctal232,bus=carrier.0"},
                     "", &status, &err);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("Only 4 slots available."), std::string::npos) << err;
}

TEST_F(Tpci200Ytest, OctalUartReceivesTransmitsAndInterrupts)
{
    std::string sock = dir_ + "/ch0.sock", file = dir_ + "/ch2.out";
    ASSERT_TRUE(boot({"-chardev", "socket,id=c0,path=" + sock + ",server=on,wait=off", "-chardev",
                      "file,id=c2,path=" + file, "-device", "ipoctal232,bus=carrier.0,chardev0=c0,chardev2=c2"}))
        << errors_;
    // Mode registers: a pointer reset, then MR1, MR2, MR2 again.
    io_wr(0x05, 0x10);
    io_wr(0x01, 0x13);
    io_wr(0x01, 0x07);
    io_wr(0x01, 0x08);
    io_wr(0x05, 0x10);
    EXPECT_EQ(io_rd(0x01), 0x13);
    EXPECT_EQ(io_rd(0x01), 0x08);

    // Channel a: receiver on, receiver-ready unmasked, INT0 enabled and
    // level-sensitive on slot A.
    out("writew", kLas0 + 0x02, 0x40);
    io_wr(0x0B, 0x02);
    io_wr(0x05, 0x01);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(write(fd, "AB", 2), 2);
    ASSERT_TRUE(poll("readb", kLas1 + 0x03, 0x01, 0x01)) << "receiver ready";
    EXPECT_EQ(status() & 1, 1);
    EXPECT_TRUE(inta());
    EXPECT_EQ(io_rd(0x0B), 0x02);
    std::string got;
    while (got.size() < 2) {
        ASSERT_TRUE(poll("readb", kLas1 + 0x03, 0x01, 0x01));
        got += (char)io_rd(0x07);
    }
    EXPECT_EQ(got, "AB");
    EXPECT_EQ(io_rd(0x03) & 1, 0);
    EXPECT_EQ(status() & 1, 0);
    EXPECT_FALSE(inta());
    close(fd);

    // The interrupt acknowledge returns the vector written to ID address 1.
    out("writeb", kLas1 + 0x81, 0xA5);
    EXPECT_EQ(in("readb", kLas1 + 0xC0), 0xA5u);

    // Channel c transmits once enabled; channel b's disabled transmitter
    // drops its byte. Transmitter ready of block B unmasked raises INT0.
    io_wr(0x17, 'Y');
    io_wr(0x25, 0x04);
    EXPECT_EQ(io_rd(0x23) & 0x0C, 0x0C);
    io_wr(0x27, 'X');
    io_wr(0x2B, 0x01);
    EXPECT_EQ(status() & 1, 1);
    EXPECT_TRUE(inta());
    // The status write lowers the module's line: with the transmitter still
    // ready the module raises it again only on its next change.
    out("writew", kLas0 + 0x0C, 0x0001);
    EXPECT_EQ(status() & 1, 0);
    EXPECT_FALSE(inta());
    io_wr(0x25, 0x08);
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "X");
}

}  // namespace
