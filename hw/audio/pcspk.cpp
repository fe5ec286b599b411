// "isa-pcspk": the PC speaker at port 0x61. Bit 0 gates PIT channel 2,
// bit 1 connects its output to the speaker; reads return the gate, the
// data bit, a toggling refresh bit and channel 2's output. A square wave of
// channel 2's count (mode 3) plays as 32 kHz u8 through an audio voice.
#include <glib.h>
#include <stddef.h>
#include <string.h>

#include "audio/audio-trace.h"
#include "audio/audio.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "hw/timer/i8254.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"

// Turns PIT channel 2's count into sound, while a one-byte port sets the gate and the speaker bit.
// A port write stores the bit, sets the gate and starts or stops the voice. The running voice then
// calls back for samples, and the callback reads the channel's current count, rebuilds the cached
// wave when that count changed and feeds it round in a loop. Realize needs the PIT link set
// beforehand, whereas the port works without a voice.
#define TYPE_PC_SPEAKER "isa-pcspk"

namespace {

constexpr int PCSPK_BUF_LEN = 1792;
constexpr int PCSPK_SAMPLE_RATE = 32000;
constexpr int PCSPK_MAX_FREQ = PCSPK_SAMPLE_RATE >> 1;
// Rounded up so that no tone exceeds half the sample rate: at a PIT clock of 1193182 Hz this gives
// 75, about 15.9 kHz.
constexpr int PCSPK_MIN_COUNT = (PIT_FREQ + PCSPK_MAX_FREQ - 1) / PCSPK_MAX_FREQ;

struct PcSpeakerState {
    IsaDevice parent_obj;
    MemoryRegion ioport;
    uint32_t iobase;
    uint8_t wave_buf[PCSPK_BUF_LEN];
    AudioBackend *audio_be;
    AudioOutputVoice *voice;
    PITCommonState *pit;
    // Count that wave_buf was last built for, with 0 standing for silence.
    uint32_t pit_initial_count;
    uint32_t wave_len;
    uint32_t play_pos;
    uint8_t data_on;
    uint8_t dummy_refresh_clock;
};

#define PC_SPEAKER(obj) OBJECT_CHECK(PcSpeakerState, (obj), TYPE_PC_SPEAKER)

// Fills the buffer with whole periods only, so looping leaves no jump at the seam. With a 1193182
// Hz clock and count 1193, 56 periods fit and wave_len is 1792; count 65536 fits one period in
// 1758 samples.
void pcspk_gen_wave(PcSpeakerState *s, uint32_t count)
{
    if (!count) {
        s->wave_len = PCSPK_BUF_LEN;
        memset(s->wave_buf, 128, PCSPK_BUF_LEN);
        return;
    }
    uint32_t m = PCSPK_SAMPLE_RATE * count;
    // Fraction of a period per sample, scaled to 32 bits.
    uint32_t step = (uint32_t)(((uint64_t)PIT_FREQ << 32) / m);
    const uint32_t total = (uint32_t)PCSPK_BUF_LEN * PIT_FREQ;
    // Drops the partial period, then divides by half the clock, adds one and halves, which rounds
    // to the nearest sample.
    s->wave_len = ((total - total % m) / (PIT_FREQ >> 1) + 1) >> 1;
    if (s->wave_len > PCSPK_BUF_LEN) {
        s->wave_len = PCSPK_BUF_LEN;
    }
    for (uint32_t i = 0; i < s->wave_len; i++) {
        // The product wraps once a period, so its top bit marks the second half; 32 and 224 lie
        // equally far from the midpoint 128.
        s->wave_buf[i] = ((step * i) & 0x80000000u) ? 32 : 224;
    }
}

void pcspk_callback(void *opaque, int free)
{
    PcSpeakerState *s = (PcSpeakerState *)opaque;
    PITChannelInfo ch;
    pit_get_channel_info(ISA_DEVICE(s->pit), 2, &ch);
    if (ch.mode != 3) {
        return;
    }
    // Taken afresh on each callback, so a guest's new count is heard without a port write.
    uint32_t n = (uint32_t)ch.initial_count;
    if (n < (uint32_t)PCSPK_MIN_COUNT) {
        n = 0;
    }
    if (s->pit_initial_count != n) {
        s->pit_initial_count = n;
        s->play_pos = 0;
        pcspk_gen_wave(s, n);
    }
    // Each pass stops at the buffer's end: with wave_len 1792, play_pos 1500 and 1000 free, it
    // offers 292 bytes, then 708 from the start.
    while (free > 0) {
        uint32_t len = s->wave_len - s->play_pos;
        if ((uint32_t)free < len) {
            len = (uint32_t)free;
        }
        size_t taken = audio_be_write(s->audio_be, s->voice, &s->wave_buf[s->play_pos], len);
        // Without this exit, a backend that accepts nothing would keep the loop spinning.
        if (!taken) {
            break;
        }
        s->play_pos = (uint32_t)((s->play_pos + taken) % s->wave_len);
        free -= (int)taken;
    }
}

uint64_t pcspk_io_read(void *opaque, hwaddr, unsigned)
{
    PcSpeakerState *s = (PcSpeakerState *)opaque;
    PITChannelInfo ch;
    pit_get_channel_info(ISA_DEVICE(s->pit), 2, &ch);
    s->dummy_refresh_clock ^= (1 << 4);
    // With gate, data, refresh and output all set this reads 0x33.
    uint32_t v = (uint32_t)ch.gate | ((uint32_t)s->data_on << 1) | s->dummy_refresh_clock | ((uint32_t)ch.out << 5);
    trace_pcspk_io_read(s->iobase, v);
    return v;
}

void pcspk_io_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    PcSpeakerState *s = (PcSpeakerState *)opaque;
    const int gate = val & 1;
    trace_pcspk_io_write(s->iobase, (unsigned)val);
    s->data_on = (val >> 1) & 1;
    pit_set_gate(ISA_DEVICE(s->pit), 2, gate);
    if (s->voice) {
        if (gate) {
            s->play_pos = 0;
        }
        // Both bits are needed: writing 3 sounds the speaker, 1 or 2 silences it.
        audio_be_set_active_out(s->audio_be, s->voice, gate & s->data_on);
    }
}

