// The human monitor's block commands (drive_add, drive_del, commit, resize,
// eject, the block job commands) through the machine
// protocol's human-monitor-command, on a paused engine with one qcow2
// drive.
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

#include "system/engine_test_util.h"

namespace {

class EngineDriveCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-hmpdrv-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        disk_ = path("disk.qcow2");
        create_qcow2_image(disk_, 1 << 20);
        iso_ = path("cd.iso");
        std::string zeros(64 << 10, '\0');
        ASSERT_TRUE(g_file_set_contents(iso_.c_str(), zeros.data(), (gssize)zeros.size(), nullptr));
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }

    // Runs the engine with the drives (-drive option strings) and the
    // human-monitor LINES (then quit); the responses to them, in order.
    std::vector<std::string> run(const std::vector<std::string> &lines,
                                 const std::vector<std::string> &drives)
    {
        std::string input = "{\"execute\": \"ymp_capabilities\"}\n";
        for (const std::string &l : lines) {
            input += engine_hmp_request(l) + "\n";
        }
        input += "{\"execute\": \"quit\"}\n";
        int status = -1;
        std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-S"};
        for (const std::string &d : drives) {
            args.push_back("-drive");
            args.push_back(d);
        }
        args.push_back("-ymp");
        args.push_back("stdio");
        std::string out = engine_run_batch(args, input, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> got = engine_responses(out);
        EXPECT_EQ(got.size(), lines.size() + 2) << out;
        if (got.size() != lines.size() + 2) {
            return std::vector<std::string>(lines.size());
        }
        return std::vector<std::string>(got.begin() + 1, got.end() - 1);
    }

    // A monitor line and what it must answer: exactly want, or (want
    // empty) an answer in which part occurs.
    struct Case {
        std::string line;
        std::string want;
        std::string part = "";
    };

    // Runs the lines of CASES on an engine with DRIVES and checks each
    // answer; the answers, in order.
    std::vector<std::string> run_cases(const std::vector<Case> &cases,
                                       const std::vector<std::string> &drives)
    {
        std::vector<std::string> lines;
        for (const Case &c : cases) {
            lines.push_back(c.line);
        }
        std::vector<std::string> got = run(lines, drives);
        for (size_t i = 0; i < lines.size(); i++) {
            if (!cases[i].want.empty()) {
                EXPECT_EQ(got[i], cases[i].want) << cases[i].line;
            } else {
                EXPECT_NE(got[i].find(cases[i].part), std::string::npos)
                    << cases[i].line << ": " << got[i];
            }
        }
        return got;
    }

    std::string drive0() const
    {
        return "if=none,id=drive0,format=qcow2,node-name=disk,file=" + disk_;
    }

    static std::string ret(const std::string &text) { return "{\"return\": \"" + text + "\"}"; }
    static std::string err(const std::string &text) { return ret("Error: " + text + "\\r\\n"); }

    // Whether the image FILE (format FMT) holds BYTE over [offset, +len).
    static bool image_holds(const std::string &file, const char *fmt, int64_t offset, int64_t len,
                            uint8_t byte)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", fmt);
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", file.c_str());
        BlockBackend *blk = blk_new_open(nullptr, o, 0, &error_abort);
        std::vector<uint8_t> buf(len);
        bool ok = blk_pread(blk, offset, len, buf.data()) == 0;
        for (uint8_t b : buf) {
            ok = ok && b == byte;
        }
        blk_unref(blk);
        return ok;
    }

    char *dir_ = nullptr;
    std::string disk_, iso_;
};

