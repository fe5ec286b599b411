// The x86 human-monitor commands answered by a running engine with one
// "max" vCPU held at reset.
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

const std::vector<std::string> kEngine = {"-machine", "none", "-accel", "ytest", "-m", "16M", "-nodefaults",
                                          "-cpu", "max,apic-id=0", "-S", "-ymp", "stdio"};

TEST(X86MonitorEngine, PagingPagesRegistersAndMachineChecks)
{
    engine_expect_exchanges(
        kEngine,
        {
        {R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
        // The vCPU is at reset: real mode, so there is nothing to walk.
        {engine_hmp_request("info tlb"), R"({"return": "PG disabled\r\n"})"},
        {engine_hmp_request("info mem"), R"({"return": "PG disabled\r\n"})"},
        {engine_hmp_request("info registers 7"), R"({"return": "CPU#7 not available\r\n"})"},
        // An unknown vCPU index is ignored without output.
        {engine_hmp_request("mce 5 0 0 0 0 0"), R"({"return": ""})"},
        {R"({"execute": "quit"})", R"({"return": {}})"},
        });
}

TEST(X86MonitorEngine, RegisterDumpShowsTheResetState)
{
    std::string input = std::string(R"({"execute": "ymp_capabilities"})") + "\n" +
                        engine_hmp_request("info registers") + "\n" + engine_hmp_request("info registers -a") +
                        "\n" + R"({"execute": "quit"})" + "\n";
    int status = -1;
    std::vector<std::string> got = engine_responses(engine_run_batch(kEngine, input, &status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(got.size(), 4u);
    for (int i : {1, 2}) {
        // Every block starts with the vCPU's index; the reset vector is
        // CS f000 with base ffff0000 and EIP fff0.
        EXPECT_EQ(got[i].rfind(R"({"return": "\r\nCPU#0\r\n)", 0), 0u) << got[i];
        EXPECT_NE(got[i].find("EIP=0000fff0"), std::string::npos) << got[i];
        EXPECT_NE(got[i].find("CS =f000 ffff0000 0000ffff"), std::string::npos) << got[i];
    }
}

}  // namespace
