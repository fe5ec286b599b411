// The EHCI controller as a guest driver sees it, through the test
// protocol: identity and capabilities, port ownership with UHCI
// companions, a control transfer through the async schedule, and hostile
// schedules (loops, iTD chains, descriptors outside RAM).
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

constexpr unsigned kDev = 4, kCompanion = 5;
constexpr uint64_t kBar = 0xfe000000;
constexpr unsigned kUhciIo = 0xc000;
constexpr uint64_t USBCMD = 0x20, USBSTS = 0x24, USBINTR = 0x28, FRINDEX = 0x2c, PERIODIC = 0x34, ASYNC = 0x38,
                   CONFIGFLAG = 0x60, PORTSC = 0x64;
constexpr uint32_t STS_INT = 1, STS_ERR = 2, STS_FLR = 8, STS_HALT = 1 << 12;
constexpr uint32_t TOK_ACTIVE = 1 << 7, TOK_HALT = 1 << 6, TOK_XACT = 1 << 3, TOK_IOC = 1 << 15;
constexpr uint32_t kList = 0x10000, kQh = 0x11000, kTd = 0x12000, kSetup = 0x13000, kData = 0x14000;

class Ehci {
public:
    explicit Ehci(std::vector<std::string> devices) : e_(args(devices))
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
    void writeb(uint64_t a, uint8_t v) { e_.mmio_write(a, v, 1); }
    uint8_t readb(uint64_t a) { return (uint8_t)e_.mmio_read(a, 1); }
    void step_ms(int ms) { step_us(ms * 1000); }
    void step_us(int64_t us) { e_.clock_step((uint64_t)us * 1000); }

    // Resets port N the way a driver does: set PR, then clear it.
    void reset_port(unsigned n)
    {
        set(PORTSC + 4 * n, 1u << 12 | 1u << 8);
        set(PORTSC + 4 * n, 1u << 12);
    }
    void qtd(uint32_t addr, uint32_t next, uint32_t token, uint32_t buf)
    {
        writel(addr, next);
        writel(addr + 4, 1);
        writel(addr + 8, token);
        writel(addr + 12, buf);
        for (unsigned i = 1; i < 5; i++) writel(addr + 12 + 4 * i, 0);
    }
    void qh(uint32_t addr, uint32_t next, uint32_t epchar, uint32_t first_qtd)
    {
        writel(addr, next);
        writel(addr + 4, epchar);
        writel(addr + 8, 1u << 30);
        writel(addr + 12, 0);
        writel(addr + 16, first_qtd);
        writel(addr + 20, 1);
        for (unsigned i = 6; i < 12; i++) writel(addr + 4 * i, 0);
    }
    static uint32_t token(unsigned pid, unsigned bytes, bool ioc = false)
    {
        return TOK_ACTIVE | pid << 8 | 3u << 10 | bytes << 16 | (ioc ? TOK_IOC : 0);
    }

private:
    static std::vector<std::string> args(const std::vector<std::string> &devices)
    {
        std::vector<std::string> a = {"-machine", "pc", "-nodefaults", "-display", "none", "-m", "64"};
        for (const std::string &d : devices) {
            a.push_back("-device");
            a.push_back(d);
        }
        return a;
    }
    InputEngine e_;
};

// Device 0, endpoint 0, high speed, head of the reclamation list, 64 bytes.
constexpr uint32_t kEpchar = 2u << 12 | 1u << 14 | 1u << 15 | 64u << 16;

TEST(EhciEngine, IdentityAndCapabilities)
{
    struct Case {
        std::vector<std::string> devices;
        uint32_t id, class_rev, hcsparams;
    } const cases[] = {
        {{"usb-ehci,addr=4"}, 0x24cd8086u, 0x0c032010u, 6},
        {{"ich9-usb-ehci1,id=ehci,addr=4", "ich9-usb-uhci1,addr=5,masterbus=ehci.0,firstport=0",
          "ich9-usb-uhci2,addr=6,masterbus=ehci.0,firstport=2", "ich9-usb-uhci3,addr=7,masterbus=ehci.0,firstport=4"},
         0x293a8086u, 0x0c032003u, 3u << 12 | 2u << 8 | 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.devices[0]);
        Ehci x(c.devices);
        ASSERT_TRUE(x.connected());
        EXPECT_EQ(x.engine().cfg_read(kDev, 0), c.id);
        EXPECT_EQ(x.engine().cfg_read(kDev, 8), c.class_rev);
        EXPECT_EQ(x.engine().cfg_read(kDev, 0x60, "b"), 0x20u);
        EXPECT_EQ(x.reg(0x00), 0x01000020u);
        EXPECT_EQ(x.reg(0x04), c.hcsparams);
        EXPECT_EQ(x.reg(0x08) & 0xffff, 0x6880u);
        EXPECT_EQ(x.reg(USBSTS), STS_HALT);
        EXPECT_EQ(x.reg(USBCMD), 0x00080000u);
    }
}

