// Cirrus Logic GD54xx: extended sequencer, graphics and CRT registers, the
// hidden DAC and palette, banked and linear access to video memory, the
// hardware cursor, and the devices "cirrus-vga" (CLGD5446 on PCI) and
// "isa-cirrus-vga" (CLGD5430 on ISA).
#include <stddef.h>
#include <string.h>

#include "hw/core/loader.h"
#include "hw/core/reset.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/display/cirrus_vga_int.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "ui/console.h"
#include "util/error.h"
#include "util/log.h"
#include "yom/object.h"

namespace {

int cirrus_get_bpp(VGACoreState *vga)
{
    // The cast is valid only while vga is the first member of CirrusVGAState. The other callbacks
    // that receive a VGACoreState and cast it depend on this as well.
    CirrusVGAState *s = (CirrusVGAState *)vga;
    // With bit 0 of SR7 clear the adapter acts as a plain VGA, reported as depth 0.
    // videotovideo_copy tests for that value.
    if (!(s->vga.sr[0x07] & 0x01)) {
        return 0;
    }
    switch (s->vga.sr[0x07] & 0x0e) {
    case 0x02:
    case 0x06:
        // Two SR7 settings share 16-bit storage, and the low half of the hidden DAC register
        // separates 5:5:5 from 5:6:5. Other values are logged and treated as 15.
        switch (s->cirrus_hidden_dac_data & 0x0f) {
        case 0:
            return 15;
        case 1:
            return 16;
        default:
            yavo_log_mask(LOG_GUEST_ERROR, "cirrus: invalid DAC value 0x%x in 16bpp\n",
                          s->cirrus_hidden_dac_data & 0x0f);
            return 15;
        }
    case 0x04:
        return 24;
    case 0x08:
        return 32;
    default:
        return 8;
    }
}

// Sizes are stored minus one, the width in units of eight pixels: CR01 = 0x7f gives 1024.
void cirrus_get_resolution(VGACoreState *s, int *pwidth, int *pheight)
{
    *pwidth = (s->cr[0x01] + 1) * 8;
    // CR07 supplies height bits 8 and 9 from its bits 1 and 6. For 768 lines the stored value is
    // 0x2ff: CR12 holds 0xff and CR07 bit 6, moved up by 3, adds 0x200.
    int height = s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3);
    height = height + 1;
    if (s->cr[0x1a] & 0x01) {
        height *= 2;
    }
    *pheight = height;
}

void cirrus_get_params(VGACoreState *s, VGADisplayParams *p)
{
    p->line_offset = (s->cr[0x13] | ((s->cr[0x1b] & 0x10) << 4)) * 8;
    // Collects a 20-bit start address: 16 bits from CR0C and CR0D, bit 16 from CR1B bit 0, bits 17
    // and 18 from CR1B bits 2 and 3, and bit 19 from CR1D bit 7.
    p->start_addr = (s->cr[0x0c] << 8) | s->cr[0x0d] | ((s->cr[0x1b] & 0x01) << 16) |
                    ((s->cr[0x1b] & 0x0c) << 15) | ((s->cr[0x1d] & 0x80) << 12);
    p->line_compare = s->cr[0x18] | ((s->cr[0x07] & 0x10) << 4) | ((s->cr[0x09] & 0x40) << 3);
    p->hpel = s->ar[0x13];
    p->hpel_split = s->ar[0x10] & 0x20;
}

// Computes where a 32 KiB half of the window at 0xa0000 begins in video memory and how many bytes
// remain there. It must run again after a change to GR09, GR0A or GR0B, and before the mapping is
// rebuilt.
void cirrus_update_bank_ptr(CirrusVGAState *s, unsigned bank_index)
{
    // With GR0B bit 0 set the halves have separate registers, GR09 and GR0A; otherwise GR09 places
    // both.
    uint32_t offset = (s->vga.gr[0x0b] & 0x01) ? s->vga.gr[0x09 + bank_index] : s->vga.gr[0x09];
    // The register counts 16 KiB or 4 KiB steps, so a value of 2 means 0x8000 or 0x2000.
    offset <<= (s->vga.gr[0x0b] & 0x20) ? 14 : 12;
    uint32_t limit = offset < (uint32_t)s->real_vram_size ? s->real_vram_size - offset : 0;
    // In single bank mode the second half continues 32 KiB after the first. If 32 KiB or less
    // remain, nothing is left for it and it is closed.
    if (!(s->vga.gr[0x0b] & 0x01) && bank_index == 1) {
        if (limit > 0x8000) {
            offset += 0x8000;
            limit -= 0x8000;
        } else {
            limit = 0;
        }
    }
    if (limit) {
        s->cirrus_bank_base[bank_index] = offset;
        s->cirrus_bank_limit[bank_index] = limit;
    } else {
        // A closed bank has limit 0, so no offset passes the handlers' test: reads give 0xff and
        // writes are dropped.
        s->cirrus_bank_base[bank_index] = 0;
        s->cirrus_bank_limit[bank_index] = 0;
    }
}

void map_linear_vram_bank(CirrusVGAState *s, unsigned bank)
{
    MemoryRegion *mr = &s->cirrus_bank[bank];
    // Accesses through the alias bypass the handlers, so it is allowed only when they would do
    // nothing special: no CPU data awaited, extended mode on and no address scaling.
    bool enabled = !cirrus_cputovideo_pending(s) && (s->vga.sr[0x07] & 0x01) &&
                   !((s->vga.gr[0x0b] & 0x14) == 0x14) && !(s->vga.gr[0x0b] & 0x02);
    // The alias maps 32 KiB from the bank base, so it is used only when the
    // whole bank lies in the chip's video memory; a bank that ends earlier
    // (or is closed) is served by the window handlers, which stop at its
    // limit.
    if (s->cirrus_bank_limit[bank] < 0x8000 || (uint64_t)s->cirrus_bank_base[bank] + 0x8000 > s->vga.vram_size) {
        enabled = false;
    }
    memory_region_set_enabled(mr, enabled);
    // The offset is updated even while the alias is disabled, so it does not keep an old bank
    // position.
    memory_region_set_alias_offset(mr, s->cirrus_bank_base[bank]);
}

void map_linear_vram(CirrusVGAState *s)
{
    // linear_vram records whether video memory is currently placed in the BAR, so repeated calls
    // do not add the same region twice. Priority 1 puts it above cirrus_linear_io, which remains
    // underneath for when it is withdrawn.
    if (s->is_pci && !s->linear_vram) {
        s->linear_vram = true;
        memory_region_add_subregion_overlap(&s->pci_bar, 0, &s->vga.vram_region, 1);
    }
    map_linear_vram_bank(s, 0);
    map_linear_vram_bank(s, 1);
}

