/*
 * Checks the JSON reader and writer against literal expected text. Values are compared as compact
 * text made by to_json, and errors become strings that start with "error: ", so one list of
 * strings can record both in the order they arrived. Stream drives the incremental parser, which
 * hands results to a callback, while parse_one goes through the whole-text call that accepts a
 * single value. These helpers release the values and errors they receive, so most reader tests
 * handle plain strings only. The writer is driven both by direct calls and through value trees,
 * which are also read back and compared.
 */
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/error.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/yjson.h"

namespace {

// The returned string is an independent copy taken by length, so the GString can be freed before
// returning. The value itself is only borrowed.
std::string to_json(const YObject *obj, bool pretty = false)
{
    GString *g = yobject_to_json_pretty(obj, pretty);
    std::string s(g->str, g->len);
    g_string_free(g, true);
    return s;
}

/* Feeds text in pieces of the given size and records what is emitted. */
struct Stream {
    // Values and errors share this list, so a test can check their relative order as well as their
    // text.
    std::vector<std::string> items;
    JsonMessageParser parser;

    // The callback owns whatever it is handed: a value is printed and unreferenced, an error is
    // copied into a string and freed. A null value is what marks the error case.
    static void emit(void *opaque, YObject *value, Error *err)
    {
        auto *self = (Stream *)opaque;
        if (value) {
            self->items.push_back(to_json(value));
            yobject_unref(value);
        } else {
            self->items.push_back(std::string("error: ") + error_get_pretty(err));
            error_free(err);
        }
    }

    // The parser keeps this object's address as its callback argument, so a Stream must stay where
    // it was built and not be copied. The null argument list turns interpolation off.
    Stream() { json_message_parser_init(&parser, emit, this, nullptr); }
    ~Stream() { json_message_parser_destroy(&parser); }

    void feed(const std::string &text, size_t piece)
    {
        for (size_t i = 0; i < text.size(); i += piece) {
            // The last piece is cut to what remains: five bytes fed by twos go in as 2, 2 and 1.
            json_message_parser_feed(&parser, text.data() + i, std::min(piece, text.size() - i));
        }
    }
    void flush() { json_message_parser_flush(&parser); }
};

// The default piece is 1048576 bytes, so all but the largest texts here go in with one feed. The
// flush ends a final token that has no byte after it, such as a number at the end of the text.
std::vector<std::string> stream(const std::string &text, size_t piece = 1 << 20)
{
    Stream s;
    s.feed(text, piece);
    s.flush();
    return s.items;
}

// Turns either outcome into a string, so a table can list good and bad inputs side by side.
std::string parse_one(const std::string &text)
{
    Error *err = nullptr;
    YObject *obj = yobject_from_json(text.c_str(), &err);
    if (!obj) {
        std::string msg = std::string("error: ") + error_get_pretty(err);
        error_free(err);
        return msg;
    }
    // A returned value must leave the error unset; both at once would break the either-or result
    // that callers test for.
    EXPECT_EQ(err, nullptr);
    std::string s = to_json(obj);
    yobject_unref(obj);
    return s;
}

// Error positions are line:column, both counted from 1. In "[1,\n  tru]" the bad word follows a
// newline and two spaces, which gives 2:3. Expected values are the writer's text, not the input's:
// 1e2 is read as a double and printed as 100, and 0.1 shows 17 significant digits.
TEST(JsonReader, WholeTexts)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        { "{\"a\": 1}", "{\"a\": 1}" },
        { "[1, 2, [3]]", "[1, 2, [3]]" },
        { "  true ", "true" },
        { "null", "null" },
        { "'single'", "\"single\"" },
        { "'it\\'s'", "\"it's\"" },
        { "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\"" },
        /* integers: the largest unsigned stays exact, the next one is a double */
        { "9223372036854775807", "9223372036854775807" },
        { "9223372036854775808", "9223372036854775808" },
        { "18446744073709551615", "18446744073709551615" },
        { "18446744073709551616", "1.8446744073709552e+19" },
        { "-9223372036854775808", "-9223372036854775808" },
        { "-9223372036854775809", "-9.2233720368547758e+18" },
        { "1.5", "1.5" },
        { "-0.0", "-0" },
        { "1e2", "100" },
        { "0.1", "0.10000000000000001" },
        /* escapes and surrogate pairs */
        { "\"\\u0000\"", "\"\\u0000\"" },
        { "\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00\"" },
        { "\"\\uDBFF\\uDFFD\"", "\"\\uDBFF\\uDFFD\"" },
        { "\"\\u00e9\"", "\"\\u00E9\"" },
        { "\"\\uD800\"", "error: 1:1: JSON parse error, \\uD800 is not a valid Unicode character" },
        { "\"\\uD800\\u0041\"", "error: 1:1: JSON parse error, \\uD800 is not a valid Unicode character" },
        { "\"\\u12\"", "error: 1:1: JSON parse error, \\u12\" is not a valid Unicode character" },
        { "\"\\uFFFF\"", "error: 1:1: JSON parse error, \\uFFFF is not a valid Unicode character" },
        { "\"\\x\"", "error: 1:1: JSON parse error, invalid escape sequence in string" },
        { "\"\xc3\xa9\"", "\"\\u00E9\"" },
        { "\"\xe0\x80\x80\"", "error: 1:1: JSON parse error, invalid UTF-8 sequence in string" },
        { "\"\xc0\x80\"", "\"\\u0000\"" },
        /* errors */
        { "", "error: Expecting a JSON value" },
        { "   \n ", "error: Expecting a JSON value" },
        { "1 2", "error: Expecting at most one JSON value" },
        { "{\"a\": 1, \"a\": 2}", "error: 1:15: JSON parse error, duplicate key" },
        { "{\"a\" 1}", "error: 1:6: JSON parse error, expecting ':'" },
        { "{1: 2}", "error: 1:2: JSON parse error, expecting key" },
        { "[1 2]", "error: 1:4: JSON parse error, expected ',' or ']'" },
        { "{\"a\": 1 \"b\"}", "error: 1:9: JSON parse error, expected ',' or '}'" },
        { "nul", "error: 1:1: JSON parse error, invalid keyword 'nul'" },
        { "[1,\n  tru]", "error: 2:3: JSON parse error, invalid keyword 'tru'" },
        { "[", "error: 1:2: JSON parse error, premature end of input" },
        { "}", "error: 1:1: JSON parse error, expecting value" },
        { "01", "error: 1:1: JSON parse error, stray '01'" },
        { "%d", "error: 1:1: JSON parse error, stray '%'" },
        { "\"a\x1f\"", "error: 1:1: JSON parse error, stray '\"a\x1f'" },
        { "\"\xff\"", "error: 1:1: JSON parse error, stray '\"\xff'" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(parse_one(c.in), c.out) << "input: " << c.in;
    }
}

