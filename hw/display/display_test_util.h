// Test support for the display adapters: an engine with its machine
// protocol on standard streams and the test protocol on a socket of ours,
// scripts of port and memory accesses with expected values, and PPM
// screen dumps read back.
#pragma once

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

class DisplayBoard {
public:
    explicit DisplayBoard(std::vector<std::string> args, const std::vector<std::string> &role_options = {})
    {
        char tmpl[] = "/tmp/orvik-display-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string path = dir_ + "/ytest.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(bind(listen_fd_, (sockaddr *)&sa, sizeof(sa)), 0);
        EXPECT_EQ(listen(listen_fd_, 1), 0);
        for (const char *a : {"-ymp", "stdio", "-ytest-log", "/dev/null", "-ytest"}) args.push_back(a);
        args.push_back("unix:" + path);
        engine_ = new EngineProcess(args, dir_, role_options);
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

    ~DisplayBoard()
    {
        if (conn_ >= 0) {
            ymp();
            close(conn_);
        }
        delete engine_;
        close(listen_fd_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    bool connected() const { return conn_ >= 0; }
    const std::string &dir() const { return dir_; }

    EngineProcess &ymp()
    {
        if (greeting_.empty()) greeting_ = engine_->negotiate();
        return *engine_;
    }

    std::string cmd(const std::string &line)
    {
        std::string out = line + "\n";
        EXPECT_EQ(write(conn_, out.data(), out.size()), (ssize_t)out.size());
        for (;;) {
            std::string reply;
            char c;
            ssize_t n;
            while ((n = read(conn_, &c, 1)) == 1 && c != '\n') reply += c;
            if (n <= 0) {
                ADD_FAILURE() << "the engine closed the test connection";
                return reply;
            }
            if (reply.rfind("IRQ", 0) != 0) return reply;
        }
    }

    // Runs a script: one test-protocol command per line; a line
    // "COMMAND = VALUE" expects the reply "OK VALUE" (numbers compared as
    // numbers), other lines expect "OK".
    void run(const std::string &name, const std::vector<std::string> &script)
    {
        for (const std::string &step : script) {
            size_t eq = step.find(" = ");
            std::string command = eq == std::string::npos ? step : step.substr(0, eq);
            std::string reply = cmd(command);
            if (eq == std::string::npos) {
                EXPECT_EQ(reply, "OK") << name << ": " << step;
                continue;
            }
            ASSERT_EQ(reply.rfind("OK ", 0), 0u) << name << ": " << step << " -> " << reply;
            if (step.compare(eq + 3, std::string::npos, "*") == 0) continue;
            unsigned long long want = strtoull(step.c_str() + eq + 3, nullptr, 0);
            unsigned long long got = strtoull(reply.c_str() + 3, nullptr, 0);
            EXPECT_EQ(got, want) << name << ": " << step << " -> " << reply;
        }
    }

    // Configuration dword of bus 0.
    void cfg_write(unsigned dev, unsigned reg, unsigned value)
    {
        char buf[96];
        snprintf(buf, sizeof(buf), "outl 0xcf8 0x%x", 0x80000000u | dev << 11 | reg);
        EXPECT_EQ(cmd(buf), "OK");
        snprintf(buf, sizeof(buf), "outl 0xcfc 0x%x", value);
        EXPECT_EQ(cmd(buf), "OK");
    }
    unsigned cfg_read(unsigned dev, unsigned reg)
    {
        char buf[96];
        snprintf(buf, sizeof(buf), "outl 0xcf8 0x%x", 0x80000000u | dev << 11 | reg);
        EXPECT_EQ(cmd(buf), "OK");
        std::string r = cmd("inl 0xcfc");
        return r.size() > 3 ? (unsigned)strtoul(r.c_str() + 3, nullptr, 0) : ~0u;
    }

private:
    std::string dir_, greeting_;
    int listen_fd_ = -1, conn_ = -1;
    EngineProcess *engine_ = nullptr;
};

struct PpmImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(int x, int y) const
    {
        const uint8_t *p = &rgb[((size_t)y * width + x) * 3];
        return (uint32_t)p[0] << 16 | p[1] << 8 | p[2];
    }
};

inline bool read_ppm(const std::string &path, PpmImage *img)
{
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(f >> magic >> img->width >> img->height >> maxval) || magic != "P6" || maxval != 255) return false;
    f.get();
    img->rgb.resize((size_t)img->width * img->height * 3);
    f.read((char *)img->rgb.data(), (std::streamsize)img->rgb.size());
    return (size_t)f.gcount() == img->rgb.size();
}
