// The translation's pool: allocations inside the current chunk and those
// that move to the next chunk or get a large block of their own are all
// 8-byte aligned and disjoint, and the chunks serve the next translation.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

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

}  // namespace
