// SeaBIOS boots the test CD (grub, made by grub-mkrescue) from cd0 on each
// PC board, with disk0 and cd0 where the front end places them: grub prints
// its marker on the serial port, lists the disk and the CD, and starts the
// multiboot kernel, which prints its own marker.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "block/block_test_helpers.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

struct GrubBoard {
    const char *family;
    const char *machine;
    const char *disk_bus;  // disk0 and cd0 as the front end addresses them
    const char *cd_bus;
};

class IdeGrub : public ::testing::TestWithParam<GrubBoard> {};

TEST_P(IdeGrub, SeabiosBootsTheTestCdFromCd0)
{
    const GrubBoard &b = GetParam();
    if (guest_kit_engine_machine(b.family).empty()) {
        GTEST_SKIP() << "no such board in this build";
    }
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr) << "run the test through ctest";
    std::filesystem::path iso_dir =
        std::filesystem::path(exe).parent_path() / "tests" / "guest-kit" / "iso";
    std::string why;
    if (guest_kit_read_file((iso_dir / "unavailable").string(), &why)) {
        GTEST_SKIP() << "no test CD: " << why;
    }
    std::string iso = (iso_dir / "boot.iso").string();
    ASSERT_TRUE(std::filesystem::exists(iso)) << "build the guest_iso target";

    test_main_ctx();
    bdrv_init();
    char *scratch = g_dir_make_tmp("ide-grub-XXXXXX", nullptr);
    ASSERT_NE(scratch, nullptr);
    std::string dir = scratch;
    std::string disk = dir + "/disk0.qcow2", serial = dir + "/serial.txt";
    create_qcow2_image(disk, 16 << 20);
    {
        GuestSerialFollower follow(dir, serial);
        EngineProcess engine(
            {"-machine", b.machine, "-accel", "tcg", "-m", "256", "-nodefaults", "-display", "none",
             "-drive", "if=none,id=drive-disk0,format=qcow2,file=" + disk, "-device",
             std::string("ide-hd,bus=") + b.disk_bus + ",drive=drive-disk0,id=disk0", "-drive",
             "if=none,id=drive-cd0,media=cdrom,format=raw,readonly=on,file=" + iso, "-device",
             std::string("ide-cd,bus=") + b.cd_bus + ",drive=drive-cd0,id=cd0", "-serial",
             "file:" + serial, "-ymp", "stdio"},
            dir);
        engine.negotiate();
        ASSERT_TRUE(follow.wait(engine, "ORVIK-MB-READY")) << follow.text();
        const std::string &text = follow.text();
        EXPECT_NE(text.find("ORVIK-GRUB-READY"), std::string::npos) << text;
        EXPECT_NE(text.find("ORVIK-GRUB-BIOS"), std::string::npos) << text;
        // grub's ls of the hard disk through int 13h and of the CD it
        // booted from.
        size_t ls = text.find("ORVIK-GRUB-READY"), end = text.find("ORVIK-GRUB-BIOS");
        std::string listing = text.substr(ls, end - ls);
        EXPECT_NE(listing.find("Device hd0:"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Device cd:"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("error"), std::string::npos) << listing;
        EXPECT_EQ(engine.quit(), 0);
    }
    remove_scratch_dir(scratch);
}

INSTANTIATE_TEST_SUITE_P(Boards, IdeGrub,
                         ::testing::Values(GrubBoard{"pc-i440fx", "pc-i440fx-11.1", "ide.0,unit=0",
                                                     "ide.1,unit=0"},
                                           GrubBoard{"pc-q35", "pc-q35-11.1", "ide.0,unit=0",
                                                     "ide.2,unit=0"}),
                         [](const auto &info) {
                             return std::string(info.param.family[3] == 'q' ? "Q35" : "I440fx");
                         });

}  // namespace
