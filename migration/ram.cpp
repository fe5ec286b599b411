// Saving and loading guest RAM: the block list at setup, dirty pages while
// the guest runs, the rest at completion; zero pages as one fill byte.
#include "migration/ram.h"
#include "migration/options.h"
#include "migration/cpu-throttle.h"
#include "util/timer.h"
#include "migration/multifd.h"
#include "migration/mapped-ram.h"
#include "migration/migration.h"
#include "migration/postcopy.h"
#include "yapi/yapi-events-migration.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <linux/userfaultfd.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "migration/savevm.h"
#include "migration/xbzrle.h"
#include "migration/yavo-file.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bufferiszero.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/userfaultfd.h"
#include "yapi/yapi-types-migration.h"

#define BITS_PER_LONG (8 * sizeof(unsigned long))

// Migration state of one block, kept beside the block.
typedef struct RamBlockMig {
    unsigned long *bmap;        // pages still to send
    unsigned long *receivedmap;  // pages loaded (destination)
    // Counted from the block's maximum length rather than its used length, so the bitmaps still
    // fit if the block is resized.
    uint64_t pages;
} RamBlockMig;

// Shared by the saving and loading halves. Setup creates a RamBlockMig per block, syncing sets
// bits in bmap, sending clears them, and cleanup frees the table; on the destination the same
// table carries receivedmap instead.
typedef struct RAMState {
    GHashTable *blocks;          // RAMBlock * -> RamBlockMig *
    RAMBlock *last_sent_block;   // main stream: block named last
    RAMBlock *last_recv_block;   // main stream on the destination
    // Follows the number of set bits in the bmaps. Code that takes a page lowers it under
    // bitmap_lock together with clearing the bit; code that rewrites bitmaps wholesale has to
    // recount it.
    uint64_t dirty_pages;
    // Remembers that the global dirty log was started here, so that cleanup stops it once and only
    // if it runs.
    bool dirty_log;
    bool last_stage;
    // Stays false until one whole pass has gone out. Before that the destination has no earlier
    // page contents that a delta could be applied to.
    bool xbzrle_started;
} RAMState;

// The cache and the first three buffers belong to the sending side and go in xbzrle_cleanup;
// decoded_buf belongs to the loading side and is freed by ram_load_cleanup.
typedef struct XbzrleState {
    XbzrlePageCache *cache;
    uint8_t *encoded_buf;
    uint8_t *current_buf;
    uint8_t *zero_target_page;
    uint8_t *decoded_buf;
} XbzrleState;

static XbzrleState XBZRLE = {NULL, NULL, NULL, NULL, NULL};
XBZRLECacheStats xbzrle_counters;

// Also works after a setup that failed early or never used XBZRLE: the cache is tested first and
// g_free accepts NULL. Clearing the pointers makes a second call harmless.
static void xbzrle_cleanup(void)
{
    if (XBZRLE.cache) {
        cache_fini(XBZRLE.cache);
    }
    g_free(XBZRLE.encoded_buf);
    g_free(XBZRLE.current_buf);
    g_free(XBZRLE.zero_target_page);
    XBZRLE.cache = NULL;
    XBZRLE.encoded_buf = XBZRLE.current_buf = XBZRLE.zero_target_page = NULL;
}

static RAMState ram_state;
// Guards the dirty bitmaps and the dirty page count against the return
// path's urgent sends in postcopy.
static GMutex bitmap_lock;
// The postcopy preempt channel and the block it named last.
static YAVOFile *preempt_file;
static RAMBlock *preempt_last_sent_block;

// Looks up the state kept for a block, keyed by the block's address. With create false the result
// may be NULL, for instance for a block added after setup, so callers test it. With create true a
// new entry starts zeroed, with neither bitmap allocated.
static RamBlockMig *block_mig(RAMBlock *rb, bool create)
{
    if (!ram_state.blocks) {
        ram_state.blocks = g_hash_table_new(g_direct_hash, g_direct_equal);
    }
    RamBlockMig *m = (RamBlockMig *)g_hash_table_lookup(ram_state.blocks, rb);
    if (!m && create) {
        m = g_new0(RamBlockMig, 1);
        g_hash_table_insert(ram_state.blocks, rb, m);
    }
    return m;
}

// Frees both bitmaps of each block along with the table. Resetting the pointer to NULL lets
// block_mig build a fresh table for the next migration.
static void free_block_migs(void)
{
    if (!ram_state.blocks) {
        return;
    }
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, ram_state.blocks);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        RamBlockMig *m = (RamBlockMig *)value;
        g_free(m->bmap);
        g_free(m->receivedmap);
        g_free(m);
    }
    g_hash_table_destroy(ram_state.blocks);
    ram_state.blocks = NULL;
}

// Page n lives in word n / BITS_PER_LONG: with 64-bit longs, page 70 is bit 6 of word 1. Neither
// this nor clear_bit is atomic or checks the range, so callers bound n and hold whatever lock the
// map needs.
static bool test_bit(const unsigned long *map, uint64_t n) { return (map[n / BITS_PER_LONG] >> (n % BITS_PER_LONG)) & 1; }
static void clear_bit(unsigned long *map, uint64_t n) { map[n / BITS_PER_LONG] &= ~(1ul << (n % BITS_PER_LONG)); }

typedef struct BlockList {
    RAMBlock **v;
    size_t n;
} BlockList;

static int collect_block(RAMBlock *rb, void *opaque)
{
    BlockList *l = (BlockList *)opaque;
    // In the modes that hand RAM over by descriptor, it stays in place.
    int mode = migrate_mode();
    if (mode == MIG_MODE_CPR_TRANSFER || mode == MIG_MODE_CPR_EXEC) {
        return 0;
    }
    if (yavo_ram_is_migratable(rb)) {
        l->v = g_renew(RAMBlock *, l->v, l->n + 1);
        l->v[l->n++] = rb;
    }
    return 0;
}

// Takes a snapshot of the migratable blocks as they are now. The caller frees v with g_free; with
// no blocks v is NULL and n is 0, which the loops and g_free handle.
static BlockList migratable_blocks(void)
{
    BlockList l = {NULL, 0};
    yavo_ram_foreach_block(collect_block, &l);
    return l;
}

uint64_t ram_bytes_remaining(void) { return ram_state.dirty_pages * RAM_SAVE_PAGE_SIZE; }

uint64_t ram_bytes_total(void)
{
    BlockList l = migratable_blocks();
    uint64_t total = 0;
    for (size_t i = 0; i < l.n; i++) {
        total += yavo_ram_get_used_length(l.v[i]);
    }
    g_free(l.v);
    return total;
}

// The measuring period of the dirty rate and of the throttle trigger.
static struct {
    // Zero means that no period has begun; the first sync sets it. Setup clears the whole struct
    // so that one migration's figures do not leak into the next.
    int64_t time_last_sync;
    uint64_t dirty_pages_period;
    uint64_t bytes_xfer_prev;
    int dirty_rate_high_cnt;
} sync_period;

// Two periods in a row where the guest dirtied more than the share of the
// transferred bytes that the threshold allows slow the vCPUs down.
static void migration_trigger_throttle(uint64_t transferred)
{
    uint64_t threshold = migrate_throttle_trigger_threshold();
    // Bytes sent since the last period closed, not since the migration began.
    uint64_t xfer = transferred - sync_period.bytes_xfer_prev;
    uint64_t dirty_bytes = sync_period.dirty_pages_period * RAM_SAVE_PAGE_SIZE;
    // With 200 MiB sent and a threshold of 50, dirtying up to 100 MiB is accepted; more than that
    // raises the count, and the throttle step follows when the count reaches two.
    uint64_t allowed = xfer * threshold / 100;
    if (dirty_bytes > allowed && ++sync_period.dirty_rate_high_cnt >= 2) {
        // The count restarts whether or not auto-converge is on; only the change to the vCPU
        // throttle depends on that capability.
        sync_period.dirty_rate_high_cnt = 0;
        if (migrate_auto_converge()) {
            cpu_throttle_set(cpu_throttle_next_percentage(cpu_throttle_active(), cpu_throttle_get_percentage(),
                                                          dirty_bytes, allowed));
        }
    }
}

