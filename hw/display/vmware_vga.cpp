// "vmware-svga": the VMware SVGA II PCI display adapter. A standard VGA
// (legacy modes, the VGA ports and window) plus the SVGA registers behind
// an index/value port pair in BAR 0, the linear framebuffer (video memory)
// in BAR 1 and the command FIFO in BAR 2. Once the driver has enabled SVGA
// mode and configured the FIFO the adapter shows its own mode over the
// start of video memory and draws what the FIFO commands ask.
//
// Everything the guest writes is hostile: the FIFO pointers are checked
// before a run, every word is read once and every read stays inside the
// FIFO, the run is bounded, and every rectangle is checked against the
// surface and against video memory before a byte is touched.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/display/trace-events.h"
#include "hw/display/vga_int.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "ui/console.h"
#include "util/error.h"
#include "util/log.h"
#include "yom/object.h"

// Guest port accesses enter through vmsvga_io_read and vmsvga_io_write, which keep a selected
// register index and pass value accesses to vmsvga_value_read and vmsvga_value_write. The FIFO is
// run from two places, a write to the sync register and the console's refresh, and does nothing
// unless both enable and config are set. Fills and copies change video memory at once but only
// queue their rectangles; vmsvga_update_display later reports these to the console, or reports the
// whole screen when invalidated is set. Until both flags are set, the refresh goes to the VGA
// core. Realize must create the VGA core, console and FIFO memory before reset and the BARs use
// them.
#define TYPE_VMWARE_SVGA "vmware-svga"

