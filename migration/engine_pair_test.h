// Test support: engine processes driven over the machine protocol on
// their standard streams, standard error kept in a file, as the migration
// tests run a source and a destination side by side. Every wait is for an
// answer, an event or a state, never for a time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <deque>
#include <filesystem>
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

// A device's saved state round trip: a paused machine made of BOARD saves
// to a file and a fresh engine of the same BOARD loads it; both ends must
// complete. TAG names the scratch directory, removed at the end.
inline void engine_pair_file_round_trip(const std::string &tag, const std::vector<std::string> &board)
{
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl_s = "/tmp/orvik-" + tag + "-XXXXXX";
    std::vector<char> tmpl(tmpl_s.begin(), tmpl_s.end());
    tmpl.push_back(0);
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    std::string dir = tmpl.data();
    std::filesystem::create_directories(dir + "/res");
    std::string file = dir + "/state.mig";
    {
        std::vector<std::string> a = board;
        a.push_back("-S");
        Engine src(dir, "src", a);
        Json::Value uri;
        uri["uri"] = "file:" + file;
        src.execute("migrate", uri);
        Json::Value info = src.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << src.stderr_text();
    }
    std::vector<std::string> b = board;
    b.insert(b.end(), {"-incoming", "defer"});
    Engine dst(dir, "dst", b);
    Json::Value in;
    in["uri"] = "file:" + file;
    in["exit-on-error"] = false;
    dst.execute("migrate-incoming", in);
    Json::Value info = dst.wait_status({"completed", "failed"});
    EXPECT_EQ(info["status"].asString(), "completed") << compact(info) << dst.stderr_text();
    std::filesystem::remove_all(dir);
}

// The fixture of the two-engine tests: a scratch directory with the
// firmware resources and a blob the source machine carries in its RAM.
namespace {

constexpr uint64_t kBlobAddr = 0x100000;

class EnginePairTest : public ::testing::Test {
protected:
    std::string dir_;
    std::string blob_path_;
    std::string blob_;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // an engine that ended early must not end the test
        char tmpl[] = "/tmp/orvik-mig-pair-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/res");
        make_blob(3 << 20);
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    void make_blob(size_t size)
    {
        std::mt19937_64 rng(17);
        blob_.resize(size);
        for (size_t i = 0; i < size; i += 8) {
            uint64_t v = rng();
            memcpy(&blob_[i], &v, std::min<size_t>(8, size - i));
        }
        // A few all-zero pages among the data.
        memset(&blob_[8192], 0, 3 * 4096);
        blob_path_ = dir_ + "/blob";
        std::ofstream(blob_path_, std::ios::binary) << blob_;
    }

    std::vector<std::string> source_args(bool paused = true)
    {
        std::vector<std::string> a = {"-device", "loader,file=" + blob_path_ + ",addr=" + std::to_string(kBlobAddr)};
        if (paused) {
            a.push_back("-S");
        }
        return a;
    }

    // The guest RAM holding the pattern, read back from an engine.
    std::string guest_blob(Engine &e, const std::string &name)
    {
        Json::Value args;
        args["val"] = Json::UInt64(kBlobAddr);
        args["size"] = Json::UInt64(blob_.size());
        args["filename"] = dir_ + "/" + name;
        e.execute("pmemsave", args);
        return read_file(dir_ + "/" + name);
    }

    static Json::Value uri_args(const std::string &uri)
    {
        Json::Value a;
        a["uri"] = uri;
        return a;
    }

    // Starts the incoming migration from URI on a destination that stays up
    // when it fails.
    static void incoming_surviving_failure(Engine &b, const std::string &uri)
    {
        Json::Value args = uri_args(uri);
        args["exit-on-error"] = false;
        b.execute("migrate-incoming", args);
    }

    void expect_completed_source(Engine &a)
    {
        Json::Value info = a.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info);
        EXPECT_FALSE(info.isMember("expected-downtime"));
        EXPECT_TRUE(info.isMember("downtime"));
        EXPECT_TRUE(info.isMember("total-time"));
        EXPECT_TRUE(info.isMember("setup-time"));
        EXPECT_FALSE(info.isMember("remaining"));
        const Json::Value &ram = info["ram"];
        EXPECT_EQ(ram["total"].asUInt64(), 64u << 20);
        EXPECT_EQ(ram["remaining"].asUInt64(), 0u);
        EXPECT_EQ(ram["page-size"].asUInt64(), 4096u);
        // Every page of the pattern but the zero ones went whole.
        EXPECT_GE(ram["normal"].asUInt64(), blob_.size() / 4096 - 3);
        EXPECT_EQ(ram["normal-bytes"].asUInt64(), ram["normal"].asUInt64() * 4096);
        EXPECT_GE(ram["transferred"].asUInt64(), ram["normal-bytes"].asUInt64());
        EXPECT_GE(ram["duplicate"].asUInt64(), (64u << 20) / 4096 - blob_.size() / 4096);
        EXPECT_GE(ram["dirty-sync-count"].asUInt64(), 2u);
        EXPECT_EQ(a.run_state(), "postmigrate");
    }
};

// Adds bitmap NAME to node disk0, with GRANULARITY where it is not 0.
inline void add_bitmap(Engine &e, const std::string &name, int granularity = 0)
{
    Json::Value args;
    args["node"] = "disk0";
    args["name"] = name;
    if (granularity) {
        args["granularity"] = granularity;
    }
    e.execute("block-dirty-bitmap-add", args);
}

inline void enable_bitmap_migration(Engine &e)
{
    e.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "dirty-bitmaps", "state": true}]})"));
}

// A listening Unix socket made by the test, so that an engine can be handed
// it and a peer can connect before the engine is up.
inline int listen_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    EXPECT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

}  // namespace
