// The VGA core: legacy registers, the 128 KiB memory window with its
// planar, odd/even and chain-4 addressing, the Bochs VBE interface,
// initialisation, reset and saved state.
#include <assert.h>
#include <glib.h>
#include <stddef.h>
#include <string.h>

#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/ydev.h"
#include "hw/display/vga_int.h"
#include "migration/ram.h"
#include "system/ramblock.h"
#include "system/vga-interface.h"
#include "ui/console.h"
#include "util/error.h"
#include "util/timer.h"
#include "yom/object.h"

// Write masks indexed by sequencer and graphics register number. vga_ioport_write ANDs each guest
// byte with its entry, so bits outside the mask are stored as zero, and a 0x00 entry turns a write
// into a store of zero.
const uint8_t sr_mask[8] = {0x03, 0x3d, 0x0f, 0x3f, 0x0e, 0x00, 0x00, 0xff};
const uint8_t gr_mask[16] = {0x0f, 0x0f, 0x0f, 0x1f, 0x03, 0x7b, 0x0f, 0x0f,
                             0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

#define B(n) (0xffu << (8 * (n)))
// Spreads a 4-bit plane mask over a 32-bit word with one byte per plane: bit n set gives 0xff in
// byte n. Mask 5, planes 0 and 2, gives 0x00ff00ff. This lets the read and write paths work on
// four planes with one operation.
const uint32_t vga_mask16[16] = {
    0,           B(0),        B(1),        B(0) | B(1),        B(2),        B(0) | B(2),
    B(1) | B(2), B(0) | B(1) | B(2),      B(3),        B(0) | B(3), B(1) | B(3), B(0) | B(1) | B(3),
    B(2) | B(3), B(0) | B(2) | B(3),      B(1) | B(2) | B(3),      0xffffffffu,
};
#undef B

uint32_t vga_expand4[256];
uint16_t vga_expand2[256];
uint8_t vga_expand4to8[16];

namespace {

// Fills the three pixel expansion tables from their index alone, so running it again for another
// device writes the same values.
void build_tables(void)
{
    for (int i = 0; i < 256; i++) {
        uint32_t v = 0;
        for (int j = 0; j < 8; j++) {
            // Bit j moves to bit 4*j, giving each of the eight pixels its own nibble: index 0x81
            // becomes 0x10000001.
            v |= ((i >> j) & 1u) << (j * 4);
        }
        vga_expand4[i] = v;
        uint16_t w = 0;
        for (int j = 0; j < 4; j++) {
            // Each 2-bit pair gets its own nibble: index 0xe4, pairs 3, 2, 1, 0 from the top,
            // becomes 0x3210.
            w |= ((i >> (2 * j)) & 3u) << (j * 4);
        }
        vga_expand2[i] = w;
    }
    for (int i = 0; i < 16; i++) {
        uint8_t v = 0;
        for (int j = 0; j < 4; j++) {
            int b = (i >> j) & 1;
            // Each bit is doubled in place, so index 5 (0101) becomes 0x33 (00110011).
            v |= b << (2 * j);
            v |= b << (2 * j + 1);
        }
        vga_expand4to8[i] = v;
    }
}

uint8_t vga_dumb_retrace(VGACoreState *s)
{
    // Flips bits 0 and 3 relative to the last status value. vga_ioport_read stores the result back
    // in st01, so successive reads alternate and a guest loop waiting for either edge ends without
    // any timing.
    return s->st01 ^ 0x09;
}

void vga_dumb_update_retrace_info(VGACoreState *)
{
}

// Derives the frame geometry, in character clocks and lines, from the CRTC registers, and the
// nanoseconds per character from a fixed refresh rate or the selected clock. vga_precise_retrace
// then needs only the current time and these results.
void vga_precise_update_retrace_info(VGACoreState *s)
{
    static const int clocks[] = {25175000, 28322000, 25175000, 25175000};
    VGAPreciseRetrace *r = &s->retrace_info;
    int htotal_chars = (s->cr[0x00] + 5) << ((sr(s, 0x01) >> 3) & 1);
    // The vertical total has ten bits: eight in CR06, bit 8 in CR07 bit 0 and bit 9 in CR07 bit 5.
    // CR06 = 0xbf with CR07 = 0x1f gives 0x1bf + 2 = 449 lines.
    int vtotal_lines = (s->cr[0x06] | ((s->cr[0x07] & 1) << 8) | (((s->cr[0x07] >> 5) & 1) << 9)) + 2;
    int clock_sel = (s->msr >> 2) & 3;
    int chars_per_sec = clocks[clock_sel] / ((s->msr & 1) ? 8 : 9);
    r->total_chars = (int64_t)htotal_chars * vtotal_lines;
    // A nonzero freq fixes the frame rate, so the time per character follows from the frame size.
    // total_chars cannot be zero here, as the added 5 and 2 keep both factors positive.
    if (r->freq) {
        r->ticks_per_char = 1000000000LL / (r->total_chars * r->freq);
    } else {
        r->ticks_per_char = 1000000000LL / chars_per_sec;
    }
    // Integer division can round down to zero for a large frame at a high rate;
    // vga_precise_retrace divides by this value, so it must be at least 1.
    if (r->ticks_per_char == 0) {
        r->ticks_per_char = 1;
    }
    r->vstart = s->cr[0x10] | (((s->cr[0x07] >> 2) & 1) << 8) | (((s->cr[0x07] >> 7) & 1) << 9);
    r->vend = r->vstart + (s->cr[0x11] & 0x0f) + 1;
    r->hstart = s->cr[0x04] + ((s->cr[0x05] >> 5) & 3);
    r->hend = r->hstart + (s->cr[0x05] & 0x1f) + 1;
    r->htotal = htotal_chars;
}

// Works out where the beam would be from the virtual clock and sets the status bits to match: bits
// 0 and 3 during vertical retrace, bit 0 alone during horizontal retrace.
uint8_t vga_precise_retrace(VGACoreState *s)
{
    VGAPreciseRetrace *r = &s->retrace_info;
    uint8_t val = s->st01 & ~0x09;
    // After a reset the geometry is zero until a register write recomputes it. Until then the
    // function falls through to the same toggling as vga_dumb_retrace, which also avoids dividing
    // by zero.
    if (r->total_chars && r->htotal) {
        int64_t cur_tick = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        int64_t cur_char = (cur_tick / r->ticks_per_char) % r->total_chars;
        int cur_line = (int)(cur_char / r->htotal);
        if (cur_line >= r->vstart && cur_line <= r->vend) {
            val |= 0x09;
        } else {
            int hpos = (int)(cur_char % r->htotal);
            if (hpos >= r->hstart && hpos <= r->hend) {
                val |= 0x01;
            }
        }
        return val;
    }
    return s->st01 ^ 0x09;
}

// The default hooks.
int vga_get_bpp(VGACoreState *s)
{
    // Zero tells the caller that no VBE mode is active and the depth has to come from the legacy
    // registers.
    return vbe_enabled(s) ? s->vbe_regs[VBE_DISPI_INDEX_BPP] : 0;
}

// Supplies the scanout layout from the values vbe_fixup_regs computed when VBE is on, otherwise
// from the CRTC and attribute registers.
void vga_get_params(VGACoreState *s, VGADisplayParams *p)
{
    if (vbe_enabled(s)) {
        p->line_offset = s->vbe_line_offset;
        p->start_addr = s->vbe_start_addr;
        // Larger than the ten-bit value the legacy registers can express, so a VBE mode does not
        // get a split screen.
        p->line_compare = 65535;
        p->hpel = 8;
        p->hpel_split = false;
    } else {
        // CR13 counts in units of 8 bytes: 0x28 gives a line offset of 320.
        p->line_offset = s->cr[0x13] << 3;
        p->start_addr = s->cr[0x0d] | (s->cr[0x0c] << 8);
        // Line compare is ten bits spread over three registers: CR18 holds bits 0 to 7, CR07 bit 4
        // becomes bit 8 and CR09 bit 6 becomes bit 9.
        p->line_compare = s->cr[0x18] | ((s->cr[0x07] & 0x10) << 4) | ((s->cr[0x09] & 0x40) << 3);
        p->hpel = s->ar[0x13];
        p->hpel_split = s->ar[0x10] & 0x20;
    }
}

// Reports the size in pixels. The legacy registers hold each size minus one, with height bits 8
// and 9 in CR07 bits 1 and 6. CR01 = 0x4f gives 640; CR12 = 0x8f with CR07 = 0x1f gives 0x18f + 1
// = 400.
void vga_get_resolution(VGACoreState *s, int *pwidth, int *pheight)
{
    if (vbe_enabled(s)) {
        *pwidth = s->vbe_regs[VBE_DISPI_INDEX_XRES];
        *pheight = s->vbe_regs[VBE_DISPI_INDEX_YRES];
    } else {
        *pwidth = (s->cr[0x01] + 1) * 8;
        *pheight = (s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3)) + 1;
    }
}

// Forces the VBE registers into a mode that fits the window, then derives vbe_line_offset and
// vbe_start_addr from them. The order matters: depth and width fix the line length, which limits
// the height, and the offsets are checked last against the final size. Corrected values are
// written back, so the guest reads what is in effect.
void vbe_fixup_regs(VGACoreState *s)
{
    uint16_t *r = s->vbe_regs;
    // While VBE is off the registers keep whatever the guest stored, so a mode can be set up in
    // any order. The enable write calls this again once the bit is set.
    if (!vbe_enabled(s)) {
        return;
    }
    uint32_t bits;
    switch (r[VBE_DISPI_INDEX_BPP]) {
    case 4: case 8: case 16: case 24: case 32:
        bits = r[VBE_DISPI_INDEX_BPP];
        break;
    case 15:
        // A 15-bit pixel still occupies two bytes, so sizes use 16 while the register keeps
        // reading 15.
        bits = 16;
        break;
    default:
        bits = r[VBE_DISPI_INDEX_BPP] = 8;
        break;
    }
    r[VBE_DISPI_INDEX_XRES] &= ~7u;
    if (r[VBE_DISPI_INDEX_XRES] == 0) {
        r[VBE_DISPI_INDEX_XRES] = 8;
    }
    if (r[VBE_DISPI_INDEX_XRES] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_XRES] = VBE_DISPI_MAX_XRES;
    }
    r[VBE_DISPI_INDEX_VIRT_WIDTH] &= ~7u;
    if (r[VBE_DISPI_INDEX_VIRT_WIDTH] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_VIRT_WIDTH] = VBE_DISPI_MAX_XRES;
    }
    // The virtual width is at least the visible width. Since that was raised to 8 or more,
    // linelength cannot be zero in the division below.
    if (r[VBE_DISPI_INDEX_VIRT_WIDTH] < r[VBE_DISPI_INDEX_XRES]) {
        r[VBE_DISPI_INDEX_VIRT_WIDTH] = r[VBE_DISPI_INDEX_XRES];
    }
    uint32_t linelength = r[VBE_DISPI_INDEX_VIRT_WIDTH] * bits / 8;
    // Number of whole lines the window holds. 1024 pixels at 32 bits is 4096 bytes a line, so a 16
    // MiB window holds 4096 lines.
    uint32_t maxy = s->vbe_window_size / linelength;
    if (r[VBE_DISPI_INDEX_YRES] == 0) {
        r[VBE_DISPI_INDEX_YRES] = 1;
    }
    if (r[VBE_DISPI_INDEX_YRES] > VBE_DISPI_MAX_YRES) {
        r[VBE_DISPI_INDEX_YRES] = VBE_DISPI_MAX_YRES;
    }
    if (r[VBE_DISPI_INDEX_YRES] > maxy) {
        r[VBE_DISPI_INDEX_YRES] = (uint16_t)maxy;
    }
    if (r[VBE_DISPI_INDEX_X_OFFSET] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_X_OFFSET] = VBE_DISPI_MAX_XRES;
    }
    if (r[VBE_DISPI_INDEX_Y_OFFSET] > VBE_DISPI_MAX_YRES) {
        r[VBE_DISPI_INDEX_Y_OFFSET] = VBE_DISPI_MAX_YRES;
    }
    uint64_t offset = (uint64_t)r[VBE_DISPI_INDEX_X_OFFSET] * bits / 8 +
                      (uint64_t)r[VBE_DISPI_INDEX_Y_OFFSET] * linelength;
    uint64_t display = (uint64_t)r[VBE_DISPI_INDEX_YRES] * linelength;
    // If the panned picture would run past the window, the vertical offset is dropped first and
    // the horizontal one only if that is not enough. With both at zero the picture fits, because
    // YRES was limited to maxy.
    if (offset + display > s->vbe_window_size) {
        r[VBE_DISPI_INDEX_Y_OFFSET] = 0;
        offset = (uint64_t)r[VBE_DISPI_INDEX_X_OFFSET] * bits / 8;
        if (offset + display > s->vbe_window_size) {
            r[VBE_DISPI_INDEX_X_OFFSET] = 0;
            offset = 0;
        }
    }
    // The register is 16 bits wide, so a larger line count saturates instead of wrapping to a
    // small one.
    r[VBE_DISPI_INDEX_VIRT_HEIGHT] = (uint16_t)(maxy > 0xffff ? 0xffff : maxy);
    s->vbe_line_offset = linelength;
    // The start address counts 4-byte units while the line offset counts bytes. X 10, Y 2 at 32
    // bits with 4096-byte lines is byte 8232, stored as 2058.
    s->vbe_start_addr = (uint32_t)(offset / 4);
}

