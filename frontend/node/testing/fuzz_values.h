// Random values for the node's fuzz programs: one seeded source, texts over
// an alphabet, scalars of every JSON kind and one-member mutations of a
// document, so each program only says what its requests look like.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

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

}  // namespace orvik_fuzz
