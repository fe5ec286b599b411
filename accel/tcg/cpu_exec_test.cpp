// The execution loop end to end with a tiny guest instruction set: blocks
// translate, run, chain, leave on exceptions, interrupts, halts and kicks;
// a write into translated code makes the code translate again.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <memory>
#include <thread>
#include <vector>

#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/icount.h"
#include "util/module.h"
#include "util/log.h"
#include "util/rcu.h"
#include "util/timer.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/accel_test_util.h"
#include "hw/core/cpu-vmstate.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/cputlb-sync.h"
#include "accel/tcg/tcg-accel-ops-icount.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "accel/tcg/watchpoint.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/tcg-all.h"
#include "tcg/tcg-runtime.h"
#include "accel/tcg/translator.h"
#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "hw/core/ydev.h"
#include "schema/ymp-support.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/error.h"
#include "tcg/tcg-ldst.h"
#include "system/machine_test_util.h"

namespace {

// A watchpoint that must be accepted.
VcpuWatchpoint *watch(TcgVcpu *cpu, uint64_t addr, uint64_t len, uint32_t flags)
{
    VcpuWatchpoint *wp = nullptr;
    EXPECT_EQ(cpu_watchpoint_insert(cpu, addr, len, flags, &wp), 0);
    return wp;
}

// Guest instructions (g7 is the program counter):
//   01 r k      g[r] += (int8)k
//   02 t        jump to next + (int8)t
//   03          raise guest exception 7
//   04 r lo hi  store the low byte of g[r] at kBase + (hi:lo)
//   05          halt
//   07 r k t    if g[r] != (int8)k jump to next + (int8)t
//   08 r lo hi  store the low 32 bits of g[r] at kBase + (hi:lo)
//   09 r lo hi  load 32 bits from kBase + (hi:lo) into g[r]
//   0a r        jump to g[r] (indirect)
//   0c          drop every translated block (as a flush elsewhere would)
//   0b d s lo hi  g[d] = atomic fetch-and-add of g[s] to the 32 bits at kBase + (hi:lo)
//   10          add 1 to the 16-byte counter at kBase + 0x810: a 16-byte
//               compare-exchange loop in concurrent blocks, a plain
//               load and store in serial ones
//   0f          map the remapped page to its second host page and flush it
//               from every vCPU's TLB, synchronised; ends the block
constexpr uint64_t kBase = 0x200000;
constexpr int kPages = 8;
constexpr uint64_t kRamSize = kPages * TARGET_PAGE_SIZE;
constexpr int kPc = kTestPc;
constexpr int kDisasJump = 2;

alignas(4096) uint8_t ram[kRamSize];

TCGValueI64 *const g = test_globals();

struct Vcpu {
    std::unique_ptr<TestCpu> state{new TestCpu()};
    TcgVcpu v{};
    bool wake = false;
    int enters = 0;
    int exceptions = 0;
    int translations = 0;
};

Vcpu *vcpu_of(TcgVcpu *cpu)
{
    return (Vcpu *)cpu->opaque;
}
TestEnv *env_of(TcgVcpu *cpu)
{
    return (TestEnv *)cpu->env;
}

// The guest page at kRemapOff is backed by its RAM page until 0f switches
// it to remap_page.
constexpr uint64_t kRemapOff = 0x3000;
alignas(4096) uint8_t remap_page[TARGET_PAGE_SIZE];
bool remapped;
// While set, the guest page at kRemapOff is the RAM page kMovedCodeOff
// instead (another physical page, so another block).
constexpr uint64_t kMovedCodeOff = 0x5000;
bool code_moved;

bool fill(void *env, uint64_t addr, int size, int access, int mmu_idx, bool probe, uintptr_t ra)
{
    EXPECT_TRUE(addr >= kBase && addr < kBase + kRamSize) << std::hex << addr;
    uint64_t page = addr & TARGET_PAGE_MASK;
    uint64_t ram_addr = page - kBase;
    uint8_t *host = ram + ram_addr;
    if (ram_addr == kRemapOff && __atomic_load_n(&remapped, __ATOMIC_ACQUIRE)) {
        host = remap_page;
    }
    if (ram_addr == kRemapOff && code_moved) {
        ram_addr = kMovedCodeOff;
        host = ram + ram_addr;
    }
    test_map_page(env, mmu_idx, addr, ram_addr, host, protected_pages().count(ram_addr));
    return true;
}
void unaligned(void *, uint64_t, int, int, uintptr_t)
{
    abort();
}
const TlbTargetHooks tlb_hooks = {fill, unaligned};

void helper_raise(void *env)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    EXPECT_EQ(cpu->env, env);
    cpu->exception_index = 7;
    cpu_loop_exit_restore(cpu, (uintptr_t)__builtin_return_address(0));
}
void helper_halt(void *)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    cpu->halted = 1;
    cpu->exception_index = EXCP_HLT;
    cpu_loop_exit(cpu);
}
void helper_remap(void *)
{
    __atomic_store_n(&remapped, true, __ATOMIC_RELEASE);
    tlb_flush_page_all_cpus_synced(tcg_current_vcpu(), kBase + kRemapOff);
}
TCGHelperDescriptor info_remap = {(void *)helper_remap, "remap", 0,
                                  dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1),
                                  0};
typedef unsigned __int128 u128;
constexpr uint64_t kCounter16 = 0x810;
void helper_inc16_atomic(void *env)
{
    uintptr_t ra = (uintptr_t)__builtin_return_address(0);
    uint32_t oi = make_memop_idx((GuestMemOp)(GMO_128 | GMO_AL16), 0);
    u128 cur = 0;
    for (;;) {
        u128 seen = cpu_atomic_cmpxchgo_mmu(env, kBase + kCounter16, cur, cur + 1, oi, ra);
        if (seen == cur) {
            return;
        }
        cur = seen;
    }
}
void helper_inc16_plain(void *)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    EXPECT_TRUE(cpu_in_exclusive_context(cpu));
    u128 v;
    memcpy(&v, ram + kCounter16, 16);
    v++;
    memcpy(ram + kCounter16, &v, 16);
}
TCGHelperDescriptor info_inc16_atomic = {(void *)helper_inc16_atomic, "inc16_atomic", 0,
                                         dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1),
                                         0};
TCGHelperDescriptor info_inc16_plain = {(void *)helper_inc16_plain, "inc16_plain", 0,
                                        dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1),
                                        0};
void helper_flush(void *)
{
    tb_flush__exclusive_or_serial();
}
TCGHelperDescriptor info_flush = {(void *)helper_flush, "flush", 0,
                                  dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1),
                                  0};
TCGHelperDescriptor info_raise = {(void *)helper_raise, "raise", 0,
                                  dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1),
                                  0};
TCGHelperDescriptor info_halt = {(void *)helper_halt, "halt", 0,
                                 dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1),
                                 0};

// The unwind words of the instruction calling it, looked up without a
// change to the vCPU's state.
uint64_t unwound[3];
bool unwound_ok;
bool unwound_outside;
void helper_unwind(void *env)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    EXPECT_EQ(cpu->env, env);
    uint64_t pc_before = ((TestEnv *)env)->g[kTestPc];
    unwound_ok = cpu_unwind_state_data(cpu, (uintptr_t)__builtin_return_address(0), unwound);
    EXPECT_EQ(((TestEnv *)env)->g[kTestPc], pc_before);
    uint64_t ignored[3];
    unwound_outside = cpu_unwind_state_data(cpu, (uintptr_t)&helper_unwind, ignored);
}
TCGHelperDescriptor info_unwind = {(void *)helper_unwind, "unwind", 0,
                                   dh_typemask(dh_typecode_void, 0) | dh_typemask(dh_typecode_ptr, 1),
                                   0};

uint8_t last_code[64];
size_t last_code_len;
bool last_code_ok;
bool last_code_beyond;

void call_env(void *func, TCGHelperDescriptor *info)
{
    TCGValue *args[1] = {tcgv_ptr_temp(tcg_env)};
    tcg_gen_callN(func, info, nullptr, args);
}


void t_translate(TranslationContextBase *db, TcgVcpu *cpu)
{
    uint64_t pc = db->pc_next;
    uint8_t op = translator_ldub(cpu, db, pc);
    switch (op) {
    case 1: {
        uint8_t r = translator_ldub(cpu, db, pc + 1) & 7;
        int8_t k = (int8_t)translator_ldub(cpu, db, pc + 2);
        tcg_gen_addi_i64(g[r], g[r], k);
        db->pc_next = pc + 3;
        break;
    }
    case 2: {
        int8_t t = (int8_t)translator_ldub(cpu, db, pc + 1);
        db->pc_next = pc + 2;
        test_gen_jump(db, 0, db->pc_next + t);
        db->stop_kind = kDisasJump;
        break;
    }
    case 3:
        db->pc_next = pc + 1;
        call_env((void *)helper_raise, &info_raise);
        break;
    case 4: {
        uint8_t r = translator_ldub(cpu, db, pc + 1) & 7;
        uint16_t a = translator_lduw_end(cpu, db, pc + 2, 0);
        db->pc_next = pc + 4;
        TCGValueI64 addr = tcg_temp_new_i64();
        tcg_gen_movi_i64(addr, (int64_t)(kBase + a));
        tcg_gen_yavo_st_i64_int(g[r], tcgv_i64_temp(addr), 0, GMO_8);
        break;
    }
    case 8:
    case 9: {
        uint8_t r = translator_ldub(cpu, db, pc + 1) & 7;
        uint16_t a = translator_lduw_end(cpu, db, pc + 2, 0);
        db->pc_next = pc + 4;
        TCGValueI64 addr = tcg_temp_new_i64();
        tcg_gen_movi_i64(addr, (int64_t)(kBase + a));
        if (op == 8) {
            tcg_gen_yavo_st_i64_int(g[r], tcgv_i64_temp(addr), 0, GMO_32);
        } else {
            tcg_gen_yavo_ld_i64_int(g[r], tcgv_i64_temp(addr), 0, GMO_32);
        }
        break;
    }
    case 10: {
        uint8_t r = translator_ldub(cpu, db, pc + 1) & 7;
        db->pc_next = pc + 2;
        tcg_gen_mov_i64(g[kPc], g[r]);
        tcg_gen_lookup_and_goto_ptr();
        db->stop_kind = kDisasJump;
        break;
    }
    case 11: {
        uint8_t d = translator_ldub(cpu, db, pc + 1) & 7;
        uint8_t src = translator_ldub(cpu, db, pc + 2) & 7;
        uint16_t a = translator_lduw_end(cpu, db, pc + 3, 0);
        db->pc_next = pc + 5;
        TCGValueI64 addr = tcg_temp_new_i64();
        tcg_gen_movi_i64(addr, (int64_t)(kBase + a));
        tcg_gen_atomic_op_i64_chk(ATOMIC_FETCH_ADD, g[d], tcgv_i64_temp(addr), g[src], 0, GMO_32,
                                  TCG_TYPE_I64);
        break;
    }
    case 12:
        db->pc_next = pc + 1;
        call_env((void *)helper_flush, &info_flush);
        break;
    case 17:
        db->pc_next = pc + 1;
        call_env((void *)helper_unwind, &info_unwind);
        break;
    case 18:
        // The same increment, left to the exclusive re-run by the runtime's
        // own helper whenever the block runs beside other vCPUs.
        db->pc_next = pc + 1;
        if (db->block->cflags & CF_CONCURRENT) {
            call_env((void *)helper_exit_atomic, &helper_info_exit_atomic);
        } else {
            call_env((void *)helper_inc16_plain, &info_inc16_plain);
        }
        break;
    case 16:
        db->pc_next = pc + 1;
        if (db->block->cflags & CF_CONCURRENT) {
            call_env((void *)helper_inc16_atomic, &info_inc16_atomic);
        } else {
            call_env((void *)helper_inc16_plain, &info_inc16_plain);
        }
        break;
    case 15:
        db->pc_next = pc + 1;
        call_env((void *)helper_remap, &info_remap);
        test_gen_jump(db, 0, db->pc_next);
        db->stop_kind = kDisasJump;
        break;
    case 5:
        db->pc_next = pc + 1;
        tcg_gen_movi_i64(g[kPc], (int64_t)db->pc_next);
        call_env((void *)helper_halt, &info_halt);
        db->stop_kind = kDisasJump;
        break;
    case 7: {
        uint8_t r = translator_ldub(cpu, db, pc + 1) & 7;
        int8_t k = (int8_t)translator_ldub(cpu, db, pc + 2);
        int8_t t = (int8_t)translator_ldub(cpu, db, pc + 3);
        db->pc_next = pc + 4;
        TCGBranchLabel *same = gen_new_label();
        tcg_gen_brcondi_i64(TCG_COND_EQ, g[r], k, same);
        test_gen_jump(db, 0, db->pc_next + t);
        tcg_gen_set_label(same);
        test_gen_jump(db, 1, db->pc_next);
        db->stop_kind = kDisasJump;
        break;
    }
    default:
        ADD_FAILURE() << "bad opcode " << (int)op << " at " << std::hex << pc;
        db->pc_next = pc + 1;
        break;
    }
}
const TranslatorHooks translator_hooks = {test_no_hook, test_no_hook, test_insn_start, t_translate, test_tb_stop};

