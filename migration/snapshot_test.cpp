// Internal snapshots of a machine with guest RAM and a described device,
// kept in a qcow2 node opened in this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/snapshot.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"
#include "migration/global_state.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/snapshot.h"
#include "migration/snapshot_test_util.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"

namespace {

// A minimal device with one saved value, enough to show that device state travels through the
// snapshot along with RAM.
struct Dev {
    uint64_t ticks;
};
// The table is read up to the VMS_END entry, so a new field has to go before it.
const SavedStateField dev_fields[] = {
    {"ticks", offsetof(Dev, ticks), 8, 0, 0, 0, 0, &vmstate_info_uint64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_dev = {
    .name = "snapdev", .version_id = 1, .minimum_version_id = 1, .fields = dev_fields};

class SnapshotTest : public ::testing::Test {
protected:
    MemoryRegion ram_;
    uint8_t *host_ = nullptr;
    Dev dev_ = {};
    static constexpr uint64_t kSize = 4 << 20;
    // mkdtemp replaces the X characters in place, so this must be a writable array and holds the
    // real path only after SetUp.
    char dir_[64] = "/tmp/orvik-snap-XXXXXX";

    void SetUp() override
    {
        // Types, the main context and the block layer come up before the image is created and
        // opened, since both steps happen in this process.
        module_call_init(MODULE_INIT_YOM);
        test_main_ctx();
        bdrv_init();
        ASSERT_NE(mkdtemp(dir_), nullptr);
        bs_ = open_qcow2(std::string(dir_) + "/disk.qcow2", "snapdisk");
        // A drive of the machine: the root of a block backend.
        blk_ = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk_, bs_, &error_abort), 0);
        // The lock stays held through the test body and is released in TearDown, so tests call the
        // snapshot functions with it already taken.
        bql_lock();
        // The options are global to the process, so values set by an earlier test are cleared
        // first.
        migration_options_reset();
        savevm_set_machine_type("pc-test-1.0");
        memory_region_init_ram(&ram_, nullptr, "snapshot-ram", kSize, &error_abort);
        // Only RAM marked as migratable goes into the saved stream; without this the pages would
        // not come back on load.
        yavo_ram_set_migratable(ram_.ram_block);
        host_ = (uint8_t *)memory_region_get_ram_ptr(&ram_);
        ram_mig_init();
        vmstate_register(nullptr, 0, &vmstate_dev, &dev_);
        register_global_state();
        for (uint64_t p = 0; p < kSize / 4096; p++) {
            // Every fifth page is zero and the rest are filled with 1 to 199, never 0: page 1
            // holds 2, page 5 zeros, page 198 holds 199 and page 199 holds 1. Both empty and
            // filled pages thus go through the save.
            memset(host_ + p * 4096, p % 5 ? (int)(p % 199) + 1 : 0, 4096);
        }
        dev_.ticks = 77;
    }

    void TearDown() override
    {
        blk_unref(blk_);
        bdrv_unref(bs_);
        // The device and the RAM handlers are unregistered before the memory they refer to goes
        // away.
        vmstate_unregister(nullptr, &vmstate_dev, &dev_);
        unregister_global_state();
        ram_mig_exit();
        object_unref(OBJECT(&ram_));
        bql_unlock();
        // Releasing RAM can be deferred through RCU; waiting here lets such work finish before the
        // fixture, which contains ram_, is destroyed.
        drain_call_rcu();
        std::string cmd = std::string("rm -rf ") + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A copy of the whole RAM, so it stays valid as a reference after the live memory is
    // overwritten.
    std::string image() const { return std::string((const char *)host_, kSize); }

    // A new qcow2 image opened read-write.
    static BlockDriverState *open_qcow2(const std::string &path, const char *node_name)
    {
        snapshot_test_create_qcow2(path, "snaptest-new-file", 1 << 20);
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "node-name", node_name);
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", path.c_str());
        return bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    }

    // The node's record of a snapshot; false when it has none of that name.
    bool find(const char *name, InternalSnapshotInfo *sn) { return bdrv_snapshot_find(bs_, sn, name) == 0; }

    std::vector<std::string> names()
    {
        InternalSnapshotInfo *tab = nullptr;
        int n = bdrv_snapshot_list(bs_, &tab);
        std::vector<std::string> v;
        // A failed listing returns a negative count, so the loop does not run and the result is
        // empty.
        for (int i = 0; i < n; i++) {
            v.push_back(tab[i].name);
        }
        g_free(tab);
        return v;
    }

    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

// One pass through the life of a snapshot: save, spoil RAM and device, load, compare, then delete.
// The unnamed save in between shows that a second snapshot does not disturb the first.
TEST_F(SnapshotTest, SaveLoadAndDelete)
{
    const std::string saved = image();
    RunState before = runstate_get();
    ASSERT_TRUE(save_snapshot("first", false, nullptr, false, nullptr, &error_abort));
    EXPECT_EQ(runstate_get(), before);  // the guest is back as it was
    // A save runs through the migration object, which must end in its completed state here.
    EXPECT_STREQ(migration_state_name(migration_state()), "completed");
    InternalSnapshotInfo sn;
    ASSERT_TRUE(find("first", &sn));
    // The bound is 512 KiB, an eighth of the 4 MiB of RAM, so a stream without the page contents
    // would fall short.
    EXPECT_GT(sn.vm_state_size, kSize / 8);
    EXPECT_EQ(sn.icount, (uint64_t)-1);

    // The pages that were zero when saved are overwritten too, so the load has to clear them and
    // not just write back the filled ones.
    memset(host_, 0x33, kSize);
    dev_.ticks = 1;
    // load_snapshot does not stop the guest itself; the caller must do so first and resume it
    // afterwards.
    vm_stop(RUN_STATE_RESTORE_VM);
    ASSERT_TRUE(load_snapshot("first", nullptr, false, nullptr, &error_abort));
    load_snapshot_resume(before);
    EXPECT_TRUE(image() == saved);
    EXPECT_EQ(dev_.ticks, 77u);

    // An unnamed snapshot is named after the local time.
    ASSERT_TRUE(save_snapshot(nullptr, true, nullptr, false, nullptr, &error_abort));
    bool found = false;
    for (const std::string &n : names()) {
        // The 17 characters are the 3 of "vm-" and 14 digits; the search for a non-digit starts at
        // index 3, just after the prefix.
        found |= n.size() == 17 && n.rfind("vm-", 0) == 0 && n.find_first_not_of("0123456789", 3) == std::string::npos;
    }
    EXPECT_TRUE(found);

    ASSERT_TRUE(delete_snapshot("first", false, nullptr, &error_abort));
    EXPECT_FALSE(find("first", &sn));
}

// Each refusal checks the exact message, then frees the error and sets it to null, because the
// next call must start with an empty one.
TEST_F(SnapshotTest, Refusals)
{
    Error *err = nullptr;
    ASSERT_TRUE(save_snapshot("tag", false, nullptr, false, nullptr, &error_abort));
    EXPECT_FALSE(save_snapshot("tag", false, nullptr, false, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "Snapshot 'tag' already exists in one or more devices");
    error_free(err);
    err = nullptr;
    // Overwriting replaces it.
    EXPECT_TRUE(save_snapshot("tag", true, nullptr, false, nullptr, &error_abort));

    EXPECT_FALSE(load_snapshot("nosuch", nullptr, false, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "Snapshot 'nosuch' does not exist in one or more devices");
    error_free(err);
    err = nullptr;

    // A snapshot of the disk alone (no machine state) is not loaded.
    InternalSnapshotInfo disks = {};
    g_strlcpy(disks.name, "disks", sizeof(disks.name));
    // The snapshot is made directly on the node with a vm_state_size of 0, which is what
    // load_snapshot recognises as disk-only.
    ASSERT_EQ(bdrv_snapshot_create(bs_, &disks), 0);
    EXPECT_FALSE(load_snapshot("disks", nullptr, false, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "This is a disk-only snapshot. Revert to it  offline using yavo-img");
    error_free(err);
    err = nullptr;

    // Here has_devices is true with a null list, the explicit empty list, unlike the false and
    // null pair that the other calls use for no list at all.
    EXPECT_FALSE(save_snapshot("x", false, nullptr, true, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "At least one device is required for snapshot");
    error_free(err);
    err = nullptr;

    strList nosuch = {nullptr, (char *)"nosuch"};
    EXPECT_FALSE(save_snapshot("x", false, nullptr, true, &nosuch, &err));
    EXPECT_STREQ(error_get_pretty(err), "No block device node 'nosuch'");
    error_free(err);
    err = nullptr;

    // The list entries live on the stack, which is enough for the duration of the call; the
    // capability itself stays set until the options are reset below.
    MigrationCapabilityStatus mf = {MIGRATION_CAPABILITY_MULTIFD, true};
    MigrationCapabilityStatusList caps = {nullptr, &mf};
    ymp_migrate_set_capabilities(&caps, &error_abort);
    EXPECT_FALSE(save_snapshot("m", false, nullptr, false, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "Snapshots are not compatible with multifd");
    error_free(err);
    err = nullptr;
    EXPECT_TRUE(delete_snapshot("tag", false, nullptr, &error_abort));  // delete still works
    migration_options_reset();

    // A writable node that cannot keep snapshots refuses them all, and the
    // guest runs on.
    RunState before = runstate_get();
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_str(o, "node-name", "nosnap");
    BlockDriverState *raw = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    // The node is attached to a block backend, as the fixture's disk is, so that it counts as a
    // drive when no device list is given.
    BlockBackend *rblk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(rblk, raw, &error_abort), 0);
    EXPECT_FALSE(save_snapshot("y", false, nullptr, false, nullptr, &err));
    EXPECT_NE(strstr(error_get_pretty(err), "is writable but does not support snapshots"), nullptr)
        << error_get_pretty(err);
    error_free(err);
    // The refusal comes before save_snapshot stops the guest, so the run state must not have
    // changed.
    EXPECT_EQ(runstate_get(), before);
    blk_unref(rblk);
    bdrv_unref(raw);
    // Only the disk-only snapshot is left: "tag" was deleted, and the refused saves "x", "m" and
    // "y" left nothing behind.
    EXPECT_EQ(names(), std::vector<std::string>{"disks"});
}

}  // namespace
