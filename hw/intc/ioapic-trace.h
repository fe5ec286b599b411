// Trace points of the I/O APIC and the delivered-interrupt counter.
#pragma once

#include <inttypes.h>
#include <stdint.h>

#include "trace/control.h"

// Declares the trace events of the I/O APIC model and the delivered-interrupt counter, and wraps
// each in an inline function with typed arguments. The device code calls the wrappers, which pass
// the values and a printf-style format on to TRACE_EMIT.
TRACE_EVENT_DECLARE(ioapic_mem_read)
TRACE_EVENT_DECLARE(ioapic_mem_write)
TRACE_EVENT_DECLARE(ioapic_set_irq)
TRACE_EVENT_DECLARE(ioapic_set_remote_irr)
TRACE_EVENT_DECLARE(ioapic_eoi_broadcast)
TRACE_EVENT_DECLARE(ioapic_clear_remote_irr)
TRACE_EVENT_DECLARE(ioapic_eoi_delayed_reassert)
TRACE_EVENT_DECLARE(kvm_report_irq_delivered)
TRACE_EVENT_DECLARE(kvm_reset_irq_delivered)
TRACE_EVENT_DECLARE(kvm_get_irq_delivered)

static inline void trace_ioapic_mem_read(uint64_t addr, uint8_t regsel, unsigned size, uint32_t val)
{
    TRACE_EMIT(ioapic_mem_read, "ioapic mem read addr 0x%" PRIx64 " regsel: 0x%" PRIx8 " size 0x%x retval 0x%" PRIx32,
               addr, regsel, size, val);
}
// The device calls this before it acts on the write, so regsel is the old selector even when the
// write itself changes it.
static inline void trace_ioapic_mem_write(uint64_t addr, uint8_t regsel, unsigned size, uint64_t val)
{
    TRACE_EMIT(ioapic_mem_write, "ioapic mem write addr 0x%" PRIx64 " regsel: 0x%" PRIx8 " size 0x%x val 0x%" PRIx64,
               addr, regsel, size, val);
}
static inline void trace_ioapic_set_irq(int vector, int level)
{
    TRACE_EMIT(ioapic_set_irq, "vector: %d level: %d", vector, level);
}
static inline void trace_ioapic_set_remote_irr(int n)
{
    TRACE_EMIT(ioapic_set_remote_irr, "set remote irr for pin %d", n);
}
static inline void trace_ioapic_eoi_broadcast(int vector)
{
    TRACE_EMIT(ioapic_eoi_broadcast, "EOI broadcast for vector %d", vector);
}
static inline void trace_ioapic_clear_remote_irr(int n, int vector)
{
    TRACE_EMIT(ioapic_clear_remote_irr, "clear remote irr for pin %d vector %d", n, vector);
}
static inline void trace_ioapic_eoi_delayed_reassert(int vector)
{
    TRACE_EMIT(ioapic_eoi_delayed_reassert, "delayed reassert on vector %d", vector);
}
// v is the running total after the addition, not the amount just reported.
static inline void trace_kvm_report_irq_delivered(int v)
{
    TRACE_EMIT(kvm_report_irq_delivered, "coalescing %d", v);
}
// v is the total about to be discarded.
static inline void trace_kvm_reset_irq_delivered(int v)
{
    TRACE_EMIT(kvm_reset_irq_delivered, "old coalescing %d", v);
}
static inline void trace_kvm_get_irq_delivered(int v)
{
    TRACE_EMIT(kvm_get_irq_delivered, "returning coalescing %d", v);
}
