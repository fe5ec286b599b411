// The hypervisor platform layer driven with small flat guest programs.
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx_test_probe.h"
#include "util/test-paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// 512 KiB is 0x80000 bytes, or 128 pages of 4096. Code at 0x1000, results at 0x2000, the stack
// below 0x8000 and page tables at 0x10000 fit inside; addresses the programs use as device memory,
// such as 0xd0010 and 0x20000000, lie beyond it and so cause exits.
constexpr uint64_t kRamSize = 512 << 10;

// Reads a whole flat binary from the guest build directory. A file that cannot be opened records a
// failure and yields an empty vector, so a caller has to check for emptiness before using the
// bytes.
std::vector<uint8_t> load_guest(const char *name)
{
    std::string path = orvik_build_path(ORVIK_GUEST_DIR) + "/" + name + ".bin";
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Gives each test its own partition with RAM mapped at guest address 0 and one processor, index 0.
// A test usually calls boot(), then alternates run() with a check of the exit it returned; the
// guest is stopped between runs, so its RAM and registers can be read there.
class WhvGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *reason = nullptr;
        // Skipping in SetUp also skips the test body, but TearDown still runs, with both pointers
        // still null.
        if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
        ASSERT_EQ(whv_create_partition(&p_), WHV_S_OK);
        ASSERT_EQ(whv_setup_partition(p_), WHV_S_OK);
        ram_ = (uint8_t *)mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(ram_, MAP_FAILED);
        // The dirty-page flag is what lets DirtyBitmapNamesThePagesTheGuestWrote query this range
        // later. The mapping refers to the host memory itself, so what a test writes through ram_
        // is what the guest sees.
        ASSERT_EQ(whv_map_gpa_range(p_, ram_, 0, kRamSize,
                                    WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                        WhvMapGpaRangeFlagExecute | WhvMapGpaRangeFlagTrackDirtyPages),
                  WHV_S_OK);
        ASSERT_EQ(whv_create_virtual_processor(p_, 0), WHV_S_OK);
        // What the hypervisor offers for the basic and extended leaves, so
        // that long mode is available to the programs.
        std::vector<WhvCpuidEntry> entries;
        // The order matters: the check below reads entries[3], which is leaf 0x80000001, and tests
        // EDX bit 29, the long mode bit.
        for (uint32_t leaf : {0u, 1u, 0x80000000u, 0x80000001u}) {
            uint32_t r[4];
            ASSERT_EQ(whv_get_supported_cpuid(p_, leaf, 0, r), WHV_S_OK);
            entries.push_back({leaf, 0, r[0], r[1], r[2], r[3], false});
        }
        EXPECT_TRUE(entries[3].edx & (1u << 29)) << "long mode offered";
        // Some paravirtual hypervisors answer CPUID themselves and refuse a table.
        cpuid_refused_ =
            whv_failed(whv_set_virtual_processor_cpuid(p_, 0, entries.data(), entries.size()));
    }

    // Also runs after a SetUp that skipped or stopped halfway, hence the checks. mmap reports
    // failure with MAP_FAILED and not with null, so both values are tested. The partition goes
    // first because it still maps the RAM.
    void TearDown() override
    {
        if (p_) whv_delete_partition(p_);
        if (ram_ && ram_ != MAP_FAILED) munmap(ram_, kRamSize);
    }

    // Loads a program at 0x1000 and points the processor at it in real mode.
    void boot(const char *name)
    {
        std::vector<uint8_t> code = load_guest(name);
        // A fatal assertion in a helper returns from the helper alone; the test that called it
        // carries on with the failure recorded.
        ASSERT_FALSE(code.empty());
        memcpy(ram_ + 0x1000, code.data(), code.size());
        WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterDs, WhvX64RegisterEs,
                                   WhvX64RegisterSs, WhvX64RegisterRip, WhvX64RegisterRsp,
                                   WhvX64RegisterRflags};
        WhvRegisterValue v[7] = {};
        // The first four names are CS, DS, ES and SS. Base 0 makes an offset equal to the physical
        // address, so RIP 0x1000 fetches from ram_ + 0x1000. In the attributes, 0x9b is a present,
        // accessed, readable code segment and 0x93 a present, accessed, writable data segment.
        for (int i = 0; i < 4; i++) {
            v[i].segment.base = 0;
            v[i].segment.limit = 0xffff;
            v[i].segment.selector = 0;
            v[i].segment.attributes = (i == 0 ? 0x9b : 0x93);
        }
        v[4].reg64 = 0x1000;
        // The stack grows down from 0x8000, well above the results at 0x2000.
        v[5].reg64 = 0x8000;
        // Bit 1 of RFLAGS is fixed at one; all else is clear, so interrupts are off.
        v[6].reg64 = 2;
        // General registers other than RSP are not in this batch. A program that takes inputs in
        // them, as "cpuid" does in RAX and RCX, needs them set separately.
        ASSERT_EQ(whv_set_virtual_processor_registers(p_, 0, names, 7, v), WHV_S_OK);
    }

    // 64-bit mode at 0x1000 over identity page tables.
    void enter_long_mode() { ASSERT_EQ(whpx_test::enter_long_mode(p_, ram_), WHV_S_OK); }

    // Resumes the guest until its next exit. The context comes back as a copy, yet a test can
    // answer a guest's read by writing through the copy's data pointer, because the bytes live
    // outside the context. Such an answer has to be written before the next run(), which completes
    // the read.
    WhvRunVpExitContext run()
    {
        WhvRunVpExitContext e;
        EXPECT_EQ(whv_run_virtual_processor(p_, 0, &e), WHV_S_OK);
        return e;
    }

    // Reads one register through the 64-bit member of the value, so it suits plain registers;
    // segments need the full value, as ProtectedModeReachesPortsAndHighMmio does for CS.
    uint64_t reg(WhvRegisterName n)
    {
        WhvRegisterValue v;
        EXPECT_EQ(whv_get_virtual_processor_registers(p_, 0, &n, 1, &v), WHV_S_OK);
        return v.reg64;
    }

    // Checks a single port access. For a read, `value` is ignored, since the data is then the
    // caller's to supply.
    void expect_io(const WhvRunVpExitContext &e, uint16_t port, uint32_t size, bool write,
                   uint32_t value)
    {
        // Fatal, because the port fields are meaningful just for this kind of exit.
        ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonX64IoPortAccess);
        EXPECT_EQ(e.io_port_access.port, port);
        EXPECT_EQ(e.io_port_access.size, size);
        EXPECT_EQ(e.io_port_access.is_write, write);
        EXPECT_EQ(e.io_port_access.count, 1u);
        if (write) {
            // Starting from zero lets a narrow write compare as a number: a two-byte write of 33
            // 22 in memory order gives 0x2233, with the upper bytes clear.
            uint32_t got = 0;
            memcpy(&got, e.io_port_access.data, size);
            EXPECT_EQ(got, value);
        }
    }

    // The memory counterpart of expect_io, with a 64-bit value because long mode can move eight
    // bytes in one access. The host's own exit code is printed when the exit is of another kind.
    void expect_mmio(const WhvRunVpExitContext &e, uint64_t gpa, uint32_t size, bool write,
                     uint64_t value)
    {
        ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonMemoryAccess) << "host exit " << e.hardware_reason;
        EXPECT_EQ(e.memory_access.gpa, gpa);
        EXPECT_EQ(e.memory_access.size, size);
        EXPECT_EQ(e.memory_access.is_write, write);
        if (write) {
            uint64_t got = 0;
            memcpy(&got, e.memory_access.data, size);
            EXPECT_EQ(got, value);
        }
    }

    WhvPartition *p_ = nullptr;
    // Set once in SetUp; CpuidAnswersComeFromTheTableSet skips on it, while the other tests run
    // with whatever CPUID the hypervisor gives.
    bool cpuid_refused_ = false;
    uint8_t *ram_ = nullptr;
};

