// Throttle groups on the virtual clock: requests are counted as they are
// let through, and time only moves when the test moves it.
#include "block/throttle-groups.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "block/block-backend.h"
#include "block/block_test_helpers.h"
#include "block/drive.h"
#include "block/block_int.h"
#include "util/cpus-clock.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "util/module.h"
#include "util/timer.h"
#include "yom/object-interfaces.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"
#include "yom/object.h"

// Groups use the virtual clock when the test accelerator is enabled.
bool ytest_allowed = true;

namespace {

// Sends requests as coroutines through throttle groups and checks how many get through, and in
// what order, while the time in vclock stands still or is moved by hand. The first tests call the
// group functions with members on the stack, the next ones cover the object's properties and
// names, and the last ones write through backends and filter nodes to scratch files. The request
// tests overload a group so that some requests are held, and then move time, drain or change the
// limits to set them free.
int64_t vclock;
const CpusClockOps vclock_ops = {[] { return vclock; }, [](int64_t t) { vclock = t; }};

class ThrottleGroupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The object types have to be registered before a test can create a group.
        module_call_init(MODULE_INIT_YOM);
        throttle_groups_init();
        ctx = test_main_ctx();
        cpus_set_clock_ops(&vclock_ops);
        yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
        // Each test starts at one second, so time moved by an earlier test does not carry over.
        vclock = 1000000000LL;
    }

    // The clock call takes the time to reach, not a step, hence the sum. Draining afterwards lets
    // the timers now due, and the coroutines they start, run before the caller looks at the
    // results.
    void advance(int64_t ns)
    {
        yavo_clock_advance_virtual_time(vclock + ns);
        test_drain(ctx);
    }

    AioContext *ctx = nullptr;
};

// One request of a member: waits for its turn, then records that it ran.
struct Req {
    ThrottleGroupMember *tgm;
    ThrottleDirection dir;
    int64_t bytes;
    int tag;
    // Shared by the requests of a test, so that the tags show the order in which they were let
    // through.
    std::vector<int> *order;
};

void req_entry(void *opaque)
{
    Req *r = (Req *)opaque;
    throttle_group_co_io_limits_intercept(r->tgm, r->bytes, r->dir);
    r->order->push_back(r->tag);
}

// Returns when the request has finished or has yielded to wait. A waiting request still uses its
// Req, so the tests size their vectors beforehand to keep the addresses fixed.
void start(Req *r)
{
    yavo_coroutine_enter(yavo_coroutine_create(req_entry, r));
}

// Replaces the configuration of the whole group, so the other buckets go back to their defaults.
// It also starts restart coroutines, which the callers let finish by draining the context.
void set_iops_total(ThrottleGroupMember *tgm, uint64_t iops)
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = iops;
    throttle_group_config(tgm, &cfg);
}

// Sends five writes at ten per second. The checks ask only that at least one passes and at least
// one is held, so they do not depend on how large a burst the buckets allow.
TEST_F(ThrottleGroupTest, SingleMemberWaitsForItsTimer)
{
    ThrottleGroupMember tgm = {};
    throttle_group_register_tgm(&tgm, "single", ctx);
    set_iops_total(&tgm, 10);  // one request per 100 ms
    test_drain(ctx);

    std::vector<int> order;
    std::vector<Req> reqs(5);
    for (int i = 0; i < 5; i++) {
        reqs[i] = {&tgm, THROTTLE_WRITE, 4096, i, &order};
        start(&reqs[i]);
    }
    test_drain(ctx);
    size_t first = order.size();
    EXPECT_GE(first, 1u);
    EXPECT_LT(first, 5u);
    EXPECT_TRUE(tgm.pending_reqs[THROTTLE_WRITE] > 0);

    // Without time passing nothing more runs.
    test_drain(ctx);
    EXPECT_EQ(order.size(), first);

    // Twenty steps of 100 ms are 2 seconds, ample for the writes still held. The bound makes a
    // stalled group fail the test instead of hanging it.
    for (int step = 0; step < 20 && order.size() < 5; step++) {
        advance(100000000LL);
    }
    ASSERT_EQ(order.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(order[i], i) << "requests of one member keep their order";
    }
    EXPECT_EQ(tgm.pending_reqs[THROTTLE_WRITE], 0u);
    // Registering created this group, so the member holds the last reference and the name
    // disappears when it leaves.
    throttle_group_unregister_tgm(&tgm);
    EXPECT_FALSE(throttle_group_exists("single"));
}

