// SeaBIOS boots the test CD image (grub from grub-mkrescue, a hybrid image
// that also boots as a hard disk) attached as scsi-hd behind each host
// adapter the board's SeaBIOS has a driver for, and grub prints its marker
// on the serial port. The drivers for megasas, mptsas1068, pvscsi and the
// ESP adapters (am53c974, and dc390, which has the same PCI identity) are
// only in Debian's 256 KiB build, bios-256k.bin. Its ESP driver polls: it
// starts the data transfer as soon as the selection has taken the CDB,
// usually before the disk has read the data.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"

namespace {

struct ScsiBoot {
    const char *adapter;
    const char *bios;  // null: the board's default
};

void PrintTo(const ScsiBoot &b, std::ostream *os) { *os << b.adapter; }

class ScsiSeabios : public ::testing::TestWithParam<ScsiBoot> {};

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
    EngineTestDir tmp("scsi-seabios");
    std::string dir = tmp.path, serial = dir + "/serial.txt";
    {
        GuestSerialFollower follow(dir, serial);
        std::vector<std::string> args = {"-machine", "pc-i440fx-11.1", "-accel", "tcg", "-m", "256", "-nodefaults",
                                         "-display", "none", "-device",
                                         std::string(GetParam().adapter) + ",id=hba,addr=5", "-drive",
                                         "if=none,id=d0,format=raw,readonly=on,file=" + iso, "-device",
                                         "scsi-hd,bus=hba.0,scsi-id=0,drive=d0,serial=boot0", "-serial",
                                         "file:" + serial, "-ymp", "stdio"};
        if (GetParam().bios) {
            args.push_back("-bios");
            args.push_back(GetParam().bios);
        }
        EngineProcess engine(args, dir);
        engine.negotiate();
        EXPECT_TRUE(follow.wait(engine, "ORVIK-GRUB-READY")) << follow.text();
        EXPECT_EQ(engine.quit(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, ScsiSeabios,
                         ::testing::Values(ScsiBoot{"virtio-scsi-pci", nullptr}, ScsiBoot{"lsi53c895a", nullptr},
                                           ScsiBoot{"megasas", "bios-256k.bin"},
                                           ScsiBoot{"mptsas1068", "bios-256k.bin"},
                                           ScsiBoot{"pvscsi", "bios-256k.bin"},
                                           ScsiBoot{"am53c974", "bios-256k.bin"},
                                           ScsiBoot{"dc390", "bios-256k.bin"}),
                         [](const auto &info) {
                             std::string n = info.param.adapter;
                             for (char &c : n) {
                                 if (c == '-') c = '_';
                             }
                             return n;
                         });

}  // namespace