TEST(EhciEngine, PortOwnershipWithCompanions)
{
    // A high-speed tablet on port 1 and a full-speed keyboard on port 2.
    Ehci x({"ich9-usb-ehci1,id=ehci,addr=4", "ich9-usb-uhci1,addr=5,masterbus=ehci.0,firstport=0",
            "usb-tablet,bus=ehci.0,port=1", "usb-kbd,bus=ehci.0,port=2,usb_version=1"});
    ASSERT_TRUE(x.connected());
    InputEngine &e = x.engine();
    e.cfg_write(kCompanion, 0x20, kUhciIo);
    e.cfg_write(kCompanion, 0x04, 0x0005, "w");
    // Before CONFIGFLAG both ports belong to the companion, which sees both.
    EXPECT_EQ(x.reg(PORTSC) & (1u << 13), 1u << 13);
    EXPECT_EQ(e.in("w", kUhciIo + 0x10) & 1, 1u);
    EXPECT_EQ(e.in("w", kUhciIo + 0x12) & 1, 1u);
    x.set(CONFIGFLAG, 1);
    EXPECT_EQ(x.reg(PORTSC) & (1u << 13 | 1), 1u);
    EXPECT_EQ(x.reg(PORTSC + 4) & (1u << 13 | 1), 1u);
    EXPECT_EQ(e.in("w", kUhciIo + 0x10) & 1, 0u);
    // The enable bit cannot be set by a write.
    x.set(PORTSC, 1u << 12 | 1u << 2);
    EXPECT_EQ(x.reg(PORTSC) & 4, 0u);
    // A completed reset enables the high-speed port only.
    x.reset_port(0);
    x.reset_port(1);
    EXPECT_EQ(x.reg(PORTSC) & 4, 4u);
    EXPECT_EQ(x.reg(PORTSC + 4) & 4, 0u);
    // The driver hands the slower keyboard to the companion.
    x.set(PORTSC + 4, 1u << 12 | 1u << 13);
    EXPECT_EQ(x.reg(PORTSC + 4) & (1u << 13 | 1), 1u << 13);
    EXPECT_EQ(e.in("w", kUhciIo + 0x12) & 1, 1u);
    // FRINDEX reads never show bits 0-2.
    x.set(FRINDEX, 0x1234);
    EXPECT_EQ(x.reg(FRINDEX), 0x1230u);
}

TEST(EhciEngine, ControlTransferOnTheAsyncSchedule)
{
    Ehci x({"usb-ehci,id=ehci,addr=4", "usb-tablet,bus=ehci.0,port=1"});
    ASSERT_TRUE(x.connected());
    x.set(CONFIGFLAG, 1);
    x.reset_port(0);
    x.writel(kSetup, 0x01000680);
    x.writel(kSetup + 4, 0x00400000);
    x.qtd(kTd, kTd + 0x40, Ehci::token(2, 8), kSetup);
    x.qtd(kTd + 0x40, kTd + 0x80, Ehci::token(1, 64) | 1u << 31, kData);
    x.qtd(kTd + 0x80, 1, Ehci::token(0, 0, true) | 1u << 31, 0);
    x.qh(kQh, kQh | 2, kEpchar, kTd);
    x.set(ASYNC, kQh);
    x.set(USBINTR, 0x3f);
    x.set(USBCMD, 0x00080000 | 1 | 1 << 5);
    x.step_ms(10);
    EXPECT_EQ(x.readb(kData), 18u);
    EXPECT_EQ(x.readb(kData + 1), 1u);
    EXPECT_EQ(x.readl(kTd + 8) & (TOK_ACTIVE | TOK_HALT), 0u);
    // The short IN leaves 64 - 18 bytes; the status stage completes.
    uint32_t in_token = x.readl(kTd + 0x48);
    EXPECT_EQ(in_token & (TOK_ACTIVE | TOK_HALT), 0u);
    EXPECT_EQ((in_token >> 16) & 0x7fff, 46u);
    EXPECT_EQ(x.readl(kTd + 0x88) & (TOK_ACTIVE | TOK_HALT), 0u);
    EXPECT_EQ(x.reg(USBSTS) & (STS_INT | STS_ERR | STS_HALT), STS_INT);
}

