// Guessing a disk's CHS geometry and its BIOS translation.

#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "hw/block/block-trace.h"
#include "hw/block/block.h"
#include "util/module.h"

// The geometry the partition table suggests, or false.
static bool guess_disk_lchs(BlockBackend *blk, int *pcyls, int *pheads, int *psecs)
{
    uint8_t buf[512];
    uint64_t nb_sectors = 0;

    blk_get_geometry(blk, &nb_sectors);
    // Without a readable first sector there is no partition table to judge by, so the caller falls
    // back to the disk's size.
    if (blk_pread(blk, 0, sizeof(buf), buf) < 0) {
        return false;
    }
    if (buf[510] != 0x55 || buf[511] != 0xAA) {
        return false;
    }
    for (int i = 0; i < 4; i++) {
        const uint8_t *p = buf + 0x1BE + i * 16;
        // Byte-wise little-endian assembly; the cast keeps a top byte of 0x80 or more from
        // shifting into the sign bit of an int.
        uint32_t nr_sects = p[12] | p[13] << 8 | p[14] << 16 | (uint32_t)p[15] << 24;
        int end_head = p[5];
        if (!nr_sects || !end_head) {
            continue;
        }
        // Heads count from zero, so an end head of 254 means 255 heads.
        int heads = end_head + 1;
        // The top two bits of this byte belong to the cylinder number.
        int secs = p[6] & 0x3F;
        if (!secs) {
            continue;
        }
        // With 255 heads and 63 sectors, 16,065,000 sectors give 1000 cylinders.
        uint64_t cyls = nb_sectors / (uint64_t)(heads * secs);
        if (cyls < 1 || cyls > 16383) {
            continue;
        }
        *pheads = heads;
        *psecs = secs;
        *pcyls = (int)cyls;
        trace_hd_geometry_lchs_guess(blk, *pcyls, heads, secs);
        return true;
    }
    return false;
}

// Takes 16 heads and 63 sectors as fixed and clamps the cylinders to 2..16383: 1,048,576 sectors /
// 1008 gives 1040, and an empty disk still gets 2.
static void guess_chs_for_size(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads,
                               uint32_t *psecs)
{
    uint64_t nb_sectors = 0;
    blk_get_geometry(blk, &nb_sectors);
    uint64_t cyls = nb_sectors / (16 * 63);
    *pcyls = (uint32_t)(cyls > 16383 ? 16383 : cyls < 2 ? 2 : cyls);
    *pheads = 16;
    *psecs = 63;
}

int hd_bios_chs_auto_trans(uint32_t cyls, uint32_t heads, uint32_t secs)
{
    return cyls <= 1024 && heads <= 16 && secs <= 63 ? BLKCONF_TRANS_NONE : BLKCONF_TRANS_LBA;
}

void hd_geometry_guess(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs,
                       int *ptrans)
{
    int cyls, heads, secs, translation;
    HDGeometry geo;

    // A geometry the backend reports wins over the partition table, which wins over the size.
    if (blk_probe_geometry(blk, &geo) == 0) {
        *pcyls = geo.cylinders;
        *pheads = geo.heads;
        *psecs = geo.sectors;
        translation = BLKCONF_TRANS_NONE;
    } else if (!guess_disk_lchs(blk, &cyls, &heads, &secs)) {
        guess_chs_for_size(blk, pcyls, pheads, psecs);
        translation = hd_bios_chs_auto_trans(*pcyls, *pheads, *psecs);
    } else if (heads > 16) {
        // Not a physical geometry an ATA disk can have: the BIOS translates.
        guess_chs_for_size(blk, pcyls, pheads, psecs);
        // 8192 cylinders of 16 heads are exactly 131072 and still get LARGE; the clamped maximum,
        // 16383 * 16 = 262128, gets LBA.
        translation = (uint64_t)*pcyls * *pheads <= 131072 ? BLKCONF_TRANS_LARGE
                                                            : BLKCONF_TRANS_LBA;
    } else {
        *pcyls = (uint32_t)cyls;
        *pheads = (uint32_t)heads;
        *psecs = (uint32_t)secs;
        translation = BLKCONF_TRANS_NONE;
    }
    // ptrans may be null. Otherwise it is both input and output: AUTO is replaced by the guess,
    // while an explicit choice stays and is what the trace shows.
    if (ptrans) {
        if (*ptrans == BLKCONF_TRANS_AUTO) {
            *ptrans = translation;
        } else {
            translation = *ptrans;
        }
    }
    trace_hd_geometry_guess(blk, *pcyls, *pheads, *psecs, translation);
}

TRACE_EVENT_DEFINE(hd_geometry_guess, true)
TRACE_EVENT_DEFINE(hd_geometry_lchs_guess, true)

static TraceEvent *hd_geometry_trace_events[] = {&_TRACE_hd_geometry_guess_EVENT,
                                                 &_TRACE_hd_geometry_lchs_guess_EVENT, nullptr};

static void hd_geometry_register_trace(void)
{
    trace_event_register_group(hd_geometry_trace_events);
}

trace_init(hd_geometry_register_trace)
