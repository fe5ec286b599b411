// The node commands as users drive them: an auxiliary engine that resizes
// images, moves nodes between I/O threads, changes children and rewrites
// backing file names, answering each request.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

#include "system/engine_test_util.h"

namespace {

// Runs the engine, sends it JSON commands and checks its answers. Most cases hand a list of
// request and reply pairs to engine_expect_exchanges. The two that move data through an I/O thread
// send one batch and search its output, and two keep an EngineProcess open because they pick
// fields out of replies or compare replies with each other. Small builders give requests and error
// replies their JSON form. Images live in a scratch directory made for each test, and some tests
// inspect the files once the engine has quit.
const char *const kOk = R"({"return": {}})";

// Builds a reply of class GenericError. The text is pasted in unescaped, so it must not hold
// double quotes or backslashes; single quotes, as in 'nosuch', pass as they are. Replies of
// another error class are written out where they are needed.
std::string err(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + "\"}}";
}

// args must be a complete JSON object, because it is inserted as it stands. For object-del and
// {"id": "io0"} the result is {"execute": "object-del", "arguments": {"id": "io0"}}. Commands
// without arguments are written as whole requests instead.
std::string exec(const std::string &cmd, const std::string &args)
{
    return R"({"execute": ")" + cmd + R"(", "arguments": )" + args + "}";
}

const char *const kQuit = R"({"execute": "quit"})";
// The exchange lists and the batches send this before their other commands; the EngineProcess
// cases call negotiate() in its place.
const char *const kCaps = R"({"execute": "ymp_capabilities"})";

// The fixed arguments come first and the test's own follow in the order given, so a node such as
// rawfile is declared before the rawdisk that refers to it. The command channel is on standard
// input and output.
std::vector<std::string> engine_args(const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Gives each test its own scratch directory and a block layer ready for use inside the test
// process. GoogleTest builds a new fixture object per test, so dir_ does not carry over from one
// test to the next.
class NodeCmdsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests create images, and one opens an image, in this process and not through the
        // engine, so the main context and the block layer have to be set up before a test body
        // runs.
        test_main_ctx();
        bdrv_init();
        // GLib replaces the XXXXXX with a unique suffix, so tests running side by side do not
        // share files.
        dir_ = g_dir_make_tmp("orvik-nodecmd-XXXXXX", nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    // The virtual size recorded in a qcow2 header (bytes 24..31).
    static uint64_t qcow2_size(const std::string &file)
    {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // EXPECT and not ASSERT, because GoogleTest's fatal checks return without a value and
        // cannot stand in a function that returns one. After a failed open the read fails too, b
        // stays zero and the size comes out as 0.
        EXPECT_GE(fd, 0);
        uint8_t b[8] = {};
        EXPECT_EQ(pread(fd, b, 8, 24), 8);
        close(fd);
        // The header stores the size big-endian, so each byte shifts the earlier ones up. Bytes 00
        // 00 00 00 00 20 00 00 give 0x20, then 0x2000, then 0x200000, which is 2097152.
        uint64_t v = 0;
        for (uint8_t x : b) {
            v = v << 8 | x;
        }
        return v;
    }

    // The length the file system reports. It serves for raw images, whose virtual size is the
    // length of the file; a qcow2 image needs qcow2_size.
    static int64_t file_size(const std::string &file)
    {
        struct stat st;
        EXPECT_EQ(stat(file.c_str(), &st), 0);
        return st.st_size;
    }

    char *dir_ = nullptr;
};

// Both images start at 1 MiB. The qcow2 one goes to 4 MiB and back to 2 MiB; the raw one goes to
// 512 KiB, to 0 and up to 3 MiB. Size 0 is accepted, while -1 is refused.
TEST_F(NodeCmdsTest, BlockResizeGrowsAndShrinksQcow2AndRaw)
{
    std::string q = path("a.qcow2");
    std::string r = path("b.raw");
    create_qcow2_image(q, 1 << 20);
    ASSERT_EQ(bdrv_create_file(r.c_str(), 1 << 20, &error_abort), 0);
    // Two chains open the same raw file, one writable and one read-only, so rodisk is refused for
    // its own mode on a file that rawdisk has just resized. In the not-found replies, whichever of
    // device and node-name was left out of the request appears as an empty name.
    engine_expect_exchanges(
        engine_args({"-drive", "if=none,id=drive0,format=qcow2,file=" + q, "-blockdev",
                     "driver=file,node-name=rawfile,filename=" + r, "-blockdev",
                     "driver=raw,node-name=rawdisk,file=rawfile", "-blockdev",
                     "driver=file,node-name=rofile,read-only=on,filename=" + r, "-blockdev",
                     "driver=raw,node-name=rodisk,read-only=on,file=rofile"}),
        {
            {kCaps, kOk},
            // By device: the backend's root node.
            {exec("block_resize", R"({"device": "drive0", "size": 4194304})"), kOk},
            // By node name, shrinking.
            {exec("block_resize", R"({"node-name": "rawdisk", "size": 524288})"), kOk},
            {exec("block_resize", R"({"node-name": "rawdisk", "size": 0})"), kOk},
            {exec("block_resize", R"({"node-name": "rawdisk", "size": 3145728})"), kOk},
            {exec("block_resize", R"({"device": "drive0", "size": -1})"),
             err("Parameter 'size' expects a >0 size")},
            {exec("block_resize", R"({"device": "nosuch", "size": 512})"),
             err("Cannot find device='nosuch' nor node-name=''")},
            {exec("block_resize", R"({"node-name": "nosuch", "size": 512})"),
             err("Cannot find device='' nor node-name='nosuch'")},
            // The format's own checks are the command's errors.
            {exec("block_resize", R"({"device": "drive0", "size": 1000})"),
             err("The new size must be a multiple of 512")},
            {exec("block_resize", R"({"device": "drive0", "size": 2097152})"), kOk},
            // A read-only node keeps its size.
            {exec("block_resize", R"({"node-name": "rodisk", "size": 524288})"),
             err("Image is read-only")},
            {kQuit, kOk},
        });
    // Read from the files after the dialogue has ended: 2097152 is the last size accepted for
    // drive0 and 3145728 the last for rawdisk. The raw length also shows that the refused request
    // on rodisk, which aimed at the same file, did not shrink it to 524288.
    EXPECT_EQ(qcow2_size(q), 2097152u);
    EXPECT_EQ(file_size(r), 3145728);
}

// The order of the requests carries the test. io0 cannot be deleted while disk runs in it; moving
// disk to null twice shows that a move to where the node already is succeeds; then the deletion
// works, and the next move finds no io0.
TEST_F(NodeCmdsTest, SetIothreadAndChildChangesRefuseAsTheyMust)
{
    std::string q = path("a.qcow2");
    create_qcow2_image(q, 1 << 20);
    // The drive gives its node the name disk, so the same chain can be reached as drive0 or as
    // disk. The request with the unknown thread already carries force, so it gets past the backend
    // check and fails on the thread. The replies about adding or removing a child name the parent
    // drive0, even where the request said disk.
    engine_expect_exchanges(
        engine_args({"-object", "iothread,id=io0", "-drive",
                     "if=none,id=drive0,format=qcow2,node-name=disk,file=" + q}),
        {
            {kCaps, kOk},
            {exec("x-blockdev-set-iothread", R"({"node-name": "nosuch", "iothread": "io0"})"),
             err("Failed to find node with node-name='nosuch'")},
            {exec("x-blockdev-set-iothread", R"({"node-name": "disk", "iothread": "io0"})"),
             err("Node disk is associated with a BlockBackend and could be in use (use "
                 "force=true to override this check)")},
            {exec("x-blockdev-set-iothread",
                  R"({"node-name": "disk", "iothread": "nosuch", "force": true})"),
             err("Cannot find iothread nosuch")},
            // Forced: the drive's backend follows its node there and back;
            // meanwhile the I/O thread cannot be deleted.
            {exec("x-blockdev-set-iothread",
                  R"({"node-name": "disk", "iothread": "io0", "force": true})"),
             kOk},
            {exec("object-del", R"({"id": "io0"})"), err("IOThread 'io0' is in use by block node 'disk'")},
            {exec("x-blockdev-set-iothread", R"({"node-name": "disk", "iothread": null, "force": true})"),
             kOk},
            {exec("x-blockdev-set-iothread", R"({"node-name": "disk", "iothread": null, "force": true})"),
             kOk},
            // Free again once nothing runs in it.
            {exec("object-del", R"({"id": "io0"})"), kOk},
            {exec("x-blockdev-set-iothread", R"({"node-name": "disk", "iothread": "io0", "force": true})"),
             err("Cannot find iothread io0")},
            // Both given: refused before the child is looked for.
            {exec("x-blockdev-change", R"({"parent": "disk", "child": "nosuch", "node": "x"})"),
             err("The parameters child and node are in conflict")},
            {exec("x-blockdev-change", R"({"parent": "disk"})"),
             err("Either child or node must be specified")},
            {exec("x-blockdev-change", R"({"parent": "nosuch", "child": "file"})"),
             err("Cannot find device='nosuch' nor node-name='nosuch'")},
            {exec("x-blockdev-change", R"({"parent": "disk", "child": "nosuch"})"),
             err("Node 'disk' does not have child 'nosuch'")},
            {exec("x-blockdev-change", R"({"parent": "drive0", "child": "file"})"),
             err("The node drive0 does not support removing a child")},
            {exec("x-blockdev-change", R"({"parent": "disk", "node": "nosuch"})"),
             err("Node 'nosuch' not found")},
            {exec("x-blockdev-change", R"({"parent": "disk", "node": "disk"})"),
             err("The node drive0 does not support adding a child")},
            {kQuit, kOk},
        });
}

// A qcow2 node over a file node moved into an I/O thread: the human
// monitor's yavo-io writes and reads it there (through the drive's backend
// and through a temporary one on the node), and it reads the same after
// moving back into the main loop; with aio=native the io_uring ring moves
// with the file node.
TEST_F(NodeCmdsTest, NodesMovedIntoAnIOThreadReadBackWhatTheyWrote)
{
    // The whole scenario runs once per aio setting, with new images each time. SCOPED_TRACE adds
    // the setting to a failure message, which would otherwise not tell the two rounds apart.
    for (const char *aio : {"threads", "native"}) {
        SCOPED_TRACE(aio);
        std::string q = path("io.qcow2");
        std::string r = path("io.raw");
        // 4 MiB leaves ample room for the largest transfer: 128 KiB starting at 64 KiB ends at 192
        // KiB.
        create_qcow2_image(q, 4 << 20);
        ASSERT_EQ(bdrv_create_file(r.c_str(), 4 << 20, &error_abort), 0);
        // Wraps a human monitor line in a JSON request. The newline separates it from the next
        // request in the batch.
        auto hmp = [](const std::string &line) { return engine_hmp_request(line) + "\n"; };
        // io is inserted as JSON and not as text, which lets one helper send a thread or none:
        // "\"io0\"" becomes the string "io0", and null stays a bare null. force is needed for
        // disk, which has the drive's backend on it.
        auto set = [](const char *node, const char *io) {
            return exec("x-blockdev-set-iothread", std::string(R"({"node-name": ")") + node +
                                                       R"(", "iothread": )" + io + R"(, "force": true})") +
                   "\n";
        };
        // disk moves in and is written and read there, then rawdisk does the same. disk is read
        // again after its return while rawdisk is still in the thread, and rawdisk after its own
        // return. The read with pattern 0 covers the 64 KiB below offset 65536, which disk's
        // writes did not touch and which must still be zero.
        std::string input = std::string(kCaps) + "\n" + set("disk", "\"io0\"") +
                            hmp("yavo-io drive0 \"write -P 0x5a 65536 128k\"") +
                            hmp("yavo-io drive0 \"read -P 0x5a 65536 128k\"") + set("rawdisk", "\"io0\"") +
                            hmp("yavo-io rawdisk \"write -P 0x6b 0 64k\"") +
                            hmp("yavo-io rawdisk \"read -P 0x6b 0 64k\"") + set("disk", "null") +
                            hmp("yavo-io drive0 \"read -P 0x5a 65536 128k\"") +
                            hmp("yavo-io drive0 \"read -P 0 0 64k\"") + set("rawdisk", "null") +
                            hmp("yavo-io rawdisk \"read -P 0x6b 0 64k\"") + kQuit + "\n";
        // Starts at -1, so a run that leaves it unset cannot pass for a normal exit.
        int status = -1;
        std::string out = engine_run_batch(
            engine_args({"-object", "iothread,id=io0", "-drive",
                         std::string("if=none,id=drive0,format=qcow2,node-name=disk,aio=") + aio + ",file=" + q,
                         "-blockdev",
                         std::string("driver=file,node-name=rawfile,aio=") + aio + ",filename=" + r,
                         "-blockdev", "driver=raw,node-name=rawdisk,file=rawfile"}),
            input, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> got = engine_responses(out);
        // Each request has one reply: the capabilities, four moves, seven monitor lines and quit
        // make 13. ASSERT ends the test on another count, because the loop below indexes into the
        // list.
        ASSERT_EQ(got.size(), 13u) << out;
        // Places of the four moves, counting the capabilities reply as 0: disk in, rawdisk in,
        // disk out, rawdisk out.
        for (size_t i : {1, 4, 7, 10}) {
            EXPECT_EQ(got[i], kOk) << out;
        }
        // yavo-io reports in bytes: 128k is 131072 and 64k is 65536. The text has to be searched
        // because the replies to the monitor lines are not compared one by one.
        for (const char *want : {"wrote 131072/131072 bytes at offset 65536", "read 131072/131072 bytes at offset 65536",
                                 "wrote 65536/65536 bytes at offset 0", "read 65536/65536 bytes at offset 0"}) {
            EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        }
        // read -P compares what it reads with the given byte. One search of the whole output
        // covers the reads made inside the thread and those made after the return.
        EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        // The next round creates its images under the same two names, so it must not find these.
        unlink(q.c_str());
        unlink(r.c_str());
    }
}

// A throttle filter takes its group's timers into the I/O thread and back.
TEST_F(NodeCmdsTest, ThrottleFilterMovesIntoAnIOThread)
{
    // 1 MiB is plenty for the 8 KiB written at offset 4096. Those bytes are read once inside the
    // thread and once after the return to the main loop.
    std::string r = path("thr.raw");
    ASSERT_EQ(bdrv_create_file(r.c_str(), 1 << 20, &error_abort), 0);
    auto hmp = [](const std::string &line) { return engine_hmp_request(line) + "\n"; };
    // No force here, since thr has no drive's backend on it. The second request for io0 finds thr
    // already there and must still succeed; the one with null then brings it back.
    std::string input =
        std::string(kCaps) + "\n" +
        exec("x-blockdev-set-iothread", R"({"node-name": "thr", "iothread": "io0"})") + "\n" +
        hmp("yavo-io thr \"write -P 0x44 4096 8k\"") + hmp("yavo-io thr \"read -P 0x44 4096 8k\"") +
        exec("x-blockdev-set-iothread", R"({"node-name": "thr", "iothread": "io0"})") + "\n" +
        exec("x-blockdev-set-iothread", R"({"node-name": "thr", "iothread": null})") + "\n" +
        hmp("yavo-io thr \"read -P 0x44 4096 8k\"") + kQuit + "\n";
    int status = -1;
    // The group allows 100000 requests a second and the test makes three, so the filter is in the
    // path without slowing the run. The file node below is declared inline through the file.
    // options, so the filter and its child come from one argument.
    std::string out = engine_run_batch(
        engine_args({"-object", "iothread,id=io0", "-object", "throttle-group,id=tg0,x-iops-total=100000",
                     "-blockdev",
                     "driver=throttle,node-name=thr,throttle-group=tg0,file.driver=file,file.filename=" + r}),
        input, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> got = engine_responses(out);
    // The capabilities, three moves, three monitor lines and quit make 8 replies. The moves are at
    // 1, 4 and 5, because two monitor lines stand between the first and the second.
    ASSERT_EQ(got.size(), 8u) << out;
    for (size_t i : {1, 4, 5}) {
        EXPECT_EQ(got[i], kOk) << out;
    }
    EXPECT_NE(out.find("wrote 8192/8192 bytes at offset 4096"), std::string::npos) << out;
    EXPECT_NE(out.find("read 8192/8192 bytes at offset 4096"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
}

// Nodes deleted while they run in an I/O thread close there; a file node
// left without its parent goes back to the main loop, which frees the
// I/O thread for deletion.
TEST_F(NodeCmdsTest, NodesOfAnIOThreadCloseAndLeaveIt)
{
    std::string r = path("del.raw");
    ASSERT_EQ(bdrv_create_file(r.c_str(), 1 << 20, &error_abort), 0);
    // The move names only rawfile, yet rawdisk goes along, since a move asks the parents of a node
    // too. Deleting rawdisk takes that parent away, and io0 can be deleted right after, with no
    // request that moves rawfile back. rawfile itself is still there and is deleted last.
    engine_expect_exchanges(
        engine_args({"-object", "iothread,id=io0", "-blockdev",
                     "driver=file,node-name=rawfile,aio=native,filename=" + r, "-blockdev",
                     "driver=raw,node-name=rawdisk,file=rawfile"}),
        {
            {kCaps, kOk},
            {exec("x-blockdev-set-iothread", R"({"node-name": "rawfile", "iothread": "io0"})"), kOk},
            {exec("object-del", R"({"id": "io0"})"), err("IOThread 'io0' is in use by block node 'rawfile'")},
            {exec("blockdev-del", R"({"node-name": "rawdisk"})"), kOk},
            {exec("object-del", R"({"id": "io0"})"), kOk},
            {exec("blockdev-del", R"({"node-name": "rawfile"})"), kOk},
            {kQuit, kOk},
        });
}

// The header of top first names base.raw, and that file is then renamed. The recorded name is
// stale from there on, so the open at the end can find the backing image only if the command wrote
// the new name into the header.
TEST_F(NodeCmdsTest, ChangeBackingFileRewritesTheHeader)
{
    std::string base = path("base.raw");
    std::string top = path("top.qcow2");
    ASSERT_EQ(bdrv_create_file(base.c_str(), 1 << 20, &error_abort), 0);
    // These options go to the image creation and end up in the header: the name that the command
    // replaces and the format that must outlast the change.
    YDict *extra = ydict_new();
    ydict_put_str(extra, "backing-file", base.c_str());
    ydict_put_str(extra, "backing-fmt", "raw");
    create_qcow2_image(top, 1 << 20, extra);
    std::string moved = path("moved.raw");
    // Renamed before the engine starts. The engine does not need the stale name, because its
    // arguments spell out the chain node by node, backing=base included.
    ASSERT_EQ(rename(base.c_str(), moved.c_str()), 0);
    // device names the root of the chain and image-node-name the image whose header changes. bf
    // fails as a root because base stands on it, and base fails as the image because it has no
    // backing file of its own. The accepted request comes last, after each refusal has left the
    // header as it was.
    engine_expect_exchanges(
        engine_args({"-blockdev", "driver=file,node-name=bf,filename=" + moved, "-blockdev",
                     "driver=raw,node-name=base,file=bf", "-blockdev",
                     "driver=file,node-name=tf,filename=" + top, "-blockdev",
                     "driver=qcow2,node-name=top,file=tf,backing=base"}),
        {
            {kCaps, kOk},
            {exec("change-backing-file",
                  R"({"device": "nosuch", "image-node-name": "top", "backing-file": "x"})"),
             err("Cannot find device='nosuch' nor node-name='nosuch'")},
            {exec("change-backing-file",
                  R"({"device": "bf", "image-node-name": "top", "backing-file": "x"})"),
             err("Need a root block node")},
            {exec("change-backing-file",
                  R"({"device": "top", "image-node-name": "nosuch", "backing-file": "x"})"),
             err("Cannot find device='' nor node-name='nosuch'")},
            {exec("change-backing-file",
                  R"({"device": "top", "image-node-name": "base", "backing-file": "x"})"),
             err("not allowing backing file change on an image without a backing file")},
            {exec("change-backing-file", R"({"device": "top", "image-node-name": "top", "backing-file": ")" +
                                             moved + "\"}"),
             kOk},
            {kQuit, kOk},
        });
    // The next open finds the moved base through the new name, read as the
    // raw image it is.
    YDict *o = ydict_new();
    // Only the driver and the file are given. With no backing option, the open has to take the
    // backing image from the header.
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", top.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, o, 0, &error_abort);
    ASSERT_TRUE(bs);
    EXPECT_STREQ(bs->backing_file, moved.c_str());
    // The request carried no format, yet the header still records the raw given at creation. The
    // format name checked below shows that the backing node was opened with it.
    EXPECT_STREQ(bs->backing_format, "raw");
    ASSERT_TRUE(bdrv_backing_bs(bs));
    EXPECT_STREQ(bdrv_get_format_name(bdrv_backing_bs(bs)), "raw");
    // Gives up the reference that the open returned, so the test is done with the images before
    // TearDown removes their directory.
    bdrv_unref(bs);
}

// A creation job is a job but no block job: the block-job verbs do not
// find it, and ids nobody used are not found either.
TEST_F(NodeCmdsTest, BlockJobVerbsFindOnlyBlockJobs)
{
    std::string f = path("c.qcow2");
    // A file of length 0 is enough, since the creation job writes the 1 MiB qcow2 image into it.
    ASSERT_EQ(bdrv_create_file(f.c_str(), 0, &error_abort), 0);
    // These replies are of class DeviceNotActive, which err() cannot produce, so they get a
    // builder of their own. nf("job0") carries the text: Block job 'job0' not found.
    auto nf = [](const char *id) {
        return R"({"error": {"class": "DeviceNotActive", "desc": "Block job ')" + std::string(id) +
               "' not found\"}}";
    };
    // Some of the verbs take the job's name as device and others as id, and both kinds are tried.
    // job0 was accepted just before, so not found means that it is of the wrong kind there, while
    // nosuch was not used for a job at all. The empty query list confirms the same from the other
    // side.
    engine_expect_exchanges(
        engine_args({"-blockdev", "driver=file,node-name=new-file,filename=" + f}),
        {
            {kCaps, kOk},
            {exec("blockdev-create", R"({"job-id": "job0", "options": {"driver": "qcow2", "file": "new-file", "size": 1048576}})"),
             kOk},
            {exec("block-job-set-speed", R"({"device": "job0", "speed": 1})"), nf("job0")},
            {exec("block-job-cancel", R"({"device": "job0", "force": true})"), nf("job0")},
            {exec("block-job-pause", R"({"device": "job0"})"), nf("job0")},
            {exec("block-job-resume", R"({"device": "job0"})"), nf("job0")},
            {exec("block-job-complete", R"({"device": "nosuch"})"), nf("nosuch")},
            {exec("block-job-finalize", R"({"id": "job0"})"), nf("job0")},
            {exec("block-job-dismiss", R"({"id": "job0"})"), nf("job0")},
            {exec("block-job-change", R"({"id": "job0", "type": "mirror", "copy-mode": "background"})"),
             nf("job0")},
            // The creation job is a job, not a block job.
            {R"({"execute": "query-block-jobs"})", R"({"return": []})"},
            {kQuit, kOk},
        });
}

// A backend without a device: removable and trayless, so its medium comes
// and goes without a tray to open.
TEST_F(NodeCmdsTest, MediaOfABackendWithoutDevice)
{
    std::string a = path("a.raw");
    std::string b = path("b.raw");
    ASSERT_EQ(bdrv_create_file(a.c_str(), 1 << 20, &error_abort), 0);
    ASSERT_EQ(bdrv_create_file(b.c_str(), 1 << 20, &error_abort), 0);
    // Written out because its class is DeviceNotFound and err() builds only GenericError. The
    // tray, medium and eject requests that name nosuch share it.
    std::string nf = R"({"error": {"class": "DeviceNotFound", "desc": "Device 'nosuch' not found"}})";
    // Both drives start with a medium. Removing it twice succeeds both times, and a resize of the
    // empty drive reports that it has none. spare goes into drive0 and is then refused to drive1
    // as in use, although drive1 is empty. The change with an unknown format fails, and the same
    // request with raw then succeeds, so the failure does not block the drive.
    engine_expect_exchanges(
        engine_args({"-drive", "if=none,id=drive0,format=raw,file=" + a, "-drive",
                     "if=none,id=drive1,format=raw,file=" + b, "-blockdev",
                     "driver=file,node-name=sparefile,filename=" + b, "-blockdev",
                     "driver=raw,node-name=spare,file=sparefile"}),
        {
            {kCaps, kOk},
            {exec("blockdev-open-tray", R"({"device": "drive0"})"), kOk},
            {exec("blockdev-open-tray", R"({"device": "drive0", "id": "drive0"})"),
             err("Need exactly one of 'device' and 'id'")},
            {exec("blockdev-open-tray", R"({"device": "nosuch"})"), nf},
            {exec("blockdev-close-tray", R"({"device": "drive0"})"), kOk},
            {exec("blockdev-close-tray", R"({"id": "nosuch"})"), nf},
            {exec("blockdev-insert-medium", R"({"id": "drive0", "node-name": "spare"})"),
             err("There already is a medium in the device")},
            {exec("blockdev-remove-medium", R"({"id": "drive0"})"), kOk},
            {exec("blockdev-remove-medium", R"({"id": "drive0"})"), kOk},
            {exec("block_resize", R"({"device": "drive0", "size": 512})"),
             err("Device 'drive0' has no medium")},
            {exec("blockdev-insert-medium", R"({"id": "drive0", "node-name": "nosuch"})"),
             err("Node 'nosuch' not found")},
            {exec("blockdev-insert-medium", R"({"id": "drive0", "node-name": "spare"})"), kOk},
            {exec("blockdev-remove-medium", R"({"id": "drive1"})"), kOk},
            {exec("blockdev-insert-medium", R"({"id": "drive1", "node-name": "spare"})"),
             err("Node 'spare' is already in use")},
            {exec("eject", R"({"device": "nosuch"})"), nf},
            {exec("eject", R"({"device": "drive0"})"), kOk},
            {exec("block_resize", R"({"device": "drive0", "size": 512})"),
             err("Device 'drive0' has no medium")},
            {exec("blockdev-change-medium", R"({"device": "drive0", "filename": ")" + a +
                                                R"(", "format": "nosuchformat"})"),
             err("Unknown driver 'nosuchformat'")},
            {exec("blockdev-change-medium", R"({"device": "drive0", "filename": ")" + a +
                                                R"(", "format": "raw"})"),
             kOk},
            {exec("block_resize", R"({"device": "drive0", "size": 2097152})"), kOk},
            // A backend that writes refuses a read-only medium.
            {exec("blockdev-change-medium", R"({"id": "drive1", "filename": ")" + b +
                                                R"(", "format": "raw", "read-only-mode": "read-only"})"),
             err("Block node is read-only")},
            {kQuit, kOk},
        });
    // a.raw began at 1 MiB and came back into drive0 through blockdev-change-medium. A length of 2
    // MiB shows that the last accepted resize reached that file.
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2097152);
}

}  // namespace

