// The input layer in process: handler choice by kind and console, syncs,
// the protocol commands, axis scaling, touch slots and the keyboard queue
// on a settable virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/test-vclock.h"
#include "system/runstate.h"
#include "ui/input.h"
#include "util/bql.h"
#include "util/error.h"
#include "yapi/yapi-commands-ui.h"
#include "yapi/yapi-types-ui.h"

namespace {

// Fake devices stand in for guest hardware and log what the input layer hands them: on_event
// appends to seen, on_sync to syncs, and the tests compare those two globals with what they
// injected. Events enter either through the protocol commands or through direct calls into the
// layer. The fixture holds the big lock for the whole test, starts the virtual clock and empties
// both logs, then unregisters the handlers a test added. Since time moves only when a test
// advances the clock, delayed keys can be checked step by step.
struct Seen {
    std::string who;
    InputEventRecord evt;
    YavoConsole *src;
};
std::vector<Seen> seen;
std::vector<std::string> syncs;

// Each fake device is its name.
DeviceState *dev_named(const char *name)
{
    // The pointer is only a tag that on_event and on_sync cast back to text, so the string must
    // outlive the handler; the tests pass literals.
    return reinterpret_cast<DeviceState *>(const_cast<char *>(name));
}

void on_event(DeviceState *dev, YavoConsole *src, InputEventRecord *evt)
{
    // The record is copied by value, so later checks do not depend on how long the layer keeps its
    // own.
    seen.push_back({reinterpret_cast<const char *>(dev), *evt, src});
}

void on_sync(DeviceState *dev)
{
    syncs.push_back(reinterpret_cast<const char *>(dev));
}

// The masks drive the tests: buttons are shared by the three pointer fakes, while rel, abs and mtt
// each have a single taker. The keyboard has no sync callback, so syncs only ever names pointer
// devices.
const InputHandlerOps kbd_ops = {"kbd", INPUT_EVENT_MASK_KEY, on_event, nullptr};
const InputHandlerOps mouse_ops = {"mouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL, on_event, on_sync};
const InputHandlerOps tablet_ops = {"tablet", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS, on_event, on_sync};
const InputHandlerOps touch_ops = {"touch", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_MTT, on_event, on_sync};

// An arbitrary non-null address to compare against; no console object stands behind it.
YavoConsole *const console1 = reinterpret_cast<YavoConsole *>(0x1000);
YavoConsole *fake_lookup(const char *id, uint32_t head, Error **errp)
{
    // Only this pair resolves. Any other name or head takes the error path, which gives the tests
    // a refused device.
    if (!strcmp(id, "video0") && head == 1) {
        return console1;
    }
    error_setg(errp, "Device '%s' not found", id);
    return nullptr;
}
const InputConsoleHooks fake_hooks = {fake_lookup, nullptr, nullptr};

class InputLayer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bql_lock();
        test_vclock_start(1000000000LL);
        // Run state is process-wide and may carry over from an earlier test, and input-send-event
        // refuses events unless the machine is running.
        if (!runstate_is_running()) {
            runstate_set(RUN_STATE_RUNNING);
        }
        seen.clear();
        syncs.clear();
    }
    void TearDown() override
    {
        // Registrations live in the layer rather than in the fixture, so one left behind would
        // receive the next test's events. This must happen while the lock is still held.
        for (InputHandlerState *s : made) {
            yavo_input_handler_unregister(s);
        }
        test_vclock_stop();
        bql_unlock();
    }
    InputHandlerState *add(const char *name, const InputHandlerOps *ops)
    {
        InputHandlerState *s = yavo_input_handler_register(dev_named(name), ops);
        made.push_back(s);
        return s;
    }
    static InputEventList *events(std::vector<InputEvent *> list)
    {
        InputEventList *head = nullptr;
        // Walking backwards while prepending keeps the caller's order: {a, b} links b first, then
        // a in front of it. The test before the decrement lets an empty vector yield null without
        // wrapping the unsigned index.
        for (size_t i = list.size(); i-- > 0;) {
            auto *n = g_new0(InputEventList, 1);
            n->value = list[i];
            n->next = head;
            head = n;
        }
        return head;
    }
    static InputEvent *key(YKeyCode q, bool down)
    {
        auto *e = g_new0(InputEvent, 1);
        e->type = INPUT_EVENT_KIND_KEY;
        e->u.key.data = g_new0(InputKeyEvent, 1);
        e->u.key.data->key = g_new0(KeyValue, 1);
        e->u.key.data->key->type = KEY_VALUE_KIND_YCODE;
        e->u.key.data->key->u.ycode.data = q;
        e->u.key.data->down = down;
        return e;
    }
    static InputEvent *move(InputEventKind kind, InputAxis axis, int64_t value)
    {
        auto *e = g_new0(InputEvent, 1);
        e->type = kind;
        // The rel member is filled for ABS events too, which relies on both kinds keeping their
        // InputMoveEvent pointer in the same place in u.
        e->u.rel.data = g_new0(InputMoveEvent, 1);
        e->u.rel.data->axis = axis;
        e->u.rel.data->value = value;
        return e;
    }
    // Runs input-send-event; the error text, empty on success.
    static std::string send(const char *device, bool has_head, int head, std::vector<InputEvent *> list)
    {
        InputEventList *l = events(list);
        Error *err = nullptr;
        ymp_input_send_event(device, has_head, head, l, &err);
        // The list and the events in it belong to this helper, so they are freed whether or not
        // the command succeeded.
        yapi_free_InputEventList(l);
        // The text is copied out before error_free releases it.
        std::string text = err ? error_get_pretty(err) : "";
        error_free(err);
        return text;
    }
    std::vector<InputHandlerState *> made;
};

