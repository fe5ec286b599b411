// Input and control on a machine that another node serves: the command
// line's request, handed to the user's input role.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "frontend/cli/args.h"

namespace orvik::commands {

// Whether the line is an `input` or `control` command.
bool remote_input_word(const Args& args);
// The answer of an input or control line whose request id already names a
// client input request, whatever the inventory says now.
std::optional<Json::Value> remote_input_replay(Args& args, const std::string& request_id, bool root,
                                               int timeout_ms);
// One input or control command for the machine `binding` (null when
// `reattach`: the binding recorded under the request id).
Json::Value remote_input_command(Args& args, const Json::Value& binding, int timeout_ms, bool reattach,
                                 const std::string& request_id);

}  // namespace orvik::commands
