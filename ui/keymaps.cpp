// Keymap files: lines "KEYSYM-NAME CODE [shift] [altgr] [ctrl] [addupper]"
// give the key number (a scan code set 1 make code, 0x80 for the E0
// prefix) that produces a keysym; a keysym may have up to four codes that
// differ in their modifiers. Comment lines start with "#", "map " lines
// name the layout; include lines are refused, so no file can pull in
// another (or itself).
#include "ui/keymaps.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "ui/input.h"
#include "ui/trace-events.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"

const char *keyboard_layout;
KbdLayout *kbd_layout;

namespace {

constexpr int kMaxCodes = 4;
constexpr size_t kLineMax = 1024;  // 1023 characters and the end
constexpr size_t kNameMax = 64;    // 63 characters and the end

struct KeysymCodes {
    int count;
    uint16_t codes[kMaxCodes];
};

int get_keysym(const name2keysym_t *table, const char *name)
{
    for (const name2keysym_t *p = table; p->name; p++) {
        if (!strcmp(p->name, name)) {
            return p->keysym;
        }
    }
    if (strlen(name) == 5 && name[0] == 'U') {
        char *end;
        unsigned long v = strtoul(name + 1, &end, 16);
        if (!*end && v > 0) {
            return (int)v;
        }
    }
    return 0;
}

}  // namespace

struct KbdLayout {
    GHashTable *hash;  // keysym -> KeysymCodes
};

namespace {

void add_keysym(KbdLayout *k, const char *line, int keysym, int code)
{
    auto *keycodes = (KeysymCodes *)g_hash_table_lookup(k->hash, GINT_TO_POINTER(keysym));
    if (keycodes) {
        if (keycodes->count == kMaxCodes) {
            warn_report("more than %zd keycodes for keysym %d", (size_t)kMaxCodes, keysym);
            return;
        }
        keycodes->codes[keycodes->count++] = (uint16_t)code;
        return;
    }
    keycodes = g_new0(KeysymCodes, 1);
    keycodes->count = 1;
    keycodes->codes[0] = (uint16_t)code;
    g_hash_table_insert(k->hash, GINT_TO_POINTER(keysym), keycodes);
    trace_keymap_add(keysym, code, line);
}

bool parse_keymap(KbdLayout *k, const name2keysym_t *table, const char *language, Error **errp)
{
    char *filename = yavo_find_file(YAVO_FILE_TYPE_KEYMAP, language);
    if (!filename) {
        error_setg(errp, "could not find keymap file for language '%s'", language);
        return false;
    }
    trace_keymap_parse(filename);
    FILE *f = fopen(filename, "re");
    if (!f) {
        error_setg_file_open(errp, errno, filename);
        g_free(filename);
        return false;
    }
    bool ok = true;
    char line[kLineMax];
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') {
            line[len - 1] = '\0';
        }
        if (line[0] == '#' || !strncmp(line, "map ", 4)) {
            continue;
        }
        if (!strncmp(line, "include ", 8)) {
            error_setg(errp, "keymap include files are not supported any more");
            ok = false;
            break;
        }
        const char *space = strchr(line, ' ');
        size_t name_len = space ? (size_t)(space - line) : strlen(line);
        if (!name_len) {
            continue;
        }
        char name[kNameMax];
        g_strlcpy(name, line, MIN(name_len + 1, sizeof(name)));
        int keysym = get_keysym(table, name);
        if (!keysym || !space) {
            continue;
        }
        const char *rest = space + 1;
        int code = (int)strtol(rest, nullptr, 0);
        if (strstr(rest, "shift")) {
            code |= SCANCODE_SHIFT;
        }
        if (strstr(rest, "altgr")) {
            code |= SCANCODE_ALTGR;
        }
        if (strstr(rest, "ctrl")) {
            code |= SCANCODE_CTRL;
        }
        add_keysym(k, line, keysym, code);
        if (strstr(rest, "addupper")) {
            for (char *c = name; *c; c++) {
                *c = (char)toupper((unsigned char)*c);
            }
            int upper = get_keysym(table, name);
            if (upper) {
                add_keysym(k, line, upper, code | SCANCODE_SHIFT);
            }
        }
    }
    if (ok && ferror(f)) {
        // A folder, or a file the system cannot read to its end.
        error_setg_errno(errp, errno ? errno : EIO, "Could not read keymap file '%s'", filename);
        ok = false;
    }
    fclose(f);
    g_free(filename);
    return ok;
}

}  // namespace

KbdLayout *kbd_layout_new(const name2keysym_t *table, const char *language, Error **errp)
{
    KbdLayout *k = g_new0(KbdLayout, 1);
    k->hash = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    if (!parse_keymap(k, table, language, errp)) {
        kbd_layout_free(k);
        return nullptr;
    }
    return k;
}

void kbd_layout_free(KbdLayout *layout)
{
    if (!layout) {
        return;
    }
    g_hash_table_destroy(layout->hash);
    g_free(layout);
}

int keysym2scancode(KbdLayout *layout, int keysym, YKbdState *state, bool down)
{
    auto *keycodes = (KeysymCodes *)g_hash_table_lookup(layout->hash, GINT_TO_POINTER(keysym));
    if (!keycodes || !keycodes->count) {
        trace_keymap_unmapped(keysym);
        warn_report("no scancode found for keysym %d", keysym);
        return 0;
    }
    if (keycodes->count == 1) {
        return keycodes->codes[0];
    }
    const int mask = SCANCODE_SHIFT | SCANCODE_ALTGR | SCANCODE_CTRL;
    if (down) {
        int mods = 0;
        if (state && ykbd_state_modifier_get(state, YKBD_MOD_SHIFT)) {
            mods |= SCANCODE_SHIFT;
        }
        if (state && ykbd_state_modifier_get(state, YKBD_MOD_ALTGR)) {
            mods |= SCANCODE_ALTGR;
        }
        if (state && ykbd_state_modifier_get(state, YKBD_MOD_CTRL)) {
            mods |= SCANCODE_CTRL;
        }
        for (int i = 0; i < keycodes->count; i++) {
            if ((keycodes->codes[i] & mask) == mods) {
                return keycodes->codes[i];
            }
        }
    } else if (state) {
        for (int i = 0; i < keycodes->count; i++) {
            if (ykbd_state_key_get(state, yavo_input_key_number_to_linux(keycodes->codes[i]))) {
                return keycodes->codes[i];
            }
        }
    }
    return keycodes->codes[0];
}

bool keycode_is_keypad(KbdLayout *, int keycode) { return keycode >= 0x47 && keycode <= 0x53; }

bool keysym_is_numlock(KbdLayout *, int keysym)
{
    // The keypad keysyms whose meaning depends on num lock.
    return keysym == 0xffac || keysym == 0xffae || (keysym >= 0xffb0 && keysym <= 0xffb9);
}
