// The PS/2 keyboard ("ps2-kbd") and mouse ("ps2-mouse") behind the i8042:
// input-layer events become the byte streams of real PS/2 devices, kept
// in a small queue with one interrupt output; the device command
// protocols answer what the guest sends through the controller.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/sysbus.h"

typedef struct InputHandlerState InputHandlerState;

#define TYPE_PS2_DEVICE "ps2-device"
#define TYPE_PS2_KBD_DEVICE "ps2-kbd"
#define TYPE_PS2_MOUSE_DEVICE "ps2-mouse"

#define PS2_BUFFER_SIZE 256
#define PS2_QUEUE_SIZE 16       // device data limit
#define PS2_QUEUE_HEADROOM 8    // command reply limit when loading

typedef struct Ps2Queue {
    uint8_t data[PS2_BUFFER_SIZE];
    int32_t rptr, wptr, cwptr, count;
} Ps2Queue;

typedef struct Ps2Device {
    SysBusDevice parent_obj;
    Ps2Queue queue;
    int32_t write_cmd;
    yavo_irq irq;
    InputHandlerState *handler;
} Ps2Device;

typedef struct Ps2Keyboard {
    Ps2Device parent_obj;
    int32_t scan_enabled;
    int32_t translate;
    int32_t scancode_set;
    int32_t ledstate;
    bool need_high_bit;
    uint32_t modifiers;
} Ps2Keyboard;

typedef struct Ps2Mouse {
    Ps2Device parent_obj;
    uint8_t mouse_status;
    uint8_t mouse_resolution;
    uint8_t mouse_sample_rate;
    uint8_t mouse_wrap;
    uint8_t mouse_type;
    uint8_t mouse_detect_state;
    int32_t mouse_dx, mouse_dy, mouse_dz, mouse_dw;
    uint8_t mouse_buttons;
} Ps2Mouse;

#define PS2_DEVICE(obj) OBJECT_CHECK(Ps2Device, (obj), TYPE_PS2_DEVICE)
#define PS2_KBD_DEVICE(obj) OBJECT_CHECK(Ps2Keyboard, (obj), TYPE_PS2_KBD_DEVICE)
#define PS2_MOUSE_DEVICE(obj) OBJECT_CHECK(Ps2Mouse, (obj), TYPE_PS2_MOUSE_DEVICE)

uint32_t ps2_read_data(Ps2Device *s);
void ps2_write_keyboard(Ps2Keyboard *s, int val);
void ps2_write_mouse(Ps2Mouse *s, int val);
void ps2_keyboard_set_translation(Ps2Keyboard *s, int mode);
void ps2_mouse_fake_event(Ps2Mouse *s);
void ps2_queue(Ps2Device *s, int b);
void ps2_queue_2(Ps2Device *s, int b1, int b2);
void ps2_queue_3(Ps2Device *s, int b1, int b2, int b3);
void ps2_queue_4(Ps2Device *s, int b1, int b2, int b3, int b4);
void ps2_queue_noirq(Ps2Device *s, int b);
bool ps2_queue_empty(Ps2Device *s);

// The controller's set-2 to set-1 translation.
extern const uint8_t ps2_translate_table[256];
