// Several vCPUs of the translator, each on its own thread, poll the PM
// timer and an unused port together (guests/pm_timer_smp.asm): every vCPU
// must read a timer that never goes back and moves, the unused port must
// read as all ones at every width and drop writes, and the guest must get
// to its end (all vCPUs done, reset with -no-reboot ends the engine).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

struct Case {
    const char *machine;
    uint32_t pm_port;
    uint32_t cpus;
};

const Case kCases[] = {
    {"pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,sata=off", 0xB008, 4},
    {"pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", 0x608, 4},
    {"pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", 0x608, 2},
};

std::vector<char> read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put32(std::vector<char> &image, size_t at, uint32_t v)
{
    memcpy(image.data() + at, &v, 4);
}

TEST(PmTimerSmpGuest, VcpusPollingTogetherReadAForwardTimerAndOnesFromAnUnusedPort)
{
    std::vector<char> image = read_all(std::string(HW_ACPI_GUEST_DIR) + "/pm_timer_smp.bin");
    ASSERT_EQ(image.size(), 0x10000u);
    ASSERT_EQ(std::string(image.data(), 4), "PMTS");
    char tmpl[] = "/tmp/orvik-pmtimer-smp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.machine) + " vCPUs " + std::to_string(c.cpus));
        put32(image, 4, c.cpus);
        put32(image, 8, 200000);
        put32(image, 12, c.pm_port);
        const std::string bios = dir + "/pm_timer_smp.bin";
        std::ofstream(bios, std::ios::binary | std::ios::trunc).write(image.data(), (std::streamsize)image.size());
        const std::string debug = dir + "/debugcon.txt";
        std::filesystem::remove(debug);
        int status = -1;
        std::string err;
        engine_run_batch({"-machine", c.machine, "-accel", "tcg,thread=multi", "-m", "64", "-smp",
                          std::to_string(c.cpus), "-bios", bios, "-display", "none", "-nodefaults", "-vga",
                          "none", "-no-reboot", "-chardev", "file,id=dbg,path=" + debug, "-device",
                          "isa-debugcon,iobase=0x402,chardev=dbg"},
                         "", &status, &err);
        EXPECT_EQ(status, 0) << err;
        std::vector<char> said = read_all(debug);
        EXPECT_EQ(std::string(said.begin(), said.end()), "K" + std::to_string(c.cpus)) << err;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
