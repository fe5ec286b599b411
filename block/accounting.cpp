// I/O statistics of backends.
#include "block/accounting.h"

#include <assert.h>
#include <errno.h>

#include <glib.h>

#include "util/error.h"
#include "util/timer.h"
#include "yapi/yapi-builtin-types.h"
#include "yapi/yapi-types-common.h"

// The test accelerator's flag, read through a weak reference (the system
// layer is not linked into the block layer). To be replaced by an
// accelerator query once util offers one.
extern bool ytest_allowed __attribute__((weak));

// Shared by all statistics in the process: one block_acct_init with the test flag on moves every
// later time reading to the virtual clock. An interval takes the clock that is set when it is
// added.
static YAVOClockType clock_type = YAVO_CLOCK_REALTIME;
static const int64_t ytest_latency_ns = 1000000;

// A weak symbol that nothing defines has a null address, so the address is tested before the value
// is read.
static bool ytest_on(void)
{
    return &ytest_allowed && ytest_allowed;
}

// Sets up only the lock and the two flags. Counters, the interval list and the histograms are left
// as they are, so the caller must pass zeroed memory.
void block_acct_init(BlockAcctStats *stats)
{
    yavo_mutex_init(&stats->lock);
    stats->account_invalid = true;
    stats->account_failed = true;
    if (ytest_on()) {
        clock_type = YAVO_CLOCK_VIRTUAL;
    }
}

// Frees the lists without taking the lock, so nobody else may be using stats when this runs.
void block_acct_cleanup(BlockAcctStats *stats)
{
    while (stats->intervals) {
        BlockAcctTimedStats *s = stats->intervals;
        stats->intervals = s->next;
        g_free(s);
    }
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        g_free(stats->latency_histogram[i].boundaries);
        g_free(stats->latency_histogram[i].bins);
        stats->latency_histogram[i] = {};
    }
    yavo_mutex_destroy(&stats->lock);
}

// An ON_OFF_AUTO_AUTO value leaves its flag alone, and a null interval array means none. A zero
// length ends the loop with an error; the flags and intervals set before it stay.
bool block_acct_setup(BlockAcctStats *stats, int account_invalid, int account_failed,
                      const uint32_t *intervals, unsigned count, Error **errp)
{
    if (account_invalid != ON_OFF_AUTO_AUTO) {
        stats->account_invalid = account_invalid == ON_OFF_AUTO_ON;
    }
    if (account_failed != ON_OFF_AUTO_AUTO) {
        stats->account_failed = account_failed == ON_OFF_AUTO_ON;
    }
    for (unsigned i = 0; intervals && i < count; i++) {
        if (intervals[i] == 0) {
            error_setg(errp, "Invalid interval length: %u", intervals[i]);
            return false;
        }
        block_acct_add_interval(stats, intervals[i]);
    }
    return true;
}

void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length)
{
    BlockAcctTimedStats *s = g_new0(BlockAcctTimedStats, 1);
    s->stats = stats;
    s->interval_length = interval_length;
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        // Widened before the multiplication: 5 s is 5000000000 ns, which does not fit in 32 bits.
        timed_average_init(&s->latency[i], clock_type,
                           (uint64_t)interval_length * 1000000000ULL);
    }
    // Linked in only when fully set up, since block_account_one_io walks the list under the same
    // lock.
    yavo_mutex_lock(&stats->lock);
    s->next = stats->intervals;
    stats->intervals = s;
    yavo_mutex_unlock(&stats->lock);
}

BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s)
{
    return s ? s->next : stats->intervals;
}

void block_acct_start(BlockAcctStats *, BlockAcctCookie *cookie, int64_t bytes,
                      BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    cookie->bytes = bytes;
    cookie->start_time_ns = yavo_clock_get_ns(clock_type);
    cookie->type = type;
}

