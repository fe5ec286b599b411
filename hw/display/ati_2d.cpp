// The ATI 2D engine: solid fills, screen-to-screen copies in either
// direction and host-to-screen copies of colour or monochrome data fed
// through the host-data registers. Everything is clipped to the scissor
// and checked against video memory before a byte is touched; what was
// drawn is marked dirty where the display shows it.
#include <string.h>

#include <glib.h>
#include <pixman.h>

#include "hw/display/ati_int.h"
#include "hw/display/ati_regs.h"
#include "system/memory.h"
#include "util/log.h"

namespace {

// Positions and sizes are signed 64-bit so that sums of 32-bit register values do not wrap and an
// edge left of or above the origin stays negative until clipping deals with it.
struct AtiRect {
    int64_t x, y, width, height;
};

// One blit as worked out from the registers, with strides and offsets in bytes and dst naming the
// top left corner whichever way the blit runs. ati_host_data_flush rewrites dst and the source
// fields for each row piece, so ati_2d_do_blt and ati_set_dirty must take their geometry from here
// and not from the registers.
struct AtiBltCtx {
    VGACoreState *vga;
    unsigned bpp;  // 8, 16, 24 or 32 (15-bit pixels count as 16); 0 unknown
    uint32_t rop;
    bool host_data_active;
    bool left_to_right;
    bool top_to_bottom;
    bool need_swap;
    uint32_t frgd_clr;
    AtiRect scissor;
    AtiRect dst;
    uint64_t dst_stride;
    uint64_t dst_offset;
    int64_t src_x, src_y;
    uint64_t src_stride;
    uint64_t src_offset;
    // The source: video memory, or the host-data pixel buffer.
    const uint8_t *src_base;
    uint64_t src_size;
};

// Only the low four bits choose the format. The result 0 has to be caught before anything divides
// by it; both ati_2d_do_blt and ati_host_data_flush test for it.
unsigned ati_bpp_from_datatype(uint32_t datatype)
{
    switch (datatype & 0xf) {
    case 2:
        return 8;
    case 3:
    case 4:
        return 16;
    case 5:
        return 24;
    case 6:
        return 32;
    default:
        yavo_log_mask(LOG_UNIMP, "Unknown dst datatype %d\n", (int)(datatype & 0xf));
        return 0;
    }
}

// Reads the live registers each time it is called. A host-data blit calls it again at every flush,
// so register writes made between two flushes take effect in the middle of the blit.
void setup_2d_blt_ctx(ATIVGAState *s, AtiBltCtx *ctx)
{
    const ATIVGARegs &r = s->regs;
    *ctx = AtiBltCtx{};
    ctx->vga = &s->vga;
    ctx->bpp = ati_bpp_from_datatype(r.dp_datatype);
    ctx->rop = r.dp_mix & 0xff0000;
    ctx->host_data_active = s->host_data.active;
    ctx->left_to_right = r.dp_cntl & ATI_DST_X_LEFT_TO_RIGHT;
    ctx->top_to_bottom = r.dp_cntl & ATI_DST_Y_TOP_TO_BOTTOM;
    ctx->need_swap = s->vga.big_endian_fb;
    ctx->frgd_clr = r.dp_brush_frgd_clr;
    // A scissor whose right or bottom edge lies before its left or top
    // edge holds nothing.
    ctx->scissor.x = r.sc_left;
    ctx->scissor.y = r.sc_top;
    // The right and bottom edges are inclusive, hence the + 1: left 0 and right 319 give a width
    // of 320. Widening first lets reversed edges come out as zero or negative instead of a huge
    // unsigned width.
    ctx->scissor.width = (int64_t)r.sc_right - r.sc_left + 1;
    ctx->scissor.height = (int64_t)r.sc_bottom - r.sc_top + 1;
    ctx->dst.width = r.dst_width;
    ctx->dst.height = r.dst_height;
    // Running right to left, dst_x names the rightmost pixel, so the left edge is computed from
    // it: dst_x 62 with width 10 gives 62 - 10 + 1 = 53. The bottom-up case and the source
    // position below work the same way.
    ctx->dst.x = ctx->left_to_right ? (int64_t)r.dst_x : (int64_t)r.dst_x - ctx->dst.width + 1;
    ctx->dst.y = ctx->top_to_bottom ? (int64_t)r.dst_y : (int64_t)r.dst_y - ctx->dst.height + 1;
    ctx->dst_stride = r.dst_pitch;
    ctx->src_stride = r.src_pitch;
    // On this adapter the pitch counts groups of eight pixels, and eight pixels of bpp bits take
    // bpp bytes. A pitch of 40 at 32 bits becomes 1280 bytes, or 320 pixels. Otherwise the
    // register is used as a byte count.
    if (ati_is_r128(s)) {
        ctx->dst_stride *= ctx->bpp;
        ctx->src_stride *= ctx->bpp;
    }
    ctx->dst_offset = r.dst_offset;
    ctx->src_x = ctx->left_to_right ? (int64_t)r.src_x : (int64_t)r.src_x - ctx->dst.width + 1;
    ctx->src_y = ctx->top_to_bottom ? (int64_t)r.src_y : (int64_t)r.src_y - ctx->dst.height + 1;
    ctx->src_offset = r.src_offset;
    ctx->src_base = s->vga.vram_data;
    ctx->src_size = s->vga.vram_size;
}

// The hardware's own test of a rectangle at (X, Y) of H rows: the
// coordinates fit 14 bits, and neither its first pixel nor the pixel
// below its first column lies at or beyond the last pixel of SIZE bytes.
bool ati_rect_accepted(uint64_t offset, uint64_t stride, unsigned bytes_pp, int64_t x, int64_t y, int64_t h,
                       uint64_t size)
{
    if (x > 0x3fff || y > 0x3fff || size < bytes_pp) {
        return false;
    }
    int64_t end = (int64_t)(size - bytes_pp);
    int64_t first = (int64_t)offset + y * (int64_t)stride + x * (int64_t)bytes_pp;
    int64_t below = first + h * (int64_t)stride;
    return first < end && below < end;
}

// Whether every byte of the rectangle (x, y, w, h) of BYTES_PP-byte pixels
// at OFFSET with STRIDE lies inside SIZE bytes.
bool ati_rect_inside(uint64_t offset, uint64_t stride, unsigned bytes_pp, int64_t x, int64_t y, int64_t w,
                     int64_t h, uint64_t size)
{
    // These limits also keep the sum below from wrapping: y + h stays under 2^15 and a stride
    // under 2^37, far inside 64 bits.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x > 0x3fff || y > 0x3fff || w > 0x4000 || h > 0x4000) {
        return false;
    }
    // This is the end of the last row, one past its final byte, so equality with size is allowed.
    // Ten 4-byte pixels at (310, 199) with a stride of 1280 end at 199 * 1280 + 320 * 4 = 256000,
    // which just fits in 256000 bytes.
    uint64_t last = offset + (uint64_t)(y + h - 1) * stride + (uint64_t)(x + w) * bytes_pp;
    return last <= size;
}

