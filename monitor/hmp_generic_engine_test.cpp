// The human monitor's generic commands (expression printing, memory and
// port inspection, CPU selection, logging and the rest) through the
// machine protocol's human-monitor-command, on a paused machine with one
// vCPU and a known pattern loaded into its RAM.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "system/engine_test_util.h"

namespace {

// Where the pattern lies in guest-physical memory.
constexpr unsigned kPatternAddr = 0x100000;

// 32 bytes: printable text with a newline, then values of every size.
const unsigned char kPattern[32] = {
    'O', 'r', 'v', 'i', 'k', '\n', 0x01, 0x02,       //
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  //
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,  //
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
};

// Runs tables of human-monitor lines against a paused engine and compares the exact text each one
// returns. SetUp writes the pattern to a file, and run() has a loader device place it in guest
// RAM, where the dump, checksum and save tests read it back. expect_outputs() feeds a whole table
// to one engine, so display formats, the selected CPU and profiling state carry over from one case
// to the next. The order of the cases is part of what they check. Tests whose text varies call
// run() directly and match fragments.
class EngineHumanMonitorGeneric : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-hmpgen-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        pattern_ = path("pattern.bin");
        ASSERT_TRUE(g_file_set_contents(pattern_.c_str(), (const char *)kPattern, sizeof(kPattern), nullptr));
    }
    void TearDown() override
    {
        // rmdir() removes only an empty directory, so the files go first. The loop is not
        // recursive, which is enough as long as tests put plain files directly in the scratch
        // directory.
        GDir *d = g_dir_open(dir_, 0, nullptr);
        if (d) {
            const char *name;
            while ((name = g_dir_read_name(d))) {
                remove(path(name).c_str());
            }
            g_dir_close(d);
        }
        rmdir(dir_);
        g_free(dir_);
    }

    // Only builds the name and creates nothing. Tests rely on this when they pass "nodir/..." to
    // get a path whose parent directory does not exist.
    std::string path(const std::string &name) const { return std::string(dir_) + "/" + name; }

    // Runs the paused engine (with its vCPU unless WITH_CPU is false) with
    // the human-monitor LINES (then quit); the responses to them, in order.
    std::vector<std::string> run(const std::vector<std::string> &lines, bool with_cpu = true)
    {
        std::string input = "{\"execute\": \"ymp_capabilities\"}\n";
        for (const std::string &l : lines) {
            input += engine_hmp_request(l) + "\n";
        }
        input += "{\"execute\": \"quit\"}\n";
        int status = -1;
        char addr[32];
        // The "#" flag adds the 0x prefix, giving "0x100000"; without it the digits would read as
        // decimal 100000.
        snprintf(addr, sizeof(addr), "%#x", kPatternAddr);
        // The 64 MiB of RAM end at 0x4000000, a limit the memory dump test depends on.
        std::vector<std::string> args = {"-machine", "none", "-m", "64", "-nodefaults", "-S",
                                         "-device", "loader,file=" + pattern_ + ",addr=" + addr};
        if (with_cpu) {
            args.insert(args.end(), {"-cpu", "max,apic-id=0"});
        }
        args.insert(args.end(), {"-ymp", "stdio"});
        std::string out = engine_run_batch(args, input, &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> got = engine_responses(out);
        EXPECT_EQ(got.size(), lines.size() + 2) << out;
        // Keeps one entry per line even after a failure, so that expect_outputs() and the fixed
        // indexes in the tests stay within bounds.
        if (got.size() != lines.size() + 2) {
            return std::vector<std::string>(lines.size());
        }
        return std::vector<std::string>(got.begin() + 1, got.end() - 1);
    }

    // The JSON answer carrying TEXT (CR LF line ends written as "\n").
    static std::string ret(const std::string &text) { return engine_hmp_answer(text); }

    struct Case {
        std::string line;
        std::string output;
    };

    // Runs every case's line in one engine and compares each output.
    void expect_outputs(const std::vector<Case> &cases, bool with_cpu = true)
    {
        // The lines are gathered first because run() starts a new engine on every call; one call
        // per case would lose the remembered state.
        std::vector<std::string> lines;
        for (const Case &c : cases) {
            lines.push_back(c.line);
        }
        std::vector<std::string> got = run(lines, with_cpu);
        for (size_t i = 0; i < cases.size(); i++) {
            EXPECT_EQ(got[i], ret(cases[i].output)) << cases[i].line;
        }
    }

    char *dir_ = nullptr;
    std::string pattern_;
};

