// The audio core as sound cards and start-up see it: back-end objects made
// from -audiodev definitions and kept under "audiodevs", the default back
// end, and the dispatch layer (audio_be_*) through which cards open voices
// and move samples.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "audio/mixeng.h"
#include "yom/object.h"

typedef struct Audiodev Audiodev;
typedef struct AudiodevList AudiodevList;
typedef struct Error Error;

#define TYPE_AUDIO_BACKEND "audio-backend"
#define TYPE_AUDIO_MIXENG_BACKEND "audio-mixeng-backend"

typedef struct AudioBackend {
    Object parent_obj;
} AudioBackend;

typedef struct AudioOutputVoice AudioOutputVoice;
typedef struct AudioInputVoice AudioInputVoice;
typedef struct AudioCaptureVoice AudioCaptureVoice;

typedef void (*audio_callback_fn)(void *opaque, int avail);

typedef struct AudioVolume {
    bool mute;
    int channels;
    uint8_t vol[16];
} AudioVolume;

enum { AUD_CNOTIFY_ENABLE = 0, AUD_CNOTIFY_DISABLE = 1 };

typedef struct AudioCaptureOps {
    void (*notify)(void *opaque, int cmd);
    void (*capture)(void *opaque, const void *buf, int size);
    void (*destroy)(void *opaque);
} AudioCaptureOps;

typedef struct AudioBackendClass {
    ObjectClass parent_class;
    bool (*realize)(AudioBackend *be, Audiodev *dev, Error **errp);
    const char *(*get_id)(AudioBackend *be);
    AudioOutputVoice *(*open_out)(AudioBackend *be, AudioOutputVoice *sw, const char *name, void *opaque,
                                  audio_callback_fn callback_fn, const AudioSettings *as);
    AudioInputVoice *(*open_in)(AudioBackend *be, AudioInputVoice *sw, const char *name, void *opaque,
                                audio_callback_fn callback_fn, const AudioSettings *as);
    void (*close_out)(AudioBackend *be, AudioOutputVoice *sw);
    void (*close_in)(AudioBackend *be, AudioInputVoice *sw);
    bool (*is_active_out)(AudioBackend *be, AudioOutputVoice *sw);
    bool (*is_active_in)(AudioBackend *be, AudioInputVoice *sw);
    void (*set_active_out)(AudioBackend *be, AudioOutputVoice *sw, bool on);
    void (*set_active_in)(AudioBackend *be, AudioInputVoice *sw, bool on);
    void (*set_volume_out)(AudioBackend *be, AudioOutputVoice *sw, const AudioVolume *vol);
    void (*set_volume_in)(AudioBackend *be, AudioInputVoice *sw, const AudioVolume *vol);
    size_t (*write)(AudioBackend *be, AudioOutputVoice *sw, const void *buf, size_t size);
    size_t (*read)(AudioBackend *be, AudioInputVoice *sw, void *buf, size_t size);
    int (*get_buffer_size_out)(AudioBackend *be, AudioOutputVoice *sw);
    AudioCaptureVoice *(*add_capture)(AudioBackend *be, const AudioSettings *as, const AudioCaptureOps *ops,
                                      void *opaque);
    void (*del_capture)(AudioBackend *be, AudioCaptureVoice *cap, void *opaque);
} AudioBackendClass;

YOM_DECLARE_CHECKERS(AudioBackend, AudioBackendClass, AUDIO_BACKEND, TYPE_AUDIO_BACKEND)

// Configuration, called by start-up.
void audio_parse_option(const char *opt);
void audio_help(void);
void audio_add_audiodev(Audiodev *dev);
void audio_add_default_audiodev(Audiodev *dev, Error **errp);
void audio_create_default_audiodevs(void);
void audio_init_audiodevs(void);
void audio_cleanup(void);
bool audio_validate_opts(Audiodev *dev, Error **errp);
bool audio_have_audiodevs(void);

// Lookup.
AudioBackendClass *audio_be_class_by_name(const char *name);
AudioBackend *audio_be_by_name(const char *name, Error **errp);
AudioBackend *audio_get_default_audio_be(Error **errp);
bool audio_be_check(AudioBackend **be, Error **errp);
const char *audio_be_get_id(AudioBackend *be);
AudioBackend *audio_be_new(Audiodev *dev, Error **errp);
AudioBackend *audio_init(Audiodev *dev, Error **errp);
const char *audio_application_name(void);

// Dispatch layer of the sound cards.
AudioOutputVoice *audio_be_open_out(AudioBackend *be, AudioOutputVoice *sw, const char *name, void *opaque,
                                    audio_callback_fn callback_fn, const AudioSettings *as);
AudioInputVoice *audio_be_open_in(AudioBackend *be, AudioInputVoice *sw, const char *name, void *opaque,
                                  audio_callback_fn callback_fn, const AudioSettings *as);
void audio_be_close_out(AudioBackend *be, AudioOutputVoice *sw);
void audio_be_close_in(AudioBackend *be, AudioInputVoice *sw);
size_t audio_be_write(AudioBackend *be, AudioOutputVoice *sw, const void *buf, size_t size);
size_t audio_be_read(AudioBackend *be, AudioInputVoice *sw, void *buf, size_t size);
bool audio_be_is_active_out(AudioBackend *be, AudioOutputVoice *sw);
bool audio_be_is_active_in(AudioBackend *be, AudioInputVoice *sw);
void audio_be_set_active_out(AudioBackend *be, AudioOutputVoice *sw, bool on);
void audio_be_set_active_in(AudioBackend *be, AudioInputVoice *sw, bool on);
void audio_be_set_volume_out(AudioBackend *be, AudioOutputVoice *sw, const AudioVolume *vol);
void audio_be_set_volume_in(AudioBackend *be, AudioInputVoice *sw, const AudioVolume *vol);
int audio_be_get_buffer_size_out(AudioBackend *be, AudioOutputVoice *sw);
AudioCaptureVoice *audio_be_add_capture(AudioBackend *be, const AudioSettings *as, const AudioCaptureOps *ops,
                                        void *opaque);
void audio_be_del_capture(AudioBackend *be, AudioCaptureVoice *cap, void *opaque);

// Sound-card model registry behind -audio model=.
void audio_register_model(const char *name, const char *descr, const char *typename_);
void audio_register_model_with_cb(const char *name, const char *descr, void (*init_audio_model)(const char *audiodev));
void audio_print_available_models(void);
void audio_set_model(const char *name, const char *audiodev);
void audio_model_init(void);

// Handling of -audio (model, driver and id); exits on errors.
void audio_parse_audio_option(const char *opt);

// The recording of playback into WAV files (wavcapture).
typedef struct CaptureState CaptureState;
int wav_start_capture(AudioBackend *be, CaptureState *s, const char *path, int freq, int bits, int nchannels);
