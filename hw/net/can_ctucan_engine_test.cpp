// ctucan_pci boards over the test protocol: board A at slot 3 (core 0 on
// bus 0, core 1 on bus 1), board B at slot 5 (both cores on bus 0) and a
// kvaser_pci at slot 4 on bus 0. Frames written into one core's transmit
// buffers arrive as FIFO records at the other cores and, when classic, at
// the SJA1000; CAN FD frames leave the SJA1000's FIFO as it was.
#include <gtest/gtest.h>

#include <vector>

#include "system/ytest_engine_util.h"

namespace {

constexpr uint64_t kABar0 = 0xe0000000, kABar1 = 0xe0010000, kBBar0 = 0xe0020000, kBBar1 = 0xe0030000;
constexpr uint64_t A0 = kABar1, A1 = kABar1 + 0x4000, B0 = kBBar1, B1 = kBBar1 + 0x4000;
constexpr uint32_t kKvaserSja = 0xc100;

enum { MODE = 0x04, STATUS = 0x08, COMMAND = 0x0c, INT_STAT = 0x10, INT_ENA_SET = 0x14, INT_MASK_SET = 0x1c,
       RX_MEM_INFO = 0x60, RX_POINTERS = 0x64, RX_STATUS = 0x68, RX_DATA = 0x6c, TX_STATUS = 0x70,
       TX_COMMAND = 0x74, TX_PRIORITY = 0x78, RX_FR_CTR = 0x84, TX_FR_CTR = 0x88, YOLO = 0x90 };
constexpr uint32_t kEnable = 1u << 22;
constexpr uint32_t kFdf = 1u << 7, kBrs = 1u << 9, kIde = 1u << 6, kRtr = 1u << 5, kEsi = 1u << 10;

struct Frame {
    uint32_t ffmt;  // word 0 without the word count
    uint32_t ident;
    std::vector<uint8_t> data;
};

class CtuCanEngine : public YtestEngineFixture {
protected:
    void SetUp() override
    {
        YtestEngineFixture::SetUp();
        ASSERT_TRUE(start({"-machine", "pc,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest", "-vga",
                           "none", "-nodefaults", "-m", "64", "-object", "can-bus,id=bus0", "-object",
                           "can-bus,id=bus1", "-device", "ctucan_pci,canbus0=bus0,canbus1=bus1,addr=3", "-device",
                           "kvaser_pci,canbus=bus0,addr=4", "-device",
                           "ctucan_pci,canbus0=bus0,canbus1=bus0,addr=5"}))
            << errors_;
        cfg_write(3, 0x10, (uint32_t)kABar0);
        cfg_write(3, 0x14, (uint32_t)kABar1);
        cfg_write(3, 0x04, 0x2);
        cfg_write(5, 0x10, (uint32_t)kBBar0);
        cfg_write(5, 0x14, (uint32_t)kBBar1);
        cfg_write(5, 0x04, 0x2);
        cfg_write(4, 0x14, kKvaserSja | 1);
        cfg_write(4, 0x04, 0x1);
        // The SJA1000 in PeliCAN operating mode, accepting everything.
        outb(kKvaserSja + 31, 0x80);
        outb(kKvaserSja + 0, 0x01);
        for (int i = 0; i < 4; i++) outb(kKvaserSja + 20 + i, 0xff);
        outb(kKvaserSja + 0, 0x08);
    }
    void cfg_write(int slot, int reg, uint32_t v) { pci_cfg_write(pci_cfg_addr(0, slot << 3, reg), v); }
    uint32_t cfg_read(int slot, int reg) { return pci_cfg_read(pci_cfg_addr(0, slot << 3, reg)); }
    void outb(uint32_t port, uint8_t v) { out("outb", port, v); }
    uint8_t inb(uint32_t port) { return (uint8_t)in("inb", port); }
    uint64_t rd(uint64_t a, const char *op = "readl ") { return value(cmd(op + hex(a))); }
    void wr(uint64_t a, uint64_t v, const char *op = "writel ") { EXPECT_EQ(cmd(op + hex(a) + " " + hex(v)), "OK"); }

