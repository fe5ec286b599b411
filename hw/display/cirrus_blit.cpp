// The Cirrus BitBLT engine: rectangle copies forwards and backwards, CPU
// supplied source data, solid fills, 8x8 patterns and colour expansion,
// each combined with the destination by one of 16 raster operations.
// Every blit is checked against video memory before it runs, and every
// address is masked.
#include <string.h>

#include "hw/display/cirrus_vga_int.h"
#include "ui/console.h"
#include "util/log.h"

namespace {

// Maps the raster operation byte in GR32 to the index that rop_apply switches on.
// cirrus_blit_init_tables must fill it before the first blit, because a zeroed table would send
// each code to index 0, which writes zeros.
uint8_t rop_to_index[256];

// The routines run generically over the pixel width; the kind, raster
// operation and width are chosen once per blit.
inline uint32_t rop_apply(int index, uint32_t d, uint32_t s)
{
    // Index 2 has no case and reaches the default, which gives back the destination unchanged.
    // Results use all 32 bits (~d sets the high ones even for an 8-bit pixel), so callers cut them
    // with width_mask.
    switch (index) {
    case 0: return 0;
    case 1: return s & d;
    case 3: return s & ~d;
    case 4: return ~d;
    case 5: return s;
    case 6: return ~0u;
    case 7: return ~s & d;
    case 8: return s ^ d;
    case 9: return s | d;
    case 10: return ~s | ~d;
    case 11: return ~(s ^ d);
    case 12: return s | ~d;
    case 13: return ~s;
    case 14: return ~s | d;
    case 15: return ~s & ~d;
    default: return d;
    }
}

inline uint8_t *vram(CirrusVGAState *s)
{
    // Raw base of video memory with no bounds of its own; users of this pointer apply
    // cirrus_addr_mask to the offset first.
    return s->vga.vram_data;
}

inline uint8_t src_byte(CirrusVGAState *s, uint32_t addr)
{
    // A nonzero cirrus_srccounter means a CPU-fed blit is running, so the address is an offset
    // into cirrus_bltbuf rather than into video memory. Masking with the size minus one wraps
    // correctly only while the buffer size is a power of two.
    return s->cirrus_srccounter ? s->cirrus_bltbuf[addr & (CIRRUS_BLTBUFSIZE - 1)]
                                : vram(s)[addr & s->cirrus_addr_mask];
}

// Pixel of WIDTH bytes at ADDR of video memory; 16- and 32-bit pixels sit
// at the aligned address below, 24-bit ones are three masked bytes.
uint32_t get_pixel(CirrusVGAState *s, uint32_t addr, int width)
{
    uint8_t *m = vram(s);
    uint32_t mask = s->cirrus_addr_mask;
    switch (width) {
    case 1: return m[addr & mask];
    case 2: {
        // Clearing the low bit after masking keeps a + 1 inside the masked range: with mask
        // 0x3fffff the highest a is 0x3ffffe.
        uint32_t a = addr & mask & ~1u;
        return m[a] | m[a + 1] << 8;
    }
    case 3: return m[addr & mask] | m[(addr + 1) & mask] << 8 | m[(addr + 2) & mask] << 16;
    default: {
        // Same reasoning with four bytes: the highest a is 0x3ffffc, so a + 3 still lies under the
        // mask.
        uint32_t a = addr & mask & ~3u;
        return m[a] | m[a + 1] << 8 | m[a + 2] << 16 | (uint32_t)m[a + 3] << 24;
    }
    }
}

void put_pixel(CirrusVGAState *s, uint32_t addr, int width, uint32_t v)
{
    // Uses the same alignment and wrapping as get_pixel, so the read and the write in combine
    // touch the same bytes. The two must be changed together.
    uint8_t *m = vram(s);
    uint32_t mask = s->cirrus_addr_mask;
    switch (width) {
    case 1:
        m[addr & mask] = (uint8_t)v;
        break;
    case 2: {
        uint32_t a = addr & mask & ~1u;
        m[a] = (uint8_t)v;
        m[a + 1] = (uint8_t)(v >> 8);
        break;
    }
    case 3:
        m[addr & mask] = (uint8_t)v;
        m[(addr + 1) & mask] = (uint8_t)(v >> 8);
        m[(addr + 2) & mask] = (uint8_t)(v >> 16);
        break;
    default: {
        uint32_t a = addr & mask & ~3u;
        for (int i = 0; i < 4; i++) m[a + i] = (uint8_t)(v >> (8 * i));
        break;
    }
    }
}

uint32_t src_pixel(CirrusVGAState *s, uint32_t addr, int width)
{
    if (!s->cirrus_srccounter) {
        return get_pixel(s, addr, width);
    }
    uint32_t v = 0;
    // Aligns buffer offsets the way get_pixel aligns video addresses, so a 16-bit pixel asked for
    // at offset 5 comes from bytes 4 and 5. Each byte is then wrapped separately within the
    // buffer.
    uint32_t base = width == 2 ? addr & ~1u : (width == 4 ? addr & ~3u : addr);
    for (int i = 0; i < width; i++) v |= (uint32_t)s->cirrus_bltbuf[(base + i) & (CIRRUS_BLTBUFSIZE - 1)] << (8 * i);
    return v;
}

inline uint32_t width_mask(int width)
{
    // Four bytes are handled apart because shifting a 32-bit one by 32 is undefined. Three bytes
    // give (1 << 24) - 1 = 0xffffff.
    return width == 4 ? 0xffffffffu : ((1u << (8 * width)) - 1);
}

void combine(CirrusVGAState *s, uint32_t addr, int width, uint32_t src)
{
    // Read, modify and write of one destination pixel. The destination is fetched even for
    // operations that ignore it, such as plain copy at index 5.
    uint32_t d = get_pixel(s, addr, width);
    put_pixel(s, addr, width, rop_apply(s->cirrus_rop_index, d, src) & width_mask(width));
}

uint32_t transparent_colour(CirrusVGAState *s, int width)
{
    // Key colour from GR34, with GR35 as the high byte for 16-bit pixels. Two widths are enough,
    // since cirrus_bitblt_start refuses keyed copies of wider pixels before rop_transp can run.
    return width == 1 ? s->vga.gr[0x34] : (s->vga.gr[0x34] | s->vga.gr[0x35] << 8);
}

// Works byte by byte whatever the pixel width, which is correct because the raster operations are
// bitwise and no bit depends on its neighbours.
void rop_fwd(CirrusVGAState *s, uint32_t dst, uint32_t src, int dstpitch, int srcpitch, int bltwidth, int bltheight)
{
    // Lines that would overlap their successors draw nothing. The test on height lets single lines
    // through, which cputovideo_next relies on when it passes pitches of 0 with a height of 1.
    if (bltheight > 1 && (dstpitch < bltwidth || srcpitch < bltwidth)) {
        return;
    }
    // Turns each pitch into the gap from the end of one line to the start of the next: pitch 32
    // and width 16 leave 16 to add, since the inner loop has already moved 16 bytes.
    dstpitch -= bltwidth;
    srcpitch -= bltwidth;
    for (int y = 0; y < bltheight; y++) {
        for (int x = 0; x < bltwidth; x++) {
            combine(s, dst, 1, src_byte(s, src));
            dst++;
            src++;
        }
        dst += dstpitch;
        src += srcpitch;
    }
}

// Runs from the last byte of the rectangle towards lower addresses, so a copy to a higher
// overlapping address reads source bytes before they are overwritten. The addresses name the last
// byte and the pitches arrive negated by cirrus_bitblt_start.
void rop_bkwd(CirrusVGAState *s, uint32_t dst, uint32_t src, int dstpitch, int srcpitch, int bltwidth,
              int bltheight)
{
    // With pitch -32 and width 16 the gap becomes -16. The inner loop has moved 16 bytes down, so
    // the next line starts 32 below the previous one.
    dstpitch += bltwidth;
    srcpitch += bltwidth;
    for (int y = 0; y < bltheight; y++) {
        for (int x = 0; x < bltwidth; x++) {
            combine(s, dst, 1, src_byte(s, src));
            dst--;
            src--;
        }
        dst += dstpitch;
        src += srcpitch;
    }
}

// Handles whole pixels rather than bytes because a pixel is kept or dropped as a unit. Line starts
// stay in dst and src while d and sp walk, so the pitches are used unadjusted here.
void rop_transp(CirrusVGAState *s, uint32_t dst, uint32_t src, int dstpitch, int srcpitch, int bltwidth,
                int bltheight, bool backward)
{
    int w = s->cirrus_blt_pixelwidth;
    uint32_t key = transparent_colour(s, w);
    if (!backward && bltheight > 1 && (dstpitch < bltwidth || srcpitch < bltwidth)) {
        return;
    }
    for (int y = 0; y < bltheight; y++) {
        uint32_t d = dst, sp = src;
        for (int x = 0; x < bltwidth; x += w) {
            // A backward address names the high byte of a 16-bit pixel, so the pixel itself begins
            // one byte lower. An 8-bit pixel needs no correction.
            uint32_t da = backward && w == 2 ? d - 1 : d;
            uint32_t sa = backward && w == 2 ? sp - 1 : sp;
            uint32_t v = rop_apply(s->cirrus_rop_index, get_pixel(s, da, w), src_pixel(s, sa, w)) & width_mask(w);
            // The key is compared with the result of the raster operation, not with the source
            // pixel. The two agree for a plain copy but can differ for the other operations.
            if (v != key) {
                put_pixel(s, da, w, v);
            }
            d += backward ? -w : w;
            sp += backward ? -w : w;
        }
        dst += dstpitch;
        src += srcpitch;
    }
}

int pixel_skip(CirrusVGAState *s, int w)
{
    // Bytes to leave untouched at the left of each line. For 24-bit pixels GR2F holds a byte count
    // of up to 31; otherwise it holds up to 7 pixels, so a value of 3 at 16 bits gives 6 bytes.
    return w == 3 ? (s->vga.gr[0x2f] & 0x1f) : (s->vga.gr[0x2f] & 7) * w;
}

void patternfill(CirrusVGAState *s, uint32_t dst, uint32_t src, int dstpitch, int, int bltwidth, int bltheight)
{
    int w = s->cirrus_blt_pixelwidth;
    // Bytes from one pattern row to the next. Eight 24-bit pixels take 24 bytes, yet their rows
    // are spaced 32 apart like those of 32-bit pixels.
    int row_pitch = w == 1 ? 8 : (w == 2 ? 16 : 32);
    int skip = pixel_skip(s, w);
    // The low three source address bits choose the first row. patterncopy clears them for a
    // pattern in video memory, which therefore begins at row 0; a pattern sent by the CPU keeps
    // them.
    uint32_t pattern_y = s->cirrus_blt_srcaddr & 7;
    for (int y = 0; y < bltheight; y++) {
        uint32_t row = src + pattern_y * row_pitch;
        int column = w == 3 ? skip : skip;
        uint32_t d = dst + skip;
        for (int x = skip; x < bltwidth; x += w) {
            uint32_t v;
            if (w == 3) {
                v = src_byte(s, row + column * 3) | src_byte(s, row + column * 3 + 1) << 8 |
                    src_byte(s, row + column * 3 + 2) << 16;
                column = (column + 1) & 7;
            } else {
                v = 0;
                for (int i = 0; i < w; i++) v |= (uint32_t)src_byte(s, row + column + i) << (8 * i);
                // Wraps after eight pixels: 8 * w - 1 is 7, 15 or 31. The trick needs 8 * w to be
                // a power of two, which 24 is not, so the 24-bit branch counts pixels instead of
                // bytes.
                column = (column + w) & (8 * w - 1);
            }
            combine(s, d, w, v);
            d += w;
        }
        pattern_y = (pattern_y + 1) & 7;
        dst += dstpitch;
    }
}

void colorexpand(CirrusVGAState *s, uint32_t dst, uint32_t src, int dstpitch, int, int bltwidth, int bltheight,
                 bool transparent)
{
    int w = s->cirrus_blt_pixelwidth;
    uint32_t colour = s->cirrus_blt_fgcol;
    // With this bit the clear source bits are drawn instead of the set ones. cirrus_bitblt_start
    // has by then put the background colour in cirrus_blt_fgcol, so the same colour field serves
    // both cases.
    bool invert = s->cirrus_blt_modeext & 0x02;
    int dstskip, srcskip;
    // Here GR2F counts destination bytes, and a third of that is the number of source bits to pass
    // over: 6 bytes skip 2 bits. The other branch starts from a pixel count and multiplies up.
    if (transparent && w == 3) {
        dstskip = s->vga.gr[0x2f] & 0x1f;
        srcskip = dstskip / 3;
    } else {
        srcskip = s->vga.gr[0x2f] & 7;
        dstskip = srcskip * w;
    }
    for (int y = 0; y < bltheight; y++) {
        if (transparent && w == 3) {
            // A skip of 24 bytes is eight pixels, a whole source byte. For a skip of 27, one byte
            // is passed here and the remaining ninth pixel becomes a shift of 9 & 7 = 1 in the
            // mask below.
            src += dstskip / 24;
        }
        unsigned mask = 0x80u >> (srcskip & 7);
        unsigned bits = src_byte(s, src++);
        uint32_t d = dst + dstskip;
        for (int x = dstskip; x < bltwidth; x += w) {
            // The next byte is fetched when a pixel needs it, not when the last bit is used up. A
            // line of exactly eight pixels thus consumes one byte, and the following line starts
            // at a fresh byte.
            if (!mask) {
                mask = 0x80;
                bits = src_byte(s, src++);
            }
            bool set = bits & mask;
            if (transparent) {
                if (set != invert) {
                    combine(s, d, w, colour);
                }
            } else {
                combine(s, d, w, set ? s->cirrus_blt_fgcol : s->cirrus_blt_bgcol);
            }
            mask >>= 1;
            d += w;
        }
        dst += dstpitch;
    }
}

void colorexpand_pattern(CirrusVGAState *s, uint32_t dst, uint32_t src, int dstpitch, int, int bltwidth,
                         int bltheight, bool transparent)
{
    int w = s->cirrus_blt_pixelwidth;
    bool invert = s->cirrus_blt_modeext & 0x02;
    int dstskip, srcskip;
    if (transparent && w == 3) {
        dstskip = s->vga.gr[0x2f] & 0x1f;
        srcskip = dstskip / 3;
    } else {
        srcskip = s->vga.gr[0x2f] & 7;
        dstskip = srcskip * w;
    }
    uint32_t pattern_y = s->cirrus_blt_srcaddr & 7;
    for (int y = 0; y < bltheight; y++) {
        unsigned bits = src_byte(s, src + pattern_y);
        // Bit 7 is the leftmost pixel. A skip of 10 pixels gives (7 - 10) & 7 = 5, the third pixel
        // of the repeated row, so skips above 7 wrap properly.
        int bitpos = (7 - srcskip) & 7;
        uint32_t d = dst + dstskip;
        for (int x = dstskip; x < bltwidth; x += w) {
            bool set = (bits >> bitpos) & 1;
            if (transparent) {
                if (set != invert) {
                    combine(s, d, w, s->cirrus_blt_fgcol);
                }
            } else {
                combine(s, d, w, set ? s->cirrus_blt_fgcol : s->cirrus_blt_bgcol);
            }
            bitpos = (bitpos - 1) & 7;
            d += w;
        }
        pattern_y = (pattern_y + 1) & 7;
        dst += dstpitch;
    }
}

// Common entry for the video, pattern and CPU paths. Callers check the rectangle before and mark
// it dirty afterwards; this dispatcher does neither. The pattern and expansion routines ignore
// srcpitch.
void run_rop(CirrusVGAState *s, uint32_t dst, uint32_t src, int dstpitch, int srcpitch, int bltwidth, int bltheight)
{
    if (s->cirrus_rop_index == 2) {
        return;  // the nop routines
    }
    switch (s->cirrus_rop_kind) {
    case CIRRUS_ROP_FWD:
        rop_fwd(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight);
        break;
    case CIRRUS_ROP_BKWD:
        rop_bkwd(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight);
        break;
    case CIRRUS_ROP_FWD_TRANSP:
        rop_transp(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight, false);
        break;
    case CIRRUS_ROP_BKWD_TRANSP:
        rop_transp(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight, true);
        break;
    case CIRRUS_ROP_PATTERNFILL:
        patternfill(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight);
        break;
    case CIRRUS_ROP_COLOREXPAND:
        colorexpand(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight, false);
        break;
    case CIRRUS_ROP_COLOREXPAND_TRANSP:
        colorexpand(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight, true);
        break;
    case CIRRUS_ROP_COLOREXPAND_PATTERN:
        colorexpand_pattern(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight, false);
        break;
    case CIRRUS_ROP_COLOREXPAND_PATTERN_TRANSP:
        colorexpand_pattern(s, dst, src, dstpitch, srcpitch, bltwidth, bltheight, true);
        break;
    }
}

// Solid fill with the foreground colour. It reads no source and ignores the left skip in GR2F,
// unlike the pattern routines.
void fill(CirrusVGAState *s, uint32_t dst, int dstpitch, int bltwidth, int bltheight)
{
    if (s->cirrus_rop_index == 2) {
        return;
    }
    int w = s->cirrus_blt_pixelwidth;
    for (int y = 0; y < bltheight; y++) {
        uint32_t d = dst;
        for (int x = 0; x < bltwidth; x += w) {
            combine(s, d, w, s->cirrus_blt_fgcol);
            d += w;
        }
        dst += dstpitch;
    }
}

// Tests whether a rectangle leaves video memory, using the first and last lines as its extremes. A
// pitch of 0 is refused even for one line, which also keeps the divisions in videotovideo_copy
// from dividing by zero.
bool region_is_unsafe(CirrusVGAState *s, int64_t pitch, int64_t addr)
{
    if (!pitch) {
        return true;
    }
    int64_t extra = (int64_t)(s->cirrus_blt_height - 1) * pitch;
    if (pitch < 0) {
        // For a backward blit addr is the last byte of the first line, so the lowest byte touched
        // is addr - width + 1 + extra. With width 16, height 2, pitch -32 and addr 47 the sum is
        // -1: byte 0 is reached and the blit is allowed.
        return addr - s->cirrus_blt_width + extra < -1 || addr >= (int64_t)s->vga.vram_size;
    }
    // The sum is one past the highest byte. Width 16, height 2, pitch 0x20 at 0x10 ends at 0x40,
    // so equality with the memory size is still allowed.
    return addr + s->cirrus_blt_width + extra > (int64_t)s->vga.vram_size;
}

bool blit_is_unsafe(CirrusVGAState *s, bool dst_only)
{
    if (s->cirrus_blt_width > CIRRUS_BLTBUFSIZE) {
        return true;
    }
    if (region_is_unsafe(s, s->cirrus_blt_dstpitch, s->cirrus_blt_dstaddr)) {
        return true;
    }
    // Fills, patterns and CPU data have no source rectangle in video memory, so their callers ask
    // for the destination test alone.
    if (dst_only) {
        return false;
    }
    return region_is_unsafe(s, s->cirrus_blt_srcpitch, s->cirrus_blt_srcaddr);
}

void invalidate_region(CirrusVGAState *s, int64_t off_begin, int off_pitch, int bytesperline, int lines)
{
    uint32_t mask = s->cirrus_addr_mask;
    // A backward line is named by its last byte; this moves to its first, so the loop can mark
    // upwards in either direction.
    if (off_pitch < 0) {
        off_begin -= bytesperline - 1;
    }
    for (int y = 0; y < lines; y++) {
        uint32_t begin = (uint32_t)off_begin & mask;
        // Taking the last byte before masking and adding one afterwards keeps a line that ends
        // exactly at the top in one piece. With mask 0x3fffff, 16 bytes at 0x3ffff8 give end 8,
        // below begin, and are marked as two runs of 8.
        uint32_t end = ((begin + bytesperline - 1) & mask) + 1;
        if (end < begin) {
            memory_region_set_dirty(&s->vga.vram_region, begin, (uint64_t)mask + 1 - begin);
            memory_region_set_dirty(&s->vga.vram_region, 0, end);
        } else {
            memory_region_set_dirty(&s->vga.vram_region, begin, end - begin);
        }
        off_begin += off_pitch;
    }
}

void patterncopy(CirrusVGAState *s, bool from_buffer)
{
    int depth = s->vga.get_bpp(&s->vga);
    // An 8x8 pattern takes 64 bytes per byte of pixel: 64, 128 or 256. The size follows the
    // display depth reported by get_bpp.
    uint32_t patternsize = depth == 8 ? 64 : (depth == 15 || depth == 16 ? 128 : 256);
    uint32_t src = 0;
    if (!from_buffer) {
        // Rounds the source down to a multiple of the pattern size, so 0x1234 becomes 0x1200 for
        // 64 bytes. The change is stored because the row choice in the pattern routines reads the
        // same field.
        s->cirrus_blt_srcaddr &= ~(patternsize - 1);
        if (s->cirrus_blt_srcaddr + patternsize > s->vga.vram_size) {
            return;
        }
        src = s->cirrus_blt_srcaddr;
    }
    if (blit_is_unsafe(s, true)) {
        return;
    }
    run_rop(s, s->cirrus_blt_dstaddr, src, s->cirrus_blt_dstpitch, 0, s->cirrus_blt_width, s->cirrus_blt_height);
    invalidate_region(s, s->cirrus_blt_dstaddr, s->cirrus_blt_dstpitch, s->cirrus_blt_width, s->cirrus_blt_height);
}

void videotovideo_copy(CirrusVGAState *s)
{
    if (blit_is_unsafe(s, false)) {
        return;
    }
    // Plain copies, index 5 without a colour key, are the candidates for a direct console update;
    // the rest rely on dirty marking alone.
    bool plain = s->cirrus_rop_index == 5 &&
                 (s->cirrus_rop_kind == CIRRUS_ROP_FWD || s->cirrus_rop_kind == CIRRUS_ROP_BKWD);
    int dx = -1, dy = -1, w = 0;
    bool notify = false;
    if (plain) {
        // get_bpp gives 0 outside the extended modes. Without a pixel size the screen position
        // cannot be worked out, and the divisions below would fail.
        int depth = s->vga.get_bpp(&s->vga) / 8;
        if (!depth) {
            return;
        }
        int width, height;
        s->vga.get_resolution(&s->vga, &width, &height);
        // The display start address counts units of four bytes, while blit addresses count bytes.
        int64_t start = (int64_t)s->vga.params.start_addr * 4;
        int64_t dst = (int64_t)s->cirrus_blt_dstaddr - start;
        int64_t src = (int64_t)s->cirrus_blt_srcaddr - start;
        int64_t dp = s->cirrus_blt_dstpitch < 0 ? -(int64_t)s->cirrus_blt_dstpitch : s->cirrus_blt_dstpitch;
        int64_t sp = s->cirrus_blt_srcpitch < 0 ? -(int64_t)s->cirrus_blt_srcpitch : s->cirrus_blt_srcpitch;
        int64_t sx = (src % sp) / depth, sy = src / sp;
        int64_t ddx = (dst % dp) / depth, ddy = dst / dp;
        w = s->cirrus_blt_width / depth;
        // Backward blits name the bottom right pixel, so both rectangles are moved to their top
        // left corners. For 10 pixels ending at column 9, the left edge is 9 - 9 = 0.
        if (s->cirrus_blt_dstpitch < 0) {
            sx -= w - 1;
            ddx -= w - 1;
            sy -= s->cirrus_blt_height - 1;
            ddy -= s->cirrus_blt_height - 1;
        }
        // The console is told directly when source and destination both lie wholly on the screen.
        notify = sx >= 0 && sy >= 0 && ddx >= 0 && ddy >= 0 && sx + w <= width && ddx + w <= width &&
                 sy + s->cirrus_blt_height <= height && ddy + s->cirrus_blt_height <= height;
        dx = (int)ddx;
        dy = (int)ddy;
    }
    run_rop(s, s->cirrus_blt_dstaddr, s->cirrus_blt_srcaddr, s->cirrus_blt_dstpitch, s->cirrus_blt_srcpitch,
            s->cirrus_blt_width, s->cirrus_blt_height);
    // Comes after the raster operation so that the console is told about pixels already in place.
    if (notify && s->vga.con) {
        yavo_console_update(s->vga.con, dx, dy, w, s->cirrus_blt_height);
    }
    invalidate_region(s, s->cirrus_blt_dstaddr, s->cirrus_blt_dstpitch, s->cirrus_blt_width, s->cirrus_blt_height);
}

// Runs when cirrus_bltbuf holds a full unit, which is one line or, for patterns, the complete
// pattern. It draws that unit and either waits for the next or ends the blit.
void cputovideo_next(CirrusVGAState *s)
{
    if (!s->cirrus_srccounter) {
        return;
    }
    // One pattern serves the whole rectangle, so the blit finishes here. The counter is cleared
    // after patterncopy because src_byte uses a nonzero counter to select the buffer.
    if (s->cirrus_blt_mode & 0x40) {
        patterncopy(s, true);
        s->cirrus_srccounter = 0;
        cirrus_bitblt_reset(s);
        return;
    }
    run_rop(s, s->cirrus_blt_dstaddr, 0, 0, 0, s->cirrus_blt_width, 1);
    invalidate_region(s, s->cirrus_blt_dstaddr, 0, s->cirrus_blt_width, 1);
    s->cirrus_blt_dstaddr += s->cirrus_blt_dstpitch;
    s->cirrus_srccounter -= s->cirrus_blt_srcpitch < 0 ? 0 : (uint32_t)s->cirrus_blt_srcpitch;
    // The counter is unsigned, so subtracting more than remains wraps to a huge value; the second
    // test treats that as finished too.
    if (s->cirrus_srccounter == 0 || s->cirrus_srccounter > 0x7fffffff) {
        s->cirrus_srccounter = 0;
        cirrus_bitblt_reset(s);
        return;
    }
    s->cirrus_srcptr = 0;
    s->cirrus_srcptr_end = (uint32_t)s->cirrus_blt_srcpitch;
}

void cputovideo_arm(CirrusVGAState *s)
{
    if (blit_is_unsafe(s, true)) {
        cirrus_bitblt_reset(s);
        return;
    }
    s->cirrus_blt_mode &= ~0x04;
    uint32_t length;
    if (s->cirrus_blt_mode & 0x40) {
        // Expanded patterns need one bit per pixel, 8 bytes in total; coloured ones need 64
        // pixels, such as 128 bytes at 16 bits.
        length = (s->cirrus_blt_mode & 0x80) ? 8 : 64 * s->cirrus_blt_pixelwidth;
        s->cirrus_srccounter = length;
    } else {
        if (s->cirrus_blt_mode & 0x80) {
            int w = s->cirrus_blt_width / s->cirrus_blt_pixelwidth;
            length = (s->cirrus_blt_modeext & 0x01) ? (uint32_t)((w + 31) >> 5) : (uint32_t)((w + 7) >> 3);
        } else {
            // Lines of pixels are padded to four bytes: a width of 10 takes 12, and the guest must
            // send the two extra bytes although they are not drawn.
            length = (uint32_t)(s->cirrus_blt_width + 3) & ~3u;
        }
        s->cirrus_srccounter = length * s->cirrus_blt_height;
    }
    if (length > CIRRUS_BLTBUFSIZE) {
        length = CIRRUS_BLTBUFSIZE;
    }
    // The source pitch is reused as the length of one unit, which cputovideo_next subtracts from
    // the counter and uses to refill the buffer.
    s->cirrus_blt_srcpitch = (int)length;
    s->cirrus_srcptr = 0;
    s->cirrus_srcptr_end = length;
    // Withdraws the direct mappings so that guest writes reach the handlers, which pass the bytes
    // to cirrus_bitblt_cputovideo_write.
    cirrus_update_memory_access(s);
}

}  // namespace

