// Instructions the translator works out inline instead of calling their
// helpers: CVTSI2SD of a 32-bit integer (x86_cvt_inline), the 32-bit
// unsigned DIV (x86_div_inline) and the 128-bit interleaves
// (x86_vec_interleave). Each runs natively in this process and translated
// with its switch on and off, over edge values and every MXCSR mode (the
// conversion), every way the division faults, and every lane (the
// interleaves).
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_machine.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10 };
constexpr int kUD = 6;
constexpr int kDE = 0;

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// CVTSI2SD.

// One record: the integer at 0, the register's starting contents at 16,
// then the results of cvtsi2sd xmm0, eax (32), cvtsi2sd xmm1, [rdi] (48),
// vcvtsi2sd xmm3, xmm2, eax (64) and MXCSR after them (80).
constexpr int kRecord = 96;
constexpr uint64_t kCvtData = kDataAddr + 0x40;

Bytes cvt_code(bool vex)
{
    Bytes c;
    auto add = [&](std::initializer_list<uint8_t> b) { c.insert(c.end(), b); };
    size_t loop = c.size();
    add({0x0f, 0xae, 0x16});                    // ldmxcsr [rsi]
    add({0x8b, 0x07});                          // mov eax, [rdi]
    add({0x66, 0x0f, 0x10, 0x47, 0x10});        // movupd xmm0, [rdi+16]
    add({0x66, 0x0f, 0x10, 0x4f, 0x10});        // movupd xmm1, [rdi+16]
    add({0xf2, 0x0f, 0x2a, 0xc0});              // cvtsi2sd xmm0, eax
    add({0xf2, 0x0f, 0x2a, 0x0f});              // cvtsi2sd xmm1, dword [rdi]
    if (vex) {
        add({0x66, 0x0f, 0x10, 0x57, 0x10});    // movupd xmm2, [rdi+16]
        add({0xc5, 0xeb, 0x2a, 0xd8});          // vcvtsi2sd xmm3, xmm2, eax
        add({0x66, 0x0f, 0x11, 0x5f, 0x40});    // movupd [rdi+64], xmm3
    }
    add({0x66, 0x0f, 0x11, 0x47, 0x20});        // movupd [rdi+32], xmm0
    add({0x66, 0x0f, 0x11, 0x4f, 0x30});        // movupd [rdi+48], xmm1
    add({0x0f, 0xae, 0x5f, 0x50});              // stmxcsr [rdi+80]
    add({0x48, 0x83, 0xc7, kRecord});           // add rdi, kRecord
    add({0xff, 0xc9});                          // dec ecx
    add({0x75, (uint8_t)(int8_t)(loop - (c.size() + 2))});  // jnz loop
    return c;
}

std::vector<int32_t> cvt_values()
{
    std::vector<int32_t> v = {0, 1, -1, 2, -2, 3, 7, -7, 10, INT32_MAX, INT32_MIN, INT32_MIN + 1,
                              INT32_MAX - 1, 0x00ffffff, 0x01000001, -0x01000001};
    for (int k = 0; k < 31; k++) {
        int32_t p = (int32_t)(1u << k);
        v.insert(v.end(), {p, -p, p + 1, -(p + 1), p - 1, -(p - 1)});
    }
    std::mt19937 rng(29);
    for (int i = 0; i < 64; i++) {
        v.push_back((int32_t)rng());
        v.push_back((int32_t)(rng() >> (rng() % 31)));
    }
    return v;
}

Bytes cvt_records(const std::vector<int32_t> &vals)
{
    Bytes rec(vals.size() * kRecord, 0);
    std::mt19937_64 rng(5);
    for (size_t i = 0; i < vals.size(); i++) {
        uint8_t *r = &rec[i * kRecord];
        memcpy(r, &vals[i], 4);
        // The register's other bytes, which the conversion keeps: a NaN,
        // a denormal, random bits.
        uint64_t start[2] = {rng(), i % 3 == 0   ? 0x7ff8000000000001ull
                                    : i % 3 == 1 ? 0x000fffffffffffffull
                                                 : rng()};
        memcpy(r + 16, start, 16);
    }
    return rec;
}

struct CvtRun {
    RunResult res;
    Bytes mem;
};

