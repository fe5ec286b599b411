// The SJA1000 boards on CAN buses over the test protocol: a kvaser_pci at
// slot 3, a pcm3680_pci at slot 4 (both controllers on bus 0) and a
// mioe3680_pci at slot 5 (controller 0 on bus 0, controller 1 alone on
// bus 1). Frames go from one controller's transmit buffer to the others'
// receive FIFOs; the acceptance filters, the FIFO records and overrun, the
// BasicCAN layout and the kvaser interrupt gate are checked as a driver
// sees them.
#include <gtest/gtest.h>

#include <vector>

#include "system/engine_test_util.h"
#include "system/ytest_engine_util.h"

namespace {

struct Ctl {
    uint32_t base;
    int shift;  // register r at base + (r << shift)
};

constexpr Ctl K = {0xc100, 0}, P0 = {0xc400, 0}, P1 = {0xc500, 0}, M0 = {0xc800, 2}, M1 = {0xcc00, 2};
constexpr uint32_t kKvaserS5920 = 0xc000, kKvaserXilinx = 0xc200;

enum { MODE = 0, CMD = 1, STATUS = 2, IRQ = 3, IER = 4, BUF = 16, CLOCK = 31 };
enum { CMD_TX = 0x01, CMD_RELEASE = 0x04, CMD_CLEAR_OVERRUN = 0x08 };

class CanEngine : public YtestEngineFixture {
protected:
    void SetUp() override
    {
        YtestEngineFixture::SetUp();
        ASSERT_TRUE(start({"-machine", "pc,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest", "-vga",
                           "none", "-nodefaults", "-m", "64", "-object", "can-bus,id=bus0", "-object",
                           "can-bus,id=bus1", "-device", "kvaser_pci,canbus=bus0,addr=3", "-device",
                           "pcm3680_pci,canbus0=bus0,canbus1=bus0,addr=4", "-device",
                           "mioe3680_pci,canbus0=bus0,canbus1=bus1,addr=5"}))
            << errors_;
        const struct {
            int slot;
            std::vector<uint32_t> bars;
        } boards[] = {{3, {kKvaserS5920, K.base, kKvaserXilinx}}, {4, {P0.base, P1.base}}, {5, {M0.base, M1.base}}};
        for (const auto &b : boards) {
            for (size_t i = 0; i < b.bars.size(); i++) cfg_write(b.slot, 0x10 + 4 * (int)i, b.bars[i] | 1);
            cfg_write(b.slot, 0x04, 0x1);
        }
    }
    void cfg_write(int slot, int reg, uint32_t v) { pci_cfg_write(pci_cfg_addr(0, slot << 3, reg), v); }
    uint32_t cfg_read(int slot, int reg) { return pci_cfg_read(pci_cfg_addr(0, slot << 3, reg)); }
    uint32_t in(uint32_t port, const char *op = "inb ") { return (uint32_t)value(cmd(op + hex(port))); }
    void out(uint32_t port, uint32_t v, const char *op = "outb ") { EXPECT_EQ(cmd(op + hex(port) + " " + hex(v)), "OK"); }
    uint8_t rd(Ctl c, int reg) { return (uint8_t)in(c.base + (reg << c.shift)); }
    void wr(Ctl c, int reg, uint8_t v) { out(c.base + (reg << c.shift), v); }

