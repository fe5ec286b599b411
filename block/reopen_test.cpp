// Reopening nodes with new options as users do it: "blockdev-reopen" on an
// auxiliary engine (driver options of qcow2, raw and file nodes, child
// links, the refusals and all-or-nothing lists), and the reopen queue
// called directly for what the machine protocol cannot show.
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/qcow2.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/block-ydict.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

#include "system/engine_test_util.h"

namespace {

// The success answer is kept without its outer closing brace, 13 characters in all, so a test
// compares only the start of a reply, as in substr(0, 13), and whatever follows inside the object
// does not matter. Where a whole reply is compared, the brace is added.
const char *const kOk = R"({"return": {})";

// This text includes both closing braces, so it can be compared with a whole reply or with its
// start. desc goes in unescaped and must therefore hold no double quotes or backslashes; the
// messages used here quote names with single quotes.
std::string err(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + "\"}}";
}

// The argument is what stands between the list brackets: node objects separated by commas. An
// empty string gives the valid empty list [].
std::string reopen_req(const std::string &nodes)
{
    return R"({"execute": "blockdev-reopen", "arguments": {"options": [)" + nodes + "]}}";
}

// The inner quotes keep a command with spaces, such as read -P 0x02 0 512, together as one monitor
// argument, so cmd itself must not contain double quotes. The tests search the returned text for
// the report or the error they expect.
std::string hmp_io(const std::string &node, const std::string &cmd)
{
    return engine_hmp_request("yavo-io " + node + " \"" + cmd + "\"");
}

// gtest builds a new fixture object for each test, so images of one test are not seen by the next,
// and file names such as a.raw can be used again.
class ReopenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before each test, so in one process both initialisers are called again for
        // every later test.
        test_main_ctx();
        bdrv_init();
        // GLib replaces the six X characters to make a unique directory and returns its name as an
        // allocated string.
        dir_ = g_dir_make_tmp("orvik-reopen-XXXXXX", nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    // This only builds the name; the file comes into being when make_raw, create_qcow2_image or
    // bdrv_create_file is called with it.
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    // A raw file of SIZE bytes whose 512-byte block k holds the byte k + 1.
    void make_raw(const std::string &file, int size)
    {
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        // The ASSERT macros of gtest return from the current function, which is why this helper is
        // void. A failure here ends make_raw, not the calling test.
        ASSERT_GE(fd, 0);
        std::string data(size, '\0');
        for (int i = 0; i < size; i++) {
            // Byte 511 still gives 1 and byte 512 gives 2. Block 255 gives 256, which the cast
            // cuts to 0, so the pattern repeats every 128 KiB; the tests look only at the first
            // few blocks, where each value is unique.
            data[i] = (char)(i / 512 + 1);
        }
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
    }

    // SetUp fills this in before path() can be used, and TearDown hands it on for removal.
    char *dir_ = nullptr;
};

// One engine serves the whole test, so each accepted reopen is the starting point of the next
// request. Cases can't be reordered freely.
TEST_F(ReopenTest, DriverOptionsChangeOrAreRefusedThroughTheMonitor)
{
    std::string q = path("a.qcow2"), v2 = path("v2.qcow2"), r = path("r.raw");
    create_qcow2_image(q, 8 << 20);
    // The old format version is what makes lazy-refcounts and discard-no-unref refusable on v2d,
    // while the same options are accepted on qd.
    YDict *v2opts = ydict_new();
    ydict_put_str(v2opts, "version", "v2");
    create_qcow2_image(v2, 1 << 20, v2opts);
    make_raw(r, 1 << 20);
    // Some images are open twice: rf and lf are two file nodes on the raw file, and the v2 image
    // is under both v2d and the drive's node dd. lf is given locking=off explicitly, because one
    // case leaves that option out of the reopen and expects a refusal to reset it.
    EngineProcess e(std::vector<std::string>{
        "-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio",
        "-blockdev", "driver=file,node-name=qf,filename=" + q,
        "-blockdev", "driver=qcow2,node-name=qd,file=qf,l2-cache-size=262144",
        "-blockdev", "driver=file,node-name=v2f,filename=" + v2,
        "-blockdev", "driver=qcow2,node-name=v2d,file=v2f",
        "-blockdev", "driver=file,node-name=rf,filename=" + r,
        "-blockdev", "driver=raw,node-name=rd,file=rf,offset=512",
        "-blockdev", "driver=file,node-name=lf,locking=off,filename=" + r,
        "-drive", "if=none,id=drive0,format=qcow2,node-name=dd,file=" + v2});
    // The protocol handshake has to be done before the first command is sent.
    e.negotiate();
    // These four prefixes leave their JSON object open. A case appends further options and the
    // closing brace, or the brace alone to ask for defaults. The mandatory parts stand here
    // because a reopen states the node's options anew rather than adding to the old ones.
    const std::string qd = R"({"driver": "qcow2", "node-name": "qd", "file": "qf")";
    const std::string v2d = R"({"driver": "qcow2", "node-name": "v2d", "file": "v2f")";
    const std::string rd = R"({"driver": "raw", "node-name": "rd", "file": "rf")";
    const std::string qf = R"({"driver": "file", "node-name": "qf", "filename": ")" + q + "\"";
    // nodes is the inside of the options list and answer is the expected start of the reply. One
    // case lists qd twice, first with valid overlap options and then with a clean interval that is
    // refused, so the whole list is expected to fail with the second entry's message.
    struct {
        std::string nodes;
        std::string answer;
    } cases[] = {
        // Runtime options of qcow2 change in place; left out, they go back
        // to their defaults.
        {qd + R"(, "l2-cache-size": 1048576})", kOk},
        {qd + R"(, "cache-size": 1048576})", kOk},
        {qd + R"(, "refcount-cache-size": 524288, "l2-cache-entry-size": 4096})", kOk},
        {qd + R"(, "lazy-refcounts": true})", kOk},
        {qd + R"(, "cache-clean-interval": 0})", kOk},
        {qd + R"(, "overlap-check": "all"})", kOk},
        {qd + R"(, "overlap-check": {"template": "none", "refcount-block": true}})", kOk},
        {qd + R"(, "pass-discard-request": true, "pass-discard-other": true})", kOk},
        {qd + R"(, "discard-no-unref": true})", kOk},
        {qd + "}", kOk},
        // The qcow2 refusals.
        {qd + R"(, "cache-size": 262144, "l2-cache-size": 65536, "refcount-cache-size": 65536})",
         err("cache-size, l2-cache-size and refcount-cache-size may not be set at the same time")},
        // (The L2 cache of an 8 MiB image is one cluster at most.)
        {qd + R"(, "cache-size": 32768, "l2-cache-size": 131072})",
         err("l2-cache-size may not exceed cache-size")},
        {qd + R"(, "cache-size": 65536, "refcount-cache-size": 131072})",
         err("refcount-cache-size may not exceed cache-size")},
        {qd + R"(, "l2-cache-entry-size": 1000})",
         err("L2 cache entry size must be a power of two between 512 and the cluster size (65536)")},
        {qd + R"(, "cache-clean-interval": 600})", err("cache-clean-interval not supported on this host")},
        {qd + R"(, "overlap-check": {"template": "all", "main-header": false}}, )" + qd +
             R"(, "cache-clean-interval": 1})",
         err("cache-clean-interval not supported on this host")},
        {v2d + R"(, "lazy-refcounts": true})",
         err("Lazy refcounts require a qcow2 image with at least yavo 1.1 compatibility level")},
        {v2d + R"(, "discard-no-unref": true})",
         err("discard-no-unref is only supported since qcow2 version 3")},
        // What no driver changes.
        {R"({"driver": "raw", "node-name": "qd", "file": "qf"})", err("Cannot change the option 'driver'")},
        {qf + R"(, "locking": "off"})", err("Cannot change the option 'locking'")},
        {qf + R"(, "aio": "native"})", err("Cannot change the option 'aio'")},
        {R"({"driver": "file", "node-name": "lf", "filename": ")" + r + "\"}",
         err("Option 'locking' cannot be reset to its default value")},
        {R"({"driver": "file", "node-name": "lf", "locking": "off", "filename": ")" + r + "\"}", kOk},
        // The drive's backend writes to its node.
        {R"({"driver": "qcow2", "node-name": "dd", "read-only": true, "file": {"driver": "file", "filename": ")" +
             v2 + "\"}}",
         err("Read-only block node 'dd' cannot support read-write users")},
        {R"({"driver": "qcow2", "node-name": "dd", "file": {"driver": "file", "filename": ")" + v2 + "\"}}",
         kOk},
        {R"({"driver": "file", "node-name": "qf", "filename": ")" + r + "\"}",
         err("Cannot change the option 'filename'")},
        {R"({"driver": "qcow2", "node-name": "nosuch", "file": "qf"})",
         err("Failed to find node with node-name='nosuch'")},
        {R"({"driver": "qcow2", "file": "qf"})", err("node-name not specified")},
        {qd + R"(, "active": false})", err("Cannot change the option 'active'")},
        // An empty list changes nothing.
        {"", kOk},
        // The raw window.
        {rd + R"(, "offset": 2000000})",
         err("Offset (2000000) cannot be greater than size of the containing file (1048576)")},
        {rd + R"(, "size": 1000})", err("Specified size is not multiple of 512")},
        {rd + R"(, "offset": 512, "size": 1048576})",
         err("The sum of offset (512) and size (1048576) has to be smaller or equal to the  actual "
             "size of the containing file (1048576)")},
    };
    for (auto &c : cases) {
        // The reply is cut to the length of the expected answer, so trailing text is ignored.
        // EXPECT lets the remaining cases run after a mismatch, and the printed nodes tell which
        // case it was.
        std::string got = e.request(reopen_req(c.nodes));
        EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.nodes;
    }

    // The raw window moves: block 3 of the file is the disk's first block.
    EXPECT_NE(e.request(hmp_io("rd", "read -P 0x02 0 512")).find("read 512/512 bytes"), std::string::npos);
    // Up to here the window still starts at 512, since all three rd cases of the table are
    // refusals. The new start 1024 lies in the block filled with 1024 / 512 + 1 = 3, hence the
    // 0x03 in the next read.
    EXPECT_EQ(e.request(reopen_req(rd + R"(, "offset": 1024, "size": 4096})")).substr(0, 13), kOk);
    EXPECT_NE(e.request(hmp_io("rd", "read -P 0x03 0 512")).find("read 512/512 bytes"), std::string::npos);
    std::string nodes = e.request(R"({"execute": "query-named-block-nodes", "arguments": {"flat": true}})");
    // The size option, not the 1 MiB length of the file below, has to be what the node reports.
    EXPECT_NE(nodes.find(R"("virtual-size": 4096)"), std::string::npos) << nodes;
    // Offset 4096 is the first byte behind the 4096-byte window. The file has data there, at 1024
    // + 4096, so only the window's limit can make this read fail.
    EXPECT_EQ(e.request(hmp_io("rd", "read 4096 512")).find("read 512/512"), std::string::npos);

    // All or nothing: the second node's refusal leaves the first as it was.
    EXPECT_EQ(e.request(reopen_req(rd + R"(, "offset": 2048}, )" + qd + R"(, "cache-clean-interval": 5})")),
              err("cache-clean-interval not supported on this host"));
    // The window is still expected at 1024. Had the first entry's offset of 2048 been kept, the
    // disk would start with 2048 / 512 + 1 = 5.
    EXPECT_NE(e.request(hmp_io("rd", "read -P 0x03 0 512")).find("read 512/512 bytes"), std::string::npos);
    // The same is tried with a refusal of another kind: here the second entry asks for a different
    // driver, whereas before a driver option was turned down.
    EXPECT_EQ(e.request(reopen_req(rd + R"(, "offset": 2048}, )" + R"({"driver": "raw", "node-name": "qd", "file": "qf"})")),
              err("Cannot change the option 'driver'"));
    EXPECT_NE(e.request(hmp_io("rd", "read -P 0x03 0 512")).find("read 512/512 bytes"), std::string::npos);
    // Left out, the window is the whole file again.
    EXPECT_EQ(e.request(reopen_req(rd + "}")).substr(0, 13), kOk);
    // With no offset given, the window goes back to 0, where the file holds the byte 1.
    EXPECT_NE(e.request(hmp_io("rd", "read -P 0x01 0 512")).find("read 512/512 bytes"), std::string::npos);

    // Read-only and back; the data stays.
    EXPECT_EQ(e.request(hmp_io("qd", "write -P 0x5a 0 64k")).find("Error"), std::string::npos);
    // The access mode and a cache size change in the same request, so both kinds of option go
    // through one reopen.
    EXPECT_EQ(e.request(reopen_req(qd + R"(, "read-only": true, "l2-cache-size": 131072})")).substr(0, 13), kOk);
    nodes = e.request(R"({"execute": "query-named-block-nodes", "arguments": {"flat": true}})");
    // The searched text runs from the ro flag over the children to the node name, which ties the
    // flag to qd and not to another node of the answer. It depends on the order in which the
    // members are printed.
    EXPECT_NE(nodes.find(R"("ro": true, "children": [{"node-name": "qf", "child": "file"}], "node-name": "qd")"),
              std::string::npos)
        << nodes;
    // Between the two mode changes a write has to be turned down with a message that mentions
    // read-only.
    EXPECT_NE(e.request(hmp_io("qd", "write -P 0x5b 0 64k")).find("read-only"), std::string::npos);
    // read-only is left out here, and like other options it then returns to its default, which
    // makes the node writable again.
    EXPECT_EQ(e.request(reopen_req(qd + "}")).substr(0, 13), kOk);
    // 64k is 65536 bytes, and 0x5a is the value of the write accepted before the node became
    // read-only; the 0x5b write came while it was.
    EXPECT_NE(e.request(hmp_io("qd", "read -P 0x5a 0 64k")).find("read 65536/65536 bytes"), std::string::npos);
}

