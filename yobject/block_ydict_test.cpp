/*
 * Checks the flat dictionary functions on small values written as JSON with single-quoted strings.
 * One helper parses such text into a dictionary; another crumples it and returns either the
 * resulting JSON or the error message as a string, so good and bad input share one table. The
 * tests own the dictionaries they build and release them at the end. Where a call changes its
 * input, later expectations read the changed dictionary, so the order of statements matters.
 */
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/error.h"
#include "yobject/block-ydict.h"
#include "yobject/yjson.h"

namespace {

// The caller owns the result. Malformed text ends the test program through error_abort.
YDict *dict(const char *json)
{
    return yobject_to_ydict(yobject_from_json(json, &error_abort));
}

std::string crumple(const char *json)
{
    YDict *d = dict(json);
    Error *err = nullptr;
    YObject *out = ydict_crumple(d, &err);
    ydict_unref(d);
    if (!out) {
        std::string msg = std::string("error: ") + error_get_pretty(err);
        error_free(err);
        return msg;
    }
    GString *g = yobject_to_json(out);
    std::string s = g->str;
    g_string_free(g, true);
    yobject_unref(out);
    return s;
}

TEST(FlatDict, Flatten)
{
    // Includes an empty dictionary inside a list, which must survive as the value of 'c.1'.
    YDict *d = dict("{'a': {'b': 1}, 'c': ['x', {}], 'd': 2}");
    ydict_flatten(d);
    YDict *want = dict("{'a.b': 1, 'c.0': 'x', 'c.1': {}, 'd': 2}");
    EXPECT_TRUE(yobject_is_equal(YOBJECT(d), YOBJECT(want)));
    ydict_unref(want);
    ydict_unref(d);
}

TEST(FlatDict, Crumple)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        { "{'0': 'x', '1': 'y'}", "[\"x\", \"y\"]" },
        { "{'a..b': 1}", "{\"a.b\": 1}" },
        { "{'0': 'x', '2': 'y'}",
          "error: List indices are not contiguous, saw 2 elements but 2 largest index" },
        { "{'0': 'x', 'a': 'y'}", "error: Cannot mix list and non-list keys" },
        { "{'a': 1, 'a.b': 2}", "error: Cannot mix scalar and non-scalar keys" },
        { "{'a.b': 2, 'a': 1}", "error: Cannot mix scalar and non-scalar keys" },
        { "{'a': {'b': 1}}", "error: Value a is not flat" },
        { "{'00': 'x', '1': 'y'}", "error: Missing list index 0" },
        { "{}", "{}" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(crumple(c.in), c.out) << c.in;
    }
    // Compared as values, because the printed text of a two-key dictionary would depend on its key
    // order.
    YDict *d = dict("{'a.b': 1, 'a.c': 2}");
    YObject *out = ydict_crumple(d, &error_abort);
    YDict *want = dict("{'a': {'b': 1, 'c': 2}}");
    EXPECT_TRUE(yobject_is_equal(out, YOBJECT(want)));
    ydict_unref(want);
    yobject_unref(out);
    ydict_unref(d);
}

TEST(FlatDict, ArraySplitAndEntries)
{
    YDict *d = dict("{'0': 'x', '1.a': 1, '1.b': 2, '3': 'z'}");
    YList *list;
    // Index 2 is missing, so the split stops with two elements and '3' stays behind.
    ydict_array_split(d, &list);
    EXPECT_EQ(ylist_size(list), 2u);
    EXPECT_TRUE(ydict_haskey(d, "3"));
    EXPECT_EQ(ydict_size(d), 1u);
    ylist_unref(list);
    ydict_unref(d);

    d = dict("{'d.0.x': 1, 'd.1': 2, 'e': 3}");
    EXPECT_EQ(ydict_array_entries(d, "d."), 2);
    // 'd.foo' is under the prefix but is no index, so the sums differ: the total is 3 and the size
    // is 4.
    ydict_put_int(d, "d.foo", 1);
    EXPECT_EQ(ydict_array_entries(d, "d."), -EINVAL);
    // Now 'd.0' and 'd.0.x' claim the same index, which fails on the loop's first turn, before the
    // total is compared.
    ydict_put_int(d, "d.0", 1);
    EXPECT_EQ(ydict_array_entries(d, "d."), -EINVAL);
    ydict_unref(d);
}

TEST(FlatDict, RenameJoinDefaults)
{
    static const YDictRenames renames[] = { { "old", "new" }, { nullptr, nullptr } };
    YDict *d = dict("{'old': 1, 'new': 2}");
    Error *err = nullptr;
    EXPECT_FALSE(ydict_rename_keys(d, renames, &err));
    EXPECT_STREQ(error_get_pretty(err), "'new' and its alias 'old' can't be used at the same time");
    error_free(err);
    ydict_unref(d);
    d = dict("{'old': 1}");
    EXPECT_TRUE(ydict_rename_keys(d, renames, &error_abort));
    EXPECT_EQ(ydict_get_int(d, "new"), 1);
    EXPECT_FALSE(ydict_haskey(d, "old"));

    YDict *src = dict("{'new': 5, 'other': 6}");
    // Only 'other' moves; 'new' stays in both dictionaries until the overwriting join below takes
    // it.
    ydict_join(d, src, false);
    EXPECT_EQ(ydict_get_int(d, "new"), 1);
    EXPECT_TRUE(ydict_haskey(src, "new"));
    EXPECT_FALSE(ydict_haskey(src, "other"));
    ydict_join(d, src, true);
    EXPECT_EQ(ydict_get_int(d, "new"), 5);
    EXPECT_EQ(ydict_size(src), 0u);

    ydict_set_default_str(d, "s", "v");
    ydict_set_default_str(d, "s", "w");
    EXPECT_STREQ(ydict_get_str(d, "s"), "v");
    YDict *defs = dict("{'k': true}");
    ydict_copy_default(d, defs, "k");
    ydict_copy_default(d, defs, "missing");
    EXPECT_TRUE(ydict_get_bool(d, "k"));
    EXPECT_FALSE(ydict_haskey(d, "missing"));

    YDict *sub;
    ydict_put_int(d, "p.x", 1);
    ydict_put_int(d, "p.y", 2);
    EXPECT_EQ(ydict_count_prefixed_entries(d, "p."), 2);
    ydict_extract_subydict(d, &sub, "p.");
    EXPECT_EQ(ydict_size(sub), 2u);
    EXPECT_EQ(ydict_count_prefixed_entries(d, "p."), 0);
    ydict_unref(sub);
    ydict_unref(defs);
    ydict_unref(src);
    ydict_unref(d);
}

} // namespace
