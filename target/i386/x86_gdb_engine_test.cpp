// Debian's gdb against an x86 guest on either accelerator, as users start
// it: `-accel whpx|tcg -gdb tcp:127.0.0.1:PORT -S` with a memory image put
// into RAM by the loader device. gdb switches the vCPU into long mode,
// stops at a hardware and a software breakpoint, single-steps off each,
// and sees the guest's own bytes where a software breakpoint is planted;
// it stops at write, read and access watchpoints.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gdbstub/gdb_test_util.h"
#include "system/engine_test_util.h"
#include "util/test-paths.h"

namespace {

// Why this host cannot take the test, or empty. The hypervisor's refusal
// of guest debugging is proved with the host's own capability check.
std::string host_refuses(const std::string &accel)
{
    int st = -1;
    run_collect({"sh", "-c", "command -v gdb"}, &st);
    if (st != 0) return "gdb is not installed";
    if (accel != "whpx") return "";
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) return "/dev/kvm cannot be opened";
    int debug = ioctl(kvm, KVM_CHECK_EXTENSION, KVM_CAP_SET_GUEST_DEBUG);
    if (debug <= 0) {
        close(kvm);
        return "the host's KVM offers no guest debugging (KVM_CAP_SET_GUEST_DEBUG)";
    }
    // Some hosts list the capability and refuse the request itself.
    bool accepted = false;
    int vm = ioctl(kvm, KVM_CREATE_VM, 0);
    int vcpu = vm >= 0 ? ioctl(vm, KVM_CREATE_VCPU, 0) : -1;
    if (vcpu >= 0) {
        struct kvm_guest_debug d = {};
        d.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP;
        accepted = ioctl(vcpu, KVM_SET_GUEST_DEBUG, &d) == 0;
        close(vcpu);
    }
    if (vm >= 0) close(vm);
    close(kvm);
    if (!accepted) return "the host's KVM refuses KVM_SET_GUEST_DEBUG";
    return "";
}

// Why the host's KVM cannot stop at a data breakpoint, or empty: a real-mode
// guest stores to a byte that DR0 and DR7 of KVM_GUESTDBG_USE_HW_BP watch
// for writes, then halts. Some nested hosts take the request and run the
// guest to the halt without a debug exit.
std::string host_ignores_data_breakpoints(bool *ignored)
{
    *ignored = false;
    std::string why;
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    int vm = kvm >= 0 ? ioctl(kvm, KVM_CREATE_VM, 0) : -1;
    const size_t kSize = 0x2000;
    void *mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int vcpu = -1;
    kvm_run *run = nullptr;
    int run_size = kvm >= 0 ? ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0) : -1;
    if (vm < 0 || mem == MAP_FAILED || run_size <= 0) {
        why = "cannot create a VM to probe data breakpoints";
    } else {
        // mov byte [0x1800], 1; hlt
        const uint8_t code[] = {0xc6, 0x06, 0x00, 0x18, 0x01, 0xf4};
        memcpy((uint8_t *)mem + 0x1000, code, sizeof(code));
        kvm_userspace_memory_region region = {0, 0, 0, kSize, (uint64_t)(uintptr_t)mem};
        vcpu = ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) == 0 ? ioctl(vm, KVM_CREATE_VCPU, 0) : -1;
        if (vcpu >= 0) {
            void *area = mmap(nullptr, (size_t)run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0);
            run = area == MAP_FAILED ? nullptr : (kvm_run *)area;
        }
        kvm_sregs sregs{};
        kvm_regs regs{};
        regs.rip = 0x1000;
        regs.rflags = 2;
        kvm_guest_debug dbg{};
        dbg.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_USE_HW_BP;
        dbg.arch.debugreg[0] = 0x1800;
        dbg.arch.debugreg[7] = 0x400 | 0x1 | (0x1 << 16);  // L0, write, 1 byte
        if (!run || ioctl(vcpu, KVM_GET_SREGS, &sregs) != 0) {
            why = "cannot create a vCPU to probe data breakpoints";
        } else {
            sregs.cs.base = sregs.ds.base = 0;
            sregs.cs.selector = sregs.ds.selector = 0;
            if (ioctl(vcpu, KVM_SET_SREGS, &sregs) != 0 || ioctl(vcpu, KVM_SET_REGS, &regs) != 0 ||
                ioctl(vcpu, KVM_SET_GUEST_DEBUG, &dbg) != 0) {
                why = "the host's KVM refuses a data breakpoint in KVM_SET_GUEST_DEBUG";
            } else if (ioctl(vcpu, KVM_RUN, 0) != 0 || run->exit_reason != KVM_EXIT_DEBUG ||
                       !(run->debug.arch.dr6 & 1)) {
                why = "the host's KVM ignores data breakpoints of KVM_GUESTDBG_USE_HW_BP (the probe "
                      "guest's store ran without a debug exit)";
                *ignored = true;
            }
        }
        if (run) munmap(run, (size_t)run_size);
    }
    if (vcpu >= 0) close(vcpu);
    if (mem != MAP_FAILED) munmap(mem, kSize);
    if (vm >= 0) close(vm);
    if (kvm >= 0) close(kvm);
    return why;
}

