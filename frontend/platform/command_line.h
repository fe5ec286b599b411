// The command line run inside this process. The command-line driver
// registers its runner when it is linked in; modules that run commands in
// process (the native windows' forms) call it through here, so that they
// need not link the driver that links them.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace orvik {

// Takes the words after the program name, returns the result envelope.
using CommandLineRunner = Json::Value (*)(std::vector<std::string>);

// Registers the runner (the driver does so while the program starts).
void set_command_line_runner(CommandLineRunner runner);
// Runs the line through the registered runner; INTERNAL_ERROR "The command
// line is not available in this program" when none is registered.
Json::Value run_command_line(std::vector<std::string> argv);

}  // namespace orvik
