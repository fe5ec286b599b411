// Trace points of the device core (the "hw_core" group).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "trace/control.h"

TRACE_EVENT_DECLARE(resettable_reset)
TRACE_EVENT_DECLARE(resettable_reset_assert_begin)
TRACE_EVENT_DECLARE(resettable_reset_assert_end)
TRACE_EVENT_DECLARE(resettable_reset_release_begin)
TRACE_EVENT_DECLARE(resettable_reset_release_end)
TRACE_EVENT_DECLARE(resettable_change_parent)
TRACE_EVENT_DECLARE(resettable_phase_enter_begin)
TRACE_EVENT_DECLARE(resettable_phase_enter_exec)
TRACE_EVENT_DECLARE(resettable_phase_enter_end)
TRACE_EVENT_DECLARE(resettable_phase_hold_begin)
TRACE_EVENT_DECLARE(resettable_phase_hold_exec)
TRACE_EVENT_DECLARE(resettable_phase_hold_end)
TRACE_EVENT_DECLARE(resettable_phase_exit_begin)
TRACE_EVENT_DECLARE(resettable_phase_exit_exec)
TRACE_EVENT_DECLARE(resettable_phase_exit_end)
TRACE_EVENT_DECLARE(ydev_update_parent_bus)
TRACE_EVENT_DECLARE(clock_set_source)
TRACE_EVENT_DECLARE(clock_disconnect)
TRACE_EVENT_DECLARE(clock_set)
TRACE_EVENT_DECLARE(clock_propagate)
TRACE_EVENT_DECLARE(clock_update)
TRACE_EVENT_DECLARE(clock_set_mul_div)
TRACE_EVENT_DECLARE(loader_write_rom)
TRACE_EVENT_DECLARE(cpu_reset)
TRACE_EVENT_DECLARE(breakpoint_insert)
TRACE_EVENT_DECLARE(breakpoint_remove)

void trace_hw_core_register_events(void);

static inline void trace_resettable_reset(const void *obj, int type)
{
    TRACE_EMIT(resettable_reset, "obj=%p cold=%d", obj, type);
}

static inline void trace_resettable_reset_assert_begin(const void *obj, int type)
{
    TRACE_EMIT(resettable_reset_assert_begin, "obj=%p cold=%d", obj, type);
}

static inline void trace_resettable_reset_assert_end(const void *obj)
{
    TRACE_EMIT(resettable_reset_assert_end, "obj=%p", obj);
}

static inline void trace_resettable_reset_release_begin(const void *obj, int type)
{
    TRACE_EMIT(resettable_reset_release_begin, "obj=%p cold=%d", obj, type);
}

static inline void trace_resettable_reset_release_end(const void *obj)
{
    TRACE_EMIT(resettable_reset_release_end, "obj=%p", obj);
}

static inline void trace_resettable_change_parent(const void *obj, const void *o, unsigned oc, const void *n, unsigned nc)
{
    TRACE_EMIT(resettable_change_parent, "obj=%p from=%p(%u) to=%p(%u)", obj, o, oc, n, nc);
}

static inline void trace_resettable_phase_enter_begin(const void *obj, const char *tn, unsigned count, int type)
{
    TRACE_EMIT(resettable_phase_enter_begin, "obj=%p(%s) count=%u type=%d", obj, tn, count, type);
}

static inline void trace_resettable_phase_enter_exec(const void *obj, const char *tn, int type, bool has_method)
{
    TRACE_EMIT(resettable_phase_enter_exec, "obj=%p(%s) type=%d method=%d", obj, tn, type, has_method);
}

static inline void trace_resettable_phase_enter_end(const void *obj, const char *tn, unsigned count)
{
    TRACE_EMIT(resettable_phase_enter_end, "obj=%p(%s) count=%u", obj, tn, count);
}

