// "ati-vga": the ATI Rage 128 Pro and Radeon R100 on PCI. A VGA-compatible
// adapter whose register block (BAR 2, its first 256 bytes also in the I/O
// BAR 1) adds the indirect index/data pair, the vertical-blank interrupt,
// CRTC registers that put the VGA core into a linear extended mode, a
// 64x64 hardware cursor, palette access, the DDC lines of the monitor and
// the 2D engine of ati_2d.cpp. Video memory is at the start of the linear
// aperture (BAR 0). The rest of the register space reads 0 and ignores
// writes.
#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/display/ati_int.h"
#include "hw/display/ati_regs.h"
#include "hw/display/trace-events.h"
#include "hw/i2c/i2c.h"
#include "hw/pci/pci_regs.h"
#include "ui/console.h"
#include "util/error.h"
#include "util/log.h"
#include "yom/object.h"

namespace {

// One sixtieth of a second, rounded down to whole nanoseconds. The period is fixed: the timer code
// takes no account of the programmed mode.
constexpr int64_t kVblankPeriodNs = 16666666;

// The register block's name for an offset, for the traces.
const char *ati_reg_name(uint32_t)
{
    return "";
}

// The interrupt is a level, high while some status bit is pending and also enabled. It is worked
// out afresh from both registers, so code that changes either one must call this afterwards or the
// line goes stale.
void ati_vga_update_irq(ATIVGAState *s)
{
    pci_set_irq(&s->dev, (s->regs.gen_int_cntl & s->regs.gen_int_status) != 0);
}

// Timer callback. It re-arms itself, so one enabling write to ATI_GEN_INT_CNTL keeps it running
// until the enable bit is written as zero or the device is reset. The next deadline counts from
// now, not from the missed deadline, so a late call shifts the later ones. The status bit stays
// set until the guest acknowledges it.
void ati_vga_vblank_irq(void *opaque)
{
    ATIVGAState *s = (ATIVGAState *)opaque;
    timer_mod(&s->vblank_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + kVblankPeriodNs);
    s->regs.gen_int_status |= ATI_CRTC_VBLANK_INT;
    ati_vga_update_irq(s);
}

// Goes through the index and data handlers of the VGA core rather than storing into vbe_regs, so
// that the core acts on the new value. The index register is left pointing at the register written
// last.
void ati_vbe_write(VGACoreState *vga, uint16_t index, uint32_t value)
{
    vbe_ioport_write_index(vga, 0, index);
    vbe_ioport_write_data(vga, 0, value);
}

// Puts the CRTC registers onto the VGA core: VGA while extended display
// is off, else a linear VBE mode of the programmed size and depth.
void ati_vga_switch_mode(ATIVGAState *s)
{
    ATIVGARegs &r = s->regs;
    VGACoreState *vga = &s->vga;
    // With extended display off, the linear mode is dropped and the VGA registers decide the
    // picture again.
    if (!(r.crtc_gen_cntl & ATI_CRTC_EXT_DISP_EN)) {
        s->mode = ATI_MODE_VGA;
        ati_vbe_write(vga, VBE_DISPI_INDEX_ENABLE, VBE_DISPI_DISABLED);
        return;
    }
    s->mode = ATI_MODE_EXT;
    // Extended display without a running CRTC records the mode but leaves the VGA core as it was.
    // The switch is finished by a later call, once ATI_CRTC_EN is set.
    if (!(r.crtc_gen_cntl & ATI_CRTC_EN)) {
        return;
    }
    // Zero is taken as not programmed. The default is stored in the register itself, so the guest
    // also reads it back; the upper half holds the count minus one, here 0x4f = 79 character cells
    // of 8 pixels.
    if (!r.crtc_h_total_disp) {
        r.crtc_h_total_disp = 0x004f0000;  // 640 pixels
    }
    if (!r.crtc_v_total_disp) {
        r.crtc_v_total_disp = 0x01df0000;  // 480 lines
    }
    // Width is counted in cells of 8 pixels and height in lines, both minus one: 0x7f gives 128 *
    // 8 = 1024 pixels, and 0x2ff gives 768 lines.
    uint32_t width = ((r.crtc_h_total_disp >> 16) + 1) * 8;
    uint32_t height = (r.crtc_v_total_disp >> 16) + 1;
    uint32_t bpp;
    switch ((r.crtc_gen_cntl & ATI_CRTC_PIX_WIDTH_MASK) >> 8) {
    case 1:
        bpp = 4;
        break;
    case 2:
        bpp = 8;
        break;
    case 3:
        bpp = 15;
        break;
    case 4:
        bpp = 16;
        break;
    case 5:
        bpp = 24;
        break;
    case 6:
        bpp = 32;
        break;
    // An unknown depth code returns before the VGA core is touched, so the earlier picture
    // settings stay in force.
    default:
        yavo_log_mask(LOG_UNIMP, "Unsupported bpp value\n");
        return;
    }
    // The order matters: VBE is switched off, the geometry is stored straight into vbe_regs, and
    // the enabling write comes last so that the core sees size and depth together.
    // VBE_DISPI_NOCLEARMEM keeps what the guest has already drawn in video memory.
    ati_vbe_write(vga, VBE_DISPI_INDEX_ENABLE, VBE_DISPI_DISABLED);
    // A write to ATI_CONFIG_CNTL just stores its value, so a new byte order for the frame buffer
    // takes effect here, at the next mode switch.
    vga->big_endian_fb = (r.config_cntl & 0x0f) != 0;
    vga->vbe_regs[VBE_DISPI_INDEX_XRES] = (uint16_t)width;
    vga->vbe_regs[VBE_DISPI_INDEX_YRES] = (uint16_t)height;
    vga->vbe_regs[VBE_DISPI_INDEX_BPP] = (uint16_t)bpp;
    ati_vbe_write(vga, VBE_DISPI_INDEX_ENABLE,
                  VBE_DISPI_ENABLED | VBE_DISPI_LFB_ENABLED | VBE_DISPI_NOCLEARMEM |
                      ((r.dac_cntl & ATI_DAC_8BIT_EN) ? VBE_DISPI_8BIT_DAC : 0));
    // The pitch is in units of 8 pixels: 0x80 gives a virtual width of 1024. It may be wider than
    // the visible picture. A zero pitch leaves the virtual width alone.
    if (r.crtc_pitch & 0x7ff) {
        ati_vbe_write(vga, VBE_DISPI_INDEX_VIRT_WIDTH, (r.crtc_pitch & 0x7ff) * 8);
    }
    // Bytes per pixel, rounded up: 15 bits give 2 bytes, and 4 bits count as 1.
    uint64_t bypp = (bpp + 7) / 8;
    uint64_t offset = r.crtc_offset & 0x7ffffff;
    // The start moves when the whole picture from the offset fits into the VBE window; otherwise
    // the old start is kept. The sum is done in 64 bits so that a large size cannot wrap past the
    // test. The core counts the start in 32-bit words: a byte offset of 0x300000 becomes 0xc0000.
    if (bypp && offset + bypp * vga->vbe_regs[VBE_DISPI_INDEX_YRES] * vga->vbe_regs[VBE_DISPI_INDEX_VIRT_WIDTH] <=
                    vga->vbe_window_size) {
        vga->vbe_start_addr = (uint32_t)(offset >> 2);
    }
}

// Page flip: the displayed start moves when the whole picture still fits.
void ati_vga_page_flip(ATIVGAState *s)
{
    VGACoreState *vga = &s->vga;
    uint64_t bypp = (vga->vbe_regs[VBE_DISPI_INDEX_BPP] + 7) / 8;
    uint64_t offset = s->regs.crtc_offset & 0x7fffff8;
    // A depth of zero means no VBE mode has been set up, so there is no picture size to test. The
    // offset then waits in crtc_offset, and ati_vga_switch_mode applies it later.
    if (vga->vbe_regs[VBE_DISPI_INDEX_BPP] &&
        offset + (uint64_t)vga->vbe_regs[VBE_DISPI_INDEX_YRES] * vga->vbe_regs[VBE_DISPI_INDEX_VIRT_WIDTH] * bypp <=
            vga->vbe_window_size) {
        vga->vbe_start_addr = (uint32_t)(offset >> 2);
    }
}

// The drawing hooks receive the VGA core alone, so this steps back from the member to the
// structure around it. It is valid just for a core that is the vga member of an ATIVGAState.
ATIVGAState *ati_from_vga(VGACoreState *vga)
{
    return (ATIVGAState *)((char *)vga - offsetof(ATIVGAState, vga));
}

// Byte address of the first cursor row in video memory. A row takes 16 bytes, so the low half of
// cur_hv_offs moves the start back by 16 bytes a line: offset 0x100000 with 0x10 lines gives
// 0xfff00. The high half is taken off as bytes. The subtraction is unsigned and can wrap to a huge
// address, which the bound in ati_cursor_define turns away.
uint32_t ati_cursor_source(ATIVGAState *s)
{
    const ATIVGARegs &r = s->regs;
    return (r.cur_offset & 0x7fffff0) - (r.cur_hv_offs >> 16) - (r.cur_hv_offs & 0xffff) * 16;
}

// The lock is bit 31 of cur_offset, whichever cursor register the guest used to set it. While it
// is set, ati_cursor_define and ati_cursor_invalidate do nothing, so the guest can change several
// registers without a half-updated cursor being shown.
bool ati_cursor_locked(ATIVGAState *s)
{
    return s->regs.cur_offset & 0x80000000u;
}

// Rebuilds the host cursor from the 64 rows of AND and XOR masks in video
// memory.
void ati_cursor_define(ATIVGAState *s)
{
    // In guest mode the cursor is painted into the frame by ati_cursor_draw_line, so no host
    // cursor is built.
    if (ati_cursor_locked(s) || s->cursor_guest_mode) {
        return;
    }
    uint32_t src = ati_cursor_source(s);
    // The image is 64 rows of 16 bytes, 1024 in all. The size is tested first because the
    // subtraction would wrap on a smaller video memory.
    if (s->vga.vram_size < 1024 || src > s->vga.vram_size - 1024) {
        return;
    }
    uint8_t and_mask[64 * 8], xor_mask[64 * 8];
    // Video memory interleaves the planes, 8 bytes of AND mask and then 8 of XOR mask for a row,
    // while cursor_set_mono takes two separate planes.
    for (int i = 0; i < 64; i++) {
        memcpy(&and_mask[i * 8], s->vga.vram_data + src + i * 16, 8);
        memcpy(&xor_mask[i * 8], s->vga.vram_data + src + i * 16 + 8, 8);
    }
    // The cursor object is allocated on first use, refilled on later calls and released in
    // ati_vga_exit.
    if (!s->cursor) {
        s->cursor = cursor_alloc(64, 64);
    }
    // The XOR plane is passed as the image and the AND plane as the mask. Set image bits take
    // cur_color1 and clear ones cur_color0, the same pairing as in ati_cursor_draw_line.
    cursor_set_mono(s->cursor, s->regs.cur_color1, s->regs.cur_color0, xor_mask, 1, and_mask);
    yavo_console_set_cursor(s->vga.con, s->cursor);
}

// Before a frame drawn into the adapter's own surface: invalidates the
// lines the cursor leaves and the lines it reaches.
void ati_cursor_invalidate(VGACoreState *vga)
{
    ATIVGAState *s = ati_from_vga(vga);
    if (ati_cursor_locked(s)) {
        return;
    }
    // A hidden cursor counts as size 0, so switching it on or off shows up as a change below even
    // when it has not moved.
    uint16_t size = (s->regs.crtc_gen_cntl & ATI_CRTC_CUR_EN) ? 64 : 0;
    int x = (int)(s->regs.cur_hv_pos >> 16);
    int y = (int)(s->regs.cur_hv_pos & 0xffff);
    uint32_t src = ati_cursor_source(s);
    // cursor_size, hw_cursor_x, hw_cursor_y and cursor_offset hold what the last frame was drawn
    // with. If they still match the registers, no line needs redrawing on the cursor's account.
    if (s->cursor_size == size && vga->hw_cursor_x == x && vga->hw_cursor_y == y && s->cursor_offset == src) {
        return;
    }
    // The old position must be invalidated before the stored values are overwritten, or the cursor
    // would leave its image behind on the lines it moved away from.
    vga_invalidate_scanlines(vga, vga->hw_cursor_y, vga->hw_cursor_y + 63);
    s->cursor_size = size;
    vga->hw_cursor_x = x;
    vga->hw_cursor_y = y;
    s->cursor_offset = src;
    if (size) {
        vga_invalidate_scanlines(vga, y, y + 63);
    }
}

// Paints the cursor's part of one display line over the pixels already in D, which are taken as 32
// bits each. Position and image address come from the values that ati_cursor_invalidate latched,
// not from the live registers, so the lines drawn agree with the lines invalidated. Lines outside
// the 64 rows or below the last visible line are left alone.
void ati_cursor_draw_line(VGACoreState *vga, uint8_t *d, int scr_y)
{
    ATIVGAState *s = ati_from_vga(vga);
    if (!(s->regs.crtc_gen_cntl & ATI_CRTC_CUR_EN) || scr_y < vga->hw_cursor_y || scr_y >= vga->hw_cursor_y + 64 ||
        scr_y > (int)(s->regs.crtc_v_total_disp >> 16)) {
        return;
    }
    uint64_t src = (uint64_t)s->cursor_offset + (uint64_t)(scr_y - vga->hw_cursor_y) * 16;
    if (vga->vram_size < 16 || src > vga->vram_size - 16) {
        return;
    }
    // The line is clipped to the programmed width and also to the surface, so that nothing is
    // written past the end of the row. Without a surface the width is 0 and no pixel is drawn.
    DisplaySurface *surface = yavo_console_surface(vga->con);
    int row_width = surface ? surface_width(surface) : 0;
    int h_end = (int)(((s->regs.crtc_h_total_disp >> 16) + 1) * 8);
    const uint8_t *p = vga->vram_data + src;
    uint64_t and_bits = 0, xor_bits = 0;
    // The bytes are gathered with the first one on top, so bit 63 is the leftmost pixel. With the
    // cursor at x = 100, bit 63 lands on pixel 100 and bit 0 on pixel 163.
    for (int i = 0; i < 8; i++) {
        and_bits = and_bits << 8 | p[i];
        xor_bits = xor_bits << 8 | p[8 + i];
    }
    uint32_t *row = (uint32_t *)d;
    for (int i = 63; i >= 0; i--) {
        int x = vga->hw_cursor_x + (63 - i);
        if (x < 0) {
            continue;
        }
        if (x >= h_end || x >= row_width) {
            break;
        }
        bool a = (and_bits >> i) & 1, xr = (xor_bits >> i) & 1;
        // AND clear gives an opaque pixel in one of the two colours. AND set with XOR clear leaves
        // the pixel as it is, and both set inverts it.
        if (!a) {
            row[x] = (xr ? s->regs.cur_color1 : s->regs.cur_color0) | 0xff000000u;
        } else if (xr) {
            row[x] = ~row[x];
        }
    }
}

// The SCL and SDA lines of a DDC register; returns the register with the
// levels the bus gives back.
uint32_t ati_i2c(BitbangI2c *i2c, uint32_t data, int base)
{
    // The bits at BASE and BASE + 1 are the levels wanted for SDA and SCL; those at BASE + 16 and
    // BASE + 17 say whether the line is driven. An undriven line floats high, so it counts as 1.
    // With BASE 0, 0x30001 drives SCL low and SDA high.
    int scl = (data & (1u << (base + 17))) ? (int)((data >> (base + 1)) & 1) : 1;
    int sda = (data & (1u << (base + 16))) ? (int)((data >> base) & 1) : 1;
    bitbang_i2c_set(i2c, BITBANG_I2C_SCL, scl);
    // The clock is set before the data line. The level of SDA is taken from the bus, not from the
    // value sent, because a device may be holding the line low.
    int d = bitbang_i2c_set(i2c, BITBANG_I2C_SDA, sda);
    // The levels are returned in BASE + 8 for SDA and BASE + 9 for SCL. The cleared bits 8 to 11
    // cover both layouts in use, BASE 0 and BASE 1, so no stale level survives.
    data &= ~0xf00u;
    if (scl) {
        data |= 1u << (base + 9);
    }
    if (d) {
        data |= 1u << (base + 8);
    }
    return data;
}

// Mask for the low SIZE bytes: 1 gives 0xff and 4 gives 0xffffffff. Size 8 is a case of its own
// because shifting a 64-bit value by 64 is undefined.
uint64_t size_mask(unsigned size)
{
    return size >= 8 ? ~0ull : (1ull << (size * 8)) - 1;
}

// The bytes a narrow access at ADDR reads of the register at REG.
uint64_t ati_reg_read_bytes(uint32_t value, hwaddr addr, hwaddr reg, unsigned size)
{
    // For the value 0x11223344, a one-byte read at REG + 1 shifts by 8 and gives 0x33.
    return (value >> ((addr - reg) * 8)) & size_mask(size);
}

// The register at REG with the bytes a write at ADDR replaces.
uint32_t ati_reg_write_bytes(uint32_t old, hwaddr addr, hwaddr reg, uint64_t data, unsigned size)
{
    // Writing the byte 0xaa at REG + 2 over 0x11223344 shifts by 16 and gives 0x11aa3344. Bytes
    // that would reach past the register fall away in the cast to 32 bits.
    unsigned shift = (unsigned)(addr - reg) * 8;
    uint64_t mask = size_mask(size) << shift;
    return (uint32_t)((old & ~mask) | ((data << shift) & mask));
}

// Registers that take byte and word accesses inside their 32 bits.
bool ati_byte_register(hwaddr addr)
{
    // Inside these ranges the handlers round the address down to the register and pick out the
    // bytes. Elsewhere the exact address must match a case: a narrow write at the register's own
    // address replaces the whole value with the zero-extended data, and an odd address ends in the
    // default branch unless it has a case, as the data port and palette do.
    return (addr >= 0x08 && addr < 0x30) || (addr >= 0x50 && addr < 0x58) || (addr >= 0x60 && addr < 0x6c) ||
           (addr >= 0x260 && addr < 0x274);
}

// Declared early because the index/data pair below sends its accesses back through these two
// handlers.
uint64_t ati_mm_read(void *opaque, hwaddr addr, unsigned size);
void ati_mm_write(void *opaque, hwaddr addr, uint64_t data, unsigned size);

// Finds the value for one register. The result may be wider than the access; ati_mm_read cuts it
// to size.
uint64_t ati_mm_read_reg(ATIVGAState *s, hwaddr addr, unsigned size)
{
    ATIVGARegs &r = s->regs;
    VGACoreState *vga = &s->vga;
    hwaddr reg = ati_byte_register(addr) ? (addr & ~3ull) : addr;
    switch (reg) {
    case ATI_MM_INDEX:
        return r.mm_index;
    case ATI_MM_DATA:
    case ATI_MM_DATA + 1:
    case ATI_MM_DATA + 2:
    case ATI_MM_DATA + 3:
        // Bit 31 of the index selects video memory instead of registers. The access size is
        // compared with the memory size first, so that the subtraction in the bound cannot wrap; a
        // read out of range gives 0.
        if (r.mm_index & 0x80000000u) {
            uint32_t idx = r.mm_index & 0x7fffffff;
            if (size <= vga->vram_size && idx <= vga->vram_size - size) {
                uint64_t v = 0;
                memcpy(&v, vga->vram_data + idx, size);
                return v;
            }
            return 0;
        }
        // The index is a multiple of 4 and the byte comes from the address within the data port:
        // with index 0x50, a byte read at ATI_MM_DATA + 1 reads 0x51. Indexes below 8 are refused
        // because they select the pair itself, which would make the handler call itself without
        // end.
        if (r.mm_index >= 8) {
            return ati_mm_read(s, r.mm_index + addr - ATI_MM_DATA, size);
        }
        yavo_log_mask(LOG_GUEST_ERROR, "ati_mm_read: mm_index too small: %u\n", r.mm_index);
        return 0;
    case ATI_CLOCK_CNTL_INDEX:
        return ati_is_r128(s) ? 0 : ati_reg_read_bytes(r.clock_cntl_index, addr, reg, size);
    case ATI_CLOCK_CNTL_DATA:
        if (ati_is_r128(s)) {
            return 0;
        }
        return ati_reg_read_bytes(r.pll[r.clock_cntl_index & ATI_PLL_ADDR_MASK], addr, reg, size);
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1c:
    case 0x20:
    case 0x24:
    case 0x28:
    case 0x2c: {
        unsigned i = (unsigned)(reg - ATI_BIOS_0_SCRATCH) / 4;
        // The scratch registers from 0x10 map to an array, 0x20 being entry 4. The Rage 128
        // answers for the first four; the rest read 0 and their writes are dropped.
        if (ati_is_r128(s) && i >= 4) {
            return 0;
        }
        return ati_reg_read_bytes(r.bios_scratch[i], addr, reg, size);
    }
    case ATI_GEN_INT_CNTL:
        return r.gen_int_cntl;
    case ATI_GEN_INT_STATUS:
        return r.gen_int_status;
    case ATI_CRTC_GEN_CNTL:
        return ati_reg_read_bytes(r.crtc_gen_cntl, addr, reg, size);
    case ATI_CRTC_EXT_CNTL:
        return ati_reg_read_bytes(r.crtc_ext_cntl, addr, reg, size);
    case ATI_DAC_CNTL:
        return r.dac_cntl;
    case ATI_GPIO_VGA_DDC:
        return ati_reg_read_bytes(r.gpio_vga_ddc, addr, reg, size);
    case ATI_GPIO_DVI_DDC:
        return ati_is_r128(s) ? 0 : ati_reg_read_bytes(r.gpio_dvi_ddc, addr, reg, size);
    case ATI_GPIO_MONID:
        return ati_is_r128(s) ? ati_reg_read_bytes(r.gpio_monid, addr, reg, size) : 0;
    case ATI_PALETTE_INDEX:
        return (uint32_t)vga->dac_read_index << 16 | vga->dac_write_index;
    case ATI_PALETTE_DATA:
        // Reads one colour component through the VGA data port, so the core's own index and
        // component counter move on, as for a port read by the CPU.
        return vga_ioport_read(vga, 0x3c9);
    case ATI_PALETTE_30_DATA:
        return s->palette30[vga->dac_read_index];
    case ATI_CONFIG_CNTL:
        return r.config_cntl;
    case ATI_CONFIG_MEMSIZE:
        return vga->vram_size;
    case ATI_CONFIG_APER_0_BASE:
    case ATI_CONFIG_APER_1_BASE:
        return pci_get_bar_addr(&s->dev, 0) & 0xfffffff0u;
    // Half of the linear aperture is reported: the default 64 MiB of the Rage 128 reads as 32 MiB.
    case ATI_CONFIG_APER_SIZE:
        return s->linear_aper_sz / 2;
    case ATI_CONFIG_REG_1_BASE:
        return pci_get_bar_addr(&s->dev, 2) & 0xfffffff0u;
    case ATI_CONFIG_REG_APER_SIZE:
        return 0x2000;
    case ATI_HOST_PATH_CNTL:
        return 0x00800000;
    case ATI_MEM_CNTL_STATUS:
        return 5;
    case ATI_MEM_SDRAM_MODE_REG:
        return ati_is_r128(s) ? 0 : 0x10100000;
    case ATI_CRTC_H_TOTAL_DISP:
        return r.crtc_h_total_disp;
    case ATI_CRTC_H_SYNC_STRT_WID:
        return r.crtc_h_sync_strt_wid;
    case ATI_CRTC_V_TOTAL_DISP:
        return r.crtc_v_total_disp;
    case ATI_CRTC_V_SYNC_STRT_WID:
        return r.crtc_v_sync_strt_wid;
    case ATI_CRTC_OFFSET:
        return r.crtc_offset;
    case ATI_CRTC_OFFSET_CNTL:
        return r.crtc_offset_cntl;
    case ATI_CRTC_PITCH:
        return r.crtc_pitch;
    case ATI_CUR_OFFSET:
        return ati_reg_read_bytes(r.cur_offset, addr, reg, size);
    case ATI_CUR_HORZ_VERT_POSN:
        // The position and hot-spot registers show the cursor lock in bit 31, though it is kept in
        // cur_offset.
        return ati_reg_read_bytes(r.cur_hv_pos | (r.cur_offset & 0x80000000u), addr, reg, size);
    case ATI_CUR_HORZ_VERT_OFF:
        return ati_reg_read_bytes(r.cur_hv_offs | (r.cur_offset & 0x80000000u), addr, reg, size);
    case ATI_CUR_CLR0:
        return ati_reg_read_bytes(r.cur_color0, addr, reg, size);
    case ATI_CUR_CLR1:
        return ati_reg_read_bytes(r.cur_color1, addr, reg, size);
    case ATI_GUI_STAT_R128:
    case ATI_GUI_STAT_R100:
        return 64;
    case ATI_DST_OFFSET:
        return r.dst_offset;
    case ATI_DST_PITCH:
        return r.dst_pitch | (ati_is_r128(s) ? r.dst_tile << 16 : 0);
    case ATI_DST_WIDTH:
        return r.dst_width;
    case ATI_DST_HEIGHT:
        return r.dst_height;
    case ATI_SRC_X:
        return r.src_x;
    case ATI_SRC_Y:
        return r.src_y;
    case ATI_DST_X:
        return r.dst_x;
    case ATI_DST_Y:
        return r.dst_y;
    case ATI_DP_GUI_MASTER_CNTL:
        // Puts back together what the write handler split up. Writing 0x00cc0610 leaves 0x106 in
        // dp_datatype and 0xcc0000 in dp_mix, and this gives 0x00cc0610 again. Later writes to
        // ATI_DP_DATATYPE or ATI_DP_MIX therefore show here too.
        return r.dp_gui_master_cntl | (r.dp_datatype & 0xf) << 8 | ((r.dp_datatype >> 4) & 0xf0) |
               ((r.dp_datatype >> 4) & 0x3000) | (r.dp_mix & 0xff0000) | (r.dp_mix & 0x700) << 16;
    case ATI_DP_BRUSH_BKGD_CLR:
        return r.dp_brush_bkgd_clr;
    case ATI_DP_BRUSH_FRGD_CLR:
        return r.dp_brush_frgd_clr;
    case ATI_SRC_OFFSET:
        return r.src_offset;
    case ATI_SRC_PITCH:
        return r.src_pitch | (ati_is_r128(s) ? r.src_tile << 16 : 0);
    case ATI_DP_SRC_FRGD_CLR:
        return r.dp_src_frgd_clr;
    case ATI_DP_SRC_BKGD_CLR:
        return r.dp_src_bkgd_clr;
    case ATI_SC_LEFT:
        return r.sc_left;
    case ATI_SC_RIGHT:
        return r.sc_right;
    case ATI_SC_TOP:
        return r.sc_top;
    case ATI_SC_BOTTOM:
        return r.sc_bottom;
    case ATI_SRC_SC_RIGHT:
        return r.src_sc_right;
    case ATI_SRC_SC_BOTTOM:
        return r.src_sc_bottom;
    case ATI_DP_CNTL:
        return r.dp_cntl;
    case ATI_DP_DATATYPE:
        return r.dp_datatype;
    case ATI_DP_MIX:
        return r.dp_mix;
    case ATI_DP_WRITE_MASK:
        return r.dp_write_mask;
    case ATI_DEFAULT_OFFSET:
        if (ati_is_r128(s)) {
            return r.default_offset;
        }
        // The R100 packs the three defaults into one register. The offset goes back to units of 1
        // KiB, and the pitch, stored as a multiple of 64, lands at bit 22: offset 0x100000 with
        // pitch 0x400 reads as 0x04000400.
        return r.default_offset >> 10 | r.default_pitch << 16 | r.default_tile << 30;
    case ATI_DEFAULT_PITCH:
        return ati_is_r128(s) ? (r.default_tile << 16 | r.default_pitch) : 0;
    case ATI_DEFAULT_SC_BOTTOM_RIGHT:
        return r.default_sc_bottom_right;
    case ATI_SC_TOP_LEFT:
    case ATI_SC_BOTTOM_RIGHT:
    case ATI_SRC_SC_BOTTOM_RIGHT:
        yavo_log_mask(LOG_GUEST_ERROR, "Read from write-only register 0x%x\n", (unsigned)addr);
        return 0;
    default:
        if (addr >= ATI_PCI_CONFIG_MIRROR && addr < ATI_PCI_CONFIG_MIRROR + 0x100) {
            unsigned off = (unsigned)(addr - ATI_PCI_CONFIG_MIRROR);
            // The length is cut at the end of the 256-byte mirror: a 4-byte read at its last byte
            // fetches one byte.
            return pci_default_read_config(&s->dev, off, (int)MIN(size, 0x100 - off));
        }
        return 0;
    }
}

uint64_t ati_mm_read(void *opaque, hwaddr addr, unsigned size)
{
    ATIVGAState *s = (ATIVGAState *)opaque;
    uint64_t val = ati_mm_read_reg(s, addr, size) & size_mask(size);
    if (addr < ATI_CUR_OFFSET || addr > ATI_CUR_CLR1 + 3) {
        trace_ati_mm_read(size, (uint32_t)addr, ati_reg_name((uint32_t)addr), val);
    }
    return val;
}

void ati_write_crtc_gen_cntl(ATIVGAState *s, uint32_t value)
{
    ATIVGARegs &r = s->regs;
    uint32_t changed = r.crtc_gen_cntl ^ value;
    // The new value must be stored before the calls below, because ati_vga_switch_mode and the
    // cursor code read it from the register and not from an argument.
    r.crtc_gen_cntl = value;
    if (changed & ATI_CRTC_CUR_EN) {
        ati_vga_switch_mode(s);
        if (s->cursor_guest_mode) {
            // ati_cursor_draw_line changes the pixels it is given. With the cursor on, frames must
            // go to a shadow surface, or the cursor would be painted into the guest's own video
            // memory.
            s->vga.force_shadow = value & ATI_CRTC_CUR_EN;
        } else {
            // The masks may have been rewritten while the cursor was off, so the host image is
            // rebuilt before it is shown.
            if (value & ATI_CRTC_CUR_EN) {
                ati_cursor_define(s);
            }
            yavo_console_set_mouse(s->vga.con, (int)(r.cur_hv_pos >> 16), (int)(r.cur_hv_pos & 0xffff),
                                   value & ATI_CRTC_CUR_EN);
        }
    }
    // A change of the depth bits alone does not switch the mode; the new depth is picked up by the
    // next switch.
    if (changed & (ATI_CRTC_EXT_DISP_EN | ATI_CRTC_EN)) {
        ati_vga_switch_mode(s);
    }
}

void ati_write_crtc_ext_cntl(ATIVGAState *s, uint32_t value)
{
    ATIVGARegs &r = s->regs;
    uint32_t changed = r.crtc_ext_cntl ^ value;
    r.crtc_ext_cntl = value;
    // Bit 5 of the VGA attribute index lets the palette drive the screen; clearing it blanks the
    // picture. A write that leaves the display on runs the mode switch even if nothing changed,
    // while one that leaves it off does so just on the change.
    if (!(value & ATI_CRT_CRTC_DISPLAY_DIS)) {
        s->vga.ar_index |= 0x20;
        ati_vga_switch_mode(s);
    } else {
        s->vga.ar_index &= ~0x20;
    }
    if (changed & ATI_CRT_CRTC_DISPLAY_DIS) {
        ati_vga_switch_mode(s);
    }
}

void ati_move_pointer(ATIVGAState *s)
{
    if (!s->cursor_guest_mode && (s->regs.crtc_gen_cntl & ATI_CRTC_CUR_EN)) {
        yavo_console_set_mouse(s->vga.con, (int)((s->regs.cur_hv_pos >> 16) & 0x3fff),
                               (int)(s->regs.cur_hv_pos & 0xfff), true);
    }
}

// Position and hot-spot writes carry the lock bit in bit 31: set, it locks
// the cursor; clear, it releases a lock and shows the cursor as it is now.
void ati_write_cursor_lockable(ATIVGAState *s, uint32_t *field, uint32_t mask, hwaddr addr, hwaddr reg,
                               uint64_t data, unsigned size, bool moves)
{
    ATIVGARegs &r = s->regs;
    // The stored lock bit is merged in before the bytes are replaced, so a narrow write to the low
    // half keeps the lock as it is. Releasing the lock takes a write that covers the top byte.
    uint32_t value = ati_reg_write_bytes((r.cur_offset & 0x80000000u) | *field, addr, reg, data, size);
    *field = value & mask;
    // While locked, the new value is kept but the host cursor is neither rebuilt nor moved. For
    // the position, 0x80640032 records x = 100, y = 50; writing 0x00640032 afterwards releases the
    // lock, rebuilds the image and moves the pointer.
    if (value & 0x80000000u) {
        r.cur_offset |= 0x80000000u;
        return;
    }
    if (r.cur_offset & 0x80000000u) {
        r.cur_offset &= ~0x80000000u;
        ati_cursor_define(s);
    }
    if (moves) {
        ati_move_pointer(s);
    }
}

void ati_write_palette_30(ATIVGAState *s, uint32_t value)
{
    VGACoreState *vga = &s->vga;
    // Three components of 10 bits, of which the DAC gets the top 8: 0x3ff00000 sends 0xff, 0, 0.
    // The full value must be stored first, because the third component write moves dac_write_index
    // to the next entry.
    s->palette30[vga->dac_write_index] = value;
    vga_ioport_write(vga, 0x3c9, (value >> 22) & 0xff);
    vga_ioport_write(vga, 0x3c9, (value >> 12) & 0xff);
    vga_ioport_write(vga, 0x3c9, (value >> 2) & 0xff);
}

// The pitch, offset and tiling fields of the combined registers.
void ati_set_pitch_offset(ATIVGAState *s, uint32_t value, uint32_t *offset, uint32_t *pitch, uint32_t *tile,
                          uint32_t r100_tile_mask)
{
    // The same word means different things on the two chips. 0x20000010 gives offset 0x200 and
    // pitch 256 on the Rage 128, with units of 32 bytes and 1, but offset 0x4000 and pitch 8192 on
    // the R100, with units of 1 KiB and 64. In the R100 offset, the shift pushes the pitch and
    // tile bits out of the top.
    if (ati_is_r128(s)) {
        *offset = (value & 0x1fffff) << 5;
        *pitch = (value >> 21) & 0x3ff;
        *tile = value >> 31;
    } else {
        *offset = value << 10;
        *pitch = ((value >> 22) & 0xff) << 6;
        *tile = (value >> 30) & r100_tile_mask;
    }
}

void ati_mm_write_reg(ATIVGAState *s, hwaddr addr, uint64_t data64, unsigned size)
{
    ATIVGARegs &r = s->regs;
    VGACoreState *vga = &s->vga;
    uint32_t data = (uint32_t)data64;
    hwaddr reg = ati_byte_register(addr) ? (addr & ~3ull) : addr;
    switch (reg) {
    case ATI_MM_INDEX:
        // The low two bits are dropped so that the target is aligned; the byte within it comes
        // from the address used on the data port.
        r.mm_index = data & ~3u;
        break;
    case ATI_MM_DATA:
    case ATI_MM_DATA + 1:
    case ATI_MM_DATA + 2:
    case ATI_MM_DATA + 3:
        if (r.mm_index & 0x80000000u) {
            uint32_t idx = r.mm_index & 0x7fffffff;
            if (size <= vga->vram_size && idx <= vga->vram_size - size) {
                memcpy(vga->vram_data + idx, &data64, size);
                // The copy goes straight to the host memory, so the range must be marked dirty by
                // hand or the display would not notice the change.
                memory_region_set_dirty(&vga->vram_region, idx, size);
            }
        } else if (r.mm_index >= 8) {
            ati_mm_write(s, r.mm_index + addr - ATI_MM_DATA, data64, size);
        } else {
            yavo_log_mask(LOG_GUEST_ERROR, "ati_mm_write: mm_index too small: %u\n", r.mm_index);
        }
        break;
    case ATI_CLOCK_CNTL_INDEX:
        if (!ati_is_r128(s)) {
            r.clock_cntl_index = ati_reg_write_bytes(r.clock_cntl_index, addr, reg, data, size) &
                                 ATI_CLOCK_CNTL_INDEX_MASK;
        }
        break;
    case ATI_CLOCK_CNTL_DATA:
        // The PLL registers change just while the write-enable bit is set in the index register;
        // otherwise the data is dropped. Reads have no such condition.
        if (!ati_is_r128(s) && (r.clock_cntl_index & ATI_PLL_WR_EN)) {
            unsigned i = r.clock_cntl_index & ATI_PLL_ADDR_MASK;
            uint32_t v = ati_reg_write_bytes(r.pll[i], addr, reg, data, size);
            // The clocks are not generated: an asked-for divider update is
            // complete at once.
            if (i == ATI_PLL_PPLL_REF_DIV) {
                v &= ~ATI_PPLL_ATOMIC_UPDATE;
            }
            r.pll[i] = v;
        }
        break;
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1c:
    case 0x20:
    case 0x24:
    case 0x28:
    case 0x2c: {
        unsigned i = (unsigned)(reg - ATI_BIOS_0_SCRATCH) / 4;
        if (!ati_is_r128(s) || i < 4) {
            r.bios_scratch[i] = ati_reg_write_bytes(r.bios_scratch[i], addr, reg, data, size);
        }
        break;
    }
    case ATI_GEN_INT_CNTL:
        r.gen_int_cntl = data;
        // Enabling the interrupt marks a blank as pending at once, so the line rises right away
        // instead of a period later. Writing the bit again restarts the period. Disabling stops
        // the timer but leaves a pending status bit in place.
        if (data & ATI_CRTC_VBLANK_INT) {
            timer_mod(&s->vblank_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + kVblankPeriodNs);
            r.gen_int_status |= ATI_CRTC_VBLANK_INT;
        } else {
            timer_del(&s->vblank_timer);
        }
        ati_vga_update_irq(s);
        break;
    case ATI_GEN_INT_STATUS:
        // Ones in the written value clear the matching status bits, limited to those the chip lets
        // the guest acknowledge; zeros leave them pending.
        r.gen_int_status &= ~(data & (ati_is_r128(s) ? ATI_INT_STATUS_MASK_R128 : ATI_INT_STATUS_MASK_R100));
        ati_vga_update_irq(s);
        break;
    case ATI_CRTC_GEN_CNTL:
        ati_write_crtc_gen_cntl(s, ati_reg_write_bytes(r.crtc_gen_cntl, addr, reg, data, size));
        break;
    case ATI_CRTC_EXT_CNTL:
        ati_write_crtc_ext_cntl(s, ati_reg_write_bytes(r.crtc_ext_cntl, addr, reg, data, size));
        break;
    case ATI_DAC_CNTL:
        r.dac_cntl = data & 0xffffe3ff;
        vga->dac_8bit_mode = (data & ATI_DAC_8BIT_EN) ? 1 : 0;
        break;
    case ATI_GPIO_VGA_DDC:
        break;
    case ATI_GPIO_DVI_DDC:
        if (!ati_is_r128(s)) {
            uint32_t v = ati_reg_write_bytes(r.gpio_dvi_ddc, addr, reg, data, size);
            r.gpio_dvi_ddc = v;
            // The bus is driven when the write reaches the upper half, which holds the
            // drive-enable bits, or when it starts at the register and a line is already enabled.
            // A byte at offset 2 gives 2 + 1 > 2 and counts; a byte at offset 1 is just stored.
            if (addr - reg + size > 2 || (addr == reg && (v & 0x30000))) {
                r.gpio_dvi_ddc = ati_i2c(&s->bbi2c, v, 0);
            }
        }
        break;
    case ATI_GPIO_MONID:
        if (ati_is_r128(s)) {
            uint32_t v = ati_reg_write_bytes(r.gpio_monid, addr, reg, data, size);
            r.gpio_monid = v;
            // As for the DVI register, but the lines sit one bit higher, so the enable bits are
            // 0x60000, and bit 25 must be set before the bus is driven at all.
            if ((v & (1u << 25)) && (addr - reg + size > 2 || (addr == reg && (v & 0x60000)))) {
                r.gpio_monid = ati_i2c(&s->bbi2c, v, 1);
            }
        }
        break;
    case ATI_PALETTE_INDEX:
    case ATI_PALETTE_INDEX + 1:
    case ATI_PALETTE_INDEX + 2:
    case ATI_PALETTE_INDEX + 3:
        // A full write carries the read index in bits 16 to 23 and the write index in bits 0 to 7.
        // The write index goes last because the DAC has one component counter for both directions,
        // which is then ready for data writes. A narrow write sets the write index at the first
        // byte and the read index at the others.
        if (size == 4) {
            vga_ioport_write(vga, 0x3c7, (data >> 16) & 0xff);
            vga_ioport_write(vga, 0x3c8, data & 0xff);
        } else if (addr == ATI_PALETTE_INDEX) {
            vga_ioport_write(vga, 0x3c8, data & 0xff);
        } else {
            vga_ioport_write(vga, 0x3c7, data & 0xff);
        }
        break;
    case ATI_PALETTE_DATA:
    case ATI_PALETTE_DATA + 1:
    case ATI_PALETTE_DATA + 2:
    case ATI_PALETTE_DATA + 3:
        // A whole register is one colour; a narrower write is one
        // component, as a read gives one.
        if (size == 4) {
            vga_ioport_write(vga, 0x3c9, (data >> 16) & 0xff);
            vga_ioport_write(vga, 0x3c9, (data >> 8) & 0xff);
            vga_ioport_write(vga, 0x3c9, data & 0xff);
        } else {
            vga_ioport_write(vga, 0x3c9, data & 0xff);
        }
        break;
    case ATI_PALETTE_30_DATA:
        ati_write_palette_30(s, data);
        break;
    case ATI_CONFIG_CNTL:
        r.config_cntl = data;
        break;
    case ATI_CRTC_H_TOTAL_DISP:
        r.crtc_h_total_disp = data & 0x07ff07ff;
        break;
    case ATI_CRTC_H_SYNC_STRT_WID:
        r.crtc_h_sync_strt_wid = data & 0x17bf1fff;
        break;
    case ATI_CRTC_V_TOTAL_DISP:
        r.crtc_v_total_disp = data & 0x0fff0fff;
        break;
    case ATI_CRTC_V_SYNC_STRT_WID:
        r.crtc_v_sync_strt_wid = data & 0x009f0fff;
        break;
    case ATI_CRTC_OFFSET:
        // The low three bits are dropped, so the start is a multiple of 8 bytes. Nothing but the
        // start address moves; the mode is not set again.
        r.crtc_offset = data & 0x87fffff8;
        ati_vga_page_flip(s);
        break;
    case ATI_CRTC_OFFSET_CNTL:
        r.crtc_offset_cntl = data;
        break;
    case ATI_CRTC_PITCH: {
        uint32_t old = r.crtc_pitch;
        r.crtc_pitch = data & 0x07ff07ff;
        // Compared after masking, so a write that differs just in unused bits does not set the
        // mode again.
        if (r.crtc_pitch != old) {
            ati_vga_switch_mode(s);
        }
        break;
    }
    case ATI_CUR_OFFSET: {
        // Bit 31 survives the mask, so this register can set or clear the lock too.
        // ati_cursor_define checks the lock itself: a write that sets it stores the address
        // without rebuilding the image.
        uint32_t v = ati_reg_write_bytes(r.cur_offset, addr, reg, data, size) & 0x87fffff0;
        if (v != r.cur_offset) {
            r.cur_offset = v;
            ati_cursor_define(s);
        }
        break;
    }
    case ATI_CUR_HORZ_VERT_POSN:
        ati_write_cursor_lockable(s, &r.cur_hv_pos, 0x3fff0fff, addr, reg, data, size, true);
        break;
    case ATI_CUR_HORZ_VERT_OFF:
        // Both hot-spot offsets are limited to 0 to 63, the size of the cursor. The last argument
        // is false because a new hot spot does not by itself move the pointer.
        ati_write_cursor_lockable(s, &r.cur_hv_offs, 0x003f003f, addr, reg, data, size, false);
        break;
    case ATI_CUR_CLR0: {
        uint32_t v = ati_reg_write_bytes(r.cur_color0, addr, reg, data, size) & 0xffffff;
        if (v != r.cur_color0) {
            r.cur_color0 = v;
            ati_cursor_define(s);
        }
        break;
    }
    case ATI_CUR_CLR1:
        r.cur_color1 = ati_reg_write_bytes(r.cur_color1, addr, reg, data, size) & 0xffffff;
        ati_cursor_define(s);
        break;
    case ATI_DST_OFFSET:
        r.dst_offset = data & 0xfffffff0;
        break;
    case ATI_DST_PITCH:
        r.dst_pitch = data & 0x3fff;
        if (ati_is_r128(s)) {
            r.dst_tile = (data >> 16) & 1;
        }
        break;
    case ATI_DST_WIDTH:
        r.dst_width = data & 0x3fff;
        // Writing the width starts the blit, so height, coordinates, colours and clipping must be
        // in place before it. The same holds for the combined registers below that carry the
        // width; writing the height alone just stores it.
        ati_2d_blt(s);
        break;
    case ATI_DST_HEIGHT:
        r.dst_height = data & 0x3fff;
        break;
    case ATI_SRC_X:
        r.src_x = data & 0x3fff;
        break;
    case ATI_SRC_Y:
        r.src_y = data & 0x3fff;
        break;
    case ATI_DST_X:
        r.dst_x = data & 0x3fff;
        break;
    case ATI_DST_Y:
        r.dst_y = data & 0x3fff;
        break;
    case ATI_SRC_PITCH_OFFSET:
        // The source keeps one tile bit on the R100, the destination two.
        ati_set_pitch_offset(s, data, &r.src_offset, &r.src_pitch, &r.src_tile, 1);
        break;
    case ATI_DST_PITCH_OFFSET:
        ati_set_pitch_offset(s, data, &r.dst_offset, &r.dst_pitch, &r.dst_tile, 3);
        break;
    case ATI_SRC_Y_X:
        r.src_x = data & 0x3fff;
        r.src_y = (data >> 16) & 0x3fff;
        break;
    case ATI_DST_Y_X:
        r.dst_x = data & 0x3fff;
        r.dst_y = (data >> 16) & 0x3fff;
        break;
    case ATI_DST_HEIGHT_WIDTH:
        r.dst_width = data & 0x3fff;
        r.dst_height = (data >> 16) & 0x3fff;
        ati_2d_blt(s);
        break;
    case ATI_DP_GUI_MASTER_CNTL:
        // Splits the word among three registers: the flags and low bits stay here, the data type
        // fields go to dp_datatype and the raster operation and source fields to dp_mix. The 2D
        // state is thus the same whether it was set through this register or the separate ones.
        r.dp_gui_master_cntl = data & 0xf800000f;
        r.dp_datatype = ((data >> 8) & 0xf) | (data & 0x30f0) << 4 | (data & 0x4000) << 16;
        r.dp_mix = ((data >> 16) & 0x700) | (data & 0xff0000);
        // A clear flag loads the defaults now, overwriting what the guest had set; a set flag
        // keeps the current values. The defaults are copied at this moment, so a later change of
        // them does not reach a blit set up here, and explicit offsets or clip edges must be
        // written after this register.
        if (!(data & ATI_GMC_SRC_PITCH_OFFSET_CNTL)) {
            r.src_offset = r.default_offset;
            r.src_pitch = r.default_pitch;
        }
        if (!(data & ATI_GMC_DST_PITCH_OFFSET_CNTL)) {
            r.dst_offset = r.default_offset;
            r.dst_pitch = r.default_pitch;
        }
        if (!(data & ATI_GMC_SRC_CLIPPING)) {
            r.src_sc_right = r.default_sc_bottom_right & 0x3fff;
            r.src_sc_bottom = (r.default_sc_bottom_right >> 16) & 0x3fff;
        }
        if (!(data & ATI_GMC_DST_CLIPPING)) {
            r.sc_left = 0;
            r.sc_top = 0;
            r.sc_right = r.default_sc_bottom_right & 0x3fff;
            r.sc_bottom = (r.default_sc_bottom_right >> 16) & 0x3fff;
        }
        break;
    case ATI_DP_BRUSH_BKGD_CLR:
        r.dp_brush_bkgd_clr = data;
        break;
    case ATI_DP_BRUSH_FRGD_CLR:
        r.dp_brush_frgd_clr = data;
        break;
    case ATI_DST_WIDTH_X:
        r.dst_x = data & 0x3fff;
        r.dst_width = (data >> 16) & 0x3fff;
        ati_2d_blt(s);
        break;
    // The variants ending in _2 hold the two halves the other way round: here y is in the low
    // half, while ATI_SRC_Y_X has x there.
    case ATI_SRC_Y_X_2:
        r.src_y = data & 0x3fff;
        r.src_x = (data >> 16) & 0x3fff;
        break;
    case ATI_DST_Y_X_2:
        r.dst_y = data & 0x3fff;
        r.dst_x = (data >> 16) & 0x3fff;
        break;
    case ATI_DST_HEIGHT_WIDTH_2:
        r.dst_height = data & 0x3fff;
        r.dst_width = (data >> 16) & 0x3fff;
        ati_2d_blt(s);
        break;
    case ATI_DST_Y_HEIGHT:
        r.dst_y = data & 0x3fff;
        r.dst_height = (data >> 16) & 0x3fff;
        break;
    case ATI_SRC_OFFSET:
        r.src_offset = data & 0xfffffff0;
        break;
    case ATI_SRC_PITCH:
        r.src_pitch = data & 0x3fff;
        if (ati_is_r128(s)) {
            r.src_tile = (data >> 16) & 1;
        }
        break;
    case ATI_DP_SRC_FRGD_CLR:
        r.dp_src_frgd_clr = data;
        break;
    case ATI_DP_SRC_BKGD_CLR:
        r.dp_src_bkgd_clr = data;
        break;
    case ATI_SC_LEFT:
        r.sc_left = data & 0x3fff;
        break;
    case ATI_SC_RIGHT:
        r.sc_right = data & 0x3fff;
        break;
    case ATI_SC_TOP:
        r.sc_top = data & 0x3fff;
        break;
    case ATI_SC_BOTTOM:
        r.sc_bottom = data & 0x3fff;
        break;
    case ATI_SRC_SC_RIGHT:
        r.src_sc_right = data & 0x3fff;
        break;
    case ATI_SRC_SC_BOTTOM:
        r.src_sc_bottom = data & 0x3fff;
        break;
    case ATI_DP_CNTL:
        r.dp_cntl = data;
        break;
    case ATI_DP_DATATYPE:
        r.dp_datatype = data & 0xe0070f0f;
        break;
    case ATI_DP_MIX:
        r.dp_mix = data & 0x00ff0700;
        break;
    case ATI_DP_WRITE_MASK:
        r.dp_write_mask = data;
        break;
    case ATI_DEFAULT_OFFSET:
        if (ati_is_r128(s)) {
            r.default_offset = data & 0xfffffff0;
        } else {
            // The shift drops the upper ten bits, which are the pitch and tile fields, and leaves
            // the offset in bytes. The pitch is stored times 64, the form that the reading side
            // expects.
            r.default_offset = data << 10;
            r.default_pitch = ((data >> 22) & 0xff) << 6;
            r.default_tile = data >> 30;
        }
        break;
    case ATI_DEFAULT_PITCH:
        if (ati_is_r128(s)) {
            r.default_pitch = data & 0x3fff;
            r.default_tile = (data >> 16) & 1;
        }
        break;
    case ATI_DEFAULT_SC_BOTTOM_RIGHT:
        r.default_sc_bottom_right = data & 0x3fff3fff;
        break;
    case ATI_SC_TOP_LEFT:
        r.sc_left = data & 0x3fff;
        r.sc_top = (data >> 16) & 0x3fff;
        break;
    case ATI_SC_BOTTOM_RIGHT:
        r.sc_right = data & 0x3fff;
        r.sc_bottom = (data >> 16) & 0x3fff;
        break;
    case ATI_SRC_SC_BOTTOM_RIGHT:
        r.src_sc_right = data & 0x3fff;
        r.src_sc_bottom = (data >> 16) & 0x3fff;
        break;
    case ATI_DST_TILE:
        if (!ati_is_r128(s)) {
            r.dst_tile = data & 3;
        }
        break;
    default:
        // Image data sent by the CPU for the 2D engine. Offsets that are not a multiple of 4 are
        // ignored.
        if (addr >= ATI_HOST_DATA0 && addr <= ATI_HOST_DATA_LAST && (addr & 3) == 0) {
            ati_host_data_write(s, (uint32_t)addr, data);
        }
        break;
    }
}

void ati_mm_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    if (addr < ATI_CUR_OFFSET || addr > ATI_CUR_CLR1 + 3) {
        trace_ati_mm_write(size, (uint32_t)addr, ati_reg_name((uint32_t)addr), data & size_mask(size));
    }
    // The data is cut to the access size here, so the register handler can rely on the bytes above
    // it being zero.
    ati_mm_write_reg((ATIVGAState *)opaque, addr, data & size_mask(size), size);
}

