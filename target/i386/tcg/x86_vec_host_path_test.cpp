// The translator's host-register paths for SSE: packed add, subtract,
// multiply and divide on the host unit against the run-time helper (the
// same guest code translated with the host path and without it, in every
// MXCSR rounding, FTZ/DAZ and mask setting, with precision raised before
// or not, over zeros, denormals, the smallest normals, the largest finite
// values, infinities, quiet and signalling NaNs, exact and inexact results,
// overflow, underflow and division by zero), and 16-byte loads and stores
// straight between guest memory and host vector registers against the host
// (page-crossing, aligned and misaligned, 32-byte halves) and at the end of
// RAM, where the access faults and leaves memory and registers as they were.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/vec-helper.h"
#include "target/i386/tcg/x86_test_machine.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };

// ---------------------------------------------------------------------------
// Arithmetic.

struct ArithOp {
    const char *name;
    uint8_t opcode;  // 0F xx
    bool f64;
    uint8_t prefix;  // 66, F3, F2 or none
    bool scalar() const { return prefix == 0xf3 || prefix == 0xf2; }
    // The pp field of a VEX prefix.
    uint8_t pp() const { return prefix == 0x66 ? 1 : prefix == 0xf3 ? 2 : prefix == 0xf2 ? 3 : 0; }
};

const ArithOp kArith[] = {
    {"addps", 0x58, false, 0},    {"subps", 0x5c, false, 0},    {"mulps", 0x59, false, 0},
    {"divps", 0x5e, false, 0},    {"addpd", 0x58, true, 0x66},  {"subpd", 0x5c, true, 0x66},
    {"mulpd", 0x59, true, 0x66},  {"divpd", 0x5e, true, 0x66},  {"addss", 0x58, false, 0xf3},
    {"subss", 0x5c, false, 0xf3}, {"mulss", 0x59, false, 0xf3}, {"divss", 0x5e, false, 0xf3},
    {"addsd", 0x58, true, 0xf2},  {"subsd", 0x5c, true, 0xf2},  {"mulsd", 0x59, true, 0xf2},
    {"divsd", 0x5e, true, 0xf2},
};

std::vector<uint64_t> operands(bool f64)
{
    std::vector<uint64_t> v;
    if (f64) {
        v = {0, 0x8000000000000000ull, 1, 0x000fffffffffffffull, 0x8000000000000123ull,
             0x0010000000000000ull, 0x0010000000000001ull, 0x06d0000000000000ull,
             0x86f0000000000000ull, 0x3ff0000000000000ull, 0xbff0000000000000ull,
             0x4008000000000000ull, 0x3fd5555555555555ull, 0x4000000000000000ull,
             0x3fe0000000000000ull, 0x43300000000000ffull, 0x3cb0000000000000ull,
             0x7fefffffffffffffull, 0xffefffffffffffffull, 0x7fe0000000000000ull,
             0x0020000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
             0x7ff8000000000000ull, 0xfff8000000000123ull, 0x7ff0000000000001ull,
             0x7ff4000000000000ull};
    } else {
        v = {0, 0x80000000u, 1, 0x007fffffu, 0x80000123u, 0x00800000u, 0x00800001u,
             0x19800000u, 0x9a800000u, 0x3f800000u, 0xbf800000u, 0x40400000u, 0x3eaaaaabu,
             0x40000000u, 0x3f000000u, 0x4b0000ffu, 0x34000000u, 0x7f7fffffu, 0xff7fffffu,
             0x7f000000u, 0x01000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00123u,
             0x7f800001u, 0x7fa00000u};
    }
    std::mt19937_64 rng(11);
    for (int i = 0; i < 24; i++) {
        uint64_t x = rng();
        v.push_back(f64 ? x : (uint32_t)x);
    }
    // Small integers: exact sums and products, as in matrix kernels.
    for (int i = -3; i <= 3; i++) {
        double d = i * 5.0;
        float f = (float)d;
        uint64_t bits = 0;
        if (f64) {
            memcpy(&bits, &d, 8);
        } else {
            uint32_t b32;
            memcpy(&b32, &f, 4);
            bits = b32;
        }
        v.push_back(bits);
    }
    return v;
}

// One record per vector pair: A, B, then the results of OP xmm, xmm; OP
// xmm, m128 (m32 or m64 for the scalar forms); VEX OP xmm, xmm, xmm; then
// MXCSR after them; at 96 the result of VEX.256 OP ymm, ymm, ymm over
// (A, B) and (B, the next record's A), with MXCSR after that operation
// alone at 84.
constexpr int kRecord = 128;
constexpr uint64_t kArithData = kDataAddr + 0x40;

void put(uint8_t *p, const std::vector<uint64_t> &lanes, bool f64)
{
    for (size_t i = 0; i < lanes.size(); i++) {
        if (f64) {
            memcpy(p + 8 * i, &lanes[i], 8);
        } else {
            uint32_t x = (uint32_t)lanes[i];
            memcpy(p + 4 * i, &x, 4);
        }
    }
}