TEST_F(EngineDriveCommands, DriveAddAndDriveDel)
{
    std::string file = path("node.raw");
    std::string top = path("top.qcow2");
    create_qcow2_image(top, 1 << 20);
    ASSERT_TRUE(g_file_set_contents(file.c_str(), "", 0, nullptr));
    std::vector<Case> cases = {
        // A drive without interface is added; one for a bus is refused and
        // leaves nothing behind.
        {"drive_add 0 if=none,id=cd1,file=" + iso_ + ",media=cdrom", ret("OK\\r\\n")},
        {"info block cd1", "", "cd1 (#block"},
        {"drive_add 0 if=ide,id=cd2,file=" + iso_ + ",media=cdrom",
         err("Can't hot-add drive to type 1")},
        {"drive_add 0 id=hd9,file=" + iso_ + ",format=raw", err("Can't hot-add drive to type 1")},
        {"drive_del cd2", err("Device 'cd2' not found")},
        {"drive_del hd9", err("Device 'hd9' not found")},
        {"drive_add 0 if=none,id=drive0,file=" + iso_, err("Duplicate ID 'drive0' for drive")},
        {"drive_add 0 if=bogus,id=x1,file=" + iso_, err("unsupported bus type 'bogus'")},
        // Format help answers on the monitor and adds nothing.
        {"drive_add 0 if=none,id=h1,format=help", "",
         "Supported formats: blkdebug blkreplay copy-before-write copy-on-read file host_device nbd null-aio null-co "
         "qcow2 raw snapshot-access throttle\\r\\n"
         "Supported formats (read-only): blkdebug blkreplay"},
        {"drive_del h1", err("Device 'h1' not found")},
        {"drive_add 0 if=none,id=x2,file=" + path("absent.img") + ",format=raw",
         err("Could not open '" + path("absent.img") + "': No such file or directory")},
        // With -n, a node tree the monitor owns.
        {"drive_add -n 0 driver=file,filename=" + file, err("'node-name' needs to be specified")},
        {"drive_add -n 0 driver=file,filename=" + file + ",node-name=n1", ret("")},
        {"drive_add -n 0 driver=file,filename=" + file + ",node-name=n1",
         err("Duplicate nodes with node-name='n1'")},
        {"drive_del n1", ret("")},
        {"drive_del n1", err("Device 'n1' not found")},
        // Node names and drive names are one name space.
        {"drive_add -n 0 driver=file,filename=" + file + ",node-name=drive0",
         err("node-name=drive0 is conflicting with a device id")},
        {"drive_add -n 0 driver=file,filename=" + file + ",node-name=1bad",
         err("Invalid node-name: '1bad'")},
        {"drive_add -n 0 driver=file,filename=" + file + ",node-name=" + std::string(32, 'n'),
         err("Node name too long")},
        {"drive_add -n 0 driver=file,filename=" + file + ",node-name=" + std::string(31, 'n'),
         ret("")},
        {"drive_del " + std::string(31, 'n'), ret("")},
        {"drive_add 0 if=none,id=disk,file=" + iso_,
         err("Device name 'disk' conflicts with an existing node name")},
        {"drive_add 0 if=none,id=1x,file=" + iso_,
         err("Parameter 'id' expects an identifier")},
        {"drive_del disk", err("Node disk is in use")},
        // A drive's medium used as a backing image cannot go, nor a node a
        // drive uses.
        {"drive_add -n 0 driver=qcow2,node-name=top,file.driver=file,file.filename=" + top +
             ",backing=disk",
         ret("")},
        {"drive_del drive0", err("Node 'drive0' is busy: node is used as backing hd of 'top'")},
        {"drive_del disk", err("Node disk is in use")},
        {"drive_del top", ret("")},
        // The drive, its medium and its name go.
        {"drive_del drive0", ret("")},
        {"drive_del drive0", err("Device 'drive0' not found")},
        {"drive_del disk", err("Device 'disk' not found")},
        {"drive_add 0 if=none,id=drive0,format=qcow2,file=" + disk_, ret("OK\\r\\n")},
        {"drive_del cd1", ret("")},
        {"info block cd1", ret("")},
    };
    run_cases(cases, {drive0()});
}

