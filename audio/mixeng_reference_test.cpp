// The conversion, volume, rate conversion and clipping routines of the
// mixing path against a plain per-sample reference: voices of each sample
// format, channel count and rate are mixed in uneven pieces into one buffer
// and clipped, and every frame and count must match the reference's.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "audio/mixeng.h"

namespace {

// ---------------------------------------------------------------------------
// Reference: one sample at a time, each step written out.

int64_t ref_decode(AudioFormat fmt, bool swap, const uint8_t *p)
{
    if (fmt == AUDIO_FORMAT_F32) {
        uint32_t bits = swap ? (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]
                             : (uint32_t)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0];
        float f;
        memcpy(&f, &bits, 4);
        return (int64_t)(f * 2147483648.0f);
    }
    int bytes = audio_format_bits(fmt) / 8;
    uint64_t raw = 0;
    for (int i = 0; i < bytes; i++) {
        int b = swap ? i : bytes - 1 - i;
        raw = raw << 8 | p[b];
    }
    int bits = bytes * 8;
    int64_t v;
    if (audio_format_is_signed(fmt)) {
        v = (int64_t)(raw << (64 - bits)) >> (64 - bits);
    } else {
        v = (int64_t)raw - ((int64_t)1 << (bits - 1));
    }
    return v * ((int64_t)1 << (32 - bits));
}

void ref_encode(AudioFormat fmt, bool swap, int64_t v, uint8_t *p)
{
    int bytes = audio_format_bits(fmt) / 8;
    uint32_t out;
    if (fmt == AUDIO_FORMAT_F32) {
        float f = (float)v * (1.0f / 2147483648.0f);
        memcpy(&out, &f, 4);
    } else {
        int bits = bytes * 8;
        int64_t lo = audio_format_is_signed(fmt) ? -((int64_t)1 << (bits - 1)) : 0;
        int64_t hi = audio_format_is_signed(fmt) ? ((int64_t)1 << (bits - 1)) - 1 : ((int64_t)1 << bits) - 1;
        int64_t s;
        if (v >= 2147483647) {
            s = hi;
        } else if (v < -2147483648LL) {
            s = lo;
        } else {
            s = (v >> (32 - bits)) + (audio_format_is_signed(fmt) ? 0 : (int64_t)1 << (bits - 1));
        }
        out = (uint32_t)s;
    }
    for (int i = 0; i < bytes; i++) {
        p[swap ? bytes - 1 - i : i] = (uint8_t)(out >> (8 * i));
    }
}

struct RefRate {
    uint64_t opos = 0, inc;
    uint32_t ipos = 0;
    AudioSample ilast = {0, 0};
};

// Mixes into obuf; the counts of frames taken and made come back as the
// library's do.
void ref_rate_mix(RefRate *r, const AudioSample *ibuf, AudioSample *obuf, size_t *isamp, size_t *osamp)
{
    size_t in = 0, out = 0;
    if (r->inc == 1ULL << 32) {
        size_t n = std::min(*isamp, *osamp);
        for (; out < n; out++) {
            obuf[out].l += ibuf[out].l;
            obuf[out].r += ibuf[out].r;
        }
        *isamp = *osamp = n;
        return;
    }
    while (in < *isamp) {
        bool used_up = false;
        while (r->ipos <= (r->opos >> 32)) {
            r->ilast = ibuf[in++];
            r->ipos++;
            if (in >= *isamp) {
                used_up = true;
                break;
            }
        }
        if (used_up || out >= *osamp) {
            break;
        }
        if (r->ipos > 65536) {
            r->ipos = 1;
            r->opos &= 0xffffffffULL;
        }
        int64_t t = (int64_t)(r->opos & 0xffffffffULL);
        int64_t u = (int64_t)(0xffffffffULL - (uint64_t)t);
        obuf[out].l += (ibuf[in].l * t + r->ilast.l * u) >> 32;
        obuf[out].r += (ibuf[in].r * t + r->ilast.r * u) >> 32;
        out++;
        r->opos += r->inc;
    }
    *isamp = in;
    *osamp = out;
}

// ---------------------------------------------------------------------------

struct Voice {
    AudioFormat fmt;
    int channels;
    int rate;
    bool swap;
    int volume;  // 0..255 as cards give it; -1 muted
};

