// Trace points of the x86 machine and port 92.
#pragma once

#include <stdint.h>

#include "trace/control.h"

TRACE_EVENT_DECLARE(x86_pic_interrupt)
TRACE_EVENT_DECLARE(port92_read)
TRACE_EVENT_DECLARE(port92_write)

static inline void trace_x86_pic_interrupt(int irqn, int level)
{
    TRACE_EMIT(x86_pic_interrupt, "PIC interrupt #%d level:%d", irqn, level);
}

static inline void trace_port92_read(uint8_t val)
{
    TRACE_EMIT(port92_read, "port92: read 0x%02x", val);
}

static inline void trace_port92_write(uint8_t val)
{
    TRACE_EMIT(port92_write, "port92: write 0x%02x", val);
}
