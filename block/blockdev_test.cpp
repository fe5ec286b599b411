// The node and job commands in the order the front end uses them to make a
// new disk: add a file node, create qcow2 over it, poll the job until it is
// concluded, dismiss it, delete the node.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-job.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-job.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// Builds a typed record from JSON; T is deduced from the visitor passed in. The caller frees the
// record with the matching yapi_free function. Bad JSON or options that do not fit the type abort
// the test program.
template <typename T>
T *parse(bool (*visit)(Visitor *, const char *, T **, Error **), const std::string &json)
{
    YObject *obj = yobject_from_json(json.c_str(), &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    T *rec = nullptr;
    visit(v, nullptr, &rec, &error_abort);
    visit_free(v);
    // The record does not depend on the parsed JSON object, so that can go before the record is
    // used.
    yobject_unref(obj);
    return rec;
}

// Gives each test a scratch directory of its own. The node list and node names are shared by the
// whole process, though, so each test deletes the nodes it added; a leftover "new-file" would make
// the next add fail as a duplicate.
class BlockdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        dir_ = g_dir_make_tmp("orvik-blkcmd-XXXXXX", nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    // Opens an existing file as the node "new-file", the name the creation options in these tests
    // refer to. The path is pasted into the JSON unescaped, so it must hold no quotes or
    // backslashes. It returns void because ASSERT_EQ needs that.
    void add_file_node(const std::string &file)
    {
        BlockdevOptions *o = parse(visit_type_BlockdevOptions,
                                   "{\"driver\": \"file\", \"node-name\": \"new-file\", "
                                   "\"filename\": \"" + file + "\"}");
        Error *err = nullptr;
        ymp_blockdev_add(o, &err);
        // The text after << is evaluated only when the check fails, so error_get_pretty is not
        // called on a null error.
        ASSERT_EQ(err, nullptr) << error_get_pretty(err);
        yapi_free_BlockdevOptions(o);
    }

    // Runs blockdev-create and waits for the job to conclude; its error.
    std::string run_create(const char *job, const std::string &options_json)
    {
        BlockdevCreateOptions *c = parse(visit_type_BlockdevCreateOptions, options_json);
        Error *err = nullptr;
        ymp_blockdev_create(job, c, &err);
        // Freed while the job may still be running, which works because the command turned the
        // record into a dictionary of its own.
        yapi_free_BlockdevCreateOptions(c);
        // EXPECT rather than ASSERT, as the function returns a string. A refused command is a test
        // failure here; an error of the creation is what the function returns.
        EXPECT_EQ(err, nullptr) << error_get_pretty(err);
        std::string error;
        // Polling the main context lets the job make progress. The condition also fills in error,
        // so the last call leaves the concluded job's message in it.
        EXPECT_TRUE(test_poll_until(yavo_get_aio_context(),
                                    [&] { return job_status(job, &error) == JOB_STATUS_CONCLUDED; }));
        // The job was made with manual dismissal and would keep its id otherwise. Once dismissed,
        // the id reads as JOB_STATUS_NULL, the same as one never used.
        ymp_job_dismiss(job, &error_abort);
        EXPECT_EQ(job_status(job, nullptr), JOB_STATUS_NULL);
        return error;
    }

    char *dir_ = nullptr;
};

TEST_F(BlockdevTest, CreateDiskAsTheFrontEndDoes)
{
    std::string file = std::string(dir_) + "/vm1.qcow2.0123456789abcdef0123456789abcdef.creating";
    // Makes an empty file for the node to open; the qcow2 creation then writes the image into it
    // through that node.
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    add_file_node(file);
    // A second node of the same name is refused.
    {
        BlockdevOptions *o = parse(visit_type_BlockdevOptions,
                                   "{\"driver\": \"null-co\", \"node-name\": \"new-file\"}");
        Error *err = nullptr;
        // The driver differs from the first node's, so the name alone causes the refusal.
        ymp_blockdev_add(o, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Duplicate nodes with node-name='new-file'");
        error_free(err);
        yapi_free_BlockdevOptions(o);
    }
    // 34359738368 bytes is 32 GiB, too large for 32 bits, so a size cut short on the way would
    // show in the header check below.
    EXPECT_EQ(run_create("job-1", "{\"driver\": \"qcow2\", \"file\": \"new-file\", "
                                  "\"size\": 34359738368, \"version\": \"v3\"}"),
              "");
    // Dismissing a job that is gone fails.
    Error *err = nullptr;
    ymp_job_dismiss("job-1", &err);
    ASSERT_NE(err, nullptr);
    error_free(err);
    // With error_abort this also checks that the finished job let go of the file node, since a
    // node in use cannot be deleted.
    ymp_blockdev_del("new-file", &error_abort);
    EXPECT_EQ(bdrv_find_node("new-file"), nullptr);

    // The header is read straight from the file after the node is gone, so the check does not go
    // through the block layer that wrote it.
    uint8_t h[112];
    fd = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, h, sizeof(h), 0), (ssize_t)sizeof(h));
    close(fd);
    // The qcow2 magic followed by version 3 as a big-endian 32-bit number. The zero bytes inside
    // rule out a string comparison.
    EXPECT_EQ(memcmp(h, "QFI\xfb\0\0\0\3", 8), 0);
    // Low byte of the big-endian cluster_bits field at bytes 20 to 23: 16 means clusters of 1 <<
    // 16 = 65536 bytes.
    EXPECT_EQ(h[23], 16);
    uint64_t size;
    // The virtual size is a big-endian 64-bit field at byte 24. It is copied out rather than read
    // through a cast pointer, then swapped to host order.
    memcpy(&size, h + 24, 8);
    EXPECT_EQ(GUINT64_FROM_BE(size), UINT64_C(34359738368));
}

