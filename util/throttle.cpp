// Leaky-bucket I/O throttling and timed averages.
//
// Each bucket fills with the units (bytes or operations) of every I/O and
// leaks at its average rate. I/O must wait while a bucket holds more than
// its allowance: a tenth of a second of I/O without a burst rate, or
// max * burst_length units with one (and then the burst sub-bucket may hold
// a tenth of a second at the burst rate).
#include "util/throttle.h"

#include <assert.h>
#include <limits.h>
#include <string.h>

#include <glib.h>

#include "util/aio.h"

#define NANOSECONDS_PER_SECOND 1000000000LL

void throttle_leak_bucket(LeakyBucket *bkt, int64_t delta_ns)
{
    double leak;

    // compute how much to leak
    leak = (bkt->avg * (double)delta_ns) / NANOSECONDS_PER_SECOND;

    // make the bucket leak
    bkt->level = MAX(bkt->level - leak, 0);

    // if we allow bursts for more than one second we also need to keep
    // track of bkt->burst_level so the bkt->max goal per second is
    // respected
    if (bkt->burst_length > 1) {
        leak = (bkt->max * (double)delta_ns) / NANOSECONDS_PER_SECOND;
        bkt->burst_level = MAX(bkt->burst_level - leak, 0);
    }
}

// Leaks every bucket by the time elapsed since the last leak.
static void throttle_do_leak(ThrottleState *ts, int64_t now)
{
    int64_t delta_ns = now - ts->previous_leak;

    ts->previous_leak = now;
    if (delta_ns <= 0) {
        return;
    }
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        throttle_leak_bucket(&ts->cfg.buckets[i], delta_ns);
    }
}

// Nanoseconds needed for `extra` units to leak at `limit` units per second.
static int64_t throttle_do_compute_wait(double limit, double extra)
{
    double wait = extra * NANOSECONDS_PER_SECOND;
    wait /= limit;
    return (int64_t)wait;
}

int64_t throttle_compute_wait(LeakyBucket *bkt)
{
    double extra;  // the number of extra units blocking the io
    double bucket_size;  // I/O before throttling to bkt->avg
    double burst_bucket_size;  // Before throttling to bkt->max

    if (!bkt->avg) {
        return 0;
    }

    if (!bkt->max) {
        // If bkt->max is 0 we still want to allow short bursts of I/O from
        // the guest, otherwise every other request will be throttled and
        // performance will suffer considerably.
        bucket_size = (double)bkt->avg / 10;
        burst_bucket_size = 0;
    } else {
        // If we have a burst limit then we have to wait until all I/O at
        // burst rate has finished before throttling to bkt->avg.
        bucket_size = (double)bkt->max * bkt->burst_length;
        burst_bucket_size = (double)bkt->max / 10;
    }

    // If the main bucket is full then we have to wait.
    extra = bkt->level - bucket_size;
    if (extra > 0) {
        return throttle_do_compute_wait((double)bkt->avg, extra);
    }

    // If the main bucket is not full yet we still have to check the burst
    // bucket in order to enforce the burst limit.
    if (bkt->burst_length > 1) {
        assert(bkt->max > 0);  // see throttle_is_valid()
        extra = bkt->burst_level - burst_bucket_size;
        if (extra > 0) {
            return throttle_do_compute_wait((double)bkt->max, extra);
        }
    }

    return 0;
}

// The longest wait of the buckets that apply to a direction.
static int64_t throttle_compute_wait_for(ThrottleState *ts, ThrottleDirection direction)
{
    static const BucketType to_check[THROTTLE_MAX][4] = {
        {THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_READ, THROTTLE_OPS_READ},
        {THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_WRITE, THROTTLE_OPS_WRITE},
    };
    int64_t wait, max_wait = 0;

    assert(direction < THROTTLE_MAX);
    for (int i = 0; i < 4; i++) {
        BucketType index = to_check[direction][i];
        wait = throttle_compute_wait(&ts->cfg.buckets[index]);
        if (wait > max_wait) {
            max_wait = wait;
        }
    }
    return max_wait;
}

static bool throttle_compute_timer(ThrottleState *ts, ThrottleDirection direction, int64_t now,
                                   int64_t *next_timestamp)
{
    int64_t wait;

    // leak proportionally to the time elapsed
    throttle_do_leak(ts, now);

    // compute the wait time if any
    wait = throttle_compute_wait_for(ts, direction);

    // if the code must wait compute when the next timer should fire
    if (wait) {
        *next_timestamp = now + wait;
        return true;
    }

    // else no need to wait at all
    *next_timestamp = now;
    return false;
}

