// "sb16": the Creative Sound Blaster 16 on the ISA bus. The DSP takes
// commands and parameter bytes on its command port and answers through a
// small reply stack; DMA commands hold the 8-bit or 16-bit ISA DMA channel,
// whose controller calls the card to move sample bytes into the audio
// voice, and every block raises the card's interrupt. The mixer is a
// register file selected through the index port.
#include <errno.h>
#include <glib.h>
#include <stddef.h>
#include <string.h>

#include "audio/audio.h"
#include "hw/core/irq.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/ioport.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

// Turns guest port writes into a playing voice. dsp_write collects a command and its parameters,
// command and complete decode them, and dma_cmd or dma_cmd8 set format, block size and voice
// before control requests DMA. The ISA controller then calls SB_read_DMA, which fills the room
// last reported through SB_audio_callback, counts down left_till_irq and raises the interrupt that
// the guest clears by a status read in dsp_read. Both byte buffers are last-in first-out, so
// replies are pushed backwards and parameters pop from the last one sent.
#define TYPE_SB16 "sb16"

namespace {

// Command 0xe3 sends all of this, and it has to fit in the 50-byte out_data, since dsp_out_data
// drops what does not.
const char e3[] = "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.";  // with its zero byte: 45 bytes

struct Sb16State {
    IsaDevice parent_obj;
    AudioBackend *audio_be;
    yavo_irq pic;
    uint32_t irq;
    uint32_t dma;
    uint32_t hdma;
    uint32_t port;
    uint32_t ver;
    // Controllers of the low and high channel, looked up at realize. use_hdma picks one in
    // control, the channel number picks one in write_audio.
    IsaDma *isa_dma;
    IsaDma *isa_hdma;

    int32_t in_index;
    int32_t out_data_len;
    int32_t fmt_stereo;
    int32_t fmt_signed;
    int32_t fmt_bits;
    uint32_t fmt;
    int32_t dma_auto;
    // Bytes between interrupts, not samples. It is -1 after a reset and 0 while command 0x14 waits
    // for its length, and SB_read_DMA moves nothing for either.
    int32_t block_size;
    int32_t fifo;
    int32_t freq;
    // Rate divisor byte from command 0x40, or -1 when freq is to be used as it stands.
    int32_t time_const;
    int32_t speaker;
    int32_t needed_bytes;
    // Command whose parameters are still being collected, or -1 for none.
    int32_t cmd;
    int32_t use_hdma;
    int32_t highspeed;
    int32_t can_write;
    // Progress of the reset sequence on port 6: 1 means that a following 0 resets the DSP.
    int32_t v2x6;

    uint8_t csp_param;
    uint8_t csp_value;
    uint8_t csp_mode;
    uint8_t csp_regs[256];
    uint8_t csp_index;
    // Register 0x83 is four bytes deep. The two counters below step through it modulo 4, and
    // command 0x04 sets both back to 0.
    uint8_t csp_reg83[4];
    int32_t csp_reg83r;
    int32_t csp_reg83w;

    uint8_t in2_data[10];
    uint8_t out_data[50];
    uint8_t test_reg;
    uint8_t last_read_byte;
    int32_t nzero;
    // Bytes still to play before the next block interrupt; a negative value makes SB_read_DMA
    // start from a full block_size.
    int32_t left_till_irq;
    int32_t dma_running;
    int32_t bytes_per_second;
    // Frame size in bytes minus one, used as a mask: 0 for 8-bit mono, 3 for 16-bit stereo.
    int32_t align;
    int32_t voice_free;
    AudioOutputVoice *voice;
    YAVOTimer aux_ts;
    int32_t mixer_nreg;
    uint8_t mixer_regs[256];
    PortIoRangeList portio_list;
};

#define SB16(obj) OBJECT_CHECK(Sb16State, (obj), TYPE_SB16)

void SB_audio_callback(void *opaque, int free);

int magic_of_irq(int irq)
{
    switch (irq) {
    case 5: return 2;
    case 7: return 4;
    case 9: return 1;
    case 10: return 8;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "bad irq %d\n", irq);
        return 2;
    }
}

// Inverse of magic_of_irq. A value without exactly one of the low four bits set, such as 3, gives
// -1, and the caller then keeps its current line.
int irq_of_magic(int magic)
{
    switch (magic) {
    case 1: return 9;
    case 2: return 5;
    case 4: return 7;
    case 8: return 10;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "bad irq magic %d\n", magic);
        return -1;
    }
}

// Opens or reopens the voice from freq, fmt_stereo and fmt, so callers must set these first. The
// old handle is passed in and replaced by the returned one.
void open_voice(Sb16State *s)
{
    AudioSettings as = {s->freq, 1 << s->fmt_stereo, (AudioFormat)s->fmt, 0};
    s->voice = audio_be_open_out(s->audio_be, s->voice, "sb16", s, SB_audio_callback, &as);
}

