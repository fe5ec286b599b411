// Guest code whose accesses reuse the TLB lookup of an earlier access of
// the block (pushes and pops, a structure's fields before and after its
// base, read-modify-writes), with the stack and the structure put a byte
// at a time across a page boundary, so that each reuse meets its page's
// first and last byte from either side. Each position runs under the
// translator with the reuse comparing the saver's offset in its page, with
// the reuse comparing its own page, and with no reuse, each with the
// stack's (and each other register's) first access of a block taking the
// entry its accesses found last and without (an access aligned to its size
// compared with the address's low bits, or by both ends: tcg_stack_aligned,
// tcg_reg_aligned), against the host; a recursion whose calls and returns move
// the stack back and forth over a page boundary checks that entry from
// block to block;
// the structure also lies on the page of the block's own code (its stores
// take the slow path that drops the block), and at the end of RAM, where
// the access that leaves RAM faults: the fault's vector, EIP, address and
// state must be those of the code run one instruction per block.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

namespace {

using Bytes = std::vector<uint8_t>;
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12 };
constexpr int kUD = 6, kPF = 14;

// RBX the structure, RSP the stack; one block (no branch) up to the UD2.
const Bytes kCode = {
    0x50,                    // push rax
    0x51,                    // push rcx
    0x48, 0x8b, 0x53, 0x08,  // mov rdx, [rbx+8]
    0x48, 0x8b, 0x73, 0x10,  // mov rsi, [rbx+16]
    0x89, 0x7b, 0x04,        // mov [rbx+4], edi
    0x44, 0x8b, 0x43, 0xfc,  // mov r8d, [rbx-4]
    0x4c, 0x8b, 0x4b, 0xf4,  // mov r9, [rbx-12]
    0x4c, 0x01, 0x43, 0x14,  // add [rbx+20], r8
    0x66, 0x89, 0x73, 0x1e,  // mov [rbx+30], si
    0x8a, 0x4b, 0xff,        // mov cl, [rbx-1]
    0x48, 0x89, 0x54, 0x24, 0x08,  // mov [rsp+8], rdx
    0x41, 0x5a,              // pop r10
    0x41, 0x5b,              // pop r11
    0x56,                    // push rsi
    0x4c, 0x8b, 0x24, 0x24,  // mov r12, [rsp]
    0x48, 0x83, 0xc4, 0x08,  // add rsp, 8
};
// The bytes about the base the code touches.
constexpr int64_t kLow = -16, kHigh = 32, kStackLow = -24, kStackHigh = 8;

// ALIGNED: the stack's entry takes an access of up to 8 bytes not aligned
// to its size to the stub (off: its compare tests the first byte's page).
// REGS: a saver whose one loading user follows leaves its offset and
// addend in RDX and RCX, and a store takes a kept entry's saver's entry
// from the kept word (tcg_same_page_regs; off: the frame).
struct Form {
    const char *name;
    bool reuse, offset, stack, base, aligned, regs;
};
const Form kForms[] = {
    {"the saver's offset, the kept entries", true, true, true, true, true, true},
    {"the saver's offset in the frame, the kept entries", true, true, true, true, true, false},
    {"the saver's offset, the stack's entry", true, true, true, false, true, true},
    {"the saver's offset, the stack's entry tested by both ends", true, true, true, false,
     false, true},
    {"the saver's offset, the registers' entries", true, true, false, true, true, true},
    {"the saver's offset", true, true, false, false, true, true},
    {"the saver's offset in the frame", true, true, false, false, true, false},
    {"each reuse's own page, the kept entries", true, false, true, true, true, true},
    {"each reuse's own page, the kept entries tested by both ends", true, false, true, true,
     false, true},
    {"each reuse's own page", true, false, false, false, true, true},
    {"no reuse, the kept entries", false, false, true, true, true, true},
    {"no reuse, the kept entries tested by both ends", false, false, true, true, false, true},
    {"no reuse", false, false, false, false, true, true},
};