// ---------------------------------------------------------------------------
// Timers

void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context)
{
    for (int dir = THROTTLE_READ; dir < THROTTLE_MAX; dir++) {
        if (tt->timer_cb[dir]) {
            tt->timers[dir] = g_new0(YAVOTimer, 1);
            aio_timer_init(new_context, tt->timers[dir], tt->clock_type, SCALE_NS,
                           tt->timer_cb[dir], tt->timer_opaque);
        }
    }
}

void throttle_config_init(ThrottleConfig *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        cfg->buckets[i].burst_length = 1;
    }
}

void throttle_init(ThrottleState *ts)
{
    memset(ts, 0, sizeof(ThrottleState));
    throttle_config_init(&ts->cfg);
}

void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context,
                          YAVOClockType clock_type, YAVOTimerCB *read_timer_cb,
                          YAVOTimerCB *write_timer_cb, void *timer_opaque)
{
    assert(read_timer_cb || write_timer_cb);
    memset(tt, 0, sizeof(ThrottleTimers));

    tt->clock_type = clock_type;
    tt->timer_cb[THROTTLE_READ] = read_timer_cb;
    tt->timer_cb[THROTTLE_WRITE] = write_timer_cb;
    tt->timer_opaque = timer_opaque;
    throttle_timers_attach_aio_context(tt, aio_context);
}

static void throttle_timer_destroy(YAVOTimer **timer)
{
    if (*timer == NULL) {
        return;
    }
    timer_del(*timer);
    timer_deinit(*timer);
    g_free(*timer);
    *timer = NULL;
}

void throttle_timers_detach_aio_context(ThrottleTimers *tt)
{
    for (int dir = THROTTLE_READ; dir < THROTTLE_MAX; dir++) {
        throttle_timer_destroy(&tt->timers[dir]);
    }
}

void throttle_timers_destroy(ThrottleTimers *tt)
{
    throttle_timers_detach_aio_context(tt);
}

bool throttle_timers_are_initialized(ThrottleTimers *tt)
{
    return tt->timers[THROTTLE_READ] || tt->timers[THROTTLE_WRITE];
}

// ---------------------------------------------------------------------------
// Configuration

bool throttle_enabled(ThrottleConfig *cfg)
{
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        if (cfg->buckets[i].avg > 0) {
            return true;
        }
    }
    return false;
}

bool throttle_is_valid(ThrottleConfig *cfg, Error **errp)
{
    const LeakyBucket *b = cfg->buckets;
    bool bps_flag = b[THROTTLE_BPS_TOTAL].avg &&
                    (b[THROTTLE_BPS_READ].avg || b[THROTTLE_BPS_WRITE].avg);
    bool ops_flag = b[THROTTLE_OPS_TOTAL].avg &&
                    (b[THROTTLE_OPS_READ].avg || b[THROTTLE_OPS_WRITE].avg);
    bool bps_max_flag = b[THROTTLE_BPS_TOTAL].max &&
                        (b[THROTTLE_BPS_READ].max || b[THROTTLE_BPS_WRITE].max);
    bool ops_max_flag = b[THROTTLE_OPS_TOTAL].max &&
                        (b[THROTTLE_OPS_READ].max || b[THROTTLE_OPS_WRITE].max);

    if (bps_flag || ops_flag || bps_max_flag || ops_max_flag) {
        error_setg(errp, "bps/iops/max total values and read/write values"
                         " cannot be used at the same time");
        return false;
    }

    if (cfg->op_size && !b[THROTTLE_OPS_TOTAL].avg && !b[THROTTLE_OPS_READ].avg &&
        !b[THROTTLE_OPS_WRITE].avg) {
        error_setg(errp, "iops size requires an iops value to be set");
        return false;
    }

    for (int i = 0; i < BUCKETS_COUNT; i++) {
        const LeakyBucket *bkt = &cfg->buckets[i];
        if (bkt->avg > (uint64_t)THROTTLE_VALUE_MAX || bkt->max > (uint64_t)THROTTLE_VALUE_MAX) {
            error_setg(errp, "bps/iops/max values must be within [0, %lld]",
                       THROTTLE_VALUE_MAX);
            return false;
        }

        if (!bkt->burst_length) {
            error_setg(errp, "the burst length cannot be 0");
            return false;
        }

        if (bkt->burst_length > 1 && !bkt->max) {
            error_setg(errp, "burst length set without burst rate");
            return false;
        }

        if (bkt->max && bkt->burst_length > (uint64_t)THROTTLE_VALUE_MAX / bkt->max) {
            error_setg(errp, "burst length too high for this burst rate");
            return false;
        }

        if (bkt->max && !bkt->avg) {
            error_setg(errp, "bps_max/iops_max require corresponding bps/iops values");
            return false;
        }

        // A burst rate of 0 means "no burst", not a burst rate below avg.
        if (bkt->max && bkt->max < bkt->avg) {
            error_setg(errp, "bps_max/iops_max cannot be lower than bps/iops");
            return false;
        }
    }

    return true;
}

