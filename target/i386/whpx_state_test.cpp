// Register state transfer between the vCPU record and the hypervisor.
#include "target/i386/whpx-state.h"
#include "target/i386/x86-cpu.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "target/i386/cpuid.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu-model.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx_test_probe.h"
#include "target/i386/xsave-image.h"
#include "util/test-paths.h"

namespace {

// Checks that register state survives the trip between an X86CpuArchState record and the
// hypervisor's form of it. The first tests need no hypervisor: they convert a record built by
// fp_record to register values or an XSAVE image, convert it back into a zeroed record and compare
// the two. The WhpxState tests create a partition with 512 KiB of guest RAM, run a tiny guest
// until it halts, and compare what the virtual processor holds with the record. They skip when the
// host lacks a capability they depend on.
const X87Register kPi = {0xc90fdaa22168c235ull, 0x4000};
// The top bit of the 16-bit half is the sign and the rest is the exponent biased by 16383. Here
// 0xbffe is negative with exponent 0x3ffe, which is -1, so the mantissa 1.0 gives -0.5.
const X87Register kMinusHalf = {0x8000000000000000ull, 0xbffe};
const X87Register kDenormal = {0x0000000000000001ull, 0x8000};  // smallest negative denormal

// A record with two values on the x87 stack (ST(0) = pi, ST(1) = -0.5).
X86CpuArchState fp_record(unsigned top)
{
    // The top argument must be 0 to 7, because it indexes fpregs directly; the other slots wrap
    // with & 7. With top = 6, pi is in physical register 6, -0.5 in 7 and the denormal in (6 + 5)
    // & 7 = 3.
    X86CpuArchState env{};
    env.fp_top = top;
    // A tag of 1 means empty and 0 means in use, so all eight start empty and only the two stack
    // values are marked below.
    for (int i = 0; i < 8; i++) env.fptags[i] = 1;
    env.fpregs[top] = kPi;
    env.fpregs[(top + 1) & 7] = kMinusHalf;
    env.fpregs[(top + 5) & 7] = kDenormal;  // content of an empty register survives too
    env.fptags[top] = 0;
    env.fptags[(top + 1) & 7] = 0;
    env.fpuc = 0x037f;
    // The stack top is not part of this word; it lives in fp_top and is merged in only when the
    // state is converted.
    env.fpus = 0x0200;  // C1
    env.fpop = 0x1d9;
    env.fpip = 0x1234;
    env.mxcsr = 0x1f80;
    for (int i = 0; i < 16; i++) {
        // Every byte gets a different value, up to 15 * 16 + 15 = 255, so a swapped register or a
        // shifted byte shows up.
        for (int b = 0; b < 16; b++) env.xmm_regs[i].b[b] = (uint8_t)(i * 16 + b);
    }
    return env;
}

// Registers are compared by physical index, empty ones included, so a record rotated by the wrong
// stack top fails even if its stack reads the same. Of each vector register only the low 16 bytes
// of the first 16 are compared.
void expect_fp_equal(const X86CpuArchState &a, const X86CpuArchState &b)
{
    EXPECT_EQ(a.fp_top, b.fp_top);
    EXPECT_EQ(a.fpuc, b.fpuc);
    EXPECT_EQ(a.fpus, b.fpus);
    EXPECT_EQ(a.fpop, b.fpop);
    EXPECT_EQ(a.fpip, b.fpip);
    EXPECT_EQ(a.mxcsr, b.mxcsr);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(a.fpregs[i].low, b.fpregs[i].low) << i;
        EXPECT_EQ(a.fpregs[i].high, b.fpregs[i].high) << i;
        EXPECT_EQ(a.fptags[i], b.fptags[i]) << i;
    }
    for (int i = 0; i < 16; i++) EXPECT_EQ(memcmp(a.xmm_regs[i].b, b.xmm_regs[i].b, 16), 0) << i;
}

