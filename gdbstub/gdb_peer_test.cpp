// The stub against Debian's gdb: a paused x86-64 vCPU with known register
// values and a pattern in guest RAM, the stub on a UNIX socket, and gdb in
// batch mode reading the target description, registers and memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chardev/char.h"
#include "gdbstub/gdb_test_util.h"
#include "gdbstub/gdbstub-internal.h"
#include "gdbstub/gdbstub-regs.h"
#include "hw/core/cpu.h"
#include "hw/core/test-machine-tree.h"
#include "hw/core/ydev.h"
#include "monitor/monitor.h"
#include "system/memory.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "yom/object.h"

namespace {

// Runs a real gdb as a child process against the stub inside this same process, with one x86-64
// vCPU and a small RAM region as the guest. SetUp builds the machine state and puts the stub on a
// socket; the helper starts gdb and must keep turning the main loop until it exits, since stub and
// test share one thread. The test then compares gdb's printed text with the planted values, and
// guest memory and registers with what gdb wrote.
constexpr uint64_t kRamBase = 0x100000;
const char kPattern[] = "ORVIK-GDB-PATTERN";

class GdbPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (system("command -v gdb >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "gdb is not installed";
        }
        module_call_init(MODULE_INIT_YOM);
        // These guards matter because the lock, the main loop and the system memory are
        // process-wide and can be there already when a fixture is set up.
        if (!bql_locked()) {
            bql_lock();
        }
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        monitor_init_globals();
        test_machine_tree();
        if (!get_system_memory()) {
            machine_memory_init();
        }
        ram_ = new MemoryRegion();
        ASSERT_TRUE(memory_region_init_ram(ram_, nullptr, "gdb-peer-ram", 0x10000, &error_abort));
        memory_region_add_subregion(get_system_memory(), kRamBase, ram_);
        // sizeof counts the terminating zero, so the string that gdb reads with x/s ends right
        // after the pattern.
        memcpy((uint8_t *)memory_region_get_ram_ptr(ram_) + 0x100, kPattern, sizeof(kPattern));

        ObjectClass *oc = x86_cpu_class_by_name("Haswell");
        ASSERT_TRUE(oc);
        cpu_ = object_new(object_class_get_name(oc));
        object_property_parse(cpu_, "apic-id", "0", &error_abort);
        Error *err = nullptr;
        ASSERT_TRUE(ydev_realize(DEVICE(cpu_), nullptr, &err)) << error_get_pretty(err);
        // The x86 model does not join the CPU list at realize yet.
        listed_ = !first_cpu;
        if (listed_) {
            ASSERT_TRUE(cpu_exec_realizefn(CPU(cpu_), &error_abort));
        }
        // The stub finds threads by walking the CPU list, so this vCPU has to be on it, and first.
        ASSERT_EQ(first_cpu, CPU(cpu_));
        X86CpuArchState *env = &X86_CPU(cpu_)->env;
        // 64-bit code, so that all sixteen registers read in full.
        env->hflags |= HF_LMA_MASK | HF_CS64_MASK;
        // Eight different bytes, so a swapped or shortened register would show in the output.
        env->regs[R_EAX] = 0x1122334455667788ull;
        env->regs[R_EBX] = 0xb0b0;
        env->regs[15] = 0xf00d;
        env->eip = 0xfff0;
        env->xmm_regs[3].q[0] = 0x0123456789abcdefull;

        dir_ = g_dir_make_tmp("gdb-peer-XXXXXX", nullptr);
        sock_ = std::string(dir_) + "/gdb.sock";
        // With wait=off the open returns before a client is there; gdb is started only later, from
        // this same thread.
        std::string spec = "socket,id=gdbpeer,path=" + sock_ + ",server=on,wait=off";
        YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, spec.c_str(), true, &error_abort);
        ASSERT_TRUE(yavo_chr_new_from_opts(opts, nullptr, &error_abort));
        yavo_opts_del(opts);
        ASSERT_TRUE(gdb_attach_device(yavo_chr_find("gdbpeer"), &error_abort));
        // Register and memory requests go to g_cpu, breakpoint and resume requests to c_cpu; both
        // are pointed at the test's vCPU.
        gdbserver_state.g_cpu = gdbserver_state.c_cpu = CPU(cpu_);
    }

    void TearDown() override
    {
        // Null when SetUp skipped the test, as TearDown runs even then.
        if (cpu_) {
            // The stub is given up before the CPU goes, because its state points at that CPU.
            gdb_attach_device(nullptr, &error_abort);
            if (listed_) {
                cpu_exec_unrealizefn(CPU(cpu_));
            }
            ydev_unrealize(DEVICE(cpu_));
            object_unref(cpu_);
        }
        if (dir_) {
            // rmdir removes only an empty directory, so the socket file goes first.
            unlink(sock_.c_str());
            rmdir(dir_);
            g_free(dir_);
        }
    }

    // Runs gdb with these commands while the main loop serves the stub.
    std::string gdb(const std::vector<std::string> &cmds)
    {
        std::vector<std::string> words = gdb_batch_words(sock_, cmds);
        words.push_back("-ex");
        words.push_back("detach");
        int fd = -1;
        pid_t pid = spawn_collecting(words, &fd);
        // A blocking read would hang: gdb waits for the stub, and the stub answers only while
        // main_loop_wait runs.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        std::string text;
        int status = 0;
        char buf[4096];
        ssize_t n;
        for (;;) {
            main_loop_wait(1);
            while ((n = read(fd, buf, sizeof(buf))) > 0) {
                text.append(buf, n);
            }
            // Our own child: reaped here and nowhere else.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                break;
            }
        }
        // gdb can write between the last read and its exit, so the rest of the pipe is drained
        // after the child is reaped.
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            text.append(buf, n);
        }
        close(fd);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        return text;
    }

    Object *cpu_ = nullptr;
    // Remembers that SetUp joined the CPU list itself, so that TearDown undoes just that.
    bool listed_ = false;
    MemoryRegion *ram_ = nullptr;
    char *dir_ = nullptr;
    std::string sock_;
};

