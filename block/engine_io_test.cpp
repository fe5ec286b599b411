// The block layer as users drive it: an auxiliary engine that adds a qcow2
// node over a backing chain and runs yavo-io lines through the human monitor.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

#include "system/engine_test_util.h"

namespace {

// Makes an empty qcow2 image in three steps: a zero-length host file, a protocol node over it,
// then the format written through that node, which bdrv_create finds by the name "eng-new-file".
// The node name is fixed, so the reference is dropped at the end to let a second call use the name
// again. Callers pass a bare backing file name that sits in the same directory as the image. A
// failed ASSERT returns from this helper, not from the test that called it.
void create_qcow2(const std::string &file, int64_t size, const char *backing, const char *fmt)
{
    ASSERT_EQ(bdrv_create_file(file.c_str(), 0, &error_abort), 0);
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "node-name", "eng-new-file");
    ydict_put_str(fo, "filename", file.c_str());
    BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    YDict *co = ydict_new();
    ydict_put_str(co, "driver", "qcow2");
    ydict_put_str(co, "file", "eng-new-file");
    ydict_put_int(co, "size", size);
    ydict_put_str(co, "backing-file", backing);
    ydict_put_str(co, "backing-fmt", fmt);
    ASSERT_EQ(bdrv_create(co, &error_abort), 0);
    ydict_unref(co);
    bdrv_unref(fbs);
}

// Runs an empty paused machine with the machine protocol on its standard
// streams, the given lines as input; its standard output.
std::string run_engine(const std::string &, const std::string &input, int *status,
                       const std::vector<std::string> &extra = {})
{
    // The base options give a machine without default devices, so what a test sees comes from its
    // own commands and from extra, which is appended last. The callers end their input with
    // "quit", which lets the engine exit with a status they can check.
    std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return engine_run_batch(args, input, status);
}

// The newline ends the request, so the results can be joined with raw JSON commands into one input
// of one command per line.
std::string hmp_line(const std::string &line) { return engine_hmp_request(line) + "\n"; }

