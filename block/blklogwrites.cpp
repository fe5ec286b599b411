// The "blklogwrites" filter: requests pass to "file"; every write, zero
// write, discard and flush is also appended to the "log" child, so that a
// tool can replay the modifications in order. The log is in units of its
// sector size S (little-endian): a superblock in sector 0 (magic, version
// 1, entry count, S), then entries, each a header sector (sector, sector
// count, flags, data length 0) followed by the data written.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"
#include "block/options.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "yobject/yobject.h"

// Modifications funnel through blk_log_writes_co_log, which carries out the request on the file,
// then numbers the entry and reserves its log sectors under the mutex, and writes the log outside
// it so that concurrent entries never overlap. A flush, or an entry whose number is a multiple of
// the update interval, then rewrites the superblock, one writer at a time. Open settles the sector
// size and, when appending, walks the old entries to find where to continue. That size becomes the
// node's request alignment, which the logging path asserts. Reads and length queries bypass the
// log.
enum {
    LOG_FLUSH_FLAG = 1 << 0,
    LOG_FUA_FLAG = 1 << 1,
    LOG_DISCARD_FLAG = 1 << 2,
    LOG_MARK_FLAG = 1 << 3,
    // The append scan rejects an entry with a bit outside this mask, as it could not tell how many
    // sectors such an entry takes.
    LOG_FLAG_MASK = LOG_FLUSH_FLAG | LOG_FUA_FLAG | LOG_DISCARD_FLAG | LOG_MARK_FLAG,
};

static const uint64_t WRITE_LOG_MAGIC = 0x6a736677736872ULL;
static const uint64_t WRITE_LOG_VERSION = 1ULL;
// Three 64-bit fields and the 32-bit sector size: 8 + 8 + 8 + 4. The rest of sector 0 is zero
// padding.
static const size_t kSuperSize = 28;
static const size_t kEntrySize = 32;

// cur_log_sector, nr_entries and super_update_seq change under the mutex once requests run; the
// other fields are fixed by open.
typedef struct BlkLogWritesState {
    BdrvChild *log_file;
    uint32_t sectorsize;
    // Base-2 logarithm of sectorsize, so that shifts replace divisions: 4096 gives 12.
    uint32_t sectorbits;
    uint64_t update_interval;
    // Next free log sector, already past the space of entries still being written. It starts at 1,
    // behind the superblock.
    uint64_t cur_log_sector;
    // Entries numbered so far, including those found when appending. The first entry of a new log
    // is number 1, which leaves 0 free as a marker in super_update_seq.
    uint64_t nr_entries;
    CoMutex mutex;
    CoQueue super_updated_queue;
    // Number of the entry whose superblock update is running, or 0 when none is.
    uint64_t super_update_seq;
} BlkLogWritesState;

static void put_le64(uint8_t *p, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(p, &v, 8);
}

// The copy through memcpy lets p have any alignment, as the byte buffers on the stack give no
// guarantee.
static uint64_t get_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return GUINT64_FROM_LE(v);
}

// A power of two from 32 to 2^23. The lower bound lets one sector hold the 32-byte entry header
// and the 28-byte superblock; the shifts and the alignment mask need the power of two.
static bool sector_size_valid(uint64_t sector_size)
{
    return sector_size >= 32 && sector_size < (1ULL << 24) && !(sector_size & (sector_size - 1));
}

// The first free log sector after `nr_entries` entries; negative on error.
static int64_t blk_log_writes_find_cur_log_sector(BdrvChild *log, uint32_t sector_size, uint64_t nr_entries,
                                                  Error **errp)
{
    // Example with 512-byte sectors: a 4096-byte write takes a header and 8 data sectors, so 1
    // becomes 10; a discard then gives 11 and a flush 12.
    uint64_t cur_sector = 1;
    uint64_t sector_bits = (uint64_t)g_bit_nth_lsf(sector_size, -1);
    int64_t log_len = bdrv_getlength(log->bs);
    for (uint64_t i = 0; i < nr_entries; i++) {
        uint8_t e[kEntrySize];
        // Checked before each read, this also keeps the shift below within int64_t and ends the
        // loop for an inflated entry count, since each entry moves at least one sector on. A
        // failed length query lands here too.
        if (log_len < 0 || cur_sector > (uint64_t)log_len >> sector_bits) {
            error_setg(errp, "Failed to read log entry %llu: %s", (unsigned long long)i, "beyond the log's end");
            return -EINVAL;
        }
        int ret = bdrv_pread(log->bs, (int64_t)(cur_sector << sector_bits), kEntrySize, e);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to read log entry %llu", (unsigned long long)i);
            return -EINVAL;
        }
        uint64_t flags = get_le64(e + 16);
        if (flags & ~(uint64_t)LOG_FLAG_MASK) {
            error_setg(errp, "Invalid flags 0x%llx in log entry %llu", (unsigned long long)flags,
                       (unsigned long long)i);
            return -EINVAL;
        }
        uint64_t nr_sectors = get_le64(e + 8);
        cur_sector++;
        // A discard's sector count tells what was discarded, not what follows the header, so only
        // the header is skipped. A flush has a count of 0 and needs no special case.
        if (!(flags & LOG_DISCARD_FLAG)) {
            // The data of a hostile log cannot lead past the file's end.
            if (nr_sectors > ((uint64_t)log_len >> sector_bits)) {
                error_setg(errp, "Failed to read log entry %llu: %s", (unsigned long long)i,
                           "beyond the log's end");
                return -EINVAL;
            }
            cur_sector += nr_sectors;
        }
    }
    return (int64_t)cur_sector;
}