TEST(EhciEngine, QtdsWithoutAPipe)
{
    Ehci x({"usb-ehci,id=ehci,addr=4", "usb-tablet,bus=ehci.0,port=1"});
    ASSERT_TRUE(x.connected());
    x.set(CONFIGFLAG, 1);
    x.reset_port(0);
    struct Case {
        const char *what;
        uint32_t epchar;
        uint32_t token;
        uint32_t token_after;  // of active, halted, transaction error
        uint32_t sts;
    } const cases[] = {
        // A queue head of an absent device is passed over.
        {"absent address", kEpchar | 9, Ehci::token(2, 8), TOK_ACTIVE, 0},
        // No pipe for these: the queue halts with a transaction error.
        {"setup to endpoint 1", kEpchar | 1u << 8, Ehci::token(2, 8), TOK_HALT | TOK_XACT, STS_ERR},
        {"reserved packet id", kEpchar, Ehci::token(3, 8), TOK_HALT | TOK_XACT, STS_ERR},
    };
    uint32_t qh = kQh;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        x.set(USBCMD, 0x00080000);
        x.step_ms(2);
        x.set(USBSTS, 0x3f);
        x.qtd(kTd, 1, c.token, kSetup);
        x.qh(qh, qh | 2, c.epchar, kTd);
        x.set(ASYNC, qh);
        x.set(USBCMD, 0x00080000 | 1 | 1 << 5);
        x.step_ms(5);
        EXPECT_EQ(x.readl(kTd + 8) & (TOK_ACTIVE | TOK_HALT | TOK_XACT), c.token_after);
        EXPECT_EQ(x.reg(USBSTS) & STS_ERR, c.sts);
        qh += 0x100;
    }
}

// A driver queues the next request by turning its spare qTD at the end of
// the queue active, touching no register. While the queue keeps moving the
// controller finds such a request within a microframe, and after an idle
// stretch within its slowest poll, (maxframes / 2 + 1) ms.
TEST(EhciEngine, AsyncScheduleFollowsABusyDriver)
{
    Ehci x({"usb-ehci,id=ehci,addr=4", "usb-tablet,bus=ehci.0,port=1"});
    ASSERT_TRUE(x.connected());
    x.set(CONFIGFLAG, 1);
    x.reset_port(0);
    x.writel(kSetup, 0x01000680);
    x.writel(kSetup + 4, 0x00400000);
    // GET_DESCRIPTOR(device) at TD, its status stage linked to a spare qTD.
    auto request = [&x](uint32_t td, uint32_t spare, bool activate_first) {
        x.qtd(td + 0x40, td + 0x80, Ehci::token(1, 64) | 1u << 31, kData);
        x.qtd(td + 0x80, spare, Ehci::token(0, 0, true) | 1u << 31, 0);
        x.qtd(spare, 1, 0, 0);
        uint32_t setup = Ehci::token(2, 8);
        x.qtd(td, td + 0x40, activate_first ? setup : setup & ~TOK_ACTIVE, kSetup);
        if (!activate_first) x.writel(td + 8, setup);
    };
    request(kTd, kTd + 0xc0, true);
    x.qh(kQh, kQh | 2, kEpchar, kTd);
    x.set(ASYNC, kQh);
    x.set(USBINTR, 0x3f);
    // Interrupt threshold of one microframe, as drivers set it.
    x.set(USBCMD, 0x00010000 | 1 | 1 << 5);
    x.step_us(125);
    ASSERT_EQ(x.readl(kTd + 0x88) & (TOK_ACTIVE | TOK_HALT), 0u);
    uint32_t td = kTd + 0xc0;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        x.set(USBSTS, 0x3f);
        x.writeb(kData, 0);
        request(td, td + 0xc0, false);
        x.step_us(125);
        EXPECT_EQ(x.readb(kData), 18u);
        EXPECT_EQ(x.readl(td + 0x88) & (TOK_ACTIVE | TOK_HALT), 0u);
        EXPECT_EQ(x.reg(USBSTS) & (STS_INT | STS_ERR), STS_INT);
        td += 0xc0;
    }
    // Idle for a while: the poll slows down but still finds the next one.
    for (int ms = 0; ms < 200; ms++) x.step_ms(1);
    x.set(USBSTS, 0x3f);
    request(td, td + 0xc0, false);
    for (int ms = 0; ms < 128 / 2 + 1; ms++) x.step_ms(1);
    EXPECT_EQ(x.readl(td + 0x88) & (TOK_ACTIVE | TOK_HALT), 0u);
    EXPECT_EQ(x.reg(USBSTS) & (STS_INT | STS_ERR), STS_INT);
}

