// PS/2 keyboard and mouse: scancode sets 1 to 3 with the controller's
// translation, the 3- and 4-byte mouse protocols, and the device command
// sets. The queue holds command replies in front of device data; device
// data is capped at 16 bytes.
#include "hw/input/ps2.h"

#include <stddef.h>

#include <initializer_list>

#include "hw/core/irq.h"
#include "hw/core/resettable.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "ui/input.h"
#include "ui/keycodes.h"
#include "util/log.h"
#include "util/module.h"

// Indexed by the keyboard's own code, giving what the guest reads when the controller translates:
// set 2 code 0x1c becomes 0x1e. ps2_put_keycode looks up key bytes here, and the 0xf0 command in
// ps2_write_keyboard uses it for the set number it reports.
const uint8_t ps2_translate_table[256] = {
    0xff, 0x43, 0x41, 0x3f, 0x3d, 0x3b, 0x3c, 0x58, 0x64, 0x44, 0x42, 0x40, 0x3e, 0x0f, 0x29, 0x59,
    0x65, 0x38, 0x2a, 0x70, 0x1d, 0x10, 0x02, 0x5a, 0x66, 0x71, 0x2c, 0x1f, 0x1e, 0x11, 0x03, 0x5b,
    0x67, 0x2e, 0x2d, 0x20, 0x12, 0x05, 0x04, 0x5c, 0x68, 0x39, 0x2f, 0x21, 0x14, 0x13, 0x06, 0x5d,
    0x69, 0x31, 0x30, 0x23, 0x22, 0x15, 0x07, 0x5e, 0x6a, 0x72, 0x32, 0x24, 0x16, 0x08, 0x09, 0x5f,
    0x6b, 0x33, 0x25, 0x17, 0x18, 0x0b, 0x0a, 0x60, 0x6c, 0x34, 0x35, 0x26, 0x27, 0x19, 0x0c, 0x61,
    0x6d, 0x73, 0x28, 0x74, 0x1a, 0x0d, 0x62, 0x6e, 0x3a, 0x36, 0x1c, 0x1b, 0x75, 0x2b, 0x63, 0x76,
    0x55, 0x56, 0x77, 0x78, 0x79, 0x7a, 0x0e, 0x7b, 0x7c, 0x4f, 0x7d, 0x4b, 0x47, 0x7e, 0x7f, 0x6f,
    0x52, 0x53, 0x50, 0x4c, 0x4d, 0x48, 0x01, 0x45, 0x57, 0x4e, 0x51, 0x4a, 0x37, 0x49, 0x46, 0x54,
    0x80, 0x81, 0x82, 0x41, 0x54, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf,
    0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

namespace {

// Bits of Ps2Keyboard::modifiers. They are never sent to the guest; they choose between the
// sequences of keys 99 and 119. Left and right stay separate because the two Alt keys give
// different sequences.
enum {
    MOD_CTRL_L = 0x01,
    MOD_SHIFT_L = 0x02,
    MOD_ALT_L = 0x04,
    MOD_CTRL_R = 0x08,
    MOD_SHIFT_R = 0x10,
    MOD_ALT_R = 0x20,
};

// Bits of mouse_status, which command 0xe9 returns to the guest as they stand, so the values are
// part of the protocol.
enum {
    MOUSE_STATUS_SCALE21 = 0x10,
    MOUSE_STATUS_ENABLED = 0x20,
    MOUSE_STATUS_REMOTE = 0x40,
};

void ps2_raise_irq(Ps2Device *s)
{
    yavo_set_irq(s->irq, 1);
}

void ps2_lower_irq(Ps2Device *s)
{
    yavo_set_irq(s->irq, 0);
}

// Empties the ring by bookkeeping alone: the bytes stay in data and the interrupt line is not
// touched. A cwptr of -1 means that no command reply is waiting.
void ps2_reset_queue(Ps2Device *s)
{
    Ps2Queue *q = &s->queue;
    q->rptr = 0;
    q->wptr = 0;
    q->cwptr = -1;
    q->count = 0;
}

// Room left under the data cap. count includes unread replies, which ps2_cqueue adds without a
// limit check, so the result can be negative: 16 data bytes and a 3-byte reply give -3. Callers
// must compare with less-than, not test for zero.
int queue_free(Ps2Device *s)
{
    return PS2_QUEUE_SIZE - s->queue.count;
}

// Command replies go in front of unread device data.
void ps2_cqueue(Ps2Device *s, const uint8_t *bytes, int k)
{
    Ps2Queue *q = &s->queue;
    // Stepping rptr back makes room in front of the data without moving it. The mask wraps a
    // negative result, so from rptr 0 a 2-byte reply takes the last two slots of the ring. This
    // needs PS2_BUFFER_SIZE to be a power of two.
    q->rptr = (q->rptr - k) & (PS2_BUFFER_SIZE - 1);
    for (int i = 0; i < k; i++) {
        q->data[(q->rptr + i) & (PS2_BUFFER_SIZE - 1)] = bytes[i];
    }
    // Marks the first byte after the reply, so that ps2_cqueue_reset can drop the reply and
    // ps2_read_data can tell when it has been read.
    q->cwptr = (q->rptr + k) & (PS2_BUFFER_SIZE - 1);
    q->count += k;
    ps2_raise_irq(s);
}

void ps2_cqueue_1(Ps2Device *s, uint8_t b)
{
    ps2_cqueue(s, &b, 1);
}

void ps2_cqueue_2(Ps2Device *s, uint8_t b1, uint8_t b2)
{
    const uint8_t b[] = {b1, b2};
    ps2_cqueue(s, b, 2);
}

void ps2_cqueue_3(Ps2Device *s, uint8_t b1, uint8_t b2, uint8_t b3)
{
    const uint8_t b[] = {b1, b2, b3};
    ps2_cqueue(s, b, 3);
}

// Discards the unread part of a reply and leaves device data in place. If one byte of a 3-byte
// reply has been read, cwptr - rptr is 2, so count falls by 2 and rptr moves to the first data
// byte.
void ps2_cqueue_reset(Ps2Device *s)
{
    Ps2Queue *q = &s->queue;
    if (q->cwptr == -1) {
        return;
    }
    q->count -= (q->cwptr - q->rptr) & (PS2_BUFFER_SIZE - 1);
    q->rptr = q->cwptr;
    q->cwptr = -1;
}

void wake_guest(void)
{
    yavo_system_wakeup_request(WAKEUP_REASON_OTHER, nullptr);
}

// Queues one byte of a key sequence, translated if the controller asked for it. In translated mode
// the release prefix 0xf0 is swallowed and remembered, and the next byte gets bit 7 instead: 0xf0
// 0x1c reaches the guest as 0x9e.
void ps2_put_keycode(Ps2Keyboard *s, int keycode)
{
    Ps2Device *ps = &s->parent_obj;
    wake_guest();
    if (!s->translate) {
        ps2_queue(ps, keycode);
        return;
    }
    if (keycode == 0xf0) {
        s->need_high_bit = true;
        return;
    }
    // A 0xe0 prefix maps to itself. It must come before 0xf0 in a sequence, or the release bit
    // would be spent on the prefix instead of the key byte.
    int code = ps2_translate_table[keycode & 0xff];
    if (s->need_high_bit) {
        code |= 0x80;
        s->need_high_bit = false;
    }
    ps2_queue(ps, code);
}

void put_keycodes(Ps2Keyboard *s, std::initializer_list<int> codes)
{
    for (int c : codes) {
        ps2_put_keycode(s, c);
    }
}

void ps2_set_ledstate(Ps2Keyboard *s, int ledstate)
{
    s->ledstate = ledstate;
    // There is no handler before realize or after unrealize. The state is still stored, so a later
    // read or save sees it.
    if (s->parent_obj.handler) {
        yavo_input_handler_set_leds_mask(s->parent_obj.handler, ledstate);
    }
}

// Defaults shared by the commands 0xf5, 0xf6 and 0xff. It empties the whole queue, so callers must
// queue their reply afterwards. Translation belongs to the controller and is left alone.
void ps2_reset_keyboard(Ps2Keyboard *s)
{
    s->scan_enabled = 1;
    s->scancode_set = 2;
    ps2_reset_queue(&s->parent_obj);
    ps2_set_ledstate(s, 0);
}

// Maps a Linux key code to its modifier bit, or to 0 for a key that is not tracked.
uint32_t modifier_bit(unsigned code)
{
    switch (code) {
    case 29:
        return MOD_CTRL_L;
    case 42:
        return MOD_SHIFT_L;
    case 56:
        return MOD_ALT_L;
    case 97:
        return MOD_CTRL_R;
    case 54:
        return MOD_SHIFT_R;
    case 100:
        return MOD_ALT_R;
    default:
        return 0;
    }
}

// Turns one key event into the bytes of the current scancode set. Modifier state is updated first,
// then the keys with irregular sequences are handled, and the rest go through the map for the set.
void ps2_keyboard_event(DeviceState *dev, YavoConsole *, InputEventRecord *evt)
{
    Ps2Keyboard *s = PS2_KBD_DEVICE(dev);
    unsigned code = evt->code;
    bool down = evt->down;

    // With scanning off the event is dropped before the modifier state is touched.
    if (!s->scan_enabled) {
        return;
    }
    wake_guest();
    uint32_t mod = modifier_bit(code);
    if (mod) {
        if (down) {
            s->modifiers |= mod;
        } else {
            s->modifiers &= ~mod;
        }
    }

    unsigned keycode;
    if (s->scancode_set == 1) {
        // Pause has no release code: the press sends both make and break, and the release sends
        // nothing. With Ctrl held it sends a different sequence.
        if (code == 119) {
            if (down) {
                if (s->modifiers & (MOD_CTRL_L | MOD_CTRL_R)) {
                    put_keycodes(s, {0xe0, 0x46, 0xe0, 0xc6});
                } else {
                    put_keycodes(s, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5});
                }
            }
            return;
        }
        // Print Screen depends on the modifiers, tested in this order: left Alt, right Alt, then
        // Shift or Ctrl, then none. Alt therefore wins when Ctrl is held too. The plain form wraps
        // the key in an extra 0xe0 0x2a, undone in reverse order on release.
        if (code == 99) {
            if (s->modifiers & MOD_ALT_L) {
                down ? put_keycodes(s, {0xb8, 0x38, 0x54}) : put_keycodes(s, {0xd4, 0xb8, 0x38});
            } else if (s->modifiers & MOD_ALT_R) {
                down ? put_keycodes(s, {0xe0, 0xb8, 0xe0, 0x38, 0x54})
                     : put_keycodes(s, {0xd4, 0xe0, 0xb8, 0xe0, 0x38});
            } else if (s->modifiers & (MOD_SHIFT_L | MOD_CTRL_L | MOD_SHIFT_R | MOD_CTRL_R)) {
                down ? put_keycodes(s, {0xe0, 0x37}) : put_keycodes(s, {0xe0, 0xb7});
            } else {
                down ? put_keycodes(s, {0xe0, 0x2a, 0xe0, 0x37}) : put_keycodes(s, {0xe0, 0xb7, 0xe0, 0xaa});
            }
            return;
        }
        // These two keys report a press but no release.
        if ((code == 122 || code == 123) && !down) {
            return;
        }
        // Zero means that the set has no code for this key, and control falls through to the log
        // line at the end.
        keycode = input_map_get(yavo_input_map_linux_to_atset1, yavo_input_map_linux_to_atset1_len, code);
        if (keycode) {
            // A high byte in the map value is a prefix to send first. In set 1 a release is bit 7
            // of the key byte, so 0xe01c gives 0xe0 0x1c on press and 0xe0 0x9c on release.
            if (keycode & 0xff00) {
                ps2_put_keycode(s, keycode >> 8);
            }
            ps2_put_keycode(s, (keycode & 0xff) | (down ? 0 : 0x80));
            return;
        }
    } else if (s->scancode_set == 2) {
        // The same special cases as in set 1, spelled in set 2, where a release is the prefix 0xf0
        // rather than bit 7. With translation on, ps2_put_keycode folds that prefix into the
        // following byte.
        if (code == 119) {
            if (down) {
                if (s->modifiers & (MOD_CTRL_L | MOD_CTRL_R)) {
                    put_keycodes(s, {0xe0, 0x7e, 0xe0, 0xf0, 0x7e});
                } else {
                    put_keycodes(s, {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77});
                }
            }
            return;
        }
        if (code == 99) {
            if (s->modifiers & MOD_ALT_L) {
                down ? put_keycodes(s, {0xf0, 0x11, 0x11, 0x84}) : put_keycodes(s, {0xf0, 0x84, 0xf0, 0x11, 0x11});
            } else if (s->modifiers & MOD_ALT_R) {
                down ? put_keycodes(s, {0xe0, 0xf0, 0x11, 0xe0, 0x11, 0x84})
                     : put_keycodes(s, {0xf0, 0x84, 0xe0, 0xf0, 0x11, 0xe0, 0x11});
            } else if (s->modifiers & (MOD_SHIFT_L | MOD_CTRL_L | MOD_SHIFT_R | MOD_CTRL_R)) {
                down ? put_keycodes(s, {0xe0, 0x7c}) : put_keycodes(s, {0xe0, 0xf0, 0x7c});
            } else {
                down ? put_keycodes(s, {0xe0, 0x12, 0xe0, 0x7c})
                     : put_keycodes(s, {0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12});
            }
            return;
        }
        if ((code == 122 || code == 123) && !down) {
            return;
        }
        keycode = input_map_get(yavo_input_map_linux_to_atset2, yavo_input_map_linux_to_atset2_len, code);
        if (keycode) {
            if (keycode & 0xff00) {
                ps2_put_keycode(s, keycode >> 8);
            }
            // The release prefix goes between 0xe0 and the key byte. A map value of 0xe05a is
            // released as 0xe0 0xf0 0x5a.
            if (!down) {
                ps2_put_keycode(s, 0xf0);
            }
            ps2_put_keycode(s, keycode & 0xff);
            return;
        }
    } else {
        // Set 3 has no prefixed codes and no modifier-dependent sequences here, so the low byte of
        // the map value is enough, after 0xf0 on release.
        keycode = input_map_get(yavo_input_map_linux_to_atset3, yavo_input_map_linux_to_atset3_len, code);
        if (keycode) {
            if (!down) {
                ps2_put_keycode(s, 0xf0);
            }
            ps2_put_keycode(s, keycode & 0xff);
            return;
        }
    }
    yavo_log_mask(LOG_UNIMP, "ps2: ignoring key %u\n", code);
}

int clamp(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Queues one movement packet from the accumulators and subtracts just what the packet carries, so
// a large move is spread over several calls: dx 300 goes out as 127, 127 and 46. Returns false,
// with nothing changed, if the packet does not fit.
bool ps2_mouse_send_packet(Ps2Mouse *s)
{
    Ps2Device *ps = &s->parent_obj;
    // Types 3 and 4 add a fourth byte for the wheel. Checking for the full length first keeps a
    // partial packet out of the queue, which would put the guest out of step with packet
    // boundaries.
    int needed = (s->mouse_type == 3 || s->mouse_type == 4) ? 4 : 3;
    if (queue_free(ps) < needed) {
        return false;
    }
    int dx1 = clamp(s->mouse_dx, -127, 127);
    int dy1 = clamp(s->mouse_dy, -127, 127);
    // Bit 3 is set in every first byte, 0x10 and 0x20 are the signs of dx and dy, and the low
    // three bits are the buttons. With dx -5, dy 0 and no buttons the packet starts 0x18 0xfb
    // 0x00.
    int b = 0x08 | (dx1 < 0 ? 0x10 : 0) | (dy1 < 0 ? 0x20 : 0) | (s->mouse_buttons & 0x07);
    ps2_queue_noirq(ps, b);
    ps2_queue_noirq(ps, dx1 & 0xff);
    ps2_queue_noirq(ps, dy1 & 0xff);
    if (s->mouse_type == 3) {
        int dz1 = clamp(s->mouse_dz, -127, 127);
        ps2_queue_noirq(ps, dz1 & 0xff);
        s->mouse_dz -= dz1;
        // This protocol cannot carry the horizontal wheel. Left in place, the value would keep
        // ps2_mouse_sync sending packets until the queue was full.
        s->mouse_dw = 0;
    } else if (s->mouse_type == 4) {
        // The fourth byte holds one wheel at a time, and the horizontal one goes first, marked by
        // 0x40 with six signed bits: dw -1 gives 0x7f. A pending dz waits for a later packet.
        if (s->mouse_dw) {
            int dw1 = clamp(s->mouse_dw, -31, 31);
            ps2_queue_noirq(ps, (dw1 & 0x3f) | 0x40);
            s->mouse_dw -= dw1;
        } else {
            // The vertical wheel gets four signed bits, and the side and extra buttons move from
            // 0x18 to 0x30. dz -1 with the side button down gives 0x1f.
            int dz1 = clamp(s->mouse_dz, -7, 7);
            ps2_queue_noirq(ps, (dz1 & 0x0f) | ((s->mouse_buttons & 0x18) << 1));
            s->mouse_dz -= dz1;
        }
    } else {
        s->mouse_dz = 0;
        s->mouse_dw = 0;
    }
    // Raised once for the finished packet; the bytes above were queued without touching the line.
    ps2_raise_irq(ps);
    s->mouse_dx -= dx1;
    s->mouse_dy -= dy1;
    return true;
}

// Accumulators saturate rather than wrap whatever the events carry.
int32_t add_sat(int32_t acc, int64_t delta)
{
    // The sum is made in 64 bits so it can be compared before narrowing: INT32_MAX plus 1 stays
    // INT32_MAX.
    int64_t v = (int64_t)acc + delta;
    return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

// Collects movement, wheel steps and buttons without sending anything; ps2_mouse_sync turns them
// into packets. Events that arrive while reporting is disabled are lost, not saved up.
void ps2_mouse_event(DeviceState *dev, YavoConsole *, InputEventRecord *evt)
{
    // The low three bits are in the order of the first packet byte, and 0x08 and 0x10 are reported
    // just by type 4. Wheel directions have no bit, including the two not listed, which default to
    // 0.
    static const uint8_t bmap[INPUT_BUTTON_COUNT] = {
        [INPUT_BUTTON_LEFT] = 0x01,  [INPUT_BUTTON_MIDDLE] = 0x04, [INPUT_BUTTON_RIGHT] = 0x02,
        [INPUT_BUTTON_WHEEL_UP] = 0, [INPUT_BUTTON_WHEEL_DOWN] = 0, [INPUT_BUTTON_SIDE] = 0x08,
        [INPUT_BUTTON_EXTRA] = 0x10,
    };
    Ps2Mouse *s = PS2_MOUSE_DEVICE(dev);
    if (!(s->mouse_status & MOUSE_STATUS_ENABLED)) {
        return;
    }
    switch (evt->type) {
    case INPUT_KIND_REL:
        if (evt->code == INPUT_AXIS_X) {
            s->mouse_dx = add_sat(s->mouse_dx, evt->value);
        } else if (evt->code == INPUT_AXIS_Y) {
            // PS/2 counts upward movement as positive, the reverse of the input events, so a value
            // of 5 is accumulated as -5.
            s->mouse_dy = add_sat(s->mouse_dy, -evt->value);
        }
        break;
    case INPUT_KIND_BTN:
        // Keeps an unknown button code from indexing past the end of bmap.
        if (evt->code >= INPUT_BUTTON_COUNT) {
            break;
        }
        // A wheel step arrives as a button press and counts once; its release clears a zero mask
        // and changes nothing.
        if (evt->down) {
            s->mouse_buttons |= bmap[evt->code];
            switch (evt->code) {
            case INPUT_BUTTON_WHEEL_UP:
                s->mouse_dz--;
                break;
            case INPUT_BUTTON_WHEEL_DOWN:
                s->mouse_dz++;
                break;
            case INPUT_BUTTON_WHEEL_RIGHT:
                s->mouse_dw--;
                break;
            case INPUT_BUTTON_WHEEL_LEFT:
                s->mouse_dw++;
                break;
            default:
                break;
            }
        } else {
            s->mouse_buttons &= ~bmap[evt->code];
        }
        break;
    default:
        break;
    }
}

// Ends a group of input events by sending what has accumulated.
void ps2_mouse_sync(DeviceState *dev)
{
    Ps2Mouse *s = PS2_MOUSE_DEVICE(dev);
    if (!(s->mouse_status & MOUSE_STATUS_ENABLED)) {
        return;
    }
    // A held button wakes the guest; movement alone does not.
    if (s->mouse_buttons) {
        wake_guest();
    }
    // In remote mode the movement stays in the accumulators until the guest polls with 0xeb.
    if (s->mouse_status & MOUSE_STATUS_REMOTE) {
        return;
    }
    // The first packet goes out even with no movement, which is how a plain button change is
    // reported. The loop ends when the accumulators are empty or the queue is full, and any
    // remainder waits for the next sync.
    while (ps2_mouse_send_packet(s)) {
        if (!s->mouse_dx && !s->mouse_dy && !s->mouse_dz && !s->mouse_dw) {
            break;
        }
    }
}

// The keyboard needs no sync callback because each key event is queued at once.
const InputHandlerOps ps2_keyboard_handler = {"YAVO PS/2 Keyboard", INPUT_EVENT_MASK_KEY, ps2_keyboard_event,
                                              nullptr};
const InputHandlerOps ps2_mouse_handler = {"YAVO PS/2 Mouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
                                           ps2_mouse_event, ps2_mouse_sync};

// Protocol defaults for the commands 0xf6 and 0xff. Just the full reset, with empty_queue true,
// forgets the negotiated mouse type and clears the queue, so its reply must be queued after this
// call.
void ps2_mouse_reset_values(Ps2Mouse *s, bool empty_queue)
{
    s->mouse_sample_rate = 100;
    s->mouse_resolution = 2;
    s->mouse_status = 0;
    if (empty_queue) {
        s->mouse_type = 0;
        ps2_reset_queue(&s->parent_obj);
    }
}

// ---- life cycle and saved state ----

void ps2_device_init(Object *obj)
{
    Ps2Device *s = PS2_DEVICE(obj);
    ydev_init_gpio_out(DEVICE(obj), &s->irq, 1);
}

// Base reset for both devices. A write_cmd of -1 means the next byte written is a command, not a
// parameter.
void ps2_common_reset_hold(Object *obj, ResetType)
{
    Ps2Device *s = PS2_DEVICE(obj);
    s->write_cmd = -1;
    ps2_reset_queue(s);
}

// The hold phase emptied the queue without touching the line, so a level left from before the
// reset is dropped here.
void ps2_common_reset_exit(Object *obj, ResetType)
{
    ps2_lower_irq(PS2_DEVICE(obj));
}

// Filled in by the class initialisers with the hold handler they replace, so that the derived
// handlers can run the base one first.
ResettablePhases ps2_kbd_parent_phases;
ResettablePhases ps2_mouse_parent_phases;

// Runs the base hold, then sets the keyboard state. Translation ends up off, so the controller has
// to enable it again through ps2_keyboard_set_translation.
void ps2_kbd_reset_hold(Object *obj, ResetType type)
{
    Ps2Keyboard *s = PS2_KBD_DEVICE(obj);
    if (ps2_kbd_parent_phases.hold) {
        ps2_kbd_parent_phases.hold(obj, type);
    }
    s->scan_enabled = 1;
    s->translate = 0;
    s->scancode_set = 2;
    s->modifiers = 0;
}

// Clears everything, including pending movement and buttons. Sample rate and resolution become 0
// here, whereas the reset command sets them to 100 and 2.
void ps2_mouse_reset_hold(Object *obj, ResetType type)
{
    Ps2Mouse *s = PS2_MOUSE_DEVICE(obj);
    if (ps2_mouse_parent_phases.hold) {
        ps2_mouse_parent_phases.hold(obj, type);
    }
    s->mouse_status = 0;
    s->mouse_resolution = 0;
    s->mouse_sample_rate = 0;
    s->mouse_wrap = 0;
    s->mouse_type = 0;
    s->mouse_detect_state = 0;
    s->mouse_dx = s->mouse_dy = s->mouse_dz = s->mouse_dw = 0;
    s->mouse_buttons = 0;
}

void ps2_kbd_realize(DeviceState *dev, Error **)
{
    PS2_DEVICE(dev)->handler = yavo_input_handler_register(dev, &ps2_keyboard_handler);
}

void ps2_mouse_realize(DeviceState *dev, Error **)
{
    PS2_DEVICE(dev)->handler = yavo_input_handler_register(dev, &ps2_mouse_handler);
}

void ps2_unrealize(DeviceState *dev)
{
    Ps2Device *s = PS2_DEVICE(dev);
    if (s->handler) {
        yavo_input_handler_unregister(s->handler);
        // Cleared so that ps2_set_ledstate does not use a handler that is no longer registered.
        s->handler = nullptr;
    }
}

// A loaded queue is made consistent whatever the stream held: replies at
// most 8 bytes, device data at most 16, pointers inside the ring.
void ps2_common_post_load(Ps2Device *s)
{
    Ps2Queue *q = &s->queue;
    int ccount = 0;
    // The reply length is the distance from rptr to cwptr around the ring. It is worked out before
    // either pointer is changed.
    if (q->cwptr != -1) {
        ccount = (q->cwptr - q->rptr) & (PS2_BUFFER_SIZE - 1);
        if (ccount > PS2_QUEUE_HEADROOM) {
            ccount = PS2_QUEUE_HEADROOM;
        }
    }
    // count covers replies and data together, so it must lie between ccount and ccount + 16. With
    // a 2-byte reply, a loaded count of 40 becomes 18.
    if (q->count < ccount) {
        q->count = ccount;
    } else if (q->count > ccount + PS2_QUEUE_SIZE) {
        q->count = ccount + PS2_QUEUE_SIZE;
    }
    q->rptr &= PS2_BUFFER_SIZE - 1;
    // The write pointer is rebuilt from rptr and count, so its loaded value does not matter. rptr
    // has to be masked first.
    q->wptr = (q->rptr + q->count) & (PS2_BUFFER_SIZE - 1);
    q->cwptr = ccount ? (q->rptr + ccount) & (PS2_BUFFER_SIZE - 1) : -1;
}

int ps2_kbd_post_load(void *opaque, int version_id)
{
    Ps2Keyboard *s = static_cast<Ps2Keyboard *>(opaque);
    // A version 2 stream leaves the keyboard in set 2, whatever scancode_set held before.
    if (version_id == 2) {
        s->scancode_set = 2;
    }
    // Without this, ps2_keyboard_event would treat any value other than 1 or 2 as set 3.
    if (s->scancode_set < 1 || s->scancode_set > 3) {
        s->scancode_set = 2;
    }
    ps2_common_post_load(&s->parent_obj);
    return 0;
}

int ps2_mouse_post_load(void *opaque, int)
{
    ps2_common_post_load(&static_cast<Ps2Mouse *>(opaque)->parent_obj);
    return 0;
}

// Saved for both devices. The reply marker cwptr is not here; the keyboard sends it in a
// subsection of its own when it is in use.
const SavedStateField ps2_common_fields[] = {
    vmstate_field("write_cmd", offsetof(Ps2Device, write_cmd), 4, &vmstate_info_int32),
    vmstate_field("queue.rptr", offsetof(Ps2Device, queue.rptr), 4, &vmstate_info_int32),
    vmstate_field("queue.wptr", offsetof(Ps2Device, queue.wptr), 4, &vmstate_info_int32),
    vmstate_field("queue.count", offsetof(Ps2Device, queue.count), 4, &vmstate_info_int32),
    vmstate_field("queue.data", offsetof(Ps2Device, queue.data), PS2_BUFFER_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ps2_common = {
    .name = "PS2 Common State",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = ps2_common_fields,
};

// Builds a field whose contents are described by another description; members not set here stay
// zero.
SavedStateField nested_field(const char *name, size_t offset, size_t size, const SavedStateDescription *d)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.flags = VMS_NESTED;
    f.nested = d;
    return f;
}

// The subsection is left out of the stream while all LEDs are off.
bool ps2_kbd_ledstate_needed(void *opaque)
{
    return static_cast<Ps2Keyboard *>(opaque)->ledstate != 0;
}

// Loading fills in the number alone, so it is passed on to the input handler to make the host's
// indicators match.
int ps2_kbd_ledstate_post_load(void *opaque, int)
{
    Ps2Keyboard *s = static_cast<Ps2Keyboard *>(opaque);
    ps2_set_ledstate(s, s->ledstate);
    return 0;
}

const SavedStateField ps2_kbd_ledstate_fields[] = {
    vmstate_field("ledstate", offsetof(Ps2Keyboard, ledstate), 4, &vmstate_info_int32),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_ps2_keyboard_ledstate = {
    .name = "ps2kbd/ledstate",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = ps2_kbd_ledstate_post_load,
    .needed = ps2_kbd_ledstate_needed,
    .fields = ps2_kbd_ledstate_fields,
};

// Needed when a 0xf0 has been swallowed and its key byte has not come yet; otherwise the release
// would turn into a press after loading.
bool ps2_kbd_need_high_bit_needed(void *opaque)
{
    return static_cast<Ps2Keyboard *>(opaque)->need_high_bit;
}

const SavedStateField ps2_kbd_need_high_bit_fields[] = {
    vmstate_field("need_high_bit", offsetof(Ps2Keyboard, need_high_bit), 1, &vmstate_info_bool),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_ps2_keyboard_need_high_bit = {
    .name = "ps2kbd/need_high_bit",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ps2_kbd_need_high_bit_needed,
    .fields = ps2_kbd_need_high_bit_fields,
};

// Needed while a reply is partly or wholly unread, so that the loaded keyboard can still tell
// reply bytes from key data.
bool ps2_kbd_cqueue_needed(void *opaque)
{
    return static_cast<Ps2Keyboard *>(opaque)->parent_obj.queue.cwptr != -1;
}

const SavedStateField ps2_kbd_cqueue_fields[] = {
    vmstate_field("parent_obj.queue.cwptr", offsetof(Ps2Keyboard, parent_obj.queue.cwptr), 4, &vmstate_info_int32),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_ps2_keyboard_cqueue = {
    .name = "ps2kbd/command_reply_queue",
    .version_id = 0,
    .minimum_version_id = 0,
    .needed = ps2_kbd_cqueue_needed,
    .fields = ps2_kbd_cqueue_fields,
};

const SavedStateField ps2_kbd_fields[] = {
    nested_field("parent_obj", offsetof(Ps2Keyboard, parent_obj), sizeof(Ps2Device), &vmstate_ps2_common),
    vmstate_field("scan_enabled", offsetof(Ps2Keyboard, scan_enabled), 4, &vmstate_info_int32),
    vmstate_field("translate", offsetof(Ps2Keyboard, translate), 4, &vmstate_info_int32),
    vmstate_field("scancode_set", offsetof(Ps2Keyboard, scancode_set), 4, &vmstate_info_int32, VMS_SCALAR, 3),
    vmstate_end_of_fields(),
};
// The list ends with a null pointer.
const SavedStateDescription *const ps2_kbd_subsections[] = {
    &vmstate_ps2_keyboard_ledstate, &vmstate_ps2_keyboard_need_high_bit, &vmstate_ps2_keyboard_cqueue, nullptr};
const SavedStateDescription vmstate_ps2_keyboard = {
    .name = "ps2kbd",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = ps2_kbd_post_load,
    .fields = ps2_kbd_fields,
    .subsections = ps2_kbd_subsections,
};

const SavedStateField ps2_mouse_fields[] = {
    nested_field("parent_obj", offsetof(Ps2Mouse, parent_obj), sizeof(Ps2Device), &vmstate_ps2_common),
    vmstate_field("mouse_status", offsetof(Ps2Mouse, mouse_status), 1, &vmstate_info_uint8),
    vmstate_field("mouse_resolution", offsetof(Ps2Mouse, mouse_resolution), 1, &vmstate_info_uint8),
    vmstate_field("mouse_sample_rate", offsetof(Ps2Mouse, mouse_sample_rate), 1, &vmstate_info_uint8),
    vmstate_field("mouse_wrap", offsetof(Ps2Mouse, mouse_wrap), 1, &vmstate_info_uint8),
    vmstate_field("mouse_type", offsetof(Ps2Mouse, mouse_type), 1, &vmstate_info_uint8),
    vmstate_field("mouse_detect_state", offsetof(Ps2Mouse, mouse_detect_state), 1, &vmstate_info_uint8),
    vmstate_field("mouse_dx", offsetof(Ps2Mouse, mouse_dx), 4, &vmstate_info_int32),
    vmstate_field("mouse_dy", offsetof(Ps2Mouse, mouse_dy), 4, &vmstate_info_int32),
    vmstate_field("mouse_dz", offsetof(Ps2Mouse, mouse_dz), 4, &vmstate_info_int32),
    vmstate_field("mouse_buttons", offsetof(Ps2Mouse, mouse_buttons), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_ps2_mouse = {
    .name = "ps2mouse",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = ps2_mouse_post_load,
    .fields = ps2_mouse_fields,
};

// Installs the reset phases both devices inherit. The keyboard and mouse classes override hold and
// chain back to this one.
void ps2_device_class_init(ObjectClass *klass, void *)
{
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    rc->phases.hold = ps2_common_reset_hold;
    rc->phases.exit = ps2_common_reset_exit;
    DEVICE_CLASS(klass)->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

void ps2_kbd_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = ps2_kbd_realize;
    dc->unrealize = ps2_unrealize;
    dc->vmsd = &vmstate_ps2_keyboard;
    // Supplies a new hold handler alone and keeps the previous phases in ps2_kbd_parent_phases,
    // which ps2_kbd_reset_hold calls.
    resettable_class_set_parent_phases(RESETTABLE_CLASS(klass), nullptr, ps2_kbd_reset_hold, nullptr,
                                       &ps2_kbd_parent_phases);
}

void ps2_mouse_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = ps2_mouse_realize;
    dc->unrealize = ps2_unrealize;
    dc->vmsd = &vmstate_ps2_mouse;
    resettable_class_set_parent_phases(RESETTABLE_CLASS(klass), nullptr, ps2_mouse_reset_hold, nullptr,
                                       &ps2_mouse_parent_phases);
}

// The base type is abstract and owns the interrupt output; the keyboard and mouse add their state,
// save format and reset on top of it.
const TypeDescriptor ps2_types[] = {
    {.name = TYPE_PS2_DEVICE, .parent = TYPE_SYS_BUS_DEVICE, .instance_size = sizeof(Ps2Device),
     .instance_init = ps2_device_init, .abstract = true, .class_init = ps2_device_class_init},
    {.name = TYPE_PS2_KBD_DEVICE, .parent = TYPE_PS2_DEVICE, .instance_size = sizeof(Ps2Keyboard),
     .class_init = ps2_kbd_class_init},
    {.name = TYPE_PS2_MOUSE_DEVICE, .parent = TYPE_PS2_DEVICE, .instance_size = sizeof(Ps2Mouse),
     .class_init = ps2_mouse_class_init},
};

void ps2_register_types(void)
{
    for (const TypeDescriptor &t : ps2_types) {
        type_register_static(&t);
    }
}

}  // namespace

type_init(ps2_register_types)

// ---- the queue and the controller's side ----

void ps2_queue_noirq(Ps2Device *s, int b)
{
    Ps2Queue *q = &s->queue;
    // Drops the byte when the queue is at its cap. Unread replies count towards the cap, so they
    // reduce the room for new data.
    if (q->count >= PS2_QUEUE_SIZE) {
        return;
    }
    q->data[q->wptr] = (uint8_t)b;
    q->wptr = (q->wptr + 1) & (PS2_BUFFER_SIZE - 1);
    q->count++;
}

void ps2_queue(Ps2Device *s, int b)
{
    // Checked here as well so that a dropped byte does not raise the interrupt.
    if (queue_free(s) < 1) {
        return;
    }
    ps2_queue_noirq(s, b);
    ps2_raise_irq(s);
}

void ps2_queue_2(Ps2Device *s, int b1, int b2)
{
    // Both bytes or neither: a half-queued reply would be misread by the guest. The 3- and 4-byte
    // versions follow the same rule.
    if (queue_free(s) < 2) {
        return;
    }
    ps2_queue_noirq(s, b1);
    ps2_queue_noirq(s, b2);
    ps2_raise_irq(s);
}

void ps2_queue_3(Ps2Device *s, int b1, int b2, int b3)
{
    if (queue_free(s) < 3) {
        return;
    }
    ps2_queue_noirq(s, b1);
    ps2_queue_noirq(s, b2);
    ps2_queue_noirq(s, b3);
    ps2_raise_irq(s);
}

void ps2_queue_4(Ps2Device *s, int b1, int b2, int b3, int b4)
{
    if (queue_free(s) < 4) {
        return;
    }
    ps2_queue_noirq(s, b1);
    ps2_queue_noirq(s, b2);
    ps2_queue_noirq(s, b3);
    ps2_queue_noirq(s, b4);
    ps2_raise_irq(s);
}

bool ps2_queue_empty(Ps2Device *s)
{
    return s->queue.count == 0;
}

// Takes the next byte for the guest, replies first because they sit in front of the data.
uint32_t ps2_read_data(Ps2Device *s)
{
    Ps2Queue *q = &s->queue;
    if (q->count == 0) {
        // The last byte again.
        return q->data[(q->rptr - 1) & (PS2_BUFFER_SIZE - 1)];
    }
    uint32_t val = q->data[q->rptr];
    q->rptr = (q->rptr + 1) & (PS2_BUFFER_SIZE - 1);
    q->count--;
    // The reply has been read to its end, so the next command has nothing to discard. While cwptr
    // is -1 this cannot match, since rptr is never negative.
    if (q->rptr == q->cwptr) {
        q->cwptr = -1;
    }
    // The line drops even if more bytes wait and is then raised again, which gives a fresh edge
    // for each byte.
    ps2_lower_irq(s);
    if (q->count) {
        ps2_raise_irq(s);
    }
    return val;
}

// Affects bytes queued from now on; those already in the queue keep the form they had.
void ps2_keyboard_set_translation(Ps2Keyboard *s, int mode)
{
    s->translate = mode;
}

// Handles a byte from the guest, either a command or the parameter of the command kept in
// write_cmd. Replies go through ps2_cqueue, so they overtake unread key data and skip translation.
void ps2_write_keyboard(Ps2Keyboard *s, int val)
{
    Ps2Device *ps = &s->parent_obj;
    // A new byte cancels what is left of the previous reply, so the guest does not take old bytes
    // for the new answer.
    ps2_cqueue_reset(ps);
    switch (ps->write_cmd) {
    // Any write_cmd value without a case of its own is treated like -1, so the byte counts as a
    // command.
    default:
    case -1:
        switch (val) {
        case 0x00:
            ps2_cqueue_1(ps, 0xfa);
            break;
        // These commands take one parameter. The acknowledgement goes out now, and write_cmd sends
        // the next byte to the matching case below.
        case 0xed:
        case 0xf0:
        case 0xf3:
        case 0xfc:
            ps->write_cmd = val;
            ps2_cqueue_1(ps, 0xfa);
            break;
        case 0xee:
            ps2_cqueue_1(ps, 0xee);
            break;
        case 0xf2:
            // Replies are not translated on their way out, so the second ID byte is chosen here:
            // 0x41 is the table's entry for 0x83.
            ps2_cqueue_3(ps, 0xfa, 0xab, s->translate ? 0x41 : 0x83);
            break;
        case 0xf4:
            s->scan_enabled = 1;
            ps2_cqueue_1(ps, 0xfa);
            break;
        case 0xf5:
            ps2_reset_keyboard(s);
            // Must follow ps2_reset_keyboard, which turns scanning on.
            s->scan_enabled = 0;
            ps2_cqueue_1(ps, 0xfa);
            break;
        case 0xf6:
            ps2_reset_keyboard(s);
            s->scan_enabled = 1;
            ps2_cqueue_1(ps, 0xfa);
            break;
        case 0xfa:
            ps2_cqueue_1(ps, 0xfa);
            break;
        case 0xff:
            ps2_reset_keyboard(s);
            ps2_cqueue_2(ps, 0xfa, 0xaa);
            break;
        default:
            ps2_cqueue_1(ps, 0xfe);
            break;
        }
        break;
    // The parameter is acknowledged and otherwise ignored.
    case 0xf3:
    case 0xfc:
        ps2_cqueue_1(ps, 0xfa);
        ps->write_cmd = -1;
        break;
    case 0xf0:
        // Zero asks for the current set, and the answer is translated by hand: set 2 reads as 0x41
        // with translation on and as 2 without. Values 1 to 3 select a set, and anything else is
        // answered with 0xfe.
        if (val == 0) {
            int set = s->scancode_set;
            ps2_cqueue_2(ps, 0xfa, s->translate ? ps2_translate_table[set & 0xff] : set);
        } else if (val >= 1 && val <= 3) {
            s->scancode_set = val;
            ps2_cqueue_1(ps, 0xfa);
        } else {
            ps2_cqueue_1(ps, 0xfe);
        }
        ps->write_cmd = -1;
        break;
    case 0xed:
        ps2_set_ledstate(s, val);
        ps2_cqueue_1(ps, 0xfa);
        ps->write_cmd = -1;
        break;
    }
}

// Handles a byte from the guest in three steps: a parameter that is due, then wrap mode, then a
// command. Unlike the keyboard's, these replies join the end of the queue behind any movement data
// and are subject to its cap.
void ps2_write_mouse(Ps2Mouse *s, int val)
{
    Ps2Device *ps = &s->parent_obj;
    switch (ps->write_cmd) {
    case 0xf3:
        // Besides being stored, the rates form a knock that unlocks the wheel protocols: 200, 100,
        // 80 selects type 3 and 200, 200, 80 selects type 4. mouse_detect_state remembers how far
        // the guest has got.
        s->mouse_sample_rate = (uint8_t)val;
        switch (s->mouse_detect_state) {
        default:
        case 0:
            if (val == 200) {
                s->mouse_detect_state = 1;
            }
            break;
        case 1:
            // State 2 waits for the 80 of type 3 and state 3 for the 80 of type 4. Any other rate
            // starts the detection over.
            s->mouse_detect_state = val == 100 ? 2 : val == 200 ? 3 : 0;
            break;
        case 2:
            if (val == 80) {
                s->mouse_type = 3;
            }
            s->mouse_detect_state = 0;
            break;
        case 3:
            if (val == 80) {
                s->mouse_type = 4;
            }
            s->mouse_detect_state = 0;
            break;
        }
        ps2_queue(ps, 0xfa);
        ps->write_cmd = -1;
        return;
    case 0xe8:
        s->mouse_resolution = (uint8_t)val;
        ps2_queue(ps, 0xfa);
        ps->write_cmd = -1;
        return;
    default:
        break;
    }
    // In wrap mode bytes are echoed instead of obeyed, apart from 0xec, which ends the mode, and
    // 0xff, which goes on to the command switch.
    if (s->mouse_wrap) {
        if (val == 0xec) {
            s->mouse_wrap = 0;
            ps2_queue(ps, 0xfa);
            return;
        }
        if (val != 0xff) {
            ps2_queue(ps, val);
            return;
        }
    }
    switch (val) {
    case 0xe6:
        s->mouse_status &= ~MOUSE_STATUS_SCALE21;
        ps2_queue(ps, 0xfa);
        break;
    case 0xe7:
        s->mouse_status |= MOUSE_STATUS_SCALE21;
        ps2_queue(ps, 0xfa);
        break;
    // The parameter arrives with the next write and is handled at the top of this function.
    case 0xe8:
    case 0xf3:
        ps->write_cmd = val;
        ps2_queue(ps, 0xfa);
        break;
    case 0xe9:
        ps2_queue_4(ps, 0xfa, s->mouse_status, s->mouse_resolution, s->mouse_sample_rate);
        break;
    case 0xea:
        s->mouse_status &= ~MOUSE_STATUS_REMOTE;
        ps2_queue(ps, 0xfa);
        break;
    case 0xeb:
        ps2_queue(ps, 0xfa);
        // Polling sends a packet even without movement, after the acknowledgement. One packet is
        // sent per poll, so movement beyond its range waits for the next one.
        ps2_mouse_send_packet(s);
        break;
    case 0xee:
        s->mouse_wrap = 1;
        ps2_queue(ps, 0xfa);
        break;
    case 0xf0:
        s->mouse_status |= MOUSE_STATUS_REMOTE;
        ps2_queue(ps, 0xfa);
        break;
    case 0xf2:
        // The ID is the mouse type itself: 0 until a knock sequence has succeeded, then 3 or 4.
        // The guest reads it to learn whether packets have a fourth byte.
        ps2_queue_2(ps, 0xfa, s->mouse_type);
        break;
    case 0xf4:
        s->mouse_status |= MOUSE_STATUS_ENABLED;
        ps2_queue(ps, 0xfa);
        break;
    case 0xf5:
        s->mouse_status &= ~MOUSE_STATUS_ENABLED;
        ps2_queue(ps, 0xfa);
        break;
    case 0xf6:
        // Leaves the mouse type and the queued bytes alone, so the acknowledgement follows any
        // data still unread.
        ps2_mouse_reset_values(s, false);
        ps2_queue(ps, 0xfa);
        break;
    case 0xff:
        // The queue is cleared before the reply goes in, which also guarantees room for its three
        // bytes.
        ps2_mouse_reset_values(s, true);
        ps2_queue_3(ps, 0xfa, 0xaa, 0x00);
        break;
    default:
        break;
    }
}

// Adds one unit of horizontal movement and syncs, producing a packet without real input. With
// reporting disabled or in remote mode the sync sends nothing and the unit stays in the
// accumulator.
void ps2_mouse_fake_event(Ps2Mouse *s)
{
    s->mouse_dx = add_sat(s->mouse_dx, 1);
    ps2_mouse_sync(DEVICE(s));
}
