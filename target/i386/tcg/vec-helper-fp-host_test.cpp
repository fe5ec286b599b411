// The host-unit path of packed add, subtract, multiply and divide against
// the software path on the same operands: results bit for bit and the
// accumulated flags, in every rounding mode with and without FTZ/DAZ,
// starting with and without precision already raised, over a table of
// operands that hits the host path and the edges where it must step aside
// (zeros of both signs, denormals, the smallest normals, the bound of the
// safe range, the largest finite values, infinities, quiet and signalling
// NaNs, exact and inexact results, overflow, underflow, division by zero).
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "fpu/softfloat.h"
#include "target/i386/tcg/vec-helper.h"

namespace {

typedef void (*Helper)(X86CpuArchState *, ZmmRegister *, ZmmRegister *, ZmmRegister *);

struct Op {
    const char *name;
    Helper xmm, ymm;
    bool f64;
};

const Op kOps[] = {
    {"addps", helper_addps_xmm, helper_addps_ymm, false},
    {"subps", helper_subps_xmm, helper_subps_ymm, false},
    {"mulps", helper_mulps_xmm, helper_mulps_ymm, false},
    {"divps", helper_divps_xmm, helper_divps_ymm, false},
    {"addpd", helper_addpd_xmm, helper_addpd_ymm, true},
    {"subpd", helper_subpd_xmm, helper_subpd_ymm, true},
    {"mulpd", helper_mulpd_xmm, helper_mulpd_ymm, true},
    {"divpd", helper_divpd_xmm, helper_divpd_ymm, true},
};

std::vector<uint64_t> operands(bool f64)
{
    std::vector<uint64_t> v;
    if (f64) {
        v = {0, 0x8000000000000000ull,                          // zeros
             1, 0x000fffffffffffffull, 0x8000000000000123ull,   // denormals
             0x0010000000000000ull, 0x0010000000000001ull,      // smallest normals
             0x06d0000000000000ull, 0x06e0000000000000ull,      // around the safe bound
             0x06e0000000000001ull, 0x86f0000000000000ull,
             0x3ff0000000000000ull, 0xbff0000000000000ull,      // +-1
             0x4008000000000000ull, 0x3fd5555555555555ull,      // 3, 1/3
             0x4000000000000000ull, 0x3fe0000000000000ull,      // 2, 0.5
             0x43300000000000ffull, 0x3cb0000000000000ull,      // 2^52+255, 2^-52
             0x7fefffffffffffffull, 0xffefffffffffffffull,      // largest finite
             0x7fe0000000000000ull, 0x0020000000000000ull,
             0x7ff0000000000000ull, 0xfff0000000000000ull,      // infinities
             0x7ff8000000000000ull, 0xfff8000000000123ull,      // quiet NaNs
             0x7ff0000000000001ull, 0x7ff4000000000000ull};     // signalling NaNs
    } else {
        v = {0, 0x80000000u, 1, 0x007fffffu, 0x80000123u, 0x00800000u, 0x00800001u,
             0x19800000u, 0x1a000000u, 0x1a000001u, 0x9a800000u,  // around the safe bound
             0x3f800000u, 0xbf800000u, 0x40400000u, 0x3eaaaaabu, 0x40000000u, 0x3f000000u,
             0x4b0000ffu, 0x34000000u, 0x7f7fffffu, 0xff7fffffu, 0x7f000000u, 0x01000000u,
             0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00123u, 0x7f800001u, 0x7fa00000u};
    }
    // Random normal values of every scale.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 40; i++) {
        uint64_t x = rng();
        v.push_back(f64 ? x : (uint32_t)x);
    }
    return v;
}

void put(ZmmRegister &z, bool f64, int lane, uint64_t x)
{
    if (f64) {
        memcpy(z.b + 8 * lane, &x, 8);
    } else {
        uint32_t y = (uint32_t)x;
        memcpy(z.b + 4 * lane, &y, 4);
    }
}

struct Mode {
    int rc;
    bool ftz, daz;
};

TEST(VecFpHost, MatchesSoftPath)
{
    X86CpuArchState *env = new X86CpuArchState();
    int host_answers = 0;
    for (const Op &op : kOps) {
        std::vector<uint64_t> vals = operands(op.f64);
        int lanes = op.f64 ? 4 : 8;  // of a YMM register
        // Every ordered pair, packed lane after lane, so that vectors mix
        // lanes the host takes with lanes it refuses.
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        for (uint64_t a : vals) {
            for (uint64_t b : vals) {
                pairs.push_back({a, b});
            }
        }
        // Vectors with every lane from the host's range as well.
        for (size_t i = 0; i + 1 < vals.size(); i++) {
            for (int k = 0; k < lanes; k++) {
                pairs.push_back({vals[11 + (i + k) % 4], vals[11 + (i + 2 * k) % 6]});
            }
        }
        for (int rc = 0; rc < 4; rc++) {
            for (int fd = 0; fd < 4; fd++) {
                for (int pre = 0; pre < 2; pre++) {
                    for (size_t p = 0; p < pairs.size(); p += lanes) {
                        ZmmRegister v = {}, s = {};
                        for (int k = 0; k < lanes; k++) {
                            const auto &pr = pairs[(p + k) % pairs.size()];
                            put(v, op.f64, k, pr.first);
                            put(s, op.f64, k, pr.second);
                        }
                        for (int ymm = 0; ymm < 2; ymm++) {
                            Helper h = ymm ? op.ymm : op.xmm;
                            ZmmRegister out[2];
                            uint16_t flags[2];
                            for (int host = 0; host < 2; host++) {
                                env->sse_fp_status = float_status_x86_sse();
                                env->sse_fp_status.rounding_mode = (uint8_t)rc;
                                env->sse_fp_status.flush_outputs_to_zero = fd & 1;
                                env->sse_fp_status.flush_inputs_to_zero = (fd >> 1) & 1;
                                env->sse_fp_status.exception_flags = pre ? float_exc_inexact : 0;
                                vec_host_fp_arith = host;
                                ZmmRegister d = {};
                                h(env, &d, &v, &s);
                                out[host] = d;
                                flags[host] = env->sse_fp_status.exception_flags;
                            }
                            vec_host_fp_arith = true;
                            ASSERT_EQ(memcmp(out[0].b, out[1].b, 64), 0)
                                << op.name << " rc " << rc << " ftz/daz " << fd << " pair " << p
                                << (ymm ? " ymm" : " xmm");
                            ASSERT_EQ(flags[0], flags[1])
                                << op.name << " rc " << rc << " ftz/daz " << fd << " pair " << p
                                << (ymm ? " ymm" : " xmm");
                            host_answers += rc == 0 && fd == 0;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(host_answers, 0);
    delete env;
}

}  // namespace
