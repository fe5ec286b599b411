// Trace points of the block configuration helpers.
#pragma once

#include "trace/control.h"

// Declares two trace events about guessed disk geometry and wraps each in an inline emitter that
// logs the backend pointer with the values; only the first carries a translation.
TRACE_EVENT_DECLARE(hd_geometry_guess)
TRACE_EVENT_DECLARE(hd_geometry_lchs_guess)

static inline void trace_hd_geometry_guess(void *blk, uint32_t cyls, uint32_t heads,
                                           uint32_t secs, int trans)
{
    TRACE_EMIT(hd_geometry_guess, "blk %p CHS %u %u %u trans %d", blk, cyls, heads, secs, trans);
}

static inline void trace_hd_geometry_lchs_guess(void *blk, int cyls, int heads, int secs)
{
    TRACE_EMIT(hd_geometry_lchs_guess, "blk %p LCHS %d %d %d", blk, cyls, heads, secs);
}
