// The jump-cache probe that generated code makes for an indirect jump,
// against helper_lookup_tb_ptr alone on the same programs: the probe
// steps aside while breakpoints are set, so a breakpoint on a page the
// program never runs leaves every lookup to the helper. Cases
// (guests/jcprobe.asm): entries evicted by a block of the same slot, a key
// flag (EFLAGS.AC) that changes between calls, code rewritten after its
// block was cached, and a handler on two pages; each also from a start
// with EFLAGS.RF set, which the first block clears before its indirect
// jump (so the key's flags there are not the block's own).
#include <gtest/gtest.h>

#include <glib.h>

#include <functional>
#include <set>
#include <stddef.h>
#include <string>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/translation-block.h"
#include "accel/tcg/translator.h"
#include "hw/core/cpu-breakpoint.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg.h"
#include "util/test-paths.h"

namespace {

constexpr uint64_t kHa = kCodeAddr + 0x2000;
constexpr uint64_t kHb = kHa + 0x208000;
constexpr uint64_t kHc = kCodeAddr + 0x2040;
constexpr uint64_t kUnusedPage = kRamBase + 0x1f8000;  // never run

uint32_t rol32(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

uint64_t evict_answer()
{
    uint32_t a = 0;
    for (int i = 0; i < 200; i++) {
        a = rol32(a + 0x11, 3);
        a = rol32(a + 0x2345, 5);
    }
    return a;
}

uint64_t flags_answer()
{
    uint32_t a = 0;
    for (int i = 0; i < 100; i++) {
        a = rol32(a + 7, 1);
    }
    return a;
}

uint64_t smc_answer()
{
    return 20 * 3 + 20 * 0x5000;
}

uint64_t cross_answer()
{
    uint32_t a = 0;
    for (int i = 0; i < 30; i++) {
        a = rol32(a + 13, 2);
    }
    return a;
}

struct Case {
    const char *name;
    uint64_t rdi;
    uint64_t (*answer)();
};

const Case kCases[] = {
    {"evicted entries", 0, evict_answer},
    {"key flag changed", 1, flags_answer},
    {"code rewritten", 2, smc_answer},
    {"handler on two pages", 3, cross_answer},
};

std::vector<uint8_t> load_guest()
{
    return x86_test_guest("jcprobe");
}

// The flags of the blocks at kHc; a position-independent block keeps no
// linear address, only the physical one (HC_PHYS).
struct HcBlocks {
    uint64_t hc_phys;
    std::set<uint32_t> flags;
};

int collect_flags_at_hc(void *key, void *, void *data)
{
    const TranslatedBlock *tb = (const TranslatedBlock *)key;
    HcBlocks *hc = (HcBlocks *)data;
    if ((tb->cflags & CF_PC_RELATIVE) ? tb->phys_page[0] == hc->hc_phys : tb->pc == kHc) {
        hc->flags.insert(tb->flags);
    }
    return 0;
}

TEST(X86JumpCacheProbe, HandlersCollideInOneSlot)
{
    EXPECT_EQ(tb_jmp_cache_index(kHa), tb_jmp_cache_index(kHb));
}

TEST(X86JumpCacheProbe, HandlerStraddlesAPage)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_GT(code.size(), 0x3000u);
    // The first instruction of the handler is the one across the boundary.
    EXPECT_EQ(code[0x3000 - 3], 0x05);  // add eax, imm32
}

TEST(X86JumpCacheProbe, ProbeAndHelperAgreeOnEveryCase)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    VcpuBreakpoint **bps = &m.cpu->tcg.breakpoints;
    ASSERT_EQ(*bps, nullptr);
    // The probe takes both ways of an index from one cache line.
    EXPECT_EQ((uintptr_t)m.cpu->tcg.jump_cache % alignof(TbJumpCache), 0u);
    for (const Case &c : kCases) {
        for (int mode = 0; mode < 4; mode++) {
            const bool helper_only = mode & 1;
            const bool rf = mode & 2;
            SCOPED_TRACE(std::string(c.name) + (helper_only ? ", helper only" : ", probe") +
                         (rf ? ", RF set at the start" : ""));
            m.extra_eflags = rf ? 0x10000 : 0;
            if (helper_only) {
                vcpu_breakpoint_list_insert(bps, kUnusedPage, BP_BREAKPOINT_GDB, nullptr);
            }
            RegState in = {};
            in.r[4] = kStackTop;
            in.r[7] = c.rdi;
            RunResult r = m.run_translated(code, in, false);
            HcBlocks hc = {get_page_addr_code_hostp(&m.cpu->tcg, kHc, nullptr), {}};
            tcg_tb_foreach(collect_flags_at_hc, &hc);
            const std::set<uint32_t> &hc_flags = hc.flags;
            if (helper_only) {
                EXPECT_EQ(vcpu_breakpoint_list_remove(bps, kUnusedPage, BP_BREAKPOINT_GDB), 0);
            }
            m.extra_eflags = 0;
            EXPECT_EQ(r.vector, 6);
            EXPECT_EQ(r.regs.r[0], c.answer());
            if (c.rdi == 1) {
                // A block for each setting of AC: the one cached for the
                // other setting was never taken for it.
                EXPECT_EQ(hc_flags.size(), 2u);
            }
        }
    }
    EXPECT_EQ(*bps, nullptr);
}

