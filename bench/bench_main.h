// The main function of the benchmark programs that run the engine: the
// engine of this build (ORVIK_BENCH_EXE, given by the program's CMake
// part), unless the caller names another in ORVIK_EXE, then Google
// Benchmark's own flags and runs.
#pragma once

#include <stdlib.h>

#include <benchmark/benchmark.h>

#define ORVIK_BENCH_MAIN()                                \
    int main(int argc, char **argv)                       \
    {                                                     \
        setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);          \
        benchmark::Initialize(&argc, argv);               \
        benchmark::RunSpecifiedBenchmarks();              \
        benchmark::Shutdown();                            \
        return 0;                                         \
    }
