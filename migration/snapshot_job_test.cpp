// The snapshot jobs driven as users drive them: an engine with a pattern in
// guest RAM saves a snapshot of its qcow2 drive with "snapshot-save", a
// second engine without the pattern loads it back with "snapshot-load"
// (read back with pmemsave) and deletes it with "snapshot-delete"; refused
// steps conclude their jobs with an error. The image is checked after each
// engine.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/block.h"
#include "block/snapshot.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

#include "migration/engine_session_test.h"
#include "migration/snapshot_test_util.h"

namespace {

// The address is shared by the loader option and guest_blob; if they differed, the dump would miss
// the pattern.
const uint64_t kBlobAddr = 0x100000;
const size_t kBlobSize = 64 * 1024;

// Each test has two images, attached as disk0 and disk1, so that it can tell the node holding the
// machine state from one that keeps disk contents alone.
class SnapshotJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        char *d = g_dir_make_tmp("orvik-snapjob-XXXXXX", nullptr);
        ASSERT_NE(d, nullptr);
        dir_ = d;
        g_free(d);
        image_ = dir_ + "/disk.qcow2";
        other_ = dir_ + "/other.qcow2";
        snapshot_test_create_qcow2(image_, "snapjob-new-file");
        snapshot_test_create_qcow2(other_, "snapjob-new-file");
        blob_.resize(kBlobSize);
        for (size_t i = 0; i < blob_.size(); i++) {
            // The shifted term adds 1 every 1024 bytes, which makes each 4096-byte page start
            // differently: byte 0 is 3, byte 1024 is 4 and byte 4096 is 7.
            blob_[i] = (char)(i * 13 + (i >> 10) + 3);
        }
        ASSERT_TRUE(g_file_set_contents((dir_ + "/blob").c_str(), blob_.data(), (gssize)blob_.size(), nullptr));
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // The snapshot names of an image; the image must check clean.
    std::vector<std::string> snapshots(const std::string &path, uint64_t *vm_state_size = nullptr)
    {
        BdrvCheckResult r;
        std::vector<std::string> names;
        for (const InternalSnapshotInfo &sn : snapshot_test_inspect(path, &r)) {
            names.push_back(sn.name);
            // With several snapshots the last one's size remains, and with none the caller's value
            // is left unchanged; callers use this on images with one snapshot.
            if (vm_state_size) {
                *vm_state_size = sn.vm_state_size;
            }
        }
        // A damaged image fails the test here, yet the names are still returned so that the
        // caller's comparison is reported too.
        EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0) << path;
        return names;
    }

    std::vector<std::string> engine_args(bool with_pattern, bool paused = true) const
    {
        std::vector<std::string> a = {"-machine", "none", "-m", "16M", "-nodefaults", "-ymp", "stdio",
                                      "-blockdev",
                                      "driver=qcow2,node-name=disk0,file.driver=file,file.filename=" + image_,
                                      "-blockdev",
                                      "driver=qcow2,node-name=disk1,file.driver=file,file.filename=" + other_};
        // Without -S the guest starts running at once, which the test of a load over a running
        // guest needs.
        if (paused) {
            a.push_back("-S");
        }
        if (with_pattern) {
            a.push_back("-device");
            a.push_back("loader,file=" + dir_ + "/blob,addr=" + std::to_string(kBlobAddr));
        }
        return a;
    }

    // The dump is written by the engine and read by this process, so it goes through a file in the
    // shared test directory.
    std::string guest_blob(EngineSession &e, const std::string &name)
    {
        std::string file = dir_ + "/" + name;
        e.execute("pmemsave", "{\"val\": " + std::to_string(kBlobAddr) + ", \"size\": " + std::to_string(kBlobSize) +
                                  ", \"filename\": \"" + file + "\"}");
        return snapshot_test_read_file(file);
    }

    // Starts a job and waits until it has concluded; the statuses it went
    // through.
    std::vector<std::string> run_job(EngineSession &e, const std::string &cmd, const std::string &id,
                                     const std::string &args)
    {
        // The args text is the inside of a JSON object without its braces, because the job ID is
        // put in front of it here. A command refused outright creates no job to wait for; such
        // cases go through refused instead.
        e.execute(cmd, "{\"job-id\": \"" + id + "\", " + args + "}");
        return e.wait_job(id, "concluded");
    }

    // The error of a job, as query-jobs shows it.
    std::string job_error(EngineSession &e, const std::string &id)
    {
        for (const Json::Value &j : e.execute("query-jobs")) {
            if (j["id"].asString() == id) {
                EXPECT_EQ(j["status"].asString(), "concluded");
                return j["error"].asString();
            }
        }
        // The empty string returned below also differs from the messages the callers expect, so a
        // missing job cannot pass as a matching error.
        ADD_FAILURE() << "no job " << id;
        return "";
    }

    std::string dir_, image_, other_, blob_;
};

