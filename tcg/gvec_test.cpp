// Generic vector operations: every operation, element size and size pair,
// with host vectors, with integer code and out of line, against a model.
#include <string.h>

#include <array>
#include <functional>
#include <random>

#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg_test_util.h"
#include "util/cpuinfo.h"

using namespace tcgtest;

// Pins the bit layout of the descriptor word handed to out-of-line helpers. The low eight bits
// hold the maximum size as size / 8 - 1, the next two a code for the operation size (0 for 8
// bytes, 1 for 16, 3 for 32, 2 for "same as the maximum"), and the signed data starts at bit 10.
// So sizes 8 and 64 with data 3 give 7 | 0 << 8 | 3 << 10 = 0xc07. After the fixed words, a loop
// encodes and decodes many size pairs.
TEST(TcgGvec, DescriptorWords)
{
    EXPECT_EQ(simd_desc(8, 8, 0), 0x200u);
    EXPECT_EQ(simd_desc(16, 16, 0), 0x201u);
    EXPECT_EQ(simd_desc(8, 16, 0), 0x001u);
    EXPECT_EQ(simd_desc(16, 32, 0), 0x103u);
    EXPECT_EQ(simd_desc(32, 64, 0), 0x307u);
    EXPECT_EQ(simd_desc(8, 64, 3), 0xc07u);
    // Equal sizes keep their code 2 whatever the data: the word must decode
    // back to 16 bytes of 16.
    EXPECT_EQ(simd_desc(16, 16, -1), 0xfffffe01u);
    // The largest size uses up the whole size field: 2048 / 8 - 1 = 255 = 0xff, with code 2 above
    // it.
    EXPECT_EQ(simd_desc(2048, 2048, 0), 0x2ffu);
    for (uint32_t max = 8; max <= 2048; max += 8) {
        for (uint32_t op : {8u, 16u, 32u, max}) {
            // Leaves the pairs that are to be encoded: the operation size never exceeds the
            // maximum, a maximum above 8 is a multiple of 16, and an operation size of 32 goes
            // only with a maximum that is a multiple of 32. For max = 48 this keeps 8, 16 and 48
            // but drops 32.
            if (op > max || (max >= 16 && max % 16) || (op == 32 && max % 32 && op != max)) {
                continue;
            }
            // Negative data checks that decoding extends the sign from the top of the word and
            // that the data bits do not spill into the two size fields.
            uint32_t d = simd_desc(op, max, -5);
            EXPECT_EQ(simd_maxsz(d), max);
            EXPECT_EQ(simd_oprsz(d), op);
            EXPECT_EQ(simd_data(d), -5);
        }
    }
}

namespace {

// The order of the names carries meaning, because the tests compare them as numbers. AND up to the
// entry before DUPI are the two-source bitwise operations, tested at one element size, and SHLS up
// to the end take their count from a global at run time. A new entry has to go into the fitting
// range, and it also changes the number of cases expected at the end of OperationsMatchTheModel.
enum Op { MOV, NOT, NEG, ADD, SUB, AND, OR, XOR, ANDC, DUPI, DUP64, DUP32,
          SSADD, SSSUB, USADD, USSUB, SMIN, UMIN, SMAX, UMAX, SHLI, SHRI, SARI, MUL, ABS, DUPM,
          ROTLI, ROTRI, SHLS, SHRS, SARS, ROTLS, NOPS };

// Reads element i, where vece is the log2 of the element size in bytes: vece 2 and i 3 read four
// bytes from offset 12. The result is zero-extended because v starts at 0 and the copy fills its
// low bytes, which relies on a little-endian host.
uint64_t lane(const uint8_t *p, unsigned vece, unsigned i)
{
    uint64_t v = 0;
    memcpy(&v, p + (i << vece), 1u << vece);
    return v;
}

// Stores only the low 1 << vece bytes of v. The models lean on this truncation: they compute in 64
// bits and leave carries, borrows and shifted-out bits above the element, and these are dropped
// here.
void set_lane(uint8_t *p, unsigned vece, unsigned i, uint64_t v)
{
    memcpy(p + (i << vece), &v, 1u << vece);
}

// Computes the expected destination bytes one element at a time. The result is gathered in a local
// buffer and copied out at the end, so d may be the same memory as a or b. The buffer limits maxsz
// to 256 bytes. K is the value for the fills and the count for shifts and rotations; the other
// operations ignore it.
void model(Op op, unsigned vece, uint8_t *d, const uint8_t *a, const uint8_t *b, uint32_t oprsz,
           uint32_t maxsz, uint64_t k)
{
    uint8_t r[256] = {};
    unsigned n = oprsz >> vece;
    for (unsigned i = 0; i < n; i++) {
        uint64_t x = lane(a, vece, i), y = lane(b, vece, i), v = 0;
        unsigned w = 8u << vece;
        // Moves the element's sign bit up to bit 63 and shifts back arithmetically. With w = 8, x
        // = 0x80 becomes -128, while 0x7f stays 127.
        int64_t sx = (int64_t)(x << (64 - w)) >> (64 - w), sy = (int64_t)(y << (64 - w)) >> (64 - w);
        // The width 64 is split off because shifting a 64-bit value by 64 is undefined in C++.
        uint64_t umax = w == 64 ? ~0ull : (1ull << w) - 1;
        // The bounds and the sums compared with them are 128 bits wide, so that even two 64-bit
        // elements add without overflow before the clamp. For w = 8 the bounds are 127 and -128.
        __int128 smax = ((__int128)1 << (w - 1)) - 1, smin = -smax - 1;
        // This n is the shift count, reduced below the element width. It hides the outer n, the
        // number of elements, only inside the loop body; the loop condition still sees the outer
        // one.
        unsigned n = (unsigned)(k % w);
        switch (op) {
        // The inner r is the exact sum and hides the byte buffer within the braces. For 8-bit
        // elements 100 + 100 = 200 exceeds 127 and is stored as 127; -100 + -100 ends at -128,
        // stored as 0x80.
        case SSADD: { __int128 r = (__int128)sx + sy; v = (uint64_t)(r > smax ? smax : r < smin ? smin : r); break; }
        case SSSUB: { __int128 r = (__int128)sx - sy; v = (uint64_t)(r > smax ? smax : r < smin ? smin : r); break; }
        case USADD: { unsigned __int128 r = (unsigned __int128)x + y; v = r > umax ? umax : (uint64_t)r; break; }
        // The comparison comes before the subtraction because x - y would wrap for x < y: 1 - 2
        // has to give 0, not all ones.
        case USSUB: v = x < y ? 0 : x - y; break;
        case SMIN: v = sx < sy ? x : y; break;
        case UMIN: v = x < y ? x : y; break;
        case SMAX: v = sx > sy ? x : y; break;
        case UMAX: v = x > y ? x : y; break;
        case SHLI: v = x << n; break;
        case SHRI: v = x >> n; break;
        case SARI: v = (uint64_t)(sx >> n); break;
        case MUL: v = x * y; break;
        // The most negative element is its own absolute value: for 0x80 in 8 bits, -x has 0x80 in
        // its low byte again. There is no saturation to 0x7f.
        case ABS: v = sx < 0 ? -x : x; break;
        // The source is element 0 of b whatever i is, since the operation replicates one element
        // read from memory.
        case DUPM: v = lane(b, vece, 0); break;
        // A count of 0 is treated apart because x >> (w - n) would shift by 64 for 64-bit
        // elements. For w = 8, x = 0x81 and n = 1 the expression is 0x102 | 0x01 = 0x103, which is
        // stored as 0x03.
        case ROTLI: case ROTLS: v = n ? (x << n) | (x >> (w - n)) : x; break;
        case ROTRI: v = n ? (x >> n) | (x << (w - n)) : x; break;
        case SHLS: v = x << n; break;
        case SHRS: v = x >> n; break;
        case SARS: v = (uint64_t)(sx >> n); break;
        case MOV: v = x; break;
        case NOT: v = ~x; break;
        case NEG: v = -x; break;
        case ADD: v = x + y; break;
        case SUB: v = x - y; break;
        case AND: v = x & y; break;
        case OR: v = x | y; break;
        case XOR: v = x ^ y; break;
        case ANDC: v = x & ~y; break;
        // The three fills land here. The store cuts k to the element width, so a fill with a wide
        // value repeats its low bits.
        default: v = k; break;
        }
        set_lane(r, vece, i, v);
    }
    // Copies maxsz bytes, not oprsz. The buffer began as zeros, so the bytes from oprsz to maxsz
    // become zero, which is the rule for the tail of an operation. Bytes past maxsz are left
    // alone.
    memcpy(d, r, maxsz);
}

// The host feature sets every expansion is checked under: with AVX2, with
// AVX only (no 256-bit type), without vectors (integer code and
// out-of-line helpers), and without the AVX-512 extensions and GFNI (so that
// a host that has them runs both its EVEX and its VEX forms; the code runs,
// so no variant may claim a feature the host lacks).
std::array<unsigned, 4> host_variants()
{
    // Reads the global feature word at the time of the call. This gives the real features only
    // because compile_for_host puts the word back after each compilation.
    unsigned all = cpuinfo;
    unsigned avx512 = CPUINFO_AVX512F | CPUINFO_AVX512VL | CPUINFO_AVX512BW | CPUINFO_AVX512DQ |
                      CPUINFO_AVX512VBMI2 | CPUINFO_GFNI;
    // The order matters to ExpansionRoads, which picks the first three entries by index. Features
    // are only ever removed from the host's own set, so on a machine that lacks some of them
    // several entries can be equal.
    return {all, all & ~CPUINFO_AVX2, all & ~(CPUINFO_AVX1 | CPUINFO_AVX2), all & ~avx512};
}

// Compiles as compile() does, as if the host had only the features in HOST.
Compiled compile_for_host(unsigned host, const std::function<void()> &build, bool optimize = true,
                          Program *prog = nullptr)
{
    // The expanders choose their method from the global cpuinfo, so it is replaced for the length
    // of the compilation and then put back. Running the compiled code happens later, under the
    // real value.
    unsigned saved = cpuinfo;
    cpuinfo = host;
    Compiled c = compile(build, optimize, prog);
    cpuinfo = saved;
    return c;
}

// Overwrites every byte of the rows in gv, taking one draw from the generator for each byte. The
// tests seed their generators with constants, so a failing case comes back with the same data on
// the next run.
void fill_vectors(Env &e, std::mt19937_64 &rng)
{
    for (auto &row : e.gv) {
        for (auto &byte : row) {
            byte = (uint8_t)rng();
        }
    }
}

}  // namespace

