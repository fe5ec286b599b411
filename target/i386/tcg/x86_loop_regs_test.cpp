// Blocks whose side exit jumps back to their own start, run with the
// loop's guest registers held in host registers from pass to pass and
// without (tcg_loop_regs), held with the pass's accesses keeping their TLB
// entries from pass to pass and without (tcg_loop_entry), in blocks by
// linear address and
// position-independent ones: a CRC whose passes carry the CRC, pointers,
// a count and a sum, and packed double multiply-adds (the host unit's own
// operations inside the pass), against the host, also faulting part way
// (the state at the fault must be the host's); a pass that another thread's exit
// requests take out of the block and back while it waits for a word that
// thread writes last; passes that store into their own block and into
// another block of their page, against a model of the program (the host
// cannot run it: its code pages are not writable), a pass whose block
// another thread drops after changing its bytes, and passes that overwrite
// their registers after the accesses that still need the old values
// (tcg_loop_dead both ways), faulting at those accesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_loop_test_support.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12 };
constexpr uint64_t PF = 0x4, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr int kUD = 6, kGP = 13, kPF = 14;
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;

struct Config {
    const char *name;
    bool loop_regs;
    uint32_t cflags;
    bool branch_sync = true;
    bool loop_dead = true;
    bool loop_entry = true;  // the pass's accesses keep their TLB entries
    bool one_test = true;  // the jump back tests the exit request alone
};

const Config kConfigs[] = {
    {"registers held, whole blocks", true, 0},
    {"registers held, position-independent blocks", true, CF_PC_RELATIVE},
    {"registers held, the branch stores the others before it", true, 0, false},
    {"registers held to their writes, the jump back's long form, whole blocks", true, 0, true,
     false},
    {"registers held to their writes, the jump back's long form, position-independent blocks",
     true, CF_PC_RELATIVE, true, false},
    {"registers held, the full lookup each pass", true, 0, true, true, false},
    {"registers held, the jump back tests the block's validity too, whole blocks", true, 0, true,
     true, true, false},
    {"registers held, the jump back tests the block's validity too, position-independent blocks",
     true, CF_PC_RELATIVE, true, true, true, false},
    {"each pass from the state, whole blocks", false, 0},
    {"each pass from the state, position-independent blocks", false, CF_PC_RELATIVE},
};

// The switches of a configuration, for a scope.
// The configurations with registers held to their writes also take the
// jump back's longer form.
struct ConfigScope {
    X86ScopedSwitch loop, branch, dead, short_back, entry, one_test;
    X86ScopedCflags flags;
    ConfigScope(X86TestMachine &m, const Config &cfg)
        : loop(tcg_loop_regs, cfg.loop_regs), branch(tcg_branch_stub_sync, cfg.branch_sync),
          dead(tcg_loop_dead, cfg.loop_dead), short_back(tcg_loop_short_back, cfg.loop_dead),
          entry(tcg_loop_entry, cfg.loop_entry), one_test(tcg_loop_one_test, cfg.one_test),
          flags(m, cfg.cflags)
    {
    }
};

// Every general register, and the flags of DEFINED.
// A translated run against the host's: to the program's end (the trap
// after it), or faulting at the host's vector and EIP, at the offset
// FAULT_EIP of the code, with every general register and DEFINED flag.
void expect_run_agrees(const RunResult &tr, const RunResult &nat, const std::vector<uint8_t> &code,
                       bool faults, uint64_t fault_eip, uint64_t defined)
{
    if (!faults) {
        ASSERT_EQ(nat.vector, -1);
        ASSERT_EQ(tr.vector, kUD);
        EXPECT_EQ(tr.eip, kCodeAddr + code.size());
    } else {
        ASSERT_TRUE(nat.vector == kGP || nat.vector == kPF) << nat.vector;
        ASSERT_EQ(tr.vector, nat.vector);
        EXPECT_EQ(tr.eip, nat.eip);
        EXPECT_EQ(tr.eip, kCodeAddr + fault_eip) << "the faulting access";
    }
    x86_test_expect_regs(tr, nat, defined);
}

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The pointer table at kDataAddr (one a pass, pass FAULT_AT's not
// canonical), the CRC table at +0x1000, the bytes at +0x2000.
void crc_data(X86TestMachine &m, std::mt19937_64 &rng, int passes, int fault_at)
{
    uint64_t *ptrs = (uint64_t *)guest(m, kDataAddr);
    uint32_t *table = (uint32_t *)guest(m, kDataAddr + 0x1000);
    uint8_t *bytes = guest(m, kDataAddr + 0x2000);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c >> 1) ^ ((c & 1) ? 0xedb88320u : 0);
        }
        table[i] = c;
        bytes[i] = (uint8_t)rng();
    }
    for (int i = 0; i < passes; i++) {
        ptrs[i] = i == fault_at ? kNotCanonical : kDataAddr + 0x2000 + (rng() & 0xff);
    }
}

