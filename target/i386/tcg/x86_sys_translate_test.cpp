// System, segment and port instructions under the translator: privilege
// and I/O-permission faults at CPL 3, port accesses reaching a device,
// segment loads in real and protected mode, and LAR/LSL on selectors that
// do not pass.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

// The memory API's headers define the same page geometry as the runtime's.
#include "system/memory.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };
constexpr int kUD = 6, kGP = 13;
constexpr uint64_t IF = 0x200, ZF = 0x40;
constexpr uint64_t IOPL3 = 0x3000;

// A device at ports 0x80-0x8f that logs writes and answers reads.
struct PortAccess {
    uint64_t port;
    unsigned size;
    bool write;
    uint64_t value;
};
std::vector<PortAccess> port_log;

uint64_t port_value(unsigned size)
{
    return 0x9abcdef0ull & (size >= 8 ? ~0ull : ((1ull << (8 * size)) - 1));
}

uint64_t port_read(void *, hwaddr addr, unsigned size)
{
    port_log.push_back({0x80 + addr, size, false, port_value(size)});
    return port_value(size);
}

void port_write(void *, hwaddr addr, uint64_t data, unsigned size)
{
    port_log.push_back({0x80 + addr, size, true, data});
}

const MemoryRegionAccessOps port_ops = [] {
    MemoryRegionAccessOps o{};
    o.read = port_read;
    o.write = port_write;
    o.valid.min_size = 1;
    o.valid.max_size = 4;
    o.valid.unaligned = true;
    o.impl.min_size = 1;
    o.impl.max_size = 4;
    return o;
}();

void install_test_ports()
{
    static MemoryRegion ports;
    static bool done;
    if (done) {
        return;
    }
    done = true;
    X86TestMachine::get();  // registers the object types
    bql_lock();
    if (!get_system_memory()) {
        machine_memory_init();
    }
    memory_region_init_io(&ports, nullptr, &port_ops, nullptr, "sys-test-ports", 0x10);
    memory_region_add_subregion(get_system_io(), 0x80, &ports);
    bql_unlock();
}

// A 32-bit TSS at kDataAddr + 0x2000 whose I/O bitmap allows port 0x80
// only (when VALID; otherwise TR holds no usable TSS).
constexpr uint64_t kTssAddr = kDataAddr + 0x2000;
void set_tss(X86TestMachine &m, bool valid)
{
    X86CpuArchState *env = &m.cpu->env;
    if (!valid) {
        env->tr = SegmentCache{};
        return;
    }
    uint8_t *tss = m.ram + (kTssAddr - kRamBase);
    memset(tss, 0, 0x68 + 0x20);
    tss[0x66] = 0x68;
    memset(tss + 0x68, 0xff, 0x20);
    tss[0x68 + 0x80 / 8] = 0xfe;  // port 0x80 allowed, 0x81-0x87 denied
    env->tr = SegmentCache{0x28, kTssAddr, 0x68 + 0x20 - 1, (1u << 15) | (9u << 8)};
}

struct SysCase {
    const char *name;
    int mode;
    uint64_t extra_eflags;
    bool tss;
    std::vector<uint8_t> bytes;
    int vector;      // the exception the run ends with (UD2 after the bytes: 6)
    size_t end;      // offset of the instruction that raised it
    int port_accesses;  // device accesses made, -1 not checked
};

class X86Privilege : public ::testing::TestWithParam<SysCase> {};

