// The HID core: event queues of keyboards, mice and tablets and their
// boot-protocol reports.
#include "hw/input/hid.h"

#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "migration/vmstate.h"
#include "ui/input.h"

namespace {

const uint8_t hid_usage_keys[0x100] = {
    0x00, 0x29, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2d, 0x2e, 0x2a, 0x2b,
    0x14, 0x1a, 0x08, 0x15, 0x17, 0x1c, 0x18, 0x0c, 0x12, 0x13, 0x2f, 0x30, 0x28, 0xe0, 0x04, 0x16,
    0x07, 0x09, 0x0a, 0x0b, 0x0d, 0x0e, 0x0f, 0x33, 0x34, 0x35, 0xe1, 0x31, 0x1d, 0x1b, 0x06, 0x19,
    0x05, 0x11, 0x10, 0x36, 0x37, 0x38, 0xe5, 0x55, 0xe2, 0x2c, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e,
    0x3f, 0x40, 0x41, 0x42, 0x43, 0x53, 0x47, 0x5f, 0x60, 0x61, 0x56, 0x5c, 0x5d, 0x5e, 0x57, 0x59,
    0x5a, 0x5b, 0x62, 0x63, 0x46, 0x00, 0x64, 0x44, 0x45, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e,
    0xe8, 0xe9, 0x71, 0x72, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x85, 0x00, 0x00, 0x00, 0x00,
    0x88, 0x00, 0x00, 0x87, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8a, 0x00, 0x8b, 0x00, 0x89, 0xe7, 0x65,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x58, 0xe4, 0x00, 0x00,
    0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x00,
    0x80, 0x00, 0x00, 0x00, 0x00, 0x54, 0x00, 0x46, 0xe6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x48, 0x4a, 0x52, 0x4b, 0x00, 0x50, 0x00, 0x4f, 0x00, 0x4d,
    0x51, 0x4e, 0x49, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe3, 0xe7, 0x65, 0x66, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

HidState *hs_of(DeviceState *dev)
{
    return reinterpret_cast<HidState *>(dev);
}

int32_t button_bit(uint32_t button)
{
    switch (button) {
    case INPUT_BUTTON_LEFT:
        return 0x01;
    case INPUT_BUTTON_RIGHT:
        return 0x02;
    case INPUT_BUTTON_MIDDLE:
        return 0x04;
    case INPUT_BUTTON_SIDE:
        return 0x08;
    case INPUT_BUTTON_EXTRA:
        return 0x10;
    default:
        return 0;
    }
}

int32_t add_sat(int32_t a, int64_t b)
{
    int64_t v = (int64_t)a + b;
    return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

void hid_pointer_event(DeviceState *dev, YavoConsole *, InputEventRecord *evt)
{
    HidState *hs = hs_of(dev);
    HidPointerEvent *e = &hs->ptr.queue[(hs->head + hs->n) & HID_QUEUE_MASK];
    switch (evt->type) {
    case INPUT_KIND_REL:
        if (evt->code == INPUT_AXIS_X) {
            e->xdx = add_sat(e->xdx, evt->value);
        } else if (evt->code == INPUT_AXIS_Y) {
            e->ydy = add_sat(e->ydy, evt->value);
        }
        break;
    case INPUT_KIND_ABS:
        if (evt->code == INPUT_AXIS_X) {
            e->xdx = (int32_t)evt->value;
        } else if (evt->code == INPUT_AXIS_Y) {
            e->ydy = (int32_t)evt->value;
        }
        break;
    case INPUT_KIND_BTN:
        if (evt->down) {
            e->buttons_state |= button_bit(evt->code);
            if (evt->code == INPUT_BUTTON_WHEEL_UP) {
                e->dz--;
            } else if (evt->code == INPUT_BUTTON_WHEEL_DOWN) {
                e->dz++;
            }
        } else {
            e->buttons_state &= ~button_bit(evt->code);
        }
        break;
    default:
        break;
    }
}

void hid_pointer_sync(DeviceState *dev)
{
    HidState *hs = hs_of(dev);
    if (hs->n == HID_QUEUE_LEN - 1) {
        return;
    }
    HidPointerEvent *prev = &hs->ptr.queue[(hs->head + hs->n - 1) & HID_QUEUE_MASK];
    HidPointerEvent *curr = &hs->ptr.queue[(hs->head + hs->n) & HID_QUEUE_MASK];
    HidPointerEvent *next = &hs->ptr.queue[(hs->head + hs->n + 1) & HID_QUEUE_MASK];
    if (hs->n > 0 && curr->buttons_state == prev->buttons_state) {
        if (hs->kind == HID_MOUSE) {
            prev->xdx = add_sat(prev->xdx, curr->xdx);
            prev->ydy = add_sat(prev->ydy, curr->ydy);
            curr->xdx = 0;
            curr->ydy = 0;
        } else {
            prev->xdx = curr->xdx;
            prev->ydy = curr->ydy;
        }
        prev->dz = add_sat(prev->dz, curr->dz);
        curr->dz = 0;
        return;
    }
    if (hs->kind == HID_MOUSE) {
        next->xdx = 0;
        next->ydy = 0;
    } else {
        next->xdx = curr->xdx;
        next->ydy = curr->ydy;
    }
    next->dz = 0;
    next->buttons_state = curr->buttons_state;
    hs->n++;
    hs->event(hs);
}

void hid_keyboard_event(DeviceState *dev, YavoConsole *, InputEventRecord *evt)
{
    HidState *hs = hs_of(dev);
    int codes[3];
    int count = yavo_input_linux_to_scancode(evt->code, evt->down, codes);
    if (hs->n + (uint32_t)count > HID_QUEUE_LEN) {
        // The whole key is dropped.
        return;
    }
    for (int i = 0; i < count; i++) {
        hs->kbd.keycodes[(hs->head + hs->n) & HID_QUEUE_MASK] = (uint32_t)codes[i];
        hs->n++;
    }
    hs->event(hs);
}

void hid_keyboard_process_keycode(HidState *hs)
{
    if (hs->n == 0) {
        return;
    }
    uint32_t slot = hs->head & HID_QUEUE_MASK;
    hs->head = (hs->head + 1) & HID_QUEUE_MASK;
    hs->n--;
    uint32_t keycode = hs->kbd.keycodes[slot];
    uint8_t key = keycode & 0x7f;
    unsigned index = key | ((hs->kbd.modifiers & (1 << 8)) >> 1);
    uint8_t hid_code = hid_usage_keys[index];
    hs->kbd.modifiers &= ~(1 << 8);

    switch (hid_code) {
    case 0x00:
        return;
    case 0xe0:
        if (hs->kbd.modifiers & (1 << 9)) {
            // The E1 1D pair of Pause: the next code takes the upper half.
            hs->kbd.modifiers ^= 3 << 8;
            return;
        }
        [[fallthrough]];
    case 0xe1:
    case 0xe2:
    case 0xe3:
    case 0xe4:
    case 0xe5:
    case 0xe6:
    case 0xe7:
        if (keycode & (1 << 7)) {
            hs->kbd.modifiers &= ~(1 << (hid_code & 0x0f));
            return;
        }
        [[fallthrough]];
    case 0xe8:
    case 0xe9:
        hs->kbd.modifiers |= 1 << (hid_code & 0x0f);
        return;
    default:
        break;
    }

    if (keycode & (1 << 7)) {
        for (int i = hs->kbd.keys - 1; i >= 0; i--) {
            if (hs->kbd.key[i] == hid_code) {
                hs->kbd.key[i] = hs->kbd.key[--hs->kbd.keys];
                hs->kbd.key[hs->kbd.keys] = 0x00;
                break;
            }
        }
        return;
    }
    for (int i = hs->kbd.keys - 1; i >= 0; i--) {
        if (hs->kbd.key[i] == hid_code) {
            return;
        }
    }
    if (hs->kbd.keys < (int)sizeof(hs->kbd.key)) {
        hs->kbd.key[hs->kbd.keys++] = hid_code;
    }
}

int int_clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

void hid_idle_timer(void *opaque)
{
    HidState *hs = static_cast<HidState *>(opaque);
    hs->idle_pending = true;
    hs->event(hs);
}

void hid_del_idle_timer(HidState *hs)
{
    if (hs->idle_timer) {
        timer_del(hs->idle_timer);
        g_free(hs->idle_timer);
        hs->idle_timer = nullptr;
    }
}

const InputHandlerOps hid_keyboard_handler = {"YAVO HID Keyboard", INPUT_EVENT_MASK_KEY, hid_keyboard_event,
                                              nullptr};
const InputHandlerOps hid_mouse_handler = {"YAVO HID Mouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
                                           hid_pointer_event, hid_pointer_sync};
const InputHandlerOps hid_tablet_handler = {"YAVO HID Tablet", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
                                            hid_pointer_event, hid_pointer_sync};

int hid_post_load(void *opaque, int)
{
    HidState *s = static_cast<HidState *>(opaque);
    hid_set_next_idle(s);
    // The ring cannot hold more than its length; keep the pointers inside.
    s->head &= HID_QUEUE_MASK;
    if (s->n > HID_QUEUE_LEN) {
        s->n = HID_QUEUE_LEN;
    }
    if (s->kind == HID_KEYBOARD) {
        if (s->kbd.keys < 0 || s->kbd.keys > (int)sizeof(s->kbd.key)) {
            s->kbd.keys = 0;
        }
        return 0;
    }
    if (s->n == HID_QUEUE_LEN) {
        HidPointerEvent evt = s->ptr.queue[s->head];
        if (s->kind == HID_MOUSE) {
            evt.xdx = 0;
            evt.ydy = 0;
        }
        s->ptr.queue[0] = evt;
        s->head = 0;
        s->n = 1;
    }
    return 0;
}

const SavedStateField hid_ptr_queue_fields[] = {
    vmstate_field("xdx", offsetof(HidPointerEvent, xdx), 4, &vmstate_info_int32),
    vmstate_field("ydy", offsetof(HidPointerEvent, ydy), 4, &vmstate_info_int32),
    vmstate_field("dz", offsetof(HidPointerEvent, dz), 4, &vmstate_info_int32),
    vmstate_field("buttons_state", offsetof(HidPointerEvent, buttons_state), 4, &vmstate_info_int32),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_hid_ptr_queue = {
    .name = "HIDPointerEventQueue",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = hid_ptr_queue_fields,
};

SavedStateField struct_array(const char *name, size_t offset, int num)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = sizeof(HidPointerEvent);
    f.num = num;
    f.flags = VMS_NESTED | VMS_ARRAY;
    f.nested = &vmstate_hid_ptr_queue;
    return f;
}

const SavedStateField hid_ptr_fields[] = {
    struct_array("ptr.queue", offsetof(HidState, ptr.queue), HID_QUEUE_LEN),
    vmstate_field("head", offsetof(HidState, head), 4, &vmstate_info_uint32),
    vmstate_field("n", offsetof(HidState, n), 4, &vmstate_info_uint32),
    vmstate_field("protocol", offsetof(HidState, protocol), 4, &vmstate_info_int32),
    vmstate_field("idle", offsetof(HidState, idle), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateField hid_kbd_fields[] = {
    vmstate_field("kbd.keycodes", offsetof(HidState, kbd.keycodes), 4, &vmstate_info_uint32, VMS_ARRAY, 0,
                  HID_QUEUE_LEN),
    vmstate_field("head", offsetof(HidState, head), 4, &vmstate_info_uint32),
    vmstate_field("n", offsetof(HidState, n), 4, &vmstate_info_uint32),
    vmstate_field("kbd.modifiers", offsetof(HidState, kbd.modifiers), 2, &vmstate_info_uint16),
    vmstate_field("kbd.leds", offsetof(HidState, kbd.leds), 1, &vmstate_info_uint8),
    vmstate_field("kbd.key", offsetof(HidState, kbd.key), 1, &vmstate_info_uint8, VMS_ARRAY, 0, 16),
    vmstate_field("kbd.keys", offsetof(HidState, kbd.keys), 4, &vmstate_info_int32),
    vmstate_field("protocol", offsetof(HidState, protocol), 4, &vmstate_info_int32),
    vmstate_field("idle", offsetof(HidState, idle), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

}  // namespace

const SavedStateDescription vmstate_hid_keyboard_device = {
    .name = "HIDKeyboardDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hid_post_load,
    .fields = hid_kbd_fields,
};

const SavedStateDescription vmstate_hid_ptr_device = {
    .name = "HIDPointerDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hid_post_load,
    .fields = hid_ptr_fields,
};

// The input layer hands the HidState back as the device: handlers are
// registered with the state itself.
void hid_init(HidState *hs, int kind, HidEventFunc event)
{
    hs->kind = (HidKind)kind;
    hs->event = event;
    DeviceState *self = reinterpret_cast<DeviceState *>(hs);
    if (hs->kind == HID_KEYBOARD) {
        hs->handler = yavo_input_handler_register(self, &hid_keyboard_handler);
        yavo_input_handler_activate(hs->handler);
    } else if (hs->kind == HID_MOUSE) {
        hs->handler = yavo_input_handler_register(self, &hid_mouse_handler);
    } else if (hs->kind == HID_TABLET) {
        hs->handler = yavo_input_handler_register(self, &hid_tablet_handler);
    }
}

void hid_free(HidState *hs)
{
    if (hs->handler) {
        yavo_input_handler_unregister(hs->handler);
        hs->handler = nullptr;
    }
    hid_del_idle_timer(hs);
}

void hid_reset(HidState *hs)
{
    switch (hs->kind) {
    case HID_KEYBOARD:
        memset(hs->kbd.keycodes, 0, sizeof(hs->kbd.keycodes));
        memset(hs->kbd.key, 0, sizeof(hs->kbd.key));
        hs->kbd.keys = 0;
        hs->kbd.modifiers = 0;
        break;
    case HID_MOUSE:
    case HID_TABLET:
        memset(hs->ptr.queue, 0, sizeof(hs->ptr.queue));
        break;
    }
    hs->head = 0;
    hs->n = 0;
    hs->protocol = 1;
    hs->idle = 0;
    hs->idle_pending = false;
    hid_del_idle_timer(hs);
}

bool hid_has_events(HidState *hs)
{
    return hs->n > 0 || hs->idle_pending;
}

void hid_set_next_idle(HidState *hs)
{
    if (!hs->idle) {
        hid_del_idle_timer(hs);
        return;
    }
    if (!hs->idle_timer) {
        hs->idle_timer = g_new0(YAVOTimer, 1);
        timer_init_ns(hs->idle_timer, YAVO_CLOCK_VIRTUAL, hid_idle_timer, hs);
    }
    timer_mod_ns(hs->idle_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + (int64_t)hs->idle * 4000000);
}

void hid_pointer_activate(HidState *hs)
{
    if (!hs->ptr.mouse_grabbed) {
        yavo_input_handler_activate(hs->handler);
        hs->ptr.mouse_grabbed = 1;
    }
}

int hid_pointer_poll(HidState *hs, uint8_t *buf, int len)
{
    hs->idle_pending = false;
    hid_pointer_activate(hs);

    HidPointerEvent *e = &hs->ptr.queue[(hs->n ? hs->head : hs->head - 1) & HID_QUEUE_MASK];
    int dx, dy;
    if (hs->kind == HID_MOUSE) {
        dx = int_clamp(e->xdx, -127, 127);
        dy = int_clamp(e->ydy, -127, 127);
        e->xdx -= dx;
        e->ydy -= dy;
    } else {
        dx = e->xdx;
        dy = e->ydy;
    }
    int dz = int_clamp(e->dz, -127, 127);
    e->dz -= dz;
    if (hs->n && !e->dz && (hs->kind == HID_TABLET || (!e->xdx && !e->ydy))) {
        hs->head = (hs->head + 1) & HID_QUEUE_MASK;
        hs->n--;
    }
    dz = -dz;
    uint8_t b = (uint8_t)e->buttons_state;
    uint8_t report[6];
    int size;
    if (hs->kind == HID_MOUSE) {
        report[0] = b;
        report[1] = (uint8_t)dx;
        report[2] = (uint8_t)dy;
        report[3] = (uint8_t)dz;
        size = 4;
    } else {
        report[0] = b;
        report[1] = dx & 0xff;
        report[2] = (dx >> 8) & 0xff;
        report[3] = dy & 0xff;
        report[4] = (dy >> 8) & 0xff;
        report[5] = (uint8_t)dz;
        size = 6;
    }
    if (len <= 0) {
        return 0;
    }
    size = size < len ? size : len;
    memcpy(buf, report, (size_t)size);
    return size;
}

int hid_keyboard_poll(HidState *hs, uint8_t *buf, int len)
{
    hs->idle_pending = false;
    if (len < 2) {
        return 0;
    }
    hid_keyboard_process_keycode(hs);
    buf[0] = (uint8_t)hs->kbd.modifiers;
    buf[1] = 0;
    int size = len < 8 ? len : 8;
    if (hs->kbd.keys > 6) {
        memset(buf + 2, 0x01, (size_t)(size - 2));
    } else {
        memcpy(buf + 2, hs->kbd.key, (size_t)(size - 2));
    }
    return size;
}

int hid_keyboard_write(HidState *hs, uint8_t *buf, int len)
{
    if (len < 1) {
        return 0;
    }
    hs->kbd.leds = buf[0];
    int ledstate = 0;
    if (buf[0] & 0x01) {
        ledstate |= 0x02;
    }
    if (buf[0] & 0x02) {
        ledstate |= 0x04;
    }
    if (buf[0] & 0x04) {
        ledstate |= 0x01;
    }
    yavo_input_handler_set_leds_mask(hs->handler, ledstate);
    return 1;
}
