// Test support: the test-protocol engine fixture with what virtio engine
// tests add: ending the engine to read everything it printed, and a fresh
// engine for the next case of a table.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "system/ytest_engine_util.h"

class VirtioEngineFixture : public YtestEngineFixture {
protected:
    // Ends the engine and returns everything it printed.
    std::string stop_engine()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (err_fd_ >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(err_fd_, buf, sizeof buf)) > 0) errors_.append(buf, n);
            close(err_fd_);
            err_fd_ = -1;
        }
        if (conn_ >= 0) {
            close(conn_);
            conn_ = -1;
        }
        return errors_;
    }
    // Waits for an engine that ends on its own (a start-up error) and
    // returns everything it printed.
    std::string wait_engine_exit()
    {
        if (err_fd_ >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(err_fd_, buf, sizeof buf)) > 0) errors_.append(buf, n);
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return stop_engine();
    }
    void restart()
    {
        stop_engine();
        TearDown();
        errors_.clear();
        SetUp();
    }
};
