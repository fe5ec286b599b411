// Debian's gdb against the engine process as users start it: `-gdb
// tcp:127.0.0.1:PORT` on a paused machine with one x86-64 vCPU and a
// pattern put into RAM by the loader device. gdb connects, reads the
// target description and the registers, reads and writes guest memory and
// registers, and detaches; the engine then quits with status 0.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr unsigned kLoadAddr = 0x100000;

// A port on the loopback interface that was free a moment ago.
int free_port()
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

// Runs ARGV with its output and errors collected; returns them and the
// exit status.
std::string run_collect(const std::vector<std::string> &words, int *status)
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
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return text;
}

// The engine with a YMP session on its standard input and output.
class EngineProcess {
public:
    explicit EngineProcess(const std::vector<std::string> &args)
    {
        const char *exe = getenv("ORVIK_EXE");
        EXPECT_NE(exe, nullptr);
        char tmpl[] = "/tmp/gdb-engine-XXXXXX";
        EXPECT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        std::vector<std::string> words = {exe ? exe : "orvik", "__engine", "--resource-dir", dir_, "--"};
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
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }

    ~EngineProcess()
    {
        if (to_ >= 0) {
            close(to_);
        }
        if (from_ >= 0) {
            close(from_);
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    const std::string &dir() const { return dir_; }

    // The next CR LF terminated line; empty at end of output.
    std::string line()
    {
        size_t nl;
        while ((nl = pending_.find("\r\n")) == std::string::npos) {
            char buf[4096];
            ssize_t n = read(from_, buf, sizeof(buf));
            if (n <= 0) {
                return "";
            }
            pending_.append(buf, (size_t)n);
        }
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 2);
        return l;
    }

    // Sends one request and returns its response, skipping events.
    std::string request(const std::string &json)
    {
        std::string text = json + "\n";
        EXPECT_EQ(write(to_, text.data(), text.size()), (ssize_t)text.size());
        for (;;) {
            std::string l = line();
            if (l.empty() || l.find("\"event\"") == std::string::npos) {
                return l;
            }
        }
    }

    // Sends quit, reads the output to its end and returns the exit status.
    int quit()
    {
        request(R"({"execute": "quit"})");
        close(to_);
        to_ = -1;
        while (!line().empty()) {
        }
        int ws = 0;
        EXPECT_EQ(waitpid(pid_, &ws, 0), pid_);
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

std::string hex_pattern_file(const std::string &dir)
{
    std::string path = dir + "/pattern.bin";
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 256; i++) {
        f.put((char)i);
    }
    return path;
}

class GdbEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int st;
        run_collect({"sh", "-c", "command -v gdb"}, &st);
        if (st != 0) {
            GTEST_SKIP() << "gdb is not installed";
        }
    }

