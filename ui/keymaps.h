// Keymap files (keysym to key number, with shift, ctrl and altgr flags)
// and the keyboard-state tracker of display back ends.
#pragma once

#include <stdint.h>

typedef struct Error Error;
typedef struct YavoConsole YavoConsole;

typedef struct {
    const char *name;
    int keysym;
} name2keysym_t;

// The X11 keysym names, ended by a null name.
extern const name2keysym_t name2keysym[];

// Flags in the high byte of a key number read from a keymap.
#define SCANCODE_SHIFT 0x100
#define SCANCODE_CTRL 0x200
#define SCANCODE_ALTGR 0x800

typedef struct KbdLayout KbdLayout;
typedef struct YKbdState YKbdState;

// The layout named at start-up (-k), none when not given, and the one
// layout loaded from it, once something needs it.
extern const char *keyboard_layout;
extern KbdLayout *kbd_layout;

// Reads the keymap file LANGUAGE (a path, or a name in the "keymaps"
// folder of the data directories); none with ERRP set on failure.
KbdLayout *kbd_layout_new(const name2keysym_t *table, const char *language, Error **errp);
void kbd_layout_free(KbdLayout *layout);
// The key number (with flags) for KEYSYM, or 0; STATE (or none) chooses
// among several codes.
int keysym2scancode(KbdLayout *layout, int keysym, YKbdState *state, bool down);
bool keycode_is_keypad(KbdLayout *layout, int keycode);
bool keysym_is_numlock(KbdLayout *layout, int keysym);

// Modifiers of the keyboard state.
enum YKbdModifier {
    YKBD_MOD_NONE = 0,
    YKBD_MOD_SHIFT,
    YKBD_MOD_CTRL,
    YKBD_MOD_ALT,
    YKBD_MOD_ALTGR,
    YKBD_MOD_NUMLOCK,
    YKBD_MOD_CAPSLOCK,
};

YKbdState *ykbd_state_init(YavoConsole *con);
void ykbd_state_free(YKbdState *kbd);
void ykbd_state_key_event(YKbdState *kbd, unsigned code, bool down);
bool ykbd_state_modifier_get(YKbdState *kbd, YKbdModifier mod);
bool ykbd_state_key_get(YKbdState *kbd, unsigned code);
void ykbd_state_lift_all_keys(YKbdState *kbd);
void ykbd_state_switch_console(YKbdState *kbd, YavoConsole *con);
void ykbd_state_set_delay(YKbdState *kbd, int delay_ms);