// Schedules a guest can build to trap a controller: every one leaves the
// engine answering with its microframe index moving.
TEST(EhciEngine, HostileSchedulesAreBounded)
{
    struct Case {
        const char *what;
        uint32_t cmd;
        void (*build)(Ehci &x);
    } const cases[] = {
        {"async list without a head", 1u << 5,
         [](Ehci &x) {
             x.qh(kQh, (kQh + 0x40) | 2, kEpchar & ~(1u << 15), 1);
             x.qh(kQh + 0x40, kQh | 2, kEpchar & ~(1u << 15), 1);
             x.set(ASYNC, kQh);
         }},
        {"loop of queue heads beside the head", 1u << 5,
         [](Ehci &x) {
             x.qh(kQh, (kQh + 0x40) | 2, kEpchar, 1);
             for (unsigned i = 1; i < 300; i++) {
                 uint32_t next = kQh + 0x40 * (i == 299 ? 1 : i + 1);
                 x.qh(kQh + 0x40 * i, next | 2, kEpchar & ~(1u << 15), 1);
             }
             x.set(ASYNC, kQh);
         }},
        {"qTD ring pre-submitted to a NAKing endpoint", 1u << 5,
         [](Ehci &x) {
             for (unsigned i = 0; i < 8; i++) x.qtd(kTd + 0x40 * i, kTd + 0x40 * ((i + 1) % 8), Ehci::token(1, 8), kData);
             x.qh(kQh, kQh | 2, kEpchar | 1u << 8, kTd);
             x.set(ASYNC, kQh);
         }},
        {"iTD ring in the periodic list", 1u << 4,
         [](Ehci &x) {
             for (unsigned i = 0; i < 4; i++) {
                 uint32_t itd = kTd + 0x40 * i;
                 x.writel(itd, kTd + 0x40 * ((i + 1) % 4));
                 for (unsigned w = 1; w < 16; w++) x.writel(itd + 4 * w, w < 9 ? 1u << 31 | 7u << 12 : 0);
             }
             for (unsigned i = 0; i < 1024; i++) x.writel(kList + 4 * i, kTd);
             x.set(PERIODIC, kList);
         }},
        {"schedules outside RAM", 1u << 4 | 1u << 5,
         [](Ehci &x) {
             for (unsigned i = 0; i < 1024; i++) x.writel(kList + 4 * i, 0xfff00002);
             x.set(PERIODIC, kList);
             x.set(ASYNC, 0xffe00000);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ehci x({"usb-ehci,id=ehci,addr=4", "usb-tablet,bus=ehci.0,port=1"});
        ASSERT_TRUE(x.connected());
        x.set(CONFIGFLAG, 1);
        x.reset_port(0);
        c.build(x);
        x.set(USBCMD, 0x00080000 | 1 | c.cmd);
        x.step_ms(50);
        uint32_t before = x.reg(FRINDEX);
        x.step_ms(50);
        // The iTD ring is a processing error: the controller resets itself.
        if (x.reg(USBSTS) & STS_HALT) {
            EXPECT_EQ(x.reg(USBCMD), 0x00080000u);
        } else {
            EXPECT_NE(x.reg(FRINDEX), before);
        }
    }
}

TEST(EhciEngine, FrameListRolloverIsSeenAtOnce)
{
    Ehci x({"usb-ehci,addr=4"});
    ASSERT_TRUE(x.connected());
    x.set(FRINDEX, 0x1ff0);
    x.set(USBINTR, STS_FLR);
    x.set(USBCMD, 0x00080000 | 1);
    x.step_ms(3);
    EXPECT_EQ(x.reg(USBSTS) & STS_FLR, STS_FLR);
    EXPECT_GE(x.reg(FRINDEX), 0x2000u);
}

}  // namespace
