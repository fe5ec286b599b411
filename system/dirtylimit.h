// Dirty page rate limit: per-vCPU quotas kept by sleeping a vCPU each time
// its dirty ring fills. No accelerator of this build keeps a dirty ring, so
// the commands refuse (set) or find nothing (cancel, query); the
// adjustment arithmetic is here for an accelerator that has one.
#pragma once

#include <stdint.h>

// Microseconds to fill a ring of `ring_entries` pages of 2^page_bits bytes
// at `rate` MB/s, against the largest rate seen so far (updated).
uint64_t dirtylimit_ring_full_time_for(uint64_t ring_entries, int page_bits, uint64_t rate,
                                       uint64_t *max_seen_rate);
// One adjustment of a vCPU's sleep time for quota `quota` and measured
// rate `current` (MB/s) with ring-full time `ring_full_us`.
int64_t dirtylimit_adjust_throttle(int64_t throttle_us, uint64_t quota, uint64_t current,
                                   uint64_t ring_full_us);
