// The machine-protocol commands of record/replay and of the translating
// accelerator, through the engine as users drive it and directly.
#include <filesystem>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <glib.h>

#include "util/error.h"
#include "util/option.h"
#include "yapi/yapi-commands-replay.h"

// Declared here: replay.h brings the engine's own ReplayMode, which the
// generated protocol header defines too.
int replay_configure(YavoOpts *opts);
void replay_finish(void);
// These declarations are kept by hand, so they must be changed together with the engine's own; a
// null source takes the counter away again.
void replay_set_icount_source(int64_t (*raw)(void));

namespace {

// Runs the engine with the commands as its standard input and returns all it printed, errors
// included. A missing ORVIK_EXE fails the test and gives an empty string. EXPECT is used
// throughout because ASSERT cannot return from a function that has a result.
std::string run_engine_commands(const std::string &commands)
{
    const char *exe = getenv("ORVIK_EXE");
    EXPECT_NE(exe, nullptr);
    if (!exe) {
        return "";
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/orvik-replay-ymp-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string input = std::string(dir) + "/in";
    FILE *f = fopen(input.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fputs(commands.c_str(), f);
    fclose(f);
    std::string cmd = std::string(exe) + " __engine --resource-dir " + dir +
                      " -- -machine none -nodefaults -S -ymp stdio < " + input + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    if (p) {
        pclose(p);
    }
    // The engine leaves its resource files in the directory too.
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing.
    std::filesystem::remove_all(dir, ec);
    return out;
}

TEST(ReplayCommands, TheEngineAnswersStatisticsAndReplayQueries)
{
    // The ids tie each reply to its command, so the checks do not depend on where a reply stands
    // in the output. The closing quit lets the engine exit, which ends the read loop in the
    // helper.
    std::string out = run_engine_commands(
        "{\"execute\":\"ymp_capabilities\"}\n"
        "{\"execute\":\"query-replay\",\"id\":1}\n"
        "{\"execute\":\"x-accel-stats\",\"id\":2}\n"
        "{\"execute\":\"x-query-jit\",\"id\":3}\n"
        "{\"execute\":\"quit\"}\n");
    EXPECT_NE(out.find("{\"return\": {\"icount\": 0, \"mode\": \"none\"}, \"id\": 1}"), std::string::npos) << out;
    EXPECT_EQ(out.find("not available in this build"), std::string::npos) << out;
    EXPECT_NE(out.find("\"id\": 2"), std::string::npos) << out;
    EXPECT_NE(out.find("\"id\": 3"), std::string::npos) << out;
    EXPECT_NE(out.find("Translation buffer state:"), std::string::npos) << out;
}

int64_t icount_1234()
{
    return 1234;
}

// Configures recording inside the test process, with a count source fixed at 1234, and queries it
// directly. The path is built from the process id and removed at the end.
TEST(ReplayCommands, QueryReplayNamesTheRecordingAndItsCount)
{
    std::string path = "/tmp/orvik-replay-query-" + std::to_string(getpid());
    static YavoOptsList list = {"icount", nullptr, true, {}, {{nullptr}}};
    YavoOpts *opts = yavo_opts_parse_noisily(&list, ("rr=record,rrfile=" + path).c_str(), false);
    ASSERT_NE(opts, nullptr);
    replay_set_icount_source(icount_1234);
    replay_configure(opts);
    yavo_opts_del(opts);
    ReplayInfo *info = ymp_query_replay(&error_abort);
    EXPECT_EQ(info->mode, REPLAY_MODE_RECORD);
    EXPECT_STREQ(info->filename, path.c_str());
    EXPECT_EQ(info->icount, 1234);
    // The caller owns both the structure and its file name and frees them separately. After
    // replay_finish() the name is null, so the second result needs one g_free.
    g_free(info->filename);
    g_free(info);
    replay_finish();
    replay_set_icount_source(nullptr);
    info = ymp_query_replay(&error_abort);
    EXPECT_EQ(info->mode, REPLAY_MODE_NONE);
    EXPECT_EQ(info->filename, nullptr);
    g_free(info);
    unlink(path.c_str());
}

}  // namespace