TEST_F(InputLayer, HandlerChoiceFollowsActivationAndConsoles)
{
    InputHandlerState *k1 = add("k1", &kbd_ops);
    InputHandlerState *k2 = add("k2", &kbd_ops);
    // Registered later and then activated, k2 is preferred over k1; deactivating it below hands
    // the keys back to k1.
    yavo_input_handler_activate(k2);
    EXPECT_EQ(send(nullptr, false, 0, {key(Y_KEY_CODE_A, true)}), "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].who, "k2");
    // The key went in as a ycode and arrives as its Linux key code, 30 for A.
    EXPECT_EQ(seen[0].evt.code, 30u);
    yavo_input_handler_deactivate(k2);
    EXPECT_EQ(send(nullptr, false, 0, {key(Y_KEY_CODE_A, false)}), "");
    EXPECT_EQ(seen.back().who, "k1");

    // Handlers bound to a console see only that console's events.
    yavo_input_set_console_hooks(&fake_hooks);
    Error *err = nullptr;
    yavo_input_handler_bind(k1, "video0", 1, &err);
    yavo_input_handler_bind(k2, "video0", 1, &err);
    EXPECT_EQ(err, nullptr);
    // Both keyboards are now bound to console1, so an event that names no device finds no taker.
    EXPECT_EQ(send(nullptr, false, 0, {key(Y_KEY_CODE_B, true)}), "Input handler not found for event type key");
    EXPECT_EQ(send("nothing", false, 0, {key(Y_KEY_CODE_B, true)}), "Device 'nothing' not found");
    seen.clear();
    EXPECT_EQ(send("video0", true, 1, {key(Y_KEY_CODE_B, true)}), "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].src, console1);
    // The hooks are global, and leaving the fake ones set would affect later tests.
    yavo_input_set_console_hooks(nullptr);

    // The whole list is checked first: without an abs handler the key is
    // not delivered either.
    add("k3", &kbd_ops);
    // k3 is unbound and could take the key, so abs is the only kind without a handler. An empty
    // log therefore proves that nothing was sent before the check failed.
    seen.clear();
    EXPECT_EQ(send(nullptr, false, 0, {key(Y_KEY_CODE_C, true), move(INPUT_EVENT_KIND_ABS, INPUT_AXIS_X, 5)}),
              "Input handler not found for event type abs");
    EXPECT_TRUE(seen.empty());

    // Stopped: refused.
    runstate_set(RUN_STATE_PAUSED);
    EXPECT_EQ(send(nullptr, false, 0, {key(Y_KEY_CODE_C, true)}), "VM not running");
    runstate_set(RUN_STATE_RUNNING);
}

TEST_F(InputLayer, SyncReachesHandlersThatGotEventsAndQueryMiceLists)
{
    InputHandlerState *m = add("mouse", &mouse_ops);
    InputHandlerState *t = add("tablet", &tablet_ops);
    yavo_input_handler_activate(t);
    // The tablet is active but its mask lacks rel, so the move falls through to the mouse, and
    // only the mouse is synced.
    EXPECT_EQ(send(nullptr, false, 0, {move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, -7)}), "");
    EXPECT_EQ(seen.back().who, "mouse");
    EXPECT_EQ(seen.back().evt.value, -7);
    EXPECT_EQ(syncs, std::vector<std::string>{"mouse"});
    EXPECT_TRUE(yavo_input_is_absolute(nullptr));

    Error *err = nullptr;
    MouseInfoList *mice = ymp_query_mice(&err);
    ASSERT_TRUE(mice && mice->next && !mice->next->next);
    EXPECT_STREQ(mice->value->name, "mouse");
    EXPECT_FALSE(mice->value->current);
    EXPECT_EQ(mice->value->index, m->id);
    EXPECT_STREQ(mice->next->value->name, "tablet");
    EXPECT_TRUE(mice->next->value->current);
    EXPECT_TRUE(mice->next->value->absolute);
    yapi_free_MouseInfoList(mice);

    // Selecting by id makes the relative mouse current, which is why the absolute query turns
    // false.
    EXPECT_TRUE(yavo_mouse_set(m->id, &err));
    EXPECT_FALSE(yavo_input_is_absolute(nullptr));
    InputHandlerState *k = add("kbd", &kbd_ops);
    EXPECT_FALSE(yavo_mouse_set(k->id, &err));
    EXPECT_STREQ(error_get_pretty(err), "Input device 'kbd' is not a mouse");
    error_free(err);
    // The next call is given the address of err, so the freed pointer must not stay in it.
    err = nullptr;
    EXPECT_FALSE(yavo_mouse_set(100000, &err));
    EXPECT_STREQ(error_get_pretty(err), "Mouse at index '100000' not found");
    error_free(err);
}

TEST_F(InputLayer, AxisScaling)
{
    struct Case {
        int value, min_in, max_in, want;
    } const cases[] = {
        {5, 10, 10, 0x3FFF}, {1919, 0, 1919, 0x7FFF}, {0, 0, 1919, 0}, {960, 0, 1919, 16392}, {3838, 0, 1919, 0xFFFE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(yavo_input_scale_axis(c.value, c.min_in, c.max_in, 0, 0x7FFF), c.want) << c.value;
    }
}

TEST_F(InputLayer, TouchSlots)
{
    add("touch", &touch_ops);
    TouchSlot slots[INPUT_EVENT_SLOTS_MAX];
    // A tracking id of -1 marks a free slot. The array starts uninitialised, so each slot needs it
    // before the first touch.
    for (TouchSlot &s : slots) s.tracking_id = -1;
    Error *err = nullptr;
    yavo_input_touch_event(nullptr, slots, 0, 100, 100, 50, 50, INPUT_MTT_BEGIN, &err);
    seen.clear();
    syncs.clear();
    yavo_input_touch_event(nullptr, slots, 3, 100, 100, 100, 0, INPUT_MTT_BEGIN, &err);
    // Slot 0 is still held from the first touch, so the second reports both slots, four events
    // each: slot 0 as an update from index 0, slot 3 as a begin from index 4. One sync closes the
    // whole batch.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].evt.code, (uint32_t)INPUT_MTT_UPDATE);
    EXPECT_EQ(seen[0].evt.value, 0);
    EXPECT_EQ(seen[4].evt.code, (uint32_t)INPUT_MTT_BEGIN);
    EXPECT_EQ(seen[4].evt.value, 3);
    EXPECT_EQ(seen[4].evt.tracking_id, 3);
    // x = 100 on a width of 100 scales to the top of the axis.
    EXPECT_EQ(seen[6].evt.axis_value, 0x7FFF);
    EXPECT_EQ(syncs.size(), 1u);
    yavo_input_touch_event(nullptr, slots, 3, 100, 100, 0, 0, INPUT_MTT_END, &err);
    EXPECT_EQ(slots[3].tracking_id, -1);
    EXPECT_EQ(err, nullptr);
    // The negative number needs its own case, because an upper bound check on a signed value would
    // let it pass.
    for (int64_t bad : {10, -1}) {
        yavo_input_touch_event(nullptr, slots, bad, 100, 100, 0, 0, INPUT_MTT_BEGIN, &err);
        ASSERT_NE(err, nullptr);
        error_free(err);
        err = nullptr;
    }
}

TEST_F(InputLayer, SendKeySpacesKeysInGuestTime)
{
    add("kbd", &kbd_ops);
    KeyValueList *keys = nullptr;
    // Prepending reverses the order, so the command sees ctrl, alt, the unmapped key, then delete.
    for (YKeyCode q : {Y_KEY_CODE_DELETE, Y_KEY_CODE_UNMAPPED, Y_KEY_CODE_ALT, Y_KEY_CODE_CTRL}) {
        auto *k = g_new0(KeyValue, 1);
        k->type = KEY_VALUE_KIND_YCODE;
        k->u.ycode.data = q;
        auto *n = g_new0(KeyValueList, 1);
        n->value = k;
        n->next = keys;
        keys = n;
    }
    Error *err = nullptr;
    ymp_send_key(keys, false, 0, &err);
    yapi_free_KeyValueList(keys);
    // ctrl goes at once; every later step 10 ms after the one before.
    std::vector<std::pair<unsigned, bool>> want = {{29, true},  {56, true},  {111, true},
                                                   {111, false}, {56, false}, {29, false}};
    // The clock has not moved yet, so this one event was sent directly and did not wait for the
    // timer.
    ASSERT_EQ(seen.size(), 1u);
    // The unmapped key spends its delays (at 20 and 50 ms) but sends nothing.
    const size_t counts[] = {2, 2, 3, 4, 4, 5, 6, 6};
    for (size_t step = 0; step < 8; step++) {
        test_vclock_advance(10 * 1000000LL);
        EXPECT_EQ(seen.size(), counts[step]) << step;
    }
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(seen[i].evt.code, want[i].first) << i;
        EXPECT_EQ(seen[i].evt.down, want[i].second) << i;
    }
    EXPECT_EQ(yavo_input_queue_count(), 0);

    // Past the limit keys are dropped; the queue still drains.
    seen.clear();
    // Each round offers a key and a 1 ms delay, 1600 entries in all, far faster than the stopped
    // clock can drain them.
    for (int i = 0; i < 800; i++) {
        yavo_input_event_send_key_linux(nullptr, 30, i % 2 == 0);
        yavo_input_event_send_key_delay(1);
    }
    EXPECT_LE(yavo_input_queue_count(), INPUT_KBD_QUEUE_LIMIT + 1);
    // Even with no drops the delays would add up to 800 ms, so 2000 ms is enough to empty the
    // queue.
    test_vclock_advance(2000 * 1000000LL);
    EXPECT_EQ(yavo_input_queue_count(), 0);
    EXPECT_GT(seen.size(), 300u);
    EXPECT_LT(seen.size(), 800u);
}

}  // namespace