// pixman takes 32-bit word pointers and strides counted in words as an int, so the address and
// stride must divide by four and the word count must fit. Anything else takes the byte-wise paths.
bool ati_aligned(const void *p, uint64_t stride)
{
    return ((uintptr_t)p % 4) == 0 && stride % 4 == 0 && stride / 4 <= INT32_MAX;
}

// Rows of ROW_BYTES from SRC to DST, each as one move (overlap allowed),
// top down or bottom up.
void ati_copy_rows(uint8_t *dst, uint64_t dst_stride, const uint8_t *src, uint64_t src_stride, uint64_t row_bytes,
                   int64_t h, bool top_down)
{
    for (int64_t i = 0; i < h; i++) {
        int64_t row = top_down ? i : h - 1 - i;
        memmove(dst + (uint64_t)row * dst_stride, src + (uint64_t)row * src_stride, row_bytes);
    }
}

bool ati_ranges_overlap(const uint8_t *a, uint64_t alen, const uint8_t *b, uint64_t blen)
{
    // Both ranges are half open, so ranges that merely touch do not overlap. Callers pass spans
    // that include the gaps between rows, so two rectangles side by side on the same rows count as
    // overlapping; that only costs the fast path.
    return a < b + blen && b < a + alen;
}

// Writes the low bytes of value in host byte order; any swap must already have been done. The
// default case stores four bytes, so 24-bit pixels must be turned away before this is called, as
// the fill and host-data paths do. memcpy is used because the address need not be aligned.
void ati_store_pixel(uint8_t *p, unsigned bytes_pp, uint32_t value)
{
    switch (bytes_pp) {
    case 1:
        *p = (uint8_t)value;
        break;
    case 2: {
        uint16_t v = (uint16_t)value;
        memcpy(p, &v, 2);
        break;
    }
    default:
        memcpy(p, &value, 4);
        break;
    }
}