// The test follows one node, top, through gaining a backing node, a failed list, losing the
// backing node and changing its file child. Each stage relies on the state the previous one left.
TEST_F(ReopenTest, BackingAndFileLinksChangeByName)
{
    std::string b = path("base.qcow2"), t = path("top.qcow2"), t2 = path("top2.qcow2");
    create_qcow2_image(b, 1 << 20);
    create_qcow2_image(t, 1 << 20);
    create_qcow2_image(t2, 1 << 20);
    // base sits on bf and top on tf, while tf2 starts without a parent as the later replacement.
    // top is given in JSON because that form can say null for its backing link.
    EngineProcess e(std::vector<std::string>{
        "-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio",
        "-blockdev", "driver=file,node-name=bf,filename=" + b,
        "-blockdev", "driver=qcow2,node-name=base,file=bf",
        "-blockdev", "driver=file,node-name=tf,filename=" + t,
        "-blockdev", "driver=file,node-name=tf2,filename=" + t2,
        "-blockdev", R"({"driver": "qcow2", "node-name": "top", "file": "tf", "backing": null})"});
    e.negotiate();
    // This data is written before top has any link to base. Since top never gets a cluster of its
    // own at this offset while they are linked, a read of top there is answered from base.
    EXPECT_EQ(e.request(hmp_io("base", "write -P 0x44 0 4k")).find("Error"), std::string::npos);
    const std::string top = R"({"driver": "qcow2", "node-name": "top", "file": "tf")";
    // With no cluster allocated and no backing node, the range reads as zeros.
    EXPECT_NE(e.request(hmp_io("top", "read -P 0 0 4k")).find("read 4096/4096"), std::string::npos);

    // The order carries meaning. Leaving out backing is accepted in the first row, but refused
    // once the fourth row has linked base. The cycle refused for base exists only because top
    // already points to it.
    struct {
        std::string nodes;
        std::string answer;
    } cases[] = {
        // Without a backing file, "backing" may be left out.
        {top + "}", kOk},
        {top + R"(, "backing": "top"})", err("Making 'top' a backing child of 'top' would create a cycle")},
        {top + R"(, "backing": "nosuch"})", err("Cannot find device='' nor node-name='nosuch'")},
        {top + R"(, "backing": "base"})", kOk},
        {top + "}", err("backing is missing for 'top'")},
        // The same node again changes nothing.
        {top + R"(, "backing": "base"})", kOk},
        {R"({"driver": "qcow2", "node-name": "base", "file": "bf", "backing": "top"})",
         err("Making 'top' a backing child of 'base' would create a cycle")},
        {R"({"driver": "qcow2", "node-name": "top", "file": "top", "backing": "base"})",
         err("Making 'top' a file child of 'top' would create a cycle")},
    };
    for (auto &c : cases) {
        // Only the start of the reply is compared, as in the table of the first test.
        std::string got = e.request(reopen_req(c.nodes));
        EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.nodes;
    }
    // Reads come through the new backing file.
    EXPECT_NE(e.request(hmp_io("top", "read -P 0x44 0 4k")).find("read 4096/4096"), std::string::npos);
    std::string nodes = e.request(R"({"execute": "query-named-block-nodes", "arguments": {"flat": true}})");
    // The query has to name the image file of the new backing node, not its node name.
    EXPECT_NE(nodes.find(R"("backing_file": ")" + b + "\""), std::string::npos) << nodes;

    // A failing second entry puts the first one's link back.
    EXPECT_EQ(e.request(reopen_req(top + R"(, "backing": null}, {"driver": "qcow2", "node-name": "base", "file": "bf", "cache-clean-interval": 9})")),
              err("cache-clean-interval not supported on this host"));
    // The list asked for backing null on top and was refused because of base, so the old link must
    // be in place and base's 0x44 visible through it.
    EXPECT_NE(e.request(hmp_io("top", "read -P 0x44 0 4k")).find("read 4096/4096"), std::string::npos);

    // Detached again, and the file child swapped for another image.
    EXPECT_EQ(e.request(reopen_req(top + R"(, "backing": null})")).substr(0, 13), kOk);
    // With the link gone, top has nothing of its own at this offset and reads zeros again.
    EXPECT_NE(e.request(hmp_io("top", "read -P 0 0 4k")).find("read 4096/4096"), std::string::npos);
    // The write puts a cluster into the image behind tf. That makes the two images differ, so the
    // zeros expected after the swap can't come from the old one.
    EXPECT_EQ(e.request(hmp_io("top", "write -P 0x66 0 4k")).find("Error"), std::string::npos);
    EXPECT_EQ(e.request(reopen_req(R"({"driver": "qcow2", "node-name": "top", "file": "tf2", "backing": null})")).substr(0, 13),
              kOk);
    // top2 has never been written, so zeros are expected here and not the 0x66 stored in the old
    // image.
    EXPECT_NE(e.request(hmp_io("top", "read -P 0 0 4k")).find("read 4096/4096"), std::string::npos);
    // Deleting tf is accepted once top no longer uses it as its child. The whole reply is compared
    // here, so the brace missing from kOk is added, as a std::string because kOk is a plain
    // pointer.
    EXPECT_EQ(e.request(R"({"execute": "blockdev-del", "arguments": {"node-name": "tf"}})"), kOk + std::string("}"));
}

