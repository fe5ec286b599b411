// The block layer's fuzz targets read their input as a file: an image, a
// write log or a rules file. This writes each input to the target's
// scratch file.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib.h>

#include "block/block.h"
#include "util/error.h"
#include "util/main-loop.h"

// Writes DATA to the scratch file NAME and returns its path, or none for an
// input above LIMIT bytes, which the target skips. The first call sets up
// the main loop and the block layer.
inline const char *block_fuzz_input_file(const char *name, const uint8_t *data, size_t size, size_t limit)
{
    static char *path;
    if (!path) {
        yavo_init_main_loop(&error_abort);
        bdrv_init();
        char *dir = g_dir_make_tmp("orvik-block-fuzz-XXXXXX", nullptr);
        path = g_build_filename(dir, name, nullptr);
        g_free(dir);
    }
    if (size > limit) {
        return nullptr;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
        // The host, not the input: say why before stopping.
        perror(path);
        abort();
    }
    close(fd);
    return path;
}
