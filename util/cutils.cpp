// Strict number parsers, size and frequency formatting and string helpers.
#include "util/cutils.h"

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

// ---------------------------------------------------------------------------
// Number parsers

static void check_base(int base)
{
    // The cast turns a negative base into a huge number, so one comparison rejects both ends of
    // the range. Base 0 passes and lets the C library choose from the prefix.
    assert((unsigned) base <= 36 && base != 1);
}

// A null text parses as nothing: result 0, no end, -EINVAL.
template <typename T>
static int reject_null_text(const char **endptr, T *result)
{
    *result = 0;
    if (endptr) {
        *endptr = NULL;
    }
    return -EINVAL;
}

// Settles a C-library parse: nptr is the text, ep where the library stopped,
// endptr the caller's end pointer (or null), check_zero whether the value is
// zero, libc_errno the library's errno.
static int check_strtox_error(const char *nptr, const char *ep, const char **endptr,
                              bool check_zero, int libc_errno)
{
    assert(ep >= nptr);

    // Some libraries consume nothing for "0x" with no hex digits after it;
    // treat that as the single digit 0 followed by the 'x'.
    if (check_zero && ep == nptr && libc_errno == 0) {
        // Base 10 makes the library read just the 0 and stop at the x. For "0x" in base 16, ep
        // then lies at offset 1 and the parse succeeds if the caller takes an end pointer.
        char *tmp;
        errno = 0;
        if (strtol(nptr, &tmp, 10) == 0 && errno == 0 && (*tmp == 'x' || *tmp == 'X')) {
            ep = tmp;
        }
    }

    if (endptr) {
        *endptr = ep;
    }
    // The C library may leave errno at 0 when it finds no digits, so an empty or non-numeric text
    // is recognised by ep not having moved.
    if (libc_errno == 0 && ep == nptr) {
        return -EINVAL;
    }
    // This comes before the range result: "99999999999x" without an end pointer returns -EINVAL,
    // not -ERANGE.
    if (!endptr && *ep) {
        return -EINVAL;
    }
    return -libc_errno;
}

