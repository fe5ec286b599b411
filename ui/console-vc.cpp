// Text consoles: the "vc" character device, its console, and the
// VT100-style terminal that draws what the front end writes.
#include "ui/vt100.h"

#include <assert.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "chardev/char.h"
#include "ui/console-priv.h"
#include "ui/trace-events.h"
#include "ui/vgafont.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "util/timer.h"
#include "yapi/visitor.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

namespace {

// The rendering code counts in character cells of 8 by 16 pixels. With the 512-line ring,
// kMaxPixels below comes to 8192, so a terminal has at most 1024 columns and 512 rows.
constexpr int kCellWidth = 8;
constexpr int kCellHeight = 16;
constexpr int kTotalHeight = 512;  // lines kept in the ring
// Key sequences and terminal replies queue here until the front end can read them. vt100_keysym
// and respond push just what fits and drop the rest, so a front end that stops reading loses input
// instead of blocking the UI.
constexpr int kFifoSize = 16;
constexpr int kBlinkMs = 250;
// Sizes beyond this would let the ring alias screen rows (512 lines of 16
// pixels) or overflow the pixel arithmetic.
constexpr int64_t kMaxPixels = kTotalHeight * kCellHeight;

// Parser states for put_byte. They live in the terminal, so an escape sequence may be split across
// several vt100_input calls.
enum {
    TTY_STATE_NORM,
    TTY_STATE_ESC,
    TTY_STATE_CSI,
    TTY_STATE_G0,
    TTY_STATE_G1,
    TTY_STATE_OSC,
};

// Erased and newly scrolled-in cells take this value, with the default attributes, whatever
// colours t_attrib currently selects.
const TextCell kBlank = {' ', VT100_ATTR_DEFAULT};

// VGA order; the bold row for bold cells.
const uint32_t kColours[2][8] = {
    {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAAAA00, 0xAAAAAA},
    {0x000000, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF},
};

// ANSI colour numbers (black, red, green, yellow, blue, magenta, cyan,
// white) to VGA order.
const uint8_t kAnsiToVga[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Code page 437 0x80 to 0xFF as Unicode.
const uint16_t kCp437Upper[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,  // 0x80
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,  // 0x88
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,  // 0x90
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,  // 0x98
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,  // 0xa0
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,  // 0xa8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xb0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,  // 0xb8
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,  // 0xc0
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,  // 0xc8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,  // 0xd0
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,  // 0xd8
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,  // 0xe0
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,  // 0xe8
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,  // 0xf0
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,  // 0xf8
};

// The validating UTF-8 automaton: byte classes, then transitions from
// states in steps of 12 (0 accepts, 12 rejects).
constexpr uint32_t kUtf8Accept = 0;
constexpr uint32_t kUtf8Reject = 12;
const uint8_t kUtf8Dfa[256 + 108] = {
    // 0x00..0x7F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x80..0xBF
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    // 0xC0..0xFF
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    // transitions
    0, 12, 24, 36, 60, 96, 84, 12, 12, 12, 48, 72,   //
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  //
    12, 0, 12, 12, 12, 12, 12, 0, 12, 0, 12, 12,     //
    12, 24, 12, 12, 12, 12, 12, 24, 12, 24, 12, 12,  //
    12, 12, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12,  //
    12, 24, 12, 12, 12, 12, 12, 12, 12, 24, 12, 12,  //
    12, 12, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12,  //
    12, 36, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12,  //
    12, 36, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  //
};

// Feeds one byte to the automaton. A lead byte keeps its payload bits and a continuation byte
// shifts in six more. For C3 A9 the class of C3 is 2, so codep becomes 0x3F & 0xC3 = 3 and the
// state is non-zero; A9 then gives 3 << 6 | 0x29 = 0xE9 and the state returns to accept. The code
// point is valid only when the result is kUtf8Accept.
uint32_t utf8_decode(uint32_t *state, uint32_t *codep, uint8_t byte)
{
    uint32_t type = kUtf8Dfa[byte];
    *codep = *state != kUtf8Accept ? (byte & 0x3Fu) | (*codep << 6) : (0xFFu >> type) & byte;
    *state = kUtf8Dfa[256 + *state + type];
    return *state;
}

// Singly linked list through next: vt100_init pushes at the head and vt100_fini unlinks. The blink
// timer walks it, so a terminal must leave the list before its memory goes away.
VT100Terminal *terminals;
YAVOTimer *cursor_timer;
// One phase for the whole list, so the cursors of different terminals blink together.
bool cursor_visible_phase;
pixman_image_t *glyphs[256];

// Widens 8-bit channels to pixman's 16 bits by multiplying by 0x101, which maps 0xAA to 0xAAAA and
// 0xFF to 0xFFFF, so full intensity stays full. The mask on index keeps the lookup inside the
// eight-entry row.
pixman_color_t colour_of(bool bold, int index)
{
    uint32_t rgb = kColours[bold ? 1 : 0][index & 7];
    pixman_color_t c = {(uint16_t)(((rgb >> 16) & 0xFF) * 0x101), (uint16_t)(((rgb >> 8) & 0xFF) * 0x101),
                        (uint16_t)((rgb & 0xFF) * 0x101), 0xFFFF};
    return c;
}

// Builds the glyph on first use and caches it for the life of the program. The cache is shared by
// the terminals, so callers must not unref the result.
pixman_image_t *glyph_of(uint8_t ch)
{
    if (!glyphs[ch]) {
        glyphs[ch] = yavo_pixman_glyph_from_vgafont(kCellHeight, vgafont16, ch);
    }
    return glyphs[ch];
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

TextCell *line_of(VT100Terminal *vt, int y)
{
    return &vt->cells[((vt->y_base + y) % vt->total_height) * vt->width];
}

// The screen row of cursor-relative row Y in the view, or -1 when the view
// does not show it.
int view_row(VT100Terminal *vt, int y)
{
    int y1 = (vt->y_base + y) % vt->total_height;
    int y2 = y1 - vt->y_displayed;
    if (y2 < 0) {
        y2 += vt->total_height;
    }
    return y2 < vt->height ? y2 : -1;
}

// Takes x and y in cells of the visible image, not ring lines; callers translate with view_row
// first. It draws pixels but records no damage, so a caller that wants them shown also calls
// invalidate_xy or reports the whole image.
void putcharxy(VT100Terminal *vt, int x, int y, uint8_t ch, uint16_t attr)
{
    // The bold bit picks the bright row for the background as well as for the foreground.
    bool bold = attr & VT100_ATTR_BOLD;
    pixman_color_t fg = colour_of(bold, attr & VT100_ATTR_FG);
    pixman_color_t bg = colour_of(bold, (attr & VT100_ATTR_BG) >> 4);
    if (attr & VT100_ATTR_INVERSE) {
        pixman_color_t t = fg;
        fg = bg;
        bg = t;
    }
    yavo_pixman_glyph_render(glyph_of(ch), vt->image, &fg, &bg, x, y, kCellWidth, kCellHeight);
}

// Grows the pixel damage box to cover one cell. The upper bounds are exclusive: cell (2, 1) covers
// x 16 to 24 and y 16 to 32. vt100_input empties the box and reports it at the end.
void invalidate_xy(VT100Terminal *vt, int x, int y)
{
    x *= kCellWidth;
    y *= kCellHeight;
    if (vt->update_x0 > x) vt->update_x0 = x;
    if (vt->update_y0 > y) vt->update_y0 = y;
    if (vt->update_x1 < x + kCellWidth) vt->update_x1 = x + kCellWidth;
    if (vt->update_y1 < y + kCellHeight) vt->update_y1 = y + kCellHeight;
}

// Marks cell (X, Y) of the screen: text damage, and its pixels when shown.
void update_xy(VT100Terminal *vt, int x, int y)
{
    if (x >= vt->width) {
        x = vt->width - 1;
    }
    if (x < vt->text_x[0]) vt->text_x[0] = x;
    if (y < vt->text_y[0]) vt->text_y[0] = y;
    if (x > vt->text_x[1]) vt->text_x[1] = x;
    if (y > vt->text_y[1]) vt->text_y[1] = y;
    int row = view_row(vt, y);
    if (row >= 0) {
        const TextCell *c = &line_of(vt, y)[x];
        putcharxy(vt, x, row, c->ch, c->attr);
        invalidate_xy(vt, x, row);
    }
}

// Draws or removes the cursor by repainting its cell from the ring, so hiding it needs no saved
// pixels. It must be hidden before the position changes, or the inverse cell would stay behind.
void show_cursor(VT100Terminal *vt, bool show)
{
    // After the last column is written x equals width; the cursor is then drawn on the last cell.
    int x = vt->x >= vt->width ? vt->width - 1 : vt->x;
    int row = view_row(vt, vt->y);
    if (row < 0) {
        return;
    }
    // The cursor reaches text front ends through this flag rather than through the text damage,
    // since the cell's contents have not changed.
    vt->cursor_invalidate = true;
    const TextCell *c = &line_of(vt, vt->y)[x];
    if (show && cursor_visible_phase) {
        putcharxy(vt, x, row, c->ch, VT100_ATTR_INVERSE | VT100_ATTR_DEFAULT);
    } else {
        putcharxy(vt, x, row, c->ch, c->attr);
    }
    invalidate_xy(vt, x, row);
}

void fill_black(VT100Terminal *vt, int x, int y, int w, int h)
{
    static const pixman_color_t black = {0, 0, 0, 0xFFFF};
    // Solid fills are not clipped to the image: an image smaller than
    // one cell must not be written past.
    int iw = pixman_image_get_width(vt->image), ih = pixman_image_get_height(vt->image);
    w = x + w > iw ? iw - x : w;
    h = y + h > ih ? ih - y : h;
    if (w <= 0 || h <= 0) {
        return;
    }
    pixman_rectangle16_t rect = {(int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h};
    pixman_image_fill_rectangles(PIXMAN_OP_SRC, vt->image, &black, 1, &rect);
}

void clear_cell(VT100Terminal *vt, int x, int y)
{
    line_of(vt, y)[x] = kBlank;
    update_xy(vt, x, y);
}

// Moves down one row and keeps the column. On the last row it scrolls by advancing y_base, so no
// cells are copied: the old top line stays in the ring as history, and the oldest ring line
// becomes the new bottom row.
void put_lf(VT100Terminal *vt)
{
    if (vt->y + 1 < vt->height) {
        vt->y++;
        return;
    }
    vt->y = vt->height - 1;
    // A view at the bottom follows the output; one that is scrolled back keeps its place. The
    // comparison has to come before y_base moves, since afterwards the two would differ in both
    // cases.
    if (vt->y_displayed == vt->y_base) {
        vt->y_displayed = (vt->y_displayed + 1) % vt->total_height;
    }
    vt->y_base = (vt->y_base + 1) % vt->total_height;
    if (vt->backscroll_height < vt->total_height) {
        vt->backscroll_height++;
    }
    // This runs after y_base has advanced, so line_of gives the new bottom row. That ring line may
    // still hold text from a full turn ago and must be blanked.
    TextCell *line = line_of(vt, vt->height - 1);
    for (int x = 0; x < vt->width; x++) {
        line[x] = kBlank;
    }
    if (vt->y_displayed != vt->y_base) {
        return;
    }
    // The view shows the bottom: move the pixels up one text row.
    vt->text_x[0] = 0;
    vt->text_y[0] = 0;
    vt->text_x[1] = vt->width - 1;
    vt->text_y[1] = vt->height - 1;
    uint8_t *data = (uint8_t *)pixman_image_get_data(vt->image);
    size_t stride = (size_t)pixman_image_get_stride(vt->image);
    memmove(data, data + kCellHeight * stride, (size_t)(vt->height - 1) * kCellHeight * stride);
    fill_black(vt, 0, (vt->height - 1) * kCellHeight, vt->width * kCellWidth, kCellHeight);
    vt->update_x0 = 0;
    vt->update_y0 = 0;
    vt->update_x1 = vt->width * kCellWidth;
    vt->update_y1 = vt->height * kCellHeight;
}

// Wrapping is deferred. On an 80-column screen the 80th character leaves x at 80, and the line
// feed happens only when another character arrives. A full line followed by CR LF therefore does
// not leave an empty row. Code that reads vt->x has to allow for x == width.
void put_char(VT100Terminal *vt, uint8_t ch)
{
    if (vt->x >= vt->width) {
        vt->x = 0;
        put_lf(vt);
    }
    TextCell *c = &line_of(vt, vt->y)[vt->x];
    c->ch = ch;
    c->attr = vt->t_attrib;
    update_xy(vt, vt->x, vt->y);
    vt->x++;
}

// Takes 64-bit coordinates so that callers can add a parameter as large as INT32_MAX without
// overflow before the clamp. The column stops at width - 1, so an explicit move also cancels a
// pending wrap.
void set_cursor(VT100Terminal *vt, int64_t x, int64_t y)
{
    vt->x = (int)clamp64(x, 0, vt->width - 1);
    vt->y = (int)clamp64(y, 0, vt->height - 1);
}

// Applies one attribute code to t_attrib, which affects characters written later and not those on
// screen. Code 31 looks up entry 1 and stores 4, the VGA red; code 44 looks up entry 4 and stores
// 1 << 4, a blue background. Unlisted codes change nothing.
void handle_sgr(VT100Terminal *vt, int32_t p)
{
    uint16_t &a = vt->t_attrib;
    switch (p) {
    case 0: a = VT100_ATTR_DEFAULT; break;
    case 1: a |= VT100_ATTR_BOLD; break;
    case 4: a |= VT100_ATTR_UNDERLINE; break;
    case 5: a |= VT100_ATTR_BLINK; break;
    case 7: a |= VT100_ATTR_INVERSE; break;
    case 8: a |= VT100_ATTR_INVISIBLE; break;
    case 22: a &= ~VT100_ATTR_BOLD; break;
    case 24: a &= ~VT100_ATTR_UNDERLINE; break;
    case 25: a &= ~VT100_ATTR_BLINK; break;
    case 27: a &= ~VT100_ATTR_INVERSE; break;
    case 28: a &= ~VT100_ATTR_INVISIBLE; break;
    default:
        if (p >= 30 && p <= 37) {
            a = (uint16_t)((a & ~VT100_ATTR_FG) | kAnsiToVga[p - 30]);
        } else if (p >= 40 && p <= 47) {
            a = (uint16_t)((a & ~VT100_ATTR_BG) | kAnsiToVga[p - 40] << 4);
        }
        break;
    }
}

// Queues an answer to the program that writes to the terminal, on the same path as typed keys. If
// the FIFO is nearly full the tail of the answer is cut off.
void respond(VT100Terminal *vt, const char *text)
{
    size_t len = strlen(text);
    uint32_t room = fifo8_num_free(&vt->out_fifo);
    fifo8_push_all(&vt->out_fifo, (const uint8_t *)text, (uint32_t)(len < room ? len : room));
    vt->out_flush(vt);
}

// Serves both ESC 7 and CSI s. There is one slot, so a second save overwrites the first.
void save_cursor(VT100Terminal *vt)
{
    vt->x_saved = vt->x;
    vt->y_saved = vt->y;
    vt->t_attrib_saved = vt->t_attrib;
}

// The column is clamped to width, not width - 1, so a wrap that was pending at the save is still
// pending after the restore.
void restore_cursor(VT100Terminal *vt)
{
    // The screen may have shrunk since.
    vt->x = (int)clamp64(vt->x_saved, 0, vt->width);
    vt->y = (int)clamp64(vt->y_saved, 0, vt->height - 1);
    vt->t_attrib = vt->t_attrib_saved;
}

void handle_csi(VT100Terminal *vt, uint8_t ch)
{
    // Missing parameters read as 0, since put_byte clears the array at the start of a sequence.
    // Counts use n, where 0 means 1; positions use p1 and p2 directly, and the resulting -1 is
    // clamped to the first row or column.
    int64_t p1 = vt->esc_params[0], p2 = vt->esc_params[1];
    int64_t n = p1 ? p1 : 1;
    int width = vt->width;
    switch (ch) {
    // Inserts blanks at the cursor and pushes the rest of the row right; what passes the edge is
    // lost. The copy runs from the right so that no source cell is overwritten before it is read.
    // With 80 columns, x 10 and n 3, cells 79 to 13 take 76 to 10, and 10 to 12 become blank.
    case '@': {
        int x0 = vt->x >= width ? width : vt->x;
        int count = (int)clamp64(n, 0, width - x0);
        TextCell *line = line_of(vt, vt->y);
        for (int x = width - 1; x >= x0 + count; x--) {
            line[x] = line[x - count];
            update_xy(vt, x, vt->y);
        }
        for (int x = x0; x < x0 + count; x++) {
            clear_cell(vt, x, vt->y);
        }
        break;
    }
    case 'A': set_cursor(vt, vt->x, vt->y - n); break;
    case 'B': set_cursor(vt, vt->x, vt->y + n); break;
    case 'C': set_cursor(vt, vt->x + n, vt->y); break;
    case 'D': set_cursor(vt, vt->x - n, vt->y); break;
    case 'G': set_cursor(vt, p1 - 1, vt->y); break;
    case 'H':
    case 'f': set_cursor(vt, p2 - 1, p1 - 1); break;
    case 'J': {
        // With a wrap pending the cursor counts as being on the last cell for erasing up to it.
        // Erasing from it starts at vt->x itself, which then leaves that row untouched.
        int xc = vt->x >= width ? width - 1 : vt->x;
        switch (p1) {
        case 0:
            for (int y = vt->y; y < vt->height; y++) {
                for (int x = y == vt->y ? vt->x : 0; x < width; x++) {
                    clear_cell(vt, x, y);
                }
            }
            break;
        case 1:
            for (int y = 0; y <= vt->y; y++) {
                int last = y == vt->y ? xc : width - 1;
                for (int x = 0; x <= last; x++) {
                    clear_cell(vt, x, y);
                }
            }
            break;
        case 2:
            for (int y = 0; y < vt->height; y++) {
                for (int x = 0; x < width; x++) {
                    clear_cell(vt, x, y);
                }
            }
            break;
        default: break;
        }
        break;
    }
    case 'K': {
        int xc = vt->x >= width ? width - 1 : vt->x;
        int from = p1 == 0 ? vt->x : 0;
        // An unknown mode gives -1, which makes the loop below empty.
        int to = p1 == 1 ? xc : (p1 == 0 || p1 == 2 ? width - 1 : -1);
        for (int x = from; x <= to; x++) {
            clear_cell(vt, x, vt->y);
        }
        break;
    }
    // Deletes cells at the cursor and pulls the rest of the row left, so this copy runs from the
    // left, the reverse of insertion. The cells freed at the right edge are blanked.
    case 'P': {
        int x0 = vt->x >= width ? width : vt->x;
        int count = (int)clamp64(n, 0, width - x0);
        TextCell *line = line_of(vt, vt->y);
        for (int x = x0; x < width - count; x++) {
            line[x] = line[x + count];
            update_xy(vt, x, vt->y);
        }
        for (int x = width - count; x < width; x++) {
            clear_cell(vt, x, vt->y);
        }
        break;
    }
    case 'm':
        // put_byte counts the parameter before the final letter even when it is empty, so a bare
        // ESC [ m arrives here as one parameter 0 and resets the attributes.
        for (int i = 0; i < vt->nb_esc_params; i++) {
            handle_sgr(vt, vt->esc_params[i]);
        }
        break;
    case 'n':
        if (p1 == 5) {
            respond(vt, "\033[0n");
        } else if (p1 == 6) {
            char answer[32];
            // Reports are one-based, row first, so a cursor in the top left corner answers 1;1.
            snprintf(answer, sizeof(answer), "\033[%d;%dR", vt->y + 1, vt->x + 1);
            respond(vt, answer);
        }
        break;
    case 's': save_cursor(vt); break;
    case 'u': restore_cursor(vt); break;
    default: trace_console_putchar_unhandled(ch); break;
    }
}

// Advances the parser by one byte. Printable bytes go to put_char, control bytes move the cursor,
// and escape sequences are collected in esc_params until a final byte hands them to handle_csi.
void put_byte(VT100Terminal *vt, uint8_t ch)
{
    switch (vt->state) {
    case TTY_STATE_NORM:
        if (ch >= 0x80) {
            // In the other encoding the byte is already a glyph index and is drawn as it is.
            if (vt->encoding != CHARDEV_VC_ENCODING_UTF8) {
                vt->utf8_state = kUtf8Accept;
                put_char(vt, ch);
                break;
            }
            switch (utf8_decode(&vt->utf8_state, &vt->utf8_codepoint, ch)) {
            case kUtf8Accept: put_char(vt, unicode_to_cp437(vt->utf8_codepoint)); break;
            // A rejected byte draws nothing, and the decoder must be reset here because the
            // automaton cannot leave its reject state by itself.
            case kUtf8Reject: vt->utf8_state = kUtf8Accept; break;
            default: break;  // more bytes to come
            }
            break;
        }
        // An ASCII byte in the middle of a multi-byte character drops the partial character, and
        // is itself still handled.
        vt->utf8_state = kUtf8Accept;
        switch (ch) {
        case '\a':
        case 0x0E:
        case 0x0F: break;
        case '\b':
            if (vt->x > 0) {
                vt->x--;
            }
            break;
        case '\t':
            // Tab stops are every 8 columns. With 80 columns, x 75 goes to 80, which is allowed as
            // a pending wrap; from 80 the next stop would be 88, so the cursor goes to the start
            // of the next line instead.
            if (vt->x + (8 - vt->x % 8) > vt->width) {
                vt->x = 0;
                put_lf(vt);
            } else {
                vt->x = vt->x + (8 - vt->x % 8);
            }
            break;
        case '\n': put_lf(vt); break;
        case '\r': vt->x = 0; break;
        case 0x1B: vt->state = TTY_STATE_ESC; break;
        default: put_char(vt, ch); break;
        }
        break;
    case TTY_STATE_ESC:
        switch (ch) {
        case '[':
            // Clearing the old values is what lets an omitted parameter read as 0.
            memset(vt->esc_params, 0, sizeof(vt->esc_params));
            vt->nb_esc_params = 0;
            vt->state = TTY_STATE_CSI;
            break;
        case '(': vt->state = TTY_STATE_G0; break;
        case ')': vt->state = TTY_STATE_G1; break;
        case '7':
            save_cursor(vt);
            vt->state = TTY_STATE_NORM;
            break;
        case '8':
            restore_cursor(vt);
            vt->state = TTY_STATE_NORM;
            break;
        // These introduce strings whose contents are not interpreted. They share one state that
        // swallows the text up to its terminator.
        case 'P':
        case 'X':
        case ']':
        case '^':
        case '_': vt->state = TTY_STATE_OSC; break;
        default: vt->state = TTY_STATE_NORM; break;
        }
        break;
    case TTY_STATE_CSI:
        if (ch >= '0' && ch <= '9') {
            // Three parameters are kept; digits of any further ones are discarded but still
            // consumed, so the sequence ends at the right byte.
            if (vt->nb_esc_params < 3) {
                int32_t &p = vt->esc_params[vt->nb_esc_params];
                int d = ch - '0';
                // Saturates instead of overflowing. At 214748364 a digit 7 still fits and gives
                // INT32_MAX exactly, while a digit 8 fails the test and is stored as INT32_MAX.
                p = p > (INT32_MAX - d) / 10 ? INT32_MAX : p * 10 + d;
            }
            break;
        }
        if (vt->nb_esc_params < 3) {
            vt->nb_esc_params++;
        }
        // The question mark is treated as a separator, so in ESC [ ? 25 h the first parameter is
        // an empty 0 and 25 is the second.
        if (ch == ';' || ch == '?') {
            break;
        }
        trace_console_putchar_csi(vt->esc_params[0], vt->esc_params[1], ch, vt->nb_esc_params);
        vt->state = TTY_STATE_NORM;
        handle_csi(vt, ch);
        break;
    // The byte that names the character set is consumed without effect, so that it is not printed.
    case TTY_STATE_G0:
    case TTY_STATE_G1: vt->state = TTY_STATE_NORM; break;
    case TTY_STATE_OSC:
        if (ch == '\a') {
            vt->state = TTY_STATE_NORM;
        } else if (ch == 0x1B) {
            // Strings may also end with ESC backslash. The ESC goes to the escape state, where the
            // backslash matches no case and returns to normal.
            vt->state = TTY_STATE_ESC;
        }
        break;
    default: vt->state = TTY_STATE_NORM; break;
    }
}

// Moves the view by delta lines, negative towards older text, and stops at the live screen or at
// the oldest kept line. The whole image is redrawn in either case.
void scroll_view(VT100Terminal *vt, int delta)
{
    if (delta > 0) {
        for (int i = 0; i < delta && vt->y_displayed != vt->y_base; i++) {
            vt->y_displayed = (vt->y_displayed + 1) % vt->total_height;
        }
    } else {
        int back = vt->backscroll_height;
        if (back > vt->total_height - vt->height) {
            back = vt->total_height - vt->height;
        }
        int oldest = vt->y_base - back;
        if (oldest < 0) {
            oldest += vt->total_height;
        }
        for (int i = 0; i < -delta && vt->y_displayed != oldest; i++) {
            vt->y_displayed = vt->y_displayed ? vt->y_displayed - 1 : vt->total_height - 1;
        }
    }
    vt100_refresh(vt);
}

void cursor_timer_cb(void *)
{
    vt100_update_cursor();
}

}  // namespace

// Finds the glyph index for a code point. ASCII from 1 to 0x7F maps to itself and the rest is
// searched in the upper half: U+00E9 is entry 2 and gives 0x82. Anything else, including 0,
// becomes a question mark.
uint8_t unicode_to_cp437(uint32_t codepoint)
{
    if (codepoint > 0xFFFF) {
        return '?';
    }
    if (codepoint >= 0x01 && codepoint <= 0x7F) {
        return (uint8_t)codepoint;
    }
    for (int i = 0; i < 128; i++) {
        if (kCp437Upper[i] == codepoint) {
            return (uint8_t)(0x80 + i);
        }
    }
    return '?';
}

void vt100_init(VT100Terminal *vt, pixman_image_t *image, ChardevVCEncoding encoding,
                void (*image_update)(VT100Terminal *vt, int x, int y, int width, int height),
                void (*out_flush)(VT100Terminal *vt))
{
    // The timer is created once and shared. It is not armed here: blinking starts with a call to
    // vt100_update_cursor.
    if (!cursor_timer) {
        cursor_timer = g_new0(YAVOTimer, 1);
        timer_init_ms(cursor_timer, YAVO_CLOCK_REALTIME, cursor_timer_cb, nullptr);
    }
    vt->next = terminals;
    terminals = vt;
    vt->encoding = encoding;
    vt->image_update = image_update;
    vt->out_flush = out_flush;
    fifo8_create(&vt->out_fifo, kFifoSize);
    // total_height has to be set before vt100_set_image, which sizes the cell array from it.
    vt->total_height = kTotalHeight;
    vt->t_attrib = VT100_ATTR_DEFAULT;
    vt->t_attrib_saved = VT100_ATTR_DEFAULT;
    vt100_set_image(vt, image);
}

// Unlinks the terminal first so the blink timer cannot reach it, then releases the FIFO, the cells
// and the image reference. Clearing cells also tells text_console_finalize that nothing is left to
// do.
void vt100_fini(VT100Terminal *vt)
{
    for (VT100Terminal **link = &terminals; *link; link = &(*link)->next) {
        if (*link == vt) {
            *link = vt->next;
            break;
        }
    }
    fifo8_destroy(&vt->out_fifo);
    g_free(vt->cells);
    vt->cells = nullptr;
    if (vt->image) {
        pixman_image_unref(vt->image);
        vt->image = nullptr;
    }
}

// Switches to a new image and resizes the cell grid to match. It draws nothing and leaves the text
// damage empty, so a caller that wants the contents shown follows it with vt100_refresh.
void vt100_set_image(VT100Terminal *vt, pixman_image_t *image)
{
    assert(image);
    // The new reference is taken before the old one is dropped, so passing the current image again
    // does not free it.
    pixman_image_ref(image);
    if (vt->image) {
        pixman_image_unref(vt->image);
    }
    vt->image = image;
    int width = pixman_image_get_width(image) / kCellWidth;
    int height = pixman_image_get_height(image) / kCellHeight;
    // An image too small for one cell still gets one, drawn clipped.
    width = (int)clamp64(width, 1, kMaxPixels / kCellWidth);
    height = (int)clamp64(height, 1, kTotalHeight);
    if (width != vt->width || height != vt->height || !vt->cells) {
        TextCell *cells = g_new(TextCell, (size_t)width * vt->total_height + 1);
        for (int y = 0; y < vt->total_height; y++) {
            for (int x = 0; x < width; x++) {
                // Lines are copied by ring index, not by screen row, so y_base and y_displayed
                // stay valid. A narrower grid loses the cells beyond its width for good; a wider
                // one gets blanks there.
                cells[y * width + x] =
                    vt->cells && x < vt->width ? vt->cells[y * vt->width + x] : kBlank;
            }
        }
        g_free(vt->cells);
        vt->cells = cells;
        vt->width = width;
        vt->height = height;
    }
    // The cursor and the saved cursor stay on the screen.
    vt->x = (int)clamp64(vt->x, 0, vt->width);
    vt->y = (int)clamp64(vt->y, 0, vt->height - 1);
    vt->text_x[0] = vt->width;
    vt->text_x[1] = 0;
    vt->text_y[0] = vt->height;
    vt->text_y[1] = 0;
}

// Interprets the bytes and reports the pixels they changed as one box. The cursor is removed
// before the first byte and drawn after the last, so intermediate positions leave no trace. The
// return value is len, as the input is consumed in full.
int vt100_input(VT100Terminal *vt, const uint8_t *buf, int len)
{
    assert(vt->image);
    vt->update_x0 = vt->width * kCellWidth;
    vt->update_y0 = vt->height * kCellHeight;
    vt->update_x1 = 0;
    vt->update_y1 = 0;
    show_cursor(vt, false);
    for (int i = 0; i < len; i++) {
        put_byte(vt, buf[i]);
    }
    show_cursor(vt, true);
    // The box starts inverted, so if nothing visible was drawn, as when the view is scrolled back,
    // there is no update to report.
    if (vt->update_x0 < vt->update_x1 && vt->image_update) {
        vt->image_update(vt, vt->update_x0, vt->update_y0, vt->update_x1 - vt->update_x0,
                         vt->update_y1 - vt->update_y0);
    }
    return len;
}

// Turns a key into the bytes sent to the front end. The four scrolling keys act on the view and
// send nothing. With echo on, the same bytes are also run through vt100_input.
void vt100_keysym(VT100Terminal *vt, int keysym)
{
    uint8_t buf[16], *q = buf;
    switch (keysym) {
    case VT100_KEY_CTRL_UP: scroll_view(vt, -1); return;
    case VT100_KEY_CTRL_DOWN: scroll_view(vt, 1); return;
    case VT100_KEY_CTRL_PAGEUP: scroll_view(vt, -10); return;
    case VT100_KEY_CTRL_PAGEDOWN: scroll_view(vt, 10); return;
    default: break;
    }
    // The low part of the key is sent as a decimal number: 0xE103 becomes ESC [ 3 ~ and 0xE115
    // becomes ESC [ 2 1 ~. In the next range the low byte is the final letter, so 0xE141 becomes
    // ESC [ A.
    if (keysym >= 0xE100 && keysym <= 0xE11F) {
        int n = keysym - 0xE100;
        *q++ = 0x1B;
        *q++ = '[';
        if (n >= 10) {
            *q++ = (uint8_t)('0' + n / 10);
        }
        *q++ = (uint8_t)('0' + n % 10);
        *q++ = '~';
    } else if (keysym >= 0xE120 && keysym <= 0xE17F) {
        *q++ = 0x1B;
        *q++ = '[';
        *q++ = (uint8_t)(keysym & 0xFF);
    } else if (vt->echo && (keysym == '\r' || keysym == '\n')) {
        // A line feed does not change the column, so the echo needs this carriage return first. It
        // is shown locally only; the front end receives just the line feed, for either key.
        vt100_input(vt, (const uint8_t *)"\r", 1);
        *q++ = '\n';
    } else {
        *q++ = (uint8_t)(keysym & 0xFF);
    }
    if (vt->echo) {
        vt100_input(vt, buf, (int)(q - buf));
    }
    uint32_t n = (uint32_t)(q - buf);
    uint32_t room = fifo8_num_free(&vt->out_fifo);
    fifo8_push_all(&vt->out_fifo, buf, n < room ? n : room);
    vt->out_flush(vt);
}

// Redraws from the ring starting at y_displayed, so it works for a scrolled view too. The whole
// image is blackened first because the strip right of and below the last full cell belongs to no
// cell.
void vt100_refresh(VT100Terminal *vt)
{
    vt->text_x[0] = 0;
    vt->text_y[0] = 0;
    vt->text_x[1] = vt->width - 1;
    vt->text_y[1] = vt->height - 1;
    vt->cursor_invalidate = true;
    fill_black(vt, 0, 0, pixman_image_get_width(vt->image), pixman_image_get_height(vt->image));
    int y1 = vt->y_displayed;
    for (int y = 0; y < vt->height; y++) {
        const TextCell *c = &vt->cells[y1 * vt->width];
        for (int x = 0; x < vt->width; x++) {
            putcharxy(vt, x, y, c[x].ch, c[x].attr);
        }
        y1 = (y1 + 1) % vt->total_height;
    }
    show_cursor(vt, true);
    if (vt->image_update) {
        vt->image_update(vt, 0, 0, pixman_image_get_width(vt->image), pixman_image_get_height(vt->image));
    }
}

void vt100_update_cursor(void)
{
    cursor_visible_phase = !cursor_visible_phase;
    // With no terminals the timer is not set again, so blinking stops until this function is
    // called once more.
    if (!terminals) {
        return;
    }
    for (VT100Terminal *vt = terminals; vt; vt = vt->next) {
        vt100_refresh(vt);
    }
    timer_mod(cursor_timer, yavo_clock_get_ms(YAVO_CLOCK_REALTIME) + kBlinkMs);
}

// ---------------------------------------------------------------------------
// Text consoles and the "vc" character device

namespace {

// The parent comes first so that a YavoConsole pointer and a pointer to this struct can be cast to
// each other. The terminal is embedded by value, which console_of relies on to get back from a
// terminal callback to its console.
struct YavoTextConsole {
    YavoConsole parent;
    VT100Terminal vt;
    // Not an owned reference: the device clears it in vc_chr_finalize. It is also null until
    // vc_chr_open has set it.
    Chardev *chr;
};

struct VCChardev {
    Chardev parent;
    ChardevVCEncoding encoding;
    // Null until the device is opened, so the callbacks test it. It holds the reference from
    // object_new, which vc_chr_finalize gives up.
    YavoTextConsole *console;
};

YavoTextConsole *TEXT_CONSOLE(void *obj)
{
    return OBJECT_CHECK(YavoTextConsole, obj, TYPE_YAVO_TEXT_CONSOLE);
}

VCChardev *VC_CHARDEV(void *obj)
{
    return OBJECT_CHECK(VCChardev, obj, TYPE_CHARDEV_VC);
}

YavoTextConsole *console_of(VT100Terminal *vt)
{
    return (YavoTextConsole *)((char *)vt - offsetof(YavoTextConsole, vt));
}

void text_console_image_update(VT100Terminal *vt, int x, int y, int w, int h)
{
    yavo_console_update(&console_of(vt)->parent, x, y, w, h);
}

// Passes queued bytes to the front end as far as it has room. What remains waits for
// vc_chr_accept_input, which calls this again. Without a device there is no reader, and the queue
// is emptied so it does not stay full.
void text_console_out_flush(VT100Terminal *vt)
{
    Chardev *chr = console_of(vt)->chr;
    if (!chr) {
        fifo8_reset(&vt->out_fifo);
        return;
    }
    while (!fifo8_is_empty(&vt->out_fifo)) {
        int room = yavo_chr_be_can_write(chr);
        if (room <= 0) {
            break;
        }
        uint32_t n = 0, used = fifo8_num_used(&vt->out_fifo);
        const uint8_t *p = fifo8_pop_bufptr(&vt->out_fifo, (uint32_t)room < used ? (uint32_t)room : used, &n);
        // n is the count the FIFO handed out, which may be less than asked for; the loop goes
        // round again for the rest.
        yavo_chr_be_write(chr, p, (int)n);
    }
}

void text_console_invalidate(void *opaque)
{
    YavoTextConsole *s = (YavoTextConsole *)opaque;
    // A console of the fixed type keeps the size given when it was opened; the other type takes
    // its grid from whatever surface it has now. The refresh then covers both.
    if (!object_dynamic_cast(OBJECT(s), TYPE_YAVO_FIXED_TEXT_CONSOLE) && s->parent.surface) {
        vt100_set_image(&s->vt, s->parent.surface->image);
    }
    vt100_refresh(&s->vt);
}

void text_console_update(void *opaque, console_ch_t *chardata)
{
    YavoTextConsole *s = (YavoTextConsole *)opaque;
    VT100Terminal *vt = &s->vt;
    // Inclusive bounds, emptied by setting the start past the end. Rows inside them are copied at
    // full width.
    if (vt->text_x[0] <= vt->text_x[1]) {
        for (int i = vt->text_y[0]; i <= vt->text_y[1]; i++) {
            const TextCell *c = line_of(vt, i);
            console_ch_t *dst = chardata + (size_t)i * vt->width;
            for (int j = 0; j < vt->width; j++) {
                uint16_t a = c[j].attr;
                // Packs a cell with the character in bits 0 to 7, foreground in 8 to 10,
                // background in 11 to 13 and bold in 21. An 'A' with foreground 7 on background 1
                // becomes 0x41 | 0x700 | 0x800 = 0xF41.
                dst[j] = c[j].ch | (console_ch_t)(a & VT100_ATTR_FG & 7) << 8 |
                         (console_ch_t)(((a & VT100_ATTR_BG) >> 4) & 7) << 11 |
                         (console_ch_t)((a & VT100_ATTR_BOLD) ? 1 : 0) << 21;
            }
        }
        yavo_console_text_update(&s->parent, vt->text_x[0], vt->text_y[0], vt->text_x[1] - vt->text_x[0],
                                 vt->text_y[1] - vt->text_y[0] + 1);
        vt->text_x[0] = vt->width;
        vt->text_y[0] = vt->height;
        vt->text_x[1] = 0;
        vt->text_y[1] = 0;
    }
    if (vt->cursor_invalidate) {
        yavo_console_text_set_cursor(&s->parent, vt->x, vt->y);
        vt->cursor_invalidate = false;
    }
}

const GraphicConsoleHwOps text_console_ops = {
    .invalidate = text_console_invalidate,
    .text_update = text_console_update,
};

char *text_console_get_label(YavoConsole *con)
{
    YavoTextConsole *s = TEXT_CONSOLE(con);
    return s->chr && s->chr->label ? g_strdup(s->chr->label) : nullptr;
}

void text_console_init(Object *obj)
{
    YavoTextConsole *s = TEXT_CONSOLE(obj);
    s->parent.hw_ops = &text_console_ops;
    s->parent.hw = s;
}

void text_console_finalize(Object *obj)
{
    YavoTextConsole *s = TEXT_CONSOLE(obj);
    // An object that was created but never got as far as vt100_init has no cells and no FIFO, so
    // vt100_fini must be skipped.
    if (s->vt.cells) {
        vt100_fini(&s->vt);
    }
}

void text_console_class_init(ObjectClass *oc, void *)
{
    ((YavoConsoleClass *)oc)->get_label = text_console_get_label;
}

// Checks one size option and converts it to pixels in out. Absent or zero counts as not given. An
// earlier non-zero result wins, so width beats cols and height beats rows, though the later option
// is still range-checked.
bool size_option(bool has, int64_t value, int64_t scale, int64_t *out, Error **errp)
{
    if (!has || value == 0) {
        return true;
    }
    // Comparing against the limit divided by the scale avoids overflow in the multiplication. For
    // cols this allows up to 8192 / 8 = 1024, for rows 8192 / 16 = 512.
    if (value < 0 || value > kMaxPixels / scale) {
        error_setg(errp, "Text console size out of range (at most %lldx%lld pixels)", (long long)kMaxPixels,
                   (long long)kMaxPixels);
        return false;
    }
    if (!*out) {
        *out = value * scale;
    }
    return true;
}

// Creates the console, gives it a surface, starts the terminal on that surface's image and links
// console and device to each other. The order matters, as each step uses the one before.
void vc_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevVC *vc = backend->u.vc.data;
    VCChardev *drv = VC_CHARDEV(chr);
    int64_t width = 0, height = 0;
    if (!size_option(vc->has_width, vc->width, 1, &width, errp) ||
        !size_option(vc->has_cols, vc->cols, kCellWidth, &width, errp) ||
        !size_option(vc->has_height, vc->height, 1, &height, errp) ||
        !size_option(vc->has_rows, vc->rows, kCellHeight, &height, errp)) {
        return;
    }
    trace_console_txt_new((int)width, (int)height);
    YavoTextConsole *s;
    // Both dimensions are needed for a fixed size. If either is missing, the other is ignored and
    // the console starts at 80 by 24 cells, or 640 by 384 pixels, and later follows its surface.
    if (width && height) {
        s = TEXT_CONSOLE(object_new(TYPE_YAVO_FIXED_TEXT_CONSOLE));
    } else {
        s = TEXT_CONSOLE(object_new(TYPE_YAVO_TEXT_CONSOLE));
        width = 80 * kCellWidth;
        height = 24 * kCellHeight;
    }
    yavo_console_set_surface(&s->parent, yavo_create_displaysurface((int)width, (int)height));
    // An encoding given with the backend overrides the one set through the object property.
    if (vc->has_encoding) {
        drv->encoding = vc->encoding;
    }
    vt100_init(&s->vt, s->parent.surface->image, drv->encoding, text_console_image_update,
               text_console_out_flush);
    s->chr = chr;
    drv->console = s;
    if (chr->label) {
        s->vt.t_attrib = VT100_ATTR_DEFAULT | 1 << 4;  // on blue
        char *msg = g_strdup_printf("%s console\r\n", chr->label);
        // The banner goes through the normal write path, so drv->console must already be set or
        // vc_chr_write would discard it.
        yavo_chr_write(chr, (const uint8_t *)msg, (int)strlen(msg), true);
        g_free(msg);
        s->vt.t_attrib = VT100_ATTR_DEFAULT;
    }
    *be_opened = true;
}

// Fills the backend from command-line options. The record is attached to the backend before the
// encoding is parsed, so it stays reachable from there if that fails.
void vc_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **errp)
{
    backend->type = CHARDEV_BACKEND_KIND_VC;
    ChardevVC *vc = backend->u.vc.data = g_new0(ChardevVC, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)vc);
    // The three arrays run in parallel and must keep the same order. A number of 0 is the default
    // and leaves the has flag unset. A value above INT64_MAX is capped instead of turning
    // negative, and size_option then rejects it as too large.
    static const char *const numbers[] = {"width", "height", "cols", "rows"};
    bool *has[] = {&vc->has_width, &vc->has_height, &vc->has_cols, &vc->has_rows};
    int64_t *values[] = {&vc->width, &vc->height, &vc->cols, &vc->rows};
    for (int i = 0; i < 4; i++) {
        uint64_t v = yavo_opt_get_number(opts, numbers[i], 0);
        if (v) {
            *has[i] = true;
            *values[i] = v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v;
        }
    }
    const char *encoding = yavo_opt_get(opts, "encoding");
    if (encoding) {
        int e = yapi_enum_parse(&ChardevVCEncoding_lookup, encoding, -1, errp);
        if (e < 0) {
            return;
        }
        vc->has_encoding = true;
        vc->encoding = (ChardevVCEncoding)e;
    }
}

// Without a console the bytes are dropped but reported as written, so the writer does not wait or
// retry.
int vc_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    VCChardev *drv = VC_CHARDEV(chr);
    return drv->console ? vt100_input(&drv->console->vt, buf, len) : len;
}

