/*
 * Checks option groups end to end: text, dictionaries and config files become option sets, which
 * are then read back through the typed getters, converted or printed. Two static lists serve most
 * tests, one with described options and one with an empty table, and the sets a parse creates stay
 * linked in those lists. That makes the lists shared state, so the fixture empties both after each
 * of its tests, and loops that parse repeatedly also reset between cases. The last test builds its
 * own merged list and frees it itself.
 */
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/option.h"
#include "yobject/yobject.h"

namespace {

// A bare first element can stand for file, and sets are not merged, so ids tell them apart. Only
// count has a default, which the fallback tests rely on. The entry with a null name ends the
// table.
YavoOptsList drive_list = {
    "drive", "file", false, {},
    {
        { "file", YAVO_OPT_STRING, "disk image", nullptr },
        { "readonly", YAVO_OPT_BOOL, nullptr, nullptr },
        { "count", YAVO_OPT_NUMBER, "how many", "3" },
        { "size", YAVO_OPT_SIZE, nullptr, nullptr },
        { "delay", YAVO_OPT_BOOL, nullptr, nullptr },
        { nullptr },
    },
};

// The empty table means options of any name are accepted, as the made-up a and b below show. With
// merging on, parses without an id all land in one set.
YavoOptsList machine_list = { "machine", nullptr, true, {}, { { nullptr } } };

class OptionGroups : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The lists outlive each test, so a leftover set such as d0 would make a later parse with
        // the same id fail as a duplicate.
        yavo_opts_reset(&drive_list);
        yavo_opts_reset(&machine_list);
    }

    // Returns an empty string on success, and the new set then stays in the list for the caller to
    // reset.
    std::string parse_error(YavoOptsList *list, const char *text, bool abbrev = false)
    {
        Error *err = nullptr;
        YavoOpts *opts = yavo_opts_parse(list, text, abbrev, &err);
        if (opts) {
            return "";
        }
        // The string takes its own copy of the message, because error_free releases the original.
        std::string msg = error_get_pretty(err);
        error_free(err);
        return msg;
    }
};

TEST_F(OptionGroups, ParseValuesAndErrors)
{
    // Unit suffixes belong to sizes only, so 1k fails for count. 16E is 16 * 2^60 = 2^64, one more
    // than 64 bits can hold.
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        { "file=a,,b", "" },
        { "readonly=maybe", "Parameter 'readonly' expects 'on' or 'off'" },
        { "count=1k", "Parameter 'count' expects a number" },
        { "count=99999999999999999999", "Value '99999999999999999999' is too large for parameter 'count'" },
        { "size=", "Parameter 'size' expects a non-negative number below 2^64" },
        { "size=16E", "Value '16E' is out of range for parameter 'size'" },
        { "bogus=1", "Invalid parameter 'bogus'" },
        { "id=1abc", "Parameter 'id' expects an identifier" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(parse_error(&drive_list, c.text), c.error) << c.text;
        yavo_opts_reset(&drive_list);
    }
}