// The whole sequence is compared, so a job that skips a status or passes through an extra one
// fails even if it ends well.
const std::vector<std::string> kSucceeded = {"created", "running", "waiting", "pending", "concluded"};
// A failed step goes from running straight to aborting.
const std::vector<std::string> kFailed = {"created", "running", "aborting", "concluded"};

TEST_F(SnapshotJob, SaveLoadDeleteThroughTheImage)
{
    {
        // The session lives in its own block, so it is gone before this process opens the images
        // to inspect them.
        EngineSession e(dir_, engine_args(true));
        // Both nodes take the snapshot, but only disk0 is named for the machine state; the sizes
        // checked after the session depend on that.
        EXPECT_EQ(run_job(e, "snapshot-save", "save1",
                          R"("tag": "t1", "vmstate": "disk0", "devices": ["disk0", "disk1"])"),
                  kSucceeded);
        // The guest is back in the state it had before the save.
        EXPECT_EQ(e.execute("query-status")["status"].asString(), "prelaunch");
        // The concluded job stays until it is dismissed.
        EXPECT_EQ(EngineSession::compact(e.execute("query-jobs")),
                  R"([{"current-progress":1,"id":"save1","status":"concluded","total-progress":1,)"
                  R"("type":"snapshot-save"}])");
        e.execute("job-dismiss", R"({"id": "save1"})");
        // The dismissal removes the job altogether, which is why a second one is refused with "Job
        // not found".
        EXPECT_EQ(EngineSession::compact(e.execute("query-jobs")), "[]");
        EXPECT_EQ(e.refused("job-dismiss", R"({"id": "save1"})"), "Job not found");
    }
    uint64_t vm_state_size = 0;
    EXPECT_EQ(snapshots(image_, &vm_state_size), std::vector<std::string>{"t1"});
    // The size is checked before the next call reuses the variable: disk0 must report more than 64
    // KiB, and disk1 must then replace that with 0, as it holds no machine state.
    EXPECT_GT(vm_state_size, (uint64_t)kBlobSize);
    EXPECT_EQ(snapshots(other_, &vm_state_size), std::vector<std::string>{"t1"});
    EXPECT_EQ(vm_state_size, 0u);

    {
        // A running guest runs on after the load.
        EngineSession e(dir_, engine_args(false, false));
        // The second engine has no loader device, so the RAM is zero here and the pattern found
        // later can only come from the snapshot.
        EXPECT_EQ(guest_blob(e, "before"), std::string(kBlobSize, '\0'));
        EXPECT_EQ(run_job(e, "snapshot-load", "load1",
                          R"("tag": "t1", "vmstate": "disk0", "devices": ["disk0", "disk1"])"),
                  kSucceeded);
        EXPECT_EQ(guest_blob(e, "after"), blob_);
        EXPECT_EQ(e.execute("query-status")["status"].asString(), "running");
        // Only the listed node loses the snapshot.
        EXPECT_EQ(run_job(e, "snapshot-delete", "del1", R"("tag": "t1", "devices": ["disk1"])"), kSucceeded);
    }
    // Loading t1 and deleting it from disk1 must both leave disk0's copy in place.
    EXPECT_EQ(snapshots(image_), std::vector<std::string>{"t1"});
    EXPECT_EQ(snapshots(other_), std::vector<std::string>{});
}

