// The input layer: handler registry, delivery, the keyboard queue that
// spaces keys in guest time, axis scaling and touch slots.
#include "ui/input.h"

#include <assert.h>
#include <string.h>

#include <glib.h>

#include "replay/replay.h"
#include "system/runstate.h"
#include "ui/keycodes.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/timer.h"

namespace {

// Routes each input event to one handler. Handlers sit in one linked list whose order is their
// priority: registering adds at the tail, activating moves to the head. The queue helpers fill an
// InputEventRecord and pass it to yavo_input_event_send, which checks the run state and then
// delivers at once or goes through replay; a later sync tells the handlers that got events that
// the batch is complete. Delayed keys wait in a second list, emptied by a timer on the virtual
// clock.
InputHandlerState *handlers;
int handler_next_id = 1;
NotifierList leds_notifiers = NOTIFIER_LIST_INITIALIZER(leds_notifiers);
NotifierList mouse_mode_notifiers = NOTIFIER_LIST_INITIALIZER(mouse_mode_notifiers);
const InputConsoleHooks *console_hooks;

enum { QUEUE_DELAY = 1, QUEUE_EVENT = 2, QUEUE_SYNC = 3 };

struct InputQueueItem {
    int type;
    uint32_t delay_ms;
    YavoConsole *src;
    InputEventRecord evt;
    InputQueueItem *next;
};

// Outside input_queue_process a non-empty queue starts with a delay for which the timer is armed.
// An empty queue means keys may go straight through.
InputQueueItem *kbd_queue_head;
// Address of the link the next item goes into: the head itself when the queue is empty, else the
// last item's next.
InputQueueItem **kbd_queue_tail = &kbd_queue_head;
int queue_count;
YAVOTimer kbd_timer;
bool kbd_timer_made;

bool input_accepting(void)
{
    return runstate_is_running() || runstate_check(RUN_STATE_SUSPENDED);
}

// prev holds the address of the link that points at s, so removing the first handler needs no case
// of its own.
void list_unlink(InputHandlerState *s)
{
    if (s->next) {
        s->next->prev = s->prev;
    }
    *s->prev = s->next;
    s->next = nullptr;
    s->prev = nullptr;
}

void list_insert_head(InputHandlerState *s)
{
    s->next = handlers;
    if (handlers) {
        handlers->prev = &s->next;
    }
    handlers = s;
    s->prev = &handlers;
}

void list_insert_tail(InputHandlerState *s)
{
    InputHandlerState **pp = &handlers;
    while (*pp) {
        pp = &(*pp)->next;
    }
    s->next = nullptr;
    s->prev = pp;
    *pp = s;
}

// Mouse mode listeners are told of each change, LED listeners only when a keyboard handler is
// involved, since another one may now answer yavo_input_get_leds_mask.
void notify_changes(uint32_t mask)
{
    notifier_list_notify(&mouse_mode_notifiers, nullptr);
    if (mask & INPUT_EVENT_MASK_KEY) {
        notifier_list_notify(&leds_notifiers, nullptr);
    }
}

void queue_append(InputQueueItem *item)
{
    item->next = nullptr;
    *kbd_queue_tail = item;
    kbd_queue_tail = &item->next;
    queue_count++;
}

InputQueueItem *queue_pop(void)
{
    InputQueueItem *item = kbd_queue_head;
    kbd_queue_head = item->next;
    // Without this the tail would keep pointing into the popped item, and the next append would
    // write to freed memory.
    if (!kbd_queue_head) {
        kbd_queue_tail = &kbd_queue_head;
    }
    queue_count--;
    return item;
}

// Runs when the delay at the head is over. With delay 10, key, sync, delay 20, key, sync queued,
// it drops the first delay, sends the first key and its sync, arms the timer for 20 ms and
// returns.
void input_queue_process(void *)
{
    assert(kbd_queue_head);
    assert(kbd_queue_head->type == QUEUE_DELAY);
    g_free(queue_pop());
    while (kbd_queue_head) {
        InputQueueItem *item = kbd_queue_head;
        if (item->type == QUEUE_DELAY) {
            // The delay stays queued while it runs, so keys sent meanwhile line up behind it. It
            // counts from now, not from when it was queued.
            timer_mod(&kbd_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + item->delay_ms);
            return;
        }
        // Unlinked before delivery but freed only after it, since the event is passed on as a
        // pointer into the item.
        queue_pop();
        if (item->type == QUEUE_EVENT) {
            yavo_input_event_send(item->src, &item->evt);
        } else {
            yavo_input_event_sync();
        }
        g_free(item);
    }
}

// The flat record of the replay log: six 8-byte words.
void replay_record_from_event(const InputEventRecord *e, uint8_t out[REPLAY_INPUT_EVENT_SIZE])
{
    memset(out, 0, REPLAY_INPUT_EVENT_SIZE);
    memcpy(out, &e->type, 4);
    switch (e->type) {
    case INPUT_KIND_KEY:
    case INPUT_KIND_BTN:
        memcpy(out + 8, &e->code, 4);
        out[12] = e->down;
        break;
    case INPUT_KIND_REL:
    case INPUT_KIND_ABS:
        memcpy(out + 8, &e->code, 4);
        memcpy(out + 16, &e->value, 8);
        break;
    default: {
        // Other kinds, touch among them, fill all five words after the type, each widened to 8
        // bytes; down is not stored.
        int64_t words[5] = {e->code, e->value, e->tracking_id, e->axis, e->axis_value};
        memcpy(out + 8, words, sizeof(words));
        break;
    }
    }
}

}  // namespace

