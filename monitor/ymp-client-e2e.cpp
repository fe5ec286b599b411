// The front end's engine client (orvik::Ymp) driving the real engine: this
// program starts "itself" in the engine role as the product does, and in
// that role it becomes the built orvik executable.
#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmake/test-main.h"
#include "frontend/platform/error.h"
#include "frontend/runtime/ymp.h"

namespace {

class YmpClientEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ymp-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(YmpClientEndToEnd, GreetingNegotiationCommandsAndQuit)
{
    orvik::Ymp ymp(dir_ / "resources", {"-machine", "none", "-nodefaults", "-S"}, dir_ / "engine.log", "", "");
    ASSERT_TRUE(ymp.alive());
    Json::Value status = ymp.command("query-status", Json::Value(Json::objectValue), 30000);
    EXPECT_EQ(status["status"].asString(), "prelaunch");
    EXPECT_FALSE(status["running"].asBool());

    // cont emits RESUME before its reply; the client skips the event line.
    ymp.command("cont", Json::Value(Json::objectValue), 30000);
    status = ymp.command("query-status", Json::Value(Json::objectValue), 30000);
    EXPECT_EQ(status["status"].asString(), "running");

    Json::Value hmp(Json::objectValue);
    hmp["command-line"] = "info version";
    EXPECT_EQ(ymp.command("human-monitor-command", hmp, 30000).asString(), "11.1.1\r\n");

    try {
        ymp.command("no-such-command", Json::Value(Json::objectValue), 30000);
        ADD_FAILURE() << "an unknown command succeeded";
    } catch (const orvik::Error &e) {
        EXPECT_EQ(e.code, "ENGINE_REJECTED");
        EXPECT_STREQ(e.what(), "The command no-such-command has not been found");
        EXPECT_EQ(e.details["class"].asString(), "CommandNotFound");
    }

    ymp.command("quit", Json::Value(Json::objectValue), 30000);
    // The engine ends by itself with status 0; the guard only stops a hang.
    for (int i = 0; i < 600000 && ymp.alive(); i++) {
        usleep(100);
    }
    EXPECT_FALSE(ymp.alive());
    EXPECT_EQ(ymp.exit_code(), 0);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "__engine")) {
        const char *exe = getenv("ORVIK_EXE");
        if (!exe) {
            return 127;
        }
        execv(exe, argv);
        return 127;
    }
    if (argc > 1 && !strncmp(argv[1], "__", 2)) {
        return 0;
    }
    return orvik_test_main(argc, argv);
}
