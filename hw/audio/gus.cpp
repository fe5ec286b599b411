// "gus": a Gravis UltraSound card with its GF1 synthesiser on the ISA bus.
// 1 MiB of sample memory filled by ISA DMA or port by port, up to 32
// voices of 8- or 16-bit samples with loops, bidirectional play, volume
// ramps and panning, two timers and the card's interrupt sources, all
// mixed in software into one 16-bit stereo voice whose callback also runs
// the timers.
//
// The register area is part of the saved state, so every index into it
// and into sample memory is masked to its range. A DMA transfer moves only
// the bytes the controller delivered (on a 16-bit channel, whole 2-byte
// units of them) and wraps at the end of sample memory.
#include <glib.h>
#include <stddef.h>
#include <stdint.h>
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

// The backend's callback is the engine: gus_callback mixes the voices into mixbuf, hands over what
// the backend takes, and passes the accepted frames as elapsed time to gus_irqgen, which runs the
// timers and raises interrupts. Port accesses work on a register file kept at the end of himem,
// which the mixer, the timers and DMA read and update too. The guest fills sample memory through a
// data port or by DMA, requested in reg_write and served by gus_read_dma. Interrupt sources gather
// in IrqStatus, and the line is lowered once that byte is zero.
#define TYPE_GUS "gus"

