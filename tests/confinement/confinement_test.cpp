// What the test main gives every test program: folders of its own, and a
// reaper that ends what a killed program left running.
#include <gtest/gtest.h>

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmake/test-environment.h"

extern char **environ;

namespace {

TEST(TestConfinement, HomeXdgFoldersAndLocalAppDataAreTheProgramsOwn)
{
    const char *dir = getenv("ORVIK_TEST_HOME");
    ASSERT_NE(dir, nullptr);
    const struct passwd *pw = getpwuid(getuid());
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR", "LOCALAPPDATA"}) {
        SCOPED_TRACE(name);
        const char *value = getenv(name);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value).rfind(std::string(dir) + "/", 0), 0u) << value;
        if (pw) {
            EXPECT_NE(std::string(value), std::string(pw->pw_dir));
        }
        struct stat st;
        ASSERT_EQ(stat(value, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, getuid());
    }
}

// Whether PID has ended (gone, or a zombie no one has reaped yet).
bool ended(pid_t pid)
{
    if (kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    const std::string text = orvik_test_proc_text(pid, "stat");
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Waits (bounded) until DONE() holds.
template <typename F> bool eventually(F done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(TestConfinement, AKilledProgramLeavesNothingRunning)
{
    std::string report = std::string(getenv("ORVIK_TEST_HOME")) + "/detached";
    // This program again, as CTest starts one: no private home inherited.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        if (std::string(*e).rfind("ORVIK_TEST_HOME=", 0) != 0) {
            env.push_back(*e);
        }
    }
    env.push_back("ORVIK_CONFINEMENT_REPORT=" + report);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=TestConfinement.DISABLED_StartsADetachedProcessAndWaits"};
    std::vector<char *> argv, envp;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t program = -1;
    ASSERT_EQ(posix_spawn(&program, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);

    pid_t detached = 0;
    std::string its_home;
    ASSERT_TRUE(eventually([&] {
        std::ifstream f(report);
        return bool(f >> detached >> its_home);
    })) << "the program never started its detached process";
    EXPECT_FALSE(ended(detached));

    // Killed as CTest kills a program at its time-out.
    ASSERT_EQ(kill(program, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    EXPECT_TRUE(eventually([&] { return ended(detached); })) << "the detached process " << detached << " still runs";
    struct stat st;
    EXPECT_TRUE(eventually([&] { return stat(its_home.c_str(), &st) != 0; })) << its_home << " was left";
}

// Run by the test above only: starts a detached process (a session of its
// own, as a daemon), says which, and waits to be killed.
TEST(TestConfinement, DISABLED_StartsADetachedProcessAndWaits)
{
    const char *report = getenv("ORVIK_CONFINEMENT_REPORT");
    ASSERT_NE(report, nullptr);
    pid_t child = fork();
    if (child == 0) {
        setsid();
        execl("/bin/sleep", "sleep", "600", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    std::string tmp = std::string(report) + ".tmp";
    {
        std::ofstream f(tmp);
        f << child << " " << getenv("ORVIK_TEST_HOME") << "\n";
    }
    ASSERT_EQ(rename(tmp.c_str(), report), 0);
    sleep(600);
}

} // namespace
