// VGA display update: text, graphics and blank screens drawn from video
// memory into the console surface, or video memory shown directly when its
// pixel layout is one the listeners take.
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "hw/display/vga_int.h"
#include "ui/console.h"
#include "util/timer.h"

namespace {

// Both periods are measured on the virtual clock. vga_draw_text flips a phase flag once its
// deadline has passed, so a cursor is shown for at least 266 ms and then hidden for as long, with
// the real length depending on how often updates arrive.
constexpr int kCursorBlinkMs = 266;
constexpr int kTextBlinkMs = 533;

// ADDR is a byte address that may lie past the window, so each renderer has to wrap it on its own.
// WIDTH counts pixels before doubling for the line2d2 and line4d2 renderers, which write twice as
// many, but line8d2 takes the already doubled count.
typedef uint32_t *vga_draw_line_func(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel);

inline uint32_t rgb(unsigned r, unsigned g, unsigned b)
{
    return (r << 16) | (g << 8) | b;
}

// The mask wraps the address at the window size, so a line that runs off the end continues at the
// start instead of reading out of bounds.
inline uint8_t vram_byte(VGACoreState *s, uint32_t addr)
{
    return s->vram_data[addr & s->vbe_window_mask];
}

// Fetches one byte from each of the four planes at once. The 0x3fffc mask drops the low two bits
// and wraps at 256 KiB, so 0x40004 reads the word at 4, and four bytes from an aligned address
// never cross that limit.
inline uint32_t planar_word(VGACoreState *s, uint32_t addr)
{
    uint32_t v;
    memcpy(&v, &s->vram_data[addr & s->vbe_window_mask & 0x3fffc], 4);
    return v;
}

inline void put(uint8_t *d, int i, uint32_t v)
{
    memcpy(d + 4 * i, &v, 4);
}

// Planar and packed renderers write into DEST (or the panning buffer when
// panning) and return the pixels to copy, or null when written in place.
uint32_t *draw_line4(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel, bool dbl)
{
    // Planes switched off in the low four bits of ar[0x12] read as zero, which clears their bit in
    // the palette index.
    uint32_t plane_mask = vga_mask16[s->ar[0x12] & 0x0f];
    uint32_t *palette = s->last_palette;
    // A value of 8, which vga_draw_graphic passes below a split, becomes 0 here and means no
    // panning.
    hpel &= 7;
    uint8_t *dest = d;
    if (hpel) {
        dest = (uint8_t *)s->panning_buf;
        // Panning skips up to seven pixels on the left, so one more group is fetched to fill the
        // right edge. Doubled, that is 16 extra output pixels, which is exactly the slack
        // vga_draw_graphic leaves in panning_buf.
        width += 8;
    } else if (width < 8) {
        return nullptr;
    }
    int chars = width / 8;
    for (int x = 0; x < chars; x++) {
        uint32_t data = planar_word(s, addr) & plane_mask;
        uint32_t v = vga_expand4[data & 0xff] | vga_expand4[(data >> 8) & 0xff] << 1 |
                     vga_expand4[(data >> 16) & 0xff] << 2 | vga_expand4[(data >> 24) & 0xff] << 3;
        for (int p = 0; p < 8; p++) {
            // The leftmost pixel sits in the top nibble: p = 0 shifts by 28 and p = 7 by 0.
            uint32_t c = palette[(v >> (28 - 4 * p)) & 0xf];
            if (dbl) {
                put(dest, 16 * x + 2 * p, c);
                put(dest, 16 * x + 2 * p + 1, c);
            } else {
                put(dest, 8 * x + p, c);
            }
        }
        addr += 4;
    }
    // The offset is in output pixels, so a doubled line pans by twice hpel: 3 skips 6 entries of
    // the buffer.
    return hpel ? s->panning_buf + (dbl ? 2 * hpel : hpel) : nullptr;
}

uint32_t *vga_draw_line4(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel)
{
    return draw_line4(s, d, addr, width, hpel, false);
}

uint32_t *vga_draw_line4d2(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel)
{
    return draw_line4(s, d, addr, width, hpel, true);
}

// Same panning and grouping as draw_line4, but each pixel takes two adjacent bits from a plane
// byte pair instead of one bit from every plane.
uint32_t *draw_line2(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel, bool dbl)
{
    uint32_t plane_mask = vga_mask16[s->ar[0x12] & 0x0f];
    uint32_t *palette = s->last_palette;
    hpel &= 7;
    uint8_t *dest = d;
    if (hpel) {
        dest = (uint8_t *)s->panning_buf;
        width += 8;
    } else if (width < 8) {
        return nullptr;
    }
    int chars = width / 8;
    for (int x = 0; x < chars; x++) {
        uint32_t data = planar_word(s, addr) & plane_mask;
        // Bytes 0 and 2 give the low and high index bits of the first four pixels, and bytes 1 and
        // 3 those of the last four. Each half holds four nibbles, hence the shift that restarts at
        // 12 when p reaches 4.
        uint32_t v0 = vga_expand2[data & 0xff] | vga_expand2[(data >> 16) & 0xff] << 2;
        uint32_t v1 = vga_expand2[(data >> 8) & 0xff] | vga_expand2[(data >> 24) & 0xff] << 2;
        for (int p = 0; p < 8; p++) {
            uint32_t v = p < 4 ? v0 : v1;
            uint32_t c = palette[(v >> (12 - 4 * (p & 3))) & 0xf];
            if (dbl) {
                put(dest, 16 * x + 2 * p, c);
                put(dest, 16 * x + 2 * p + 1, c);
            } else {
                put(dest, 8 * x + p, c);
            }
        }
        addr += 4;
    }
    return hpel ? s->panning_buf + (dbl ? 2 * hpel : hpel) : nullptr;
}

uint32_t *vga_draw_line2(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel)
{
    return draw_line2(s, d, addr, width, hpel, false);
}

uint32_t *vga_draw_line2d2(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel)
{
    return draw_line2(s, d, addr, width, hpel, true);
}

// Every byte is a palette index shown as two pixels, so a width of 320 reads 160 bytes. Panning
// works in whole source bytes, which is why hpel is halved: 4 skips two bytes, or four output
// pixels.
uint32_t *vga_draw_line8d2(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel)
{
    uint32_t *palette = s->last_palette;
    hpel = (hpel >> 1) & 3;
    uint8_t *dest = d;
    bool buffered = false;
    if (hpel) {
        // Away from the 256 KiB limit, panning just moves the start address and draws in place.
        // Close to it the moved address would be unaligned when base wraps, so the line goes
        // through the panning buffer and is shifted afterwards.
        if (addr + (uint32_t)(width / 8) * 4 < 0x3ffff) {
            addr += hpel;
        } else {
            dest = (uint8_t *)s->panning_buf;
            width += 8;
            buffered = true;
        }
    }
    int steps = width / 8;
    for (int x = 0; x < steps; x++) {
        uint32_t base = addr & 0x3ffff;
        for (int p = 0; p < 4; p++) {
            uint32_t c = palette[vram_byte(s, base + p)];
            put(dest, 8 * x + 2 * p, c);
            put(dest, 8 * x + 2 * p + 1, c);
        }
        addr += 4;
    }
    return buffered ? s->panning_buf + 2 * hpel : nullptr;
}

// One byte per pixel, eight at a time. Panning is again halved, but without doubling the skip is
// that same number of output pixels: hpel 6 starts three pixels in.
uint32_t *vga_draw_line8(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int hpel)
{
    uint32_t *palette = s->last_palette;
    hpel = (hpel >> 1) & 3;
    uint8_t *dest = d;
    if (hpel) {
        dest = (uint8_t *)s->panning_buf;
        width += 8;
    }
    int steps = width / 8;
    for (int x = 0; x < steps; x++) {
        for (int p = 0; p < 8; p++) {
            put(dest, 8 * x + p, palette[vram_byte(s, addr + p)]);
        }
        addr += 8;
    }
    return hpel ? s->panning_buf + hpel : nullptr;
}

// Converts packed colour to 0x00RRGGBB without the palette. Bits and BigEndian are template
// constants, so the tests inside the loop can be settled at compile time. Panning is ignored, and
// the caller passes 0 at these depths.
template <int Bits, bool BigEndian>
uint32_t *vga_draw_line_direct(VGACoreState *s, uint8_t *d, uint32_t addr, int width, int)
{
    for (int x = 0; x < width; x++) {
        uint32_t c;
        if (Bits == 15 || Bits == 16) {
            // Clearing bit 0 after the wrap keeps both bytes of the pixel next to each other, so a
            // + 1 stays inside the window.
            uint32_t a = addr & s->vbe_window_mask & ~1u;
            uint32_t v = BigEndian ? (s->vram_data[a] << 8 | s->vram_data[a + 1])
                                   : (s->vram_data[a] | s->vram_data[a + 1] << 8);
            if (Bits == 15) {
                // Five-bit channels are only shifted up, so full intensity comes out as 31 << 3 =
                // 248, not 255.
                c = rgb(((v >> 10) & 0x1f) << 3, ((v >> 5) & 0x1f) << 3, (v & 0x1f) << 3);
            } else {
                c = rgb(((v >> 11) & 0x1f) << 3, ((v >> 5) & 0x3f) << 2, (v & 0x1f) << 3);
            }
            addr += 2;
        } else if (Bits == 24) {
            uint8_t b0 = vram_byte(s, addr), b1 = vram_byte(s, addr + 1), b2 = vram_byte(s, addr + 2);
            c = BigEndian ? rgb(b0, b1, b2) : rgb(b2, b1, b0);
            addr += 3;
        } else {
            uint8_t b0 = vram_byte(s, addr), b1 = vram_byte(s, addr + 1), b2 = vram_byte(s, addr + 2),
                    b3 = vram_byte(s, addr + 3);
            // The unused byte comes first in big-endian order and last in little-endian order, so
            // b0 or b3 is dropped.
            c = BigEndian ? rgb(b1, b2, b3) : rgb(b2, b1, b0);
            addr += 4;
        }
        put(d, x, c);
    }
    return nullptr;
}

// The order is fixed by the index v worked out in vga_draw_graphic: 0 to 3 are planar, 4 and 5 use
// the 256-colour palette, 6 to 9 are little-endian direct colour and 10 to 13 the same depths in
// big-endian. Change both together.
vga_draw_line_func *const vga_draw_line_table[14] = {
    vga_draw_line2,
    vga_draw_line2d2,
    vga_draw_line4,
    vga_draw_line4d2,
    vga_draw_line8d2,
    vga_draw_line8,
    vga_draw_line_direct<15, false>,
    vga_draw_line_direct<16, false>,
    vga_draw_line_direct<24, false>,
    vga_draw_line_direct<32, false>,
    vga_draw_line_direct<15, true>,
    vga_draw_line_direct<16, true>,
    vga_draw_line_direct<24, true>,
    vga_draw_line_direct<32, true>,
};

// The lowest bit is repeated into the two new low bits, so 0x3f becomes 0xff and 0 stays 0, while
// 0x3e becomes 0xf8.
inline uint8_t c6_to_8(uint8_t v)
{
    v &= 0x3f;
    return (uint8_t)((v << 2) | ((v & 1) ? 3 : 0));
}

// Rebuilds the 16 colours from the attribute registers and reports whether one differs from the
// last frame. It shares last_palette with update_palette256, so a switch between the two kinds of
// mode normally shows up as a change.
bool update_palette16(VGACoreState *s)
{
    bool changed = false;
    for (int i = 0; i < 16; i++) {
        uint32_t v = s->ar[i];
        // Bit 7 of ar[0x10] decides how much of the DAC index comes from ar[0x14]: all four upper
        // bits when set, only the top two when clear. With ar[0x14] = 0x05 and an entry of 0x12,
        // the index is 0x52 or 0x52 & 0x0f | 0x40 = 0x42 respectively for a clear top bit field of
        // 0x04.
        if (s->ar[0x10] & 0x80) {
            v = ((s->ar[0x14] & 0x0f) << 4) | (v & 0x0f);
        } else {
            v = ((s->ar[0x14] & 0x0c) << 4) | (v & 0x3f);
        }
        const uint8_t *p = &s->palette[v * 3];
        uint32_t col = rgb(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
        if (col != s->last_palette[i]) {
            changed = true;
            s->last_palette[i] = col;
        }
    }
    return changed;
}

bool update_palette256(VGACoreState *s)
{
    bool changed = false;
    for (int i = 0; i < 256; i++) {
        const uint8_t *p = &s->palette[i * 3];
        uint32_t col = s->dac_8bit_mode ? rgb(p[0], p[1], p[2]) : rgb(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
        if (col != s->last_palette[i]) {
            changed = true;
            s->last_palette[i] = col;
        }
    }
    return changed;
}

// Stores the new values even when nothing changed, and must run before s->params is read in a
// frame. A true result makes the caller redraw everything, since each of these fields moves the
// picture without touching video memory.
bool update_basic_params(VGACoreState *s)
{
    VGADisplayParams p = {};
    s->get_params(s, &p);
    bool changed = p.line_offset != s->params.line_offset || p.start_addr != s->params.start_addr ||
                   p.line_compare != s->params.line_compare || p.hpel != s->params.hpel ||
                   p.hpel_split != s->params.hpel_split;
    s->params = p;
    return changed;
}

// A solid block in the same layout as a font glyph, so draw_glyph can paint the cursor. It has 32
// rows, the most that a five-bit start and end line can ask for.
const uint8_t cursor_glyph[32 * 4] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

// Paints one glyph: H rows of font bytes at a 4-byte stride (plane 2).
// WIDTH is 8, 9 or 16; DUP9 repeats the last column into the ninth.
void draw_glyph(uint8_t *d, int linesize, const uint8_t *font, int h, int width, uint32_t fg, uint32_t bg,
                bool dup9)
{
    for (int row = 0; row < h; row++) {
        uint8_t bits = font[row * 4];
        uint32_t *line = (uint32_t *)(d + row * linesize);
        if (width == 16) {
            for (int x = 0; x < 8; x++) {
                uint32_t c = (bits & (0x80 >> x)) ? fg : bg;
                line[2 * x] = c;
                line[2 * x + 1] = c;
            }
        } else {
            for (int x = 0; x < 8; x++) {
                line[x] = (bits & (0x80 >> x)) ? fg : bg;
            }
            if (width == 9) {
                // The ninth column has no font bit of its own: it is background unless DUP9 asks
                // for a copy of bit 0, which joins line-drawing characters across cells.
                line[8] = (dup9 && (bits & 1)) ? fg : bg;
            }
        }
    }
}

// Redraws only cells whose character and attribute differ from last_ch_attr, plus the cursor cell.
// Anything else that alters the picture, such as fonts, palette, size or blinking, has to raise
// full_update, because the cache can't see it.
void vga_draw_text(VGACoreState *s, bool full_update)
{
    DisplaySurface *surface = yavo_console_surface(s->con);
    uint32_t v = sr(s, 0x03);
    // Three scattered bits pick one of eight 32 KiB font slots, and the 2 selects plane 2 within
    // each four-byte word. A register value of 0x01 gives slot 2, so offset0 is 0x10002.
    uint32_t offset0 = (((v >> 4) & 1) | ((v << 1) & 6)) * 0x8000 + 2;
    uint32_t offset1 = (((v >> 5) & 1) | ((v >> 1) & 6)) * 0x8000 + 2;
    if (offset0 != s->font_offsets[0] || offset1 != s->font_offsets[1]) {
        s->font_offsets[0] = offset0;
        s->font_offsets[1] = offset1;
        full_update = true;
    }
    // Plane 2 holds the fonts, so a write there can change glyphs while every cell value stays the
    // same.
    if ((s->planes_written & 0x04) || s->chain4_mapped) {
        s->planes_written = 0;
        full_update = true;
    }
    full_update |= update_basic_params(s);
    int cheight = (s->cr[0x09] & 0x1f) + 1;
    int cw = (sr(s, 0x01) & 0x08) ? 16 : ((sr(s, 0x01) & 0x01) ? 8 : 9);
    int width = s->cr[0x01] + 1;
    int height;
    if (s->cr[0x06] == 100) {
        height = 100;
    } else {
        // The last scan line is ten bits wide, with bits 8 and 9 kept in cr[0x07]. For cr[0x12] =
        // 0x8f and bit 1 set, this is 0x18f = 399, and 400 lines of 16-line cells make 25 rows.
        height = s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3);
        height = (height + 1) / cheight;
    }
    // Each cell has an entry in last_ch_attr, so larger screens must be turned away before the
    // loop indexes it.
    if (width * height < 2 || width * height > CH_ATTR_SIZE) {
        return;
    }
    // A non-zero last_depth means the previous frame was a graphics mode with its own depth, so
    // the surface is set up again even if the numbers match. The invalidate callback relies on
    // this test too, by storing -1 as the size.
    if (width != s->last_width || height != s->last_height || cw != s->last_cw || cheight != s->last_ch ||
        s->last_depth) {
        s->last_scr_width = width * cw;
        s->last_scr_height = height * cheight;
        yavo_console_resize(s->con, s->last_scr_width, s->last_scr_height);
        // The resize may have replaced the surface, so the pointer taken at the top must be
        // fetched again.
        surface = yavo_console_surface(s->con);
        yavo_console_text_resize(s->con, width, height);
        s->last_depth = 0;
        s->last_width = width;
        s->last_height = height;
        s->last_ch = cheight;
        s->last_cw = cw;
        update_palette16(s);
        s->full_update_text = true;
        full_update = true;
    } else {
        full_update |= update_palette16(s);
        if (full_update) {
            s->full_update_text = true;
        }
    }
    if (s->full_update_gfx) {
        s->full_update_gfx = false;
        full_update = true;
    }
    if (surface_bits_per_pixel(surface) != 32 || surface_width(surface) < s->last_scr_width ||
        surface_height(surface) < s->last_scr_height) {
        return;
    }
    // Relative to the first displayed cell, so it is negative when the cursor lies before the
    // start address.
    int cursor_offset = ((s->cr[0x0e] << 8) | s->cr[0x0f]) - (int)s->params.start_addr;
    if (cursor_offset != s->cursor_offset || s->cr[0x0a] != s->cursor_start || s->cr[0x0b] != s->cursor_end) {
        // A cached value is at most 0xffff, so -1 never matches and forces the cell to be redrawn.
        // Both the old and new places need it: one to erase the cursor, the other to show it.
        if (s->cursor_offset >= 0 && s->cursor_offset < CH_ATTR_SIZE) {
            s->last_ch_attr[s->cursor_offset] = (uint32_t)-1;
        }
        if (cursor_offset >= 0 && cursor_offset < CH_ATTR_SIZE) {
            s->last_ch_attr[cursor_offset] = (uint32_t)-1;
        }
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->cr[0x0a];
        s->cursor_end = s->cr[0x0b];
    }
    int64_t now = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    if (now >= s->cursor_blink_time) {
        s->cursor_blink_time = now + kCursorBlinkMs;
        s->cursor_visible_phase = !s->cursor_visible_phase;
    }
    if (now >= s->blink_time) {
        s->blink_time = now + kTextBlinkMs;
        s->blink_phase = !s->blink_phase;
        // Attribute blinking can affect cells anywhere, and their cached values don't change with
        // the phase, so the whole screen is repainted.
        if (s->ar[0x10] & 0x08) {
            full_update = true;
        }
    }
    uint8_t *dest = (uint8_t *)surface_data(surface);
    int linesize = surface_stride(surface);
    uint32_t *ch_attr_ptr = s->last_ch_attr;
    // Cells are four bytes apart: character in plane 0, attribute in plane 1.
    uint32_t src = s->params.start_addr * 4;
    uint32_t cursor_cell = s->params.start_addr + (uint32_t)s->cursor_offset;
    for (int cy = 0; cy < height; cy++) {
        uint32_t src1 = src;
        int cx_min = width, cx_max = -1;
        for (int cx = 0; cx < width; cx++) {
            if ((uint64_t)src1 + 2 > s->vram_size) {
                break;
            }
            uint32_t ch_attr = s->vram_data[src1] | s->vram_data[src1 + 1] << 8;
            // The cursor cell is redrawn on every update, which is how the cursor appears and
            // disappears as its phase flips.
            bool is_cursor = src1 / 4 == cursor_cell && s->cursor_offset >= 0;
            if (full_update || ch_attr != *ch_attr_ptr || is_cursor) {
                if (cx < cx_min) cx_min = cx;
                if (cx > cx_max) cx_max = cx;
                *ch_attr_ptr = ch_attr;
                uint32_t ch = ch_attr & 0xff, cattr = ch_attr >> 8;
                uint32_t font_base = (cattr & 0x08) ? offset1 : offset0;
                uint32_t bgcol, fgcol;
                // With blinking on, attribute bit 7 is the blink flag and leaves eight
                // backgrounds; the text vanishes by taking the background colour. With blinking
                // off, the same bit selects among sixteen backgrounds.
                if (s->ar[0x10] & 0x08) {
                    bgcol = s->last_palette[(cattr >> 4) & 7];
                    fgcol = ((cattr & 0x80) && !s->blink_phase) ? bgcol : s->last_palette[cattr & 0x0f];
                } else {
                    bgcol = s->last_palette[cattr >> 4];
                    fgcol = s->last_palette[cattr & 0x0f];
                }
                // A glyph is 32 rows at a 4-byte stride: 128 bytes.
                uint32_t glyph = font_base + ch * 128;
                uint8_t font[128];
                // The glyph is copied byte by byte so that a font slot reaching past video memory
                // reads as blank rows.
                for (int i = 0; i < 128; i++) {
                    uint32_t a = glyph + i;
                    font[i] = a < s->vram_size ? s->vram_data[a] : 0;
                }
                uint8_t *d1 = dest + (size_t)cy * cheight * linesize + (size_t)cx * cw * 4;
                int rows = cheight > 32 ? 32 : cheight;
                bool dup9 = ch >= 0xb0 && ch <= 0xdf && (s->ar[0x10] & 0x04);
                draw_glyph(d1, linesize, font, rows, cw, fgcol, bgcol, dup9);
                if (rows < cheight) {
                    for (int r = rows; r < cheight; r++) {
                        uint32_t *line = (uint32_t *)(d1 + r * linesize);
                        for (int x = 0; x < cw; x++) line[x] = bgcol;
                    }
                }
                if (is_cursor && !(s->cr[0x0a] & 0x20) && s->cursor_visible_phase) {
                    int line_start = s->cr[0x0a] & 0x1f;
                    int line_last = s->cr[0x0b] & 0x1f;
                    if (line_last > cheight - 1) line_last = cheight - 1;
                    if (line_last >= line_start && line_start < cheight) {
                        draw_glyph(d1 + line_start * linesize, linesize, cursor_glyph, line_last - line_start + 1,
                                   cw, fgcol, bgcol, true);
                    }
                }
            }
            src1 += 4;
            ch_attr_ptr++;
        }
        // One update covers the span from the first to the last changed cell of the row, including
        // unchanged cells between them.
        if (cx_max >= cx_min) {
            yavo_console_update(s->con, cx_min * cw, cy * cheight, (cx_max - cx_min + 1) * cw, cheight);
        }
        // Cells of a row that ran past video memory are skipped in the cache.
        ch_attr_ptr = s->last_ch_attr + (cy + 1) * width;
        uint32_t next_line = (uint32_t)(cy + 1) * cheight;
        // The row that contains the split line is the last of the upper part, and the next starts
        // at address 0. With 16-line cells and line_compare 100, row 6 covers 96 to 111, so row 7
        // restarts.
        if ((uint32_t)cy * cheight < s->params.line_compare && next_line >= s->params.line_compare) {
            src = 0;
        } else {
            src += s->params.line_offset;
        }
    }
}

// Settles mode, renderer and surface first, then walks the scan lines and redraws those whose
// memory is dirty. On a surface shared with video memory the walk only reports changed rows.
void vga_draw_graphic(VGACoreState *s, bool full_update)
{
    full_update |= update_basic_params(s);
    int width, height;
    s->get_resolution(s, &width, &height);
    int disp_width = width;
    int depth = s->get_bpp(s);
    uint8_t shift_control = (s->gr[0x05] >> 5) & 3;
    uint8_t double_scan = s->cr[0x09] >> 7;
    // Counts the extra times each line is repeated. A cell height field of 1 with double scan
    // gives (2 << 1) - 1 = 3, so every source line fills four rows.
    int multi_scan = (s->cr[0x17] & 1) ? (((s->cr[0x09] & 0x1f) + 1) << double_scan) - 1 : double_scan;
    if (shift_control != s->last_shift_control || double_scan != s->last_double_scan) {
        full_update = true;
        s->last_shift_control = shift_control;
        s->last_double_scan = double_scan;
    }
    int v, bits;
    bool dbl = sr(s, 0x01) & 8;
    if (shift_control == 0) {
        full_update |= update_palette16(s);
        v = dbl ? 3 : 2;
        if (dbl) disp_width <<= 1;
        bits = 4;
    } else if (shift_control == 1) {
        full_update |= update_palette16(s);
        v = dbl ? 1 : 0;
        if (dbl) disp_width <<= 1;
        bits = 4;
    } else {
        switch (depth) {
        case 8:
            full_update |= update_palette256(s);
            v = 5;
            bits = 8;
            break;
        case 15:
            v = s->big_endian_fb ? 10 : 6;
            bits = 16;
            break;
        case 16:
            v = s->big_endian_fb ? 11 : 7;
            bits = 16;
            break;
        case 24:
            v = s->big_endian_fb ? 12 : 8;
            bits = 24;
            break;
        case 32:
            v = s->big_endian_fb ? 13 : 9;
            bits = 32;
            break;
        // Other depths use the doubled 256-colour renderer. Each byte covers two output pixels,
        // hence 4 bits per pixel and no doubling of disp_width.
        default:
            full_update |= update_palette256(s);
            v = 4;
            bits = 4;
            break;
        }
    }
    if (width <= 0 || height <= 0 || height > VGA_MAX_HEIGHT * 8 || disp_width > 32768) {
        return;
    }
    int hpel = bits <= 8 ? s->params.hpel & 7 : 0;
    // Bytes read per line, rounded up, plus one more word when panning. At 4 bits and 640 pixels
    // that is 320, or 324 with panning; the dirty test depends on this count.
    uint32_t bwidth = (uint32_t)((bits * width + 7) / 8) + (hpel ? 4 : 0);
    bool force_shadow = false;
    uint64_t start = (uint64_t)s->params.start_addr * 4;
    uint64_t end = start + (uint64_t)s->params.line_offset * (height - 1) + bwidth;
    // A frame running past the window has to wrap, which a plain surface over video memory cannot
    // do, so it is drawn line by line.
    if (end > s->vbe_window_size) {
        force_shadow = true;
        start = 0;
        end = s->vbe_window_size;
    }
    if (s->params.line_compare < (uint32_t)height) {
        start = 0;
    }
    pixman_format_code_t format = yavo_default_pixman_format(depth, !s->big_endian_fb);
    bool share = format && yavo_console_check_format(s->con, format) && !force_shadow && !s->force_shadow &&
                 shift_control >= 2;
    // Video memory is shown directly only when each row fits its line.
    if (share && (s->params.line_offset < (uint32_t)((bits * width + 7) / 8) || s->params.line_offset % 4 ||
                  s->params.line_offset > INT32_MAX)) {
        share = false;
    }
    // The 16 extra entries hold the additional group that panning renderers write, at its doubled
    // size.
    uint32_t want = (uint32_t)disp_width + 16;
    if (s->panning_buf_len != want) {
        s->panning_buf = (uint32_t *)g_realloc(s->panning_buf, want * sizeof(uint32_t));
        s->panning_buf_len = want;
    }
    DisplaySurface *surface = yavo_console_surface(s->con);
    if (s->params.line_offset != s->last_line_offset || disp_width != s->last_width || height != s->last_height ||
        s->last_depth != depth || s->last_byteswap != s->big_endian_fb || share != is_buffer_shared(surface)) {
        s->last_scr_width = disp_width;
        s->last_scr_height = height;
        s->last_width = disp_width;
        s->last_height = height;
        s->last_line_offset = s->params.line_offset;
        s->last_depth = depth;
        s->last_byteswap = s->big_endian_fb;
        full_update = true;
    }
    if (share && is_buffer_shared(surface) && (uint8_t *)surface_data(surface) != s->vram_data + start) {
        full_update = true;
    }
    if (full_update) {
        if (share) {
            surface = yavo_create_displaysurface_from(disp_width, height, format, (int)s->params.line_offset,
                                                      s->vram_data + start);
            yavo_console_set_surface(s->con, surface);
        } else {
            yavo_console_resize(s->con, disp_width, height);
        }
        surface = yavo_console_surface(s->con);
    }
    if (!is_buffer_shared(surface) &&
        (surface_width(surface) < disp_width || surface_height(surface) < height ||
         surface_bits_per_pixel(surface) != 32)) {
        return;
    }
    // Runs before the dirty test so that rows the callback marks can still be picked up in this
    // frame.
    if (!is_buffer_shared(surface) && s->cursor_invalidate) {
        s->cursor_invalidate(s);
    }
    DirtySnapshot *snap = nullptr;
    // Taking the snapshot also clears the dirty bits, so writes made while drawing are kept for
    // the next update. A full redraw does not need it and leaves snap null.
    if (!full_update) {
        snap = memory_region_snapshot_and_clear_dirty(&s->vram_region, 0, s->vbe_window_size, DIRTY_MEMORY_VGA);
    }
    vga_draw_line_func *draw_line = vga_draw_line_table[v];
    uint8_t *d = (uint8_t *)surface_data(surface);
    int linesize = surface_stride(surface);
    uint32_t addr1 = s->params.start_addr * 4;
    int y1 = 0, y_start = -1;
    int run = multi_scan;
    for (int y = 0; y < height; y++) {
        uint32_t addr = addr1;
        // With bit 0 of cr[0x17] clear, the low bit of the line number replaces address bit 14 or
        // 15, so odd and even lines come from separate banks. Bit 1 does likewise with the second
        // line bit and address bit 15.
        if (!(s->cr[0x17] & 1)) {
            int shift = 14 + ((s->cr[0x17] >> 6) & 1);
            addr = (addr & ~(1u << shift)) | ((y1 & 1u) << shift);
        }
        if (!(s->cr[0x17] & 2)) {
            addr = (addr & ~0x8000u) | ((y1 & 2u) << 14);
        }
        bool update = full_update;
        if (!update) {
            uint32_t page0 = addr & s->vbe_window_mask;
            uint32_t page1 = (addr + bwidth - 1) & s->vbe_window_mask;
            if (page1 < page0) {
                update = memory_region_snapshot_get_dirty(&s->vram_region, snap, page0,
                                                          s->vbe_window_size - page0) ||
                         memory_region_snapshot_get_dirty(&s->vram_region, snap, 0, page1);
            } else {
                update = memory_region_snapshot_get_dirty(&s->vram_region, snap, page0, page1 - page0 + 1);
            }
            // Rows can also be marked by hand, one bit each: row 37 is bit 5 of word 1. The table
            // has no bits for rows from VGA_MAX_HEIGHT on.
            if (y < VGA_MAX_HEIGHT) {
                update |= (s->invalidated_y_table[y >> 5] >> (y & 0x1f)) & 1;
            }
        }
        if (update) {
            if (y_start < 0) {
                y_start = y;
            }
            // A shared surface already shows these bytes, and drawing into it would overwrite
            // guest memory.
            if (!is_buffer_shared(surface)) {
                uint8_t *row = d + (size_t)y * linesize;
                uint32_t *p = draw_line(s, row, addr, width, hpel);
                if (p) {
                    memcpy(row, p, (size_t)disp_width * 4);
                }
                // Drawn after the row has been copied into place, or the copy would erase the
                // cursor.
                if (s->cursor_draw_line) {
                    s->cursor_draw_line(s, row, y);
                }
            }
        } else if (y_start >= 0) {
            yavo_console_update(s->con, 0, y_start, disp_width, y - y_start);
            y_start = -1;
        }
        if (!run) {
            int mask = (s->cr[0x17] & 3) ^ 3;
            if ((y1 & mask) == mask) {
                addr1 += s->params.line_offset;
            }
            y1++;
            run = multi_scan;
        } else {
            run--;
        }
        // The comparison follows the drawing, so the row equal to line_compare still belongs to
        // the upper part. The lower part starts at address 0, and the renderers mask an hpel of 8
        // to no panning.
        if ((uint32_t)y == s->params.line_compare) {
            addr1 = 0;
            if (s->params.hpel_split) {
                hpel = 8;
            }
        }
    }
    // Flushes a run that reaches the bottom, which no unchanged row has closed.
    if (y_start >= 0) {
        yavo_console_update(s->con, 0, y_start, disp_width, height - y_start);
    }
    g_free(snap);
    memset(s->invalidated_y_table, 0, sizeof(s->invalidated_y_table));
}

// Clears the screen once, on entering the blank state; later calls return at once. It uses the
// last drawn size, so nothing happens before a first frame has set one.
void vga_draw_blank(VGACoreState *s, bool full_update)
{
    if (!full_update) {
        return;
    }
    s->cursor_blink_time = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    if (s->last_scr_width <= 0 || s->last_scr_height <= 0) {
        return;
    }
    DisplaySurface *surface = yavo_console_surface(s->con);
    if (is_buffer_shared(surface)) {
        // Never clear guest memory: draw the blank into a surface of ours.
        surface = yavo_create_displaysurface(s->last_scr_width, s->last_scr_height);
        yavo_console_set_surface(s->con, surface);
    }
    // Both extents are cut to the actual surface, which may be smaller than the last drawn size.
    int w = s->last_scr_width * surface_bytes_per_pixel(surface);
    if (w > surface_stride(surface)) {
        w = surface_stride(surface);
    }
    int h = s->last_scr_height < surface_height(surface) ? s->last_scr_height : surface_height(surface);
    uint8_t *d = (uint8_t *)surface_data(surface);
    for (int i = 0; i < h; i++) {
        memset(d + (size_t)i * surface_stride(surface), 0, (size_t)w);
    }
    yavo_console_update_full(s->con);
}

}  // namespace

// Picks the screen type on each refresh and passes it to the matching draw function. A change of
// type forces a full redraw, because the caches describe what the previous one drew.
bool vga_update_display(void *opaque)
{
    VGACoreState *s = (VGACoreState *)opaque;
    DisplaySurface *surface = yavo_console_surface(s->con);
    if (!surface || surface_bits_per_pixel(surface) == 0) {
        return true;
    }
    bool full_update = false;
    int graphic_mode;
    // While bit 5 of ar_index is clear the display is blanked, whatever mode the other registers
    // hold.
    if (!(s->ar_index & 0x20)) {
        graphic_mode = GMODE_BLANK;
    } else {
        graphic_mode = s->gr[0x06] & 1;
    }
    if (graphic_mode != s->display_mode) {
        s->display_mode = graphic_mode;
        // Makes the deadline due at once, so the next text frame flips the cursor phase and starts
        // a new period.
        s->cursor_blink_time = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
        full_update = true;
    }
    switch (graphic_mode) {
    case GMODE_TEXT:
        vga_draw_text(s, full_update);
        break;
    case GMODE_GRAPH:
        vga_draw_graphic(s, full_update);
        break;
    default:
        vga_draw_blank(s, full_update);
        break;
    }
    return true;
}

// Draws nothing itself. No valid mode has a size of -1, so the next text or graphics update sees a
// size change and repaints everything.
void vga_invalidate_display(void *opaque)
{
    VGACoreState *s = (VGACoreState *)opaque;
    s->last_width = -1;
    s->last_height = -1;
}

void vga_update_text(void *, uint32_t *)
{
    // Text consoles are not part of this engine: nothing asks for cells.
}

// The callbacks cast their opaque pointer to VGACoreState, so the console must be registered with
// that object.
const GraphicConsoleHwOps vga_ops = {
    .invalidate = vga_invalidate_display,
    .gfx_update = vga_update_display,
    .text_update = vga_update_text,
};