TEST_F(BlockdevTest, FailedCreationConcludesWithItsError)
{
    std::string file = std::string(dir_) + "/bad.qcow2";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    add_file_node(file);
    // 1000 is 512 + 488, so the size is refused. The command itself succeeds, as run_create
    // expects, and the refusal arrives as the job's error.
    EXPECT_EQ(run_create("job-2", "{\"driver\": \"qcow2\", \"file\": \"new-file\", "
                                  "\"size\": 1000, \"version\": \"v3\"}"),
              "Image size must be a multiple of 512 bytes");
    // A failed creation must not keep the file node busy either.
    ymp_blockdev_del("new-file", &error_abort);
    Error *err = nullptr;
    // The second delete fails at the name lookup, before the checks on use and ownership.
    ymp_blockdev_del("new-file", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Failed to find node with node-name='new-file'");
    error_free(err);
}

}  // namespace

namespace {

TEST_F(BlockdevTest, FormatNodeOverNamedAndNestedFileNodes)
{
    std::string file = std::string(dir_) + "/img.qcow2";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    add_file_node(file);
    EXPECT_EQ(run_create("job-3", "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 1048576}"), "");
    // A format node over the named file node keeps that node busy.
    BlockdevOptions *o = parse(visit_type_BlockdevOptions,
                               "{\"driver\": \"qcow2\", \"node-name\": \"disk\", \"file\": \"new-file\"}");
    // A plain string for "file" refers to a node that exists already, where an object would open a
    // new one.
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);
    Error *err = nullptr;
    // "new-file" is owned by the monitor and has no backend, so the delete gets as far as the
    // parent check, and "disk" is that parent.
    ymp_blockdev_del("new-file", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Block device new-file is in use");
    error_free(err);
    // The upper node goes first; its link to "new-file" ends with it, and then the second delete
    // is allowed.
    ymp_blockdev_del("disk", &error_abort);
    ymp_blockdev_del("new-file", &error_abort);
    // The same with the file node given inline.
    o = parse(visit_type_BlockdevOptions,
              "{\"driver\": \"qcow2\", \"node-name\": \"disk2\", \"read-only\": true, "
              "\"file\": {\"driver\": \"file\", \"filename\": \"" + file + "\"}}");
    // The inline file node is opened by "disk2" itself and is not on the monitor's list, so
    // deleting "disk2" is enough to clean up both.
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);
    BlockDriverState *bs = bdrv_find_node("disk2");
    ASSERT_NE(bs, nullptr);
    // This is the 1 MiB virtual size set at creation, not the length of the file holding the
    // image.
    EXPECT_EQ(bdrv_getlength(bs), 1048576);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    ymp_blockdev_del("disk2", &error_abort);
}

