// qcow2 images whose guest data lives in an external data file: creation
// and its checks, data at its guest offsets, raw data files, and what such
// images refuse.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "block/snapshot.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-job.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-job.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yjson.h"

namespace {

// Builds qcow2 images together with a separate data file in a scratch directory, then compares
// what guest reads return with the bytes found in the two files. Creation goes through named block
// nodes that are dropped again afterwards, while opening goes by file name, so the data file must
// be found through the name the image recorded or through an explicit option. Tests keep a model
// of the expected disk beside their writes, and a node or backend from one step is released before
// the next step attaches the same files.
class Qcow2DataFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-q2df-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }
    // Needs dir_, so it works only once SetUp has made the directory.
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    // Creates img over a new file node, with the data file node (made from
    // data when given) and extra creation options; the result and error.
    int create(const std::string &img, int64_t size, const std::string &data, YDict *extra,
               Error **errp)
    {
        EXPECT_EQ(bdrv_create_file(img.c_str(), 0, &error_abort), 0);
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        ydict_put_str(fo, "node-name", "img-file");
        ydict_put_str(fo, "filename", img.c_str());
        BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
        BlockDriverState *dbs = nullptr;
        // The dictionary in extra is taken over: it is extended here and released after the
        // creation, so a caller must not touch it again.
        YDict *co = extra ? extra : ydict_new();
        if (!data.empty()) {
            // A data file that exists is kept as it is, which lets the raw test hand over a disk
            // already filled with 0x3c.
            if (access(data.c_str(), F_OK) != 0) {
                EXPECT_EQ(bdrv_create_file(data.c_str(), 0, &error_abort), 0);
            }
            YDict *d = ydict_new();
            ydict_put_str(d, "driver", "file");
            ydict_put_str(d, "node-name", "data-file");
            ydict_put_str(d, "filename", data.c_str());
            dbs = bdrv_open(nullptr, d, BDRV_O_RDWR, &error_abort);
            // The option holds the node name, not the path. With an empty data path this is
            // skipped and a "data-file" value from the caller stays, as the "nosuch" row needs.
            ydict_put_str(co, "data-file", "data-file");
        }
        ydict_put_str(co, "driver", "qcow2");
        ydict_put_str(co, "file", "img-file");
        ydict_put_int(co, "size", size);
        int ret = bdrv_create(co, errp);
        ydict_unref(co);
        // Both references are dropped on success and failure alike, so the fixed node names are
        // free when a test calls this again.
        bdrv_unref(fbs);
        if (dbs) {
            bdrv_unref(dbs);
        }
        return ret;
    }

    // Takes over o, into which callers may have put data-file options first. The dotted keys
    // describe the file node inline, so no node has to exist beforehand. On failure the result is
    // null and errp holds the reason.
    BlockBackend *open(const std::string &img, YDict *o, Error **errp)
    {
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", img.c_str());
        return blk_new_open(nullptr, o, BDRV_O_RDWR | BDRV_O_RESIZE, errp);
    }
    off_t size_of(const std::string &f)
    {
        struct stat st;
        // A failed stat gives -1, so a missing file can't equal an expected size.
        return stat(f.c_str(), &st) == 0 ? st.st_size : -1;
    }
    BdrvCheckResult check(BlockBackend *blk)
    {
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        // Mode 0 asks for no repair, so the counters describe the image as the test left it.
        EXPECT_EQ(bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0), 0);
        return r;
    }
    char *dir_ = nullptr;
};

