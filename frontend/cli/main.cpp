/*
 * Passes the arguments to orvik_main and returns its exit code.
 */
#include "frontend/cli/entry.h"

int main(int argc, char** argv) { return orvik_main(argc, argv); }