void cirrus_blit_init_tables(void)
{
    static const struct {
        uint8_t code, index;
    } known[] = {{0x00, 0}, {0x05, 1}, {0x06, 2}, {0x09, 3}, {0x0b, 4}, {0x0d, 5}, {0x0e, 6}, {0x50, 7},
                 {0x59, 8}, {0x6d, 9}, {0x90, 10}, {0x95, 11}, {0xad, 12}, {0xd0, 13}, {0xd6, 14}, {0xda, 15}};
    // Unlisted codes get index 2, for which run_rop and fill return without drawing.
    memset(rop_to_index, 2, sizeof(rop_to_index));
    for (const auto &k : known) {
        rop_to_index[k.code] = k.index;
    }
}

void cirrus_bitblt_reset(CirrusVGAState *s)
{
    // Clearing bit 0x02 lets the next write of that bit count as a rising edge in
    // cirrus_vga_write_gr and start another blit. Bit 0x01 is the one cirrus_bitblt_start sets.
    s->vga.gr[0x31] &= ~0x13;
    // Noted before the pointers are cleared, so the memory map is rebuilt just when a CPU transfer
    // was being set up or received.
    bool was_pending = s->cirrus_srcptr != 0 || s->cirrus_srcptr_end != 0;
    s->cirrus_srcptr = 0;
    s->cirrus_srcptr_end = 0;
    s->cirrus_srccounter = 0;
    if (was_pending) {
        cirrus_update_memory_access(s);
    }
}

