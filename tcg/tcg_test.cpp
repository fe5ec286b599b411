// Code generator: functions of ops through the optimizer, liveness,
// register allocation and the x86-64 back end, executed and compared with an
// interpreter of the same ops.
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <set>

#include "tcg/tcg_test_util.h"

using namespace tcgtest;

namespace {

// Fills g64, g32, mem and vec in a fixed order from one generator, so two generators with the same
// seed produce the same state. check_function relies on that to give both builds of a function the
// same inputs. Adding, removing or moving a draw here changes the inputs that follow for a given
// seed.
void fill_env(Env *e, std::mt19937_64 &rng)
{
    // Values on either side of the 32-bit and 64-bit sign and carry boundaries. Purely random
    // words would almost never hit these, yet they are where signed compares, carries and
    // extensions give different answers.
    static const uint64_t special[] = {0,
                                       1,
                                       ~0ull,
                                       0x80000000ull,
                                       0x7fffffffull,
                                       0xffffffffull,
                                       0x8000000000000000ull,
                                       0x7fffffffffffffffull,
                                       0x100000000ull};
    for (int i = 0; i < kGlobals; i++) {
        uint64_t v = rng();
        // One global in four becomes an edge value and one in four a small number from 0 to 255;
        // the other half keeps the random word. Small values make equal operands, in-range shift
        // counts and taken branches more likely.
        switch (rng() % 4) {
        case 0: v = special[rng() % (sizeof(special) / 8)]; break;
        case 1: v &= 0xff; break;
        default: break;
        }
        e->g64[i] = v;
        // Two times in three a random word, otherwise an edge value cut to its low half. The cut
        // makes some of them coincide: 0x100000000 and 0x8000000000000000 both give 0, and ~0ull
        // gives 0xffffffff.
        e->g32[i] = (uint32_t)(rng() % 3 ? rng() : special[rng() % (sizeof(special) / 8)]);
    }
    for (auto &b : e->mem) {
        b = (uint8_t)rng();
    }
    for (auto &v : e->vec) {
        for (auto &b : v) {
            b = (uint8_t)rng();
        }
        // Some lanes with edge values.
        if (rng() % 2) {
            // Plants a byte of 0x80 or 0x7f with 0xff after it, the limits at which signed and
            // unsigned saturation and compares part ways. The second index wraps, so i = 31 writes
            // bytes 31 and 0 and stays inside the 32-byte vector.
            int i = rng() % 32;
            v[i] = (uint8_t)(rng() % 2 ? 0x80 : 0x7f);
            v[(i + 1) % 32] = 0xff;
        }
    }
}

// Uses EXPECT rather than ASSERT, so one failing run lists all globals that differ, not just the
// first. Memory and vectors are compared as blocks: a mismatch there names the area or the vector
// but not the byte.
void expect_env_eq(const Env &a, const Env &b, const std::string &what)
{
    for (int i = 0; i < kGlobals; i++) {
        EXPECT_EQ(a.g64[i], b.g64[i]) << what << ": a" << i;
        EXPECT_EQ(a.g32[i], b.g32[i]) << what << ": w" << i;
    }
    EXPECT_EQ(0, memcmp(a.mem, b.mem, sizeof(a.mem))) << what << ": memory";
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(0, memcmp(a.vec[i], b.vec[i], 32)) << what << ": vector " << i;
    }
}