namespace {

// The "active" member of node NAME in a query-named-block-nodes answer.
std::string node_active(const std::string &reply, const std::string &name)
{
    // A reply that does not parse leaves obj, top and nodes null. The loop then has no entries and
    // the result stays "missing", which a comparison reports as a plain mismatch.
    YObject *obj = yobject_from_json(reply.c_str(), nullptr);
    YDict *top = obj ? yobject_to_ydict(obj) : nullptr;
    YList *nodes = top ? ydict_get_ylist(top, "return") : nullptr;
    std::string got = "missing";
    for (const YListEntry *e = nodes ? ylist_first(nodes) : nullptr; e; e = ylist_next(e)) {
        YDict *n = yobject_to_ydict(ylist_entry_obj(e));
        const char *nn = n ? ydict_get_try_str(n, "node-name") : nullptr;
        if (nn && name == nn) {
            // A node found without the member gives "no member", so a failed comparison tells that
            // case apart from a node that is inactive and from one that is not listed.
            got = !ydict_haskey(n, "active") ? "no member" : ydict_get_bool(n, "active") ? "true" : "false";
        }
    }
    yobject_unref(obj);
    return got;
}

// The hexadecimal digest in a x-debug-block-dirty-bitmap-sha256 answer.
std::string digest(const std::string &reply)
{
    size_t a = reply.find("\"sha256\": \"");
    // A reply without a digest, such as an error, is returned whole. It cannot equal an expected
    // digest, and the failure message then shows what the engine answered.
    if (a == std::string::npos) {
        return reply;
    }
    // Moves from the start of the match to the first digit. The digest runs from there up to, but
    // not including, the next double quote.
    a += strlen("\"sha256\": \"");
    return reply.substr(a, reply.find('"', a) - a);
}

std::string sha256_of(const char *data, size_t len)
{
    // The length is passed along because the data holds zero bytes, at which a C string would end.
    // The returned std::string copies the hex text before g_autofree releases it.
    g_autofree char *hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, (const guchar *)data, len);
    return hex;
}

}  // namespace

