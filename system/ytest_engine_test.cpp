// The test protocol as tests of devices use it: the engine runs with the
// test accelerator and one CPU, connects to our UNIX socket and answers
// memory and clock commands line by line.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

class YtestEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvik-ytest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_path_ = dir_ + "/ytest.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listen_fd_, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        ASSERT_LT(sock_path_.size(), sizeof(sa.sun_path));
        strcpy(sa.sun_path, sock_path_.c_str());
        ASSERT_EQ(bind(listen_fd_, (sockaddr *)&sa, sizeof(sa)), 0);
        ASSERT_EQ(listen(listen_fd_, 1), 0);
    }

    void TearDown() override
    {
        if (conn_ >= 0) close(conn_);
        if (pid_ > 0) {
            // Our own child, not yet reaped.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0) close(err_fd_);
        close(listen_fd_);
        unlink(sock_path_.c_str());
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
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

    // Sends one command and returns its reply line without the newline.
    std::string cmd(const std::string &line)
    {
        std::string out = line + "\n";
        EXPECT_EQ(write(conn_, out.data(), out.size()), (ssize_t)out.size());
        std::string reply;
        for (;;) {
            char c;
            ssize_t n = read(conn_, &c, 1);
            if (n <= 0) {
                ADD_FAILURE() << "the engine closed the connection: " << errors_;
                return reply;
            }
            if (c == '\n') break;
            reply += c;
        }
        // Interrupt lines may arrive between replies; they are not ours.
        if (reply.rfind("IRQ", 0) == 0) return cmd_reply_only();
        return reply;
    }

    std::string cmd_reply_only()
    {
        std::string reply;
        for (char c; read(conn_, &c, 1) == 1 && c != '\n';) reply += c;
        return reply;
    }

    // Names of the engine's threads.
    std::vector<std::string> thread_names()
    {
        std::vector<std::string> names;
        std::string task = "/proc/" + std::to_string(pid_) + "/task";
        DIR *d = opendir(task.c_str());
        if (!d) return names;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(task + "/" + e->d_name + "/comm");
            std::string name;
            std::getline(f, name);
            names.push_back(name);
        }
        closedir(d);
        return names;
    }

    std::string dir_, sock_path_, errors_;
    int listen_fd_ = -1, conn_ = -1, err_fd_ = -1;
    pid_t pid_ = -1;
};

const std::vector<std::string> kMachine = {"-machine", "none", "-accel", "ytest", "-m", "64",
                                           "-nodefaults", "-cpu", "max,apic-id=0"};

TEST_F(YtestEngine, MemoryCommandsReachGuestRamThroughTheFirstVcpu)
{
    ASSERT_TRUE(start(kMachine)) << errors_;
    struct Case {
        const char *command;
        const char *reply;
    } const cases[] = {
        {"writel 0x1000 0xdeadbeef", "OK"},
        {"readl 0x1000", "OK 0x00000000deadbeef"},
        {"readw 0x1002", "OK 0x000000000000dead"},
        {"writeq 0x1008 0x0102030405060708", "OK"},
        {"readb 0x1008", "OK 0x0000000000000008"},
        {"read 0x1000 12", "OK 0xefbeadde0000000008070605"},
        {"write 0x2000 4 0xa1b2c3d4", "OK"},
        {"readl 0x2000", "OK 0x00000000d4c3b2a1"},
        {"memset 0x3000 3 0x5a", "OK"},
        {"read 0x2fff 5", "OK 0x005a5a5a00"},
        {"b64read 0x3000 3", "OK Wlpa"},
        // The last bytes of RAM, and nothing past it.
        {"writel 0x3fffffc 0x11223344", "OK"},
        {"readl 0x3fffffc", "OK 0x0000000011223344"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cmd(c.command), c.reply) << c.command;
    }
    // The CPU of -cpu has its vCPU thread.
    std::vector<std::string> names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "CPU 0/DUMMY"), names.end());
}