// Compiles BUILD optimized and unoptimized and checks both against the
// interpreter on several random inputs.
void check_function(const std::function<void()> &build, uint64_t seed, int runs = 4)
{
    // The build function is called once for each pass of this loop, so it has to emit the same ops
    // both times. Builders that draw random numbers therefore create their generator inside the
    // function instead of sharing one across calls.
    for (int opt = 0; opt < 2; opt++) {
        Program prog;
        Compiled c = compile(build, opt == 1, &prog);
        ASSERT_NE(c.code, nullptr);
        // Seeded again for each build, so run r of the unoptimized code and run r of the optimized
        // code start from the same state and a failure in only one of them points at the
        // optimizer.
        std::mt19937_64 rng(seed);
        for (int r = 0; r < runs; r++) {
            Env in{}, want, got;
            fill_env(&in, rng);
            // The interpreter and the generated code both change the state in place, so each works
            // on its own copy of the same input.
            want = in;
            got = in;
            uint64_t ew = interpret(prog, &want);
            uint64_t eg = run(c, &got);
            std::string what = std::string(opt ? "optimized" : "unoptimized") + " seed " +
                               std::to_string(seed) + " run " + std::to_string(r);
            EXPECT_EQ(ew, eg) << what << ": exit value";
            expect_env_eq(want, got, what);
            // HasFailure covers the whole test and not just this call, so a failure recorded
            // earlier also ends the function after one run. It keeps a broken function from
            // filling the log with repeated mismatches.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace

// The smallest complete path: one guest instruction, one op on globals and an exit. The inputs are
// read from the state and 40 + 2 = 42 must be back in it when the code returns; an exit with no
// block and index 0 returns 0.
TEST(TcgPipeline, AddsTwoGlobals)
{
    Harness &h = harness();
    Compiled c = compile([&] {
        tcg_gen_insn_start(0x1000, 0, 0);
        tcg_gen_add_i64(h.g64[0], h.g64[1], h.g64[2]);
        tcg_gen_exit_tb(nullptr, 0);
    });
    ASSERT_NE(c.code, nullptr);
    Env e{};
    e.g64[1] = 40;
    e.g64[2] = 2;
    EXPECT_EQ(run(c, &e), 0u);
    EXPECT_EQ(e.g64[0], 42u);
}

TEST(TcgPipeline, ExitValueReachesTheCaller)
{
    Harness &h = harness();
    TranslatedBlock fake{};
    Compiled c = compile([&] {
        tcg_gen_insn_start(0, 0, 0);
        tcg_gen_movi_i32(h.g32[0], 7);
        tcg_gen_exit_tb(&fake, 1);
    });
    Env e{};
    // The exit value packs a block and a small index into one word: the block's address, moved by
    // tcg_splitwx_diff, plus the 1 handed to the exit op. The write of 7 to the global shows that
    // globals reach memory before the exit as well.
    EXPECT_EQ(run(c, &e), (uintptr_t)&fake + tcg_splitwx_diff + 1);
    EXPECT_EQ(e.g32[0], 7u);
}

// Liveness marks the slots a translation names with a stamp of that
// translation; translations on both sides of the stamp's wrap (where every
// older mark must stop counting) compile the same function right.
TEST(TcgPipeline, TranslationsAcrossTheSlotStampWrap)
{
    Harness &h = harness();
    // Starts three below the point where the 16-bit stamp runs out. Each check_function call
    // translates twice, so the loop makes six translations, enough to have some before and some
    // after the wrap.
    tcg_ctx->used_stamp = 0xfffd;
    for (int i = 0; i < 3; i++) {
        check_function([&] {
            tcg_gen_insn_start(0x1000, 0, 0);
            TCGValueI64 t = tcg_temp_new_i64();
            tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
            tcg_gen_xor_i64(h.g64[0], t, h.g64[3]);
            tcg_gen_sub_i64(h.g64[4], t, h.g64[0]);
            tcg_gen_exit_tb(nullptr, 0);
        }, 11 + i);
    }
    // The stamp can only be below its starting value if it wrapped, so this guards the test
    // itself: without a wrap the loop above would prove nothing.
    EXPECT_LT(tcg_ctx->used_stamp, 0xfffd);
}

// Liveness resets every slot's state at a block exit and a label only when
// an op after it (in the walk from the end) changed a slot; a label after an
// exit still makes a translation-wide temporary live in memory. Each
// function takes both sides of its branch over the random inputs.
TEST(TcgPipeline, ExitsAndLabelsKeepValuesThatCrossThem)
{
    Harness &h = harness();
    const std::function<void()> cases[] = {
        // A temporary written on the fall-through path, read after the label.
        [&] {
            // The branch is taken when bit 0 of a2 is clear and leaves t equal to a1; otherwise t
            // becomes a1 + a3. Both paths meet at the label, so whichever value t got has to be
            // found in one agreed place there.
            tcg_gen_insn_start(0x1000, 0, 0);
            TCGValueI64 t = tcg_temp_new_i64();
            TCGBranchLabel *l = gen_new_label();
            tcg_gen_mov_i64(t, h.g64[1]);
            tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[2], 1, l);
            tcg_gen_add_i64(t, h.g64[1], h.g64[3]);
            tcg_gen_set_label(l);
            tcg_gen_mov_i64(h.g64[0], t);
            tcg_gen_exit_tb(nullptr, 0);
        },
        // An exit on each side of the label; the temporary is read on both.
        [&] {
            // The xor result is needed on both sides of the branch, and each side ends in its own
            // exit. The exit indices 0 and 1 differ, so taking the wrong side shows up in the exit
            // value as well as in the globals.
            tcg_gen_insn_start(0x1000, 0, 0);
            TCGValueI64 t = tcg_temp_new_i64();
            TCGBranchLabel *l = gen_new_label();
            tcg_gen_xor_i64(t, h.g64[1], h.g64[2]);
            tcg_gen_brcondi_i64(TCG_COND_TSTNE, h.g64[3], 2, l);
            tcg_gen_mov_i64(h.g64[0], t);
            tcg_gen_exit_tb(nullptr, 0);
            tcg_gen_set_label(l);
            tcg_gen_sub_i64(h.g64[4], t, h.g64[1]);
            tcg_gen_exit_tb(nullptr, 1);
        },
        // Globals only: the exit before the label and the label itself reset
        // nothing that the last exit did not.
        [&] {
            // The last exit directly follows another and cannot be reached. Seen from the end, as
            // liveness walks, it puts two exits next to each other with no op in between that
            // changes a slot.
            tcg_gen_insn_start(0x1000, 0, 0);
            TCGBranchLabel *l = gen_new_label();
            tcg_gen_add_i64(h.g64[0], h.g64[1], h.g64[2]);
            tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[3], 4, l);
            tcg_gen_exit_tb(nullptr, 0);
            tcg_gen_set_label(l);
            tcg_gen_sub_i64(h.g64[4], h.g64[0], h.g64[1]);
            tcg_gen_mov_i64(h.g64[1], h.g64[4]);
            tcg_gen_exit_tb(nullptr, 0);
            tcg_gen_exit_tb(nullptr, 1);
        },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(i);
        // Eight runs instead of the default four: which side a branch takes hangs on one random
        // bit of the input, and more runs make it likelier that both sides are executed.
        check_function(cases[i], 21 + i, 8);
    }
}

namespace {

// All conditions the random functions and the state-word test draw from, including the two that
// ignore their operands. Those let the optimizer fold a compare or a branch away entirely, which
// the checks then cover too.
const TCGCondition kConds[] = {TCG_COND_EQ,  TCG_COND_NE,  TCG_COND_LT,    TCG_COND_GE,
                               TCG_COND_LE,  TCG_COND_GT,  TCG_COND_LTU,   TCG_COND_GEU,
                               TCG_COND_LEU, TCG_COND_GTU, TCG_COND_TSTEQ, TCG_COND_TSTNE,
                               TCG_COND_ALWAYS, TCG_COND_NEVER};

// Random functions of integer ops over both widths.
struct RandomFunction {
    // The only source of choices for the function. Built from the same seed, the object emits the
    // same ops again, which check_function needs because it builds each function twice.
    std::mt19937_64 rng;
    Harness &h;
    // Operand pools, one per width. The first kGlobals entries are the globals and the next six
    // are temporaries; finish() depends on that order when it indexes past kGlobals.
    std::vector<TCGValueI64> v64;
    std::vector<TCGValueI32> v32;

    explicit RandomFunction(uint64_t seed) : rng(seed), h(harness()) {}

    // Returns 0 to n - 1; n must not be 0. Callers that need a range starting at 1 add it outside,
    // as in 1 + pick(w) for a length from 1 to w.
    unsigned pick(unsigned n) { return (unsigned)(rng() % n); }

    // One constant in three is fully random and the others come from the table. Random 64-bit
    // constants rarely fit a short immediate, so the table is what exercises the short encodings
    // and the simplifications for 0, 1 and -1.
    int64_t konst()
    {
        // Besides the sign and carry limits the list holds values around operand sizes: -128 fits
        // a sign-extended 8-bit immediate and 128 does not, and 0x7fffffff fits a sign-extended
        // 32-bit one and 0x80000000 does not.
        static const int64_t special[] = {0, 1, -1, 2, 3, 7, 8, 31, 32, 63, 64, 0x80, 0xff,
                                          0x7fffffff, (int64_t)0x80000000ull, 0xffffffffll,
                                          INT64_MIN, INT64_MAX, 0x100000000ll, -128, 128};
        if (pick(3) == 0) {
            return (int64_t)rng();
        }
        return special[pick(sizeof(special) / sizeof(special[0]))];
    }

    // One operand in six is a constant, the rest come from the pool of globals and temporaries.
    // Constants in any operand position make the optimizer fold and swap operands and make the
    // back end choose between register and immediate forms.
    TCGValueI64 src64()
    {
        if (pick(6) == 0) {
            return tcg_constant_i64(konst());
        }
        return v64[pick(v64.size())];
    }
    TCGValueI32 src32()
    {
        if (pick(6) == 0) {
            return tcg_constant_i32((int32_t)konst());
        }
        return v32[pick(v32.size())];
    }
    // Destinations come from the same pool as sources, so an op often overwrites one of its own
    // inputs. The emitters and the register allocator have to cope with that overlap, and the
    // cases below filter it only where two outputs would collide.
    TCGValueI64 dst64() { return v64[pick(v64.size())]; }
    TCGValueI32 dst32() { return v32[pick(v32.size())]; }
    TCGCondition cond() { return kConds[pick(sizeof(kConds) / sizeof(kConds[0]))]; }

    // Has to run in each translation before the first random op: temporaries belong to the
    // translation that made them, so the pools are cleared and filled again. Each temporary also
    // gets a value here, since a random op may read it before anything else writes it.
    void setup()
    {
        v64.clear();
        v32.clear();
        for (int i = 0; i < kGlobals; i++) {
            v64.push_back(h.g64[i]);
            v32.push_back(h.g32[i]);
        }
        for (int i = 0; i < 6; i++) {
            TCGValueI64 t = tcg_temp_new_i64();
            // Gives each temporary a value that depends on two globals, so it differs between runs
            // and cannot be folded to a constant. For i = 0 this is a0 ^ a5, and the 32-bit one is
            // w0 + w3.
            tcg_gen_xor_i64(t, h.g64[i], h.g64[(i + 5) % kGlobals]);
            v64.push_back(t);
            TCGValueI32 u = tcg_temp_new_i32();
            tcg_gen_add_i32(u, h.g32[i], h.g32[(i + 3) % kGlobals]);
            v32.push_back(u);
        }
    }

    // The comparison after a run sees only the state, so the temporaries are folded into the first
    // six globals of each width. Without this, ops that write only temporaries would be dead and a
    // wrong result in them would go unnoticed.
    void finish()
    {
        for (int i = 0; i < 6; i++) {
            tcg_gen_xor_i64(h.g64[i], h.g64[i], v64[kGlobals + i]);
            tcg_gen_xor_i32(h.g32[i], h.g32[i], v32[kGlobals + i]);
        }
    }

// Picks the 64-bit or the 32-bit statement by the local w64 of the place it is used. Only the
// chosen statement runs, so only its random draws are made. A break inside an argument would leave
// the macro's own loop and not the switch around it.
#define GEN_BOTH(OP64, OP32)                                                                 \
    do {                                                                                     \
        if (w64) {                                                                           \
            OP64;                                                                            \
        } else {                                                                             \
            OP32;                                                                            \
        }                                                                                    \
    } while (0)

    // Emits one randomly chosen operation, which may be several ops, a branch with a body, or
    // nothing when the drawn outputs clash. depth counts the branches around it and limits how far
    // the function calls itself.
    void one_op(int depth)
    {
        bool w64 = pick(2);
        unsigned w = w64 ? 64 : 32;
        // The choices are equally likely, so an operation listed under two case labels comes up
        // twice as often. The default stands for the single remaining value, 43; adding a case
        // means raising the 44 too, and that changes the functions all seeds stand for.
        switch (pick(44)) {
        case 0: GEN_BOTH(tcg_gen_add_i64(dst64(), src64(), src64()), tcg_gen_add_i32(dst32(), src32(), src32())); break;
        case 1: GEN_BOTH(tcg_gen_sub_i64(dst64(), src64(), src64()), tcg_gen_sub_i32(dst32(), src32(), src32())); break;
        case 2: {
            int k = pick(8);
            // Operands of both widths are drawn up front, whichever width is used, so the inner
            // switch can stay a plain table of calls. The handles of the other width are simply
            // left alone.
            TCGValueI64 d = dst64(), a = src64(), b = src64();
            TCGValueI32 e = dst32(), c = src32(), f = src32();
            switch (k) {
            case 0: GEN_BOTH(tcg_gen_and_i64(d, a, b), tcg_gen_and_i32(e, c, f)); break;
            case 1: GEN_BOTH(tcg_gen_or_i64(d, a, b), tcg_gen_or_i32(e, c, f)); break;
            case 2: GEN_BOTH(tcg_gen_xor_i64(d, a, b), tcg_gen_xor_i32(e, c, f)); break;
            case 3: GEN_BOTH(tcg_gen_andc_i64(d, a, b), tcg_gen_andc_i32(e, c, f)); break;
            case 4: GEN_BOTH(tcg_gen_orc_i64(d, a, b), tcg_gen_orc_i32(e, c, f)); break;
            case 5: GEN_BOTH(tcg_gen_eqv_i64(d, a, b), tcg_gen_eqv_i32(e, c, f)); break;
            case 6: GEN_BOTH(tcg_gen_nand_i64(d, a, b), tcg_gen_nand_i32(e, c, f)); break;
            default: GEN_BOTH(tcg_gen_nor_i64(d, a, b), tcg_gen_nor_i32(e, c, f)); break;
            }
            break;
        }
        case 3: {
            // The constant goes to the immediate forms of the emitters, which may simplify it
            // before an op exists: adding 0, masking with -1 or multiplying by a power of two need
            // not produce the op that was asked for.
            int64_t k = konst();
            int which = pick(5);
            TCGValueI64 d = dst64(), a = src64();
            TCGValueI32 e = dst32(), c = src32();
            switch (which) {
            case 0: GEN_BOTH(tcg_gen_addi_i64(d, a, k), tcg_gen_addi_i32(e, c, k)); break;
            case 1: GEN_BOTH(tcg_gen_andi_i64(d, a, k), tcg_gen_andi_i32(e, c, k)); break;
            case 2: GEN_BOTH(tcg_gen_ori_i64(d, a, k), tcg_gen_ori_i32(e, c, k)); break;
            case 3: GEN_BOTH(tcg_gen_xori_i64(d, a, k), tcg_gen_xori_i32(e, c, k)); break;
            default: GEN_BOTH(tcg_gen_muli_i64(d, a, k), tcg_gen_muli_i32(e, c, k)); break;
            }
            break;
        }
        case 4: GEN_BOTH(tcg_gen_not_i64(dst64(), src64()), tcg_gen_not_i32(dst32(), src32())); break;
        case 5: GEN_BOTH(tcg_gen_neg_i64(dst64(), src64()), tcg_gen_neg_i32(dst32(), src32())); break;
        case 6: GEN_BOTH(tcg_gen_mul_i64(dst64(), src64(), src64()), tcg_gen_mul_i32(dst32(), src32(), src32())); break;
        case 7: case 8: {
            // Shifts and rotates by a register count.
            int k = pick(5);
            // The op is emitted directly with tcg_gen_op3 rather than through the emitter for
            // shifts, so the back end's variable-count form is used as it stands. Case 37 takes
            // the emitter route for rotates.
            TCGOpcode opc = k == 0 ? INDEX_op_shl : k == 1 ? INDEX_op_shr : k == 2 ? INDEX_op_sar
                          : k == 3 ? INDEX_op_rotl : INDEX_op_rotr;
            if (w64) {
                TCGValueI64 n = tcg_temp_ebb_new_i64();
                // The ops define a result only for counts below the width. Masking with 63, or 31
                // in the 32-bit arm, keeps the count in range; without it the interpreter and the
                // host could disagree without either being wrong.
                tcg_gen_andi_i64(n, src64(), w - 1);
                tcg_gen_op3(opc, TCG_TYPE_I64, temp_arg(tcgv_i64_temp(dst64())),
                            temp_arg(tcgv_i64_temp(src64())), temp_arg(tcgv_i64_temp(n)));
                tcg_temp_free_i64(n);
            } else {
                TCGValueI32 n = tcg_temp_ebb_new_i32();
                tcg_gen_andi_i32(n, src32(), w - 1);
                tcg_gen_op3(opc, TCG_TYPE_I32, temp_arg(tcgv_i32_temp(dst32())),
                            temp_arg(tcgv_i32_temp(src32())), temp_arg(tcgv_i32_temp(n)));
                tcg_temp_free_i32(n);
            }
            break;
        }
        case 9: {
            // Constant counts run from 0 to w - 1. Zero is included on purpose of coverage: the
            // operation then has to act as a plain move, also when source and destination differ.
            unsigned n = pick(w);
            int k = pick(5);
            TCGValueI64 d = dst64(), a = src64();
            TCGValueI32 e = dst32(), c = src32();
            switch (k) {
            case 0: GEN_BOTH(tcg_gen_shli_i64(d, a, n), tcg_gen_shli_i32(e, c, n)); break;
            case 1: GEN_BOTH(tcg_gen_shri_i64(d, a, n), tcg_gen_shri_i32(e, c, n)); break;
            case 2: GEN_BOTH(tcg_gen_sari_i64(d, a, n), tcg_gen_sari_i32(e, c, n)); break;
            case 3: GEN_BOTH(tcg_gen_rotli_i64(d, a, n), tcg_gen_rotli_i32(e, c, n)); break;
            default: GEN_BOTH(tcg_gen_rotri_i64(d, a, n), tcg_gen_rotri_i32(e, c, n)); break;
            }
            break;
        }
        case 10: {
            bool z = pick(2);
            // The last operand is the result for an input of zero. Half of the time it is an
            // arbitrary value, which the host's count instruction cannot supply itself; otherwise
            // it is the width, the natural answer for zero. Case 42 covers the constants in
            // between.
            if (pick(2)) {
                GEN_BOTH(tcg_gen_clz_i64(dst64(), src64(), src64()), tcg_gen_clz_i32(dst32(), src32(), src32()));
            } else if (z) {
                GEN_BOTH(tcg_gen_clzi_i64(dst64(), src64(), 64), tcg_gen_clzi_i32(dst32(), src32(), 32));
            } else {
                GEN_BOTH(tcg_gen_ctzi_i64(dst64(), src64(), 64), tcg_gen_ctzi_i32(dst32(), src32(), 32));
            }
            break;
        }
        case 11: GEN_BOTH(tcg_gen_ctz_i64(dst64(), src64(), src64()), tcg_gen_ctz_i32(dst32(), src32(), src32())); break;
        case 12: GEN_BOTH(tcg_gen_ctpop_i64(dst64(), src64()), tcg_gen_ctpop_i32(dst32(), src32())); break;
        case 13: {
            TCGCondition c = cond();
            // The negated form yields 0 or -1 where the plain one yields 0 or 1, so both ways of
            // turning a flag into a full-width value are checked with the same conditions.
            bool neg = pick(2);
            if (w64) {
                (neg ? tcg_gen_negsetcond_i64 : tcg_gen_setcond_i64)(c, dst64(), src64(), src64());
            } else {
                (neg ? tcg_gen_negsetcond_i32 : tcg_gen_setcond_i32)(c, dst32(), src32(), src32());
            }
            break;
        }
        case 14: {
            // The condition compares the first two sources and selects between the last two. With
            // five independent draws the destination may be any of the four sources, so no source
            // may be lost before it has been read.
            TCGCondition c = cond();
            GEN_BOTH(tcg_gen_movcond_i64(c, dst64(), src64(), src64(), src64(), src64()),
                     tcg_gen_movcond_i32(c, dst32(), src32(), src32(), src32(), src32()));
            break;
        }
        case 15: {
            int k = pick(4);
            TCGValueI64 d = dst64(), a = src64(), b = src64();
            TCGValueI32 e = dst32(), c = src32(), f = src32();
            switch (k) {
            case 0: GEN_BOTH(tcg_gen_smin_i64(d, a, b), tcg_gen_smin_i32(e, c, f)); break;
            case 1: GEN_BOTH(tcg_gen_smax_i64(d, a, b), tcg_gen_smax_i32(e, c, f)); break;
            case 2: GEN_BOTH(tcg_gen_umin_i64(d, a, b), tcg_gen_umin_i32(e, c, f)); break;
            default: GEN_BOTH(tcg_gen_umax_i64(d, a, b), tcg_gen_umax_i32(e, c, f)); break;
            }
            break;
        }
        case 16: {
            // Division with a divisor that cannot trap.
            int k = pick(4);
            // Choices 0 and 2 are the signed quotient and remainder, 1 and 3 the unsigned ones.
            // The signed ones need a tighter divisor, because x86 division traps on the most
            // negative value divided by -1 as well as on zero.
            bool sign = k == 0 || k == 2;
            if (w64) {
                TCGValueI64 d = tcg_temp_ebb_new_i64();
                if (sign) {
                    tcg_gen_andi_i64(d, src64(), 0x7fff);
                }
                // Setting bit 0 rules out zero. For the signed forms the mask above has already
                // cut the value to 15 bits, so the divisor lies between 1 and 0x7fff: a source of
                // 0 gives 1 and a source of -1 gives 0x7fff, never -1.
                tcg_gen_ori_i64(d, sign ? d : src64(), 1);
                auto fn = k == 0 ? tcg_gen_div_i64 : k == 1 ? tcg_gen_divu_i64
                        : k == 2 ? tcg_gen_rem_i64 : tcg_gen_remu_i64;
                fn(dst64(), src64(), d);
                tcg_temp_free_i64(d);
            } else {
                TCGValueI32 d = tcg_temp_ebb_new_i32();
                if (sign) {
                    tcg_gen_andi_i32(d, src32(), 0x7fff);
                }
                tcg_gen_ori_i32(d, sign ? d : src32(), 1);
                auto fn = k == 0 ? tcg_gen_div_i32 : k == 1 ? tcg_gen_divu_i32
                        : k == 2 ? tcg_gen_rem_i32 : tcg_gen_remu_i32;
                fn(dst32(), src32(), d);
                tcg_temp_free_i32(d);
            }
            break;
        }
        case 17: {
            // 128-bit (and 64-bit) double-width multiply.
            bool sign = pick(2);
            TCGValueI64 l = dst64(), hh = dst64();
            TCGValueI32 l2 = dst32(), h2 = dst32();
            // The two halves of a product need two different destinations; with one slot named
            // twice the result would depend on which half is written last. Such a draw emits
            // nothing. The same check guards the other operations with two outputs below.
            if (w64 ? l == hh : l2 == h2) {
                break;
            }
            GEN_BOTH((sign ? tcg_gen_muls2_i64 : tcg_gen_mulu2_i64)(l, hh, src64(), src64()),
                     (sign ? tcg_gen_muls2_i32 : tcg_gen_mulu2_i32)(l2, h2, src32(), src32()));
            break;
        }
        case 18: case 19: {
            // Carry chains.
            bool sub = pick(2);
            if (w64) {
                // The 64-bit arm uses the double-word emitters, which build the carry link
                // themselves; the 32-bit arm below spells out the chain op by op. Again two equal
                // destinations are skipped.
                TCGValueI64 l = dst64(), hh = dst64();
                if (l == hh) {
                    break;
                }
                (sub ? tcg_gen_sub2_i64 : tcg_gen_add2_i64)(l, hh, src64(), src64(), src64(), src64());
            } else {
                // A three-word chain through the carry-in-and-out ops.
                TCGValueI32 r0 = tcg_temp_ebb_new_i32(), r1 = tcg_temp_ebb_new_i32();
                TCGType ty = TCG_TYPE_I32;
                auto A32 = [](TCGValueI32 v) { return temp_arg(tcgv_i32_temp(v)); };
                // One chain in three begins with the variant that has a carry or borrow of one
                // built in, the others with the plain one. This gives the back end both ways of
                // setting the flag at the start.
                int first = pick(3);
                TCGOpcode o0 = sub ? (first == 0 ? INDEX_op_subb1o : INDEX_op_subbo)
                                   : (first == 0 ? INDEX_op_addc1o : INDEX_op_addco);
                // The carry passes between these ops outside their operands, so the three have to
                // follow each other with nothing in between that disturbs it. Constants drawn by
                // src32() are operands and emit no op of their own.
                tcg_gen_op3(o0, ty, A32(r0), A32(src32()), A32(src32()));
                tcg_gen_op3(sub ? INDEX_op_subbio : INDEX_op_addcio, ty, A32(r1), A32(src32()),
                            A32(src32()));
                tcg_gen_op3(sub ? INDEX_op_subbi : INDEX_op_addci, ty, A32(dst32()), A32(src32()),
                            A32(src32()));
                // The first two words were held in fresh temporaries and are copied out only now.
                // Writing them to pool slots earlier would have put moves inside the chain, or
                // changed a slot that a later word still reads.
                tcg_gen_mov_i32(dst32(), r0);
                tcg_gen_mov_i32(dst32(), r1);
                tcg_temp_free_i32(r0);
                tcg_temp_free_i32(r1);
            }
            break;
        }
        case 20: {
            // The length is chosen first and the offset from what is left, so offset + length
            // never exceeds the width. For w = 32 a length of 32 leaves only offset 0, and a
            // length of 8 allows 0 to 24.
            unsigned len = 1 + pick(w), ofs = pick(w - len + 1);
            bool s = pick(2);
            GEN_BOTH((s ? tcg_gen_sextract_i64 : tcg_gen_extract_i64)(dst64(), src64(), ofs, len),
                     (s ? tcg_gen_sextract_i32 : tcg_gen_extract_i32)(dst32(), src32(), ofs, len));
            break;
        }
        case 21: {
            // Byte, halfword and word fields at their natural places, which the host can often do
            // with a single extending move. Case 20 draws arbitrary fields and would reach these
            // combinations only rarely.
            static const unsigned forms[][2] = {{0, 8}, {0, 16}, {8, 8}, {0, 32}, {16, 16}, {24, 8}};
            auto f = forms[pick(6)];
            if (!w64 && f[1] == 32) {
                break;
            }
            bool s = pick(2);
            GEN_BOTH((s ? tcg_gen_sextract_i64 : tcg_gen_extract_i64)(dst64(), src64(), f[0], f[1]),
                     (s ? tcg_gen_sextract_i32 : tcg_gen_extract_i32)(dst32(), src32(), f[0], f[1]));
            break;
        }
        case 22: {
            // Lengths of 8 and 16 are favoured, and half of the time they are put at offset 0,
            // where a partial register write can do the insertion. The remaining fields are
            // arbitrary, with the offset again limited to w - len.
            unsigned len = pick(3) == 0 ? (pick(2) ? 8 : 16) : 1 + pick(w);
            unsigned ofs = len == 8 || len == 16 ? (pick(2) ? 0 : pick(w - len + 1)) : pick(w - len + 1);
            GEN_BOTH(tcg_gen_deposit_i64(dst64(), src64(), src64(), ofs, len),
                     tcg_gen_deposit_i32(dst32(), src32(), src32(), ofs, len));
            break;
        }
        case 23: {
            // Takes w bits starting at bit n out of two words laid end to end. Here n stops at w -
            // 1; the count equal to the width, where the result is entirely the upper word, comes
            // from case 42.
            unsigned n = pick(w);
            GEN_BOTH(tcg_gen_extract2_i64(dst64(), src64(), src64(), n),
                     tcg_gen_extract2_i32(dst32(), src32(), src32(), n));
            break;
        }
        case 24: {
            int k = pick(4);
            if (k == 0) {
                // The 16-bit swap has to say what happens to the bits above its result: filled
                // with zeros or with copies of the sign. The input's upper bits are arbitrary
                // here, so they must not leak into the result.
                int fl = pick(2) ? BSWAP_OZ : BSWAP_OS;
                GEN_BOTH(tcg_gen_bswap16_i64(dst64(), src64(), fl),
                         tcg_gen_bswap16_i32(dst32(), src32(), fl));
            } else if (k == 1) {
                if (w64) {
                    tcg_gen_bswap32_i64(dst64(), src64(), pick(2) ? BSWAP_OZ : BSWAP_OS);
                } else {
                    tcg_gen_bswap32_i32(dst32(), src32());
                }
            } else if (k == 2) {
                tcg_gen_bswap64_i64(dst64(), src64());
            } else {
                // The input is known to be zero above 16 bits.
                TCGValueI32 t = tcg_temp_ebb_new_i32();
                // The flag BSWAP_IZ in the next call is a promise that nothing is set above bit
                // 15. The mask makes the promise true; without it the emitter could skip a needed
                // extension and the result would carry stray bits.
                tcg_gen_andi_i32(t, src32(), 0xffff);
                tcg_gen_bswap16_i32(dst32(), t, BSWAP_IZ | BSWAP_OZ);
                tcg_temp_free_i32(t);
            }
            break;
        }
        case 25: {
            // Moves between the two widths, whatever w64 says. They test that the upper half is
            // dropped, filled or taken as asked when a value changes pools, for instance after the
            // register allocator has reused the same register for both.
            int k = pick(5);
            switch (k) {
            case 0: tcg_gen_ext_i32_i64(dst64(), src32()); break;
            case 1: tcg_gen_extu_i32_i64(dst64(), src32()); break;
            case 2: tcg_gen_extrl_i64_i32(dst32(), src64()); break;
            case 3: tcg_gen_extrh_i64_i32(dst32(), src64()); break;
            default: tcg_gen_concat_i32_i64(dst64(), src32(), src32()); break;
            }
            break;
        }
        case 26: case 27: {
            // Loads and stores relative to the CPU state.
            intptr_t ofs = offsetof(Env, mem) + pick(sizeof(Env::mem) - 8);
            // The offset leaves at least eight bytes to the end of mem, so the widest access stays
            // inside it, and it need not be aligned. Raw accesses must stay within mem: a store
            // over a global's own slot would bypass the copy the register allocator may hold in a
            // register.
            int k = pick(9);
            switch (k) {
            case 0: tcg_gen_ld8u_i64(dst64(), tcg_env, ofs); break;
            case 1: tcg_gen_ld8s_i32(dst32(), tcg_env, ofs); break;
            case 2: tcg_gen_ld16s_i64(dst64(), tcg_env, ofs); break;
            case 3: tcg_gen_ld32s_i64(dst64(), tcg_env, ofs); break;
            case 4: tcg_gen_ld_i64(dst64(), tcg_env, ofs); break;
            case 5: tcg_gen_st8_i32(src32(), tcg_env, ofs); break;
            case 6: tcg_gen_st16_i64(src64(), tcg_env, ofs); break;
            case 7: tcg_gen_st32_i64(src64(), tcg_env, ofs); break;
            default: tcg_gen_st_i64(src64(), tcg_env, ofs); break;
            }
            break;
        }
        case 28: case 29: {
            // Branches are emitted at depths 0 and 1 only, so at most two are nested. This bounds
            // the recursion through one_op; at a greater depth the draw emits nothing.
            if (depth > 1) {
                break;
            }
            // A forward branch over a few ops.
            TCGBranchLabel *l = gen_new_label();
            // The label is placed after the body and used by this one branch, so control only
            // moves forward and the function ends whatever the conditions turn out to be.
            TCGCondition c = cond();
            if (pick(3) == 0) {
                GEN_BOTH(tcg_gen_brcondi_i64(c, src64(), konst(), l),
                         tcg_gen_brcondi_i32(c, src32(), konst(), l));
            } else {
                GEN_BOTH(tcg_gen_brcond_i64(c, src64(), src64(), l),
                         tcg_gen_brcond_i32(c, src32(), src32(), l));
            }
            // One to four operations are skipped when the branch is taken. They may write globals
            // and pool temporaries, so after the label each such slot can hold one of two values
            // and has to be kept in a place both paths share.
            int n = 1 + pick(4);
            for (int i = 0; i < n; i++) {
                one_op(depth + 1);
            }
            tcg_gen_set_label(l);
            break;
        }
        case 30: {
            TCGCondition c = cond();
            int64_t k = konst();
            GEN_BOTH(tcg_gen_setcondi_i64(c, dst64(), src64(), k),
                     tcg_gen_setcondi_i32(c, dst32(), src32(), k));
            break;
        }
        case 31: GEN_BOTH(tcg_gen_mov_i64(dst64(), src64()), tcg_gen_mov_i32(dst32(), src32())); break;
        case 32: GEN_BOTH(tcg_gen_movi_i64(dst64(), konst()), tcg_gen_movi_i32(dst32(), (int32_t)konst())); break;
        case 33: {
            int k = pick(3);
            TCGValueI64 d = dst64(), a = src64(), b = src64();
            TCGValueI32 e = dst32(), c = src32(), f = src32();
            if (k == 0) {
                GEN_BOTH(tcg_gen_abs_i64(d, a), tcg_gen_abs_i32(e, c));
            } else if (k == 1) {
                GEN_BOTH(tcg_gen_ussub_i64(d, a, b), tcg_gen_ussub_i32(e, c, f));
            } else {
                TCGCondition cc = cond();
                int64_t kk = konst();
                GEN_BOTH(tcg_gen_negsetcondi_i64(cc, d, a, kk), tcg_gen_negsetcondi_i32(cc, e, c, kk));
            }
            break;
        }
        case 34: {
            // Signed times unsigned, the mixed product that neither case 17 form gives. As there,
            // a draw with equal halves is dropped.
            TCGValueI64 l = dst64(), hh = dst64();
            TCGValueI32 l2 = dst32(), h2 = dst32();
            if (w64 ? l == hh : l2 == h2) {
                break;
            }
            GEN_BOTH(tcg_gen_mulsu2_i64(l, hh, src64(), src64()),
                     tcg_gen_mulsu2_i32(l2, h2, src32(), src32()));
            break;
        }
        case 35: {
            // Carry in of 0 or 1.
            TCGValueI64 r = dst64(), co = dst64();
            TCGValueI32 r2 = dst32(), co2 = dst32();
            // Sum and carry out need separate slots, as with the products above.
            if (w64 ? r == co : r2 == co2) {
                break;
            }
            if (w64) {
                TCGValueI64 ci = tcg_temp_ebb_new_i64();
                // The third addend is a carry and must be 0 or 1. The 64-bit arm gets it by
                // masking, the 32-bit arm from a comparison, which cannot give anything else and
                // feeds the chain with a value fresh from the flags.
                tcg_gen_andi_i64(ci, src64(), 1);
                tcg_gen_addcio_i64(r, co, src64(), src64(), ci);
                tcg_temp_free_i64(ci);
            } else {
                TCGValueI32 ci = tcg_temp_ebb_new_i32();
                tcg_gen_setcond_i32(cond(), ci, src32(), src32());
                tcg_gen_addcio_i32(r2, co2, src32(), src32(), ci);
                tcg_temp_free_i32(ci);
            }
            break;
        }
        case 36: {
            unsigned len = 1 + pick(w), ofs = pick(w - len + 1);
            GEN_BOTH(tcg_gen_deposit_z_i64(dst64(), src64(), ofs, len),
                     tcg_gen_deposit_z_i32(dst32(), src32(), ofs, len));
            break;
        }
        case 37: {
            int k = pick(4);
            if (k == 0) {
                GEN_BOTH(tcg_gen_hswap_i64(dst64(), src64()), tcg_gen_hswap_i32(dst32(), src32()));
            } else if (k == 1) {
                // Swapping the two 32-bit halves exists only for 64-bit values, so the 32-bit arm
                // does a byte swap in its place to keep the draw useful.
                GEN_BOTH(tcg_gen_wswap_i64(dst64(), src64()), tcg_gen_bswap32_i32(dst32(), src32()));
            } else {
                // Rotates by a count slot through the emitters.
                bool left = k == 2;
                // The count is masked to the width first, as for the direct ops in case 7. Going
                // through the emitters means that the fallback sequences are used when
                // TcgFallbacks hides the rotate ops.
                if (w64) {
                    TCGValueI64 n = tcg_temp_ebb_new_i64();
                    tcg_gen_andi_i64(n, src64(), 63);
                    (left ? tcg_gen_rotl_i64 : tcg_gen_rotr_i64)(dst64(), src64(), n);
                    tcg_temp_free_i64(n);
                } else {
                    TCGValueI32 n = tcg_temp_ebb_new_i32();
                    tcg_gen_andi_i32(n, src32(), 31);
                    (left ? tcg_gen_rotl_i32 : tcg_gen_rotr_i32)(dst32(), src32(), n);
                    tcg_temp_free_i32(n);
                }
            }
            break;
        }
        case 38: {
            int k = pick(3);
            if (k == 0) {
                TCGValueI32 lo = dst32(), hi = dst32();
                if (lo != hi) {
                    tcg_gen_extr_i64_i32(lo, hi, src64());
                }
            } else if (k == 1) {
                TCGValueI64 lo = dst64(), hi = dst64();
                if (lo != hi) {
                    // Half of the time the source is also the slot for the low half. The emitter
                    // then has to take the high half out before it overwrites the source, or the
                    // high result would come out as zero.
                    tcg_gen_extr32_i64(lo, hi, pick(2) ? lo : src64());
                }
            } else {
                tcg_gen_concat32_i64(dst64(), src64(), src64());
            }
            break;
        }
        case 39: GEN_BOTH(tcg_gen_clrsb_i64(dst64(), src64()), tcg_gen_clrsb_i32(dst32(), src32())); break;
        case 40: {
            // Multi-word addition into fresh words, then copied out.
            unsigned n = 3 + pick(2);
            // Room for the longest form; n is 3 or 4. The result words are fresh temporaries, so
            // none of them is also an input of a later word, and they go to the pool only after
            // the whole sum is done.
            TCGValueI64 r[4], a[4], b[4];
            for (unsigned i = 0; i < n; i++) {
                r[i] = tcg_temp_ebb_new_i64();
                a[i] = src64();
                b[i] = src64();
            }
            tcg_gen_addN_i64(n, r, a, b);
            for (unsigned i = 0; i < n; i++) {
                tcg_gen_mov_i64(dst64(), r[i]);
                tcg_temp_free_i64(r[i]);
            }
            break;
        }
        case 41: {
            // 128-bit values through the CPU state.
            intptr_t ofs = offsetof(Env, mem) + pick(sizeof(Env::mem) - 16);
            // A 128-bit value is a pair of 64-bit slots here. It is either loaded as a unit or put
            // together from zero with a new high half, then stored at an independent offset. Both
            // offsets leave at least 16 bytes of mem.
            TCGValueI128 v = tcg_temp_ebb_new_i128();
            if (pick(2)) {
                tcg_gen_ld_i128(v, tcg_env, ofs);
            } else {
                TCGValueI128 z = tcg_zero_i128();
                tcg_gen_mov_i128(v, z);
                tcg_temp_free_i128(z);
                tcg_gen_mov_i64(TCGV128_HIGH(v), src64());
            }
            tcg_gen_st_i128(v, tcg_env, offsetof(Env, mem) + pick(sizeof(Env::mem) - 16));
            // Only the low half is read back through a slot; the high half is checked through the
            // store into mem.
            tcg_gen_mov_i64(dst64(), TCGV128_LOW(v));
            tcg_temp_free_i128(v);
            break;
        }
        case 42: {
            int k = pick(3);
            TCGValueI64 d = dst64(), a = src64();
            TCGValueI32 e = dst32(), c = src32();
            if (k == 0) {
                // The answer for a zero input is any constant from 0 to the width, including 0 and
                // the width itself, which host count instructions may provide without an extra
                // select.
                GEN_BOTH(tcg_gen_clzi_i64(d, a, pick(65)), tcg_gen_clzi_i32(e, c, pick(33)));
            } else if (k == 1) {
                GEN_BOTH(tcg_gen_ctzi_i64(d, a, pick(65)), tcg_gen_ctzi_i32(e, c, pick(33)));
            } else {
                // The count may equal the width here. Half of the draws use one slot for both
                // words, which turns the operation into a rotate: for w = 32, the pair x:x at bit
                // 8 is x rotated right by 8.
                unsigned n = pick(w + 1);
                GEN_BOTH(tcg_gen_extract2_i64(d, a, pick(2) ? a : src64(), n),
                         tcg_gen_extract2_i32(e, c, pick(2) ? c : src32(), n));
            }
            break;
        }
        default: {
            // Constant minus value, the one subtraction in which the constant cannot simply be
            // negated and added.
            int64_t k = konst();
            GEN_BOTH(tcg_gen_subfi_i64(dst64(), k, src64()), tcg_gen_subfi_i32(dst32(), (int32_t)k, src32()));
            break;
        }
        }
    }

    // The order matters: the instruction start comes before any other op, setup() gives the
    // temporaries their values, and finish() makes them visible before the exit. nops counts calls
    // of one_op, not ops.
    void build(int nops)
    {
        tcg_gen_insn_start(0x1000, 0, 0);
        setup();
        for (int i = 0; i < nops; i++) {
            // About one step in eight opens another guest instruction, so values stay live across
            // instruction boundaries. The first step is excluded because the function has just
            // started one.
            if (i && pick(8) == 0) {
                tcg_gen_insn_start(0x1000 + i, 0, 0);
            }
            one_op(0);
        }
        finish();
        tcg_gen_exit_tb(nullptr, 0);
    }
};

}  // namespace

// Replays one function picked by the environment and prints it. TCG_SEED and TCG_NOPS have to be
// set together; the seed reported by RandomIntegerFunctions with 40 operations gives the same
// function, and setting TCG_OPT prints the optimized version.
TEST(TcgDifferential, DebugOne)
{
    const char *e = getenv("TCG_SEED");
    if (!e) {
        GTEST_SKIP();
    }
    uint64_t seed = strtoull(e, nullptr, 0);
    int nops = atoi(getenv("TCG_NOPS"));
    auto b = [&] {
        RandomFunction f(seed * 7919);
        f.build(nops);
    };
    std::string d;
    compile(b, getenv("TCG_OPT") != nullptr, nullptr, &d);
    // The function is emitted a second time into a new translation so that its ops can be printed
    // before any pass has changed them. The text collected from compile() follows below the dashed
    // line, for comparing the two.
    tcg_func_start(tcg_ctx);
    b();
    tcg_dump_ops(tcg_ctx, stdout, false);
    printf("----\n%s", d.c_str());
    check_function(b, seed);
}

// TCG_SEEDS in the environment widens the search (the default keeps the
// suite quick).
static uint64_t seed_count(uint64_t dflt)
{
    // Read by several tests, so one setting widens them all. With TCG_SEEDS=5000 the integer
    // search covers seeds 1 to 5000 and the one without bit extensions 1000 to 5999.
    const char *e = getenv("TCG_SEEDS");
    return e ? strtoull(e, nullptr, 0) : dflt;
}

TEST(TcgDifferential, RandomIntegerFunctions)
{
    for (uint64_t seed = 1; seed <= seed_count(300); seed++) {
        // The generator is created inside the function, so both builds in check_function start it
        // from the same seed and emit the same ops. The outer seed also picks the inputs, which
        // makes one number enough to repeat a failure.
        check_function([&] {
            RandomFunction f(seed * 7919);
            f.build(40);
        }, seed);
        // Stops at the first bad seed, since check_function would give up after one run for each
        // later one anyway, and the message names the seed to hand to DebugOne.
        if (HasFailure()) {
            ADD_FAILURE() << "first failing seed " << seed;
            return;
        }
    }
}

namespace {

// Each argument has its own weight, so two swapped arguments, or one read from the wrong register
// or stack word, change the sum: exchanging a and b changes it by the difference between them.
uint64_t helper_sum8(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                     uint64_t g, uint64_t h)
{
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

// Mixes widths and signs. The signed 32-bit arguments are widened with their sign before the
// multiplication: c = -1 has to add -7 to the sum, so a call that passes it zero-extended is
// caught when it matters.
uint64_t helper_mix(uint32_t a, uint64_t b, int32_t c, uint64_t d, uint32_t e, uint64_t f,
                    int32_t g)
{
    return (uint64_t)a * 3 + b * 5 + (uint64_t)(int64_t)c * 7 + d * 11 + (uint64_t)e * 13 +
           f * 17 + (uint64_t)(int64_t)g * 19;
}

// Returns its 128 bits in two registers, which exercises a call with a two-word result as well as
// serving as the reference value in the test.
unsigned __int128 helper_mul128(uint64_t a, uint64_t b)
{
    return (unsigned __int128)a * b;
}

// An argument that does not fit the remaining registers goes to the stack;
// later arguments still take the registers left.
uint64_t helper_late_pair(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                          unsigned __int128 v, uint64_t f)
{
    // The halves of the pair have separate weights, 6 and 7, so a swapped or misplaced half is
    // noticed just like a misplaced argument.
    return a + b * 2 + c * 3 + d * 4 + e * 5 + (uint64_t)v * 6 + (uint64_t)(v >> 64) * 7 + f * 8;
}

// Here the pair sits in the middle and still fits: one word before it, two for the pair and one
// after it use four of the six integer argument registers.
uint64_t helper_pair(uint64_t a, unsigned __int128 v, uint64_t b)
{
    return a * 3 + (uint64_t)v * 5 + (uint64_t)(v >> 64) * 7 + b * 11;
}

// Builds the type bits of arguments 1 to n that share one type. Position 0 is the result, which is
// why the loop begins at 1 and the users or in the result's bits themselves.
constexpr uint32_t mask_args(unsigned n, unsigned code)
{
    uint32_t m = 0;
    for (unsigned i = 1; i <= n; i++) {
        m |= dh_typemask(code, i);
    }
    return m;
}

// The helper works on its arguments alone, so the descriptor says that it reads no globals. The
// code generator may then keep changed globals in registers instead of writing them out before the
// call.
TCGHelperDescriptor info_sum8 = {(void *)helper_sum8, "sum8", 0,
                                 dh_typemask(dh_typecode_i64, 0) | mask_args(8, dh_typecode_i64),
                                 CALL_NO_READ_GLOBALS};
// The argument types are spelled out one by one because they alternate; the signed code at
// positions 3 and 7 is what asks for sign extension. With flags of 0 the call must be treated as
// one that may read and write globals.
TCGHelperDescriptor info_mix = {
    (void *)helper_mix, "mix", 0,
    dh_typemask(dh_typecode_i64, 0) | dh_typemask(dh_typecode_i32, 1) |
        dh_typemask(dh_typecode_i64, 2) | dh_typemask(dh_typecode_s32, 3) |
        dh_typemask(dh_typecode_i64, 4) | dh_typemask(dh_typecode_i32, 5) |
        dh_typemask(dh_typecode_i64, 6) | dh_typemask(dh_typecode_s32, 7),
    0};
// Marked as free of side effects too, so the call exists only for its result and may be removed
// when nothing reads that. The test reads both halves and passes them on.
TCGHelperDescriptor info_mul128 = {(void *)helper_mul128, "mul128", 0,
                                   dh_typemask(dh_typecode_i128, 0) | mask_args(2, dh_typecode_i64),
                                   CALL_NO_READ_GLOBALS | CALL_NO_SIDE_EFFECTS};
// Seven arguments in C, of which the sixth is a pair, so they fill eight words. The type positions
// count arguments, not words: the pair is position 6 and the last word position 7.
TCGHelperDescriptor info_late_pair = {
    (void *)helper_late_pair, "late_pair", 0,
    dh_typemask(dh_typecode_i64, 0) | mask_args(5, dh_typecode_i64) |
        dh_typemask(dh_typecode_i128, 6) | dh_typemask(dh_typecode_i64, 7),
    CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_pair = {
    (void *)helper_pair, "pair", 0,
    dh_typemask(dh_typecode_i64, 0) | dh_typemask(dh_typecode_i64, 1) |
        dh_typemask(dh_typecode_i128, 2) | dh_typemask(dh_typecode_i64, 3),
    CALL_NO_READ_GLOBALS};

// Reads global a0 from the state in memory: a call that reads globals.
uint64_t helper_a0_plus(void *env, uint64_t x)
{
    return ((const Env *)env)->g64[0] + x;
}

// Says that the helper does not write globals but not that it does not read them. Changed globals
// must therefore be in memory before the call, while copies in registers stay good after it.
TCGHelperDescriptor info_a0_plus = {
    (void *)helper_a0_plus, "a0_plus", 0,
    dh_typemask(dh_typecode_i64, 0) | dh_typemask(dh_typecode_ptr, 1) |
        dh_typemask(dh_typecode_i64, 2),
    CALL_NO_WRITE_GLOBALS};

}  // namespace

// Fills the six integer argument registers and two stack words. The run is checked against the
// interpreter, and the slots are checked separately below, because a wrong layout that both sides
// shared would still give equal sums.
TEST(TcgCalls, EightArgumentsFollowSystemV)
{
    Harness &h = harness();
    check_function([&] {
        tcg_gen_insn_start(0, 0, 0);
        TCGValue *args[8];
        for (int i = 0; i < 8; i++) {
            args[i] = tcgv_i64_temp(h.g64[i]);
        }
        tcg_gen_callN((void *)helper_sum8, &info_sum8, tcgv_i64_temp(h.g64[9]), args);
        tcg_gen_exit_tb(nullptr, 0);
    }, 17);
    // Slots 0 to 5 are registers and those from 6 on are stack words, so argument 5 is the last
    // one in a register and arguments 6 and 7 lie next to each other on the stack.
    init_call_layout(&info_sum8);
    EXPECT_EQ(info_sum8.nr_in, 8);
    EXPECT_EQ(info_sum8.in[5].arg_slot, 5);  // R9
    EXPECT_EQ(info_sum8.in[6].arg_slot, 6);  // first stack word
    EXPECT_EQ(info_sum8.in[7].arg_slot, 7);
}

// Checks the result against a direct call of the same C function, so the compiler's own calling
// sequence serves as the reference for how narrow arguments are passed.
TEST(TcgCalls, MixedWidthArguments)
{
    Harness &h = harness();
    Compiled c = compile([&] {
        tcg_gen_insn_start(0, 0, 0);
        TCGValue *args[7] = {tcgv_i32_temp(h.g32[0]), tcgv_i64_temp(h.g64[1]),
                             tcgv_i32_temp(h.g32[2]), tcgv_i64_temp(h.g64[3]),
                             tcgv_i32_temp(h.g32[4]), tcgv_i64_temp(h.g64[5]),
                             tcgv_i32_temp(h.g32[6])};
        tcg_gen_callN((void *)helper_mix, &info_mix, tcgv_i64_temp(h.g64[0]), args);
        tcg_gen_exit_tb(nullptr, 0);
    });
    Env e{};
    std::mt19937_64 rng(5);
    fill_env(&e, rng);
    // Keeps the inputs: the call writes its result to g64[0] and the state is changed in place,
    // while the expected value has to come from the state before the run.
    Env in = e;
    run(c, &e);
    EXPECT_EQ(e.g64[0], helper_mix(in.g32[0], in.g64[1], (int32_t)in.g32[2], in.g64[3], in.g32[4],
                                   in.g64[5], (int32_t)in.g32[6]));
}

TEST(TcgCalls, Int128ResultAndArguments)
{
    Harness &h = harness();
    Compiled c = compile([&] {
        tcg_gen_insn_start(0, 0, 0);
        // The product is used by the extraction and by two further calls, so both halves have to
        // survive registers that the calls overwrite.
        TCGValueI128 p = tcg_temp_new_i128();
        TCGValue *margs[2] = {tcgv_i64_temp(h.g64[0]), tcgv_i64_temp(h.g64[1])};
        tcg_gen_callN((void *)helper_mul128, &info_mul128, tcgv_i128_temp(p), margs);
        tcg_gen_extr_i128_i64(h.g64[2], h.g64[3], p);
        // Seven entries for eight words: the 128-bit argument is passed as one entry, and
        // splitting it into two words is left to the call layout.
        TCGValue *largs[7];
        for (int i = 0; i < 5; i++) {
            largs[i] = tcgv_i64_temp(h.g64[4 + i]);
        }
        largs[5] = tcgv_i128_temp(p);
        largs[6] = tcgv_i64_temp(h.g64[9]);
        tcg_gen_callN((void *)helper_late_pair, &info_late_pair, tcgv_i64_temp(h.g64[10]), largs);
        TCGValue *pargs[3] = {tcgv_i64_temp(h.g64[4]), tcgv_i128_temp(p), tcgv_i64_temp(h.g64[5])};
        // The second use of the pair goes to registers while the first went to the stack, so one
        // value is placed both ways in the same function.
        tcg_gen_callN((void *)helper_pair, &info_pair, tcgv_i64_temp(h.g64[11]), pargs);
        tcg_gen_exit_tb(nullptr, 0);
    });
    Env e{};
    std::mt19937_64 rng(9);
    fill_env(&e, rng);
    Env in = e;
    run(c, &e);
    unsigned __int128 p = helper_mul128(in.g64[0], in.g64[1]);
    EXPECT_EQ(e.g64[2], (uint64_t)p);
    EXPECT_EQ(e.g64[3], (uint64_t)(p >> 64));
    EXPECT_EQ(e.g64[10], helper_late_pair(in.g64[4], in.g64[5], in.g64[6], in.g64[7], in.g64[8],
                                          p, in.g64[9]));
    EXPECT_EQ(e.g64[11], helper_pair(in.g64[4], p, in.g64[5]));
    // The pair after five words goes to the stack, 16-byte aligned; the
    // last word still takes R9.
    init_call_layout(&info_late_pair);
    // Entries of in[] count words, so the pair takes entries 5 and 6 and f is entry 7. The five
    // words before use slots 0 to 4; the pair skips slot 5 and lands on the stack at 6 and 7, and
    // f then takes slot 5.
    EXPECT_EQ(info_late_pair.in[5].arg_slot, 6);
    EXPECT_EQ(info_late_pair.in[6].arg_slot, 7);
    EXPECT_EQ(info_late_pair.in[7].arg_slot, 5);
}

// Keeps 28 values alive at once, more than the 16 general registers of the host, so some have to
// live in memory part of the time. A spill that loses a value or reloads the wrong slot changes
// one of the sums at the end.
TEST(TcgRegisters, MoreLiveValuesThanRegistersSpillAndReload)
{
    Harness &h = harness();
    check_function([&] {
        tcg_gen_insn_start(0, 0, 0);
        std::vector<TCGValueI64> t;
        for (int i = 0; i < 28; i++) {
            TCGValueI64 v = tcg_temp_new_i64();
            // Each value gets its own factor and rotation, so no two are the same computation and
            // none can be recomputed from a constant. For i = 0 it is a0 * 3 rotated by 0.
            tcg_gen_muli_i64(v, h.g64[i % kGlobals], 2 * i + 3);
            tcg_gen_rotli_i64(v, v, i);
            t.push_back(v);
        }
        // A call in the middle: call-clobbered registers are given up.
        TCGValue *args[8];
        for (int i = 0; i < 8; i++) {
            // Takes values 0, 3, 6 up to 21 as arguments. Each is still needed after the call, so
            // it has to be both copied to its argument place and kept.
            args[i] = tcgv_i64_temp(t[i * 3]);
        }
        tcg_gen_callN((void *)helper_sum8, &info_sum8, tcgv_i64_temp(h.g64[11]), args);
        // Combines each value with its neighbour, which forces reloads in an order that differs
        // from the one they were made in. The last step uses t[0] in its already changed form.
        for (int i = 0; i < 28; i++) {
            tcg_gen_xor_i64(t[i], t[i], t[(i + 1) % 28]);
        }
        // Folds the values into a0 to a10. The modulus is 11, so a11, which holds the result of
        // the call, is left untouched and is checked on its own.
        for (int i = 0; i < 28; i++) {
            tcg_gen_add_i64(h.g64[i % 11], h.g64[i % 11], t[i]);
        }
        tcg_gen_exit_tb(nullptr, 0);
    }, 23);
}

// A narrow part of a value that is in memory only (a global not loaded yet,
// a temporary kept in memory across a label) is read by one extending load
// of its bytes; the value stays as it was, for a later whole read.
TEST(TcgRegisters, NarrowPartsOfValuesInMemory)
{
    Harness &h = harness();
    // Offsets and lengths in bits. Most are whole bytes, halfwords or words at a byte boundary,
    // which one load can fetch. A field at bit 4 and one of 24 bits match no single load and have
    // to take the general way.
    struct Part {
        unsigned ofs, len;
    } parts64[] = {{0, 8}, {8, 8}, {0, 16}, {16, 16}, {0, 32}, {32, 32}, {56, 8}, {4, 8}, {0, 24}},
      parts32[] = {{0, 8}, {8, 8}, {24, 8}, {0, 16}, {16, 16}, {4, 12}};
    // Counted up for each part, so each function gets inputs of its own.
    uint64_t seed = 300;
    for (bool sign : {false, true}) {
        for (const Part &p : parts64) {
            SCOPED_TRACE(std::string(sign ? "sextract" : "extract") + " i64 at " +
                         std::to_string(p.ofs) + ", " + std::to_string(p.len));
            check_function([&] {
                tcg_gen_insn_start(0, 0, 0);
                auto ext = sign ? tcg_gen_sextract_i64 : tcg_gen_extract_i64;
                // From a global, into another and into itself.
                ext(h.g64[0], h.g64[1], p.ofs, p.len);
                // Source and destination are the same global: its old bytes have to be read before
                // the narrow result replaces it.
                ext(h.g64[2], h.g64[2], p.ofs, p.len);
                // The source read whole afterwards.
                ext(h.g64[3], h.g64[4], p.ofs, p.len);
                // Reads all 64 bits of the global whose part was just taken. If the narrow load
                // had been recorded as the global's value, the upper bits would be missing here.
                tcg_gen_add_i64(h.g64[5], h.g64[5], h.g64[4]);
                // A temporary kept in memory across a label.
                TCGValueI64 t = tcg_temp_new_i64();
                TCGBranchLabel *l = gen_new_label();
                tcg_gen_xor_i64(t, h.g64[6], h.g64[7]);
                // The branch skips one addition to a8 and otherwise does nothing to t. It is there
                // to end the block, so that t has to be in memory when the label is reached from
                // both sides.
                tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[8], 1, l);
                tcg_gen_addi_i64(h.g64[8], h.g64[8], 5);
                tcg_gen_set_label(l);
                ext(h.g64[9], t, p.ofs, p.len);
                // Another whole read, this time of the temporary, for the same reason as above:
                // the part must not replace the value.
                tcg_gen_sub_i64(h.g64[10], h.g64[10], t);
                tcg_gen_exit_tb(nullptr, 0);
            }, seed++);
        }
        // The same checks for 32-bit slots, without the label. The part at bit 4 is again one that
        // no single load can fetch.
        for (const Part &p : parts32) {
            SCOPED_TRACE(std::string(sign ? "sextract" : "extract") + " i32 at " +
                         std::to_string(p.ofs) + ", " + std::to_string(p.len));
            check_function([&] {
                tcg_gen_insn_start(0, 0, 0);
                auto ext = sign ? tcg_gen_sextract_i32 : tcg_gen_extract_i32;
                ext(h.g32[0], h.g32[1], p.ofs, p.len);
                ext(h.g32[2], h.g32[2], p.ofs, p.len);
                ext(h.g32[3], h.g32[4], p.ofs, p.len);
                tcg_gen_add_i32(h.g32[5], h.g32[5], h.g32[4]);
                tcg_gen_exit_tb(nullptr, 0);
            }, seed++);
        }
    }
}

// A 64-bit result that only a zero extension of its low 32 bits reads (a
// 32-bit guest operation written back) is computed by the host's 32-bit
// form where that gives the same low bits; the others (right shifts, shifts
// by 32 or more or by a register, byte forms of constants) and results read
// again afterwards or kept in memory stay 64-bit.
TEST(TcgRegisters, ZeroExtendedResultsOfThirtyTwoBitOperations)
{
    Harness &h = harness();
    using Gen = std::function<void(TCGValueI64, TCGValueI64, TCGValueI64)>;
    // An operation with the destination first and two sources; those with a constant ignore the
    // second. The name shows up in the trace of a failure.
    struct Op {
        const char *name;
        Gen gen;
    } ops[] = {
        {"add", [](auto d, auto a, auto b) { tcg_gen_add_i64(d, a, b); }},
        {"add constant", [](auto d, auto a, auto) { tcg_gen_addi_i64(d, a, 0x7fffffff); }},
        {"add one", [](auto d, auto a, auto) { tcg_gen_addi_i64(d, a, 1); }},
        {"add 128", [](auto d, auto a, auto) { tcg_gen_addi_i64(d, a, 128); }},
        {"sub", [](auto d, auto a, auto b) { tcg_gen_sub_i64(d, a, b); }},
        {"sub constant", [](auto d, auto a, auto) { tcg_gen_subi_i64(d, a, -0x80000000ll); }},
        {"and", [](auto d, auto a, auto b) { tcg_gen_and_i64(d, a, b); }},
        {"and constant", [](auto d, auto a, auto) { tcg_gen_andi_i64(d, a, -256); }},
        {"and 0xff", [](auto d, auto a, auto) { tcg_gen_andi_i64(d, a, 0xff); }},
        {"or", [](auto d, auto a, auto b) { tcg_gen_or_i64(d, a, b); }},
        {"or 0x80", [](auto d, auto a, auto) { tcg_gen_ori_i64(d, a, 0x80); }},
        {"xor", [](auto d, auto a, auto b) { tcg_gen_xor_i64(d, a, b); }},
        {"xor 0xff", [](auto d, auto a, auto) { tcg_gen_xori_i64(d, a, 0xff); }},
        {"xor constant", [](auto d, auto a, auto) { tcg_gen_xori_i64(d, a, -0x12345); }},
        {"mul", [](auto d, auto a, auto b) { tcg_gen_mul_i64(d, a, b); }},
        {"mul constant", [](auto d, auto a, auto) { tcg_gen_muli_i64(d, a, -7); }},
        {"neg", [](auto d, auto a, auto) { tcg_gen_neg_i64(d, a); }},
        {"not", [](auto d, auto a, auto) { tcg_gen_not_i64(d, a); }},
        {"shl 5", [](auto d, auto a, auto) { tcg_gen_shli_i64(d, a, 5); }},
        {"shl 31", [](auto d, auto a, auto) { tcg_gen_shli_i64(d, a, 31); }},
        {"shl 40", [](auto d, auto a, auto) { tcg_gen_shli_i64(d, a, 40); }},
        {"shl by a register", [](auto d, auto a, auto b) {
             TCGValueI64 c = tcg_temp_ebb_new_i64();
             // The count goes up to 63. With 32 or more the low half of the true result is zero,
             // whereas a 32-bit shift looks only at the low five bits of its count, so the shift
             // must stay 64-bit.
             tcg_gen_andi_i64(c, b, 63);
             tcg_gen_shl_i64(d, a, c);
         }},
        {"shr 3", [](auto d, auto a, auto) { tcg_gen_shri_i64(d, a, 3); }},
        {"sar 3", [](auto d, auto a, auto) { tcg_gen_sari_i64(d, a, 3); }},
        {"rotl 7", [](auto d, auto a, auto) { tcg_gen_rotli_i64(d, a, 7); }},
    };
    // A worked example for the split: 0xffffffff + 1 has low bits 0 at either width, so the add
    // may shrink. 0x100000000 shifted right by 3 has low bits 0x20000000, but a 32-bit shift would
    // see 0 and give 0.
    uint64_t seed = 400;
    for (const Op &o : ops) {
        SCOPED_TRACE(o.name);
        check_function([&] {
            tcg_gen_insn_start(0, 0, 0);
            // Into a temporary that only the extension reads, from inputs
            // in registers and in memory, into another global and into an
            // input's global.
            TCGValueI64 t = tcg_temp_ebb_new_i64();
            TCGValueI64 a = tcg_temp_ebb_new_i64();
            // Makes an input that has just been computed and therefore sits in a register, with
            // random bits above bit 31. The next use of the operation takes its inputs from
            // globals instead.
            tcg_gen_rotli_i64(a, h.g64[1], 17);
            o.gen(t, a, h.g64[2]);
            tcg_gen_extract_i64(h.g64[0], t, 0, 32);
            o.gen(t, h.g64[3], h.g64[4]);
            // Writes over one of the operation's own inputs, as a guest instruction does that
            // updates a register.
            tcg_gen_extract_i64(h.g64[3], t, 0, 32);
            // The result read again after the extension.
            o.gen(t, h.g64[5], h.g64[6]);
            // The xor after this needs all 64 bits of t, so the operation above must not have been
            // shrunk although a zero extension reads it too.
            tcg_gen_extract_i64(h.g64[7], t, 0, 32);
            tcg_gen_xor_i64(h.g64[8], h.g64[8], t);
            // A global result: kept whole.
            o.gen(h.g64[9], h.g64[9], h.g64[10]);
            // The operation wrote a global, whose full value has to be in memory at the exit. The
            // extension here is thus not its only reader, and the upper bits count.
            tcg_gen_extract_i64(h.g64[10], h.g64[9], 0, 32);
            tcg_gen_exit_tb(nullptr, 0);
        }, seed++);
    }
}

// A zero extension of a value's low 32 bits that only the next op reads,
// where that op's low 32 bits depend on its inputs' low 32 bits only and
// only a zero extension reads its result (a 32-bit guest operation on a
// register), becomes a move; extensions read again later, or under an op
// whose result is read whole, or whose low bits depend on the bits above
// (right shifts, rotations), stay.
TEST(TcgRegisters, ZeroExtendedInputsOfThirtyTwoBitOperations)
{
    Harness &h = harness();
    using Gen = std::function<void(TCGValueI64, TCGValueI64, TCGValueI64)>;
    // The set covers both groups: ops whose low half depends only on the low halves of their
    // inputs, and right shifts and rotates, which bring higher bits down. The entries that use a
    // twice check an extension read at two operands of one op.
    struct Op {
        const char *name;
        Gen gen;
    } ops[] = {
        {"add", [](auto d, auto a, auto b) { tcg_gen_add_i64(d, a, b); }},
        {"add constant", [](auto d, auto a, auto) { tcg_gen_addi_i64(d, a, -1); }},
        {"sub", [](auto d, auto a, auto b) { tcg_gen_sub_i64(d, a, b); }},
        {"sub reversed", [](auto d, auto a, auto b) { tcg_gen_sub_i64(d, b, a); }},
        {"and", [](auto d, auto a, auto b) { tcg_gen_and_i64(d, a, b); }},
        {"or", [](auto d, auto a, auto b) { tcg_gen_or_i64(d, a, b); }},
        {"or 0x80", [](auto d, auto a, auto) { tcg_gen_ori_i64(d, a, 0x80); }},
        {"xor", [](auto d, auto a, auto b) { tcg_gen_xor_i64(d, a, b); }},
        {"xor itself", [](auto d, auto a, auto) { tcg_gen_xor_i64(d, a, a); }},
        {"mul", [](auto d, auto a, auto b) { tcg_gen_mul_i64(d, a, b); }},
        {"mul itself", [](auto d, auto a, auto) { tcg_gen_mul_i64(d, a, a); }},
        {"neg", [](auto d, auto a, auto) { tcg_gen_neg_i64(d, a); }},
        {"not", [](auto d, auto a, auto) { tcg_gen_not_i64(d, a); }},
        {"shl 7", [](auto d, auto a, auto) { tcg_gen_shli_i64(d, a, 7); }},
        {"shl 40", [](auto d, auto a, auto) { tcg_gen_shli_i64(d, a, 40); }},
        {"shr 3", [](auto d, auto a, auto) { tcg_gen_shri_i64(d, a, 3); }},
        {"sar 3", [](auto d, auto a, auto) { tcg_gen_sari_i64(d, a, 3); }},
        {"rotl 7", [](auto d, auto a, auto) { tcg_gen_rotli_i64(d, a, 7); }},
        {"rotr 9", [](auto d, auto a, auto) { tcg_gen_rotri_i64(d, a, 9); }},
    };
    // For a source of 0x100000000 the extension gives 0, and shifted right by 3 that is still 0.
    // Without the extension bit 32 would arrive at bit 29, giving 0x20000000. An add would have
    // low bits 0 either way.
    uint64_t seed = 500;
    for (const Op &o : ops) {
        SCOPED_TRACE(o.name);
        check_function([&] {
            tcg_gen_insn_start(0, 0, 0);
            TCGValueI64 t = tcg_temp_ebb_new_i64();
            TCGValueI64 u = tcg_temp_ebb_new_i64();
            // Extended in place, the op's first input, written back.
            tcg_gen_extract_i64(t, h.g64[1], 0, 32);
            // Extension, operation and write-back all use the same temporary. Each step's input
            // dies where its output begins, so the pass has to tell the three values apart by
            // position and not by slot.
            o.gen(t, t, h.g64[2]);
            tcg_gen_extract_i64(h.g64[1], t, 0, 32);
            // Into another temporary, the second input.
            tcg_gen_extract_i64(u, h.g64[3], 0, 32);
            // The extended value is the second operand here. Operations that take only one source
            // do not read it, which leaves an extension without readers.
            o.gen(t, h.g64[4], u);
            tcg_gen_extract_i64(h.g64[0], t, 0, 32);
            // The extension read again after the op.
            tcg_gen_extract_i64(u, h.g64[5], 0, 32);
            o.gen(t, u, h.g64[2]);
            tcg_gen_extract_i64(h.g64[6], t, 0, 32);
            // This second reader needs the bits of u above 31 to be zero, so the extension has to
            // stay even though the operation alone would not miss it.
            tcg_gen_xor_i64(h.g64[7], h.g64[7], u);
            // The op's result read whole.
            tcg_gen_extract_i64(u, h.g64[8], 0, 32);
            o.gen(t, u, h.g64[2]);
            // Adds all 64 bits of the result. With a, b = 0xffffffff and 1 the sum is 0x100000000,
            // which is right only if the first operand really was extended and the add was not
            // shrunk.
            tcg_gen_add_i64(h.g64[9], h.g64[9], t);
            // An extension into a global.
            tcg_gen_extract_i64(h.g64[10], h.g64[11], 0, 32);
            // The extended value is a global and is written to the state by the exit, so its upper
            // half has to be zero there whatever the operation does with it.
            o.gen(t, h.g64[10], h.g64[4]);
            tcg_gen_extract_i64(h.g64[11], t, 0, 32);
            tcg_gen_exit_tb(nullptr, 0);
        }, seed++);
    }
}

// A sign extension of a value's low 32 bits that only an arithmetic right
// shift by a constant below 32 reads, whose result only a zero extension
// reads (a 32-bit guest `sar`), becomes a move and the shift runs in its
// 32-bit form; counts of 32 and more, results read whole and extensions
// read again stay as they are. Every form against the same function
// computed without the code generator.
TEST(TcgRegisters, SignExtendedInputsOfThirtyTwoBitArithmeticShifts)
{
    Harness &h = harness();
    uint64_t seed = 600;
    // Counts on both sides of 32. For a low half of 0x80000000 a count of 1 gives 0xc0000000 at
    // either width. A count of 40 gives 0xffffffff in 64 bits, while a 32-bit shift would use 40
    // mod 32 = 8 and give 0xff800000.
    for (int count : {0, 1, 5, 31, 32, 40}) {
        SCOPED_TRACE(count);
        check_function([&] {
            tcg_gen_insn_start(0, 0, 0);
            TCGValueI64 t = tcg_temp_ebb_new_i64();
            TCGValueI64 u = tcg_temp_ebb_new_i64();
            // Extended in place, shifted in place, written back.
            tcg_gen_sextract_i64(t, h.g64[1], 0, 32);
            // Source and destination are one temporary, so the extension's value ends exactly
            // where the shift's begins, the plain form of a guest shift on a register.
            tcg_gen_sari_i64(t, t, count);
            tcg_gen_extract_i64(h.g64[1], t, 0, 32);
            // Into another temporary, into another global.
            tcg_gen_sextract_i64(u, h.g64[3], 0, 32);
            tcg_gen_sari_i64(t, u, count);
            tcg_gen_extract_i64(h.g64[0], t, 0, 32);
            // The extension read again after the shift.
            tcg_gen_sextract_i64(u, h.g64[5], 0, 32);
            tcg_gen_sari_i64(t, u, count);
            tcg_gen_extract_i64(h.g64[6], t, 0, 32);
            // Reads the extension in full after the shift. Its upper half has to hold copies of
            // bit 31, which a mere move of the source would not give.
            tcg_gen_xor_i64(h.g64[7], h.g64[7], u);
            // The shift's result read whole.
            tcg_gen_sextract_i64(u, h.g64[8], 0, 32);
            tcg_gen_sari_i64(t, u, count);
            // Uses the whole shifted value, so the copies of the sign in the upper half have to be
            // there and a 32-bit shift would not do.
            tcg_gen_add_i64(h.g64[9], h.g64[9], t);
            // An extension into a global, its register's upper half kept.
            tcg_gen_sextract_i64(h.g64[10], h.g64[11], 0, 32);
            // The shift reads the extended global. The extension stays because the exit stores the
            // full value, and the shift has to work from it without damaging it.
            tcg_gen_sari_i64(t, h.g64[10], count);
            tcg_gen_extract_i64(h.g64[11], t, 0, 32);
            tcg_gen_exit_tb(nullptr, 0);
        }, seed++);
    }
}

#include "util/cpuinfo.h"

// Without BMI1, BMI2, LZCNT and POPCNT the back end takes its other forms
// (shift counts in CL, BSR/BSF, no ANDN) and the emitters expand ctpop.
TEST(TcgDifferential, RandomIntegerFunctionsWithoutBitExtensions)
{
    harness();
    unsigned saved = cpuinfo;
    // cpuinfo is a process-wide variable that is read while code is generated. MOVBE is masked as
    // well, so loads and stores with swapped bytes take the longer form.
    cpuinfo &= ~(CPUINFO_BMI1 | CPUINFO_BMI2 | CPUINFO_LZCNT | CPUINFO_POPCNT | CPUINFO_MOVBE);
    for (uint64_t seed = 1000; seed < 1000 + seed_count(150); seed++) {
        // Seeds start at 1000 and use another multiplier than RandomIntegerFunctions, so these are
        // different functions and not the same ones with fewer instructions.
        check_function([&] {
            RandomFunction f(seed * 104729);
            f.build(40);
        }, seed);
        if (HasFailure()) {
            ADD_FAILURE() << "first failing seed " << seed;
            // Leaves the loop instead of the test, because the saved feature bits have to be put
            // back below. Returning here would leave the tests that run later without those
            // extensions.
            break;
        }
    }
    cpuinfo = saved;
}

// The emitters' fallback sequences and helper calls, run by hiding host ops
// from them (the back end still has every op the sequences use).
struct HiddenOps {
    // what becomes the test's name, i32 and i64 say for which widths the ops are hidden, and
    // no_popcnt additionally clears the host's POPCNT bit while the functions are compiled.
    const char *what;
    bool i32, i64;
    std::vector<TCGOpcode> ops;
    bool no_popcnt;
};

// Hiding one op can lead to different sequences depending on what else is there. Trailing zeros
// are listed with and without a population count for that reason, and the rotates together and one
// at a time, so that each can stand in for the other.
const HiddenOps kHidden[] = {
    {"rotates through shifts", true, true, {INDEX_op_rotl, INDEX_op_rotr}, false},
    {"left rotates through right ones", true, true, {INDEX_op_rotl}, false},
    {"right rotates through left ones", true, true, {INDEX_op_rotr}, false},
    {"double-width products", true, true, {INDEX_op_mulu2, INDEX_op_muls2}, false},
    {"signed product from the unsigned one", false, true, {INDEX_op_muls2}, false},
    {"division helpers", true, true, {INDEX_op_divs2, INDEX_op_divu2}, false},
    {"32-bit counts through 64-bit ops", true, false,
     {INDEX_op_clz, INDEX_op_ctz, INDEX_op_ctpop}, false},
    {"trailing zeros by population count", true, true, {INDEX_op_ctz}, false},
    {"trailing zeros by leading zeros", true, true, {INDEX_op_ctz}, true},
    {"count helpers", true, true, {INDEX_op_ctz, INDEX_op_clz, INDEX_op_ctpop}, true},
    {"carry chains through compares", true, true, {INDEX_op_addci, INDEX_op_subbi}, false},
    {"byte swaps and complements", true, true,
     {INDEX_op_bswap16, INDEX_op_bswap32, INDEX_op_bswap64, INDEX_op_not, INDEX_op_andc},
     false},
};

class TcgFallbacks : public ::testing::TestWithParam<HiddenOps> {
protected:
    // Sets the flags for the ops of the current parameter only, so each hide(true) needs a
    // hide(false) before the parameter changes. For a width the parameter leaves out, the flag is
    // false either way.
    void hide(bool on)
    {
        const HiddenOps &h = GetParam();
        for (TCGOpcode o : h.ops) {
            tcg_emit_hidden_ops[TCG_TYPE_I32][o] = on && h.i32;
            tcg_emit_hidden_ops[TCG_TYPE_I64][o] = on && h.i64;
        }
    }
};

// Each function is built once with the host's ops and once with the
// fallbacks; both must compute the same state (the interpreter would only
// repeat whatever sequence the emitters chose).
TEST_P(TcgFallbacks, ComputeWhatTheHostOpsCompute)
{
    harness();
    const HiddenOps &h = GetParam();
    unsigned saved = cpuinfo;
    for (uint64_t seed = 5000; seed < 5000 + seed_count(60) && !HasFailure(); seed++) {
        auto build = [&] {
            RandomFunction f(seed * 15485863);
            f.build(40);
        };
        // The reference is compiled first, while the ops and feature bits are untouched. Compiling
        // it after hide(true) would make it use the fallbacks too, and the comparison would prove
        // nothing.
        Compiled want = compile(build);
        if (h.no_popcnt) {
            cpuinfo &= ~CPUINFO_POPCNT;
        }
        hide(true);
        // A braced list is evaluated from left to right, so index 0 is the unoptimized and index 1
        // the optimized build, which is what the loop over opt below expects.
        Compiled got[2] = {compile(build, false), compile(build, true)};
        // Hiding matters only while ops are emitted and compiled. Both settings are put back
        // before anything runs, so a failed expectation later cannot leave them changed for other
        // tests.
        hide(false);
        cpuinfo = saved;
        std::mt19937_64 rng(seed);
        for (int r = 0; r < 4 && !HasFailure(); r++) {
            Env in{};
            fill_env(&in, rng);
            Env w = in;
            uint64_t ew = run(want, &w);
            for (int opt = 0; opt < 2; opt++) {
                // A new copy for each build, since a run changes the state it is given.
                Env g = in;
                uint64_t eg = run(got[opt], &g);
                std::string what = std::string(h.what) + (opt ? " optimized" : " unoptimized") +
                                   " seed " + std::to_string(seed) + " run " + std::to_string(r);
                EXPECT_EQ(ew, eg) << what;
                expect_env_eq(w, g, what);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hidden, TcgFallbacks, ::testing::ValuesIn(kHidden),
                         [](const ::testing::TestParamInfo<HiddenOps> &i) {
                             // Test names may contain only letters, digits and underscores, so
                             // other characters are replaced: "32-bit counts through 64-bit ops"
                             // becomes 32_bit_counts_through_64_bit_ops. Two descriptions must not
                             // differ in punctuation alone, as the names have to be unique.
                             std::string s = i.param.what;
                             for (char &c : s) {
                                 c = isalnum((unsigned char)c) ? c : '_';
                             }
                             return s;
                         });

#include "tcg/tcg-op-vec.h"

namespace {

// Random functions of vector ops over the vector registers of the host.
struct RandomVectorFunction {
    // Works like RandomFunction: all choices come from this generator, so the same seed and type
    // give the same function when it is built again.
    std::mt19937_64 rng;
    Harness &h;
    // One vector width for the whole function. The element size is chosen anew for each op, so the
    // same vector is read as bytes in one op and as 64-bit lanes in the next.
    TCGType type;
    std::vector<TCGValueVec> v;

    RandomVectorFunction(uint64_t seed, TCGType t) : rng(seed), h(harness()), type(t) {}

    unsigned pick(unsigned n) { return (unsigned)(rng() % n); }

    // One operand in eight is a constant. It has an element size of its own, independent of the op
    // that uses it, so constants whose pattern does not repeat at the op's size occur as well.
    TCGValueVec src()
    {
        if (pick(8) == 0) {
            return tcg_constant_vec(type, pick(4), (int64_t)(pick(2) ? rng() : pick(3) - 1));
        }
        return v[pick(v.size())];
    }
    TCGValueVec dst() { return v[pick(v.size())]; }

    // Asks whether the listed ops can be emitted for this width and element size. The list ends
    // with a zero entry, which is added here so the callers need not. Ops that cannot be emitted
    // are left out of the function.
    bool can(std::initializer_list<TCGOpcode> ops, unsigned vece)
    {
        std::vector<TCGOpcode> list(ops);
        list.push_back((TCGOpcode)0);
        return tcg_can_emit_vecop_list(list.data(), type, vece);
    }

    void one_op()
    {
        unsigned vece = pick(4);
        // Bits per lane: element sizes 0 to 3 stand for 8, 16, 32 and 64. The shift cases use it
        // to keep their counts in range.
        unsigned w = 8u << vece;
        switch (pick(16)) {
        case 0: {
            static const struct {
                TCGOpcode op;
                void (*fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueVec);
            } ops[] = {
                {INDEX_op_add_vec, tcg_gen_add_vec},     {INDEX_op_sub_vec, tcg_gen_sub_vec},
                {INDEX_op_mul_vec, tcg_gen_mul_vec},     {INDEX_op_ssadd_vec, tcg_gen_ssadd_vec},
                {INDEX_op_usadd_vec, tcg_gen_usadd_vec}, {INDEX_op_sssub_vec, tcg_gen_sssub_vec},
                {INDEX_op_ussub_vec, tcg_gen_ussub_vec}, {INDEX_op_smin_vec, tcg_gen_smin_vec},
                {INDEX_op_umin_vec, tcg_gen_umin_vec},   {INDEX_op_smax_vec, tcg_gen_smax_vec},
                {INDEX_op_umax_vec, tcg_gen_umax_vec},
            };
            auto &o = ops[pick(sizeof(ops) / sizeof(ops[0]))];
            // Support differs by element size as well as by op, so the check is made for each
            // draw. A refused draw emits nothing, and the function then has fewer ops than build()
            // asked for.
            if (can({o.op}, vece)) {
                o.fn(vece, dst(), src(), src());
            }
            break;
        }
        case 1: case 2: {
            static void (*const ops[])(unsigned, TCGValueVec, TCGValueVec, TCGValueVec) = {
                tcg_gen_and_vec, tcg_gen_or_vec, tcg_gen_xor_vec, tcg_gen_andc_vec,
                tcg_gen_orc_vec, tcg_gen_nand_vec, tcg_gen_nor_vec, tcg_gen_eqv_vec,
            };
            // Bitwise ops give the same result for each element size and are emitted without
            // asking can(); those the host lacks can be made from and, or and xor.
            ops[pick(8)](vece, dst(), src(), src());
            break;
        }
        case 3:
            switch (pick(3)) {
            case 0: tcg_gen_not_vec(vece, dst(), src()); break;
            case 1: if (can({INDEX_op_neg_vec}, vece)) tcg_gen_neg_vec(vece, dst(), src()); break;
            default: if (can({INDEX_op_abs_vec}, vece)) tcg_gen_abs_vec(vece, dst(), src()); break;
            }
            break;
        case 4: case 5: {
            static const struct {
                TCGOpcode op;
                void (*fn)(unsigned, TCGValueVec, TCGValueVec, int64_t);
            } ops[] = {
                {INDEX_op_shli_vec, tcg_gen_shli_vec}, {INDEX_op_shri_vec, tcg_gen_shri_vec},
                {INDEX_op_sari_vec, tcg_gen_sari_vec}, {INDEX_op_rotli_vec, tcg_gen_rotli_vec},
                {INDEX_op_rotli_vec, tcg_gen_rotri_vec},
            };
            // The table pairs each emitter with the op that has to be available. The rotate to the
            // right is listed under the left rotate's op, since by a constant n it is a left
            // rotate by the lane width minus n.
            auto &o = ops[pick(5)];
            if (can({o.op}, vece)) {
                o.fn(vece, dst(), src(), pick(w));
            }
            break;
        }
        case 6: {
            static const struct {
                TCGOpcode op;
                void (*fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueI32);
            } ops[] = {
                {INDEX_op_shls_vec, tcg_gen_shls_vec}, {INDEX_op_shrs_vec, tcg_gen_shrs_vec},
                {INDEX_op_sars_vec, tcg_gen_sars_vec}, {INDEX_op_rotls_vec, tcg_gen_rotls_vec},
            };
            auto &o = ops[pick(4)];
            if (can({o.op}, vece)) {
                TCGValueI32 n = tcg_temp_ebb_new_i32();
                // One count for all lanes, taken from a global and masked to below the lane width:
                // with 16-bit lanes the mask is 15. Counts outside that range are not defined for
                // these ops.
                tcg_gen_andi_i32(n, h.g32[pick(kGlobals)], w - 1);
                o.fn(vece, dst(), src(), n);
                tcg_temp_free_i32(n);
            }
            break;
        }
        case 7: {
            static const struct {
                TCGOpcode op;
                void (*fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueVec);
            } ops[] = {
                {INDEX_op_shlv_vec, tcg_gen_shlv_vec}, {INDEX_op_shrv_vec, tcg_gen_shrv_vec},
                {INDEX_op_sarv_vec, tcg_gen_sarv_vec}, {INDEX_op_rotlv_vec, tcg_gen_rotlv_vec},
                {INDEX_op_rotrv_vec, tcg_gen_rotrv_vec},
            };
            auto &o = ops[pick(5)];
            if (can({o.op}, vece)) {
                TCGValueVec n = tcg_temp_new_vec(type);
                // Here each lane has its own count. The mask w - 1 is repeated in each lane at the
                // op's element size, so no lane is shifted by its width or more, whatever the
                // source vector holds.
                tcg_gen_and_vec(vece, n, src(), tcg_constant_vec(type, vece, w - 1));
                o.fn(vece, dst(), src(), n);
                tcg_temp_free_vec(n);
            }
            break;
        }
        case 8: case 9: {
            static const TCGCondition conds[] = {TCG_COND_EQ, TCG_COND_NE, TCG_COND_LT, TCG_COND_GE,
                                                 TCG_COND_LE, TCG_COND_GT, TCG_COND_LTU, TCG_COND_GEU,
                                                 TCG_COND_LEU, TCG_COND_GTU, TCG_COND_TSTEQ,
                                                 TCG_COND_TSTNE};
            TCGCondition c = conds[pick(12)];
            // The two bit-test conditions are dropped half of the time, and the select below does
            // not take them at all, so they reach only the plain compare.
            if (tcg_cond_is_test(c) && pick(2)) {
                break;
            }
            if (pick(2)) {
                if (can({INDEX_op_cmp_vec}, vece)) {
                    tcg_gen_cmp_vec(c, vece, dst(), src(), src());
                }
            } else if (!tcg_cond_is_test(c) && can({INDEX_op_cmpsel_vec}, vece)) {
                // One select in four has zero as its value for true lanes. Such a select can be
                // done with a mask instead of a blend, which is a path of its own.
                TCGValueVec tv = pick(4) == 0 ? tcg_constant_vec(type, vece, 0) : src();
                tcg_gen_cmpsel_vec(c, vece, dst(), src(), src(), tv, src());
            }
            break;
        }
        case 10:
            // Picks each result bit from one of two vectors under the control of a third. As with
            // the bitwise ops, the element size makes no difference.
            tcg_gen_bitsel_vec(vece, dst(), src(), src(), src());
            break;
        case 11:
            if (pick(2)) {
                // Copies the low lane's worth of a scalar into all lanes. The 32-bit source is
                // used only for lanes of up to 32 bits, because it cannot fill one of 64.
                tcg_gen_dup_i64_vec(vece, dst(), h.g64[pick(kGlobals)]);
            } else if (vece < 3) {
                tcg_gen_dup_i32_vec(vece, dst(), h.g32[pick(kGlobals)]);
            }
            break;
        case 12:
            // Reads one element of at most eight bytes, starting no later than byte 199 of mem, at
            // an address that need not be aligned.
            tcg_gen_dup_mem_vec(vece, dst(), tcg_env, offsetof(Env, mem) + pick(200));
            break;
        case 13:
            tcg_gen_dupi_vec(vece, dst(), rng());
            break;
        case 14:
            tcg_gen_mov_vec(dst(), src());
            break;
        default:
            // Loads one of the eight vectors of the state again, so the original inputs come back
            // into play after earlier ops have overwritten the pool.
            tcg_gen_ld_vec(dst(), tcg_env, offsetof(Env, vec) + 32 * pick(8));
            break;
        }
    }

    void build(int nops)
    {
        tcg_gen_insn_start(0x2000, 0, 0);
        v.clear();
        // The first six vectors of the state become the pool, so each slot has a value before a
        // random op can read it.
        for (int i = 0; i < 6; i++) {
            TCGValueVec t = tcg_temp_new_vec(type);
            tcg_gen_ld_vec(t, tcg_env, offsetof(Env, vec) + 32 * i);
            v.push_back(t);
        }
        for (int i = 0; i < nops; i++) {
            one_op();
        }
        for (int i = 0; i < 6; i++) {
            // Stores the pool two places further on: slot 0 goes to vector 2 and slot 5 to vector
            // 7. Vectors 0 and 1 have to come out unchanged, and for widths below 256 bits so do
            // the upper bytes of the others.
            tcg_gen_st_vec(v[i], tcg_env, offsetof(Env, vec) + 32 * (i + 2) % 256);
        }
        tcg_gen_exit_tb(nullptr, 0);
    }
};

}  // namespace

TEST(TcgDifferential, RandomVectorFunctions)
{
    harness();
    for (TCGType type : {TCG_TYPE_V64, TCG_TYPE_V128, TCG_TYPE_V256}) {
        // Support for the byte add stands for the whole width: a host without it has no vectors of
        // this size, and asking for a temporary of that type would make no sense.
        if (!tcg_op_supported(INDEX_op_add_vec, type, 0)) {
            continue;  // the host lacks this vector width
        }
        for (uint64_t seed = 1; seed <= seed_count(150); seed++) {
            check_function([&] {
                // The type is part of the seed, so the three widths try different functions for
                // the same seed number. DebugOneVector uses the same formula.
                RandomVectorFunction f(seed * 6151 + type, type);
                f.build(30);
            }, seed);
            if (HasFailure()) {
                ADD_FAILURE() << "first failing seed " << seed << " type " << (int)type;
                return;
            }
        }
    }
}

// The vector counterpart of DebugOne. TCG_VSEED, TCG_NOPS and TCG_VTYPE have to be set together;
// the seed and type number from a failure message, with 30 operations, give the function that
// failed.
TEST(TcgDifferential, DebugOneVector)
{
    const char *e = getenv("TCG_VSEED");
    if (!e) {
        GTEST_SKIP();
    }
    uint64_t seed = strtoull(e, nullptr, 0);
    int nops = atoi(getenv("TCG_NOPS"));
    TCGType type = (TCGType)atoi(getenv("TCG_VTYPE"));
    auto b = [&] {
        RandomVectorFunction f(seed * 6151 + type, type);
        f.build(nops);
    };
    harness();
    tcg_func_start(tcg_ctx);
    b();
    // Prints the ops as emitted, before the check below builds and compiles the function anew.
    tcg_dump_ops(tcg_ctx, stdout, false);
    check_function(b, seed);
}

// Globals reached through a pointer that is itself a global: every use loads
// them through the base and every definition stores them back.
namespace {

// The memory behind the pointer global. Member i lies at byte 8 * i, the offset the globals are
// registered with.
struct Side {
    uint64_t x[4];
};

}  // namespace

TEST(TcgIndirect, GlobalsThroughAPointerGlobal)
{
    harness();
    // The pointer lives in env->mem; its globals are made once per process.
    static TCGValuePtr base;
    static TCGValueI64 x[4];
    // Globals stay registered with the context for the life of the process. The flag keeps a
    // repeated run of this test from registering the same five a second time.
    static bool made;
    static Side side;
    if (!made) {
        made = true;
        // Made on this thread's context, between translations.
        tcg_func_start(tcg_ctx);
        // The pointer occupies the first bytes of mem, so each run has to put a valid address
        // there before the code starts. The four globals are then defined relative to this global
        // and not to the state.
        base = tcg_global_mem_new_ptr(tcg_env, offsetof(Env, mem), "side");
        static const char *const names[4] = {"s0", "s1", "s2", "s3"};
        for (int i = 0; i < 4; i++) {
            x[i] = tcg_global_mem_new_i64(base, 8 * i, names[i]);
        }
    }
    Harness &h = harness();
    auto build = [&] {
        tcg_gen_insn_start(0, 0, 0);
        // Reads and writes the globals behind the pointer in one block. After the branch x[3] has
        // either its old value or that of x[1], so what was stored before the label must be what
        // is loaded after it.
        tcg_gen_add_i64(x[0], x[1], h.g64[0]);
        tcg_gen_xor_i64(x[2], x[0], x[3]);
        TCGBranchLabel *l = gen_new_label();
        tcg_gen_brcondi_i64(TCG_COND_LTU, x[2], 1000, l);
        tcg_gen_mov_i64(x[3], x[1]);
        tcg_gen_set_label(l);
        tcg_gen_add_i64(h.g64[1], x[3], x[0]);
        tcg_gen_exit_tb(nullptr, 0);
    };
    // Does by hand what check_function does, because the values behind the pointer lie outside
    // Env: they have to be set before and compared after each of the two executions.
    for (int opt = 0; opt < 2; opt++) {
        Program prog;
        Compiled c = compile(build, opt == 1, &prog);
        ASSERT_NE(c.code, nullptr);
        std::mt19937_64 rng(opt + 5);
        for (int r = 0; r < 8; r++) {
            Env in{};
            fill_env(&in, rng);
            Side s0;
            for (auto &v : s0.x) {
                // One value in three is below 2000. With full random words the comparison with
                // 1000 would practically never hold, and only one side of the branch would run.
                v = rng() % 3 ? rng() : rng() % 2000;
            }
            Side *p = &side;
            // Both copies of the state carry the same address, so the interpreter and the
            // generated code write to the same object. That is why side is saved and reset between
            // the two.
            memcpy(in.mem, &p, sizeof(p));
            side = s0;
            Env want = in;
            interpret(prog, &want);
            Side want_side = side;
            // Puts the inputs back after the interpreter changed them. Without this the generated
            // code would start from the interpreter's results.
            side = s0;
            Env got = in;
            run(c, &got);
            expect_env_eq(want, got, "indirect");
            EXPECT_EQ(0, memcmp(&want_side, &side, sizeof(side)));
        }
    }
}
// An exclusive or with all ones becomes a not; what the optimizer knows of
// the result must be that of the not (a later mask was dropped when the
// masks of the exclusive or overwrote it).
TEST(TcgOptimizer, XorWithAllOnesKeepsTheKnowledgeOfItsNot)
{
    Harness &h = harness();
    check_function([&] {
        tcg_gen_insn_start(0x1000, 0, 0);
        TCGValueI32 t = tcg_temp_new_i32();
        // With w0 = 0x20 the value is 0x20 and its complement 0xffffffdf. Byte-swapped that is
        // 0xdfffffff, shifted right by 6 it is 0x037fffff, and the mask leaves 0x017fffff.
        // Dropping the mask would leave bit 25 set.
        tcg_gen_and_i32(h.g32[1], h.g32[0], tcg_constant_i32(0x20));
        tcg_gen_xor_i32(h.g32[1], h.g32[1], tcg_constant_i32(-1));
        tcg_gen_bswap32_i32(t, h.g32[1]);
        tcg_gen_shri_i32(h.g32[7], t, 6);
        tcg_gen_andi_i32(h.g32[7], h.g32[7], 0x1ffffff);
        TCGValueI64 u = tcg_temp_new_i64();
        // The 64-bit counterpart reaches the complement by another op: all ones and not a0 is ~a0.
        // The mask after the shift again has to stay, since the complement may have any of its
        // bits set.
        tcg_gen_andc_i64(u, tcg_constant_i64(-1), h.g64[0]);
        tcg_gen_shri_i64(h.g64[1], u, 4);
        tcg_gen_andi_i64(h.g64[1], h.g64[1], 0xffffffffffffll);
        tcg_gen_exit_tb(nullptr, 0);
    }, 17);
}

// Life data after liveness for ops that name one slot more than once (each
// naming dies with the slot), and the kinds of translation-wide temporaries
// first named by a discard. The functions also run against the interpreter.
TEST(TcgLiveness, SlotsNamedTwiceAndDiscardedTemporaries)
{
    Harness &h = harness();
    // One function with the text expected after liveness. In that text operands are numbered from
    // 0 with the output first: "dead" lists those whose register is free after the op, "sync"
    // those written to memory at it.
    struct Case {
        const char *name;
        std::function<void()> build;
        const char *want;  // the ops between the instruction start and the exit
    } cases[] = {
        {"dies at both inputs",
         [&] {
             // a1 and a2 are read for the last time by the first add, so operands 1 and 2 are dead
             // there. Both namings of t in the second add are marked, and the global result is
             // synced and given up at the end.
             TCGValueI64 t = tcg_temp_new_i64();
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_add_i64(h.g64[0], t, t);
         },
         " add_i64 tmp0,a1,a2                       dead: 1 2\n"
         " add_i64 a0,tmp0,tmp0                     sync: 0  dead: 0 1 2\n"},
        {"lives on past both inputs",
         [&] {
             // The xor still needs t and a1, so the first add frees only a2, its operand 2, and
             // the second frees neither input. Both values die at the xor.
             TCGValueI64 t = tcg_temp_new_i64();
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_add_i64(h.g64[0], t, t);
             tcg_gen_xor_i64(h.g64[3], t, h.g64[1]);
         },
         " add_i64 tmp0,a1,a2                       dead: 2\n"
         " add_i64 a0,tmp0,tmp0                     sync: 0  dead: 0\n"
         " xor_i64 a3,tmp0,a1                       sync: 0  dead: 0 1 2\n"},
        {"dies at four inputs",
         [&] {
             // The select names t as both compared values and as both choices, so operands 1 to 4
             // all die at once.
             TCGValueI64 t = tcg_temp_new_i64();
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_movcond_i64(TCG_COND_EQ, h.g64[0], t, t, t, t);
         },
         " add_i64 tmp0,a1,a2                       dead: 1 2\n"
         " movcond_i64 a0,tmp0,tmp0,tmp0,tmp0,eq    sync: 0  dead: 0 1 2 3 4\n"},
        {"written over by its own double",
         [&] {
             // t is input and output of the second add. The old value dies at both inputs, but
             // operand 0 is not dead, because the new value in the same slot is read by the move.
             TCGValueI64 t = tcg_temp_new_i64();
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_add_i64(t, t, t);
             tcg_gen_mov_i64(h.g64[0], t);
         },
         " add_i64 tmp0,a1,a2                       dead: 1 2\n"
         " add_i64 tmp0,tmp0,tmp0                   dead: 1 2\n"
         " mov_i64 a0,tmp0                          sync: 0  dead: 0 1\n"},
        {"discarded, then used in one block",
         [&] {
             // The discard is the first op to name t, yet t is used within one block only. It must
             // still be classed as block-local, which the dump shows by the name tmp0.
             TCGValueI64 t = tcg_temp_new_i64();
             tcg_gen_discard_i64(t);
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_mov_i64(h.g64[0], t);
         },
         " discard tmp0\n"
         " add_i64 tmp0,a1,a2                       dead: 1 2\n"
         " mov_i64 a0,tmp0                          sync: 0  dead: 0 1\n"},
        {"discarded, then used across a label",
         [&] {
             // The same beginning, but here t is read after a label, so it becomes
             // translation-wide and prints as loc0. Both adds sync it: the code at the label finds
             // it in memory from either side.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *l = gen_new_label();
             tcg_gen_discard_i64(t);
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[3], 1, l);
             tcg_gen_add_i64(t, t, h.g64[3]);
             tcg_gen_set_label(l);
             tcg_gen_mov_i64(h.g64[0], t);
         },
         " discard loc0\n"
         " add_i64 loc0,a1,a2                       sync: 0  dead: 1 2\n"
         " brcond_i64 a3,$0x1,tsteq,$L0             dead: 1\n"
         " add_i64 loc0,loc0,a3                     sync: 0  dead: 0 1 2\n"
         " set_label $L0\n"
         " mov_i64 a0,loc0                          sync: 0  dead: 0 1\n"},
        {"used within the block after a label only",
         [&] {
             // The function contains a label, but t is first used after it and stays within that
             // block. Being block-local depends on where a slot is used and not on whether the
             // function has labels at all.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *l = gen_new_label();
             tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[3], 1, l);
             tcg_gen_mov_i64(h.g64[1], h.g64[2]);
             tcg_gen_set_label(l);
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_add_i64(t, t, h.g64[3]);
             tcg_gen_mov_i64(h.g64[0], t);
         },
         " brcond_i64 a3,$0x1,tsteq,$L0             dead: 0 1\n"
         " mov_i64 a1,a2                            sync: 0  dead: 0 1\n"
         " set_label $L0\n"
         " add_i64 tmp0,a1,a2                       dead: 1 2\n"
         " add_i64 tmp0,tmp0,a3                     dead: 1 2\n"
         " mov_i64 a0,tmp0                          sync: 0  dead: 0 1\n"},
        // A translation-wide temporary is kept in memory across a branch
        // or a label only where the code there may read it before writing.
        {"written again after the label it branches to",
         [&] {
             // The value of t made before the branch is read only on the fall-through path; at the
             // label t is written again first. The first add therefore has no sync, which saves a
             // store.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *l = gen_new_label();
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[3], 1, l);
             tcg_gen_mov_i64(h.g64[0], t);
             tcg_gen_set_label(l);
             tcg_gen_add_i64(t, h.g64[1], h.g64[3]);
             tcg_gen_mov_i64(h.g64[2], t);
         },
         " add_i64 loc0,a1,a2                       dead: 1 2\n"
         " brcond_i64 a3,$0x1,tsteq,$L0             dead: 0 1\n"
         " mov_i64 a0,loc0                          sync: 0  dead: 0 1\n"
         " set_label $L0\n"
         " add_i64 loc0,a1,a3                       dead: 1 2\n"
         " mov_i64 a2,loc0                          sync: 0  dead: 0 1\n"},
        {"read after the label it branches to",
         [&] {
             // The taken path reads the first value of t, so the first add stores it. The
             // fall-through path overwrites it without reading, so its register is given up at
             // once: operand 0 is both synced and dead.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *l = gen_new_label();
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[3], 1, l);
             tcg_gen_add_i64(t, h.g64[1], h.g64[3]);
             tcg_gen_mov_i64(h.g64[0], t);
             tcg_gen_set_label(l);
             tcg_gen_mov_i64(h.g64[2], t);
         },
         " add_i64 loc0,a1,a2                       sync: 0  dead: 0 2\n"
         " brcond_i64 a3,$0x1,tsteq,$L0             dead: 1\n"
         " add_i64 loc0,a1,a3                       sync: 0  dead: 1 2\n"
         " mov_i64 a0,loc0                          sync: 0  dead: 0 1\n"
         " set_label $L0\n"
         " mov_i64 a2,loc0                          sync: 0  dead: 0 1\n"},
        {"written again after a jump over code",
         [&] {
             // Two paths each write and read t, and the code after both writes it again. At
             // neither label is the old value wanted, so t never goes to memory although it is
             // used in three blocks.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *over = gen_new_label(), *l = gen_new_label();
             tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[3], 1, over);
             tcg_gen_add_i64(t, h.g64[1], h.g64[2]);
             tcg_gen_mov_i64(h.g64[0], t);
             tcg_gen_br(l);
             tcg_gen_set_label(over);
             tcg_gen_add_i64(t, h.g64[2], h.g64[2]);
             tcg_gen_mov_i64(h.g64[1], t);
             tcg_gen_set_label(l);
             tcg_gen_add_i64(t, h.g64[1], h.g64[3]);
             tcg_gen_mov_i64(h.g64[2], t);
         },
         " brcond_i64 a3,$0x1,tsteq,$L0             dead: 0 1\n"
         " add_i64 loc0,a1,a2                       dead: 1 2\n"
         " mov_i64 a0,loc0                          sync: 0  dead: 0 1\n"
         " br $L1\n"
         " set_label $L0\n"
         " add_i64 loc0,a2,a2                       dead: 1 2\n"
         " mov_i64 a1,loc0                          sync: 0  dead: 0 1\n"
         " set_label $L1\n"
         " add_i64 loc0,a1,a3                       dead: 1 2\n"
         " mov_i64 a2,loc0                          sync: 0  dead: 0 1\n"},
        {"read by a loop that branches back",
         [&] {
             // The label is reached from the branch below it, where t is read again, so t is
             // synced before the loop and in each round. From any start of 0 to 7 it counts up to
             // 30, which is what a0 receives.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *loop = gen_new_label();
             tcg_gen_andi_i64(t, h.g64[1], 7);
             tcg_gen_set_label(loop);
             tcg_gen_addi_i64(t, t, 1);
             tcg_gen_brcondi_i64(TCG_COND_LTU, t, 30, loop);
             tcg_gen_mov_i64(h.g64[0], t);
         },
         " and_i64 loc0,a1,$0x7                     sync: 0  dead: 0 1 2\n"
         " set_label $L0\n"
         " add_i64 loc0,loc0,$0x1                   sync: 0  dead: 1 2\n"
         " brcond_i64 loc0,$0x1e,ltu,$L0            dead: 1\n"
         " mov_i64 a0,loc0                          sync: 0  dead: 0 1\n"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(cases[i].name);
        // Wraps the case so that it supplies only the ops in between; the texts in want leave out
        // the instruction start and the exit for the same reason.
        auto build = [&] {
            tcg_gen_insn_start(0x10, 0, 0);
            cases[i].build();
            tcg_gen_exit_tb(nullptr, 0);
        };
        // The lives as at a label every global reaches in memory; the code
        // is checked with the globals kept in registers across it too.
        std::string d;
        // A process-wide switch, turned off only to get the expected text. It is put back before
        // the assertions, which would otherwise leave the test with the switch still changed.
        const bool label_regs = tcg_label_regs;
        tcg_label_regs = false;
        compile(build, false, nullptr, &d);
        tcg_label_regs = label_regs;
        const std::string head = "\n ---- 0000000000000010 0000000000000000 0000000000000000\n";
        const std::string tail = " exit_tb $0x0\n";
        ASSERT_EQ(d.compare(0, head.size(), head), 0) << d;
        ASSERT_GE(d.size(), head.size() + tail.size());
        // Cuts the fixed first line off the front and as many characters as the exit line has off
        // the end, and compares what is left exactly, column spacing included.
        EXPECT_EQ(d.substr(head.size(), d.size() - head.size() - tail.size()), cases[i].want);
        // The results have to be right with the switch in either position, although only one of
        // them has its text compared.
        for (bool on : {false, true}) {
            tcg_label_regs = on;
            check_function(build, 31 + i);
        }
        tcg_label_regs = label_regs;
    }
}

// Calls that read the globals from memory, with a global written before
// each and values live across them: each write reaches memory before the
// call after it, however many values were made live in between (more than
// liveness keeps track of one by one between two calls).
TEST(TcgLiveness, GlobalsWrittenBeforeCallsThatReadThem)
{
    Harness &h = harness();
    // The helper takes the state pointer as an ordinary first argument and reads the global
    // through it, so it sees only what has been stored in memory.
    TCGValue *env = tcgv_ptr_temp(tcg_env);
    // The loop emits two ops per round, so there are 2, 80 and 2200 ops between the second and the
    // third call.
    for (int adds : {1, 40, 1100}) {
        SCOPED_TRACE(adds);
        check_function([&] {
            tcg_gen_insn_start(0, 0, 0);
            TCGValueI64 t1 = tcg_temp_new_i64(), t2 = tcg_temp_new_i64();
            TCGValueI64 t3 = tcg_temp_new_i64(), t4 = tcg_temp_new_i64();
            // With a1 = 1, a2 = 2 and a3 = 3 the first call has to see a0 = 1 and return 3. The
            // next add makes a0 = 4, and the second call returns 4 + 3 = 7. A store that came too
            // late would give the sum with the older a0.
            tcg_gen_mov_i64(h.g64[0], h.g64[1]);
            TCGValue *a1[2] = {env, tcgv_i64_temp(h.g64[2])};
            tcg_gen_callN((void *)helper_a0_plus, &info_a0_plus, tcgv_i64_temp(t1), a1);
            tcg_gen_add_i64(h.g64[0], h.g64[0], h.g64[3]);
            TCGValue *a2[2] = {env, tcgv_i64_temp(t1)};
            tcg_gen_callN((void *)helper_a0_plus, &info_a0_plus, tcgv_i64_temp(t2), a2);
            tcg_gen_mov_i64(t3, h.g64[4]);
            for (int i = 0; i < adds; i++) {
                tcg_gen_add_i64(t3, t3, h.g64[5]);
                tcg_gen_xor_i64(t3, t3, h.g64[i % 3 + 7]);
            }
            // a0 is written once more after the long stretch of ops and read by the next call,
            // which is the write that must not be forgotten however much happened before it.
            tcg_gen_mov_i64(h.g64[0], t3);
            TCGValue *a3[2] = {env, tcgv_i64_temp(t1)};
            tcg_gen_callN((void *)helper_a0_plus, &info_a0_plus, tcgv_i64_temp(t4), a3);
            tcg_gen_add_i64(h.g64[6], t4, t2);
            // t1 and t3 are both used after the last call, so they have to survive it in addition
            // to being argument and stored value.
            tcg_gen_add_i64(h.g64[10], t1, t3);
            tcg_gen_exit_tb(nullptr, 0);
        }, 90 + adds, 3);
    }
}

// Block ends and exits put every value back in its place: globals written
// in the code after a label or an exit are back in memory for the code
// above, a translation-wide temporary keeps its value across the label, and
// a value handed on by a mov whose input dies there keeps its register
// choice. With 2, 60 and 400 values changed between two block ends (the
// last two more ops between them than a reset looks at one by one).
TEST(TcgLiveness, ValuesChangedBetweenBlockEndsAndExits)
{
    Harness &h = harness();
    for (int changes : {2, 60, 400}) {
        SCOPED_TRACE(changes);
        check_function([&] {
            tcg_gen_insn_start(0, 0, 0);
            TCGValueI64 keep = tcg_temp_new_i64();
            TCGBranchLabel *second = gen_new_label(), *third = gen_new_label();
            // keep is made before both branches and read in each of the three parts, so it has to
            // be available after either label.
            tcg_gen_add_i64(keep, h.g64[1], h.g64[2]);
            tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[4], 1, second);
            tcg_gen_mov_i64(h.g64[0], h.g64[3]);
            tcg_gen_add_i64(h.g64[1], h.g64[1], keep);
            // The three exits carry the indices 1, 2 and 3, so the exit value alone tells which
            // path was taken and a wrong branch is reported even if the globals agree.
            tcg_gen_exit_tb(nullptr, 1);
            tcg_gen_set_label(second);
            TCGValueI64 t = tcg_temp_new_i64();
            tcg_gen_mov_i64(t, h.g64[5]);
            for (int i = 0; i < changes; i++) {
                TCGValueI64 u = tcg_temp_new_i64();
                // Reads a6 to a9 in turn: i = 0, 1, 2, 3 gives 6, 9, 8, 7. The value goes from t
                // to u and back, so each round makes one short-lived slot and changes t again.
                tcg_gen_xor_i64(u, t, h.g64[(i * 7) % 4 + 6]);
                tcg_gen_add_i64(t, u, h.g64[i % 3 + 9]);
                // Writes a1 to a5 over and over. Only the last write of each matters at the next
                // exit or label, and the part after the third label reads a2, so that one has to
                // be in memory by then.
                tcg_gen_sub_i64(h.g64[i % 5 + 1], u, t);
                tcg_temp_free_i64(u);
            }
            tcg_gen_brcondi_i64(TCG_COND_TSTEQ, t, 2, third);
            tcg_gen_add_i64(h.g64[10], keep, t);
            tcg_gen_exit_tb(nullptr, 2);
            tcg_gen_set_label(third);
            tcg_gen_mov_i64(h.g64[11], t);
            tcg_gen_sub_i64(h.g64[0], keep, h.g64[2]);
            tcg_gen_exit_tb(nullptr, 3);
        }, 500 + changes, 12);
    }
}

