// Sample conversion, rate conversion and buffer sizes against plain
// reference values.
#include <gtest/gtest.h>

#include <string.h>

#include "audio/mixeng.h"

namespace {

struct ClipCase {
    const char *name;
    AudioFormat fmt;
    int64_t value;
    uint32_t expect;  // the sample's bits, little-endian
};

TEST(Mixeng, ClipSaturatesAndOffsetsEachFormat)
{
    const ClipCase cases[] = {
        {"s16 from full scale", AUDIO_FORMAT_S16, 2147418112, 32767},
        {"s16 above range", AUDIO_FORMAT_S16, 1LL << 40, 32767},
        {"s16 below range", AUDIO_FORMAT_S16, -(1LL << 40), 0x8000},
        {"u8 zero is the midpoint", AUDIO_FORMAT_U8, 0, 128},
        {"u8 above range", AUDIO_FORMAT_U8, 1LL << 40, 255},
        {"s8 below range", AUDIO_FORMAT_S8, -(1LL << 40), 0x80},
        {"u16 zero", AUDIO_FORMAT_U16, 0, 32768},
        {"s32 above range", AUDIO_FORMAT_S32, 1LL << 40, 0x7fffffff},
        {"u32 below range", AUDIO_FORMAT_U32, -(1LL << 40), 0},
    };
    for (const ClipCase &c : cases) {
        AudioSettings as = {44100, 2, c.fmt, 0};
        AudioPcmInfo info;
        audio_pcm_init_info(&info, &as);
        AudioSample s = {c.value, c.value};
        uint8_t out[8] = {};
        audio_pcm_clip_for(&info)(out, &s, 1);
        uint32_t got = 0;
        memcpy(&got, out, (size_t)audio_format_bits(c.fmt) / 8);
        EXPECT_EQ(got, c.expect) << c.name;
    }
}

TEST(Mixeng, ConvertThenClipRoundTripsEveryIntegerFormatAndByteOrder)
{
    for (int fmt = AUDIO_FORMAT_U8; fmt <= AUDIO_FORMAT_S32; fmt++) {
        for (int endian = 0; endian < 2; endian++) {
            for (int ch = 1; ch <= 2; ch++) {
                AudioSettings as = {8000, ch, (AudioFormat)fmt, endian};
                AudioPcmInfo info;
                audio_pcm_init_info(&info, &as);
                uint8_t in[16], out[16] = {};
                for (int i = 0; i < 16; i++) {
                    in[i] = (uint8_t)(0x11 * i + 3);
                }
                AudioSample frames[2];
                audio_pcm_conv_for(&info)(frames, in, 2);
                if (ch == 1) {
                    // Mono clips the sum of both sides: keep one.
                    for (AudioSample &f : frames) {
                        f.r = 0;
                    }
                }
                audio_pcm_clip_for(&info)(out, frames, 2);
                EXPECT_EQ(memcmp(in, out, (size_t)info.bytes_per_frame * 2), 0)
                    << AudioFormat_str((AudioFormat)fmt) << " endian " << endian << " channels " << ch;
            }
        }
    }
}

TEST(Mixeng, SilenceOfUnsignedFormats)
{
    AudioSettings u8 = {8000, 1, AUDIO_FORMAT_U8, 0}, u16 = {8000, 2, AUDIO_FORMAT_U16, 0};
    AudioPcmInfo i8, i16;
    audio_pcm_init_info(&i8, &u8);
    audio_pcm_init_info(&i16, &u16);
    uint8_t b[8];
    audio_pcm_info_clear_buf(&i8, b, 4);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[3], 0x80);
    uint16_t w[4];
    audio_pcm_info_clear_buf(&i16, w, 2);
    EXPECT_EQ(w[0], 0x7fff);
    EXPECT_EQ(w[3], 0x7fff);
}

// A plain reference of linear interpolation at a fixed ratio.
TEST(Mixeng, RateConverterDoublesAndKeepsStreamsContinuous)
{
    AudioRateConverter *r = st_rate_start(22050, 44100);
    AudioSample in[8], out[32] = {};
    for (int i = 0; i < 8; i++) {
        in[i] = {(int64_t)i << 20, -((int64_t)i << 20)};
    }
    size_t produced = 0;
    for (int half = 0; half < 2; half++) {
        size_t isamp = 4, osamp = 32 - produced;
        st_rate_flow(r, in + 4 * half, out + produced, &isamp, &osamp);
        EXPECT_EQ(isamp, 4u);
        produced += osamp;
    }
    EXPECT_GE(produced, 14u);
    for (size_t i = 2; i < produced; i++) {
        // Each step moves half an input step; the ends are within rounding.
        EXPECT_NEAR((double)(out[i].l - out[i - 1].l), (double)(1 << 19), 2.0) << i;
    }
    EXPECT_EQ(st_rate_frames_in(r, 0) < 1000u, true);
    st_rate_stop(r);

    AudioRateConverter *same = st_rate_start(44100, 44100);
    size_t isamp = 8, osamp = 5;
    st_rate_flow(same, in, out, &isamp, &osamp);
    EXPECT_EQ(isamp, 5u);
    EXPECT_EQ(out[4].l, in[4].l);
    st_rate_stop(same);
}

TEST(Mixeng, BufferFramesFromMicroseconds)
{
    AudioSettings a = {44100, 2, AUDIO_FORMAT_S16, 0}, b = {48000, 2, AUDIO_FORMAT_S16, 0};
    EXPECT_EQ(audio_buffer_frames(nullptr, &a, 92880), 4096u);
    EXPECT_EQ(audio_buffer_frames(nullptr, &b, 92880), 4458u);
    EXPECT_EQ(audio_buffer_bytes(nullptr, &a, 92880), 4096u * 4);
}

}  // namespace
