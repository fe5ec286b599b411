// Two engines as users run them: a source with a pattern in guest RAM put
// there by the loader device migrates to a destination started with
// -incoming; the destination's RAM is read back with pmemsave. Every wait is
// for a state or an event, never for a time.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "migration/engine_pair_test.h"

namespace {

// Drives pairs of engines through migrations into files whose RAM pages sit at fixed offsets,
// then, with a second fixture further down, through migrations that carry dirty bitmaps. A test
// here usually runs a source in an inner scope, reads the finished file back and parses its header
// by hand, then loads the file, or a copy with a few bytes changed, into a destination started
// with "-incoming defer". The deferred start matters because capabilities have to be set before
// the load begins. The header search and the big-endian reader are shared by the tests that
// inspect or damage the file.
class EngineMappedRamTest : public EnginePairTest {
protected:
    static Json::Value mapped_ram(bool on = true)
    {
        Json::Value caps = parse(R"({"capabilities": [{"capability": "mapped-ram", "state": true}]})");
        caps["capabilities"][0]["state"] = on;
        return caps;
    }

    // A destination that loads FILE with mapped-ram; its final query.
    Json::Value restore(Engine &b, const std::string &file)
    {
        // The capability goes in before the load is started, so B must have been launched with
        // "-incoming defer".
        b.execute("migrate-set-capabilities", mapped_ram());
        // FILE is pasted into the URI unchanged, so a caller may append options such as
        // ",offset=4k". The failure has to be survivable because callers query the status and read
        // stderr afterwards.
        incoming_surviving_failure(b, "file:" + file);
        return b.wait_status({"completed", "failed"});
    }

    // Reads N bytes at AT as a big-endian number, for N up to 8. The bytes 00 00 10 00 give
    // 0x1000, or 4096. The caller must make sure that AT + N lies within the string.
    static uint64_t be(const std::string &s, size_t at, int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) {
            // The cast to uint8_t matters where char is signed: a byte of 0x80 would otherwise be
            // sign-extended and set all the higher bits of the result.
            v = v << 8 | (uint8_t)s[at + i];
        }
        return v;
    }

    // Where the one block's header lies in the file (after its record).
    static size_t header_at(const std::string &file)
    {
        // Version 1 in four bytes, then page size 4096 in eight, both big-endian. The bitmap
        // offset follows at +12 and the pages offset at +20, so the header is 28 bytes long.
        static const char hdr[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0};
        // The explicit length keeps the zero bytes, at the first of which a C string would end.
        // The first match wins, and npos comes back if there is none, which callers assert against
        // before using the offset.
        return file.find(std::string(hdr, sizeof(hdr)));
    }
};

