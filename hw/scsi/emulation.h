// Reply builders shared by SCSI models that emulate commands.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct SCSIVpdBlockLimits {
    bool wsnz;
    uint16_t min_io_size;
    uint32_t max_unmap_descr;
    uint32_t opt_io_size;
    uint32_t max_unmap_sectors;
    uint32_t unmap_sectors;
    uint32_t max_io_sectors;
} SCSIVpdBlockLimits;

// Writes the 60-byte body of the Block Limits VPD page (page bytes 4-63)
// and returns 60.
int scsi_emulate_block_limits(uint8_t *outbuf, const SCSIVpdBlockLimits *bl);
