// Backing chains changed as a whole: frozen links and the changes they
// refuse, node replacement, filters put in and taken out, intermediate
// images dropped, replacement checks and children of drivers.
#include <errno.h>
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "block/activation.h"
#include "block/backing-chain.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/throttle-groups.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

namespace {

// The message of *err (freed and cleared), or "" without one.
uint64_t be64_at(const std::string &b, size_t off)
{
    // Reads eight bytes starting at off, most significant first: the bytes 00 00 00 00 00 00 01 00
    // give 256. The caller has to make sure that off + 8 lies within b.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed; the
        // OR would otherwise set the bits read before it.
        v = v << 8 | (uint8_t)b[off + i];
    }
    return v;
}

// The backing file name recorded in a qcow2 image's header.
std::string header_backing_name(const std::string &path)
{
    std::string b = read_file_bytes(path);
    if (b.size() < 20) {
        return "<short>";
    }
    // In a qcow2 header, bytes 8 to 15 hold the file offset of the backing file name and bytes 16
    // to 19 its length, both big-endian.
    uint64_t off = be64_at(b, 8);
    // The length is a 32-bit field, so the upper half of the 64-bit value is kept: bytes 00 00 00
    // 05 followed by the next field give 5.
    uint32_t len = (uint32_t)(be64_at(b, 16) >> 32);
    // An offset of zero means that the image records no backing file. Tests compare with "" to see
    // that nothing was written, or that a name was removed.
    if (!off) {
        return "";
    }
    // The name is stored without a terminating zero, so the length from the header decides where
    // it ends.
    return b.substr(off, len);
}

// Fixture for a scratch directory with a three-node chain and one backend. The nodes in base_,
// mid_ and top_ and the backend in blk_ are released by TearDown; a test that opens further nodes
// drops those references itself.
class BackingChainTest : public ScratchImageTest {
protected:
    BackingChainTest() : ScratchImageTest("orvik-chain-XXXXXX") {}

    void SetUp() override
    {
        // The object types have to be registered before object_new_with_props below can create a
        // throttle group by its type name.
        module_call_init(MODULE_INIT_YOM);
        ScratchImageTest::SetUp();
        // TearDown leaves the group in place, so a second test run in the same process finds it
        // and must not add the same id again. The filters in these tests refer to it as
        // "chain-tg".
        if (!throttle_group_exists("chain-tg")) {
            ASSERT_TRUE(object_new_with_props(TYPE_THROTTLE_GROUP, object_get_objects_root(),
                                              "chain-tg", &error_abort, "x-iops-total", "100000",
                                              nullptr));
        }
    }

    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    // Opens a node from JSON options; failures fail the test.
    BlockDriverState *open_json(const std::string &json, int flags = BDRV_O_RDWR)
    {
        // Malformed JSON is a mistake in the test itself and aborts at once, while a failed open
        // is recorded as a test failure with its message.
        YObject *obj = yobject_from_json(json.c_str(), &error_abort);
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, yobject_to_ydict(obj), flags, &err);
        // EXPECT is used because ASSERT cannot return from a function with a result. The caller
        // can therefore get null. The message is taken from err just on failure; on success there
        // is none to free.
        EXPECT_TRUE(bs) << take_error(&err);
        return bs;
    }

    // A 1 MiB node that needs no image file, for tests that look at links and permissions rather
    // than data. With flags 0 it is opened read-only.
    BlockDriverState *open_null(const char *name, int flags = BDRV_O_RDWR)
    {
        // The name is pasted into the JSON unescaped, so it must not hold quotes or backslashes:
        // "a" gives {"driver": "null-co", "size": 1048576, "node-name": "a"}.
        return open_json(std::string(R"({"driver": "null-co", "size": 1048576, "node-name": ")") +
                             name + "\"}",
                         flags);
    }

    // A qcow2 node over the image `file` (created when missing) whose
    // backing is the node `backing` (null: none).
    BlockDriverState *open_qcow2(const char *name, const char *file, const char *backing,
                                 int flags = BDRV_O_RDWR)
    {
        std::string p = path(file);
        // An image that is already there keeps its contents and header. The relink test depends on
        // this: it prepares the three files first and lets make_chain open them.
        if (!g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) {
            create_qcow2_image(p, 1 << 20);
        }
        // A name is quoted and so refers to an existing node, while no backing becomes a bare JSON
        // null. Either way the option decides the backing node, not the name in the image header.
        std::string b = backing ? std::string("\"") + backing + "\"" : "null";
        return open_json(std::string(R"({"driver": "qcow2", "node-name": ")") + name +
                             R"(", "file": {"driver": "file", "filename": ")" + p +
                             R"("}, "backing": )" + b + "}",
                         flags);
    }

    // base <- mid <- top, each a qcow2 image; top read-write.
    void make_chain()
    {
        // Built from the bottom up, because the node named as backing must exist when its overlay
        // is opened. Images created on the way get no backing name in their headers, so the links
        // exist in the graph alone until something records a name.
        base_ = open_qcow2("base", "base.qcow2", nullptr);
        mid_ = open_qcow2("mid", "mid.qcow2", "base");
        top_ = open_qcow2("top", "top.qcow2", "mid");
        ASSERT_TRUE(base_ && mid_ && top_);
    }

    void TearDown() override
    {
        // The user of the chain goes first, then the nodes from top to bottom. Tests that never
        // build the chain arrive here with null node pointers.
        if (blk_) {
            blk_unref(blk_);
            blk_ = nullptr;
        }
        bdrv_unref(top_);
        bdrv_unref(mid_);
        bdrv_unref(base_);
        // The image files lie in the base class's scratch directory, so the nodes are released
        // before that class cleans up.
        ScratchImageTest::TearDown();
    }

    // Each non-null pointer stands for the reference its open returned. A test that drops one
    // early has to reset it to null, or TearDown would drop it a second time.
    BlockDriverState *base_ = nullptr, *mid_ = nullptr, *top_ = nullptr;
};

