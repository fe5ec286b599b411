// The yavo-io command lines on a qcow2 backend.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/yavo-io.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

std::string first_line(GString *s)
{
    std::string t(s->str);
    return t.substr(0, t.find('\n'));
}

TEST(YavoIo, CommandLinesOnQcow2)
{
    test_main_ctx();
    bdrv_init();
    g_autofree char *dir = g_dir_make_tmp("orvik-yavoio-XXXXXX", nullptr);
    std::string f = std::string(dir) + "/d.qcow2";
    ASSERT_EQ(bdrv_create_file(f.c_str(), 0, &error_abort), 0);
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "node-name", "io-file");
    ydict_put_str(fo, "filename", f.c_str());
    BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    YDict *co = ydict_new();
    ydict_put_str(co, "driver", "qcow2");
    ydict_put_str(co, "file", "io-file");
    ydict_put_int(co, "size", 16 << 20);
    ASSERT_EQ(bdrv_create(co, &error_abort), 0);
    ydict_unref(co);
    bdrv_unref(fbs);
    YDict *o = ydict_new();
    ydict_put_str(o, "filename", f.c_str());  // probed
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    EXPECT_STREQ(bdrv_get_format_name(blk_bs(blk)), "qcow2");

    struct Case {
        const char *line;
        int ret;
        const char *first;
    } cases[] = {
        {"write -P 0x5a 1M 64k", 0, "wrote 65536/65536 bytes at offset 1048576"},
        {"read -P 0x5a 1M 64k", 0, "read 65536/65536 bytes at offset 1048576"},
        {"read -P 0x11 1M 64k", -EINVAL, "Pattern verification failed at offset 1048576, 65536 bytes"},
        {"read -P 0 -s 64k 1M 128k", 0, "read 131072/131072 bytes at offset 1048576"},
        {"write -z 1M 4k", 0, "wrote 4096/4096 bytes at offset 1048576"},
        {"read -P 0 1M 4k", 0, "read 4096/4096 bytes at offset 1048576"},
        {"read -q -P 0x5a 1052672 60k", 0, ""},
        {"read 16M 1", -EIO, "read failed: Input/output error"},
        {"read -P 300 0 1", -EINVAL, "300 is not a valid pattern byte"},
        {"read 0 1x", -EINVAL, "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 1x"},
        {"write -n 0 1", -EINVAL, "-n requires -z to be specified"},
        {"write -z -P 1 0 1", -EINVAL, "Only one of -z, -P, and -s can be specified at the same time"},
        {"read -C 0 512", 0, "512,1,"},  // then the time, which varies
        {"length", 0, "16 MiB"},
        {"flush", 0, ""},
        {"   ", 0, ""},
        {"frobnicate", -EINVAL, "command not found"},
    };
    for (const Case &c : cases) {
        GString *out = g_string_new(nullptr);
        EXPECT_EQ(yavo_io_command(blk, c.line, out), c.ret) << c.line;
        std::string line = first_line(out);
        if (!strcmp(c.line, "read -C 0 512")) {
            line = line.substr(0, strlen(c.first));
        }
        EXPECT_EQ(line, c.first) << c.line;
        g_string_free(out, true);
    }
    blk_unref(blk);
    unlink(f.c_str());
    rmdir(dir);
}

}  // namespace
