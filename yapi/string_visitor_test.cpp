#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "yapi/string-input-visitor.h"
#include "yapi/string-output-visitor.h"
#include "yapi/test-records.h"

namespace {

/* Reads a signed list; returns the values, or the error text as the only string. */
std::pair<std::vector<int64_t>, std::string> read_int_list(const char *text, int max_read = -1)
{
    std::vector<int64_t> values;
    Visitor *v = string_input_visitor_new(text);
    Error *err = nullptr;
    GenericList *head = nullptr;
    visit_start_list(v, nullptr, &head, sizeof(intList), &error_abort);
    int n = 0;
    for (intList *tail = (intList *)head; tail && (max_read < 0 || n < max_read);
         tail = (intList *)visit_next_list(v, (GenericList *)tail, sizeof(intList)), n++) {
        if (!visit_type_int(v, nullptr, &tail->value, &err)) {
            break;
        }
        values.push_back(tail->value);
    }
    if (!err) {
        visit_check_list(v, &err);
    }
    visit_end_list(v, (void **)&head);
    yapi_free_intList((intList *)head);
    visit_free(v);
    std::string msg;
    if (err) {
        msg = error_get_pretty(err);
        error_free(err);
    }
    return { values, msg };
}

TEST(StringInputVisitor, IntegerLists)
{
    using V = std::vector<int64_t>;
    struct Case {
        const char *text;
        V values;
        const char *error;
    } cases[] = {
        { "0-3,8", { 0, 1, 2, 3, 8 }, "" },
        { "5-5", { 5 }, "" },
        { "", {}, "" },
        { "1,2,", { 1, 2 }, "" },
        { "0x10,-2", { 16, -2 }, "" },
        { "3-2", {}, "Parameter 'null' expects list of int64 values or ranges" },
        { "0-65536", {}, "Parameter 'null' expects list of int64 values or ranges" },
        { "-9223372036854775808-9223372036854775807", {},
          "Parameter 'null' expects list of int64 values or ranges" },
        { "1,x", { 1 }, "Parameter 'null' expects list of int64 values or ranges" },
        { "1-2x", {}, "Parameter 'null' expects list of int64 values or ranges" },
    };
    for (auto &c : cases) {
        auto [values, error] = read_int_list(c.text);
        EXPECT_EQ(values, c.values) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    auto [big, error] = read_int_list("0-65535");
    EXPECT_EQ(big.size(), 65536u);
    EXPECT_EQ(error, "");
    auto [partial, error2] = read_int_list("1,2", 1);
    EXPECT_EQ(partial, V{ 1 });
    EXPECT_EQ(error2, "Fewer list elements expected");
}

/* A list of unsigned values laid out as the generator lays out lists. */
struct U64List {
    U64List *next;
    uint64_t value;
};

std::pair<std::vector<uint64_t>, std::string> read_uint_list(const char *text)
{
    std::vector<uint64_t> values;
    Visitor *v = string_input_visitor_new(text);
    Error *err = nullptr;
    GenericList *head = nullptr;
    visit_start_list(v, nullptr, &head, sizeof(U64List), &error_abort);
    for (U64List *tail = (U64List *)head; tail;
         tail = (U64List *)visit_next_list(v, (GenericList *)tail, sizeof(U64List))) {
        if (!visit_type_uint64(v, nullptr, &tail->value, &err)) {
            break;
        }
        values.push_back(tail->value);
    }
    if (!err) {
        visit_check_list(v, &err);
    }
    visit_end_list(v, (void **)&head);
    for (U64List *l = (U64List *)head; l;) {
        U64List *next = l->next;
        g_free(l);
        l = next;
    }
    visit_free(v);
    std::string msg;
    if (err) {
        msg = error_get_pretty(err);
        error_free(err);
    }
    return { values, msg };
}

TEST(StringInputVisitor, UnsignedLists)
{
    using V = std::vector<uint64_t>;
    const char *bad = "Parameter 'null' expects list of uint64 values or ranges";
    struct Case {
        const char *text;
        V values;
        const char *error;
    } cases[] = {
        { "0-2,7", { 0, 1, 2, 7 }, "" },
        { "18446744073709551614-18446744073709551615,1",
          { 18446744073709551614ull, 18446744073709551615ull, 1 }, "" },
        { "0x10", { 16 }, "" },
        { "2-1", {}, bad },
        { "0-65536", {}, bad },
        { "1;2", {}, bad },
    };
    for (auto &c : cases) {
        auto [values, error] = read_uint_list(c.text);
        EXPECT_EQ(values, c.values) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(StringInputVisitor, Scalars)
{
    int64_t i = 0;
    uint64_t u = 0;
    bool b = false;
    double d = 0;
    YNull *null = nullptr;
    Error *err = nullptr;

    Visitor *v = string_input_visitor_new("0x10");
    EXPECT_TRUE(visit_type_int(v, "x", &i, &error_abort));
    EXPECT_EQ(i, 16);
    EXPECT_TRUE(visit_type_uint64(v, "x", &u, &error_abort));
    EXPECT_EQ(u, 16u);
    EXPECT_FALSE(visit_type_bool(v, "x", &b, &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'x' expects 'on' or 'off'");
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(visit_type_null(v, "x", &null, &err));
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter type for 'x', expected: null");
    error_free(err);
    err = nullptr;
    visit_free(v);

    v = string_input_visitor_new("");
    EXPECT_TRUE(visit_type_null(v, nullptr, &null, &error_abort));
    EXPECT_EQ(null, &ynull_);
    ynull_unref(null);
    EXPECT_FALSE(visit_type_int(v, "n", &i, &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'n' expects int64");
    error_free(err);
    err = nullptr;
    visit_free(v);

    v = string_input_visitor_new("inf");
    EXPECT_FALSE(visit_type_number(v, "d", &d, &err));
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter type for 'd', expected: number");
    error_free(err);
    visit_free(v);

    v = string_input_visitor_new("1.5M");
    EXPECT_TRUE(visit_type_size(v, "s", &u, &error_abort));
    EXPECT_EQ(u, 1572864u);
    visit_free(v);
}

std::string print_ints(std::vector<int64_t> values, bool human)
{
    intList *head = nullptr, **tail = &head;
    for (int64_t x : values) {
        *tail = g_new0(intList, 1);
        (*tail)->value = x;
        tail = &(*tail)->next;
    }
    char *out = nullptr;
    Visitor *v = string_output_visitor_new(human, &out);
    visit_type_intList(v, nullptr, &head, &error_abort);
    visit_complete(v, &out);
    visit_free(v);
    yapi_free_intList(head);
    std::string s = out;
    g_free(out);
    return s;
}

TEST(StringOutputVisitor, IntegerRanges)
{
    struct Case {
        std::vector<int64_t> values;
        bool human;
        const char *out;
    } cases[] = {
        { { 1, 2, 3, 5 }, false, "1-3,5" },
        { { 1, 2, 3, 5 }, true, "1-3,5 (0x1-0x3,0x5)" },
        { { 3, 1 }, false, "1,3" },
        { { 1, 2, 2 }, false, "1-2" },
        { { 3, 1, 2 }, false, "1-3" },
        { { 7 }, false, "7" },
        { { -1, 0 }, false, "0,-1" },
        { { -2, -1, 0, 1 }, false, "0-1,-2--1" },
        { { 9223372036854775807, INT64_MIN }, false, "9223372036854775807--9223372036854775808" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(print_ints(c.values, c.human), c.out);
    }
}

std::string print_one(bool human, const std::function<void(Visitor *)> &fn)
{
    char *out = nullptr;
    Visitor *v = string_output_visitor_new(human, &out);
    fn(v);
    visit_complete(v, &out);
    visit_free(v);
    std::string s = out;
    g_free(out);
    return s;
}

TEST(StringOutputVisitor, Scalars)
{
    uint64_t max = UINT64_MAX, mib = 1048576;
    char *null_str = nullptr;
    char *text = (char *)"a";
    EXPECT_EQ(print_one(false, [&](Visitor *v) { visit_type_uint64(v, nullptr, &max, &error_abort); }), "-1");
    EXPECT_EQ(print_one(true, [&](Visitor *v) { visit_type_size(v, nullptr, &mib, &error_abort); }),
              "1048576 (1 MiB)");
    EXPECT_EQ(print_one(false, [&](Visitor *v) { visit_type_size(v, nullptr, &mib, &error_abort); }),
              "1048576");
    EXPECT_EQ(print_one(false, [&](Visitor *v) { visit_type_str(v, nullptr, &null_str, &error_abort); }), "");
    EXPECT_EQ(print_one(true, [&](Visitor *v) { visit_type_str(v, nullptr, &null_str, &error_abort); }), "<null>");
    EXPECT_EQ(print_one(true, [&](Visitor *v) { visit_type_str(v, nullptr, &text, &error_abort); }), "\"a\"");

    Record rec = {};
    Inner inner = {};
    rec.inner = &inner;
    Record *p = &rec;
    EXPECT_EQ(print_one(false, [&](Visitor *v) { visit_type_Record(v, nullptr, &p, &error_abort); }),
              "<omitted>");

    strList c = { nullptr, (char *)"c" }, b = { &c, (char *)"b" }, a = { &b, (char *)"a" };
    strList *l = &a;
    EXPECT_EQ(print_one(false, [&](Visitor *v) { visit_type_strList(v, nullptr, &l, &error_abort); }),
              "a, b, c");
    EXPECT_EQ(print_one(true, [&](Visitor *v) { visit_type_strList(v, nullptr, &l, &error_abort); }),
              "\"a\", \"b\", \"c\"");
}

} // namespace

namespace {

TEST(StringVisitors, IntegerListRoundTrip)
{
    std::vector<std::vector<int64_t>> lists = {
        { 0, 1, 2, 3, 8, 10, 11 },
        { 42 },
        { 5, 6, 100, 101, 102, 7 },
    };
    for (auto &values : lists) {
        std::string text = print_ints(values, false);
        auto [back, error] = read_int_list(text.c_str());
        EXPECT_EQ(error, "") << text;
        std::vector<int64_t> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(back, sorted) << text;
    }
}

TEST(StringVisitors, ScalarRoundTrip)
{
    uint64_t size = 3221225472, back = 0;
    char *text = nullptr;
    Visitor *v = string_output_visitor_new(false, &text);
    visit_type_size(v, nullptr, &size, &error_abort);
    visit_complete(v, &text);
    visit_free(v);
    v = string_input_visitor_new(text);
    EXPECT_TRUE(visit_type_size(v, nullptr, &back, &error_abort));
    visit_free(v);
    g_free(text);
    EXPECT_EQ(back, size);

    bool b = true, bb = false;
    v = string_output_visitor_new(false, &text);
    visit_type_bool(v, nullptr, &b, &error_abort);
    visit_complete(v, &text);
    visit_free(v);
    v = string_input_visitor_new(text);
    EXPECT_TRUE(visit_type_bool(v, nullptr, &bb, &error_abort));
    EXPECT_TRUE(bb);
    visit_free(v);
    g_free(text);
}

} // namespace
