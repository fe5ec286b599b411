// Test support for the NBD engine tests: an engine with a scratch
// directory, images made through the machine protocol, programs of the
// NBD tools run to their end, and a raw client socket.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

// Runs ARGV to its end; its standard output, and its exit status in STATUS.
inline std::string nbd_run_program(const std::vector<std::string> &argv, int *status)
{
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(out[1], 1);
        std::vector<char *> a;
        for (const std::string &w : argv) {
            a.push_back(const_cast<char *>(w.c_str()));
        }
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return text;
}

inline std::string read_bytes(const std::string &path)
{
    g_autofree char *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return "";
    }
    return std::string(data, len);
}

inline bool nbd_have_program(const char *name)
{
    g_autofree char *p = g_find_program_in_path(name);
    return p != nullptr;
}

class NbdEngine {
public:
    NbdEngine()
    {
        dir_ = g_dir_make_tmp("orvik-nbd-XXXXXX", nullptr);
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"}, std::string(dir_));
        engine_->negotiate();
    }
    ~NbdEngine()
    {
        engine_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        g_free(dir_);
    }

    EngineProcess &e() { return *engine_; }
    std::string path(const std::string &name) const { return std::string(dir_) + "/" + name; }
    std::string socket_path() const { return path("nbd.sock"); }

    void ok(const std::string &request) { EXPECT_EQ(engine_->request(request), R"({"return": {}})") << request; }

    void start_unix_server(const std::string &extra = "")
    {
        ok(R"({"execute": "nbd-server-start", "arguments": {"addr": {"type": "unix", "data": {"path": ")" +
           socket_path() + "\"}}" + extra + "}}");
    }

    // Waits for the job ID to conclude and dismisses it.
    void finish_job(const std::string &id)
    {
        for (;;) {
            std::string ev = engine_->event("JOB_STATUS_CHANGE");
            ASSERT_FALSE(ev.empty());
            if (ev.find("\"" + id + "\"") != std::string::npos && ev.find("\"concluded\"") != std::string::npos) {
                break;
            }
        }
        ok(R"({"execute": "job-dismiss", "arguments": {"id": ")" + id + "\"}}");
    }

    // A qcow2 image of SIZE bytes as node NODE (its file node NODE-file).
    void add_qcow2(const std::string &node, int64_t size)
    {
        std::string file = path(node + ".qcow2");
        g_file_set_contents(file.c_str(), "", 0, nullptr);
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "file", "node-name": ")" + node +
           R"(-file", "filename": ")" + file + "\"}}");
        ok(R"({"execute": "blockdev-create", "arguments": {"job-id": "mk-)" + node +
           R"(", "options": {"driver": "qcow2", "file": ")" + node + R"(-file", "size": )" + std::to_string(size) +
           "}}}");
        finish_job("mk-" + node);
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "qcow2", "node-name": ")" + node +
           R"(", "file": ")" + node + "-file\"}}");
    }

    // A raw image of SIZE bytes filled with BYTE as node NODE.
    void add_raw(const std::string &node, size_t size, char byte)
    {
        std::string file = path(node + ".raw");
        std::string data(size, byte);
        g_file_set_contents(file.c_str(), data.data(), (gssize)data.size(), nullptr);
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": ")" + node +
           R"(", "file": {"driver": "file", "filename": ")" + file + "\"}}}");
    }

    void io(const std::string &node, const std::string &command)
    {
        std::string r = engine_->hmp("yavo-io " + node + " \"" + command + "\"");
        EXPECT_EQ(r.find("error"), std::string::npos) << r;
    }

    std::string uri(const std::string &exp) const { return "nbd+unix:///" + exp + "?socket=" + socket_path(); }

private:
    char *dir_ = nullptr;
    std::unique_ptr<EngineProcess> engine_;
};

// A raw client connection to a unix socket: -1 when it cannot connect.
inline int nbd_raw_connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

#define REQUIRE_NBDKIT()                                                   \
    if (!nbd_have_program("nbdkit")) {                                     \
        GTEST_SKIP() << "nbdkit is not installed";                         \
    }

// An nbdkit server run by the test: nbdkit starts the command given with
// --run once it listens (its "ready" line is the signal), and ends when
// that command ends, which is when the test closes its input.
class NbdKit {
public:
    explicit NbdKit(const std::string &) {}
    ~NbdKit() { stop(); }
    bool start(const std::vector<std::string> &args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) {
            return false;
        }
        std::vector<std::string> argv = {"nbdkit"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--run");
        argv.push_back("echo ready; read x");
        pid_ = fork();
        if (pid_ == 0) {
            // A group of its own: nbdkit forks for the --run command.
            setpgid(0, 0);
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char *> a;
            for (std::string &w : argv) {
                a.push_back(w.data());
            }
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        char buf[6] = {};
        bool ready = read(out[0], buf, 5) == 5 && !strcmp(buf, "ready");
        close(out[0]);
        return ready;
    }
    void stop()
    {
        if (pid_ > 0) {
            close(to_);
            // Its connections do not keep it: clients see it go away.
            kill(-pid_, SIGKILL);
            int ws;
            waitpid(pid_, &ws, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
};