// A deterministic pseudo-random byte stream; float voices get samples in
// [-1, 1).
std::vector<uint8_t> voice_bytes(const Voice &v, size_t frames, uint32_t seed)
{
    int bytes = audio_format_bits(v.fmt) / 8 * v.channels;
    std::vector<uint8_t> b(frames * (size_t)bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < b.size(); i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (uint8_t)(x >> 16);
    }
    if (v.fmt == AUDIO_FORMAT_F32) {
        for (size_t i = 0; i + 4 <= b.size(); i += 4) {
            x = x * 1103515245u + 12345u;
            float f = (float)((int32_t)x) / 2147483648.0f;
            uint32_t bits;
            memcpy(&bits, &f, 4);
            for (int k = 0; k < 4; k++) {
                b[i + (size_t)k] = (uint8_t)(bits >> (v.swap ? 24 - 8 * k : 8 * k));
            }
        }
    }
    return b;
}

AudioMixVolume volume_of(int volume)
{
    AudioMixVolume vol = {};
    vol.mute = volume < 0;
    int64_t level = volume < 0 ? 0 : volume;
    vol.l = vol.r = (level << 32) / 255;
    return vol;
}

struct MixCase {
    const char *name;
    int out_rate;
    AudioFormat out_fmt;
    int out_channels;
    std::vector<Voice> voices;
    size_t frames = 6000;  // output frames mixed
};