CvtRun run_cvt(X86TestMachine &m, const Bytes &code, const Bytes &records, uint32_t mxcsr,
               int how)  // 0 native, 1 inline, 2 helper
{
    memcpy(m.ram + (kDataAddr - kRamBase), &mxcsr, 4);
    memcpy(m.ram + (kCvtData - kRamBase), records.data(), records.size());
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RSI] = kDataAddr;
    in.r[RDI] = kCvtData;
    in.r[RCX] = records.size() / kRecord;
    in.flags = 2;
    CvtRun out;
    if (how == 0) {
        out.res = m.run_native(code, in);
    } else {
        X86ScopedSwitch sw(x86_cvt_inline, how == 1);
        out.res = m.run_translated(code, in);
    }
    const uint8_t *p = m.ram + (kCvtData - kRamBase);
    out.mem.assign(p, p + records.size());
    return out;
}

TEST(X86CvtInline, Int32ToDoubleMatchesTheHostAndTheHelperInEveryMode)
{
    X86TestMachine &m = X86TestMachine::get();
    const std::vector<int32_t> vals = cvt_values();
    const Bytes records = cvt_records(vals);
    ASSERT_LE(kCvtData + records.size(), kStackTop - 0x1000);
    const int forms = host_has_avx_state() ? 2 : 1;
    for (int vex = 0; vex < forms; vex++) {
        const Bytes code = cvt_code(vex);
        for (int rc = 0; rc < 4; rc++) {
            for (int fd = 0; fd < 4; fd++) {
                for (int pe = 0; pe < 2; pe++) {
                    // Every rounding, FTZ and DAZ, precision raised before
                    // or not, precision unmasked in one of them (nothing
                    // here is inexact, so nothing faults).
                    uint32_t mxcsr = (uint32_t)rc << 13 | (fd & 1 ? 0x8000u : 0u) |
                                     (fd & 2 ? 0x40u : 0u) | (pe ? 0x20u : 0u) |
                                     (rc == 2 && fd == 3 ? 0x0f80u : 0x1f80u);
                    const std::string what = std::string(vex ? "vex" : "legacy") +
                                             " mxcsr " + std::to_string(mxcsr);
                    CvtRun nat = run_cvt(m, code, records, mxcsr, 0);
                    ASSERT_EQ(nat.res.vector, -1) << what;
                    for (int how = 1; how <= 2; how++) {
                        CvtRun tr = run_cvt(m, code, records, mxcsr, how);
                        ASSERT_EQ(tr.res.vector, kUD) << what << " how " << how;
                        ASSERT_EQ(tr.res.eip, kCodeAddr + code.size()) << what;
                        for (size_t r = 0; r < vals.size(); r++) {
                            ASSERT_EQ(memcmp(&tr.mem[r * kRecord], &nat.mem[r * kRecord],
                                             kRecord),
                                      0)
                                << what << " how " << how << " value " << vals[r];
                        }
                    }
                }
            }
        }
    }
}

