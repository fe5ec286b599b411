// Test support: engine processes driven over the machine protocol on
// their standard streams, standard error kept in a file, as the migration
// tests run a source and a destination side by side. Every wait is for an
// answer, an event or a state, never for a time.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <deque>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "migration/engine_session_test.h"

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JSON reading and writing of the interactive engine sessions.
inline Json::Value parse(const std::string &line)
{
    return EngineSession::parse(line);
}
inline std::string compact(const Json::Value &v)
{
    return EngineSession::compact(v);
}

// One engine process driven over the machine protocol on its standard
// input and output; standard error goes to a file.
class Engine {
public:
    Engine(const std::string &dir, const std::string &name, const std::vector<std::string> &args,
           const std::vector<int> &keep_fds = {}, bool greet = true)
        : err_path_(dir + "/" + name + ".err")
    {
        const char *exe = getenv("ORVIK_EXE");
        EXPECT_NE(exe, nullptr);
        std::vector<std::string> words = {exe, "__engine", "--resource-dir", dir + "/res", "--",
                                          "-machine", "none", "-m", "64", "-nodefaults", "-ymp", "stdio"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(err, 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err, 2);
            for (int fd : keep_fds) {
                fcntl(fd, F_SETFD, 0);
            }
            execv(exe, argv.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0);
        close(in[0]);
        close(out[1]);
        close(err);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        if (!greet) {
            return;
        }
        std::string greeting = read_line();
        EXPECT_NE(greeting.find("\"YMP\""), std::string::npos) << greeting;
        execute("ymp_capabilities");
    }

    ~Engine()
    {
        if (pid_ > 0 && !exited_) {
            if (to_ >= 0) {
                std::string quit = "{\"execute\": \"quit\"}\n";
                (void)!write(to_, quit.data(), quit.size());
            }
            wait_exit();
        }
        if (to_ >= 0) {
            close(to_);
        }
        if (from_) {
            fclose(from_);
        }
    }

    // Sends a command; returns its whole answer, keeping events that arrive
    // before it for later.
    Json::Value request(const std::string &cmd, const Json::Value &args = Json::Value())
    {
        Json::Value msg;
        msg["execute"] = cmd;
        if (!args.isNull()) {
            msg["arguments"] = args;
        }
        std::string text = compact(msg) + "\n";
        EXPECT_EQ(write(to_, text.data(), text.size()), (ssize_t)text.size());
        for (;;) {
            std::string line = read_line();
            if (line.empty()) {
                ADD_FAILURE() << "engine closed its output during " << cmd << "; stderr: " << stderr_text();
                return Json::Value();
            }
            Json::Value v = parse(line);
            if (v.isMember("event")) {
                events_.push_back(v);
                continue;
            }
            return v;
        }
    }

    // The "return" member of a command that must succeed.
    Json::Value execute(const std::string &cmd, const Json::Value &args = Json::Value())
    {
        Json::Value v = request(cmd, args);
        EXPECT_TRUE(v.isMember("return")) << cmd << ": " << compact(v);
        return v["return"];
    }

    // The error text of a command that must fail.
    std::string refused(const std::string &cmd, const Json::Value &args = Json::Value())
    {
        Json::Value v = request(cmd, args);
        EXPECT_TRUE(v.isMember("error")) << cmd << ": " << compact(v);
        return v["error"]["desc"].asString();
    }

    // The next event of this name (earlier ones of other names are kept).
    Json::Value next_event(const std::string &name)
    {
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["event"].asString() == name) {
                    Json::Value v = *it;
                    events_.erase(it);
                    return v;
                }
            }
            std::string line = read_line();
            if (line.empty()) {
                ADD_FAILURE() << "engine closed its output waiting for " << name << "; stderr: " << stderr_text();
                return Json::Value();
            }
            Json::Value v = parse(line);
            if (v.isMember("event")) {
                events_.push_back(v);
            }
        }
    }

    // Every "MIGRATION" status received so far, in order.
    std::vector<std::string> migration_events()
    {
        std::vector<std::string> out;
        for (auto it = events_.begin(); it != events_.end();) {
            if ((*it)["event"].asString() == "MIGRATION") {
                out.push_back((*it)["data"]["status"].asString());
                it = events_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    // Asks query-migrate until the status is one of the given ones. Polls the
    // state itself: there is no time limit but the test's own.
    Json::Value wait_status(std::initializer_list<const char *> wanted)
    {
        for (;;) {
            Json::Value info = execute("query-migrate");
            for (const char *w : wanted) {
                if (info["status"].asString() == w) {
                    return info;
                }
            }
            usleep(5000);
        }
    }

    std::string run_state() { return execute("query-status")["status"].asString(); }

    // For an engine started without waiting for its greeting: waits for it
    // now and enables the commands.
    void greet()
    {
        std::string greeting = read_line();
        EXPECT_NE(greeting.find("\"YMP\""), std::string::npos) << greeting << stderr_text();
        execute("ymp_capabilities");
    }

    // Waits for the engine to end by itself and returns its exit status.
    int wait_exit()
    {
        if (exited_) {
            return status_;
        }
        int ws = 0;
        EXPECT_EQ(waitpid(pid_, &ws, 0), pid_);
        exited_ = true;
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return status_;
    }

    std::string stderr_text() { return read_file(err_path_); }

private:
    std::string read_line()
    {
        std::string line;
        int c;
        while ((c = fgetc(from_)) != EOF && c != '\n') {
            line.push_back((char)c);
        }
        return line;
    }

    std::string err_path_;
    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
    bool exited_ = false;
    int status_ = -1;
    std::deque<Json::Value> events_;
};
