// A reset wakes a vCPU that sat halted with interrupts off: the BIOS image
// guests/halt_boot.asm says "B" on the debug console and halts; after each
// system_reset the first vCPU must run it again, while the second stays
// parked at the reset vector until a start-up IPI.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "system/engine_test_util.h"

namespace {

// The register dump of vCPU N in an "info registers -a" answer.
std::string cpu_dump(const std::string &all, int n)
{
    size_t at = all.find("CPU#" + std::to_string(n));
    if (at == std::string::npos) {
        return "";
    }
    size_t end = all.find("CPU#", at + 4);
    return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool halted_in_image(const std::string &dump)
{
    return dump.find("HLT=1") != std::string::npos && dump.find("EIP=0000fff0") == std::string::npos;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(ResetHaltedEngine, ResetRunsTheFirstVcpuAgainAndKeepsTheOthersParked)
{
    EngineTestDir tmp("orvik-reset-halt");
    const std::string log = tmp.path + "/debugcon.bin";
    for (const char *machine : {"pc,acpi=off", "q35"}) {
        SCOPED_TRACE(machine);
        std::remove(log.c_str());
        EngineProcess e({"-machine", machine, "-accel", "tcg", "-m", "32", "-smp", "2", "-bios",
                         std::string(HW_I386_GUEST_DIR) + "/halt_boot.bin", "-display", "none", "-nodefaults",
                         "-chardev", "file,id=d,path=" + log, "-device", "isa-debugcon,iobase=0x402,chardev=d",
                         "-ymp", "stdio"});
        e.negotiate();
        for (int boot = 1; boot <= 3; boot++) {
            // The image halts within a few instructions of its start; a
            // vCPU left halted at the reset vector never gets there.
            std::string all;
            bool reached = false;
            for (int i = 0; i < 20000 && !reached; i++) {
                all = e.hmp("info registers -a");
                reached = halted_in_image(cpu_dump(all, 0));
            }
            ASSERT_TRUE(reached) << "boot " << boot << ":\n" << all;
            const std::string second = cpu_dump(all, 1);
            EXPECT_NE(second.find("HLT=1"), std::string::npos) << second;
            EXPECT_NE(second.find("EIP=0000fff0"), std::string::npos) << second;
            EXPECT_EQ(read_file(log), std::string(boot, 'B'));
            if (boot < 3) {
                EXPECT_EQ(e.request(R"({"execute": "system_reset"})"), R"({"return": {}})");
            }
        }
    }
}

}  // namespace
