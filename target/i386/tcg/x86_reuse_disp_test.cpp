// Guest accesses off a base register plus a constant that reuse the TLB
// lookup of an earlier access of the block: with the constant in the host
// access's operand (the address made only in the slow path) and with the
// address's LEA, under both forms of the reuse's page check. A block of a
// structure's fields on both sides of its base, and a loop of the shape of
// a decompressor's match copy (a record's buffer pointer, position and
// limit loaded and stored at each pass beside a byte copied in the
// buffer), with the structure and the record put a byte at a time across a
// page boundary, on the page of the block's own code, and at the end of
// RAM, where the access that leaves RAM faults: the fault's vector, EIP,
// address and state must be those of the code run one instruction per
// block; elsewhere registers and memory must be the host's.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

namespace {

using Bytes = std::vector<uint8_t>;
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12 };
constexpr int kUD = 6, kPF = 14;

// RBX the structure; one block up to the UD2. After the first load (the
// lookup the others reuse) every access is off RBX plus a constant.
const Bytes kFields = {
    0x48, 0x8b, 0x53, 0x08,                    // mov rdx, [rbx+8]
    0x48, 0x8b, 0x73, 0x10,                    // mov rsi, [rbx+16]
    0x89, 0x7b, 0x04,                          // mov [rbx+4], edi
    0x44, 0x8b, 0x43, 0xfc,                    // mov r8d, [rbx-4]
    0x4c, 0x8b, 0x4b, 0xf4,                    // mov r9, [rbx-12]
    0x4c, 0x01, 0x43, 0x14,                    // add [rbx+20], r8
    0x66, 0x89, 0x73, 0x1e,                    // mov [rbx+30], si
    0x8a, 0x4b, 0xff,                          // mov cl, [rbx-1]
    0x66, 0xc7, 0x43, 0x1a, 0x34, 0x12,        // mov word [rbx+26], 0x1234
    0x44, 0x0f, 0xb7, 0x53, 0x1c,              // movzx r10d, word [rbx+28]
    0x44, 0x89, 0x4b, 0xf0,                    // mov [rbx-16], r9d
    0x4c, 0x0f, 0xbe, 0x5b, 0x1f,              // movsx r11, byte [rbx+31]
    0x48, 0x89, 0x93, 0xf0, 0x07, 0x00, 0x00,  // mov [rbx+0x7f0], rdx
    0x4c, 0x8b, 0xa3, 0x10, 0xf8, 0xff, 0xff,  // mov r12, [rbx-0x7f0]
    // A second structure through a pointer loaded from the first: its
    // base is in whichever host register the allocator hands out next.
    0x48, 0x8b, 0x43, 0x40,                    // mov rax, [rbx+0x40]
    0x44, 0x8b, 0x68, 0x04,                    // mov r13d, [rax+4]
    0x4c, 0x8b, 0x70, 0x0c,                    // mov r14, [rax+12]
    0x44, 0x03, 0x68, 0x20,                    // add r13d, [rax+0x20]
    0x66, 0x44, 0x89, 0x70, 0x18,              // mov [rax+0x18], r14w
    0x4c, 0x8b, 0x78, 0xf8,                    // mov r15, [rax-8]
    0xc6, 0x80, 0xf1, 0x07, 0x00, 0x00, 0x5a,  // mov byte [rax+0x7f1], 0x5a
};
constexpr int64_t kLow = -0x7f0, kHigh = 0x7f8, kPtrLow = -8, kPtrHigh = 0x7f2;

// The structure at the high half of RAX times RSI: the product's high
// half comes out of the host's multiply in RDX, which the lookup itself
// uses, and stays there as the base of the accesses after it.
const Bytes kProduct = {
    0x48, 0xf7, 0xe6,                          // mul rsi
    0x4c, 0x8b, 0x42, 0x08,                    // mov r8, [rdx+8]
    0x4c, 0x8b, 0x4a, 0x10,                    // mov r9, [rdx+0x10]
    0x44, 0x89, 0x42, 0x18,                    // mov [rdx+0x18], r8d
    0x4c, 0x03, 0x4a, 0xfc,                    // add r9, [rdx-4]
    0x44, 0x8a, 0x92, 0xf0, 0x07, 0x00, 0x00,  // mov r10b, [rdx+0x7f0]
    0x66, 0xc7, 0x42, 0x1e, 0x77, 0x00,        // mov word [rdx+0x1e], 0x77
};