// The program makes four port accesses and four memory accesses in a fixed order and then halts,
// so each run() must match the next one in the list. It stores the two values it reads at 0x2000
// and 0x2004.
TEST_F(WhvGuest, RealModePortAndMmioExitsCarrySizesAndValues)
{
    boot("realmode");
    expect_io(run(), 0x10, 1, true, 0x11);
    expect_io(run(), 0x12, 2, true, 0x2233);
    expect_io(run(), 0x3f8, 4, true, 0x44556677);
    WhvRunVpExitContext e = run();
    // expect_io's own fatal assertion leaves just the helper. This wrapper stops the test as well,
    // so the answer below is not written into an exit of the wrong kind.
    ASSERT_NO_FATAL_FAILURE(expect_io(e, 0x20, 1, false, 0));
    e.io_port_access.data[0] = 0x5a;
    expect_mmio(run(), 0xd0010, 1, true, 0xab);
    expect_mmio(run(), 0xd0020, 2, true, 0xbeef);
    expect_mmio(run(), 0xd0030, 4, true, 0xdeadbeef);
    e = run();
    ASSERT_NO_FATAL_FAILURE(expect_mmio(e, 0xd0040, 4, false, 0));
    uint32_t val = 0x12345678;
    memcpy(e.memory_access.data, &val, 4);
    // This run first hands the four bytes to the waiting load, then goes on to HLT. The RAM checks
    // have to come after it.
    EXPECT_EQ(run().exit_reason, WhvRunVpExitReasonX64Halt);
    EXPECT_EQ(ram_[0x2000], 0x5a);
    uint32_t stored;
    memcpy(&stored, ram_ + 0x2004, 4);
    EXPECT_EQ(stored, 0x12345678u);
}

TEST_F(WhvGuest, ProtectedModeReachesPortsAndHighMmio)
{
    boot("protmode");
    expect_io(run(), 0x10, 4, true, 0xc0de0032);
    expect_mmio(run(), 0xe0000000, 4, true, 0x12345678);
    WhvRunVpExitContext e = run();
    ASSERT_NO_FATAL_FAILURE(expect_mmio(e, 0xe0000004, 4, false, 0));
    uint32_t val = 0xfeedface;
    memcpy(e.memory_access.data, &val, 4);
    EXPECT_EQ(run().exit_reason, WhvRunVpExitReasonX64Halt);
    uint32_t stored;
    memcpy(&stored, ram_ + 0x2000, 4);
    EXPECT_EQ(stored, 0xfeedfaceu);
    // Bit 0 of CR0 is protection enable: the guest itself switched modes, as boot() starts it in
    // real mode.
    EXPECT_EQ(reg(WhvX64RegisterCr0) & 1, 1u);
    WhvRegisterName n = WhvX64RegisterCs;
    WhvRegisterValue v;
    ASSERT_EQ(whv_get_virtual_processor_registers(p_, 0, &n, 1, &v), WHV_S_OK);
    EXPECT_EQ(v.segment.selector, 0x08);
    // The limit is reported in bytes, with granularity applied: a descriptor limit of 0xfffff in 4
    // KiB units becomes (0xfffff << 12) + 0xfff = 0xffffffff.
    EXPECT_EQ(v.segment.limit, 0xffffffffu);
    // The mask leaves out the privilege level, AVL and L bits. What remains, 0xc09b, is G 0x8000,
    // D/B 0x4000, P 0x80, S 0x10 and type 0xb.
    EXPECT_EQ(v.segment.attributes & 0xc09f, 0xc09bu);  // G, D/B, P, S, type
}