// Reverse of map_linear_vram. With the direct regions gone, accesses fall through to the handlers
// in the low window and, on PCI, in the BAR.
void unmap_linear_vram(CirrusVGAState *s)
{
    if (s->is_pci && s->linear_vram) {
        s->linear_vram = false;
        memory_region_del_subregion(&s->pci_bar, &s->vga.vram_region);
    }
    memory_region_set_enabled(&s->cirrus_bank[0], false);
    memory_region_set_enabled(&s->cirrus_bank[1], false);
}

uint32_t shifted_offset(CirrusVGAState *s, uint32_t off)
{
    // GR0B can scale addresses so that one CPU byte stands for eight pixels: by 16 for 16-bit
    // pixels, by 8 for 8-bit ones. Offset 0x100 becomes 0x1000 or 0x800, and the mask then wraps
    // it into video memory.
    if ((s->vga.gr[0x0b] & 0x14) == 0x14) {
        off <<= 4;
    } else if (s->vga.gr[0x0b] & 0x02) {
        off <<= 3;
    }
    return off & s->cirrus_addr_mask;
}

// Expands one CPU byte into eight pixels, the top bit leftmost. Set bits take the foreground;
// clear bits take the background in mode 5 and leave memory alone in mode 4.
void mem_writeb_mode4and5_8bpp(CirrusVGAState *s, unsigned mode, uint32_t offset, uint32_t mem_value)
{
    for (int x = 0; x < 8; x++) {
        uint32_t a = (offset + x) & s->cirrus_addr_mask;
        if (mem_value & 0x80) {
            s->vga.vram_data[a] = s->cirrus_shadow_gr1;
        } else if (mode == 5) {
            s->vga.vram_data[a] = s->cirrus_shadow_gr0;
        }
        mem_value <<= 1;
    }
    memory_region_set_dirty(&s->vga.vram_region, offset & s->cirrus_addr_mask, 8);
}

void mem_writeb_mode4and5_16bpp(CirrusVGAState *s, unsigned mode, uint32_t offset, uint32_t mem_value)
{
    for (int x = 0; x < 8; x++) {
        // Clearing the low bit keeps both bytes of the pixel under the mask. Their colours come
        // from the shadow for the low byte and from GR11 or GR10 for the high byte.
        uint32_t a = (offset + 2 * x) & s->cirrus_addr_mask & ~1u;
        if (mem_value & 0x80) {
            s->vga.vram_data[a] = s->cirrus_shadow_gr1;
            s->vga.vram_data[a + 1] = s->vga.gr[0x11];
        } else if (mode == 5) {
            s->vga.vram_data[a] = s->cirrus_shadow_gr0;
            s->vga.vram_data[a + 1] = s->vga.gr[0x10];
        }
        mem_value <<= 1;
    }
    memory_region_set_dirty(&s->vga.vram_region, offset & s->cirrus_addr_mask & ~1u, 16);
}

// Common end of banked and linear writes. The address has already been wrapped by shifted_offset,
// so it can index video memory directly.
void write_video_byte(CirrusVGAState *s, uint32_t addr, uint8_t val, unsigned dirty_len)
{
    unsigned mode = s->vga.gr[0x05] & 0x7;
    // Expansion needs both write mode 4 or 5 and GR0B bit 2; otherwise the byte is stored as it
    // is.
    if (mode < 4 || mode > 5 || !(s->vga.gr[0x0b] & 0x04)) {
        s->vga.vram_data[addr] = val;
        uint32_t len = dirty_len;
        // Near the end of memory the dirty run is shortened, because the banked path asks for 8
        // bytes even though one was written.
        if (addr + len > s->vga.vram_size) {
            len = s->vga.vram_size - addr;
        }
        memory_region_set_dirty(&s->vga.vram_region, addr, len);
    } else if ((s->vga.gr[0x0b] & 0x14) != 0x14) {
        mem_writeb_mode4and5_8bpp(s, mode, addr, val);
    } else {
        mem_writeb_mode4and5_16bpp(s, mode, addr, val);
    }
}

uint64_t cirrus_vga_mem_read(void *opaque, hwaddr addr, unsigned)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    addr &= 0x1ffff;
    // Outside extended mode the whole window, with its planes and text modes, belongs to the plain
    // VGA code.
    if (!(s->vga.sr[0x07] & 0x01)) {
        return vga_mem_readb(&s->vga, addr);
    }
    if (addr < 0x10000) {
        // Bit 15 selects the bank: window offset 0x9000 is bank 1, offset 0x1000.
        unsigned bank = (unsigned)(addr >> 15);
        uint32_t off = addr & 0x7fff;
        if (off < s->cirrus_bank_limit[bank]) {
            return s->vga.vram_data[shifted_offset(s, s->cirrus_bank_base[bank] + off)];
        }
        return 0xff;
    }
    if (addr >= 0x18000 && addr < 0x18100) {
        // The blit registers appear at window offset 0x18000 when SR17 has bit 2 set and bit 6
        // clear. With both set they sit at the end of the linear area instead, handled by
        // cirrus_linear_read.
        if ((s->vga.sr[0x17] & 0x44) == 0x04) {
            return cirrus_mmio_blt_read(s, addr & 0xff);
        }
        return 0xff;
    }
    yavo_log_mask(LOG_GUEST_ERROR, "cirrus: mem_readb 0x%016llx\n", (unsigned long long)addr);
    return 0xff;
}

void cirrus_vga_mem_write(void *opaque, hwaddr addr, uint64_t mem_value, unsigned)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    addr &= 0x1ffff;
    if (!(s->vga.sr[0x07] & 0x01)) {
        vga_mem_writeb(&s->vga, addr, (uint32_t)mem_value);
        return;
    }
    if (addr < 0x10000) {
        // While a blit waits for data, a write anywhere in these 64 KiB supplies its next byte.
        // The address is ignored, so this comes before the bank limit test.
        if (cirrus_cputovideo_pending(s)) {
            cirrus_bitblt_cputovideo_write(s, (uint8_t)mem_value);
            return;
        }
        unsigned bank = (unsigned)(addr >> 15);
        uint32_t off = addr & 0x7fff;
        if (off < s->cirrus_bank_limit[bank]) {
            write_video_byte(s, shifted_offset(s, s->cirrus_bank_base[bank] + off), (uint8_t)mem_value, 8);
        }
        return;
    }
    if (addr >= 0x18000 && addr < 0x18100) {
        if ((s->vga.sr[0x17] & 0x44) == 0x04) {
            cirrus_mmio_blt_write(s, addr & 0xff, (uint8_t)mem_value);
        }
        return;
    }
    yavo_log_mask(LOG_GUEST_ERROR, "cirrus: mem_writeb 0x%016llx value 0x%02llx\n", (unsigned long long)addr,
                  (unsigned long long)mem_value);
}