namespace {

enum {
    SVGA_REG_ID = 0,
    SVGA_REG_ENABLE = 1,
    SVGA_REG_WIDTH = 2,
    SVGA_REG_HEIGHT = 3,
    SVGA_REG_MAX_WIDTH = 4,
    SVGA_REG_MAX_HEIGHT = 5,
    SVGA_REG_DEPTH = 6,
    SVGA_REG_BITS_PER_PIXEL = 7,
    SVGA_REG_PSEUDOCOLOR = 8,
    SVGA_REG_RED_MASK = 9,
    SVGA_REG_GREEN_MASK = 10,
    SVGA_REG_BLUE_MASK = 11,
    SVGA_REG_BYTES_PER_LINE = 12,
    SVGA_REG_FB_START = 13,
    SVGA_REG_FB_OFFSET = 14,
    SVGA_REG_VRAM_SIZE = 15,
    SVGA_REG_FB_SIZE = 16,
    SVGA_REG_CAPABILITIES = 17,
    SVGA_REG_MEM_START = 18,
    SVGA_REG_MEM_SIZE = 19,
    SVGA_REG_CONFIG_DONE = 20,
    SVGA_REG_SYNC = 21,
    SVGA_REG_BUSY = 22,
    SVGA_REG_GUEST_ID = 23,
    SVGA_REG_CURSOR_ID = 24,
    SVGA_REG_CURSOR_X = 25,
    SVGA_REG_CURSOR_Y = 26,
    SVGA_REG_CURSOR_ON = 27,
    SVGA_REG_HOST_BITS_PER_PIXEL = 28,
    SVGA_REG_SCRATCH_SIZE = 29,
    SVGA_REG_MEM_REGS = 30,
    SVGA_REG_NUM_DISPLAYS = 31,
    SVGA_REG_PITCHLOCK = 32,
    // The palette takes 768 indexes, 1024 to 1791, so the scratch registers start at 1792 and,
    // with 0x8000 of them, end at 34559.
    SVGA_PALETTE_BASE = 1024,
    SVGA_PALETTE_END = SVGA_PALETTE_BASE + 767,
    SVGA_SCRATCH_BASE = SVGA_PALETTE_BASE + 768,
};

enum {
    SVGA_CMD_INVALID_CMD = 0,
    SVGA_CMD_UPDATE = 1,
    SVGA_CMD_RECT_FILL = 2,
    SVGA_CMD_RECT_COPY = 3,
    SVGA_CMD_RECT_ROP_FILL = 13,
    SVGA_CMD_RECT_ROP_COPY = 14,
    SVGA_CMD_DEFINE_CURSOR = 19,
    SVGA_CMD_DEFINE_ALPHA_CURSOR = 22,
    SVGA_CMD_DRAW_GLYPH_CLIPPED = 24,
    SVGA_CMD_UPDATE_VERBOSE = 25,
    SVGA_CMD_FRONT_ROP_FILL = 26,
    SVGA_CMD_FENCE = 27,
    SVGA_CMD_SURFACE_ALPHA_BLEND = 28,
    SVGA_CMD_ESCAPE = 29,
    SVGA_CMD_DEFINE_GMR = 30,
};

constexpr uint32_t SVGA_ID_0 = 0x90000000;
constexpr uint32_t SVGA_ID_2 = 0x90000002;
constexpr uint32_t SVGA_CAPABILITIES = 0xe3;  // fill, copy, cursor, cursor bypass 1 and 2
constexpr int SVGA_MAX_WIDTH = 2368;
constexpr int SVGA_MAX_HEIGHT = 1770;
constexpr int SVGA_SCRATCH_SIZE = 0x8000;
constexpr uint32_t SVGA_FIFO_SIZE = 0x10000;
// Bytes that must lie between the guest's min and max pointers. With min at 16, the smallest max
// that is accepted is 10256.
constexpr int SVGA_FIFO_MIN_GAP = 10240;
// Bounds the time one run can take. Commands beyond it stay queued, because the read position has
// been published and the next run goes on from there.
constexpr int SVGA_FIFO_MAX_COMMANDS = 1023;
constexpr int REDRAW_FIFO_LEN = 512;
// These limits apply on top of the 256 pixel limit per side. A mask 256 wide takes 8 words a row,
// so 128 rows fill it; a 64x64 image at 32 bits takes exactly 4096 words.
constexpr uint32_t SVGA_CURSOR_MAX_MASK_WORDS = 1024;
constexpr uint32_t SVGA_CURSOR_MAX_IMAGE_WORDS = 4096;

// Word indexes of the four pointers at the start of the FIFO. The pointers themselves hold byte
// offsets, and these words occupy bytes 0 to 15.
enum { FIFO_MIN = 0, FIFO_MAX = 1, FIFO_NEXT = 2, FIFO_STOP = 3 };

// Signed, because the values are guest words cast to int; vmsvga_verify_rect turns down the
// negative ones.
struct VmsvgaRect {
    int x, y, w, h;
};

// The values of the cursor registers. The cursor's shape is not kept here: vmsvga_cursor_define
// hands it straight to the console.
struct VmsvgaCursor {
    int32_t id, x, y, on;
};

struct VmsvgaState {
    VGACoreState vga;
    // Set when the whole screen must be redrawn. While it is set, vmsvga_update_rect_flush drops
    // the queued rectangles, and vmsvga_update_display clears it when it issues the full update.
    int32_t invalidated;
    int32_t enable;
    int32_t config;
    VmsvgaCursor cursor;
    // The register chosen through the index port, stored unchecked. A guest value such as
    // 0x80000000 becomes negative here and ends in the default case of the register switches.
    int32_t index;
    int32_t scratch_size;
    uint32_t scratch[SVGA_SCRATCH_SIZE];
    // The mode the guest asked for, which may differ from the one shown until vmsvga_check_size
    // accepts it. A width or height of 0 means none has been asked for.
    int32_t new_width, new_height, new_depth;
    uint32_t guest;
    uint32_t svgaid;
    // Set by a write to the sync register and cleared at the end of vmsvga_fifo_run. Both happen
    // within that one register write, so the guest reads 0 afterwards.
    int32_t syncing;
    MemoryRegion fifo_ram;
    uint32_t fifo_size;
    // Host address of the FIFO memory, which the guest writes directly while the device reads it.
    uint32_t *fifo;
    // Private copies of the pointers, taken and checked by vmsvga_fifo_length. Only fifo_stop
    // moves during a run; a guest change to the pointer words is noticed at the next run.
    uint32_t fifo_min, fifo_max, fifo_next, fifo_stop;
    VmsvgaRect redraw_fifo[REDRAW_FIFO_LEN];
    // The number of rectangles queued, which is also the index of the next free slot.
    int redraw_fifo_last;
};

// parent_obj has to stay first: the object casts treat a pointer to the device and a pointer to
// this struct as the same address.
struct PCIVmsvgaState {
    PCIDevice parent_obj;
    VmsvgaState chip;
    MemoryRegion io_bar;
};

#define VMWARE_SVGA(obj) OBJECT_CHECK(PCIVmsvgaState, (obj), TYPE_VMWARE_SVGA)

// ---------------------------------------------------------------------------
// FIFO words. The guest may change them at any time: each is loaded once.

uint32_t fifo_load(VmsvgaState *s, uint32_t word)
{
    // Guest values cannot trip this, since vmsvga_fifo_length admits only positions below the FIFO
    // size and vmsvga_fifo_read wraps at a max no larger than that.
    g_assert(word < SVGA_FIFO_SIZE / 4);
    // The atomic load keeps the compiler from reading the word again after it has been checked.
    // Relaxed order gives no ordering against other words.
    return __atomic_load_n(&s->fifo[word], __ATOMIC_RELAXED);
}

void fifo_store(VmsvgaState *s, uint32_t word, uint32_t value)
{
    g_assert(word < SVGA_FIFO_SIZE / 4);
    __atomic_store_n(&s->fifo[word], value, __ATOMIC_RELAXED);
}

// The words the guest has queued, or 0 when the FIFO is off or its
// pointers are unusable. Takes the copies the run works on.
int vmsvga_fifo_length(VmsvgaState *s)
{
    // A run needs SVGA mode on, the FIFO declared configured and its memory mapped; otherwise the
    // pointers are not even looked at.
    if (!s->config || !s->enable || !s->fifo) {
        return 0;
    }
    uint32_t min = fifo_load(s, FIFO_MIN), max = fifo_load(s, FIFO_MAX);
    uint32_t next = fifo_load(s, FIFO_NEXT), stop = fifo_load(s, FIFO_STOP);
    // The OR of the four has a low bit set if any one of them has, so a single test finds a
    // pointer that is not on a word boundary.
    if ((min | max | next | stop) & 3) {
        return 0;
    }
    // A min below 16 would put the command area over the pointer words. Bounding min here also
    // keeps the addition in the gap test below from overflowing.
    if (min < 16 || min > SVGA_FIFO_SIZE - 1 || max > SVGA_FIFO_SIZE) {
        return 0;
    }
    // Neither position has to lie between min and max, only inside the FIFO. A stop of 0 is
    // accepted, and the pointer words are then read as commands.
    if (next >= SVGA_FIFO_SIZE || stop >= SVGA_FIFO_SIZE) {
        return 0;
    }
    if (max < min + SVGA_FIFO_MIN_GAP) {
        return 0;
    }
    s->fifo_min = min;
    s->fifo_max = max;
    s->fifo_next = next;
    s->fifo_stop = stop;
    // With min 16, max 65536, stop 65532 and next 16 the difference is -65516; adding the 65520
    // bytes of the ring gives 4, which is one word. If stop lies past max the sum can stay
    // negative, and the run then treats the FIFO as empty.
    int num = (int)next - (int)stop;
    if (num < 0) {
        num += (int)(max - min);
    }
    return num >> 2;
}

// The word at the device's read position; the position moves on, wraps
// from max to min, and is published in the FIFO's stop word.
uint32_t vmsvga_fifo_read(VmsvgaState *s)
{
    uint32_t word = fifo_load(s, s->fifo_stop >> 2);
    s->fifo_stop += 4;
    // The test is >= and not ==, because stop may have started beyond max and would otherwise run
    // on past the end of the FIFO.
    if (s->fifo_stop >= s->fifo_max) {
        s->fifo_stop = s->fifo_min;
    }
    // Published after each word, so the guest sees space being freed during a run. A rewind later
    // stores the old position again.
    fifo_store(s, FIFO_STOP, s->fifo_stop);
    return word;
}

// Goes through vmsvga_fifo_read word by word so that wrapping and publishing work as usual.
// Callers charge the count against the queued length first, which bounds the loop.
void vmsvga_fifo_skip(VmsvgaState *s, uint32_t words)
{
    while (words--) {
        vmsvga_fifo_read(s);
    }
}

// ---------------------------------------------------------------------------
// Rectangles

// A rectangle of the current surface that also lies whole in video memory.
bool vmsvga_verify_rect(VmsvgaState *s, DisplaySurface *surface, const char *name, int x, int y, int w, int h)
{
    if (!surface) {
        return false;
    }
    // Each value must lie between 0 and its bound before any are added. The sums below are then at
    // most 4736 and 3540 and cannot overflow an int.
    const struct {
        const char *param;
        int value, bound;
    } params[] = {{"x", x, SVGA_MAX_WIDTH}, {"y", y, SVGA_MAX_HEIGHT}, {"w", w, SVGA_MAX_WIDTH},
                  {"h", h, SVGA_MAX_HEIGHT}};
    for (const auto &p : params) {
        if (p.value < 0) {
            trace_vmware_verify_rect_less_than_zero(name, p.param, p.value);
            return false;
        }
        if (p.value > p.bound) {
            trace_vmware_verify_rect_greater_than_bound(name, p.param, p.bound, p.value);
            return false;
        }
    }
    if (x + w > surface_width(surface)) {
        trace_vmware_verify_rect_surface_bound_exceeded(name, "width", surface_width(surface), "x", x, "w", w);
        return false;
    }
    if (y + h > surface_height(surface)) {
        trace_vmware_verify_rect_surface_bound_exceeded(name, "height", surface_height(surface), "y", y, "h", h);
        return false;
    }
    // The surface need not be the one over video memory (a VGA mode, a
    // mode that did not fit): the bytes the rectangle covers there must.
    if (w > 0 && h > 0) {
        // The byte just past the rectangle's last pixel. For x 10, y 5, 3x2 pixels at 4 bytes and
        // a stride of 2560 it is 6 * 2560 + 13 * 4 = 15412. Empty rectangles skip this, as y + h -
        // 1 could be -1.
        uint64_t end = (uint64_t)(y + h - 1) * (uint64_t)surface_stride(surface) +
                       (uint64_t)(x + w) * surface_bytes_per_pixel(surface);
        if (end > s->vga.vram_size) {
            trace_vmware_verify_rect_surface_bound_exceeded(name, "vram", (int)s->vga.vram_size, "y", y, "h", h);
            return false;
        }
    }
    return true;
}

// Tells the console that a rectangle changed. One that fails the check is not dropped but widened
// to the whole surface, so a bad update from the guest costs a full redraw and loses nothing.
void vmsvga_update_rect(VmsvgaState *s, int x, int y, int w, int h)
{
    DisplaySurface *surface = yavo_console_surface(s->vga.con);
    if (!surface) {
        return;
    }
    if (!vmsvga_verify_rect(s, surface, __func__, x, y, w, h)) {
        x = y = 0;
        w = surface_width(surface);
        h = surface_height(surface);
    }
    int bypp = surface_bytes_per_pixel(surface);
    int stride = surface_stride(surface);
    uint8_t *dst = (uint8_t *)surface_data(surface);
    // When the surface lies directly over video memory the pixels are already in place and only
    // the console needs to be told.
    if (dst != s->vga.vram_data) {
        // A surface of its own: bring the rows over from video memory.
        for (int line = 0; line < h; line++) {
            uint64_t start = (uint64_t)(y + line) * stride + (uint64_t)x * bypp;
            uint64_t len = (uint64_t)w * bypp;
            // The whole-surface fallback has not been checked against video memory, so each row
            // is. Later rows lie higher still, hence the break.
            if (start + len > s->vga.vram_size) {
                break;
            }
            memcpy(dst + start, s->vga.vram_data + start, len);
        }
    }
    yavo_console_update(s->vga.con, x, y, w, h);
}

void vmsvga_update_rect_flush(VmsvgaState *s)
{
    // A full update is due at the refresh and covers whatever is queued. The rectangles may also
    // belong to a mode that is no longer shown.
    if (s->invalidated) {
        s->redraw_fifo_last = 0;
        return;
    }
    for (int i = 0; i < s->redraw_fifo_last; i++) {
        const VmsvgaRect &r = s->redraw_fifo[i];
        // The check inside is made now, against the surface of this moment, which need not be the
        // one that was shown when the rectangle was queued.
        vmsvga_update_rect(s, r.x, r.y, r.w, r.h);
    }
    s->redraw_fifo_last = 0;
}

void vmsvga_update_rect_delayed(VmsvgaState *s, int x, int y, int w, int h)
{
    // A full queue is emptied first. Both ways out of the flush set the count to 0, so the store
    // below stays within the array.
    if (s->redraw_fifo_last >= REDRAW_FIFO_LEN) {
        trace_vmware_update_rect_delayed_flush();
        vmsvga_update_rect_flush(s);
    }
    s->redraw_fifo[s->redraw_fifo_last++] = VmsvgaRect{x, y, w, h};
}

// Fills the rectangle in video memory and queues it for the console. Returns false, with nothing
// drawn or queued, when the rectangle is refused.
bool vmsvga_fill_rect(VmsvgaState *s, uint32_t c, int x, int y, int w, int h)
{
    DisplaySurface *surface = yavo_console_surface(s->vga.con);
    if (!vmsvga_verify_rect(s, surface, __func__, x, y, w, h)) {
        return false;
    }
    if (w > 0 && h > 0) {
        int bypp = surface_bytes_per_pixel(surface);
        int stride = surface_stride(surface);
        size_t line = (size_t)w * bypp;
        // The colour's bytes from the lowest up, as they lie in memory: 0x00ff0000 gives 00 00 ff
        // 00.
        uint8_t col[4] = {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24)};
        uint8_t *first = s->vga.vram_data + (size_t)y * stride + (size_t)x * bypp;
        // The first row is built byte by byte, repeating the colour every bypp bytes, and is then
        // the source for copying the other rows.
        for (size_t i = 0; i < line; i++) {
            first[i] = col[i % bypp];
        }
        for (int row = 1; row < h; row++) {
            memcpy(first + (size_t)row * stride, first, line);
        }
    }
    vmsvga_update_rect_delayed(s, x, y, w, h);
    return true;
}

