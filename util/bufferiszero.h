// Fast test for all-zero memory, using the widest vector unit the host has.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef bool (*biz_accel_fn)(const void *, size_t);

extern biz_accel_fn buffer_is_zero_accel;

bool buffer_is_zero_ool(const void *vbuf, size_t len);
bool buffer_is_zero_ge256(const void *vbuf, size_t len);
// Switches to the next slower routine (for self-tests); false when the
// plain integer routine is already in use.
bool test_buffer_is_zero_next_accel(void);
// Index of the routine in use: 0 integer, 1 SSE2, 2 AVX2.
unsigned buffer_is_zero_accel_index(void);

static inline bool buffer_is_zero_sample3(const char *buf, size_t len)
{
    // The first, middle and last bytes reject most non-zero buffers at once.
    return (buf[0] | buf[len - 1] | buf[len / 2]) == 0;
}

static inline bool buffer_is_zero(const void *buf, size_t len)
{
    return buffer_is_zero_ool(buf, len);
}