TEST_F(OptionGroups, TypedReading)
{
    // The doubled comma yields one literal comma, 0x10 is read as hexadecimal 16, and 1.5G is 1.5
    // * 1073741824 = 1610612736. The no prefix turns readonly off.
    YavoOpts *opts = yavo_opts_parse(&drive_list,
                                     "file=a,,b,count=0x10,size=1.5G,noreadonly", false,
                                     &error_abort);
    EXPECT_STREQ(yavo_opt_get(opts, "file"), "a,b");
    EXPECT_EQ(yavo_opt_get_number(opts, "count", 0), 16u);
    EXPECT_EQ(yavo_opt_get_size(opts, "size", 0), 1610612736u);
    EXPECT_FALSE(yavo_opt_get_bool(opts, "readonly", true));
    // delay is neither set nor given a default, so the caller's true comes back.
    EXPECT_TRUE(yavo_opt_get_bool(opts, "delay", true));
    yavo_opts_del(opts);

    // A negative number is accepted and wraps, so -1 reads as 2^64 - 1.
    opts = yavo_opts_parse(&drive_list, "count=-1", false, &error_abort);
    EXPECT_EQ(yavo_opt_get_number(opts, "count", 0), UINT64_MAX);
    yavo_opts_del(opts);

    /* Unset options fall back to the described default, then to the caller's. */
    opts = yavo_opts_parse(&drive_list, "", false, &error_abort);
    // Even the plain string getter returns the described default when nothing was set.
    EXPECT_STREQ(yavo_opt_get(opts, "count"), "3");
    EXPECT_EQ(yavo_opt_get_number(opts, "count", 9), 3u);
    EXPECT_EQ(yavo_opt_get_size(opts, "size", 7), 7u);
    EXPECT_EQ(yavo_opt_get(opts, "file"), nullptr);
    yavo_opts_del(opts);
}

TEST_F(OptionGroups, ImpliedNameOnlyForFirstElement)
{
    // With abbreviation allowed, the first bare word becomes the value of file, while a later bare
    // word is a boolean switched on.
    YavoOpts *opts = yavo_opts_parse(&drive_list, "disk.img,readonly", true, &error_abort);
    EXPECT_STREQ(yavo_opt_get(opts, "file"), "disk.img");
    EXPECT_TRUE(yavo_opt_get_bool(opts, "readonly", false));
    yavo_opts_del(opts);
}

TEST_F(OptionGroups, IdsAndMerging)
{
    YavoOpts *a = yavo_opts_parse(&drive_list, "id=d0,file=x", false, &error_abort);
    EXPECT_STREQ(yavo_opts_id(a), "d0");
    // The id is kept on the set itself and is not stored among its options.
    EXPECT_EQ(yavo_opt_find(a, "id"), nullptr);
    EXPECT_EQ(yavo_opts_find(&drive_list, "d0"), a);
    EXPECT_EQ(parse_error(&drive_list, "id=d0"), "Duplicate ID 'd0' for drive");

    YavoOpts *m1 = yavo_opts_parse(&machine_list, "type=pc", false, &error_abort);
    YavoOpts *m2 = yavo_opts_parse(&machine_list, "accel=tcg", false, &error_abort);
    EXPECT_EQ(m1, m2);
    EXPECT_STREQ(yavo_opt_get(m1, "type"), "pc");
    EXPECT_STREQ(yavo_opt_get(m1, "accel"), "tcg");
    // A merging list holds one shared set, so an id is refused as an unknown parameter.
    EXPECT_EQ(parse_error(&machine_list, "id=x"), "Invalid parameter 'id'");
}

TEST_F(OptionGroups, DeleteReadsAndUnset)
{
    YavoOpts *opts = yavo_opts_parse(&machine_list, "a=1,b=2,a=3", false, &error_abort);
    // Both values of a are kept: a plain read gives the last one, while the iterator walks them in
    // the order given.
    EXPECT_STREQ(yavo_opt_get(opts, "a"), "3");
    YavoOptsIter it;
    yavo_opt_iter_init(&it, opts, "a");
    EXPECT_STREQ(yavo_opt_iter_next(&it), "1");
    EXPECT_STREQ(yavo_opt_iter_next(&it), "3");
    EXPECT_EQ(yavo_opt_iter_next(&it), nullptr);
    // The delete-read hands the string to the caller and removes every a, not just the last, so
    // the next read finds null.
    char *v = yavo_opt_get_del(opts, "a");
    EXPECT_STREQ(v, "3");
    g_free(v);
    EXPECT_EQ(yavo_opt_get(opts, "a"), nullptr);
    EXPECT_EQ(yavo_opt_unset(opts, "b"), 0);
    // Unset returns 0 when it removed something and -1 when the name was absent.
    EXPECT_EQ(yavo_opt_unset(opts, "b"), -1);
}