TEST_P(X86Privilege, RaisesOrRunsAsTheModeAllows)
{
    const SysCase &c = GetParam();
    install_test_ports();
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RAX] = kDataAddr;
    in.r[RBX] = kDataAddr + 0x100;
    in.r[RSI] = kDataAddr + 0x200;
    in.r[RDI] = kDataAddr + 0x300;
    in.r[RCX] = 3;
    in.r[RDX] = 0x80;
    m.mode = c.mode;
    m.extra_eflags = c.extra_eflags;
    set_tss(m, c.tss);
    port_log.clear();
    RunResult r = m.run_translated(c.bytes, in);
    m.mode = 64;
    m.extra_eflags = 0;
    set_tss(m, false);
    EXPECT_EQ(r.vector, c.vector);
    EXPECT_EQ(r.eip, (c.mode == 16 ? 0 : kCodeAddr) + c.end);
    if (c.port_accesses >= 0) {
        EXPECT_EQ((int)port_log.size(), c.port_accesses);
    }
}


std::vector<SysCase> privilege_cases()
{
    std::vector<SysCase> v = {
        // CPL 3 is the test machine's privilege in protected and long mode.
        {"HltAtCpl3", 32, 0, false, {0xf4}, kGP, 0, 0},
        {"CliIopl0", 32, 0, false, {0xfa}, kGP, 0, 0},
        {"CliIopl3", 32, IOPL3, false, {0xfa}, kUD, 1, 0},
        {"StiIopl0", 64, 0, false, {0xfb}, kGP, 0, 0},
        {"RdmsrAtCpl3", 32, 0, false, {0x0f, 0x32}, kGP, 0, 0},
        {"WrmsrAtCpl3", 64, 0, false, {0x0f, 0x30}, kGP, 0, 0},
        {"MovFromCr0AtCpl3", 32, 0, false, {0x0f, 0x20, 0xc0}, kGP, 0, 0},
        {"MovToDr7AtCpl3", 32, 0, false, {0x0f, 0x23, 0xf8}, kGP, 0, 0},
        {"CltsAtCpl3", 32, 0, false, {0x0f, 0x06}, kGP, 0, 0},
        {"LgdtAtCpl3", 32, 0, false, {0x0f, 0x01, 0x10}, kGP, 0, 0},
        {"LidtAtCpl3", 64, 0, false, {0x0f, 0x01, 0x18}, kGP, 0, 0},
        {"LldtAtCpl3", 32, 0, false, {0x0f, 0x00, 0xd0}, kGP, 0, 0},
        {"LtrAtCpl3", 32, 0, false, {0x0f, 0x00, 0xd8}, kGP, 0, 0},
        {"InvlpgAtCpl3", 64, 0, false, {0x0f, 0x01, 0x38}, kGP, 0, 0},
        {"LmswAtCpl3", 32, 0, false, {0x0f, 0x01, 0xf0}, kGP, 0, 0},
        {"SwapgsAtCpl3", 64, 0, false, {0x0f, 0x01, 0xf8}, kGP, 0, 0},
        {"SwapgsOutside64", 32, 0, false, {0x0f, 0x01, 0xf8}, kUD, 0, 0},
        {"SysretAtCpl3", 64, 0, false, {0x48, 0x0f, 0x07}, kGP, 0, 0},
        // MONITOR outside CPL 0 is #UD, not #GP.
        {"MonitorAtCpl3", 64, 0, false, {0x0f, 0x01, 0xc8}, kUD, 0, 0},
        {"XgetbvWith66", 64, 0, false, {0x66, 0x0f, 0x01, 0xd0}, kUD, 0, 0},
        {"SkinitIsUndefined", 64, 0, false, {0x0f, 0x01, 0xde}, kUD, 0, 0},
        // The SVM instructions need EFER.SVME before anything else.
        {"VmrunWithoutSvm", 64, 0, false, {0x0f, 0x01, 0xd8}, kUD, 0, 0},
        {"VmmcallWithoutSvm", 64, 0, false, {0x0f, 0x01, 0xd9}, kUD, 0, 0},
        {"ClgiWithoutSvm", 64, 0, false, {0x0f, 0x01, 0xdd}, kUD, 0, 0},
        {"ClacAtCpl3", 64, 0, false, {0x0f, 0x01, 0xca}, kUD, 0, 0},
        {"UndefinedGroup7Register", 64, 0, false, {0x0f, 0x01, 0xc0}, kUD, 0, 0},
        {"Group6Register6", 32, 0, false, {0x0f, 0x00, 0xf0}, kUD, 0, 0},
        {"RdpmcAtCpl3", 64, 0, false, {0x0f, 0x33}, kGP, 0, 0},
        {"InvdAtCpl3", 64, 0, false, {0x0f, 0x08}, kGP, 0, 0},
        {"WbinvdAtCpl3", 32, 0, false, {0x0f, 0x09}, kGP, 0, 0},
        {"RsmOutsideSmm", 64, 0, false, {0x0f, 0xaa}, kUD, 0, 0},
        {"MwaitAtCpl3", 64, 0, false, {0x0f, 0x01, 0xc9}, kUD, 0, 0},
        {"XsetbvAtCpl3", 64, 0, false, {0x0f, 0x01, 0xd1}, kGP, 0, 0},
        {"ClflushAtCpl3", 64, 0, false, {0x0f, 0xae, 0x38}, kUD, 3, 0},
        // Without MPX enabled 0F 1A and 0F 1B do nothing, whatever the form.
        {"BndmkWithoutMpx", 64, 0, false, {0xf3, 0x0f, 0x1b, 0x00}, kUD, 4, 0},
        {"BndldxWithoutMpx", 64, 0, false, {0x0f, 0x1a, 0x04, 0x18}, kUD, 4, 0},
        {"BndmovRegisterWithoutMpx", 32, 0, false, {0x66, 0x0f, 0x1a, 0xfc}, kUD, 4, 0},
        // Table and MSW reads are allowed at CPL 3 without UMIP.
        {"SgdtAtCpl3", 64, 0, false, {0x0f, 0x01, 0x00}, kUD, 3, 0},
        {"SmswAtCpl3", 32, 0, false, {0x0f, 0x01, 0xe0}, kUD, 3, 0},
        {"CpuidAtCpl3", 64, 0, false, {0x31, 0xc0, 0x0f, 0xa2}, kUD, 4, 0},
        // SLDT and friends do not exist in real mode.
        {"SldtInRealMode", 16, 0, false, {0x0f, 0x00, 0xc0}, kUD, 0, 0},
        // Port I/O at CPL 3 with IOPL 0 consults the TSS bitmap.
        {"InWithoutTss", 32, 0, false, {0xe4, 0x80}, kGP, 0, 0},
        {"OutWithoutTss", 64, 0, false, {0xee}, kGP, 0, 0},
        {"OutAllowedPort", 32, 0, true, {0xe6, 0x80}, kUD, 2, 1},
        {"InAllowedPortFromDx", 32, 0, true, {0xec}, kUD, 1, 1},
        {"OutWordCoversADeniedPort", 32, 0, true, {0x66, 0xe7, 0x80}, kGP, 0, 0},
        {"OutDeniedPort", 32, 0, true, {0xe6, 0x81}, kGP, 0, 0},
        {"InIopl3SkipsTheBitmap", 32, IOPL3, false, {0xe5, 0x84}, kUD, 2, 1},
        {"InsDeniedPort", 32, 0, false, {0x6c}, kGP, 0, 0},
        {"RepOutsb", 32, IOPL3, false, {0xf3, 0x6e}, kUD, 2, 3},
        {"RepInsd", 32, IOPL3, false, {0xf3, 0x6d}, kUD, 2, 3},
        {"RepOutsWithZeroCount", 32, IOPL3, false, {0x31, 0xc9, 0xf3, 0x6e}, kUD, 4, 0},
        // A segment load beyond the (empty) GDT faults; the null selector
        // loads.
        {"MovDsBeyondTheGdt", 32, 0, false, {0x66, 0xb8, 0x08, 0x00, 0x8e, 0xd8}, kGP, 4, 0},
        {"MovDsNull", 32, 0, false, {0x31, 0xc0, 0x8e, 0xd8}, kUD, 4, 0},
        {"FarJumpBeyondTheGdt", 32, 0, false, {0xea, 0, 0, 0, 0, 0x08, 0x00}, kGP, 0, 0},
    };
    return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, X86Privilege, ::testing::ValuesIn(privilege_cases()),
                         [](const ::testing::TestParamInfo<SysCase> &info) {
                             return std::string(info.param.name);
                         });

