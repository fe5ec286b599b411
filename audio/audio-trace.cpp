// Definitions and registration of the audio trace points.
#include "audio/audio-trace.h"

#include "util/module.h"

// Defines the trace events of the audio layer and of several sound devices, and registers them as
// one group. Each definition creates an event object whose name is built from the event's name,
// and the table further down collects the addresses of these objects. The registration function
// passes that table on, and the last line hooks the function into module initialisation. A new
// event therefore needs two entries, a definition here and its address in the table; with the
// definition alone it compiles but is not registered with the group.
TRACE_EVENT_DEFINE(audio_be_set_active_out, true)
TRACE_EVENT_DEFINE(audio_be_set_active_in, true)
TRACE_EVENT_DEFINE(audio_timer_start, true)
TRACE_EVENT_DEFINE(audio_timer_stop, true)
TRACE_EVENT_DEFINE(audio_timer_delayed, true)
TRACE_EVENT_DEFINE(audio_out_disable, true)
TRACE_EVENT_DEFINE(audio_out_played, true)
TRACE_EVENT_DEFINE(audio_out_full, true)
TRACE_EVENT_DEFINE(audio_notify_capture, true)
TRACE_EVENT_DEFINE(audio_capture_free_sw, true)
TRACE_EVENT_DEFINE(audio_rate_reset, true)
TRACE_EVENT_DEFINE(pcspk_io_read, true)
TRACE_EVENT_DEFINE(pcspk_io_write, true)
TRACE_EVENT_DEFINE(hda_audio_running, true)
TRACE_EVENT_DEFINE(hda_audio_format, true)
TRACE_EVENT_DEFINE(hda_audio_adjust, true)
TRACE_EVENT_DEFINE(hda_audio_overrun, true)
TRACE_EVENT_DEFINE(virtio_snd_realize, true)
TRACE_EVENT_DEFINE(virtio_snd_unrealize, true)
TRACE_EVENT_DEFINE(virtio_snd_get_config, true)
TRACE_EVENT_DEFINE(virtio_snd_get_features, true)
TRACE_EVENT_DEFINE(virtio_snd_vm_state_running, true)
TRACE_EVENT_DEFINE(virtio_snd_vm_state_stopped, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_ctrl, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_code, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_pcm_info, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_pcm_set_params, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_pcm_release, true)
TRACE_EVENT_DEFINE(virtio_snd_pcm_stream_flush, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_pcm_start_stop, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_chmap_info, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_tx_xfer, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_rx_xfer, true)
TRACE_EVENT_DEFINE(virtio_snd_handle_event, true)

static TraceEvent *audio_trace_events[] = {
    &_TRACE_audio_be_set_active_out_EVENT,
    &_TRACE_audio_be_set_active_in_EVENT,
    &_TRACE_audio_timer_start_EVENT,
    &_TRACE_audio_timer_stop_EVENT,
    &_TRACE_audio_timer_delayed_EVENT,
    &_TRACE_audio_out_disable_EVENT,
    &_TRACE_audio_out_played_EVENT,
    &_TRACE_audio_out_full_EVENT,
    &_TRACE_audio_notify_capture_EVENT,
    &_TRACE_audio_capture_free_sw_EVENT,
    &_TRACE_audio_rate_reset_EVENT,
    &_TRACE_pcspk_io_read_EVENT,
    &_TRACE_pcspk_io_write_EVENT,
    &_TRACE_hda_audio_running_EVENT,
    &_TRACE_hda_audio_format_EVENT,
    &_TRACE_hda_audio_adjust_EVENT,
    &_TRACE_hda_audio_overrun_EVENT,
    &_TRACE_virtio_snd_realize_EVENT,
    &_TRACE_virtio_snd_unrealize_EVENT,
    &_TRACE_virtio_snd_get_config_EVENT,
    &_TRACE_virtio_snd_get_features_EVENT,
    &_TRACE_virtio_snd_vm_state_running_EVENT,
    &_TRACE_virtio_snd_vm_state_stopped_EVENT,
    &_TRACE_virtio_snd_handle_ctrl_EVENT,
    &_TRACE_virtio_snd_handle_code_EVENT,
    &_TRACE_virtio_snd_handle_pcm_info_EVENT,
    &_TRACE_virtio_snd_handle_pcm_set_params_EVENT,
    &_TRACE_virtio_snd_handle_pcm_release_EVENT,
    &_TRACE_virtio_snd_pcm_stream_flush_EVENT,
    &_TRACE_virtio_snd_handle_pcm_start_stop_EVENT,
    &_TRACE_virtio_snd_handle_chmap_info_EVENT,
    &_TRACE_virtio_snd_handle_tx_xfer_EVENT,
    &_TRACE_virtio_snd_handle_rx_xfer_EVENT,
    &_TRACE_virtio_snd_handle_event_EVENT,
    nullptr,
};

// Takes no arguments and returns nothing, the form in which trace_init below expects its function.
// It is static because nothing outside reaches it by name.
static void trace_audio_register_events(void)
{
    // Only the array is passed, without a length, so the null pointer at its end marks where the
    // group stops; new events must go before it. The table has static storage, so its address
    // stays valid after this call.
    trace_event_register_group(audio_trace_events);
}

// Nothing here calls the registration directly; this line leaves that to the module code, which
// runs it with the other trace initialisers.
trace_init(trace_audio_register_events)
