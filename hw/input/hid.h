// The HID core: the device-independent half of a USB keyboard, mouse or
// tablet. It queues input-layer events and turns them, when the owner
// polls, into boot-protocol reports; it knows nothing of USB.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/timer.h"

typedef struct InputHandlerState InputHandlerState;
typedef struct SavedStateDescription SavedStateDescription;

#define HID_QUEUE_LEN 16
#define HID_QUEUE_MASK (HID_QUEUE_LEN - 1)

typedef enum HidKind {
    HID_MOUSE = 1,
    HID_TABLET = 2,
    HID_KEYBOARD = 3,
} HidKind;

typedef struct HidPointerEvent {
    int32_t xdx, ydy;
    int32_t dz;
    int32_t buttons_state;
} HidPointerEvent;

typedef struct HidState HidState;
typedef void (*HidEventFunc)(HidState *s);

typedef struct HidMouseState {
    HidPointerEvent queue[HID_QUEUE_LEN];
    int32_t mouse_grabbed;
} HidMouseState;

typedef struct HidKeyboardState {
    uint32_t keycodes[HID_QUEUE_LEN];
    uint16_t modifiers;
    uint8_t leds;
    uint8_t key[16];
    int32_t keys;
} HidKeyboardState;

struct HidState {
    union {
        HidMouseState ptr;
        HidKeyboardState kbd;
    };
    uint32_t head;
    uint32_t n;
    HidKind kind;
    int32_t protocol;
    uint8_t idle;
    bool idle_pending;
    YAVOTimer *idle_timer;
    HidEventFunc event;
    InputHandlerState *handler;
};

void hid_init(HidState *hs, int kind, HidEventFunc event);
void hid_free(HidState *hs);
void hid_reset(HidState *hs);
bool hid_has_events(HidState *hs);
void hid_pointer_activate(HidState *hs);
int hid_pointer_poll(HidState *hs, uint8_t *buf, int len);
int hid_keyboard_poll(HidState *hs, uint8_t *buf, int len);
int hid_keyboard_write(HidState *hs, uint8_t *buf, int len);
void hid_set_next_idle(HidState *hs);

extern const SavedStateDescription vmstate_hid_keyboard_device;
extern const SavedStateDescription vmstate_hid_ptr_device;
