// The constant slots of a translation: one slot per type and value, never
// shared between types or values however the values fall in the table, and
// none carried into the next translation.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

#include "tcg/tcg_test_util.h"

namespace {

struct ConstCase {
    TCGType type;
    int64_t val;
};

std::vector<ConstCase> many_constants()
{
    std::vector<ConstCase> v;
    // Small values, values one table size apart, sign edges, and the same
    // values at both integer types and the pointer type.
    const int64_t edges[] = {0,         1,          -1,         1024,       2048,
                             1ll << 32, -(1ll << 32), INT64_MIN,  INT64_MAX, 0x7fffffff,
                             -0x80000000ll};
    for (TCGType t : {TCG_TYPE_I32, TCG_TYPE_I64, TCG_TYPE_PTR}) {
        for (int64_t e : edges) {
            v.push_back({t, t == TCG_TYPE_I32 ? (int64_t)(int32_t)e : e});
        }
    }
    for (int i = 0; i < 300; i++) {
        v.push_back({TCG_TYPE_I64, (int64_t)i << 54});  // only the high bits differ
    }
    return v;
}

TCGValue *make(const ConstCase &c)
{
    return tcg_constant_internal(c.type, c.val);
}

TEST(TcgConstTable, OneSlotPerTypeAndValue)
{
    tcgtest::harness();
    TCGThreadContext *s = tcg_ctx;
    std::vector<ConstCase> cases = many_constants();
    for (int round = 0; round < 3; round++) {
        tcg_func_start(s);
        std::map<std::pair<int, int64_t>, TCGValue *> seen;
        for (const ConstCase &c : cases) {
            TCGValue *t = make(c);
            ASSERT_EQ(t->kind, KIND_CONST);
            ASSERT_EQ(t->base_type, c.type);
            ASSERT_EQ(t->val, c.val);
            ASSERT_GE((int)temp_idx(t), s->nb_globals);
            auto key = std::make_pair((int)c.type, c.val);
            auto it = seen.find(key);
            if (it != seen.end()) {
                ASSERT_EQ(it->second, t);
            }
            seen[key] = t;
        }
        // Asking again answers the same slots.
        for (const ConstCase &c : cases) {
            ASSERT_EQ(make(c), seen[std::make_pair((int)c.type, c.val)]);
        }
        std::map<TCGValue *, int> owners;
        for (auto &kv : seen) {
            ASSERT_EQ(owners[kv.second]++, 0) << "two constants share a slot";
        }
    }
}

TEST(TcgConstTable, NothingCarriedIntoTheNextTranslation)
{
    tcgtest::harness();
    TCGThreadContext *s = tcg_ctx;
    tcg_func_start(s);
    TCGValue *a = tcg_constant_internal(TCG_TYPE_I64, 0x1234);
    int used = s->nb_temps;
    tcg_func_start(s);
    // The slot index of the old constant now holds a new value first.
    TCGValue *b = tcg_constant_internal(TCG_TYPE_I64, 0x5678);
    EXPECT_EQ(temp_idx(b), temp_idx(a));
    EXPECT_EQ(b->val, 0x5678);
    TCGValue *c = tcg_constant_internal(TCG_TYPE_I64, 0x1234);
    EXPECT_NE(c, b);
    EXPECT_EQ(c->val, 0x1234);
    EXPECT_EQ(s->nb_temps, used + 1);
}

}  // namespace
