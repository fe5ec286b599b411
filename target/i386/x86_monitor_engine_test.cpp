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

// The injection is carried out by the vCPU's own thread, with the machine
// paused and running: each request is answered, its events on the way.
TEST(X86MonitorEngine, MachineChecksReachTheVcpuPausedAndRunning)
{
    EngineProcess e(kEngine);
    e.negotiate();
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "paused");
        if (running) {
            EXPECT_EQ(e.request(R"({"execute": "cont"})"), R"({"return": {}})");
        }
        // A corrected error is stored in the bank.
        EXPECT_EQ(e.hmp("mce 0 3 0x8000000000000001 0 0x2000 0"), R"({"return": ""})");
        EXPECT_NE(e.event("MEMORY_FAILURE").find(R"("action": "inject")"), std::string::npos);
        // An uncorrected one finds CR4.MCE clear at reset: the guest is reset.
        EXPECT_EQ(e.hmp("mce 0 2 0xb000000000000000 5 0x1000 0"),
                  R"({"return": "CPU 0: MCE capability is not enabled, raising triple fault\r\n"})");
        EXPECT_NE(e.event("MEMORY_FAILURE").find(R"("action": "reset")"), std::string::npos);
        EXPECT_NE(e.event("RESET").find(R"("reason": "guest-reset")"), std::string::npos);
    }
}

}  // namespace
