// The engine's memory across resets: the BIOS image guests/reset_loop.asm
// writes and runs the same amount of new code on every boot, then resets
// the machine itself through port 0xCF9. What a reset leaves behind (code
// translated for the boots before, anything mapped or allocated anew)
// shows as resident memory that grows with the number of resets; it must
// stay where a few boots have put it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "system/engine_test_util.h"

namespace {

size_t file_size(const std::string &path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return f ? (size_t)f.tellg() : 0;
}

// VmRSS of PID in KiB.
long resident_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

TEST(ResetMemoryEngine, ResidentMemoryStaysFlatOverFiftyResets)
{
    EngineTestDir tmp("orvik-reset-memory");
    const std::string log = tmp.path + "/debugcon.bin";
    for (const char *machine : {"q35", "pc"}) {
        SCOPED_TRACE(machine);
        std::remove(log.c_str());
        EngineProcess e({"-machine", machine, "-accel", "tcg", "-m", "32", "-bios",
                         std::string(HW_I386_GUEST_DIR) + "/reset_loop.bin", "-display", "none", "-nodefaults",
                         "-chardev", "file,id=d,path=" + log, "-device", "isa-debugcon,iobase=0x402,chardev=d",
                         "-ymp", "stdio"});
        e.negotiate();
        long after5 = -1, after50 = -1;
        // Each boot writes one byte; the requests only step the test along.
        for (long i = 0; i < 2000000 && after50 < 0; i++) {
            ASSERT_EQ(e.request(R"({"execute": "query-status"})").rfind("{\"return\"", 0), 0u)
                << "the engine ended after " << file_size(log) << " boots";
            size_t boots = file_size(log);
            if (boots >= 5 && after5 < 0) after5 = resident_kib(e.pid());
            if (boots >= 50) after50 = resident_kib(e.pid());
        }
        ASSERT_GT(after5, 0);
        ASSERT_GT(after50, 0);
        printf("%s: resident after 5 resets %ld KiB, after 50 %ld KiB\n", machine, after5, after50);
        EXPECT_LE(after50, after5 + after5 / 10) << "after 5 resets " << after5 << " KiB, after 50 " << after50;
    }
}

}  // namespace