namespace {

constexpr uint32_t kMemSize = 1u << 20;
// The 32 bytes between sample memory and registers take the mixer's reads past the end: a 16-bit
// voice at byte offset 0xffffe also reads up to 0x100001 for interpolation. Without the gap it
// would read registers as sound.
constexpr uint32_t kRegOffset = kMemSize + 32;
constexpr uint32_t kHimemSize = kRegOffset + 4096;

// Global registers: byte offsets in the register area.
enum : uint32_t {
    // Each voice has a 32-byte block and uses bytes 0 to 27 of it. The globals below 1024 sit in
    // bytes 28 to 31 of those blocks, such as DramAddr at 92 = 2 * 32 + 28, so a new offset must
    // keep to these gaps or lie past the blocks. The area is saved as raw bytes, so moving an
    // offset changes the meaning of stored states.
    DmaLatch = 30, IrqLatch = 31, RegCtrl = 60, Jumper = 61, DmaStart = 62, DramAddr = 92,
    WaveIrqBits = 124, RampIrqBits = 156, IrqStatus = 220, TimerStatus = 221, TimerData = 222,
    MixCtrl = 223, VoiceSel = 252, RegSel = 253, AdlibStatus = 254, StatusRead = 255,
    DmaCtrl = 285, TimerCtrl = 286, Timer1Count = 287, Timer2Count = 316, SamplingCtrl = 317,
    ResetReg = 318, ActiveVoices = 319, TimerPending = 348, TimerBusy = 350, AdlibCommand = 380,
    AdlibData = 381, SbData = 382, Sb2xE = 383, VoiceIrqSource = 412, DmaLowNibble = 413,
    PortCounter = 1024,
};

struct GusCard;

// The access callbacks get only the offset inside a range, while gus_read and gus_write decode
// full port numbers, so each range carries its base.
struct GusPorts {
    GusCard *s;
    uint32_t base;
    MemoryRegion mr;
};

struct GusCard {
    IsaDevice dev;
    AudioBackend *audio_be;
    uint32_t freq;
    uint32_t iobase;
    uint32_t irq;
    uint32_t dma;
    // pos and left count frames: what the backend has not yet taken from mixbuf starts at pos and
    // is left frames long.
    int32_t pos, left, shift, irqs;
    int16_t *mixbuf;
    uint8_t himem[kHimemSize];
    int32_t samples;
    int32_t mix_frames;  // what mixbuf holds, fixed at realize
    AudioOutputVoice *voice;
    int64_t last_ticks;
    uint32_t timer1_fraction, timer2_fraction;
    yavo_irq pic;
    IsaDma *isa_dma;
    GusPorts ports[4];
};

#define GUS(obj) OBJECT_CHECK(GusCard, (obj), TYPE_GUS)

// These accessors do not check offsets; callers mask voice numbers to 0..31 first. Wider values
// are put together byte by byte, low byte first, so the saved area means the same on any host.
uint8_t *regs(GusCard *s) { return s->himem + kRegOffset; }
uint8_t &rb(GusCard *s, uint32_t o) { return regs(s)[o]; }
uint16_t rw(GusCard *s, uint32_t o) { return (uint16_t)(regs(s)[o] | regs(s)[o + 1] << 8); }
void ww(GusCard *s, uint32_t o, uint16_t v)
{
    regs(s)[o] = (uint8_t)v;
    regs(s)[o + 1] = (uint8_t)(v >> 8);
}
uint32_t rd(GusCard *s, uint32_t o) { return rw(s, o) | (uint32_t)rw(s, o + 2) << 16; }
void wd(GusCard *s, uint32_t o, uint32_t v)
{
    ww(s, o, (uint16_t)v);
    ww(s, o + 2, (uint16_t)(v >> 16));
}

void request_irqs(GusCard *s, int n)
{
    if (n <= 0) return;
    yavo_irq_raise(s->pic);
    // A count the guest never takes back must not overflow.
    s->irqs = s->irqs > INT32_MAX - n ? INT32_MAX : s->irqs + n;
}

// Lowers the line whatever the tally in irqs says. Callers therefore come here only with IrqStatus
// at zero; otherwise a source still pending would lose its interrupt.
void clear_irq(GusCard *s)
{
    yavo_irq_lower(s->pic);
    if (s->irqs > INT32_MIN) s->irqs -= 1;
}

// --- register file ---

uint8_t dma_ctrl_read(GusCard *s)
{
    // Reading acknowledges: a finished transfer, bit 7 of IrqStatus, is reported as bit 6 of the
    // result and then cleared, so a second read no longer shows it. Bit 2 tells the guest that a
    // 16-bit channel is in use.
    uint8_t v = rb(s, DmaCtrl);
    if (s->dma > 3) v |= 0x04;
    rb(s, DmaCtrl) &= (uint8_t)~0x44;
    if (rb(s, IrqStatus) & 0x80) {
        rb(s, IrqStatus) &= 0x7f;
        if (!rb(s, IrqStatus)) clear_irq(s);
        v |= 0x40;
    }
    return v;
}

uint8_t gus_read(GusCard *s, uint32_t port)
{
    wd(s, PortCounter, rd(s, PortCounter) + 1);
    // Dropping bits 4 to 7 makes the decode independent of the base: 0x246 on a card at 0x240 and
    // 0x226 on one at 0x220 both become 0x206.
    switch (port & 0xff0f) {
    case 0x206: return rb(s, IrqStatus);
    case 0x208: return (rb(s, TimerCtrl) & 1) ? rb(s, TimerStatus) : rb(s, AdlibStatus);
    case 0x209:
    case 0x309: return rb(s, AdlibData);
    case 0x20a: return rb(s, AdlibCommand);
    case 0x20c: {
        uint8_t v = rb(s, SbData);
        if (rb(s, StatusRead) & 0x20) rb(s, SbData) ^= 0x80;
        return v;
    }
    case 0x20e:
        if (rb(s, RegCtrl) & 0x80) {
            rb(s, StatusRead) |= 0x80;
            request_irqs(s, 1);
        }
        return rb(s, Sb2xE);
    case 0x20f: return (uint8_t)((rb(s, StatusRead) & 0xf9) | ((rb(s, MixCtrl) & 0x08) >> 2));
    case 0x302: return rb(s, VoiceSel);
    case 0x303: return rb(s, RegSel);
    case 0x304:
    case 0x305: {
        uint8_t sel = rb(s, RegSel);
        bool hi = (port & 0x0f) == 5;
        if (sel >= 0x80 && sel <= 0x8d) {
            uint16_t w = rw(s, 32 * (rb(s, VoiceSel) & 0x1f) + 2 * (sel & 0x0f));
            return hi ? (uint8_t)(w >> 8) : (uint8_t)w;
        }
        switch (sel) {
        case 0x8e: return rb(s, ActiveVoices);
        case 0x8f: return rb(s, VoiceIrqSource);
        case 0x45: return rb(s, TimerCtrl);
        case 0x49: return rb(s, SamplingCtrl) & 0xbf;
        case 0x41: return dma_ctrl_read(s);
        default: return 0xff;
        }
    }
    case 0x307: return s->himem[rd(s, DramAddr) & (kMemSize - 1)];
    default: return 0xff;
    }
}

void timer_ctrl_write(GusCard *s, uint8_t v)
{
    // Besides setting the enables, a write delivers timer expiries that have piled up. gus_irqgen
    // leaves their number in TimerPending and the interrupts already asked for in TimerBusy. While
    // more than one is pending and a timer runs, a write sets the timer status again and takes one
    // off.
    rb(s, TimerCtrl) = v;
    if (!(v & 0x20)) rb(s, TimerStatus) &= 0xe7;
    if (!(v & 0x02)) rb(s, TimerStatus) &= 0xfe;
    if (!(rb(s, TimerStatus) & 0x19)) rb(s, IrqStatus) &= 0xef;
    uint16_t pending = rw(s, TimerPending), busy = rw(s, TimerBusy);
    if (pending > 1 && (rb(s, TimerData) & 3)) {
        if (rb(s, TimerData) & 1) {
            if (!(rb(s, TimerData) & 0x40)) rb(s, TimerStatus) |= 0xc0;
            if (v & 0x04) {
                rb(s, TimerStatus) |= 0x04;
                rb(s, IrqStatus) |= 0x04;
            }
        }
        if (rb(s, TimerData) & 2) {
            if (!(rb(s, TimerData) & 0x20)) rb(s, TimerStatus) |= 0xa0;
            if (v & 0x08) {
                rb(s, TimerStatus) |= 0x02;
                rb(s, IrqStatus) |= 0x08;
            }
        }
        pending--;
        // With pending 3 and busy 3, both drop to 2 and no interrupt is requested, as enough are
        // under way. With pending 3 and busy 1, both become 2 and two more are requested.
        if (busy > 1) {
            busy--;
        } else {
            busy = pending;
            request_irqs(s, pending);
        }
    } else {
        pending = 0;
    }
    ww(s, TimerPending, pending);
    ww(s, TimerBusy, busy);
    if (!(v & 0x04)) {
        rb(s, IrqStatus) &= (uint8_t)~0x04;
        rb(s, TimerStatus) &= (uint8_t)~0x04;
    }
    if (!(v & 0x08)) {
        rb(s, IrqStatus) &= (uint8_t)~0x08;
        rb(s, TimerStatus) &= (uint8_t)~0x02;
    }
    if (!rb(s, IrqStatus)) clear_irq(s);
}

// With bit 0 set the value is only stored and the card runs. With it clear, pending interrupts,
// timers and DMA control are cleared, while sample memory and the voice registers stay. Until bit
// 0 is set again the mixer gives silence and reg_write ignores voice registers. The active voice
// byte 0xcd, masked with 0x1f, is 13, which means 14 voices.
void reset_write(GusCard *s, uint8_t v)
{
    rb(s, ResetReg) = v;
    if (v & 1) return;
    wd(s, WaveIrqBits, 0);
    wd(s, RampIrqBits, 0);
    ww(s, TimerPending, 0);
    ww(s, TimerBusy, 0);
    rb(s, ActiveVoices) = 0xcd;
    rb(s, IrqStatus) = 0;
    rb(s, TimerStatus) = 0;
    rb(s, AdlibData) = 0;
    rb(s, TimerData) = 0;
    rb(s, DmaCtrl) = 0;
    rb(s, TimerCtrl) = 0;
    rb(s, SamplingCtrl) = 0;
    rb(s, ResetReg) = v & 0xf9;
    clear_irq(s);
}

// Register select 0x8F: the lowest pending voice interrupt, wave first.
void voice_irq_ack(GusCard *s)
{
    // Each call retires one voice and leaves its number and kind for a later read of 0x8f: a wave
    // interrupt of voice 3 gives 0x63, a ramp interrupt 0x83, and 0xe8 means none was found.
    // IrqStatus loses the kind's bit only when no voice of that kind is left pending.
    struct {
        uint32_t bits;
        uint32_t ctrl_byte;
        uint8_t status_bit, source;
    } kinds[] = {{WaveIrqBits, 0, 0x20, 0x60}, {RampIrqBits, 26, 0x40, 0x80}};
    auto &k = rd(s, WaveIrqBits) ? kinds[0] : kinds[1];
    uint32_t pending = rd(s, k.bits);
    for (int v = 0; pending && v < 31; v++) {
        if (!(pending & (1u << v))) continue;
        pending &= ~(1u << v);
        wd(s, k.bits, pending);
        rb(s, 32 * v + k.ctrl_byte) &= 0x7f;
        if (!pending) rb(s, IrqStatus) &= (uint8_t)~k.status_bit;
        if (!rb(s, IrqStatus)) clear_irq(s);
        rb(s, VoiceIrqSource) = (uint8_t)(v | k.source);
        return;
    }
    rb(s, VoiceIrqSource) = 0xe8;
}

void reg_write(GusCard *s, bool hi, uint8_t val)
{
    uint8_t sel = rb(s, RegSel);
    // 16-bit registers arrive one byte at a time; this puts the new byte into its half and keeps
    // the other.
    auto word = [&](uint16_t old) {
        return hi ? (uint16_t)((old & 0x00ff) | val << 8) : (uint16_t)((old & 0xff00) | val);
    };
    if (sel <= 0x0d) {
        if (!(rb(s, ResetReg) & 1)) return;
        uint32_t o = 32 * (rb(s, VoiceSel) & 0x1f) + 2 * sel;
        ww(s, o, word(rw(s, o)));
        return;
    }
    switch (sel) {
    case 0x0e: rb(s, ActiveVoices) = val; break;
    case 0x41:
        rb(s, DmaCtrl) = val;
        if (val & 1) ISADMA_GET_CLASS(s->isa_dma)->hold_DREQ(s->isa_dma, (int)s->dma);
        break;
    case 0x42:
        ww(s, DmaStart, word(rw(s, DmaStart)));
        rb(s, DmaLowNibble) &= 0x0f;
        break;
    case 0x43: {
        uint32_t a = rd(s, DramAddr) & 0x00ffffff;
        a = hi ? (a & ~0xff00u) | (uint32_t)val << 8 : (a & ~0xffu) | val;
        wd(s, DramAddr, a);
        break;
    }
    // Register 0x44 supplies the bits above 0x43's sixteen: 0x01 here, then 0x45 and 0x23 as low
    // and high byte of 0x43, give address 0x12345. Four bits are just enough for 1 MiB.
    case 0x44: wd(s, DramAddr, (rd(s, DramAddr) & 0xffff) | (uint32_t)(val & 0x0f) << 16); break;
    case 0x45: timer_ctrl_write(s, val); break;
    case 0x46: rb(s, Timer1Count) = val; break;
    case 0x47: rb(s, Timer2Count) = val; break;
    case 0x49: rb(s, SamplingCtrl) = val; break;
    case 0x4c: reset_write(s, val); break;
    default: break;
    }
}

void gus_write(GusCard *s, uint32_t port, uint8_t val)
{
    wd(s, PortCounter, rd(s, PortCounter) + 1);
    switch (port & 0xff0f) {
    case 0x200: rb(s, MixCtrl) = val; break;
    case 0x206:
        if (rb(s, TimerCtrl) & 0x20) {
            rb(s, TimerStatus) |= 0x08;
            rb(s, IrqStatus) = 0x10;
            request_irqs(s, 1);
        }
        break;
    case 0x208:
    case 0x308: rb(s, AdlibCommand) = val; break;
    case 0x209:
    case 0x309:
        // Command 4 reaches the timers: bits 0 and 1 of the value run them, bits 6 and 5 keep
        // timer 1 and timer 2 expiries out of the top status bits, and bit 7 clears those status
        // bits and leaves TimerData alone. With bit 0 of TimerCtrl set, the value is plain data
        // instead.
        if (rb(s, AdlibCommand) == 4 && !(rb(s, TimerCtrl) & 1)) {
            if (val & 0x80) {
                rb(s, TimerStatus) &= 0x1f;
            } else {
                rb(s, TimerData) = val;
            }
        } else {
            rb(s, AdlibData) = val;
            if (rb(s, TimerCtrl) & 2) {
                rb(s, TimerStatus) |= 0x01;
                rb(s, IrqStatus) = 0x10;
                request_irqs(s, 1);
            }
        }
        break;
    case 0x20a: rb(s, AdlibStatus) = val; break;
    case 0x20b:
        // The low bits of RegCtrl choose what this port reaches. The IRQ and DMA latches are only
        // stored; the line and channel in use come from the device properties.
        switch (rb(s, RegCtrl) & 7) {
        case 0:
            rb(s, (rb(s, MixCtrl) & 0x40) ? IrqLatch : DmaLatch) = val;
            break;
        case 5:
            rb(s, StatusRead) = 0;
            if (!rb(s, IrqStatus)) clear_irq(s);
            break;
        case 6: rb(s, Jumper) = val; break;
        default: break;
        }
        break;
    case 0x20c:
        if (rb(s, TimerCtrl) & 0x20) {
            rb(s, TimerStatus) |= 0x10;
            rb(s, IrqStatus) = 0x10;
            request_irqs(s, 1);
        }
        rb(s, SbData) = val;
        break;
    case 0x20d: rb(s, SbData) = val; break;
    case 0x20e: rb(s, Sb2xE) = val; break;
    case 0x20f: rb(s, RegCtrl) = val; break;
    case 0x302: rb(s, VoiceSel) = val; break;
    case 0x303:
        rb(s, RegSel) = val;
        // The interrupt is retired when 0x8f is selected, not when it is read, so repeated reads
        // agree and the next voice needs a new select.
        if (val == 0x8f) voice_irq_ack(s);
        break;
    case 0x304: reg_write(s, false, val); break;
    case 0x305: reg_write(s, true, val); break;
    case 0x307: s->himem[rd(s, DramAddr) & (kMemSize - 1)] = val; break;
    default: break;
    }
}

uint64_t gus_port_read(void *opaque, hwaddr addr, unsigned)
{
    GusPorts *p = (GusPorts *)opaque;
    return gus_read(p->s, p->base + (uint32_t)addr);
}

void gus_port_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    GusPorts *p = (GusPorts *)opaque;
    gus_write(p->s, p->base + (uint32_t)addr, (uint8_t)val);
}