// Repeats a pixel through all 32 bits: 0x5a at 8 bits becomes 0x5a5a and then 0x5a5a5a5a. Besides
// suiting pixman_fill, this lets a 32-bit byte swap serve 16-bit pixels too: 0x12341234 swaps to
// 0x34123412, whose low half is 0x1234 with its bytes exchanged.
uint32_t ati_replicate(uint32_t c, unsigned bpp)
{
    if (bpp == 8) {
        c &= 0xff;
        c |= c << 8;
    }
    if (bpp <= 16) {
        c &= 0xffff;
        c |= c << 16;
    }
    return c;
}

// Returns true only when the operation was carried out, which is what tells the callers to mark
// the area dirty. A rectangle clipped away entirely returns false without a log message. ctx is
// left unchanged.
bool ati_2d_do_blt(AtiBltCtx *ctx, uint8_t use_pixman)
{
    VGACoreState *vga = ctx->vga;
    if (!ctx->bpp) {
        yavo_log_mask(LOG_GUEST_ERROR, "Invalid bpp\n");
        return false;
    }
    if (!ctx->dst_stride) {
        yavo_log_mask(LOG_GUEST_ERROR, "Zero dest pitch\n");
        return false;
    }
    unsigned bytes_pp = ctx->bpp / 8;
    // The unclipped rectangle is tested first, so a blit can be refused even though its visible
    // part would fit. The clipped part is tested again below, and that second test is what bounds
    // the bytes written.
    if (!ati_rect_accepted(ctx->dst_offset, ctx->dst_stride, bytes_pp, ctx->dst.x, ctx->dst.y, ctx->dst.height,
                           vga->vram_size)) {
        yavo_log_mask(LOG_UNIMP, "blt outside vram not implemented\n");
        return false;
    }
    int64_t x0 = MAX(ctx->dst.x, ctx->scissor.x);
    int64_t y0 = MAX(ctx->dst.y, ctx->scissor.y);
    int64_t x1 = MIN(ctx->scissor.x + ctx->scissor.width, ctx->dst.x + ctx->dst.width);
    int64_t y1 = MIN(ctx->scissor.y + ctx->scissor.height, ctx->dst.y + ctx->dst.height);
    if (x0 >= x1 || y0 >= y1) {
        return false;
    }
    int64_t w = x1 - x0, h = y1 - y0;
    if (!ati_rect_inside(ctx->dst_offset, ctx->dst_stride, bytes_pp, x0, y0, w, h, vga->vram_size)) {
        yavo_log_mask(LOG_UNIMP, "blt outside vram not implemented\n");
        return false;
    }
    uint8_t *dst = vga->vram_data + ctx->dst_offset;
    uint8_t *dst_first = dst + (uint64_t)y0 * ctx->dst_stride + (uint64_t)x0 * bytes_pp;
    uint64_t row_bytes = (uint64_t)w * bytes_pp;
    // Bytes from the first pixel to the end of the last row. The last row contributes only its
    // pixels, not a full stride.
    uint64_t dst_span = (uint64_t)(h - 1) * ctx->dst_stride + row_bytes;

    switch (ctx->rop) {
    case ATI_ROP3_SRCCOPY: {
        if (!ctx->src_stride) {
            yavo_log_mask(LOG_GUEST_ERROR, "Zero source pitch\n");
            return false;
        }
        // Whatever clipping cut from the left or top is skipped in the source as well: with dst.x
        // 10, a scissor starting at 14 and src_x 100, reading starts at 104.
        int64_t sx = ctx->src_x + x0 - ctx->dst.x;
        int64_t sy = ctx->src_y + y0 - ctx->dst.y;
        // The host-data buffer is ours: only the bytes read are checked.
        if ((!ctx->host_data_active &&
             !ati_rect_accepted(ctx->src_offset, ctx->src_stride, bytes_pp, sx, sy, h, ctx->src_size)) ||
            !ati_rect_inside(ctx->src_offset, ctx->src_stride, bytes_pp, sx, sy, w, h, ctx->src_size)) {
            yavo_log_mask(LOG_UNIMP, "blt outside vram not implemented\n");
            return false;
        }
        const uint8_t *src = ctx->src_base + ctx->src_offset;
        const uint8_t *src_first = src + (uint64_t)sy * ctx->src_stride + (uint64_t)sx * bytes_pp;
        uint64_t src_span = (uint64_t)(h - 1) * ctx->src_stride + row_bytes;
        bool overlap = ati_ranges_overlap(dst_first, dst_span, src_first, src_span);
        // Bit 1 of use_pixman enables this path and the buffered one below. pixman_blt may still
        // decline by returning false, in which case the copy falls through to the row loop.
        if ((use_pixman & 2) && ctx->left_to_right && ctx->top_to_bottom && !overlap && bytes_pp != 3 &&
            ati_aligned(dst, ctx->dst_stride) && ati_aligned(src, ctx->src_stride) &&
            pixman_blt((uint32_t *)src, (uint32_t *)dst, (int)(ctx->src_stride / 4), (int)(ctx->dst_stride / 4),
                       (int)ctx->bpp, (int)ctx->bpp, (int)sx, (int)sy, (int)x0, (int)y0, (int)w, (int)h)) {
            break;
        }
        // The other directions go through a buffer so that overlapping
        // areas come out as if read whole before writing; a buffer larger
        // than video memory (rows overlapping each other) is not made.
        if ((use_pixman & 2) && !(ctx->left_to_right && ctx->top_to_bottom) && row_bytes * (uint64_t)h <=
                                                                                  vga->vram_size) {
            uint8_t *tmp = (uint8_t *)g_malloc(row_bytes * (uint64_t)h);
            ati_copy_rows(tmp, row_bytes, src_first, ctx->src_stride, row_bytes, h, true);
            ati_copy_rows(dst_first, ctx->dst_stride, tmp, row_bytes, row_bytes, h, true);
            g_free(tmp);
            break;
        }
        // Here only the row order protects overlapping areas, since memmove covers overlap within
        // one row. Moving an area down by three rows needs bottom up; top down would overwrite row
        // 3 before it had been read.
        ati_copy_rows(dst_first, ctx->dst_stride, src_first, ctx->src_stride, row_bytes, h, ctx->top_to_bottom);
        break;
    }
    case ATI_ROP3_BLACKNESS:
    case ATI_ROP3_WHITENESS:
    case ATI_ROP3_PATCOPY: {
        if (ctx->bpp == 24) {
            yavo_log_mask(LOG_UNIMP, "Fill blt unsupported in 24 bits\n");
            return false;
        }
        uint32_t filler;
        if (ctx->rop == ATI_ROP3_PATCOPY) {
            filler = ati_replicate(ctx->frgd_clr, ctx->bpp);
        } else {
            const uint8_t *p = &vga->palette[ctx->rop == ATI_ROP3_BLACKNESS ? 0 : 3];
            filler = 0xff000000u | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        }
        // Only fill colours are swapped here. Copies move bytes as they are, so
        // ati_host_data_flush has to swap its expanded colours itself.
        if (ctx->need_swap) {
            filler = __builtin_bswap32(filler);
        }
        // Bit 0 of use_pixman enables this path. If the layout does not suit or pixman_fill
        // declines, the loop below stores the pixels one at a time.
        if ((use_pixman & 1) && ati_aligned(dst, ctx->dst_stride) &&
            pixman_fill((uint32_t *)dst, (int)(ctx->dst_stride / 4), (int)ctx->bpp, (int)x0, (int)y0, (int)w, (int)h,
                        filler)) {
            break;
        }
        for (int64_t y = 0; y < h; y++) {
            uint8_t *row = dst_first + (uint64_t)y * ctx->dst_stride;
            for (int64_t x = 0; x < w; x++) {
                ati_store_pixel(row + (uint64_t)x * bytes_pp, bytes_pp, filler);
            }
        }
        break;
    }
    default:
        yavo_log_mask(LOG_UNIMP, "Unimplemented ati_2d blt op %x\n", ctx->rop >> 16);
        return false;
    }
    return true;
}

