// Guest stores of constants (storeimm: bytes, words, doublewords and
// quadwords, sign-extended and not, at fixed offsets and off the sum of two
// registers, then a loop of a byte and a word stored each pass) with the
// constant as the host store's immediate (tcg_store_imm) and moved into a
// register first, in blocks by linear address and position-independent
// ones: against the host within a page, across page ends (each crossing
// store goes through its slow path with the constant) and on the page of
// the program's own code (a page whose stores take the slow path); and
// faulting at the end of RAM (the fault's vector, EIP, address, registers
// and the bytes stored before it those of the code run one instruction per
// block with the constants in registers).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 };

struct Config {
    const char *name;
    bool imm;
    uint32_t cflags;
};

const Config kConfigs[] = {
    {"immediates, whole blocks", true, 0},
    {"immediates, position-independent blocks", true, CF_PC_RELATIVE},
    {"constants in a register, whole blocks", false, 0},
    {"constants in a register, position-independent blocks", false, CF_PC_RELATIVE},
};

struct Case {
    const char *name;
    uint64_t rbx, rcx, rax, rsi, rdi;
    uint64_t fault_eip;  // the faulting store's offset in the program, 0 none
};

constexpr uint64_t kEnd = kRamBase + kRamSize;

const Case kCases[] = {
    {"within a page", kDataAddr + 0x100, 0x40, 0x80, 3, 0x400, 0},
    // Every other pass's word starts at a page's last byte.
    {"across page ends", kDataAddr + 0xff8, 0x1005, 0x1006, 0x800, 0x6000, 0},
    {"on the code's page", kCodeAddr + 0x400, 0x100, 0x200, 7, 0xb00, 0},
    {"the fixed stores reach past the end of RAM", kEnd - 0x10, 0, 0, 1, 2, 0x18},
    {"the pass's byte reaches past the end of RAM", kEnd - 0x400, 0x10, 0x40, 0x41, 0x800,
     0x38},
    {"the pass's word reaches past the end of RAM", kEnd - 0x402, 0x10, 0x40, 0x40, 0x800,
     0x3c},
};

// The bytes a run may write: the data's pages, the code's page beyond the
// program and the last pages of RAM.
struct Window {
    uint64_t addr, size;
};
const Window kWindows[] = {
    {kDataAddr, 0x8000},
    {kCodeAddr + 0x100, 0xf00},
    {kEnd - 0x2000, 0x2000},
};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

std::vector<uint8_t> snapshot(X86TestMachine &m)
{
    std::vector<uint8_t> out;
    for (const Window &w : kWindows) {
        out.insert(out.end(), guest(m, w.addr), guest(m, w.addr) + w.size);
    }
    return out;
}

void restore(X86TestMachine &m, const std::vector<uint8_t> &bytes)
{
    size_t k = 0;
    for (const Window &w : kWindows) {
        memcpy(guest(m, w.addr), bytes.data() + k, w.size);
        k += w.size;
    }
}

}  // namespace

TEST(X86StoreImm, StoresOfConstantsAgreeWithTheHostAndFaultWhereTheyDo)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("storeimm");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0x5701);
    for (const Case &c : kCases) {
        RegState in = x86_test_edge_regs(rng, 0);
        in.r[RBX] = c.rbx;
        in.r[RCX] = c.rcx;
        in.r[RAX] = c.rax;
        in.r[RSI] = c.rsi;
        in.r[RDI] = c.rdi;
        for (const Window &w : kWindows) {
            for (uint64_t i = 0; i < w.size; i++) {
                *guest(m, w.addr + i) = (uint8_t)rng();
            }
        }
        const std::vector<uint8_t> before = snapshot(m);
        RunResult want;
        uint64_t want_cr2 = 0;
        {
            // The faulting runs' reference: one instruction a block, the
            // constants in registers.
            X86ScopedSwitch reg(tcg_store_imm, false);
            m.cpu->env.cr[2] = 0;
            want = x86_test_reference_run(m, code, in, *m.data_word(), c.fault_eip != 0);
            want_cr2 = m.cpu->env.cr[2];
        }
        const std::vector<uint8_t> after = snapshot(m);
        for (const Config &cfg : kConfigs) {
            SCOPED_TRACE(std::string(c.name) + ", " + cfg.name);
            X86ScopedSwitch imm(tcg_store_imm, cfg.imm);
            X86ScopedCflags flags(m, cfg.cflags);
            // Twice: the second run finds the pages in the TLB.
            for (int run = 0; run < 2; run++) {
                SCOPED_TRACE(run ? "warm" : "cold");
                restore(m, before);
                m.cpu->env.cr[2] = 0;
                RunResult tr = m.run_translated(code, in, true, run == 0);
                x86_test_expect_end(tr, want, code, c.fault_eip, m.cpu->env.cr[2], want_cr2);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                for (int r : {RAX, RCX, RBX, RSI, RDI, R8}) {
                    EXPECT_EQ(tr.regs.r[r], want.regs.r[r]) << "register " << r;
                }
                EXPECT_TRUE(snapshot(m) == after) << "the bytes stored";
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}
