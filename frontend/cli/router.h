// The command router: one command line in, one result envelope out.
#pragma once

#include <json/value.h>

#include <csignal>
#include <string>
#include <vector>

#include "frontend/cli/args.h"

namespace orvik {

// Runs one command line (the words after the program name). `guard`, when
// set, is called with the opened store and the resolved machine's record
// before a machine operation takes effect. A non-null `context` stands in
// for the document of --file, which the line must then carry.
//
// Never throws: every failure, a line that does not parse included, comes
// back as a failure envelope. Safe to call from many threads at once.
Json::Value run_cli_guarded(std::vector<std::string> argv, Guard guard, const Json::Value& context);
Json::Value run_cli(std::vector<std::string> argv);

// True when the line's command has a fixed set of options and `option`
// (without "--") is not among them; false for commands without one and for
// a line that does not parse. Callers that add a control lease to any
// command line ask this first.
bool command_refuses_option(const std::vector<std::string>& line, const std::string& option);

// True when standard input and standard output are both terminals.
bool interactive_terminal();

// Set to 1 by node_interrupt (SIGINT, SIGTERM while a node serves).
extern volatile std::sig_atomic_t node_interrupted;
void node_interrupt(int signal);

}  // namespace orvik
