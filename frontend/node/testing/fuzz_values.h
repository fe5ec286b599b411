// Random values for the node's fuzz programs: one seeded source, texts over
// an alphabet, scalars of every JSON kind and one-member mutations of a
// document, so each program only says what its requests look like.
#pragma once

#include <json/value.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace orvik_fuzz {

inline std::mt19937_64 random_source;

inline std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : random_source() % n; }

// Up to `limit` characters of `alphabet`.
inline std::string random_text(std::size_t limit, const std::string& alphabet) {
  std::string out(below(limit + 1), ' ');
  for (char& c : out) c = alphabet[below(alphabet.size())];
  return out;
}

// Changes, removes or adds one member somewhere in `value`; new values come
// from `scalar`, new member names from `name`.
inline void mutate(Json::Value& value, const std::function<Json::Value()>& scalar,
                   const std::function<std::string()>& name, int depth = 0) {
  if (value.isObject() && !value.empty() && depth < 4 && below(3) != 0) {
    const auto names = value.getMemberNames();
    const std::string& member = names[below(names.size())];
    switch (below(4)) {
      case 0: value.removeMember(member); return;
      case 1: value[member] = scalar(); return;
      case 2: value[name()] = scalar(); return;
      default: mutate(value[member], scalar, name, depth + 1); return;
    }
  }
  if (value.isArray() && !value.empty() && below(2) == 0) {
    mutate(value[static_cast<Json::ArrayIndex>(below(value.size()))], scalar, name, depth + 1);
    return;
  }
  value = scalar();
}

// A scalar of any JSON kind: unsigned numbers below `unsigned_limit`, texts
// from `text`, or one of `words`.
inline Json::Value random_scalar(std::uint64_t unsigned_limit, const std::vector<std::string>& words,
                                 const std::function<std::string()>& text) {
  switch (below(9)) {
    case 0: return Json::Value();
    case 1: return Json::Value(below(2) == 0);
    case 2: return Json::Value(static_cast<Json::Int64>(random_source()));
    case 3: return Json::Value(-static_cast<Json::Int64>(below(100)));
    case 4: return Json::Value(static_cast<Json::UInt64>(below(unsigned_limit)));
    case 5: return Json::Value(Json::arrayValue);
    case 6: return Json::Value(Json::objectValue);
    case 7: return words.empty() ? Json::Value() : Json::Value(words[below(words.size())]);
    default: return Json::Value(text());
  }
}

// A private home for a fuzz program: every per-user folder below a new
// temporary directory, in the environment of this process and its children.
inline std::filesystem::path private_home(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  const std::filesystem::path home = pattern;
  for (const auto& [name, dir] : {std::pair{"LOCALAPPDATA", "appdata"}, {"HOME", "home"}, {"XDG_DATA_HOME", "data"},
                                  {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "run"},
                                  {"XDG_CACHE_HOME", "cache"}}) {
    std::filesystem::create_directories(home / dir);
    ::setenv(name, (home / dir).c_str(), 1);
  }
  return home;
}

}  // namespace orvik_fuzz
