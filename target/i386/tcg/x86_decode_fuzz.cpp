// Fuzz target of the decoder: random bytes fill a code page and run under
// the translator, one instruction at a time, until an exception or the step
// limit. Every byte string must end in an instruction, an invalid-opcode,
// general-protection or page fault, never in a host crash.
//
// Built two ways: with -DORVIK_FUZZ=ON (clang) as a libFuzzer target, and
// always as a plain program that feeds seeded random pages for a given
// number of seconds (for sanitizer runs with GCC).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>

#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/tcg/x86_test_machine.cpp.inc"

namespace {

constexpr int kStepLimit = 64;

void run_one(const uint8_t *data, size_t size)
{
    X86TestMachine &m = X86TestMachine::get();
    size_t n = size < 4096 ? size : 4096;
    memset(m.ram, 0x90, 4096);
    memcpy(m.ram, data, n);
    RegState in;
    for (int i = 0; i < 16; i++) {
        in.r[i] = kDataAddr + 0x100 * i;
    }
    in.r[4] = kStackTop;
    in.flags = 0;
    RunResult r = m.run_steps(kCodeAddr, in, kStepLimit);
    // The exceptions this translator raises for user code, and software
    // interrupts of any vector.
    if (r.vector >= 0 && r.vector < 256 && m.cpu->env.exception_is_soft) {
        return;
    }
    switch (r.vector) {
    case -1:
    case EXCP00_DIVZ:
    case EXCP01_DB:
    case EXCP06_ILLOP:
    case EXCP0D_GPF:
    case EXCP0E_PAGE:
        break;
    default:
        fprintf(stderr, "unexpected exception %d at %llx\n", r.vector, (unsigned long long)r.eip);
        abort();
    }
}

}  // namespace

#ifdef ORVIK_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_one(data, size);
    return 0;
}
#else
// Usage: yavo_x86_decode_fuzz SECONDS [SEED], or --pages N [SEED] for a
// fixed amount of work.
int main(int argc, char **argv)
{
    bool by_count = argc > 2 && strcmp(argv[1], "--pages") == 0;
    long limit = by_count ? atol(argv[2]) : argc > 1 ? atol(argv[1]) : 10;
    int seed_arg = by_count ? 3 : 2;
    uint64_t seed = argc > seed_arg ? strtoull(argv[seed_arg], nullptr, 0) : 1;
    std::mt19937_64 rng(seed);
    time_t end = time(nullptr) + limit;
    uint8_t page[4096];
    long runs = 0;
    while (by_count ? runs < limit : time(nullptr) < end) {
        // Random bytes, or random bytes biased towards prefixes and the
        // escape bytes so that longer encodings are reached.
        bool biased = rng() & 1;
        for (auto &b : page) {
            b = (uint8_t)rng();
            if (biased && (rng() % 4) == 0) {
                static const uint8_t hot[] = {0x0f, 0x38, 0x3a, 0x66, 0xf2, 0xf3, 0xf0,
                                              0x48, 0x4c, 0xc4, 0xc5, 0x67, 0x26, 0x64};
                b = hot[rng() % sizeof(hot)];
            }
        }
        run_one(page, sizeof(page));
        runs++;
    }
    printf("%ld pages, no host fault\n", runs);
    return 0;
}
#endif