// The values the port instructions move.
TEST(X86PortIo, InAndOutMoveTheirValuesWithTheirSizes)
{
    install_test_ports();
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RAX] = 0x11223344;
    in.r[RDX] = 0x84;
    m.mode = 32;
    m.extra_eflags = IOPL3;
    port_log.clear();
    // out dx, eax; in ax, dx; mov ebx, eax; in al, 0x81
    RunResult r = m.run_translated({0xef, 0x66, 0xed, 0x89, 0xc3, 0xe4, 0x81}, in);
    m.mode = 64;
    m.extra_eflags = 0;
    EXPECT_EQ(r.vector, kUD);
    ASSERT_EQ(port_log.size(), 3u);
    EXPECT_TRUE(port_log[0].write);
    EXPECT_EQ(port_log[0].port, 0x84u);
    EXPECT_EQ(port_log[0].size, 4u);
    EXPECT_EQ(port_log[0].value, 0x11223344u);
    EXPECT_EQ(port_log[1].size, 2u);
    EXPECT_EQ(port_log[2].port, 0x81u);
    EXPECT_EQ(port_log[2].size, 1u);
    EXPECT_EQ(r.regs.r[RBX], 0x1122def0u) << "IN AX changes only AX";
    EXPECT_EQ(r.regs.r[RAX], 0x1122def0u) << "IN AL changes only AL";
}

