// SeaBIOS boots the test CD image (grub from grub-mkrescue, a hybrid image
// that also boots as a hard disk) attached as scsi-hd behind each host
// adapter the board's SeaBIOS has a driver for, and grub prints its marker
// on the serial port. (The drivers for megasas, mptsas1068, pvscsi and
// am53c974 are only in Debian's 256 KiB build, bios-256k.bin, not covered
// here.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

class ScsiSeabios : public ::testing::TestWithParam<const char *> {};

TEST_P(ScsiSeabios, BootsGrubFromScsiHd)
{
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr) << "run the test through ctest";
    if (guest_kit_engine_machine("pc-i440fx").empty()) GTEST_SKIP() << "no pc-i440fx board in this build";
    std::filesystem::path iso_dir = std::filesystem::path(exe).parent_path() / "tests" / "guest-kit" / "iso";
    std::string why;
    if (guest_kit_read_file((iso_dir / "unavailable").string(), &why)) GTEST_SKIP() << "no test CD: " << why;
    std::string iso = (iso_dir / "boot.iso").string();
    ASSERT_TRUE(std::filesystem::exists(iso)) << "build the guest_iso target";
    char tmpl[] = "/tmp/scsi-seabios-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, serial = dir + "/serial.txt";
    {
        GuestSerialFollower follow(dir, serial);
        EngineProcess engine({"-machine", "pc-i440fx-11.1", "-accel", "tcg", "-m", "256", "-nodefaults",
                              "-display", "none", "-device", std::string(GetParam()) + ",id=hba,addr=5", "-drive",
                              "if=none,id=d0,format=raw,readonly=on,file=" + iso, "-device",
                              "scsi-hd,bus=hba.0,scsi-id=0,drive=d0,serial=boot0", "-serial", "file:" + serial,
                              "-ymp", "stdio"},
                             dir);
        engine.negotiate();
        EXPECT_TRUE(follow.wait(engine, "ORVIK-GRUB-READY")) << follow.text();
        EXPECT_EQ(engine.quit(), 0);
    }
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Adapters, ScsiSeabios,
                         ::testing::Values("virtio-scsi-pci", "lsi53c895a"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n) {
                                 if (c == '-') c = '_';
                             }
                             return n;
                         });

}  // namespace