const MemoryRegionAccessOps gus_port_ops = {
    .read = gus_port_read,
    .write = gus_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 1, false},
    .impl = {1, 1, false},
};

// --- synthesis ---

void gus_mixvoices(GusCard *s, uint32_t f, unsigned n, int16_t *buf)
{
    // Adds n stereo frames of the running voices to buf and moves their registers on by n frames.
    // The wave control vc and ramp control volc share these bits: 0x0100 stopped, 0x0200 stop
    // request, 0x0800 loop, 0x1000 turn round at the limit, 0x2000 interrupt enabled, 0x4000
    // downwards, 0x8000 interrupt pending.
    memset(buf, 0, (size_t)n * 4);
    if (!(rb(s, ResetReg) & 1)) return;
    unsigned last = rb(s, ActiveVoices) & 0x1f;
    uint32_t nvoices = last + 1;
    const uint8_t *mem = s->himem;
    for (unsigned v = 0; v <= last; v++) {
        uint32_t blk = 32 * v;
        uint16_t vc = rw(s, blk + 0), volc = rw(s, blk + 26);
        if (vc & 0x0200) vc |= 0x0100;
        if (volc & 0x0200) volc |= 0x0100;
        ww(s, blk + 0, vc);
        ww(s, blk + 26, volc);
        // A stopped wave whose ramp still runs is mixed on with its held sample. A skipped voice
        // keeps its bits in the two pending masks.
        if ((vc & 0x0100) && (volc & 0x0100)) continue;
        uint32_t b = (uint32_t)rw(s, blk + 20) << 16 | rw(s, blk + 22);
        uint32_t c = (uint32_t)rw(s, blk + 18) << 5;
        // b counts in 1/512 of a sample. A register value of 1024 at 44100 Hz with 14 voices gives
        // 1024 * 7 / 14 = 512, one sample per frame; 28 voices give half that speed. The first
        // product fits 32 bits, since 65535 * 44100 is 2890093500.
        uint32_t step = rw(s, blk + 2) * 44100u / f * 7u / nvoices;
        uint16_t rr = rw(s, blk + 12);
        // Bits 8 to 13 hold the increment, and each step of the top two bits divides it by 8: at
        // 44100 Hz with 14 voices, 0x0100 gives 256 and 0x4100 gives 32.
        uint32_t ramp = (((rr & 0x3f00u) * 2u) >> (3 * (rr >> 14))) * 22050u / f * 14u / nvoices;
        if (vc & 0x4000) step = 0u - step;
        if (volc & 0x4000) ramp = 0u - ramp;
        uint32_t start = (uint32_t)rw(s, blk + 4) << 16 | rw(s, blk + 6);
        uint32_t end = (uint32_t)rw(s, blk + 8) << 16 | rw(s, blk + 10);
        uint32_t ramp_start = (uint32_t)(rw(s, blk + 14) & 0xff00) << 5;
        uint32_t ramp_end = (uint32_t)(rw(s, blk + 16) & 0xff00) << 5;
        int pan = regs(s)[blk + 25] & 0x0f;
        uint32_t bit = 1u << v;
        for (unsigned k = 0; k < n; k++) {
            uint32_t i = (b >> 9) & (kMemSize - 1);
            int32_t a0, a1;
            if (vc & 0x0400) {
                // Doubles the index but keeps bits 18 and 19, so a 16-bit voice stays within its
                // 256 KiB bank: index 0x40001 reads from byte 0x40002.
                uint32_t off = ((i * 2) & 0x3fffe) | (i & 0xc0000);
                a0 = (int16_t)(mem[off] | mem[off + 1] << 8);
                a1 = (int16_t)(mem[off + 2] | mem[off + 3] << 8);
            } else {
                a0 = (int8_t)mem[i] * 256;
                a1 = (int8_t)mem[i + 1] * 256;
            }
            // The shift only sees the 4 exponent bits the 16-bit register holds.
            int64_t vol = (int64_t)((256 + ((c >> 9) & 0xff)) << ((c >> 17) & 0x0f)) >> 9;
            int64_t frac = b & 0x1ff;
            // Interpolates between two samples by the 9 fraction bits. The highest volume is (511
            // << 15) >> 9 = 32704, so after the shift by 16 a single voice peaks at about half of
            // full scale.
            int64_t o = (((a0 * vol) >> 16) * (512 - frac) >> 9) + (((a1 * vol) >> 16) * frac >> 9);
            if (!(volc & 0x0100)) {
                c += ramp;
                bool dec = volc & 0x4000;
                // At its limit the ramp flags an interrupt if enabled, then turns round, jumps to
                // the opposite limit, or stops exactly on the limit. dec was taken before a turn,
                // so it still names the limit that was reached.
                if (dec ? c <= ramp_start : c >= ramp_end) {
                    if (volc & 0x2000) volc |= 0x8000;
                    if (volc & 0x0800) {
                        if (volc & 0x1000) {
                            volc ^= 0x4000;
                            ramp = 0u - ramp;
                        } else {
                            c = dec ? ramp_end : ramp_start;
                        }
                    } else {
                        volc |= 0x0100;
                        c = dec ? ramp_start : ramp_end;
                    }
                }
            }
            if ((volc & 0xa000) == 0xa000) {
                wd(s, RampIrqBits, rd(s, RampIrqBits) | bit);
            } else {
                wd(s, RampIrqBits, rd(s, RampIrqBits) & ~bit);
                volc &= 0x7f00;
            }
            if (!(vc & 0x0100)) {
                b += step;
                bool dec = vc & 0x4000;
                if (dec ? b <= start : b >= end) {
                    if (vc & 0x2000) vc |= 0x8000;
                    if (vc & 0x0800) {
                        if (vc & 0x1000) {
                            vc ^= 0x4000;
                            step = 0u - step;
                        } else {
                            b = dec ? end : start;
                        }
                    } else if (!(volc & 0x0400)) {
                        // Reached only with bit 0x0400 of the ramp control clear. With it set, a
                        // voice that does not loop plays on past its end, while the end interrupt
                        // is still flagged.
                        vc |= 0x0100;
                    }
                }
            }
            if ((vc & 0xa000) == 0xa000) {
                wd(s, WaveIrqBits, rd(s, WaveIrqBits) | bit);
            } else {
                wd(s, WaveIrqBits, rd(s, WaveIrqBits) & ~bit);
                vc &= 0x7f00;
            }
            buf[2 * k] = (int16_t)(uint16_t)(buf[2 * k] + ((o * pan) >> 4));
            buf[2 * k + 1] = (int16_t)(uint16_t)(buf[2 * k + 1] + ((o * (15 - pan)) >> 4));
        }
        // Written back so that the next buffer goes on from here. The volume register has no room
        // for the low 5 bits of c, so that part of a ramp is dropped between buffers.
        ww(s, blk + 20, (uint16_t)(b >> 16));
        ww(s, blk + 22, (uint16_t)b);
        ww(s, blk + 18, (uint16_t)(c >> 5));
        ww(s, blk + 0, vc);
        ww(s, blk + 26, volc);
    }
}