// f0 lies below disk, and the test follows both through each change. Switching off f0 alone is
// refused while disk is active; switching off disk takes f0 with it. Without a node-name the
// command applies to both, in either direction.
TEST_F(NodeCmdsTest, SetActiveByNodeAndForAllNodes)
{
    std::string q = path("a.qcow2");
    create_qcow2_image(q, 1 << 20);
    EngineProcess e(engine_args({"-blockdev", "driver=file,node-name=f0,filename=" + q, "-blockdev",
                                 "driver=qcow2,node-name=disk,file=f0"}));
    e.negotiate();
    // Sent again after each change, because node_active reads the state from a fresh reply. Each
    // reply lists both nodes, so one request text serves for disk and for f0.
    const std::string query = R"({"execute": "query-named-block-nodes", "arguments": {"flat": true}})";
    EXPECT_EQ(node_active(e.request(query), "disk"), "true");
    EXPECT_EQ(e.request(exec("blockdev-set-active", R"({"node-name": "nosuch", "active": false})")),
              err("Failed to find node with node-name='nosuch'"));
    // A node below an active node stays active.
    EXPECT_EQ(e.request(exec("blockdev-set-active", R"({"node-name": "f0", "active": false})")),
              err("Node has active parent node"));
    // disk has no node above it, so nothing stands against making it inactive. f0 was refused a
    // moment ago and now goes inactive without being named.
    EXPECT_EQ(e.request(exec("blockdev-set-active", R"({"node-name": "disk", "active": false})")), kOk);
    EXPECT_EQ(node_active(e.request(query), "disk"), "false");
    EXPECT_EQ(node_active(e.request(query), "f0"), "false");
    // An inactive image takes no writes.
    EXPECT_NE(e.hmp("yavo-io disk \"write 0 4k\"").find("write failed: Operation not permitted"), std::string::npos);
    EXPECT_EQ(e.request(exec("blockdev-set-active", R"({"node-name": "disk", "active": true})")), kOk);
    EXPECT_EQ(node_active(e.request(query), "disk"), "true");
    EXPECT_EQ(e.request(exec("blockdev-set-active", R"({"active": false})")), kOk);
    EXPECT_EQ(node_active(e.request(query), "disk"), "false");
    EXPECT_EQ(node_active(e.request(query), "f0"), "false");
    EXPECT_EQ(e.request(exec("blockdev-set-active", R"({"active": true})")), kOk);
    EXPECT_EQ(node_active(e.request(query), "disk"), "true");
    EXPECT_EQ(node_active(e.request(query), "f0"), "true");
    EXPECT_EQ(e.request(kQuit), kOk);
}