// Mirrors the active VBE mode into the legacy registers so that code reading those sees a matching
// graphics mode. It does nothing with VBE off, and must run after vbe_fixup_regs because it uses
// the corrected sizes and line offset.
void vbe_update_vgaregs(VGACoreState *s)
{
    if (!vbe_enabled(s)) {
        return;
    }
    // Sets graphics mode and memory map 1, the banked 64 KiB window at 0xa0000, which is the one
    // map where window_offset applies bank_offset.
    s->gr[0x06] = (s->gr[0x06] & ~0x0c) | 0x05;
    s->cr[0x17] |= 3;
    // CR13 keeps just the low eight bits of this; vga_get_params takes the full line offset from
    // vbe_line_offset while VBE is on.
    s->cr[0x13] = s->vbe_line_offset >> 3;
    s->cr[0x01] = (s->vbe_regs[VBE_DISPI_INDEX_XRES] >> 3) - 1;
    int h = s->vbe_regs[VBE_DISPI_INDEX_YRES] - 1;
    s->cr[0x12] = h;
    // Height bits 8 and 9 go to CR07 bits 1 and 6, the inverse of vga_get_resolution. For 768
    // lines h is 0x2ff, so CR12 gets 0xff and CR07 gets bit 6 but not bit 1. The 0x10 is bit 8 of
    // line compare, which this and the next two lines raise to 1023.
    s->cr[0x07] = (s->cr[0x07] & ~0x42) | ((h >> 7) & 0x02) | ((h >> 3) & 0x40) | 0x10;
    s->cr[0x18] = 0xff;
    s->cr[0x09] = (s->cr[0x09] & 0x60) | 0x40;
    int shift_control;
    // Four bits per pixel stays planar. Deeper modes need chain-4 with four planes enabled, the
    // condition vga_update_memory_access tests. The bits go to sr_shadow, leaving the guest's own
    // sequencer values in sr untouched.
    if (s->vbe_regs[VBE_DISPI_INDEX_BPP] == 4) {
        shift_control = 0;
        s->sr_shadow[0x01] &= ~8;
    } else {
        shift_control = 2;
        s->sr_shadow[0x04] |= 0x08;
        s->sr_shadow[0x02] |= 0x0f;
    }
    s->gr[0x05] = (s->gr[0x05] & ~0x60) | (shift_control << 5);
}