// Code that only its own branches (or those of other code that cannot run)
// lead to is dropped with them: loops behind an unconditional jump, reached
// by nothing but their branch back, and a pair of them branching into each
// other. The loops read a temporary that nothing before them sets, which
// register allocation could not load were they kept. A loop that live code
// after it jumps back into stays, and runs.
TEST(TcgReachability, LoopsReachedOnlyFromCodeThatCannotRunAreDropped)
{
    Harness &h = harness();
    // A function with the state expected after it. The dead loops add with add_i64 and the live
    // code in those cases does not, so the text of the ops shows whether a loop was kept.
    struct Case {
        const char *name;
        std::function<void()> build;
        uint64_t a1;  // the first global's value after the run (it starts at 0)
        bool kept;    // whether the loop's add stays
    } cases[] = {
        {"a loop behind a jump",
         [&] {
             // The jump passes over the loop, and the loop's label is named only by its own
             // branch. Counting references alone would keep it, because the label does have one.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *loop = gen_new_label(), *out = gen_new_label();
             tcg_gen_br(out);
             tcg_gen_set_label(loop);
             tcg_gen_addi_i64(t, t, 3);
             tcg_gen_brcondi_i64(TCG_COND_NE, t, 30, loop);
             tcg_gen_mov_i64(h.g64[1], t);
             tcg_gen_exit_tb(nullptr, 0);
             tcg_gen_set_label(out);
             tcg_gen_movi_i64(h.g64[1], 7);
         },
         7, false},
        {"a loop behind an exit",
         [&] {
             // The same with an exit in front. The loop is the last thing in the function, so the
             // exit appended after the case can no longer be reached either.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *loop = gen_new_label();
             tcg_gen_movi_i64(h.g64[1], 9);
             tcg_gen_exit_tb(nullptr, 0);
             tcg_gen_set_label(loop);
             tcg_gen_addi_i64(t, t, 3);
             tcg_gen_mov_i64(h.g64[1], t);
             tcg_gen_brcondi_i64(TCG_COND_NE, t, 30, loop);
         },
         9, false},
        {"two loops branching into each other",
         [&] {
             // Each of the two dead blocks is named by the other one, and live code lies between
             // them. They can only go together, once it is clear that nothing live leads to
             // either.
             TCGValueI64 t = tcg_temp_new_i64();
             TCGBranchLabel *a = gen_new_label(), *b = gen_new_label(), *out = gen_new_label();
             tcg_gen_br(out);
             tcg_gen_set_label(a);
             tcg_gen_addi_i64(t, t, 3);
             tcg_gen_br(b);
             tcg_gen_set_label(out);
             tcg_gen_movi_i64(h.g64[1], 5);
             tcg_gen_exit_tb(nullptr, 0);
             tcg_gen_set_label(b);
             tcg_gen_mov_i64(h.g64[1], t);
             tcg_gen_brcondi_i64(TCG_COND_NE, t, 30, a);
         },
         5, false},
        {"a loop entered from live code after it",
         [&] {
             // Here the jump back comes from live code further down, so the loop must stay
             // although it also follows a jump. a1 starts at 12 and goes 15, 18, up to 30 in six
             // rounds.
             TCGBranchLabel *loop = gen_new_label(), *out = gen_new_label();
             tcg_gen_br(out);
             tcg_gen_set_label(loop);
             tcg_gen_addi_i64(h.g64[1], h.g64[1], 3);
             tcg_gen_brcondi_i64(TCG_COND_NE, h.g64[1], 30, loop);
             tcg_gen_exit_tb(nullptr, 0);
             tcg_gen_set_label(out);
             tcg_gen_movi_i64(h.g64[1], 12);
             tcg_gen_br(loop);
         },
         30, true},
    };
    for (const Case &c : cases) {
        for (bool optimize : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (optimize ? "" : ", not optimized"));
            std::string dump;
            Compiled code = compile([&] {
                tcg_gen_insn_start(0x40, 0, 0);
                c.build();
                tcg_gen_exit_tb(nullptr, 0);
            }, optimize, nullptr, &dump);
            ASSERT_NE(code.code, nullptr);
            // Looks for the add in the text of the compiled function, both with and without the
            // optimizer: dropping dead code must not depend on optimization.
            EXPECT_EQ(dump.find("add_i64") != std::string::npos, c.kept) << dump;
            Env e{};
            EXPECT_EQ(run(code, &e), 0u);
            EXPECT_EQ(e.g64[1], c.a1);
        }
    }
}

