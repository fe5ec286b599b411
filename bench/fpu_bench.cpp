// Cost of the software floating point against the host instruction on the
// same operand stream: float64 add, mul, div, sqrt, fused multiply-add and
// float32 add. "Ours" runs in the steady state of guest code (inexact
// already raised, round to nearest), where the host fast paths answer;
// "Soft" clears the flags before every operation so the software path runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fpu/softfloat.h"

namespace {

// The size must be a power of two, because run() wraps its index with a mask: 4095 + 1 = 4096, and
// 4096 & 4095 is 0.
constexpr int kN = 4096;

// Operands are kept as raw bit patterns, the form the software functions take; the host variants
// convert them with d() and f(). One index selects matching operands from each array.
struct Stream {
    std::vector<uint64_t> a, b, c;
    std::vector<uint32_t> fa, fb;
    Stream() : a(kN), b(kN), c(kN), fa(kN), fb(kN)
    {
        // The state must not be zero, since the shifts and xors below would keep it zero forever.
        // A fixed seed gives each run of the program the same operands.
        uint64_t x = 0x243F6A8885A308D3ull;
        auto next = [&]() {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            return x * 0x2545F4914F6CDD1Dull;
        };
        for (int i = 0; i < kN; i++) {
            // Normal operands with exponents near one: no overflow or underflow.
            a[i] = (next() & 0x800FFFFFFFFFFFFFull) | ((uint64_t)(1023 - 8 + next() % 16) << 52);
            // The mask keeps the sign and the 52 fraction bits and clears the exponent field,
            // which then gets 1015 to 1030. Magnitudes so run from 2^-8 to just under 2^8, never
            // zero, which also keeps the divisions free of a zero divisor.
            b[i] = (next() & 0x800FFFFFFFFFFFFFull) | ((uint64_t)(1023 - 8 + next() % 16) << 52);
            c[i] = (next() & 0x800FFFFFFFFFFFFFull) | ((uint64_t)(1023 - 8 + next() % 16) << 52);
            // The same construction for float32: sign and 23 fraction bits kept, exponent field
            // 119 to 134.
            fa[i] = (uint32_t)((next() & 0x807FFFFF) | ((uint64_t)(127 - 8 + next() % 16) << 23));
            fb[i] = (uint32_t)((next() & 0x807FFFFF) | ((uint64_t)(127 - 8 + next() % 16) << 23));
        }
        for (int i = 0; i < kN; i++) {
            // Only a loses its sign. The signs of b and c stay random, so the additions include
            // operands of opposite sign.
            a[i] &= ~0ull >> 1; // positive, for the square root
        }
    }
};
const Stream &stream()
{
    // Built on the first call. run() makes that call before its timing loop, so filling the arrays
    // is not measured.
    static Stream s;
    return s;
}

inline double d(uint64_t v)
{
    // Copying the bytes reinterprets the pattern without breaking the aliasing rules, as a pointer
    // cast would.
    double r;
    memcpy(&r, &v, 8);
    return r;
}
inline float f(uint32_t v)
{
    float r;
    memcpy(&r, &v, 4);
    return r;
}

// The operation is a template parameter so that the compiler can inline the lambda; a call through
// a function pointer would add its own cost to operations this short. Loading the operands and
// advancing the index are timed too, alike for the three variants, so compare the variants with
// each other.
template <class Op> void run(benchmark::State &state, Op op)
{
    const Stream &s = stream();
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(op(s, i));
        i = (i + 1) & (kN - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

FloatStatus steady()
{
    FloatStatus st = float_status_x86_sse();
    st.exception_flags = float_exc_inexact;
    return st;
}

void HostF64Add(benchmark::State &st)
{
    run(st, [](const Stream &s, int i) {
        double x = d(s.a[i]), y = d(s.b[i]);
        // The "+x" constraint makes x both input and result in an SSE register. The volatile asm
        // keeps the compiler from folding or dropping the instruction under test.
        asm volatile("addsd %1, %0" : "+x"(x) : "x"(y));
        return x;
    });
}
void OursF64Add(benchmark::State &st)
{
    FloatStatus fs = steady();
    run(st, [&](const Stream &s, int i) { return float64_add(s.a[i], s.b[i], &fs); });
}
void SoftF64Add(benchmark::State &st)
{
    FloatStatus fs = float_status_x86_sse();
    run(st, [&](const Stream &s, int i) {
        // The clearing has to sit inside the timed operation: an inexact result raises the flag
        // again, and the next operation would no longer start from clear flags.
        fs.exception_flags = 0;
        return float64_add(s.a[i], s.b[i], &fs);
    });
}
void HostF64Mul(benchmark::State &st)
{
    run(st, [](const Stream &s, int i) {
        double x = d(s.a[i]), y = d(s.b[i]);
        asm volatile("mulsd %1, %0" : "+x"(x) : "x"(y));
        return x;
    });
}
void OursF64Mul(benchmark::State &st)
{
    FloatStatus fs = steady();
    run(st, [&](const Stream &s, int i) { return float64_mul(s.a[i], s.b[i], &fs); });
}
void SoftF64Mul(benchmark::State &st)
{
    FloatStatus fs = float_status_x86_sse();
    run(st, [&](const Stream &s, int i) {
        fs.exception_flags = 0;
        return float64_mul(s.a[i], s.b[i], &fs);
    });
}
void HostF64Div(benchmark::State &st)
{
    run(st, [](const Stream &s, int i) {
        double x = d(s.a[i]), y = d(s.b[i]);
        asm volatile("divsd %1, %0" : "+x"(x) : "x"(y));
        return x;
    });
}
void OursF64Div(benchmark::State &st)
{
    FloatStatus fs = steady();
    run(st, [&](const Stream &s, int i) { return float64_div(s.a[i], s.b[i], &fs); });
}
void SoftF64Div(benchmark::State &st)
{
    FloatStatus fs = float_status_x86_sse();
    run(st, [&](const Stream &s, int i) {
        fs.exception_flags = 0;
        return float64_div(s.a[i], s.b[i], &fs);
    });
}
void HostF64Sqrt(benchmark::State &st)
{
    run(st, [](const Stream &s, int i) {
        double x = d(s.a[i]), r;
        asm volatile("sqrtsd %1, %0" : "=x"(r) : "x"(x));
        return r;
    });
}
void OursF64Sqrt(benchmark::State &st)
{
    FloatStatus fs = steady();
    run(st, [&](const Stream &s, int i) { return float64_sqrt(s.a[i], &fs); });
}
void SoftF64Sqrt(benchmark::State &st)
{
    FloatStatus fs = float_status_x86_sse();
    run(st, [&](const Stream &s, int i) {
        fs.exception_flags = 0;
        return float64_sqrt(s.a[i], &fs);
    });
}
void HostF64Fma(benchmark::State &st)
{
    // The instruction is written as assembly text, so it is emitted whatever CPU the build
    // targets, and running it on a CPU without FMA would fault. SkipWithError only records the
    // error, hence the return.
    if (!__builtin_cpu_supports("fma")) {
        st.SkipWithError("host CPU has no FMA");
        return;
    }
    run(st, [](const Stream &s, int i) {
        double x = d(s.a[i]), y = d(s.b[i]), z = d(s.c[i]);
        // In the 213 form the destination becomes y * x + z: 2, 3 and 1 give 7. This is the
        // operand order of the float64_muladd calls below.
        asm volatile("vfmadd213sd %2, %1, %0" : "+x"(x) : "x"(y), "x"(z));
        return x;
    });
}
void OursF64Fma(benchmark::State &st)
{
    FloatStatus fs = steady();
    run(st, [&](const Stream &s, int i) { return float64_muladd(s.a[i], s.b[i], s.c[i], 0, &fs); });
}
void SoftF64Fma(benchmark::State &st)
{
    FloatStatus fs = float_status_x86_sse();
    run(st, [&](const Stream &s, int i) {
        fs.exception_flags = 0;
        return float64_muladd(s.a[i], s.b[i], s.c[i], 0, &fs);
    });
}
void HostF32Add(benchmark::State &st)
{
    run(st, [](const Stream &s, int i) {
        float x = f(s.fa[i]), y = f(s.fb[i]);
        asm volatile("addss %1, %0" : "+x"(x) : "x"(y));
        return x;
    });
}
void OursF32Add(benchmark::State &st)
{
    FloatStatus fs = steady();
    run(st, [&](const Stream &s, int i) { return float32_add(s.fa[i], s.fb[i], &fs); });
}
void SoftF32Add(benchmark::State &st)
{
    FloatStatus fs = float_status_x86_sse();
    run(st, [&](const Stream &s, int i) {
        fs.exception_flags = 0;
        return float32_add(s.fa[i], s.fb[i], &fs);
    });
}

} // namespace

// Registered in groups of three, so the report shows host, fast path and software path of one
// operation on adjacent rows.
BENCHMARK(HostF64Add);
BENCHMARK(OursF64Add);
BENCHMARK(SoftF64Add);
BENCHMARK(HostF64Mul);
BENCHMARK(OursF64Mul);
BENCHMARK(SoftF64Mul);
BENCHMARK(HostF64Div);
BENCHMARK(OursF64Div);
BENCHMARK(SoftF64Div);
BENCHMARK(HostF64Sqrt);
BENCHMARK(OursF64Sqrt);
BENCHMARK(SoftF64Sqrt);
BENCHMARK(HostF64Fma);
BENCHMARK(OursF64Fma);
BENCHMARK(SoftF64Fma);
BENCHMARK(HostF32Add);
BENCHMARK(OursF32Add);
BENCHMARK(SoftF32Add);

BENCHMARK_MAIN();
