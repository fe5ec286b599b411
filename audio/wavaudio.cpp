// The "wav" driver: playback goes into a WAV file at the stream's rate on
// the virtual clock (silence between sounds comes from the mixing engine).
#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "audio/audio_int.h"
#include "audio/wav-header.h"
#include "util/error.h"
#include "util/module.h"

namespace {

constexpr size_t kWavBufferBytes = 64 * 1024;

struct WavVoiceOut {
    AudioHardwareOutput hw;
    FILE *f;
    char *iobuf;  // the file's stdio buffer
    AudioRateControl rate;
    int total_samples;
};

int wav_init_out(AudioHardwareOutput *hw, const AudioSettings *)
{
    WavVoiceOut *wav = (WavVoiceOut *)hw;
    Audiodev *dev = hw->s->dev;
    AudiodevPerDirectionOptions *pdo = audio_pdo_out(dev);
    AudioSettings wav_as = {(int)pdo->frequency, (int)pdo->channels, pdo->format, 0};
    switch (wav_as.fmt) {
    case AUDIO_FORMAT_F32:
        error_report("wav: WAVE files cannot handle float formats");
        return -1;
    case AUDIO_FORMAT_U32:
    case AUDIO_FORMAT_S32:
        error_report("wav: WAVE files cannot handle 32-bit formats");
        return -1;
    case AUDIO_FORMAT_S8:
        // An 8-bit WAVE file holds unsigned samples: play s8 as u8.
        wav_as.fmt = AUDIO_FORMAT_U8;
        break;
    case AUDIO_FORMAT_U16:
        // A 16-bit WAVE file holds signed samples: play u16 as s16.
        wav_as.fmt = AUDIO_FORMAT_S16;
        break;
    default:
        break;
    }
    audio_pcm_init_info(&hw->info, &wav_as);
    hw->samples = 1024;
    uint8_t hdr[44];
    wav_header_fill(hdr, hw->info.nchannels, hw->info.freq, audio_format_bits(hw->info.fmt));
    const char *path = dev->u.wav.path ? dev->u.wav.path : "yavo.wav";
    wav->f = fopen(path, "wb");
    if (!wav->f) {
        error_report("wav: failed to open wave file '%s': %s", path, strerror(errno));
        return -1;
    }
    // A larger buffer than stdio's page (the C library takes the size only
    // with a buffer given): the mixing pass hands over a period of some
    // kilobytes at a time, and each write of the file is a system call.
    wav->iobuf = (char *)g_malloc(kWavBufferBytes);
    setvbuf(wav->f, wav->iobuf, _IOFBF, kWavBufferBytes);
    if (fwrite(hdr, sizeof(hdr), 1, wav->f) != 1) {
        error_report("wav: failed to write header: %s", strerror(errno));
        // A failed start is not finished: close the file here.
        fclose(wav->f);
        wav->f = nullptr;
        g_free(wav->iobuf);
        wav->iobuf = nullptr;
        return -1;
    }
    audio_rate_start(&wav->rate);
    return 0;
}

size_t wav_write_out(AudioHardwareOutput *hw, const void *buf, size_t len)
{
    WavVoiceOut *wav = (WavVoiceOut *)hw;
    size_t bytes = audio_rate_get_bytes(&wav->rate, &hw->info, len);
    assert(bytes % (size_t)hw->info.bytes_per_frame == 0);
    if (bytes && fwrite(buf, bytes, 1, wav->f) != 1) {
        error_report("wav: fwrite of %lld bytes failed: %s", (long long)bytes, strerror(errno));
    }
    wav->total_samples += (int)(bytes / (size_t)hw->info.bytes_per_frame);
    return bytes;
}

void wav_fini_out(AudioHardwareOutput *hw)
{
    WavVoiceOut *wav = (WavVoiceOut *)hw;
    if (!wav->f) {
        return;
    }
    uint32_t datalen = (uint32_t)wav->total_samples * (uint32_t)hw->info.bytes_per_frame;
    uint8_t rlen[4], dlen[4];
    wav_le32(rlen, datalen + 36);
    wav_le32(dlen, datalen);
    if (fseek(wav->f, 4, SEEK_SET)) {
        error_report("wav: fseek to rlen failed: %s", strerror(errno));
    } else if (fwrite(rlen, 4, 1, wav->f) != 1) {
        error_report("wav: failed to write rlen: %s", strerror(errno));
    } else if (fseek(wav->f, 32, SEEK_CUR)) {
        error_report("wav: fseek to dlen failed: %s", strerror(errno));
    } else if (fwrite(dlen, 4, 1, wav->f) != 1) {
        error_report("wav: failed to write dlen: %s", strerror(errno));
    }
    if (fclose(wav->f)) {
        error_report("wav: fclose failed: %s", strerror(errno));
    }
    wav->f = nullptr;
    g_free(wav->iobuf);
    wav->iobuf = nullptr;
}

void wav_enable_out(AudioHardwareOutput *hw, bool on)
{
    if (on) {
        audio_rate_start(&((WavVoiceOut *)hw)->rate);
    }
}

void wav_class_init(ObjectClass *oc, void *)
{
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    k->max_voices_out = 1;
    k->max_voices_in = 0;
    k->voice_size_out = sizeof(WavVoiceOut);
    k->voice_size_in = 0;
    k->init_out = wav_init_out;
    k->fini_out = wav_fini_out;
    k->write = wav_write_out;
    k->run_buffer_out = audio_generic_run_buffer_out;
    k->buffer_get_free = audio_generic_buffer_get_free;
    k->enable_out = wav_enable_out;
}

const TypeDescriptor wav_info = {
    .name = "audio-wav",
    .parent = TYPE_AUDIO_MIXENG_BACKEND,
    .instance_size = sizeof(AudioMixengBackend),
    .class_init = wav_class_init,
};

void wav_register_types(void)
{
    type_register_static(&wav_info);
}

}  // namespace

type_init(wav_register_types)
