// The private home every test program runs with (cmake/test-environment.cpp).
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <string>

// Gives this test program a private HOME, XDG folders and LOCALAPPDATA and
// arms the reaper of what it leaves running (cmake/test-environment.cpp);
// keeps the ones of a test program that started this one.
void orvik_test_private_home();

// The text of /proc/PID/NAME ("stat", "environ", "cmdline"...), empty when
// there is no such process. A process that ends while it is read makes
// read(2) fail with ESRCH: that too is an empty text, never an exception
// (a stream's buffer iterator throws on it).
std::string orvik_test_proc_text(pid_t pid, const char *name);

// Debian's interpreter, the one every Python helper of the tests runs.
inline constexpr const char *kDebianPython = "/usr/bin/python3";

// Drops the caller's Python settings from this program's environment: every
// PYTHON* variable, and every PATH directory whose python3 is not
// kDebianPython. Runs before main in every test program.
void orvik_test_debian_python();

// "ORVIK_TEST_HOME=DIR" for an environment a test builds from nothing: the
// processes started with it are ended with the test program too.
inline std::string orvik_test_home_entry()
{
    const char *dir = getenv("ORVIK_TEST_HOME");
    return std::string("ORVIK_TEST_HOME=") + (dir ? dir : "");
}