// ---------------------------------------------------------------------------
// Frozen links

TEST_F(BackingChainTest, FreezeMarksEveryLinkDownToBase)
{
    make_chain();
    EXPECT_EQ(bdrv_freeze_backing_chain(top_, base_, &error_abort), 0);
    EXPECT_TRUE(top_->backing->frozen);
    EXPECT_TRUE(mid_->backing->frozen);
    // The file link leads to the image's storage and is not part of the chain, so it stays free. A
    // filter's file link is different, as FilterInsideAChain shows.
    EXPECT_FALSE(top_->file->frozen);
    Error *err = nullptr;
    EXPECT_TRUE(bdrv_is_backing_chain_frozen(top_, base_, &err));
    // Both links are frozen, and the walk starts at the top, so the link from top to mid is the
    // one named.
    EXPECT_EQ(take_error(&err), "Cannot change 'backing' link from 'top' to 'mid'");
    // The part below mid only holds mid's link.
    EXPECT_FALSE(bdrv_is_backing_chain_frozen(base_, nullptr, nullptr));
    bdrv_unfreeze_backing_chain(top_, base_);
    EXPECT_FALSE(top_->backing->frozen);
    EXPECT_FALSE(mid_->backing->frozen);
    EXPECT_FALSE(bdrv_is_backing_chain_frozen(top_, base_, nullptr));
    // Top and base the same: nothing to freeze.
    EXPECT_EQ(bdrv_freeze_backing_chain(mid_, mid_, &error_abort), 0);
    // An empty range succeeds without touching mid's own link to base, which would belong to a
    // range ending at base.
    EXPECT_FALSE(mid_->backing->frozen);
}

TEST_F(BackingChainTest, FreezeIsAllOrNothing)
{
    make_chain();
    // The middle link already frozen: nothing more is frozen.
    ASSERT_EQ(bdrv_freeze_backing_chain(mid_, base_, &error_abort), 0);
    Error *err = nullptr;
    // The walk passes top's free link before it meets mid's frozen one. Marking links while still
    // checking would leave top's link frozen after the failure.
    EXPECT_EQ(bdrv_freeze_backing_chain(top_, base_, &err), -EPERM);
    EXPECT_EQ(take_error(&err), "Cannot change 'backing' link from 'mid' to 'base'");
    EXPECT_FALSE(top_->backing->frozen);
    bdrv_unfreeze_backing_chain(mid_, base_);

    // A node that is never frozen below the chain.
    base_->never_freeze = true;
    // take_error has cleared err, so the same variable can be handed to the next call.
    EXPECT_EQ(bdrv_freeze_backing_chain(top_, base_, &err), -EPERM);
    // The flag counts for the node a link leads to: top to mid is acceptable, mid to base is not,
    // and the whole freeze fails.
    EXPECT_EQ(take_error(&err), "Cannot freeze 'backing' link to 'base'");
    EXPECT_FALSE(top_->backing->frozen);
    EXPECT_FALSE(mid_->backing->frozen);
    base_->never_freeze = false;
}

