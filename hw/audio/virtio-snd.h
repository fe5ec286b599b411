// "virtio-sound-device": PCM streams over four virtqueues (control, event,
// tx, rx), each stream played or captured through one audio voice. The PCI
// proxy "virtio-sound-pci" embeds it.
#pragma once

#include <glib.h>
#include <stdint.h>

#include "audio/audio.h"
#include "hw/virtio/virtio.h"
#include "util/thread.h"

#define TYPE_VIRTIO_SND "virtio-sound-device"

#define VIRTIO_ID_SOUND 25

enum {
    VIRTIO_SND_R_JACK_INFO = 1,
    VIRTIO_SND_R_JACK_REMAP = 2,
    VIRTIO_SND_R_PCM_INFO = 0x100,
    VIRTIO_SND_R_PCM_SET_PARAMS = 0x101,
    VIRTIO_SND_R_PCM_PREPARE = 0x102,
    VIRTIO_SND_R_PCM_RELEASE = 0x103,
    VIRTIO_SND_R_PCM_START = 0x104,
    VIRTIO_SND_R_PCM_STOP = 0x105,
    VIRTIO_SND_R_CHMAP_INFO = 0x200,
};

enum {
    VIRTIO_SND_S_OK = 0x8000,
    VIRTIO_SND_S_BAD_MSG = 0x8001,
    VIRTIO_SND_S_NOT_SUPP = 0x8002,
};

// Largest playback or capture request a stream takes: bigger ones are
// answered with a bad-message status instead of being copied.
#define VIRTIO_SND_MAX_IO_BYTES (1u << 20)

// Wire records, little-endian.
typedef struct VirtioSndPcmInfo {
    uint32_t hda_fn_nid;
    uint32_t features;
    uint64_t formats;
    uint64_t rates;
    uint8_t direction;
    uint8_t channels_min;
    uint8_t channels_max;
    uint8_t padding[5];
} VirtioSndPcmInfo;
static_assert(sizeof(VirtioSndPcmInfo) == 32, "pcm info record");

typedef struct VirtioSndPcmSetParams {
    uint32_t code;
    uint32_t stream_id;
    uint32_t buffer_bytes;
    uint32_t period_bytes;
    uint32_t features;
    uint8_t channels;
    uint8_t format;
    uint8_t rate;
    uint8_t padding;
} VirtioSndPcmSetParams;
static_assert(sizeof(VirtioSndPcmSetParams) == 24, "set-parameters record");

typedef struct VirtioSoundDevice VirtioSoundDevice;

typedef struct VirtioSoundBuffer {
    VirtQueueElement *elem;
    VirtQueue *vq;
    uint64_t size;    // playback: bytes still to play; capture: bytes captured
    uint64_t offset;  // playback: bytes already played
    bool populated;  // playback: the voice has begun on it
    uint8_t *data;   // capture: the bytes captured (playback is read in place)
} VirtioSoundBuffer;

typedef struct VirtioSoundStream {
    VirtioSndPcmInfo info;
    VirtioSndPcmSetParams params;
    uint32_t id;
    VirtioSoundDevice *s;
    AudioSettings as;
    AudioOutputVoice *out;
    AudioInputVoice *in;
    YavoMutex lock;
    bool active;
    uint32_t queued_bytes;
    GQueue queue;  // of VirtioSoundBuffer *
} VirtioSoundStream;

typedef struct VirtioSoundRequest {
    VirtQueueElement *elem;
    VirtQueue *vq;
    uint32_t code;
    uint32_t status;
    uint64_t payload_size;
} VirtioSoundRequest;

struct VirtioSoundDevice {
    VirtIODevice parent_obj;
    VirtQueue *queues[4];
    uint64_t features;
    VirtioSndPcmSetParams *pcm_params;
    VirtioSoundStream **streams;
    AudioBackend *audio_be;
    VMChangeStateEntry *vmstate;
    uint32_t jacks;
    uint32_t nstreams;
    uint32_t chmaps;
    YavoMutex cmdq_mutex;
    GQueue cmdq;  // of VirtioSoundRequest *
    bool processing_cmdq;
    GQueue invalid;  // of VirtioSoundBuffer *
};

#define VIRTIO_SND(obj) OBJECT_CHECK(VirtioSoundDevice, (obj), TYPE_VIRTIO_SND)
