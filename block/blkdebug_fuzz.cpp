// libFuzzer target: the input is a blkdebug configuration file
// ([inject-error] and [set-state] sections) read when a blkdebug node opens
// over a null node; a node that opens takes a few requests.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yobject/yobject.h"

static char *config_path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!config_path) {
        yavo_init_main_loop(&error_abort);
        bdrv_init();
        char *dir = g_dir_make_tmp("orvik-blkdebug-fuzz-XXXXXX", nullptr);
        config_path = g_build_filename(dir, "rules.conf", nullptr);
        g_free(dir);
    }
    if (size > (1 << 20)) {
        return 0;
    }
    int fd = open(config_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
        perror(config_path);
        abort();
    }
    close(fd);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "blkdebug");
    ydict_put_str(o, "config", config_path);
    ydict_put_str(o, "image.driver", "null-co");
    ydict_put_int(o, "image.size", 1 << 20);
    ydict_put_bool(o, "image.read-zeroes", true);
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &err);
    error_free(err);
    if (blk) {
        static uint8_t buf[65536];
        // Rules may fail or delay these; none may crash.
        blk_pread(blk, 0, sizeof(buf), buf);
        blk_pwrite(blk, 4096, 4096, buf);
        blk_pwrite_zeroes(blk, 0, 8192, 0);
        blk_pdiscard(blk, 0, 4096);
        blk_flush(blk);
        blk_unref(blk);
    }
    return 0;
}
