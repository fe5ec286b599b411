// Test support (input and other legacy devices): one engine on a PC board with YMP on its standard streams
// and the test protocol on our socket; test-protocol replies come with the
// interrupt reports that preceded them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/engine_test_util.h"

class InputEngine {
public:
    explicit InputEngine(std::vector<std::string> args)
    {
        char tmpl[] = "/tmp/orvik-input-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string path = dir_ + "/ytest.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(bind(listen_fd_, (sockaddr *)&sa, sizeof(sa)), 0);
        EXPECT_EQ(listen(listen_fd_, 1), 0);
        for (const char *a : {"-ymp", "stdio", "-ytest-log", "/dev/null", "-accel", "ytest"}) args.push_back(a);
        args.push_back("-ytest");
        args.push_back("unix:" + path);
        engine_ = new EngineProcess(args, dir_);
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

    ~InputEngine()
    {
        if (conn_ >= 0) ymp();
        if (conn_ >= 0) close(conn_);
        delete engine_;
        close(listen_fd_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    bool connected() const { return conn_ >= 0; }
    // Ends the engine (if it has not ended by itself); its exit status.
    int quit()
    {
        ymp();
        return engine_->quit();
    }
    EngineProcess &ymp()
    {
        if (greeting_.empty()) greeting_ = engine_->negotiate();
        return *engine_;
    }

    // One test-protocol command; its reply, with the interrupt reports
    // before it kept in IRQS.
    std::string cmd(const std::string &line, std::vector<std::string> *irqs = nullptr)
    {
        std::string out = line + "\n";
        EXPECT_EQ(write(conn_, out.data(), out.size()), (ssize_t)out.size());
        for (;;) {
            std::string reply;
            char c;
            ssize_t n;
            while ((n = read(conn_, &c, 1)) == 1 && c != '\n') reply += c;
            if (n <= 0) return reply;
            if (reply.rfind("IRQ", 0) != 0) return reply;
            if (irqs) irqs->push_back(reply);
        }
    }
    unsigned inb(unsigned port, std::vector<std::string> *irqs = nullptr)
    {
        std::string r = cmd("inb " + std::to_string(port), irqs);
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return r.size() > 5 ? (unsigned)strtoul(r.c_str() + 5, nullptr, 16) : ~0u;
    }
    void outb(unsigned port, unsigned v)
    {
        EXPECT_EQ(cmd("outb " + std::to_string(port) + " " + std::to_string(v)), "OK");
    }
    void out(const char *width, unsigned port, unsigned v)
    {
        EXPECT_EQ(cmd(std::string("out") + width + " " + std::to_string(port) + " " + std::to_string(v)), "OK");
    }
    unsigned in(const char *width, unsigned port)
    {
        std::string r = cmd(std::string("in") + width + " " + std::to_string(port));
        return r.size() > 5 ? (unsigned)strtoul(r.c_str() + 5, nullptr, 16) : ~0u;
    }
    // A configuration register of bus 0 through ports 0xCF8/0xCFC.
    unsigned cfg_read(unsigned dev, unsigned reg, const char *width = "l")
    {
        out("l", 0xcf8, 0x80000000u | dev << 11 | (reg & ~3u));
        return in(width, 0xcfc + (reg & 3));
    }
    void cfg_write(unsigned dev, unsigned reg, unsigned v, const char *width = "l")
    {
        out("l", 0xcf8, 0x80000000u | dev << 11 | (reg & ~3u));
        out(width, 0xcfc + (reg & 3), v);
    }
    // The path of the first device of TYPE under /machine/unattached.
    std::string find_device(const std::string &type)
    {
        std::string r = ymp().request(R"({"execute": "yom-list", "arguments": {"path": "/machine/unattached"}})");
        std::string key = "\"type\": \"child<" + type + ">\"";
        size_t at = r.find(key);
        if (at == std::string::npos) return "";
        size_t name = r.rfind("\"name\": \"", at);
        if (name == std::string::npos) return "";
        name += 9;
        return "/machine/unattached/" + r.substr(name, r.find('"', name) - name);
    }

private:
    std::string dir_, greeting_;
    int listen_fd_ = -1, conn_ = -1;
    EngineProcess *engine_ = nullptr;
};