// Converts a window offset by the memory map; false when it falls outside.
bool window_offset(VGACoreState *s, hwaddr *addr)
{
    *addr &= 0x1ffff;
    // GR06 bits 2 and 3 select which part of the 128 KiB window responds. Offsets count from
    // 0xa0000, so in map 3 the address 0xb8010 arrives as 0x18010 and leaves as 0x10. The bank
    // offset is added in map 1 alone.
    switch ((s->gr[0x06] >> 2) & 3) {
    case 0:
        break;
    case 1:
        if (*addr >= 0x10000) {
            return false;
        }
        *addr += s->bank_offset;
        break;
    case 2:
        if (*addr < 0x10000 || *addr >= 0x18000) {
            return false;
        }
        *addr -= 0x10000;
        break;
    default:
        if (*addr < 0x18000) {
            return false;
        }
        *addr -= 0x18000;
        break;
    }
    return true;
}

// The size argument can be ignored because vga_mem_ops declares an implementation size of exactly
// one byte.
uint64_t vga_mem_read(void *opaque, hwaddr addr, unsigned)
{
    return vga_mem_readb(opaque, addr);
}

void vga_mem_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    vga_mem_writeb((VGACoreState *)opaque, addr, (uint32_t)data);
}

// Offsets are relative to the base 0x3b0 that vga_init passes to portio_list_add, while the
// handlers switch on full port numbers.
const PortIoRange vga_portio_list[] = {
    {0x04, 2, 1, vga_ioport_read, vga_ioport_write},  // 0x3b4
    {0x0a, 1, 1, vga_ioport_read, vga_ioport_write},  // 0x3ba
    {0x10, 16, 1, vga_ioport_read, vga_ioport_write}, // 0x3c0
    {0x24, 2, 1, vga_ioport_read, vga_ioport_write},  // 0x3d4
    {0x2a, 1, 1, vga_ioport_read, vga_ioport_write},  // 0x3da
    PORTIO_END_OF_LIST(),
};

// Relative to base 0x1ce: the index is at 0x1ce, and the data register answers at both 0x1cf and
// 0x1d0. The other list offers data at 0x1d0 only, where a 16-bit access is aligned.
const PortIoRange vbe_portio_list_x86[] = {
    {0, 1, 2, vbe_ioport_read_index, vbe_ioport_write_index},
    {1, 1, 2, vbe_ioport_read_data, vbe_ioport_write_data},
    {2, 1, 2, vbe_ioport_read_data, vbe_ioport_write_data},
    PORTIO_END_OF_LIST(),
};

const PortIoRange vbe_portio_list_no_x86[] = {
    {0, 1, 2, vbe_ioport_read_index, vbe_ioport_write_index},
    {2, 1, 2, vbe_ioport_read_data, vbe_ioport_write_data},
    PORTIO_END_OF_LIST(),
};

// The byte order goes into the saved state only when it differs from the default, so a device with
// the default order produces a stream without this subsection.
bool vga_endian_state_needed(void *opaque)
{
    VGACoreState *s = (VGACoreState *)opaque;
    return s->default_endian_fb != s->big_endian_fb;
}

