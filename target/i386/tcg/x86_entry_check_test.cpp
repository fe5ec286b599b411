// The block-entry check as one op (tcg_entry_check_op) against its form of
// a load, a branch, a label and an exit, and a direct jump's exit as one op
// (tcg_goto_tb_pc_op) against a chained jump, a move of the PC and an exit:
// guest programs of short blocks, a conditional jump with both exits, a
// block that jumps to itself with its registers kept, guest accesses, a
// store that faults and a divide error run under the translator in the four
// positions of the two switches, in whole and position-independent blocks,
// against this process, and the host code of every block translated is the
// same bytes in all four.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "accel/tcg/translation-block.h"
#include "tcg/tcg.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "util/log.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };
constexpr uint64_t kArith = 0x8d5;  // CF PF AF ZF SF OF

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}

void put64(Bytes &b, uint64_t v)
{
    put32(b, (uint32_t)v);
    put32(b, (uint32_t)(v >> 32));
}

// BLOCKS blocks of add, xor, rol by 5 and lea, each ending in a jump
// backwards to the one laid before it (so each is a translation of its
// own), run from the last one; the first jumps to the end.
Bytes run_once_blocks(int blocks)
{
    constexpr int kSize = 18;  // 5 + 2 + 3 + 3 + 5, then 2 bytes of padding
    Bytes b = {0xe9};
    put32(b, (uint32_t)((blocks - 1) * (kSize + 2)));
    for (int i = 0; i < blocks; i++) {
        b.push_back(0x05);  // add eax, imm32
        put32(b, (uint32_t)(i * 2654435761u) & 0x7fffffff);
        b.insert(b.end(), {0x31, 0xc3});  // xor ebx, eax
        b.insert(b.end(), {0xc1, 0xc0, 0x05});  // rol eax, 5
        b.insert(b.end(), {0x8d, 0x0c, 0x19});  // lea ecx, [rcx + rbx]
        b.push_back(0xe9);  // jmp: to the end from the first, else to the one before
        const int here = (int)b.size() + 4;
        const int to = i == 0 ? 5 + blocks * (kSize + 2) : 5 + (i - 1) * (kSize + 2);
        put32(b, (uint32_t)(to - here));
        b.insert(b.end(), {0xcc, 0xcc});
    }
    return b;
}

// A block that jumps to itself 300 times, its registers kept across the
// jump back: a sum, a mix of it and a load and store each pass.
Bytes self_loop()
{
    Bytes b = {0x48, 0xbe};  // mov rsi, kDataAddr
    put64(b, kDataAddr);
    b.insert(b.end(), {0xb9, 0x2c, 0x01, 0x00, 0x00});  // mov ecx, 300
    const size_t head = b.size();
    b.insert(b.end(), {0x48, 0x01, 0xc8});  // add rax, rcx
    b.insert(b.end(), {0x48, 0x31, 0xc2});  // xor rdx, rax
    b.insert(b.end(), {0x48, 0x03, 0x16});  // add rdx, [rsi]
    b.insert(b.end(), {0x48, 0x89, 0x56, 0x08});  // mov [rsi + 8], rdx
    b.insert(b.end(), {0x83, 0xe9, 0x01});  // sub ecx, 1
    b.push_back(0x75);  // jnz head
    b.push_back((uint8_t)(head - (b.size() + 1)));
    return b;
}

// A conditional jump whose two ways leave the block (each chained), taken
// on every other pass of a loop of 40 that goes through both.
Bytes both_exits()
{
    Bytes b = {0xb9, 0x28, 0x00, 0x00, 0x00};  // mov ecx, 40
    const size_t head = b.size();
    b.insert(b.end(), {0x48, 0x01, 0xc8});  // add rax, rcx
    b.insert(b.end(), {0xf6, 0xc1, 0x01});  // test cl, 1
    b.insert(b.end(), {0x74, 0x04});  // jz +4 (over the add)
    b.insert(b.end(), {0x48, 0x83, 0xc3, 0x03});  // add rbx, 3
    b.insert(b.end(), {0x48, 0x31, 0xc2});  // xor rdx, rax
    b.insert(b.end(), {0xff, 0xc9});  // dec ecx
    b.push_back(0x75);  // jnz head
    b.push_back((uint8_t)(head - (b.size() + 1)));
    return b;
}

// Accesses, then a store through a pointer that is not canonical.
Bytes store_fault()
{
    Bytes b = {0x48, 0xbb};  // mov rbx, kDataAddr
    put64(b, kDataAddr);
    b.insert(b.end(), {0x48, 0x89, 0x03});  // mov [rbx], rax
    b.insert(b.end(), {0x48, 0x03, 0x4b, 0x10});  // add rcx, [rbx + 16]
    b.insert(b.end(), {0x48, 0xba});  // mov rdx, 1 << 63
    put64(b, 1ull << 63);
    b.insert(b.end(), {0x89, 0x0a});  // mov [rdx], ecx
    b.insert(b.end(), {0x48, 0xff, 0xc0});  // inc rax (not reached)
    return b;
}

