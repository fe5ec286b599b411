// The argument reader of the `network` command and its uniform refusals.
#include "frontend/network/command.h"

#include <regex>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::net {

namespace {

bool global_option(const std::string& name) {
  return name == "root" || name == "json" || name == "request-id" || name == "timeout";
}

const Json::Value kNoDetails(Json::objectValue);

}  // namespace

void check(bool ok, const std::string& message, const std::string& code, const Json::Value& details) {
  if (!ok) throw Error(code, message, details);
}

std::string Command::word(std::size_t index) const {
  check(index < words.size(), "Missing network command argument; use --help", "INVALID_ARGUMENT", kNoDetails);
  return words[index];
}

std::string Command::get(const std::string& name, const std::string& fallback) const {
  auto found = options.find(name);
  return found == options.end() ? fallback : found->second;
}

void Command::arguments(std::size_t count, const std::set<std::string>& permitted) const {
  check(words.size() == count, "Unexpected network command arguments", "INVALID_ARGUMENT", kNoDetails);
  for (const auto& [name, value] : options) {
    check(global_option(name) || permitted.count(name), "Unexpected option --" + name, "INVALID_ARGUMENT",
          kNoDetails);
  }
}

std::uint64_t Command::number(const std::string& name) const {
  static const std::regex digits("[0-9]{1,18}");
  const std::string value = get(name, "");
  check(std::regex_match(value, digits), "Expected --" + name, "INVALID_ARGUMENT", kNoDetails);
  return std::stoull(value);
}

void keys(const Json::Value& document, const std::set<std::string>& required, const std::set<std::string>& optional) {
  check(document.isObject(), "Expected a JSON object", "INVALID_ARGUMENT", kNoDetails);
  for (const std::string& name : required) {
    check(document.isMember(name), "Missing field: " + name, "INVALID_ARGUMENT", kNoDetails);
  }
  std::vector<std::string> names = document.getMemberNames();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    check(required.count(name) || optional.count(name), "Unknown field: " + name, "INVALID_ARGUMENT", kNoDetails);
  }
}

std::string command_text(const Json::Value& document, const std::string& key) {
  const Json::Value& value = member(document, key);
  check(value.isString(), "Expected string: " + key, "INVALID_ARGUMENT", kNoDetails);
  return value.asString();
}

}  // namespace orvik::net
