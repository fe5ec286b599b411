// What a reset leaves in the processor, as a guest reads it: the BIOS
// image guests/reset_state.asm reports MTRRs, MISC_ENABLE, the x87 control
// word and an x87 division, MXCSR and SSE results that depend on the
// soft-float state (rounding, the NaN of two NaNs, the default NaN) after
// power-on, then programs the MTRRs and round-toward-zero in both units,
// resets the machine through port 92 and reports again. Both reports must
// be the power-on state.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "system/engine_test_util.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string le(uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; i++) s += (char)(v >> (8 * i));
    return s;
}

// The report of a processor in its power-on state, with MISC_ENABLE as
// given (bit 0, and bit 18 when the model has MONITOR).
std::string power_on_report(uint64_t misc_enable)
{
    std::string r;
    for (int msr = 0; msr < 4; msr++) r += le(0, 8);  // MTRRs
    r += le(misc_enable, 8);
    r += le(0x037F, 2);
    r += le(0xAAAAAAAAAAAAAAABull, 8) + le(0x3FFD, 2);  // 1/3 rounded to nearest
    r += le(0x1F80, 4);
    r += le(0x3EAAAAAB, 4);  // 1/3 rounded to nearest
    r += le(0x7FC00001, 4);  // the first operand's NaN
    r += le(0xFFC00000, 4);  // the default NaN
    return r;
}

TEST(ResetStateEngine, ResetRestoresPowerOnState)
{
    EngineTestDir tmp("orvik-reset-state");
    const std::string log = tmp.path + "/debugcon.bin";
    const size_t report = 40 + 2 + 10 + 16;
    for (const char *machine : {"pc,acpi=off", "q35"}) {
        SCOPED_TRACE(machine);
        std::remove(log.c_str());
        {
            EngineProcess e({"-machine", machine, "-accel", "tcg", "-cpu", "max", "-m", "32", "-bios",
                             std::string(HW_I386_GUEST_DIR) + "/reset_state.bin", "-display", "none",
                             "-nodefaults", "-chardev", "file,id=d,path=" + log, "-device",
                             "isa-debugcon,iobase=0x402,chardev=d", "-ymp", "stdio"});
            e.negotiate();
            // Each request is a step of the engine's life: the guest needs
            // a few thousand instructions and one reset.
            std::string out;
            for (int i = 0; i < 20000 && out.size() < 2 * report + 3; i++) {
                ASSERT_EQ(e.request(R"({"execute": "query-status"})").rfind("{\"return\"", 0), 0u)
                    << "the engine ended; debug console so far: " << out.size() << " bytes";
                out = read_file(log);
            }
            ASSERT_EQ(out.size(), 2 * report + 3);
            ASSERT_EQ(out[0], 'A');
            ASSERT_EQ(out[report + 1], 'B');
            EXPECT_EQ(out[2 * report + 2], 'E');
            std::string first = out.substr(1, report), second = out.substr(report + 2, report);
            uint64_t misc = (uint8_t)first[32] | (uint64_t)(uint8_t)first[34] << 16;
            EXPECT_TRUE(misc == 1 || misc == 0x40001) << misc;
            EXPECT_EQ(first, power_on_report(misc)) << "after power-on";
            EXPECT_EQ(second, power_on_report(misc)) << "after the guest's reset";
        }
    }
}

}  // namespace