// A format given with a slash stays in force for later prints: after print/c 65, a plain print 66
// gives 'B'. Moving a case can therefore change the expected text of the ones after it.
TEST_F(EngineHumanMonitorGeneric, PrintTakesADisplayFormatAndRemembersIt)
{
    // Products bind tighter than sums, so 1+2*3 is 7, but |, ^ and & share one level and go left
    // to right, unlike in C: 0x10 | 1 is 0x11, ^ 3 gives 0x12, & 6 gives 0x2. In (1+2)*3 - ~0 the
    // last term is -1, so 9 + 1 prints as 0xa.
    expect_outputs({
        // Before any format is given the remembered one is hexadecimal.
        {"print 10", "0xa\n"},
        {"print/x 255", "0xff\n"},
        {"print/c 10", "'\\n'\n"},
        {"print/c 65", "'A'\n"},
        {"print 66", "'B'\n"},
        {"p/d 1+2*3", "7\n"},
        {"print -1", "-1\n"},
        {"print/u -1", "18446744073709551615\n"},
        {"print/o 8", "010\n"},
        {"print/x (1+2)*3 - ~0", "0xa\n"},
        {"print 0x10 | 1 ^ 3 & 6", "0x2\n"},
        {"print 'a'", "0x61\n"},
        {"print 7 % 4 + 9 / 2", "0x7\n"},
        {"print 10/0", "division by zero\nTry \"help print\" for more information\n"},
        {"print (1", "')' expected\nTry \"help print\" for more information\n"},
        {"print", "unexpected end of expression\nTry \"help print\" for more information\n"},
        {"print 99999999999999999999", "number too large\nTry \"help print\" for more information\n"},
        {"print 1 2", "print|p: extraneous characters at the end of line\nTry \"help print\" for more information\n"},
        {"print/xq 1", "invalid char in format: 'q'\nTry \"help print\" for more information\n"},
        {"print $nosuchreg", "unknown register\nTry \"help print\" for more information\n"},
    });
}

// Format and size are remembered, but the count is not: a dump without one shows a single value.
// Wider values are read little-endian, so the bytes 4f 72 76 69 6b 0a 01 02 become
// 0x02010a6b6976724f.
TEST_F(EngineHumanMonitorGeneric, MemoryDumpsShowThePattern)
{
    // The dump at 0x3fffffc fails as a whole line: its first word is the last one in RAM, its
    // second starts at 0x4000000. The checksum is 16 bits wide and rotates right by one bit before
    // adding each byte: 0x4f becomes 0x8027, and adding 0x72 gives 0x8099. After eight bytes it is
    // 0x061f, printed as 01567.
    expect_outputs({
        // Physical dumps: 8-digit addresses, 8 bytes a line for bytes.
        {"xp/8xb 0x100000", "00100000: 0x4f 0x72 0x76 0x69 0x6b 0x0a 0x01 0x02\n"},
        {"xp/10xb 0x100000", "00100000: 0x4f 0x72 0x76 0x69 0x6b 0x0a 0x01 0x02\n"
                             "00100008: 0x11 0x22\n"},
        // The remembered format and size: hexadecimal bytes, one value.
        {"xp 0x100008", "00100008: 0x11\n"},
        {"xp/4xg 0x100000", "00100000: 0x02010a6b6976724f 0x8877665544332211\n"
                            "00100010: 0x00000000ffffffff 0x1716151413121110\n"},
        {"xp/3dh 0x100010", "00100010: 65535 65535     0\n"},
        {"xp/2ub 0x100010", "00100010: 255 255\n"},
        {"xp/2ob 0x100000", "00100000: 0117 0162\n"},
        {"xp/6cb 0x100000", "00100000: 'O' 'r' 'v' 'i' 'k' '\\n'\n"},
        // Characters of the remembered byte size, through the first CPU.
        {"x/2c 0x100000", "0000000000100000: 'O' 'r'\n"},
        {"xp/2xw 0x3fffffc", "03fffffc: Cannot access memory\n"},
        {"xp/0x 0x100000", ""},
        // Virtual dumps go through the first CPU (paging is off): 16-digit
        // addresses.
        {"x/2xw 0x100008", "0000000000100008: 0x44332211 0x88776655\n"},
        {"x 0x100010", "0000000000100010: 0xffffffff\n"},
        {"x/2xw 0xfffffffffffffff0", "fffffffffffffff0: Cannot access memory\n"},
        {"xp/i 0x100000", "0x00100000: Asm output not supported on this arch\n"},
        {"sum 0x100000 8", "01567\n"},
        {"sum 0x100000 32", "17410\n"},
        {"sum 0x100000 0", "00000\n"},
        {"sum 0x100000 0x100000000", "'sum' has failed: integer is for 32-bit values\n"
                                     "Try \"help sum\" for more information\n"},
        {"gva2gpa 0x100004", "gpa: 0x100004\n"},
        {"gpa2hva 0xf0000000", "No memory is mapped at address 0xf0000000\n"},
    });
}

