// The monitor I/O thread through the engine: a YMP monitor on a UNIX socket
// is served by its own thread and answers out-of-band requests while the
// main thread is held inside an in-band command; in-band requests keep their
// order. The monitor on the standard streams offers nothing of this.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/engine_test_util.h"
#include "util/error.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// Deadlines below only end a hung test; no result depends on them.
constexpr int kHangGuardMs = 60000;

class EngineMonitorSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ymp-io-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        sock_ = dir_ + "/ymp.sock";
    }

    void TearDown() override
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (pid_ > 0) {
            // Only reached when the test failed before the engine quit.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    // Starts the engine with a YMP monitor on the socket and connects to it.
    void start(const std::vector<std::string> &extra = {})
    {
        const char *exe = getenv("ORVIK_EXE");
        ASSERT_TRUE(exe);
        std::vector<std::string> words = {exe, "__engine", "--resource-dir", dir_ + "/res", "--",
                                          "-machine", "none", "-m", "64", "-nodefaults", "-S",
                                          "-chardev", "socket,id=m,path=" + sock_ + ",server=on,wait=off",
                                          "-mon", "chardev=m,mode=control"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(exe, argv.data());
            _exit(127);
        }
        // The socket exists once the engine has created its devices.
        for (int i = 0; i < kHangGuardMs / 10; i++) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, sock_.c_str(), sizeof(sa.sun_path) - 1);
            if (connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
                return;
            }
            close(fd_);
            fd_ = -1;
            ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the engine ended before its socket existed";
            usleep(10000);
        }
        FAIL() << "no monitor socket";
    }

    void send(const std::string &text)
    {
        std::string line = text + "\n";
        ASSERT_EQ(write(fd_, line.data(), line.size()), (ssize_t)line.size());
    }

    // The next line from the monitor, without CR LF.
    std::string line()
    {
        for (;;) {
            size_t nl = buf_.find("\r\n");
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return l;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, kHangGuardMs) <= 0) {
                return "<hang>";
            }
            char tmp[4096];
            ssize_t n = read(fd_, tmp, sizeof(tmp));
            if (n <= 0) {
                return "<closed>";
            }
            buf_.append(tmp, (size_t)n);
        }
    }

    // The next line that is not an event.
    std::string reply()
    {
        std::string l;
        do {
            l = line();
        } while (l.find("\"event\"") != std::string::npos);
        return l;
    }

    static void expect_value(const std::string &got, const std::string &expected)
    {
        Error *err = nullptr;
        YObject *g = yobject_from_json(got.c_str(), &err);
        ASSERT_TRUE(g) << got;
        YObject *e = yobject_from_json(expected.c_str(), &error_abort);
        EXPECT_TRUE(yobject_is_equal(g, e)) << "got " << got << "\nexpected " << expected;
        yobject_unref(g);
        yobject_unref(e);
    }

    void quit()
    {
        send(R"({"execute": "quit"})");
        expect_value(reply(), R"({"return": {}})");
        int status = -1;
        ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    std::string dir_, sock_, buf_;
    int fd_ = -1;
    pid_t pid_ = -1;
};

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