TEST_F(EngineMappedRamTest, FileHoldsPagesAtFixedOffsets)
{
    std::string file = dir_ + "/mapped.mig";
    {
        // The source lives in its own scope, so it is gone before the file is read and the
        // destination starts.
        Engine a(dir_, "a", source_args());
        a.execute("migrate-set-capabilities", mapped_ram());
        // The refused attempt must leave the source able to migrate, since the same engine then
        // goes to the file.
        EXPECT_EQ(a.refused("migrate", uri_args("unix:" + dir_ + "/m.sock")),
                  "Migration requires seekable transport (e.g. file)");
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
    }
    std::string f = read_file(file);
    size_t h = header_at(f);
    ASSERT_NE(h, std::string::npos);
    uint64_t bitmap_offset = be(f, h + 12, 8), pages_offset = be(f, h + 20, 8);
    // The bitmap starts right behind the 28 header bytes, without padding.
    EXPECT_EQ(bitmap_offset, h + 28);
    // 64 MiB of pages: a bitmap of 2 KiB, the pages at the next MiB.
    EXPECT_EQ(pages_offset % 0x100000, 0u);
    // 64 MiB / 4096 is 16384 pages, and one bit each makes 2048 bytes. Together with the next
    // check this pins the pages to the first MiB boundary at or after the bitmap's end.
    EXPECT_GE(pages_offset, bitmap_offset + 2048);
    EXPECT_LT(pages_offset, bitmap_offset + 2048 + 0x100000);
    // Fatal on purpose: the file must span the whole RAM, zero pages included, and compare()
    // throws if its start lies beyond the string.
    ASSERT_GE(f.size(), pages_offset + (64u << 20));
    // A guest address is simply added to the pages offset, which holds only because each page has
    // its fixed place whether or not it was written.
    EXPECT_TRUE(f.compare(pages_offset + kBlobAddr, blob_.size(), blob_) == 0);
    // Set bits for pages with contents, clear ones for the zero pages.
    auto bit = [&](uint64_t page) { return (f[bitmap_offset + page / 8] >> (page % 8)) & 1; };
    // Pages are numbered from the start of RAM, and the lowest bit of a byte stands for the lowest
    // page: page 10 is bit 2 of byte 1.
    uint64_t first = kBlobAddr / 4096;
    EXPECT_EQ(bit(first), 1);
    EXPECT_EQ(bit(first + 1), 1);
    EXPECT_EQ(bit(first + 2), 0);
    EXPECT_EQ(bit(first + 4), 0);
    EXPECT_EQ(bit(first + 5), 1);
    EXPECT_EQ(bit(0), 0);

    Engine b(dir_, "b", {"-incoming", "defer"});
    Json::Value dst = restore(b, file);
    ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
    EXPECT_EQ(b.run_state(), "prelaunch");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

TEST_F(EngineMappedRamTest, RunningSourceAndOffsetInTheFile)
{
    std::string file = dir_ + "/head.mig";
    // The temporary stream is closed at the end of this statement, so the 4096 bytes are in the
    // file before the source opens it.
    std::ofstream(file, std::ios::binary) << std::string(4096, 'H');
    {
        Engine a(dir_, "a", source_args(false));
        a.execute("migrate-set-capabilities", mapped_ram());
        a.execute("migrate", uri_args("file:" + file + ",offset=4096"));
        expect_completed_source(a);
    }
    // The source must neither truncate the file nor write below its offset.
    EXPECT_EQ(read_file(file).substr(0, 4096), std::string(4096, 'H'));
    Engine b(dir_, "b", {"-incoming", "defer"});
    // The same offset as at the source, this time spelled with a suffix, so both forms have to
    // parse to 4096.
    Json::Value dst = restore(b, file + ",offset=4k");
    ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

TEST_F(EngineMappedRamTest, MultifdChannelsWriteTheFile)
{
    std::string file = dir_ + "/multifd.mig";
    Json::Value caps = parse(R"({"capabilities": [{"capability": "multifd", "state": true},
                                                  {"capability": "mapped-ram", "state": true}]})");
    {
        Engine a(dir_, "a", source_args(false));
        a.execute("migrate-set-capabilities", caps);
        a.execute("migrate-set-parameters", parse(R"({"multifd-channels": 4})"));
        // Multifd does not lift the need for a seekable target, so a socket is refused here as
        // well.
        EXPECT_EQ(a.refused("migrate", uri_args("unix:" + dir_ + "/m.sock")),
                  "Migration requires seekable transport (e.g. file)");
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
        Json::Value info = a.execute("query-migrate");
        // A lower bound: the blob without three pages that need not be sent as data. It shows that
        // the contents went through the channels and not only through the main stream.
        EXPECT_GE(info["ram"]["multifd-bytes"].asUInt64(), blob_.size() - 3 * 4096);
    }
    std::string f = read_file(file);
    size_t h = header_at(f);
    ASSERT_NE(h, std::string::npos);
    EXPECT_TRUE(f.compare(be(f, h + 20, 8) + kBlobAddr, blob_.size(), blob_) == 0);
    // Restored with and without multifd on the destination.
    for (bool multifd : {true, false}) {
        Engine b(dir_, "b", {"-incoming", "defer"});
        if (multifd) {
            // Set before restore(), which itself names only mapped-ram. Both passes load the same
            // file, so its layout must not depend on how many channels wrote it.
            b.execute("migrate-set-capabilities", caps);
        }
        Json::Value dst = restore(b, file);
        ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
        EXPECT_EQ(b.run_state(), "running");
        EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
    }
    // A channel that cannot read its piece fails the load with its number.
    std::string bad = f;
    std::string far(8, '\0');
    // Byte 2 of a big-endian eight-byte number has five bytes below it, hence the shift by 40. The
    // value is still MiB-aligned, so the load gets past the alignment check and fails only when a
    // channel reads.
    far[2] = 1;  // 1 << 40
    bad.replace(h + 20, 8, far);
    std::string path = dir_ + "/bad.mig";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    Engine b(dir_, "b", {"-incoming", "defer"});
    b.execute("migrate-set-capabilities", caps);
    Json::Value dst = restore(b, path);
    EXPECT_EQ(dst["status"].asString(), "failed");
    // Only the text up to the bracket is matched, because which channel fails first is not fixed.
    EXPECT_NE(b.stderr_text().find("multifd recv ("), std::string::npos) << b.stderr_text();
}

