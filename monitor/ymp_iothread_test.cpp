// The monitor I/O thread through the engine: a YMP monitor on a UNIX socket
// is served by its own thread and answers out-of-band requests while the
// main thread is held inside an in-band command; in-band requests keep their
// order. The monitor on the standard streams offers nothing of this.
#include <sys/stat.h>

#include "monitor/engine_socket_test_util.h"
#include "system/engine_test_util.h"

namespace {

TEST_F(EngineMonitorSocket, OutOfBandAnsweredWhileTheMainThreadIsHeld)
{
    start();
    expect_value(line(), R"({"YMP": {"version": {"yavo": {"micro": 1, "minor": 1, "major": 11}, "package": ""},
                                      "capabilities": ["oob"]}})");
    send(R"({"execute": "ymp_capabilities", "arguments": {"enable": ["oob"]}})");
    expect_value(reply(), R"({"return": {}})");

    // Writing guest memory into a FIFO holds the main thread in the command
    // until the test opens the FIFO's other end.
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    send(R"({"execute": "pmemsave", "arguments": {"val": 0, "size": 4096, "filename": ")" + fifo +
         R"("}, "id": "held"})");
    send(R"({"execute": "query-status", "id": "after"})");
    send(R"({"exec-oob": "query-yank", "id": "oob"})");
    send(R"({"exec-oob": "query-status", "id": "not-oob"})");
    // Both out-of-band answers come while the in-band commands wait.
    expect_value(reply(), R"({"return": [{"type": "chardev", "id": "m"}], "id": "oob"})");
    expect_value(reply(), R"({"error": {"class": "GenericError",
                              "desc": "The command query-status does not support OOB"}, "id": "not-oob"})");

    int rd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    size_t total = 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(rd, buf, sizeof(buf))) > 0) {
        total += (size_t)n;
    }
    close(rd);
    EXPECT_EQ(total, 4096u);

    // The in-band requests answer afterwards, in the order they were sent.
    expect_value(reply(), R"({"return": {}, "id": "held"})");
    expect_value(reply(), R"({"return": {"status": "prelaunch", "running": false}, "id": "after"})");
    quit();
}

TEST_F(EngineMonitorSocket, InBandBurstKeepsItsOrderWithOutOfBandEnabled)
{
    start();
    line();
    send(R"({"execute": "ymp_capabilities", "arguments": {"enable": ["oob"]}})");
    expect_value(reply(), R"({"return": {}})");
    // More requests than the queue holds, in one write: the rest waits in
    // the device and nothing is lost or reordered.
    std::string burst;
    for (int i = 0; i < 12; i++) {
        burst += R"({"execute": "query-name", "id": )" + std::to_string(i) + "}\n";
    }
    ASSERT_EQ(write(fd_, burst.data(), burst.size()), (ssize_t)burst.size());
    for (int i = 0; i < 12; i++) {
        expect_value(reply(), R"({"return": {}, "id": )" + std::to_string(i) + "}");
    }
    quit();
}

TEST_F(EngineMonitorSocket, WithoutTheCapabilityOutOfBandIsRefused)
{
    start();
    line();
    send(R"({"execute": "ymp_capabilities"})");
    expect_value(reply(), R"({"return": {}})");
    send(R"({"exec-oob": "query-yank", "id": 1})");
    expect_value(reply(), R"({"error": {"class": "GenericError",
                              "desc": "YMP input member 'exec-oob' is unexpected"}, "id": 1})");
    quit();
}

TEST(EngineMonitorStdio, StandardStreamsOfferNoOutOfBand)
{
    int status = -1;
    std::string out = engine_run_batch({"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"},
                                       R"({"execute": "ymp_capabilities", "arguments": {"enable": ["oob"]}}
{"execute": "ymp_capabilities"}
{"exec-oob": "query-yank"}
{"execute": "quit"}
)",
                                       &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find(R"({"YMP": {"version": {"yavo": {"micro": 1, "minor": 1, "major": 11}, "package": ""}, )"
                       R"("capabilities": []}})"),
              0u)
        << out;
    std::vector<std::string> rsp = engine_responses(out);
    ASSERT_EQ(rsp.size(), 4u) << out;
    EXPECT_EQ(rsp[0], R"({"error": {"class": "GenericError", "desc": "Capability oob not available"}})");
    EXPECT_EQ(rsp[1], R"({"return": {}})");
    EXPECT_EQ(rsp[2], R"({"error": {"class": "GenericError", "desc": "YMP input member 'exec-oob' is unexpected"}})");
    EXPECT_EQ(rsp[3], R"({"return": {}})");
}

}  // namespace