TEST_F(WhvGuest, LongModeWithPagingReachesEightByteMmio)
{
    boot("longmode");
    // Comes after boot(), whose real-mode segments it has to replace; in the other order the
    // processor would be left with 16-bit segments.
    enter_long_mode();
    expect_mmio(run(), 0x20000000, 8, true, 0x1122334455667788ull);
    WhvRunVpExitContext e = run();
    ASSERT_NO_FATAL_FAILURE(expect_mmio(e, 0x20000008, 8, false, 0));
    uint64_t val = 0x0102030405060708ull;
    memcpy(e.memory_access.data, &val, 8);
    expect_io(run(), 0x10, 4, true, 0x64);
    EXPECT_EQ(run().exit_reason, WhvRunVpExitReasonX64Halt);
    uint64_t stored;
    memcpy(&stored, ram_ + 0x2000, 8);
    EXPECT_EQ(stored, val);
    // LME is 0x100, the request for long mode, and LMA is 0x400, the processor's sign that it is
    // active; both must be set.
    EXPECT_EQ(reg(WhvX64RegisterEfer) & 0x500, 0x500u);  // LME and LMA
    EXPECT_EQ(reg(WhvX64RegisterCr3), 0x10000u);
    // The loaded value is still in RBX, which shows that all eight bytes reached the register and
    // not just the low half.
    EXPECT_EQ(reg(WhvX64RegisterRbx), val);
}

TEST_F(WhvGuest, StringPortOutputStaysInsideTheRunArea)
{
    boot("badio");
    // Fills the page below the program and stops right at 0x1000, so the code boot() loaded is
    // left intact.
    for (int i = 0; i < 4096; i++) ram_[i] = (uint8_t)i;
    uint32_t total = 0;
    // One exit may carry many elements, and how many is the host's choice, so the loop adds up
    // counts and does not expect a fixed number of exits.
    for (;;) {
        WhvRunVpExitContext e = run();
        if (e.exit_reason == WhvRunVpExitReasonX64Halt) break;
        ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonX64IoPortAccess);
        ASSERT_EQ(e.io_port_access.size, 4u);
        ASSERT_TRUE(e.io_port_access.is_write);
        // Every element is the guest's own memory, in order.
        for (uint32_t i = 0; i < e.io_port_access.count * 4; i++) {
            // `total` counts four-byte elements, not bytes: after a first batch of 1024, the next
            // is compared from ram_[4096]. The full 4096 elements cover 16 KiB, so the later ones
            // include the program itself.
            ASSERT_EQ(e.io_port_access.data[i], ram_[total * 4 + i]) << i;
        }
        total += e.io_port_access.count;
        // Ends the test if the guest puts out more than it should, where waiting for HLT might not
        // end.
        ASSERT_LE(total, 4096u);
    }
    EXPECT_EQ(total, 4096u);
}

TEST_F(WhvGuest, CpuidAnswersComeFromTheTableSet)
{
    WhvCpuidEntry entries[] = {
        {0, 0, 0xd, 0x756e6547, 0x6c65746e, 0x49656e69, false},
        {1, 0, 0x000506e3, 0x00010800, 0x80000001, 0x078bfbff, false},
        {7, 0, 0, 0x12345, 0, 0, true},
        {7, 1, 0, 0, 0, 0, true},
    };
    // Two different hosts are passed over here: one that refused the table in SetUp, and one that
    // accepts a table but does not use it.
    if (cpuid_refused_) GTEST_SKIP() << "the hypervisor refuses to take a CPUID table";
    if (!whpx_test::host_applies_cpuid_table()) {
        GTEST_SKIP() << "the hypervisor answers CPUID itself and ignores the table it took";
    }
    // Takes the place of the table from SetUp with values a host is unlikely to report by itself,
    // such as 0x12345 in EBX of leaf 7.
    ASSERT_EQ(whv_set_virtual_processor_cpuid(p_, 0, entries, 4), WHV_S_OK);
    struct Case { uint32_t leaf, sub; uint32_t want[4]; };
    const Case cases[] = {
        {0, 0, {0xd, 0x756e6547, 0x6c65746e, 0x49656e69}},
        {7, 0, {0, 0x12345, 0, 0}},
    };
    for (const Case &c : cases) {
        // The previous case left the processor past its HLT; booting again puts RIP back at
        // 0x1000. The leaf and subleaf go in afterwards through RAX and RCX.
        boot("cpuid");
        WhvRegisterName names[] = {WhvX64RegisterRax, WhvX64RegisterRcx};
        WhvRegisterValue v[2] = {};
        v[0].reg64 = c.leaf;
        v[1].reg64 = c.sub;
        ASSERT_EQ(whv_set_virtual_processor_registers(p_, 0, names, 2, v), WHV_S_OK);
        ASSERT_EQ(run().exit_reason, WhvRunVpExitReasonX64Halt);
        // reg() returns all 64 bits, so these comparisons also require the upper halves to be
        // zero.
        EXPECT_EQ(reg(WhvX64RegisterRax), c.want[0]) << c.leaf;
        EXPECT_EQ(reg(WhvX64RegisterRbx), c.want[1]) << c.leaf;
        EXPECT_EQ(reg(WhvX64RegisterRcx), c.want[2]) << c.leaf;
        EXPECT_EQ(reg(WhvX64RegisterRdx), c.want[3]) << c.leaf;
    }
}

