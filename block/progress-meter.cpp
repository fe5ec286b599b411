/*
 * Guards each change and each read of the two progress counters with the meter's own lock, so a
 * snapshot cannot mix old and new values; progress_init must come before any other call and
 * progress_destroy after the last.
 */
#include "block/progress-meter.h"

void progress_init(ProgressMeter *pm)
{
    yavo_mutex_init(&pm->lock);
}

void progress_destroy(ProgressMeter *pm)
{
    yavo_mutex_destroy(&pm->lock);
}

void progress_get_snapshot(ProgressMeter *pm, uint64_t *current, uint64_t *total)
{
    YavoMutexGuard g(&pm->lock);
    *current = pm->current;
    *total = pm->total;
}

void progress_work_done(ProgressMeter *pm, uint64_t done)
{
    YavoMutexGuard g(&pm->lock);
    pm->current += done;
}

void progress_set_remaining(ProgressMeter *pm, uint64_t remaining)
{
    YavoMutexGuard g(&pm->lock);
    pm->total = pm->current + remaining;
}

void progress_increase_remaining(ProgressMeter *pm, uint64_t delta)
{
    YavoMutexGuard g(&pm->lock);
    pm->total += delta;
}
