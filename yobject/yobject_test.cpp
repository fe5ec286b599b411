#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "yobject/yobject.h"

namespace {

/* Two keys that fall into the same bucket, found by trying candidates. */
std::pair<std::string, std::string> colliding_keys()
{
    YDict *d = ydict_new();
    ydict_put_int(d, "k0", 0);
    const YDictEntry *first = ydict_first(d);
    std::string a = ydict_entry_key(first);
    std::string b;
    for (int i = 1; i < 100000 && b.empty(); i++) {
        std::string k = "k" + std::to_string(i);
        YDict *t = ydict_new();
        ydict_put_int(t, a.c_str(), 0);
        ydict_put_int(t, k.c_str(), 1);
        /* Same bucket: the later key is the chain head, the earlier its successor. */
        const YDictEntry *e = ydict_first(t);
        if (e->next) {
            b = k;
        }
        ydict_unref(t);
    }
    ydict_unref(d);
    return { a, b };
}

TEST(YObject, NumberConversionsAtTheEdges)
{
    struct Case {
        YNum *num;
        bool int_ok;
        int64_t i;
        bool uint_ok;
        uint64_t u;
    };
    Case cases[] = {
        { ynum_from_uint(9223372036854775808ULL), false, 0, true, 9223372036854775808ULL },
        { ynum_from_uint(9223372036854775807ULL), true, INT64_MAX, true, 9223372036854775807ULL },
        { ynum_from_int(-1), true, -1, false, 0 },
        { ynum_from_int(0), true, 0, true, 0 },
        { ynum_from_double(1.0), false, 0, false, 0 },
    };
    for (auto &c : cases) {
        int64_t i = 0;
        uint64_t u = 0;
        EXPECT_EQ(ynum_get_try_int(c.num, &i), c.int_ok);
        if (c.int_ok) {
            EXPECT_EQ(i, c.i);
        }
        EXPECT_EQ(ynum_get_try_uint(c.num, &u), c.uint_ok);
        if (c.uint_ok) {
            EXPECT_EQ(u, c.u);
        }
        ynum_unref(c.num);
    }
}

TEST(YObject, NumberEqualityAcrossKinds)
{
    YNum *i5 = ynum_from_int(5), *u5 = ynum_from_uint(5), *d5 = ynum_from_double(5.0);
    YNum *n1 = ynum_from_double(NAN), *n2 = ynum_from_double(NAN);
    YNum *m1 = ynum_from_int(-1), *umax = ynum_from_uint(UINT64_MAX);
    YNum *z = ynum_from_double(0.0), *nz = ynum_from_double(-0.0);
    EXPECT_TRUE(yobject_is_equal(YOBJECT(i5), YOBJECT(u5)));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(u5), YOBJECT(i5)));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(d5), YOBJECT(i5)));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(n1), YOBJECT(n2)));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(m1), YOBJECT(umax)));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(z), YOBJECT(nz)));
    for (YNum *n : { i5, u5, d5, n1, n2, m1, umax, z, nz }) {
        ynum_unref(n);
    }
}

TEST(YObject, NumberToString)
{
    struct Case {
        YNum *num;
        const char *text;
    } cases[] = {
        { ynum_from_double(0.1), "0.10000000000000001" },
        { ynum_from_double(1.0), "1" },
        { ynum_from_int(INT64_MIN), "-9223372036854775808" },
        { ynum_from_uint(UINT64_MAX), "18446744073709551615" },
    };
    for (auto &c : cases) {
        char *s = ynum_to_string(c.num);
        EXPECT_STREQ(s, c.text);
        g_free(s);
        ynum_unref(c.num);
    }
}

