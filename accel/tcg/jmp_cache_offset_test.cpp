// The index the jump-cache probe computes in generated code is the one the
// runtime fills (tb_jmp_cache_index): a probe that looked elsewhere would
// never hit and every indirect jump would take the helper. Program counters
// with every bit pattern the index reads or must drop (the top bits that
// the rotates wrap, page groups at both ends, the low six bits), with the
// host's three-operand rotate and without it.
#include <gtest/gtest.h>

#include <setjmp.h>

#include <vector>

#include "accel/tcg/accel_test_util.h"
#include "util/cpuinfo.h"

namespace {

sigjmp_buf fault_jb;

struct HostBmi2 {
    unsigned saved = cpuinfo;
    explicit HostBmi2(bool on) { cpuinfo = on ? saved : (saved & ~CPUINFO_BMI2); }
    ~HostBmi2() { cpuinfo = saved; }
};

std::vector<uint64_t> test_pcs()
{
    std::vector<uint64_t> pcs = {
        0,
        1,
        0x3f,
        0x40,
        0xfff,
        0x1000,
        0x40000104,
        0x400000c8,
        0x4000014e,
        0x1ff000,
        0x200000,
        0x7ffffffff000ull,
        0xffff800000000000ull,
        0xffffffff80001234ull,
        0xfc0000000000003full,  // the bits a rotate by 6 wraps onto the top
        0x8000000000000001ull,
        0xffffffffffffffffull,
    };
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        pcs.push_back(x);
        pcs.push_back(x & 0xffffffffu);
    }
    return pcs;
}

}  // namespace

TEST(JumpCacheOffset, GeneratedCodeFindsTheIndexTheRuntimeFills)
{
    TCGValueI64 *g = test_globals();
    for (bool bmi2 : {true, false}) {
        SCOPED_TRACE(bmi2 ? "with BMI2" : "without BMI2");
        TestTlbCpu c(nullptr);
        TranslatedBlock *tb;
        {
            HostBmi2 host(bmi2);
            tb = test_translate([&] {
                TCGValueI64 ofs = tcg_temp_new_i64();
                tcg_gen_jmp_cache_offset(ofs, g[0]);
                tcg_gen_mov_i64(g[1], ofs);
                // PC stays live past the index, as in the probe.
                tcg_gen_addi_i64(g[2], g[0], 1);
            });
        }
        for (uint64_t pc : test_pcs()) {
            c.cpu->env.g[0] = pc;
            ASSERT_EQ(test_run(tb, c.cpu.get(), fault_jb), 0);
            EXPECT_EQ(c.cpu->env.g[1], (uint64_t)tb_jmp_cache_index(pc) * sizeof(TbJumpCache::ways[0]))
                << std::hex << pc;
            EXPECT_EQ(c.cpu->env.g[2], pc + 1);
        }
    }
}
