// The human monitor's block snapshot commands through the machine
// protocol's human-monitor-command, on a qcow2 drive of a paused engine.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

#include "system/engine_test_util.h"

namespace {

// Drives the engine as a batch process: each test queues human-monitor lines, wraps them as
// machine protocol requests, lets the engine run to its quit and then compares the collected
// answers by position. SetUp makes a fresh scratch directory with a 1 MiB qcow2 image, which run()
// attaches as drive0. All lines of one run() reach the same engine, so a snapshot taken by an
// early line is what later lines list, collide with or delete. Reordering the lines therefore
// changes the expected answers.
class EngineHumanMonitorBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-hmpblk-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        disk_ = std::string(dir_) + "/disk.qcow2";
        create_qcow2_image(disk_, 1 << 20);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    // Runs the engine on the drive (and EXTRA) with the human-monitor
    // LINES (then quit); the responses to them, in order.
    std::vector<std::string> run(const std::vector<std::string> &lines,
                                 const std::vector<std::string> &extra = {})
    {
        std::string input = "{\"execute\": \"ymp_capabilities\"}\n";
        // The input brackets the lines with the negotiation and the quit, so nine lines should
        // give eleven responses, and the answer to lines[i] is response i + 1.
        for (const std::string &l : lines) {
            input += engine_hmp_request(l) + "\n";
        }
        input += "{\"execute\": \"quit\"}\n";
        int status = -1;
        std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-S", "-drive",
                                         "if=none,id=drive0,format=qcow2,node-name=disk,file=" + disk_,
                                         "-ymp", "stdio"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out = engine_run_batch(args, input, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> got = engine_responses(out);
        EXPECT_EQ(got.size(), lines.size() + 2) << out;
        // A wrong count has already failed the test. Returning one empty string per line keeps the
        // callers' fixed indexes such as got[8] within bounds.
        if (got.size() != lines.size() + 2) {
            return std::vector<std::string>(lines.size());
        }
        // Without the negotiation and the quit.
        return std::vector<std::string>(got.begin() + 1, got.end() - 1);
    }

    // TEXT is pasted in without escaping, so callers write it as it stands in the JSON: a line end
    // is "\\r\\n" in the C++ source, and a quote is \\\".
    static std::string ret(const std::string &text)
    {
        return "{\"return\": \"" + text + "\"}";
    }

    char *dir_ = nullptr;
    std::string disk_;
};

TEST_F(EngineHumanMonitorBlock, InternalSnapshotsAreTakenListedAndDeleted)
{
    // The second s1 must find the first still present, and the delete with a wrong id must leave
    // s1 in place for the delete after it to succeed.
    std::vector<std::string> got = run({
        "snapshot_blkdev_internal drive0 s1",
        "snapshot_blkdev_internal drive0 s1",
        "snapshot_blkdev_internal nodrive s2",
        "info block -v drive0",
        "snapshot_delete_blkdev_internal drive0 s1 nosuchid",
        "snapshot_delete_blkdev_internal drive0 s1",
        "snapshot_delete_blkdev_internal drive0 s1",
        "snapshot_blkdev_internal drive0",
        "info block -v drive0",
    });
    EXPECT_EQ(got[0], ret(""));
    EXPECT_EQ(got[1], ret("Error: Snapshot with name 's1' already exists on device 'drive0'\\r\\n"));
    EXPECT_EQ(got[2], ret("Error: Cannot find device='nodrive' nor node-name='nodrive'\\r\\n"));
    EXPECT_NE(got[3].find("Snapshot list:"), std::string::npos) << got[3];
    // The id column is eight characters wide: "1" and seven spaces, then the tag.
    EXPECT_NE(got[3].find("1       s1  "), std::string::npos) << got[3];
    EXPECT_EQ(got[4], ret("Error: Snapshot with id 'nosuchid' and name 's1' does not exist on device 'drive0'\\r\\n"));
    EXPECT_EQ(got[5], ret(""));
    // Leaving out the id lets the name alone select the snapshot; the failure message then shows
    // the id as 'null'.
    EXPECT_EQ(got[6], ret("Error: Snapshot with id 'null' and name 's1' does not exist on device 'drive0'\\r\\n"));
    EXPECT_EQ(got[7], ret("snapshot_blkdev_internal: string expected\\r\\nTry \\\"help snapshot_blkdev_internal\\\" for more "
                          "information\\r\\n"));
    // With s1 deleted and the last creation rejected for its missing name, the heading itself has
    // to disappear, not just the row.
    EXPECT_EQ(got[8].find("Snapshot list:"), std::string::npos) << got[8];
}

TEST_F(EngineHumanMonitorBlock, ExternalSnapshotsNewAndReused)
{
    std::string top = std::string(dir_) + "/top.qcow2";
    std::string reused = std::string(dir_) + "/reused.qcow2";
    // The -n flag takes an existing file as the overlay, so this image must be made before the
    // engine starts, while top.qcow2 is left for the command to create.
    create_qcow2_image(reused, 1 << 20);
    std::vector<std::string> got = run({
        "snapshot_blkdev drive0",
        "snapshot_blkdev drive0 " + top,
        "info block drive0",
        "snapshot_blkdev -n drive0 " + std::string(dir_) + "/absent.qcow2",
        "snapshot_blkdev -n drive0 " + reused + " qcow2",
        "info block drive0",
        "snapshot_blkdev drive0 " + std::string(dir_) + "/other.img nosuchformat",
    });
    EXPECT_EQ(got[0], ret("Error: Parameter 'snapshot-file' is missing\\r\\n"));
    EXPECT_EQ(got[1], ret(""));
    EXPECT_NE(got[2].find(": " + top + " (qcow2)"), std::string::npos) << got[2];
    // Each successful snapshot puts a new image on top of the chain: disk under top gives depth 1
    // here, and the reused image over top gives depth 2 below.
    EXPECT_NE(got[2].find("Backing file:     " + disk_ + " (chain depth: 1)"), std::string::npos) << got[2];
    EXPECT_EQ(got[3], ret("Error: Could not open '" + std::string(dir_) +
                          "/absent.qcow2': No such file or directory\\r\\n"));
    EXPECT_EQ(got[4], ret(""));
    // The reused image names no backing file of its own: only its options
    // say what it is now.
    EXPECT_NE(got[5].find(": json:{"), std::string::npos) << got[5];
    EXPECT_NE(got[5].find("\\\"filename\\\": \\\"" + reused + "\\\""), std::string::npos) << got[5];
    EXPECT_NE(got[5].find("Backing file:     " + top + " (chain depth: 2)"), std::string::npos) << got[5];
    EXPECT_EQ(got[6], ret("Error: Unknown file format 'nosuchformat'\\r\\n"));
    // The new overlay was created over the old image; the reused one was
    // not rewritten from scratch.
    EXPECT_TRUE(g_file_test(top.c_str(), G_FILE_TEST_EXISTS));
    // With -n the failed open must not leave a newly created file behind.
    EXPECT_FALSE(g_file_test((std::string(dir_) + "/absent.qcow2").c_str(), G_FILE_TEST_EXISTS));
}

// "info snapshots": what every disk holds (loadable as a whole) apart from
// what only some hold.
TEST_F(EngineHumanMonitorBlock, InfoSnapshotsSeparatesGlobalFromPartial)
{
    std::string second = std::string(dir_) + "/second.qcow2";
    create_qcow2_image(second, 1 << 20);
    std::string raw = std::string(dir_) + "/plain.raw";
    ASSERT_EQ(bdrv_create_file(raw.c_str(), 1 << 20, &error_abort), 0);
    // The first listing runs before any snapshot exists. Afterwards "both" is on drive0 and
    // drive1, while "only0" is on drive0 alone.
    std::vector<std::string> got = run(
        {
            "info snapshots",
            "snapshot_blkdev_internal drive0 both",
            "snapshot_blkdev_internal drive1 both",
            "snapshot_blkdev_internal drive0 only0",
            "info snapshots",
        },
        {"-drive", "if=none,id=drive1,format=qcow2,file=" + second, "-drive",
         "if=none,id=drive2,format=raw,readonly=on,file=" + raw});
    EXPECT_EQ(got[0], ret("There is no snapshot available.\\r\\n"));
    const std::string header = "ID      TAG               VM_SIZE                DATE        VM_CLOCK     ICOUNT";
    const std::string &page = got[4];
    // A snapshot common to the disks is listed with "--" in place of an id. "only0" was the second
    // one taken on drive0, so its partial row carries id 2.
    size_t all = page.find("List of snapshots present on all disks:\\r\\n" + header + "\\r\\n--      both  ");
    size_t partial = page.find("\\r\\n\\r\\nList of partial (non-loadable) snapshots on 'drive0':\\r\\n" +
                               header + "\\r\\n2       only0 ");
    // Both searches need their own check: npos is the largest size_t, so a missing partial list
    // would still satisfy the order comparison below.
    EXPECT_NE(all, std::string::npos) << page;
    EXPECT_NE(partial, std::string::npos) << page;
    EXPECT_LT(all, partial) << page;
    // Nothing is partial on the second disk; the raw one takes no snapshots.
    EXPECT_EQ(page.find("'drive1'"), std::string::npos) << page;
    EXPECT_EQ(page.find("'drive2'"), std::string::npos) << page;
}

// Here a writable raw image is the only disk, so the answer is an error, not the "no snapshot
// available" text of an empty but capable disk. run() is bypassed because it would attach the
// qcow2 image as well.
TEST_F(EngineHumanMonitorBlock, InfoSnapshotsWithoutASnapshotCapableDisk)
{
    std::string raw = std::string(dir_) + "/plain.raw";
    ASSERT_EQ(bdrv_create_file(raw.c_str(), 1 << 20, &error_abort), 0);
    std::string input = "{\"execute\": \"ymp_capabilities\"}\n" + engine_hmp_request("info snapshots") +
                        "\n{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out = engine_run_batch({"-machine", "none", "-nodefaults", "-S", "-drive",
                                        "if=none,id=drive0,format=raw,file=" + raw, "-ymp", "stdio"},
                                       input, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> got = engine_responses(out);
    // Negotiation, command and quit make three responses; the assertion stops the test before
    // got[1] is read from a shorter list.
    ASSERT_EQ(got.size(), 3u) << out;
    EXPECT_EQ(got[1], ret("Error: no block device can store vmstate for snapshot\\r\\n"));
}

}  // namespace