// After the file child is swapped, guest data goes to the new image: a
// fresh engine opening it reads what was written, and the old image is
// left as it was.
TEST_F(ReopenTest, SwappedFileChildCarriesTheData)
{
    // Both images have the same size and start out empty, so any data found later shows which of
    // them received the writes.
    std::string t = path("top.qcow2"), t2 = path("top2.qcow2");
    create_qcow2_image(t, 1 << 20);
    create_qcow2_image(t2, 1 << 20);
    {
        // The engine lives in its own block and is destroyed at the end of it, before the fresh
        // engines below open the same images.
        EngineProcess e(std::vector<std::string>{
            "-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio",
            "-blockdev", "driver=file,node-name=tf,filename=" + t,
            "-blockdev", "driver=file,node-name=tf2,filename=" + t2,
            "-blockdev", "driver=qcow2,node-name=top,file=tf"});
        e.negotiate();
        // The swap comes before the first write, so the old image should never see guest data.
        EXPECT_EQ(e.request(reopen_req(R"({"driver": "qcow2", "node-name": "top", "file": "tf2", "backing": null})"))
                      .substr(0, 13),
                  kOk);
        EXPECT_EQ(e.request(hmp_io("top", "write -P 0x77 0 64k")).find("Error"), std::string::npos);
        EXPECT_EQ(e.request(hmp_io("top", "flush")).find("Error"), std::string::npos);
        // The old file node is removed between the two writes, so the second one runs when only
        // the new child is left.
        EXPECT_EQ(e.request(R"({"execute": "blockdev-del", "arguments": {"node-name": "tf"}})"), kOk + std::string("}"));
        // No flush is requested after this write, unlike after the first; nothing but the end of
        // the engine follows it.
        EXPECT_EQ(e.request(hmp_io("top", "write -P 0x78 64k 64k")).find("Error"), std::string::npos);
    }
    // The new image is checked for both 64 KiB writes, and the old one for zeros over the 128 KiB
    // the two writes span.
    for (auto &c : {std::pair<std::string, std::string>{t2, "read -P 0x77 0 64k"},
                    {t2, "read -P 0x78 64k 64k"},
                    {t, "read -P 0 0 128k"}}) {
        // Each row starts its own engine, so nothing cached by an earlier one can answer the read.
        EngineProcess e(std::vector<std::string>{"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp",
                                                 "stdio", "-blockdev",
                                                 "driver=qcow2,node-name=img,file.driver=file,file.filename=" + c.first});
        e.negotiate();
        EXPECT_NE(e.request(hmp_io("img", c.second)).find("read "), std::string::npos) << c.first << ": " << c.second;
        // The read is sent a second time to look for the mismatch message. The first answer only
        // had to contain a read report.
        EXPECT_EQ(e.request(hmp_io("img", c.second)).find("Pattern verification failed"), std::string::npos)
            << c.first << ": " << c.second;
    }
}

