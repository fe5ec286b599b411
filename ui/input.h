// The input layer: the one road by which keyboard, pointer and touch input
// reaches the emulated input devices. Devices register handlers; sources
// (machine-protocol commands, the keyboard-state tracker, display back
// ends) submit events, each delivered to one handler picked by the event's
// kind and source console; a sync ends every batch.
//
// Keys are Linux input key codes; absolute positions are 0..0x7FFF.
// Everything runs on the main loop with the big lock held.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/notify.h"
#include "yapi/yapi-types-ui.h"

typedef struct DeviceState DeviceState;
typedef struct YavoConsole YavoConsole;
typedef struct Error Error;

// Event kinds and touch types: the values of the protocol's InputEventKind
// and InputMultiTouchType (buttons and axes are its InputButton, InputAxis).
enum {
    INPUT_KIND_KEY = 0,
    INPUT_KIND_BTN = 1,
    INPUT_KIND_REL = 2,
    INPUT_KIND_ABS = 3,
    INPUT_KIND_MTT = 4,
    INPUT_KIND_COUNT = 5,
};
#define INPUT_EVENT_MASK_KEY (1u << INPUT_KIND_KEY)
#define INPUT_EVENT_MASK_BTN (1u << INPUT_KIND_BTN)
#define INPUT_EVENT_MASK_REL (1u << INPUT_KIND_REL)
#define INPUT_EVENT_MASK_ABS (1u << INPUT_KIND_ABS)
#define INPUT_EVENT_MASK_MTT (1u << INPUT_KIND_MTT)

#define INPUT_BUTTON_COUNT INPUT_BUTTON__MAX

enum {
    INPUT_MTT_BEGIN = 0,
    INPUT_MTT_UPDATE = 1,
    INPUT_MTT_END = 2,
    INPUT_MTT_CANCEL = 3,
    INPUT_MTT_DATA = 4,
};

#define INPUT_EVENT_ABS_MIN 0x0000
#define INPUT_EVENT_ABS_MAX 0x7FFF
#define INPUT_EVENT_SLOTS_MAX 10
#define INPUT_KBD_QUEUE_LIMIT 1024
#define INPUT_KEY_DELAY_DEFAULT_MS 10

// One event as handlers receive it; fields a kind does not use are 0.
typedef struct InputEventRecord {
    uint32_t type;         // INPUT_KIND_*
    uint32_t code;         // key: Linux code; btn: button; rel/abs: axis; mtt: touch type
    bool down;             // key and btn
    int64_t value;         // rel: delta; abs: 0..0x7FFF; mtt: slot
    int64_t tracking_id;   // mtt
    uint32_t axis;         // mtt data: axis
    int64_t axis_value;    // mtt data: position
} InputEventRecord;

typedef void InputHandlerEvent(DeviceState *dev, YavoConsole *src, InputEventRecord *evt);
typedef void InputHandlerSync(DeviceState *dev);

// The operations of a device model, constant and owned by it.
typedef struct InputHandlerOps {
    const char *name;  // shown by query-mice
    uint32_t mask;     // INPUT_EVENT_MASK_* accepted
    InputHandlerEvent *event;
    InputHandlerSync *sync;  // may be null
} InputHandlerOps;

typedef struct InputHandlerState InputHandlerState;
struct InputHandlerState {
    DeviceState *dev;
    const InputHandlerOps *handler;
    int id;
    int events;
    YavoConsole *con;
    int leds;
    InputHandlerState *next;
    InputHandlerState **prev;
};

