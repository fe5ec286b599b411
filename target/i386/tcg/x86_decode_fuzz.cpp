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

// The guest mode of the runs: 64, 32 (protected mode, CPL 3) or 16 (real
// mode).
int fuzz_mode = 64;

constexpr int kStackFault = 12;

// Whether an exception is one that guest code of the mode may raise: the
// invalid opcode, general protection and page faults of every mode, the
// divide error and the debug trap, and outside 64-bit code the bound range
// of BOUND and the stack fault of a stack access beyond SS's limit. Real-mode
// code runs at CPL 0: it may set CR0.TS, EM or NE, load descriptor tables
// and enter protected mode, so device-not-available, invalid-TSS,
// segment-not-present, x87 and alignment faults are its own doing there.
bool expected_vector(int vector)
{
    if (fuzz_mode == 16) {
        switch (vector) {
        case EXCP07_PREX:
        case 10:
        case 11:
        case 16:
        case 17:
            return true;
        default:
            break;
        }
    }
    switch (vector) {
    case -1:
    case EXCP00_DIVZ:
    case EXCP01_DB:
    case EXCP06_ILLOP:
    case EXCP0D_GPF:
    case EXCP0E_PAGE:
        return true;
    case EXCP05_BOUND:
    case kStackFault:
        return fuzz_mode != 64;
    default:
        return false;
    }
}

void run_one(const uint8_t *data, size_t size)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = fuzz_mode;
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
    if (!expected_vector(r.vector)) {
        X86CpuArchState *env = &m.cpu->env;
        fprintf(stderr, "unexpected exception %d at %llx in %d-bit mode, cr0 %llx cr4 %llx:",
                r.vector, (unsigned long long)r.eip, fuzz_mode, (unsigned long long)env->cr[0],
                (unsigned long long)env->cr[4]);
        uint64_t at = r.eip + (fuzz_mode == 16 ? 0 : -kRamBase);
        for (uint64_t i = 0; i < 15 && at + i < 4096; i++) {
            fprintf(stderr, " %02x", m.ram[at + i]);
        }
        fprintf(stderr, "\n");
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
// Usage: yavo_x86_decode_fuzz [--mode 64|32|16] SECONDS [SEED], or
// [--mode M] --pages N [SEED] for a fixed amount of work.
int main(int argc, char **argv)
{
    if (argc > 2 && strcmp(argv[1], "--mode") == 0) {
        fuzz_mode = atoi(argv[2]);
        if (fuzz_mode != 64 && fuzz_mode != 32 && fuzz_mode != 16) {
            fprintf(stderr, "--mode takes 64, 32 or 16\n");
            return 2;
        }
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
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
    printf("%ld pages in %d-bit mode, no host fault\n", runs, fuzz_mode);
    return 0;
}
#endif
