// Watchpoint requests of a debugger against the engine under the
// translator: empty and wrapping ranges are refused with an error reply
// and a report, and a range over the whole address space is answered at
// once; the engine keeps serving afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gdbstub/gdb_test_util.h"
#include "system/engine_test_util.h"

namespace {

struct WatchCase {
    const char *packet;
    const char *reply;
};

const WatchCase kCases[] = {
    {"Z2,0,0", "E22"},
    {"Z3,0,0", "E22"},
    {"Z4,0,0", "E22"},
    {"Z2,ffffffffffffffff,2", "E22"},
    {"Z4,fffffffffffffff0,11", "E22"},
    // The whole address space, and a range that ends at its last byte.
    {"Z2,0,ffffffffffffffff", "OK"},
    {"z2,0,ffffffffffffffff", "OK"},
    {"Z3,ffffffffffffffff,1", "OK"},
    {"z3,ffffffffffffffff,1", "OK"},
    // A refused range was never inserted.
    {"z2,0,0", "E22"},
};

TEST(GdbWatchEngineTest, RefusesEmptyAndWrappingRangesAndTakesTheWholeSpace)
{
    char tmpl[] = "/tmp/gdb-watch-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string err_path = std::string(tmpl) + "/stderr";
    int port = free_port();
    // The engine's reports go to a file: its standard error is ours while
    // it starts.
    int saved = dup(2);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    dup2(err, 2);
    auto engine = std::make_unique<EngineProcess>(
        std::vector<std::string>{"-machine", "none", "-m", "64", "-nodefaults", "-cpu", "max,apic-id=0", "-accel",
                                 "tcg", "-S", "-gdb", "tcp:127.0.0.1:" + std::to_string(port), "-ymp", "stdio"},
        std::string(tmpl));
    dup2(saved, 2);
    close(saved);
    close(err);
    engine->negotiate();
    {
        GdbWire gdb(port);
        EXPECT_EQ(gdb.exchange("?"), "T05core:01;");
        for (const WatchCase &c : kCases) {
            EXPECT_EQ(gdb.exchange(c.packet), c.reply) << c.packet;
        }
        EXPECT_EQ(engine->request(R"({"execute": "query-status"})"),
                  R"({"return": {"status": "prelaunch", "running": false}})");
    }
    EXPECT_EQ(engine->quit(), 0);
    engine.reset();

    std::ifstream f(err_path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const char *line : {"tried to set invalid watchpoint at 0, len=0\n",
                             "tried to set invalid watchpoint at ffffffffffffffff, len=2\n",
                             "tried to set invalid watchpoint at fffffffffffffff0, len=17\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    std::filesystem::remove_all(tmpl);
}

}  // namespace
