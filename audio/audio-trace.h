// Trace points of the audio core and the sound cards.
#pragma once

#include <stddef.h>

#include "trace/control.h"

TRACE_EVENT_DECLARE(audio_be_set_active_out)
TRACE_EVENT_DECLARE(audio_be_set_active_in)
TRACE_EVENT_DECLARE(audio_timer_start)
TRACE_EVENT_DECLARE(audio_timer_stop)
TRACE_EVENT_DECLARE(audio_timer_delayed)
TRACE_EVENT_DECLARE(audio_out_disable)
TRACE_EVENT_DECLARE(audio_out_played)
TRACE_EVENT_DECLARE(audio_out_full)
TRACE_EVENT_DECLARE(audio_notify_capture)
TRACE_EVENT_DECLARE(audio_capture_free_sw)
TRACE_EVENT_DECLARE(audio_rate_reset)
TRACE_EVENT_DECLARE(pcspk_io_read)
TRACE_EVENT_DECLARE(pcspk_io_write)
TRACE_EVENT_DECLARE(hda_audio_running)
TRACE_EVENT_DECLARE(hda_audio_format)
TRACE_EVENT_DECLARE(hda_audio_adjust)
TRACE_EVENT_DECLARE(hda_audio_overrun)

static inline void trace_audio_be_set_active_out(void *sw, int on)
{
    TRACE_EMIT(audio_be_set_active_out, "sw=%p, on=%d", sw, on);
}

static inline void trace_audio_be_set_active_in(void *sw, int on)
{
    TRACE_EMIT(audio_be_set_active_in, "sw=%p, on=%d", sw, on);
}

static inline void trace_audio_timer_start(int interval)
{
    TRACE_EMIT(audio_timer_start, "interval %d ms", interval);
}

static inline void trace_audio_timer_stop(void)
{
    TRACE_EMIT(audio_timer_stop, "");
}

static inline void trace_audio_timer_delayed(int interval)
{
    TRACE_EMIT(audio_timer_delayed, "interval %d ms", interval);
}

static inline void trace_audio_out_disable(void)
{
    TRACE_EMIT(audio_out_disable, "Disabling voice");
}

static inline void trace_audio_out_played(size_t played)
{
    TRACE_EMIT(audio_out_played, "played=%zu", played);
}

static inline void trace_audio_out_full(const char *name, size_t size)
{
    TRACE_EMIT(audio_out_full, "%s is full %zu", name, size);
}

static inline void trace_audio_notify_capture(int cmd)
{
    TRACE_EMIT(audio_notify_capture, "notification %d sent", cmd);
}

static inline void trace_audio_capture_free_sw(const char *name)
{
    TRACE_EMIT(audio_capture_free_sw, "freeing %s", name);
}

static inline void trace_audio_rate_reset(long long frames)
{
    TRACE_EMIT(audio_rate_reset, "Resetting rate control (%lld frames)", frames);
}

static inline void trace_pcspk_io_read(unsigned base, unsigned val)
{
    TRACE_EMIT(pcspk_io_read, "[0x%x] -> 0x%x", base, val);
}

static inline void trace_pcspk_io_write(unsigned base, unsigned val)
{
    TRACE_EMIT(pcspk_io_write, "[0x%x] <- 0x%x", base, val);
}

static inline void trace_hda_audio_running(const char *st, int nr, int run)
{
    TRACE_EMIT(hda_audio_running, "st %s, nr %d, run %d", st, nr, run);
}

static inline void trace_hda_audio_format(const char *st, int ch, const char *fmt, int rate)
{
    TRACE_EMIT(hda_audio_format, "st %s, %d x %s @ %d Hz", st, ch, fmt, rate);
}

static inline void trace_hda_audio_adjust(const char *st, int pos)
{
    TRACE_EMIT(hda_audio_adjust, "st %s, pos %d", st, pos);
}

static inline void trace_hda_audio_overrun(const char *st)
{
    TRACE_EMIT(hda_audio_overrun, "st %s", st);
}
