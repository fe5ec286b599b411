/*
 * Turns an argument vector into positional words and named options in one left-to-right pass, then
 * answers typed lookups on the result. The constructor does all the grammar checks, so an object
 * that exists holds a well-formed line. `options` keeps the first value of a name, or "true" for a
 * switch, while `values` keeps the full list for options that carry one. Lookups read these maps,
 * and only the JSON document is loaded later, on demand.
 */
#include "frontend/cli/args.h"

#include <filesystem>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

bool is_switch(const std::string& name, bool words_seen) {
  static const char* const switches[] = {"json",     "help",       "plan",      "wait",  "dry-run", "no-wait",
                                         "readonly", "writable",   "no-browser", "allow-lan", "local", "cloud"};
  for (const char* s : switches) {
    if (name == s) return true;
  }
  // "--version" before the command word asks for the version; after it, it
  // carries a value (the version label of a cloud push).
  return name == "version" && !words_seen;
}

// Names exempt from the duplicate check; a second occurrence adds to `values` instead of throwing.
bool is_repeatable(const std::string& name) {
  return name == "include-device" || name == "eject-device" || name == "grant";
}

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }

}  // namespace

Args::Args(const std::vector<std::string>& argv) {
  std::size_t i = 0;
  while (i < argv.size()) {
    const std::string& w = argv[i];
    // A lone "-" or a single-dash word such as "-x" is positional. A bare "--" passes this test
    // and becomes an option with an empty name.
    if (w.size() < 2 || w[0] != '-' || w[1] != '-') {
      words.push_back(w);
      ++i;
      continue;
    }
    std::string name = w.substr(2);
    // Runs before the switch and value checks, so in "--root a --root" the duplicate is reported,
    // not the missing value.
    if (!is_repeatable(name) && options.count(name)) throw invalid("Duplicate option: " + name);
    if (is_switch(name, !words.empty())) {
      options[name] = "true";
      ++i;
      continue;
    }
    // A value never begins with "--": in "--x --preset dos" the option x
    // lacks its value, and --preset is not swallowed as one.
    if (i + 1 >= argv.size() || argv[i + 1].rfind("--", 0) == 0) throw invalid("Missing value for --" + name);
    const std::string& value = argv[i + 1];
    // emplace leaves an existing entry alone, so a repeated option keeps its first value here and
    // `values` collects them in order.
    options.emplace(name, value);
    values[name].push_back(value);
    i += 2;
  }
}

const std::string& Args::word(std::size_t index) const {
  if (index >= words.size()) throw invalid("Missing command argument; use --help");
  return words[index];
}

std::string Args::get(const std::string& name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

std::vector<std::string> Args::all(const std::string& name) const {
  auto v = values.find(name);
  if (v != values.end()) return v->second;
  auto o = options.find(name);
  // Switches are stored only in `options`, so their "true" is found here.
  if (o != options.end()) return {o->second};
  return {};
}

std::uint64_t Args::number(const std::string& name, std::uint64_t fallback) const {
  auto it = options.find(name);
  if (it == options.end()) return fallback;
  const std::string& text = it->second;
  // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so the loop below
  // can't overflow. Leading zeros count toward the length.
  if (text.empty() || text.size() > 18) throw invalid("Expected unsigned integer for --" + name);
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw invalid("Expected unsigned integer for --" + name);
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

Json::Value Args::document() {
  if (document_loaded) return document_value;
  // Bytes of the UTF-8 value are the path on this platform.
  std::filesystem::path path(get("file", ""));
  document_value = read_json(path);
  // Set only after read_json returns; if it throws, the next call tries again.
  document_loaded = true;
  return document_value;
}

bool wants_help(const Args& args) {
  if (args.options.count("help")) return true;
  // Options alone don't make a command: "--json" by itself asks for help.
  if (args.words.empty() && !args.options.count("version")) return true;
  return !args.words.empty() && args.words[0] == "help";
}

}  // namespace orvik