// Moves the migration client's dirty bits of every block into its bitmap.
static void migration_bitmap_sync(void)
{
    int64_t now = yavo_clock_get_ms(YAVO_CLOCK_REALTIME);
    if (!sync_period.time_last_sync) {
        sync_period.time_last_sync = now;
    }
    // Brings pending dirty information into the global log first, so that the per-block harvest
    // below sees it.
    memory_global_dirty_log_sync(false);
    BlockList l = migratable_blocks();
    for (size_t i = 0; i < l.n; i++) {
        RamBlockMig *m = block_mig(l.v[i], false);
        if (m && m->bmap) {
            // In postcopy the return path may take pages from the same bitmap, so the new bits and
            // the page count change together under the lock.
            g_mutex_lock(&bitmap_lock);
            uint64_t n = physical_memory_test_and_clear_dirty(
                yavo_ram_get_offset(l.v[i]), yavo_ram_get_used_length(l.v[i]), DIRTY_MEMORY_MIGRATION, m->bmap);
            ram_state.dirty_pages += n;
            g_mutex_unlock(&bitmap_lock);
            sync_period.dirty_pages_period += n;
        }
    }
    g_free(l.v);
    // The clock is read again because the sync itself takes time, and that time belongs to the
    // measured period.
    now = yavo_clock_get_ms(YAVO_CLOCK_REALTIME);
    // Shorter gaps leave the period open, so several quick syncs add up in dirty_pages_period
    // until more than a second has passed.
    if (now > sync_period.time_last_sync + 1000) {
        uint64_t transferred = migration_transferred_bytes();
        // Has to run before the period is reset below, since it reads the period's dirty pages and
        // the previous transfer total.
        migration_trigger_throttle(transferred);
        // Pages per second: 50000 pages over 2000 ms give 25000. The divisor is above 1000 here,
        // so it cannot be zero.
        mig_stats.dirty_pages_rate = sync_period.dirty_pages_period * 1000 / (uint64_t)(now - sync_period.time_last_sync);
        sync_period.time_last_sync = now;
        sync_period.dirty_pages_period = 0;
        sync_period.bytes_xfer_prev = transferred;
    }
    // This pass number also serves save_xbzrle_page as the age of cache entries.
    uint64_t pass = __atomic_add_fetch(&mig_stats.dirty_sync_count, 1, __ATOMIC_RELAXED);
    if (migrate_events()) {
        yapi_event_send_migration_pass((int64_t)pass);
    }
}

// Writes one 64-bit word holding the page offset with the record flags in its low bits, which are
// free because offsets are page aligned. The block name follows only when the block differs from
// the last one named on this channel; otherwise the continue flag stands in for it.
static void save_page_header(YAVOFile *f, RAMBlock *rb, uint64_t offset)
{
    // Each channel names its blocks on its own.
    RAMBlock **last = f == preempt_file ? &preempt_last_sent_block : &ram_state.last_sent_block;
    if (rb == *last) {
        offset |= RAM_REC_CONTINUE;
    }
    yavo_put_be64(f, offset);
    if (!(offset & RAM_REC_CONTINUE)) {
        yavo_put_counted_string(f, yavo_ram_get_idstr(rb));
        *last = rb;
    }
}

// The source's RAM that went out in postcopy is not needed here any more
// (the release-ram capability): the page is given back to the host.
static bool ram_release_wanted(void) { return migrate_release_ram() && migration_in_postcopy(); }

// Gives a byte range of a block back to the host and forgets that its pages were received, so that
// they count as missing again. The bit loop stops at m->pages, and start 8192 with length 8192
// clears pages 2 and 3 when pages are 4096 bytes. An unknown block name gives -1.
int ram_discard_range(const char *id, uint64_t start, size_t length)
{
    RAMBlock *rb = yavo_ram_block_by_name(id);
    if (!rb) {
        error_report("ram_discard_range: Failed to find block '%s'", id);
        return -1;
    }
    RamBlockMig *m = block_mig(rb, false);
    if (m && m->receivedmap) {
        for (uint64_t p = start >> RAM_SAVE_PAGE_BITS; p < (start + length) >> RAM_SAVE_PAGE_BITS && p < m->pages; p++) {
            clear_bit(m->receivedmap, p);
        }
    }
    return ram_block_discard_range(rb, start, length);
}

// Does nothing outside postcopy or without the release-ram capability. In precopy the source still
// needs its copy, because the guest runs on it and may dirty the page again.
static void ram_release_page(RAMBlock *rb, uint64_t offset)
{
    if (ram_release_wanted()) {
        ram_discard_range(yavo_ram_get_idstr(rb), offset, RAM_SAVE_PAGE_SIZE);
    }
}

void ram_postcopy_migrated_memory_release(void)
{
    BlockList l = migratable_blocks();
    for (size_t i = 0; i < l.n; i++) {
        RamBlockMig *m = block_mig(l.v[i], false);
        if (!m || !m->bmap) {
            continue;
        }
        // Runs of clear bits: pages sent and not dirtied since.
        uint64_t p = 0;
        // Alternates between skipping set bits and measuring a clear run, so each run becomes one
        // discard. With pages 0 to 3 clear, 4 set and 5 to 6 clear, it discards four pages and
        // then two.
        while (p < m->pages) {
            while (p < m->pages && test_bit(m->bmap, p)) {
                p++;
            }
            uint64_t s = p;
            while (p < m->pages && !test_bit(m->bmap, p)) {
                p++;
            }
            if (p > s) {
                ram_discard_range(yavo_ram_get_idstr(l.v[i]), s << RAM_SAVE_PAGE_BITS,
                                  (p - s) << RAM_SAVE_PAGE_BITS);
            }
        }
    }
    g_free(l.v);
}

// With async the stream may read src later, so src has to stay unchanged until then; callers whose
// source buffer may be reused pass false.
static void save_full_page(YAVOFile *f, RAMBlock *rb, uint64_t offset, const uint8_t *src, bool async)
{
    save_page_header(f, rb, offset | RAM_REC_PAGE);
    if (async) {
        yavo_put_buffer_async(f, src, RAM_SAVE_PAGE_SIZE, ram_release_wanted());
    } else {
        yavo_put_buffer(f, src, RAM_SAVE_PAGE_SIZE);
    }
    __atomic_fetch_add(&mig_stats.normal_pages, 1, __ATOMIC_RELAXED);
}

