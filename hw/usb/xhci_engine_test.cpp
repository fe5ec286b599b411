// The xHCI controller as a guest driver sees it, through the test
// protocol: identity and capability registers, ports, the command ring,
// device slots, control transfers and the controller's answers to
// malformed rings and contexts.
#include <gtest/gtest.h>

#include "hw/usb/xhci_engine_util.h"

namespace {

constexpr unsigned CC_SUCCESS = 1, CC_TRB_ERROR = 5, CC_NO_SLOTS = 9, CC_SLOT_NOT_ENABLED = 11,
                   CC_CONTEXT_STATE = 19, CC_EP_NOT_ENABLED = 12, CC_USB_TRANSACTION = 4;
constexpr unsigned USBSTS = 0x44, HCE = 1 << 12;

TEST(XhciEngine, IdentityAndCapabilities)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-tablet,bus=usb.0"});
    ASSERT_TRUE(x.connected());
    InputEngine &e = x.engine();
    EXPECT_EQ(e.cfg_read(4, 0), 0x000d1b36u);
    EXPECT_EQ(e.cfg_read(4, 8), 0x0c033001u);
    EXPECT_EQ(x.reg(0x00), 0x01000040u);
    EXPECT_EQ(x.reg(0x04), 64u | 16u << 8 | 8u << 24);
    EXPECT_EQ(x.reg(0x28), 0x00000405u);
    EXPECT_EQ(x.reg(USBSTS) & 1, 1u);  // halted
    // Byte reads of the capability registers; an 8-byte operational read.
    auto readb = [&](uint64_t off) {
        std::string r = x.engine().cmd("readb " + YtestAccess::hex(XhciEngine::kBar + off));
        return strtoull(r.c_str() + 3, nullptr, 16);
    };
    EXPECT_EQ(readb(0), 0x40u);
    EXPECT_EQ(readb(2), 0x00u);
    EXPECT_EQ(readb(3), 0x01u);
    EXPECT_EQ(x.readq(XhciEngine::kBar + 0x40), 1ull << 32);  // USBCMD and USBSTS
    // The high-speed tablet on bus port 0 shows on USB 2 port 1 (xHCI port 5).
    EXPECT_EQ(x.reg(0x440 + 4 * 0x10) & 0x3c01, 3u << 10 | 1u);
    EXPECT_EQ(x.reg(0x440) & 1, 0u);
}

TEST(XhciEngine, NecTakesTheUsersInterruptersAndSlots)
{
    struct Case {
        const char *device;
        uint32_t hcsparams1;
    } const cases[] = {
        {"nec-usb-xhci,addr=4", 64u | 16u << 8 | 8u << 24},
        {"nec-usb-xhci,addr=4,intrs=5,slots=10", 10u | 8u << 8 | 8u << 24},
        {"nec-usb-xhci,addr=4,intrs=40,slots=100,p2=2,p3=1", 64u | 16u << 8 | 3u << 24},
        {"nec-usb-xhci,addr=4,intrs=0,slots=0", 1u | 1u << 8 | 8u << 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        XhciEngine x({c.device});
        ASSERT_TRUE(x.connected());
        EXPECT_EQ(x.engine().cfg_read(4, 0), 0x01941033u);
        EXPECT_EQ(x.reg(0x04), c.hcsparams1);
    }
}

TEST(XhciEngine, PortResetAndLinkStates)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-kbd,bus=usb.0"});
    ASSERT_TRUE(x.connected());
    XhciDriver d(x);
    d.start();
    EXPECT_TRUE(d.events().empty());  // changes while halted send nothing later
    // PR on an empty port changes nothing and sends no event.
    uint32_t empty = x.reg(0x440 + 5 * 0x10);
    x.set_reg(0x440 + 5 * 0x10, empty | 1u << 4);
    EXPECT_EQ(x.reg(0x440 + 5 * 0x10), empty);
    EXPECT_TRUE(d.events().empty());
    // PR on the keyboard's port enables it and reports the change.
    x.set_reg(0x440 + 4 * 0x10, (1u << 9) | (1u << 4));
    uint32_t portsc = x.reg(0x440 + 4 * 0x10);
    EXPECT_EQ(portsc & (1u << 1 | 0xfu << 5 | 1u << 21), 1u << 1 | 1u << 21);  // PED, U0, PRC
    std::vector<XhciTrb> ev = d.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type(), 34u);
    EXPECT_EQ(ev[0].parameter, 5ull << 24);
    // LWS to U3, then to U0: only the return to U0 reports a link change.
    x.set_reg(0x440 + 4 * 0x10, 1u << 9 | 1u << 21 | 1u << 16 | 3u << 5);
    EXPECT_EQ((x.reg(0x440 + 4 * 0x10) >> 5) & 0xf, 3u);
    EXPECT_TRUE(d.events().empty());
    x.set_reg(0x440 + 4 * 0x10, 1u << 9 | 1u << 16);
    EXPECT_EQ((x.reg(0x440 + 4 * 0x10) >> 5) & 0xf, 0u);
    EXPECT_EQ(d.events().size(), 1u);
}

