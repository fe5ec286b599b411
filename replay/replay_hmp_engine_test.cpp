// The human monitor's record/replay commands in an engine that neither
// records nor replays.
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

// Sends the human monitor's replay commands to an engine started without any record/replay option
// and checks the exact text of each answer.
TEST(ReplayHmpEngine, CommandsAnswerThatReplayIsOff)
{
    // Each pair is a request and its expected reply. The refusals arrive as text inside an
    // ordinary "return", not as protocol errors, and the final quit still succeeds.
    engine_expect_exchanges(
        {"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"},
        {
        {R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
        {engine_hmp_request("info replay"), R"({"return": "Record/replay is not active\r\n"})"},
        {engine_hmp_request("replay_break 100"),
         R"({"return": "Error: setting the breakpoint is allowed only in play mode\r\n"})"},
        {engine_hmp_request("replay_delete_break"),
         R"({"return": "Error: replay breakpoints are allowed only in play mode\r\n"})"},
        {engine_hmp_request("replay_seek 5"), R"({"return": "Error: replay must be enabled to seek\r\n"})"},
        {R"({"execute": "quit"})", R"({"return": {}})"},
        });
}

}  // namespace
