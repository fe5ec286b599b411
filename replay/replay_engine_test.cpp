// Record and replay from the engine's command line: a recording leaves a
// closed log, play accepts it, and damaged or foreign logs and incomplete
// options are refused with their messages.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each test starts the engine executable named by ORVIK_EXE as a child process and judges it by
// its exit status, its captured output and the bytes of the log it leaves. The fixture gives every
// test a fresh temporary directory for the log and the redirected streams. Replay tests first make
// a recording, then play that log or altered copies of it. The signal test forks on its own, since
// it must act on the engine while it is still running.
struct EngineRun {
    // Stays -1 if the engine could not be started, which no test expects.
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, so callers check sizes before cutting
    // the content up.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &data)
{
    // Truncation matters because the damaged-log cases reuse one path: a short log must not keep
    // the tail of a longer one.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
}

class ReplayEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/replay-engine-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        log_ = dir_ + "/run.log";
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Runs the engine with ARGS, the requests of INPUT on its standard
    // input, and standard output and error each into a file.
    EngineRun run(const std::vector<std::string> &args, const std::string &input)
    {
        EngineRun r;
        const char *exe = getenv("ORVIK_EXE");
        EXPECT_NE(exe, nullptr);
        // EXPECT_NE does not leave the function, and building a string from a null pointer below
        // would be undefined.
        if (!exe) {
            return r;
        }
        std::string resources = dir_ + "/res";
        std::string in_path = dir_ + "/in", out_path = dir_ + "/out", err_path = dir_ + "/err";
        write_file(in_path, input);
        std::vector<std::string> words = {exe, "__engine", "--resource-dir", resources, "--"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers refer to the buffers inside the strings of words, so words must not grow or
        // change from here until the exec.
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        pid_t pid = fork();
        // The child's output goes to files rather than pipes, so the parent can wait for the exit
        // first and read afterwards without the child blocking on a full pipe.
        if (pid == 0) {
            int in = open(in_path.c_str(), O_RDONLY);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || chdir(dir_.c_str()) != 0) {
                // _exit skips the exit handlers and stdio buffers inherited from the test process.
                // 126 marks a failed setup and 127 below a failed exec, both distinct from the 0
                // and 1 the tests expect.
                _exit(126);
            }
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(exe, argv.data());
            _exit(127);
        }
        EXPECT_GT(pid, 0);
        int wstatus = 0;
        EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
        // Death by a signal is folded into the status as a shell does it: signal 11 gives 139.
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    static std::vector<std::string> args_for(const std::string &icount)
    {
        return {"-machine", "none", "-accel", "tcg", "-icount", icount, "-nodefaults", "-S",
                "-ymp", "stdio"};
    }

    EngineRun record()
    {
        // No request starts the machine between the handshake and the quit, so the log holds only
        // startup and shutdown events.
        return run(args_for("shift=0,rr=record,rrfile=" + log_),
                   "{\"execute\": \"ymp_capabilities\"}\n{\"execute\": \"quit\"}\n");
    }

    std::string dir_;
    std::string log_;
};

// The explicit length is needed because the first byte is zero; without it the literal would give
// an empty string.
const std::string kVersion("\x00\xE0\x20\x0E", 4);

TEST_F(ReplayEngine, RecordingLeavesAClosedLog)
{
    EngineRun r = record();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = read_file(log_);
    // The 12 bytes are the 4 of the version plus the 8 reserved ones. The check also keeps
    // substr(12) from throwing on a short log.
    ASSERT_GE(log.size(), 12u + 2u);
    // Version, eight reserved zero bytes.
    EXPECT_EQ(log.substr(0, 4), kVersion);
    EXPECT_EQ(log.substr(4, 8), std::string(8, '\0'));
    // Board initialisation and the first reset are checkpoints, the quit is
    // a host shutdown request; closing adds the host-signal shutdown and
    // the end of the log.
    EXPECT_EQ(log.substr(12), std::string("\x25\x26\x0c\x0e\x27"));
}

// Termination by a signal is an orderly shutdown: the log is closed with
// its version and the host-signal shutdown.
TEST_F(ReplayEngine, TerminationSignalClosesTheRecording)
{
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr);
    std::vector<std::string> words = {exe, "__engine", "--resource-dir", dir_ + "/res", "--"};
    // All words are added before any pointer is taken, since push_back may move the strings.
    for (const std::string &a : args_for("shift=0,rr=record,rrfile=" + log_)) {
        words.push_back(a);
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec drops the child's original pipe ends, while the dup2 copies on 0 and 1
    // survive. The engine therefore holds no spare write end of its own input or output.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(exe, argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(in[0]);
    // While the parent kept this write end open, the reads below would never see the end of the
    // output.
    close(out[1]);
    // The greeting comes once the monitor (and so the signal handling) is up.
    std::string text;
    char buf[4096];
    ssize_t n;
    // The greeting may arrive in pieces, so the search covers everything read so far. The loop
    // also ends when the engine exits early, which the next assertion reports.
    while (text.find("\r\n") == std::string::npos && (n = read(out[0], buf, sizeof(buf))) > 0) {
        text.append(buf, (size_t)n);
    }
    ASSERT_NE(text.find("\"YMP\""), std::string::npos) << text;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Reading to the end of the output keeps the engine from blocking on a full pipe while it
    // shuts down.
    while (read(out[0], buf, sizeof(buf)) > 0) {
    }
    close(out[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // The input stays open until the engine has been reaped, so the signal and not an end of input
    // is what ends it.
    close(in[1]);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    std::string log = read_file(log_);
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(0, 4), kVersion);
    // Compared with the log of a quit, the 0x0c byte is absent: no shutdown was requested through
    // the monitor.
    EXPECT_EQ(log.substr(12), std::string("\x25\x26\x0e\x27"));
}

TEST_F(ReplayEngine, PlayOfARecordingRunsAndQuits)
{
    ASSERT_EQ(record().status, 0);
    EngineRun r = run(args_for("shift=0,rr=replay,rrfile=" + log_),
                      "{\"execute\": \"ymp_capabilities\"}\n"
                      "{\"execute\": \"query-replay\"}\n"
                      "{\"execute\": \"quit\"}\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The count is still 0 because no "cont" was sent.
    EXPECT_NE(r.out.find("{\"return\": {\"icount\": 0, \"mode\": \"play\", \"filename\": \"" + log_ +
                         "\"}}"),
              std::string::npos)
        << r.out;
}

TEST_F(ReplayEngine, QueryReplayReportsARecording)
{
    EngineRun r = run(args_for("shift=0,rr=record,rrfile=" + log_),
                      "{\"execute\": \"ymp_capabilities\"}\n"
                      "{\"execute\": \"query-replay\"}\n"
                      "{\"execute\": \"quit\"}\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"return\": {\"icount\": 0, \"mode\": \"record\", \"filename\": \"" +
                         log_ + "\"}}"),
              std::string::npos)
        << r.out;
}

TEST_F(ReplayEngine, DamagedOrForeignLogsAreRefused)
{
    ASSERT_EQ(record().status, 0);
    std::string good = read_file(log_);
    struct Case {
        const char *name;
        std::string content;
        const char *message;
    };
    // The first four cases fail on the version. The last keeps all 12 header bytes, passes that
    // check and fails on the first event read, hence its different message.
    const Case cases[] = {
        // A recording cut off before it was closed has no version.
        {"cut-off", std::string(4, '\0') + good.substr(4), "Replay: invalid input log file version\n"},
        {"foreign", "#!/bin/sh\necho not a log\n", "Replay: invalid input log file version\n"},
        {"shorter than the version", kVersion.substr(0, 2), "Replay: invalid input log file version\n"},
        {"empty", "", "Replay: invalid input log file version\n"},
        // The header without a single event.
        {"header only", good.substr(0, 12), "error reading the replay data"},
    };
    for (const Case &c : cases) {
        std::string path = dir_ + "/bad.log";
        write_file(path, c.content);
        EngineRun r = run(args_for("shift=0,rr=replay,rrfile=" + path), "{\"execute\": \"quit\"}\n");
        // Status 1 means the engine itself refused; a crash would give 128 or more.
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
}

TEST_F(ReplayEngine, OptionsAreChecked)
{
    struct Case {
        std::string icount;
        std::string message;
    };
    // The last case names a mode and a file but gives no shift, so it is instruction counting that
    // is missing.
    const Case cases[] = {
        {"shift=0,rr=replay", "File name not specified for replay\n"},
        {"shift=0,rr=record", "File name not specified for replay\n"},
        {"shift=0,rr=rewind,rrfile=" + log_, "Invalid icount rr option: rewind\n"},
        {"shift=0,rr=replay,rrfile=" + dir_ + "/missing.log",
         "Replay: open " + dir_ + "/missing.log: No such file or directory\n"},
        {"rr=record,rrfile=" + log_, "Please enable icount to use record/replay\n"},
    };
    for (const Case &c : cases) {
        EngineRun r = run(args_for(c.icount), "{\"execute\": \"quit\"}\n");
        EXPECT_EQ(r.status, 1) << c.icount;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.icount << ": " << r.err;
    }
}

}  // namespace

namespace {

// What a log cannot reproduce refuses a recording when it starts. (The
// "multiple CPUs" blocker needs a machine with more than one CPU; the empty
// machine has one.)
TEST_F(ReplayEngine, BlockersRefuseARecording)
{
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    // The first word of each entry is the option itself, which also labels a failure below.
    const Case cases[] = {
        {{"-rtc", "base=localtime"}, "Record/replay: Record/replay is not supported with -rtc base=localtime\n"},
        {{"-snapshot"}, "Record/replay: Record/replay is not supported with -snapshot\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = args_for("shift=0,rr=record,rrfile=" + log_);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EngineRun r = run(args, "{\"execute\": \"quit\"}\n");
        EXPECT_EQ(r.status, 1) << c.extra[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.extra[0] << ": " << r.err;
    }
    // Without record/replay the same options start.
    EngineRun r = run({"-machine", "none", "-accel", "tcg", "-rtc", "base=localtime", "-snapshot",
                       "-nodefaults", "-S", "-ymp", "stdio"},
                      "{\"execute\": \"ymp_capabilities\"}\n{\"execute\": \"quit\"}\n");
    // This shows that the refusals above come from combining the options with recording, not from
    // the options alone.
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
