#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "util/option.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

std::string parse(const char *text, const char *implied = nullptr, bool *help = nullptr)
{
    Error *err = nullptr;
    YDict *d = keyval_parse(text, implied, help, &err);
    if (!d) {
        std::string msg = std::string("error: ") + error_get_pretty(err);
        error_free(err);
        return msg;
    }
    GString *g = yobject_to_json(YOBJECT(d));
    std::string s = g->str;
    g_string_free(g, true);
    ydict_unref(d);
    return s;
}

TEST(Keyval, ParseTable)
{
    std::string long_frag(128, 'a');
    std::string ok_frag(127, 'a');
    struct Case {
        std::string text;
        const char *implied;
        std::string want;
    } cases[] = {
        { "a.b=1,a.c=2", nullptr, "" },
        { "a.0=x,a.1=y", nullptr, "{\"a\": [\"x\", \"y\"]}" },
        { "a.1=y", nullptr, "error: Parameter 'a.0' missing" },
        { "a.0=x,a.b=y", nullptr, "error: Parameters 'a.*' used inconsistently" },
        { "a=1,a.b=2", nullptr, "error: Parameters 'a.*' used inconsistently" },
        { "a.b=2,a=1", nullptr, "error: Parameters 'a.*' used inconsistently" },
        { "a=1,a=2", nullptr, "{\"a\": \"2\"}" },
        { "qcow2,file=x", "driver", "" },
        { "qcow2=1", "driver", "{\"qcow2\": \"1\"}" },
        { "a=x,,y", nullptr, "{\"a\": \"x,y\"}" },
        { "x,,y", "k", "error: Invalid parameter ''" },
        { "", nullptr, "{}" },
        { "a", nullptr, "error: Expected '=' after parameter 'a'" },
        { "1a=1", nullptr, "error: Invalid parameter '1a'" },
        { "a..b=1", nullptr, "error: Invalid parameter 'a..b'" },
        { "a.b.=1", nullptr, "error: Invalid parameter 'a.b.'" },
        { "a b=1", nullptr, "error: Invalid parameter 'a b'" },
        { long_frag + "=1", nullptr, "error: Parameter '" + long_frag + "' is too long" },
        { "a." + long_frag + "=1", nullptr, "error: Parameter fragment '" + long_frag + "' is too long" },
        { ok_frag + "=1", nullptr, "{\"" + ok_frag + "\": \"1\"}" },
        { "help", nullptr, "error: Help is not available for this option" },
        { "a.00=x,a.1=y", nullptr, "{\"a\": [\"x\", \"y\"]}" },
        { "a.0.b=1,a.0.c=2,a.1.b=3", nullptr, "" },
        { "a.99999999999999999999=1", nullptr, "error: Parameter 'a.0' missing" },
        { "a.2147483648=1,a.0=2", nullptr, "error: Parameter 'a.1' missing" },
        { "__ext.x_k=1", nullptr, "{\"__ext.x_k\": \"1\"}" },
        { "a=1,", nullptr, "{\"a\": \"1\"}" },
        { ",", nullptr, "error: Invalid parameter ''" },
    };
    for (auto &c : cases) {
        std::string got = parse(c.text.c_str(), c.implied);
        if (c.want.empty()) {
            EXPECT_EQ(got.rfind("error", 0), std::string::npos) << c.text << " -> " << got;
        } else {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }
}

TEST(Keyval, NestedValues)
{
    YDict *d = keyval_parse("a.b=1,a.c=2,l.0.n=x,l.1.n=y", nullptr, nullptr, &error_abort);
    YDict *a = ydict_get_ydict(d, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(ydict_get_str(a, "b"), "1");
    EXPECT_STREQ(ydict_get_str(a, "c"), "2");
    YList *l = ydict_get_ylist(d, "l");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ylist_size(l), 2u);
    EXPECT_STREQ(ydict_get_str(yobject_to_ydict(ylist_peek(l)), "n"), "x");
    ydict_unref(d);

    d = keyval_parse("qcow2,file=x", "driver", nullptr, &error_abort);
    EXPECT_STREQ(ydict_get_str(d, "driver"), "qcow2");
    EXPECT_STREQ(ydict_get_str(d, "file"), "x");
    ydict_unref(d);
}

TEST(Keyval, HelpFlag)
{
    bool help = false;
    EXPECT_EQ(parse("help", nullptr, &help), "{}");
    EXPECT_TRUE(help);
    help = false;
    EXPECT_EQ(parse("a=1,?", nullptr, &help), "{\"a\": \"1\"}");
    EXPECT_TRUE(help);
    help = true;
    EXPECT_EQ(parse("help=1", nullptr, &help), "{\"help\": \"1\"}");
    EXPECT_FALSE(help);
}

TEST(Keyval, Merge)
{
    YDict *a = keyval_parse("a.b=1,l.0=x,s=old", nullptr, nullptr, &error_abort);
    YDict *b = keyval_parse("a.c=2,l.0=y,s=new,t=t", nullptr, nullptr, &error_abort);
    EXPECT_TRUE(keyval_merge(a, b, &error_abort));
    YDict *sub = ydict_get_ydict(a, "a");
    EXPECT_STREQ(ydict_get_str(sub, "b"), "1");
    EXPECT_STREQ(ydict_get_str(sub, "c"), "2");
    EXPECT_EQ(ylist_size(ydict_get_ylist(a, "l")), 2u);
    EXPECT_STREQ(ydict_get_str(a, "s"), "new");
    EXPECT_STREQ(ydict_get_str(a, "t"), "t");
    ydict_unref(b);

    b = keyval_parse("a.b.x=1", nullptr, nullptr, &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(keyval_merge(a, b, &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'a.b' used inconsistently");
    error_free(err);
    ydict_unref(b);
    ydict_unref(a);
}

TEST(Keyval, MergeTwiceAndIntoItselfKeepsSourceIntact)
{
    YDict *src = keyval_parse("a.0=x,a.1=y,d.k=v", nullptr, nullptr, &error_abort);
    YDict *dst = ydict_new();
    EXPECT_TRUE(keyval_merge(dst, src, &error_abort));
    EXPECT_TRUE(keyval_merge(dst, src, &error_abort));
    EXPECT_EQ(ylist_size(ydict_get_ylist(dst, "a")), 4u);
    EXPECT_EQ(ylist_size(ydict_get_ylist(src, "a")), 2u);
    EXPECT_NE(ydict_get(dst, "d"), ydict_get(src, "d"));

    EXPECT_TRUE(keyval_merge(src, src, &error_abort));
    EXPECT_EQ(ylist_size(ydict_get_ylist(src, "a")), 4u);
    ydict_unref(dst);
    ydict_unref(src);
}

} // namespace