// RAX the record: [0] the buffer, [0x10] the position, [0x18] and [0x20]
// read and written after the loop, [0x28] the source's limit. RCX the
// source index, RDX the position, EDI the count, R10 the source index
// after the limit.
const Bytes kCopy = {
    0x4c, 0x8b, 0x00,              // 0: mov r8, [rax]
    0x4c, 0x8d, 0x4a, 0x01,        // lea r9, [rdx+1]
    0x48, 0x8d, 0x71, 0x01,        // lea rsi, [rcx+1]
    0x4c, 0x89, 0x48, 0x10,        // mov [rax+0x10], r9
    0x41, 0x0f, 0xb6, 0x0c, 0x08,  // movzx ecx, byte [r8+rcx]
    0x41, 0x88, 0x0c, 0x10,        // mov [r8+rdx], cl
    0x48, 0x3b, 0x70, 0x28,        // cmp rsi, [rax+0x28]
    0x49, 0x0f, 0x44, 0xf2,        // cmove rsi, r10
    0x48, 0x8b, 0x50, 0x10,        // mov rdx, [rax+0x10]
    0x48, 0x89, 0xf1,              // mov rcx, rsi
    0xff, 0xcf,                    // dec edi
    0x75, 0xd5,                    // jnz 0
    0x4c, 0x8b, 0x58, 0x18,        // mov r11, [rax+0x18]
    0x49, 0x29, 0xd3,              // sub r11, rdx
    0x4c, 0x89, 0x58, 0x20,        // mov [rax+0x20], r11
};
constexpr int64_t kRecord = 0x30;

struct Form {
    const char *name;
    bool disp, offset, loop;
    uint32_t cflags;
};
const Form kForms[] = {
    {"the constant in the access, the saver's offset", true, true, true, 0},
    {"the constant in the access, each reuse's own page", true, false, true, 0},
    {"the constant in the access, each pass from the block's start", true, true, false, 0},
    {"the constant in the access, position-independent blocks", true, true, true,
     CF_PC_RELATIVE},
    {"the address's LEA, the saver's offset", false, true, true, 0},
    {"the address's LEA, each reuse's own page", false, false, true, 0},
    {"the address's LEA, position-independent blocks", false, true, true, CF_PC_RELATIVE},
};

struct FormScope {
    X86ScopedSwitch disp, offset, loop;
    X86ScopedCflags cflags;
    FormScope(X86TestMachine &m, const Form &f)
        : disp(tcg_reuse_disp, f.disp), offset(tcg_same_page_offset, f.offset),
          loop(tcg_loop_regs, f.loop), cflags(m, f.cflags)
    {
    }
};

// Accesses relative to RIP, to a structure at DATA (the code at
// kCodeAddr): in position-independent blocks their base is the block's
// PC, a value in a host register the allocator may give any register.
Bytes reads_first(int n);

Bytes rip_fields(uint64_t data, int prefix)
{
    struct Insn {
        Bytes op;   // up to the ModRM byte (mod 00, r/m 101)
        int64_t at;  // the field's offset in the structure
        Bytes imm;
    };
    const Insn insns[] = {
        {{0x48, 0x8b, 0x05}, 0, {}},                  // mov rax, [rip+D]
        {{0x8b, 0x15}, 8, {}},                        // mov edx, [rip+D+8]
        {{0x48, 0x89, 0x05}, 0x10, {}},               // mov [rip+D+0x10], rax
        {{0x03, 0x35}, -4, {}},                       // add esi, [rip+D-4]
        {{0xc6, 0x05}, 0x1f, {0x07}},                 // mov byte [rip+D+0x1f], 7
        {{0x66, 0x44, 0x8b, 0x0d}, 0x1a, {}},         // mov r9w, [rip+D+0x1a]
        {{0x4c, 0x8b, 0x15}, 0x7f0, {}},              // mov r10, [rip+D+0x7f0]
        {{0x48, 0x89, 0x0d}, -0x7f0, {}},             // mov [rip+D-0x7f0], rcx
    };
    Bytes code = reads_first(prefix);
    // The PC read first by a LEA (not as an access's base).
    code.insert(code.end(), {0x48, 0x8d, 0x3d, 0x00, 0x00, 0x00, 0x00});  // lea rdi, [rip]
    for (const Insn &i : insns) {
        code.insert(code.end(), i.op.begin(), i.op.end());
        const uint64_t next = kCodeAddr + code.size() + 4 + i.imm.size();
        const int32_t disp = (int32_t)(data + (uint64_t)i.at - next);
        for (int b = 0; b < 4; b++) {
            code.push_back((uint8_t)((uint32_t)disp >> (8 * b)));
        }
        code.insert(code.end(), i.imm.begin(), i.imm.end());
    }
    return code;
}

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