bool vmsvga_copy_rect(VmsvgaState *s, int x0, int y0, int x1, int y1, int w, int h)
{
    DisplaySurface *surface = yavo_console_surface(s->vga.con);
    // Both rectangles are checked before a byte moves, so a copy with one bad end changes nothing.
    if (!vmsvga_verify_rect(s, surface, "vmsvga_copy_rect/src", x0, y0, w, h) ||
        !vmsvga_verify_rect(s, surface, "vmsvga_copy_rect/dst", x1, y1, w, h)) {
        return false;
    }
    int bypp = surface_bytes_per_pixel(surface);
    size_t stride = (size_t)surface_stride(surface);
    size_t line = (size_t)w * bypp;
    uint8_t *vram = s->vga.vram_data;
    // The order of rows matters when the rectangles overlap. Copying 30 rows from row 10 to row 20
    // from the top would overwrite row 20 before it had been read as a source. Overlap within a
    // row is left to memmove.
    if (y0 < y1) {
        // The source lies above the destination: from the bottom up.
        for (int row = h - 1; row >= 0; row--) {
            memmove(vram + (y1 + row) * stride + (size_t)x1 * bypp, vram + (y0 + row) * stride + (size_t)x0 * bypp,
                    line);
        }
    } else {
        for (int row = 0; row < h; row++) {
            memmove(vram + (y1 + row) * stride + (size_t)x1 * bypp, vram + (y0 + row) * stride + (size_t)x0 * bypp,
                    line);
        }
    }
    vmsvga_update_rect_delayed(s, x1, y1, w, h);
    return true;
}