// Every change of a frozen link is refused and changes nothing.
TEST_F(BackingChainTest, FrozenLinksRefuseChanges)
{
    make_chain();
    // These two serve as targets: "other" is what the changes try to link to, and "overlay" has no
    // backing, so that bdrv_append could give it one.
    BlockDriverState *other = open_qcow2("other", "other.qcow2", nullptr);
    BlockDriverState *overlay = open_qcow2("overlay", "overlay.qcow2", nullptr);
    ASSERT_TRUE(other && overlay);
    // The backend shares all permissions, so no permission conflict can be the cause of a refusal
    // below; what is left is the freeze.
    blk_ = blk_new_with_bs(top_, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    ASSERT_EQ(bdrv_freeze_backing_chain(top_, base_, &error_abort), 0);

    // One refused change per row. An empty msg means that no message is compared:
    // bdrv_drop_intermediate has no errp and reports its errors itself. The wording differs by
    // path: changes of a single link name both its ends, node replacement names the new target.
    struct Case {
        const char *what;
        std::function<int(Error **)> change;
        int ret;
        const char *msg;
    } cases[] = {
        {"set backing", [&](Error **e) { return bdrv_set_backing_hd(top_, other, e); }, -EPERM,
         "Cannot change frozen 'backing' link from 'top' to 'mid'"},
        {"remove backing", [&](Error **e) { return bdrv_set_backing_hd(mid_, nullptr, e); },
         -EPERM, "Cannot change frozen 'backing' link from 'mid' to 'base'"},
        {"replace child", [&](Error **e) { return bdrv_replace_child_bs(top_->backing, other, e); },
         -EPERM, "Cannot change frozen 'backing' link from 'top' to 'mid'"},
        {"replace node", [&](Error **e) { return bdrv_replace_node(mid_, other, e); }, -EPERM,
         "Cannot change 'backing' link to 'other'"},
        {"replace base", [&](Error **e) { return bdrv_replace_node(base_, other, e); }, -EPERM,
         "Cannot change 'backing' link to 'other'"},
        {"append overlay", [&](Error **e) { return bdrv_append(overlay, mid_, e); }, -EPERM,
         "Cannot change 'backing' link to 'overlay'"},
        {"reopen backing null",
         [&](Error **e) {
             // A null backing asks the reopen to remove the link, which has to be refused just
             // like a direct bdrv_set_backing_hd with null.
             YDict *o = ydict_new();
             ydict_put_null(o, "backing");
             return bdrv_reopen(top_, o, true, e);
         },
         -EPERM, "Cannot change frozen 'backing' link from 'top' to 'mid'"},
        {"reopen backing other",
         [&](Error **e) {
             // The string is a node name, so the reopen would swap mid's backing from base to the
             // existing node "other".
             YDict *o = ydict_new();
             ydict_put_str(o, "backing", "other");
             return bdrv_reopen(mid_, o, true, e);
         },
         -EPERM, "Cannot change frozen 'backing' link from 'mid' to 'base'"},
        {"insert filter",
         [&](Error **e) {
             // The options are built inside the call because bdrv_insert_node takes them over.
             // Opening the filter over mid works; the step that fails is moving top's frozen link
             // to it, hence the "Could not replace node" prefix.
             YDict *o = ydict_new();
             ydict_put_str(o, "driver", "throttle");
             ydict_put_str(o, "node-name", "thr");
             ydict_put_str(o, "throttle-group", "chain-tg");
             ydict_put_str(o, "file", "mid");
             // The function returns a node, not a code. The -EPERM is this row's own translation
             // of null, so that it fits the table.
             return bdrv_insert_node(mid_, o, BDRV_O_RDWR, e) ? 0 : -EPERM;
         },
         -EPERM, "Could not replace node: Cannot change 'backing' link to 'thr'"},
        {"drop intermediate",
         [&](Error **) { return bdrv_drop_intermediate(mid_, base_, nullptr, false); }, -EIO,
         ""},
    };
    // The cases share one chain. The checks after each change prove that the graph is as before,
    // which the next case needs as its starting point.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Error *err = nullptr;
        EXPECT_EQ(c.change(&err), c.ret);
        if (*c.msg) {
            EXPECT_EQ(take_error(&err), c.msg);
        } else {
            error_free(err);
        }
        EXPECT_EQ(blk_bs(blk_), top_);
        EXPECT_EQ(bdrv_backing_bs(top_), mid_);
        EXPECT_EQ(bdrv_backing_bs(mid_), base_);
        // The filter was opened before the replacement failed, so finding no such node shows that
        // its reference was dropped again.
        EXPECT_FALSE(bdrv_find_node("thr"));
        EXPECT_EQ(bdrv_parent_count(other), 0);
        EXPECT_FALSE(bdrv_backing_bs(overlay));
    }
    bdrv_unfreeze_backing_chain(top_, base_);
    // Unfrozen, the same changes go through.
    EXPECT_EQ(bdrv_set_backing_hd(top_, other, &error_abort), 0);
    EXPECT_EQ(bdrv_backing_bs(top_), other);
    // Going back to mid also takes the link off "other", which leaves the test's own reference as
    // the one to drop below.
    EXPECT_EQ(bdrv_set_backing_hd(top_, mid_, &error_abort), 0);
    EXPECT_EQ(bdrv_parent_count(other), 0);
    bdrv_unref(other);
    bdrv_unref(overlay);
}

TEST_F(BackingChainTest, SetBackingHd)
{
    make_chain();
    BlockDriverState *n = open_null("n");
    BlockDriverState *other = open_qcow2("other", "other.qcow2", nullptr);
    // The second row would close the loop base, top, mid, base; the third is the shortest loop, a
    // node backed by itself. The last row sets what is already set and succeeds. Its empty msg
    // matches because take_error returns "" when there is no error.
    struct Case {
        BlockDriverState *bs, *backing;
        int ret;
        const char *msg;
    } cases[] = {
        {n, other, -EINVAL, "Driver 'null-co' of node 'n' does not support backing files"},
        {base_, top_, -EINVAL, "Making 'top' a backing child of 'base' would create a cycle"},
        {mid_, mid_, -EINVAL, "Making 'mid' a backing child of 'mid' would create a cycle"},
        {mid_, base_, 0, ""},  // no change
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        Error *err = nullptr;
        EXPECT_EQ(bdrv_set_backing_hd(c.bs, c.backing, &err), c.ret);
        EXPECT_EQ(take_error(&err), c.msg);
        EXPECT_EQ(bdrv_backing_bs(mid_), base_);
        EXPECT_EQ(bdrv_backing_bs(base_), nullptr);
    }
    // Removed, the old backing node loses the link, its reference and the
    // blocker; put back, it has them again.
    int refs = base_->refcnt;
    EXPECT_EQ(bdrv_set_backing_hd(mid_, nullptr, &error_abort), 0);
    EXPECT_EQ(bdrv_backing_bs(mid_), nullptr);
    // The link held one reference. The one from opening base remains, so the node survives without
    // its overlay and can be linked again.
    EXPECT_EQ(base_->refcnt, refs - 1);
    EXPECT_FALSE(bdrv_op_is_blocked(base_, BLOCK_OP_TYPE_RESIZE, nullptr));
    EXPECT_EQ(bdrv_set_backing_hd(mid_, base_, &error_abort), 0);
    EXPECT_EQ(base_->refcnt, refs);
    EXPECT_TRUE(bdrv_op_is_blocked(base_, BLOCK_OP_TYPE_RESIZE, nullptr));
    // A backing node whose users forbid reading it, under a chain that is
    // read: refused, nothing moves.
    blk_ = blk_new_with_bs(top_, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    // This backend asks for no permission but shares none either, so it forbids others even to
    // read "other".
    BlockBackend *excl = blk_new_with_bs(other, 0, 0, &error_abort);
    Error *err = nullptr;
    // The backend on top reads the chain, so mid would have to read its new backing node. That
    // demand meets the exclusive user of "other", and the link, the references and the parent
    // count must come out unchanged.
    EXPECT_EQ(bdrv_set_backing_hd(mid_, other, &err), -EINVAL);
    EXPECT_NE(take_error(&err).find("Permission conflict on node 'other'"), std::string::npos);
    EXPECT_EQ(bdrv_backing_bs(mid_), base_);
    EXPECT_EQ(base_->refcnt, refs);
    // The one parent is the exclusive backend; mid's attempted link is gone.
    EXPECT_EQ(bdrv_parent_count(other), 1);
    blk_unref(excl);
    bdrv_unref(other);
    bdrv_unref(n);
}

// A node added by the monitor cannot be deleted while it holds a frozen
// link: closing it would take the link away.
TEST_F(BackingChainTest, BlockdevDelRefusesNodeWithFrozenLink)
{
    create_qcow2_image(path("b.qcow2"), 1 << 20);
    create_qcow2_image(path("t.qcow2"), 1 << 20);
    // The lower node is added first, since "dt" refers to it by name.
    blockdev_add_json(R"({"driver": "qcow2", "node-name": "db", "file": {"driver": "file",
        "filename": ")" + path("b.qcow2") + R"("}, "backing": null})");
    blockdev_add_json(R"({"driver": "qcow2", "node-name": "dt", "file": {"driver": "file",
        "filename": ")" + path("t.qcow2") + R"("}, "backing": "db"})");
    // The nodes belong to the monitor, so the test takes no references and has none to drop. The
    // pointers are not used once the nodes are deleted.
    BlockDriverState *t = bdrv_find_node("dt");
    BlockDriverState *b = bdrv_find_node("db");
    ASSERT_TRUE(t && b);
    ASSERT_EQ(bdrv_freeze_backing_chain(t, b, &error_abort), 0);
    Error *err = nullptr;
    ymp_blockdev_del("dt", &err);
    EXPECT_EQ(take_error(&err), "Cannot change frozen 'backing' link from 'dt' to 'db'");
    EXPECT_EQ(bdrv_find_node("dt"), t);
    bdrv_unfreeze_backing_chain(t, b);
    // The overlay is deleted first; while it exists, its backing link keeps "db" in use.
    ymp_blockdev_del("dt", &error_abort);
    EXPECT_FALSE(bdrv_find_node("dt"));
    ymp_blockdev_del("db", &error_abort);
}

