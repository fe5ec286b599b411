// qcow2 node options and the yavo-io command set as users reach them: an
// auxiliary engine adds nodes with "blockdev-add" and runs yavo-io lines
// through the human monitor.
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "block/block_test_helpers.h"

#include "system/engine_test_util.h"

namespace {

// Adds the newline that separates one command from the next in the joined input.
std::string hmp(const std::string &line) { return engine_hmp_request(line) + "\n"; }

// The text in opts is pasted into the arguments object right after "file", so it must be empty or
// start with a comma, as in ", \"cache-size\": 65536".
std::string add_qcow2(const std::string &name, const std::string &file, const std::string &opts)
{
    return "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"qcow2\", \"node-name\": \"" +
           name + "\", \"file\": {\"driver\": \"file\", \"filename\": \"" + file + "\"}" + opts +
           "}}\n";
}

// Runs an auxiliary engine over INPUT; every text of WANT occurs in what
// it answered, and no pattern check failed.
void expect_engine_answers(const std::string &input, std::initializer_list<const char *> want)
{
    // Starts at -1 so that a status left unset does not pass for a clean exit. Refused commands
    // are answered in the output, and the engine is still expected to exit with 0.
    int status = -1;
    std::string out = engine_run_batch(
        {"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio"}, input, &status);
    EXPECT_EQ(status, 0);
    for (const char *w : want) {
        EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    }
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
}

TEST(EngineQcow2, NodeOptionsAndYavoIoCommandsThroughTheMonitor)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-engq2-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string img = std::string(dir) + "/disk.qcow2";
    create_qcow2_image(img, 4 << 20);
    // The three bad nodes are refused, one of them because a refcount cache of 131072 does not fit
    // in a total of 65536, and the same image must then still open as "disk". The vectors add up:
    // 1k + 3k is written and read back as 2k + 2k. The aio_flush waits for the asynchronous write,
    // so the read after it sees the data. The discarded 64k must read as zeroes.
    std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n" +
        add_qcow2("bad1", img, ", \"cache-clean-interval\": 600") +
        add_qcow2("bad2", img, ", \"cache-size\": 65536, \"refcount-cache-size\": 131072") +
        add_qcow2("bad3", img, ", \"overlap-check\": \"sometimes\"") +
        add_qcow2("disk", img,
                  ", \"discard\": \"unmap\", \"discard-no-unref\": true, \"l2-cache-size\": 524288, "
                  "\"overlap-check\": {\"template\": \"none\", \"refcount-block\": true}") +
        hmp("yavo-io disk \"help\"") +
        hmp("yavo-io disk \"writev -P 0x21 1M 1k 3k\"") +
        hmp("yavo-io disk \"readv -P 0x21 1M 2k 2k\"") +
        hmp("yavo-io disk \"aio_write -P 0x44 2M 4k 4k\"") +
        hmp("yavo-io disk \"aio_flush\"") +
        hmp("yavo-io disk \"read -P 0x44 2M 8k\"") +
        hmp("yavo-io disk \"discard 2M 64k\"") +
        hmp("yavo-io disk \"read -P 0 2M 64k\"") +
        hmp("yavo-io disk \"info\"") +
        hmp("yavo-io disk \"truncate -m metadata 8M\"") +
        hmp("yavo-io disk \"length\"") +
        hmp("yavo-io disk \"frobnicate\"") +
        "{\"execute\": \"quit\"}\n";
    // The zone_reset line stands for the help page, and "8 MiB" for the length after truncate. The
    // quotes around frobnicate are escaped because the monitor's answer is a JSON string.
    expect_engine_answers(input, {
             "cache-clean-interval not supported on this host",
             "refcount-cache-size may not exceed cache-size",
             "Parameter 'overlap-check' does not accept value 'sometimes'",
             "zone_reset offset len -- reset a zone write pointer",
             "wrote 4096/4096 bytes at offset 1048576",
             "read 4096/4096 bytes at offset 1048576",
             "wrote 8192/8192 bytes at offset 2097152",
             "read 8192/8192 bytes at offset 2097152",
             "discard 65536/65536 bytes at offset 2097152",
             "read 65536/65536 bytes at offset 2097152",
             "cluster size: 64 KiB",
             "8 MiB",
             "command \\\"frobnicate\\\" not found",
         });
    remove_scratch_dir(dir);
}

// An image with subclusters (32 KiB clusters of 1 KiB subclusters) served
// by an auxiliary engine: writes and zero writes smaller than a cluster,
// read back with patterns, and the map of what is allocated.
TEST(EngineQcow2, SubclusterImageThroughYavoIo)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-engq2sc-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string img = std::string(dir) + "/disk.qcow2";
    // A cluster with extended L2 entries has 32 subclusters, so 32768 bytes give subclusters of 1
    // KiB.
    YDict *extra = ydict_new();
    ydict_put_bool(extra, "extended-l2", true);
    ydict_put_int(extra, "cluster-size", 32768);
    create_qcow2_image(img, 1 << 20, extra);
    // The write fills 33k to 35k, two subclusters of the cluster that spans 32k to 64k; the reads
    // on both sides, 1k before and 29k after, must give zeroes. The zero write then covers half a
    // subcluster, 34816 to 35328, and the other half, from 35328, must keep 0x5a.
    std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n" + add_qcow2("disk", img, "") +
        hmp("yavo-io disk \"write -P 0x5a 33k 2k\"") +
        hmp("yavo-io disk \"read -P 0 32k 1k\"") +
        hmp("yavo-io disk \"read -P 0x5a 33k 2k\"") +
        hmp("yavo-io disk \"read -P 0 35k 29k\"") +
        hmp("yavo-io disk \"write -z 34k 512\"") +
        hmp("yavo-io disk \"read -P 0 34k 512\"") +
        hmp("yavo-io disk \"read -P 0x5a 35328 512\"") +
        hmp("yavo-io disk \"map\"") +
        hmp("yavo-io disk \"info\"") +
        "{\"execute\": \"quit\"}\n";
    // The three map ranges cover the whole image: 33 + 2 + 989 = 1024 KiB. The 2 KiB stay
    // allocated after the zero write, which was smaller than a subcluster; counting by clusters
    // would show 32 KiB instead.
    expect_engine_answers(input, {
             "wrote 2048/2048 bytes at offset 33792",
             "read 1024/1024 bytes at offset 32768",
             "read 2048/2048 bytes at offset 33792",
             "read 29696/29696 bytes at offset 35840",
             "wrote 512/512 bytes at offset 34816",
             "read 512/512 bytes at offset 34816",
             "read 512/512 bytes at offset 35328",
             // Allocated at subcluster granularity.
             "33 KiB (0x8400) bytes not allocated at offset 0 bytes (0x0)",
             "2 KiB (0x800) bytes     allocated at offset 33 KiB (0x8400)",
             "989 KiB (0xf7400) bytes not allocated at offset 35 KiB (0x8c00)",
             "cluster size: 32 KiB",
         });
    remove_scratch_dir(dir);
}

}  // namespace
