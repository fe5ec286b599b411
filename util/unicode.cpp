// Modified UTF-8: UTF-8 where NUL is written as the two bytes C0 80 and
// surrogates and noncharacters are refused.
#include <assert.h>

#include "util/cutils.h"

static bool is_valid_codepoint(int codepoint)
{
    if (codepoint > 0x10FFFF) {
        return false;  // beyond Unicode range
    }
    if ((codepoint >= 0xFDD0 && codepoint <= 0xFDEF) || (codepoint & 0xFFFE) == 0xFFFE) {
        return false;  // noncharacters
    }
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF) {
        return false;  // surrogates
    }
    return true;
}

int mod_utf8_codepoint(const char *s, size_t n, char **end)
{
    static const int min_cp[5] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    const unsigned char *p = (const unsigned char *)s;
    unsigned char byte;
    int cp = -1, len, i;

    if (n == 0 || *p == 0) {
        // a raw NUL is not allowed
        goto out;
    }
    byte = *p++;
    if (byte < 0x80) {
        cp = byte;
        goto out;
    }
    if (byte < 0xC0 || byte > 0xFD) {
        goto out;  // continuation byte or 0xFE/0xFF
    }
    len = 0;
    while (byte & (0x80 >> len)) {
        len++;
    }
    cp = byte & (0x7F >> len);
    for (i = 1; i < len; i++) {
        if ((size_t)i >= n || (*p & 0xC0) != 0x80) {
            cp = -1;
            goto out;
        }
        cp = (cp << 6) | (*p & 0x3F);
        p++;
    }
    if (!is_valid_codepoint(cp)) {
        cp = -1;
    } else if (cp < min_cp[len - 2] && !(cp == 0 && len == 2)) {
        cp = -1;  // overlong, except the two-byte NUL
    }

out:
    *end = (char *)p;
    return cp;
}

ssize_t mod_utf8_encode(char buf[], size_t bufsz, int codepoint)
{
    assert(bufsz >= 5);
    if (!is_valid_codepoint(codepoint) || codepoint < 0) {
        return -1;
    }
    if (codepoint > 0 && codepoint <= 0x7F) {
        buf[0] = (char)(codepoint & 0x7F);
        buf[1] = 0;
        return 1;
    }
    if (codepoint <= 0x7FF) {
        buf[0] = (char)(0xC0 | ((codepoint >> 6) & 0x1F));
        buf[1] = (char)(0x80 | (codepoint & 0x3F));
        buf[2] = 0;
        return 2;
    }
    if (codepoint <= 0xFFFF) {
        buf[0] = (char)(0xE0 | ((codepoint >> 12) & 0x0F));
        buf[1] = (char)(0x80 | ((codepoint >> 6) & 0x3F));
        buf[2] = (char)(0x80 | (codepoint & 0x3F));
        buf[3] = 0;
        return 3;
    }
    buf[0] = (char)(0xF0 | ((codepoint >> 18) & 0x07));
    buf[1] = (char)(0x80 | ((codepoint >> 12) & 0x3F));
    buf[2] = (char)(0x80 | ((codepoint >> 6) & 0x3F));
    buf[3] = (char)(0x80 | (codepoint & 0x3F));
    buf[4] = 0;
    return 4;
}