// The flat option dictionary of the JSON object text.
YDict *flat(const std::string &json)
{
    // Text that is not valid JSON ends the test program through error_abort instead of returning a
    // null object.
    YDict *d = yobject_to_ydict(yobject_from_json(json.c_str(), &error_abort));
    // Nested objects become dotted keys: {"file": {"driver": "file"}} turns into file.driver.
    // open_node adds its own options in the same form.
    ydict_flatten(d);
    return d;
}

// Opens DRIVER over the file FILE as NAME with the options of JSON (an
// object, may be "{}").
BlockDriverState *open_node(const char *driver, const std::string &file, const char *name,
                            const char *json)
{
    YDict *o = flat(json);
    // The fixed options are put in after those of the JSON text, so a key given in both takes the
    // value set here.
    ydict_put_str(o, "driver", driver);
    ydict_put_str(o, "node-name", name);
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", file.c_str());
    // The node is asked for read-write access, but a read-only option in the JSON can still change
    // that, as the node bad does. The caller owns the returned reference and drops it with
    // bdrv_unref.
    return bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
}

// Reopens bs with the options of JSON, the old ones dropped; the error or "".
std::string reopen_node(BlockDriverState *bs, const char *json)
{
    Error *err = nullptr;
    // false means that the old options are not kept, so json has to give the complete new set,
    // child included.
    bdrv_reopen(bs, flat(json), false, &err);
    // The message is copied into the string before error_free releases the error that owns it.
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

// This test looks into the driver's private state, as the sizes in use after a reopen can't be
// read from the command's answer.
TEST_F(ReopenTest, Qcow2CacheSizesFollowTheOptions)
{
    std::string q = path("big.qcow2");
    // INT64_C is needed because 10 << 30 doesn't fit in a 32-bit int.
    create_qcow2_image(q, INT64_C(10) << 30);
    BlockDriverState *bs = open_node("qcow2", q, "big", "{}");
    // The pointer is taken once and read after every reopen below, so the test relies on the
    // driver updating this state in place.
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // Without options the L2 cache covers the whole disk.
    EXPECT_EQ(s->l2_cache_bytes, 1310720u);
    EXPECT_EQ(s->l2_entry_size, 65536u);
    // A disk of 10 GiB has 163840 clusters of 64 KiB. At 8 bytes for each L2 entry that makes
    // 1310720 bytes, or 20 pieces of 65536.
    EXPECT_EQ(s->l2_cache.size, 20);
    EXPECT_EQ(s->refcount_cache.size, 4);
    // open_node opened the file child inline, so there is no chosen node name to refer to and the
    // options repeat the child's description.
    const std::string file = R"("file": {"driver": "file", "filename": ")" + q + "\"}";
    // A cache-size of 1048576 alone gives 262144 to refcounts and the remaining 786432 to L2.
    // Asking for 2097152 of L2 is cut to the 1310720 the disk needs. With 4194304 in total and
    // 524288 for L2, refcounts get 3670016. The entry is 4096 where the L2 cache covers less than
    // the disk and 65536 where it covers all of it. Adding refcount-block to none leaves the
    // single bit 0x10.
    struct {
        std::string opts;
        uint64_t l2, rc, entry;
        int overlap;
    } cases[] = {
        {R"("cache-size": 1048576)", 786432, 262144, 4096, 0x17F},
        {R"("l2-cache-size": 2097152)", 1310720, 0, 65536, 0x17F},
        {R"("cache-size": 4194304, "l2-cache-size": 524288)", 524288, 3670016, 4096, 0x17F},
        {R"("overlap-check": "none", "overlap-check.refcount-block": true)", 1310720, 0, 65536, 0x10},
        {R"("overlap-check.template": "constant")", 1310720, 0, 65536, 0x12B},
    };
    for (auto &c : cases) {
        std::string json = R"({"driver": "qcow2", "node-name": "big", )" + file + ", " + c.opts + "}";
        // The assertion is fatal because after a failed reopen the sizes below would still be
        // those of the previous row.
        ASSERT_EQ(reopen_node(bs, json.c_str()), "") << c.opts;
        EXPECT_EQ(s->l2_cache_bytes, c.l2) << c.opts;
        EXPECT_EQ(s->refcount_cache_bytes, c.rc) << c.opts;
        EXPECT_EQ(s->l2_entry_size, c.entry) << c.opts;
        EXPECT_EQ(s->overlap_check, c.overlap) << c.opts;
        // The node keeps what it was given, and only that.
        EXPECT_EQ(ydict_haskey(bs->options, "l2-cache-size"), c.opts.find("l2-cache") != std::string::npos);
        // Options with the file. prefix belong to the child and must not be stored with its
        // parent.
        EXPECT_FALSE(ydict_haskey(bs->options, "file.filename"));
    }
    // Switching to read-only keeps the other options.
    ASSERT_EQ(reopen_node(bs, (R"({"driver": "qcow2", "node-name": "big", )" + file +
                               R"(, "l2-cache-size": 131072})").c_str()),
              "");
    // Here no option list is given, unlike in reopen_node, so the cache size set just before has
    // to survive by itself.
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, &error_abort), 0);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    // The file node has to follow its parent into read-only mode, and back out again below.
    EXPECT_TRUE(bdrv_is_read_only(bdrv_file_bs(bs)));
    EXPECT_EQ(s->l2_cache_bytes, 131072u);
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, false, &error_abort), 0);
    EXPECT_FALSE(bdrv_is_read_only(bdrv_file_bs(bs)));
    EXPECT_EQ(s->l2_cache_bytes, 131072u);
    bdrv_unref(bs);
}