// Returns false when the page did not change since the cached copy.
static bool save_xbzrle_page(YAVOFile *f, RAMBlock *rb, uint64_t offset, uint8_t *host)
{
    // The block's own offset in the RAM address space is added so that equal offsets in different
    // blocks get different cache keys.
    uint64_t key = yavo_ram_get_offset(rb) + offset;
    uint64_t gen = mig_stats.dirty_sync_count;
    if (!cache_is_cached(XBZRLE.cache, key, gen)) {
        xbzrle_counters.cache_miss++;
        // On the last pass caching is pointless, since no later pass would use the entry. If the
        // cache refuses the page, the guest's memory is sent directly and the next attempt starts
        // again from a miss.
        if (ram_state.last_stage || cache_insert(XBZRLE.cache, key, host, gen) < 0) {
            save_full_page(f, rb, offset, host, false);
        } else {
            // The slot may change before an asynchronous send: copy it.
            save_full_page(f, rb, offset, get_cached_data(XBZRLE.cache, key), false);
        }
        return true;
    }
    xbzrle_counters.pages++;
    uint8_t *cached = get_cached_data(XBZRLE.cache, key);
    // Works on a private copy because the guest may write the page during encoding. The bytes that
    // are encoded and the bytes that enter the cache must be the same, or later deltas would not
    // match what the destination holds.
    memcpy(XBZRLE.current_buf, host, RAM_SAVE_PAGE_SIZE);
    int len = xbzrle_encode_buffer(cached, XBZRLE.current_buf, RAM_SAVE_PAGE_SIZE, XBZRLE.encoded_buf,
                                   RAM_SAVE_PAGE_SIZE);
    // Nothing is sent at all here: the destination already has these exact contents.
    if (len == 0) {
        return false;
    }
    // From here on the cache mirrors what the destination will hold after this record. The last
    // pass skips this, as no further delta will be built on it.
    if (!ram_state.last_stage) {
        memcpy(cached, XBZRLE.current_buf, RAM_SAVE_PAGE_SIZE);
    }
    // A negative length means that the delta would not fit in one page. The full page goes out
    // instead, taken from the cache copy unless this is the last stage, so that cache and
    // destination stay equal.
    if (len < 0) {
        xbzrle_counters.overflow++;
        xbzrle_counters.bytes += RAM_SAVE_PAGE_SIZE;
        if (ram_state.last_stage) {
            save_full_page(f, rb, offset, host, true);
        } else {
            save_full_page(f, rb, offset, cached, false);
        }
        return true;
    }
    save_page_header(f, rb, offset | RAM_REC_XBZRLE);
    yavo_put_byte(f, 1);  // encoding: XBZRLE
    yavo_put_be16(f, (uint16_t)len);
    yavo_put_buffer(f, XBZRLE.encoded_buf, len);
    // Counts the encoding byte and the two length bytes besides the data: a delta of 120 bytes
    // adds 123.
    xbzrle_counters.bytes += 1 + 2 + len;
    return true;
}

// ---------------------------------------------------------------------------
// Write tracking for background snapshots: guest RAM write-protected at the
// snapshot's start; a write to a page not yet saved waits until the
// snapshot thread has saved it, then the page is writable again.

static struct {
    bool active;
    int ufd;
    // An eventfd whose only use is to get the fault thread out of its wait when tracking stops.
    int wake_fd;
    bool quit;
    YavoThread thread;
} wt = {false, -1, -1, false, {}};

static void ram_queue_request(RAMBlock *rb, uint64_t offset, uint64_t len);
static void ram_drop_requests(void);
// Requests queued and not yet taken.
static int requests_waiting;

// Saving a page of a background snapshot copies it into the stream, after
// which the guest may write it again.
static void ram_write_tracking_release(RAMBlock *rb, uint64_t offset)
{
    if (wt.active) {
        uffd_write_protect(wt.ufd, (uint8_t *)yavo_ram_get_host_addr(rb) + offset, RAM_SAVE_PAGE_SIZE, false);
    }
}

bool ram_write_tracking_available(void)
{
    UffdSupport support;
    return uffd_probe(&support) == 0 && support.write_protect;
}

// Nonzero marks a migratable block that is shared or backed by a descriptor. The check passes when
// the walk over the blocks yields zero.
static int wt_compatible_block(RAMBlock *rb, void *)
{
    // Write protection covers private anonymous memory.
    return yavo_ram_is_migratable(rb) && (yavo_ram_get_fd(rb) >= 0 || yavo_ram_is_shared(rb));
}

bool ram_write_tracking_compatible(void) { return yavo_ram_foreach_block(wt_compatible_block, NULL) == 0; }

// Turns a blocked guest write into a request for its page. The snapshot thread notices
// requests_waiting, saves the old contents and then lifts the protection, which lets the write go
// on. The mask rounds the address down: with 4096-byte pages, ...1234 becomes ...1000.
static bool ram_write_fault(const UffdFault *fault, void *)
{
    void *host = (void *)(uintptr_t)(fault->address & ~(uint64_t)(RAM_SAVE_PAGE_SIZE - 1));
    ram_addr_t offset;
    RAMBlock *rb = yavo_ram_block_from_host(host, false, &offset);
    if (rb) {
        ram_queue_request(rb, offset, RAM_SAVE_PAGE_SIZE);
    }
    return true;
}

static void *ram_write_tracking_thread(void *)
{
    rcu_register_thread();
    int ret = uffd_fault_loop(wt.ufd, wt.wake_fd, &wt.quit, ram_write_fault, NULL);
    if (ret < 0) {
        error_report("%s: userfault read failed: %s", "ram_write_tracking_thread", strerror(-ret));
    }
    rcu_unregister_thread();
    return NULL;
}

typedef struct WtWalk {
    bool start;
    int ret;
} WtWalk;

// Used for both directions. With start set it registers and protects a block and records the first
// failure in ret; with start clear it lifts the protection before unregistering.
static int wt_block(RAMBlock *rb, void *opaque)
{
    WtWalk *w = (WtWalk *)opaque;
    if (!yavo_ram_is_migratable(rb) || !yavo_ram_get_host_addr(rb)) {
        return 0;
    }
    uint8_t *host = (uint8_t *)yavo_ram_get_host_addr(rb);
    size_t len = yavo_ram_get_used_length(rb);
    if (!w->start) {
        uffd_write_protect(wt.ufd, host, len, false);
        uffd_unregister(wt.ufd, host, yavo_ram_get_max_length(rb));
        return 0;
    }
    // Pages never touched get the zero page mapped, so that a first write
    // to them is caught as well.
    if (madvise(host, len, MADV_POPULATE_READ) != 0) {
        // Fallback for kernels without MADV_POPULATE_READ: reading one byte maps the page, and
        // volatile keeps the compiler from dropping a read whose value is unused.
        for (size_t o = 0; o < len; o += RAM_SAVE_PAGE_SIZE) {
            (void)*(volatile uint8_t *)(host + o);
        }
    }
    w->ret = uffd_register(wt.ufd, host, yavo_ram_get_max_length(rb), UFFDIO_REGISTER_MODE_WP);
    if (w->ret == 0) {
        w->ret = uffd_write_protect(wt.ufd, host, len, true);
    }
    return w->ret < 0;
}

int ram_write_tracking_start(Error **errp)
{
    wt.ufd = uffd_open(UFFD_FEATURE_PAGEFAULT_FLAG_WP, errp);
    if (wt.ufd < 0) {
        return -1;
    }
    WtWalk w = {true, 0};
    yavo_ram_foreach_block(wt_block, &w);
    wt.wake_fd = w.ret < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
    if (w.ret < 0 || wt.wake_fd < 0) {
        error_setg(errp, "%s: %s", "ram_write_tracking_start", strerror(w.ret < 0 ? -w.ret : errno));
        // Runs the same walk in reverse over the blocks, so those protected before the failure
        // become writable again before the descriptor is closed.
        w.start = false;
        yavo_ram_foreach_block(wt_block, &w);
        close(wt.ufd);
        wt.ufd = -1;
        return -1;
    }
    // Both flags are set before the thread exists: quit must not carry over from an earlier run,
    // and active must be visible so that saved pages get their protection lifted.
    wt.quit = false;
    __atomic_store_n(&wt.active, true, __ATOMIC_RELEASE);
    yavo_thread_create(&wt.thread, "mig/snapshot/wp", ram_write_tracking_thread, NULL, YAVO_THREAD_JOINABLE);
    return 0;
}

