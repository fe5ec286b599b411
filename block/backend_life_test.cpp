// Backend life cycle: references, the two registries (every backend, and
// the ones with a monitor name), drive records, the device lookup, the
// root link and its replacement, permissions around inactivation, and the
// walk over every root node.
#include <errno.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/activation.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/drive.h"
#include "block/node-context.h"
#include "block/options.h"
#include "hw/core/ydev.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"
#include "util/notify.h"
#include "yapi/yapi-commands-block-core.h"
#include "yobject/yobject.h"

namespace {

// Fixture that keeps track of what a test creates, so that tests need no cleanup of their own for
// it. Backends, plain nodes and monitor-owned nodes are kept in separate lists because each kind
// is given back differently, and TearDown takes the backends first so that none of them still uses
// a node when the nodes go.
class BackendLifeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        module_call_init(MODULE_INIT_YOM);
        bdrv_init();
    }
    void TearDown() override
    {
        for (BlockBackend *blk : backends_) {
            // Does nothing for a backend without a name, so the loop need not know which ones a
            // test has named.
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
        for (const std::string &n : owned_) {
            // The reference to these nodes belongs to the monitor, so they are removed through its
            // command and not with bdrv_unref.
            ymp_blockdev_del(n.c_str(), &error_abort);
        }
        for (const std::string &n : nodes_) {
            // Looks the node up by name instead of keeping a pointer, so one that is already gone
            // is skipped.
            if (BlockDriverState *bs = bdrv_find_node(n.c_str())) {
                bdrv_unref(bs);
            }
        }
    }

    // A null node of that name, kept by the test until the end.
    BlockDriverState *node(const char *name, bool read_only = false)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "null-co");
        ydict_put_str(o, "node-name", name);
        ydict_put_int(o, "size", 1 << 20);
        if (read_only) {
            ydict_put_str(o, "read-only", "on");
        }
        // The read-only option and the open flags have to agree, so BDRV_O_RDWR is left out for a
        // read-only node.
        BlockDriverState *bs = bdrv_open(nullptr, o, read_only ? 0 : BDRV_O_RDWR, &error_abort);
        nodes_.push_back(name);
        return bs;
    }

    // A node the monitor owns (as if added by blockdev-add).
    BlockDriverState *owned_node(const char *name)
    {
        BlockDriverState *bs = node(name);
        // node() has just listed the name for a plain unref. Moving it to owned_ keeps TearDown
        // from dropping the reference that the monitor now holds.
        nodes_.pop_back();
        bdrv_set_monitor_owned(bs);
        owned_.push_back(name);
        return bs;
    }

    // Creates a backend, with a root if bs is given and without a medium if it is null. It shares
    // all permissions, so several backends can sit on the same node. The fixture holds the one
    // reference, and backends_ keeps creation order, which the node walk test uses to index it.
    BlockBackend *backend(BlockDriverState *bs, uint64_t perm = BLK_PERM_CONSISTENT_READ)
    {
        BlockBackend *blk = blk_new(perm, BLK_PERM_ALL);
        if (bs) {
            EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        }
        backends_.push_back(blk);
        return blk;
    }

    std::vector<BlockBackend *> backends_;
    std::vector<std::string> nodes_;
    std::vector<std::string> owned_;
};

// Walks the registry of all backends from a null start. Tests compare the result with an exact
// list, so a backend left over from an earlier test would make them fail.
std::vector<BlockBackend *> all_backends()
{
    std::vector<BlockBackend *> v;
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        v.push_back(blk);
    }
    return v;
}

// The same walk over the registry of backends that have a monitor name.
std::vector<BlockBackend *> named_backends()
{
    std::vector<BlockBackend *> v;
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        v.push_back(blk);
    }
    return v;
}

