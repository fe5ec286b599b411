// Integer run-time helpers: edge cases of each helper and the descriptors
// through which generated code calls them.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "tcg/tcg-runtime.h"
#include "tcg/tcg.h"

namespace {

// One row of the two-operand table. Operands and results of either width and signedness travel as
// uint64_t, so a single function pointer type fits each helper. For a 32-bit helper, want must
// hold the result zero-extended, with the upper 32 bits clear.
struct Case2 {
    const char *what;
    uint64_t (*fn)(uint64_t, uint64_t);
    uint64_t a, b, want;
};

// The lambdas capture nothing, so they convert to the plain function pointer in Case2. The result
// goes through uint32_t before widening because a negative int32_t would otherwise be
// sign-extended: -3 has to arrive as 0xfffffffd to equal (uint32_t)-3 in the table, not as
// 0xfffffffffffffffd.
#define F32S(h) [](uint64_t a, uint64_t b) { return (uint64_t)(uint32_t)h((int32_t)a, (int32_t)b); }
#define F32U(h) [](uint64_t a, uint64_t b) { return (uint64_t)h((uint32_t)a, (uint32_t)b); }
// No intermediate cast is needed at this width: converting a negative int64_t to uint64_t keeps
// its bit pattern.
#define F64S(h) [](uint64_t a, uint64_t b) { return (uint64_t)h((int64_t)a, (int64_t)b); }
#define F64U(h) [](uint64_t a, uint64_t b) { return (uint64_t)h(a, b); }

// M32 serves both as the 32-bit -1 for signed helpers and as all ones for bit counting. These
// constants are unsigned and zero-extended, so I32MIN is 0x80000000 and not a negative 64-bit
// value.
const uint64_t M32 = 0xffffffffull;
const uint64_t I32MIN = 0x80000000ull;
const uint64_t I64MIN = 0x8000000000000000ull;

// Division by zero is expected to give quotient 0 and to return the dividend as remainder, and
// INT_MIN by -1 gives INT_MIN and remainder 0; plain C++ division defines neither case. The same
// bits 0xfffffff9 divided by 2 give -3 signed but 0x7ffffffc unsigned, which separates the two
// families. For clz and ctz, b is the value returned when a is 0; the odd choices 77 and 99 show
// that it is ignored for nonzero input and passed through unchanged for zero. The mul rows want
// the high 64 bits: all ones times 2 is 2^65 - 2, whose high half is 1.
const Case2 kCases2[] = {
    {"div_i32 truncates toward zero", F32S(helper_div_i32), (uint32_t)-7, 2, (uint32_t)-3},
    {"div_i32 INT_MAX", F32S(helper_div_i32), 0x7fffffff, 1, 0x7fffffff},
    {"div_i32 INT_MIN / -1 wraps", F32S(helper_div_i32), I32MIN, M32, I32MIN},
    {"div_i32 by zero", F32S(helper_div_i32), 5, 0, 0},
    {"rem_i32 takes the sign of the dividend", F32S(helper_rem_i32), (uint32_t)-7, 2, M32},
    {"rem_i32 of a positive dividend", F32S(helper_rem_i32), 7, (uint32_t)-2, 1},
    {"rem_i32 INT_MIN % -1", F32S(helper_rem_i32), I32MIN, M32, 0},
    {"rem_i32 by zero", F32S(helper_rem_i32), 5, 0, 5},
    {"divu_i32", F32U(helper_divu_i32), 0xfffffff9, 2, 0x7ffffffc},
    {"divu_i32 by zero", F32U(helper_divu_i32), 9, 0, 0},
    {"remu_i32", F32U(helper_remu_i32), 0xfffffff9, 2, 1},
    {"remu_i32 by zero", F32U(helper_remu_i32), 9, 0, 9},
    {"div_i64", F64S(helper_div_i64), (uint64_t)-9, 4, (uint64_t)-2},
    {"div_i64 INT_MIN / -1 wraps", F64S(helper_div_i64), I64MIN, ~0ull, I64MIN},
    {"div_i64 by zero", F64S(helper_div_i64), 1, 0, 0},
    {"rem_i64", F64S(helper_rem_i64), (uint64_t)-9, 4, (uint64_t)-1},
    {"rem_i64 INT_MIN % -1", F64S(helper_rem_i64), I64MIN, ~0ull, 0},
    {"rem_i64 by zero", F64S(helper_rem_i64), 3, 0, 3},
    {"divu_i64", F64U(helper_divu_i64), ~0ull, 2, 0x7fffffffffffffffull},
    {"divu_i64 by zero", F64U(helper_divu_i64), 3, 0, 0},
    {"remu_i64", F64U(helper_remu_i64), ~0ull, 10, 5},
    {"remu_i64 by zero", F64U(helper_remu_i64), 3, 0, 3},
    {"muluh_i64 all ones by 2", F64U(helper_muluh_i64), ~0ull, 2, 1},
    {"muluh_i64 all ones squared", F64U(helper_muluh_i64), ~0ull, ~0ull, ~0ull - 1},
    {"muluh_i64 of small values", F64U(helper_muluh_i64), 3, 5, 0},
    {"mulsh_i64 -1 by 1", F64S(helper_mulsh_i64), ~0ull, 1, ~0ull},
    {"mulsh_i64 INT_MIN squared", F64S(helper_mulsh_i64), I64MIN, I64MIN, 1ull << 62},
    {"mulsh_i64 INT_MIN by INT_MAX", F64S(helper_mulsh_i64), I64MIN, 0x7fffffffffffffffull,
     0xc000000000000000ull},
    {"clz_i32 of 0 gives z", F32U(helper_clz_i32), 0, 32, 32},
    {"clz_i32 of 1", F32U(helper_clz_i32), 1, 32, 31},
    {"clz_i32 of the sign bit", F32U(helper_clz_i32), I32MIN, 77, 0},
    {"ctz_i32 of 0 gives z", F32U(helper_ctz_i32), 0, 99, 99},
    {"ctz_i32 of the sign bit", F32U(helper_ctz_i32), I32MIN, 32, 31},
    {"clz_i64 of 0 gives z", F64U(helper_clz_i64), 0, 64, 64},
    {"clz_i64 of 1", F64U(helper_clz_i64), 1, 64, 63},
    {"ctz_i64 of 0 gives z", F64U(helper_ctz_i64), 0, 64, 64},
    {"ctz_i64 of the sign bit", F64U(helper_ctz_i64), I64MIN, 64, 63},
    {"ctz_i64 of 1", F64U(helper_ctz_i64), 1, 64, 0},
};

TEST(TcgIntegerHelpers, TwoOperandEdgeCases)
{
    for (const Case2 &c : kCases2) {
        // EXPECT_EQ does not stop the loop, so one run reports each failing row, and the streamed
        // text tells which row it was.
        EXPECT_EQ(c.want, c.fn(c.a, c.b)) << c.what;
    }
}

struct Case1 {
    const char *what;
    uint64_t (*fn)(uint64_t);
    uint64_t a, want;
};

// clrsb counts the bits below the sign bit that repeat it, so the sign bit itself is left out. For
// 1 in 32 bits there are 31 leading zeros, giving 30; 0 and all ones both give 31, and INT_MIN
// gives 0 because the next bit already differs.
const Case1 kCases1[] = {
    {"clrsb_i32 of 0", [](uint64_t a) { return (uint64_t)helper_clrsb_i32((uint32_t)a); }, 0, 31},
    {"clrsb_i32 of all ones", [](uint64_t a) { return (uint64_t)helper_clrsb_i32((uint32_t)a); }, M32, 31},
    {"clrsb_i32 of 1", [](uint64_t a) { return (uint64_t)helper_clrsb_i32((uint32_t)a); }, 1, 30},
    {"clrsb_i32 of INT_MIN", [](uint64_t a) { return (uint64_t)helper_clrsb_i32((uint32_t)a); }, I32MIN, 0},
    {"clrsb_i32 of INT_MAX", [](uint64_t a) { return (uint64_t)helper_clrsb_i32((uint32_t)a); }, 0x7fffffff, 0},
    {"clrsb_i32 of -2", [](uint64_t a) { return (uint64_t)helper_clrsb_i32((uint32_t)a); }, 0xfffffffe, 30},
    {"clrsb_i64 of 0", [](uint64_t a) { return helper_clrsb_i64(a); }, 0, 63},
    {"clrsb_i64 of all ones", [](uint64_t a) { return helper_clrsb_i64(a); }, ~0ull, 63},
    {"clrsb_i64 of 1", [](uint64_t a) { return helper_clrsb_i64(a); }, 1, 62},
    {"clrsb_i64 of INT_MIN", [](uint64_t a) { return helper_clrsb_i64(a); }, I64MIN, 0},
    {"ctpop_i32 of all ones", [](uint64_t a) { return (uint64_t)helper_ctpop_i32((uint32_t)a); }, M32, 32},
    {"ctpop_i32 of 0", [](uint64_t a) { return (uint64_t)helper_ctpop_i32((uint32_t)a); }, 0, 0},
    {"ctpop_i32 of INT_MIN", [](uint64_t a) { return (uint64_t)helper_ctpop_i32((uint32_t)a); }, I32MIN, 1},
    {"ctpop_i64 of all ones", [](uint64_t a) { return helper_ctpop_i64(a); }, ~0ull, 64},
    {"ctpop_i64 of alternate bits", [](uint64_t a) { return helper_ctpop_i64(a); },
     0x5555555555555555ull, 32},
};

TEST(TcgIntegerHelpers, OneOperandEdgeCases)
{
    for (const Case1 &c : kCases1) {
        EXPECT_EQ(c.want, c.fn(c.a)) << c.what;
    }
}

// Pairs a descriptor with what it should contain. The function address is held as void * so that
// helpers with different signatures fit in one table.
struct Desc {
    TCGHelperDescriptor *info;
    void *fn;
    const char *name;
    uint32_t typemask;
};

TEST(TcgIntegerHelpers, DescriptorsNameTheirFunctionsAndTypes)
{
    // Helpers with the same operand count, width and signedness share a typemask here: div_i32 and
    // rem_i32 have 0xdb, while their unsigned counterparts have 0x92. Changing a helper's
    // signature therefore means revisiting its mask in this table.
    const Desc kDescs[] = {
        {&helper_info_div_i32, (void *)helper_div_i32, "div_i32", 0xdb},
        {&helper_info_rem_i32, (void *)helper_rem_i32, "rem_i32", 0xdb},
        {&helper_info_divu_i32, (void *)helper_divu_i32, "divu_i32", 0x92},
        {&helper_info_remu_i32, (void *)helper_remu_i32, "remu_i32", 0x92},
        {&helper_info_div_i64, (void *)helper_div_i64, "div_i64", 0x16d},
        {&helper_info_rem_i64, (void *)helper_rem_i64, "rem_i64", 0x16d},
        {&helper_info_divu_i64, (void *)helper_divu_i64, "divu_i64", 0x124},
        {&helper_info_remu_i64, (void *)helper_remu_i64, "remu_i64", 0x124},
        {&helper_info_muluh_i64, (void *)helper_muluh_i64, "muluh_i64", 0x124},
        {&helper_info_mulsh_i64, (void *)helper_mulsh_i64, "mulsh_i64", 0x16d},
        {&helper_info_clz_i32, (void *)helper_clz_i32, "clz_i32", 0x92},
        {&helper_info_ctz_i32, (void *)helper_ctz_i32, "ctz_i32", 0x92},
        {&helper_info_clz_i64, (void *)helper_clz_i64, "clz_i64", 0x124},
        {&helper_info_ctz_i64, (void *)helper_ctz_i64, "ctz_i64", 0x124},
        {&helper_info_clrsb_i32, (void *)helper_clrsb_i32, "clrsb_i32", 0x12},
        {&helper_info_clrsb_i64, (void *)helper_clrsb_i64, "clrsb_i64", 0x24},
        {&helper_info_ctpop_i32, (void *)helper_ctpop_i32, "ctpop_i32", 0x12},
        {&helper_info_ctpop_i64, (void *)helper_ctpop_i64, "ctpop_i64", 0x24},
    };
    for (const Desc &d : kDescs) {
        EXPECT_EQ(d.fn, d.info->func) << d.name;
        // Compares the characters, since the two strings need not share an address.
        EXPECT_STREQ(d.name, d.info->name);
        EXPECT_EQ(d.typemask, d.info->typemask) << d.name;
        // The flags must match exactly, so an extra flag fails as well as a missing one. They
        // promise that a call neither reads TCG globals nor has side effects, which lets the
        // optimizer drop a call whose result is unused.
        EXPECT_EQ(CALL_NO_READ_GLOBALS | CALL_NO_SIDE_EFFECTS, d.info->flags) << d.name;
    }
}

}  // namespace
