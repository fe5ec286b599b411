// How far a piece of background work is: work done and estimated total
// work, in units only their ratio gives meaning to. Both are read and
// changed together under the meter's lock, from any thread.
#pragma once

#include <stdint.h>

#include "util/thread.h"

typedef struct ProgressMeter {
    uint64_t current;  // work done
    uint64_t total;    // estimated total work; may grow while work goes on
    YavoMutex lock;
} ProgressMeter;

// The counters start as the owner set them (normally zero).
void progress_init(ProgressMeter *pm);
void progress_destroy(ProgressMeter *pm);
// Both values as they were at one moment.
void progress_get_snapshot(ProgressMeter *pm, uint64_t *current, uint64_t *total);
void progress_work_done(ProgressMeter *pm, uint64_t done);
// The total becomes what is done plus remaining.
void progress_set_remaining(ProgressMeter *pm, uint64_t remaining);
void progress_increase_remaining(ProgressMeter *pm, uint64_t delta);