// For each host variant, operation, element size and size pair, emits one operation into a block
// of its own and gets the result twice: by running the host code and by interpreting the recorded
// ops. Both must agree with model(). A mismatch in the first alone points to the optimizer or the
// code generator, a mismatch in both to the expansion.
TEST(TcgGvec, OperationsMatchTheModel)
{
    Harness &h = harness();
    // Pairs of operation size and maximum size. Unequal pairs have a tail to clear. 48 and 80 are
    // not multiples of 32, so 32-byte steps alone cannot cover them: 48 is 32 + 16, and 80 is 2 *
    // 32 + 16.
    static const uint32_t sizes[][2] = {{8, 8},   {8, 16},  {16, 16}, {16, 64},  {32, 32},  {32, 256},
                                        {48, 48}, {64, 64}, {80, 80}, {128, 128}, {256, 256}};
    std::mt19937_64 rng(31);
    int cases = 0;
    for (unsigned host : host_variants()) {
        for (int op = 0; op < NOPS; op++) {
            for (unsigned vece = 0; vece < 4; vece++) {
                // Skips the combinations without a meaning of their own: a 32-bit source cannot
                // fill 64-bit elements, and the moves and bitwise operations give the same bytes
                // at any element size, so they run at vece 0 only.
                if ((op == DUP32 && vece == 3) || ((op == MOV || op == NOT || op >= AND) && op < DUPI && vece)) {
                    continue;
                }
                for (auto &sz : sizes) {
                    uint32_t oprsz = sz[0], maxsz = sz[1];
                    uint64_t k = rng();
                    // In about one case of four the destination is also the first source. An
                    // expansion that stored a result before it had read the elements it still
                    // needed would fail here.
                    bool same = rng() % 4 == 0;
                    uint32_t d = offsetof(Env, gv[0]), a = same ? d : offsetof(Env, gv[1]),
                             b = offsetof(Env, gv[2]);
                    // Receives the ops recorded during compilation, which interpret() executes
                    // further down.
                    Program prog;
                    Compiled c = compile_for_host(host, [&] {
                        tcg_gen_insn_start(0, 0, 0);
                        switch (op) {
                        case MOV: tcg_gen_gvec_mov(vece, d, a, oprsz, maxsz); break;
                        case NOT: tcg_gen_gvec_not(vece, d, a, oprsz, maxsz); break;
                        case NEG: tcg_gen_gvec_neg(vece, d, a, oprsz, maxsz); break;
                        case ADD: tcg_gen_gvec_add(vece, d, a, b, oprsz, maxsz); break;
                        case SUB: tcg_gen_gvec_sub(vece, d, a, b, oprsz, maxsz); break;
                        case AND: tcg_gen_gvec_and(vece, d, a, b, oprsz, maxsz); break;
                        case OR: tcg_gen_gvec_or(vece, d, a, b, oprsz, maxsz); break;
                        case XOR: tcg_gen_gvec_xor(vece, d, a, b, oprsz, maxsz); break;
                        case ANDC: tcg_gen_gvec_andc(vece, d, a, b, oprsz, maxsz); break;
                        case DUPI: tcg_gen_gvec_dup_imm(vece, d, oprsz, maxsz, k); break;
                        // The value comes from a global, so it is unknown while the code is
                        // generated. The model gets the same number later from in.g64[3].
                        case DUP64: tcg_gen_gvec_dup_i64(vece, d, oprsz, maxsz, h.g64[3]); break;
                        case DUP32: tcg_gen_gvec_dup_i32(vece, d, oprsz, maxsz, h.g32[3]); break;
                        case SSADD: tcg_gen_gvec_ssadd(vece, d, a, b, oprsz, maxsz); break;
                        case SSSUB: tcg_gen_gvec_sssub(vece, d, a, b, oprsz, maxsz); break;
                        case USADD: tcg_gen_gvec_usadd(vece, d, a, b, oprsz, maxsz); break;
                        case USSUB: tcg_gen_gvec_ussub(vece, d, a, b, oprsz, maxsz); break;
                        case SMIN: tcg_gen_gvec_smin(vece, d, a, b, oprsz, maxsz); break;
                        case UMIN: tcg_gen_gvec_umin(vece, d, a, b, oprsz, maxsz); break;
                        case SMAX: tcg_gen_gvec_smax(vece, d, a, b, oprsz, maxsz); break;
                        case UMAX: tcg_gen_gvec_umax(vece, d, a, b, oprsz, maxsz); break;
                        // The immediate forms are given counts below the element width. The model
                        // reduces the full k by the same modulus, so both use one count.
                        case SHLI: tcg_gen_gvec_shli(vece, d, a, k % (8 << vece), oprsz, maxsz); break;
                        case SHRI: tcg_gen_gvec_shri(vece, d, a, k % (8 << vece), oprsz, maxsz); break;
                        case SARI: tcg_gen_gvec_sari(vece, d, a, k % (8 << vece), oprsz, maxsz); break;
                        case MUL: tcg_gen_gvec_mul(vece, d, a, b, oprsz, maxsz); break;
                        case ABS: tcg_gen_gvec_abs(vece, d, a, oprsz, maxsz); break;
                        case DUPM: tcg_gen_gvec_dup_mem(vece, d, b, oprsz, maxsz); break;
                        case ROTLI: tcg_gen_gvec_rotli(vece, d, a, k % (8 << vece), oprsz, maxsz); break;
                        case ROTRI: tcg_gen_gvec_rotri(vece, d, a, k % (8 << vece), oprsz, maxsz); break;
                        default: {
                            // The count comes from a global, below the element width.
                            TCGValueI32 cnt = tcg_temp_new_i32();
                            // The width is a power of two, so masking with width - 1 is the same
                            // as the modulo applied to the model's count below. For 16-bit
                            // elements a global of 0x25 gives 0x25 & 15 = 5.
                            tcg_gen_andi_i32(cnt, h.g32[4], (8 << vece) - 1);
                            if (op == SHLS) tcg_gen_gvec_shls(vece, d, a, cnt, oprsz, maxsz);
                            if (op == SHRS) tcg_gen_gvec_shrs(vece, d, a, cnt, oprsz, maxsz);
                            if (op == SARS) tcg_gen_gvec_sars(vece, d, a, cnt, oprsz, maxsz);
                            if (op == ROTLS) tcg_gen_gvec_rotls(vece, d, a, cnt, oprsz, maxsz);
                            break;
                        }
                        }
                        tcg_gen_exit_tb(nullptr, 0);
                    }, true, &prog);
                    ASSERT_NE(c.code, nullptr);
                    Env in{};
                    for (int i = 0; i < kGlobals; i++) {
                        in.g64[i] = rng();
                        in.g32[i] = (uint32_t)rng();
                    }
                    fill_vectors(in, rng);
                    // The three copies start from one state. Want is changed by the model, got by
                    // the host code and interp by the interpreter, while in keeps the inputs.
                    Env want = in, got = in, interp = in;
                    uint8_t *dst = (uint8_t *)&want + d;
                    // The sources are read from in, not from want, so the model sees the old
                    // values even when a and d are the same row.
                    const uint8_t *src = (uint8_t *)&in + a, *src2 = (uint8_t *)&in + b;
                    // Chooses the value the model works with, matching where the emitted code
                    // takes it from: a 64-bit global, a 32-bit global, or the immediate k.
                    uint64_t kk = op == DUP64 ? in.g64[3] : op == DUP32 ? in.g32[3] : k;
                    if (op >= SHLS) {
                        kk = in.g32[4] % (8u << vece);
                    }
                    model((Op)op, vece, dst, src, src2, oprsz, maxsz, kk);
                    run(c, &got);
                    interpret(prog, &interp);
                    std::string what = "op " + std::to_string(op) + " vece " +
                                       std::to_string(vece) + " size " + std::to_string(oprsz) +
                                       "/" + std::to_string(maxsz) + " host " + std::to_string(host);
                    // Compares the whole of gv rather than only the destination. This also catches
                    // bytes written past maxsz and sources that were changed.
                    ASSERT_EQ(0, memcmp(want.gv, got.gv, sizeof(want.gv))) << what;
                    ASSERT_EQ(0, memcmp(want.gv, interp.gv, sizeof(want.gv))) << what;
                    cases++;
                }
            }
        }
    }
    // mov, not and the four logic ops once; neg, add, sub, dupi, dup64 and
    // the twenty others at four sizes; dup32 at three.
    EXPECT_EQ(cases, (int)host_variants().size() * 11 * (6 + 5 * 4 + 3 + 20 * 4));
}

// Checks vector compares, whose result is an element of all ones where the condition holds and
// zero where it does not. Only the host code is run here; the expected bytes are worked out in the
// loop and compared up to maxsz.
TEST(TcgGvec, ComparesMatchTheModel)
{
    // The returned object is not used in this test; the call is made for its effect.
    harness();
    static const uint32_t sizes[][2] = {{8, 8}, {16, 32}, {32, 32}, {64, 64}, {128, 128}};
    static const TCGCondition conds[] = {TCG_COND_EQ, TCG_COND_NE, TCG_COND_LT, TCG_COND_GE,
                                         TCG_COND_LE, TCG_COND_GT, TCG_COND_LTU, TCG_COND_GEU,
                                         TCG_COND_LEU, TCG_COND_GTU, TCG_COND_ALWAYS,
                                         TCG_COND_NEVER};
    std::mt19937_64 rng(77);
    for (unsigned host : host_variants()) {
        for (TCGCondition cond : conds) {
            for (unsigned vece = 0; vece < 4; vece++) {
                for (auto &sz : sizes) {
                    uint32_t oprsz = sz[0], maxsz = sz[1];
                    uint32_t d = offsetof(Env, gv[0]), a = offsetof(Env, gv[1]),
                             b = offsetof(Env, gv[2]);
                    Compiled c = compile_for_host(host, [&] {
                        tcg_gen_insn_start(0, 0, 0);
                        tcg_gen_gvec_cmp(cond, vece, d, a, b, oprsz, maxsz);
                        tcg_gen_exit_tb(nullptr, 0);
                    });
                    ASSERT_NE(c.code, nullptr);
                    Env in{};
                    for (auto &row : in.gv) {
                        for (auto &byte : row) {
                            // About a quarter of the bytes are forced to 0x80. This makes negative
                            // elements and equal bytes common, so signed and unsigned conditions
                            // give different answers often enough to tell them apart.
                            byte = (uint8_t)(rng() % 4 ? rng() : 0x80);
                        }
                    }
                    // Equal lanes now and then.
                    memcpy(in.gv[2], in.gv[1], 8);
                    Env got = in;
                    run(c, &got);
                    uint8_t want[256] = {};
                    unsigned w = 8u << vece;
                    for (unsigned i = 0; i < (oprsz >> vece); i++) {
                        uint64_t x = lane(in.gv[1], vece, i), y = lane(in.gv[2], vece, i);
                        // The signed conditions need the sign of the element, not of the 64-bit
                        // word: as 8-bit values 0x80 is below 0x7f when signed and above it when
                        // unsigned.
                        int64_t sx = (int64_t)(x << (64 - w)) >> (64 - w);
                        int64_t sy = (int64_t)(y << (64 - w)) >> (64 - w);
                        bool r = false;
                        switch (cond) {
                        case TCG_COND_EQ: r = x == y; break;
                        case TCG_COND_NE: r = x != y; break;
                        case TCG_COND_LT: r = sx < sy; break;
                        case TCG_COND_GE: r = sx >= sy; break;
                        case TCG_COND_LE: r = sx <= sy; break;
                        case TCG_COND_GT: r = sx > sy; break;
                        case TCG_COND_LTU: r = x < y; break;
                        case TCG_COND_GEU: r = x >= y; break;
                        case TCG_COND_LEU: r = x <= y; break;
                        case TCG_COND_GTU: r = x > y; break;
                        case TCG_COND_ALWAYS: r = true; break;
                        // The conditions are listed out up to ALWAYS, so among those tested only
                        // NEVER arrives here.
                        default: r = false; break;
                        }
                        // All 64 bits are set for true and set_lane cuts them to the element, so
                        // an 8-bit element becomes 0xff.
                        set_lane(want, vece, i, r ? ~0ull : 0);
                    }
                    ASSERT_EQ(0, memcmp(want, got.gv[0], maxsz))
                        << "cond " << cond << " vece " << vece << " size " << oprsz << "/" << maxsz
                        << " host " << host;
                }
            }
        }
    }
}

// With one row as both sources, the result of a bitwise operation is known in advance: xor gives
// zero and and gives the source itself. The two operations write neighbouring parts of one row, so
// the test also shows where each of them stops writing.
TEST(TcgGvec, EqualSourcesOfBitwiseOps)
{
    harness();
    uint32_t d = offsetof(Env, gv[0]), a = offsetof(Env, gv[1]);
    Compiled c = compile([&] {
        tcg_gen_insn_start(0, 0, 0);
        // Operation size 16 with maximum 32: bytes 0 to 15 are zero as a ^ a and bytes 16 to 31 as
        // the cleared tail, which is why the first loop below expects 32 zero bytes.
        tcg_gen_gvec_xor(2, d, a, a, 16, 32);
        // Starts at byte 32 and has no tail, so it fills bytes 32 to 47 with the source and must
        // leave byte 48 alone.
        tcg_gen_gvec_and(0, d + 32, a, a, 16, 16);
        tcg_gen_exit_tb(nullptr, 0);
    });
    Env e{};
    // The fill values differ from each other and from zero. Each byte of the destination therefore
    // tells whether it was cleared, copied or left untouched.
    memset(e.gv[0], 0x55, sizeof(e.gv[0]));
    memset(e.gv[1], 0xa7, sizeof(e.gv[1]));
    run(c, &e);
    for (int i = 0; i < 32; i++) {
        ASSERT_EQ(e.gv[0][i], 0) << i;
    }
    for (int i = 32; i < 48; i++) {
        ASSERT_EQ(e.gv[0][i], 0xa7) << i;
    }
    EXPECT_EQ(e.gv[0][48], 0x55);
}