static int blk_log_writes_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BlkLogWritesState *s = (BlkLogWritesState *)bs->opaque;
    Error *local_err = nullptr;
    bool log_append = block_opt_bool(options, "log-append", false, &local_err);
    // Noted before the option is deleted, because the default of 512 would otherwise look the same
    // as an explicit 512.
    bool size_given = ydict_haskey(options, "log-sector-size");
    uint64_t log_sector_size = 0;
    uint64_t update_interval = 0;
    if (!local_err) {
        log_sector_size = (uint64_t)bdrv_measure_opt_size(options, "log-sector-size", 512, &local_err);
    }
    if (!local_err) {
        update_interval = (uint64_t)block_opt_int(options, "log-super-update-interval", 4096, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    ydict_del(options, "log-append");
    ydict_del(options, "log-sector-size");
    ydict_del(options, "log-super-update-interval");

    bs->file = bdrv_open_child(nullptr, options, "file", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    s->log_file = bdrv_open_child_role(nullptr, options, "log", bs, BDRV_CHILD_METADATA, false, flags, errp);
    if (!s->log_file) {
        return -EINVAL;
    }
    yavo_co_mutex_init(&s->mutex);
    yavo_co_queue_init(&s->super_updated_queue);

    int ret = -EINVAL;
    uint64_t nr_entries = 0;
    if (log_append) {
        if (size_given) {
            error_setg(errp, "log-append and log-sector-size are mutually exclusive");
            goto fail;
        }
        // Used when the log to append to is empty; otherwise the superblock's own size replaces
        // it, as the old entries are laid out in that unit.
        log_sector_size = 512;
        if (bdrv_getlength(s->log_file->bs) > 0) {
            uint8_t sb[kSuperSize];
            int r = bdrv_pread(s->log_file->bs, 0, kSuperSize, sb);
            if (r < 0) {
                error_setg_errno(errp, -r, "Could not read log superblock");
                ret = r;
                goto fail;
            }
            if (get_le64(sb) != WRITE_LOG_MAGIC) {
                error_setg(errp, "Invalid log superblock magic");
                goto fail;
            }
            if (get_le64(sb + 8) != WRITE_LOG_VERSION) {
                error_setg(errp, "Unsupported log version %llu", (unsigned long long)get_le64(sb + 8));
                goto fail;
            }
            nr_entries = get_le64(sb + 16);
            uint32_t v;
            memcpy(&v, sb + 24, 4);
            log_sector_size = GUINT32_FROM_LE(v);
        }
    }
    // Covers sizes from the options and from the superblock alike, and must come before the shift
    // count is derived from the value.
    if (!sector_size_valid(log_sector_size)) {
        error_setg(errp, "Invalid log sector size %llu", (unsigned long long)log_sector_size);
        goto fail;
    }
    s->sectorsize = (uint32_t)log_sector_size;
    s->sectorbits = (uint32_t)g_bit_nth_lsf(log_sector_size, -1);
    assert((1u << s->sectorbits) == s->sectorsize);
    s->cur_log_sector = 1;
    s->nr_entries = 0;
    // Without old entries there is nothing to walk, and logging starts at sector 1.
    if (nr_entries) {
        int64_t cur = blk_log_writes_find_cur_log_sector(s->log_file, s->sectorsize, nr_entries, errp);
        if (cur < 0) {
            goto fail;
        }
        s->cur_log_sector = (uint64_t)cur;
        s->nr_entries = nr_entries;
    }
    if (update_interval == 0) {
        error_setg(errp, "Invalid log superblock update interval %llu", (unsigned long long)update_interval);
        goto fail;
    }
    s->update_interval = update_interval;
    return 0;

// Reached only with the log child open. Clearing the pointer keeps close from releasing it a
// second time.
fail:
    bdrv_unref_child(bs, s->log_file);
    s->log_file = nullptr;
    return ret;
}

static void blk_log_writes_close(BlockDriverState *bs)
{
    BlkLogWritesState *s = (BlkLogWritesState *)bs->opaque;
    if (s->log_file) {
        bdrv_unref_child(bs, s->log_file);
        s->log_file = nullptr;
    }
}

// Makes the log sector the unit of requests, so that offsets and lengths convert to whole log
// sectors without a remainder.
static void blk_log_writes_refresh_limits(BlockDriverState *bs, Error **)
{
    BlkLogWritesState *s = (BlkLogWritesState *)bs->opaque;
    bs->bl.request_alignment = s->sectorsize;
}

static void blk_log_writes_child_perm(BlockDriverState *bs, BdrvChild *c, unsigned role, uint64_t perm,
                                      uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    if (!c) {
        *nperm = perm & BLK_PERM_ALL;
        *nshared = shared & BLK_PERM_ALL;
        return;
    }
    bdrv_default_perms(bs, role, perm, shared, nperm, nshared);
}

static int blk_log_writes_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                    BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

typedef enum { LOG_OP_WRITE, LOG_OP_ZERO, LOG_OP_DISCARD, LOG_OP_FLUSH } LogOp;

// Writes the superblock on behalf of the given entry and flushes the log. super_update_seq acts as
// the busy flag, so the mutex need not be held during the I/O.
static int blk_log_writes_update_super(BlockDriverState *bs, uint64_t entry)
{
    BlkLogWritesState *s = (BlkLogWritesState *)bs->opaque;
    bool first_wait = true;
    yavo_co_mutex_lock(&s->mutex);
    // Tested again after each wake-up, since another request may have claimed the update before
    // this one got the mutex back. A request that has to wait again goes to the front of the queue
    // and so keeps its turn.
    while (s->super_update_seq) {
        if (entry < s->super_update_seq) {
            // An update for a later entry is in progress and covers this one.
            yavo_co_mutex_unlock(&s->mutex);
            return 0;
        }
        YavoLockable lk = yavo_make_lockable(&s->mutex);
        yavo_co_queue_wait_impl(&s->super_updated_queue, &lk, first_wait ? 0 : CO_QUEUE_WAIT_FRONT);
        first_wait = false;
    }
    s->super_update_seq = entry;
    // Copied under the mutex; it can exceed the entry passed in when other requests have been
    // numbered meanwhile.
    uint64_t nr_entries = s->nr_entries;
    yavo_co_mutex_unlock(&s->mutex);

    g_autofree uint8_t *sb = (uint8_t *)g_malloc0(s->sectorsize);
    put_le64(sb, WRITE_LOG_MAGIC);
    put_le64(sb + 8, WRITE_LOG_VERSION);
    put_le64(sb + 16, nr_entries);
    uint32_t ss = GUINT32_TO_LE(s->sectorsize);
    memcpy(sb + 24, &ss, 4);
    int ret = bdrv_co_pwrite(s->log_file, 0, s->sectorsize, sb, (BdrvRequestFlags)0);
    if (ret >= 0) {
        ret = bdrv_co_flush(s->log_file->bs);
    }

    // The slot is freed and one waiter woken even when the write failed; otherwise the queued
    // requests would wait forever.
    yavo_co_mutex_lock(&s->mutex);
    s->super_update_seq = 0;
    YavoLockable lk = yavo_make_lockable(&s->mutex);
    yavo_co_enter_next_impl(&s->super_updated_queue, &lk);
    yavo_co_mutex_unlock(&s->mutex);
    return ret;
}

static int blk_log_writes_co_log(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                 BdrvRequestFlags flags, LogOp op, uint64_t entry_flags)
{
    BlkLogWritesState *s = (BlkLogWritesState *)bs->opaque;
    assert(bs->bl.request_alignment == s->sectorsize);
    assert(offset % s->sectorsize == 0 && bytes % s->sectorsize == 0);

    // Zeroed so that the data length and the padding up to a full sector are 0.
    g_autofree uint8_t *header = (uint8_t *)g_malloc0(s->sectorsize);
    put_le64(header, (uint64_t)offset >> s->sectorbits);
    put_le64(header + 8, (uint64_t)bytes >> s->sectorbits);
    put_le64(header + 16, entry_flags);
    YAVOIOVector log_yiov;
    // One more slot than the caller's vector, for the header that precedes the data in a single
    // log write.
    yavo_iovec_init(&log_yiov, yiov ? yiov->niov + 1 : 1);
    yavo_iovec_add(&log_yiov, header, s->sectorsize);
    if (op == LOG_OP_WRITE) {
        yavo_iovec_concat(&log_yiov, yiov, 0, yiov->size);
    }

    int file_ret;
    switch (op) {
    case LOG_OP_WRITE:
        file_ret = bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
        break;
    case LOG_OP_ZERO:
        file_ret = bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
        break;
    case LOG_OP_DISCARD:
        file_ret = bdrv_co_pdiscard(bs->file, offset, bytes);
        break;
    default:
        file_ret = bdrv_co_flush(bs->file->bs);
        break;
    }

    uint64_t log_size = (log_yiov.size + s->sectorsize - 1) >> s->sectorbits;
    // The zeroes are not in log_yiov but still take log space. Zeroing 8192 bytes with 512-byte
    // sectors gives a log_size of 1 and a zero_size of 16, so the next entry starts 17 sectors on,
    // just where the append scan would look.
    uint64_t zero_size = op == LOG_OP_ZERO ? ((uint64_t)bytes + s->sectorsize - 1) >> s->sectorbits : 0;
    // Number and position are taken in one critical section, so entry numbers follow the order of
    // entries in the log. The order is that in which the file operations finished, not that in
    // which they began.
    yavo_co_mutex_lock(&s->mutex);
    int64_t log_offset = (int64_t)(s->cur_log_sector << s->sectorbits);
    uint64_t entry = ++s->nr_entries;
    s->cur_log_sector += log_size + zero_size;
    yavo_co_mutex_unlock(&s->mutex);

    int log_ret = bdrv_co_pwritev(s->log_file, log_offset, (int64_t)log_yiov.size, &log_yiov, (BdrvRequestFlags)0);
    if (log_ret >= 0 && op == LOG_OP_ZERO) {
        log_ret = bdrv_co_pwrite_zeroes(s->log_file, log_offset + (int64_t)log_yiov.size, bytes,
                                        (BdrvRequestFlags)0);
    }
    yavo_iovec_destroy(&log_yiov);
    // With an interval of 4096, entries 4096, 8192 and so on update the superblock; a flush does
    // so whatever its number.
    if (log_ret >= 0 && ((entry_flags & LOG_FLUSH_FLAG) || entry % s->update_interval == 0)) {
        log_ret = blk_log_writes_update_super(bs, entry);
    }
    // A log error takes precedence, so a request can fail although the file operation succeeded.
    return log_ret < 0 ? log_ret : file_ret;
}

static int blk_log_writes_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                     BdrvRequestFlags flags)
{
    return blk_log_writes_co_log(bs, offset, bytes, yiov, flags, LOG_OP_WRITE, 0);
}

// The null vector leaves just the header in the log vector; the zeroes go to the log as a separate
// zero write behind it.
static int blk_log_writes_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           BdrvRequestFlags flags)
{
    return blk_log_writes_co_log(bs, offset, bytes, nullptr, flags, LOG_OP_ZERO, 0);
}

