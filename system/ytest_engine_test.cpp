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

#include "system/ytest_engine_util.h"

namespace {

// Runs a real engine process and checks its replies to protocol lines, its threads, its output and
// its exit status. The tests call start() with an argument list, exchange lines with cmd(), and
// some read the engine's output from err_fd_ until it ends. Commands within a test share one
// engine, so later ones depend on the memory and clock left by earlier ones. Tests that wait for
// the engine themselves reset pid_ after reaping it. thread_names() reads the names from /proc and
// so needs Linux; it returns an empty list if the process is gone.
class YtestEngine : public YtestEngineFixture {
protected:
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

};

// The 64 MiB of RAM end at 0x4000000, which the memory test relies on for its last address,
// 0x3fffffc.
const std::vector<std::string> kMachine = {"-machine", "none", "-accel", "ytest", "-m", "64",
                                           "-nodefaults", "-cpu", "max,apic-id=0"};

TEST_F(YtestEngine, MemoryCommandsReachGuestRamThroughTheFirstVcpu)
{
    ASSERT_TRUE(start(kMachine)) << errors_;
    // The order matters, since reads check earlier writes. 0xdeadbeef at 0x1000 is stored as ef be
    // ad de, so the 16-bit read at 0x1002 finds ad de, which is 0xdead. The five-byte read from
    // 0x2fff takes in one byte on either side of the memset, showing that it fills exactly three.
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
    // The clock starts at 0 and moves only on command, so the replies are exact times: 100, then
    // 100 + 50 = 150.
    EXPECT_EQ(cmd("clock_step 100"), "OK 100");
    EXPECT_EQ(cmd("clock_step 50"), "OK 150");
    EXPECT_EQ(cmd("clock_set 1000"), "OK 1000");
    // Setting the clock back does not move it.
    EXPECT_EQ(cmd("clock_set 10"), "FAIL 1000");
    EXPECT_EQ(cmd("clock_step"),
              "FAIL cannot advance clock to the next deadline because there is no pending "
              "deadline");
    // 1001 shows that neither failed command before it moved the clock from 1000.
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
    // The vCPU thread is there even though -S keeps the CPU from starting.
    std::vector<std::string> names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "CPU 0/DUMMY"), names.end());
}

TEST_F(YtestEngine, ContAndStopResumeAndPauseTheVcpuThread)
{
    std::vector<std::string> args = kMachine;
    for (const char *a : {"-S", "-ymp", "stdio"}) args.push_back(a);
    // The whole session is written in advance. The capabilities must come first, and quit last, so
    // that the engine ends and the read loop below meets the end of its output.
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
    // Each search starts behind the previous match, so the texts must appear in this order in all
    // three rounds; a missing event cannot be covered by one from an earlier round.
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
    // Memory commands do not depend on the test accelerator, so they can show that the engine came
    // up under another one. Clock commands would not be recognised here.
    ASSERT_TRUE(start({"-machine", "none", "-accel", "tcg", "-icount", "shift=3,sleep=off", "-m",
                       "16", "-nodefaults"}))
        << errors_;
    EXPECT_EQ(cmd("writel 0x100 0x5"), "OK");
    EXPECT_EQ(cmd("readl 0x100"), "OK 0x0000000000000005");
}

TEST_F(YtestEngine, StartUpFailuresEndTheEngineWithTheirMessage)
{
    // Each message is the complete expected output, so additional warnings fail the test too.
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
        // One fixture serves all the cases, so the text of the previous engine has to go before
        // the exact comparison.
        errors_.clear();
        // The engine may connect before it fails: read until it ends.
        if (start(c.args)) {
            // The test needs nothing from this connection. The message and the end of output
            // arrive on err_fd_.
            close(conn_);
            conn_ = -1;
            char buf[4096];
            for (ssize_t n; (n = read(err_fd_, buf, sizeof(buf))) > 0;) errors_.append(buf, n);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        // Closed in every round, since the next start() opens a new one.
        close(err_fd_);
        err_fd_ = -1;
        // The engine must exit by itself with status 1; death by a signal, such as a failed
        // assertion, does not pass.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(errors_, c.message);
    }
}

}  // namespace
