// The UHCI controller as a guest driver sees it, through the test
// protocol: identity, the register file and root ports, a control transfer
// to a tablet through a queue head, and the controller's answers to
// hostile schedules (loops, bad packet ids, descriptors outside RAM).
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

// The tests boot a machine with the controller in slot 4, lay out a schedule in guest RAM, start
// the controller and step the clock, then judge it by what it wrote back to descriptors and status
// registers. The Uhci class wraps the engine connection and does the PCI setup that these steps
// depend on. Schedules are built before run(), and ports are enabled first so that a device can
// answer.
constexpr unsigned kDev = 4;
constexpr unsigned kIo = 0xc000;
constexpr unsigned USBCMD = 0x00, USBSTS = 0x02, USBINTR = 0x04, FRNUM = 0x06, FRBASE = 0x08, FRBASE_HI = 0x0a,
                   PORTSC1 = 0x10, PORTSC2 = 0x12;
constexpr unsigned STS_USBINT = 1, STS_ERR = 2, STS_HCPERR = 1 << 4, STS_HALTED = 1 << 5;
constexpr uint32_t TD_ACTIVE = 1u << 23, TD_IOC = 1u << 24, TD_SPD = 1u << 29, TD_STALL = 1u << 22,
                   TD_TIMEOUT = 1u << 18, TD_NAK = 1u << 19;
// The frame list is 1024 entries of 4 bytes, so it fills 0x10000 to 0x10fff and ends right where
// kQh begins. Its base must be 4 KiB aligned, since the base register drops the low 12 bits.
constexpr uint32_t kFrameList = 0x10000, kQh = 0x11000, kTd = 0x11100, kSetup = 0x12000, kData = 0x12100;

class Uhci {
public:
    // Places the I/O BAR, then turns on I/O decoding and bus mastering (0x0005); the controller
    // needs the latter to fetch its schedule from RAM. If the engine did not start, nothing is
    // programmed, so a test must assert connected() first.
    explicit Uhci(std::vector<std::string> devices, const char *machine = "pc") : e_(args(devices, machine))
    {
        if (!e_.connected()) return;
        e_.cfg_write(kDev, 0x20, kIo);
        e_.cfg_write(kDev, 0x04, 0x0005, "w");
    }
    bool connected() const { return e_.connected(); }
    InputEngine &engine() { return e_; }
    unsigned reg(unsigned off, const char *w = "w") { return e_.in(w, kIo + off); }
    void set(unsigned off, unsigned v, const char *w = "w") { e_.out(w, kIo + off, v); }
    // The engine clock counts nanoseconds. A UHCI frame lasts 1 ms, so the argument is also
    // roughly the number of frames run.
    void step_ms(int ms) { e_.clock_step((uint64_t)ms * 1000000); }
    void writel(uint64_t a, uint32_t v) { e_.mmio_write(a, v, 4); }
    uint32_t readl(uint64_t a) { return (uint32_t)e_.mmio_read(a, 4); }
    uint8_t readb(uint64_t a) { return (uint8_t)e_.mmio_read(a, 1); }

    // Resets and enables root port N, as a driver does.
    void enable_port(unsigned n)
    {
        set(PORTSC1 + 2 * n, 0x0200);
        set(PORTSC1 + 2 * n, 0x0000);
        set(PORTSC1 + 2 * n, 0x0004 | 0x000a);
    }
    // Every frame-list entry points at LINK.
    void fill_frame_list(uint32_t link)
    {
        // Filling all entries makes the schedule run whatever frame number the controller starts
        // from.
        for (unsigned i = 0; i < 1024; i++) writel(kFrameList + 4 * i, link);
        set(FRBASE, kFrameList & 0xffff);
        set(FRBASE_HI, kFrameList >> 16);
    }
    // Writes the four words of a transfer descriptor. Descriptors sit on 16-byte boundaries
    // because the low bits of a link are flags: 1 ends the list, 2 marks a queue head, 4 asks for
    // depth-first traversal.
    void td(uint32_t addr, uint32_t link, uint32_t ctrl, uint32_t token, uint32_t buffer)
    {
        writel(addr, link);
        writel(addr + 4, ctrl);
        writel(addr + 8, token);
        writel(addr + 12, buffer);
    }
    void run() { set(USBCMD, 1); }