    // Writes F into transmit buffer N (1..4) of CORE.
    void load(uint64_t core, int n, const Frame &f)
    {
        uint64_t b = core + 0x100 * n;
        wr(b, f.ffmt);
        wr(b + 4, f.ident);
        std::vector<uint8_t> d = f.data;
        d.resize(64);
        for (int i = 0; i < 64; i += 8) {
            uint64_t q = 0;
            for (int j = 0; j < 8; j++) q |= (uint64_t)d[i + j] << 8 * j;
            wr(b + 16 + i, q, "writeq ");
        }
    }
    void ready(uint64_t core, unsigned buffers) { wr(core + TX_COMMAND, 0x2 | buffers << 8); }
    // The record the FIFO of a core should hold for F.
    static std::vector<uint32_t> record(const Frame &f, uint32_t dlc)
    {
        uint32_t padded = ((uint32_t)f.data.size() + 3) & ~3u;
        std::vector<uint32_t> r = {f.ffmt | dlc | (padded / 4 + 3) << 11, f.ident, 0, 0};
        for (uint32_t i = 0; i < padded; i += 4) {
            uint32_t w = 0;
            for (uint32_t j = 0; j < 4 && i + j < f.data.size(); j++) w |= (uint32_t)f.data[i + j] << 8 * j;
            r.push_back(w);
        }
        return r;
    }
    std::vector<uint32_t> read_words(uint64_t core, size_t n)
    {
        std::vector<uint32_t> r;
        for (size_t i = 0; i < n; i++) r.push_back((uint32_t)rd(core + RX_DATA));
        return r;
    }
    uint32_t frames_in(uint64_t core) { return (uint32_t)(rd(core + RX_STATUS) >> 4 & 0x7ff); }
};

TEST_F(CtuCanEngine, IdentityAndResetValues)
{
    const struct {
        uint64_t addr;
        const char *op;
        uint64_t want;
    } reads[] = {
        {kABar0, "readl ", 0xc0000002}, {kABar0 + 3, "readb ", 0xc0},     {kABar0 + 4, "readl ", 0},
        {A0, "readw ", 0xcafd},         {A0 + 2, "readw ", 0x0202},       {A1, "readl ", 0x0202cafd},
        {A0 + MODE, "readl ", 0x10},    {A0 + STATUS, "readl ", 0x84},    {A0 + TX_STATUS, "readl ", 0x8888},
        {A0 + YOLO, "readl ", 0xdeadbeef}, {A0 + RX_MEM_INFO, "readl ", 0x08000800},
        {A0 + RX_STATUS, "readl ", 0x1}, {A0 + 0x500, "readl ", 0},       {kABar1 + 0x8000, "readl ", 0},
    };
    for (const auto &r : reads) EXPECT_EQ(rd(r.addr, r.op), r.want) << hex(r.addr);
    // The reset bit wins over whatever else the mode write holds.
    wr(A0 + MODE, 0xffffffff);
    EXPECT_EQ(rd(A0 + MODE), 0x10u);
    wr(A0 + TX_PRIORITY, 0x7777);
    wr(A0 + MODE, 1);
    EXPECT_EQ(rd(A0 + TX_PRIORITY), 0x7777u);  // kept by reset
}

// Classic and FD frames from core A0 reach B0 as FIFO records; the
// SJA1000 on the same bus stores the classic ones only, and an FD frame
// arriving while it holds a record leaves that record and its status alone.
TEST_F(CtuCanEngine, FramesAcrossTheBus)
{
    const struct {
        const char *what;
        Frame f;
        uint32_t dlc;
        bool sja_takes;
    } cases[] = {
        {"classic standard 8 bytes", {0, 0x123u << 18, {1, 2, 3, 4, 5, 6, 7, 8}}, 8, true},
        {"classic extended 3 bytes", {kIde, 0x1abcdef, {9, 8, 7}}, 3, true},
        {"classic remote", {kRtr, 0x55u << 18, {}}, 0, true},
        {"fd 12 bytes with bit-rate switch", {kFdf | kBrs, 0x7ffu << 18, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, 9,
         false},
        {"fd 64 bytes extended, error state", {kFdf | kIde | kEsi, 0x10000, std::vector<uint8_t>(64, 0x5a)}, 15,
         false},
    };
    wr(A0 + MODE, kEnable | 0x10);
    wr(B0 + MODE, kEnable | 0x10);
    wr(A0 + TX_PRIORITY, 1);
    // A record parked in the SJA1000's FIFO before the FD frames come.
    uint8_t parked = 0;
    uint32_t sent = 0;
    for (const auto &c : cases) {
        Frame f = c.f;
        f.ffmt |= c.dlc;
        load(A0, 1, f);
        ready(A0, 1);
        sent++;
        EXPECT_EQ(rd(A0 + TX_STATUS) & 0xf, 4u) << c.what;  // transmitted
        EXPECT_EQ(rd(A0 + TX_FR_CTR), sent) << c.what;
        Frame want = c.f;
        EXPECT_EQ(frames_in(B0), 1u) << c.what;
        std::vector<uint32_t> rec = record(want, c.dlc);
        EXPECT_EQ(read_words(B0, rec.size()), rec) << c.what;
        EXPECT_EQ(rd(B0 + STATUS) & 0x1, 0u) << c.what;
        EXPECT_EQ(rd(B0 + RX_STATUS) & 0x1, 1u) << c.what;
        EXPECT_EQ(rd(B0 + RX_FR_CTR), sent) << c.what;
        EXPECT_EQ(frames_in(B1), 0u) << c.what;  // disabled
        EXPECT_EQ(frames_in(A1), 0u) << c.what;  // other bus
        if (c.sja_takes) {
            EXPECT_EQ(inb(kKvaserSja + 2) & 0x01, 1) << c.what;
            parked = inb(kKvaserSja + 16);
            if (&c != &cases[2]) outb(kKvaserSja + 1, 0x04);  // keep the remote frame's record
        } else {
            EXPECT_EQ(inb(kKvaserSja + 2) & 0x03, 0x01) << c.what;
            EXPECT_EQ(inb(kKvaserSja + 16), parked) << c.what;
        }
    }
    // One release empties it: the FD frames added nothing.
    outb(kKvaserSja + 1, 0x04);
    EXPECT_EQ(inb(kKvaserSja + 2) & 0x01, 0);
}

TEST_F(CtuCanEngine, TransmitPriorityAndBufferStates)
{
    wr(A0 + MODE, kEnable | 0x10);
    wr(B0 + MODE, kEnable | 0x10);
    for (int n = 1; n <= 3; n++) load(A0, n, {1, (uint32_t)(0x100 + n) << 18, {(uint8_t)n}});
    wr(A0 + TX_PRIORITY, 0x0011);  // buffers 1 and 2 at 1, buffer 3 at 0
    ready(A0, 0x7);
    EXPECT_EQ(rd(A0 + TX_STATUS), 0x8144u);
    for (int n = 1; n <= 2; n++) {
        std::vector<uint32_t> w = read_words(B0, 5);
        EXPECT_EQ(w[1], (uint32_t)(0x100 + n) << 18) << n;
    }
    // Abort the waiting buffer, then empty it and buffer 1; a disabled
    // core ignores transmit commands.
    wr(A0 + TX_COMMAND, 0x4 | 0x4 << 8);
    EXPECT_EQ(rd(A0 + TX_STATUS), 0x8744u);
    wr(A0 + TX_COMMAND, 0x1 | 0x5 << 8);
    EXPECT_EQ(rd(A0 + TX_STATUS), 0x8848u);
    wr(A0 + MODE, 0x10);
    ready(A0, 0x1);
    EXPECT_EQ(rd(A0 + TX_STATUS), 0x8848u);
    EXPECT_EQ(frames_in(B0), 0u);
}

TEST_F(CtuCanEngine, FifoFillsOverrunsAndInterrupts)
{
    wr(A0 + MODE, kEnable | 0x10);
    wr(B0 + MODE, kEnable | 0x10);
    wr(B0 + INT_ENA_SET, 0x1);  // frame received
    load(A0, 1, {kFdf | 15, 0x1u << 18, std::vector<uint8_t>(64, 0xa5)});
    wr(A0 + TX_PRIORITY, 1);
    EXPECT_EQ(cfg_read(5, 0x04) >> 16 & 0x08, 0u);
    for (int i = 0; i < 102; i++) ready(A0, 1);  // 102 x 80 bytes
    EXPECT_EQ(cfg_read(5, 0x04) >> 16 & 0x08, 0x08u);
    EXPECT_EQ(frames_in(B0), 102u);
    EXPECT_EQ(rd(B0 + RX_MEM_INFO) >> 16, (8192u - 102 * 80) / 4);
    EXPECT_EQ(rd(B0 + STATUS) & 0x3, 0x1u);
    ready(A0, 1);
    EXPECT_EQ(rd(B0 + STATUS) & 0x3, 0x3u);
    EXPECT_EQ(rd(B0 + INT_STAT) & 0x409, 0x409u);
    EXPECT_EQ(frames_in(B0), 102u);
    // Reading wraps the FIFO; the write position follows.
    for (int i = 0; i < 102; i++) read_words(B0, 20);
    EXPECT_EQ(rd(B0 + RX_DATA), 0u);
    EXPECT_EQ(rd(B0 + RX_POINTERS), (uint64_t)(102 * 80 % 4096) << 16 | (102 * 80 % 4096));
    ready(A0, 1);
    ready(A0, 1);  // this record wraps past the end of the FIFO
    wr(B0 + INT_STAT, 0xffffffff);
    EXPECT_EQ(rd(B0 + INT_STAT), 0x400u);  // frames remain
    EXPECT_EQ(cfg_read(5, 0x04) >> 16 & 0x08, 0u);
    EXPECT_EQ(read_words(B0, 20), record({kFdf, 0x1u << 18, std::vector<uint8_t>(64, 0xa5)}, 15));
    EXPECT_EQ(read_words(B0, 20), record({kFdf, 0x1u << 18, std::vector<uint8_t>(64, 0xa5)}, 15));
    wr(B0 + COMMAND, 0x8 | 0x4 | 0x20);
    EXPECT_EQ(rd(B0 + STATUS) & 0x2, 0u);
    EXPECT_EQ(rd(B0 + RX_FR_CTR), 0u);
    // Masked causes never show.
    wr(B0 + INT_MASK_SET, 0x1);
    ready(A0, 1);
    EXPECT_EQ(rd(B0 + INT_STAT), 0x400u);
}

// Random writes of every size over both cores' windows with transmit
// commands and FIFO reads among them: the engine keeps answering and the
// FIFO accounting stays inside the FIFO.
TEST_F(CtuCanEngine, HostileRegisterWrites)
{
    const char *ops[] = {"writeb ", "writew ", "writel ", "writeq "};
    uint32_t x = 777;
    wr(B1 + MODE, kEnable);
    for (int i = 0; i < 1500; i++) {
        x = x * 1103515245u + 12345u;
        uint64_t core = (x >> 8) & 1 ? A0 : B0;
        uint32_t off = (x >> 9) % 0x520;
        x = x * 1103515245u + 12345u;
        uint64_t v = x;
        if (off < 0x10) v |= kEnable;
        wr(core + off, v, ops[(x >> 3) & 3]);
        if (i % 7 == 0) wr(core + TX_COMMAND, 0x2 | 0xf00);
        if (i % 5 == 0) rd(B1 + RX_DATA);
    }
    EXPECT_LE(rd(B1 + RX_MEM_INFO) >> 16, 2048u);
    EXPECT_EQ(rd(A0, "readw "), 0xcafdu);
}

}  // namespace