// The probe's ops and the probe as one op, each with the words loaded for a
// branch or a jump compared and jumped through in memory (tcg_load_fold) or
// loaded into registers first, and the PC left to the probe's miss
// (translator_probe_pc_late) or stored before it: every case gives its
// answer, and an indirect jump that the probe found before, then one to a
// page that is not mapped, faults there with the PC of the target.
TEST(X86JumpCacheProbe, EverySwitchGivesEveryAnswerAndTheFaultsPc)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    constexpr uint64_t kUnmapped = 0x10000000;
    const std::vector<uint8_t> fault = {
        0x48, 0x8d, 0x1d, 0x07, 0x00, 0x00, 0x00,  // lea rbx, [rel next]
        0xb9, 0x05, 0x00, 0x00, 0x00,              // mov ecx, 5
        0xff, 0xe3,                                // loop: jmp rbx
        0xff, 0xc9,                                // next: dec ecx
        0x75, 0xfa,                                // jnz loop
        0x48, 0x89, 0xf3,                          // mov rbx, rsi
        0xff, 0xe3,                                // jmp rbx
    };
    X86TestMachine &m = X86TestMachine::get();
    for (int mode = 0; mode < 8; mode++) {
        const bool fold = mode & 1, probe_op = mode & 2, pc_late = mode & 4;
        SCOPED_TRACE(std::string(fold ? "loads folded" : "loads into registers") +
                     (probe_op ? ", the probe as one op" : ", the probe's ops") +
                     (pc_late ? ", the PC stored on a miss" : ", the PC stored first"));
        m.flush();
        X86ScopedSwitch sw(tcg_load_fold, fold);
        X86ScopedSwitch sw_op(translator_probe_op, probe_op);
        X86ScopedSwitch sw_pc(translator_probe_pc_late, pc_late);
        for (const Case &c : kCases) {
            SCOPED_TRACE(c.name);
            RegState in = {};
            in.r[4] = kStackTop;
            in.r[7] = c.rdi;
            RunResult r = m.run_translated(code, in, false);
            EXPECT_EQ(r.vector, 6);
            EXPECT_EQ(r.regs.r[0], c.answer());
        }
        for (bool flush_first : {true, false}) {
            SCOPED_TRACE(flush_first ? "fresh" : "again");
            RegState in = {};
            in.r[4] = kStackTop;
            in.r[6] = kUnmapped;
            RunResult r = m.run_translated(fault, in, false, flush_first);
            EXPECT_EQ(r.vector, 14);
            EXPECT_EQ(r.eip, kUnmapped);
            EXPECT_EQ(r.regs.r[1], 0u);
            EXPECT_EQ(r.regs.r[3], kUnmapped);
        }
        m.flush();
    }
}

void never_called(void *) {}

TCGHelperDescriptor helper_with_effects = {
    (void *)never_called, "with_effects", 0,
    dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1), CALL_NO_WRITE_GLOBALS};
TCGHelperDescriptor helper_without_effects = {
    (void *)never_called, "without_effects", 0,
    dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1),
    CALL_NO_WRITE_GLOBALS | CALL_NO_SIDE_EFFECTS};

void call(TCGHelperDescriptor *info)
{
    TCGValue *args[1] = {tcgv_ptr_temp(tcg_env)};
    tcg_gen_callN(info->func, info, nullptr, args);
}

// The probe leaves out the test of the state's key flags only when the
// block cannot have written them: which ops of a block count as writes of
// hflags (4 bytes) or EFLAGS (8 bytes).
TEST(X86JumpCacheProbe, WhatCountsAsAWriteOfTheKeyFlags)
{
    X86TestMachine::get();  // starts the code generator on this thread
    const intptr_t hf = offsetof(X86CpuArchState, hflags);
    const intptr_t ef = offsetof(X86CpuArchState, eflags);
    const intptr_t ranges[2][2] = {{hf, 4}, {ef, 8}};
    struct WriteCase {
        const char *name;
        std::function<void()> emit;
        bool writes;
    };
    auto v32 = [] { return tcg_constant_i32(1); };
    auto v64 = [] { return tcg_constant_i64(1); };
    const WriteCase cases[] = {
        {"nothing", [] {}, false},
        {"loads only", [&] { tcg_gen_ld_i64(tcg_temp_new_i64(), tcg_env, ef); }, false},
        {"32-bit store to hflags", [&] { tcg_gen_st_i32(v32(), tcg_env, hf); }, true},
        {"64-bit store to EFLAGS", [&] { tcg_gen_st_i64(v64(), tcg_env, ef); }, true},
        {"byte store into EFLAGS", [&] { tcg_gen_st8_i64(v64(), tcg_env, ef + 7); }, true},
        {"16-bit store across hflags' start", [&] { tcg_gen_st16_i32(v32(), tcg_env, hf - 1); },
         true},
        {"64-bit store right below EFLAGS", [&] { tcg_gen_st_i64(v64(), tcg_env, ef - 8); },
         false},
        {"32-bit store right above hflags", [&] { tcg_gen_st_i32(v32(), tcg_env, hf + 4); },
         false},
        {"store through another pointer",
         [&] { tcg_gen_st_i32(v32(), tcg_temp_new_ptr(), 0); }, true},
        {"call of a helper with side effects", [] { call(&helper_with_effects); }, true},
        {"call of a helper without side effects", [] { call(&helper_without_effects); }, false},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        tcg_func_start(tcg_ctx);
        c.emit();
        EXPECT_EQ(translator_may_write_env(ranges, 2), c.writes);
    }
    tcg_func_start(tcg_ctx);
}

}  // namespace
