// Dispatch rules seen through the engine: the compatibility policy refusing
// a deprecated command, and a request naming both "execute" and "exec-oob"
// kept in band, answered in its turn.
#include <sys/stat.h>

#include "monitor/engine_socket_test_util.h"
#include "system/engine_test_util.h"

namespace {

TEST(EngineMonitorPolicy, RejectedDeprecatedCommandIsNotFound)
{
    int status = -1;
    std::string out = engine_run_batch({"-machine", "none", "-nodefaults", "-S", "-compat",
                                        "deprecated-input=reject", "-ymp", "stdio"},
                                       R"({"execute": "ymp_capabilities"}
{"execute": "query-kvm", "id": 7}
{"execute": "quit"}
)",
                                       &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> rsp = engine_responses(out);
    ASSERT_EQ(rsp.size(), 3u) << out;
    ymp_expect_value(rsp[1], R"({"id": 7, "error": {"class": "CommandNotFound",
                                 "desc": "Deprecated command query-kvm disabled by policy"}})");
}

TEST_F(EngineMonitorSocket, ExecuteWithExecOobIsAnsweredInBand)
{
    start();
    line();
    send(R"({"execute": "ymp_capabilities", "arguments": {"enable": ["oob"]}})");
    expect_value(reply(), R"({"return": {}})");

    // Writing guest memory into a FIFO holds the main thread in the command
    // until the test opens the FIFO's other end.
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    send(R"({"execute": "pmemsave", "arguments": {"val": 0, "size": 4096, "filename": ")" + fifo +
         R"("}, "id": "held"})");
    send(R"({"execute": "query-status", "exec-oob": "query-yank", "id": "both"})");

    int rd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    char buf[4096];
    while (read(rd, buf, sizeof(buf)) > 0) {
    }
    close(rd);

    // The held command answers first; the clash comes after it.
    expect_value(reply(), R"({"return": {}, "id": "held"})");
    expect_value(reply(), R"({"error": {"class": "GenericError",
                              "desc": "YMP input member 'execute' clashes with 'exec-oob'"}, "id": "both"})");
    quit();
}

}  // namespace
