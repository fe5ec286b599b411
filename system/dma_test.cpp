// DMA helpers: scatter-gather copies with residuals, fills, and aligned
// power-of-two masks.

#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <new>

#include <vector>

#include "system/dma.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/rcu.h"

namespace {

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
        drain_call_rcu();
    }
    MemoryRegion root_, ram_;
    GuestAddressSpace as_;
    uint8_t *host_;
};

TEST_F(Dma, ScatterGatherCopies)
{
    DmaScatterList sg;
    yavo_sglist_init(&sg, nullptr, 1, &as_);
    yavo_sglist_add(&sg, 0x100010, 4);
    yavo_sglist_add(&sg, 0x108000, 8);
    yavo_sglist_add(&sg, 0x100100, 4);
    EXPECT_EQ(sg.nsg, 3);
    EXPECT_EQ(sg.size, 16u);

    const char data[] = "abcdefghijklmnop";
    int64_t residual = -1;
    EXPECT_EQ(dma_buf_read((void *)data, 10, &residual, &sg, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(residual, 6);
    EXPECT_EQ(memcmp(host_ + 0x10, "abcd", 4), 0);
    EXPECT_EQ(memcmp(host_ + 0x8000, "efghij", 6), 0);
    EXPECT_EQ(host_[0x8006], 0);

    char back[16] = {};
    EXPECT_EQ(dma_buf_write(back, 100, &residual, &sg, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(residual, 0);
    EXPECT_EQ(memcmp(back, "abcdefghij", 10), 0);
    yavo_sglist_destroy(&sg);

    // An entry that points at nothing reports the error and the copy goes on.
    yavo_sglist_init(&sg, nullptr, 2, &as_);
    yavo_sglist_add(&sg, 0x200000, 4);
    yavo_sglist_add(&sg, 0x100200, 4);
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

// ---------------------------------------------------------------------------
// Block requests into guest memory, with a fake block layer whose requests
// the test completes.

namespace {

struct FakeRequest {
    BlockAIOCB common;
    int64_t offset;
    std::vector<size_t> pieces;
    BlockCompletionFunc *done;
    void *done_opaque;
    bool cancelled;
};

void fake_cancel(BlockAIOCB *acb)
{
    ((FakeRequest *)acb)->cancelled = true;
}

const AIOCBInfo fake_info = {fake_cancel, sizeof(FakeRequest)};

struct FakeBlock {
    std::vector<FakeRequest *> pending;
    std::vector<std::pair<int64_t, std::vector<size_t>>> seen;
};

BlockAIOCB *fake_io(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb, void *cb_opaque,
                    void *opaque)
{
    auto *blk = (FakeBlock *)opaque;
    auto *req = (FakeRequest *)yavo_aio_get(&fake_info, nullptr, nullptr, nullptr);
    new (&req->pieces) std::vector<size_t>();
    req->offset = offset;
    for (int i = 0; i < iov->niov; i++) {
        req->pieces.push_back(iov->iov[i].iov_len);
        memset(iov->iov[i].iov_base, 0x6b, iov->iov[i].iov_len);  // the "disk" data
    }
    req->done = cb;
    req->done_opaque = cb_opaque;
    blk->pending.push_back(req);
    blk->seen.push_back({offset, req->pieces});
    return &req->common;
}

// Completes the oldest pending request.
void finish(FakeBlock *blk, int ret)
{
    ASSERT_FALSE(blk->pending.empty());
    FakeRequest *req = blk->pending.front();
    blk->pending.erase(blk->pending.begin());
    BlockCompletionFunc *cb = req->done;
    void *opaque = req->done_opaque;
    req->pieces.~vector();
    yavo_aio_unref(req);
    cb(opaque, ret);
}

struct Outcome {
    int calls = 0;
    int ret = 1;
};

void record(void *opaque, int ret)
{
    auto *o = (Outcome *)opaque;
    o->calls++;
    o->ret = ret;
}

uint64_t mmio_read(void *, hwaddr, unsigned)
{
    return 0;
}

void mmio_write(void *, hwaddr, uint64_t, unsigned)
{
}

const MemoryRegionAccessOps mmio_ops = {
    .read = mmio_read,
    .write = mmio_write,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

class DmaBlock : public Dma {
protected:
    void SetUp() override
    {
        Dma::SetUp();
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        memory_region_init_io(&mmio_, nullptr, &mmio_ops, nullptr, "dma-mmio", 0x10000);
        memory_region_add_subregion(&root_, 0x200000, &mmio_);
    }
    void TearDown() override
    {
        memory_region_del_subregion(&root_, &mmio_);
        object_unref(OBJECT(&mmio_));
        Dma::TearDown();
    }
    MemoryRegion mmio_;
    FakeBlock blk_;
    Outcome out_;
};

TEST_F(DmaBlock, AdjacentRamEntriesMakeOneRequest)
{
    DmaScatterList sg;
    yavo_sglist_init(&sg, nullptr, 2, &as_);
    yavo_sglist_add(&sg, 0x100000, 0x800);
    yavo_sglist_add(&sg, 0x100800, 0x800);
    BlockAIOCB *acb = dma_blk_io(&sg, 0x10000, 512, fake_io, &blk_, record, &out_,
                                 DMA_DIRECTION_FROM_DEVICE);
    ASSERT_NE(acb, nullptr);
    ASSERT_EQ(blk_.seen.size(), 1u);
    EXPECT_EQ(blk_.seen[0].first, 0x10000);
    EXPECT_EQ(blk_.seen[0].second, (std::vector<size_t>{0x800, 0x800}));
    EXPECT_EQ(host_[0xfff], 0x6b);
    finish(&blk_, 0);
    EXPECT_EQ(out_.calls, 1);
    EXPECT_EQ(out_.ret, 0);
    yavo_sglist_destroy(&sg);
}

TEST_F(DmaBlock, EmptyEntriesAreSkipped)
{
    DmaScatterList sg;
    yavo_sglist_init(&sg, nullptr, 3, &as_);
    yavo_sglist_add(&sg, 0x100000, 0);
    yavo_sglist_add(&sg, 0x100000, 0x200);
    yavo_sglist_add(&sg, 0x300000, 0);
    dma_blk_io(&sg, 0, 512, fake_io, &blk_, record, &out_, DMA_DIRECTION_FROM_DEVICE);
    ASSERT_EQ(blk_.seen.size(), 1u);
    EXPECT_EQ(blk_.seen[0].second, (std::vector<size_t>{0x200}));
    EXPECT_EQ(as_.map_client_list, nullptr);
    finish(&blk_, 0);
    EXPECT_EQ(out_.calls, 1);
    EXPECT_EQ(out_.ret, 0);
    yavo_sglist_destroy(&sg);

    // Only empty entries: the request completes at once.
    Outcome empty;
    yavo_sglist_init(&sg, nullptr, 1, &as_);
    yavo_sglist_add(&sg, 0x100000, 0);
    EXPECT_EQ(dma_blk_io(&sg, 0, 512, fake_io, &blk_, record, &empty, DMA_DIRECTION_TO_DEVICE),
              nullptr);
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.ret, 0);
    EXPECT_EQ(as_.map_client_list, nullptr);
    yavo_sglist_destroy(&sg);
}

TEST_F(DmaBlock, RequestsCoverWholeAlignmentUnits)
{
    DmaScatterList sg;
    yavo_sglist_init(&sg, nullptr, 2, &as_);
    yavo_sglist_add(&sg, 0x100000, 0x1000);
    yavo_sglist_add(&sg, 0x101000, 1);
    dma_blk_io(&sg, 0, 512, fake_io, &blk_, record, &out_, DMA_DIRECTION_FROM_DEVICE);
    ASSERT_EQ(blk_.seen.size(), 1u);
    EXPECT_EQ(blk_.seen[0].second, (std::vector<size_t>{0x1000}));
    finish(&blk_, 0);
    EXPECT_EQ(out_.calls, 1);
    EXPECT_EQ(host_[0x1000], 0);  // the discarded byte is not transferred
    yavo_sglist_destroy(&sg);

    // A discarded piece that was bounced gives its bounce space back.
    yavo_sglist_init(&sg, nullptr, 2, &as_);
    yavo_sglist_add(&sg, 0x100000, 0x200);
    yavo_sglist_add(&sg, 0x200000, 0x10);
    Outcome second;
    dma_blk_io(&sg, 0, 512, fake_io, &blk_, record, &second, DMA_DIRECTION_TO_DEVICE);
    EXPECT_EQ(blk_.seen.back().second, (std::vector<size_t>{0x200}));
    EXPECT_EQ(as_.bounce_buffer_size, 0u);
    finish(&blk_, 0);
    EXPECT_EQ(second.calls, 1);
    yavo_sglist_destroy(&sg);
}

TEST_F(DmaBlock, MmioBeyondTheBounceBudgetTakesSeveralRequests)
{
    DmaScatterList sg;
    yavo_sglist_init(&sg, nullptr, 1, &as_);
    yavo_sglist_add(&sg, 0x200000, 0x2000);
    dma_blk_io(&sg, 0, 512, fake_io, &blk_, record, &out_, DMA_DIRECTION_TO_DEVICE);
    ASSERT_EQ(blk_.seen.size(), 1u);
    EXPECT_EQ(blk_.seen[0].second, (std::vector<size_t>{0x1000}));
    finish(&blk_, 0);
    ASSERT_EQ(blk_.seen.size(), 2u);
    EXPECT_EQ(blk_.seen[1].first, 0x1000);
    finish(&blk_, 0);
    EXPECT_EQ(out_.calls, 1);
    EXPECT_EQ(out_.ret, 0);
    EXPECT_EQ(as_.bounce_buffer_size, 0u);
    yavo_sglist_destroy(&sg);
}

TEST_F(DmaBlock, WaitsForBounceSpaceAndCanBeCancelledThere)
{
    hwaddr len = 0x1000;
    void *other = address_space_map(&as_, 0x208000, &len, false, MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(other, nullptr);
    DmaScatterList sg;
    yavo_sglist_init(&sg, nullptr, 1, &as_);
    yavo_sglist_add(&sg, 0x200000, 0x200);
    BlockAIOCB *acb = dma_blk_io(&sg, 0, 512, fake_io, &blk_, record, &out_,
                                 DMA_DIRECTION_TO_DEVICE);
    ASSERT_NE(acb, nullptr);
    EXPECT_TRUE(blk_.seen.empty());
    EXPECT_NE(as_.map_client_list, nullptr);
    dma_aio_cancel(acb);
    EXPECT_EQ(out_.calls, 1);
    EXPECT_EQ(out_.ret, -ECANCELED);
    EXPECT_EQ(as_.map_client_list, nullptr);

    // A waiting request resumes once the other mapping is released.
    Outcome resumed;
    dma_blk_io(&sg, 0, 512, fake_io, &blk_, record, &resumed, DMA_DIRECTION_TO_DEVICE);
    EXPECT_TRUE(blk_.seen.empty());
    address_space_unmap(&as_, other, len, false, 0);
    while (blk_.seen.empty()) {
        aio_poll(yavo_get_aio_context(), true);
    }
    finish(&blk_, -EIO);
    EXPECT_EQ(resumed.calls, 1);
    EXPECT_EQ(resumed.ret, -EIO);
    EXPECT_EQ(as_.bounce_buffer_size, 0u);
    yavo_sglist_destroy(&sg);
}

}  // namespace
