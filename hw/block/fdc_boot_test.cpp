// SeaBIOS boots a 1.44 MB diskette in floppy0 on the i440FX board: the
// boot sector (guests/floppy_boot.asm) loads the diskette's next sector
// through int 13h, which prints its marker on the serial port.

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(FdcBoot, SeabiosLoadsTheSecondSectorThroughInt13)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr) << "run the test through ctest";
    std::string code;
    ASSERT_TRUE(guest_kit_read_file(
        (std::filesystem::path(exe).parent_path() / "hw" / "block" / "floppy_boot.bin").string(), &code));
    ASSERT_EQ(code.size(), 1024u);
    char *dir = g_dir_make_tmp("fdc-boot-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string img = std::string(dir) + "/boot.img", serial = std::string(dir) + "/serial.txt";
    code.resize(1474560, '\0');
    ASSERT_TRUE(g_file_set_contents(img.c_str(), code.data(), (gssize)code.size(), nullptr));
    {
        GuestSerialFollower follow(dir, serial);
        // floppy0 as the front end composes it.
        EngineProcess engine({"-machine", "pc-i440fx-11.1", "-accel", "tcg", "-nodefaults", "-display",
                              "none", "-drive", "if=none,id=drive-floppy0,format=raw,readonly=off,file=" + img,
                              "-device", "floppy,unit=0,drive=drive-floppy0,id=floppy0", "-serial",
                              "file:" + serial, "-ymp", "stdio"},
                             std::string(dir) + "/engine");
        engine.negotiate();
        // Both ways end in " DONE".
        ASSERT_TRUE(follow.wait(engine, " DONE")) << follow.text();
        EXPECT_NE(follow.text().find("ORVIK-FLOPPY SECTOR2 DONE"), std::string::npos) << follow.text();
        EXPECT_EQ(engine.quit(), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    g_free(dir);
}

}  // namespace
