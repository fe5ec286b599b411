// Trace points of the engine foundation (the "util" group).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "trace/control.h"

// Gives calling code one typed inline function per event, which passes its arguments to TRACE_EMIT
// with a printf format. The macro tests the global enabled count, then the event's state word,
// then the log mask, and formats only when all three hold. The caller's argument expressions are
// evaluated even when the event is off, so they should be cheap and free of side effects. As an
// example, trace_buffer_free("b", 64) prints "buffer_free b: capacity 64".
TRACE_EVENT_DECLARE(load_file)
TRACE_EVENT_DECLARE(hbitmap_iter_skip_words)
TRACE_EVENT_DECLARE(hbitmap_set)
TRACE_EVENT_DECLARE(hbitmap_reset)
TRACE_EVENT_DECLARE(buffer_resize)
TRACE_EVENT_DECLARE(buffer_move_empty)
TRACE_EVENT_DECLARE(buffer_move)
TRACE_EVENT_DECLARE(buffer_free)
TRACE_EVENT_DECLARE(yavo_memalign)
TRACE_EVENT_DECLARE(yavo_vfree)
TRACE_EVENT_DECLARE(reentrant_aio)
TRACE_EVENT_DECLARE(aio_co_schedule)
TRACE_EVENT_DECLARE(aio_co_schedule_bh_cb)
TRACE_EVENT_DECLARE(yavo_aio_coroutine_enter)
TRACE_EVENT_DECLARE(yavo_coroutine_yield)
TRACE_EVENT_DECLARE(yavo_coroutine_terminate)

void trace_util_register_events(void);

// Both strings go to %s and must be null-terminated when the event is on.
static inline void trace_load_file(const char *name, const char *path)
{
    TRACE_EMIT(load_file, "name %s location %s", name, path);
}

static inline void trace_hbitmap_iter_skip_words(const void *hb, const void *hbi, uint64_t pos,
                                                 unsigned long cur)
{
    // The cast makes pos fit %lld whichever type uint64_t stands for. It is shown as signed, so a
    // value with all bits set prints as -1.
    TRACE_EMIT(hbitmap_iter_skip_words, "hb %p hbi %p pos %lld cur 0x%lx", hb, hbi,
               (long long)pos, cur);
}

static inline void trace_hbitmap_set(const void *hb, uint64_t start, uint64_t count,
                                     uint64_t sbit, uint64_t ebit)
{
    // The first pair is a start and a count, the second two bit positions, hence the comma in one
    // and the dots in the other.
    TRACE_EMIT(hbitmap_set, "hb %p items %llu,%llu bits %llu..%llu", hb,
               (unsigned long long)start, (unsigned long long)count,
               (unsigned long long)sbit, (unsigned long long)ebit);
}

static inline void trace_hbitmap_reset(const void *hb, uint64_t start, uint64_t count,
                                       uint64_t sbit, uint64_t ebit)
{
    TRACE_EMIT(hbitmap_reset, "hb %p items %llu,%llu bits %llu..%llu", hb,
               (unsigned long long)start, (unsigned long long)count,
               (unsigned long long)sbit, (unsigned long long)ebit);
}

static inline void trace_buffer_resize(const char *buf, size_t olen, size_t len)
{
    TRACE_EMIT(buffer_resize, "%s: old %zd, new %zd", buf, olen, len);
}

static inline void trace_buffer_move_empty(const char *buf, size_t len, const char *from)
{
    // Same arguments and text as trace_buffer_move. The separate event can be enabled alone, while
    // the pattern buffer_move* takes both.
    TRACE_EMIT(buffer_move_empty, "%s: %zd bytes from %s", buf, len, from);
}

static inline void trace_buffer_move(const char *buf, size_t len, const char *from)
{
    TRACE_EMIT(buffer_move, "%s: %zd bytes from %s", buf, len, from);
}

static inline void trace_buffer_free(const char *buf, size_t len)
{
    TRACE_EMIT(buffer_free, "%s: capacity %zd", buf, len);
}

static inline void trace_yavo_memalign(size_t alignment, size_t size, void *ptr)
{
    TRACE_EMIT(yavo_memalign, "alignment %zu size %zu ptr %p", alignment, size, ptr);
}

static inline void trace_yavo_vfree(void *ptr)
{
    // The address has the same form as in trace_yavo_memalign, so the two lines can be matched in
    // a log.
    TRACE_EMIT(yavo_vfree, "ptr %p", ptr);
}

static inline void trace_reentrant_aio(const void *ctx, const char *name)
{
    TRACE_EMIT(reentrant_aio, "ctx %p name %s", ctx, name);
}

static inline void trace_aio_co_schedule(const void *ctx, const void *co)
{
    TRACE_EMIT(aio_co_schedule, "ctx %p co %p", ctx, co);
}

static inline void trace_aio_co_schedule_bh_cb(const void *ctx, const void *co)
{
    // Prints the same two pointers as trace_aio_co_schedule, so lines for one co can be paired.
    TRACE_EMIT(aio_co_schedule_bh_cb, "ctx %p co %p", ctx, co);
}

// Taking const void * lets callers pass object pointers without a cast and keeps their types out
// of this header.
static inline void trace_yavo_aio_coroutine_enter(const void *ctx, const void *from,
                                                  const void *to, const void *opaque)
{
    TRACE_EMIT(yavo_aio_coroutine_enter, "ctx %p from %p to %p opaque %p", ctx, from, to,
               opaque);
}

static inline void trace_yavo_coroutine_yield(const void *from, const void *to)
{
    TRACE_EMIT(yavo_coroutine_yield, "from %p to %p", from, to);
}

static inline void trace_yavo_coroutine_terminate(const void *co)
{
    TRACE_EMIT(yavo_coroutine_terminate, "self %p", co);
}
