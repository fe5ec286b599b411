// Test support for the runtime: one code generator per test process, a
// vCPU-like record with the software TLB below the state, and hooks that
// record the code protection of pages.
#pragma once

#include <gtest/gtest.h>

#include <setjmp.h>
#include <stddef.h>

#include <functional>
#include <memory>
#include <set>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/translator.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-op.h"

// From the memory API (system/ramblock.h, whose page geometry these tests
// do not include).
void dirty_memory_extend(uint64_t new_ram_size);
void yavo_mutex_lock_ramlist(void);
void yavo_mutex_unlock_ramlist(void);

struct TestEnv {
    uint64_t g[8];
};

// The TLB, the budget word and I/O flag, then the state generated code
// addresses.
struct TestCpu {
    SoftTlb tlb;
    uint32_t icount_decr;
    uint8_t io_permitted;
    uint8_t pad[11];
    TestEnv env;
};
static_assert(offsetof(TestCpu, env) == sizeof(SoftTlb) + 16, "state right above the TLB");

inline TCGValueI64 *test_globals()
{
    static TCGValueI64 g[8];
    return g;
}

// Pages whose code is protected, and the TLB to re-arm when one is.
inline std::set<uint64_t> &protected_pages()
{
    static std::set<uint64_t> pages;
    return pages;
}
inline SoftTlb *&protect_tlb()
{
    static SoftTlb *tlb;
    return tlb;
}
inline uint8_t *&protect_ram()
{
    static uint8_t *ram;
    return ram;
}

inline void test_protect(uint64_t page)
{
    protected_pages().insert(page);
    if (protect_tlb() && protect_ram()) {
        tlb_reset_dirty(protect_tlb(), (uintptr_t)protect_ram() + page, TARGET_PAGE_SIZE);
    }
}
inline void test_unprotect(uint64_t page)
{
    protected_pages().erase(page);
}

inline void accel_test_start()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    tcg_init(16u << 20, 0, 8);
    tcg_prologue_init();
    static const char *const names[8] = {"g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7"};
    for (int i = 0; i < 8; i++) {
        test_globals()[i] = tcg_global_mem_new_i64(tcg_env, offsetof(TestEnv, g) + 8 * i, names[i]);
    }
    tcg_register_thread();
    tcg_ctx->addr_type = TCG_TYPE_I64;
    tb_htable_init();
    tcg_ldst_helpers_init();
    tb_tlb_protect_code = test_protect;
    tb_tlb_unprotect_code = test_unprotect;
    // The test guests' RAM addresses are not RAM blocks: give them dirty
    // bits, which not-dirty stores record as the engine's RAM does.
    yavo_mutex_lock_ramlist();
    dirty_memory_extend(64ull << 20);
    yavo_mutex_unlock_ramlist();
}

// The block plumbing shared by the tiny test ISAs, whose program counter is
// global g7 of the test state.
constexpr int kTestPc = 7;

// Ends the block with a jump to DEST, chained through SLOT where it may be.
inline void test_gen_jump(TranslationContextBase *db, int slot, uint64_t dest)
{
    if (translator_use_goto_tb(db, dest)) {
        tcg_gen_goto_tb(slot);
        tcg_gen_movi_i64(test_globals()[kTestPc], (int64_t)dest);
        tcg_gen_exit_tb(db->block, slot);
    } else {
        tcg_gen_movi_i64(test_globals()[kTestPc], (int64_t)dest);
        tcg_gen_exit_tb(nullptr, 0);
    }
}
inline void test_no_hook(TranslationContextBase *, TcgVcpu *) {}
inline void test_insn_start(TranslationContextBase *db, TcgVcpu *)
{
    tcg_gen_insn_start(db->pc_next, 0, 0);
}
// A block that ends by running out of instructions goes on at the next one.
inline void test_tb_stop(TranslationContextBase *db, TcgVcpu *)
{
    if (db->stop_kind == DISAS_NEXT || db->stop_kind == DISAS_TOO_MANY) {
        test_gen_jump(db, 1, db->pc_next);
    }
}
inline void test_get_tb_cpu_state(TcgVcpu *cpu, TbCpuState *key)
{
    key->pc = ((TestEnv *)cpu->env)->g[kTestPc];
    key->cs_base = 0;
    key->flags = 0;
    key->cflags = 0;
}
inline void test_synchronize_from_tb(TcgVcpu *cpu, const TranslatedBlock *tb)
{
    ((TestEnv *)cpu->env)->g[kTestPc] = tb->pc;
}
// The test guests' addresses never wrap: the next page is the next page.
inline uint64_t test_pointer_wrap(TcgVcpu *, int, uint64_t page2, uint64_t)
{
    return page2;
}
inline void test_restore_state_to_opc(TcgVcpu *cpu, const TranslatedBlock *, const uint64_t *data)
{
    ((TestEnv *)cpu->env)->g[kTestPc] = data[0];
}

