// Dirty page rate limit: per-vCPU quotas kept by sleeping a vCPU each time
// its dirty ring fills. A statistics thread measures every vCPU's dirty
// rate from the accelerator's dirty rings once per period and adjusts the
// vCPU's sleep time. Without an accelerator that registers its rings the
// commands refuse (set) or find nothing (cancel, query).
#pragma once

#include <stdint.h>

// What an accelerator with a per-vCPU dirty ring gives the limiter.
typedef struct DirtyRingSource {
    uint32_t ring_entries;  // entries of each vCPU's ring
    // Pages vCPU `index` has dirtied so far: a running count the source
    // brings up to date (reaping the rings) when asked.
    uint64_t (*dirty_pages)(void *opaque, int index);
    void *opaque;
} DirtyRingSource;

// The accelerator's rings (copied), or null when it has none. Only while
// no limit is set.
void dirtylimit_set_ring_source(const DirtyRingSource *src);

// Called by the accelerator on the vCPU's thread when its dirty ring is
// full: sleeps the vCPU's throttle time while its limit is enabled.
// Returns the microseconds slept.
int64_t dirtylimit_vcpu_execute(int cpu_index);

bool dirtylimit_in_service(void);
// The vCPU's current sleep time per full ring (microseconds).
int64_t dirtylimit_throttle_us(int cpu_index);
// The largest sleep time over all vCPUs, and the ring-full time at the
// average rate of the vCPUs in guest execution (0 without either).
int64_t dirtylimit_throttle_time_per_round(void);
int64_t dirtylimit_ring_full_time(void);
// Measurement period of the statistics thread; 0 restores the default
// (1000 ms).
void dirtylimit_set_period_ms(int64_t ms);

// Microseconds to fill a ring of `ring_entries` pages of 2^page_bits bytes
// at `rate` MB/s, against the largest rate seen so far (updated).
uint64_t dirtylimit_ring_full_time_for(uint64_t ring_entries, int page_bits, uint64_t rate,
                                       uint64_t *max_seen_rate);
// One adjustment of a vCPU's sleep time for quota `quota` and measured
// rate `current` (MB/s) with ring-full time `ring_full_us`.
int64_t dirtylimit_adjust_throttle(int64_t throttle_us, uint64_t quota, uint64_t current,
                                   uint64_t ring_full_us);