// Called when the front end can take more input; it sends what an earlier flush had to leave in
// the FIFO.
void vc_chr_accept_input(Chardev *chr)
{
    VCChardev *drv = VC_CHARDEV(chr);
    if (drv->console) {
        drv->console->vt.out_flush(&drv->console->vt);
    }
}

void vc_chr_set_echo(Chardev *chr, bool echo)
{
    VCChardev *drv = VC_CHARDEV(chr);
    if (drv->console) {
        drv->console->vt.echo = echo;
    }
}

int vc_get_encoding(Object *obj, Error **)
{
    return VC_CHARDEV(obj)->encoding;
}

void vc_set_encoding(Object *obj, int value, Error **)
{
    VC_CHARDEV(obj)->encoding = (ChardevVCEncoding)value;
}

// The default comes first, so that compat properties applied after init, and then vc_chr_open, can
// replace it.
void vc_chr_init(Object *obj)
{
    VC_CHARDEV(obj)->encoding = CHARDEV_VC_ENCODING_UTF8;
}

void vc_chr_finalize(Object *obj)
{
    VCChardev *drv = VC_CHARDEV(obj);
    if (drv->console) {
        // The console may outlive its device (the "backend" container
        // holds it): it must not reach the device any more.
        drv->console->chr = nullptr;
        object_unref(OBJECT(drv->console));
        drv->console = nullptr;
    }
}