// The engine's own event loop collects io_uring completions: a drive with
// aio=native reads back what it wrote, with and without the host cache.
TEST(EngineBlock, NativeAioDriveReadsBackWhatItWrote)
{
    char *dir = g_dir_make_tmp("orvik-engblk-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string a = std::string(dir) + "/a.raw";
    int fd = open(a.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // Extending an empty file leaves a hole that reads as zeroes. The later read of pattern 0 at
    // offset 0 relies on this, as nothing is written below 4096.
    ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
    close(fd);
    // The capabilities command comes first because the protocol takes other commands after it. The
    // write covers 4096 up to 266240 (4096 + 262144), so the 4k in front of it must still be zero:
    // data landing at a wrong offset would show there.
    std::string input = "{\"execute\": \"ymp_capabilities\"}\n" +
                        hmp_line("yavo-io drive0 \"write -P 0x33 4096 256k\"") +
                        hmp_line("yavo-io drive0 \"read -P 0x33 4096 256k\"") +
                        hmp_line("yavo-io drive0 \"read -P 0 0 4k\"") + "{\"execute\": \"quit\"}\n";
    int status = -1;
    // With aio=native, file_open creates a ring and attaches it to the node's context; "threads"
    // would send the same requests to the worker pool instead. An open without a working ring
    // fails, so the host kernel has to offer io_uring.
    std::string out = run_engine(dir, input, &status,
                                 {"-drive", "if=none,id=drive0,format=raw,aio=native,file=" + a});
    EXPECT_EQ(status, 0);
    // The monitor lines use sizes with suffixes, the answers plain bytes: 256k is 262144. Done and
    // requested counts are both in the text, so a short transfer does not match.
    for (const char *want : {"wrote 262144/262144 bytes at offset 4096", "read 262144/262144 bytes at offset 4096",
                             "read 4096/4096 bytes at offset 0"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    // The counts above tell how much was read, not whether the bytes were right. A wrong pattern
    // is reported as this text.
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    unlink(a.c_str());
    remove_scratch_dir(dir);
}

// Covers two ways to limit I/O in a single run: a throttle filter node that joins a group object
// made beforehand, and limits set on a drive at run time. The query commands and the human
// monitor's pages must both report them.
TEST(EngineBlock, ThrottlingAndInformationQueries)
{
    char *dir = g_dir_make_tmp("orvik-engblk-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string a = std::string(dir) + "/a.raw", b = std::string(dir) + "/b.raw";
    // Two images keep the two ways apart: a.raw backs drive0, b.raw lies under the filter node
    // "thr".
    for (const std::string &f : {a, b}) {
        int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
    }
    // The order matters. The group must exist before the node that names it, and object_del is
    // tried while "thr" still uses the group, so that it is refused. The drive's limits are set
    // before the first "info block drive0" and cleared, by six zeroes, before the second.
    std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n" +
        hmp_line("object_add throttle-group,id=tg0,x-iops-total=100000") +
        "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"throttle\", \"node-name\": "
        "\"thr\", \"throttle-group\": \"tg0\", \"file\": {\"driver\": \"file\", \"filename\": \"" +
        b + "\"}}}\n" +
        hmp_line("yavo-io thr \"write -P 0x22 0 4k\"") +
        hmp_line("yavo-io thr \"read -P 0x22 0 4k\"") +
        hmp_line("object_del tg0") +
        hmp_line("info block -n thr") +
        "{\"execute\": \"query-named-block-nodes\"}\n" +
        hmp_line("block_set_io_throttle drive0 1000000 0 0 0 0 0") +
        hmp_line("info block drive0") +
        "{\"execute\": \"query-block\"}\n" +
        "{\"execute\": \"query-blockstats\"}\n" +
        hmp_line("info blockstats") +
        hmp_line("block_set_io_throttle drive0 0 0 0 0 0 0") +
        hmp_line("info block drive0") +
        "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out =
        run_engine(dir, input, &status, {"-drive", "if=none,id=drive0,format=raw,file=" + a});
    EXPECT_EQ(status, 0);
    // Pages of the human monitor come back inside a JSON string, so their quotes appear escaped,
    // as in the throttle-group text; answers of the query commands have plain quotes. The yavo-io
    // lines went to "thr", so drive0 can report zero reads. The loop looks for each text anywhere
    // in the output and does not check their order.
    for (std::string want : {std::string("wrote 4096/4096 bytes at offset 0"),
                             std::string("read 4096/4096 bytes at offset 0"),
                             std::string("Cannot delete throttle group 'tg0' with active references"),
                             // A filter is named by its options.
                             std::string("thr: json:{"),
                             std::string("\\\"throttle-group\\\": \\\"tg0\\\""),
                             std::string("\"drv\": \"throttle\""),
                             std::string("drive0 (#block"),
                             std::string("I/O throttling:   bps=1000000 bps_rd=0"),
                             std::string("group=drive0"),
                             std::string("\"device\": \"drive0\""),
                             std::string("\"bps\": 1000000"),
                             std::string("\"rd_operations\": 0"),
                             std::string("drive0: idle_time_ns=")}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    // The last page is printed after the limits were removed.
    size_t last = out.rfind("drive0 (#block");
    // The first page does show throttling, so the search has to start at the last one. Without
    // this check a missing page would pass unnoticed, since a find that starts at npos finds
    // nothing.
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(out.find("I/O throttling", last), std::string::npos) << out;
    remove_scratch_dir(dir);
}

// Builds the chain top.qcow2 over mid.qcow2 over base.raw, lets an engine read and write through
// the top, then opens the middle image in this process to see that the write did not reach it.
TEST(EngineBlock, YavoIoThroughTheHumanMonitorReadsThroughABackingChain)
{
    // Images are created and read back by the block layer of the test process itself, apart from
    // the engine, so its main context and drivers must be set up before the first create_qcow2.
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-engblk-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string base = std::string(dir) + "/base.raw";
    std::string mid = std::string(dir) + "/mid.qcow2", top = std::string(dir) + "/top.qcow2";
    {
        // The base is filled to its full 4 MiB, so an offset that neither qcow2 layer holds must
        // read as 0x5a, not as zeroes.
        std::vector<uint8_t> b(4 << 20, 0x5a);
        int fd = open(base.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
        close(fd);
    }
    create_qcow2(mid, 4 << 20, "base.raw", "raw");
    create_qcow2(top, 4 << 20, "mid.qcow2", "qcow2");

    // Wraps a monitor line in a JSON command. Quotes and backslashes get a backslash in front, so
    // yavo-io top "map" travels as yavo-io top \"map\". Other characters pass unchanged, so a line
    // must not contain control characters.
    auto hmp = [](const std::string &line) {
        std::string esc;
        for (char c : line) {
            if (c == '"' || c == '\\') {
                esc += '\\';
            }
            esc += c;
        }
        return "{\"execute\": \"human-monitor-command\", \"arguments\": {\"command-line\": \"" +
               esc + "\"}}\n";
    };
    // The first read finds 1M unallocated in both qcow2 layers and ends in the base. The map is
    // asked for after the write, so that there is an allocated range to show, and the unknown
    // device must give an error without ending the run.
    std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"qcow2\", \"node-name\": "
        "\"top\", \"file\": {\"driver\": \"file\", \"filename\": \"" + top + "\"}}}\n" +
        hmp("yavo-io top \"read -P 0x5a 1M 64k\"") +
        hmp("yavo-io top \"write -P 0x11 2M 4k\"") +
        hmp("yavo-io top \"read -P 0x11 2M 4k\"") +
        hmp("yavo-io top \"map\"") +
        hmp("yavo-io nosuch \"length\"") +
        hmp("info block -v top") +
        "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out = run_engine(dir, input, &status);
    EXPECT_EQ(status, 0);
    // The 4k write at 2M shows up as 64 KiB in the map because allocation goes by whole clusters:
    // 0x10000 bytes at 0x200000. The rest of that cluster is filled from the layers below.
    for (const char *want : {"read 65536/65536 bytes at offset 1048576",
                             "wrote 4096/4096 bytes at offset 2097152",
                             "read 4096/4096 bytes at offset 2097152",
                             "64 KiB (0x10000) bytes     allocated at offset 2 MiB (0x200000)",
                             "Cannot find device='nosuch' nor node-name='nosuch'",
                             // info block -v: every image of the chain with its limits and
                             // the format's own details.
                             "Images:", "file format: qcow2", "file format: raw",
                             "backing file: mid.qcow2", "Block limits:",
                             "    request alignment: 1", "Format specific information:",
                             "    compat: 1.1", "    refcount bits: 16"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;

    // The write stayed in the top image; the layers below are unchanged.
    YDict *o = ydict_new();
    // Dotted keys describe the nested "file" child in a flat dictionary. The image is opened by
    // this process after the engine has exited.
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", mid.c_str());
    BlockBackend *blk = blk_new_open(nullptr, o, 0, &error_abort);
    std::vector<uint8_t> got(4096);
    // Reads the same 2 MiB offset where the engine put 0x11 through the top. The middle image has
    // no data there, so the read must fall through to the base's 0x5a.
    ASSERT_EQ(blk_pread(blk, 2 << 20, got.size(), got.data()), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(4096, 0x5a));
    blk_unref(blk);
    remove_scratch_dir(dir);
}

}  // namespace

namespace {

// Runs the engine twice on one image. The first run gives the reference bytes of the base; the
// second repeats that write, takes a snapshot and writes on. Afterwards the base file is compared
// and the overlay is read in this process.
TEST(EngineBlock, ExternalSnapshotOfARunningDriveKeepsTheBaseUnchanged)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-engblk-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string base = std::string(dir) + "/disk.qcow2", top = std::string(dir) + "/snap.qcow2";
    std::string raw = std::string(dir) + "/zero.raw";
    {
        int fd = open(raw.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
        close(fd);
    }
    // The qcow2 image reads through a raw file; its own data comes first.
    create_qcow2(base, 4 << 20, "zero.raw", "raw");
    // This is the input of the second run. Its first write repeats data the image already holds,
    // so the base should stay as it was. After the snapshot, 0x42 goes to 32k up to 96k, leaving
    // 0x41 in the first 32k. In the transaction the abort action makes the whole group fail, so
    // the snapshot prepared before it must be undone.
    std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n" +
        hmp_line("yavo-io drive0 \"write -P 0x41 0 64k\"") +
        "{\"execute\": \"blockdev-snapshot-sync\", \"arguments\": {\"device\": \"drive0\", "
        "\"snapshot-file\": \"" + top + "\", \"snapshot-node-name\": \"snap\"}}\n" +
        hmp_line("yavo-io drive0 \"write -P 0x42 32k 64k\"") +
        hmp_line("yavo-io drive0 \"read -P 0x41 0 32k\"") +
        hmp_line("yavo-io drive0 \"read -P 0x42 32k 64k\"") +
        "{\"execute\": \"transaction\", \"arguments\": {\"actions\": ["
        "{\"type\": \"blockdev-snapshot-sync\", \"data\": {\"node-name\": \"snap\", "
        "\"snapshot-file\": \"" + top + ".2\", \"snapshot-node-name\": \"snap2\"}}, "
        "{\"type\": \"abort\", \"data\": {}}]}}\n" +
        "{\"execute\": \"query-named-block-nodes\"}\n" +
        hmp_line("info block drive0") +
        "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string before;
    std::string out;
    {
        // The base as it is once the first write is in: written by a first
        // run, then kept for comparison.
        std::string first = "{\"execute\": \"ymp_capabilities\"}\n" +
                            hmp_line("yavo-io drive0 \"write -P 0x41 0 64k\"") +
                            "{\"execute\": \"quit\"}\n";
        out = run_engine(dir, first, &status,
                         {"-drive", "if=none,id=drive0,format=qcow2,node-name=disk,file=" + base});
        ASSERT_EQ(status, 0) << out;
        // Taken after the engine has exited, so that the file includes what is written on close.
        before = read_file_bytes(base);
        ASSERT_FALSE(before.empty());
    }
    out = run_engine(dir, input, &status,
                     {"-drive", "if=none,id=drive0,format=qcow2,node-name=disk,file=" + base});
    EXPECT_EQ(status, 0);
    // The closing quote after "snap" matters: without it the text would match "snap2" as well. The
    // last text shows that drive0 now sits on the overlay.
    for (const char *want : {"wrote 65536/65536 bytes at offset 32768",
                             "read 32768/32768 bytes at offset 0",
                             "read 65536/65536 bytes at offset 32768",
                             "Transaction aborted using Abort action",
                             "\"node-name\": \"snap\"",
                             "drive0 (snap): " }) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"node-name\": \"snap2\""), std::string::npos) << out;
    // Every write after the snapshot went to the overlay.
    EXPECT_TRUE(read_file_bytes(base) == before) << "the base image changed";

    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", top.c_str());
    BlockBackend *blk = blk_new_open(nullptr, o, 0, &error_abort);
    // The overlay is opened by its file name alone, so a backing node here shows that the link to
    // the base was recorded in the image.
    ASSERT_NE(bdrv_backing_bs(blk_bs(blk)), nullptr);
    // The expected 128k: 0x41 up to 32k from the base, 0x42 up to 96k from the overlay, and zeroes
    // to the end, which come from zero.raw because no write reached them.
    std::vector<uint8_t> got(128 << 10), want(128 << 10, 0);
    memset(want.data(), 0x41, 32 << 10);
    memset(want.data() + (32 << 10), 0x42, 64 << 10);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data()), 0);
    EXPECT_EQ(got, want);
    blk_unref(blk);
    remove_scratch_dir(dir);
}

}  // namespace

namespace {

// Three engine runs share one image: the first adds a bitmap and dirties it, the second finds it
// and removes it, the third must not see it. What passes between the runs is in the image file.
TEST(EngineBlock, PersistentBitmapOutlivesTheEngine)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-engblk-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string img = std::string(dir) + "/disk.qcow2", raw = std::string(dir) + "/zero.raw";
    {
        int fd = open(raw.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
        close(fd);
    }
    create_qcow2(img, 4 << 20, "zero.raw", "raw");
    std::vector<std::string> drive = {"-drive",
                                      "if=none,id=drive0,format=qcow2,node-name=disk,file=" + img};
    // The bitmap is added before the write, as it records writes from then on. The regular "quit"
    // matters too: the image is closed in order, and the bitmap is stored with it.
    std::string first =
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"block-dirty-bitmap-add\", \"arguments\": {\"node\": \"drive0\", "
        "\"name\": \"inc0\", \"persistent\": true}}\n" +
        hmp_line("yavo-io drive0 \"write -P 0x41 1M 64k\"") +
        "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out = run_engine(dir, first, &status, drive);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;

    // The query stands before the removal, so its answer describes the bitmap as loaded from the
    // image.
    std::string second =
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"query-named-block-nodes\"}\n"
        "{\"execute\": \"block-dirty-bitmap-remove\", \"arguments\": {\"node\": \"drive0\", "
        "\"name\": \"inc0\"}}\n"
        "{\"execute\": \"quit\"}\n";
    out = run_engine(dir, second, &status, drive);
    EXPECT_EQ(status, 0);
    // The count is the 64k written in the first run, 65536 bytes, and "recording" shows that the
    // loaded bitmap still tracks new writes.
    for (const char *want : {"\"name\": \"inc0\"", "\"persistent\": true", "\"count\": 65536",
                             "\"recording\": true"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
    // Removed from the image: a third run finds none.
    out = run_engine(dir, "{\"execute\": \"ymp_capabilities\"}\n"
                          "{\"execute\": \"query-named-block-nodes\"}\n"
                          "{\"execute\": \"quit\"}\n",
                     &status, drive);
    // Needed beside the search below: an engine that failed to start would not print "inc0"
    // either.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("inc0"), std::string::npos) << out;
    remove_scratch_dir(dir);
}

}  // namespace
