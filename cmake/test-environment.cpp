// Linked into every test program: a test program started by hand, not by
// CTest, finds the engine executable as CTest would name it. When
// ORVIK_EXE is not set, it is set to the orvik executable at the top of
// the build tree the test program sits in (the nearest directory above it
// holding CMakeCache.txt), so that tests that run the engine work the same
// either way. A value already set is kept.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

__attribute__((constructor)) void test_environment_init(void)
{
    const char *set = getenv("ORVIK_EXE");
    if (set && *set) {
        return;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return;
    }
    self[n] = '\0';
    std::string dir(self);
    for (;;) {
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return;
        }
        dir.erase(slash);
        if (exists(dir + "/CMakeCache.txt")) {
            std::string exe = dir + "/orvik";
            if (access(exe.c_str(), X_OK) == 0) {
                setenv("ORVIK_EXE", exe.c_str(), 1);
            }
            return;
        }
    }
}

}  // namespace
