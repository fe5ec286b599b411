// Test support: builds functions of ops, runs them through the whole code
// generator and executes them, and interprets the same op stream.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tcg/tcg-internal.h"
#include "tcg/tcg-op.h"
#include "accel/tcg/translation-block.h"

namespace tcgtest {

constexpr int kGlobals = 12;

// The CPU state of the test functions.
struct Env {
    uint64_t g64[kGlobals];
    uint32_t g32[kGlobals];
    uint32_t pad;
    uint8_t mem[256];
    alignas(32) uint8_t vec[8][32];
    alignas(32) uint8_t gv[3][256];
};

struct Harness {
    TCGValueI64 g64[kGlobals];
    TCGValueI32 g32[kGlobals];
};

// Starts the code generator once per process and returns the globals.
Harness &harness();

// One op copied out of the stream, for the interpreter.
struct IOp {
    TCGOpcode opc;
    TCGType type;
    uint8_t param1, param2;
    std::vector<uint64_t> args;
};

struct Program {
    std::vector<IOp> ops;
    std::map<const void *, size_t> label_pos;  // label -> index of its set_label
    std::map<const void *, int64_t> consts;    // constant slot -> value
};

// Copies the current op stream of the thread's context.
Program snapshot();

// Runs a program on ENV; returns the exit value.
uint64_t interpret(const Program &p, Env *env);

struct Compiled {
    const void *code = nullptr;  // executable view
    int size = 0;
    TranslatedBlock *tb = nullptr;
};

// Builds a function with BUILD, then compiles it. OPTIMIZE false turns the
// optimizer off for this translation. Also returns the pre-optimization
// program when PROG is given.
Compiled compile(const std::function<void()> &build, bool optimize = true,
                 Program *prog = nullptr, std::string *dump = nullptr);

uint64_t run(const Compiled &c, Env *env);

}  // namespace tcgtest