void cirrus_bitblt_start(CirrusVGAState *s)
{
    uint8_t *gr = s->vga.gr;
    if (!s->enable_blitter) {
        cirrus_bitblt_reset(s);
        return;
    }
    gr[0x31] |= 0x01;
    // The size registers hold the value minus one: 15 means 16 bytes, and a rectangle cannot be
    // empty.
    s->cirrus_blt_width = (gr[0x20] | gr[0x21] << 8) + 1;
    s->cirrus_blt_height = (gr[0x22] | gr[0x23] << 8) + 1;
    s->cirrus_blt_dstpitch = gr[0x24] | gr[0x25] << 8;
    s->cirrus_blt_srcpitch = gr[0x26] | gr[0x27] << 8;
    s->cirrus_blt_dstaddr = (gr[0x28] | gr[0x29] << 8 | gr[0x2a] << 16) & s->cirrus_addr_mask;
    s->cirrus_blt_srcaddr = (gr[0x2c] | gr[0x2d] << 8 | gr[0x2e] << 16) & s->cirrus_addr_mask;
    s->cirrus_blt_mode = gr[0x30];
    s->cirrus_blt_modeext = gr[0x33];
    int index = rop_to_index[gr[0x32]];
    s->cirrus_rop_index = index;
    // Mode bits 4 and 5 hold the bytes per pixel minus one, so 0x10 means 16-bit pixels.
    s->cirrus_blt_pixelwidth = ((s->cirrus_blt_mode >> 4) & 3) + 1;
    s->cirrus_blt_mode &= ~0x30;
    int w = s->cirrus_blt_pixelwidth;
    // The lowest colour byte comes from the shadows because gr[0] and gr[1] keep just their low
    // four bits.
    uint32_t fg = s->cirrus_shadow_gr1 | gr[0x11] << 8 | gr[0x13] << 16 | (uint32_t)gr[0x15] << 24;
    uint32_t bg = s->cirrus_shadow_gr0 | gr[0x10] << 8 | gr[0x12] << 16 | (uint32_t)gr[0x14] << 24;
    fg &= width_mask(w);
    bg &= width_mask(w);
    uint8_t mode = s->cirrus_blt_mode;

    if ((mode & 0x06) == 0x06) {
        yavo_log_mask(LOG_UNIMP, "cirrus: bitblt - memory-to-memory copy requested\n");
        cirrus_bitblt_reset(s);
        return;
    }
    // Needs expansion and pattern mode with neither transparency nor a memory destination. It is
    // tested before the CPU source bit, since a fill consumes no source data.
    if ((s->cirrus_blt_modeext & 0x04) && (mode & 0xca) == 0xc0) {
        s->cirrus_blt_fgcol = fg;
        if (blit_is_unsafe(s, true)) {
            return;
        }
        fill(s, s->cirrus_blt_dstaddr, s->cirrus_blt_dstpitch, s->cirrus_blt_width, s->cirrus_blt_height);
        invalidate_region(s, s->cirrus_blt_dstaddr, s->cirrus_blt_dstpitch, s->cirrus_blt_width,
                          s->cirrus_blt_height);
        cirrus_bitblt_reset(s);
        return;
    }
    bool transparent = mode & 0x08;
    if (mode & 0x80) {
        if (transparent) {
            // A transparent expansion draws a single colour, so the choice between foreground and
            // background is settled once here.
            s->cirrus_blt_fgcol = (s->cirrus_blt_modeext & 0x02) ? bg : fg;
        } else {
            s->cirrus_blt_fgcol = fg;
            s->cirrus_blt_bgcol = bg;
        }
        if (mode & 0x40) {
            s->cirrus_rop_kind = transparent ? CIRRUS_ROP_COLOREXPAND_PATTERN_TRANSP : CIRRUS_ROP_COLOREXPAND_PATTERN;
        } else {
            s->cirrus_rop_kind = transparent ? CIRRUS_ROP_COLOREXPAND_TRANSP : CIRRUS_ROP_COLOREXPAND;
        }
    } else if (mode & 0x40) {
        s->cirrus_rop_kind = CIRRUS_ROP_PATTERNFILL;
    } else if (transparent) {
        if (w > 2) {
            yavo_log_mask(LOG_GUEST_ERROR, "cirrus: src transparent without colorexpand must be 8bpp or 16bpp\n");
            cirrus_bitblt_reset(s);
            return;
        }
        if (mode & 0x01) {
            // Registers hold positive pitches; negating both is what the backward routines and the
            // bounds check expect.
            s->cirrus_blt_dstpitch = -s->cirrus_blt_dstpitch;
            s->cirrus_blt_srcpitch = -s->cirrus_blt_srcpitch;
            s->cirrus_rop_kind = CIRRUS_ROP_BKWD_TRANSP;
        } else {
            s->cirrus_rop_kind = CIRRUS_ROP_FWD_TRANSP;
        }
    } else if (mode & 0x01) {
        s->cirrus_blt_dstpitch = -s->cirrus_blt_dstpitch;
        s->cirrus_blt_srcpitch = -s->cirrus_blt_srcpitch;
        s->cirrus_rop_kind = CIRRUS_ROP_BKWD;
    } else {
        s->cirrus_rop_kind = CIRRUS_ROP_FWD;
    }

    // The blit stays busy after this return and is completed by later guest writes, so there is no
    // reset on this path.
    if (mode & 0x04) {
        cputovideo_arm(s);
        return;
    }
    if (mode & 0x02) {
        yavo_log_mask(LOG_UNIMP, "cirrus: bitblt (video to cpu) is not implemented\n");
        cirrus_bitblt_reset(s);
        return;
    }
    if (mode & 0x40) {
        patterncopy(s, false);
    } else {
        videotovideo_copy(s);
    }
    // Video to video work is finished within the register write that started it, so the guest
    // already finds the engine idle on its next status read.
    cirrus_bitblt_reset(s);
}

