// The keyboard state a display back end keeps: which keys are down and the
// modifiers they make, with the keys forwarded to a graphic console.
#include <string.h>

#include <glib.h>

#include "ui/console.h"
#include "ui/input.h"
#include "ui/keymaps.h"

namespace {

// Tracks held keys as a bitmap, derives a modifier mask from them and forwards accepted changes to
// a graphic console. Changes run through ykbd_state_key_event, which updates the bitmap before the
// modifiers and forwards last. Lifting all keys and switching consoles reuse that path, so both
// keep bitmap, mask and guest in step. The caller owns the state from init to free.
constexpr unsigned kKeys = 768;

// Linux key codes of the modifier keys.
constexpr unsigned kLeftShift = 42, kRightShift = 54, kLeftCtrl = 29, kRightCtrl = 97, kLeftAlt = 56,
                   kRightAlt = 100, kCapsLock = 58, kNumLock = 69;

}  // namespace

struct YKbdState {
    // May be null or a text console; keys are then still tracked but not forwarded.
    YavoConsole *con;
    int key_delay_ms;
    // 768 divides evenly by 32 and 64; a limit that did not would lose its last keys to rounding.
    unsigned long keys[kKeys / (8 * sizeof(unsigned long))];
    uint32_t mods;
};

namespace {

bool key_down(const YKbdState *kbd, unsigned code)
{
    const unsigned bits = 8 * sizeof(unsigned long);
    // The caller must keep code below kKeys. With 64-bit words, code 97 is bit 33 of word 1.
    return (kbd->keys[code / bits] >> (code % bits)) & 1;
}

void set_key(YKbdState *kbd, unsigned code, bool down)
{
    const unsigned bits = 8 * sizeof(unsigned long);
    unsigned long bit = 1ul << (code % bits);
    if (down) {
        kbd->keys[code / bits] |= bit;
    } else {
        kbd->keys[code / bits] &= ~bit;
    }
}

void set_modifier(YKbdState *kbd, YKbdModifier mod, bool on)
{
    if (on) {
        kbd->mods |= 1u << mod;
    } else {
        kbd->mods &= ~(1u << mod);
    }
}

}  // namespace

YKbdState *ykbd_state_init(YavoConsole *con)
{
    YKbdState *kbd = g_new0(YKbdState, 1);
    kbd->con = con;
    return kbd;
}

void ykbd_state_free(YKbdState *kbd) { g_free(kbd); }

void ykbd_state_key_event(YKbdState *kbd, unsigned code, bool down)
{
    if (code >= kKeys) {
        return;
    }
    // A release of a key that is not down is dropped; a press of one that
    // is goes through again (auto-repeat).
    if (!down && !key_down(kbd, code)) {
        return;
    }
    set_key(kbd, code, down);
    switch (code) {
    case kLeftShift:
    case kRightShift:
        // Reading both keys back from the bitmap keeps shift on when one of two held shift keys is
        // released.
        set_modifier(kbd, YKBD_MOD_SHIFT, key_down(kbd, kLeftShift) || key_down(kbd, kRightShift));
        break;
    case kLeftCtrl:
    case kRightCtrl:
        set_modifier(kbd, YKBD_MOD_CTRL, key_down(kbd, kLeftCtrl) || key_down(kbd, kRightCtrl));
        break;
    case kLeftAlt:
        set_modifier(kbd, YKBD_MOD_ALT, down);
        break;
    case kRightAlt:
        set_modifier(kbd, YKBD_MOD_ALTGR, down);
        break;
    case kCapsLock:
        if (down) {
            // Locks flip on the press and ignore the release, so lifting all keys leaves them as
            // they are.
            kbd->mods ^= 1u << YKBD_MOD_CAPSLOCK;
        }
        break;
    case kNumLock:
        if (down) {
            kbd->mods ^= 1u << YKBD_MOD_NUMLOCK;
        }
        break;
    default:
        break;
    }
    if (kbd->con && yavo_console_is_graphic(kbd->con)) {
        yavo_input_event_send_key_linux(kbd->con, code, down);
        if (kbd->key_delay_ms) {
            yavo_input_event_send_key_delay((uint32_t)kbd->key_delay_ms);
        }
    }
}

bool ykbd_state_modifier_get(YKbdState *kbd, YKbdModifier mod) { return (kbd->mods >> mod) & 1; }

// The range test must come first, as key_down does not check its index.
bool ykbd_state_key_get(YKbdState *kbd, unsigned code) { return code < kKeys && key_down(kbd, code); }

void ykbd_state_lift_all_keys(YKbdState *kbd)
{
    for (unsigned code = 0; code < kKeys; code++) {
        if (key_down(kbd, code)) {
            ykbd_state_key_event(kbd, code, false);
        }
    }
}

void ykbd_state_switch_console(YKbdState *kbd, YavoConsole *con)
{
    // Must precede the assignment, so the releases reach the console that saw the presses.
    ykbd_state_lift_all_keys(kbd);
    kbd->con = con;
}

void ykbd_state_set_delay(YKbdState *kbd, int delay_ms) { kbd->key_delay_ms = delay_ms; }
