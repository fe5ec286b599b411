// The commands of one selected local machine: every callable first checks
// that the row is still the current row of its data root, runs the command
// line in this process on that root only, names only that machine, and
// compares the root and the placement once more right before the effect.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "frontend/cli/args.h"
#include "frontend/ui/forms/request_journal.h"

namespace orvik {

struct ManagerLocalCommands {
  // Throws when the selected row is no longer the current local row.
  std::function<void()> current;
  // Runs a command on the row's machine; returns its data.
  std::function<Json::Value(const std::vector<std::string>&)> run;
  // Runs a command with a typed document under the caller's request id.
  std::function<Json::Value(const std::vector<std::string>&, const Json::Value&, const std::string&)> submit;
  // The machine's pending-request journal; each operation checks the row first.
  native_request_journal::Journal journal;
};

// The bundle of a local machine row (remote rows and rows without an
// absolute directory are refused).
ManagerLocalCommands normal_manager_local_vm_commands(const Json::Value& row);
// The check run right before a command's effect: same root, same root id,
// same placement as when the row was selected.
Guard manager_local_placement_guard(const Json::Value& row);

namespace manager_commands {

// The positional words of a command line, by the command parser's own
// grammar; options that would choose another root or location are refused.
std::vector<std::string> words(const std::vector<std::string>& line);
// The data of a result envelope, or its error thrown.
Json::Value data(const Json::Value& envelope);

}  // namespace manager_commands
}  // namespace orvik
