// The main of every GoogleTest program that has none of its own, and
// orvik_test_main (cmake/test-main.h) for those that have one.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cmake/test-environment.h"
#include "cmake/test-main.h"

extern char **environ;

// The program's main, unless it has one of its own. CTest runs one test per
// process; a program run whole (no filter, a pattern, shuffled or sharded)
// runs each selected test in a process of its own too, so no test sees what
// an earlier one left behind in the process (the object tree, registered
// types, clocks, the main loop) and a whole run means what CTest's does.
// The selection is gtest's own: the child lists what the flags and the
// shard variables select, then each test runs alone. ORVIK_TEST_ONE_PROCESS=1
// runs everything in this process, as a plain gtest program would (useful to
// find tests that leave state behind).
namespace {

bool one_test_selected(const std::string &filter)
{
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

// Runs ARGS with ENV added; returns the wait status, or -1.
int run(const std::vector<std::string> &args, const std::vector<std::string> &env, std::string *output)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string v(*e);
        if (v.rfind("GTEST_TOTAL_SHARDS=", 0) == 0 || v.rfind("GTEST_SHARD_INDEX=", 0) == 0 ||
            v.rfind("GTEST_SHUFFLE=", 0) == 0 || v.rfind("GTEST_FILTER=", 0) == 0 ||
            v.rfind("GTEST_SHARD_STATUS_FILE=", 0) == 0) {
            continue;
        }
        envs.push_back(v);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> argv, envp;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (output) {
        if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (output) {
        close(pipefd[1]);
        if (rc == 0) {
            char buf[65536];
            ssize_t n;
            while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0) output->append(buf, size_t(n));
            }
        }
        close(pipefd[0]);
    }
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// "Suite.Name" for every test the listing prints.
std::vector<std::string> parse_listing(const std::string &text)
{
    std::vector<std::string> tests;
    std::string suite;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (line[0] != ' ') {
            suite = line.substr(0, line.find_first_of(" \t"));
        } else {
            size_t b = line.find_first_not_of(' ');
            std::string name = line.substr(b, line.find_first_of(" \t", b) - b);
            if (!suite.empty() && !name.empty()) tests.push_back(suite + name);
        }
    }
    return tests;
}

int isolated_run(int argc, char **argv)
{
    const std::string filter = GTEST_FLAG_GET(filter);
    // Flags every child gets: all but the selection, which the listing did.
    std::vector<std::string> common;
    for (int i = 1; i < argc; ++i) {
        std::string a(argv[i]);
        if (a.rfind("--gtest_filter", 0) == 0 || a.rfind("--gtest_shuffle", 0) == 0 ||
            a.rfind("--gtest_random_seed", 0) == 0 || a.rfind("--gtest_repeat", 0) == 0) {
            continue;
        }
        common.push_back(a);
    }
    std::vector<std::string> list_args = {argv[0], "--gtest_list_tests", "--gtest_filter=" + filter};
    list_args.insert(list_args.end(), common.begin(), common.end());
    std::string listing;
    int status = run(list_args, {}, &listing);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "Cannot list the tests of this program\n");
        return 1;
    }
    // The listing shows what the filter matches; disabled tests and other
    // shards' tests are left out here, by gtest's own rules: a runnable
    // test's number among the runnable ones, modulo the shard count.
    std::vector<std::string> tests;
    const char *total_text = getenv("GTEST_TOTAL_SHARDS");
    const char *index_text = getenv("GTEST_SHARD_INDEX");
    const long total = total_text ? strtol(total_text, nullptr, 10) : 0;
    const long index = index_text ? strtol(index_text, nullptr, 10) : 0;
    const bool sharded = total > 1 && index >= 0 && index < total;
    if (const char *status_file = getenv("GTEST_SHARD_STATUS_FILE")) {
        if (FILE *f = fopen(status_file, "w")) fclose(f);
    }
    long runnable = 0;
    for (const std::string &t : parse_listing(listing)) {
        const size_t dot = t.find('.');
        const bool disabled = t.rfind("DISABLED_", 0) == 0 || t.compare(dot + 1, 9, "DISABLED_") == 0;
        if (disabled && !GTEST_FLAG_GET(also_run_disabled_tests)) continue;
        if (!sharded || runnable % total == index) tests.push_back(t);
        ++runnable;
    }
    if (GTEST_FLAG_GET(shuffle)) {
        int seed = GTEST_FLAG_GET(random_seed);
        if (seed == 0) seed = int(getpid() % 99999) + 1;
        std::mt19937 rng{static_cast<uint32_t>(seed)};
        std::shuffle(tests.begin(), tests.end(), rng);
        printf("Note: tests shuffled with seed %d.\n", seed);
    }
    printf("[==========] Running %zu tests, each in a process of its own.\n", tests.size());
    fflush(stdout);
    std::vector<std::string> failed;
    for (const std::string &t : tests) {
        std::vector<std::string> args = {argv[0], "--gtest_filter=" + t};
        args.insert(args.end(), common.begin(), common.end());
        int st = run(args, {"ORVIK_TEST_CHILD=1"}, nullptr);
        if (st < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            if (st >= 0 && WIFSIGNALED(st)) {
                printf("[  FAILED  ] %s ended by signal %d (%s)\n", t.c_str(), WTERMSIG(st), strsignal(WTERMSIG(st)));
            }
            failed.push_back(t);
        }
        fflush(stdout);
    }
    printf("[==========] %zu tests ran, each in a process of its own.\n", tests.size());
    printf("[  PASSED  ] %zu tests.\n", tests.size() - failed.size());
    if (!failed.empty()) {
        printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
        for (const std::string &t : failed) printf("[  FAILED  ] %s\n", t.c_str());
    }
    return failed.empty() ? 0 : 1;
}

}  // namespace

int orvik_test_main(int argc, char **argv)
{
    orvik_test_private_home();
    ::testing::InitGoogleTest(&argc, argv);
    const char *one = getenv("ORVIK_TEST_ONE_PROCESS");
    const bool in_process = getenv("ORVIK_TEST_CHILD") || (one && *one && strcmp(one, "0") != 0) ||
                            GTEST_FLAG_GET(list_tests) || one_test_selected(GTEST_FLAG_GET(filter)) ||
                            GTEST_FLAG_GET(repeat) != 1 || !GTEST_FLAG_GET(internal_run_death_test).empty();
    if (in_process) {
        return RUN_ALL_TESTS();
    }
    return isolated_run(argc, argv);
}

__attribute__((weak)) int main(int argc, char **argv)
{
    return orvik_test_main(argc, argv);
}