// Tags 100 to 103 mark the first member's writes and 200 to 203 the second's, so a single list
// shows both the taking of turns and the order within each member.
TEST_F(ThrottleGroupTest, TwoMembersTakeTurns)
{
    ThrottleGroupMember a = {}, b = {};
    throttle_group_register_tgm(&a, "pair", ctx);
    throttle_group_register_tgm(&b, "pair", ctx);
    EXPECT_STREQ(throttle_group_get_name(&a), "pair");
    EXPECT_EQ(a.throttle_state, b.throttle_state);
    // Setting the limit through one member is enough, since both share the same ThrottleState.
    set_iops_total(&a, 10);
    test_drain(ctx);

    std::vector<int> order;
    std::vector<Req> reqs(8);
    // A queues four requests first, then B four: B must not wait until A's
    // queue is empty.
    for (int i = 0; i < 4; i++) {
        reqs[i] = {&a, THROTTLE_WRITE, 512, 100 + i, &order};
        start(&reqs[i]);
    }
    for (int i = 0; i < 4; i++) {
        reqs[4 + i] = {&b, THROTTLE_WRITE, 512, 200 + i, &order};
        start(&reqs[4 + i]);
    }
    test_drain(ctx);
    for (int step = 0; step < 40 && order.size() < 8; step++) {
        advance(100000000LL);
    }
    ASSERT_EQ(order.size(), 8u);
    // B's first request does not wait until A's queue is empty, and the
    // requests of each member keep their order.
    auto pos = [&](int tag) {
        for (size_t i = 0; i < order.size(); i++) {
            if (order[i] == tag) {
                return (int)i;
            }
        }
        return -1;
    };
    EXPECT_LT(pos(200), pos(103));
    for (int i = 0; i < 3; i++) {
        EXPECT_LT(pos(100 + i), pos(101 + i));
        EXPECT_LT(pos(200 + i), pos(201 + i));
    }
    // The group outlives its first member because the second still holds a reference.
    throttle_group_unregister_tgm(&a);
    EXPECT_TRUE(throttle_group_exists("pair"));
    throttle_group_unregister_tgm(&b);
    EXPECT_FALSE(throttle_group_exists("pair"));
}

// The limit is one request per second and the clock does not move, so the four reads can all
// finish only because a non-zero io_limits_disabled lifts the limit.
TEST_F(ThrottleGroupTest, DrainedMemberRunsAtOnce)
{
    ThrottleGroupMember tgm = {};
    throttle_group_register_tgm(&tgm, "drained", ctx);
    set_iops_total(&tgm, 1);
    test_drain(ctx);

    std::vector<int> order;
    std::vector<Req> reqs(4);
    for (int i = 0; i < 4; i++) {
        reqs[i] = {&tgm, THROTTLE_READ, 512, i, &order};
        start(&reqs[i]);
    }
    test_drain(ctx);
    ASSERT_LT(order.size(), 4u);
    // As when the owner's drained section begins.
    __atomic_fetch_add(&tgm.io_limits_disabled, 1u, __ATOMIC_SEQ_CST);
    // The restart wakes a single read. Each read passes the turn on as it leaves, so one call is
    // enough to empty the queue.
    throttle_group_restart_tgm(&tgm);
    test_drain(ctx);
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(tgm.pending_reqs[THROTTLE_READ], 0u);
    __atomic_fetch_sub(&tgm.io_limits_disabled, 1u, __ATOMIC_SEQ_CST);
    throttle_group_unregister_tgm(&tgm);
}

// Only writes get a rate, one per second. The reads are sent after them and must still pass the
// held writes, as each direction has its own queue, token and armed flag.
TEST_F(ThrottleGroupTest, ReadsAndWritesAreLimitedSeparately)
{
    ThrottleGroupMember tgm = {};
    throttle_group_register_tgm(&tgm, "dirs", ctx);
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_WRITE].avg = 1;
    throttle_group_config(&tgm, &cfg);
    test_drain(ctx);

    std::vector<int> order;
    std::vector<Req> reqs(6);
    for (int i = 0; i < 3; i++) {
        reqs[i] = {&tgm, THROTTLE_WRITE, 512, 100 + i, &order};
        start(&reqs[i]);
    }
    for (int i = 0; i < 3; i++) {
        reqs[3 + i] = {&tgm, THROTTLE_READ, 512, i, &order};
        start(&reqs[3 + i]);
    }
    test_drain(ctx);
    int reads = 0;
    for (int t : order) {
        // Reads carry the tags 0 to 2 and writes 100 to 102, so a tag below 100 is a read.
        reads += t < 100;
    }
    EXPECT_EQ(reads, 3) << "reads have no limit";
    EXPECT_LT(order.size(), 6u);
    for (int step = 0; step < 20 && order.size() < 6; step++) {
        advance(1000000000LL);
    }
    EXPECT_EQ(order.size(), 6u);
    throttle_group_unregister_tgm(&tgm);
}

