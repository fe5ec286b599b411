// Helpers shared by the block tests.
#pragma once

#include <unistd.h>

#include <glib.h>

// Removes a scratch directory made with g_dir_make_tmp(), the files the test
// left in it first, and frees its name.
inline void remove_scratch_dir(char *dir)
{
    g_autoptr(GDir) d = g_dir_open(dir, 0, nullptr);
    const char *name;
    while (d && (name = g_dir_read_name(d))) {
        g_autofree char *p = g_build_filename(dir, name, nullptr);
        unlink(p);
    }
    rmdir(dir);
    g_free(dir);
}