// The handlers ignore the size argument and deal with a single byte, which is why the implemented
// access size is limited to 1.
const MemoryRegionAccessOps cirrus_vga_mem_ops = {
    .read = cirrus_vga_mem_read,
    .write = cirrus_vga_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

uint64_t cirrus_linear_read(void *opaque, hwaddr addr, unsigned)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    uint32_t a = (uint32_t)addr & s->cirrus_addr_mask;
    // With both SR17 bits set, the last 256 bytes of the chip's memory turn into blit registers.
    // For 4 MiB that is 0x3fff00 upwards, where the masked address has each bit of
    // linear_mmio_mask set.
    if ((s->vga.sr[0x17] & 0x44) == 0x44 && (a & s->linear_mmio_mask) == s->linear_mmio_mask) {
        return cirrus_mmio_blt_read(s, a & 0xff);
    }
    return s->vga.vram_data[shifted_offset(s, a)];
}

void cirrus_linear_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    uint32_t a = (uint32_t)addr & s->cirrus_addr_mask;
    // The register test precedes the CPU data test, so a guest can still write GR31 through this
    // area to abandon a transfer that is waiting for bytes.
    if ((s->vga.sr[0x17] & 0x44) == 0x44 && (a & s->linear_mmio_mask) == s->linear_mmio_mask) {
        cirrus_mmio_blt_write(s, a & 0xff, (uint8_t)val);
    } else if (cirrus_cputovideo_pending(s)) {
        cirrus_bitblt_cputovideo_write(s, (uint8_t)val);
    } else {
        write_video_byte(s, shifted_offset(s, a), (uint8_t)val, 1);
    }
}

const MemoryRegionAccessOps cirrus_linear_io_ops = {
    .read = cirrus_linear_read,
    .write = cirrus_linear_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

uint64_t cirrus_linear_bitblt_read(void *, hwaddr, unsigned)
{
    yavo_log_mask(LOG_UNIMP, "cirrus: linear bitblt is not implemented\n");
    return 0xff;
}

void cirrus_linear_bitblt_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    // This region works purely as a data port: the offset is ignored, and a byte that arrives with
    // no transfer waiting is dropped.
    if (cirrus_cputovideo_pending(s)) {
        cirrus_bitblt_cputovideo_write(s, (uint8_t)val);
    }
}

const MemoryRegionAccessOps cirrus_linear_bitblt_io_ops = {
    .read = cirrus_linear_bitblt_read,
    .write = cirrus_linear_bitblt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

uint8_t sr_read(CirrusVGAState *s, unsigned index)
{
    switch (index) {
    case 0x00 ... 0x04:
    case 0x05 ... 0x0f:
    case 0x12 ... 0x1f:
        return s->vga.sr[index];
    // The cursor position registers answer at eight indices spaced 0x20 apart. The upper index
    // bits carry position bits when writing and make no difference when reading.
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xb0: case 0xd0: case 0xf0:
        return s->vga.sr[0x10];
    case 0x11: case 0x31: case 0x51: case 0x71: case 0x91: case 0xb1: case 0xd1: case 0xf1:
        return s->vga.sr[0x11];
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "cirrus: inport sr_index 0x%02x\n", index);
        return 0xff;
    }
}

void sr_write(CirrusVGAState *s, unsigned index, uint8_t val)
{
    switch (index) {
    case 0x00 ... 0x04:
        s->vga.sr[index] = val & sr_mask[index];
        // SR1 takes part in the display timing, so the retrace estimate is computed afresh after
        // it changes.
        if (index == 1) {
            s->vga.update_retrace_info(&s->vga);
        }
        break;
    case 0x05:
        yavo_log_mask(LOG_GUEST_ERROR, "cirrus: outport sr_index 0x%02x, sr_value 0x%02x\n", index, val);
        break;
    case 0x06:
        // The guest unlocks the extensions by writing a value whose masked bits equal 0x12 and
        // reads 0x12 back; anything else reads 0x0f. 0x92 & 0x17 is 0x12 and unlocks, 0x13 does
        // not.
        s->vga.sr[index] = (val & 0x17) == 0x12 ? 0x12 : 0x0f;
        break;
    case 0x07:
        s->vga.sr[index] = val;
        // Bit 0 of SR7 decides whether the banks may be mapped directly, so the memory map is
        // revised at once.
        cirrus_update_memory_access(s);
        break;
    case 0x08 ... 0x0f:
    case 0x13 ... 0x16:
    case 0x18 ... 0x1f:
        s->vga.sr[index] = val;
        break;
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xb0: case 0xd0: case 0xf0:
        s->vga.sr[0x10] = val;
        // The position has 11 bits, the low three taken from the index used. Index 0x70 with value
        // 0x10 gives 0x80 | 3 = 131.
        s->vga.hw_cursor_x = (val << 3) | (index >> 5);
        break;
    case 0x11: case 0x31: case 0x51: case 0x71: case 0x91: case 0xb1: case 0xd1: case 0xf1:
        s->vga.sr[0x11] = val;
        s->vga.hw_cursor_y = (val << 3) | (index >> 5);
        break;
    case 0x12:
        s->vga.sr[0x12] = val;
        s->vga.force_shadow = val & 0x01;
        break;
    case 0x17:
        // Bits 3 to 5 are read-only to the guest and keep the bus type set by cirrus_reset. The
        // writable bits 2 and 6 place the blit registers, hence the new mapping below.
        s->vga.sr[0x17] = (s->vga.sr[0x17] & 0x38) | (val & 0xc7);
        cirrus_update_memory_access(s);
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "cirrus: outport sr_index 0x%02x, sr_value 0x%02x\n", index, val);
        break;
    }
}

uint8_t gr_read(CirrusVGAState *s, unsigned index)
{
    // The first two registers are answered from their shadows, because the guest expects all eight
    // bits back while gr holds four.
    switch (index) {
    case 0x00:
        return s->cirrus_shadow_gr0;
    case 0x01:
        return s->cirrus_shadow_gr1;
    }
    if (index < 0x3a) {
        return s->vga.gr[index];
    }
    yavo_log_mask(LOG_GUEST_ERROR, "cirrus: inport gr_index 0x%02x\n", index);
    return 0xff;
}

uint8_t cr_read(CirrusVGAState *s, unsigned index)
{
    switch (index) {
    case 0x00 ... 0x1d:
    case 0x22:
    case 0x25:
    case 0x27:
        return s->vga.cr[index];
    // CR24 and CR26 are not stored: they expose the attribute controller's flip-flop, in bit 7,
    // and its current index.
    case 0x24:
        return (uint8_t)(s->vga.ar_flip_flop << 7);
    case 0x26:
        return s->vga.ar_index & 0x3f;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "cirrus: inport cr_index 0x%02x\n", index);
        return 0xff;
    }
}

