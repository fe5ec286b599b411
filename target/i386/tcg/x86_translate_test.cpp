// Native differential of the translator: the same instruction bytes run in
// this process and under the translator from the same registers, flags and
// memory; registers, the defined flags and memory must agree.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/tcg/x86_test_machine.cpp.inc"
#include "util/log.h"
#include "util/test-paths.h"

namespace {

constexpr uint64_t kFlagsAll = 0x8d5;  // OF SF ZF AF PF CF
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800,
                   DF = 0x400;

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };

// One instruction template: its bytes, how to draw its inputs, and which
// flags it defines for those inputs.
struct Template {
    std::string name;
    std::vector<uint8_t> bytes;
    // Adjusts random inputs (counts, pointers, divisors).
    std::function<void(RegState &, std::mt19937_64 &)> prepare;
    // Flags the architecture defines after the instruction for these inputs.
    std::function<uint64_t(const RegState &)> defined;
};

uint64_t all_flags(const RegState &)
{
    return kFlagsAll;
}

void no_prepare(RegState &, std::mt19937_64 &) {}

// Interesting operand values: edges of every width and random bits.
uint64_t draw(std::mt19937_64 &rng)
{
    static const uint64_t edges[] = {0,
                                     1,
                                     2,
                                     0x7f,
                                     0x80,
                                     0xff,
                                     0x7fff,
                                     0x8000,
                                     0xffff,
                                     0x7fffffff,
                                     0x80000000,
                                     0xffffffff,
                                     0x7fffffffffffffff,
                                     0x8000000000000000,
                                     0xffffffffffffffff,
                                     0x100000000};
    switch (rng() % 4) {
    case 0:
        return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
    case 1:
        return rng() & 0xff;
    default:
        return rng();
    }
}

RegState random_state(std::mt19937_64 &rng)
{
    RegState s;
    for (int i = 0; i < 16; i++) {
        s.r[i] = draw(rng);
    }
    s.r[RSP] = kStackTop - 8 * (rng() % 16);
    s.flags = rng() & (kFlagsAll | DF);
    return s;
}