// The conversion's result read back in the same block as the integer it
// came from and as other values kept in registers around it.
TEST(X86CvtInline, ResultFeedsTheNextInstructionsOfTheBlock)
{
    X86TestMachine &m = X86TestMachine::get();
    const Bytes code = {
        0xf2, 0x0f, 0x2a, 0xc2,              // cvtsi2sd xmm0, edx
        0xf2, 0x0f, 0x2a, 0xcb,              // cvtsi2sd xmm1, ebx
        0xf2, 0x0f, 0x58, 0xc1,              // addsd xmm0, xmm1
        0x66, 0x48, 0x0f, 0x7e, 0xc0,        // movq rax, xmm0
        0x48, 0x01, 0xd3,                    // add rbx, rdx
        0x66, 0x48, 0x0f, 0x7e, 0xc9,        // movq rcx, xmm1
    };
    const int32_t pairs[][2] = {{0, 0}, {1, -1}, {INT32_MIN, INT32_MAX}, {-5, 12345678},
                                {0x40000000, 0x40000000}, {-1, INT32_MIN}};
    for (const auto &p : pairs) {
        RegState in = {};
        in.r[RSP] = kStackTop;
        in.r[RDX] = 0xdead000000000000ull | (uint32_t)p[0];
        in.r[RBX] = 0xbeef000000000000ull | (uint32_t)p[1];
        in.flags = 2;
        RunResult nat = m.run_native(code, in);
        for (bool on : {true, false}) {
            X86ScopedSwitch sw(x86_cvt_inline, on);
            RunResult tr = m.run_translated(code, in);
            ASSERT_EQ(tr.vector, kUD);
            for (int i = 0; i < 16; i++) {
                EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << p[0] << " " << p[1] << " reg " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// DIV r/m32.

struct DivCase {
    uint64_t rax, rdx, divisor;
};

std::vector<DivCase> div_cases()
{
    std::vector<DivCase> v = {
        {0, 0, 1},
        {17, 0, 17},
        {100, 0, 7},
        {0xffffffff, 0, 1},
        {0xffffffff, 0xfffffffe, 0xffffffff},  // the largest quotient that fits
        {0, 0xfffffffe, 0xffffffff},
        {0x12345678, 0x9abc, 0x10000},
        {0xffffffff, 0xffffffff, 0xffffffff},  // EDX equal to the divisor: #DE
        {0, 1, 1},                              // quotient 2^32: #DE
        {5, 0, 0},                              // divide by zero: #DE
        {0, 0, 0},
        {0xdeadbeef, 7, 7},
        {0xdeadbeef, 6, 7},
        {1, 0x80000000, 0x80000000},
        {1, 0x7fffffff, 0x80000000},
        // Bits above 32 in RAX, RDX and the divisor's register count for
        // nothing and are cleared in the results.
        {0xffffffff00000010ull, 0xffffffff00000000ull, 0xffffffff00000003ull},
        {0x123456789abcdef0ull, 0x0000000100000002ull, 0xfedcba9800000005ull},
        {0x8000000000000000ull, 0x8000000000000001ull, 0x8000000000000001ull},  // #DE
    };
    std::mt19937_64 rng(41);
    for (int i = 0; i < 200; i++) {
        uint64_t d = rng() >> (rng() % 64);
        uint64_t hi = rng() % 4 == 0 ? rng() : (d ? (rng() % (uint32_t)(d | 1)) : 0);
        v.push_back({rng(), hi, d});
    }
    return v;
}

Bytes imm64(uint8_t op, uint64_t v)
{
    Bytes b = {0x48, op};
    for (int i = 0; i < 8; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
    return b;
}

// The forms: the divisor in ECX, in memory at [RSI], and every operand a
// constant the optimizer knows (moved in by the block itself). A register
// changed before the division and the results read after it in the same
// block.
Bytes div_code(int form, const DivCase &c)
{
    Bytes b;
    auto add = [&](const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); };
    if (form == 2) {
        add(imm64(0xb8, c.rax));  // mov rax, imm64
        add(imm64(0xba, c.rdx));  // mov rdx, imm64
        add(imm64(0xb9, c.divisor));  // mov rcx, imm64
    }
    add({0x49, 0x83, 0xc0, 0x05});  // add r8, 5
    add(form == 1 ? Bytes{0xf7, 0x36} : Bytes{0xf7, 0xf1});  // div dword [rsi] / div ecx
    add({0x4c, 0x8d, 0x14, 0x10});  // lea r10, [rax + rdx]
    add({0x4d, 0x01, 0xc2});        // add r10, r8
    return b;
}

TEST(X86DivInline, Div32MatchesTheHostAndFaultsWhereItDoes)
{
    X86TestMachine &m = X86TestMachine::get();
    int faults = 0;
    for (const DivCase &c : div_cases()) {
        for (int form = 0; form < 3; form++) {
            const Bytes code = div_code(form, c);
            RegState in = {};
            in.r[RSP] = kStackTop;
            in.r[RAX] = c.rax;
            in.r[RDX] = c.rdx;
            in.r[RCX] = c.divisor;
            in.r[RSI] = kDataAddr;
            in.r[R8] = 0x1111;
            in.flags = 2;
            memcpy(m.ram + (kDataAddr - kRamBase), &c.divisor, 8);
            RunResult nat = m.run_native(code, in);
            const bool fault = (uint32_t)c.rdx >= (uint32_t)c.divisor;
            ASSERT_EQ(nat.vector, fault ? kDE : -1);
            faults += fault;
            // A native fault reports the registers the run started with: the
            // helper's translation is the reference for those at the fault.
            RunResult helper;
            {
                X86ScopedSwitch sw(x86_div_inline, false);
                helper = m.run_translated(code, in);
            }
            const RunResult &want = fault ? helper : nat;
            for (bool on : {true, false}) {
                X86ScopedSwitch sw(x86_div_inline, on);
                RunResult tr = m.run_translated(code, in);
                const std::string what = "form " + std::to_string(form) + " rax " +
                                         std::to_string(c.rax) + " rdx " + std::to_string(c.rdx) +
                                         " divisor " + std::to_string(c.divisor) +
                                         (on ? " inline" : " helper");
                ASSERT_EQ(tr.vector, fault ? kDE : kUD) << what;
                ASSERT_EQ(tr.eip, fault ? nat.eip : kCodeAddr + code.size()) << what;
                for (int i = 0; i < 16; i++) {
                    ASSERT_EQ(tr.regs.r[i], want.regs.r[i]) << what << " reg " << i;
                }
                if (fault) {
                    // The fault leaves the instructions before the division done
                    // and RAX and RDX as they were.
                    ASSERT_EQ(tr.regs.r[R8], 0x1116u) << what;
                    ASSERT_EQ(tr.regs.r[RAX], c.rax) << what;
                    ASSERT_EQ(tr.regs.r[RDX], c.rdx) << what;
                }
            }
        }
    }
    EXPECT_GT(faults, 10);
}

// The loops below: EDX:EAX = R8D:EDI divided by 25 (ECX), RBX passes.
RegState div_loop_in(uint64_t rdi, uint32_t passes)
{
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RCX] = 25;
    in.r[RDI] = rdi;
    in.r[RBX] = passes;
    in.flags = 2;
    return in;
}

// Both ways of a loop's translation end as the native run NAT does (a
// divide error at its division, or the trap after the code), with the
// registers WANT.
void expect_div_loop(X86TestMachine &m, const Bytes &code, const RegState &in,
                     const RunResult &nat, const uint64_t *want)
{
    for (bool on : {true, false}) {
        X86ScopedSwitch sw(x86_div_inline, on);
        RunResult tr = m.run_translated(code, in);
        const bool fault = nat.vector == kDE;
        ASSERT_EQ(tr.vector, fault ? kDE : kUD) << in.r[RBX] << " " << on;
        ASSERT_EQ(tr.eip, fault ? nat.eip : kCodeAddr + code.size());
        for (int i = 0; i < 16; i++) {
            ASSERT_EQ(tr.regs.r[i], want[i]) << in.r[RBX] << " " << on << " reg " << i;
        }
    }
}

// A loop whose pass divides: the inline division in a block that runs many
// times, its fault in a later pass (EDX reaching the divisor) leaving the
// registers of that pass.
TEST(X86DivInline, DivInALoopFaultsAtThePassWhereItOverflows)
{
    X86TestMachine &m = X86TestMachine::get();
    const Bytes code = {
        0x44, 0x89, 0xc2,              // loop: mov edx, r8d
        0x89, 0xf8,                    // mov eax, edi
        0xf7, 0xf1,                    // div ecx
        0x4c, 0x01, 0xc8,              // add rax, r9
        0x49, 0x89, 0xc1,              // mov r9, rax
        0x49, 0x01, 0xd2,              // add r10, rdx
        0x41, 0xff, 0xc0,              // inc r8d
        0xff, 0xcb,                    // dec ebx
        0x75, 0xe9,                    // jnz loop
    };
    for (uint32_t passes : {10u, 40u}) {
        const RegState in = div_loop_in(0x9abcdef1, passes);  // EDX reaches 25 in pass 26
        RunResult nat = m.run_native(code, in);
        const bool fault = passes > 25;
        ASSERT_EQ(nat.vector, fault ? kDE : -1);
        // What the 26th pass has at its division, worked out here.
        uint64_t want[16];
        memcpy(want, in.r, sizeof(want));
        for (uint32_t k = 0; k < passes; k++) {
            want[RDX] = (uint32_t)want[R8];
            want[RAX] = (uint32_t)want[RDI];
            if (want[RDX] >= want[RCX]) {
                break;
            }
            uint64_t num = want[RDX] << 32 | want[RAX];
            want[RAX] = num / want[RCX] + want[R9];
            want[RDX] = num % want[RCX];
            want[R9] = want[RAX];
            want[R10] += want[RDX];
            want[R8] = (uint32_t)(want[R8] + 1);
            want[RBX] = (uint32_t)(want[RBX] - 1);
        }
        expect_div_loop(m, code, in, nat, fault ? want : nat.regs.r);
    }
}

}  // namespace

// The division inside a short forward skip of a loop's pass (a label of
// the block around the division's own), taken on every other pass.
TEST(X86DivInline, DivInsideAShortForwardSkip)
{
    X86TestMachine &m = X86TestMachine::get();
    const Bytes code = {
        0x44, 0x89, 0xc2,              // loop: mov edx, r8d
        0x89, 0xf8,                    // mov eax, edi
        0xf6, 0xc3, 0x01,              // test bl, 1
        0x74, 0x05,                    // jz skip
        0xf7, 0xf1,                    // div ecx
        0x49, 0x01, 0xc1,              // add r9, rax
        0x49, 0x01, 0xd2,              // skip: add r10, rdx
        0x41, 0xff, 0xc0,              // inc r8d
        0xff, 0xcb,                    // dec ebx
        0x75, 0xe7,                    // jnz loop
    };
    for (uint32_t passes : {20u, 41u}) {
        // EDX is the pass's number from 0 and the pass divides when BL is odd:
        // from 41 passes, the first to fault is pass 26.
        const RegState in = div_loop_in(0x87654321, passes);
        const bool fault = passes > 25;
        RunResult nat = m.run_native(code, in);
        ASSERT_EQ(nat.vector, fault ? kDE : -1);
        RunResult helper;
        {
            X86ScopedSwitch sw(x86_div_inline, false);
            helper = m.run_translated(code, in);
        }
        ASSERT_EQ(helper.vector, fault ? kDE : kUD);
        expect_div_loop(m, code, in, nat, fault ? helper.regs.r : nat.regs.r);
        if (fault) {
            EXPECT_EQ(helper.regs.r[R8], 26u);
        }
    }
}

// ---------------------------------------------------------------------------
// The 128-bit interleaves (x86_vec_interleave).

struct Interleave {
    const char *name;
    bool data16;  // the 66 prefix
    uint8_t opcode;
    uint8_t pp;  // the VEX form's pp field
};

const Interleave kInterleaves[] = {
    {"punpcklbw", true, 0x60, 1},  {"punpcklwd", true, 0x61, 1},  {"punpckldq", true, 0x62, 1},
    {"punpcklqdq", true, 0x6c, 1}, {"punpckhbw", true, 0x68, 1},  {"punpckhwd", true, 0x69, 1},
    {"punpckhdq", true, 0x6a, 1},  {"punpckhqdq", true, 0x6d, 1}, {"unpcklps", false, 0x14, 0},
    {"unpcklpd", true, 0x14, 1},   {"unpckhps", false, 0x15, 0},  {"unpckhpd", true, 0x15, 1},
};

// One record: the sources A (0) and B (16), more bytes for an unaligned
// operand (32), then the results of OP xmm3(A), xmm2(B); OP xmm4(A),
// [B]; OP xmm5(B), xmm5; VEX OP xmm6, xmm1(A), xmm2(B); VEX OP xmm7,
// xmm2(B), [rdi+33] (64 to 144).
constexpr int kIlRecord = 160;

Bytes interleave_code(const Interleave &op, bool vex)
{
    Bytes c;
    auto add = [&](std::initializer_list<uint8_t> b) { c.insert(c.end(), b); };
    auto legacy = [&](uint8_t modrm, std::initializer_list<uint8_t> disp) {
        if (op.data16) {
            c.push_back(0x66);
        }
        add({0x0f, op.opcode, modrm});
        c.insert(c.end(), disp);
    };
    size_t loop = c.size();
    add({0xf3, 0x0f, 0x6f, 0x0f});                 // movdqu xmm1, [rdi]
    add({0xf3, 0x0f, 0x6f, 0x57, 0x10});           // movdqu xmm2, [rdi+16]
    add({0x66, 0x0f, 0x6f, 0xd9});                 // movdqa xmm3, xmm1
    legacy(0xda, {});                              // OP xmm3, xmm2
    add({0x66, 0x0f, 0x6f, 0xe1});                 // movdqa xmm4, xmm1
    legacy(0x67, {0x10});                          // OP xmm4, [rdi+16]
    add({0x66, 0x0f, 0x6f, 0xea});                 // movdqa xmm5, xmm2
    legacy(0xed, {});                              // OP xmm5, xmm5
    add({0xf3, 0x0f, 0x7f, 0x5f, 0x40});           // movdqu [rdi+64], xmm3
    add({0xf3, 0x0f, 0x7f, 0x67, 0x50});           // movdqu [rdi+80], xmm4
    add({0xf3, 0x0f, 0x7f, 0x6f, 0x60});           // movdqu [rdi+96], xmm5
    if (vex) {
        add({0xc5, (uint8_t)(0xf0 | op.pp), op.opcode, 0xf2});        // vOP xmm6, xmm1, xmm2
        add({0xc5, (uint8_t)(0xe8 | op.pp), op.opcode, 0x7f, 0x21});  // vOP xmm7, xmm2, [rdi+33]
        add({0xf3, 0x0f, 0x7f, 0x77, 0x70});                          // movdqu [rdi+112], xmm6
        add({0xf3, 0x0f, 0x7f, 0xbf, 0x80, 0, 0, 0});                 // movdqu [rdi+128], xmm7
    }
    add({0x48, 0x81, 0xc7, kIlRecord, 0, 0, 0});   // add rdi, kIlRecord
    add({0xff, 0xc9});                             // dec ecx
    add({0x75, (uint8_t)(int8_t)(loop - (c.size() + 2))});  // jnz loop
    return c;
}

TEST(X86XmmInterleave, EveryFormMatchesTheHostWithAndWithoutTheSwitch)
{
    X86TestMachine &m = X86TestMachine::get();
    // Random lanes, and lanes of edge values: a signalling and a quiet NaN
    // (moved, never quieted), denormals, infinities, zeros and all ones.
    const uint64_t edges[] = {0x7ff0000000000001ull, 0xfff8000000000000ull, 0x000fffffffffffffull,
                              0x8000000000000001ull, 0x7ff0000000000000ull, 0,
                              0xffffffffffffffffull, 0x7fa000017f800001ull, 0x807fffff00000001ull,
                              0x0123456789abcdefull};
    std::mt19937_64 rng(17);
    const size_t n = 48;
    Bytes records(n * kIlRecord, 0);
    for (size_t r = 0; r < n; r++) {
        uint64_t *q = (uint64_t *)&records[r * kIlRecord];
        for (int i = 0; i < 8; i++) {
            q[i] = r < 10 ? edges[(r + i) % 10] : rng();
        }
    }
    const uint64_t data = kDataAddr + 0x40;
    ASSERT_LE(data + records.size(), kStackTop - 0x1000);
    const int forms = host_has_avx_state() ? 2 : 1;
    for (const Interleave &op : kInterleaves) {
        for (int vex = 0; vex < forms; vex++) {
            const Bytes code = interleave_code(op, vex);
            Bytes out[3];
            for (int how = 0; how < 3; how++) {  // native, host unpack, helper
                memcpy(m.ram + (data - kRamBase), records.data(), records.size());
                RegState in = {};
                in.r[RSP] = kStackTop;
                in.r[RDI] = data;
                in.r[RCX] = n;
                in.flags = 2;
                RunResult res;
                if (how == 0) {
                    res = m.run_native(code, in);
                    ASSERT_EQ(res.vector, -1) << op.name;
                } else {
                    X86ScopedSwitch sw(x86_vec_interleave, how == 1);
                    res = m.run_translated(code, in);
                    ASSERT_EQ(res.vector, kUD) << op.name << " how " << how;
                    ASSERT_EQ(res.eip, kCodeAddr + code.size()) << op.name;
                }
                const uint8_t *p = m.ram + (data - kRamBase);
                out[how].assign(p, p + records.size());
            }
            for (size_t r = 0; r < n; r++) {
                for (int how = 1; how < 3; how++) {
                    ASSERT_EQ(memcmp(&out[how][r * kIlRecord], &out[0][r * kIlRecord], kIlRecord),
                              0)
                        << op.name << (vex ? " vex" : "") << " how " << how << " record " << r;
                }
            }
        }
    }
}

// A misaligned memory operand of the legacy form faults (#GP) before
// anything is written, with the switch on as off.
TEST(X86XmmInterleave, MisalignedLegacyOperandFaults)
{
    X86TestMachine &m = X86TestMachine::get();
    const Bytes code = {
        0x66, 0x0f, 0xef, 0xc0,        // pxor xmm0, xmm0
        0x66, 0x0f, 0x6c, 0x47, 0x01,  // punpcklqdq xmm0, [rdi+1]
        0x66, 0x48, 0x0f, 0x7e, 0xc0,  // movq rax, xmm0
    };
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RDI] = kDataAddr;
    in.r[RAX] = 0x1234;
    in.flags = 2;
    RunResult nat = m.run_native(code, in);
    ASSERT_EQ(nat.vector, 13);
    for (bool on : {true, false}) {
        X86ScopedSwitch sw(x86_vec_interleave, on);
        RunResult tr = m.run_translated(code, in);
        EXPECT_EQ(tr.vector, 13) << on;
        EXPECT_EQ(tr.eip, nat.eip) << on;
        EXPECT_EQ(tr.regs.r[RAX], 0x1234u) << on;
    }
}