TEST_F(OptionGroups, DictionaryConversion)
{
    YDict *d = ydict_new();
    ydict_put_str(d, "id", "disk1");
    ydict_put_str(d, "file", "f.img");
    ydict_put_bool(d, "readonly", true);
    ydict_put_int(d, "count", 5);
    YavoOpts *opts = yavo_opts_from_ydict(&drive_list, d, &error_abort);
    EXPECT_STREQ(yavo_opts_id(opts), "disk1");
    EXPECT_TRUE(yavo_opt_get_bool(opts, "readonly", false));
    EXPECT_EQ(yavo_opt_get_number(opts, "count", 0), 5u);
    // Passing null asks for a new dictionary, which is released below. Values come back as text,
    // so true is "on" and 5 is "5".
    YDict *back = yavo_opts_to_ydict(opts, nullptr);
    EXPECT_STREQ(ydict_get_str(back, "id"), "disk1");
    EXPECT_STREQ(ydict_get_str(back, "readonly"), "on");
    EXPECT_STREQ(ydict_get_str(back, "count"), "5");
    ydict_unref(back);
    ydict_unref(d);

    d = ydict_new();
    ydict_put_str(d, "file", "x");
    ydict_put_str(d, "unknown", "y");
    YavoOpts *set = yavo_opts_create(&drive_list, nullptr, 0, &error_abort);
    EXPECT_TRUE(yavo_opts_absorb_ydict(set, d, &error_abort));
    // Absorbing removes the entries the list describes and leaves the rest, so only unknown
    // remains for the caller to deal with.
    EXPECT_EQ(ydict_size(d), 1u);
    EXPECT_TRUE(ydict_haskey(d, "unknown"));
    ydict_unref(d);
}

TEST_F(OptionGroups, ConfigFile)
{
    // A successful parse returns the number of groups read, 2 in the first case. An empty error
    // marks the case expected to succeed.
    struct Case {
        const char *text;
        int result;
        const char *error;
    } cases[] = {
        { "# comment\n\n[drive \"d1\"]\n  file = \"a.img\"\n  count = \"2\"\n[machine]\n  type = \"pc\"\n", 2, "" },
        { "file = \"x\"\n", -EINVAL, "no group defined" },
        { "[drive]\nfile\n", -EINVAL, "parse error" },
        { "[drive]\nfile = \"unterminated\n", -EINVAL, "parse error" },
        { "[drive]\nfile = x\n", -EINVAL, "parse error" },
        { "[nosuch]\na = \"b\"\n", -EINVAL, "There is no option group 'nosuch'" },
        { "[drive]\nbogus = \"1\"\n", -EINVAL, "Invalid parameter 'bogus'" },
    };
    YavoOptsList *lists[] = { &drive_list, &machine_list, nullptr };
    for (auto &c : cases) {
        // The cast only drops const. Read mode leaves the literal untouched, and strlen keeps the
        // terminating zero out of the stream.
        FILE *f = fmemopen((void *)c.text, strlen(c.text), "r");
        Error *err = nullptr;
        EXPECT_EQ(yavo_config_parse(f, lists, "test.cfg", &err), c.result) << c.text;
        fclose(f);
        if (*c.error) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        } else {
            EXPECT_EQ(err, nullptr);
            YavoOpts *d1 = yavo_opts_find(&drive_list, "d1");
            ASSERT_NE(d1, nullptr);
            EXPECT_STREQ(yavo_opt_get(d1, "file"), "a.img");
            EXPECT_STREQ(yavo_opt_get(yavo_opts_find(&machine_list, nullptr), "type"), "pc");
        }
        yavo_opts_reset(&drive_list);
        yavo_opts_reset(&machine_list);
    }
}

