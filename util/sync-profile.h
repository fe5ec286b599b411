/*
 * Synchronisation profiler: while enabled, the replaceable lock entry
 * points measure how long each thread waits at each call site; a report
 * lists call sites by total or average wait, and a reset takes a baseline.
 */
#pragma once

#include <stdbool.h>

enum YSPSortBy {
    YSP_SORT_BY_TOTAL_WAIT_TIME = 0,
    YSP_SORT_BY_AVG_WAIT_TIME = 1,
};

void ysp_enable(void);
void ysp_disable(void);
bool ysp_is_enabled(void);
void ysp_report(unsigned int max, enum YSPSortBy sort_by, bool callsite_coalesce);
void ysp_reset(void);
