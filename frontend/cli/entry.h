// Process entry: picks the role of this process from its arguments.
#pragma once

// The engine roles (__resources, --engine-info, __engine) and, for every
// other argument vector, the front end. Returns the process exit code:
// 0 success, 2 a failed command or malformed invocation, 1 a failed engine role.
int orvik_main(int argc, char** argv);

// The front end: hidden roles, help and one user command. Returns an exit
// code (0 or more).
int orvik_product_main(int argc, char** argv);