void cr_write(CirrusVGAState *s, unsigned index, uint8_t val)
{
    switch (index) {
    case 0x00 ... 0x18:
        // CR11 bit 7 protects CR00 to CR07. Bit 4 of CR07 stays writable because it is bit 8 of
        // the line compare, so writing 0xff over 0x00 stores 0x10.
        if ((s->vga.cr[0x11] & 0x80) && index <= 7) {
            if (index == 7) {
                s->vga.cr[7] = (s->vga.cr[7] & ~0x10) | (val & 0x10);
            }
            return;
        }
        s->vga.cr[index] = val;
        // These registers affect timing, so the retrace information is refreshed after the new
        // value is in place.
        switch (index) {
        case 0x00: case 0x04: case 0x05: case 0x06: case 0x07: case 0x11: case 0x17:
            s->vga.update_retrace_info(&s->vga);
            break;
        }
        break;
    case 0x19 ... 0x1d:
        s->vga.cr[index] = val;
        break;
    // Writes to these indices are discarded without a log entry.
    case 0x22:
    case 0x24:
    case 0x26:
    case 0x27:
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "cirrus: outport cr_index 0x%02x, cr_value 0x%02x\n", index, val);
        break;
    }
}

uint8_t *dac_palette_entry(CirrusVGAState *s, uint8_t index)
{
    // SR12 bit 1 switches the DAC ports to the hidden palette. It has 16 entries, so the index
    // wraps, and 0x1f reaches entry 15, which the cursor uses as a colour.
    if (s->vga.sr[0x12] & 0x02) {
        return &s->cirrus_hidden_palette[(index & 0x0f) * 3];
    }
    return &s->vga.palette[index * 3];
}

// The Cirrus extensions of the VGA ports: its sequencer, graphics and CRT
// registers, the hidden DAC register and the hidden palette; every other
// port is the plain VGA one.
uint64_t cirrus_vga_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    CirrusVGAState *c = (CirrusVGAState *)opaque;
    VGACoreState *s = &c->vga;
    // The region begins at port 0x3b0, so offset 0x15 is port 0x3c5. cirrus_mmio_read prepares its
    // offsets to suit this addition.
    uint32_t port = (uint32_t)addr + 0x3b0;
    if (vga_ioport_invalid(s, port)) {
        return 0xff;
    }
    switch (port) {
    case 0x3c5:
        return sr_read(c, s->sr_index);
    case 0x3c6:
        // The hidden DAC register shares port 0x3c6. Four reads return 0xff while the counter
        // climbs from 0 to 4, and the next one returns the register and starts the count again.
        if (c->cirrus_hidden_dac_lockindex == 4) {
            c->cirrus_hidden_dac_lockindex = 0;
            return c->cirrus_hidden_dac_data;
        }
        c->cirrus_hidden_dac_lockindex++;
        return 0xff;
    case 0x3c8:
        // Reading the palette write index also clears the count, giving the guest a known starting
        // point.
        c->cirrus_hidden_dac_lockindex = 0;
        return s->dac_write_index;
    case 0x3c9: {
        uint8_t v = dac_palette_entry(c, s->dac_read_index)[s->dac_sub_index];
        // An entry is read as three bytes; after the third the index moves to the next entry.
        if (++s->dac_sub_index == 3) {
            s->dac_sub_index = 0;
            s->dac_read_index++;
        }
        return v;
    }
    case 0x3cf:
        return gr_read(c, s->gr_index);
    case 0x3b5:
    case 0x3d5:
        return cr_read(c, s->cr_index);
    default:
        return vga_ioport_read(s, port);
    }
}

void cirrus_vga_ioport_write(void *opaque, hwaddr addr, uint64_t value, unsigned)
{
    CirrusVGAState *c = (CirrusVGAState *)opaque;
    VGACoreState *s = &c->vga;
    uint32_t port = (uint32_t)addr + 0x3b0;
    uint8_t val = (uint8_t)value;
    if (vga_ioport_invalid(s, port)) {
        return;
    }
    switch (port) {
    case 0x3c4:
        s->sr_index = val;
        break;
    case 0x3c5:
        sr_write(c, s->sr_index, val);
        break;
    case 0x3c6:
        // A write reaches the hidden register only straight after four counted reads. The count
        // restarts after a write in either case, so a second write needs the reads again.
        if (c->cirrus_hidden_dac_lockindex == 4) {
            c->cirrus_hidden_dac_data = val;
        }
        c->cirrus_hidden_dac_lockindex = 0;
        break;
    case 0x3c9:
        // Components collect in dac_cache and are copied together on the third write, so a
        // half-written colour does not reach the palette.
        s->dac_cache[s->dac_sub_index] = val;
        if (++s->dac_sub_index == 3) {
            memcpy(dac_palette_entry(c, s->dac_write_index), s->dac_cache, 3);
            s->dac_sub_index = 0;
            s->dac_write_index++;
        }
        break;
    case 0x3ce:
        s->gr_index = val;
        break;
    case 0x3cf:
        cirrus_vga_write_gr(c, s->gr_index, val);
        break;
    case 0x3b5:
    case 0x3d5:
        cr_write(c, s->cr_index, val);
        break;
    default:
        vga_ioport_write(s, port, val);
        break;
    }
}

const MemoryRegionAccessOps cirrus_vga_io_ops = {
    .read = cirrus_vga_ioport_read,
    .write = cirrus_vga_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

uint64_t cirrus_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    // Offsets from 0x100 are the blit registers; lower ones are the VGA ports from 0x3c0. Adding
    // 0x10 makes up for the port handler's base of 0x3b0: offset 5 becomes 0x15, port 0x3c5.
    if (addr >= 0x100) {
        return cirrus_mmio_blt_read(s, (unsigned)(addr - 0x100));
    }
    return cirrus_vga_ioport_read(s, addr + 0x10, size);
}

void cirrus_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    if (addr >= 0x100) {
        cirrus_mmio_blt_write(s, (unsigned)(addr - 0x100), (uint8_t)val);
    } else {
        cirrus_vga_ioport_write(s, addr + 0x10, val, size);
    }
}

