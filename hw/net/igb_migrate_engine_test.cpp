// Saved state of the igb: a Q35 board with the card and its eight VFs
// saves to a file and a fresh engine loads it.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <json/json.h>

#include "migration/engine_pair_test.h"

namespace {

TEST(IgbMigrate, SavesAndLoadsOnQ35)
{
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/orvik-igb-mig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/res");
    const std::vector<std::string> board = {"-machine", "q35", "-vga", "none", "-nodefaults",
                                            "-netdev", "user,id=n0", "-device", "igb,netdev=n0,romfile="};
    std::string file = dir + "/state.mig";
    {
        std::vector<std::string> a = board;
        a.push_back("-S");
        Engine src(dir, "src", a);
        Json::Value uri;
        uri["uri"] = "file:" + file;
        src.execute("migrate", uri);
        Json::Value info = src.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << src.stderr_text();
    }
    std::vector<std::string> b = board;
    b.insert(b.end(), {"-incoming", "defer"});
    Engine dst(dir, "dst", b);
    Json::Value in;
    in["uri"] = "file:" + file;
    in["exit-on-error"] = false;
    dst.execute("migrate-incoming", in);
    Json::Value info = dst.wait_status({"completed", "failed"});
    EXPECT_EQ(info["status"].asString(), "completed") << compact(info) << dst.stderr_text();
    std::filesystem::remove_all(dir);
}

}  // namespace