// Marks the destination rectangle for redraw where it meets the
// displayed area of video memory.
void ati_set_dirty(AtiBltCtx *ctx)
{
    VGACoreState *vga = ctx->vga;
    unsigned bytes_pp = ctx->bpp / 8;
    if (ctx->dst.width <= 0 || ctx->dst.height <= 0) {
        return;
    }
    int64_t start = (int64_t)ctx->dst_offset + ctx->dst.y * (int64_t)ctx->dst_stride + ctx->dst.x * bytes_pp;
    int64_t end = start + ctx->dst.width * bytes_pp + (ctx->dst.height - 1) * (int64_t)ctx->dst_stride;
    int64_t shown = (int64_t)vga->vbe_start_addr * 4;
    int64_t shown_end = shown + (int64_t)vga->vbe_regs[VBE_DISPI_INDEX_YRES] * vga->vbe_line_offset;
    start = MAX(start, shown);
    end = MIN(end, shown_end);
    end = MIN(end, (int64_t)vga->vram_size);
    if (start < end) {
        memory_region_set_dirty(&vga->vram_region, (hwaddr)start, (hwaddr)(end - start));
    }
}

}  // namespace

void ati_2d_blt(ATIVGAState *s)
{
    // A host-data blit still open is drawn as far as its data goes and closed first; otherwise its
    // leftover words and position would be lost in the reset below.
    if (s->host_data.active) {
        ati_host_data_finish(s);
    }
    unsigned src_source = (s->regs.dp_mix >> 8) & 7;
    // Nothing is drawn yet for a host source. The blit is only armed, and the pixels arrive later
    // through ati_host_data_write.
    if (src_source == ATI_SRC_HOST || src_source == ATI_SRC_HOST_BYTEALIGN) {
        s->host_data.active = true;
        s->host_data.next = 0;
        s->host_data.row = 0;
        s->host_data.col = 0;
        return;
    }
    AtiBltCtx ctx;
    setup_2d_blt_ctx(s, &ctx);
    if (ati_2d_do_blt(&ctx, s->use_pixman)) {
        ati_set_dirty(&ctx);
    }
}