void gus_irqgen(GusCard *s, uint32_t t)
{
    int requested = 0;
    struct {
        uint8_t run, mask_data, status_bits, ctl_bit, tstatus, istatus;
        uint32_t unit, count_reg;
        uint32_t *fraction;
    } timers[] = {{0x01, 0x40, 0xc0, 0x04, 0x04, 0x04, 80, Timer1Count, &s->timer1_fraction},
                  {0x02, 0x20, 0xa0, 0x08, 0x02, 0x08, 320, Timer2Count, &s->timer2_fraction}};
    for (auto &tm : timers) {
        if (!(rb(s, TimerData) & tm.run)) continue;
        // Timer 1 counts in units of 80 microseconds, timer 2 in units of 320. A count register of
        // 0xff gives one unit and 0 gives 256, so the period cannot be zero.
        uint32_t period = tm.unit * (256 - rb(s, tm.count_reg));
        // The remainder is carried to the next call: with a period of 80, a t of 200 gives two
        // expiries and leaves 40, and another 200 then gives three.
        uint64_t total = (uint64_t)t + *tm.fraction;
        uint32_t k = (uint32_t)(total / period);
        *tm.fraction = (uint32_t)(total % period);
        if (!k) continue;
        if (!(rb(s, TimerData) & tm.mask_data)) rb(s, TimerStatus) |= tm.status_bits;
        if (rb(s, TimerCtrl) & tm.ctl_bit) {
            rb(s, TimerStatus) |= tm.tstatus;
            rb(s, IrqStatus) |= tm.istatus;
            ww(s, TimerPending, (uint16_t)(rw(s, TimerPending) + k));
            requested += (int)MIN(k, 0xffffu);
        }
    }
    if (rb(s, ResetReg) & 0x04) {
        if (rd(s, WaveIrqBits)) rb(s, IrqStatus) |= 0x20;
        if (rd(s, RampIrqBits)) rb(s, IrqStatus) |= 0x40;
    }
    // A source the guest has not cleared asks for an interrupt again on each callback, even if no
    // timer expired.
    if (!requested && rb(s, IrqStatus)) requested = 1;
    if (rb(s, IrqStatus)) {
        request_irqs(s, requested);
        ww(s, TimerBusy, (uint16_t)requested);
    }
}

