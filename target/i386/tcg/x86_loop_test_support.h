// Test support for the loop tests: the loopsink guests' pair table, and
// the loopwait guest under exit requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"
#include "target/i386/tcg/x86_test_machine.h"

// The loopsink guests' passes (their count a constant of loopsinkimm).
constexpr int kLoopSinkPasses = 24;

// Pass PASS's source (LOAD) or destination not canonical; none when PASS
// is negative.
struct X86LoopFault {
    int pass;
    bool load;
};

// The loopsink guests' pair table at kDataAddr, the sources on four pages
// from +0x1000 (a pass's page differs from the last pass's), the
// destinations at +0x5000.
inline void x86_test_loopsink_pairs(X86TestMachine &m, std::mt19937_64 &rng, const X86LoopFault &f)
{
    constexpr uint64_t kNotCanonical = 0x8000000000000000ull;
    auto guest = [&](uint64_t addr) { return m.ram + (addr - kRamBase); };
    uint64_t *pairs = (uint64_t *)guest(kDataAddr);
    for (int page = 0; page < 4; page++) {
        uint64_t *v = (uint64_t *)guest(kDataAddr + 0x1000 * (page + 1));
        for (int i = 0; i < 512; i++) {
            v[i] = rng();
        }
    }
    memset(guest(kDataAddr + 0x5000), 0, 8 * kLoopSinkPasses);
    for (int i = 0; i < kLoopSinkPasses; i++) {
        const uint64_t src = kDataAddr + 0x1000 * (1 + (i + (int)(rng() % 3) + 1) % 4) +
                             8 * (rng() % 512);
        pairs[2 * i] = f.pass == i && f.load ? kNotCanonical : src;
        pairs[2 * i + 1] = f.pass == i && !f.load
                               ? kNotCanonical
                               : kDataAddr + 0x5000 + 8 * (rng() % kLoopSinkPasses);
    }
}

// The loopwait guest's pass stores RDX (RCX ^ R10) at kDataAddr + 8 and
// jumps back until the word at kDataAddr is set.
//
// Runs CODE (the loopwait guest) from IN under the translator while
// another thread, once a pass has run, raises five exit requests and then
// sets the stop word: each request must be taken at a pass's end (the
// engine clears the request word again before it goes back in), and the
// run must end as the host's run of it with the stop word set from the
// start, the flags of the pass's compare included. IN's R10 must differ
// from its RCX. Wrap in ASSERT_NO_FATAL_FAILURE.
inline void x86_test_loopwait_requests(X86TestMachine &m, const std::vector<uint8_t> &code,
                                       const RegState &in)
{
    constexpr uint64_t kFlags = 0x40 | 0x80 | 0x4 | 0x800;  // ZF SF PF OF
    constexpr int kUD = 6, kRcx = 1, kR10 = 10;
    TcgVcpu *vcpu = &m.cpu->tcg;
    std::atomic<uint64_t> *stop = (std::atomic<uint64_t> *)(m.ram + (kDataAddr - kRamBase));
    std::atomic<uint64_t> *seen = (std::atomic<uint64_t> *)(m.ram + (kDataAddr + 8 - kRamBase));
    const uint64_t rdx = in.r[kRcx] ^ in.r[kR10];
    stop->store(1);
    RunResult nat = m.run_native(code, in);
    ASSERT_EQ(nat.vector, -1);
    stop->store(0);
    seen->store(0);
    std::atomic<int> cleared{0};
    std::thread kicker([&] {
        if (x86_test_wait_for([&] { return seen->load() == rdx; })) {
            uint16_t *high = (uint16_t *)tcg_vcpu_icount_decr(vcpu) + 1;
            for (int k = 0; k < 5; k++) {
                tcg_handle_interrupt(vcpu, 0);
                if (!x86_test_wait_for([&] { return __atomic_load_n(high, __ATOMIC_ACQUIRE) == 0; })) {
                    break;
                }
                cleared++;
            }
        }
        stop->store(1);
    });
    RunResult tr = m.run_translated(code, in);
    kicker.join();
    EXPECT_EQ(cleared.load(), 5) << "each exit request taken while the pass waits";
    ASSERT_EQ(tr.vector, kUD);
    EXPECT_EQ(tr.eip, kCodeAddr + code.size());
    x86_test_expect_regs(tr, nat, kFlags);
}