TEST(WhpxFpState, EightyBitValuesTravelInStackOrderBothWays)
{
    // Each stack top is tried, since the rotation between physical and stack order wraps at a
    // different place for each.
    for (unsigned top = 0; top < 8; top++) {
        X86CpuArchState env = fp_record(top);
        WhvRegisterValue v[26];
        whpx_fp_state_to_values(&env, v);
        // The hypervisor sees ST(0), ST(1) first, with all 80 bits.
        EXPECT_EQ(v[16].fp.mantissa, kPi.low) << top;
        EXPECT_EQ(v[16].fp.exponent_sign, kPi.high) << top;
        EXPECT_EQ(v[17].fp.exponent_sign, kMinusHalf.high) << top;
        // Slots 16 to 23 hold ST(0) to ST(7), so slot 21 is ST(5), the empty register that
        // fp_record filled with the denormal.
        EXPECT_EQ(v[21].fp.exponent_sign, kDenormal.high) << top;
        const WhvX64FpControlStatus &c = v[24].fp_control_status;
        // Bits 11 to 13 of the status word carry the stack top. For top = 6 the word is 0x0200 | 6
        // << 11 = 0x3200, and masking out 0x3800 leaves C1 alone.
        EXPECT_EQ((c.fsw >> 11) & 7, top);
        EXPECT_EQ(c.fsw & ~0x3800, 0x0200);
        // The polarity is the reverse of fptags: a set bit means in use. For top = 7 the second
        // register wraps to 0, giving 0x81.
        EXPECT_EQ(c.ftw, (1 << top) | (1 << ((top + 1) & 7)));  // physical registers in use
        EXPECT_EQ(v[25].xmm_control_status.mxcsr, 0x1f80u);
        EXPECT_EQ(memcmp(&v[3], env.xmm_regs[3].b, 16), 0);

        X86CpuArchState back{};
        whpx_fp_state_from_values(v, &back);
        expect_fp_equal(back, env);
    }
}

// The whole record into a running virtual processor and back.
TEST(WhpxXsave, TheImageSizeIsWhatTheHypervisorOffersWithinTheHostsImage)
{
    // The expected size is the smaller of what the leaf reports and what the host's image holds. A
    // leaf of 0 falls back to 576, the 512-byte legacy area plus the 64-byte header.
    const struct {
        uint32_t leaf;
        size_t host, moved;
    } cases[] = {
        {11008, 11008, 11008},  // tile data: the host's image holds it
        {11008, 4096, 4096},    // the host keeps no tile data for its guests
        {2696, 11008, 2696},    // AVX-512 and protection keys only
        {2696, 4096, 2696},
        {0, 4096, 576},         // no leaf 0xD: the legacy area and header
    };
    for (const auto &c : cases) {
        EXPECT_EQ(whpx_xsave_image_size(c.leaf, c.host), c.moved) << c.leaf << " " << c.host;
    }
}

// Adapts x86_xsave_leaf to the callback in XsaveLeaf. The opaque pointer is the record itself,
// which must outlive the XsaveLeaf that points to it.
void leaf_of_record(void *opaque, uint32_t sub, uint32_t out[4])
{
    x86_xsave_leaf((const X86CpuArchState *)opaque, sub, out);
}

