// Test support: runs the engine as the front end does, with a whole batch
// of YMP requests on its standard input, and splits what it answers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Runs `orvik __engine` (the executable named by ORVIK_EXE) with ARGS and
// the whole INPUT already in its standard input (it should end with quit);
// returns its standard output and sets STATUS to the exit status, or 128
// plus the signal.
inline std::string engine_run_batch(const std::vector<std::string> &args, const std::string &input, int *status)
{
    const char *exe = getenv("ORVIK_EXE");
    EXPECT_NE(exe, nullptr);
    char tmpl[] = "/tmp/engine-batch-XXXXXX";
    EXPECT_TRUE(mkdtemp(tmpl));
    std::vector<std::string> words = {exe, "__engine", "--resource-dir", tmpl, "--"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // The input goes through a file so that no size of it can fill a pipe.
    std::string in_path = std::string(tmpl) + "/input";
    int in = open(in_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_EQ(write(in, input.data(), input.size()), (ssize_t)input.size());
    lseek(in, 0, SEEK_SET);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out[1], 1);
        execv(exe, argv.data());
        _exit(127);
    }
    close(in);
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::filesystem::remove_all(tmpl);
    return text;
}

// The response lines of OUT, without the greeting and the events.
inline std::vector<std::string> engine_responses(const std::string &out)
{
    std::vector<std::string> lines;
    size_t pos = 0, nl;
    while ((nl = out.find("\r\n", pos)) != std::string::npos) {
        std::string l = out.substr(pos, nl - pos);
        pos = nl + 2;
        if (l.find("\"event\"") == std::string::npos && l.find("\"YMP\"") == std::string::npos) {
            lines.push_back(l);
        }
    }
    return lines;
}

// A human-monitor-command request for LINE (no quotes or backslashes in it).
inline std::string engine_hmp_request(const std::string &line)
{
    return R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + line + "\"}}";
}

// One request and the response line it must get.
struct EngineExchange {
    std::string request;
    std::string response;
};

// Runs the engine with ARGS on the requests of CASES (the last should be
// quit) and checks that it exits with 0 and answers each with its response.
inline void engine_expect_exchanges(const std::vector<std::string> &args, const std::vector<EngineExchange> &cases)
{
    std::string input;
    for (const EngineExchange &c : cases) {
        input += c.request + "\n";
    }
    int status = -1;
    std::string out = engine_run_batch(args, input, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> got = engine_responses(out);
    ASSERT_EQ(got.size(), cases.size()) << out;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], cases[i].response) << cases[i].request;
    }
}