// A bad or taken ID is refused by the command itself and creates no job, unlike a failing snapshot
// step, which ends a job with an error.
TEST_F(SnapshotJob, JobIdsAreChecked)
{
    EngineSession e(dir_, engine_args(true));
    const std::string args = R"("tag": "t1", "vmstate": "disk0", "devices": ["disk0"])";
    // An ID that starts with a digit is not accepted, and the ID is rejected before a snapshot is
    // made.
    EXPECT_EQ(e.refused("snapshot-save", "{\"job-id\": \"1bad\", " + args + "}"), "Invalid job ID '1bad'");
    // The concluded job is left undismissed on purpose: it keeps j1 occupied for the refusals that
    // follow.
    run_job(e, "snapshot-save", "j1", args);
    EXPECT_EQ(e.refused("snapshot-save", "{\"job-id\": \"j1\", " + args + "}"), "Job ID 'j1' already in use");
    EXPECT_EQ(e.refused("snapshot-delete", R"({"job-id": "j1", "tag": "t1", "devices": ["disk0"]})"),
              "Job ID 'j1' already in use");
    // One name space with the block layer's jobs.
    std::string create = R"({"job-id": "j1", "options": {"driver": "qcow2", "file": "nosuch", "size": 0}})";
    // The ID is checked before the options, so the file that does not exist never becomes the
    // reported error.
    EXPECT_EQ(e.refused("blockdev-create", create), "Job ID 'j1' already in use");
    // Verbs reach the snapshot jobs with the statuses' rules.
    EXPECT_EQ(e.refused("job-cancel", R"({"id": "j1"})"),
              "Job 'j1' in state 'concluded' cannot accept command verb 'cancel'");
    e.execute("job-dismiss", R"({"id": "j1"})");
    // After the dismissal the same ID is free again, even for a different kind of job.
    run_job(e, "snapshot-delete", "j1", R"("tag": "t1", "devices": ["disk0"])");
}

TEST_F(SnapshotJob, RefusedStepsConcludeWithAnError)
{
    EngineSession e(dir_, engine_args(true));
    // This creates the tag t1 that the "exists" case collides with, and that the multifd part at
    // the end still finds.
    run_job(e, "snapshot-save", "ok", R"("tag": "t1", "vmstate": "disk0", "devices": ["disk0"])");
    // The jobs are not dismissed between cases, so each row needs an ID of its own. In the
    // "notlisted" row disk1 is a real node, but it is not among the devices, and the machine state
    // may only go to a listed one.
    struct {
        const char *cmd, *id, *args, *error;
    } cases[] = {
        // An existing tag is not overwritten by the job.
        {"snapshot-save", "exists", R"("tag": "t1", "vmstate": "disk0", "devices": ["disk0"])",
         "Snapshot 't1' already exists in one or more devices"},
        {"snapshot-save", "nodev", R"("tag": "t2", "vmstate": "disk0", "devices": [])",
         "At least one device is required for snapshot"},
        {"snapshot-save", "unknown", R"("tag": "t2", "vmstate": "disk0", "devices": ["nosuch"])",
         "No block device node 'nosuch'"},
        {"snapshot-save", "notlisted", R"("tag": "t2", "vmstate": "disk1", "devices": ["disk0"])",
         "vmstate block device 'disk1' does not exist"},
        {"snapshot-load", "missing", R"("tag": "nosuch", "vmstate": "disk0", "devices": ["disk0"])",
         "Snapshot 'nosuch' does not exist in one or more devices"},
        {"snapshot-delete", "nodel", R"("tag": "t1", "devices": [])", "At least one device is required for snapshot"},
    };
    for (auto &c : cases) {
        // Each case fails in the job's own step, so the command is accepted and the refusal shows
        // only in the statuses and the job's error.
        EXPECT_EQ(run_job(e, c.cmd, c.id, c.args), kFailed) << c.id;
        EXPECT_EQ(job_error(e, c.id), c.error) << c.id;
    }
    // None of the refused steps may leave the guest stopped for saving or restoring.
    EXPECT_EQ(e.execute("query-status")["status"].asString(), "prelaunch");

    // With multifd on, only deleting works.
    e.execute("migrate-set-capabilities", R"({"capabilities": [{"capability": "multifd", "state": true}]})");
    EXPECT_EQ(run_job(e, "snapshot-save", "mf-save", R"("tag": "t3", "vmstate": "disk0", "devices": ["disk0"])"),
              kFailed);
    EXPECT_EQ(job_error(e, "mf-save"), "Snapshots are not compatible with multifd");
    EXPECT_EQ(run_job(e, "snapshot-load", "mf-load", R"("tag": "t1", "vmstate": "disk0", "devices": ["disk0"])"),
              kFailed);
    EXPECT_EQ(job_error(e, "mf-load"), "Snapshots are not compatible with multifd");
    // Deleting does not involve the migration stream. Its success also shows that t1 survived the
    // refused jobs before it.
    EXPECT_EQ(run_job(e, "snapshot-delete", "mf-del", R"("tag": "t1", "devices": ["disk0"])"), kSucceeded);
}

}  // namespace