// Draws the accumulated words and returns true while the rectangle still wants data. False means
// finished, inactive or refused; after a refusal active stays set, which is how
// ati_host_data_finish knows to report it. next is left alone, so the caller must reset it or the
// same words would be drawn twice.
bool ati_host_data_flush(ATIVGAState *s)
{
    ATIHostDataState *hd = &s->host_data;
    if (!hd->active) {
        return false;
    }
    unsigned src_source = (s->regs.dp_mix >> 8) & 7;
    if (src_source != ATI_SRC_HOST) {
        yavo_log_mask(LOG_GUEST_ERROR, "host_data_blt: unsupported src_source %x\n", src_source);
        return false;
    }
    unsigned src_datatype = (s->regs.dp_datatype >> 16) & 3;
    if (src_datatype == 2) {
        yavo_log_mask(LOG_GUEST_ERROR, "host_data_blt: undefined src_datatype %x\n", src_datatype);
        return false;
    }
    AtiBltCtx ctx;
    setup_2d_blt_ctx(s, &ctx);
    if (!ctx.bpp) {
        yavo_log_mask(LOG_GUEST_ERROR, "host_data_blt: invalid bpp from datatype\n");
        return false;
    }
    if (ctx.bpp == 24) {
        yavo_log_mask(LOG_GUEST_ERROR, "host_data_blt: unsupported in 24 bits mode\n");
        return false;
    }
    if (!ctx.left_to_right) {
        yavo_log_mask(LOG_GUEST_ERROR, "host_data_blt: unsupported blit direction %c%c\n", '<',
                      ctx.top_to_bottom ? 'v' : '^');
        return false;
    }
    if (!ctx.top_to_bottom) {
        yavo_log_mask(LOG_UNIMP, "host_data_blt: unsupported blit direction %c%c\n", '>', '^');
        return false;
    }
    // A rectangle without pixels takes no data.
    if (ctx.dst.width <= 0 || ctx.dst.height <= 0) {
        hd->active = false;
        return false;
    }
    // Only the words written since the last flush are drawn.
    unsigned words = MIN(hd->next, 4u);
    unsigned bytes_pp = ctx.bpp / 8;
    // Sized for the worst case: four words of monochrome data are 128 pixels, each up to four
    // bytes.
    uint8_t pixels[128 * 4];
    unsigned npix;
    if (src_datatype == 3) {
        // The words already hold pixels in the destination format, so four words give 8 pixels at
        // 16 bits or 4 at 32 bits.
        npix = words * 32 / ctx.bpp;
        memcpy(pixels, hd->acc, words * 4);
    } else {
        uint32_t fg = ati_replicate(s->regs.dp_src_frgd_clr, ctx.bpp);
        uint32_t bg = ati_replicate(s->regs.dp_src_bkgd_clr, ctx.bpp);
        if (ctx.need_swap) {
            fg = __builtin_bswap32(fg);
            bg = __builtin_bswap32(bg);
        }
        bool lsb_first = s->regs.dp_datatype & ATI_HOST_DATA_LSB_FIRST;
        npix = words * 32;
        for (unsigned i = 0; i < npix; i++) {
            // Bytes are taken from the low end of each word, and the flag only turns the bit order
            // within a byte. Pixel 13 is in byte 1 of word 0, at bit 2 normally or bit 5 with
            // lsb_first.
            uint8_t byte = (uint8_t)(hd->acc[i / 32] >> (8 * ((i / 8) % 4)));
            unsigned bit = lsb_first ? (i % 8) : 7 - (i % 8);
            ati_store_pixel(&pixels[i * bytes_pp], bytes_pp, (byte >> bit) & 1 ? fg : bg);
        }
    }
    // The pixels fill the rectangle from the stored position on, one row
    // piece at a time.
    if (!npix) {
        return true;
    }
    ctx.src_base = pixels;
    ctx.src_size = (uint64_t)npix * bytes_pp;
    ctx.src_offset = 0;
    // The buffer is treated as a single long row, from which each piece picks its start through
    // src_x.
    ctx.src_stride = ctx.src_size;
    ctx.src_y = 0;
    // Needed for the copy to go through: the row below a one-row source always lies past the end
    // of the buffer, so ati_rect_accepted would refuse every piece.
    ctx.host_data_active = true;
    AtiRect whole = ctx.dst;
    unsigned used = 0;
    // Rows follow each other without padding, even in the middle of a word. With a width of 10,
    // 128 pixels fill 12 rows and 8 pixels of the next, leaving row 12 and col 8 for the next
    // flush. Pixels past the last row are dropped. hd->col must be below the width on entry, or
    // count would not be positive.
    while (used < npix && hd->row < whole.height) {
        unsigned count = (unsigned)MIN((int64_t)(npix - used), whole.width - (int64_t)hd->col);
        ctx.dst.x = whole.x + hd->col;
        ctx.dst.y = whole.y + hd->row;
        ctx.dst.width = count;
        ctx.dst.height = 1;
        ctx.src_x = used;
        // The position advances whatever this returns, so pixels hidden by the scissor still use
        // up their data and the rest stays in place.
        if (ati_2d_do_blt(&ctx, s->use_pixman)) {
            ati_set_dirty(&ctx);
        }
        used += count;
        hd->col += count;
        if (hd->col >= whole.width) {
            hd->col = 0;
            hd->row++;
        }
    }
    if (hd->row >= whole.height) {
        hd->active = false;
        return false;
    }
    return true;
}

// Draws what was given and ends the blit; a blit that has not filled its
// rectangle (or could not draw) is reported.
void ati_host_data_finish(ATIVGAState *s)
{
    ati_host_data_flush(s);
    if (s->host_data.active) {
        yavo_log_mask(LOG_GUEST_ERROR, "HOST_DATA blit ended before all data was written\n");
    }
    s->host_data.active = false;
    s->host_data.next = 0;
}

// Words arriving with no blit armed are dropped. Every path out of here leaves next below 4, which
// the store into acc relies on. The last register ends the blit even when acc is only partly
// filled.
void ati_host_data_write(ATIVGAState *s, uint32_t addr, uint32_t word)
{
    ATIHostDataState *hd = &s->host_data;
    if (!hd->active) {
        return;
    }
    hd->acc[hd->next++] = word;
    if (addr == ATI_HOST_DATA_LAST) {
        ati_host_data_finish(s);
    } else if (hd->next >= 4) {
        ati_host_data_flush(s);
        hd->next = 0;
    }
}