// Parses in 64 bits and then narrows. "2147483648" fits a long long but not an int, so it stores
// INT_MAX and returns -ERANGE. Text too large even for a long long is clamped by strtoll and lands
// in the same branch.
int yavo_strtoi(const char *nptr, const char **endptr, int base, int *result)
{
    check_base(base);
    if (!nptr) {
        return reject_null_text(endptr, result);
    }
    char *ep;
    errno = 0;
    long long lresult = strtoll(nptr, &ep, base);
    if (lresult < INT_MIN) {
        *result = INT_MIN;
        // errno is set by hand because strtoll succeeded; check_strtox_error reads the range
        // failure from it.
        errno = ERANGE;
    } else if (lresult > INT_MAX) {
        *result = INT_MAX;
        errno = ERANGE;
    } else {
        *result = (int)lresult;
    }
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int yavo_strtoui(const char *nptr, const char **endptr, int base, unsigned int *result)
{
    check_base(base);
    if (!nptr) {
        return reject_null_text(endptr, result);
    }
    char *ep;
    errno = 0;
    unsigned long long lresult = strtoull(nptr, &ep, base);
    // This must precede the sign test. On overflow strtoull returns its maximum even for negative
    // text, and negating that gives 1, which would look like a magnitude that fits.
    if (errno == ERANGE) {
        *result = UINT_MAX;
    } else {
        // The search covers just the consumed characters, so the dash in "5-3" does not make the 5
        // negative.
        const char *minus = (const char *)memchr(nptr, '-', ep - nptr);
        if (minus) {
            // Negative text wraps; its magnitude must fit in 32 bits.
            if (-lresult > UINT_MAX) {
                *result = UINT_MAX;
                errno = ERANGE;
            } else {
                *result = (unsigned int)lresult;
            }
        } else if (lresult > UINT_MAX) {
            *result = UINT_MAX;
            errno = ERANGE;
        } else {
            *result = (unsigned int)lresult;
        }
    }
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

// No clamping is needed here, since strtol itself stores LONG_MIN or LONG_MAX when it sets ERANGE.
int yavo_strtol(const char *nptr, const char **endptr, int base, long *result)
{
    check_base(base);
    if (!nptr) {
        return reject_null_text(endptr, result);
    }
    char *ep;
    errno = 0;
    *result = strtol(nptr, &ep, base);
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int yavo_strtoul(const char *nptr, const char **endptr, int base, unsigned long *result)
{
    check_base(base);
    if (!nptr) {
        return reject_null_text(endptr, result);
    }
    char *ep;
    errno = 0;
    *result = strtoul(nptr, &ep, base);
    if (errno == ERANGE) {
        *result = ULONG_MAX;
    }
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int yavo_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result)
{
    check_base(base);
    if (!nptr) {
        return reject_null_text(endptr, result);
    }
    char *ep;
    errno = 0;
    *result = strtoll(nptr, &ep, base);
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

// A minus sign is accepted and wraps, so "-1" gives UINT64_MAX with result 0. parse_uint is the
// variant that refuses negative text.
int yavo_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result)
{
    check_base(base);
    if (!nptr) {
        return reject_null_text(endptr, result);
    }
    char *ep;
    errno = 0;
    *result = strtoull(nptr, &ep, base);
    if (errno == ERANGE) {
        *result = UINT64_MAX;
    }
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int yavo_strtod(const char *nptr, const char **endptr, double *result)
{
    if (!nptr) {
        return reject_null_text(endptr, result);
    }
    char *ep;
    errno = 0;
    *result = strtod(nptr, &ep);
    // Passing false for check_zero turns off the retry for "0x", which is meant for the integer
    // parsers.
    return check_strtox_error(nptr, ep, endptr, false, errno);
}

int yavo_strtod_finite(const char *nptr, const char **endptr, double *result)
{
    const char *tmp;
    // Parsing with a local end pointer postpones the check for trailing text until the value is
    // known to be finite. Overflow such as "1e999" yields infinity and so becomes -EINVAL here,
    // while underflow keeps its tiny value and -ERANGE.
    int ret = yavo_strtod(nptr, &tmp, result);
    if (!isfinite(*result)) {
        *result = 0;
        if (endptr) {
            *endptr = nptr;
        }
        return -EINVAL;
    }
    // For a null text tmp is null too, but ret is then -EINVAL, so neither branch below
    // dereferences it.
    if (endptr) {
        *endptr = tmp;
    } else if (ret == 0 && *tmp) {
        ret = -EINVAL;
    } else if (ret == -ERANGE && *tmp) {
        ret = -EINVAL;
    }
    return ret;
}

// Unlike yavo_strtou64 this refuses a minus sign, and it stores 0 when trailing text makes the
// parse fail. Overflow still stores UINT64_MAX.
int parse_uint(const char *s, const char **endptr, int base, uint64_t *value)
{
    check_base(base);
    if (!s) {
        return reject_null_text(endptr, value);
    }
    char *endp;
    errno = 0;
    unsigned long long val = strtoull(s, &endp, base);
    int r = 0;
    if (errno) {
        r = -errno;
        *value = (errno == ERANGE) ? UINT64_MAX : 0;
        goto out;
    }
    if (endp == s) {
        r = -EINVAL;
        *value = 0;
        goto out;
    }
    {
        // strtoull would silently wrap a negative number, so the sign is looked for separately
        // after the leading blanks. Even "-0" gives -ERANGE; the end pointer still moves past the
        // digits.
        const char *p = s;
        while (isspace((unsigned char)*p)) {
            p++;
        }
        if (*p == '-') {
            *value = 0;
            r = -ERANGE;
            goto out;
        }
    }
    *value = val;
out:
    if (endptr) {
        *endptr = endp;
    } else if (r == 0 && *endp) {
        *value = 0;
        r = -EINVAL;
    }
    return r;
}

int parse_uint_full(const char *s, int base, uint64_t *value)
{
    return parse_uint(s, NULL, base, value);
}

// ---------------------------------------------------------------------------
// Sizes

static int64_t suffix_mul(char suffix, int64_t unit)
{
    // Case is ignored, and other characters, the terminating NUL included, give -1. The largest
    // factor, 1024 to the sixth, is 2^60 and fits an int64_t.
    switch (toupper((unsigned char)suffix)) {
    case 'B':
        return 1;
    case 'K':
        return unit;
    case 'M':
        return unit * unit;
    case 'G':
        return unit * unit * unit;
    case 'T':
        return unit * unit * unit * unit;
    case 'P':
        return unit * unit * unit * unit * unit;
    case 'E':
        return unit * unit * unit * unit * unit * unit;
    }
    return -1;
}

// Splits the text into a whole part in val and a fraction in valf, counted in units of 2^-64, then
// scales both by the suffix. Keeping the parts apart preserves 64-bit whole numbers that a double
// would round.
static int do_strtosz(const char *nptr, const char **end, const char default_suffix,
                      int64_t unit, uint64_t *result)
{
    int retval;
    const char *endptr = nptr;
    uint64_t val = 0, valf = 0, res = 0;
    int64_t mul;

    retval = parse_uint(nptr, &endptr, 10, &val);
    // A null text must leave here, because endptr is null as well and is dereferenced below. An
    // -EINVAL for other text goes on, since ".5K" has no whole part and may still be valid.
    if (retval == -ERANGE || !nptr) {
        goto out;
    }
    // The decimal parse of "0x20" reads 0 and stops at the x, which is the sign to start again in
    // base 16.
    if (retval == 0 && val == 0 && (*endptr == 'x' || *endptr == 'X')) {
        // Hexadecimal: no fraction and no suffix.
        retval = yavo_strtou64(nptr, &endptr, 16, &val);
        if (retval) {
            goto out;
        }
        // "0x20M" is refused here. B and E never get this far as suffixes, because they are hex
        // digits: "0x1E" is 30.
        if (*endptr == '.' || suffix_mul(*endptr, unit) > 0) {
            endptr = nptr;
            retval = -EINVAL;
            goto out;
        }
    } else if (*endptr == '.' || (endptr == nptr && strchr(nptr, '.'))) {
        if (retval == 0 && *endptr == '.' && !isdigit((unsigned char)endptr[1])) {
            // "1." or "1.K": a bare point means no fraction.
            endptr++;
        } else {
            // Exponents are never part of a size: cut the copy at any 'e'.
            char *copy = g_strdup(endptr);
            // In "1.5e" the e is the exa suffix. Cutting the copy leaves ".5" for strtod, while
            // the original text keeps the e for the suffix step.
            char *e = strchr(copy, 'e');
            if (e) {
                *e = '\0';
            }
            e = strchr(copy, 'E');
            if (e) {
                *e = '\0';
            }
            double fraction = 0;
            const char *f;
            retval = yavo_strtod_finite(copy, &f, &fraction);
            // f points into the copy, so its offset must be carried over to the original text
            // before the copy is freed.
            endptr += f - copy;
            g_free(copy);
            // signbit also catches a negative zero such as "-.0", which a comparison with 0 would
            // let through.
            if (retval == 0 && signbit(fraction)) {
                // A fraction such as .9999999999999999999999 rounds to 1.0 as a double. Scaled by
                // 2^64 it would not fit valf, so it is carried into the whole part.
                retval = -ERANGE;
            } else if (retval == 0 && fraction == 1.0) {
                if (val == UINT64_MAX) {
                    retval = -ERANGE;
                } else {
                    val++;
                }
            } else if (retval == -ERANGE) {
                if (signbit(fraction)) {
                    retval = -ERANGE;
                } else {
                    // Underflow: the smallest fraction that is not zero.
                    valf = 1;
                    retval = 0;
                }
            } else if (retval == 0) {
                valf = (uint64_t)(fraction * 0x1p64);
                // A fraction too small for 64 bits is kept as 1, so that the test for fractions of
                // a byte still sees it.
                if (fraction > 0 && valf == 0) {
                    valf = 1;
                }
            }
        }
    }
    if (retval) {
        goto out;
    }

    mul = suffix_mul(*endptr, unit);
    // An unknown character is not consumed. The default suffix applies, and the character counts
    // as trailing text at the end.
    if (mul > 0) {
        endptr++;
    } else {
        mul = suffix_mul(default_suffix, unit);
        assert(mul > 0);
    }
    // A byte cannot be divided: "0.5B" is invalid, and so is "1.5" where the default unit is the
    // byte.
    if (mul == 1 && valf) {
        endptr = nptr;
        retval = -EINVAL;
        goto out;
    }
    {
        // For "1.5K", valf is 2^63, so frac is 2^73 and its upper half is 512; with 1 * 1024 the
        // total is 1536. The lower half is the remainder below one byte, and half or more rounds
        // up.
        unsigned __int128 frac = (unsigned __int128)valf * (uint64_t)mul;
        unsigned __int128 total = (unsigned __int128)val * (uint64_t)mul + (frac >> 64);
        if ((uint64_t)frac >= (1ULL << 63)) {
            total++;
        }
        // "16E" is exactly 2^64 and is the first whole number of exa units to fail.
        if (total > UINT64_MAX) {
            retval = -ERANGE;
            goto out;
        }
        res = (uint64_t)total;
    }
    retval = 0;

out:
    // Invalid text hands back the start, as if nothing had been read, while a range error leaves
    // the end where parsing stopped.
    if (end) {
        *end = (retval == -EINVAL) ? nptr : endptr;
    } else if (retval == 0 && *endptr) {
        retval = -EINVAL;
    }
    *result = retval == 0 ? res : 0;
    return retval;
}

int yavo_strtosz(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'B', 1024, result);
}

int yavo_strtosz_MiB(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'M', 1024, result);
}

int yavo_strtosz_metric(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'B', 1000, result);
}

// ---------------------------------------------------------------------------
// Formatting

const char *si_prefix(int exp10)
{
    static const char *const prefixes[] = {"a", "f", "p", "n", "u", "m", "",
                                           "K", "M", "G", "T", "P", "E"};
    // The shift maps -18 to index 0 and 0 to the empty prefix at index 6. Exponents must be
    // multiples of 3 from -18 to 18.
    exp10 += 18;
    assert(exp10 % 3 == 0 && exp10 / 3 < (int)G_N_ELEMENTS(prefixes) && exp10 >= 0);
    return prefixes[exp10 / 3];
}

const char *iec_binary_prefix(int exp2)
{
    static const char *const prefixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    assert(exp2 % 10 == 0 && exp2 / 10 < (int)G_N_ELEMENTS(prefixes) && exp2 >= 0);
    return prefixes[exp2 / 10];
}

char *size_to_str(uint64_t val)
{
    int exponent = 0;
    // The unit is the largest power of 1024 that gives a value of at least
    // 1000 of the next smaller unit, so 1000 bytes print as 0.977 KiB.
    frexp(val / (1000.0 / 1024.0), &exponent);
    // For 1000 the scaled value is 1024, frexp gives exponent 11 and i is 1. For 999 the exponent
    // is 10 and i stays 0, so it prints in bytes.
    int i = (exponent - 1) / 10;
    if (i > 6) {
        i = 6;
    }
    if (i < 0) {
        i = 0;
    }
    double div = ldexp(1.0, i * 10);
    // The caller owns the string and releases it with g_free.
    return g_strdup_printf("%0.3g %sB", (double)val / div, iec_binary_prefix(i * 10));
}

char *freq_to_str(uint64_t freq_hz)
{
    double freq = (double)freq_hz;
    int idx = 0;
    // 2500000000 is divided three times, leaving 2.5 and prefix G. The limit of 6 stops at E, the
    // last entry of si_prefix.
    while (freq >= 1000.0 && idx < 6) {
        freq /= 1000.0;
        idx++;
    }
    return g_strdup_printf("%0.3g %sHz", freq, si_prefix(idx * 3));
}

// ---------------------------------------------------------------------------
// String helpers

void pstrcpy(char *buf, int buf_size, const char *str)
{
    if (buf_size <= 0) {
        return;
    }
    char *q = buf;
    for (;;) {
        int c = *str++;
        // The last byte is kept for the terminator, so a longer string is cut: 8 bytes hold 7
        // characters.
        if (c == 0 || q >= buf + buf_size - 1) {
            break;
        }
        *q++ = (char)c;
    }
    *q = '\0';
}

char *pstrcat(char *buf, int buf_size, const char *s)
{
    int len = (int)strlen(buf);
    // buf must already be terminated. If it has no room left within buf_size, it stays as it is.
    if (len < buf_size) {
        pstrcpy(buf + len, buf_size - len, s);
    }
    return buf;
}

void strpadcpy(char *buf, int buf_size, const char *str, char pad)
{
    if (buf_size <= 0) {
        return;
    }
    // The result is a fixed-width field without a terminator. A string as long as the field or
    // longer fills it and gets no padding.
    size_t len = strnlen(str, (size_t)buf_size);
    memcpy(buf, str, len);
    memset(buf + len, pad, (size_t)buf_size - len);
}

int strstart(const char *str, const char *val, const char **ptr)
{
    const char *p = str, *q = val;
    while (*q != '\0') {
        // A str shorter than val fails here, as its NUL differs from the next character of val. On
        // a mismatch ptr is not written.
        if (*p != *q) {
            return 0;
        }
        p++;
        q++;
    }
    if (ptr) {
        *ptr = p;
    }
    return 1;
}

int stristart(const char *str, const char *val, const char **ptr)
{
    const char *p = str, *q = val;
    while (*q != '\0') {
        if (g_ascii_toupper(*p) != g_ascii_toupper(*q)) {
            return 0;
        }
        p++;
        q++;
    }
    if (ptr) {
        *ptr = p;
    }
    return 1;
}

char *yavo_strsep(char **input, const char *delim)
{
    char *result = *input;
    if (result) {
        // The text is cut in place, so it must be writable, and two delimiters in a row give an
        // empty piece. After the last piece the cursor becomes null, and the next call returns
        // null.
        char *p = result + strcspn(result, delim);
        if (*p) {
            *p++ = '\0';
        } else {
            p = NULL;
        }
        *input = p;
    }
    return result;
}

const char *yavo_strchrnul(const char *s, int c)
{
    return strchrnul(s, c);
}

int yavo_pstrcmp0(const char **str1, const char **str2)
{
    // Takes pointers to the strings, as a sort over an array of strings passes them; g_strcmp0
    // puts null first.
    return g_strcmp0(*str1, *str2);
}

time_t mktimegm(struct tm *tm)
{
    int y = tm->tm_year + 1900, m = tm->tm_mon + 1, d = tm->tm_mday;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (m < 3) {
        m += 12;
        y--;
    }
    // For 1970-01-01, y is 1969 and m is 13: 1 + 306 + 718685 + 492 - 19 + 4 is 719469, so the day
    // number is 0.
    int64_t days = d + (153 * m - 457) / 5 + 365LL * y + y / 4 - y / 100 + y / 400 - 719469;
    return (time_t)(86400LL * days + 3600LL * tm->tm_hour + 60LL * tm->tm_min + tm->tm_sec);
}

int yavo_parse_fd(const char *param)
{
    int fd;
    // Without an end pointer, trailing text as in "3x" is an error too, and a null param is
    // rejected by the parser.
    if (yavo_strtoi(param, NULL, 10, &fd) < 0 || fd < 0) {
        return -1;
    }
    return fd;
}

int uleb128_encode_small(uint8_t *out, uint32_t n)
{
    // Two bytes carry 7 bits each, hence the limit of 14 bits. 0x80 is stored as 0x80 0x01, the
    // low bits first.
    assert(n <= 0x3fff);
    if (n < 0x80) {
        *out = (uint8_t)n;
        return 1;
    }
    *out++ = (uint8_t)((n & 0x7f) | 0x80);
    *out = (uint8_t)(n >> 7);
    return 2;
}

int uleb128_decode_small(const uint8_t *in, uint32_t *n)
{
    if (!(*in & 0x80)) {
        *n = *in;
        return 1;
    }
    *n = *in++ & 0x7f;
    // A set top bit in the first byte means that a second byte is read, so the caller must have it
    // available. On -1, n already holds the low seven bits.
    if (*in & 0x80) {
        return -1;  // longer encodings are not supported
    }
    *n |= (uint32_t)*in << 7;
    return 2;
}

bool env_switch(const char *name, bool dflt)
{
    const char *v = getenv(name);
    // A variable that is set but empty counts as on, because its first character is the NUL and
    // not '0'.
    return v ? v[0] != '0' : dflt;
}

int parse_debug_env(const char *name, int max, int initial)
{
    const char *debug_env = getenv(name);
    if (!debug_env) {
        return initial;
    }
    char *inv = NULL;
    errno = 0;
    long debug = strtol(debug_env, &inv, 10);
    // Text without a leading number quietly keeps the initial level; a number out of range also
    // warns.
    if (inv == debug_env) {
        return initial;
    }
    if (debug < 0 || debug > max || errno != 0) {
        warn_report("%s not in [0, %d]", name, max);
        return initial;
    }
    return (int)debug;
}

// ---------------------------------------------------------------------------
// Identifiers

bool id_wellformed(const char *id)
{
    // This also rejects the empty string, whose first character is the NUL.
    if (!g_ascii_isalpha(id[0])) {
        return false;
    }
    for (int i = 1; id[i]; i++) {
        if (!g_ascii_isalnum(id[i]) && !strchr("-._", id[i])) {
            return false;
        }
    }
    return true;
}

char *id_generate(IdSubSystems id)
{
    static uint64_t id_counters[ID_MAX];
    static const char *const id_subsys_str[] = {"ydev", "block", "chr", "net"};
    assert(id < ID_MAX);
    // The upper bound is exclusive, so the number has at most two digits and %02u keeps the width
    // fixed. The leading # fails id_wellformed, which keeps generated names apart from names that
    // pass that check.
    unsigned rnd = (unsigned)g_random_int_range(0, 100);
    return g_strdup_printf("#%s%" G_GUINT64_FORMAT "%02u", id_subsys_str[id],
                           id_counters[id]++, rnd);
}
