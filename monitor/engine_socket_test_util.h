// Test support: the engine with a monitor on a UNIX socket, driven by the
// test as a client: lines written, lines (or raw output) read back.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

// Checks that the JSON text GOT holds the same value as EXPECTED (member
// order is free).
inline void ymp_expect_value(const std::string &got, const std::string &expected)
{
    Error *err = nullptr;
    YObject *g = yobject_from_json(got.c_str(), &err);
    error_free(err);
    ASSERT_TRUE(g) << got;
    YObject *e = yobject_from_json(expected.c_str(), &error_abort);
    EXPECT_TRUE(yobject_is_equal(g, e)) << "got " << got << "\nexpected " << expected;
    yobject_unref(g);
    yobject_unref(e);
}

// Deadlines below only end a hung test; no result depends on them.
constexpr int kHangGuardMs = 60000;

// A client of a YMP (or human) monitor on a UNIX socket: lines written,
// lines (or raw output) read back.
class YmpSocketLines {
public:
    // Connects to the monitor socket PATH of the engine PID, waiting until
    // the engine has made it; false (with a failure) when the engine ended
    // first or the socket never came.
    bool connect_to(const std::string &path, pid_t pid)
    {
        for (int i = 0; i < kHangGuardMs / 10; i++) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
            if (connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
                return true;
            }
            close(fd_);
            fd_ = -1;
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) != 0) {
                ADD_FAILURE() << "the engine ended before its socket existed";
                return false;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "no monitor socket";
        return false;
    }

    // Takes the greeting and enables out-of-band commands.
    bool enable_oob()
    {
        if (line().find("\"oob\"") == std::string::npos) {
            return false;
        }
        send(R"({"execute": "ymp_capabilities", "arguments": {"enable": ["oob"]}})");
        return reply() == R"({"return": {}})";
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

    // Raw output up to and including the first NEEDLE ("<hang>" or
    // "<closed>" appended when it never comes).
    std::string read_until(const std::string &needle)
    {
        for (;;) {
            size_t at = buf_.find(needle);
            if (at != std::string::npos) {
                std::string out = buf_.substr(0, at + needle.size());
                buf_.erase(0, at + needle.size());
                return out;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, kHangGuardMs) <= 0) {
                return buf_ + "<hang>";
            }
            char tmp[4096];
            ssize_t n = read(fd_, tmp, sizeof(tmp));
            if (n <= 0) {
                return buf_ + "<closed>";
            }
            buf_.append(tmp, (size_t)n);
        }
    }

    ~YmpSocketLines()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    std::string buf_;
    int fd_ = -1;
};

class EngineMonitorSocket : public ::testing::Test, public YmpSocketLines {
public:
    // "control" for a YMP monitor, "readline" for a human monitor.
    const char *mode_ = "control";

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
            fd_ = -1;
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
                                          "-mon", std::string("chardev=m,mode=") + mode_};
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
        ASSERT_TRUE(connect_to(sock_, pid_));
    }

    static void expect_value(const std::string &got, const std::string &expected)
    {
        ymp_expect_value(got, expected);
    }

    // Waits for the engine to end; its exit status.
    int wait_exit()
    {
        int status = -1;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void quit()
    {
        send(R"({"execute": "quit"})");
        expect_value(reply(), R"({"return": {}})");
        EXPECT_EQ(wait_exit(), 0);
    }

    std::string dir_, sock_;
    pid_t pid_ = -1;
};

