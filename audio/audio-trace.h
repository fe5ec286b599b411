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
TRACE_EVENT_DECLARE(virtio_snd_realize)
TRACE_EVENT_DECLARE(virtio_snd_unrealize)
TRACE_EVENT_DECLARE(virtio_snd_get_config)
TRACE_EVENT_DECLARE(virtio_snd_get_features)
TRACE_EVENT_DECLARE(virtio_snd_vm_state_running)
TRACE_EVENT_DECLARE(virtio_snd_vm_state_stopped)
TRACE_EVENT_DECLARE(virtio_snd_handle_ctrl)
TRACE_EVENT_DECLARE(virtio_snd_handle_code)
TRACE_EVENT_DECLARE(virtio_snd_handle_pcm_info)
TRACE_EVENT_DECLARE(virtio_snd_handle_pcm_set_params)
TRACE_EVENT_DECLARE(virtio_snd_handle_pcm_release)
TRACE_EVENT_DECLARE(virtio_snd_pcm_stream_flush)
TRACE_EVENT_DECLARE(virtio_snd_handle_pcm_start_stop)
TRACE_EVENT_DECLARE(virtio_snd_handle_chmap_info)
TRACE_EVENT_DECLARE(virtio_snd_handle_tx_xfer)
TRACE_EVENT_DECLARE(virtio_snd_handle_rx_xfer)
TRACE_EVENT_DECLARE(virtio_snd_handle_event)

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

static inline void trace_virtio_snd_realize(void *snd)
{
    TRACE_EMIT(virtio_snd_realize, "snd %p: realize", snd);
}

static inline void trace_virtio_snd_unrealize(void *snd)
{
    TRACE_EMIT(virtio_snd_unrealize, "snd %p: unrealize", snd);
}

static inline void trace_virtio_snd_get_config(void *snd, unsigned jacks, unsigned streams, unsigned chmaps)
{
    TRACE_EMIT(virtio_snd_get_config, "snd %p: get_config jacks=%u streams=%u chmaps=%u", snd, jacks, streams, chmaps);
}

static inline void trace_virtio_snd_get_features(void *snd, unsigned long long features)
{
    TRACE_EMIT(virtio_snd_get_features, "snd %p: get_features 0x%llx", snd, features);
}

static inline void trace_virtio_snd_vm_state_running(void)
{
    TRACE_EMIT(virtio_snd_vm_state_running, "vm state running");
}

static inline void trace_virtio_snd_vm_state_stopped(void)
{
    TRACE_EMIT(virtio_snd_vm_state_stopped, "vm state stopped");
}

static inline void trace_virtio_snd_handle_ctrl(void *snd, void *vq)
{
    TRACE_EMIT(virtio_snd_handle_ctrl, "snd %p: handle ctrl event for queue %p", snd, vq);
}

static inline void trace_virtio_snd_handle_code(unsigned code, const char *name)
{
    TRACE_EMIT(virtio_snd_handle_code, "ctrl code msg val = %u == %s", code, name);
}

static inline void trace_virtio_snd_handle_pcm_info(unsigned stream)
{
    TRACE_EMIT(virtio_snd_handle_pcm_info, "VIRTIO_SND_R_PCM_INFO called for stream %u", stream);
}

static inline void trace_virtio_snd_handle_pcm_set_params(unsigned stream)
{
    TRACE_EMIT(virtio_snd_handle_pcm_set_params, "VIRTIO_SND_PCM_SET_PARAMS called for stream %u", stream);
}

static inline void trace_virtio_snd_handle_pcm_release(unsigned stream)
{
    TRACE_EMIT(virtio_snd_handle_pcm_release, "VIRTIO_SND_PCM_RELEASE called for stream %u", stream);
}

static inline void trace_virtio_snd_pcm_stream_flush(unsigned stream)
{
    TRACE_EMIT(virtio_snd_pcm_stream_flush, "flushing stream %u", stream);
}

static inline void trace_virtio_snd_handle_pcm_start_stop(const char *code, unsigned stream)
{
    TRACE_EMIT(virtio_snd_handle_pcm_start_stop, "%s called for stream %u", code, stream);
}

static inline void trace_virtio_snd_handle_chmap_info(void)
{
    TRACE_EMIT(virtio_snd_handle_chmap_info, "VIRTIO_SND_CHMAP_INFO called");
}

static inline void trace_virtio_snd_handle_tx_xfer(void)
{
    TRACE_EMIT(virtio_snd_handle_tx_xfer, "tx queue callback called");
}

static inline void trace_virtio_snd_handle_rx_xfer(void)
{
    TRACE_EMIT(virtio_snd_handle_rx_xfer, "rx queue callback called");
}

static inline void trace_virtio_snd_handle_event(void)
{
    TRACE_EMIT(virtio_snd_handle_event, "event queue callback called");
}
