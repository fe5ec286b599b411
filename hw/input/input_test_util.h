// Test support for the input devices in process: the i8042 on the test
// ISA bus, run state running, events sent through the input layer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/reset.h"
#include "hw/core/test-vclock.h"
#include "hw/core/ydev-properties.h"
#include "hw/input/pckbd.h"
#include "hw/isa/isa-test-bus.h"
#include "system/ioport.h"
#include "system/runstate.h"
#include "ui/input.h"

// Runs an i8042 in the test process and drives it from both sides: through ports 0x60 and 0x64
// like a guest, and through the input layer like a host. A test calls create() before using the
// port helpers. The A20 output ends in test_a20_level, a process-wide variable that starts at -1
// and keeps the last level across tests.
inline int test_a20_level = -1;

class I8042Fixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bql_lock();
        bus = test_isa_bus();
        test_vclock_start(1000000000LL);
        runstate_reset_for_test();
        runstate_set(RUN_STATE_RUNNING);
        test_isa_irqs_clear();
    }
    // The lock taken in SetUp is held until here. kbd is set only after a successful realize, so a
    // failed create() leaves nothing to unparent.
    void TearDown() override
    {
        if (kbd) {
            object_unparent(OBJECT(kbd));
        }
        test_vclock_stop();
        runstate_reset_for_test();
        bql_unlock();
    }
    // Realizes the i8042 with PROPS (name, value); the error text or "".
    std::string create(std::vector<std::pair<const char *, const char *>> props = {})
    {
        IsaDevice *d = isa_new(TYPE_I8042);
        for (auto &p : props) {
            object_property_parse(OBJECT(d), p.first, p.second, &error_abort);
        }
        Error *err = nullptr;
        // isa_realize_and_unref drops one reference; this extra one keeps the device usable until
        // the fixture is done with it.
        object_ref(OBJECT(d));
        if (!isa_realize_and_unref(d, bus, &err)) {
            std::string text = error_get_pretty(err);
            error_free(err);
            object_unref(OBJECT(d));
            return text;
        }
        object_unref(OBJECT(d));
        kbd = I8042(d);
        yavo_irq *a20 = yavo_allocate_irqs([](void *, int, int level) { test_a20_level = level; }, nullptr, 1);
        ydev_connect_gpio_out_named(DEVICE(d), "a20", 0, a20[0]);
        g_free(a20);
        device_cold_reset(DEVICE(d));
        // The controller's reset leaves the PS/2 devices alone, so each is reset here.
        device_cold_reset(DEVICE(&kbd->kbd.ps2kbd));
        device_cold_reset(DEVICE(&kbd->kbd.ps2mouse));
        return "";
    }
    // Bytes readable now through port 0x60, in order.
    static std::vector<int> drain()
    {
        std::vector<int> out;
        // The full bit is tested before each read because an empty buffer would return the
        // previous byte again.
        for (int i = 0; i < 64 && (cpu_inb(0x64) & 1); i++) {
            out.push_back(cpu_inb(0x60));
        }
        return out;
    }
    static void command(int cmd)
    {
        cpu_outb(0x64, (uint8_t)cmd);
    }
    static void command(int cmd, int data)
    {
        cpu_outb(0x64, (uint8_t)cmd);
        cpu_outb(0x60, (uint8_t)data);
    }
    static void key(unsigned code, bool down)
    {
        InputEventRecord e = {};
        e.type = INPUT_KIND_KEY;
        e.code = code;
        e.down = down;
        yavo_input_event_send(nullptr, &e);
        yavo_input_event_sync();
    }
    // Unlike key(), this and btn() do not sync, so a test can group several events before syncing
    // itself.
    static void rel(uint32_t axis, int64_t v)
    {
        InputEventRecord e = {};
        e.type = INPUT_KIND_REL;
        e.code = axis;
        e.value = v;
        yavo_input_event_send(nullptr, &e);
    }
    static void btn(uint32_t b, bool down)
    {
        InputEventRecord e = {};
        e.type = INPUT_KIND_BTN;
        e.code = b;
        e.down = down;
        yavo_input_event_send(nullptr, &e);
    }

    IsaBus *bus = nullptr;
    IsaKbdState *kbd = nullptr;
};