// Starts or stops a transfer, changing the DMA request and the voice's active state together.
// use_hdma must already be right, because it selects both the channel and its controller.
// dma_running keeps the state so that sb16_post_load can start the transfer again.
void control(Sb16State *s, int hold)
{
    int dma = s->use_hdma ? (int)s->hdma : (int)s->dma;
    IsaDma *isa_dma = s->use_hdma ? s->isa_hdma : s->isa_dma;
    IsaDmaClass *k = ISADMA_GET_CLASS(isa_dma);
    s->dma_running = hold;
    if (hold) {
        k->hold_DREQ(isa_dma, dma);
        audio_be_set_active_out(s->audio_be, s->voice, true);
    } else {
        k->release_DREQ(isa_dma, dma);
        audio_be_set_active_out(s->audio_be, s->voice, false);
    }
}

// Ends the silence begun by command 0x80: the guest gets its interrupt although no sample bytes
// were moved.
void aux_timer(void *opaque)
{
    Sb16State *s = (Sb16State *)opaque;
    s->can_write = 1;
    yavo_irq_raise(s->pic);
}

void check_align(Sb16State *s)
{
    // A nonzero result means that the block ends inside a frame: 6 bytes with align 3 gives 2.
    // This only logs, and the transfer goes ahead.
    if (s->block_size & s->align) {
        yavo_log_mask(LOG_GUEST_ERROR, "warning: misaligned block size %d, alignment %d\n", s->block_size,
                      s->align + 1);
    }
}

// Starts or resumes a transfer with the settings already in place, for dma_cmd8 and command 0xd4.
// A rate of zero or -1 leaves the voice as it was, yet DMA is still requested.
void continue_dma8(Sb16State *s)
{
    if (s->freq > 0) {
        // Room reported under the earlier settings no longer counts, so nothing moves until the
        // next report.
        s->voice_free = 0;
        open_voice(s);
    }
    control(s, 1);
}

int clamp_rate(int freq)
{
    if (freq < 5000) {
        yavo_log_mask(LOG_GUEST_ERROR, "sampling range too low: %d, increasing to %u\n", freq, 5000u);
        return 5000;
    }
    if (freq > 45000) {
        yavo_log_mask(LOG_GUEST_ERROR, "sampling range too high: %d, decreasing to %u\n", freq, 45000u);
        return 45000;
    }
    return freq;
}

// Starts an 8-bit unsigned transfer for the commands that carry no mode byte; stereo comes from
// bit 1 of mixer register 0x0e instead. Only bit 0 of mask is used, for auto-initialise. A dma_len
// of -1 keeps the block size already set, for example by command 0x48.
void dma_cmd8(Sb16State *s, int mask, int dma_len)
{
    s->fmt = AUDIO_FORMAT_U8;
    s->use_hdma = 0;
    s->fmt_bits = 8;
    s->fmt_signed = 0;
    s->fmt_stereo = (s->mixer_regs[0x0e] & 2) != 0;
    if (s->time_const == -1) {
        if (s->freq <= 0) {
            s->freq = 11025;
        }
    } else {
        // time_const holds one byte, so the divisor is 1 to 256 and not zero. Adding half of it
        // rounds to nearest: 166 gives 90, and 1000045 / 90 is 11111 Hz.
        int tmp = 256 - s->time_const;
        s->freq = clamp_rate((1000000 + (tmp / 2)) / tmp);
    }
    if (dma_len != -1) {
        s->block_size = dma_len << s->fmt_stereo;
    } else {
        // Keep even for stereo.
        s->block_size &= ~s->fmt_stereo;
    }
    // In stereo the rate so far covers both channels, so it is halved to frames per second: time
    // constant 211 gives 22222, then 11111.
    s->freq >>= s->fmt_stereo;
    s->left_till_irq = s->block_size;
    s->bytes_per_second = s->freq << s->fmt_stereo;
    s->dma_auto = (mask & 1) != 0;
    s->align = (1 << s->fmt_stereo) - 1;
    check_align(s);
    continue_dma8(s);
    s->speaker = 1;
}

// Starts a transfer for commands 0xb0 to 0xcf, which carry their own format. 0xb0 to 0xbf are
// 16-bit on the high channel, the rest 8-bit on the low one. Bit 2 of cmd is auto-initialise; d0
// holds the sign in bit 4 and stereo in bit 5.
void dma_cmd(Sb16State *s, uint8_t cmd, uint8_t d0, int dma_len)
{
    s->use_hdma = cmd < 0xc0;
    s->fifo = (cmd >> 1) & 1;
    s->dma_auto = (cmd >> 2) & 1;
    s->fmt_signed = (d0 >> 4) & 1;
    s->fmt_stereo = (d0 >> 5) & 1;
    s->fmt_bits = (cmd & 0xf0) == 0xb0 ? 16 : 8;
    // A pending time constant wins over freq and is used up here, so later commands work from the
    // resulting rate.
    if (s->time_const != -1) {
        int tmp = 256 - s->time_const;
        s->freq = (1000000 + (tmp / 2)) / tmp;
        s->time_const = -1;
    }
    // The length arrives as a count less one, and 16-bit samples double it: 1599 becomes 1600
    // bytes in 8-bit mode and 3200 in 16-bit mode.
    s->block_size = dma_len + 1;
    s->block_size <<= (s->fmt_bits == 16);
    if (!s->dma_auto) {
        s->block_size <<= s->fmt_stereo;
    }
    if (s->fmt_bits == 8) {
        s->fmt = s->fmt_signed ? AUDIO_FORMAT_S8 : AUDIO_FORMAT_U8;
    } else {
        s->fmt = s->fmt_signed ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U16;
    }
    s->left_till_irq = s->block_size;
    s->bytes_per_second = (s->freq << s->fmt_stereo) << (s->fmt_bits == 16);
    s->highspeed = 0;
    // 16-bit stereo gives (1 << 2) - 1 = 3, so SB_read_DMA works in whole 4-byte frames.
    s->align = (1 << (s->fmt_stereo + (s->fmt_bits == 16))) - 1;
    check_align(s);
    if (s->freq) {
        s->voice_free = 0;
        open_voice(s);
    }
    control(s, 1);
    s->speaker = 1;
}