// Checks the saved files after the engine has exited. memsave takes a virtual address and pmemsave
// a physical one; with paging off both reach the same pattern.
TEST_F(EngineHumanMonitorGeneric, MemorySavesWriteThePattern)
{
    std::string virt = path("virtual.bin"), phys = path("physical.bin");
    std::vector<std::string> got = run({
        "memsave 0x100008 8 \"" + virt + "\"",
        "pmemsave 0x100000 32 \"" + phys + "\"",
        "pmemsave 0x100000 32 \"" + path("nodir/x.bin") + "\"",
        "gpa2hva 0x100000",
    });
    EXPECT_EQ(got[0], ret(""));
    EXPECT_EQ(got[1], ret(""));
    EXPECT_NE(got[2].find("Error: "), std::string::npos) << got[2];
    // rfind() with position 0 tests for a prefix. The host address after it differs between runs
    // and is left unchecked.
    EXPECT_EQ(got[3].rfind("{\"return\": \"Host virtual address for 0x100000 (", 0), 0u) << got[3];
    gchar *data = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(virt.c_str(), &data, &len, nullptr));
    // Comparing with explicit lengths matters for the full pattern below, which holds zero bytes
    // that would end a C string early.
    EXPECT_EQ(std::string(data, len), std::string((const char *)kPattern + 8, 8));
    g_free(data);
    ASSERT_TRUE(g_file_get_contents(phys.c_str(), &data, &len, nullptr));
    EXPECT_EQ(std::string(data, len), std::string((const char *)kPattern, sizeof(kPattern)));
    g_free(data);
}

TEST_F(EngineHumanMonitorGeneric, PortsAndCpuSelection)
{
    // The sizes b, h and w read 1, 2 and 4 bytes and print as portb, portw and portl, so "l" is no
    // valid size letter. Port numbers are cut to 16 bits: 0x10510 reads port 0x0510. "cpu 1" is a
    // valid number with no CPU behind it, while "cpu -1" is already refused as an argument.
    expect_outputs({
        // Nobody decodes port 0x510 on this machine: all ones.
        {"i/b 0x510", "portb[0x0510] = 0xff\n"},
        {"i/h 0x510", "portw[0x0510] = 0xffff\n"},
        {"i/w 0x510", "portl[0x0510] = 0xffffffff\n"},
        {"i 0x10510", "portl[0x0510] = 0xffffffff\n"},
        // With an index the value comes from the next port.
        {"i/b 0x3d4.14", "portb[0x03d5] = 0xff\n"},
        {"o/b 0x510 1", ""},
        {"o/w 0x510 0x12345678", ""},
        {"i/l 0x510", "invalid char in format: 'l'\nTry \"help i\" for more information\n"},
        {"cpu 0", ""},
        // Registers of the selected CPU as the debugger names them (the
        // CPU is paused at its reset vector).
        {"print/x $rip", "0xfff0\n"},
        {"print $eflags + 1", "0x3\n"},
        {"print $cs", "0xf000\n"},
        {"cpu 1", "invalid CPU index\n"},
        {"cpu -1", "'cpu' has failed: integer is for 32-bit values\nTry \"help cpu\" for more information\n"},
    });
}

