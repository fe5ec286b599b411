// Drives at engine start-up: "format=help" lists the formats and ends the
// engine; drives of an interface the machine has no device for end it
// with one report per drive.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

class DriveEngineTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = g_dir_make_tmp("orvik-drvengine-XXXXXX", nullptr); }
    void TearDown() override { remove_scratch_dir(dir_); }

    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }

    // Runs the engine with ARGS and nothing on its standard input; its
    // output streams go to files, read once it has ended.
    Outcome run(const std::vector<std::string> &args)
    {
        const char *exe = getenv("ORVIK_EXE");
        EXPECT_NE(exe, nullptr);
        std::string res = path("res");
        mkdir(res.c_str(), 0700);
        std::vector<std::string> words = {exe, "__engine", "--resource-dir", res, "--"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        std::string out_path = path("stdout"), err_path = path("stderr");
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(in, 0);
        EXPECT_GE(out, 0);
        EXPECT_GE(err, 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(exe, argv.data());
            _exit(127);
        }
        close(in);
        close(out);
        close(err);
        Outcome o;
        int wstatus = 0;
        EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        o.out = read_file_bytes(out_path);
        o.err = read_file_bytes(err_path);
        unlink(out_path.c_str());
        unlink(err_path.c_str());
        rmdir(res.c_str());
        return o;
    }

    char *dir_ = nullptr;
};

TEST_F(DriveEngineTest, FormatHelpListsFormatsAndEnds)
{
    // Both spellings, on a drive of the default interface and on one that
    // no device needs: the list comes before anything could claim them.
    for (const char *drive : {"format=help", "if=none,id=d0,format=?"}) {
        Outcome o = run({"-machine", "none", "-nodefaults", "-S", "-drive", drive});
        EXPECT_EQ(o.status, 0) << drive;
        EXPECT_EQ(o.err, "") << drive;
        // Every format once in byte order, for writing and for reading.
        std::string list = " blkdebug blkreplay copy-before-write copy-on-read file host_device nbd null-aio null-co qcow2 raw "
                           "snapshot-access throttle";
        EXPECT_EQ(o.out, "Supported formats:" + list + "\nSupported formats (read-only):" + list + "\n")
            << drive;
    }
}

TEST_F(DriveEngineTest, DrivesNoDeviceTookEndTheEngine)
{
    std::string a = path("a.raw"), b = path("b.raw");
    for (const std::string &f : {a, b}) {
        ASSERT_TRUE(g_file_set_contents(f.c_str(), std::string(65536, '\0').data(), 65536, nullptr));
    }
    // The machine without a board has no device for ide or sd drives;
    // if=none drives wait for a -device and are never reported.
    const std::string ide = "if=ide,format=raw,file=" + a;
    const std::string sd = "if=sd,format=raw,file=" + b;
    Outcome o = run({"-machine", "none", "-nodefaults", "-S", "-drive", ide, "-drive",
                     "if=none,id=spare", "-drive", sd});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "orvik: -drive " + ide + ": machine type does not support if=ide,bus=0,unit=0\n" +
                         "orvik: -drive " + sd + ": machine type does not support if=sd,bus=0,unit=0\n");
    EXPECT_EQ(o.out, "");

    // An ide drive at index 3 is reported at its bus and unit.
    const std::string ide3 = "if=ide,index=3,format=raw,file=" + a;
    o = run({"-machine", "none", "-nodefaults", "-S", "-drive", ide3});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "orvik: -drive " + ide3 + ": machine type does not support if=ide,bus=1,unit=1\n");
}

}  // namespace
