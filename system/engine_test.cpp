// The engine run as users run it: `orvik __engine --resource-dir DIR --
// ARGS`, with its messages on standard error and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "system/engine_test_util.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Starts the real engine program as a child process and compares its exit status, standard output
// and standard error with exact expectations. run_engine() feeds the child a prepared standard
// input, drain() collects both output streams until they close, and the result comes back as an
// Outcome. Runs that fail or are told to quit end by themselves; runs that start successfully
// without a quit command are ended by a queued SIGTERM. Protocol tests send a whole session of
// commands at once and compare the replies in order, after replies() or similar code has removed
// what varies. The files the tests make live in one shared directory.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The static is built on the first call and shared by the later ones, so files from different
// tests land side by side and need distinct names.
std::string resource_dir()
{
    // One directory for the whole test program, removed when it ends.
    static EngineTestDir dir("orvik-engine-test");
    return dir.path;
}

// Collects both streams until each reaches its end, then leaves both descriptors closed. They are
// polled together because a child blocked on one full pipe would never finish the other. The
// caller must first close its own copies of the write ends, or the end never comes.
void drain(int out_fd, int err_fd, Outcome &o)
{
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds) {
        // A failed poll, such as one interrupted by a signal, is tried again.
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; i++) {
            // A pipe whose writers have all gone can report POLLHUP without POLLIN, so that also
            // has to lead to a read, which then returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            // End of file and a read error are both taken as the end of this stream.
            if (n <= 0) {
                close(fds[i].fd);
                // poll() ignores negative descriptors, so the slot stays in the array while the
                // other stream is still read.
                fds[i].fd = -1;
                open_fds--;
                continue;
            }
            (i == 0 ? o.out : o.err).append(buf, n);
        }
    }
}

// Runs the engine. With `terminate`, SIGTERM is queued for it before it
// starts (blocked across exec): the engine takes it once its handlers are
// in place, so a successful start-up ends with an orderly shutdown.
Outcome run_engine(const std::vector<std::string> &args, bool terminate = false,
                   const std::string &input = "")
{
    const char *exe = getenv("ORVIK_EXE");
    EXPECT_NE(exe, nullptr);
    // Everything after "--" is the engine's own command line; the words before it are for the
    // front end that launches it.
    std::vector<std::string> words = {exe, "__engine", "--resource-dir", resource_dir(), "--"};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers refer to the strings inside words, so words must not change or go away before
    // execv() has used them.
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    // execv() finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    int out[2], err[2], in[2];
    // Close-on-exec removes the original pipe descriptors from the engine, while the copies dup2()
    // makes on 0, 1 and 2 survive the exec.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    // Small enough for the pipe: written whole before the engine starts.
    EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
    // With the last write end closed, the engine reads end of file once it has consumed the input,
    // rather than waiting for more.
    close(in[1]);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The mask is set before fork() so that the child starts out with SIGTERM blocked. A signal
    // arriving before the engine is ready then stays pending instead of killing it.
    if (terminate) {
        pthread_sigmask(SIG_BLOCK, &term, &old);
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        dup2(in[0], 0);
        execv(exe, argv.data());
        // Reached only if execv() fails; 127 is the shell's status for a command that cannot be
        // run. _exit() skips static destructors, so the child does not clean up the resource
        // directory the parent still uses.
        _exit(127);
    }
    // Only the child keeps SIGTERM blocked; the test program gets its earlier mask back.
    if (terminate) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // The parent's copies must go before drain(): as long as it held a write end itself, neither
    // output pipe would report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    Outcome o;
    EXPECT_GT(pid, 0);
    // The check on pid matters because fork() returns -1 on failure, and kill() with -1 addresses
    // every process the caller may signal.
    if (pid > 0 && terminate) {
        // Our own child, not yet waited for: the pid is still ours.
        kill(pid, SIGTERM);
    }
    // Output is read before waiting. In the other order a child with more output than a pipe holds
    // would block on its write, and waitpid() would not return.
    drain(out[0], err[0], o);
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    // Death by a signal is reported as 128 plus its number, as shells do: an engine killed by
    // SIGTERM (15) gives 143 and cannot pass for a clean exit with 0.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return o;
}

// One command line that must be refused. A null err means that the wording is not compared, only
// that the message is a single line.
struct FailureCase {
    const char *name;
    std::vector<std::string> args;
    const char *err;  // the whole of standard error
};

