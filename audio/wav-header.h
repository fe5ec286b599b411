// The 44-byte header of the PCM WAVE files the wav driver and the capture
// command write; the two lengths stay 0 until the file is completed.
#pragma once

#include <stdint.h>
#include <string.h>

static inline void wav_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline void wav_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Byte rate and block align count one or two channels.
static inline void wav_header_fill(uint8_t *hdr, int nchannels, int freq, int bits)
{
    int shift = (bits == 16 ? 1 : 0) + (nchannels == 2 ? 1 : 0);
    memset(hdr, 0, 44);
    memcpy(hdr, "RIFF", 4);
    memcpy(hdr + 8, "WAVEfmt ", 8);
    wav_le32(hdr + 16, 16);
    wav_le16(hdr + 20, 1);
    wav_le16(hdr + 22, (uint16_t)nchannels);
    wav_le32(hdr + 24, (uint32_t)freq);
    wav_le32(hdr + 28, (uint32_t)freq << shift);
    wav_le16(hdr + 32, (uint16_t)(1 << shift));
    wav_le16(hdr + 34, (uint16_t)bits);
    memcpy(hdr + 36, "data", 4);
}
