// The XSAVE image conversions, against each other and against the layout
// this host's own XSAVE and XSAVEC write.
#include "target/i386/xsave-image.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "target/i386/cpu-features.h"
#include "util/error.h"
#include <glib.h>

namespace {

// A record with every extended-state field holding distinct bytes and two
// values on an x87 stack whose top is `top`.
constexpr uint64_t kMpx = 1ull << 3 | 1ull << 4, kApx = 1ull << 19;
// The value 0xE7 covers bits 0-2 and 5-7: x87, SSE, AVX and the three AVX-512 parts. Bit 19 (APX)
// stays out because MPX is in, so a caller that wants both in a comparison adds kApx itself.
constexpr uint64_t kAllComps = 0xE7ull | kMpx | 1ull << 9 | 1ull << 17 | 1ull << 18;

// The MPX registers and APX's R16-R31 share their place: a record has one
// of them (`apx`).
X86CpuArchState full_record(unsigned top, bool apx = false)
{
    // Fields not set below stay zero, R16-R31 among them when `apx` is false, so they match a
    // restored record that also started from zero.
    X86CpuArchState env{};
    env.fp_top = top;
    // A tag of 1 means empty and 0 means in use. All eight start empty, and the two registers on
    // the stack are marked after the loop.
    for (int i = 0; i < 8; i++) env.fptags[i] = 1;
    // Bit 63 is the explicit integer bit and the index goes into bits 40-42, so register 3 holds
    // low 0x8000030000000000 and high 0x4002.
    for (int i = 0; i < 8; i++) env.fpregs[i] = {0x8000000000000000ull | (uint64_t)i << 40, (uint16_t)(0x3fff + i)};
    env.fptags[top] = 0;
    // The mask wraps the stack: with `top` 7 the second value sits in register 0.
    env.fptags[(top + 1) & 7] = 0;
    env.fpuc = 0x037f;
    // Bits 11-13 are clear here because the record keeps the stack top in fp_top; the image merges
    // the two.
    env.fpus = 0x4200;
    env.fpop = 0x1d9;
    env.fpip = 0x1122334455667788ull;
    env.fpdp = 0x99aabbccddeeff00ull;
    env.mxcsr = 0x1fa0;
    for (int r = 0; r < 32; r++) {
        // Steps of 7 over 32 registers stay below 256, so the same byte position differs between
        // any two registers and a swapped register shows up. The 64 bytes take in the XMM, YMM and
        // ZMM parts.
        for (int b = 0; b < 64; b++) env.xmm_regs[r].b[b] = (uint8_t)(r * 7 + b * 3 + 1);
    }
    for (int i = 0; i < 4; i++) env.bnd_regs[i] = {0x1000ull * (i + 1), 0x2000ull * (i + 1)};
    env.bndcs_regs = {0x5001, 0x6002};
    for (int i = 0; i < 8; i++) env.opmask_regs[i] = 0x0101010101010101ull * (i + 1);
    env.pkru = 0x55555554;
    for (int i = 0; i < 64; i++) env.xtilecfg[i] = (uint8_t)(i + 0x40);
    // Byte 1 is 13 and byte 7 is 91; later tests rely on these being nonzero when they expect zero
    // after a restore.
    for (int i = 0; i < 8192; i++) env.xtiledata[i] = (uint8_t)(i * 13);
    env.xstate_bv = kAllComps;
    if (apx) {
        for (int i = 16; i < 32; i++) env.regs[i] = 0x1000000000000001ull * i;
        // The MPX fields were filled above, so they are cleared along with their bits below; a
        // restored APX record has zeros there too.
        memset(env.bnd_regs, 0, sizeof env.bnd_regs);
        env.bndcs_regs = {};
        env.xstate_bv = (kAllComps & ~kMpx) | kApx;
    }
    return env;
}

// What the image carries, as text, so a mismatch names the field.
std::string xstate_of(const X86CpuArchState &e, uint64_t comps)
{
    std::string s;
    // Bytes are printed in memory order, so on this little-endian platform the value 0x037f reads
    // as 7f03 in a failure message.
    auto add = [&](const char *name, const void *p, size_t n) {
        s += name;
        s += '=';
        for (size_t i = 0; i < n; i++) {
            char h[3];
            snprintf(h, sizeof h, "%02x", ((const uint8_t *)p)[i]);
            s += h;
        }
        s += '\n';
    };
    // The x87 and SSE fields go in whatever `comps` says; bits 0 and 1 are not looked at. FIP, FDP
    // and FOP are left out, so a test that cares about them compares them itself.
    add("fpuc", &e.fpuc, 2);
    add("fpus", &e.fpus, 2);
    add("fp_top", &e.fp_top, 4);
    add("fptags", e.fptags, 8);
    for (int i = 0; i < 8; i++) {
        if (e.fptags[i]) continue;  // an empty register's content is not compared
        add("fpregs.low", &e.fpregs[i].low, 8);
        add("fpregs.high", &e.fpregs[i].high, 2);
    }
    add("mxcsr", &e.mxcsr, 4);
    // This is bytes 0-15 of each register. Bytes 16-31 belong to component 2 and bytes 32-63 to
    // component 6, so they are added under those bits.
    for (int r = 0; r < 16; r++) add("xmm", e.xmm_regs[r].b, 16);
    if (comps & (1 << 2)) {
        for (int r = 0; r < 16; r++) add("ymmh", &e.xmm_regs[r].q[2], 16);
    }
    if (comps & (1 << 3)) add("bnd", e.bnd_regs, sizeof e.bnd_regs);
    if (comps & (1 << 4)) add("bndcsr", &e.bndcs_regs, sizeof e.bndcs_regs);
    if (comps & (1 << 5)) add("opmask", e.opmask_regs, 64);
    if (comps & (1 << 6)) {
        for (int r = 0; r < 16; r++) add("zmmh", &e.xmm_regs[r].q[4], 32);
    }
    if (comps & (1 << 7)) {
        // Registers 16-31 have no part in the other components, so all 64 bytes come under this
        // one bit.
        for (int r = 16; r < 32; r++) add("hi16zmm", e.xmm_regs[r].b, 64);
    }
    if (comps & (1 << 9)) add("pkru", &e.pkru, 4);
    if (comps & (1 << 17)) add("xtilecfg", e.xtilecfg, 64);
    if (comps & (1 << 18)) add("xtiledata", e.xtiledata, 8192);
    if (comps & (1 << 19)) add("apx", &e.regs[16], 128);
    return s;
}


// A scripted leaf 0xD: the component table's sizes and standard offsets,
// with the components of `align` aligned in the compacted form.
struct ScriptedLeaf {
    // Bit i of each mask stands for component i. A component missing from `comps` is answered with
    // zeros, which the conversions see as an unknown size.
    uint64_t comps;
    uint64_t align;
    // The result points back at this object, so the ScriptedLeaf must outlive every use of the
    // XsaveLeaf.
    XsaveLeaf leaf() { return {answer, this}; }
    static void answer(void *opaque, uint32_t sub, uint32_t out[4])
    {
        const ScriptedLeaf *s = (const ScriptedLeaf *)opaque;
        out[0] = out[1] = out[2] = out[3] = 0;
        // Subleaf 0 gives the component mask split over EAX and EDX; the size fields in EBX and
        // ECX stay zero.
        if (sub == 0) {
            out[0] = (uint32_t)s->comps;
            out[3] = (uint32_t)(s->comps >> 32);
        } else if (sub < XSAVE_COMPONENTS && ((s->comps >> sub) & 1) && sub >= 2) {
            // The table is read at call time, so the answer follows whatever offsets it holds at
            // that moment.
            out[0] = x86_ext_save_areas[sub].size;
            out[1] = x86_ext_save_areas[sub].offset;
            // ECX bit 1 asks for a 64-byte boundary in the compacted form.
            out[2] = ((s->align >> sub) & 1) ? 2 : 0;
        }
    }
};

class XsaveImageTest : public ::testing::Test {
  protected:
    // The component table is global and HostXsaveTest writes the host's offsets into it, so the
    // standard layout is set on both sides of each test to keep the order of tests from mattering.
    void SetUp() override { x86_xsave_layout_standard(); }
    void TearDown() override { x86_xsave_layout_standard(); }
};

constexpr size_t kStdSize = 2752 + 8192 + 256;  // past the tile data and APX

TEST_F(XsaveImageTest, StandardImageRoundTripKeepsEveryComponent)
{
    // Top 7 is the case where the two stacked values wrap round, into registers 7 and 0.
    for (unsigned top : {0u, 3u, 7u}) {
        for (bool apx : {false, true}) {
            const X86CpuArchState env = full_record(top, apx);
            std::vector<uint8_t> img(kStdSize);
            x86_cpu_xsave_all_areas(&env, img.data(), img.size());
            X86CpuArchState back{};
            x86_cpu_xrstor_all_areas(&back, img.data(), img.size());
            // Both masks are compared in both variants, so whichever of MPX and APX is absent must
            // come back as zero.
            EXPECT_EQ(xstate_of(env, kAllComps | kApx), xstate_of(back, kAllComps | kApx))
                << "top " << top << " apx " << apx;
        }
        const X86CpuArchState env = full_record(top);
        std::vector<uint8_t> img(kStdSize);
        x86_cpu_xsave_all_areas(&env, img.data(), img.size());
        X86CpuArchState back{};
        x86_cpu_xrstor_all_areas(&back, img.data(), img.size());
        // These fields and the component bitmap are not part of xstate_of, so they need checks of
        // their own.
        EXPECT_EQ(back.fpip, env.fpip);
        EXPECT_EQ(back.fpdp, env.fpdp);
        EXPECT_EQ(back.fpop, env.fpop);
        EXPECT_EQ(back.xstate_bv, env.xstate_bv);
    }
}

TEST_F(XsaveImageTest, LegacyAreaAndComponentPlaces)
{
    X86CpuArchState env = full_record(3);
    std::vector<uint8_t> img(kStdSize);
    x86_cpu_xsave_all_areas(&env, img.data(), img.size());
    uint16_t w;
    memcpy(&w, img.data(), 2);
    EXPECT_EQ(w, 0x037f);
    memcpy(&w, img.data() + 2, 2);
    EXPECT_EQ(w, 0x4200 | 3 << 11);  // the stack top in bits 11-13
    // The image's tag byte has one bit per physical register, set when in use, the opposite of
    // fptags. Registers 3 and 4 are occupied, giving 0x18.
    EXPECT_EQ(img[4], (1 << 3) | (1 << 4));
    // Slot 0 holds ST(0), as the processor writes it: physical register 3.
    uint64_t q;
    // The x87 slots start at byte 32 and are 16 bytes apart: the 64-bit significand first, then
    // sign and exponent at byte 40. Slots go by stack position but tags by physical register, so
    // only the slots are rotated by the top.
    memcpy(&q, img.data() + 32, 8);
    EXPECT_EQ(q, env.fpregs[3].low);
    memcpy(&w, img.data() + 40, 2);
    EXPECT_EQ(w, env.fpregs[3].high);
    // The upper half of YMM1 at 592-607, K7 at 1088 + 56, PKRU at 2688.
    EXPECT_EQ(0, memcmp(img.data() + 592, &env.xmm_regs[1].q[2], 16));
    EXPECT_EQ(0, memcmp(img.data() + 1088 + 56, &env.opmask_regs[7], 8));
    // Component 6 has 32 bytes per register from 1152, so the second entry is ZMM1; component 7
    // has 64 per register from 1664, so its second entry is ZMM17.
    EXPECT_EQ(0, memcmp(img.data() + 1152 + 32, &env.xmm_regs[1].q[4], 32));
    EXPECT_EQ(0, memcmp(img.data() + 1664 + 64, env.xmm_regs[17].b, 64));
    EXPECT_EQ(0, memcmp(img.data() + 2688, &env.pkru, 4));

    for (int i = 0; i < 8; i++) env.fptags[i] = 1;
    // The same buffer is written again, so the zero tag byte also shows that the old value was
    // replaced.
    x86_cpu_xsave_all_areas(&env, img.data(), img.size());
    EXPECT_EQ(img[4], 0) << "an empty stack";
}

TEST_F(XsaveImageTest, ShortBufferLeavesOutWhatDoesNotFit)
{
    // 4096 bytes hold everything but the tile data.
    const X86CpuArchState env = full_record(0);
    std::vector<uint8_t> img(4096);
    x86_cpu_xsave_all_areas(&env, img.data(), img.size());
    X86CpuArchState back{};
    x86_cpu_xrstor_all_areas(&back, img.data(), img.size());
    const uint64_t fit = kAllComps & ~(1ull << 18);
    EXPECT_EQ(xstate_of(env, fit), xstate_of(back, fit));
    // The source byte is 13, so a zero here means the tile data was neither written nor restored.
    EXPECT_EQ(back.xtiledata[1], 0);
}

// Standard -> compacted -> standard -> record, in several host layouts.
TEST_F(XsaveImageTest, CompactedRoundTrip)
{
    // `host_comps` decides which components have room in the image and `xcr0` which are copied. In
    // the fifth case the AVX-512 parts take up space though they are not enabled.
    struct Case {
        const char *name;
        uint64_t host_comps, align, xcr0;
    } cases[] = {
        {"avx only", 0x7, 0, 0x7},
        {"avx-512 unaligned", 0xE7, 0, 0xE7},
        {"avx-512 aligned", 0xE7, 0xE0, 0xE7},
        {"everything, tiles aligned", kAllComps, 1ull << 18 | 1ull << 5, kAllComps},
        {"avx enabled, avx-512 offered", 0xE7, 0x20, 0x7},
        {"pkru, then an aligned tile configuration", 0x207 | 1ull << 17, 1ull << 17,
         0x207 | 1ull << 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        X86CpuArchState env = full_record(5);
        // Components that are not enabled are not copied, so the record drops them first;
        // otherwise the bitmap comparison at the end could not hold.
        env.xstate_bv &= c.xcr0;
        std::vector<uint8_t> std_img(kStdSize), comp(kStdSize), back_img(kStdSize);
        x86_cpu_xsave_all_areas(&env, std_img.data(), std_img.size());
        ScriptedLeaf host{c.host_comps, c.align};
        const XsaveLeaf hl = host.leaf();
        long n = compact_xsave_area(std_img.data(), std_img.size(), kAllComps, c.xcr0, &hl,
                                    comp.data(), comp.size());
        ASSERT_GT(n, 576);
        // The size helper is not told this case's alignment mask, and padding can only make the
        // image longer, hence "at least" for aligned cases and equality for the rest.
        if (c.align) EXPECT_GE((uint32_t)n, xsave_area_size(c.host_comps, true));
        else EXPECT_EQ((uint32_t)n, xsave_area_size(c.host_comps, true));
        uint64_t xcomp;
        memcpy(&xcomp, comp.data() + XSAVE_XCOMP_BV, 8);
        // The bitmap lists every component with a place in the image, not just those copied: the
        // fifth case has 0xE7 here although `xcr0` is 0x7.
        EXPECT_EQ(xcomp, c.host_comps | XSAVE_XCOMP_COMPACTED);
        // The guest's own leaf carries no alignment flags: the image's
        // writer placed the components.
        ScriptedLeaf guest{kAllComps, 0};
        const XsaveLeaf gl = guest.leaf();
        // The length passed is `n` and not the buffer's size, so reading past the image's own end
        // would be reported as an overrun.
        ASSERT_EQ(0, decompact_xsave_area(comp.data(), (size_t)n, kAllComps, &gl, &hl,
                                          back_img.data(), back_img.size()));
        X86CpuArchState back{};
        x86_cpu_xrstor_all_areas(&back, back_img.data(), back_img.size());
        EXPECT_EQ(xstate_of(env, c.xcr0), xstate_of(back, c.xcr0));
        EXPECT_EQ(back.xstate_bv, env.xstate_bv);
    }
}

TEST_F(XsaveImageTest, CompactedPlacesAlignedComponentsOn64Bytes)
{
    // AVX (256 bytes) and PKRU (8) end at 840: the aligned tile
    // configuration starts at 896, an unaligned one at 840.
    const X86CpuArchState env = full_record(0);
    std::vector<uint8_t> std_img(kStdSize), comp(kStdSize);
    x86_cpu_xsave_all_areas(&env, std_img.data(), std_img.size());
    for (uint64_t align : {0ull, 1ull << 17}) {
        ScriptedLeaf host{0x207 | 1ull << 17, align};
        const XsaveLeaf hl = host.leaf();
        long n = compact_xsave_area(std_img.data(), std_img.size(), kAllComps, kAllComps, &hl,
                                    comp.data(), comp.size());
        // 576 + 256 + 8 = 840, and the next multiple of 64 is 896. PKRU comes before the gap, so
        // it stays at 576 + 256 = 832 either way.
        const size_t at = align ? 896 : 840;
        EXPECT_EQ(n, (long)at + 64);
        EXPECT_EQ(0, memcmp(comp.data() + at, env.xtilecfg, 64)) << align;
        EXPECT_EQ(0, memcmp(comp.data() + 832, &env.pkru, 4));
    }
}

// What the error log said while `fn` ran.
template <typename F>
std::string stderr_of(F fn)
{
    // Google Test allows one stderr capture at a time, so `fn` must not start another. Results
    // other than the log leave through the lambda's references.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST_F(XsaveImageTest, DecompactionRefusesBadImages)
{
    const X86CpuArchState env = full_record(0);
    std::vector<uint8_t> std_img(kStdSize), comp(kStdSize), out(kStdSize);
    x86_cpu_xsave_all_areas(&env, std_img.data(), std_img.size());
    ScriptedLeaf host{0xE7, 0};
    const XsaveLeaf hl = host.leaf();
    const long n = compact_xsave_area(std_img.data(), std_img.size(), kAllComps, 0xE7, &hl,
                                      comp.data(), comp.size());
    // AVX, opmask, ZMM upper halves and ZMM16-31 follow the header with no gaps, 2432 bytes in
    // all; the offsets in the messages below depend on this sum.
    ASSERT_EQ(n, 576 + 256 + 64 + 512 + 1024);
    int rc = 0;

    // Not compacted.
    std::vector<uint8_t> plain = comp;
    // The field is little-endian, so its byte 7 holds bits 56-63 and the mask clears just bit 63,
    // the compacted flag.
    plain[XSAVE_XCOMP_BV + 7] &= 0x7f;
    std::string log = stderr_of([&] {
        rc = decompact_xsave_area(plain.data(), (size_t)n, kAllComps, &hl, &hl, out.data(),
                                  out.size());
    });
    EXPECT_EQ(rc, -22);
    EXPECT_NE(log.find("not in the compacted format"), std::string::npos) << log;

    // Cut short inside the last component.
    log = stderr_of([&] {
        // Component 7 starts at 1408 and needs 1024 bytes, up to 2432, so one missing byte is
        // enough to refuse it.
        rc = decompact_xsave_area(comp.data(), (size_t)n - 1, kAllComps, &hl, &hl, out.data(),
                                  out.size());
    });
    EXPECT_EQ(rc, -7);
    EXPECT_NE(log.find("xsave component 7 overruns source buffer: offset=1408 size=1024 "
                       "buflen=2431"),
              std::string::npos)
        << log;

    // A destination too small for a component's standard place.
    log = stderr_of([&] {
        // Components 5 and 6 end at 1152 and 1664, within 2000 bytes; component 7 would end at
        // 2688 and is the first that does not fit.
        rc = decompact_xsave_area(comp.data(), (size_t)n, kAllComps, &hl, &hl, out.data(), 2000);
    });
    EXPECT_EQ(rc, -7);
    EXPECT_NE(log.find("xsave component 7 overruns destination buffer: offset=1664 size=1024 "
                       "buflen=2000"),
              std::string::npos)
        << log;

    // The image holds AVX-512 state a guest with only AVX does not have:
    // the writer's sizes skip it...
    ScriptedLeaf guest_avx{0x7, 0};
    const XsaveLeaf gl = guest_avx.leaf();
    EXPECT_EQ(0, decompact_xsave_area(comp.data(), (size_t)n, 0x7, &gl, &hl, out.data(),
                                      out.size()));
    X86CpuArchState back{};
    x86_cpu_xrstor_all_areas(&back, out.data(), out.size());
    EXPECT_EQ(xstate_of(env, 0x7), xstate_of(back, 0x7));
    EXPECT_EQ(back.xstate_bv, env.xstate_bv & 0x7);
    // K1 is nonzero in the source record, so zero shows that the skipped state did not leak into
    // the guest's.
    EXPECT_EQ(back.opmask_regs[1], 0u);
    // ...and when nobody knows a component's size the image is refused.
    log = stderr_of([&] {
        // The guest's leaf stands in for the writer's too. Component 5 is the lowest one in the
        // image that it does not know, so that is the one reported.
        rc = decompact_xsave_area(comp.data(), (size_t)n, 0x7, &gl, &gl, out.data(), out.size());
    });
    EXPECT_EQ(rc, -22);
    EXPECT_NE(log.find("xsave component 5: size unknown to both guest and host CPUID"),
              std::string::npos)
        << log;
}

// The host's own layout: offsets from its leaf 0xD, and what its XSAVE
// and XSAVEC write and XRSTOR takes.
class HostXsaveTest : public XsaveImageTest {
  protected:
    void SetUp() override
    {
        // The base call comes first because it sets the standard layout, which the loop below then
        // overwrites with the host's offsets.
        XsaveImageTest::SetUp();
        unsigned a, b, c, d;
        __cpuid(1, a, b, c, d);
        // XGETBV raises an invalid-opcode fault unless this bit (OSXSAVE) is set, so the check has
        // to come before it. A skip in SetUp also keeps the test body from running.
        if (!(c & (1u << 27))) GTEST_SKIP() << "the host's OS has not enabled XSAVE";
        uint32_t lo, hi;
        asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // The mask drops enabled components that full_record does not fill by default.
        xcr0_ = ((uint64_t)hi << 32 | lo) & kAllComps;
        uint32_t r[4];
        host_cpuid(0xD, 0, r);
        // EBX is the standard image size for everything enabled in XCR0, so it can be larger than
        // the masked components need.
        size_ = r[1];
        for (int i = 2; i < XSAVE_COMPONENTS; i++) {
            if (!((xcr0_ >> i) & 1)) continue;
            host_cpuid(0xD, (uint32_t)i, r);
            // The record's fields have fixed sizes, so a host that disagrees about a size fails
            // here, before any image is exchanged.
            ASSERT_EQ(r[0], x86_ext_save_areas[i].size) << "component " << i;
            // The conversions place components by this table, so with the host's offsets in it the
            // processor can load their image with XRSTOR.
            x86_ext_save_areas[i].offset = r[1];
        }
        __cpuid_count(0xD, 1, a, b, c, d);
        has_xsavec_ = a & 2;
    }
    uint64_t xcr0_ = 0;
    size_t size_ = 0;
    bool has_xsavec_ = false;
};

// XSAVE, XSAVEC and XRSTOR fault on an address that is not a multiple of 64.
struct alignas(64) HostArea {
    uint8_t b[16384];
};

// Loads the registers from `in` (through XRSTOR of an image, or the
// instructions below), stores them with XSAVE into `std` and XSAVEC into
// `comp`, and leaves the thread's own state as it was.
void host_xsave(uint64_t mask, const HostArea *in, HostArea *std, HostArea *comp, bool xsavec)
{
    // Static storage starts as zero, which matters: XSAVE writes just XSTATE_BV in the header, and
    // XRSTOR faults when the reserved header bytes are not zero.
    static HostArea saved;
    // The instructions take the component mask in EDX:EAX.
    const uint32_t lo = (uint32_t)mask, hi = (uint32_t)(mask >> 32);
    asm volatile("xsave (%0)" ::"r"(saved.b), "a"(lo), "d"(hi) : "memory");
    asm volatile("xrstor (%0)" ::"r"(in->b), "a"(lo), "d"(hi) : "memory");
    asm volatile("xsave (%0)" ::"r"(std->b), "a"(lo), "d"(hi) : "memory");
    if (xsavec) asm volatile("xsavec (%0)" ::"r"(comp->b), "a"(lo), "d"(hi) : "memory");
    // This must come last: it puts back the state the test's own code was using before the record
    // was loaded.
    asm volatile("xrstor (%0)" ::"r"(saved.b), "a"(lo), "d"(hi) : "memory");
}

TEST_F(HostXsaveTest, HostXsaveMatchesTheRecord)
{
    static HostArea in, std_img, comp, decomp;
    // The host takes the record's image, and gives back the same state in
    // its standard and compacted layouts.
    X86CpuArchState env = full_record(6);
    env.xstate_bv = xcr0_;
    // 0x1f80 masks all SSE exceptions and 0x20 is the precision flag, a harmless bit to follow
    // through. XRSTOR faults if a reserved MXCSR bit is set.
    env.mxcsr = 0x1f80 | 0x20;
    memset(&in, 0, sizeof in);
    x86_cpu_xsave_all_areas(&env, in.b, size_);
    memset(&std_img, 0, sizeof std_img);
    // XSAVEC does not write alignment gaps, and the areas are static and outlive a repeated run,
    // so the byte comparison below needs them zeroed first.
    memset(&comp, 0, sizeof comp);
    host_xsave(xcr0_, &in, &std_img, &comp, has_xsavec_);

    X86CpuArchState back{};
    x86_cpu_xrstor_all_areas(&back, std_img.b, size_);
    // (AMD processors keep FOP, FIP and FDP only with an unmasked x87
    // exception pending: they are not compared.)
    EXPECT_EQ(xstate_of(env, xcr0_), xstate_of(back, xcr0_));

    if (!has_xsavec_) GTEST_SKIP() << "no XSAVEC on this host";
    uint64_t xcomp;
    memcpy(&xcomp, comp.b + XSAVE_XCOMP_BV, 8);
    EXPECT_TRUE(xcomp & XSAVE_XCOMP_COMPACTED);
    // XSAVEC does not report a length, so the whole area is offered as the source; guest and host
    // are the same processor here.
    ASSERT_EQ(0, decompact_xsave_area(comp.b, sizeof comp.b, xcr0_, &xsave_host_leaf,
                                      &xsave_host_leaf, decomp.b, size_));
    X86CpuArchState from_comp{};
    x86_cpu_xrstor_all_areas(&from_comp, decomp.b, size_);
    EXPECT_EQ(xstate_of(env, xcr0_), xstate_of(from_comp, xcr0_));

    // Our compacted image in the host's layout is what XSAVEC wrote.
    static HostArea ours;
    long n = compact_xsave_area(std_img.b, size_, xcr0_, xcr0_, &xsave_host_leaf, ours.b,
                                sizeof ours.b);
    ASSERT_GT(n, 576);
    // The comparison begins after the legacy area and header; XCOMP_BV is checked separately
    // below.
    EXPECT_EQ(0, memcmp(ours.b + 576, comp.b + 576, (size_t)n - 576));
    memcpy(&xcomp, ours.b + XSAVE_XCOMP_BV, 8);
    EXPECT_EQ(xcomp, xcr0_ | XSAVE_XCOMP_COMPACTED);
}

TEST_F(XsaveImageTest, HostPhysBitsAndIdentity)
{
    struct Script {
        uint32_t max_ext, phys, leaf1;
    };
    // The fake must convert to a plain function pointer, so it cannot capture anything and reads
    // its script from static storage.
    static Script s;
    auto fake = [](uint32_t leaf, uint32_t, uint32_t out[4]) {
        out[0] = out[1] = out[2] = out[3] = 0;
        if (leaf == 0) {
            out[0] = 0xd;
            // CPUID returns the vendor text in the order EBX, EDX, ECX, hence out[1], out[3],
            // out[2].
            memcpy(&out[1], "Genu", 4);
            memcpy(&out[3], "ineI", 4);
            memcpy(&out[2], "ntel", 4);
        } else if (leaf == 1) {
            out[0] = s.leaf1;
        } else if (leaf == 0x80000000) {
            out[0] = s.max_ext;
        } else if (leaf == 0x80000008) {
            out[0] = s.phys;
        }
    };
    // In 0x000906ea the stepping is 0xa, the family 6 and the model 0xe with extended model 9 on
    // top: 0x9e. In 0x00a20f10 the family is 15 + 0xa = 25. The width is the low byte, so 0x3027
    // gives 39; the second case scripts it too, but must answer 36 because its highest leaf is too
    // low.
    struct Case {
        uint32_t max_ext, phys, leaf1;
        uint32_t bits;
        int family, model, stepping;
    } cases[] = {
        {0x80000008, 0x3027, 0x000906ea, 39, 6, 0x9e, 10},  // family 6: extended model
        {0x80000004, 0x3027, 0x00000f29, 36, 15, 2, 9},     // no leaf 0x80000008
        {0x80000008, 0x3030, 0x00a20f10, 48, 25, 0x21, 0},  // family 0xF + extended
        {0x80000008, 0x3024, 0x00010523, 36, 5, 2, 3},      // family 5: no extended model
    };
    for (const Case &c : cases) {
        s = {c.max_ext, c.phys, c.leaf1};
        EXPECT_EQ(host_cpu_phys_bits_of(fake), c.bits);
        char vendor[13];
        // None of the cases expects -1, so an output that is never written fails.
        int f = -1, m = -1, st = -1;
        host_cpu_vendor_fms_of(fake, vendor, &f, &m, &st);
        EXPECT_STREQ(vendor, "GenuineIntel");
        EXPECT_EQ(f, c.family) << std::hex << c.leaf1;
        EXPECT_EQ(m, c.model) << std::hex << c.leaf1;
        EXPECT_EQ(st, c.stepping) << std::hex << c.leaf1;
    }
    char vendor[13];
    // The number pointers may be null, and then only the vendor text is filled.
    host_cpu_vendor_fms(vendor, nullptr, nullptr, nullptr);
    EXPECT_EQ(strlen(vendor), 12u);
    EXPECT_GE(host_cpu_phys_bits(), 32u);
}

}  // namespace

namespace {

TEST_F(XsaveImageTest, ComponentsInTheirInitialStateReadAsZero)
{
    // AVX and the tiles marked initial: their bytes in the image do not
    // count, and the record's stale values are cleared.
    X86CpuArchState env = full_record(0);
    std::vector<uint8_t> img(kStdSize);
    x86_cpu_xsave_all_areas(&env, img.data(), img.size());
    uint64_t bv = kAllComps & ~(1ull << 2 | 1ull << 18);
    // Only the header changes; the AVX and tile bytes are still in the image, so a restore that
    // ignored the bitmap would bring them back.
    memcpy(img.data() + XSAVE_XSTATE_BV, &bv, 8);
    // The target starts full and with another stack top, so stale values and an unrestored top
    // would both show.
    X86CpuArchState back = full_record(1);
    x86_cpu_xrstor_all_areas(&back, img.data(), img.size());
    EXPECT_EQ(back.xstate_bv, bv);
    EXPECT_EQ(back.xmm_regs[3].q[2], 0u);
    EXPECT_EQ(back.xmm_regs[3].q[3], 0u);
    EXPECT_EQ(back.xtiledata[7], 0);
    EXPECT_EQ(xstate_of(env, bv), xstate_of(back, bv));
    // Writing leaves them out of the image.
    back.xmm_regs[3].q[2] = 0x77;
    x86_cpu_xsave_all_areas(&back, img.data(), img.size());
    // This is the first byte of YMM3's upper half (3 * 16 = 48 into component 2), where 0x77 would
    // land if the cleared bit were ignored.
    EXPECT_EQ(img[576 + 48], 0);
}

}  // namespace

namespace {

TEST_F(HostXsaveTest, HostX87StackLandsInPhysicalRegisters)
{
    // FLD1 then FLDPI: the stack top is 6, ST(0) = pi in physical
    // register 6, ST(1) = 1 in register 7.
    static HostArea saved, img;
    memset(&img, 0, sizeof img);
    const uint32_t lo = (uint32_t)xcr0_, hi = (uint32_t)(xcr0_ >> 32);
    // Everything is in one asm statement so that no other code can run between the two saves and
    // the restore and touch the registers.
    asm volatile("xsave (%0)\n\t"
                 "fninit\n\tfld1\n\tfldpi\n\t"
                 "xsave (%1)\n\t"
                 "xrstor (%0)" ::"r"(saved.b),
                 "r"(img.b), "a"(lo), "d"(hi)
                 : "memory");
    X86CpuArchState env{};
    x86_cpu_xrstor_all_areas(&env, img.b, size_);
    // FNINIT sets the top to 0 and each load lowers it by one, modulo 8: 0, 7, 6.
    EXPECT_EQ(env.fp_top, 6u);
    // The significand of pi has its integer bit set, and exponent 0x4000 is the bias 0x3fff plus
    // 1, since pi lies between 2 and 4.
    EXPECT_EQ(env.fpregs[6].low, 0xc90fdaa22168c235ull);
    EXPECT_EQ(env.fpregs[6].high, 0x4000);
    EXPECT_EQ(env.fpregs[7].low, 0x8000000000000000ull);
    EXPECT_EQ(env.fpregs[7].high, 0x3fff);
    EXPECT_EQ(env.fptags[6], 0);
    EXPECT_EQ(env.fptags[7], 0);
    EXPECT_EQ(env.fptags[0], 1);
}

}  // namespace

#include "target/i386/x86-cpu.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

TEST(HostCpuInstance, MaxAndHostModelsTakeTheHostsIdentity)
{
    // The objects below are created by type name, so the type modules are initialised first.
    module_call_init(MODULE_INIT_YOM);
    char vendor[13];
    int family, model, stepping;
    host_cpu_vendor_fms(vendor, &family, &model, &stepping);
    uint32_t brand[12];
    // Three leaves of 16 bytes each make up the 48-byte brand string; the 49th byte of
    // `brand_text` keeps it terminated.
    for (uint32_t i = 0; i < 3; i++) host_cpuid(0x80000002 + i, 0, &brand[4 * i]);
    char brand_text[49] = {};
    memcpy(brand_text, brand, 48);

    for (const char *type : {"max-x86_64-cpu", "host-x86_64-cpu"}) {
        Object *obj = object_new(type);
        host_cpu_instance_init(X86_CPU(obj));
        char *v = object_property_get_str(obj, "vendor", &error_abort);
        EXPECT_STREQ(v, vendor) << type;
        // The string getters return a copy that the caller frees.
        g_free(v);
        char *id = object_property_get_str(obj, "model-id", &error_abort);
        // The model ID may be shorter than 48 bytes, so it is compared as a prefix. An empty
        // string would pass that, hence the length check after it.
        EXPECT_EQ(std::string(id), std::string(brand_text).substr(0, strlen(id))) << type;
        EXPECT_GT(strlen(id), 0u);
        g_free(id);
        EXPECT_EQ(object_property_get_int(obj, "family", &error_abort), family) << type;
        EXPECT_EQ(object_property_get_int(obj, "model", &error_abort), model) << type;
        EXPECT_EQ(object_property_get_int(obj, "stepping", &error_abort), stepping) << type;
        EXPECT_TRUE(object_property_get_bool(obj, "host-phys-bits", &error_abort)) << type;
        object_unref(obj);
    }
    // A named model keeps its own identity but for the vendor.
    Object *obj = object_new("base-x86_64-cpu");
    host_cpu_instance_init(X86_CPU(obj));
    char *v = object_property_get_str(obj, "vendor", &error_abort);
    EXPECT_STREQ(v, vendor);
    g_free(v);
    // The flag stays off for a named model, in contrast to the two types in the loop.
    EXPECT_FALSE(object_property_get_bool(obj, "host-phys-bits", &error_abort));
    object_unref(obj);
}

}  // namespace