// The expected digests are computed here from two bytes, so the test fixes the layout of the bits
// that are hashed and not only that the digest changes. A small image with large granules keeps
// those bytes few enough to write out.
TEST_F(NodeCmdsTest, DirtyBitmapDigestFollowsItsContents)
{
    std::string q = path("a.qcow2");
    create_qcow2_image(q, 1 << 20);
    EngineProcess e(engine_args({"-blockdev", "driver=file,node-name=f0,filename=" + q, "-blockdev",
                                 "driver=qcow2,node-name=disk,file=f0"}));
    e.negotiate();
    // Asks the engine anew on each call, so every use sees the bitmap as it is at that moment.
    auto sha = [&] {
        return digest(e.request(exec("x-debug-block-dirty-bitmap-sha256", R"({"node": "disk", "name": "b0"})")));
    };
    // Both requests come before the bitmap is added. The first fails on the node and the second,
    // on an existing node, fails on the bitmap's name.
    EXPECT_EQ(e.request(exec("x-debug-block-dirty-bitmap-sha256", R"({"node": "nosuch", "name": "b0"})")),
              err("Node 'nosuch' not found"));
    EXPECT_EQ(e.request(exec("x-debug-block-dirty-bitmap-sha256", R"({"node": "disk", "name": "b0"})")),
              err("Dirty bitmap 'b0' not found"));
    EXPECT_EQ(e.request(exec("block-dirty-bitmap-add", R"({"node": "disk", "name": "b0", "granularity": 65536})")),
              kOk);
    // 1 MiB in 64 KiB granules: 16 clear bits, two zero bytes.
    std::string clean = sha();
    EXPECT_EQ(clean, sha256_of("\0\0", 2));
    // 65536 / 65536 = 1 selects the second granule, and a 4 KiB write marks the whole of it. One
    // bit is set, so the first byte becomes 1 << 1 = 0x02 and the second stays 0.
    e.hmp("yavo-io disk \"write 64k 4k\"");
    std::string dirty = sha();
    // Bit 1 of the first byte.
    EXPECT_EQ(dirty, sha256_of("\x02\0", 2));
    EXPECT_EQ(e.request(exec("block-dirty-bitmap-clear", R"({"node": "disk", "name": "b0"})")), kOk);
    // Clearing has to bring back the first digest, so the hash depends on the bits as they are now
    // and not on earlier writes.
    EXPECT_EQ(sha(), clean);
    EXPECT_EQ(e.request(kQuit), kOk);
}