TEST_F(Qcow2DataFileTest, CreationChecksItsOptions)
{
    std::string base = path("base.qcow2");
    create_qcow2_image(base, 1 << 20);
    struct {
        const char *name;
        bool data;
        const char *key1, *val1;  // string options
        const char *key2, *val2;
        bool raw;
        const char *error;
    } cases[] = {
        {"raw without data file", false, nullptr, nullptr, nullptr, nullptr, true,
         "data-file-raw requires data-file"},
        {"raw with backing", true, "backing-file", "base.qcow2", nullptr, nullptr, true,
         "Backing file and data-file-raw cannot be used at the same time"},
        {"version 2", true, "version", "v2", nullptr, nullptr, false,
         "External data files are only supported with compatibility level 1.1 and above (use "
         "version=v3 or greater)"},
        {"unknown node", false, "data-file", "nosuch", nullptr, nullptr, false,
         "Cannot find device='' nor node-name='nosuch'"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        YDict *co = ydict_new();
        if (c.key1) {
            ydict_put_str(co, c.key1, c.val1);
        }
        if (c.raw) {
            ydict_put_bool(co, "data-file-raw", true);
        }
        std::string img = path("new.qcow2"), data = path("new.raw");
        // A row may leave files behind even though its creation fails; removing them makes each
        // row start from the same state.
        unlink(img.c_str());
        unlink(data.c_str());
        Error *err = nullptr;
        EXPECT_LT(create(img, 1 << 20, c.data ? data : "", co, &err), 0);
        ASSERT_NE(err, nullptr);
        // The whole message is compared, so a creation that fails for some other reason doesn't
        // pass.
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
    }
}

TEST_F(Qcow2DataFileTest, GuestDataLivesAtItsOffsetsInTheDataFile)
{
    const int64_t size = 8 << 20;
    std::string img = path("img.qcow2"), data = path("img.raw");
    ASSERT_EQ(create(img, size, data, nullptr, &error_abort), 0);
    std::string hdr = read_file_bytes(img);
    // Byte 79 is the lowest byte of the big-endian incompatible-features field that starts at 72,
    // so feature bit 2 shows up here as the value 4.
    EXPECT_EQ((uint8_t)hdr[79] & 4, 4);  // external data file
    EXPECT_NE(hdr.substr(0, 65536).find("img.raw"), std::string::npos);

    // The image names its data file: no option needed.
    BlockBackend *blk = open(img, ydict_new(), &error_abort);
    // The fixed seed repeats the same writes on every run.
    std::mt19937 rng(11);
    std::vector<uint8_t> model(size, 0);
    for (int k = 0; k < 40; k++) {
        // The offset is at most size - 70001 and the length at most 70000, so a write ends at size
        // - 1 at the latest and never passes the end of the disk.
        int64_t off = rng() % (size - 70000), len = 1 + rng() % 70000;
        // Fill values run from 1 to 40 and are never 0, so a non-zero byte in the model marks
        // written data for the cluster scan below.
        std::vector<uint8_t> d(len, (uint8_t)(k + 1));
        ASSERT_EQ(blk_pwrite(blk, off, len, d.data()), 0);
        memcpy(&model[off], d.data(), len);
    }
    // This clears exactly cluster 1, so the cluster scan skips it: what the data file holds there
    // after an unmapping zero write is left open.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 65536, 65536, BDRV_REQ_MAY_UNMAP), 0);
    memset(&model[65536], 0, 65536);
    std::vector<uint8_t> got(size);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == model);
    BdrvCheckResult r = check(blk);
    EXPECT_EQ(r.corruptions, 0);
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.check_errors, 0);
    // No snapshots, no compression, no shrinking with a data file.
    InternalSnapshotInfo sn;
    memset(&sn, 0, sizeof(sn));
    g_strlcpy(sn.name, "s", sizeof(sn.name));
    // The refused calls must also change nothing; the model is compared again after the reopen
    // below.
    EXPECT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), -ENOTSUP);
    EXPECT_EQ(blk_pwrite_compressed(blk, 0, 65536, got.data()), -ENOTSUP);
    Error *err = nullptr;
    EXPECT_LT(blk_truncate(blk, size / 2, false, PREALLOC_MODE_OFF, &err), 0);
    error_free(err);
    blk_unref(blk);

    // Written clusters lie at their guest offsets in the data file; the
    // image itself holds only metadata.
    std::string raw = read_file_bytes(data);
    ASSERT_GE(raw.size(), (size_t)(size - 70000));
    for (int64_t c = 0; c < size / 65536; c++) {
        bool any = false;
        for (int64_t i = c * 65536; i < (c + 1) * 65536; i++) {
            any |= model[i] != 0;
        }
        // Whole clusters are compared, so in a cluster written only in part the untouched bytes
        // must be zero in the data file too.
        if (any) {
            ASSERT_EQ(memcmp(raw.data() + c * 65536, &model[c * 65536], 65536), 0) << c;
        }
    }
    EXPECT_LT(size_of(img), 1 << 20);

    // The same through an explicit data file option, after growing.
    YDict *o = ydict_new();
    ydict_put_str(o, "data-file.driver", "file");
    ydict_put_str(o, "data-file.filename", data.c_str());
    blk = open(img, o, &error_abort);
    // Growing from 8 to 16 MiB must extend the data file itself, as the size check shows before
    // anything is written to the new half.
    ASSERT_EQ(blk_truncate(blk, 2 * size, false, PREALLOC_MODE_OFF, &error_abort), 0);
    EXPECT_EQ(size_of(data), 2 * size);
    std::vector<uint8_t> tail(4096, 0x5e), back(4096);
    // The last 4096 bytes of the grown disk, an area that didn't exist before the truncate.
    ASSERT_EQ(blk_pwrite(blk, 2 * size - 4096, 4096, tail.data()), 0);
    ASSERT_EQ(blk_pread(blk, 2 * size - 4096, 4096, back.data()), 0);
    EXPECT_EQ(back, tail);
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == model);
    blk_unref(blk);
}

