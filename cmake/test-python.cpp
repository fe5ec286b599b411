// The interpreter of the tests that are Python scripts: Debian's python3,
// started in the environment every test program runs with
// (cmake/test-environment.cpp, linked in, cleans it before main).
#include <stdio.h>
#include <unistd.h>

#include "cmake/test-environment.h"

int main(int, char **argv)
{
    argv[0] = const_cast<char *>(kDebianPython);
    execv(kDebianPython, argv);
    perror(kDebianPython);
    return 127;
}