TEST_F(WhvGuest, X87RegistersRoundTripAndTheGuestSeesThem)
{
    boot("fpu");
    enter_long_mode();
    // ST(0) = pi in 80-bit form, ST(1) = -0.5, the rest zero; two in use.
    WhvRegisterName names[] = {WhvX64RegisterFpMmx0, WhvX64RegisterFpMmx1,
                               WhvX64RegisterFpControlStatus, WhvX64RegisterXmmControlStatus};
    WhvRegisterValue v[4] = {};
    // The 80-bit form keeps its leading one in the mantissa and biases the exponent by 0x3fff. Pi
    // has exponent 0x4000, meaning 2^1; -0.5 has sign 0x8000 plus 0x3ffe, meaning 2^-1, with
    // mantissa 1.0.
    v[0].fp.mantissa = 0xc90fdaa22168c235ull;
    v[0].fp.exponent_sign = 0x4000;
    v[1].fp.mantissa = 0x8000000000000000ull;
    v[1].fp.exponent_sign = 0xbffe;
    v[2].fp_control_status.fcw = 0x037f;
    // The FpMmx names count from the top of the stack, while the tag byte counts physical
    // registers. With TOP = 6, ST(0) is physical 6 and ST(1) physical 7, so bits 6 and 7 give
    // 0xc0.
    v[2].fp_control_status.fsw = 6 << 11;  // TOP = 6
    v[2].fp_control_status.ftw = 0xc0;     // physical registers 6 and 7
    v[3].xmm_control_status.mxcsr = 0x1f80;
    ASSERT_EQ(whv_set_virtual_processor_registers(p_, 0, names, 4, v), WHV_S_OK);

    WhvRegisterValue back[4];
    ASSERT_EQ(whv_get_virtual_processor_registers(p_, 0, names, 4, back), WHV_S_OK);
    EXPECT_EQ(back[0].fp.mantissa, v[0].fp.mantissa);
    EXPECT_EQ(back[0].fp.exponent_sign, v[0].fp.exponent_sign);
    EXPECT_EQ(back[1].fp.exponent_sign, 0xbffe);
    EXPECT_EQ(back[2].fp_control_status.fsw, 6 << 11);
    EXPECT_EQ(back[2].fp_control_status.ftw, 0xc0);

    // fld1 pushes 1.0: the old values move down one place, unchanged.
    WhvRunVpExitContext e = run();
    // Host exit code 17 is the hypervisor's internal error, which this test takes to mean that it
    // could not execute the x87 instruction.
    if (e.exit_reason == WhvRunVpExitReasonUnsupportedFeature && e.hardware_reason == 17) {
        GTEST_SKIP() << "the hypervisor cannot run x87 instructions for this guest";
    }
    ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonX64Halt);
    WhvRegisterName after[] = {WhvX64RegisterFpMmx0, WhvX64RegisterFpMmx1,
                               WhvX64RegisterFpMmx2, WhvX64RegisterFpControlStatus};
    WhvRegisterValue a[4];
    ASSERT_EQ(whv_get_virtual_processor_registers(p_, 0, after, 4, a), WHV_S_OK);
    EXPECT_EQ(a[0].fp.mantissa, 0x8000000000000000ull);
    EXPECT_EQ(a[0].fp.exponent_sign, 0x3fff);
    EXPECT_EQ(a[1].fp.mantissa, 0xc90fdaa22168c235ull);
    EXPECT_EQ(a[1].fp.exponent_sign, 0x4000);
    EXPECT_EQ(a[2].fp.exponent_sign, 0xbffe);
    // The push lowers TOP from 6 to 5 and marks physical register 5 as used: 0xc0 | 0x20 = 0xe0.
    EXPECT_EQ((a[3].fp_control_status.fsw >> 11) & 7, 5);
    EXPECT_EQ(a[3].fp_control_status.ftw, 0xe0);
}

TEST_F(WhvGuest, XsaveImageAgreesWithRegisterBatches)
{
    if (!whpx_test::host_keeps_vector_state()) {
        GTEST_SKIP() << "the hypervisor's register and XSAVE views of the vector state disagree";
    }
    boot("cpuid");  // any program; only hlt matters here
    WhvRegisterName x0 = WhvX64RegisterXmm0;
    WhvRegisterValue v = {};
    v.reg128.low = 0x0011223344556677ull;
    v.reg128.high = 0x8899aabbccddeeffull;
    ASSERT_EQ(whv_set_virtual_processor_registers(p_, 0, &x0, 1, &v), WHV_S_OK);

    alignas(64) uint8_t img[4096];
    // Just this first transfer may be refused. Once the host has given an image, the later
    // transfers are required to work.
    if (whv_failed(whv_get_virtual_processor_xsave_state(p_, 0, img, sizeof img))) {
        GTEST_SKIP() << "the hypervisor refuses XSAVE state transfer";
    }
    // XMM0 sits at byte 160 of the legacy area.
    EXPECT_EQ(memcmp(img + 160, &v, 16), 0);

    // The other way: XMM1 written in the image shows in the batch.
    uint8_t x1[16];
    // Each byte differs from its neighbours, so a shifted or reordered copy would show.
    for (int i = 0; i < 16; i++) x1[i] = (uint8_t)(0xa0 + i);
    memcpy(img + 176, x1, 16);
    uint64_t bv;
    memcpy(&bv, img + 512, 8);
    // Byte 512 starts the XSAVE header with its bitmap of components present. With bit 1 clear, a
    // restore puts the XMM registers in their initial state and ignores the bytes just written.
    bv |= 2;  // SSE state present
    memcpy(img + 512, &bv, 8);
    ASSERT_EQ(whv_set_virtual_processor_xsave_state(p_, 0, img, sizeof img), WHV_S_OK);
    WhvRegisterName x1n = WhvX64RegisterXmm1;
    WhvRegisterValue got;
    ASSERT_EQ(whv_get_virtual_processor_registers(p_, 0, &x1n, 1, &got), WHV_S_OK);
    EXPECT_EQ(memcmp(&got, x1, 16), 0);

    // Entering the guest must not lose either value: XMM0 came in through the register batch and
    // XMM1 through the image, and both are looked for in the image taken afterwards.
    ASSERT_EQ(run().exit_reason, WhvRunVpExitReasonX64Halt);
    alignas(64) uint8_t after[4096];
    ASSERT_EQ(whv_get_virtual_processor_xsave_state(p_, 0, after, sizeof after), WHV_S_OK);
    EXPECT_EQ(memcmp(after + 160, &v, 16), 0);
    EXPECT_EQ(memcmp(after + 176, x1, 16), 0);
}