void translate_code(TcgVcpu *cpu, TranslatedBlock *tb, int *max_insns, uint64_t pc, void *host_pc)
{
    vcpu_of(cpu)->translations++;
    TranslationContextBase db;
    translator_loop(cpu, tb, max_insns, pc, host_pc, &translator_hooks, &db, TCG_TYPE_I64);
    // The block's guest code as it reads back (as a listing would).
    last_code_len = translator_st_len(&db);
    memset(last_code, 0, sizeof(last_code));
    last_code_ok = last_code_len <= sizeof(last_code) &&
                   translator_st(&db, last_code, pc, last_code_len);
    last_code_beyond = translator_st(&db, last_code, pc, last_code_len + 1);
}
bool exec_halt(TcgVcpu *cpu)
{
    return vcpu_of(cpu)->wake || (cpu->interrupt_request & 2);
}
bool exec_interrupt(TcgVcpu *cpu, uint32_t bits)
{
    if (bits & 0x2) {
        __atomic_and_fetch(&cpu->interrupt_request, ~2u, __ATOMIC_SEQ_CST);
        env_of(cpu)->g[5]++;
        return true;
    }
    return false;
}
void exec_reset(TcgVcpu *) {}
void do_interrupt(TcgVcpu *cpu)
{
    // Exception 7 counts and skips the instruction that raised it.
    EXPECT_EQ(cpu->exception_index, 7);
    vcpu_of(cpu)->exceptions++;
    env_of(cpu)->g[6] = env_of(cpu)->g[kPc];
    env_of(cpu)->g[kPc] += 1;
}
void exec_enter(TcgVcpu *cpu)
{
    vcpu_of(cpu)->enters++;
}
int mmu_index(TcgVcpu *, bool)
{
    return 0;
}
const TargetTcgOps target_ops = {
    nullptr,       translate_code, test_get_tb_cpu_state, test_synchronize_from_tb, test_restore_state_to_opc,
    exec_halt,     exec_interrupt, exec_reset,       do_interrupt,        exec_enter,
    nullptr,       mmu_index,      nullptr,          nullptr,             nullptr,
    nullptr,       nullptr,        test_pointer_wrap,
};

class CpuExec : public ::testing::Test {
protected:
    Vcpu c;
    void SetUp() override
    {
        accel_test_start();
        tlb_target_hooks = &tlb_hooks;
        tb_flush__exclusive_or_serial();
        memset(ram, 0, sizeof(ram));
        c.v.ops = &target_ops;
        c.v.env = &c.state->env;
        c.v.opaque = &c;
        ASSERT_TRUE(tcg_exec_realizefn(&c.v));
        protect_tlb() = &c.state->tlb;
        protect_ram() = ram;
    }
    void TearDown() override
    {
        protect_tlb() = nullptr;
        tcg_exec_unrealizefn(&c.v);
    }
    void load(uint64_t off, std::vector<uint8_t> code)
    {
        memcpy(ram + off, code.data(), code.size());
    }
    TestEnv &env()
    {
        return c.state->env;
    }
    int run_at(uint64_t off)
    {
        env().g[kPc] = kBase + off;
        c.v.halted = 0;
        return cpu_exec(&c.v);
    }
};

// The first vCPU realised checks the target's mandatory hooks; that
// happens once per process, so the check runs in a fresh one.
TEST(CpuExecDeathTest, ATargetWithoutPointerWrapFailsTheFirstRealise)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            accel_test_start();
            TargetTcgOps ops = target_ops;
            ops.pointer_wrap = nullptr;
            Vcpu c;
            c.v.ops = &ops;
            c.v.env = &c.state->env;
            tcg_exec_realizefn(&c.v);
        },
        "tcg_ops->pointer_wrap");
}

TEST(PointerWrap, ThirtyTwoBitAddressSpacesWrapTheSecondPage)
{
    EXPECT_EQ(cpu_pointer_wrap_uint32(nullptr, 0, 0x100000000ull, 0xfffffffeull), 0u);
    EXPECT_EQ(cpu_pointer_wrap_uint32(nullptr, 0, 0x12345000ull, 0x12344ffeull), 0x12345000u);
}

TEST_F(CpuExec, StraightLineCodeRunsToTheHalt)
{
    load(0, {1, 0, 5, 1, 1, 0xfe, 5});
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 5u);
    EXPECT_EQ(env().g[1], (uint64_t)-2);
    EXPECT_EQ(env().g[kPc], kBase + 7);
    EXPECT_EQ(c.v.halted, 1u);
    EXPECT_EQ(c.translations, 1);
    // Again: the block is found, not translated.
    env().g[0] = 0;
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 5u);
    EXPECT_EQ(c.translations, 1);
}

TEST_F(CpuExec, ALoopChainsItsBlockToItself)
{
    // 0: g0 += 1; if g0 != 100 goto 0; 7: halt
    load(0, {1, 0, 1, 7, 0, 100, (uint8_t)-7, 5});
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 100u);
    EXPECT_EQ(c.translations, 2);
    TbCpuState key = {kBase, 0, 0, 0};
    TranslatedBlock *tb = tb_lookup(c.v.jump_cache, &key, 0, nullptr, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->chained_to[0], (uintptr_t)tb);
    EXPECT_EQ(tb->insn_count, 2);
    EXPECT_EQ(tb->size, 7);
}

// With the "nochain" log category on, blocks are made without direct
// chains and every jump goes back through the lookup; the loop computes the
// same. Turned off, blocks chain again.
TEST_F(CpuExec, TheNoChainLogCategoryKeepsBlocksFromChaining)
{
    // 0: g0 += 1; if g0 != 100 goto 0; 7: halt
    load(0, {1, 0, 1, 7, 0, 100, (uint8_t)-7, 5});
    const int saved = yavo_loglevel;
    yavo_loglevel |= CPU_LOG_TB_NOCHAIN;
    EXPECT_EQ(curr_cflags(&c.v), c.v.base_cflags | CF_NO_DIRECT_CHAIN);
    EXPECT_EQ(run_at(0), EXCP_HLT);
    yavo_loglevel = saved;
    EXPECT_EQ(env().g[0], 100u);
    EXPECT_EQ(c.translations, 2);
    TbCpuState key = {kBase, 0, c.v.base_cflags | CF_NO_DIRECT_CHAIN, 0};
    TranslatedBlock *tb = tb_lookup(c.v.jump_cache, &key, 0, nullptr, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_TRUE(tb->cflags & CF_NO_DIRECT_CHAIN);
    EXPECT_EQ(tb->chained_to[0], 0u);
    EXPECT_EQ(tb->chained_to[1], 0u);
    EXPECT_EQ(tb->incoming, 0u);
    // Off again: new blocks of their own, chained.
    EXPECT_EQ(curr_cflags(&c.v), c.v.base_cflags);
    env().g[0] = 0;
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 100u);
    EXPECT_EQ(c.translations, 4);
    key.cflags = c.v.base_cflags;
    tb = tb_lookup(c.v.jump_cache, &key, 0, nullptr, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->chained_to[0], (uintptr_t)tb);
}

TEST_F(CpuExec, TheLoopFindsTheNewCodeOfAPageMappedElsewhere)
{
    // The loop's lookup takes a jump-cache hit without asking the TLB for
    // the page: the page's flush must have dropped the entry. Page 3:
    // g0 += 1; halt. What it maps to later: g0 += 16; halt.
    load(kRemapOff, {1, 0, 1, 5});
    load(kMovedCodeOff, {1, 0, 16, 5});
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(run_at(kRemapOff), EXCP_HLT);
    }
    EXPECT_EQ(env().g[0], 2u);
    EXPECT_EQ(c.translations, 1);  // the second run hit the jump cache
    code_moved = true;
    tlb_flush_page(&c.state->tlb, c.v.jump_cache, kBase + kRemapOff);
    EXPECT_EQ(run_at(kRemapOff), EXCP_HLT);
    EXPECT_EQ(env().g[0], 18u);
    EXPECT_EQ(c.translations, 2);
    // A full flush drops it as well: back to the first page.
    code_moved = false;
    tlb_flush(&c.state->tlb, c.v.jump_cache);
    EXPECT_EQ(run_at(kRemapOff), EXCP_HLT);
    EXPECT_EQ(env().g[0], 19u);
    EXPECT_EQ(c.translations, 2);
}

TEST_F(CpuExec, AnExceptionRestoresThePcOfItsInstruction)
{
    // 0: g0 += 1; 3: raise; 4: g0 += 2; 7: halt
    load(0, {1, 0, 1, 3, 1, 0, 2, 5});
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(c.exceptions, 1);
    EXPECT_EQ(env().g[6], kBase + 3);
    EXPECT_EQ(env().g[0], 3u);
    EXPECT_EQ(c.v.exception_index, -1);
}

TEST_F(CpuExec, OneInstructionBlocksWhenTheCountIsOne)
{
    c.v.base_cflags = 1;
    load(0, {1, 0, 1, 3, 1, 0, 2, 5});
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 3u);
    EXPECT_EQ(env().g[6], kBase + 3);
    EXPECT_EQ(c.translations, 4);
}

TEST_F(CpuExec, AWriteIntoTranslatedCodeTranslatesItAgain)
{
    load(0, {1, 0, 1, 5});                  // g0 += 1; halt
    load(0x1000, {4, 1, 2, 0, 5});          // store g1 at offset 2; halt
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 1u);
    EXPECT_TRUE(protected_pages().count(0));
    env().g[1] = 5;
    EXPECT_EQ(run_at(0x1000), EXCP_HLT);
    EXPECT_EQ(ram[2], 5);
    EXPECT_EQ(tb_page_block_count(0), 0u);
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 6u);
    EXPECT_EQ(c.translations, 3);
}

TEST_F(CpuExec, IndirectJumpsFindTheirBlock)
{
    // 0: g0 += 1; jump to g3;  0x100: g0 += 2; jump to g4;  0x200: halt
    load(0, {1, 0, 1, 10, 3});
    load(0x100, {1, 0, 2, 10, 4});
    load(0x200, {5});
    env().g[3] = kBase + 0x100;
    env().g[4] = kBase + 0x200;
    // First run: each lookup misses and returns to the loop, which
    // translates; second run: every block is found by the helper.
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 3u);
    EXPECT_EQ(c.translations, 3);
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 6u);
    EXPECT_EQ(c.translations, 3);
}

TEST_F(CpuExec, AFullCodeBufferIsFlushedAndTranslationGoesOn)
{
    // Blocks of 512 additions, made again and again under distinct keys.
    for (int i = 0; i + 3 <= (int)TARGET_PAGE_SIZE; i += 3) {
        load(i, {1, 0, 1});
    }
    load(0x1000, {1, 0, 5, 5});
    uint32_t flushes = tb_flush_count();
    int made = 0;
    for (uint32_t i = 1; i < 200000 && tb_flush_count() == flushes; i++) {
        TbCpuState key = {kBase, i, 0, 0};
        TranslatedBlock *tb = tb_gen_code(&c.v, &key);
        ASSERT_NE(tb, nullptr);
        ASSERT_EQ(tb->insn_count, 512);
        ASSERT_TRUE(in_code_gen_buffer((const uint8_t *)tb->code_ptr - tcg_splitwx_diff));
        made++;
    }
    EXPECT_EQ(tb_flush_count(), flushes + 1);
    EXPECT_GT(made, 100);
    EXPECT_EQ(run_at(0x1000), EXCP_HLT);
    EXPECT_EQ(env().g[0], 5u);
}

TEST_F(CpuExec, CountedInstructionsStopAtTheBudget)
{
    // 0: g0 += 1; 3: jump 0 — two instructions per round, forever.
    load(0, {1, 0, 1, 2, (uint8_t)-5});
    use_icount = 1;
    c.v.base_cflags = CF_COUNT_INSNS;
    const struct {
        int64_t budget;
        uint64_t adds;
        uint64_t pc;
    } cases[] = {{7, 4, 3}, {8, 4, 0}, {1, 1, 3}, {0x10001 * 2, 0x10001, 0}};
    // Aligning the clocks with real time changes nothing of what runs.
    for (bool align : {false, true}) {
        icount_align_option = align;
        for (const auto &k : cases) {
            env().g[0] = 0;
            tcg_vcpu_set_budget(&c.v, k.budget);
            EXPECT_EQ(run_at(0), EXCP_INTERRUPT) << k.budget;
            EXPECT_EQ(env().g[0], k.adds) << k.budget;
            EXPECT_EQ(env().g[kPc], kBase + k.pc) << k.budget;
            EXPECT_EQ(*(uint16_t *)tcg_vcpu_icount_decr(&c.v), 0u);
            EXPECT_EQ(c.v.icount_extra, 0);
        }
    }
    EXPECT_LE(max_delay, max_advance);
    icount_align_option = false;
    use_icount = 0;
}

