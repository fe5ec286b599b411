// Code generator throughput (IR ops per microsecond through the whole
// pipeline: emission of the ops, optimizer, liveness, register allocation
// and host code emission), the cost of a block lookup hit, and the cost of
// a guest load that hits the software TLB.
#include <benchmark/benchmark.h>

#include <stddef.h>
#include <stdint.h>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"
#include "accel/tcg/translation-block.h"

namespace {

struct State {
    uint64_t r[16];
    uint32_t f[4];
};

TCGValueI64 g[16];
TCGValueI32 flags[4];

void setup()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    static const char *const names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5",  "r6",  "r7",
                                          "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"};
    tcg_init(64u << 20, 0, 1);
    tcg_prologue_init();
    for (int i = 0; i < 16; i++) {
        g[i] = tcg_global_mem_new_i64(tcg_env, offsetof(State, r) + 8 * i, names[i]);
    }
    for (int i = 0; i < 4; i++) {
        flags[i] = tcg_global_mem_new_i32(tcg_env, offsetof(State, f) + 4 * i, "f");
    }
    tcg_register_thread();
    tcg_ctx->addr_type = TCG_TYPE_I64;
    tb_htable_init();
    tcg_ldst_helpers_init();
}

// A block shaped like translated guest code: per instruction a start
// marker, a few arithmetic and logic ops on guest registers, a flags
// computation, sometimes a load or store of the CPU state.
void build_block(int insns)
{
    for (int i = 0; i < insns; i++) {
        tcg_gen_insn_start(0x400000 + 4 * i, 0, 0);
        TCGValueI64 a = g[i % 16], b = g[(i * 7 + 3) % 16], d = g[(i * 5 + 1) % 16];
        TCGValueI64 t = tcg_temp_ebb_new_i64();
        switch (i % 4) {
        case 0:
            tcg_gen_add_i64(t, a, b);
            break;
        case 1:
            tcg_gen_xor_i64(t, a, b);
            tcg_gen_shli_i64(t, t, 3);
            break;
        case 2:
            tcg_gen_andi_i64(t, a, 0xff00);
            tcg_gen_or_i64(t, t, b);
            break;
        default:
            tcg_gen_sub_i64(t, a, b);
            break;
        }
        TCGValueI32 f = tcg_temp_ebb_new_i32();
        tcg_gen_extrl_i64_i32(f, t);
        tcg_gen_setcondi_i32(TCG_COND_EQ, flags[0], f, 0);
        tcg_gen_mov_i64(d, t);
        tcg_temp_free_i32(f);
        tcg_temp_free_i64(t);
    }
    tcg_gen_exit_tb(nullptr, 0);
}

void BM_TranslateBlock(benchmark::State &state)
{
    setup();
    TCGThreadContext *s = tcg_ctx;
    int insns = (int)state.range(0);
    int64_t ops = 0;
    for (auto _ : state) {
        tcg_func_start(s);
        build_block(insns);
        int n = s->nb_ops;
        TranslatedBlock *tb = tcg_tb_alloc(s);
        if (!tb) {
            tcg_region_reset_all();
            tb = tcg_tb_alloc(s);
        }
        tb->insn_count = insns;
        tb->code_ptr = tcg_splitwx_to_rx(s->code_gen_ptr);
        int size = tcg_gen_code(s, tb, 0);
        if (size < 0) {
            tcg_region_reset_all();
            continue;
        }
        s->code_gen_ptr += size;
        ops += n;
    }
    // items_per_second divided by a million is IR ops per microsecond.
    state.SetItemsProcessed(ops);
}
BENCHMARK(BM_TranslateBlock)->Arg(8)->Arg(32)->Arg(128);

TranslatedBlock *translate(void (*body)(), uint64_t pc, uint64_t phys)
{
    TCGThreadContext *s = tcg_ctx;
    TranslatedBlock *tb = tcg_tb_alloc(s);
    if (!tb) {
        tb_flush__exclusive_or_serial();
        tb = tcg_tb_alloc(s);
    }
    tb->pc = pc;
    tb->size = 4;
    tb->insn_count = 1;
    tb->phys_page[0] = phys;
    tb->phys_page[1] = TB_PAGE_NONE;
    tb->code_ptr = tcg_splitwx_to_rx(s->code_gen_ptr);
    tcg_func_start(s);
    tcg_gen_insn_start(pc, 0, 0);
    body();
    tcg_gen_exit_tb(nullptr, 0);
    int n = tcg_gen_code(s, tb, pc);
    tb->code_size = n;
    s->code_gen_ptr += n;
    return tb;
}

// A hit in the vCPU's jump cache, as the execution loop looks up the next
// block.
void BM_BlockLookupHit(benchmark::State &state)
{
    setup();
    TranslatedBlock *tb = translate([] { tcg_gen_addi_i64(g[0], g[0], 1); }, 0x401000, 0x1000);
    tb_lock_page0(0x1000);
    tb = tb_link_page(tb);
    static TbJumpCache jc;
    TbCpuState key = {0x401000, 0, 0, 0};
    tb_lookup(&jc, &key, 0x1000, nullptr, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tb_lookup(&jc, &key, 0x1000, nullptr, nullptr));
    }
}
BENCHMARK(BM_BlockLookupHit);

// The hash-table path: the jump cache misses.
void BM_BlockLookupHashTable(benchmark::State &state)
{
    setup();
    TranslatedBlock *tb = translate([] { tcg_gen_addi_i64(g[1], g[1], 1); }, 0x402000, 0x2000);
    tb_lock_page0(0x2000);
    tb_link_page(tb);
    TbCpuState key = {0x402000, 0, 0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tb_htable_lookup(&key, 0x2000, nullptr, nullptr));
    }
}
BENCHMARK(BM_BlockLookupHashTable);

struct BenchCpu {
    SoftTlb tlb;
    uint32_t icount_decr;
    uint8_t io_permitted;
    uint8_t pad[11];
    State env;
};

alignas(4096) uint8_t guest_ram[4096];

bool bench_fill(void *env, uint64_t addr, int, int, int mmu_idx, bool, uintptr_t)
{
    uint64_t page = addr & TARGET_PAGE_MASK;
    SoftTlbEntry e = {page, page, page, (uint64_t)(uintptr_t)guest_ram - page};
    SoftTlbEntryFull f = {};
    f.page_size_log2 = TARGET_PAGE_BITS;
    tlb_install_entry(env_tlb(env), mmu_idx, addr, &e, &f);
    return true;
}

const TlbTargetHooks bench_hooks = {bench_fill, nullptr};

// Guest loads that hit the inline TLB lookup: 64 per block.
void BM_TlbHitLoad(benchmark::State &state)
{
    setup();
    tlb_target_hooks = &bench_hooks;
    static BenchCpu cpu;
    tlb_init(&cpu.tlb, nullptr);
    TranslatedBlock *tb = translate([] {
        TCGValueI64 addr = tcg_temp_new_i64();
        for (int i = 0; i < 64; i++) {
            tcg_gen_movi_i64(addr, 0x500000 + 8 * i);
            tcg_gen_yavo_ld_i64_int(g[i % 16], tcgv_i64_temp(addr), 0, GMO_64);
        }
    }, 0x403000, 0x3000);
    tcg_yavo_tb_exec(&cpu.env, tb->code_ptr);
    for (auto _ : state) {
        tcg_yavo_tb_exec(&cpu.env, tb->code_ptr);
    }
    // items_per_second: guest loads per second.
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_TlbHitLoad);

}  // namespace

BENCHMARK_MAIN();
