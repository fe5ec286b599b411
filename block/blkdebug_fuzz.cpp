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
#include "block/fuzz_input.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yobject/yobject.h"

static const char *config_path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    config_path = block_fuzz_input_file("rules.conf", data, size, 1 << 20);
    if (!config_path) {
        return 0;
    }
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