// A media command by device id: the device layer names a missing device,
// and a device that has no drive is refused as such.
TEST_F(NodeCmdsTest, MediaByIdOfADeviceWithoutDrive)
{
    const std::string no_backend = err("Device does not have a block device backend");
    const std::string not_found =
        R"({"error": {"class": "DeviceNotFound", "desc": "Device 'nosuch' not found"}})";
    // ld0 exists but has no drive, while nosuch does not exist, and the two must give different
    // errors. The JSON commands answer with an error object. The monitor lines return their error
    // as ordinary text under return, ending in \r\n, so those replies are written out in full.
    engine_expect_exchanges(
        engine_args({"-device", "loader,id=ld0,data=0,data-len=1,addr=4096"}),
        {
            {kCaps, kOk},
            {exec("blockdev-open-tray", R"({"id": "ld0"})"), no_backend},
            {exec("blockdev-close-tray", R"({"id": "ld0"})"), no_backend},
            {exec("blockdev-remove-medium", R"({"id": "ld0"})"), no_backend},
            {exec("eject", R"({"id": "ld0"})"), no_backend},
            {exec("block_set_io_throttle",
                  R"({"id": "ld0", "bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 0, "iops_wr": 0})"),
             no_backend},
            {exec("blockdev-open-tray", R"({"id": "nosuch"})"), not_found},
            {engine_hmp_request("yavo-io -d ld0 \"read 0 512\""),
             R"({"return": "Error: Device does not have a block device backend\r\n"})"},
            {engine_hmp_request("yavo-io -d nosuch \"read 0 512\""),
             R"({"return": "Error: Device 'nosuch' not found\r\n"})"},
            {exec("blockdev-remove-medium", R"({"id": "nosuch"})"), not_found},
            {kQuit, kOk},
        });
}