// The texts are compared byte for byte, including the final newline. Many messages repeat the
// offending option and its argument after the program name, while others carry the bare message;
// each entry pins down which form applies. Several entries put the bad option after valid ones, so
// the message also has to pick out the right one.
const FailureCase kFailures[] = {
    {"unknown option", {"-bogus"}, "orvik: -bogus: invalid option\n"},
    {"unknown option after good ones", {"-machine", "none", "--nope"}, "orvik: --nope: invalid option\n"},
    {"missing argument", {"-machine", "none", "-m"}, "orvik: -m: requires an argument\n"},
    {"bad memory size", {"-machine", "none", "-m", "lots"},
     "orvik: -m lots: Parameter 'size' expects a non-negative number below 2^64\n"
     "Optional suffix k, M, G, T, P or E means kilo-, mega-, giga-, tera-, peta-\n"
     "and exabytes, respectively.\n"},
    {"unknown machine", {"-machine", "pc-q35-5.1", "-m", "64"},
     "orvik: unsupported machine type: \"pc-q35-5.1\"\nUse -machine help to list supported machines\n"},
    {"option of other targets", {"-g", "800x600"}, "orvik: -g 800x600: Option not supported for this target\n"},
    {"option not in this build", {"-iscsi", "x"}, "orvik: -iscsi x: Option not supported in this build\n"},
    {"fd passing", {"-add-fd", "fd=3,set=1"},
     "orvik: -add-fd fd=3,set=1: File descriptor passing is disabled on this platform\n"},
    {"sandbox", {"-sandbox", "on"}, "orvik: -sandbox on: -sandbox support is not enabled in this YAVO binary\n"},
    {"append without kernel", {"-machine", "none", "-append", "console=ttyS0"},
     "orvik: -append only allowed with -kernel option\n"},
    {"incoming with preconfig", {"-machine", "none", "-incoming", "tcp:127.0.0.1:4444", "-preconfig"},
     "orvik: 'preconfig' supports '-incoming defer' only\n"},
    {"loadvm with incoming", {"-machine", "none", "-incoming", "defer", "-loadvm", "s1"},
     "orvik: 'incoming' and 'loadvm' options are mutually exclusive\n"},
    {"set unparseable", {"-set", "nodots"}, "orvik: -set nodots: can't parse: \"nodots\"\n"},
    {"set structured group", {"-set", "machine.x.y=1"}, "orvik: -set machine.x.y=1: -set is not supported with machine\n"},
    {"set unknown group", {"-set", "nosuch.x.y=1"}, "orvik: -set nosuch.x.y=1: There is no option group 'nosuch'\n"},
    {"set unknown id", {"-set", "rtc.r0.base=utc"}, "orvik: -set rtc.r0.base=utc: there is no rtc \"r0\" defined\n"},
    {"bad uuid", {"-uuid", "xyz"}, "orvik: -uuid xyz: failed to parse UUID string: wrong format\n"},
    {"mem-lock value", {"-overcommit", "mem-lock=maybe"},
     "orvik: -overcommit mem-lock=maybe: parameter 'mem-lock' expects one of 'on', 'off', 'on-fault'\n"},
    {"rtc date with dots", {"-machine", "none", "-rtc", "base=17.06.2006"},
     "orvik: invalid datetime format\nvalid formats: '2006-06-17T16:01:21' or '2006-06-17'\n"},
    {"rtc clock", {"-machine", "none", "-rtc", "clock=wall"}, "orvik: invalid option value 'wall'\n"},
    {"accel twice", {"-machine", "none,accel=tcg", "-accel", "tcg"},
     "orvik: The -accel and \"-machine accel=\" options are incompatible\n"},
    {"unknown accelerator", {"-machine", "none", "-accel", "kvm"}, "orvik: invalid accelerator kvm\n"},
    {"unknown CPU model", {"-machine", "none", "-cpu", "nosuch"}, "orvik: unable to find CPU model 'nosuch'\n"},
    {"unknown device", {"-machine", "none", "-device", "nosuch"},
     "orvik: -device nosuch: 'nosuch' is not a valid device model name\n"},
    {"alias of a missing device", {"-machine", "none", "-device", "virtio-gpu-gl,id=n0"},
     "orvik: -device virtio-gpu-gl,id=n0: 'virtio-gpu-gl' (alias 'virtio-gpu-gl-pci') is not a valid device model name\n"},
    {"bad JSON device", {"-machine", "none", "-device", "{\"driver\": "},
     nullptr},
    {"unknown block driver", {"-machine", "none", "-blockdev", "driver=nosuch,node-name=n0"},
     "orvik: -blockdev driver=nosuch,node-name=n0: Parameter 'driver' does not accept value 'nosuch'\n"},
    {"boot letter", {"-machine", "none", "-boot", "order=z"}, "orvik: Invalid boot device 'z'\n"},
    {"too many CPUs", {"-machine", "none", "-smp", "2"},
     "orvik: Invalid SMP CPUs 2. The max CPUs supported by machine 'none' is 1\n"},
    {"unknown machine property", {"-machine", "none,nosuchprop=1"},
     "orvik: Property 'none-machine.nosuchprop' not found\n"},
    {"network back end not built", {"-machine", "none", "-netdev", "vde,id=n0"},
     "orvik: -netdev vde,id=n0: network backend 'vde' is not compiled into this binary\n"},
    {"user network with a bad mask", {"-machine", "none", "-netdev", "user,id=n0,net=10.0.2.0/40"},
     "orvik: -netdev user,id=n0,net=10.0.2.0/40: Invalid netmask provided (must be in range 4-32)\n"},
    {"audio back end with fixed settings off and a frequency",
     {"-machine", "none", "-audiodev", "none,id=a0,out.fixed-settings=off,out.frequency=48000"},
     "orvik: -audiodev none,id=a0,out.fixed-settings=off,out.frequency=48000: You can't use frequency, channels or "
     "format with fixed-settings=off\n"},
    {"audio back end without mixing engine but fixed settings",
     {"-machine", "none", "-audiodev", "none,id=a0,in.mixing-engine=off,in.fixed-settings=on"},
     "orvik: -audiodev none,id=a0,in.mixing-engine=off,in.fixed-settings=on: You can't use fixed-settings without "
     "mixeng\n"},
    {"host nodes as a plain value", {"-machine", "none", "-object", "memory-backend-ram,id=m,size=64M,host-nodes=0"},
     "orvik: -object memory-backend-ram,id=m,size=64M,host-nodes=0: Invalid parameter type for 'host-nodes', "
     "expected: array\n"},
    {"host nodes as a list", {"-machine", "none", "-object", "memory-backend-ram,id=m,size=64M,host-nodes.0=0"},
     "orvik: NUMA node binding are not supported by this YAVO\n"},
    {"fw_cfg item without a device", {"-machine", "none", "-fw_cfg", "name=opt/x,string=y"},
     "orvik: -fw_cfg name=opt/x,string=y: fw_cfg device not available\n"},
    {"SMBIOS type out of range", {"-smbios", "type=200"}, "orvik: -smbios type=200: out of range!\n"},
    {"SMBIOS without type or file", {"-smbios", "vendor=x"}, "orvik: -smbios vendor=x: Must specify type= or file=\n"},
    {"global without value", {"-global", "driver=x,property=y"},
     "orvik: -global driver=x,property=y: options 'driver', 'property', and 'value' are required\n"},
};

