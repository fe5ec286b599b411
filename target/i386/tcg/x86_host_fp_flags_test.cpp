// SSE arithmetic in the host unit's own mode leaves its status flags in the
// host's MXCSR until code outside the translated code runs: what the guest
// reads back with STMXCSR must be what this process's own run of the same
// bytes reads, whatever runs between (a helper that uses the host's
// floating point for the x87, an SSE helper, LDMXCSR clearing the flags,
// block ends and loops, a fault, the helper of a guest access between two
// operations), in whole blocks and one instruction per
// block, in the host's mode and in another rounding mode.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 };
constexpr uint32_t kPE = 0x20;

using Bytes = std::vector<uint8_t>;

// The operands, from general registers: RAX 1.0, RCX 0.1 (a sum of both is
// inexact, 1.0 + 1.0 is exact), RDI 2.0.
const Bytes kLoad = {
    0x0f, 0xae, 0x13,                    // ldmxcsr [rbx]
    0x66, 0x48, 0x0f, 0x6e, 0xc0,        // movq xmm0, rax
    0x66, 0x48, 0x0f, 0x6e, 0xc9,        // movq xmm1, rcx
    0x66, 0x48, 0x0f, 0x6e, 0xd7,        // movq xmm2, rdi
};
const Bytes kInexact = {0x66, 0x0f, 0x58, 0xc1};     // addpd xmm0, xmm1
const Bytes kExact = {0x66, 0x0f, 0x58, 0xd2};       // addpd xmm2, xmm2
const Bytes kExactMul = {0x66, 0x0f, 0x59, 0xd2};    // mulpd xmm2, xmm2
const Bytes kInexactDiv = {0x66, 0x0f, 0x5e, 0xc9};  // divpd xmm1, xmm1 (exact: 1)
const Bytes kScalarInexact = {0xf2, 0x0f, 0x58, 0xc1};  // addsd xmm0, xmm1
const Bytes kX87 = {0xd9, 0xe8, 0xd9, 0xfe, 0xdd, 0xd8};  // fld1; fsin; fstp st0
const Bytes kSqrt = {0x66, 0x0f, 0x51, 0xda};        // sqrtpd xmm3, xmm2 (a helper)
const Bytes kClear = {0x0f, 0xae, 0x13};             // ldmxcsr [rbx]
// mov edx, 3; L: addpd xmm2, xmm2; dec edx; jnz L (blocks end at the branch)
const Bytes kLoop = {0xba, 0x03, 0x00, 0x00, 0x00, 0x66, 0x0f, 0x58, 0xd2, 0xff, 0xca, 0x75, 0xf8};
// stmxcsr [rbx + 4]; mov esi, [rbx + 4]
const Bytes kRead = {0x0f, 0xae, 0x5b, 0x04, 0x8b, 0x73, 0x04};
const Bytes kFault = {0x41, 0x8b, 0x00};             // mov eax, [r8] (R8 not canonical)
// Loads across a page end, which always take the access's helper: the
// operations after them in the block run without testing the host's mode.
const Bytes kCross = {0x48, 0x8b, 0x93, 0xfc, 0x0f, 0x00, 0x00};  // mov rdx, [rbx + 0xffc]
const Bytes kCrossVec = {0x66, 0x0f, 0x10, 0x9b, 0xf8, 0x0f, 0x00, 0x00};  // movupd xmm3, [rbx + 0xff8]

struct Case {
    const char *name;
    std::vector<Bytes> parts;
    bool faults;
};

const Case kCases[] = {
    {"inexact", {kInexact}, false},
    {"exact", {kExact, kExactMul}, false},
    {"scalar inexact", {kScalarInexact}, false},
    {"exact, x87 helper, exact", {kExact, kX87, kExactMul}, false},
    {"inexact, x87 helper, exact", {kInexact, kX87, kExact}, false},
    {"exact, sse helper, exact", {kExact, kSqrt, kExact}, false},
    {"inexact, cleared, exact", {kInexact, kClear, kExactMul}, false},
    {"exact, cleared, inexact", {kExact, kClear, kInexact}, false},
    {"inexact, loop", {kInexact, kLoop}, false},
    {"loop, x87 helper, loop", {kLoop, kX87, kLoop, kInexactDiv}, false},
    {"inexact, read, cleared, exact", {kInexact, kRead, kClear, kExact}, false},
    {"exact, crossing load, inexact", {kExact, kCross, kInexact}, false},
    {"inexact, crossing load, exact", {kInexact, kCross, kExactMul}, false},
    {"exact, crossing vector load, inexact", {kExactMul, kCrossVec, kInexact}, false},
    {"exact, crossing load, x87 helper, inexact", {kExact, kCross, kX87, kScalarInexact}, false},
    {"inexact, loop, crossing load, exact", {kInexact, kLoop, kCross, kExact}, false},
    {"inexact, fault", {kInexact, kFault}, true},
    {"exact, x87 helper, fault", {kExact, kX87, kFault}, true},
};

TEST(X86HostFpFlags, FlagsReadBackAgreeWithTheHost)
{
    if (!host_has_avx_state()) {
        GTEST_SKIP() << "the host has no AVX state";
    }
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    int runs = 0;
    // The host's own mode, then rounding down (every operation tests it).
    for (uint32_t mxcsr : {0x1f80u, 0x3f80u}) {
        for (uint32_t shape : {0u, 1u}) {
            X86ScopedCflags block_shape(m, shape);
            for (const Case &c : kCases) {
                Bytes code = kLoad;
                for (const Bytes &p : c.parts) {
                    code.insert(code.end(), p.begin(), p.end());
                }
                code.insert(code.end(), kRead.begin(), kRead.end());
                SCOPED_TRACE(std::string(c.name) + (shape ? " (one instruction per block)" : "") +
                             (mxcsr == 0x1f80u ? "" : " (rounding down)"));
                RegState in = {};
                in.r[RAX] = 0x3ff0000000000000ull;
                in.r[RCX] = 0x3fb999999999999aull;
                in.r[RDI] = 0x4000000000000000ull;
                in.r[RBX] = kDataAddr;
                in.r[RSP] = kStackTop;
                in.r[R8] = 0x8000000000000000ull;
                in.ext_valid = true;
                in.ext.mxcsr = 0x1f80;
                *m.data_word() = mxcsr;
                RunResult tr = m.run_translated(code, in);
                runs++;
                if (c.faults) {
                    // The flags at the fault: precision where an operation
                    // before it was inexact.
                    ASSERT_TRUE(tr.vector == 13 || tr.vector == 14) << tr.vector;
                    const bool inexact = c.parts[0] == kInexact;
                    EXPECT_EQ(tr.regs.ext.mxcsr & 0x3f, inexact ? kPE : 0u);
                    continue;
                }
                *m.data_word() = mxcsr;
                RunResult nat = m.run_native(code, in);
                ASSERT_EQ(nat.vector, -1);
                ASSERT_EQ(tr.vector, 6);
                EXPECT_EQ(tr.regs.r[RSI], nat.regs.r[RSI]) << "MXCSR read back";
                EXPECT_EQ(tr.regs.ext.mxcsr & 0x3f, nat.regs.ext.mxcsr & 0x3f) << "MXCSR at the end";
                for (int r = 0; r < 4; r++) {
                    EXPECT_EQ(tr.regs.ext.ymm[r][0], nat.regs.ext.ymm[r][0]) << "XMM" << r;
                    EXPECT_EQ(tr.regs.ext.ymm[r][1], nat.regs.ext.ymm[r][1]) << "XMM" << r;
                }
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
    EXPECT_EQ(runs, 72);
}

}  // namespace