// Pushes one reply byte, which will be the next one read. When the stack is full the byte is
// dropped.
void dsp_out_data(Sb16State *s, uint8_t val)
{
    if ((size_t)s->out_data_len < sizeof(s->out_data)) {
        s->out_data[s->out_data_len++] = val;
    }
}

// Pops the parameter sent last. With none left it warns and returns 0, so decoding can go on.
uint8_t dsp_get_data(Sb16State *s)
{
    if (s->in_index) {
        return s->in2_data[--s->in_index];
    }
    warn_report("sb16: buffer underflow");
    return 0;
}

void log_unclear(uint8_t cmd, int n)
{
    yavo_log_mask(LOG_UNIMP, "warning: command 0x%x,%d is not truly understood yet\n", cmd, n);
}

// Handles the first byte of a command. Commands without parameters act at once; the others set
// needed_bytes, and dsp_write calls complete when that many have arrived. cmd is set last, to the
// command if parameters are awaited and to -1 if not.
void command(Sb16State *s, uint8_t cmd)
{
    if (cmd >= 0xb0 && cmd <= 0xcf) {
        if (cmd & 8) {
            yavo_log_mask(LOG_UNIMP, "ADC not yet supported (command 0x%x)\n", cmd);
        }
        s->needed_bytes = 3;
    } else {
        s->needed_bytes = 0;
        switch (cmd) {
        case 0x03:
            dsp_out_data(s, 0x10);
            log_unclear(cmd, 0);
            break;
        case 0x04: s->needed_bytes = 1; log_unclear(cmd, 1); break;
        case 0x05: s->needed_bytes = 2; log_unclear(cmd, 2); break;
        case 0x08: log_unclear(cmd, 0); break;
        case 0x0e: s->needed_bytes = 2; log_unclear(cmd, 2); break;
        case 0x09:
            dsp_out_data(s, 0xf8);
            log_unclear(cmd, 0);
            break;
        case 0x0f: s->needed_bytes = 1; log_unclear(cmd, 1); break;
        case 0x10: s->needed_bytes = 1; log_unclear(cmd, 1); break;
        case 0x14:
            s->needed_bytes = 2;
            s->block_size = 0;
            break;
        case 0x1c: dma_cmd8(s, 1, -1); break;
        case 0x20:
            dsp_out_data(s, 0xff);
            log_unclear(cmd, 0);
            break;
        case 0x35: yavo_log_mask(LOG_UNIMP, "0x35 - MIDI command not implemented\n"); break;
        case 0x40:
            s->freq = -1;
            s->time_const = -1;
            s->needed_bytes = 1;
            break;
        case 0x41:
            s->freq = -1;
            // The time constant has to go, since both DMA paths prefer it over freq and would
            // ignore the rate sent here.
            s->time_const = -1;
            s->needed_bytes = 2;
            break;
        case 0x42:
            s->freq = -1;
            s->time_const = -1;
            s->needed_bytes = 2;
            log_unclear(cmd, 2);
            break;
        case 0x45:
            dsp_out_data(s, 0xaa);
            log_unclear(cmd, 0);
            break;
        case 0x47: break;
        case 0x48: s->needed_bytes = 2; break;
        case 0x74:
            // The two parameter bytes are still collected, and complete discards them, so that
            // they are not taken for commands.
            s->needed_bytes = 2;
            yavo_log_mask(LOG_UNIMP, "0x75 - DMA DAC, 4-bit ADPCM not implemented\n");
            break;
        case 0x75:
            s->needed_bytes = 2;
            yavo_log_mask(LOG_UNIMP, "0x74 - DMA DAC, 4-bit ADPCM Reference not implemented\n");
            break;
        case 0x76:
            s->needed_bytes = 2;
            yavo_log_mask(LOG_UNIMP, "0x74 - DMA DAC, 2.6-bit ADPCM not implemented\n");
            break;
        case 0x77:
            s->needed_bytes = 2;
            yavo_log_mask(LOG_UNIMP, "0x74 - DMA DAC, 2.6-bit ADPCM Reference not implemented\n");
            break;
        case 0x7d:
            yavo_log_mask(LOG_UNIMP, "0x7d - Autio-Initialize DMA DAC, 4-bit ADPCM Reference\n");
            yavo_log_mask(LOG_UNIMP, "not implemented\n");
            break;
        case 0x7f:
            yavo_log_mask(LOG_UNIMP, "0x7d - Autio-Initialize DMA DAC, 2.6-bit ADPCM Reference\n");
            yavo_log_mask(LOG_UNIMP, "not implemented\n");
            break;
        case 0x80: s->needed_bytes = 2; break;
        case 0x90:
        // 0x90 passes 3 and 0x91 passes 2, so only 0x90 repeats its block.
        case 0x91: dma_cmd8(s, ((cmd & 1) == 0) | 2, -1); break;
        case 0xd0: control(s, 0); break;
        case 0xd1: s->speaker = 1; break;
        case 0xd3: s->speaker = 0; break;
        case 0xd4: continue_dma8(s); break;
        case 0xd5: control(s, 0); break;
        case 0xd6: control(s, 1); break;
        case 0xd9:
        // The transfer is not stopped here: SB_read_DMA plays out the current block, raises its
        // interrupt and then releases the channel.
        case 0xda: s->dma_auto = 0; break;
        case 0xe0: s->needed_bytes = 1; break;
        case 0xe1:
            // Low byte pushed first, so the guest reads the high one first: 0x0405 comes out as
            // 0x04, then 0x05.
            dsp_out_data(s, (uint8_t)s->ver);
            dsp_out_data(s, (uint8_t)(s->ver >> 8));
            break;
        case 0xe2: s->needed_bytes = 1; log_unclear(cmd, 1); break;
        case 0xe3:
            // The zero byte goes in first and the first letter last, so the guest reads the text
            // in order and meets the zero at its end.
            for (int i = (int)sizeof(e3) - 1; i >= 0; i--) {
                dsp_out_data(s, (uint8_t)e3[i]);
            }
            break;
        case 0xe4: s->needed_bytes = 1; break;
        case 0xe7: yavo_log_mask(LOG_UNIMP, "Attempt to probe for ESS (0xe7)?\n"); break;
        case 0xe8: dsp_out_data(s, s->test_reg); break;
        case 0xf2:
        case 0xf3:
            dsp_out_data(s, 0xaa);
            // Marks the interrupt as 8-bit (0xf2) or 16-bit (0xf3), so that a read of the matching
            // status port lowers the line.
            s->mixer_regs[0x82] |= (cmd == 0xf2) ? 1 : 2;
            yavo_irq_raise(s->pic);
            break;
        case 0xf9: s->needed_bytes = 1; log_unclear(cmd, 1); break;
        case 0xfa:
        case 0xfc:
            dsp_out_data(s, 0);
            log_unclear(cmd, 0);
            break;
        default:
            yavo_log_mask(LOG_UNIMP, "Unrecognized command 0x%x\n", cmd);
            break;
        }
    }
    s->cmd = s->needed_bytes ? cmd : -1;
}

