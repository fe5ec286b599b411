// The engine's trace options: every group of trace points is registered
// before the command line is read, and -trace (a name, a pattern, or
// enable=) and -d trace: switch them on, as trace-event-get-state then
// reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

struct TraceCase {
    std::vector<std::string> options;
    const char *load_file;    // state of "load_file"
    const char *hbitmap_set;  // state of "hbitmap_set"
};

TEST(EngineTrace, OptionsEnableTracePoints)
{
    const TraceCase cases[] = {
        {{}, "disabled", "disabled"},
        {{"-trace", "load_file"}, "enabled", "disabled"},
        {{"-trace", "enable=hbitmap_*"}, "disabled", "enabled"},
        {{"-trace", "hbitmap_*", "-trace", "-hbitmap_set"}, "disabled", "disabled"},
        {{"-d", "trace:load_file"}, "enabled", "disabled"},
    };
    for (const TraceCase &c : cases) {
        std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-display", "none", "-ymp", "stdio"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(c.options.empty() ? std::string("none") : c.options.back());
        int status = -1;
        std::string out = engine_run_batch(
            args,
            "{\"execute\": \"ymp_capabilities\"}\n"
            "{\"execute\": \"trace-event-get-state\", \"arguments\": {\"name\": \"load_file\"}}\n"
            "{\"execute\": \"trace-event-get-state\", \"arguments\": {\"name\": \"hbitmap_set\"}}\n"
            "{\"execute\": \"quit\"}\n",
            &status);
        EXPECT_EQ(status, 0);
        const std::vector<std::string> expected = {
            "{\"return\": {}}",
            std::string("{\"return\": [{\"name\": \"load_file\", \"state\": \"") + c.load_file + "\"}]}",
            std::string("{\"return\": [{\"name\": \"hbitmap_set\", \"state\": \"") + c.hbitmap_set + "\"}]}",
            "{\"return\": {}}",
        };
        EXPECT_EQ(engine_responses(out), expected) << out;
    }
}

}  // namespace