struct PropCase {
    const char *prop;
    const char *value;
    const char *error;  // null: accepted
};

// Each case adds one property to a group that is otherwise valid. An accepted value must read back
// unchanged and then refuse to be set, since completion froze it; a refused one must give no
// object and the exact message. The length cases lie on either side of the 32-bit limit.
TEST_F(ThrottleGroupTest, PropertiesAreCheckedAndFrozen)
{
    const PropCase cases[] = {
        {"x-iops-total-max-length", "4294967295", nullptr},
        {"x-iops-total-max-length", "4294967296",
         "x-iops-total-max-length value must be in therange [0, 4294967295]"},
        {"x-bps-read", "-1", "Property values cannot be negative"},
        {"x-iops-size", "4096", nullptr},
    };
    int n = 0;
    for (const PropCase &c : cases) {
        // Every case gets an id of its own, props0, props1 and so on.
        std::string id = "props" + std::to_string(n++);
        Error *err = nullptr;
        Object *obj = object_new_with_props(TYPE_THROTTLE_GROUP, object_get_objects_root(),
                                            id.c_str(), &err, "x-iops-total", "10",
                                            "x-iops-total-max", "20", c.prop, c.value, nullptr);
        if (!c.error) {
            ASSERT_TRUE(obj) << c.prop << "=" << c.value << ": " << error_get_pretty(err);
            EXPECT_TRUE(throttle_group_exists(id.c_str()));
            EXPECT_EQ(object_property_get_int(obj, c.prop, &error_abort),
                      g_ascii_strtoll(c.value, nullptr, 10));
            EXPECT_FALSE(object_property_set_int(obj, c.prop, 1, &err));
            ASSERT_TRUE(err);
            EXPECT_STREQ(error_get_pretty(err), "Property cannot be set after initialization");
            error_free(err);
            // Removing the object from the tree drops its only reference, and the finalizer takes
            // the group off the list.
            object_unparent(obj);
            EXPECT_FALSE(throttle_group_exists(id.c_str()));
        } else {
            EXPECT_FALSE(obj);
            ASSERT_TRUE(err);
            EXPECT_STREQ(error_get_pretty(err), c.error);
            error_free(err);
        }
    }
}

// Checks that a member joining by name finds the user's group, that the group cannot be deleted
// while the member holds its reference, and that a second group cannot take the same name.
TEST_F(ThrottleGroupTest, NamesAreUniqueAndUsedGroupsStay)
{
    Error *err = nullptr;
    Object *obj = object_new_with_props(TYPE_THROTTLE_GROUP, object_get_objects_root(), "dup",
                                        &error_abort, "x-iops-total", "100", nullptr);
    ASSERT_TRUE(obj);
    // A member joining by name shares the user's group and its limits.
    ThrottleGroupMember tgm = {};
    throttle_group_register_tgm(&tgm, "dup", ctx);
    ThrottleConfig cfg;
    throttle_group_get_config(&tgm, &cfg);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].avg, 100u);

    EXPECT_FALSE(user_creatable_del("dup", &err));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "Cannot delete throttle group 'dup' with active references");
    error_free(err);
    // The same variable is passed on again below, so it must not keep pointing at the freed error.
    err = nullptr;

    // The second object goes under a different root, so the two do not clash in the object tree
    // and the refusal comes from the check on group names.
    EXPECT_FALSE(object_new_with_props(TYPE_THROTTLE_GROUP, object_get_internal_root(), "dup",
                                       &err, nullptr));
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "A group with this name already exists");
    error_free(err);

    throttle_group_unregister_tgm(&tgm);
    EXPECT_TRUE(user_creatable_del("dup", &error_abort));
    EXPECT_FALSE(throttle_group_exists("dup"));
}

// One write of 512 bytes. The writes of a batch share the done counter, while each keeps its own
// result.
struct BlkWrite {
    BlockBackend *blk;
    int64_t offset;
    int ret;
    int *done;
};