// For words sent low byte first, as lengths are; the high byte came last and pops first. Bytes
// 0x3f, 0x06 give 0x063f, or 1599.
uint16_t dsp_get_lohi(Sb16State *s)
{
    uint8_t hi = dsp_get_data(s);
    uint8_t lo = dsp_get_data(s);
    return (uint16_t)(hi << 8 | lo);
}

// For words sent high byte first, as rates are: bytes 0x3e, 0x80 give 0x3e80, or 16000 Hz.
uint16_t dsp_get_hilo(Sb16State *s)
{
    uint8_t lo = dsp_get_data(s);
    uint8_t hi = dsp_get_data(s);
    return (uint16_t)(hi << 8 | lo);
}

// Runs a command once its parameters are all in in2_data. Each case pops them in the reverse of
// the order sent. Clearing in_index at the end keeps leftovers from shifting the next command's
// parameters.
void complete(Sb16State *s)
{
    if (s->cmd >= 0xb0 && s->cmd <= 0xcf) {
        int d2 = dsp_get_data(s);
        int d1 = dsp_get_data(s);
        int d0 = dsp_get_data(s);
        if (s->cmd & 8) {
            warn_report("sb16: ADC params cmd = 0x%x d0 = %d, d1 = %d, d2 = %d", s->cmd, d0, d1, d2);
        } else {
            dma_cmd(s, (uint8_t)s->cmd, (uint8_t)d0, d1 + (d2 << 8));
        }
    } else {
        switch (s->cmd) {
        case 0x04:
            s->csp_mode = dsp_get_data(s);
            s->csp_reg83r = 0;
            s->csp_reg83w = 0;
            break;
        case 0x05:
            s->csp_param = dsp_get_data(s);
            s->csp_value = dsp_get_data(s);
            break;
        case 0x0e: {
            // The value was sent after the register number, so it pops first. Successive values
            // for 0x83 go to its four bytes in turn.
            uint8_t d0 = dsp_get_data(s);
            uint8_t d1 = dsp_get_data(s);
            if (d1 == 0x83) {
                s->csp_reg83[s->csp_reg83r % 4] = d0;
                s->csp_reg83r++;
            } else {
                s->csp_regs[d1] = d0;
            }
            break;
        }
        case 0x0f: {
            uint8_t d0 = dsp_get_data(s);
            if (d0 == 0x83) {
                dsp_out_data(s, s->csp_reg83[s->csp_reg83w % 4]);
                s->csp_reg83w++;
            } else {
                dsp_out_data(s, s->csp_regs[d0]);
            }
            break;
        }
        case 0x10:
            warn_report("sb16: cmd 0x10 d0=0x%x", dsp_get_data(s));
            break;
        case 0x14:
            dma_cmd8(s, 0, dsp_get_lohi(s) + 1);
            break;
        case 0x40:
            s->time_const = dsp_get_data(s);
            break;
        case 0x41:
        case 0x42:
            s->freq = clamp_rate(dsp_get_hilo(s));
            break;
        case 0x48:
            s->block_size = dsp_get_lohi(s) + 1;
            break;
        case 0x74:
        case 0x75:
        case 0x76:
        case 0x77:
            dsp_get_data(s);
            dsp_get_data(s);
            break;
        case 0x80: {
            // The silence lasts bytes / freq seconds, and anything under 976562 ns interrupts at
            // once instead of arming the timer. In 8-bit mono at 16000 Hz, 15 samples take 937500
            // ns and interrupt now, while 16 take 1000000 ns and use the timer.
            int samples = dsp_get_lohi(s) + 1;
            int64_t bytes = (int64_t)samples << s->fmt_stereo << (s->fmt_bits == 16);
            int freq = s->freq > 0 ? s->freq : 11025;
            int64_t ticks = (int64_t)((__int128)bytes * 1000000000 / freq);
            if (ticks < 1000000000 / 1024) {
                yavo_irq_raise(s->pic);
            } else {
                timer_mod(&s->aux_ts, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + ticks);
            }
            break;
        }
        case 0xe0: {
            uint8_t d0 = dsp_get_data(s);
            // Unread replies are dropped so that the inverted byte is the only one waiting: 0xaa
            // comes back as 0x55.
            s->out_data_len = 0;
            dsp_out_data(s, (uint8_t)~d0);
            break;
        }
        case 0xe2:
            dsp_get_data(s);
            break;
        case 0xe4:
            s->test_reg = dsp_get_data(s);
            break;
        case 0xf9: {
            uint8_t d0 = dsp_get_data(s);
            switch (d0) {
            case 0x0e: dsp_out_data(s, 0xff); break;
            case 0x0f: dsp_out_data(s, 0x07); break;
            case 0x37: dsp_out_data(s, 0x38); break;
            default: dsp_out_data(s, 0x00); break;
            }
            break;
        }
        default:
            yavo_log_mask(LOG_UNIMP, "complete: unrecognized command 0x%x\n", s->cmd);
            return;
        }
    }
    s->in_index = 0;
    s->cmd = -1;
}