struct FormScope {
    X86ScopedSwitch reuse, offset, stack, base, aligned, reg_aligned, regs;
    explicit FormScope(const Form &f)
        : reuse(tcg_same_page_reuse, f.reuse), offset(tcg_same_page_offset, f.offset),
          stack(tcg_stack_entry, f.stack), base(tcg_reg_entry, f.base),
          aligned(tcg_stack_aligned, f.aligned), reg_aligned(tcg_reg_aligned, f.aligned),
          regs(tcg_same_page_regs, f.regs)
    {
    }
};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

void fill(X86TestMachine &m, uint64_t at, int64_t lo, int64_t hi, std::mt19937_64 &rng)
{
    for (int64_t i = lo; i < hi; i++) {
        *guest(m, at + i) = (uint8_t)rng();
    }
}

Bytes save(X86TestMachine &m, uint64_t at, int64_t lo, int64_t hi)
{
    return Bytes(guest(m, at + lo), guest(m, at + hi));
}

void restore(X86TestMachine &m, uint64_t at, int64_t lo, const Bytes &b)
{
    memcpy(guest(m, at + lo), b.data(), b.size());
}

void expect_same_registers(const RunResult &tr, const RunResult &want)
{
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(tr.regs.r[i], want.regs.r[i]) << "register " << i;
    }
}

// Runs kCode with the structure at BASE and the stack at STACK under every
// form, against the host (or, where FAULTS, the run one instruction per
// block), comparing registers, the bytes about both and the fault.
void run_case(X86TestMachine &m, uint64_t base, uint64_t stack, bool faults, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = rng();
    }
    in.r[RBX] = base;
    in.r[RSP] = stack;
    fill(m, base, kLow, faults ? (int64_t)(kRamBase + kRamSize - base) : kHigh, rng);
    fill(m, stack, kStackLow, kStackHigh, rng);
    const int64_t high = faults ? (int64_t)(kRamBase + kRamSize - base) : kHigh;
    const Bytes data0 = save(m, base, kLow, high), stack0 = save(m, stack, kStackLow, kStackHigh);
    RunResult want = x86_test_reference_run(m, kCode, in, *m.data_word(), faults);
    const uint64_t want_cr2 = m.cpu->env.cr[2];
    const Bytes data1 = save(m, base, kLow, high), stack1 = save(m, stack, kStackLow, kStackHigh);
    if (!faults) {
        ASSERT_EQ(want.vector, -1);
    } else {
        ASSERT_EQ(want.vector, kPF);
    }
    for (const Form &f : kForms) {
        SCOPED_TRACE(f.name);
        FormScope scope(f);
        // Twice: the second run finds the pages in the TLB.
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run ? "warm" : "cold");
            restore(m, base, kLow, data0);
            restore(m, stack, kStackLow, stack0);
            m.cpu->env.cr[2] = 0;
            RunResult tr = m.run_translated(kCode, in, true, run == 0);
            if (faults) {
                ASSERT_EQ(tr.vector, kPF);
                EXPECT_EQ(tr.eip, want.eip);
                EXPECT_EQ(m.cpu->env.cr[2], want_cr2);
            } else {
                ASSERT_EQ(tr.vector, kUD);
                EXPECT_EQ(tr.eip, kCodeAddr + kCode.size());
            }
            expect_same_registers(tr, want);
            EXPECT_EQ(save(m, base, kLow, high), data1) << "the structure's bytes";
            EXPECT_EQ(save(m, stack, kStackLow, kStackHigh), stack1) << "the stack's bytes";
        }
    }
}

}  // namespace

