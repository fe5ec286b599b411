// The "migration" object driven as users drive it: -global presets of its
// properties seen by the query commands, overridden later by the set
// commands, and bad presets ending the start-up with the check's message.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

// Each entry is a bare "property=value"; the driver name is added here, so "x-events=on" becomes
// the two arguments "-global" and "migration.x-events=on". The order of the entries is kept.
std::vector<std::string> engine_args(const std::vector<std::string> &globals)
{
    std::vector<std::string> args = {"-machine", "none", "-m", "16M", "-nodefaults", "-S", "-ymp", "stdio"};
    for (const std::string &g : globals) {
        args.push_back("-global");
        args.push_back("migration." + g);
    }
    return args;
}

// The text of a member of a one-line answer, from the member name to the
// next comma or closing brace.
std::string member(const std::string &line, const std::string &name)
{
    // The quotes and colon are part of the key, so a name matches only as a whole member name and
    // not as the tail of a longer one.
    std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    if (at == std::string::npos) {
        return "<absent>";
    }
    at += key.size();
    // The value is returned as raw JSON text: a string keeps its quotes, and a value that itself
    // holds a comma or a closing brace would be cut short there.
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// Returns the state, "true" or "false", of one capability in the list answer, or "<absent>". The
// state stands before the name in each element, so the search finds the name first and then looks
// backwards for the state.
std::string capability(const std::string &line, const std::string &name)
{
    std::string key = "{\"state\": ";
    std::string tail = ", \"capability\": \"" + name + "\"}";
    size_t at = line.find(tail);
    if (at == std::string::npos) {
        return "<absent>";
    }
    // The nearest key before the name belongs to the same element. For {"state": true,
    // "capability": "events"} at the start of a line, start is 0, the key is 10 long and the tail
    // begins at 14, which leaves the 4 characters of "true".
    size_t start = line.rfind(key, at);
    return line.substr(start + key.size(), at - start - key.size());
}

// Runs the engine with ARGS and no input; returns what it wrote to its
// standard error and sets STATUS to its exit status.
std::string engine_start_error(const std::vector<std::string> &args, int *status)
{
    char path[] = "/tmp/orvik-migobj-XXXXXX";
    int err = mkstemp(path);
    EXPECT_GE(err, 0);
    // The name goes away at once, but the file lives on until its last descriptor is closed, so
    // nothing is left in /tmp.
    unlink(path);
    // Keeps the test's own standard error so that it can be put back after the run; until then
    // descriptor 2 is the temporary file.
    int saved = dup(2);
    dup2(err, 2);
    // The answers on standard output are dropped; callers look only at the error text and the
    // status.
    engine_run_batch(args, R"({"execute": "quit"})" "\n", status);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Descriptors made by dup2 share one file offset, which the writes have moved to the end, so
    // reading has to start with a rewind.
    lseek(err, 0, SEEK_SET);
    while ((n = read(err, buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    close(err);
    return text;
}

const char *kQueryParams = R"({"execute": "query-migrate-parameters"})";
const char *kQueryCaps = R"({"execute": "query-migrate-capabilities"})";

TEST(EngineMigrationObject, GlobalsPresetParametersAndCapabilities)
{
    // Five requests give five answers, read by position below: r[1] parameters, r[2] capabilities,
    // r[3] the monitor text. Adding a request shifts these indexes.
    std::string input = std::string(R"({"execute": "ymp_capabilities"})") + "\n" + kQueryParams + "\n" + kQueryCaps +
                        "\n" + engine_hmp_request("info migrate -a") + "\n" + R"({"execute": "quit"})" + "\n";
    int status = -1;
    // Several property names carry an "x-" that the parameter or capability lacks:
    // "x-downtime-limit" is queried as "downtime-limit". The presets must also pass the checks
    // together: the maximum throttle of 80 is not below the initial 30, and switchover-ack comes
    // with return-path.
    std::string out = engine_run_batch(
        engine_args({"x-max-bandwidth=1000", "x-downtime-limit=1234", "multifd-channels=7",
                     "multifd-compression=zlib", "mode=cpr-reboot", "zero-page-detection=legacy",
                     "tls-creds=creds0", "xbzrle-cache-size=1M", "announce-step=7", "x-cpu-throttle-initial=30",
                     "max-cpu-throttle=80", "x-cpu-throttle-tailslow=on", "x-xbzrle=on", "x-events=on",
                     "x-return-path=on", "x-switchover-ack=on", "send-switchover-start=off",
                     "x-clear-bitmap-shift=20"}),
        input, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> r = engine_responses(out);
    // Has to be an ASSERT: the indexing below would run past the vector if the engine had stopped
    // early.
    ASSERT_EQ(r.size(), 5u) << out;
    const std::string &p = r[1];
    // Expected values are the JSON text that member() returns, hence the inner quotes on strings.
    // Sizes come back in bytes: "1M" is 1024 * 1024 = 1048576.
    struct {
        const char *name, *value;
    } params[] = {
        {"max-bandwidth", "1000"},
        {"downtime-limit", "1234"},
        {"multifd-channels", "7"},
        {"multifd-compression", "\"zlib\""},
        {"mode", "\"cpr-reboot\""},
        {"zero-page-detection", "\"legacy\""},
        {"tls-creds", "\"creds0\""},
        {"tls-hostname", "\"\""},
        {"xbzrle-cache-size", "1048576"},
        {"announce-step", "7"},
        {"cpu-throttle-initial", "30"},
        {"max-cpu-throttle", "80"},
        {"cpu-throttle-tailslow", "true"},
        // Untouched ones keep their defaults.
        {"cpu-throttle-increment", "10"},
        {"throttle-trigger-threshold", "50"},
        {"x-checkpoint-delay", "20000"},
    };
    for (auto &c : params) {
        EXPECT_EQ(member(p, c.name), c.value) << c.name << " in " << p;
    }
    const std::string &caps = r[2];
    for (const char *on : {"xbzrle", "events", "return-path", "switchover-ack"}) {
        EXPECT_EQ(capability(caps, on), "true") << on;
    }
    for (const char *off : {"multifd", "auto-converge", "postcopy-ram", "mapped-ram"}) {
        EXPECT_EQ(capability(caps, off), "false") << off;
    }
    // These properties are checked in the "info migrate -a" listing, by substring because the
    // whole listing is one answer. The first two are preset above; send-configuration is not and
    // shows its default.
    EXPECT_NE(r[3].find("send-switchover-start: off"), std::string::npos) << r[3];
    EXPECT_NE(r[3].find("clear-bitmap-shift: 20"), std::string::npos) << r[3];
    EXPECT_NE(r[3].find("send-configuration: on"), std::string::npos) << r[3];
}

TEST(EngineMigrationObject, CommandsOverrideThePresets)
{
    // Seven requests: two valid set commands, one refused, then both queries, so the queries at
    // r[4] and r[5] show the state after all three.
    std::string input = std::string(R"({"execute": "ymp_capabilities"})") + "\n" +
                        R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 5000}})" + "\n" +
                        R"({"execute": "migrate-set-capabilities", "arguments": {"capabilities": )"
                        R"([{"capability": "xbzrle", "state": false}]}})" + "\n" +
                        // A preset does not make a later bad value acceptable.
                        R"({"execute": "migrate-set-parameters", "arguments": {"cpu-throttle-initial": 0}})" + "\n" +
                        kQueryParams + "\n" + kQueryCaps + "\n" + R"({"execute": "quit"})" + "\n";
    int status = -1;
    std::string out = engine_run_batch(engine_args({"x-max-bandwidth=1000", "x-xbzrle=on", "x-events=on",
                                                    "x-cpu-throttle-initial=30"}),
                                       input, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> r = engine_responses(out);
    ASSERT_EQ(r.size(), 7u) << out;
    EXPECT_EQ(r[1], R"({"return": {}})");
    EXPECT_EQ(r[2], R"({"return": {}})");
    EXPECT_EQ(r[3], R"({"error": {"class": "GenericError", "desc": "Option cpu-throttle-initial expects an )"
                    R"(integer in the range of 1 to 99"}})");
    EXPECT_EQ(member(r[4], "max-bandwidth"), "5000");
    // The refused 0 leaves the preset 30 in place.
    EXPECT_EQ(member(r[4], "cpu-throttle-initial"), "30");
    EXPECT_EQ(capability(r[5], "xbzrle"), "false");
    // The set command named only xbzrle, so the other preset capability stays on.
    EXPECT_EQ(capability(r[5], "events"), "true");
}