// Falls back to 11025 Hz, 8-bit unsigned mono. The fields are set before the voice is opened
// because open_voice reads them.
void legacy_reset(Sb16State *s)
{
    s->freq = 11025;
    s->fmt_signed = 0;
    s->fmt_bits = 8;
    s->fmt_stereo = 0;
    s->fmt = AUDIO_FORMAT_U8;
    open_voice(s);
}

// Drops unread replies, a half-sent command and the running transfer, then leaves the single reply
// 0xaa for the guest to find. out_data_len has to be cleared before that push, as a full stack
// would swallow it.
void reset(Sb16State *s)
{
    yavo_irq_lower(s->pic);
    // Cutting off an auto-initialise transfer gives one pulse, which leaves the line low.
    if (s->dma_auto) {
        yavo_irq_raise(s->pic);
        yavo_irq_lower(s->pic);
    }
    s->mixer_regs[0x82] = 0;
    s->dma_auto = 0;
    s->in_index = 0;
    s->out_data_len = 0;
    s->left_till_irq = 0;
    s->needed_bytes = 0;
    s->block_size = -1;
    s->nzero = 0;
    s->highspeed = 0;
    s->v2x6 = 0;
    s->cmd = -1;
    dsp_out_data(s, 0xaa);
    s->speaker = 0;
    control(s, 0);
    legacy_reset(s);
}

void dsp_write(void *opaque, uint32_t nport, uint32_t val)
{
    Sb16State *s = (Sb16State *)opaque;
    switch (nport - s->port) {
    case 0x06:
        // A reset takes a 1 (or 3) followed by a 0; a 0 on its own does nothing, and 0xc6 calls
        // off a pending one. 0xb8 and 0x39 reset at once.
        switch (val) {
        case 0x00:
            if (s->v2x6 == 1) {
                reset(s);
            }
            s->v2x6 = 0;
            break;
        case 0x01:
        case 0x03:
            s->v2x6 = 1;
            break;
        case 0xc6:
            s->v2x6 = 0;
            break;
        case 0xb8:
            reset(s);
            break;
        case 0x39:
            reset(s);
            s->v2x6 = 0x39;
            break;
        default:
            s->v2x6 = (int32_t)val;
            break;
        }
        break;
    case 0x0c:
        // Commands and parameters share this port, and needed_bytes alone decides which one a byte
        // is.
        if (s->needed_bytes == 0) {
            command(s, (uint8_t)val);
        } else if (s->in_index == (int32_t)sizeof(s->in2_data)) {
            warn_report("sb16: in data overrun");
        } else {
            s->in2_data[s->in_index++] = (uint8_t)val;
            if (s->in_index == s->needed_bytes) {
                // Cleared before complete runs, so the next byte written counts as a new command.
                s->needed_bytes = 0;
                complete(s);
            }
        }
        break;
    default:
        break;
    }
}