TEST(X86SamePage, AccessesAboutAPageBoundaryAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t boundary = kDataAddr + 0x3000, stack_boundary = kStackTop - 0x2000;
    for (int64_t k = -kHigh - 1; k <= -kLow + 1; k++) {
        const uint64_t base = boundary + (uint64_t)k;
        // The stack crosses at another point of the pass than the structure.
        const uint64_t stack = stack_boundary + (uint64_t)((k * 5) % 40);
        SCOPED_TRACE("structure at the boundary " + std::to_string(k) + ", stack " +
                     std::to_string((k * 5) % 40));
        run_case(m, base, stack, false, 0x5a9e + (uint64_t)k);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(X86SamePage, StoresOnThePageOfTheBlocksCodeAgreeWithTheHost)
{
    // The code stays below 0x100: the stores land past it on its page,
    // which holds this very block.
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    for (uint64_t at : {kCodeAddr + 0x800, kCodeAddr + 0x1000 - 8, kCodeAddr + 0x1000 + 4}) {
        SCOPED_TRACE("structure at code page + " + std::to_string(at - kCodeAddr));
        run_case(m, at, kStackTop - 0x100, false, at);
    }
}

TEST(X86SamePage, TheAccessThatLeavesRamFaultsWithTheStateBeforeIt)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t end = kRamBase + kRamSize;
    // Each of the accesses at +4 to +30 the first to reach past the end, by
    // one byte or more (RAM is one host range: only the fault shows an
    // access that wrongly stayed inline).
    for (int64_t k = -31; k <= -1; k++) {
        SCOPED_TRACE("structure " + std::to_string(-k) + " bytes before the end of RAM");
        run_case(m, end + (uint64_t)k, kStackTop - 0x100, true, 0xfa17 + (uint64_t)-k);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// The stack at the end of RAM, at each byte from 16 past it to 8 before:
// the block's first stack access (a push, the stack's kept entry, aligned
// to its size or not) leaves RAM wholly or in part, or the second does
// (its reuse of the first's page), and faults as the code run one
// instruction per block does, with the same vector, EIP, address and
// registers; where nothing faults, the values pushed are popped back.
TEST(X86SamePage, TheStacksAccessesLeavingRamFaultAsOneInstructionABlock)
{
    const Bytes code = {
        0x50,        // push rax
        0x66, 0x51,  // push cx
        0x5a,        // pop rdx (cx and six bytes of rax)
        0x66, 0x5e,  // pop si (the last two)
    };
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t end = kRamBase + kRamSize;
    for (int64_t k = -8; k <= 16; k++) {
        SCOPED_TRACE("stack " + std::to_string(k) + " bytes past the end of RAM");
        std::mt19937_64 rng(0x57ac + (uint64_t)(k + 8));
        RegState in = {};
        for (int i = 0; i < 16; i++) {
            in.r[i] = rng();
        }
        in.r[RSP] = end + (uint64_t)k;
        m.cpu->env.cr[2] = 0;
        RunResult want = x86_test_reference_run(m, code, in, 0, true);
        const uint64_t want_cr2 = m.cpu->env.cr[2];
        ASSERT_EQ(want.vector, k > 0 ? kPF : kUD);
        for (const Form &f : kForms) {
            SCOPED_TRACE(f.name);
            FormScope scope(f);
            for (int run = 0; run < 2; run++) {
                SCOPED_TRACE(run ? "warm" : "cold");
                m.cpu->env.cr[2] = 0;
                RunResult tr = m.run_translated(code, in, true, run == 0);
                EXPECT_EQ(tr.vector, want.vector);
                EXPECT_EQ(tr.eip, want.eip);
                EXPECT_EQ(m.cpu->env.cr[2], want_cr2);
                expect_same_registers(tr, want);
            }
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// fib(12) by recursion (the kernels' shape: a push before each call, a pop
// after it, the sum on return), from stacks that start about a page
// boundary: its pushes, pops, calls and returns, most of them the first
// stack access of their block, go back and forth across it; and from
// stacks on the code's own page.
TEST(X86SamePage, ARecursionOverAPageBoundaryAgreesWithTheHost)
{
    const Bytes code = {
        0xbf, 0x0c, 0x00, 0x00, 0x00,  // mov edi, 12
        0xe8, 0x02, 0x00, 0x00, 0x00,  // call f
        0xeb, 0x23,                    // jmp end
        0x48, 0x83, 0xff, 0x02,        // f: cmp rdi, 2
        0x72, 0x19,                    // jb base
        0x57,                          // push rdi
        0x48, 0xff, 0xcf,              // dec rdi
        0xe8, 0xf1, 0xff, 0xff, 0xff,  // call f
        0x5f,                          // pop rdi
        0x50,                          // push rax
        0x48, 0x83, 0xef, 0x02,        // sub rdi, 2
        0xe8, 0xe6, 0xff, 0xff, 0xff,  // call f
        0x59,                          // pop rcx
        0x48, 0x01, 0xc8,              // add rax, rcx
        0xc3,                          // ret
        0x48, 0x89, 0xf8,              // base: mov rax, rdi
        0xc3,                          // ret
    };                                 // end:
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t boundary = kStackTop - 0x3000;
    std::vector<int64_t> starts;
    for (int64_t k = -8; k <= 40; k++) {
        starts.push_back(k);
    }
    for (int64_t k = 48; k <= 256; k += 8) {
        starts.push_back(k);
    }
    // Also a stack on the page of the code itself, and one that grows into
    // it: every store there takes the slow path that drops the blocks.
    starts.push_back((int64_t)(kCodeAddr + 0x800) - (int64_t)boundary);
    starts.push_back((int64_t)(kCodeAddr + 0x1000 + 0x30) - (int64_t)boundary);
    for (int64_t k : starts) {
        SCOPED_TRACE("stack from the boundary + " + std::to_string(k));
        std::mt19937_64 rng(0x3ec + (uint64_t)k);
        RegState in = {};
        for (int i = 0; i < 16; i++) {
            in.r[i] = rng();
        }
        in.r[RSP] = boundary + (uint64_t)k;
        RunResult want = m.run_native(code, in);
        ASSERT_EQ(want.vector, -1);
        ASSERT_EQ(want.regs.r[RAX], 144u);
        for (const Form &f : kForms) {
            SCOPED_TRACE(f.name);
            FormScope scope(f);
            for (int run = 0; run < 2; run++) {
                RunResult tr = m.run_translated(code, in, true, run == 0);
                ASSERT_EQ(tr.vector, kUD);
                EXPECT_EQ(tr.eip, kCodeAddr + code.size());
                expect_same_registers(tr, want);
            }
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// A store whose first bytes are on the page of translated code and whose
// last are on the next page, the one a register's (or the stack's) kept
// entry holds: it must take the slow path that drops the blocks it
// changes, so that the routine at the code page's end runs as rewritten
// (as the processor runs stores into code just executed; the host's run
// cannot hold the code at the guest's address, so the values are given).
TEST(X86SamePage, AStoreCrossingIntoAKeptEntrysPageFromTheCodePageDropsItsBlocks)
{
    constexpr uint64_t kTail = 0xff9;  // mov eax, imm32; ret; nop
    Bytes code = {
        0x48, 0xbb, 0, 0, 0, 0, 0, 0, 0, 0,  // mov rbx, code page + 0x1040
        0x48, 0xb9, 0x55, 0x66, 0xc3, 0x90, 0x67, 0x45, 0x23, 0x01,  // mov rcx, ...
        0x8b, 0x73, 0x44,              // mov esi, [rbx+0x44] (the next page in the TLB)
        0xe8, 0, 0, 0, 0,              // call tail
        0x49, 0x89, 0xc0,              // mov r8, rax
        0x89, 0x53, 0x40,              // mov [rbx+0x40], edx: the register's entry kept
        0xeb, 0x00,                    // jmp next
        0x48, 0x89, 0x4b, 0xbc,        // next: mov [rbx-0x44], rcx: code page's last 4 bytes
        0xeb, 0x00,                    // jmp next2
        0xe8, 0, 0, 0, 0,              // next2: call tail
        0x0f, 0x0b,                    // ud2
    };
    const uint64_t rbx = kCodeAddr + 0x1040;
    memcpy(&code[2], &rbx, 8);
    auto call_to_tail = [&](size_t at) {
        const int32_t rel = (int32_t)(kTail - (at + 5));
        memcpy(&code[at + 1], &rel, 4);
    };
    call_to_tail(23);
    call_to_tail(42);
    const size_t end = code.size();
    code.resize(0x1000, 0xcc);
    const uint8_t tail[] = {0xb8, 0x11, 0x22, 0x33, 0x44, 0xc3, 0x90};
    memcpy(&code[kTail], tail, sizeof(tail));
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    RegState in = {};
    in.r[RSP] = kStackTop - 0x100;
    in.r[RDX] = 0x5eed;
    for (const Form &f : kForms) {
        SCOPED_TRACE(f.name);
        FormScope scope(f);
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run ? "warm" : "cold");
            // The store rewrote the code: each run starts from the bytes
            // as written (and so from no blocks).
            RunResult tr = m.run_translated(code, in, false, true);
            ASSERT_EQ(tr.vector, kUD);
            EXPECT_EQ(tr.eip, kCodeAddr + end - 2);
            EXPECT_EQ(tr.regs.r[R8], 0x44332211u) << "the routine as first written";
            EXPECT_EQ(tr.regs.r[RAX], 0x66552211u) << "the routine as the store rewrote it";
        }
    }
}

// A translation left early because its code reached the buffer's
// high-water mark, at each op in turn (the mark moved one byte at a time
// over the block's code): when that op is a saver that left its page and
// addend in RDX and RCX for its user, the two go back to the allocator
// with the translation, so the block translated again in the next part of
// the buffer, whose multiplication needs them, agrees with the
// host.
TEST(X86SamePage, ATranslationLeftEarlyAfterASaverKeepingItsPageGivesRdxAndRcxBack)
{
    const Bytes code = {
        0x48, 0x8b, 0x43, 0x08,  // mov rax, [rbx+8] (the saver)
        0x48, 0x8b, 0x73, 0x10,  // mov rsi, [rbx+16] (its one user)
        0x48, 0xd3, 0xe7,        // shl rdi, cl
        0x31, 0xd2,              // xor edx, edx
        0x49, 0xf7, 0xf0,        // div r8
        0x49, 0xf7, 0xe1,        // mul r9
    };
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    X86ScopedSwitch regs(tcg_same_page_regs, true), offset(tcg_same_page_offset, true),
        reuse(tcg_same_page_reuse, true);
    std::mt19937_64 rng(0x1eaf);
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = rng();
    }
    const uint64_t base = kDataAddr + 0x800;
    in.r[RBX] = base;
    in.r[RCX] = 5;
    in.r[R8] = 0x10001;
    fill(m, base, 0, 32, rng);
    const RunResult want = x86_test_reference_run(m, code, in, *m.data_word(), false);
    ASSERT_EQ(want.vector, -1);
    TCGThreadContext *s = tcg_ctx;
    // (The host's register numbers are the guest's.)
    constexpr TCGRegSet kRcxRdx = (1u << RCX) | (1u << RDX);
    for (int mark = 0; mark < 640; mark++) {
        SCOPED_TRACE("high-water mark " + std::to_string(mark) + " bytes past the block's record");
        m.flush();
        s->code_gen_highwater = s->code_gen_ptr + 2 * sizeof(TranslatedBlock) + mark;
        RunResult tr = m.run_translated(code, in, true, false);
        ASSERT_EQ(tr.vector, kUD);
        EXPECT_EQ(tr.eip, kCodeAddr + code.size());
        expect_same_registers(tr, want);
        EXPECT_EQ(s->reserved_regs & kRcxRdx, 0u);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}
