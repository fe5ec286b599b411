// The serial mouse and the serial tablet behind COM1, driven as a guest
// drives them (port accesses through the test protocol) with input from
// input-send-event. The board has no PS/2 controller, so the serial device
// is the only pointer.
#include <string>
#include <vector>

#include "system/ytest_board_util.h"

namespace {

constexpr unsigned kCom1 = 0x3F8;
constexpr unsigned kThr = kCom1, kLcr = kCom1 + 3, kMcr = kCom1 + 4, kLsr = kCom1 + 5;

std::vector<std::string> board_args(const std::string &backend)
{
    return {"-machine", "pc-i440fx-11.1,vmport=off,smbus=off,acpi=off,i8042=off", "-nodefaults", "-vga", "none",
            "-accel",   "ytest", "-chardev", backend + ",id=ptr", "-device", "isa-serial,chardev=ptr"};
}

// Everything the device has for the port now: each read of the receive
// register lets it hand over the next byte.
std::vector<uint8_t> drain(YtestBoard &b)
{
    std::vector<uint8_t> got;
    while (b.io_read(kLsr, 1) & 0x01) {
        got.push_back((uint8_t)b.io_read(kCom1, 1));
    }
    return got;
}

std::string events(const std::string &list)
{
    return R"({"execute": "input-send-event", "arguments": {"events": [)" + list + "]}}";
}
std::string rel(const char *axis, int v)
{
    return R"({"type": "rel", "data": {"axis": ")" + std::string(axis) + R"(", "value": )" + std::to_string(v) + "}}";
}
std::string abs_ev(const char *axis, int v)
{
    return R"({"type": "abs", "data": {"axis": ")" + std::string(axis) + R"(", "value": )" + std::to_string(v) + "}}";
}
std::string btn(const char *button, bool down)
{
    return R"({"type": "btn", "data": {"down": )" + std::string(down ? "true" : "false") + R"(, "button": ")" +
           button + "\"}}";
}

void send(YtestBoard &b, const std::string &list)
{
    EXPECT_EQ(b.ymp().request(events(list)), R"({"return": {}})") << list;
}

// "M3" and the Plug and Play block, each character of it as character
// minus 0x20, with its checksum in two hex digits.
std::vector<uint8_t> mouse_identification()
{
    std::vector<uint8_t> id = {'M', '3'};
    std::string block = "(!DYVM0001\\\\MOUSE\\\\YAVO Microsoft Mouse";
    unsigned sum = ')' - 0x20;
    for (char c : block) {
        id.push_back((uint8_t)(c - 0x20));
        sum += (uint8_t)(c - 0x20);
    }
    const char *hexd = "0123456789ABCDEF";
    id.push_back((uint8_t)(hexd[(sum >> 4) & 0xF] - 0x20));
    id.push_back((uint8_t)(hexd[sum & 0xF] - 0x20));
    id.push_back(')' - 0x20);
    return id;
}

TEST(SerialMouse, IdentifiesItselfWhenTheLinesRise)
{
    YtestBoard b(board_args("msmouse"));
    ASSERT_TRUE(b.connected());
    std::string mice = b.ymp().request(R"({"execute": "query-mice"})");
    EXPECT_NE(mice.find(R"("name": "YAVO Microsoft Mouse")"), std::string::npos) << mice;
    EXPECT_NE(mice.find(R"("absolute": false)"), std::string::npos) << mice;
    b.io_write(kLcr, 0x03, 1);

    // Silent while DTR and RTS are down: input then is not kept either.
    send(b, rel("x", 7));
    EXPECT_TRUE(drain(b).empty());

    std::vector<uint8_t> id = mouse_identification();
    ASSERT_EQ(id.size(), 44u);
    b.io_write(kMcr, 0x01, 1);  // DTR
    EXPECT_EQ(drain(b), id);
    b.io_write(kMcr, 0x03, 1);  // RTS too: nothing new
    EXPECT_TRUE(drain(b).empty());
    b.io_write(kMcr, 0x02, 1);  // DTR down, RTS still up
    EXPECT_TRUE(drain(b).empty());
    b.io_write(kMcr, 0x00, 1);  // both down: reset
    b.io_write(kMcr, 0x03, 1);
    EXPECT_EQ(drain(b), id);
}

