// Trace points of the emulated local APIC.
#pragma once

#include <inttypes.h>
#include <stdint.h>

#include "trace/control.h"

// Gives the APIC code one typed inline function per trace event, each passing its arguments to
// TRACE_EMIT with a fixed format. The events are only declared here and defined in
// hw/intc/apic-trace.cpp.
TRACE_EVENT_DECLARE(apic_local_deliver)
TRACE_EVENT_DECLARE(apic_deliver_irq)
TRACE_EVENT_DECLARE(apic_register_write)
TRACE_EVENT_DECLARE(apic_register_read)

static inline void trace_apic_local_deliver(int vector, uint32_t delivery_mode)
{
    TRACE_EMIT(apic_local_deliver, "vector %d delivery mode %d", vector, (int)delivery_mode);
}
static inline void trace_apic_deliver_irq(uint32_t dest, int dest_mode, int delivery_mode, int vector, int trigger)
{
    // PRIu32 keeps the format right for a uint32_t whatever type the platform uses for it.
    TRACE_EMIT(apic_deliver_irq, "dest %" PRIu32 " dest_mode %d delivery_mode %d vector %d trigger_mode %d", dest,
               dest_mode, delivery_mode, vector, trigger);
}
static inline void trace_apic_register_write(int index, uint64_t val)
{
    TRACE_EMIT(apic_register_write, "register 0x%02x = 0x%" PRIx64, index, val);
}
static inline void trace_apic_register_read(int index, uint64_t val)
{
    TRACE_EMIT(apic_register_read, "register 0x%02x = 0x%" PRIx64, index, val);
}
