// "ES1370": the Ensoniq AudioPCI ES1370. Two playback channels (DAC1,
// DAC2) and one capture channel (ADC) loop over buffers in guest memory
// counted in 32-bit words, each with a voice of its own and an interrupt
// after a programmed number of frames. The codec register is storage only.
#include <glib.h>
#include <stddef.h>
#include <string.h>

#include "audio/audio.h"
#include "hw/audio/audio-dma.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/module.h"

// Guest writes to the control registers end in update_voices, which opens, reopens, starts or
// stops a channel's backend voice. From then on the backend drives the work: its callbacks go
// through run_channel to transfer_audio, which moves one stretch of guest memory, advances the
// channel's counters and reports whether the programmed count ran out. update_status turns that
// into the PCI interrupt level. ctl and sctl are shared by the channels and split up through
// chan_bits. update_voices compares new values with the stored ones, so those two fields change
// only there, at reset and on load.
#define TYPE_ES1370 "ES1370"

namespace {

enum { DAC1 = 0, DAC2 = 1, ADC = 2, NB_CHANNELS = 3 };

// scount and frame_cnt each pack two 16-bit numbers. In scount the low half is the reload value
// and the high half the frames still to go, minus one. In frame_cnt the low half is the index of
// the buffer's last word and the high half the current word, so 0x000200ff means 256 words with
// word 2 next. leftover is the number of bytes, 0 to 3, already used of the current word.
struct Es1370Chan {
    uint32_t shift;
    uint32_t leftover;
    uint32_t scount;
    uint32_t frame_addr;
    uint32_t frame_cnt;
};

struct Es1370Card {
    PCIDevice dev;
    AudioBackend *audio_be;
    MemoryRegion io;
    Es1370Chan chan[NB_CHANNELS];
    AudioOutputVoice *dac_voice[2];
    AudioInputVoice *adc_voice;
    uint32_t ctl;
    uint32_t status;
    uint32_t mempage;
    uint32_t codec;
    uint32_t sctl;
};

#define ES1370(obj) OBJECT_CHECK(Es1370Card, (obj), TYPE_ES1370)

struct ChanBits {
    uint32_t ctl_en;
    uint32_t stat_int;
    uint32_t sctl_pause;
    uint32_t sctl_inten;
    uint32_t sctl_fmt;
    uint32_t sctl_sh_fmt;
    uint32_t sctl_loopsel;
};

// The rows follow the DAC1, DAC2, ADC order, as this table and chan[] are indexed with the same
// number. The ADC's pause mask of zero makes each pause test false, so only its enable bit stops
// it.
const ChanBits chan_bits[NB_CHANNELS] = {
    {0x40, 0x4, 0x800, 0x100, 0x3, 0, 0x2000},
    {0x20, 0x2, 0x1000, 0x200, 0xc, 2, 0x4000},
    {0x10, 0x1, 0, 0x400, 0x30, 4, 0x8000},
};

const uint32_t dac1_samplerate[] = {5512, 11025, 22050, 44100};

// DAC2 and the ADC share the 13-bit divider: a field of 30 gives 1411200 / 32 = 44100 Hz. The
// added 2 keeps the division defined for a field of 0, and the largest field, 8191, still gives
// 172 Hz, so the rate is never zero.
uint32_t chan_rate(int i, uint32_t ctl)
{
    if (i == DAC1) {
        return dac1_samplerate[(ctl >> 12) & 3];
    }
    return 1411200 / (((ctl >> 16) & 0x1fff) + 2);
}

void es1370_dac1_callback(void *opaque, int free);
void es1370_dac2_callback(void *opaque, int free);
void es1370_adc_callback(void *opaque, int avail);

// Bits 0 to 2 are the channel interrupts. Bit 31, their summary, and the line level are both
// derived here, so they cannot disagree: 0x62 is stored as 0x80000062 with the line raised, and
// 0x60 lowers it.
void update_status(Es1370Card *s, uint32_t new_status)
{
    if (new_status & 7) {
        s->status = new_status | 0x80000000u;
        pci_set_irq(&s->dev, 1);
    } else {
        s->status = new_status & 0x7fffffffu;
        pci_set_irq(&s->dev, 0);
    }
}

bool voice_open(Es1370Card *s, int i)
{
    return i == ADC ? s->adc_voice != nullptr : s->dac_voice[i] != nullptr;
}

void close_voices(Es1370Card *s)
{
    for (int i = 0; i < 2; i++) {
        audio_be_close_out(s->audio_be, s->dac_voice[i]);
        s->dac_voice[i] = nullptr;
    }
    audio_be_close_in(s->audio_be, s->adc_voice);
    s->adc_voice = nullptr;
}

void update_voices(Es1370Card *s, uint32_t ctl, uint32_t sctl)
{
    for (int i = 0; i < NB_CHANNELS; i++) {
        Es1370Chan *d = &s->chan[i];
        const ChanBits *b = &chan_bits[i];
        uint32_t new_fmt = (sctl & b->sctl_fmt) >> b->sctl_sh_fmt;
        uint32_t old_fmt = (s->sctl & b->sctl_fmt) >> b->sctl_sh_fmt;
        uint32_t new_freq = chan_rate(i, ctl), old_freq = chan_rate(i, s->ctl);
        // A channel enabled without a voice (after a reset, with the rate
        // and format it had) gets one too, or it would never play.
        bool reopen = new_fmt != old_fmt || new_freq != old_freq || (!voice_open(s, i) && (ctl & b->ctl_en));
        if (reopen) {
            // Format bit 0 means stereo and bit 1 means 16-bit samples, so the frame size as a
            // power of two is their sum: format 3 gives 2, a 4-byte frame, and format 0 gives 0.
            d->shift = (new_fmt & 1) + (new_fmt >> 1);
            if (new_freq) {
                AudioSettings as = {(int)new_freq, 1 << (new_fmt & 1),
                                    (new_fmt & 2) ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U8, 0};
                if (i == ADC) {
                    s->adc_voice = audio_be_open_in(s->audio_be, s->adc_voice, "es1370.adc", s, es1370_adc_callback,
                                                    &as);
                } else {
                    s->dac_voice[i] = audio_be_open_out(s->audio_be, s->dac_voice[i],
                                                        i ? "es1370.dac2" : "es1370.dac1", s,
                                                        i ? es1370_dac2_callback : es1370_dac1_callback, &as);
                }
            }
        }
        if (reopen || ((ctl ^ s->ctl) & b->ctl_en) || ((sctl ^ s->sctl) & b->sctl_pause)) {
            bool on = (ctl & b->ctl_en) && !(sctl & b->sctl_pause);
            if (i == ADC) {
                audio_be_set_active_in(s->audio_be, s->adc_voice, on);
            } else {
                audio_be_set_active_out(s->audio_be, s->dac_voice[i], on);
            }
        }
    }
    // Stored only after the loop. DAC2 and the ADC share one divider, so with an earlier store the
    // ADC would see no rate change and keep a voice at the old rate.
    s->ctl = ctl;
    s->sctl = sctl;
}

Es1370Chan *frame_chan(Es1370Card *s, uint32_t addr, bool *is_cnt)
{
    // Offsets 0x30..0x3f are paged: page 0xc holds DAC1 and DAC2, page 0xd
    // the ADC.
    switch (addr) {
    case 0xc30: *is_cnt = false; return &s->chan[DAC1];
    case 0xc34: *is_cnt = true; return &s->chan[DAC1];
    case 0xc38: *is_cnt = false; return &s->chan[DAC2];
    case 0xc3c: *is_cnt = true; return &s->chan[DAC2];
    case 0xd30: *is_cnt = false; return &s->chan[ADC];
    case 0xd34: *is_cnt = true; return &s->chan[ADC];
    default: return nullptr;
    }
}

// Only offsets 0x30 to 0x3f get the page number above bit 7: with page 0xd, offset 0x34 becomes
// 0xd34, the ADC's frame count. Other offsets stay below 0x100 and so cannot match a paged case.
uint32_t effective_addr(Es1370Card *s, hwaddr addr)
{
    addr &= 0xff;
    if (addr >= 0x30 && addr <= 0x3f) {
        addr |= s->mempage << 8;
    }
    return (uint32_t)addr;
}

uint64_t es1370_read(void *opaque, hwaddr addr, unsigned size)
{
    Es1370Card *s = (Es1370Card *)opaque;
    uint32_t a = effective_addr(s, addr);
    uint64_t val;
    switch (a) {
    case 0x00: val = s->ctl; break;
    case 0x04: val = s->status; break;
    case 0x0c: val = s->mempage; break;
    case 0x10: val = s->codec; break;
    case 0x20: val = s->sctl; break;
    case 0x24: val = s->chan[DAC1].scount; break;
    case 0x28: val = s->chan[DAC2].scount; break;
    case 0x2c: val = s->chan[ADC].scount; break;
    default: {
        bool is_cnt;
        Es1370Chan *d = frame_chan(s, a, &is_cnt);
        val = d ? (is_cnt ? d->frame_cnt : d->frame_addr) : 0xffffffffu;
        break;
    }
    }
    return size == 4 ? val : val & ((1ull << (8 * size)) - 1);
}

void es1370_write(void *opaque, hwaddr addr, uint64_t v, unsigned)
{
    Es1370Card *s = (Es1370Card *)opaque;
    uint32_t val = (uint32_t)v;
    uint32_t a = effective_addr(s, addr);
    switch (a) {
    case 0x00:
        update_voices(s, val, s->sctl);
        break;
    case 0x0c:
        s->mempage = val & 0xf;
        break;
    case 0x20: {
        // The guest acknowledges a channel's interrupt by turning its enable bit off, so the
        // status bit goes on the change from set to clear. This has to come before update_voices,
        // which overwrites the old s->sctl compared here.
        uint32_t st = s->status;
        for (int i = 0; i < NB_CHANNELS; i++) {
            const ChanBits *b = &chan_bits[i];
            if (!(val & b->sctl_inten) && (s->sctl & b->sctl_inten)) {
                st &= ~b->stat_int;
            }
        }
        if (st != s->status) {
            update_status(s, st);
        }
        update_voices(s, s->ctl, val);
        break;
    }
    case 0x24:
    case 0x28:
    case 0x2c:
        // The count goes into both halves, so the countdown starts afresh: 0x00ff is stored as
        // 0x00ff00ff and the next interrupt is due after 256 frames.
        s->chan[(a - 0x24) >> 2].scount = (val & 0xffff) * 0x10001u;
        break;
    default: {
        bool is_cnt;
        Es1370Chan *d = frame_chan(s, a, &is_cnt);
        if (d) {
            if (is_cnt) {
                d->frame_cnt = val;
                d->leftover = 0;
            } else {
                d->frame_addr = val;
            }
        }
        break;
    }
    }
}

const MemoryRegionAccessOps es1370_io_ops = {
    .read = es1370_read,
    .write = es1370_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {1, 4, false},
};

// Moves at most max bytes and stops at the nearest of that limit, the end of the buffer and the
// interrupt point, so one call yields at most one interrupt. irq reports whether the count ran
// out. When the current word lies past the last one, nothing moves and irq keeps the caller's
// value.
void transfer_audio(Es1370Card *s, int i, uint32_t loop_sel, uint32_t max, bool *irq)
{
    Es1370Chan *d = &s->chan[i];
    uint32_t cnt = d->frame_cnt >> 16;
    uint32_t size = d->frame_cnt & 0xffff;
    if (size < cnt) {
        return;
    }
    uint32_t sc = d->scount & 0xffff;
    uint32_t csc_bytes = ((d->scount >> 16) + 1) << d->shift;
    uint32_t left = ((size - cnt + 1) << 2) + d->leftover;
    uint32_t transferred = 0;
    uint32_t temp = MIN(max, MIN(left, csc_bytes));
    uint64_t addr = (uint64_t)d->frame_addr + (cnt << 2) + d->leftover;
    GuestAddressSpace *as = pci_get_address_space(&s->dev);
    if (i == ADC) {
        transferred = audio_dma_record(as, addr, temp, s->audio_be, s->adc_voice);
    } else {
        transferred = audio_dma_play(as, addr, temp, s->audio_be, s->dac_voice[i], nullptr);
    }
    if (csc_bytes == transferred) {
        *irq = true;
        d->scount = sc | (sc << 16);
    } else {
        *irq = false;
        // Still frames minus one: of 400 bytes with shift 2, 160 moved leave (400 - 160 - 1) >> 2
        // = 59, meaning 60 frames. If nothing was moved the count comes out unchanged.
        d->scount = sc | (((csc_bytes - transferred - 1) >> d->shift) << 16);
    }
    cnt += (transferred + d->leftover) >> 2;
    if (s->sctl & loop_sel) {
        warn_report("es1370: non looping mode");
    } else {
        // Once the position passes the last word, the upper half stays zero and the channel goes
        // on at the start of the buffer. frame_addr itself does not move.
        d->frame_cnt = size;
        if (cnt <= size) {
            d->frame_cnt |= cnt << 16;
        }
    }
    d->leftover = (transferred + d->leftover) & 3;
}

void run_channel(Es1370Card *s, int i, int free_or_avail)
{
    Es1370Chan *d = &s->chan[i];
    const ChanBits *b = &chan_bits[i];
    if (!(s->ctl & b->ctl_en) || (s->sctl & b->sctl_pause)) {
        return;
    }
    uint32_t n = (uint32_t)MAX(free_or_avail, 0);
    // Cuts the offer to whole frames, so with shift 2 an offer of 1023 bytes becomes 1020 and a
    // transfer does not ask for part of a frame.
    n &= ~((1u << d->shift) - 1);
    if (!n) {
        return;
    }
    // Starts from the pending state, which transfer_audio leaves alone when it returns early. A
    // false result does not clear the status bit; that is left to the guest's sctl write and to
    // reset.
    bool irq = (s->sctl & b->sctl_inten) && (s->status & b->stat_int);
    transfer_audio(s, i, b->sctl_loopsel, n, &irq);
    if (irq && (s->sctl & b->sctl_inten)) {
        uint32_t st = s->status | b->stat_int;
        if (st != s->status) {
            update_status(s, st);
        }
    }
}

void es1370_dac1_callback(void *opaque, int free) { run_channel((Es1370Card *)opaque, DAC1, free); }
void es1370_dac2_callback(void *opaque, int free) { run_channel((Es1370Card *)opaque, DAC2, free); }
void es1370_adc_callback(void *opaque, int avail) { run_channel((Es1370Card *)opaque, ADC, avail); }

// With the voices closed, update_voices opens one again as soon as its channel is enabled.
// frame_addr, frame_cnt and shift keep their values across a reset.
void es1370_reset(DeviceState *dev)
{
    Es1370Card *s = ES1370(dev);
    s->ctl = 1;
    s->status = 0x60;
    s->mempage = 0;
    s->codec = 0;
    s->sctl = 0;
    for (int i = 0; i < NB_CHANNELS; i++) {
        s->chan[i].scount = 0;
        s->chan[i].leftover = 0;
    }
    close_voices(s);
    pci_set_irq(&s->dev, 0);
}

// Voices are not in the saved state, so they are rebuilt here. With all of them closed and the
// stored registers zeroed, update_voices finds each enabled channel without a voice, opens it with
// the loaded rate and format and works out shift again.
int es1370_post_load(void *opaque, int)
{
    Es1370Card *s = (Es1370Card *)opaque;
    for (int i = 0; i < NB_CHANNELS; i++) {
        // Loaded values are outside input: a frame is at most 4 bytes.
        if (s->chan[i].shift > 2) {
            s->chan[i].shift = 2;
        }
        s->chan[i].leftover &= 3;
    }
    close_voices(s);
    uint32_t ctl = s->ctl, sctl = s->sctl;
    s->ctl = 0;
    s->sctl = 0;
    update_voices(s, ctl, sctl);
    return 0;
}

#define CH(f) vmstate_field(#f, offsetof(Es1370Chan, f), 4, &vmstate_info_uint32)
const SavedStateField es1370_chan_fields[] = {
    CH(shift), CH(leftover), CH(scount), CH(frame_addr), CH(frame_cnt), vmstate_end_of_fields(),
};
#undef CH

const SavedStateDescription vmstate_es1370_channel = {
    .name = "es1370_channel",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = es1370_chan_fields,
};

// A num of 0 describes one embedded structure, any other value an array of that many elements of
// size bytes.
SavedStateField nested(const char *name, size_t offset, size_t size, const SavedStateDescription *d, int num)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.num = num;
    f.flags = num ? (VMS_NESTED | VMS_ARRAY) : VMS_NESTED;
    f.nested = d;
    return f;
}