// Follows names through being given, refused, taken back and reused, and checks after each step
// that both registries and the lookup by name agree.
TEST_F(BackendLifeTest, NamesRegistriesAndReferences)
{
    node("n0");
    BlockBackend *a = backend(nullptr);
    BlockBackend *b = backend(nullptr);
    BlockBackend *c = backend(nullptr);

    // Naming b, then a: the named registry keeps naming order, the other
    // creation order.
    ASSERT_TRUE(monitor_add_blk(b, "disk-b", &error_abort));
    ASSERT_TRUE(monitor_add_blk(a, "disk-a", &error_abort));
    EXPECT_EQ(all_backends(), (std::vector<BlockBackend *>{a, b, c}));
    EXPECT_EQ(named_backends(), (std::vector<BlockBackend *>{b, a}));
    EXPECT_EQ(blk_by_name("disk-a"), a);
    // Names are matched with regard to case.
    EXPECT_EQ(blk_by_name("DISK-A"), nullptr);
    EXPECT_STREQ(blk_name(a), "disk-a");
    // A backend without a name answers with an empty string, not with null, so the result can be
    // compared without a check first.
    EXPECT_STREQ(blk_name(c), "");

    // The first two rows break the syntax of a name, the other two collide with something that
    // exists: the backend named above and the node n0. Backend names and node names share one name
    // space.
    struct {
        const char *name;
        const char *error;
    } refused[] = {
        {"1bad", "Invalid device name"},
        {"has space", "Invalid device name"},
        {"disk-a", "Device with id 'disk-a' already exists"},
        {"n0", "Device name 'n0' conflicts with an existing node name"},
    };
    for (const auto &r : refused) {
        Error *err = nullptr;
        EXPECT_FALSE(monitor_add_blk(c, r.name, &err)) << r.name;
        ASSERT_TRUE(err) << r.name;
        EXPECT_STREQ(error_get_pretty(err), r.error);
        error_free(err);
        // A refusal must leave no trace: the backend stays unnamed and can be tried with the next
        // name.
        EXPECT_STREQ(blk_name(c), "") << r.name;
    }

    monitor_remove_blk(b);
    monitor_remove_blk(b);  // nothing for an unnamed backend
    EXPECT_EQ(named_backends(), (std::vector<BlockBackend *>{a}));
    EXPECT_EQ(blk_by_name("disk-b"), nullptr);
    ASSERT_TRUE(monitor_add_blk(c, "disk-b", &error_abort));  // the name is free again
    // A name given again goes to the end of the list, so c comes after a although "disk-b" was
    // once the first name in it.
    EXPECT_EQ(named_backends(), (std::vector<BlockBackend *>{a, c}));

    EXPECT_EQ(blk_get_refcnt(nullptr), 0);
    // The backend has a monitor name by now and the count is still 1, so naming takes no reference
    // of its own.
    EXPECT_EQ(blk_get_refcnt(a), 1);
    blk_ref(a);
    EXPECT_EQ(blk_get_refcnt(a), 2);
    blk_unref(a);
    EXPECT_EQ(blk_get_refcnt(a), 1);
}

// Covers the two ways from an outside object back to its backend, by the attached device and by
// the drive record, and what each does to the backend's life.
TEST_F(BackendLifeTest, DeviceAndDriveRecordLookups)
{
    BlockBackend *a = backend(nullptr);
    BlockBackend *b = backend(nullptr);
    DeviceState dev = {};
    EXPECT_EQ(blk_by_dev(&dev), nullptr);
    ASSERT_EQ(blk_attach_dev(b, &dev), 0);
    EXPECT_EQ(blk_get_refcnt(b), 2);  // the attachment holds the backend
    EXPECT_EQ(blk_by_dev(&dev), b);
    // Detaching drops the reference taken by the attachment, from 2 back to 1, and clears the
    // lookup. It must happen while dev, a local variable, still exists.
    blk_detach_dev(b, &dev);
    EXPECT_EQ(blk_by_dev(&dev), nullptr);
    EXPECT_EQ(blk_get_refcnt(b), 1);

    // The backend owns its drive record and frees it when it is deleted
    // (a leak checker sees the rest).
    DriveInfo *dinfo = g_new0(DriveInfo, 1);
    // Allocated on the heap because the string goes with the record when the backend frees it.
    // Once the record has been handed over below, the test must not free either.
    dinfo->id = g_strdup("drv0");
    dinfo->blk = a;
    EXPECT_EQ(blk_legacy_dinfo(a), nullptr);
    blk_set_legacy_dinfo(a, dinfo);
    ASSERT_TRUE(monitor_add_blk(a, "drv0", &error_abort));
    EXPECT_EQ(blk_legacy_dinfo(a), dinfo);
    EXPECT_EQ(blk_by_legacy_dinfo(dinfo), a);
    EXPECT_EQ(drive_get_by_id("drv0"), dinfo);
    // Without its name the backend is no drive any more.
    monitor_remove_blk(a);
    EXPECT_EQ(drive_get_by_id("drv0"), nullptr);
    // Only the lookup by id depends on the name. The record itself stays with the backend.
    EXPECT_EQ(blk_legacy_dinfo(a), dinfo);
}

