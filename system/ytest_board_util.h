// Test support: one engine as the front end starts it, with its machine
// protocol on its standard streams (an EngineProcess), and the test
// protocol connected to a socket of ours, for tests that drive both. The
// engine's directory is a scratch one, removed when the board goes; the
// engine is quit (and must exit with 0) then too.
#pragma once

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "system/engine_test_util.h"
#include "system/ytest_engine_util.h"

class YtestBoard : public YtestAccess {
public:
    // ARGS: the engine's arguments (with its accelerator); the machine
    // protocol and the test socket are added. PREFIX names the scratch
    // directory; ROLE_OPTIONS as for EngineProcess.
    explicit YtestBoard(std::vector<std::string> args, const std::string &prefix = "orvik-board",
                        const std::vector<std::string> &role_options = {})
        : dir_(prefix)
    {
        std::string path = dir_.path + "/ytest.sock";
        listen_fd_ = ytest_listen(path);
        for (const char *a : {"-ymp", "stdio", "-ytest-log", "/dev/null", "-ytest"}) args.push_back(a);
        args.push_back("unix:" + path);
        engine_ = std::make_unique<EngineProcess>(args, dir_.path, role_options);
        // The engine connects while it starts; its greeting may come first
        // (it is kept), and an engine that ends first closes its output.
        for (;;) {
            short want = greeting_.empty() ? POLLIN : 0;
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {engine_->output_fd(), want, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                break;
            }
            if (fds[1].revents & (POLLHUP | POLLERR)) break;
            if (fds[1].revents & POLLIN) greeting_ = engine_->negotiate();
        }
    }

    ~YtestBoard() override
    {
        // The engine takes quit only after the capabilities are negotiated.
        if (conn_ >= 0) {
            ymp();
            close(conn_);
        }
        engine_.reset();
        if (listen_fd_ >= 0) close(listen_fd_);
    }

    YtestBoard(const YtestBoard &) = delete;
    YtestBoard &operator=(const YtestBoard &) = delete;

    bool connected() const { return conn_ >= 0; }
    const std::string &dir() const { return dir_.path; }

    // The machine protocol, negotiated.
    EngineProcess &ymp()
    {
        if (greeting_.empty()) greeting_ = engine_->negotiate();
        return *engine_;
    }

    // Ends the engine (if it has not ended by itself); its exit status.
    int quit()
    {
        ymp();
        return engine_->quit();
    }

    // One test-protocol command; its reply, with the interrupt reports
    // before it kept in IRQS. closed() tells whether the engine closed the
    // connection instead of replying.
    std::string cmd(const std::string &line, std::vector<std::string> *irqs)
    {
        return ytest_exchange(conn_, line, irqs, &closed_, [] { return true; });
    }
    std::string cmd(const std::string &line) override { return cmd(line, nullptr); }
    bool closed() const { return closed_; }
    // The test connection, for a caller that bounds its own waits.
    int connection() const { return conn_; }

private:
    EngineTestDir dir_;  // outlives the engine
    std::string greeting_;
    int listen_fd_ = -1, conn_ = -1;
    bool closed_ = false;
    std::unique_ptr<EngineProcess> engine_;
};
