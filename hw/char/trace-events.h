// Trace points of the "hw_char" group, registered at start-up.
#pragma once

#include "trace/control.h"

// Every event declared here needs a definition and an entry in the group list, or it is not
// registered with the rest.
TRACE_EVENT_DECLARE(serial_read)
TRACE_EVENT_DECLARE(serial_write)
TRACE_EVENT_DECLARE(serial_update_parameters)

static inline void trace_serial_read(uint64_t addr, uint32_t value)
{
    // The cast matches %llx on platforms where uint64_t is unsigned long.
    TRACE_EMIT(serial_read, "[0x%02llx] -> 0x%02x", (unsigned long long)addr, value);
}

static inline void trace_serial_write(uint64_t addr, uint64_t value)
{
    TRACE_EMIT(serial_write, "[0x%02llx] <- 0x%02llx", (unsigned long long)addr, (unsigned long long)value);
}

static inline void trace_serial_update_parameters(uint64_t baudrate, char parity, int data_bits, int stop_bits)
{
    // The format order must follow the argument order.
    TRACE_EMIT(serial_update_parameters, "baudrate=%llu parity='%c' data=%d stop=%d",
               (unsigned long long)baudrate, parity, data_bits, stop_bits);
}
