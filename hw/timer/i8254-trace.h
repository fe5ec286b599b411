// Trace points of the i8254.
#pragma once

#include "trace/control.h"

// Formats the i8254's port accesses for tracing: a read shows the channel and the byte returned, a
// write the address and value as passed in.
TRACE_EVENT_DECLARE(pit_ioport_read)
TRACE_EVENT_DECLARE(pit_ioport_write)

static inline void trace_pit_ioport_read(uint8_t channel, uint8_t value)
{
    TRACE_EMIT(pit_ioport_read, "channel %u value 0x%02x", channel, value);
}

static inline void trace_pit_ioport_write(uint64_t addr, uint64_t value)
{
    TRACE_EMIT(pit_ioport_write, "addr 0x%llx value 0x%llx", (unsigned long long)addr,
               (unsigned long long)value);
}
