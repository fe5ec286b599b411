// libFuzzer target: the input becomes the first bytes of a small qcow2 image
// file (header, tables and data), which is opened read-only and read from,
// then opened read-write, written and checked; its snapshots and bitmaps
// are used.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/fuzz_input.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yobject/yobject.h"

static const char *image_path;

static BlockBackend *open_image(bool rw)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    YDict *f = ydict_new();
    ydict_put_str(f, "driver", "file");
    ydict_put_str(f, "filename", image_path);
    ydict_put(o, "file", f);
    ydict_put_null(o, "backing");
    ydict_put_bool(o, "cache.no-flush", true);
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(nullptr, o, rw ? BDRV_O_RDWR : 0, &err);
    error_free(err);
    return blk;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    image_path = block_fuzz_input_file("fuzz.qcow2", data, size, 1 << 20);
    if (!image_path) {
        return 0;
    }
    static uint8_t buf[128 * 1024];
    BlockBackend *blk = open_image(false);
    if (blk) {
        int64_t len = blk_getlength(blk);
        int64_t offs[] = {0, 65536, len / 2, len - 4096};
        for (int64_t o : offs) {
            if (o >= 0 && o + 4096 <= len) {
                blk_pread(blk, o, 4096, buf);
            }
        }
        int64_t pnum;
        if (len > 0) {
            bdrv_block_status(blk_bs(blk), 0, len, &pnum, nullptr, nullptr);
        }
        // The snapshot table of the image, shown read-only.
        InternalSnapshotInfo *list = nullptr;
        int n = bdrv_snapshot_list(blk_bs(blk), &list);
        if (n > 0) {
            Error *err = nullptr;
            bdrv_snapshot_load_tmp(blk_bs(blk), list[0].id_str, nullptr, &err);
            error_free(err);
            if (len >= 4096) {
                blk_pread(blk, 0, 4096, buf);
            }
        }
        g_free(list);
        blk_unref(blk);
    }
    blk = open_image(true);
    if (blk) {
        int64_t len = blk_getlength(blk);
        memset(buf, 0x42, sizeof(buf));
        if (len >= 8192) {
            blk_pwrite(blk, len / 3 & ~INT64_C(511), 4096, buf);
            blk_pread(blk, 0, 8192, buf);
            // Zeros inside a cluster, and a discard.
            blk_pwrite_zeroes(blk, (len / 5 & ~INT64_C(511)) + 512, 512, 0);
            blk_pdiscard(blk, len / 2 & ~INT64_C(65535), MIN(len / 2 & ~INT64_C(65535), 65536));
        }
        // A corrupt refcount structure may place new clusters far out; the
        // check's memory grows with the file, so keep it to small files.
        struct stat st;
        if (stat(image_path, &st) == 0 && st.st_size <= (64 << 20)) {
            BdrvCheckResult r;
            bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0);
            // Snapshots of what the image holds: taken, reverted to, deleted.
            InternalSnapshotInfo sn;
            memset(&sn, 0, sizeof(sn));
            strcpy(sn.name, "fuzz");
            Error *err = nullptr;
            if (bdrv_snapshot_create(blk_bs(blk), &sn) == 0) {
                bdrv_snapshot_goto(blk_bs(blk), sn.id_str, &err);
                error_free(err);
                err = nullptr;
                bdrv_snapshot_delete(blk_bs(blk), sn.id_str, nullptr, &err);
                error_free(err);
            }
            // The bitmaps the image holds: one removed, a new one added,
            // all stored again when the image closes.
            BlockDriverState *bs = blk_bs(blk);
            BdrvDirtyBitmap *first = bdrv_dirty_bitmap_next(bs, nullptr);
            if (first && bdrv_dirty_bitmap_get_persistence(first)) {
                err = nullptr;
                if (bdrv_remove_persistent_dirty_bitmap(bs, bdrv_dirty_bitmap_name(first),
                                                        &err) == 0) {
                    bdrv_release_dirty_bitmap(first);
                }
                error_free(err);
            }
            err = nullptr;
            if (bdrv_can_store_new_dirty_bitmap(bs, "fuzz", 65536, &err)) {
                BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(bs, 65536, "fuzz", nullptr);
                if (b) {
                    bdrv_dirty_bitmap_set_persistence(b, true);
                    bdrv_set_dirty_bitmap(b, 0, 4096);
                }
            }
            error_free(err);
        }
        blk_unref(blk);
    }
    return 0;
}
