// 32-bit SHR by a constant, whose result and the flags' shifted value are
// fields of the source read whole (x86_shr_extract): every count of both
// encodings, sources whose upper half is not clear, the flags read by the
// next instruction, a fault in the next instruction's load before it writes
// the flags, and a CRC-32 loop whose shifted register comes round the
// loop's back edge; registers and the defined flags agree with the host,
// with the switch on and off.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kAll = CF | PF | AF | ZF | SF | OF;
constexpr int kUD = 6, kGP = 13, kPF = 14;  // the UD2 after the code ends a translated run
constexpr int RAX = 0, RCX = 1, RDX = 2, RSI = 6, RDI = 7, R8 = 8, R12 = 12;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// shr REG32, COUNT as C1 /5 ib (D1 /5 with ONE_FORM and a count of one).
Bytes shr(int reg, int count, bool one_form = false)
{
    Bytes out;
    if (reg >= 8) {
        out.push_back(0x41);
    }
    const uint8_t modrm = (uint8_t)(0xe8 | (reg & 7));
    if (one_form) {
        out.insert(out.end(), {0xd1, modrm});
    } else {
        out.insert(out.end(), {0xc1, modrm, (uint8_t)count});
    }
    return out;
}

// The flags a SHR by COUNT (masked as the processor masks it) defines.
uint64_t defined_after(int count)
{
    count &= 31;
    if (count == 0) {
        return kAll;  // none changes
    }
    return count == 1 ? (kAll & ~AF) : (CF | PF | ZF | SF);
}

struct Follow {
    const char *name;
    Bytes code;        // after the shift; reads its flags
    bool writes_flags;  // every flag after it is its own
};

const Follow kFollows[] = {
    {"nothing after", {}, false},
    {"adc rdx, rsi", {0x48, 0x11, 0xf2}, true},
    {"sbb edx, edx", {0x19, 0xd2}, true},
    {"setz dl; sets dh", {0x0f, 0x94, 0xc2, 0x0f, 0x98, 0xc6}, false},
    {"setp dl; setc dh", {0x0f, 0x9a, 0xc2, 0x0f, 0x92, 0xc6}, false},
    {"cmovbe rdx, rax", {0x48, 0x0f, 0x46, 0xd0}, false},
    {"jc over a mov", {0x72, 0x05, 0xba, 0x55, 0x00, 0x00, 0x00}, false},
    // CF, PF, ZF and SF as the shift left them (AF and OF undefined).
    {"pushfq; pop rdx; and edx, 0xc5", {0x9c, 0x5a, 0x81, 0xe2, 0xc5, 0x00, 0x00, 0x00}, true},
};

const int kCounts[] = {0, 1, 2, 7, 8, 15, 16, 24, 30, 31, 32, 33, 63};

// Sources whose upper half is set, clear or unlike the low one.
const uint64_t kSources[] = {0xffffffff00000000ull, 0xffffffff80000001ull, 0x123456789abcdef0ull,
                             0x00000000ffffffffull, 0x8000000080000000ull, 0xdeadbeef00000080ull,
                             0x7fffffff7fffffffull, 0x0000000100000000ull};

void expect_same_regs(const RunResult &tr, const RunResult &nat)
{
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
    }
}

class ShrExtract : public ::testing::TestWithParam<bool> {};

