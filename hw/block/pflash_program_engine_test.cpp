// A byte the guest programs into the variable chip reaches the image file
// when the machine stops or quits, even while the chip is left in its
// status mode: guests/pflash_program.asm, the code chip, programs 0xA5 at
// offset 5 of the variable chip, says "P" on the debug console and halts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(PflashProgramEngine, ProgrammedByteIsInTheImageWhenTheMachineStopsOrQuits)
{
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr) << "run the test through ctest";
    const std::string code = (std::filesystem::path(exe).parent_path() / "hw" / "block" / "pflash_program.bin").string();
    for (const char *ending : {"stop", "quit"}) {
        SCOPED_TRACE(ending);
        EngineTestDir tmp("orvik-pflash-program");
        const std::string vars = tmp.path + "/vars.fd", log = tmp.path + "/debugcon.bin";
        {
            std::ofstream f(vars, std::ios::binary);
            f << std::string(128 * 1024, '\x11');
        }
        EngineProcess e({"-machine", "pc", "-accel", "tcg", "-m", "32", "-display", "none", "-nodefaults", "-drive",
                         "if=pflash,format=raw,readonly=on,file=" + code, "-drive",
                         "if=pflash,format=raw,file=" + vars, "-chardev", "file,id=d,path=" + log, "-device",
                         "isa-debugcon,iobase=0x402,chardev=d", "-ymp", "stdio"},
                        tmp.path + "/engine");
        e.negotiate();
        std::string regs;
        bool halted = false;
        for (int i = 0; i < 20000 && !halted; i++) {
            regs = e.hmp("info registers");
            halted = regs.find("HLT=1") != std::string::npos && regs.find("EIP=0000fff0") == std::string::npos;
        }
        ASSERT_TRUE(halted) << regs;
        ASSERT_EQ(read_file(log), "P");
        if (std::string(ending) == "stop") {
            EXPECT_EQ(e.request(R"({"execute": "stop"})"), R"({"return": {}})");
        } else {
            EXPECT_EQ(e.quit(), 0);
        }
        std::string image = read_file(vars);
        ASSERT_EQ(image.size(), 128u * 1024);
        EXPECT_EQ((uint8_t)image[5], 0xa5);
        // Only the programmed byte changed.
        image[5] = '\x11';
        EXPECT_EQ(image, std::string(128 * 1024, '\x11'));
    }
}

}  // namespace