// Runs each case without the queued SIGTERM, so the engine has to stop by itself; one that kept
// running would hold the test in drain().
TEST(EngineCommandLine, FailuresPrintOneMessageAndExitWithStatusOne)
{
    for (const FailureCase &c : kFailures) {
        // Names the case in any failure below, since all of them share the same checks.
        SCOPED_TRACE(c.name);
        Outcome o = run_engine(c.args);
        EXPECT_EQ(o.status, 1);
        if (c.err) {
            EXPECT_EQ(o.err, c.err);
        } else {
            // Exactly one newline means one message and no follow-up errors.
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        }
        // Errors belong on standard error alone, even when the hints that follow them span several
        // lines.
        EXPECT_EQ(o.out, "");
    }
}

// Sixteen ROMs are the limit: rom0.bin to rom15.bin are taken and rom16.bin, the seventeenth, is
// the one named. None of the files is created here, so the count is refused before a missing file
// is reported.
TEST(EngineCommandLine, SeventeenthOptionRomIsRefused)
{
    std::vector<std::string> args;
    for (int i = 0; i < 17; i++) {
        args.push_back("-option-rom");
        args.push_back("rom" + std::to_string(i) + ".bin");
    }
    Outcome o = run_engine(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "orvik: -option-rom rom16.bin: too many option ROMs\n");
}

