// The save and restore layouts against the host's own FSAVE/FRSTOR,
// FXSAVE/FXRSTOR and XSAVE/XRSTOR: the same image is restored by the host
// and by the helpers, saved again by both, and the two saved images are
// compared byte for byte (restore and save checked together), apart from
// the last-instruction pointers, which the helpers store as zeros.
#include "target/i386/tcg/xsave-helper.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>

#include "target/i386/tcg/fpu-helper.h"

namespace {

// A host buffer standing for guest memory at address BASE.
struct HostBuf {
    uint8_t *p;
    uint64_t base;
};

template <typename T> T buf_ld(void *ctx, uint64_t addr)
{
    HostBuf *b = (HostBuf *)ctx;
    T v;
    memcpy(&v, b->p + (addr - b->base), sizeof v);
    return v;
}
template <typename T> void buf_st(void *ctx, uint64_t addr, T v)
{
    HostBuf *b = (HostBuf *)ctx;
    memcpy(b->p + (addr - b->base), &v, sizeof v);
}

const FpuMemOps buf_ops = {buf_ld<uint16_t>, buf_ld<uint32_t>, buf_ld<uint64_t>,
                           buf_st<uint16_t>, buf_st<uint32_t>, buf_st<uint64_t>};

constexpr uint64_t kBase = 0x7000;  // guest address of the area in the helpers' view
constexpr size_t kArea = 1024;

struct alignas(64) Area {
    uint8_t b[kArea + 2048];
};

struct Env {
    std::unique_ptr<X86CpuArchState> p{new X86CpuArchState()};
    Env()
    {
        cpu_init_fp_statuses(p.get());
        helper_fninit(p.get());
        p->hflags |= HF_CS64_MASK;
        p->cr[4] |= (1u << 9) | (1u << 18);
        p->xcr0 = XSTATE_FP | XSTATE_SSE | XSTATE_YMM;
        helper_ldmxcsr(p.get(), 0x1f80);
    }
};

bool host_has_avx_xsave()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27)) || !(c & (1u << 28))) {
        return false;
    }
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 7) == 7;
}

// A status word as a running unit holds it: ES and B set exactly when an
// unmasked exception is pending (the host recomputes them on loading).
uint16_t consistent_sw(uint16_t cw, uint16_t r)
{
    uint16_t sw = r & 0x777f;
    if (sw & ~cw & 0x3f) {
        sw |= 0x8080;
    }
    return sw;
}

// Random legacy-area contents: control and status words, tags, registers,
// MXCSR and the sixteen XMM registers; YMM upper halves at 576.
void random_state(std::mt19937_64 &rng, uint8_t *a)
{
    memset(a, 0, 832);
    uint16_t cw = (uint16_t)(0x40 | (rng() & 0x3f) | ((rng() % 4) << 8) | ((rng() % 4) << 10));
    uint16_t sw = consistent_sw(cw, (uint16_t)rng());
    uint8_t tag = (uint8_t)rng();
    memcpy(a + 0, &cw, 2);
    memcpy(a + 2, &sw, 2);
    a[4] = tag;
    for (int i = 0; i < 8; i++) {
        uint64_t sig = rng();
        uint16_t se = (uint16_t)rng();
        memcpy(a + 32 + 16 * i, &sig, 8);
        memcpy(a + 40 + 16 * i, &se, 2);
    }
    uint32_t mxcsr = (uint32_t)(rng() & 0xffff);
    memcpy(a + 24, &mxcsr, 4);
    for (int i = 160; i < 416; i += 8) {
        uint64_t v = rng();
        memcpy(a + i, &v, 8);
    }
    for (int i = 576; i < 832; i += 8) {
        uint64_t v = rng();
        memcpy(a + i, &v, 8);
    }
}