void vc_chr_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->accepts_size = true;
    cc->accepts_encoding = true;
    cc->parse = vc_chr_parse;
    cc->open = vc_chr_open;
    cc->chr_write = vc_chr_write;
    cc->chr_accept_input = vc_chr_accept_input;
    cc->chr_set_echo = vc_chr_set_echo;
    object_class_property_add_enum(oc, "encoding", "ChardevVCEncoding", &ChardevVCEncoding_lookup,
                                   vc_get_encoding, vc_set_encoding);
}

// The fixed type adds no behaviour of its own. It exists so that text_console_invalidate can tell
// the two apart by type.
const TypeDescriptor text_console_types[] = {
    {
        .name = TYPE_YAVO_TEXT_CONSOLE,
        .parent = TYPE_YAVO_CONSOLE,
        .instance_size = sizeof(YavoTextConsole),
        .instance_init = text_console_init,
        .instance_finalize = text_console_finalize,
        .class_size = sizeof(YavoConsoleClass),
        .class_init = text_console_class_init,
    },
    {
        .name = TYPE_YAVO_FIXED_TEXT_CONSOLE,
        .parent = TYPE_YAVO_TEXT_CONSOLE,
        .instance_size = sizeof(YavoTextConsole),
        .class_size = sizeof(YavoConsoleClass),
    },
};