// ---------------------------------------------------------------------------
// Replacing nodes

TEST_F(BackingChainTest, ReplaceNodeMovesEveryParent)
{
    BlockDriverState *a = open_null("a");
    BlockDriverState *b = open_null("b");
    BlockDriverState *f = open_json(
        R"({"driver": "throttle", "node-name": "f", "throttle-group": "chain-tg", "file": "a"})");
    blk_ = blk_new_with_bs(a, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                           &error_abort);
    // The two parents are the filter's file link and the backend's root link, one from a node and
    // one from a user outside the graph. Both kinds have to move.
    ASSERT_EQ(bdrv_parent_count(a), 2);
    int refs_a = a->refcnt, refs_b = b->refcnt;
    EXPECT_EQ(bdrv_replace_node(a, b, &error_abort), 0);
    EXPECT_EQ(blk_bs(blk_), b);
    EXPECT_EQ(bdrv_file_bs(f), b);
    EXPECT_EQ(bdrv_parent_count(a), 0);
    EXPECT_EQ(bdrv_parent_count(b), 2);
    // The links' references moved with them.
    EXPECT_EQ(a->refcnt, refs_a - 2);
    EXPECT_EQ(b->refcnt, refs_b + 2);
    // The permissions moved too: b is written now, a by nobody.
    uint64_t perm, shared;
    // The filter and the backend both use b now. Permissions are recomputed from the links, so the
    // backend's write permission has to show up here and vanish from a.
    bdrv_get_cumulative_perm(b, &perm, &shared);
    EXPECT_TRUE(perm & BLK_PERM_WRITE);
    bdrv_get_cumulative_perm(a, &perm, &shared);
    EXPECT_EQ(perm, 0u);
    // Requests reach the new node.
    char buf[512];
    EXPECT_EQ(blk_pread(blk_, 0, sizeof(buf), buf), 0);
    bdrv_unref(f);
    bdrv_unref(a);
    // This drops the test's reference; the backend still holds b until TearDown.
    bdrv_unref(b);
}

TEST_F(BackingChainTest, ReplaceNodeRollsBackOnPermissionFailure)
{
    BlockDriverState *a = open_null("a");
    BlockDriverState *ro = open_null("ro", 0);
    BlockDriverState *f = open_json(
        R"({"driver": "throttle", "node-name": "f", "throttle-group": "chain-tg", "file": "a"})");
    blk_ = blk_new_with_bs(a, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                           &error_abort);
    Error *err = nullptr;
    // The backend writes and "ro" was opened with flags 0, so the new graph cannot grant its
    // permissions. Both of a's links have to be at a again afterwards, and "ro" has just the
    // reference of its open.
    EXPECT_EQ(bdrv_replace_node(a, ro, &err), -EPERM);
    EXPECT_EQ(take_error(&err), "Block node is read-only");
    EXPECT_EQ(blk_bs(blk_), a);
    EXPECT_EQ(bdrv_file_bs(f), a);
    EXPECT_EQ(bdrv_parent_count(ro), 0);
    EXPECT_EQ(ro->refcnt, 1);

    // Two writers that share nothing but reading meet on the new node.
    BlockDriverState *w = open_null("w");
    BlockBackend *other =
        blk_new_with_bs(w, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_CONSISTENT_READ,
                        &error_abort);
    // Neither node is read-only here. The conflict arises because the user of w shares reading
    // only, while the backend arriving from a wants to write.
    EXPECT_EQ(bdrv_replace_node(a, w, &err), -EINVAL);
    EXPECT_NE(take_error(&err).find("Permission conflict on node 'w'"), std::string::npos);
    EXPECT_EQ(blk_bs(blk_), a);
    EXPECT_EQ(bdrv_parent_count(w), 1);
    uint64_t perm, shared;
    // Restoring the links is not enough: a must also have its write permission back, or the
    // backend's later writes would lack it.
    bdrv_get_cumulative_perm(a, &perm, &shared);
    EXPECT_TRUE(perm & BLK_PERM_WRITE);
    blk_unref(other);
    bdrv_unref(w);
    bdrv_unref(f);
    bdrv_unref(a);
    bdrv_unref(ro);
}

