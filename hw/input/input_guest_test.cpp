// The guest kernel on the keyboard controller: it finds the i8042, the AT
// keyboard and, without the VMware backdoor, an ImExPS/2 wheel mouse; keys
// and motion sent with input-send-event reach its event devices; reboot=k
// resets the machine through the controller.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

const char *const kSend =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}},)"
    R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}},)"
    R"({"type": "rel", "data": {"axis": "x", "value": 10}},)"
    R"({"type": "rel", "data": {"axis": "y", "value": -4}}]}})";
const char *const kClick =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "btn", "data": {"down": true, "button": "left"}}]}})";
const char *const kRelease =
    R"({"execute": "input-send-event", "arguments": {"events": [)"
    R"({"type": "btn", "data": {"down": false, "button": "left"}}]}})";

TEST(I8042Guest, KeyboardAndMouseEventsReachTheGuestAndResetGoesThroughTheController)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot{machine + ",vmport=off", {}, "orvik.modules=evdev,psmouse orvik.check=input,kbd-reset reboot=k",
                      "ORVIK-KIT-DONE"};
    // The first request opens the protocol, so that events come too.
    boot.requests_after = {{"ORVIK-KIT-READY", R"({"execute": "query-status"})"}, {"ORVIK-INPUT-READY", kSend}, {"ORVIK-INPUT-READY", kClick},
                           {"ORVIK-INPUT-READY", kRelease}};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();

    std::string devices = f.section_text("input-devices");
    EXPECT_NE(devices.find("AT Translated Set 2 keyboard"), std::string::npos) << devices;
    EXPECT_NE(devices.find("ImExPS/2"), std::string::npos) << devices;
    std::string dmesg = f.section_text("dmesg-input");
    EXPECT_NE(dmesg.find("serio: i8042 KBD port at 0x60,0x64 irq 1"), std::string::npos) << dmesg;
    EXPECT_NE(dmesg.find("serio: i8042 AUX port at 0x60,0x64 irq 12"), std::string::npos) << dmesg;

    // Key events: press and release of KEY_A (30).
    EXPECT_EQ(f.sections["kbd-events"], (std::vector<std::string>{"1 30 1", "1 30 0"})) << f.tail();
    // Motion: REL_X (0) +10 and REL_Y (1) -4 (the guest's Y grows down),
    // then BTN_LEFT (272) pressed and released.
    std::vector<std::string> mouse = f.sections["mouse-events"];
    int dx = 0, dy = 0;
    std::vector<std::string> keys;
    for (const std::string &l : mouse) {
        int type, code, value;
        if (sscanf(l.c_str(), "%d %d %d", &type, &code, &value) != 3) continue;
        if (type == 2 && code == 0) dx += value;
        if (type == 2 && code == 1) dy += value;
        if (type == 1) keys.push_back(l);
    }
    EXPECT_EQ(dx, 10) << f.section_text("mouse-events");
    EXPECT_EQ(dy, -4) << f.section_text("mouse-events");
    EXPECT_EQ(keys, (std::vector<std::string>{"1 272 1", "1 272 0"}));

    // reboot -f: the machine resets (and, with -no-reboot, the engine ends).
    EXPECT_NE(f.serial.find("ORVIK-KBD-RESET"), std::string::npos) << f.tail();
    bool reset = false;
    for (const std::string &l : f.engine_output) {
        if (l.find("\"SHUTDOWN\"") != std::string::npos && l.find("guest-reset") != std::string::npos) reset = true;
    }
    EXPECT_TRUE(reset) << f.tail();
}

}  // namespace

namespace {

// The human monitor's sendkey, mouse_move and mouse_button reach the same
// event devices; the malformed lines sent first are refused whole, so the
// guest sees nothing of them (no shift, no extra motion).
TEST(I8042Guest, HumanMonitorKeysAndPointerReachTheGuest)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot{machine + ",vmport=off", {}, "orvik.modules=evdev,psmouse orvik.check=input", "ORVIK-KIT-DONE"};
    boot.requests_after = {{"ORVIK-KIT-READY", R"({"execute": "query-status"})"}};
    for (const char *line : {"sendkey shift-bogus", "mouse_move 5 zz", "mouse_move 99999999999 5", "sendkey a",
                             "mouse_move 10 -4", "mouse_button 1", "mouse_button 1", "mouse_button 0"}) {
        boot.requests_after.push_back({"ORVIK-INPUT-READY", engine_hmp_request(line)});
    }
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();

    EXPECT_EQ(f.sections["kbd-events"], (std::vector<std::string>{"1 30 1", "1 30 0"})) << f.tail();
    int dx = 0, dy = 0;
    std::vector<std::string> buttons;
    for (const std::string &l : f.sections["mouse-events"]) {
        int type, code, value;
        if (sscanf(l.c_str(), "%d %d %d", &type, &code, &value) != 3) continue;
        if (type == 2 && code == 0) dx += value;
        if (type == 2 && code == 1) dy += value;
        if (type == 1) buttons.push_back(l);
    }
    EXPECT_EQ(dx, 10) << f.section_text("mouse-events");
    EXPECT_EQ(dy, -4) << f.section_text("mouse-events");
    // The repeated state sends nothing: one press, one release.
    EXPECT_EQ(buttons, (std::vector<std::string>{"1 272 1", "1 272 0"}));
    std::string out;
    for (const std::string &l : f.engine_output) out += l + "\n";
    EXPECT_NE(out.find(R"({"return": "invalid parameter: bogus\r\n"})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"return": "invalid parameter: zz\r\n"})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"return": "invalid parameter: 99999999999\r\n"})"), std::string::npos) << out;
}

}  // namespace
