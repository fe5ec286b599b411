// Named points at which a test can end the process as a kill would.
#pragma once

namespace orvik {

// The exit status of a process ended at an exit point.
constexpr int kExitPointStatus = 86;

// Ends the process at once, with no clean-up of any kind, when the
// environment variable ORVIK_TEST_EXIT_AT names `step`; otherwise nothing.
// Tests stop a command exactly at one of its steps this way.
void exit_point(const char* step);

}  // namespace orvik
