// The jump back of a block that loops on itself made right after the
// loop's branch, the branch reversed over it to the way on, and at the
// side exit's label after the block's other exits (tcg_loop_back_inline).
// Against the host, both ways: integer passes whose compare's flags wait
// for the ways out (tcg_loop_sink) and not, one of them followed by code
// that reads every flag the pass left; packed double passes, one whose sum
// stays in a host register across the jump back (tcg_loop_vec_carry) and
// not; to the end and faulting at a pass's accesses (from the first pass,
// where the state the program came in with must be the one saved, to the
// last); in blocks by linear address and position-independent ones, with
// the jump back's tests in each form (tcg_loop_one_test,
// tcg_loop_short_back). Exit requests another thread raises while a pass
// waits take the pass out through the jump back's way out and back in;
// a debug request leaves the compare's flags and the carried sum in the
// state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_loop_test_support.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

namespace {

// The enumerators index RegState::r, so their order has to stay the x86 register encoding's.
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12 };
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kArith = CF | PF | AF | ZF | SF | OF;
constexpr int kUD = 6, kGP = 13, kPF = 14;
// Bit 63 is set and the bits below it are clear, so the address is not canonical with 48-bit or
// 57-bit addressing, and an access through it faults whatever the page tables hold.
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;
constexpr int kPasses = kLoopSinkPasses;
// Covers the table's page and the five areas carry_data fills behind it: 0x1000 + 5 * 0x1000 =
// 0x6000. The tests save, restore and compare this many bytes, so a program that writes further
// needs a larger span.
constexpr size_t kDataSpan = 0x6000;

// One setting of the switches a translated run is made under. The entries of kConfigs fill it by
// position and leave trailing fields at true, so a new field belongs at the end with the usual
// setting as its default.
struct Config {
    const char *name;
    bool inline_back;
    uint32_t cflags;
    bool sink = true;
    bool one_test = true;
    bool short_back = true;
};

const Config kConfigs[] = {
    {"in line, whole blocks", true, 0},
    {"in line, position-independent blocks", true, CF_PC_RELATIVE},
    {"in line, flags at each pass", true, 0, false},
    {"in line, the block's validity tested too", true, 0, true, false},
    {"in line, the long form of the tests", true, CF_PC_RELATIVE, true, false, false},
    {"at the label, whole blocks", false, 0},
    {"at the label, position-independent blocks", false, CF_PC_RELATIVE},
    {"at the label, flags at each pass", false, 0, false},
    {"at the label, the long form of the tests", false, 0, true, false, false},
};

// Applies a Config for as long as the object lives. It has to be in scope before run_translated is
// called, since the switches and cflags act on how blocks are translated.
struct ConfigScope {
    X86ScopedSwitch back, sink, one_test, short_back;
    X86ScopedCflags flags;
    ConfigScope(X86TestMachine &m, const Config &cfg)
        : back(tcg_loop_back_inline, cfg.inline_back), sink(tcg_loop_sink, cfg.sink),
          one_test(tcg_loop_one_test, cfg.one_test), short_back(tcg_loop_short_back, cfg.short_back),
          flags(m, cfg.cflags)
    {
    }
};

// Host pointer to a guest address, by its offset from kRamBase. It does not go through the page
// map, so ADDR has to be an address within the machine's RAM.
uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The offsets are from the start of the program's code and name the instruction a faulting run
// must stop at. Because 0 marks a missing store, a store at offset 0 could not be described here.
struct Program {
    const char *name;
    uint64_t load_eip, store_eip;  // the faulting accesses' offsets (0: no store of its own)
};

const Program kIntPrograms[] = {
    {"loopsink", 0x9, 0x11},     {"loopsinkimm", 0x9, 0x11},   {"loopsinkne", 0x9, 0x11},
    {"loopsinksub", 0x9, 0x11},  {"loopsinkearly", 0x4, 0},    {"loopbackflags", 0x9, 0x11},
};

using Fault = X86LoopFault;

// Pass -1 means that no access faults. It is marked as a load so that the skip for programs
// without a store does not drop the run to the end.
const Fault kFaults[] = {{-1, true}, {0, true}, {1, true}, {7, true},
                         {23, true}, {0, false}, {1, false}, {23, false}};