    // PeliCAN layout in operating mode with the given acceptance code and
    // mask bytes; every interrupt enabled.
    void pelican(Ctl c, std::vector<uint8_t> acr = {0, 0, 0, 0}, std::vector<uint8_t> amr = {0xff, 0xff, 0xff, 0xff},
                 bool single = true)
    {
        wr(c, CLOCK, 0x80);
        wr(c, MODE, 0x01);
        for (int i = 0; i < 4; i++) {
            wr(c, BUF + i, acr[i]);
            wr(c, BUF + 4 + i, amr[i]);
        }
        wr(c, IER, 0xff);
        wr(c, MODE, single ? 0x08 : 0x00);
    }
    // BasicCAN layout in operating mode, receive interrupt enabled.
    void basic(Ctl c)
    {
        wr(c, CLOCK, 0x00);
        wr(c, 0, 0x01);
        wr(c, 0, 0x02);
    }
    // Sends a PeliCAN frame from C.
    void send(Ctl c, uint32_t id, bool ext, const std::vector<uint8_t> &data, bool rtr = false)
    {
        std::vector<uint8_t> b = {(uint8_t)(data.size() | (rtr ? 0x40 : 0) | (ext ? 0x80 : 0))};
        if (ext) {
            b.insert(b.end(), {(uint8_t)(id >> 21), (uint8_t)(id >> 13), (uint8_t)(id >> 5), (uint8_t)(id << 3)});
        } else {
            b.insert(b.end(), {(uint8_t)(id >> 3), (uint8_t)(id << 5)});
        }
        b.insert(b.end(), data.begin(), data.end());
        for (size_t i = 0; i < b.size(); i++) wr(c, BUF + (int)i, b[i]);
        wr(c, CMD, CMD_TX);
    }
    std::vector<uint8_t> record(Ctl c, int n, int first = BUF)
    {
        std::vector<uint8_t> r;
        for (int i = 0; i < n; i++) r.push_back(rd(c, first + i));
        return r;
    }
};

TEST_F(CanEngine, PelicanAcceptanceFilters)
{
    struct Case {
        const char *what;
        bool single;
        std::vector<uint8_t> acr, amr;
        uint32_t id;
        bool ext;
        std::vector<uint8_t> data;
        bool accepted;
    } cases[] = {
        {"single, standard 0x123", true, {0x24, 0x60, 0, 0}, {0, 0x1f, 0xff, 0xff}, 0x123, false, {1, 2}, true},
        {"single, standard 0x124", true, {0x24, 0x60, 0, 0}, {0, 0x1f, 0xff, 0xff}, 0x124, false, {1, 2}, false},
        {"single, data byte 0 must be 0x55", true, {0x24, 0x60, 0x55, 0}, {0, 0x1f, 0, 0xff}, 0x123, false, {0x56},
         false},
        {"single, data byte 0 is 0x55", true, {0x24, 0x60, 0x55, 0}, {0, 0x1f, 0, 0xff}, 0x123, false, {0x55, 9},
         true},
        {"single, extended exact", true, {0x12, 0x34, 0x56, 0x78}, {0, 0, 0, 0x07}, 0x02468acf, true, {}, true},
        {"single, extended off by one", true, {0x12, 0x34, 0x56, 0x78}, {0, 0, 0, 0x07}, 0x02468ace, true, {},
         false},
        {"dual, second standard filter", false, {0xff, 0xff, 0x24, 0x60}, {0, 0x0f, 0, 0x1f}, 0x123, false, {7},
         true},
        {"dual, neither standard filter", false, {0xff, 0xff, 0x24, 0x60}, {0, 0x0f, 0, 0x1f}, 0x122, false, {7},
         false},
        {"dual, extended by its top 16 bits", false, {0, 0, 0x12, 0x34}, {0, 0, 0, 0}, 0x02468000 | 0x1fff, true,
         {}, true},
    };
    pelican(K);
    for (const Case &c : cases) {
        pelican(P0, c.acr, c.amr, c.single);
        send(K, c.id, c.ext, c.data);
        EXPECT_EQ(rd(P0, STATUS) & 0x01, c.accepted ? 1 : 0) << c.what;
        EXPECT_EQ(rd(K, STATUS) & 0x0c, 0x0c) << c.what;  // the sender: buffer free, transmission complete
        EXPECT_EQ(rd(K, STATUS) & 0x01, 0) << c.what;     // never receives its own frame
        if (c.accepted) {
            uint8_t info = rd(P0, BUF);
            EXPECT_EQ(info, (uint8_t)(c.data.size() | (c.ext ? 0x80 : 0))) << c.what;
            wr(P0, CMD, CMD_RELEASE);
            EXPECT_EQ(rd(P0, STATUS) & 0x01, 0) << c.what;
        }
    }
}

TEST_F(CanEngine, FifoRecordsOverrunAndRelease)
{
    pelican(K);
    pelican(P0);
    std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t i = 0; i < 5; i++) send(K, 0x100 + i, false, eight);  // 5 x 11 bytes
    EXPECT_EQ(rd(P0, STATUS) & 0x03, 0x01);
    send(K, 0x105, false, eight);  // 55 + 11 > 64
    EXPECT_EQ(rd(P0, STATUS) & 0x03, 0x03);
    // The interrupt register reads its flags once; only the receive flag
    // stays while messages remain.
    EXPECT_EQ(rd(P0, IRQ), 0x09);
    EXPECT_EQ(rd(P0, IRQ), 0x01);
    for (uint32_t i = 0; i < 5; i++) {
        std::vector<uint8_t> want = {8, (uint8_t)((0x100 + i) >> 3), (uint8_t)((0x100 + i) << 5)};
        want.insert(want.end(), eight.begin(), eight.end());
        EXPECT_EQ(record(P0, 11), want) << i;
        wr(P0, CMD, CMD_RELEASE);
    }
    EXPECT_EQ(rd(P0, STATUS) & 0x01, 0);
    EXPECT_EQ(rd(P0, IRQ), 0x00);
    // Release with an empty FIFO skips the clear-overrun bit with it.
    wr(P0, CMD, CMD_RELEASE | CMD_CLEAR_OVERRUN);
    EXPECT_EQ(rd(P0, STATUS) & 0x02, 0x02);
    wr(P0, CMD, CMD_CLEAR_OVERRUN);
    EXPECT_EQ(rd(P0, STATUS) & 0x02, 0);
    // The FIFO is usable again after it wrapped: a frame lands whole.
    send(K, 0x7ff, false, {0xaa, 0xbb, 0xcc});
    EXPECT_EQ(record(P0, 6), (std::vector<uint8_t>{3, 0xff, 0xe0, 0xaa, 0xbb, 0xcc}));
}

