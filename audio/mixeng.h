// Sample arithmetic of the audio core: format descriptions, conversion
// between the sample formats and the mixing frames, the linear-interpolation
// rate converter, software volume, silence, buffer sizes and the rate
// control of the drivers that have no device.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "yapi/yapi-types-audio.h"

typedef struct AudiodevPerDirectionOptions AudiodevPerDirectionOptions;

// One frame of the mixing engine, on the scale of a signed 32-bit sample.
typedef struct AudioSample {
    int64_t l;
    int64_t r;
} AudioSample;

typedef struct AudioSampleBuffer {
    size_t pos;
    size_t size;
    AudioSample *buffer;
} AudioSampleBuffer;

typedef struct AudioSettings {
    int freq;
    int nchannels;
    AudioFormat fmt;
    int endianness;  // 0 little, 1 big
} AudioSettings;

typedef struct AudioPcmInfo {
    AudioFormat fmt;
    int freq;
    int nchannels;
    int bytes_per_frame;
    int bytes_per_second;
    bool swap_endianness;
} AudioPcmInfo;

typedef struct AudioMixVolume {
    int mute;
    int64_t r;
    int64_t l;
} AudioMixVolume;

typedef struct AudioRateConverter {
    uint64_t opos;
    uint64_t opos_inc;
    uint32_t ipos;
    AudioSample ilast;
} AudioRateConverter;

typedef struct AudioRateControl {
    int64_t start_ticks;
    int64_t bytes_sent;
    int64_t peeked_frames;
} AudioRateControl;

typedef void (*AudioConvFn)(AudioSample *dst, const void *src, int samples);
typedef void (*AudioClipFn)(void *dst, const AudioSample *src, int samples);

// [stereo][signed][swap][width index]
extern const AudioConvFn mixeng_conv[2][2][2][3];
extern const AudioClipFn mixeng_clip[2][2][2][3];
// [stereo][swap]
extern const AudioConvFn mixeng_conv_float[2][2];
extern const AudioClipFn mixeng_clip_float[2][2];

int audio_format_bits(AudioFormat fmt);
int audio_format_to_index(AudioFormat fmt);
bool audio_format_is_signed(AudioFormat fmt);
bool audio_settings_valid(const AudioSettings *as);
// "frequency=%d nchannels=%d fmt=%s endian=%s", owned by the caller.
char *audio_settings_text(const AudioSettings *as);

void audio_pcm_init_info(AudioPcmInfo *info, const AudioSettings *as);
bool audio_pcm_info_eq(const AudioPcmInfo *info, const AudioSettings *as);
void audio_pcm_info_clear_buf(const AudioPcmInfo *info, void *buf, int len);
AudioConvFn audio_pcm_conv_for(const AudioPcmInfo *info);
AudioClipFn audio_pcm_clip_for(const AudioPcmInfo *info);

AudioRateConverter *st_rate_start(int inrate, int outrate);
void st_rate_stop(AudioRateConverter *rate);
void st_rate_flow(AudioRateConverter *rate, const AudioSample *ibuf, AudioSample *obuf, size_t *isamp,
                  size_t *osamp);
void st_rate_flow_mix(AudioRateConverter *rate, const AudioSample *ibuf, AudioSample *obuf, size_t *isamp,
                      size_t *osamp);
uint32_t st_rate_frames_out(const AudioRateConverter *rate, uint32_t frames_in);
uint32_t st_rate_frames_in(const AudioRateConverter *rate, uint32_t frames_out);

void mixeng_clear(AudioSample *buf, int len);
void mixeng_volume(AudioSample *buf, int len, const AudioMixVolume *vol);

// Full volume on both sides: mixeng_volume leaves every frame whose sides
// fit in 32 bits (all that the integer formats convert to) unchanged.
static inline bool mixeng_volume_is_unity(const AudioMixVolume *vol)
{
    return !vol->mute && vol->l == (1LL << 32) && vol->r == (1LL << 32);
}

void audio_sample_to_uint64(const void *buf, int pos, uint64_t *left, uint64_t *right);
void audio_sample_from_uint64(void *buf, int pos, uint64_t left, uint64_t right);

uint32_t audio_buffer_frames(const AudiodevPerDirectionOptions *pdo, const AudioSettings *as, int def_usecs);
uint32_t audio_buffer_samples(const AudiodevPerDirectionOptions *pdo, const AudioSettings *as, int def_usecs);
uint32_t audio_buffer_bytes(const AudiodevPerDirectionOptions *pdo, const AudioSettings *as, int def_usecs);

void audio_rate_start(AudioRateControl *rate);
size_t audio_rate_peek_bytes(AudioRateControl *rate, const AudioPcmInfo *info);
void audio_rate_add_bytes(AudioRateControl *rate, size_t bytes_used);
size_t audio_rate_get_bytes(AudioRateControl *rate, const AudioPcmInfo *info, size_t bytes_avail);

#include "yapi/visitor.h"

static inline const char *AudiodevDriver_str(AudiodevDriver d)
{
    return yapi_enum_lookup(&AudiodevDriver_lookup, d);
}

static inline const char *AudioFormat_str(AudioFormat f)
{
    return yapi_enum_lookup(&AudioFormat_lookup, f);
}
