// The HID core: pointer merging and polling in steps, keyboard reports
// with modifiers, prefixes and roll-over, LEDs and idle.
#include <gtest/gtest.h>

#include <vector>

#include "hw/core/test-vclock.h"
#include "hw/input/hid.h"
#include "system/runstate.h"
#include "ui/input.h"
#include "util/bql.h"

namespace {

using Bytes = std::vector<int>;
int events;

class HidTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bql_lock();
        test_vclock_start(1000000000LL);
        runstate_reset_for_test();
        runstate_set(RUN_STATE_RUNNING);
        events = 0;
    }
    void TearDown() override
    {
        hid_free(&hs);
        test_vclock_stop();
        runstate_reset_for_test();
        bql_unlock();
    }
    void init(int kind)
    {
        hs = {};
        hid_init(&hs, kind, [](HidState *) { events++; });
        hid_reset(&hs);
    }
    static void send(uint32_t type, uint32_t code, int64_t value, bool down = false)
    {
        InputEventRecord e = {};
        e.type = type;
        e.code = code;
        e.value = value;
        e.down = down;
        yavo_input_event_send(nullptr, &e);
    }
    Bytes poll_ptr(int len = 8)
    {
        uint8_t buf[8] = {};
        int n = hid_pointer_poll(&hs, buf, len);
        return Bytes(buf, buf + n);
    }
    Bytes poll_kbd(int len = 8)
    {
        uint8_t buf[8] = {};
        int n = hid_keyboard_poll(&hs, buf, len);
        return Bytes(buf, buf + n);
    }
    void key(unsigned code, bool down)
    {
        send(INPUT_KIND_KEY, code, 0, down);
    }
    HidState hs = {};
};

TEST_F(HidTest, MouseMotionIsReportedInSteps)
{
    init(HID_MOUSE);
    hid_pointer_activate(&hs);
    send(INPUT_KIND_REL, INPUT_AXIS_X, 300);
    yavo_input_event_sync();
    EXPECT_EQ(hs.n, 1u);
    EXPECT_EQ(poll_ptr(), (Bytes{0, 127, 0, 0}));
    EXPECT_EQ(hs.n, 1u);
    EXPECT_EQ(poll_ptr(), (Bytes{0, 127, 0, 0}));
    EXPECT_EQ(poll_ptr(), (Bytes{0, 46, 0, 0}));
    EXPECT_EQ(hs.n, 0u);
    // Same buttons merge; a wheel step reports negated.
    send(INPUT_KIND_REL, INPUT_AXIS_Y, -5);
    yavo_input_event_sync();
    send(INPUT_KIND_BTN, INPUT_BUTTON_WHEEL_UP, 0, true);
    yavo_input_event_sync();
    EXPECT_EQ(hs.n, 1u);
    EXPECT_EQ(poll_ptr(), (Bytes{0, 0, 0xfb, 1}));
}

TEST_F(HidTest, TabletRepeatsItsLastPositionAndCutsReports)
{
    init(HID_TABLET);
    hid_pointer_activate(&hs);
    send(INPUT_KIND_ABS, INPUT_AXIS_X, 0x1234);
    send(INPUT_KIND_ABS, INPUT_AXIS_Y, 0x7fff);
    send(INPUT_KIND_BTN, INPUT_BUTTON_LEFT, 0, true);
    yavo_input_event_sync();
    EXPECT_EQ(poll_ptr(3), (Bytes{1, 0x34, 0x12}));
    EXPECT_EQ(hs.n, 0u);
    EXPECT_EQ(poll_ptr(), (Bytes{1, 0x34, 0x12, 0xff, 0x7f, 0}));
    EXPECT_EQ(poll_ptr(0), Bytes{});
}

TEST_F(HidTest, KeyboardReports)
{
    init(HID_KEYBOARD);
    EXPECT_EQ(poll_kbd(1), Bytes{});
    key(30, true);
    EXPECT_EQ(poll_kbd(), (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
    // Right Ctrl: prefix then code, modifier bit 4 after two polls.
    key(97, true);
    poll_kbd();
    EXPECT_EQ(poll_kbd()[0], 0x10);
    key(97, false);
    key(30, false);
    poll_kbd();
    poll_kbd();
    EXPECT_EQ(poll_kbd(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
    // Pause leaves nothing held after its six codes.
    key(119, true);
    key(119, false);
    Bytes last;
    for (int i = 0; i < 6; i++) {
        last = poll_kbd();
    }
    EXPECT_EQ(last, (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
    // Seven keys roll over; releasing one restores the list.
    for (unsigned k = 16; k < 23; k++) {
        key(k, true);
        poll_kbd();
    }
    EXPECT_EQ(poll_kbd(), (Bytes{0, 0, 1, 1, 1, 1, 1, 1}));
    key(22, false);
    EXPECT_EQ(poll_kbd(), (Bytes{0, 0, 0x14, 0x1a, 0x08, 0x15, 0x17, 0x1c}));
    // A full queue drops a whole key.
    for (int i = 0; i < 20; i++) {
        key(96, true);
    }
    EXPECT_EQ(hs.n, 16u);
}

TEST_F(HidTest, LedsAndIdle)
{
    init(HID_KEYBOARD);
    struct Case {
        uint8_t hid;
        int mask;
    } const cases[] = {{0x07, 0x07}, {0x01, 0x02}, {0x04, 0x01}, {0x02, 0x04}};
    for (const Case &c : cases) {
        uint8_t b = c.hid;
        EXPECT_EQ(hid_keyboard_write(&hs, &b, 1), 1);
        EXPECT_EQ(yavo_input_get_leds_mask(nullptr), c.mask);
    }
    hs.idle = 10;
    hid_set_next_idle(&hs);
    test_vclock_advance(39999999);
    EXPECT_FALSE(hid_has_events(&hs));
    test_vclock_advance(1);
    EXPECT_TRUE(hid_has_events(&hs));
    hs.idle = 0;
    hid_set_next_idle(&hs);
    EXPECT_EQ(hs.idle_timer, nullptr);
}

}  // namespace
