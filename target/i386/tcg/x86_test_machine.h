// Test support: one x86 vCPU in 64-bit user mode with flat segments over a
// RAM region of the memory API (guest virtual = guest physical), running
// translated code until an exception, and the same bytes run natively in
// this process from a register record.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <stdint.h>

#include <string>
#include <vector>

struct X86Vcpu;

// Guest RAM, mapped at the same address in this process so that pointers
// in registers mean the same bytes natively and in the guest.
constexpr uint64_t kRamBase = 0x40000000;
// A program that includes this with X86_TEST_RAM_SIZE defined gets that much
// RAM (the benchmark's kernels need tens of MiB).
#ifdef X86_TEST_RAM_SIZE
constexpr uint64_t kRamSize = X86_TEST_RAM_SIZE;
#else
constexpr uint64_t kRamSize = 4u << 20;
#endif
constexpr uint64_t kCodeAddr = kRamBase;  // code of the translated run
constexpr uint64_t kDataAddr = kRamBase + 0x100000;
constexpr uint64_t kDataSize = 0x10000;
constexpr uint64_t kStackTop = kRamBase + 0x1f0000;

// One x87 register as FXSAVE stores it: the 64-bit significand and the
// sign and exponent word.
struct X87Value {
    uint64_t mant;
    uint16_t exp;
};

// The x87, MMX, SSE and AVX state of a run, in the terms FXSAVE and XSAVE
// give it. The x87 and MMX registers are ST(0)..ST(7) (stack order); the
// abridged tag has bit i set when physical register i holds a value.
struct ExtState {
    uint16_t fcw = 0x37f;
    uint16_t fsw = 0;  // TOP in bits 11-13
    uint8_t ftw = 0;
    X87Value st[8] = {};
    uint32_t mxcsr = 0x1f80;
    uint64_t ymm[16][4] = {};
};

struct RegState {
    uint64_t r[16];
    uint64_t flags;
    // With EXT_VALID the run starts from EXT and reports the state it ends
    // with; without it the extended state is left as it is.
    bool ext_valid = false;
    ExtState ext;
};

// Whether this host can run the extended state natively (XSAVE with the
// x87, SSE and AVX components enabled by the OS).
bool host_has_avx_state();

struct RunResult {
    RegState regs;
    int vector = -1;  // exception raised, -1 none
    uint64_t eip = 0;
};

struct X86TestMachine {
    X86Vcpu *cpu;
    uint8_t *ram;
    // The mode runs start in: 64 (long mode, 64-bit code), 32 (protected
    // mode, flat 32-bit segments) or 16 (real mode, every segment based at
    // kRamBase, so that offsets count from there).
    int mode = 64;
    // EFLAGS bits beyond the arithmetic ones and DF that runs start with
    // (TF, RF).
    uint64_t extra_eflags = 0;
    // CR0 bits beyond those of the mode that runs start with (EM, TS).
    uint64_t extra_cr0 = 0;
    // CR4 of runs in 64-bit mode (FSGSBASE by default).
    uint64_t cr4 = 0x10000;
    // Hidden flags added to those of the mode (MPX enabled, for example).
    uint32_t extra_hflags = 0;
    // Hidden flags taken off those of the mode (SS32 for a null SS).
    uint32_t drop_hflags = 0;
    // Where each page of the RAM's addresses lies in RAM: the page's first
    // address in, the RAM page's first address out (null: the same page).
    // Read at each TLB fill, so runs under the translator only.
    uint64_t (*page_map)(uint64_t page) = nullptr;
    // Whether the translation of each page is global, kept by a reload of
    // CR3 (null: none is).
    bool (*page_global)(uint64_t page) = nullptr;
    // Called at each TLB fill of a page in RAM, before the page is entered
    // (null: none).
    void (*on_fill)(uint64_t addr) = nullptr;