struct MappedDamage {
    const char *name;
    // An index into the tables at[] and width[] of the test below. Their order differs from the
    // file's, where the bitmap offset (3) comes before the pages offset (2).
    int field;       // 0 version, 1 page size, 2 pages offset, 3 bitmap offset; -1 none
    uint64_t value;
    bool mapped_ram;  // the destination's capability
    // A piece of the destination's stderr; an empty string means that the load must complete with
    // the right RAM.
    const char *error;
};

// Each row changes one field of a good header. 0x100800 is 1 MiB plus 2 KiB and so trips the
// alignment check, while 1 << 40 is aligned and gets as far as the read.
const MappedDamage kMappedDamage[] = {
    {"version 0 is accepted", 0, 0, true, ""},
    {"version 2", 0, 2, true, "Migration mapped-ram capability version not supported (expected <= 1, got 2)"},
    {"page size", 1, 8192, true, "Migration mapped-ram header has invalid page_size 8192 (expected 4096)"},
    {"pages misaligned", 2, 0x100800, true, "region has bad alignment"},
    {"bitmap past the end", 3, 1ull << 40, true, "Error reading dirty bitmap"},
    {"pages past the end", 2, 1ull << 40, true, "failed to read page"},
};

TEST_F(EngineMappedRamTest, DamagedHeadersAreRefused)
{
    std::string file = dir_ + "/good.mig";
    {
        Engine a(dir_, "a", source_args());
        a.execute("migrate-set-capabilities", mapped_ram());
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
    }
    std::string good = read_file(file);
    size_t h = header_at(good);
    ASSERT_NE(h, std::string::npos);
    // Offsets from the header's start, indexed by MappedDamage::field, with the widths in bytes
    // below.
    const size_t at[] = {0, 4, 20, 12};
    const int width[] = {4, 8, 8, 8};
    for (const MappedDamage &d : kMappedDamage) {
        SCOPED_TRACE(d.name);
        // Each row starts from a fresh copy, so damage does not add up.
        std::string bad = good;
        for (int i = 0; i < width[d.field]; i++) {
            // Stores the value big-endian, highest byte first. For 8192 (0x2000) in eight bytes, i
            // = 6 shifts by 8 and stores 0x20, and the other bytes become zero.
            bad[h + at[d.field] + i] = (char)(d.value >> (8 * (width[d.field] - 1 - i)));
        }
        std::string path = dir_ + "/bad.mig";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        Engine b(dir_, "b", {"-incoming", "defer"});
        Json::Value dst = restore(b, path);
        if (!*d.error) {
            EXPECT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
            EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
            continue;
        }
        EXPECT_EQ(dst["status"].asString(), "failed");
        EXPECT_NE(b.stderr_text().find(d.error), std::string::npos) << b.stderr_text();
    }
    // A stream with its pages in it is refused by a mapped-ram destination.
    std::string plain = dir_ + "/plain.mig";
    {
        Engine a(dir_, "a", source_args());
        a.execute("migrate", uri_args("file:" + plain));
        expect_completed_source(a);
    }
    Engine b(dir_, "b", {"-incoming", "defer"});
    // The file itself is intact; only the capability differs between the two ends.
    EXPECT_EQ(restore(b, plain)["status"].asString(), "failed");
}