uint64_t clip(uint64_t at, int64_t off)
{
    const uint64_t a = at + (uint64_t)off;
    return a < kRamBase ? kRamBase : a > kRamBase + kRamSize ? kRamBase + kRamSize : a;
}

// The bytes from AT + LO to AT + HI that lie in RAM.
struct Span {
    uint64_t lo, hi;
    Span(uint64_t at, int64_t l, int64_t h) : lo(clip(at, l)), hi(clip(at, h)) {}
    Bytes save(X86TestMachine &m) const { return Bytes(guest(m, lo), guest(m, hi)); }
    void restore(X86TestMachine &m, const Bytes &b) const
    {
        memcpy(guest(m, lo), b.data(), b.size());
    }
    void fill(X86TestMachine &m, std::mt19937_64 &rng) const
    {
        for (uint64_t a = lo; a < hi; a++) {
            *guest(m, a) = (uint8_t)rng();
        }
    }
};

void expect_same_registers(const RunResult &tr, const RunResult &want)
{
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(tr.regs.r[i], want.regs.r[i]) << "register " << i;
    }
}

// Runs CODE from IN under every form against the host (or, where FAULTS,
// the run one instruction per block), comparing registers, the bytes of
// SPANS (as they are on entry) and the fault.
void run_forms(X86TestMachine &m, const Bytes &code, const RegState &in,
               const std::vector<Span> &spans, bool faults, bool stepwise = false)
{
    std::vector<Bytes> before, after;
    for (const Span &sp : spans) {
        before.push_back(sp.save(m));
    }
    m.cpu->env.cr[2] = 0;
    RunResult want = x86_test_reference_run(m, code, in, *m.data_word(), faults || stepwise);
    const uint64_t want_cr2 = m.cpu->env.cr[2];
    for (const Span &sp : spans) {
        after.push_back(sp.save(m));
    }
    ASSERT_EQ(want.vector, faults ? kPF : stepwise ? kUD : -1);
    for (const Form &f : kForms) {
        SCOPED_TRACE(f.name);
        FormScope scope(m, f);
        // Twice: the second run finds the pages in the TLB.
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run ? "warm" : "cold");
            for (size_t i = 0; i < spans.size(); i++) {
                spans[i].restore(m, before[i]);
            }
            m.cpu->env.cr[2] = 0;
            RunResult tr = m.run_translated(code, in, true, run == 0);
            if (faults) {
                ASSERT_EQ(tr.vector, kPF);
                EXPECT_EQ(tr.eip, want.eip);
                EXPECT_EQ(m.cpu->env.cr[2], want_cr2);
            } else {
                ASSERT_EQ(tr.vector, kUD);
                EXPECT_EQ(tr.eip, kCodeAddr + code.size());
            }
            expect_same_registers(tr, want);
            for (size_t i = 0; i < spans.size(); i++) {
                EXPECT_EQ(spans[i].save(m), after[i]) << "bytes from " << std::hex << spans[i].lo;
            }
        }
    }
}

RegState random_regs(std::mt19937_64 &rng)
{
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = rng();
    }
    in.r[RSP] = kStackTop - 0x100;
    return in;
}

// kFields after `add rax, REG` for the first N of the other registers:
// each read takes the next host register the allocator hands out, so the
// structure's base (and the values the fields go to) lands in a different
// one for each N, the registers the lookup itself uses among them.
Bytes reads_first(int n)
{
    static const int others[] = {RCX, RDX, RSI, RDI, RBP, R8, R9, R10, R11, R12, 13, 14, 15};
    Bytes code;
    for (int i = 0; i < n; i++) {
        const int r = others[i];
        code.push_back(r >= 8 ? 0x49 : 0x48);
        code.push_back(0x01);
        code.push_back((uint8_t)(0xc0 | (r & 7)));
    }
    return code;
}

