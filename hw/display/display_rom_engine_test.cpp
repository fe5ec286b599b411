// Option ROMs of the display adapters on the PC boards: the firmware bundle
// holds VGA BIOS images only for the standard and Cirrus adapters, so every
// other adapter starts without a ROM and says nothing about one, unless a
// ROM is named by the user (a missing one is an error) or, for "ramfb",
// the firmware path holds its legacy VGA BIOS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

struct RomCase {
    const char *device;
    bool firmware_dir;   // -L a directory that holds our own "vgabios-ramfb.bin"
    const char *error;   // expected on stderr with a failed start; none: a quiet start
    bool ramfb_rom;      // "info roms" lists vgaroms/vgabios-ramfb.bin
};

const RomCase kCases[] = {
    {"ramfb", false, nullptr, false},
    {"ramfb,use-legacy-x86-rom=on", false, nullptr, false},
    {"ramfb", true, nullptr, true},
    {"ramfb,use-legacy-x86-rom=off", true, nullptr, false},
    {"bochs-display", false, nullptr, false},
    {"vmware-svga", false, nullptr, false},
    {"ati-vga", false, nullptr, false},
    {"ati-vga,model=rv100", false, nullptr, false},
    {"secondary-vga", false, nullptr, false},
    {"bochs-display,romfile=missing-rom.bin", false, "failed to find romfile \"missing-rom.bin\"", false},
    {"ati-vga,romfile=missing-rom.bin", false, "failed to find romfile \"missing-rom.bin\"", false},
};

TEST(DisplayRoms, OnlyTheRomsThatExistOrThatTheUserNames)
{
    EngineTestDir tmp("display-roms");
    const std::string fw = tmp.path + "/fw";
    ASSERT_EQ(mkdir(fw.c_str(), 0700), 0);
    {
        // Enough of an option ROM for the loader, which only copies it.
        std::ofstream rom(fw + "/vgabios-ramfb.bin", std::ios::binary);
        std::string image(2048, '\0');
        image[0] = 0x55;
        image[1] = (char)0xAA;
        image[2] = 4;
        rom << image;
    }
    for (const char *machine : {"pc-q35-11.1", "pc-i440fx-11.1"}) {
        for (const RomCase &c : kCases) {
            SCOPED_TRACE(std::string(machine) + " -device " + c.device + (c.firmware_dir ? " -L" : ""));
            std::vector<std::string> args = {"-machine", machine, "-nodefaults", "-vga", "none", "-accel", "ytest"};
            if (c.firmware_dir) {
                args.insert(args.end(), {"-L", fw});
            }
            args.insert(args.end(), {"-device", c.device, "-ymp", "stdio"});
            int status = 0;
            std::string err;
            std::string out = engine_run_batch(args,
                                               R"({"execute": "ymp_capabilities"})" "\n" +
                                                   engine_hmp_request("info roms") + "\n" R"({"execute": "quit"})" "\n",
                                               &status, &err);
            if (c.error) {
                EXPECT_NE(status, 0);
                EXPECT_NE(err.find(c.error), std::string::npos) << err;
                continue;
            }
            EXPECT_EQ(status, 0) << err;
            EXPECT_EQ(err, "");
            std::vector<std::string> r = engine_responses(out);
            ASSERT_EQ(r.size(), 3u) << out;
            EXPECT_NE(r[1].find("kvmvapic.bin"), std::string::npos) << r[1];
            EXPECT_EQ(r[1].find("vgaroms/vgabios-ramfb.bin") != std::string::npos, c.ramfb_rom) << r[1];
            if (!c.ramfb_rom) {
                EXPECT_EQ(r[1].find("vgaroms/"), std::string::npos) << r[1];
            }
        }
    }
}

}  // namespace
