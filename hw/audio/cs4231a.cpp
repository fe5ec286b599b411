// "cs4231a": the playback side of a Crystal Semiconductor CS4231A codec
// on the ISA bus. Four ports: an index selecting one of 32 indirect
// registers, the indexed data, the status and the PIO data. Playback runs
// by ISA DMA in 8-bit unsigned, 16-bit linear (either byte order), A-law or
// mu-law at the codec's sample rates, with an interrupt after a programmed
// number of samples.
#include <glib.h>
#include <stddef.h>
#include <string.h>

#include "audio/audio.h"
#include "hw/core/irq.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"

// Port writes fill the indirect registers, and cs_reset_voices turns the format register into an
// open voice, a shift from samples to bytes and an optional expansion table. While playback is
// enabled the card holds its DMA request, and the ISA DMA controller calls cs_dma_read, which
// moves no more than the voice has reported free. That path counts bytes towards the programmed
// sample count and raises the interrupt, which the guest clears through the status port or the
// feature status register. dma_running ties the paths together by telling whether request and
// voice have been started.
#define TYPE_CS4231A "cs4231a"

namespace {

enum { Index_Address = 0, Index_Data = 1, Status = 2, PIO_Data = 3 };
// These bits belong to different registers, so equal values do not clash: MCE sits in the index
// port, PEN, PPIO and CAL_MASK in Interface_Configuration, IEN in Pin_Control, MODE2 in
// MODE_And_ID, TE in Alternate_Feature_Enable_I, PI, CI and TI in Alternate_Feature_Status, and
// INT in the status port.
enum {
    MCE = 1 << 6,
    PEN = 1 << 0, PPIO = 1 << 6, CAL_MASK = 0x18,
    IEN = 1 << 1, MODE2 = 1 << 6, TE = 1 << 6,
    PI = 1 << 4, CI = 1 << 5, TI = 1 << 6, INT = 1 << 0,
};
// The position in this list is the register number, so the reserved entries must stay as place
// holders: FS_And_Playback_Data_Format is 8 and Alternate_Feature_Status is 24. Numbers from 16 up
// can be reached only with MODE2 set.
enum {
    Left_ADC_Input_Control, Right_ADC_Input_Control, Left_AUX1_Input_Control, Right_AUX1_Input_Control,
    Left_AUX2_Input_Control, Right_AUX2_Input_Control, Left_DAC_Output_Control, Right_DAC_Output_Control,
    FS_And_Playback_Data_Format, Interface_Configuration, Pin_Control, Error_Status_And_Initialization, MODE_And_ID,
    Loopback_Control, Playback_Upper_Base_Count, Playback_Lower_Base_Count, Alternate_Feature_Enable_I,
    Alternate_Feature_Enable_II, Left_Line_Input_Control, Right_Line_Input_Control, Timer_Low_Base,
    Timer_High_Base, RESERVED, Alternate_Feature_Enable_III, Alternate_Feature_Status, Version_Chip_ID,
    Mono_Input_And_Output_Control, RESERVED_2, Capture_Data_Format, RESERVED_3, Capture_Upper_Base_Count,
    Capture_Lower_Base_Count,
};

// The row is bit 0 of the format register and the column bits 1 to 3, so 0x0b selects row 1,
// column 5, which is 44100 Hz. An entry of -1 is refused by cs_reset_voices.
const int freqs[2][8] = {{8000, 16000, 27420, 32000, -1, -1, 48000, 9000},
                         {5510, 11025, 18900, 22050, 37800, 44100, 33075, 6620}};

int16_t mulaw_table[256];
int16_t alaw_table[256];

// Mu-law codes are stored inverted. The mantissa gets the bias 0x84 before the segment shift, and
// the bias is taken off again afterwards. Code 0xff gives 0; code 0x00 inverts to 0xff, so 252 <<
// 7 is 32256 and the result is -32124.
int16_t mulaw_expand(uint8_t code)
{
    int u = (uint8_t)~code;
    int t = ((u & 0x0f) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return (int16_t)((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// A-law has its even bits inverted, hence the 0x55, and here a set sign bit means positive.
// Segment 0 adds only half a step, the others also the leading one. Code 0xd5 gives 8, and 0xaa
// gives (240 + 264) << 6, which is 32256.
int16_t alaw_expand(uint8_t code)
{
    int a = code ^ 0x55;
    int t = (a & 0x0f) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        if (seg > 1) {
            t <<= seg - 1;
        }
    }
    return (int16_t)((a & 0x80) ? t : -t);
}

struct Cs4231aCard {
    IsaDevice dev;
    AudioBackend *audio_be;
    MemoryRegion ioports;
    yavo_irq pic;
    uint32_t regs[16];
    uint8_t dregs[32];
    uint32_t irq;
    uint32_t dma;
    uint32_t port;
    IsaDma *isa_dma;
    // Turns a count of samples into bytes of guest data: 0 for 8-bit mono, 2 for 16-bit stereo.
    // Companded formats count as 8-bit here, although their voice is 16-bit.
    int shift;
    int32_t dma_running;
    // Room in the voice, in bytes of the voice's own format. The callback replaces it, and
    // cs_dma_read reduces it between callbacks.
    int32_t audio_free;
    // Guest bytes played since the last interrupt or start, not samples.
    int32_t transferred;
    int32_t aci_counter;
    AudioOutputVoice *voice;
    // Null for linear formats; otherwise each guest byte becomes one 16-bit sample, so voice bytes
    // are twice the guest bytes.
    const int16_t *tab;
};

#define CS4231A(obj) OBJECT_CHECK(Cs4231aCard, (obj), TYPE_CS4231A)

const uint8_t dregs_reset[32] = {0x00, 0x00, 0x88, 0x88, 0x88, 0x88, 0x80, 0x80, 0x00, 0x08, 0x00,
                                 0x00, 0x8a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0x88, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0xa0, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x00};

void cs_audio_callback(void *opaque, int free)
{
    ((Cs4231aCard *)opaque)->audio_free = free;
}

// Drops the DMA request and silences the voice, but keeps the voice open and leaves dma_running
// untouched.
void stop_playback(Cs4231aCard *s)
{
    IsaDmaClass *k = ISADMA_GET_CLASS(s->isa_dma);
    k->release_DREQ(s->isa_dma, (int)s->dma);
    audio_be_set_active_out(s->audio_be, s->voice, false);
}

// Takes the format value as an argument because a guest write calls it before the register is
// updated. MODE_And_ID and Interface_Configuration are read from dregs and must already be
// current.
void cs_reset_voices(Cs4231aCard *s, uint32_t val)
{
    AudioSettings as;
    int xtal = val & 1;
    as.freq = freqs[xtal][(val >> 1) & 7];
    if (as.freq == -1) {
        error_report("cs4231a: unsupported frequency (val=0x%x)", val);
        goto error;
    }
    as.nchannels = (val & (1 << 4)) ? 2 : 1;
    as.endianness = 0;
    s->tab = nullptr;
    // Without MODE2 only two format bits count, so cases 4 to 7 cannot occur. For 0x50 with MODE2
    // set the selector is 2 and bit 4 is set: 16-bit little-endian stereo, with a shift of 2.
    switch ((val >> 5) & ((s->dregs[MODE_And_ID] & MODE2) ? 7 : 3)) {
    case 0:
        as.fmt = AUDIO_FORMAT_U8;
        s->shift = as.nchannels == 2;
        break;
    case 1:
        s->tab = mulaw_table;
        as.fmt = AUDIO_FORMAT_S16;
        s->shift = as.nchannels == 2;
        break;
    case 6:
        as.endianness = 1;
        as.fmt = AUDIO_FORMAT_S16;
        s->shift = as.nchannels;
        break;
    case 2:
        as.fmt = AUDIO_FORMAT_S16;
        s->shift = as.nchannels;
        break;
    case 7:
    case 4:
        error_report("cs4231a: attempt to use reserved format value (0x%x)", val);
        goto error;
    case 5:
        error_report("cs4231a: ADPCM 4 bit IMA compatible format is not supported");
        goto error;
    case 3:
        s->tab = alaw_table;
        as.fmt = AUDIO_FORMAT_S16;
        s->shift = as.nchannels == 2;
        break;
    }
    s->voice = audio_be_open_out(s->audio_be, s->voice, "cs4231a", s, cs_audio_callback, &as);
    if (s->dregs[Interface_Configuration] & PEN) {
        // A format change during playback only reopens the voice; the request is already held, and
        // the progress towards the next interrupt is kept.
        if (!s->dma_running) {
            ISADMA_GET_CLASS(s->isa_dma)->hold_DREQ(s->isa_dma, (int)s->dma);
            audio_be_set_active_out(s->audio_be, s->voice, true);
            s->transferred = 0;
        }
        s->dma_running = 1;
    } else {
        if (s->dma_running) {
            stop_playback(s);
        }
        s->dma_running = 0;
    }
    return;
error:
    if (s->dma_running) {
        stop_playback(s);
    }
}

uint64_t cs_read(void *opaque, hwaddr addr, unsigned)
{
    Cs4231aCard *s = (Cs4231aCard *)opaque;
    switch (addr) {
    case Index_Address:
        return s->regs[Index_Address] & ~0x80u;
    case Index_Data: {
        uint32_t idx = s->regs[Index_Address] & ((s->dregs[MODE_And_ID] & MODE2) ? 0x1f : 0x0f);
        uint32_t ret = s->dregs[idx];
        // Calibration is reported as in progress for as many reads as aci_counter holds, so a
        // guest polling this register sees the bit once and then sees it clear.
        if (idx == Error_Status_And_Initialization && s->aci_counter) {
            ret |= 1 << 5;
            s->aci_counter--;
        }
        return ret;
    }
    default:
        return s->regs[addr & 3];
    }
}

void cs_write(void *opaque, hwaddr addr, uint64_t val64, unsigned)
{
    Cs4231aCard *s = (Cs4231aCard *)opaque;
    uint32_t val = (uint32_t)val64 & 0xff;
    switch (addr) {
    case Index_Address:
        // Only the step of MCE from clear to set arms the calibration report. Reset leaves MCE
        // set, so the guest has to clear it first.
        if (!(s->regs[Index_Address] & MCE) && (val & MCE) && (s->dregs[Interface_Configuration] & CAL_MASK)) {
            s->aci_counter = 1;
        }
        s->regs[Index_Address] = val & ~0x80u;
        break;
    case Index_Data: {
        uint32_t iaddr = s->regs[Index_Address] & ((s->dregs[MODE_And_ID] & MODE2) ? 0x1f : 0x0f);
        switch (iaddr) {
        case RESERVED:
        case RESERVED_2:
        case RESERVED_3:
            warn_report("cs4231a: attempt to write 0x%x to reserved indirect register %d", val, iaddr);
            break;
        case FS_And_Playback_Data_Format:
            if (s->regs[Index_Address] & MCE) {
                cs_reset_voices(s, val);
            } else if (s->dregs[Alternate_Feature_Status] & PI) {
                // The clock and rate bits keep their stored value and only the upper bits change:
                // with 0x0b stored, writing 0x50 gives 0x5b.
                val = (val & ~0x0fu) | (s->dregs[iaddr] & 0x0f);
                cs_reset_voices(s, val);
            } else {
                warn_report("cs4231a: [P]MCE(0x%x, 0x%x) is not set, val=0x%x", s->regs[Index_Address],
                            s->dregs[Alternate_Feature_Status], val);
                break;
            }
            s->dregs[iaddr] = (uint8_t)val;
            break;
        case Interface_Configuration:
            val &= ~(1u << 5);  // the ready bit cannot be set
            // Stored before playback is started, because cs_reset_voices looks for PEN in dregs
            // and would not start anything with the old value.
            s->dregs[iaddr] = (uint8_t)val;
            if (val & PPIO) {
                warn_report("cs4231a: PIO is not supported (0x%x)", val);
                break;
            }
            if (val & PEN) {
                if (!s->dma_running) {
                    cs_reset_voices(s, s->dregs[FS_And_Playback_Data_Format]);
                }
            } else if (s->dma_running) {
                stop_playback(s);
                s->dma_running = 0;
            }
            break;
        case Error_Status_And_Initialization:
            warn_report("cs4231a: attempt to write to read only register %d", iaddr);
            break;
        case MODE_And_ID:
            // Only MODE2 can be written; the remaining bits keep the value that reset gave them.
            s->dregs[iaddr] = (uint8_t)((s->dregs[iaddr] & ~MODE2) | (val & MODE2));
            break;
        case Alternate_Feature_Enable_I:
            if (val & TE) {
                error_report("cs4231a: timer is not yet supported");
            }
            s->dregs[iaddr] = (uint8_t)val;
            break;
        case Alternate_Feature_Status:
            // Clearing PI here acknowledges the interrupt just as a write to the status port does,
            // so the line and INT have to go down with it.
            if ((s->dregs[iaddr] & PI) && !(val & PI)) {
                yavo_irq_lower(s->pic);
                s->regs[Status] &= ~INT;
            }
            s->dregs[iaddr] = (uint8_t)val;
            break;
        case Version_Chip_ID:
            warn_report("cs4231a: write to Version_Chip_ID register 0x%x", val);
            s->dregs[iaddr] = (uint8_t)val;
            break;
        default:
            s->dregs[iaddr] = (uint8_t)val;
            break;
        }
        break;
    }
    case Status:
        // The value written does not matter: any write to this port acknowledges the interrupt and
        // clears all three flags.
        if (s->regs[Status] & INT) {
            yavo_irq_lower(s->pic);
        }
        s->regs[Status] &= ~INT;
        s->dregs[Alternate_Feature_Status] &= ~(PI | CI | TI);
        break;
    case PIO_Data:
        warn_report("cs4231a: attempt to write value 0x%x to PIO register", val);
        break;
    }
}

const MemoryRegionAccessOps cs_ioport_ops = {
    .read = cs_read,
    .write = cs_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 1, false},
    .impl = {1, 1, false},
};

// Copies up to len guest bytes from the DMA ring to the voice and returns how many were taken. The
// caller must ensure that dma_pos lies within a non-empty ring. A piece never crosses the end:
// with a ring of 4096, position 3840 and len 768, it moves 256 bytes, wraps to 0 and moves 512.
int cs_write_audio(Cs4231aCard *s, int nchan, int dma_pos, int dma_len, int len)
{
    IsaDmaClass *k = ISADMA_GET_CLASS(s->isa_dma);
    uint8_t tmpbuf[4096];
    int16_t linbuf[4096];
    int temp = len, net = 0;
    while (temp) {
        int left = dma_len - dma_pos;
        int to_copy = MIN(temp, MIN(left, (int)sizeof(tmpbuf)));
        int copied = k->read_memory(s->isa_dma, nchan, tmpbuf, dma_pos, to_copy);
        if (copied <= 0) {
            break;
        }
        if (s->tab) {
            for (int i = 0; i < copied; i++) {
                int16_t v = s->tab[tmpbuf[i]];
                linbuf[i] = (int16_t)GUINT16_TO_LE((uint16_t)v);
            }
            // The voice counts bytes of 16-bit samples; halving brings the result back to guest
            // bytes, the unit of temp, dma_pos and the return value.
            copied = (int)audio_be_write(s->audio_be, s->voice, linbuf, (size_t)copied << 1) >> 1;
        } else {
            copied = (int)audio_be_write(s->audio_be, s->voice, tmpbuf, (size_t)copied);
        }
        temp -= copied;
        dma_pos = (dma_pos + copied) % dma_len;
        net += copied;
        if (!copied) {
            break;
        }
    }
    return net;
}

// The DMA controller's handler: it plays what fits and returns the ring position to continue from,
// or the unchanged position when nothing can move.
int cs_dma_read(void *opaque, int nchan, int dma_pos, int dma_len)
{
    Cs4231aCard *s = (Cs4231aCard *)opaque;
    // With interrupts disabled, till stays -1, which the byte count in written can never equal, so
    // no interrupt is raised.
    int copy, till = -1;
    if (s->voice) {
        copy = s->tab ? s->audio_free >> 1 : s->audio_free;
    } else {
        copy = dma_len;
    }
    if (s->dregs[Pin_Control] & IEN) {
        // The guest bytes left before the interrupt. A count of 0x400 in 16-bit stereo is 0x400 <<
        // 2, or 4096 bytes; after 1024 of them, 3072 remain. Capping copy at this makes a transfer
        // stop exactly at the boundary.
        till = (s->dregs[Playback_Lower_Base_Count] | (s->dregs[Playback_Upper_Base_Count] << 8)) << s->shift;
        till -= s->transferred;
        copy = MIN(till, copy);
    }
    // This also protects the modulo operations below and in cs_write_audio from an empty ring.
    if (copy <= 0 || dma_len <= 0 || dma_pos < 0 || dma_pos >= dma_len) {
        return dma_pos;
    }
    int written = cs_write_audio(s, nchan, dma_pos, dma_len, copy);
    dma_pos = (dma_pos + written) % dma_len;
    // Charged in voice bytes, so that further calls before the next callback do not count the same
    // room twice.
    s->audio_free -= written << (s->tab ? 1 : 0);
    if (written == till) {
        s->regs[Status] |= INT;
        s->dregs[Alternate_Feature_Status] |= PI;
        s->transferred = 0;
        yavo_irq_raise(s->pic);
    } else {
        s->transferred += written;
    }
    return dma_pos;
}

void cs4231a_reset(DeviceState *dev)
{
    Cs4231aCard *s = CS4231A(dev);
    s->regs[Index_Address] = 0x40;
    s->regs[Index_Data] = 0x00;
    s->regs[Status] = 0x00;
    s->regs[PIO_Data] = 0x00;
    memcpy(s->dregs, dregs_reset, sizeof(s->dregs));
}

// Runs before the saved fields overwrite the card, while dma_running still tells whether a request
// and a voice have to be stopped.
int cs4231a_pre_load(void *opaque)
{
    Cs4231aCard *s = (Cs4231aCard *)opaque;
    if (s->dma_running) {
        stop_playback(s);
    }
    s->dma_running = 0;
    return 0;
}

int cs4231a_post_load(void *opaque, int)
{
    Cs4231aCard *s = (Cs4231aCard *)opaque;
    if (s->dma_running && (s->dregs[Interface_Configuration] & PEN)) {
        // Cleared so that cs_reset_voices takes its starting branch and holds the request and
        // activates the voice again. It also rebuilds tab and shift, which are not among the saved
        // fields.
        s->dma_running = 0;
        cs_reset_voices(s, s->dregs[FS_And_Playback_Data_Format]);
    }
    return 0;
}

const SavedStateField cs4231a_fields[] = {
    vmstate_field("regs", offsetof(Cs4231aCard, regs), 4, &vmstate_info_uint32, VMS_ARRAY, 0, 16),
    vmstate_field("dregs", offsetof(Cs4231aCard, dregs), 32, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("dma_running", offsetof(Cs4231aCard, dma_running), 4, &vmstate_info_int32),
    vmstate_field("audio_free", offsetof(Cs4231aCard, audio_free), 4, &vmstate_info_int32),
    vmstate_field("transferred", offsetof(Cs4231aCard, transferred), 4, &vmstate_info_int32),
    vmstate_field("aci_counter", offsetof(Cs4231aCard, aci_counter), 4, &vmstate_info_int32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_cs4231a = {
    .name = "cs4231a",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = cs4231a_pre_load,
    .post_load = cs4231a_post_load,
    .fields = cs4231a_fields,
};

void cs4231a_initfn(Object *obj)
{
    Cs4231aCard *s = CS4231A(obj);
    memory_region_init_io(&s->ioports, obj, &cs_ioport_ops, s, "cs4231a", 4);
}

void cs4231a_realizefn(DeviceState *dev, Error **errp)
{
    IsaDevice *d = ISA_DEVICE(dev);
    Cs4231aCard *s = CS4231A(dev);
    IsaBus *bus = isa_bus_from_device(d);
    // The channel is range-checked before the lookup, so a number above 7 ends in the same error
    // as a bus without DMA. The handler and the ports are registered only after all checks have
    // passed.
    s->isa_dma = bus && s->dma <= 7 ? isa_bus_get_dma(bus, (int)s->dma) : nullptr;
    if (!s->isa_dma) {
        error_setg(errp, "ISA controller does not support DMA");
        return;
    }
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    if (s->irq > 15) {
        error_setg(errp, "Invalid IRQ %d (max %d)", s->irq, 15);
        return;
    }
    s->pic = isa_get_irq(d, s->irq);
    ISADMA_GET_CLASS(s->isa_dma)->register_channel(s->isa_dma, (int)s->dma, cs_dma_read, s);
    isa_register_ioport(d, &s->ioports, (uint16_t)s->port);
}

const DeviceProperty cs4231a_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", Cs4231aCard, audio_be),
    DEFINE_PROP_UINT32("iobase", Cs4231aCard, port, 0x534),
    DEFINE_PROP_UINT32("irq", Cs4231aCard, irq, 9),
    DEFINE_PROP_UINT32("dma", Cs4231aCard, dma, 3),
};

void cs4231a_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = cs4231a_realizefn;
    device_class_set_legacy_reset(dc, cs4231a_reset);
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    dc->desc = "Crystal Semiconductor CS4231A";
    dc->vmsd = &vmstate_cs4231a;
    device_class_set_props(dc, cs4231a_properties);
}

const TypeDescriptor cs4231a_info = {
    .name = TYPE_CS4231A,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(Cs4231aCard),
    .instance_init = cs4231a_initfn,
    .class_init = cs4231a_class_initfn,
};

void cs4231a_register_types(void)
{
    // The tables are shared by all cards and filled before the type is registered, so they are
    // complete before a card can exist.
    for (int i = 0; i < 256; i++) {
        mulaw_table[i] = mulaw_expand((uint8_t)i);
        alaw_table[i] = alaw_expand((uint8_t)i);
    }
    type_register_static(&cs4231a_info);
    audio_register_model("cs4231a", "CS4231A", TYPE_CS4231A);
}

}  // namespace

type_init(cs4231a_register_types)