TEST_F(CpuExec, AWriteIntoTheRunningBlockTakesEffectAtOnce)
{
    // 0: store8 g1 -> 6 (the operand of the next instruction); 4: g0 += 1; 7: halt
    load(0, {4, 1, 6, 0, 1, 0, 1, 5});
    env().g[1] = 7;
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(ram[6], 7);
    EXPECT_EQ(env().g[0], 7u);
    // Once more from the start: the block is made from the new code.
    env().g[0] = 0;
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 7u);
}

TEST_F(CpuExec, ADebuggerBreakpointStopsBeforeItsInstruction)
{
    load(0, {1, 0, 1, 1, 0, 2, 5});
    VcpuBreakpoint bp = {kBase + 3, BP_BREAKPOINT_GDB, nullptr};
    c.v.breakpoints = &bp;
    EXPECT_EQ(run_at(0), EXCP_DEBUG);
    EXPECT_EQ(env().g[kPc], kBase + 3);
    EXPECT_EQ(env().g[0], 1u);
    // The block before it on the same page held one instruction.
    TbCpuState key = {kBase, 0, CF_NO_DIRECT_CHAIN | CF_BREAKPOINT_PAGE | 1, 0};
    TranslatedBlock *tb = tb_lookup(c.v.jump_cache, &key, 0, nullptr, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->insn_count, 1);
    c.v.breakpoints = nullptr;
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HLT);
    EXPECT_EQ(env().g[0], 3u);
}

TEST_F(CpuExec, DebuggerRequestsReachEveryVcpu)
{
    // A chained loop first, so that the new breakpoint must undo chaining.
    load(0, {1, 0, 1, 7, 0, 5, (uint8_t)-7, 1, 0, 2, 5});
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(tcg_insert_gdbstub_breakpoint(0, kBase + 3, 1), 0);
    env().g[0] = 0;
    EXPECT_EQ(run_at(0), EXCP_DEBUG);
    EXPECT_EQ(env().g[kPc], kBase + 3);
    EXPECT_EQ(env().g[0], 1u);
    EXPECT_EQ(tcg_remove_gdbstub_breakpoint(0, kBase + 3, 1), 0);
    EXPECT_EQ(tcg_remove_gdbstub_breakpoint(0, kBase + 3, 1), -ENOENT);
    EXPECT_EQ(tcg_insert_gdbstub_breakpoint(5, kBase, 1), -ENOSYS);
    EXPECT_EQ(tcg_insert_gdbstub_breakpoint(4, kBase + 0x800, 4), 0);
    ASSERT_NE(c.v.watchpoints, nullptr);
    EXPECT_EQ(c.v.watchpoints->flags, (uint32_t)(BP_GDB | BP_MEM_READ | BP_MEM_WRITE));
    EXPECT_EQ(tcg_remove_gdbstub_breakpoint(3, kBase + 0x800, 4), -ENOENT);
    // Empty and wrapping ranges are refused; one up to the top is not.
    EXPECT_EQ(tcg_insert_gdbstub_breakpoint(2, kBase, 0), -EINVAL);
    EXPECT_EQ(tcg_insert_gdbstub_breakpoint(3, ~0ull, 2), -EINVAL);
    EXPECT_EQ(tcg_insert_gdbstub_breakpoint(2, ~0ull, 1), 0);
    EXPECT_EQ(c.v.watchpoints->address, ~0ull);
    EXPECT_EQ(tcg_insert_gdbstub_breakpoint(1, kBase + 6, 1), 0);
    tcg_remove_all_gdbstub_breakpoints(&c.v);
    EXPECT_EQ(c.v.watchpoints, nullptr);
    EXPECT_EQ(c.v.breakpoints, nullptr);
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HLT);
    EXPECT_EQ(env().g[0], 7u);
}

TEST_F(CpuExec, SingleStepsRunOneInstructionEach)
{
    load(0, {1, 0, 1, 1, 0, 2, 5});
    VcpuBreakpoint bp = {kBase + 3, BP_BREAKPOINT_GDB, nullptr};
    c.v.breakpoints = &bp;  // ignored while stepping
    c.v.single_step = SSTEP_ENABLE;
    EXPECT_EQ(run_at(0), EXCP_DEBUG);
    EXPECT_EQ(env().g[0], 1u);
    EXPECT_EQ(env().g[kPc], kBase + 3);
    EXPECT_EQ(cpu_exec(&c.v), EXCP_DEBUG);
    EXPECT_EQ(env().g[0], 3u);
    EXPECT_EQ(env().g[kPc], kBase + 6);
    c.v.single_step = 0;
    c.v.breakpoints = nullptr;
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HLT);
}

TEST_F(CpuExec, NoChainIsMadeFromABlockDroppedByAFlush)
{
    // 0: g0 += 1; flush; jump 0x10;  0x10: g0 += 2; halt
    load(0, {1, 0, 1, 12, 2, 10});
    load(0x10, {1, 0, 2, 5});
    uint32_t flushes = tb_flush_count();
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 3u);
    EXPECT_EQ(tb_flush_count(), flushes + 1);
    // The block at 0x10 was made after the flush, in the space the dropped
    // block had used; it is not patched by a chain from that block.
    TbCpuState key = {kBase + 0x10, 0, 0, 0};
    TranslatedBlock *tb = tb_lookup(c.v.jump_cache, &key, 0x10, nullptr, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->incoming, 0u);
    env().g[0] = 0;
    EXPECT_EQ(run_at(0x10), EXCP_HLT);
    EXPECT_EQ(env().g[0], 2u);
}

TEST_F(CpuExec, AnInstructionAcrossAPageMakesATwoPageBlock)
{
    load(0xffe, {1, 0, 9, 5});
    EXPECT_EQ(run_at(0xffe), EXCP_HLT);
    EXPECT_EQ(env().g[0], 9u);
    TbCpuState key = {kBase + 0xffe, 0, 0, 0};
    TranslatedBlock *tb = tb_lookup(c.v.jump_cache, &key, 0xffe, nullptr, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->phys_page[0], 0xffeu);
    EXPECT_EQ(tb->phys_page[1], 0x1000u);
    EXPECT_EQ(tb_page_block_count(0x1000), 1u);
}

TEST_F(CpuExec, AnInterruptIsTakenBeforeTheNextBlock)
{
    load(0, {1, 0, 1, 5});
    c.v.interrupt_request = 2;
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[5], 1u);
    EXPECT_EQ(env().g[0], 1u);
    EXPECT_EQ(c.v.interrupt_request, 0u);
}

TEST_F(CpuExec, AHaltRequestHaltsTheVcpu)
{
    load(0, {1, 0, 1, 5});
    c.v.interrupt_request = CPU_INTERRUPT_HALT;
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(env().g[0], 0u);
    EXPECT_EQ(c.v.halted, 1u);
}

TEST_F(CpuExec, AHaltedVcpuStaysOutOfTheLoop)
{
    load(0, {5});
    c.v.halted = 1;
    c.wake = false;
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HALTED);
    EXPECT_EQ(c.enters, 0);
    c.wake = true;
    env().g[kPc] = kBase;
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HLT);
    EXPECT_EQ(c.enters, 1);
}

TEST_F(CpuExec, AKickBeforeEntryReturnsAtOnce)
{
    load(0, {1, 0, 1, 5});
    tcg_kick_vcpu_thread(&c.v);
    EXPECT_EQ(run_at(0), EXCP_INTERRUPT);
    EXPECT_EQ(env().g[0], 0u);
    c.v.exit_pending = 0;
    EXPECT_EQ(run_at(0), EXCP_HLT);
}

TEST_F(CpuExec, AKickStopsAChainOfBlocks)
{
    // 0: g0 += 1; jump 0 (forever, chained to itself): only the block's
    // entry check sees the kick, in either of its forms.
    load(0, {1, 0, 1, 2, (uint8_t)-5});
    const bool saved = tcg_entry_check_op;
    for (bool one_op : {true, false}) {
        SCOPED_TRACE(one_op ? "the check as one op" : "the check as four ops");
        tcg_entry_check_op = one_op;
        tb_flush__exclusive_or_serial();
        env().g[0] = 0;
        std::thread kicker([&] {
            while (__atomic_load_n(&env().g[0], __ATOMIC_RELAXED) < 1000) {
                std::this_thread::yield();
            }
            tcg_kick_vcpu_thread(&c.v);
        });
        int r = run_at(0);
        kicker.join();
        EXPECT_EQ(r, EXCP_INTERRUPT);
        EXPECT_GE(env().g[0], 1000u);
        EXPECT_EQ(env().g[kPc], kBase);
        c.v.exit_pending = 0;
    }
    tcg_entry_check_op = saved;
}

// Guest physical memory through the memory API: RAM at kBase and a device
// page right above it.
struct IoAccess {
    bool write;
    uint64_t addr;
    unsigned size;
    uint64_t value;
};
std::vector<IoAccess> io_log;

// Bytes the device answers from 0x100 on: a program (g0 += 1; halt).
const uint8_t dev_code[] = {1, 0, 1, 5};

uint64_t dev_read(void *, hwaddr addr, unsigned size)
{
    io_log.push_back({false, addr, size, 0});
    if (addr >= 0x100 && addr < 0x100 + sizeof(dev_code)) {
        return dev_code[addr - 0x100];
    }
    return 0x11223344u + addr;
}
void dev_write(void *, hwaddr addr, uint64_t data, unsigned size)
{
    io_log.push_back({true, addr, size, data});
}
const MemoryRegionAccessOps dev_ops = {dev_read, dev_write, nullptr, nullptr, 0,
                                       {1, 8, false, nullptr}, {1, 8, false}};

// The vCPU whose TLB the memory-API fill installs into.
TcgVcpu *fill_cpu;

bool fill_through_memory_api(void *env, uint64_t addr, int, int, int mmu_idx, bool, uintptr_t)
{
    TcgVcpu *cpu = fill_cpu;
    EXPECT_EQ(cpu->env, env);
    tlb_set_page(cpu, addr & TARGET_PAGE_MASK, addr & TARGET_PAGE_MASK, 7, mmu_idx,
                 TARGET_PAGE_SIZE);
    return true;
}
const TlbTargetHooks api_hooks = {fill_through_memory_api, unaligned};

void invalidate_code(ram_addr_t start, ram_addr_t last)
{
    tb_invalidate_phys_range(start, last);
}

class CpuExecMmio : public CpuExec {
protected:
    // Regions and the address space stay allocated: the memory API may
    // still reach them from deferred work after the test. Each test's RAM
    // is a new RAM block, at RAM addresses after those of the tests before
    // it: the code pages are tracked with the engine's own hooks, which
    // find a RAM address's page through its block.
    MemoryRegion *root = new MemoryRegion(), *ram_mr = new MemoryRegion(), *dev = new MemoryRegion();
    GuestAddressSpace *as = new GuestAddressSpace();
    void SetUp() override
    {
        CpuExec::SetUp();
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        memory_region_init(root, nullptr, "root", 1ull << 32);
        memory_region_init_ram_ptr(ram_mr, nullptr, "ram", kRamSize, ram);
        memory_region_init_io(dev, nullptr, &dev_ops, nullptr, "dev", TARGET_PAGE_SIZE);
        memory_region_add_subregion(root, kBase, ram_mr);
        memory_region_add_subregion(root, kBase + kRamSize, dev);
        address_space_init(as, root, "test");
        bql_unlock();
        c.v.as = as;
        fill_cpu = &c.v;
        tlb_target_hooks = &api_hooks;
        tb_tlb_protect_code = tlb_protect_code;
        tb_tlb_unprotect_code = tlb_unprotect_code;
        memory_tb_invalidate_hook = invalidate_code;
        io_log.clear();
    }
    void TearDown() override
    {
        fill_cpu = nullptr;
        bql_lock();
        address_space_destroy(as);
        bql_unlock();
        memory_tb_invalidate_hook = nullptr;
        tb_tlb_protect_code = test_protect;
        tb_tlb_unprotect_code = test_unprotect;
        tlb_target_hooks = &tlb_hooks;
        CpuExec::TearDown();
    }
};

