// CMPccXADD under the translator: every condition at both widths against
// the host instruction where the host CPU has it, and always against a
// model of the instruction; and the encodings that must raise #UD.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accel/tcg/translation-block.h"

#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP };
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kFlagsAll = CF | PF | AF | ZF | SF | OF;
constexpr int kUD = 6;
constexpr uint64_t kMem = kDataAddr + 0x1000;  // the memory operand, [rbx + 8]

bool host_has_cmpccxadd()
{
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7) {
        return false;
    }
    __cpuid_count(7, 1, a, b, c, d);
    return a & (1u << 7);
}

// CMPccXADD [rbx + 8], rcx, rdx: VEX C4, map 0F 38, 66, vvvv = rdx.
std::vector<uint8_t> encode(int cc, bool w64, bool vex_l = false, uint8_t modrm = 0x4b)
{
    uint8_t p2 = (uint8_t)((w64 ? 0x80 : 0) | ((~2u & 15) << 3) | (vex_l ? 4 : 0) | 1);
    std::vector<uint8_t> b = {0xc4, 0xe2, p2, (uint8_t)(0xe0 | cc), modrm};
    if ((modrm & 0xc0) == 0x40) {
        b.push_back(0x08);
    }
    return b;
}

struct Outcome {
    uint64_t rcx;
    uint64_t mem;
    uint64_t flags;  // the arithmetic flags
};

// The instruction as the architecture defines it.
Outcome model(int cc, bool w64, uint64_t mem, uint64_t rcx, uint64_t rdx)
{
    int w = w64 ? 64 : 32;
    uint64_t mask = w64 ? ~0ull : 0xffffffffull;
    uint64_t sign = 1ull << (w - 1);
    uint64_t old = mem & mask, cv = rcx & mask, add = rdx & mask;
    uint64_t diff = (old - cv) & mask;
    bool of = ((old ^ cv) & (old ^ diff) & sign) != 0;
    bool cf = old < cv;
    bool zf = old == cv;
    bool sf = (diff & sign) != 0;
    bool pf = !(__builtin_popcountll(diff & 0xff) & 1);
    bool conds[8] = {of, cf, zf, cf || zf, sf, pf, sf != of, zf || sf != of};
    bool cond = conds[cc >> 1] ^ (cc & 1);
    Outcome o;
    o.rcx = old;
    o.mem = (mem & ~mask) | (cond ? (old + add) & mask : old);
    o.flags = (cf ? CF : 0) | (pf ? PF : 0) | ((old ^ cv ^ diff) & AF) | (zf ? ZF : 0) |
              (sf ? SF : 0) | (of ? OF : 0);
    return o;
}

uint64_t draw(std::mt19937_64 &rng)
{
    static const uint64_t edges[] = {0,          1,          0x7f,       0x80,
                                     0xff,       0x7fffffff, 0x80000000, 0xffffffff,
                                     0x100000000, 0x7fffffffffffffff, 0x8000000000000000,
                                     0xffffffffffffffff};
    return rng() % 3 == 0 ? edges[rng() % (sizeof(edges) / sizeof(edges[0]))] : rng();
}

// Makes the translator's CPU report CMPccXADD for the life of the object.
struct WithCmpccxadd {
    uint64_t saved;
    WithCmpccxadd()
    {
        X86CpuArchState *env = &X86TestMachine::get().cpu->env;
        saved = env->features[5];
        env->features[5] |= 1u << 7;
    }
    ~WithCmpccxadd() { X86TestMachine::get().cpu->env.features[5] = saved; }
};

uint64_t *mem_ptr()
{
    return (uint64_t *)(X86TestMachine::get().ram + (kMem + 8 - kRamBase));
}

RegState inputs(std::mt19937_64 &rng)
{
    RegState in;
    for (int i = 0; i < 16; i++) {
        in.r[i] = rng();
    }
    in.r[RSP] = kStackTop;
    in.r[RBX] = kMem;
    in.r[RCX] = draw(rng);
    in.r[RDX] = draw(rng);
    in.flags = rng() & kFlagsAll;
    return in;
}