// Register writes gdb cannot express for flag-typed registers go as raw
// "P" packets: remote numbers 0x1d CR3, 0x1e CR4, 0x20 EFER, 0x1b CR0, each
// eight little-endian bytes.
const std::vector<std::string> kEnterLongMode = {
    "maint packet P1d=0000010000000000",  // CR3 = 0x10000
    "maint packet P1e=2000000000000000",  // CR4 = PAE
    "maint packet P20=0005000000000000",  // EFER = LME | LMA
    "maint packet P1b=1100008000000000",  // CR0 = PG | ET | PE
    "maint flush register-cache",
    "set $cs = 8",
    "set $ss = 0x10",
    "set $ds = 0x10",
    "set $pc = 0x1000",
};

class X86GdbSession : public ::testing::TestWithParam<const char *> {};

TEST_P(X86GdbSession, BreakpointsAndSingleStep)
{
    const std::string accel = GetParam();
    std::string why = host_refuses(accel);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string image = orvik_build_path(ORVIK_GUEST_DIR) + "/gdbtarget.bin";
    ASSERT_TRUE(std::filesystem::exists(image)) << image;

    int port = free_port();
    EngineProcess engine({"-machine", "none", "-m", "64", "-accel", accel, "-cpu", "max,apic-id=0", "-S",
                   "-nodefaults", "-device", "loader,file=" + image + ",addr=0", "-gdb",
                   "tcp:127.0.0.1:" + std::to_string(port), "-ymp", "stdio"});
    std::string greeting = engine.line();
    ASSERT_NE(greeting.find("\"YMP\""), std::string::npos) << greeting;
    EXPECT_EQ(engine.request(R"({"execute": "ymp_capabilities"})"), R"({"return": {}})");
    // The stub listens once commands are served.
    EXPECT_EQ(engine.request(R"({"execute": "query-status"})"),
              R"({"return": {"status": "prelaunch", "running": false}})");

    std::vector<std::string> cmds = kEnterLongMode;
    const char *show = R"(printf "pc=%x rax=%d\n", $pc, $rax)";
    for (const char *c : {"hbreak *0x1005", "continue", show, "stepi", show, "delete", "break *0x100b",
                          "continue", show, "x/1xb 0x100b", "stepi", show, "delete", "detach"}) {
        cmds.push_back(c);
    }
    std::vector<std::string> words = gdb_batch_words("127.0.0.1:" + std::to_string(port), cmds);
    int st = -1;
    std::string out = run_collect(words, &st);
    EXPECT_EQ(st, 0) << out;

    // Hardware breakpoint, then a step off it.
    size_t at = out.find("pc=1005 rax=1\n");
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("pc=1008 rax=2\n", at), std::string::npos) << out;
    // Software breakpoint: the debugger reads the guest's byte (INC RAX
    // begins with 0x48), and a step runs the instruction under it.
    at = out.find("pc=100b rax=3\n");
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("0x100b:\t0x48", at), std::string::npos) << out;
    EXPECT_NE(out.find("pc=100e rax=4\n", at), std::string::npos) << out;
    EXPECT_EQ(out.find("internal-error"), std::string::npos) << out;
    EXPECT_EQ(engine.quit(), 0);
}