TEST_F(EngineMappedRamTest, IncompatibleSettingsAreRefused)
{
    Engine a(dir_, "a", source_args());
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "multifd", "state": true}]})"));
    a.execute("migrate-set-parameters", parse(R"({"multifd-compression": "zlib"})"));
    // Compression was chosen first, and the capability is still accepted on top of it, so the
    // conflict surfaces only at migrate. In the other order, with mapped-ram already on, setting
    // the parameter is what gets refused.
    a.execute("migrate-set-capabilities", mapped_ram());
    EXPECT_EQ(a.refused("migrate", uri_args("file:" + dir_ + "/x.mig")), "Cannot use compression with mapped-ram");
    EXPECT_EQ(a.refused("migrate-set-parameters", parse(R"({"multifd-compression": "zlib"})")),
              "Mapped-ram only available for non-compressed non-TLS multifd migration");
    Engine b(dir_, "b", {"-incoming", "defer"});
    b.execute("migrate-set-capabilities", mapped_ram());
    EXPECT_EQ(b.refused("migrate-incoming", uri_args("unix:" + dir_ + "/in.sock")),
              "Migration requires seekable transport (e.g. file)");
}

}  // namespace

namespace {

class EngineDirtyBitmapTest : public EnginePairTest {
protected:
    static Json::Value hmp(const std::string &line)
    {
        Json::Value a;
        a["command-line"] = line;
        return a;
    }

    // The named bitmaps of a node: name -> {count, granularity, recording}.
    static std::map<std::string, Json::Value> bitmaps(Engine &e, const std::string &node)
    {
        // Stays empty if no node has that name, so an empty result alone does not prove that the
        // node exists.
        std::map<std::string, Json::Value> out;
        for (const Json::Value &n : e.execute("query-named-block-nodes")) {
            if (n["node-name"].asString() != node) {
                continue;
            }
            for (const Json::Value &b : n["dirty-bitmaps"]) {
                out[b["name"].asString()] = b;
            }
        }
        return out;
    }

