// CPU-bound guest programs (a sieve, an insertion sort, recursive calls,
// string instructions, a loop through a block that crosses into the next
// page) run natively in this process and under the x86
// translator from the same bytes. BM_Native and BM_Translated (blocks kept
// between runs) give the slowdown ratio per program; BM_TranslatedCold
// translates every block again on each run, so its difference from
// BM_Translated is the translation cost of the program.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/tcg/x86_test_machine.cpp.inc"
#include "util/log.h"

namespace {

const char *const kPrograms[] = {"sieve", "sort", "fib", "strings", "straddle"};

std::vector<uint8_t> load(const char *name)
{
    std::string path = std::string(X86_TCG_GUEST_DIR) + "/" + name + ".bin";
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        return out;
    }
    int c;
    while ((c = fgetc(f)) != EOF) {
        out.push_back((uint8_t)c);
    }
    fclose(f);
    return out;
}

RegState start_state()
{
    RegState in = {};
    in.r[4] = kStackTop;
    return in;
}

void BM_Native(benchmark::State &state)
{
    X86TestMachine &m = X86TestMachine::get();
    std::vector<uint8_t> code = load(kPrograms[state.range(0)]);
    code.resize(code.size() - 2);  // stop before the final UD2
    RegState in = start_state();
    for (auto _ : state) {
        RunResult r = m.run_native(code, in);
        benchmark::DoNotOptimize(r.regs.r[0]);
    }
    state.SetLabel(kPrograms[state.range(0)]);
}

void BM_Translated(benchmark::State &state)
{
    X86TestMachine &m = X86TestMachine::get();
    std::vector<uint8_t> code = load(kPrograms[state.range(0)]);
    RegState in = start_state();
    m.run_translated(code, in, false, true);
    for (auto _ : state) {
        RunResult r = m.run_translated(code, in, false, false);
        benchmark::DoNotOptimize(r.regs.r[0]);
    }
    state.SetLabel(kPrograms[state.range(0)]);
}

int count_insns(void *, void *value, void *data)
{
    *(uint64_t *)data += ((const TranslatedBlock *)value)->insn_count;
    return 0;
}

// The counter guest_insns is the number of guest instructions translated
// per run: divided by the difference from BM_Translated it gives the
// translation speed.
void BM_TranslatedCold(benchmark::State &state)
{
    X86TestMachine &m = X86TestMachine::get();
    std::vector<uint8_t> code = load(kPrograms[state.range(0)]);
    RegState in = start_state();
    for (auto _ : state) {
        RunResult r = m.run_translated(code, in, false, true);
        benchmark::DoNotOptimize(r.regs.r[0]);
    }
    uint64_t insns = 0;
    tcg_tb_foreach(count_insns, &insns);
    state.counters["guest_insns"] = (double)insns;
    state.SetLabel(kPrograms[state.range(0)]);
}

// The flush that BM_TranslatedCold makes before each run, alone: the
// translation cost of a program is BM_TranslatedCold - BM_Translated -
// BM_Flush.
void BM_Flush(benchmark::State &state)
{
    X86TestMachine &m = X86TestMachine::get();
    for (auto _ : state) {
        m.flush();
    }
}

BENCHMARK(BM_Flush)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Native)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translated)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslatedCold)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

// X86_TCG_BENCH_LOG=out_asm,op (the engine's log items) writes the log of
// every block translated to standard error, for profiling the generated code.
int main(int argc, char **argv)
{
    const char *items = getenv("X86_TCG_BENCH_LOG");
    if (items) {
        int mask = yavo_str_to_log_mask(items);
        if (!mask || !yavo_set_log(mask, nullptr)) {
            fprintf(stderr, "X86_TCG_BENCH_LOG: unknown log items '%s'\n", items);
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