// REP INSB stores every element it reads; REP OUTSW sends the memory.
TEST(X86PortIo, RepeatedStringsMoveEveryElement)
{
    install_test_ports();
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RDI] = kDataAddr + 0x400;
    in.r[RSI] = kDataAddr + 0x500;
    in.r[RCX] = 4;
    in.r[RDX] = 0x80;
    uint8_t *src = m.ram + (kDataAddr + 0x500 - kRamBase);
    for (int i = 0; i < 8; i++) src[i] = (uint8_t)(0x10 + i);
    memset(m.ram + (kDataAddr + 0x400 - kRamBase), 0, 8);
    m.mode = 64;
    m.extra_eflags = IOPL3;
    port_log.clear();
    // rep insb; mov ecx, 4; rep outsw
    RunResult r = m.run_translated({0xf3, 0x6c, 0xb9, 4, 0, 0, 0, 0xf3, 0x66, 0x6f}, in);
    m.extra_eflags = 0;
    EXPECT_EQ(r.vector, kUD);
    ASSERT_EQ(port_log.size(), 8u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(m.ram[kDataAddr + 0x400 - kRamBase + i], 0xf0) << i;
        EXPECT_TRUE(port_log[4 + i].write);
        EXPECT_EQ(port_log[4 + i].size, 2u);
        EXPECT_EQ(port_log[4 + i].value, (uint64_t)((0x11 + 2 * i) << 8 | (0x10 + 2 * i)));
    }
    EXPECT_EQ(r.regs.r[RDI], kDataAddr + 0x404);
    EXPECT_EQ(r.regs.r[RSI], kDataAddr + 0x508);
    EXPECT_EQ(r.regs.r[RCX], 0u);
}

