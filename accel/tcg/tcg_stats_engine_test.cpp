// The statistics text of the translating accelerator through the engine as
// users run it: "x-query-jit" with and without instruction counting and
// its align option.
#include <filesystem>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Runs the engine with EXTRA options on a machine without devices, asks
// for the statistics and quits; returns everything it printed.
std::string jit_text(const std::string &extra)
{
    const char *exe = getenv("ORVIK_EXE");
    EXPECT_NE(exe, nullptr);
    if (!exe) {
        return "";
    }
    char dir[] = "/tmp/orvik-jit-stats-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string input = std::string(dir) + "/in";
    FILE *f = fopen(input.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fputs("{\"execute\":\"ymp_capabilities\"}\n"
          "{\"execute\":\"x-query-jit\",\"id\":1}\n"
          "{\"execute\":\"quit\"}\n",
          f);
    fclose(f);
    std::string cmd = std::string(exe) + " __engine --resource-dir " + dir +
                      " -- -machine none -nodefaults -S " + extra + " -ymp stdio < " + input +
                      " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    if (p) {
        pclose(p);
    }
    // The engine leaves its resource files in the directory too.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

TEST(JitStatistics, InstructionCountingLinesFollowTheOptions)
{
    struct Case {
        const char *options;
        const char *tail;  // after "TLB elided flushes  0\n", to the end of the text
    } cases[] = {
        {"", ""},
        {"-icount shift=3", "Host - Guest clock  0 ms\\nMax guest delay     NA\\nMax guest advance   NA\\n"},
        {"-icount shift=3,align=on",
         "Host - Guest clock  0 ms\\nMax guest delay     0 ms\\nMax guest advance   0 ms\\n"},
    };
    for (const Case &c : cases) {
        std::string out = jit_text(c.options);
        std::string expect = std::string("TLB elided flushes  0\\n") + c.tail + "\"}, \"id\": 1}";
        EXPECT_NE(out.find(expect), std::string::npos) << c.options << "\n" << out;
    }
}

TEST(JitStatistics, AlignNeedsAFixedShiftAndSleep)
{
    struct Case {
        const char *options;
        const char *error;
    } cases[] = {
        {"-icount shift=auto,align=on", "shift=auto and align=on are incompatible"},
        {"-icount shift=3,align=on,sleep=off", "align=on and sleep=off are incompatible"},
        {"-icount align=on", "Please specify shift option when using align"},
    };
    for (const Case &c : cases) {
        std::string out = jit_text(c.options);
        EXPECT_NE(out.find(c.error), std::string::npos) << c.options << "\n" << out;
        EXPECT_EQ(out.find("\"id\": 1"), std::string::npos) << c.options << "\n" << out;
    }
}

}  // namespace