const MemoryRegionAccessOps cirrus_mmio_io_ops = {
    .read = cirrus_mmio_read,
    .write = cirrus_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

// Hardware cursor.
const uint8_t *cursor_pattern(CirrusVGAState *s)
{
    // Cursor patterns occupy the last 16 KiB of the chip's own memory, which may be smaller than
    // the memory allocated for the device.
    uint32_t base = (uint32_t)s->real_vram_size - 16384;
    if (s->vga.sr[0x12] & 0x04) {
        // A 64x64 pattern takes 1 KiB, so the low two bits of the number are dropped: 5 selects
        // the same pattern as 4. A 32x32 pattern takes 256 bytes, and numbers up to 63 fill the 16
        // KiB exactly.
        base += (s->vga.sr[0x13] & 0x3c) * 256;
    } else {
        base += (s->vga.sr[0x13] & 0x3f) * 256;
    }
    return s->vga.vram_data + base;
}

// The two sizes store their planes differently. At 64 each line has 8 bytes of one plane followed
// by 8 of the other; at 32 the second plane starts 128 bytes after the first.
// cirrus_cursor_draw_line must follow the same layout.
bool cursor_line_empty(CirrusVGAState *s, const uint8_t *src, int line)
{
    if (s->vga.sr[0x12] & 0x04) {
        for (int i = 0; i < 16; i++) {
            if (src[line * 16 + i]) return false;
        }
        return true;
    }
    for (int i = 0; i < 4; i++) {
        if (src[line * 4 + i] || src[128 + line * 4 + i]) return false;
    }
    return true;
}

void cirrus_cursor_invalidate(VGACoreState *vga)
{
    CirrusVGAState *s = (CirrusVGAState *)vga;
    // Size 0 stands for a disabled cursor, so switching it on or off counts as a change just as
    // moving it does.
    int size = !(s->vga.sr[0x12] & 0x01) ? 0 : ((s->vga.sr[0x12] & 0x04) ? 64 : 32);
    if (size == s->last_hw_cursor_size && s->vga.hw_cursor_x == s->last_hw_cursor_x &&
        s->vga.hw_cursor_y == s->last_hw_cursor_y) {
        return;
    }
    // The lines of the old cursor are redrawn before the saved position is overwritten; afterwards
    // there would be no record of where it had been.
    if (s->last_hw_cursor_size) {
        vga_invalidate_scanlines(&s->vga, s->last_hw_cursor_y + s->last_hw_cursor_y_start,
                                 s->last_hw_cursor_y + s->last_hw_cursor_y_end);
    }
    s->last_hw_cursor_size = size;
    s->last_hw_cursor_x = s->vga.hw_cursor_x;
    s->last_hw_cursor_y = s->vga.hw_cursor_y;
    const uint8_t *src = cursor_pattern(s);
    int lines = (s->vga.sr[0x12] & 0x04) ? 64 : 32;
    // Finds the first and last lines with any set bits, so that empty lines above and below the
    // shape need no redraw. An empty pattern leaves the range 0 to 0.
    int start = -1, end = 0;
    for (int y = 0; y < lines; y++) {
        if (!cursor_line_empty(s, src, y)) {
            if (start < 0) start = y;
            end = y + 1;
        }
    }
    s->last_hw_cursor_y_start = start < 0 ? 0 : start;
    s->last_hw_cursor_y_end = end;
    if (size) {
        vga_invalidate_scanlines(&s->vga, s->vga.hw_cursor_y + s->last_hw_cursor_y_start,
                                 s->vga.hw_cursor_y + s->last_hw_cursor_y_end);
    }
}

uint32_t cursor_colour(CirrusVGAState *s, int entry)
{
    const uint8_t *p = &s->cirrus_hidden_palette[entry * 3];
    // Widens six bits to eight by shifting up two and copying the lowest bit into the gap: 0x3f
    // becomes 0xff and 0x20 becomes 0x80.
    auto widen = [](uint8_t c) { c &= 0x3f; return (uint32_t)((c << 2) | ((c & 1) ? 3 : 0)); };
    return widen(p[0]) << 16 | widen(p[1]) << 8 | widen(p[2]);
}

void cirrus_cursor_draw_line(VGACoreState *vga, uint8_t *d1, int scr_y)
{
    CirrusVGAState *s = (CirrusVGAState *)vga;
    if (!(s->vga.sr[0x12] & 0x01)) {
        return;
    }
    // The cursor is square, so h also serves as its width and as the choice of pattern layout
    // below.
    int h = (s->vga.sr[0x12] & 0x04) ? 64 : 32;
    if (scr_y < s->vga.hw_cursor_y || scr_y >= s->vga.hw_cursor_y + h) {
        return;
    }
    const uint8_t *src = cursor_pattern(s);
    int line = scr_y - s->vga.hw_cursor_y;
    if (cursor_line_empty(s, src, line)) {
        return;
    }
    int width = s->vga.last_scr_width;
    if (s->vga.hw_cursor_x >= width) {
        return;
    }
    // Cuts the cursor at the right edge of the screen: at column 1000 of 1024, 24 pixels are
    // drawn.
    int w = width - s->vga.hw_cursor_x < h ? width - s->vga.hw_cursor_x : h;
    uint32_t *d = (uint32_t *)d1 + s->vga.hw_cursor_x;
    uint32_t colour0 = cursor_colour(s, 0), colour1 = cursor_colour(s, 15);
    for (int x = 0; x < w; x++) {
        // The top bit of a byte is the leftmost pixel, so x = 10 is bit 5 of byte 1.
        int byte = x >> 3, bit = 7 - (x & 7);
        unsigned p0, p1;
        if (h == 64) {
            p0 = (src[line * 16 + byte] >> bit) & 1;
            p1 = (src[line * 16 + 8 + byte] >> bit) & 1;
        } else {
            p0 = (src[line * 4 + byte] >> bit) & 1;
            p1 = (src[128 + line * 4 + byte] >> bit) & 1;
        }
        // Plane bits 00 have no case and leave the screen pixel as it is, 01 inverts it, 10 takes
        // hidden palette entry 0 and 11 takes entry 15.
        switch (p0 | p1 << 1) {
        case 1:
            d[x] ^= 0x00ffffff;
            break;
        case 2:
            d[x] = colour0;
            break;
        case 3:
            d[x] = colour1;
            break;
        }
    }
}

void cirrus_reset(void *opaque)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    // The common reset comes first so that the Cirrus values below are set on top of it.
    vga_common_reset(&s->vga);
    unmap_linear_vram(s);
    s->vga.sr[0x06] = 0x0f;
    if (s->device_id == CIRRUS_ID_CLGD5446) {
        s->vga.sr[0x1f] = 0x2d;
        s->vga.gr[0x18] = 0x0f;
        s->vga.sr[0x0f] = 0x98;
        s->vga.sr[0x17] = 0x20;
        s->vga.sr[0x15] = 0x04;
    } else {
        s->vga.sr[0x1f] = 0x22;
        s->vga.sr[0x0f] = 0x18;
        // On ISA the read-only bits of SR17 report the bus type chosen in cirrus_init_common;
        // later guest writes keep them.
        s->vga.sr[0x17] = (uint8_t)s->bus_type;
        s->vga.sr[0x15] = 0x03;
    }
    s->vga.cr[0x27] = (uint8_t)s->device_id;
    // The value 5 is past the unlocking count of 4, so the hidden DAC stays locked until the guest
    // reads 0x3c8 or writes 0x3c6.
    s->cirrus_hidden_dac_lockindex = 5;
    s->cirrus_hidden_dac_data = 0;
    s->cirrus_shadow_gr0 = s->cirrus_shadow_gr1 = 0;
    s->cirrus_srcptr = s->cirrus_srcptr_end = 0;
    s->cirrus_srccounter = 0;
    // The bank positions are derived from the GR registers and must be computed again once those
    // have been reset.
    cirrus_update_bank_ptr(s, 0);
    cirrus_update_bank_ptr(s, 1);
    // Makes the next cursor check treat the cursor as not drawn, so it does not redraw lines from
    // before the reset.
    s->last_hw_cursor_size = 0;
}

