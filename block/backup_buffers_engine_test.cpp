// Backups at full speed with many copies in flight: the copy engine hands
// its bounce buffers from one task to the next, so every 4 KiB block of
// the source carries its own number and a buffer given to two tasks at
// once, or a chunk written at the wrong place, shows in the target.
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block_test_helpers.h"

#include "system/engine_test_util.h"

namespace {

// Not a whole number of 1 MiB chunks: the last task is a short one.
const int64_t kSize = (24 << 20) + (192 << 10);

std::string numbered_image()
{
    std::string data((size_t)kSize, '\0');
    for (int64_t off = 0; off < kSize; off += 4096) {
        uint32_t n = (uint32_t)(off / 4096);
        for (int64_t i = 0; i < 4096; i += 4) {
            uint32_t v = n * 2654435761u + (uint32_t)i;
            memcpy(&data[(size_t)(off + i)], &v, 4);
        }
    }
    return data;
}

TEST(BackupBuffers, FullSpeedBackupsCopyEveryBlockToItsPlace)
{
    struct Case {
        const char *name;
        const char *perf;  // "x-perf" of both backups
    } cases[] = {
        {"defaults", "{}"},
        {"one worker", R"({"max-workers": 1})"},
        {"cluster-sized chunks", R"({"max-chunk": 65536})"},
        // Buffers larger than the 2 MiB blocks they are otherwise cut from.
        {"4 MiB clusters", R"({"min-cluster-size": 4194304})"},
    };
    const std::string img = numbered_image();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *dir = g_dir_make_tmp("orvik-bkbuf-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        auto path = [&](const char *n) { return std::string(dir) + "/" + n; };
        std::string zeros((size_t)kSize, '\0');
        ASSERT_TRUE(g_file_set_contents(path("src.raw").c_str(), img.data(), (gssize)img.size(), nullptr));
        for (const char *t : {"t1.raw", "t2.raw"}) {
            ASSERT_TRUE(g_file_set_contents(path(t).c_str(), zeros.data(), (gssize)zeros.size(), nullptr));
        }
        {
            EngineProcess e({"-machine", "none", "-nodefaults", "-S", "-drive",
                             "if=none,id=d0,format=raw,file=" + path("src.raw"), "-ymp", "stdio"},
                            std::string(dir));
            e.negotiate();
            // Two jobs one after the other in one engine process.
            for (const char *t : {"t1", "t2"}) {
                std::string file = path((std::string(t) + ".raw").c_str());
                EXPECT_EQ(e.request(std::string(R"({"execute": "blockdev-add", "arguments": {"driver": "raw",
                              "node-name": ")") + t + R"(", "file": {"driver": "file", "filename": ")" + file +
                                    R"("}}})"),
                          R"({"return": {}})");
                EXPECT_EQ(e.request(std::string(R"({"execute": "blockdev-backup", "arguments": {"device": "d0",
                              "target": ")") + t + R"(", "sync": "full", "job-id": "j", "x-perf": )" + c.perf +
                                    "}}"),
                          R"({"return": {}})");
                std::string ev = e.event("BLOCK_JOB_COMPLETED");
                EXPECT_EQ(ev.find("error"), std::string::npos) << ev;
                EXPECT_EQ(e.request(std::string(R"({"execute": "blockdev-del", "arguments": {"node-name": ")") + t +
                                    "\"}}"),
                          R"({"return": {}})");
            }
            EXPECT_EQ(e.quit(), 0);
        }
        EXPECT_TRUE(read_file_bytes(path("t1.raw")) == img);
        EXPECT_TRUE(read_file_bytes(path("t2.raw")) == img);
        remove_scratch_dir(dir);
    }
}

}  // namespace