    // Starts a paused engine with the stub on a free port, waits until it
    // serves YMP commands (the stub listens by then), and runs gdb with
    // CMDS after connecting; returns gdb's output.
    std::string with_gdb(const std::vector<std::string> &extra_args, const std::vector<std::string> &cmds,
                         std::string *after = nullptr, const std::string &after_request = "")
    {
        port_ = free_port();
        char tmpl[] = "/tmp/gdb-pattern-XXXXXX";
        EXPECT_TRUE(mkdtemp(tmpl));
        std::string pattern = hex_pattern_file(tmpl);
        std::vector<std::string> args = {"-machine", "none", "-m", "64", "-accel", "ytest",
                                         "-cpu", "max,apic-id=0", "-S", "-nodefaults",
                                         "-device", "loader,file=" + pattern + ",addr=" + std::to_string(kLoadAddr),
                                         "-gdb", "tcp:127.0.0.1:" + std::to_string(port_), "-ymp", "stdio"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        EngineProcess engine(args);
        std::string greeting = engine.line();
        EXPECT_NE(greeting.find("\"YMP\""), std::string::npos) << greeting;
        EXPECT_EQ(engine.request(R"({"execute": "ymp_capabilities"})"), R"({"return": {}})");
        EXPECT_EQ(engine.request(R"({"execute": "query-status"})"),
                  R"({"return": {"status": "prelaunch", "running": false}})");

        std::vector<std::string> words = {"gdb", "-batch", "-nx", "-ex", "set confirm off", "-ex",
                                          "target remote 127.0.0.1:" + std::to_string(port_)};
        for (const std::string &c : cmds) {
            words.push_back("-ex");
            words.push_back(c);
        }
        int st = -1;
        std::string out = run_collect(words, &st);
        EXPECT_EQ(st, 0) << out;
        if (after && !after_request.empty()) {
            *after = engine.request(after_request);
        }
        EXPECT_EQ(engine.quit(), 0);
        std::filesystem::remove_all(tmpl);
        return out;
    }

    int port_ = 0;
};

TEST_F(GdbEngineTest, ConnectsReadsRegistersAndMemoryAndDetaches)
{
    char tmpl[] = "/tmp/gdb-saved-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string saved = std::string(tmpl) + "/word.bin";
    std::string after;
    std::string out = with_gdb({},
                               {
                                   "show architecture",
                                   "info registers rip eflags cs cr0 efer",
                                   "x/4xw 0x100000",
                                   "set {unsigned int}0x100010 = 0xdeadbeef",
                                   "x/1xw 0x100010",
                                   "detach",
                               },
                               &after,
                               R"({"execute": "pmemsave", "arguments": {"val": 1048592, "size": 4, "filename": ")" +
                                   saved + "\"}}");
    // The target description names the architecture.
    EXPECT_NE(out.find("i386:x86-64"), std::string::npos) << out;
    // The reset state of the vCPU.
    EXPECT_NE(out.find("rip            0xfff0"), std::string::npos) << out;
    EXPECT_NE(out.find("eflags         0x2"), std::string::npos) << out;
    EXPECT_NE(out.find("cs             0xf000"), std::string::npos) << out;
    EXPECT_NE(out.find("cr0            0x60000010"), std::string::npos) << out;
    EXPECT_NE(out.find("efer           0x0"), std::string::npos) << out;
    // The loader's pattern, then the word gdb wrote.
    EXPECT_NE(out.find("0x100000:\t0x03020100\t0x07060504\t0x0b0a0908\t0x0f0e0d0c"), std::string::npos) << out;
    EXPECT_NE(out.find("0x100010:\t0xdeadbeef"), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;
    // The engine itself holds what gdb wrote.
    EXPECT_EQ(after, R"({"return": {}})");
    std::ifstream f(saved, std::ios::binary);
    std::string word((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(word, std::string("\xef\xbe\xad\xde", 4));
    std::filesystem::remove_all(tmpl);
}

std::string hmp(EngineProcess &engine, const std::string &line)
{
    return engine.request(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + line +
                          "\"}}");
}

TEST_F(GdbEngineTest, MonitorStartsAndStopsTheServer)
{
    int port = free_port();
    std::string device = "tcp:127.0.0.1:" + std::to_string(port);
    EngineProcess engine({"-machine", "none", "-m", "64", "-accel", "ytest", "-cpu", "max,apic-id=0", "-S",
                          "-nodefaults", "-ymp", "stdio"});
    EXPECT_NE(engine.line().find("\"YMP\""), std::string::npos);
    EXPECT_EQ(engine.request(R"({"execute": "ymp_capabilities"})"), R"({"return": {}})");
    EXPECT_EQ(hmp(engine, "gdbserver " + device),
              R"({"return": "Waiting for gdb connection on device ')" + device + R"('\r\n"})");
    int st = -1;
    std::string out = run_collect({"gdb", "-batch", "-nx", "-ex", "target remote 127.0.0.1:" + std::to_string(port),
                                   "-ex", "p/x $rip", "-ex", "detach"},
                                  &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("= 0xfff0"), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;
    EXPECT_EQ(hmp(engine, "gdbserver none"), R"({"return": "Disabled gdbserver\r\n"})");
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(GdbEngineTest, RefusesAMachineWithoutCpu)
{
    EngineProcess engine({"-machine", "none", "-accel", "ytest", "-nodefaults", "-ymp", "stdio"});
    EXPECT_NE(engine.line().find("\"YMP\""), std::string::npos);
    EXPECT_EQ(engine.request(R"({"execute": "ymp_capabilities"})"), R"({"return": {}})");
    EXPECT_EQ(hmp(engine, "gdbserver"),
              R"({"return": "gdbstub: meaningless to attach gdb to a machine without any CPU.\r\n"})");
    EXPECT_EQ(engine.quit(), 0);
}

}  // namespace
