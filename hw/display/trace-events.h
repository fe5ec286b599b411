// Trace points of the "hw_display" group, registered at start-up.
#pragma once

#include "trace/control.h"

// Each name declared here needs a definition of the same name in the source file, since the
// wrappers below pass that name to TRACE_EMIT.
TRACE_EVENT_DECLARE(vmware_value_read)
TRACE_EVENT_DECLARE(vmware_value_write)
TRACE_EVENT_DECLARE(vmware_palette_read)
TRACE_EVENT_DECLARE(vmware_palette_write)
TRACE_EVENT_DECLARE(vmware_scratch_read)
TRACE_EVENT_DECLARE(vmware_scratch_write)
TRACE_EVENT_DECLARE(vmware_setmode)
TRACE_EVENT_DECLARE(vmware_verify_rect_less_than_zero)
TRACE_EVENT_DECLARE(vmware_verify_rect_greater_than_bound)
TRACE_EVENT_DECLARE(vmware_verify_rect_surface_bound_exceeded)
TRACE_EVENT_DECLARE(vmware_update_rect_delayed_flush)
TRACE_EVENT_DECLARE(ati_mm_read)
TRACE_EVENT_DECLARE(ati_mm_write)

static inline void trace_vmware_value_read(uint32_t index, uint32_t value)
{
    // The register number prints in decimal and the value in hex: index 2 with value 1024 gives
    // "index 2, value 0x400".
    TRACE_EMIT(vmware_value_read, "index %d, value 0x%x", index, value);
}
static inline void trace_vmware_value_write(uint32_t index, uint32_t value)
{
    TRACE_EMIT(vmware_value_write, "index %d, value 0x%x", index, value);
}
static inline void trace_vmware_palette_read(uint32_t index, uint32_t value)
{
    TRACE_EMIT(vmware_palette_read, "index %d, value 0x%x", index, value);
}
static inline void trace_vmware_palette_write(uint32_t index, uint32_t value)
{
    TRACE_EMIT(vmware_palette_write, "index %d, value 0x%x", index, value);
}
static inline void trace_vmware_scratch_read(uint32_t index, uint32_t value)
{
    TRACE_EMIT(vmware_scratch_read, "index %d, value 0x%x", index, value);
}
static inline void trace_vmware_scratch_write(uint32_t index, uint32_t value)
{
    TRACE_EMIT(vmware_scratch_write, "index %d, value 0x%x", index, value);
}
static inline void trace_vmware_setmode(uint32_t w, uint32_t h, uint32_t bpp)
{
    // A mode of 1024 by 768 at 32 bits prints as "1024x768 @ 32 bpp".
    TRACE_EMIT(vmware_setmode, "%dx%d @ %d bpp", w, h, bpp);
}
// The caller has already made the comparison; this only reports it, with x as the offending value.
static inline void trace_vmware_verify_rect_less_than_zero(const char *name, const char *param, int x)
{
    TRACE_EMIT(vmware_verify_rect_less_than_zero, "%s: %s was < 0 (%d)", name, param, x);
}
static inline void trace_vmware_verify_rect_greater_than_bound(const char *name, const char *param, int bound,
                                                               int x)
{
    // The bound is printed before the value, as in the parameter order: bound 8192 and x 9000 for
    // "w" end in "w was > 8192 (9000)". Swapping the two ints would still compile and reverse the
    // message.
    TRACE_EMIT(vmware_verify_rect_greater_than_bound, "%s: %s was > %d (%d)", name, param, bound, x);
}
static inline void trace_vmware_verify_rect_surface_bound_exceeded(const char *name, const char *component,
                                                                   int bound, const char *param1, int value1,
                                                                   const char *param2, int value2)
{
    // Reports a sum that passes its bound by showing the two parts, not the total. With component
    // "x + w", bound 640, x 600 and w 100 the text ends in "x + w > 640 (x: 600, w: 100)".
    TRACE_EMIT(vmware_verify_rect_surface_bound_exceeded, "%s: %s > %d (%s: %d, %s: %d)", name, component, bound,
               param1, value1, param2, value2);
}
static inline void trace_vmware_update_rect_delayed_flush(void)
{
    // The event has no arguments, so the empty format records only that it happened.
    TRACE_EMIT(vmware_update_rect_delayed_flush, "");
}
static inline void trace_ati_mm_read(unsigned size, uint32_t addr, const char *name, uint64_t val)
{
    // The cast makes the value match %llx on hosts where uint64_t is unsigned long. The arrow
    // points from register to value for a read.
    TRACE_EMIT(ati_mm_read, "%u 0x%x %s -> 0x%llx", size, addr, name, (unsigned long long)val);
}
static inline void trace_ati_mm_write(unsigned size, uint32_t addr, const char *name, uint64_t val)
{
    // The arrow is turned round for a write, which keeps the two directions apart in a mixed log.
    TRACE_EMIT(ati_mm_write, "%u 0x%x %s <- 0x%llx", size, addr, name, (unsigned long long)val);
}