// The loop over COUNT records at RDI, MXCSR from [RSI] before each. VEX
// adds the VEX.128 form; WIDE the VEX.256 form of the packed operations.
std::vector<uint8_t> arith_code(const ArithOp &op, bool vex, bool wide = false)
{
    std::vector<uint8_t> c;
    auto add = [&](std::initializer_list<uint8_t> b) { c.insert(c.end(), b); };
    auto prefix = [&]() {
        if (op.prefix) {
            c.push_back(op.prefix);
        }
    };
    size_t loop = c.size();
    add({0x0f, 0xae, 0x16});                        // ldmxcsr [rsi]
    if (wide) {
        add({0xc5, 0xfd, 0x10, 0x27});              // vmovupd ymm4, [rdi]
        add({0xc5, 0xf9, 0x10, 0x6f, 0x10});        // vmovupd xmm5, [rdi+16]
        // vinsertf128 ymm5, ymm5, [rdi+kRecord], 1
        add({0xc4, 0xe3, 0x55, 0x18, 0xaf, kRecord, 0, 0, 0, 0x01});
        // vOP ymm6, ymm4, ymm5: A op B, B op the next record's A
        add({0xc5, (uint8_t)(0xdc | op.pp()), op.opcode, 0xf5});
        add({0xc5, 0xfd, 0x11, 0x77, 0x60});        // vmovupd [rdi+96], ymm6
        add({0x0f, 0xae, 0x5f, 0x54});              // stmxcsr [rdi+84]
        add({0x0f, 0xae, 0x16});                    // ldmxcsr [rsi]
    }
    add({0x66, 0x0f, 0x10, 0x07});                  // movupd xmm0, [rdi]
    add({0x66, 0x0f, 0x10, 0x4f, 0x10});            // movupd xmm1, [rdi+16]
    if (vex) {
        // vOP xmm3, xmm0, xmm1
        add({0xc5, (uint8_t)(0xf8 | op.pp()), op.opcode, 0xd9});
    }
    prefix();
    add({0x0f, op.opcode, 0xc1});                   // OP xmm0, xmm1
    add({0x66, 0x0f, 0x10, 0x17});                  // movupd xmm2, [rdi]
    prefix();
    add({0x0f, op.opcode, 0x57, 0x10});             // OP xmm2, [rdi+16]
    add({0x66, 0x0f, 0x11, 0x47, 0x20});            // movupd [rdi+32], xmm0
    add({0x66, 0x0f, 0x11, 0x57, 0x30});            // movupd [rdi+48], xmm2
    if (vex) {
        add({0x66, 0x0f, 0x11, 0x5f, 0x40});        // movupd [rdi+64], xmm3
    }
    add({0x0f, 0xae, 0x5f, 0x50});                  // stmxcsr [rdi+80]
    add({0x48, 0x81, 0xc7, kRecord, 0, 0, 0});      // add rdi, kRecord
    add({0xff, 0xc9});                              // dec ecx
    int8_t back = (int8_t)(loop - (c.size() + 2));
    add({0x75, (uint8_t)back});                     // jnz loop
    return c;
}

bool host_avx()
{
    static const bool avx = host_has_avx_state();
    return avx;
}

struct ArithRun {
    RunResult res;
    std::vector<uint8_t> mem;
};

ArithRun run_arith(X86TestMachine &m, const std::vector<uint8_t> &code, const uint8_t *records,
                   size_t n, uint32_t mxcsr, bool host_path)
{
    uint8_t *d = m.ram + (kDataAddr - kRamBase);
    memcpy(d, &mxcsr, 4);
    memcpy(m.ram + (kArithData - kRamBase), records, n * kRecord);
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RSI] = kDataAddr;
    in.r[RDI] = kArithData;
    in.r[RCX] = n;
    in.flags = 2;
    vec_host_fp_arith = host_path;
    ArithRun out;
    out.res = m.run_translated(code, in);
    vec_host_fp_arith = true;
    out.mem.assign(m.ram + (kArithData - kRamBase), m.ram + (kArithData - kRamBase) + n * kRecord);
    return out;
}

