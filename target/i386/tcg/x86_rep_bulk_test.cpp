// REP MOVS and REP STOS over whole pages against the element-by-element
// path: the same bytes from the same registers and memory run translated
// (where the page-at-once path answers) and one instruction per block
// under single-step (where each run of the block does one element), and,
// where nothing faults, natively. Registers, flags, the stop address and
// the data must agree, including at the edges where the fast path steps
// aside: page edges, overlapping copies, DF set, 32-bit address wrap, the
// end of RAM and a store over the code that runs next.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };

// rep movs/stos with an optional 66, 67 or REX.W prefix, between std/cld
// when DF is asked.
std::vector<uint8_t> rep_code(bool movs, int size, bool addr32, bool df)
{
    std::vector<uint8_t> c;
    if (df) {
        c.push_back(0xfd);
    }
    if (addr32) {
        c.push_back(0x67);
    }
    if (size == 2) {
        c.push_back(0x66);
    }
    c.push_back(0xf3);
    if (size == 8) {
        c.push_back(0x48);
    }
    c.push_back((uint8_t)((movs ? 0xa4 : 0xaa) | (size > 1 ? 1 : 0)));
    if (df) {
        c.push_back(0xfc);
    }
    return c;
}

struct Case {
    const char *name;
    bool movs;
    int size;
    uint64_t count;  // RCX
    uint64_t src;    // RSI
    uint64_t dst;    // RDI
    bool addr32 = false;
    bool df = false;
    bool native = true;  // no fault: the host runs it too
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uint64_t D = kDataAddr;

const Case kCases[] = {
    {"movsb_across_pages", true, 1, 10000, D + 0x123, D + 0x5789},
    {"movsq_aligned_pages", true, 8, 4096, D, D + 0x8000},
    {"movsw_odd_offsets", true, 2, 5001, D + 0xfff, D + 0x7001},
    {"movsb_dst_one_ahead", true, 1, 5000, D + 0x100, D + 0x101},
    {"movsq_dst_three_ahead", true, 8, 1000, D + 0x200, D + 0x203},
    {"movsd_dst_behind", true, 4, 2000, D + 0x305, D + 0x300},
    {"movsb_backwards", true, 1, 3000, D + 0x4000, D + 0x9000, false, true},
    {"stosb_across_pages", false, 1, 9999, 0, D + 0x10},
    {"stosw_odd", false, 2, 3000, 0, D + 0xffd},
    {"stosd_page_end", false, 4, 1025, 0, D + 0xffc},
    {"stosq_backwards", false, 8, 700, 0, D + 0x6000, false, true},
    {"count_zero", true, 1, 0, D, D + 0x1000},
    {"count_upper_bits_addr32", true, 1, 0xffffffff00001000ull, D + 0x10, D + 0x3000, true},
    {"addr32_register_upper_bits", false, 4, 100, 0, 0xabcd000000000000ull | (D + 0x40), true},
    {"movsb_into_end_of_ram", true, 1, 0x3000, D, kRamBase + kRamSize - 0x1801, false, false,
     false},
    {"movsq_from_end_of_ram", true, 8, 0x400, kRamBase + kRamSize - 0x1000, D, false, false,
     false},
};

void fill_data(uint8_t *ram)
{
    uint8_t *p = ram + (kDataAddr - kRamBase);
    for (uint64_t i = 0; i < kDataSize; i++) {
        p[i] = (uint8_t)(i * 131 + (i >> 8) * 7 + 1);
    }
    // The last pages of RAM, which some cases copy from or into.
    uint8_t *end = ram + kRamSize - 0x3000;
    for (int i = 0; i < 0x3000; i++) {
        end[i] = (uint8_t)(i * 17 + 3);
    }
}

std::vector<uint8_t> snapshot(const uint8_t *ram)
{
    std::vector<uint8_t> out(ram + (kDataAddr - kRamBase),
                             ram + (kDataAddr - kRamBase) + kDataSize);
    out.insert(out.end(), ram + kRamSize - 0x3000, ram + kRamSize);
    return out;
}

RegState start(const Case &c)
{
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = 0x1111111111111111ull * (uint64_t)(i + 1);
    }
    in.r[RSP] = kStackTop;
    in.r[RAX] = 0x8877665544332211ull;
    in.r[RCX] = c.count;
    in.r[RSI] = c.src;
    in.r[RDI] = c.dst;
    in.flags = 0x2;
    return in;
}

class RepBulk : public ::testing::TestWithParam<Case> {};

TEST_P(RepBulk, MatchesElementByElement)
{
    const Case &c = GetParam();
    X86TestMachine &m = X86TestMachine::get();
    std::vector<uint8_t> code = rep_code(c.movs, c.size, c.addr32, c.df);
    RegState in = start(c);

    fill_data(m.ram);
    RunResult fast = m.run_translated(code, in);
    std::vector<uint8_t> fast_mem = snapshot(m.ram);

    fill_data(m.ram);
    memcpy(m.ram, code.data(), code.size());
    m.ram[code.size()] = 0x0f;
    m.ram[code.size() + 1] = 0x0b;
    RunResult slow = m.run_steps(kCodeAddr, in, 40000);
    std::vector<uint8_t> slow_mem = snapshot(m.ram);

    EXPECT_EQ(fast.vector, slow.vector);
    EXPECT_EQ(fast.eip, slow.eip);
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(fast.regs.r[r], slow.regs.r[r]) << "register " << r;
    }
    EXPECT_EQ(fast.regs.flags & 0xcd5, slow.regs.flags & 0xcd5);
    EXPECT_TRUE(fast_mem == slow_mem) << "memory differs";
    if (!c.native) {
        EXPECT_EQ(fast.vector, 14);  // the page fault at the end of RAM
        return;
    }
    EXPECT_EQ(fast.vector, 6);
    fill_data(m.ram);
    RunResult host = m.run_native(code, in);
    EXPECT_EQ(host.vector, -1);
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(fast.regs.r[r], host.regs.r[r]) << "register " << r << " against the host";
    }
    EXPECT_TRUE(fast_mem == snapshot(m.ram)) << "memory differs from the host's";
}

INSTANTIATE_TEST_SUITE_P(Cases, RepBulk, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.name);
                         });

// A store over code the block after it runs: the page holds translated code,
// so the page-at-once path steps aside and the stale block is dropped.
TEST(RepBulkCode, StoreOverTheNextBlock)
{
    X86TestMachine &m = X86TestMachine::get();
    // rep stosb; ud2; ud2
    std::vector<uint8_t> code = {0xf3, 0xaa, 0x0f, 0x0b, 0x0f, 0x0b};
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RAX] = 0x90;  // NOP
    in.r[RDI] = kCodeAddr + 2;
    // First with no count: the block of the first UD2 is translated.
    in.r[RCX] = 0;
    RunResult first = m.run_translated(code, in, false, true);
    ASSERT_EQ(first.vector, 6);
    ASSERT_EQ(first.eip, kCodeAddr + 2);
    // Then over the same blocks the UD2 becomes two NOPs.
    in.r[RCX] = 2;
    RunResult second = m.run_translated(code, in, false, false);
    EXPECT_EQ(second.vector, 6);
    EXPECT_EQ(second.eip, kCodeAddr + 4);
    EXPECT_EQ(m.ram[2], 0x90);
    EXPECT_EQ(m.ram[3], 0x90);
}

}  // namespace
