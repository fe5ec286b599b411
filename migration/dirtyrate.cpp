// Dirty page rate measurement on the detached thread "mig/dirtyrate".
#include "migration/dirtyrate.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/timer.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"

// Measures how fast the guest dirties its RAM over a configured interval and reports MB/s.
// ymp_calc_dirty_rate checks the request, resets the state, fills config and stat and starts a
// detached thread; the thread moves the state to measuring, runs one of two methods and moves it
// to measured, while ymp_query_dirty_rate can be called at any time. Sampling hashes random pages,
// waits and hashes them again; the bitmap method takes the growth of total_dirty_pages across the
// wait. Just calculating_state is changed by atomic exchange, so config and stat must be filled
// before the thread is created.
#define MIN_CALC_TIME_MS 50
#define MAX_CALC_TIME_MS 60000
#define MIN_SAMPLE_PAGES 128
#define MAX_SAMPLE_PAGES 16384
#define DEFAULT_SAMPLE_PAGES 512
// In bytes, compared with the used length. Both sampling passes apply the same limit, so a block
// skipped by the first is skipped by the second.
#define MIN_RAMBLOCK_SIZE 131072

// ---------------------------------------------------------------------------
// XXH64

static const uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL, P3 = 0x165667B19E3779F9ULL,
                      P4 = 0x85EBCA77C2B2AE63ULL, P5 = 0x27D4EB2F165667C5ULL;

// r must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined. The
// callers pass constants from 1 to 31.
static uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
// Goes through memcpy because p has no guaranteed alignment; a direct 64-bit load could fault or
// break aliasing rules.
static uint64_t read64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;  // little-endian host
}
static uint32_t read32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
// Sums and products wrap modulo 2^64; the hash depends on that, so the operands must stay
// unsigned.
static uint64_t round64(uint64_t acc, uint64_t input) { return rotl64(acc + input * P2, 31) * P1; }
static uint64_t merge64(uint64_t acc, uint64_t val) { return (acc ^ round64(0, val)) * P1 + P4; }

