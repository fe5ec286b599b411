// Test support: runs the engine as the front end does, with its machine
// protocol on its standard streams: either a whole batch of YMP requests
// given at once (engine_run_batch), or one request at a time with each
// answer read back (EngineProcess). Every wait is for output of the
// engine, never for a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// A scratch directory /tmp/PREFIX-XXXXXX for a test's files (disk images,
// consoles), removed with everything in it when the object goes: declare
// it before the engines that use it.
struct EngineTestDir {
    std::string path;
    explicit EngineTestDir(const std::string &prefix)
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        path = tmpl;
    }
    ~EngineTestDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    EngineTestDir(const EngineTestDir &) = delete;
    EngineTestDir &operator=(const EngineTestDir &) = delete;
};

// Runs `orvik __engine` (the executable named by ORVIK_EXE) with ARGS and
// the whole INPUT already in its standard input (it should end with quit);
// returns its standard output and sets STATUS to the exit status, or 128
// plus the signal. With ERR, its standard error is collected there.
inline std::string engine_run_batch(const std::vector<std::string> &args, const std::string &input, int *status,
                                    std::string *err = nullptr, const std::vector<std::string> &role_options = {})
{
    const char *exe = getenv("ORVIK_EXE");
    EXPECT_NE(exe, nullptr);
    EngineTestDir tmp("engine-batch");
    std::vector<std::string> words = {exe, "__engine", "--resource-dir", tmp.path};
    words.insert(words.end(), role_options.begin(), role_options.end());
    words.push_back("--");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // The input goes through a file so that no size of it can fill a pipe.
    std::string in_path = tmp.path + "/input";
    int in = open(in_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_EQ(write(in, input.data(), input.size()), (ssize_t)input.size());
    lseek(in, 0, SEEK_SET);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string err_path = tmp.path + "/stderr";
    int err_fd = err ? open(err_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out[1], 1);
        if (err_fd >= 0) {
            dup2(err_fd, 2);
        }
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
    if (err) {
        err->clear();
        lseek(err_fd, 0, SEEK_SET);
        while ((n = read(err_fd, buf, sizeof(buf))) > 0) {
            err->append(buf, (size_t)n);
        }
        close(err_fd);
    }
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

// A human-monitor-command request for LINE.
inline std::string engine_hmp_request(const std::string &line)
{
    std::string esc;
    for (char c : line) {
        if (c == '"' || c == '\\') {
            esc += '\\';
        }
        esc += c;
    }
    return R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + esc + "\"}}";
}

// The answer of a human-monitor-command whose line printed TEXT (the
// monitor ends each line with CR LF).
inline std::string engine_hmp_answer(const std::string &text)
{
    std::string esc;
    for (char c : text) {
        if (c == '\n') {
            esc += "\\r\\n";
        } else if (c == '"' || c == '\\') {
            esc += '\\';
            esc += c;
        } else {
            esc += c;
        }
    }
    return "{\"return\": \"" + esc + "\"}";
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

// One engine driven interactively: `orvik __engine` (the executable named
// by ORVIK_EXE) with ARGS, its standard input and output on pipes. Answers
// are read line by line; events that come on the way are kept until asked
// for. The engine is quit (and must exit with 0) when the object goes,
// unless the test quit it itself.
class EngineProcess {
public:
    // DIR holds the engine's resource directory ("res" in it) and the
    // test's files; without one a private directory is made and removed
    // at the end.
    // ROLE_OPTIONS are the engine role's own pairs ("--frame-channel" ...),
    // given before the "--" that starts the engine's arguments.
    explicit EngineProcess(const std::vector<std::string> &args, const std::string &dir = "",
                           const std::vector<std::string> &role_options = {})
    {
        // A write to an engine that has ended must fail, not end the test.
        signal(SIGPIPE, SIG_IGN);
        const char *exe = getenv("ORVIK_EXE");
        EXPECT_NE(exe, nullptr);
        if (dir.empty()) {
            own_dir_ = std::make_unique<EngineTestDir>("engine-session");
            dir_ = own_dir_->path;
        } else {
            dir_ = dir;
        }
        std::vector<std::string> words = {exe ? exe : "orvik", "__engine", "--resource-dir", dir_ + "/res"};
        words.insert(words.end(), role_options.begin(), role_options.end());
        words.push_back("--");
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }

    EngineProcess(const EngineProcess &) = delete;
    EngineProcess &operator=(const EngineProcess &) = delete;

    ~EngineProcess()
    {
        if (pid_ > 0) {
            EXPECT_EQ(quit(), 0) << "exit status of the engine";
        }
        if (from_ >= 0) {
            close(from_);
        }
        // own_dir_ goes after the engine.
    }

    const std::string &dir() const { return dir_; }

    // The engine's process (to read its figures under /proc).
    pid_t pid() const { return pid_; }

    // The descriptor the engine's output comes on, to wait for it together
    // with other files (poll); read it only through line().
    int output_fd() const { return from_; }

    // Reads the greeting and negotiates the capabilities; the greeting.
    std::string negotiate()
    {
        std::string greeting = line();
        EXPECT_NE(greeting.find("\"YMP\""), std::string::npos) << greeting;
        EXPECT_EQ(request(R"({"execute": "ymp_capabilities"})"), R"({"return": {}})");
        return greeting;
    }

    void send(const std::string &text)
    {
        std::string l = text + "\n";
        EXPECT_EQ(write(to_, l.data(), l.size()), (ssize_t)l.size()) << text;
    }

    // The next line of output without its line end; empty at its end.
    std::string line()
    {
        size_t nl;
        while ((nl = pending_.find('\n')) == std::string::npos) {
            char buf[4096];
            ssize_t n = read(from_, buf, sizeof(buf));
            if (n <= 0) {
                std::string rest;
                rest.swap(pending_);
                return rest;
            }
            pending_.append(buf, (size_t)n);
        }
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') {
            l.pop_back();
        }
        return l;
    }

    // Whether a whole line already read waits in the buffer (poll on
    // output_fd() no longer says so).
    bool has_line() const { return pending_.find('\n') != std::string::npos; }

    static bool is_event(const std::string &l)
    {
        return l.rfind("{\"timestamp\"", 0) == 0 && l.find("\"event\"") != std::string::npos;
    }

    // Sends one request and returns its answer (empty when the engine
    // ended first); events on the way are kept.
    std::string request(const std::string &json)
    {
        send(json);
        for (;;) {
            std::string l = line();
            if (!is_event(l)) {
                return l;
            }
            events_.push_back(l);
        }
    }

    std::string hmp(const std::string &command_line) { return request(engine_hmp_request(command_line)); }

    // Sends one request and returns its answer, or nothing with *LATE set
    // when no answer came within TIMEOUT_MS (a stuck engine); events on the
    // way are kept.
    std::string request_within(const std::string &json, int timeout_ms, bool *late)
    {
        *late = false;
        send(json);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            while (!has_line()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                pollfd p{from_, POLLIN, 0};
                int r = left.count() > 0 ? poll(&p, 1, (int)left.count()) : 0;
                if (r == 0) {
                    *late = true;
                    return "";
                }
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                char buf[4096];
                ssize_t n = r > 0 ? read(from_, buf, sizeof(buf)) : -1;
                if (n <= 0) {
                    return line();
                }
                pending_.append(buf, (size_t)n);
            }
            std::string l = line();
            if (!is_event(l)) {
                return l;
            }
            events_.push_back(l);
        }
    }

    // Ends a stuck engine at once; its exit status (128 plus the signal).
    int kill_now()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
        return quit();
    }

    // The oldest event kept, else the next one to come (answers on the way
    // are dropped); empty when the engine ended first.
    std::string next_event()
    {
        if (!events_.empty()) {
            std::string e = events_.front();
            events_.pop_front();
            return e;
        }
        for (;;) {
            std::string l = line();
            if (l.empty() || is_event(l)) {
                return l;
            }
        }
    }

    // The first event named NAME, kept or still to come (later events seen
    // on the way are kept); empty when the engine ended first.
    std::string event(const std::string &name)
    {
        std::string key = "\"event\": \"" + name + "\"";
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->find(key) != std::string::npos) {
                std::string e = *it;
                events_.erase(it);
                return e;
            }
        }
        for (;;) {
            std::string l = line();
            if (l.empty() || l.find(key) != std::string::npos) {
                return l;
            }
            if (is_event(l)) {
                events_.push_back(l);
            }
        }
    }

    // Sends quit, reads the output to its end and waits for the engine;
    // its exit status, or 128 plus the signal.
    int quit()
    {
        if (pid_ <= 0) {
            return status_;
        }
        if (to_ >= 0) {
            // The engine may have ended already: the write may fail.
            static const char quit_request[] = "{\"execute\": \"quit\"}\n";
            (void)!write(to_, quit_request, sizeof(quit_request) - 1);
            close(to_);
            to_ = -1;
        }
        char buf[4096];
        while (read(from_, buf, sizeof(buf)) > 0) {
        }
        pending_.clear();
        int ws = 0;
        EXPECT_EQ(waitpid(pid_, &ws, 0), pid_);
        pid_ = -1;
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return status_;
    }

