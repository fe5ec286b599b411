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

#include "gdbstub/gdb_test_util.h"
#include "system/engine_test_util.h"

namespace {

constexpr unsigned kLoadAddr = 0x100000;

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
        engine.negotiate();
        EXPECT_EQ(engine.request(R"({"execute": "query-status"})"),
                  R"({"return": {"status": "prelaunch", "running": false}})");

        int st = -1;
        std::string out = run_collect(gdb_batch_words("127.0.0.1:" + std::to_string(port_), cmds), &st);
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
                                   "maint packet qyavo.sstep",
                                   "maint packet Qyavo.sstep=2",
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
    // Stepping flags follow the accelerator: the test accelerator has no
    // stepping with interrupts held back.
    EXPECT_NE(out.find("received: \"0x1\""), std::string::npos) << out;
    EXPECT_NE(out.find("received: \"E22\""), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;
    // The engine itself holds what gdb wrote.
    EXPECT_EQ(after, R"({"return": {}})");
    std::ifstream f(saved, std::ios::binary);
    std::string word((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(word, std::string("\xef\xbe\xad\xde", 4));
    std::filesystem::remove_all(tmpl);
}

// Long-mode page tables for a loader at 0x200000: virtual 0x400000000000
// maps the first 2 MiB of guest memory with one large page.
std::string page_table_file(const std::string &dir)
{
    std::string tables(3 * 4096, '\0');
    auto entry = [&](size_t off, uint64_t v) {
        for (int i = 0; i < 8; i++) {
            tables[off + i] = (char)(v >> (8 * i));
        }
    };
    entry(128 * 8, 0x201003);   // PML4[128]
    entry(4096, 0x202003);      // PDPT[0]
    entry(2 * 4096, 0x83);      // PD[0]: 2 MiB page at 0
    std::string path = dir + "/tables.bin";
    std::ofstream(path, std::ios::binary) << tables;
    return path;
}

TEST_F(GdbEngineTest, ReadsVirtualMemoryThroughTheGuestPageTables)
{
    char tmpl[] = "/tmp/gdb-tables-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string tables = page_table_file(tmpl);
    std::string out = with_gdb({"-device", "loader,file=" + tables + ",addr=2097152"},
                               {
                                   // gdb cannot assign to its flag types: the raw
                                   // register packets set CR3, CR4, EFER.LME, CR0.
                                   "maint packet P1d=0000200000000000",
                                   "maint packet P1e=2000000000000000",
                                   "maint packet P20=0001000000000000",
                                   "maint packet P1b=1100008000000000",
                                   "maint flush register-cache",
                                   "p/x $efer",
                                   "x/2xw 0x400000100004",
                                   "x/1xw 0x500000000000",
                                   "detach",
                               });
    // Paging with LME and PAE entered long mode (LMA).
    EXPECT_NE(out.find("= 0x500"), std::string::npos) << out;
    EXPECT_NE(out.find("0x400000100004:\t0x07060504\t0x0b0a0908"), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot access memory at address 0x500000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;
    std::filesystem::remove_all(tmpl);
}

// A "G" packet for the 608-byte register image with a few values set.
std::string write_all_packet()
{
    std::string image(608, '\0');
    auto set = [&](size_t off, uint64_t v, int size) {
        for (int i = 0; i < size; i++) {
            image[off + i] = (char)(v >> (8 * i));
        }
    };
    set(8, 0x1234, 8);        // rbx
    set(128, 0xfff0, 8);      // rip
    set(136, 0x2, 4);         // eflags
    set(188, 0x10, 8);        // cr0
    set(204, 0x200000, 8);    // cr3
    set(228, 0x100, 8);       // efer
    set(236 + 10, 0x3fff, 2); // st0 sign and exponent
    static const char hex[] = "0123456789abcdef";
    std::string pkt = "maint packet G";
    for (unsigned char c : image) {
        pkt += hex[c >> 4];
        pkt += hex[c & 15];
    }
    return pkt;
}

TEST_F(GdbEngineTest, WholeRegisterWriteKeepsEachRegistersPlace)
{
    // Outside 64-bit code the control registers use only four of their
    // eight bytes; the registers after them must still land in place.
    std::string out = with_gdb({}, {write_all_packet(), "maint flush register-cache", "p/x $rbx", "p/x $cr3",
                                    "p/x $efer", "p/x $st0", "detach"});
    EXPECT_NE(out.find("received: \"OK\""), std::string::npos) << out;
    EXPECT_NE(out.find("= 0x1234"), std::string::npos) << out;
    EXPECT_NE(out.find("= 0x200000"), std::string::npos) << out;
    EXPECT_NE(out.find("= 0x100"), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;
}

TEST_F(GdbEngineTest, MonitorStartsAndStopsTheServer)
{
    int port = free_port();
    std::string device = "tcp:127.0.0.1:" + std::to_string(port);
    EngineProcess engine({"-machine", "none", "-m", "64", "-accel", "ytest", "-cpu", "max,apic-id=0", "-S",
                          "-nodefaults", "-ymp", "stdio"});
    engine.negotiate();
    EXPECT_EQ(engine.hmp("gdbserver " + device),
              R"({"return": "Waiting for gdb connection on device ')" + device + R"('\r\n"})");
    int st = -1;
    std::string out = run_collect(gdb_batch_words("127.0.0.1:" + std::to_string(port), {"p/x $rip", "detach"}), &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("= 0xfff0"), std::string::npos) << out;
    EXPECT_NE(out.find("detached"), std::string::npos) << out;
    // A restart on another port moves the server there.
    int port2 = free_port();
    std::string device2 = "tcp:127.0.0.1:" + std::to_string(port2);
    EXPECT_EQ(engine.hmp("gdbserver " + device2),
              R"({"return": "Waiting for gdb connection on device ')" + device2 + R"('\r\n"})");
    out = run_collect(gdb_batch_words("127.0.0.1:" + std::to_string(port2), {"p/x $cs", "detach"}), &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("= 0xf000"), std::string::npos) << out;
    EXPECT_EQ(engine.hmp("gdbserver none"), R"({"return": "Disabled gdbserver\r\n"})");
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(GdbEngineTest, RefusesAMachineWithoutCpu)
{
    EngineProcess engine({"-machine", "none", "-accel", "ytest", "-nodefaults", "-ymp", "stdio"});
    engine.negotiate();
    EXPECT_EQ(engine.hmp("gdbserver"),
              R"({"return": "gdbstub: meaningless to attach gdb to a machine without any CPU.\r\n"})");
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(GdbEngineTest, StartupRefusesAMachineWithoutCpu)
{
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr);
    char tmpl[] = "/tmp/gdb-nocpu-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    int st = -1;
    std::string out = run_collect({exe, "__engine", "--resource-dir", tmpl, "--", "-machine", "none", "-accel",
                                   "ytest", "-nodefaults", "-S", "-gdb", "tcp:127.0.0.1:0"},
                                  &st);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(out, "orvik: -gdb tcp:127.0.0.1:0: gdbstub: meaningless to attach gdb to a machine without any CPU.\n");
    std::filesystem::remove_all(tmpl);
}

}  // namespace

namespace {

// A debugger waiting in "continue" learns that the engine ended, and how.
TEST_F(GdbEngineTest, DebuggerLearnsTheExitStatus)
{
    port_ = free_port();
    EngineProcess engine({"-machine", "none", "-m", "64", "-accel", "ytest", "-cpu", "max,apic-id=0", "-S",
                          "-nodefaults", "-gdb", "tcp:127.0.0.1:" + std::to_string(port_), "-ymp", "stdio"});
    engine.negotiate();

    int out = -1;
    pid_t gdb = spawn_collecting(gdb_batch_words("127.0.0.1:" + std::to_string(port_), {"continue"}), &out);
    // The debugger's continue resumes the machine: wait for that event,
    // then end the engine while the debugger waits for a stop.
    ASSERT_FALSE(engine.event("RESUME").empty()) << "the engine ended before the debugger resumed it";
    EXPECT_EQ(engine.quit(), 0);
    int st = -1;
    std::string text = collect(gdb, out, &st);
    EXPECT_EQ(st, 0) << text;
    EXPECT_NE(text.find("exited normally"), std::string::npos) << text;
}

}  // namespace