int gus_write_frames(GusCard *s, const int16_t *frames, int n)
{
    return (int)(audio_be_write(s->audio_be, s->voice, frames, (size_t)n * 4) / 4);
}

void gus_callback(void *opaque, int free)
{
    GusCard *s = (GusCard *)opaque;
    int frames = free >> 2;
    int played = 0;
    bool stalled = false;
    // Frames left from the last mix go out first. A new mix is made only once they are all taken,
    // since it would overwrite those still waiting in mixbuf.
    if (s->left > 0 && frames > 0) {
        int n = MIN(frames, s->left);
        int taken = gus_write_frames(s, s->mixbuf + 2 * s->pos, n);
        s->pos += taken;
        s->left -= taken;
        frames -= taken;
        played += taken;
        stalled = taken < n;
    }
    if (!stalled && s->left <= 0 && frames > 0) {
        int n = MIN(frames, s->mix_frames);
        gus_mixvoices(s, s->freq, (unsigned)n, s->mixbuf);
        int taken = gus_write_frames(s, s->mixbuf, n);
        s->pos = taken;
        s->left = n - taken;
        played += taken;
    }
    // Timer time follows the frames the backend accepted, not those mixed: 441 frames at 44100 Hz
    // count as 10000 microseconds.
    gus_irqgen(s, (uint32_t)((uint64_t)played * 1000000 / s->freq));
}