void cirrus_bitblt_cputovideo_write(CirrusVGAState *s, uint8_t value)
{
    s->cirrus_bltbuf[s->cirrus_srcptr & (CIRRUS_BLTBUFSIZE - 1)] = value;
    s->cirrus_srcptr++;
    // Drawing happens inside the write that completes the unit; cputovideo_next then rewinds the
    // pointer or ends the transfer.
    if (s->cirrus_srcptr >= s->cirrus_srcptr_end) {
        cputovideo_next(s);
    }
}

namespace {

// The GR register behind an offset of the blit-register window, or -1.
int blt_register(unsigned address)
{
    // Gathers the scattered colour bytes into two runs, low byte first: offsets 0 to 3 are the
    // background and 4 to 7 the foreground. Offset 5 is thus GR11.
    static const uint8_t colours[8] = {0x00, 0x10, 0x12, 0x14, 0x01, 0x11, 0x13, 0x15};
    if (address < 0x08) return colours[address];
    if (address < 0x13) return 0x20 + (int)(address - 0x08);  // width to destination address
    if (address >= 0x14 && address <= 0x18) return 0x2c + (int)(address - 0x14);
    if (address == 0x1a || address == 0x1b) return 0x32 + (int)(address - 0x1a);
    if (address == 0x1c || address == 0x1d) return 0x34 + (int)(address - 0x1c);
    if (address == 0x20 || address == 0x21) return 0x38 + (int)(address - 0x20);
    if (address == 0x40) return 0x31;
    return -1;
}

}  // namespace