const TypeDescriptor vc_type = {
    .name = TYPE_CHARDEV_VC,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(VCChardev),
    .instance_init = vc_chr_init,
    // Machine types of 11.0 and older draw bytes as code page 437.
    .instance_post_init = object_apply_compat_props,
    .instance_finalize = vc_chr_finalize,
    .class_size = sizeof(ChardevClass),
    .class_init = vc_chr_class_init,
};

void text_console_register_types(void)
{
    type_register_static_array(text_console_types, 2);
    yavo_console_early_init();
}

}  // namespace

type_init(text_console_register_types)

void yavo_console_early_init(void)
{
    // The lookup makes this function repeatable: it may run ahead of the type_init hook, which
    // calls it again, and the type is still registered once.
    if (!object_class_by_name(TYPE_CHARDEV_VC)) {
        type_register_static(&vc_type);
    }
}

void yavo_text_console_put_keysym(YavoConsole *con, int keysym)
{
    // A null console or one of another type is ignored, so callers may pass whichever console
    // currently has the focus.
    if (con && object_dynamic_cast(OBJECT(con), TYPE_YAVO_TEXT_CONSOLE)) {
        vt100_keysym(&TEXT_CONSOLE(con)->vt, keysym);
    }
}

// Returns whether the key code has an entry for this Ctrl state. False means nothing was sent and
// the caller may treat the key some other way; true says nothing about con, which may still be
// null or graphic.
bool yavo_text_console_put_linux(YavoConsole *con, int keycode, bool ctrl)
{
    // Linux key codes of the keys the terminal sends as sequences; the
    // plain table has 112 entries, the Ctrl table 110.
    int keysym = 0;
    if (ctrl) {
        switch (keycode) {
        case 102: keysym = VT100_KEY_CTRL_HOME; break;
        case 103: keysym = VT100_KEY_CTRL_UP; break;
        case 104: keysym = VT100_KEY_CTRL_PAGEUP; break;
        case 105: keysym = VT100_KEY_CTRL_LEFT; break;
        case 106: keysym = VT100_KEY_CTRL_RIGHT; break;
        case 107: keysym = VT100_KEY_CTRL_END; break;
        case 108: keysym = VT100_KEY_CTRL_DOWN; break;
        case 109: keysym = VT100_KEY_CTRL_PAGEDOWN; break;
        default: break;
        }
    } else {
        switch (keycode) {
        case 14: keysym = 0x7F; break;  // Backspace
        case 15: keysym = '\t'; break;
        case 102: keysym = VT100_KEY_HOME; break;
        case 103: keysym = VT100_KEY_UP; break;
        case 104: keysym = VT100_KEY_PAGEUP; break;
        case 105: keysym = VT100_KEY_LEFT; break;
        case 106: keysym = VT100_KEY_RIGHT; break;
        case 107: keysym = VT100_KEY_END; break;
        case 108: keysym = VT100_KEY_DOWN; break;
        case 109: keysym = VT100_KEY_PAGEDOWN; break;
        case 111: keysym = VT100_KEY_DELETE; break;
        default: break;
        }
    }
    if (!keysym) {
        return false;
    }
    yavo_text_console_put_keysym(con, keysym);
    return true;
}

void yavo_text_console_put_string(YavoConsole *con, const char *str, int len)
{
    // Stops at len or at a NUL, whichever comes first. The cast keeps bytes above 0x7F in 0x80 to
    // 0xFF, so they are sent as single bytes and a UTF-8 string passes through unchanged.
    for (int i = 0; i < len && str[i]; i++) {
        yavo_text_console_put_keysym(con, (uint8_t)str[i]);
    }
}

// Reports the size in cells, not pixels. Unlike yavo_text_console_put_keysym it does not filter by
// type, so con must be a text console.
void yavo_text_console_update_size(YavoConsole *con)
{
    YavoTextConsole *s = TEXT_CONSOLE(con);
    yavo_console_text_resize(con, s->vt.width, s->vt.height);
}