TEST_F(CpuExecMmio, DeviceAccessesReachTheRegionWithTheirSize)
{
    // 0: g0 += 1; 3: store32 g1 -> dev+4; 7: load32 g2 <- dev+8; 11: halt
    const uint16_t d = (uint16_t)kRamSize;
    load(0, {1, 0, 1, 8, 1, (uint8_t)(d + 4), (uint8_t)((d + 4) >> 8), 9, 2, (uint8_t)(d + 8),
             (uint8_t)((d + 8) >> 8), 5});
    env().g[1] = 0xdeadbeefcafe;
    EXPECT_EQ(run_at(0), EXCP_HLT);
    ASSERT_EQ(io_log.size(), 2u);
    EXPECT_TRUE(io_log[0].write);
    EXPECT_EQ(io_log[0].addr, 4u);
    EXPECT_EQ(io_log[0].size, 4u);
    EXPECT_EQ(io_log[0].value, 0xbeefcafeu);
    EXPECT_FALSE(io_log[1].write);
    EXPECT_EQ(io_log[1].addr, 8u);
    EXPECT_EQ(io_log[1].size, 4u);
    EXPECT_EQ(env().g[2], 0x11223344u + 8);
    // The instruction before the device access ran once: the block was cut
    // short at the access and the access ran as a block's last instruction.
    EXPECT_EQ(env().g[0], 1u);
    EXPECT_EQ(env().g[kPc], kBase + 12);
    // The first block, the store alone, the load's block, the load alone,
    // the halt.
    EXPECT_EQ(c.translations, 5);
}

TEST_F(CpuExecMmio, ABlockCutByADeviceAccessIsTranslatedAgainToEndAtIt)
{
    // On a page of its own (P = 0x6000): P: g0 += 1; P+3: store32 g0 ->
    // dev+4; P+7: load32 g2 <- dev+8; P+11: g1 += 1; P+14: if g0 != 3 goto P;
    // P+18: halt. At P+0x100: store8 g3 -> P+13 (the operand of "g1 += 1");
    // halt.
    const uint64_t P = 0x6000;
    const uint16_t d = (uint16_t)kRamSize;
    load(P, {1, 0, 1, 8, 0, (uint8_t)(d + 4), (uint8_t)((d + 4) >> 8), 9, 2, (uint8_t)(d + 8),
             (uint8_t)((d + 8) >> 8), 1, 1, 1, 7, 0, 3, (uint8_t)-18, 5});
    load(P + 0x100, {4, 3, (uint8_t)(P + 13), (uint8_t)((P + 13) >> 8), 5});
    const struct {
        uint64_t step;  // what "g1 += k" adds in this round
    } rounds[] = {{1}, {5}};
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.step);
        if (r.step != 1) {
            // The guest rewrites the loop's code: the cut blocks go with it.
            env().g[3] = r.step;
            EXPECT_EQ(run_at(P + 0x100), EXCP_HLT);
            ASSERT_EQ(ram[P + 13], r.step);
        }
        io_log.clear();
        env().g[0] = env().g[1] = 0;
        EXPECT_EQ(run_at(P), EXCP_HLT);
        EXPECT_EQ(env().g[0], 3u);
        EXPECT_EQ(env().g[1], 3 * r.step);
        EXPECT_EQ(env().g[2], 0x11223344u + 8);
        // Each round's store, then its load, each once.
        ASSERT_EQ(io_log.size(), 6u);
        for (uint64_t i = 0; i < 3; i++) {
            EXPECT_TRUE(io_log[2 * i].write);
            EXPECT_EQ(io_log[2 * i].addr, 4u);
            EXPECT_EQ(io_log[2 * i].value, i + 1);
            EXPECT_FALSE(io_log[2 * i + 1].write);
            EXPECT_EQ(io_log[2 * i + 1].addr, 8u);
        }
        // The blocks the accesses cut now end at them: the store is the
        // last of the first block, the load alone in the second.
        const struct {
            uint64_t off;
            unsigned insns;
        } blocks[] = {{0, 2}, {7, 1}, {11, 2}};
        for (const auto &b : blocks) {
            TbCpuState key = {kBase + P + b.off, 0, 0, 0};
            uint64_t phys = get_page_addr_code_hostp(&c.v, key.pc, nullptr);
            TranslatedBlock *tb = tb_lookup(c.v.jump_cache, &key, phys, nullptr, nullptr);
            ASSERT_NE(tb, nullptr) << b.off;
            EXPECT_EQ(tb->insn_count, b.insns) << b.off;
        }
    }
}

// Memory unplugged and plugged again: the new RAM block takes the freed
// block's RAM addresses, and the guest runs the new block's code there,
// then rewrites it and runs the rewritten code.
alignas(4096) uint8_t dimm_code[2][TARGET_PAGE_SIZE];

TEST_F(CpuExecMmio, ARamBlockInPlaceOfAFreedOneRunsItsOwnCode)
{
    const uint64_t at = kRamSize + 2 * TARGET_PAGE_SIZE;  // guest kBase + at
    // g0 += k; halt, with k = 1 in the first block and 2 in the second.
    const uint8_t k[2] = {1, 2};
    ram_addr_t freed = RAM_ADDR_INVALID;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const uint8_t code[] = {1, 0, k[i], 5};
        memcpy(dimm_code[i], code, sizeof(code));
        MemoryRegion *dimm = new MemoryRegion();
        bql_lock();
        memory_region_init_ram_ptr(dimm, nullptr, "dimm", TARGET_PAGE_SIZE, dimm_code[i]);
        memory_region_add_subregion(root, kBase + at, dimm);
        bql_unlock();
        if (i == 1) {
            // Otherwise the test shows nothing.
            ASSERT_EQ(memory_region_get_ram_addr(dimm), freed);
        }
        // The map changed: the engine flushes every vCPU's TLB.
        tlb_flush(&c.state->tlb, c.v.jump_cache);
        env().g[0] = 0;
        EXPECT_EQ(run_at(at), EXCP_HLT);
        EXPECT_EQ(env().g[0], k[i]);
        if (i == 0) {
            freed = memory_region_get_ram_addr(dimm);
            bql_lock();
            memory_region_del_subregion(root, dimm);
            // The last reference: the machine's, or without a machine the
            // creator's.
            if (OBJECT(dimm)->parent) {
                object_unparent(OBJECT(dimm));
            } else {
                object_unref(OBJECT(dimm));
            }
            bql_unlock();
            // The old memory maps let go of the region, which frees its
            // RAM block.
            drain_call_rcu();
        }
    }
    // 0x100: store8 g3 -> at + 2 (the operand of "g0 += k"); halt.
    load(0x100, {4, 3, (uint8_t)(at + 2), (uint8_t)((at + 2) >> 8), 5});
    env().g[3] = 7;
    EXPECT_EQ(run_at(0x100), EXCP_HLT);
    env().g[0] = 0;
    EXPECT_EQ(run_at(at), EXCP_HLT);
    EXPECT_EQ(env().g[0], 7u);
}

TEST_F(CpuExecMmio, StoresThroughAReadOnlyAliasOfRamAreDropped)
{
    // Page 2 shows page 4 of the RAM, read-only, over the RAM of page 2.
    MemoryRegion *ro = new MemoryRegion();
    bql_lock();
    memory_region_init_alias(ro, nullptr, "ro", ram_mr, 4 * TARGET_PAGE_SIZE, TARGET_PAGE_SIZE);
    memory_region_set_readonly(ro, true);
    memory_region_add_subregion_overlap(root, kBase + 2 * TARGET_PAGE_SIZE, ro, 1);
    bql_unlock();
    const uint16_t at = 2 * TARGET_PAGE_SIZE + 0x10;
    // 0: store32 g1 -> at; 4: load32 g2 <- at; 8: halt
    load(0, {8, 1, (uint8_t)at, (uint8_t)(at >> 8), 9, 2, (uint8_t)at, (uint8_t)(at >> 8), 5});
    memset(ram + 4 * TARGET_PAGE_SIZE + 0x10, 0xa5, 4);
    env().g[1] = 0x11223344;
    EXPECT_EQ(run_at(0), EXCP_HLT);
    uint32_t shown, under;
    memcpy(&shown, ram + 4 * TARGET_PAGE_SIZE + 0x10, 4);
    memcpy(&under, ram + 2 * TARGET_PAGE_SIZE + 0x10, 4);
    EXPECT_EQ(shown, 0xa5a5a5a5u);
    EXPECT_EQ(under, 0u);
    EXPECT_EQ(env().g[2], 0xa5a5a5a5u);
}

// Several vCPUs, each on its own thread, run the same guest code at once.
void no_protect(uint64_t) {}

class CpuThreads : public ::testing::Test {
protected:
    static constexpr int kCpus = 3;
    Vcpu c[kCpus];
    void (*saved_protect)(uint64_t) = nullptr;
    void (*saved_unprotect)(uint64_t) = nullptr;
    void SetUp() override
    {
        accel_test_start();
        tlb_target_hooks = &tlb_hooks;
        tb_flush__exclusive_or_serial();
        memset(ram, 0, sizeof(ram));
        // Code pages are not written here; the test's record of protected
        // pages is not shared between threads.
        saved_protect = tb_tlb_protect_code;
        saved_unprotect = tb_tlb_unprotect_code;
        tb_tlb_protect_code = no_protect;
        tb_tlb_unprotect_code = no_protect;
        for (int i = 0; i < kCpus; i++) {
            c[i].v.ops = &target_ops;
            c[i].v.env = &c[i].state->env;
            c[i].v.opaque = &c[i];
            c[i].v.cpu_index = i;
            ASSERT_TRUE(tcg_exec_realizefn(&c[i].v));
        }
    }
    void TearDown() override
    {
        for (int i = 0; i < kCpus; i++) {
            if (c[i].v.thread) {
                mttcg_stop_vcpu_thread(&c[i].v);
            }
            tcg_exec_unrealizefn(&c[i].v);
        }
        tb_tlb_protect_code = saved_protect;
        tb_tlb_unprotect_code = saved_unprotect;
    }
    void start(int i, uint64_t off)
    {
        c[i].state->env.g[kPc] = kBase + off;
        mttcg_start_vcpu_thread(&c[i].v, true);
    }
};

TEST_F(CpuThreads, VcpusRunTheSameCodeConcurrently)
{
    // 0: g1 += 1; if g1 != 100 goto 0; g1 -= 100; g0 += 1; if g0 != 100 goto 0; halt
    memcpy(ram, (const uint8_t[]){1, 1, 1, 7, 1, 100, (uint8_t)-7, 1, 1, (uint8_t)-100, 1, 0, 1,
                                   7, 0, 100, (uint8_t)-17, 5},
           18);
    for (int i = 0; i < kCpus; i++) {
        start(i, 0);
    }
    for (int i = 0; i < kCpus; i++) {
        mttcg_wait_halted(&c[i].v);
        EXPECT_EQ(c[i].state->env.g[0], 100u) << i;
        EXPECT_EQ(c[i].state->env.g[1], 0u) << i;
        EXPECT_EQ(c[i].state->env.g[kPc], kBase + 18) << i;
        EXPECT_TRUE(c[i].v.base_cflags & CF_CONCURRENT);
    }
    // One published block per key, whichever thread made it.
    EXPECT_EQ(tb_page_block_count(0), 3u);
}

TEST_F(CpuThreads, OneThreadRunsTheVcpusInTurn)
{
    memcpy(ram, (const uint8_t[]){1, 1, 1, 7, 1, 100, (uint8_t)-7, 1, 1, (uint8_t)-100, 1, 0, 1,
                                   7, 0, 100, (uint8_t)-17, 5},
           18);
    // The kick timer lives on the virtual clock (which does not run here).
    if (!main_loop_tlg.tl[YAVO_CLOCK_VIRTUAL]) {
        yavo_init_clocks(nullptr);
    }
    for (int i = 0; i < kCpus; i++) {
        c[i].state->env.g[kPc] = kBase;
        rr_start_vcpu_thread(&c[i].v);
    }
    rr_wait_all_idle();
    for (int i = 0; i < kCpus; i++) {
        EXPECT_EQ(c[i].state->env.g[0], 100u) << i;
        EXPECT_EQ(c[i].state->env.g[kPc], kBase + 18) << i;
        EXPECT_FALSE(c[i].v.base_cflags & CF_CONCURRENT);
    }
    // An interrupt wakes the halted vCPU it is for; it halts again.
    ram[18] = 5;
    rr_handle_interrupt(&c[1].v, 2);
    while (__atomic_load_n(&c[1].state->env.g[5], __ATOMIC_RELAXED) == 0) {
        sched_yield();
    }
    rr_stop_thread();
    EXPECT_EQ(c[1].state->env.g[5], 1u);
    EXPECT_EQ(c[0].state->env.g[5], 0u);
}

TEST_F(CpuThreads, AnInterruptFromAnotherThreadStopsARunningVcpu)
{
    // 0x100: g0 += 1; jump 0x100 (forever)
    memcpy(ram + 0x100, (const uint8_t[]){1, 0, 1, 2, (uint8_t)-5}, 5);
    start(0, 0x100);
    TestEnv *env = &c[0].state->env;
    while (__atomic_load_n(&env->g[0], __ATOMIC_RELAXED) < 1000) {
        sched_yield();
    }
    mttcg_handle_interrupt(&c[0].v, 2);
    while (__atomic_load_n(&env->g[5], __ATOMIC_RELAXED) == 0) {
        sched_yield();
    }
    mttcg_stop_vcpu_thread(&c[0].v);
    EXPECT_EQ(env->g[5], 1u);
    EXPECT_EQ(env->g[kPc], kBase + 0x100);
}