// Order matters here. The quit flag is set before the eventfd is written, so the woken thread
// finds it; the thread is joined before the descriptors it uses are closed; requests still queued
// are dropped last.
void ram_write_tracking_stop(void)
{
    if (!wt.active) {
        return;
    }
    __atomic_store_n(&wt.quit, true, __ATOMIC_RELEASE);
    uint64_t one = 1;
    (void)!write(wt.wake_fd, &one, sizeof(one));
    yavo_thread_join(&wt.thread);
    // Whatever still waits may write now.
    WtWalk w = {false, 0};
    yavo_ram_foreach_block(wt_block, &w);
    close(wt.ufd);
    close(wt.wake_fd);
    wt.ufd = wt.wake_fd = -1;
    __atomic_store_n(&wt.active, false, __ATOMIC_RELEASE);
    ram_drop_requests();
}

static void ram_save_page_data(YAVOFile *f, RAMBlock *rb, uint64_t page);

// Protection is lifted only after the page data has been handled. The other way round, a guest
// write could slip in and the snapshot would hold contents newer than its start.
static void ram_save_page(YAVOFile *f, RAMBlock *rb, uint64_t page)
{
    ram_save_page_data(f, rb, page);
    ram_write_tracking_release(rb, page << RAM_SAVE_PAGE_BITS);
}

static void ram_save_page_data(YAVOFile *f, RAMBlock *rb, uint64_t page)
{
    uint64_t offset = page << RAM_SAVE_PAGE_BITS;
    // Once postcopy begins, pages leave the multifd channels and go through the stream given as f,
    // so they follow the record path below.
    if (migrate_multifd() && !migration_in_postcopy()) {
        // The channels find zero pages themselves.
        if (!multifd_queue_page(rb, offset)) {
            yavo_file_set_error(f, -EIO);
        }
        return;
    }
    uint8_t *host = (uint8_t *)yavo_ram_get_host_addr(rb) + offset;
    if (migrate_mapped_ram()) {
        // Pages go to their place in the file, never into the stream.
        if (buffer_is_zero(host, RAM_SAVE_PAGE_SIZE)) {
            ramblock_set_file_bmap_atomic(rb, offset, false);
            __atomic_fetch_add(&mig_stats.zero_pages, 1, __ATOMIC_RELAXED);
        } else {
            mapped_ram_save_page(f, rb, offset, host);
            __atomic_fetch_add(&mig_stats.normal_pages, 1, __ATOMIC_RELAXED);
        }
        return;
    }
    if (buffer_is_zero(host, RAM_SAVE_PAGE_SIZE)) {
        save_page_header(f, rb, offset | RAM_REC_ZERO);
        yavo_put_byte(f, 0);
        ram_release_page(rb, offset);
        __atomic_fetch_add(&mig_stats.zero_pages, 1, __ATOMIC_RELAXED);
        // The destination's page is now zero, so the cache is told the same; a later delta for
        // this page is then computed against zeros rather than against stale contents.
        if (ram_state.xbzrle_started) {
            cache_insert(XBZRLE.cache, yavo_ram_get_offset(rb) + offset, XBZRLE.zero_target_page,
                         mig_stats.dirty_sync_count);
        }
        return;
    }
    // Deltas stop in postcopy. The loader refuses XBZRLE records while it is placing pages, since
    // a placed page has no earlier contents to patch.
    if (migrate_xbzrle() && ram_state.xbzrle_started && !migration_in_postcopy()) {
        save_xbzrle_page(f, rb, offset, host);
        return;
    }
    // A tracked page is copied now: it becomes writable right after.
    save_full_page(f, rb, offset, host, !wt.active);
}

// Sends dirty pages until none is left or the rate limit is reached.
// Returns true when every dirty page went out.
static bool ram_serve_requests(YAVOFile *f);
static void ram_drop_requests(void);

// Walks the bitmaps one word at a time and sends the lowest set page until the word is empty. A
// block without a bitmap is skipped. The result is true only if the walk reached its end and no
// dirty page remains in the count.
static bool ram_send_dirty(YAVOFile *f, bool limited)
{
    // Pages the destination waits for go first.
    ram_serve_requests(f);
    BlockList l = migratable_blocks();
    bool done = true;
    for (size_t i = 0; i < l.n && done; i++) {
        RamBlockMig *m = block_mig(l.v[i], false);
        if (!m || !m->bmap) {
            continue;
        }
        for (uint64_t w = 0; w < (m->pages + BITS_PER_LONG - 1) / BITS_PER_LONG; w++) {
            for (;;) {
                // The page is taken under the lock and sent without it, so
                // that an urgent page never waits for a whole send.
                g_mutex_lock(&bitmap_lock);
                if (!m->bmap[w]) {
                    g_mutex_unlock(&bitmap_lock);
                    break;
                }
                // With 64-bit longs, w = 2 and lowest set bit 5 give page 133. Clearing the bit
                // under the lock claims the page, so that ram_take_page on the return path finds
                // it clean and does not send it a second time.
                uint64_t page = w * BITS_PER_LONG + __builtin_ctzl(m->bmap[w]);
                clear_bit(m->bmap, page);
                ram_state.dirty_pages--;
                g_mutex_unlock(&bitmap_lock);
                ram_save_page(f, l.v[i], page);
                if (__atomic_load_n(&requests_waiting, __ATOMIC_RELAXED)) {
                    // A guest write waits for its page.
                    ram_serve_requests(f);
                }
                // Checked after the page has gone out, so even a call that starts over the limit
                // moves one page forward if any is dirty.
                if (limited && migration_rate_exceeded(f)) {
                    done = false;
                    break;
                }
            }
            // Leaves the block loop as well, since done becomes false. A stream error thus reports
            // the pass as unfinished instead of completing it silently.
            if (!done || yavo_file_get_error(f)) {
                done = false;
                break;
            }
        }
    }
    g_free(l.v);
    if (done && migrate_xbzrle()) {
        ram_state.xbzrle_started = true;  // from the second pass on
    }
    return done && ram_state.dirty_pages == 0;
}

void ram_bitmap_sync_precopy(void) { migration_bitmap_sync(); }