    // A 64 MiB node NODE, then EXTRA.
    std::vector<std::string> node_args(const std::string &node = "disk0", const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> a = {"-blockdev", "driver=null-co,node-name=" + node + ",size=67108864"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// At a granularity of 64 KiB these writes dirty 1, 1, 1, 16 and 1 chunks: 20 chunks, or a count of
// 1310720 bytes. At 512 bytes the count is exactly what was written.
const char *const kWrites[] = {"write 0 4k", "write 1M 64k", "write 10M 512", "write 33M 1M", "write 63M 4k"};

TEST_F(EngineDirtyBitmapTest, BitmapsTravelWithNameGranularityAndBits)
{
    std::string sock = dir_ + "/dbm.sock";
    std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "unix:" + sock});
    // The destination starts first because the source connects to its socket.
    Engine b(dir_, "b", dst_args);
    std::vector<std::string> src_args = node_args("disk0", {"-S"});
    Engine a(dir_, "a", src_args);
    add_bitmap(a, "bm0", 65536);
    add_bitmap(a, "fine", 512);
    add_bitmap(a, "off");
    for (const char *w : kWrites) {
        a.execute("human-monitor-command", hmp(std::string("yavo-io disk0 \"") + w + "\""));
    }
    a.execute("block-dirty-bitmap-disable", parse(R"({"node": "disk0", "name": "off"})"));
    // Written after "off" was disabled, so the other two bitmaps record it and "off" does not. The
    // three then differ in count or recording state, and a mix-up on the way would show.
    a.execute("human-monitor-command", hmp("yavo-io disk0 \"write 20M 4k\""));
    std::map<std::string, Json::Value> before = bitmaps(a, "disk0");
    // Checked before the lookups by name, since operator[] on the map would quietly add an empty
    // entry for a missing bitmap.
    ASSERT_EQ(before.size(), 3u);
    EXPECT_GT(before["bm0"]["count"].asInt64(), 0);

    enable_bitmap_migration(a);
    a.execute("migrate", uri_args("unix:" + sock));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    Json::Value dst = b.wait_status({"completed", "failed"});
    ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
    // The source's bitmaps are free again.
    for (auto &[name, bm] : bitmaps(a, "disk0")) {
        EXPECT_FALSE(bm["busy"].asBool()) << name;
    }
    std::map<std::string, Json::Value> after = bitmaps(b, "disk0");
    ASSERT_EQ(after.size(), 3u);
    for (auto &[name, bm] : before) {
        SCOPED_TRACE(name);
        EXPECT_EQ(after[name]["count"], bm["count"]);
        EXPECT_EQ(after[name]["granularity"], bm["granularity"]);
        EXPECT_EQ(after[name]["recording"], bm["recording"]);
        EXPECT_FALSE(after[name]["busy"].asBool());
    }
    // The migrated bitmaps record the destination's writes (the guest was
    // paused at the source: the destination takes the images over at cont).
    b.execute("cont");
    b.execute("human-monitor-command", hmp("yavo-io disk0 \"write 40M 64k\""));
    std::map<std::string, Json::Value> later = bitmaps(b, "disk0");
    // 40M is an area that no earlier write touched, and 64k there is exactly one chunk of bm0, so
    // the count grows by 65536. "off" arrived disabled and must stay as it was.
    EXPECT_EQ(later["bm0"]["count"].asInt64(), before["bm0"]["count"].asInt64() + 65536);
    EXPECT_EQ(later["off"]["count"], before["off"]["count"]);
}

TEST_F(EngineDirtyBitmapTest, ExistingBitmapFailsTheDestination)
{
    std::string sock = dir_ + "/dbm.sock";
    std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "defer"});
    Engine b(dir_, "b", dst_args);
    add_bitmap(b, "bm0");
    // The destination has to outlive the failed load so that its status can still be queried.
    incoming_surviving_failure(b, "unix:" + sock);
    Engine a(dir_, "a", node_args());
    add_bitmap(a, "bm0");
    enable_bitmap_migration(a);
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "failed");
    EXPECT_NE(b.stderr_text().find("Bitmap with the same name ('bm0') already exists on destination"),
              std::string::npos)
        << b.stderr_text();
    // Either end will do for the source, as the test is about the destination; the wait only lets
    // its migration finish.
    a.wait_status({"completed", "failed"});
}

// A load that fails after the bitmaps were defined leaves none of them.
TEST_F(EngineDirtyBitmapTest, FailedLoadRemovesTheBitmapsItCreated)
{
    std::string file = dir_ + "/dbm.mig";
    {
        std::vector<std::string> src_args = node_args("disk0", {"-S"});
        Engine a(dir_, "a", src_args);
        add_bitmap(a, "bm0");
        enable_bitmap_migration(a);
        a.execute("migrate", uri_args("file:" + file));
        ASSERT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed");
    }
    // Cut after the definitions, in the middle of the pages.
    std::string whole = read_file(file);
    ASSERT_NE(whole.find("bm0"), std::string::npos);
    size_t defined = whole.find("bm0");
    // Keeps everything up to the name and half of what follows. With a file of 1000 bytes and the
    // name at 200, 600 bytes remain: the definition is there, the end of the stream is not.
    std::string cut = whole.substr(0, defined + (whole.size() - defined) / 2);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;
    std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "defer"});
    Engine b(dir_, "b", dst_args);
    // A bitmap that the load did not create, to show that the cleanup removes only its own.
    add_bitmap(b, "mine");
    incoming_surviving_failure(b, "file:" + file);
    ASSERT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "failed");
    std::map<std::string, Json::Value> left = bitmaps(b, "disk0");
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.count("mine"));
}