TEST(XhciEngine, CommandsAndTheirCompletionCodes)
{
    XhciEngine x({"nec-usb-xhci,id=usb,addr=4,slots=2", "usb-tablet,bus=usb.0"});
    ASSERT_TRUE(x.connected());
    XhciDriver d(x);
    d.start();
    struct Case {
        const char *what;
        unsigned type;
        uint32_t control;
        unsigned code;
        unsigned slot;
    } const cases[] = {
        {"no op", 23, 0, CC_SUCCESS, 0},
        {"enable slot", 9, 0, CC_SUCCESS, 1},
        {"enable slot", 9, 0, CC_SUCCESS, 2},
        {"no slot left", 9, 0, CC_NO_SLOTS, 0},
        {"force event", 18, 0, CC_TRB_ERROR, 0},
        {"slot 0", 10, 0, CC_TRB_ERROR, 0},
        {"slot beyond", 10, 3u << 24, CC_TRB_ERROR, 0},
        {"disable slot", 10, 2u << 24, CC_SUCCESS, 2},
        {"disabled slot", 14, 2u << 24 | 3u << 16, CC_SLOT_NOT_ENABLED, 0},
        {"reset endpoint 0", 14, 1u << 24, CC_TRB_ERROR, 1},
        {"stop absent endpoint", 15, 1u << 24 | 3u << 16, CC_EP_NOT_ENABLED, 1},
        {"configure unaddressed", 12, 1u << 24, CC_TRB_ERROR, 1},
        {"NEC firmware revision", 49, 0, CC_SUCCESS, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        XhciTrb e = d.command(c.type, XhciDriver::kInput, 0, c.control);
        EXPECT_EQ(e.type(), c.type == 49 ? 48u : 33u);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.slot(), c.slot);
    }
    // Get Port Bandwidth on 8 ports writes 0 and eight times 80.
    x.engine().cmd("memset 0x90000 16 0xaa");
    XhciTrb e = d.command(21, 0x90000);
    EXPECT_EQ(e.code(), CC_SUCCESS);
    EXPECT_EQ(x.read(0x90000, 10), (std::vector<uint8_t>{0, 80, 80, 80, 80, 80, 80, 80, 80, 0xaa}));
    EXPECT_EQ(x.reg(USBSTS) & HCE, 0u);
}

TEST(XhciEngine, CommandRingLimitsAndLinks)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4"});
    ASSERT_TRUE(x.connected());
    XhciDriver d(x, 1024);
    d.start();
    for (int i = 0; i < 300; i++) {
        d.queue_cmd(23);
    }
    d.ring();
    EXPECT_EQ(d.events().size(), 258u);
    d.ring();
    EXPECT_EQ(d.events().size(), 42u);
    // A link TRB to itself: the fetch gives up and nothing happens.
    d.put_trb(XhciDriver::kCmd + 16 * 300, XhciDriver::kCmd + 16 * 300, 0, 6u << 10 | 1);
    d.ring();
    EXPECT_TRUE(d.events().empty());
    EXPECT_EQ(x.reg(USBSTS) & HCE, 0u);
}

TEST(XhciEngine, AddressDeviceAndControlTransfers)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-tablet,bus=usb.0"});
    ASSERT_TRUE(x.connected());
    XhciDriver d(x);
    d.start();
    // A port with nothing on it, then the tablet on USB 2 port 1 (port 5).
    EXPECT_EQ(d.command(9).code(), CC_SUCCESS);
    XhciTrb e = d.command(11, XhciDriver::kInput, 0, 1u << 24);
    EXPECT_EQ(e.code(), CC_TRB_ERROR);  // the input context is still empty
    unsigned slot = d.address(5);
    ASSERT_EQ(slot, 2u);
    // The slot context is addressed, with the slot id as address.
    EXPECT_EQ(x.readl(XhciDriver::kOutput + 12), 2u << 27 | 2u);
    EXPECT_EQ(x.readl(XhciDriver::kOutput + 32) & 7, 1u);  // ep0 running
    // A second slot for the same port is refused.
    EXPECT_EQ(d.address(5), 0u);

    std::vector<uint8_t> data;
    e = d.control_in(slot, 0x80, 6, 0x0100, 0, 18, &data);
    EXPECT_EQ(e.type(), 32u);
    EXPECT_EQ(e.code(), CC_SUCCESS);
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(data[0], 18);
    EXPECT_EQ(data[1], 1);
    EXPECT_EQ(data[2] | data[3] << 8, 0x0200);  // bcdUSB of the high-speed set
    EXPECT_EQ(data[8] | data[9] << 8, 0x0627);
    // String 0 is the language table; a missing string answers no data.
    e = d.control_in(slot, 0x80, 6, 0x0300, 0, 4, &data);
    EXPECT_EQ(data, (std::vector<uint8_t>{4, 3, 9, 4}));
    e = d.control_in(slot, 0x80, 6, 0x0320, 0, 8, &data);
    EXPECT_EQ(e.code(), CC_SUCCESS);
    // The report descriptor through the interface, cut to 9 bytes.
    e = d.control_in(slot, 0x81, 6, 0x2200, 0, 9, &data);
    EXPECT_EQ(data, (std::vector<uint8_t>{0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1}));
    // GET_PROTOCOL to the tablet stalls the endpoint (halted in memory).
    e = d.control_in(slot, 0xa1, 3, 0, 0, 1, &data);
    EXPECT_EQ(e.code(), 6u);
    EXPECT_EQ(x.readl(XhciDriver::kOutput + 32) & 7, 2u);
    // Reset Endpoint on the halted endpoint, then on a stopped one.
    EXPECT_EQ(d.command(14, 0, 0, slot << 24 | 1u << 16).code(), CC_SUCCESS);
    EXPECT_EQ(d.command(14, 0, 0, slot << 24 | 1u << 16).code(), CC_CONTEXT_STATE);
    EXPECT_EQ(x.reg(USBSTS) & HCE, 0u);
}