// A format that logs what a reopen asks of it; a node named "bad"
// refuses to prepare.
std::vector<std::string> order_log;

// This opens no child by itself, so bs->file, which order_getlength reads, has to be attached by
// the block layer.
int order_open(BlockDriverState *, YDict *, int, Error **) { return 0; }
void order_close(BlockDriverState *) {}
int64_t order_getlength(BlockDriverState *bs) { return bdrv_co_getlength(bs->file->bs); }
// The call is logged before the name is checked, so a refused node still leaves its prepare entry.
// A refusal sets errp and returns a negative errno together.
int order_prepare(BDRVReopenState *st, BlockReopenQueue *, Error **errp)
{
    order_log.push_back(std::string("prepare ") + st->bs->node_name);
    if (!strcmp(st->bs->node_name, "bad")) {
        error_setg(errp, "refused");
        return -EINVAL;
    }
    return 0;
}
void order_commit(BDRVReopenState *st) { order_log.push_back(std::string("commit ") + st->bs->node_name); }
// This is logged apart from commit, so the test can tell whether the post step runs after each
// commit or after all of them.
void order_commit_post(BDRVReopenState *st)
{
    order_log.push_back(std::string("post ") + st->bs->node_name);
}
void order_abort(BDRVReopenState *st) { order_log.push_back(std::string("abort ") + st->bs->node_name); }