// Random shapes of blocks, jumps, conditional branches and exits: the code
// that stays is exactly the code a path from the start reaches, and the
// function still compiles. Each
// block but a few empty ones writes its own number into a global.
TEST(TcgReachability, RandomShapesKeepExactlyTheReachableCode)
{
    Harness &h = harness();
    TCGThreadContext *s = tcg_ctx;
    std::mt19937_64 rng(77);
    for (int round = 0; round < 400; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Between 2 and 12 blocks. They may branch in any direction, itself included, so some
        // shapes would run forever; the functions are therefore compiled and inspected but not
        // executed.
        const int nb = 2 + (int)(rng() % 11);
        // Per block: whether it writes its number, and how it ends (0 runs
        // on, 1 jumps, 2 branches on a global, 3 exits) and where to.
        std::vector<int> marks(nb), ends(nb), targets(nb);
        for (int b = 0; b < nb; b++) {
            marks[b] = rng() % 5 != 0;
            // The last block must exit: there is no block after it to run on into, and the search
            // below counts on b + 1 being valid wherever a block can fall through.
            ends[b] = b == nb - 1 ? 3 : (int)(rng() % 4);
            targets[b] = (int)(rng() % nb);
        }
        auto build = [&] {
            std::vector<TCGBranchLabel *> labels(nb);
            // All labels are made first because a block can branch to one that is placed later.
            for (auto &l : labels) {
                l = gen_new_label();
            }
            tcg_gen_insn_start(0x40, 0, 0);
            for (int b = 0; b < nb; b++) {
                tcg_gen_set_label(labels[b]);
                if (marks[b]) {
                    // The constant b + 1 identifies the block. It is the only move this function
                    // emits, so the moves left after the pass tell which blocks are left.
                    tcg_gen_movi_i64(h.g64[0], b + 1);
                }
                switch (ends[b]) {
                case 1: tcg_gen_br(labels[targets[b]]); break;
                case 2: tcg_gen_brcondi_i64(TCG_COND_NE, h.g64[1], 0, labels[targets[b]]); break;
                case 3: tcg_gen_exit_tb(nullptr, 0); break;
                }
            }
        };
        // The blocks a path from the start reaches.
        std::vector<bool> seen(nb);
        // An ordinary search from block 0, serving as a simple second opinion to the pass. A
        // conditional end adds both the target and the next block, since the pass cannot know the
        // global's value.
        std::vector<int> work = {0};
        while (!work.empty()) {
            int b = work.back();
            work.pop_back();
            if (seen[b]) {
                continue;
            }
            seen[b] = true;
            if (ends[b] == 1 || ends[b] == 2) {
                work.push_back(targets[b]);
            }
            if (ends[b] == 0 || ends[b] == 2) {
                work.push_back(b + 1);
            }
        }
        std::set<int64_t> want;
        for (int b = 0; b < nb; b++) {
            if (seen[b] && marks[b]) {
                want.insert(b + 1);
            }
        }
        // Runs by hand the steps up to the pass that removes unreachable code and looks at the ops
        // right after it, before later passes can change or remove moves.
        tcg_func_start(s);
        build();
        liveness_pass_0(s);
        Program p = snapshot();
        std::set<int64_t> got;
        int starts = 0;
        for (const IOp &o : p.ops) {
            if (o.opc == INDEX_op_mov) {
                // The source of the move is a constant slot, whose value is looked up in the
                // snapshot to get the block's number back.
                got.insert(p.consts.at(arg_temp(o.args[1])));
            }
            starts += o.opc == INDEX_op_insn_start;
        }
        // Equal sets check both directions: a number too many means that dead code was kept, one
        // too few that live code was dropped. The single instruction start stands before the first
        // block and must survive.
        EXPECT_EQ(got, want);
        EXPECT_EQ(starts, 1);
        for (bool optimize : {true, false}) {
            EXPECT_NE(compile(build, optimize).code, nullptr);
        }
    }
}

