// The Block Limits VPD page body.
#include "hw/scsi/emulation.h"

#include <string.h>

// Page fields are big-endian whatever the host: 0x1234 is stored as 0x12, 0x34.
static void st16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static void st32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

int scsi_emulate_block_limits(uint8_t *outbuf, const SCSIVpdBlockLimits *bl)
{
    // outbuf is page byte 4.
    memset(outbuf, 0, 60);
    uint32_t min_io = bl->min_io_size, opt_io = bl->opt_io_size;
    // Zero means no transfer limit and skips the clamping. With a limit of 128, an optimal size of
    // 256 is reported as 128.
    if (bl->max_io_sectors) {
        if (min_io > bl->max_io_sectors) min_io = bl->max_io_sectors;
        if (opt_io > bl->max_io_sectors) opt_io = bl->max_io_sectors;
    }
    outbuf[0] = bl->wsnz;
    st16(outbuf + 2, min_io);
    st32(outbuf + 4, bl->max_io_sectors);
    st32(outbuf + 8, opt_io);
    st32(outbuf + 16, bl->max_unmap_sectors);
    st32(outbuf + 20, bl->max_unmap_descr);
    st32(outbuf + 24, bl->unmap_sectors);
    // Low half of an eight-byte field; the memset left its upper half zero.
    st32(outbuf + 36, bl->max_io_sectors);
    return 60;
}