// ---------------------------------------------------------------------------
// The hardware cursor

struct VmsvgaCursorDefinition {
    // Guest words as read from the FIFO. vmsvga_fifo_run checks the sizes before it fills the
    // arrays below and calls vmsvga_cursor_define.
    uint32_t width, height, id, bpp, hot_x, hot_y;
    uint32_t mask[SVGA_CURSOR_MAX_MASK_WORDS];
    uint32_t image[SVGA_CURSOR_MAX_IMAGE_WORDS];
};

// A bitmap of rows padded to 32-bit words, as monochrome rows of bytes.
void vmsvga_mono_rows(const VmsvgaCursorDefinition *c, const uint32_t *words, uint8_t *out, int bpl)
{
    // Words in a row, rounded up: a width of 33 takes 2.
    uint32_t wpl = (c->width + 31) / 32;
    for (uint32_t y = 0; y < c->height; y++) {
        for (int b = 0; b < bpl; b++) {
            // Byte b comes from word b / 4, lowest byte first, so byte 5 is bits 8 to 15 of the
            // row's second word. Shifting gives the same result on hosts of either byte order. Row
            // padding beyond bpl bytes is left out.
            out[y * bpl + b] = (uint8_t)(words[y * wpl + b / 4] >> (8 * (b % 4)));
        }
    }
}

// Turns a definition into a console cursor. The caller must have limited width and height to 256,
// the size the row buffers here are made for, and the word counts to the arrays of the definition.
void vmsvga_cursor_define(VmsvgaState *s, const VmsvgaCursorDefinition *c)
{
    DisplayCursor *qc = cursor_alloc((uint16_t)c->width, (uint16_t)c->height);
    g_assert(qc);
    qc->hot_x = (int)c->hot_x;
    qc->hot_y = (int)c->hot_y;
    int bpl = cursor_get_mono_bpl(qc);
    // 32 bytes a row for 256 rows, enough for one bit per pixel at the largest size let through.
    uint8_t mask[256 / 8 * 256], image[256 / 8 * 256];
    switch (c->bpp) {
    case 1:
        vmsvga_mono_rows(c, c->mask, mask, bpl);
        vmsvga_mono_rows(c, c->image, image, bpl);
        cursor_set_mono(qc, 0xffffff, 0x000000, image, 1, mask);
        break;
    case 32:
        // The mask gives the alpha channel, the image words the colours.
        vmsvga_mono_rows(c, c->mask, mask, bpl);
        // Both colours are 0, so the colour bits start out clear and the loop below can OR the
        // image in without disturbing the alpha byte.
        cursor_set_mono(qc, 0x000000, 0x000000, mask, 1, mask);
        for (uint32_t i = 0; i < c->width * c->height; i++) {
            // The top byte of the image word is masked off, as alpha comes from the mask. At 32
            // bits the image has exactly width * height words, so the index stays within what was
            // read.
            qc->data[i] |= c->image[i] & 0xffffff;
        }
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: unhandled bpp %d, using fallback cursor\n", __func__, (int)c->bpp);
        // The cursor allocated above is released before its pointer is replaced by the built-in
        // one; the release at the end then applies to whichever is held.
        cursor_unref(qc);
        qc = cursor_builtin_left_ptr();
        break;
    }
    yavo_console_set_cursor(s->vga.con, qc);
    cursor_unref(qc);
}

// ---------------------------------------------------------------------------
// The FIFO run

void vmsvga_bad_command(uint32_t cmd)
{
    // Also used for commands that are known but refused or not carried out. The text names
    // vmsvga_fifo_run, not this helper.
    yavo_log_mask(LOG_GUEST_ERROR, "%s: Unknown command 0x%02x in SVGA command FIFO\n", "vmsvga_fifo_run", cmd);
}

