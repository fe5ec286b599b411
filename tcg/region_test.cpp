// Code buffer: sizing, regions, the two views of one memfd, and running
// out of room.
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "tcg/tcg_test_util.h"

using namespace tcgtest;

TEST(TcgRegion, BufferSizeIsClampedAndRegionsFollowTheThreadCount)
{
    EXPECT_EQ(tcg_buffer_size_for(512u << 10), 1u << 20);
    EXPECT_EQ(tcg_buffer_size_for(4ull << 30), 2ull << 30);
    EXPECT_EQ(tcg_buffer_size_for(64u << 20), 64u << 20);
    size_t dflt = tcg_buffer_size_for(0);
    EXPECT_GE(dflt, 1u << 20);
    EXPECT_LE(dflt, 1u << 30);
    EXPECT_EQ(tcg_region_count_for(1u << 30, 1), 1u);
    EXPECT_EQ(tcg_region_count_for(1u << 30, 4), 32u);
    EXPECT_EQ(tcg_region_count_for(8u << 20, 8), 8u);
}

// Permissions of the mapping that holds ADDR, from /proc/self/maps.
static std::string perms_of(const void *addr)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t a = (uintptr_t)addr;
    while (std::getline(maps, line)) {
        unsigned long lo, hi;
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) {
            return perms;
        }
    }
    return "";
}

TEST(TcgRegion, NoPageIsWritableAndExecutable)
{
    harness();
    uint8_t *rw;
    const uint8_t *rx;
    size_t size;
    tcg_code_gen_buffer_views(&rw, &rx, &size);
    ASSERT_NE(tcg_splitwx_diff, 0);
    EXPECT_EQ((const uint8_t *)rw + tcg_splitwx_diff, rx);
    std::string w = perms_of(rw), x = perms_of(rx);
    EXPECT_EQ(w.substr(0, 3), "rw-");
    EXPECT_EQ(x.substr(0, 3), "r-x");
    // Every mapping of the process: none is both writable and executable.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        char perms[5] = {};
        unsigned long lo, hi;
        if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3) {
            EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
        }
    }
    // Code written through one view is what the other view executes.
    Compiled c = compile([&] {
        tcg_gen_insn_start(0, 0, 0);
        tcg_gen_movi_i64(harness().g64[0], 77);
        tcg_gen_exit_tb(nullptr, 0);
    });
    EXPECT_EQ(0, memcmp(c.code, (const uint8_t *)c.code - tcg_splitwx_diff, c.size));
}

TEST(TcgRegion, BlocksAreFoundFromTheirHostCode)
{
    Compiled a = compile([&] {
        tcg_gen_insn_start(0, 0, 0);
        tcg_gen_movi_i64(harness().g64[0], 1);
        tcg_gen_exit_tb(nullptr, 0);
    });
    a.tb->code_size = a.size;
    tcg_tb_insert(a.tb);
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)a.code), a.tb);
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)a.code + a.size - 1), a.tb);
    // One past the code (its unwind data) belongs to no block.
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)a.code + a.size), nullptr);
    tcg_tb_remove(a.tb);
    EXPECT_EQ(tcg_tb_lookup((uintptr_t)a.code), nullptr);
}

// Filling the whole buffer: allocation or emission reports the buffer full,
// never writes past a region; after a reset the same function translates
// and runs again.
TEST(TcgRegion, ExhaustionIsReportedAndARetranslationRuns)
{
    Harness &h = harness();
    TCGThreadContext *s = tcg_ctx;
    uint8_t *rw;
    const uint8_t *rx;
    size_t size;
    tcg_code_gen_buffer_views(&rw, &rx, &size);
    auto body = [&] {
        tcg_gen_insn_start(0, 0, 0);
        for (int i = 0; i < 400; i++) {
            tcg_gen_addi_i64(h.g64[i % 8], h.g64[(i + 1) % 8], i + 1);
        }
        tcg_gen_exit_tb(nullptr, 0);
    };
    bool full = false;
    for (int n = 0; n < 100000 && !full; n++) {
        tcg_func_start(s);
        body();
        TranslatedBlock *tb = tcg_tb_alloc(s);
        if (!tb) {
            full = true;
            break;
        }
        tb->insn_count = 1;
        tb->code_ptr = tcg_splitwx_to_rx(s->code_gen_ptr);
        int r = tcg_gen_code(s, tb, 0);
        if (r == -1) {
            full = true;
            break;
        }
        ASSERT_GT(r, 0);
        ASSERT_LE(s->code_gen_ptr + r, rw + size);
        s->code_gen_ptr += r;
    }
    ASSERT_TRUE(full);
    EXPECT_LE(s->code_gen_ptr, rw + size);
    tcg_region_reset_all();
    Program prog;
    Compiled c = compile(body, true, &prog);
    ASSERT_NE(c.code, nullptr);
    Env want{}, got{};
    interpret(prog, &want);
    run(c, &got);
    EXPECT_EQ(0, memcmp(want.g64, got.g64, sizeof(want.g64)));
}

// A block whose code passes 65535 bytes is refused with -2 (retried with
// fewer instructions), even with room in the region.
TEST(TcgRegion, BlockTooLargeIsRefused)
{
    Harness &h = harness();
    TCGThreadContext *s = tcg_ctx;
    tcg_region_reset_all();
    tcg_func_start(s);
    tcg_gen_insn_start(0, 0, 0);
    for (int i = 0; i < 12000; i++) {
        tcg_gen_muli_i64(h.g64[i % 8], h.g64[(i + 3) % 8], 1000003);
    }
    tcg_gen_exit_tb(nullptr, 0);
    TranslatedBlock *tb = tcg_tb_alloc(s);
    ASSERT_NE(tb, nullptr);
    tb->insn_count = 1;
    tb->code_ptr = tcg_splitwx_to_rx(s->code_gen_ptr);
    EXPECT_EQ(tcg_gen_code(s, tb, 0), -2);
}

// The 513th value slot of a translation leaves through the overflow jump
// buffer with -2, even when it is a constant.
TEST(TcgRegion, ValueSlotExhaustionJumpsWithMinusTwo)
{
    harness();
    TCGThreadContext *s = tcg_ctx;
    tcg_func_start(s);
    sigjmp_buf jb;
    s->jmp_trans = &jb;
    int made = 0;
    int r = sigsetjmp(jb, 0);
    if (r == 0) {
        for (int i = 0; i < TCG_MAX_TEMPS; i++) {
            tcg_constant_i64(0x1000 + i);
            made++;
        }
    }
    s->jmp_trans = nullptr;
    EXPECT_EQ(r, -2);
    EXPECT_EQ(made + s->nb_globals, TCG_MAX_TEMPS);
    tcg_func_start(s);
}
