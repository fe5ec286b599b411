// Test support: files the build wrote (assembled guest programs, images)
// are found under the build directory that CTest names in ORVIK_BUILD_DIR,
// so that no absolute path is compiled into a test and a clean clone in
// another folder reuses the compiler cache.
#pragma once

#include <stdlib.h>

#include <string>

// REL below the build directory: ORVIK_BUILD_DIR, else the directory of
// ORVIK_EXE (the executable sits at the top of the build), else the current
// directory, as when a test program is started by hand from the build.
inline std::string orvik_build_path(const char *rel)
{
    const char *dir = getenv("ORVIK_BUILD_DIR");
    if (dir && *dir) {
        return std::string(dir) + "/" + rel;
    }
    const char *exe = getenv("ORVIK_EXE");
    if (exe && *exe) {
        std::string top(exe);
        size_t slash = top.rfind('/');
        if (slash != std::string::npos) {
            return top.substr(0, slash + 1) + rel;
        }
    }
    return std::string("./") + rel;
}
