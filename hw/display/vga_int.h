// The VGA core: register file, video memory, the Bochs VBE interface and
// the rendering of that state into a graphic console. Adapters embed one
// VGACoreState and put it on their bus.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "migration/vmstate.h"
#include "system/ioport.h"
#include "system/memory.h"

// Forward declarations are enough here because the core holds only pointers to these two types, so
// adapters need not pull in the console headers.
typedef struct YavoConsole YavoConsole;
typedef struct GraphicConsoleHwOps GraphicConsoleHwOps;

#define VBE_DISPI_MAX_XRES 16000
#define VBE_DISPI_MAX_YRES 12000
#define VBE_DISPI_MAX_BPP 32

#define VBE_DISPI_INDEX_ID 0x0
#define VBE_DISPI_INDEX_XRES 0x1
#define VBE_DISPI_INDEX_YRES 0x2
#define VBE_DISPI_INDEX_BPP 0x3
#define VBE_DISPI_INDEX_ENABLE 0x4
#define VBE_DISPI_INDEX_BANK 0x5
#define VBE_DISPI_INDEX_VIRT_WIDTH 0x6
#define VBE_DISPI_INDEX_VIRT_HEIGHT 0x7
#define VBE_DISPI_INDEX_X_OFFSET 0x8
#define VBE_DISPI_INDEX_Y_OFFSET 0x9
// Both the size of vbe_regs and the number of the video memory register just below. That register
// therefore has no slot in vbe_regs, and code that stores or fetches by index has to keep the
// index below 0xa.
#define VBE_DISPI_INDEX_NB 0xa  // registers 0-9 are stored
#define VBE_DISPI_INDEX_VIDEO_MEMORY_64K 0xa

#define VBE_DISPI_ID0 0xB0C0
#define VBE_DISPI_ID5 0xB0C5

// Values of the enable register, combined as bits: 0x41 is enabled with the linear frame buffer.
// The helpers sr() and vbe_enabled() look at bit 0 alone, so the other bits do not affect them.
#define VBE_DISPI_DISABLED 0x00
#define VBE_DISPI_ENABLED 0x01
#define VBE_DISPI_GETCAPS 0x02
#define VBE_DISPI_8BIT_DAC 0x20
#define VBE_DISPI_LFB_ENABLED 0x40
#define VBE_DISPI_NOCLEARMEM 0x80

#define VBE_DISPI_LFB_PHYSICAL_ADDRESS 0xE0000000

// Sizes invalidated_y_table: 2048 / 32 gives 64 words of 32 bits, one bit for each line.
// VBE_DISPI_MAX_YRES is larger, so a line number has to be checked against this limit before it
// selects a bit.
#define VGA_MAX_HEIGHT 2048
// Room for 16000 text cells, 160 columns by 100 rows. last_ch_attr has one 32-bit entry for each,
// so a larger text mode does not fit.
#define CH_ATTR_SIZE (160 * 100)

typedef struct VGADisplayParams {
    uint32_t line_offset;
    uint32_t start_addr;
    uint32_t line_compare;
    uint8_t hpel;
    bool hpel_split;
} VGADisplayParams;

// Declared ahead of its body because the two callback types below take a pointer to it, while the
// structure itself has fields of those types.
typedef struct VGACoreState VGACoreState;

typedef uint8_t (*vga_retrace_fn)(VGACoreState *s);
typedef void (*vga_update_retrace_info_fn)(VGACoreState *s);

typedef struct VGAPreciseRetrace {
    int64_t ticks_per_char;
    int64_t total_chars;
    int htotal, hstart, hend, vstart, vend, freq;
} VGAPreciseRetrace;

struct VGACoreState {
    MemoryRegion *legacy_space;
    uint8_t *vram_data;
    MemoryRegion vram_region;
    uint32_t vram_size;
    uint32_t vgamem_mb;
    uint32_t vbe_window_size;
    uint32_t vbe_window_mask;
    uint32_t latch;
    bool chain4_mapped;
    MemoryRegion chain4_region;
    uint8_t sr_index;
    uint8_t sr[256];
    // Read by sr() in place of the array above while the VBE enable bit is set. The two have the
    // same length, so one index is valid in both.
    uint8_t sr_shadow[256];
    uint8_t gr_index;
    uint8_t gr[256];
    uint8_t ar_index;
    // Indices 0x00 to 0x14: sixteen palette entries and five control registers. Unlike sr, gr and
    // cr, this array does not cover the full range of its 8-bit index, so the index needs a bound.
    uint8_t ar[21];
    // A VGA takes attribute index and attribute data through the same port in turn; this remembers
    // which of the two is due.
    int32_t ar_flip_flop;
    uint8_t cr_index;
    uint8_t cr[256];
    uint8_t msr;
    uint8_t fcr;
    uint8_t st00;
    uint8_t st01;
    uint8_t dac_state;
    uint8_t dac_sub_index;
    uint8_t dac_read_index;
    uint8_t dac_write_index;
    uint8_t dac_cache[3];
    int32_t dac_8bit_mode;
    // 256 colours of three components each, so colour 5 starts at byte 15.
    uint8_t palette[768];
    int32_t bank_offset;
    // The three mode queries go through pointers held in each instance, so an adapter that embeds
    // the core can answer them from its own registers.
    int (*get_bpp)(VGACoreState *s);
    void (*get_params)(VGACoreState *s, VGADisplayParams *params);
    void (*get_resolution)(VGACoreState *s, int *pwidth, int *pheight);
    PortIoRangeList vga_port_list;
    PortIoRangeList vbe_port_list;
    MemoryRegion legacy_window;
    uint16_t vbe_index;
    // Indexed by dispi register number, 0 to 9. The enable entry also decides which sequencer
    // array sr() reads.
    uint16_t vbe_regs[VBE_DISPI_INDEX_NB];
    uint32_t vbe_start_addr;
    uint32_t vbe_line_offset;
    uint32_t vbe_bank_mask;
    YavoConsole *con;
    uint32_t font_offsets[2];
    uint32_t *panning_buf;
    uint32_t panning_buf_len;
    int32_t display_mode;
    uint8_t last_shift_control;
    uint8_t last_double_scan;
    VGADisplayParams params;
    uint32_t planes_written;
    uint32_t last_line_offset;
    uint8_t last_cw, last_ch;
    int32_t last_width, last_height;
    int32_t last_scr_width, last_scr_height;
    int32_t last_depth;
    bool last_byteswap;
    bool force_shadow;
    uint8_t cursor_start, cursor_end;
    bool cursor_visible_phase;
    int64_t cursor_blink_time;
    bool blink_phase;
    int64_t blink_time;
    int32_t cursor_offset;
    const GraphicConsoleHwOps *hw_ops;
    bool full_update_text;
    bool full_update_gfx;
    bool big_endian_fb;
    bool default_endian_fb;
    bool global_vmstate;
    uint32_t invalidated_y_table[VGA_MAX_HEIGHT / 32];
    int32_t hw_cursor_x, hw_cursor_y;
    void (*cursor_invalidate)(VGACoreState *s);
    void (*cursor_draw_line)(VGACoreState *s, uint8_t *d, int y);
    uint32_t last_palette[256];
    uint32_t last_ch_attr[CH_ATTR_SIZE];
    vga_retrace_fn retrace;
    vga_update_retrace_info_fn update_retrace_info;
    VGAPreciseRetrace retrace_info;
    uint8_t is_vbe_vmstate;
};