// ---- handlers ----

InputHandlerState *yavo_input_handler_register(DeviceState *dev, const InputHandlerOps *ops)
{
    auto *s = static_cast<InputHandlerState *>(g_malloc0(sizeof(InputHandlerState)));
    s->dev = dev;
    // Only the pointer is kept, so ops must outlive the handler.
    s->handler = ops;
    s->id = handler_next_id++;
    // At the tail a new handler does not take events from an unbound one already serving the same
    // kind.
    list_insert_tail(s);
    notify_changes(ops->mask);
    return s;
}

void yavo_input_handler_activate(InputHandlerState *s)
{
    list_unlink(s);
    list_insert_head(s);
    notify_changes(s->handler->mask);
}

void yavo_input_handler_deactivate(InputHandlerState *s)
{
    list_unlink(s);
    list_insert_tail(s);
    notify_changes(s->handler->mask);
}

void yavo_input_handler_unregister(InputHandlerState *s)
{
    // Read before s is freed; the notification comes last so that listeners find the list without
    // this handler.
    uint32_t mask = s->handler->mask;
    list_unlink(s);
    g_free(s);
    notify_changes(mask);
}

// Once bound, the handler gets events from that console only, as the second pass of
// yavo_input_find_handler skips it. A failed lookup leaves the old binding.
void yavo_input_handler_bind(InputHandlerState *s, const char *device_id, int head, Error **errp)
{
    YavoConsole *con = yavo_input_console_lookup(device_id, (uint32_t)head, errp);
    if (con) {
        s->con = con;
    }
}

void yavo_input_handler_set_leds_mask(InputHandlerState *s, int leds)
{
    assert(s->handler->mask & (1 << INPUT_KIND_KEY));
    s->leds = leds;
    notifier_list_notify(&leds_notifiers, nullptr);
}

void yavo_input_led_notifier_add(Notifier *n)
{
    notifier_list_add(&leds_notifiers, n);
}

void yavo_input_led_notifier_remove(Notifier *n)
{
    notifier_remove(n);
}

void yavo_add_mouse_mode_change_notifier(Notifier *n)
{
    notifier_list_add(&mouse_mode_notifiers, n);
}