TEST_F(YtestEngine, ClockStepsMoveOnlyTheVirtualClock)
{
    ASSERT_TRUE(start(kMachine)) << errors_;
    EXPECT_EQ(cmd("clock_step 100"), "OK 100");
    EXPECT_EQ(cmd("clock_step 50"), "OK 150");
    EXPECT_EQ(cmd("clock_set 1000"), "OK 1000");
    // Setting the clock back does not move it.
    EXPECT_EQ(cmd("clock_set 10"), "FAIL 1000");
    EXPECT_EQ(cmd("clock_step"),
              "FAIL cannot advance clock to the next deadline because there is no pending "
              "deadline");
    EXPECT_EQ(cmd("clock_step 1"), "OK 1001");
}

TEST_F(YtestEngine, StartsPausedWithTheCpuStopped)
{
    std::vector<std::string> args = kMachine;
    args.push_back("-S");
    ASSERT_TRUE(start(args)) << errors_;
    // Memory is reachable while the VM has not started.
    EXPECT_EQ(cmd("writeb 0x10 0x7f"), "OK");
    EXPECT_EQ(cmd("readb 0x10"), "OK 0x000000000000007f");
    std::vector<std::string> names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "CPU 0/DUMMY"), names.end());
}

TEST_F(YtestEngine, ContAndStopResumeAndPauseTheVcpuThread)
{
    std::vector<std::string> args = kMachine;
    for (const char *a : {"-S", "-ymp", "stdio"}) args.push_back(a);
    std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n";
    for (int i = 0; i < 3; i++) {
        input += "{\"execute\": \"cont\"}\n{\"execute\": \"query-status\"}\n"
                 "{\"execute\": \"stop\"}\n{\"execute\": \"query-status\"}\n";
    }
    input += "{\"execute\": \"quit\"}\n";
    ASSERT_TRUE(start(args, input)) << errors_;
    // Everything the engine writes, until it ends.
    char buf[4096];
    for (ssize_t n; (n = read(err_fd_, buf, sizeof(buf))) > 0;) errors_.append(buf, n);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors_;
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        for (const char *want : {"\"RESUME\"", "\"status\": \"running\"", "\"STOP\"",
                                 "\"status\": \"paused\""}) {
            size_t found = errors_.find(want, at);
            ASSERT_NE(found, std::string::npos) << want << " in round " << i << ":\n" << errors_;
            at = found + 1;
        }
    }
    EXPECT_NE(errors_.find("\"SHUTDOWN\"", at), std::string::npos);
}

TEST_F(YtestEngine, InstructionCountingStartsUnderTheTranslator)
{
    ASSERT_TRUE(start({"-machine", "none", "-accel", "tcg", "-icount", "shift=3,sleep=off", "-m",
                       "16", "-nodefaults"}))
        << errors_;
    EXPECT_EQ(cmd("writel 0x100 0x5"), "OK");
    EXPECT_EQ(cmd("readl 0x100"), "OK 0x0000000000000005");
}

TEST_F(YtestEngine, StartUpFailuresEndTheEngineWithTheirMessage)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-machine", "none", "-accel", "ytest", "-cpu", "nosuch"},
         "orvik: unable to find CPU model 'nosuch'\n"},
        {{"-machine", "none", "-accel", "tcg,thread=bogus"},
         "orvik: Invalid 'thread' setting bogus\n"},
        {{"-machine", "none", "-accel", "tcg,nosuch=1"},
         "orvik: Property 'tcg-accel.nosuch' not found\n"},
        {{"-machine", "none", "-accel", "tcg", "-icount", "shift=11"},
         "orvik: icount: Invalid shift value\n"},
        {{"-machine", "none", "-accel", "tcg", "-icount", "align=on"},
         "orvik: Please specify shift option when using align\n"},
        {{"-machine", "none", "-accel", "tcg,thread=multi", "-icount", "3"},
         "orvik: No MTTCG when icount is enabled\n"},
        {{"-machine", "none", "-accel", "tcg", "-icount", "3,rr=record"},
         "orvik: -icount 3,rr=record: File name not specified for replay\n"},
    };
    for (const auto &c : cases) {
        errors_.clear();
        // The engine may connect before it fails: read until it ends.
        if (start(c.args)) {
            close(conn_);
            conn_ = -1;
            char buf[4096];
            for (ssize_t n; (n = read(err_fd_, buf, sizeof(buf))) > 0;) errors_.append(buf, n);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        close(err_fd_);
        err_fd_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(errors_, c.message);
    }
}

}  // namespace
