// A live save of a guest that writes RAM all the time under the
// translator: guests/dirty_loop.asm rewrites 4096 pages with a rising
// generation while the machine migrates to a file or over a socket to a
// second engine (started with -S, so it stays paused after the load). The
// destination's RAM must equal the stopped source's, and the pages must
// follow the guest's own account of its progress: a page written during
// the live phase and missed by the dirty log would hold an older
// generation.
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "system/engine_test_util.h"

namespace {

const uint32_t kRegion = 0x1000000, kPages = 4096, kPage = 4096, kControl = 0x500;

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> machine_args()
{
    return {"-machine", "pc", "-accel", "tcg", "-m", "64", "-bios",
            std::string(HW_I386_GUEST_DIR) + "/dirty_loop.bin", "-display", "none", "-nodefaults",
            "-ymp", "stdio"};
}

// Guest physical memory [ADDR, ADDR + SIZE) of engine E.
std::string guest_memory(EngineProcess &e, uint32_t addr, uint32_t size, const std::string &file)
{
    std::remove(file.c_str());
    std::string r = e.request(R"({"execute": "pmemsave", "arguments": {"val": )" + std::to_string(addr) +
                              R"(, "size": )" + std::to_string(size) + R"(, "filename": ")" + file + "\"}}");
    EXPECT_EQ(r, R"({"return": {}})");
    return read_file(file);
}

uint32_t word(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

// The guest's generation counter into *GEN; false once the engine no
// longer answers, so that no wait outlives it.
bool generation(EngineProcess &e, const std::string &file, uint32_t *gen)
{
    std::string c = guest_memory(e, kControl, 8, file);
    if (c.size() < 8) {
        return false;
    }
    *gen = word(c, 0);
    return true;
}

// Checks the region against the control words: pages below the next
// index hold generation G, the ones above G - 1, the one at it either.
void expect_consistent(const std::string &control, const std::string &region)
{
    uint32_t gen = word(control, 0), next = word(control, 4);
    ASSERT_GE(gen, 1u);
    ASSERT_LE(next, kPages);
    unsigned bad = 0;
    for (uint32_t p = 0; p < kPages; p++) {
        uint32_t want = p < next ? gen : gen - 1;
        uint32_t got[3] = {word(region, p * kPage), word(region, p * kPage + 0x800) ^ p,
                           word(region, p * kPage + 0xffc)};
        for (uint32_t g : got) {
            bool ok = g == want || (p == next && g == gen);
            if (!ok && bad++ < 8) {
                ADD_FAILURE() << "page " << p << " holds generation " << g << ", the guest was at " << gen
                              << " page " << next;
            }
        }
    }
    EXPECT_EQ(bad, 0u);
}

TEST(LiveSaveEngine, PagesTheGuestWritesDuringTheSaveReachTheDestination)
{
    EngineTestDir tmp("orvik-live-save");
    const std::string dir = tmp.path;
    for (const char *transport : {"file", "unix"}) {
        SCOPED_TRACE(transport);
        const std::string uri = std::string(transport) + ":" + dir + (strcmp(transport, "file") ? "/mig.sock" : "/state");
        std::filesystem::remove(dir + "/state");
        std::string src_control, src_region;
        std::vector<std::string> dest_args = machine_args();
        dest_args.insert(dest_args.end(), {"-S", "-incoming", uri});
        std::unique_ptr<EngineProcess> dest;
        if (strcmp(transport, "unix") == 0) {
            dest = std::make_unique<EngineProcess>(dest_args, dir + "/dest");
            dest->negotiate();
        }
        {
            EngineProcess source(machine_args(), dir + "/source");
            source.negotiate();
            // Let the guest get through a few generations first, so that
            // the TLB holds writable entries of the region when the save
            // begins.
            uint32_t gen = 0;
            while (generation(source, dir + "/c", &gen) && gen < 3) {
            }
            ASSERT_GE(gen, 3u) << "the source engine ended";
            ASSERT_EQ(source.request(R"({"execute": "migrate", "arguments": {"uri": ")" + uri + "\"}}"),
                      R"({"return": {}})");
            std::string status = engine_wait_migration(source);
            ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
            // The source stays stopped as the save left it.
            src_control = guest_memory(source, kControl, 8, dir + "/c");
            src_region = guest_memory(source, kRegion, kPages * kPage, dir + "/r");
            ASSERT_EQ(src_region.size(), (size_t)kPages * kPage);
            EXPECT_GE(word(src_control, 0), 4u) << "the guest ran during the save";
            expect_consistent(src_control, src_region);
        }
        if (!dest) {
            dest = std::make_unique<EngineProcess>(dest_args, dir + "/dest");
            dest->negotiate();
        }
        std::string status = engine_wait_incoming(*dest);
        ASSERT_NE(status.find("\"paused\""), std::string::npos) << status;
        std::string control = guest_memory(*dest, kControl, 8, dir + "/c");
        std::string region = guest_memory(*dest, kRegion, kPages * kPage, dir + "/r");
        EXPECT_EQ(control, src_control);
        expect_consistent(control, region);
        EXPECT_TRUE(region == src_region) << "the destination's RAM differs from the stopped source's";
        // The restored guest goes on from where it stopped.
        EXPECT_EQ(dest->request(R"({"execute": "cont"})"), R"({"return": {}})");
        ASSERT_EQ(control.size(), 8u);
        uint32_t gen = 0;
        while (generation(*dest, dir + "/c", &gen) && gen < word(control, 0) + 2) {
        }
        ASSERT_GE(gen, word(control, 0) + 2) << "the restored engine ended";
        dest.reset();
    }
}

}  // namespace