// Separates two questions: whether the backend may write now, and whether it could be given write
// permission. A reader on a read-write node answers no and yes; on a read-only node both answers
// are no.
TEST_F(BackendLifeTest, RootLinkFlagsAndWritePermission)
{
    BlockDriverState *rw = node("rw");
    BlockDriverState *ro = node("ro", true);

    struct {
        BlockDriverState *bs;
        uint64_t perm;
        bool writable, supports_write;
    } cases[] = {
        {rw, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, true, true},
        {rw, BLK_PERM_CONSISTENT_READ, false, true},
        {ro, BLK_PERM_CONSISTENT_READ, false, false},
        // Without a medium the root state answers: read-write exactly when
        // the backend takes write permission.
        {nullptr, BLK_PERM_WRITE, true, true},
        {nullptr, BLK_PERM_CONSISTENT_READ, false, false},
    };
    for (const auto &c : cases) {
        // The backends of earlier rows stay attached to the same node. This works because
        // backend() shares every permission.
        BlockBackend *blk = backend(c.bs, c.perm);
        SCOPED_TRACE(c.bs ? c.bs->node_name : "no medium");
        EXPECT_EQ(blk_is_writable(blk), c.writable);
        EXPECT_EQ(blk_supports_write_perm(blk), c.supports_write);
        if (c.bs) {
            ASSERT_TRUE(blk_root(blk));
            EXPECT_EQ(blk_root(blk)->bs, c.bs);
            EXPECT_EQ(blk_get_flags(blk), c.bs->open_flags);
        } else {
            EXPECT_EQ(blk_root(blk), nullptr);
            // With no node to ask, the flags come from the root state remembered in the backend.
            EXPECT_EQ(blk_get_flags(blk), blk_get_open_flags_from_root_state(blk));
        }
    }
}

// Derives from Notifier so that the callback can cast the pointer it gets back to the full record
// with its log and tag.
struct RemoveLog : Notifier {
    std::vector<std::string> *log;
    const char *tag;
};

void remove_logged(Notifier *n, void *data)
{
    RemoveLog *r = (RemoveLog *)n;
    BlockBackend *blk = (BlockBackend *)data;
    // The node's name is read through the backend at the moment of the call, so a root that had
    // already been removed would show up as "-".
    r->log->push_back(std::string(r->tag) + ":" + (blk_bs(blk) ? blk_bs(blk)->node_name : "-"));
}

// These do nothing, but their addresses matter: together with the opaque pointer they are given
// again when the notifier is removed.
void ignore_attached(AioContext *, void *) {}
void ignore_detach(void *) {}

// First moves one backend from x to y and back, watching the context notifiers move along, then
// removes every root at once and checks when and in which order the listeners hear of it.
TEST_F(BackendLifeTest, ReplaceAndRemoveRoots)
{
    BlockDriverState *x = node("x");
    BlockDriverState *y = node("y");
    BlockBackend *a = backend(x);
    BlockBackend *b = backend(y);
    BlockBackend *empty = backend(nullptr);

    // The context notifiers follow the root to the node put in its place.
    blk_add_aio_context_notifier(a, ignore_attached, ignore_detach, nullptr);
    ASSERT_EQ(blk_replace_bs(a, y, &error_abort), 0);
    EXPECT_EQ(blk_bs(a), y);
    EXPECT_EQ(blk_bs(b), y);
    // The backend's link was x's only one, so after the replacement x has no backend left.
    EXPECT_FALSE(bdrv_has_blk(x));
    EXPECT_EQ(x->aio_notifiers, nullptr);
    EXPECT_NE(y->aio_notifiers, nullptr);
    ASSERT_EQ(blk_replace_bs(a, x, &error_abort), 0);
    // Backend b is still on y but has registered no notifier, so the list must be empty again once
    // a has left.
    EXPECT_EQ(y->aio_notifiers, nullptr);
    blk_remove_aio_context_notifier(a, ignore_attached, ignore_detach, nullptr);

    std::vector<std::string> log;
    RemoveLog first, second, other;
    first.notify = second.notify = other.notify = remove_logged;
    first.log = second.log = other.log = &log;
    first.tag = "first";
    second.tag = "second";
    other.tag = "other";
    blk_add_remove_bs_notifier(a, &first);
    blk_add_remove_bs_notifier(a, &second);
    blk_add_remove_bs_notifier(b, &other);

    blk_remove_all_bs();
    // Told in the order added, while the root is still there.
    EXPECT_EQ(log, (std::vector<std::string>{"first:x", "second:x", "other:y"}));
    EXPECT_EQ(blk_bs(a), nullptr);
    EXPECT_EQ(blk_bs(b), nullptr);
    EXPECT_EQ(blk_bs(empty), nullptr);
    EXPECT_FALSE(bdrv_has_blk(x));
    // The notifiers are local variables while the backends live on until TearDown, so they have to
    // be unlinked before this function returns.
    notifier_remove(&first);
    notifier_remove(&second);
    notifier_remove(&other);
}

