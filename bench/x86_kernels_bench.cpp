// The translator against native execution on guest kernels (bench/kernels):
// each kernel's bytes run natively in this process and under the x86
// translator (one vCPU in 64-bit mode over RAM mapped at the same address),
// their results compared. Prints one table: native time, the translated
// time of a first run (every block translated during it: the code buffer is
// flushed before) and of a run with the blocks already there, the ratios,
// and whether the checksums agree. The exit status is 1 when any differs.
// Each figure is the median of its runs (the native one of five runs before
// each cold run).
//
//   x86_kernels_bench [--full] [--reps N] [--only NAME] [--each]
//
// Without --full the sizes are smaller, so that the whole run takes seconds.
// --each also prints every native, cold and warm time and the fastest of
// each with its ratio: this host's cores run at two speeds, about 1.6x
// apart for seconds at a time, and runs that fall into the two groups show
// there, where the medians hide one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#define X86_TEST_RAM_SIZE (64ull << 20)
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/tcg/x86_test_machine.cpp.inc"
#include "util/log.h"

namespace {

struct Kernel {
    const char *name;
    uint64_t small;  // RDI of the default run
    uint64_t full;   // RDI with --full
    const char *unit;
};

const Kernel kKernels[] = {
    {"sieve", 2000000, 20000000, "numbers"},
    {"crc32", 8u << 20, 64u << 20, "bytes"},
    {"fib", 27, 32, "n"},
    {"interp", 200000, 2000000, "iterations"},
    {"matmul", 128, 256, "n"},
    {"scalar", 1000000, 10000000, "iterations"},
    {"strings", 32u << 20, 256u << 20, "bytes"},
    {"runonce", 20000, 200000, "blocks"},
    {"runonce4m", 20000, 200000, "blocks"},
    {"runonceb", 20000, 200000, "blocks"},
};

constexpr int kNativeRunsPerRep = 5;

// The stack of the kernels sits below the end of RAM, above their data.
constexpr uint64_t kBenchStackTop = kRamBase + kRamSize - 0x1000;

std::vector<uint8_t> load(const char *name)
{
    std::string path = std::string(X86_KERNELS_DIR) + "/" + name + ".bin";
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "x86_kernels_bench: cannot open %s\n", path.c_str());
        exit(2);
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    fclose(f);
    return out;
}

double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    bool full = false;
    int reps = 3;
    const char *only = nullptr;
    bool each = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--full")) {
            full = true;
        } else if (!strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::max(1, atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--each")) {
            each = true;
        } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
            only = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--full] [--reps N] [--only NAME] [--each]\n", argv[0]);
            return 2;
        }
    }
    const char *items = getenv("X86_TCG_BENCH_LOG");
    if (items) {
        int mask = yavo_str_to_log_mask(items);
        if (!mask || !yavo_set_log(mask, nullptr)) {
            fprintf(stderr, "X86_TCG_BENCH_LOG: unknown log items '%s'\n", items);
            return 2;
        }
    }
    X86TestMachine &m = X86TestMachine::get();
    bool all_ok = true;
    printf("%-8s %12s %10s %10s %10s %8s %8s  %s\n", "kernel", "size", "native", "cold",
           "warm", "cold/n", "warm/n", "checksum");
    printf("%-8s %12s %10s %10s %10s %8s %8s\n", "", "", "ms", "ms", "ms", "", "");
    for (const Kernel &k : kKernels) {
        if (only && strcmp(only, k.name)) {
            continue;
        }
        uint64_t size = full ? k.full : k.small;
        std::vector<uint8_t> code = load(k.name);
        std::vector<uint8_t> native_bytes(code.begin(), code.end() - 2);  // stop before UD2
        RegState in = {};
        in.r[4] = kBenchStackTop;
        in.r[7] = size;
        std::vector<double> tn, tc, tw;
        uint64_t sum_native = 0, sum_cold = 0, sum_warm = 0;
        bool ok = true;
        auto native_runs = [&](int n) {
            for (int r = 0; r < n; r++) {
                double t0 = now_ms();
                RunResult res = m.run_native(native_bytes, in);
                tn.push_back(now_ms() - t0);
                sum_native = res.regs.r[0];
                ok &= res.vector < 0;
            }
        };
        // The native runs take a few milliseconds, where a preemption or
        // the other load of the host moves the figure by half:
        // kNativeRunsPerRep of them right before each cold run, so that
        // the translated runs see the same host (the warm runs follow the
        // cold ones as before: native code run between takes the host's
        // caches from the translated code; the run-once kernels' warm runs
        // took 3x as long after the copy of their native code).
        for (int r = 0; r < reps; r++) {
            native_runs(kNativeRunsPerRep);
            double t0 = now_ms();
            RunResult res = m.run_translated(code, in, false, true);
            tc.push_back(now_ms() - t0);
            sum_cold = res.regs.r[0];
            // The kernel ends at its UD2.
            ok &= res.vector == EXCP06_ILLOP && res.eip == kCodeAddr + code.size() - 2;
        }
        for (int r = 0; r < reps; r++) {
            double t0 = now_ms();
            RunResult res = m.run_translated(code, in, false, false);
            tw.push_back(now_ms() - t0);
            sum_warm = res.regs.r[0];
            ok &= res.vector == EXCP06_ILLOP && res.eip == kCodeAddr + code.size() - 2;
        }
        ok &= sum_native == sum_cold && sum_native == sum_warm;
        all_ok &= ok;
        double n = median(tn), c = median(tc), w = median(tw);
        printf("%-8s %12llu %10.2f %10.2f %10.2f %8.1f %8.1f  %016llx %s\n", k.name,
               (unsigned long long)size, n, c, w, c / n, w / n, (unsigned long long)sum_native,
               ok ? "agree" : "DIFFER");
        if (!ok) {
            printf("         translated cold %016llx warm %016llx\n",
                   (unsigned long long)sum_cold, (unsigned long long)sum_warm);
        }
        if (each) {
            auto row = [](const char *what, const std::vector<double> &v) {
                printf("         %-7s", what);
                for (double t : v) {
                    printf(" %.2f", t);
                }
                printf("\n");
            };
            row("native", tn);
            row("cold", tc);
            row("warm", tw);
            const double best_n = *std::min_element(tn.begin(), tn.end());
            const double best_c = *std::min_element(tc.begin(), tc.end());
            const double best_w = *std::min_element(tw.begin(), tw.end());
            printf("         fastest native %.2f cold %.2f (%.1f) warm %.2f (%.1f)\n", best_n, best_c,
                   best_c / best_n, best_w, best_w / best_n);
        }
        if (!strncmp(k.name, "runonce", 7)) {
            printf("         run-once: %.2f us per 5-instruction block translated and run\n",
                   c * 1e3 / (double)size);
        }
        fflush(stdout);
    }
    return all_ok ? 0 : 1;
}