// The first liveness walk takes a stamp per extended block: near the wrap of
// the stamps a temporary that crosses labels must stay translation-wide and
// one used after the last label only must become block-local, whatever
// stamp the translation starts from.
TEST(TcgLiveness, BlockStampsAcrossTheWrap)
{
    Harness &h = harness();
    auto build = [&] {
        tcg_gen_insn_start(0x10, 0, 0);
        TCGValueI64 across = tcg_temp_new_i64();
        TCGValueI64 local = tcg_temp_new_i64();
        TCGBranchLabel *l1 = gen_new_label();
        TCGBranchLabel *l2 = gen_new_label();
        // across is written before the first label and read after the second, so it spans all
        // blocks. local is written and read only after the last label.
        tcg_gen_add_i64(across, h.g64[1], h.g64[2]);
        tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[3], 1, l1);
        tcg_gen_xor_i64(h.g64[1], h.g64[1], h.g64[3]);
        tcg_gen_set_label(l1);
        tcg_gen_brcondi_i64(TCG_COND_TSTEQ, h.g64[3], 2, l2);
        tcg_gen_sub_i64(h.g64[2], h.g64[2], h.g64[3]);
        tcg_gen_set_label(l2);
        tcg_gen_add_i64(local, h.g64[1], h.g64[2]);
        tcg_gen_xor_i64(h.g64[0], local, across);
        tcg_gen_exit_tb(nullptr, 0);
    };
    std::string first;
    // Eight starting points, so the wrap falls at a different block of the function each time. The
    // counter is wider than the stamp: a 16-bit one would go from 0xffff to 0 and the loop would
    // not end.
    for (unsigned start = 0xfff8; start <= 0xffff; start++) {
        SCOPED_TRACE(start);
        tcg_ctx->used_stamp = (uint16_t)start;
        std::string d;
        compile(build, false, nullptr, &d);
        // The name prefix shows the class: loc0 is the temporary that crosses the labels, tmp1 the
        // block-local one. A stale stamp taken for the current block would turn one into the
        // other.
        EXPECT_NE(d.find(" add_i64 loc0,a1,a2"), std::string::npos) << d;
        EXPECT_NE(d.find(" add_i64 tmp1,a1,a2"), std::string::npos) << d;
        if (first.empty()) {
            first = d;
        }
        // The stamps are bookkeeping and must not show in the result, so the text has to be the
        // same as for the first starting point.
        EXPECT_EQ(d, first);
        check_function(build, 41 + start - 0xfff8, 2);
    }
}