// Records whether the callback ran at all, since in_group is false from the start and would prove
// nothing on its own.
struct ThrottleSeen : Notifier {
    bool called = false;
    bool in_group = false;
};

void throttle_seen(Notifier *n, void *data)
{
    ThrottleSeen *t = (ThrottleSeen *)n;
    BlockBackend *blk = (BlockBackend *)data;
    t->called = true;
    // A null throttle_state means that the backend belongs to no throttle group at this moment.
    t->in_group = blk_get_public(blk)->throttle_group_member.throttle_state != nullptr;
    // The notifier unlinks itself because the backend is being deleted, so the test has no later
    // chance to remove it from that list.
    notifier_remove(n);
}

// Deleting a throttled backend must take it out of its group while the root is still attached. The
// notifier for root removal is used as a probe that looks at the group membership at just that
// point.
TEST_F(BackendLifeTest, DeletionLeavesTheThrottleGroupBeforeTheRootGoes)
{
    // Created directly and not with backend(), because the test drops the last reference itself
    // and TearDown would otherwise drop it again.
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, node("t0"), &error_abort), 0);
    blk_io_limits_enable(blk, "life-group");
    ThrottleSeen seen;
    seen.notify = throttle_seen;
    blk_add_remove_bs_notifier(blk, &seen);
    blk_unref(blk);
    EXPECT_TRUE(seen.called);
    EXPECT_FALSE(seen.in_group);
}

// The walk goes over the backends first and the monitor's nodes after them. The entries of
// backends_ are: 0 empty, 1 shared, 2 alone, 3 shared, 4 owned-used. Entry 1 is passed over
// because the later link of entry 3 is at the head of the parents, so "alone" comes before
// "shared". In the second part "owned-used" is skipped as already seen.
TEST_F(BackendLifeTest, NodeWalkReturnsEveryRootOnce)
{
    BlockDriverState *shared = node("shared");
    BlockDriverState *alone = node("alone");
    BlockDriverState *owned_used = owned_node("owned-used");
    BlockDriverState *owned_free = owned_node("owned-free");
    node("no-user");  // neither a backend's nor the monitor's
    backend(nullptr);
    backend(shared);
    backend(alone);
    backend(shared);
    backend(owned_used);

    std::vector<std::string> seen;
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        seen.push_back(bs->node_name);
    }
    // The shared node comes with its first backend: the one whose link
    // is first among the node's parents (the latest attached). The node
    // the monitor owns and a backend uses comes with the backend.
    EXPECT_EQ(seen, (std::vector<std::string>{"alone", "shared", "owned-used", "owned-free"}));

    // The walk holds the node it returned and its backend; stopping early
    // gives both back.
    int refs = alone->refcnt;
    BlockDriverState *bs = bdrv_first(&it);
    ASSERT_EQ(bs, alone);
    EXPECT_EQ(alone->refcnt, refs + 1);
    // Entry 2 is the backend of "alone", the one at which the walk has stopped.
    EXPECT_EQ(blk_get_refcnt(backends_[2]), 2);
    // Needed whenever a walk is left before bdrv_next returned null, since otherwise the node and
    // the backend would keep the extra references.
    bdrv_next_cleanup(&it);
    EXPECT_EQ(alone->refcnt, refs);
    EXPECT_EQ(blk_get_refcnt(backends_[2]), 1);
    EXPECT_EQ(blk_get_refcnt(backends_[3]), 1);

    // The same in the monitor's part of the walk.
    refs = owned_free->refcnt;
    // Stops without asking for the next node, so the iterator still holds owned_free when the
    // count is checked.
    for (bs = bdrv_first(&it); bs != owned_free; bs = bdrv_next(&it)) {
        // If the walk ended without finding owned_free, bs would become null. The assertion fails
        // the test here instead of carrying on with a finished iterator.
        ASSERT_TRUE(bs);
    }
    EXPECT_EQ(owned_free->refcnt, refs + 1);
    bdrv_next_cleanup(&it);
    EXPECT_EQ(owned_free->refcnt, refs);
}

