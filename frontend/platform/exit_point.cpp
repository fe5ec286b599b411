/*
 * Looks the step up in the environment on every call; _exit skips atexit handlers and stdio
 * flushing.
 */
#include "frontend/platform/exit_point.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orvik {

void exit_point(const char* step) {
  const char* wanted = std::getenv("ORVIK_TEST_EXIT_AT");
  if (wanted != nullptr && std::strcmp(wanted, step) == 0) ::_exit(kExitPointStatus);
}

}  // namespace orvik
