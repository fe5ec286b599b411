// The Cirrus Logic GD54xx adapter: extended registers, banking, hardware
// cursor and the BitBLT engine on top of the VGA core.
#pragma once

#include "hw/display/vga_int.h"

#define CIRRUS_ID_CLGD5430 0xa0
#define CIRRUS_ID_CLGD5446 0xb8
// Size in bytes of cirrus_bltbuf, so it is also the upper bound for the positions kept in
// cirrus_srcptr and cirrus_srcptr_end.
#define CIRRUS_BLTBUFSIZE 8192

// Declared ahead of its body because the routine type below already takes a pointer to it.
typedef struct CirrusVGAState CirrusVGAState;
// Addresses are passed as 32-bit numbers, not pointers, so a routine needs s to reach the memory
// behind them. The pitches are signed, which leaves room for a negative step between rows.
typedef void (*cirrus_bitblt_rop_t)(CirrusVGAState *s, uint32_t dstaddr, uint32_t srcaddr, int dstpitch,
                                    int srcpitch, int bltwidth, int bltheight);

// The kinds of copy-type routine; the raster operation and pixel width are
// chosen with it when a blit starts.
enum CirrusRopKind {
    // Values count up from 0 in this order, so the last kind is 8; cirrus_rop_kind holds one of
    // them as a plain int.
    CIRRUS_ROP_FWD,
    CIRRUS_ROP_BKWD,
    CIRRUS_ROP_FWD_TRANSP,
    CIRRUS_ROP_BKWD_TRANSP,
    CIRRUS_ROP_PATTERNFILL,
    CIRRUS_ROP_COLOREXPAND,
    CIRRUS_ROP_COLOREXPAND_TRANSP,
    CIRRUS_ROP_COLOREXPAND_PATTERN,
    CIRRUS_ROP_COLOREXPAND_PATTERN_TRANSP,
};

struct CirrusVGAState {
    VGACoreState vga;
    MemoryRegion cirrus_vga_io;
    MemoryRegion cirrus_linear_io;
    MemoryRegion cirrus_linear_bitblt_io;
    MemoryRegion cirrus_mmio_io;
    MemoryRegion pci_bar;
    bool linear_vram;
    MemoryRegion low_mem_container;
    MemoryRegion low_mem;
    MemoryRegion cirrus_bank[2];
    bool is_pci;
    uint32_t cirrus_addr_mask;
    uint32_t linear_mmio_mask;
    uint8_t cirrus_shadow_gr0;
    uint8_t cirrus_shadow_gr1;
    uint8_t cirrus_hidden_dac_lockindex;
    uint8_t cirrus_hidden_dac_data;
    // Base and limit belong together by index, one pair for each of the two cirrus_bank regions.
    uint32_t cirrus_bank_base[2];
    uint32_t cirrus_bank_limit[2];
    // 48 bytes give 16 entries of three colour components.
    uint8_t cirrus_hidden_palette[48];
    bool enable_blitter;
    int cirrus_blt_pixelwidth;
    int cirrus_blt_width;
    int cirrus_blt_height;
    int cirrus_blt_dstpitch;
    int cirrus_blt_srcpitch;
    uint32_t cirrus_blt_fgcol;
    uint32_t cirrus_blt_bgcol;
    uint32_t cirrus_blt_dstaddr;
    uint32_t cirrus_blt_srcaddr;
    uint8_t cirrus_blt_mode;
    uint8_t cirrus_blt_modeext;
    int cirrus_rop_kind;     // CirrusRopKind of the selected routine
    int cirrus_rop_index;    // raster operation index, 2 = nop
    uint8_t cirrus_bltbuf[CIRRUS_BLTBUFSIZE];
    uint32_t cirrus_srcptr;  // positions in cirrus_bltbuf
    uint32_t cirrus_srcptr_end;
    uint32_t cirrus_srccounter;
    int last_hw_cursor_size;
    int last_hw_cursor_x;
    int last_hw_cursor_y;
    int last_hw_cursor_y_start;
    int last_hw_cursor_y_end;
    int real_vram_size;
    int device_id;
    int bus_type;
};

extern const SavedStateDescription vmstate_cirrus_vga;

void cirrus_init_common(CirrusVGAState *s, Object *owner, int device_id, bool is_pci,
                        MemoryRegion *system_memory, MemoryRegion *system_io);
bool cirrus_check_vgamem(CirrusVGAState *s, Error **errp);
void cirrus_update_memory_access(CirrusVGAState *s);
void cirrus_vga_write_gr(CirrusVGAState *s, unsigned reg_index, int reg_value);

// The BitBLT engine (cirrus_blit.cpp).
void cirrus_blit_init_tables(void);
void cirrus_bitblt_start(CirrusVGAState *s);
void cirrus_bitblt_reset(CirrusVGAState *s);
// Takes a single byte, so a wider guest access has to be split by the caller, in order.
void cirrus_bitblt_cputovideo_write(CirrusVGAState *s, uint8_t value);
uint8_t cirrus_mmio_blt_read(CirrusVGAState *s, unsigned address);
void cirrus_mmio_blt_write(CirrusVGAState *s, unsigned address, uint8_t value);

// True while the source buffer still has a transfer open. With srcptr 0 and srcptr_end 40 it is
// true; with both 0 it is false.
static inline bool cirrus_cputovideo_pending(const CirrusVGAState *s)
{
    // The test is inequality, not less-than: a position beyond the end would also count as
    // pending, so ending a transfer means making the two equal.
    return s->cirrus_srcptr != s->cirrus_srcptr_end;
}
