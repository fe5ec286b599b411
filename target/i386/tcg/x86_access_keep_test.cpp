// Guest memory accesses whose slow path calls the memory helper while
// values stay in host registers across the access: integer registers just
// computed, a vector product not yet written back, 32-byte values. The
// accesses cross a page, so they always leave the inline lookup for the
// helper; the same code runs natively and every register and the memory
// must agree.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };

constexpr uint64_t kPage = kDataAddr + 0x3000;  // a page boundary
constexpr uint64_t kCheck = kDataAddr + 0x8000;

struct KeepAccess {
    const char *name;
    std::vector<uint8_t> access;  // RSI: kPage - 4, RDX: kPage - 8
    bool avx = false;
};

void PrintTo(const KeepAccess &c, std::ostream *os)
{
    *os << c.name;
}

const KeepAccess kCases[] = {
    {"load64_across_page", {0x4c, 0x8b, 0x36}},               // mov r14, [rsi]
    {"store64_across_page", {0x4c, 0x89, 0x3e}},              // mov [rsi], r15
    {"load32_sign_across_page", {0x4c, 0x63, 0x36}},          // movsxd r14, [rsi]
    {"load16_across_page", {0x66, 0x44, 0x8b, 0x71, 0xff}},   // mov r14w, [rcx - 1]
    {"store16_across_page", {0x66, 0x44, 0x89, 0x79, 0xff}},  // mov [rcx - 1], r15w
    {"load128_across_page", {0xf3, 0x0f, 0x6f, 0x1a}},        // movdqu xmm3, [rdx]
    {"store128_across_page", {0xf3, 0x0f, 0x7f, 0x12}},       // movdqu [rdx], xmm2
    {"vaddpd_memory_across_page", {0xc5, 0xf1, 0x58, 0x0a}, true},  // vaddpd xmm1, xmm1, [rdx]
};

std::vector<uint8_t> keep_code(const KeepAccess &c)
{
    std::vector<uint8_t> v;
    auto add = [&](std::initializer_list<uint8_t> b) { v.insert(v.end(), b); };
    if (c.avx) {
        add({0xc5, 0x7d, 0x10, 0xc3});  // vmovupd ymm8, ymm3: 32 bytes in flight
    }
    add({0x66, 0x0f, 0x59, 0xc8});  // mulpd xmm1, xmm0
    add({0x66, 0x0f, 0x28, 0xe5});  // movapd xmm4, xmm5
    add({0x48, 0x01, 0xd8});        // add rax, rbx
    add({0x4d, 0x01, 0xc8});        // add r8, r9
    add({0x4d, 0x01, 0xda});        // add r10, r11
    add({0x4d, 0x01, 0xec});        // add r12, r13
    add({0x48, 0x01, 0xeb});        // add rbx, rbp
    v.insert(v.end(), c.access.begin(), c.access.end());
    add({0x66, 0x0f, 0x58, 0xca});  // addpd xmm1, xmm2
    add({0x66, 0x0f, 0x58, 0xe1});  // addpd xmm4, xmm1
    add({0x4c, 0x01, 0xc0});        // add rax, r8
    add({0x4d, 0x01, 0xe2});        // add r10, r12
    add({0x48, 0x01, 0xc3});        // add rbx, rax
    add({0x4c, 0x01, 0xf0});        // add rax, r14
    add({0xf3, 0x0f, 0x7f, 0x0f});  // movdqu [rdi], xmm1
    add({0xf3, 0x0f, 0x7f, 0x67, 0x10});  // movdqu [rdi + 16], xmm4
    if (c.avx) {
        add({0xc4, 0x41, 0x7d, 0x10, 0xe0});  // vmovupd ymm12, ymm8
    }
    return v;
}

void fill(uint8_t *ram)
{
    uint8_t *d = ram + (kDataAddr - kRamBase);
    for (uint64_t i = 0; i < kDataSize; i++) {
        d[i] = (uint8_t)(i * 29 + (i >> 8) + 3);
    }
}

std::vector<uint8_t> snap(const uint8_t *ram)
{
    return std::vector<uint8_t>(ram + (kDataAddr - kRamBase),
                                ram + (kDataAddr - kRamBase) + kDataSize);
}

class GuestAccessKeep : public ::testing::TestWithParam<KeepAccess> {};

TEST_P(GuestAccessKeep, RegistersLiveAcrossTheSlowPathMatchTheHost)
{
    const KeepAccess &c = GetParam();
    if (!host_has_avx_state()) {
        GTEST_SKIP() << "the host has no AVX state";
    }
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(77);
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = rng();
    }
    in.r[RSP] = kStackTop;
    in.r[RSI] = kPage - 4;
    in.r[RCX] = kPage;
    in.r[RDX] = kPage - 8;
    in.r[RDI] = kCheck;
    in.flags = 2;
    in.ext_valid = true;
    in.ext.mxcsr = 0x1f80;
    for (int i = 0; i < 16; i++) {
        for (int k = 0; k < 4; k++) {
            // Small integers as doubles: every sum and product exact.
            double d = (double)(int)(rng() % 64) - 32.0;
            memcpy(&in.ext.ymm[i][k], &d, 8);
        }
    }
    std::vector<uint8_t> code = keep_code(c);
    fill(m.ram);
    RunResult tr = m.run_translated(code, in);
    std::vector<uint8_t> tr_mem = snap(m.ram);
    ASSERT_EQ(tr.vector, 6);
    fill(m.ram);
    RunResult nat = m.run_native(code, in);
    ASSERT_EQ(nat.vector, -1);
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(tr.regs.r[r], nat.regs.r[r]) << "register " << r;
    }
    EXPECT_EQ(tr.regs.flags & 0x8d5, nat.regs.flags & 0x8d5);
    for (int i = 0; i < 16; i++) {
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(tr.regs.ext.ymm[i][k], nat.regs.ext.ymm[i][k])
                << "ymm" << i << " word " << k;
        }
    }
    EXPECT_EQ(tr.regs.ext.mxcsr, nat.regs.ext.mxcsr);
    EXPECT_TRUE(tr_mem == snap(m.ram)) << "memory differs from the host's";
}

INSTANTIATE_TEST_SUITE_P(Cases, GuestAccessKeep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KeepAccess> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