// Checks operations between a vector and one scalar, taken either from a 64-bit global at run time
// or from an immediate. The scalar is a full random 64-bit number even for narrow elements, so an
// expansion has to use just its low bits for each element.
TEST(TcgGvec, ScalarOperationsMatchTheModel)
{
    Harness &h = harness();
    static const uint32_t sizes[][2] = {{8, 8}, {8, 16}, {16, 16}, {32, 64}, {64, 64}, {128, 128}};
    // The order matters: entries before ADDI read their scalar from the global and the ones from
    // ADDI on use the immediate. The choice of sv below relies on it.
    enum { ADDS, SUBS, ANDS, ANDCS, XORS, ORS, ADDI, ANDI, XORI, ORI, N };
    std::mt19937_64 rng(5);
    for (unsigned host : host_variants()) {
        for (int op = 0; op < N; op++) {
            for (unsigned vece = 0; vece < 4; vece++) {
                for (auto &sz : sizes) {
                    uint32_t oprsz = sz[0], maxsz = sz[1];
                    uint32_t d = offsetof(Env, gv[0]), a = offsetof(Env, gv[1]);
                    int64_t k = (int64_t)rng();
                    Compiled c = compile_for_host(host, [&] {
                        tcg_gen_insn_start(0, 0, 0);
                        TCGValueI64 sc = h.g64[5];
                        switch (op) {
                        case ADDS: tcg_gen_gvec_adds(vece, d, a, sc, oprsz, maxsz); break;
                        case SUBS: tcg_gen_gvec_subs(vece, d, a, sc, oprsz, maxsz); break;
                        case ANDS: tcg_gen_gvec_ands(vece, d, a, sc, oprsz, maxsz); break;
                        case ANDCS: tcg_gen_gvec_andcs(vece, d, a, sc, oprsz, maxsz); break;
                        case XORS: tcg_gen_gvec_xors(vece, d, a, sc, oprsz, maxsz); break;
                        case ORS: tcg_gen_gvec_ors(vece, d, a, sc, oprsz, maxsz); break;
                        case ADDI: tcg_gen_gvec_addi(vece, d, a, k, oprsz, maxsz); break;
                        case ANDI: tcg_gen_gvec_andi(vece, d, a, k, oprsz, maxsz); break;
                        case XORI: tcg_gen_gvec_xori(vece, d, a, k, oprsz, maxsz); break;
                        default: tcg_gen_gvec_ori(vece, d, a, k, oprsz, maxsz); break;
                        }
                        tcg_gen_exit_tb(nullptr, 0);
                    });
                    ASSERT_NE(c.code, nullptr);
                    Env in{};
                    fill_vectors(in, rng);
                    in.g64[5] = rng();
                    Env got = in;
                    run(c, &got);
                    // Must pick the same source as the emitted code, or the model would compare
                    // against a scalar that the operation never saw.
                    uint64_t sv = op < ADDI ? in.g64[5] : (uint64_t)k;
                    uint8_t want[256] = {};
                    for (unsigned i = 0; i < (oprsz >> vece); i++) {
                        // The scalar is used at full width. That is harmless in these operations,
                        // because the low bits of a sum, a difference or a bitwise result depend
                        // only on the low bits of the inputs, and set_lane drops the rest.
                        uint64_t x = lane(in.gv[1], vece, i), y = sv, v;
                        switch (op) {
                        case ADDS: case ADDI: v = x + y; break;
                        case SUBS: v = x - y; break;
                        case ANDS: case ANDI: v = x & y; break;
                        case ANDCS: v = x & ~y; break;
                        case XORS: case XORI: v = x ^ y; break;
                        default: v = x | y; break;
                        }
                        set_lane(want, vece, i, v);
                    }
                    ASSERT_EQ(0, memcmp(want, got.gv[0], maxsz))
                        << "op " << op << " vece " << vece << " size " << oprsz << "/" << maxsz
                        << " host " << host;
                }
            }
        }
    }
}

// Replication of 16- and 32-byte elements; a source equal to the
// destination keeps its first element in place.
TEST(TcgGvec, DupMemOfWideElements)
{
    harness();
    for (unsigned host : host_variants()) {
        // Element sizes of 1 << 4 = 16 and 1 << 5 = 32 bytes, wider than the 64-bit lanes that
        // lane() and set_lane() handle, so this test compares bytes instead.
        for (unsigned vece : {4u, 5u}) {
            for (bool same : {false, true}) {
                uint32_t d = offsetof(Env, gv[0]), a = same ? d : offsetof(Env, gv[1]);
                Compiled c = compile_for_host(host, [&] {
                    tcg_gen_insn_start(0, 0, 0);
                    // Replicates over 128 bytes with a maximum of 256, so the upper half of the
                    // row must come out as zeros.
                    tcg_gen_gvec_dup_mem(vece, d, a, 128, 256);
                    tcg_gen_exit_tb(nullptr, 0);
                });
                Env e{};
                for (int r = 0; r < 3; r++) {
                    for (int i = 0; i < 256; i++) {
                        // 7 is odd, so i * 7 takes 256 different values modulo 256 and no byte
                        // repeats within a row. A byte copied from the wrong offset is therefore
                        // noticed, and the addition of r makes the rows differ at equal offsets.
                        e.gv[r][i] = (uint8_t)(i * 7 + r + 1);
                    }
                }
                // Kept because the run overwrites the source when it is also the destination.
                Env in = e;
                run(c, &e);
                unsigned chunk = vece == 4 ? 16 : 32;
                const uint8_t *src = same ? in.gv[0] : in.gv[1];
                for (unsigned i = 0; i < 256; i++) {
                    // Byte i comes from the same position in the first element. Byte 20 is src[4]
                    // for 16-byte elements and src[20] for 32-byte ones.
                    uint8_t want = i < 128 ? src[i % chunk] : 0;
                    ASSERT_EQ(e.gv[0][i], want) << "byte " << i << " vece " << vece << " same " << same;
                }
            }
        }
    }
}

namespace {

// Operations of three vectors or of a vector and a scalar, checked as the
// ones above. C is the third vector (bit select's second choice).
enum Op2 { ORC, NAND, NOR, EQV, SHLV, SHRV, SARV, ROTLV, ROTRV, BITSEL, MULS, MULI, ROTRS,
           MOVV, ADDV, SUBV, DUPIV, NOPS2 };

// Gives the result for a single element of w bits, with x, y and z zero-extended. Bits above w in
// the result are meaningless and are removed when the caller stores it with set_lane. K is the
// scalar, the immediate or the fill value.
uint64_t model2(Op2 op, unsigned w, uint64_t x, uint64_t y, uint64_t z, uint64_t k)
{
    int64_t sx = (int64_t)(x << (64 - w)) >> (64 - w);
    // For the shifts by a vector, the count is the element of y modulo the width: an 8-bit element
    // of 9 shifts by 1. The other operations ignore n or set it anew.
    unsigned n = (unsigned)(y % w);
    switch (op) {
    case ORC: return x | ~y;
    case NAND: return ~(x & y);
    case NOR: return ~(x | y);
    case EQV: return ~(x ^ y);
    case SHLV: return x << n;
    case SHRV: return x >> n;
    case SARV: return (uint64_t)(sx >> n);
    case ROTLV: return n ? (x << n) | (x >> (w - n)) : x;
    case ROTRV: return n ? (x >> n) | (x << (w - n)) : x;
    // X is the selector, bit by bit: a 1 takes the bit from y and a 0 takes it from z.
    case BITSEL: return (y & x) | (z & ~x);
    case MULS: case MULI: return x * k;
    // Here the count comes from the scalar instead of y, so n is set again before use.
    case ROTRS: n = (unsigned)(k % w); return n ? (x >> n) | (x << (w - n)) : x;
    case MOVV: return x;
    case ADDV: return x + y;
    case SUBV: return x - y;
    default: return k;
    }
}

// Size pairs shared by the remaining tests that walk over sizes. Changing their number changes the
// factor 14 in the case count of RemainingOperationsMatchTheModel.
const uint32_t kSizes[][2] = {{8, 8},   {8, 16},   {8, 32},   {16, 16},  {16, 64},  {16, 32},
                              {32, 32}, {32, 256}, {48, 48},  {64, 64},  {32, 64},
                              {80, 80}, {128, 128}, {256, 256}};

}  // namespace