TEST_F(Qcow2DataFileTest, RawDataFileShowsTheDiskAndKeepsWhatItHeld)
{
    const int64_t size = 4 << 20;
    std::string img = path("raw.qcow2"), data = path("raw.raw");
    // A raw disk that exists already becomes the image's data.
    std::string before(size, '\x3c');
    ASSERT_TRUE(g_file_set_contents(data.c_str(), before.data(), before.size(), nullptr));
    YDict *co = ydict_new();
    ydict_put_bool(co, "data-file-raw", true);
    ASSERT_EQ(create(img, size, data, co, &error_abort), 0);
    BlockBackend *blk = open(img, ydict_new(), &error_abort);
    std::vector<uint8_t> got(size);
    // Nothing has been written through the image yet, so these bytes can only come from the file
    // that existed before it.
    ASSERT_EQ(blk_pread(blk, 0, size, got.data()), 0);
    EXPECT_TRUE(got == std::vector<uint8_t>(size, 0x3c));
    std::vector<uint8_t> d(10000, 0x7a);
    // Bytes 12345 to 22344 lie inside cluster 0, so the part of that cluster in front of them must
    // keep its 0x3c.
    ASSERT_EQ(blk_pwrite(blk, 12345, d.size(), d.data()), 0);
    // The zeroes are looked for in the data file afterwards: with a raw data file it isn't enough
    // that the image reads as zero there.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 1 << 20, 65536, 0), 0);
    EXPECT_EQ(check(blk).corruptions, 0);
    blk_unref(blk);
    std::string raw = read_file_bytes(data);
    ASSERT_EQ(raw.size(), (size_t)size);
    EXPECT_TRUE(raw.substr(12345, 10000) == std::string(10000, '\x7a'));
    EXPECT_TRUE(raw.substr(1 << 20, 65536) == std::string(65536, '\0'));
    EXPECT_TRUE(raw.substr(0, 12345) == std::string(12345, '\x3c'));
}

TEST_F(Qcow2DataFileTest, ImagesNameOnlyDataFilesBesideThem)
{
    // Created with a data file elsewhere, the image records its path and
    // needs the option to open.
    std::string img = path("far.qcow2");
    // g_autofree releases only the string; the directory is removed by hand below, after its file,
    // since rmdir needs it empty.
    g_autofree char *other = g_dir_make_tmp("orvik-q2df-other-XXXXXX", nullptr);
    std::string data = std::string(other) + "/far.raw";
    ASSERT_EQ(create(img, 1 << 20, data, nullptr, &error_abort), 0);
    Error *err = nullptr;
    EXPECT_EQ(open(img, ydict_new(), &err), nullptr);
    ASSERT_NE(err, nullptr);
    // The message quotes the full path, which also proves that the image recorded it.
    EXPECT_EQ(std::string(error_get_pretty(err)),
              "The image names its data file '" + data +
                  "' outside its own directory; give it with the 'data-file' option");
    error_free(err);
    YDict *o = ydict_new();
    ydict_put_str(o, "data-file.driver", "file");
    ydict_put_str(o, "data-file.filename", data.c_str());
    BlockBackend *blk = open(img, o, &error_abort);
    std::vector<uint8_t> d(4096, 9), r(4096);
    ASSERT_EQ(blk_pwrite(blk, 8192, 4096, d.data()), 0);
    ASSERT_EQ(blk_pread(blk, 8192, 4096, r.data()), 0);
    EXPECT_EQ(r, d);
    blk_unref(blk);
    EXPECT_TRUE(read_file_bytes(data).substr(8192, 4096) == std::string(4096, '\x09'));
    unlink(data.c_str());
    rmdir(other);

    // Beside it, the name alone.
    std::string near = path("near.qcow2"), near_data = path("near.raw");
    ASSERT_EQ(create(near, 1 << 20, near_data, nullptr, &error_abort), 0);
    std::string hdr = read_file_bytes(near).substr(0, 65536);
    EXPECT_NE(hdr.find("near.raw"), std::string::npos);
    // Searching for the full path as well shows that the name was stored without its directory.
    EXPECT_EQ(hdr.find(near_data), std::string::npos);
}

