// I/O throttling with leaky buckets (bytes and operations per second,
// total or per direction, with optional bursts), and timed averages.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/error.h"
#include "util/timer.h"

typedef struct AioContext AioContext;

#define THROTTLE_VALUE_MAX 1000000000000000LL

typedef enum {
    THROTTLE_BPS_TOTAL,
    THROTTLE_BPS_READ,
    THROTTLE_BPS_WRITE,
    THROTTLE_OPS_TOTAL,
    THROTTLE_OPS_READ,
    THROTTLE_OPS_WRITE,
    BUCKETS_COUNT,
} BucketType;

typedef enum {
    THROTTLE_READ = 0,
    THROTTLE_WRITE,
    THROTTLE_MAX,
} ThrottleDirection;

typedef struct LeakyBucket {
    uint64_t avg;           // units per second; 0 = no limit
    uint64_t max;           // burst rate; 0 = no burst
    double level;           // units accumulated, not yet leaked
    double burst_level;     // units accumulated during the current burst
    uint64_t burst_length;  // seconds the burst rate may last; 1 = no burst
} LeakyBucket;

typedef struct ThrottleConfig {
    LeakyBucket buckets[BUCKETS_COUNT];
    uint64_t op_size;  // operations larger than this count as several
} ThrottleConfig;

typedef struct ThrottleState {
    ThrottleConfig cfg;
    int64_t previous_leak;  // ns of the clock at the last leak
} ThrottleState;

typedef struct ThrottleTimers {
    YAVOTimer *timers[THROTTLE_MAX];  // read, write; null when absent
    YAVOClockType clock_type;
    YAVOTimerCB *timer_cb[THROTTLE_MAX];
    void *timer_opaque;
} ThrottleTimers;

#ifndef YAPI_THROTTLE_LIMITS_DEFINED
#define YAPI_THROTTLE_LIMITS_DEFINED 1
typedef struct ThrottleLimits {
    bool has_iops_total;
    int64_t iops_total;
    bool has_iops_total_max;
    int64_t iops_total_max;
    bool has_iops_total_max_length;
    int64_t iops_total_max_length;
    bool has_iops_read;
    int64_t iops_read;
    bool has_iops_read_max;
    int64_t iops_read_max;
    bool has_iops_read_max_length;
    int64_t iops_read_max_length;
    bool has_iops_write;
    int64_t iops_write;
    bool has_iops_write_max;
    int64_t iops_write_max;
    bool has_iops_write_max_length;
    int64_t iops_write_max_length;
    bool has_bps_total;
    int64_t bps_total;
    bool has_bps_total_max;
    int64_t bps_total_max;
    bool has_bps_total_max_length;
    int64_t bps_total_max_length;
    bool has_bps_read;
    int64_t bps_read;
    bool has_bps_read_max;
    int64_t bps_read_max;
    bool has_bps_read_max_length;
    int64_t bps_read_max_length;
    bool has_bps_write;
    int64_t bps_write;
    bool has_bps_write_max;
    int64_t bps_write_max;
    bool has_bps_write_max_length;
    int64_t bps_write_max_length;
    bool has_iops_size;
    int64_t iops_size;
} ThrottleLimits;
#endif

// Leaky-bucket arithmetic, exposed for tests.
void throttle_leak_bucket(LeakyBucket *bkt, int64_t delta);
int64_t throttle_compute_wait(LeakyBucket *bkt);

void throttle_init(ThrottleState *ts);
void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context,
                          YAVOClockType clock_type, YAVOTimerCB *read_timer_cb,
                          YAVOTimerCB *write_timer_cb, void *timer_opaque);
void throttle_timers_destroy(ThrottleTimers *tt);
void throttle_timers_detach_aio_context(ThrottleTimers *tt);
void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context);
bool throttle_timers_are_initialized(ThrottleTimers *tt);

bool throttle_enabled(ThrottleConfig *cfg);
bool throttle_is_valid(ThrottleConfig *cfg, Error **errp);
void throttle_config(ThrottleState *ts, YAVOClockType clock_type, ThrottleConfig *cfg);
void throttle_get_config(ThrottleState *ts, ThrottleConfig *cfg);
void throttle_config_init(ThrottleConfig *cfg);

bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt,
                             ThrottleDirection direction);
void throttle_account(ThrottleState *ts, ThrottleDirection direction, uint64_t size);

void throttle_limits_to_config(ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp);
void throttle_config_to_limits(ThrottleConfig *cfg, ThrottleLimits *var);

// ---------------------------------------------------------------------------
// Timed averages: min, max and mean of the values of a sliding period.

typedef struct TimedAverageWindow {
    uint64_t min;
    uint64_t max;
    uint64_t sum;
    uint64_t count;
    int64_t expiration;  // ns
} TimedAverageWindow;

typedef struct TimedAverage {
    uint64_t period;  // ns
    TimedAverageWindow windows[2];
    unsigned current;
    YAVOClockType clock_type;
} TimedAverage;

void timed_average_init(TimedAverage *ta, YAVOClockType clock_type, uint64_t period);
void timed_average_account(TimedAverage *ta, uint64_t value);
uint64_t timed_average_min(TimedAverage *ta);
uint64_t timed_average_avg(TimedAverage *ta);
uint64_t timed_average_max(TimedAverage *ta);
uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed);