// A link from below the new node, or one that stays at its node, is left
// where it is when skipping is allowed and refused when not.
TEST_F(BackingChainTest, ReplaceNodeLeavesLinksThatMustNotMove)
{
    make_chain();
    Error *err = nullptr;
    // The one parent of base is mid's backing link. Moving it to mid would make mid its own
    // backing node, and without skipping that fails the call.
    EXPECT_EQ(bdrv_replace_node_common(base_, mid_, false, &err), -EINVAL);
    EXPECT_EQ(take_error(&err), "Should not change 'backing' link to 'mid'");
    EXPECT_EQ(bdrv_backing_bs(mid_), base_);

    blk_ = blk_new_with_bs(base_, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    // With a second parent present, bdrv_replace_node moves the backend's link and passes over
    // mid's backing link. The result is 0 even though one link stayed behind.
    EXPECT_EQ(bdrv_replace_node(base_, mid_, &error_abort), 0);
    EXPECT_EQ(blk_bs(blk_), mid_);
    EXPECT_EQ(bdrv_backing_bs(mid_), base_);
    EXPECT_EQ(bdrv_backing_bs(top_), mid_);

    // A link that stays at its node.
    blk_unref(blk_);
    // The backend moved to mid in the step above, so it is created anew on base to get a root link
    // there.
    blk_ = blk_new_with_bs(base_, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    BlockDriverState *other = open_qcow2("other", "other.qcow2", nullptr);
    BdrvChild *root = nullptr;
    // A link held by a backend has no parent node, which tells it apart from mid's backing link in
    // the same list.
    for (BdrvChild *c = base_->parents; c; c = c->next_parent) {
        if (!c->parent) {
            root = c;
        }
    }
    ASSERT_TRUE(root);
    root->stay_at_node = true;
    // Mid's link could move to "other", but one immovable link is enough to fail the whole change
    // when skipping is off.
    EXPECT_EQ(bdrv_replace_node_common(base_, other, false, &err), -EINVAL);
    EXPECT_EQ(take_error(&err), "Should not change 'root' link to 'other'");
    // With skipping, the two parents part ways: mid's backing link goes to "other" and the backend
    // stays on base.
    EXPECT_EQ(bdrv_replace_node(base_, other, &error_abort), 0);
    EXPECT_EQ(blk_bs(blk_), base_);
    EXPECT_EQ(bdrv_backing_bs(mid_), other);
    root->stay_at_node = false;
    bdrv_unref(other);
}

// An active node never gets an inactive backing node; below an inactive
// node it may.
TEST_F(BackingChainTest, InactiveBackingOnlyBelowInactiveNodes)
{
    top_ = open_qcow2("top", "top.qcow2", nullptr);
    BlockDriverState *other = open_qcow2("other", "other.qcow2", nullptr);
    ASSERT_TRUE(top_ && other);
    ASSERT_EQ(bdrv_inactivate(other, &error_abort), 0);
    Error *err = nullptr;
    // The refusal depends on the pair, not on "other" alone: once top is inactive too, the very
    // same call succeeds.
    EXPECT_EQ(bdrv_set_backing_hd(top_, other, &err), -EPERM);
    EXPECT_EQ(take_error(&err), "Inactive 'other' can't be a backing child of active 'top'");
    EXPECT_FALSE(bdrv_backing_bs(top_));
    EXPECT_EQ(bdrv_parent_count(other), 0);

    ASSERT_EQ(bdrv_inactivate(top_, &error_abort), 0);
    EXPECT_EQ(bdrv_set_backing_hd(top_, other, &error_abort), 0);
    EXPECT_EQ(bdrv_backing_bs(top_), other);
    bdrv_unref(other);
}

TEST_F(BackingChainTest, ReplaceChildBs)
{
    make_chain();
    BlockDriverState *other = open_qcow2("other", "other.qcow2", nullptr);
    // This starts from the link itself rather than from its parent node, yet has to do the same
    // bookkeeping for a backing link, including the blocker on the child.
    EXPECT_EQ(bdrv_replace_child_bs(top_->backing, other, &error_abort), 0);
    EXPECT_EQ(bdrv_backing_bs(top_), other);
    EXPECT_EQ(bdrv_parent_count(mid_), 0);
    // The backing blocker moved along with the link.
    Error *err = nullptr;
    EXPECT_TRUE(bdrv_op_is_blocked(other, BLOCK_OP_TYPE_RESIZE, &err));
    EXPECT_EQ(take_error(&err), "Node 'other' is busy: node is used as backing hd of 'top'");
    EXPECT_FALSE(bdrv_op_is_blocked(mid_, BLOCK_OP_TYPE_RESIZE, nullptr));
    // A loop is refused.
    EXPECT_EQ(bdrv_replace_child_bs(other->file, top_, &err), -EINVAL);
    // Top is backed by "other" at this point, so putting top below "other" as its file would lead
    // from top to "other" and back.
    EXPECT_EQ(take_error(&err), "Making 'top' a file child of 'other' would create a cycle");
    EXPECT_EQ(bdrv_replace_child_bs(top_->backing, mid_, &error_abort), 0);
    EXPECT_EQ(bdrv_parent_count(other), 0);
    bdrv_unref(other);
}

// ---------------------------------------------------------------------------
// Filters

TEST_F(BackingChainTest, InsertAndDropFilter)
{
    BlockDriverState *a = open_null("a");
    blk_ = blk_new_with_bs(a, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                           &error_abort);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "throttle");
    ydict_put_str(o, "node-name", "thr");
    ydict_put_str(o, "throttle-group", "chain-tg");
    ydict_put_str(o, "file", "a");
    // The filter opens with a as its file, then takes over a's other parents. Its own link to a is
    // skipped, since moving it would point the filter at itself.
    BlockDriverState *thr = bdrv_insert_node(a, o, BDRV_O_RDWR, &error_abort);
    ASSERT_TRUE(thr);
    EXPECT_EQ(blk_bs(blk_), thr);
    EXPECT_EQ(bdrv_file_bs(thr), a);
    // The remaining parent is the filter; the backend's link has moved up to it.
    EXPECT_EQ(bdrv_parent_count(a), 1);
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(a, &perm, &shared);
    EXPECT_TRUE(perm & BLK_PERM_WRITE);  // what the filter passes down
    char buf[512];
    memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(blk_pwrite(blk_, 0, sizeof(buf), buf), 0);

    // The backend goes back to a, but the filter node lives on until the caller drops the
    // reference it got from bdrv_insert_node.
    EXPECT_EQ(bdrv_drop_filter(thr, &error_abort), 0);
    EXPECT_EQ(blk_bs(blk_), a);
    EXPECT_EQ(bdrv_parent_count(thr), 0);
    bdrv_unref(thr);
    EXPECT_FALSE(bdrv_find_node("thr"));
    EXPECT_EQ(bdrv_parent_count(a), 1);
    EXPECT_EQ(blk_pread(blk_, 0, sizeof(buf), buf), 0);
    bdrv_unref(a);
}

// A filter put into a chain is walked over, frozen with the chain, and
// cannot be taken out while its parent's link is frozen.
TEST_F(BackingChainTest, FilterInsideAChain)
{
    make_chain();
    blk_ = blk_new_with_bs(top_, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                           &error_abort);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "throttle");
    ydict_put_str(o, "node-name", "thr");
    ydict_put_str(o, "throttle-group", "chain-tg");
    ydict_put_str(o, "file", "mid");
    // Flags 0 open the filter read-only, which is enough here: a backing node is read, while top
    // takes the writes.
    BlockDriverState *thr = bdrv_insert_node(mid_, o, 0, &error_abort);
    ASSERT_TRUE(thr);
    EXPECT_EQ(bdrv_backing_bs(top_), thr);
    EXPECT_EQ(bdrv_file_bs(thr), mid_);
    EXPECT_EQ(bdrv_backing_chain_next(top_), mid_);
    // The overlay of base is the image directly above it. The filter sits between top and mid and
    // does not change the answer.
    EXPECT_EQ(bdrv_find_overlay(top_, base_), mid_);
    EXPECT_TRUE(bdrv_chain_contains(top_, base_));
    // Reading through the filter still needs reading below it.
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(mid_, &perm, &shared);
    EXPECT_EQ(perm, (uint64_t)BLK_PERM_CONSISTENT_READ);

    ASSERT_EQ(bdrv_freeze_backing_chain(top_, base_, &error_abort), 0);
    // The path is now top, thr, mid, base. Its three links are top's backing, the filter's file
    // and mid's backing, so a filter's file link counts as part of the chain.
    EXPECT_TRUE(top_->backing->frozen);
    EXPECT_TRUE(thr->file->frozen);
    EXPECT_TRUE(mid_->backing->frozen);
    Error *err = nullptr;
    // Dropping the filter would move top's backing link from thr to mid. That link is frozen, so
    // the filter has to stay.
    EXPECT_EQ(bdrv_drop_filter(thr, &err), -EPERM);
    EXPECT_EQ(take_error(&err), "Cannot change 'backing' link to 'mid'");
    EXPECT_EQ(bdrv_backing_bs(top_), thr);
    bdrv_unfreeze_backing_chain(top_, base_);
    EXPECT_FALSE(thr->file->frozen);

    EXPECT_EQ(bdrv_drop_filter(thr, &error_abort), 0);
    EXPECT_EQ(bdrv_backing_bs(top_), mid_);
    bdrv_unref(thr);
    EXPECT_EQ(bdrv_parent_count(mid_), 1);
}

