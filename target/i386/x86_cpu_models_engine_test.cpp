// The x86 model catalogue as users reach it: the "-cpu help" listing, and
// the translator's defaults for named models seen over YMP and at start-up.
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

TEST(X86CpuModelsEngine, HelpListsEveryModelThenTheFlags)
{
    int status = -1;
    std::string err;
    std::string out = engine_run_batch({"-cpu", "help"}, "", &status, &err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    ASSERT_EQ(out.rfind("Available CPUs:\n", 0), 0u) << out;
    size_t flags = out.find("\n\nRecognized CPUID flags:\n");
    ASSERT_NE(flags, std::string::npos) << out;
    // One line per model, version and alias: the 46 definitions give 186
    // classes, with base, host and max 189.
    std::string models = out.substr(16, flags + 1 - 16);
    size_t lines = 0;
    for (char c : models) {
        lines += c == '\n';
    }
    EXPECT_EQ(lines, 189u);
    for (const char *line : {
             "  Haswell               (alias configured by machine type)\n",
             "  Haswell-noTSX         (alias of Haswell-v2)\n",
             "  Haswell-v4            Intel Core Processor (Haswell, no TSX, IBRS)\n",
             "  base                  base CPU model type with no features enabled\n",
             "  max                   Enables all features supported by the accelerator in the current host\n",
         }) {
        EXPECT_NE(models.find(line), std::string::npos) << line;
    }
    // Flags in byte order, two blanks at a line's start, lines within the
    // width, and an empty line at the end.
    std::string tail = out.substr(flags + 26);
    EXPECT_EQ(tail.rfind("  3dnow 3dnowext 3dnowprefetch ", 0), 0u) << tail.substr(0, 80);
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail.substr(tail.size() - 2), "\n\n");
    size_t pos = 0;
    while (pos < tail.size() - 1) {
        size_t end = tail.find('\n', pos);
        EXPECT_EQ(tail.compare(pos, 2, "  "), 0) << tail.substr(pos, end - pos);
        EXPECT_LE(end - pos, 75u) << tail.substr(pos, end - pos);
        pos = end + 1;
    }
}

TEST(X86CpuModelsEngine, TranslatorTurnsVmeOffForNamedModels)
{
    const std::string expand = R"({"execute": "query-cpu-model-expansion", "arguments": {"type": "full", "model": )"
                               R"({"name": "phenom"}}})";
    int status = -1;
    std::string err;
    std::string out = engine_run_batch({"-machine", "none", "-accel", "tcg", "-nodefaults", "-S", "-cpu",
                                        "Haswell,apic-id=0", "-ymp", "stdio"},
                                       std::string(R"({"execute": "ymp_capabilities"})") + "\n" + expand + "\n" +
                                           R"({"execute": "query-cpu-definitions"})" + "\n" +
                                           R"({"execute": "quit"})" + "\n",
                                       &status, &err);
    EXPECT_EQ(status, 0);
    std::vector<std::string> got = engine_responses(out);
    ASSERT_EQ(got.size(), 4u) << out;
    EXPECT_NE(got[1].find(R"("vme": false)"), std::string::npos) << got[1];
    EXPECT_EQ(got[1].find(R"("vme": true)"), std::string::npos) << got[1];
    // No definition misses the feature for want of translator support.
    EXPECT_NE(got[2].find(R"("name": "phenom")"), std::string::npos);
    EXPECT_EQ(got[2].find(R"("vme")"), std::string::npos) << got[2];
    // Haswell still asks for features the translator lacks, but not this one.
    EXPECT_NE(err.find("warning: TCG doesn't support requested feature: CPUID[eax=01h].ECX.pcid [bit 17]"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(".vme"), std::string::npos) << err;
}

}  // namespace
