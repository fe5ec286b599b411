// Code generator throughput: IR ops per microsecond through the whole
// pipeline (emission of the ops, optimizer, liveness, register allocation
// and host code emission).
#include <benchmark/benchmark.h>

#include <stddef.h>
#include <stdint.h>

#include "tcg/tcg-internal.h"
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

}  // namespace

BENCHMARK_MAIN();