TEST_F(BackingChainTest, InsertNodeRefusals)
{
    BlockDriverState *a = open_null("a");
    blk_ = blk_new_with_bs(a, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    // The first two rows fail before a node is opened and carry no prefix; the last two fail in
    // the open itself, which adds "Could not create node". In none of them may the backend leave
    // a.
    struct Case {
        const char *json, *msg;
    } cases[] = {
        {R"({"node-name": "x", "file": "a"})", "driver is not specified"},
        {R"({"driver": "nosuch", "file": "a"})", "Unknown driver: 'nosuch'"},
        {R"({"driver": "throttle", "node-name": "x", "file": "a"})",
         "Could not create node: Please specify a throttle group"},
        {R"({"driver": "throttle", "node-name": "a", "throttle-group": "chain-tg", "file": "a"})",
         "Could not create node: Duplicate nodes with node-name='a'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The options are parsed anew for each row, because the call takes them over.
        YObject *obj = yobject_from_json(c.json, &error_abort);
        Error *err = nullptr;
        EXPECT_FALSE(bdrv_insert_node(a, yobject_to_ydict(obj), BDRV_O_RDWR, &err));
        EXPECT_EQ(take_error(&err), c.msg);
        EXPECT_EQ(blk_bs(blk_), a);
        EXPECT_EQ(bdrv_parent_count(a), 1);
    }
    bdrv_unref(a);
}

// ---------------------------------------------------------------------------
// Dropping intermediate images

// Writes `byte` over [offset, offset + len) of the qcow2 image file.
void fill_image(const std::string &file, int64_t offset, int len, char byte)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", file.c_str());
    // Without this the backing file named in the header would be opened too; the helper is meant
    // to touch this one image.
    ydict_put_null(o, "backing");
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    std::string data(len, byte);
    ASSERT_EQ(blk_pwrite(blk, offset, len, data.data()), 0);
    // Dropping the backend closes the image, so the nodes opened later find the data in the file.
    blk_unref(blk);
}

TEST_F(BackingChainTest, DropIntermediateRelinksAndRewritesTheHeader)
{
    std::string b = path("base.qcow2"), m = path("mid.qcow2"), t = path("top.qcow2");
    create_qcow2_image(b, 1 << 20);
    // Unlike the images make_chain creates, these record their backing names, so that the rewrite
    // of top's header replaces a real name.
    YDict *mo = ydict_new();
    ydict_put_str(mo, "backing-file", b.c_str());
    ydict_put_str(mo, "backing-fmt", "qcow2");
    create_qcow2_image(m, 1 << 20, mo);
    YDict *to = ydict_new();
    ydict_put_str(to, "backing-file", m.c_str());
    ydict_put_str(to, "backing-fmt", "qcow2");
    create_qcow2_image(t, 1 << 20, to);
    // The three images fill separate 64 KiB ranges: base 0 to 65535, mid 65536 to 131071, top
    // 131072 to 196607. A read of the first 196608 bytes then shows which layers are still in the
    // chain.
    fill_image(b, 0, 65536, 'b');
    fill_image(m, 65536, 65536, 'm');
    fill_image(t, 131072, 65536, 't');
    ASSERT_EQ(header_backing_name(t), m);

    make_chain();
    blk_ = blk_new_with_bs(top_, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                           &error_abort);
    // The null name makes base's own file name the one recorded, both in top's node and in its
    // header on disk.
    EXPECT_EQ(bdrv_drop_intermediate(mid_, base_, nullptr, false), 0);
    EXPECT_EQ(bdrv_backing_bs(top_), base_);
    EXPECT_EQ(bdrv_parent_count(mid_), 0);
    EXPECT_STREQ(top_->backing_file, b.c_str());
    EXPECT_STREQ(top_->backing_format, "qcow2");
    EXPECT_EQ(header_backing_name(t), b);
    std::string got(3 * 65536, '\0');
    ASSERT_EQ(blk_pread(blk_, 0, got.size(), got.data()), 0);
    EXPECT_EQ(got.substr(0, 65536), std::string(65536, 'b'));
    EXPECT_EQ(got.substr(65536, 65536), std::string(65536, '\0'));  // mid's data is gone
    EXPECT_EQ(got.substr(131072), std::string(65536, 't'));
    // Everything is closed before the image is opened again by file name, so the second read
    // depends on what was saved. The pointers are reset because TearDown would otherwise drop the
    // nodes twice.
    blk_unref(blk_);
    blk_ = nullptr;
    bdrv_unref(top_);
    bdrv_unref(mid_);
    bdrv_unref(base_);
    top_ = mid_ = base_ = nullptr;

    // Opened again from its own header, top reads through to base.
    blk_ = blk_new_open(t.c_str(), nullptr, 0, &error_abort);
    BlockDriverState *bk = bdrv_backing_bs(blk_bs(blk_));
    ASSERT_TRUE(bk);
    EXPECT_EQ(std::string(bk->filename), b);
    ASSERT_EQ(blk_pread(blk_, 0, got.size(), got.data()), 0);
    EXPECT_EQ(got.substr(0, 65536), std::string(65536, 'b'));
    EXPECT_EQ(got.substr(131072), std::string(65536, 't'));
}

// A read-only overlay is made writable for the rewrite and read-only
// again; a name given is written as it is; a protocol base is recorded as
// raw when protocols are masked.
TEST_F(BackingChainTest, DropIntermediateUnderReadOnlyOverlayAndMaskedProtocol)
{
    std::string raw = path("base.raw");
    ASSERT_EQ(bdrv_create_file(raw.c_str(), 1 << 20, &error_abort), 0);
    // The file driver is used directly, without a format on top, which makes base a protocol node.
    base_ = open_json(R"({"driver": "file", "node-name": "base", "filename": ")" + raw + "\"}");
    mid_ = open_qcow2("mid", "mid.qcow2", "base");
    // Flags 0 open the overlay read-only, yet its header must still be rewritten.
    top_ = open_qcow2("top", "top.qcow2", "mid", 0);
    ASSERT_TRUE(base_ && mid_ && top_);
    ASSERT_TRUE(bdrv_is_read_only(top_));
    // The given name is relative and gets stored unchanged, not as the full path base was opened
    // with. The mask turns the format from the driver's name "file" into "raw".
    EXPECT_EQ(bdrv_drop_intermediate(mid_, base_, "base.raw", true), 0);
    EXPECT_EQ(bdrv_backing_bs(top_), base_);
    EXPECT_TRUE(bdrv_is_read_only(top_));
    EXPECT_STREQ(top_->backing_file, "base.raw");
    EXPECT_STREQ(top_->backing_format, "raw");
    EXPECT_EQ(header_backing_name(path("top.qcow2")), "base.raw");
}

