// Trace points of the i8259 pair.
#pragma once

#include "trace/control.h"

// Declares the trace points of the interrupt controller and wraps each in a typed inline function,
// so that callers pass plain values and the format string stays in one place. The events
// themselves are defined and registered as a group in i8259-common.cpp, so a new one needs an
// entry in both places.
TRACE_EVENT_DECLARE(pic_update_irq)
TRACE_EVENT_DECLARE(pic_ioport_write)
TRACE_EVENT_DECLARE(pic_set_irq)
TRACE_EVENT_DECLARE(pic_ioport_read)
TRACE_EVENT_DECLARE(pic_interrupt)

static inline void trace_pic_update_irq(bool master, uint8_t imr, uint8_t irr, uint8_t padd)
{
    TRACE_EMIT(pic_update_irq, "master %d imr %u irr %u padd %u", master, imr, irr, padd);
}

static inline void trace_pic_ioport_write(bool master, uint64_t addr, uint64_t val)
{
    // The casts make the 64-bit arguments match %llx on hosts where uint64_t is unsigned long.
    TRACE_EMIT(pic_ioport_write, "master %d addr 0x%llx val 0x%llx", master,
               (unsigned long long)addr, (unsigned long long)val);
}

static inline void trace_pic_set_irq(bool master, int irq, int level)
{
    TRACE_EMIT(pic_set_irq, "master %d irq %d level %d", master, irq, level);
}

static inline void trace_pic_ioport_read(bool master, uint64_t addr, int val)
{
    TRACE_EMIT(pic_ioport_read, "master %d addr 0x%llx val 0x%x", master,
               (unsigned long long)addr, val);
}

static inline void trace_pic_interrupt(int irq, int intno)
{
    TRACE_EMIT(pic_interrupt, "irq %d intno %d", irq, intno);
}