void blk_write_entry(void *opaque)
{
    BlkWrite *w = (BlkWrite *)opaque;
    // The buffer is on the coroutine's stack, which stays in place while the write is held back.
    char buf[512];
    memset(buf, 0x5a, sizeof(buf));
    w->ret = blk_co_pwrite(w->blk, w->offset, sizeof(buf), buf);
    (*w->done)++;
}

// Sets the limits through the monitor command's function: iops covers all operations and iops_wr
// writes alone. Fields not filled in stay zero, and a null device or id counts as not given.
void set_throttle(const char *device, const char *id, int64_t iops, int64_t iops_wr,
                  Error **errp)
{
    BlockIOThrottle arg = {};
    arg.device = (char *)device;
    arg.id = (char *)id;
    arg.iops = iops;
    arg.iops_wr = iops_wr;
    ymp_block_set_io_throttle(&arg, errp);
}

// File I/O completes on the worker pool: waits until every write issued
// has either completed or is held back by throttling.
void settle(AioContext *ctx, ThrottleGroupMember *tgm, int issued, const int *done)
{
    // With 5 writes issued, 2 done and 3 in pending_reqs, the sum is 5 and the batch has settled.
    // A write on its way to the file is in neither count, so the sum falls short until it
    // completes.
    auto idle = [&] {
        return *done + (int)__atomic_load_n(&tgm->pending_reqs[THROTTLE_WRITE],
                                            __ATOMIC_SEQ_CST) == issued;
    };
    // Repeated for as long as aio_poll still finds work, because an event handled after the check
    // could change the counts.
    do {
        test_drain(ctx);
        ASSERT_TRUE(test_poll_until(ctx, idle));
    } while (aio_poll(ctx, false));
}

