// Internal snapshots over a stand-in block layer that keeps each
// snapshot's machine state in a file of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include "io/channel-file.h"
#include "migration/global_state.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/snapshot.h"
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

struct Dev {
    uint64_t ticks;
};
const SavedStateField dev_fields[] = {
    {"ticks", offsetof(Dev, ticks), 8, 0, 0, 0, 0, &vmstate_info_uint64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};
const SavedStateDescription vmstate_dev = {
    .name = "snapdev", .version_id = 1, .minimum_version_id = 1, .fields = dev_fields};

// One disk: snapshots by name, each with its machine state in a file.
struct FakeDisk {
    std::string dir;
    std::map<std::string, SnapshotRecord> snapshots;
    std::string current;  // the state file a load reads
    bool fail_create = false;
} disk;

std::string state_path(const std::string &name) { return disk.dir + "/state." + name; }

bool can_snapshot(bool, strList *, Error **) { return true; }
int has_snapshot(const char *name, bool, strList *, Error **) { return disk.snapshots.count(name) ? 1 : 0; }
int delete_snap(const char *name, bool, strList *, Error **)
{
    disk.snapshots.erase(name);
    return 0;
}
void *find_vmstate(const char *, bool, strList *, Error **) { return &disk; }
int create_snap(const SnapshotRecord *sn, void *, uint64_t size, bool, strList *, Error **errp)
{
    if (disk.fail_create) {
        error_setg(errp, "disk full");
        return -ENOSPC;
    }
    SnapshotRecord r = *sn;
    r.vm_state_size = size;
    disk.snapshots[sn->name] = r;
    rename(state_path("pending").c_str(), state_path(sn->name).c_str());
    return 0;
}
int goto_snap(const char *name, bool, strList *, Error **)
{
    disk.current = state_path(name);
    return 0;
}
int find_snap(void *, SnapshotRecord *sn, const char *name)
{
    auto it = disk.snapshots.find(name);
    if (it == disk.snapshots.end()) {
        return -ENOENT;
    }
    *sn = it->second;
    return 0;
}
IoChannel *vmstate_channel(void *, bool writable, Error **errp)
{
    FileChannel *f = writable ? yio_channel_file_new_path(state_path("pending").c_str(),
                                                         O_WRONLY | O_CREAT | O_TRUNC, 0600, errp)
                              : yio_channel_file_new_path(disk.current.c_str(), O_RDONLY, 0, errp);
    return f ? &f->parent : nullptr;
}

const SnapshotBlockOps fake_ops = {can_snapshot, has_snapshot, delete_snap, find_vmstate, create_snap,
                                   goto_snap,    find_snap,    vmstate_channel, nullptr,  nullptr};

class SnapshotTest : public ::testing::Test {
protected:
    MemoryRegion ram_;
    uint8_t *host_ = nullptr;
    Dev dev_ = {};
    static constexpr uint64_t kSize = 4 << 20;
    char dir_[64] = "/tmp/orvik-snap-XXXXXX";

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        ASSERT_NE(mkdtemp(dir_), nullptr);
        disk = FakeDisk();
        disk.dir = dir_;
        bql_lock();
        migration_options_reset();
        savevm_set_machine_type("pc-test-1.0");
        memory_region_init_ram(&ram_, nullptr, "snapshot-ram", kSize, &error_abort);
        yavo_ram_set_migratable(ram_.ram_block);
        host_ = (uint8_t *)memory_region_get_ram_ptr(&ram_);
        ram_mig_init();
        vmstate_register(nullptr, 0, &vmstate_dev, &dev_);
        register_global_state();
        snapshot_set_block_ops(&fake_ops);
        for (uint64_t p = 0; p < kSize / 4096; p++) {
            memset(host_ + p * 4096, p % 5 ? (int)(p % 199) + 1 : 0, 4096);
        }
        dev_.ticks = 77;
    }

    void TearDown() override
    {
        snapshot_set_block_ops(nullptr);
        vmstate_unregister(nullptr, &vmstate_dev, &dev_);
        unregister_global_state();
        ram_mig_exit();
        object_unref(OBJECT(&ram_));
        bql_unlock();
        drain_call_rcu();
        std::string cmd = std::string("rm -rf ") + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string image() const { return std::string((const char *)host_, kSize); }
};

TEST_F(SnapshotTest, SaveLoadAndDelete)
{
    const std::string saved = image();
    RunState before = runstate_get();
    ASSERT_TRUE(save_snapshot("first", false, nullptr, false, nullptr, &error_abort));
    EXPECT_EQ(runstate_get(), before);  // the guest is back as it was
    EXPECT_STREQ(migration_state_name(migration_state()), "completed");
    ASSERT_EQ(disk.snapshots.count("first"), 1u);
    EXPECT_GT(disk.snapshots["first"].vm_state_size, 0u);
    EXPECT_EQ(disk.snapshots["first"].icount, -1);

    memset(host_, 0x33, kSize);
    dev_.ticks = 1;
    vm_stop(RUN_STATE_RESTORE_VM);
    ASSERT_TRUE(load_snapshot("first", nullptr, false, nullptr, &error_abort));
    load_snapshot_resume(before);
    EXPECT_TRUE(image() == saved);
    EXPECT_EQ(dev_.ticks, 77u);

    // An unnamed snapshot is named after the local time.
    ASSERT_TRUE(save_snapshot(nullptr, true, nullptr, false, nullptr, &error_abort));
    bool found = false;
    for (auto &s : disk.snapshots) {
        found |= s.first.size() == 17 && s.first.rfind("vm-", 0) == 0 &&
                 s.first.find_first_not_of("0123456789", 3) == std::string::npos;
    }
    EXPECT_TRUE(found);

    ASSERT_TRUE(delete_snapshot("first", false, nullptr, &error_abort));
    EXPECT_EQ(disk.snapshots.count("first"), 0u);
}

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

    disk.snapshots["disks"] = SnapshotRecord{};
    EXPECT_FALSE(load_snapshot("disks", nullptr, false, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "This is a disk-only snapshot. Revert to it  offline using yavo-img");
    error_free(err);
    err = nullptr;

    EXPECT_FALSE(save_snapshot("x", false, nullptr, true, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "At least one device is required for snapshot");
    error_free(err);
    err = nullptr;

    // A failed disk snapshot takes the tag back and the guest runs on.
    RunState before = runstate_get();
    disk.fail_create = true;
    EXPECT_FALSE(save_snapshot("broken", false, nullptr, false, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "disk full");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(disk.snapshots.count("broken"), 0u);
    EXPECT_EQ(runstate_get(), before);
    disk.fail_create = false;

    MigrationCapabilityStatus mf = {MIGRATION_CAPABILITY_MULTIFD, true};
    MigrationCapabilityStatusList caps = {nullptr, &mf};
    ymp_migrate_set_capabilities(&caps, &error_abort);
    EXPECT_FALSE(save_snapshot("m", false, nullptr, false, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "Snapshots are not compatible with multifd");
    error_free(err);
    err = nullptr;
    EXPECT_TRUE(delete_snapshot("tag", false, nullptr, &error_abort));  // delete still works
    migration_options_reset();

    snapshot_set_block_ops(nullptr);
    EXPECT_FALSE(save_snapshot("y", false, nullptr, false, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "No block device can accept snapshots");
    error_free(err);
}

}  // namespace
