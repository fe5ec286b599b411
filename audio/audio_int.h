// The mixing engine's objects: the backend base class that drivers extend,
// hardware voices (the host streams a driver runs), the cards' voices that
// mix into them, and capture voices.
#pragma once

#include <glib.h>

#include "audio/audio.h"
#include "system/runstate.h"
#include "util/timer.h"

typedef struct AudioHardwareOutput AudioHardwareOutput;
typedef struct AudioHardwareInput AudioHardwareInput;
typedef struct AudioCaptureTap AudioCaptureTap;
typedef struct AudioMixengBackend AudioMixengBackend;

struct AudioHardwareOutput {
    AudioMixengBackend *s;
    bool enabled;
    bool pending_disable;
    AudioPcmInfo info;
    AudioClipFn clip;
    AudioSampleBuffer mix_buf;
    uint8_t *buf_emul;
    size_t pos_emul, pending_emul, size_emul;
    size_t samples;
    GSList *sw_head;   // AudioOutputVoice, newest first
    GSList *cap_head;  // AudioCaptureTap
};

struct AudioHardwareInput {
    AudioMixengBackend *s;
    bool enabled;
    AudioPcmInfo info;
    AudioConvFn conv;
    size_t total_samples_captured;
    AudioSampleBuffer conv_buf;
    uint8_t *buf_emul;
    size_t pos_emul, pending_emul, size_emul;
    size_t samples;
    GSList *sw_head;  // AudioInputVoice
};

struct AudioOutputVoice {
    AudioMixengBackend *s;
    AudioPcmInfo info;
    AudioConvFn conv;
    AudioSampleBuffer resample_buf;
    AudioRateConverter *rate;
    size_t total_hw_samples_mixed;
    bool active;
    bool empty;
    AudioHardwareOutput *hw;
    char *name;
    AudioMixVolume vol;
    audio_callback_fn callback_fn;
    void *callback_opaque;
};

struct AudioInputVoice {
    AudioMixengBackend *s;
    bool active;
    AudioPcmInfo info;
    AudioRateConverter *rate;
    size_t total_hw_samples_acquired;
    AudioSampleBuffer resample_buf;
    AudioClipFn clip;
    AudioHardwareInput *hw;
    char *name;
    AudioMixVolume vol;
    audio_callback_fn callback_fn;
    void *callback_opaque;
};

struct AudioCaptureTap {
    AudioOutputVoice sw;
    AudioCaptureVoice *cap;
};

typedef struct AudioCaptureClient {
    AudioCaptureOps ops;
    void *opaque;
} AudioCaptureClient;

struct AudioCaptureVoice {
    AudioHardwareOutput hw;
    uint8_t *buf;
    GSList *cb_head;  // AudioCaptureClient, newest first
};

struct AudioMixengBackend {
    AudioBackend parent_obj;
    Audiodev *dev;
    YAVOTimer ts;
    int64_t poll_last_ns;
    GSList *hw_head_in;
    GSList *hw_head_out;
    GSList *cap_head;
    int nb_hw_voices_out;
    int nb_hw_voices_in;
    uint64_t period_ticks;
    bool timer_running;
    int64_t timer_last;
    VMChangeStateEntry *vmse;
};

typedef struct AudioMixengBackendClass {
    AudioBackendClass parent_class;
    int max_voices_out;
    int max_voices_in;
    size_t voice_size_out;
    size_t voice_size_in;

    int (*init_out)(AudioHardwareOutput *hw, const AudioSettings *as);
    void (*fini_out)(AudioHardwareOutput *hw);
    size_t (*write)(AudioHardwareOutput *hw, const void *buf, size_t size);
    void (*run_buffer_out)(AudioHardwareOutput *hw);
    size_t (*buffer_get_free)(AudioHardwareOutput *hw);
    void *(*get_buffer_out)(AudioHardwareOutput *hw, size_t *size);
    size_t (*put_buffer_out)(AudioHardwareOutput *hw, void *buf, size_t size);
    void (*enable_out)(AudioHardwareOutput *hw, bool enable);
    void (*volume_out)(AudioHardwareOutput *hw, const AudioVolume *vol);

    int (*init_in)(AudioHardwareInput *hw, const AudioSettings *as);
    void (*fini_in)(AudioHardwareInput *hw);
    size_t (*read)(AudioHardwareInput *hw, void *buf, size_t size);
    void (*run_buffer_in)(AudioHardwareInput *hw);
    void *(*get_buffer_in)(AudioHardwareInput *hw, size_t *size);
    void (*put_buffer_in)(AudioHardwareInput *hw, void *buf, size_t size);
    void (*enable_in)(AudioHardwareInput *hw, bool enable);
    void (*volume_in)(AudioHardwareInput *hw, const AudioVolume *vol);
} AudioMixengBackendClass;

YOM_DECLARE_CHECKERS(AudioMixengBackend, AudioMixengBackendClass, AUDIO_MIXENG_BACKEND, TYPE_AUDIO_MIXENG_BACKEND)

// The per-direction options of a definition (every driver has them at the
// same place).
AudiodevPerDirectionOptions *audio_pdo_in(Audiodev *dev);
AudiodevPerDirectionOptions *audio_pdo_out(Audiodev *dev);

// Generic buffer helpers for drivers.
void *audio_generic_get_buffer_out(AudioHardwareOutput *hw, size_t *size);
size_t audio_generic_put_buffer_out(AudioHardwareOutput *hw, void *buf, size_t size);
void audio_generic_run_buffer_out(AudioHardwareOutput *hw);
size_t audio_generic_buffer_get_free(AudioHardwareOutput *hw);
size_t audio_generic_write(AudioHardwareOutput *hw, const void *buf, size_t size);
void audio_generic_run_buffer_in(AudioHardwareInput *hw);
void *audio_generic_get_buffer_in(AudioHardwareInput *hw, size_t *size);
void audio_generic_put_buffer_in(AudioHardwareInput *hw, void *buf, size_t size);
size_t audio_generic_read(AudioHardwareInput *hw, void *buf, size_t size);
void audio_generic_initialize_buffer_out(AudioHardwareOutput *hw);
void audio_generic_initialize_buffer_in(AudioHardwareInput *hw);

// The mixing engine's realize, which driver subclasses chain to.
bool audio_mixeng_backend_realize(AudioBackend *be, Audiodev *dev, Error **errp);

// At exit, while sound cards still hold their voices (and so references):
// streams stop, drivers close their hosts' side (a WAV file gets its
// lengths) and capture clients end. Drivers' fini operations may run again
// at finalisation and then do nothing.
void audio_mixeng_backend_shutdown(AudioMixengBackend *s);

// One mixing pass (the timer's work); tests may call it.
void audio_run(AudioMixengBackend *s, const char *msg);

static inline AudioMixengBackendClass *audio_mixeng_class(AudioMixengBackend *s)
{
    return AUDIO_MIXENG_BACKEND_GET_CLASS(s);
}
