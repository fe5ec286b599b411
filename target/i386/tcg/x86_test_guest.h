// The guest programs the translator's tests assemble into the build
// directory, read whole; a missing one fails the test that asked for it.
#pragma once

#include <gtest/gtest.h>

#include <glib.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "util/test-paths.h"

inline std::vector<uint8_t> x86_test_guest(const char *name)
{
    std::string path = orvik_build_path(X86_TCG_GUEST_DIR) + "/" + name + ".bin";
    gchar *data = nullptr;
    gsize len = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &data, &len, nullptr)) << path;
    std::vector<uint8_t> code(data, data + len);
    g_free(data);
    return code;
}
