// Test support: saving a machine under the test protocol and loading it
// in a fresh engine. The engine also serves the machine protocol on a
// socket in the fixture's directory (ymp_args()); save_to() migrates to a
// file and ends the engine, start_incoming() starts another one loading
// that file and waits until the load has ended. Every wait is for the
// engine's answers, never for a time.
#pragma once

#include "system/ytest_engine_util.h"

// A client of the machine protocol on the engine's UNIX socket, for tests
// that also drive the engine under the test protocol.
struct YtestYmpClient {
    int fd = -1;

    ~YtestYmpClient() { close(); }

    // Connects to the socket PATH, reads the greeting and negotiates;
    // returns the answer to the negotiation.
    std::string connect(const std::string &path)
    {
        close();
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(::connect(fd, (sockaddr *)&sa, sizeof(sa)), 0) << path;
        EXPECT_NE(line().find("YMP"), std::string::npos);
        return request("{\"execute\": \"ymp_capabilities\"}");
    }

    // One request's answer line (events before it are skipped); empty
    // when the engine closed the connection.
    std::string request(const std::string &req)
    {
        std::string out = req + "\n";
        EXPECT_EQ(write(fd, out.data(), out.size()), (ssize_t)out.size());
        for (;;) {
            std::string l = line();
            if (l.empty() || l.find("\"event\"") == std::string::npos) return l;
        }
    }

    std::string line()
    {
        std::string l;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') l += c;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
    }

    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

class YtestMigrateFixture : public YtestEngineFixture {
protected:
    void TearDown() override
    {
        close_ymp();
        YtestEngineFixture::TearDown();
    }

    std::vector<std::string> ymp_args() { return {"-ymp", "unix:" + dir_ + "/ymp.sock,server=on,wait=off"}; }

    void ymp_connect() { ymp_client_.connect(dir_ + "/ymp.sock"); }

    // One command's answer line (events before it are skipped).
    std::string ymp(const std::string &request) { return ymp_client_.request(request); }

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
        if (ymp_client_.fd < 0) ymp_connect();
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

    void close_ymp() { ymp_client_.close(); }

    YtestYmpClient ymp_client_;
};