TEST_F(CpuThreads, AtomicAddsOfConcurrentVcpusAreNotLost)
{
    // 0: g3 = fetch_add32([0x800], g2); g1 += 1; if g1 != 100 goto 0;
    //    g1 -= 100; g0 += 1; if g0 != 100 goto 0; halt
    memcpy(ram, (const uint8_t[]){11, 3, 2, 0x00, 0x08, 1, 1, 1, 7, 1, 100, (uint8_t)-12, 1, 1,
                                   (uint8_t)-100, 1, 0, 1, 7, 0, 100, (uint8_t)-22, 5},
           23);
    for (int i = 0; i < kCpus; i++) {
        c[i].state->env.g[2] = 1;
        start(i, 0);
    }
    for (int i = 0; i < kCpus; i++) {
        mttcg_wait_halted(&c[i].v);
        EXPECT_EQ(c[i].state->env.g[0], 100u);
    }
    uint32_t counter;
    memcpy(&counter, ram + 0x800, 4);
    EXPECT_EQ(counter, kCpus * 10000u);
}

TEST_F(CpuThreads, ASynchronisedFlushReachesEveryVcpuBeforeItsSourceGoesOn)
{
    // vCPUs 1 and 2 load the remapped page until they see the value of its
    // second host page, publishing each value they load; vCPU 0 waits until
    // both loaded through the first mapping, then switches the mapping with
    // a synchronised flush. Without the flush of their TLBs the two would
    // keep the first mapping and never halt.
    ram[kRemapOff] = 1;
    remap_page[0] = 2;
    remapped = false;
    auto reader = [](uint16_t slot) {
        // 0: g1 = [0x3000]; [slot] = g1; if g1 != 2 goto 0; halt
        return std::vector<uint8_t>{9, 1, 0x00, 0x30, 8, 1, (uint8_t)slot, (uint8_t)(slot >> 8),
                                    7, 1, 2, (uint8_t)-12, 5};
    };
    std::vector<uint8_t> r1 = reader(0x2004), r2 = reader(0x2008);
    memcpy(ram + 0x100, r1.data(), r1.size());
    memcpy(ram + 0x200, r2.data(), r2.size());
    // 0x300: g2 = [0x2004]; until 1. g2 = [0x2008]; until 1. remap; halt
    memcpy(ram + 0x300, (const uint8_t[]){9, 2, 0x04, 0x20, 7, 2, 1, (uint8_t)-8, 9, 2, 0x08, 0x20, 7, 2, 1,
                                          (uint8_t)-8, 15, 5},
           18);
    start(1, 0x100);
    start(2, 0x200);
    start(0, 0x300);
    for (int i = 0; i < kCpus; i++) {
        mttcg_wait_halted(&c[i].v);
    }
    EXPECT_EQ(c[1].state->env.g[1], 2u);
    EXPECT_EQ(c[2].state->env.g[1], 2u);
    // The first mapping was never written through.
    EXPECT_EQ(ram[kRemapOff], 1);
    remapped = false;
}

TEST_F(CpuThreads, SixteenByteCompareExchangesOfConcurrentVcpusAreNotLost)
{
    // 0: inc16; g1 += 1; if g1 != 100 goto 0; g1 -= 100; g0 += 1;
    //    if g0 != N goto 0; halt
    const struct {
        bool host_instruction;
        uint8_t rounds;
        uint8_t op;  // 16: through the atomic helper; 18: always alone
    } cases[] = {{true, 100, 16}, {false, 5, 16}, {true, 5, 18}};
    for (const auto &k : cases) {
        if (!k.host_instruction || host_has_cmpxchg16()) {
            atomic_test_disable_cmpxchg16(!k.host_instruction);
            const uint8_t code[] = {k.op, 1, 1, 1, 7, 1, 100, (uint8_t)-8, 1, 1, (uint8_t)-100, 1, 0, 1,
                                    7, 0, k.rounds, (uint8_t)-18, 5};
            memcpy(ram, code, sizeof code);
            // Low half close to wrapping: the carry must reach the high half.
            u128 first = ((u128)7 << 64) | (~0ull - 777);
            memcpy(ram + kCounter16, &first, 16);
            tb_flush__exclusive_or_serial();
            for (int i = 0; i < kCpus; i++) {
                c[i].state->env = TestEnv{};
                c[i].v.halted = 0;
                start(i, 0);
            }
            for (int i = 0; i < kCpus; i++) {
                mttcg_wait_halted(&c[i].v);
                EXPECT_EQ(c[i].state->env.g[0], k.rounds);
                mttcg_stop_vcpu_thread(&c[i].v);
            }
            u128 end;
            memcpy(&end, ram + kCounter16, 16);
            EXPECT_TRUE(end == first + (u128)kCpus * 100 * k.rounds) << k.host_instruction << " op " << (int)k.op;
        }
    }
    atomic_test_disable_cmpxchg16(false);
}

TEST_F(CpuThreads, MisalignedAtomicsRunAloneInTheExclusiveSection)
{
    // As above, on an address that is not a multiple of four.
    memcpy(ram, (const uint8_t[]){11, 3, 2, 0x02, 0x08, 1, 1, 1, 7, 1, 10, (uint8_t)-12, 1, 1,
                                   (uint8_t)-10, 1, 0, 1, 7, 0, 10, (uint8_t)-22, 5},
           23);
    for (int i = 0; i < kCpus; i++) {
        c[i].state->env.g[2] = 1;
        start(i, 0);
    }
    for (int i = 0; i < kCpus; i++) {
        mttcg_wait_halted(&c[i].v);
        EXPECT_EQ(c[i].state->env.g[0], 10u);
    }
    uint32_t counter;
    memcpy(&counter, ram + 0x802, 4);
    EXPECT_EQ(counter, kCpus * 100u);
}

TEST_F(CpuExec, AMisalignedAtomicInAConcurrentBlockLeavesForTheExclusiveStep)
{
    c.v.base_cflags = CF_CONCURRENT;
    load(0, {1, 0, 1, 11, 3, 2, 0x02, 0x08, 5});
    env().g[2] = 1;
    EXPECT_EQ(run_at(0), EXCP_ATOMIC);
    EXPECT_EQ(env().g[kPc], kBase + 3);
    EXPECT_EQ(env().g[0], 1u);
    EXPECT_EQ(ram[0x802], 0);
    // The instruction alone, then the rest.
    cpu_exec_step_atomic(&c.v);
    EXPECT_EQ(ram[0x802], 1);
    EXPECT_EQ(env().g[kPc], kBase + 8);
    EXPECT_FALSE(c.v.running);
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HLT);
    EXPECT_EQ(ram[0x802], 1);
}

TEST_F(CpuExec, SixteenByteAtomicsFollowByteOrder)
{
    if (!host_has_cmpxchg16()) {
        GTEST_SKIP() << "the host has no 16-byte compare-exchange";
    }
    // Memory holds the bytes 00 01 .. 0f; as a little-endian number that
    // is LE, as a big-endian one BE.
    u128 le = 0, be = 0;
    for (int i = 0; i < 16; i++) {
        le |= (u128)i << (8 * i);
        be |= (u128)i << (8 * (15 - i));
    }
    const u128 ones = ~(u128)0, other = (u128)0x1122334455667788ull << 64 | 0x99aabbccddeeff00ull;
    struct Case {
        int op;  // -1: compare-exchange
        bool big;
        u128 cmp, operand, answer, after_le;
    } cases[] = {
        {-1, false, le, other, le, other},
        {-1, false, le + 1, other, le, le},  // no match: memory unchanged
        {-1, true, be, other, be, (u128)__builtin_bswap64((uint64_t)other) << 64 | __builtin_bswap64((uint64_t)(other >> 64))},
        {ATOMIC_XCHG, false, 0, other, le, other},
        {ATOMIC_FETCH_AND, false, 0, ones << 64, le, le & (ones << 64)},
        {ATOMIC_FETCH_OR, true, 0, 1, be, le | ((u128)1 << 120)},
    };
    for (const Case &k : cases) {
        for (int i = 0; i < 16; i++) {
            ram[0x820 + i] = (uint8_t)i;
        }
        uint32_t oi = make_memop_idx((GuestMemOp)(GMO_128 | GMO_AL16 | (k.big ? GMO_BSWAP : 0)), 0);
        u128 r = k.op < 0 ? cpu_atomic_cmpxchgo_mmu(&env(), kBase + 0x820, k.cmp, k.operand, oi, 0)
                          : cpu_atomic_op16_mmu(k.op, &env(), kBase + 0x820, k.operand, oi, 0);
        u128 after;
        memcpy(&after, ram + 0x820, 16);
        EXPECT_TRUE(r == k.answer) << k.op << " " << k.big;
        EXPECT_TRUE(after == k.after_le) << k.op << " " << k.big;
    }
}

TEST_F(CpuExec, AtomicHelpersFollowSizeSignAndByteOrder)
{
    struct Case {
        AtomicOp op;
        GuestMemOp mop;
        std::vector<uint8_t> mem;
        uint64_t operand;
        std::vector<uint8_t> after;
        uint64_t answer;
    };
    const Case cases[] = {
        {ATOMIC_FETCH_SMIN, GMO_8, {0x80}, 1, {0x80}, 0x80},
        {ATOMIC_FETCH_UMIN, GMO_8, {0x80}, 1, {0x01}, 0x80},
        {ATOMIC_ADD_FETCH, (GuestMemOp)(GMO_16 | GMO_BSWAP), {0x00, 0xff}, 1, {0x01, 0x00}, 0x100},
        {ATOMIC_FETCH_ADD, GMO_32, {0xff, 0xff, 0xff, 0xff}, 2, {1, 0, 0, 0}, 0xffffffff},
        {ATOMIC_XCHG, (GuestMemOp)(GMO_32 | GMO_BSWAP), {1, 2, 3, 4}, 0x0a0b0c0d,
         {0x0a, 0x0b, 0x0c, 0x0d}, 0x01020304},
        {ATOMIC_FETCH_SMAX, (GuestMemOp)(GMO_16 | GMO_BSWAP), {0x80, 0x00}, 5, {0x00, 0x05},
         0x8000},
        {ATOMIC_OR_FETCH, GMO_64, {1, 0, 0, 0, 0, 0, 0, 0x80}, 2, {3, 0, 0, 0, 0, 0, 0, 0x80},
         0x8000000000000003ull},
    };
    for (const Case &k : cases) {
        memset(ram + 0x800, 0, 16);
        memcpy(ram + 0x800, k.mem.data(), k.mem.size());
        uint64_t r = cpu_atomic_op_mmu(k.op, &env(), kBase + 0x800, k.operand,
                                       make_memop_idx(k.mop, 0), 0);
        EXPECT_EQ(r, k.answer) << k.op;
        EXPECT_EQ(std::vector<uint8_t>(ram + 0x800, ram + 0x800 + k.after.size()), k.after)
            << k.op;
    }
    // Compare-and-exchange: a differing compare value leaves memory alone.
    memcpy(ram + 0x800, (const uint8_t[]){1, 0, 0, 0}, 4);
    EXPECT_EQ(helper_atomic_cmpxchg(&env(), kBase + 0x800, 2, 9, make_memop_idx(GMO_32, 0)), 1u);
    EXPECT_EQ(ram[0x800], 1);
    EXPECT_EQ(helper_atomic_cmpxchg(&env(), kBase + 0x800, 1, 9, make_memop_idx(GMO_32, 0)), 1u);
    EXPECT_EQ(ram[0x800], 9);
}

// 0: g0 += 1; 3: store32 g1 -> 0x800; 7: load32 g2 <- 0x800; 11: g0 += 2; 14: halt
const std::vector<uint8_t> kWatchProgram = {1, 0, 1, 8, 1, 0x00, 0x08, 9, 2, 0x00, 0x08,
                                            1, 0, 2, 5};

TEST_F(CpuExecMmio, AWriteWatchpointStopsAfterTheInstruction)
{
    load(0, kWatchProgram);
    VcpuWatchpoint *wp = watch(&c.v, kBase + 0x802, 8, BP_GDB | BP_MEM_WRITE);
    env().g[1] = 0x11223344;
    EXPECT_EQ(run_at(0), EXCP_DEBUG);
    EXPECT_EQ(c.v.hit_watchpoint, wp);
    EXPECT_TRUE(wp->flags & BP_WATCHPOINT_HIT_WRITE);
    EXPECT_EQ(wp->hit_address, kBase + 0x802) << "the watched start, inside the access";
    uint32_t v;
    memcpy(&v, ram + 0x800, 4);
    EXPECT_EQ(v, 0x11223344u) << "the write is visible when the debugger stops";
    EXPECT_EQ(env().g[kPc], kBase + 7);
    EXPECT_EQ(env().g[0], 1u);
    // The debugger resumes: the load does not hit a write watchpoint.
    c.v.hit_watchpoint = nullptr;
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HLT);
    EXPECT_EQ(env().g[2], 0x11223344u);
    EXPECT_EQ(env().g[0], 3u);
    // A read checked against the write-only watchpoint clears its old hit.
    EXPECT_TRUE(wp->flags & BP_WATCHPOINT_HIT_WRITE);
    cpu_check_watchpoint(&c.v, kBase + 0x802, 4, 0, BP_MEM_READ, 0);
    EXPECT_FALSE(wp->flags & BP_WATCHPOINT_HIT);
}

