// Short 64-bit programs run translated and on the host, compared register by
// register: the shared loop of the translator's block-shape tests.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"

struct X86HostProgram {
    const char *name;
    std::vector<uint8_t> bytes;
    uint64_t defined;  // flags defined at the end
    int64_t fault_at;  // offset of an instruction that faults, or -1
    bool counted;      // RCX is a loop count
};

// Runs every program 40 times from edge-value registers (R8 not canonical,
// so a load through it faults), as whole blocks and one instruction per
// block, and expects the host's registers and defined flags; a program
// ends at an undefined instruction, or faults at FAULT_AT.
inline void x86_expect_programs_agree_with_host(const std::vector<X86HostProgram> &programs, uint64_t seed)
{
    constexpr uint64_t kAllFlags = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x800;
    constexpr int kUD = 6, kGP = 13, kPF = 14;
    constexpr int kRCX = 1, kR8 = 8;
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(seed);
    for (uint32_t shape : {0u, 1u}) {
        X86ScopedCflags block_shape(m, shape);
        for (const X86HostProgram &p : programs) {
            for (int round = 0; round < 40; round++) {
                SCOPED_TRACE(std::string(p.name) + (shape ? " (one instruction per block)" : "") +
                             ", round " + std::to_string(round));
                RegState in = x86_test_edge_regs(rng, kAllFlags);
                in.r[kR8] = 0x8000000000000000ull;
                if (p.counted) {
                    in.r[kRCX] = 1 + rng() % 50;
                }
                std::vector<uint8_t> native =
                    p.fault_at < 0 ? p.bytes : std::vector<uint8_t>(p.bytes.begin(), p.bytes.begin() + p.fault_at);
                RunResult nat = m.run_native(native, in);
                ASSERT_EQ(nat.vector, -1);
                RunResult tr = m.run_translated(p.bytes, in);
                if (p.fault_at >= 0) {
                    ASSERT_TRUE(tr.vector == kGP || tr.vector == kPF) << tr.vector;
                    EXPECT_EQ(tr.eip, kCodeAddr + (uint64_t)p.fault_at);
                } else {
                    ASSERT_EQ(tr.vector, kUD);
                    EXPECT_EQ(tr.eip, kCodeAddr + p.bytes.size());
                }
                for (int i = 0; i < 16; i++) {
                    EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                }
                EXPECT_EQ(tr.regs.flags & p.defined, nat.regs.flags & p.defined);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}