void yavo_remove_mouse_mode_change_notifier(Notifier *n)
{
    notifier_remove(n);
}

// A handler bound to con wins over an unbound one wherever they stand in the list; within each
// pass the first match wins. A handler bound to another console is never chosen. One common bit in
// the masks is enough.
InputHandlerState *yavo_input_find_handler(uint32_t mask, YavoConsole *con)
{
    if (con) {
        for (InputHandlerState *s = handlers; s; s = s->next) {
            if (s->con == con && (s->handler->mask & mask)) {
                return s;
            }
        }
    }
    for (InputHandlerState *s = handlers; s; s = s->next) {
        if (!s->con && (s->handler->mask & mask)) {
            return s;
        }
    }
    return nullptr;
}

bool yavo_input_is_absolute(YavoConsole *con)
{
    InputHandlerState *s = yavo_input_find_handler(INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS, con);
    return s && (s->handler->mask & INPUT_EVENT_MASK_ABS);
}

int yavo_input_get_leds_mask(YavoConsole *con)
{
    InputHandlerState *s = yavo_input_find_handler(INPUT_EVENT_MASK_KEY, con);
    return s ? s->leds : 0;
}

bool yavo_mouse_set(int index, Error **errp)
{
    for (InputHandlerState *s = handlers; s; s = s->next) {
        if (s->id != index) {
            continue;
        }
        if (!(s->handler->mask & (INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS))) {
            error_setg(errp, "Input device '%s' is not a mouse", s->handler->name);
            return false;
        }
        yavo_input_handler_activate(s);
        // The walk has to end here, because activating s moved it to the head and changed its next
        // link.
        return true;
    }
    error_setg(errp, "Mouse at index '%d' not found", index);
    return false;
}

// Walks the handlers from the front; the query lists them in reverse.
InputHandlerState *yavo_input_handlers_first(void)
{
    return handlers;
}

// ---- consoles ----

void yavo_input_set_console_hooks(const InputConsoleHooks *hooks)
{
    console_hooks = hooks;
}

YavoConsole *yavo_input_console_lookup(const char *device_id, uint32_t head, Error **errp)
{
    if (console_hooks && console_hooks->lookup_by_device_name) {
        return console_hooks->lookup_by_device_name(device_id, head, errp);
    }
    error_setg(errp, "Device '%s' not found", device_id);
    return nullptr;
}

bool yavo_input_console_is_graphic(YavoConsole *con)
{
    return con && console_hooks && console_hooks->is_graphic && console_hooks->is_graphic(con);
}

// ---- submission ----

void yavo_input_event_send_impl(YavoConsole *src, InputEventRecord *evt)
{
    if (evt->type >= INPUT_KIND_COUNT) {
        return;
    }
    InputHandlerState *s = yavo_input_find_handler(1u << evt->type, src);
    if (!s) {
        return;
    }
    s->handler->event(s->dev, src, evt);
    s->events++;
}

void yavo_input_event_sync_impl(void)
{
    for (InputHandlerState *s = handlers; s; s = s->next) {
        if (!s->events) {
            continue;
        }
        if (s->handler->sync) {
            s->handler->sync(s->dev);
        }
        // Cleared even without a sync callback, so the next sync skips handlers that got nothing
        // new.
        s->events = 0;
    }
}

void yavo_input_event_send(YavoConsole *src, InputEventRecord *evt)
{
    if (!input_accepting()) {
        return;
    }
    // Code 0 means the key has no Linux code.
    if (evt->type == INPUT_KIND_KEY && evt->code == 0) {
        return;
    }
    if (replay_mode == 0) {
        yavo_input_event_send_impl(src, evt);
        return;
    }
    uint8_t flat[REPLAY_INPUT_EVENT_SIZE];
    replay_record_from_event(evt, flat);
    replay_input_event(src, flat);
}