TEST(VecHostArith, MatchesTheHelperInEveryMode)
{
    X86TestMachine &m = X86TestMachine::get();
    int runs = 0;
    for (const ArithOp &op : kArith) {
        std::vector<uint64_t> vals = operands(op.f64);
        int lanes = op.f64 ? 2 : 4;
        // Every ordered pair, lane after lane, so that vectors mix lanes the
        // host path takes with lanes that send it to the helper; then
        // vectors of small integers and normal values alone.
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        for (uint64_t a : vals) {
            for (uint64_t b : vals) {
                pairs.push_back({a, b});
            }
        }
        size_t tail = vals.size() - 7;
        for (size_t i = 0; i < 7 * 7; i++) {
            for (int k = 0; k < lanes; k++) {
                pairs.push_back({vals[tail + (i + k) % 7], vals[tail + (i / 7 + 2 * k + 1) % 7]});
            }
        }
        size_t n = (pairs.size() + lanes - 1) / lanes;
        std::vector<uint8_t> records(n * kRecord, 0);
        for (size_t r = 0; r < n; r++) {
            std::vector<uint64_t> a, b;
            for (int k = 0; k < lanes; k++) {
                const auto &p = pairs[(r * lanes + k) % pairs.size()];
                a.push_back(p.first);
                b.push_back(p.second);
            }
            put(&records[r * kRecord], a, op.f64);
            put(&records[r * kRecord + 16], b, op.f64);
        }
        ASSERT_LE(kArithData + n * kRecord, kStackTop - 0x1000);
        // Legacy forms, VEX.128 beside them and, for packed operations,
        // VEX.256 as well.
        int forms = !host_avx() ? 1 : op.scalar() ? 2 : 3;
        for (int vex = 0; vex < forms; vex++) {
            std::vector<uint8_t> code = arith_code(op, vex >= 1, vex == 2);
            for (int rc = 0; rc < 4; rc++) {
                for (int fd = 0; fd < 4; fd++) {
                    // Every exception masked, invalid unmasked (the helper
                    // raises the fault), precision raised before.
                    for (int masks = 0; masks < 3; masks++) {
                        uint32_t mxcsr = (uint32_t)rc << 13 | (fd & 1 ? 0x8000u : 0u) |
                                         (fd & 2 ? 0x40u : 0u);
                        mxcsr |= masks == 1 ? 0x1f00u : 0x1f80u;
                        mxcsr |= masks == 2 ? 0x20u : 0u;
                        ArithRun host = run_arith(m, code, records.data(), n, mxcsr, true);
                        ArithRun soft = run_arith(m, code, records.data(), n, mxcsr, false);
                        std::string what = std::string(op.name) +
                                           (vex == 2 ? " vex256" : vex ? " vex" : "") +
                                           " mxcsr " + std::to_string(mxcsr);
                        ASSERT_EQ(host.res.vector, soft.res.vector) << what;
                        ASSERT_EQ(host.res.eip, soft.res.eip) << what;
                        ASSERT_EQ(host.res.regs.r[RDI], soft.res.regs.r[RDI]) << what;
                        for (size_t r = 0; r < n; r++) {
                            ASSERT_EQ(memcmp(&host.mem[r * kRecord], &soft.mem[r * kRecord],
                                             kRecord),
                                      0)
                                << what << " record " << r;
                        }
                        if (masks != 1) {
                            // Nothing unmasked that any operand raises: the
                            // loop runs to its end.
                            ASSERT_EQ(host.res.vector, 6) << what;
                            ASSERT_EQ(host.res.regs.r[RDI], kArithData + n * kRecord) << what;
                        }
                        runs++;
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 0);
}

// In the reset mode the host path gives what the host's own instructions
// give for operands that raise nothing but precision (the case it keeps).
TEST(VecHostArith, AgreesWithTheHostOnNormalOperands)
{
    X86TestMachine &m = X86TestMachine::get();
    for (const ArithOp &op : kArith) {
        std::vector<uint64_t> vals = operands(op.f64);
        int lanes = op.f64 ? 2 : 4;
        size_t first = 9, count = vals.size() - first;  // +-1 onwards: no denormals
        std::vector<uint8_t> records;
        for (size_t i = 0; i < count; i++) {
            for (size_t j = 0; j < count; j++) {
                std::vector<uint64_t> a(lanes, vals[first + i]), b(lanes, vals[first + j]);
                uint64_t bits = a[0] >> (op.f64 ? 52 : 23);
                uint64_t bbits = b[0] >> (op.f64 ? 52 : 23);
                uint64_t emax = op.f64 ? 0x7ff : 0xff;
                if ((bits & emax) == emax || (bbits & emax) == emax) {
                    continue;  // infinities and NaNs raise invalid in some pairs
                }
                uint8_t rec[kRecord] = {};
                put(rec, a, op.f64);
                put(rec + 16, b, op.f64);
                records.insert(records.end(), rec, rec + kRecord);
            }
        }
        size_t n = records.size() / kRecord;
        std::vector<uint8_t> code = arith_code(op, false);
        ArithRun tr = run_arith(m, code, records.data(), n, 0x1f80, true);
        ASSERT_EQ(tr.res.vector, 6) << op.name;
        RegState in = {};
        in.r[RSP] = kStackTop;
        in.r[RSI] = kDataAddr;
        in.r[RDI] = kArithData;
        in.r[RCX] = n;
        in.flags = 2;
        uint32_t mxcsr = 0x1f80;
        memcpy(m.ram + (kDataAddr - kRamBase), &mxcsr, 4);
        memcpy(m.ram + (kArithData - kRamBase), records.data(), records.size());
        RunResult nat = m.run_native(code, in);
        ASSERT_EQ(nat.vector, -1) << op.name;
        const uint8_t *hm = m.ram + (kArithData - kRamBase);
        for (size_t r = 0; r < n; r++) {
            // Overflow and underflow flags are the helper's business: compare
            // the results, and MXCSR where the host raised at most precision.
            uint32_t hx;
            memcpy(&hx, hm + r * kRecord + 80, 4);
            ASSERT_EQ(memcmp(&tr.mem[r * kRecord], hm + r * kRecord, 64), 0)
                << op.name << " record " << r;
            if (!(hx & 0x1f)) {
                ASSERT_EQ(memcmp(&tr.mem[r * kRecord + 80], hm + r * kRecord + 80, 4), 0)
                    << op.name << " record " << r;
            }
        }
    }
}

// One packed operation in the middle of a block whose other values live in
// host registers: GPRs changed just before it and read after it, vector
// registers computed before it and used after it. Whichever way the
// operation goes (the host unit, the filter for zero lanes, the helper
// called from inside the op in any MXCSR mode), every other register comes
// out as the helper-only translation and the host leave it.
struct KeepCase {
    const char *name;
    int op;  // index into kArith
    uint64_t a[2], b[2];  // xmm0 and xmm1 (two doubles or two pairs of singles)
    uint32_t mxcsr;
};

const KeepCase kKeep[] = {
    {"addpd_normal", 4, {0x3ff8000000000000ull, 0x4000000000000000ull},
     {0x3ff0000000000000ull, 0xc008000000000000ull}, 0x1f80},
    {"addpd_zero_lanes", 4, {0, 0x8000000000000000ull}, {0x4014000000000000ull, 0}, 0x1f80},
    {"addpd_cancels_to_zero", 4, {0x4014000000000000ull, 0x3ff0000000000001ull},
     {0xc014000000000000ull, 0xbff0000000000001ull}, 0x1f80},
    {"addpd_denormal_beside_zero", 4, {0, 0x3ff0000000000000ull}, {0x0000000000000001ull, 0},
     0x1f80},
    {"addpd_denormals_cancel", 4, {0x000fffffffffffffull, 0}, {0x800fffffffffffffull, 0},
     0x1f80},
    {"addpd_inexact", 4, {0x3ff0000000000000ull, 0x3ff0000000000000ull},
     {0x3cb0000000000000ull, 0x3ca0000000000000ull}, 0x1f80},
    {"mulpd_zero_lanes", 6, {0, 0x4008000000000000ull}, {0xc014000000000000ull, 0x8000000000000000ull},
     0x1f80},
    {"mulpd_zero_times_denormal", 6, {0, 0x3ff0000000000000ull}, {0x0000000000000123ull, 0},
     0x1f80},
    {"mulpd_zero_times_infinity", 6, {0, 0x3ff0000000000000ull}, {0x7ff0000000000000ull, 0},
     0x1f80},
    {"mulpd_underflow_to_zero", 6, {0x0010000000000000ull, 0x3ff0000000000000ull},
     {0x0010000000000000ull, 0}, 0x1f80},
    {"mulpd_overflow", 6, {0x7fe0000000000000ull, 0}, {0x4000000000000000ull, 0}, 0x1f80},
    // Zero lanes beside operands outside the first test's range, in the
    // same lane and in the other one.
    {"mulpd_zeros_beside_huge", 6, {0, 0x6000000000000000ull}, {0x6000000000000000ull, 0x8000000000000000ull},
     0x1f80},
    {"mulpd_negative_zero_beside_nan", 6, {0x8000000000000000ull, 0x3ff0000000000000ull},
     {0x7ff4000000000000ull, 0x20b0000000000000ull}, 0x1f80},
    {"addpd_zeros_beside_huge", 4, {0, 0x8000000000000000ull}, {0x6000000000000000ull, 0xe000000000000000ull},
     0x1f80},
    {"addpd_negative_zeros", 4, {0x8000000000000000ull, 0x8000000000000000ull},
     {0x8000000000000000ull, 0}, 0x1f80},
    {"mulps_zero_lanes", 2, {0x0000000040400000ull, 0x80000000c0a00000ull},
     {0xc0a0000000000000ull, 0x3f8000003f800000ull}, 0x1f80},
    {"subps_denormal_beside_zero", 1, {0x3f80000000000000ull, 0}, {0x0000000000000001ull, 0},
     0x1f80},
    {"divpd_normal", 7, {0x4008000000000000ull, 0x4000000000000000ull},
     {0x4000000000000000ull, 0x3ff0000000000000ull}, 0x1f80},
    {"addpd_round_down", 4, {0x3ff0000000000000ull, 0}, {0x3ca0000000000000ull, 0}, 0x3f80},
    {"mulpd_ftz_daz", 6, {0x0010000000000000ull, 0x000fffffffffffffull},
     {0x3fe0000000000000ull, 0x3ff0000000000000ull}, 0x9fc0},
    {"addpd_invalid_unmasked", 4, {0x7ff0000000000000ull, 0}, {0xfff0000000000000ull, 0}, 0x1f00},
    {"addpd_inexact_unmasked", 4, {0x3ff0000000000000ull, 0}, {0x3ca0000000000000ull, 0}, 0x0000},
    // Scalar forms: the upper lanes are copies of the first source, whatever
    // they hold (a NaN, a denormal, a zero) beside a lowest lane that the
    // host path takes.
    {"addsd_inexact", 12, {0x3ff0000000000000ull, 0x7ff0000000000001ull},
     {0x3cb0000000000000ull, 0x0000000000000001ull}, 0x1f80},
    {"mulsd_normal_beside_denormal", 14, {0x4008000000000000ull, 0x0000000000000001ull},
     {0xc014000000000000ull, 0x7ff8000000000000ull}, 0x1f80},
    {"mulsd_zero", 14, {0, 0x3ff0000000000000ull}, {0xc014000000000000ull, 0}, 0x1f80},
    {"mulsd_zero_times_huge", 14, {0, 0x0000000000000001ull}, {0x6000000000000000ull, 0}, 0x1f80},
    {"addsd_huge_beside_zero", 12, {0xe000000000000000ull, 0}, {0, 0x7ff0000000000000ull}, 0x1f80},
    {"mulsd_underflow", 14, {0x0010000000000000ull, 0x4000000000000000ull},
     {0x3fe0000000000000ull, 0x4000000000000000ull}, 0x1f80},
    {"subss_denormal", 9, {0x3f80000000000000ull, 0}, {0x0000000000000001ull, 0}, 0x1f80},
    {"subss_normal", 9, {0x0000000140400000ull, 0x7f800000ff800000ull},
     {0x3f800000ull, 0}, 0x1f80},
    {"divsd_inexact", 15, {0x3ff0000000000000ull, 0}, {0x4008000000000000ull, 0}, 0x1f80},
    {"mulss_round_up", 10, {0x3f800001ull, 0}, {0x3f800001ull, 0}, 0x5f80},
    {"addsd_daz", 12, {0x000fffffffffffffull, 0}, {0x3ff0000000000000ull, 0}, 0x1fc0},
    // The scalar filter looks at the two lowest elements side by side:
    // zeros pass (a divisor excepted), upper lanes count for nothing.
    {"addsd_zero_beside_nan", 12, {0, 0x7ff0000000000001ull}, {0x4014000000000000ull, 0x1ull},
     0x1f80},
    {"subsd_cancels_to_zero", 13, {0x4014000000000000ull, 0}, {0x4014000000000000ull, 0}, 0x1f80},
    {"mulsd_negative_zero", 14, {0x8000000000000000ull, 0}, {0x4008000000000000ull, 0}, 0x1f80},
    {"divsd_zero_dividend", 15, {0, 0}, {0x4008000000000000ull, 0}, 0x1f80},
    {"divsd_zero_divisor", 15, {0x4008000000000000ull, 0}, {0, 0}, 0x1f80},
    {"mulss_upper_lanes_denormal_nan", 10, {0x7fc0000100000001ull, 0x0000000140400000ull},
     {0x0000000140400000ull, 0}, 0x1f80},
    {"addss_zero", 8, {0x7f80000100000000ull, 0}, {0x0000000040400000ull, 0}, 0x1f80},
    {"addss_inexact_beside_denormal", 8, {0x000000013f800000ull, 0},
     {0x7fc0000033800000ull, 0}, 0x1f80},
    {"divss_zero_divisor", 11, {0x40400000ull, 0}, {0x7f80000000000000ull, 0}, 0x1f80},
};

void PrintTo(const KeepCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<uint8_t> keep_code(const ArithOp &op, bool vex)
{
    std::vector<uint8_t> c;
    auto add = [&](std::initializer_list<uint8_t> b) { c.insert(c.end(), b); };
    add({0x66, 0x0f, 0x28, 0xd3});  // movapd xmm2, xmm3
    add({0x66, 0x0f, 0x58, 0xe5});  // addpd xmm4, xmm5
    add({0x48, 0x01, 0xd8});        // add rax, rbx
    add({0x48, 0x01, 0xd1});        // add rcx, rdx
    add({0x48, 0x01, 0xfe});        // add rsi, rdi
    add({0x4d, 0x01, 0xc8});        // add r8, r9
    add({0x4d, 0x01, 0xda});        // add r10, r11
    add({0x4d, 0x01, 0xec});        // add r12, r13
    add({0x4d, 0x01, 0xfe});        // add r14, r15
    add({0x48, 0x01, 0xc5});        // add rbp, rax
    if (vex) {
        add({0xc5, 0x7d, 0x10, 0xc3});  // vmovupd ymm8, ymm3: 32 bytes in flight
    }
    if (op.prefix) {
        c.push_back(op.prefix);
    }
    add({0x0f, op.opcode, 0xc1});  // OP xmm0, xmm1
    if (vex) {
        add({0xc4, 0x41, 0x7d, 0x10, 0xe0});  // vmovupd ymm12, ymm8
        // vOP xmm9, xmm0, xmm0; vOP xmm10, xmm1, xmm0
        add({0xc5, (uint8_t)(0x78 | op.pp()), op.opcode, 0xc8});
        add({0xc5, (uint8_t)(0x70 | op.pp()), op.opcode, 0xd0});
    }
    add({0x66, 0x0f, 0x58, 0xf4});  // addpd xmm6, xmm4
    add({0x66, 0x0f, 0x28, 0xfa});  // movapd xmm7, xmm2
    add({0x48, 0x01, 0xc8});        // add rax, rcx
    add({0x4d, 0x01, 0xd0});        // add r8, r10
    add({0x4d, 0x31, 0xf4});        // xor r12, r14
    add({0x48, 0x01, 0xf5});        // add rbp, rsi
    return c;
}

class VecHostKeep : public ::testing::TestWithParam<KeepCase> {};

TEST_P(VecHostKeep, HelperInsideTheOpKeepsEveryRegister)
{
    const KeepCase &c = GetParam();
    const ArithOp &op = kArith[c.op];
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(c.op * 131 + c.mxcsr);
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = rng();
    }
    in.r[RSP] = kStackTop;
    in.flags = 2;
    in.ext_valid = true;
    in.ext.mxcsr = c.mxcsr;
    for (int i = 0; i < 16; i++) {
        for (int k = 0; k < 4; k++) {
            // Small normal doubles (and singles) everywhere else.
            in.ext.ymm[i][k] = 0x3ff0000000000000ull | (rng() & 0x000ffff000000000ull);
        }
    }
    in.ext.ymm[0][0] = c.a[0];
    in.ext.ymm[0][1] = c.a[1];
    in.ext.ymm[1][0] = c.b[0];
    in.ext.ymm[1][1] = c.b[1];
    for (int vex = 0; vex < (host_avx() ? 2 : 1); vex++) {
        std::vector<uint8_t> code = keep_code(op, vex);
        vec_host_fp_arith = true;
        RunResult host = m.run_translated(code, in);
        vec_host_fp_arith = false;
        RunResult soft = m.run_translated(code, in);
        vec_host_fp_arith = true;
        std::string what = std::string(c.name) + (vex ? " vex" : "");
        ASSERT_EQ(host.vector, 6) << what;
        ASSERT_EQ(soft.vector, 6) << what;
        for (int r = 0; r < 16; r++) {
            EXPECT_EQ(host.regs.r[r], soft.regs.r[r]) << what << " register " << r;
        }
        EXPECT_EQ(host.regs.flags, soft.regs.flags) << what;
        EXPECT_EQ(host.regs.ext.mxcsr, soft.regs.ext.mxcsr) << what;
        for (int i = 0; i < 16; i++) {
            for (int k = 0; k < 4; k++) {
                EXPECT_EQ(host.regs.ext.ymm[i][k], soft.regs.ext.ymm[i][k])
                    << what << " ymm" << i << " word " << k;
            }
        }
        if (host_avx() && (c.mxcsr & 0x80)) {
            // The host agrees where invalid is masked (this engine records
            // an unmasked flag without raising #XM).
            RunResult nat = m.run_native(code, in);
            ASSERT_EQ(nat.vector, -1) << what;
            for (int r = 0; r < 16; r++) {
                EXPECT_EQ(host.regs.r[r], nat.regs.r[r]) << what << " register " << r;
            }
            for (int i = 0; i < 16; i++) {
                for (int k = 0; k < 2; k++) {
                    EXPECT_EQ(host.regs.ext.ymm[i][k], nat.regs.ext.ymm[i][k])
                        << what << " xmm" << i << " word " << k;
                }
            }
            EXPECT_EQ(host.regs.ext.mxcsr, nat.regs.ext.mxcsr) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VecHostKeep, ::testing::ValuesIn(kKeep),
                         [](const ::testing::TestParamInfo<KeepCase> &i) {
                             return std::string(i.param.name);
                         });

// MXCSR changed between operations of one run: by LDMXCSR, by FXRSTOR and
// by XRSTOR of an image whose MXCSR word was rewritten, and a fault after
// operations the host unit did. Each arithmetic instruction after a change
// runs in the new mode (the block ends at the writer, and the next one is
// keyed by the mode), and the registers at a fault are those of the
// instructions before it: against the helper-only translation and the host.
enum MxcsrWriter { kLdmxcsr, kFxrstor, kXrstor, kFault, kLdmxcsrLoop };

struct MxcsrSwitchCase {
    const char *name;
    MxcsrWriter writer;
    uint32_t from, to;
};

void PrintTo(const MxcsrSwitchCase &c, std::ostream *os)
{
    *os << c.name;
}

const MxcsrSwitchCase kMxcsrSwitch[] = {
    {"ldmxcsr_nearest_to_down", kLdmxcsr, 0x1f80, 0x3f80},
    {"ldmxcsr_up_to_nearest", kLdmxcsr, 0x5f80, 0x1f80},
    {"ldmxcsr_nearest_to_ftz_daz", kLdmxcsr, 0x1f80, 0x9fc0},
    {"ldmxcsr_daz_to_nearest_precision_set", kLdmxcsr, 0x1fc0, 0x1fa0},
    {"ldmxcsr_masks_only", kLdmxcsr, 0x1f80, 0x1d80},  // divide by zero unmasked
    {"fxrstor_nearest_to_zero", kFxrstor, 0x1f80, 0x7f80},
    {"fxrstor_ftz_to_nearest", kFxrstor, 0x9f80, 0x1f80},
    {"xrstor_nearest_to_daz", kXrstor, 0x1f80, 0x1fc0},
    {"xrstor_down_to_nearest", kXrstor, 0x3f80, 0x1f80},
    {"fault_after_host_arith", kFault, 0x1f80, 0x1f80},
    {"fault_after_helper_arith", kFault, 0x3f80, 0x3f80},
    // A loop whose LDMXCSR alternates between two modes: the block after it
    // is found through the jump-cache probe under both keys in turn.
    {"ldmxcsr_loop_nearest_and_down", kLdmxcsrLoop, 0x1f80, 0x3f80},
    {"ldmxcsr_loop_up_and_nearest", kLdmxcsrLoop, 0x5f80, 0x1f80},
    {"ldmxcsr_loop_nearest_and_daz", kLdmxcsrLoop, 0x1f80, 0x1fc0},
};

// The FXSAVE image at RSI + 512, the XSAVE image at RSI + 1024.
std::vector<uint8_t> mxcsr_switch_code(MxcsrWriter w, uint32_t to)
{
    std::vector<uint8_t> c;
    auto add = [&](std::initializer_list<uint8_t> b) { c.insert(c.end(), b); };
    auto imm32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) {
            c.push_back((uint8_t)(v >> (8 * i)));
        }
    };
    auto arith = [&]() {
        add({0x66, 0x0f, 0x58, 0xc1});  // addpd xmm0, xmm1
        add({0xf2, 0x0f, 0x59, 0xd9});  // mulsd xmm3, xmm1
        add({0x0f, 0x58, 0xe1});        // addps xmm4, xmm1
        add({0x66, 0x0f, 0x59, 0xf5});  // mulpd xmm6, xmm5
        add({0xf3, 0x0f, 0x5c, 0xfd});  // subss xmm7, xmm5
        add({0x66, 0x0f, 0x5e, 0xd5});  // divpd xmm2, xmm5
    };
    if (w == kLdmxcsrLoop) {
        add({0xb9, 0x08, 0x00, 0x00, 0x00});  // mov ecx, 8
        size_t loop = c.size();
        add({0x89, 0xc8});                    // mov eax, ecx
        add({0x83, 0xe0, 0x01});              // and eax, 1
        add({0x0f, 0xae, 0x14, 0x86});        // ldmxcsr [rsi + rax*4]: TO, FROM
        arith();
        add({0xff, 0xc9});  // dec ecx
        add({0x75, (uint8_t)(int8_t)(loop - (c.size() + 2))});  // jnz loop
        return c;
    }
    arith();
    switch (w) {
    case kLdmxcsr:
        add({0x0f, 0xae, 0x16});  // ldmxcsr [rsi]
        break;
    case kFxrstor:
        add({0x0f, 0xae, 0x86, 0x00, 0x02, 0x00, 0x00});  // fxsave [rsi+512]
        add({0xc7, 0x86, 0x18, 0x02, 0x00, 0x00});  // mov dword [rsi+536], TO: its MXCSR
        imm32(to);
        add({0x0f, 0xae, 0x8e, 0x00, 0x02, 0x00, 0x00});  // fxrstor [rsi+512]
        break;
    case kXrstor:
        add({0xb8, 0x03, 0x00, 0x00, 0x00});  // mov eax, 3
        add({0x31, 0xd2});                    // xor edx, edx
        add({0x0f, 0xae, 0xa6, 0x00, 0x04, 0x00, 0x00});  // xsave [rsi+1024]
        add({0xc7, 0x86, 0x18, 0x04, 0x00, 0x00});  // mov dword [rsi+1048], TO: its MXCSR
        imm32(to);
        add({0x0f, 0xae, 0xae, 0x00, 0x04, 0x00, 0x00});  // xrstor [rsi+1024]
        break;
    case kFault:
        add({0x66, 0x0f, 0x28, 0x46, 0x01});  // movapd xmm0, [rsi+1]: #GP
        break;
    case kLdmxcsrLoop:
        break;
    }
    arith();
    return c;
}

class VecHostMxcsrSwitch : public ::testing::TestWithParam<MxcsrSwitchCase> {};

TEST_P(VecHostMxcsrSwitch, EachOperationRunsInTheModeOfItsTime)
{
    const MxcsrSwitchCase &c = GetParam();
    if (c.writer == kXrstor && !host_avx()) {
        GTEST_SKIP() << "no XSAVE state on this host";
    }
    X86TestMachine &m = X86TestMachine::get();
    std::vector<uint8_t> code = mxcsr_switch_code(c.writer, c.to);
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RSI] = kDataAddr;
    in.flags = 2;
    in.ext_valid = true;
    in.ext.mxcsr = c.from;
    // Sums and products that round differently in each mode, a quotient
    // that is inexact, denormals for FTZ and DAZ to change.
    const uint64_t x[8][2] = {
        {0x3ff0000000000000ull, 0xbff0000000000000ull},
        {0x3c30000000000000ull, 0x3c30000000000000ull},
        {0x4008000000000000ull, 0x3ff0000000000000ull},
        {0x3ff0000000000001ull, 0x4000000000000000ull},
        {0x3f8000003f800000ull, 0xbf800000bf800000ull},
        {0x0008000000000000ull, 0x3ff0000000000000ull},
        {0x0010000000000001ull, 0x3ff8000000000000ull},
        {0x0040000000400000ull, 0x3f8000003f800000ull},
    };
    for (int i = 0; i < 8; i++) {
        in.ext.ymm[i][0] = x[i][0];
        in.ext.ymm[i][1] = x[i][1];
    }
    // The reverse order of the operands makes inexact products as well.
    in.ext.ymm[1][0] = 0x3fd5555555555555ull;
    in.ext.ymm[1][1] = 0x3c30000000000000ull;
    uint8_t *data = m.ram + (kDataAddr - kRamBase);
    auto reset_data = [&]() {
        memset(data, 0, 4096);
        memcpy(data, &c.to, 4);
        memcpy(data + 4, &c.from, 4);
    };
    reset_data();
    vec_host_fp_arith = true;
    RunResult host = m.run_translated(code, in);
    reset_data();
    vec_host_fp_arith = false;
    RunResult soft = m.run_translated(code, in);
    vec_host_fp_arith = true;
    reset_data();
    RunResult nat = m.run_native(code, in);
    int vector = c.writer == kFault ? 13 : 6;
    ASSERT_EQ(host.vector, vector);
    ASSERT_EQ(soft.vector, vector);
    ASSERT_EQ(nat.vector, c.writer == kFault ? 13 : -1);
    // A native run that faults reports the registers it started from, so
    // the fault is checked against the helper alone.
    bool native = c.writer != kFault;
    EXPECT_EQ(host.eip, soft.eip);
    // At the fault (after the six operations, 23 bytes) or at the UD2.
    EXPECT_EQ(host.eip, kCodeAddr + (native ? code.size() : 23));
    EXPECT_EQ(host.regs.ext.mxcsr, soft.regs.ext.mxcsr);
    if (native) {
        EXPECT_EQ(host.regs.ext.mxcsr, nat.regs.ext.mxcsr);
    }
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(host.regs.r[r], soft.regs.r[r]) << "register " << r;
    }
    for (int i = 0; i < 16; i++) {
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(host.regs.ext.ymm[i][k], soft.regs.ext.ymm[i][k])
                << "xmm" << i << " word " << k;
            if (native) {
                EXPECT_EQ(host.regs.ext.ymm[i][k], nat.regs.ext.ymm[i][k])
                    << "xmm" << i << " word " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VecHostMxcsrSwitch, ::testing::ValuesIn(kMxcsrSwitch),
                         [](const ::testing::TestParamInfo<MxcsrSwitchCase> &i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// 16-byte loads and stores.

constexpr uint64_t kCheck = kDataAddr + 0x8000;  // where loads are copied to

struct AccessCase {
    const char *name;
    std::vector<uint8_t> code;  // RSI: the address; RDI: kCheck
    uint64_t addr;
    bool avx = false;
    int vector = 6;  // the UD2 at the end, or the fault
    int fault_at = 0;  // offset of the instruction that faults
};

void PrintTo(const AccessCase &c, std::ostream *os)
{
    *os << c.name;
}

// Loads copy to kCheck through a plain store; stores write a pattern
// loaded from kCheck.
const std::vector<uint8_t> kLoadU = {0xf3, 0x0f, 0x6f, 0x06, 0xf3, 0x0f, 0x7f, 0x07};
const std::vector<uint8_t> kLoadA = {0x66, 0x0f, 0x6f, 0x06, 0xf3, 0x0f, 0x7f, 0x07};
const std::vector<uint8_t> kStoreU = {0xf3, 0x0f, 0x6f, 0x0f, 0xf3, 0x0f, 0x7f, 0x0e};
const std::vector<uint8_t> kStoreA = {0xf3, 0x0f, 0x6f, 0x0f, 0x66, 0x0f, 0x7f, 0x0e};
// addpd xmm0, [rsi] needs alignment; vaddpd xmm0, xmm0, [rsi] does not.
const std::vector<uint8_t> kAddMem = {0x66, 0x0f, 0x57, 0xc0, 0x66, 0x0f, 0x58, 0x06,
                                      0xf3, 0x0f, 0x7f, 0x07};
const std::vector<uint8_t> kVAddMem = {0x66, 0x0f, 0x57, 0xc0, 0xc5, 0xf9, 0x58, 0x06,
                                       0xf3, 0x0f, 0x7f, 0x07};
// vmovdqu ymm0, [rsi]; vmovdqu [rdi], ymm0 and the store the other way.
const std::vector<uint8_t> kLoad32 = {0xc5, 0xfe, 0x6f, 0x06, 0xc5, 0xfe, 0x7f, 0x07};
const std::vector<uint8_t> kStore32 = {0xc5, 0xfe, 0x6f, 0x0f, 0xc5, 0xfe, 0x7f, 0x0e};

constexpr uint64_t P = kDataAddr + 0x2000;  // a page boundary
constexpr uint64_t kEnd = kRamBase + kRamSize;

const AccessCase kAccess[] = {
    {"load_aligned", kLoadA, P + 0x40},
    {"load_unaligned_in_page", kLoadU, P + 0x43},
    {"load_across_page_1", kLoadU, P - 1},
    {"load_across_page_8", kLoadU, P - 8},
    {"load_across_page_15", kLoadU, P - 15},
    {"load_to_page_end", kLoadU, P - 16},
    {"load_aligned_misaligned_faults", kLoadA, P + 8, false, 13},
    {"store_aligned", kStoreA, P + 0x80},
    {"store_across_page_3", kStoreU, P - 3},
    {"store_across_page_12", kStoreU, P - 12},
    {"store_aligned_misaligned_faults", kStoreA, P + 4, false, 13},
    {"addpd_aligned_memory", kAddMem, P + 0x20},
    {"addpd_misaligned_memory_faults", kAddMem, P - 8, false, 13},
    {"vaddpd_memory_across_page", kVAddMem, P - 8, true},
    {"load32_across_page_at_8", kLoad32, P - 8, true},
    {"load32_across_page_at_24", kLoad32, P - 24, true},
    {"store32_across_page_at_20", kStore32, P - 20, true},
    {"load_past_end_of_ram", kLoadU, kEnd - 8, false, 14},
    {"store_past_end_of_ram", kStoreU, kEnd - 5, false, 14, 4},
    {"load32_upper_half_past_end", kLoad32, kEnd - 16, true, 14},
    {"store32_upper_half_past_end", kStore32, kEnd - 24, true, 14, 4},
};

void fill(uint8_t *ram)
{
    uint8_t *d = ram + (kDataAddr - kRamBase);
    for (uint64_t i = 0; i < kDataSize; i++) {
        d[i] = (uint8_t)(i * 37 + (i >> 8) + 5);
    }
    uint8_t *e = ram + kRamSize - 0x1000;
    for (int i = 0; i < 0x1000; i++) {
        e[i] = (uint8_t)(i * 11 + 1);
    }
}

std::vector<uint8_t> snap(const uint8_t *ram)
{
    std::vector<uint8_t> v(ram + (kDataAddr - kRamBase), ram + (kDataAddr - kRamBase) + kDataSize);
    v.insert(v.end(), ram + kRamSize - 0x1000, ram + kRamSize);
    return v;
}

class Vec16Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Vec16Access, MatchesTheHost)
{
    const AccessCase &c = GetParam();
    if (c.avx && !host_avx()) {
        GTEST_SKIP() << "the host has no AVX state";
    }
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = 0x0101010101010101ull * (uint64_t)(i + 1);
    }
    in.r[RSP] = kStackTop;
    in.r[RSI] = c.addr;
    in.r[RDI] = kCheck;
    in.flags = 2;
    fill(m.ram);
    std::vector<uint8_t> before = snap(m.ram);
    RunResult tr = m.run_translated(c.code, in);
    std::vector<uint8_t> tr_mem = snap(m.ram);
    EXPECT_EQ(tr.vector, c.vector);
    if (c.vector == 14) {
        // Nothing of the faulting access is done, and nothing after it.
        EXPECT_EQ(tr.eip, kCodeAddr + (uint64_t)c.fault_at);
        EXPECT_TRUE(tr_mem == before) << "memory changed";
        return;
    }
    fill(m.ram);
    RunResult nat = m.run_native(c.code, in);
    EXPECT_EQ(nat.vector, c.vector == 6 ? -1 : c.vector);
    if (c.vector != 6) {
        EXPECT_EQ(tr.eip, nat.eip);
    }
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(tr.regs.r[r], nat.regs.r[r]) << "register " << r;
    }
    EXPECT_TRUE(tr_mem == snap(m.ram)) << "memory differs from the host's";
}

INSTANTIATE_TEST_SUITE_P(Cases, Vec16Access, ::testing::ValuesIn(kAccess),
                         [](const ::testing::TestParamInfo<AccessCase> &i) {
                             return std::string(i.param.name);
                         });

// A 16-byte store over the instructions that follow it in the same block:
// the page holds translated code, so the store takes the slow path, the
// block is dropped and the new instructions run.
TEST(Vec16AccessCode, StoreOverTheRunningBlock)
{
    X86TestMachine &m = X86TestMachine::get();
    // movdqu xmm0, [rsi]; movdqu [rip+0], xmm0; then 16 NOPs
    std::vector<uint8_t> code = {0xf3, 0x0f, 0x6f, 0x06, 0xf3, 0x0f, 0x7f, 0x05, 0, 0, 0, 0};
    code.insert(code.end(), 16, 0x90);
    // mov eax, 0x12345678; then NOPs
    uint8_t patch[16] = {0xb8, 0x78, 0x56, 0x34, 0x12};
    memset(patch + 5, 0x90, 11);
    memcpy(m.ram + (kDataAddr - kRamBase), patch, 16);
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RSI] = kDataAddr;
    in.flags = 2;
    RunResult r = m.run_translated(code, in);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.regs.r[RAX], 0x12345678u);
    EXPECT_EQ(memcmp(m.ram + 12, patch, 16), 0);
}

// A vector register written twice in a block, with a fault in between:
// at the fault the register holds what the instructions before it left,
// though the second write would overwrite it. Each case runs PREFIX
// natively and PREFIX + SUFFIX translated; SUFFIX's first instruction
// faults (#GP: an aligned access at RSI + 1 or RSI + 17) and its rest
// writes the registers PREFIX wrote.
struct OverwriteCase {
    const char *name;
    std::vector<uint8_t> prefix, suffix;
};

void PrintTo(const OverwriteCase &c, std::ostream *os)
{
    *os << c.name;
}

const OverwriteCase kOverwrite[] = {
    {"load_then_fault",
     {0xf3, 0x0f, 0x6f, 0x0e},                                  // movdqu xmm1, [rsi]
     {0x66, 0x0f, 0x28, 0x56, 0x01, 0x66, 0x0f, 0x6f, 0xcb}},  // movapd xmm2, [rsi+1]; movdqa xmm1, xmm3
    {"product_then_fault",
     {0xf3, 0x0f, 0x6f, 0x0e, 0x66, 0x0f, 0x59, 0xc8},  // movdqu xmm1, [rsi]; mulpd xmm1, xmm0
     {0x66, 0x0f, 0x28, 0x56, 0x01, 0x66, 0x0f, 0x6f, 0xcb}},
    {"product_then_faulting_sum",
     {0x66, 0x0f, 0x28, 0x0e, 0x66, 0x0f, 0x59, 0xc8},  // movapd xmm1, [rsi]; mulpd xmm1, xmm0
     {0x66, 0x0f, 0x58, 0x4e, 0x11, 0x66, 0x0f, 0x6f, 0xcb}},  // addpd xmm1, [rsi+17]; movdqa xmm1, xmm3
    {"three_writes_then_fault",
     // movapd xmm1, [rsi]; mulpd xmm1, xmm0; addpd xmm1, [rsi+16]; subpd xmm1, xmm0
     {0x66, 0x0f, 0x28, 0x0e, 0x66, 0x0f, 0x59, 0xc8, 0x66, 0x0f, 0x58, 0x4e, 0x10, 0x66, 0x0f,
      0x5c, 0xc8},
     {0x66, 0x0f, 0x28, 0x56, 0x01, 0x66, 0x0f, 0x6f, 0xcb, 0x66, 0x0f, 0x6f, 0xd3}},
    {"vex_product_then_faulting_load",
     // vmulpd xmm1, xmm0, [rsi]; vmovapd xmm2, [rsi+1]; vmovdqa xmm1, xmm3
     {0xc5, 0xf9, 0x59, 0x0e},
     {0xc5, 0xf9, 0x28, 0x56, 0x01, 0xc5, 0xf9, 0x6f, 0xcb}},
};

class VecOverwrite : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(VecOverwrite, FaultSeesTheFirstWrite)
{
    const OverwriteCase &c = GetParam();
    if (c.prefix[0] == 0xc5 && !host_avx()) {
        GTEST_SKIP() << "the host has no AVX state";
    }
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RSI] = kDataAddr;
    in.flags = 2;
    in.ext_valid = true;
    in.ext.mxcsr = 0x1f80;
    // Small integers and an inexact pair, as doubles.
    const uint64_t xmm[4][2] = {
        {0x4008000000000000ull, 0x3fd5555555555555ull},  // 3, 1/3
        {0x1111111111111111ull, 0x2222222222222222ull},
        {0x3333333333333333ull, 0x4444444444444444ull},
        {0x5555555555555555ull, 0x6666666666666666ull},
    };
    for (int i = 0; i < 4; i++) {
        in.ext.ymm[i][0] = xmm[i][0];
        in.ext.ymm[i][1] = xmm[i][1];
    }
    const double data[4] = {2.0, 3.0, 5.0, -7.0};
    uint8_t *d = m.ram + (kDataAddr - kRamBase);
    memset(d, 0, 64);
    memcpy(d, data, sizeof(data));
    RunResult nat = m.run_native(c.prefix, in);
    ASSERT_EQ(nat.vector, -1);
    std::vector<uint8_t> code = c.prefix;
    code.insert(code.end(), c.suffix.begin(), c.suffix.end());
    for (bool host : {true, false}) {
        vec_host_fp_arith = host;
        RunResult tr = m.run_translated(code, in);
        vec_host_fp_arith = true;
        ASSERT_EQ(tr.vector, 13) << (host ? "host unit" : "helpers");
        EXPECT_EQ(tr.eip, kCodeAddr + c.prefix.size());
        EXPECT_EQ(tr.regs.ext.mxcsr, nat.regs.ext.mxcsr);
        for (int i = 0; i < 16; i++) {
            for (int k = 0; k < 2; k++) {
                EXPECT_EQ(tr.regs.ext.ymm[i][k], nat.regs.ext.ymm[i][k])
                    << "xmm" << i << " word " << k << (host ? " host unit" : " helpers");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VecOverwrite, ::testing::ValuesIn(kOverwrite),
                         [](const ::testing::TestParamInfo<OverwriteCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