// F describes a scalar by its whole size; A describes an array by the size of one element plus a
// count. The null pointer is used only inside sizeof, so nothing is dereferenced.
#define F(name, field, type) vmstate_field(name, offsetof(VGACoreState, field), sizeof(((VGACoreState *)0)->field), type)
#define A(name, field, n, type)                                                                      \
    vmstate_field(name, offsetof(VGACoreState, field), sizeof(((VGACoreState *)0)->field[0]), type, \
                  VMS_ARRAY, 0, n)

const SavedStateField vmstate_vga_endian_fields[] = {
    F("big_endian_fb", big_endian_fb, &vmstate_info_bool),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_vga_endian = {
    .name = "vga.endian",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = vga_endian_state_needed,
    .fields = vmstate_vga_endian_fields,
};

const SavedStateDescription *const vmstate_vga_subsections[] = {&vmstate_vga_endian, nullptr};

// The order, width and count of these entries form the saved stream, so changing them breaks
// loading of existing states unless the version changes too. State such as the chain-4 mapping is
// not listed; vga_common_post_load rebuilds it.
const SavedStateField vmstate_vga_fields[] = {
    F("latch", latch, &vmstate_info_uint32),
    F("sr_index", sr_index, &vmstate_info_uint8),
    A("sr", sr, 8, &vmstate_info_uint8),
    F("gr_index", gr_index, &vmstate_info_uint8),
    A("gr", gr, 16, &vmstate_info_uint8),
    F("ar_index", ar_index, &vmstate_info_uint8),
    A("ar", ar, 21, &vmstate_info_uint8),
    F("ar_flip_flop", ar_flip_flop, &vmstate_info_int32),
    F("cr_index", cr_index, &vmstate_info_uint8),
    A("cr", cr, 256, &vmstate_info_uint8),
    F("msr", msr, &vmstate_info_uint8),
    F("fcr", fcr, &vmstate_info_uint8),
    F("st00", st00, &vmstate_info_uint8),
    F("st01", st01, &vmstate_info_uint8),
    F("dac_state", dac_state, &vmstate_info_uint8),
    F("dac_sub_index", dac_sub_index, &vmstate_info_uint8),
    F("dac_read_index", dac_read_index, &vmstate_info_uint8),
    F("dac_write_index", dac_write_index, &vmstate_info_uint8),
    A("dac_cache", dac_cache, 3, &vmstate_info_uint8),
    A("palette", palette, 768, &vmstate_info_uint8),
    F("bank_offset", bank_offset, &vmstate_info_int32),
    F("is_vbe_vmstate", is_vbe_vmstate, &vmstate_info_uint8_equal),
    F("vbe_index", vbe_index, &vmstate_info_uint16),
    A("vbe_regs", vbe_regs, VBE_DISPI_INDEX_NB, &vmstate_info_uint16),
    F("vbe_start_addr", vbe_start_addr, &vmstate_info_uint32),
    F("vbe_line_offset", vbe_line_offset, &vmstate_info_uint32),
    F("vbe_bank_mask", vbe_bank_mask, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

#undef F
#undef A

}  // namespace

const MemoryRegionAccessOps vga_mem_ops = {
    .read = vga_mem_read,
    .write = vga_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

const SavedStateDescription vmstate_vga_common = {
    .name = "vga",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = vga_common_post_load,
    .fields = vmstate_vga_fields,
    .subsections = vmstate_vga_subsections,
};

// MSR bit 0 chooses where the CRTC and status registers appear: set, 0x3b0 to 0x3bf is dead;
// clear, 0x3d0 to 0x3df is. Ports 0x3c0 to 0x3cf respond either way.
bool vga_ioport_invalid(VGACoreState *s, uint32_t addr)
{
    if (s->msr & 0x01) {
        return addr >= 0x3b0 && addr <= 0x3bf;
    }
    return addr >= 0x3d0 && addr <= 0x3df;
}

// Reads are not free of side effects: palette data advances the DAC position, and the status port
// updates st01 and resets the attribute flip-flop. A port in the disabled range reads 0xff.
uint32_t vga_ioport_read(void *opaque, uint32_t addr)
{
    VGACoreState *s = (VGACoreState *)opaque;
    if (vga_ioport_invalid(s, addr)) {
        return 0xff;
    }
    uint32_t val = 0;
    switch (addr) {
    case 0x3c0:
        val = s->ar_flip_flop == 0 ? s->ar_index : 0;
        break;
    case 0x3c1: {
        int index = s->ar_index & 0x1f;
        // The attribute controller has 21 registers, 0x00 to 0x14, but the masked index can reach
        // 0x1f; higher values read as zero instead of running past the array.
        val = index <= 0x14 ? s->ar[index] : 0;
        break;
    }
    case 0x3c2:
        val = s->st00;
        break;
    case 0x3c4:
        val = s->sr_index;
        break;
    case 0x3c5:
        val = s->sr[s->sr_index];
        break;
    case 0x3c7:
        val = s->dac_state;
        break;
    case 0x3c8:
        val = s->dac_write_index;
        break;
    case 0x3c9:
        // Three reads return one palette entry, then the index moves on. Entry 255, component 2 is
        // byte 767, the last one; the 8-bit index then wraps to 0.
        val = s->palette[s->dac_read_index * 3 + s->dac_sub_index];
        if (++s->dac_sub_index == 3) {
            s->dac_sub_index = 0;
            s->dac_read_index++;
        }
        break;
    case 0x3ca:
        val = s->fcr;
        break;
    case 0x3cc:
        val = s->msr;
        break;
    case 0x3ce:
        val = s->gr_index;
        break;
    case 0x3cf:
        val = s->gr[s->gr_index];
        break;
    case 0x3b4:
    case 0x3d4:
        val = s->cr_index;
        break;
    case 0x3b5:
    case 0x3d5:
        val = s->cr[s->cr_index];
        break;
    case 0x3ba:
    case 0x3da:
        // The result has to be stored, since the toggling retrace hook works from the previous
        // st01.
        s->st01 = s->retrace(s);
        val = s->st01;
        // Reading status makes the next write to 0x3c0 an index, which is how a guest brings the
        // flip-flop to a known state.
        s->ar_flip_flop = 0;
        break;
    default:
        break;
    }
    return val;
}

// Stores the masked value, then refreshes whatever depends on that register: retrace timing, the
// VBE overrides or the chain-4 mapping. Writes to the disabled port range are dropped.
void vga_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    VGACoreState *s = (VGACoreState *)opaque;
    val &= 0xff;
    if (vga_ioport_invalid(s, addr)) {
        return;
    }
    switch (addr) {
    case 0x3c0:
        // Port 0x3c0 takes index and data in turn; the flip-flop says which one is expected, and
        // every write to the port toggles it, even when the index selects no register.
        if (s->ar_flip_flop == 0) {
            s->ar_index = val & 0x3f;
        } else {
            int index = s->ar_index & 0x1f;
            switch (index) {
            case 0x00 ... 0x0f:
                s->ar[index] = val & 0x3f;
                break;
            case 0x10:
                s->ar[index] = val & ~0x10;
                break;
            case 0x11:
                s->ar[index] = val;
                break;
            case 0x12:
                s->ar[index] = val & ~0xc0;
                break;
            case 0x13:
            case 0x14:
                s->ar[index] = val & ~0xf0;
                break;
            default:
                break;
            }
        }
        s->ar_flip_flop ^= 1;
        break;
    case 0x3c2:
        s->msr = val & ~0x10;
        s->update_retrace_info(s);
        break;
    case 0x3c4:
        s->sr_index = val & 7;
        break;
    case 0x3c5:
        s->sr[s->sr_index] = val & sr_mask[s->sr_index];
        // SR01 bit 3 doubles the horizontal total, so the retrace timing depends on it.
        if (s->sr_index == 1) {
            s->update_retrace_info(s);
        }
        // The plane mask in SR02 and the chain-4 bit in SR04 decide whether video memory is mapped
        // directly.
        vga_update_memory_access(s);
        break;
    case 0x3c7:
        s->dac_read_index = val;
        s->dac_sub_index = 0;
        s->dac_state = 3;
        break;
    case 0x3c8:
        s->dac_write_index = val;
        s->dac_sub_index = 0;
        s->dac_state = 0;
        break;
    case 0x3c9:
        // Components collect in dac_cache and reach the palette together on the third write, so a
        // colour is not seen half changed.
        s->dac_cache[s->dac_sub_index] = val;
        if (++s->dac_sub_index == 3) {
            memcpy(&s->palette[s->dac_write_index * 3], s->dac_cache, 3);
            s->dac_sub_index = 0;
            s->dac_write_index++;
        }
        break;
    case 0x3ce:
        s->gr_index = val & 0x0f;
        break;
    case 0x3cf:
        s->gr[s->gr_index] = val & gr_mask[s->gr_index];
        // While VBE is on this puts back the GR05 and GR06 bits the guest may just have
        // overwritten. It must come before the mapping update, which reads the memory map from
        // GR06.
        vbe_update_vgaregs(s);
        vga_update_memory_access(s);
        break;
    case 0x3b4:
    case 0x3d4:
        s->cr_index = val;
        break;
    case 0x3b5:
    case 0x3d5:
        // CR00-CR07 are write protected by CR11 bit 7, except the line
        // compare bit of CR07.
        if ((s->cr[0x11] & 0x80) && s->cr_index <= 7) {
            if (s->cr_index == 7) {
                // With CR07 = 0x1f, a write of 0x00 leaves 0x0f: bit 4 changes and the protected
                // bits stay. If VBE is on, the next call sets bit 4 again.
                s->cr[7] = (s->cr[7] & ~0x10) | (val & 0x10);
                vbe_update_vgaregs(s);
            }
            return;
        }
        s->cr[s->cr_index] = val;
        vbe_update_vgaregs(s);
        switch (s->cr_index) {
        case 0x00: case 0x04: case 0x05: case 0x06: case 0x07: case 0x11: case 0x17:
            s->update_retrace_info(s);
            break;
        }
        break;
    case 0x3ba:
    case 0x3da:
        s->fcr = val & 0x10;
        break;
    default:
        break;
    }
}

// Maps video memory straight into the legacy window when chain-4 is on with all four planes
// enabled, so such accesses skip vga_mem_readb and vga_mem_writeb. It has to be called after a
// change to SR02, SR04, GR06 or bank_offset, as it drops the old alias and builds a new one from
// current values.
void vga_update_memory_access(VGACoreState *s)
{
    // legacy_space is set by vga_init; without it there is no address space to map into.
    if (!s->legacy_space) {
        return;
    }
    if (s->chain4_mapped) {
        memory_region_del_subregion(s->legacy_space, &s->chain4_region);
        // The alias object is embedded in the state and reused, so it must be released before
        // memory_region_init_alias sets it up again.
        object_unparent(OBJECT(&s->chain4_region));
        s->chain4_mapped = false;
        // Writes through the alias did not pass through vga_mem_writeb, so which planes they
        // touched is unknown and all four are assumed written.
        s->planes_written = 0xf;
    }
    if ((sr(s, 0x02) & 0x0f) == 0x0f && (sr(s, 0x04) & 0x08)) {
        hwaddr offset = 0, base = 0xa0000, size;
        switch ((s->gr[0x06] >> 2) & 3) {
        case 0:
            size = 0x20000;
            break;
        case 1:
            size = 0x10000;
            offset = (hwaddr)(uint32_t)s->bank_offset;
            break;
        case 2:
            size = 0x8000;
            base = 0xb0000;
            break;
        default:
            size = 0x8000;
            base = 0xb8000;
            break;
        }
        // A bank or a loaded offset never maps the alias past video memory.
        if (offset + size > s->vram_size) {
            return;
        }
        memory_region_init_alias(&s->chain4_region, memory_region_owner(&s->vram_region), "vga.chain4",
                                 &s->vram_region, offset, size);
        // Priority 2 places the alias above the trapping window, which vga_init adds at priority
        // 1. Removing the alias exposes the window again.
        memory_region_add_subregion_overlap(s->legacy_space, base, &s->chain4_region, 2);
        s->chain4_mapped = true;
    }
}

// Turns a window offset into a plane and a 4-byte cell: byte n of cell addr is plane n. Outside
// the selected map or past video memory it returns 0xff.
uint32_t vga_mem_readb(void *opaque, hwaddr addr)
{
    VGACoreState *s = (VGACoreState *)opaque;
    if (!window_offset(s, &addr)) {
        return 0xff;
    }
    int plane;
    // In chain-4 the low two address bits pick the plane; in odd/even mode address bit 0 picks
    // within the pair chosen by GR04 bit 1; otherwise GR04 names the plane.
    if (sr(s, 0x04) & 0x08) {
        plane = addr & 3;
        addr &= ~(hwaddr)3;
    } else if (s->gr[0x05] & 0x10) {
        plane = (s->gr[0x04] & 2) | (addr & 1);
    } else {
        plane = s->gr[0x04] & 3;
    }
    if (s->gr[0x06] & 0x02) {
        addr &= ~(hwaddr)1;
    }
    // Doubleword addressing drops two bits. With chain-4, offset 5 is plane 1 of cell 4 >> 2 = 1,
    // which is byte 1 * 4 + 1 = 5, the same byte a direct mapping reaches.
    if (s->cr[0x14] & 0x40) {
        addr >>= 2;
    } else if ((s->gr[0x05] & 0x10) && !(s->cr[0x17] & 0x40)) {
        addr >>= 1;
    }
    // The bank offset can push the address past the end, so the limit is checked after every
    // adjustment, in bytes.
    if (addr * 4 >= s->vram_size) {
        return 0xff;
    }
    if (s->sr[0x04] & 0x08) {
        return s->vram_data[addr * 4 + plane];
    }
    // A planar read loads all four planes into the latch. Later writes combine with it, so a read
    // has a lasting effect beyond its return value.
    memcpy(&s->latch, &s->vram_data[addr * 4], 4);
    if (!(s->gr[0x05] & 0x08)) {
        return (s->latch >> (plane * 8)) & 0xff;
    }
    // Read mode 1 compares colours: GR02 is the colour and GR07 selects the planes that count.
    // Differences are ORed together across planes and inverted, so a result bit is 1 where every
    // selected plane matches. With GR07 = 0 nothing is compared and the result is 0xff.
    uint32_t t = (s->latch ^ vga_mask16[s->gr[0x02] & 0x0f]) & vga_mask16[s->gr[0x07] & 0x0f];
    t |= t >> 16;
    t |= t >> 8;
    return (~t) & 0xff;
}

// Writes one guest byte through the plane mask, write mode, logic function and bit mask. Chain-4
// stores the byte directly; the other modes merge it into a whole 4-byte cell.
void vga_mem_writeb(VGACoreState *s, hwaddr addr, uint32_t val)
{
    val &= 0xff;
    if (!window_offset(s, &addr)) {
        return;
    }
    uint32_t mask = sr(s, 0x02);
    int plane = 0;
    bool chain4 = sr(s, 0x04) & 0x08;
    if (chain4) {
        plane = addr & 3;
        // The address names a single plane; if SR02 disables that plane the mask becomes zero and
        // nothing is stored.
        mask &= 1u << plane;
        addr &= ~(hwaddr)3;
    } else {
        if (!(sr(s, 0x04) & 0x04)) {
            // Odd/even addressing sends even addresses to planes 0 and 2 and odd ones to planes 1
            // and 3.
            mask &= (addr & 1) ? 0x0a : 0x05;
        }
        if (s->gr[0x06] & 0x02) {
            addr &= ~(hwaddr)1;
        }
    }
    if (s->cr[0x14] & 0x40) {
        addr >>= 2;
    } else if (!(sr(s, 0x04) & 0x04) && !(s->cr[0x17] & 0x40)) {
        addr >>= 1;
    }
    if (addr * 4 >= s->vram_size) {
        return;
    }
    if (chain4) {
        if (mask) {
            s->vram_data[addr * 4 + plane] = (uint8_t)val;
            s->planes_written |= mask;
            memory_region_set_dirty(&s->vram_region, addr * 4 + plane, 1);
        }
        return;
    }
    uint32_t write_mode = s->gr[0x05] & 3, bit_mask = 0, v = val;
    int b;
    switch (write_mode) {
    default:
    case 0:
        b = s->gr[0x03] & 7;
        // Rotates the byte right by GR03 bits 0 to 2: 0x01 rotated by 1 is 0x80. The two lines
        // after copy the result into all four plane bytes.
        v = ((v >> b) | (v << (8 - b))) & 0xff;
        v |= v << 8;
        v |= v << 16;
        {
            uint32_t set_mask = vga_mask16[s->gr[0x01] & 0x0f];
            // Planes enabled in GR01 take a solid 0x00 or 0xff from GR00 instead of the rotated
            // data.
            v = (v & ~set_mask) | (vga_mask16[s->gr[0x00] & 0x0f] & set_mask);
        }
        bit_mask = s->gr[0x08];
        break;
    case 1:
        // Mode 1 writes the latch as it is, bypassing logic function and bit mask, so a read
        // followed by a write copies all enabled planes at once. The plane mask still applies.
        v = s->latch;
        goto do_write;
    case 2:
        // Mode 2 treats the low four bits as a colour, one bit per plane: 0x05 gives 0x00ff00ff.
        v = vga_mask16[v & 0x0f];
        bit_mask = s->gr[0x08];
        break;
    case 3:
        b = s->gr[0x03] & 7;
        v = ((v >> b) | (v << (8 - b))) & 0xff;
        // Mode 3 uses the rotated data to narrow the bit mask and takes the colour from GR00.
        bit_mask = s->gr[0x08] & v;
        v = vga_mask16[s->gr[0x00] & 0x0f];
        break;
    }
    switch ((s->gr[0x03] >> 3) & 3) {
    case 1:
        v &= s->latch;
        break;
    case 2:
        v |= s->latch;
        break;
    case 3:
        v ^= s->latch;
        break;
    default:
        break;
    }
    bit_mask |= bit_mask << 8;
    bit_mask |= bit_mask << 16;
    // Bits cleared in the mask come from the latch, not from the cell being written. A guest that
    // wants to keep those pixels has to read the same address first.
    v = (v & bit_mask) | (s->latch & ~bit_mask);
do_write:
    s->planes_written |= mask;
    {
        uint32_t write_mask = vga_mask16[mask & 0x0f];
        uint32_t old;
        memcpy(&old, &s->vram_data[addr * 4], 4);
        // Planes outside the mask keep their present contents in video memory, hence the read and
        // merge.
        old = (old & ~write_mask) | (v & write_mask);
        memcpy(&s->vram_data[addr * 4], &old, 4);
    }
    memory_region_set_dirty(&s->vram_region, addr * 4, 4);
}

uint32_t vbe_ioport_read_index(void *opaque, uint32_t)
{
    return ((VGACoreState *)opaque)->vbe_index;
}

uint32_t vbe_ioport_read_data(void *opaque, uint32_t)
{
    VGACoreState *s = (VGACoreState *)opaque;
    uint32_t val = 0;
    if (s->vbe_index < VBE_DISPI_INDEX_NB) {
        // With GETCAPS set, the size and depth registers report the supported maximum; other
        // indices still return their stored value.
        if (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_GETCAPS) {
            switch (s->vbe_index) {
            case VBE_DISPI_INDEX_XRES:
                return VBE_DISPI_MAX_XRES;
            case VBE_DISPI_INDEX_YRES:
                return VBE_DISPI_MAX_YRES;
            case VBE_DISPI_INDEX_BPP:
                return VBE_DISPI_MAX_BPP;
            }
        }
        val = s->vbe_regs[s->vbe_index];
    } else if (s->vbe_index == VBE_DISPI_INDEX_VIDEO_MEMORY_64K) {
        // Window size in 64 KiB units: 16 MiB reads as 256.
        val = s->vbe_window_size >> 16;
    }
    return val;
}

void vbe_ioport_write_index(void *opaque, uint32_t, uint32_t val)
{
    ((VGACoreState *)opaque)->vbe_index = (uint16_t)val;
}

void vbe_ioport_write_data(void *opaque, uint32_t, uint32_t val)
{
    VGACoreState *s = (VGACoreState *)opaque;
    val &= 0xffff;
    if (s->vbe_index > VBE_DISPI_INDEX_NB || s->vbe_index == VBE_DISPI_INDEX_VIDEO_MEMORY_64K) {
        return;
    }
    switch (s->vbe_index) {
    case VBE_DISPI_INDEX_ID:
        if (val >= VBE_DISPI_ID0 && val <= VBE_DISPI_ID5) {
            s->vbe_regs[s->vbe_index] = (uint16_t)val;
        }
        break;
    case VBE_DISPI_INDEX_XRES:
    case VBE_DISPI_INDEX_YRES:
    case VBE_DISPI_INDEX_BPP:
    case VBE_DISPI_INDEX_VIRT_WIDTH:
    case VBE_DISPI_INDEX_X_OFFSET:
    case VBE_DISPI_INDEX_Y_OFFSET:
        // The raw value is stored first because vbe_fixup_regs works on the register array. While
        // VBE is off both calls return at once and the value stays as written.
        s->vbe_regs[s->vbe_index] = (uint16_t)val;
        vbe_fixup_regs(s);
        vbe_update_vgaregs(s);
        break;
    case VBE_DISPI_INDEX_BANK:
        // The mask keeps the bank inside video memory: 16 MiB gives a mask of 0xff, and bank 3
        // becomes byte offset 0x30000.
        val &= s->vbe_bank_mask;
        s->vbe_regs[s->vbe_index] = (uint16_t)val;
        s->bank_offset = (int32_t)(val << 16);
        vga_update_memory_access(s);
        break;
    case VBE_DISPI_INDEX_ENABLE:
        // Mode setup and clearing happen only on the change from off to on. Writing the enable bit
        // again while it is set takes the other branch, which keeps the picture and returns to
        // bank 0.
        if ((val & VBE_DISPI_ENABLED) && !vbe_enabled(s)) {
            // A zero virtual width makes vbe_fixup_regs raise it to XRES, so leftovers from an
            // earlier mode do not affect the line length.
            s->vbe_regs[VBE_DISPI_INDEX_VIRT_WIDTH] = 0;
            s->vbe_regs[VBE_DISPI_INDEX_X_OFFSET] = 0;
            s->vbe_regs[VBE_DISPI_INDEX_Y_OFFSET] = 0;
            // The bit must be in the register before the two calls below, since both do nothing
            // while VBE is off. The full value is stored later.
            s->vbe_regs[VBE_DISPI_INDEX_ENABLE] |= VBE_DISPI_ENABLED;
            vbe_fixup_regs(s);
            vbe_update_vgaregs(s);
            if (!(val & VBE_DISPI_NOCLEARMEM)) {
                uint64_t len = (uint64_t)s->vbe_regs[VBE_DISPI_INDEX_YRES] * s->vbe_line_offset;
                if (len > s->vram_size) {
                    len = s->vram_size;
                }
                memset(s->vram_data, 0, len);
            }
        } else {
            s->bank_offset = 0;
        }
        s->dac_8bit_mode = (val & VBE_DISPI_8BIT_DAC) ? 1 : 0;
        s->vbe_regs[s->vbe_index] = (uint16_t)val;
        vga_update_memory_access(s);
        break;
    default:
        break;
    }
}

void vga_invalidate_scanlines(VGACoreState *s, int y1, int y2)
{
    if (y1 < 0) {
        y1 = 0;
    }
    if (y2 > VGA_MAX_HEIGHT) {
        y2 = VGA_MAX_HEIGHT;
    }
    for (int y = y1; y < y2; y++) {
        s->invalidated_y_table[y >> 5] |= 1u << (y & 0x1f);
    }
}

void vga_dirty_log_start(VGACoreState *s)
{
    memory_region_set_log(&s->vram_region, true, DIRTY_MEMORY_VGA);
}

void vga_dirty_log_stop(VGACoreState *s)
{
    memory_region_set_log(&s->vram_region, false, DIRTY_MEMORY_VGA);
}

int vga_common_post_load(void *opaque, int)
{
    VGACoreState *s = (VGACoreState *)opaque;
    s->display_mode = -1;
    // A stream may carry any values: keep the bank inside video memory.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;
    // Loaded registers are corrected first, then mirrored to the legacy registers, and the mapping
    // is rebuilt last from the result.
    vbe_fixup_regs(s);
    vbe_update_vgaregs(s);
    vga_update_memory_access(s);
    return 0;
}

// Clears registers and cached display state but leaves video memory, its size, the hooks and the
// region setup from vga_common_init alone.
void vga_common_reset(VGACoreState *s)
{
    s->sr_index = 0;
    memset(s->sr, 0, sizeof(s->sr));
    memset(s->sr_shadow, 0, sizeof(s->sr_shadow));
    s->gr_index = 0;
    memset(s->gr, 0, sizeof(s->gr));
    s->ar_index = 0;
    memset(s->ar, 0, sizeof(s->ar));
    s->ar_flip_flop = 0;
    s->cr_index = 0;
    memset(s->cr, 0, sizeof(s->cr));
    s->msr = s->fcr = s->st00 = s->st01 = 0;
    s->dac_state = s->dac_sub_index = s->dac_read_index = s->dac_write_index = 0;
    memset(s->dac_cache, 0, sizeof(s->dac_cache));
    s->dac_8bit_mode = 0;
    memset(s->palette, 0, sizeof(s->palette));
    s->bank_offset = 0;
    s->vbe_index = 0;
    memset(s->vbe_regs, 0, sizeof(s->vbe_regs));
    s->vbe_regs[VBE_DISPI_INDEX_ID] = VBE_DISPI_ID5;
    s->vbe_start_addr = 0;
    s->vbe_line_offset = 0;
    // The memory size is a power of two, so the bank count minus one works as a bit mask.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;
    memset(s->font_offsets, 0, sizeof(s->font_offsets));
    memset(&s->params, 0, sizeof(s->params));
    s->planes_written = 0;
    s->last_cw = s->last_ch = 0;
    s->last_width = s->last_height = 0;
    s->last_scr_width = s->last_scr_height = 0;
    s->cursor_start = s->cursor_end = 0;
    s->cursor_offset = 0;
    s->display_mode = -1;
    s->last_shift_control = s->last_double_scan = 0;
    memset(s->invalidated_y_table, 0, sizeof(s->invalidated_y_table));
    memset(s->last_palette, 0, sizeof(s->last_palette));
    memset(s->last_ch_attr, 0, sizeof(s->last_ch_attr));
    if (vga_retrace_method == VGA_RETRACE_PRECISE) {
        memset(&s->retrace_info, 0, sizeof(s->retrace_info));
    }
    // Both sequencer arrays are zero by now, so this call can only remove an alias left from
    // before the reset.
    vga_update_memory_access(s);
}

void vga_reset(void *opaque)
{
    vga_common_reset((VGACoreState *)opaque);
}

// Allocates video memory and installs the default hooks; a device can replace them afterwards. It
// must run before vga_init, whose regions depend on this state. On failure it returns false with
// errp set.
bool vga_common_init(VGACoreState *s, Object *obj, Error **errp)
{
    build_tables();
    uint32_t mb = s->vgamem_mb;
    if (mb < 1) {
        mb = 1;
    }
    if (mb > 512) {
        mb = 512;
    }
    uint32_t p2 = 1;
    // Rounds the size up to a power of two, as vbe_window_mask and vbe_bank_mask require: 20
    // becomes 32. With the cap of 512 the byte size still fits in 32 bits.
    while (p2 < mb) {
        p2 <<= 1;
    }
    s->vgamem_mb = p2;
    s->vram_size = p2 << 20;
    // A window size set by the caller beforehand is kept; otherwise the window covers the whole
    // memory.
    if (!s->vbe_window_size) {
        s->vbe_window_size = s->vram_size;
    }
    s->vbe_window_mask = s->vbe_window_size - 1;
    s->is_vbe_vmstate = 1;
    // A global device registers its memory under the bare name, so a second one would collide with
    // the existing block.
    if (s->global_vmstate && yavo_ram_block_by_name("vga.vram")) {
        error_setg(errp, "Only one global VGA device can be used at a time");
        return false;
    }
    if (!memory_region_init_ram_flags_nomigrate(&s->vram_region, obj, "vga.vram", s->vram_size, 0, errp)) {
        return false;
    }
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    // Migration is registered separately because the region was created without it. With a device,
    // the block is tied to that device; a global one, or an owner that is not a device, uses the
    // global name.
    if (s->global_vmstate || !dev) {
        vmstate_register_ram_global(&s->vram_region);
    } else {
        vmstate_register_ram(&s->vram_region, dev);
    }
    s->vram_data = (uint8_t *)memory_region_get_ram_ptr(&s->vram_region);
    s->get_bpp = vga_get_bpp;
    s->get_params = vga_get_params;
    s->get_resolution = vga_get_resolution;
    s->hw_ops = &vga_ops;
    if (vga_retrace_method == VGA_RETRACE_PRECISE) {
        s->retrace = vga_precise_retrace;
        s->update_retrace_info = vga_precise_update_retrace_info;
    } else {
        s->retrace = vga_dumb_retrace;
        s->update_retrace_info = vga_dumb_update_retrace_info;
    }
    s->big_endian_fb = s->default_endian_fb = false;
    s->display_mode = -1;
    vga_dirty_log_start(s);
    return true;
}

// Creates the 128 KiB trapping window and hands back the port tables, but maps neither; the caller
// decides where they go. The returned region stays part of the state.
MemoryRegion *vga_init_io(VGACoreState *s, Object *obj, const PortIoRange **vga_ports,
                          const PortIoRange **vbe_ports)
{
    *vga_ports = vga_portio_list;
    // Without a current machine this is false and the non-x86 table is used.
    bool x86 = current_machine && object_dynamic_cast(OBJECT(current_machine), "x86-machine");
    *vbe_ports = x86 ? vbe_portio_list_x86 : vbe_portio_list_no_x86;
    memory_region_init_io(&s->legacy_window, obj, &vga_mem_ops, s, "vga-lowmem", 0x20000);
    memory_region_set_flush_coalesced(&s->legacy_window);
    return &s->legacy_window;
}

// Wires an initialised core into the memory and port spaces and registers its reset. Setting
// legacy_space here is what lets vga_update_memory_access start mapping the alias.
void vga_init(VGACoreState *s, Object *obj, MemoryRegion *address_space, MemoryRegion *address_space_io,
              bool init_vga_ports)
{
    const PortIoRange *vga_ports, *vbe_ports;
    yavo_register_reset(vga_reset, s);
    s->bank_offset = 0;
    s->legacy_space = address_space;
    MemoryRegion *window = vga_init_io(s, obj, &vga_ports, &vbe_ports);
    memory_region_add_subregion_overlap(address_space, 0xa0000, window, 1);
    // Window writes may be batched. The flush setting on the VGA ports makes pending ones land
    // before a register access, so a mode or plane change does not overtake earlier writes.
    memory_region_set_coalescing(window);
    if (init_vga_ports) {
        portio_list_init(&s->vga_port_list, obj, vga_ports, s, "vga");
        portio_list_set_flush_coalesced(&s->vga_port_list);
        portio_list_add(&s->vga_port_list, address_space_io, 0x3b0);
    }
    if (vbe_ports) {
        portio_list_init(&s->vbe_port_list, obj, vbe_ports, s, "vbe");
        portio_list_add(&s->vbe_port_list, address_space_io, 0x1ce);
    }
}