// Follows a drive's backend as limits are set, lifted, refused and finally dropped with the drive
// itself.
TEST_F(ThrottleGroupTest, BackendLimitsThroughTheCommand)
{
    char *dir = g_dir_make_tmp("orvik-throttle-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/disk.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    // The image has 1048576 bytes, and the eight writes reach only up to byte 4096, so none goes
    // past its end.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    DriveInfo *d = drive_new(("if=none,id=thr0,format=raw,file=" + raw).c_str(), &error_abort);
    ASSERT_TRUE(d);
    BlockBackend *blk = d->blk;
    ThrottleGroupMember *tgm = &blk_get_public(blk)->throttle_group_member;

    // Allows ten writes per second with no total. No group is named here, and the check below
    // finds the group under the device's name.
    set_throttle("thr0", nullptr, 0, 10, &error_abort);
    ASSERT_TRUE(tgm->throttle_state);
    EXPECT_STREQ(throttle_group_get_name(tgm), "thr0");

    int done = 0;
    std::vector<BlkWrite> w(8);
    for (int i = 0; i < 5; i++) {
        // The result starts at -1, so a write that never completes cannot pass the later check for
        // 0.
        w[i] = {blk, i * 512, -1, &done};
        yavo_coroutine_enter(yavo_coroutine_create(blk_write_entry, &w[i]));
    }
    settle(ctx, tgm, 5, &done);
    EXPECT_LT(done, 5);
    for (int step = 0; step < 20 && done < 5; step++) {
        advance(100000000LL);
        settle(ctx, tgm, 5, &done);
    }
    ASSERT_EQ(done, 5);

    // Requests held back when the limits are removed run at once.
    for (int i = 5; i < 8; i++) {
        w[i] = {blk, i * 512, -1, &done};
        yavo_coroutine_enter(yavo_coroutine_create(blk_write_entry, &w[i]));
    }
    settle(ctx, tgm, 8, &done);
    EXPECT_LT(done, 8);
    // With all limits at zero the backend leaves its group. Leaving requires empty queues, so the
    // held writes must have run inside this call, and done is checked without settling first.
    set_throttle("thr0", nullptr, 0, 0, &error_abort);
    EXPECT_FALSE(tgm->throttle_state);
    EXPECT_EQ(done, 8);
    for (const BlkWrite &x : w) {
        EXPECT_EQ(x.ret, 0);
    }
    EXPECT_FALSE(throttle_group_exists("thr0"));

    struct Case {
        const char *device, *id;
        int64_t iops, iops_wr;
        const char *msg;
    } cases[] = {
        {"thr0", "dev0", 10, 0, "Need exactly one of 'device' and 'id'"},
        {nullptr, nullptr, 10, 0, "Need exactly one of 'device' and 'id'"},
        {"nope", nullptr, 10, 0, "Device 'nope' not found"},
        {"thr0", nullptr, 10, 5,
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {"thr0", nullptr, -1, 0, "bps/iops/max values must be within [0, 1000000000000000]"},
    };
    // Besides its message, each refused command must leave the backend as it was, outside of any
    // group.
    for (const Case &c : cases) {
        Error *err = nullptr;
        set_throttle(c.device, c.id, c.iops, c.iops_wr, &err);
        ASSERT_TRUE(err) << c.msg;
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
        EXPECT_FALSE(tgm->throttle_state);
    }

    // A throttled backend leaves its group when it goes away.
    set_throttle("thr0", nullptr, 100, 0, &error_abort);
    EXPECT_TRUE(throttle_group_exists("thr0"));
    drive_cleanup_all();
    EXPECT_FALSE(throttle_group_exists("thr0"));
    unlink(raw.c_str());
    remove_scratch_dir(dir);
}

struct FlushReq {
    BlockDriverState *bs;
    int ret;
    bool done;
};

// Opens a throttle node over a file, first without a usable group and then with one. It checks
// that writes are held, that a flush is not, and that the group cannot be deleted while the node
// is open.
TEST_F(ThrottleGroupTest, FilterNodeUsesAnExistingGroup)
{
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-throttle-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/disk.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    // Builds a new dictionary for each open, because opening takes entries out:
    // throttle_parse_options deletes the group's key. A null group leaves the key out.
    auto options = [&](const char *group) {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "throttle");
        if (group) {
            ydict_put_str(o, "throttle-group", group);
        }
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", raw.c_str());
        return o;
    };

    struct Case {
        const char *group, *msg;
    } cases[] = {
        {nullptr, "Please specify a throttle group"},
        {"fgrp", "Throttle group 'fgrp' does not exist"},
    };
    // The group fgrp is created only after this loop, so the second case names one that does not
    // exist yet.
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(blk_new_open(nullptr, options(c.group), BDRV_O_RDWR, &err));
        ASSERT_TRUE(err);
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
    }

    ASSERT_TRUE(object_new_with_props(TYPE_THROTTLE_GROUP, object_get_objects_root(), "fgrp",
                                      &error_abort, "x-iops-write", "10", nullptr));
    BlockBackend *blk = blk_new_open(nullptr, options("fgrp"), BDRV_O_RDWR, &error_abort);
    ASSERT_TRUE(blk);
    BlockDriverState *bs = blk_bs(blk);
    EXPECT_STREQ(bs->drv->format_name, "throttle");
    ThrottleGroupMember *tgm = (ThrottleGroupMember *)bs->opaque;
    EXPECT_STREQ(throttle_group_get_name(tgm), "fgrp");

    int done = 0;
    std::vector<BlkWrite> w(4);
    for (int i = 0; i < 4; i++) {
        w[i] = {blk, i * 512, -1, &done};
        yavo_coroutine_enter(yavo_coroutine_create(blk_write_entry, &w[i]));
    }
    settle(ctx, tgm, 4, &done);
    ASSERT_LT(done, 4);

    // A flush is not held back behind the throttled writes.
    FlushReq f = {bs, -1, false};
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *o) {
            FlushReq *f = (FlushReq *)o;
            f->ret = bdrv_co_flush(f->bs);
            f->done = true;
        },
        &f));
    // The virtual clock stands still here, so the flush can finish only by not waiting behind the
    // held writes.
    ASSERT_TRUE(test_poll_until(ctx, [&] { return f.done; }));
    EXPECT_EQ(f.ret, 0);
    EXPECT_LT(done, 4);

    Error *err = nullptr;
    // The open node is a member of the group and holds a reference. The same call succeeds further
    // down, once blk_unref has closed the node.
    EXPECT_FALSE(user_creatable_del("fgrp", &err));
    ASSERT_TRUE(err);
    error_free(err);

    for (int step = 0; step < 20 && done < 4; step++) {
        advance(100000000LL);
        settle(ctx, tgm, 4, &done);
    }
    ASSERT_EQ(done, 4);
    for (const BlkWrite &x : w) {
        EXPECT_EQ(x.ret, 0);
    }
    blk_unref(blk);
    EXPECT_TRUE(user_creatable_del("fgrp", &error_abort));
    unlink(raw.c_str());
    remove_scratch_dir(dir);
}

}  // namespace