// Reads have side effects: 0x0a consumes a reply, and 0x0e and 0x0f acknowledge the 8-bit and
// 16-bit interrupt. Reading past the last reply returns the previous byte again.
uint32_t dsp_read(void *opaque, uint32_t nport)
{
    Sb16State *s = (Sb16State *)opaque;
    uint32_t iport = nport - s->port;
    switch (iport) {
    case 0x06:
        return 0xff;
    case 0x0a:
        if (s->out_data_len) {
            s->last_read_byte = s->out_data[--s->out_data_len];
            return s->last_read_byte;
        }
        if (s->cmd != -1) {
            warn_report("sb16: empty output buffer for command 0x%x", s->cmd);
        }
        return s->last_read_byte;
    case 0x0c:
        return s->can_write ? 0 : 0x80;
    case 0x0d:
        return 0;
    case 0x0e: {
        uint32_t r = (s->out_data_len && !s->highspeed) ? 0x80 : 0;
        if (s->mixer_regs[0x82] & 1) {
            s->mixer_regs[0x82] &= ~1;
            yavo_irq_lower(s->pic);
        }
        return r;
    }
    case 0x0f:
        if (s->mixer_regs[0x82] & 2) {
            s->mixer_regs[0x82] &= ~2;
            yavo_irq_lower(s->pic);
        }
        return 0xff;
    default:
        warn_report("sb16: dsp_read 0x%x error", nport);
        return 0xff;
    }
}

// Fills 0x00 to 0x7e and 0x83 to 0xff, then sets the defaults. Registers 0x7f to 0x82 are skipped,
// so the interrupt and DMA selects and the interrupt status outlive a mixer reset.
void reset_mixer(Sb16State *s)
{
    memset(s->mixer_regs, 0xff, 0x7f);
    memset(s->mixer_regs + 0x83, 0xff, sizeof(s->mixer_regs) - 0x83);
    s->mixer_regs[0x02] = 4;
    s->mixer_regs[0x06] = 4;
    s->mixer_regs[0x08] = 0;
    s->mixer_regs[0x0a] = 0;
    s->mixer_regs[0x0c] = 0;
    s->mixer_regs[0x0e] = 0;
    s->mixer_regs[0x04] = 0x88;
    s->mixer_regs[0x22] = 0x88;
    s->mixer_regs[0x26] = 0x88;
    for (int i = 0x30; i < 0x48; i++) {
        s->mixer_regs[i] = 0x20;
    }
}

void mixer_write_indexb(void *opaque, uint32_t, uint32_t val)
{
    Sb16State *s = (Sb16State *)opaque;
    s->mixer_nreg = (int32_t)(val & 0xff);
}

// Zero is handled apart because __builtin_ctz is undefined for it; 32 matches no DMA channel.
uint32_t lowest_bit(uint32_t v) { return v ? (uint32_t)__builtin_ctz(v) : 32; }

void mixer_write_datab(void *opaque, uint32_t, uint32_t val)
{
    Sb16State *s = (Sb16State *)opaque;
    val &= 0xff;
    switch (s->mixer_nreg) {
    case 0x00:
        reset_mixer(s);
        break;
    case 0x80: {
        int irq = irq_of_magic((int)val);
        if (irq > 0) {
            s->irq = (uint32_t)irq;
        }
        break;
    }
    case 0x81: {
        // The masks keep bit positions, so each result is a channel number: 0x22 gives 1 and 5.
        uint32_t dma = lowest_bit(val & 0x0f);
        uint32_t hdma = lowest_bit(val & 0xf0);
        if (dma != s->dma || hdma != s->hdma) {
            yavo_log_mask(LOG_UNIMP, "attempt to change DMA 8bit %d(%d), 16bit %d(%d) (val=0x%x)\n", dma, s->dma,
                          hdma, s->hdma, val);
        }
        break;
    }
    case 0x82:
        yavo_log_mask(LOG_GUEST_ERROR, "attempt to write into IRQ status register (val=0x%x)\n", val);
        // Returns rather than breaks, as the store below would overwrite the pending interrupt
        // bits.
        return;
    default:
        break;
    }
    s->mixer_regs[s->mixer_nreg & 0xff] = (uint8_t)val;
}

uint32_t mixer_read(void *opaque, uint32_t)
{
    Sb16State *s = (Sb16State *)opaque;
    return s->mixer_regs[s->mixer_nreg & 0xff];
}

// Copies up to len bytes from the guest's DMA buffer to the voice and returns how many the voice
// took. The buffer is a ring: from position 3000 of 3200, 400 bytes go as 200 up to the end and
// 200 from the start. dma_len must be above zero, which SB_read_DMA checks first.
int write_audio(Sb16State *s, int nchan, int dma_pos, int dma_len, int len)
{
    IsaDma *isa_dma = nchan == (int)s->dma ? s->isa_dma : s->isa_hdma;
    IsaDmaClass *k = ISADMA_GET_CLASS(isa_dma);
    uint8_t tmpbuf[4096];
    int temp = len, net = 0;
    while (temp) {
        int left = dma_len - dma_pos;
        int to_copy = MIN(temp, left);
        to_copy = MIN(to_copy, (int)sizeof(tmpbuf));
        int copied = k->read_memory(isa_dma, nchan, tmpbuf, dma_pos, to_copy);
        if (copied <= 0) {
            break;
        }
        // Only what the voice accepted moves the position, so bytes it refused are read again on a
        // later call.
        copied = (int)audio_be_write(s->audio_be, s->voice, tmpbuf, (size_t)copied);
        temp -= copied;
        dma_pos = (dma_pos + copied) % dma_len;
        net += copied;
        if (!copied) {
            break;
        }
    }
    return net;
}