TEST(JsonReader, StreamSplitAnywhereGivesSameMessages)
{
    // The pieces of this text check where the reader resumes after an error. The stray '#' drops
    // the open object, so the brace after it is an error of its own, while the missing colon in
    // the next object costs one error for the whole object. In "0e5 " the reader yields 0, an
    // invalid keyword and then 5.
    const std::string text =
        "{\"execute\": \"query-status\", \"id\": 1}\n"
        "[1, 2, {\"x\": [true, false, null]}]"
        "}\n"
        "{\"a\": #}\n"
        "{\"k\" 5, \"z\": 1}\n"
        "\"\\ud83d\\ude00\" 'two' 'values'"
        "{\"a\": 1, \"a\": 2}"
        "0e5 "
        "{\"last\": 1.25}";
    /*
     * A token's column is the one after the byte that ended the previous
     * token or white space, so a token directly after a look-ahead end or a
     * lexical error reads one column late.
     */
    const std::vector<std::string> want = {
        "{\"execute\": \"query-status\", \"id\": 1}",
        "[1, 2, {\"x\": [true, false, null]}]",
        "error: 2:35: JSON parse error, expecting value",
        "error: 3:7: JSON parse error, stray '#'",
        "error: 3:9: JSON parse error, expecting value",
        "error: 4:6: JSON parse error, expecting ':'",
        "\"\\uD83D\\uDE00\"",
        "\"two\"",
        "\"values\"",
        "error: 5:44: JSON parse error, duplicate key",
        "0",
        "error: 5:48: JSON parse error, invalid keyword 'e'",
        "5",
        "{\"last\": 1.25}",
    };
    // Size 1 cuts inside escapes, keywords and numbers, and the largest size feeds the whole text
    // at once. The expected list is the same for each, columns included.
    for (size_t piece : { 1, 2, 3, 5, 7, 64, 1 << 20 }) {
        EXPECT_EQ(stream(text, piece), want) << "piece size " << piece;
    }
}

// A digit may be followed by more digits, so "1" is held back until a space or a flush shows that
// the number is over.
TEST(JsonReader, TokensEndOnLookAheadOrFlush)
{
    Stream s;
    s.feed("1", 1);
    EXPECT_TRUE(s.items.empty());
    s.feed(" ", 1);
    EXPECT_EQ(s.items, std::vector<std::string>{ "1" });
    s.feed("2", 1);
    EXPECT_EQ(s.items.size(), 1u);
    s.flush();
    EXPECT_EQ(s.items, (std::vector<std::string>{ "1", "2" }));
}