TEST(XhciEngine, MalformedTransfersAndRings)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-kbd,bus=usb.0"});
    ASSERT_TRUE(x.connected());
    XhciDriver d(x);
    d.start();
    unsigned slot = d.address(5);
    ASSERT_EQ(slot, 1u);
    // A SETUP TRB with a length of 7 is consumed without an event.
    std::vector<uint8_t> data;
    XhciTrb e = d.control_in(slot, 0x80, 6, 0x0100, 0, 18, &data, 7);
    EXPECT_EQ(e.type(), 0u);
    // A wLength above the control buffer stalls.
    e = d.control_in(slot, 0x80, 6, 0x0100, 0, 5000, nullptr);
    EXPECT_EQ(e.code(), 6u);
    EXPECT_EQ(x.reg(USBSTS) & HCE, 0u);

    // Rings and contexts far outside guest RAM: the controller errs, the
    // engine goes on.
    struct Case {
        const char *what;
        unsigned type;
        uint64_t parameter;
    } const cases[] = {
        {"address device, input context outside RAM", 11, 0xfffffffff000ull},
        {"get port bandwidth outside RAM", 21, 0xfffffffff000ull},
        {"configure endpoint outside RAM", 12, 0x7ffffffff000ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        XhciTrb r = d.command(c.type, c.parameter, 0, slot << 24);
        EXPECT_NE(r.code(), CC_SUCCESS);
    }
    // Set TR Dequeue onto unmapped memory after Stop Endpoint: the next
    // doorbell reads nothing and sets HCE.
    EXPECT_EQ(d.command(15, 0, 0, slot << 24 | 1u << 16).code(), CC_SUCCESS);
    EXPECT_EQ(d.command(16, 0xfffffffff0001ull, 0, slot << 24 | 1u << 16).code(), CC_SUCCESS);
    d.ring(slot, 1);
    EXPECT_TRUE(d.events().empty());
    // ERSTSZ 2 then ERSTBA: HCE.
    x.set_reg(0x1000 + 0x28, 2);
    x.set_reg(0x1000 + 0x34, 0);
    EXPECT_NE(x.reg(USBSTS) & HCE, 0u);
    // A host controller reset clears it and halts.
    x.set_reg(0x40, 2);
    EXPECT_EQ(x.reg(USBSTS), 1u);
    (void)CC_USB_TRANSACTION;
}

TEST(XhciEngine, EventRingFullAndInterruptLine)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4,msix=off"});
    ASSERT_TRUE(x.connected());
    XhciDriver d(x, 16);
    d.start();
    // With ERDP held at index 0, 14 events fit, the 15th slot carries a
    // ring-full event and later ones are lost.
    for (int i = 0; i < 20; i++) d.queue_cmd(23);
    d.ring();
    std::vector<XhciTrb> ev;
    // Read without moving ERDP: the driver helper moves it, so look at memory.
    for (unsigned i = 0; i < 16; i++) {
        uint32_t control = x.readl(XhciDriver::kEvents + 16 * i + 12);
        if (!(control & 1)) break;
        ev.push_back({x.readq(XhciDriver::kEvents + 16 * i), x.readl(XhciDriver::kEvents + 16 * i + 8), control});
    }
    ASSERT_EQ(ev.size(), 15u);
    EXPECT_EQ(ev[13].type(), 33u);
    EXPECT_EQ(ev[14].type(), 37u);
    EXPECT_EQ(ev[14].code(), 21u);
    // IMAN.IP is set and the INTx line of interrupter 0 follows it.
    EXPECT_EQ(x.reg(0x1020) & 1, 1u);
    EXPECT_NE(x.reg(USBSTS) & (1u << 3), 0u);
}

}  // namespace