Bytes fields_after(int n)
{
    Bytes code = reads_first(n);
    code.insert(code.end(), kFields.begin(), kFields.end());
    return code;
}
constexpr int kMaxPrefix = 13;

// The structures at BASE and PTR (which BASE's word at 0x40 points at).
void run_fields(X86TestMachine &m, uint64_t base, uint64_t ptr, bool faults, uint64_t seed,
                int prefix = 0)
{
    std::mt19937_64 rng(seed);
    RegState in = random_regs(rng);
    in.r[RBX] = base;
    const Span sp(base, kLow, kHigh), sp2(ptr, kPtrLow, kPtrHigh);
    sp.fill(m, rng);
    sp2.fill(m, rng);
    if (base + 0x48 <= kRamBase + kRamSize) {
        memcpy(guest(m, base + 0x40), &ptr, 8);
    }
    run_forms(m, fields_after(prefix), in, {sp, sp2}, faults);
}

void run_product(X86TestMachine &m, uint64_t base, bool faults, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    RegState in = random_regs(rng);
    in.r[RAX] = base << 32;
    in.r[RSI] = 1ull << 32;
    const Span sp(base, -4, 0x7f1);
    sp.fill(m, rng);
    run_forms(m, kProduct, in, {sp}, faults);
}

// The RIP-relative fields at DATA, against the code run one instruction a
// block (the host's run has the code elsewhere).
void run_rip(X86TestMachine &m, uint64_t data, bool faults, uint64_t seed)
{
    for (int n = 0; n <= kMaxPrefix; n++) {
        SCOPED_TRACE(std::to_string(n) + " registers read first");
        std::mt19937_64 rng(seed);
        RegState in = random_regs(rng);
        const Span sp(data, -0x7f0, 0x7f8);
        sp.fill(m, rng);
        run_forms(m, rip_fields(data, n), in, {sp}, faults, true);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// The match copy over COUNT bytes of a buffer at BUF from position POS
// (the source up to 0x17f bytes behind it, its index wrapping to 0 at the
// limit), with the record at REC.
void run_copy(X86TestMachine &m, uint64_t rec, uint64_t buf, uint64_t pos, uint32_t count,
              bool faults, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    RegState in = random_regs(rng);
    const uint64_t limit = 0x300, dist = 1 + rng() % 0x17f;
    in.r[RAX] = rec;
    in.r[RCX] = pos - dist;
    in.r[RDX] = pos;
    in.r[RDI] = (in.r[RDI] & ~0xffffffffull) | count;
    in.r[R10] = 0;
    const Span rs(rec, 0, kRecord), bs(buf, 0, (int64_t)(pos + count + 1));
    rs.fill(m, rng);
    bs.fill(m, rng);
    auto put = [&](int64_t off, uint64_t v) {
        for (int i = 0; i < 8; i++) {
            if (rec + (uint64_t)off + i < kRamBase + kRamSize) {
                *guest(m, rec + (uint64_t)off + i) = (uint8_t)(v >> (8 * i));
            }
        }
    };
    put(0, buf);
    put(0x10, pos);
    put(0x28, limit);
    run_forms(m, kCopy, in, {rs, bs}, faults);
}

}  // namespace

TEST(X86ReuseDisp, FieldsAboutAPageBoundaryAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t boundary = kDataAddr + 0x3000;
    std::vector<int64_t> ks;
    for (int64_t k = -40; k <= 24; k++) {
        ks.push_back(k);
    }
    for (int64_t k : {-0x7f8, -0x7f0, -0x7e9, 0x7e9, 0x7f0, 0x7f8, 0x800}) {
        ks.push_back(k);
    }
    for (int n = 0; n <= kMaxPrefix; n++) {
        for (int64_t k : ks) {
            SCOPED_TRACE("structure at the boundary " + std::to_string(k) + ", " +
                         std::to_string(n) + " registers read first");
            run_fields(m, boundary + (uint64_t)k, boundary + 0x3000 + (uint64_t)(k * 7 % 0x30),
                       false, 0xd15 + (uint64_t)k, n);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(X86ReuseDisp, FieldsOnThePageOfTheBlocksCodeAgreeWithTheHost)
{
    // The stores land on the page of this very block (their slow path
    // drops it) or next to it.
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    for (uint64_t at : {kCodeAddr + 0x1000 - 8, kCodeAddr + 0x1000 + 0x7f8, kCodeAddr + 0x2000 - 2}) {
        SCOPED_TRACE("structure at code page + " + std::to_string(at - kCodeAddr));
        run_fields(m, at, at + 0x1000, false, at);
    }
}

TEST(X86ReuseDisp, TheFieldThatLeavesRamFaultsWithTheStateBeforeIt)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t end = kRamBase + kRamSize;
    // Each access from +4 to +31 and the one at +0x7f0 the first to reach
    // past the end (the first load stays in RAM).
    for (int n = 0; n <= kMaxPrefix; n++) {
        for (int64_t k = -32; k <= -16; k++) {
            SCOPED_TRACE("structure " + std::to_string(-k) + " bytes before the end of RAM, " +
                         std::to_string(n) + " registers read first");
            run_fields(m, end + (uint64_t)k, kDataAddr, true, 0xe7d + (uint64_t)-k, n);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
    for (int64_t k : {-0x7f7, -0x7f4, -0x7f1, -0x7e0, -0x100, -40}) {
        SCOPED_TRACE("structure " + std::to_string(-k) + " bytes before the end of RAM");
        run_fields(m, end + (uint64_t)k, kDataAddr, true, 0xe7e + (uint64_t)-k);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // The second structure's accesses the first to leave RAM.
    for (int n = 0; n <= kMaxPrefix; n++) {
        for (int64_t j : {0x7f1, 0x7e0, 0x40, 0x21, 0x1f, 0x1a, 0x13, 0x10, 0xd}) {
            SCOPED_TRACE("second structure " + std::to_string(j) + " bytes before the end of RAM, " +
                         std::to_string(n) + " registers read first");
            run_fields(m, kDataAddr + 0x3000, end - (uint64_t)j, true, 0xe7f + (uint64_t)j, n);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(X86ReuseDisp, FieldsOffTheLookupsOwnRegisterAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t boundary = kDataAddr + 0x7000, end = kRamBase + kRamSize;
    for (int64_t k = -0x7f8; k <= 8; k += k < -0x7e0 || k > -40 ? 1 : 0x3f) {
        SCOPED_TRACE("structure at the boundary " + std::to_string(k));
        run_product(m, boundary + (uint64_t)k, false, 0xa11 + (uint64_t)k);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    for (int64_t j : {0x7f0, 0x7e8, 0x20, 0x19, 0x17, 0x13, 0x10}) {
        SCOPED_TRACE("structure " + std::to_string(j) + " bytes before the end of RAM");
        run_product(m, end - (uint64_t)j, true, 0xa12 + (uint64_t)j);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(X86ReuseDisp, FieldsOffThePcAgreeWithOneInstructionABlock)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t boundary = kCodeAddr + 0x3000, end = kRamBase + kRamSize;
    for (int64_t k = -0x7f8; k <= 8; k += k < -0x7e0 || k > -40 ? 1 : 0x3f) {
        SCOPED_TRACE("structure at the boundary " + std::to_string(k));
        run_rip(m, boundary + (uint64_t)k, false, 0xb11 + (uint64_t)k);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    for (int64_t j : {0x7f7, 0x7f1, 0x7e8, 0x20, 0x1f, 0x1b, 0x19, 0x17, 0x11, 0x10}) {
        SCOPED_TRACE("structure " + std::to_string(j) + " bytes before the end of RAM");
        run_rip(m, end - (uint64_t)j, true, 0xb12 + (uint64_t)j);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

// A function's prologue (six pushes, two moves, two loads off RDI) and a
// test and branch before loads and a store relative to RIP, on the page
// after the code: in position-independent blocks the PC comes after
// everything else the block holds, into one of the last registers the
// allocator hands out.
TEST(X86ReuseDisp, PcRelativeFieldsAfterAPrologueAgreeWithOneInstructionABlock)
{
    const Bytes code = {
        0x41, 0x57, 0x41, 0x56, 0x49, 0x89, 0xfe, 0x41, 0x55, 0x41, 0x54, 0x55,
        0x48, 0x89, 0xf5, 0x53, 0x48, 0x83, 0xec, 0x18, 0x4c, 0x8b, 0x6f, 0x18,
        0x48, 0x8b, 0x47, 0x28, 0x49, 0x8d, 0x5c, 0x15, 0x00, 0x49, 0x01, 0xcd,
        0x48, 0x85, 0xc0, 0x75, 0x21,
        0x48, 0x8b, 0x05, 0xf9, 0x0f, 0x00, 0x00,  // mov rax, [rip+...]
        0x8b, 0x0d, 0x02, 0x10, 0x00, 0x00,        // mov ecx, [rip+...]
        0x8b, 0x15, 0x1a, 0x10, 0x00, 0x00,        // mov edx, [rip+...]
        0x44, 0x8b, 0x05, 0xe9, 0x10, 0x00, 0x00,  // mov r8d, [rip+...]
        0x44, 0x89, 0x2d, 0xfd, 0x0f, 0x00, 0x00,  // mov [rip+...], r13d
        0x48, 0x83, 0xc4, 0x18, 0x5b, 0x5d, 0x41, 0x5c, 0x41, 0x5d,
        0x41, 0x5e, 0x41, 0x5f,
    };
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    for (uint64_t word : {0ull, 1ull}) {
        SCOPED_TRACE(word ? "branch taken" : "branch not taken");
        std::mt19937_64 rng(0xc0de + word);
        RegState in = random_regs(rng);
        in.r[RDI] = kDataAddr + 0x4000;
        const Span sp(kCodeAddr + 0x1000, 0, 0x200), rec(kDataAddr + 0x4000, 0, 0x30),
            stack(kStackTop - 0x200, 0, 0x100);
        sp.fill(m, rng);
        rec.fill(m, rng);
        memcpy(guest(m, kDataAddr + 0x4028), &word, 8);
        run_forms(m, code, in, {sp, rec, stack}, false, true);
    }
}

TEST(X86ReuseDisp, AMatchCopysRecordAboutAPageBoundaryAgreesWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t boundary = kDataAddr + 0x5000, buf = kDataAddr + 0x8100;
    for (int64_t k = -kRecord - 1; k <= 1; k++) {
        SCOPED_TRACE("record at the boundary " + std::to_string(k));
        run_copy(m, boundary + (uint64_t)k, buf, 0x180 + (uint64_t)(k & 0x7f),
                 40 + (uint32_t)(k & 15), false, 0xc09 + (uint64_t)k);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // The record's limit (and the words after the position) inside the
    // part of the buffer the copy writes: a pass's byte store changes the
    // limit the next pass compares with.
    for (uint64_t pos : {0x180, 0x188, 0x18f}) {
        SCOPED_TRACE("record in the buffer, position " + std::to_string(pos));
        run_copy(m, buf + 0x160, buf, pos, 200, false, 0xc0a + pos);
    }
    // The record and the buffer on the code's pages (the stores drop the
    // blocks there).
    SCOPED_TRACE("record and buffer on the code's pages");
    run_copy(m, kCodeAddr + 0x1000 - 0x18, kCodeAddr + 0x1000, 0x1c0, 64, false, 0xc0b);
}

TEST(X86ReuseDisp, AMatchCopysAccessThatLeavesRamFaultsAsOneInstructionABlock)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t end = kRamBase + kRamSize;
    // The record's last bytes past the end: the buffer's pointer, the
    // position's store, the limit's load or the position's load faults,
    // in the first pass.
    for (int64_t k = -kRecord + 1; k <= -1; k++) {
        SCOPED_TRACE("record " + std::to_string(-k) + " bytes before the end of RAM");
        run_copy(m, end + (uint64_t)k, kDataAddr + 0x8100, 0x1a0, 30, true,
                 0xfa0 + (uint64_t)-k);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // The buffer running off the end at a later pass: its byte store
    // faults with the position that pass stored in the record.
    for (uint64_t pass : {1, 2, 9, 23}) {
        SCOPED_TRACE("the copy leaves RAM at pass " + std::to_string(pass));
        const uint64_t pos = 0x1a0;
        run_copy(m, kDataAddr + 0x5000 - 8, end - pos - pass, pos, 64, true, 0xfb0 + pass);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}