uint8_t cirrus_mmio_blt_read(CirrusVGAState *s, unsigned address)
{
    // The colour bytes at offsets 0 and 4 are read from the shadows, as the register array holds
    // them cut to four bits.
    if (address == 0x00) {
        return s->cirrus_shadow_gr0;
    }
    if (address == 0x04) {
        return s->cirrus_shadow_gr1;
    }
    int reg = blt_register(address);
    if (reg >= 0) {
        return s->vga.gr[reg];
    }
    yavo_log_mask(LOG_GUEST_ERROR, "cirrus: mmio read - address 0x%04x\n", address);
    return 0xff;
}

void cirrus_mmio_blt_write(CirrusVGAState *s, unsigned address, uint8_t value)
{
    // The gap after the three destination address bytes at 0x10 to 0x12. It is dropped without a
    // log entry, so a guest may write the address as four bytes.
    if (address == 0x13) {
        return;
    }
    int reg = blt_register(address);
    if (reg >= 0) {
        // Goes through the ordinary register write so that shadows, field masks and the blit start
        // act the same as for port 0x3cf.
        cirrus_vga_write_gr(s, (unsigned)reg, value);
        return;
    }
    yavo_log_mask(LOG_GUEST_ERROR, "cirrus: mmio write - addr 0x%04x val 0x%02x (ignored)\n", address, value);
}
