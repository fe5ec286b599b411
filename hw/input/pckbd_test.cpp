// The i8042 through its ports: controller commands, the output port with
// A20 and reset, interrupts, masking, translation and throttling.
#include "hw/input/input_test_util.h"

namespace {

using Bytes = std::vector<int>;

TEST_F(I8042Fixture, ControllerCommands)
{
    ASSERT_EQ(create(), "");
    EXPECT_EQ(cpu_inb(0x64), 0x18);
    struct Case {
        std::vector<int> cmd;  // command, then an optional data byte
        Bytes reply;
    } const cases[] = {
        {{0xd0}, {0xcf}},          // output port after reset
        {{0x20}, {0x03}},          // command byte
        {{0xc0}, {0x80}},          // input port
        {{0xa9}, {0x00}},          // mouse port test
        {{0xab}, {0x00}},          // keyboard port test
        {{0xd2, 0x5a}, {0x5a}},    // echo as keyboard data
        {{0xd3, 0xa5}, {0xa5}},    // echo as mouse data
        {{0x60, 0x47}, {}},        // new command byte
        {{0x20}, {0x47}},
        {{0xff}, {}},              // odd pulse: nothing
        {{0x42}, {}},              // unknown: nothing
    };
    for (const Case &c : cases) {
        c.cmd.size() > 1 ? command(c.cmd[0], c.cmd[1]) : command(c.cmd[0]);
        EXPECT_EQ(drain(), c.reply) << std::hex << c.cmd[0];
    }
    command(0xd3, 0x11);
    EXPECT_EQ(cpu_inb(0x64) & 0x21, 0x21);  // mouse data in the buffer
    EXPECT_EQ(cpu_inb(0x60), 0x11);
    EXPECT_EQ(cpu_inb(0x60), 0x11);  // empty: the last byte again
    command(0xaa);
    EXPECT_EQ(cpu_inb(0x64) & 0x04, 0x04);
    EXPECT_EQ(drain(), Bytes{0x55});
}

TEST_F(I8042Fixture, A20AndResetThroughTheOutputPort)
{
    ASSERT_EQ(create(), "");
    struct Case {
        std::vector<int> cmd;
        int a20;
        bool reset;
    } const cases[] = {
        {{0xdd}, 0, false}, {{0xdf}, 1, false}, {{0xd1, 0xdd}, 0, false},
        {{0xd1, 0xdf}, 1, false}, {{0xd1, 0xde}, 1, true}, {{0xfe}, -1, true},
        {{0xf0}, -1, true}, {{0xf1}, -1, false},
    };
    for (const Case &c : cases) {
        runstate_reset_for_test();
        runstate_set(RUN_STATE_RUNNING);
        test_a20_level = -1;
        c.cmd.size() > 1 ? command(c.cmd[0], c.cmd[1]) : command(c.cmd[0]);
        if (c.a20 >= 0) {
            EXPECT_EQ(test_a20_level, c.a20) << std::hex << c.cmd.back();
        }
        bool reset = yavo_reset_requested_get() == SHUTDOWN_CAUSE_GUEST_RESET ||
                     yavo_shutdown_requested_get() == SHUTDOWN_CAUSE_GUEST_RESET;
        EXPECT_EQ(reset, c.reset) << std::hex << c.cmd.back();
    }
    command(0xdd);
    command(0xd0);
    EXPECT_EQ(drain(), Bytes{0xdc});  // 0xde from the last write, A20 now low
}

TEST_F(I8042Fixture, KeysRaiseIrq1WithTranslatedCodes)
{
    ASSERT_EQ(create(), "");
    // Linux-style set-up: translation and both interrupts on.
    command(0x60, 0x47);
    key(30, true);
    EXPECT_EQ(test_isa_irq_level[1], 1);
    EXPECT_EQ(test_isa_irq_level[12], 0);
    EXPECT_EQ(drain(), Bytes{0x1e});
    EXPECT_EQ(test_isa_irq_level[1], 0);
    key(30, false);
    EXPECT_EQ(drain(), Bytes{0x9e});
    key(96, true);
    EXPECT_EQ(drain(), (Bytes{0xe0, 0x1c}));

    // A disabled keyboard keeps its byte pending without an interrupt.
    command(0xad);
    key(48, true);
    EXPECT_EQ(test_isa_irq_level[1], 0);
    EXPECT_EQ(cpu_inb(0x64) & 1, 0);
    command(0xae);
    EXPECT_EQ(test_isa_irq_level[1], 1);
    EXPECT_EQ(drain(), Bytes{0x30});

    // Without translation the keyboard speaks set 2.
    command(0x60, 0x07);
    key(30, false);
    EXPECT_EQ(drain(), (Bytes{0xf0, 0x1c}));
}

TEST_F(I8042Fixture, ExtendedStateOffSendsRepliesThroughTheKeyboardQueue)
{
    ASSERT_EQ(create({{"extended-state", "off"}}), "");
    command(0xaa);
    EXPECT_EQ(drain(), Bytes{0x55});
    EXPECT_EQ(test_isa_irq_raises[1], 1);
}

TEST_F(I8042Fixture, ThrottledBytesComeOneMillisecondApart)
{
    ASSERT_EQ(create({{"kbd-throttle", "on"}}), "");
    command(0x60, 0x07);
    key(30, true);
    key(31, true);
    EXPECT_EQ(cpu_inb(0x60), 0x1c);
    EXPECT_EQ(cpu_inb(0x64) & 1, 0);
    test_vclock_advance(999 * 1000);
    EXPECT_EQ(cpu_inb(0x64) & 1, 0);
    test_vclock_advance(1000);
    EXPECT_EQ(cpu_inb(0x64) & 1, 1);
    EXPECT_EQ(cpu_inb(0x60), 0x1b);
}

TEST_F(I8042Fixture, IrqPropertiesAreChecked)
{
    EXPECT_EQ(create({{"kbd-irq", "16"}}), "Maximum value for \"kbd-irq\" is: 15");
    EXPECT_EQ(create({{"mouse-irq", "200"}}), "Maximum value for \"mouse-irq\" is: 15");
}

// Random controller traffic with input interleaved never leaves the
// controller in a state it cannot leave: the buffer always drains.
TEST_F(I8042Fixture, RandomPortTrafficKeepsTheControllerSane)
{
    ASSERT_EQ(create(), "");
    uint32_t x = 12345;
    auto next = [&x] {
        x = x * 1103515245 + 12345;
        return (x >> 16) & 0xff;
    };
    for (int i = 0; i < 20000; i++) {
        unsigned r = next();
        switch (r % 6) {
        case 0: {
            unsigned cmd = next();
            // Keep the machine out of reset requests.
            if (cmd >= 0xf0 || cmd == 0xd1) {
                cmd = 0xd4;
            }
            command((int)cmd);
            break;
        }
        case 1:
            cpu_outb(0x60, (uint8_t)next());
            break;
        case 2:
            cpu_inb(0x60);
            break;
        case 3:
            key(next() * 3, next() & 1);
            break;
        case 4:
            rel(next() & 1, (int)next() - 128);
            yavo_input_event_sync();
            break;
        default:
            btn(next() % 12, next() & 1);
            yavo_input_event_sync();
            break;
        }
        ASSERT_LE(kbd->kbd.ps2kbd.parent_obj.queue.count, PS2_QUEUE_SIZE + 3);
        ASSERT_LE(kbd->kbd.ps2mouse.parent_obj.queue.count, PS2_QUEUE_SIZE);
    }
    command(0x60, 0x03);
    drain();
    EXPECT_EQ(cpu_inb(0x64) & 1, 0);
}

}  // namespace