TEST_F(WhvGuest, MsrsAndSegmentsSurviveARunTheGuestDoesNotTouch)
{
    boot("cpuid");
    WhvRegisterName names[] = {WhvX64RegisterStar, WhvX64RegisterLstar, WhvX64RegisterKernelGsBase,
                               WhvX64RegisterSysenterCs, WhvX64RegisterFs, WhvX64RegisterR12,
                               WhvX64RegisterDr0};
    // One model-specific register, STAR, and one debug register, DR0, stand for their groups. STAR
    // is written back with its own value; DR0 briefly receives that same value, until the batch
    // below sets it.
    WhvRegisterValue probe;
    if (whv_failed(whv_get_virtual_processor_registers(p_, 0, names, 1, &probe)) ||
        whv_failed(whv_set_virtual_processor_registers(p_, 0, names, 1, &probe)) ||
        whv_failed(whv_set_virtual_processor_registers(p_, 0, names + 6, 1, &probe))) {
        GTEST_SKIP() << "the hypervisor refuses model-specific or debug register transfer";
    }
    WhvRegisterValue v[7] = {};
    // LSTAR and KernelGsBase must hold canonical addresses, with the upper bits repeating bit 47,
    // or the processor refuses them. FS follows the real-mode rule: selector 0x1234 times 16 is
    // base 0x12340.
    v[0].reg64 = 0x0023001000000000ull;
    v[1].reg64 = 0xffffffff81000000ull;
    v[2].reg64 = 0xffff888000001000ull;
    v[3].reg64 = 0x10;
    v[4].segment.base = 0x12340;
    v[4].segment.limit = 0xffff;
    v[4].segment.selector = 0x1234;
    v[4].segment.attributes = 0x93;
    v[5].reg64 = 0xdeadbeefcafef00dull;
    v[6].reg64 = 0x4000;
    ASSERT_EQ(whv_set_virtual_processor_registers(p_, 0, names, 7, v), WHV_S_OK);
    ASSERT_EQ(run().exit_reason, WhvRunVpExitReasonX64Halt);
    WhvRegisterValue back[7];
    ASSERT_EQ(whv_get_virtual_processor_registers(p_, 0, names, 7, back), WHV_S_OK);
    for (int i = 0; i < 4; i++) EXPECT_EQ(back[i].reg64, v[i].reg64) << i;
    EXPECT_EQ(back[4].segment.base, 0x12340u);
    EXPECT_EQ(back[4].segment.selector, 0x1234);
    // Compares the low byte: type, S, privilege level and present bit.
    EXPECT_EQ(back[4].segment.attributes & 0xff, 0x93);
    EXPECT_EQ(back[5].reg64, v[5].reg64);
    EXPECT_EQ(back[6].reg64, 0x4000u);
}

TEST_F(WhvGuest, CancelBeforeRunEndsTheNextRun)
{
    boot("spin");
    // No run is in progress here, so the request has to be remembered until the next one. If it
    // were dropped, the run below would have nothing to end it.
    ASSERT_EQ(whv_cancel_run_virtual_processor(p_, 0), WHV_S_OK);
    EXPECT_EQ(run().exit_reason, WhvRunVpExitReasonCanceled);
}

// Carries the partition to the running thread and brings the outcome back. It needs no lock,
// because the test reads the results after joining the thread.
struct CancelArgs {
    WhvPartition *p;
    WhvRunVpExitContext exit;
    WhvStatus st;
};

TEST_F(WhvGuest, CancelFromAnotherThreadEndsARunningLoop)
{
    boot("spin");
    CancelArgs args{p_, {}, -1};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, [](void *a) -> void * {
        auto *c = (CancelArgs *)a;
        c->st = whv_run_virtual_processor(c->p, 0, &c->exit);
        return nullptr;
    }, &args), 0);
    // Whether the cancel lands before or during the run, the run ends.
    ASSERT_EQ(whv_cancel_run_virtual_processor(p_, 0), WHV_S_OK);
    // The arguments live on this stack frame, so the thread has to finish before they are read or
    // go out of scope.
    pthread_join(t, nullptr);
    EXPECT_EQ(args.st, WHV_S_OK);
    EXPECT_EQ(args.exit.exit_reason, WhvRunVpExitReasonCanceled);
}

