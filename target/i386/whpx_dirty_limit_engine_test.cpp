// The dirty page limit as an operator drives it over the machine
// protocol: accepted by an engine whose hypervisor keeps dirty rings,
// refused by one without rings and under the translator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/engine_test_util.h"
#include "target/i386/whpx-platform.h"

namespace {

// Drives an engine over its machine protocol and compares replies with fixed JSON text. machine()
// builds the engine's arguments for one accelerator, ymp() builds the command lines, and the tests
// pair commands with the replies they expect. The exchanges share one engine, so their order
// matters: a limit set by one command is what the next query reports. The last test sends no
// commands, because there the engine must refuse to start.
std::string ymp(const std::string &command, const std::string &args = "")
{
    // args is pasted in unquoted, so it must already be a JSON object; left empty, the arguments
    // member is dropped and ymp("quit") gives {"execute": "quit"}.
    return "{\"execute\": \"" + command + "\"" + (args.empty() ? "" : ", \"arguments\": " + args) + "}";
}

std::vector<std::string> machine(const std::string &accel)
{
    return {"-machine", "none", "-m", "16", "-accel", accel, "-cpu", "max,apic-id=0",
            "-S", "-nodefaults", "-ymp", "stdio"};
}

// One text serves the translator, the hypervisor started without rings and a host that cannot
// provide them, so changing the engine's message means changing it here once.
const char kRefusal[] =
    R"({"error": {"class": "GenericError", "desc": "dirty page limit feature requires KVM with accelerator property 'dirty-ring-size' set'"}})";

TEST(DirtyLimitEngine, TheHypervisorWithDirtyRingsTakesLimits)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    if (whv_dirty_ring_max_entries() < 4096) {
        // Asked for rings the host does not keep, the engine still starts
        // and the limit is refused.
        engine_expect_exchanges(machine("whpx,dirty-ring-size=4096"),
                                {
                                    {ymp("ymp_capabilities"), R"({"return": {}})"},
                                    {ymp("set-vcpu-dirty-limit", R"({"dirty-rate": 100})"), kRefusal},
                                    {ymp("quit"), R"({"return": {}})"},
                                });
        // Skipping after the exchange still checks the refusal, while the report shows that limits
        // themselves were not exercised.
        GTEST_SKIP() << "this host's KVM offers no dirty ring of 4096 entries";
    }
    // The replies build on each other: 100 is set for processor 0 and queried, then a command
    // without cpu-index replaces it with 300, and cancelling empties the list again.
    engine_expect_exchanges(
        machine("whpx,dirty-ring-size=4096"),
        {
            {ymp("ymp_capabilities"), R"({"return": {}})"},
            {ymp("query-vcpu-dirty-limit"), R"({"return": []})"},
            {ymp("set-vcpu-dirty-limit", R"({"cpu-index": 1, "dirty-rate": 100})"),
             R"({"error": {"class": "GenericError", "desc": "incorrect cpu index specified"}})"},
            {ymp("set-vcpu-dirty-limit", R"({"cpu-index": 0, "dirty-rate": 100})"), R"({"return": {}})"},
            {ymp("query-vcpu-dirty-limit"),
             R"({"return": [{"limit-rate": 100, "current-rate": 0, "cpu-index": 0}]})"},
            {ymp("set-vcpu-dirty-limit", R"({"dirty-rate": 300})"), R"({"return": {}})"},
            {ymp("human-monitor-command", R"({"command-line": "info vcpu_dirty_limit"})"),
             R"({"return": "vcpu[0], limit rate 300 (MB/s), current rate 0 (MB/s)\r\n"})"},
            {ymp("cancel-vcpu-dirty-limit", R"({"cpu-index": 0})"), R"({"return": {}})"},
            {ymp("query-vcpu-dirty-limit"), R"({"return": []})"},
            {ymp("human-monitor-command", R"({"command-line": "info vcpu_dirty_limit"})"),
             R"({"return": "Dirty page limit not enabled!\r\n"})"},
            {ymp("quit"), R"({"return": {}})"},
        });
}

TEST(DirtyLimitEngine, WithoutDirtyRingsTheLimitIsRefused)
{
    struct Case {
        const char *accel;
        bool needs_kvm;
    };
    for (const Case &c : {Case{"tcg", false}, Case{"whpx", true}}) {
        SCOPED_TRACE(c.accel);
        const char *reason = nullptr;
        // Moves on instead of skipping, since a skip would mark the whole test although the
        // translator case has run.
        if (c.needs_kvm && whv_failed(whv_probe(&reason))) continue;
        // Cancel and query succeed even though no limit could be set; just the set command is an
        // error.
        engine_expect_exchanges(machine(c.accel),
                                {
                                    {ymp("ymp_capabilities"), R"({"return": {}})"},
                                    {ymp("set-vcpu-dirty-limit", R"({"cpu-index": 0, "dirty-rate": 100})"),
                                     kRefusal},
                                    {ymp("cancel-vcpu-dirty-limit"), R"({"return": {}})"},
                                    {ymp("query-vcpu-dirty-limit"), R"({"return": []})"},
                                    {ymp("quit"), R"({"return": {}})"},
                                });
    }
}

TEST(DirtyLimitEngine, ARingSizeThatIsNoPowerOfTwoIsRefusedAtStart)
{
    int status = -1;
    std::string err;
    std::string out = engine_run_batch(machine("whpx,dirty-ring-size=1000"), "", &status, &err);
    EXPECT_NE(status, 0) << out;
    // Many start failures give a nonzero status, so the message ties this one to the ring size;
    // 1000 lies between 512 and 1024.
    EXPECT_NE(err.find("KVM: dirty ring size 1000 is not a power of two"), std::string::npos) << err;
}

}  // namespace