// ---- handlers ----
InputHandlerState *yavo_input_handler_register(DeviceState *dev, const InputHandlerOps *ops);
void yavo_input_handler_activate(InputHandlerState *s);
void yavo_input_handler_deactivate(InputHandlerState *s);
void yavo_input_handler_unregister(InputHandlerState *s);
void yavo_input_handler_bind(InputHandlerState *s, const char *device_id, int head, Error **errp);
void yavo_input_handler_set_leds_mask(InputHandlerState *s, int leds);
void yavo_input_led_notifier_add(Notifier *n);
void yavo_input_led_notifier_remove(Notifier *n);
void yavo_add_mouse_mode_change_notifier(Notifier *n);
void yavo_remove_mouse_mode_change_notifier(Notifier *n);
InputHandlerState *yavo_input_find_handler(uint32_t mask, YavoConsole *con);
bool yavo_input_is_absolute(YavoConsole *con);
int yavo_input_get_leds_mask(YavoConsole *con);
// Selects the mouse whose handler id is INDEX (the monitor's mouse command).
bool yavo_mouse_set(int index, Error **errp);

// ---- submission ----
void yavo_input_event_send(YavoConsole *src, InputEventRecord *evt);
void yavo_input_event_sync(void);
void yavo_input_event_send_impl(YavoConsole *src, InputEventRecord *evt);
void yavo_input_event_sync_impl(void);
void yavo_input_queue_btn(YavoConsole *src, uint32_t button, bool down);
void yavo_input_queue_rel(YavoConsole *src, uint32_t axis, int64_t delta);
// One wheel click, up for a DELTA above 0 else down: press, sync, release
// (the caller syncs the release).
void yavo_input_queue_wheel(YavoConsole *src, int64_t delta);
void yavo_input_queue_abs(YavoConsole *src, uint32_t axis, int value, int min_in, int max_in);
void yavo_input_queue_mtt(YavoConsole *src, uint32_t type, int slot, int tracking_id);
void yavo_input_queue_mtt_abs(YavoConsole *src, uint32_t axis, int value, int min_in, int max_in, int slot,
                              int tracking_id);
void yavo_input_update_buttons(YavoConsole *src, const uint32_t *button_map, uint32_t button_old,
                               uint32_t button_new);
int yavo_input_scale_axis(int value, int min_in, int max_in, int min_out, int max_out);

typedef struct TouchSlot {
    int x;
    int y;
    int tracking_id;  // -1: free
} TouchSlot;
void yavo_input_touch_event(YavoConsole *src, TouchSlot *slots, int64_t slot, uint32_t width, uint32_t height,
                            double x, double y, uint32_t type, Error **errp);

// Keys spaced in guest time through the keyboard queue.
void yavo_input_event_send_key_linux(YavoConsole *src, unsigned code, bool down);
void yavo_input_event_send_key_number(YavoConsole *src, int number, bool down);
void yavo_input_event_send_key_delay(uint32_t delay_ms);
// Items waiting in the keyboard queue (tests).
int yavo_input_queue_count(void);

// ---- consoles ----
// What the layer needs of the console core, installed by it. Without it
// no console exists: a named device is not found and the index is -1.
typedef struct InputConsoleHooks {
    YavoConsole *(*lookup_by_device_name)(const char *device_id, uint32_t head, Error **errp);
    int (*get_index)(YavoConsole *con);
    bool (*is_graphic)(YavoConsole *con);
} InputConsoleHooks;
void yavo_input_set_console_hooks(const InputConsoleHooks *hooks);
YavoConsole *yavo_input_console_lookup(const char *device_id, uint32_t head, Error **errp);
bool yavo_input_console_is_graphic(YavoConsole *con);

// ---- key codes (keycodes.cpp) ----
unsigned yavo_input_key_value_to_linux(const KeyValue *key);
unsigned yavo_input_key_number_to_linux(unsigned number);
unsigned yavo_input_key_number_to_qcode(unsigned number);
unsigned yavo_input_linux_to_qcode(unsigned code);
unsigned yavo_input_map_qcode_to_linux_code(unsigned qcode);
// The set-1 bytes of a key press or release; returns their count (1..3).
int yavo_input_linux_to_scancode(unsigned code, bool down, int codes[3]);