TEST_F(EngineDriveCommands, CommitIntoTheBackingImage)
{
    std::string top = path("top.qcow2");
    std::string second = path("second.qcow2");
    std::string sbase = path("sbase.qcow2");
    create_qcow2_image(second, 1 << 20);
    create_qcow2_image(sbase, 1 << 20);
    std::vector<Case> cases = {
        {"commit nosuch", err("Device 'nosuch' not found")},
        {"commit drive0", err("'commit' error for 'drive0': Operation not supported")},
        // Nothing to commit anywhere: done.
        {"commit all", ret("")},
        {"drive_add 0 if=none,id=empty0", ret("OK\\r\\n")},
        {"commit empty0", err("Device 'empty0' has no medium")},
        // An overlay over the image takes the writes; commit puts them into
        // the image, which is read-only again afterwards.
        {"snapshot_blkdev drive0 " + top, ret("")},
        {"yavo-io drive0 \"write -P 0x5a 0 64k\"", ""},
        {"yavo-io disk \"read -P 0 0 64k\"", ""},
        {"commit drive0", ret("")},
        {"yavo-io disk \"read -P 0x5a 0 64k\"", ""},
        {"yavo-io disk \"write -P 0x11 0 4k\"", ""},
        // A drive in snapshot mode: "all" commits its temporary overlay.
        {"yavo-io snap \"write -P 0x77 128k 4k\"", ""},
        {"commit all", ret("")},
    };
    std::vector<std::string> got =
        run_cases(cases, {drive0(), "if=none,id=snap,format=qcow2,snapshot=on,file=" + second});
    EXPECT_NE(got[6].find("wrote 65536/65536 bytes"), std::string::npos) << got[6];
    EXPECT_NE(got[7].find("read 65536/65536 bytes"), std::string::npos) << got[7];
    EXPECT_NE(got[9].find("read 65536/65536 bytes"), std::string::npos) << got[9];
    // The image went back to read-only after the commit.
    EXPECT_EQ(got[10].find("wrote"), std::string::npos) << got[10];
    EXPECT_NE(got[11].find("wrote 4096/4096 bytes"), std::string::npos) << got[11];
    EXPECT_TRUE(image_holds(disk_, "qcow2", 0, 64 << 10, 0x5a));
    EXPECT_TRUE(image_holds(disk_, "qcow2", 64 << 10, 64 << 10, 0));
    EXPECT_TRUE(image_holds(second, "qcow2", 128 << 10, 4 << 10, 0x77));
    EXPECT_TRUE(image_holds(second, "qcow2", 0, 128 << 10, 0));
}

}  // namespace

namespace {

// Resize and eject reach the drive; the block job commands find no job
// (none can run yet) and the job-starting ones refuse clearly.
TEST_F(EngineDriveCommands, ResizeEjectAndJobCommands)
{
    std::vector<Case> cases = {
        {"info block-jobs", ret("No active jobs\\r\\n")},
        // Sizes count MiB unless a suffix says otherwise.
        {"block_resize drive0 3072K", ret("")},
        {"block_resize drive0 2", ret("")},
        {"block_resize nosuch 2M", err("Cannot find device='nosuch' nor node-name=''")},
        {"block_resize drive0 -1",
         ret("invalid size\\r\\nTry \\\"help block_resize\\\" for more information\\r\\n")},
        {"block_resize drive0 1000B", err("The new size must be a multiple of 512")},
        {"block_job_cancel drive0", err("Block job 'drive0' not found")},
        {"block_job_cancel -f drive0", err("Block job 'drive0' not found")},
        {"block_job_pause drive0", err("Block job 'drive0' not found")},
        {"block_job_resume drive0", err("Block job 'drive0' not found")},
        {"block_job_complete drive0", err("Block job 'drive0' not found")},
        {"block_job_set_speed drive0 1M", err("Block job 'drive0' not found")},
        // The job-starting commands reach the machine-protocol ones.
        {"block_stream nosuch", err("Cannot find device='nosuch' nor node-name='nosuch'")},
        {"drive_mirror nosuch " + path("m.qcow2"), err("Cannot find device='nosuch' nor node-name='nosuch'")},
        {"drive_backup -f -c nosuch " + path("b.qcow2"), err("Cannot find device='nosuch' nor node-name='nosuch'")},
        {"info block-jobs", ret("No active jobs\\r\\n")},
        // The NBD server commands forward to the machine-protocol ones.
        {"nbd_server_start -w unix:" + path("nbd.sock"), err("-w only valid together with -a")},
        {"nbd_server_start -a -w unix:" + path("nbd.sock"), ret("")},
        {"nbd_server_add -w drive0 e0", ret("")},
        {"nbd_server_add drive0 e0", err("Block export id 'e0' is already in use")},
        {"nbd_server_remove -f e0", ret("")},
        {"nbd_server_stop", ret("")},
        {"nbd_server_stop", err("NBD server not running")},
        // A drive without a device has no tray: eject takes its medium out.
        {"eject nosuch", err("Device 'nosuch' not found")},
        {"eject drive0", ret("")},
        {"info block drive0", ret("drive0: [not inserted]\\r\\n    Removable device: not locked, tray closed\\r\\n")},
        {"eject -f drive0", ret("")},
    };
    run_cases(cases, {drive0()});
    // The image itself grew.
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", disk_.c_str());
    BlockBackend *blk = blk_new_open(nullptr, o, 0, &error_abort);
    EXPECT_EQ(blk_getlength(blk), 2 << 20);
    blk_unref(blk);
}

}  // namespace
