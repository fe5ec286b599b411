// The test programs' runner: every test of a whole, shuffled or sharded run
// in a process of its own (cmake/test-main.cpp). A program with a main of
// its own ends it with `return orvik_test_main(argc, argv);`.
#pragma once

int orvik_test_main(int argc, char **argv);
