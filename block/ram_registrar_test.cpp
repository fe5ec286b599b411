// Buffer registration through a backend's node tree, and the RAM
// registrar following RAM blocks as they come and go.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block-ram-registrar.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// What the test drivers were told, and the one range a node refuses.
std::vector<std::string> events;
std::string refusing_node;
void *refused_host;

std::string entry(const char *what, BlockDriverState *bs, void *host, size_t size)
{
    return std::string(what) + " " + bs->node_name + " " +
           std::to_string((uintptr_t)host & 0xffff) + " " + std::to_string(size);
}

bool test_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp)
{
    if (refusing_node == bs->node_name && host == refused_host) {
        error_setg(errp, "Node %s cannot register this memory", bs->node_name);
        events.push_back(entry("refuse", bs, host, size));
        return false;
    }
    events.push_back(entry("reg", bs, host, size));
    return true;
}

void test_unregister_buf(BlockDriverState *bs, void *host, size_t size)
{
    events.push_back(entry("unreg", bs, host, size));
}

int test_open(BlockDriverState *, YDict *, int, Error **)
{
    return 0;
}

void test_close(BlockDriverState *) {}

int64_t test_getlength(BlockDriverState *)
{
    return 1 << 20;
}

// A format over a leaf, both of which take registrations.
const BlockNodeDriver regtest_format = {
    .format_name = "regtest-format",
    .instance_size = 1,
    .is_format = true,
    .bdrv_open = test_open,
    .bdrv_close = test_close,
    .bdrv_co_getlength = test_getlength,
    .bdrv_register_buf = test_register_buf,
    .bdrv_unregister_buf = test_unregister_buf,
};

const BlockNodeDriver regtest_leaf = {
    .format_name = "regtest-leaf",
    .instance_size = 1,
    .bdrv_open = test_open,
    .bdrv_close = test_close,
    .bdrv_co_getlength = test_getlength,
    .bdrv_register_buf = test_register_buf,
    .bdrv_unregister_buf = test_unregister_buf,
};

class RamRegistrarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        static bool registered;
        if (!registered) {
            bdrv_register(&regtest_format);
            bdrv_register(&regtest_leaf);
            registered = true;
        }
        if (!bql_locked()) {
            bql_lock();
            took_bql_ = true;
        }
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "regtest-format");
        ydict_put_str(o, "node-name", "top");
        ydict_put_str(o, "file.driver", "regtest-leaf");
        ydict_put_str(o, "file.node-name", "leaf");
        blk_ = blk_new_open(nullptr, o, 0, &error_abort);
        events.clear();
        refusing_node.clear();
        refused_host = nullptr;
    }
    void TearDown() override
    {
        blk_unref(blk_);
        if (took_bql_) {
            bql_unlock();
        }
    }

    // Host addresses of test RAM blocks.
    void *host(int i) { return &ram_[i * 0x100]; }

    BlockBackend *blk_ = nullptr;
    bool took_bql_ = false;
    alignas(4096) char ram_[0x1000];
};

TEST_F(RamRegistrarTest, RegistrationWalksTheTreeAndUndoesARefusal)
{
    ASSERT_TRUE(blk_register_buf(blk_, host(1), 4096, &error_abort));
    blk_unregister_buf(blk_, host(1), 4096);
    std::vector<std::string> want = {
        entry("reg", blk_bs(blk_), host(1), 4096),
        "reg leaf " + std::to_string((uintptr_t)host(1) & 0xffff) + " 4096",
        entry("unreg", blk_bs(blk_), host(1), 4096),
        "unreg leaf " + std::to_string((uintptr_t)host(1) & 0xffff) + " 4096",
    };
    EXPECT_EQ(events, want);

    // The leaf refuses: the format that took the range is told again.
    events.clear();
    refusing_node = "leaf";
    refused_host = host(2);
    Error *err = nullptr;
    EXPECT_FALSE(blk_register_buf(blk_, host(2), 8192, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Node leaf cannot register this memory");
    error_free(err);
    std::string h2 = std::to_string((uintptr_t)host(2) & 0xffff);
    want = {"reg top " + h2 + " 8192", "refuse leaf " + h2 + " 8192", "unreg top " + h2 + " 8192"};
    EXPECT_EQ(events, want);

    // The format itself refuses: the leaf never hears of it.
    events.clear();
    refusing_node = "top";
    EXPECT_FALSE(blk_register_buf(blk_, host(2), 8192, nullptr));
    want = {"refuse top " + h2 + " 8192"};
    EXPECT_EQ(events, want);

    // A backend without a medium has nothing to register with.
    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    EXPECT_TRUE(blk_register_buf(empty, host(3), 4096, &error_abort));
    blk_unregister_buf(empty, host(3), 4096);
    blk_unref(empty);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(RamRegistrarTest, RegistrarFollowsRamBlocksUntilTheFirstRefusal)
{
    BlockRAMRegistrar r;
    blk_ram_registrar_init(&r, blk_);
    EXPECT_TRUE(r.ok);
    auto h = [&](int i) { return std::to_string((uintptr_t)host(i) & 0xffff); };

    // Blocks are registered over their maximum size, both ways.
    ram_block_notify_add(host(1), 4096, 16384);
    ram_block_notify_resize(host(1), 4096, 12288);
    ram_block_notify_remove(host(1), 12288, 16384);
    std::vector<std::string> want = {"reg top " + h(1) + " 16384", "reg leaf " + h(1) + " 16384",
                                     "unreg top " + h(1) + " 16384",
                                     "unreg leaf " + h(1) + " 16384"};
    EXPECT_EQ(events, want);

    // The first refusal stops the registrar: later blocks are not tried.
    events.clear();
    refusing_node = "leaf";
    refused_host = host(2);
    ram_block_notify_add(host(2), 4096, 4096);
    EXPECT_FALSE(r.ok);
    ram_block_notify_add(host(3), 4096, 4096);
    ram_block_notify_remove(host(3), 4096, 4096);
    want = {"reg top " + h(2) + " 4096", "refuse leaf " + h(2) + " 4096",
            "unreg top " + h(2) + " 4096"};
    EXPECT_EQ(events, want);
    // The notifier is gone already; destroying does not remove it again.
    blk_ram_registrar_destroy(&r);
    EXPECT_FALSE(r.ok);

    // A registrar destroyed normally hears of nothing afterwards.
    events.clear();
    refusing_node.clear();
    BlockRAMRegistrar r2;
    blk_ram_registrar_init(&r2, blk_);
    blk_ram_registrar_destroy(&r2);
    ram_block_notify_add(host(4), 4096, 4096);
    EXPECT_TRUE(events.empty());
}

}  // namespace