// Runs blockdev-reopen with a JSON list of node options; its error or "".
std::string reopen(const std::string &json)
{
    // The JSON must be an array, even for a single node, because the command takes a list.
    BlockdevOptionsList *l = parse(visit_type_BlockdevOptionsList, json);
    Error *err = nullptr;
    ymp_blockdev_reopen(l, &err);
    yapi_free_BlockdevOptionsList(l);
    // Copies the message into a string before the error that owns it is freed.
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

TEST_F(BlockdevTest, ReopenSwitchesReadOnlyAndRefusesOtherChanges)
{
    std::string file = std::string(dir_) + "/img.qcow2";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    add_file_node(file);
    EXPECT_EQ(run_create("job-4", "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 1048576}"), "");
    // From here on the image is opened through a file node that belongs to the qcow2 node, so the
    // named one is removed.
    ymp_blockdev_del("new-file", &error_abort);
    // Kept in one string so that a reopen can repeat the file options exactly; a different
    // filename would count as a change.
    std::string fileopts = "{\"driver\": \"file\", \"filename\": \"" + file + "\"}";
    BlockdevOptions *o = parse(visit_type_BlockdevOptions,
                               "{\"driver\": \"qcow2\", \"node-name\": \"rdisk\", \"read-only\": true, "
                               "\"file\": " + fileopts + "}");
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);
    BlockDriverState *bs = bdrv_find_node("rdisk");
    ASSERT_NE(bs, nullptr);
    ASSERT_TRUE(bdrv_is_read_only(bs));

    // The first two cases fail while the queue is being built, the others when it is applied. Each
    // leaves "read-only" out, which on success would make the node writable.
    struct {
        std::string json;
        const char *error;
    } refused[] = {
        {"[{\"driver\": \"qcow2\", \"file\": " + fileopts + "}]", "node-name not specified"},
        {"[{\"driver\": \"qcow2\", \"node-name\": \"nope\", \"file\": " + fileopts + "}]",
         "Failed to find node with node-name='nope'"},
        {"[{\"driver\": \"raw\", \"node-name\": \"rdisk\", \"file\": " + fileopts + "}]",
         "Cannot change the option 'driver'"},
        {"[{\"driver\": \"qcow2\", \"node-name\": \"rdisk\", \"file\": {\"driver\": \"file\", "
         "\"filename\": \"" + file + ".other\"}}]",
         "Cannot change the option 'filename'"},
        {"[{\"driver\": \"qcow2\", \"node-name\": \"rdisk\", \"file\": {\"driver\": \"file\", "
         "\"node-name\": \"renamed\", \"filename\": \"" + file + "\"}}]",
         "Cannot change the option 'node-name'"},
    };
    for (auto &c : refused) {
        EXPECT_EQ(reopen(c.json), c.error) << c.json;
        // Still read-only, so the refused reopen did not apply the part of its options that would
        // have been allowed.
        EXPECT_TRUE(bdrv_is_read_only(bs));
    }
    // Leaving "read-only" out makes the node read-write, its file too.
    EXPECT_EQ(reopen("[{\"driver\": \"qcow2\", \"node-name\": \"rdisk\", \"file\": " + fileopts + "}]"), "");
    // The same pointer is used throughout: a reopen changes the node in place and does not replace
    // it.
    EXPECT_FALSE(bdrv_is_read_only(bs));
    EXPECT_FALSE(bdrv_is_read_only(bdrv_file_bs(bs)));
    std::string data(4096, 'x');
    // A real write backs up the flag checks. bdrv_pwrite returns 0 on success, not a byte count.
    EXPECT_EQ(bdrv_pwrite(bs, 8192, data.size(), data.data()), 0);
    EXPECT_EQ(reopen("[{\"driver\": \"qcow2\", \"node-name\": \"rdisk\", \"read-only\": true, "
                     "\"file\": " + fileopts + "}]"), "");
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_TRUE(bdrv_is_read_only(bdrv_file_bs(bs)));
    std::string got(4096, 0);
    // Reads the data back after the switch to read-only, so the write made in between must have
    // survived the reopen.
    EXPECT_EQ(bdrv_pread(bs, 8192, got.size(), got.data()), 0);
    EXPECT_EQ(got, data);
    ymp_blockdev_del("rdisk", &error_abort);
}

