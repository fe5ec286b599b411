// The guest kernel reads the serial mouse on its second port (check
// `serial-mouse`): the identification when it opens the tty, the packets
// of moves and button changes sent with input-send-event, and the
// identification again after it closed the tty and opened it once more.
// The board has no PS/2 controller, so the serial mouse is the only
// pointer, and query-mice lists it.
#include <gtest/gtest.h>

#include <stdio.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

std::string events(const std::string &list)
{
    return R"({"execute": "input-send-event", "arguments": {"events": [)" + list + "]}}";
}

// Bytes as od -tx1 prints them, one line of text.
std::string hex_line(const std::vector<uint8_t> &bytes)
{
    std::string s;
    for (uint8_t b : bytes) {
        char h[4];
        snprintf(h, sizeof(h), " %02x", b);
        s += h;
    }
    return s;
}

std::string bytes_of_block(const std::string &text)
{
    std::string s;
    for (char c : text) {
        if (c != '\n') s += c;
    }
    return s;
}

TEST(SerialMouseGuest, KernelReadsIdentificationAndPackets)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    const char *ready = "ORVIK-SERIAL-MOUSE-READY";
    GuestKitBoot boot{machine + ",vmport=off,i8042=off",
                      {"-chardev", "msmouse,id=mouse", "-device", "isa-serial,chardev=mouse"},
                      "orvik.check=serial-mouse orvik.mouse-bytes=17",
                      "ORVIK-KIT-DONE"};
    const char *rel = R"({"type": "rel", "data": {"axis": "%s", "value": %d}})";
    char move[256];
    snprintf(move, sizeof(move), (std::string(rel) + "," + rel).c_str(), "x", 5, "y", -3);
    auto button = [](const char *b, bool down) {
        return std::string(R"({"type": "btn", "data": {"down": )") + (down ? "true" : "false") +
               R"(, "button": ")" + b + "\"}}";
    };
    // The guest ends the boot on its own: everything is asked while it waits.
    boot.requests_after.push_back({ready, R"({"execute": "query-mice"})"});
    for (const std::string &list : {std::string(move), button("left", true), button("left", false),
                                    button("middle", true), button("middle", false)}) {
        boot.requests_after.push_back({ready, events(list)});
    }
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    for (const std::string &e : f.errors) {
        ADD_FAILURE() << e << f.tail();
    }
    ASSERT_TRUE(f.done) << f.tail();

    std::vector<uint8_t> id = {'M', '3'};
    unsigned sum = ')' - 0x20;
    for (char c : std::string("(!DYVM0001\\\\MOUSE\\\\YAVO Microsoft Mouse")) {
        id.push_back((uint8_t)(c - 0x20));
        sum += (uint8_t)(c - 0x20);
    }
    const char *digits = "0123456789ABCDEF";
    id.insert(id.end(), {(uint8_t)(digits[(sum >> 4) & 0xF] - 0x20), (uint8_t)(digits[sum & 0xF] - 0x20),
                         (uint8_t)(')' - 0x20)});
    EXPECT_EQ(bytes_of_block(f.section_text("mouse-id")), hex_line(id)) << f.tail();
    // Move (5, -3), left down and up, middle down and up (the fourth byte).
    const std::vector<uint8_t> packets = {0x4C, 0x05, 0x3D, 0x60, 0, 0, 0x40, 0, 0, 0x40, 0, 0, 0x20, 0x40, 0, 0, 0x00};
    EXPECT_EQ(bytes_of_block(f.section_text("mouse-packets")), hex_line(packets)) << f.tail();
    EXPECT_EQ(bytes_of_block(f.section_text("mouse-id-again")), hex_line(id)) << f.tail();

    std::string mice;
    for (const std::string &l : f.engine_output) {
        if (l.find("\"index\"") != std::string::npos) mice = l;
    }
    EXPECT_NE(mice.find(R"("name": "YAVO Microsoft Mouse")"), std::string::npos) << mice;
    EXPECT_NE(mice.find(R"("current": true)"), std::string::npos) << mice;
}

}  // namespace