void yavo_input_event_sync(void)
{
    if (!input_accepting()) {
        return;
    }
    if (replay_mode == 0) {
        yavo_input_event_sync_impl();
        return;
    }
    replay_input_sync_event();
}

void yavo_input_queue_btn(YavoConsole *src, uint32_t button, bool down)
{
    InputEventRecord e = {};
    e.type = INPUT_KIND_BTN;
    e.code = button;
    e.down = down;
    yavo_input_event_send(src, &e);
}

void yavo_input_queue_wheel(YavoConsole *src, int64_t delta)
{
    uint32_t button = delta > 0 ? INPUT_BUTTON_WHEEL_UP : INPUT_BUTTON_WHEEL_DOWN;
    yavo_input_queue_btn(src, button, true);
    // Press and release go in separate batches, or a handler that acts on sync could find the
    // button already up.
    yavo_input_event_sync();
    yavo_input_queue_btn(src, button, false);
}

void yavo_input_queue_rel(YavoConsole *src, uint32_t axis, int64_t delta)
{
    InputEventRecord e = {};
    e.type = INPUT_KIND_REL;
    e.code = axis;
    e.value = delta;
    yavo_input_event_send(src, &e);
}

void yavo_input_queue_abs(YavoConsole *src, uint32_t axis, int value, int min_in, int max_in)
{
    InputEventRecord e = {};
    e.type = INPUT_KIND_ABS;
    e.code = axis;
    e.value = yavo_input_scale_axis(value, min_in, max_in, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    yavo_input_event_send(src, &e);
}

void yavo_input_queue_mtt(YavoConsole *src, uint32_t type, int slot, int tracking_id)
{
    InputEventRecord e = {};
    e.type = INPUT_KIND_MTT;
    e.code = type;
    e.value = slot;
    e.tracking_id = tracking_id;
    yavo_input_event_send(src, &e);
}

void yavo_input_queue_mtt_abs(YavoConsole *src, uint32_t axis, int value, int min_in, int max_in, int slot,
                              int tracking_id)
{
    InputEventRecord e = {};
    e.type = INPUT_KIND_MTT;
    e.code = INPUT_MTT_DATA;
    e.value = slot;
    e.tracking_id = tracking_id;
    e.axis = axis;
    e.axis_value = yavo_input_scale_axis(value, min_in, max_in, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    yavo_input_event_send(src, &e);
}

// Sends one event per button whose bits changed and leaves the sync to the caller. With button 0
// on bit 0x1 and button 1 on 0x2, going from 0x1 to 0x3 sends just a press of button 1.
void yavo_input_update_buttons(YavoConsole *src, const uint32_t *button_map, uint32_t button_old,
                               uint32_t button_new)
{
    for (uint32_t b = 0; b < INPUT_BUTTON_COUNT; b++) {
        uint32_t mask = button_map[b];
        if ((button_old & mask) != (button_new & mask)) {
            yavo_input_queue_btn(src, b, (button_new & mask) != 0);
        }
    }
}

int yavo_input_scale_axis(int value, int min_in, int max_in, int min_out, int max_out)
{
    // An empty or reversed input range gives the middle, 16383 for 0..32767, and avoids dividing
    // by zero.
    if (min_in >= max_in) {
        return min_out + (max_out - min_out) / 2;
    }
    // 64-bit steps keep the product from overflowing an int. The result lies in the output range
    // only when value lies in the input range.
    int64_t range_in = (int64_t)max_in - min_in;
    int64_t range_out = (int64_t)max_out - min_out;
    return (int)(min_out + ((int64_t)value - min_in) * range_out / range_in);
}

// slots must hold INPUT_EVENT_SLOTS_MAX entries and keep their contents between calls. Each call
// reports every live slot, not just the changed one: with slots 0 and 2 down, moving 2 also sends
// slot 0 again at its last position.
void yavo_input_touch_event(YavoConsole *src, TouchSlot *slots, int64_t slot, uint32_t width, uint32_t height,
                            double x, double y, uint32_t type, Error **errp)
{
    if (slot < 0 || slot >= INPUT_EVENT_SLOTS_MAX) {
        error_setg(errp, "Unexpected touch slot number: % lld >= %d", (long long)slot, INPUT_EVENT_SLOTS_MAX);
        return;
    }
    slots[slot].x = (int)x;
    slots[slot].y = (int)y;
    if (type == INPUT_MTT_BEGIN) {
        slots[slot].tracking_id = (int)slot;
    }
    bool sent = false;
    for (int i = 0; i < INPUT_EVENT_SLOTS_MAX; i++) {
        TouchSlot *t = &slots[i];
        // Free slots are skipped, so an update for a touch that never began sends nothing.
        if (t->tracking_id == -1) {
            continue;
        }
        uint32_t update = i == slot ? type : (uint32_t)INPUT_MTT_UPDATE;
        sent = true;
        if (update == INPUT_MTT_END) {
            t->tracking_id = -1;
            yavo_input_queue_mtt(src, INPUT_MTT_END, i, -1);
            continue;
        }
        yavo_input_queue_mtt(src, update, i, t->tracking_id);
        yavo_input_queue_btn(src, INPUT_BUTTON_TOUCH, true);
        yavo_input_queue_mtt_abs(src, INPUT_AXIS_X, t->x, 0, (int)width, i, t->tracking_id);
        yavo_input_queue_mtt_abs(src, INPUT_AXIS_Y, t->y, 0, (int)height, i, t->tracking_id);
    }
    if (sent) {
        yavo_input_event_sync();
    }
}

// ---- the keyboard queue ----

void yavo_input_event_send_key_linux(YavoConsole *src, unsigned code, bool down)
{
    InputEventRecord e = {};
    e.type = INPUT_KIND_KEY;
    e.code = code;
    e.down = down;
    if (!kbd_queue_head) {
        yavo_input_event_send(src, &e);
        yavo_input_event_sync();
        return;
    }
    // One check covers the key and its sync, so the pair is queued or dropped as a whole; from
    // 1023 items the count can reach 1025.
    if (queue_count >= INPUT_KBD_QUEUE_LIMIT) {
        return;
    }
    auto *item = static_cast<InputQueueItem *>(g_malloc0(sizeof(InputQueueItem)));
    item->type = QUEUE_EVENT;
    item->src = src;
    item->evt = e;
    queue_append(item);
    item = static_cast<InputQueueItem *>(g_malloc0(sizeof(InputQueueItem)));
    item->type = QUEUE_SYNC;
    queue_append(item);
}

void yavo_input_event_send_key_number(YavoConsole *src, int number, bool down)
{
    yavo_input_event_send_key_linux(src, yavo_input_key_number_to_linux((uint32_t)number), down);
}

void yavo_input_event_send_key_delay(uint32_t delay_ms)
{
    if (!input_accepting()) {
        return;
    }
    if (!kbd_timer_made) {
        timer_init_full(&kbd_timer, nullptr, YAVO_CLOCK_VIRTUAL, SCALE_MS, YAVO_TIMER_ATTR_EXTERNAL,
                        input_queue_process, nullptr);
        kbd_timer_made = true;
    }
    if (queue_count >= INPUT_KBD_QUEUE_LIMIT) {
        return;
    }
    // Noted before the append: only a delay that starts the queue arms the timer. Later ones are
    // armed by input_queue_process when it reaches them.
    bool was_empty = !kbd_queue_head;
    auto *item = static_cast<InputQueueItem *>(g_malloc0(sizeof(InputQueueItem)));
    item->type = QUEUE_DELAY;
    item->delay_ms = delay_ms ? delay_ms : INPUT_KEY_DELAY_DEFAULT_MS;
    queue_append(item);
    if (was_empty) {
        timer_mod(&kbd_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + item->delay_ms);
    }
}

int yavo_input_queue_count(void)
{
    return queue_count;
}
