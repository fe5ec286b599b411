// Test support: the engine under the test protocol as device tests drive
// it. The engine runs with the test accelerator, connects to the fixture's
// UNIX socket and answers port, memory and clock commands line by line;
// every wait is for the engine's output, never for a time.
//
// YtestAccess gives every driver of the protocol (this fixture and
// YtestBoard in ytest_board_util.h) the same accesses over its cmd():
// ports and memory (in, out, io_*, mmio_*, mem_read, mem_write), PCI
// configuration (pci_cfg_*) and the virtual clock (clock_step).
// YtestEngineFixture also follows the engine's output (wait_output) and
// its end (stop_engine, end_engine, wait_engine_exit).
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// A listening UNIX socket at PATH for the engine's test connection (-1
// when it cannot be made).
inline int ytest_listen(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof(sa.sun_path)) << path;
    if (path.size() >= sizeof(sa.sun_path)) return -1;
    strcpy(sa.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0) << path;
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

// Sends LINE on the test connection CONN and returns the reply without
// the newline. Interrupt reports that come before it are no replies: they
// go to IRQS (when given). BEFORE_READ runs before every read (to drain
// other output while the engine works) and returns false to give up.
// CLOSED tells whether the engine closed the connection first.
template <typename BeforeRead>
std::string ytest_exchange(int conn, const std::string &line, std::vector<std::string> *irqs, bool *closed,
                           BeforeRead before_read)
{
    std::string out = line + "\n";
    EXPECT_EQ(write(conn, out.data(), out.size()), (ssize_t)out.size()) << line;
    *closed = false;
    for (;;) {
        std::string reply;
        bool whole = false;
        // Peek at what has arrived and take it up to the end of the line,
        // so that a long reply costs a few reads rather than one a byte.
        while (!whole && before_read()) {
            char buf[4096];
            ssize_t n = recv(conn, buf, sizeof(buf), MSG_PEEK);
            if (n <= 0) break;
            const char *nl = (const char *)memchr(buf, '\n', (size_t)n);
            size_t take = nl ? (size_t)(nl - buf) + 1 : (size_t)n;
            if (read(conn, buf, take) != (ssize_t)take) break;
            reply.append(buf, nl ? take - 1 : take);
            whole = nl != nullptr;
        }
        if (!whole) {
            *closed = true;
            return reply;
        }
        if (reply.rfind("IRQ", 0) != 0) return reply;
        if (irqs) irqs->push_back(reply);
    }
}

// The protocol's port, memory, PCI configuration and clock accesses, over
// the cmd() of the class that holds the connection.
class YtestAccess {
public:
    virtual ~YtestAccess() = default;

    // Sends one command and returns its reply line without the newline.
    virtual std::string cmd(const std::string &line) = 0;

    // Numbers as the protocol writes them: hexadecimal with 0x.
    static std::string hex(uint64_t v)
    {
        char b[32];
        snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
        return b;
    }

    // The number an "OK <value>" reply carries.
    uint64_t value(const std::string &reply)
    {
        EXPECT_EQ(reply.rfind("OK ", 0), 0u) << reply;
        return strtoull(reply.c_str() + 3, nullptr, 16);
    }

    // An I/O port or memory write: OP is outb/outw/outl or
    // writeb/writew/writel/writeq.
    void out(const char *op, uint64_t addr, uint64_t val)
    {
        std::string line = std::string(op) + " " + hex(addr) + " " + hex(val);
        EXPECT_EQ(cmd(line), "OK") << line;
    }

    // An I/O port or memory read: OP is inb/inw/inl or readb/readw/readl/readq.
    uint64_t in(const char *op, uint64_t addr) { return value(cmd(std::string(op) + " " + hex(addr))); }

    // The command for an access of SIZE bytes (1, 2, 4 or 8): KIND is
    // "in", "out", "read" or "write", and the result "inb", "writel" ...
    static std::string sized(const char *kind, int size)
    {
        return std::string(kind) + (size == 1 ? "b" : size == 2 ? "w" : size == 4 ? "l" : "q");
    }