TEST(X86LoopRegs, PassesAgreeWithTheHostAndFaultWhereItDoes)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("looppass");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0x100b);
    for (const Config &cfg : kConfigs) {
        ConfigScope scope(m, cfg);
        for (int fault_at : {-1, 0, 1, 9, 63}) {
            SCOPED_TRACE(std::string(cfg.name) + ", fault at pass " + std::to_string(fault_at));
            const int passes = 64;
            crc_data(m, rng, passes, fault_at);
            RegState in = x86_test_edge_regs(rng, 0);
            in.r[RSI] = kDataAddr;
            in.r[R8] = kDataAddr + 0x1000;
            in.r[RDI] = passes;
            // Where the pass faults, the host's signal tells no registers:
            // the reference is then the translation one instruction per
            // block, each storing everything at its end.
            RunResult nat = x86_test_reference_run(m, code, in, *m.data_word(), fault_at >= 0);
            RunResult tr = m.run_translated(code, in);
            // The fault is the pass's byte load.
            expect_run_agrees(tr, nat, code, fault_at >= 0, 0xb, ZF | SF | PF | OF);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// A pass that writes its registers again (loopdead): a list of NODES
// nodes at kDataAddr (a byte pointer, the next node, an output pointer),
// the bytes at +0x2000, the output at +0x3000. BAD_NODE's address is not
// canonical (the next pointer of the node before it, or the first),
// BAD_BYTE's byte pointer, BAD_OUT's output pointer.
struct ListFault {
    int node, byte, out;
    uint64_t eip;  // the faulting instruction's offset
};

void copy_list(X86TestMachine &m, std::mt19937_64 &rng, int nodes, const ListFault &f)
{
    uint64_t *node = (uint64_t *)guest(m, kDataAddr);
    uint8_t *bytes = guest(m, kDataAddr + 0x2000);
    for (int i = 0; i < 256; i++) {
        bytes[i] = (uint8_t)rng();
    }
    memset(guest(m, kDataAddr + 0x3000), 0, 512);
    for (int i = 0; i < nodes; i++) {
        node[3 * i] = i == f.byte ? kNotCanonical : kDataAddr + 0x2000 + (rng() & 0xff);
        node[3 * i + 1] = i + 1 == f.node ? kNotCanonical : kDataAddr + 24 * (i + 1);
        node[3 * i + 2] = i == f.out ? kNotCanonical : kDataAddr + 0x3000 + (rng() & 0xff);
    }
}

TEST(X86LoopRegs, PassesThatWriteTheirRegistersAgainAgreeWithTheHostAndFaultWhereItDoes)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("loopdead");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0xdead);
    const int passes = 48;
    // The node's load, the byte's load, the store through the output pointer.
    const ListFault kFaults[] = {{-1, -1, -1, 0}, {0, -1, -1, 4},  {1, -1, -1, 4},
                                 {9, -1, -1, 4},  {47, -1, -1, 4}, {-1, 0, -1, 7},
                                 {-1, 1, -1, 7},  {-1, 9, -1, 7},  {-1, 47, -1, 7},
                                 {-1, -1, 0, 0x12}, {-1, -1, 1, 0x12}, {-1, -1, 47, 0x12}};
    for (const Config &cfg : kConfigs) {
        ConfigScope scope(m, cfg);
        for (const ListFault &f : kFaults) {
            SCOPED_TRACE(std::string(cfg.name) + ", bad node " + std::to_string(f.node) +
                         ", bad byte " + std::to_string(f.byte) + ", bad output " +
                         std::to_string(f.out));
            copy_list(m, rng, passes, f);
            RegState in = x86_test_edge_regs(rng, 0);
            in.r[RSI] = f.node == 0 ? kNotCanonical : kDataAddr;
            in.r[RDX] = rng() & 0xff;
            in.r[RDI] = passes;
            const bool faults = f.node >= 0 || f.byte >= 0 || f.out >= 0;
            RunResult nat = x86_test_reference_run(m, code, in, *m.data_word(), faults);
            uint8_t *out = guest(m, kDataAddr + 0x3000);
            const std::vector<uint8_t> want(out, out + 512);
            memset(out, 0, 512);
            RunResult tr = m.run_translated(code, in);
            expect_run_agrees(tr, nat, code, faults, f.eip, ZF | SF | PF | OF);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out)) << "the output";
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(X86LoopRegs, PackedArithmeticPassesAgreeWithTheHostAndFaultWhereItDoes)
{
    if (!host_has_avx_state()) {
        GTEST_SKIP() << "this host runs no extended state natively";
    }
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("loopsse");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0x55e);
    const int passes = 32;
    for (const Config &cfg : kConfigs) {
        ConfigScope scope(m, cfg);
        for (int fault_at : {-1, 0, 3, 31}) {
            SCOPED_TRACE(std::string(cfg.name) + ", fault at pass " + std::to_string(fault_at));
            // Small integers: every product and sum is exact.
            uint64_t *ptrs = (uint64_t *)guest(m, kDataAddr);
            double *src = (double *)guest(m, kDataAddr + 0x1000);
            double *dst = (double *)guest(m, kDataAddr + 0x2000);
            for (int i = 0; i < 2 * passes; i++) {
                src[i] = (double)(int)(rng() % 33) - 16;
                dst[i] = (double)(int)(rng() % 65) - 32;
            }
            for (int i = 0; i < passes; i++) {
                ptrs[i] = i == fault_at ? kNotCanonical : kDataAddr + 0x1000 + 16 * (rng() % passes);
            }
            const std::vector<double> dst0(dst, dst + 2 * passes);
            RegState in = x86_test_edge_regs(rng, 0);
            in.r[RSI] = kDataAddr;
            in.r[RDI] = kDataAddr + 0x2000;
            in.r[RDX] = 0;
            in.r[R9] = 16 * passes;
            in.ext_valid = true;
            const double f[2] = {3.0, -5.0};
            memcpy(in.ext.ymm[0], f, 16);
            RunResult nat = x86_test_reference_run(m, code, in, *m.data_word(), fault_at >= 0);
            const std::vector<double> want(dst, dst + 2 * passes);
            memcpy(dst, dst0.data(), dst0.size() * sizeof(double));
            RunResult tr = m.run_translated(code, in);
            if (fault_at < 0) {
                ASSERT_EQ(nat.vector, -1);
                ASSERT_EQ(tr.vector, kUD);
            } else {
                ASSERT_TRUE(nat.vector == kGP || nat.vector == kPF) << nat.vector;
                ASSERT_EQ(tr.vector, nat.vector);
                EXPECT_EQ(tr.eip, nat.eip);
                EXPECT_EQ(tr.eip, kCodeAddr + 3) << "the pass's first load of the source";
            }
            x86_test_expect_regs(tr, nat, ZF | SF | PF | OF | 1);
            for (int r = 0; r < 2; r++) {
                EXPECT_EQ(tr.regs.ext.ymm[r][0], nat.regs.ext.ymm[r][0]) << "XMM" << r;
                EXPECT_EQ(tr.regs.ext.ymm[r][1], nat.regs.ext.ymm[r][1]) << "XMM" << r;
            }
            EXPECT_EQ(tr.regs.ext.mxcsr, nat.regs.ext.mxcsr);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), dst)) << "the destination row";
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(X86LoopRegs, ExitRequestsTakeAWaitingPassOutAndBack)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("loopwait");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0x3a17);
    for (const Config &cfg : kConfigs) {
        ConfigScope scope(m, cfg);
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(std::string(cfg.name) + ", round " + std::to_string(round));
            RegState in = x86_test_edge_regs(rng, 0);
            in.r[RBX] = kDataAddr;
            in.r[R10] = in.r[RCX] ^ 0x5a5a5a5a00000001ull;  // RDX = RCX ^ R10 is not 0
            ASSERT_NO_FATAL_FAILURE(x86_test_loopwait_requests(m, code, in));
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(X86LoopRegs, APassWhoseBlockAnotherThreadDropsRunsTheNewCode)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("loopcode");
    ASSERT_FALSE(code.empty());
    std::atomic<uint64_t> *stop = (std::atomic<uint64_t> *)guest(m, kDataAddr);
    std::atomic<uint64_t> *seen = (std::atomic<uint64_t> *)guest(m, kDataAddr + 8);
    for (const Config &cfg : kConfigs) {
        SCOPED_TRACE(cfg.name);
        ConfigScope scope(m, cfg);
        RegState in = {};
        in.r[RSP] = kStackTop;
        in.r[RBX] = kDataAddr;
        stop->store(0);
        seen->store(0);
        // As a device or another vCPU would: the bytes change, then every
        // block over them is dropped while the pass runs.
        bool ran_old = false, ran_new = false;
        std::thread writer([&] {
            ran_old = x86_test_wait_for([&] { return seen->load() == 0x11111111; });
            if (ran_old) {
                const uint32_t imm = 0x22222222;
                memcpy(guest(m, kCodeAddr + 1), &imm, 4);
                tb_invalidate_phys_range(0, kRamBase + kRamSize - 1);
                ran_new = x86_test_wait_for([&] { return seen->load() == 0x22222222; });
            }
            stop->store(1);
        });
        RunResult tr = m.run_translated(code, in);
        writer.join();
        EXPECT_TRUE(ran_old);
        EXPECT_TRUE(ran_new) << "the pass left the dropped block";
        ASSERT_EQ(tr.vector, kUD);
        EXPECT_EQ(tr.regs.r[RDX], 0x22222222u);
        EXPECT_EQ(tr.regs.r[RAX], 1u);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(X86LoopRegs, PassesThatWriteCodeRunTheNewCode)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("loopsmc");
    ASSERT_FALSE(code.empty());
    for (const Config &cfg : kConfigs) {
        ConfigScope scope(m, cfg);
        for (uint32_t passes : {1u, 2u, 9u, 40u}) {
            SCOPED_TRACE(std::string(cfg.name) + ", " + std::to_string(passes) + " passes");
            RegState in = {};
            in.r[RSP] = kStackTop;
            in.r[RCX] = passes;
            RunResult tr = m.run_translated(code, in);
            ASSERT_EQ(tr.vector, kUD);
            uint32_t sum = 0, imm = 0x11111111;
            for (uint32_t c = passes; c > 0; c--) {
                sum += imm;
                imm = c;
            }
            uint32_t sum2 = 0x100;
            for (uint32_t c = 7; c > 0; c--) {
                sum2 += c;
            }
            EXPECT_EQ(tr.regs.r[RDX], 0x22222222u);
            EXPECT_EQ(tr.regs.r[RSI], sum);
            EXPECT_EQ(tr.regs.r[RBX], sum2);
            EXPECT_EQ(tr.regs.r[RAX], sum2) << "the routine's new immediate";
            EXPECT_EQ(tr.regs.r[RCX], 0u);
            EXPECT_EQ(tr.regs.r[RSP], kStackTop);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