// Repeats the scheme of OperationsMatchTheModel for operations with three vectors, with scalars,
// and for the _var forms that address memory from a base pointer. The expected bytes come from
// model2(), one element at a time, and are compared with both the host code and the interpreter.
TEST(TcgGvec, RemainingOperationsMatchTheModel)
{
    Harness &h = harness();
    std::mt19937_64 rng(2028);
    int cases = 0;
    for (unsigned host : host_variants()) {
        for (int op = 0; op < NOPS2; op++) {
            for (unsigned vece = 0; vece < 4; vece++) {
                bool bitwise = op <= EQV || op == BITSEL || op == MOVV;
                if (bitwise && vece) {
                    continue;
                }
                for (auto &sz : kSizes) {
                    uint32_t oprsz = sz[0], maxsz = sz[1];
                    int64_t k = (int64_t)rng();
                    bool same = rng() % 4 == 0;
                    uint32_t d = offsetof(Env, gv[0]), a = same ? d : offsetof(Env, gv[1]),
                             b = offsetof(Env, gv[2]), c = offsetof(Env, vec);
                    Program prog;
                    Compiled code = compile_for_host(host, [&] {
                        tcg_gen_insn_start(0, 0, 0);
                        // The _var forms address gv[1] and gv[2] from a
                        // base of their own, the destination from the state.
                        TCGValuePtr base = tcg_temp_new_ptr();
                        // The casts treat pointer slots as 64-bit integers, so that the address of
                        // gv[1] inside the state can be computed with the ordinary addition.
                        tcg_gen_addi_i64((TCGValueI64)base, (TCGValueI64)tcg_env,
                                         offsetof(Env, gv[1]));
                        // Offsets relative to base: va is 0 and vb is the distance from gv[1] to
                        // gv[2]. When a is the destination row, which lies elsewhere, the
                        // subtraction does not give the offset that is wanted, and va is set again
                        // below.
                        uint32_t va = a - offsetof(Env, gv[1]), vb = b - offsetof(Env, gv[1]);
                        // With a shared row the source is addressed from the state pointer, as the
                        // destination is, so both operands have the same base and the same offset.
                        // Otherwise source and destination overlap in neither base nor address.
                        TCGValuePtr abase = same ? tcg_env : base;
                        if (same) {
                            va = a;
                        }
                        switch (op) {
                        case ORC: tcg_gen_gvec_orc(vece, d, a, b, oprsz, maxsz); break;
                        case NAND: tcg_gen_gvec_nand(vece, d, a, b, oprsz, maxsz); break;
                        case NOR: tcg_gen_gvec_nor(vece, d, a, b, oprsz, maxsz); break;
                        case EQV: tcg_gen_gvec_eqv(vece, d, a, b, oprsz, maxsz); break;
                        case SHLV: tcg_gen_gvec_shlv(vece, d, a, b, oprsz, maxsz); break;
                        case SHRV: tcg_gen_gvec_shrv(vece, d, a, b, oprsz, maxsz); break;
                        case SARV: tcg_gen_gvec_sarv(vece, d, a, b, oprsz, maxsz); break;
                        case ROTLV: tcg_gen_gvec_rotlv(vece, d, a, b, oprsz, maxsz); break;
                        case ROTRV: tcg_gen_gvec_rotrv(vece, d, a, b, oprsz, maxsz); break;
                        case BITSEL: tcg_gen_gvec_bitsel(vece, d, a, b, c, oprsz, maxsz); break;
                        case MULS: tcg_gen_gvec_muls(vece, d, a, h.g64[5], oprsz, maxsz); break;
                        case MULI: tcg_gen_gvec_muli(vece, d, a, k, oprsz, maxsz); break;
                        // The global is passed without a mask, so the rotation has to reduce the
                        // count itself; model2() takes the same 32-bit number modulo the element
                        // width.
                        case ROTRS: tcg_gen_gvec_rotrs(vece, d, a, h.g32[4], oprsz, maxsz); break;
                        case MOVV:
                            tcg_gen_gvec_mov_var(vece, tcg_env, d, abase, va, oprsz, maxsz);
                            break;
                        case ADDV:
                            tcg_gen_gvec_add_var(vece, tcg_env, d, abase, va, base, vb, oprsz,
                                                 maxsz);
                            break;
                        case SUBV:
                            tcg_gen_gvec_sub_var(vece, tcg_env, d, abase, va, base, vb, oprsz,
                                                 maxsz);
                            break;
                        default:
                            // Written through a base equal to the state's.
                            tcg_gen_mov_i64((TCGValueI64)base, (TCGValueI64)tcg_env);
                            tcg_gen_gvec_dup_imm_var(vece, base, d, oprsz, maxsz, k);
                            break;
                        }
                        tcg_temp_free_ptr(base);
                        tcg_gen_exit_tb(nullptr, 0);
                    }, true, &prog);
                    ASSERT_NE(code.code, nullptr);
                    Env in{};
                    fill_vectors(in, rng);
                    for (auto &row : in.vec) {
                        for (auto &byte : row) {
                            byte = (uint8_t)rng();
                        }
                    }
                    in.g64[5] = rng();
                    in.g32[4] = (uint32_t)rng();
                    Env got = in, interp = in;
                    // The inputs of the model come from the untouched copy, and xa follows the
                    // choice of a, so it is the old destination row when the two are shared. Vec
                    // is read as one flat run of bytes across its rows.
                    const uint8_t *xa = (const uint8_t *)&in + a, *xb = in.gv[2],
                                  *xc = &in.vec[0][0];
                    uint64_t kk = op == MULS ? in.g64[5] : op == ROTRS ? in.g32[4] : (uint64_t)k;
                    unsigned w = 8u << vece;
                    // Starts as zeros, which supplies the expected tail between oprsz and maxsz.
                    uint8_t want[256] = {};
                    for (unsigned i = 0; i < (oprsz >> vece); i++) {
                        set_lane(want, vece, i,
                                 model2((Op2)op, w, lane(xa, vece, i), lane(xb, vece, i),
                                        lane(xc, vece, i), kk));
                    }
                    run(code, &got);
                    interpret(prog, &interp);
                    std::string what = "op " + std::to_string(op) + " vece " +
                                       std::to_string(vece) + " size " + std::to_string(oprsz) +
                                       "/" + std::to_string(maxsz) + " host " +
                                       std::to_string(host) + " same " + std::to_string(same);
                    ASSERT_EQ(0, memcmp(want, got.gv[0], maxsz)) << what;
                    ASSERT_EQ(0, memcmp(want, interp.gv[0], maxsz)) << what;
                    // Nothing past the maximum size is written, and the
                    // sources are left as they were.
                    ASSERT_EQ(0, memcmp(in.gv[0] + maxsz, got.gv[0] + maxsz, 256 - maxsz)) << what;
                    // When the row is shared, gv[0] is the first source and is meant to change, so
                    // the check that a source stays intact applies only to separate rows.
                    if (!same) {
                        ASSERT_EQ(0, memcmp(in.gv[1], got.gv[1], 256)) << what;
                    }
                    ASSERT_EQ(0, memcmp(in.gv[2], got.gv[2], 256)) << what;
                    cases++;
                }
            }
        }
    }
    // Fourteen size pairs, six bitwise operations at one element size and eleven others at four
    // give 14 * 50 = 700 cases for each host variant.
    EXPECT_EQ(cases, (int)host_variants().size() * 14 * (6 + 11 * 4));
}

// Compares a vector with one scalar, given once as a global and once as an immediate. The state is
// filled before the code is compiled, because the scalar is taken from the vector and the
// immediate form needs its value while the code is being emitted.
TEST(TcgGvec, ComparesWithAScalarMatchTheModel)
{
    Harness &h = harness();
    static const TCGCondition conds[] = {TCG_COND_EQ, TCG_COND_NE, TCG_COND_LT, TCG_COND_GE,
                                         TCG_COND_LE, TCG_COND_GT, TCG_COND_LTU, TCG_COND_GEU,
                                         TCG_COND_LEU, TCG_COND_GTU, TCG_COND_ALWAYS,
                                         TCG_COND_NEVER};
    std::mt19937_64 rng(99);
    for (unsigned host : host_variants()) {
        for (TCGCondition cond : conds) {
            for (unsigned vece = 0; vece < 4; vece++) {
                for (auto &sz : kSizes) {
                    for (bool imm : {false, true}) {
                        uint32_t oprsz = sz[0], maxsz = sz[1];
                        uint32_t d = offsetof(Env, gv[0]), a = offsetof(Env, gv[1]);
                        Env in{};
                        for (auto &row : in.gv) {
                            for (auto &byte : row) {
                                byte = (uint8_t)(rng() % 3 ? rng() : 0x80);
                            }
                        }
                        // The scalar equals some elements, and carries
                        // junk above the element width.
                        uint64_t s = lane(in.gv[1], vece, rng() % (oprsz >> vece));
                        if (vece < 3) {
                            // The bits above the element must not affect the result. For 64-bit
                            // elements there are none, and the shift by 64 would be undefined,
                            // hence the test on vece.
                            s |= rng() << (8 << vece);
                        }
                        in.g64[6] = s;
                        Compiled c = compile_for_host(host, [&] {
                            tcg_gen_insn_start(0, 0, 0);
                            if (imm) {
                                tcg_gen_gvec_cmpi(cond, vece, d, a, (int64_t)s, oprsz, maxsz);
                            } else {
                                tcg_gen_gvec_cmps(cond, vece, d, a, h.g64[6], oprsz, maxsz);
                            }
                            tcg_gen_exit_tb(nullptr, 0);
                        });
                        ASSERT_NE(c.code, nullptr);
                        Env got = in;
                        run(c, &got);
                        uint8_t want[256] = {};
                        unsigned w = 8u << vece;
                        // The model compares only the scalar's low w bits. For 8-bit elements a
                        // scalar of 0x1280 counts as 0x80, which is -128 in the signed conditions.
                        uint64_t y = vece == 3 ? s : s & ((1ull << w) - 1);
                        int64_t sy = (int64_t)(y << (64 - w)) >> (64 - w);
                        for (unsigned i = 0; i < (oprsz >> vece); i++) {
                            uint64_t x = lane(in.gv[1], vece, i);
                            int64_t sx = (int64_t)(x << (64 - w)) >> (64 - w);
                            bool r = false;
                            switch (cond) {
                            case TCG_COND_EQ: r = x == y; break;
                            case TCG_COND_NE: r = x != y; break;
                            case TCG_COND_LT: r = sx < sy; break;
                            case TCG_COND_GE: r = sx >= sy; break;
                            case TCG_COND_LE: r = sx <= sy; break;
                            case TCG_COND_GT: r = sx > sy; break;
                            case TCG_COND_LTU: r = x < y; break;
                            case TCG_COND_GEU: r = x >= y; break;
                            case TCG_COND_LEU: r = x <= y; break;
                            case TCG_COND_GTU: r = x > y; break;
                            case TCG_COND_ALWAYS: r = true; break;
                            default: r = false; break;
                            }
                            set_lane(want, vece, i, r ? ~0ull : 0);
                        }
                        ASSERT_EQ(0, memcmp(want, got.gv[0], maxsz))
                            << "cond " << (int)cond << " vece " << vece << " size " << oprsz
                            << "/" << maxsz << " host " << host << " imm " << imm;
                    }
                }
            }
        }
    }
}

