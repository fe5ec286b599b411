// Test support: saving a machine under the test protocol and loading it
// in a fresh engine. The engine also serves the machine protocol on a
// socket in the fixture's directory (ymp_args()); save_to() migrates to a
// file and ends the engine, start_incoming() starts another one loading
// that file and waits until the load has ended. Every wait is for the
// engine's answers, never for a time.
#pragma once

#include "system/ytest_engine_util.h"

class YtestMigrateFixture : public YtestEngineFixture {
protected:
    void TearDown() override
    {
        close_ymp();
        YtestEngineFixture::TearDown();
    }

    std::vector<std::string> ymp_args() { return {"-ymp", "unix:" + dir_ + "/ymp.sock,server=on,wait=off"}; }

    void ymp_connect()
    {
        ymp_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(ymp_fd_, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, (dir_ + "/ymp.sock").c_str());
        ASSERT_EQ(connect(ymp_fd_, (sockaddr *)&sa, sizeof(sa)), 0);
        EXPECT_NE(ymp_line().find("YMP"), std::string::npos);
        ymp("{\"execute\": \"ymp_capabilities\"}");
    }

    // One command's answer line (events before it are skipped).
    std::string ymp(const std::string &request)
    {
        std::string out = request + "\n";
        EXPECT_EQ(write(ymp_fd_, out.data(), out.size()), (ssize_t)out.size());
        for (;;) {
            std::string line = ymp_line();
            if (line.empty() || line.find("\"event\"") == std::string::npos) return line;
        }
    }

    // Asks until the answer holds TEXT or "failed".
    std::string ymp_until(const std::string &request, const std::string &text)
    {
        for (;;) {
            std::string r = ymp(request);
            if (r.empty() || r.find(text) != std::string::npos || r.find("\"failed\"") != std::string::npos) {
                return r;
            }
        }
    }

    // Migrates the running engine to FILE and ends it.
    void save_to(const std::string &file)
    {
        if (ymp_fd_ < 0) ymp_connect();
        std::string r = ymp("{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"file:" + file + "\"}}");
        EXPECT_NE(r.find("\"return\""), std::string::npos) << r;
        r = ymp_until("{\"execute\": \"query-migrate\"}", "\"completed\"");
        ASSERT_NE(r.find("\"completed\""), std::string::npos) << r;
        close_ymp();
        stop_engine();
        unlink((dir_ + "/ymp.sock").c_str());
    }

    // Starts ARGS (which include ymp_args()) loading FILE; true when the
    // load completed.
    bool start_incoming(std::vector<std::string> args, const std::string &file)
    {
        args.insert(args.end(), {"-incoming", "file:" + file});
        if (!start(args)) return false;
        ymp_connect();
        std::string r;
        do {
            r = ymp("{\"execute\": \"query-status\"}");
        } while (!r.empty() && r.find("\"inmigrate\"") != std::string::npos);
        r = ymp("{\"execute\": \"query-migrate\"}");
        EXPECT_NE(r.find("\"completed\""), std::string::npos) << r << errors_;
        return r.find("\"completed\"") != std::string::npos;
    }

    void close_ymp()
    {
        if (ymp_fd_ >= 0) close(ymp_fd_);
        ymp_fd_ = -1;
    }

    int ymp_fd_ = -1;

private:
    std::string ymp_line()
    {
        std::string line;
        char c;
        while (read(ymp_fd_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
};