#define U32(f) vmstate_field(#f, offsetof(Es1370Card, f), 4, &vmstate_info_uint32)
const SavedStateField es1370_fields[] = {
    nested("dev", offsetof(Es1370Card, dev), sizeof(PCIDevice), &vmstate_pci_device, 0),
    nested("chan", offsetof(Es1370Card, chan), sizeof(Es1370Chan), &vmstate_es1370_channel, NB_CHANNELS),
    U32(ctl), U32(status), U32(mempage), U32(codec), U32(sctl),
    vmstate_end_of_fields(),
};
#undef U32

const SavedStateDescription vmstate_es1370 = {
    .name = "es1370",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = es1370_post_load,
    .fields = es1370_fields,
};

void es1370_realize(PCIDevice *dev, Error **errp)
{
    Es1370Card *s = ES1370(dev);
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    uint8_t *c = dev->config;
    c[0x07] = 0x04;  // status: medium devsel
    c[0x3d] = 0x01;  // interrupt pin A
    c[0x3e] = 0x0c;  // minimum grant
    c[0x3f] = 0x80;  // maximum latency
    memory_region_init_io(&s->io, OBJECT(s), &es1370_io_ops, s, "es1370", 256);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    es1370_reset(DEVICE(s));
}

void es1370_exit(PCIDevice *dev)
{
    // The voices were opened with this card as their callback argument, so they must be closed
    // before the card goes away.
    close_voices(ES1370(dev));
}

const DeviceProperty es1370_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", Es1370Card, audio_be),
};

void es1370_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = es1370_realize;
    k->exit = es1370_exit;
    k->vendor_id = 0x1274;
    k->device_id = 0x5000;
    k->class_id = 0x0401;
    k->subsystem_vendor_id = 0x4942;
    k->subsystem_id = 0x4c4c;
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    dc->desc = "ENSONIQ AudioPCI ES1370";
    dc->vmsd = &vmstate_es1370;
    device_class_set_props(dc, es1370_properties);
    device_class_set_legacy_reset(dc, es1370_reset);
}

const InterfaceRef es1370_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor es1370_info = {
    .name = TYPE_ES1370,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(Es1370Card),
    .class_init = es1370_class_init,
    .interfaces = es1370_interfaces,
};

void es1370_register_types(void)
{
    type_register_static(&es1370_info);
    audio_register_model("es1370", "ENSONIQ AudioPCI ES1370", TYPE_ES1370);
}

}  // namespace

type_init(es1370_register_types)