TEST_F(OptionGroups, FlatDictionaryDistribution)
{
    YavoOptsList *lists[] = { &drive_list, &machine_list, nullptr };
    YDict *d = ydict_new();
    ydict_put_str(d, "machine.type", "q35");
    ydict_put_str(d, "drive.0.file", "a");
    ydict_put_str(d, "drive.1.file", "b");
    EXPECT_TRUE(yavo_config_parse_ydict(d, lists, &error_abort));
    // A numbered section becomes a set whose id joins group and index, so drive.1.file is found in
    // set drive.1.
    EXPECT_STREQ(yavo_opt_get(yavo_opts_find(&drive_list, "drive.1"), "file"), "b");
    EXPECT_STREQ(yavo_opt_get(yavo_opts_find(&machine_list, nullptr), "type"), "q35");
    ydict_unref(d);
    yavo_opts_reset(&drive_list);

    d = ydict_new();
    ydict_put_str(d, "drive.file", "a");
    ydict_put_str(d, "drive.bogus", "b");
    Error *err = nullptr;
    EXPECT_FALSE(yavo_config_parse_ydict(d, lists, &err));
    // file is described and gets consumed; the leftover bogus makes the call fail and is named in
    // the message.
    EXPECT_STREQ(error_get_pretty(err), "Unknown option 'bogus' for [drive]");
    error_free(err);
    ydict_unref(d);
}

TEST_F(OptionGroups, HelpDetection)
{
    EXPECT_TRUE(has_help_option("a=1,help"));
    EXPECT_TRUE(has_help_option("?"));
    // help counts only as a whole element, so neither help=1 nor nohelp matches.
    EXPECT_FALSE(has_help_option("help=1,nohelp"));
}

TEST_F(OptionGroups, PrintHelpAndOpts)
{
    testing::internal::CaptureStdout();
    yavo_opts_print_help(&drive_list, true);
    yavo_opts_print_help(&machine_list, true);
    YavoOpts *opts = yavo_opts_parse(&drive_list, "id=x,file=a,,b,count=0x10", false, &error_abort);
    yavo_opts_print(opts, " ");
    std::string out = testing::internal::GetCapturedStdout();
    // Help is sorted by name rather than table order. Printing a set puts the id first, doubles
    // the comma again and shows the parsed number, so 0x10 appears as 16.
    EXPECT_EQ(out,
              "drive options:\n"
              "  count=<num>            - how many\n"
              "  delay=<bool (on/off)>\n"
              "  file=<str>             - disk image\n"
              "  readonly=<bool (on/off)>\n"
              "  size=<size>\n"
              "There are no options for machine.\n"
              "id=x file=a,,b count=16");
}

} // namespace

namespace {

TEST(OptionListAppend, MergesDescriptorsWithoutDuplicates)
{
    // file has a different type here than in drive_list, so the test can tell which description
    // survived the merge.
    static YavoOptsList extra = {
        "extra", nullptr, false, {},
        { { "file", YAVO_OPT_NUMBER, nullptr, nullptr }, { "more", YAVO_OPT_BOOL, nullptr, nullptr }, { nullptr } },
    };
    YavoOptsList *merged = yavo_opts_append(nullptr, &drive_list);
    merged = yavo_opts_append(merged, &extra);
    int n = 0;
    while (merged->desc[n].name) {
        n++;
    }
    // Five drive options plus two extra ones, less the repeated file, make 6, with more in the
    // last place.
    EXPECT_EQ(n, 6);
    EXPECT_EQ(merged->desc[0].type, YAVO_OPT_STRING); /* the first description of file stays */
    EXPECT_STREQ(merged->desc[5].name, "more");
    EXPECT_EQ(merged->name, nullptr);
    YavoOpts *opts = yavo_opts_parse(merged, "more=on,file=x", false, &error_abort);
    EXPECT_TRUE(yavo_opt_get_bool(opts, "more", false));
    // Sets point back to their list, so they are dropped before the list is freed.
    yavo_opts_reset(merged);
    yavo_opts_free(merged);
}

} // namespace