const MemoryRegionAccessOps pcspk_io_ops = {
    .read = pcspk_io_read,
    .write = pcspk_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 1, false},
    .impl = {1, 1, false},
};

void pcspk_initfn(Object *obj)
{
    PcSpeakerState *s = PC_SPEAKER(obj);
    memory_region_init_io(&s->ioport, obj, &pcspk_io_ops, s, "pcspk", 1);
}

void pcspk_realizefn(DeviceState *dev, Error **errp)
{
    PcSpeakerState *s = PC_SPEAKER(dev);
    if (!s->pit) {
        error_setg(errp, "pcspk: No \"pit\" set or available");
        return;
    }
    // Mapped here, not in instance init, because iobase is a property set in between.
    isa_register_ioport(ISA_DEVICE(dev), &s->ioport, (uint16_t)s->iobase);
    if (s->audio_be && audio_be_check(&s->audio_be, errp) && !s->voice) {
        AudioSettings as = {PCSPK_SAMPLE_RATE, 1, AUDIO_FORMAT_U8, 0};
        s->voice = audio_be_open_out(s->audio_be, s->voice, "pcspk", s, pcspk_callback, &as);
        if (!s->voice) {
            // Only reported: the device still realizes and its port keeps answering, silently.
            error_report("pcspk: Could not open voice");
        }
    }
}

const SavedStateField pcspk_fields[] = {
    vmstate_field("data_on", offsetof(PcSpeakerState, data_on), 1, &vmstate_info_uint8),
    vmstate_field("dummy_refresh_clock", offsetof(PcSpeakerState, dummy_refresh_clock), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

int pcspk_post_load(void *opaque, int)
{
    PcSpeakerState *s = (PcSpeakerState *)opaque;
    // Loaded bytes are outside input: keep them to the values the port makes.
    s->data_on &= 1;
    // Reads OR this byte in unshifted, so a stray bit would show up as gate, data or output.
    s->dummy_refresh_clock &= 0x10;
    return 0;
}

const SavedStateDescription vmstate_spk = {
    .name = "pcspk",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = pcspk_post_load,
    .fields = pcspk_fields,
};

const DeviceProperty pcspk_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", PcSpeakerState, audio_be),
    DEFINE_PROP_UINT32("iobase", PcSpeakerState, iobase, 0x61),
    DEFINE_PROP_LINK("pit", PcSpeakerState, pit, TYPE_PIT_COMMON, PITCommonState *),
};

void pcspk_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = pcspk_realizefn;
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    dc->vmsd = &vmstate_spk;
    device_class_set_props(dc, pcspk_properties);
    dc->user_creatable = false;
}

const TypeDescriptor pcspk_info = {
    .name = TYPE_PC_SPEAKER,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PcSpeakerState),
    .instance_init = pcspk_initfn,
    .class_init = pcspk_class_initfn,
};

void pcspk_register(void)
{
    type_register_static(&pcspk_info);
}

}  // namespace

type_init(pcspk_register)