// Bin 0 counts latencies below the first boundary, the last bin those at or above the last
// boundary, and bin i those from boundaries[i - 1] up to but not including boundaries[i]. With
// boundaries 10, 50, 100 there are 4 bins: 50 passes both early tests, the search starts at lo 0
// and hi 2, mid 1 moves lo to 1, and bin 2 is counted.
static void histogram_account(BlockLatencyHistogram *hist, int64_t latency_ns)
{
    if (!hist->bins) {
        return;
    }
    uint64_t l = (uint64_t)latency_ns;
    if (l < hist->boundaries[0]) {
        hist->bins[0]++;
        return;
    }
    if (l >= hist->boundaries[hist->nbins - 2]) {
        hist->bins[hist->nbins - 1]++;
        return;
    }
    // boundaries[lo] <= l < boundaries[hi]
    int lo = 0, hi = hist->nbins - 2;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (l < hist->boundaries[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    hist->bins[lo + 1]++;
}

// Closes a cookie. BLOCK_ACCT_NONE marks one that is already closed, so a second done or failed
// call changes nothing; the type is reset at the end for that.
static void block_account_one_io(BlockAcctStats *stats, BlockAcctCookie *cookie, bool failed)
{
    assert(cookie->type < BLOCK_MAX_IOTYPE);
    if (cookie->type == BLOCK_ACCT_NONE) {
        return;
    }
    int64_t now = yavo_clock_get_ns(clock_type);
    int64_t latency = ytest_on() ? ytest_latency_ns : now - cookie->start_time_ns;
    BlockAcctType t = cookie->type;

    yavo_mutex_lock(&stats->lock);
    if (failed) {
        stats->failed_ops[t]++;
    } else {
        stats->nr_bytes[t] += (uint64_t)cookie->bytes;
        stats->nr_ops[t]++;
    }
    // The histogram takes failed operations too, whatever account_failed says; that flag governs
    // only the total time, the last access and the intervals.
    histogram_account(&stats->latency_histogram[t], latency);
    if (!failed || stats->account_failed) {
        stats->total_time_ns[t] += (uint64_t)latency;
        stats->last_access_time_ns = now;
        for (BlockAcctTimedStats *s = stats->intervals; s; s = s->next) {
            timed_average_account(&s->latency[t], (uint64_t)latency);
        }
    }
    yavo_mutex_unlock(&stats->lock);
    cookie->type = BLOCK_ACCT_NONE;
}

void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    block_account_one_io(stats, cookie, false);
}

void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    block_account_one_io(stats, cookie, true);
}

// There is no cookie here and so no latency: the operation is counted, and moves the last access
// time only when account_invalid is set.
void block_acct_invalid(BlockAcctStats *stats, BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    yavo_mutex_lock(&stats->lock);
    stats->invalid_ops[type]++;
    if (stats->account_invalid) {
        stats->last_access_time_ns = yavo_clock_get_ns(clock_type);
    }
    yavo_mutex_unlock(&stats->lock);
}

void block_acct_merge_done(BlockAcctStats *stats, BlockAcctType type, int num_requests)
{
    assert(type < BLOCK_MAX_IOTYPE);
    yavo_mutex_lock(&stats->lock);
    stats->merged[type] += (uint64_t)num_requests;
    yavo_mutex_unlock(&stats->lock);
}

int64_t block_acct_idle_time_ns(BlockAcctStats *stats)
{
    return yavo_clock_get_ns(clock_type) - stats->last_access_time_ns;
}

// Average number of operations in flight, as summed latency over elapsed time: four operations of
// 0.5 s in 1 s give 2.0. The trylock only asserts that the lock is already held. With no time
// elapsed the result is 0.0, which avoids a division by zero.
double block_acct_queue_depth(BlockAcctTimedStats *stats, BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    assert(yavo_mutex_trylock(&stats->stats->lock) == -EBUSY);
    uint64_t elapsed;
    uint64_t sum = timed_average_sum(&stats->latency[type], &elapsed);
    return elapsed ? (double)sum / (double)elapsed : 0.0;
}

int block_latency_histogram_set(BlockAcctStats *stats, BlockAcctType type,
                                uint64List *boundaries)
{
    assert(type < BLOCK_MAX_IOTYPE);
    if (!boundaries) {
        return -EINVAL;
    }
    // Starting from 0 makes a first boundary of 0 fail the same test as a repeated or falling one.
    // The whole list is checked before anything is freed, so -EINVAL leaves the old histogram in
    // use.
    uint64_t prev = 0;
    int n = 0;
    for (uint64List *e = boundaries; e; e = e->next) {
        if (e->value <= prev) {
            return -EINVAL;
        }
        prev = e->value;
        n++;
    }
    BlockLatencyHistogram *hist = &stats->latency_histogram[type];
    yavo_mutex_lock(&stats->lock);
    g_free(hist->boundaries);
    g_free(hist->bins);
    hist->nbins = n + 1;
    hist->boundaries = g_new(uint64_t, n);
    int i = 0;
    for (uint64List *e = boundaries; e; e = e->next) {
        hist->boundaries[i++] = e->value;
    }
    hist->bins = g_new0(uint64_t, hist->nbins);
    yavo_mutex_unlock(&stats->lock);
    return 0;
}

// Null bins are what histogram_account takes as disabled, so accounting goes on without
// histograms.
void block_latency_histograms_clear(BlockAcctStats *stats)
{
    yavo_mutex_lock(&stats->lock);
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        BlockLatencyHistogram *hist = &stats->latency_histogram[i];
        g_free(hist->boundaries);
        g_free(hist->bins);
        *hist = {};
    }
    yavo_mutex_unlock(&stats->lock);
}
