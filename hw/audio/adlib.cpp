// "adlib": the AdLib card with its Yamaha YM3812 (OPL2) FM synthesis chip,
// emulated in software: nine two-operator channels, four waveforms,
// envelope generators, amplitude modulation and vibrato, the rhythm mode,
// and the chip's two timers. The card synthesises 16-bit mono samples at
// its "freq" rate into a ring and plays them through one voice.
#include <glib.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

#include "audio/audio.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "system/ioport.h"
#include "util/error.h"
#include "util/module.h"

// Emulates an FM synthesis sound card: port writes change oscillator and envelope state, and the
// audio backend's callback later turns that state into samples. An even port latches a register
// number and an odd one writes its value, which OPLWriteReg decodes into steps, table pointers and
// attenuations, so YM3812UpdateOne has little left but additions and lookups. Levels are
// logarithmic: waveform and envelope attenuations are summed, and TL_TABLE turns the sum into an
// amplitude. Chips share the lookup tables, counted by num_lock. Realize creates the chip before
// the voice, and registers the ports last.
#define TYPE_ADLIB "adlib"

namespace {

// ---------------------------------------------------------------------------
// OPL2 chip

constexpr int EG_ENT = 4096;
// 96 dB spread over 4096 steps is about 0.0234 dB a step, so adding 256 steps (6 dB) halves an
// amplitude.
constexpr double EG_STEP = 96.0 / EG_ENT;
constexpr int SIN_ENT = 2048;
// Offset of the negative half of TL_TABLE. It is twice EG_ENT so that a waveform entry (at most
// 4096) plus an audible envelope (at most 4094) stays inside its own half.
constexpr int TL_MAX = EG_ENT * 2;
// Envelope positions are fixed point, with the ENV_CURVE index in the bits above 16: attack covers
// indexes 0 to 4095, decay and release 4096 to 8191, and EG_OFF lands on 8192.
constexpr uint32_t EG_AST = 0, EG_AED = 0x10000000, EG_DST = 0x10000000, EG_DED = 0x20000000, EG_OFF = 0x20000000;
constexpr int ENV_OFF_INDEX = EG_ENT * 2;  // ENV_CURVE entry of an operator that is off

struct OplChip;
// An interval of 0 means that the timer was stopped; otherwise it is the period in seconds.
typedef void (*OplTimerHandler)(void *opaque, int timer, double interval);

// One oscillator with its envelope. Register writes precompute the fields that the sample loop
// reads.
struct OplOperator {
    int32_t TL;
    // TL plus the key scale part, in envelope steps; recomputed by set_ksl_tll when either
    // changes.
    int32_t TLL;
    uint8_t KSR;
    // AR, DR and RR point at the entry for rate * 4 in a rate table, or at RATE_0, and are then
    // indexed by ksr (0 to 15). They must not be null, since calc_fcslot reads through them.
    const int32_t *AR;
    const int32_t *DR;
    int32_t SL;
    const int32_t *RR;
    uint8_t ksl;
    uint8_t ksr;
    uint32_t mul;
    // Phase. Bits 13 to 23 select one of 2048 wave positions, so a cycle is 1 << 24 and higher
    // bits drop out.
    uint32_t Cnt;
    uint32_t Incr;
    // Nonzero holds the level at SL until key-off; zero goes straight from decay to release.
    uint8_t eg_typ;
    uint8_t evm;  // 2 attack, 1 decay, 0 release
    // Current envelope position; evs is added to it for each sample, and reaching eve ends the
    // stage.
    int32_t evc;
    int32_t eve;
    int32_t evs;
    // Steps for attack, decay and release at the current ksr, ready to be copied into evs when a
    // stage begins.
    int32_t evsa, evsd, evsr;
    uint8_t ams;
    uint8_t vib;
    const int32_t *wavetable;
};

struct OplChannel {
    OplOperator SLOT[2];
    uint8_t CON;
    uint8_t FB;
    // Where the first operator's output is added: outd makes it audible, feedback2 makes it
    // modulate the second operator.
    int32_t *connect1;
    // The last two outputs of the first operator, newest first; their sum feeds back into its own
    // phase.
    int32_t op1_out[2];
    // Block in bits 10 to 12 and frequency number in bits 0 to 9, joined from two registers.
    uint32_t block_fnum;
    uint8_t kcode;
    uint32_t fc;
    uint32_t ksl_base;
    uint8_t keyon;
};

struct OplChip {
    int clock;
    int rate;
    double freqbase;
    double TimerBase;
    uint8_t address;
    uint8_t status;
    uint8_t statusmask;
    // Timer periods in units of TimerBase, that is 72 chip clocks.
    uint32_t T[2];
    uint8_t st[2];
    OplChannel *P_CH;
    int max_ch;
    uint8_t rhythm;
    int32_t AR_TABLE[76];
    int32_t DR_TABLE[76];
    uint32_t FN_TABLE[1024];
    const int32_t *ams_table;
    const int32_t *vib_table;
    int32_t amsCnt;
    int32_t amsIncr;
    int32_t vibCnt;
    int32_t vibIncr;
    uint8_t wavesel;
    OplTimerHandler TimerHandler;
    void *TimerParam;
    // Outputs of the current sample, targets of the channels' connections.
    int32_t outd;
    // Modulation for the second operator, cleared at the start of each channel.
    int32_t feedback2;
    uint32_t noise;
};

// Multiples are stored doubled so that one half fits as 1; the division by 2 in FN_TABLE
// compensates.
const int32_t MUL_TABLE[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};
// Key scale attenuation in envelope steps, one row of 16 per block, indexed by the top seven bits
// of block_fnum.
const int32_t KSL_TABLE[8 * 16] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 96, 128, 160, 192, 224, 256,
    0, 0, 0, 0, 0, 96, 160, 224, 256, 320, 352, 384, 416, 448, 480, 512,
    0, 0, 0, 160, 256, 352, 416, 480, 512, 576, 608, 640, 672, 704, 736, 768,
    0, 0, 256, 416, 512, 608, 672, 736, 768, 832, 864, 896, 928, 960, 992, 1024,
    0, 256, 512, 672, 768, 864, 928, 992, 1024, 1088, 1120, 1152, 1184, 1216, 1248, 1280,
    0, 512, 768, 928, 1024, 1120, 1184, 1248, 1280, 1344, 1376, 1408, 1440, 1472, 1504, 1536,
    0, 768, 1024, 1184, 1280, 1376, 1440, 1504, 1536, 1600, 1632, 1664, 1696, 1728, 1760, 1792,
};
// Stands in for a rate of 0: the step is 0 for any ksr, so the envelope stands still.
const int32_t RATE_0[16] = {};
// Maps a register offset to channel * 2 + operator; -1 marks offsets without an operator. Offset 3
// gives 1, the second operator of channel 0, and offset 8 gives 6, the first of channel 3.
const int8_t slot_array[32] = {0, 2, 4, 1, 3, 5, -1, -1, 6, 8, 10, 7, 9, 11, -1, -1,
                               12, 14, 16, 13, 15, 17, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

int32_t SL_TABLE[16];
int32_t *TL_TABLE;
int32_t *SIN_TABLE;  // 4 waveforms of SIN_ENT positions in TL_TABLE
int32_t *ENV_CURVE;
int32_t *AMS_TABLE;
int32_t *VIB_TABLE;
// Number of live chips using the shared tables. They are built when it is 0 and freed when it
// returns to 0.
int num_lock;

// Allocates and fills the shared tables. If any allocation fails, all are released and the
// pointers cleared, so a later attempt starts afresh.
bool OPLOpenTable(void)
{
    TL_TABLE = (int32_t *)g_try_malloc0(TL_MAX * 2 * sizeof(int32_t));
    SIN_TABLE = (int32_t *)g_try_malloc0(SIN_ENT * 4 * sizeof(int32_t));
    ENV_CURVE = (int32_t *)g_try_malloc0((2 * EG_ENT + 1) * sizeof(int32_t));
    AMS_TABLE = (int32_t *)g_try_malloc0(2 * 512 * sizeof(int32_t));
    VIB_TABLE = (int32_t *)g_try_malloc0(2 * 512 * sizeof(int32_t));
    if (!TL_TABLE || !SIN_TABLE || !ENV_CURVE || !AMS_TABLE || !VIB_TABLE) {
        g_free(TL_TABLE);
        g_free(SIN_TABLE);
        g_free(ENV_CURVE);
        g_free(AMS_TABLE);
        g_free(VIB_TABLE);
        TL_TABLE = SIN_TABLE = ENV_CURVE = AMS_TABLE = VIB_TABLE = nullptr;
        return false;
    }
    // Entries from 4095 up to TL_MAX keep their zero from the allocation, so sums of attenuations
    // beyond the range read as silence.
    for (int t = 0; t < EG_ENT - 1; t++) {
        double rate = ((1 << 26) - 1) / pow(10, EG_STEP * t / 20);
        TL_TABLE[t] = (int32_t)rate;
        TL_TABLE[TL_MAX + t] = -TL_TABLE[t];
    }
    // The zero crossings have no finite logarithm, so they take the largest attenuation directly
    // and the loop below starts at 1.
    SIN_TABLE[0] = SIN_TABLE[SIN_ENT / 2] = EG_ENT - 1;
    // One quarter wave is computed and mirrored into the other three; the lower half differs by
    // the TL_MAX offset, which selects negated amplitudes.
    for (int s = 1; s <= SIN_ENT / 4; s++) {
        double pom = sin(2 * M_PI * s / SIN_ENT);
        pom = 20 * log10(1 / pom);
        int j = (int)(pom / EG_STEP);
        SIN_TABLE[s] = SIN_TABLE[SIN_ENT / 2 - s] = j;
        SIN_TABLE[SIN_ENT / 2 + s] = SIN_TABLE[SIN_ENT - s] = TL_MAX + j;
    }
    // Derives the other waveforms: positive half then silence, the positive half twice, and the
    // latter with its second and fourth quarters silent. EG_ENT is a silent entry whatever
    // envelope is added.
    for (int s = 0; s < SIN_ENT; s++) {
        SIN_TABLE[SIN_ENT * 1 + s] = s < (SIN_ENT / 2) ? SIN_TABLE[s] : EG_ENT;
        SIN_TABLE[SIN_ENT * 2 + s] = SIN_TABLE[s % (SIN_ENT / 2)];
        SIN_TABLE[SIN_ENT * 3 + s] = (s / (SIN_ENT / 4)) & 1 ? EG_ENT : SIN_TABLE[SIN_ENT * 2 + s];
    }
    for (int i = 0; i < EG_ENT; i++) {
        // Attack falls steeply from 4088 at i = 0 through 15 at the midpoint to 0 at the end,
        // while the decay half is linear in decibels.
        double pom = pow(((double)(EG_ENT - 1 - i) / EG_ENT), 8) * EG_ENT;
        ENV_CURVE[i] = (int32_t)pom;
        ENV_CURVE[EG_ENT + i] = i;
    }
    ENV_CURVE[ENV_OFF_INDEX] = EG_ENT - 1;
    // Two tremolo depths back to back, peaking at 42 and 204 envelope steps (1 and 4.8 dB).
    for (int i = 0; i < 512; i++) {
        double pom = (1.0 + sin(2 * M_PI * i / 512)) / 2;
        AMS_TABLE[i] = (int32_t)((1.0 / EG_STEP) * pom);
        AMS_TABLE[512 + i] = (int32_t)((4.8 / EG_STEP) * pom);
    }
    for (int i = 0; i < 512; i++) {
        double pom = 15.36 * sin(2 * M_PI * i / 512);
        // Factors in 256ths, applied by phase_step. The shallow half runs from 254 to 257, the
        // deep one from 253 to 258.
        VIB_TABLE[i] = (int32_t)(256 + 0.07 * pom);
        VIB_TABLE[512 + i] = (int32_t)(256 + 0.14 * pom);
    }
    for (int n = 0; n < 16; n++) {
        // Sustain levels lie 3 dB apart, as 0x800000 is 128 curve entries. The last value jumps to
        // 31 steps, which is 93 dB.
        SL_TABLE[n] = (int32_t)(0x10000000u + (uint32_t)(n == 15 ? 31 : n) * 0x800000u);
    }
    return true;
}

void OPLCloseTable(void)
{
    g_free(TL_TABLE);
    g_free(SIN_TABLE);
    g_free(ENV_CURVE);
    g_free(AMS_TABLE);
    g_free(VIB_TABLE);
    TL_TABLE = SIN_TABLE = ENV_CURVE = AMS_TABLE = VIB_TABLE = nullptr;
}

// Operator output with attenuation `env` and phase offset `con`.
inline int32_t op_out(const OplOperator *slot, uint32_t env, int32_t con)
{
    // The mask wraps the phase, so a modulator's raw output can be added as the offset; full
    // scale, nearly 1 << 26, shifts it by about four cycles. Callers keep env below EG_ENT - 1 so
    // that the index stays in its half of the table.
    return TL_TABLE[slot->wavetable[((slot->Cnt + (uint32_t)con) >> 13) & (SIN_ENT - 1)] + env];
}

// One envelope step; returns the attenuation without AM.
inline uint32_t opl_env_calc(OplOperator *slot)
{
    // This advances the envelope, so it has to run exactly once per operator and sample, even for
    // silent operators.
    slot->evc += slot->evs;
    if (slot->evc >= slot->eve) {
        switch (slot->evm) {
        case 2:  // attack: to decay
            slot->evm = 1;
            slot->evc = (int32_t)EG_DST;
            slot->eve = slot->SL;
            slot->evs = slot->evsd;
            break;
        case 1:  // decay: to sustain or release
            slot->evc = slot->SL;
            slot->eve = (int32_t)EG_DED;
            if (slot->eg_typ) {
                // The stage stays 1 while the level is held, which is how OPL_KEYOFF knows that a
                // release is still due.
                slot->evs = 0;
            } else {
                slot->evm = 0;
                slot->evs = slot->evsr;
            }
            break;
        case 0:  // release: off
            slot->evc = (int32_t)EG_OFF;
            // The end lies one past the position and the step is 0, so an operator that is off
            // stays there until the next key-on.
            slot->eve = (int32_t)EG_OFF + 1;
            slot->evs = 0;
            break;
        }
    }
    uint32_t idx = (uint32_t)slot->evc >> 16;
    if (idx > (uint32_t)ENV_OFF_INDEX) {
        idx = ENV_OFF_INDEX;
    }
    return (uint32_t)(slot->TLL + ENV_CURVE[idx]);
}

void set_ksl_tll(OplOperator *slot, OplChannel *ch)
{
    // A ksl of 31 shifts any base to 0, which switches key scaling off.
    slot->TLL = slot->TL + (int32_t)(ch->ksl_base >> slot->ksl);
}

// Recomputes what depends on pitch. The step of the stage in progress, evs, is left alone; new
// rates take effect when a stage begins.
void calc_fcslot(OplChannel *ch, OplOperator *slot)
{
    slot->Incr = ch->fc * slot->mul;
    // kcode is 0 to 15, so a shift of 2 narrows the scaling to 0 to 3. With rate 15 the highest
    // index is 60 + 15 = 75, the last entry of the rate tables.
    int ksr = ch->kcode >> slot->KSR;
    if (slot->ksr != ksr) {
        slot->ksr = (uint8_t)ksr;
        slot->evsa = slot->AR[ksr];
        slot->evsd = slot->DR[ksr];
        slot->evsr = slot->RR[ksr];
    }
    set_ksl_tll(slot, ch);
}

void OPL_KEYON(OplOperator *slot)
{
    // Restarting the phase makes a note begin at the same point of the wave.
    slot->Cnt = 0;
    slot->evm = 2;
    slot->evs = slot->evsa;
    slot->evc = (int32_t)EG_AST;
    slot->eve = (int32_t)EG_AED;
}

void OPL_KEYOFF(OplOperator *slot)
{
    // Stage 0 means a release is already running or over, so a second key-off changes nothing.
    if (slot->evm > 0) {
        slot->evm = 0;
        // A position below EG_DST is on the attack curve, whose indexes do not continue into the
        // decay curve, so the release starts at the top of the decay range.
        if (!(slot->evc & (int32_t)EG_DST)) {
            slot->evc = (int32_t)EG_DST;
        }
        slot->eve = (int32_t)EG_DED;
        slot->evs = slot->evsr;
    }
}

// Raises bit 7, the summary flag, once any flag enabled in statusmask is set.
void OPL_STATUS_SET(OplChip *opl, int flag)
{
    opl->status |= (uint8_t)flag;
    if (!(opl->status & 0x80) && (opl->status & opl->statusmask)) {
        opl->status |= 0x80;
    }
}

void OPL_STATUS_RESET(OplChip *opl, int flag)
{
    opl->status &= (uint8_t)~flag;
    if ((opl->status & 0x80) && !(opl->status & opl->statusmask)) {
        opl->status &= 0x7f;
    }
}

void OPL_STATUSMASK_SET(OplChip *opl, int flag)
{
    opl->statusmask = (uint8_t)flag;
    // Flag 0 changes no flag itself; the two calls re-evaluate bit 7 in both directions under the
    // new mask.
    OPL_STATUS_SET(opl, 0);
    OPL_STATUS_RESET(opl, 0);
}

void set_mul(OplChip *opl, int slot, int v)
{
    OplChannel *ch = &opl->P_CH[slot / 2];
    OplOperator *s = &ch->SLOT[slot & 1];
    s->mul = (uint32_t)MUL_TABLE[v & 0x0f];
    s->KSR = (v & 0x10) ? 0 : 2;
    s->eg_typ = (v & 0x20) >> 5;
    s->vib = v & 0x40;
    s->ams = v & 0x80;
    calc_fcslot(ch, s);
}

void set_ksl_tl(OplChip *opl, int slot, int v)
{
    OplChannel *ch = &opl->P_CH[slot / 2];
    OplOperator *s = &ch->SLOT[slot & 1];
    int ksl = v >> 6;
    // Settings 1, 2 and 3 shift the base by 2, 1 and 0: a base of 1792 gives 448, 896 and 1792
    // steps.
    s->ksl = (uint8_t)(ksl ? 3 - ksl : 31);
    s->TL = (v & 0x3f) * 32;  // 0.75 dB steps of 32 envelope steps
    set_ksl_tll(s, ch);
}

void set_ar_dr(OplChip *opl, int slot, int v)
{
    OplChannel *ch = &opl->P_CH[slot / 2];
    OplOperator *s = &ch->SLOT[slot & 1];
    int ar = v >> 4, dr = v & 0x0f;
    s->AR = ar ? &opl->AR_TABLE[ar << 2] : RATE_0;
    s->evsa = s->AR[s->ksr];
    // A rate change reaches a note already in that stage at once, not just the next one.
    if (s->evm == 2) {
        s->evs = s->evsa;
    }
    s->DR = dr ? &opl->DR_TABLE[dr << 2] : RATE_0;
    s->evsd = s->DR[s->ksr];
    if (s->evm == 1) {
        s->evs = s->evsd;
    }
}

void set_sl_rr(OplChip *opl, int slot, int v)
{
    OplChannel *ch = &opl->P_CH[slot / 2];
    OplOperator *s = &ch->SLOT[slot & 1];
    int sl = v >> 4, rr = v & 0x0f;
    s->SL = SL_TABLE[sl];
    if (s->evm == 1) {
        s->eve = s->SL;
    }
    // Release shares the decay table, so equal rate numbers fall equally fast.
    s->RR = &opl->DR_TABLE[rr << 2];
    s->evsr = s->RR[s->ksr];
    if (s->evm == 0) {
        s->evs = s->evsr;
    }
}

void update_freq(OplChannel *ch, uint32_t block_fnum, OplChip *opl)
{
    if (ch->block_fnum == block_fnum) {
        return;
    }
    ch->block_fnum = block_fnum;
    ch->ksl_base = (uint32_t)KSL_TABLE[block_fnum >> 6];
    // At 44100 Hz, block 4 and number 580 give about 669553 >> 3 = 83694. A multiple of 1 (stored
    // as 2) steps 167388 a sample, and with 1 << 24 per cycle that is 440 Hz.
    ch->fc = opl->FN_TABLE[block_fnum & 0x3ff] >> (7 - (block_fnum >> 10));
    ch->kcode = (uint8_t)(block_fnum >> 9);
    calc_fcslot(ch, &ch->SLOT[0]);
    calc_fcslot(ch, &ch->SLOT[1]);
}

void set_timer(OplChip *opl, int c, bool start)
{
    if (opl->TimerHandler) {
        opl->TimerHandler(opl->TimerParam, c, start ? opl->TimerBase * opl->T[c] : 0);
    }
}

void OPLWriteReg(OplChip *opl, int r, int v)
{
    r &= 0xff;
    v &= 0xff;
    switch (r & 0xe0) {
    case 0x00:
        switch (r & 0x1f) {
        case 0x01:
            opl->wavesel = v & 0x20;
            // Turning wave selection off puts all operators back on the sine, and writes to 0xe0
            // and up are ignored until it is on again.
            if (!opl->wavesel) {
                for (int c = 0; c < opl->max_ch; c++) {
                    opl->P_CH[c].SLOT[0].wavetable = &SIN_TABLE[0];
                    opl->P_CH[c].SLOT[1].wavetable = &SIN_TABLE[0];
                }
            }
            return;
        case 0x02:
            // The counter counts up to 256, so 0 is the longest period: 1024 units of about 20
            // microseconds, or 20.6 ms.
            opl->T[0] = (uint32_t)(256 - v) * 4;
            return;
        case 0x03:
            opl->T[1] = (uint32_t)(256 - v) * 16;
            return;
        case 0x04:
            // With bit 7 set the write just clears the flags; its mask and start bits are ignored.
            if (v & 0x80) {
                OPL_STATUS_RESET(opl, 0x7f);
                opl->status = 0;
            } else {
                uint8_t st1 = v & 1, st2 = (v >> 1) & 1;
                OPL_STATUS_RESET(opl, v & 0x78);
                // A set bit in the register masks a timer flag, while statusmask holds enabled
                // ones, hence the inversion.
                OPL_STATUSMASK_SET(opl, ((~v) & 0x78) | 0x01);
                // The handler runs when a start bit changes, so rewriting the same value does not
                // restart a timer.
                if (opl->st[1] != st2) {
                    opl->st[1] = st2;
                    set_timer(opl, 1, st2);
                }
                if (opl->st[0] != st1) {
                    opl->st[0] = st1;
                    set_timer(opl, 0, st1);
                }
            }
            return;
        default:
            return;
        }
    case 0x20: {
        int slot = slot_array[r & 0x1f];
        if (slot >= 0) set_mul(opl, slot, v);
        return;
    }
    case 0x40: {
        int slot = slot_array[r & 0x1f];
        if (slot >= 0) set_ksl_tl(opl, slot, v);
        return;
    }
    case 0x60: {
        int slot = slot_array[r & 0x1f];
        if (slot >= 0) set_ar_dr(opl, slot, v);
        return;
    }
    case 0x80: {
        int slot = slot_array[r & 0x1f];
        if (slot >= 0) set_sl_rr(opl, slot, v);
        return;
    }
    case 0xa0: {
        if (r == 0xbd) {
            // Bits that differ from the last write. A drum is keyed on or off when its bit
            // toggles, so rewriting the register does not retrigger drums that are held.
            uint8_t rkey = opl->rhythm ^ (uint8_t)v;
            opl->ams_table = &AMS_TABLE[(v & 0x80) ? 512 : 0];
            opl->vib_table = &VIB_TABLE[(v & 0x40) ? 512 : 0];
            opl->rhythm = v & 0x3f;
            if (opl->rhythm & 0x20) {
                OplChannel *ch6 = &opl->P_CH[6], *ch7 = &opl->P_CH[7], *ch8 = &opl->P_CH[8];
                if (rkey & 0x10) {  // bass drum
                    if (v & 0x10) {
                        ch6->op1_out[0] = ch6->op1_out[1] = 0;
                        OPL_KEYON(&ch6->SLOT[0]);
                        OPL_KEYON(&ch6->SLOT[1]);
                    } else {
                        OPL_KEYOFF(&ch6->SLOT[0]);
                        OPL_KEYOFF(&ch6->SLOT[1]);
                    }
                }
                if (rkey & 0x08) {  // snare
                    (v & 0x08) ? OPL_KEYON(&ch7->SLOT[1]) : OPL_KEYOFF(&ch7->SLOT[1]);
                }
                if (rkey & 0x04) {  // tom
                    (v & 0x04) ? OPL_KEYON(&ch8->SLOT[0]) : OPL_KEYOFF(&ch8->SLOT[0]);
                }
                if (rkey & 0x02) {  // top cymbal
                    (v & 0x02) ? OPL_KEYON(&ch8->SLOT[1]) : OPL_KEYOFF(&ch8->SLOT[1]);
                }
                if (rkey & 0x01) {  // hi-hat
                    (v & 0x01) ? OPL_KEYON(&ch7->SLOT[0]) : OPL_KEYOFF(&ch7->SLOT[0]);
                }
            }
            return;
        }
        if ((r & 0x0f) > 8) {
            return;
        }
        OplChannel *ch = &opl->P_CH[r & 0x0f];
        uint32_t block_fnum;
        if (!(r & 0x10)) {
            block_fnum = (ch->block_fnum & 0x1f00) | (uint32_t)v;
        } else {
            int keyon = (v >> 5) & 1;
            block_fnum = (((uint32_t)v & 0x1f) << 8) | (ch->block_fnum & 0xff);
            // Acts on a key change only, so new pitch bits can be written to a sounding note
            // without restarting its envelope.
            if (ch->keyon != keyon) {
                if ((ch->keyon = (uint8_t)keyon)) {
                    ch->op1_out[0] = ch->op1_out[1] = 0;
                    OPL_KEYON(&ch->SLOT[0]);
                    OPL_KEYON(&ch->SLOT[1]);
                } else {
                    OPL_KEYOFF(&ch->SLOT[0]);
                    OPL_KEYOFF(&ch->SLOT[1]);
                }
            }
        }
        update_freq(ch, block_fnum, opl);
        return;
    }
    case 0xc0: {
        if ((r & 0x0f) > 8) {
            return;
        }
        OplChannel *ch = &opl->P_CH[r & 0x0f];
        int feedback = (v >> 1) & 7;
        // Becomes a right shift of the summed outputs: setting 7 shifts by 2 (strongest), 1 by 8
        // (weakest), and 0 disables feedback.
        ch->FB = (uint8_t)(feedback ? 9 - feedback : 0);
        ch->CON = v & 1;
        ch->connect1 = ch->CON ? &opl->outd : &opl->feedback2;
        return;
    }
    case 0xe0: {
        int slot = slot_array[r & 0x1f];
        if (slot < 0 || !opl->wavesel) return;
        opl->P_CH[slot / 2].SLOT[slot & 1].wavetable = &SIN_TABLE[(v & 0x03) * SIN_ENT];
        return;
    }
    }
}

void OPLResetChip(OplChip *opl)
{
    opl->status = 0;
    opl->statusmask = 0;
    OPLWriteReg(opl, 0x01, 0);
    OPLWriteReg(opl, 0x02, 0);
    OPLWriteReg(opl, 0x03, 0);
    OPLWriteReg(opl, 0x04, 0);
    // Goes through the normal write path so that derived fields match zeroed registers. The
    // operators are parked at off afterwards, because key-off alone would leave them in release.
    for (int r = 0xff; r >= 0x20; r--) {
        OPLWriteReg(opl, r, 0);
    }
    for (int c = 0; c < opl->max_ch; c++) {
        for (int s = 0; s < 2; s++) {
            OplOperator *slot = &opl->P_CH[c].SLOT[s];
            slot->wavetable = &SIN_TABLE[0];
            slot->evc = (int32_t)EG_OFF;
            slot->eve = (int32_t)EG_OFF + 1;
            slot->evs = 0;
        }
    }
}

OplChip *OPLCreate(int clock, int rate)
{
    // Tables must exist before the reset below, which stores pointers into them.
    if (!num_lock && !OPLOpenTable()) {
        return nullptr;
    }
    OplChip *opl = (OplChip *)g_try_malloc0(sizeof(OplChip));
    OplChannel *ch = (OplChannel *)g_try_malloc0(9 * sizeof(OplChannel));
    if (!opl || !ch) {
        g_free(opl);
        g_free(ch);
        if (!num_lock) {
            OPLCloseTable();
        }
        return nullptr;
    }
    num_lock++;
    opl->P_CH = ch;
    opl->max_ch = 9;
    opl->clock = clock;
    opl->rate = rate;
    // Ratio of the chip's own sample rate (clock / 72) to the output rate; steps are scaled by it
    // so that pitch and timing do not depend on "freq".
    opl->freqbase = rate ? ((double)clock / rate) / 72 : 0;
    opl->TimerBase = 1.0 / ((double)clock / 72.0);
    for (int i = 0; i < 4; i++) {
        opl->AR_TABLE[i] = opl->DR_TABLE[i] = 0;
    }
    for (int i = 4; i <= 60; i++) {
        double r = opl->freqbase * (1.0 + (i & 3) * 0.25) * (1 << ((i >> 2) - 1)) * (1 << 28);
        // The divisors are the lengths of a full sweep at the slowest rate, in chip samples:
        // 141280 / 49716 Hz is 2.84 s for attack and 1956000 about 39 s for decay. Four table
        // entries up, the speed doubles.
        opl->AR_TABLE[i] = (int32_t)(r / 141280);
        opl->DR_TABLE[i] = (int32_t)(r / 1956000);
    }
    opl->DR_TABLE[60] = (int32_t)(opl->freqbase * 16384.0 * (double)(1 << 28) / 1956000);
    for (int i = 60; i < 76; i++) {
        // One step short of the whole attack range: the first sample reaches index 4095, full
        // level, and the second moves on to decay.
        opl->AR_TABLE[i] = 0x0fffffff;
        opl->DR_TABLE[i] = opl->DR_TABLE[60];
    }
    for (int fn = 0; fn < 1024; fn++) {
        opl->FN_TABLE[fn] = (uint32_t)(opl->freqbase * fn * 16 * 128 / 2);
    }
    opl->ams_table = AMS_TABLE;
    opl->vib_table = VIB_TABLE;
    // A full 32-bit count is one pass through the 512-entry table, read by its top nine bits; with
    // this card's clock that is about 3.68 Hz.
    opl->amsIncr = opl->rate ? (int32_t)((double)(1ull << 32) / opl->rate * 3.7 * ((double)opl->clock / 3600000)) : 0;
    opl->vibIncr = opl->rate ? (int32_t)((double)(1ull << 32) / opl->rate * 6.4 * ((double)opl->clock / 3600000)) : 0;
    opl->noise = 1;
    for (int c = 0; c < 9; c++) {
        for (int s = 0; s < 2; s++) {
            ch[c].SLOT[s].AR = ch[c].SLOT[s].DR = ch[c].SLOT[s].RR = RATE_0;
        }
        ch[c].connect1 = &opl->feedback2;
    }
    OPLResetChip(opl);
    opl->status = 0;
    opl->statusmask = 0x79;
    opl->T[0] = 1024;
    opl->T[1] = 4096;
    opl->st[0] = opl->st[1] = 0;
    return opl;
}

void OPLDestroy(OplChip *opl)
{
    g_free(opl->P_CH);
    g_free(opl);
    if (--num_lock == 0) {
        OPLCloseTable();
    }
}

void OPLSetTimerHandler(OplChip *opl, OplTimerHandler handler, void *param)
{
    opl->TimerHandler = handler;
    opl->TimerParam = param;
}

// Returns the summary flag, 1 while an enabled timer flag is pending.
int OPLWrite(OplChip *opl, int a, int v)
{
    if (!(a & 1)) {
        opl->address = (uint8_t)v;
    } else {
        OPLWriteReg(opl, opl->address, v);
    }
    return opl->status >> 7;
}

uint8_t OPLRead(OplChip *opl, int a)
{
    if (!(a & 1)) {
        // Masked flags are hidden from the guest, though they stay set in status.
        return opl->status & (opl->statusmask | 0x80);
    }
    return 0;
}

// Records an expiry, 0x40 for timer 0 and 0x20 for timer 1, and reports the timer as started
// again.
int OPLTimerOver(OplChip *opl, int c)
{
    OPL_STATUS_SET(opl, c ? 0x20 : 0x40);
    set_timer(opl, c, true);
    return opl->status >> 7;
}

// The phase step of an operator for this sample.
inline uint32_t phase_step(const OplOperator *slot, uint32_t step, uint32_t vib)
{
    return slot->vib ? (uint32_t)((uint64_t)step * vib / 256) : step;
}

inline uint32_t attenuation(OplOperator *slot, int32_t ams)
{
    return opl_env_calc(slot) + (slot->ams ? (uint32_t)ams : 0);
}

// Adds one sample of a two-operator channel to outd. In the additive connection feedback2 stays 0,
// so the second operator plays unmodulated.
void opl_calc_ch(OplChip *opl, OplChannel *ch, int32_t ams, uint32_t vib)
{
    opl->feedback2 = 0;
    OplOperator *s = &ch->SLOT[0];
    uint32_t env_out = attenuation(s, ams);
    // At 4095 or more the operator is inaudible; its phase stands still and the lookup is skipped.
    if (env_out < EG_ENT - 1) {
        s->Cnt += phase_step(s, s->Incr, vib);
        if (ch->FB) {
            int32_t feedback1 = (ch->op1_out[0] + ch->op1_out[1]) >> ch->FB;
            ch->op1_out[1] = ch->op1_out[0];
            *ch->connect1 += ch->op1_out[0] = op_out(s, env_out, feedback1);
        } else {
            *ch->connect1 += op_out(s, env_out, 0);
        }
    } else {
        // Zeros are pushed into the history so that old output does not feed back when the
        // operator sounds again.
        ch->op1_out[1] = ch->op1_out[0];
        ch->op1_out[0] = 0;
    }
    s = &ch->SLOT[1];
    env_out = attenuation(s, ams);
    if (env_out < EG_ENT - 1) {
        s->Cnt += phase_step(s, s->Incr, vib);
        opl->outd += op_out(s, env_out, opl->feedback2);
    }
}

// Produces the five drums from channels 6 to 8. Apart from the bass drum they borrow each other's
// phases, so the four operators advance even while their own envelopes are silent.
void opl_calc_rh(OplChip *opl, int32_t ams, uint32_t vib)
{
    OplChannel *ch6 = &opl->P_CH[6], *ch7 = &opl->P_CH[7], *ch8 = &opl->P_CH[8];
    // The bass drum is a channel with connection 0 whatever its register.
    opl->feedback2 = 0;
    OplOperator *s = &ch6->SLOT[0];
    uint32_t env_out = attenuation(s, ams);
    if (env_out < EG_ENT - 1) {
        s->Cnt += phase_step(s, s->Incr, vib);
        if (ch6->FB) {
            int32_t feedback1 = (ch6->op1_out[0] + ch6->op1_out[1]) >> ch6->FB;
            ch6->op1_out[1] = ch6->op1_out[0];
            opl->feedback2 = ch6->op1_out[0] = op_out(s, env_out, feedback1);
        } else {
            opl->feedback2 = op_out(s, env_out, 0);
        }
    } else {
        opl->feedback2 = 0;
        ch6->op1_out[1] = ch6->op1_out[0];
        ch6->op1_out[0] = 0;
    }
    s = &ch6->SLOT[1];
    env_out = attenuation(s, ams);
    if (env_out < EG_ENT - 1) {
        s->Cnt += phase_step(s, s->Incr, vib);
        opl->outd += op_out(s, env_out, opl->feedback2) * 2;
    }
    // One bit of white noise a sample.
    opl->noise = opl->noise * 1103515245u + 12345u;
    // The noise bit becomes 0 or 256 steps, switching an attenuation by 6 dB at random from sample
    // to sample.
    uint32_t whitenoise = ((opl->noise >> 16) & 1) * 256;
    OplOperator *sd = &ch7->SLOT[1], *tom = &ch8->SLOT[0], *tc = &ch8->SLOT[1], *hh = &ch7->SLOT[0];
    uint32_t env_sd = attenuation(sd, ams) + whitenoise;
    uint32_t env_tam = attenuation(tom, ams);
    uint32_t env_top = attenuation(tc, ams);
    uint32_t env_hh = attenuation(hh, ams) + whitenoise;
    hh->Cnt += phase_step(hh, hh->Incr * 2, vib);
    // Steps straight from the channel frequency, leaving the operator's own multiple out; the same
    // goes for the 48-fold step below.
    sd->Cnt += phase_step(sd, ch7->fc * 8, vib);
    tom->Cnt += phase_step(tom, tom->Incr, vib);
    tc->Cnt += phase_step(tc, ch8->fc * 48, vib);
    // A phase offset for the last two drums, not output in itself; its envelope is replaced by the
    // noise.
    int32_t tone8 = op_out(tc, whitenoise, 0);
    if (env_sd < EG_ENT - 1) opl->outd += op_out(hh, env_sd, 0) * 8;
    if (env_tam < EG_ENT - 1) opl->outd += op_out(tom, env_tam, 0) * 2;
    if (env_top < EG_ENT - 1) opl->outd += op_out(sd, env_top, tone8) * 2;
    if (env_hh < EG_ENT - 1) opl->outd += op_out(sd, env_hh, tone8) * 2;
}

// Renders length samples. The rhythm flag is read once per call, as registers do not change during
// it.
void YM3812UpdateOne(OplChip *opl, int16_t *buffer, int length)
{
    int rhythm = opl->rhythm & 0x20;
    for (int i = 0; i < length; i++) {
        opl->amsCnt += opl->amsIncr;
        int32_t ams = opl->ams_table[(uint32_t)opl->amsCnt >> 23];
        opl->vibCnt += opl->vibIncr;
        uint32_t vib = (uint32_t)opl->vib_table[(uint32_t)opl->vibCnt >> 23];
        opl->outd = 0;
        for (int c = 0; c < (rhythm ? 6 : 9); c++) {
            opl_calc_ch(opl, &opl->P_CH[c], ams, vib);
        }
        if (rhythm) {
            opl_calc_rh(opl, ams, vib);
        }
        int32_t data = opl->outd;
        // The limits become -32768 and 32767 after the shift. One operator at full scale gives
        // 8191, so about four fill the range. The sum cannot overflow first: rhythm mode's worst
        // case is 28 times 1 << 26, below 1 << 31.
        data = data < -0x10000000 ? -0x10000000 : data > 0x0fffe000 ? 0x0fffe000 : data;
        buffer[i] = (int16_t)(data >> 13);
    }
}

// ---------------------------------------------------------------------------
// The card

struct AdlibState {
    IsaDevice parent_obj;
    AudioBackend *audio_be;
    uint32_t freq;
    uint32_t port;
    // Nonzero for a timer started and not yet reported as expired.
    int ticking[2];
    int enabled;
    // Set by the first port write; until then the voice stays inactive and the callback does
    // nothing.
    int active;
    // Ring position of the next sample to play; bufpos + left does not exceed samples, so pending
    // data does not wrap.
    int bufpos;
    int16_t *mixbuf;
    AudioOutputVoice *voice;
    // Samples rendered but not yet accepted by the backend.
    int left;
    int samples;
    OplChip *opl;
    PortIoRangeList port_list;
    PortIoRangeList port_list2;
    PortIoRangeList port_list3;
};

#define ADLIB(obj) OBJECT_CHECK(AdlibState, (obj), TYPE_ADLIB)

// Treats a started timer as expired at the next port access, whatever its interval. After 0x21 is
// written to register 4, the next status read gives 0xc0: timer 0's flag plus the summary bit.
void adlib_kill_timers(AdlibState *s)
{
    for (int i = 0; i < 2; i++) {
        if (s->ticking[i]) {
            OPLTimerOver(s->opl, i);
            // Has to follow OPLTimerOver, which sets ticking again through timer_handler; cleared
            // here, a timer expires once per start.
            s->ticking[i] = 0;
        }
    }
}

void adlib_write(void *opaque, uint32_t nport, uint32_t val)
{
    AdlibState *s = (AdlibState *)opaque;
    if (!s->active) {
        s->active = 1;
        audio_be_set_active_out(s->audio_be, s->voice, true);
    }
    // Runs before the write, so a write that starts a timer does not also expire it.
    adlib_kill_timers(s);
    OPLWrite(s->opl, (int)(nport & 3), (int)val);
}

uint32_t adlib_read(void *opaque, uint32_t nport)
{
    AdlibState *s = (AdlibState *)opaque;
    adlib_kill_timers(s);
    return OPLRead(s->opl, (int)(nport & 3));
}

void timer_handler(void *opaque, int c, double interval_sec)
{
    AdlibState *s = (AdlibState *)opaque;
    s->ticking[c] = interval_sec != 0;
}

// Offers samples until the backend takes none and returns how many it took. It works on a copy of
// bufpos; the caller moves the real one by the result.
int write_audio(AdlibState *s, int samples)
{
    int net = 0, pos = s->bufpos;
    while (samples) {
        int nbytes = samples << 1;
        int wbytes = (int)audio_be_write(s->audio_be, s->voice, s->mixbuf + pos, (size_t)nbytes);
        if (!wbytes) {
            break;
        }
        int wsampl = wbytes >> 1;
        samples -= wsampl;
        pos = (pos + wsampl) % s->samples;
        net += wsampl;
    }
    return net;
}

// Called with the free space in bytes. Leftovers are played first, and new samples are rendered
// only once left is 0, so unplayed data is not overwritten.
void adlib_callback(void *opaque, int free)
{
    AdlibState *s = (AdlibState *)opaque;
    int samples = free >> 1;
    if (!(s->active && s->enabled) || !samples) {
        return;
    }
    int to_play = MIN(s->left, samples);
    while (to_play) {
        int written = write_audio(s, to_play);
        if (!written) {
            return;
        }
        s->left -= written;
        s->bufpos = (s->bufpos + written) % s->samples;
        samples -= written;
        to_play -= written;
    }
    // Renders no further than the end of the ring: with 1024 samples, position 1000 and room for
    // 100, it makes 24, and the next call goes on from 0.
    samples = MIN(samples, s->samples - s->bufpos);
    if (!samples) {
        return;
    }
    YM3812UpdateOne(s->opl, s->mixbuf + s->bufpos, samples);
    while (samples) {
        int written = write_audio(s, samples);
        if (!written) {
            // The rest stays in the ring, starting at bufpos, for the next callback.
            s->left = samples;
            return;
        }
        s->bufpos = (s->bufpos + written) % s->samples;
        samples -= written;
    }
}

const PortIoRange adlib_portio_list[] = {
    {0, 4, 1, adlib_read, adlib_write},
    PORTIO_END_OF_LIST(),
};
const PortIoRange adlib_portio_list2[] = {
    {0, 2, 1, adlib_read, adlib_write},
    PORTIO_END_OF_LIST(),
};

void adlib_realizefn(DeviceState *dev, Error **errp)
{
    AdlibState *s = ADLIB(dev);
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    // Zero would give steps of 0 in all tables, so it is refused before the chip is built.
    if (!s->freq || s->freq > 192000) {
        error_setg(errp, "OPLCreate %d failed", (int)s->freq);
        return;
    }
    s->opl = OPLCreate(3579545, (int)s->freq);
    if (!s->opl) {
        error_setg(errp, "OPLCreate %d failed", (int)s->freq);
        return;
    }
    // Set after creation, so the register writes of the reset do not call back into the card.
    OPLSetTimerHandler(s->opl, timer_handler, s);
    s->enabled = 1;
    AudioSettings as = {(int)s->freq, 1, AUDIO_FORMAT_S16, 0};
    s->voice = audio_be_open_out(s->audio_be, s->voice, "adlib", s, adlib_callback, &as);
    if (!s->voice) {
        OPLDestroy(s->opl);
        s->opl = nullptr;
        s->enabled = 0;
        error_setg(errp, "Initializing audio voice failed");
        return;
    }
    // The backend reports bytes; the ring counts 16-bit samples, with 1024 as fallback so that the
    // modulo operations have a divisor.
    s->samples = audio_be_get_buffer_size_out(s->audio_be, s->voice) >> 1;
    if (s->samples <= 0) {
        s->samples = 1024;
    }
    s->mixbuf = g_new0(int16_t, s->samples);
    isa_register_portio_list(ISA_DEVICE(dev), &s->port_list, 0x388, adlib_portio_list, s, "adlib");
    // The same chip answers at 0x388, at iobase and at iobase + 8. The handlers look at the low
    // address bits, so the aliases behave alike when iobase is a multiple of 4.
    isa_register_portio_list(ISA_DEVICE(dev), &s->port_list2, (uint16_t)s->port, adlib_portio_list, s, "adlib");
    isa_register_portio_list(ISA_DEVICE(dev), &s->port_list3, (uint16_t)(s->port + 8), adlib_portio_list2, s,
                             "adlib");
}

const DeviceProperty adlib_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", AdlibState, audio_be),
    DEFINE_PROP_UINT32("iobase", AdlibState, port, 0x220),
    DEFINE_PROP_UINT32("freq", AdlibState, freq, 44100),
};

void adlib_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = adlib_realizefn;
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    dc->desc = "Yamaha YM3812 (OPL2)";
    device_class_set_props(dc, adlib_properties);
}

const TypeDescriptor adlib_info = {
    .name = TYPE_ADLIB,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(AdlibState),
    .class_init = adlib_class_initfn,
};

void adlib_register_types(void)
{
    type_register_static(&adlib_info);
    audio_register_model("adlib", "Yamaha YM3812 (OPL2)", TYPE_ADLIB);
}

}  // namespace

type_init(adlib_register_types)
