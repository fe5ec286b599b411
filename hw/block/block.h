// The block configuration every disk front end carries (floppy drives,
// virtio block, IDE, SCSI, NVMe), its common properties and the helpers
// that turn it into a working backend attachment: block sizes, backend
// options, CHS geometry, whole-backend reads and the CD-ROM table of
// contents layouts.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/ydev-properties-system.h"

typedef struct Error Error;
typedef struct BlockBackend BlockBackend;
typedef struct DeviceState DeviceState;

// BlockdevOnError and BiosAtaTranslation as the schema numbers them.
enum {
    BLKCONF_ON_ERROR_REPORT = 0,
    BLKCONF_ON_ERROR_IGNORE = 1,
    BLKCONF_ON_ERROR_ENOSPC = 2,
    BLKCONF_ON_ERROR_STOP = 3,
    BLKCONF_ON_ERROR_AUTO = 4,
};
enum {
    BLKCONF_TRANS_AUTO = 0,
    BLKCONF_TRANS_NONE = 1,
    BLKCONF_TRANS_LBA = 2,
    BLKCONF_TRANS_LARGE = 3,
    BLKCONF_TRANS_RECHS = 4,
};

typedef struct BlockDevConf {
    BlockBackend *blk;
    int backend_defaults;  // OnOffAuto
    uint32_t physical_block_size;
    uint32_t logical_block_size;
    uint32_t min_io_size;
    uint32_t opt_io_size;
    int32_t bootindex;
    uint32_t discard_granularity;  // 0xFFFFFFFF: not set
    uint32_t cyls, heads, secs;
    uint32_t lcyls, lheads, lsecs;
    int wce;  // OnOffAuto
    bool share_rw;
    int account_invalid, account_failed;  // OnOffAuto
    int rerror, werror;                   // BlockdevOnError
    uint32_t num_stats_intervals;
    uint32_t *stats_intervals;
} BlockDevConf;

#define BLKCONF_DISCARD_UNSET 0xFFFFFFFFu

// The common properties, in this order.
#define DEFINE_BLOCK_PROPERTIES_BASE(_state, _conf)                                     \
    DEFINE_PROP_ON_OFF_AUTO("backend_defaults", _state, _conf.backend_defaults,         \
                            ON_OFF_AUTO_AUTO_),                                         \
    DEFINE_PROP_BLOCKSIZE("logical_block_size", _state, _conf.logical_block_size),      \
    DEFINE_PROP_BLOCKSIZE("physical_block_size", _state, _conf.physical_block_size),    \
    DEFINE_PROP_SIZE32("min_io_size", _state, _conf.min_io_size, 0),                    \
    DEFINE_PROP_SIZE32("opt_io_size", _state, _conf.opt_io_size, 0),                    \
    DEFINE_PROP_SIZE32("discard_granularity", _state, _conf.discard_granularity,        \
                       BLKCONF_DISCARD_UNSET),                                          \
    DEFINE_PROP_ON_OFF_AUTO("write-cache", _state, _conf.wce, ON_OFF_AUTO_AUTO_),       \
    DEFINE_PROP_BOOL("share-rw", _state, _conf.share_rw, false),                        \
    DEFINE_PROP_ON_OFF_AUTO("account-invalid", _state, _conf.account_invalid,           \
                            ON_OFF_AUTO_AUTO_),                                         \
    DEFINE_PROP_ON_OFF_AUTO("account-failed", _state, _conf.account_failed,             \
                            ON_OFF_AUTO_AUTO_),                                         \
    DEFINE_PROP_ARRAY("stats-intervals", _state, _conf.num_stats_intervals,             \
                      _conf.stats_intervals, ydev_prop_uint32, uint32_t)

#define DEFINE_BLOCK_PROPERTIES(_state, _conf)                                 \
    DEFINE_PROP_DRIVE("drive", _state, _conf.blk),                             \
    DEFINE_BLOCK_PROPERTIES_BASE(_state, _conf)

#define DEFINE_BLOCK_ERROR_PROPERTIES(_state, _conf)                           \
    DEFINE_PROP_SIGNED("rerror", _state, _conf.rerror, BLKCONF_ON_ERROR_AUTO,  \
                       ydev_prop_blockdev_on_error, int),                      \
    DEFINE_PROP_SIGNED("werror", _state, _conf.werror, BLKCONF_ON_ERROR_AUTO,  \
                       ydev_prop_blockdev_on_error, int)

#define DEFINE_BLOCK_CHS_PROPERTIES(_state, _conf)                             \
    DEFINE_PROP_UINT32("cyls", _state, _conf.cyls, 0),                         \
    DEFINE_PROP_UINT32("heads", _state, _conf.heads, 0),                       \
    DEFINE_PROP_UINT32("secs", _state, _conf.secs, 0),                         \
    DEFINE_PROP_UINT32("lcyls", _state, _conf.lcyls, 0),                       \
    DEFINE_PROP_UINT32("lheads", _state, _conf.lheads, 0),                     \
    DEFINE_PROP_UINT32("lsecs", _state, _conf.lsecs, 0)

bool blkconf_blocksizes(BlockDevConf *conf, Error **errp);
bool blkconf_apply_backend_options(BlockDevConf *conf, bool readonly, bool resizable,
                                   Error **errp);
// ptrans, when given, is the device's BIOS translation (read and written).
bool blkconf_geometry(BlockDevConf *conf, int *ptrans, unsigned cyls_max, unsigned heads_max,
                      unsigned secs_max, Error **errp);

void hd_geometry_guess(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs,
                       int *ptrans);
int hd_bios_chs_auto_trans(uint32_t cyls, uint32_t heads, uint32_t secs);

// Fills buf with the whole backend, whose length must be size.
bool blk_check_size_and_read_all(BlockBackend *blk, DeviceState *dev, void *buf, uint64_t size,
                                 Error **errp);

// CD-ROM tables of contents (format 0 and the 48-byte full TOC, format 2)
// for one data track of nb_sectors 2048-byte blocks. buf must hold 20 and
// 48 bytes. Both answer the length built, or -1 for an unknown start track.
int cdrom_read_toc(int nb_sectors, uint8_t *buf, int msf, int start_track);
int cdrom_read_toc_raw(int nb_sectors, uint8_t *buf, int msf, int session_num);