    // I/O ports and memory by access size.
    uint64_t io_read(uint64_t port, int size) { return in(sized("in", size).c_str(), port); }
    void io_write(uint64_t port, uint64_t val, int size) { out(sized("out", size).c_str(), port, val); }
    uint64_t mmio_read(uint64_t addr, int size) { return in(sized("read", size).c_str(), addr); }
    void mmio_write(uint64_t addr, uint64_t val, int size) { out(sized("write", size).c_str(), addr, val); }

    // Guest memory written and read as bytes; a write goes in pieces of
    // 2 KiB, to keep the command lines short.
    void mem_write(uint64_t addr, const std::vector<uint8_t> &bytes)
    {
        for (size_t o = 0; o < bytes.size(); o += 2048) {
            size_t n = std::min<size_t>(2048, bytes.size() - o);
            std::string line = "write " + hex(addr + o) + " " + hex(n) + " 0x";
            for (size_t i = 0; i < n; i++) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", bytes[o + i]);
                line += h;
            }
            EXPECT_EQ(cmd(line), "OK");
        }
    }

    std::vector<uint8_t> mem_read(uint64_t addr, size_t len)
    {
        std::vector<uint8_t> o;
        if (!len) return o;
        std::string reply = cmd("read " + hex(addr) + " " + hex(len));
        EXPECT_EQ(reply.rfind("OK 0x", 0), 0u) << reply;
        for (size_t i = 5; i + 1 < reply.size(); i += 2) {
            o.push_back((uint8_t)strtoul(reply.substr(i, 2).c_str(), nullptr, 16));
        }
        return o;
    }

    // Advances the virtual clock by NS nanoseconds; the clock's new value.
    uint64_t clock_step(uint64_t ns)
    {
        std::string reply = cmd("clock_step " + std::to_string(ns));
        EXPECT_EQ(reply.rfind("OK ", 0), 0u) << reply;
        return strtoull(reply.c_str() + 3, nullptr, 10);
    }

    // PCI configuration cycles through 0xCF8/0xCFC. ADDR is the whole
    // 0xCF8 value (enable bit, bus, device, function, register), as
    // pci_cfg_addr() makes it; reads are of the aligned dword.
    static uint32_t pci_cfg_addr(unsigned bus, unsigned devfn, unsigned reg)
    {
        return 0x80000000u | bus << 16 | devfn << 8 | reg;
    }
    void pci_cfg_write(uint32_t addr, uint32_t val)
    {
        out("outl", 0xCF8, addr);
        out("outl", 0xCFC, val);
    }
    uint32_t pci_cfg_read(uint32_t addr)
    {
        out("outl", 0xCF8, addr & ~3u);
        return (uint32_t)in("inl", 0xCFC);
    }
};

class YtestEngineFixture : public ::testing::Test, public YtestAccess {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvik-ytest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_path_ = dir_ + "/ytest.sock";
        listen_fd_ = ytest_listen(sock_path_);
        ASSERT_GE(listen_fd_, 0);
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
    std::string cmd(const std::string &line) override
    {
        bool closed;
        std::string reply = ytest_exchange(conn_, line, nullptr, &closed, [this] { return wait_for_reply(); });
        if (closed) ADD_FAILURE() << "the engine closed the connection: " << errors_;
        return reply;
    }

    // Reads what the engine prints until it holds TEXT; false when the
    // engine ended first.
    bool wait_output(const std::string &text)
    {
        while (errors_.find(text) == std::string::npos) {
            char buf[4096];
            ssize_t n = err_fd_ >= 0 ? read(err_fd_, buf, sizeof(buf)) : -1;
            if (n <= 0) return false;
            errors_.append(buf, (size_t)n);
        }
        return true;
    }

    // Sends SIG to the engine (SIGTERM ends it in order: back ends complete
    // their files; 0 sends none, for an engine that ends on its own) and
    // waits for it; its exit status, or 128 plus the signal.
    int end_engine(int sig = SIGTERM)
    {
        if (pid_ <= 0) return -1;
        if (sig) kill(pid_, sig);
        read_output_to_end();
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
