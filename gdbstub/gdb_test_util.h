// Test support for the GDB stub tests: Debian's gdb started in batch mode
// against a stub, with its output collected.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// A port on the loopback interface that was free a moment ago. It is taken
// below the kernel's range of ephemeral ports, so a connection another
// process opens meanwhile cannot take it before the stub listens on it.
inline int free_port()
{
    int low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (fscanf(f, "%d %d", &a, &b) == 2 && a > 2048) low = a;
        fclose(f);
    }
    static unsigned seed = (unsigned)getpid() * 2654435761u;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        int port = 1024 + (int)((seed >> 8) % (unsigned)(low - 1024));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        bool free = bind(fd, (sockaddr *)&sa, sizeof(sa)) == 0;
        close(fd);
        if (free) return port;
    }
    ADD_FAILURE() << "no free loopback port below " << low;
    return 0;
}

// The command line of gdb in batch mode connecting to TARGET ("HOST:PORT"
// or a socket path) and then running CMDS.
inline std::vector<std::string> gdb_batch_words(const std::string &target, const std::vector<std::string> &cmds)
{
    // gdb gives up on a reply after 2 s by default, which a busy host can
    // exceed while the engine is still starting.
    std::vector<std::string> words = {"gdb", "-batch", "-nx", "-ex", "set confirm off", "-ex",
                                      "set remotetimeout 60", "-ex", "target remote " + target};
    for (const std::string &c : cmds) {
        words.push_back("-ex");
        words.push_back(c);
    }
    return words;
}

// Starts WORDS with its standard output and error on a pipe; returns its
// pid and the pipe's read end in *OUT_FD.
inline pid_t spawn_collecting(const std::vector<std::string> &words, int *out_fd)
{
    std::vector<char *> argv;
    for (const std::string &w : words) {
        argv.push_back(const_cast<char *>(w.c_str()));
    }
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    *out_fd = out[0];
    return pid;
}

// Reads FD to its end, waits for PID and gives its exit status (or 128
// plus the signal).
inline std::string collect(pid_t pid, int fd, int *status)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    close(fd);
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return text;
}

// Runs WORDS with its output and errors collected; returns them and the
// exit status.
inline std::string run_collect(const std::vector<std::string> &words, int *status)
{
    int fd = -1;
    pid_t pid = spawn_collecting(words, &fd);
    return collect(pid, fd, status);
}

// A debugger speaking the remote protocol itself on a TCP connection to
// 127.0.0.1:PORT, for packets gdb would not send as they stand.
class GdbWire {
public:
    explicit GdbWire(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        EXPECT_EQ(connect(fd_, (sockaddr *)&sa, sizeof(sa)), 0);
    }
    GdbWire(const GdbWire &) = delete;
    GdbWire &operator=(const GdbWire &) = delete;
    ~GdbWire() { close(fd_); }

    // Sends PAYLOAD as one packet and gives the payload of the reply (the
    // acknowledgements skipped, the reply acknowledged), or "<closed>"
    // when the stub's end goes away first.
    std::string exchange(const std::string &payload)
    {
        unsigned sum = 0;
        for (unsigned char c : payload) {
            sum += c;
        }
        char tail[4];
        snprintf(tail, sizeof(tail), "#%02x", sum & 0xff);
        std::string pkt = "$" + payload + tail;
        EXPECT_EQ(write(fd_, pkt.data(), pkt.size()), (ssize_t)pkt.size());
        char c;
        do {
            if (read(fd_, &c, 1) != 1) {
                return "<closed>";
            }
        } while (c != '$');
        std::string reply;
        while (read(fd_, &c, 1) == 1 && c != '#') {
            reply += c;
        }
        char check[2];
        if (read(fd_, check, 1) != 1 || read(fd_, check + 1, 1) != 1) {
            return "<closed>";
        }
        EXPECT_EQ(write(fd_, "+", 1), 1);
        return reply;
    }

private:
    int fd_ = -1;
};
