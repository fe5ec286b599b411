// The yavo-io command lines on a qcow2 backend.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/yavo-io.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Builds a 16 MiB qcow2 image in a temporary directory, opens it as one block backend and runs a
// table of command lines on it, comparing return values and reported text. The rows share the
// backend, so later ones read what earlier ones wrote, and moving a row can change what others
// see. Reports of asynchronous requests are gathered until the next flush row. Longer reports,
// such as the help list, are searched once the table has run.
std::string first_line(GString *s)
{
    std::string t(s->str);
    // Without a newline, find gives npos and substr keeps the whole text, so empty output yields
    // the empty line that rows expecting "" compare with.
    return t.substr(0, t.find('\n'));
}

TEST(YavoIo, CommandLinesOnQcow2)
{
    test_main_ctx();
    bdrv_init();
    g_autofree char *dir = g_dir_make_tmp("orvik-yavoio-XXXXXX", nullptr);
    std::string f = std::string(dir) + "/d.qcow2";
    // The plain file has to exist before the file node opens it; the qcow2 create below then
    // reaches that node through its name "io-file".
    ASSERT_EQ(bdrv_create_file(f.c_str(), 0, &error_abort), 0);
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "node-name", "io-file");
    ydict_put_str(fo, "filename", f.c_str());
    BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    YDict *co = ydict_new();
    ydict_put_str(co, "driver", "qcow2");
    ydict_put_str(co, "file", "io-file");
    // 16 << 20 is 16777216 bytes, so the first "length" row expects 16 MiB and "read 16M 1" asks
    // for the first byte past the end.
    ydict_put_int(co, "size", 16 << 20);
    ASSERT_EQ(bdrv_create(co, &error_abort), 0);
    ydict_unref(co);
    bdrv_unref(fbs);
    YDict *o = ydict_new();
    ydict_put_str(o, "filename", f.c_str());  // probed
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    EXPECT_STREQ(bdrv_get_format_name(blk_bs(blk)), "qcow2");

    // Rows build on each other. 0x5a fills 64 KiB at 1 MiB; the read with -s 64k expects zeros
    // only behind that, from the second half of its 128 KiB. Then the first 4 KiB are zeroed, so
    // 0x5a remains from 1048576 + 4096 = 1052672 for 60 KiB, the range the quiet read checks.
    // Likewise, the write after "reopen -w" needs that row to end the read-only state set before
    // it.
    struct Case {
        // A leading '@' marks a line whose word SRC the loop replaces by the path of the source
        // file, which is known only at run time.
        const char *line;
        int ret;
        // Compared with the whole first line of the output; an aio_flush row searches all gathered
        // reports for it instead. With nullptr the text goes unchecked: the aio_read at 3 MiB may
        // overlap the write before it, so the plain read after the flush is what verifies the
        // data.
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
        {"frobnicate", -EINVAL, "command \"frobnicate\" not found"},
        {"read  -P 0x5a   1052672 4k", 0, "read 4096/4096 bytes at offset 1052672"},
        {"read 0", -EINVAL, "bad argument count 1 to read, expected at least 2 arguments"},
        {"r 0", -EINVAL, "bad argument count 1 to r, expected at least 2 arguments"},
        {"alloc", -EINVAL, "bad argument count 0 to alloc, expected between 1 and 2 arguments"},
        {"flush now", -EINVAL, "bad argument count 1 to flush, expected 0 arguments"},
        {"read -x 0 1", -EINVAL,
         "read [-abCqrv] [-P pattern [-s off] [-l len]] off len -- reads a number of bytes at a "
         "specified offset"},
        {"read -P 0 -l 5 0 4", -EINVAL, "pattern verification range exceeds end of read data"},
        {"read -l 5 0 4", -EINVAL,
         "read [-abCqrv] [-P pattern [-s off] [-l len]] off len -- reads a number of bytes at a "
         "specified offset"},
        // Vectors.
        {"writev -P 0x21 2M 1k 3k", 0, "wrote 4096/4096 bytes at offset 2097152"},
        {"readv -P 0x21 2M 1k 1k 2k", 0, "read 4096/4096 bytes at offset 2097152"},
        {"readv -P 0x22 2M 1k", -EINVAL, "Pattern verification failed at offset 2097152, 1024 bytes"},
        {"readv 0 2147483137", -EINVAL, "Argument '2147483137' exceeds maximum size 2147483136"},
        {"readv 0 2147483136 1", -EINVAL,
         "The total number of bytes exceed the maximum size 2147483136"},
        // Data from a file, repeated.
        {"@write -q -s SRC 2M 5", 0, ""},
        {"read -v 2M 5", 0, "00200000:  61 62 61 62 61  ababa"},
        {"write -s /nonexistent/src 0 1", -EINVAL, "/nonexistent/src: No such file or directory"},
        // The machine-state area behind the disk.
        {"write -b -P 0x3c 0 512", 0, "wrote 512/512 bytes at offset 0"},
        {"read -b -P 0x3c 0 512", 0, "read 512/512 bytes at offset 0"},
        {"read -P 0 0 512", 0, "read 512/512 bytes at offset 0"},
        {"read -b 1 512", -EINVAL, "1 is not a sector-aligned value for 'offset'"},
        {"read -b -r 0 512", -EINVAL,
         "I/O buffer registration is not supported when reading from vmstate"},
        {"write -c 0 100", -EINVAL, "100 is not a sector-aligned value for 'count'"},
        {"write -b -z 0 512", -EINVAL, "-b and -z cannot be specified at the same time"},
        {"write -f -c 0 512", -EINVAL, "-f and -b or -c cannot be specified at the same time"},
        {"write -z -r 0 512", -EINVAL, "cannot combine zero write with registered I/O buffer"},
        {"write -f -P 7 5M 4k", 0, "wrote 4096/4096 bytes at offset 5242880"},
        // Asynchronous requests report when aio_flush has waited for them.
        {"aio_write -q -P 0x42 3M 4k 4k", 0, nullptr},
        {"aio_read -P 0x42 3M 8k", 0, nullptr},
        {"aio_flush", 0, nullptr},
        {"read -P 0x42 3M 8k", 0, "read 8192/8192 bytes at offset 3145728"},
        {"aio_write -z 3M 4k", 0, nullptr},
        {"aio_flush", 0, "wrote 4096/4096 bytes at offset 3145728"},
        {"aio_discard 4M 64k", 0, nullptr},
        {"aio_flush", 0, "discarded  65536/65536 bytes at offset 4194304"},
        {"aio_read 16M 1", 0, nullptr},
        {"aio_flush", 0, "readv failed: Input/output error"},
        {"aio_write -z 0 1k 1k", -EINVAL, "-z supports only a single length parameter"},
        {"aio_write -z -P 1 0 1k", -EINVAL, "-z and -P cannot be specified at the same time"},
        {"aio_write -u 0 1k", -EINVAL, "-u requires -z to be specified"},
        {"aio_read -i 0 1", 0, "injecting invalid read request"},
        {"aio_write -i 0 1", 0, "injecting invalid write request"},
        // Help.
        {"help", 0, "abort -- simulate a program crash using abort(3)"},
        {"? zap", 0, "zap offset len [len..] -- append write a number of bytes at a specified offset"},
        {"help nothing", -EINVAL, "command nothing not found"},
        // Process-level commands.
        {"sleep 1", 0, ""},
        {"sleep -1", -EINVAL, "-1 is not a valid number"},
        {"sleep 5x", -EINVAL, "5x is not a valid number"},
        {"sigraise 99", -EINVAL, "signal argument '99' is too large to be a valid signal"},
        // Nothing here is a zoned device or can suspend requests.
        {"zone_report 0 4294967296", -ERANGE, "Number of zones must be less than 2^32"},
        {"zo 0 64k", -ENOTSUP, "zone open failed: Operation not supported"},
        {"zone_reset 0 64k", -ENOTSUP, "zone reset failed: Operation not supported"},
        {"zap 0 4k 4k", -ENOTSUP, "zone append failed: Operation not supported"},
        {"break write_aio A", -ENOTSUP, "Could not set breakpoint: Operation not supported"},
        {"remove_break A", -ENOTSUP, "Could not remove breakpoint A: Operation not supported"},
        {"resume A", -ENOTSUP, "Could not resume request: Operation not supported"},
        {"wait_break A", -ENOTSUP, "Could not wait for breakpoint A: Operation not supported"},
        // Information.
        {"info", 0, "format name: qcow2"},
        {"i", 0, "format name: qcow2"},
        // Reopen.
        {"reopen -r -w", -EINVAL, "Only one -r/-w option may be given"},
        {"reopen -c bogus", -EINVAL, "Invalid cache option: bogus"},
        {"reopen -r -o read-only=on", -EINVAL, "Cannot set both -r/-w and 'read-only'"},
        {"reopen -c none -o cache.direct=on", -EINVAL, "Cannot set both -c and the cache options"},
        {"reopen -o lazy-refcounts=on", -EINVAL, "Cannot change the option 'lazy-refcounts'"},
        {"reopen extra", -EINVAL,
         "reopen [(-r|-w)] [-c cache] [-o options] -- reopens an image with new options"},
        {"reopen -r", 0, ""},
        {"read -P 7 5M 4k", 0, "read 4096/4096 bytes at offset 5242880"},
        {"reopen -w -c writeback", 0, ""},
        {"write -P 8 5M 4k", 0, "wrote 4096/4096 bytes at offset 5242880"},
        // Truncation.
        {"truncate -m bogus 32M", -EINVAL, "Invalid preallocation mode 'bogus'"},
        {"truncate -m full x", -EINVAL,
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- x"},
        {"truncate -m metadata 32M", 0, ""},
        {"t 48M", 0, ""},
        {"length", 0, "48 MiB"},
    };
    std::string src = std::string(dir) + "/src.bin";
    // Two bytes for a write of five: the source repeats as a, b, a, b, a, which "read -v 2M 5"
    // shows as 61 62 61 62 61.
    ASSERT_TRUE(g_file_set_contents(src.c_str(), "ab", 2, nullptr));
    std::string aio_out;
    for (const Case &c : cases) {
        std::string cmd = c.line;
        if (cmd[0] == '@') {
            cmd = cmd.substr(1);
            cmd.replace(cmd.find("SRC"), 3, src);
        }
        // A fresh buffer for each row, because commands append to it and first_line would
        // otherwise find the report of an earlier row.
        GString *out = g_string_new(nullptr);
        EXPECT_EQ(yavo_io_command(blk, cmd.c_str(), out), c.ret) << c.line << "\n" << out->str;
        std::string line = first_line(out);
        // The report of -C ends in a measured time, so the line is cut to the length of the
        // expected text, the six characters "512,1,".
        if (!strcmp(c.line, "read -C 0 512")) {
            line = line.substr(0, strlen(c.first));
        }
        // A request may complete before its command returns or only
        // while aio_flush waits: its report is in one of the outputs.
        if (!strcmp(c.line, "aio_flush")) {
            // The flush's own output joins the earlier ones before the search, so it does not
            // matter during which command the request completed.
            aio_out += out->str;
            if (c.first) {
                EXPECT_NE(aio_out.find(c.first), std::string::npos) << aio_out;
            }
            // Emptied so that a later flush row cannot be satisfied by a report from before this
            // one.
            aio_out.clear();
        } else if (!strncmp(c.line, "aio_", 4) && !c.first) {
            // Asynchronous rows that do expect a text, such as those with -i or a refused -z
            // combination, report at once and are compared below.
            aio_out += out->str;
        } else if (c.first) {
            EXPECT_EQ(line, c.first) << c.line;
        }
        g_string_free(out, true);
    }

    // Extended help and the whole list, in name order.
    GString *out = g_string_new(nullptr);
    ASSERT_EQ(yavo_io_command(blk, "help sigraise", out), 0);
    EXPECT_NE(strstr(out->str, " 'sigraise 15' - raises SIGTERM\n"), nullptr) << out->str;
    g_string_truncate(out, 0);
    ASSERT_EQ(yavo_io_command(blk, "help", out), 0);
    std::vector<std::string> names;
    // At the terminating null entry the second half of the condition frees the array through l and
    // yields false; leaving the loop any other way would skip that.
    for (char **l = g_strsplit(out->str, "\n", -1), **p = l; *p || (g_strfreev(l), false); p++) {
        // A summary line reads "name arguments -- text" and the part up to the first blank is
        // taken, so "zap offset len [len..] -- ..." gives "zap". Other lines are passed over.
        if (**p && strchr(*p, ' ') && strstr(*p, " -- ")) {
            names.push_back(std::string(*p, strchr(*p, ' ') - *p));
        }
    }
    // A command added to the list or taken from it has to be counted here.
    EXPECT_EQ(names.size(), 30u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.back(), "zone_reset");
    g_string_truncate(out, 0);
    ASSERT_EQ(yavo_io_command(blk, "info", out), 0);
    // Matching two lines as one string checks their order too. With 64 KiB clusters one L2 table
    // of 8192 entries maps 512 MiB; the disk, 48 MiB after the truncate rows, fits in the first,
    // and the vm state begins behind it.
    EXPECT_NE(strstr(out->str, "cluster size: 64 KiB\nvm state offset: 512 MiB\n"), nullptr)
        << out->str;
    EXPECT_NE(strstr(out->str, "Format specific information:\n    compat: 1.1\n"), nullptr)
        << out->str;
    g_string_free(out, true);
    unlink(src.c_str());
    // The backend is released before its image is deleted, and rmdir comes last because it removes
    // only an empty directory.
    blk_unref(blk);
    unlink(f.c_str());
    rmdir(dir);
}

}  // namespace