// In a postcopy phase the bitmaps' bits go after the switch, while the
// destination's guest already runs.
TEST_F(EngineDirtyBitmapTest, BitsTravelInThePostcopyPhase)
{
    std::string sock = dir_ + "/dbm.sock";
    std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "unix:" + sock});
    Engine b(dir_, "b", dst_args);
    Engine a(dir_, "a", node_args());
    add_bitmap(a, "bm0", 65536);
    for (const char *w : kWrites) {
        a.execute("human-monitor-command", hmp(std::string("yavo-io disk0 \"") + w + "\""));
    }
    std::map<std::string, Json::Value> before = bitmaps(a, "disk0");
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "dirty-bitmaps", "state": true},
                                                                      {"capability": "return-path", "state": true},
                                                                      {"capability": "events", "state": true}]})"));
    // Precopy held back so that the switch comes first.
    a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10})"));
    a.execute("migrate", uri_args("unix:" + sock));
    a.execute("migrate-start-postcopy");
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    std::vector<std::string> seen = a.migration_events();
    // A completed status would look the same after plain precopy; only the recorded events prove
    // that the postcopy phase was entered.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "postcopy-active"), seen.end());
    Json::Value dst = b.wait_status({"completed", "failed"});
    ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
    EXPECT_EQ(b.run_state(), "running");
    std::map<std::string, Json::Value> after = bitmaps(b, "disk0");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after["bm0"]["count"], before["bm0"]["count"]);
    EXPECT_TRUE(after["bm0"]["recording"].asBool());
    EXPECT_FALSE(after["bm0"]["busy"].asBool());
}

struct BitsDamage {
    // Replaces the length stated in the chunk; the 128 data bytes behind it stay as they are.
    uint64_t data_size;
    bool completes;     // only bitmap migration is cancelled
    const char *error;  // on the destination's standard error
};

// A damaged chunk of bits: a size beyond the limit fails the load, one
// that does not match the granularity only drops the bitmaps.
TEST_F(EngineDirtyBitmapTest, DamagedChunksAreRefused)
{
    std::string file = dir_ + "/dbm.mig";
    {
        std::vector<std::string> src_args = node_args("disk0", {"-S"});
        Engine a(dir_, "a", src_args);
        add_bitmap(a, "bm0", 65536);
        a.execute("human-monitor-command", hmp("yavo-io disk0 \"write 1M 64k\""));
        enable_bitmap_migration(a);
        a.execute("migrate", uri_args("file:" + file));
        ASSERT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed");
    }
    std::string good = read_file(file);
    // The inverse of a big-endian read: be_str(131072, 4) gives 00 02 00 00.
    auto be_str = [](uint64_t v, int n) {
        std::string out;
        for (int i = n - 1; i >= 0; i--) {
            out.push_back((char)(v >> (8 * i)));
        }
        return out;
    };
    // One chunk of 1024 bits covers the 64 MiB node; 128 bytes of data.
    std::string chunk = std::string("\x40", 1) + be_str(0, 8) + be_str(131072, 4) + be_str(128, 8);
    // The chunk is found by its exact bytes: a flag byte, the start sector, 131072 sectors of 512
    // bytes (64 MiB) and the data length.
    size_t at = good.find(chunk);
    ASSERT_NE(at, std::string::npos);
    const BitsDamage cases[] = {
        {10241, false, "Bitmap migration stream buffer allocation request is too large"},
        {16, true, "Migrated bitmap granularity doesn't match the destination bitmap 'bm0' granularity"},
    };
    for (const BitsDamage &c : cases) {
        SCOPED_TRACE(c.error);
        std::string bad = good;
        // The length field follows 1 flag byte, 8 bytes of start and 4 of sector count, hence 13.
        // Old and new are both 8 bytes long, so nothing behind them moves.
        bad.replace(at + 13, 8, be_str(c.data_size, 8));
        std::string path = dir_ + "/bad.mig";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "defer"});
        Engine b(dir_, "b", dst_args);
        incoming_surviving_failure(b, "file:" + path);
        Json::Value dst = b.wait_status({"completed", "failed"});
        EXPECT_NE(b.stderr_text().find(c.error), std::string::npos) << b.stderr_text();
        EXPECT_EQ(dst["status"].asString(), c.completes ? "completed" : "failed") << compact(dst);
        // Holds in both cases: whether the load fails or completes, no half-filled bitmap may be
        // left on the node.
        EXPECT_TRUE(bitmaps(b, "disk0").empty());
    }
}

