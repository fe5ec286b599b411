// Linked into every test program.
//
// Every GoogleTest program runs with a HOME, XDG folders (config, data,
// cache, state, runtime) and LOCALAPPDATA of its own, made empty in a
// private directory by its test main (orvik_test_private_home, before any
// test runs), so that no test
// reads or writes the running user's files (preferences, data roots,
// sockets). ORVIK_TEST_HOME names that directory; a test program started
// by another one (a whole run's tests, each in a process of its own) keeps
// the one it inherits.
//
// The program that made the directory also starts a reaper: when the
// program ends, however it ends (CTest kills it at its time-out), the
// reaper ends every process still running with that ORVIK_TEST_HOME in
// its environment (engines, brokers, services, detached or not) and
// removes the directory.
//
// A test program started by hand, not by
// CTest, finds the engine executable as CTest would name it. When
// ORVIK_EXE is not set, it is set to the orvik executable at the top of
// the build tree the test program sits in (the nearest directory above it
// holding CMakeCache.txt), so that tests that run the engine work the same
// either way. A value already set is kept.
//
// Every Python a test starts is Debian's /usr/bin/python3, the interpreter
// whose packages scripts/install-deps installs, whatever Python started the
// test run (a runner under another interpreter leaves its PYTHONHOME,
// PYTHONPATH and its own python3 first on PATH): before main, the program
// drops every PYTHON* variable and every PATH directory whose python3 is
// another program (orvik_test_debian_python), so the cloud test server, the
// package kit, the peers and every other helper, started by path or by
// name, and all they start in turn, run with Debian's own modules.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmake/test-environment.h"

std::string orvik_test_proc_text(pid_t pid, const char *name)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, (size_t)n);
    }
    close(fd);
    return n < 0 ? std::string() : text;
}

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// Whether process PID was started with ENTRY ("NAME=value") in its
// environment.
bool started_with(pid_t pid, const std::string &entry)
{
    std::string env = orvik_test_proc_text(pid, "environ");
    std::string key = entry + '\0';
    return env.compare(0, key.size(), key) == 0 || env.find('\0' + key) != std::string::npos;
}

// Ends every other process started with ENTRY, until none is left (a
// bounded number of rounds: one that forks while it is being ended comes
// up in the next).
void end_processes_with(const std::string &entry)
{
    for (int round = 0; round < 100; round++) {
        bool found = false;
        DIR *proc = opendir("/proc");
        while (struct dirent *e = proc ? readdir(proc) : nullptr) {
            char *end;
            long pid = strtol(e->d_name, &end, 10);
            if (*end || pid <= 0 || pid == getpid() || !started_with((pid_t)pid, entry)) {
                continue;
            }
            kill((pid_t)pid, SIGKILL);
            found = true;
        }
        if (proc) {
            closedir(proc);
        }
        if (!found) {
            return;
        }
        usleep(50000);
    }
}

// The reaper: waits for the program (its parent) to end, then ends what it
// left running and removes its directory.
void run_reaper(pid_t program, const std::string &dir)
{
    setsid();
    sigset_t wait_for;
    sigemptyset(&wait_for);
    sigaddset(&wait_for, SIGUSR1);
    sigprocmask(SIG_BLOCK, &wait_for, nullptr);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; fd++) {
        dup2(null, fd);
    }
    close_range(3, ~0u, 0);
    if (getppid() == program) {
        int sig;
        sigwait(&wait_for, &sig);
    }
    end_processes_with("ORVIK_TEST_HOME=" + dir);
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    _exit(0);
}

// Sets NAME to DIR/SUB, made private and empty.
void private_folder(const char *name, const std::string &dir, const char *sub)
{
    std::string path = dir + "/" + sub;
    mkdir(path.c_str(), 0700);
    setenv(name, path.c_str(), 1);
}

}  // namespace

void orvik_test_private_home()
{
    const char *inherited = getenv("ORVIK_TEST_HOME");
    if (inherited && *inherited) {
        return;
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvik-test-home-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        return;
    }
    const std::string dir = pattern;
    private_folder("HOME", dir, "home");
    private_folder("XDG_CONFIG_HOME", dir, "config");
    private_folder("XDG_DATA_HOME", dir, "data");
    private_folder("XDG_CACHE_HOME", dir, "cache");
    private_folder("XDG_STATE_HOME", dir, "state");
    private_folder("XDG_RUNTIME_DIR", dir, "runtime");
    private_folder("LOCALAPPDATA", dir, "local");
    setenv("ORVIK_TEST_HOME", dir.c_str(), 1);
    pid_t program = getpid();
    pid_t reaper = fork();
    if (reaper == 0) {
        run_reaper(program, dir);
    }
}

void orvik_test_debian_python()
{
    extern char **environ;
    std::vector<std::string> settings;
    for (char **e = environ; *e; ++e) {
        const char *equals = strchr(*e, '=');
        if (equals && strncmp(*e, "PYTHON", 6) == 0) {
            settings.emplace_back(*e, static_cast<size_t>(equals - *e));
        }
    }
    for (const std::string &name : settings) {
        unsetenv(name.c_str());
    }
    struct stat debian;
    const char *path = getenv("PATH");
    if (!path || stat(kDebianPython, &debian) != 0) {
        return;
    }
    const std::string all(path);
    std::string kept;
    bool first = true;
    for (size_t start = 0; start <= all.size();) {
        const size_t end = std::min(all.find(':', start), all.size());
        const std::string dir = all.substr(start, end - start);
        start = end + 1;
        struct stat found;
        const std::string python = (dir.empty() ? std::string(".") : dir) + "/python3";
        if (stat(python.c_str(), &found) == 0 && (found.st_dev != debian.st_dev || found.st_ino != debian.st_ino)) {
            continue;
        }
        kept += (first ? "" : ":") + dir;
        first = false;
    }
    if (kept != all) {
        setenv("PATH", kept.c_str(), 1);
    }
}

namespace {

__attribute__((constructor)) void test_environment_init(void)
{
    orvik_test_debian_python();
    const char *set = getenv("ORVIK_EXE");
    if (set && *set) {
        return;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return;
    }
    self[n] = '\0';
    std::string dir(self);
    for (;;) {
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return;
        }
        dir.erase(slash);
        if (exists(dir + "/CMakeCache.txt")) {
            std::string exe = dir + "/orvik";
            if (access(exe.c_str(), X_OK) == 0) {
                setenv("ORVIK_EXE", exe.c_str(), 1);
            }
            return;
        }
    }
}

}  // namespace
