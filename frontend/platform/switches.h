// The ORVIK_* switches that turn a faster path off: a path is on unless its
// variable is set to "0". Read at each call, so a test or bench can set it
// between uses.
#pragma once

#include <cstdlib>
#include <cstring>

namespace orvik {

inline bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  return !value || std::strcmp(value, "0") != 0;
}

}  // namespace orvik