// Writes the block list and prepares the first full pass. The total comes first, then a counted
// name and a used length for each block, and an end mark closes the section. Bitmaps are filled
// before the dirty log starts, so pages written in between are already due to be sent.
static int ram_save_setup(YAVOFile *f, void *, Error **errp)
{
    memset(&sync_period, 0, sizeof(sync_period));
    // Traffic from before this point must not count towards the first measuring period.
    sync_period.bytes_xfer_prev = migration_transferred_bytes();
    BlockList l = migratable_blocks();
    uint64_t total = 0;
    ram_state.dirty_pages = 0;
    ram_state.last_sent_block = NULL;
    ram_state.last_stage = false;
    ram_state.xbzrle_started = false;
    if (migrate_xbzrle()) {
        XBZRLE.cache = cache_init(migrate_xbzrle_cache_size(), RAM_SAVE_PAGE_SIZE, errp);
        if (!XBZRLE.cache) {
            g_free(l.v);
            return -1;
        }
        XBZRLE.zero_target_page = (uint8_t *)g_malloc0(RAM_SAVE_PAGE_SIZE);
        XBZRLE.encoded_buf = (uint8_t *)g_malloc0(RAM_SAVE_PAGE_SIZE);
        XBZRLE.current_buf = (uint8_t *)g_malloc(RAM_SAVE_PAGE_SIZE);
        memset(&xbzrle_counters, 0, sizeof(xbzrle_counters));
    }
    // The sum is computed ahead of the list because the loader counts it down block by block and
    // refuses a length larger than what remains.
    for (size_t i = 0; i < l.n; i++) {
        total += yavo_ram_get_used_length(l.v[i]);
    }
    // The flag shares the word with the total, which works because the used lengths are multiples
    // of the page size and leave the low bits clear.
    yavo_put_be64(f, total | RAM_REC_MEM_SIZE);
    for (size_t i = 0; i < l.n; i++) {
        RAMBlock *rb = l.v[i];
        yavo_put_counted_string(f, yavo_ram_get_idstr(rb));
        yavo_put_be64(f, yavo_ram_get_used_length(rb));
        if (migrate_mapped_ram()) {
            mapped_ram_save_block_setup(f, rb, false);
        }
        RamBlockMig *m = block_mig(rb, true);
        // Bits exist for the maximum length, but only pages up to the used length are set below. A
        // 1 MiB used length with 4096-byte pages sets 256 bits.
        m->pages = yavo_ram_get_max_length(rb) >> RAM_SAVE_PAGE_BITS;
        size_t words = (m->pages + BITS_PER_LONG - 1) / BITS_PER_LONG;
        g_free(m->bmap);
        m->bmap = g_new0(unsigned long, words ? words : 1);
        // The first pass sends every used page.
        uint64_t used = yavo_ram_get_used_length(rb) >> RAM_SAVE_PAGE_BITS;
        for (uint64_t p = 0; p < used; p++) {
            m->bmap[p / BITS_PER_LONG] |= 1ul << (p % BITS_PER_LONG);
        }
        ram_state.dirty_pages += used;
    }
    g_free(l.v);
    if (migrate_background_snapshot()) {
        // One pass over RAM as it is when write tracking starts.
        yavo_put_be64(f, RAM_REC_EOS);
        return yavo_fflush(f);
    }
    if (!ram_state.dirty_log) {
        if (!memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION, errp)) {
            return -EINVAL;
        }
        ram_state.dirty_log = true;
    }
    // Writes made before the log started are covered by the full first pass.
    migration_bitmap_sync();
    // Counts afresh from the bitmaps. The sync just above added its own figure to the count, while
    // the first pass had already marked the used pages dirty.
    ram_state.dirty_pages = 0;
    l = migratable_blocks();
    for (size_t i = 0; i < l.n; i++) {
        RamBlockMig *m = block_mig(l.v[i], false);
        for (uint64_t p = 0; p < m->pages; p++) {
            ram_state.dirty_pages += test_bit(m->bmap, p);
        }
    }
    g_free(l.v);
    yavo_put_be64(f, RAM_REC_EOS);
    return yavo_fflush(f);
}

// One rate-limited round. If nothing is left from earlier rounds it first collects what the guest
// dirtied meanwhile; a background snapshot skips that, because it saves each page once. Returns 1
// when the round emptied the bitmaps, 0 when pages remain, or a negative stream error.
static int ram_save_iterate(YAVOFile *f, void *)
{
    if (ram_state.dirty_pages == 0 && !migrate_background_snapshot()) {
        migration_bitmap_sync();
    }
    bool done = ram_send_dirty(f, true);
    // Every round of pages on the channels ends at a sync point.
    if (done && migrate_multifd() && multifd_ram_flush_and_sync(f) < 0) {
        yavo_file_set_error(f, -EIO);
    }
    // Each round is a section of its own for the loader, which returns at this mark, so it is
    // written even if the rate limit cut the round short.
    yavo_put_be64(f, RAM_REC_EOS);
    int ret = yavo_file_get_error(f);
    if (ret < 0) {
        return ret;
    }
    return done ? 1 : 0;
}

static int ram_save_complete(YAVOFile *f, void *)
{
    // Set before the final sync and send, so that save_xbzrle_page stops updating a cache that no
    // later pass will read.
    ram_state.last_stage = true;
    migration_bitmap_sync();
    // Sends without a rate limit. Its result is not needed: a failure is kept as the stream's
    // error and returned at the end.
    ram_send_dirty(f, false);
    if (migrate_multifd() && multifd_ram_flush_and_sync(f) < 0) {
        yavo_file_set_error(f, -EIO);
    }
    if (migrate_mapped_ram()) {
        int ret = mapped_ram_save_complete(f);
        if (ret < 0) {
            return ret;
        }
    }
    yavo_put_be64(f, RAM_REC_EOS);
    return yavo_file_get_error(f);
}

// Has to cope with a setup that stopped halfway. The dirty log is stopped only if it was started,
// and the helpers accept tables, queues and buffers that were never filled.
static void ram_save_cleanup(void *)
{
    if (ram_state.dirty_log) {
        memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
        ram_state.dirty_log = false;
    }
    free_block_migs();
    ram_drop_requests();
    mapped_ram_save_cleanup();
    xbzrle_cleanup();
    ram_state.dirty_pages = 0;
    ram_state.last_sent_block = NULL;
}

// ---------------------------------------------------------------------------
// Loading

void ram_handle_zero(void *host, uint64_t size)
{
    // Reading first avoids writing to pages that are already zero. In untouched anonymous memory a
    // write would allocate a page, while a read does not need to.
    if (!buffer_is_zero(host, size)) {
        memset(host, 0, size);
    }
}

static int ram_load_setup(YAVOFile *, void *, Error **)
{
    BlockList l = migratable_blocks();
    for (size_t i = 0; i < l.n; i++) {
        RamBlockMig *m = block_mig(l.v[i], true);
        // A map left over here would mean that an earlier load was never cleaned up; its bits
        // would claim pages that this load has not delivered.
        assert(!m->receivedmap);
        // The maximum length is used because ram_load_block_list may still resize the block to the
        // source's used length.
        m->pages = yavo_ram_get_max_length(l.v[i]) >> RAM_SAVE_PAGE_BITS;
        m->receivedmap = g_new0(unsigned long, (m->pages + BITS_PER_LONG - 1) / BITS_PER_LONG + 1);
    }
    g_free(l.v);
    ram_state.last_recv_block = NULL;
    g_free(XBZRLE.decoded_buf);
    XBZRLE.decoded_buf = (uint8_t *)g_malloc(RAM_SAVE_PAGE_SIZE);
    return 0;
}

static void ram_load_cleanup(void *)
{
    g_free(XBZRLE.decoded_buf);
    XBZRLE.decoded_buf = NULL;
    free_block_migs();
    ram_state.last_recv_block = NULL;
}

// The postcopy preempt channel on the destination names its blocks on
// its own.
static YAVOFile *preempt_in_file;
static RAMBlock *preempt_last_recv_block;

// Finds the block that a page record refers to. A record with the continue flag reuses the last
// block named on the same channel; any other carries a counted name. Unknown or non-migratable
// blocks give NULL, which ram_load turns into -EINVAL.
static RAMBlock *ram_block_from_stream(YAVOFile *f, int flags)
{
    RAMBlock **last = f == preempt_in_file ? &preempt_last_recv_block : &ram_state.last_recv_block;
    if (flags & RAM_REC_CONTINUE) {
        if (!*last) {
            error_report("Ack, bad migration stream!");
        }
        return *last;
    }
    // The count is a single byte, so a name has at most 255 characters and the terminator still
    // fits.
    char id[256];
    size_t len = yavo_get_byte(f);
    size_t got = yavo_get_buffer(f, (uint8_t *)id, len);
    id[got] = 0;
    RAMBlock *rb = yavo_ram_block_by_name(id);
    if (!rb) {
        error_report("Can't find block %s", id);
        return NULL;
    }
    if (!yavo_ram_is_migratable(rb)) {
        error_report("block %s should not be migrated !", id);
        return NULL;
    }
    *last = rb;
    return rb;
}