namespace {

// A drain of a throttled node (through a filter node or a backend's
// limits) lets the held requests run at once: it returns without the
// virtual clock moving, and the limits hold again afterwards.
TEST_F(ThrottleGroupTest, DrainDoesNotWaitForThrottleTimers)
{
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-throttle-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/disk.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    ASSERT_TRUE(object_new_with_props(TYPE_THROTTLE_GROUP, object_get_objects_root(), "dgrp",
                                      &error_abort, "x-iops-write", "10", nullptr));
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "throttle");
    ydict_put_str(o, "throttle-group", "dgrp");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", raw.c_str());
    BlockBackend *filtered = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    DriveInfo *d = drive_new(("if=none,id=dthr,format=raw,file=" + raw).c_str(), &error_abort);
    // Both ways of throttling get the same rate but not the same group: the filter node uses dgrp
    // and the drive one of its own, so neither case uses up the other's room.
    set_throttle("dthr", nullptr, 0, 10, &error_abort);

    struct Case {
        const char *what;
        BlockBackend *blk;
        ThrottleGroupMember *tgm;
    } cases[] = {
        {"filter node", filtered, (ThrottleGroupMember *)blk_bs(filtered)->opaque},
        {"backend limits", d->blk, &blk_get_public(d->blk)->throttle_group_member},
    };
    for (const Case &c : cases) {
        int done = 0;
        std::vector<BlkWrite> w(6);
        for (int i = 0; i < 6; i++) {
            w[i] = {c.blk, i * 512, -1, &done};
            yavo_coroutine_enter(yavo_coroutine_create(blk_write_entry, &w[i]));
        }
        settle(ctx, c.tgm, 6, &done);
        // At least one write must be held at this point, or the drain below would prove nothing.
        ASSERT_LT(done, 6) << c.what;
        // Compared after each drain: an unchanged value shows that the held writes were released
        // by the drain and not by a timer coming due.
        int64_t before = vclock;
        BlockDriverState *bs = blk_bs(c.blk);
        bdrv_drained_begin(bs);
        // Nested sections only count.
        bdrv_drained_begin(bs);
        EXPECT_EQ(done, 6) << c.what;
        EXPECT_EQ(vclock, before) << c.what;
        EXPECT_EQ(bs->quiesce_counter, 2u);
        // Ends only the inner section, so the limits must still be lifted. The second end brings
        // the count back to zero.
        bdrv_drained_end(bs);
        EXPECT_GT(c.tgm->io_limits_disabled, 0u) << c.what;
        bdrv_drained_end(bs);
        EXPECT_EQ(c.tgm->io_limits_disabled, 0u) << c.what;
        for (const BlkWrite &x : w) {
            EXPECT_EQ(x.ret, 0) << c.what;
        }
        // The limits hold again after the drain.
        done = 0;
        for (int i = 0; i < 6; i++) {
            w[i] = {c.blk, i * 512, -1, &done};
            yavo_coroutine_enter(yavo_coroutine_create(blk_write_entry, &w[i]));
        }
        settle(ctx, c.tgm, 6, &done);
        EXPECT_LT(done, 6) << c.what;
        // A drain requested from a coroutine hands over to the main loop.
        bool drained = false;
        struct CoDrain {
            BlockDriverState *bs;
            bool *drained;
        } cd = {bs, &drained};
        // The coroutine uses variables local to this pass of the loop and may finish later, so the
        // poll below has to see it end before the pass goes on.
        yavo_coroutine_enter(yavo_coroutine_create(
            [](void *o) {
                CoDrain *cd = (CoDrain *)o;
                bdrv_drain(cd->bs);
                *cd->drained = true;
            },
            &cd));
        ASSERT_TRUE(test_poll_until(ctx, [&] { return drained; }));
        EXPECT_EQ(done, 6) << c.what;
        EXPECT_EQ(vclock, before) << c.what;
        // And so does a drain of every node.
        done = 0;
        for (int i = 0; i < 6; i++) {
            w[i] = {c.blk, i * 512, -1, &done};
            yavo_coroutine_enter(yavo_coroutine_create(blk_write_entry, &w[i]));
        }
        settle(ctx, c.tgm, 6, &done);
        EXPECT_LT(done, 6) << c.what;
        // No polling follows, since the drain itself must finish the held writes. It also leaves
        // the queues empty for the next case.
        bdrv_drain_all();
        EXPECT_EQ(done, 6) << c.what;
        EXPECT_EQ(vclock, before) << c.what;
    }
    // The filter node has to be closed before the group is deleted, as its membership would
    // otherwise make the deletion fail.
    blk_unref(filtered);
    drive_cleanup_all();
    EXPECT_TRUE(user_creatable_del("dgrp", &error_abort));
    unlink(raw.c_str());
    remove_scratch_dir(dir);
}

}  // namespace