int cirrus_post_load(void *opaque, int)
{
    CirrusVGAState *s = (CirrusVGAState *)opaque;
    // The saved register array starts at GR02, so the first two entries are rebuilt here from
    // their shadows.
    s->vga.gr[0x00] = s->cirrus_shadow_gr0 & 0x0f;
    s->vga.gr[0x01] = s->cirrus_shadow_gr1 & 0x0f;
    // The engine is idle after a load.
    s->cirrus_srcptr = s->cirrus_srcptr_end = 0;
    s->cirrus_srccounter = 0;
    // Bank positions come before the mapping, which reads them to place the aliases.
    cirrus_update_bank_ptr(s, 0);
    cirrus_update_bank_ptr(s, 1);
    cirrus_update_memory_access(s);
    s->vga.display_mode = -1;
    return 0;
}

// Takes the size from the member itself, so the table follows the structure if a field's type
// changes; the vmstate type must then be changed to match.
#define V(name, field, type)                                                                                 \
    vmstate_field(name, offsetof(CirrusVGAState, field), sizeof(((CirrusVGAState *)0)->field), type)
// Describes an array of n single bytes, with n written out at each use rather than taken from the
// member.
#define VB(name, field, n)                                                                                   \
    vmstate_field(name, offsetof(CirrusVGAState, field), sizeof(uint8_t), &vmstate_info_uint8, VMS_ARRAY, 0, n)

// The array of GR registers is saved from its third element, 254 entries long, since the two
// shadows before it carry the full values of GR00 and GR01. Blit transfer fields and bank
// positions are left out because cirrus_post_load resets or recomputes them.
const SavedStateField vmstate_cirrus_vga_fields[] = {
    V("vga.latch", vga.latch, &vmstate_info_uint32),
    V("vga.sr_index", vga.sr_index, &vmstate_info_uint8),
    VB("vga.sr", vga.sr, 256),
    V("vga.gr_index", vga.gr_index, &vmstate_info_uint8),
    V("cirrus_shadow_gr0", cirrus_shadow_gr0, &vmstate_info_uint8),
    V("cirrus_shadow_gr1", cirrus_shadow_gr1, &vmstate_info_uint8),
    vmstate_field("vga.gr", offsetof(CirrusVGAState, vga.gr) + 2, sizeof(uint8_t), &vmstate_info_uint8, VMS_ARRAY,
                  0, 254),
    V("vga.ar_index", vga.ar_index, &vmstate_info_uint8),
    VB("vga.ar", vga.ar, 21),
    V("vga.ar_flip_flop", vga.ar_flip_flop, &vmstate_info_int32),
    V("vga.cr_index", vga.cr_index, &vmstate_info_uint8),
    VB("vga.cr", vga.cr, 256),
    V("vga.msr", vga.msr, &vmstate_info_uint8),
    V("vga.fcr", vga.fcr, &vmstate_info_uint8),
    V("vga.st00", vga.st00, &vmstate_info_uint8),
    V("vga.st01", vga.st01, &vmstate_info_uint8),
    V("vga.dac_state", vga.dac_state, &vmstate_info_uint8),
    V("vga.dac_sub_index", vga.dac_sub_index, &vmstate_info_uint8),
    V("vga.dac_read_index", vga.dac_read_index, &vmstate_info_uint8),
    V("vga.dac_write_index", vga.dac_write_index, &vmstate_info_uint8),
    VB("vga.dac_cache", vga.dac_cache, 3),
    VB("vga.palette", vga.palette, 768),
    V("vga.bank_offset", vga.bank_offset, &vmstate_info_int32),
    V("cirrus_hidden_dac_lockindex", cirrus_hidden_dac_lockindex, &vmstate_info_uint8),
    V("cirrus_hidden_dac_data", cirrus_hidden_dac_data, &vmstate_info_uint8),
    V("vga.hw_cursor_x", vga.hw_cursor_x, &vmstate_info_int32),
    V("vga.hw_cursor_y", vga.hw_cursor_y, &vmstate_info_int32),
    vmstate_end_of_fields(),
};

#undef V
#undef VB

}  // namespace

// Shared by both devices, which embed it in their own descriptions. A change here alters the saved
// state of the PCI and the ISA adapter alike.
const SavedStateDescription vmstate_cirrus_vga = {
    .name = "cirrus_vga",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = cirrus_post_load,
    .fields = vmstate_cirrus_vga_fields,
};

// Chooses between direct mapping and the handlers. It has to be called after a change to anything
// it tests: SR07, SR17, GR05, GR0B, the bank positions or the state of a CPU transfer.
void cirrus_update_memory_access(CirrusVGAState *s)
{
    // Groups the region changes so that they take effect together at the commit, without exposing
    // a half-changed map.
    memory_region_transaction_begin();
    bool direct = !((s->vga.sr[0x17] & 0x44) == 0x44) && !cirrus_cputovideo_pending(s) &&
                  !((s->vga.gr[0x0b] & 0x14) == 0x14) && !(s->vga.gr[0x0b] & 0x02);
    unsigned mode = s->vga.gr[0x05] & 0x7;
    // In these write modes a byte is expanded into eight pixels, which a direct mapping could not
    // do.
    if ((mode == 4 || mode == 5) && (s->vga.gr[0x0b] & 0x04)) {
        direct = false;
    }
    if (direct) {
        map_linear_vram(s);
    } else {
        unmap_linear_vram(s);
    }
    memory_region_transaction_commit();
}