    // The length field holds the length minus one in 11 bits: 8 becomes 7, and 0 wraps to 0x7ff,
    // the code for an empty packet. The data toggle is left 0; callers OR in bit 19 for DATA1.
    static uint32_t token(unsigned pid, unsigned addr, unsigned ep, unsigned len)
    {
        return ((len - 1) & 0x7ffu) << 21 | ep << 15 | addr << 8 | pid;
    }

private:
    static std::vector<std::string> args(const std::vector<std::string> &devices, const char *machine)
    {
        // Device order is kept, so a controller has to be listed before the device that names its
        // bus. RAM is 64 MiB, which puts addresses such as 0xfff00000 outside it.
        std::vector<std::string> a = {"-machine", machine, "-nodefaults", "-display", "none", "-m", "64"};
        for (const std::string &d : devices) {
            a.push_back("-device");
            a.push_back(d);
        }
        return a;
    }
    InputEngine e_;
};

// Each model gets its own machine and is checked in its reset state. The class word carries the
// revision in its low byte, and the interrupt pin counts from 1 for INTA to 4 for INTD.
TEST(UhciEngine, IdentityOfTheFamily)
{
    struct Case {
        const char *device;
        uint32_t id;
        uint32_t class_rev;
        unsigned pin;
    } const cases[] = {
        {"piix3-usb-uhci,addr=4", 0x70208086u, 0x0c030001u, 4},
        {"piix4-usb-uhci,addr=4", 0x71128086u, 0x0c030001u, 4},
        {"ich9-usb-uhci1,addr=4", 0x29348086u, 0x0c030003u, 1},
        {"ich9-usb-uhci6,addr=4", 0x29398086u, 0x0c030003u, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        Uhci u({c.device});
        ASSERT_TRUE(u.connected());
        EXPECT_EQ(u.engine().cfg_read(kDev, 0), c.id);
        EXPECT_EQ(u.engine().cfg_read(kDev, 8), c.class_rev);
        EXPECT_EQ(u.engine().cfg_read(kDev, 0x3d, "b"), c.pin);
        EXPECT_EQ(u.engine().cfg_read(kDev, 0x60, "b"), 0x10u);
        EXPECT_EQ(u.reg(USBSTS), STS_HALTED);
        EXPECT_EQ(u.reg(0x0c, "b"), 64u);
    }
}

TEST(UhciEngine, RegistersAndRootPorts)
{
    Uhci u({"piix3-usb-uhci,id=uhci,addr=4", "usb-tablet,bus=uhci.0,port=2"});
    ASSERT_TRUE(u.connected());
    // Offsets without a register.
    for (unsigned off : {0x0eu, 0x14u, 0x1eu}) EXPECT_EQ(u.reg(off), 0xff7fu) << off;
    // Only bits 12-15 of FRBASEADD low stick.
    u.set(FRBASE, 0xffff);
    EXPECT_EQ(u.reg(FRBASE), 0xf000u);
    u.set(FRBASE_HI, 0x1234);
    EXPECT_EQ(u.reg(FRBASE_HI), 0x1234u);
    // FRNUM takes writes only while halted.
    u.set(FRNUM, 0x7ff0 | 0x123);
    // The value written is 0x7ff3, and only its low 11 bits are kept.
    EXPECT_EQ(u.reg(FRNUM), 0x7f3u);
    // An empty port cannot be enabled; the tablet's port connects.
    EXPECT_EQ(u.reg(PORTSC1), 0x0080u);
    u.set(PORTSC1, 0x0004);
    EXPECT_EQ(u.reg(PORTSC1) & 0x4, 0u);
    EXPECT_EQ(u.reg(PORTSC2) & 0x3, 0x3u);  // CCS and CSC
    u.set(PORTSC2, 0x0002);                 // write 1 clears CSC
    EXPECT_EQ(u.reg(PORTSC2) & 0x3, 0x1u);
    u.set(PORTSC2, 0x0002);  // and never sets it
    EXPECT_EQ(u.reg(PORTSC2) & 0x3, 0x1u);
    u.enable_port(1);
    EXPECT_EQ(u.reg(PORTSC2) & 0x5, 0x5u);
    // Global reset: cmd stays 0, the controller halted, FRNUM kept.
    u.set(USBINTR, 0xf);
    // The run bit in the same write must not start the controller: reset wins.
    u.set(USBCMD, 0x4 | 0x1);
    EXPECT_EQ(u.reg(USBCMD), 0u);
    EXPECT_EQ(u.reg(USBSTS), STS_HALTED);
    EXPECT_EQ(u.reg(USBINTR), 0u);
    EXPECT_EQ(u.reg(FRNUM), 0x7f3u);
    EXPECT_EQ(u.reg(0x0c, "b"), 64u);
}

// Runs the transfer in two halves, because a short IN holds the queue until the driver moves it
// on.
TEST(UhciEngine, ControlTransferThroughAQueueHead)
{
    Uhci u({"piix3-usb-uhci,id=uhci,addr=4", "usb-tablet,bus=uhci.0,port=1"});
    ASSERT_TRUE(u.connected());
    u.enable_port(0);
    // GET_DESCRIPTOR(device, 18) to address 0: SETUP, IN (short packet
    // detect, 64 bytes asked), OUT status with IOC.
    u.writel(kSetup, 0x01000680);
    // The words are little endian, so the high half of this one is the requested length, 0x12 or
    // 18 bytes.
    u.writel(kSetup + 4, 0x00120000);
    // The depth-first bit lets the next descriptor run in the same frame. Bits 27 and 28 hold the
    // error count, here 3.
    u.td(kTd, (kTd + 0x20) | 4, TD_ACTIVE | 3u << 27, Uhci::token(0x2d, 0, 0, 8), kSetup);
    u.td(kTd + 0x20, (kTd + 0x40) | 4, TD_ACTIVE | TD_SPD | 3u << 27, Uhci::token(0x69, 0, 0, 64) | 1u << 19,
         kData);
    // The status stage is an empty OUT with DATA1. Its link has the terminate bit, which later
    // marks the queue as empty.
    u.td(kTd + 0x40, 1, TD_ACTIVE | TD_IOC | 3u << 27, Uhci::token(0xe1, 0, 0, 0) | 1u << 19, 0);
    u.writel(kQh, 1);
    u.writel(kQh + 4, kTd);
    u.fill_frame_list(kQh | 2);
    u.set(USBINTR, 0xf);
    u.run();
    u.step_ms(3);
    EXPECT_EQ(u.readb(kData), 18u);
    EXPECT_EQ(u.readb(kData + 1), 1u);
    // The actual length is also stored minus one: 7 means the 8 setup bytes, and the 17 below
    // means 18 descriptor bytes.
    EXPECT_EQ(u.readl(kTd + 4) & (TD_ACTIVE | 0x7ff), 7u);
    // The short IN stops the queue on itself with the short-packet bit.
    EXPECT_EQ(u.readl(kTd + 0x24) & (TD_ACTIVE | 0x7ff), 17u);
    EXPECT_EQ(u.readl(kQh + 4) & ~0xfu, kTd + 0x20);
    // The IN descriptor has no IOC bit and the status stage has not run, so this bit comes from
    // the short packet.
    EXPECT_EQ(u.reg(USBSTS) & STS_USBINT, STS_USBINT);
    // The driver moves the queue on to the status stage.
    u.set(USBSTS, STS_USBINT);
    // The status bit was cleared first, so seeing it set again later proves that the status stage
    // raised it.
    u.writel(kQh + 4, kTd + 0x40);
    u.step_ms(3);
    EXPECT_EQ(u.readl(kTd + 0x44) & TD_ACTIVE, 0u);
    // Retiring the last descriptor copies its link, terminate bit included, into the queue head.
    EXPECT_EQ(u.readl(kQh + 4) & 1, 1u);
    EXPECT_EQ(u.reg(USBSTS) & (STS_USBINT | STS_ERR), STS_USBINT);
    EXPECT_NE(u.reg(FRNUM), 0u);
}

// Separates two kinds of error. A failed transaction is recorded in the descriptor and the
// controller runs on; a descriptor it cannot accept stays active and halts it with the process
// error bit.
TEST(UhciEngine, ErrorsOfDescriptors)
{
    struct Case {
        const char *what;
        uint32_t token;
        uint32_t ctrl_set;  // bits expected in the control word after a frame
        unsigned sts;       // USBSTS bits expected
        bool halted;
    } const cases[] = {
        {"no device at that address", Uhci::token(0x2d, 9, 0, 8), TD_TIMEOUT, STS_ERR, false},
        {"setup to endpoint 1", Uhci::token(0x2d, 0, 1, 8), TD_ACTIVE, STS_HCPERR, true},
        {"unknown packet id", Uhci::token(0x5a, 0, 0, 8), TD_ACTIVE, STS_HCPERR, true},
        {"in from an endpoint without a pipe", Uhci::token(0x69, 0, 5, 8), TD_STALL, STS_ERR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Uhci u({"piix3-usb-uhci,id=uhci,addr=4", "usb-tablet,bus=uhci.0,port=1"});
        ASSERT_TRUE(u.connected());
        u.enable_port(0);
        u.writel(kSetup, 0x01000680);
        u.writel(kSetup + 4, 0x00080000);
        u.td(kTd, 1, TD_ACTIVE | TD_IOC | 3u << 27, c.token, kSetup);
        // The frame list points straight at the descriptor, with no queue head between.
        u.fill_frame_list(kTd);
        u.run();
        u.step_ms(3);
        uint32_t ctrl = u.readl(kTd + 4);
        EXPECT_EQ(ctrl & c.ctrl_set, c.ctrl_set) << std::hex << ctrl;
        EXPECT_EQ(u.reg(USBSTS) & c.sts, c.sts);
        EXPECT_EQ((u.reg(USBSTS) & STS_HALTED) != 0, c.halted);
        EXPECT_EQ((u.reg(USBCMD) & 1) == 0, c.halted);
    }
}

// Schedules a guest can build to trap a controller: every one must leave
// the engine answering and the frame counter moving.
TEST(UhciEngine, HostileSchedulesAreBounded)
{
    struct Case {
        const char *what;
        void (*build)(Uhci &u);
    } const cases[] = {
        {"queue head linked to itself",
         [](Uhci &u) {
             // Bit 1 keeps the link a queue head, and the element pointer below is terminated, so
             // the loop contains no work that could end it.
             u.writel(kQh, kQh | 2);
             u.writel(kQh + 4, 1);
             u.fill_frame_list(kQh | 2);
         }},
        {"inactive descriptors in a ring",
         [](Uhci &u) {
             // Neither descriptor is active, so following the ring transfers nothing; the first
             // still carries IOC.
             u.td(kTd, (kTd + 0x20), TD_IOC, 0, 0);
             u.td(kTd + 0x20, kTd, 0, 0, 0);
             u.fill_frame_list(kTd);
         }},
        {"a ring of queue heads, each with a NAKing descriptor",
         [](Uhci &u) {
             for (unsigned i = 0; i < 200; i++) {
                 uint32_t qh = kQh + 0x10 * i, next = kQh + 0x10 * ((i + 1) % 200);
                 u.writel(qh, next | 2);
                 u.writel(qh + 4, kTd);
             }
             u.td(kTd, kTd | 4, TD_ACTIVE, Uhci::token(0x69, 0, 1, 8), kData);
             u.fill_frame_list(kQh | 2);
         }},
        {"schedule outside RAM",
         [](Uhci &u) {
             // Entry 0 is tagged as a queue head and the rest as plain descriptors, so both kinds
             // of fetch meet an address outside RAM.
             u.writel(kFrameList, 0xfff00002);
             for (unsigned i = 1; i < 1024; i++) u.writel(kFrameList + 4 * i, 0xfff00000);
             u.set(FRBASE, kFrameList & 0xffff);
             u.set(FRBASE_HI, kFrameList >> 16);
         }},
        {"long descriptor chain to a bulk endpoint",
         [](Uhci &u) {
             for (unsigned i = 0; i < 600; i++) {
                 u.td(kTd + 0x10 * i, (kTd + 0x10 * (i + 1)) | 4, TD_ACTIVE, Uhci::token(0x69, 0, 1, 1023), kData);
             }
             u.writel(kQh, 1);
             u.writel(kQh + 4, kTd);
             u.fill_frame_list(kQh | 2);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Uhci u({"piix3-usb-uhci,id=uhci,addr=4", "usb-tablet,bus=uhci.0,port=1"});
        ASSERT_TRUE(u.connected());
        u.enable_port(0);
        c.build(u);
        u.run();
        unsigned before = u.reg(FRNUM);
        u.step_ms(40);
        // The counter holds 11 bits, so about 40 frames cannot bring it back to its old value; an
        // equal reading means that it stopped.
        EXPECT_NE(u.reg(FRNUM), before);
        // Being bounded here also means still running: none of these schedules may halt the
        // controller.
        EXPECT_EQ(u.reg(USBCMD) & 1, 1u);
    }
}

}  // namespace