TEST_F(EngineHumanMonitorGeneric, MachineAndProfilerCommands)
{
    // The sync-profile cases form a sequence: off at the start, switched on, confirmed, then reset
    // and switched off. The two "change" cases name the same missing device, yet the second
    // reports the bad mode, so the mode is checked before the device is looked up. Dirty rate
    // information is read before any calc_dirty_rate line, while the status is still "unstarted".
    expect_outputs({
        {"closefd nosuch", "Error: File descriptor named 'nosuch' not found\n"},
        {"exit_preconfig", "Error: The command is permitted only before machine initialization\n"},
        {"nmi", "Error: machine does not provide NMIs\n"},
        {"system_wakeup", "Error: wake-up from suspend is not supported by this guest\n"},
        {"dumpdtb " + path("machine.dtb"), "Error: This machine doesn't have an FDT\n"},
        {"boot_set c", "no function defined to set boot device list for this architecture\n"},
        {"change nodrive " + path("medium.iso"),
         "Error: Device 'nodrive' not found\n"},
        {"change nodrive " + path("medium.iso") + " raw nosuchmode",
         "Error: invalid parameter value: nosuchmode\n"},
        {"sync-profile", "sync-profile is off\n"},
        {"sync-profile on", ""},
        {"sync-profile", "sync-profile is on\n"},
        {"sync-profile reset", ""},
        {"sync-profile off", ""},
        {"sync-profile bogus", "Error: invalid parameter 'bogus', expecting 'on', 'off', or 'reset'\n"},
        // A temporary monitor has no line editor and so no history.
        {"info history", ""},
        {"info dirty_rate", "Status: unstarted\nStart Time: 0 (ms)\nSample Pages: 0 (per GB)\nPeriod: 0 (sec)\n"
                            "Mode: page-sampling\nDirty rate: (not ready)\n"},
        {"calc_dirty_rate 0", "Incorrect period length specified!\n"},
        {"calc_dirty_rate -r -b 1", "Either dirty ring or dirty bitmap can be specified!\n"},
        {"calc_dirty_rate -r 1", "Error: mode dirty-ring is not enabled, use other method instead.\n"},
        // The s390x commands are in the tables, but not for this target.
        {"dump-skeys " + path("keys"), "Command 'dump-skeys' not available until machine initialization has "
                                       "completed.\n"},
        {"migration_mode 1", "Command 'migration_mode' not available until machine initialization has completed.\n"},
        {"info skeys 0", "Command 'info skeys' not available until machine initialization has completed.\n"},
        {"info cmma 0 1", "Command 'info cmma' not available until machine initialization has completed.\n"},
        {"help dump-skeys", "unknown command: 'dump-skeys'\n"},
        {"help info cmma", "unknown command: 'info cmma'\n"},
        {"help sync-profile", "sync-profile [on|off|reset] -- enable, disable or reset synchronization profiling. "
                              "With no arguments, prints whether profiling is on or off.\n"},
    });
}

TEST_F(EngineHumanMonitorGeneric, TextsAndLogging)
{
    std::string log = path("engine.log");
    // Logging is switched on before the log file is named and off again before the last line tries
    // a path in a directory that does not exist.
    std::vector<std::string> got = run({
        "info jit",
        "info accel",
        "info sync-profile -m 5",
        "log nosuchitem",
        "log int",
        "logfile " + log,
        "log none",
        "logfile " + path("nodir/engine.log"),
    });
    EXPECT_NE(got[0].find("TB count"), std::string::npos) << got[0];
    EXPECT_EQ(got[1].rfind("{\"return\": \"", 0), 0u) << got[1];
    // The description of the accelerator is left open; the test only rules out the two replies
    // that would mean the command did not run.
    EXPECT_EQ(got[1].find("unknown command"), std::string::npos) << got[1];
    EXPECT_EQ(got[1].find("not available"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("Wait Time (s)"), std::string::npos) << got[2];
    // An item text that names no item: the help, nothing changed.
    EXPECT_EQ(got[3].rfind("{\"return\": \"Log items (comma separated):\\r\\nnone            remove all logs\\r\\n", 0),
              0u) << got[3];
    // Together with the prefix check above, this pins the start and end of the help and leaves the
    // list of items between them free to change.
    EXPECT_NE(got[3].find("trace:PATTERN   enable trace events\\r\\n\\r\\nUse \\\"log trace:help\\\" to get a list "
                          "of trace events.\\r\\n\\r\\n\"}"),
              std::string::npos) << got[3];
    EXPECT_EQ(got[4], ret(""));
    EXPECT_EQ(got[5], ret(""));
    EXPECT_EQ(got[6], ret(""));
    // An empty answer would mean success; the wording of the failure is not fixed here.
    EXPECT_NE(got[7], ret("")) << got[7];
    EXPECT_TRUE(g_file_test(log.c_str(), G_FILE_TEST_EXISTS));
}

// The loader still fills RAM without a vCPU, so physical byte dumps and sum work as before.
// Virtual addresses and registers need a CPU, and so does xp/i, although its address is physical.
TEST_F(EngineHumanMonitorGeneric, WithoutCpuOnlyPhysicalMemoryIsShown)
{
    expect_outputs(
        {
            {"xp/2xb 0x100000", "00100000: 0x4f 0x72\n"},
            {"x/2xb 0x100000", "Can not dump without CPU\n"},
            {"xp/i 0x100000", "Can not dump without CPU\n"},
            {"gva2gpa 0", "No cpu\n"},
            {"memsave 0x100000 8 \"" + path("virtual.bin") + "\"", "No CPU available\n"},
            {"cpu 0", "invalid CPU index\n"},
            {"print $rip", "unknown register\nTry \"help print\" for more information\n"},
            {"sum 0x100000 8", "01567\n"},
        },
        false);
}

}  // namespace
