// Test support: the engine under the test protocol as device tests drive
// it. The engine runs with the test accelerator, connects to the fixture's
// UNIX socket and answers port, memory and clock commands line by line;
// every wait is for the engine's output, never for a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

class YtestEngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvik-ytest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_path_ = dir_ + "/ytest.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listen_fd_, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        ASSERT_LT(sock_path_.size(), sizeof(sa.sun_path));
        strcpy(sa.sun_path, sock_path_.c_str());
        ASSERT_EQ(bind(listen_fd_, (sockaddr *)&sa, sizeof(sa)), 0);
        ASSERT_EQ(listen(listen_fd_, 1), 0);
    }

    void TearDown() override
    {
        stop_engine();
        close(listen_fd_);
        unlink(sock_path_.c_str());
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Ends the engine (our own child, not yet reaped) and closes its
    // connection, so that start() can run another one; returns everything
    // it printed.
    std::string stop_engine()
    {
        if (conn_ >= 0) close(conn_);
        conn_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        read_output_to_end();
        return errors_;
    }

    // Waits for an engine that ends on its own (a start-up error) and
    // returns everything it printed.
    std::string wait_engine_exit()
    {
        read_output_to_end();
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return stop_engine();
    }

    // Starts the engine and waits for it to connect, or to end first.
    bool start(const std::vector<std::string> &args, const std::string &input = "")
    {
        const char *exe = getenv("ORVIK_EXE");
        if (!exe) {
            ADD_FAILURE() << "ORVIK_EXE is not set";
            return false;
        }
        std::vector<std::string> words = {exe, "__engine", "--resource-dir", dir_ + "/res", "--"};
        words.insert(words.end(), args.begin(), args.end());
        words.push_back("-ytest");
        words.push_back("unix:" + sock_path_);
        words.push_back("-ytest-log");
        words.push_back("/dev/null");
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int err[2], in[2];
        if (pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
        // Small enough for the pipe: written whole before the engine starts.
        EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
        close(in[1]);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(err[1], 1);
            dup2(err[1], 2);
            execv(exe, argv.data());
            _exit(127);
        }
        close(err[1]);
        close(in[0]);
        err_fd_ = err[0];
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                return conn_ >= 0;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                ssize_t n = read(err_fd_, buf, sizeof(buf));
                if (n <= 0) return false;  // ended without connecting
                errors_.append(buf, n);
            }
        }
    }

    // Sends one command and returns its reply line without the newline;
    // interrupt reports that come before it are not replies and are skipped.
    std::string cmd(const std::string &line)
    {
        std::string out = line + "\n";
        EXPECT_EQ(write(conn_, out.data(), out.size()), (ssize_t)out.size());
        for (;;) {
            std::string reply;
            char c;
            ssize_t n = 0;
            while (wait_for_reply() && (n = read(conn_, &c, 1)) == 1 && c != '\n') reply += c;
            if (n <= 0) {
                ADD_FAILURE() << "the engine closed the connection: " << errors_;
                return reply;
            }
            if (reply.rfind("IRQ", 0) != 0) return reply;
        }
    }

    // Reads what the engine prints until it closes its output (it has
    // ended), then closes our end.
    void read_output_to_end()
    {
        if (err_fd_ < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) errors_.append(buf, (size_t)n);
        close(err_fd_);
        err_fd_ = -1;
    }

    // Waits until the connection has something to read (or TIMEOUT_MS
    // passed; -1 waits for ever), reading meanwhile what the engine prints:
    // a device that logs on every guest access must not block the engine
    // on a full pipe. Only the last 64 KiB of that output are kept.
    bool wait_for_reply(int timeout_ms = -1)
    {
        for (;;) {
            pollfd fds[2] = {{conn_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            int r = poll(fds, err_fd_ >= 0 ? 2 : 1, timeout_ms);
            if (r == 0) return false;
            if (r < 0) continue;
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                ssize_t n = read(err_fd_, buf, sizeof buf);
                if (n > 0) {
                    errors_.append(buf, (size_t)n);
                    if (errors_.size() > 65536) errors_.erase(0, errors_.size() - 65536);
                } else {
                    close(err_fd_);
                    err_fd_ = -1;
                }
            }
            if (fds[0].revents) return true;
        }
    }

    std::string dir_, sock_path_, errors_;
    int listen_fd_ = -1, conn_ = -1, err_fd_ = -1;
    pid_t pid_ = -1;
};