// Runs the queued commands. Every command is charged the words it
// consumes; one that is not whole yet is left for the next run.
void vmsvga_fifo_run(VmsvgaState *s)
{
    // The length is taken once. Words the guest adds during the run wait for the next one.
    int len = vmsvga_fifo_length(s);
    // One buffer of about 20 KB shared by all adapters and calls, so two runs must not be active
    // at the same time. It is filled again by each cursor definition.
    static VmsvgaCursorDefinition cursor;
    for (int count = 0; len > 0 && count < SVGA_FIFO_MAX_COMMANDS; count++) {
        // Remembered before the command word is read, so that an incomplete command can be put
        // back whole.
        uint32_t cmd_start = s->fifo_stop;
        uint32_t cmd = vmsvga_fifo_read(s);
        uint32_t skip = 0;
        switch (cmd) {
        case SVGA_CMD_UPDATE:
        case SVGA_CMD_UPDATE_VERBOSE: {
            // The length is charged before the operands are read. With only the three words 1, 0,
            // 0 queued it becomes 3 - 5 = -2, and the command waits for the rest.
            if ((len -= 5) < 0) {
                goto rewind;
            }
            // Declarators are evaluated one after the other, which keeps the operands in FIFO
            // order. As arguments of a single call their order would be unspecified.
            int x = (int)vmsvga_fifo_read(s), y = (int)vmsvga_fifo_read(s);
            int w = (int)vmsvga_fifo_read(s), h = (int)vmsvga_fifo_read(s);
            vmsvga_update_rect_delayed(s, x, y, w, h);
            break;
        }
        case SVGA_CMD_RECT_FILL: {
            if ((len -= 6) < 0) {
                goto rewind;
            }
            uint32_t colour = vmsvga_fifo_read(s);
            int x = (int)vmsvga_fifo_read(s), y = (int)vmsvga_fifo_read(s);
            int w = (int)vmsvga_fifo_read(s), h = (int)vmsvga_fifo_read(s);
            // All six words are gone by now, so a refused fill is logged and the run goes on with
            // the next command.
            if (!vmsvga_fill_rect(s, colour, x, y, w, h)) {
                vmsvga_bad_command(cmd);
            }
            break;
        }
        case SVGA_CMD_RECT_COPY: {
            if ((len -= 7) < 0) {
                goto rewind;
            }
            int x = (int)vmsvga_fifo_read(s), y = (int)vmsvga_fifo_read(s);
            int dx = (int)vmsvga_fifo_read(s), dy = (int)vmsvga_fifo_read(s);
            int w = (int)vmsvga_fifo_read(s), h = (int)vmsvga_fifo_read(s);
            if (!vmsvga_copy_rect(s, x, y, dx, dy, w, h)) {
                vmsvga_bad_command(cmd);
            }
            break;
        }
        case SVGA_CMD_DEFINE_CURSOR: {
            if ((len -= 8) < 0) {
                goto rewind;
            }
            cursor.id = vmsvga_fifo_read(s);
            cursor.hot_x = vmsvga_fifo_read(s);
            cursor.hot_y = vmsvga_fifo_read(s);
            cursor.width = vmsvga_fifo_read(s);
            cursor.height = vmsvga_fifo_read(s);
            // This operand is read only to move past it. The one after it gives the depth used for
            // the image.
            vmsvga_fifo_read(s);
            cursor.bpp = vmsvga_fifo_read(s);
            // Sizes past 16 bits can never fit the FIFO (and their
            // products could overflow).
            if (cursor.width > 0xffff || cursor.height > 0xffff || cursor.bpp > 0xffff) {
                goto rewind;
            }
            // Rows are padded to whole words: 300 pixels at 1 bit take 10 words, so 10 rows take
            // 100. The 64-bit arithmetic holds the largest products the 16-bit limits allow.
            uint64_t mask_words = (uint64_t)cursor.height * (((uint64_t)cursor.width + 31) / 32);
            uint64_t image_words = (uint64_t)cursor.height * (((uint64_t)cursor.width * cursor.bpp + 31) / 32);
            // The header words were charged above, so len now counts only what follows them. A
            // definition whose bitmaps have not all arrived is put back.
            if (mask_words + image_words > (uint64_t)len) {
                goto rewind;
            }
            len -= (int)(mask_words + image_words);
            if (cursor.width > 256 || cursor.height > 256 || cursor.bpp > 32 ||
                mask_words > SVGA_CURSOR_MAX_MASK_WORDS || image_words > SVGA_CURSOR_MAX_IMAGE_WORDS) {
                // The definition is whole but too large for the buffers. Its bitmaps are consumed,
                // so that they are not taken for commands, and the cursor stays as it was.
                vmsvga_fifo_skip(s, (uint32_t)(mask_words + image_words));
                vmsvga_bad_command(cmd);
                break;
            }
            for (uint64_t i = 0; i < mask_words; i++) {
                cursor.mask[i] = vmsvga_fifo_read(s);
            }
            for (uint64_t i = 0; i < image_words; i++) {
                cursor.image[i] = vmsvga_fifo_read(s);
            }
            vmsvga_cursor_define(s, &cursor);
            break;
        }
        case SVGA_CMD_DEFINE_ALPHA_CURSOR: {
            if ((len -= 6) < 0) {
                goto rewind;
            }
            // Alpha cursors are parsed only to find their length. The pixels, one word each, are
            // skipped and the command is logged as unsupported.
            vmsvga_fifo_skip(s, 3);  // id, hot spot
            uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s);
            if (w > SVGA_MAX_WIDTH - 1 || h > SVGA_MAX_HEIGHT - 1) {
                goto rewind;
            }
            uint64_t words = (uint64_t)w * h;
            if (words > (uint64_t)len) {
                goto rewind;
            }
            len -= (int)words;
            vmsvga_fifo_skip(s, (uint32_t)words);
            vmsvga_bad_command(cmd);
            break;
        }
        case SVGA_CMD_DRAW_GLYPH_CLIPPED: {
            if ((len -= 4) < 0) {
                goto rewind;
            }
            vmsvga_fifo_skip(s, 2);
            uint32_t n = vmsvga_fifo_read(s);
            // Example: a count of 8 gives 7 + 2 = 9 words after the four already charged, 13 in
            // all. In 64 bits a count of 0xffffffff does not wrap and fails the length test.
            uint64_t words = 7 + (uint64_t)n / 4;
            if (words > (uint64_t)len) {
                goto rewind;
            }
            len -= (int)words;
            vmsvga_fifo_skip(s, (uint32_t)words);
            vmsvga_bad_command(cmd);
            break;
        }
        case SVGA_CMD_RECT_ROP_FILL:
            skip = 6;
            goto unsupported;
        case SVGA_CMD_RECT_ROP_COPY:
            skip = 7;
            goto unsupported;
        case SVGA_CMD_SURFACE_ALPHA_BLEND:
            skip = 12;
        // Shared by the three commands of fixed length that are not carried out. The charge is the
        // operands plus the command word, so a raster-op fill takes 7.
        unsupported:
            if ((len -= (int)(1 + skip)) < 0) {
                goto rewind;
            }
            vmsvga_fifo_skip(s, skip);
            vmsvga_bad_command(cmd);
            break;
        // Just the command word is consumed, without a log entry. Operands that follow are read as
        // commands of their own.
        case SVGA_CMD_INVALID_CMD:
        case SVGA_CMD_FRONT_ROP_FILL:
        case SVGA_CMD_FENCE:
        case SVGA_CMD_ESCAPE:
        case SVGA_CMD_DEFINE_GMR:
            len -= 1;
            break;
        default:
            // The length of an unknown command cannot be known, so one word is dropped and the
            // next is tried as a command.
            len -= 1;
            vmsvga_bad_command(cmd);
            break;
        }
        continue;
    rewind:
        // Reached only by goto, as the continue above skips it. Both the private and the published
        // position go back to the command word, and the break ends the run.
        s->fifo_stop = cmd_start;
        fifo_store(s, FIFO_STOP, s->fifo_stop);
        break;
    }
    // Cleared on every way out, also when the FIFO was off or empty, so a driver polling the busy
    // register does not hang.
    s->syncing = 0;
}

// ---------------------------------------------------------------------------
// Registers

void vmsvga_bad_register(const char *func, int index)
{
    yavo_log_mask(LOG_GUEST_ERROR, "%s: Bad register %02x\n", func, index);
}

PixelFormat vmsvga_pixel_format(VmsvgaState *s)
{
    return yavo_pixelformat_from_pixman(yavo_default_pixman_format(s->new_depth, true));
}