// A divide error in the middle of a block.
Bytes divide_error()
{
    return {0x48, 0x83, 0xc0, 0x07,  // add rax, 7
            0x31, 0xc9,  // xor ecx, ecx
            0xf7, 0xf1,  // div ecx
            0x48, 0xff, 0xc3};  // inc rbx (not reached)
}

struct Program {
    const char *name;
    Bytes bytes;
    uint64_t defined_flags;
};

struct Translated {
    RunResult result;
    std::string host_code;
    Bytes data;
};

// The positions of the two switches.
struct Forms {
    bool entry_op, exit_op;
};
const Forms kForms[] = {{false, false}, {true, false}, {false, true}, {true, true}};

uint8_t *data_bytes(X86TestMachine &m)
{
    return m.ram + (kDataAddr - kRamBase);
}

Translated run_logged(X86TestMachine &m, const Program &p, const RegState &in, const Forms &f,
                      const std::string &log_path)
{
    X86ScopedSwitch entry(tcg_entry_check_op, f.entry_op), exit(tcg_goto_tb_pc_op, f.exit_op);
    memset(data_bytes(m), 0x3c, 32);
    EXPECT_TRUE(yavo_set_log_filename_flags(log_path.c_str(), CPU_LOG_TB_OUT_ASM, nullptr));
    Translated t;
    t.result = m.run_translated(p.bytes, in);
    EXPECT_TRUE(yavo_set_log(0, nullptr));
    t.data.assign(data_bytes(m), data_bytes(m) + 32);
    std::ifstream file(log_path);
    t.host_code.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    remove(log_path.c_str());
    return t;
}

TEST(X86EntryCheck, EveryFormAgreesWithTheHostAndMakesTheSameHostCode)
{
    X86TestMachine &m = X86TestMachine::get();
    // The four-op check ends the straight code a block's warm entry takes
    // its registers from (tcg_chain_regs): the forms' code differs there.
    X86ScopedSwitch chain(tcg_chain_regs, false);
    const char *tmp = getenv("TMPDIR");
    const std::string log_path =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/x86_entry_check." + std::to_string(getpid());
    const Program programs[] = {
        // The last xor leaves AF undefined, the rotate OF.
        {"run-once blocks", run_once_blocks(12), 0xc5},
        {"a conditional jump with both exits", both_exits(), kArith & ~0x1},  // dec keeps CF
        {"a block that jumps to itself", self_loop(), kArith},
        {"a store that faults", store_fault(), kArith},
        {"a divide error", divide_error(), kArith & ~0x10},
    };
    for (uint32_t cflags : {0u, (uint32_t)CF_PC_RELATIVE}) {
        SCOPED_TRACE(cflags ? "position-independent blocks" : "whole blocks");
        X86ScopedCflags scoped(m, cflags);
        for (const Program &p : programs) {
            SCOPED_TRACE(p.name);
            RegState in = {};
            for (int r = 0; r < 16; r++) {
                in.r[r] = 0x0123456789abcdefull * (uint64_t)(r + 1) ^ 0x5a5a5a5a00000000ull;
            }
            in.r[RSP] = kStackTop;
            in.flags = 0x2;
            memset(data_bytes(m), 0x3c, 32);
            RunResult want = m.run_native(p.bytes, in);
            Bytes data_want(data_bytes(m), data_bytes(m) + 32);
            std::vector<Translated> runs;
            for (const Forms &f : kForms) {
                runs.push_back(run_logged(m, p, in, f, log_path));
            }
            if (want.vector < 0) {
                // The translated run ends at the UD2 after the bytes.
                want.vector = 6;
                want.eip = kCodeAddr + p.bytes.size();
            } else {
                // This process reports a fault with the registers it started
                // with: the state to compare is that of one instruction a
                // block, both switches off.
                X86ScopedSwitch entry(tcg_entry_check_op, false), exit(tcg_goto_tb_pc_op, false);
                memset(data_bytes(m), 0x3c, 32);
                want = m.run_steps(kCodeAddr, in, 1000);
                data_want.assign(data_bytes(m), data_bytes(m) + 32);
            }
            for (size_t i = 0; i < runs.size(); i++) {
                const Translated &t = runs[i];
                SCOPED_TRACE(std::string(kForms[i].entry_op ? "entry check one op" : "entry check four ops") +
                             (kForms[i].exit_op ? ", exits one op" : ", exits three ops"));
                EXPECT_EQ(t.result.vector, want.vector);
                EXPECT_EQ(t.result.eip, want.eip);
                for (int r = 0; r < 16; r++) {
                    EXPECT_EQ(t.result.regs.r[r], want.regs.r[r]) << "register " << r;
                }
                EXPECT_EQ(t.result.regs.flags & p.defined_flags, want.regs.flags & p.defined_flags);
                EXPECT_EQ(t.data, data_want);
                EXPECT_NE(t.host_code.find("OUT:"), std::string::npos);
                EXPECT_EQ(t.host_code, runs[0].host_code);
            }
        }
    }
}

}  // namespace
