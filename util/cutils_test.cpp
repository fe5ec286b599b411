// Strict number parsing, size parsing and formatting, string helpers,
// modified UTF-8, identifiers and hex dumps.
#include "util/cutils.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <string>

namespace {

// Where the parse stopped, as an offset into the text (-1 for null).
template <typename T>
long stop_at(const char *text, const T *end)
{
    // An offset can be compared with a table value, and -1 cannot be mistaken for a stop at the
    // start of the text.
    return end ? (long)(end - text) : -1;
}

// One row of the table below: the input, then the three things a parse reports, namely return
// code, stored value and stopping point.
struct IntCase {
    const char *text;
    int base;
    int ret;
    long long value;
    long end;  // offset of the end pointer
};

TEST(StrtoiTest, Table)
{
    // Base 0 takes the base from the prefix, so "017" is octal 15 and "0x1f" is 31. The range rows
    // sit one step on either side of the int limits. "0x" without digits parses as 0 and stops
    // before the x.
    static const IntCase cases[] = {
        {"123", 0, 0, 123, 3},
        {" -42x", 10, 0, -42, 4},
        {"2147483647", 0, 0, INT_MAX, 10},
        {"2147483648", 0, -ERANGE, INT_MAX, 10},
        {"-2147483649", 0, -ERANGE, INT_MIN, 11},
        {"-2147483648", 0, 0, INT_MIN, 11},
        {"", 0, -EINVAL, 0, 0},
        {"  ", 0, -EINVAL, 0, 0},
        {"abc", 0, -EINVAL, 0, 0},
        {"0x1f", 0, 0, 31, 4},
        {"0x", 16, 0, 0, 1},
        {"0x", 0, 0, 0, 1},
        {"017", 0, 0, 15, 3},
        {"z", 36, 0, 35, 1},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        const char *end = nullptr;
        // No row expects -999, so a parser that left the result unwritten would fail.
        int v = -999;
        EXPECT_EQ(yavo_strtoi(c.text, &end, c.base, &v), c.ret);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(stop_at(c.text, end), c.end);
    }
}

// A null end pointer demands that the whole text is consumed, and even one trailing blank breaks
// that.
TEST(StrtoiTest, WithoutEndPointerTrailingTextIsInvalid)
{
    int v;
    EXPECT_EQ(yavo_strtoi("12 ", nullptr, 0, &v), -EINVAL);
    // Trailing text is checked before the range result.
    EXPECT_EQ(yavo_strtoi("99999999999x", nullptr, 0, &v), -EINVAL);
    int64_t v64;
    // The same text fails and succeeds depending on the end pointer: the leftover x is an error
    // only if the caller cannot be told about it.
    EXPECT_EQ(yavo_strtoi64("0x", nullptr, 16, &v64), -EINVAL);
    const char *end;
    EXPECT_EQ(yavo_strtoi64("0x", &end, 16, &v64), 0);
    EXPECT_EQ(v64, 0);
}

TEST(StrtoiTest, NullTextIsInvalid)
{
    // The pointer and the value start out as something other than null and 0, so the test proves
    // that both are written on failure.
    const char *end = "x";
    int v = 5;
    EXPECT_EQ(yavo_strtoi(nullptr, &end, 0, &v), -EINVAL);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(end, nullptr);
    uint64_t u = 5;
    EXPECT_EQ(yavo_strtou64(nullptr, nullptr, 0, &u), -EINVAL);
    EXPECT_EQ(u, 0u);
}

TEST(StrtouiTest, Table)
{
    // There is no column for the end pointer, because these rows are parsed without one and must
    // be consumed whole.
    struct Case {
        const char *text;
        int ret;
        unsigned value;
    };
    static const Case cases[] = {
        {"4294967295", 0, UINT_MAX},
        {"4294967296", -ERANGE, UINT_MAX},
        {"-1", 0, UINT_MAX},                   // wraps
        {"-4294967295", 0, 1},                 // magnitude fits 32 bits
        {"-4294967296", -ERANGE, UINT_MAX},    // magnitude too large
        {"99999999999999999999", -ERANGE, UINT_MAX},
        {"0", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // 7 is not an expected value in the table, which makes a missing store visible.
        unsigned v = 7;
        EXPECT_EQ(yavo_strtoui(c.text, nullptr, 0, &v), c.ret);
        EXPECT_EQ(v, c.value);
    }
}

// The 64-bit parser has no wider type to check against, so it relies on the range error of the
// library. 18446744073709551616 is 2^64, one more than fits.
TEST(Strtou64Test, NegativeWrapsAndOverflowSaturates)
{
    uint64_t v;
    EXPECT_EQ(yavo_strtou64("-1", nullptr, 0, &v), 0);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(yavo_strtou64("18446744073709551616", nullptr, 0, &v), -ERANGE);
    EXPECT_EQ(v, UINT64_MAX);
    int64_t s;
    // One below INT64_MIN saturates at the lower limit, which shows that the signed parser clamps
    // in the direction of the sign.
    EXPECT_EQ(yavo_strtoi64("-9223372036854775809", nullptr, 0, &s), -ERANGE);
    EXPECT_EQ(s, INT64_MIN);
}

TEST(StrtodTest, FiniteRejectsInfinityAndNan)
{
    double d = 1;
    const char *end = nullptr;
    const char *text = "inf";
    EXPECT_EQ(yavo_strtod_finite(text, &end, &d), -EINVAL);
    EXPECT_EQ(d, 0);
    // strtod itself accepts "inf" and would stop after it; the finite variant puts the end back to
    // the start.
    EXPECT_EQ(end, text);
    EXPECT_EQ(yavo_strtod_finite("nan", nullptr, &d), -EINVAL);
    EXPECT_EQ(yavo_strtod_finite("1e999", nullptr, &d), -EINVAL);
    EXPECT_EQ(yavo_strtod_finite("2.5", nullptr, &d), 0);
    EXPECT_EQ(d, 2.5);
    // Overflow is -ERANGE in the plain parser but -EINVAL in the finite one two checks above,
    // because the latter sees the infinity first.
    EXPECT_EQ(yavo_strtod("1e999", nullptr, &d), -ERANGE);
}

TEST(ParseUintTest, Table)
{
    struct Case {
        const char *text;
        // Without an end pointer the variable passed to stop_at stays null, so those rows expect
        // -1 as their end.
        bool with_end;
        int ret;
        uint64_t value;
        long end;
    };
    // "123 " appears twice to show that only the end pointer decides whether trailing text is an
    // error. " -0" is refused for its sign, not its value. Overflow keeps UINT64_MAX and still
    // reports an end after all 20 digits.
    static const Case cases[] = {
        {"123", false, 0, 123, -1},
        {"123 ", false, -EINVAL, 0, -1},
        {"123 ", true, 0, 123, 3},
        {" -0", false, -ERANGE, 0, -1},
        {"-1", true, -ERANGE, 0, 2},
        {"", true, -EINVAL, 0, 0},
        {"x", true, -EINVAL, 0, 0},
        {"18446744073709551616", true, -ERANGE, UINT64_MAX, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const char *end = nullptr;
        uint64_t v = 77;
        EXPECT_EQ(parse_uint(c.text, c.with_end ? &end : nullptr, 0, &v), c.ret);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(stop_at(c.text, end), c.end);
    }
}

TEST(StrtoszTest, Table)
{
    struct Case {
        const char *text;
        // The function is part of the row, so binary, MiB and metric parsing share one table and
        // one loop.
        int (*fn)(const char *, const char **, uint64_t *);
        bool with_end;
        int ret;
        uint64_t value;
        long end;
    };
    // In "1e3" the e is a suffix, so the value is 2^60 and the 3 is left over: fine with an end
    // pointer, invalid without one. "1.5e" is likewise 1.5 * 2^60, written as 1536 << 50. The row
    // of nines rounds its fraction up to a whole unit, and "15E" and "16E" lie on either side of
    // the 64-bit limit.
    static const Case cases[] = {
        {"1.5K", yavo_strtosz, false, 0, 1536, -1},
        {"1.5", yavo_strtosz, false, -EINVAL, 0, -1},
        {"0x20", yavo_strtosz, false, 0, 32, -1},
        {"0x20M", yavo_strtosz, false, -EINVAL, 0, -1},
        {"0x20M", yavo_strtosz, true, -EINVAL, 0, 0},
        {"1e3", yavo_strtosz, true, 0, 1ULL << 60, 2},
        {"1e3", yavo_strtosz, false, -EINVAL, 0, -1},
        {"16E", yavo_strtosz, false, -ERANGE, 0, -1},
        {"15E", yavo_strtosz, false, 0, 15ULL << 60, -1},
        {"-1", yavo_strtosz, false, -ERANGE, 0, -1},
        {"0.5B", yavo_strtosz, false, -EINVAL, 0, -1},
        {"1.K", yavo_strtosz, false, 0, 1024, -1},
        {".5K", yavo_strtosz, false, 0, 512, -1},
        {"1.0000000000000000001K", yavo_strtosz, false, 0, 1024, -1},
        {"0.9999999999999999999999K", yavo_strtosz, false, 0, 1024, -1},
        {"12", yavo_strtosz, false, 0, 12, -1},
        {"12k", yavo_strtosz, false, 0, 12288, -1},
        {"2", yavo_strtosz_MiB, false, 0, 2097152, -1},
        {"1k", yavo_strtosz_metric, false, 0, 1000, -1},
        {"1.5G", yavo_strtosz_metric, false, 0, 1500000000, -1},
        {"", yavo_strtosz, false, -EINVAL, 0, -1},
        {"x", yavo_strtosz, true, -EINVAL, 0, 0},
        {"18446744073709551615", yavo_strtosz, false, 0, UINT64_MAX, -1},
        {"18446744073709551616", yavo_strtosz, false, -ERANGE, 0, -1},
        {"1.5e", yavo_strtosz, true, 0, 1536ULL << 50, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const char *end = nullptr;
        uint64_t v = 99;
        EXPECT_EQ(c.fn(c.text, c.with_end ? &end : nullptr, &v), c.ret);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(stop_at(c.text, end), c.end);
    }
}

TEST(FormatTest, SizeAndFrequency)
{
    struct Case {
        uint64_t bytes;
        const char *text;
    };
    // 999 and 1000 lie on either side of the switch to the next unit, and UINT64_MAX shows that
    // rounding yields 16 EiB with no larger prefix needed.
    static const Case sizes[] = {
        {0, "0 B"},           {999, "999 B"},        {1000, "0.977 KiB"},
        {1536, "1.5 KiB"},    {1048576, "1 MiB"},    {UINT64_MAX, "16 EiB"},
    };
    for (const Case &c : sizes) {
        char *s = size_to_str(c.bytes);
        EXPECT_STREQ(s, c.text);
        // The formatters return allocated strings, so each result is released before the next one
        // is made.
        g_free(s);
    }
    char *f = freq_to_str(2500000000ULL);
    EXPECT_STREQ(f, "2.5 GHz");
    g_free(f);
    f = freq_to_str(999);
    EXPECT_STREQ(f, "999 Hz");
    g_free(f);
    EXPECT_STREQ(si_prefix(-18), "a");
    EXPECT_STREQ(si_prefix(0), "");
    EXPECT_STREQ(iec_binary_prefix(60), "Ei");
}

TEST(StringTest, Helpers)
{
    char buf[8];
    // The 8-byte buffer takes 7 characters and the terminator; the append below must stop at the
    // same place.
    pstrcpy(buf, sizeof(buf), "abcdefghij");
    EXPECT_STREQ(buf, "abcdefg");
    pstrcpy(buf, sizeof(buf), "ab");
    pstrcat(buf, sizeof(buf), "cdefghij");
    EXPECT_STREQ(buf, "abcdefg");

    char pad[6];
    strpadcpy(pad, sizeof(pad), "ab", ' ');
    // The explicit length is needed because strpadcpy writes no terminator.
    EXPECT_EQ(std::string(pad, 6), "ab    ");

    const char *rest;
    EXPECT_TRUE(strstart("prefix-rest", "prefix-", &rest));
    EXPECT_STREQ(rest, "rest");
    // The text ends before the prefix does, so the comparison must stop at its NUL and not read
    // on.
    EXPECT_FALSE(strstart("pre", "prefix", &rest));
    EXPECT_TRUE(stristart("PREfix", "prefix", &rest));
    EXPECT_STREQ(rest, "");

    // This has to be an array and not a pointer to a literal, since yavo_strsep overwrites the
    // delimiters.
    char text[] = "a,b;c";
    char *cursor = text;
    EXPECT_STREQ(yavo_strsep(&cursor, ",;"), "a");
    EXPECT_STREQ(yavo_strsep(&cursor, ",;"), "b");
    EXPECT_STREQ(yavo_strsep(&cursor, ",;"), "c");
    // The cursor turns null with the last piece, and a further call must return null rather than
    // an empty string.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(yavo_strsep(&cursor, ","), nullptr);

    const char *s = "abc";
    EXPECT_EQ(yavo_strchrnul(s, 'x'), s + 3);

    const char *a = nullptr, *b = "b";
    EXPECT_LT(yavo_pstrcmp0(&a, &b), 0);
}

TEST(StringTest, MktimegmMatchesTimegm)
{
    // Months count from 0 and years from 1900. The rows cover the epoch, the last second of a leap
    // day in a year divisible by 400, a December date, and a date in March of a leap year beyond
    // the range of 32-bit seconds.
    static const struct tm cases[] = {
        {0, 0, 0, 1, 0, 70, 0, 0, 0, 0, nullptr},
        {59, 59, 23, 29, 1, 100, 0, 0, 0, 0, nullptr},  // 2000-02-29
        {7, 6, 5, 31, 11, 126, 0, 0, 0, 0, nullptr},
        {0, 0, 12, 1, 2, 204, 0, 0, 0, 0, nullptr},     // 2104-03-01
    };
    for (struct tm t : cases) {
        // timegm may normalise the structure it is given, so it works on its own copy and cannot
        // affect the input of mktimegm.
        struct tm copy = t;
        EXPECT_EQ(mktimegm(&t), timegm(&copy));
    }
}

TEST(StringTest, ParseFdAndUleb128)
{
    EXPECT_EQ(yavo_parse_fd("17"), 17);
    EXPECT_EQ(yavo_parse_fd("-1"), -1);
    EXPECT_EQ(yavo_parse_fd("3x"), -1);
    EXPECT_EQ(yavo_parse_fd(""), -1);

    uint8_t out[2];
    uint32_t n;
    // 0x7f is the largest value for one byte and 0x3fff the largest for two.
    EXPECT_EQ(uleb128_encode_small(out, 0x7f), 1);
    EXPECT_EQ(uleb128_decode_small(out, &n), 1);
    EXPECT_EQ(n, 0x7fu);
    EXPECT_EQ(uleb128_encode_small(out, 0x3fff), 2);
    EXPECT_EQ(uleb128_decode_small(out, &n), 2);
    EXPECT_EQ(n, 0x3fffu);
    // The second byte still has its continuation bit set, so the decoder must refuse without
    // reading the third.
    const uint8_t three[] = {0x80, 0x80, 0x01};
    EXPECT_EQ(uleb128_decode_small(three, &n), -1);
}

TEST(StringTest, ParseDebugEnv)
{
    const char *var = "YAVO_TEST_DEBUG_LEVEL";
    // A value inherited from the environment of the test run would otherwise decide the first
    // check.
    unsetenv(var);
    EXPECT_EQ(parse_debug_env(var, 3, 1), 1);
    setenv(var, "2", 1);
    EXPECT_EQ(parse_debug_env(var, 3, 1), 2);
    setenv(var, "x", 1);
    EXPECT_EQ(parse_debug_env(var, 3, 1), 1);
    setenv(var, "9", 1);
    // The capture starts just before the one call that is expected to warn, so the text found must
    // come from the range check.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_debug_env(var, 3, 1), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("YAVO_TEST_DEBUG_LEVEL not in [0, 3]"),
              std::string::npos);
    unsetenv(var);
}

TEST(Utf8Test, Decode)
{
    struct Case {
        const char *bytes;
        // The length is given separately because the input may contain a NUL or be cut short on
        // purpose.
        size_t len;
        int cp;
        long end;
    };
    // On bad input the end shows how much a caller skips: a whole overlong or surrogate sequence,
    // but one byte for a truncated one or a bad continuation. The literal "\xc3" "A" is split
    // because A is a hex digit and would otherwise join the escape. The last two rows tell a NUL
    // in the input from no input.
    static const Case cases[] = {
        {"A", 1, 'A', 1},
        {"\xc0\x80", 2, 0, 2},                // modified UTF-8 NUL
        {"\xe0\x80\x80", 3, -1, 3},           // overlong
        {"\xed\xa0\x80", 3, -1, 3},           // surrogate
        {"\xc3\xa9", 2, 0xe9, 2},
        {"\xf0\x9f\x98\x80", 4, 0x1f600, 4},
        {"\xef\xbf\xbe", 3, -1, 3},           // noncharacter U+FFFE
        {"\xef\xb7\x90", 3, -1, 3},           // U+FDD0
        {"\xf4\x90\x80\x80", 4, -1, 4},       // above U+10FFFF
        {"\x80", 1, -1, 1},                   // stray continuation
        {"\xff", 1, -1, 1},
        {"\xc3", 1, -1, 1},                   // truncated
        {"\xc3" "A", 2, -1, 1},               // bad continuation
        {"", 1, -1, 0},                       // raw NUL
        {"A", 0, -1, 0},
    };
    for (const Case &c : cases) {
        // The trace names length and code point, since the raw bytes of most rows would not print
        // legibly.
        SCOPED_TRACE(testing::Message() << "case of length " << c.len << " cp " << c.cp);
        char *end;
        EXPECT_EQ(mod_utf8_codepoint(c.bytes, c.len, &end), c.cp);
        EXPECT_EQ(end - c.bytes, c.end);
    }
}

TEST(Utf8Test, EncodeRoundTrip)
{
    // Four bytes for the longest sequence and one for the terminator, on which the string
    // comparison below relies.
    char buf[5];
    EXPECT_EQ(mod_utf8_encode(buf, sizeof(buf), 0), 2);
    EXPECT_EQ(std::string(buf), "\xc0\x80");
    EXPECT_EQ(mod_utf8_encode(buf, sizeof(buf), 0xd800), -1);
    // The values sit on both sides of the changes in sequence length: 0x7f and 0x80, 0x7ff and
    // 0x800, 0xfffd and 0x10000. 0xfffd and 0x10fffd are used because the two code points after
    // each are noncharacters.
    for (int cp : {1, 0x7f, 0x80, 0x7ff, 0x800, 0xfffd, 0x10000, 0x10fffd}) {
        ssize_t n = mod_utf8_encode(buf, sizeof(buf), cp);
        // This has to stop the test, because a negative n would become a huge length in the cast
        // below.
        ASSERT_GT(n, 0);
        char *end;
        EXPECT_EQ(mod_utf8_codepoint(buf, (size_t)n, &end), cp);
        EXPECT_EQ(end - buf, n);
    }
}

TEST(IdTest, WellformedAndGenerated)
{
    struct Case {
        const char *id;
        bool ok;
    };
    // The good rows use the permitted punctuation after a letter; the bad ones fail on the first
    // character, on a blank inside, or by being empty.
    static const Case cases[] = {
        {"a", true},      {"disk0", true}, {"a-b.c_d9", true}, {"0abc", false},
        {"-abc", false},  {"a b", false},  {"", false},        {"#ydev1", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(id_wellformed(c.id), c.ok) << c.id;
    }
    char *a = id_generate(ID_BLOCK);
    char *b = id_generate(ID_BLOCK);
    EXPECT_TRUE(g_str_has_prefix(a, "#block"));
    // The counter differs between two calls for the same subsystem, so the names differ even if
    // the random digits are equal.
    EXPECT_STRNE(a, b);
    EXPECT_FALSE(id_wellformed(a));
    g_free(a);
    g_free(b);
}

TEST(HexdumpTest, LineGroupsAndDump)
{
    const uint8_t data[] = {1, 2, 3, 4, 5};
    // With a null string the function creates one, which the test then frees. Units of 1 and
    // blocks of 4 give one blank between bytes and two before the fifth.
    GString *s = yavo_hexdump_line(nullptr, data, sizeof(data), 1, 4);
    EXPECT_STREQ(s->str, "01 02 03 04  05");
    g_string_free(s, TRUE);

    // Five bytes take ten hex digits, plus one byte for the terminator.
    char buf[11];
    yavo_hexdump_to_buffer(buf, sizeof(buf), data, sizeof(data));
    EXPECT_STREQ(buf, "0102030405");

    char *out = nullptr;
    size_t outlen = 0;
    FILE *f = open_memstream(&out, &outlen);
    const char text[] = "Hello, world!\n\x01 and more bytes";
    // 20 bytes are more than one row of 16, so a second row at offset 0010 must appear. The
    // newline and the byte 1 are not printable and show as two dots.
    yavo_hexdump(f, "pfx", text, 20);
    // Closing the stream flushes it and settles out and outlen, so they may be read only
    // afterwards. The buffer then belongs to the test and goes back through free.
    fclose(f);
    std::string dump(out, outlen);
    free(out);
    EXPECT_EQ(dump.substr(0, 10), "pfx: 0000:");
    EXPECT_NE(dump.find("Hello, world!.."), std::string::npos);
    EXPECT_NE(dump.find("pfx: 0010: "), std::string::npos);
}

TEST(OsdepTest, OpenCreateWriteUnlink)
{
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char dir[] = "/tmp/yavo-cutils-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";

    Error *err = nullptr;
    // The file does not exist yet, which gives a dependable failure for checking the error
    // message.
    EXPECT_EQ(yavo_open(path.c_str(), O_RDONLY, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find("Could not open '"), std::string::npos);
    error_free(err);

    int fd = yavo_create(path.c_str(), O_WRONLY, 0600, &error_abort);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(yavo_write_full(fd, "hello", 5), 5);
    EXPECT_EQ(yavo_write_full(fd, "", 0), 0);
    EXPECT_EQ(yavo_close(fd), 0);

    // A path of this form counts as removed although no such file has been created here.
    EXPECT_EQ(yavo_unlink("/dev/fdset/1"), 0);
    EXPECT_EQ(yavo_unlink(path.c_str()), 0);
    // rmdir works only on an empty directory, so the file has to be unlinked first.
    rmdir(dir);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(yavo_send_full(sv[0], "abc", 3), 3);
    char got[3];
    EXPECT_EQ(read(sv[1], got, 3), 3);
    close(sv[0]);
    close(sv[1]);

    // -1 is not a valid advice value; the wrapper must report failure the way the system call
    // does, with -1 and errno.
    EXPECT_EQ(yavo_madvise(nullptr, 0, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The directory of the executable must be known before a path is relocated, so the initialisation
// comes first. An install path is then expected back unchanged, as a string the caller frees.
TEST(OsdepTest, RelocatedPathWithoutBundle)
{
    yavo_init_exec_dir("ignored");
    ASSERT_NE(yavo_get_exec_dir()[0], '\0');
    char *p = get_relocated_path("/usr/share/yavo");
    EXPECT_STREQ(p, "/usr/share/yavo");
    g_free(p);
}

}  // namespace