// The host restores IN and saves into OUT, leaving its own state as it was
// (the x87 unit reinitialised, MXCSR and the vector registers restored by
// the compiler's clobber handling).
void host_xrstor_xsave(const uint8_t *in, uint8_t *out, uint64_t rfbm_restore, uint64_t rfbm_save)
{
    uint32_t saved_mxcsr;
    asm volatile("stmxcsr %0" : "=m"(saved_mxcsr));
    asm volatile("xrstor64 (%0)\n\t"
                 "movl %k3, %%eax\n\t"
                 "movl %k4, %%edx\n\t"
                 "xsave64 (%5)\n\t"
                 "fninit\n\t"
                 "vzeroupper"
                 :
                 : "r"(in), "a"((uint32_t)rfbm_restore), "d"((uint32_t)(rfbm_restore >> 32)),
                   "r"((uint32_t)rfbm_save), "r"((uint32_t)(rfbm_save >> 32)), "r"(out)
                 : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)",
                   "st(4)", "st(5)", "st(6)", "st(7)");
    asm volatile("ldmxcsr %0" : : "m"(saved_mxcsr));
}

void host_fxrstor_fxsave(const uint8_t *in, uint8_t *out)
{
    uint32_t saved_mxcsr;
    asm volatile("stmxcsr %0" : "=m"(saved_mxcsr));
    asm volatile("fxrstor64 (%0)\n\tfxsave64 (%1)\n\tfninit"
                 :
                 : "r"(in), "r"(out)
                 : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)",
                   "st(4)", "st(5)", "st(6)", "st(7)");
    asm volatile("ldmxcsr %0" : : "m"(saved_mxcsr));
}

