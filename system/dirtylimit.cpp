// Dirty page rate limit commands and the throttle arithmetic.
#include "system/dirtylimit.h"

#include <assert.h>

#include "util/error.h"
#include "yapi/yapi-commands-migration.h"

namespace {

constexpr uint64_t kTolerance = 25;   // MB/s
constexpr uint64_t kProportionalPct = 50;
constexpr int64_t kMaxRingTimes = 99;

}  // namespace

uint64_t dirtylimit_ring_full_time_for(uint64_t ring_entries, int page_bits, uint64_t rate,
                                       uint64_t *max_seen_rate)
{
    assert(page_bits < 20);
    uint64_t ring_mib = ring_entries >> (20 - page_bits);
    if (rate > *max_seen_rate) {
        *max_seen_rate = rate;
    }
    if (!*max_seen_rate) {
        return 0;
    }
    return ring_mib * 1000000 / *max_seen_rate;
}

int64_t dirtylimit_adjust_throttle(int64_t throttle_us, uint64_t quota, uint64_t current,
                                   uint64_t ring_full_us)
{
    uint64_t big = quota > current ? quota : current;
    uint64_t small = quota > current ? current : quota;
    if (big - small <= kTolerance) {
        return throttle_us;
    }
    if (current == 0) {
        return 0;
    }
    uint64_t t = ring_full_us;
    if ((big - small) * 100 / big > kProportionalPct) {
        if (quota < current) {
            uint64_t p = (current - quota) * 100 / current;
            throttle_us += (uint64_t)((double)(t * p) / (100 - p));
        } else {
            uint64_t p = (quota - current) * 100 / quota;
            throttle_us -= (uint64_t)((double)(t * p) / (100 - p));
        }
    } else if (quota < current) {
        throttle_us += t / 10;
    } else {
        throttle_us -= t / 10;
    }
    if (throttle_us > kMaxRingTimes * (int64_t)t) {
        throttle_us = kMaxRingTimes * (int64_t)t;
    }
    if (throttle_us < 0) {
        throttle_us = 0;
    }
    return throttle_us;
}

void ymp_set_vcpu_dirty_limit(bool has_cpu_index, int64_t cpu_index, uint64_t dirty_rate, Error **errp)
{
    error_setg(errp, "dirty page limit feature requires KVM with accelerator property "
                     "'dirty-ring-size' set'");
}

void ymp_cancel_vcpu_dirty_limit(bool has_cpu_index, int64_t cpu_index, Error **errp)
{
    // Without a dirty ring no limit can have been set.
}

DirtyLimitInfoList *ymp_query_vcpu_dirty_limit(Error **errp)
{
    return nullptr;
}