TEST_F(BackingChainTest, DropIntermediateRefusals)
{
    make_chain();
    BlockDriverState *other = open_qcow2("other", "other.qcow2", nullptr);
    // Base not in top's chain.
    EXPECT_EQ(bdrv_drop_intermediate(mid_, other, nullptr, false), -EIO);
    // A link that must stay at top.
    top_->backing->stay_at_node = true;
    // Top's link is the one that has to move to base. Since it must stay, the call fails before a
    // name is written.
    EXPECT_EQ(bdrv_drop_intermediate(mid_, base_, nullptr, false), -EIO);
    top_->backing->stay_at_node = false;
    EXPECT_EQ(bdrv_backing_bs(top_), mid_);
    // The scratch images start without a backing name, so an empty result shows that neither
    // refusal reached the header.
    EXPECT_EQ(header_backing_name(path("top.qcow2")), "");
    bdrv_unref(other);
}

// ---------------------------------------------------------------------------
// Backing file names, replacement checks, children of drivers

TEST_F(BackingChainTest, ChangeBackingFileChecks)
{
    make_chain();
    BlockDriverState *n = open_null("n");
    std::string longname(300, 'x');
    // The refused rows are a format without a name, a name without the required format, a name of
    // 300 characters and a driver that cannot record one. Without require_format a missing format
    // is accepted.
    struct Case {
        BlockDriverState *bs;
        const char *file, *fmt;
        bool require;
        int ret;
    } cases[] = {
        {top_, nullptr, "qcow2", false, -EINVAL},
        {top_, "x.img", nullptr, true, -EINVAL},
        {top_, longname.c_str(), "qcow2", false, -EINVAL},
        {n, "x.img", "raw", false, -ENOTSUP},
        {top_, "x.img", nullptr, false, 0},
        {top_, "y.img", "raw", true, 0},
    };
    // The accepted rows come last, so the checks below see the second one, "y.img" with "raw".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        EXPECT_EQ(bdrv_change_backing_file(c.bs, c.file, c.fmt, c.require), c.ret);
    }
    EXPECT_STREQ(top_->backing_file, "y.img");
    EXPECT_STREQ(top_->backing_format, "raw");
    EXPECT_EQ(header_backing_name(path("top.qcow2")), "y.img");
    // With both values null the recorded name is removed, and the header offset reads as zero
    // again.
    EXPECT_EQ(bdrv_change_backing_file(top_, nullptr, nullptr, false), 0);
    EXPECT_EQ(header_backing_name(path("top.qcow2")), "");
    bdrv_unref(n);
}