enum { GMODE_TEXT = 0, GMODE_GRAPH = 1, GMODE_BLANK = 2 };

// This table covers sequencer indices 0 to 7 and the next one graphics indices 0 to 15, while the
// register arrays have 256 entries. An index has to be in the shorter range before it looks up a
// mask.
extern const uint8_t sr_mask[8];
extern const uint8_t gr_mask[16];
extern const MemoryRegionAccessOps vga_mem_ops;
extern const SavedStateDescription vmstate_vga_common;
extern const GraphicConsoleHwOps vga_ops;

// Has to run before anything reads the expansion tables declared at the end of this header, since
// it fills them.
bool vga_common_init(VGACoreState *s, Object *obj, Error **errp);
void vga_init(VGACoreState *s, Object *obj, MemoryRegion *address_space, MemoryRegion *address_space_io,
              bool init_vga_ports);
// Returns the memory region and hands back the two port lists through the pointer arguments.
MemoryRegion *vga_init_io(VGACoreState *s, Object *obj, const PortIoRange **vga_ports,
                          const PortIoRange **vbe_ports);
void vga_common_reset(VGACoreState *s);
// The standard VGA register blocks of a PCI adapter's MMIO BAR: the VGA
// ports at 0x400, the dispi registers at 0x500, with QEXT the extended
// registers at 0x600, with EDID (a 384-byte blob) the monitor block at 0.
// SUBS holds four regions.
void pci_std_vga_mmio_region_init(VGACoreState *s, Object *owner, MemoryRegion *parent, MemoryRegion *subs,
                                  bool qext, uint8_t *edid, struct EdidInfo *info);
void vga_reset(void *opaque);

uint32_t vga_ioport_read(void *opaque, uint32_t addr);
void vga_ioport_write(void *opaque, uint32_t addr, uint32_t val);
bool vga_ioport_invalid(VGACoreState *s, uint32_t addr);
uint32_t vga_mem_readb(void *opaque, hwaddr addr);
void vga_mem_writeb(VGACoreState *s, hwaddr addr, uint32_t val);

uint32_t vbe_ioport_read_index(void *opaque, uint32_t addr);
uint32_t vbe_ioport_read_data(void *opaque, uint32_t addr);
void vbe_ioport_write_index(void *opaque, uint32_t addr, uint32_t val);
void vbe_ioport_write_data(void *opaque, uint32_t addr, uint32_t val);

void vga_invalidate_scanlines(VGACoreState *s, int y1, int y2);
void vga_dirty_log_start(VGACoreState *s);
void vga_dirty_log_stop(VGACoreState *s);
int vga_common_post_load(void *opaque, int version_id);
void vga_update_memory_access(VGACoreState *s);

// Rendering (vga-render.cpp).
bool vga_update_display(void *opaque);
void vga_invalidate_display(void *opaque);
void vga_update_text(void *opaque, uint32_t *chardata);

// Sequencer registers as the core uses them: the VBE shadow while VBE is on.
static inline uint8_t sr(VGACoreState *s, int idx)
{
    // With 0x41 in the enable register, 0x41 & 0x01 is 1 and sr(s, 4) gives sr_shadow[4]; with 0
    // there it gives sr[4]. The index is not checked and must lie in 0 to 255.
    return (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED) ? s->sr_shadow[idx] : s->sr[idx];
}

static inline bool vbe_enabled(VGACoreState *s)
{
    return s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED;
}

// Tables built by vga_common_init.
extern uint32_t vga_expand4[256];
extern uint16_t vga_expand2[256];
// The 256-entry tables accept any byte as index. This one and vga_mask16 have 16 entries, so the
// index must be cut to four bits first.
extern uint8_t vga_expand4to8[16];
extern const uint32_t vga_mask16[16];