TEST_F(CanEngine, BasicCanRemoteFramesAndBusSeparation)
{
    basic(M0);
    pelican(P1);
    basic(P0);
    pelican(M1);
    // A BasicCAN remote frame 0x555 with no data.
    wr(M0, 10, 0x555 >> 3);
    wr(M0, 11, ((0x555 << 5) & 0xe0) | 0x10);
    wr(M0, CMD, CMD_TX);
    EXPECT_EQ(record(P1, 3), (std::vector<uint8_t>{0x40, 0xaa, 0xa0}));
    EXPECT_EQ(record(P0, 2, 20), (std::vector<uint8_t>{0xaa, 0xb0}));
    EXPECT_EQ(rd(P0, IRQ), 0x01);
    EXPECT_EQ(rd(M1, STATUS) & 0x01, 0);  // alone on the other bus
    // BasicCAN takes no extended frames.
    wr(P0, CMD, CMD_RELEASE);
    send(P1, 0x1234567, true, {1});
    EXPECT_EQ(rd(P0, STATUS) & 0x01, 0);
    EXPECT_EQ(rd(M0, STATUS) & 0x01, 0);
}

TEST_F(CanEngine, KvaserInterruptGate)
{
    pelican(K);
    pelican(P0);
    EXPECT_EQ(in(kKvaserXilinx + 7), 0xd0u);
    send(P0, 0x10, false, {1});
    EXPECT_EQ(in(kKvaserS5920 + 0x38, "inl ") & 0x800000u, 0x800000u);
    EXPECT_EQ(cfg_read(3, 0x04) >> 16 & 0x08, 0u);  // PCI interrupt still low
    out(kKvaserS5920 + 0x38, 0x2000, "outl ");
    EXPECT_EQ(cfg_read(3, 0x04) >> 16 & 0x08, 0x08u);
    EXPECT_EQ(rd(K, IRQ), 0x01);
    wr(K, CMD, CMD_RELEASE);
    EXPECT_EQ(in(kKvaserS5920 + 0x38, "inl "), 0x2000u);
    EXPECT_EQ(cfg_read(3, 0x04) >> 16 & 0x08, 0u);
}

// Every offset of every window written with changing values in both
// layouts, with transmit and release commands among them: FIFO positions
// and record lengths stay inside the FIFO and the engine keeps answering.
TEST_F(CanEngine, HostileRegisterWrites)
{
    const Ctl ctls[] = {K, P0, P1, M0, M1};
    uint32_t x = 12345;
    for (int round = 0; round < 4; round++) {
        for (const Ctl &c : ctls) {
            wr(c, CLOCK, round & 1 ? 0x80 : 0);
            wr(c, MODE, 0);
            wr(c, 0, 0x1e);
            for (int reg = 0; reg < 32; reg++) {
                x = x * 1103515245u + 12345u;
                wr(c, reg, (uint8_t)(x >> 16));
                wr(c, CMD, CMD_TX | CMD_RELEASE);
            }
            for (int reg = 0; reg < 32; reg++) rd(c, reg);
        }
    }
    out(kKvaserS5920 + 0x38, 0xffffffffu, "outl ");
    EXPECT_EQ(in(kKvaserXilinx + 7), 0xd0u);
}

TEST(CanBus, DeletingABusIsRefusedAndBoardsNeedTheirBus)
{
    engine_expect_exchanges(
        {"-machine", "pc,acpi=off", "-nodefaults", "-vga", "none", "-display", "none", "-object",
         "can-bus,id=bus0", "-device", "kvaser_pci,canbus=bus0", "-ymp", "stdio"},
        {{R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
         {R"({"execute": "object-del", "arguments": {"id": "bus0"}})",
          R"({"error": {"class": "GenericError", "desc": "Deleting CAN bus device 'bus0' is not supported"}})"},
         {R"({"execute": "quit"})", R"({"return": {}})"}});
    int status = 0;
    std::string err;
    engine_run_batch({"-machine", "pc,acpi=off", "-nodefaults", "-vga", "none", "-display", "none", "-device",
                      "pcm3680_pci,canbus0=nope"},
                     "", &status, &err);
    EXPECT_NE(status, 0);
    status = 0;
    engine_run_batch({"-machine", "pc,acpi=off", "-nodefaults", "-vga", "none", "-display", "none", "-device",
                      "mioe3680_pci"},
                     "", &status, &err);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("can_sja_connect_to_bus failed"), std::string::npos) << err;
}

}  // namespace