// Reads names and lengths until the announced total is used up. With a total of 3 MiB, blocks of 2
// MiB and 1 MiB end the loop at exactly zero.
static int ram_load_block_list(YAVOFile *f, uint64_t total)
{
    while (total > 0) {
        char id[256];
        size_t len = yavo_get_byte(f);
        size_t got = yavo_get_buffer(f, (uint8_t *)id, len);
        id[got] = 0;
        uint64_t length = yavo_get_be64(f);
        // Checked before the name is looked up, so a truncated stream is reported as such and not
        // as an unknown block.
        if (yavo_file_get_error(f)) {
            return yavo_file_get_error(f);
        }
        RAMBlock *rb = yavo_ram_block_by_name(id);
        if (!rb) {
            error_report("Unknown ramblock \"%s\", cannot accept migration", id);
            return -EINVAL;
        }
        if (!yavo_ram_is_migratable(rb)) {
            error_report("block %s should not be migrated !", id);
            return -EINVAL;
        }
        // The lengths must add up to the announced total exactly.
        if (length > total) {
            error_report("Unknown ramblock \"%s\", cannot accept migration", id);
            return -EINVAL;
        }
        if (migrate_mapped_ram()) {
            // The pages are read from the file; the block keeps its size.
            Error *err = NULL;
            if (!mapped_ram_load_block(f, rb, length, &err)) {
                error_report_err(err);
                return -EINVAL;
            }
            total -= length;
            continue;
        }
        // Block sizes follow the source: a differing used length is applied here, before any page
        // record is checked against it.
        if (length != yavo_ram_get_used_length(rb)) {
            Error *err = NULL;
            int ret = yavo_ram_resize(rb, length, &err);
            if (ret < 0) {
                error_report_err(err);
                return ret;
            }
        }
        total -= length;
    }
    return 0;
}

// Reads the encoding byte, a 16-bit length and the delta, then patches the page in place. The page
// must therefore still hold the contents the source had cached; the delta alone does not describe
// a whole page.
static int load_xbzrle(YAVOFile *f, uint64_t, uint8_t *host)
{
    uint8_t enc = yavo_get_byte(f);
    uint16_t len = yavo_get_be16(f);
    if (enc != 1) {
        error_report("Failed to load XBZRLE page - wrong compression!");
        return -1;
    }
    if (len > RAM_SAVE_PAGE_SIZE) {
        error_report("Failed to load XBZRLE page - len overflow!");
        return -1;
    }
    uint8_t local[RAM_SAVE_PAGE_SIZE];
    uint8_t *buf = XBZRLE.decoded_buf ? XBZRLE.decoded_buf : local;
    // The buffer is passed by address, so the decoder goes by buf and does not assume that it
    // still equals decoded_buf.
    size_t got = yavo_get_buffer_in_place(f, &buf, len);
    if (got != len || xbzrle_decode_buffer(buf, len, host, RAM_SAVE_PAGE_SIZE) == -1) {
        error_report("Failed to load XBZRLE page - decode error!");
        return -1;
    }
    return 0;
}

// Handles records until the end mark, so one call loads one section. Each record starts with a
// word whose low bits are flags and whose remainder is a page offset, or the total for a block
// list. The accepted version is the one ram_mig_init registers.
int ram_load(YAVOFile *f, void *, int version_id)
{
    if (version_id != 4) {
        return -EINVAL;
    }
    RCU_READ_LOCK_GUARD();
    for (;;) {
        uint64_t addr = yavo_get_be64(f);
        int ret = yavo_file_get_error(f);
        if (ret) {
            error_report("Getting RAM address failed");
            return ret;
        }
        // The split relies on the page size being a power of two: with 4096-byte pages, 0x5008
        // gives address 0x5000 and flags 0x8.
        int flags = (int)(addr & (RAM_SAVE_PAGE_SIZE - 1));
        addr &= ~(uint64_t)(RAM_SAVE_PAGE_SIZE - 1);
        if (migrate_mapped_ram() && (flags & 0x2CA)) {
            // Pages of a file with fixed offsets never travel in the stream.
            error_report("Unexpected RAM flags: %d", flags & 0x2CA);
            return -EINVAL;
        }
        uint8_t *host = NULL;
        if (flags & (RAM_REC_ZERO | RAM_REC_PAGE | RAM_REC_XBZRLE)) {
            RAMBlock *rb = ram_block_from_stream(f, flags);
            // The offset comes from the stream, so it is held against the used length before a
            // host pointer is made from it. Being page aligned, an offset inside the used length
            // leaves room for the whole page.
            if (!rb || !yavo_ram_get_host_addr(rb) || addr >= yavo_ram_get_used_length(rb)) {
                error_report("Illegal RAM offset %llx", (unsigned long long)addr);
                return -EINVAL;
            }
            host = (uint8_t *)yavo_ram_get_host_addr(rb) + addr;
            RamBlockMig *m = block_mig(rb, false);
            if (m && m->receivedmap) {
                uint64_t p = addr >> RAM_SAVE_PAGE_BITS;
                // Atomic because the main stream and the preempt channel may mark pages in the
                // same word, while ram_received_test reads it.
                __atomic_fetch_or(&m->receivedmap[p / BITS_PER_LONG], 1ul << (p % BITS_PER_LONG), __ATOMIC_RELAXED);
            }
        }
        switch (flags & ~RAM_REC_CONTINUE) {
        case RAM_REC_MEM_SIZE:
            if (flags & RAM_REC_CONTINUE) {
                goto bad;
            }
            ret = ram_load_block_list(f, addr);
            if (ret) {
                return ret;
            }
            break;
        case RAM_REC_ZERO: {
            uint8_t ch = yavo_get_byte(f);
            if (ch != 0) {
                error_report("Found a zero page with value %d", ch);
                return -EINVAL;
            }
            if (postcopy_ram_placing()) {
                ret = postcopy_place_page_zero(host, RAM_SAVE_PAGE_SIZE);
                if (ret < 0) {
                    return ret;
                }
                break;
            }
            ram_handle_zero(host, RAM_SAVE_PAGE_SIZE);
            break;
        }
        case RAM_REC_PAGE:
            if (postcopy_ram_placing()) {
                // The guest may touch the page at any moment: it is read
                // aside and placed in one step.
                uint8_t page[RAM_SAVE_PAGE_SIZE];
                if (yavo_get_buffer(f, page, RAM_SAVE_PAGE_SIZE) != RAM_SAVE_PAGE_SIZE) {
                    return yavo_file_get_error(f) ? yavo_file_get_error(f) : -EIO;
                }
                ret = postcopy_place_page(host, page, RAM_SAVE_PAGE_SIZE);
                if (ret < 0) {
                    return ret;
                }
                break;
            }
            // A short read is not tested here; the stream error check after the switch catches it.
            yavo_get_buffer(f, host, RAM_SAVE_PAGE_SIZE);
            break;
        case RAM_REC_XBZRLE:
            if (postcopy_ram_placing() || load_xbzrle(f, addr, host) < 0) {
                error_report("Failed to decompress XBZRLE page at %llx", (unsigned long long)addr);
                return -EINVAL;
            }
            break;
        case RAM_REC_EOS:
            return yavo_file_get_error(f);
        case RAM_REC_MULTIFD_FLUSH:
            // Pages of this round on the channels land before going on.
            multifd_recv_sync_main();
            if (multifd_recv_failed()) {
                error_report("multifd receive failed");
                return -EIO;
            }
            break;
        case RAM_REC_HOOK:
            break;
        default:
        bad:
            error_report("Unknown combination of migration flags: 0x%x", flags);
            return -EINVAL;
        }
        ret = yavo_file_get_error(f);
        if (ret) {
            return ret;
        }
    }
}

static bool ram_has_postcopy(void *) { return migrate_postcopy_ram(); }

// Loads from the preempt channel with the ordinary record loop. Registering the file first makes
// ram_block_from_stream keep a separate last block, so continue flags on the two channels do not
// mix.
int ram_load_preempt(YAVOFile *f)
{
    preempt_in_file = f;
    preempt_last_recv_block = NULL;
    return ram_load(f, NULL, 4);
}