TEST_F(BackingChainTest, ReplacementChecks)
{
    make_chain();
    BlockDriverState *a = open_null("a");
    BlockDriverState *n2 = open_null("n2");
    BlockDriverState *f = open_json(
        R"({"driver": "throttle", "node-name": "f", "throttle-group": "chain-tg", "file": "a"})");
    EXPECT_TRUE(bdrv_recurse_can_replace(top_, top_));
    // Mid lacks what top's own image holds, so putting a copy of top in its place could change
    // what mid's users read.
    EXPECT_FALSE(bdrv_recurse_can_replace(top_, mid_));
    // A throttle filter passes data through unchanged, so a mirror of the filter shows the same
    // contents as the node below it.
    EXPECT_TRUE(bdrv_recurse_can_replace(f, a));
    EXPECT_EQ(check_to_replace_node(f, "a", &error_abort), a);
    EXPECT_EQ(check_to_replace_node(top_, "top", &error_abort), top_);

    Error *blocker = nullptr;
    error_setg(&blocker, "a job replaces it");
    // This same pair of nodes passed check_to_replace_node above, so the refusal in the second row
    // comes from the blocker alone.
    bdrv_op_block(a, BLOCK_OP_TYPE_REPLACE, blocker);
    struct Case {
        BlockDriverState *parent;
        const char *name, *msg;
    } cases[] = {
        {top_, "nosuch", "Failed to find node with node-name='nosuch'"},
        {f, "a", "Node 'a' is busy: a job replaces it"},
        {top_, "n2",
         "Cannot replace 'n2' by a node mirrored from 'top', because it cannot be guaranteed "
         "that doing so would not lead to an abrupt change of visible data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Error *err = nullptr;
        EXPECT_FALSE(check_to_replace_node(c.parent, c.name, &err));
        EXPECT_EQ(take_error(&err), c.msg);
    }
    // The blocker is identified by the error object that set it, so it is removed before that
    // object is freed.
    bdrv_op_unblock(a, BLOCK_OP_TYPE_REPLACE, blocker);
    error_free(blocker);
    bdrv_unref(f);
    bdrv_unref(n2);
    bdrv_unref(a);
}

TEST_F(BackingChainTest, ChildrenOfDriversWithoutAnyNumberOfThem)
{
    make_chain();
    BlockDriverState *n = open_null("n");
    Error *err = nullptr;
    bdrv_add_child(top_, n, &err);
    EXPECT_EQ(take_error(&err), "The node top does not support adding a child");
    // The link is a real child of top, so the refusal is about the driver and not about a child
    // that was not found. Neither function returns a code; the error is the result.
    bdrv_del_child(top_, top_->backing, &err);
    EXPECT_EQ(take_error(&err), "The node top does not support removing a child");
    EXPECT_EQ(bdrv_parent_count(n), 0);
    EXPECT_EQ(bdrv_backing_bs(top_), mid_);
    bdrv_unref(n);
}

}  // namespace