void throttle_config(ThrottleState *ts, YAVOClockType clock_type, ThrottleConfig *cfg)
{
    ts->cfg = *cfg;

    // Zero bucket level
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        ts->cfg.buckets[i].level = 0;
        ts->cfg.buckets[i].burst_level = 0;
    }

    ts->previous_leak = yavo_clock_get_ns(clock_type);
}

void throttle_get_config(ThrottleState *ts, ThrottleConfig *cfg)
{
    *cfg = ts->cfg;
}

// ---------------------------------------------------------------------------
// Scheduling and accounting

bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt,
                             ThrottleDirection direction)
{
    int64_t now = yavo_clock_get_ns(tt->clock_type);
    int64_t next_timestamp;
    YAVOTimer *timer;
    bool must_wait;

    assert(direction < THROTTLE_MAX);
    timer = tt->timers[direction];
    assert(timer);

    must_wait = throttle_compute_timer(ts, direction, now, &next_timestamp);

    // request not throttled
    if (!must_wait) {
        return false;
    }

    // request throttled and timer pending -> do nothing
    if (timer_pending(timer)) {
        return true;
    }

    // request throttled and timer not pending -> arm timer
    timer_mod(timer, next_timestamp);
    return true;
}

void throttle_account(ThrottleState *ts, ThrottleDirection direction, uint64_t size)
{
    static const BucketType bucket_types_size[THROTTLE_MAX][2] = {
        {THROTTLE_BPS_TOTAL, THROTTLE_BPS_READ},
        {THROTTLE_BPS_TOTAL, THROTTLE_BPS_WRITE},
    };
    static const BucketType bucket_types_units[THROTTLE_MAX][2] = {
        {THROTTLE_OPS_TOTAL, THROTTLE_OPS_READ},
        {THROTTLE_OPS_TOTAL, THROTTLE_OPS_WRITE},
    };
    double units = 1.0;

    assert(direction < THROTTLE_MAX);

    // if cfg.op_size is defined and smaller than size we compute unit count
    if (ts->cfg.op_size && size > ts->cfg.op_size) {
        units = (double)size / ts->cfg.op_size;
    }

    for (int i = 0; i < 2; i++) {
        LeakyBucket *bkt;

        bkt = &ts->cfg.buckets[bucket_types_size[direction][i]];
        bkt->level += size;
        if (bkt->burst_length > 1) {
            bkt->burst_level += size;
        }

        bkt = &ts->cfg.buckets[bucket_types_units[direction][i]];
        bkt->level += units;
        if (bkt->burst_length > 1) {
            bkt->burst_level += units;
        }
    }
}

// ---------------------------------------------------------------------------
// Schema limits

// Burst lengths must fit 32 bits.
static bool set_burst_length(bool has, int64_t value, const char *name, uint64_t *dst,
                             Error **errp)
{
    if (!has) {
        return true;
    }
    if (value < 0 || value > (int64_t)UINT_MAX) {
        error_setg(errp, "%s value must be in the range [0, %u]", name, UINT_MAX);
        return false;
    }
    *dst = (uint64_t)value;
    return true;
}

