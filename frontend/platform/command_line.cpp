/*
 * Keeps one process-wide function pointer in an atomic, so registering and running may happen on
 * different threads; a later registration replaces the earlier, and a null pointer counts as none.
 */
#include "frontend/platform/command_line.h"

#include <atomic>

#include "frontend/platform/error.h"

namespace orvik {

namespace {
std::atomic<CommandLineRunner> registered{nullptr};
}  // namespace

void set_command_line_runner(CommandLineRunner runner) { registered.store(runner); }

Json::Value run_command_line(std::vector<std::string> argv) {
  CommandLineRunner runner = registered.load();
  if (!runner) throw Error("INTERNAL_ERROR", "The command line is not available in this program");
  return runner(std::move(argv));
}

}  // namespace orvik
