// A branch or conditional move that compares with zero the value the ALU
// op just before it computed takes the flags that op left (no TEST of its
// own): each op, each condition, both widths, values that make the result
// zero, negative, positive and the operation overflow, against the
// interpreter; the code gets shorter where the flags tell and keeps its
// TEST where they do not (a label between, a condition that reads the
// overflow flag, a narrower op, a copy of another value put into the op's
// register, a label whose other way has the value in the same register).
#include <gtest/gtest.h>

#include <string>

#include "tcg/tcg_test_util.h"

using namespace tcgtest;

namespace {

enum Op {
    ADD, ADD_IMM, INC, DEC, SUB, NEG, AND, AND_IMM, OR, OR_IMM, XOR, XOR_IMM, SHL_IMM, SHR_IMM,
    SAR_IMM, SHR_ONE, SHL_VAR, AND_BYTE
};
const char *const kOpNames[] = {"add", "add imm", "inc", "dec", "sub", "neg",
                                "and", "and imm", "or", "or imm", "xor", "xor imm",
                                "shl 4", "shr 8", "sar 31", "shr 1", "shl by G1", "and 0xff"};

// RET = A op B (with RET = A the in-place form: the host op is the last
// code before the comparison).
void gen_op64(Op op, TCGValueI64 ret, TCGValueI64 a, TCGValueI64 b)
{
    switch (op) {
    case ADD: tcg_gen_add_i64(ret, a, b); break;
    case ADD_IMM: tcg_gen_addi_i64(ret, a, 0x7fffffff); break;
    case INC: tcg_gen_addi_i64(ret, a, 1); break;
    case DEC: tcg_gen_addi_i64(ret, a, -1); break;
    case SUB: tcg_gen_sub_i64(ret, a, b); break;
    case NEG: tcg_gen_neg_i64(ret, a); break;
    case AND: tcg_gen_and_i64(ret, a, b); break;
    case AND_IMM: tcg_gen_andi_i64(ret, a, 0x80000100); break;
    case OR: tcg_gen_or_i64(ret, a, b); break;
    case OR_IMM: tcg_gen_ori_i64(ret, a, 0x90); break;
    case XOR: tcg_gen_xor_i64(ret, a, b); break;
    case XOR_IMM: tcg_gen_xori_i64(ret, a, -2); break;
    case SHL_IMM: tcg_gen_shli_i64(ret, a, 4); break;
    case SHR_IMM: tcg_gen_shri_i64(ret, a, 8); break;
    case SAR_IMM: tcg_gen_sari_i64(ret, a, 31); break;
    case SHR_ONE: tcg_gen_shri_i64(ret, a, 1); break;
    case SHL_VAR: {
        TCGValueI64 n = tcg_temp_new_i64();
        tcg_gen_andi_i64(n, b, 63);
        tcg_gen_shl_i64(ret, a, n);
        break;
    }
    case AND_BYTE: tcg_gen_andi_i64(ret, a, 0xff); break;
    }
}

void gen_op32(Op op, TCGValueI32 ret, TCGValueI32 a, TCGValueI32 b)
{
    switch (op) {
    case ADD: tcg_gen_add_i32(ret, a, b); break;
    case ADD_IMM: tcg_gen_addi_i32(ret, a, 0x7fffffff); break;
    case INC: tcg_gen_addi_i32(ret, a, 1); break;
    case DEC: tcg_gen_addi_i32(ret, a, -1); break;
    case SUB: tcg_gen_sub_i32(ret, a, b); break;
    case NEG: tcg_gen_neg_i32(ret, a); break;
    case AND: tcg_gen_and_i32(ret, a, b); break;
    case AND_IMM: tcg_gen_andi_i32(ret, a, 0x80000100); break;
    case OR: tcg_gen_or_i32(ret, a, b); break;
    case OR_IMM: tcg_gen_ori_i32(ret, a, 0x90); break;
    case XOR: tcg_gen_xor_i32(ret, a, b); break;
    case XOR_IMM: tcg_gen_xori_i32(ret, a, -2); break;
    case SHL_IMM: tcg_gen_shli_i32(ret, a, 4); break;
    case SHR_IMM: tcg_gen_shri_i32(ret, a, 8); break;
    case SAR_IMM: tcg_gen_sari_i32(ret, a, 31); break;
    case SHR_ONE: tcg_gen_shri_i32(ret, a, 1); break;
    case SHL_VAR: {
        TCGValueI32 n = tcg_temp_new_i32();
        tcg_gen_andi_i32(n, b, 31);
        tcg_gen_shl_i32(ret, a, n);
        break;
    }
    case AND_BYTE: tcg_gen_andi_i32(ret, a, 0xff); break;
    }
}

// G0 = G0 op G1 at the width.
void gen_op(Op op, bool w64)
{
    Harness &h = harness();
    if (w64) {
        gen_op64(op, h.g64[0], h.g64[0], h.g64[1]);
    } else {
        gen_op32(op, h.g32[0], h.g32[0], h.g32[1]);
    }
}

struct Cond {
    TCGCondition c;
    int64_t k;  // the constant compared with
    const char *name;
};
const Cond kConds[] = {
    {TCG_COND_EQ, 0, "eq"},     {TCG_COND_NE, 0, "ne"},     {TCG_COND_LT, 0, "lt"},
    {TCG_COND_GE, 0, "ge"},     {TCG_COND_LE, 0, "le"},     {TCG_COND_GT, 0, "gt"},
    {TCG_COND_LTU, 0, "ltu"},   {TCG_COND_GEU, 0, "geu"},   {TCG_COND_LEU, 0, "leu"},
    {TCG_COND_GTU, 0, "gtu"},   {TCG_COND_TSTEQ, -1, "tsteq all"},
    {TCG_COND_TSTNE, -1, "tstne all"}, {TCG_COND_EQ, 1, "eq 1"},
};

// Inputs (G0, G1): results zero, negative, positive; overflow at 32 and at
// 64 bits (the minimum minus one, the maximum plus one); a carry out.
const uint64_t kInputs[][2] = {
    {0, 0},
    {5, 5},
    {3, 5},
    {5, 3},
    {0x80000000u, 1},
    {0x8000000000000000ull, 1},
    {0x7fffffffu, 1},
    {0x7fffffffffffffffull, 1},
    {0xffffffffu, 1},
    {~0ull, 1},
    {0x80000001u, 0x80000001u},
    {0xff00, 0x00ff},
    {0x100000000ull, 0x100000000ull},
    {1, ~0ull},
    {0, 1},
};

struct SwitchScope {
    bool saved = tcg_flags_reuse;
    explicit SwitchScope(bool on) { tcg_flags_reuse = on; }
    ~SwitchScope() { tcg_flags_reuse = saved; }
};

// Compiles BUILD with the reuse on and off and runs both and the
// interpreter on every input; returns the two code sizes.
std::pair<int, int> check(const std::function<void()> &build, const std::string &what)
{
    int size[2] = {0, 0};
    for (int on = 0; on < 2; on++) {
        SwitchScope sw(on == 1);
        Program prog;
        // The optimizer off: the op and the comparison reach the back end as
        // written.
        Compiled c = compile(build, false, &prog);
        EXPECT_NE(c.code, nullptr) << what;
        if (!c.code) {
            return {0, 0};
        }
        size[on] = c.size;
        for (const auto &in : kInputs) {
            Env want{}, got{};
            want.g64[0] = in[0];
            want.g64[1] = in[1];
            want.g32[0] = (uint32_t)in[0];
            want.g32[1] = (uint32_t)in[1];
            want.g64[2] = 0x1234;
            want.g32[2] = 0x5678;
            got = want;
            uint64_t ew = interpret(prog, &want);
            uint64_t eg = run(c, &got);
            std::string at = what + (on ? ", reuse on" : ", reuse off") + ", inputs " +
                             std::to_string(in[0]) + ", " + std::to_string(in[1]);
            EXPECT_EQ(ew, eg) << at;
            EXPECT_EQ(want.g64[3], got.g64[3]) << at << ": the way taken";
            EXPECT_EQ(want.g32[3], got.g32[3]) << at << ": the value chosen";
            EXPECT_EQ(want.g64[0], got.g64[0]) << at;
            EXPECT_EQ(want.g32[0], got.g32[0]) << at;
            if (::testing::Test::HasFailure()) {
                return {size[0], size[1]};
            }
        }
    }
    return {size[0], size[1]};
}

// Where a branch to L goes: G3 is 1 on the way on, 2 at L.
void gen_two_ways(TCGBranchLabel *l)
{
    Harness &h = harness();
    tcg_gen_movi_i64(h.g64[3], 1);
    tcg_gen_exit_tb(nullptr, 0);
    tcg_gen_set_label(l);
    tcg_gen_movi_i64(h.g64[3], 2);
    tcg_gen_exit_tb(nullptr, 0);
}

// A branch to L on global G COND K at the width.
void gen_branch(TCGCondition cond, int64_t k, bool w64, int g, TCGBranchLabel *l)
{
    Harness &h = harness();
    if (w64) {
        tcg_gen_brcondi_i64(cond, h.g64[g], k, l);
    } else {
        tcg_gen_brcondi_i32(cond, h.g32[g], (int32_t)k, l);
    }
}

// Whether the back end may take the flags of OP at width W for COND
// compared as BRANCH_W64 (the one this table expects to get shorter).
bool expect_reuse(Op op, bool w64, const Cond &c, bool branch_w64)
{
    if (op == AND_BYTE || c.k == 1) {
        return false;  // a move, not an AND; not a comparison with zero
    }
    if (op == AND_IMM && w64) {
        return false;  // a 32-bit AND of the low half: its SF is not the value's
    }
    if (op == OR_IMM) {
        return false;  // an OR of the low byte
    }
    if (op == SHL_VAR) {
        return false;  // a count that may be zero leaves the flags as they were
    }
    if (w64 != branch_w64) {
        // A 32-bit result zero-extended: zero or not only.
        return !w64 && (c.c == TCG_COND_EQ || c.c == TCG_COND_NE || c.c == TCG_COND_LEU ||
                        c.c == TCG_COND_GTU);
    }
    bool logic = op == AND || op == AND_IMM || op == OR || op == XOR || op == XOR_IMM;
    if (logic) {
        return true;
    }
    switch (c.c) {
    case TCG_COND_EQ: case TCG_COND_NE: case TCG_COND_LEU: case TCG_COND_GTU:
    case TCG_COND_LT: case TCG_COND_GE: case TCG_COND_TSTEQ: case TCG_COND_TSTNE:
        return true;
    default:
        return false;
    }
}

TEST(TcgFlagsReuse, BranchesOnAResultJustComputed)
{
    harness();
    for (int op = ADD; op <= AND_BYTE; op++) {
        for (bool w64 : {false, true}) {
            for (const Cond &c : kConds) {
                std::string what = std::string(kOpNames[op]) + (w64 ? " 64, " : " 32, ") + c.name;
                auto [off, on] = check([&] {
                    tcg_gen_insn_start(0x1000, 0, 0);
                    TCGBranchLabel *l = gen_new_label();
                    gen_op((Op)op, w64);
                    gen_branch(c.c, c.k, w64, 0, l);
                    gen_two_ways(l);
                }, what);
                if (::testing::Test::HasFailure()) {
                    return;
                }
                if ((c.c == TCG_COND_LTU || c.c == TCG_COND_GEU) && c.k == 0) {
                    // Never and always: the branch may go.
                } else if (expect_reuse((Op)op, w64, c, w64)) {
                    EXPECT_LT(on, off) << what << ": the TEST stays";
                } else {
                    EXPECT_EQ(on, off) << what << ": the flags were taken";
                }
            }
        }
    }
}

// A 64-bit op whose result only a zero extension reads runs in its 32-bit
// form; the extended value compared with zero at 64 bits takes ZF (but not
// SF, which is not the 64-bit sign). And conditional moves.
TEST(TcgFlagsReuse, ZeroExtendedResultsAndConditionalMoves)
{
    harness();
    for (int op = ADD; op <= AND_BYTE; op++) {
        for (const Cond &c : kConds) {
            std::string what = std::string(kOpNames[op]) + " 64 extended from 32, " + c.name;
            auto [off, on] = check([&] {
                Harness &h = harness();
                tcg_gen_insn_start(0x1000, 0, 0);
                TCGBranchLabel *l = gen_new_label();
                TCGValueI64 t = tcg_temp_new_i64(), wide = tcg_temp_new_i64();
                gen_op64((Op)op, t, h.g64[0], h.g64[1]);
                tcg_gen_ext32u_i64(wide, t);
                tcg_gen_brcondi_i64(c.c, wide, c.k, l);
                gen_two_ways(l);
            }, what);
            if (::testing::Test::HasFailure()) {
                return;
            }
            bool zf = c.k == 0 && (c.c == TCG_COND_EQ || c.c == TCG_COND_NE ||
                                   c.c == TCG_COND_LEU || c.c == TCG_COND_GTU);
            if (zf && (op == ADD || op == SUB || op == AND)) {
                EXPECT_LT(on, off) << what << ": the TEST stays";
            } else if (!zf && c.c != TCG_COND_TSTEQ && c.c != TCG_COND_TSTNE) {
                EXPECT_EQ(on, off) << what << ": the flags were taken";
            }
            for (bool w64 : {false, true}) {
                what = std::string(kOpNames[op]) + (w64 ? " 64, " : " 32, ") + "movcond " + c.name;
                check([&] {
                    Harness &h = harness();
                    tcg_gen_insn_start(0x1000, 0, 0);
                    gen_op((Op)op, w64);
                    if (w64) {
                        TCGValueI64 k = tcg_constant_i64(c.k);
                        tcg_gen_movcond_i64(c.c, h.g64[1], h.g64[0], k, h.g64[2], h.g64[1]);
                        tcg_gen_mov_i64(h.g64[3], h.g64[1]);
                    } else {
                        TCGValueI32 k = tcg_constant_i32((int32_t)c.k);
                        tcg_gen_movcond_i32(c.c, h.g32[1], h.g32[0], k, h.g32[2], h.g32[1]);
                        tcg_gen_mov_i32(h.g32[3], h.g32[1]);
                    }
                    tcg_gen_exit_tb(nullptr, 0);
                }, what);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

// A label between the op and the comparison: the way that jumps to it
// comes with the flags of its own test (ZF clear) and G0 as it was, zero
// for some inputs, so the comparison must test again. (The allocator
// also reloads the value after the label; the label drops the note in any
// case.)
TEST(TcgFlagsReuse, ALabelBetweenTheOpAndTheBranch)
{
    harness();
    for (bool w64 : {false, true}) {
        for (const Cond &c : {kConds[0], kConds[1], kConds[2], kConds[3]}) {
            std::string what = std::string(w64 ? "64, " : "32, ") + c.name;
            auto [off, on] = check([&] {
                Harness &h = harness();
                tcg_gen_insn_start(0x1000, 0, 0);
                TCGBranchLabel *mid = gen_new_label(), *l = gen_new_label();
                // G1 is 1 or ~0 for most inputs, 0 for the first: the jump
                // to the label comes with ZF clear.
                tcg_gen_brcondi_i64(TCG_COND_TSTNE, h.g64[1], 1, mid);
                gen_op(SUB, w64);
                tcg_gen_set_label(mid);
                gen_branch(c.c, 0, w64, 0, l);
                gen_two_ways(l);
            }, what);
            if (::testing::Test::HasFailure()) {
                return;
            }
            EXPECT_EQ(on, off) << what;
        }
    }
}

// Runs BODY for ADD, SUB, AND and XOR at both widths under the conditions
// whose flags they leave (zero and sign), up to the first failure.
void for_each_op_and_sign_cond(const std::function<void(Op, bool, const Cond &)> &body)
{
    for (Op op : {SUB, ADD, AND, XOR}) {
        for (bool w64 : {false, true}) {
            for (const Cond &c : {kConds[0], kConds[1], kConds[2], kConds[3]}) {
                body(op, w64, c);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

// Runs the case of OP, W64 and C that BUILD makes, expecting the
// comparison to test on its own (no shorter code with the reuse on).
void expect_tested(const char *what, Op op, bool w64, const Cond &c,
                   const std::function<void()> &build)
{
    std::string name = std::string(what) + kOpNames[op] + (w64 ? " 64, " : " 32, ") + c.name;
    auto [off, on] = check(build, name);
    EXPECT_EQ(on, off) << name << ": the op's flags were taken";
}

// The op's result is stored and not read again, so its register is free
// right after the op; a copy of G1 (still live) takes it, and a comparison
// of the copy with zero follows at once. The flags there are the result's,
// not the copy's: the comparison must test the copy. Inputs where the two
// differ in being zero ({5, 5}) or in sign ({0, 1}) tell. (The optimizer
// would make the copy an alias of G1: it is off here, as in every case of
// this file.)
TEST(TcgFlagsReuse, ACopyIntoTheResultsRegisterIsTestedAgain)
{
    harness();
    for_each_op_and_sign_cond([](Op op, bool w64, const Cond &c) {
        expect_tested("copy after ", op, w64, c, [&] {
            Harness &h = harness();
            tcg_gen_insn_start(0x1000, 0, 0);
            TCGBranchLabel *l = gen_new_label();
            gen_op(op, w64);
            if (w64) {
                TCGValueI64 t = tcg_temp_new_i64();
                tcg_gen_mov_i64(t, h.g64[1]);
                tcg_gen_brcondi_i64(c.c, t, 0, l);
                tcg_gen_mov_i64(h.g64[4], h.g64[1]);
            } else {
                TCGValueI32 t = tcg_temp_new_i32();
                tcg_gen_mov_i32(t, h.g32[1]);
                tcg_gen_brcondi_i32(c.c, t, 0, l);
                tcg_gen_mov_i32(h.g32[4], h.g32[1]);
            }
            gen_two_ways(l);
        });
        // The same for a conditional move of G2 or G4 into G3 on the copy,
        // G2 and G4 read into registers first (copied to G5 and G6) so
        // that no load comes between the copy and the move.
        expect_tested("copy, movcond after ", op, w64, c, [&] {
            Harness &h = harness();
            tcg_gen_insn_start(0x1000, 0, 0);
            if (w64) {
                tcg_gen_mov_i64(h.g64[5], h.g64[2]);
                tcg_gen_mov_i64(h.g64[6], h.g64[4]);
            } else {
                tcg_gen_mov_i32(h.g32[5], h.g32[2]);
                tcg_gen_mov_i32(h.g32[6], h.g32[4]);
            }
            gen_op(op, w64);
            if (w64) {
                TCGValueI64 t = tcg_temp_new_i64();
                tcg_gen_mov_i64(t, h.g64[1]);
                tcg_gen_movcond_i64(c.c, h.g64[3], t, tcg_constant_i64(0), h.g64[2], h.g64[4]);
                tcg_gen_mov_i64(h.g64[7], h.g64[1]);
            } else {
                TCGValueI32 t = tcg_temp_new_i32();
                tcg_gen_mov_i32(t, h.g32[1]);
                tcg_gen_movcond_i32(c.c, h.g32[3], t, tcg_constant_i32(0), h.g32[2], h.g32[4]);
                tcg_gen_mov_i32(h.g32[7], h.g32[1]);
            }
            tcg_gen_exit_tb(nullptr, 0);
        });
    });
}

// A label right after the op, also reached by a branch taken on G1's test
// (ZF clear), G0 being read into a register before that branch (copied to
// G5) and left alone on its way: G0's register is right at the label on
// both ways, the flags only on the way through the op, so the comparison
// after the label must test. Today every label takes its values from
// memory, which by itself keeps the op's flags from the comparison; this
// holds the label's own part for values kept in registers across a label
// (ALabelBetweenTheOpAndTheBranch holds the reload: without it G0's
// register is not loaded on the way of that case's branch).
TEST(TcgFlagsReuse, ALabelRightAfterTheOpWithTheValueInARegisterOnBothWays)
{
    harness();
    for_each_op_and_sign_cond([](Op op, bool w64, const Cond &c) {
        expect_tested("label after ", op, w64, c, [&] {
            Harness &h = harness();
            tcg_gen_insn_start(0x1000, 0, 0);
            TCGBranchLabel *mid = gen_new_label(), *l = gen_new_label();
            if (w64) {
                tcg_gen_mov_i64(h.g64[5], h.g64[0]);
            } else {
                tcg_gen_mov_i32(h.g32[5], h.g32[0]);
            }
            tcg_gen_brcondi_i64(TCG_COND_TSTNE, h.g64[1], 1, mid);
            gen_op(op, w64);
            tcg_gen_set_label(mid);
            gen_branch(c.c, 0, w64, 0, l);
            gen_two_ways(l);
        });
    });
}

}  // namespace
