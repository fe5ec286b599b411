// Saved state of "vmware-svga": a PC board with the adapter saves to a file
// and a fresh engine loads it (the adapter's own record and the VGA core's).
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <json/json.h>

#include "migration/engine_pair_test.h"

namespace {

TEST(VmwareSvgaMigrate, SavesAndLoads)
{
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/orvik-vmsvga-mig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/res");
    const std::vector<std::string> board = {"-machine", "pc,vmport=off", "-vga", "none", "-device",
                                            "vmware-svga,vgamem_mb=4"};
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
