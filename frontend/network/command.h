// The parsed `network` command handed to every handler, the uniform checks
// of its input, and the pieces of the command shared between its files.
// Internal to the network library and its tests.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvik {
class Store;
}

namespace orvik::net {

// One invocation: the words (word 0 is "network"), the options by name
// without dashes, and the request document of --file when the caller
// supplied it (null otherwise).
struct Command {
  const std::vector<std::string>& words;
  const std::map<std::string, std::string>& options;
  Json::Value document;

  // Word `index` (INVALID_ARGUMENT "Missing network command argument; use --help").
  std::string word(std::size_t index) const;
  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string get(const std::string& name, const std::string& fallback) const;
  // Exactly `count` words and no option beyond the global ones and `permitted`.
  void arguments(std::size_t count, const std::set<std::string>& permitted) const;
  // The option as 1 to 18 decimal digits ("Expected --NAME" otherwise).
  std::uint64_t number(const std::string& name) const;
};

// Throws orvik::Error(code, message, details) unless `ok`.
void check(bool ok, const std::string& message, const std::string& code, const Json::Value& details);
// A JSON object holding every required key and no key beyond the optional ones.
void keys(const Json::Value& document, const std::set<std::string>& required, const std::set<std::string>& optional);
// The string member `key` ("Expected string: KEY").
std::string command_text(const Json::Value& document, const std::string& key);

using MachineCheck = std::function<void(const Store&, const Json::Value&)>;

// The body of a journaled change: fills the write list from the request
// document and returns the command's data.
using ChangeBody = std::function<Json::Value(const Json::Value& document, Json::Value& writes)>;
// Runs `body` under the request journal of `request_id`: a repetition with
// the same arguments answers the recorded outcome (finishing a prepared
// change first), other arguments are refused.
Json::Value mutation(const Store& store, const Command& command, const std::string& request_id,
                     const ChangeBody& body, const std::function<void()>& commit_hook);

// The change body of the card, forward and cable operations of one machine.
struct MachineChange {
  const Command& command;
  Json::Value current;  // the stored configuration
  std::string operation;  // nic, forward, attach, connect, disconnect
  std::string action;     // add, update, remove (nic and forward)
  Json::Value definitions;
  const Store& store;
  std::filesystem::path dir;

  Json::Value operator()(const Json::Value& document, Json::Value& writes) const;
};

// The change body of named network create, update and delete (`action`):
// the new registry and, for create and update, the data root's reservations.
struct DefinitionChange {
  const Command& command;
  std::string action;
  const Store& store;

  Json::Value operator()(const Json::Value& document, Json::Value& writes) const;
};

// Requires `--network-revision` to name the current revision of the one named
// network that the cards of `candidate` reference (nothing when none does).
void revisions(const Json::Value& candidate, const Json::Value& definitions, const std::string& revision);

// `network reconcile NET_ID`: the plan (--plan) or its execution (--plan-id).
Json::Value reconcile_command(const Store& store, const Command& command, const Json::Value& definition,
                              const std::string& request_id);
Json::Value reconciliation_observation(const Store& store, const Json::Value& definition);
Json::Value reconciliation_missing_members(const Json::Value& observation);

}  // namespace orvik::net
