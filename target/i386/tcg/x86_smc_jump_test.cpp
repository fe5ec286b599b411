// Code the guest rewrites: indirect calls through a table reach handlers
// whose code changes between rounds (their blocks, chained jumps and
// jump-cache entries must all be dropped), and a store rewrites the next
// instruction of the block that runs it. The answer comes from a model of
// the program: the host cannot run it, its code pages are not writable.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "util/test-paths.h"

namespace {

uint64_t rol64(uint64_t v, int n)
{
    return (v << n) | (v >> (64 - n));
}

uint64_t smcjump_answer()
{
    uint64_t sum = 0;
    uint32_t imm[2] = {0x100, 0x200};
    for (uint32_t round = 0; round < 5; round++) {
        for (uint32_t ecx = 100; ecx > 0; ecx--) {
            sum += imm[ecx & 1];
            sum = rol64(sum, 7);
            uint16_t lo = (uint16_t)sum;
            lo = (uint16_t)((lo >> 3) | (lo << 13));
            sum = (sum & ~0xffffull) | lo;
        }
        imm[0] = round * 0x1111 + 1;
        imm[1] = round * 0x1111 + 2;
    }
    return sum + 0x12345678;
}

// Where the program's UD2 is: the last 0F 0B before the handler page.
size_t ud2_offset(const std::vector<uint8_t> &code)
{
    for (size_t i = 4096; i >= 2; i--) {
        if (i <= code.size() && code[i - 2] == 0x0f && code[i - 1] == 0x0b) {
            return i - 2;
        }
    }
    return 0;
}

TEST(X86SelfModifying, RewrittenHandlersAndTheNextInstructionRunTheirNewCode)
{
    std::vector<uint8_t> code = x86_test_guest("smcjump");
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[4] = kStackTop;
    RunResult r = m.run_translated(code, in, false);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, kCodeAddr + (uint64_t)ud2_offset(code));
    EXPECT_EQ(r.regs.r[0], smcjump_answer());
}

}  // namespace