TEST_F(WhvGuest, DirtyBitmapNamesThePagesTheGuestWrote)
{
    // One bit per page: 128 pages need two 64-bit words. Address 0x2000 is page 2, hence bit 2 of
    // the first word.
    uint64_t bits[kRamSize / 4096 / 64];
    ASSERT_EQ(whv_query_gpa_range_dirty_bitmap(p_, 0, kRamSize, bits, sizeof bits), WHV_S_OK);
    boot("realmode");
    // The program makes eight accesses before HLT, so twelve runs are enough. Its reads are left
    // unanswered, as what matters is which page gets the stores and not their values.
    for (int i = 0; i < 12; i++) {
        WhvRunVpExitContext e = run();
        if (e.exit_reason == WhvRunVpExitReasonX64Halt) break;
    }
    ASSERT_EQ(whv_query_gpa_range_dirty_bitmap(p_, 0, kRamSize, bits, sizeof bits), WHV_S_OK);
    EXPECT_TRUE(bits[0] & (1u << 2));  // page 0x2000 holds the results
    EXPECT_FALSE(bits[0] & (1u << 5));
    // Eight bytes hold bits for 64 pages, half of what this range needs, so the query must be
    // refused.
    EXPECT_EQ(whv_query_gpa_range_dirty_bitmap(p_, 0, kRamSize, bits, 8), WHV_E_INVALIDARG);
}

TEST_F(WhvGuest, BadArgumentsAreRefused)
{
    // A page inside the guest's RAM; it is later mapped a second time, read-only, at 0xe0000000.
    uint8_t *extra = ram_ + 0x40000;
    // Overlapping, unaligned and unknown ranges.
    EXPECT_EQ(whv_map_gpa_range(p_, extra, 0x1000, 0x1000, WhvMapGpaRangeFlagRead), WHV_E_INVALIDARG);
    EXPECT_EQ(whv_map_gpa_range(p_, extra, 0x400800, 0x1000, WhvMapGpaRangeFlagRead), WHV_E_INVALIDARG);
    // The start is 0xfffffffffffff000, so adding 0x2000 wraps past the top of the address space to
    // 0x1000. A check that compares just the end would miss this.
    EXPECT_EQ(whv_map_gpa_range(p_, extra, ~0ull & ~0xfffull, 0x2000, WhvMapGpaRangeFlagRead),
              WHV_E_INVALIDARG);
    // The page lies inside the RAM mapping but is not a mapping by itself; a part of a larger
    // range cannot be unmapped.
    EXPECT_EQ(whv_unmap_gpa_range(p_, 0x1000, 0x1000), WHV_E_NOT_FOUND);
    // Processors that do not exist, names that do not exist.
    WhvRunVpExitContext e;
    EXPECT_EQ(whv_run_virtual_processor(p_, 7, &e), WHV_E_INVALIDARG);
    EXPECT_EQ(whv_create_virtual_processor(p_, 0), WHV_E_INVALIDARG);
    WhvRegisterName bogus = (WhvRegisterName)0x7777;
    WhvRegisterValue v;
    EXPECT_EQ(whv_get_virtual_processor_registers(p_, 0, &bogus, 1, &v), WHV_E_INVALIDARG);
    // A read-only mapping: writes become memory-access exits, reads see the memory.
    uint32_t ro_value = 0x600dcafe;
    // Offset 4 is what the guest loads from 0xe0000004, as the same program did in
    // ProtectedModeReachesPortsAndHighMmio.
    memcpy(extra + 4, &ro_value, 4);
    ASSERT_EQ(whv_map_gpa_range(p_, extra, 0xe0000000, 0x1000, WhvMapGpaRangeFlagRead), WHV_S_OK);
    boot("protmode");
    expect_io(run(), 0x10, 4, true, 0xc0de0032);
    expect_mmio(run(), 0xe0000000, 4, true, 0x12345678);
    // There the load was a second memory exit; here it is served from the mapped page, so the
    // guest goes from the write straight to HLT.
    EXPECT_EQ(run().exit_reason, WhvRunVpExitReasonX64Halt);
    uint32_t stored;
    memcpy(&stored, ram_ + 0x2000, 4);
    EXPECT_EQ(stored, ro_value);
    EXPECT_EQ(whv_unmap_gpa_range(p_, 0xe0000000, 0x1000), WHV_S_OK);
}

}  // namespace

namespace {

// The variable-length requests (CPUID table, supported CPUID, MSRs, XSAVE)
// carry the kernel's record layout and size; a wrong one is refused as an
// invalid argument.
TEST(WhvRequests, VariableLengthRequestsAreAccepted)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    WhvPartition *p = nullptr;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    // No memory is mapped and nothing is run: the requests need no more than a processor to act
    // on.
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    uint32_t leaf0[4];
    ASSERT_EQ(whv_get_supported_cpuid(p, 0, 0, leaf0), WHV_S_OK);
    EXPECT_GE(leaf0[0], 1u) << "the hypervisor lists its basic leaves";
    const WhvCpuidEntry table[] = {{0, 0, leaf0[0], leaf0[1], leaf0[2], leaf0[3], false},
                                   {7, 0, 0, 0, 0, 0, true}};
    EXPECT_EQ(whv_set_virtual_processor_cpuid(p, 0, table, 2), WHV_S_OK);
    WhvRegisterName msrs[] = {WhvX64RegisterStar, WhvX64RegisterLstar, WhvX64RegisterPat};
    WhvRegisterValue v[3] = {};
    v[0].reg64 = 0x0023001000000000ull;
    v[1].reg64 = 0xffffffff81000000ull;
    // Each byte of PAT is a memory type, here 6, 4, 7 and 0 twice over; a reserved type would make
    // the write fail.
    v[2].reg64 = 0x0007040600070406ull;
    ASSERT_EQ(whv_set_virtual_processor_registers(p, 0, msrs, 3, v), WHV_S_OK);
    WhvRegisterValue back[3];
    ASSERT_EQ(whv_get_virtual_processor_registers(p, 0, msrs, 3, back), WHV_S_OK);
    for (int i = 0; i < 3; i++) EXPECT_EQ(back[i].reg64, v[i].reg64) << i;
    alignas(64) uint8_t img[4096];
    EXPECT_EQ(whv_get_virtual_processor_xsave_state(p, 0, img, sizeof img), WHV_S_OK);
    // Giving back the image just read keeps its contents valid, so a refusal would point at the
    // request and not at the data.
    EXPECT_EQ(whv_set_virtual_processor_xsave_state(p, 0, img, sizeof img), WHV_S_OK);
    whv_delete_partition(p);
}

}  // namespace