// Called by the DMA controller to move sample bytes; returns the new position in the guest's
// buffer. Returning dma_pos as given is how it declines to move data.
int SB_read_DMA(void *opaque, int nchan, int dma_pos, int dma_len)
{
    Sb16State *s = (Sb16State *)opaque;
    if (s->block_size <= 0) {
        yavo_log_mask(LOG_GUEST_ERROR, "invalid block size=%d nchan=%d dma_pos=%d dma_len=%d\n", s->block_size, nchan,
                      dma_pos, dma_len);
        return dma_pos;
    }
    if (s->left_till_irq < 0) {
        s->left_till_irq = s->block_size;
    }
    int free;
    if (s->voice) {
        // Rounded down to whole frames: 1023 bytes of room with align 3 become 1020.
        free = s->voice_free & ~s->align;
        if (free <= 0 || !dma_len) {
            return dma_pos;
        }
    } else {
        free = dma_len;
    }
    if (dma_len <= 0 || dma_pos < 0 || dma_pos >= dma_len) {
        return dma_pos;
    }
    int copy = free;
    // A single transfer must end exactly at its block. With auto-initialise the copy may run past
    // the end, and the excess counts against the next block.
    if (s->left_till_irq <= copy && !s->dma_auto) {
        copy = s->left_till_irq;
    }
    int written = write_audio(s, nchan, dma_pos, dma_len, copy);
    dma_pos = (dma_pos + written) % dma_len;
    s->left_till_irq -= written;
    if (s->left_till_irq <= 0) {
        // High channels have bit 2 set in their number, so they mark status value 2 and low ones
        // 1, matching the status ports in dsp_read.
        s->mixer_regs[0x82] |= (nchan & 4) ? 2 : 1;
        yavo_irq_raise(s->pic);
        if (!s->dma_auto) {
            control(s, 0);
            s->speaker = 0;
        }
        // Back into (0, block_size] without a loop that a hostile block
        // size could stretch.
        int64_t left = s->left_till_irq;
        // With 1600-byte blocks, 100 left and 400 written, left is -300; one block is added and
        // 1300 remain. Exactly 0 becomes 1600. One call raises the line once, however many blocks
        // it crossed.
        left += ((-left) / s->block_size + 1) * (int64_t)s->block_size;
        s->left_till_irq = (int32_t)left;
    }
    return dma_pos;
}

void SB_audio_callback(void *opaque, int free)
{
    Sb16State *s = (Sb16State *)opaque;
    s->voice_free = free;
}

// The voice is not part of the saved state, so a present one is closed. If a transfer was running,
// the voice is rebuilt from the loaded rate and format, and control then requests DMA again.
int sb16_post_load(void *opaque, int)
{
    Sb16State *s = (Sb16State *)opaque;
    // Loaded values are outside input: indexes must address the buffers
    // and the format must be one the card plays.
    if ((uint32_t)s->in_index > sizeof(s->in2_data) || (uint32_t)s->out_data_len > sizeof(s->out_data) ||
        s->mixer_nreg < 0 || s->mixer_nreg > 255 || s->fmt > AUDIO_FORMAT_S16 || (uint32_t)s->fmt_stereo > 1) {
        // The unsigned casts turn negative counts into huge ones, so one comparison covers both
        // ends. A count equal to the buffer size passes, as it means full.
        return -EINVAL;
    }
    if (s->voice) {
        audio_be_close_out(s->audio_be, s->voice);
        s->voice = nullptr;
    }
    if (s->dma_running) {
        if (s->freq) {
            s->voice_free = 0;
            open_voice(s);
        }
        control(s, 1);
    }
    return 0;
}

void sb16_initfn(Object *obj)
{
    Sb16State *s = SB16(obj);
    // 0 would look like a command awaiting parameters, and dsp_read would warn about it.
    s->cmd = -1;
}

// Offsets are relative to the base port. The 0xe entry spans two ports, 0xe and 0xf, the two
// interrupt acknowledges.
const PortIoRange sb16_ioport_list[] = {
    {0x4, 1, 1, nullptr, mixer_write_indexb},
    {0x5, 1, 1, mixer_read, mixer_write_datab},
    {0x6, 1, 1, dsp_read, dsp_write},
    {0xa, 1, 1, dsp_read, nullptr},
    {0xc, 1, 1, dsp_read, dsp_write},
    {0xd, 1, 1, dsp_read, nullptr},
    {0xe, 2, 1, dsp_read, nullptr},
    PORTIO_END_OF_LIST(),
};