namespace {

// Applies F to each W-bit lane of X (and Y, Z).
template <typename F>
uint64_t per_lane(unsigned w, unsigned width, uint64_t x, uint64_t y, uint64_t z, F f)
{
    // The mask of one lane, with 64 handled apart because 1 << 64 is undefined.
    uint64_t m = w == 64 ? ~0ull : (1ull << w) - 1, r = 0;
    for (unsigned s = 0; s < width; s += w) {
        uint64_t a = (x >> s) & m, b = (y >> s) & m, c = (z >> s) & m;
        int64_t sa = (int64_t)(a << (64 - w)) >> (64 - w);
        // Cutting the result of f to the lane before it is put back keeps carries out of the
        // neighbour. Adding 0x01 to 0xff in 8-bit lanes gives 0x100, of which 0x00 is kept, and
        // the next lane is not changed.
        r |= (f(a, b, c, sa) & m) << s;
    }
    return width == 64 ? r : r & 0xffffffffull;
}

// One lane-wise function under test with its model. The table sets emit64 for a word of 64 bits
// and emit32 for one of 32, leaving the other empty, and the test uses this to choose the slots it
// loads and the global it reads back.
struct LaneCase {
    const char *name;
    unsigned lane_bits, word_bits;
    // Emits the function on fresh slots holding the inputs; the count
    // (for shifts by a constant) is K.
    std::function<void(TCGValueI64, TCGValueI64, TCGValueI64, TCGValueI64, int64_t)> emit64;
    std::function<void(TCGValueI32, TCGValueI32, TCGValueI32, int32_t)> emit32;
    // Takes the lanes a, b, c, then the count and the lane width. It is left empty for the
    // arithmetic shifts, and the test then shifts the sign-extended lane itself.
    std::function<uint64_t(uint64_t, uint64_t, uint64_t, int64_t, unsigned)> lane;
    bool counted;  // K lies from 1 to lane bits - 1
};

// Rotates a value of w bits to the left. X must have no bits above w, since x >> (w - n) would
// bring them in. The early return for a count of 0 avoids a shift by the full width. With w = 8, x
// = 0x81 and n = 9, the count becomes 1 and the result is 0x03.
uint64_t rotl_w(uint64_t x, unsigned n, unsigned w)
{
    uint64_t m = w == 64 ? ~0ull : (1ull << w) - 1;
    n %= w;
    return n ? ((x << n) | (x >> (w - n))) & m : x;
}

// Builds the table that LaneFunctionsMatchTheModel walks: a fixed part with one entry for each
// function, then a loop that adds the five shifts by a run-time count for both word sizes. The
// entries store their emitters and models by value, so the table can outlive this call.
std::vector<LaneCase> lane_cases()
{
    typedef TCGValueI64 V;
    typedef TCGValueI32 W;
    // The models shared by several entries may leave bits above the lane; per_lane() masks them
    // off, so one lambda serves lanes of different widths.
    auto add = [](uint64_t a, uint64_t b, uint64_t, int64_t, unsigned) { return a + b; };
    auto sub = [](uint64_t a, uint64_t b, uint64_t, int64_t, unsigned) { return a - b; };
    auto neg = [](uint64_t a, uint64_t, uint64_t, int64_t, unsigned) { return -a; };
    auto shl = [](uint64_t a, uint64_t, uint64_t, int64_t k, unsigned) { return a << k; };
    auto shr = [](uint64_t a, uint64_t, uint64_t, int64_t k, unsigned) { return a >> k; };
    std::vector<LaneCase> v = {
        {"add8_i32", 8, 32, nullptr, [](W d, W a, W b, int32_t) { tcg_gen_vec_add8_i32(d, a, b); }, add, false},
        {"add16_i32", 16, 32, nullptr, [](W d, W a, W b, int32_t) { tcg_gen_vec_add16_i32(d, a, b); }, add, false},
        {"sub8_i32", 8, 32, nullptr, [](W d, W a, W b, int32_t) { tcg_gen_vec_sub8_i32(d, a, b); }, sub, false},
        {"sub16_i32", 16, 32, nullptr, [](W d, W a, W b, int32_t) { tcg_gen_vec_sub16_i32(d, a, b); }, sub, false},
        {"add32_i64", 32, 64, [](V d, V a, V b, V, int64_t) { tcg_gen_vec_add32_i64(d, a, b); }, nullptr, add, false},
        {"sub32_i64", 32, 64, [](V d, V a, V b, V, int64_t) { tcg_gen_vec_sub32_i64(d, a, b); }, nullptr, sub, false},
        {"neg8_i64", 8, 64, [](V d, V a, V, V, int64_t) { tcg_gen_vec_neg8_i64(d, a); }, nullptr, neg, false},
        {"neg16_i64", 16, 64, [](V d, V a, V, V, int64_t) { tcg_gen_vec_neg16_i64(d, a); }, nullptr, neg, false},
        {"neg32_i64", 32, 64, [](V d, V a, V, V, int64_t) { tcg_gen_vec_neg32_i64(d, a); }, nullptr, neg, false},
        {"abs8_i64", 8, 64, [](V d, V a, V, V, int64_t) { tcg_gen_vec_abs8_i64(d, a); }, nullptr,
         [](uint64_t a, uint64_t, uint64_t, int64_t, unsigned) { return (a & 0x80) ? -a : a; }, false},
        {"abs16_i64", 16, 64, [](V d, V a, V, V, int64_t) { tcg_gen_vec_abs16_i64(d, a); }, nullptr,
         [](uint64_t a, uint64_t, uint64_t, int64_t, unsigned) { return (a & 0x8000) ? -a : a; }, false},
        {"shl8i_i32", 8, 32, nullptr, [](W d, W a, W, int32_t k) { tcg_gen_vec_shl8i_i32(d, a, k); }, shl, true},
        {"shl16i_i32", 16, 32, nullptr, [](W d, W a, W, int32_t k) { tcg_gen_vec_shl16i_i32(d, a, k); }, shl, true},
        {"shr8i_i32", 8, 32, nullptr, [](W d, W a, W, int32_t k) { tcg_gen_vec_shr8i_i32(d, a, k); }, shr, true},
        {"shr16i_i32", 16, 32, nullptr, [](W d, W a, W, int32_t k) { tcg_gen_vec_shr16i_i32(d, a, k); }, shr, true},
        // Arithmetic shifts are modelled on the signed lane below.
        {"sar8i_i32", 8, 32, nullptr, [](W d, W a, W, int32_t k) { tcg_gen_vec_sar8i_i32(d, a, k); }, nullptr, true},
        {"sar16i_i32", 16, 32, nullptr, [](W d, W a, W, int32_t k) { tcg_gen_vec_sar16i_i32(d, a, k); }, nullptr, true},
        {"rotl8i_i64", 8, 64, [](V d, V a, V, V, int64_t k) { tcg_gen_vec_rotl8i_i64(d, a, k); }, nullptr,
         [](uint64_t a, uint64_t, uint64_t, int64_t k, unsigned w) { return rotl_w(a, (unsigned)k, w); }, true},
        {"rotl16i_i64", 16, 64, [](V d, V a, V, V, int64_t k) { tcg_gen_vec_rotl16i_i64(d, a, k); }, nullptr,
         [](uint64_t a, uint64_t, uint64_t, int64_t k, unsigned w) { return rotl_w(a, (unsigned)k, w); }, true},
        {"usadd_i64", 64, 64, [](V d, V a, V b, V, int64_t) { tcg_gen_usadd_i64(d, a, b); }, nullptr,
         [](uint64_t a, uint64_t b, uint64_t, int64_t, unsigned) { return a + b < a ? ~0ull : a + b; }, false},
        {"usadd_i32", 32, 32, nullptr, [](W d, W a, W b, int32_t) { tcg_gen_usadd_i32(d, a, b); },
         [](uint64_t a, uint64_t b, uint64_t, int64_t, unsigned) { return a + b > 0xffffffffull ? 0xffffffffull : a + b; }, false},
        {"bitsel_i64", 64, 64, [](V d, V a, V b, V c, int64_t) { tcg_gen_bitsel_i64(d, a, b, c); }, nullptr,
         [](uint64_t a, uint64_t b, uint64_t c, int64_t, unsigned) { return (b & a) | (c & ~a); }, false},
    };
    // Shifts by a count taken modulo the width.
    static const char *const names[] = {"shl", "shr", "sar", "rotl", "rotr"};
    typedef void (*F64)(V, V, V);
    typedef void (*F32)(W, W, W);
    // The positions in names, f64, f32 and the switch in the model below belong together: index 2
    // is the arithmetic shift right in each of them.
    static const F64 f64[] = {tcg_gen_shl_mod_i64, tcg_gen_shr_mod_i64, tcg_gen_sar_mod_i64,
                              tcg_gen_rotl_mod_i64, tcg_gen_rotr_mod_i64};
    static const F32 f32[] = {tcg_gen_shl_mod_i32, tcg_gen_shr_mod_i32, tcg_gen_sar_mod_i32,
                              tcg_gen_rotl_mod_i32, tcg_gen_rotr_mod_i32};
    for (int i = 0; i < 5; i++) {
        auto model = [i](uint64_t a, uint64_t b, uint64_t, int64_t, unsigned w) -> uint64_t {
            unsigned n = (unsigned)(b % w);
            int64_t sa = (int64_t)(a << (64 - w)) >> (64 - w);
            switch (i) {
            case 0: return a << n;
            case 1: return a >> n;
            case 2: return (uint64_t)(sa >> n);
            case 3: return rotl_w(a, n, w);
            // A rotation right by n equals one left by w - n. The second modulo turns w - 0 into
            // 0: for w = 32 a count of 33 gives n = 1 and a left rotation by 31, and a count of 32
            // gives no rotation.
            default: return rotl_w(a, (w - n) % w, w);
            }
        };
        F64 g64 = f64[i];
        F32 g32 = f32[i];
        // Both entries carry the same name, and a failure message tells them apart by the lane
        // width it prints.
        v.push_back({names[i], 64, 64, [g64](V d, V a, V b, V, int64_t) { g64(d, a, b); }, nullptr, model, false});
        v.push_back({names[i], 32, 32, nullptr, [g32](W d, W a, W b, int32_t) { g32(d, a, b); }, model, false});
    }
    return v;
}

}  // namespace

// Lane-wise integer functions on random words and on lanes at the edges
// (0, 1, the sign bit, all ones), against a lane-by-lane model.
TEST(TcgGvec, LaneFunctionsMatchTheModel)
{
    Harness &h = harness();
    std::mt19937_64 rng(13);
    // Bytes just around zero, the sign change and the top of the range. Carries between lanes and
    // mistakes with the sign show up at these values, while random data meets them rarely.
    static const uint8_t edge[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0xfe, 0xff};
    for (const LaneCase &lc : lane_cases()) {
        for (int round = 0; round < 40; round++) {
            // Gives counts from 1 to lane_bits - 1: for 8-bit lanes rng() % 7 is 0 to 6, so k is 1
            // to 7. The count is built into the code as a constant, which is why each round
            // compiles anew and then runs eight inputs.
            int64_t k = lc.counted ? 1 + (int64_t)(rng() % (lc.lane_bits - 1)) : 0;
            Compiled c = compile([&] {
                tcg_gen_insn_start(0, 0, 0);
                if (lc.emit64) {
                    TCGValueI64 d = tcg_temp_new_i64(), a = tcg_temp_new_i64(),
                                b = tcg_temp_new_i64(), cc = tcg_temp_new_i64();
                    // The globals are copied into temporaries first, because a function may change
                    // its source slots. The byte-wise rotation does so, as LaneFunctionExamples
                    // shows.
                    tcg_gen_mov_i64(a, h.g64[0]);
                    tcg_gen_mov_i64(b, h.g64[1]);
                    tcg_gen_mov_i64(cc, h.g64[2]);
                    lc.emit64(d, a, b, cc, k);
                    tcg_gen_mov_i64(h.g64[3], d);
                } else {
                    TCGValueI32 d = tcg_temp_new_i32(), a = tcg_temp_new_i32(),
                                b = tcg_temp_new_i32();
                    tcg_gen_mov_i32(a, h.g32[0]);
                    tcg_gen_mov_i32(b, h.g32[1]);
                    lc.emit32(d, a, b, (int32_t)k);
                    tcg_gen_mov_i32(h.g32[3], d);
                }
                tcg_gen_exit_tb(nullptr, 0);
            });
            ASSERT_NE(c.code, nullptr) << lc.name;
            for (int input = 0; input < 8; input++) {
                Env e{};
                uint64_t x[3];
                for (auto &v : x) {
                    v = rng();
                    // Odd rounds replace each byte by one of the edge values, even rounds keep the
                    // random word.
                    if (input % 2) {
                        for (int i = 0; i < 8; i++) {
                            v = (v & ~(0xffull << (8 * i))) | ((uint64_t)edge[rng() % 7] << (8 * i));
                        }
                    }
                }
                e.g64[0] = x[0], e.g64[1] = x[1], e.g64[2] = x[2];
                // The 32-bit functions get the low halves of the same inputs, which matches
                // per_lane() reading only the low word_bits of x.
                e.g32[0] = (uint32_t)x[0], e.g32[1] = (uint32_t)x[1];
                run(c, &e);
                unsigned w = lc.lane_bits;
                uint64_t want;
                // An empty model marks an arithmetic shift: it needs the sign-extended lane, so
                // the lambda uses per_lane()'s fourth argument and shifts it by k.
                if (!lc.lane) {
                    want = per_lane(w, lc.word_bits, x[0], 0, 0,
                                    [&](uint64_t, uint64_t, uint64_t, int64_t sa) {
                                        return (uint64_t)(sa >> k);
                                    });
                } else {
                    want = per_lane(w, lc.word_bits, x[0], x[1], x[2],
                                    [&](uint64_t a, uint64_t b, uint64_t cc, int64_t) {
                                        return lc.lane(a, b, cc, k, w);
                                    });
                }
                // The result is read from the global that the emitted code stored to, which
                // depends on the word size.
                uint64_t got = lc.word_bits == 64 ? e.g64[3] : e.g32[3];
                ASSERT_EQ(want, got) << lc.name << " lanes " << w << " k " << k << std::hex
                                     << " a " << x[0] << " b " << x[1] << " c " << x[2];
            }
        }
    }
}