// Returns the register chosen by index. Scratch and palette reads return from inside the default
// case because they have trace events of their own.
uint32_t vmsvga_value_read(PCIVmsvgaState *d)
{
    VmsvgaState *s = &d->chip;
    DisplaySurface *surface = yavo_console_surface(s->vga.con);
    uint32_t ret;
    switch (s->index) {
    case SVGA_REG_ID:
        ret = s->svgaid;
        break;
    case SVGA_REG_ENABLE:
        ret = (uint32_t)s->enable;
        break;
    case SVGA_REG_WIDTH:
        // A size the guest has asked for is returned even if it is not shown yet; without one the
        // current surface answers, or 0 when there is none.
        ret = s->new_width ? (uint32_t)s->new_width : surface ? (uint32_t)surface_width(surface) : 0;
        break;
    case SVGA_REG_HEIGHT:
        ret = s->new_height ? (uint32_t)s->new_height : surface ? (uint32_t)surface_height(surface) : 0;
        break;
    case SVGA_REG_MAX_WIDTH:
        ret = SVGA_MAX_WIDTH;
        break;
    case SVGA_REG_MAX_HEIGHT:
        ret = SVGA_MAX_HEIGHT;
        break;
    case SVGA_REG_DEPTH:
        // At 32 bits per pixel only 24 carry colour.
        ret = s->new_depth == 32 ? 24 : (uint32_t)s->new_depth;
        break;
    case SVGA_REG_BITS_PER_PIXEL:
    case SVGA_REG_HOST_BITS_PER_PIXEL:
        ret = (uint32_t)s->new_depth;
        break;
    case SVGA_REG_PSEUDOCOLOR:
        ret = 0;
        break;
    case SVGA_REG_RED_MASK:
        ret = vmsvga_pixel_format(s).rmask;
        break;
    case SVGA_REG_GREEN_MASK:
        ret = vmsvga_pixel_format(s).gmask;
        break;
    case SVGA_REG_BLUE_MASK:
        ret = vmsvga_pixel_format(s).bmask;
        break;
    case SVGA_REG_BYTES_PER_LINE:
        if (s->new_width) {
            // Follows the requested width and not the surface shown: 32 * 800 / 8 = 3200 as soon
            // as width 800 is written.
            ret = (uint32_t)(s->new_depth * s->new_width / 8);
        } else {
            ret = surface ? (uint32_t)surface_stride(surface) : 0;
        }
        break;
    case SVGA_REG_FB_START:
        // Read from the PCI configuration each time, so it follows the BAR when the guest moves
        // it.
        ret = (uint32_t)pci_get_bar_addr(&d->parent_obj, 1);
        break;
    case SVGA_REG_FB_OFFSET:
        ret = 0;
        break;
    case SVGA_REG_VRAM_SIZE:
    case SVGA_REG_FB_SIZE:
        ret = s->vga.vram_size;
        break;
    case SVGA_REG_CAPABILITIES:
        ret = SVGA_CAPABILITIES;
        break;
    case SVGA_REG_MEM_START:
        ret = (uint32_t)pci_get_bar_addr(&d->parent_obj, 2);
        break;
    case SVGA_REG_MEM_SIZE:
        ret = s->fifo_size;
        break;
    case SVGA_REG_CONFIG_DONE:
        ret = (uint32_t)s->config;
        break;
    case SVGA_REG_SYNC:
    case SVGA_REG_BUSY:
        ret = (uint32_t)s->syncing;
        break;
    case SVGA_REG_GUEST_ID:
        ret = s->guest;
        break;
    case SVGA_REG_CURSOR_ID:
        ret = (uint32_t)s->cursor.id;
        break;
    case SVGA_REG_CURSOR_X:
        ret = (uint32_t)s->cursor.x;
        break;
    case SVGA_REG_CURSOR_Y:
        ret = (uint32_t)s->cursor.y;
        break;
    case SVGA_REG_CURSOR_ON:
        ret = (uint32_t)s->cursor.on;
        break;
    case SVGA_REG_SCRATCH_SIZE:
        ret = (uint32_t)s->scratch_size;
        break;
    case SVGA_REG_MEM_REGS:
    case SVGA_REG_NUM_DISPLAYS:
    case SVGA_REG_PITCHLOCK:
        ret = 0;
        break;
    default:
        if (s->index >= SVGA_SCRATCH_BASE && s->index < SVGA_SCRATCH_BASE + s->scratch_size) {
            ret = s->scratch[s->index - SVGA_SCRATCH_BASE];
            trace_vmware_scratch_read(s->index, ret);
            return ret;
        }
        if (s->index >= SVGA_PALETTE_BASE && s->index <= SVGA_PALETTE_END) {
            trace_vmware_palette_read(s->index, 0);
            return 0;
        }
        vmsvga_bad_register("vmsvga_value_read", s->index);
        ret = 0;
        break;
    }
    trace_vmware_value_read(s->index, ret);
    return ret;
}

void vmsvga_value_write(PCIVmsvgaState *d, uint32_t value)
{
    VmsvgaState *s = &d->chip;
    // Limits this trace to the fixed registers; scratch and palette writes are traced separately
    // below.
    if (s->index >= 0 && s->index <= SVGA_REG_PITCHLOCK) {
        trace_vmware_value_write(s->index, value);
    }
    switch (s->index) {
    case SVGA_REG_ID:
        // Version negotiation: the driver writes an id and reads it back. A value outside the
        // range leaves the old id, which tells the driver that it was refused.
        if (value >= SVGA_ID_0 && value <= SVGA_ID_2) {
            s->svgaid = value;
        }
        break;
    case SVGA_REG_ENABLE:
        s->invalidated = 1;
        s->enable = value != 0;
        vga_invalidate_display(&s->vga);
        // The dirty log serves the VGA core's own drawing. In SVGA mode changes are reported by
        // FIFO commands, so the log is needed only while one of the two flags is off.
        if (s->enable && s->config) {
            vga_dirty_log_stop(&s->vga);
        } else {
            vga_dirty_log_start(&s->vga);
        }
        break;
    case SVGA_REG_WIDTH:
        if (value <= SVGA_MAX_WIDTH) {
            // Only recorded here. The surface changes at the next refresh, in vmsvga_check_size,
            // once the whole mode fits.
            s->new_width = (int32_t)value;
            s->invalidated = 1;
        } else {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: Bad width: %i\n", "vmsvga_value_write", (int)value);
        }
        break;
    case SVGA_REG_HEIGHT:
        if (value <= SVGA_MAX_HEIGHT) {
            s->new_height = (int32_t)value;
            s->invalidated = 1;
        } else {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: Bad height: %i\n", "vmsvga_value_write", (int)value);
        }
        break;
    case SVGA_REG_BITS_PER_PIXEL:
        // 32 is the one depth supported. Another value leaves the depth alone but clears config,
        // which stops the FIFO until the driver configures it again.
        if (value != 32) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: Bad bits per pixel: %i bits\n", "vmsvga_value_write", (int)value);
            s->config = 0;
            s->invalidated = 1;
        }
        break;
    case SVGA_REG_CONFIG_DONE:
        if (value) {
            s->fifo = (uint32_t *)memory_region_get_ram_ptr(&s->fifo_ram);
            vga_dirty_log_stop(&s->vga);
        }
        s->config = value != 0;
        break;
    case SVGA_REG_SYNC:
        s->syncing = 1;
        // Runs within the register write, before the guest goes on. The rectangles it queues
        // normally reach the console at the next refresh.
        vmsvga_fifo_run(s);
        break;
    case SVGA_REG_GUEST_ID:
        s->guest = value;
        break;
    case SVGA_REG_CURSOR_ID:
        s->cursor.id = (int32_t)value;
        break;
    case SVGA_REG_CURSOR_X:
        // Position writes are only stored. The console learns of them when the cursor-on register
        // is written, so a driver has to write that one last, even for a plain move.
        s->cursor.x = (int32_t)value;
        break;
    case SVGA_REG_CURSOR_Y:
        s->cursor.y = (int32_t)value;
        break;
    case SVGA_REG_CURSOR_ON:
        // 2 and 3 ask to take the cursor out of and back into the
        // framebuffer: nothing to do here.
        if (value <= 1) {
            s->cursor.on = (int32_t)value;
            yavo_console_set_mouse(s->vga.con, s->cursor.x, s->cursor.y, s->cursor.on);
        }
        break;
    // Accepted and ignored without a log entry. Registers missing from this switch, such as the
    // maximum width, reach the default case and are logged as bad.
    case SVGA_REG_DEPTH:
    case SVGA_REG_MEM_REGS:
    case SVGA_REG_NUM_DISPLAYS:
    case SVGA_REG_PITCHLOCK:
        break;
    default:
        if (s->index >= SVGA_SCRATCH_BASE && s->index < SVGA_SCRATCH_BASE + s->scratch_size) {
            s->scratch[s->index - SVGA_SCRATCH_BASE] = value;
            trace_vmware_scratch_write(s->index, value);
            break;
        }
        if (s->index >= SVGA_PALETTE_BASE && s->index <= SVGA_PALETTE_END) {
            trace_vmware_palette_write(s->index, value);
            break;
        }
        vmsvga_bad_register("vmsvga_value_write", s->index);
        break;
    }
}