struct MouseCase {
    const char *name;
    std::vector<std::string> batches;  // one input-send-event each
    std::vector<uint8_t> bytes;        // what the guest reads after them
};

void PrintTo(const MouseCase &c, std::ostream *os) { *os << c.name; }

class SerialMousePackets : public ::testing::TestWithParam<MouseCase> {};

TEST_P(SerialMousePackets, Bytes)
{
    const MouseCase &c = GetParam();
    YtestBoard b(board_args("msmouse"));
    ASSERT_TRUE(b.connected());
    b.io_write(kLcr, 0x03, 1);
    b.io_write(kMcr, 0x03, 1);
    ASSERT_EQ(drain(b).size(), 44u);
    for (const std::string &batch : c.batches) {
        send(b, batch);
    }
    EXPECT_EQ(drain(b), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialMousePackets,
    ::testing::Values(
        // dy -3 is 0xFD: its bits 7..6 go to bits 3..2 of the first byte.
        MouseCase{"Move", {rel("x", 5) + "," + rel("y", -3)}, {0x4C, 0x05, 0x3D}},
        // Only the low eight bits of 300 travel: 0x2C.
        MouseCase{"LargeDeltaKeepsLowBits", {rel("x", 200) + "," + rel("x", 100)}, {0x40, 0x2C, 0x00}},
        MouseCase{"NegativeX", {rel("x", -1)}, {0x43, 0x3F, 0x00}},
        MouseCase{"LeftThenRight",
                  {btn("left", true), btn("right", true), btn("left", false) + "," + btn("right", false)},
                  {0x60, 0, 0, 0x70, 0, 0, 0x40, 0, 0}},
        // The middle button adds 0x20 while down, 0x00 once on release, then
        // packets are three bytes again.
        MouseCase{"MiddleButton",
                  {btn("middle", true), rel("x", 1), btn("middle", false), rel("x", 1)},
                  {0x40, 0, 0, 0x20, 0x40, 1, 0, 0x20, 0x40, 0, 0, 0x00, 0x40, 1, 0}},
        MouseCase{"OtherButtonsMoveNothing", {btn("side", true)}, {0x40, 0, 0}}),
    [](const ::testing::TestParamInfo<MouseCase> &info) { return std::string(info.param.name); });

TEST(SerialMouse, FullQueueDropsAWholePacket)
{
    YtestBoard b(board_args("msmouse"));
    ASSERT_TRUE(b.connected());
    b.io_write(kLcr, 0x03, 1);
    // Nothing is read: the port holds one byte of the identification, the
    // device's queue of 64 the other 43.
    b.io_write(kMcr, 0x03, 1);
    for (int i = 0; i < 5; i++) {
        send(b, rel("x", 1));
    }
    send(b, btn("middle", true));  // four bytes: 62 queued
    send(b, rel("y", 2));          // four more do not fit in the two left
    std::vector<uint8_t> want = mouse_identification();
    for (int i = 0; i < 5; i++) {
        want.insert(want.end(), {0x40, 1, 0});
    }
    want.insert(want.end(), {0x40, 0, 0, 0x20});
    EXPECT_EQ(drain(b), want);
    send(b, rel("y", 2));  // room again
    EXPECT_EQ(drain(b), (std::vector<uint8_t>{0x40, 0, 2, 0x20}));
}

// With the port's FIFO on, it takes up to 14 bytes at a time: more than
// a packet, and more than the identification's last bytes.
TEST(SerialMouse, PortTakesMoreThanIsQueued)
{
    YtestBoard b(board_args("msmouse"));
    ASSERT_TRUE(b.connected());
    b.io_write(kLcr, 0x03, 1);
    b.io_write(kCom1 + 2, 0xC1, 1);  // FIFO on, trigger level 14
    b.io_write(kMcr, 0x03, 1);
    EXPECT_EQ(drain(b), mouse_identification());
    send(b, rel("x", 5) + "," + rel("y", -3));
    EXPECT_EQ(drain(b), (std::vector<uint8_t>{0x4C, 0x05, 0x3D}));
}

// The tablet at a line speed set through the divisor latch.
void set_speed(YtestBoard &b, unsigned divisor)
{
    b.io_write(kLcr, 0x83, 1);
    b.io_write(kCom1, divisor & 0xFF, 1);
    b.io_write(kCom1 + 1, divisor >> 8, 1);
    b.io_write(kLcr, 0x03, 1);
}

void write_text(YtestBoard &b, const std::string &text)
{
    for (char c : text) {
        b.io_write(kThr, (uint8_t)c, 1);
    }
}

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(SerialTablet, AnswersCommandsAtTheDriversSpeed)
{
    YtestBoard b(board_args("wctablet"));
    ASSERT_TRUE(b.connected());
    std::string mice = b.ymp().request(R"({"execute": "query-mice"})");
    EXPECT_NE(mice.find(R"("name": "YAVO Wacom Pen Tablet")"), std::string::npos) << mice;
    EXPECT_NE(mice.find(R"("absolute": true)"), std::string::npos) << mice;

    // The identification waits from the open for the port to take it: the
    // first read of the receive register lets it go.
    b.io_read(kCom1, 1);
    EXPECT_EQ(drain(b), bytes_of(std::string("\\96,N,8,1(\001$WAC0045\\\\PEN\\WAC0000\\Tablet\r\n"
                                             "CT-0045R,V1.3-5\r\nE7)")));

    set_speed(b, 24);  // 4800 baud: commands are ignored
    write_text(b, "RE\r");
    EXPECT_TRUE(drain(b).empty());

    set_speed(b, 12);  // 9600
    struct Step {
        std::string command;
        std::vector<uint8_t> reply;
    } steps[] = {
        {"RE\r", bytes_of("96,N,8,0")},
        {"@@\r\nRE\n", bytes_of("96,N,8,0")},
        {"~#", bytes_of("~#CT-0045R,V1.3-5,")},
        {"TSA\r", {0xA3, 0x7E, 0x16, 0x03, 0x7F, 0x7F, 0x00}},
        {"TS\xC1\r", {0xA3, 0x7F, 0x16, 0x03, 0x7F, 0x7F, 0x00}},
        {"XY\r", {}},
        {"RES\r", {}},
        // An unfinished command waits for its end.
        {"R", {}},
        {"E\r", bytes_of("96,N,8,0")},
        // Positions stream between ST and SP: here at 0, 0.
        {"ST\r", {0xE0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Step &s : steps) {
        write_text(b, s.command);
        EXPECT_EQ(drain(b), s.reply) << s.command;
    }

    // x = 0x7FFF is X 5036 (0x13AC), y = 0x4000 is Y 1887 (0x75F).
    send(b, abs_ev("x", 0x7FFF) + "," + abs_ev("y", 0x4000));
    EXPECT_EQ(drain(b), (std::vector<uint8_t>{0xE0, 0x27, 0x2C, 0x00, 0x0E, 0x5F, 0x00}));
    send(b, btn("left", true));
    EXPECT_EQ(drain(b), (std::vector<uint8_t>{0xA0, 0x27, 0x2C, 0x00, 0x0E, 0x5F, 0x00}));
    write_text(b, "SP\r");
    send(b, abs_ev("x", 0));
    EXPECT_TRUE(drain(b).empty());

    // A speed change stops the stream.
    write_text(b, "ST\r");
    EXPECT_EQ(drain(b).size(), 7u);
    set_speed(b, 6);
    set_speed(b, 12);
    send(b, abs_ev("x", 100));
    EXPECT_TRUE(drain(b).empty());
}

}  // namespace