TEST(YObject, DictReplaceKeepsPositionAndSize)
{
    YDict *d = ydict_new();
    for (int i = 0; i < 50; i++) {
        ydict_put_int(d, ("key" + std::to_string(i)).c_str(), i);
    }
    std::vector<std::string> before;
    for (auto e = ydict_first(d); e; e = ydict_next(d, e)) {
        before.push_back(ydict_entry_key(e));
    }
    YString *old = ystring_from_str("old");
    ydict_put(d, "key7", yobject_ref(old));
    EXPECT_EQ(old->base.refcnt, 2u);
    ydict_put_str(d, "key7", "new");
    EXPECT_EQ(old->base.refcnt, 1u); /* the dictionary released its reference */
    ystring_unref(old);
    EXPECT_EQ(ydict_size(d), 50u);
    std::vector<std::string> after;
    for (auto e = ydict_first(d); e; e = ydict_next(d, e)) {
        after.push_back(ydict_entry_key(e));
    }
    EXPECT_EQ(before, after);
    EXPECT_STREQ(ydict_get_str(d, "key7"), "new");

    ydict_del(d, "absent");
    EXPECT_EQ(ydict_size(d), 50u);
    ydict_del(d, "key7");
    EXPECT_EQ(ydict_size(d), 49u);
    EXPECT_FALSE(ydict_haskey(d, "key7"));
    ydict_unref(d);
}

TEST(YObject, SameBucketIterationOrderAndShallowCopy)
{
    auto [a, b] = colliding_keys();
    ASSERT_FALSE(b.empty());
    YDict *d = ydict_new();
    ydict_put_int(d, a.c_str(), 1);
    ydict_put_int(d, b.c_str(), 2);
    const YDictEntry *e = ydict_first(d);
    EXPECT_EQ(b, ydict_entry_key(e));
    EXPECT_EQ(a, ydict_entry_key(ydict_next(d, e)));

    YDict *copy = ydict_clone_shallow(d);
    e = ydict_first(copy);
    EXPECT_EQ(a, ydict_entry_key(e));
    EXPECT_EQ(b, ydict_entry_key(ydict_next(copy, e)));
    EXPECT_TRUE(yobject_is_equal(YOBJECT(d), YOBJECT(copy)));
    EXPECT_EQ(ydict_get(d, a.c_str()), ydict_get(copy, a.c_str()));
    ydict_unref(copy);
    ydict_unref(d);
}

TEST(YObject, DictTypedGetters)
{
    YDict *d = ydict_new();
    ydict_put_int(d, "i", -3);
    ydict_put(d, "u", ynum_from_uint(UINT64_MAX));
    ydict_put_bool(d, "b", true);
    ydict_put_str(d, "s", "text");
    ydict_put_null(d, "n");
    ydict_put(d, "l", ylist_new());
    EXPECT_EQ(ydict_get_int(d, "i"), -3);
    EXPECT_EQ(ydict_get_uint(d, "u"), UINT64_MAX);
    EXPECT_EQ(ydict_get_try_int(d, "u", 42), 42);
    EXPECT_EQ(ydict_get_try_int(d, "s", 7), 7);
    EXPECT_EQ(ydict_get_double(d, "i"), -3.0);
    EXPECT_TRUE(ydict_get_bool(d, "b"));
    EXPECT_FALSE(ydict_get_try_bool(d, "s", false));
    EXPECT_STREQ(ydict_get_try_str(d, "s"), "text");
    EXPECT_EQ(ydict_get_try_str(d, "i"), nullptr);
    EXPECT_NE(ydict_get_ylist(d, "l"), nullptr);
    EXPECT_EQ(ydict_get_ydict(d, "l"), nullptr);
    EXPECT_EQ(yobject_type(ydict_get(d, "n")), YTYPE_YNULL);
    ydict_unref(d);
}

TEST(YObject, ValueEquality)
{
    YDict *e1 = ydict_new(), *e2 = ydict_new(), *withnull = ydict_new();
    ydict_put_null(withnull, "k");
    EXPECT_TRUE(yobject_is_equal(YOBJECT(e1), YOBJECT(e2)));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(withnull), YOBJECT(e1)));
    EXPECT_TRUE(yobject_is_equal(nullptr, nullptr));
    EXPECT_FALSE(yobject_is_equal(YOBJECT(e1), nullptr));
    YString *s = ystring_from_str("x");
    EXPECT_FALSE(yobject_is_equal(YOBJECT(e1), YOBJECT(s)));
    ystring_unref(s);
    ydict_unref(e1);
    ydict_unref(e2);
    ydict_unref(withnull);
}