// An image of more than 4096 bytes, standard and compacted, carries the
// tiles and the AVX-512 state back into the record.
TEST(WhpxXsave, AnImagePastFourKilobytesCarriesTheTiles)
{
    x86_xsave_layout_standard();
    // Bits 0 to 2 are x87, SSE and AVX, 5 to 7 the AVX-512 parts, 9 the protection keys, and 17
    // and 18 the tile configuration and tile data.
    constexpr uint64_t kComps = 0xE7ull | 1ull << 9 | 1ull << 17 | 1ull << 18;
    X86CpuArchState env = fp_record(2);
    env.features[21] = kComps;
    env.xcr0 = kComps;
    env.xstate_bv = kComps;
    for (int r = 0; r < 32; r++) {
        // This replaces the XMM bytes from fp_record. The values run from 1 to 31 * 5 + 63 + 1 =
        // 219, so none is zero and a register that was not carried cannot match a zeroed record.
        for (int b = 0; b < 64; b++) env.xmm_regs[r].b[b] = (uint8_t)(r * 5 + b + 1);
    }
    for (int i = 0; i < 8; i++) env.opmask_regs[i] = 0x0102030405060708ull * (i + 1);
    env.pkru = 0x55555554;
    for (int i = 0; i < 64; i++) env.xtilecfg[i] = (uint8_t)(i + 1);
    for (int i = 0; i < 8192; i++) env.xtiledata[i] = (uint8_t)(i * 7 + 3);
    uint32_t leaf[4];
    x86_xsave_leaf(&env, 0, leaf);
    // leaf[2] is ECX of sub-leaf 0, the size of an image with all supported components. The 8192
    // bytes of tile data come last, so in the standard form they start at 11008 - 8192 = 2816.
    const size_t size = whpx_xsave_image_size(leaf[2], 11008);
    ASSERT_EQ(size, 11008u);
    const XsaveLeaf hv = {leaf_of_record, &env};

    std::vector<uint8_t> standard(size);
    x86_cpu_xsave_all_areas(&env, standard.data(), size);
    std::vector<uint8_t> compacted(size);
    const long n = compact_xsave_area(standard.data(), size, kComps, kComps, &hv, compacted.data(), size);
    // This must stop the test on failure, because n is signed and is cast to size_t below.
    ASSERT_GT(n, 4096);
    const struct {
        const char *form;
        const uint8_t *image;
        size_t size;
    } forms[] = {{"standard", standard.data(), size}, {"compacted", compacted.data(), (size_t)n}};
    for (const auto &f : forms) {
        SCOPED_TRACE(f.form);
        X86CpuArchState back{};
        // Only the component mask is set in the zeroed record, so the state that matches
        // afterwards came from the image.
        back.features[21] = kComps;
        ASSERT_TRUE(whpx_xsave_image_to_record(&back, f.image, f.size, &hv));
        EXPECT_EQ(0, memcmp(back.xtiledata, env.xtiledata, sizeof env.xtiledata));
        EXPECT_EQ(0, memcmp(back.xtilecfg, env.xtilecfg, sizeof env.xtilecfg));
        EXPECT_EQ(0, memcmp(back.xmm_regs, env.xmm_regs, sizeof env.xmm_regs));
        EXPECT_EQ(0, memcmp(back.opmask_regs, env.opmask_regs, sizeof env.opmask_regs));
        EXPECT_EQ(back.pkru, env.pkru);
        expect_fp_equal(back, env);
    }
    // Cut at 4096 bytes the image ends inside the tile data, which then
    // does not travel.
    X86CpuArchState cut{};
    cut.features[21] = kComps;
    // The call still succeeds on the short image. Only 4096 - 2816 = 1280 bytes of tile data lie
    // before the cut.
    ASSERT_TRUE(whpx_xsave_image_to_record(&cut, standard.data(), 4096, &hv));
    EXPECT_NE(0, memcmp(cut.xtiledata, env.xtiledata, sizeof env.xtiledata));
}