namespace {

// The XSAVE image moves whole at the size the host reports for it: at
// least 4096 bytes, more with AMX tile data.
TEST(WhvRequests, XsaveImageHasTheSizeTheHostReports)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    WhvPartition *p = nullptr;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    ASSERT_GE(kvm, 0);
    // Asks the kernel directly, through a virtual machine of its own, so that the expected size
    // does not come from the layer being tested. The number is copied out before both descriptors
    // are closed.
    int vm = ioctl(kvm, KVM_CREATE_VM, 0);
    ASSERT_GE(vm, 0);
    const int reported = ioctl(vm, KVM_CHECK_EXTENSION, KVM_CAP_XSAVE2);
    close(vm);
    close(kvm);
    const size_t size = whv_xsave_state_size(p);
    // A host without this capability answers 0, which gives 4096; a report of, say, 8192 is taken
    // as it is.
    EXPECT_EQ(size, reported > 4096 ? (size_t)reported : 4096u);
    std::vector<uint8_t> img(size + 64);
    // The size must match exactly, so even a larger buffer is refused. The vector has the 64 extra
    // bytes so that the size passed is true.
    EXPECT_EQ(whv_get_virtual_processor_xsave_state(p, 0, img.data(), size + 64), WHV_E_INVALIDARG);
    ASSERT_EQ(whv_get_virtual_processor_xsave_state(p, 0, img.data(), size), WHV_S_OK);
    // XMM5 at 160 + 5 * 16 in the legacy area, SSE state in XSTATE_BV.
    for (int b = 0; b < 16; b++) img[240 + b] = (uint8_t)(0xa0 + b);
    img[512] |= 2;
    ASSERT_EQ(whv_set_virtual_processor_xsave_state(p, 0, img.data(), size), WHV_S_OK);
    // Starts as zeros, so a match below has to come from the image read back.
    std::vector<uint8_t> back(size);
    ASSERT_EQ(whv_get_virtual_processor_xsave_state(p, 0, back.data(), size), WHV_S_OK);
    EXPECT_EQ(0, memcmp(back.data() + 240, img.data() + 240, 16));
    whv_delete_partition(p);
}

// INC RAX three times at 0x1000 (0x1000, 0x1003, 0x1006), then HLT.
void put_inc_rax_program(uint8_t *ram)
{
    // These bytes mean INC RAX in 64-bit mode alone, where 0x48 is a prefix; in 16- or 32-bit mode
    // 0x48 is a decrement by itself. The processor therefore has to be in long mode before it runs
    // them. HLT lands at 0x1009.
    static const uint8_t code[] = {0x48, 0xff, 0xc0, 0x48, 0xff, 0xc0, 0x48, 0xff, 0xc0, 0xf4};
    memcpy(ram + 0x1000, code, sizeof(code));
}

// The words the log gives an exit the engine cannot go on from: the
// host's sub-error by name, the instruction bytes it gave, the hardware's
// reason for refusing to enter, and always the host's exit code.
TEST(WhvExitWords, EachExitTheEngineStopsOnIsDescribed)
{
    struct Case {
        uint64_t host_reason;
        uint32_t suberror;
        std::vector<uint8_t> bytes;
        uint64_t entry_failure;
        const char *words;
    } cases[] = {
        {17, 1, {0x0f, 0x01, 0xd9}, 0,
         "internal error of the hypervisor: emulation failure (sub-error 1), instruction bytes 0f 01 d9 "
         "[host exit code 17]"},
        {17, 3, {}, 0,
         "internal error of the hypervisor: an event (exception or interrupt) could not be delivered "
         "(sub-error 3) [host exit code 17]"},
        {17, 9, {}, 0, "internal error of the hypervisor: unknown (sub-error 9) [host exit code 17]"},
        {9, 0, {}, 0x80000021, "the processor refused to enter the guest (hardware reason 0x80000021) "
                               "[host exit code 9]"},
        {8, 0, {}, 0, "the guest shut the processor down [host exit code 8]"},
        {123, 0, {}, 0, "an exit the engine does not handle [host exit code 123]"},
    };
    for (const Case &c : cases) {
        // exit_reason stays zero in each case, so the different wordings come from the fields
        // filled in below.
        WhvRunVpExitContext e{};
        e.hardware_reason = c.host_reason;
        e.suberror = c.suberror;
        // A size of zero means the host gave no instruction bytes, and the text then leaves that
        // part out.
        e.insn_size = (uint8_t)c.bytes.size();
        memcpy(e.insn_bytes, c.bytes.data(), c.bytes.size());
        e.entry_failure_reason = c.entry_failure;
        char buf[256];
        whv_describe_exit(&e, buf, sizeof buf);
        EXPECT_STREQ(buf, c.words);
    }
    // A short buffer is cut, not overrun.
    WhvRunVpExitContext e{};
    e.hardware_reason = 17;
    e.suberror = 1;
    char small[8];
    memset(small, 'x', sizeof small);
    // Told of 6 bytes, the call may write five letters and the terminator, indexes 0 to 5. The
    // array is larger, so index 6 shows whether it went further.
    whv_describe_exit(&e, small, 6);
    EXPECT_STREQ(small, "inter");
    EXPECT_EQ(small[6], 'x');
}

}  // namespace