// --- DMA ---

void gus_dma_transferdata(GusCard *s, uint8_t *buf, int count, bool tc)
{
    bool wide = s->dma > 3;
    uint32_t addr = (uint32_t)rw(s, DmaStart) * 16 + (rb(s, DmaLowNibble) & 0x0f);
    // The same bank rule as for 16-bit voices: DmaStart 0x1000 is address 0x10000 and lands at
    // byte 0x20000, where a 16-bit voice looks for index 0x10000.
    if (wide) addr = (addr & 0xc0000) + 2 * (addr & 0x1fff0);
    ww(s, DmaStart, (uint16_t)(rw(s, DmaStart) + count / 16));
    rb(s, DmaLowNibble) = (uint8_t)((rb(s, DmaLowNibble) + count) & 0x0f);
    uint8_t ctl = rb(s, DmaCtrl);
    bool to_system = ctl & 0x02;
    // Bit 7 flips the top bit of samples on their way into the card, turning unsigned data into
    // the signed form the mixer reads: 0x80 becomes 0x00. With bit 6 on a 16-bit channel, only the
    // second, high byte of each pair is flipped.
    uint8_t mask = (ctl & 0x80) && !to_system ? 0x80 : 0;
    int unit = wide ? 2 : 1;
    for (int k = 0; k < count; k++) {
        for (int j = 0; j < unit; j++) {
            uint8_t *sys = buf + k * unit + j;
            uint8_t *card = s->himem + ((addr + (uint32_t)(k * unit + j)) & (kMemSize - 1));
            uint8_t m = (j == 0 && (ctl & 0x40)) ? 0 : mask;
            if (to_system) {
                *sys = *card ^ m;
            } else {
                *card = *sys ^ m;
            }
        }
    }
    // The last block drops the enable bit. With bit 5 set it also raises an interrupt, which the
    // guest acknowledges through dma_ctrl_read.
    if (tc) {
        rb(s, DmaCtrl) &= (uint8_t)~0x01;
        if (rb(s, DmaCtrl) & 0x20) {
            rb(s, IrqStatus) |= 0x80;
            request_irqs(s, 1);
        }
    }
}

