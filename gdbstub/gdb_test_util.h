// Test support for the GDB stub tests: Debian's gdb started in batch mode
// against a stub, with its output collected.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// A port on the loopback interface that was free a moment ago.
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    EXPECT_EQ(getsockname(fd, (sockaddr *)&sa, &len), 0);
    close(fd);
    return ntohs(sa.sin_port);
}

// The command line of gdb in batch mode connecting to TARGET ("HOST:PORT"
// or a socket path) and then running CMDS.
inline std::vector<std::string> gdb_batch_words(const std::string &target, const std::vector<std::string> &cmds)
{
    std::vector<std::string> words = {"gdb", "-batch", "-nx", "-ex", "set confirm off", "-ex",
                                      "target remote " + target};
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