// The lane-by-lane examples, most significant lane first.
TEST(TcgGvec, LaneFunctionExamples)
{
    Harness &h = harness();
    struct Case {
        // A plain function pointer: the emitters fit directly, and the lambdas in the table
        // convert to it because they capture nothing. They adapt functions with one source or with
        // a constant count.
        void (*fn)(TCGValueI64, TCGValueI64, TCGValueI64);
        uint64_t a, b, want;
    };
    // Read the words lane by lane. In the first case the lowest byte is 0xff + 0x01 = 0x00 and the
    // byte above stays 0xff + 0x00 = 0xff, so no carry has crossed. In the shift by 3, 0x80
    // becomes 0xf0 and 0x7f becomes 0x0f. The last case shifts 1 by 65 modulo 64, which is 1, and
    // gives 2.
    static const Case cases[] = {
        {tcg_gen_vec_add8_i64, 0x7f7f80800102ffffull, 0x0101808001020001ull, 0x808000000204ff00ull},
        {tcg_gen_vec_sub16_i64, 0x0000800000010000ull, 0x0001000100020001ull, 0xffff7fffffffffffull},
        {tcg_gen_vec_sub8_i64, 0, 0x0101010101010101ull, ~0ull},
        {[](TCGValueI64 d, TCGValueI64 a, TCGValueI64) { tcg_gen_vec_neg8_i64(d, a); },
         0x0180ff007f000102ull, 0, 0xff8001008100fffeull},
        {[](TCGValueI64 d, TCGValueI64 a, TCGValueI64) { tcg_gen_vec_abs8_i64(d, a); },
         0x80ff7f0001fe8100ull, 0, 0x80017f0001027f00ull},
        {[](TCGValueI64 d, TCGValueI64 a, TCGValueI64) { tcg_gen_vec_sar8i_i64(d, a, 3); },
         0x807f01ff00f00f80ull, 0, 0xf00f00ff00fe01f0ull},
        {tcg_gen_usadd_i64, 0xfffffffffffffff0ull, 0x20, ~0ull},
        {tcg_gen_usadd_i64, 1, 2, 3},
        {tcg_gen_shl_mod_i64, 1, 65, 2},
    };
    for (const Case &cs : cases) {
        Compiled c = compile([&] {
            tcg_gen_insn_start(0, 0, 0);
            TCGValueI64 d = tcg_temp_new_i64();
            cs.fn(d, h.g64[0], h.g64[1]);
            tcg_gen_mov_i64(h.g64[2], d);
            tcg_gen_exit_tb(nullptr, 0);
        });
        Env e{};
        e.g64[0] = cs.a;
        e.g64[1] = cs.b;
        run(c, &e);
        EXPECT_EQ(e.g64[2], cs.want) << std::hex << cs.a << " " << cs.b;
    }
    // The rotation leaves the bits that wrapped around in its source.
    Compiled c = compile([&] {
        tcg_gen_insn_start(0, 0, 0);
        TCGValueI64 d = tcg_temp_new_i64(), a = tcg_temp_new_i64();
        // The rotation writes to its source, so it works on a copy and the copy is stored to a
        // global afterwards to be looked at.
        tcg_gen_mov_i64(a, h.g64[0]);
        tcg_gen_vec_rotl8i_i64(d, a, 3);
        tcg_gen_mov_i64(h.g64[1], d);
        tcg_gen_mov_i64(h.g64[2], a);
        tcg_gen_exit_tb(nullptr, 0);
    });
    Env e{};
    e.g64[0] = 0x8101f00f00ff1234ull;
    run(c, &e);
    // The top byte 0x81 rotated left by 3 is 0x0c. The three bits that wrapped around are 100 in
    // binary, so the same byte of the source slot holds 0x04 in the next check. The lowest byte,
    // 0x34, becomes 0xa1 and leaves 0x01.
    EXPECT_EQ(e.g64[1], 0x0c08877800ff90a1ull);
    EXPECT_EQ(e.g64[2], 0x0400070000070001ull);
    // 32-bit count modulo 32.
    Compiled c32 = compile([&] {
        tcg_gen_insn_start(0, 0, 0);
        tcg_gen_shl_mod_i32(h.g32[2], h.g32[0], h.g32[1]);
        tcg_gen_exit_tb(nullptr, 0);
    });
    e.g32[0] = 5;
    e.g32[1] = 33;
    run(c32, &e);
    // 33 modulo 32 is 1, and 5 << 1 is 10.
    EXPECT_EQ(e.g32[2], 10u);
}

namespace {

// Records of a translator's own, with out-of-line helpers of the test's own,
// for the three-operand immediate and four-operand expanders. Sizes are
// those of the descriptor; every helper clears the tail as the real ones do.
void tail0(void *d, uint32_t desc)
{
    // Clears the bytes from the operation size up to the maximum size, both decoded from the
    // descriptor. For equal sizes the length is 0 and nothing is written.
    memset((uint8_t *)d + simd_oprsz(desc), 0, simd_maxsz(desc) - simd_oprsz(desc));
}
// Reads the 64-bit word at byte offset i, not at index i. Copying through memcpy avoids demands on
// the pointer's alignment and type.
uint64_t word(const void *p, uint32_t i)
{
    uint64_t v;
    memcpy(&v, (const uint8_t *)p + i, 8);
    return v;
}
void put(void *p, uint32_t i, uint64_t v) { memcpy((uint8_t *)p + i, &v, 8); }

// 3i: d = d + a + b + imm, and a = a ^ b.
void h_3i(void *d, void *a, void *b, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        // Both sources are read into locals before anything is stored, because a is overwritten in
        // the same round.
        uint64_t x = word(a, i), y = word(b, i);
        // The old destination is an input here. The data is signed, and widening it through
        // int64_t makes a negative immediate subtract across the full 64 bits.
        put(d, i, word(d, i) + x + y + (uint64_t)(int64_t)simd_data(desc));
        put(a, i, x ^ y);
    }
    tail0(d, desc);
}
// 4: d = (a & b) | c plus the record's data, and a = a ^ c.
void h_4(void *d, void *a, void *b, void *c, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        uint64_t x = word(a, i), y = word(b, i), z = word(c, i);
        // The data reaches this helper through the descriptor from rec_4, where it is 5; the
        // inline forms i_4 and v_4 have to add the same number.
        put(d, i, ((x & y) | z) + (uint64_t)(int64_t)simd_data(desc));
        put(a, i, x ^ z);
    }
    tail0(d, desc);
}
// 4i: d = a + b + c + imm.
void h_4i(void *d, void *a, void *b, void *c, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        put(d, i, word(a, i) + word(b, i) + word(c, i) + (uint64_t)(int64_t)simd_data(desc));
    }
    tail0(d, desc);
}
// 2i with the immediate as an argument: d = a + k; the data must be k too.
void h_2i(void *d, void *a, uint64_t k, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        // The immediate arrives twice, as an argument and as the descriptor's data. If the two
        // differ, the result is off by one, so a wrong descriptor shows up in the comparison of
        // vectors.
        put(d, i, word(a, i) + k + ((uint64_t)(int64_t)simd_data(desc) != k ? 1 : 0));
    }
    tail0(d, desc);
}
// 5: d = a + b + c + e + data; pointer forms add the word at p.
void h_5(void *d, void *a, void *b, void *c, void *e, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        // The signed data is converted to 64 bits with its sign when it is added to the unsigned
        // words, so no explicit cast is needed for negative values.
        put(d, i, word(a, i) + word(b, i) + word(c, i) + word(e, i) + simd_data(desc));
    }
    tail0(d, desc);
}
void h_2p(void *d, void *a, void *p, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        // P points to a single word that is added to each element; it does not advance with i.
        put(d, i, word(a, i) + word(p, 0) + simd_data(desc));
    }
    tail0(d, desc);
}
void h_3p(void *d, void *a, void *b, void *p, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        put(d, i, word(a, i) + word(b, i) + word(p, 0) + simd_data(desc));
    }
    tail0(d, desc);
}
void h_4p(void *d, void *a, void *b, void *c, void *p, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        put(d, i, word(a, i) + word(b, i) + word(c, i) + word(p, 0) + simd_data(desc));
    }
    tail0(d, desc);
}
void h_5p(void *d, void *a, void *b, void *c, void *e, void *p, uint32_t desc)
{
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        put(d, i, word(a, i) + word(b, i) + word(c, i) + word(e, i) + word(p, 0) +
                      simd_data(desc));
    }
    tail0(d, desc);
}

