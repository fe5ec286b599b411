// Hex dumps for logs and debugging output.
#include <assert.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"

// Turns bytes into lowercase hex text: as a spaced line in a GString, as a dump with offsets and
// printable characters written to a stream, or as a plain string in the caller's buffer. The
// stream dump reuses one string for its lines, and the line builder appends, so the string is
// emptied before each line. All digits come from this helper, which expects a value from 0 to 15.
static char hexdump_nibble(unsigned x)
{
    return (char)(x < 10 ? '0' + x : 'a' + x - 10);
}

// A null str makes a new string, which the caller then owns. Separators are put before a byte,
// never after the last; with unit_len 1 and block_len 4, bytes 0 to 4 give "00 01 02 03  04". A
// length of 0 turns that separator off.
GString *yavo_hexdump_line(GString *str, const void *vbuf, size_t len, size_t unit_len,
                           size_t block_len)
{
    const uint8_t *buf = (const uint8_t *)vbuf;
    if (!str) {
        size_t extra = (unit_len ? len / unit_len : 0) + (block_len ? len / block_len : 0);
        str = g_string_sized_new(len * 2 + extra + 1);
    }
    for (size_t u = 0, b = 0; len; u++, b++, len--, buf++) {
        if (unit_len && u == unit_len) {
            g_string_append_c(str, ' ');
            u = 0;
        }
        if (block_len && b == block_len) {
            g_string_append_c(str, ' ');
            b = 0;
        }
        g_string_append_c(str, hexdump_nibble(*buf >> 4));
        g_string_append_c(str, hexdump_nibble(*buf & 0xf));
    }
    return str;
}

// A full line needs 32 digits, 15 unit spaces and 3 block spaces, 50 in all, so padding to 52
// keeps the text column aligned.
enum { HEXDUMP_LINE_BYTES = 16, HEXDUMP_LINE_WIDTH = 52 };

void yavo_hexdump(FILE *fp, const char *prefix, const void *bufptr, size_t size)
{
    const uint8_t *buf = (const uint8_t *)bufptr;
    if (size == 0) {
        return;
    }
    GString *str = g_string_sized_new(HEXDUMP_LINE_WIDTH + 1);
    for (size_t b = 0; b < size; b += HEXDUMP_LINE_BYTES) {
        size_t len = MIN(size - b, (size_t)HEXDUMP_LINE_BYTES);
        char ascii[HEXDUMP_LINE_BYTES + 1];
        g_string_truncate(str, 0);
        yavo_hexdump_line(str, buf + b, len, 1, 4);
        for (size_t i = 0; i < len; i++) {
            uint8_t c = buf[b + i];
            ascii[i] = (c >= 0x20 && c <= 0x7e) ? (char)c : '.';
        }
        ascii[len] = 0;
        fprintf(fp, "%s: %04zx: %-*s %s\n", prefix, b, HEXDUMP_LINE_WIDTH, str->str, ascii);
    }
    g_string_free(str, TRUE);
}

// Needs 2 * size + 1 bytes, so 3 data bytes need 7; a smaller buffer or an overflowing size stops
// at the assertion.
void yavo_hexdump_to_buffer(char *buffer, size_t buffer_size, const uint8_t *data,
                            size_t size)
{
    size_t required_buffer_size;
    bool overflow = __builtin_mul_overflow(size, 2, &required_buffer_size);
    overflow |= __builtin_add_overflow(required_buffer_size, 1, &required_buffer_size);
    assert(!overflow && buffer_size >= required_buffer_size);
    for (size_t i = 0; i < size; i++) {
        uint8_t val = data[i];
        *(buffer++) = hexdump_nibble(val >> 4);
        *(buffer++) = hexdump_nibble(val & 0xf);
    }
    *buffer = '\0';
}