int gus_read_dma(void *opaque, int nchan, int pos, int len)
{
    GusCard *s = (GusCard *)opaque;
    IsaDmaClass *k = ISADMA_GET_CLASS(s->isa_dma);
    uint8_t tmp[4096];
    int unit = s->dma > 3 ? 2 : 1;
    while (pos < len) {
        int chunk = MIN(len - pos, (int)sizeof(tmp));
        int got = k->read_memory(s->isa_dma, nchan, tmp, pos, chunk);
        // Without this exit a read that delivers nothing would loop forever. The end of the
        // transfer is then not signalled, but the request line is still released below.
        if (got <= 0) break;
        got = MIN(got, chunk);
        bool last = pos + got >= len;
        gus_dma_transferdata(s, tmp, got / unit, last);
        // Card to system memory: what was read from the card goes back.
        if (rb(s, DmaCtrl) & 0x02) k->write_memory(s->isa_dma, nchan, tmp, pos, got - got % unit);
        pos += got;
    }
    k->release_DREQ(s->isa_dma, nchan);
    return len;
}

// --- device ---

void gus_realize(DeviceState *dev, Error **errp)
{
    GusCard *s = GUS(dev);
    IsaDevice *d = ISA_DEVICE(dev);
    if (!audio_be_check(&s->audio_be, errp)) return;
    if (s->irq > 15) {
        error_setg(errp, "Invalid IRQ %u (max %d)", s->irq, 15);
        return;
    }
    // gus_callback and gus_mixvoices divide by freq, so zero has to be refused here.
    if (!s->freq) {
        error_setg(errp, "Invalid frequency %u", s->freq);
        return;
    }
    IsaBus *bus = isa_bus_from_device(d);
    s->isa_dma = bus && s->dma <= 7 ? isa_bus_get_dma(bus, (int)s->dma) : nullptr;
    if (!s->isa_dma) {
        error_setg(errp, "ISA controller does not support DMA");
        return;
    }
    AudioSettings as = {(int)s->freq, 2, AUDIO_FORMAT_S16, 0};
    s->voice = audio_be_open_out(s->audio_be, nullptr, "gus", s, gus_callback, &as);
    if (!s->voice) {
        error_setg(errp, "No voice");
        return;
    }
    s->shift = 2;
    // Kept at 1 or more so that a mix makes progress. A load overwrites samples but not
    // mix_frames, which lets gus_post_load compare the two.
    s->samples = MAX(audio_be_get_buffer_size_out(s->audio_be, s->voice) / 4, 1);
    s->mix_frames = s->samples;
    s->mixbuf = g_new0(int16_t, 2 * (size_t)s->mix_frames);
    const uint32_t bases[4] = {s->iobase, s->iobase + 6, s->iobase + 0x100, (s->iobase + 0x100) & 0xf00};
    const uint64_t sizes[4] = {1, 10, 8, 2};
    // With the base at 0x200 the last range is the third one already.
    int nranges = bases[3] == bases[2] ? 3 : 4;
    for (int i = 0; i < nranges; i++) {
        GusPorts *p = &s->ports[i];
        p->s = s;
        p->base = bases[i];
        memory_region_init_io(&p->mr, OBJECT(dev), &gus_port_ops, p, "gus", sizes[i]);
        isa_register_ioport(d, &p->mr, (uint16_t)p->base);
    }
    ISADMA_GET_CLASS(s->isa_dma)->register_channel(s->isa_dma, (int)s->dma, gus_read_dma, s);
    s->pic = isa_get_irq(d, s->irq);
    // Comes last, because the callback needs mixbuf and the interrupt line to be in place.
    audio_be_set_active_out(s->audio_be, s->voice, true);
}

