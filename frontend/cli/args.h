// The parsed command line of one invocation: positional words and options.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvik {

class Store;

// Callback of in-process callers: refuses a resolved machine by throwing an
// orvik::Error. Called with the opened store and the machine's record.
using Guard = std::function<void(const Store&, const Json::Value&)>;

// One grammar for every command: options may stand anywhere, "--name value"
// or a switch; no "=" form. Which options are switches is fixed here, so the
// whole line is checked before any command word is read.
class Args {
 public:
  explicit Args(const std::vector<std::string>& argv);

  // Positional word `index`; INVALID_ARGUMENT past the last one.
  const std::string& word(std::size_t index) const;
  // First value of `name`, "true" for a switch, else `fallback`.
  std::string get(const std::string& name, const std::string& fallback) const;
  // Every value of `name` in order; ["true"] for a switch; [] when absent.
  std::vector<std::string> all(const std::string& name) const;
  // `name` as 1 to 18 decimal digits, `fallback` when absent.
  std::uint64_t number(const std::string& name, std::uint64_t fallback) const;
  // The JSON document of --file, read once (or the preset document).
  Json::Value document();

  bool has(const std::string& name) const { return options.count(name) != 0; }

  Guard guard;
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  std::map<std::string, std::vector<std::string>> values;
  Json::Value document_value;
  bool document_loaded = false;
};

// True for --help anywhere, an empty line without --version, or a first word "help".
bool wants_help(const Args& args);

}  // namespace orvik