TEST_F(CpuExecMmio, AStopBeforeWatchpointLeavesMemoryAlone)
{
    load(0, kWatchProgram);
    VcpuWatchpoint *wp = watch(&c.v, kBase + 0x800, 1,
                               BP_GDB | BP_MEM_WRITE | BP_STOP_BEFORE_ACCESS);
    env().g[1] = 0x55;
    EXPECT_EQ(run_at(0), EXCP_DEBUG);
    EXPECT_EQ(c.v.hit_watchpoint, wp);
    EXPECT_EQ(ram[0x800], 0);
    EXPECT_EQ(env().g[kPc], kBase + 3);
    EXPECT_EQ(env().g[0], 1u);
    cpu_watchpoint_remove_by_ref(&c.v, wp);
    EXPECT_EQ(c.v.hit_watchpoint, nullptr);
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HLT);
    EXPECT_EQ(ram[0x800], 0x55);
}

TEST_F(CpuExecMmio, AReadWatchpointFiresOnTheLoad)
{
    load(0, kWatchProgram);
    VcpuWatchpoint *wp = watch(&c.v, kBase + 0x800, 4, BP_GDB | BP_MEM_READ);
    EXPECT_EQ(run_at(0), EXCP_DEBUG);
    EXPECT_EQ(c.v.hit_watchpoint, wp);
    EXPECT_TRUE(wp->flags & BP_WATCHPOINT_HIT_READ);
    EXPECT_EQ(env().g[kPc], kBase + 11);
}

// A read-modify-write (the serial expansion of a fetch-add: a load with
// write intent, then the store) of a page without code: its load checks
// the write comparator inline, which must not let it past a read
// watchpoint, cold or with the page's entry already in the TLB.
TEST_F(CpuExecMmio, WatchpointsFireOnAReadModifyWrite)
{
    static const struct {
        const char *what;
        uint32_t flags;
        bool warm;
        uint32_t hit;
    } cases[] = {
        {"read watchpoint", BP_MEM_READ, false, BP_WATCHPOINT_HIT_READ},
        {"read watchpoint, entry in the TLB", BP_MEM_READ, true, BP_WATCHPOINT_HIT_READ},
        {"write watchpoint", BP_MEM_WRITE, false, BP_WATCHPOINT_HIT_WRITE},
        {"write watchpoint, entry in the TLB", BP_MEM_WRITE, true, BP_WATCHPOINT_HIT_WRITE},
    };
    // g2 = [0x1800], [0x1800] += g1; halt.
    load(0, {11, 2, 1, 0x00, 0x18, 5});
    for (const auto &k : cases) {
        env().g[1] = 3;
        if (k.warm) {
            EXPECT_EQ(run_at(0), EXCP_HLT) << k.what;
        }
        VcpuWatchpoint *wp = watch(&c.v, kBase + 0x1800, 4, BP_GDB | k.flags);
        EXPECT_EQ(run_at(0), EXCP_DEBUG) << k.what;
        EXPECT_EQ(c.v.hit_watchpoint, wp) << k.what;
        EXPECT_TRUE(wp->flags & k.hit) << k.what;
        cpu_watchpoint_remove_by_ref(&c.v, wp);
    }
}

TEST_F(CpuExecMmio, CodeInDeviceMemoryIsTranslatedAtEveryRun)
{
    for (int run = 1; run <= 2; run++) {
        env().g[0] = 0;
        EXPECT_EQ(run_at(kRamSize + 0x100), EXCP_HLT);
        EXPECT_EQ(env().g[0], 1u);
        EXPECT_EQ(c.translations, 2 * run) << "one-instruction blocks, never kept";
    }
    void *host = &host;
    EXPECT_EQ(get_page_addr_code_hostp(&c.v, kBase + kRamSize, &host), TB_PAGE_NONE);
    EXPECT_EQ(host, nullptr);
}

bool refuse_fill(void *, uint64_t, int, int, int, bool probe, uintptr_t)
{
    EXPECT_TRUE(probe);
    return false;
}
const TlbTargetHooks refusing_hooks = {refuse_fill, unaligned};

bool fill_sub_page(void *, uint64_t addr, int, int, int mmu_idx, bool, uintptr_t)
{
    tlb_set_page(fill_cpu, addr & TARGET_PAGE_MASK, addr & TARGET_PAGE_MASK, 7, mmu_idx, 1024);
    return true;
}
const TlbTargetHooks sub_page_hooks = {fill_sub_page, unaligned};

TEST_F(CpuExecMmio, CodeOnAMappingSmallerThanAPageHasNoHostPage)
{
    tlb_target_hooks = &sub_page_hooks;
    void *host = &host;
    EXPECT_EQ(get_page_addr_code_hostp(&c.v, kBase + 0x3000, &host), TB_PAGE_NONE);
    EXPECT_EQ(host, nullptr);
    tlb_target_hooks = &api_hooks;
    EXPECT_EQ(get_page_addr_code_hostp(&c.v, kBase + 0x4000, &host),
              memory_region_get_ram_addr(ram_mr) + 0x4000);
    EXPECT_EQ(host, ram + 0x4000);
}

TEST_F(CpuExecMmio, ProbesTellRamFromDevicesAndFailures)
{
    void *host = nullptr;
    EXPECT_EQ(probe_access_flags(&c.v, kBase + 0x10, 4, ACCESS_LOAD, 0, false, &host, 0), 0);
    EXPECT_EQ(host, ram + 0x10);
    EXPECT_EQ(probe_access_flags(&c.v, kBase + kRamSize + 8, 4, ACCESS_STORE, 0, false, &host, 0),
              TLBF_MMIO);
    EXPECT_EQ(host, nullptr);
    EXPECT_TRUE(io_log.empty()) << "a probe does not access the device";
    EXPECT_EQ(probe_access(&c.v, kBase + 0x20, 4, ACCESS_STORE, 0, 0), ram + 0x20);
    EXPECT_EQ(probe_access(&c.v, kBase + kRamSize, 4, ACCESS_LOAD, 0, 0), nullptr);
    EXPECT_EQ(tlb_vaddr_to_host(&c.v, kBase + 0x30, ACCESS_LOAD, 0), ram + 0x30);
    EXPECT_EQ(tlb_vaddr_to_host(&c.v, kBase + kRamSize, ACCESS_LOAD, 0), nullptr);
    // A watched page is not handed out as plain RAM.
    watch(&c.v, kBase + 0x40, 4, BP_GDB | BP_MEM_READ);
    EXPECT_EQ(tlb_vaddr_to_host(&c.v, kBase + 0x30, ACCESS_LOAD, 0), nullptr);
    tlb_target_hooks = &refusing_hooks;
    host = &host;
    EXPECT_EQ(probe_access_flags(&c.v, kBase + 0x5000, 1, ACCESS_LOAD, 0, true, &host, 0),
              TLBF_INVALID);
    EXPECT_EQ(host, nullptr);
}

TEST(Watchpoints, RangesMatchWithoutWrapping)
{
    TcgVcpu v{};
    VcpuWatchpoint top = {~0ull - 3, 4, 0, 0, BP_MEM_READ, nullptr};
    VcpuWatchpoint mid = {0x1000, 0x10, 0, 0, BP_MEM_WRITE, &top};
    v.watchpoints = &mid;
    const struct {
        uint64_t addr, len;
        uint32_t flags;
    } cases[] = {
        {0xff0, 0x10, 0},          {0xff0, 0x11, BP_MEM_WRITE},   {0x100f, 1, BP_MEM_WRITE},
        {0x1010, 4, 0},            {~0ull, 1, BP_MEM_READ},       {~0ull - 7, 4, 0},
        {~0ull - 4, 2, BP_MEM_READ},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(cpu_watchpoint_address_matches(&v, k.addr, k.len), k.flags) << std::hex << k.addr;
    }
}

TEST(UnwindRows, SignedLeb128RoundTrips)
{
    const int64_t cases[] = {0, 1, -1, 63, 64, -64, -65, 127, 128, 8191, -8192, INT64_MAX, INT64_MIN,
                             0x123456789abcll, -0x123456789abcll};
    for (int64_t v : cases) {
        uint8_t buf[16];
        uint8_t *end = encode_sleb128(buf, v);
        const uint8_t *p = buf;
        EXPECT_EQ(decode_sleb128(&p), v);
        EXPECT_EQ(p, end) << v;
    }
    uint8_t buf[16];
    EXPECT_EQ(encode_sleb128(buf, 63) - buf, 1);
    EXPECT_EQ(encode_sleb128(buf, 64) - buf, 2);
    EXPECT_EQ(encode_sleb128(buf, -64) - buf, 1);
    EXPECT_EQ(encode_sleb128(buf, -65) - buf, 2);
}

TEST(UnwindRows, ARowIsItsFourDeltasOneByOne)
{
    // Rows of one-byte deltas and rows where one delta, at either end of
    // the one-byte range or far from it, needs more bytes.
    const int64_t rows[][4] = {
        {0, 0, 0, 0},      {5, 0, 0, 17},          {-64, 63, -1, 1},   {64, 0, 0, 0},
        {0, -65, 0, 0},    {0, 0, 128, 0},         {0, 0, 0, -8192},   {INT64_MIN, 0, 0, 3},
        {1, 2, 3, INT64_MAX}, {-1, -1, -1, -1},    {63, 63, 63, 64},   {-65, -64, 0, 0},
    };
    for (const auto &r : rows) {
        uint8_t want[64], got[64];
        uint8_t *w = want;
        for (int64_t d : r) {
            w = encode_sleb128(w, d);
        }
        memset(got, 0xa5, sizeof(got));
        uint8_t *g = encode_unwind_row(got, (uint64_t)r[0], (uint64_t)r[1], (uint64_t)r[2],
                                       (uint64_t)r[3]);
        ASSERT_EQ(g - got, w - want) << r[0] << " " << r[1] << " " << r[2] << " " << r[3];
        EXPECT_EQ(memcmp(got, want, (size_t)(w - want)), 0) << r[0] << " " << r[1];
        EXPECT_EQ(got[g - got], 0xa5);  // nothing written past the row
    }
}

// ---------------------------------------------------------------------------
// The same vCPUs driven by the engine's life cycle: threads created stopped,
// run while the VM runs, paused and resumed with it, ended at unrealize.

bool generic_has_work(CPUState *cpu)
{
    return __atomic_load_n(&cpu->pending_interrupts, __ATOMIC_SEQ_CST) != 0;
}
const SysemuCPUOps generic_sysemu_ops = {.has_work = generic_has_work};
void generic_cpu_class_init(ObjectClass *oc, void *)
{
    CPU_CLASS(oc)->sysemu_ops = &generic_sysemu_ops;
}
const TypeDescriptor generic_cpu_type = {
    .name = "tcg-thread-test-cpu",
    .parent = TYPE_CPU,
    .class_init = generic_cpu_class_init,
};

struct Pairing {
    CPUState *cpu;
    TcgVcpu *v;
};
Pairing pairings[4];

TcgVcpu *pairing_of(CPUState *cpu)
{
    for (const Pairing &p : pairings) {
        if (p.cpu == cpu) {
            return p.v;
        }
    }
    return nullptr;
}

struct Progress {
    uint32_t halted;
    bool stopped;
    uint64_t g0;
    uint64_t g5;  // interrupts taken
    uint64_t pc;
};

void read_progress(CPUState *cpu, uintptr_t data)
{
    Progress *p = (Progress *)data;
    p->halted = cpu->halted;
    p->stopped = cpu->stopped;
    p->g0 = env_of(pairing_of(cpu))->g[0];
    p->g5 = env_of(pairing_of(cpu))->g[5];
    p->pc = env_of(pairing_of(cpu))->g[kPc];
}

// The state common to every CPU as a saved-state stream writes it
// (followed by the section footer).
std::string save_cpu_common(CPUState *cpu)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    EXPECT_TRUE(vmstate_save_vmsd_v(f, &vmstate_cpu_common, cpu, nullptr, 1, &err));
    if (err) {
        error_free(err);
    }
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out + "\x7e";
}

bool load_cpu_common(CPUState *cpu, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_cpu_common, cpu, 1, &err);
    if (err) {
        ADD_FAILURE() << error_get_pretty(err);
        error_free(err);
    }
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

void no_events(YapiEventId, YDict *, void *) {}

// The two ways the translator runs vCPUs: a thread each, or one thread
// taking them in turn.
const struct ThreadMode {
    const char *mode;
    void (*create)(CPUState *);
    void (*kick)(CPUState *);
} kThreadModes[] = {{"multi", tcg_mttcg_create_vcpu_thread, tcg_mttcg_kick_vcpu_thread},
                    {"single", tcg_rr_create_vcpu_thread, tcg_rr_kick_vcpu_thread}};

