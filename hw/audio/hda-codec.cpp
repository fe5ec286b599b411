// The HD Audio codecs "hda-output", "hda-duplex" and "hda-micro": a root
// node, an audio function group, a DAC with its output pin and (duplex
// models) an ADC with its input pin. Verbs describe the widget tree and
// set formats, stream numbers and amplifiers; each converter slot moves
// bytes between the controller and an 8 KiB ring on a 1 ms timer of the
// virtual clock, and the audio voice drains or fills the same ring.
#include <errno.h>
#include <glib.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "audio/audio-trace.h"
#include "audio/audio.h"
#include "hw/audio/intel-hda.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"

// Answers codec verbs from constant node tables and paces audio through one ring per converter.
// Init matches the model's table entries to slots; the verb handler then sets a slot's format,
// stream number and gain, and a slot runs while the controller reports its stream number running
// in its direction. Timer and voice callback sit at opposite ends of the ring and share only the
// counters rpos and wpos and the time origin buft_start, which the callback shifts to keep the
// ring about half full. A slot must have its node set and its voice opened before it is started,
// and loading a saved state repeats that order.
#define TYPE_HDA_AUDIO "hda-audio"

namespace {

// Placeholders in the node tables, resolved against the codec in use.
constexpr uint32_t P_ID = 0xfffffff0;
// Both placeholders are compared by value in node_param, so no real parameter in the tables may
// equal them.
constexpr uint32_t P_AMP = 0xfffffff1;
// The two low bytes are both 0x4a = 74 and agree with AMP_STEPS, the divisor hda_audio_set_amp
// uses; change the two together.
constexpr uint32_t AMP_CAPS = 0x80034a4a;
constexpr uint32_t AMP_STEPS = 74;

// Must stay a power of two, because positions are turned into offsets with RING_MASK. The
// callbacks' fill target of 4096 is half of it, and the saved buffer has this size too. At 48 kHz,
// stereo, 16 bit (192000 bytes a second) it holds about 42 ms.
constexpr int RING = 8192;
constexpr int RING_MASK = RING - 1;

// One answer to the get-parameter verb 0xf00: the parameter number and its value, which may be a
// placeholder.
struct HdaCodecParam {
    uint32_t id;
    uint32_t val;
};

// One widget as the guest sees it. The tables are constant and shared by all devices of a model,
// so anything that changes at run time belongs in HdaAudioStream.
struct HdaCodecNode {
    uint32_t nid;
    const char *name;
    const HdaCodecParam *params;
    uint32_t nparams;
    uint32_t config;
    uint32_t pinctl;
    // Node ids returned by verb 0xf02. A node that lists parameter 0x0E must have at least that
    // many entries here; without the parameter the pointer is not read and may be null.
    const uint32_t *conn;
    // Index into HdaAudioState::st. Nodes that are not converters carry 0 as well, which is the
    // DAC's slot.
    uint32_t stindex;
};

// What sets one model apart from another; the init wrappers each pass their own to hda_audio_init.
struct HdaCodecDesc {
    const char *name;
    uint32_t id;  // with mixer emulation; one less without
    const HdaCodecNode *nodes;
    uint32_t nnodes;
};

// Counts the elements of a true array only; given a pointer it would compile and yield a wrong
// count. NODE relies on it, so its p argument must name a table directly.
#define N(a) (uint32_t)(sizeof(a) / sizeof(a[0]))

// Parameter 0x04 packs the first child node and the number of children: 0x00010001 is one child
// starting at node 1, the function group.
const HdaCodecParam root_params[] = {{0x00, P_ID}, {0x01, P_ID}, {0x02, 0x00100101}, {0x04, 0x00010001}};
// Here 0x04 is 0x00020002: nodes 2 and 3. It has to agree with output_nodes, or a guest would look
// for widgets that find_node does not know.
const HdaCodecParam func_params_output[] = {{0x05, 0x00000001}, {0x01, P_ID},       {0x04, 0x00020002},
                                            {0x0A, 0x000201fc}, {0x0B, 0x00000001}, {0x0D, 0},
                                            {0x12, 0},          {0x11, 0},          {0x08, 0x00000808},
                                            {0x0F, 0}};
// Same as the output group except for 0x04, whose 0x00020004 announces nodes 2 to 5. The duplex
// and micro tables both use it.
const HdaCodecParam func_params_duplex[] = {{0x05, 0x00000001}, {0x01, P_ID},       {0x04, 0x00020004},
                                            {0x0A, 0x000201fc}, {0x0B, 0x00000001}, {0x0D, 0},
                                            {0x12, 0},          {0x11, 0},          {0x08, 0x00000808},
                                            {0x0F, 0}};
// Bits 20 to 23 of parameter 0x09 are the widget type, 0 here, which makes hda_audio_init set up
// an output slot.
const HdaCodecParam dac_params[] = {
    {0x09, 0x0000001d}, {0x0A, 0x000201fc}, {0x0B, 0x00000001}, {0x0D, 0}, {0x12, P_AMP}};
const HdaCodecParam out_params[] = {{0x09, 0x00400101}, {0x0C, 0x00000010}, {0x0E, 1}, {0x0D, 0}, {0x12, 0}};
// Type 1 in bits 20 to 23 of 0x09 marks an input converter. Its amplifier is announced under 0x0D,
// where the DAC uses 0x12.
const HdaCodecParam adc_params[] = {{0x09, 0x0010011b}, {0x0E, 1},         {0x0A, 0x000201fc},
                                    {0x0B, 0x00000001}, {0x0D, P_AMP},     {0x12, 0}};
const HdaCodecParam in_params[] = {{0x09, 0x00400001}, {0x0C, 0x00000020}, {0x0D, 0}, {0x12, 0}};
const uint32_t conn_dac[] = {2};
const uint32_t conn_in[] = {5};

#define NODE(id, name, p, cfg, pin, conn, slot) {id, name, p, N(p), cfg, pin, conn, slot}
const HdaCodecNode output_nodes[] = {
    NODE(0, "root", root_params, 0, 0, nullptr, 0),
    NODE(1, "func", func_params_output, 0, 0, nullptr, 0),
    NODE(2, "dac", dac_params, 0, 0, nullptr, 0),
    NODE(3, "out", out_params, 0x00004010, 0x40, conn_dac, 0),
};
const HdaCodecNode duplex_nodes[] = {
    NODE(0, "root", root_params, 0, 0, nullptr, 0),
    NODE(1, "func", func_params_duplex, 0, 0, nullptr, 0),
    NODE(2, "dac", dac_params, 0, 0, nullptr, 0),
    NODE(3, "out", out_params, 0x00004010, 0x40, conn_dac, 0),
    NODE(4, "adc", adc_params, 0, 0, conn_in, 1),
    NODE(5, "in", in_params, 0x00805020, 0x20, nullptr, 0),
};
// Same tree as the duplex model; only the configuration values of the two pins, nodes 3 and 5,
// differ.
const HdaCodecNode micro_nodes[] = {
    NODE(0, "root", root_params, 0, 0, nullptr, 0),
    NODE(1, "func", func_params_duplex, 0, 0, nullptr, 0),
    NODE(2, "dac", dac_params, 0, 0, nullptr, 0),
    NODE(3, "out", out_params, 0x00104010, 0x40, conn_dac, 0),
    NODE(4, "adc", adc_params, 0, 0, conn_in, 1),
    NODE(5, "in", in_params, 0x00a05020, 0x20, nullptr, 0),
};
#undef NODE

const HdaCodecDesc output_desc = {"output", 0x1af40012, output_nodes, N(output_nodes)};
const HdaCodecDesc duplex_desc = {"duplex", 0x1af40022, duplex_nodes, N(duplex_nodes)};
const HdaCodecDesc micro_desc = {"micro", 0x1af40032, micro_nodes, N(micro_nodes)};

struct HdaAudioState;

// One converter slot. It is in use exactly when node is set, which hda_audio_init does; the other
// functions skip or refuse a slot without one.
struct HdaAudioStream {
    HdaAudioState *state;
    const HdaCodecNode *node;
    bool output;
    bool running;
    uint32_t stream;
    uint32_t channel;
    uint32_t format;
    // Register values of 0 to 127, not voice volumes; hda_audio_set_amp does the scaling.
    uint32_t gain_left, gain_right;
    bool mute_left, mute_right;
    AudioSettings settings;
    AudioOutputVoice *out;
    AudioInputVoice *in;
    // Not touched by the ring code; compat_buf and compat_bpos are fields of the saved stream
    // layout.
    uint8_t compat_buf[256];
    uint32_t compat_bpos;
    uint8_t buf[RING];
    // Bytes taken out of and put into the ring since the last start. They grow without wrapping
    // and are masked only to index buf, so wpos - rpos is the fill and a full ring (8192) stays
    // distinct from an empty one (0).
    int64_t rpos;
    int64_t wpos;
    YAVOTimer buft;
    // Virtual time at which the timer's position counts as zero. adjust_pacing moves it to speed
    // the timer side up or slow it down.
    int64_t buft_start;
};

struct HdaAudioState {
    // Must stay the first member, since HDA_AUDIO reaches the whole state from a pointer to this
    // base.
    HdaCodecDevice hda;
    AudioBackend *audio_be;
    const HdaCodecDesc *desc;
    const char *name;
    // The models shown use slot 0 for the DAC and slot 1 for the ADC. The count of 4 is also part
    // of the saved layout in stream_array.
    HdaAudioStream st[4];
    // Last reported state for a stream number whatever its direction, as saved states before
    // version 2 carry it.
    bool running_compat[16];
    // Indexed by direction * 16 + stream number: 0 to 15 are input, 16 to 31 output, so output
    // stream 1 is entry 17.
    bool running_real[32];
    uint32_t debug;
    bool mixer;
};

#define HDA_AUDIO(obj) OBJECT_CHECK(HdaAudioState, (obj), TYPE_HDA_AUDIO)

void dprint(HdaAudioState *a, uint32_t level, const char *fmt, ...) YAVO_PRINTF(3, 4);
// Prints when the debug property is at least level: 1 shows unhandled verbs and life-cycle events,
// 2 adds every verb. The prefix needs a->name, which hda_audio_init sets before its first message.
void dprint(HdaAudioState *a, uint32_t level, const char *fmt, ...)
{
    if (a->debug < level) {
        return;
    }
    fprintf(stderr, "%s: ", a->name);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// For the output model this gives 0x1af40012 with the mixer and 0x1af40011 without.
uint32_t codec_id(HdaAudioState *a) { return a->mixer ? a->desc->id : a->desc->id - 1; }

// Looks a parameter up and resolves placeholders; without the mixer the amplifier capabilities
// read as 0. When the node lacks the parameter it returns false and leaves *val untouched, so
// callers must supply their own default.
bool node_param(HdaAudioState *a, const HdaCodecNode *node, uint32_t id, uint32_t *val)
{
    for (uint32_t i = 0; i < node->nparams; i++) {
        if (node->params[i].id == id) {
            uint32_t v = node->params[i].val;
            if (v == P_ID) {
                v = codec_id(a);
            } else if (v == P_AMP) {
                v = a->mixer ? AMP_CAPS : 0;
            }
            *val = v;
            return true;
        }
    }
    return false;
}

// Returns null for a node id the model does not have; the verb handler then answers with 0.
const HdaCodecNode *find_node(HdaAudioState *a, uint32_t nid)
{
    for (uint32_t i = 0; i < a->desc->nnodes; i++) {
        if (a->desc->nodes[i].nid == nid) {
            return &a->desc->nodes[i];
        }
    }
    return nullptr;
}

const char *fmt2name(AudioFormat fmt)
{
    static const char *const names[] = {"PCM-U8", "PCM-S8", "PCM-U16", "PCM-S16", "PCM-U32", "PCM-S32"};
    // The unsigned cast sends negative values to "?" as well, so one comparison guards both ends
    // of the table.
    return (unsigned)fmt < 6 ? names[fmt] : "?";
}

// Decodes the 16-bit stream format word. 0x0011 gives 48000 Hz, S16, 2 channels; 0x4111 takes the
// 44100 base, divides by 2 and gives 22050 Hz with the same samples.
void hda_codec_parse_fmt(uint32_t format, AudioSettings *as)
{
    // Bit 15 marks a format that is not PCM; the previous settings stay in force.
    if (format & 0x8000) {
        return;
    }
    as->freq = (format & 0x4000) ? 44100 : 48000;
    switch ((format >> 11) & 7) {
    case 1: as->freq *= 2; break;
    case 2: as->freq *= 3; break;
    case 3: as->freq *= 4; break;
    default: break;
    }
    as->freq /= (int)((format >> 8) & 7) + 1;
    // Codes without a case leave as->fmt as the caller passed it in.
    switch ((format >> 4) & 7) {
    case 0: as->fmt = AUDIO_FORMAT_S8; break;
    case 1: as->fmt = AUDIO_FORMAT_S16; break;
    case 4: as->fmt = AUDIO_FORMAT_S32; break;
    default: break;
    }
    as->nchannels = (int)(format & 0x0f) + 1;
}

// ---------------------------------------------------------------------------
// Pacing and data movement

int64_t wanted_pos(HdaAudioStream *st, int64_t now)
{
    if (now <= st->buft_start) {
        return 0;
    }
    int64_t bps = 2 * (int64_t)st->settings.nchannels * st->settings.freq;
    // Rate times nanoseconds passes 63 bits after about 13 hours at 192000 bytes a second, hence
    // the 128-bit product.
    __int128 pos = (__int128)bps * (now - st->buft_start) / 1000000000;
    // Rounds down to 4 bytes, one 16-bit stereo frame, so that such a frame is not split between
    // two ticks.
    return (int64_t)pos & ~(int64_t)3;
}

// Moves the time origin when the fill strays from half a ring. A positive target moves it later
// and slows the timer side, a negative one moves it earlier. At 192000 bytes a second 1 ms is
// worth 192 bytes. Within -1024 to 1024 nothing changes, so ordinary jitter causes no correction.
void adjust_pacing(HdaAudioStream *st, int64_t target)
{
    int64_t corr = 0;
    if (target > 1024) {
        corr = 1000000;
    } else if (target < -2048) {
        // Tested before the -1024 case, which would also match. An output ring with 1500 bytes
        // gives 1500 - 4096 = -2596 and gains 4 ms, or 768 bytes.
        corr = -4000000;
    } else if (target < -1024) {
        corr = -1000000;
    }
    if (corr) {
        st->buft_start += corr;
        trace_hda_audio_adjust(st->node->name, (int)target);
    }
}

// Hands captured bytes from the ring to the controller, up to the position the clock allows. The
// target is absolute, so a late tick or a refused transfer is made up on later ticks.
void hda_audio_input_timer(void *opaque)
{
    HdaAudioStream *st = (HdaAudioStream *)opaque;
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    int64_t wanted = wanted_pos(st, now);
    // The wanted position can lie behind rpos after adjust_pacing has moved the origin later; the
    // tick then moves nothing.
    if (wanted > st->rpos) {
        int64_t move = MIN(st->wpos - st->rpos, wanted - st->rpos);
        while (move > 0) {
            uint32_t start = (uint32_t)(st->rpos & RING_MASK);
            // Stops at the end of buf; the rest of the move continues at offset 0 on the next
            // pass.
            uint32_t chunk = (uint32_t)MIN((int64_t)(RING - start), move);
            // A refused transfer leaves rpos alone, so the same bytes are offered again at the
            // next tick.
            if (!hda_codec_xfer(&st->state->hda, st->stream, false, st->buf + start, chunk)) {
                break;
            }
            st->rpos += chunk;
            move -= chunk;
        }
    }
    if (st->running) {
        timer_mod_anticipate_ns(&st->buft, now + 1000000);
    }
}

// Mirror image of the input timer: fetches guest data at wpos, limited by free space as well as by
// the clock, so data the voice has not yet taken is never overwritten.
void hda_audio_output_timer(void *opaque)
{
    HdaAudioStream *st = (HdaAudioStream *)opaque;
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    int64_t wanted = wanted_pos(st, now);
    if (wanted > st->wpos) {
        int64_t move = MIN(RING - (st->wpos - st->rpos), wanted - st->wpos);
        while (move > 0) {
            uint32_t start = (uint32_t)(st->wpos & RING_MASK);
            uint32_t chunk = (uint32_t)MIN((int64_t)(RING - start), move);
            if (!hda_codec_xfer(&st->state->hda, st->stream, true, st->buf + start, chunk)) {
                break;
            }
            st->wpos += chunk;
            move -= chunk;
        }
    }
    if (st->running) {
        timer_mod_anticipate_ns(&st->buft, now + 1000000);
    }
}

// Runs when the capture voice has data: fills free ring space at wpos and leaves the draining to
// hda_audio_input_timer.
void hda_audio_input_cb(void *opaque, int avail)
{
    HdaAudioStream *st = (HdaAudioStream *)opaque;
    HdaAudioState *a = st->state;
    int64_t to_read = MIN(RING - (st->wpos - st->rpos), (int64_t)avail);
    while (to_read > 0) {
        uint32_t start = (uint32_t)(st->wpos & RING_MASK);
        uint32_t chunk = (uint32_t)MIN((int64_t)(RING - start), to_read);
        size_t got = audio_be_read(a->audio_be, st->in, st->buf + start, chunk);
        st->wpos += (int64_t)got;
        to_read -= (int64_t)got;
        // A short read means the voice has no more for now; going on could spin without progress.
        if (got != chunk) {
            break;
        }
    }
    // The sign is opposite to the output side because here the timer drains: a ring above 5120
    // bytes gives less than -1024 and makes the timer run faster.
    adjust_pacing(st, 4096 - (st->wpos - st->rpos));
}

// Runs when the playback voice can take data: drains the ring at rpos, then corrects the pace of
// hda_audio_output_timer.
void hda_audio_output_cb(void *opaque, int avail)
{
    HdaAudioStream *st = (HdaAudioStream *)opaque;
    HdaAudioState *a = st->state;
    // A full ring is dropped whole. The time origin must be reset with the counters; with an old
    // origin the wanted position would be far ahead and the next tick would fill the ring again at
    // once.
    if (st->wpos - st->rpos == RING) {
        st->rpos = st->wpos = 0;
        st->buft_start = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        trace_hda_audio_overrun(st->node->name);
        return;
    }
    int64_t to_write = MIN(st->wpos - st->rpos, (int64_t)avail);
    while (to_write > 0) {
        uint32_t start = (uint32_t)(st->rpos & RING_MASK);
        uint32_t chunk = (uint32_t)MIN((int64_t)(RING - start), to_write);
        size_t took = audio_be_write(a->audio_be, st->out, st->buf + start, chunk);
        st->rpos += (int64_t)took;
        to_write -= (int64_t)took;
        if (took != chunk) {
            break;
        }
    }
    adjust_pacing(st, (st->wpos - st->rpos) - 4096);
}

// Starts or stops a slot, and does nothing if the state is unchanged, so repeated reports do not
// restart a playing stream. A start empties the ring and sets the time origin to now, which keeps
// counters and clock consistent.
void hda_audio_set_running(HdaAudioStream *st, bool running)
{
    if (!st->node || st->running == running) {
        return;
    }
    st->running = running;
    trace_hda_audio_running(st->node->name, (int)st->stream, running);
    if (running) {
        int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        st->rpos = st->wpos = 0;
        st->buft_start = now;
        timer_mod_anticipate_ns(&st->buft, now + 1000000);
    } else {
        timer_del(&st->buft);
    }
    if (st->output) {
        audio_be_set_active_out(st->state->audio_be, st->out, running);
    } else {
        audio_be_set_active_in(st->state->audio_be, st->in, running);
    }
}

// Turns register gains into voice volumes: 74 gives 255, 37 gives 127, and 127 would give 437 but
// is capped at 255. The voice's own mute flag needs both sides muted; a single muted side gets
// volume 0.
void hda_audio_set_amp(HdaAudioStream *st)
{
    bool muted = st->mute_left && st->mute_right;
    // Gains run to 127 on the register; the voice's scale ends at 255.
    uint32_t left = st->mute_left ? 0 : MIN(st->gain_left * 255 / AMP_STEPS, 255u);
    uint32_t right = st->mute_right ? 0 : MIN(st->gain_right * 255 / AMP_STEPS, 255u);
    if (!st->state->mixer) {
        return;
    }
    AudioVolume vol = {muted, 2, {(uint8_t)left, (uint8_t)right}};
    if (st->output) {
        audio_be_set_volume_out(st->state->audio_be, st->out, &vol);
    } else {
        audio_be_set_volume_in(st->state->audio_be, st->in, &vol);
    }
}

// Opens the voice with the current settings, passing the existing voice, if there is one, to be
// reopened. The slot must have its state and node by then. The timer is stopped first, so no tick
// is pending while the voice changes.
void hda_audio_setup(HdaAudioStream *st)
{
    if (!st->node) {
        return;
    }
    HdaAudioState *a = st->state;
    trace_hda_audio_format(st->node->name, st->settings.nchannels, fmt2name(st->settings.fmt), st->settings.freq);
    timer_del(&st->buft);
    if (st->output) {
        st->out = audio_be_open_out(a->audio_be, st->out, st->node->name, st, hda_audio_output_cb, &st->settings);
    } else {
        st->in = audio_be_open_in(a->audio_be, st->in, st->node->name, st, hda_audio_input_cb, &st->settings);
    }
}

// ---------------------------------------------------------------------------
// Verbs

void hda_audio_command(HdaCodecDevice *hda, uint32_t nid, uint32_t data)
{
    HdaAudioState *a = HDA_AUDIO(hda);
    uint32_t verb, payload, response = 0;
    // Long verbs have 12 bits and an 8-bit payload, short ones 4 bits and a 16-bit payload.
    // 0x70610 becomes verb 0x706 with payload 0x10, while 0x20011 becomes verb 0x200 with payload
    // 0x0011.
    if ((data & 0x70000) == 0x70000) {
        verb = (data >> 8) & 0xfff;
        payload = data & 0xff;
    } else {
        verb = (data >> 8) & 0xf00;
        payload = data & 0xffff;
    }
    const HdaCodecNode *node = find_node(a, nid);
    dprint(a, 2, "%s: nid %d (%s), verb 0x%x, payload 0x%x\n", "hda_audio_command", nid, node ? node->name : "?",
           verb, payload);
    if (!node) {
        goto fail;
    }
    {
        // The enclosing braces end the scope of these locals before the fail label; C++ does not
        // allow a goto past an initialisation into its scope.
        HdaAudioStream *st = &a->st[node->stindex];
        bool has_slot = st->node != nullptr;
        uint32_t count;
        switch (verb) {
        case 0xf00:
            if (!node_param(a, node, payload, &response)) {
                goto fail;
            }
            break;
        case 0xf20:
            response = codec_id(a);
            break;
        case 0xf02:
            // A node without a connection list counts as having none, so the loop below never
            // reads its conn pointer.
            if (!node_param(a, node, 0x0e, &count)) {
                count = 0;
            }
            // Packs up to four 8-bit node ids, starting at entry payload. Node 3 answers
            // 0x00000002 for payload 0, and an offset past the list answers 0.
            for (uint32_t i = 0; i < 4 && payload + i < count; i++) {
                response |= node->conn[payload + i] << (8 * i);
            }
            break;
        case 0xf1c:
            response = node->config;
            break;
        case 0xf07:
            response = node->pinctl;
            break;
        case 0x707:
            // Pin control is fixed by the table: a write is acknowledged but changes nothing, and
            // a differing value is only logged.
            if (payload != node->pinctl) {
                dprint(a, 1, "unhandled pin control bit\n");
            }
            break;
        case 0x706:
            if (!has_slot) {
                goto fail;
            }
            // Stopped before the number changes so that the start below is a real one with an
            // empty ring, even when the new stream is already running. Payload 0x10 selects stream
            // 1, channel 0.
            hda_audio_set_running(st, false);
            st->stream = (payload >> 4) & 0x0f;
            st->channel = payload & 0x0f;
            dprint(a, 2, "%s: stream %d, channel %d\n", st->node->name, st->stream, st->channel);
            hda_audio_set_running(st, a->running_real[st->output * 16 + st->stream]);
            break;
        case 0xf06:
            if (!has_slot) {
                goto fail;
            }
            response = st->stream << 4 | st->channel;
            break;
        case 0x200:
            if (!has_slot) {
                goto fail;
            }
            st->format = payload;
            hda_codec_parse_fmt(st->format, &st->settings);
            hda_audio_setup(st);
            break;
        case 0xa00:
            if (!has_slot) {
                goto fail;
            }
            response = st->format;
            break;
        case 0xb00:
            if (!has_slot) {
                goto fail;
            }
            // Bit 13 selects the left side; the answer holds mute in bit 7 and the gain below it.
            if (payload & (1u << 13)) {
                response = (st->mute_left ? 0x80 : 0) | st->gain_left;
            } else {
                response = (st->mute_right ? 0x80 : 0) | st->gain_right;
            }
            break;
        case 0x300:
            if (!has_slot) {
                goto fail;
            }
            // Left and right have separate bits, so one write can set both sides.
            if (payload & (1u << 13)) {
                st->gain_left = payload & 0x7f;
                st->mute_left = payload & 0x80;
            }
            if (payload & (1u << 12)) {
                st->gain_right = payload & 0x7f;
                st->mute_right = payload & 0x80;
            }
            dprint(a, 1, "amp (%s): %s%s%s%s index %d  gain %3d %s\n", st->node->name,
                   (payload & 0x8000) ? "o" : "-", (payload & 0x4000) ? "i" : "-", (payload & 0x2000) ? "l" : "-",
                   (payload & 0x1000) ? "r" : "-", (payload >> 8) & 0x0f, payload & 0x7f,
                   (payload & 0x80) ? "muted" : "");
            hda_audio_set_amp(st);
            break;
        // Accepted without effect and answered with 0.
        case 0x705:
        case 0xf05:
        case 0xf04:
            break;
        default:
            goto fail;
        }
    }
    hda_codec_response(hda, true, response);
    return;
fail:
    dprint(a, 1, "%s: not handled: nid %d (%s), verb 0x%x, payload 0x%x\n", "hda_audio_command", nid,
           node ? node->name : "?", verb, payload);
    hda_codec_response(hda, true, 0);
}

// Called when the controller starts or stops a stream. The state is stored even if no slot uses
// that number yet, so that verb 0x706 can start a slot assigned to it later.
void hda_audio_stream(HdaCodecDevice *hda, uint32_t stnr, bool running, bool output)
{
    HdaAudioState *a = HDA_AUDIO(hda);
    // Larger numbers would index past running_compat and cross into the other direction's half of
    // running_real.
    if (stnr > 15) {
        return;
    }
    a->running_compat[stnr] = running;
    a->running_real[output * 16 + stnr] = running;
    for (int i = 0; i < 4; i++) {
        HdaAudioStream *st = &a->st[i];
        if (st->node && st->output == output && st->stream == stnr) {
            hda_audio_set_running(st, running);
        }
    }
}

// ---------------------------------------------------------------------------
// Device

void hda_audio_init(HdaCodecDevice *hda, const HdaCodecDesc *desc, Error **errp)
{
    HdaAudioState *a = HDA_AUDIO(hda);
    if (!audio_be_check(&a->audio_be, errp)) {
        return;
    }
    a->desc = desc;
    a->name = object_get_typename(OBJECT(a));
    dprint(a, 1, "%s: cad %d\n", "hda_audio_init", a->hda.cad);
    for (uint32_t i = 0; i < desc->nnodes; i++) {
        const HdaCodecNode *node = &desc->nodes[i];
        uint32_t caps;
        // The root and function nodes have no parameter 0x09 and are skipped here.
        if (!node_param(a, node, 0x09, &caps)) {
            continue;
        }
        uint32_t type = (caps >> 20) & 0x0f;
        // Pins have type 4 (0x00400101 >> 20 & 15) and need no slot.
        if (type != 0 && type != 1) {
            continue;
        }
        assert(node->stindex < 4);
        HdaAudioStream *st = &a->st[node->stindex];
        st->state = a;
        st->node = node;
        st->output = type == 0;
        if (st->output) {
            // An output starts at the top step, full volume, while an input starts at gain 0.
            st->gain_left = st->gain_right = AMP_STEPS;
            st->compat_bpos = sizeof(st->compat_buf);
        } else {
            st->gain_left = st->gain_right = 0;
        }
        timer_init_ns(&st->buft, YAVO_CLOCK_VIRTUAL, st->output ? hda_audio_output_timer : hda_audio_input_timer, st);
        st->format = 0x0011;
        // The decoded form of format 0x0011 set just above; keep the two in step, as verb 0xa00
        // reports the format word.
        st->settings = {48000, 2, AUDIO_FORMAT_S16, 0};
        hda_audio_setup(st);
    }
}

// Ends the timer of each used slot before closing its voice, so no tick can run on a closed one.
void hda_audio_exit(HdaCodecDevice *hda)
{
    HdaAudioState *a = HDA_AUDIO(hda);
    dprint(a, 1, "%s\n", "hda_audio_exit");
    for (int i = 0; i < 4; i++) {
        HdaAudioStream *st = &a->st[i];
        if (!st->node) {
            continue;
        }
        timer_deinit(&st->buft);
        if (st->output) {
            audio_be_close_out(a->audio_be, st->out);
            st->out = nullptr;
        } else {
            audio_be_close_in(a->audio_be, st->in);
            st->in = nullptr;
        }
    }
}

// Stops the slots only; formats, stream numbers and gains keep their values.
void hda_audio_reset(DeviceState *dev)
{
    HdaAudioState *a = HDA_AUDIO(dev);
    dprint(a, 1, "%s\n", "hda_audio_reset");
    for (int i = 0; i < 4; i++) {
        if (a->st[i].node) {
            hda_audio_set_running(&a->st[i], false);
        }
    }
}

// Checks the loaded values, then rebuilds what is not saved: decoded settings, voices, volumes and
// the running state. Returning -EINVAL fails the load before any voice is touched.
int hda_audio_post_load(void *opaque, int version)
{
    HdaAudioState *a = (HdaAudioState *)opaque;
    // Loaded values are outside input: stream numbers index the running
    // tables and the ring counters must describe a fill of the ring.
    for (int i = 0; i < 4; i++) {
        HdaAudioStream *st = &a->st[i];
        if (st->stream > 15) {
            return -EINVAL;
        }
        // The order of the tests matters: with rpos not negative and wpos not below it, the
        // subtraction cannot overflow. A fill of exactly RING is valid.
        if (st->node && (st->rpos < 0 || st->wpos < st->rpos || st->wpos - st->rpos > RING)) {
            return -EINVAL;
        }
        // Seven bits, as the amplifier verb stores them; a larger value would run into the mute
        // bit in the answer to verb 0xb00.
        st->gain_left &= 0x7f;
        st->gain_right &= 0x7f;
    }
    dprint(a, 1, "%s\n", "hda_audio_post_load");
    // Old states do not tell directions apart, so their flags are taken as those of output
    // streams, entries 16 to 31.
    if (version < 2) {
        memcpy(a->running_real + 16, a->running_compat, sizeof(a->running_compat));
    }
    for (int i = 0; i < 4; i++) {
        HdaAudioStream *st = &a->st[i];
        if (!st->node) {
            continue;
        }
        hda_codec_parse_fmt(st->format, &st->settings);
        hda_audio_setup(st);
        hda_audio_set_amp(st);
        hda_audio_set_running(st, a->running_real[st->output * 16 + st->stream]);
    }
    return 0;
}

// state is set only for slots with a converter, so unused slots save no ring.
bool hda_audio_stream_buf_needed(void *opaque)
{
    return ((HdaAudioStream *)opaque)->state != nullptr;
}

#define S_U32(f) vmstate_field(#f, offsetof(HdaAudioStream, f), 4, &vmstate_info_uint32)
#define S_BOOL(f) vmstate_field(#f, offsetof(HdaAudioStream, f), 1, &vmstate_info_bool)
#define S_I64(f) vmstate_field(#f, offsetof(HdaAudioStream, f), 8, &vmstate_info_int64)

const SavedStateField hda_audio_stream_buf_fields[] = {
    vmstate_field("buf", offsetof(HdaAudioStream, buf), RING, &vmstate_info_buffer, VMS_BYTES),
    S_I64(rpos), S_I64(wpos),
    vmstate_field("buft", offsetof(HdaAudioStream, buft), sizeof(YAVOTimer), &vmstate_info_timer),
    S_I64(buft_start),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_hda_audio_stream_buf = {
    .name = "hda-audio-stream/buffer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hda_audio_stream_buf_needed,
    .fields = hda_audio_stream_buf_fields,
};

const SavedStateDescription *const hda_audio_stream_subsections[] = {&vmstate_hda_audio_stream_buf, nullptr};

const SavedStateField hda_audio_stream_fields[] = {
    S_U32(stream), S_U32(channel), S_U32(format), S_U32(gain_left), S_U32(gain_right),
    S_BOOL(mute_left), S_BOOL(mute_right), S_U32(compat_bpos),
    vmstate_field("compat_buf", offsetof(HdaAudioStream, compat_buf), 256, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};
#undef S_U32
#undef S_BOOL
#undef S_I64

const SavedStateDescription vmstate_hda_audio_stream = {
    .name = "hda-audio-stream",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = hda_audio_stream_fields,
    .subsections = hda_audio_stream_subsections,
};

// Describes the four slots as an array of nested structures, with the slot size as the stride.
SavedStateField stream_array(void)
{
    SavedStateField f = {};
    f.name = "st";
    f.offset = offsetof(HdaAudioState, st);
    f.size = sizeof(HdaAudioStream);
    f.num = 4;
    f.flags = VMS_NESTED | VMS_ARRAY;
    f.nested = &vmstate_hda_audio_stream;
    return f;
}

// The last two numbers of an array entry are the first version that has it and its length:
// running_real exists from version 2 on, matching the version test in hda_audio_post_load.
const SavedStateField hda_audio_fields[] = {
    stream_array(),
    vmstate_field("running_compat", offsetof(HdaAudioState, running_compat), 1, &vmstate_info_bool, VMS_ARRAY, 0,
                  16),
    vmstate_field("running_real", offsetof(HdaAudioState, running_real), 1, &vmstate_info_bool, VMS_ARRAY, 2, 32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_hda_audio = {
    .name = "hda-audio",
    .version_id = 2,
    .minimum_version_id = 0,
    .post_load = hda_audio_post_load,
    .fields = hda_audio_fields,
};

const DeviceProperty hda_audio_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", HdaAudioState, audio_be),
    DEFINE_PROP_UINT32("debug", HdaAudioState, debug, 0),
    DEFINE_PROP_BOOL("mixer", HdaAudioState, mixer, true),
};

void hda_audio_init_output(HdaCodecDevice *hda, Error **errp) { hda_audio_init(hda, &output_desc, errp); }
void hda_audio_init_duplex(HdaCodecDevice *hda, Error **errp) { hda_audio_init(hda, &duplex_desc, errp); }
void hda_audio_init_micro(HdaCodecDevice *hda, Error **errp) { hda_audio_init(hda, &micro_desc, errp); }

// Installs everything the models share. The init hook is left to the derived classes, as it
// chooses the node table.
void hda_audio_base_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    HdaCodecDeviceClass *k = HDA_CODEC_DEVICE_CLASS(klass);
    k->exit = hda_audio_exit;
    k->command = hda_audio_command;
    k->stream = hda_audio_stream;
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    device_class_set_legacy_reset(dc, hda_audio_reset);
    dc->vmsd = &vmstate_hda_audio;
    device_class_set_props(dc, hda_audio_properties);
}

void hda_audio_output_class_init(ObjectClass *klass, void *)
{
    HDA_CODEC_DEVICE_CLASS(klass)->init = hda_audio_init_output;
    DEVICE_CLASS(klass)->desc = "HDA Audio Codec, output-only (line-out)";
}

void hda_audio_duplex_class_init(ObjectClass *klass, void *)
{
    HDA_CODEC_DEVICE_CLASS(klass)->init = hda_audio_init_duplex;
    DEVICE_CLASS(klass)->desc = "HDA Audio Codec, duplex (line-out, line-in)";
}

void hda_audio_micro_class_init(ObjectClass *klass, void *)
{
    HDA_CODEC_DEVICE_CLASS(klass)->init = hda_audio_init_micro;
    DEVICE_CLASS(klass)->desc = "HDA Audio Codec, duplex (speaker, microphone)";
}

// Abstract, because it has no init hook of its own; only the three derived types can be created.
const TypeDescriptor hda_audio_info = {
    .name = TYPE_HDA_AUDIO,
    .parent = TYPE_HDA_CODEC_DEVICE,
    .instance_size = sizeof(HdaAudioState),
    .abstract = true,
    .class_init = hda_audio_base_class_init,
};

const TypeDescriptor hda_audio_output_info = {
    .name = "hda-output", .parent = TYPE_HDA_AUDIO, .class_init = hda_audio_output_class_init};
const TypeDescriptor hda_audio_duplex_info = {
    .name = "hda-duplex", .parent = TYPE_HDA_AUDIO, .class_init = hda_audio_duplex_class_init};
const TypeDescriptor hda_audio_micro_info = {
    .name = "hda-micro", .parent = TYPE_HDA_AUDIO, .class_init = hda_audio_micro_class_init};

void hda_audio_register_types(void)
{
    type_register_static(&hda_audio_info);
    type_register_static(&hda_audio_output_info);
    type_register_static(&hda_audio_duplex_info);
    type_register_static(&hda_audio_micro_info);
}

}  // namespace

type_init(hda_audio_register_types)
