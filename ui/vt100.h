// Text consoles and their VT100-style terminal.
//
// A "vc" character device owns a text console: what its front end writes
// is interpreted by the terminal and drawn with the 8x16 VGA font into the
// console's surface; keys typed into the console go back to the front end.
// Everything runs under the big lock.
#pragma once

#include <pixman.h>
#include <stdbool.h>
#include <stdint.h>

#include "util/fifo8.h"
#include "yapi/yapi-types-char.h"

typedef struct YavoConsole YavoConsole;

#define TYPE_YAVO_TEXT_CONSOLE "yavo-text-console"
#define TYPE_YAVO_FIXED_TEXT_CONSOLE "yavo-fixed-text-console"
#define TYPE_CHARDEV_VC "chardev-vc"

// Cell attributes.
enum {
    VT100_ATTR_FG = 0x000F,
    VT100_ATTR_BG = 0x00F0,  // shifted by 4
    VT100_ATTR_BOLD = 1 << 8,
    VT100_ATTR_UNDERLINE = 1 << 9,
    VT100_ATTR_BLINK = 1 << 10,
    VT100_ATTR_INVERSE = 1 << 11,
    VT100_ATTR_INVISIBLE = 1 << 12,
    VT100_ATTR_DEFAULT = 0x0007,  // light grey on black
};

// Key symbols: plain characters; 0xE100 + n sent as ESC [ n ~ (n < 32);
// 0xE100 + c sent as ESC [ c (c 0x20 to 0x7F); Ctrl with the cursor keys.
enum {
    VT100_KEY_HOME = 0xE101,
    VT100_KEY_DELETE = 0xE103,
    VT100_KEY_END = 0xE104,
    VT100_KEY_PAGEUP = 0xE105,
    VT100_KEY_PAGEDOWN = 0xE106,
    VT100_KEY_UP = 0xE141,
    VT100_KEY_DOWN = 0xE142,
    VT100_KEY_RIGHT = 0xE143,
    VT100_KEY_LEFT = 0xE144,
    VT100_KEY_CTRL_UP = 0xE400,
    VT100_KEY_CTRL_DOWN = 0xE401,
    VT100_KEY_CTRL_LEFT = 0xE402,
    VT100_KEY_CTRL_RIGHT = 0xE403,
    VT100_KEY_CTRL_HOME = 0xE404,
    VT100_KEY_CTRL_END = 0xE405,
    VT100_KEY_CTRL_PAGEUP = 0xE406,
    VT100_KEY_CTRL_PAGEDOWN = 0xE407,
};

typedef struct __attribute__((packed)) TextCell {
    uint8_t ch;     // code page 437
    uint16_t attr;  // VT100_ATTR_*
} TextCell;

typedef struct VT100Terminal VT100Terminal;

struct VT100Terminal {
    pixman_image_t *image;  // one reference held
    void (*image_update)(VT100Terminal *vt, int x, int y, int width, int height);
    ChardevVCEncoding encoding;
    int width, height;       // cells of the screen
    int total_height;        // lines in the ring
    int backscroll_height;   // lines stored so far, at most total_height
    int x, y;                // cursor; x may equal width (the next character wraps)
    int y_displayed;         // ring line at the top of the view
    int y_base;              // ring line of screen row 0
    TextCell *cells;         // total_height x width, plus one
    int text_x[2], text_y[2];  // damage in cells, for text displays
    bool cursor_invalidate;
    bool echo;
    int update_x0, update_y0, update_x1, update_y1;  // pixels
    int state;
    int32_t esc_params[3];
    int nb_esc_params;
    uint32_t utf8_state, utf8_codepoint;
    uint16_t t_attrib, t_attrib_saved;
    int x_saved, y_saved;
    Fifo8 out_fifo;  // key bytes on their way to the character device
    void (*out_flush)(VT100Terminal *vt);
    VT100Terminal *next;  // all terminals, for the cursor blink
};

void vt100_init(VT100Terminal *vt, pixman_image_t *image, ChardevVCEncoding encoding,
                void (*image_update)(VT100Terminal *vt, int x, int y, int width, int height),
                void (*out_flush)(VT100Terminal *vt));
void vt100_fini(VT100Terminal *vt);
void vt100_set_image(VT100Terminal *vt, pixman_image_t *image);
int vt100_input(VT100Terminal *vt, const uint8_t *buf, int len);
void vt100_keysym(VT100Terminal *vt, int keysym);
void vt100_refresh(VT100Terminal *vt);
// Toggles the cursor blink phase, redraws every terminal and keeps the
// blink timer going while terminals exist.
void vt100_update_cursor(void);
uint8_t unicode_to_cp437(uint32_t codepoint);

// Text consoles.
void yavo_text_console_put_keysym(YavoConsole *con, int keysym);
// True when the table has a key for the Linux key code.
bool yavo_text_console_put_linux(YavoConsole *con, int keycode, bool ctrl);
void yavo_text_console_put_string(YavoConsole *con, const char *str, int len);
void yavo_text_console_update_size(YavoConsole *con);
// Registers "chardev-vc" unless a type of that name exists.
void yavo_console_early_init(void);