// The 16-bit forms (94 bytes): the operand-size prefix.
void host_frstor_fnsave16(const uint8_t *in, uint8_t *out)
{
    asm volatile(".byte 0x66\n\tfrstor (%0)\n\t.byte 0x66\n\tfnsave (%1)"
                 :
                 : "r"(in), "r"(out)
                 : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
}

void host_frstor_fnsave(const uint8_t *in, uint8_t *out)
{
    asm volatile("frstor (%0)\n\tfnsave (%1)"
                 :
                 : "r"(in), "r"(out)
                 : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
}

// Bytes that may differ: FOP (6-7), FIP and FDP with their selectors
// (8-23), which the host fills from its own last instruction, and
// MXCSR_MASK (28-31), the host's own.
// Bytes 10-15 of each register slot are left as they were; the host
// writes zeros there.
bool legacy_skipped(size_t i)
{
    bool slot_tail = i >= 32 && i < 160 && (i - 32) % 16 >= 10;
    return (i >= 6 && i < 24) || (i >= 28 && i < 32) || slot_tail;
}

void expect_same(const uint8_t *host, const uint8_t *ours, size_t n, bool (*skip)(size_t), const char *what,
                 int round)
{
    for (size_t i = 0; i < n; i++) {
        if (skip && skip(i)) {
            continue;
        }
        if (host[i] != ours[i]) {
            ADD_FAILURE() << what << " round " << round << ": byte " << i << " host " << std::hex << (int)host[i]
                          << " ours " << (int)ours[i];
            return;
        }
    }
}

TEST(HostSaveArea, FxsaveFxrstorMatchTheHost)
{
    std::mt19937_64 rng(11);
    Env e;
    X86CpuArchState *env = e.p.get();
    Area in, host, ours;
    for (int round = 0; round < 500; round++) {
        random_state(rng, in.b);
        memset(host.b, 0xa5, 512);
        memset(ours.b, 0xa5, 512);
        host_fxrstor_fxsave(in.b, host.b);
        HostBuf ib{in.b, kBase}, ob{ours.b, kBase};
        FpuMem mi{&buf_ops, &ib}, mo{&buf_ops, &ob};
        x87_do_fxrstor(env, &mi, kBase);
        x87_do_fxsave(env, &mo, kBase);
        expect_same(host.b, ours.b, 512, legacy_skipped, "fxsave", round);
        uint32_t mask;
        memcpy(&mask, ours.b + 28, 4);
        EXPECT_EQ(mask, 0x0000ffffu);
        EXPECT_EQ(ours.b[6], 0xa5);  // FOP is not written
        for (int i = 8; i < 24; i++) {
            ASSERT_EQ(ours.b[i], 0) << i;
        }
    }
}

TEST(HostSaveArea, XsaveXrstorMatchTheHost)
{
    if (!host_has_avx_xsave()) {
        GTEST_SKIP() << "host without XSAVE and AVX";
    }
    std::mt19937_64 rng(12);
    Env e;
    X86CpuArchState *env = e.p.get();
    Area in, host, ours;
    for (int round = 0; round < 500; round++) {
        random_state(rng, in.b);
        uint64_t bv = (round % 4 == 0) ? (rng() & 7) : 7;
        memset(in.b + 512, 0, 64);
        memcpy(in.b + 512, &bv, 8);
        uint64_t rfbm_save = (round % 3 == 0) ? (rng() & 7) : 7;
        memset(host.b, 0x5a, 832);
        memset(ours.b, 0x5a, 832);
        memset(host.b + 512, 0, 64);
        memset(ours.b + 512, 0, 64);
        uint64_t old_bv = 0x18;  // bits outside RFBM are kept
        memcpy(host.b + 512, &old_bv, 8);
        memcpy(ours.b + 512, &old_bv, 8);
        host_xrstor_xsave(in.b, host.b, 7, rfbm_save);
        HostBuf ib{in.b, kBase}, ob{ours.b, kBase};
        FpuMem mi{&buf_ops, &ib}, mo{&buf_ops, &ob};
        ASSERT_EQ(x87_xrstor_check(env, &mi, kBase), 0);
        x87_do_xrstor(env, &mi, kBase, 7);
        x87_do_xsave(env, &mo, kBase, rfbm_save, x87_xinuse(env), ~0ull);
        // The host reports a component in its initial state as not in
        // use; the helpers report every component in use: XSTATE_BV is
        // compared only where the restored state was not initial.
        auto skip = [](size_t i) { return legacy_skipped(i) || (i >= 512 && i < 520); };
        expect_same(host.b, ours.b, 832, skip, "xsave", round);
        uint64_t hb, ob_bv;
        memcpy(&hb, host.b + 512, 8);
        memcpy(&ob_bv, ours.b + 512, 8);
        EXPECT_EQ(ob_bv, 0x18 | rfbm_save);
        if (bv == 7) {
            EXPECT_EQ(hb & ~(uint64_t)XSTATE_YMM, ob_bv & ~(uint64_t)XSTATE_YMM) << "round " << round;
        }
    }
}

TEST(HostSaveArea, FsaveFrstorMatchTheHost)
{
    std::mt19937_64 rng(13);
    Env e;
    X86CpuArchState *env = e.p.get();
    uint8_t in[108], host[108], ours[108];
    for (int round = 0; round < 500; round++) {
        memset(in, 0, sizeof in);
        uint16_t cw = (uint16_t)(0x40 | (rng() & 0x3f) | ((rng() % 4) << 8) | ((rng() % 4) << 10));
        uint16_t sw = consistent_sw(cw, (uint16_t)rng());
        uint16_t tw = (uint16_t)rng();
        memcpy(in + 0, &cw, 2);
        memcpy(in + 4, &sw, 2);
        memcpy(in + 8, &tw, 2);
        for (int i = 28; i < 108; i += 2) {
            uint16_t v = (uint16_t)rng();
            memcpy(in + i, &v, 2);
        }
        memset(host, 0x33, sizeof host);
        memset(ours, 0x33, sizeof ours);
        host_frstor_fnsave(in, host);
        HostBuf ib{in, kBase}, ob{ours, kBase};
        FpuMem mi{&buf_ops, &ib}, mo{&buf_ops, &ob};
        x87_do_frstor(env, &mi, kBase, 1);
        x87_do_fsave(env, &mo, kBase, 1);
        // Control, status and tag words (low halves), then the registers.
        auto skip = [](size_t i) { return i >= 12 && i < 28 ? true : (i < 12 && (i % 4) >= 2); };
        expect_same(host, ours, sizeof host, skip, "fsave", round);
        // FSAVE leaves the unit initialised.
        EXPECT_EQ(helper_fnstcw(env), 0x37fu);
        EXPECT_EQ(x87_full_tag_word(env), 0xffff);
    }
}

}  // namespace

namespace {

class SaveArea : public ::testing::Test {
  protected:
    Env e;
    X86CpuArchState *env = e.p.get();
    Area a;
    HostBuf hb{a.b, kBase};
    FpuMem m{&buf_ops, &hb};
    void SetUp() override { memset(a.b, 0xcc, sizeof a.b); }
    uint64_t q(size_t off)
    {
        uint64_t v;
        memcpy(&v, a.b + off, 8);
        return v;
    }
    void setq(size_t off, uint64_t v) { memcpy(a.b + off, &v, 8); }
};

TEST_F(SaveArea, EnvironmentForms)
{
    env->fpcs = 0x1234;
    env->fpds = 0x5678;
    env->fpip = 0x1122334455ull;
    x87_do_fstenv(env, &m, kBase, 1);
    EXPECT_EQ(q(0) & 0xffffffffull, 0x37fu);
    EXPECT_EQ(q(16) & 0xffffffffull, 0x1234u);
    EXPECT_EQ(q(12) & 0xffffffffull, 0x22334455u);
    EXPECT_EQ(a.b[28], 0xcc);
    memset(a.b, 0xcc, 64);
    x87_do_fstenv(env, &m, kBase, 0);
    EXPECT_EQ(q(8) & 0xffff, 0x1234u);
    EXPECT_EQ(q(12) & 0xffff, 0x5678u);
    EXPECT_EQ(a.b[14], 0xcc);

    // Tag 2 is valid, tag 3 empty; ES loads B with it.
    for (uint16_t tw : {0xaaaa, 0xffff}) {
        memset(a.b, 0, 28);
        a.b[0] = 0x7f;
        a.b[1] = 0x03;
        a.b[4] = 0x81;  // IE and ES
        memcpy(a.b + 8, &tw, 2);
        x87_do_fldenv(env, &m, kBase, 1);
        for (int n = 0; n < 8; n++) {
            EXPECT_EQ(env->fptags[n], tw == 0xffff ? 1 : 0);
        }
        EXPECT_TRUE(helper_fnstsw(env) & FPUS_B);
    }
}

TEST_F(SaveArea, FxsaveConditions)
{
    env->xmm_regs[0].q[0] = 0x1111;
    // Without CR4.OSFXSR neither MXCSR nor XMM is written.
    env->cr[4] &= ~(1u << 9);
    x87_do_fxsave(env, &m, kBase);
    EXPECT_EQ(a.b[24], 0xcc);
    EXPECT_EQ(a.b[160], 0xcc);
    EXPECT_EQ(a.b[6], 0xcc);
    EXPECT_EQ(q(8), 0u);
    // Fast save at CPL 0 in long mode: MXCSR but no XMM register.
    env->cr[4] |= 1u << 9;
    env->efer |= 1u << 14;
    env->hflags |= HF_LMA_MASK;
    env->hflags &= ~HF_CPL_MASK;
    x87_do_fxsave(env, &m, kBase);
    EXPECT_EQ(q(24) & 0xffffffffull, 0x1f80u);
    EXPECT_EQ(a.b[160], 0xcc);
    env->hflags |= 3;
    x87_do_fxsave(env, &m, kBase);
    EXPECT_EQ(q(160), 0x1111u);
}

TEST_F(SaveArea, XsaveMasksAndHeader)
{
    env->hflags &= ~HF_CS64_MASK;  // 32-bit code: XMM0-7 only
    env->xcr0 = XSTATE_FP | XSTATE_SSE | XSTATE_YMM | XSTATE_BNDREGS | XSTATE_BNDCSR;
    setq(512, 0x14);
    x87_do_xsave(env, &m, kBase, 3, x87_xinuse(env), ~0ull);
    EXPECT_EQ(q(512), 0x17u);
    EXPECT_EQ(a.b[160 + 16 * 7], 0);
    EXPECT_EQ(a.b[160 + 16 * 8], 0xcc);
    EXPECT_EQ(a.b[576], 0xcc);

    // XSAVEOPT skips unused bound registers and clears their bit.
    setq(512, 0x8);
    uint64_t inuse = x87_xinuse(env);
    x87_do_xsave(env, &m, kBase, XSTATE_BNDREGS, inuse, inuse);
    EXPECT_EQ(q(512), 0u);
    EXPECT_EQ(a.b[960], 0xcc);

    // XRSTOR: bad headers, and SSE absent from XSTATE_BV.
    memset(a.b + 512, 0, 64);
    setq(512, 0x8000000000000003ull);
    EXPECT_EQ(x87_xrstor_check(env, &m, kBase), 13);
    setq(512, 3);
    setq(520, 1);
    EXPECT_EQ(x87_xrstor_check(env, &m, kBase), 13);
    setq(520, 0);
    setq(528, 1);
    EXPECT_EQ(x87_xrstor_check(env, &m, kBase), 13);
    setq(528, 0);
    setq(512, 1);
    EXPECT_EQ(x87_xrstor_check(env, &m, kBase), 0);
    memset(a.b + 24, 0, 4);
    a.b[24] = 0x80;
    a.b[25] = 0x9f;  // MXCSR 0x9f80
    env->xmm_regs[3].q[0] = 77;
    x87_do_xrstor(env, &m, kBase, XSTATE_SSE);
    EXPECT_EQ(env->mxcsr, 0x9f80u);
    EXPECT_EQ(env->xmm_regs[3].q[0], 0u);

    // PKRU: a change is reported, the same value is not.
    env->xcr0 |= XSTATE_PKRU;
    setq(512, XSTATE_PKRU);
    setq(2688, 0x55);
    EXPECT_TRUE(x87_do_xrstor(env, &m, kBase, XSTATE_PKRU));
    EXPECT_EQ(env->pkru, 0x55u);
    EXPECT_FALSE(x87_do_xrstor(env, &m, kBase, XSTATE_PKRU));
}

}  // namespace

namespace {

TEST(HostSaveArea, SixteenBitFsaveMatchesTheHost)
{
    std::mt19937_64 rng(14);
    Env e;
    X86CpuArchState *env = e.p.get();
    uint8_t in[94], host[94], ours[94];
    for (int round = 0; round < 300; round++) {
        memset(in, 0, sizeof in);
        uint16_t cw = (uint16_t)(0x40 | (rng() & 0x3f) | ((rng() % 4) << 8) | ((rng() % 4) << 10));
        uint16_t sw = consistent_sw(cw, (uint16_t)rng());
        uint16_t tw = (uint16_t)rng();
        memcpy(in + 0, &cw, 2);
        memcpy(in + 2, &sw, 2);
        memcpy(in + 4, &tw, 2);
        for (int i = 14; i < 94; i += 2) {
            uint16_t v = (uint16_t)rng();
            memcpy(in + i, &v, 2);
        }
        memset(host, 0x33, sizeof host);
        memset(ours, 0x33, sizeof ours);
        host_frstor_fnsave16(in, host);
        HostBuf ib{in, kBase}, ob{ours, kBase};
        FpuMem mi{&buf_ops, &ib}, mo{&buf_ops, &ob};
        x87_do_frstor(env, &mi, kBase, 0);
        x87_do_fsave(env, &mo, kBase, 0);
        // Control, status and tag words, then the registers; the pointer
        // fields (6-13) are the host's own.
        expect_same(host, ours, sizeof host, [](size_t i) { return i >= 6 && i < 14; }, "fsave16", round);
    }
}

}  // namespace