TEST_P(ShrExtract, EveryCountOfARegisterWithItsUpperHalfSetAgreesWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    X86ScopedSwitch sw(x86_shr_extract, GetParam());
    std::mt19937_64 rng(0x5e1f);
    for (int reg : {RAX, R12}) {
        for (int count : kCounts) {
            for (bool one : {false, true}) {
                if (one && count != 1) {
                    continue;
                }
                for (const Follow &f : kFollows) {
                    const Bytes code = cat({shr(reg, count, one), f.code});
                    for (uint64_t src : kSources) {
                        SCOPED_TRACE(std::string("shr r") + std::to_string(reg) + "d, " +
                                     std::to_string(count) + (one ? " (D1)" : "") + ", " +
                                     f.name + ", source " + std::to_string(src));
                        RegState in = x86_test_edge_regs(rng, kAll);
                        in.r[reg] = src;
                        RunResult nat = m.run_native(code, in);
                        RunResult tr = m.run_translated(code, in);
                        ASSERT_EQ(nat.vector, -1);
                        ASSERT_EQ(tr.vector, kUD);
                        expect_same_regs(tr, nat);
                        const uint64_t defined = f.writes_flags ? kAll : defined_after(count);
                        EXPECT_EQ(tr.regs.flags & defined, nat.regs.flags & defined);
                        if (::testing::Test::HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

// shr ecx, COUNT; xor ecx, [r8 + rax*4] with R8 not canonical: the load
// faults before the XOR writes the flags, so the fault sees the shift's
// flags and ECX shifted, at the XOR.
TEST_P(ShrExtract, AFaultInTheNextLoadSeesTheShiftsFlags)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    X86ScopedSwitch sw(x86_shr_extract, GetParam());
    std::mt19937_64 rng(0xfa017);
    const Bytes load_xor = {0x41, 0x33, 0x0c, 0x80};  // xor ecx, [r8 + rax*4]
    const Bytes movzx = {0x0f, 0xb6, 0xc0};           // movzx eax, al
    for (int count : kCounts) {
        for (bool between : {false, true}) {
            const Bytes before = between ? cat({shr(RCX, count), movzx}) : shr(RCX, count);
            const Bytes code = cat({before, load_xor});
            for (uint64_t src : kSources) {
                SCOPED_TRACE("count " + std::to_string(count) + (between ? ", movzx between" : "") +
                             ", source " + std::to_string(src));
                RegState in = x86_test_edge_regs(rng, kAll);
                in.r[RCX] = src;
                in.r[R8] = 0x8000000000000000ull;
                RunResult nat = m.run_native(before, in);
                ASSERT_EQ(nat.vector, -1);
                RunResult tr = m.run_translated(code, in);
                ASSERT_TRUE(tr.vector == kGP || tr.vector == kPF) << tr.vector;
                EXPECT_EQ(tr.eip, kCodeAddr + before.size());
                expect_same_regs(tr, nat);
                const uint64_t defined = defined_after(count);
                EXPECT_EQ(tr.regs.flags & defined, nat.regs.flags & defined);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

// The kernel's CRC-32 loop: ECX comes round the back edge from a 32-bit
// XOR, and enters the first pass with its upper half set.
//   top: movzx eax, byte [rsi]; inc rsi; xor eax, ecx; movzx eax, al
//        shr ecx, 8; xor ecx, [rdi + rax*4]; cmp rsi, rdx; jne top
TEST_P(ShrExtract, ACrc32LoopAgreesWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    X86ScopedSwitch sw(x86_shr_extract, GetParam());
    const Bytes loop = {0x0f, 0xb6, 0x06, 0x48, 0xff, 0xc6, 0x31, 0xc8, 0x0f, 0xb6, 0xc0,
                        0xc1, 0xe9, 0x08, 0x33, 0x0c, 0x87, 0x48, 0x39, 0xd6, 0x75, 0xea};
    uint32_t *table = m.data_word();
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        }
        table[i] = c;
    }
    uint8_t *bytes = (uint8_t *)(table + 256);
    std::mt19937_64 rng(0xc4c);
    for (int i = 0; i < 4096; i++) {
        bytes[i] = (uint8_t)rng();
    }
    for (int len : {1, 2, 7, 64, 4096}) {
        for (uint64_t crc : {0xffffffff00000000ull, 0x00000000ffffffffull, 0x123456789abcdef0ull}) {
            SCOPED_TRACE("length " + std::to_string(len) + ", crc " + std::to_string(crc));
            RegState in = x86_test_edge_regs(rng, kAll);
            in.r[RCX] = crc;
            in.r[RSI] = kDataAddr + 1024;
            in.r[RDX] = kDataAddr + 1024 + len;
            in.r[RDI] = kDataAddr;
            RunResult nat = m.run_native(loop, in);
            RunResult tr = m.run_translated(loop, in);
            ASSERT_EQ(nat.vector, -1);
            ASSERT_EQ(tr.vector, kUD);
            expect_same_regs(tr, nat);
            EXPECT_EQ(tr.regs.flags & (kAll & ~AF), nat.regs.flags & (kAll & ~AF));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, ShrExtract, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
