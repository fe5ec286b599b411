// The OHCI controller as a guest driver sees it, through the test
// protocol: registers and root ports, a control transfer on the control
// list with the done queue in the HCCA, and hostile lists (loops, bad
// descriptors, memory outside RAM) that stop the controller or are cut.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "hw/input/input_engine_util.h"

namespace {

constexpr unsigned kDev = 4;
constexpr uint64_t kBar = 0xfe000000;
constexpr uint64_t HcControl = 0x04, HcCommandStatus = 0x08, HcInterruptStatus = 0x0c, HcHCCA = 0x18,
                   HcControlHeadED = 0x20, HcBulkHeadED = 0x28, HcFmInterval = 0x34, HcFmNumber = 0x3c,
                   HcRhDescriptorA = 0x48, HcRhPortStatus = 0x54;
constexpr uint32_t OPERATIONAL = 0x80, CLE = 1 << 4, BLE = 1 << 5, CLF = 1 << 1, BLF = 1 << 2;
constexpr uint32_t WDH = 1 << 1, SF = 1 << 2, UE = 1 << 4;
constexpr uint32_t kHcca = 0x10000, kEd = 0x11000, kTd = 0x12000, kSetup = 0x13000, kData = 0x14000;

class Ohci {
public:
    explicit Ohci(std::vector<std::string> devices, std::vector<std::string> extra = {}) : e_(args(devices, extra))
    {
        if (!e_.connected()) return;
        e_.cfg_write(kDev, 0x10, (unsigned)kBar);
        e_.cfg_write(kDev, 0x04, 0x0006, "w");
    }
    bool connected() const { return e_.connected(); }
    InputEngine &engine() { return e_; }
    uint32_t reg(uint64_t off) { return readl(kBar + off); }
    void set(uint64_t off, uint32_t v) { writel(kBar + off, v); }
    void writel(uint64_t a, uint32_t v) { e_.mmio_write(a, v, 4); }
    uint32_t readl(uint64_t a) { return (uint32_t)e_.mmio_read(a, 4); }
    uint8_t readb(uint64_t a) { return (uint8_t)e_.mmio_read(a, 1); }
    void step_ms(int ms) { e_.clock_step((uint64_t)ms * 1000000); }

