// Machine commands answered by the running engine over YMP on its standard
// streams: accelerators, UUID, wake-up, memory devices, storage keys.
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

// Starts the engine with a fixed command line, feeds it monitor commands as JSON lines and
// compares the replies word for word. The first test joins the requests into one batch and matches
// replies to requests by position, so the table order is the protocol order: the capabilities
// command opens the session and quit ends it. The second test passes request and reply pairs to a
// shared helper, wrapping human monitor commands in JSON with engine_hmp_request.
TEST(MachineYmpEngine, AcceleratorUuidWakeupMemoryDevicesAndStorageKeys)
{
    struct Case {
        const char *request, *response;
    } cases[] = {
        {R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
        {R"({"execute": "query-kvm"})", R"({"return": {"enabled": false, "present": false}})"},
        {R"({"execute": "query-accelerators"})",
         R"({"return": {"enabled": "tcg", "present": ["ytest", "tcg", "whpx"]}})"},
        {R"({"execute": "query-uuid"})", R"({"return": {"UUID": "00000000-0000-0000-0000-000000000000"}})"},
        {R"({"execute": "system_wakeup"})",
         R"({"error": {"class": "GenericError", "desc": "wake-up from suspend is not supported by this guest"}})"},
        {R"({"execute": "query-memory-devices"})", R"({"return": []})"},
        {R"({"execute": "dump-skeys", "arguments": {"filename": "/nonexistent/keys"}})",
         R"({"error": {"class": "GenericError", "desc": "Storage keys information not available for this architecture"}})"},
        {R"({"execute": "quit"})", R"({"return": {}})"},
    };
    std::string input;
    for (const Case &c : cases) {
        input += std::string(c.request) + "\n";
    }
    // Starts as a failing value, so the check below cannot pass unless the run stores a real exit
    // status.
    int status = -1;
    std::string out =
        engine_run_batch({"-machine", "none", "-accel", "tcg", "-nodefaults", "-S", "-ymp", "stdio"}, input, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> got = engine_responses(out);
    // Has to stop the test on a mismatch: the loop below indexes cases by reply number, and one
    // extra or lost reply would pair every later one with the wrong request.
    ASSERT_EQ(got.size(), sizeof(cases) / sizeof(cases[0])) << out;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], cases[i].response) << cases[i].request;
    }
}

// The line is pasted in without escaping, so it must not contain quotes or backslashes.
std::string engine_hmp_request(const char *line)
{
    return std::string(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")") + line + "\"}}";
}

// The replies are raw string literals, so \r\n in them is the JSON escape as sent, not real
// line-end characters. The 16M given on the command line comes back in bytes: 16 * 1048576 =
// 16777216.
TEST(MachineYmpEngine, HumanMonitorInfoCommands)
{
    engine_expect_exchanges(
        {"-machine", "none,memory-backend=mem0", "-m", "16M", "-nodefaults", "-S", "-ymp",
                                  "stdio", "-object", "memory-backend-ram,id=mem0,size=16M",
                                  "-object", "cryptodev-backend-builtin,id=c0"},
        {
        {R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
        {engine_hmp_request("info kvm"), R"({"return": "kvm support: not compiled\r\n"})"},
        {engine_hmp_request("info accelerators"), R"({"return": "ytest [tcg] whpx\r\n"})"},
        {engine_hmp_request("info uuid"), R"({"return": "00000000-0000-0000-0000-000000000000\r\n"})"},
        {engine_hmp_request("info memdev"),
         R"({"return": "memory backend: mem0\r\n  size:  16777216\r\n  merge: false\r\n  dump: true\r\n)"
         R"(  prealloc: false\r\n  share: false\r\n  policy: default\r\n  host nodes: \r\n\r\n"})"},
        {engine_hmp_request("info memory_size_summary"), R"({"return": "base memory: 16777216\r\n"})"},
        {engine_hmp_request("info numa"), R"({"return": "0 nodes\r\n"})"},
        {engine_hmp_request("info vm-generation-id"), R"({"return": "Error: VM Generation ID device not found\r\n"})"},
        {engine_hmp_request("info cryptodev"), R"({"return": "c0: service=[mac|hash|cipher]\r\n    queue 0: type=builtin\r\n"})"},
        {engine_hmp_request("info hotpluggable-cpus"), R"({"return": "Error: machine does not support hot-plugging CPUs\r\n"})"},
        {engine_hmp_request("info memory-devices"), R"({"return": ""})"},
        {engine_hmp_request("info cpus"), R"({"return": ""})"},
        {R"({"execute": "quit"})", R"({"return": {}})"},
        });
}

}  // namespace
