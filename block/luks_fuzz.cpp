// libFuzzer target: the input is the start of a LUKS volume. It is probed
// (an open that names no format) and opened as "luks" without I/O, and its
// header information is read back.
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
#include "block/block_int.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

static const char *image_path;

static void open_and_query(const char *driver, int flags)
{
    YDict *o = ydict_new();
    if (driver) {
        ydict_put_str(o, "driver", driver);
    }
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", image_path);
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(nullptr, o, flags, &err);
    error_free(err);
    if (!blk) {
        return;
    }
    err = nullptr;
    BlockDriverState *bs = blk_bs(blk);
    if (bs->drv && bs->drv->bdrv_get_specific_info) {
        ImageInfoSpecific *info = bs->drv->bdrv_get_specific_info(bs, &err);
        error_free(err);
        yapi_free_ImageInfoSpecific(info);
    }
    blk_unref(blk);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_path = block_fuzz_input_file("fuzz.luks", data, size, 4 << 20);
    if (!image_path) {
        return 0;
    }
    open_and_query(nullptr, 0);
    open_and_query("luks", BDRV_O_NO_IO);
    return 0;
}