TEST_F(WhvGuest, AProcessorCreatedAgainWithItsIndexRunsAgain)
{
    EXPECT_EQ(whv_create_virtual_processor(p_, 0), WHV_E_INVALIDARG) << "index 0 is taken";
    boot("realmode");
    expect_io(run(), 0x10, 1, true, 0x11);
    // The processor is removed in the middle of its program, after the first of its exits.
    ASSERT_EQ(whv_delete_virtual_processor(p_, 0), WHV_S_OK);
    EXPECT_EQ(whv_delete_virtual_processor(p_, 0), WHV_E_NOT_FOUND);
    // The host keeps processor numbers for the VM's life: the parked
    // processor comes back and runs the program again from its start.
    ASSERT_EQ(whv_create_virtual_processor(p_, 0), WHV_S_OK);
    // The RAM belongs to the partition and outlives the processor, but RIP and the segments have
    // to be set again for the program to start from 0x1000.
    boot("realmode");
    expect_io(run(), 0x10, 1, true, 0x11);
}

TEST_F(WhvGuest, InitialApicIdAndClockFrequency)
{
    // A value no processor here has, so a call that reports success without storing an id is
    // noticed.
    uint32_t id = 99;
    ASSERT_EQ(whv_get_initial_apic_id(p_, 0, &id), WHV_S_OK);
    EXPECT_EQ(id, 0u) << "a processor starts with its index";
    // Without the host's local APIC the id is the device model's to choose.
    EXPECT_EQ(whv_set_initial_apic_id(p_, 0, 6), WHV_S_OK);
    ASSERT_EQ(whv_get_initial_apic_id(p_, 0, &id), WHV_S_OK);
    EXPECT_EQ(id, 6u);
    EXPECT_EQ(whv_set_initial_apic_id(p_, 7, 7), WHV_E_INVALIDARG) << "no processor 7";

    uint64_t hz = 0;
    WhvStatus st = whv_get_processor_clock_frequency(p_, 0, &hz);
    if (st == WHV_E_CAPABILITY_NOT_SUPPORTED) GTEST_SKIP() << "the host does not report its TSC frequency";
    ASSERT_EQ(st, WHV_S_OK);
    EXPECT_GT(hz, 1000000u);
    // Converting from kHz multiplies by 1000: 2,400,000 kHz becomes 2,400,000,000 Hz, with the
    // last three digits zero.
    EXPECT_EQ(hz % 1000, 0u) << "reported in kHz";
    EXPECT_EQ(whv_get_interrupt_clock_frequency(p_, &hz), WHV_E_CAPABILITY_NOT_SUPPORTED);
}

TEST_F(WhvGuest, GuestDebugStepsAndStopsAtHardwareBreakpoints)
{
    if (!(whv_guest_debug_caps(p_) & WHV_GUEST_DEBUG_SUPPORTED)) {
        GTEST_SKIP() << "the host offers no guest debugging";
    }
    enter_long_mode();
    // This test does not use boot(): the code is placed by hand, and RIP, RAX and RFLAGS are set
    // below over the state enter_long_mode() leaves. RAX starts at 0 and so counts the INCs that
    // have run.
    put_inc_rax_program(ram_);
    WhvRegisterName names[] = {WhvX64RegisterRip, WhvX64RegisterRax, WhvX64RegisterRflags};
    WhvRegisterValue v[3] = {};
    v[0].reg64 = 0x1000;
    v[2].reg64 = 2;
    ASSERT_EQ(whv_set_virtual_processor_registers(p_, 0, names, 3, v), WHV_S_OK);

    WhvGuestDebug d{};
    d.enable = d.single_step = true;
    ASSERT_EQ(whv_set_guest_debug(p_, 0, &d), WHV_S_OK);
    WhvRunVpExitContext e = run();
    ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonException) << "host exit " << e.hardware_reason;
    EXPECT_EQ(e.exception.vector, 1u);
    EXPECT_TRUE(e.exception.dr6 & (1u << 14)) << "single-step status";
    // A single-step stop comes after the instruction: the first INC is done and RIP is at the
    // second.
    EXPECT_EQ(reg(WhvX64RegisterRip), 0x1003u);
    EXPECT_EQ(reg(WhvX64RegisterRax), 1u);

    // Clearing the structure drops single-stepping. From 0x1003 a step would also stop at 0x1006,
    // so it could hide a breakpoint that did not work; the DR6 check below tells the two apart.
    d = {};
    d.enable = d.hardware_breakpoints = true;
    d.dr[2] = 0x1006;
    // The local enable bit for slot n is bit 2n, so slot 2 uses bit 4. Its type and length fields
    // stay zero, which means execution of the instruction at that address.
    d.dr7 = 1u << 4;  // slot 2, execute
    ASSERT_EQ(whv_set_guest_debug(p_, 0, &d), WHV_S_OK);
    e = run();
    ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonException) << "host exit " << e.hardware_reason;
    EXPECT_EQ(e.exception.vector, 1u);
    EXPECT_TRUE(e.exception.dr6 & (1u << 2)) << "slot 2 hit";
    EXPECT_EQ(reg(WhvX64RegisterRip), 0x1006u);
    // An execution breakpoint stops before its instruction, so the third INC has not run yet.
    EXPECT_EQ(reg(WhvX64RegisterRax), 2u);

    // Debugging off: the program runs to its HLT.
    d = {};
    ASSERT_EQ(whv_set_guest_debug(p_, 0, &d), WHV_S_OK);
    // The stop was in front of the INC at 0x1006; with the breakpoint gone it runs, bringing RAX
    // to 3.
    e = run();
    EXPECT_EQ(e.exit_reason, WhvRunVpExitReasonX64Halt);
    EXPECT_EQ(reg(WhvX64RegisterRax), 3u);
}