namespace {

// The expected outcome of a 32-bit condition, computed in plain C. For a = 0x80000000 and b = 0,
// LT holds because the signed view is negative, while LTU does not.
bool holds32(TCGCondition c, uint32_t a, uint32_t b)
{
    int32_t sa = (int32_t)a, sb = (int32_t)b;
    switch (c) {
    case TCG_COND_EQ: return a == b;
    case TCG_COND_NE: return a != b;
    case TCG_COND_LT: return sa < sb;
    case TCG_COND_GE: return sa >= sb;
    case TCG_COND_LE: return sa <= sb;
    case TCG_COND_GT: return sa > sb;
    case TCG_COND_LTU: return a < b;
    case TCG_COND_GEU: return a >= b;
    case TCG_COND_LEU: return a <= b;
    case TCG_COND_GTU: return a > b;
    case TCG_COND_TSTEQ: return (a & b) == 0;
    case TCG_COND_TSTNE: return (a & b) != 0;
    case TCG_COND_ALWAYS: return true;
    case TCG_COND_NEVER: return false;
    }
    return false;
}

}  // namespace

// A word of the state loaded only for a branch against zero (the exit check
// at a block's start) is compared where it lies in memory; the branch goes
// as the compare of the loaded value does, for every condition, both
// displacement sizes, and a value still used after the branch.
TEST(TcgPipeline, AStateWordComparedWithZeroBranchesAsLoaded)
{
    Harness &h = harness();
    // Both signs and both halves are represented: 0xffff0000 has an empty low half and 0xffff an
    // empty high one, so a compare that looked at 16 bits only would be caught.
    const uint32_t values[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xffff0000, 0xffff};
    // One word near the start of the state and one further in, meant for the short and the long
    // displacement of an x86 address.
    const size_t offsets[] = {offsetof(Env, g32), offsetof(Env, mem) + 200};
    for (TCGCondition cond : kConds) {
        for (size_t off : offsets) {
            for (bool used_after : {false, true}) {
                SCOPED_TRACE(testing::Message() << "condition " << (int)cond << " offset " << off
                                                << (used_after ? " used after" : ""));
                Compiled c = compile([&] {
                    tcg_gen_insn_start(0x1000, 0, 0);
                    TCGValueI32 t = tcg_temp_new_i32();
                    TCGBranchLabel *l = gen_new_label();
                    tcg_gen_ld_i32(t, tcg_env, (intptr_t)off);
                    // The taken path sets a0 to 1 and the other one to 2, so the result tells the
                    // direction and cannot be confused with the 0 the state starts with.
                    tcg_gen_brcondi_i32(cond, t, 0, l);
                    tcg_gen_movi_i64(h.g64[0], 2);
                    if (used_after) {
                        // Keeps the loaded value in use on the fall-through path. The load then
                        // cannot vanish into a compare with memory, because a register with the
                        // value is needed anyway.
                        tcg_gen_mov_i32(h.g32[5], t);
                    }
                    tcg_gen_exit_tb(nullptr, 0);
                    tcg_gen_set_label(l);
                    tcg_gen_movi_i64(h.g64[0], 1);
                    tcg_gen_exit_tb(nullptr, 0);
                });
                ASSERT_NE(c.code, nullptr);
                // (Unsigned below and at-or-above zero are decided without
                // a compare.)
                if (off < 128 && !used_after && !tcg_cond_is_test(cond) &&
                    cond != TCG_COND_ALWAYS && cond != TCG_COND_NEVER && cond != TCG_COND_LTU &&
                    cond != TCG_COND_GEU) {
                    // cmp dword [rbp + disp8], 0 (RBP holds the state)
                    const uint8_t cmp[] = {0x83, 0x7d, (uint8_t)off, 0};
                    // The code pointer is turned into its writable counterpart before the bytes
                    // are read. The search then goes over the whole function, as the place of the
                    // instruction is not fixed.
                    const uint8_t *code = (const uint8_t *)tcg_splitwx_to_rw(c.code);
                    EXPECT_NE(std::search(code, code + c.size, cmp, cmp + sizeof(cmp)),
                              code + c.size);
                }
                for (uint32_t v : values) {
                    Env env = {};
                    // Puts the word into an otherwise zero state by its byte offset, which works
                    // alike for the global and for the place in mem.
                    memcpy((uint8_t *)&env + off, &v, sizeof(v));
                    run(c, &env);
                    EXPECT_EQ(env.g64[0], holds32(cond, v, 0) ? 1u : 2u) << std::hex << v;
                    // The global is written on the fall-through path alone, so it is checked only
                    // when the condition does not hold. TSTEQ against zero holds for any value and
                    // thus never gets here; TSTNE always does.
                    if (used_after && !holds32(cond, v, 0)) {
                        EXPECT_EQ(env.g32[5], v);
                    }
                }
            }
        }
    }
}