// Real mode: MOV, POP and LES load the selector and a base of selector * 16
// without a descriptor.
TEST(X86Segments, RealModeLoadsSetTheBase)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = 0x8000;
    // mov ax, 0x1234; mov es, ax; push es; pop fs;
    // mov word [0x100], 0x5678; mov word [0x102], 0x2345; lgs bx, [0x100]
    std::vector<uint8_t> code = {0xb8, 0x34, 0x12, 0x8e, 0xc0, 0x06, 0x0f, 0xa1,
                                 0xc7, 0x06, 0x00, 0x01, 0x78, 0x56,
                                 0xc7, 0x06, 0x02, 0x01, 0x45, 0x23,
                                 0x0f, 0xb5, 0x1e, 0x00, 0x01};
    m.mode = 16;
    RunResult r = m.run_translated(code, in);
    m.mode = 64;
    EXPECT_EQ(r.vector, kUD);
    const X86CpuArchState *env = &m.cpu->env;
    EXPECT_EQ(env->segs[R_ES].selector, 0x1234u);
    EXPECT_EQ(env->segs[R_ES].base, 0x12340u);
    EXPECT_EQ(env->segs[R_FS].selector, 0x1234u);
    EXPECT_EQ(env->segs[R_FS].base, 0x12340u);
    EXPECT_EQ(env->segs[R_GS].selector, 0x2345u);
    EXPECT_EQ(env->segs[R_GS].base, 0x23450u);
    EXPECT_EQ(r.regs.r[RBX] & 0xffff, 0x5678u);
    EXPECT_EQ(r.regs.r[RSP], 0x8000u);
}

// LAR and LSL of a selector that does not pass leave the destination,
// upper half included, and clear ZF; CLI with IOPL 3 clears IF.
TEST(X86Segments, LarAndLslOfAnInaccessibleSelectorChangeNothing)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RAX] = 0x0123456789abcdefull;
    in.r[RDX] = 0xfedcba9876543210ull;
    in.r[RCX] = 0x08;
    in.flags = ZF;
    // lar rax, cx; lsl edx, ecx; setz bl
    RunResult r = m.run_translated({0x48, 0x0f, 0x02, 0xc1, 0x0f, 0x03, 0xd1, 0x0f, 0x94, 0xc3},
                                   in);
    EXPECT_EQ(r.vector, kUD);
    EXPECT_EQ(r.regs.r[RAX], 0x0123456789abcdefull);
    EXPECT_EQ(r.regs.r[RDX], 0xfedcba9876543210ull);
    EXPECT_EQ(r.regs.r[RBX] & 0xff, 0u);
}

TEST(X86Flags, CliAndStiWithIopl3)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    m.mode = 32;
    m.extra_eflags = IOPL3;
    RunResult r = m.run_translated({0xfa}, in);
    EXPECT_EQ(r.vector, kUD);
    EXPECT_EQ(r.regs.flags & IF, 0u);
    // STI then CLI: the block ends after STI, IF is set again by it.
    r = m.run_translated({0xfa, 0xfb, 0x90}, in);
    m.mode = 64;
    m.extra_eflags = 0;
    EXPECT_EQ(r.vector, kUD);
    EXPECT_EQ(r.regs.flags & IF, IF);
}

// MOV SS and POP SS hold the single-step trap off for one instruction: the
// trap comes after the instruction that follows them.
TEST(X86Segments, MovSsAndPopSsHoldTheSingleStepTrapForOneInstruction)
{
    X86TestMachine &m = X86TestMachine::get();
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t eip;
    } cases[] = {
        {"mov ss, ax; inc ax", {0x8e, 0xd0, 0x40}, 3},
        {"push ss; pop ss; inc ax", {0x16, 0x17, 0x40}, 1},  // the push traps first
        {"pop ss; inc ax", {0x17, 0x40}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RegState in = {};
        in.r[RSP] = 0x7ffe;  // a zero selector on the stack
        memset(m.ram + 0x7ffe, 0, 2);
        m.mode = 16;
        m.extra_eflags = 0x100;  // TF
        RunResult r = m.run_translated(c.bytes, in);
        m.mode = 64;
        m.extra_eflags = 0;
        EXPECT_EQ(r.vector, 1);
        EXPECT_EQ(r.eip, c.eip);
    }
}

