// The PS/2 keyboard and mouse through the controller: command sets,
// scancode sets, special keys, queue limits and mouse protocols.
#include "hw/input/input_test_util.h"

namespace {

using Bytes = std::vector<int>;

// Drives the emulated keyboard and mouse through the controller's ports and compares the bytes
// that come back with fixed expected streams. The helpers send a command one byte at a time and
// collect the replies, while the cases inject key, motion and button events, with a sync after
// mouse input before its packet is read. Device state carries over between the steps of a test, so
// their order matters: modes, held buttons and the chosen scancode set stay in force until a later
// command or event changes them.
class Ps2Test : public I8042Fixture
{
protected:
    void SetUp() override
    {
        I8042Fixture::SetUp();
        ASSERT_EQ(create(), "");
        // Interrupts on, translation off unless a case turns it on.
        command(0x60, 0x03);
    }
    static Bytes kbd_cmd(std::vector<int> bytes)
    {
        // Unread replies are dropped by the next byte: read after each.
        Bytes out;
        for (int b : bytes) {
            cpu_outb(0x60, (uint8_t)b);
            Bytes r = drain();
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
    static Bytes mouse_cmd(std::vector<int> bytes)
    {
        Bytes out;
        for (int b : bytes) {
            // The 0xd4 prefix routes just the next data byte to the mouse, so arguments need it as
            // much as command bytes do.
            command(0xd4, b);
            Bytes r = drain();
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
};

TEST_F(Ps2Test, KeyboardCommands)
{
    // Translation also alters some replies: the second ID byte 0x83 is read as 0x41, and scancode
    // set 2 is reported as 0x41 instead of 0x02.
    struct Case {
        bool translate;
        std::vector<int> sent;
        Bytes reply;
    } const cases[] = {
        {false, {0xf2}, {0xfa, 0xab, 0x83}},
        {true, {0xf2}, {0xfa, 0xab, 0x41}},
        {false, {0xf0, 0x00}, {0xfa, 0xfa, 0x02}},
        {true, {0xf0, 0x00}, {0xfa, 0xfa, 0x41}},
        {false, {0xf0, 0x03, 0xf0, 0x00}, {0xfa, 0xfa, 0xfa, 0xfa, 0x03}},
        {false, {0xf0, 0x07}, {0xfa, 0xfe}},
        {false, {0xee}, {0xee}},
        {false, {0xed, 0x07}, {0xfa, 0xfa}},
        {false, {0xf3, 0x20}, {0xfa, 0xfa}},
        {false, {0x00}, {0xfa}},
        {false, {0xfa}, {0xfa}},
        {false, {0x12}, {0xfe}},
        {false, {0xff}, {0xfa, 0xaa}},
        {false, {0xf5}, {0xfa}},
        {false, {0xf4}, {0xfa}},
    };
    for (const Case &c : cases) {
        command(0x60, c.translate ? 0x43 : 0x03);
        EXPECT_EQ(kbd_cmd(c.sent), c.reply) << std::hex << c.sent[0];
        // A case may leave another set selected, as 0xf0 0x03 does, so set 2 is restored before
        // the next one.
        kbd_cmd({0xf0, 0x02});
    }
    // Scanning off: keys are not converted.
    kbd_cmd({0xf5});
    key(30, true);
    EXPECT_EQ(drain(), Bytes{});
    kbd_cmd({0xf4});
    key(30, true);
    EXPECT_EQ(drain(), Bytes{0x1c});
}

TEST_F(Ps2Test, ScancodeSetsAndSpecialKeys)
{
    // Keys are Linux key codes. Pause (119) sends its whole sequence on press and nothing on
    // release; Print Screen (99) changes its bytes when Shift or Alt is held, hence the cases with
    // modifiers.
    struct Case {
        int set;
        std::vector<std::pair<unsigned, bool>> keys;
        Bytes bytes;
    } const cases[] = {
        {1, {{30, true}, {30, false}}, {0x1e, 0x9e}},
        {1, {{97, true}, {97, false}}, {0xe0, 0x1d, 0xe0, 0x9d}},
        {1, {{119, true}, {119, false}}, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}},
        {1, {{29, true}, {119, true}, {29, false}}, {0x1d, 0xe0, 0x46, 0xe0, 0xc6, 0x9d}},
        {1, {{99, true}, {99, false}}, {0xe0, 0x2a, 0xe0, 0x37, 0xe0, 0xb7, 0xe0, 0xaa}},
        {1, {{56, true}, {99, true}, {99, false}, {56, false}}, {0x38, 0xb8, 0x38, 0x54, 0xd4, 0xb8, 0x38, 0xb8}},
        {1, {{122, true}, {122, false}}, {0x72}},
        {2, {{30, true}, {30, false}}, {0x1c, 0xf0, 0x1c}},
        {2, {{103, true}, {103, false}}, {0xe0, 0x75, 0xe0, 0xf0, 0x75}},
        {2, {{119, true}}, {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77}},
        {2, {{42, true}, {99, true}, {99, false}, {42, false}},
         {0x12, 0xe0, 0x7c, 0xe0, 0xf0, 0x7c, 0xf0, 0x12}},
        {2, {{122, true}, {122, false}}, {}},
        {3, {{1, true}, {1, false}}, {0x08, 0xf0, 0x08}},
        {3, {{125, true}}, {0x8b}},
        {2, {{600, true}}, {}},
    };
    for (const Case &c : cases) {
        kbd_cmd({0xf0, c.set});
        Bytes got;
        for (auto &k : c.keys) {
            key(k.first, k.second);
            Bytes r = drain();
            got.insert(got.end(), r.begin(), r.end());
        }
        EXPECT_EQ(got, c.bytes) << "set " << c.set << " key " << c.keys[0].first;
    }
}

TEST_F(Ps2Test, QueueLimitAndReplyOrder)
{
    // Seventeen bytes with no reads: sixteen are kept.
    for (unsigned k = 2; k <= 18; k++) {
        key(k, true);
    }
    EXPECT_EQ(kbd->kbd.ps2kbd.parent_obj.queue.count, 16);
    // A command reply comes before the queued scancodes.
    cpu_outb(0x60, 0xee);
    Bytes got = drain();
    // Sixteen kept scancodes plus the echo make seventeen: a command reply is not refused by the
    // 16-byte limit on device data.
    ASSERT_EQ(got.size(), 17u);
    EXPECT_EQ(got[0], 0xee);
    EXPECT_EQ(got[1], 0x16);
    EXPECT_EQ(got[16], 0x1d);  // the sixteenth key, Linux 17, in set 2
}

TEST_F(Ps2Test, MouseCommandsAndProtocols)
{
    EXPECT_EQ(mouse_cmd({0xf2}), (Bytes{0xfa, 0x00}));
    EXPECT_EQ(mouse_cmd({0xe9}), (Bytes{0xfa, 0x00, 0x00, 0x00}));
    // Status replies carry flags, resolution and sample rate; after 0xf6 these are 0, 2 and 0x64,
    // which is 100.
    EXPECT_EQ(mouse_cmd({0xf6, 0xe9}), (Bytes{0xfa, 0xfa, 0x00, 0x02, 0x64}));
    EXPECT_EQ(mouse_cmd({0xe8, 0x03, 0xe7, 0xe9}), (Bytes{0xfa, 0xfa, 0xfa, 0xfa, 0x10, 0x03, 0x64}));
    // In wrap mode 0x55 is echoed back instead of being taken as a command, until 0xec ends the
    // mode.
    EXPECT_EQ(mouse_cmd({0xee, 0x55, 0xec}), (Bytes{0xfa, 0x55, 0xfa}));
    EXPECT_EQ(mouse_cmd({0x42}), Bytes{});
    EXPECT_EQ(mouse_cmd({0xff}), (Bytes{0xfa, 0xaa, 0x00}));

    // The mouse type is unlocked by three sample rates in a row. The reset before each case clears
    // the type and any half-finished sequence.
    struct Case {
        std::vector<int> rates;
        int type;
    } const types[] = {{{200, 100, 80}, 3}, {{200, 200, 80}, 4}, {{100, 200, 80}, 0}};
    for (const Case &c : types) {
        mouse_cmd({0xff});
        for (int r : c.rates) {
            mouse_cmd({0xf3, r});
        }
        EXPECT_EQ(mouse_cmd({0xf2}), (Bytes{0xfa, c.type})) << c.type;
    }

    // Type 4 now; back to a plain mouse, reporting on, stream mode.
    mouse_cmd({0xff, 0xf4});
    rel(INPUT_AXIS_X, 200);
    rel(INPUT_AXIS_Y, 5);
    yavo_input_event_sync();
    EXPECT_EQ(test_isa_irq_level[12], 1);
    // A packet holds at most 127 per axis, so X 200 is split into 127 and 73. Y is negated: 5
    // becomes 0xfb, with sign bit 0x20 added to the fixed 0x08.
    EXPECT_EQ(drain(), (Bytes{0x28, 127, 0xfb, 0x08, 73, 0x00}));
    btn(INPUT_BUTTON_RIGHT, true);
    yavo_input_event_sync();
    EXPECT_EQ(drain(), (Bytes{0x0a, 0, 0}));

    // Wheel mouse: four-byte packets with the wheel.
    mouse_cmd({0xf3, 200, 0xf3, 100, 0xf3, 80});
    btn(INPUT_BUTTON_WHEEL_DOWN, true);
    btn(INPUT_BUTTON_WHEEL_DOWN, false);
    yavo_input_event_sync();
    EXPECT_EQ(drain(), (Bytes{0x0a, 0, 0, 1}));

    // Remote mode: nothing until read data.
    mouse_cmd({0xf0});
    rel(INPUT_AXIS_X, -3);
    yavo_input_event_sync();
    EXPECT_EQ(drain(), Bytes{});
    // 0x1a is the fixed 0x08, the X sign 0x10 and the right button 0x02, still held from above;
    // 0xfd is -3.
    EXPECT_EQ(mouse_cmd({0xeb}), (Bytes{0xfa, 0x1a, 0xfd, 0, 0}));

    // Reporting off: events are ignored.
    mouse_cmd({0xea, 0xf5});
    rel(INPUT_AXIS_X, 9);
    yavo_input_event_sync();
    EXPECT_EQ(drain(), Bytes{});
    // A zero delta shows that the motion was dropped, not stored for a later packet.
    EXPECT_EQ(kbd->kbd.ps2mouse.mouse_dx, 0);
}

}  // namespace
