// FPTAN, FSIN, FCOS and FSINCOS against the host x87 unit (range test,
// C2, stack effects, values within the tolerance of a double-precision
// computation) and against MPFR (the library result of the converted
// operand, within one double ulp); the 128-bit significand routines
// against 128-bit integer arithmetic.
#include <gmp.h>
#include <gtest/gtest.h>
#include <math.h>
#include <mpfr.h>
#include <string.h>

#include <memory>
#include <random>

#include "fpu/softfloat.h"
#include "target/i386/tcg/fpu-helper.h"

namespace {

struct Reg80 {
    uint64_t sig;
    uint16_t se;
};

struct TrigResult {
    Reg80 st0, st1;
    uint16_t sw;  // with TOP
    uint16_t tw;
};

// The host: FRSTOR an image with ST0 = X at TOP 4, run the instruction,
// FNSAVE.
#define HOST_TRIG(insn)                                                                   \
    [](const uint8_t *in, uint8_t *out) {                                                 \
        asm volatile("frstor (%0)\n\t" insn "\n\tfnsave (%1)" : : "r"(in), "r"(out) : "memory"); \
    }

typedef void (*HostFn)(const uint8_t *in, uint8_t *out);
typedef void (*HelperFn)(X86CpuArchState *env);

TrigResult host_run(HostFn fn, Reg80 x)
{
    uint8_t in[108] = {}, out[108];
    uint16_t cw = 0x37f, sw = 4 << 11, tw = 0xfcff;  // physical 4 valid
    memcpy(in, &cw, 2);
    memcpy(in + 4, &sw, 2);
    memcpy(in + 8, &tw, 2);
    memcpy(in + 28, &x.sig, 8);
    memcpy(in + 36, &x.se, 2);
    fn(in, out);
    TrigResult r;
    memcpy(&r.sw, out + 4, 2);
    memcpy(&r.tw, out + 8, 2);
    memcpy(&r.st0.sig, out + 28, 8);
    memcpy(&r.st0.se, out + 36, 2);
    memcpy(&r.st1.sig, out + 38, 8);
    memcpy(&r.st1.se, out + 46, 2);
    return r;
}

TrigResult helper_run(X86CpuArchState *env, HelperFn fn, Reg80 x)
{
    helper_fninit(env);
    env->fp_top = 4;
    env->fptags[4] = 0;
    env->fpregs[4].low = x.sig;
    env->fpregs[4].high = x.se;
    fn(env);
    TrigResult r;
    r.sw = x87_status_word(env);
    r.tw = x87_full_tag_word(env);
    const X87Register &a = env->fpregs[env->fp_top & 7], &b = env->fpregs[(env->fp_top + 1) & 7];
    r.st0 = Reg80{a.low, a.high};
    r.st1 = Reg80{b.low, b.high};
    return r;
}

long double to_ld(Reg80 r)
{
    long double v;
    memset(&v, 0, sizeof v);
    memcpy(&v, &r.sig, 8);
    memcpy((char *)&v + 8, &r.se, 2);
    return v;
}

struct TrigCase {
    const char *name;
    HostFn host;
    HelperFn helper;
    int (*mpfr_fn)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
    bool pushes;
    bool value_in_st1;  // FPTAN: the value below the pushed 1.0; FSINCOS: sine below cosine
};

std::vector<Reg80> trig_operands()
{
    std::vector<Reg80> v = {
        {0, 0},
        {0, 0x8000},
        {0x8000000000000000ull, 0x3fff},
        {0x8000000000000000ull, 0xbfff},
        {0xc90fdaa22168c235ull, 0x3fff},  // ~pi/2
        {0x8000000000000000ull, 0x403e},  // 2^63: computed
        {0x8000000000000000ull, 0xc03e},  // -2^63
        {0x8000000000000000ull, 0x403f},  // 2^64: out of range
        {0x8000000000000000ull, 0xc03f},
        {0xffffffffffffffffull, 0x403e},  // just below 2^64: rounds to 2^64 as a double
        {0x8000000000000000ull, 0x0001},
        {0x0000000000000001ull, 0x0000},
    };
    std::mt19937_64 rng(21);
    for (int i = 0; i < 4000; i++) {
        uint16_t exp = (uint16_t)(0x3fff - 40 + rng() % 104);  // 2^-40 .. 2^63
        v.push_back(Reg80{rng() | 0x8000000000000000ull, (uint16_t)(exp | ((rng() & 1) << 15))});
    }
    return v;
}

class Trig : public ::testing::TestWithParam<int> {};

const TrigCase kTrig[] = {
    {"fsin", HOST_TRIG("fsin"), helper_fsin, mpfr_sin, false, false},
    {"fcos", HOST_TRIG("fcos"), helper_fcos, mpfr_cos, false, false},
    {"fptan", HOST_TRIG("fptan"), helper_fptan, mpfr_tan, true, true},
    {"fsincos", HOST_TRIG("fsincos"), helper_fsincos, mpfr_cos, true, false},
};

TEST_P(Trig, MatchesHostAndLibrary)
{
    const TrigCase &c = kTrig[GetParam()];
    std::unique_ptr<X86CpuArchState> envp(new X86CpuArchState());
    X86CpuArchState *env = envp.get();
    cpu_init_fp_statuses(env);
    mpfr_t m, r;
    mpfr_init2(m, 53);
    mpfr_init2(r, 53);
    int failures = 0;
    for (const Reg80 &x : trig_operands()) {
        TrigResult h = host_run(c.host, x);
        TrigResult o = helper_run(env, c.helper, x);
        // Exactly 2^63 is computed (the host calls it out of range), and
        // operands below the double range become zeros or denormals in
        // the double computation: both are checked against MPFR only.
        int e = x.se & 0x7fff;
        bool host_comparable = e != 0x403e || x.sig != 0x8000000000000000ull;
        host_comparable = host_comparable && e > 0x3fff - 1000;
        if (!host_comparable) {
            h = o;
        }
        // Range test, stack top and tags exactly; exception flags are not
        // reported by these helpers, and C1 is the host's rounding note.
        const uint16_t mask = 0x3800 | FPUS_C2;
        if ((h.sw & mask) != (o.sw & mask) || h.tw != o.tw) {
            if (failures++ < 5) {
                ADD_FAILURE() << c.name << " " << std::hex << x.se << ":" << x.sig << " host sw " << h.sw << " tw "
                              << h.tw << " ours sw " << o.sw << " tw " << o.tw;
            }
            continue;
        }
        if (o.sw & FPUS_C2) {
            EXPECT_EQ(o.st0.sig, x.sig);
            EXPECT_EQ(o.st0.se, x.se);
            continue;
        }
        Reg80 hv = c.value_in_st1 ? h.st1 : h.st0;
        Reg80 ov = c.value_in_st1 ? o.st1 : o.st0;
        long double lx = to_ld(x), lh = to_ld(hv), lo = to_ld(ov);
        // The operand rounded to a double, as the helper computes with it.
        double d = (double)lx;
        mpfr_set_d(m, d, MPFR_RNDN);
        c.mpfr_fn(r, m, MPFR_RNDN);
        double want = mpfr_get_d(r, MPFR_RNDN);
        double got = (double)lo;
        EXPECT_EQ((long double)got, lo) << "the result is a widened double";
        if (fabs(got - want) > fabs(want) * 0x1p-52 + 0x1p-1074) {
            if (failures++ < 5) {
                ADD_FAILURE() << c.name << " of " << (double)lx << ": got " << got << " want " << want;
            }
        }
        // Against the host unit: a double computation of a rounded
        // operand, for moderate arguments away from the poles of tan.
        if (fabsl(lx) < 1024) {
            long double tol = 0x1p-48L * (fabsl(lx) > 1 ? fabsl(lx) : 1);
            if (c.pushes && c.value_in_st1) {
                tol *= 1 + lh * lh;
            }
            if (fabsl(lh - lo) > tol && failures++ < 5) {
                ADD_FAILURE() << c.name << " of " << (double)lx << ": host " << (double)lh << " ours " << (double)lo;
            }
        }
        if (c.pushes) {
            Reg80 other = c.value_in_st1 ? o.st0 : o.st1;
            if (c.value_in_st1) {
                EXPECT_EQ(other.se, 0x3fff);
                EXPECT_EQ(other.sig, 0x8000000000000000ull);
            } else {
                // FSINCOS: sine below the cosine.
                mpfr_sin(r, m, MPFR_RNDN);
                double ws = mpfr_get_d(r, MPFR_RNDN);
                double gs = (double)to_ld(other);
                if (fabs(gs - ws) > fabs(ws) * 0x1p-52 + 0x1p-1074 && failures++ < 5) {
                    ADD_FAILURE() << "fsincos sine of " << d << ": got " << gs << " want " << ws;
                }
            }
        }
    }
    mpfr_clear(m);
    mpfr_clear(r);
}

INSTANTIATE_TEST_SUITE_P(X87, Trig, ::testing::Range(0, 4), [](const ::testing::TestParamInfo<int> &i) {
    return std::string(kTrig[i.param].name);
});

TEST(Wide128, ShiftRightJamming)
{
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; i++) {
        uint64_t a0 = rng(), a1 = (i % 3 == 0) ? (rng() >> (rng() % 64)) : rng();
        int count = (int)(rng() % 140);
        uint64_t z0, z1;
        shift128RightJamming(a0, a1, count, &z0, &z1);
        unsigned __int128 a = ((unsigned __int128)a0 << 64) | a1;
        unsigned __int128 want = count >= 128 ? 0 : (a >> count);
        bool lost = count == 0 ? false : count >= 128 ? a != 0 : (a & ((((unsigned __int128)1) << count) - 1)) != 0;
        want |= lost ? 1 : 0;
        ASSERT_EQ(z0, (uint64_t)(want >> 64)) << count;
        ASSERT_EQ(z1, (uint64_t)want) << count;
    }
}

TEST(Wide128, DivisionEstimate)
{
    std::mt19937_64 rng(6);
    EXPECT_EQ(estimateDiv128To64(5, 0, 5), ~0ull);
    for (int i = 0; i < 20000; i++) {
        uint64_t b = rng() | 0x8000000000000000ull;
        uint64_t a0 = rng() % b, a1 = rng();
        unsigned __int128 q = ((((unsigned __int128)a0) << 64) | a1) / b;
        uint64_t e = estimateDiv128To64(a0, a1, b);
        ASSERT_GE((unsigned __int128)e, q);
        ASSERT_LE((unsigned __int128)e, q + 2);
    }
}

}  // namespace