// Having a backend and being a root node are independent: "used" has a backend but also a node
// above it, while "over" has no backend and nothing above it.
TEST_F(BackendLifeTest, RootNodes)
{
    BlockDriverState *top = node("top");
    BlockDriverState *used = node("used");
    backend(top);
    backend(used);
    // A format node over "used" makes it no root node.
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "raw");
    ydict_put_str(o, "node-name", "over");
    ydict_put_str(o, "file", "used");
    // The file option names an existing node, so "over" takes "used" itself as its child and does
    // not open another one.
    BlockDriverState *over = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);

    struct {
        BlockDriverState *bs;
        bool has_blk, is_root;
    } cases[] = {
        {top, true, true},
        {used, true, false},
        {over, false, true},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(bdrv_has_blk(k.bs), k.has_blk) << k.bs->node_name;
        EXPECT_EQ(bdrv_is_root_node(k.bs), k.is_root) << k.bs->node_name;
    }
    // Opened without the helper, so it is not in nodes_. It is released here, before TearDown
    // gives up its own reference to "used".
    bdrv_unref(over);
}

// A backend with write permission may refuse to have its node inactivated. Only the unnamed writer
// with no device does so; a monitor name, an attached device, the force flag or plain read access
// each let it go ahead.
TEST_F(BackendLifeTest, InactivationAsksTheBackend)
{
    struct {
        const char *what;
        uint64_t perm;
        bool named, device, forced;
        int ret;
    } cases[] = {
        {"unnamed writer", BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, false, false, false, -EPERM},
        {"forced writer", BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, false, false, true, 0},
        {"named writer", BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, true, false, false, 0},
        {"device writer", BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, false, true, false, 0},
        {"reader", BLK_PERM_CONSISTENT_READ, false, false, false, 0},
    };
    // The nodes live until TearDown, so each round needs a node name of its own: inact0, inact1
    // and so on.
    int i = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        g_autofree char *name = g_strdup_printf("inact%d", i++);
        BlockDriverState *bs = node(name);
        BlockBackend *blk = backend(bs, k.perm);
        DeviceState dev = {};
        if (k.named) {
            ASSERT_TRUE(monitor_add_blk(blk, "inact-disk", &error_abort));
        }
        if (k.device) {
            ASSERT_EQ(blk_attach_dev(blk, &dev), 0);
        }
        if (k.forced) {
            blk_set_force_allow_inactivate(blk);
        }
        Error *err = nullptr;
        EXPECT_EQ(bdrv_inactivate(bs, &err), k.ret);
        error_free(err);
        // Parked exactly when inactivation succeeded. After the refusal with -EPERM the backend's
        // permissions must be left in force.
        EXPECT_EQ(bdrv_child_perm_parked(blk_root(blk)), k.ret == 0);
        // Activation gives the backend what it wants again.
        ASSERT_EQ(bdrv_activate(bs, &error_abort), 0);
        EXPECT_FALSE(bdrv_child_perm_parked(blk_root(blk)));
        EXPECT_EQ(blk_root(blk)->perm, k.perm);
        if (k.device) {
            // dev belongs to this round of the loop, so the backend, which lives on until
            // TearDown, must let go of it here.
            blk_detach_dev(blk, &dev);
        }
        monitor_remove_blk(blk);
    }
}

}  // namespace