TEST(X86Cmpccxadd, EveryConditionAtBothWidthsAgreesWithTheModel)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    WithCmpccxadd feature;
    bool native = host_has_cmpccxadd();
    if (!native) {
        fprintf(stderr, "the host CPU has no CMPccXADD: compared with the model only\n");
    }
    std::mt19937_64 rng(0x5eed);
    for (int w64 = 0; w64 < 2; w64++) {
        for (int cc = 0; cc < 16; cc++) {
            std::vector<uint8_t> bytes = encode(cc, w64);
            for (int i = 0; i < 40; i++) {
                RegState in = inputs(rng);
                uint64_t mem = draw(rng);
                switch (i % 4) {  // equal and near-equal operands are where conditions turn
                case 0:
                    mem = in.r[RCX];
                    break;
                case 1:
                    mem = in.r[RCX] + (rng() & 1 ? 1 : -1);
                    break;
                default:
                    break;
                }
                Outcome want = model(cc, w64, mem, in.r[RCX], in.r[RDX]);
                std::string what = "cc " + std::to_string(cc) + (w64 ? " q" : " d") +
                                   " mem " + std::to_string(mem) + " rcx " +
                                   std::to_string(in.r[RCX]) + " rdx " + std::to_string(in.r[RDX]);
                if (native) {
                    *mem_ptr() = mem;
                    RunResult nat = m.run_native(bytes, in);
                    ASSERT_EQ(nat.vector, -1) << what;
                    EXPECT_EQ(nat.regs.r[RCX], want.rcx) << "model against the host, " << what;
                    EXPECT_EQ(*mem_ptr(), want.mem) << "model against the host, " << what;
                    EXPECT_EQ(nat.regs.flags & kFlagsAll, want.flags)
                        << "model against the host, " << what;
                }
                *mem_ptr() = mem;
                RunResult tr = m.run_translated(bytes, in);
                ASSERT_EQ(tr.vector, kUD) << what;  // the UD2 after it
                ASSERT_EQ(tr.eip, kCodeAddr + bytes.size()) << what;
                EXPECT_EQ(tr.regs.r[RCX], want.rcx) << what;
                EXPECT_EQ(*mem_ptr(), want.mem) << what;
                EXPECT_EQ(tr.regs.flags & kFlagsAll, want.flags) << what;
                for (int r = 0; r < 16; r++) {
                    if (r != RCX) {
                        EXPECT_EQ(tr.regs.r[r], in.r[r]) << "register " << r << ", " << what;
                    }
                }
            }
        }
    }
}

// A false condition still writes memory (unchanged) and loads the register;
// a true one adds. The flags follow the following conditional jump too.
TEST(X86Cmpccxadd, FalseConditionLeavesMemoryAndStillLoadsTheRegister)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    WithCmpccxadd feature;
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RBX] = kMem;
    in.r[RCX] = 5;
    in.r[RDX] = 100;
    // cmpzxadd [rbx+8], rcx, rdx (cc 4); then setz al
    std::vector<uint8_t> bytes = encode(4, true);
    bytes.insert(bytes.end(), {0x0f, 0x94, 0xc0});
    *mem_ptr() = 7;
    RunResult r = m.run_translated(bytes, in);
    EXPECT_EQ(*mem_ptr(), 7u);
    EXPECT_EQ(r.regs.r[RCX], 7u);
    EXPECT_EQ(r.regs.r[RAX] & 0xff, 0u);
    *mem_ptr() = 5;
    r = m.run_translated(bytes, in);
    EXPECT_EQ(*mem_ptr(), 105u);
    EXPECT_EQ(r.regs.r[RCX], 5u);
    EXPECT_EQ(r.regs.r[RAX] & 0xff, 1u);
    // The 32-bit form writes four bytes and zero-extends the register.
    *mem_ptr() = 0xaaaaaaaa00000005ull;
    in.r[RCX] = 0xffffffff00000005ull;
    r = m.run_translated(encode(4, false), in);
    EXPECT_EQ(*mem_ptr(), 0xaaaaaaaa00000069ull);
    EXPECT_EQ(r.regs.r[RCX], 5u);
}

