// libFuzzer target: the input is a write log. A "blklogwrites" node opens
// over it with "log-append" (the superblock and every entry it counts are
// read to find where the log continues) above a null node; a node that
// opens takes a few writes, a discard and a flush, each appended to the log.
#include <fcntl.h>
#include <string.h>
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

static const char *log_path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    log_path = block_fuzz_input_file("writes.log", data, size, 4 << 20);
    if (!log_path) {
        return 0;
    }
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "blklogwrites");
    ydict_put_bool(o, "log-append", true);
    ydict_put_str(o, "file.driver", "null-co");
    ydict_put_int(o, "file.size", 1 << 20);
    ydict_put_bool(o, "file.read-zeroes", true);
    ydict_put_str(o, "log.driver", "file");
    ydict_put_str(o, "log.filename", log_path);
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &err);
    error_free(err);
    if (blk) {
        static uint8_t buf[8192];
        memset(buf, 0x5a, sizeof(buf));
        blk_pwrite(blk, 4096, sizeof(buf), buf);
        blk_pwrite_zeroes(blk, 0, 4096, 0);
        blk_pdiscard(blk, 65536, 4096);
        blk_flush(blk);
        blk_pread(blk, 0, sizeof(buf), buf);
        blk_unref(blk);
    }
    return 0;
}