TEST_F(BlockdevTest, ReopenChangesCacheModesOfTheNodeAndTheChildrenItOpened)
{
    std::string file = std::string(dir_) + "/img.qcow2";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    add_file_node(file);
    EXPECT_EQ(run_create("job-8", "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 1048576}"), "");
    ymp_blockdev_del("new-file", &error_abort);
    std::string fileopts = "{\"driver\": \"file\", \"filename\": \"" + file + "\"}";
    // Left without its closing brace so that further options can be appended; each use adds the
    // brace itself.
    std::string node = "{\"driver\": \"qcow2\", \"node-name\": \"cdisk\", \"file\": " + fileopts;
    BlockdevOptions *o = parse(visit_type_BlockdevOptions, node + "}");
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);
    BlockDriverState *bs = bdrv_find_node("cdisk");
    ASSERT_NE(bs, nullptr);
    // Fetched once, since the reopens below keep the file node and only change its modes.
    BlockDriverState *fbs = bdrv_file_bs(bs);
    std::string data(3000, 'c'), got(3000, 0);
    // Covers bytes 5000 to 7999. 5000 is 9 * 512 + 392, so neither end lies on a sector boundary,
    // which matters once direct I/O is on.
    ASSERT_EQ(bdrv_pwrite(bs, 5000, data.size(), data.data()), 0);

    // The node and the file it opened for itself take the new modes.
    std::string err = reopen("[" + node + ", \"cache\": {\"direct\": true, \"no-flush\": true}}]");
    // This branch still checks something before it skips: after the refusal, neither the node nor
    // its file may show the new modes.
    if (!err.empty()) {
        // Some file systems (tmpfs) refuse O_DIRECT: nothing changed.
        EXPECT_FALSE(bs->open_flags & (BDRV_O_NOCACHE | BDRV_O_NO_FLUSH));
        EXPECT_FALSE(fbs->open_flags & BDRV_O_NOCACHE);
        // GTEST_SKIP returns from the test body, so the node has to be deleted before it.
        ymp_blockdev_del("cdisk", &error_abort);
        GTEST_SKIP() << err;
    }
    EXPECT_TRUE(bs->open_flags & BDRV_O_NOCACHE);
    EXPECT_TRUE(bs->open_flags & BDRV_O_NO_FLUSH);
    EXPECT_TRUE(fbs->open_flags & BDRV_O_NOCACHE);
    // With O_DIRECT the file takes only aligned requests. The unaligned read and write that follow
    // therefore have to be widened by the block layer.
    EXPECT_GT(fbs->bl.request_alignment, 1u);
    ASSERT_EQ(bdrv_pread(bs, 5000, got.size(), got.data()), 0);
    EXPECT_EQ(got, data);
    data.assign(3000, 'd');
    // One byte further on, 5001 to 8000, so it overlaps the old data. Neighbouring bytes in the
    // same aligned blocks must be read and written back with it.
    ASSERT_EQ(bdrv_pwrite(bs, 5001, data.size(), data.data()), 0);

    // A child's own option wins over what it inherits.
    EXPECT_EQ(reopen("[{\"driver\": \"qcow2\", \"node-name\": \"cdisk\", \"cache\": {\"direct\": true}, "
                     "\"file\": {\"driver\": \"file\", \"filename\": \"" + file + "\", "
                     "\"cache\": {\"direct\": false}}}]"),
              "");
    EXPECT_TRUE(bs->open_flags & BDRV_O_NOCACHE);
    // The last reopen did not mention "no-flush", which puts it back to off, although the one
    // before had turned it on.
    EXPECT_FALSE(bs->open_flags & BDRV_O_NO_FLUSH);
    EXPECT_FALSE(fbs->open_flags & BDRV_O_NOCACHE);
    // Without O_DIRECT on the file, requests of any byte offset and length are accepted again.
    EXPECT_EQ(fbs->bl.request_alignment, 1u);
    // Data written with direct I/O must read back the same through the page cache.
    ASSERT_EQ(bdrv_pread(bs, 5001, got.size(), got.data()), 0);
    EXPECT_EQ(got, data);

    // All or nothing: a refused second node leaves the first as it was.
    EXPECT_EQ(reopen("[" + node + "}, {\"driver\": \"qcow2\", \"node-name\": \"nope\", \"file\": " + fileopts +
                     "}]"),
              "Failed to find node with node-name='nope'");
    // The first entry leaves "cache" out, so applying it would have cleared this flag. That it is
    // still set shows the first entry was not carried out.
    EXPECT_TRUE(bs->open_flags & BDRV_O_NOCACHE);
    ymp_blockdev_del("cdisk", &error_abort);
}