// Flushing with a list still open reports one error and discards the partial list, so the same
// parser reads the next message normally.
TEST(JsonReader, RecoversAfterPrematureEnd)
{
    Stream s;
    s.feed("[1, 2", 1);
    s.flush();
    s.feed("[3]", 1);
    s.flush();
    EXPECT_EQ(s.items, (std::vector<std::string>{
                           "error: 1:7: JSON parse error, premature end of input", "[3]" }));
}

// A depth of 1024 is the last one accepted.
TEST(JsonReader, NestingLimit)
{
    std::string ok = std::string(1024, '[') + std::string(1024, ']');
    EXPECT_EQ(stream(ok).size(), 1u);
    EXPECT_EQ(stream(ok)[0].substr(0, 4), "[[[[");

    // Going one level too deep gives a single error, not one for each leftover bracket, and the 7
    // after the message is still read.
    std::string deep = std::string(1025, '[') + std::string(1025, ']') + " 7";
    EXPECT_EQ(stream(deep), (std::vector<std::string>{
                                "error: JSON nesting depth limit exceeded", "7" }));
    // Each round opens one more object as the value of the previous one's key, so objects count
    // towards the same limit as lists.
    std::string objs;
    for (int i = 0; i < 1025; i++) {
        objs += "{\"a\":";
    }
    objs += "1" + std::string(1025, '}');
    EXPECT_EQ(stream(objs), std::vector<std::string>{ "error: JSON nesting depth limit exceeded" });
}

TEST(JsonReader, TokenCountLimit)
{
    /* 2097152 tokens pass; one more ends the message. */
    std::string big = "[";
    // The opening bracket is 1 token, the 1048574 rounds of "0," add 2097148, and the closing
    // "[]]" adds 3, which makes exactly 2097152.
    for (int i = 0; i < 1048574; i++) {
        big += "0,";
    }
    big += "[]]";
    auto items = stream(big);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].substr(0, 4), "[0, ");
    // The extra pair of brackets brings the total to 2097154 tokens while the nesting stays
    // shallow, so only the token limit can be what fails.
    std::string over = "[" + big + "]";
    EXPECT_EQ(stream(over), std::vector<std::string>{ "error: JSON token count limit exceeded" });
}

TEST(JsonReader, Interpolation)
{
    YObject *inner = YOBJECT(ystring_from_str("inner"));
    // Each argument must have exactly the type its conversion reads from the variable arguments,
    // hence the casts for %llu and %lld and the L and UL suffixes.
    YDict *d = ydict_from_jsonf_nofail(
        "{'a': %d, 'b': '%%', 'c': %p, 'd': %s, 'e': %i, 'f': %llu, 'g': %lld, 'h': %f, 'i': %u,"
        " 'j': %ld, 'k': %lu}",
        7, inner, "text", 0, (unsigned long long)UINT64_MAX, (long long)INT64_MIN, 0.5, 4000000000u,
        -5000000000L, 5000000000UL);
    EXPECT_EQ(ydict_get_int(d, "a"), 7);
    EXPECT_STREQ(ydict_get_str(d, "b"), "%");
    // %p stores the very object passed in and takes over its reference, so unreferencing the
    // dictionary at the end also releases inner.
    EXPECT_EQ(ydict_get(d, "c"), inner);
    EXPECT_STREQ(ydict_get_str(d, "d"), "text");
    // %i reads an int but makes a boolean, unlike %d, which makes a number.
    EXPECT_FALSE(ydict_get_bool(d, "e"));
    EXPECT_EQ(ydict_get_uint(d, "f"), UINT64_MAX);
    EXPECT_EQ(ydict_get_int(d, "g"), INT64_MIN);
    EXPECT_EQ(ydict_get_double(d, "h"), 0.5);
    EXPECT_EQ(ydict_get_uint(d, "i"), 4000000000u);
    EXPECT_EQ(ydict_get_int(d, "j"), -5000000000LL);
    EXPECT_EQ(ydict_get_uint(d, "k"), 5000000000ULL);
    ydict_unref(d);
}

// Gives the tests a variadic way in, since yobject_from_jsonv wants a pointer to a va_list. Here
// the list is a local, so its address has the right type.
YObject *from_jsonv(Error **errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    YObject *obj = yobject_from_jsonv(fmt, &ap, errp);
    va_end(ap);
    return obj;
}

TEST(JsonReader, InterpolationErrors)
{
    Error *err = nullptr;
    EXPECT_EQ(from_jsonv(&err, "['%d']", 1), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "1:2: JSON parse error, can't interpolate into string");
    error_free(err);
    // error_free gets the pointer by value and leaves err dangling, so it is cleared before the
    // next call uses it.
    err = nullptr;
    EXPECT_EQ(from_jsonv(&err, "[%x]", 1), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "1:2: JSON parse error, invalid interpolation '%x'");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(from_jsonv(&err, "{%d: 1}", 1), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "1:2: JSON parse error, key is not a string in object");
    error_free(err);
}