static inline void trace_resettable_phase_hold_begin(const void *obj, const char *tn, unsigned count, int type)
{
    TRACE_EMIT(resettable_phase_hold_begin, "obj=%p(%s) count=%u type=%d", obj, tn, count, type);
}

static inline void trace_resettable_phase_hold_exec(const void *obj, const char *tn, bool has_method)
{
    TRACE_EMIT(resettable_phase_hold_exec, "obj=%p(%s) method=%d", obj, tn, has_method);
}

static inline void trace_resettable_phase_hold_end(const void *obj, const char *tn, unsigned count)
{
    TRACE_EMIT(resettable_phase_hold_end, "obj=%p(%s) count=%u", obj, tn, count);
}

static inline void trace_resettable_phase_exit_begin(const void *obj, const char *tn, unsigned count, int type)
{
    TRACE_EMIT(resettable_phase_exit_begin, "obj=%p(%s) count=%u type=%d", obj, tn, count, type);
}

static inline void trace_resettable_phase_exit_exec(const void *obj, const char *tn, bool has_method)
{
    TRACE_EMIT(resettable_phase_exit_exec, "obj=%p(%s) method=%d", obj, tn, has_method);
}

static inline void trace_resettable_phase_exit_end(const void *obj, const char *tn, unsigned count)
{
    TRACE_EMIT(resettable_phase_exit_end, "obj=%p(%s) count=%u", obj, tn, count);
}

static inline void trace_ydev_update_parent_bus(const void *obj, const char *objtype, const void *oldp, const char *oldptype, const void *newp, const char *newptype)
{
    TRACE_EMIT(ydev_update_parent_bus, "obj=%p(%s) old_parent=%p(%s) new_parent=%p(%s)", obj, objtype, oldp, oldptype, newp, newptype);
}

static inline void trace_clock_set_source(const char *clk, const char *src)
{
    TRACE_EMIT(clock_set_source, "'%s', src='%s'", clk, src);
}

static inline void trace_clock_disconnect(const char *clk)
{
    TRACE_EMIT(clock_disconnect, "'%s'", clk);
}

static inline void trace_clock_set(const char *clk, uint64_t old, uint64_t new_)
{
    TRACE_EMIT(clock_set, "'%s', %lluHz->%lluHz", clk, (unsigned long long)old, (unsigned long long)new_);
}

static inline void trace_clock_propagate(const char *clk)
{
    TRACE_EMIT(clock_propagate, "'%s'", clk);
}

static inline void trace_clock_update(const char *clk, const char *src, uint64_t hz, int cb)
{
    TRACE_EMIT(clock_update, "'%s', src='%s', val=%lluHz cb=%d", clk, src, (unsigned long long)hz, cb);
}

static inline void trace_clock_set_mul_div(const char *clk, uint32_t oldmul, uint32_t mul, uint32_t olddiv, uint32_t div)
{
    TRACE_EMIT(clock_set_mul_div, "'%s', mul: %u -> %u, div: %u -> %u", clk, oldmul, mul, olddiv, div);
}
static inline void trace_loader_write_rom(const char *name, uint64_t gpa, uint64_t size, bool isrom)
{
    TRACE_EMIT(loader_write_rom, "%s: @0x%llx size=0x%llx ROM=%d", name, (unsigned long long)gpa,
               (unsigned long long)size, isrom);
}
static inline void trace_cpu_reset(int cpu_index)
{
    TRACE_EMIT(cpu_reset, "%d", cpu_index);
}
static inline void trace_breakpoint_insert(int cpu_index, uint64_t pc, int flags)
{
    TRACE_EMIT(breakpoint_insert, "cpu=%d pc=0x%llx flags=0x%x", cpu_index, (unsigned long long)pc, flags);
}
static inline void trace_breakpoint_remove(int cpu_index, uint64_t pc, int flags)
{
    TRACE_EMIT(breakpoint_remove, "cpu=%d pc=0x%llx flags=0x%x", cpu_index, (unsigned long long)pc, flags);
}