TEST_F(GdbPeerTest, ReadsDescriptionRegistersAndMemory)
{
    // The order counts: physical memory mode is switched on before the memory commands, so their
    // addresses are guest physical ones, kRamBase plus an offset, and need no page tables.
    std::string out = gdb({
        "show architecture",
        "p/x $rax",
        "p/x $rbx",
        "p/x $r15",
        "p/x $rip",
        "p/x $xmm3.v2_int64[0]",
        "maint packet Qyavo.PhyMemMode:1",
        "x/s " + std::to_string(kRamBase + 0x100),
        "set {unsigned int}" + std::to_string(kRamBase + 0x200) + " = 0xcafef00d",
        "set $rbx = 0x4242",
        "maint packet vCont?",
        "maint packet Z0,1000,1",
    });
    EXPECT_NE(out.find("received: \"vCont;c;C;s;S\""), std::string::npos) << out;
    // No accelerator with breakpoint operations: not supported.
    EXPECT_NE(out.find("received: \"\""), std::string::npos) << out;
    EXPECT_NE(out.find("i386:x86-64"), std::string::npos) << out;
    EXPECT_NE(out.find("= 0x1122334455667788"), std::string::npos) << out;
    EXPECT_NE(out.find("= 0xb0b0"), std::string::npos) << out;
    EXPECT_NE(out.find("= 0xf00d"), std::string::npos) << out;
    EXPECT_NE(out.find("= 0xfff0"), std::string::npos) << out;
    // gdb prints no leading zero, so 0x0123456789abcdef appears with one digit less.
    EXPECT_NE(out.find("= 0x123456789abcdef"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"") + kPattern + "\""), std::string::npos) << out;
    uint32_t written;
    memcpy(&written, (uint8_t *)memory_region_get_ram_ptr(ram_) + 0x200, 4);
    EXPECT_EQ(written, 0xcafef00du);
    EXPECT_EQ(X86_CPU(cpu_)->env.regs[R_EBX], 0x4242u);
}

}  // namespace
