// A qcow2 image keeps at most four compressions on the worker pool: a fifth
// concurrent compressed write waits for a slot until one of the four ends.
#include <semaphore.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "block/qcow2.h"
#include "util/thread-pool.h"

namespace {

// A pool job that holds its thread until the test lets it go.
struct PoolBlocker {
    sem_t started, release;
    bool done = false;
    PoolBlocker()
    {
        sem_init(&started, 0, 0);
        sem_init(&release, 0, 0);
    }
    ~PoolBlocker()
    {
        sem_destroy(&started);
        sem_destroy(&release);
    }
    static int run(void *opaque)
    {
        PoolBlocker *b = (PoolBlocker *)opaque;
        sem_post(&b->started);
        while (sem_wait(&b->release) < 0) {
        }
        return 0;
    }
    static void finished(void *opaque, int) { ((PoolBlocker *)opaque)->done = true; }
};

struct CompressedWrite {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> data;
    int ret = 1;
    bool done = false;
};

class Qcow2CompressSlotsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-q2slots-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        // Back to the context's usual pool size.
        aio_context_set_thread_pool_params(yavo_get_aio_context(), 0, THREAD_POOL_MAX_THREADS_DEFAULT,
                                           &error_abort);
        remove_scratch_dir(dir_);
    }
    char *dir_ = nullptr;
};

TEST_F(Qcow2CompressSlotsTest, FifthCompressionWaitsForOneOfFourToEnd)
{
    const int64_t C = 65536;
    std::string file = std::string(dir_) + "/c.qcow2";
    create_qcow2_image(file, 8 * C);
    BlockBackend *blk = open_image_over_file(file, true, &error_abort);
    ASSERT_NE(blk, nullptr);
    Qcow2State *s = (Qcow2State *)blk_bs(blk)->opaque;
    AioContext *ctx = yavo_get_aio_context();

    // One pool thread, held: whatever reaches the pool queues behind it.
    aio_context_set_thread_pool_params(ctx, 0, 1, &error_abort);
    PoolBlocker hold;
    thread_pool_submit_aio(PoolBlocker::run, &hold, PoolBlocker::finished, &hold);
    while (sem_wait(&hold.started) < 0) {
    }

    std::vector<CompressedWrite> w(5);
    for (int i = 0; i < 5; i++) {
        w[i].blk = blk;
        w[i].offset = i * C;
        w[i].data.assign(C, (uint8_t)(0x21 + i));
        for (int64_t j = 0; j < C; j += 4096) {
            w[i].data[j] = (uint8_t)j;  // compressible, yet not one byte repeated
        }
        Coroutine *co = yavo_coroutine_create(
            [](void *o) {
                CompressedWrite *x = (CompressedWrite *)o;
                x->ret = blk_co_pwrite_compressed(x->blk, x->offset, (int64_t)x->data.size(), x->data.data());
                x->done = true;
            },
            &w[i]);
        yavo_coroutine_enter(co);
    }
    while (aio_poll(ctx, false)) {
    }
    // Four hold a slot with their job queued on the pool; the fifth waits
    // in the image for a slot and has put nothing on the pool.
    EXPECT_EQ(s->nb_threads, 4);
    EXPECT_FALSE(yavo_co_queue_empty(&s->thread_task_queue));
    for (const CompressedWrite &x : w) {
        EXPECT_FALSE(x.done);
    }

    sem_post(&hold.release);
    ASSERT_TRUE(test_poll_until(ctx, [&] {
        for (const CompressedWrite &x : w) {
            if (x.done) {
                return true;
            }
        }
        return false;
    }));
    // A write has ended, so its compression gave up its slot: the fifth
    // has one now.
    EXPECT_TRUE(yavo_co_queue_empty(&s->thread_task_queue));

    ASSERT_TRUE(test_poll_until(ctx, [&] {
        for (const CompressedWrite &x : w) {
            if (!x.done) {
                return false;
            }
        }
        return hold.done;
    }));
    EXPECT_EQ(s->nb_threads, 0);
    for (const CompressedWrite &x : w) {
        EXPECT_EQ(x.ret, 0);
    }
    blk_unref(blk);

    // Read back from a fresh open: every cluster as written.
    blk = open_image_over_file(file, false, &error_abort);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> got(C);
    for (const CompressedWrite &x : w) {
        ASSERT_EQ(blk_pread(blk, x.offset, C, got.data()), 0);
        EXPECT_EQ(got, x.data) << "cluster at " << x.offset;
    }
    blk_unref(blk);
    // Stored compressed: five clusters in far less than five clusters.
    EXPECT_LT(read_file_bytes(file).size(), (size_t)(4 * C + 5 * C / 2));
}

}  // namespace