TEST(EngineMigrationObject, BadPresetsEndTheStartUp)
{
    // Range and compatibility messages use the parameter or capability name, without "x-", while a
    // value that cannot be parsed is reported under the property name as given, such as
    // 'x-xbzrle'. 6000 fails as it lies between the powers 4096 and 8192. The multifd case needs
    // two presets because the clash is between them, and switchover-ack fails here for want of the
    // return-path that the first test also sets.
    struct {
        std::vector<std::string> globals;
        const char *message;
    } cases[] = {
        {{"x-cpu-throttle-initial=0"}, "Option cpu-throttle-initial expects an integer in the range of 1 to 99"},
        {{"max-cpu-throttle=10"}, "Option max-cpu-throttle expects an integer in the range of cpu-throttle-initial to 99"},
        {{"xbzrle-cache-size=6000"}, "Option xbzrle-cache-size expects a power of two no less than the target page size"},
        {{"multifd-channels=0"}, "Option multifd-channels expects a value between 1 and 255"},
        {{"x-multifd=on", "x-xbzrle=on"}, "Multifd is not compatible with xbzrle"},
        {{"x-switchover-ack=on"}, "Capability 'switchover-ack' requires capability 'return-path'"},
        {{"x-colo=on"}, "YAVO compiled without replication module can't enable COLO"},
        {{"x-xbzrle=maybe"}, "Parameter 'x-xbzrle' expects 'on' or 'off'"},
        {{"multifd-compression=lz4"}, "Parameter 'multifd-compression' does not accept value 'lz4'"},
        {{"no-such-property=1"}, "Property 'migration.no-such-property' not found"},
    };
    for (auto &c : cases) {
        // The message goes to standard error; the engine ends before it
        // answers anything.
        int status = -1;
        std::string out = engine_start_error(engine_args(c.globals), &status);
        // The first preset labels a failure, so each case needs at least one.
        EXPECT_EQ(status, 1) << c.globals[0];
        // A substring match, so other text around the message on standard error does not matter.
        EXPECT_NE(out.find(c.message), std::string::npos) << c.globals[0] << ": " << out;
    }
}

}  // namespace