// BAR 0: the index port at 0, the value port at 1, the BIOS port at 2;
// 32-bit accesses, which may be unaligned.
uint64_t vmsvga_io_read(void *opaque, hwaddr addr, unsigned)
{
    PCIVmsvgaState *d = (PCIVmsvgaState *)opaque;
    switch (addr) {
    case 0:
        return (uint32_t)d->chip.index;
    case 1:
        return vmsvga_value_read(d);
    case 2:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: what are we supposed to return?\n", "vmsvga_bios_read");
        return 0xcafe;
    default:
        return 0xffffffff;
    }
}

void vmsvga_io_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    PCIVmsvgaState *d = (PCIVmsvgaState *)opaque;
    switch (addr) {
    case 0:
        // The cast keeps the bit pattern, so the index port reads back what was written even when
        // the stored value is negative.
        d->chip.index = (int32_t)(uint32_t)data;
        break;
    case 1:
        vmsvga_value_write(d, (uint32_t)data);
        break;
    case 2:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: what are we supposed to do with (%08x)?\n", "vmsvga_bios_write",
                      (uint32_t)data);
        break;
    }
}

// Accesses must be 4 bytes wide. Unaligned ones have to be allowed in both places, because the
// value port is at offset 1 and its handler would otherwise not be reached.
const MemoryRegionAccessOps vmsvga_io_ops = {
    .read = vmsvga_io_read,
    .write = vmsvga_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, true, nullptr},
    .impl = {4, 4, true},
};

// ---------------------------------------------------------------------------
// Console hooks

void vmsvga_check_size(VmsvgaState *s)
{
    DisplaySurface *surface = yavo_console_surface(s->vga.con);
    // The data pointer is compared as well: a surface of the right size and depth that the VGA
    // core made elsewhere still has to be replaced by one over video memory.
    if (surface && s->new_width == surface_width(surface) && s->new_height == surface_height(surface) &&
        s->new_depth == surface_bits_per_pixel(surface) && surface_data(surface) == s->vga.vram_data) {
        return;
    }
    // Only a mode that lies whole in video memory is shown.
    uint64_t stride = (uint64_t)s->new_width * s->new_depth / 8;
    // The range tests come first, so a negative width never reaches the product. With 1 MiB,
    // 512x512 at 4 bytes is exactly 1048576 and fits. A mode that fails leaves the old surface on
    // screen.
    if (s->new_width < 1 || s->new_width > SVGA_MAX_WIDTH || s->new_height < 1 || s->new_height > SVGA_MAX_HEIGHT ||
        stride * (uint64_t)s->new_height > s->vga.vram_size) {
        return;
    }
    trace_vmware_setmode(s->new_width, s->new_height, s->new_depth);
    pixman_format_code_t format = yavo_default_pixman_format(s->new_depth, true);
    // The surface wraps video memory without copying it, so guest writes and FIFO drawing land
    // directly in what is shown.
    surface = yavo_create_displaysurface_from(s->new_width, s->new_height, format, (int)stride, s->vga.vram_data);
    yavo_console_set_surface(s->vga.con, surface);
    s->invalidated = 1;
}

bool vmsvga_update_display(void *opaque)
{
    VmsvgaState *s = (VmsvgaState *)opaque;
    if (!s->enable || !s->config) {
        return vga_update_display(&s->vga);
    }
    // The size comes before the FIFO run, so that commands queued for a new mode are checked
    // against the new surface.
    vmsvga_check_size(s);
    vmsvga_fifo_run(s);
    // Tested after the run, since a mode change in vmsvga_check_size sets the flag too. The full
    // update replaces the queued rectangles.
    if (s->invalidated) {
        s->redraw_fifo_last = 0;
        s->invalidated = 0;
        yavo_console_update_full(s->vga.con);
    } else {
        vmsvga_update_rect_flush(s);
    }
    return true;
}

void vmsvga_invalidate_display(void *opaque)
{
    VmsvgaState *s = (VmsvgaState *)opaque;
    if (s->enable) {
        s->invalidated = 1;
    } else {
        vga_invalidate_display(&s->vga);
    }
}

void vmsvga_text_update(void *opaque, console_ch_t *chardata)
{
    // Text comes from the VGA core in either mode, as SVGA mode has no text of its own.
    vga_update_text(&((VmsvgaState *)opaque)->vga, chardata);
}

const GraphicConsoleHwOps vmsvga_ops = {
    .invalidate = vmsvga_invalidate_display,
    .gfx_update = vmsvga_update_display,
    .text_update = vmsvga_text_update,
};

// ---------------------------------------------------------------------------
// Device