TEST_F(BlockdevTest, DetectZeroesTurnsZeroDataIntoZeroWritesAndReopenChangesIt)
{
    std::string file = std::string(dir_) + "/img.qcow2";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    add_file_node(file);
    EXPECT_EQ(run_create("job-9", "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 4194304}"), "");
    ymp_blockdev_del("new-file", &error_abort);
    std::string fileopts = "{\"driver\": \"file\", \"filename\": \"" + file + "\"}";
    // Whatever goes in extra must start with a comma, as it lands right behind the file options.
    auto node = [&](const std::string &extra) {
        return "{\"driver\": \"qcow2\", \"node-name\": \"zdisk\", \"file\": " + fileopts + extra + "}";
    };
    // "unmap" needs discard requests to reach the storage.
    BlockdevOptions *o = parse(visit_type_BlockdevOptions, node(", \"detect-zeroes\": \"unmap\""));
    Error *err = nullptr;
    // The refused add must leave no node behind, because the same name is added again just below.
    ymp_blockdev_add(o, &err);
    yapi_free_BlockdevOptions(o);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "setting detect-zeroes to unmap is not allowed without setting discard operation to unmap");
    error_free(err);

    o = parse(visit_type_BlockdevOptions, node(", \"detect-zeroes\": \"on\""));
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);
    BlockDriverState *bs = bdrv_find_node("zdisk");
    ASSERT_NE(bs, nullptr);
    // 65536 bytes is one cluster at the default size, so each write below fills a whole cluster
    // and its status is not mixed with a neighbour's.
    std::string zeros(65536, '\0'), data(65536, 'z');
    int64_t pnum = 0;
    // All-zero data becomes a zero write: nothing is stored.
    ASSERT_EQ(bdrv_pwrite(bs, 0, zeros.size(), zeros.data()), 0);
    int st = bdrv_block_status(bs, 0, 65536, &pnum, nullptr, nullptr);
    // The range reads as zeroes and has no data behind it, which is how a zero write differs from
    // stored zero bytes.
    EXPECT_TRUE(st & BDRV_BLOCK_ZERO);
    EXPECT_FALSE(st & BDRV_BLOCK_DATA);
    // Counterpart to the zero write: other data in the next cluster must still be stored as usual.
    ASSERT_EQ(bdrv_pwrite(bs, 65536, data.size(), data.data()), 0);
    EXPECT_TRUE(bdrv_block_status(bs, 65536, 65536, &pnum, nullptr, nullptr) & BDRV_BLOCK_DATA);

    struct {
        std::string extra, error;
    } refused[] = {
        {", \"detect-zeroes\": \"unmap\"",
         "setting detect-zeroes to unmap is not allowed without setting discard operation to unmap"},
    };
    for (auto &c : refused) {
        EXPECT_EQ(reopen("[" + node(c.extra) + "]"), c.error);
        // The mode is a number: 0 is off, 1 on and 2 unmap, as the checks in this test show. A
        // refused reopen leaves it at 1.
        EXPECT_EQ(bs->detect_zeroes, 1);
    }
    // Both options arrive in one reopen, so the check must look at the new discard mode and not at
    // the one the node still has.
    EXPECT_EQ(reopen("[" + node(", \"discard\": \"unmap\", \"detect-zeroes\": \"unmap\"") + "]"), "");
    EXPECT_EQ(bs->detect_zeroes, 2);
    EXPECT_TRUE(bs->open_flags & BDRV_O_UNMAP);
    // The file node takes over the discard mode from the node above it.
    EXPECT_TRUE(bdrv_file_bs(bs)->open_flags & BDRV_O_UNMAP);
    // Left out, the mode is off: zero data is stored as data. The discard
    // mode left out stays as it is.
    EXPECT_EQ(reopen("[" + node("") + "]"), "");
    EXPECT_EQ(bs->detect_zeroes, 0);
    EXPECT_TRUE(bs->open_flags & BDRV_O_UNMAP);
    EXPECT_EQ(reopen("[" + node(", \"discard\": \"ignore\"") + "]"), "");
    EXPECT_FALSE(bs->open_flags & BDRV_O_UNMAP);
    // Starts at 2 * 65536, a cluster not written before, so the data status can only come from
    // this write.
    ASSERT_EQ(bdrv_pwrite(bs, 131072, zeros.size(), zeros.data()), 0);
    EXPECT_TRUE(bdrv_block_status(bs, 131072, 65536, &pnum, nullptr, nullptr) & BDRV_BLOCK_DATA);
    ymp_blockdev_del("zdisk", &error_abort);
}