class EngineThreads : public CpuThreads {
protected:
    // Registers the translator's vCPU operations for mode M.
    static void use_mode(const ThreadMode &m)
    {
        static AcceleratorVcpuOps ops;
        ops = {};
        ops.create_vcpu_thread = m.create;
        ops.kick_vcpu_thread = m.kick;
        ops.handle_interrupt = tcg_vcpu_handle_interrupt;
        ops.cpu_post_load = tcg_vcpu_post_load;
        cpus_register_accel(&ops);
    }
    void SetUp() override
    {
        CpuThreads::SetUp();
        module_call_init(MODULE_INIT_YOM);
        if (!object_class_by_name(generic_cpu_type.name)) {
            type_register_static(&generic_cpu_type);
        }
        test_machine_ensure();
        cpu_list_init();
        runstate_reset_for_test();
        yapi_event_set_sink(no_events, nullptr);
        tcg_vcpu_of = pairing_of;
        saved_allowed_ = tcg_allowed;
        tcg_allowed = true;
        // The round-robin kick timer lives on the virtual clock.
        if (!main_loop_tlg.tl[YAVO_CLOCK_VIRTUAL]) {
            yavo_init_clocks(nullptr);
        }
        bql_lock();
    }
    bool saved_allowed_ = false;
    void TearDown() override
    {
        if (runstate_is_running()) {
            vm_stop(RUN_STATE_PAUSED);
        }
        // The round-robin thread belongs to the first vCPU: end it last.
        for (int i = 1; i >= 0; i--) {
            if (pairings[i].cpu) {
                ydev_unrealize(DEVICE(pairings[i].cpu));
                EXPECT_FALSE(pairings[i].cpu->created && i == 0);
                object_unref(OBJECT(pairings[i].cpu));
                pairings[i] = {};
            }
        }
        cpu_hooks.init_vcpu = nullptr;
        cpu_hooks.remove_vcpu = nullptr;
        tcg_vcpu_of = nullptr;
        tcg_allowed = saved_allowed_;
        bql_unlock();
        yapi_event_set_sink(nullptr, nullptr);
        runstate_reset_for_test();
        CpuThreads::TearDown();
    }
    Progress progress(int i)
    {
        Progress p{};
        run_on_cpu(pairings[i].cpu, read_progress, (uintptr_t)&p);
        return p;
    }
    bool wait_halted(int i)
    {
        for (int n = 0; n < 1000000; n++) {
            if (progress(i).halted) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(EngineThreads, VcpusStartStoppedRunWithTheVmAndPause)
{
    // 0: g1 += 1; if g1 != 100 goto 0; g1 -= 100; g0 += 1; if g0 != 100 goto 0; halt
    memcpy(ram, (const uint8_t[]){1, 1, 1, 7, 1, 100, (uint8_t)-7, 1, 1, (uint8_t)-100, 1, 0, 1,
                                   7, 0, 100, (uint8_t)-17, 5},
           18);
    for (const auto &m : kThreadModes) {
        SCOPED_TRACE(m.mode);
        use_mode(m);
        for (int i = 0; i < 2; i++) {
            c[i].state->env.g[0] = 0;
            c[i].state->env.g[1] = 0;
            c[i].state->env.g[kPc] = kBase;
            c[i].v.halted = 0;
            pairings[i].cpu = CPU(object_new(generic_cpu_type.name));
            pairings[i].v = &c[i].v;
            ASSERT_TRUE(ydev_realize(DEVICE(pairings[i].cpu), nullptr, &error_abort));
            EXPECT_TRUE(pairings[i].cpu->created);
        }
        // Nothing runs before the VM starts.
        for (int i = 0; i < 2; i++) {
            Progress p = progress(i);
            EXPECT_TRUE(p.stopped);
            EXPECT_EQ(p.g0, 0u);
        }
        vm_start();
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(wait_halted(i)) << i;
            EXPECT_EQ(progress(i).g0, 100u) << i;
        }
        EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
        EXPECT_TRUE(all_vcpus_paused());
        vm_start();
        EXPECT_FALSE(all_vcpus_paused());
        // A halted vCPU stays halted when resumed without work.
        EXPECT_EQ(progress(0).halted, 1u);
        EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
        for (int i = 1; i >= 0; i--) {
            ydev_unrealize(DEVICE(pairings[i].cpu));
            object_unref(OBJECT(pairings[i].cpu));
            pairings[i] = {};
        }
        runstate_reset_for_test();
    }
}

TEST_F(EngineThreads, KicksTakeSpinningVcpusOutForWorkAndStops)
{
    // 0: jump to itself, forever.
    memcpy(ram, (const uint8_t[]){2, (uint8_t)-2}, 2);
    for (const auto &m : kThreadModes) {
        SCOPED_TRACE(m.mode);
        use_mode(m);
        for (int i = 0; i < 2; i++) {
            c[i].state->env.g[kPc] = kBase;
            c[i].v.halted = 0;
            pairings[i].cpu = CPU(object_new(generic_cpu_type.name));
            pairings[i].v = &c[i].v;
            ASSERT_TRUE(ydev_realize(DEVICE(pairings[i].cpu), nullptr, &error_abort));
        }
        for (int round = 0; round < 3; round++) {
            vm_start();
            for (int i = 1; i >= 0; i--) {
                Progress p = progress(i);
                EXPECT_FALSE(p.stopped);
                EXPECT_EQ(p.halted, 0u);
            }
            EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
            EXPECT_TRUE(all_vcpus_paused());
        }
        for (int i = 1; i >= 0; i--) {
            ydev_unrealize(DEVICE(pairings[i].cpu));
            object_unref(OBJECT(pairings[i].cpu));
            pairings[i] = {};
        }
        runstate_reset_for_test();
    }
}

// A vCPU restored from a saved state in a fresh engine: the runtime record
// starts as the engine's reset left it (running, no request), the loaded
// common state says halted and what was requested. A request the source
// had raised for a halted vCPU (a controller's poll from another thread,
// saved before the vCPU took it) is taken after the restore; before, the
// restored vCPU woke on the loaded word, found nothing in the runtime's
// own copy and spun in and out of the execution loop forever.
TEST_F(EngineThreads, ALoadedRequestAndHaltReachTheRuntimeRecord)
{
    // 0: halt; 1: jump to 0. Saved just past the halt.
    memcpy(ram, (const uint8_t[]){5, 2, (uint8_t)-3}, 3);
    const struct {
        const char *name;
        uint32_t halted, request;
        bool taken;
    } cases[] = {
        {"halted with a request", 1, 2, true},
        {"running with a request", 0, 2, true},
        {"halted, nothing asked", 1, 0, false},
    };
    for (const auto &m : kThreadModes) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(m.mode) + ": " + k.name);
            use_mode(m);
            c[0].state->env.g[kPc] = kBase + 1;
            c[0].state->env.g[5] = 0;
            c[0].v.halted = 0;
            c[0].v.interrupt_request = 0;
            CPUState *src = CPU(object_new(generic_cpu_type.name));
            src->halted = k.halted;
            src->interrupt_request = k.request;
            std::string stream = save_cpu_common(src);
            object_unref(OBJECT(src));
            pairings[0].cpu = CPU(object_new(generic_cpu_type.name));
            pairings[0].v = &c[0].v;
            ASSERT_TRUE(ydev_realize(DEVICE(pairings[0].cpu), nullptr, &error_abort));
            ASSERT_TRUE(load_cpu_common(pairings[0].cpu, stream));
            EXPECT_EQ(pairings[0].cpu->interrupt_request, k.request);
            EXPECT_EQ(c[0].v.interrupt_request, k.request);
            EXPECT_EQ(c[0].v.halted, k.halted);
            vm_start();
            Progress p = progress(0);
            for (int n = 0; k.taken && p.g5 == 0 && n < 1000000; n++) {
                p = progress(0);
            }
            EXPECT_EQ(p.g5, k.taken ? 1u : 0u);
            if (k.taken) {
                // The test target takes the request out of the runtime's
                // copy only: the generic one goes here, and the vCPU comes
                // back to the halt.
                cpu_reset_interrupt(pairings[0].cpu, 2);
                ASSERT_TRUE(wait_halted(0));
            }
            p = progress(0);
            EXPECT_EQ(p.halted, 1u);
            EXPECT_EQ(p.pc, kBase + 1);
            EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
            ydev_unrealize(DEVICE(pairings[0].cpu));
            object_unref(OBJECT(pairings[0].cpu));
            pairings[0] = {};
            runstate_reset_for_test();
        }
    }
}

// Installation from the target's own full entry, the probes that hand the
// full entry back, and fills that check alignment before paging.
int aligned_fills;
int unaligned_calls;
sigjmp_buf unaligned_jb;

bool fill_aligned(void *, SoftTlbEntryFull *full, uint64_t addr, int, int, uint32_t, int,
                  bool probe, uintptr_t)
{
    aligned_fills++;
    if (addr >= kBase + kRamSize + TARGET_PAGE_SIZE) {
        EXPECT_TRUE(probe);
        return false;
    }
    full->phys_base = addr & TARGET_PAGE_MASK;
    full->page_prot = 7;
    full->page_size_log2 = TARGET_PAGE_BITS;
    full->target_attrs[0] = 0x5a;
    return true;
}
void unaligned_jump(void *, uint64_t, int, int, uintptr_t)
{
    unaligned_calls++;
    siglongjmp(unaligned_jb, 1);
}
const TlbTargetHooks aligned_hooks = {fill_through_memory_api, unaligned_jump, fill_aligned};
const TlbTargetHooks plain_hooks = {fill_through_memory_api, unaligned_jump};

TEST_F(CpuExecMmio, AFullEntryFromTheTargetIsInstalledWithItsFlags)
{
    memcpy(ram + 0x2000, "\x11\x22\x33\x44", 4);
    SoftTlbEntryFull in = {};
    in.phys_base = kBase + 0x2000;
    in.page_prot = 3;  // read and write, no execution
    in.page_size_log2 = TARGET_PAGE_BITS;
    in.fill_flags = TLBF_BYTE_SWAP;
    in.target_attrs[9] = 0xa5;
    tlb_set_page_full(&c.v, 0, kBase + 0x2000, &in);
    SoftTlbFast *f = tlb_fast(&c.state->tlb, 0);
    uint64_t i = tlb_index(f, kBase + 0x2000);
    const SoftTlbEntry &e = f->entries[i];
    const SoftTlbEntryFull &full = c.state->tlb.d[0].full[i];
    EXPECT_EQ(e.cmp_read, (kBase + 0x2000) | TLBF_FORCE_SLOW);
    EXPECT_EQ(e.cmp_write, (kBase + 0x2000) | TLBF_FORCE_SLOW);
    EXPECT_EQ(e.cmp_code, ~0ull);
    EXPECT_EQ(full.slow_bits[ACCESS_LOAD], TLBF_BYTE_SWAP);
    EXPECT_EQ(full.slow_bits[ACCESS_FETCH], 0);
    EXPECT_EQ(full.slice, (void *)ram_mr);
    EXPECT_EQ(full.target_attrs[9], 0xa5);
    EXPECT_EQ(full.page_prot, 3);
    // A little-endian load of the page reads its bytes swapped.
    EXPECT_EQ(cpu_ldl_mmu(&c.state->env, kBase + 0x2000, make_memop_idx(GMO_32, 0), 0),
              0x11223344u);
}

TEST_F(CpuExecMmio, ProbesGiveTheFullEntry)
{
    tlb_target_hooks = &aligned_hooks;
    void *host = nullptr;
    const SoftTlbEntryFull *full = nullptr;
    // RAM: no flags, the host address, the page's full entry.
    EXPECT_EQ(probe_access_full(&c.v, kBase + 0x3010, 4, ACCESS_STORE, 0, false, &host, &full, 0), 0);
    EXPECT_EQ(host, (void *)(ram + 0x3010));
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->phys_base, kBase + 0x3000);
    EXPECT_EQ(full->target_attrs[0], 0x5a);
    // A device page: no host address.
    EXPECT_EQ(probe_access_full_mmu(&c.v, kBase + kRamSize + 8, 4, ACCESS_LOAD, 0, &host, &full),
              TLBF_MMIO);
    EXPECT_EQ(host, nullptr);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->slice, (void *)dev);
    // Nothing there: the non-faulting probe answers invalid, installs
    // nothing, and either out pointer may be left out.
    int before = aligned_fills;
    EXPECT_EQ(probe_access_full_mmu(&c.v, 0x80000000, 1, ACCESS_LOAD, 0, nullptr, nullptr),
              TLBF_INVALID);
    EXPECT_EQ(probe_access_full_mmu(&c.v, 0x80000000, 1, ACCESS_LOAD, 0, &host, &full), TLBF_INVALID);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(full, nullptr);
    EXPECT_EQ(aligned_fills, before + 2);
}