void throttle_limits_to_config(ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp)
{
    LeakyBucket *b = cfg->buckets;

    if (arg->has_bps_total) {
        b[THROTTLE_BPS_TOTAL].avg = (uint64_t)arg->bps_total;
    }
    if (arg->has_bps_read) {
        b[THROTTLE_BPS_READ].avg = (uint64_t)arg->bps_read;
    }
    if (arg->has_bps_write) {
        b[THROTTLE_BPS_WRITE].avg = (uint64_t)arg->bps_write;
    }
    if (arg->has_iops_total) {
        b[THROTTLE_OPS_TOTAL].avg = (uint64_t)arg->iops_total;
    }
    if (arg->has_iops_read) {
        b[THROTTLE_OPS_READ].avg = (uint64_t)arg->iops_read;
    }
    if (arg->has_iops_write) {
        b[THROTTLE_OPS_WRITE].avg = (uint64_t)arg->iops_write;
    }

    if (arg->has_bps_total_max) {
        b[THROTTLE_BPS_TOTAL].max = (uint64_t)arg->bps_total_max;
    }
    if (arg->has_bps_read_max) {
        b[THROTTLE_BPS_READ].max = (uint64_t)arg->bps_read_max;
    }
    if (arg->has_bps_write_max) {
        b[THROTTLE_BPS_WRITE].max = (uint64_t)arg->bps_write_max;
    }
    if (arg->has_iops_total_max) {
        b[THROTTLE_OPS_TOTAL].max = (uint64_t)arg->iops_total_max;
    }
    if (arg->has_iops_read_max) {
        b[THROTTLE_OPS_READ].max = (uint64_t)arg->iops_read_max;
    }
    if (arg->has_iops_write_max) {
        b[THROTTLE_OPS_WRITE].max = (uint64_t)arg->iops_write_max;
    }

    if (!set_burst_length(arg->has_bps_total_max_length, arg->bps_total_max_length,
                          "bps-total-max-length", &b[THROTTLE_BPS_TOTAL].burst_length, errp) ||
        !set_burst_length(arg->has_bps_read_max_length, arg->bps_read_max_length,
                          "bps-read-max-length", &b[THROTTLE_BPS_READ].burst_length, errp) ||
        !set_burst_length(arg->has_bps_write_max_length, arg->bps_write_max_length,
                          "bps-write-max-length", &b[THROTTLE_BPS_WRITE].burst_length, errp) ||
        !set_burst_length(arg->has_iops_total_max_length, arg->iops_total_max_length,
                          "iops-total-max-length", &b[THROTTLE_OPS_TOTAL].burst_length, errp) ||
        !set_burst_length(arg->has_iops_read_max_length, arg->iops_read_max_length,
                          "iops-read-max-length", &b[THROTTLE_OPS_READ].burst_length, errp) ||
        !set_burst_length(arg->has_iops_write_max_length, arg->iops_write_max_length,
                          "iops-write-max-length", &b[THROTTLE_OPS_WRITE].burst_length,
                          errp)) {
        return;
    }

    if (arg->has_iops_size) {
        cfg->op_size = (uint64_t)arg->iops_size;
    }

    throttle_is_valid(cfg, errp);
}

void throttle_config_to_limits(ThrottleConfig *cfg, ThrottleLimits *var)
{
    LeakyBucket *b = cfg->buckets;

    var->bps_total = (int64_t)b[THROTTLE_BPS_TOTAL].avg;
    var->bps_read = (int64_t)b[THROTTLE_BPS_READ].avg;
    var->bps_write = (int64_t)b[THROTTLE_BPS_WRITE].avg;
    var->iops_total = (int64_t)b[THROTTLE_OPS_TOTAL].avg;
    var->iops_read = (int64_t)b[THROTTLE_OPS_READ].avg;
    var->iops_write = (int64_t)b[THROTTLE_OPS_WRITE].avg;
    var->bps_total_max = (int64_t)b[THROTTLE_BPS_TOTAL].max;
    var->bps_read_max = (int64_t)b[THROTTLE_BPS_READ].max;
    var->bps_write_max = (int64_t)b[THROTTLE_BPS_WRITE].max;
    var->iops_total_max = (int64_t)b[THROTTLE_OPS_TOTAL].max;
    var->iops_read_max = (int64_t)b[THROTTLE_OPS_READ].max;
    var->iops_write_max = (int64_t)b[THROTTLE_OPS_WRITE].max;
    var->bps_total_max_length = (int64_t)b[THROTTLE_BPS_TOTAL].burst_length;
    var->bps_read_max_length = (int64_t)b[THROTTLE_BPS_READ].burst_length;
    var->bps_write_max_length = (int64_t)b[THROTTLE_BPS_WRITE].burst_length;
    var->iops_total_max_length = (int64_t)b[THROTTLE_OPS_TOTAL].burst_length;
    var->iops_read_max_length = (int64_t)b[THROTTLE_OPS_READ].burst_length;
    var->iops_write_max_length = (int64_t)b[THROTTLE_OPS_WRITE].burst_length;
    var->iops_size = (int64_t)cfg->op_size;

    var->has_bps_total = true;
    var->has_bps_read = true;
    var->has_bps_write = true;
    var->has_iops_total = true;
    var->has_iops_read = true;
    var->has_iops_write = true;
    var->has_bps_total_max = true;
    var->has_bps_read_max = true;
    var->has_bps_write_max = true;
    var->has_iops_total_max = true;
    var->has_iops_read_max = true;
    var->has_iops_write_max = true;
    var->has_bps_total_max_length = true;
    var->has_bps_read_max_length = true;
    var->has_bps_write_max_length = true;
    var->has_iops_total_max_length = true;
    var->has_iops_read_max_length = true;
    var->has_iops_write_max_length = true;
    var->has_iops_size = true;
}