// Write, read and access watchpoints: each stop comes right after the
// instruction that touched the watched quadword, with gdb naming the kind
// of watchpoint and the values it saw.
TEST_P(X86GdbSession, Watchpoints)
{
    const std::string accel = GetParam();
    std::string why = host_refuses(accel);
    // A host that ignores data breakpoints gets the watchpoints refused:
    // gdb says so instead of waiting for a stop that never comes.
    bool ignored = false;
    if (why.empty() && accel == "whpx") why = host_ignores_data_breakpoints(&ignored);
    if (!why.empty() && !ignored) GTEST_SKIP() << why;
    std::string image = orvik_build_path(ORVIK_GUEST_DIR) + "/gdbtarget.bin";
    ASSERT_TRUE(std::filesystem::exists(image)) << image;

    int port = free_port();
    EngineProcess engine({"-machine", "none", "-m", "64", "-accel", accel, "-cpu", "max,apic-id=0", "-S",
                   "-nodefaults", "-device", "loader,file=" + image + ",addr=0", "-gdb",
                   "tcp:127.0.0.1:" + std::to_string(port), "-ymp", "stdio"});
    std::string greeting = engine.line();
    ASSERT_NE(greeting.find("\"YMP\""), std::string::npos) << greeting;
    EXPECT_EQ(engine.request(R"({"execute": "ymp_capabilities"})"), R"({"return": {}})");
    EXPECT_EQ(engine.request(R"({"execute": "query-status"})"),
              R"({"return": {"status": "prelaunch", "running": false}})");

    std::vector<std::string> cmds = kEnterLongMode;
    cmds.back() = "set $pc = 0x1100";
    const char *show = R"(printf "pc=%x rbx=%x rcx=%x\n", $pc, $rbx, $rcx)";
    if (ignored) {
        for (const char *c : {"watch *(long *)0x8100", "continue", show, "detach"}) cmds.push_back(c);
        std::vector<std::string> words = gdb_batch_words("127.0.0.1:" + std::to_string(port), cmds);
        int st = -1;
        std::string out = run_collect(words, &st);
        EXPECT_NE(out.find("Could not insert hardware watchpoint 1."), std::string::npos) << why << "\n" << out;
        EXPECT_NE(out.find("pc=1100 rbx=0 rcx=0\n"), std::string::npos) << out;
        EXPECT_EQ(engine.quit(), 0);
        return;
    }
    for (const char *c : {"watch *(long *)0x8100", "rwatch *(long *)0x8108", "awatch *(long *)0x8110",
                          "continue", show, "continue", show, "continue", show, "continue", show,
                          "delete", "x/3xg 0x8100", "detach"}) {
        cmds.push_back(c);
    }
    std::vector<std::string> words = gdb_batch_words("127.0.0.1:" + std::to_string(port), cmds);
    int st = -1;
    std::string out = run_collect(words, &st);
    EXPECT_EQ(st, 0) << out;

    // The store: the old and new values, stopped after the instruction.
    size_t at = out.find("Hardware watchpoint 1: *(long *)0x8100");
    ASSERT_NE(at, std::string::npos) << out;
    at = out.find("Old value = 0\nNew value = 4660\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    at = out.find("pc=110c rbx=0 rcx=0\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    // The load of the read watchpoint.
    at = out.find("Hardware read watchpoint 2: *(long *)0x8108\n\nValue = 22136\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    at = out.find("pc=1114 rbx=5678 rcx=0\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    // The access watchpoint stops on the store and on the load.
    at = out.find("Hardware access (read/write) watchpoint 3: *(long *)0x8110\n\nOld value = 0\nNew value = 22136\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    at = out.find("pc=111c rbx=5678 rcx=0\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    at = out.find("Hardware access (read/write) watchpoint 3: *(long *)0x8110\n\nValue = 22136\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    at = out.find("pc=1124 rbx=5678 rcx=5678\n", at);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("0x8100:\t0x0000000000001234\t0x0000000000005678\n0x8110:\t0x0000000000005678"), std::string::npos) << out;
    EXPECT_EQ(out.find("internal-error"), std::string::npos) << out;
    EXPECT_EQ(engine.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accelerators, X86GdbSession, ::testing::Values("whpx", "tcg"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "whpx" ? "Hypervisor" : "Translator";
                         });

}  // namespace