// Installs the TLB entry that maps the guest page holding ADDR, at offset
// RAM_ADDR of guest RAM, onto the host page HOST with every permission.
// Writes to a page whose code is protected take the slow path.
inline void test_map_page(void *env, int mmu_idx, uint64_t addr, uint64_t ram_addr, uint8_t *host,
                          bool code_protected)
{
    uint64_t page = addr & TARGET_PAGE_MASK;
    SoftTlbEntry e = {page, page, page, (uint64_t)(uintptr_t)host - page};
    if (code_protected) {
        e.cmp_write |= TLBF_NOT_DIRTY;
    }
    SoftTlbEntryFull f = {};
    f.iotlb_delta = ram_addr - page;
    f.phys_base = ram_addr;
    f.page_prot = 7;
    f.page_size_log2 = TARGET_PAGE_BITS;
    tlb_install_entry(env_tlb(env), mmu_idx, addr, &e, &f);
}

// A state record with its software TLB filled through HOOKS. Given RAM,
// protecting a page's code re-arms this TLB for the page.
struct TestTlbCpu {
    std::unique_ptr<TestCpu> cpu{new TestCpu()};
    TbJumpCache jc{};
    bool protects;
    explicit TestTlbCpu(const TlbTargetHooks *hooks, uint8_t *ram = nullptr) : protects(ram != nullptr)
    {
        accel_test_start();
        tlb_target_hooks = hooks;
        tlb_init(&cpu->tlb, &jc);
        if (protects) {
            protect_tlb() = &cpu->tlb;
            protect_ram() = ram;
        }
    }
    ~TestTlbCpu()
    {
        if (protects) {
            protect_tlb() = nullptr;
        }
        tlb_destroy(&cpu->tlb);
    }
};

// Translates one block of a single instruction whose ops BODY emits, with
// compile flags CFLAGS; the block ends by leaving to the caller.
inline TranslatedBlock *test_translate(const std::function<void()> &body, uint32_t cflags = 0)
{
    accel_test_start();
    TCGThreadContext *s = tcg_ctx;
    TranslatedBlock *tb = tcg_tb_alloc(s);
    if (!tb) {
        tb_flush__exclusive_or_serial();
        tb = tcg_tb_alloc(s);
    }
    tb->insn_count = 1;
    tb->cflags = cflags;
    // The emitters read the block's compile flags.
    s->gen_tb = tb;
    tb->code_ptr = tcg_splitwx_to_rx(s->code_gen_ptr);
    tcg_func_start(s);
    tcg_gen_insn_start(0, 0, 0);
    body();
    tcg_gen_exit_tb(nullptr, 0);
    sigjmp_buf jb;
    s->jmp_trans = &jb;
    int n = sigsetjmp(jb, 0) == 0 ? tcg_gen_code(s, tb, 0) : -2;
    s->jmp_trans = nullptr;
    EXPECT_GT(n, 0);
    tb->code_size = n;
    s->code_gen_ptr += n;
    return tb;
}

// Runs TB on CPU; returns 0, or the value a fault hook passed to
// siglongjmp on FAULT_JB.
inline int test_run(TranslatedBlock *tb, TestCpu *cpu, sigjmp_buf fault_jb)
{
    int r = sigsetjmp(fault_jb, 0);
    if (r == 0) {
        tcg_yavo_tb_exec(&cpu->env, tb->code_ptr);
    }
    return r;
}