// All four reopen steps are filled in, so each one the queue runs on such a node leaves a line in
// order_log.
const BlockNodeDriver order_driver = {
    .format_name = "test-order",
    .is_format = true,
    .bdrv_open = order_open,
    .bdrv_close = order_close,
    .bdrv_co_getlength = order_getlength,
    .bdrv_reopen_prepare = order_prepare,
    .bdrv_reopen_commit = order_commit,
    .bdrv_reopen_commit_post = order_commit_post,
    .bdrv_reopen_abort = order_abort,
};

TEST_F(ReopenTest, LowerNodesCommitFirstAndPreparedOnesAbort)
{
    // The driver has to be registered before a node can be opened by its name test-order. The
    // structure passed lives as long as the process.
    bdrv_register(&order_driver);
    std::string r = path("a.raw");
    make_raw(r, 1 << 20);
    BlockDriverState *low = open_node("test-order", r, "low", "{}");
    // top refers to the existing node low by name instead of opening a file of its own, which is
    // what makes the two a chain.
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "test-order");
    ydict_put_str(o, "node-name", "top");
    ydict_put_str(o, "file", "low");
    BlockDriverState *top = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    // bad is a separate node over the same image file, opened read-only. It differs from the
    // others in its name, which makes order_prepare refuse it.
    BlockDriverState *bad = open_node("test-order", r, "bad", R"({"read-only": true})");

    // The node queued later (lower in the chain) is committed first.
    order_log.clear();
    // A null queue starts a new one, and the returned pointer has to be passed to the next call.
    // Null options with the old ones kept ask for no change, so just the order of the callbacks is
    // under test.
    BlockReopenQueue *q = bdrv_reopen_queue(nullptr, top, nullptr, true);
    q = bdrv_reopen_queue(q, low, nullptr, true);
    ASSERT_EQ(bdrv_reopen_multiple(q, &error_abort), 0);
    // Prepare runs in queue order, commit in reverse, and the post step also in reverse, but only
    // after every commit is done.
    EXPECT_EQ(order_log, std::vector<std::string>({"prepare top", "prepare low", "commit low",
                                                   "commit top", "post low", "post top"}));
    // A refusal aborts the entries prepared before it, in queue order.
    order_log.clear();
    // The first queue has been used up by bdrv_reopen_multiple, so the same entries are queued
    // again, now with the refusing node last.
    q = bdrv_reopen_queue(nullptr, top, nullptr, true);
    q = bdrv_reopen_queue(q, low, nullptr, true);
    q = bdrv_reopen_queue(q, bad, nullptr, true);
    Error *err = nullptr;
    EXPECT_LT(bdrv_reopen_multiple(q, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "refused");
    error_free(err);
    // The refusing node gets no abort call of its own, and no node reaches commit.
    EXPECT_EQ(order_log, std::vector<std::string>({"prepare top", "prepare low", "prepare bad",
                                                   "abort top", "abort low"}));
    // top goes first, since it uses low as its child.
    bdrv_unref(top);
    bdrv_unref(low);
    bdrv_unref(bad);
}