private:
    std::string dir_;
    std::unique_ptr<EngineTestDir> own_dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
    std::deque<std::string> events_;
};

// Asks query-migrate of E until its migration has ended; returns the last
// answer (holding "completed" or "failed"; empty when the engine ended).
inline std::string engine_wait_migration(EngineProcess &e)
{
    std::string status;
    do {
        status = e.request(R"({"execute": "query-migrate"})");
    } while (!status.empty() && status.find("\"completed\"") == std::string::npos &&
             status.find("\"failed\"") == std::string::npos);
    return status;
}

// Runs "migrate" to URI on E and waits until it has ended; returns the
// last query-migrate answer, or the refusal of the command.
inline std::string engine_migrate(EngineProcess &e, const std::string &uri)
{
    std::string r = e.request(R"({"execute": "migrate", "arguments": {"uri": ")" + uri + "\"}}");
    if (r != R"({"return": {}})") {
        return r;
    }
    return engine_wait_migration(e);
}

// Asks query-status of an engine started with -incoming until the load
// has ended; returns the last answer (empty when the engine ended).
inline std::string engine_wait_incoming(EngineProcess &e)
{
    std::string status;
    do {
        status = e.request(R"({"execute": "query-status"})");
    } while (status.find("\"inmigrate\"") != std::string::npos);
    return status;
}
