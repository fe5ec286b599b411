// SMM on both PC boards under the translator, as firmware uses it.
// - guests/smm_relocate.asm relocates SMRAM from the default base with an
//   SMI through port 0xB2, closes SMRAM and takes a second SMI whose
//   handler runs from SMRAM at 0xA8000, finds the interrupted code's
//   registers in the save area and has RSM give them back; it reports
//   "RSB" on the debug console. No VGA device sits behind the closed
//   window: normal code there must read all ones and its writes must not
//   reach SMRAM.
// - Debian's 256 KiB SeaBIOS build relocates SMRAM the same way during
//   its start-up and must reach its boot attempts instead of resuming and
//   rebooting over and over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/guest-kit/guest_kit.h"

namespace {

struct SmmCase {
    const char *machine;
    const char *bios;
    const char *expect;
};

class SmmEngine : public ::testing::TestWithParam<SmmCase> {};

TEST_P(SmmEngine, ReachesItsReport)
{
    const SmmCase &c = GetParam();
    EngineTestDir tmp("orvik-smm");
    const std::string dir = tmp.path, log = dir + "/debugcon.txt";
    {
        GuestSerialFollower follow(dir, log);
        EngineProcess engine({"-machine", c.machine, "-accel", "tcg", "-m", "128", "-bios", c.bios, "-display",
                              "none", "-nodefaults", "-chardev", "file,id=d,path=" + log,
                              "-device", "isa-debugcon,iobase=0x402,chardev=d", "-ymp", "stdio"},
                             dir);
        engine.negotiate();
        EXPECT_TRUE(follow.wait(engine, c.expect)) << follow.text();
        EXPECT_EQ(follow.text().find("Attempting a hard reboot"), std::string::npos) << follow.text();
        EXPECT_EQ(follow.text().find("In resume"), std::string::npos) << follow.text();
        EXPECT_EQ(engine.quit(), 0);
    }
}

const std::string kRelocate = std::string(HW_I386_GUEST_DIR) + "/smm_relocate.bin";

INSTANTIATE_TEST_SUITE_P(
    Boards, SmmEngine,
    ::testing::Values(SmmCase{"pc", kRelocate.c_str(), "RSB"},
                      SmmCase{"q35", kRelocate.c_str(), "RSB"},
                      SmmCase{"pc", "bios-256k.bin", "Booting from Hard Disk"},
                      SmmCase{"q35", "bios-256k.bin", "Booting from Hard Disk"}),
    [](const auto &info) {
        std::string n = std::string(info.param.machine) +
                        (std::string(info.param.bios) == "bios-256k.bin" ? "_Seabios256k" : "_Relocate");
        return n;
    });

}  // namespace
