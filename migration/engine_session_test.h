// Test support: one engine process driven interactively over the machine
// protocol on its standard streams, with the events kept until asked for.
// Every wait is for an answer or an event, never for a time.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class EngineSession {
public:
    // Starts `orvik __engine` with ARGS (after the resource directory) and
    // negotiates the capabilities.
    EngineSession(const std::string &dir, const std::vector<std::string> &args)
    {
        const char *exe = getenv("ORVIK_EXE");
        EXPECT_NE(exe, nullptr);
        std::vector<std::string> words = {exe, "__engine", "--resource-dir", dir + "/res", "--"};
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
            execv(exe, argv.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        std::string greeting = read_line();
        EXPECT_NE(greeting.find("\"YMP\""), std::string::npos) << greeting;
        execute("ymp_capabilities");
    }

    ~EngineSession()
    {
        std::string quit = "{\"execute\": \"quit\"}\n";
        (void)!write(to_, quit.data(), quit.size());
        close(to_);
        int ws = 0;
        EXPECT_EQ(waitpid(pid_, &ws, 0), pid_);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
        fclose(from_);
    }

    static Json::Value parse(const std::string &text)
    {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::string errs;
        EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
        return v;
    }

    static std::string compact(const Json::Value &v)
    {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return Json::writeString(w, v);
    }

    // Sends a command given as JSON text; returns the whole answer.
    Json::Value request(const std::string &text)
    {
        std::string line = text + "\n";
        EXPECT_EQ(write(to_, line.data(), line.size()), (ssize_t)line.size());
        for (;;) {
            std::string l = read_line();
            if (l.empty()) {
                ADD_FAILURE() << "engine closed its output during " << text;
                return Json::Value();
            }
            Json::Value v = parse(l);
            if (v.isMember("event")) {
                events_.push_back(v);
                continue;
            }
            return v;
        }
    }

    Json::Value execute(const std::string &cmd, const std::string &args = "")
    {
        Json::Value v = request("{\"execute\": \"" + cmd + "\"" + (args.empty() ? "" : ", \"arguments\": " + args) +
                                "}");
        EXPECT_TRUE(v.isMember("return")) << cmd << ": " << compact(v);
        return v["return"];
    }

    std::string refused(const std::string &cmd, const std::string &args = "")
    {
        Json::Value v = request("{\"execute\": \"" + cmd + "\"" + (args.empty() ? "" : ", \"arguments\": " + args) +
                                "}");
        EXPECT_TRUE(v.isMember("error")) << cmd << ": " << compact(v);
        return v["error"]["desc"].asString();
    }

    // Waits for the JOB_STATUS_CHANGE event that brings job ID to STATUS and
    // returns every status of that job seen until then, in order.
    std::vector<std::string> wait_job(const std::string &id, const std::string &status)
    {
        std::vector<std::string> seen;
        for (;;) {
            while (!events_.empty()) {
                Json::Value e = events_.front();
                events_.pop_front();
                if (e["event"].asString() == "JOB_STATUS_CHANGE" && e["data"]["id"].asString() == id) {
                    seen.push_back(e["data"]["status"].asString());
                    if (seen.back() == status) {
                        return seen;
                    }
                }
            }
            std::string l = read_line();
            if (l.empty()) {
                ADD_FAILURE() << "engine closed its output waiting for job " << id;
                return seen;
            }
            Json::Value v = parse(l);
            if (v.isMember("event")) {
                events_.push_back(v);
            }
        }
    }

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

    pid_t pid_ = -1;
    int to_ = -1;
    FILE *from_ = nullptr;
    std::deque<Json::Value> events_;
};
