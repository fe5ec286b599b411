// Addresses that nothing claims on the PC boards read as all ones, as the
// chipset's master abort answers them: guests/bus_hole.asm reads such
// addresses with single loads, after a store, and with a string copy, and
// writes every byte it read to the debug console.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "system/engine_test_util.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(BusHoleEngine, UnclaimedAddressesReadAllOnesAndRamStaysRam)
{
    EngineTestDir tmp("orvik-bus-hole");
    const std::string log = tmp.path + "/debugcon.bin";
    // byte, dword, byte after a store, dword in the PCI window, RAM, the
    // eight copied bytes, the end mark.
    const std::string want = std::string(1 + 4 + 1 + 4, '\xff') + "\x5a" + std::string(8, '\xff') + "E";
    for (const char *machine : {"pc", "q35"}) {
        SCOPED_TRACE(machine);
        std::remove(log.c_str());
        EngineProcess e({"-machine", machine, "-accel", "tcg", "-m", "32", "-bios",
                         std::string(HW_I386_GUEST_DIR) + "/bus_hole.bin", "-display", "none", "-nodefaults",
                         "-chardev", "file,id=d,path=" + log, "-device", "isa-debugcon,iobase=0x402,chardev=d",
                         "-ymp", "stdio"});
        e.negotiate();
        // The image ends halted; the console then holds all it wrote.
        std::string regs;
        bool halted = false;
        for (int i = 0; i < 20000 && !halted; i++) {
            regs = e.hmp("info registers");
            halted = regs.find("HLT=1") != std::string::npos && regs.find("EIP=0000fff0") == std::string::npos;
        }
        ASSERT_TRUE(halted) << regs;
        EXPECT_EQ(read_file(log), want);
    }
}

}  // namespace
