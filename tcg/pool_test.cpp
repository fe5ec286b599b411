// The translation's pool: allocations inside the current chunk and those
// that move to the next chunk or get a large block of their own are all
// 8-byte aligned and disjoint, and the chunks serve the next translation.
// Op records and block-local values drawn from it look the same whichever
// way they were obtained.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

#include "tcg/tcg_test_util.h"

namespace {

struct Block {
    uint8_t *p;
    size_t size;
};

TEST(TcgPool, AllocationsAreAlignedAndDisjointAcrossChunks)
{
    tcgtest::harness();
    TCGThreadContext *s = tcg_ctx;
    // Small sizes that fill a chunk unevenly, one that leaves no room, one
    // that fits exactly, and sizes above a chunk.
    const size_t sizes[] = {1, 7, 8, 24, 56, 200, TCG_POOL_CHUNK_SIZE - 8, TCG_POOL_CHUNK_SIZE,
                            TCG_POOL_CHUNK_SIZE + 1, 3 * TCG_POOL_CHUNK_SIZE, 40, 3};
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        tcg_func_start(s);
        std::vector<Block> blocks;
        for (int rep = 0; rep < 40; rep++) {
            for (size_t size : sizes) {
                uint8_t *p = (uint8_t *)tcg_malloc(size);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ((uintptr_t)p % 8, 0u);
                memset(p, (int)(blocks.size() & 0xff), size);
                blocks.push_back({p, size});
            }
        }
        for (size_t i = 0; i < blocks.size(); i++) {
            const Block &b = blocks[i];
            for (size_t k = 0; k < b.size; k++) {
                ASSERT_EQ(b.p[k], (uint8_t)(i & 0xff)) << "block " << i << " overwritten at " << k;
            }
        }
    }
}

struct Emitted {
    TCGOpRecord *op;
    unsigned opc, nargs;
};

// Appended while the chunk has room, when the chunk is full, in place of a
// removed op, and in front of a given op: every record starts with the
// same header on pool memory left dirty by the translation before, and
// the list holds them in order.
TEST(TcgPool, OpRecordsAreTheSameWhereverTheyComeFrom)
{
    tcgtest::harness();
    TCGThreadContext *s = tcg_ctx;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        tcg_func_start(s);
        std::vector<Emitted> order;
        auto check_header = [](const Emitted &e) {
            EXPECT_EQ(e.op->opc, e.opc);
            EXPECT_GE(e.op->nargs, e.nargs);
            EXPECT_GE(e.op->nargs, 4u);
            EXPECT_EQ(e.op->param1, 0);
            EXPECT_EQ(e.op->param2, 0);
            EXPECT_EQ(e.op->life, 0u);
            EXPECT_EQ(e.op->output_pref[0], 0u);
            EXPECT_EQ(e.op->output_pref[1], 0u);
        };
        for (int i = 0; i < 400; i++) {
            unsigned nargs = 1 + i % 7;
            unsigned opc = i % 2 ? INDEX_op_add : INDEX_op_xor;
            if (i % 50 == 17) {
                // Leave the chunk with less room than a record needs.
                size_t left = (size_t)(s->pool_end - s->pool_cur);
                if (left > 8) {
                    tcg_malloc(left - 8);
                }
            }
            if (i % 60 == 31 && order.size() > 4) {
                // A removed op waits for reuse; the next record may take it.
                TCGOpRecord *victim = order[order.size() - 3].op;
                victim->param1 = victim->param2 = 0xff;
                victim->life = ~0u;
                victim->output_pref[0] = victim->output_pref[1] = ~0u;
                tcg_op_remove(s, victim);
                order.erase(order.end() - 3);
            }
            Emitted e{nullptr, opc, nargs};
            if (i % 40 == 9 && order.size() > 2) {
                size_t at = order.size() / 2;
                s->emit_before_op = order[at].op;
                e.op = tcg_emit_op((TCGOpcode)opc, nargs);
                s->emit_before_op = nullptr;
                order.insert(order.begin() + (long)at, e);
            } else {
                e.op = tcg_emit_op((TCGOpcode)opc, nargs);
                order.push_back(e);
            }
            check_header(e);
            for (unsigned k = 0; k < e.op->nargs; k++) {
                e.op->args[k] = ~0ull;
            }
        }
        ASSERT_EQ((size_t)s->nb_ops, order.size());
        TCGOpRecord *prev = nullptr;
        size_t n = 0;
        for (TCGOpRecord *op = s->ops_head; op; prev = op, op = op->next, n++) {
            ASSERT_LT(n, order.size());
            ASSERT_EQ(op, order[n].op) << "at " << n;
            ASSERT_EQ(op->prev, prev);
            check_header(order[n]);
        }
        EXPECT_EQ(n, order.size());
        EXPECT_EQ(s->ops_tail, prev);
        // Leave the records dirty for the next round.
        for (TCGOpRecord *op = s->ops_head; op; op = op->next) {
            op->param1 = op->param2 = 0xff;
            op->life = ~0u;
            op->output_pref[0] = op->output_pref[1] = ~0u;
        }
    }
    tcg_func_start(s);
}

// Freed block-local values come back lowest slot first and only for their
// own type, across the words of the free maps; the next translation starts
// with none of them.
TEST(TcgPool, FreedBlockValuesAreReusedLowestFirstAndForgotten)
{
    tcgtest::harness();
    TCGThreadContext *s = tcg_ctx;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        tcg_func_start(s);
        std::vector<TCGValueI64> v64;
        std::vector<TCGValueI32> v32;
        for (int i = 0; i < 200; i++) {
            v64.push_back(tcg_temp_ebb_new_i64());
            if (i % 8 == 0) {
                v32.push_back(tcg_temp_ebb_new_i32());
            }
        }
        std::set<size_t> free64, free32;
        for (size_t i = round; i < v64.size(); i += 3 + round) {
            free64.insert(temp_idx(tcgv_i64_temp(v64[i])));
            tcg_temp_free_i64(v64[i]);
        }
        for (size_t i = 1; i < v32.size(); i += 2) {
            free32.insert(temp_idx(tcgv_i32_temp(v32[i])));
            tcg_temp_free_i32(v32[i]);
        }
        // Alternate the types; when a type's freed slots run out a fresh
        // slot follows the last one made.
        for (int i = 0; i < 120; i++) {
            if (i % 3 == 2) {
                size_t fresh = (size_t)s->nb_temps;
                size_t got = temp_idx(tcgv_i32_temp(tcg_temp_ebb_new_i32()));
                size_t want = free32.empty() ? fresh : *free32.begin();
                ASSERT_EQ(got, want) << "i32 pick " << i;
                free32.erase(want);
            } else {
                size_t fresh = (size_t)s->nb_temps;
                size_t got = temp_idx(tcgv_i64_temp(tcg_temp_ebb_new_i64()));
                size_t want = free64.empty() ? fresh : *free64.begin();
                ASSERT_EQ(got, want) << "i64 pick " << i;
                free64.erase(want);
            }
        }
        // Free a few more so the next translation has something to forget.
        tcg_temp_free_i64(v64[0]);
        tcg_temp_free_i32(v32[0]);
        tcg_func_start(s);
        size_t fresh = (size_t)s->nb_temps;
        EXPECT_EQ(fresh, (size_t)s->nb_globals);
        EXPECT_EQ(temp_idx(tcgv_i64_temp(tcg_temp_ebb_new_i64())), fresh);
        EXPECT_EQ(temp_idx(tcgv_i32_temp(tcg_temp_ebb_new_i32())), fresh + 1);
    }
    tcg_func_start(s);
}

}  // namespace