TEST(MixengReference, MixedVoicesMatchThePlainReference)
{
    const Voice s16_48k = {AUDIO_FORMAT_S16, 2, 48000, false, 255};
    const Voice s16_22k = {AUDIO_FORMAT_S16, 2, 22050, false, 255};
    const MixCase cases[] = {
        {"one s16 voice, 48000 to 44100", 44100, AUDIO_FORMAT_S16, 2, {s16_48k}},
        {"one s16 voice, 22050 to 44100", 44100, AUDIO_FORMAT_S16, 2, {s16_22k}},
        {"one s16 voice at the output rate", 44100, AUDIO_FORMAT_S16, 2, {{AUDIO_FORMAT_S16, 2, 44100, false, 255}}},
        {"four voices, 48000", 44100, AUDIO_FORMAT_S16, 2, {s16_48k, s16_48k, s16_48k, s16_48k}},
        {"eight voices, 48000, clipping",
         44100,
         AUDIO_FORMAT_S16,
         2,
         {s16_48k, s16_48k, s16_48k, s16_48k, s16_48k, s16_48k, s16_48k, s16_48k}},
        {"eight voices, 22050, to u8 mono",
         44100,
         AUDIO_FORMAT_U8,
         1,
         {s16_22k, s16_22k, s16_22k, s16_22k, s16_22k, s16_22k, s16_22k, s16_22k}},
        {"every integer format, mono and stereo, both byte orders",
         48000,
         AUDIO_FORMAT_S16,
         2,
         {{AUDIO_FORMAT_U8, 1, 8000, false, 255},
          {AUDIO_FORMAT_S8, 2, 11025, false, 200},
          {AUDIO_FORMAT_U16, 2, 44100, true, 255},
          {AUDIO_FORMAT_S16, 1, 32000, true, 128},
          {AUDIO_FORMAT_U32, 2, 96000, false, 255},
          {AUDIO_FORMAT_S32, 1, 16000, true, 255},
          {AUDIO_FORMAT_S16, 2, 48000, false, -1}}},
        {"float voices into float", 48000, AUDIO_FORMAT_F32, 2,
         {{AUDIO_FORMAT_F32, 2, 44100, false, 255}, {AUDIO_FORMAT_F32, 1, 22050, true, 100}}},
        {"voices into s32, big-endian output rate 22050", 22050, AUDIO_FORMAT_S32, 2,
         {{AUDIO_FORMAT_S16, 2, 48000, false, 255}, {AUDIO_FORMAT_U8, 2, 44100, false, 255}}},
        {"past the renumbering of the input position (65536 frames)", 44100, AUDIO_FORMAT_S16, 2,
         {{AUDIO_FORMAT_S16, 2, 96000, false, 255}, s16_48k, {AUDIO_FORMAT_S16, 1, 22050, false, 255}}, 70000},
    };
    for (const MixCase &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t kOut = c.frames;
        std::vector<AudioSample> mix(kOut, AudioSample{0, 0}), ref(kOut, AudioSample{0, 0});
        for (size_t vi = 0; vi < c.voices.size(); vi++) {
            const Voice &v = c.voices[vi];
            AudioSettings as = {v.rate, v.channels, v.fmt, v.swap ? 1 : 0};
            AudioPcmInfo info;
            audio_pcm_init_info(&info, &as);
            size_t in_frames = (size_t)((uint64_t)kOut * (uint64_t)v.rate / (uint64_t)c.out_rate) + 64;
            std::vector<uint8_t> bytes = voice_bytes(v, in_frames, (uint32_t)vi + 7);
            AudioMixVolume vol = volume_of(v.volume);
            AudioRateConverter *rate = st_rate_start(v.rate, c.out_rate);
            RefRate rr;
            rr.inc = rate->opos_inc;
            std::vector<AudioSample> conv(in_frames), rconv(in_frames);
            audio_pcm_conv_for(&info)(conv.data(), bytes.data(), (int)in_frames);
            for (size_t i = 0; i < in_frames; i++) {
                const uint8_t *p = bytes.data() + i * (size_t)info.bytes_per_frame;
                rconv[i].l = ref_decode(v.fmt, v.swap, p);
                rconv[i].r = v.channels == 2 ? ref_decode(v.fmt, v.swap, p + info.bytes_per_frame / 2) : rconv[i].l;
            }
            ASSERT_EQ(memcmp(conv.data(), rconv.data(), in_frames * sizeof(AudioSample)), 0) << "voice " << vi;
            mixeng_volume(conv.data(), (int)in_frames, &vol);
            for (AudioSample &f : rconv) {
                if (vol.mute) {
                    f = {0, 0};
                } else {
                    f.l = (int64_t)(((__int128)f.l * vol.l) >> 32);
                    f.r = (int64_t)(((__int128)f.r * vol.r) >> 32);
                }
            }
            ASSERT_EQ(memcmp(conv.data(), rconv.data(), in_frames * sizeof(AudioSample)), 0) << "voice " << vi;
            // Rate conversion in uneven pieces, each bounded on both sides;
            // the frames a piece does not take start the next.
            size_t in = 0, out = 0, step = 0;
            while (in < in_frames && out < kOut) {
                size_t ichunk = std::min(in_frames - in, (size_t)(1 + (step * 37 + vi * 11) % 300));
                size_t ochunk = std::min(kOut - out, (size_t)(1 + (step * 53 + vi * 5) % 280));
                step++;
                size_t isamp = ichunk, osamp = ochunk, risamp = ichunk, rosamp = ochunk;
                st_rate_flow_mix(rate, conv.data() + in, mix.data() + out, &isamp, &osamp);
                ref_rate_mix(&rr, rconv.data() + in, ref.data() + out, &risamp, &rosamp);
                ASSERT_EQ(isamp, risamp) << "voice " << vi << " piece " << step;
                ASSERT_EQ(osamp, rosamp) << "voice " << vi << " piece " << step;
                in += isamp;
                out += osamp;
            }
            EXPECT_GT(out, kOut - 300) << "voice " << vi;
            EXPECT_EQ(rate->opos, rr.opos);
            EXPECT_EQ(rate->ipos, rr.ipos);
            st_rate_stop(rate);
        }
        ASSERT_EQ(memcmp(mix.data(), ref.data(), kOut * sizeof(AudioSample)), 0);
        AudioSettings out_as = {c.out_rate, c.out_channels, c.out_fmt, c.out_fmt == AUDIO_FORMAT_S32 ? 1 : 0};
        AudioPcmInfo out_info;
        audio_pcm_init_info(&out_info, &out_as);
        std::vector<uint8_t> pcm(kOut * (size_t)out_info.bytes_per_frame), rpcm(pcm.size());
        audio_pcm_clip_for(&out_info)(pcm.data(), mix.data(), (int)kOut);
        int width = audio_format_bits(c.out_fmt) / 8;
        bool swap = out_as.endianness != 0;
        for (size_t i = 0; i < kOut; i++) {
            uint8_t *p = rpcm.data() + i * (size_t)out_info.bytes_per_frame;
            if (c.out_channels == 2) {
                ref_encode(c.out_fmt, swap, ref[i].l, p);
                ref_encode(c.out_fmt, swap, ref[i].r, p + width);
            } else {
                ref_encode(c.out_fmt, swap, ref[i].l + ref[i].r, p);
            }
        }
        EXPECT_EQ(memcmp(pcm.data(), rpcm.data(), pcm.size()), 0);
    }
}

}  // namespace