static int blk_log_writes_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return blk_log_writes_co_log(bs, offset, bytes, nullptr, (BdrvRequestFlags)0, LOG_OP_DISCARD,
                                 LOG_DISCARD_FLAG);
}

// Every flush the node receives is an entry of the log, also one with
// nothing written since the last: a replay must see each flush point.
static int blk_log_writes_co_flush(BlockDriverState *bs)
{
    return blk_log_writes_co_log(bs, 0, 0, nullptr, (BdrvRequestFlags)0, LOG_OP_FLUSH, LOG_FLUSH_FLAG);
}

static int64_t blk_log_writes_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

// Prepares nothing, so the log position, entry count and sector size stay as open set them and
// requests advanced them.
static int blk_log_writes_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

// The update interval is left out: it decides how often the superblock is rewritten, not how the
// log is laid out.
static const char *const blk_log_writes_strong_runtime_opts[] = {"log-append", "log-sector-size", nullptr};

static const BlockNodeDriver bdrv_blk_log_writes = {
    .format_name = "blklogwrites",
    .instance_size = sizeof(BlkLogWritesState),
    .is_filter = true,
    .strong_runtime_opts = blk_log_writes_strong_runtime_opts,
    .bdrv_open = blk_log_writes_open,
    .bdrv_close = blk_log_writes_close,
    .bdrv_co_preadv = blk_log_writes_co_preadv,
    .bdrv_co_pwritev = blk_log_writes_co_pwritev,
    .bdrv_co_pwrite_zeroes = blk_log_writes_co_pwrite_zeroes,
    .bdrv_co_pdiscard = blk_log_writes_co_pdiscard,
    .bdrv_co_flush = blk_log_writes_co_flush,
    .bdrv_co_getlength = blk_log_writes_co_getlength,
    .bdrv_refresh_limits = blk_log_writes_refresh_limits,
    .bdrv_reopen_prepare = blk_log_writes_reopen_prepare,
    .bdrv_child_perm = blk_log_writes_child_perm,
};

void bdrv_blk_log_writes_init(void)
{
    bdrv_register(&bdrv_blk_log_writes);
}