// Gives false rather than failing for a block without a received map and for an offset beyond the
// map.
bool ram_received_test(RAMBlock *rb, uint64_t offset)
{
    RamBlockMig *m = block_mig(rb, false);
    uint64_t p = offset >> RAM_SAVE_PAGE_BITS;
    return m && m->receivedmap && p < m->pages &&
           (__atomic_load_n(&m->receivedmap[p / BITS_PER_LONG], __ATOMIC_RELAXED) >> (p % BITS_PER_LONG) & 1);
}

// Builds the bitmap the source reads in ram_dirty_bitmap_reload: page p is bit p % 8 of byte p /
// 8, so page 10 is bit 2 of byte 1, whatever the host's word order. The caller frees the result
// with g_free; at least one byte is allocated even for an empty block.
uint8_t *ram_recv_bitmap_bytes(RAMBlock *rb, uint64_t *size)
{
    uint64_t pages = yavo_ram_get_used_length(rb) >> RAM_SAVE_PAGE_BITS;
    *size = ((pages + 7) / 8 + 7) / 8 * 8;
    uint8_t *le = (uint8_t *)g_malloc0(*size ? *size : 1);
    for (uint64_t p = 0; p < pages; p++) {
        if (ram_received_test(rb, p << RAM_SAVE_PAGE_BITS)) {
            le[p / 8] |= 1 << (p % 8);
        }
    }
    return le;
}

// ---------------------------------------------------------------------------
// Postcopy on the source: page requests, discard lists, resuming

typedef struct PageRequest {
    RAMBlock *rb;
    uint64_t offset;
    uint64_t len;
} PageRequest;

// Guards the queue and its counter, and also serialises urgent senders. ram_save_urgent takes
// bitmap_lock while holding it, so the two must never be taken in the opposite order.
static GMutex request_lock;
static GQueue requests = G_QUEUE_INIT;
static RAMBlock *last_requested_block;
static int bitmap_reload_count;

static int ram_save_urgent(RAMBlock *rb, uint64_t start, uint64_t len, Error **errp);

// Handles a page request by block name, or for the block of the previous request when id is NULL.
// In postcopy with a preempt channel the pages are sent from here; otherwise the request is queued
// for the thread that walks the bitmaps.
int ram_save_queue_pages(const char *id, uint64_t start, uint64_t len, Error **errp)
{
    __atomic_fetch_add(&mig_stats.postcopy_requests, 1, __ATOMIC_RELAXED);
    RCU_READ_LOCK_GUARD();
    RAMBlock *rb;
    if (id) {
        rb = yavo_ram_block_by_name(id);
        if (!rb || !yavo_ram_is_migratable(rb)) {
            error_setg(errp, "MIG_RP_MSG_REQ_PAGES has no block '%s'", id);
            return -1;
        }
        last_requested_block = rb;
    } else {
        rb = last_requested_block;
        if (!rb) {
            error_setg(errp, "MIG_RP_MSG_REQ_PAGES has no previous block");
            return -1;
        }
    }
    uint64_t used = yavo_ram_get_used_length(rb);
    // Comparing len with used - start avoids the overflow that start + len could have, and the
    // test of start comes first so the subtraction cannot wrap. For a 0x100000-byte block, start
    // 0xff000 allows a len of 0x1000 but not 0x2000.
    if (!yavo_ram_get_host_addr(rb) || len == 0 || start >= used || len > used - start) {
        error_setg(errp, "MIG_RP_MSG_REQ_PAGES request overrun, start=%llx len=%llx blocklen=%llx",
                   (unsigned long long)start, (unsigned long long)len, (unsigned long long)used);
        return -1;
    }
    if (migrate_postcopy_preempt() && migration_in_postcopy() && preempt_file) {
        return ram_save_urgent(rb, start, len, errp);
    }
    ram_queue_request(rb, start, len);
    return 0;
}

static void ram_queue_request(RAMBlock *rb, uint64_t offset, uint64_t len)
{
    PageRequest *r = g_new0(PageRequest, 1);
    r->rb = rb;
    r->offset = offset;
    r->len = len;
    g_mutex_lock(&request_lock);
    g_queue_push_tail(&requests, r);
    // Raised in the same locked step as the push, so the counter cannot be lowered for an entry
    // before it was raised for it. ram_send_dirty reads it without the lock, as a cheap hint.
    __atomic_fetch_add(&requests_waiting, 1, __ATOMIC_RELAXED);
    g_mutex_unlock(&request_lock);
}

static void ram_drop_requests(void)
{
    g_mutex_lock(&request_lock);
    PageRequest *r;
    while ((r = (PageRequest *)g_queue_pop_head(&requests))) {
        g_free(r);
    }
    __atomic_store_n(&requests_waiting, 0, __ATOMIC_RELAXED);
    // A request without a name must not refer back to a block from an earlier migration.
    last_requested_block = NULL;
    g_mutex_unlock(&request_lock);
}

// Takes a page for sending when it is still dirty.
static bool ram_take_page(RAMBlock *rb, uint64_t page)
{
    g_mutex_lock(&bitmap_lock);
    RamBlockMig *m = block_mig(rb, false);
    // A page that is already clean was sent or claimed by the other sender, so the caller must not
    // send it again.
    bool dirty = m && m->bmap && page < m->pages && test_bit(m->bmap, page);
    if (dirty) {
        clear_bit(m->bmap, page);
        ram_state.dirty_pages--;
    }
    g_mutex_unlock(&bitmap_lock);
    return dirty;
}

void ram_set_preempt_file(YAVOFile *f)
{
    g_mutex_lock(&bitmap_lock);
    preempt_file = f;
    // A new channel starts without a named block, so its first page record carries the name in
    // full.
    preempt_last_sent_block = NULL;
    g_mutex_unlock(&bitmap_lock);
}

// With the preempt channel the requested pages go at once, on it.
static int ram_save_urgent(RAMBlock *rb, uint64_t start, uint64_t len, Error **errp)
{
    g_mutex_lock(&request_lock);  // one urgent sender at a time
    YAVOFile *f = preempt_file;
    bool sent = false;
    // Steps page by page: start 8192 with length 8192 tries pages 2 and 3 when pages are 4096
    // bytes. Without a channel the loop does not run, and the call succeeds with nothing sent.
    for (uint64_t off = start; f && off < start + len; off += RAM_SAVE_PAGE_SIZE) {
        if (ram_take_page(rb, off >> RAM_SAVE_PAGE_BITS)) {
            ram_save_page(f, rb, off >> RAM_SAVE_PAGE_BITS);
            sent = true;
        }
    }
    // Flushed at once because the destination is waiting for these pages; with nothing sent there
    // is nothing to flush.
    int ret = f && sent ? yavo_fflush(f) : 0;
    g_mutex_unlock(&request_lock);
    if (ret < 0) {
        error_setg(errp, "ram_save_host_page_urgent() failed: ramblock=%s, start_addr=0x%llx", yavo_ram_get_idstr(rb),
                   (unsigned long long)start);
        return -1;
    }
    return 0;
}

// Sends the requested pages that are still dirty, in arrival order.
static bool ram_serve_requests(YAVOFile *f)
{
    bool sent = false;
    for (;;) {
        g_mutex_lock(&request_lock);
        PageRequest *r = (PageRequest *)g_queue_peek_head(&requests);
        if (!r) {
            g_mutex_unlock(&request_lock);
            return sent;
        }
        // Copied while the lock is held, because the entry may be freed below and is no longer
        // valid after the unlock.
        RAMBlock *rb = r->rb;
        uint64_t page = r->offset >> RAM_SAVE_PAGE_BITS;
        // One page at a time: the request shrinks from its front.
        if (r->len <= RAM_SAVE_PAGE_SIZE) {
            g_queue_pop_head(&requests);
            __atomic_fetch_sub(&requests_waiting, 1, __ATOMIC_RELAXED);
            g_free(r);
        } else {
            r->offset += RAM_SAVE_PAGE_SIZE;
            r->len -= RAM_SAVE_PAGE_SIZE;
        }
        // Released before the page is taken and sent, so new requests can be queued while a send
        // is under way.
        g_mutex_unlock(&request_lock);
        if (ram_take_page(rb, page)) {
            ram_save_page(f, rb, page);
            sent = true;
        } else {
            // Saved already: a write that raced with it may go on.
            ram_write_tracking_release(rb, page << RAM_SAVE_PAGE_BITS);
        }
    }
}

