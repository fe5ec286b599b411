// Test support shared by the snapshot tests: reading files back, creating
// an empty qcow2 image and listing an image's snapshots with its check.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block.h"
#include "block/snapshot.h"
#include "util/error.h"
#include "yobject/yobject.h"

// The contents of PATH, empty when it cannot be read.
inline std::string snapshot_test_read_file(const std::string &path)
{
    g_autofree char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return "";
    }
    return std::string(text, len);
}

// Creates an empty qcow2 image of SIZE bytes at PATH, opening the file as
// node FILE_NODE meanwhile.
inline void snapshot_test_create_qcow2(const std::string &path, const char *file_node, int64_t size = 4 << 20)
{
    ASSERT_EQ(bdrv_create_file(path.c_str(), 0, &error_abort), 0);
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "node-name", file_node);
    ydict_put_str(fo, "filename", path.c_str());
    BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    YDict *co = ydict_new();
    ydict_put_str(co, "driver", "qcow2");
    ydict_put_str(co, "file", file_node);
    ydict_put_int(co, "size", size);
    ASSERT_EQ(bdrv_create(co, &error_abort), 0);
    ydict_unref(co);
    bdrv_unref(fbs);
}

// The snapshots of the qcow2 image at PATH, and in CHECK what checking the
// image found.
inline std::vector<InternalSnapshotInfo> snapshot_test_inspect(const std::string &path, BdrvCheckResult *check)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", path.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, o, 0, &error_abort);
    InternalSnapshotInfo *tab = nullptr;
    int n = bdrv_snapshot_list(bs, &tab);
    EXPECT_GE(n, 0);
    std::vector<InternalSnapshotInfo> v(tab, tab + (n > 0 ? n : 0));
    g_free(tab);
    *check = {};
    EXPECT_EQ(bdrv_check(bs, check, (BdrvCheckMode)0), 0);
    bdrv_unref(bs);
    return v;
}