TEST(EngineCommandLine, HelpAndListsExitWithStatusZero)
{
    Outcome version = run_engine({"-version"});
    EXPECT_EQ(version.status, 0);
    // rfind() with position 0 can match only at the start, so this is a prefix test; text may
    // follow it.
    EXPECT_EQ(version.out.rfind("YAVO emulator version 11.1.1\n", 0), 0u);

    Outcome machines = run_engine({"-machine", "help"});
    EXPECT_EQ(machines.status, 0);
    EXPECT_EQ(machines.out.rfind("Supported machines are:\n", 0), 0u);
    // The newline on both sides makes this a whole line of the list, with the column padding
    // included.
    EXPECT_NE(machines.out.find("\nnone                 empty machine\n"), std::string::npos) << machines.out;

    Outcome accels = run_engine({"--accel", "help"});
    EXPECT_EQ(accels.status, 0);
    EXPECT_EQ(accels.out.rfind("Accelerators supported in YAVO binary:\n", 0), 0u);
    // The ytest accelerator can be selected, as HumanMonitorRunStateCommands does, but the help
    // does not list it.
    EXPECT_EQ(accels.out.find("ytest"), std::string::npos);

    Outcome help = run_engine({"-h"});
    EXPECT_EQ(help.status, 0);
    // Section titles are searched for rather than the full text compared, so options can be added
    // without changing this test.
    for (const char *section : {"Standard options:", "Block device options:", "Display options:",
                                "i386 target only:", "Debug/Expert options:", "Generic object creation:"}) {
        EXPECT_NE(help.out.find(section), std::string::npos) << section;
    }
    EXPECT_EQ(help.out.find("\n-g "), std::string::npos);  // not on this target

    Outcome devices = run_engine({"-machine", "none", "-device", "help"});
    EXPECT_EQ(devices.status, 0);
    EXPECT_NE(devices.out.find("name \"loader\""), std::string::npos) << devices.out;
}