void gus_finalize(Object *obj)
{
    GusCard *s = GUS(obj);
    g_free(s->mixbuf);
    s->mixbuf = nullptr;
}

// A loaded state is outside input: the playback position must lie in the
// mix buffer this card made.
bool gus_post_load(void *opaque, int, Error **errp)
{
    GusCard *s = (GusCard *)opaque;
    // Comparing left with mix_frames - pos avoids a sum that loaded values could overflow. With
    // 1024 frames, pos 1000 with left 24 passes and left 25 is refused.
    if (s->samples != s->mix_frames || s->pos < 0 || s->left < 0 ||
        s->pos > s->mix_frames || s->left > s->mix_frames - s->pos) {
        error_setg(errp, "gus: playback position %d+%d outside the mix buffer", s->pos, s->left);
        return false;
    }
    return true;
}

const SavedStateField gus_fields[] = {
    vmstate_field("pos", offsetof(GusCard, pos), 4, &vmstate_info_int32),
    vmstate_field("left", offsetof(GusCard, left), 4, &vmstate_info_int32),
    vmstate_field("shift", offsetof(GusCard, shift), 4, &vmstate_info_int32),
    vmstate_field("irqs", offsetof(GusCard, irqs), 4, &vmstate_info_int32),
    vmstate_field("samples", offsetof(GusCard, samples), 4, &vmstate_info_int32),
    vmstate_field("last_ticks", offsetof(GusCard, last_ticks), 8, &vmstate_info_int64),
    vmstate_field("himem", offsetof(GusCard, himem), kHimemSize, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_gus = {
    .name = "gus",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load_with_error = gus_post_load,
    .fields = gus_fields,
};

// iobase needs the form 0x2X0, because the port decode ignores only bits 4 to 7.
const DeviceProperty gus_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", GusCard, audio_be),
    DEFINE_PROP_UINT32("freq", GusCard, freq, 44100),
    DEFINE_PROP_UINT32("iobase", GusCard, iobase, 0x240),
    DEFINE_PROP_UINT32("irq", GusCard, irq, 7),
    DEFINE_PROP_UINT32("dma", GusCard, dma, 3),
};

void gus_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = gus_realize;
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    dc->desc = "Gravis Ultrasound GF1";
    dc->vmsd = &vmstate_gus;
    device_class_set_props(dc, gus_properties);
}

void gus_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_GUS,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(GusCard),
        .instance_finalize = gus_finalize,
        .class_init = gus_class_init,
    };
    type_register_static(&info);
    audio_register_model("gus", "Gravis Ultrasound GF1", TYPE_GUS);
}

}  // namespace

type_init(gus_register_types)