// Consumes the input in ever smaller units: 32-byte stripes over four lanes, then 8-byte words, at
// most one 4-byte word, then single bytes. For len 45 that is one stripe, one 8-byte word, one
// 4-byte word and one byte. The result must equal the standard XXH64, which the unit test checks.
uint64_t dirtyrate_xxh64(const void *data, size_t len, uint64_t seed)
{
    const uint8_t *p = (const uint8_t *)data, *end = p + len;
    uint64_t h;
    if (len >= 32) {
        uint64_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
        do {
            v1 = round64(v1, read64(p));
            v2 = round64(v2, read64(p + 8));
            v3 = round64(v3, read64(p + 16));
            v4 = round64(v4, read64(p + 24));
            p += 32;
        } while (p + 32 <= end);
        h = rotl64(v1, 1) + rotl64(v2, 7) + rotl64(v3, 12) + rotl64(v4, 18);
        h = merge64(h, v1);
        h = merge64(h, v2);
        h = merge64(h, v3);
        h = merge64(h, v4);
    } else {
        h = seed + P5;
    }
    // The full length goes in before the tail, for short and long inputs alike.
    h += len;
    while (p + 8 <= end) {
        h ^= round64(0, read64(p));
        h = rotl64(h, 27) * P1 + P4;
        p += 8;
    }
    // At most 7 bytes are left after the loop above, so one test is enough here.
    if (p + 4 <= end) {
        h ^= (uint64_t)read32(p) * P1;
        h = rotl64(h, 23) * P2 + P3;
        p += 4;
    }
    while (p < end) {
        h ^= *p * P5;
        h = rotl64(h, 11) * P1;
        p++;
    }
    // Final mixing: the shifts and multiplications spread each input bit over the whole word,
    // which matters because page_hash keeps just the low half.
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

// ---------------------------------------------------------------------------
// State

static int calculating_state = DIRTY_RATE_STATUS_UNSTARTED;
static DirtyRateMeasureMode dirtyrate_mode = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;

// Written by ymp_calc_dirty_rate before it creates the thread, and read by the thread without a
// lock.
static struct {
    uint64_t sample_pages_per_gib;
    int64_t calc_time_ms;
    DirtyRateMeasureMode mode;
} config;

// Zeroed for each new measurement. start_time and calc_time_ms first hold the time of the command
// and the requested length; the thread replaces them with the real start and the measured
// interval.
static struct {
    int64_t dirty_rate;  // MB/s, -1 until computed
    int64_t start_time;  // seconds, host clock
    int64_t calc_time_ms;
    uint64_t sample_pages;
    uint64_t total_dirty_samples, total_sample_count, total_block_mem_mb;
} stat;

// What the first pass remembers of one RAM block. page_numbers and hashes run in parallel with
// sample_count entries each, and both are null when sample_count is 0. calculate_by_sampling frees
// them; host is borrowed from the block.
typedef struct SampledBlock {
    char idstr[256];
    uint8_t *host;
    uint64_t pages;
    uint64_t sample_count;
    uint64_t dirty_count;
    uint64_t *page_numbers;
    uint32_t *hashes;
} SampledBlock;

// Moves the state just when it still equals old_state and returns whether it did. On failure the
// builtin writes the current value into the by-value parameter, so the caller doesn't learn it.
static bool set_state(int old_state, int new_state)
{
    return __atomic_compare_exchange_n(&calculating_state, &old_state, new_state, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// Both passes must use the same seed and the same low 32 bits. A changed page whose shortened hash
// happens to match counts as clean.
static uint32_t page_hash(const uint8_t *page) { return (uint32_t)dirtyrate_xxh64(page, TARGET_PAGE_SIZE, 1); }

// Sleeps what is left of the configured time; returns the measured interval.
static int64_t wait_interval(int64_t start_ms)
{
    // With 1000 ms configured, a start at 5000 and now at 5200, this sleeps 800 ms. If the work
    // since start_ms took longer than configured there is no sleep, and the longer real interval
    // is returned so the rate stays in proportion.
    int64_t now = yavo_clock_get_ms(YAVO_CLOCK_REALTIME);
    if (now - start_ms < config.calc_time_ms) {
        g_usleep((gulong)((config.calc_time_ms + start_ms - now) * 1000));
    }
    return yavo_clock_get_ms(YAVO_CLOCK_REALTIME) - start_ms;
}

// First pass, called once per RAM block: draws random pages, stores their hashes and appends a
// SampledBlock to the array.
static int collect_sampled(RAMBlock *rb, void *opaque)
{
    GArray *blocks = (GArray *)opaque;
    if (!yavo_ram_is_migratable(rb) || yavo_ram_get_used_length(rb) < MIN_RAMBLOCK_SIZE) {
        return 0;
    }
    SampledBlock b = {};
    size_t len = strlen(rb->idstr);
    // The name is copied, terminator included, because the second pass finds the block by name
    // after the RCU read lock has been dropped in between.
    g_assert(len < sizeof(b.idstr));
    memcpy(b.idstr, rb->idstr, len + 1);
    b.host = (uint8_t *)yavo_ram_get_host_addr(rb);
    b.pages = yavo_ram_get_used_length(rb) >> TARGET_PAGE_BITS;
    // The setting is per GiB: 512 with a 256 MiB block gives 128 samples. At 512 a block smaller
    // than 2 MiB rounds down to none.
    b.sample_count = (yavo_ram_get_used_length(rb) * config.sample_pages_per_gib) >> 30;
    if (b.pages > 1 && b.sample_count) {
        b.page_numbers = g_new(uint64_t, b.sample_count);
        b.hashes = g_new(uint32_t, b.sample_count);
        GRand *rand = g_rand_new();
        // Draws are independent, so a page can come up twice; it then counts twice among the
        // samples and, if written, twice among the dirty ones.
        for (uint64_t i = 0; i < b.sample_count; i++) {
            // The last page of a block is never drawn.
            b.page_numbers[i] = (uint64_t)g_rand_double_range(rand, 0, (double)(b.pages - 1));
            b.hashes[i] = page_hash(b.host + (b.page_numbers[i] << TARGET_PAGE_BITS));
        }
        g_rand_free(rand);
    } else {
        // A block without samples is still recorded, so its size enters the total memory that the
        // sampled share is scaled by.
        b.sample_count = 0;
    }
    g_array_append_val(blocks, b);
    return 0;
}

typedef struct CompareCtx {
    GArray *blocks;
} CompareCtx;

// Second pass: finds the recorded entry by name and hashes the same pages again. A block that
// appeared during the wait matches no entry and adds nothing.
static int compare_sampled(RAMBlock *rb, void *opaque)
{
    GArray *blocks = ((CompareCtx *)opaque)->blocks;
    if (!yavo_ram_is_migratable(rb) || yavo_ram_get_used_length(rb) < MIN_RAMBLOCK_SIZE) {
        return 0;
    }
    for (guint i = 0; i < blocks->len; i++) {
        SampledBlock *b = &g_array_index(blocks, SampledBlock, i);
        if (strcmp(b->idstr, rb->idstr)) {
            continue;
        }
        // Checked before any page is read: with another address or size the stored page numbers
        // could point outside the block. Such a block stays out of all three totals.
        if (b->host != yavo_ram_get_host_addr(rb) || b->pages != yavo_ram_get_used_length(rb) >> TARGET_PAGE_BITS) {
            return 0;  // the block changed meanwhile
        }
        for (uint64_t s = 0; s < b->sample_count; s++) {
            if (page_hash(b->host + (b->page_numbers[s] << TARGET_PAGE_BITS)) != b->hashes[s]) {
                b->dirty_count++;
            }
        }
        stat.total_dirty_samples += b->dirty_count;
        stat.total_sample_count += b->sample_count;
        // With 4 KiB pages the shift is 8, so 65536 pages make 256 MB. A remainder below 1 MB is
        // dropped.
        stat.total_block_mem_mb += b->pages >> (20 - TARGET_PAGE_BITS);
        return 0;
    }
    return 0;
}

static void calculate_by_sampling(void)
{
    GArray *blocks = g_array_new(false, true, sizeof(SampledBlock));
    int64_t start_ms;
    {
        // Held for the walk alone and released before the wait, which can last a minute and would
        // otherwise hold up RCU reclamation.
        RCU_READ_LOCK_GUARD();
        // Taken before the hashing, so the time the first pass needs is part of the interval.
        start_ms = yavo_clock_get_ms(YAVO_CLOCK_REALTIME);
        stat.start_time = yavo_clock_get_ms(YAVO_CLOCK_HOST) / 1000;
        yavo_ram_foreach_block(collect_sampled, blocks);
    }
    stat.calc_time_ms = wait_interval(start_ms);
    {
        RCU_READ_LOCK_GUARD();
        CompareCtx ctx = {blocks};
        yavo_ram_foreach_block(compare_sampled, &ctx);
    }
    // Scales the dirty share of the samples to all recorded memory: 32 dirty of 128 samples over
    // 256 MB in 1000 ms gives 64 MB/s. Without samples or elapsed time the division is skipped and
    // dirty_rate stays -1.
    if (stat.total_sample_count && stat.calc_time_ms > 0) {
        stat.dirty_rate = (int64_t)(stat.total_dirty_samples * stat.total_block_mem_mb * 1000 /
                                    (stat.total_sample_count * (uint64_t)stat.calc_time_ms));
    }
    for (guint i = 0; i < blocks->len; i++) {
        SampledBlock *b = &g_array_index(blocks, SampledBlock, i);
        g_free(b->page_numbers);
        g_free(b->hashes);
    }
    g_array_free(blocks, true);
}

static int clear_block_dirty(RAMBlock *rb, void *)
{
    if (yavo_ram_is_migratable(rb) && rb->mr) {
        memory_region_clear_dirty_bitmap(rb->mr, 0, yavo_ram_get_used_length(rb));
    }
    return 0;
}

static void calculate_by_dirty_bitmap(void)
{
    Error *err = NULL;
    // The big lock covers the logging calls and is dropped for the wait, so the rest of the system
    // isn't blocked while the guest is measured.
    bql_lock();
    if (!memory_global_dirty_log_start(GLOBAL_DIRTY_DIRTY_RATE, &err)) {
        error_report_err(err);
    }
    // The first synchronisation may report every page: discard it.
    memory_global_dirty_log_sync(false);
    yavo_ram_foreach_block(clear_block_dirty, NULL);
    bql_unlock();
    // The counter keeps running across measurements, so the baseline is read after the discarded
    // synchronisation and just the difference is used.
    uint64_t start_pages = __atomic_load_n(&total_dirty_pages, __ATOMIC_RELAXED);
    int64_t start_ms = yavo_clock_get_ms(YAVO_CLOCK_REALTIME);
    stat.start_time = yavo_clock_get_ms(YAVO_CLOCK_HOST) / 1000;
    stat.calc_time_ms = wait_interval(start_ms);
    bql_lock();
    // Brings the pages written during the wait into the counter; it has to come before logging
    // stops.
    memory_global_dirty_log_sync(false);
    memory_global_dirty_log_stop(GLOBAL_DIRTY_DIRTY_RATE);
    bql_unlock();
    uint64_t end_pages = __atomic_load_n(&total_dirty_pages, __ATOMIC_RELAXED);
    if (stat.calc_time_ms > 0) {
        // With 4 KiB pages, 25600 pages in 1000 ms give 25600 * 1000 >> 8 = 100000, divided by
        // 1000 = 100 MB/s. Multiplying first keeps the precision.
        stat.dirty_rate =
            (int64_t)((((end_pages - start_pages) * 1000) >> (20 - TARGET_PAGE_BITS)) / (uint64_t)stat.calc_time_ms);
    }
}

static void *get_dirtyrate_thread(void *)
{
    // Needed before the RCU read sections of the sampling method; each way out unregisters again.
    rcu_register_thread();
    if (!set_state(DIRTY_RATE_STATUS_UNSTARTED, DIRTY_RATE_STATUS_MEASURING)) {
        error_report("change dirtyrate state failed.");
        rcu_unregister_thread();
        return NULL;
    }
    if (config.mode == DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP) {
        calculate_by_dirty_bitmap();
    } else {
        calculate_by_sampling();
    }
    // Comes after the results are stored, so a query that sees the measured state also sees the
    // final rate.
    if (!set_state(DIRTY_RATE_STATUS_MEASURING, DIRTY_RATE_STATUS_MEASURED)) {
        error_report("change dirtyrate state failed.");
    }
    rcu_unregister_thread();
    return NULL;
}

// Every argument check comes before the state is touched, so a call refused by one leaves the
// previous result available to queries.
void ymp_calc_dirty_rate(int64_t calc_time, bool has_calc_time_unit, TimeUnit calc_time_unit, bool has_sample_pages,
                         int64_t sample_pages, bool has_mode, DirtyRateMeasureMode mode, Error **errp)
{
    int state = __atomic_load_n(&calculating_state, __ATOMIC_SEQ_CST);
    if (state == DIRTY_RATE_STATUS_MEASURING) {
        error_setg(errp, "the dirty rate is already being measured.");
        return;
    }
    int64_t ms = calc_time;
    if (!has_calc_time_unit || calc_time_unit == TIME_UNIT_SECOND) {
        // A value whose product would overflow becomes -1, which the range check below refuses. 60
        // seconds become 60000 ms and just pass; 61 don't.
        ms = calc_time > INT64_MAX / 1000 || calc_time < INT64_MIN / 1000 ? -1 : calc_time * 1000;
    }
    if (ms < MIN_CALC_TIME_MS || ms > MAX_CALC_TIME_MS) {
        error_setg(errp, "Calculation time is out of range [%dms, %dms].", MIN_CALC_TIME_MS, MAX_CALC_TIME_MS);
        return;
    }
    if (!has_mode) {
        mode = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
    }
    if (has_sample_pages && mode != DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING) {
        error_setg(errp, "sample-pages is used only in page-sampling mode");
        return;
    }
    if (has_sample_pages && (sample_pages < MIN_SAMPLE_PAGES || sample_pages > MAX_SAMPLE_PAGES)) {
        error_setg(errp, "sample-pages is out of range[%d, %d].", MIN_SAMPLE_PAGES, MAX_SAMPLE_PAGES);
        return;
    }
    // No accelerator of this system keeps a per-vCPU dirty ring.
    if (mode == DIRTY_RATE_MEASURE_MODE_DIRTY_RING) {
        error_setg(errp, "mode %s is not enabled, use other method instead.",
                   yapi_enum_lookup(&DirtyRateMeasureMode_lookup, mode));
        return;
    }
    // Exchanges against the state loaded at the top, so the call fails if the state has changed
    // since. The thread expects to start from unstarted.
    if (!set_state(state, DIRTY_RATE_STATUS_UNSTARTED)) {
        error_setg(errp, "init dirty rate calculation state failed.");
        return;
    }
    config.sample_pages_per_gib = has_sample_pages ? (uint64_t)sample_pages : DEFAULT_SAMPLE_PAGES;
    config.calc_time_ms = ms;
    config.mode = mode;
    dirtyrate_mode = mode;
    memset(&stat, 0, sizeof(stat));
    stat.dirty_rate = -1;
    stat.start_time = yavo_clock_get_ms(YAVO_CLOCK_HOST) / 1000;
    stat.calc_time_ms = ms;
    stat.sample_pages = config.sample_pages_per_gib;
    YavoThread thread;
    yavo_thread_create(&thread, "mig/dirtyrate", get_dirtyrate_thread, NULL, YAVO_THREAD_DETACHED);
}

DirtyRateInfo *ymp_query_dirty_rate(bool has_calc_time_unit, TimeUnit calc_time_unit, Error **)
{
    DirtyRateInfo *info = g_new0(DirtyRateInfo, 1);
    int state = __atomic_load_n(&calculating_state, __ATOMIC_SEQ_CST);
    TimeUnit unit = has_calc_time_unit ? calc_time_unit : TIME_UNIT_SECOND;
    info->status = (DirtyRateStatus)state;
    info->start_time = stat.start_time;
    // Whole seconds, rounded down: a measured 1003 ms reads as 1 and 500 ms as 0. Any other unit
    // gives milliseconds.
    info->calc_time = unit == TIME_UNIT_SECOND ? stat.calc_time_ms / 1000 : stat.calc_time_ms;
    info->calc_time_unit = unit;
    info->sample_pages = stat.sample_pages;
    info->mode = dirtyrate_mode;
    if (state == DIRTY_RATE_STATUS_MEASURED) {
        // The rate is marked present once the measurement has ended; before that the caller gets
        // the status and the settings alone.
        info->has_dirty_rate = true;
        info->dirty_rate = stat.dirty_rate;
        if (dirtyrate_mode == DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP) {
            info->sample_pages = 0;
        }
    }
    return info;
}