TEST_F(BlockdevTest, InternalSnapshotCommands)
{
    std::string file = std::string(dir_) + "/img.qcow2";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    add_file_node(file);
    EXPECT_EQ(run_create("job-5", "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 1048576}"), "");
    ymp_blockdev_del("new-file", &error_abort);
    BlockdevOptions *o = parse(visit_type_BlockdevOptions,
                               "{\"driver\": \"qcow2\", \"node-name\": \"sdisk\", \"file\": "
                               "{\"driver\": \"file\", \"filename\": \"" + file + "\"}}");
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);

    // Takes a snapshot and returns the error's text, or an empty string when it worked.
    auto snap = [](const char *dev, const char *name) {
        Error *err = nullptr;
        ymp_blockdev_snapshot_internal_sync(dev, name, &err);
        std::string m = err ? error_get_pretty(err) : "";
        error_free(err);
        return m;
    };
    EXPECT_EQ(snap("sdisk", "s1"), "");
    // Snapshot names must be unique on a device when made through this command.
    EXPECT_EQ(snap("sdisk", "s1"), "Snapshot with name 's1' already exists on device 'sdisk'");
    EXPECT_EQ(snap("sdisk", ""), "Name is empty");
    // The command looks the same string up both as a device and as a node name, so the message
    // shows it twice.
    EXPECT_EQ(snap("nodisk", "x"), "Cannot find device='nodisk' nor node-name='nodisk'");
    EXPECT_EQ(snap("sdisk", "s2"), "");

    Error *err = nullptr;
    // Deletes by id with no name given. The first snapshot got id "1", and the reply describes
    // what was removed.
    SnapshotInfo *info = ymp_blockdev_snapshot_delete_internal_sync("sdisk", "1", nullptr, &err);
    ASSERT_NE(info, nullptr) << error_get_pretty(err);
    EXPECT_STREQ(info->id, "1");
    EXPECT_STREQ(info->name, "s1");
    EXPECT_FALSE(info->has_icount);
    yapi_free_SnapshotInfo(info);
    // err can be passed again without a reset, as the successful call before left it null.
    info = ymp_blockdev_snapshot_delete_internal_sync("sdisk", "1", nullptr, &err);
    EXPECT_EQ(info, nullptr);
    ASSERT_NE(err, nullptr);
    // The name that was not given is printed as the word null.
    EXPECT_STREQ(error_get_pretty(err), "Snapshot with id '1' and name 'null' does not exist on device 'sdisk'");
    error_free(err);
    // The pointer now refers to a freed error, and an error variable must be null when it is
    // handed to the next call.
    err = nullptr;
    EXPECT_EQ(ymp_blockdev_snapshot_delete_internal_sync("sdisk", nullptr, nullptr, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Name or id must be provided");
    error_free(err);
    info = ymp_blockdev_snapshot_delete_internal_sync("sdisk", nullptr, "s2", &error_abort);
    // The second snapshot keeps its id after the first is deleted; ids are not renumbered.
    EXPECT_STREQ(info->id, "2");
    yapi_free_SnapshotInfo(info);
    BdrvCheckResult r;
    memset(&r, 0, sizeof(r));
    // Taking and deleting snapshots changes cluster reference counts, so the image is checked for
    // leaked or wrongly counted clusters. Mode 0 asks for no repair.
    ASSERT_EQ(bdrv_check(bdrv_find_node("sdisk"), &r, (BdrvCheckMode)0), 0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    ymp_blockdev_del("sdisk", &error_abort);
}

TEST_F(BlockdevTest, JobVerbsFollowTheJobStatus)
{
    std::string file = std::string(dir_) + "/img.qcow2";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    add_file_node(file);
    EXPECT_EQ(run_create("job-6", "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 1048576}"), "");
    // run_create dismissed it; a new one stays concluded for the verbs.
    BlockdevCreateOptions *c = parse(visit_type_BlockdevCreateOptions,
                                     "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 1048576}");
    // Creates over the image that "job-6" has just made in the same file node; an existing image
    // is no obstacle.
    ymp_blockdev_create("job-7", c, &error_abort);
    yapi_free_BlockdevCreateOptions(c);
    // The creation waits for its first write: the job is running.
    EXPECT_EQ(job_status("job-7", nullptr), JOB_STATUS_RUNNING);
    // The job commands used here share one signature, so one helper can call them by pointer and
    // return the error's text or an empty string.
    auto verb = [](void (*f)(const char *, Error **), const char *id) {
        Error *err = nullptr;
        f(id, &err);
        std::string m = err ? error_get_pretty(err) : "";
        error_free(err);
        return m;
    };
    EXPECT_EQ(verb(ymp_job_resume, "job-7"), "Can't resume a job that was not paused");
    EXPECT_EQ(verb(ymp_job_pause, "job-7"), "");
    // Pauses asked for by the user do not add up: a second one is refused, and the single resume
    // below is enough.
    EXPECT_EQ(verb(ymp_job_pause, "job-7"), "Job is already paused");
    EXPECT_EQ(verb(ymp_job_resume, "job-7"), "");
    // An ordinary running job does not take "complete"; the refusal names both the job and its
    // state.
    EXPECT_EQ(verb(ymp_job_complete, "job-7"),
              "Job 'job-7' in state 'running' cannot accept command verb 'complete'");
    // Success means only that the cancel was accepted. The job reaches its end in the polling
    // below.
    EXPECT_EQ(verb(ymp_job_cancel, "job-7"), "");
    std::string error;
    EXPECT_TRUE(test_poll_until(yavo_get_aio_context(),
                                [&] { return job_status("job-7", &error) == JOB_STATUS_CONCLUDED; }));
    // A cancelled job concludes like a failed one, with the text of ECANCELED as its error.
    EXPECT_EQ(error, strerror(ECANCELED));
    // Each of these verbs is refused once the job has concluded; dismissing it, done after the
    // loop, is accepted.
    struct {
        void (*f)(const char *, Error **);
        const char *msg;
    } concluded[] = {
        {ymp_job_cancel, "Job 'job-7' in state 'concluded' cannot accept command verb 'cancel'"},
        {ymp_job_pause, "Job 'job-7' in state 'concluded' cannot accept command verb 'pause'"},
        {ymp_job_finalize, "Job 'job-7' in state 'concluded' cannot accept command verb 'finalize'"},
        {ymp_job_complete, "Job 'job-7' in state 'concluded' cannot accept command verb 'complete'"},
    };
    for (auto &v : concluded) {
        EXPECT_EQ(verb(v.f, "job-7"), v.msg);
    }
    EXPECT_EQ(verb(ymp_job_dismiss, "job-7"), "");
    // After the dismissal the id is unknown, so the message changes from one about the state to
    // one about a missing job.
    EXPECT_EQ(verb(ymp_job_cancel, "job-7"), "Job not found");
    // Succeeds only if the cancelled creation let go of the file node.
    ymp_blockdev_del("new-file", &error_abort);
}

// Runs x-blockdev-amend; the command's error, or the job's once it
// concluded, or "".
std::string run_amend(const char *job, const char *node, const std::string &options_json)
{
    BlockdevAmendOptions *a = parse(visit_type_BlockdevAmendOptions, options_json);
    Error *err = nullptr;
    // has_force is false, so the force argument after it has no effect.
    ymp_x_blockdev_amend(job, node, a, false, false, &err);
    // Freed before the job has finished, which relies on the command having made its own copy.
    yapi_free_BlockdevAmendOptions(a);
    if (err) {
        std::string msg = error_get_pretty(err);
        error_free(err);
        // A command that was refused must not leave a job behind under this id.
        EXPECT_EQ(job_status(job, nullptr), JOB_STATUS_NULL);
        return msg;
    }
    JobInfoList *list = ymp_query_jobs(&error_abort);
    // The amend job is expected at the head of the list; jobs from earlier calls have been
    // dismissed by now.
    EXPECT_TRUE(list && list->value->type == JOB_TYPE_AMEND);
    yapi_free_JobInfoList(list);
    std::string error;
    EXPECT_TRUE(test_poll_until(yavo_get_aio_context(),
                                [&] { return job_status(job, &error) == JOB_STATUS_CONCLUDED; }));
    // Dismissing frees the job and with it the reference it holds on the node.
    ymp_job_dismiss(job, &error_abort);
    EXPECT_EQ(job_status(job, nullptr), JOB_STATUS_NULL);
    return error;
}

TEST_F(BlockdevTest, AmendJobOnAnOpenNode)
{
    std::string file = std::string(dir_) + "/amend.qcow2";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    add_file_node(file);
    EXPECT_EQ(run_create("job-a0", "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 1048576}"), "");
    BlockdevOptions *o = parse(visit_type_BlockdevOptions,
                               "{\"driver\": \"qcow2\", \"node-name\": \"disk\", \"file\": \"new-file\"}");
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);

    // The first case changes nothing and succeeds. The encryption case passes the command's checks
    // and fails inside the job. The last three are refused before a job exists: two for a driver
    // that is not the node's, one for an unknown node.
    struct Case {
        const char *node, *options, *error;
    } cases[] = {
        {"disk", "{\"driver\": \"qcow2\"}", ""},
        {"disk",
         "{\"driver\": \"qcow2\", \"encrypt\": {\"format\": \"luks\", \"state\": \"inactive\", "
         "\"keyslot\": 1}}",
         "image is not encrypted, can't amend"},
        {"disk", "{\"driver\": \"luks\", \"state\": \"inactive\"}",
         "x-blockdev-amend doesn't support changing the block driver"},
        {"new-file", "{\"driver\": \"qcow2\"}",
         "x-blockdev-amend doesn't support changing the block driver"},
        {"nosuch", "{\"driver\": \"qcow2\"}", "Cannot find device='' nor node-name='nosuch'"},
    };
    for (const Case &c : cases) {
        // The same job id serves for each case, which works because run_amend leaves no job behind
        // on either of its paths.
        EXPECT_EQ(run_amend("amend-1", c.node, c.options), c.error) << c.options;
    }

    // The job holds the node until it is dismissed; then the node can go.
    ymp_blockdev_del("disk", &error_abort);
    ymp_blockdev_del("new-file", &error_abort);
    // The amended image is intact.
    BdrvCheckResult r = {};
    // bdrv_open is called directly here, without the flattening that blockdev-add does, so the
    // file's options are given as dotted keys.
    YDict *po = ydict_new();
    ydict_put_str(po, "driver", "qcow2");
    ydict_put_str(po, "file.driver", "file");
    ydict_put_str(po, "file.filename", file.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, po, 0, &error_abort);
    ASSERT_TRUE(bs);
    EXPECT_EQ(bdrv_check(bs, &r, (BdrvCheckMode)0), 0);
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    // This node was not added by the monitor, so the test drops the reference itself instead of
    // using blockdev-del.
    bdrv_unref(bs);
}

TEST_F(BlockdevTest, CreateRefusesDriversThatCannotCreateFromOptions)
{
    std::string file = std::string(dir_) + "/plain.img";
    // The @ stands for the scratch file's path, which is known only at run time. The other two
    // cases name no file.
    struct Case {
        const char *options, *error;
    } cases[] = {
        {"{\"driver\": \"file\", \"filename\": \"@\", \"size\": 1048576}",
         "Driver does not support blockdev-create"},
        {"{\"driver\": \"raw\"}", "Driver does not support blockdev-create"},
        {"{\"driver\": \"null-co\"}", "Driver does not support blockdev-create"},
    };
    for (const Case &c : cases) {
        std::string json = c.options;
        size_t at = json.find('@');
        if (at != std::string::npos) {
            json.replace(at, 1, file);
        }
        SCOPED_TRACE(json);
        BlockdevCreateOptions *o = parse(visit_type_BlockdevCreateOptions, json);
        Error *err = nullptr;
        // The refusal comes from the missing creation slot, before a job is made, so it arrives in
        // err at once and there is nothing to poll for.
        ymp_blockdev_create("job-r", o, &err);
        yapi_free_BlockdevCreateOptions(o);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
        // No job was made, and no file.
        EXPECT_EQ(job_status("job-r", nullptr), JOB_STATUS_NULL);
        // A nonzero result means the path does not exist: the "file" case must not have made its
        // file before being refused.
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
    // The job id stays free for a creation that can run.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    // qcow2 is created over a node, so the file must exist and be open first. The refused "file"
    // case would have had to make it.
    add_file_node(file);
    EXPECT_EQ(run_create("job-r", "{\"driver\": \"qcow2\", \"file\": \"new-file\", \"size\": 65536}"),
              "");
    ymp_blockdev_del("new-file", &error_abort);
}

}  // namespace
