// DMA helpers: scatter-gather copies with residuals, fills, and aligned
// power-of-two masks.

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "system/dma.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"

namespace {

// Checks the mask arithmetic on a table of ranges, and the copies and fills against real guest
// RAM. The fixture maps one RAM region into an otherwise empty address space and keeps the host
// pointer to it, so a test can act through guest addresses and then inspect the bytes directly.
// Setup takes the big lock and teardown gives it back, so each fixture test body runs with it
// held.
TEST(DmaMask, AlignedPowerOfTwoBlocks)
{
    struct Case {
        uint64_t start, end;
        int bits;
        uint64_t mask;
    } cases[] = {
        {0x1000, 0x1fff, 64, 0xfff},
        {0x1000, 0x4fff, 64, 0xfff},
        {0, 0x2fff, 64, 0x1fff},
        {0, UINT64_MAX, 64, UINT64_MAX},
        {0, 0xffffffff, 32, 0xffffffff},
        {0x3000, 0x3fff, 12, 0xfff},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dma_aligned_pow2_mask(c.start, c.end, c.bits), c.mask)
            << std::hex << c.start << ".." << c.end;
    }
}

class Dma : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        memory_region_init(&root_, nullptr, "root", UINT64_MAX);
        memory_region_init_ram(&ram_, nullptr, "ram", 0x10000, &error_abort);
        // RAM covers guest 0x100000 to 0x10ffff, so guest address 0x100000 + x is host_[x] and
        // anything outside is unmapped.
        memory_region_add_subregion(&root_, 0x100000, &ram_);
        address_space_init(&as_, &root_, "dma");
        host_ = (uint8_t *)memory_region_get_ram_ptr(&ram_);
    }
    void TearDown() override
    {
        address_space_destroy(&as_);
        memory_region_del_subregion(&root_, &ram_);
        object_unref(OBJECT(&ram_));
        object_unref(OBJECT(&root_));
        bql_unlock();
        // Callbacks still queued must finish before the fixture goes, since it embeds the regions
        // and the address space.
        drain_call_rcu();
    }
    MemoryRegion root_, ram_;
    GuestAddressSpace as_;
    uint8_t *host_;
};

TEST_F(Dma, ScatterGatherCopies)
{
    DmaScatterList sg;
    // Room for one entry only, so the second add has to grow the array.
    yavo_sglist_init(&sg, nullptr, 1, &as_);
    yavo_sglist_add(&sg, 0x100010, 4);
    yavo_sglist_add(&sg, 0x108000, 8);
    yavo_sglist_add(&sg, 0x100100, 4);
    EXPECT_EQ(sg.nsg, 3);
    EXPECT_EQ(sg.size, 16u);

    const char data[] = "abcdefghijklmnop";
    int64_t residual = -1;
    // Ten bytes fill the first entry and six of the eight in the second; the third stays
    // untouched, leaving 16 - 10 = 6.
    EXPECT_EQ(dma_buf_read((void *)data, 10, &residual, &sg, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(residual, 6);
    EXPECT_EQ(memcmp(host_ + 0x10, "abcd", 4), 0);
    EXPECT_EQ(memcmp(host_ + 0x8000, "efghij", 6), 0);
    EXPECT_EQ(host_[0x8006], 0);

    char back[16] = {};
    // The length of 100 is cut to the list's 16 bytes, which is what back can hold.
    EXPECT_EQ(dma_buf_write(back, 100, &residual, &sg, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(residual, 0);
    EXPECT_EQ(memcmp(back, "abcdefghij", 10), 0);
    yavo_sglist_destroy(&sg);

    // An entry that points at nothing reports the error and the copy goes on.
    yavo_sglist_init(&sg, nullptr, 2, &as_);
    yavo_sglist_add(&sg, 0x200000, 4);
    yavo_sglist_add(&sg, 0x100200, 4);
    // The buffer position moves past the failed entry too, so the second one receives "efgh", not
    // "abcd".
    EXPECT_EQ(dma_buf_read((void *)data, 8, nullptr, &sg, MEMTXATTRS_UNSPECIFIED),
              MEMTX_DECODE_ERROR);
    EXPECT_EQ(memcmp(host_ + 0x200, "efgh", 4), 0);
    yavo_sglist_destroy(&sg);

    EXPECT_EQ(dma_memory_set(&as_, 0x100300, 0x7e, 0x1000, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(host_[0x300], 0x7e);
    EXPECT_EQ(host_[0x12ff], 0x7e);
    EXPECT_EQ(host_[0x1300], 0);
}

}  // namespace