// Tells the destination which pages it must drop: those still dirty here, whose copies there are
// stale or absent. Each run of set bits becomes one range, so pages 3 to 5 go out as start 3,
// count 3. Discards are grouped per block between the init and finish calls.
void ram_postcopy_send_discard_bitmap(YAVOFile *f)
{
    RCU_READ_LOCK_GUARD();
    // The main stream names its next block again.
    ram_state.last_sent_block = NULL;
    BlockList l = migratable_blocks();
    for (size_t i = 0; i < l.n; i++) {
        RamBlockMig *m = block_mig(l.v[i], false);
        postcopy_discard_send_init(f, yavo_ram_get_idstr(l.v[i]));
        uint64_t pages = yavo_ram_get_used_length(l.v[i]) >> RAM_SAVE_PAGE_BITS;
        for (uint64_t p = 0; m && m->bmap && p < pages;) {
            if (!test_bit(m->bmap, p)) {
                p++;
                continue;
            }
            uint64_t s = p;
            while (p < pages && test_bit(m->bmap, p)) {
                p++;
            }
            postcopy_discard_send_range(f, s, p - s);
        }
        postcopy_discard_send_finish(f);
    }
    g_free(l.v);
}

// Rebuilds a block's dirty bitmap from what the destination says it has received, after a broken
// postcopy. The size, the bits and an end mark are read and checked before the bitmap is touched,
// so a refused message leaves it as it was.
bool ram_dirty_bitmap_reload(YAVOFile *rp, const char *id, Error **errp)
{
    RAMBlock *rb = yavo_ram_block_by_name(id);
    RamBlockMig *m = rb ? block_mig(rb, false) : NULL;
    if (!m || !m->bmap) {
        error_setg(errp, "MIG_RP_MSG_RECV_BITMAP has invalid block name '%s'", id);
        return false;
    }
    uint64_t pages = yavo_ram_get_used_length(rb) >> RAM_SAVE_PAGE_BITS;
    // Whole bytes, rounded up to a multiple of 8: 100 pages need 13 bytes and are sent as 16.
    // ram_recv_bitmap_bytes uses the same rounding, and the two have to stay in step.
    uint64_t expected = ((pages + 7) / 8 + 7) / 8 * 8;
    uint64_t size = yavo_get_be64(rp);
    if (size != expected) {
        error_setg(errp, "ramblock '%s' bitmap size mismatch (0x%llx != 0x%llx)", id, (unsigned long long)size,
                   (unsigned long long)expected);
        return false;
    }
    uint8_t *le = (uint8_t *)g_malloc0(size ? size : 1);
    size_t got = yavo_get_buffer(rp, le, size);
    uint64_t end_mark = yavo_get_be64(rp);
    if (got != size || yavo_file_get_error(rp)) {
        g_free(le);
        error_setg(errp, "read bitmap failed for ramblock '%s': (size 0x%llx, got: 0x%llx)", id,
                   (unsigned long long)size, (unsigned long long)got);
        return false;
    }
    if (end_mark != 0x0123456789ABCDEFull) {
        g_free(le);
        error_setg(errp, "ramblock '%s' end mark incorrect: 0x%llx", id, (unsigned long long)end_mark);
        return false;
    }
    // Every page the destination has not received becomes dirty.
    for (uint64_t p = 0; p < pages; p++) {
        // The sense is inverted: a received page is clean for the source, and a missing one must
        // be sent.
        if (le[p / 8] >> (p % 8) & 1) {
            clear_bit(m->bmap, p);
        } else {
            m->bmap[p / BITS_PER_LONG] |= 1ul << (p % BITS_PER_LONG);
        }
    }
    g_free(le);
    // One block fewer to wait for in ram_resume_prepare. The failure paths do not get here, so the
    // count does not suggest a bitmap that was not applied.
    __atomic_fetch_sub(&bitmap_reload_count, 1, __ATOMIC_SEQ_CST);
    return true;
}

// Asks the destination for the received bitmap of each block and waits until
// ram_dirty_bitmap_reload has handled as many replies. The wait callback does the blocking and
// returns false to give up, which makes the result -1.
int ram_resume_prepare(YAVOFile *f, bool (*wait)(void *opaque), void *opaque)
{
    __atomic_store_n(&bitmap_reload_count, 0, __ATOMIC_SEQ_CST);
    BlockList l = migratable_blocks();
    for (size_t i = 0; i < l.n; i++) {
        const char *id = yavo_ram_get_idstr(l.v[i]);
        uint8_t buf[256];
        size_t n = strlen(id);
        buf[0] = (uint8_t)n;
        memcpy(buf + 1, id, n);
        yavo_savevm_command_send(f, 10 /* RECV_BITMAP */, (uint16_t)(n + 1), buf);
        __atomic_fetch_add(&bitmap_reload_count, 1, __ATOMIC_SEQ_CST);
    }
    g_free(l.v);
    // The requests have to leave the buffer before the wait; otherwise no reply could come and the
    // count would not fall.
    if (yavo_fflush(f) < 0) {
        return -1;
    }
    while (__atomic_load_n(&bitmap_reload_count, __ATOMIC_SEQ_CST) != 0) {
        if (!wait(opaque)) {
            return -1;
        }
    }
    // The reload changes bits without adjusting the page count, so the count is rebuilt from the
    // bitmaps.
    uint64_t dirty = 0;
    l = migratable_blocks();
    for (size_t i = 0; i < l.n; i++) {
        RamBlockMig *m = block_mig(l.v[i], false);
        uint64_t pages = yavo_ram_get_used_length(l.v[i]) >> RAM_SAVE_PAGE_BITS;
        for (uint64_t p = 0; m && m->bmap && p < pages; p++) {
            dirty += test_bit(m->bmap, p);
        }
    }
    g_free(l.v);
    ram_state.dirty_pages = dirty;
    // The next page record names its block in full, so the resumed stream does not depend on what
    // was named before the break.
    ram_state.last_sent_block = NULL;
    ram_state.xbzrle_started = false;
    return 0;
}

// The migration core drives this code through these entries: setup, repeated iterations and
// completion on the source, setup and one load per section on the destination, with a cleanup on
// each side.
static const LiveSaveHandlers savevm_ram_handlers = {
    .save_setup = ram_save_setup,
    .save_cleanup = ram_save_cleanup,
    .save_complete = ram_save_complete,
    .has_postcopy = ram_has_postcopy,
    .save_iterate = ram_save_iterate,
    .load_state = ram_load,
    .load_setup = ram_load_setup,
    .load_cleanup = ram_load_cleanup,
};

static bool ram_registered;

// The flag makes repeated calls harmless: the section is registered once, and ram_mig_exit clears
// the flag so that it can be registered again.
void ram_mig_init(void)
{
    if (!ram_registered) {
        register_savevm_live("ram", 0, 4, &savevm_ram_handlers, &ram_state);
        ram_registered = true;
    }
}

void ram_mig_exit(void)
{
    if (ram_registered) {
        unregister_savevm(NULL, "ram", &ram_state);
        ram_registered = false;
    }
}