// RDRAND and RDSEED set CF with a value; RDPID and RDTSCP give the
// processor id (IA32_TSC_AUX, here 0x77); XGETBV reads XCR0. Each where the
// host has it (the test machine's CPU has the host's features).
TEST(X86RandomAndIds, RegisterFormsOf0FC7And0F01)
{
    X86TestMachine &m = X86TestMachine::get();
    const X86CpuArchState *env = &m.cpu->env;
    struct Case {
        const char *name;
        bool present;
        std::vector<uint8_t> bytes;
        int reg;
        uint64_t want;
    };
    const uint32_t f1c = (uint32_t)env->features[1], f7b = (uint32_t)env->features[2];
    const uint32_t f7c = (uint32_t)env->features[3], e1d = (uint32_t)env->features[6];
    // Each ends with setc bl where it reads CF.
    const Case cases[] = {
        {"rdrand", (f1c >> 30) & 1, {0x48, 0x0f, 0xc7, 0xf0, 0x0f, 0x92, 0xc3}, RBX, 1},
        {"rdseed", (f7b >> 18) & 1, {0x0f, 0xc7, 0xf8, 0x0f, 0x92, 0xc3}, RBX, 1},
        {"rdpid", (f7c >> 22) & 1, {0xf3, 0x0f, 0xc7, 0xf9}, RCX, 0x77},
        {"rdtscp", (e1d >> 27) & 1, {0x0f, 0x01, 0xf9}, RCX, 0x77},
        {"rdrand with f3", (f1c >> 30) & 1, {0xf3, 0x0f, 0xc7, 0xf0}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.present) {
            continue;
        }
        m.cpu->env.tsc_aux = 0x77;
        RegState in = {};
        in.r[RSP] = kStackTop;
        in.r[RCX] = ~0ull;
        RunResult r = m.run_translated(c.bytes, in);
        if (c.reg < 0) {
            EXPECT_EQ(r.vector, kUD);
            EXPECT_EQ(r.eip, kCodeAddr);
            continue;
        }
        EXPECT_EQ(r.vector, kUD);
        EXPECT_EQ(r.eip, kCodeAddr + c.bytes.size());
        EXPECT_EQ(r.regs.r[c.reg], c.want);
    }
}

// LDMXCSR/STMXCSR, FXSAVE/FXRSTOR and WAIT: the control and status word
// goes through the save image and back.
TEST(X86StateSaves, MxcsrThroughLdmxcsrFxsaveAndFxrstor)
{
    X86TestMachine &m = X86TestMachine::get();
    const uint64_t area = kDataAddr + 0x1000;  // 16-byte aligned
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RBX] = area;
    in.r[RSI] = kDataAddr + 0x2000;
    uint32_t first = 0x3f80, second = 0x1f80;
    memcpy(m.ram + (kDataAddr + 0x2000 - kRamBase), &first, 4);
    memcpy(m.ram + (kDataAddr + 0x2004 - kRamBase), &second, 4);
    // ldmxcsr [rsi]; fxsave [rbx]; ldmxcsr [rsi + 4]; stmxcsr [rsi + 8];
    // fxrstor [rbx]; wait; stmxcsr [rsi + 12]
    const uint64_t saved_cr4 = m.cr4;
    m.cr4 |= 0x200;  // OSFXSR: the save image holds the SSE state
    RunResult r = m.run_translated({0x0f, 0xae, 0x16, 0x0f, 0xae, 0x03, 0x0f, 0xae, 0x56, 0x04,
                                    0x0f, 0xae, 0x5e, 0x08, 0x0f, 0xae, 0x0b, 0x9b, 0x0f, 0xae,
                                    0x5e, 0x0c},
                                   in);
    m.cr4 = saved_cr4;
    EXPECT_EQ(r.vector, kUD);
    EXPECT_EQ(r.eip, kCodeAddr + 22);
    uint32_t image_mxcsr, after_second, after_restore;
    memcpy(&image_mxcsr, m.ram + (area + 24 - kRamBase), 4);
    memcpy(&after_second, m.ram + (kDataAddr + 0x2008 - kRamBase), 4);
    memcpy(&after_restore, m.ram + (kDataAddr + 0x200c - kRamBase), 4);
    EXPECT_EQ(image_mxcsr, first) << "FXSAVE stores MXCSR at 24";
    EXPECT_EQ(after_second, second) << "LDMXCSR, STMXCSR";
    EXPECT_EQ(after_restore, first) << "FXRSTOR loads MXCSR";
}