const MemoryRegionAccessOps ati_mm_ops = {
    .read = ati_mm_read,
    .write = ati_mm_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// The R100's clock registers as the chip comes up: a 27 MHz reference
// divided by 12 for the pixel clock, whose four dividers give the VGA dot
// clocks (25.0, 28.4 MHz) with a post divider of 8, and engine and memory
// clocks of 166.5 MHz (feedback 74 over reference 12). A driver that finds
// no video BIOS derives its clock figures from these.
void ati_pll_power_on(ATIVGAState *s)
{
    ATIVGARegs &r = s->regs;
    r.clock_cntl_index = 0;
    memset(r.pll, 0, sizeof(r.pll));
    r.pll[ATI_PLL_PPLL_REF_DIV] = 12;
    // Feedback 89 gives 27 * 89 / 12 = 200.25 MHz, and a post divider of 8 makes 25.03 MHz.
    // Divider 1, with 101, gives 227.25 MHz and so 28.4 MHz.
    r.pll[ATI_PLL_PPLL_DIV_0] = 3u << 16 | 89;
    r.pll[ATI_PLL_PPLL_DIV_1] = 3u << 16 | 101;
    r.pll[ATI_PLL_PPLL_DIV_2] = 3u << 16 | 89;
    r.pll[ATI_PLL_PPLL_DIV_3] = 3u << 16 | 89;
    r.pll[ATI_PLL_M_SPLL_REF_FB_DIV] = 74u << 16 | 74u << 8 | 12;
}

void ati_vga_realize(PCIDevice *dev, Error **errp)
{
    ATIVGAState *s = ATI_VGA(dev);
    VGACoreState *vga = &s->vga;
    Object *obj = OBJECT(dev);

    // A model name takes precedence over the device id property. An unknown name gives a warning
    // and leaves dev_id as it was, and the id is then checked like a given one.
    if (s->model) {
        if (!strcmp(s->model, "rage128p")) {
            s->dev_id = PCI_DEVICE_ID_ATI_RAGE128_PF;
        } else if (!strcmp(s->model, "rv100")) {
            s->dev_id = PCI_DEVICE_ID_ATI_RADEON_QY;
        } else {
            warn_report("Unknown ATI VGA model name, using default rage128p");
        }
    }
    if (s->dev_id != PCI_DEVICE_ID_ATI_RAGE128_PF && s->dev_id != PCI_DEVICE_ID_ATI_RADEON_QY) {
        error_setg(errp, "Unknown ATI VGA device id, only 0x5046 and 0x5159 are supported");
        return;
    }
    pci_set_word(dev->config + PCI_DEVICE_ID, s->dev_id);
    if (!ati_is_r128(s)) {
        ati_pll_power_on(s);
    }
    // The Radeon gets at least 16 MiB, with a warning instead of an error. This must come before
    // vga_common_init, which sets up the video memory from vgamem_mb.
    if (s->dev_id == PCI_DEVICE_ID_ATI_RADEON_QY && vga->vgamem_mb < 16) {
        warn_report("Too small video memory for device id");
        vga->vgamem_mb = 16;
    }
    // Zero picks the chip's own size, 64 MiB for the Rage 128 and 128 MiB for the R100; other
    // values must lie between 16 and 256 MiB. The result is written back because the aperture
    // region and ATI_CONFIG_APER_SIZE both use it.
    uint64_t aper = s->linear_aper_sz;
    if (!aper) {
        aper = ati_is_r128(s) ? 64ull << 20 : 128ull << 20;
    } else if (aper > 256ull << 20) {
        error_setg(errp, "x-linear-aper-size is too large (maximum 256 MiB)");
        return;
    } else if (aper < 16ull << 20) {
        error_setg(errp, "x-linear-aper-size is too small (minimum 16 MiB)");
        return;
    }
    s->linear_aper_sz = aper;

    if (!vga_common_init(vga, obj, errp)) {
        return;
    }
    vga_init(vga, obj, pci_address_space(dev), pci_address_space_io(dev), true);
    vga->con = yavo_graphic_console_create(DEVICE(dev), 0, vga->hw_ops, vga);
    // The drawing hooks are installed just when the guest's cursor is to be painted into the
    // frame. Otherwise the cursor goes to the console as an image of its own.
    if (s->cursor_guest_mode) {
        vga->cursor_invalidate = ati_cursor_invalidate;
        vga->cursor_draw_line = ati_cursor_draw_line;
    }

    // The monitor's DDC on a bus of its own.
    s->i2c_bus = i2c_init_bus(DEVICE(dev), "ati-vga.ddc");
    bitbang_i2c_init(&s->bbi2c, s->i2c_bus);
    // 0x50 is the standard DDC address of a monitor's EDID.
    I2cSlave *ddc = i2c_slave_new(TYPE_I2CDDC, 0x50);
    object_property_add_child(obj, "edid", OBJECT(ddc));
    static const struct {
        const char *name;
        size_t offset;
    } edid_props[] = {
        {"xres", offsetof(EdidInfo, prefx)}, {"yres", offsetof(EdidInfo, prefy)},
        {"xmax", offsetof(EdidInfo, maxx)},  {"ymax", offsetof(EdidInfo, maxy)},
        {"refresh_rate", offsetof(EdidInfo, refresh_rate)},
    };
    // Hands the user's display settings to the EDID device by field offset, so each listed field
    // must be a 32-bit value. It has to happen before the device is realized, when it takes up its
    // properties.
    for (const auto &p : edid_props) {
        uint32_t v;
        memcpy(&v, (const uint8_t *)&s->edid_info + p.offset, sizeof(v));
        ydev_prop_set_uint32(DEVICE(ddc), p.name, v);
    }
    if (!i2c_slave_realize_and_unref(ddc, s->i2c_bus, errp)) {
        return;
    }

    memory_region_init_io(&s->mm, obj, &ati_mm_ops, s, "ati.mmregs", ATI_MMREGS_SIZE);
    // The I/O BAR is an alias of the first 256 bytes of the memory BAR, so both reach the same
    // handlers. The index/data pair lies inside it, which opens the rest of the registers to port
    // accesses.
    memory_region_init_alias(&s->io, obj, "ati.io", &s->mm, 0, 0x100);
    memory_region_init(&s->linear_aper, obj, "ati-linear-aperture0", s->linear_aper_sz);
    // Video memory beyond the aperture is not reachable through it.
    if (vga->vram_size > s->linear_aper_sz) {
        memory_region_init_alias(&s->vram_window, obj, "ati-vram-window", &vga->vram_region, 0,
                                 s->linear_aper_sz);
        memory_region_add_subregion(&s->linear_aper, 0, &s->vram_window);
    } else {
        memory_region_add_subregion(&s->linear_aper, 0, &vga->vram_region);
    }

    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->linear_aper);
    pci_register_bar(dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    pci_register_bar(dev, 2, 0, &s->mm);
    // Pin 1 is INTA, the line that ati_vga_update_irq drives.
    dev->config[PCI_INTERRUPT_PIN] = 1;
    timer_init_ns(&s->vblank_timer, YAVO_CLOCK_VIRTUAL, ati_vga_vblank_irq, s);
    // Set once the timer exists. Realize can return early above, and reset and exit test this flag
    // so that they do not touch a timer that was not initialised.
    s->timer_ready = true;
}

void ati_vga_reset(DeviceState *dev)
{
    ATIVGAState *s = ATI_VGA(dev);
    if (s->timer_ready) {
        timer_del(&s->vblank_timer);
    }
    // Brings the interrupt line into step with the registers after the timer has been stopped.
    ati_vga_update_irq(s);
    vga_common_reset(&s->vga);
    s->mode = ATI_MODE_VGA;
    // Drops a transfer of host data that was under way, so that data written after the reset is
    // not taken as its continuation.
    s->host_data = ATIHostDataState{};
}

void ati_vga_exit(PCIDevice *dev)
{
    ATIVGAState *s = ATI_VGA(dev);
    if (s->timer_ready) {
        // The timer is stopped before it is torn down, and the flag is cleared so that a later
        // reset or exit leaves it alone.
        timer_del(&s->vblank_timer);
        timer_deinit(&s->vblank_timer);
        s->timer_ready = false;
    }
    if (s->cursor) {
        cursor_unref(s->cursor);
        s->cursor = nullptr;
    }
    yavo_graphic_console_close(s->vga.con);
}

// Zero for the aperture size means that realize chooses it by chip. The x-pixman default of 3 sets
// both bits, 1 for fill and 2 for blit.
const DeviceProperty ati_vga_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", ATIVGAState, vga.vgamem_mb, 16),
    DEFINE_PROP_STRING("model", ATIVGAState, model),
    DEFINE_PROP_UINT16("x-device-id", ATIVGAState, dev_id, PCI_DEVICE_ID_ATI_RAGE128_PF),
    DEFINE_PROP_BOOL("guest_hwcursor", ATIVGAState, cursor_guest_mode, false),
    DEFINE_PROP_UINT8("x-pixman", ATIVGAState, use_pixman, 3),
    DEFINE_PROP_UINT64("x-linear-aper-size", ATIVGAState, linear_aper_sz, 0),
    DEFINE_PROP_UINT32("xres", ATIVGAState, edid_info.prefx, 0),
    DEFINE_PROP_UINT32("yres", ATIVGAState, edid_info.prefy, 0),
    DEFINE_PROP_UINT32("xmax", ATIVGAState, edid_info.maxx, 0),
    DEFINE_PROP_UINT32("ymax", ATIVGAState, edid_info.maxy, 0),
    DEFINE_PROP_UINT32("refresh_rate", ATIVGAState, edid_info.refresh_rate, 0),
};

void ati_vga_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, ati_vga_reset);
    device_class_set_props(dc, ati_vga_properties);
    object_class_property_set_description(klass, "x-pixman", "Use pixman for: 1: fill, 2: blit");
    dc->hotpluggable = false;
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    k->vendor_id = PCI_VENDOR_ID_ATI;
    // The class carries the Rage 128 id as a default; realize writes the chosen id into the
    // configuration space of the instance.
    k->device_id = PCI_DEVICE_ID_ATI_RAGE128_PF;
    k->realize = ati_vga_realize;
    k->exit = ati_vga_exit;
}

const InterfaceRef ati_vga_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor ati_vga_types[] = {
    {
        .name = TYPE_ATI_VGA,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(ATIVGAState),
        .class_init = ati_vga_class_init,
        .interfaces = ati_vga_interfaces,
    },
};

}  // namespace

DEFINE_TYPES(ati_vga_types)