struct MappingCase {
    const char *mapping;
    const char *error;  // after "Invalid mapping given for block-bitmap-mapping: "
};

// Each mapping breaks one rule. The nodes d0 and d1 are not created by node_args(), so the
// duplicate alias is found from the mapping alone. The long node name has 39 bytes against the 31
// allowed.
const MappingCase kMappingCases[] = {
    {R"([{"node-name": "disk0", "alias": "1bad", "bitmaps": []}])", "The node alias '1bad' is not well-formed"},
    {R"([{"node-name": "disk0", "alias": "a", "bitmaps": []}, {"node-name": "disk0", "alias": "b", "bitmaps": []}])",
     "The node name 'disk0' is mapped twice"},
    {R"([{"node-name": "d0", "alias": "a", "bitmaps": []}, {"node-name": "d1", "alias": "a", "bitmaps": []}])",
     "The node alias 'a' is used twice"},
    {R"([{"node-name": "disk0", "alias": "a", "bitmaps": [{"name": "x", "alias": "y"}, {"name": "x", "alias": "z"}]}])",
     "The bitmap 'disk0'/'x' is mapped twice"},
    {R"([{"node-name": "disk0", "alias": "a", "bitmaps": [{"name": "x", "alias": "y"}, {"name": "w", "alias": "y"}]}])",
     "The bitmap alias 'a'/'y' is used twice"},
    {R"([{"node-name": "a-node-name-that-is-far-too-long-for-it", "alias": "a", "bitmaps": []}])",
     "The node name 'a-node-name-that-is-far-too-long-for-it' is longer than 31 bytes"},
};

// Renamed on the way: node disk0 travels as "d" and lands on node "other";
// bitmap "bm0" travels as "b" and lands as "renamed"; "skip" stays home.
TEST_F(EngineDirtyBitmapTest, MappingRenamesNodesAndBitmaps)
{
    Engine a(dir_, "a", node_args());
    for (const MappingCase &c : kMappingCases) {
        Json::Value p;
        p["block-bitmap-mapping"] = parse(c.mapping);
        EXPECT_EQ(a.refused("migrate-set-parameters", p),
                  std::string("Invalid mapping given for block-bitmap-mapping: ") + c.error);
    }
    std::string sock = dir_ + "/dbm.sock";
    std::vector<std::string> dst_args = node_args("other", {"-incoming", "defer"});
    Engine b(dir_, "b", dst_args);
    Json::Value dp;
    dp["block-bitmap-mapping"] = parse(R"([{"node-name": "other", "alias": "d",
                                            "bitmaps": [{"name": "renamed", "alias": "b"}]}])");
    // The mapping must be in place before the stream arrives, which is why this destination starts
    // deferred and gets migrate-incoming only afterwards.
    b.execute("migrate-set-parameters", dp);
    b.execute("migrate-incoming", uri_args("unix:" + sock));
    add_bitmap(a, "bm0");
    add_bitmap(a, "skip");
    a.execute("human-monitor-command", hmp("yavo-io disk0 \"write 1M 128k\""));
    Json::Value sp;
    // "skip" is not listed, so it is left out of the stream and the source still completes.
    sp["block-bitmap-mapping"] = parse(R"([{"node-name": "disk0", "alias": "d",
                                            "bitmaps": [{"name": "bm0", "alias": "b"}]}])");
    a.execute("migrate-set-parameters", sp);
    enable_bitmap_migration(a);
    a.execute("migrate", uri_args("unix:" + sock));
    ASSERT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed");
    ASSERT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed") << b.stderr_text();
    std::map<std::string, Json::Value> got = bitmaps(b, "other");
    ASSERT_EQ(got.size(), 1u);
    // Compares with the source's own count instead of a number, so the test does not depend on the
    // default granularity.
    EXPECT_EQ(got["renamed"]["count"], bitmaps(a, "disk0")["bm0"]["count"]);
}

}  // namespace