// For each case the reference run goes first over the guest data, its result is copied aside, the
// data is put back, and the translated run starts from the same bytes and registers. Registers,
// flags, the place of the fault and memory are then compared.
TEST(X86LoopBackInline, IntegerPassesAgreeWithTheHostAndFaultWhereTheyDo)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0xbac4);
    for (const Program &p : kIntPrograms) {
        const std::vector<uint8_t> code = x86_test_guest(p.name);
        ASSERT_FALSE(code.empty()) << p.name;
        for (const Config &cfg : kConfigs) {
            ConfigScope scope(m, cfg);
            for (const Fault &f : kFaults) {
                if (!f.load && !p.store_eip) {
                    continue;
                }
                // The generator is not reseeded, so the second round goes on with newly drawn
                // values instead of replaying the first.
                for (int round = 0; round < 2; round++) {
                    SCOPED_TRACE(std::string(p.name) + ", " + cfg.name + ", fault at pass " +
                                 std::to_string(f.pass) + (f.load ? " load" : " store") +
                                 (round ? ", again" : ", fresh"));
                    // Has to come before the copy into data0, which must hold the prepared input.
                    x86_test_loopsink_pairs(m, rng, f);
                    RegState in = x86_test_edge_regs(rng, kArith);
                    in.r[RSI] = kDataAddr;
                    in.r[RDX] = 0;
                    // R9 gives the length as 16 bytes a pass and RDI as a number of passes; the
                    // same registers serve all the programs of kIntPrograms.
                    in.r[R9] = 16 * kPasses;
                    in.r[RDI] = kPasses;
                    uint8_t *data = guest(m, kDataAddr);
                    // The reference run works on the same guest memory as the translated one, so
                    // its input is kept here to be put back. Without that the second run would
                    // start from the first one's stores.
                    const std::vector<uint8_t> data0(data, data + kDataSpan);
                    const bool faults = f.pass >= 0;
                    RunResult nat = x86_test_reference_run(m, code, in, *m.data_word(), faults);
                    const std::vector<uint8_t> want(data, data + kDataSpan);
                    memcpy(data, data0.data(), kDataSpan);
                    // Each page's first access comes back from the helper.
                    tlb_flush(env_tlb(m.cpu->tcg.env), nullptr);
                    RunResult tr = m.run_translated(code, in);
                    x86_test_expect_run_agrees(tr, nat, code, faults,
                                               f.load ? p.load_eip : p.store_eip, kArith);
                    // Checked after a fault as well: the stores of the passes before it must have
                    // reached memory, and none from beyond it.
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), data)) << "the data";
                    // HasFailure covers the whole test and stays true once set, so the first
                    // failing case ends the loops with its trace instead of repeating the report
                    // for the later ones.
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// loopsse: a source pointer a pass from the table at kDataAddr (pass
// FAULT_AT's not canonical), the sources at +0x1000, the row at +0x2000;
// small integers, so every product and sum is exact.
RegState sse_data(X86TestMachine &m, std::mt19937_64 &rng, int passes, int fault_at)
{
    uint64_t *ptrs = (uint64_t *)guest(m, kDataAddr);
    double *src = (double *)guest(m, kDataAddr + 0x1000);
    double *dst = (double *)guest(m, kDataAddr + 0x2000);
    // Two doubles make up a pass's 16 bytes. The furthest source pointer drawn below is 16 *
    // (passes - 1) into the area, so its 16 bytes still end within what is filled here.
    for (int i = 0; i < 2 * passes; i++) {
        src[i] = (double)(int)(rng() % 33) - 16;
        dst[i] = (double)(int)(rng() % 65) - 32;
    }
    for (int i = 0; i < passes; i++) {
        // A FAULT_AT of -1 matches no pass and leaves every pointer good. Several passes may draw
        // the same source.
        ptrs[i] = i == fault_at ? kNotCanonical : kDataAddr + 0x1000 + 16 * (rng() % passes);
    }
    RegState in = x86_test_edge_regs(rng, kArith);
    in.r[RSI] = kDataAddr;
    in.r[RDI] = kDataAddr + 0x2000;
    in.r[RDX] = 0;
    in.r[R9] = 16 * passes;
    return in;
}

// xmmcarry: five pointers a pass from the table at kDataAddr (the source,
// two addends, the destination, the next source; pass FAULT_AT's pointer
// WHICH not canonical), each area 0x1000 on, 32 aligned bytes a pass.
RegState carry_data(X86TestMachine &m, std::mt19937_64 &rng, int fault_at, int which)
{
    // A pass takes five 8-byte entries, 40 bytes of the table: for pass 2, pointer 3 is entry 5 *
    // 2 + 3 = 13 and points into the area at +0x4000.
    constexpr int kPointers = 5;
    uint64_t *ptrs = (uint64_t *)guest(m, kDataAddr);
    for (int area = 1; area <= kPointers; area++) {
        double *v = (double *)guest(m, kDataAddr + 0x1000 * area);
        for (int i = 0; i < 4 * kPasses; i++) {
            // Whole numbers from 1 to 16, never zero.
            v[i] = (double)(1 + (int)(rng() % 16));
        }
    }
    for (int i = 0; i < kPasses; i++) {
        for (int k = 0; k < kPointers; k++) {
            // Drawn even when the pointer is then replaced, so the generator advances equally
            // wherever the fault is placed and the other pointers do not depend on it.
            const uint64_t p = kDataAddr + 0x1000 * (k + 1) + 32 * (rng() % kPasses);
            ptrs[kPointers * i + k] = i == fault_at && k == which ? kNotCanonical : p;
        }
    }
    RegState in = x86_test_edge_regs(rng, kArith);
    in.r[RSI] = kDataAddr;
    in.r[RDI] = kPasses;
    // The address just past the table's last entry, where RSI starts at its first.
    in.r[R9] = kDataAddr + 8 * kPointers * kPasses;
    const double counts[2] = {1.0, 2.0};
    // Sixteen bytes fill the XMM part only. The caller still has to set ext_valid, MXCSR and XMM0.
    memcpy(in.ext.ymm[2], counts, 16);
    memcpy(in.ext.ymm[3], counts, 16);
    return in;
}

// Follows the same order as the integer test: reference run, data put back, translated run,
// comparison. It adds the vector registers and MXCSR, and repeats each configuration with the sum
// kept in a host register and stored.
TEST(X86LoopBackInline, PackedPassesAgreeWithTheHostAndFaultWhereTheyDo)
{
    // The expected values come from running the program natively with its vector state, so without
    // that support there is nothing to compare against.
    if (!host_has_avx_state()) {
        GTEST_SKIP() << "this host runs no extended state natively";
    }
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0xbacc);
    for (const char *program : {"loopsse", "xmmcarry"}) {
        const bool carry = !strcmp(program, "xmmcarry");
        const std::vector<uint8_t> code = x86_test_guest(program);
        ASSERT_FALSE(code.empty());
        for (const Config &cfg : kConfigs) {
            for (bool keep : {true, false}) {
                ConfigScope scope(m, cfg);
                X86ScopedSwitch vec(tcg_loop_vec_carry, keep);
                // A fault at each of xmmcarry's pointers, at the source of
                // loopsse's.
                for (int fault_at : {-1, 0, 1, 5, kPasses - 1}) {
                    for (int which = 0; which < (carry ? 5 : 1); which++) {
                        // Without a fault WHICH has no effect, so one run is enough: xmmcarry gets
                        // 1 + 4 * 5 = 21 cases for a configuration, loopsse 1 + 4 = 5.
                        if (fault_at < 0 && which) {
                            continue;
                        }
                        SCOPED_TRACE(std::string(program) + ", " + cfg.name +
                                     (keep ? ", the sum kept" : ", the sum stored") +
                                     ", fault at pass " + std::to_string(fault_at) + " pointer " +
                                     std::to_string(which));
                        RegState in = carry ? carry_data(m, rng, fault_at, which)
                                            : sse_data(m, rng, kPasses, fault_at);
                        in.ext_valid = true;
                        // MXCSR's reset value: SSE exceptions masked, rounding to nearest, the
                        // sticky flags clear. A flag found set afterwards was therefore raised by
                        // the run itself.
                        in.ext.mxcsr = 0x1f80;
                        const double f[2] = {3.0, -5.0};
                        memcpy(in.ext.ymm[0], f, 16);
                        uint8_t *data = guest(m, kDataAddr);
                        const std::vector<uint8_t> data0(data, data + kDataSpan);
                        const bool faults = fault_at >= 0;
                        RunResult nat = x86_test_reference_run(m, code, in, *m.data_word(), faults);
                        const std::vector<uint8_t> want(data, data + kDataSpan);
                        memcpy(data, data0.data(), kDataSpan);
                        tlb_flush(env_tlb(m.cpu->tcg.env), nullptr);
                        RunResult tr = m.run_translated(code, in);
                        if (!faults) {
                            // The two runs report the end differently: the native one gives -1,
                            // the translated one an invalid opcode just past the code.
                            ASSERT_EQ(nat.vector, -1);
                            ASSERT_EQ(tr.vector, kUD);
                            EXPECT_EQ(tr.eip, kCodeAddr + code.size());
                        } else {
                            // Either vector is accepted from the reference, but the translated run
                            // must then report that same one at the same instruction.
                            ASSERT_TRUE(nat.vector == kGP || nat.vector == kPF) << nat.vector;
                            ASSERT_EQ(tr.vector, nat.vector);
                            EXPECT_EQ(tr.eip, nat.eip);
                        }
                        x86_test_expect_regs(tr, nat, kArith);
                        for (int r = 0; r < 4; r++) {
                            // The registers are compared as 64-bit patterns, not as doubles, so a
                            // zero of the wrong sign would fail too.
                            EXPECT_EQ(tr.regs.ext.ymm[r][0], nat.regs.ext.ymm[r][0]) << "XMM" << r;
                            EXPECT_EQ(tr.regs.ext.ymm[r][1], nat.regs.ext.ymm[r][1]) << "XMM" << r;
                        }
                        EXPECT_EQ(tr.regs.ext.mxcsr, nat.regs.ext.mxcsr);
                        EXPECT_TRUE(std::equal(want.begin(), want.end(), data)) << "the data";
                        if (::testing::Test::HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

// The requests are raised and checked in x86_test_loopwait_requests; this test supplies the
// program, the starting registers and the configurations.
TEST(X86LoopBackInline, ExitRequestsTakeAWaitingPassOutAndBack)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("loopwait");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0xbac7);
    for (const Config &cfg : kConfigs) {
        ConfigScope scope(m, cfg);
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(std::string(cfg.name) + ", round " + std::to_string(round));
            RegState in = x86_test_edge_regs(rng, 0);
            in.r[RBX] = kDataAddr;
            // Whatever RCX was drawn, RCX ^ R10 gives back the constant 0x5a5a5a5a00000001, which
            // is nonzero in both its upper and its lower half.
            in.r[R10] = in.r[RCX] ^ 0x5a5a5a5a00000001ull;  // RDX = RCX ^ R10 is not 0
            // A fatal failure inside the helper returns from the helper alone. The macro makes it
            // end this test, and the check after it catches the nonfatal ones.
            ASSERT_NO_FATAL_FAILURE(x86_test_loopwait_requests(m, code, in));
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// The host's flags of CMP A, B.
uint64_t host_cmp_flags(uint64_t a, uint64_t b)
{
    uint64_t flags;
    // In AT&T order the subtrahend comes first, so the flags are those of A - B. For 0 and 2 the
    // result ends in 0xfe and CF, AF and SF are set, 0x91 under kArith.
    asm("cmp %2, %1\n\tpushfq\n\tpop %0" : "=r"(flags) : "r"(a), "r"(b) : "cc");
    return flags;
}

// A second thread waits until the program has stored its value in guest memory, then raises a
// debug request, which ends the translated run in the middle of its loop. What the pass had
// computed must then be found in the saved state. The expected values are worked out here, so no
// native run is needed.
TEST(X86LoopBackInline, ADebugRequestLeavesTheFlagsAndTheSumInTheState)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    TcgVcpu *vcpu = &m.cpu->tcg;
    std::mt19937_64 rng(0xbacd);
    for (const char *program : {"loopsinkwait", "xmmcarrywait"}) {
        const bool vec = !strcmp(program, "xmmcarrywait");
        const std::vector<uint8_t> code = x86_test_guest(program);
        ASSERT_FALSE(code.empty());
        std::atomic<uint64_t> *stop = (std::atomic<uint64_t> *)guest(m, kDataAddr);
        // For the vector program the slots lie at +16 and +24, between the stop word at 0 and the
        // source at +32. For the integer one they start at +8. They are atomic because the kicker
        // polls them while the program runs.
        std::atomic<uint64_t> *seen = (std::atomic<uint64_t> *)guest(m, kDataAddr + (vec ? 16 : 8));
        double *source = (double *)guest(m, kDataAddr + 32);
        for (const Config &cfg : kConfigs) {
            for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(std::string(program) + ", " + cfg.name + ", round " +
                             std::to_string(round));
                ConfigScope scope(m, cfg);
                RegState in = x86_test_edge_regs(rng, kArith);
                in.r[RBX] = kDataAddr;
                // Never zero, so the cleared slot cannot match before the program has stored RCX
                // there.
                in.r[RCX] = rng() | 1;
                // Round 0 gives a nonzero value below 2^44, so comparing 0 with it sets CF and SF
                // and leaves OF clear. Round 1 takes 2^63, where 0 - 2^63 overflows: CF, PF, SF
                // and OF are set, 0x885 in all.
                in.r[R9] = round ? 0x8000000000000000ull : (rng() >> 20) | 2;
                const uint64_t want_flags = host_cmp_flags(0, in.r[R9]) & kArith;
                in.ext_valid = true;
                in.ext.mxcsr = 0x1f80;
                for (int r = 0; r < 16; r++) {
                    for (int q = 0; q < 4; q++) {
                        // Random contents keep a register that was never written back from passing
                        // by chance. The addend has to be copied into XMM2 after this fill, or it
                        // would be overwritten.
                        in.ext.ymm[r][q] = rng();
                    }
                }
                const double addend[2] = {(double)(1 + rng() % 64), (double)(1 + rng() % 64)};
                source[0] = (double)(1 + rng() % 64);
                source[1] = (double)(1 + rng() % 64);
                // Sums of whole numbers from 1 to 64 are exact and lie between 2 and 128, so their
                // bits differ from the zeros the slots are cleared to.
                const double sum[2] = {source[0] + addend[0], source[1] + addend[1]};
                uint64_t want_sum[2];
                memcpy(want_sum, sum, 16);
                memcpy(in.ext.ymm[2], addend, 16);
                stop->store(0);
                // Cleared before the kicker starts: the small sums can recur, and one left from an
                // earlier round would set off the request before this run had done a pass.
                seen[0].store(0);
                seen[1].store(0);
                bool ran = false;
                // Started ahead of the run because run_translated keeps this thread until the
                // request takes it out.
                std::thread kicker([&] {
                    ran = x86_test_wait_for([&] {
                        return vec ? seen[0].load() == want_sum[0] && seen[1].load() == want_sum[1]
                                   : seen[0].load() == in.r[RCX];
                    });
                    // The request is held back until the expected value was seen, so at least one
                    // pass has got as far as its store.
                    if (ran) {
                        tcg_handle_interrupt(vcpu, CPU_INTERRUPT_DEBUG);
                    }
                });
                RunResult tr = m.run_translated(code, in);
                // The thread writes RAN and reads this round's locals by reference, so it has to
                // be joined before RAN is read and before an assertion can leave the scope.
                kicker.join();
                stop->store(~0ull);
                ASSERT_TRUE(ran);
                // The run left without an exception; reaching the end of the code would have given
                // kUD.
                EXPECT_EQ(tr.vector, -1);
                EXPECT_EQ(m.cpu->env.eip, kCodeAddr) << "out at the pass's start";
                if (vec) {
                    // XMM1 went in with random bits, so finding the sum here shows that it was
                    // written to the state on the way out, also where the loop keeps it in a host
                    // register.
                    EXPECT_EQ(tr.regs.ext.ymm[1][0], want_sum[0]) << "XMM1";
                    EXPECT_EQ(tr.regs.ext.ymm[1][1], want_sum[1]) << "XMM1";
                } else {
                    EXPECT_EQ(tr.regs.flags & kArith, want_flags) << "the compare's flags";
                }
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace
