// The names nodes show (filename, exact_filename, "json:" names rebuilt
// from options), backing files opened by the name their image records,
// and auto-read-only on a file that refuses writing.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/activation.h"
#include "block/block_test_helpers.h"
#include "block/filename.h"
#include "system/engine_test_util.h"

namespace {

// Builds small raw and qcow2 files in a scratch directory, opens block nodes over them from JSON
// options and compares the names, backing links and access modes that result. The fixture helpers
// make the files, open the nodes and put JSON text in a common form; the tests own the nodes they
// get back and drop them with bdrv_unref. Two of the tests also run the engine in batch mode and
// read its protocol output, to check that the same results reach a client. File names are joined
// to the scratch directory, so expected names are full paths while an image may record a relative
// one.
class NodeNamesTest : public ScratchImageTest
{
protected:
    NodeNamesTest() : ScratchImageTest("orvik-names-XXXXXX") {}

    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    // Sets the length with ftruncate and writes no data, so the contents read as zeros. A failed
    // ASSERT here returns from this helper only; the calling test goes on.
    void create_raw(const std::string &file, off_t size)
    {
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }

    // Records the backing name exactly as given, so a relative name stays relative in the image
    // header. With a null fmt no format is recorded.
    void create_qcow2_backed(const std::string &file, const char *backing, const char *fmt)
    {
        YDict *extra = ydict_new();
        ydict_put_str(extra, "backing-file", backing);
        if (fmt) {
            ydict_put_str(extra, "backing-fmt", fmt);
        }
        // 1 << 20 is 1048576, the same number the tests pass to create_raw for the backing files.
        create_qcow2_image(file, 1 << 20, extra);
    }

    // Opens a node from JSON options; null and *err set on failure.
    BlockDriverState *open_json(const std::string &json, std::string *err = nullptr)
    {
        YObject *obj = yobject_from_json(json.c_str(), &error_abort);
        // The extra reference keeps the dictionary alive when obj is released on the next line.
        // That one reference goes to bdrv_open, and this helper does not release it afterwards,
        // whether the open works or not.
        YDict *opts = yobject_ref(yobject_to_ydict(obj));
        yobject_unref(obj);
        Error *local_err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, opts, 0, &local_err);
        // Without an err argument a failed open is recorded as a test failure here, but the test
        // is not stopped, so callers must still check for null before using the node.
        if (!bs) {
            if (err) {
                *err = error_get_pretty(local_err);
            } else {
                ADD_FAILURE() << json << ": " << error_get_pretty(local_err);
            }
            error_free(local_err);
        }
        return bs;
    }

    // The JSON text of opts parsed and printed again, so that key order
    // does not matter when two are compared.
    static std::string canonical(const std::string &json)
    {
        // Takes plain JSON without the "json:" prefix, so callers strip those five characters
        // first. Invalid JSON ends in error_abort rather than in a failed comparison.
        YObject *o = yobject_from_json(json.c_str(), &error_abort);
        GString *s = yobject_to_json(o);
        std::string r(s->str, s->len);
        g_string_free(s, TRUE);
        yobject_unref(o);
        return r;
    }
};

// Each case opens a node and expects either an exact name, which filename must then repeat, or no
// exact name and a "json:" filename that holds the options.
TEST_F(NodeNamesTest, GraphsGiveTheirNames)
{
    std::string raw = path("disk.raw");
    create_raw(raw, 1 << 20);
    std::string base = path("base.raw");
    create_raw(base, 1 << 20);
    std::string top = path("top.qcow2");
    // The image records a bare base.raw, so its default backing file is found beside it and leaves
    // the name of the qcow2 node as the plain path of top.
    create_qcow2_backed(top, "base.raw", "raw");
    std::string file_opts = "{\"driver\": \"file\", \"filename\": \"" + raw + "\"}";
    std::string top_file = "{\"driver\": \"file\", \"filename\": \"" + top + "\"}";

    struct {
        std::string options;
        std::string exact;     // "" when the node has none
        std::string json;      // the options of a "json:" name, when no exact name
    } cases[] = {
        {file_opts, raw, ""},
        {"{\"driver\": \"raw\", \"file\": " + file_opts + "}", raw, ""},
        {"{\"driver\": \"qcow2\", \"file\": " + top_file + "}", top, ""},
        // A file name alone: the protocol prefix names the driver only.
        {"{\"driver\": \"file\", \"filename\": \"file:" + raw + "\"}", raw, ""},
        // A window of the file is not what the file name opens.
        {"{\"driver\": \"raw\", \"offset\": 512, \"file\": " + file_opts + "}", "",
         "{\"driver\": \"raw\", \"offset\": 512, \"file\": " + file_opts + "}"},
        {"{\"driver\": \"raw\", \"size\": 4096, \"file\": " + file_opts + "}", "",
         "{\"driver\": \"raw\", \"size\": 4096, \"file\": " + file_opts + "}"},
        // Options that change nothing the node presents stay out.
        {"{\"driver\": \"raw\", \"detect-zeroes\": \"on\", \"file\": " + file_opts + "}", raw, ""},
        {"{\"driver\": \"null-co\"}", "null-co://", ""},
        {"{\"driver\": \"null-co\", \"latency-ns\": 1}", "null-co://", ""},
        {"{\"driver\": \"null-aio\", \"filename\": \"null-aio://\"}", "null-aio://", ""},
        {"{\"driver\": \"null-co\", \"size\": 4096}", "",
         "{\"driver\": \"null-co\", \"size\": 4096}"},
        // The raw format over a protocol that is not a file keeps its name.
        {"{\"driver\": \"raw\", \"file\": {\"driver\": \"null-co\"}}", "null-co://", ""},
        // The image says which backing file it has: the name says nothing more.
        {"{\"driver\": \"qcow2\", \"file\": " + top_file + ", \"backing\": null}", "",
         "{\"driver\": \"qcow2\", \"backing\": null, \"file\": " + top_file + "}"},
    };
    // A case that fails to open was already reported by open_json, so the loop moves on and the
    // other cases still run.
    for (const auto &c : cases) {
        BlockDriverState *bs = open_json(c.options);
        if (!bs) {
            continue;
        }
        // exact_filename is wrapped in a std::string so that the text is compared and not the
        // address of the array.
        EXPECT_EQ(std::string(bs->exact_filename), c.exact) << c.options;
        if (!c.exact.empty()) {
            EXPECT_EQ(std::string(bs->filename), c.exact) << c.options;
        } else {
            std::string name = bs->filename;
            // This must be an ASSERT, because the next line cuts off the first five characters and
            // parses the rest as JSON.
            ASSERT_TRUE(g_str_has_prefix(name.c_str(), "json:")) << name;
            EXPECT_EQ(canonical(name.substr(5)), canonical(c.json)) << c.options;
            // The name opens the same node tree again.
            Error *err = nullptr;
            // Opens from the name alone, with no options. The comparison below is on the raw text,
            // not the canonical form, so the second node must print its options in the same order
            // too.
            BlockDriverState *again = bdrv_open(bs->filename, nullptr, 0, &err);
            ASSERT_NE(again, nullptr) << name << ": " << error_get_pretty(err);
            EXPECT_STREQ(again->filename, bs->filename);
            bdrv_unref(again);
        }
        bdrv_unref(bs);
    }
}

// A protocol whose "label" option is part of what the node presents, so
// that its name can be made as long as a test needs.
int label_open(BlockDriverState *, YDict *options, int, Error **)
{
    // The option is taken out of the dictionary once handled. The label is still expected in
    // full_open_options, which the test below reads.
    ydict_del(options, "label");
    return 0;
}

// There is no storage behind the node, so the length is a constant.
int64_t label_getlength(BlockDriverState *) { return 512; }

// The list ends with a null pointer. Naming "label" here is what makes it part of the generated
// name.
const char *const label_strong_opts[] = {"label", nullptr};

// No filename callback is set, so nothing in this driver supplies an exact name and its nodes are
// shown by their options.
const BlockNodeDriver label_driver = {
    .format_name = "test-label",
    .strong_runtime_opts = label_strong_opts,
    .bdrv_open = label_open,
    .bdrv_close = [](BlockDriverState *) {},
    .bdrv_co_getlength = label_getlength,
};

// Checks both sides of the limit: the longest name that still fits in the filename array, the
// first that does not, and one far beyond it.
TEST_F(NodeNamesTest, JsonNamesThatDoNotFitAreCut)
{
    // The driver has to be registered before the first open that asks for "test-label". It is a
    // static object, so it outlives the nodes made here.
    bdrv_register(&label_driver);
    // sizeof does not evaluate its operand, so the null pointer is never followed. The size
    // includes the byte for the terminating zero.
    const size_t room = sizeof(((BlockDriverState *)nullptr)->filename);
    // The JSON text around the label: {"driver": "test-label", "label": "..."}.
    const size_t frame = strlen("json:{\"driver\": \"test-label\", \"label\": \"\"}");
    // The frame is 42 characters. A label of room - 43 gives a name of room - 1, which fills the
    // array together with its terminator; room - 42 is one character too many, and room + 100
    // overflows by much more.
    for (size_t len : {room - 1 - frame, room - frame, room + 100}) {
        std::string label(len, 'x');
        BlockDriverState *bs =
            open_json("{\"driver\": \"test-label\", \"label\": \"" + label + "\"}");
        // Stops the test at the first label that fails to open, as the lines below read the node.
        ASSERT_NE(bs, nullptr);
        std::string name = bs->filename;
        ASSERT_TRUE(g_str_has_prefix(name.c_str(), "json:{")) << len;
        // Only the first length passes: room - 1 - frame + frame is room - 1, less than room. The
        // second gives exactly room and counts as cut.
        if (len + frame < room) {
            // It just fits: whole, and it opens the node again.
            EXPECT_EQ(name.size(), len + frame);
            EXPECT_EQ(name.find("..."), std::string::npos);
        } else {
            // Cut: the last bytes say so; the options keep everything.
            EXPECT_EQ(name.size(), room - 1) << len;
            // The dots take the place of the last three characters that would fit, so a cut name
            // still has the full length of room - 1.
            EXPECT_EQ(name.substr(name.size() - 3), "...") << len;
            // Only the display name is cut. The whole label can still be read from the options,
            // even when it is longer than the filename array.
            EXPECT_EQ(std::string(ydict_get_str(bs->full_open_options, "label")), label);
        }
        bdrv_unref(bs);
    }
}

// Follows one image through the ways its backing file can be chosen: the recorded relative name, a
// recorded "json:" name, another node by reference, and options that replace the record.
TEST_F(NodeNamesTest, BackingFilesOpenByTheNameTheImageRecords)
{
    std::string base = path("base.raw");
    create_raw(base, 1 << 20);
    std::string top = path("top.qcow2");
    create_qcow2_backed(top, "base.raw", "raw");
    std::string top_file = "{\"driver\": \"file\", \"filename\": \"" + top + "\"}";

    // Implicit: relative to the image, in the recorded format; the name
    // of the top stays its file's.
    BlockDriverState *bs = open_json("{\"driver\": \"qcow2\", \"file\": " + top_file + "}");
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(bs->backing, nullptr);
    // The driver is raw because the image records that format; the options passed in name no
    // backing format.
    EXPECT_STREQ(bs->backing->bs->drv->format_name, "raw");
    EXPECT_EQ(std::string(bs->backing->bs->filename), base);
    // Two forms are kept: auto_backing_file has the full path that was opened, while backing_file
    // on the next line keeps the text stored in the image.
    EXPECT_EQ(std::string(bs->auto_backing_file), base);
    EXPECT_STREQ(bs->backing_file, "base.raw");
    EXPECT_FALSE(bdrv_backing_overridden(bs));
    EXPECT_EQ(std::string(bs->filename), top);
    // Freed by g_autofree at the end of the test. The full name is the recorded one joined to the
    // directory of the image.
    g_autofree char *full = bdrv_get_full_backing_filename(bs, &error_abort);
    EXPECT_EQ(std::string(full), base);
    g_autofree char *dirname = bdrv_dirname(bs, &error_abort);
    // The directory ends in a slash, so a relative name can be appended to it directly.
    EXPECT_EQ(std::string(dirname), std::string(dir_) + "/");
    // Found by the recorded name, by its full form, and by ./ forms.
    for (std::string name : {std::string("base.raw"), base, std::string("./base.raw"),
                             std::string(dir_) + "/./base.raw"}) {
        // The results are compared as pointers: each spelling must lead to the very node already
        // attached.
        EXPECT_EQ(bdrv_find_backing_image(bs, name.c_str()), bs->backing->bs) << name;
    }
    // A name that matches nothing in the chain gives null.
    EXPECT_EQ(bdrv_find_backing_image(bs, "other.raw"), nullptr);
    bdrv_unref(bs);

    // Recorded as ./base.raw, found as base.raw: both are the same file.
    std::string top2 = path("top2.qcow2");
    create_qcow2_backed(top2, "./base.raw", "raw");
    bs = open_json("{\"driver\": \"qcow2\", \"file\": {\"driver\": \"file\", \"filename\": \"" +
                   top2 + "\"}}");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_find_backing_image(bs, "base.raw"), bs->backing->bs);
    EXPECT_EQ(bdrv_find_backing_image(bs, base.c_str()), bs->backing->bs);
    bdrv_unref(bs);

    // A recorded "json:" name carries the backing file's options.
    std::string top3 = path("top3.qcow2");
    std::string json_name = "json:{\"driver\": \"raw\", \"file\": {\"driver\": \"file\", "
                            "\"filename\": \"" + base + "\"}}";
    // No format is recorded, since the "json:" text names the driver itself.
    create_qcow2_backed(top3, json_name.c_str(), nullptr);
    bs = open_json("{\"driver\": \"qcow2\", \"file\": {\"driver\": \"file\", \"filename\": \"" +
                   top3 + "\"}}");
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing->bs->drv->format_name, "raw");
    // The name is the plain path again and not the recorded JSON, because raw over a whole file
    // has an exact name.
    EXPECT_EQ(std::string(bs->backing->bs->filename), base);
    EXPECT_FALSE(bdrv_backing_overridden(bs));
    EXPECT_EQ(std::string(bs->filename), top3);
    bdrv_unref(bs);

    // A node whose name is only its options has no directory.
    bs = open_json("{\"driver\": \"null-co\", \"size\": 4096}");
    // The chosen size keeps this node from having an exact name, which leaves no path to take a
    // directory from.
    ASSERT_NE(bs, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_dirname(bs, &err), nullptr);
    EXPECT_STREQ(err ? error_get_pretty(err) : "", "Cannot generate a base directory for null-co nodes");
    error_free(err);
    bdrv_unref(bs);

    // Another node given as the backing file: the name has to say so.
    std::string other = path("other.raw");
    create_raw(other, 1 << 20);
    // The node-name is what the next open refers to. The test keeps its own reference to this node
    // and gives it up separately below.
    BlockDriverState *ob = open_json("{\"driver\": \"raw\", \"node-name\": \"other\", \"file\": "
                                     "{\"driver\": \"file\", \"filename\": \"" + other + "\"}}");
    ASSERT_NE(ob, nullptr);
    bs = open_json("{\"driver\": \"qcow2\", \"backing\": \"other\", \"file\": " + top_file + "}");
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(bs->backing, nullptr);
    // The same node is attached, rather than the file being opened a second time.
    EXPECT_EQ(bs->backing->bs, ob);
    EXPECT_TRUE(bdrv_backing_overridden(bs));
    EXPECT_TRUE(g_str_has_prefix(bs->filename, "json:")) << bs->filename;
    // The reference is written out as the options of the other node, so the name needs no node
    // called "other" to exist. Its node-name is left out.
    EXPECT_EQ(canonical(bs->filename + 5),
              canonical("{\"driver\": \"qcow2\", \"file\": " + top_file +
                        ", \"backing\": {\"driver\": \"raw\", \"file\": {\"driver\": \"file\", "
                        "\"filename\": \"" + other + "\"}}}"));
    // Overridden: only the backing node's own name finds it.
    EXPECT_EQ(bdrv_find_backing_image(bs, other.c_str()), ob);
    // The recorded name no longer counts, even though the image header still holds it and the file
    // exists.
    EXPECT_EQ(bdrv_find_backing_image(bs, "base.raw"), nullptr);
    bdrv_unref(bs);
    // Ends the test's own reference, so from here on there is no open node named "other".
    bdrv_unref(ob);

    // A reference takes no options beside it.
    std::string msg;
    // The node "other" is already gone, yet the expected message is about the extra option, so
    // that check comes before the lookup by name.
    EXPECT_EQ(open_json("{\"driver\": \"qcow2\", \"backing\": \"other\", \"backing.driver\": "
                        "\"raw\", \"file\": " + top_file + "}",
                        &msg),
              nullptr);
    EXPECT_EQ(msg, "Could not open backing file: Cannot reference an existing block device with "
                   "additional options or a new filename");
    // Reuses msg, which open_json overwrites on failure. With no extra options the lookup is
    // reached, and it reports the unknown name.
    EXPECT_EQ(open_json("{\"driver\": \"qcow2\", \"backing\": \"nosuchnode\", \"file\": " +
                            top_file + "}",
                        &msg),
              nullptr);
    EXPECT_EQ(msg, "Could not open backing file: Cannot find device='' nor node-name='nosuchnode'");

    // A backing file given by options replaces the recorded one.
    bs = open_json("{\"driver\": \"qcow2\", \"file\": " + top_file +
                   ", \"backing\": {\"driver\": \"raw\", \"file\": {\"driver\": \"file\", "
                   "\"filename\": \"" + other + "\"}}}");
    ASSERT_NE(bs, nullptr);
    // base.raw is still there and still recorded, so getting other.raw here shows that the options
    // won.
    EXPECT_EQ(std::string(bs->backing->bs->filename), other);
    EXPECT_TRUE(bdrv_backing_overridden(bs));
    bdrv_unref(bs);
}

// The names must come out the same after the image is given up and taken back while its node stays
// open.
TEST_F(NodeNamesTest, NamesSurviveHandingTheImageOver)
{
    std::string base = path("base.raw");
    create_raw(base, 1 << 20);
    std::string top = path("top.qcow2");
    create_qcow2_backed(top, "base.raw", "raw");
    BlockDriverState *bs = open_json("{\"driver\": \"qcow2\", \"file\": {\"driver\": "
                                     "\"file\", \"filename\": \"" + top + "\"}}");
    ASSERT_NE(bs, nullptr);
    // Another process owns the image for a while; taken back, the image
    // header is read again and names the same backing file.
    ASSERT_EQ(bdrv_inactivate_all(), 0);
    // Activation needs the inactivation before it to have succeeded, hence the ASSERT on both.
    ASSERT_EQ(bdrv_activate_all(&error_abort), 0);
    EXPECT_STREQ(bs->backing_file, "base.raw");
    EXPECT_EQ(std::string(bs->auto_backing_file), base);
    // A backing link that was implicit before must not look like an override after the header is
    // read again, or the name would turn into a "json:" one.
    EXPECT_FALSE(bdrv_backing_overridden(bs));
    // Works the name out again, so the next check does not just see the text left from the first
    // open.
    bdrv_refresh_filename(bs);
    EXPECT_EQ(std::string(bs->filename), top);
    EXPECT_EQ(bdrv_find_backing_image(bs, "base.raw"), bs->backing->bs);
    bdrv_unref(bs);
}

// Expects the failure of the whole open when the backing file is missing, with a message that
// gives the full path that was tried.
TEST_F(NodeNamesTest, MissingOrUnusableBackingFilesAreNamed)
{
    // A relative name is joined to the image directory as text, so "sub/../" stays in the message;
    // an absolute name is used as it is.
    struct {
        const char *recorded, *fmt;
        std::string error;
    } cases[] = {
        {"missing.raw", "raw",
         "Could not open backing file: Could not open '" + path("missing.raw") +
             "': No such file or directory"},
        {"sub/../missing.qcow2", nullptr,
         "Could not open backing file: Could not open '" + path("sub/../missing.qcow2") +
             "': No such file or directory"},
        {"/nonexistent-orvik/base.raw", "raw",
         "Could not open backing file: Could not open '/nonexistent-orvik/base.raw': No such "
         "file or directory"},
    };
    std::string top = path("top.qcow2");
    for (const auto &c : cases) {
        // The image is made anew under the same path in each round, and removed at the end of the
        // round.
        create_qcow2_backed(top, c.recorded, c.fmt);
        std::string err;
        BlockDriverState *bs = open_json("{\"driver\": \"qcow2\", \"file\": {\"driver\": \"file\", "
                                         "\"filename\": \"" + top + "\"}}",
                                         &err);
        EXPECT_EQ(bs, nullptr);
        EXPECT_EQ(err, c.error) << c.recorded;
        // Reached with a node only when the check above has failed; the node is released so that
        // it does not hold the file in the next round.
        if (bs) {
            bdrv_unref(bs);
        }
        unlink(top.c_str());
    }
    // The image opens without its backing file when asked to.
    create_qcow2_backed(top, "missing.raw", "raw");
    // The %s stands without quotes in the template, as the path is put in as a complete JSON
    // string.
    YDict *o = ydict_from_jsonf_nofail(
        "{'driver': 'qcow2', 'file': {'driver': 'file', 'filename': %s}}", top.c_str());
    // The flag skips the missing file, so there is no backing node, but the recorded name can
    // still be read from backing_file.
    BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_NO_BACKING, &error_abort);
    EXPECT_EQ(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing_file, "missing.raw");
    bdrv_unref(bs);
}