TEST(JsonWriter, Layouts)
{
    YObject *obj = yobject_from_json("{\"a\": 1, \"b\": [1, 2]}", &error_abort);
    YDict *d = yobject_to_ydict(obj);
    /* Build in a fixed order regardless of hashing: a first, then b. */
    JsonWriter *w = json_writer_new(false);
    // The name is null for the outermost value and for list elements, and is the key for members
    // of an object.
    json_writer_start_object(w, nullptr);
    json_writer_int64(w, "a", 1);
    json_writer_start_array(w, "b");
    json_writer_int64(w, nullptr, 1);
    json_writer_int64(w, nullptr, 2);
    json_writer_end_array(w);
    json_writer_end_object(w);
    EXPECT_STREQ(json_writer_get(w), "{\"a\": 1, \"b\": [1, 2]}");
    json_writer_free(w);

    // The same calls in pretty mode change only the white space: each open level adds four spaces,
    // and each closing bracket gets its own line.
    w = json_writer_new(true);
    json_writer_start_object(w, nullptr);
    json_writer_int64(w, "a", 1);
    json_writer_start_array(w, "b");
    json_writer_int64(w, nullptr, 1);
    json_writer_int64(w, nullptr, 2);
    json_writer_end_array(w);
    json_writer_end_object(w);
    EXPECT_STREQ(json_writer_get(w),
                 "{\n    \"a\": 1,\n    \"b\": [\n        1,\n        2\n    ]\n}");
    json_writer_free(w);

    EXPECT_EQ(ydict_size(d), 2u);
    yobject_unref(obj);
}

TEST(JsonWriter, Scalars)
{
    struct Case {
        YObject *obj;
        bool pretty;
        const char *out;
    } cases[] = {
        { YOBJECT(ylist_new()), false, "[]" },
        { YOBJECT(ylist_new()), true, "[\n]" },
        { YOBJECT(ydict_new()), false, "{}" },
        { YOBJECT(ydict_new()), true, "{\n}" },
        { YOBJECT(ystring_from_str("\t\"\xc3\xa9")), false, "\"\\t\\\"\\u00E9\"" },
        { YOBJECT(ystring_from_str("\xf0\x9f\x98\x80")), false, "\"\\uD83D\\uDE00\"" },
        { YOBJECT(ystring_from_str("\xff")), false, "\"\\uFFFD\"" },
        { YOBJECT(ystring_from_str("\x7f\x0b/")), false, "\"\\u007F\\u000B/\"" },
        { YOBJECT(ynum_from_uint(UINT64_MAX)), false, "18446744073709551615" },
        { YOBJECT(ynum_from_double(1.0)), false, "1" },
        { YOBJECT(ynum_from_double(0.1)), false, "0.10000000000000001" },
        { YOBJECT(ybool_from_bool(false)), true, "false" },
        { YOBJECT(ynull()), false, "null" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(to_json(c.obj, c.pretty), c.out);
        yobject_unref(c.obj);
    }
}

// Values are compared instead of text, because the order of keys depends on hashing. The double
// used is 3.5, since one with an integral value would print without a fraction and come back as an
// integer, which is not equal to a double.
TEST(JsonWriter, RoundTripThroughReader)
{
    const char *texts[] = {
        "{\"list\": [1, -2, 3.5, \"x\", null, true, {}], \"nested\": {\"k\": [[]]}}",
        "[\"\\u0001\\u001F\", \"\\uD83D\\uDE00\", 18446744073709551615, -9223372036854775808]",
    };
    for (const char *t : texts) {
        for (bool pretty : { false, true }) {
            YObject *a = yobject_from_json(t, &error_abort);
            std::string out = to_json(a, pretty);
            YObject *b = yobject_from_json(out.c_str(), &error_abort);
            EXPECT_TRUE(yobject_is_equal(a, b)) << out;
            yobject_unref(a);
            yobject_unref(b);
        }
    }
}

TEST(JsonWriterDeathTest, MisuseAsserts)
{
    // EXPECT_DEATH runs its block in a child process, so the writer left behind there does not
    // matter to this one. The first block closes an object as if it were an array, the second asks
    // for the text while an array is open. The empty pattern accepts whatever is printed.
    EXPECT_DEATH({
        JsonWriter *w = json_writer_new(false);
        json_writer_start_object(w, nullptr);
        json_writer_end_array(w);
    }, "");
    EXPECT_DEATH({
        JsonWriter *w = json_writer_new(false);
        json_writer_start_array(w, nullptr);
        json_writer_get(w);
    }, "");
}

} // namespace