TEST_F(Qcow2DataFileTest, MissingDataFileIsReported)
{
    std::string img = path("lost.qcow2"), data = path("lost.raw");
    ASSERT_EQ(create(img, 1 << 20, data, nullptr, &error_abort), 0);
    unlink(data.c_str());
    Error *err = nullptr;
    EXPECT_EQ(open(img, ydict_new(), &err), nullptr);
    ASSERT_NE(err, nullptr);
    // Only a fragment is matched; the full text is printed if it isn't found.
    EXPECT_NE(strstr(error_get_pretty(err), "Could not open"), nullptr) << error_get_pretty(err);
    error_free(err);
}

// Turns JSON into a typed record by running the generated visit function over the parsed object. T
// follows from the function passed in. Bad input aborts through error_abort, so the visit result
// isn't looked at. The caller owns the record and frees it with the matching yapi_free function.
template <typename T>
T *parse(bool (*visit)(Visitor *, const char *, T **, Error **), const std::string &json)
{
    YObject *obj = yobject_from_json(json.c_str(), &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    T *rec = nullptr;
    visit(v, nullptr, &rec, &error_abort);
    visit_free(v);
    yobject_unref(obj);
    return rec;
}

void add_node(const std::string &json)
{
    BlockdevOptions *o = parse(visit_type_BlockdevOptions, json);
    ymp_blockdev_add(o, &error_abort);
    yapi_free_BlockdevOptions(o);
}

TEST_F(Qcow2DataFileTest, CreatedThroughTheMachineProtocol)
{
    std::string img = path("m.qcow2"), data = path("m.raw");
    ASSERT_EQ(bdrv_create_file(img.c_str(), 0, &error_abort), 0);
    ASSERT_EQ(bdrv_create_file(data.c_str(), 0, &error_abort), 0);
    add_node("{\"driver\": \"file\", \"node-name\": \"m-file\", \"filename\": \"" + img + "\"}");
    add_node("{\"driver\": \"file\", \"node-name\": \"m-data\", \"filename\": \"" + data + "\"}");
    struct {
        const char *extra;
        const char *error;  // "" for none
    } cases[] = {
        {", \"data-file-raw\": true, \"version\": \"v2\"",
         "External data files are only supported with compatibility level 1.1 and above (use "
         "version=v3 or greater)"},
        {", \"data-file-raw\": true", ""},
    };
    // Both rows use the same two nodes, so the refused version 2 creation must leave them usable
    // for the one that succeeds.
    for (auto &c : cases) {
        SCOPED_TRACE(c.extra);
        BlockdevCreateOptions *co = parse(
            visit_type_BlockdevCreateOptions,
            std::string("{\"driver\": \"qcow2\", \"file\": \"m-file\", \"data-file\": \"m-data\", "
                        "\"size\": 2097152") +
                c.extra + "}");
        // Creation runs as a job: error_abort covers only starting it, while a failed creation
        // shows up in the job's own error text.
        ymp_blockdev_create("mk", co, &error_abort);
        yapi_free_BlockdevCreateOptions(co);
        std::string error;
        // The poll that sees the job concluded also fills in error. The job is dismissed only
        // after that, which frees the id "mk" for the next row.
        ASSERT_TRUE(test_poll_until(yavo_get_aio_context(),
                                    [&] { return job_status("mk", &error) == JOB_STATUS_CONCLUDED; }));
        ymp_job_dismiss("mk", &error_abort);
        EXPECT_EQ(error, c.error);
    }
    // The nodes go first, so that open() below attaches the image by file name and finds the data
    // file through the recorded name.
    ymp_blockdev_del("m-file", &error_abort);
    ymp_blockdev_del("m-data", &error_abort);
    // The raw data file is the disk.
    EXPECT_EQ(size_of(data), 2097152);
    BlockBackend *blk = open(img, ydict_new(), &error_abort);
    std::vector<uint8_t> d(3000, 0x61);
    ASSERT_EQ(blk_pwrite(blk, 70000, d.size(), d.data()), 0);
    blk_unref(blk);
    // Guest offset 70000 is byte 4464 of cluster 1 and must be found at the same offset in the
    // data file; 0x61 is 'a'.
    EXPECT_TRUE(read_file_bytes(data).substr(70000, 3000) == std::string(3000, 'a'));
}

}  // namespace