    void ed(uint32_t addr, uint32_t flags, uint32_t tail, uint32_t head, uint32_t next)
    {
        writel(addr, flags);
        writel(addr + 4, tail);
        writel(addr + 8, head);
        writel(addr + 12, next);
    }
    void td(uint32_t addr, uint32_t flags, uint32_t cbp, uint32_t next, uint32_t be)
    {
        writel(addr, flags);
        writel(addr + 4, cbp);
        writel(addr + 8, next);
        writel(addr + 12, be);
    }
    // Resets port 1 and starts the controller with the HCCA in place.
    void start(uint32_t ctl)
    {
        set(HcRhPortStatus, 1 << 4);
        for (unsigned i = 0; i < 64; i++) writel(kHcca + 4 * i, 0);
        set(HcHCCA, kHcca);
        set(HcControl, OPERATIONAL | ctl);
    }

private:
    static std::vector<std::string> args(const std::vector<std::string> &devices, const std::vector<std::string> &extra)
    {
        std::vector<std::string> a = {"-machine", "pc", "-nodefaults", "-display", "none", "-m", "64"};
        a.insert(a.end(), extra.begin(), extra.end());
        for (const std::string &d : devices) {
            a.push_back("-device");
            a.push_back(d);
        }
        return a;
    }
    InputEngine e_;
};

// TD flags: direction, delay interrupt, rounding, toggle from the TD.
constexpr uint32_t td_flags(unsigned dp, unsigned di, bool round, unsigned toggle)
{
    return dp << 19 | di << 21 | (round ? 1u << 18 : 0) | (toggle ? 3u << 24 : 2u << 24) | 0xfu << 28;
}

TEST(OhciEngine, RegistersAndRootPorts)
{
    Ohci o({"pci-ohci,id=ohci,addr=4", "usb-tablet,bus=ohci.0,port=1"});
    ASSERT_TRUE(o.connected());
    EXPECT_EQ(o.engine().cfg_read(kDev, 0), 0x003f106bu);
    EXPECT_EQ(o.engine().cfg_read(kDev, 8) >> 8, 0x0c0310u);
    EXPECT_EQ(o.reg(0x00), 0x10u);
    EXPECT_EQ(o.reg(HcRhDescriptorA), 0x203u);
    o.set(HcRhDescriptorA, 0x12345678);
    EXPECT_EQ(o.reg(HcRhDescriptorA), 0x203u);
    o.set(HcFmInterval, 0x27782edf);
    EXPECT_EQ(o.reg(HcFmInterval), 0x27782edfu);
    // Port 2 is empty: PES sets CSC instead, PPS always reads set.
    o.set(HcRhPortStatus + 4, 1 << 1);
    EXPECT_EQ(o.reg(HcRhPortStatus + 4), 1u << 8 | 1u << 16);
    // Port 1 has the tablet: a reset enables it and reports the change.
    EXPECT_EQ(o.reg(HcRhPortStatus) & 1, 1u);
    o.set(HcRhPortStatus, 1 << 4);
    EXPECT_EQ(o.reg(HcRhPortStatus) & (1u << 1 | 1u << 20), 1u << 1 | 1u << 20);
}

TEST(OhciEngine, ControlTransferAndDoneQueue)
{
    Ohci o({"pci-ohci,id=ohci,addr=4", "usb-tablet,bus=ohci.0,port=1"});
    ASSERT_TRUE(o.connected());
    o.writel(kSetup, 0x01000680);
    o.writel(kSetup + 4, 0x00400000);
    uint32_t tail = kTd + 0x100;
    o.td(kTd, td_flags(0, 7, false, 0), kSetup, kTd + 0x10, kSetup + 7);
    o.td(kTd + 0x10, td_flags(2, 7, true, 1), kData, kTd + 0x20, kData + 63);
    o.td(kTd + 0x20, td_flags(1, 0, false, 1), 0, tail, 0);
    o.ed(kEd, 8u << 16, tail, kTd, 0);
    o.set(HcControlHeadED, kEd);
    o.start(CLE);
    o.set(HcCommandStatus, CLF);
    o.step_ms(5);
    EXPECT_EQ(o.readb(kData), 18u);
    EXPECT_EQ(o.readb(kData + 1), 1u);
    // All three retired with CC 0; the short IN advanced its buffer.
    for (uint32_t t : {kTd, kTd + 0x10, kTd + 0x20}) EXPECT_EQ(o.readl(t) >> 28, 0u) << t;
    EXPECT_EQ(o.readl(kTd + 0x14), kData + 18);
    EXPECT_EQ(o.readl(kEd + 8) & ~0xfu, tail);
    // The done queue reached the HCCA, newest first.
    EXPECT_EQ(o.readl(kHcca + 0x84) & ~0xfu, kTd + 0x20);
    EXPECT_EQ(o.reg(HcInterruptStatus) & (WDH | SF | UE), WDH | SF);
    EXPECT_GE(o.reg(HcFmNumber), 4u);
}

// A CBW for a LUN the stick does not have (it has LUN 0 only) stalls the
// bulk OUT endpoint: the TD retires with the STALL condition code and no
// status follows.
TEST(OhciEngine, CbwForAnAbsentLunStalls)
{
    char tmpl[] = "/tmp/ohci-msd-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    std::string img = tmpl;
    Ohci o({"pci-ohci,id=ohci,addr=4", "usb-storage,bus=ohci.0,port=1,drive=d0"},
           {"-drive", "file=" + img + ",if=none,id=d0,format=raw"});
    ASSERT_TRUE(o.connected());
    constexpr uint32_t kCbw = 0x15000;
    constexpr uint32_t kOutEd = kEd + 0x20;
    // TEST UNIT READY for LUN 1.
    const uint8_t cbw[32] = {'U', 'S', 'B', 'C', 7, 0, 0, 0, 0, 0, 0, 0, 0x00, 1, 10, 0x00};
    for (unsigned i = 0; i < 32; i += 4) {
        o.writel(kCbw + i, cbw[i] | cbw[i + 1] << 8 | cbw[i + 2] << 16 | (uint32_t)cbw[i + 3] << 24);
    }
    o.writel(kSetup, 0x00010900);
    o.writel(kSetup + 4, 0);
    o.td(kTd, td_flags(0, 7, false, 0), kSetup, kTd + 0x10, kSetup + 7);
    o.td(kTd + 0x10, td_flags(2, 7, false, 1), 0, kTd + 0x80, 0);
    o.ed(kEd, 8u << 16, kTd + 0x80, kTd, 0);
    o.td(kTd + 0x100, td_flags(1, 7, false, 0), kCbw, kTd + 0x110, kCbw + 30);
    o.ed(kOutEd, 64u << 16 | 1u << 11 | 2u << 7, kTd + 0x110, kTd + 0x100, 0);
    o.set(HcControlHeadED, kEd);
    o.set(HcBulkHeadED, kOutEd);
    o.start(CLE | BLE);
    o.set(HcCommandStatus, CLF | BLF);
    o.step_ms(3);
    EXPECT_EQ(o.readl(kTd + 0x100) >> 28, 4u);  // STALL
    EXPECT_EQ(o.readl(kOutEd + 8) & 1, 1u);     // the ED halted
    o.engine().quit();
    close(fd);
    unlink(tmpl);
}

// Bulk-only storage through the OHCI: SET_CONFIGURATION; TEST UNIT READY
// (it takes the disk's power-on unit attention) and its CSW; then a CBW for
// WRITE(10) of one block, its 512 bytes in one TD on an ED with MPS 64 (one
// packet a pass), and the CSW. TDs are appended at each ED's tail the way
// a driver does, and the block reaches the image.
TEST(OhciEngine, BulkWriteToUsbStorage)
{
    char tmpl[] = "/tmp/ohci-msd-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    std::string img = tmpl;
    Ohci o({"pci-ohci,id=ohci,addr=4", "usb-storage,bus=ohci.0,port=1,drive=d0"},
           {"-drive", "file=" + img + ",if=none,id=d0,format=raw"});
    ASSERT_TRUE(o.connected());
    constexpr uint32_t kCbw = 0x15000, kCsw = 0x15100, kBlock = 0x16000;
    constexpr uint32_t kOutEd = kEd + 0x20, kInEd = kEd + 0x40;
    auto put_cbw = [&](uint32_t at, uint32_t tag, uint32_t len, uint8_t op, uint8_t blocks) {
        const uint8_t cbw[32] = {'U', 'S', 'B', 'C', (uint8_t)tag, (uint8_t)(tag >> 8), (uint8_t)(tag >> 16),
                                 (uint8_t)(tag >> 24), (uint8_t)len, (uint8_t)(len >> 8), 0, 0, 0x00, 0, 10, op,
                                 0, 0, 0, 0, 0, 0, 0, blocks};
        for (unsigned i = 0; i < 32; i += 4) {
            o.writel(at + i, cbw[i] | cbw[i + 1] << 8 | cbw[i + 2] << 16 | (uint32_t)cbw[i + 3] << 24);
        }
    };
    // Control: SET_CONFIGURATION(1), status IN.
    o.writel(kSetup, 0x00010900);
    o.writel(kSetup + 4, 0);
    o.td(kTd, td_flags(0, 7, false, 0), kSetup, kTd + 0x10, kSetup + 7);
    o.td(kTd + 0x10, td_flags(2, 7, false, 1), 0, kTd + 0x80, 0);
    o.ed(kEd, 8u << 16, kTd + 0x80, kTd, 0);
    // TEST UNIT READY and its status.
    put_cbw(kCbw, 1, 0, 0x00, 0);
    o.td(kTd + 0x100, td_flags(1, 7, false, 0), kCbw, kTd + 0x110, kCbw + 30);
    o.ed(kOutEd, 64u << 16 | 1u << 11 | 2u << 7, kTd + 0x110, kTd + 0x100, kInEd);
    o.td(kTd + 0x200, td_flags(2, 7, false, 0), kCsw, kTd + 0x210, kCsw + 12);
    o.ed(kInEd, 64u << 16 | 2u << 11 | 1u << 7, kTd + 0x210, kTd + 0x200, 0);
    o.set(HcControlHeadED, kEd);
    o.set(HcBulkHeadED, kOutEd);
    o.start(CLE | BLE);
    o.set(HcCommandStatus, CLF | BLF);
    o.step_ms(3);
    EXPECT_EQ(o.readl(kCsw), 0x53425355u);
    EXPECT_EQ(o.readl(kCsw + 4), 1u);

    // WRITE(10): the CBW and the block behind the OUT tail, the CSW's IN
    // skipped until the data phase is over.
    o.writel(kInEd, 64u << 16 | 2u << 11 | 1u << 7 | 1u << 14);
    put_cbw(kCbw + 0x40, 2, 512, 0x2a, 1);
    for (unsigned i = 0; i < 512; i += 4) o.writel(kBlock + i, 0x4f484349u + i);
    o.td(kTd + 0x110, td_flags(1, 7, false, 0), kCbw + 0x40, kTd + 0x120, kCbw + 0x40 + 30);
    o.td(kTd + 0x120, td_flags(1, 7, false, 1), kBlock, kTd + 0x130, kBlock + 511);
    o.writel(kOutEd + 4, kTd + 0x130);
    o.set(HcCommandStatus, BLF);
    // One packet of the block a pass: part of it after three frames.
    o.step_ms(3);
    uint32_t cbp = o.readl(kTd + 0x124);
    EXPECT_GT(cbp, kBlock);
    EXPECT_LT(cbp, kBlock + 512);
    EXPECT_EQ((cbp - kBlock) % 64, 0u);
    o.set(HcCommandStatus, BLF);
    o.step_ms(20);
    EXPECT_EQ(o.readl(kTd + 0x120) >> 28, 0u);
    EXPECT_EQ(o.readl(kTd + 0x124), 0u);
    o.td(kTd + 0x210, td_flags(2, 7, false, 0), kCsw + 0x20, kTd + 0x220, kCsw + 0x20 + 12);
    o.writel(kInEd + 4, kTd + 0x220);
    o.writel(kInEd, 64u << 16 | 2u << 11 | 1u << 7);
    // The status waits for the host's write to finish: run frames until
    // the TD is retired (the answer, not the time, ends the loop).
    for (unsigned i = 0; i < 100000 && o.readl(kTd + 0x210) >> 28 == 0xf; i++) {
        o.set(HcCommandStatus, BLF);
        o.step_ms(1);
    }
    EXPECT_EQ(o.readl(kTd + 0x210) >> 28, 0u);
    EXPECT_EQ(o.readl(kCsw + 0x20), 0x53425355u);
    EXPECT_EQ(o.readl(kCsw + 0x24), 2u);
    EXPECT_EQ(o.readl(kCsw + 0x28), 0u);
    EXPECT_EQ(o.readb(kCsw + 0x2c), 0u);
    o.engine().quit();
    uint32_t first = 0;
    EXPECT_EQ(pread(fd, &first, 4, 0), 4);
    EXPECT_EQ(first, 0x4f484349u);
    close(fd);
    unlink(tmpl);
}

// Lists a guest can build to trap a controller: each one is cut or stops
// the controller, and the engine keeps answering.
TEST(OhciEngine, HostileListsAreBounded)
{
    struct Case {
        const char *what;
        uint32_t ctl;
        void (*build)(Ohci &o);
        bool dies;
    } const cases[] = {
        {"ED linked to itself", CLE,
         [](Ohci &o) {
             o.ed(kEd, 8u << 16, kTd, kTd, kEd);
             o.set(HcControlHeadED, kEd);
         },
         false},
        {"SETUP TD linked to itself (its buffer is gone the second time: the ED halts)", CLE,
         [](Ohci &o) {
             o.writel(kSetup, 0x00000080);  // GET_STATUS, answered every time
             o.writel(kSetup + 4, 0x00020000);
             o.td(kTd, td_flags(0, 7, false, 0), kSetup, kTd, kSetup + 7);
             o.ed(kEd, 8u << 16, kTd + 0x100, kTd, 0);
             o.set(HcControlHeadED, kEd);
         },
         false},
        {"setup to endpoint 1", CLE,
         [](Ohci &o) {
             o.td(kTd, td_flags(0, 7, false, 0), kSetup, kTd + 0x100, kSetup + 7);
             o.ed(kEd, 8u << 16 | 1u << 7, kTd + 0x100, kTd, 0);
             o.set(HcControlHeadED, kEd);
         },
         true},
        {"buffer end before the buffer", CLE,
         [](Ohci &o) {
             o.td(kTd, td_flags(2, 7, false, 0), kData + 0x100, kTd + 0x100, kData + 0x10);
             o.ed(kEd, 8u << 16, kTd + 0x100, kTd, 0);
             o.set(HcControlHeadED, kEd);
         },
         true},
        {"ED outside RAM", CLE, [](Ohci &o) { o.set(HcControlHeadED, 0xfff00000); }, true},
        {"forty expired isochronous TDs in a row", 1u << 2,
         [](Ohci &o) {
             for (unsigned i = 0; i < 40; i++) {
                 o.writel(kTd + 0x20 * i, 7u << 24 | 0xfu << 28);
                 o.writel(kTd + 0x20 * i + 4, kData);
                 o.writel(kTd + 0x20 * i + 8, kTd + 0x20 * (i + 1));
                 o.writel(kTd + 0x20 * i + 12, kData + 0xfff);
                 for (unsigned w = 4; w < 8; w++) o.writel(kTd + 0x20 * i + 4 * w, 0xe000e000);
             }
             o.ed(kEd, 1u << 15 | 2u << 11 | 1u << 7 | 64u << 16, kTd + 0x20 * 40, kTd, 0);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ohci o({"pci-ohci,id=ohci,addr=4", "usb-tablet,bus=ohci.0,port=1"});
        ASSERT_TRUE(o.connected());
        c.build(o);
        o.start(c.ctl);
        if (c.ctl & (1u << 2)) {
            for (unsigned i = 0; i < 32; i++) o.writel(kHcca + 4 * i, kEd);
        }
        o.set(HcCommandStatus, CLF);
        o.step_ms(20);
        EXPECT_EQ((o.reg(HcInterruptStatus) & UE) != 0, c.dies);
        unsigned before = o.reg(HcFmNumber);
        o.step_ms(5);
        EXPECT_EQ(o.reg(HcFmNumber) == before, c.dies);
    }
}

}  // namespace
