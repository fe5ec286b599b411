// Stores into a page that holds translated code: a store beside the code
// lands without dropping any block (the invalidation answers from the
// page's own list and looks for no running block), a store into code drops
// the blocks it touches, and a store into the running block's own code ends
// that block at the store so that the instructions after it run the new
// bytes. Each program runs from the bytes below (hand-assembled, UD2 at the
// given offset) and is checked against what the guest must compute.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <vector>

#include "accel/tcg/tb-maint.h"
#include "target/i386/tcg/x86_test_machine.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP };

struct CodePageCase {
    const char *name;
    std::vector<uint8_t> code;
    uint32_t ud2;      // offset of the UD2 the run ends at
    uint8_t al, bl;    // expected low bytes of RAX and RBX
    bool invalidates;  // whether any block is dropped
};

std::ostream &operator<<(std::ostream &os, const CodePageCase &c)
{
    return os << c.name;
}

std::vector<uint8_t> padded(std::vector<uint8_t> v, size_t n)
{
    v.resize(n, 0);
    return v;
}

const CodePageCase kCases[] = {
    // mov byte [rip+0x39], 7 (the byte at 0x40); mov al, [rip+0x33]; ud2
    {"beside_code",
     padded({0xc6, 0x05, 0x39, 0, 0, 0, 0x07, 0x8a, 0x05, 0x33, 0, 0, 0, 0x0f, 0x0b}, 0x48), 13,
     7, 0, false},
    // mov byte [rip+1], 5 (the immediate of the next instruction);
    // mov al, 1; ud2
    {"next_instruction", {0xc6, 0x05, 0x01, 0, 0, 0, 0x05, 0xb0, 0x01, 0x0f, 0x0b}, 9, 5, 0, true},
    // mov al, 1; mov byte [rip-8], 9 (the immediate just run); ud2: this
    // run keeps the 1 it loaded
    {"executed_instruction", {0xb0, 0x01, 0xc6, 0x05, 0xf8, 0xff, 0xff, 0xff, 0x09, 0x0f, 0x0b}, 9,
     1, 0, true},
    // mov ecx, 2; loop: mov al, 1; add bl, al; mov byte [rip-10], 5 (the
    // loop's own immediate); dec ecx; jnz loop; ud2. The first pass adds 1,
    // the second the 5 it wrote.
    {"loop_rewrites_itself",
     {0xb9, 0x02, 0, 0, 0, 0xb0, 0x01, 0x00, 0xc3, 0xc6, 0x05, 0xf6, 0xff, 0xff, 0xff, 0x05, 0xff,
      0xc9, 0x75, 0xf1, 0x0f, 0x0b},
     20, 5, 6, true},
    // mov ecx, 2; loop: call f; add bl, al; mov byte [rip+14], 7 (f's
    // immediate); dec ecx; jnz loop; ud2; ... f at 0x20: mov al, 1; ret.
    // f's block, translated in the first pass, is dropped by the store.
    {"called_block_rewritten",
     padded({0xb9, 0x02, 0, 0, 0, 0xe8, 0x16, 0, 0, 0, 0x00, 0xc3, 0xc6, 0x05, 0x0e, 0, 0, 0, 0x07,
             0xff, 0xc9, 0x75, 0xee, 0x0f, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0xb0, 0x01, 0xc3},
            0x28),
     23, 7, 8, true},
};

class X86CodePageStore : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(X86CodePageStore, RunsTheBytesTheGuestWrote)
{
    const CodePageCase &c = GetParam();
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    uint32_t before = tb_invalidate_count();
    RunResult r = m.run_translated(c.code, in, false);
    EXPECT_EQ(r.vector, 6);  // #UD at the UD2
    EXPECT_EQ(r.eip, kCodeAddr + c.ud2);
    EXPECT_EQ(r.regs.r[RAX] & 0xff, c.al);
    EXPECT_EQ(r.regs.r[RBX] & 0xff, c.bl);
    EXPECT_EQ(tb_invalidate_count() != before, c.invalidates);
}

INSTANTIATE_TEST_SUITE_P(Cases, X86CodePageStore, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CodePageCase> &i) {
                             return std::string(i.param.name);
                         });

// The rewritten program, run again from RAM as the first run left it,
// starts from the new bytes.
TEST(X86CodePageStore, ASecondRunStartsFromTheRewrittenBytes)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    const CodePageCase &c = kCases[2];
    m.run_translated(c.code, in, false);
    EXPECT_EQ(m.ram[kCodeAddr - kRamBase + 1], 9);
    std::vector<uint8_t> now(m.ram + (kCodeAddr - kRamBase),
                             m.ram + (kCodeAddr - kRamBase) + c.code.size());
    RunResult r = m.run_translated(now, in, false, false);
    EXPECT_EQ(r.regs.r[RAX] & 0xff, 9u);
}

}  // namespace
