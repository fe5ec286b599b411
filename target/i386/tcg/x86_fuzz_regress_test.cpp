// Byte strings the decoder fuzz found faults with, each run in the mode it
// was found in: they must end in the instruction's own result or the
// exception the architecture gives, never a host fault.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP };
constexpr int kUD = 6;

struct RegressCase {
    const char *name;
    int mode;
    std::vector<uint8_t> bytes;
    bool needs_avx;  // the YMM state enabled in XCR0, as on hosts with AVX
    int vector;      // where the run stops: kUD at the UD2 after the bytes
    size_t end;      // offset of the stop
};

class X86FuzzRegress : public ::testing::TestWithParam<RegressCase> {};

TEST_P(X86FuzzRegress, EndsAsTheArchitectureSays)
{
    const RegressCase &c = GetParam();
    if (c.needs_avx && !host_has_avx_state()) {
        GTEST_SKIP() << "the host has no AVX state, so the test machine enables none";
    }
    X86TestMachine &m = X86TestMachine::get();
    m.mode = c.mode;
    RegState in = {};
    // EDX:EAX = 7 (x87, SSE, AVX) for XSAVE and XRSTOR; RBX the area.
    in.r[RAX] = 7;
    in.r[RBX] = c.mode == 16 ? 0x2000 : kDataAddr + 0x2000;
    in.r[RSP] = kStackTop;
    memset(m.ram + (kDataAddr - kRamBase) + 0x2000, 0, 0x1000);
    memset(m.ram + 0x2000, 0, 0x1000);
    RunResult r = m.run_translated(c.bytes, in);
    m.mode = 64;
    EXPECT_EQ(r.vector, c.vector);
    uint64_t base = c.mode == 16 ? kRamBase : 0;
    EXPECT_EQ(r.eip + base, kCodeAddr + c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, X86FuzzRegress,
    ::testing::Values(
        // XSAVE and XRSTOR with the AVX state: the area spans the upper
        // YMM halves at 576, not just the legacy area and header.
        RegressCase{"Xsave64", 64, {0x0f, 0xae, 0x23}, true, kUD, 3},
        RegressCase{"XsaveXrstor64", 64, {0x0f, 0xae, 0x23, 0x0f, 0xae, 0x2b}, true, kUD, 6},
        RegressCase{"Xsave16", 16, {0x0f, 0xae, 0x27}, true, kUD, 3},
        RegressCase{"XsaveXrstor32", 32, {0x0f, 0xae, 0x23, 0x0f, 0xae, 0x2b}, true, kUD, 6}),
    [](const ::testing::TestParamInfo<RegressCase> &info) { return std::string(info.param.name); });

// XSAVE writes the upper YMM halves where the standard format puts them.
TEST(X86FuzzRegress, XsaveStoresTheUpperYmmHalvesAt576)
{
    if (!host_has_avx_state()) {
        GTEST_SKIP() << "the host has no AVX state, so the test machine enables none";
    }
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    RegState in = {};
    in.ext_valid = true;
    for (int i = 0; i < 16; i++) {
        for (int j = 0; j < 4; j++) {
            in.ext.ymm[i][j] = 0x1111111111111111ull * (uint64_t)(j + 1) + (uint64_t)i;
        }
    }
    in.r[RAX] = 7;
    in.r[RBX] = kDataAddr + 0x2000;
    in.r[RSP] = kStackTop;
    uint8_t *area = m.ram + (kDataAddr - kRamBase) + 0x2000;
    memset(area, 0, 0x1000);
    RunResult r = m.run_translated({0x0f, 0xae, 0x23}, in);
    ASSERT_EQ(r.vector, kUD);
    for (int i = 0; i < 16; i++) {
        uint64_t hi[2];
        memcpy(hi, area + 576 + 16 * i, 16);
        EXPECT_EQ(hi[0], in.ext.ymm[i][2]) << "YMM" << i;
        EXPECT_EQ(hi[1], in.ext.ymm[i][3]) << "YMM" << i;
    }
    uint64_t bv;
    memcpy(&bv, area + 512, 8);
    EXPECT_EQ(bv & 7, 7u);
}

}  // namespace