// An active node never stands on an inactive one: opening a node over an
// inactive node by reference, giving one as a backing image, or putting an
// active overlay over one is refused; below an inactive parent it is fine.
TEST_F(NodeCmdsTest, ActiveNodesDoNotStandOnInactiveOnes)
{
    std::string q = path("a.qcow2");
    std::string top = path("top.qcow2");
    std::string q1 = path("q1.qcow2");
    create_qcow2_image(q, 1 << 20);
    create_qcow2_image(top, 1 << 20);
    create_qcow2_image(q1, 1 << 20);
    // n0 is a null-co node and needs no image. r0 and the first top are opened read-only, so it is
    // the inactive child that stops them and not a wish to write. The refused top leaves its name
    // and ftop free, as the next request uses both again. The snapshot is accepted although base
    // is inactive, and the failed write at the end shows what became of top.
    engine_expect_exchanges(
        engine_args({"-blockdev", "driver=file,node-name=fq1,filename=" + q1, "-blockdev",
                     "driver=null-co,node-name=n0", "-blockdev",
                     "driver=file,node-name=f0,filename=" + q, "-blockdev",
                     "driver=qcow2,node-name=base,file=f0", "-blockdev",
                     "driver=file,node-name=ftop,filename=" + top}),
        {
            {kCaps, kOk},
            {exec("blockdev-set-active", R"({"node-name": "n0", "active": false})"), kOk},
            {exec("blockdev-add", R"({"driver": "raw", "node-name": "r0", "read-only": true, "file": "n0"})"),
             err("Inactive 'n0' can't be a file child of active 'r0'")},
            {exec("blockdev-set-active", R"({"node-name": "base", "active": false})"), kOk},
            {exec("blockdev-add",
                  R"({"driver": "qcow2", "node-name": "top", "read-only": true, "file": "ftop", "backing": "base"})"),
             err("Inactive 'base' can't be a backing child of active 'top'")},
            {exec("blockdev-add", R"({"driver": "qcow2", "node-name": "top", "file": "ftop", "backing": null})"),
             kOk},
            {exec("blockdev-snapshot", R"({"node": "base", "overlay": "top"})"), kOk},
            // Nor can a reopen put one below an active node.
            {exec("blockdev-add", R"({"driver": "qcow2", "node-name": "q1", "file": "fq1", "backing": null})"), kOk},
            {exec("blockdev-reopen", R"({"options": [{"driver": "qcow2", "node-name": "q1", "file": "fq1", "backing": "n0"}]})"),
             err("Inactive 'n0' can't be a backing child of active 'q1'")},
            // The overlay went inactive with the image below it.
            {engine_hmp_request("yavo-io top \"write 0 4k\""),
             R"({"return": "write failed: Operation not permitted\r\n"})"},
            {kQuit, kOk},
        });
}
