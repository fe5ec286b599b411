// "AC97": the Intel 82801AA AC'97 audio controller with its codec mixer.
// Three bus-master channels (PCM in, PCM out, microphone in) walk rings of
// 32 buffer descriptors in guest memory; the voices' callbacks pace the
// transfers. BAR 0 holds the mixer registers, BAR 1 the bus-master ones.
#include <errno.h>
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

// Moves PCM data between guest memory and the audio backend as the guest programs it. Through
// nabm_write the guest sets a descriptor ring and starts a channel; from then on the backend's
// voice callbacks enter transfer_audio, which copies samples, steps along the ring and reports
// progress through update_sr, the place where the interrupt line is driven. Mixer writes go
// through nam_write, which adjusts volumes and reopens voices at new rates. Both sides share one
// Ac97State. Realize must obtain the backend before the first reset, because that reset opens the
// voices.
#define TYPE_AC97 "AC97"

namespace {

// These index bm_regs and masks. LAST_INDEX is the number of channels and also marks the global
// registers in nabm_read.
enum { PI_INDEX = 0, PO_INDEX = 1, MC_INDEX = 2, LAST_INDEX = 3 };

enum {
    SR_DCH = 1, SR_CELV = 2, SR_LVBCI = 4, SR_BCIS = 8, SR_FIFOE = 16,
    // These three status bits (0x1c together) are cleared by writing ones and are the ones whose
    // changes update_sr looks at.
    SR_INT_MASK = SR_LVBCI | SR_BCIS | SR_FIFOE,
    CR_RPBM = 1, CR_RR = 2, CR_LVBIE = 4, CR_FEIE = 8, CR_IOCE = 16,
    BD_IOC = 1u << 31, BD_BUP = 1u << 30,
    GS_MASK_RO = 0x30000, GS_MASK_WCLEAR = 0x8c01,
};

// Mixer registers.
enum {
    AC97_Reset = 0x00, AC97_Master_Volume_Mute = 0x02, AC97_PCM_Out_Volume_Mute = 0x18,
    AC97_Record_Select = 0x1a, AC97_Record_Gain_Mute = 0x1c, AC97_Powerdown_Ctrl_Stat = 0x26,
    AC97_Extended_Audio_ID = 0x28, AC97_Extended_Audio_Ctrl_Stat = 0x2a, AC97_PCM_Front_DAC_Rate = 0x2c,
    AC97_PCM_Surround_DAC_Rate = 0x2e, AC97_PCM_LFE_DAC_Rate = 0x30, AC97_PCM_LR_ADC_Rate = 0x32,
    AC97_MIC_ADC_Rate = 0x34, AC97_Vendor_ID1 = 0x7c, AC97_Vendor_ID2 = 0x7e,
    // These bits unlock the rate registers: EACS_VRA those of PCM out and PCM in, EACS_VRM that of
    // the microphone.
    EACS_VRA = 1, EACS_VRM = 8,
};

// The length word holds the sample count in its low 16 bits and flags in its top bits. Inside the
// channel registers addr moves forward during a transfer, so it is a cursor and no longer the
// guest's value.
struct Ac97BufDesc {
    uint32_t addr;
    uint32_t ctl_len;
};

struct Ac97BusMasterRegs {
    uint32_t bdbar;
    // civ is the descriptor in use and piv the one to take next; both wrap at 32. The channel
    // halts once the descriptor numbered lvi is used up.
    uint8_t civ;
    uint8_t lvi;
    uint16_t sr;
    // Counts the 16-bit samples left in the current buffer, not bytes, so transfers convert by a
    // factor of two.
    uint16_t picb;
    uint8_t piv;
    uint8_t cr;
    uint32_t bd_valid;
    Ac97BufDesc bd;
};

struct Ac97State {
    PCIDevice dev;
    AudioBackend *audio_be;
    uint32_t glob_cnt;
    uint32_t glob_sta;
    // Works as a semaphore: a byte read of 0x34 returns the old value and leaves 1, and a mixer
    // access sets it back to 0.
    uint32_t cas;
    uint32_t last_samp;
    Ac97BusMasterRegs bm_regs[3];
    uint8_t mixer_data[256];
    AudioInputVoice *voice_pi;
    AudioOutputVoice *voice_po;
    AudioInputVoice *voice_mc;
    uint8_t silence[128];
    // Bit 1 asks for the last sample to be repeated after an underrun instead of silence; bit 0
    // records that the silence buffer has been filled accordingly.
    int bup_flag;
    MemoryRegion io_nam;
    MemoryRegion io_nabm;
};

#define AC97(obj) OBJECT_CHECK(Ac97State, (obj), TYPE_AC97)

const uint32_t masks[] = {0x20, 0x40, 0x80};  // global status bit per channel

GuestAddressSpace *ac97_as(Ac97State *s) { return pci_get_address_space(&s->dev); }

// There is no range check here, so callers must keep i + 1 below 256.
uint16_t mixer_load(Ac97State *s, uint32_t i) { return (uint16_t)(s->mixer_data[i] | s->mixer_data[i + 1] << 8); }

void mixer_store(Ac97State *s, uint32_t i, uint16_t v)
{
    // The mixer BAR is larger than mixer_data, so guest offsets can lie beyond the array; such
    // stores are dropped.
    if (i + 2 > sizeof(s->mixer_data)) {
        return;
    }
    s->mixer_data[i] = (uint8_t)v;
    s->mixer_data[i + 1] = (uint8_t)(v >> 8);
}

// Loads descriptor civ, which lies at bdbar + 8 * civ, so number 3 is 24 bytes in. The sum is made
// in 64 bits and cannot wrap at 4 GiB.
void fetch_bd(Ac97State *s, Ac97BusMasterRegs *r)
{
    // Zeroed first so that a read which delivers nothing yields an empty descriptor instead of
    // stack contents.
    uint8_t b[8] = {};
    address_space_read(ac97_as(s), (uint64_t)r->bdbar + 8 * r->civ, MEMTXATTRS_UNSPECIFIED, b, 8);
    r->bd_valid = 1;
    // Buffers start on a four-byte boundary, so the low two address bits are dropped.
    r->bd.addr = (b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24) & ~3u;
    r->bd.ctl_len = b[4] | b[5] << 8 | b[6] << 16 | (uint32_t)b[7] << 24;
    r->picb = (uint16_t)(r->bd.ctl_len & 0xffff);
}

// Stores a new status and moves the interrupt line only when one of the interrupt bits changed.
// With all of them clear the line drops; with a completion bit set it rises only if the matching
// enable bit is in cr. For example, SR_BCIS appearing with CR_IOCE set raises it, while without
// CR_IOCE only the status changes.
void update_sr(Ac97State *s, Ac97BusMasterRegs *r, uint32_t new_sr)
{
    int event = 0, level = 0;
    uint32_t new_mask = new_sr & SR_INT_MASK;
    uint32_t old_mask = r->sr & SR_INT_MASK;
    if (new_mask ^ old_mask) {
        if (!new_mask) {
            event = 1;
            level = 0;
        } else {
            if ((new_mask & SR_LVBCI) && (r->cr & CR_LVBIE)) {
                event = 1;
                level = 1;
            }
            if ((new_mask & SR_BCIS) && (r->cr & CR_IOCE)) {
                event = 1;
                level = 1;
            }
        }
    }
    r->sr = (uint16_t)new_sr;
    if (event) {
        // The channel number comes from the pointer difference, so r must point into s->bm_regs.
        // PCM out, index 1, gives 0x40.
        uint32_t bit = masks[r - s->bm_regs];
        if (level) {
            s->glob_sta |= bit;
            pci_set_irq(&s->dev, 1);
        } else {
            s->glob_sta &= ~bit;
            pci_set_irq(&s->dev, 0);
        }
    }
}

bool voice_active(Ac97State *s, int index)
{
    switch (index) {
    case PI_INDEX: return audio_be_is_active_in(s->audio_be, s->voice_pi);
    case PO_INDEX: return audio_be_is_active_out(s->audio_be, s->voice_po);
    default: return audio_be_is_active_in(s->audio_be, s->voice_mc);
    }
}

void voice_set_active(Ac97State *s, int index, bool on)
{
    switch (index) {
    case PI_INDEX: audio_be_set_active_in(s->audio_be, s->voice_pi, on); break;
    case PO_INDEX: audio_be_set_active_out(s->audio_be, s->voice_po, on); break;
    default: audio_be_set_active_in(s->audio_be, s->voice_mc, on); break;
    }
}

void reset_bm_regs(Ac97State *s, Ac97BusMasterRegs *r)
{
    r->bdbar = 0;
    r->civ = 0;
    r->lvi = 0;
    // Goes through update_sr instead of a plain store so that an interrupt still pending on this
    // channel is taken back.
    update_sr(s, r, SR_DCH);
    r->picb = 0;
    r->piv = 0;
    // The interrupt enables survive a channel reset; the run bit does not.
    r->cr &= CR_LVBIE | CR_FEIE | CR_IOCE;
    r->bd_valid = 0;
    voice_set_active(s, (int)(r - s->bm_regs), false);
    memset(s->silence, 0, sizeof(s->silence));
}

void pi_callback(void *opaque, int avail);
void po_callback(void *opaque, int free);
void mc_callback(void *opaque, int avail);

// Opens the voice at freq, stereo and signed 16 bit, handing the backend the existing voice and
// keeping what it returns. A rate of 0, which a guest can write, closes the voice and clears the
// pointer.
void open_voice(Ac97State *s, int index, int freq)
{
    AudioSettings as = {freq, 2, AUDIO_FORMAT_S16, 0};
    if (freq > 0) {
        switch (index) {
        case PI_INDEX:
            s->voice_pi = audio_be_open_in(s->audio_be, s->voice_pi, "ac97.pi", s, pi_callback, &as);
            break;
        case PO_INDEX:
            s->voice_po = audio_be_open_out(s->audio_be, s->voice_po, "ac97.po", s, po_callback, &as);
            break;
        case MC_INDEX:
            s->voice_mc = audio_be_open_in(s->audio_be, s->voice_mc, "ac97.mc", s, mc_callback, &as);
            break;
        }
        return;
    }
    switch (index) {
    case PI_INDEX:
        audio_be_close_in(s->audio_be, s->voice_pi);
        s->voice_pi = nullptr;
        break;
    case PO_INDEX:
        audio_be_close_out(s->audio_be, s->voice_po);
        s->voice_po = nullptr;
        break;
    case MC_INDEX:
        audio_be_close_in(s->audio_be, s->voice_mc);
        s->voice_mc = nullptr;
        break;
    }
}

// Each voice is opened before it is switched on or off, because opening may replace the voice
// pointer.
void reset_voices(Ac97State *s, const uint8_t active[LAST_INDEX])
{
    open_voice(s, PI_INDEX, mixer_load(s, AC97_PCM_LR_ADC_Rate));
    audio_be_set_active_in(s->audio_be, s->voice_pi, active[PI_INDEX]);
    open_voice(s, PO_INDEX, mixer_load(s, AC97_PCM_Front_DAC_Rate));
    audio_be_set_active_out(s->audio_be, s->voice_po, active[PO_INDEX]);
    open_voice(s, MC_INDEX, mixer_load(s, AC97_MIC_ADC_Rate));
    audio_be_set_active_in(s->audio_be, s->voice_mc, active[MC_INDEX]);
}

void update_combined_volume_out(Ac97State *s)
{
    uint16_t master = mixer_load(s, AC97_Master_Volume_Mute);
    uint16_t pcm = mixer_load(s, AC97_PCM_Out_Volume_Mute);
    bool mute = (master | pcm) & 0x8000;
    // Registers hold attenuation, so 0 gives 255 and the largest value gives 0. Master uses six
    // bits per side and PCM five, hence 63 and 31. A PCM value of 8 gives 255 - 65 = 190; with
    // master at 0 the product 255 * 190 / 255 stays 190.
    uint32_t ml = 255 - 255 * ((master >> 8) & 0x3f) / 63, mr = 255 - 255 * (master & 0x3f) / 63;
    uint32_t pl = 255 - 255 * ((pcm >> 8) & 0x1f) / 31, pr = 255 - 255 * (pcm & 0x1f) / 31;
    AudioVolume vol = {mute, 2, {(uint8_t)(ml * pl / 255), (uint8_t)(mr * pr / 255)}};
    audio_be_set_volume_out(s->audio_be, s->voice_po, &vol);
}

void update_volume_in(Ac97State *s)
{
    uint16_t v = mixer_load(s, AC97_Record_Gain_Mute);
    // This field is a gain, not an attenuation: 17 spreads 0 to 15 over 0 to 255, so 8 becomes
    // 136.
    AudioVolume vol = {(bool)(v & 0x8000), 2, {(uint8_t)(17 * ((v >> 8) & 0x0f)), (uint8_t)(17 * (v & 0x0f))}};
    audio_be_set_volume_in(s->audio_be, s->voice_pi, &vol);
}

// Puts the codec back to its defaults: muted outputs and recording, 48000 Hz (0xbb80) on each rate
// register, and voices reopened but inactive. The rates must be stored before reset_voices, which
// reads them from the mixer.
void mixer_reset(Ac97State *s)
{
    memset(s->mixer_data, 0, sizeof(s->mixer_data));
    mixer_store(s, AC97_Reset, 0x0000);
    mixer_store(s, AC97_Powerdown_Ctrl_Stat, 0x000f);
    mixer_store(s, AC97_Vendor_ID1, 0x8384);
    mixer_store(s, AC97_Vendor_ID2, 0x7600);
    mixer_store(s, AC97_Extended_Audio_ID, 0x0809);
    mixer_store(s, AC97_Extended_Audio_Ctrl_Stat, 0x0009);
    mixer_store(s, AC97_PCM_Front_DAC_Rate, 0xbb80);
    mixer_store(s, AC97_PCM_Surround_DAC_Rate, 0xbb80);
    mixer_store(s, AC97_PCM_LFE_DAC_Rate, 0xbb80);
    mixer_store(s, AC97_PCM_LR_ADC_Rate, 0xbb80);
    mixer_store(s, AC97_MIC_ADC_Rate, 0xbb80);
    mixer_store(s, AC97_Master_Volume_Mute, 0x8000);
    update_combined_volume_out(s);
    mixer_store(s, AC97_PCM_Out_Volume_Mute, 0x8808);
    update_combined_volume_out(s);
    mixer_store(s, AC97_Record_Gain_Mute, 0x8808);
    update_volume_in(s);
    const uint8_t active[LAST_INDEX] = {};
    reset_voices(s, active);
}

void set_rate(Ac97State *s, int index, uint32_t reg, uint16_t v)
{
    mixer_store(s, reg, v);
    open_voice(s, index, v);
}

// ---------------------------------------------------------------------------
// Mixer region

uint64_t nam_read(void *opaque, hwaddr addr, unsigned size)
{
    Ac97State *s = (Ac97State *)opaque;
    if (addr / size > 256) {
        return ~0ull;
    }
    // Cleared before the width check, so even a mixer access of the wrong width releases the
    // semaphore.
    s->cas = 0;
    if (size != 2) {
        return ~0ull;
    }
    // The BAR spans 1024 bytes but the array 256. Offset 255 is refused as well, since a register
    // takes two bytes.
    if (addr + 2 > sizeof(s->mixer_data)) {
        return 0xffff;
    }
    return mixer_load(s, (uint32_t)addr);
}

void nam_write(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    Ac97State *s = (Ac97State *)opaque;
    if (addr / size > 256) {
        return;
    }
    s->cas = 0;
    if (size != 2) {
        return;
    }
    uint16_t val = (uint16_t)val64;
    uint32_t reg = (uint32_t)addr;
    switch (reg) {
    case AC97_Reset:
        mixer_reset(s);
        break;
    case AC97_Powerdown_Ctrl_Stat:
        // The low four status bits keep their value and bit 15 is never stored: writing 0xffff
        // over 0x000f gives 0x7fff.
        mixer_store(s, reg, (uint16_t)((val & ~0x800fu) | (mixer_load(s, reg) & 0x000f)));
        break;
    case AC97_Master_Volume_Mute:
        // Keeps the mute bit and the two attenuation fields, so bits without a function read back
        // as 0. The other volume registers do the same with narrower fields.
        mixer_store(s, reg, val & 0xbf3f);
        update_combined_volume_out(s);
        break;
    case AC97_PCM_Out_Volume_Mute:
        mixer_store(s, reg, val & 0x9f1f);
        update_combined_volume_out(s);
        break;
    case AC97_Record_Gain_Mute:
        mixer_store(s, reg, val & 0x8f0f);
        update_volume_in(s);
        break;
    case AC97_Record_Select:
        mixer_store(s, reg, (uint16_t)((val & 7) | (((val >> 8) & 7) << 8)));
        break;
    // Writes to the identification registers, and to the offsets listed with them, are ignored;
    // they keep their values from mixer_reset.
    case AC97_Vendor_ID1:
    case AC97_Vendor_ID2:
    case AC97_Extended_Audio_ID:
    case 0x04: case 0x06: case 0x08: case 0x0a: case 0x0c: case 0x0e: case 0x10: case 0x12: case 0x14:
    case 0x16: case 0x1e: case 0x20: case 0x22: case 0x6c: case 0x6e:
        break;
    case AC97_Extended_Audio_Ctrl_Stat:
        // Turning variable rate off returns the affected voices to 48000 Hz at once, so the rate
        // registers never show a rate that is no longer permitted.
        if (!(val & EACS_VRA)) {
            set_rate(s, PO_INDEX, AC97_PCM_Front_DAC_Rate, 0xbb80);
            set_rate(s, PI_INDEX, AC97_PCM_LR_ADC_Rate, 0xbb80);
        }
        if (!(val & EACS_VRM)) {
            set_rate(s, MC_INDEX, AC97_MIC_ADC_Rate, 0xbb80);
        }
        mixer_store(s, reg, val);
        break;
    case AC97_PCM_Front_DAC_Rate:
        // Without the enable bit the write is dropped and the voice keeps its rate.
        if (mixer_load(s, AC97_Extended_Audio_Ctrl_Stat) & EACS_VRA) {
            set_rate(s, PO_INDEX, reg, val);
        }
        break;
    case AC97_PCM_LR_ADC_Rate:
        if (mixer_load(s, AC97_Extended_Audio_Ctrl_Stat) & EACS_VRA) {
            set_rate(s, PI_INDEX, reg, val);
        }
        break;
    case AC97_MIC_ADC_Rate:
        if (mixer_load(s, AC97_Extended_Audio_Ctrl_Stat) & EACS_VRM) {
            set_rate(s, MC_INDEX, reg, val);
        }
        break;
    default:
        mixer_store(s, reg, val);
        break;
    }
}

const MemoryRegionAccessOps ac97_io_nam_ops = {
    .read = nam_read,
    .write = nam_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {1, 4, false},
};

// ---------------------------------------------------------------------------
// Bus-master region

void start_channel(Ac97State *s, Ac97BusMasterRegs *r)
{
    r->civ = r->piv;
    r->piv = (r->piv + 1) % 32;
    fetch_bd(s, r);
}

uint64_t nabm_read(void *opaque, hwaddr addr, unsigned size)
{
    Ac97State *s = (Ac97State *)opaque;
    if (addr / size > 64) {
        return ~0ull;
    }
    uint32_t index = (uint32_t)addr >> 4;
    uint32_t off = (uint32_t)addr & 0x0f;
    // Offsets 0x2c to 0x2f would otherwise count as part of the microphone channel, whose block
    // starts at 0x20.
    if (addr < 0x30 && addr >= 0x2c) {
        index = LAST_INDEX;  // global registers
    }
    if (index < LAST_INDEX) {
        Ac97BusMasterRegs *r = &s->bm_regs[index];
        switch (size) {
        case 1:
            switch (off) {
            case 0x4: return r->civ;
            case 0x5: return r->lvi;
            case 0x6: return r->sr & 0xff;
            case 0xa: return r->piv;
            case 0xb: return r->cr;
            default: return ~0ull;
            }
        case 2:
            switch (off) {
            case 0x6: return r->sr;
            case 0x8: return r->picb;
            default: return ~0ull;
            }
        case 4:
            switch (off) {
            case 0x0: return r->bdbar;
            // A wide read packs neighbouring registers: civ 2, lvi 5 and status 1 read as
            // 0x00010502.
            case 0x4: return r->civ | (uint32_t)r->lvi << 8 | (uint32_t)r->sr << 16;
            case 0x8: return r->picb | (uint32_t)r->piv << 16 | (uint32_t)r->cr << 24;
            default: return ~0ull;
            }
        }
        return ~0ull;
    }
    switch (addr) {
    case 0x2c: return size == 4 ? s->glob_cnt : ~0ull;
    // Bit 8 always reads as set, whatever glob_sta holds.
    case 0x30: return size == 4 ? (s->glob_sta | 0x100) : ~0ull;
    case 0x34:
        if (size == 1) {
            uint32_t v = s->cas;
            s->cas = 1;
            return v;
        }
        return ~0ull;
    default: return ~0ull;
    }
}

void nabm_write(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    Ac97State *s = (Ac97State *)opaque;
    if (addr / size > 64) {
        return;
    }
    uint32_t val = (uint32_t)val64;
    uint32_t index = (uint32_t)addr >> 4;
    uint32_t off = (uint32_t)addr & 0x0f;
    // Handled before the channel lookup. Below 0x2c the index is at most 2, which keeps
    // bm_regs[index] in range.
    if (addr >= 0x2c) {
        if (addr == 0x2c && size == 4) {
            // A value with bit 1 or bit 2 set is ignored as a whole; otherwise the low six bits
            // are kept.
            if (!(val & 6)) {
                s->glob_cnt = val & 0x3f;
            }
        } else if (addr == 0x30 && size == 4) {
            // The per-channel bits 0x20, 0x40 and 0x80 are not in this mask, so a guest clears
            // them through the channel's own status register.
            s->glob_sta &= ~(val & GS_MASK_WCLEAR);
            s->glob_sta |= val & GS_MASK_RO;
        }
        return;
    }
    Ac97BusMasterRegs *r = &s->bm_regs[index];
    if (size == 1) {
        switch (off) {
        case 0x5:
            // Raising the last index is how a guest resumes a channel that ran dry with its run
            // bit still set. Halted at descriptor 3 with piv 4, a write of 5 continues with civ 4
            // and piv 5.
            if ((r->cr & CR_RPBM) && (r->sr & SR_DCH)) {
                r->sr &= ~(SR_DCH | SR_CELV);
                start_channel(s, r);
            }
            r->lvi = val & 0x1f;
            break;
        case 0x6:
            r->sr |= val & ~(SR_DCH | SR_CELV | SR_INT_MASK);
            // Ones written to the interrupt bits clear them; update_sr then lowers the line when
            // none is left.
            update_sr(s, r, r->sr & ~(val & SR_INT_MASK));
            break;
        case 0xb:
            // A reset request wins over the other bits in the same write, which are not stored.
            if (val & CR_RR) {
                reset_bm_regs(s, r);
            } else {
                r->cr = val & (CR_RPBM | CR_RR | CR_LVBIE | CR_FEIE | CR_IOCE);
                if (r->cr & CR_RPBM) {
                    // The descriptor is loaded before the halt bit is cleared and the voice
                    // switched on, so a callback finds a buffer ready.
                    start_channel(s, r);
                    r->sr &= ~SR_DCH;
                    voice_set_active(s, (int)index, true);
                } else {
                    voice_set_active(s, (int)index, false);
                    r->sr |= SR_DCH;
                }
            }
            break;
        }
    } else if (size == 2) {
        if (off == 0x6) {
            r->sr |= val & ~(SR_DCH | SR_CELV | SR_INT_MASK);
            update_sr(s, r, r->sr & ~(val & SR_INT_MASK));
        }
    } else if (size == 4) {
        if (off == 0x0) {
            r->bdbar = val & ~3u;
        }
    }
}

const MemoryRegionAccessOps ac97_io_nabm_ops = {
    .read = nabm_read,
    .write = nabm_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {1, 4, false},
};

// ---------------------------------------------------------------------------
// Transfers

int write_audio(Ac97State *s, Ac97BusMasterRegs *r, int max, bool *stop)
{
    // Twice the remaining sample count gives bytes. With 100 samples left and room for 150 bytes,
    // 150 are offered and the caller then takes 75 samples off.
    uint32_t temp = MIN((uint32_t)r->picb << 1, (uint32_t)max);
    if (!temp) {
        *stop = true;
        return 0;
    }
    uint32_t written = audio_dma_play(ac97_as(s), r->bd.addr, temp, s->audio_be, s->voice_po, &s->last_samp);
    if (written < temp) {
        *stop = true;
    }
    // Moving the address lets the next callback carry on within a partly played buffer.
    r->bd.addr += written;
    return (int)written;
}

// Keeps the output voice fed while the channel is halted but its run bit is still set, as happens
// when the guest falls behind with new buffers.
void write_bup(Ac97State *s, int elapsed)
{
    // The buffer is filled once per halt. Reaching the last descriptor rewrites bup_flag without
    // bit 0, which causes a fresh fill the next time.
    if (!(s->bup_flag & 1)) {
        if (s->bup_flag & 2) {
            for (size_t i = 0; i < sizeof(s->silence); i += 4) {
                memcpy(s->silence + i, &s->last_samp, 4);
            }
        } else {
            memset(s->silence, 0, sizeof(s->silence));
        }
        s->bup_flag |= 1;
    }
    while (elapsed) {
        // 300 bytes go out as 128, 128 and 44. A write that takes nothing ends the call, since the
        // backend is full.
        int temp = MIN(elapsed, (int)sizeof(s->silence));
        while (temp) {
            int copied = (int)audio_be_write(s->audio_be, s->voice_po, s->silence, temp);
            if (!copied) {
                return;
            }
            temp -= copied;
            elapsed -= copied;
        }
    }
}

int read_audio(Ac97State *s, Ac97BusMasterRegs *r, int max, bool *stop)
{
    uint32_t temp = MIN((uint32_t)r->picb << 1, (uint32_t)max);
    // Both input channels share this function; the position of r in bm_regs tells which voice to
    // record from.
    AudioInputVoice *voice = (r - s->bm_regs) == MC_INDEX ? s->voice_mc : s->voice_pi;
    if (!temp) {
        *stop = true;
        return 0;
    }
    uint32_t nread = audio_dma_record(ac97_as(s), r->bd.addr, temp, s->audio_be, voice);
    if (nread < temp) {
        *stop = true;
    }
    r->bd.addr += nread;
    return (int)nread;
}

// Runs from the voice callbacks, with elapsed giving the bytes the backend can take or supply. It
// works through buffers until those bytes are used up, the backend falls short or the last
// descriptor is done. With elapsed 20 and 4 samples left, it moves 8 bytes, steps to the next
// descriptor and goes on with 12.
void transfer_audio(Ac97State *s, int index, int elapsed)
{
    Ac97BusMasterRegs *r = &s->bm_regs[index];
    bool stop = false;
    // A halted channel moves no guest data; only PCM out still needs something to play.
    if (r->sr & SR_DCH) {
        if ((r->cr & CR_RPBM) && index == PO_INDEX) {
            write_bup(s, elapsed);
        }
        return;
    }
    // At least two bytes are needed, since a smaller remainder is less than one sample.
    while ((elapsed >> 1) && !stop) {
        // Starting a channel already loads its descriptor, so this serves states such as a loaded
        // one where bd_valid is 0.
        if (!r->bd_valid) {
            fetch_bd(s, r);
        }
        // An empty descriptor is skipped without a completion interrupt. Returning after one step
        // keeps a ring made of empty descriptors from looping here forever.
        if (!r->picb) {
            if (r->civ == r->lvi) {
                r->sr |= SR_DCH;
                s->bup_flag = 0;
                break;
            }
            r->sr &= ~SR_CELV;
            r->civ = r->piv;
            r->piv = (r->piv + 1) % 32;
            fetch_bd(s, r);
            return;
        }
        int temp = index == PO_INDEX ? write_audio(s, r, elapsed, &stop) : read_audio(s, r, elapsed, &stop);
        elapsed -= temp;
        r->picb -= (uint16_t)(temp >> 1);
        if (!r->picb) {
            uint32_t new_sr = r->sr & ~SR_CELV;
            if (r->bd.ctl_len & BD_IOC) {
                new_sr |= SR_BCIS;
            }
            // The last descriptor halts the channel and leaves civ and piv where they are, so a
            // later write to the last index resumes at the next one. BD_BUP in its flags decides
            // whether the sample is repeated or silence follows.
            if (r->civ == r->lvi) {
                new_sr |= SR_LVBCI | SR_DCH | SR_CELV;
                stop = true;
                s->bup_flag = (r->bd.ctl_len & BD_BUP) ? 2 : 0;
            } else {
                r->civ = r->piv;
                r->piv = (r->piv + 1) % 32;
                fetch_bd(s, r);
            }
            // Called once the indexes have moved, so a guest answering the interrupt sees the new
            // position.
            update_sr(s, r, new_sr);
        }
    }
}

void pi_callback(void *opaque, int avail) { transfer_audio((Ac97State *)opaque, PI_INDEX, avail); }
void mc_callback(void *opaque, int avail) { transfer_audio((Ac97State *)opaque, MC_INDEX, avail); }
void po_callback(void *opaque, int free) { transfer_audio((Ac97State *)opaque, PO_INDEX, free); }

// ---------------------------------------------------------------------------
// Device

void ac97_on_reset(DeviceState *dev)
{
    Ac97State *s = AC97(dev);
    for (int i = 0; i < LAST_INDEX; i++) {
        reset_bm_regs(s, &s->bm_regs[i]);
    }
    mixer_reset(s);
}

int ac97_post_load(void *opaque, int)
{
    Ac97State *s = (Ac97State *)opaque;
    // Descriptor indexes address a ring of 32 entries.
    for (int i = 0; i < LAST_INDEX; i++) {
        Ac97BusMasterRegs *r = &s->bm_regs[i];
        // Loaded values are cut to what register writes could have stored. An lvi above 31 would
        // never equal civ, so the channel would not stop at its end.
        r->civ &= 0x1f;
        r->lvi &= 0x1f;
        r->piv &= 0x1f;
        r->cr &= 0x1f;
    }
    uint16_t sel = mixer_load(s, AC97_Record_Select);
    mixer_store(s, AC97_Record_Select, (uint16_t)((sel & 7) | (((sel >> 8) & 7) << 8)));
    mixer_store(s, AC97_Master_Volume_Mute, mixer_load(s, AC97_Master_Volume_Mute) & 0xbf3f);
    mixer_store(s, AC97_PCM_Out_Volume_Mute, mixer_load(s, AC97_PCM_Out_Volume_Mute) & 0x9f1f);
    mixer_store(s, AC97_Record_Gain_Mute, mixer_load(s, AC97_Record_Gain_Mute) & 0x8f0f);
    update_combined_volume_out(s);
    update_volume_in(s);
    uint8_t active[LAST_INDEX];
    for (int i = 0; i < LAST_INDEX; i++) {
        // Voices are not saved, so their activity is rebuilt from the run bit. A halted PCM out
        // channel that is still set to run stays active and goes on being fed.
        active[i] = (s->bm_regs[i].cr & CR_RPBM) != 0;
    }
    reset_voices(s, active);
    // Neither field is saved, so an underrun right after loading plays silence until a buffer
    // ends.
    s->bup_flag = 0;
    s->last_samp = 0;
    return 0;
}

bool is_version_2(void *, int version_id) { return version_id == 2; }

#define BM_FIELD(name, f, sz, info) vmstate_field(name, offsetof(Ac97BusMasterRegs, f), sz, &info)
const SavedStateField ac97_bm_fields[] = {
    BM_FIELD("bdbar", bdbar, 4, vmstate_info_uint32), BM_FIELD("civ", civ, 1, vmstate_info_uint8),
    BM_FIELD("lvi", lvi, 1, vmstate_info_uint8),      BM_FIELD("sr", sr, 2, vmstate_info_uint16),
    BM_FIELD("picb", picb, 2, vmstate_info_uint16),   BM_FIELD("piv", piv, 1, vmstate_info_uint8),
    BM_FIELD("cr", cr, 1, vmstate_info_uint8),        BM_FIELD("bd_valid", bd_valid, 4, vmstate_info_uint32),
    BM_FIELD("bd.addr", bd.addr, 4, vmstate_info_uint32),
    BM_FIELD("bd.ctl_len", bd.ctl_len, 4, vmstate_info_uint32),
    vmstate_end_of_fields(),
};
#undef BM_FIELD

const SavedStateDescription vmstate_ac97_bm_regs = {
    .name = "ac97_bm_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ac97_bm_fields,
};

// Describes an embedded structure with its own field list. A num of 0 means a single structure;
// otherwise it is an array of num elements, with size the size of one.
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

// Version 2 states carry three extra bytes at this point. They are read past for that version and
// absent in version 3.
SavedStateField filler(void)
{
    SavedStateField f = vmstate_field("unused", 0, 3, &vmstate_info_unused_buffer, VMS_BYTES);
    f.field_exists = is_version_2;
    return f;
}

const SavedStateField ac97_fields[] = {
    nested("dev", offsetof(Ac97State, dev), sizeof(PCIDevice), &vmstate_pci_device, 0),
    vmstate_field("glob_cnt", offsetof(Ac97State, glob_cnt), 4, &vmstate_info_uint32),
    vmstate_field("glob_sta", offsetof(Ac97State, glob_sta), 4, &vmstate_info_uint32),
    vmstate_field("cas", offsetof(Ac97State, cas), 4, &vmstate_info_uint32),
    nested("bm_regs", offsetof(Ac97State, bm_regs), sizeof(Ac97BusMasterRegs), &vmstate_ac97_bm_regs, 3),
    vmstate_field("mixer_data", offsetof(Ac97State, mixer_data), 256, &vmstate_info_buffer, VMS_BYTES),
    filler(),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ac97 = {
    .name = "ac97",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = ac97_post_load,
    .fields = ac97_fields,
};

void ac97_realize(PCIDevice *dev, Error **errp)
{
    Ac97State *s = AC97(dev);
    // Done first, because the reset at the end opens voices on this backend; on failure nothing
    // has been registered yet.
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    uint8_t *c = dev->config;
    c[0x06] = 0x80;  // status: fast back-to-back, medium devsel
    c[0x07] = 0x02;
    c[0x09] = 0x00;  // programming interface
    c[0x3c] = 0x00;  // interrupt line
    c[0x3d] = 0x01;  // interrupt pin A
    memory_region_init_io(&s->io_nam, OBJECT(s), &ac97_io_nam_ops, s, "ac97-nam", 1024);
    memory_region_init_io(&s->io_nabm, OBJECT(s), &ac97_io_nabm_ops, s, "ac97-nabm", 256);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io_nam);
    pci_register_bar(dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io_nabm);
    // A first reset gives the registers their defaults and opens the three voices.
    ac97_on_reset(DEVICE(s));
}

// The voices hold s as their callback argument, so they must be closed before the device goes
// away.
void ac97_exit(PCIDevice *dev)
{
    Ac97State *s = AC97(dev);
    audio_be_close_in(s->audio_be, s->voice_pi);
    audio_be_close_out(s->audio_be, s->voice_po);
    audio_be_close_in(s->audio_be, s->voice_mc);
    s->voice_pi = nullptr;
    s->voice_po = nullptr;
    s->voice_mc = nullptr;
}

const DeviceProperty ac97_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", Ac97State, audio_be),
};

void ac97_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = ac97_realize;
    k->exit = ac97_exit;
    k->vendor_id = 0x8086;
    k->device_id = 0x2415;
    k->revision = 0x01;
    k->class_id = 0x0401;
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    dc->desc = "Intel 82801AA AC97 Audio";
    dc->vmsd = &vmstate_ac97;
    device_class_set_props(dc, ac97_properties);
    device_class_set_legacy_reset(dc, ac97_on_reset);
}

const InterfaceRef ac97_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor ac97_info = {
    .name = TYPE_AC97,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(Ac97State),
    .class_init = ac97_class_init,
    .interfaces = ac97_interfaces,
};

void ac97_register_types(void)
{
    type_register_static(&ac97_info);
    // Makes the device available to the audio code under the model name "ac97", next to its
    // registration as a type.
    audio_register_model("ac97", "Intel 82801AA AC97 Audio", TYPE_AC97);
}

}  // namespace

type_init(ac97_register_types)