    static X86TestMachine &get();
    // Runs BYTES at kCodeAddr under the translator from IN, until the UD2
    // appended to them (or an earlier exception, or MAX_BLOCKS runs of the
    // loop).
    // Without FLUSH_FIRST the blocks of an earlier run of the same bytes
    // are used again.
    RunResult run_translated(const std::vector<uint8_t> &bytes, const RegState &in,
                             bool append_ud2 = true, bool flush_first = true);
    // Runs BYTES natively from IN; a divide error is reported as vector 0,
    // an undefined opcode as vector 6 and a protection fault (the host's
    // SIGSEGV, as for a misaligned aligned-only access) as vector 13, with
    // the registers as they were and EIP at the faulting instruction as if
    // the bytes were at kCodeAddr.
    RunResult run_native(const std::vector<uint8_t> &bytes, const RegState &in);
    // Runs whatever is at CODE_ADDR (already in RAM) from IN one
    // instruction at a time, until an exception or MAX_STEPS instructions.
    RunResult run_steps(uint64_t code_addr, const RegState &in, int max_steps);
    // Drops every translated block (code bytes change between runs).
    void flush();
    // The 32-bit word at kDataAddr.
    uint32_t *data_word() { return (uint32_t *)(ram + (kDataAddr - kRamBase)); }
    // The compile flags every block is translated with.
    uint32_t &base_cflags();
};

// Compile flags added to those the machine translates with, for a scope:
// taken off again on the way out, an early return included. Only the bits
// that were not set already are added and taken off.
class X86ScopedCflags {
public:
    X86ScopedCflags(X86TestMachine &m, uint32_t flags)
        : m_(m), added_(flags & ~m.base_cflags())
    {
        m_.base_cflags() |= added_;
    }
    ~X86ScopedCflags() { m_.base_cflags() &= ~added_; }
    X86ScopedCflags(const X86ScopedCflags &) = delete;
    X86ScopedCflags &operator=(const X86ScopedCflags &) = delete;

private:
    X86TestMachine &m_;
    uint32_t added_;
};

// A translator switch (one of the bools read at translation) set for a
// scope and put back on the way out.
class X86ScopedSwitch {
public:
    X86ScopedSwitch(bool &sw, bool on) : sw_(sw), saved_(sw) { sw_ = on; }
    ~X86ScopedSwitch() { sw_ = saved_; }
    X86ScopedSwitch(const X86ScopedSwitch &) = delete;
    X86ScopedSwitch &operator=(const X86ScopedSwitch &) = delete;

private:
    bool &sw_;
    bool saved_;
};

// Polls for COND without a clock (another thread's view of a running
// vCPU): false when it never held within a bound far beyond what a correct
// engine needs.
template <class F>
bool x86_test_wait_for(F cond)
{
    for (long i = 0; i < 50000000; i++) {
        if (cond()) {
            return true;
        }
        sched_yield();
    }
    return false;
}

// From another thread while VCPU runs a loop that counts its passes in
// ROUNDS: REQUESTS exit requests, each sent once the loop has gone on some
// passes and taken when the vCPU clears it. Answers how many were taken
// (fewer: one was never taken, or the loop stopped counting).
template <class Vcpu, class Rounds>
int x86_test_kick_rounds(Vcpu *vcpu, Rounds *rounds, int requests)
{
    uint16_t *high = (uint16_t *)tcg_vcpu_icount_decr(vcpu) + 1;
    int taken = 0;
    for (int k = 0; k < requests; k++) {
        const uint64_t before = rounds->load();
        if (!x86_test_wait_for([&] { return rounds->load() > before + 50; })) {
            break;
        }
        tcg_handle_interrupt(vcpu, 0);
        if (!x86_test_wait_for([&] { return __atomic_load_n(high, __ATOMIC_ACQUIRE) == 0; })) {
            break;
        }
        taken++;
    }
    return taken;
}