TEST(WhpxState, RecordSurvivesARunTheGuestDoesNotTouch)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    if (!whpx_test::host_keeps_vector_state()) {
        GTEST_SKIP() << "the hypervisor's register and XSAVE views of the vector state disagree";
    }
    WhvPartition *p;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    const size_t ram_size = 512 << 10;
    auto *ram = (uint8_t *)mmap(nullptr, ram_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_EQ(whv_map_gpa_range(p, ram, 0, ram_size,
                                WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                    WhvMapGpaRangeFlagExecute),
              WHV_S_OK);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    WhvRegisterName star = WhvX64RegisterStar;
    WhvRegisterValue probe;
    if (whv_failed(whv_get_virtual_processor_registers(p, 0, &star, 1, &probe))) {
        // The partition goes first, because it still maps these host pages as guest RAM; the end
        // of the test keeps the same order.
        whv_delete_partition(p);
        munmap(ram, ram_size);
        GTEST_SKIP() << "the hypervisor refuses model-specific register transfer";
    }
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/cpuid.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    memcpy(ram + 0x1000, code.data(), code.size());

    X86CpuArchState env = fp_record(5);
    // The last product exceeds 64 bits and wraps to 0x1111111111111110, which still differs from
    // the other registers.
    for (int i = 0; i < 16; i++) env.regs[i] = 0x1111111111111111ull * (i + 1);
    env.regs[R_EAX] = 0;  // cpuid leaf 0 changes EAX-EDX only
    env.eip = 0x1000;
    env.eflags = 2;
    // The access byte sits in bits 8 to 15 of flags, as in a descriptor's high word, whereas the
    // hypervisor's own segment value takes it unshifted.
    for (int i = 0; i < 6; i++) env.segs[i] = {0, 0, 0xffff, 0x93u << 8};
    env.segs[R_CS].flags = 0x9bu << 8;
    // The base follows the real-mode rule, selector times 16: 0x1234 * 16 = 0x12340.
    env.segs[R_FS] = {0x1234, 0x12340, 0xffff, 0x93u << 8};
    env.ldt = {0, 0, 0xffff, 0x82u << 8};
    env.tr = {0, 0, 0xffff, 0x8bu << 8};
    env.gdt = {0, 0x5000, 0x27, 0};
    env.idt = {0, 0, 0x3ff, 0};
    // The protection and paging bits are clear, so the guest runs in real mode and fetches its
    // code at 0x1000 through a CS base of 0.
    env.cr[0] = 0x60000010;
    env.star = 0x0023001000000000ull;
    // This address and the one in kernelgsbase must be canonical, since the processor rejects
    // other values for these registers.
    env.lstar = 0xffffffff81000000ull;
    env.kernelgsbase = 0xffff888000001000ull;
    env.sysenter_cs = 0x10;
    env.pat = 0x0007040600070406ull;
    ASSERT_TRUE(whpx_set_registers(p, 0, &env, WHPX_SET_RUNTIME_STATE));
    WhvRunVpExitContext e;
    ASSERT_EQ(whv_run_virtual_processor(p, 0, &e), WHV_S_OK);
    ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonX64Halt);

    X86CpuArchState back{};
    ASSERT_TRUE(whpx_get_registers(p, 0, &back));
    // Indexes 0 to 3 are RAX, RCX, RDX and RBX, which CPUID overwrites, so the comparison starts
    // at RSP.
    for (int i = 4; i < 16; i++) EXPECT_EQ(back.regs[i], env.regs[i]) << i;
    EXPECT_EQ(back.eip, 0x1003u);  // cpuid (2 bytes) and hlt (1 byte)
    EXPECT_EQ(back.segs[R_FS].base, 0x12340u);
    EXPECT_EQ(back.segs[R_FS].selector, 0x1234u);
    EXPECT_EQ(back.gdt.base, 0x5000u);
    EXPECT_EQ(back.gdt.limit, 0x27u);
    EXPECT_EQ(back.star, env.star);
    EXPECT_EQ(back.lstar, env.lstar);
    EXPECT_EQ(back.kernelgsbase, env.kernelgsbase);
    EXPECT_EQ(back.sysenter_cs, 0x10u);
    EXPECT_EQ(back.pat, env.pat);
    expect_fp_equal(back, env);
    whv_delete_partition(p);
    munmap(ram, ram_size);
}