// Pointers into the data area for memory operands and strings.
void set_pointers(RegState &s, std::mt19937_64 &rng)
{
    s.r[RBX] = kDataAddr + 0x1000 + (rng() % 64);
    s.r[RSI] = kDataAddr + 0x4000 + (rng() % 64);
    s.r[RDI] = kDataAddr + 0x8000 + (rng() % 64);
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Operand-size prefixes for widths 16, 32, 64 (8 uses the byte opcode).
const std::vector<uint8_t> kWidthPrefix[4] = {{}, {0x66}, {}, {0x48}};
const char *const kWidthName[4] = {"b", "w", "d", "q"};

std::vector<Template> integer_templates()
{
    std::vector<Template> t;
    static const char *const alu[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    for (int op = 0; op < 8; op++) {
        for (int w = 0; w < 4; w++) {
            uint8_t base = (uint8_t)(op * 8 + (w == 0 ? 0 : 1));
            std::string n = std::string(alu[op]) + kWidthName[w];
            // reg, reg (rcx into rdx; r9 into r10 with REX)
            t.push_back({n + " r,r", cat({kWidthPrefix[w], {base, 0xca}}), no_prepare, all_flags});
            t.push_back({n + " r,r rex",
                         cat({w == 1 ? std::vector<uint8_t>{0x66, 0x45} : std::vector<uint8_t>{
                                                                               (uint8_t)(w == 3 ? 0x4d : 0x45)},
                              {base, 0xca}}),
                         no_prepare, all_flags});
            // mem, reg and reg, mem through rbx + 8
            t.push_back({n + " m,r", cat({kWidthPrefix[w], {base, 0x4b, 0x08}}), set_pointers,
                         all_flags});
            t.push_back({n + " r,m", cat({kWidthPrefix[w], {(uint8_t)(base + 2), 0x4b, 0x08}}),
                         set_pointers, all_flags});
            // immediates: 80/81/83 and the accumulator forms
            if (w == 0) {
                t.push_back({n + " r,i", {0x80, (uint8_t)(0xc0 | (op << 3) | 2), 0x85}, no_prepare,
                             all_flags});
                t.push_back({n + " al,i", {(uint8_t)(op * 8 + 4), 0x7f}, no_prepare, all_flags});
            } else {
                std::vector<uint8_t> imm = w == 1 ? std::vector<uint8_t>{0x34, 0x92}
                                                  : std::vector<uint8_t>{0x78, 0x56, 0x34, 0x92};
                t.push_back({n + " r,iz",
                             cat({kWidthPrefix[w], {0x81, (uint8_t)(0xc0 | (op << 3) | 2)}, imm}),
                             no_prepare, all_flags});
                t.push_back({n + " r,ib", cat({kWidthPrefix[w], {0x83, (uint8_t)(0xc0 | (op << 3) | 2), 0xf0}}),
                             no_prepare, all_flags});
                t.push_back({n + " m,ib", cat({kWidthPrefix[w], {0x83, (uint8_t)(0x40 | (op << 3) | 3), 0x10, 0x01}}),
                             set_pointers, all_flags});
            }
            if (op != 7 && w == 2) {
                t.push_back({"lock " + n + " m,r", {0xf0, base, 0x4b, 0x08}, set_pointers,
                             all_flags});
            }
        }
    }
    for (int w = 0; w < 4; w++) {
        std::string n = kWidthName[w];
        uint8_t grp = w == 0 ? 0xfe : 0xff;
        uint8_t g3 = w == 0 ? 0xf6 : 0xf7;
        t.push_back({"inc" + n, cat({kWidthPrefix[w], {grp, 0xc2}}), no_prepare, all_flags});
        t.push_back({"dec" + n, cat({kWidthPrefix[w], {grp, 0xca}}), no_prepare, all_flags});
        t.push_back({"inc m" + n, cat({kWidthPrefix[w], {grp, 0x43, 0x08}}), set_pointers, all_flags});
        t.push_back({"neg" + n, cat({kWidthPrefix[w], {g3, 0xda}}), no_prepare, all_flags});
        t.push_back({"not" + n, cat({kWidthPrefix[w], {g3, 0xd2}}), no_prepare, all_flags});
        t.push_back({"test" + n, cat({kWidthPrefix[w], {(uint8_t)(w == 0 ? 0x84 : 0x85), 0xca}}),
                     no_prepare, all_flags});
        t.push_back({"xchg" + n, cat({kWidthPrefix[w], {(uint8_t)(w == 0 ? 0x86 : 0x87), 0xca}}),
                     no_prepare, all_flags});
        t.push_back({"xchg m" + n, cat({kWidthPrefix[w], {(uint8_t)(w == 0 ? 0x86 : 0x87), 0x4b, 0x08}}),
                     set_pointers, all_flags});
        t.push_back({"xadd" + n, cat({kWidthPrefix[w], {0x0f, (uint8_t)(w == 0 ? 0xc0 : 0xc1), 0xca}}),
                     no_prepare, all_flags});
        t.push_back({"cmpxchg" + n, cat({kWidthPrefix[w], {0x0f, (uint8_t)(w == 0 ? 0xb0 : 0xb1), 0xca}}),
                     [](RegState &s, std::mt19937_64 &rng) {
                         if (rng() & 1) {
                             s.r[RAX] = s.r[RDX];
                         }
                     },
                     all_flags});
        t.push_back({"cmpxchg m" + n, cat({kWidthPrefix[w], {0xf0, 0x0f, (uint8_t)(w == 0 ? 0xb0 : 0xb1), 0x4b, 0x08}}),
                     set_pointers, all_flags});
        // Multiplication: CF and OF only.
        auto mulflags = [](const RegState &) { return CF | OF; };
        t.push_back({"mul" + n, cat({kWidthPrefix[w], {g3, 0xe2}}), no_prepare, mulflags});
        t.push_back({"imul" + n, cat({kWidthPrefix[w], {g3, 0xea}}), no_prepare, mulflags});
        if (w != 0) {
            t.push_back({"imul2 " + n, cat({kWidthPrefix[w], {0x0f, 0xaf, 0xca}}), no_prepare, mulflags});
            t.push_back({"imul3 ib " + n, cat({kWidthPrefix[w], {0x6b, 0xca, 0x85}}), no_prepare, mulflags});
        }
        // Division, including the divide errors: no flags defined.
        auto noflags = [](const RegState &) { return (uint64_t)0; };
        auto divisor = [](RegState &s, std::mt19937_64 &rng) {
            switch (rng() % 4) {
            case 0:
                s.r[RCX] = 0;
                break;
            case 1:
                s.r[RDX] = rng() % 4;  // quotients that fit
                break;
            case 2:
                s.r[RDX] = (s.r[RAX] >> 63) ? ~(uint64_t)0 : 0;
                break;
            default:
                break;
            }
        };
        t.push_back({"div" + n, cat({kWidthPrefix[w], {g3, 0xf1}}), divisor, noflags});
        t.push_back({"idiv" + n, cat({kWidthPrefix[w], {g3, 0xf9}}), divisor, noflags});
    }
    // Sign extensions and moves.
    t.push_back({"cbw", {0x66, 0x98}, no_prepare, all_flags});
    t.push_back({"cwde", {0x98}, no_prepare, all_flags});
    t.push_back({"cdqe", {0x48, 0x98}, no_prepare, all_flags});
    t.push_back({"cwd", {0x66, 0x99}, no_prepare, all_flags});
    t.push_back({"cdq", {0x99}, no_prepare, all_flags});
    t.push_back({"cqo", {0x48, 0x99}, no_prepare, all_flags});
    t.push_back({"movzx b", {0x0f, 0xb6, 0xca}, no_prepare, all_flags});
    t.push_back({"movsx b high", {0x0f, 0xbe, 0xcc}, no_prepare, all_flags});
    t.push_back({"movsx w q", {0x48, 0x0f, 0xbf, 0xca}, no_prepare, all_flags});
    t.push_back({"movsxd", {0x48, 0x63, 0xca}, no_prepare, all_flags});
    t.push_back({"mov r8b sil", {0x41, 0x88, 0xf0}, no_prepare, all_flags});
    t.push_back({"mov ah", {0x88, 0xe1}, no_prepare, all_flags});
    t.push_back({"mov imm64", {0x48, 0xb9, 1, 2, 3, 4, 5, 6, 7, 0x88}, no_prepare, all_flags});
    t.push_back({"mov m,imm32 q", {0x48, 0xc7, 0x43, 0x08, 0x78, 0x56, 0x34, 0x82}, set_pointers, all_flags});
    t.push_back({"lea sib", {0x48, 0x8d, 0x4c, 0x93, 0x7f}, no_prepare, all_flags});
    t.push_back({"lea 32", {0x8d, 0x4c, 0x93, 0x80}, no_prepare, all_flags});
    t.push_back({"bswap d", {0x0f, 0xc9}, no_prepare, all_flags});
    t.push_back({"bswap q", {0x49, 0x0f, 0xc9}, no_prepare, all_flags});
    t.push_back({"push pop", {0x51, 0x41, 0x5a}, no_prepare, all_flags});
    t.push_back({"push imm pop m", {0x6a, 0x85, 0x8f, 0x43, 0x08}, set_pointers, all_flags});
    t.push_back({"pushf pop", {0x9c, 0x59}, no_prepare, all_flags});
    t.push_back({"popf", {0x52, 0x9d}, [](RegState &s, std::mt19937_64 &) { s.r[RDX] &= 0xcd5; }, all_flags});
    auto frame = [](RegState &s, std::mt19937_64 &rng) { s.r[RBP] = kStackTop - 0x100 - 8 * (rng() % 8); };
    t.push_back({"enter 0", {0xc8, 0x20, 0x00, 0x00}, frame, all_flags});
    t.push_back({"enter 1", {0xc8, 0x10, 0x00, 0x01}, frame, all_flags});
    t.push_back({"enter 3", {0xc8, 0x08, 0x00, 0x03}, frame, all_flags});
    t.push_back({"enter 3 w", {0x66, 0xc8, 0x08, 0x00, 0x03}, frame, all_flags});
    t.push_back({"leave", {0xc9}, [](RegState &s, std::mt19937_64 &rng) { s.r[RBP] = kStackTop - 8 * (rng() % 8); }, all_flags});
    return t;
}

std::vector<Template> flag_templates()
{
    std::vector<Template> t;
    for (int cc = 0; cc < 16; cc++) {
        std::string n = "cc" + std::to_string(cc);
        // After a compare of every width, an addition, a logic op, an
        // increment and a restored flags word.
        t.push_back({"cmp;set" + n, {0x48, 0x39, 0xca, 0x0f, (uint8_t)(0x90 + cc), 0xc0}, no_prepare, all_flags});
        t.push_back({"cmpb;set" + n, {0x38, 0xca, 0x0f, (uint8_t)(0x90 + cc), 0xc0}, no_prepare, all_flags});
        t.push_back({"cmpw;cmov" + n, {0x66, 0x39, 0xca, 0x0f, (uint8_t)(0x40 + cc), 0xd9}, no_prepare, all_flags});
        t.push_back({"add;cmov" + n, {0x01, 0xca, 0x48, 0x0f, (uint8_t)(0x40 + cc), 0xd9}, no_prepare, all_flags});
        t.push_back({"and;set" + n, {0x48, 0x21, 0xca, 0x0f, (uint8_t)(0x90 + cc), 0xc0}, no_prepare, all_flags});
        t.push_back({"inc;set" + n, {0xfe, 0xc2, 0x0f, (uint8_t)(0x90 + cc), 0xc0}, no_prepare, all_flags});
        t.push_back({"set" + n, {0x0f, (uint8_t)(0x90 + cc), 0xc0}, no_prepare, all_flags});
        // A conditional jump over an increment.
        t.push_back({"cmp;j" + n, {0x48, 0x39, 0xca, (uint8_t)(0x70 + cc), 0x03, 0x48, 0xff, 0xc0}, no_prepare, all_flags});
        t.push_back({"sub;jl" + n, {0x29, 0xca, 0x0f, (uint8_t)(0x80 + cc), 0x03, 0, 0, 0, 0x48, 0xff, 0xc0}, no_prepare, all_flags});
        // After the other kinds of producer (AF is undefined after a
        // shift and does not enter a condition).
        uint8_t set = (uint8_t)(0x90 + cc);
        auto no_af = [](const RegState &) { return kFlagsAll & ~AF; };
        t.push_back({"shl;set" + n, {0x48, 0xd1, 0xe2, 0x0f, set, 0xc0}, no_prepare, no_af});
        t.push_back({"shlb;set" + n, {0xd0, 0xe2, 0x0f, set, 0xc0}, no_prepare, no_af});
        t.push_back({"sar;set" + n, {0x48, 0xd1, 0xfa, 0x0f, set, 0xc0}, no_prepare, no_af});
        t.push_back({"dec;set" + n, {0x48, 0xff, 0xca, 0x0f, set, 0xc0}, no_prepare, all_flags});
        t.push_back({"neg;set" + n, {0x48, 0xf7, 0xda, 0x0f, set, 0xc0}, no_prepare, all_flags});
        t.push_back({"sbb self;set" + n, {0x48, 0x19, 0xd2, 0x0f, set, 0xc0}, no_prepare, all_flags});
        t.push_back({"popcnt;set" + n, {0xf3, 0x48, 0x0f, 0xb8, 0xd1, 0x0f, set, 0xc0}, no_prepare, all_flags});
        if (cc < 4) {  // only CF and OF are defined after a multiplication
            auto co = [](const RegState &) { return CF | OF; };
            t.push_back({"imul;set" + n, {0x48, 0x0f, 0xaf, 0xd1, 0x0f, set, 0xc0}, no_prepare, co});
            t.push_back({"imulw;set" + n, {0x66, 0x0f, 0xaf, 0xd1, 0x0f, set, 0xc0}, no_prepare, co});
        }
    }
    // The carry of every kind into ADC, and INC keeping the carry of the
    // instruction before.
    t.push_back({"inc;adc", {0xfe, 0xc2, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"inc;inc;adc", {0xfe, 0xc2, 0xff, 0xc1, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"shl;adc", {0x48, 0xd1, 0xe2, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"shlw;adc", {0x66, 0xd1, 0xe2, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"sar;adc", {0x48, 0xd1, 0xfa, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"imul;adc", {0x48, 0x0f, 0xaf, 0xd1, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"sbb self;adc", {0x48, 0x19, 0xd2, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"popcnt;adc", {0xf3, 0x48, 0x0f, 0xb8, 0xd1, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"stc;inc", {0xf9, 0xff, 0xc2}, no_prepare, all_flags});
    t.push_back({"adc;adc", {0x48, 0x11, 0xca, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"sbb;inc", {0x48, 0x19, 0xca, 0xff, 0xc2}, no_prepare, all_flags});
    t.push_back({"clc", {0xf8}, no_prepare, all_flags});
    t.push_back({"stc", {0xf9}, no_prepare, all_flags});
    t.push_back({"cmc after add", {0x00, 0xca, 0xf5}, no_prepare, all_flags});
    t.push_back({"lahf", {0x9f}, no_prepare, all_flags});
    t.push_back({"sahf", {0x9e}, no_prepare, all_flags});
    t.push_back({"adc after sub", {0x48, 0x29, 0xca, 0x48, 0x11, 0xd9}, no_prepare, all_flags});
    t.push_back({"sbb self", {0x48, 0x29, 0xca, 0x48, 0x19, 0xc0}, no_prepare, all_flags});
    t.push_back({"std;cld", {0xfd, 0xfc}, no_prepare, all_flags});
    t.push_back({"loop", {0xe2, 0x02, 0xff, 0xc2}, [](RegState &s, std::mt19937_64 &rng) { s.r[RCX] = rng() % 3; }, all_flags});
    t.push_back({"jrcxz", {0xe3, 0x02, 0xff, 0xc2}, [](RegState &s, std::mt19937_64 &rng) { s.r[RCX] = rng() % 2; }, all_flags});
    return t;
}

// Shifts and rotates with every count of every width; the undefined flags
// depend on the count.
std::vector<Template> shift_templates()
{
    std::vector<Template> t;
    static const char *const names[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
    for (int op : {0, 1, 2, 3, 4, 5, 7}) {
        for (int w = 0; w < 4; w++) {
            int width = 8 << w;
            uint8_t cl_op = w == 0 ? 0xd2 : 0xd3;
            std::string n = std::string(names[op]) + kWidthName[w];
            auto defined = [op, width](const RegState &s) -> uint64_t {
                unsigned count = (unsigned)(s.r[RCX] & (width == 64 ? 63 : 31));
                if (count == 0) {
                    return kFlagsAll;
                }
                if (op <= 3) {
                    unsigned reduced = (op >= 2 && width < 32) ? count % (width + 1) : count;
                    if (reduced == 0) {
                        return kFlagsAll & ~OF;  // nothing rotates; OF is still undefined
                    }
                    return (count == 1 ? OF : 0) | CF;
                }
                uint64_t f = SF | ZF | PF | CF;
                if (count == 1) {
                    f |= OF;
                }
                if (op != 7 && count >= (unsigned)width) {
                    f &= ~CF;
                }
                return f;
            };
            auto any_count = [](RegState &s, std::mt19937_64 &rng) { s.r[RCX] = rng() % 80; };
            t.push_back({n + " cl", cat({kWidthPrefix[w], {cl_op, (uint8_t)(0xc0 | (op << 3) | 2)}}),
                         any_count, defined});
            t.push_back({n + " cl m", cat({kWidthPrefix[w], {cl_op, (uint8_t)(0x40 | (op << 3) | 3), 0x08}}),
                         [any_count](RegState &s, std::mt19937_64 &rng) {
                             set_pointers(s, rng);
                             any_count(s, rng);
                         },
                         defined});
            for (int k : {0, 1, 3, 7, 8, 15, 16, 24, 31, 32, 33, 63, 64}) {
                uint8_t imm_op = w == 0 ? 0xc0 : 0xc1;
                t.push_back({n + " " + std::to_string(k),
                             cat({kWidthPrefix[w], {imm_op, (uint8_t)(0xc0 | (op << 3) | 2), (uint8_t)k}}),
                             [k](RegState &s, std::mt19937_64 &) { s.r[RCX] = (uint64_t)k; }, defined});
            }
            for (int k : {5, 16}) {
                uint8_t imm_op = w == 0 ? 0xc0 : 0xc1;
                t.push_back({n + " m " + std::to_string(k),
                             cat({kWidthPrefix[w], {imm_op, (uint8_t)(0x40 | (op << 3) | 3), 0x08, (uint8_t)k}}),
                             [k](RegState &s, std::mt19937_64 &rng) {
                                 set_pointers(s, rng);
                                 s.r[RCX] = (uint64_t)k;
                             },
                             defined});
            }
            t.push_back({n + " 1", cat({kWidthPrefix[w], {(uint8_t)(w == 0 ? 0xd0 : 0xd1), (uint8_t)(0xc0 | (op << 3) | 2)}}),
                         [](RegState &s, std::mt19937_64 &) { s.r[RCX] = 1; }, defined});
        }
    }
    return t;
}

// Double shifts; 16-bit results with counts above 16 are undefined.
std::vector<Template> double_shift_templates()
{
    std::vector<Template> t;
    for (int right = 0; right < 2; right++) {
        for (int w = 1; w < 4; w++) {
            int width = 8 << w;
            std::string n = std::string(right ? "shrd" : "shld") + kWidthName[w];
            auto defined = [width](const RegState &s) -> uint64_t {
                unsigned count = (unsigned)(s.r[RCX] & (width == 64 ? 63 : 31));
                if (count == 0) {
                    return kFlagsAll;
                }
                return SF | ZF | PF | CF | (count == 1 ? OF : 0);
            };
            auto any_count = [width](RegState &s, std::mt19937_64 &rng) {
                s.r[RCX] = rng() % (width == 16 ? 17 : 80);
            };
            uint8_t base = right ? 0xac : 0xa4;
            t.push_back({n + " cl", cat({kWidthPrefix[w], {0x0f, (uint8_t)(base + 1), 0xca}}), any_count,
                         defined});
            for (int k : {0, 1, 5, 16, 31, 63}) {
                if (width == 16 && k > 16) {
                    continue;
                }
                t.push_back({n + " " + std::to_string(k), cat({kWidthPrefix[w], {0x0f, base, 0xca, (uint8_t)k}}),
                             [k](RegState &s, std::mt19937_64 &) { s.r[RCX] = (uint64_t)k; }, defined});
            }
        }
    }
    return t;
}

// BMI1, BMI2, ADX and MOVBE, where the host has them.
std::vector<Template> bmi_templates()
{
    std::vector<Template> t;
    unsigned a, b, c, d;
    __cpuid_count(7, 0, a, b, c, d);
    bool bmi1 = b & (1u << 3), bmi2 = b & (1u << 8), adx = b & (1u << 19);
    __cpuid(1, a, b, c, d);
    bool movbe = c & (1u << 22);
    auto mask_of = [](uint64_t m) { return [m](const RegState &) { return m; }; };
    for (int wq = 0; wq < 2; wq++) {
        std::string n = wq ? "q" : "d";
        uint8_t w1 = wq ? 0x80 : 0;
        auto vex = [&](uint8_t map, uint8_t pp, uint8_t op, uint8_t modrm) {
            return std::vector<uint8_t>{0xc4, (uint8_t)(0xe0 | map), (uint8_t)(w1 | 0x60 | pp), op, modrm};
        };
        if (bmi1) {
            t.push_back({"andn" + n, vex(2, 0, 0xf2, 0xca), no_prepare, mask_of(SF | ZF | CF | OF)});
            t.push_back({"bextr" + n, vex(2, 0, 0xf7, 0xca),
                         [](RegState &s, std::mt19937_64 &rng) { s.r[RBX] = rng() % 0x5000; },
                         mask_of(ZF | CF | OF)});
            t.push_back({"blsr" + n, vex(2, 0, 0xf3, 0xca), no_prepare, mask_of(SF | ZF | CF | OF)});
            t.push_back({"blsmsk" + n, vex(2, 0, 0xf3, 0xd2), no_prepare, mask_of(SF | ZF | CF | OF)});
            t.push_back({"blsi" + n, vex(2, 0, 0xf3, 0xda), no_prepare, mask_of(SF | ZF | CF | OF)});
        }
        if (bmi2) {
            t.push_back({"bzhi" + n, vex(2, 0, 0xf5, 0xca),
                         [](RegState &s, std::mt19937_64 &rng) { s.r[RBX] = rng() % 300; },
                         mask_of(SF | ZF | CF | OF)});
            t.push_back({"pdep" + n, vex(2, 3, 0xf5, 0xca), no_prepare, all_flags});
            t.push_back({"pext" + n, vex(2, 2, 0xf5, 0xca), no_prepare, all_flags});
            t.push_back({"mulx" + n, vex(2, 3, 0xf6, 0xca), no_prepare, all_flags});
            t.push_back({"mulx same" + n, vex(2, 3, 0xf6, 0xda), no_prepare, all_flags});
            t.push_back({"sarx" + n, vex(2, 2, 0xf7, 0xca), no_prepare, all_flags});
            t.push_back({"shlx" + n, vex(2, 1, 0xf7, 0xca), no_prepare, all_flags});
            t.push_back({"shrx" + n, vex(2, 3, 0xf7, 0xca), no_prepare, all_flags});
            t.push_back({"rorx" + n, {0xc4, 0xe3, (uint8_t)(w1 | 0x7b), 0xf0, 0xca, 0x25}, no_prepare,
                         all_flags});
        }
        std::vector<uint8_t> rexw = wq ? std::vector<uint8_t>{0x48} : std::vector<uint8_t>{};
        if (adx) {
            t.push_back({"adcx" + n, cat({{0x66}, rexw, {0x0f, 0x38, 0xf6, 0xca}}), no_prepare, all_flags});
            t.push_back({"adox" + n, cat({{0xf3}, rexw, {0x0f, 0x38, 0xf6, 0xca}}), no_prepare, all_flags});
            t.push_back({"adcx;adox" + n,
                         cat({{0x66}, rexw, {0x0f, 0x38, 0xf6, 0xca}, {0xf3}, rexw, {0x0f, 0x38, 0xf6, 0xd9}}),
                         no_prepare, all_flags});
        }
        if (movbe) {
            t.push_back({"movbe ld" + n, cat({rexw, {0x0f, 0x38, 0xf0, 0x4b, 0x08}}), set_pointers, all_flags});
            t.push_back({"movbe st" + n, cat({rexw, {0x0f, 0x38, 0xf1, 0x4b, 0x08}}), set_pointers, all_flags});
        }
    }
    __cpuid(1, a, b, c, d);
    if (c & (1u << 20)) {
        t.push_back({"crc32b", {0xf2, 0x0f, 0x38, 0xf0, 0xca}, no_prepare, all_flags});
        t.push_back({"crc32w", {0x66, 0xf2, 0x0f, 0x38, 0xf1, 0xca}, no_prepare, all_flags});
        t.push_back({"crc32d", {0xf2, 0x0f, 0x38, 0xf1, 0xca}, no_prepare, all_flags});
        t.push_back({"crc32q", {0xf2, 0x48, 0x0f, 0x38, 0xf1, 0xca}, no_prepare, all_flags});
        t.push_back({"crc32 m", {0xf2, 0x0f, 0x38, 0xf1, 0x4b, 0x08}, set_pointers, all_flags});
    }
    if (movbe) {
        t.push_back({"movbe ldw", {0x66, 0x0f, 0x38, 0xf0, 0x4b, 0x08}, set_pointers, all_flags});
    }
    auto cx8 = [](RegState &s, std::mt19937_64 &rng) {
        set_pointers(s, rng);
        if (rng() & 1) {
            uint64_t v = (s.r[RAX] & 0xffffffff) | (s.r[RDX] << 32);
            memcpy(X86TestMachine::get().ram + (s.r[RBX] + 8 - kRamBase), &v, 8);
        }
    };
    t.push_back({"cmpxchg8b", {0x0f, 0xc7, 0x4b, 0x08}, cx8, all_flags});
    t.push_back({"lock cmpxchg8b", {0xf0, 0x0f, 0xc7, 0x4b, 0x08}, cx8, all_flags});
    auto cx16 = [](RegState &s, std::mt19937_64 &rng) {
        set_pointers(s, rng);
        s.r[RBX] &= ~(uint64_t)15;
        if (rng() & 1) {
            uint8_t *p = X86TestMachine::get().ram + (s.r[RBX] + 16 - kRamBase);
            memcpy(p, &s.r[RAX], 8);
            memcpy(p + 8, &s.r[RDX], 8);
        }
    };
    t.push_back({"cmpxchg16b", {0x48, 0x0f, 0xc7, 0x4b, 0x10}, cx16, all_flags});
    t.push_back({"lock cmpxchg16b", {0xf0, 0x48, 0x0f, 0xc7, 0x4b, 0x10}, cx16, all_flags});
    t.push_back({"xlat", {0xd7}, set_pointers, all_flags});
    return t;
}

std::vector<Template> string_templates()
{
    std::vector<Template> t;
    struct S {
        const char *name;
        uint8_t op;
    };
    static const S ops[] = {{"movs", 0xa4}, {"stos", 0xaa}, {"lods", 0xac}, {"cmps", 0xa6}, {"scas", 0xae}};
    for (const S &o : ops) {
        for (int w = 0; w < 4; w++) {
            uint8_t op = (uint8_t)(o.op + (w == 0 ? 0 : 1));
            bool cmp = o.op == 0xa6 || o.op == 0xae;
            auto prep = [](RegState &s, std::mt19937_64 &rng) {
                set_pointers(s, rng);
                s.r[RCX] = rng() % 24;
            };
            // Compare strings stop early; make equal runs likely.
            auto prep_cmp = [](RegState &s, std::mt19937_64 &rng) {
                set_pointers(s, rng);
                s.r[RCX] = rng() % 24;
                uint8_t *ram = X86TestMachine::get().ram;
                uint64_t n = 8 * 26;
                uint8_t *src = ram + (s.r[RSI] - kRamBase) - n;
                uint8_t *dst = ram + (s.r[RDI] - kRamBase) - n;
                memcpy(dst, src, 2 * n);
                dst[rng() % (2 * n)] ^= 1;
                s.r[RAX] = rng() % 2 ? 0 : s.r[RAX];
            };
            std::string n = std::string(o.name) + kWidthName[w];
            t.push_back({n, cat({kWidthPrefix[w], {op}}), prep, all_flags});
            if (!cmp) {
                t.push_back({"rep " + n, cat({{0xf3}, kWidthPrefix[w], {op}}), prep, all_flags});
            } else {
                t.push_back({"repe " + n, cat({{0xf3}, kWidthPrefix[w], {op}}), prep_cmp, all_flags});
                t.push_back({"repne " + n, cat({{0xf2}, kWidthPrefix[w], {op}}), prep_cmp, all_flags});
            }
        }
    }
    return t;
}

std::vector<Template> bit_templates()
{
    std::vector<Template> t;
    static const char *const names[4] = {"bt", "bts", "btr", "btc"};
    for (int op = 0; op < 4; op++) {
        for (int w = 1; w < 4; w++) {
            auto cf_zf = [](const RegState &) { return CF | ZF; };
            std::string n = std::string(names[op]) + kWidthName[w];
            uint8_t rop = (uint8_t)(0xa3 + 8 * op);
            t.push_back({n + " r,r", cat({kWidthPrefix[w], {0x0f, rop, 0xca}}), no_prepare, cf_zf});
            t.push_back({n + " m,r", cat({kWidthPrefix[w], {0x0f, rop, 0x4b, 0x08}}),
                         [](RegState &s, std::mt19937_64 &rng) {
                             set_pointers(s, rng);
                             s.r[RCX] = (rng() % 512) - 256;
                         },
                         cf_zf});
            t.push_back({n + " r,i", cat({kWidthPrefix[w], {0x0f, 0xba, (uint8_t)(0xe2 | ((4 + op) << 3)), 0x25}}),
                         no_prepare, cf_zf});
            if (op != 0) {
                t.push_back({"lock " + n + " m,r", cat({{0xf0}, kWidthPrefix[w], {0x0f, rop, 0x4b, 0x08}}),
                             [](RegState &s, std::mt19937_64 &rng) {
                                 set_pointers(s, rng);
                                 s.r[RCX] = rng() % 256;
                             },
                             cf_zf});
            }
        }
    }
    auto zf = [](const RegState &) { return ZF; };
    auto cz = [](const RegState &) { return CF | ZF; };
    for (int w = 1; w < 4; w++) {
        std::string n = kWidthName[w];
        // A zero source leaves the destination: the upper half of a
        // 32-bit destination is then undefined, so keep it zero.
        auto scan_prep = [](RegState &s, std::mt19937_64 &) { s.r[RCX] &= 0xffffffff; };
        t.push_back({"bsf" + n, cat({kWidthPrefix[w], {0x0f, 0xbc, 0xca}}), scan_prep, zf});
        t.push_back({"bsr" + n, cat({kWidthPrefix[w], {0x0f, 0xbd, 0xca}}), scan_prep, zf});
        unsigned a, b, c, d;
        __cpuid_count(7, 0, a, b, c, d);
        bool bmi1 = b & (1u << 3);
        __cpuid(0x80000001, a, b, c, d);
        bool lzcnt = c & (1u << 5);
        t.push_back({"tzcnt" + n, cat({{0xf3}, kWidthPrefix[w], {0x0f, 0xbc, 0xca}}), no_prepare,
                     bmi1 ? std::function<uint64_t(const RegState &)>(cz) : zf});
        t.push_back({"lzcnt" + n, cat({{0xf3}, kWidthPrefix[w], {0x0f, 0xbd, 0xca}}), no_prepare,
                     lzcnt ? std::function<uint64_t(const RegState &)>(cz) : zf});
        t.push_back({"popcnt" + n, cat({{0xf3}, kWidthPrefix[w], {0x0f, 0xb8, 0xca}}), no_prepare, all_flags});
    }
    return t;
}

std::string describe(const RegState &s)
{
    std::string out;
    char buf[64];
    for (int i = 0; i < 16; i++) {
        snprintf(buf, sizeof(buf), " r%d=%llx", i, (unsigned long long)s.r[i]);
        out += buf;
    }
    snprintf(buf, sizeof(buf), " fl=%llx", (unsigned long long)s.flags);
    return out + buf;
}

std::string hex(const std::vector<uint8_t> &b)
{
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        snprintf(buf, sizeof(buf), "%02x ", x);
        out += buf;
    }
    return out;
}

// Runs every template with ITERATIONS random inputs under SEED; returns the
// number of mismatches (each reported once).
int run_templates(const std::vector<Template> &templates, uint64_t seed, int iterations)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> data(kDataSize);
    int failures = 0;
    const char *only = getenv("X86_TEST_ONLY");  // a template name prefix, when debugging
    for (const Template &t : templates) {
        if (only && t.name.compare(0, strlen(only), only) != 0) {
            continue;
        }
        if (getenv("X86_TEST_TRACE")) {
            fprintf(stderr, "template %s\n", t.name.c_str());
        }
        bool reported = false;
        for (int i = 0; i < iterations && !reported; i++) {
            // Eight random bytes a draw: the data area is 64 KiB.
            for (size_t at = 0; at < data.size(); at += 8) {
                uint64_t v = rng();
                memcpy(&data[at], &v, std::min<size_t>(8, data.size() - at));
            }
            uint8_t *dram = m.ram + (kDataAddr - kRamBase);
            memcpy(dram, data.data(), data.size());
            RegState in = random_state(rng);
            t.prepare(in, rng);
            std::vector<uint8_t> data_in(dram, dram + kDataSize);
            std::vector<uint8_t> stack_in(m.ram + (kStackTop - kRamBase) - 0x1000,
                                          m.ram + (kStackTop - kRamBase) + 0x100);
            RunResult nat = m.run_native(t.bytes, in);
            std::vector<uint8_t> data_nat(dram, dram + kDataSize);
            std::vector<uint8_t> stack_nat(m.ram + (kStackTop - kRamBase) - 0x1000,
                                           m.ram + (kStackTop - kRamBase) + 0x100);
            memcpy(dram, data_in.data(), kDataSize);
            memcpy(m.ram + (kStackTop - kRamBase) - 0x1000, stack_in.data(), stack_in.size());
            RunResult tr = m.run_translated(t.bytes, in);
            std::vector<uint8_t> data_tr(dram, dram + kDataSize);
            std::vector<uint8_t> stack_tr(m.ram + (kStackTop - kRamBase) - 0x1000,
                                          m.ram + (kStackTop - kRamBase) + 0x100);
            uint64_t mask = t.defined(in) | DF;
            std::string why;
            int expect_vector = nat.vector >= 0 ? nat.vector : EXCP06_ILLOP;
            if (tr.vector != expect_vector) {
                why = "vector " + std::to_string(tr.vector) + " expected " +
                      std::to_string(expect_vector);
            } else if (nat.vector < 0 && tr.eip != kCodeAddr + t.bytes.size()) {
                why = "ended at the wrong instruction";
            }
            for (int r = 0; r < 16 && why.empty(); r++) {
                if (nat.regs.r[r] != tr.regs.r[r]) {
                    why = "register " + std::to_string(r);
                }
            }
            if (why.empty() && ((nat.regs.flags ^ tr.regs.flags) & mask)) {
                why = "flags";
            }
            if (why.empty() && nat.vector < 0 && (data_nat != data_tr || stack_nat != stack_tr)) {
                why = "memory";
            }
            if (!why.empty()) {
                reported = true;
                failures++;
                ADD_FAILURE() << t.name << " [" << hex(t.bytes) << "] seed " << seed << ": " << why
                              << "\n in: " << describe(in) << "\n native:" << describe(nat.regs)
                              << "\n transl:" << describe(tr.regs) << "\n mask " << std::hex
                              << mask;
            }
        }
    }
    return failures;
}

struct Group {
    const char *name;
    std::vector<Template> (*make)();
};

class NativeDifferential : public ::testing::TestWithParam<Group> {};

TEST_P(NativeDifferential, AgreesWithTheHostOverManySeeds)
{
    std::vector<Template> templates = GetParam().make();
    // X86_TEST_SEEDS=N runs N seeds instead of 4 (a longer run by hand).
    const char *seeds = getenv("X86_TEST_SEEDS");
    uint64_t nseeds = seeds ? strtoull(seeds, nullptr, 0) : 4;
    for (uint64_t seed = 1; seed <= nseeds; seed++) {
        EXPECT_EQ(run_templates(templates, seed * 0x9e3779b97f4a7c15ull, 25), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, NativeDifferential,
                         ::testing::Values(Group{"Integer", integer_templates},
                                           Group{"Flags", flag_templates},
                                           Group{"Shifts", shift_templates},
                                           Group{"Strings", string_templates},
                                           Group{"Bits", bit_templates},
                                           Group{"DoubleShifts", double_shift_templates},
                                           Group{"BmiAdx", bmi_templates}),
                         [](const ::testing::TestParamInfo<Group> &info) {
                             return std::string(info.param.name);
                         });

// Decoder edge cases: each byte string ends in the exception it must raise
// (6 when it decodes and runs to the UD2 appended after it).
struct DecodeCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int vector;
    size_t end;  // where the run stops: the UD2 after a valid instruction, or the faulting one
};

class X86Decoder : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(X86Decoder, RaisesTheExceptionTheEncodingCallsFor)
{
    const DecodeCase &c = GetParam();
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(7);
    RegState in = random_state(rng);
    set_pointers(in, rng);
    RunResult r = m.run_translated(c.bytes, in);
    EXPECT_EQ(r.vector, c.vector);
    EXPECT_EQ(r.eip, kCodeAddr + c.end);
}

std::vector<uint8_t> prefixed(int n, std::vector<uint8_t> insn)
{
    std::vector<uint8_t> out((size_t)n, 0x2e);
    out.insert(out.end(), insn.begin(), insn.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X86Decoder,
    ::testing::Values(
        // 9 ignored segment prefixes + a 6-byte ADD: 15 bytes run; one
        // more is general protection at the instruction.
        DecodeCase{"Fifteen", prefixed(9, {0x48, 0x05, 1, 2, 3, 4}), 6, 15},
        DecodeCase{"Sixteen", prefixed(10, {0x48, 0x05, 1, 2, 3, 4}), 13, 0},
        DecodeCase{"LockAddRegister", {0xf0, 0x01, 0xca}, 6, 0},
        DecodeCase{"LockCompare", {0xf0, 0x39, 0x4b, 0x08}, 6, 0},
        DecodeCase{"LockMove", {0xf0, 0x89, 0x4b, 0x08}, 6, 0},
        DecodeCase{"LockAddMemory", {0xf0, 0x01, 0x4b, 0x08}, 6, 4},
        DecodeCase{"Vex66", {0x66, 0xc5, 0xf8, 0x77}, 6, 0},
        DecodeCase{"VexRex", {0x40, 0xc5, 0xf8, 0x77}, 6, 0},
        DecodeCase{"VexMap4", {0xc4, 0xe4, 0x78, 0x00, 0xc0}, 6, 0},
        DecodeCase{"Bound64", {0x62, 0x00}, 6, 0},
        DecodeCase{"Pop8fReg1", {0x8f, 0xc8}, 6, 0},
        DecodeCase{"PushEs64", {0x06}, 6, 0},
        DecodeCase{"Aaa64", {0x37}, 6, 0},
        DecodeCase{"RsmOutsideSmm", {0x0f, 0xaa}, 6, 0},
        DecodeCase{"RexThen66", {0x48, 0x66, 0x01, 0xca}, 6, 4},
        DecodeCase{"ReservedRepOnAdd", {0xf3, 0x01, 0xca}, 6, 3},
        DecodeCase{"MovToCr5", {0x0f, 0x22, 0xe8}, 6, 0},
        DecodeCase{"MovToCr0User", {0x0f, 0x22, 0xc0}, 13, 0},
        // CMPXCHG16B needs 16-byte alignment: rbx + 8 is not aligned.
        DecodeCase{"Cmpxchg16bMisaligned", {0x48, 0x83, 0xe3, 0xf0, 0x48, 0x0f, 0xc7, 0x4b, 0x08}, 13, 4},
        DecodeCase{"DivideByZero", {0x48, 0x31, 0xc9, 0x48, 0xf7, 0xf1}, 0, 3}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

// RIP-relative addressing with an immediate after the displacement is
// relative to the end of the instruction; POP to memory addressed by rSP
// sees rSP after the pop.
TEST(X86Addressing, RipRelativeCountsTheTrailingImmediate)
{
    X86TestMachine &m = X86TestMachine::get();
    // cmp qword [rip + d], 0x12345678 ; sete al
    int32_t d = (int32_t)(kDataAddr - (kCodeAddr + 11));
    std::vector<uint8_t> code = {0x48, 0x81, 0x3d, (uint8_t)d, (uint8_t)(d >> 8), (uint8_t)(d >> 16),
                                 (uint8_t)(d >> 24), 0x78, 0x56, 0x34, 0x12, 0x0f, 0x94, 0xc0};
    uint64_t v = 0x12345678;
    memcpy(m.ram + (kDataAddr - kRamBase), &v, 8);
    RegState in = {};
    in.r[RSP] = kStackTop;
    RunResult r = m.run_translated(code, in);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.regs.r[RAX] & 0xff, 1u);
    v = 0x12345679;
    memcpy(m.ram + (kDataAddr - kRamBase), &v, 8);
    r = m.run_translated(code, in);
    EXPECT_EQ(r.regs.r[RAX] & 0xff, 0u);
}

// Page rules: a block ends before an instruction that would cross onto its
// second page; an instruction running onto an unmapped page faults there,
// even when it is also too long.
TEST(X86Fetch, InstructionsCrossingOntoAnUnmappedPageFault)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    const uint64_t last = kRamBase + kRamSize;
    // mov rax, imm64 with its immediate running off the end of RAM.
    std::vector<uint8_t> mov = {0x48, 0xb8, 1, 2, 3};
    memcpy(m.ram + kRamSize - mov.size(), mov.data(), mov.size());
    RunResult r = m.run_steps(last - mov.size(), in, 4);
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.eip, last - mov.size());
    EXPECT_EQ(m.cpu->env.cr[2], last);
    // Sixteen bytes whose end lies on the unmapped page: the page fault
    // wins over general protection.
    std::vector<uint8_t> longer = prefixed(12, {0x48, 0x05});
    memcpy(m.ram + kRamSize - longer.size(), longer.data(), longer.size());
    r = m.run_steps(last - longer.size(), in, 4);
    EXPECT_EQ(r.vector, 14);
    EXPECT_EQ(r.eip, last - longer.size());
}

TEST(X86Fetch, ABlockStopsBeforeAnInstructionCrossingItsPage)
{
    X86TestMachine &m = X86TestMachine::get();
    // inc rax at the end of a page, then mov rcx, imm64 across the page
    // boundary, then ud2.
    uint64_t page2 = kRamBase + 0x3000;
    std::vector<uint8_t> code = {0x48, 0xff, 0xc0, 0x48, 0xb9, 1, 2, 3, 4, 5, 6, 7, 8, 0x0f, 0x0b};
    uint64_t start = page2 - 6;
    memcpy(m.ram + (start - kRamBase), code.data(), code.size());
    RegState in = {};
    in.r[RSP] = kStackTop;
    RunResult r = m.run_steps(start, in, 10);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, start + 13);
    EXPECT_EQ(r.regs.r[RAX], 1u);
    EXPECT_EQ(r.regs.r[RCX], 0x0807060504030201u);
}

// Opcode, prefix, ModRM and immediate bytes read from the block's own
// page and from the next one give the same instructions: the page boundary
// is moved through every byte of a short sequence.
TEST(X86Fetch, InstructionsReadTheSameOnEitherSideOfAPageBoundary)
{
    X86TestMachine &m = X86TestMachine::get();
    const std::vector<uint8_t> code = {
        0xb8, 0x44, 0x33, 0x22, 0x11,  // mov eax, 0x11223344
        0x48, 0xff, 0xc0,              // inc rax
        0x48, 0xc1, 0xc0, 0x05,        // rol rax, 5
        0x48, 0x8d, 0x44, 0x40, 0x07,  // lea rax, [rax + rax * 2 + 7]
        0x0f, 0x0b,                    // ud2
    };
    const uint64_t want = (0x11223345ull << 5) * 3 + 7;
    const uint64_t page2 = kRamBase + 0x5000;
    for (size_t before = 1; before < code.size(); before++) {
        SCOPED_TRACE(before);
        uint64_t start = page2 - before;
        memcpy(m.ram + (start - kRamBase), code.data(), code.size());
        RegState in = {};
        in.r[RSP] = kStackTop;
        RunResult r = m.run_steps(start, in, 10);
        EXPECT_EQ(r.vector, 6);
        EXPECT_EQ(r.eip, start + code.size() - 2);
        EXPECT_EQ(r.regs.r[RAX], want);
        // The same bytes after a run of NOPs, translated in whole blocks:
        // the first instructions are read within a block begun by the NOPs.
        std::vector<uint8_t> padded(0x1000 - before, 0x90);
        padded.insert(padded.end(), code.begin(), code.end());
        r = m.run_translated(padded, in, false);
        EXPECT_EQ(r.vector, 6);
        EXPECT_EQ(r.eip, kCodeAddr + padded.size() - 2);
        EXPECT_EQ(r.regs.r[RAX], want);
    }
}

// The 15-byte limit holds wherever the page boundary falls within the
// instruction: a 15-byte ADD runs, a 16-byte one raises general protection
// at its start, whether it begins a block or follows NOPs in one.
TEST(X86Fetch, TheLengthLimitHoldsAcrossAPageBoundary)
{
    X86TestMachine &m = X86TestMachine::get();
    const uint64_t page2 = kRamBase + 0x7000;
    struct Case {
        int prefixes;
        int vector;
        size_t end;
    };
    for (const Case &c : {Case{9, 6, 15}, Case{10, 13, 0}}) {
        std::vector<uint8_t> code = prefixed(c.prefixes, {0x48, 0x05, 1, 2, 3, 4});
        code.insert(code.end(), {0x0f, 0x0b});
        for (size_t before = 1; before <= code.size(); before++) {
            SCOPED_TRACE(testing::Message() << c.prefixes << " prefixes, " << before);
            uint64_t start = page2 - before;
            memcpy(m.ram + (start - kRamBase), code.data(), code.size());
            RegState in = {};
            in.r[RSP] = kStackTop;
            RunResult r = m.run_steps(start, in, 10);
            EXPECT_EQ(r.vector, c.vector);
            EXPECT_EQ(r.eip, start + c.end);
            if (c.vector == 6) {
                EXPECT_EQ(r.regs.r[RAX], 0x04030201u);
            }
            std::vector<uint8_t> padded(0x1000 - before, 0x90);
            padded.insert(padded.end(), code.begin(), code.end());
            r = m.run_translated(padded, in, false);
            EXPECT_EQ(r.vector, c.vector);
            EXPECT_EQ(r.eip, kCodeAddr + padded.size() - code.size() + c.end);
        }
    }
}

// Whole guest programs give the known answer, natively and translated.
std::vector<uint8_t> load_guest(const char *name)
{
    std::string path = orvik_build_path(X86_TCG_GUEST_DIR) + "/" + name + ".bin";
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    std::vector<uint8_t> out;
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

uint64_t sort_answer()
{
    std::vector<uint32_t> a(3000);
    uint32_t x = 12345;
    for (auto &v : a) {
        x = x * 1103515245u + 12345u;
        v = x;
    }
    std::sort(a.begin(), a.end());
    uint64_t sum = 0;
    for (size_t i = 0; i < a.size(); i++) {
        sum += (uint64_t)a[i] * i;
    }
    return sum;
}

struct GuestCase {
    const char *name;
    uint64_t (*answer)();
};

class X86GuestProgram : public ::testing::TestWithParam<GuestCase> {};

TEST_P(X86GuestProgram, ComputesTheKnownAnswer)
{
    X86TestMachine &m = X86TestMachine::get();
    std::vector<uint8_t> code = load_guest(GetParam().name);
    ASSERT_GE(code.size(), 2u);
    RegState in = {};
    in.r[RSP] = kStackTop;
    RunResult tr = m.run_translated(code, in, false);
    EXPECT_EQ(tr.vector, 6);
    EXPECT_EQ(tr.eip, kCodeAddr + code.size() - 2);
    code.resize(code.size() - 2);  // natively, stop before the UD2
    RunResult nat = m.run_native(code, in);
    EXPECT_EQ(nat.regs.r[RAX], tr.regs.r[RAX]);
    if (GetParam().answer) {
        EXPECT_EQ(tr.regs.r[RAX], GetParam().answer());
    }
}

// The same programs written for 32-bit protected mode and 16-bit real mode
// give the same answers.
struct ModeCase {
    const char *name;
    int mode;
    uint64_t answer;
    uint64_t result_mask;
};

class X86GuestMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(X86GuestMode, ComputesTheKnownAnswerInItsMode)
{
    X86TestMachine &m = X86TestMachine::get();
    const ModeCase &c = GetParam();
    std::vector<uint8_t> code = load_guest(c.name);
    ASSERT_GE(code.size(), 2u);
    RegState in = {};
    in.r[RSP] = c.mode == 16 ? 0xfff0 : kStackTop;
    m.mode = c.mode;
    RunResult r = m.run_translated(code, in, false);
    m.mode = 64;
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, (c.mode == 16 ? 0 : kCodeAddr) + code.size() - 2);
    EXPECT_EQ(r.regs.r[RAX] & c.result_mask, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, X86GuestMode,
    ::testing::Values(ModeCase{"sieve32", 32, 17984, 0xffffffff},
                      ModeCase{"fib32", 32, 46368, 0xffffffff},
                      ModeCase{"pusha32", 32, 327654321, 0xffffffff},
                      ModeCase{"bcd32", 32,
                               (0xffull << 24) ^ ((0x6912ull << 16) | 0x1234) ^ (0x0104ull << 20) ^
                                   (0x0009ull << 8) ^ (0x0703ull << 4) ^ 0x0049,
                               0xffffffff},
                      ModeCase{"sieve16", 16, 3245, 0xffff},
                      ModeCase{"fib16", 16, 6765, 0xffff}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Programs, X86GuestProgram,
    ::testing::Values(GuestCase{"sieve", [] { return (uint64_t)17984; }},
                      GuestCase{"sort", sort_answer},
                      GuestCase{"fib", [] { return (uint64_t)46368; }},
                      GuestCase{"strings", nullptr},
                      // Two pages of one TLB slot, each access a victim swap.
                      GuestCase{"tlbslot", nullptr}),
    [](const ::testing::TestParamInfo<GuestCase> &info) { return std::string(info.param.name); });

// With TF every block holds one instruction and ends in the single-step
// trap after it; with RF the block clears RF at its end.
TEST(X86BlockEnd, TrapFlagStepsOneInstructionAtATime)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    m.extra_eflags = TF_MASK;
    RunResult r = m.run_translated({0x48, 0xff, 0xc0, 0x48, 0xff, 0xc0}, in);
    m.extra_eflags = 0;
    EXPECT_EQ(r.vector, EXCP01_DB);
    EXPECT_EQ(r.eip, kCodeAddr + 3);
    EXPECT_EQ(r.regs.r[RAX], 1u);
    EXPECT_TRUE(m.cpu->env.dr[6] & 0x4000);
}

TEST(X86BlockEnd, ResumeFlagIsClearedAtTheEndOfTheBlock)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    m.extra_eflags = RF_MASK;
    RunResult r = m.run_translated({0x48, 0xff, 0xc0, 0xeb, 0x00, 0x48, 0xff, 0xc0}, in);
    m.extra_eflags = 0;
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    EXPECT_EQ(r.regs.r[RAX], 2u);
    EXPECT_FALSE(r.regs.flags & RF_MASK);
}

// An undefined opcode writes one "unimp" log line with its bytes; with the
// item off nothing is written and the exception is the same.
TEST(X86Decoder, UndefinedOpcodesAreLoggedWhenAsked)
{
    X86TestMachine &m = X86TestMachine::get();
    char path[] = "/tmp/x86-unimp-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(yavo_set_log_filename(path, nullptr));
    RegState in = {};
    in.r[RSP] = kStackTop;
    ASSERT_TRUE(yavo_set_log(LOG_UNIMP, nullptr));
    RunResult r = m.run_translated({0x66, 0x0f, 0x04}, in, false);
    ASSERT_TRUE(yavo_set_log(0, nullptr));
    r = m.run_translated({0x0f, 0x0a}, in, false);
    ASSERT_TRUE(yavo_set_log_filename(nullptr, nullptr));
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    unlink(path);
    EXPECT_EQ(std::string(buf, n), "ILLOPC: 0000000040000000: 66 0f 04\n");
}

// BOUND and ARPL outside 64-bit mode.
TEST(X86Protected32, BoundRaisesOutsideTheBounds)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    std::vector<uint8_t> code = {0xc7, 0x05, 0x00, 0x00, 0x03, 0x40, 10, 0, 0, 0,  // lower = 10
                                 0xc7, 0x05, 0x04, 0x00, 0x03, 0x40, 20, 0, 0, 0,  // upper = 20
                                 0xb8, 15, 0, 0, 0,                                // eax = 15
                                 0x62, 0x05, 0x00, 0x00, 0x03, 0x40,               // in range
                                 0xb8, 25, 0, 0, 0,                                // eax = 25
                                 0x62, 0x05, 0x00, 0x00, 0x03, 0x40};              // #BR
    m.mode = 32;
    RunResult r = m.run_translated(code, in);
    m.mode = 64;
    EXPECT_EQ(r.vector, EXCP05_BOUND);
    EXPECT_EQ(r.eip, kCodeAddr + 36);
    EXPECT_EQ(r.regs.r[RAX], 25u);
}

TEST(X86Protected32, ArplRaisesTheRequestedPrivilege)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    // mov bx, 0x11; mov cx, 3; arpl bx, cx; setz al; arpl bx, cx; setz ah
    std::vector<uint8_t> code = {0x66, 0xbb, 0x11, 0x00, 0x66, 0xb9, 0x03, 0x00, 0x63, 0xcb,
                                 0x0f, 0x94, 0xc0, 0x63, 0xcb, 0x0f, 0x94, 0xc4};
    m.mode = 32;
    RunResult r = m.run_translated(code, in);
    m.mode = 64;
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    EXPECT_EQ(r.regs.r[RBX] & 0xffff, 0x13u);
    EXPECT_EQ(r.regs.r[RAX] & 0xffff, 0x0001u);
}

// A store into the code of the running block takes effect for the
// instructions after it.
TEST(X86SelfModifying, AStoreIntoTheRunningBlockIsSeen)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    // mov byte [rip + 1], 5 (7 bytes: the displacement reaches the
    // immediate of the next instruction); mov al, 1; ud2
    std::vector<uint8_t> code = {0xc6, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05, 0xb0, 0x01};
    RunResult r = m.run_translated(code, in);
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    EXPECT_EQ(r.regs.r[RAX] & 0xff, 5u);
    // Run again: the block translated from the patched bytes is found or
    // made again; the answer does not change.
    memcpy(m.ram, code.data(), code.size());
    r = m.run_translated(code, in, true, false);
    EXPECT_EQ(r.regs.r[RAX] & 0xff, 5u);
}

// WRFSBASE, an FS-relative load and RDFSBASE; #UD with CR4.FSGSBASE clear.
TEST(X86Segments, FsBaseInstructionsAndOverride)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RAX] = kDataAddr;
    in.r[RBX] = 0x10;
    uint64_t v = 0x1122334455667788;
    memcpy(m.ram + (kDataAddr + 0x10 - kRamBase), &v, 8);
    // The guest CPU has FSGSBASE whether the host has it or not.
    uint64_t features = m.cpu->env.features[2];
    m.cpu->env.features[2] |= 1;
    std::vector<uint8_t> code = {0xf3, 0x48, 0x0f, 0xae, 0xd0,   // wrfsbase rax
                                 0x64, 0x48, 0x8b, 0x0b,         // mov rcx, fs:[rbx]
                                 0xf3, 0x48, 0x0f, 0xae, 0xc2};  // rdfsbase rdx
    RunResult r = m.run_translated(code, in);
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    EXPECT_EQ(r.eip, kCodeAddr + code.size());
    EXPECT_EQ(r.regs.r[RCX], v);
    EXPECT_EQ(r.regs.r[RDX], kDataAddr);
    m.cr4 = 0;
    r = m.run_translated(code, in);
    m.cr4 = 0x10000;
    m.cpu->env.features[2] = features;
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    EXPECT_EQ(r.eip, kCodeAddr);
}

// Software interrupts leave with their vector at the instruction and the
// next instruction's EIP as the return address; INTO only when OF is set.
struct IntCase {
    const char *name;
    int mode;
    std::vector<uint8_t> bytes;
    int vector;
    uint64_t eip_offset;
    uint64_t next_offset;
    int soft;
};

class X86SoftwareInterrupt : public ::testing::TestWithParam<IntCase> {};

TEST_P(X86SoftwareInterrupt, LeavesWithItsVector)
{
    const IntCase &c = GetParam();
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    m.mode = c.mode;
    RunResult r = m.run_translated(c.bytes, in);
    m.mode = 64;
    EXPECT_EQ(r.vector, c.vector);
    EXPECT_EQ(r.eip, kCodeAddr + c.eip_offset);
    if (c.vector != EXCP06_ILLOP) {
        EXPECT_EQ(m.cpu->env.exception_next_ip, kCodeAddr + c.next_offset);
        EXPECT_EQ(m.cpu->env.exception_is_soft, c.soft);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X86SoftwareInterrupt,
    ::testing::Values(IntCase{"Int3", 64, {0x90, 0xcc}, 3, 1, 2, 1},
                      IntCase{"Int80", 64, {0x90, 0xcd, 0x80}, 0x80, 1, 3, 1},
                      IntCase{"Int1", 64, {0x90, 0xf1}, 1, 2, 2, 0},
                      // mov al, 0x7f; add al, 1 (OF); into
                      IntCase{"IntoOverflow", 32, {0xb0, 0x7f, 0x04, 0x01, 0xce}, 4, 4, 5, 1},
                      // mov al, 1; add al, 1; into: nothing, then the UD2
                      IntCase{"IntoNoOverflow", 32, {0xb0, 0x01, 0x04, 0x01, 0xce}, 6, 5, 0, 0},
                      IntCase{"Into64", 64, {0xce}, 6, 0, 0, 0}),
    [](const ::testing::TestParamInfo<IntCase> &info) { return std::string(info.param.name); });

// The same programs with position-independent blocks: EIP is kept relative
// to the value it had at the block's start.
TEST(X86PcRelative, GuestProgramsGiveTheSameAnswers)
{
    X86TestMachine &m = X86TestMachine::get();
    struct P {
        const char *name;
        uint64_t answer;
    } programs[] = {{"sieve", 17984}, {"fib", 46368}, {"sort", sort_answer()}};
    m.cpu->tcg.base_cflags |= CF_PC_RELATIVE;
    for (const P &p : programs) {
        std::vector<uint8_t> code = load_guest(p.name);
        RegState in = {};
        in.r[RSP] = kStackTop;
        RunResult r = m.run_translated(code, in, false);
        EXPECT_EQ(r.vector, EXCP06_ILLOP) << p.name;
        EXPECT_EQ(r.eip, kCodeAddr + code.size() - 2) << p.name;
        EXPECT_EQ(r.regs.r[RAX], p.answer) << p.name;
    }
    // A fault in the middle of a block restores EIP from the page offset.
    RegState in = {};
    in.r[RSP] = kStackTop;
    RunResult r = m.run_translated({0x48, 0x31, 0xc9, 0x48, 0xf7, 0xf1}, in);
    EXPECT_EQ(r.vector, EXCP00_DIVZ);
    EXPECT_EQ(r.eip, kCodeAddr + 3);
    // Jumps, loops and repeated strings, with their two exits.
    EXPECT_EQ(run_templates(flag_templates(), 99, 8), 0);
    EXPECT_EQ(run_templates(string_templates(), 99, 8), 0);
    m.cpu->tcg.base_cflags &= ~CF_PC_RELATIVE;
}

// Repeated strings with counts beyond one run of the block (65536
// iterations), with a 32-bit address size over a 64-bit rCX, and a compare
// that stops in the second run: the same results as the host.
TEST(X86RepeatedStrings, LongCountsAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    const uint64_t src = kRamBase + 0x80000, dst = kRamBase + 0x110000, len = 0x30000;
    auto fill = [&](uint64_t differ_at) {
        for (uint64_t i = 0; i < len; i++) {
            m.ram[src - kRamBase + i] = (uint8_t)(i * 7 + 3);
            m.ram[dst - kRamBase + i] = i == differ_at ? 0 : (uint8_t)(i * 7 + 3);
        }
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t rcx;
        uint64_t differ_at;  // first byte of the destination that differs
    };
    const Case cases[] = {
        {"rep movsb 0x20000", {0xf3, 0xa4}, 0x20000, ~0ull},
        {"rep movsb 0x10000", {0xf3, 0xa4}, 0x10000, ~0ull},
        {"rep movsb 0x10001", {0xf3, 0xa4}, 0x10001, ~0ull},
        {"rep movsb 0xffff", {0xf3, 0xa4}, 0xffff, ~0ull},
        {"rep stosw 0x18000", {0xf3, 0x66, 0xab}, 0x18000, ~0ull},
        {"rep movsd a32, rcx upper bits", {0x67, 0xf3, 0xa5}, 0xffffffff00010002ull, ~0ull},
        {"rep stosb a32, ecx 0", {0x67, 0xf3, 0xaa}, 0xffffffff00000000ull, ~0ull},
        {"repe cmpsb stops in the second run", {0xf3, 0xa6}, 0x20000, 70000},
        {"repne scasb finds in the second run", {0xf2, 0xae}, 0x20000, ~0ull},
        {"repe cmpsq runs out", {0xf3, 0x48, 0xa7}, 0x5000, ~0ull},
    };
    for (const Case &c : cases) {
        RegState in = {};
        in.r[RSP] = kStackTop;
        in.r[RSI] = src;
        in.r[RDI] = dst;
        in.r[RCX] = c.rcx;
        in.r[RAX] = 0x1111111111111100ull | (uint8_t)(70001 * 7 + 3);
        fill(c.differ_at);
        RunResult nat = m.run_native(c.bytes, in);
        std::vector<uint8_t> mem_nat(m.ram + (dst - kRamBase), m.ram + (dst - kRamBase) + len);
        fill(c.differ_at);
        RunResult tr = m.run_translated(c.bytes, in);
        std::vector<uint8_t> mem_tr(m.ram + (dst - kRamBase), m.ram + (dst - kRamBase) + len);
        EXPECT_EQ(tr.vector, EXCP06_ILLOP) << c.name;
        for (int r = 0; r < 16; r++) {
            EXPECT_EQ(tr.regs.r[r], nat.regs.r[r]) << c.name << " register " << r;
        }
        EXPECT_EQ(tr.regs.flags & kFlagsAll, nat.regs.flags & kFlagsAll) << c.name;
        EXPECT_EQ(tr.regs.flags & 0x10000, 0u) << c.name << ": RF left set";
        EXPECT_TRUE(mem_tr == mem_nat) << c.name;
    }
}

// A fault in the middle of a repeated string, in its second run of the
// block, leaves rCX and rDI as they were after the last completed
// iteration and EIP on the instruction.
TEST(X86RepeatedStrings, AFaultLeavesTheCountOfTheCompletedIterations)
{
    X86TestMachine &m = X86TestMachine::get();
    RegState in = {};
    in.r[RSP] = kStackTop;
    in.r[RDI] = kRamBase + kRamSize - 0x18000;
    in.r[RCX] = 0x30000;
    RunResult r = m.run_translated({0x90, 0xf3, 0xaa}, in);
    EXPECT_EQ(r.vector, EXCP0E_PAGE);
    EXPECT_EQ(r.eip, kCodeAddr + 1);
    EXPECT_EQ(r.regs.r[RCX], 0x18000u);
    EXPECT_EQ(r.regs.r[RDI], kRamBase + kRamSize);
}

// A 16-bit address size (real mode, segments based at the RAM): only CX
// counts and only DI moves; the upper bits of ECX and EDI stay.
TEST(X86RepeatedStrings, SixteenBitAddressSizeKeepsTheUpperBits)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 16;
    RegState in = {};
    in.r[RSP] = 0xfff0;
    in.r[RCX] = 0xabcd0003;
    in.r[RDI] = 0x12348000;
    in.r[RAX] = 0x55667788;
    memset(m.ram + 0x8000, 0, 16);
    RunResult r = m.run_translated({0x66, 0xf3, 0xab}, in);  // rep stosd
    m.mode = 64;
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    EXPECT_EQ(r.regs.r[RCX], 0xabcd0000u);
    EXPECT_EQ(r.regs.r[RDI], 0x1234800cu);
    for (int i = 0; i < 3; i++) {
        uint32_t v;
        memcpy(&v, m.ram + 0x8000 + 4 * i, 4);
        EXPECT_EQ(v, 0x55667788u) << i;
    }
    uint32_t after;
    memcpy(&after, m.ram + 0x800c, 4);
    EXPECT_EQ(after, 0u);
}

// A block that starts with INC (and so needs CF while the kind is known
// only at run time) is reached after every kind of flag producer in turn.
// The block is translated after the first of them and computes CF inline
// for that kind; every other kind must take the general path. Each order
// starts with another producer, whole blocks and one instruction per block.
TEST(X86LazyFlags, CarryAtABlockStartAfterEveryKindOfProducer)
{
    X86TestMachine &m = X86TestMachine::get();
    const std::vector<std::vector<uint8_t>> producers = {
        {0xb9, 1, 0, 0, 0, 0x83, 0xf9, 0x02},          // cmp ecx, 2 with ecx 1: SUB, CF 1
        {0xb9, 1, 0, 0, 0, 0x83, 0xc1, 0xff},          // add ecx, -1 with ecx 1: ADD, CF 1
        {0x31, 0xc9},                                  // xor ecx, ecx: flags word, CF 0
        {0xb9, 5, 0, 0, 0, 0x83, 0xf9, 0x03},          // cmp ecx, 3 with ecx 5: SUB, CF 0
        {0xb9, 1, 0, 0, 0x80, 0xd1, 0xe1},             // shl ecx, 1 of 0x80000001: SHL, CF 1
        {0xb9, 3, 0, 0, 0, 0x21, 0xc9},                // and ecx, ecx: LOGIC, CF 0
        {0xb9, 0, 0, 1, 0, 0x0f, 0xaf, 0xc9},          // imul ecx, ecx of 0x10000: MUL, CF 1
        {0xb9, 3, 0, 0, 0, 0xd1, 0xf9},                // sar ecx, 1 of 3: SAR, CF 1
        {0xff, 0xc1},                                  // inc ecx: INC, CF kept
        {0xb9, 1, 0, 0, 0, 0x83, 0xc1, 0x01},          // add ecx, 1: ADD, CF 0
        {0xf9},                                        // stc: flags word, CF 1
        {0xff, 0xc9},                                  // dec ecx: DEC, CF kept
        {0xb9, 0xff, 0xff, 0xff, 0xff, 0x83, 0xd1, 0}, // adc ecx, 0: ADD of the carry
        {0xb1, 0x01, 0x80, 0xc1, 0xff},                // add cl, -1 with cl 1: ADD 8, CF 1
        {0x66, 0xb9, 1, 0, 0x66, 0x83, 0xf9, 0x02},    // cmp cx, 2 with cx 1: SUB 16, CF 1
        {0x48, 0xc7, 0xc1, 1, 0, 0, 0, 0x48, 0x83, 0xf9, 0x02},  // cmp rcx, 2: SUB 64, CF 1
        {0xb1, 0x81, 0xd0, 0xe1},                      // shl cl, 1 of 0x81: SHL 8, CF 1
        {0x48, 0xb9, 1, 0, 0, 0, 0, 0, 0, 0x80, 0x48, 0xd1, 0xe1},  // shl rcx, 1: SHL 64
        {0x48, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x48, 0x01, 0xc9},  // add rcx, rcx: ADD 64
        {0x66, 0xb9, 1, 0, 0x66, 0xd1, 0xf9},          // sar cx, 1 of 1: SAR 16, CF 1
        {0xb1, 0x10, 0xf6, 0xe9},                      // imul cl with al: MUL 8
    };
    // jmp main; L: inc ebx; adc r10, r10; ret; main: xor r10d, r10d; then
    // each producer followed by call L.
    const std::vector<uint8_t> head = {0xeb, 0x07, 0xff, 0xc3, 0x4d, 0x11, 0xd2, 0xc3, 0x90,
                                       0x45, 0x31, 0xd2};
    for (uint32_t shape : {0u, 1u}) {
        X86ScopedCflags block_shape(m, shape);
        for (size_t first = 0; first < producers.size(); first++) {
            std::vector<uint8_t> code = head;
            for (size_t i = 0; i < producers.size(); i++) {
                const std::vector<uint8_t> &p = producers[(first + i) % producers.size()];
                code.insert(code.end(), p.begin(), p.end());
                int32_t rel = 2 - (int32_t)(code.size() + 5);
                code.push_back(0xe8);
                for (int b = 0; b < 4; b++) {
                    code.push_back((uint8_t)(rel >> (8 * b)));
                }
            }
            RegState in = {};
            in.r[RSP] = kStackTop;
            RunResult nat = m.run_native(code, in);
            RunResult tr = m.run_translated(code, in);
            EXPECT_EQ(tr.vector, EXCP06_ILLOP) << "order " << first << " shape " << shape;
            for (int r = 0; r < 16; r++) {
                EXPECT_EQ(tr.regs.r[r], nat.regs.r[r])
                    << "register " << r << " order " << first << " shape " << shape;
            }
            EXPECT_EQ(tr.regs.flags & kFlagsAll, nat.regs.flags & kFlagsAll)
                << "order " << first << " shape " << shape;
        }
    }
}

// Other block shapes: one instruction per block, and blocks that may not
// chain directly, give the same results.
class X86BlockShape : public ::testing::TestWithParam<uint32_t> {};

TEST_P(X86BlockShape, AgreesWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.cpu->tcg.base_cflags |= GetParam();
    EXPECT_EQ(run_templates(flag_templates(), 5, 6), 0);
    EXPECT_EQ(run_templates(string_templates(), 5, 6), 0);
    RegState in = {};
    in.r[RSP] = kStackTop;
    std::vector<uint8_t> code = load_guest("fib");
    RunResult r = m.run_translated(code, in, false);
    EXPECT_EQ(r.regs.r[RAX], 46368u);
    m.cpu->tcg.base_cflags &= ~GetParam();
}

INSTANTIATE_TEST_SUITE_P(Shapes, X86BlockShape,
                         ::testing::Values(1u, CF_NO_DIRECT_CHAIN, CF_NO_DIRECT_CHAIN | 1u));

}  // namespace