// The single place where guest writes change GR registers, reached from port 0x3cf and from both
// forms of the blit register window.
void cirrus_vga_write_gr(CirrusVGAState *s, unsigned reg_index, int reg_value)
{
    uint8_t v = (uint8_t)reg_value;
    uint8_t *gr = s->vga.gr;
    switch (reg_index) {
    case 0x00:
        // The plain VGA code uses these registers as four-bit values, while Cirrus colour
        // expansion needs all eight bits, so both forms are kept.
        s->cirrus_shadow_gr0 = v;
        gr[0x00] = v & 0x0f;
        break;
    case 0x01:
        s->cirrus_shadow_gr1 = v;
        gr[0x01] = v & 0x0f;
        break;
    case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: case 0x08:
        gr[reg_index] = v & gr_mask[reg_index];
        break;
    case 0x05:
        gr[0x05] = v & 0x7f;
        cirrus_update_memory_access(s);
        break;
    case 0x09:
    case 0x0a:
    case 0x0b:
        gr[reg_index] = v;
        // Both banks are recomputed because GR09 and GR0B can affect either one, and this has to
        // happen before the mapping reads the results.
        cirrus_update_bank_ptr(s, 0);
        cirrus_update_bank_ptr(s, 1);
        cirrus_update_memory_access(s);
        break;
    case 0x10 ... 0x15:
    case 0x20: case 0x22: case 0x24: case 0x26: case 0x28: case 0x29: case 0x2c: case 0x2d: case 0x2f:
    case 0x30: case 0x32: case 0x33: case 0x34: case 0x35: case 0x38: case 0x39:
        gr[reg_index] = v;
        break;
    case 0x21: case 0x23: case 0x25: case 0x27:
        // High parts of the width, height and pitches. Five bits here make 13-bit values, so a
        // width reaches at most 0x1fff + 1 = 8192.
        gr[reg_index] = v & 0x1f;
        break;
    case 0x2a:
        // Six bits limit the address to 22 bits, or 4 MiB.
        gr[0x2a] = v & 0x3f;
        // With bit 7 of GR31 set, writing the top destination byte starts the blit, so a guest
        // must write this register last.
        if (gr[0x31] & 0x80) {
            cirrus_bitblt_start(s);
        }
        break;
    case 0x2e:
        gr[0x2e] = v & 0x3f;
        break;
    case 0x31: {
        // The old value is kept to detect edges. The new one is stored before acting, because
        // starting and resetting both modify GR31 themselves.
        uint8_t old = gr[0x31];
        gr[0x31] = v;
        // Bit 2 falling from 1 to 0 resets the engine and takes priority over a start in the same
        // write. Writing bit 1 again while it is still set does not start a second blit.
        if ((old & 0x04) && !(v & 0x04)) {
            cirrus_bitblt_reset(s);
        } else if (!(old & 0x02) && (v & 0x02)) {
            cirrus_bitblt_start(s);
        }
        break;
    }
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "cirrus: outport gr_index 0x%02x, gr_value 0x%02x\n", reg_index, v);
        break;
    }
}

bool cirrus_check_vgamem(CirrusVGAState *s, Error **errp)
{
    uint32_t mb = s->vga.vgamem_mb;
    // Each accepted size is at least as large as the 4 MiB the biggest chip model addresses, so
    // masked addresses stay inside the allocation.
    if (mb != 4 && mb != 8 && mb != 16) {
        error_setg(errp, "Invalid cirrus_vga ram size '%u'", mb);
        return false;
    }
    return true;
}

// Must follow vga_common_init, since the bank aliases created here refer to the video memory
// region in vga. The caller supplies the address spaces, which is how PCI and ISA share this code.
void cirrus_init_common(CirrusVGAState *s, Object *owner, int device_id, bool is_pci,
                        MemoryRegion *system_memory, MemoryRegion *system_io)
{
    static bool inited;
    // The raster table is shared by all adapters and needs filling once per process.
    if (!inited) {
        inited = true;
        cirrus_blit_init_tables();
    }
    s->device_id = device_id;
    s->bus_type = is_pci ? 0x20 : 0x38;
    s->is_pci = is_pci;
    // Covers ports 0x3b0 to 0x3df, both the monochrome and the colour positions of the CRT
    // registers.
    memory_region_init_io(&s->cirrus_vga_io, owner, &cirrus_vga_io_ops, s, "cirrus-io", 0x30);
    memory_region_set_flush_coalesced(&s->cirrus_vga_io);
    memory_region_add_subregion(system_io, 0x3b0, &s->cirrus_vga_io);

    // The container holds the handler region with the bank aliases above it at priority 1.
    // Enabling an alias hides 32 KiB of the handlers; disabling it uncovers them again.
    memory_region_init(&s->low_mem_container, owner, "cirrus-lowmem-container", 0x20000);
    memory_region_init_io(&s->low_mem, owner, &cirrus_vga_mem_ops, s, "cirrus-low-memory", 0x20000);
    memory_region_add_subregion(&s->low_mem_container, 0, &s->low_mem);
    for (unsigned i = 0; i < 2; i++) {
        static const char *const names[] = {"vga.bank0", "vga.bank1"};
        memory_region_init_alias(&s->cirrus_bank[i], owner, names[i], &s->vga.vram_region, 0, 0x8000);
        memory_region_set_enabled(&s->cirrus_bank[i], false);
        memory_region_add_subregion_overlap(&s->low_mem_container, i * 0x8000, &s->cirrus_bank[i], 1);
    }
    memory_region_add_subregion_overlap(system_memory, 0xa0000, &s->low_mem_container, 1);
    memory_region_set_coalescing(&s->low_mem);

    memory_region_init_io(&s->cirrus_linear_io, owner, &cirrus_linear_io_ops, s, "cirrus-linear-io",
                          (uint64_t)s->vga.vgamem_mb << 20);
    memory_region_set_flush_coalesced(&s->cirrus_linear_io);
    memory_region_init_io(&s->cirrus_linear_bitblt_io, owner, &cirrus_linear_bitblt_io_ops, s,
                          "cirrus-bitblt-mmio", 0x400000);
    memory_region_set_flush_coalesced(&s->cirrus_linear_bitblt_io);
    memory_region_init_io(&s->cirrus_mmio_io, owner, &cirrus_mmio_io_ops, s, "cirrus-mmio", 0x1000);
    memory_region_set_flush_coalesced(&s->cirrus_mmio_io);

    // The chip model fixes this size whatever vgamem_mb says. It has to be a power of two, as the
    // address mask is the size minus one: 0x3fffff or 0x1fffff.
    s->real_vram_size = device_id == CIRRUS_ID_CLGD5446 ? 0x400000 : 0x200000;
    s->cirrus_addr_mask = (uint32_t)s->real_vram_size - 1;
    // Leaves out the low eight bits, giving 0x3fff00 for 4 MiB, so a match means the last 256
    // bytes.
    s->linear_mmio_mask = s->cirrus_addr_mask - 0xff;
    // These hooks let the common display code ask for Cirrus modes and draw the hardware cursor;
    // the blitter uses get_bpp and get_resolution too.
    s->vga.get_bpp = cirrus_get_bpp;
    s->vga.get_params = cirrus_get_params;
    s->vga.get_resolution = cirrus_get_resolution;
    s->vga.cursor_invalidate = cirrus_cursor_invalidate;
    s->vga.cursor_draw_line = cirrus_cursor_draw_line;
    s->vga.big_endian_fb = false;
    yavo_register_reset(cirrus_reset, s);
}