void vmsvga_reset(VmsvgaState *s)
{
    // Brings the adapter back to plain VGA. new_depth is not touched: realize sets it to 32 and
    // nothing in the register code changes it.
    s->index = 0;
    s->enable = 0;
    s->config = 0;
    s->svgaid = SVGA_ID_2;
    s->cursor.on = 0;
    // Rectangles queued before the reset must not be reported against the screen that follows it.
    s->redraw_fifo_last = 0;
    s->syncing = 0;
    // With enable off the VGA core draws the screen again and needs to know which memory the guest
    // has written.
    vga_dirty_log_start(&s->vga);
}

void vmsvga_device_reset(DeviceState *dev)
{
    vmsvga_reset(&VMWARE_SVGA(dev)->chip);
}

int vmsvga_post_load(void *opaque, int)
{
    VmsvgaState *s = (VmsvgaState *)opaque;
    // A stream may carry any values: the mode must be one the width and
    // height registers could have taken (the index is checked on use).
    if (s->new_width < 0 || s->new_width > SVGA_MAX_WIDTH || s->new_height < 0 || s->new_height > SVGA_MAX_HEIGHT) {
        return -EINVAL;
    }
    // The queued rectangles are not part of the saved fields, so the first refresh after loading
    // redraws everything.
    s->invalidated = 1;
    if (s->config) {
        // The host address means nothing in another process and is looked up again. The pointer
        // copies need no such step, as each run reloads them.
        s->fifo = (uint32_t *)memory_region_get_ram_ptr(&s->fifo_ram);
    }
    return 0;
}

void pci_vmsvga_realize(PCIDevice *dev, Error **errp)
{
    PCIVmsvgaState *d = VMWARE_SVGA(dev);
    VmsvgaState *s = &d->chip;
    Object *obj = OBJECT(dev);
    // Cache line size and interrupt line are writable: a bus reset clears
    // them again.
    dev->config[PCI_CACHE_LINE_SIZE] = 0x08;
    dev->config[PCI_LATENCY_TIMER] = 0x40;
    dev->config[PCI_INTERRUPT_LINE] = 0xff;

    memory_region_init_io(&d->io_bar, obj, &vmsvga_io_ops, d, "vmsvga-io", 0x10);
    memory_region_set_flush_coalesced(&d->io_bar);

    s->scratch_size = SVGA_SCRATCH_SIZE;
    s->fifo_size = SVGA_FIFO_SIZE;
    // On failure errp holds the reason and realize stops before anything relies on the VGA core.
    if (!vga_common_init(&s->vga, obj, errp)) {
        return;
    }
    s->vga.con = yavo_graphic_console_create(DEVICE(dev), 0, &vmsvga_ops, s);
    // Plain memory, so guest writes to the FIFO do not call into the device. They are picked up at
    // a sync write or a refresh.
    if (!memory_region_init_ram(&s->fifo_ram, obj, "vmsvga.fifo", s->fifo_size, errp)) {
        return;
    }
    s->fifo = (uint32_t *)memory_region_get_ram_ptr(&s->fifo_ram);
    vga_init(&s->vga, obj, pci_address_space(dev), pci_address_space_io(dev), true);
    // The VGA core is saved as a record of its own, which is why vmstate_vmware_vga does not
    // mention it.
    vmstate_register(nullptr, -1, &vmstate_vga_common, &s->vga);
    s->new_depth = 32;
    vmsvga_reset(s);

    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &d->io_bar);
    pci_register_bar(dev, 1, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vga.vram_region);
    pci_register_bar(dev, 2, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->fifo_ram);
}

// Takes offset and size from the same member, so the two cannot disagree in the table below.
#define V(name, field, type) \
    vmstate_field(name, offsetof(VmsvgaState, field), sizeof(((VmsvgaState *)0)->field), type)

// The register state. new_depth uses the variant that compares instead of storing, so a stream
// with another depth is refused. The last entry only keeps four bytes of room in the record.
const SavedStateField vmstate_vmware_vga_internal_fields[] = {
    V("new_depth", new_depth, &vmstate_info_int32_equal),
    V("enable", enable, &vmstate_info_int32),
    V("config", config, &vmstate_info_int32),
    V("cursor.id", cursor.id, &vmstate_info_int32),
    V("cursor.x", cursor.x, &vmstate_info_int32),
    V("cursor.y", cursor.y, &vmstate_info_int32),
    V("cursor.on", cursor.on, &vmstate_info_int32),
    V("index", index, &vmstate_info_int32),
    vmstate_field("scratch", offsetof(VmsvgaState, scratch), sizeof(uint32_t), &vmstate_info_uint32, VMS_ARRAY, 0,
                  SVGA_SCRATCH_SIZE),
    V("new_width", new_width, &vmstate_info_int32),
    V("new_height", new_height, &vmstate_info_int32),
    V("guest", guest, &vmstate_info_uint32),
    V("svgaid", svgaid, &vmstate_info_uint32),
    V("syncing", syncing, &vmstate_info_int32),
    vmstate_field("unused", 0, 4, &vmstate_info_unused_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

#undef V

const SavedStateDescription vmstate_vmware_vga_internal = {
    .name = "vmware_vga_internal",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = vmsvga_post_load,
    .fields = vmstate_vmware_vga_internal_fields,
};

// Nests the PCI device's state and then the chip's; the check in vmsvga_post_load belongs to the
// inner record.
const SavedStateField vmstate_vmware_vga_fields[] = {
    vmstate_nested("parent_obj", offsetof(PCIVmsvgaState, parent_obj), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("chip", offsetof(PCIVmsvgaState, chip), sizeof(VmsvgaState), &vmstate_vmware_vga_internal),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_vmware_vga = {
    .name = "vmware_vga",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = vmstate_vmware_vga_fields,
};

// Size of video memory in MiB. The default of 16 has room for the largest mode: 2368 * 1770 * 4 is
// 16765440 bytes, just under 16777216.
const DeviceProperty vga_vmware_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", PCIVmsvgaState, chip.vga.vgamem_mb, 16),
};

void vmsvga_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_vmsvga_realize;
    // The guest reads vendor and device as one word, 0x040515ad; the subsystem ids repeat the same
    // pair.
    k->vendor_id = 0x15ad;
    k->device_id = 0x0405;
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    k->subsystem_vendor_id = 0x15ad;
    k->subsystem_id = 0x0405;
    device_class_set_legacy_reset(dc, vmsvga_device_reset);
    dc->vmsd = &vmstate_vmware_vga;
    device_class_set_props(dc, vga_vmware_properties);
    dc->hotpluggable = false;
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
}

// The empty entry ends the list.
const InterfaceRef vmsvga_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor vmsvga_types[] = {
    {
        .name = TYPE_VMWARE_SVGA,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PCIVmsvgaState),
        .class_init = vmsvga_class_init,
        .interfaces = vmsvga_interfaces,
    },
};

}  // namespace

DEFINE_TYPES(vmsvga_types)
