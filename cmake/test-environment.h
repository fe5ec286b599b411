// The private home every test program runs with (cmake/test-environment.cpp).
#pragma once

#include <stdlib.h>

#include <string>

// Gives this test program a private HOME, XDG folders and LOCALAPPDATA and
// arms the reaper of what it leaves running (cmake/test-environment.cpp);
// keeps the ones of a test program that started this one.
void orvik_test_private_home();

// "ORVIK_TEST_HOME=DIR" for an environment a test builds from nothing: the
// processes started with it are ended with the test program too.
inline std::string orvik_test_home_entry()
{
    const char *dir = getenv("ORVIK_TEST_HOME");
    return std::string("ORVIK_TEST_HOME=") + (dir ? dir : "");
}