// Expects the translated run TR of CODE to end as the reference run WANT
// does: with a page fault at the offset FAULT_EIP of the code (0: none),
// the reference's EIP and the address CR2 (the run's) equal to WANT_CR2;
// else at the trap after the code's end.
inline void x86_test_expect_end(const RunResult &tr, const RunResult &want,
                                const std::vector<uint8_t> &code, uint64_t fault_eip,
                                uint64_t cr2, uint64_t want_cr2)
{
    if (fault_eip) {
        ASSERT_EQ(want.vector, 14);
        ASSERT_EQ(tr.vector, 14);
        EXPECT_EQ(tr.eip, kCodeAddr + fault_eip);
        EXPECT_EQ(tr.eip, want.eip);
        EXPECT_EQ(cr2, want_cr2);
    } else {
        ASSERT_EQ(want.vector, -1);
        ASSERT_EQ(tr.vector, 6);
        EXPECT_EQ(tr.eip, kCodeAddr + code.size());
    }
}

// Expects every general register of the run TR to be WANT's, and the
// flags of DEFINED.
inline void x86_test_expect_regs(const RunResult &tr, const RunResult &want, uint64_t defined)
{
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(tr.regs.r[i], want.regs.r[i]) << "register " << i;
    }
    EXPECT_EQ(tr.regs.flags & defined, want.regs.flags & defined);
}

// A translated run TR of CODE against the reference NAT: to the program's
// end (the trap after it), or faulting at the reference's vector (a
// protection or page fault) and EIP, at offset FAULT_EIP of the code; every
// general register and the flags of DEFINED as the reference's.
inline void x86_test_expect_run_agrees(const RunResult &tr, const RunResult &nat,
                                       const std::vector<uint8_t> &code, bool faults,
                                       uint64_t fault_eip, uint64_t defined)
{
    if (!faults) {
        ASSERT_EQ(nat.vector, -1);
        ASSERT_EQ(tr.vector, 6) << "the trap after the program";
        EXPECT_EQ(tr.eip, kCodeAddr + code.size());
    } else {
        ASSERT_TRUE(nat.vector == 13 || nat.vector == 14) << nat.vector;
        ASSERT_EQ(tr.vector, nat.vector);
        EXPECT_EQ(tr.eip, nat.eip);
        EXPECT_EQ(tr.eip, kCodeAddr + fault_eip) << "the faulting access";
    }
    x86_test_expect_regs(tr, nat, defined);
}

// A, B and C one after the other: a program put together from pieces.
inline std::vector<uint8_t> x86_test_cat(const std::vector<uint8_t> &a,
                                         const std::vector<uint8_t> &b,
                                         const std::vector<uint8_t> &c)
{
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

// The reference run of a flags test, with the data word at WORD first:
// this process's own run of CODE, or, where the code FAULTS, its
// translation one instruction per block (each block stores every flag at
// its end, so the state at the fault is the one before the instruction).
inline RunResult x86_test_reference_run(X86TestMachine &m, const std::vector<uint8_t> &code,
                                        const RegState &in, uint32_t word, bool faults)
{
    *m.data_word() = word;
    if (!faults) {
        return m.run_native(code, in);
    }
    X86ScopedCflags one_insn(m, 1u);
    return m.run_translated(code, in);
}

// Registers for a flags test: each either random or one of the widths'
// edge values (0, 1, the sign bits, all ones), with RSP at kStackTop and
// RBX at kDataAddr; FLAGS_MASK bits of the flags random.
template <class Rng>
RegState x86_test_edge_regs(Rng &rng, uint64_t flags_mask)
{
    static const uint64_t edges[] = {0,          1,          0x7f,       0x80,       0xff,
                                     0x8000,     0xffff,     0x7fffffff, 0x80000000, 0xffffffff,
                                     0x8000000000000000ull,  0xffffffffffffffffull,
                                     0x4000000000000001ull};
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = (rng() & 1) ? edges[rng() % (sizeof(edges) / sizeof(edges[0]))] : rng();
    }
    in.r[4] = kStackTop;
    in.r[3] = kDataAddr;
    in.flags = rng() & flags_mask;
    return in;
}
