// Sample formats, conversion, rate conversion, volume and pacing.
#include "audio/mixeng.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "util/timer.h"

namespace {

// Goes through unsigned types of the same width, so a negative sample isn't sign-extended on its
// way into the builtin. Samples of one byte have no byte order and come back unchanged.
template <typename T> T bswap_any(T v)
{
    if constexpr (sizeof(T) == 2) {
        return (T)__builtin_bswap16((uint16_t)v);
    } else if constexpr (sizeof(T) == 4) {
        return (T)__builtin_bswap32((uint32_t)v);
    } else {
        return v;
    }
}

template <typename T> constexpr int kBits = (int)sizeof(T) * 8;
template <typename T> constexpr bool kSigned = (T)-1 < (T)0;

// Scales a sample of any width to the signed 32-bit range, held in 64 bits so that later sums have
// headroom. Unsigned input is first moved down by half its range: uint8_t 0x80 becomes 0, and
// int16_t -32768 becomes -2147483648. It multiplies instead of shifting because the value may be
// negative.
template <typename T> int64_t to_mix(T x)
{
    if constexpr (kSigned<T>) {
        return (int64_t)x * ((int64_t)1 << (32 - kBits<T>));
    } else {
        return ((int64_t)x - ((int64_t)1 << (kBits<T> - 1))) * ((int64_t)1 << (32 - kBits<T>));
    }
}

// Inverse of to_mix. Mixed sums may lie outside 32 bits, so both ends saturate before the shift;
// without that the final cast would wrap a loud peak round to the opposite sign.
template <typename T> T from_mix(int64_t v)
{
    constexpr int bits = kBits<T>;
    if (v >= 2147483647) {
        if constexpr (kSigned<T>) {
            return (T)((((uint64_t)1) << (bits - 1)) - 1);
        } else {
            // The complement is computed as int for narrow types, so the outer cast is what brings
            // it back to all ones in T.
            return (T)~(T)0;
        }
    }
    if (v < -2147483648LL) {
        if constexpr (kSigned<T>) {
            return (T)(((uint64_t)1) << (bits - 1));
        } else {
            return 0;
        }
    }
    // The shift drops the low bits and rounds towards minus infinity: for int16_t, 65535 gives 0
    // and -1 gives -1. Unsigned formats then get their midpoint back, so 0 becomes 128 in uint8_t.
    int64_t s = v >> (32 - bits);
    if constexpr (!kSigned<T>) {
        s += (int64_t)1 << (bits - 1);
    }
    return (T)s;
}

// The frames are read as a flat run of samples (a frame is two int64_t
// side by side), so that the loops have no branch and vectorise.
template <typename T, bool kSwap, bool kStereo> void conv_int(AudioSample *dst, const void *src, int samples)
{
    const T *in = (const T *)src;
    int64_t *out = (int64_t *)dst;
    if (kStereo) {
        // The parameter samples counts frames, so a stereo source holds twice as many values.
        for (int i = 0; i < 2 * samples; i++) {
            T a = in[i];
            // Swapping has to come before to_mix, which works on the numeric value in host order.
            if (kSwap) {
                a = bswap_any(a);
            }
            out[i] = to_mix<T>(a);
        }
    } else {
        for (int i = 0; i < samples; i++) {
            T a = in[i];
            if (kSwap) {
                a = bswap_any(a);
            }
            // A mono sample is copied to both sides, so everything after this step can assume two
            // channels.
            int64_t v = to_mix<T>(a);
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
    }
}

// Writes samples frames back in the device format, with from_mix doing the saturation and the swap
// coming last, on the finished value.
template <typename T, bool kSwap, bool kStereo> void clip_int(void *dst, const AudioSample *src, int samples)
{
    T *out = (T *)dst;
    for (int i = 0; i < samples; i++) {
        if (kStereo) {
            T a = from_mix<T>(src[i].l), b = from_mix<T>(src[i].r);
            *out++ = kSwap ? bswap_any(a) : a;
            *out++ = kSwap ? bswap_any(b) : b;
        } else {
            // Mono output is the sum of both sides, not their mean. Two 16-bit sides at 20000 each
            // add up past the range and are stored as 32767.
            T a = from_mix<T>(src[i].l + src[i].r);
            *out++ = kSwap ? bswap_any(a) : a;
        }
    }
}

// Copies bytes instead of dereferencing a float pointer, so p needs no alignment. The swap is done
// on the integer form, because the unswapped bytes are not yet a meaningful float.
float load_float(const void *p, bool swap)
{
    uint32_t bits;
    memcpy(&bits, p, 4);
    if (swap) {
        bits = __builtin_bswap32(bits);
    }
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

void store_float(void *p, float f, bool swap)
{
    uint32_t bits;
    memcpy(&bits, &f, 4);
    if (swap) {
        bits = __builtin_bswap32(bits);
    }
    memcpy(p, &bits, 4);
}

// Full scale 1.0 maps to 2147483648, the same scale that to_mix uses, so 0.5 becomes 1073741824.
// Input beyond 1.0 is not limited here and stays larger in the mix buffer.
template <bool kSwap, bool kStereo> void conv_float(AudioSample *dst, const void *src, int samples)
{
    const uint8_t *in = (const uint8_t *)src;
    for (int i = 0; i < samples; i++) {
        dst[i].l = (int64_t)(load_float(in, kSwap) * 2147483648.0f);
        in += 4;
        if (kStereo) {
            dst[i].r = (int64_t)(load_float(in, kSwap) * 2147483648.0f);
            in += 4;
        } else {
            dst[i].r = dst[i].l;
        }
    }
}

// Unlike clip_int this does not saturate: a mix value of one and a half times full scale is stored
// as 1.5. Mono is again the sum of both sides.
template <bool kSwap, bool kStereo> void clip_float(void *dst, const AudioSample *src, int samples)
{
    uint8_t *out = (uint8_t *)dst;
    const float scale = 1.0f / 2147483648.0f;
    for (int i = 0; i < samples; i++) {
        if (kStereo) {
            store_float(out, (float)src[i].l * scale, kSwap);
            store_float(out + 4, (float)src[i].r * scale, kSwap);
            out += 8;
        } else {
            store_float(out, (float)(src[i].l + src[i].r) * scale, kSwap);
            out += 4;
        }
    }
}

// Linear interpolation between the last input frame taken (ilast) and the
// next one, at the fraction of the output position. Input frames are
// numbered from the last wrap of the position (ipos counts those taken);
// an output at position opos lies between frames opos >> 32 and the one
// after, and takes every frame up to the first of them. The converter's
// state is kept in locals for the loop (the output buffer might otherwise
// alias it).
template <typename ITERATE_OP> void rate_flow(AudioRateConverter *rate, const AudioSample *ibuf, AudioSample *obuf,
                                              size_t *isamp, size_t *osamp, ITERATE_OP op)
{
    // An increment of exactly one input frame means equal rates: frames pass straight through op,
    // and opos, ipos and ilast are left alone.
    if (rate->opos_inc == (1ULL << 32)) {
        size_t n = *isamp < *osamp ? *isamp : *osamp;
        for (size_t i = 0; i < n; i++) {
            op(&obuf[i], ibuf[i]);
        }
        *isamp = n;
        *osamp = n;
        return;
    }
    // On entry the two counts are the frames available and the room for output; on return they are
    // the frames taken and written. The caller has to advance by the returned values, since either
    // may be smaller.
    const size_t in_len = *isamp, out_len = *osamp;
    // With no input, ibuf[0] must not be read, which the loop below could do when the output
    // position still lies just after ilast.
    if (!in_len) {
        *osamp = 0;
        return;
    }
    const uint64_t inc = rate->opos_inc;
    uint64_t opos = rate->opos;
    // The number of ibuf[0]; frames before it were taken by earlier calls.
    int64_t base = rate->ipos;
    size_t taken = 0, out = 0;
    AudioSample ilast = rate->ilast;
    for (;;) {
        // Take the frames up to the output position; running out of them
        // ends the call (before the output room is looked at).
        int64_t next = (int64_t)(opos >> 32) + 1 - base;
        // next is how many frames of ibuf must be taken before this output. On a fresh converter
        // it is 1, so the first output lies on ibuf[0]; it is 0 when the output falls between
        // ilast and ibuf[0].
        if (next > (int64_t)taken) {
            // The output also needs the frame after those taken, so next == in_len is already too
            // few. The whole input is then consumed, and its last frame is kept in ilast for the
            // next call.
            if (next >= (int64_t)in_len) {
                taken = in_len;
                break;
            }
            taken = (size_t)next;
        }
        // Tested after taking frames, so a call with a full output buffer can still consume the
        // input that the next output has passed.
        if (out >= out_len) {
            break;
        }
        if ((uint64_t)base + taken > 65536) {
            // Renumber from the frame before the next one.
            base -= (int64_t)(base + (int64_t)taken - 1);
            // The frames taken now count as 1 and the position keeps only its fraction, so their
            // relation is unchanged while both numbers stay small. base can go negative: with
            // taken at 10 it becomes -9.
            opos &= 0xffffffffULL;
        }
        // The frames this output lies between.
        const AudioSample &prev = taken ? ibuf[taken - 1] : ilast;
        // Within the input, because taken stays below in_len here: it starts at 0 with in_len at
        // least 1, and a larger next has left the loop.
        const AudioSample &cur = ibuf[taken];
        // t and u are 32-bit weights for the next and the previous frame. They add up to
        // 0xffffffff, one short of a whole, so even at t = 0 a sample of 1000 comes out as 999.
        // The products fit in 64 bits as long as samples stay within the 32-bit scale.
        int64_t t = (int64_t)(opos & 0xffffffffULL);
        int64_t u = (int64_t)(0xffffffffULL - (uint64_t)t);
        op(&obuf[out++], AudioSample{(cur.l * t + prev.l * u) >> 32, (cur.r * t + prev.r * u) >> 32});
        opos += inc;
        // From here on, as long as the next frame stays within the input,
        // the position does not reach the renumbering and there is room,
        // every output lies between the frame at the position's whole part
        // and the one after: a loop without tests.
        if (taken) {
            // The first position whose next frame is past the input, or
            // which renumbers (frame 65536 taken).
            uint64_t last = (uint64_t)(base + (int64_t)in_len - 1);
            // A position whose whole part is last would need the frame after the final one, so it
            // is excluded. Whole part 65536 is left to the slow path, which does the renumbering.
            uint64_t lim = (last < 65536 ? last : 65536) << 32;
            size_t n = 0;
            if (opos < lim) {
                // Counts the positions below lim, rounding up. From position 0.5 in steps of 0.5
                // with lim at 3, that is 5 outputs: 0.5, 1, 1.5, 2 and 2.5.
                n = (size_t)((lim - opos + inc - 1) / inc);
            }
            n = n < out_len - out ? n : out_len - out;
            for (size_t k = 0; k < n; k++) {
                size_t i = (size_t)((int64_t)(opos >> 32) - base);
                const AudioSample &p = ibuf[i];
                const AudioSample &c = ibuf[i + 1];
                int64_t tt = (int64_t)(opos & 0xffffffffULL);
                int64_t uu = (int64_t)(0xffffffffULL - (uint64_t)tt);
                op(&obuf[out + k], AudioSample{(c.l * tt + p.l * uu) >> 32, (c.r * tt + p.r * uu) >> 32});
                opos += inc;
            }
            out += n;
            if (n) {
                // Taken follows the last output written, not the position already advanced past
                // it. The top of the loop takes the frames for the next output and decides whether
                // the input runs out.
                taken = (size_t)((int64_t)((opos - inc) >> 32) + 1 - base);
            }
        }
    }
    rate->opos = opos;
    rate->ipos = (uint32_t)(base + (int64_t)taken);
    // If nothing was taken, the old ilast is still the frame before the next input and must
    // survive.
    if (taken) {
        rate->ilast = ibuf[taken - 1];
    }
    *isamp = taken;
    *osamp = out;
}

}  // namespace

// Indexed by stereo, signed, swapped, then the width index from audio_format_to_index. The 8-bit
// entries are the same in both swap rows. audio_pcm_conv_for relies on this order.
const AudioConvFn mixeng_conv[2][2][2][3] = {
    {// mono
     {{conv_int<uint8_t, false, false>, conv_int<uint16_t, false, false>, conv_int<uint32_t, false, false>},
      {conv_int<uint8_t, false, false>, conv_int<uint16_t, true, false>, conv_int<uint32_t, true, false>}},
     {{conv_int<int8_t, false, false>, conv_int<int16_t, false, false>, conv_int<int32_t, false, false>},
      {conv_int<int8_t, false, false>, conv_int<int16_t, true, false>, conv_int<int32_t, true, false>}}},
    {// stereo
     {{conv_int<uint8_t, false, true>, conv_int<uint16_t, false, true>, conv_int<uint32_t, false, true>},
      {conv_int<uint8_t, false, true>, conv_int<uint16_t, true, true>, conv_int<uint32_t, true, true>}},
     {{conv_int<int8_t, false, true>, conv_int<int16_t, false, true>, conv_int<int32_t, false, true>},
      {conv_int<int8_t, false, true>, conv_int<int16_t, true, true>, conv_int<int32_t, true, true>}}},
};

// Same index order as mixeng_conv; the two tables have to change together.
const AudioClipFn mixeng_clip[2][2][2][3] = {
    {{{clip_int<uint8_t, false, false>, clip_int<uint16_t, false, false>, clip_int<uint32_t, false, false>},
      {clip_int<uint8_t, false, false>, clip_int<uint16_t, true, false>, clip_int<uint32_t, true, false>}},
     {{clip_int<int8_t, false, false>, clip_int<int16_t, false, false>, clip_int<int32_t, false, false>},
      {clip_int<int8_t, false, false>, clip_int<int16_t, true, false>, clip_int<int32_t, true, false>}}},
    {{{clip_int<uint8_t, false, true>, clip_int<uint16_t, false, true>, clip_int<uint32_t, false, true>},
      {clip_int<uint8_t, false, true>, clip_int<uint16_t, true, true>, clip_int<uint32_t, true, true>}},
     {{clip_int<int8_t, false, true>, clip_int<int16_t, false, true>, clip_int<int32_t, false, true>},
      {clip_int<int8_t, false, true>, clip_int<int16_t, true, true>, clip_int<int32_t, true, true>}}},
};

// Indexed by stereo, then swapped.
const AudioConvFn mixeng_conv_float[2][2] = {
    {conv_float<false, false>, conv_float<true, false>},
    {conv_float<false, true>, conv_float<true, true>},
};

const AudioClipFn mixeng_clip_float[2][2] = {
    {clip_float<false, false>, clip_float<true, false>},
    {clip_float<false, true>, clip_float<true, true>},
};

int audio_format_bits(AudioFormat fmt)
{
    switch (fmt) {
    case AUDIO_FORMAT_U8:
    case AUDIO_FORMAT_S8:
        return 8;
    case AUDIO_FORMAT_U16:
    case AUDIO_FORMAT_S16:
        return 16;
    case AUDIO_FORMAT_U32:
    case AUDIO_FORMAT_S32:
    case AUDIO_FORMAT_F32:
        return 32;
    default:
        g_assert_not_reached();
    }
}

// Gives the last index into the integer tables. F32 has no index and ends in the assertion, so
// callers must handle it first.
int audio_format_to_index(AudioFormat fmt)
{
    switch (fmt) {
    case AUDIO_FORMAT_U8:
    case AUDIO_FORMAT_S8:
        return 0;
    case AUDIO_FORMAT_U16:
    case AUDIO_FORMAT_S16:
        return 1;
    case AUDIO_FORMAT_U32:
    case AUDIO_FORMAT_S32:
        return 2;
    default:
        g_assert_not_reached();
    }
}

bool audio_format_is_signed(AudioFormat fmt)
{
    return fmt == AUDIO_FORMAT_S8 || fmt == AUDIO_FORMAT_S16 || fmt == AUDIO_FORMAT_S32 || fmt == AUDIO_FORMAT_F32;
}

// The cast to unsigned turns a negative format into a large number, so one comparison rejects both
// ends.
bool audio_settings_valid(const AudioSettings *as)
{
    return (unsigned)as->fmt < AUDIO_FORMAT__MAX && as->nchannels >= 1 && as->freq >= 1;
}

// Also usable on settings that failed validation, since the format is range-checked before its
// name is looked up. The caller frees the result with g_free.
char *audio_settings_text(const AudioSettings *as)
{
    const char *fmt = (unsigned)as->fmt < AUDIO_FORMAT__MAX ? AudioFormat_str(as->fmt) : "invalid";
    return g_strdup_printf("frequency=%d nchannels=%d fmt=%s endian=%s", as->freq, as->nchannels, fmt,
                           as->endianness ? "big" : "little");
}

void audio_pcm_init_info(AudioPcmInfo *info, const AudioSettings *as)
{
    info->fmt = as->fmt;
    info->freq = as->freq;
    info->nchannels = as->nchannels;
    // For two channels of S16 this is 2 * 16 / 8 = 4 bytes, which at 48000 Hz gives 192000 bytes
    // per second.
    info->bytes_per_frame = as->nchannels * audio_format_bits(as->fmt) / 8;
    info->bytes_per_second = info->freq * info->bytes_per_frame;
    // Any non-zero endianness means big-endian samples, so swapping on that alone takes the host
    // to be little-endian.
    info->swap_endianness = as->endianness != 0;
}

bool audio_pcm_info_eq(const AudioPcmInfo *info, const AudioSettings *as)
{
    return info->freq == as->freq && info->nchannels == as->nchannels && info->fmt == as->fmt &&
           info->swap_endianness == (as->endianness != 0);
}

// Fills len frames, not bytes, with silence. Unsigned formats rest in the middle of their range
// and need a pattern of their own.
void audio_pcm_info_clear_buf(const AudioPcmInfo *info, void *buf, int len)
{
    if (!len) {
        return;
    }
    int samples = len * info->nchannels;
    switch (info->fmt) {
    case AUDIO_FORMAT_U8:
        memset(buf, 0x80, (size_t)len * info->bytes_per_frame);
        break;
    case AUDIO_FORMAT_U16: {
        // The pattern is stored in the stream's byte order, so the swapped form has its two bytes
        // exchanged.
        uint16_t s = info->swap_endianness ? 0xff7f : 0x7fff;
        uint16_t *p = (uint16_t *)buf;
        for (int i = 0; i < samples; i++) {
            p[i] = s;
        }
        break;
    }
    case AUDIO_FORMAT_U32: {
        uint32_t s = info->swap_endianness ? 0xffffff7fu : 0x7fffffffu;
        uint32_t *p = (uint32_t *)buf;
        for (int i = 0; i < samples; i++) {
            p[i] = s;
        }
        break;
    }
    // Signed integers and F32 are left, and for both of them silence is all zero bits.
    default:
        memset(buf, 0, (size_t)len * info->bytes_per_frame);
        break;
    }
}

AudioConvFn audio_pcm_conv_for(const AudioPcmInfo *info)
{
    int stereo = info->nchannels == 2;
    // F32 has to be picked out first, as audio_format_to_index would assert on it. Only a channel
    // count of exactly 2 selects the stereo routines; any other count gets the mono ones.
    if (info->fmt == AUDIO_FORMAT_F32) {
        return mixeng_conv_float[stereo][info->swap_endianness];
    }
    return mixeng_conv[stereo][audio_format_is_signed(info->fmt)][info->swap_endianness]
                      [audio_format_to_index(info->fmt)];
}

AudioClipFn audio_pcm_clip_for(const AudioPcmInfo *info)
{
    int stereo = info->nchannels == 2;
    if (info->fmt == AUDIO_FORMAT_F32) {
        return mixeng_clip_float[stereo][info->swap_endianness];
    }
    return mixeng_clip[stereo][audio_format_is_signed(info->fmt)][info->swap_endianness]
                      [audio_format_to_index(info->fmt)];
}

// The increment is input frames per output frame with 32 fraction bits: 24000 to 48000 gives
// 0x80000000, half a frame. Neither rate may be 0, since outrate divides here and the increment
// divides later. Zeroed state means that the position starts at 0 and ilast is silent. Release it
// with st_rate_stop.
AudioRateConverter *st_rate_start(int inrate, int outrate)
{
    AudioRateConverter *rate = g_new0(AudioRateConverter, 1);
    rate->opos_inc = ((uint64_t)(uint32_t)inrate << 32) / (uint64_t)(uint32_t)outrate;
    return rate;
}

void st_rate_stop(AudioRateConverter *rate)
{
    g_free(rate);
}

void st_rate_flow(AudioRateConverter *rate, const AudioSample *ibuf, AudioSample *obuf, size_t *isamp,
                  size_t *osamp)
{
    rate_flow(rate, ibuf, obuf, isamp, osamp, [](AudioSample *o, const AudioSample &v) { *o = v; });
}

// Adds to what obuf already holds, so the buffer must be initialised, for example with
// mixeng_clear, before the first stream is mixed in.
void st_rate_flow_mix(AudioRateConverter *rate, const AudioSample *ibuf, AudioSample *obuf, size_t *isamp,
                      size_t *osamp)
{
    rate_flow(rate, ibuf, obuf, isamp, osamp, [](AudioSample *o, const AudioSample &v) {
        o->l += v.l;
        o->r += v.r;
    });
}

// Predicts how many frames rate_flow would write for frames_in frames, given enough room, without
// changing the state.
uint32_t st_rate_frames_out(const AudioRateConverter *rate, uint32_t frames_in)
{
    // Zero has to leave early, because the subtraction of 1 below would wrap on a fresh converter.
    if (rate->opos_inc == (1ULL << 32) || frames_in == 0) {
        return frames_in;
    }
    uint64_t end = ((uint64_t)rate->ipos + frames_in - 1) << 32;
    if (rate->opos >= end + rate->opos_inc) {
        return 0;
    }
    // Outputs are possible while the position is below end, so the count is the distance to end
    // divided by the increment, rounded up. Fresh at half a frame per output with 2 frames in, end
    // is 1 and d is 1.5; 3 divides exactly and drops to 2, the outputs at 0 and 0.5.
    uint64_t d = end + rate->opos_inc - rate->opos;
    uint64_t r = d / rate->opos_inc;
    if (d % rate->opos_inc == 0) {
        r--;
    }
    return (uint32_t)r;
}

// The reverse of st_rate_frames_out: finds the position of the last wanted output and counts the
// input up to the frame after it. Fresh at half a frame per output, 2 outputs end at 0.5, which
// needs frames 0 and 1, so the result is 2.
uint32_t st_rate_frames_in(const AudioRateConverter *rate, uint32_t frames_out)
{
    if (rate->opos_inc == (1ULL << 32)) {
        return frames_out;
    }
    uint64_t start = rate->opos;
    uint64_t ipos = rate->ipos;
    // For zero outputs the last position is one increment before the current one, which could fall
    // below 0. Moving start and ipos forward by the same whole number of frames avoids that
    // without altering the difference.
    if (frames_out == 0) {
        uint64_t offset = (rate->opos_inc + (1ULL << 32) - 1) & ~0xffffffffULL;
        start += offset;
        ipos += offset >> 32;
    }
    uint64_t last = start + rate->opos_inc * ((uint64_t)frames_out - 1);
    int64_t last_index = (int64_t)(last >> 32) + 1;
    int64_t r = last_index + 1 - (int64_t)ipos;
    return r > 0 ? (uint32_t)r : 0;
}

void mixeng_clear(AudioSample *buf, int len)
{
    memset(buf, 0, sizeof(AudioSample) * (size_t)len);
}

// Scales in place. The shift by 32 makes a factor of 1 << 32 unity and 1 << 31 half. Mute
// overrides both factors.
void mixeng_volume(AudioSample *buf, int len, const AudioMixVolume *vol)
{
    if (vol->mute) {
        mixeng_clear(buf, len);
        return;
    }
    for (int i = 0; i < len; i++) {
        buf[i].l = (buf[i].l * vol->l) >> 32;
        buf[i].r = (buf[i].r * vol->r) >> 32;
    }
}

// pos counts frames, not bytes. The values travel as raw 64-bit patterns, and
// audio_sample_from_uint64 restores negative ones unchanged.
void audio_sample_to_uint64(const void *buf, int pos, uint64_t *left, uint64_t *right)
{
    const AudioSample *s = (const AudioSample *)buf + pos;
    *left = (uint64_t)s->l;
    *right = (uint64_t)s->r;
}

void audio_sample_from_uint64(void *buf, int pos, uint64_t left, uint64_t right)
{
    AudioSample *s = (AudioSample *)buf + pos;
    s->l = (int64_t)left;
    s->r = (int64_t)right;
}

// Uses def_usecs if there are no options or they set no length. Adding 500000 rounds to the
// nearest frame: 10000 microseconds at 22050 Hz is 220.5 frames and gives 221.
uint32_t audio_buffer_frames(const AudiodevPerDirectionOptions *pdo, const AudioSettings *as, int def_usecs)
{
    uint64_t usecs = pdo && pdo->has_buffer_length ? pdo->buffer_length : (uint64_t)def_usecs;
    return (uint32_t)((usecs * (uint64_t)as->freq + 500000) / 1000000);
}

uint32_t audio_buffer_samples(const AudiodevPerDirectionOptions *pdo, const AudioSettings *as, int def_usecs)
{
    return audio_buffer_frames(pdo, as, def_usecs) * (uint32_t)as->nchannels;
}

// Divides by 8 only after multiplying, so nothing is lost: 480 frames of stereo S16 are 2 * 16 *
// 480 / 8 = 1920 bytes.
uint32_t audio_buffer_bytes(const AudiodevPerDirectionOptions *pdo, const AudioSettings *as, int def_usecs)
{
    return (uint32_t)as->nchannels * (uint32_t)audio_format_bits(as->fmt) * audio_buffer_frames(pdo, as, def_usecs) /
           8;
}

// Resets the clock and the byte count together, because bytes_sent is only meaningful relative to
// start_ticks.
void audio_rate_start(AudioRateControl *rate)
{
    rate->start_ticks = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    rate->bytes_sent = 0;
    rate->peeked_frames = 0;
}

size_t audio_rate_peek_bytes(AudioRateControl *rate, const AudioPcmInfo *info)
{
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    // Nanoseconds times bytes per second would overflow 64 bits after about 13 hours at 192000
    // bytes per second, hence the wider type.
    __int128 elapsed = (__int128)(now - rate->start_ticks);
    int64_t bytes = (int64_t)(elapsed * info->bytes_per_second / 1000000000);
    // What the elapsed time allows minus what was sent, in whole frames. After 10 ms at 192000
    // bytes per second with nothing sent, that is 1920 bytes or 480 frames of 4 bytes.
    int64_t frames = (bytes - rate->bytes_sent) / info->bytes_per_frame;
    // Kept unclamped, even when the return value becomes 0, so that audio_rate_add_bytes can tell
    // that the stream ran ahead.
    rate->peeked_frames = frames;
    return frames < 0 ? 0 : (size_t)frames * (size_t)info->bytes_per_frame;
}

// Judges by the frames seen in the last peek, so it belongs after audio_rate_peek_bytes. If the
// stream was ahead of the clock or more than 65536 frames behind, pacing restarts from now instead
// of catching up, and these bytes count against the new start.
void audio_rate_add_bytes(AudioRateControl *rate, size_t bytes_used)
{
    if (rate->peeked_frames < 0 || rate->peeked_frames > 65536) {
        audio_rate_start(rate);
    }
    rate->bytes_sent += (int64_t)bytes_used;
}

// Peeks and books in one step. If less is available than is due, only that much is booked and the
// remainder stays due for the next call.
size_t audio_rate_get_bytes(AudioRateControl *rate, const AudioPcmInfo *info, size_t bytes_avail)
{
    size_t bytes = audio_rate_peek_bytes(rate, info);
    bytes = bytes < bytes_avail ? bytes : bytes_avail;
    audio_rate_add_bytes(rate, bytes);
    return bytes;
}