// LOCK CMPXCHG16B in blocks translated for parallel execution goes through
// the runtime's 16-byte atomic helper; without LOCK (or in serial blocks) it
// is a load, a select and a store. Both agree with the host.
TEST(X86Atomic16, Cmpxchg16bAgreesWithTheHostInParallelAndSerialBlocks)
{
    X86TestMachine &m = X86TestMachine::get();
    const uint64_t mem = kDataAddr + 0x800;
    uint8_t *p = m.ram + (mem - kRamBase);
    const std::vector<uint8_t> locked = {0xf0, 0x48, 0x0f, 0xc7, 0x0b};  // lock cmpxchg16b [rbx]
    const std::vector<uint8_t> plain = {0x48, 0x0f, 0xc7, 0x0b};
    const uint64_t memory[][2] = {{0x1111222233334444ull, 0x5555666677778888ull},
                                  {0x1111222233334444ull, 0x5555666677778889ull},
                                  {0x1111222233334445ull, 0x5555666677778888ull},
                                  {0, 0}};
    int n = 0;
    for (bool parallel : {true, false}) {
        for (const auto &code : {locked, plain}) {
            for (const auto &mv : memory) {
                RegState in = {};
                in.r[RSP] = kStackTop;
                in.r[RBX] = mem;
                in.r[RAX] = 0x1111222233334444ull;
                in.r[RDX] = 0x5555666677778888ull;
                in.r[RCX] = 0xccccddddeeeeffffull + n;
                in.r[RSI] = 0x0123456789abcdefull;
                in.flags = ZF | 0x1;
                memcpy(p, mv, 16);
                RunResult nat = m.run_native(code, in);
                uint8_t after_native[16];
                memcpy(after_native, p, 16);
                in.r[RBX] = mem;
                memcpy(p, mv, 16);
                if (parallel) {
                    m.cpu->tcg.base_cflags |= CF_CONCURRENT;
                }
                RunResult tr = m.run_translated(code, in);
                m.cpu->tcg.base_cflags &= ~(uint32_t)CF_CONCURRENT;
                SCOPED_TRACE(testing::Message() << "case " << n);
                EXPECT_EQ(tr.vector, kUD);
                for (int r = 0; r < 16; r++) {
                    EXPECT_EQ(tr.regs.r[r], nat.regs.r[r]) << "register " << r;
                }
                EXPECT_EQ(tr.regs.flags & 0x8d5, nat.regs.flags & 0x8d5);
                EXPECT_EQ(memcmp(p, after_native, 16), 0);
                n++;
            }
        }
    }
}

TEST(X86Atomic16, MisalignedCmpxchg16bInAParallelBlockRaisesGeneralProtection)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RBX] = kDataAddr + 0x808;
    // mov rax, [rbx] (the page is in the TLB); lock cmpxchg16b [rbx]
    m.cpu->tcg.base_cflags |= CF_CONCURRENT;
    RunResult r = m.run_translated({0x48, 0x8b, 0x03, 0xf0, 0x48, 0x0f, 0xc7, 0x0b}, in);
    m.cpu->tcg.base_cflags &= ~(uint32_t)CF_CONCURRENT;
    EXPECT_EQ(r.vector, kGP);
    EXPECT_EQ(r.eip, kCodeAddr + 3);
}

}  // namespace