// All checks come before the ports and DMA handlers are registered, so a refused configuration
// leaves none of them behind.
void sb16_realizefn(DeviceState *dev, Error **errp)
{
    IsaDevice *isadev = ISA_DEVICE(dev);
    Sb16State *s = SB16(dev);
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    if (s->irq > 15) {
        error_setg(errp, "sb16: irq %u is not an ISA interrupt", s->irq);
        return;
    }
    // The split also matters to SB_read_DMA, which tells the two channels apart by bit 2 of their
    // number.
    if (s->dma > 3 || s->hdma < 4 || s->hdma > 7) {
        error_setg(errp, "sb16: DMA channels %u and %u are not an 8-bit and a 16-bit channel", s->dma, s->hdma);
        return;
    }
    IsaBus *bus = isa_bus_from_device(isadev);
    s->isa_hdma = bus ? isa_bus_get_dma(bus, (int)s->hdma) : nullptr;
    s->isa_dma = bus ? isa_bus_get_dma(bus, (int)s->dma) : nullptr;
    if (!s->isa_dma || !s->isa_hdma) {
        error_setg(errp, "ISA controller does not support DMA");
        return;
    }
    s->pic = isa_get_irq(isadev, s->irq);
    // These registers survive the reset_mixer call below. With irq 5 and channels 1 and 5, the
    // first two read 0x02 and 0x22.
    s->mixer_regs[0x80] = (uint8_t)magic_of_irq((int)s->irq);
    s->mixer_regs[0x81] = (uint8_t)((1 << s->dma) | (1 << s->hdma));
    s->mixer_regs[0x82] = 2 << 5;
    s->csp_regs[5] = 1;
    s->csp_regs[9] = 0xf8;
    reset_mixer(s);
    timer_init_ns(&s->aux_ts, YAVO_CLOCK_VIRTUAL, aux_timer, s);
    isa_register_portio_list(isadev, &s->portio_list, (uint16_t)s->port, sb16_ioport_list, s, "sb16");
    ISADMA_GET_CLASS(s->isa_hdma)->register_channel(s->isa_hdma, (int)s->hdma, SB_read_DMA, s);
    ISADMA_GET_CLASS(s->isa_dma)->register_channel(s->isa_dma, (int)s->dma, SB_read_DMA, s);
    s->can_write = 1;
}

#define I32(f) vmstate_field(#f, offsetof(Sb16State, f), 4, &vmstate_info_int32)
#define U8(f) vmstate_field(#f, offsetof(Sb16State, f), 1, &vmstate_info_uint8)
// The null pointer is not followed, since sizeof does not evaluate its operand.
#define BUF(f) vmstate_field(#f, offsetof(Sb16State, f), sizeof(((Sb16State *)0)->f), &vmstate_info_buffer, VMS_BYTES)
// The order and sizes of the entries make up the saved layout, so neither can change under the
// same version_id. The first 20 bytes are filler tied to no field.
const SavedStateField sb16_fields[] = {
    vmstate_field("unused", 0, 20, &vmstate_info_unused_buffer, VMS_BYTES),
    I32(in_index), I32(out_data_len), I32(fmt_stereo), I32(fmt_signed), I32(fmt_bits),
    vmstate_field("fmt", offsetof(Sb16State, fmt), 4, &vmstate_info_uint32),
    I32(dma_auto), I32(block_size), I32(fifo), I32(freq), I32(time_const), I32(speaker), I32(needed_bytes),
    I32(cmd), I32(use_hdma), I32(highspeed), I32(can_write), I32(v2x6),
    U8(csp_param), U8(csp_value), U8(csp_mode), U8(csp_param), BUF(csp_regs), U8(csp_index), BUF(csp_reg83),
    I32(csp_reg83r), I32(csp_reg83w), BUF(in2_data), BUF(out_data), U8(test_reg), U8(last_read_byte),
    I32(nzero), I32(left_till_irq), I32(dma_running), I32(bytes_per_second), I32(align), I32(mixer_nreg),
    BUF(mixer_regs),
    vmstate_end_of_fields(),
};
#undef I32
#undef U8
#undef BUF

const SavedStateDescription vmstate_sb16 = {
    .name = "sb16",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = sb16_post_load,
    .fields = sb16_fields,
};

const DeviceProperty sb16_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", Sb16State, audio_be),
    DEFINE_PROP_UINT32("version", Sb16State, ver, 0x0405),
    DEFINE_PROP_UINT32("iobase", Sb16State, port, 0x220),
    DEFINE_PROP_UINT32("irq", Sb16State, irq, 5),
    DEFINE_PROP_UINT32("dma", Sb16State, dma, 1),
    DEFINE_PROP_UINT32("dma16", Sb16State, hdma, 5),
};

void sb16_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = sb16_realizefn;
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    dc->desc = "Creative Sound Blaster 16";
    dc->vmsd = &vmstate_sb16;
    device_class_set_props(dc, sb16_properties);
}

const TypeDescriptor sb16_info = {
    .name = TYPE_SB16,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(Sb16State),
    .instance_init = sb16_initfn,
    .class_init = sb16_class_initfn,
};

void sb16_register_types(void)
{
    type_register_static(&sb16_info);
    audio_register_model("sb16", "Creative Sound Blaster 16", TYPE_SB16);
}

}  // namespace

type_init(sb16_register_types)