TEST(YObject, ListPopPeekAndTail)
{
    YList *l = ylist_new();
    EXPECT_EQ(ylist_pop(l), nullptr);
    EXPECT_EQ(ylist_peek(l), nullptr);
    EXPECT_EQ(ylist_pop(nullptr), nullptr);
    ylist_append_int(l, 1);
    YObject *o = ylist_pop(l);
    EXPECT_EQ(ynum_get_int(yobject_to_ynum(o)), 1);
    yobject_unref(o);
    EXPECT_TRUE(ylist_empty(l));
    /* The tail link must point back at the head after the last pop. */
    ylist_append_int(l, 2);
    ylist_append_str(l, "three");
    EXPECT_EQ(ylist_size(l), 2u);
    EXPECT_EQ(ynum_get_int(yobject_to_ynum(ylist_peek(l))), 2);
    YList *c = ylist_copy(l);
    EXPECT_TRUE(yobject_is_equal(YOBJECT(l), YOBJECT(c)));
    ylist_append_null(c);
    EXPECT_FALSE(yobject_is_equal(YOBJECT(l), YOBJECT(c)));
    ylist_unref(c);
    ylist_unref(l);
}

TEST(YObject, NullIsShared)
{
    uint64_t before = ynull_.base.refcnt;
    YNull *n = ynull();
    EXPECT_EQ(n, &ynull_);
    EXPECT_EQ(ynull_.base.refcnt, before + 1);
    ynull_unref(n);
    EXPECT_EQ(ynull_.base.refcnt, before);
}

TEST(YObject, SubstringAndGString)
{
    YString *s = ystring_from_substr("abcdef", 1, 4);
    EXPECT_STREQ(ystring_get_str(s), "bcd");
    ystring_unref(s);
    GString *g = g_string_new("grown");
    s = ystring_from_gstring(g);
    EXPECT_STREQ(ystring_get_str(s), "grown");
    ystring_unref(s);
    s = ystring_new();
    EXPECT_STREQ(ystring_get_str(s), "");
    ystring_unref(s);
}

TEST(YObject, Literals)
{
    static const YLitObject two[] = { YLIT_YNUM(1), YLIT_YSTR("b"), YLIT_END() };
    static const YLitDictEntry entries[] = {
        { "n", YLIT_YNUM(-4) },
        { "t", YLIT_YBOOL(true) },
        { "z", YLIT_YNULL() },
        { "l", YLIT_YLIST(two) },
        { nullptr, YLIT_END() },
    };
    static const YLitObject lit = YLIT_YDICT(entries);
    YObject *obj = yobject_from_ylit(&lit);
    EXPECT_TRUE(ylit_equal_yobject(&lit, obj));
    YDict *d = yobject_to_ydict(obj);
    EXPECT_EQ(ydict_size(d), 4u);
    EXPECT_EQ(ydict_get_int(d, "n"), -4);

    /* A literal list of two does not equal a list of three with the same start. */
    static const YLitObject lit2 = YLIT_YLIST(two);
    YList *three = ylist_new();
    ylist_append_int(three, 1);
    ylist_append_str(three, "b");
    EXPECT_TRUE(ylit_equal_yobject(&lit2, YOBJECT(three)));
    ylist_append_int(three, 3);
    EXPECT_FALSE(ylit_equal_yobject(&lit2, YOBJECT(three)));
    ydict_put_int(d, "extra", 0);
    EXPECT_FALSE(ylit_equal_yobject(&lit, obj));
    EXPECT_FALSE(ylit_equal_yobject(&lit, nullptr));
    ylist_unref(three);
    yobject_unref(obj);
}

TEST(YObjectDeathTest, UnrefOfDeadValueAsserts)
{
    EXPECT_DEATH({
        YNum *n = ynum_from_int(1);
        n->base.refcnt = 0;
        ynum_unref(n);
    }, "");
}

} // namespace