TEST_F(CpuExecMmio, FillsCheckAlignmentBeforePaging)
{
    struct Case {
        const TlbTargetHooks *hooks;
        uint64_t addr;
        uint32_t memop;
        bool faults;
    } cases[] = {
        {&plain_hooks, kBase + 0x4002, GMO_32 | GMO_AL, true},
        {&plain_hooks, kBase + 0x4004, GMO_32 | GMO_AL, false},
        // Alignment only where the page asks for it: not before paging.
        {&plain_hooks, kBase + 0x4002, GMO_32 | GMO_AL | GMO_TLB_ALIGN, false},
        {&plain_hooks, kBase + 0x4002, GMO_32, false},
        // A target that fills and checks in one is left to check itself.
        {&aligned_hooks, kBase + 0x4002, GMO_32 | GMO_AL, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.addr << " memop " << k.memop);
        tlb_target_hooks = k.hooks;
        tlb_flush(&c.state->tlb, c.v.jump_cache);
        unaligned_calls = 0;
        volatile bool filled = false;
        if (sigsetjmp(unaligned_jb, 0) == 0) {
            filled = tlb_fill_align(&c.v, k.addr, ACCESS_LOAD, 0, k.memop, 4, false, 0);
        }
        EXPECT_EQ(unaligned_calls, k.faults ? 1 : 0);
        EXPECT_EQ(filled, !k.faults);
        SoftTlbFast *f = tlb_fast(&c.state->tlb, 0);
        EXPECT_EQ(f->entries[tlb_index(f, k.addr)].cmp_read == (k.addr & TARGET_PAGE_MASK), !k.faults);
    }
    // A probing fill that cannot install answers false.
    tlb_target_hooks = &aligned_hooks;
    EXPECT_FALSE(tlb_fill_align(&c.v, 0x80000000, ACCESS_LOAD, 0, GMO_8, 1, true, 0));
}

// Whether the page's code bit was set (the clear re-arms every TLB through
// the dirty hook when the translator is in use) or clear already, a write
// entry installed before ends on the not-dirty path, after one walk of the
// TLB.
TEST_F(CpuExecMmio, ProtectingCodeRearmsWriteEntriesAndUnprotectingClearsTheBit)
{
    bool tcg_was = memory_tcg_allowed;
    struct Case {
        bool tcg;
        bool bit_set;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    ram_addr_t page = memory_region_get_ram_addr(ram_mr) + 0x6000;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "tcg " << k.tcg << ", bit set " << k.bit_set);
        memory_tcg_allowed = k.tcg;
        tlb_flush(&c.state->tlb, c.v.jump_cache);
        tlb_set_page(&c.v, kBase + 0x6000, kBase + 0x6000, 7, 0, TARGET_PAGE_SIZE);
        SoftTlbFast *f = tlb_fast(&c.state->tlb, 0);
        SoftTlbEntry &e = f->entries[tlb_index(f, kBase + 0x6000)];
        if (k.bit_set) {
            physical_memory_set_dirty_flag(page, DIRTY_MEMORY_CODE);
        } else {
            physical_memory_test_and_clear_dirty(page, TARGET_PAGE_SIZE, DIRTY_MEMORY_CODE,
                                                 nullptr);
        }
        e.cmp_write &= ~(uint64_t)TLBF_NOT_DIRTY;
        uint64_t plain = e.cmp_write;
        uint32_t rearms = c.state->tlb.c.rearms;
        tlb_protect_code(page + 0x123);
        EXPECT_FALSE(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_CODE));
        EXPECT_EQ(e.cmp_write, plain | TLBF_NOT_DIRTY);
        EXPECT_EQ(c.state->tlb.c.rearms, rearms + 1);
        tlb_unprotect_code(page);
        EXPECT_TRUE(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_CODE));
    }
    memory_tcg_allowed = tcg_was;
}

// A dirty-log client (migration, display) that takes a page's bit sees the
// guest's next store to it: write entries installed before are re-armed,
// entries installed after take the not-dirty path, and the store sets the
// bit again with its bytes in place, after which the page's writes are fast.
TEST_F(CpuExecMmio, StoresAreRecordedForDirtyLogClientsThatTookThePage)
{
    bool tcg_was = memory_tcg_allowed;
    memory_tcg_allowed = true;
    ram_addr_t page = memory_region_get_ram_addr(ram_mr) + 0x6000;
    struct Case {
        const char *name;
        uint64_t at;
        std::vector<uint8_t> code;
        bool installed_before;
    } cases[] = {
        {"store", 0, {8, 1, 0x10, 0x60, 5}, true},
        {"store", 0, {8, 1, 0x10, 0x60, 5}, false},
        {"atomic add", 0x100, {11, 2, 1, 0x10, 0x60, 5}, true},
        {"atomic add", 0x100, {11, 2, 1, 0x10, 0x60, 5}, false},
    };
    uint32_t v = 0x1000;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.name << (k.installed_before ? ", entry installed before" : ""));
        load(k.at, k.code);
        tlb_flush(&c.state->tlb, c.v.jump_cache);
        physical_memory_set_dirty_range(page, TARGET_PAGE_SIZE, DIRTY_CLIENTS_NOCODE);
        SoftTlbFast *f = tlb_fast(&c.state->tlb, 0);
        SoftTlbEntry &e = f->entries[tlb_index(f, kBase + 0x6000)];
        if (k.installed_before) {
            tlb_set_page(&c.v, kBase + 0x6000, kBase + 0x6000, 7, 0, TARGET_PAGE_SIZE);
            EXPECT_FALSE(e.cmp_write & TLBF_NOT_DIRTY);
        }
        EXPECT_EQ(physical_memory_test_and_clear_dirty(page, TARGET_PAGE_SIZE, DIRTY_MEMORY_MIGRATION, nullptr), 1u);
        if (k.installed_before) {
            EXPECT_TRUE(e.cmp_write & TLBF_NOT_DIRTY);
        }
        memset(ram + 0x6010, 0, 4);
        env().g[1] = ++v;
        EXPECT_EQ(run_at(k.at), EXCP_HLT);
        uint32_t seen;
        memcpy(&seen, ram + 0x6010, 4);
        EXPECT_EQ(seen, v);
        EXPECT_TRUE(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_MIGRATION));
        EXPECT_TRUE(physical_memory_get_dirty_flag(page, DIRTY_MEMORY_VGA));
    }
    // Once recorded, the page's plain stores take the fast path again.
    physical_memory_test_and_clear_dirty(page, TARGET_PAGE_SIZE, DIRTY_MEMORY_MIGRATION, nullptr);
    EXPECT_EQ(run_at(0), EXCP_HLT);
    SoftTlbFast *f = tlb_fast(&c.state->tlb, 0);
    EXPECT_FALSE(f->entries[tlb_index(f, kBase + 0x6000)].cmp_write & TLBF_NOT_DIRTY);
    memory_tcg_allowed = tcg_was;
}

TEST_F(CpuExec, UnwindDataOfTheCallingInstructionLeavesTheStateAlone)
{
    // 0: g0 += 1; 3: unwind; 4: halt
    load(0, {1, 0, 1, 17, 5});
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_TRUE(unwound_ok);
    EXPECT_EQ(unwound[0], kBase + 3);
    EXPECT_FALSE(unwound_outside);
    EXPECT_EQ(env().g[0], 1u);
}

TEST_F(CpuExec, TranslatedCodeReadsBackForListings)
{
    load(0, {1, 0, 1, 1, 1, 2, 5});
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(last_code_len, 7u);
    EXPECT_TRUE(last_code_ok);
    EXPECT_EQ(memcmp(last_code, ram, 7), 0);
    EXPECT_FALSE(last_code_beyond);
}

TEST_F(CpuExecMmio, CodeOutsideRamReadsBackFromTheRecordedBytes)
{
    // The device answers g0 += 1; halt at 0x100.
    env().g[kPc] = kBase + kRamSize + 0x100;
    c.v.halted = 0;
    EXPECT_EQ(cpu_exec(&c.v), EXCP_HLT);
    // The last block translated holds the halt alone.
    EXPECT_TRUE(last_code_ok);
    ASSERT_EQ(last_code_len, 1u);
    EXPECT_EQ(last_code[0], dev_code[3]);
}

TEST(Translator, MadeUpBytesAreTheBlocksCode)
{
    TranslatedBlock tb = {};
    tb.size = 0;
    TranslationContextBase db = {};
    db.block = &tb;
    db.pc_start = db.pc_next = 0x1000;
    const uint8_t bytes[] = {0x0f, 0x0b};
    translator_fake_ld(&db, bytes, sizeof(bytes));
    EXPECT_TRUE(db.synthetic_insn);
    EXPECT_EQ(translator_st_len(&db), 2u);
    uint8_t out[2] = {};
    EXPECT_TRUE(translator_st(&db, out, 0x1000, 2));
    EXPECT_EQ(memcmp(out, bytes, 2), 0);
    EXPECT_TRUE(translator_st(&db, out, 0x1001, 1));
    EXPECT_EQ(out[0], 0x0b);
    EXPECT_FALSE(translator_st(&db, out, 0x1001, 2));
    EXPECT_FALSE(translator_st(&db, out, 0xfff, 1));
}

TEST(Translator, BaseCompileFlags)
{
    TcgVcpu v = {};
    EXPECT_FALSE(tcg_cflags_has(&v, CF_CONCURRENT | CF_COUNT_INSNS));
    tcg_cflags_set(&v, CF_COUNT_INSNS);
    EXPECT_TRUE(tcg_cflags_has(&v, CF_CONCURRENT | CF_COUNT_INSNS));
    EXPECT_FALSE(tcg_cflags_has(&v, CF_CONCURRENT));
    EXPECT_EQ(v.base_cflags, (uint32_t)CF_COUNT_INSNS);
}

uint64_t alias_fixup(TcgVcpu *, uint64_t addr, uint64_t)
{
    return addr - 0x400;
}

TEST_F(CpuExecMmio, WatchpointsCompareTheTargetsFixedUpAddress)
{
    load(0, kWatchProgram);
    // The program reads 0x800; the watchpoint is on 0x400 of the same page.
    VcpuWatchpoint *wp = watch(&c.v, kBase + 0x400, 4, BP_GDB | BP_MEM_READ);
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_EQ(c.v.hit_watchpoint, nullptr);
    static TargetTcgOps fixup_ops;
    fixup_ops = target_ops;
    fixup_ops.watchpoint_address_fixup = alias_fixup;
    c.v.ops = &fixup_ops;
    EXPECT_EQ(run_at(0), EXCP_DEBUG);
    EXPECT_EQ(c.v.hit_watchpoint, wp);
    EXPECT_EQ(env().g[kPc], kBase + 11);
    c.v.ops = &target_ops;
}

TEST_F(CpuExec, AQueuedFlushRunsOnceForItsTag)
{
    bool saved = tcg_allowed;
    tcg_allowed = false;
    queue_tb_flush(&c.v);
    EXPECT_FALSE(tb_flush_queued);
    tcg_allowed = true;
    uint32_t n = tb_flush_count();
    queue_tb_flush(&c.v);
    EXPECT_TRUE(tb_flush_queued);
    EXPECT_EQ(tb_flush_queued_tag(), n);
    do_tb_flush(&c.v, n);
    EXPECT_EQ(tb_flush_count(), n + 1);
    // A second vCPU that ran out of space with the same tag: already done.
    do_tb_flush(&c.v, n);
    EXPECT_EQ(tb_flush_count(), n + 1);
    tb_flush_queued = false;
    tcg_allowed = saved;
}

int filter_calls;
bool refuse_guest_watchpoint(TcgVcpu *, VcpuWatchpoint *wp)
{
    filter_calls++;
    EXPECT_TRUE(wp->flags & BP_CPU);
    return false;
}

TEST_F(CpuExecMmio, TheTargetFiltersTheGuestsOwnWatchpoints)
{
    load(0, kWatchProgram);
    static TargetTcgOps filter_ops;
    filter_ops = target_ops;
    filter_ops.watchpoint_filter = refuse_guest_watchpoint;
    c.v.ops = &filter_ops;
    // The guest's own watchpoint is refused: the program runs through and
    // the hit flags are gone again.
    VcpuWatchpoint *guest = watch(&c.v, kBase + 0x800, 4, BP_CPU | BP_MEM_READ);
    EXPECT_EQ(run_at(0), EXCP_HLT);
    EXPECT_GE(filter_calls, 1);
    EXPECT_EQ(c.v.hit_watchpoint, nullptr);
    EXPECT_FALSE(guest->flags & BP_WATCHPOINT_HIT);
    // The debugger's is not the target's to filter.
    VcpuWatchpoint *gdb = watch(&c.v, kBase + 0x800, 4, BP_GDB | BP_MEM_READ);
    EXPECT_EQ(run_at(0), EXCP_DEBUG);
    EXPECT_EQ(c.v.hit_watchpoint, gdb);
    c.v.ops = &target_ops;
}

}  // namespace