// A file that no one, root included, may open for writing while it lives.
class ImmutableFile
{
public:
    // Reads the current flags first and adds one bit, so the other attributes of the file are
    // kept. Setting it needs a file system with this attribute and the matching privilege; if
    // either is lacking, ok_ stays false and the caller can skip.
    explicit ImmutableFile(const std::string &path) : path_(path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    // An immutable file cannot be deleted, so the flag must be cleared before the scratch
    // directory can be removed. The object is a local of the test body, so this runs before the
    // fixture is torn down, also when the test skips.
    ~ImmutableFile()
    {
        if (!ok_) {
            return;
        }
        // Opening for reading is enough for the ioctl, and still works while the file refuses
        // writers.
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

// Covers who may ask for the fallback: the option on the node, the open flag, the option on a
// format above the file, and a drive's default.
TEST_F(NodeNamesTest, AutoReadOnlyFallsBackWhenWritingIsRefused)
{
    std::string raw = path("ro.raw");
    create_raw(raw, 1 << 20);
    // The file must already have its size, since it cannot be changed once it is immutable.
    ImmutableFile imm(raw);
    if (!imm.ok()) {
        GTEST_SKIP() << "the file system cannot make a file immutable here";
    }
    // Asks the system directly whether writing is refused, as the cases below mean nothing if it
    // is not.
    int probe = open(raw.c_str(), O_RDWR | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "an immutable file still opens for writing here";
    }
    // Saved at once, before a later call can change errno. The expected messages are built from it
    // instead of from a fixed error code.
    int refused = errno;

    struct {
        const char *json;
        int flags;
        // read_only is only looked at when opens is true.
        bool opens, read_only;
    } cases[] = {
        {"{'driver': 'file', 'filename': %s}", BDRV_O_RDWR, false, false},
        {"{'driver': 'file', 'filename': %s, 'auto-read-only': false}", BDRV_O_RDWR, false, false},
        {"{'driver': 'file', 'filename': %s, 'auto-read-only': true}", BDRV_O_RDWR, true, true},
        {"{'driver': 'file', 'filename': %s}", BDRV_O_RDWR | BDRV_O_AUTO_RDONLY, true, true},
        {"{'driver': 'file', 'filename': %s, 'read-only': true}", BDRV_O_RDWR, true, true},
        // A node that copies what it reads into itself must be writable.
        {"{'driver': 'file', 'filename': %s, 'auto-read-only': true}",
         BDRV_O_RDWR | BDRV_O_COPY_ON_READ, false, false},
        // A format over the file falls back with it, named or probed.
        {"{'driver': 'raw', 'auto-read-only': true, 'file': {'driver': 'file', 'filename': %s}}",
         BDRV_O_RDWR, true, true},
        {"{'filename': %s, 'auto-read-only': true}", BDRV_O_RDWR, true, true},
        {"{'driver': 'raw', 'file': {'driver': 'file', 'filename': %s}}", BDRV_O_RDWR, false,
         false},
    };
    for (const auto &c : cases) {
        YDict *o = ydict_from_jsonf_nofail(c.json, raw.c_str());
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, o, c.flags, &err);
        EXPECT_EQ(bs != nullptr, c.opens) << c.json;
        if (!bs) {
            // The message names the file itself, also for the case where a raw node sits on top of
            // it.
            EXPECT_EQ(std::string(error_get_pretty(err)),
                      "Could not open '" + raw + "': " + g_strerror(refused))
                << c.json;
            error_free(err);
            continue;
        }
        // The outcome is kept in three places, the read_only field, the open flags and the
        // "read-only" option, and they have to agree after a fallback.
        EXPECT_EQ(bs->read_only, c.read_only) << c.json;
        EXPECT_EQ((bs->open_flags & BDRV_O_RDWR) == 0, c.read_only) << c.json;
        EXPECT_EQ(ydict_get_bool(bs->options, "read-only"), c.read_only) << c.json;
        uint8_t buf[512];
        // A node that fell back must still serve reads; 0 means success here, not a byte count.
        EXPECT_EQ(bdrv_pread(bs, 0, sizeof(buf), buf), 0);
        bdrv_unref(bs);
    }

    // A drive falls back by default; asked not to, it reports the refusal.
    std::string input = "{\"execute\": \"ymp_capabilities\"}\n"
                        "{\"execute\": \"query-block\"}\n"
                        "{\"execute\": \"quit\"}\n";
    // Starts as a failure value, so a run that never sets it is not taken for a clean exit.
    int status = -1;
    std::string out = engine_run_batch({"-machine", "none", "-nodefaults", "-nic", "none", "-S",
                                        "-ymp", "stdio", "-drive",
                                        "if=none,id=d0,format=raw,file=" + raw},
                                       input, &status);
    EXPECT_EQ(status, 0) << out;
    // One "ro": true must be present and no "ro": false, so no drive in the reply is shown as
    // writable.
    EXPECT_NE(out.find("\"ro\": true"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"ro\": false"), std::string::npos) << out;
    out = engine_run_batch({"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp",
                            "stdio", "-drive",
                            "if=none,id=d0,format=raw,auto-read-only=off,file=" + raw},
                           input, &status);
    // With the fallback turned off the drive cannot be opened, so the engine ends with an error
    // instead of answering the queries.
    EXPECT_NE(status, 0);
}

// Switches the flag on and off again on an open node, using a new options dictionary for each
// reopen.
TEST_F(NodeNamesTest, ReopenSetsAutoReadOnly)
{
    std::string raw = path("rw.raw");
    create_raw(raw, 1 << 20);
    YDict *o = ydict_from_jsonf_nofail("{'driver': 'file', 'filename': %s}", raw.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    EXPECT_FALSE(bs->open_flags & BDRV_O_AUTO_RDONLY);
    for (bool on : {true, false}) {
        YDict *r = ydict_new();
        ydict_put_bool(r, "auto-read-only", on);
        ASSERT_EQ(bdrv_reopen(bs, r, true, &error_abort), 0);
        EXPECT_EQ((bs->open_flags & BDRV_O_AUTO_RDONLY) != 0, on);
        // This file can be written, so allowing a fallback must not by itself make the node
        // read-only.
        EXPECT_FALSE(bs->read_only);
    }
    bdrv_unref(bs);
}

// The names through the machine protocol, as management tools read them.
TEST_F(NodeNamesTest, QueriesShowTheNames)
{
    std::string base = path("base.raw");
    create_raw(base, 1 << 20);
    std::string top = path("top.qcow2");
    create_qcow2_backed(top, "base.raw", "raw");
    std::string missing = path("lost.qcow2");
    create_qcow2_backed(missing, "gone.raw", "raw");
    // Six commands: the handshake, three blockdev-add, the query and quit. The third add is meant
    // to fail because gone.raw does not exist.
    std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"qcow2\", \"node-name\": "
        "\"top\", \"file\": {\"driver\": \"file\", \"filename\": \"" + top + "\"}}}\n"
        "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"raw\", \"node-name\": "
        "\"win\", \"offset\": 4096, \"file\": {\"driver\": \"file\", \"filename\": \"" + base +
        "\"}}}\n"
        "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"qcow2\", \"node-name\": "
        "\"lost\", \"file\": {\"driver\": \"file\", \"filename\": \"" + missing + "\"}}}\n"
        "{\"execute\": \"query-named-block-nodes\", \"arguments\": {\"flat\": true}}\n"
        "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out = engine_run_batch(
        {"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio"}, input, &status);
    // A command that fails is reported in its own reply and does not change the exit status.
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines = engine_responses(out);
    // The replies are picked by position below, so the count must be right first: index 3 is the
    // failed add and index 4 is the query.
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_NE(lines[3].find("Could not open backing file: Could not open '" + path("gone.raw") +
                            "': No such file or directory"),
              std::string::npos)
        << lines[3];
    // The list and the dictionaries read from it belong to resp, which is why it is released only
    // after the loop.
    YObject *resp = yobject_from_json(lines[4].c_str(), &error_abort);
    YList *nodes = ydict_get_ylist(yobject_to_ydict(resp), "return");
    ASSERT_NE(nodes, nullptr) << lines[4];
    // Counts the two nodes looked for, so that a reply without them fails instead of passing with
    // nothing checked. Other nodes in the list, such as the files below them, are passed over.
    int seen = 0;
    for (const YListEntry *e = ylist_first(nodes); e; e = ylist_next(e)) {
        YDict *n = yobject_to_ydict(ylist_entry_obj(e));
        std::string name = ydict_get_str(n, "node-name");
        std::string file = ydict_get_str(n, "file");
        YDict *image = ydict_get_ydict(n, "image");
        if (name == "top") {
            seen++;
            EXPECT_EQ(file, top);
            // The node's own entry shows the opened path, while backing-filename in the image part
            // shows the recorded base.raw.
            EXPECT_EQ(std::string(ydict_get_str(n, "backing_file")), base);
            EXPECT_EQ(std::string(ydict_get_str(image, "filename")), top);
            EXPECT_STREQ(ydict_get_str(image, "backing-filename"), "base.raw");
            EXPECT_EQ(std::string(ydict_get_str(image, "full-backing-filename")), base);
        } else if (name == "win") {
            seen++;
            EXPECT_TRUE(g_str_has_prefix(file.c_str(), "json:{")) << file;
            // The offset makes this a window of the file, so the name lists the options; the
            // node-name given in the command is not among them.
            EXPECT_EQ(canonical(file.substr(5)),
                      canonical("{\"driver\": \"raw\", \"offset\": 4096, \"file\": {\"driver\": "
                                "\"file\", \"filename\": \"" + base + "\"}}"));
        }
    }
    EXPECT_EQ(seen, 2) << lines[4];
    yobject_unref(resp);
}

}  // namespace