// A node whose guest data lives in an external data file keeps that child
// through reopens of its options and of its access mode.
TEST_F(ReopenTest, Qcow2DataFileStaysAcrossReopens)
{
    std::string q = path("d.qcow2"), d = path("d.raw");
    // The data file has to exist before it can be opened as a node.
    ASSERT_EQ(bdrv_create_file(d.c_str(), 0, &error_abort), 0);
    YDict *dopts = ydict_new();
    ydict_put_str(dopts, "driver", "file");
    // The node name is what the data-file option of the image creation below refers to.
    ydict_put_str(dopts, "node-name", "dq-data");
    ydict_put_str(dopts, "filename", d.c_str());
    BlockDriverState *dbs = bdrv_open(nullptr, dopts, BDRV_O_RDWR, &error_abort);
    YDict *extra = ydict_new();
    ydict_put_str(extra, "data-file", "dq-data");
    create_qcow2_image(q, 4 << 20, extra);
    // The node was needed only while the image was created. It is released so that opening the
    // image can open the data file itself.
    bdrv_unref(dbs);

    // The image names its data file; the node opens it beside the image.
    BlockDriverState *bs = open_node("qcow2", q, "dq", "{}");
    Qcow2State *s = (Qcow2State *)bs->opaque;
    // This is fatal, as without an external data file the rest of the test would prove nothing.
    ASSERT_TRUE(qcow2_has_data_file(bs));
    std::vector<uint8_t> a(65536, 0xa1), b(65536, 0xb2), r(65536);
    // The first 64 KiB go in before any reopen, at 1 MiB, to be read back after each change of
    // mode.
    ASSERT_EQ(bdrv_pwrite(bs, 1 << 20, a.size(), a.data()), 0);

    Error *err = nullptr;
    YDict *o = ydict_new();
    ydict_put_str(o, "overlap-check", "none");
    // Only the changed option is passed and true keeps the others, unlike in reopen_node.
    ASSERT_EQ(bdrv_reopen(bs, o, true, &err), 0) << (err ? error_get_pretty(err) : "");
    // The template none clears every overlap bit. The value also serves as a marker: the default
    // is not 0, so an option lost in the mode changes below would show.
    EXPECT_EQ(s->overlap_check, 0);
    ASSERT_TRUE(qcow2_has_data_file(bs));
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, &error_abort), 0);
    // The read goes through the data file while the node is read-only.
    ASSERT_EQ(bdrv_pread(bs, 1 << 20, r.size(), r.data()), 0);
    EXPECT_EQ(r, a);
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, false, &error_abort), 0);
    ASSERT_TRUE(qcow2_has_data_file(bs));
    EXPECT_EQ(s->overlap_check, 0);
    // A write after the return to read-write shows that the data child has become writable again
    // too.
    ASSERT_EQ(bdrv_pwrite(bs, 2 << 20, b.size(), b.data()), 0);
    ASSERT_EQ(bdrv_pread(bs, 1 << 20, r.size(), r.data()), 0);
    EXPECT_EQ(r, a);
    // The node is closed before the data file is read directly from the host.
    bdrv_unref(bs);

    // Both writes reached the data file at their guest offsets.
    std::string raw = read_file_bytes(d);
    // The second write ends at 2 MiB + 64 KiB = 2162688. A shorter file has to stop the test here,
    // because substr throws when its start lies behind the end of the string.
    ASSERT_GE(raw.size(), (size_t)(2 << 20) + b.size());
    EXPECT_EQ(raw.substr(1 << 20, a.size()), std::string(a.begin(), a.end()));
    EXPECT_EQ(raw.substr(2 << 20, b.size()), std::string(b.begin(), b.end()));
}