// The queued SIGTERM is taken after start-up, so status 0 with nothing on standard error covers
// both the start and the shutdown. Death by the signal itself would give 143.
TEST(EngineStart, EmptyMachineStartsAndShutsDownInOrder)
{
    Outcome o = run_engine({"-machine", "none", "-m", "64", "-nodefaults", "-S"}, true);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

// Options are accepted with one or two dashes, mixed here on one command line. The failure table
// shows that an unknown one is repeated as it was typed.
TEST(EngineStart, NoUserConfigAnywhereAndDoubleDashes)
{
    Outcome o = run_engine({"--machine", "none", "-S", "-nodefaults", "-no-user-config"}, true);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

// Many options in one run: each must be accepted next to the others and none may print anything.
// The effects of the values are not examined here.
TEST(EngineStart, OptionsThatRecordValuesStart)
{
    Outcome o = run_engine({"-machine", "none", "-S", "-rtc", "base=2006-06-17,clock=vm", "-name", "guest=g1",
                            "-action", "panic=pause", "-no-reboot", "-watchdog-action", "pause",
                            "-msg", "timestamp=off", "-uuid",
                            "12345678-1234-1234-1234-123456789abc", "-k", "de", "-display", "none", "-L", "/usr/share",
                            "-monitor", "none", "-nic", "none", "-serial", "none", "-parallel", "none"},
                           true);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

// An accelerator that cannot be used is fatal when it is the only one, as the "unknown
// accelerator" case shows. With another -accel after it, the same message is followed by a notice
// and the engine starts.
TEST(EngineStart, FailedAcceleratorFallsBack)
{
    Outcome o = run_engine({"-machine", "none", "-accel", "kvm", "-accel", "tcg", "-S"}, true);
    EXPECT_EQ(o.err, "orvik: invalid accelerator kvm\norvik: falling back to tcg\n");
    EXPECT_EQ(o.status, 0);
}

// The file supplies the machine type and memory size that other tests give as options. A second
// file with a setting but no section header must be refused.
TEST(EngineStart, ReadconfigSectionsApply)
{
    const std::string file = resource_dir() + "/engine.conf";
    {
        // The inner block closes the stream, so the text is on disk before the engine opens the
        // file.
        std::ofstream f(file);
        f << "# a machine from a file\n[machine]\n  type = \"none\"\n\n[memory]\nsize = \"32\"\n";
    }
    Outcome ok = run_engine({"-readconfig", file, "-S"}, true);
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(ok.status, 0);

    {
        // Opening the same path again truncates it, so nothing of the valid configuration remains.
        std::ofstream f(file);
        f << "size = \"32\"\n";
    }
    Outcome bad = run_engine({"-readconfig", file}, false);
    EXPECT_EQ(bad.status, 1);
    // Only the core of the message is looked for; the rest of the wording is left open.
    EXPECT_NE(bad.err.find("no group defined"), std::string::npos) << bad.err;
}

// One raw image is opened twice, plainly and in snapshot mode, and a path that does not exist must
// fail with the system's reason in the message.
TEST(EngineStart, DrivesOpenTheirImages)
{
    const std::string image = resource_dir() + "/disk.raw";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // 64 KiB image before the engine runs.
    std::ofstream(image, std::ios::binary) << std::string(65536, '\0');
    Outcome ok = run_engine({"-machine", "none", "-nodefaults", "-S", "-drive",
                             "if=none,id=d0,file=" + image + ",format=raw", "-blockdev",
                             "driver=null-co,node-name=n0"},
                            true);
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(ok.status, 0);

    // Snapshot mode: the drives write to temporary overlays.
    Outcome snap = run_engine({"-machine", "none", "-nodefaults", "-S", "-snapshot", "-drive",
                               "if=none,id=d0,file=" + image + ",format=raw"},
                              true);
    EXPECT_EQ(snap.err, "");
    EXPECT_EQ(snap.status, 0);

    // Nothing creates this file. The run is made without SIGTERM because the failed open has to
    // end it.
    const std::string missing = resource_dir() + "/missing.raw";
    Outcome bad = run_engine({"-machine", "none", "-drive", "if=none,id=d0,file=" + missing + ",format=raw"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "orvik: -drive if=none,id=d0,file=" + missing + ",format=raw: Could not open '" + missing +
                           "': No such file or directory\n");
}

// The machine protocol on the standard streams: run states, events, quit.
TEST(EngineStart, MachineProtocolOnStdio)
{
    // The whole session is written before the engine starts, and the commands are answered in this
    // order. The closing quit ends the run, so no signal is needed.
    const std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"query-status\"}\n"
        "{\"execute\": \"cont\"}\n"
        "{\"execute\": \"query-status\"}\n"
        "{\"execute\": \"stop\"}\n"
        "{\"execute\": \"query-status\"}\n"
        "{\"execute\": \"system_powerdown\"}\n"
        "{\"execute\": \"quit\"}\n";
    Outcome o = run_engine({"-machine", "none", "-m", "64", "-nodefaults", "-ymp", "stdio", "-S"}, false, input);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < o.out.size()) {
        size_t end = o.out.find('\n', pos);
        // On a last line without a newline, end is npos and the length is far too large; substr()
        // cuts it to what is left.
        std::string line = o.out.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // the monitor ends its lines with CR LF
        }
        // Events carry a time stamp: keep what follows it.
        size_t ev = line.find("\"event\"");
        // From {"timestamp": ..., "event": "STOP"} this keeps "event": "STOP"}, with the closing
        // brace but without the opening one, which is why the expected event lines look
        // unbalanced.
        lines.push_back(ev == std::string::npos ? line : line.substr(ev));
        pos = end == std::string::npos ? o.out.size() : end + 1;
    }
    // The order of events and replies is part of the check: RESUME and STOP come before the reply
    // to their command, POWERDOWN and SHUTDOWN after it. The state is "prelaunch" until the first
    // cont and "paused" after a later stop.
    const std::vector<std::string> expected = {
        "{\"return\": {}}",
        "{\"return\": {\"status\": \"prelaunch\", \"running\": false}}",
        "\"event\": \"RESUME\"}",
        "{\"return\": {}}",
        "{\"return\": {\"status\": \"running\", \"running\": true}}",
        "\"event\": \"STOP\"}",
        "{\"return\": {}}",
        "{\"return\": {\"status\": \"paused\", \"running\": false}}",
        "{\"return\": {}}",
        "\"event\": \"POWERDOWN\"}",
        "{\"return\": {}}",
        "\"event\": \"SHUTDOWN\", \"data\": {\"guest\": false, \"reason\": \"host-ymp-quit\"}}",
    };
    // Must stop the test when there is no output, since lines[0] and begin() + 1 below need at
    // least one line.
    ASSERT_FALSE(lines.empty());
    // The greeting is checked by its start only and then left out of the comparison.
    EXPECT_EQ(lines[0].rfind("{\"YMP\": ", 0), 0u) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected) << o.out;
}

// A file put into RAM by the loader device comes back byte for byte.
TEST(EngineStart, LoaderFileAndPmemsave)
{
    const std::string blob = resource_dir() + "/blob.bin";
    const std::string back = resource_dir() + "/back.bin";
    std::string content;
    for (int i = 0; i < 5000; i++) {
        // Multiplying by 31 runs through all 256 byte values before repeating, starting 7, 38, 69.
        // The data therefore contains zeros, carriage returns and newlines, which a text
        // conversion or an early stop on the way would damage.
        content.push_back((char)(i * 31 + 7));
    }
    std::ofstream(blob, std::ios::binary) << content;
    // The value 4096 is the loader's addr=0x1000 and the size is that of the file, so exactly the
    // loaded range is written back. The 5000 bytes end at 0x2387, across a page boundary.
    const std::string input = "{\"execute\": \"ymp_capabilities\"}\n"
                              "{\"execute\": \"pmemsave\", \"arguments\": {\"val\": 4096, \"size\": 5000, "
                              "\"filename\": \"" + back + "\"}}\n"
                              "{\"execute\": \"quit\"}\n";
    Outcome o = run_engine({"-machine", "none", "-m", "64", "-nodefaults", "-device",
                            "loader,file=" + blob + ",addr=0x1000", "-ymp", "stdio", "-S"},
                           false, input);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // run_engine() has waited for the engine to exit, so the saved file is complete by now.
    std::ifstream f(back, std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, content);
}

// The replies of a protocol session on standard output: the greeting and the
// events are left out, line ends are plain.
std::vector<std::string> replies(const std::string &out)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // The last line may lack a newline; it is then taken up to the end of the text.
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Moving on before the filter below lets its continue skip a line without repeating that
        // line forever.
        pos = end == std::string::npos ? out.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Any line containing the quoted word "event" is dropped, so a command whose reply
        // includes it cannot be tested through this helper.
        if (line.empty() || line.rfind("{\"YMP\": ", 0) == 0 || line.find("\"event\"") != std::string::npos) {
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

// Wraps a human-monitor command line in a protocol command. The line is inserted without escaping,
// so it must not contain quotes or backslashes, and the caller adds the newline.
std::string hmp(const std::string &line)
{
    return "{\"execute\": \"human-monitor-command\", \"arguments\": {\"command-line\": \"" + line + "\"}}";
}

// -uuid is the machine's UUID for both monitors.
TEST(EngineStart, UuidOptionIsTheMachineUuid)
{
    const std::string input = "{\"execute\": \"ymp_capabilities\"}\n"
                              "{\"execute\": \"query-uuid\"}\n" +
                              hmp("info uuid") + "\n{\"execute\": \"quit\"}\n";
    // The UUID is given in upper case on purpose: both monitors must return it in lower case.
    Outcome o = run_engine({"-machine", "none", "-nodefaults", "-uuid", "6A9E7E3C-1D1F-4C4B-9B7E-0D3C2A1B0F9E", "-ymp",
                            "stdio", "-S"},
                           false, input);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // The human monitor's answer arrives as a JSON string, so its line end appears as the
    // characters \r\n written out, hence the doubled backslashes.
    const std::vector<std::string> expected = {
        "{\"return\": {}}",
        "{\"return\": {\"UUID\": \"6a9e7e3c-1d1f-4c4b-9b7e-0d3c2a1b0f9e\"}}",
        "{\"return\": \"6a9e7e3c-1d1f-4c4b-9b7e-0d3c2a1b0f9e\\r\\n\"}",
        "{\"return\": {}}",
    };
    EXPECT_EQ(replies(o.out), expected) << o.out;
}

// Human-monitor commands of start-up and run state, each through
// human-monitor-command, with the accelerator that has the setting and one
// that has not.
TEST(EngineStart, HumanMonitorRunStateCommands)
{
    // A command and its answer, with the answer in the escaped form it has inside the JSON reply.
    // An empty string means the command prints nothing.
    struct Case {
        const char *line;
        const char *reply;  // the text the human monitor returns
    };
    // All the lines run in one session, so order counts. The device_add of l0 is refused and the
    // device_del after it confirms that no such device was left behind; the final stop must leave
    // the state that the second command reported.
    const Case tcg[] = {
        {"info tpm", "TPM device not supported\\r\\n"},
        {"info status", "VM status: paused (prelaunch)\\r\\n"},
        {"watchdog_action PAUSE", ""},
        {"watchdog_action inject-nmi", ""},
        {"watchdog_action bogus", "Error: invalid parameter value: bogus\\r\\n"},
        {"one-insn-per-tb", ""},
        {"one-insn-per-tb off", ""},
        {"one-insn-per-tb maybe", "unexpected option maybe\\r\\n"},
        {"device_del nosuch", "Error: Device 'nosuch' not found\\r\\n"},
        {"info ytree", "bus: main-system-bus\\r\\n  type System\\r\\n"},
        {"info ytree -b", "bus: main-system-bus\\r\\n  type System\\r\\n"},
        {"device_add", "Error: Parameter 'driver' is missing\\r\\n"},
        {"device_add nosuch", "Error: 'nosuch' is not a valid device model name\\r\\n"},
        {"device_add loader,id=l0,data=0x55,data-len=1,addr=0x2000",
         "Error: Device 'loader' can not be hotplugged on this machine\\r\\n"},
        {"device_del l0", "Error: Device 'l0' not found\\r\\n"},
        {"set_vcpu_dirty_limit -5", "Error: invalid dirty page limit -5\\r\\n"},
        {"set_vcpu_dirty_limit 100 0",
         "Error: dirty page limit feature requires KVM with accelerator property 'dirty-ring-size' set'\\r\\n"},
        {"cancel_vcpu_dirty_limit", "[Please use 'info vcpu_dirty_limit' to query dirty limit for virtual CPU]\\r\\n"},
        {"info vcpu_dirty_limit", "Dirty page limit not enabled!\\r\\n"},
        // Stopping a machine that never ran leaves it where it is.
        {"stop", ""},
        {"info status", "VM status: paused (prelaunch)\\r\\n"},
    };
    // The same setting that tcg accepts silently is refused here, with a message and not a
    // protocol error.
    const Case ytest[] = {
        {"one-insn-per-tb on", "This accelerator does not support setting one-insn-per-tb\\r\\n"},
    };
    // The tables differ in length and are reached through a pointer, so each carries its own
    // count.
    const struct {
        const char *accel;
        const Case *cases;
        size_t n;
    } runs[] = {{"tcg", tcg, sizeof(tcg) / sizeof(tcg[0])}, {"ytest", ytest, sizeof(ytest) / sizeof(ytest[0])}};
    // Each accelerator gets a fresh engine. The input and the expected replies are built side by
    // side, one reply per command, so a missing or extra answer shifts the comparison and shows
    // up.
    for (const auto &run : runs) {
        std::string input = "{\"execute\": \"ymp_capabilities\"}\n";
        // The reply to ymp_capabilities, which opens the session before the first case.
        std::vector<std::string> expected = {"{\"return\": {}}"};
        for (size_t i = 0; i < run.n; i++) {
            input += hmp(run.cases[i].line) + "\n";
            expected.push_back(std::string("{\"return\": \"") + run.cases[i].reply + "\"}");
        }
        input += "{\"execute\": \"quit\"}\n";
        // The reply to quit, the last command.
        expected.push_back("{\"return\": {}}");
        Outcome o = run_engine({"-machine", "none", "-nodefaults", "-accel", run.accel, "-ymp", "stdio", "-S"}, false,
                               input);
        EXPECT_EQ(o.status, 0) << run.accel;
        EXPECT_EQ(o.err, "") << run.accel;
        EXPECT_EQ(replies(o.out), expected) << run.accel << "\n" << o.out;
    }
}

// "info ydm" lists the device classes by category; device_add asked for
// help lists a type's properties.
TEST(EngineStart, HumanMonitorDeviceModelList)
{
    // Both requests go through the human monitor, so each listing comes back as one long JSON
    // string on a single line.
    const std::string input = "{\"execute\": \"ymp_capabilities\"}\n" + hmp("info ydm") + "\n" +
                              hmp("device_add loader,help=on") + "\n{\"execute\": \"quit\"}\n";
    Outcome o = run_engine({"-machine", "none", "-nodefaults", "-ymp", "stdio", "-S"}, false, input);
    EXPECT_EQ(o.status, 0);
    std::vector<std::string> got = replies(o.out);
    // Four replies: ymp_capabilities, the device list, the property help and quit. The indexes
    // below depend on that count, so a mismatch has to stop the test here.
    ASSERT_EQ(got.size(), 4u) << o.out;
    // A help request lists the properties of the type on the monitor.
    EXPECT_EQ(got[2].rfind("{\"return\": \"loader options:\\r\\n  addr=<uint64>", 0), 0u) << got[2];
    // Both loaders are listed among the misc devices, whatever else is there.
    size_t misc = got[1].find("Misc devices:\\r\\n");
    ASSERT_NE(misc, std::string::npos) << got[1];
    // A blank line ends a category, which in escaped text is two line ends in a row.
    size_t misc_end = got[1].find("\\r\\n\\r\\n", misc);
    // Adding 4 keeps the line end of the category's last entry, which takes four characters when
    // escaped, so that the searches below can match that entry too. Limiting the text to one
    // category proves that the loaders are listed under it and not elsewhere.
    std::string misc_list = got[1].substr(misc, misc_end + 4 - misc);
    // Quotes within the reply are escaped as well, so the text searched for contains a backslash
    // before each of them.
    EXPECT_NE(misc_list.find("name \\\"guest-loader\\\", desc \\\"Guest Loader\\\"\\r\\n"), std::string::npos) << got[1];
    EXPECT_NE(misc_list.find("name \\\"loader\\\", desc \\\"Generic Loader\\\"\\r\\n"), std::string::npos) << got[1];
    EXPECT_NE(got[1].find("CPU devices:\\r\\n"), std::string::npos);
}

// The argument vector the front end builds for a PC preset parses; what
// stops it is the firmware image it names, which the test does not make.
TEST(EngineStart, FrontEndPresetArgumentsParse)
{
    // The expected failure is the first of the two missing images, the pflash drive. Since its
    // message is the only output on standard error, none of the other options, including those
    // after it, was rejected first. The run needs no signal because the failed open ends it.
    Outcome o = run_engine({"-machine", "pc-q35-11.1,vmport=off", "-accel", "whpx", "-cpu", "max", "-m", "4096",
                            "-smp", "2", "-nodefaults", "-boot", "order=cd,menu=on", "-global",
                            "ide-device.win2k-install-hack=on", "-icount", "shift=5,align=off,sleep=on", "-vga",
                            "none", "-device", "VGA,addr=0x2", "-device", "yavo-xhci,id=usb", "-device",
                            "usb-tablet,bus=usb.0", "-netdev", "user,id=net0", "-device",
                            "e1000,netdev=net0,mac=52:54:00:12:34:56", "-serial", "file:/tmp/serial.log",
                            "-audiodev", "dsound,id=audio0,in.voices=0", "-device", "intel-hda", "-device",
                            "hda-output,audiodev=audio0", "-drive",
                            "if=pflash,format=raw,readonly=on,file=/tmp/code.fd", "-drive",
                            "if=none,id=drive-disk0,file=/tmp/d.qcow2,format=qcow2,readonly=off", "-device",
                            "ide-hd,bus=ide.0,unit=0,drive=drive-disk0,id=disk0", "-nic", "none", "-S", "-ymp",
                            "stdio"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "orvik: -drive if=pflash,format=raw,readonly=on,file=/tmp/code.fd: Could not open "
                     "'/tmp/code.fd': No such file or directory\n");
}

}  // namespace

// -preconfig holds machine creation back until x-exit-preconfig; until then
// only the commands allowed before it answer, and the exit runs once.
TEST(EngineStart, PreconfigWaitsForExitPreconfig)
{
    // The stop and the first query-status come before the machine exists, the second query-status
    // after it. The repeated x-exit-preconfig tests that the step cannot be taken twice, and
    // add_client is sent once the machine has been created.
    const std::string input =
        "{\"execute\": \"ymp_capabilities\"}\n"
        "{\"execute\": \"stop\"}\n"
        "{\"execute\": \"query-status\"}\n"
        "{\"execute\": \"x-exit-preconfig\"}\n"
        "{\"execute\": \"query-status\"}\n"
        "{\"execute\": \"x-exit-preconfig\"}\n"
        "{\"execute\": \"add_client\", \"arguments\": {\"protocol\": \"c0\", \"fdname\": \"none\"}}\n"
        "{\"execute\": \"quit\"}\n";
    int status = -1;
    // This test uses the shared helpers of engine_test_util.h instead of run_engine() and
    // replies(); the exit status comes back through the pointer.
    std::string out =
        engine_run_batch({"-machine", "none", "-m", "64", "-nodefaults", "-ymp", "stdio", "-S", "-preconfig"},
                         input, &status);
    EXPECT_EQ(status, 0);
    // Refused commands give errors without ending the session, so there is one reply per command.
    // The status is "prelaunch" both times because -S keeps the new machine from running. The last
    // error is about the descriptor name, which shows that add_client itself was allowed to run.
    const std::vector<std::string> expected = {
        "{\"return\": {}}",
        "{\"error\": {\"class\": \"GenericError\", \"desc\": \"The command 'stop' is permitted only after "
        "machine initialization has completed\"}}",
        "{\"return\": {\"status\": \"prelaunch\", \"running\": false}}",
        "{\"return\": {}}",
        "{\"return\": {\"status\": \"prelaunch\", \"running\": false}}",
        "{\"error\": {\"class\": \"GenericError\", \"desc\": \"The command is permitted only before machine "
        "initialization\"}}",
        "{\"error\": {\"class\": \"GenericError\", \"desc\": \"File descriptor named 'none' has not been "
        "found\"}}",
        "{\"return\": {}}",
    };
    EXPECT_EQ(engine_responses(out), expected) << out;
}