// Packs the type code for one position of a helper's signature: position 0 is the return type and
// the arguments follow from 1. The masks below have to list the same types in the same order as
// the C functions they describe.
#define TMK(code, n) dh_typemask(dh_typecode_##code, n)
TCGHelperDescriptor info_3i = {(void *)h_3i, "t3i", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(ptr, 3) | TMK(i32, 4), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_4 = {(void *)h_4, "t4", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(ptr, 3) | TMK(ptr, 4) | TMK(i32, 5), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_4i = {(void *)h_4i, "t4i", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(ptr, 3) | TMK(ptr, 4) | TMK(i32, 5), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_2i = {(void *)h_2i, "t2i", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(i64, 3) | TMK(i32, 4), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_5 = {(void *)h_5, "t5", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(ptr, 3) | TMK(ptr, 4) | TMK(ptr, 5) | TMK(i32, 6), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_2p = {(void *)h_2p, "t2p", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(ptr, 3) | TMK(i32, 4), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_3p = {(void *)h_3p, "t3p", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(ptr, 3) | TMK(ptr, 4) | TMK(i32, 5), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_4p = {(void *)h_4p, "t4p", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(ptr, 3) | TMK(ptr, 4) | TMK(ptr, 5) | TMK(i32, 6), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor info_5p = {(void *)h_5p, "t5p", 0, TMK(void, 0) | TMK(ptr, 1) | TMK(ptr, 2) | TMK(ptr, 3) | TMK(ptr, 4) | TMK(ptr, 5) | TMK(ptr, 6) | TMK(i32, 7), CALL_NO_READ_GLOBALS};
#undef TMK

// Emits a call to one of the helpers above. The arguments are copied into a vector because
// tcg_gen_callN takes a plain array of slots; the null stands where a result slot would go, as
// these helpers return nothing.
void call(TCGHelperDescriptor &info, std::initializer_list<TCGValue *> args)
{
    std::vector<TCGValue *> v(args);
    tcg_gen_callN(info.func, &info, nullptr, v.data());
}
TCGValue *P(TCGValuePtr p) { return tcgv_ptr_temp(p); }

// The emitters e_* are what the expanders call to go out of line. Each one passes its slots on in
// the order of the helper's C parameters, with the descriptor last.
void e_3i(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValueI32 desc) { call(info_3i, {P(d), P(a), P(b), tcgv_i32_temp(desc)}); }
void e_4(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c, TCGValueI32 desc) { call(info_4, {P(d), P(a), P(b), P(c), tcgv_i32_temp(desc)}); }
void e_4i(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c, TCGValueI32 desc) { call(info_4i, {P(d), P(a), P(b), P(c), tcgv_i32_temp(desc)}); }
void e_2i(TCGValuePtr d, TCGValuePtr a, TCGValueI64 k, TCGValueI32 desc) { call(info_2i, {P(d), P(a), tcgv_i64_temp(k), tcgv_i32_temp(desc)}); }
void e_5(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c, TCGValuePtr e, TCGValueI32 desc) { call(info_5, {P(d), P(a), P(b), P(c), P(e), tcgv_i32_temp(desc)}); }
void e_2p(TCGValuePtr d, TCGValuePtr a, TCGValuePtr p, TCGValueI32 desc) { call(info_2p, {P(d), P(a), P(p), tcgv_i32_temp(desc)}); }
void e_3p(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr p, TCGValueI32 desc) { call(info_3p, {P(d), P(a), P(b), P(p), tcgv_i32_temp(desc)}); }
void e_4p(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c, TCGValuePtr p, TCGValueI32 desc) { call(info_4p, {P(d), P(a), P(b), P(c), P(p), tcgv_i32_temp(desc)}); }
void e_5p(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c, TCGValuePtr e, TCGValuePtr p, TCGValueI32 desc) { call(info_5p, {P(d), P(a), P(b), P(c), P(e), P(p), tcgv_i32_temp(desc)}); }

// The inline forms of the same functions on 64-bit lanes.
void i_3i(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b, int64_t k)
{
    // D already holds the old destination, so the sum is built up in place. A is changed only at
    // the end, because the first addition needs its old value.
    tcg_gen_add_i64(d, d, a);
    tcg_gen_add_i64(d, d, b);
    tcg_gen_addi_i64(d, d, k);
    tcg_gen_xor_i64(a, a, b);
}
// The vector form has to follow i_3i step by step, including the late change of a, since either of
// them may be used for the same operation.
void v_3i(unsigned vece, TCGValueVec d, TCGValueVec a, TCGValueVec b, int64_t k)
{
    tcg_gen_add_vec(vece, d, d, a);
    tcg_gen_add_vec(vece, d, d, b);
    // The constant is made in the vector type of d, because the same function is used for vectors
    // of different sizes. K is replicated into each element of size vece.
    tcg_gen_add_vec(vece, d, d, tcg_constant_vec_matching(d, vece, k));
    tcg_gen_xor_vec(vece, a, a, b);
}
// Must give what h_4 gives with the record's data, so the 5 here, the 5 in v_4 and the one in
// rec_4 have to change together. The xor with c comes last because the and needs the old a.
void i_4(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b, TCGValueI64 c)
{
    tcg_gen_and_i64(d, a, b);
    tcg_gen_or_i64(d, d, c);
    tcg_gen_addi_i64(d, d, 5);
    tcg_gen_xor_i64(a, a, c);
}
void v_4(unsigned vece, TCGValueVec d, TCGValueVec a, TCGValueVec b, TCGValueVec c)
{
    tcg_gen_and_vec(vece, d, a, b);
    tcg_gen_or_vec(vece, d, d, c);
    tcg_gen_add_vec(vece, d, d, tcg_constant_vec_matching(d, vece, 5));
    tcg_gen_xor_vec(vece, a, a, c);
}
// The inline counterpart of h_4i, with the immediate handed over as a number at emission time. The
// sources are left unchanged.
void i_4i(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b, TCGValueI64 c, int64_t k)
{
    tcg_gen_add_i64(d, a, b);
    tcg_gen_add_i64(d, d, c);
    tcg_gen_addi_i64(d, d, k);
}
void v_4i(unsigned vece, TCGValueVec d, TCGValueVec a, TCGValueVec b, TCGValueVec c, int64_t k)
{
    tcg_gen_add_vec(vece, d, a, b);
    tcg_gen_add_vec(vece, d, d, c);
    tcg_gen_add_vec(vece, d, d, tcg_constant_vec_matching(d, vece, k));
}
void i_2i(TCGValueI64 d, TCGValueI64 a, int64_t k) { tcg_gen_addi_i64(d, a, k); }
void v_2i(unsigned vece, TCGValueVec d, TCGValueVec a, int64_t k)
{
    tcg_gen_add_vec(vece, d, a, tcg_constant_vec_matching(d, vece, k));
}

// A zero-terminated list naming the vector opcode add, which the vector forms use. The and, or and
// xor that some of them also emit are not listed.
const TCGOpcode add_list[] = {INDEX_op_add_vec, (TCGOpcode)0};
// The trailing trues go with what the 3i functions do: they read the old destination and also
// change a, so the expander has to load the one and write back the other. The 3 is the element
// size, 64-bit lanes.
const GVecExpansion3i rec_3i = {i_3i, nullptr, v_3i, e_3i, add_list, 3, false, true, true};
// The 5 is the data for the descriptor and the 3 after it the element size. The final true again
// stands for a source that is written back.
const GVecExpansion4 rec_4 = {i_4, nullptr, v_4, e_4, add_list, 5, 3, false, true};
const GVecExpansion4i rec_4i = {i_4i, nullptr, v_4i, e_4i, add_list, 3, false};
// The ordinary helper is null here, so going out of line takes e_2i, which receives the immediate
// as a 64-bit argument as well as in the descriptor.
const GVecExpansion2i rec_2i = {i_2i, nullptr, v_2i, nullptr, e_2i, add_list, 3, false, false};

// The first four shapes go through a record and may be expanded inline or out of line. The
// remaining five are always a helper call.
enum Shape { S3I, S4, S4I, S2I, S5OOL, S2P, S3P, S4P, S5P, NSHAPES };

}  // namespace

// The expanders of a translator's own records, by every road: host vectors,
// 64-bit integer code and out-of-line calls with the immediate in the
// descriptor; and the single-call forms with four or five operands and an
// extra pointer.
TEST(TcgGvec, ExpandersOfOwnRecords)
{
    harness();
    std::mt19937_64 rng(7);
    for (unsigned host : host_variants()) {
        for (int shape = 0; shape < NSHAPES; shape++) {
            for (auto &sz : kSizes) {
                uint32_t oprsz = sz[0], maxsz = sz[1];
                // The arithmetic shift leaves a signed number from -524288 to 524287. It has to
                // fit the data field of the descriptor, which starts at bit 10 and so has 22 bits.
                int32_t k = (int32_t)rng() >> 12;
                uint32_t d = offsetof(Env, gv[0]), a = offsetof(Env, gv[1]),
                         b = offsetof(Env, gv[2]), c = offsetof(Env, vec),
                         e = offsetof(Env, mem), p = offsetof(Env, g64[7]);
                Program prog;
                Compiled code = compile_for_host(host, [&] {
                    tcg_gen_insn_start(0, 0, 0);
                    TCGValuePtr ptr = tcg_temp_new_ptr();
                    // Forms the address of the global g64[7] in the state, the word that the
                    // pointer helpers add to each element.
                    tcg_gen_addi_i64((TCGValueI64)ptr, (TCGValueI64)tcg_env, p);
                    switch (shape) {
                    case S3I: tcg_gen_gvec_3i(d, a, b, oprsz, maxsz, k, &rec_3i); break;
                    case S4: tcg_gen_gvec_4(d, a, b, c, oprsz, maxsz, &rec_4); break;
                    case S4I: tcg_gen_gvec_4i(d, a, b, c, oprsz, maxsz, k, &rec_4i); break;
                    case S2I: tcg_gen_gvec_2i(d, a, oprsz, maxsz, k, &rec_2i); break;
                    case S5OOL: tcg_gen_gvec_5_ool(d, a, b, c, e, oprsz, maxsz, k, e_5); break;
                    case S2P: tcg_gen_gvec_2_ptr(d, a, ptr, oprsz, maxsz, k, e_2p); break;
                    case S3P: tcg_gen_gvec_3_ptr(d, a, b, ptr, oprsz, maxsz, k, e_3p); break;
                    case S4P: tcg_gen_gvec_4_ptr(d, a, b, c, ptr, oprsz, maxsz, k, e_4p); break;
                    default: tcg_gen_gvec_5_ptr(d, a, b, c, e, ptr, oprsz, maxsz, k, e_5p); break;
                    }
                    tcg_temp_free_ptr(ptr);
                    tcg_gen_exit_tb(nullptr, 0);
                }, true, &prog);
                ASSERT_NE(code.code, nullptr);
                Env in{};
                fill_vectors(in, rng);
                for (auto &row : in.vec) {
                    for (auto &byte : row) {
                        byte = (uint8_t)rng();
                    }
                }
                for (auto &byte : in.mem) {
                    byte = (uint8_t)rng();
                }
                in.g64[7] = rng();
                Env want = in, got = in, interp = in;
                // The sign is extended to 64 bits, as the helpers and the inline forms do, so that
                // negative immediates agree.
                uint64_t kk = (uint64_t)(int64_t)k, pw = in.g64[7];
                for (uint32_t i = 0; i < oprsz; i += 8) {
                    uint64_t x = word(in.gv[1], i), y = word(in.gv[2], i), z = word(in.vec, i),
                             q = word(in.mem, i), r;
                    switch (shape) {
                    // The old destination is read from in, which is still unchanged, and the
                    // second result, x ^ y, is expected in the row of a.
                    case S3I: r = word(in.gv[0], i) + x + y + kk; put(want.gv[1], i, x ^ y); break;
                    // Uses the record's constant 5 rather than kk, because this expander takes no
                    // immediate.
                    case S4: r = ((x & y) | z) + 5; put(want.gv[1], i, x ^ z); break;
                    case S4I: r = x + y + z + kk; break;
                    case S2I: r = x + kk; break;
                    case S5OOL: r = x + y + z + q + kk; break;
                    case S2P: r = x + pw + kk; break;
                    case S3P: r = x + y + pw + kk; break;
                    case S4P: r = x + y + z + pw + kk; break;
                    default: r = x + y + z + q + pw + kk; break;
                    }
                    put(want.gv[0], i, r);
                }
                // Only the destination has a tail to clear. In the shapes that also write a, its
                // bytes past oprsz must stay as they were, and they do in want because it began as
                // a copy. For sizes 32 and 256 this clears 224 bytes.
                memset(want.gv[0] + oprsz, 0, maxsz - oprsz);
                run(code, &got);
                interpret(prog, &interp);
                std::string what = "shape " + std::to_string(shape) + " size " +
                                   std::to_string(oprsz) + "/" + std::to_string(maxsz) +
                                   " host " + std::to_string(host);
                // Comparing all of gv checks the written-back source, the tail and the rows that
                // must not change in one step.
                ASSERT_EQ(0, memcmp(want.gv, got.gv, sizeof(want.gv))) << what;
                ASSERT_EQ(0, memcmp(want.gv, interp.gv, sizeof(want.gv))) << what;
            }
        }
    }
}

// The out-of-line helpers at their edges, each called through its emitter:
// every element of a holds A and of b holds B; every element of the result
// must be WANT, and the tail from 16 to 32 bytes zero.
TEST(TcgGvec, HelperExamples)
{
    Harness &h = harness();
    struct Case {
        const char *name;
        unsigned vece;
        uint64_t a, b, want;
        std::function<void(uint32_t, uint32_t, uint32_t, uint32_t)> emit;  // d, a, b, desc data
    };
    // Wraps a helper with two vector sources into an emitter with operation size 16 and maximum
    // 32. The function pointer is captured by value, since the emitter is called after this lambda
    // has returned.
    auto g3 = [](GVecGen3Fn *fn) {
        return [fn](uint32_t d, uint32_t a, uint32_t b, uint32_t) {
            tcg_gen_gvec_3_ool(d, a, b, 16, 32, 0, fn);
        };
    };
    // For one source and descriptor data: the data is the count for the shifts and rotations, and
    // 0 where the helper has no use for one.
    auto g2 = [](GVecGen2Fn *fn, int32_t data) {
        return [fn, data](uint32_t d, uint32_t a, uint32_t, uint32_t) {
            tcg_gen_gvec_2_ool(d, a, 16, 32, data, fn);
        };
    };
    // For a vector and a scalar. The scalar slot is the global g64[8], which stays 0 because the
    // state is zero-initialized and nothing sets it. Data 1 asks the compare helpers for the
    // inverted result.
    auto g2s = [&h](GVecGen2iFn *fn, int32_t data) {
        return [fn, data, &h](uint32_t d, uint32_t a, uint32_t, uint32_t) {
            tcg_gen_gvec_2i_ool(d, a, h.g64[8], 16, 32, data, fn);
        };
    };
    // Counts of the width or more are reduced: 0x41 shifted left by 9 in 8 bits shifts by 1 and
    // gives 0x82, and 0x8000 shifted right arithmetically by 17 in 16 bits gives 0xc000. In the
    // inverted compare, 5 < 0 is false, so the element becomes all ones.
    const Case cases[] = {
        {"add8", 0, 0x80, 0x81, 0x01, g3(gen_helper_gvec_add8)},
        {"abs8", 0, 0x80, 0, 0x80, g2(gen_helper_gvec_abs8, 0)},
        {"neg16", 1, 0x8000, 0, 0x8000, g2(gen_helper_gvec_neg16, 0)},
        {"ssadd8 up", 0, 100, 100, 127, g3(gen_helper_gvec_ssadd8)},
        {"ssadd8 down", 0, (uint8_t)-100, (uint8_t)-100, 0x80, g3(gen_helper_gvec_ssadd8)},
        {"usadd8", 0, 200, 100, 255, g3(gen_helper_gvec_usadd8)},
        {"ussub16", 1, 1, 2, 0, g3(gen_helper_gvec_ussub16)},
        {"ssadd32", 2, 0x7fffffff, 1, 0x7fffffff, g3(gen_helper_gvec_ssadd32)},
        {"sssub64", 3, 1ull << 63, 1, 1ull << 63, g3(gen_helper_gvec_sssub64)},
        {"shl8v", 0, 0x41, 9, 0x82, g3(gen_helper_gvec_shl8v)},
        {"sar16v", 1, 0x8000, 17, 0xc000, g3(gen_helper_gvec_sar16v)},
        {"rotr16v", 1, 0x0003, 17, 0x8001, g3(gen_helper_gvec_rotr16v)},
        {"rotl64v", 3, 0x8000000000000001ull, 65, 3, g3(gen_helper_gvec_rotl64v)},
        {"rotl8i by 8", 0, 0x5a, 0, 0x5a, g2(gen_helper_gvec_rotl8i, 8)},
        {"rotl32i by 33", 2, 0x80000001u, 0, 3, g2(gen_helper_gvec_rotl32i, 33)},
        {"sar8i", 0, 0x80, 0, 0xf0, g2(gen_helper_gvec_sar8i, 3)},
        // Scalar compares: the scalar (global 8) is 0 below.
        {"lts32 inverted", 2, 5, 0, 0xffffffffu, g2s(gen_helper_gvec_lts32, 1)},
        {"lts32 inverted negative", 2, 0xfffffffbu, 0, 0, g2s(gen_helper_gvec_lts32, 1)},
        {"leus8", 0, 0, 0, 0xff, g2s(gen_helper_gvec_leus8, 0)},
        {"eqs16 inverted", 1, 0, 0, 0, g2s(gen_helper_gvec_eqs16, 1)},
        {"muls16", 1, 0x1234, 0, 0, g2s(gen_helper_gvec_muls16, 0)},
        {"orc", 3, 0x00ff, 0x0f0f, 0xfffffffffffff0ffull, g3(gen_helper_gvec_orc)},
        {"nand", 3, 0x00ff, 0x0f0f, 0xfffffffffffffff0ull, g3(gen_helper_gvec_nand)},
        {"nor", 3, 0x00ff, 0x0f0f, 0xfffffffffffff000ull, g3(gen_helper_gvec_nor)},
        {"eqv", 3, 0x00ff, 0x0f0f, 0xfffffffffffff00full, g3(gen_helper_gvec_eqv)},
        {"dup16", 1, 0, 0, 0x2345, [&h](uint32_t d, uint32_t, uint32_t, uint32_t) {
             TCGValuePtr p = tcg_temp_new_ptr();
             tcg_gen_addi_i64((TCGValueI64)p, (TCGValueI64)tcg_env, d);
             // Calls the helper directly with a descriptor built by hand for 16 of 32 bytes. The
             // value 0x12345 is wider than the element, and only its low 16 bits, 0x2345, may
             // appear.
             gen_helper_gvec_dup16(p, tcg_constant_i32((int32_t)simd_desc(16, 32, 0)),
                                   tcg_constant_i32(0x12345));
             tcg_temp_free_ptr(p);
         }},
        {"bitsel ones", 3, ~0ull, 0x1234, 0x1234, [](uint32_t d, uint32_t a, uint32_t b, uint32_t) {
             // The third vector comes from vec, filled with 0x55 below. A selector of all ones
             // must give b, and the next case, with a selector of zeros, must give the 0x55
             // pattern.
             tcg_gen_gvec_4_ool(d, a, b, offsetof(Env, vec), 16, 32, 0, gen_helper_gvec_bitsel);
         }},
        {"bitsel zeros", 3, 0, 0x1234, 0x5555555555555555ull,
         [](uint32_t d, uint32_t a, uint32_t b, uint32_t) {
             tcg_gen_gvec_4_ool(d, a, b, offsetof(Env, vec), 16, 32, 0, gen_helper_gvec_bitsel);
         }},
    };
    for (const Case &cs : cases) {
        uint32_t d = offsetof(Env, gv[0]), a = offsetof(Env, gv[1]), b = offsetof(Env, gv[2]);
        Compiled c = compile([&] {
            tcg_gen_insn_start(0, 0, 0);
            cs.emit(d, a, b, 0);
            tcg_gen_exit_tb(nullptr, 0);
        });
        Env e{};
        // A fill that is not zero makes it visible both that the tail was cleared and that nothing
        // past byte 32 was written.
        memset(e.gv[0], 0xcc, sizeof(e.gv[0]));
        memset(e.vec, 0x55, sizeof(e.vec));
        // Fills 32 bytes of the sources although the operation covers 16. A helper that ran on
        // past its operation size would compute from these values instead of leaving zeros, which
        // in many of the cases shows in the tail check.
        for (unsigned i = 0; i < (32u >> cs.vece); i++) {
            set_lane(e.gv[1], cs.vece, i, cs.a);
            set_lane(e.gv[2], cs.vece, i, cs.b);
        }
        run(c, &e);
        for (unsigned i = 0; i < (16u >> cs.vece); i++) {
            ASSERT_EQ(lane(e.gv[0], cs.vece, i), cs.want) << cs.name << " element " << i;
        }
        for (unsigned i = 16; i < 32; i++) {
            ASSERT_EQ(e.gv[0][i], 0) << cs.name << " tail byte " << i;
        }
        // The first byte past the maximum size must keep its fill.
        ASSERT_EQ(e.gv[0][32], 0xcc) << cs.name;
    }
}

namespace {

// What an expansion emitted, read from the op stream before optimization.
struct Road {
    std::vector<std::string> calls;  // helper names, in order
    std::vector<int64_t> descs;      // their last argument when constant, else -1
    // Counts the ops whose definition carries the vector flag. Zero means that the expansion took
    // integer code or a call.
    int vector_ops = 0;
    std::map<std::string, int> ops;  // other ops by name and width ("and_i64")
};

// Compiles the emitted code under the given host features but never runs it, and sorts the
// recorded ops into calls, vector ops and the rest. The ops that open and close the block are
// counted with the rest as well, which does no harm when two roads are compared.
Road road_of(unsigned host, const std::function<void()> &emit)
{
    Program prog;
    compile_for_host(host, [&] {
        tcg_gen_insn_start(0, 0, 0);
        emit();
        tcg_gen_exit_tb(nullptr, 0);
    }, true, &prog);
    Road r;
    for (const IOp &o : prog.ops) {
        if (o.opc == INDEX_op_call) {
            // A call op lists its outputs, its inputs, the function and then the descriptor
            // record. With no output and four inputs, the last input is args[3], the function
            // args[4] and the record args[5].
            int nout = o.param2, nin = o.param1;
            auto *info = (const TCGHelperDescriptor *)(uintptr_t)o.args[nout + nin + 1];
            r.calls.push_back(info->name);
            auto k = prog.consts.find((const void *)(uintptr_t)o.args[nout + nin - 1]);
            // The cast to 32 unsigned bits keeps a constant descriptor from coming out negative,
            // so -1 can only mean that the argument was not a constant.
            r.descs.push_back(k == prog.consts.end() ? -1 : (int64_t)(uint32_t)k->second);
        } else if (tcg_op_defs[o.opc].flags & OPF_VECTOR) {
            r.vector_ops++;
        } else {
            r.ops[std::string(tcg_op_defs[o.opc].name) +
                  (o.type == TCG_TYPE_I64 ? "_i64" : "_i32")]++;
        }
    }
    return r;
}

}  // namespace

// Which road an expansion takes: host vectors, integer code or one helper
// call, and what it passes to the helper.
TEST(TcgGvec, ExpansionRoads)
{
    Harness &h = harness();
    // The names rely on the order of host_variants(). The first entry is the machine's own feature
    // set, so the checks below that expect vector ops rest on the machine having the features in
    // question.
    unsigned avx2 = host_variants()[0], avx1 = host_variants()[1], none = host_variants()[2];
    uint32_t d = offsetof(Env, gv[0]), a = offsetof(Env, gv[1]), b = offsetof(Env, gv[2]);

    // Greater-than goes to the less-than helper with the sources swapped.
    Road r = road_of(none, [&] { tcg_gen_gvec_cmp(TCG_COND_GT, 2, d, a, b, 64, 64); });
    EXPECT_EQ(r.calls, std::vector<std::string>{"gvec_lt32"});
    // Sizes 64 and 64 without data: 64 / 8 - 1 = 7 and code 2 in bits 8 and 9 give 0x207.
    EXPECT_EQ(r.descs, std::vector<int64_t>{0x207});
    // Not-equal with a scalar is the equal helper with the invert bit.
    r = road_of(none, [&] { tcg_gen_gvec_cmps(TCG_COND_NE, 0, d, a, h.g64[1], 64, 64); });
    EXPECT_EQ(r.calls, std::vector<std::string>{"gvec_eqs8"});
    // The same sizes with data 1, the invert bit: 0x207 | 1 << 10 = 0x607.
    EXPECT_EQ(r.descs, std::vector<int64_t>{0x607});
    // Signed saturation has no integer method.
    r = road_of(none, [&] { tcg_gen_gvec_ssadd(0, d, a, b, 16, 16); });
    EXPECT_EQ(r.calls, std::vector<std::string>{"gvec_ssadd8"});
    // 64-bit compares prefer integer code to a 64-bit vector.
    r = road_of(avx1, [&] { tcg_gen_gvec_cmp(TCG_COND_EQ, 3, d, a, b, 8, 8); });
    // Eight bytes hold a single 64-bit element, so one conditional set that yields all ones or
    // zero does the whole compare without a call.
    EXPECT_EQ(r.vector_ops, 0);
    EXPECT_EQ(r.ops["negsetcond_i64"], 1);
    EXPECT_TRUE(r.calls.empty());
    // Bit select does not: 8 bytes are one 64-bit vector chunk.
    r = road_of(avx1, [&] { tcg_gen_gvec_bitsel(0, d, a, b, offsetof(Env, vec), 8, 8); });
    EXPECT_GT(r.vector_ops, 0);
    EXPECT_TRUE(r.calls.empty());
    // A shift by a count slot out of line builds its descriptor at run time.
    r = road_of(none, [&] { tcg_gen_gvec_shrs(1, d, a, h.g32[1], 16, 16); });
    EXPECT_EQ(r.calls, std::vector<std::string>{"gvec_shr16i"});
    // The count is known only at run time, so the descriptor is not a constant. The shift moves
    // the count up to the data field, and the or adds the sizes.
    EXPECT_EQ(r.descs, std::vector<int64_t>{-1});
    EXPECT_EQ(r.ops["shl_i32"], 1);
    EXPECT_EQ(r.ops["or_i32"], 1);
    // Bitwise immediates run on 64-bit words of the replicated pattern.
    r = road_of(none, [&] { tcg_gen_gvec_andi(1, d, a, 0x1234, 16, 16); });
    // 16 bytes are two 64-bit words, and one and with 0x1234123412341234 treats four 16-bit
    // elements at a time.
    EXPECT_EQ(r.ops["and_i64"], 2);
    EXPECT_TRUE(r.calls.empty());
    // Shifts by a vector of 8-bit counts have no integer method; 32-bit ones do.
    r = road_of(none, [&] { tcg_gen_gvec_shlv(0, d, a, b, 16, 16); });
    EXPECT_EQ(r.calls, std::vector<std::string>{"gvec_shl8v"});
    r = road_of(none, [&] { tcg_gen_gvec_shlv(2, d, a, b, 16, 16); });
    EXPECT_TRUE(r.calls.empty());
    // 16 bytes hold four 32-bit elements, and each is shifted by its own count.
    EXPECT_EQ(r.ops["shl_i32"], 4);
    // With AVX2 and 32-bit elements the host shifts by a vector itself.
    r = road_of(avx2, [&] { tcg_gen_gvec_sarv(2, d, a, b, 32, 32); });
    EXPECT_TRUE(r.calls.empty());
    EXPECT_GT(r.vector_ops, 0);
    // Equal sources: a constant fill or the complement, no operation.
    r = road_of(none, [&] { tcg_gen_gvec_orc(0, d, a, a, 16, 32); });
    // A | ~a is all ones, so the source is not even loaded. The four stores are two words of ones
    // for the 16 bytes of the operation and two words of zeros for the tail up to 32.
    EXPECT_EQ(r.ops["st_i64"], 4);
    EXPECT_EQ(r.ops["ld_i64"], 0);
    r = road_of(none, [&] { tcg_gen_gvec_nand(0, d, a, a, 16, 16); });
    // ~(a & a) is ~a, which takes one complement for each of the two 64-bit words.
    EXPECT_EQ(r.ops["not_i64"], 2);
    // A rotation right is the rotation left by the complementary count.
    Road r1 = road_of(none, [&] { tcg_gen_gvec_rotri(0, d, a, 3, 16, 16); });
    Road r2 = road_of(none, [&] { tcg_gen_gvec_rotli(0, d, a, 5, 16, 16); });
    // In 8-bit elements a rotation right by 3 is one left by 8 - 3 = 5. The maps compare the kinds
    // and numbers of ops, not the constants in them.
    EXPECT_EQ(r1.ops, r2.ops);
    // Without a descriptor helper, a record's immediate travels both as the
    // 64-bit argument and as data: covered by ExpandersOfOwnRecords.
    // Multiplication by a scalar out of line.
    r = road_of(none, [&] { tcg_gen_gvec_muli(1, d, a, 3, 64, 64); });
    EXPECT_EQ(r.calls, std::vector<std::string>{"gvec_muls16"});
    // The descriptor carries sizes only. The factor 3 is not in its data field, which would have
    // made it 0xe07.
    EXPECT_EQ(r.descs, std::vector<int64_t>{0x207});
}
