// The "none" driver: takes playback and gives silent capture at the
// stream's real rate on the virtual clock, without any device.
#include "audio/audio_int.h"
#include "util/module.h"

namespace {

struct NoVoiceOut {
    AudioHardwareOutput hw;
    AudioRateControl rate;
};

struct NoVoiceIn {
    AudioHardwareInput hw;
    AudioRateControl rate;
};

int no_init_out(AudioHardwareOutput *hw, const AudioSettings *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    audio_rate_start(&((NoVoiceOut *)hw)->rate);
    return 0;
}

void no_fini_out(AudioHardwareOutput *) {}

size_t no_write(AudioHardwareOutput *hw, const void *, size_t len)
{
    return audio_rate_get_bytes(&((NoVoiceOut *)hw)->rate, &hw->info, len);
}

void no_enable_out(AudioHardwareOutput *hw, bool on)
{
    if (on) {
        audio_rate_start(&((NoVoiceOut *)hw)->rate);
    }
}

int no_init_in(AudioHardwareInput *hw, const AudioSettings *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    audio_rate_start(&((NoVoiceIn *)hw)->rate);
    return 0;
}

void no_fini_in(AudioHardwareInput *) {}

size_t no_read(AudioHardwareInput *hw, void *buf, size_t size)
{
    size_t n = audio_rate_get_bytes(&((NoVoiceIn *)hw)->rate, &hw->info, size);
    audio_pcm_info_clear_buf(&hw->info, buf, (int)(n / (size_t)hw->info.bytes_per_frame));
    return n;
}

void no_enable_in(AudioHardwareInput *hw, bool on)
{
    if (on) {
        audio_rate_start(&((NoVoiceIn *)hw)->rate);
    }
}

void no_class_init(ObjectClass *oc, void *)
{
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    k->max_voices_out = 2147483647;
    k->max_voices_in = 2147483647;
    k->voice_size_out = sizeof(NoVoiceOut);
    k->voice_size_in = sizeof(NoVoiceIn);
    k->init_out = no_init_out;
    k->fini_out = no_fini_out;
    k->write = no_write;
    k->run_buffer_out = audio_generic_run_buffer_out;
    k->buffer_get_free = audio_generic_buffer_get_free;
    k->enable_out = no_enable_out;
    k->init_in = no_init_in;
    k->fini_in = no_fini_in;
    k->read = no_read;
    k->run_buffer_in = audio_generic_run_buffer_in;
    k->enable_in = no_enable_in;
}

const TypeDescriptor no_info = {
    .name = "audio-none",
    .parent = TYPE_AUDIO_MIXENG_BACKEND,
    .instance_size = sizeof(AudioMixengBackend),
    .class_init = no_class_init,
};

void no_register_types(void)
{
    type_register_static(&no_info);
}

}  // namespace

type_init(no_register_types)