// The devices.

#define TYPE_PCI_CIRRUS_VGA "cirrus-vga"
#define TYPE_ISA_CIRRUS_VGA "isa-cirrus-vga"

// The parent object comes first, as the object model casts between the device and its parent at
// the same address.
typedef struct PciCirrusState {
    PCIDevice dev;
    CirrusVGAState cirrus_vga;
} PciCirrusState;

typedef struct IsaCirrusState {
    IsaDevice parent_obj;
    CirrusVGAState cirrus_vga;
} IsaCirrusState;

#define PCI_CIRRUS_VGA(obj) OBJECT_CHECK(PciCirrusState, (obj), TYPE_PCI_CIRRUS_VGA)
#define ISA_CIRRUS_VGA(obj) OBJECT_CHECK(IsaCirrusState, (obj), TYPE_ISA_CIRRUS_VGA)

namespace {

void pci_cirrus_vga_realize(PCIDevice *dev, Error **errp)
{
    PciCirrusState *d = PCI_CIRRUS_VGA(dev);
    CirrusVGAState *s = &d->cirrus_vga;
    // The size is checked before anything is allocated. A failure in either step leaves its reason
    // in errp and returns before any region is mapped.
    if (!cirrus_check_vgamem(s, errp) || !vga_common_init(&s->vga, OBJECT(dev), errp)) {
        return;
    }
    cirrus_init_common(s, OBJECT(dev), CIRRUS_ID_CLGD5446, true, pci_address_space(dev), pci_address_space_io(dev));
    s->vga.con = yavo_graphic_console_create(DEVICE(dev), 0, s->vga.hw_ops, &s->vga);
    // BAR 0 spans 32 MiB: linear video memory at the bottom and the blit data port from 16 MiB.
    // The container is needed because map_linear_vram later adds video memory above the linear
    // handlers.
    memory_region_init(&s->pci_bar, OBJECT(dev), "cirrus-pci-bar0", 0x2000000);
    memory_region_add_subregion(&s->pci_bar, 0, &s->cirrus_linear_io);
    memory_region_add_subregion(&s->pci_bar, 0x1000000, &s->cirrus_linear_bitblt_io);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->pci_bar);
    // BAR 1 holds the 4 KiB register window and is not marked prefetchable, because reading some
    // registers changes state.
    pci_register_bar(dev, 1, 0, &s->cirrus_mmio_io);
}

void isa_cirrus_vga_realizefn(DeviceState *dev, Error **errp)
{
    IsaDevice *isadev = ISA_DEVICE(dev);
    CirrusVGAState *s = &ISA_CIRRUS_VGA(dev)->cirrus_vga;
    if (!cirrus_check_vgamem(s, errp) || !vga_common_init(&s->vga, OBJECT(dev), errp)) {
        return;
    }
    cirrus_init_common(s, OBJECT(dev), CIRRUS_ID_CLGD5430, false, isa_address_space(isadev),
                       isa_address_space_io(isadev));
    s->vga.con = yavo_graphic_console_create(dev, 0, s->vga.hw_ops, &s->vga);
    // An ISA card has no ROM BAR, so the video BIOS is added directly; the PCI device names the
    // same image through romfile.
    rom_add_vga("vgabios-cirrus.bin");
}

// The PCI configuration is saved beside the adapter state. The ISA table further down has no such
// entry.
const SavedStateField vmstate_pci_cirrus_fields[] = {
    {"dev", offsetof(PciCirrusState, dev), sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device,
     0, 0, nullptr},
    {"cirrus_vga", offsetof(PciCirrusState, cirrus_vga), sizeof(CirrusVGAState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_cirrus_vga, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pci_cirrus_vga = {
    .name = "cirrus_vga",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_pci_cirrus_fields,
};

const SavedStateField vmstate_isa_cirrus_fields[] = {
    {"cirrus_vga", offsetof(IsaCirrusState, cirrus_vga), sizeof(CirrusVGAState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_cirrus_vga, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_isa_cirrus_vga = {
    .name = "cirrus_vga",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = vmstate_isa_cirrus_fields,
};

// vgamem_mb is checked at realize time. Turning blitter off makes cirrus_bitblt_start reset the
// engine without drawing.
const DeviceProperty pci_vga_cirrus_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", PciCirrusState, cirrus_vga.vga.vgamem_mb, 4),
    DEFINE_PROP_BOOL("blitter", PciCirrusState, cirrus_vga.enable_blitter, true),
};

const DeviceProperty isa_cirrus_vga_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", IsaCirrusState, cirrus_vga.vga.vgamem_mb, 4),
    DEFINE_PROP_BOOL("blitter", IsaCirrusState, cirrus_vga.enable_blitter, true),
    DEFINE_PROP_BOOL("global-vmstate", IsaCirrusState, cirrus_vga.vga.global_vmstate, false),
};

void cirrus_vga_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_cirrus_vga_realize;
    k->romfile = "vgabios-cirrus.bin";
    k->vendor_id = 0x1013;
    k->device_id = CIRRUS_ID_CLGD5446;
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    dc->desc = "Cirrus CLGD 54xx VGA";
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
    dc->vmsd = &vmstate_pci_cirrus_vga;
    device_class_set_props(dc, pci_vga_cirrus_properties);
    // Hotplug is refused: the device claims fixed VGA ports and the window at 0xa0000.
    dc->hotpluggable = false;
}

void isa_cirrus_vga_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = isa_cirrus_vga_realizefn;
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
    dc->vmsd = &vmstate_isa_cirrus_vga;
    device_class_set_props(dc, isa_cirrus_vga_properties);
}

const InterfaceRef cirrus_pci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

// Each entry ties a type name to its state size and class setup. instance_size must be that of the
// outer structure, which embeds the adapter state after the parent.
const TypeDescriptor cirrus_types[] = {
    {
        .name = TYPE_PCI_CIRRUS_VGA,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PciCirrusState),
        .class_init = cirrus_vga_class_init,
        .interfaces = cirrus_pci_interfaces,
    },
    {
        .name = TYPE_ISA_CIRRUS_VGA,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(IsaCirrusState),
        .class_init = isa_cirrus_vga_class_init,
    },
};

}  // namespace

DEFINE_TYPES(cirrus_types)
