// Media changes as the front end makes them reach the running test guest
// (`media` check) on the i440FX board: blockdev-change-medium on cd0 and
// floppy0 gives the guest the new CD and diskette; blockdev-open-tray and
// blockdev-remove-medium leave it drives whose reads fail, without a hang.

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "block/block_test_helpers.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

// Runs a guest that reads a CD and a diskette in three rounds, while the host swaps both media
// after the first and takes them out after the second. Scratch images with different contents are
// built first, and the MD5 sums computed here are compared with the sums the guest reports as
// facts. Markers in the guest's serial output set the pace: the host waits for each one before its
// next monitor requests. The run is skipped without a PC board, a guest kit or a working xorriso.
std::string md5_of(const std::string &data)
{
    g_autofree char *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, data.data(), (gssize)data.size());
    return sum;
}

class IdeMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("ide-media-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    std::string path(const std::string &name) { return std::string(dir_) + "/" + name; }

    // An ISO image holding data.bin = CONTENT; false when xorriso is missing.
    bool make_iso(const std::string &name, const std::string &content)
    {
        // Name and content go into the shell command inside single quotes, so neither may hold a
        // single quote. printf '%s' adds no newline, which keeps data.bin equal to content, so
        // md5_of(content) is the expected sum.
        std::string tree = path(name + ".d");
        std::string cmd = "mkdir -p '" + tree + "' && printf '%s' '" + content + "' > '" + tree +
                          "/data.bin' && xorriso -as mkisofs -quiet -o '" + path(name) + "' '" + tree +
                          "' >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    }

    // A 1.44 MB diskette image whose first 4 KiB repeat BYTE; their sum.
    std::string make_floppy(const std::string &name, char byte)
    {
        std::string data(1474560, '\0');
        std::fill(data.begin(), data.begin() + 4096, byte);
        EXPECT_TRUE(g_file_set_contents(path(name).c_str(), data.data(), (gssize)data.size(), nullptr));
        // The sum covers only 4096 of the 1474560 bytes, so the guest has to sum exactly those.
        return md5_of(data.substr(0, 4096));
    }

    char *dir_ = nullptr;
};

TEST_F(IdeMedia, ChangesAndRemovalsReachTheGuest)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    // The texts are 3009 and 3010 bytes long, more than one 2048-byte CD sector, and they differ,
    // so stale data from the first CD gives a wrong second sum.
    std::string cd1 = "first cd " + std::string(3000, 'a'), cd2 = "second cd " + std::string(3000, 'b');
    if (!make_iso("one.iso", cd1) || !make_iso("two.iso", cd2)) {
        GTEST_SKIP() << "xorriso is not installed";
    }
    std::string fd1 = make_floppy("one.img", 'x'), fd2 = make_floppy("two.img", 'y');

    // cd0 as the secondary master and floppy0 as the front end composes them.
    GuestKitBoot boot;
    boot.machine = "pc-i440fx-11.1";
    boot.engine_args = {"-drive", "if=none,id=drive-cd0,media=cdrom,format=raw,readonly=on,file=" + path("one.iso"),
                        "-device", "ide-cd,bus=ide.1,unit=0,drive=drive-cd0,id=cd0",
                        "-drive", "if=none,id=drive-floppy0,format=raw,readonly=off,file=" + path("one.img"),
                        "-device", "floppy,unit=0,drive=drive-floppy0,id=floppy0"};
    boot.append = "orvik.check=media";
    std::string serial = path("serial.txt");
    GuestSerialFollower follow(dir_, serial);
    EngineProcess engine(guest_kit_engine_args(kit, boot, serial), std::string(dir_) + "/engine");
    engine.negotiate();

    // Changing media before this marker could let the guest read the second images in its first
    // round, and cd-1 and fd-1 would not match.
    ASSERT_TRUE(follow.wait(engine, "ORVIK-MEDIA-ROUND 1")) << follow.text();
    struct Change {
        const char *id, *file, *mode;
    };
    for (const Change &c : {Change{"cd0", "two.iso", "read-only"}, Change{"floppy0", "two.img", "read-write"}}) {
        EXPECT_EQ(engine.request(std::string(R"({"execute": "blockdev-change-medium", "arguments": {"id": ")") +
                                 c.id + R"(", "filename": ")" + path(c.file) +
                                 R"(", "format": "raw", "read-only-mode": ")" + c.mode + "\"}}"),
                  R"({"return": {}})")
            << c.id;
    }
    ASSERT_TRUE(follow.wait(engine, "ORVIK-MEDIA-ROUND 2")) << follow.text();
    for (const char *id : {"cd0", "floppy0"}) {
        for (const char *cmd : {"blockdev-open-tray", "blockdev-remove-medium"}) {
            EXPECT_EQ(engine.request(std::string(R"({"execute": ")") + cmd + R"(", "arguments": {"id": ")" + id +
                                     "\"}}"),
                      R"({"return": {}})")
                << cmd << " " << id;
        }
    }
    ASSERT_TRUE(follow.wait(engine, "ORVIK-KIT-DONE")) << follow.text();
    GuestFacts f = guest_facts_parse(follow.text());
    // The message is built only when the check fails, that is when errors has an entry, so index 0
    // is in range.
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
    EXPECT_EQ(f.fact("cd-1"), md5_of(cd1)) << f.tail();
    EXPECT_EQ(f.fact("fd-1"), fd1) << f.tail();
    EXPECT_EQ(f.fact("cd-2"), md5_of(cd2)) << f.tail();
    EXPECT_EQ(f.fact("fd-2"), fd2) << f.tail();
    // A drive without a medium must make the read fail: the fact is the word error, not a sum.
    EXPECT_EQ(f.fact("cd-3"), "error") << f.tail();
    EXPECT_EQ(f.fact("fd-3"), "error") << f.tail();
    EXPECT_EQ(engine.quit(), 0);
}

}  // namespace
