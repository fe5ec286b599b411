// "ati-vga": the Rage 128 Pro and Radeon R100 adapters over the VGA core,
// shared by the register block (ati.cpp) and the 2D engine (ati_2d.cpp).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/display/ati_regs.h"
#include "hw/display/edid.h"
#include "hw/display/vga_int.h"
#include "hw/i2c/bitbang_i2c.h"
#include "hw/pci/pci.h"
#include "util/timer.h"

typedef struct DisplayCursor DisplayCursor;

#define TYPE_ATI_VGA "ati-vga"

#define PCI_VENDOR_ID_ATI 0x1002
#define PCI_DEVICE_ID_ATI_RAGE128_PF 0x5046  // Rage 128 Pro
#define PCI_DEVICE_ID_ATI_RADEON_QY 0x5159   // Radeon R100 (RV100)

enum { ATI_MODE_VGA = 0, ATI_MODE_EXT = 1 };

// The 2D engine reads these values directly when a blit starts or host data is flushed, and keeps
// no copy of its own between flushes.
typedef struct ATIVGARegs {
    uint32_t mm_index;
    uint32_t clock_cntl_index;      // R100
    uint32_t pll[ATI_PLL_COUNT];    // R100 clock registers
    uint32_t bios_scratch[8];
    uint32_t gen_int_cntl;
    uint32_t gen_int_status;
    uint32_t crtc_gen_cntl;
    uint32_t crtc_ext_cntl;
    uint32_t dac_cntl;
    uint32_t gpio_vga_ddc;
    uint32_t gpio_dvi_ddc;
    uint32_t gpio_monid;
    uint32_t config_cntl;
    uint32_t crtc_h_total_disp;
    uint32_t crtc_h_sync_strt_wid;
    uint32_t crtc_v_total_disp;
    uint32_t crtc_v_sync_strt_wid;
    uint32_t crtc_offset;
    uint32_t crtc_offset_cntl;
    uint32_t crtc_pitch;
    uint32_t cur_offset;
    uint32_t cur_hv_pos;
    uint32_t cur_hv_offs;
    uint32_t cur_color0;
    uint32_t cur_color1;
    uint32_t dst_offset;
    // Counted in groups of eight pixels on the Rage 128 and in bytes otherwise; setup_2d_blt_ctx
    // converts it, and src_pitch likewise.
    uint32_t dst_pitch;
    uint32_t dst_tile;
    uint32_t dst_width;
    uint32_t dst_height;
    uint32_t src_offset;
    uint32_t src_pitch;
    uint32_t src_tile;
    uint32_t src_x;
    uint32_t src_y;
    // The corner where drawing starts, so the right or bottom edge when dp_cntl selects that
    // direction. The same goes for src_x and src_y.
    uint32_t dst_x;
    uint32_t dst_y;
    uint32_t dp_gui_master_cntl;  // the bits kept whole
    uint32_t dp_brush_bkgd_clr;
    uint32_t dp_brush_frgd_clr;
    uint32_t dp_src_frgd_clr;
    uint32_t dp_src_bkgd_clr;
    uint32_t dp_cntl;
    // The low four bits give the destination pixel format, and bits 16 and 17 the kind of source
    // data.
    uint32_t dp_datatype;
    // Bits 16 to 23 select the raster operation, and bits 8 to 10 where the source pixels come
    // from.
    uint32_t dp_mix;
    uint32_t dp_write_mask;
    uint32_t default_offset;
    uint32_t default_pitch;
    uint32_t default_tile;
    uint32_t default_sc_bottom_right;
    // All four scissor edges are inclusive.
    uint32_t sc_left;
    uint32_t sc_right;
    uint32_t sc_top;
    uint32_t sc_bottom;
    uint32_t src_sc_right;
    uint32_t src_sc_bottom;
} ATIVGARegs;

// Progress of a host-data blit between register writes. ati_2d_blt arms and clears it, and
// ati_host_data_write fills it.
typedef struct ATIHostDataState {
    bool active;
    uint32_t next;  // words accumulated, 0-3
    // Where the next pixel goes, relative to the top left of the destination rectangle.
    uint32_t row, col;
    // Its length matches the cap on words in ati_host_data_flush and the pixel buffer there, so
    // the three must change together.
    uint32_t acc[4];
} ATIHostDataState;

typedef struct ATIVGAState {
    PCIDevice dev;
    VGACoreState vga;
    char *model;
    uint16_t dev_id;
    uint8_t mode;
    // Bit 0 allows pixman for fills; bit 1 allows it for copies, along with the buffered copy for
    // the other directions.
    uint8_t use_pixman;
    bool cursor_guest_mode;
    DisplayCursor *cursor;
    uint16_t cursor_size;
    uint32_t cursor_offset;
    YAVOTimer vblank_timer;
    bool timer_ready;
    I2cBus *i2c_bus;
    BitbangI2c bbi2c;
    EdidInfo edid_info;
    MemoryRegion linear_aper;
    MemoryRegion vram_window;
    MemoryRegion io;
    MemoryRegion mm;
    uint64_t linear_aper_sz;
    ATIVGARegs regs;
    uint32_t palette30[256];
    ATIHostDataState host_data;
} ATIVGAState;

#define ATI_VGA(obj) OBJECT_CHECK(ATIVGAState, (obj), TYPE_ATI_VGA)

static inline bool ati_is_r128(const ATIVGAState *s)
{
    return s->dev_id == PCI_DEVICE_ID_ATI_RAGE128_PF;
}

// 2D engine (ati_2d.cpp).
void ati_2d_blt(ATIVGAState *s);
// Feeds host-data word WORD written at register offset ADDR.
void ati_host_data_write(ATIVGAState *s, uint32_t addr, uint32_t word);
// Returns whether the blit still wants data; the caller resets host_data.next.
bool ati_host_data_flush(ATIVGAState *s);
void ati_host_data_finish(ATIVGAState *s);
