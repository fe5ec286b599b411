// The guest kernel on the xHCI controller with the front end's tablet and
// a USB keyboard and a hub: xhci_pci enumerates them, usbhid binds them, and
// absolute moves, a left click and a key sent with input-send-event reach
// their event devices; x-query-usb lists both; a mouse added behind the
// root port and removed again is seen by the guest; a hub behind a hub
// enumerates at full speed.
#include <gtest/gtest.h>

#include "hw/usb/usb_guest_util.h"

namespace {

const char *const kMove =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "abs", "data": {"axis": "x", "value": 16384}},)"
    R"({"type": "abs", "data": {"axis": "y", "value": 8192}}]}})";
const char *const kEdge =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "abs", "data": {"axis": "x", "value": 32767}},)"
    R"({"type": "abs", "data": {"axis": "y", "value": 100}}]}})";
const char *const kClick =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "btn", "data": {"down": true, "button": "left"}}]}})";
const char *const kRelease =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "btn", "data": {"down": false, "button": "left"}}]}})";
const char *const kKey =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}}]}})";
const char *const kKeyUp =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}}]}})";

TEST(UsbGuest, XhciTabletAndKeyboardReachTheGuest)
{
    USB_GUEST_Q35_OR_SKIP(machine, kit);
    // Autosuspend stays off: how fast the guest runs under the translator
    // must not decide whether the hub is suspended when the mouse leaves.
    GuestKitBoot boot{machine,
                      {"-device", "yavo-xhci,id=usb", "-device", "usb-tablet,bus=usb.0", "-device", "usb-kbd,bus=usb.0",
                       "-device", "usb-hub,bus=usb.0,port=3", "-device", "usb-hub,bus=usb.0,port=3.2,ports=2"},
                      "usbcore.autosuspend=-1 orvik.usb-hubs=2 orvik.modules=evdev,xhci-pci,usbhid,hid-generic orvik.check=usb-hid",
                      "ORVIK-KIT-DONE"};
    const char *ready = "ORVIK-USB-READY";
    boot.requests_after = {{"ORVIK-KIT-READY", R"({"execute": "query-status"})"},
                           {ready, R"({"execute": "x-query-usb"})"},
                           {ready, kMove},
                           {ready, kEdge},
                           {ready, kClick},
                           {ready, kRelease},
                           {ready, kKey},
                           {ready, kKeyUp},
                           {"ORVIK-USB-PLUG",
                            R"({"execute": "device_add", "arguments": {"driver": "usb-mouse", "bus": "usb.0", "port": "4", "id": "m1"}})"},
                           {"ORVIK-USB-UNPLUG", R"({"execute": "device_del", "arguments": {"id": "m1"}})"}};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();

    // Both devices enumerated at high speed with their identities.
    std::string usb = f.section_text("usb-devices");
    EXPECT_NE(usb.find("0627:0001 speed=480 product=YAVO USB Tablet"), std::string::npos) << usb;
    EXPECT_NE(usb.find("0627:0001 speed=480 product=YAVO USB Keyboard"), std::string::npos) << usb;
    EXPECT_NE(usb.find("1d6b:0002"), std::string::npos) << usb;  // the xHCI root hub
    std::string drivers = f.section_text("usb-drivers");
    EXPECT_NE(drivers.find("usbhid"), std::string::npos) << drivers;
    EXPECT_NE(drivers.find("hid-generic"), std::string::npos) << drivers;

    // Keyboard: press and release of KEY_A (30).
    std::vector<std::string> kbd = f.sections["kbd-events"];
    EXPECT_NE(std::find(kbd.begin(), kbd.end(), "1 30 1"), kbd.end()) << f.tail();
    EXPECT_NE(std::find(kbd.begin(), kbd.end(), "1 30 0"), kbd.end()) << f.tail();
    // Tablet: ABS_X (0) and ABS_Y (1) on the 0..32767 scale, then BTN_LEFT.
    std::vector<std::string> tablet = f.sections["tablet-events"];
    for (const char *want : {"3 0 16384", "3 1 8192", "3 0 32767", "3 1 100", "1 272 1", "1 272 0"}) {
        EXPECT_NE(std::find(tablet.begin(), tablet.end(), want), tablet.end()) << want << "\n" << f.tail();
    }

    // The hub on port 3 and a second one behind it (port path 3.2).
    EXPECT_EQ(f.facts["usb-hub"], "1-3") << f.tail();
    EXPECT_NE(usb.find("1-3.2 0409:55aa speed=12 product=YAVO USB Hub"), std::string::npos) << usb;
    // The mouse added on root port 4 runs at high speed and is gone after
    // device_del.
    EXPECT_EQ(f.facts["usb-mouse"], "1-4") << f.tail();
    EXPECT_EQ(f.facts["usb-mouse-speed"], "480") << f.tail();
    EXPECT_EQ(f.facts["usb-mouse-after-unplug"], "") << f.tail();

    // x-query-usb lists both devices with the addresses the guest gave.
    std::string out;
    for (const std::string &l : f.engine_output) out += l + "\n";
    EXPECT_NE(out.find("Port 1, Speed 480 Mb/s, Product YAVO USB Tablet"), std::string::npos) << out;
    EXPECT_NE(out.find("Port 2, Speed 480 Mb/s, Product YAVO USB Keyboard"), std::string::npos) << out;
    EXPECT_EQ(out.find("Device 0.0,"), std::string::npos) << out;
}

}  // namespace