// In blocks translated for parallel execution, CMPccXADD is one atomic
// update: a host thread adding to the same word at the same time loses
// none of its additions, and the guest loses none of its own.
TEST(X86Cmpccxadd, AddsAtomicallyAgainstAHostThreadInParallelBlocks)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    WithCmpccxadd feature;
    constexpr uint64_t kGuestAdds = 20000, kHostAdds = 200000;
    uint64_t *word = mem_ptr();
    *word = 0;
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RBX] = kMem + 8;
    in.r[RDX] = 1;
    in.r[6] = kGuestAdds;  // RSI: the loop count
    // again: xor ecx, ecx; cmpnoxadd [rbx], rcx, rdx (NO holds when
    // comparing with 0); dec rsi; jnz again
    std::vector<uint8_t> loop = {0x31, 0xc9};
    std::vector<uint8_t> insn = encode(1, true, false, 0x0b);
    loop.insert(loop.end(), insn.begin(), insn.end());
    loop.insert(loop.end(), {0x48, 0xff, 0xce, 0x75, (uint8_t)-(int)(loop.size() + 5)});
    std::thread host([word] {
        for (uint64_t i = 0; i < kHostAdds; i++) {
            __atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST);
        }
    });
    m.cpu->tcg.base_cflags |= CF_CONCURRENT;
    RunResult r = m.run_translated(loop, in);
    m.cpu->tcg.base_cflags &= ~(uint32_t)CF_CONCURRENT;
    host.join();
    EXPECT_EQ(r.vector, kUD);
    EXPECT_EQ(r.regs.r[6], 0u);
    EXPECT_EQ(__atomic_load_n(word, __ATOMIC_SEQ_CST), kGuestAdds + kHostAdds);
}

struct UdCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int mode;
    bool feature;
};

class X86CmpccxaddInvalid : public ::testing::TestWithParam<UdCase> {};

TEST_P(X86CmpccxaddInvalid, RaisesInvalidOpcodeAtTheInstruction)
{
    const UdCase &c = GetParam();
    X86TestMachine &m = X86TestMachine::get();
    m.mode = c.mode;
    uint64_t saved = m.cpu->env.features[5];
    if (c.feature) {
        m.cpu->env.features[5] |= 1u << 7;
    } else {
        m.cpu->env.features[5] &= ~(uint64_t)(1u << 7);
    }
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RBX] = kMem;
    *mem_ptr() = 1;
    RunResult r = m.run_translated(c.bytes, in);
    m.cpu->env.features[5] = saved;
    m.mode = 64;
    EXPECT_EQ(r.vector, kUD);
    EXPECT_EQ(r.eip, kCodeAddr);
    EXPECT_EQ(*mem_ptr(), 1u) << "memory must not change";
}

std::vector<uint8_t> with_lock(std::vector<uint8_t> b)
{
    b.insert(b.begin(), 0xf0);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, X86CmpccxaddInvalid,
    ::testing::Values(UdCase{"RegisterOperand", encode(2, true, false, 0xcb), 64, true},
                      UdCase{"VexL1", encode(2, true, true), 64, true},
                      UdCase{"LockPrefix", with_lock(encode(2, true)), 64, true},
                      UdCase{"ProtectedMode32", encode(2, false), 32, true},
                      UdCase{"WithoutTheFeature", encode(2, true), 64, false}),
    [](const ::testing::TestParamInfo<UdCase> &info) { return std::string(info.param.name); });

}  // namespace