// The guest reads, with its own CPUID instruction, the leaves of the record.
TEST(WhpxState, GuestSeesTheCpuidOfTheRecord)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    if (!whpx_test::host_applies_cpuid_table()) {
        GTEST_SKIP() << "the hypervisor answers CPUID itself and ignores the table it took";
    }
    WhvPartition *p;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    const size_t ram_size = 512 << 10;
    auto *ram = (uint8_t *)mmap(nullptr, ram_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_EQ(whv_map_gpa_range(p, ram, 0, ram_size,
                                WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                    WhvMapGpaRangeFlagExecute),
              WHV_S_OK);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    X86Vcpu cpu{};
    X86CpuArchState &env = cpu.env;
    // These limits cover the highest basic and extended leaves queried below, 0xb and 0x80000008.
    env.level = 0xb;
    env.xlevel = 0x80000008;
    uint32_t v[3];
    x86_cpu_vendor_set(v, "AuthenticAMD", nullptr);
    env.vendor1 = v[0];
    env.vendor2 = v[1];
    env.vendor3 = v[2];
    x86_cpu_version_set_family(&env.version, 23, nullptr);
    x86_cpu_model_id_set(env.model_id, "Orvik Test Processor");
    for (const char *f : {"fpu", "tsc", "msr", "pae", "cx8", "cmov", "mmx", "fxsr", "sse", "sse2",
                          "lm", "nx", "syscall"}) {
        int w;
        uint64_t m;
        ASSERT_TRUE(x86_feature_lookup(f, &w, &m));
        // Several names can share a feature word, so each mask is ORed in.
        env.features[w] |= m;
    }
    env.nr_threads = env.nr_cores = env.nr_modules = env.nr_dies = 1;
    cpu.phys_bits = cpu.guest_phys_bits = 40;
    // Standard error is captured around the call so that a refusal can be quoted in the skip
    // message.
    testing::internal::CaptureStderr();
    bool taken = whpx_set_cpuid_from_record(p, 0, &cpu);
    std::string err = testing::internal::GetCapturedStderr();
    if (!taken) {
        whv_delete_partition(p);
        munmap(ram, ram_size);
        GTEST_SKIP() << "the hypervisor refuses to take a CPUID table: " << err;
    }
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/cpuid.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    memcpy(ram + 0x1000, code.data(), code.size());
    const uint32_t leaves[][2] = {{0, 0}, {1, 0}, {7, 0}, {0xb, 1}, {0x80000000, 0},
                                  {0x80000001, 0}, {0x80000002, 0}, {0x80000008, 0}};
    for (auto &l : leaves) {
        // Every register is loaded again for each leaf, because the previous run left RIP past the
        // hlt and the CPUID results in RAX and RCX.
        WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterRip, WhvX64RegisterRflags,
                                   WhvX64RegisterRax, WhvX64RegisterRcx};
        WhvRegisterValue vals[5] = {};
        vals[0].segment = {0, 0xffff, 0, 0x9b};
        vals[1].reg64 = 0x1000;
        vals[2].reg64 = 2;
        vals[3].reg64 = l[0];
        vals[4].reg64 = l[1];
        ASSERT_EQ(whv_set_virtual_processor_registers(p, 0, names, 5, vals), WHV_S_OK);
        WhvRunVpExitContext e;
        ASSERT_EQ(whv_run_virtual_processor(p, 0, &e), WHV_S_OK);
        ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonX64Halt);
        WhvRegisterName out[] = {WhvX64RegisterRax, WhvX64RegisterRbx, WhvX64RegisterRcx,
                                 WhvX64RegisterRdx};
        WhvRegisterValue got[4];
        ASSERT_EQ(whv_get_virtual_processor_registers(p, 0, out, 4, got), WHV_S_OK);
        uint32_t want[4];
        // The expected values come from the same record that filled the hypervisor's table, asked
        // for the same leaf and sub-leaf. CPUID returns 32-bit results, so only the low halves are
        // compared.
        cpu_x86_cpuid(&cpu, l[0], l[1], want);
        for (int i = 0; i < 4; i++) EXPECT_EQ((uint32_t)got[i].reg64, want[i]) << std::hex << l[0];
    }
    whv_delete_partition(p);
    munmap(ram, ram_size);
}

}  // namespace