// ---------------------------------------------------------------------------
// Timed averages
//
// Two windows overlap by half a period; values are added to both and read
// from the older one, so the figures cover between 2/3 and 4/3 of the
// requested period.

static void window_reset(TimedAverageWindow *w)
{
    w->min = UINT64_MAX;
    w->max = 0;
    w->sum = 0;
    w->count = 0;
}

static TimedAverageWindow *current_window(TimedAverage *ta)
{
    return &ta->windows[ta->current];
}

void timed_average_init(TimedAverage *ta, YAVOClockType clock_type, uint64_t period)
{
    int64_t now = yavo_clock_get_ns(clock_type);

    // Returned values are from the oldest window, so they belong to the
    // interval [ta->period/2, ta->period]. By adjusting the requested period
    // by 4/3, we guarantee that they're in the interval [2/3 period, 4/3
    // period], closer to the requested period on average.
    ta->period = (uint64_t)period * 4 / 3;
    ta->clock_type = clock_type;
    ta->current = 0;

    window_reset(&ta->windows[0]);
    window_reset(&ta->windows[1]);

    // Both windows are offset by half a period
    ta->windows[0].expiration = now + ta->period / 2;
    ta->windows[1].expiration = now + ta->period;
}

// Empties expired windows and selects the current one.
static void check_expirations(TimedAverage *ta, uint64_t *elapsed)
{
    int64_t now = yavo_clock_get_ns(ta->clock_type);

    assert(ta->period != 0);

    // Check if the windows have expired
    for (int i = 0; i < 2; i++) {
        TimedAverageWindow *w = &ta->windows[i];
        if (w->expiration <= now) {
            window_reset(w);
            w->expiration = now + (int64_t)ta->period -
                            (int64_t)((uint64_t)(now - w->expiration) % ta->period);
        }
    }

    // Make ta->current point to the oldest window
    if (ta->windows[0].expiration < ta->windows[1].expiration) {
        ta->current = 0;
    } else {
        ta->current = 1;
    }

    // Calculate the elapsed time since the current window started
    if (elapsed) {
        int64_t remaining = ta->windows[ta->current].expiration - now;
        *elapsed = ta->period - (uint64_t)remaining;
    }
}

void timed_average_account(TimedAverage *ta, uint64_t value)
{
    check_expirations(ta, NULL);

    for (int i = 0; i < 2; i++) {
        TimedAverageWindow *w = &ta->windows[i];
        w->sum += value;
        w->count++;
        if (value < w->min) {
            w->min = value;
        }
        if (value > w->max) {
            w->max = value;
        }
    }
}

uint64_t timed_average_min(TimedAverage *ta)
{
    check_expirations(ta, NULL);
    TimedAverageWindow *w = current_window(ta);
    return w->min < UINT64_MAX ? w->min : 0;
}

uint64_t timed_average_avg(TimedAverage *ta)
{
    check_expirations(ta, NULL);
    TimedAverageWindow *w = current_window(ta);
    return w->count > 0 ? w->sum / w->count : 0;
}

uint64_t timed_average_max(TimedAverage *ta)
{
    check_expirations(ta, NULL);
    return current_window(ta)->max;
}

uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed)
{
    check_expirations(ta, elapsed);
    return current_window(ta)->sum;
}