// The permissions of the whole queue are checked before anything
// changes: a node with a writer cannot become read-only, and the other
// nodes of the list stay as they were.
TEST_F(ReopenTest, PermissionRefusalRollsBackEveryNode)
{
    std::string r = path("a.raw"), q = path("b.qcow2");
    make_raw(r, 1 << 20);
    create_qcow2_image(q, 1 << 20);
    BlockDriverState *a = open_node("raw", r, "a", R"({"offset": 512})");
    BlockDriverState *b = open_node("qcow2", q, "b", "{}");
    // The backend asks for write permission on its node, and this is what stands against making b
    // read-only. It shares everything, so it does not restrict other users.
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, b, &error_abort), 0);

    // For a, the new options change both the window and a cache flag, so there are two separate
    // effects to look for after the rollback.
    const std::string aj = R"({"driver": "raw", "node-name": "a", "offset": 1024, "cache": {"no-flush": true}, )"
                           R"("file": {"driver": "file", "filename": ")" + r + "\"}}";
    const std::string bj = R"({"driver": "qcow2", "node-name": "b", "read-only": true, )"
                           R"("file": {"driver": "file", "filename": ")" + q + "\"}}";
    YDict *ao = flat(aj);
    YDict *bo = flat(bj);
    // a is queued before b, so the acceptable change comes first in the list and has to be undone
    // or held back when b is refused.
    BlockReopenQueue *queue = bdrv_reopen_queue(nullptr, a, ao, false);
    queue = bdrv_reopen_queue(queue, b, bo, false);
    Error *err = nullptr;
    EXPECT_LT(bdrv_reopen_multiple(queue, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Read-only block node 'b' cannot support read-write users");
    error_free(err);
    EXPECT_FALSE(bdrv_is_read_only(b));
    // The file child below b must not have been switched either.
    EXPECT_FALSE(bdrv_is_read_only(bdrv_file_bs(b)));
    EXPECT_FALSE(a->open_flags & BDRV_O_NO_FLUSH);
    char buf[512];
    ASSERT_EQ(bdrv_pread(a, 0, 512, buf), 0);
    // The window of a still starts at 512, where the file holds 512 / 512 + 1 = 2.
    EXPECT_EQ(buf[0], 2);
    // The writer still writes.
    EXPECT_EQ(blk_pwrite(blk, 0, 512, buf), 0);
    // Without the writer the same list goes through.
    blk_unref(blk);
    // The dictionaries of the first attempt went with its queue, so both are built again from the
    // same text.
    ao = flat(aj);
    bo = flat(bj);
    queue = bdrv_reopen_queue(nullptr, a, ao, false);
    queue = bdrv_reopen_queue(queue, b, bo, false);
    ASSERT_EQ(bdrv_reopen_multiple(queue, &error_abort), 0);
    EXPECT_TRUE(bdrv_is_read_only(b));
    EXPECT_TRUE(bdrv_is_read_only(bdrv_file_bs(b)));
    EXPECT_TRUE(a->open_flags & BDRV_O_NO_FLUSH);
    // The cache flag is given for a alone, and its file child has to take it over.
    EXPECT_TRUE(bdrv_file_bs(a)->open_flags & BDRV_O_NO_FLUSH);
    ASSERT_EQ(bdrv_pread(a, 0, 512, buf), 0);
    // The new window starts at 1024, where the file holds 1024 / 512 + 1 = 3.
    EXPECT_EQ(buf[0], 3);
    bdrv_unref(a);
    bdrv_unref(b);
}

}  // namespace
