// Trace points of the "hw_rtc" group, registered at start-up.
#pragma once

#include "trace/control.h"

TRACE_EVENT_DECLARE(mc146818_rtc_ioport_read)
TRACE_EVENT_DECLARE(mc146818_rtc_ioport_write)

static inline void trace_mc146818_rtc_ioport_read(uint8_t addr, uint8_t value)
{
    // Both bytes print as two hex digits: address 0x71 and value 0x26 give "[0x71] -> 0x26". The
    // write event below differs only in its arrow.
    TRACE_EMIT(mc146818_rtc_ioport_read, "[0x%02x] -> 0x%02x", addr, value);
}

static inline void trace_mc146818_rtc_ioport_write(uint8_t addr, uint8_t value)
{
    TRACE_EMIT(mc146818_rtc_ioport_write, "[0x%02x] <- 0x%02x", addr, value);
}
