// Keymap files as the reader takes them (names, numbers, flags, addupper,
// Unicode names, the fifth code of a keysym) and refuses them (missing,
// a folder, include lines, a file that includes itself), and the keyboard
// state tracker's keys and modifiers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "ui/keymaps.h"
#include "util/error.h"

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/keymaps-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// The layout read from TEXT, or the error message.
std::string load(TempDir &dir, const std::string &text, KbdLayout **out)
{
    std::string path = dir.write("layout", text);
    Error *err = nullptr;
    *out = kbd_layout_new(name2keysym, path.c_str(), &err);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

TEST(Keymaps, FilesTheReaderRefuses)
{
    TempDir dir;
    struct Case {
        const char *what;
        std::string language;
        std::string error;
    } cases[] = {
        {"missing", dir.path + "/nope", "could not find keymap file for language '" + dir.path + "/nope'"},
        {"a folder", dir.path, "Could not read keymap file '" + dir.path + "': Is a directory"},
        {"an include line", dir.write("inc", "a 0x1e\ninclude common\n"),
         "keymap include files are not supported any more"},
        {"a file that includes itself", dir.write("self", "include " + dir.path + "/self\n"),
         "keymap include files are not supported any more"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(kbd_layout_new(name2keysym, c.language.c_str(), &err), nullptr) << c.what;
        ASSERT_NE(err, nullptr) << c.what;
        EXPECT_EQ(std::string(error_get_pretty(err)), c.error) << c.what;
        error_free(err);
    }
}

TEST(Keymaps, LinesGiveKeyNumbersWithTheirFlags)
{
    TempDir dir;
    KbdLayout *k = nullptr;
    // The last line has no line end (a file cut short is read as far as it goes).
    ASSERT_EQ(load(dir,
                   "# comment\nmap 0x409\n\n"
                   "a 0x1e addupper\n"
                   "exclam 0x02 shift\n"
                   "EuroSign 0x12 altgr\n"
                   "U00E9 0x03 ctrl\n"
                   "NoSuchKeysym 0x10\n"
                   "KP_Enter 0x9c\n"
                   "space 057\n"
                   "1 0x02\n"
                   "bar 0x2b shift\nbar 0x56 altgr\nbar 0x56 shift altgr\nbar 0x2b ctrl\nbar 0x07\n"
                   "b 0x3",
                   &k),
              "");
    ASSERT_NE(k, nullptr);
    struct Row {
        const char *what;
        int keysym;
        int code;
    } rows[] = {
        {"a", 'a', 0x1e},          {"A from addupper", 'A', 0x11e}, {"exclam with shift", '!', 0x102},
        {"EuroSign with altgr", 0x20ac, 0x812}, {"U00E9 with ctrl", 0xe9, 0x203}, {"KP_Enter", 0xff8d, 0x9c},
        {"space in octal", ' ', 057},          {"the cut-off last line", 'b', 0x3}, {"unmapped", 'q', 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(keysym2scancode(k, r.keysym, nullptr, true), r.code) << r.what;
    }
    // Several codes for "bar": the press takes the one of the modifiers held
    // (the fifth code was dropped), the release the one whose key is down.
    YKbdState *state = ykbd_state_init(nullptr);
    EXPECT_EQ(keysym2scancode(k, '|', state, true), 0x2b | SCANCODE_SHIFT) << "no modifier: the first code";
    ykbd_state_key_event(state, 100, true);  // altgr
    EXPECT_EQ(keysym2scancode(k, '|', state, true), 0x56 | SCANCODE_ALTGR);
    ykbd_state_key_event(state, 42, true);  // shift
    EXPECT_EQ(keysym2scancode(k, '|', state, true), 0x56 | SCANCODE_SHIFT | SCANCODE_ALTGR);
    ykbd_state_key_event(state, 42, false);
    ykbd_state_key_event(state, 100, false);
    ykbd_state_key_event(state, 29, true);  // ctrl
    EXPECT_EQ(keysym2scancode(k, '|', state, true), 0x2b | SCANCODE_CTRL);
    ykbd_state_key_event(state, 29, false);
    ykbd_state_key_event(state, 7, true);  // the key of number 0x07
    EXPECT_EQ(keysym2scancode(k, '|', state, true), 0x2b | SCANCODE_SHIFT) << "0x07 was the fifth code";
    ykbd_state_free(state);
    EXPECT_TRUE(keycode_is_keypad(k, 0x47));
    EXPECT_TRUE(keycode_is_keypad(k, 0x53));
    EXPECT_FALSE(keycode_is_keypad(k, 0x54));
    EXPECT_TRUE(keysym_is_numlock(k, 0xffb5));
    EXPECT_FALSE(keysym_is_numlock(k, 0xff8d));
    kbd_layout_free(k);
    kbd_layout_free(nullptr);
}

TEST(KeyboardState, KeysAndModifiers)
{
    YKbdState *s = ykbd_state_init(nullptr);
    // A release of a key never pressed changes nothing.
    ykbd_state_key_event(s, 42, false);
    EXPECT_FALSE(ykbd_state_modifier_get(s, YKBD_MOD_SHIFT));
    // Both shifts down, one released: shift stays.
    ykbd_state_key_event(s, 42, true);
    ykbd_state_key_event(s, 54, true);
    ykbd_state_key_event(s, 42, false);
    EXPECT_TRUE(ykbd_state_modifier_get(s, YKBD_MOD_SHIFT));
    ykbd_state_key_event(s, 54, false);
    EXPECT_FALSE(ykbd_state_modifier_get(s, YKBD_MOD_SHIFT));
    // Caps lock toggles on each press.
    for (int i = 0; i < 2; i++) {
        ykbd_state_key_event(s, 58, true);
        EXPECT_EQ(ykbd_state_modifier_get(s, YKBD_MOD_CAPSLOCK), i == 0);
        ykbd_state_key_event(s, 58, false);
    }
    ykbd_state_key_event(s, 69, true);
    EXPECT_TRUE(ykbd_state_modifier_get(s, YKBD_MOD_NUMLOCK));
    ykbd_state_key_event(s, 56, true);
    ykbd_state_key_event(s, 97, true);
    EXPECT_TRUE(ykbd_state_modifier_get(s, YKBD_MOD_ALT));
    EXPECT_TRUE(ykbd_state_modifier_get(s, YKBD_MOD_CTRL));
    // Codes past the tracker's range are ignored.
    ykbd_state_key_event(s, 768, true);
    EXPECT_FALSE(ykbd_state_key_get(s, 768));
    ykbd_state_key_event(s, 767, true);
    EXPECT_TRUE(ykbd_state_key_get(s, 767));
    ykbd_state_lift_all_keys(s);
    for (unsigned code : {56u, 69u, 97u, 767u}) {
        EXPECT_FALSE(ykbd_state_key_get(s, code)) << code;
    }
    EXPECT_FALSE(ykbd_state_modifier_get(s, YKBD_MOD_ALT));
    EXPECT_FALSE(ykbd_state_modifier_get(s, YKBD_MOD_CTRL));
    EXPECT_TRUE(ykbd_state_modifier_get(s, YKBD_MOD_NUMLOCK)) << "a lock stays after its key is up";
    ykbd_state_free(s);
}

}  // namespace
