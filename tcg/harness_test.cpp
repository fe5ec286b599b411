// Test support for the code generator: start-up, compilation of op
// functions and an interpreter of the same ops.
#include <setjmp.h>
#include <stddef.h>
#include <string.h>

#include <array>

#include "tcg/tcg_test_util.h"

namespace tcgtest {

// String literals live for the whole run, so the pointers handed to the generator never dangle.
// Should kGlobals grow past the names listed, the extra entries would be null pointers rather than
// a compile error.
static const char *const kNames64[kGlobals] = {"a0", "a1", "a2", "a3", "a4", "a5",
                                               "a6", "a7", "a8", "a9", "a10", "a11"};
static const char *const kNames32[kGlobals] = {"w0", "w1", "w2", "w3", "w4", "w5",
                                               "w6", "w7", "w8", "w9", "w10", "w11"};

// Set-up is done on the first call only; later calls return the same object with its global slots
// already filled. compile() calls this before it reads tcg_ctx, so a test need not start the
// generator itself.
Harness &harness()
{
    static Harness h;
    static bool done;
    if (!done) {
        done = true;
        tcg_init(16u << 20, 0, 1);
        tcg_prologue_init();
        // Each index gets two unrelated globals: a 64-bit one at an 8-byte stride in g64 and a
        // 32-bit one at a 4-byte stride in g32. Index 3 therefore lies 24 bytes into g64 and 12
        // bytes into g32, and writing a3 does not go through w3.
        for (int i = 0; i < kGlobals; i++) {
            h.g64[i] = tcg_global_mem_new_i64(tcg_env, offsetof(Env, g64) + 8 * i, kNames64[i]);
            h.g32[i] = tcg_global_mem_new_i32(tcg_env, offsetof(Env, g32) + 4 * i, kNames32[i]);
        }
        tcg_register_thread();
    }
    return h;
}

// Copies the current op list out of the generator context so that it can be interpreted after code
// generation has worked on the original. The copy does not stand alone: the arguments still hold
// pointers to value slots, and the interpreter follows them to read kind, type and offset, so
// those slots must still exist when interpret() runs.
Program snapshot()
{
    Program p;
    TCGThreadContext *s = tcg_ctx;
    for (TCGOpRecord *op = s->ops_head; op; op = op->next) {
        IOp o;
        o.opc = (TCGOpcode)op->opc;
        o.type = TCGOP_TYPE(op);
        o.param1 = op->param1;
        o.param2 = op->param2;
        int n;
        // A call has no fixed argument count. It holds its outputs, its inputs and two trailing
        // words, the first of which is the function pointer. With one output and two inputs that
        // makes five arguments, with the pointer at index 3.
        if (o.opc == INDEX_op_call) {
            n = op->param1 + op->param2 + 2;
        } else {
            n = tcg_op_defs[o.opc].nb_args;
        }
        o.args.assign(op->args, op->args + n);
        // The position is taken before the op is pushed, so it is the index of the set_label op
        // itself. A jump lands on that op, which the interpreter passes over.
        if (o.opc == INDEX_op_set_label) {
            p.label_pos[(const void *)(uintptr_t)op->args[0]] = p.ops.size();
        }
        p.ops.push_back(o);
    }
    // Constant values are saved by slot address, and the machine reads them from this map instead
    // of from the slot.
    for (int i = 0; i < s->nb_temps; i++) {
        if (s->temps[i].kind == KIND_CONST) {
            p.consts[&s->temps[i]] = s->temps[i].val;
        }
    }
    return p;
}

namespace {

// Holds the state of one interpreted run. Globals live in Env memory, constants in the program's
// map and other values in the two maps here, all keyed by slot address. get() and set() hide that
// difference from the op handlers.
struct Machine {
    const Program &p;
    Env *env;
    // Entries appear on first write, so a lookup that finds nothing means the program read a value
    // it never set.
    std::map<const void *, uint64_t> regs;
    std::map<const void *, std::array<uint8_t, 32>> vregs;
    // Links the carry ops from one to the next. After an addition it is the carry out; after a
    // subtraction it means a borrow.
    bool carry = false;

    // A vector constant is one 64-bit value repeated over all 32 bytes, so it serves each vector
    // width. Reading a slot that was never written records a test failure and yields zeros, so
    // interpretation goes on.
    std::array<uint8_t, 32> vget(uint64_t arg)
    {
        TCGValue *t = arg_temp(arg);
        std::array<uint8_t, 32> v{};
        if (t->kind == KIND_CONST) {
            uint64_t c = (uint64_t)p.consts.at(t);
            for (int i = 0; i < 4; i++) {
                memcpy(&v[8 * i], &c, 8);
            }
            return v;
        }
        auto it = vregs.find(t);
        EXPECT_NE(it, vregs.end()) << "read of an unset vector slot";
        return it == vregs.end() ? v : it->second;
    }
    void vset(uint64_t arg, const std::array<uint8_t, 32> &v) { vregs[arg_temp(arg)] = v; }

    // Keeps 32-bit values zero-extended in 64 bits. Handlers can then compute in 64 bits and let
    // set() cut the excess, while right shifts, unsigned division and unsigned compares can rely
    // on clean upper bits from get().
    uint64_t mask(TCGType t, uint64_t v) { return t == TCG_TYPE_I32 ? (uint32_t)v : v; }

    // A global lives at its base plus its offset; the base is "env" or
    // another global holding a pointer.
    uint8_t *global_addr(TCGValue *t)
    {
        // get() on the base comes back here for the base's own address, so a chain of pointer
        // globals resolves step by step until it reaches env. The pointer is read again on every
        // access, so a change to it takes effect at once.
        if (t->mem_base->kind == KIND_GLOBAL) {
            return (uint8_t *)(uintptr_t)get(temp_arg(t->mem_base)) + t->mem_offset;
        }
        return (uint8_t *)env + t->mem_offset;
    }

    uint64_t get(uint64_t arg)
    {
        TCGValue *t = arg_temp(arg);
        uint64_t v;
        switch (t->kind) {
        case KIND_CONST:
            v = (uint64_t)p.consts.at(t);
            break;
        case KIND_FIXED:
            // Only "env" is read by test functions.
            v = (uintptr_t)env;
            break;
        case KIND_GLOBAL: {
            uint8_t *addr = global_addr(t);
            // Only four bytes are read for a 32-bit global, since the next global of that size
            // follows directly. Going through memcpy avoids any alignment or aliasing demand on
            // the address.
            if (t->type == TCG_TYPE_I32) {
                uint32_t x;
                memcpy(&x, addr, 4);
                v = x;
            } else {
                memcpy(&v, addr, 8);
            }
            break;
        }
        default: {
            auto it = regs.find(t);
            EXPECT_NE(it, regs.end()) << "read of an unset value slot";
            v = it == regs.end() ? 0 : it->second;
            break;
        }
        }
        return mask((TCGType)t->type, v);
    }

    // Truncates to the slot's own type before storing, whatever the type of the op. Globals are
    // written through to Env at once, so memory ops and called functions see the new value.
    void set(uint64_t arg, uint64_t v)
    {
        TCGValue *t = arg_temp(arg);
        v = mask((TCGType)t->type, v);
        if (t->kind == KIND_GLOBAL) {
            uint8_t *addr = global_addr(t);
            if (t->type == TCG_TYPE_I32) {
                uint32_t x = (uint32_t)v;
                memcpy(addr, &x, 4);
            } else {
                memcpy(addr, &v, 8);
            }
        } else {
            regs[t] = v;
        }
    }
};

// Expects 32-bit operands zero-extended, as get() delivers them. The signed views are rebuilt from
// the low half: as I32, 0xffffffff is -1, so LT against 0 holds while LTU does not. The TST
// conditions ask whether the AND of both operands is zero.
bool eval_cond(TCGCondition c, TCGType t, uint64_t a, uint64_t b)
{
    int64_t sa = t == TCG_TYPE_I32 ? (int32_t)a : (int64_t)a;
    int64_t sb = t == TCG_TYPE_I32 ? (int32_t)b : (int64_t)b;
    switch (c) {
    case TCG_COND_NEVER: return false;
    case TCG_COND_ALWAYS: return true;
    case TCG_COND_EQ: return a == b;
    case TCG_COND_NE: return a != b;
    case TCG_COND_LT: return sa < sb;
    case TCG_COND_GE: return sa >= sb;
    case TCG_COND_LE: return sa <= sb;
    case TCG_COND_GT: return sa > sb;
    case TCG_COND_LTU: return a < b;
    case TCG_COND_GEU: return a >= b;
    case TCG_COND_LEU: return a <= b;
    case TCG_COND_GTU: return a > b;
    case TCG_COND_TSTEQ: return (a & b) == 0;
    case TCG_COND_TSTNE: return (a & b) != 0;
    }
    ADD_FAILURE() << "bad condition " << (int)c;
    return false;
}

// Takes bytes from the lowest up and pushes each one in from the right. For 0x1234 and two bytes,
// r goes 0x34, then 0x3412. Input bits above the given bytes are dropped and the result is
// zero-extended.
uint64_t bswap(uint64_t v, int bytes)
{
    uint64_t r = 0;
    for (int i = 0; i < bytes; i++) {
        r = (r << 8) | ((v >> (8 * i)) & 0xff);
    }
    return r;
}

// Moves the field's sign bit up to bit 63 and shifts back arithmetically, so bits above the field
// vanish: 0x80 with 8 bits gives -128. The width must be at least 1, since a shift by 64 is
// undefined.
int64_t sext(uint64_t v, unsigned bits)
{
    return bits >= 64 ? (int64_t)v : (int64_t)(v << (64 - bits)) >> (64 - bits);
}

typedef std::array<uint8_t, 32> Vec;

// vece is the base-2 logarithm of the element size in bytes, so lane 3 with vece 1 is bytes 6 and
// 7. Copying into a zeroed integer gives a zero-extended value because the host is little-endian.
uint64_t lane(const Vec &v, unsigned vece, int i)
{
    uint64_t x = 0;
    memcpy(&x, &v[i << vece], 1u << vece);
    return x;
}

int64_t slane(const Vec &v, unsigned vece, int i)
{
    return sext(lane(v, vece, i), 8u << vece);
}

// Only the low bytes of x are stored, so callers such as the dup ops may pass a value wider than
// the lane.
void set_lane(Vec &v, unsigned vece, int i, uint64_t x)
{
    memcpy(&v[i << vece], &x, 1u << vece);
}

// Whatever is neither V64 nor V128 counts as 32 bytes, so this must only be asked about vector
// types.
int type_bytes(TCGType t)
{
    return t == TCG_TYPE_V64 ? 8 : t == TCG_TYPE_V128 ? 16 : 32;
}

// Clamps to the signed range of the given width. With 8 bits the limits are 127 and -128, so 200
// becomes 127.
int64_t sat_s(int64_t x, unsigned bits)
{
    int64_t hi = (1ll << (bits - 1)) - 1, lo = -hi - 1;
    return x > hi ? hi : x < lo ? lo : x;
}

// Takes a signed input but clamps to the unsigned range, as the packus op needs. With 8 bits, -5
// becomes 0 and 300 becomes 255.
uint64_t sat_u(int64_t x, unsigned bits)
{
    int64_t hi = bits == 64 ? INT64_MAX : (int64_t)((1ull << bits) - 1);
    return x < 0 ? 0 : (uint64_t)(x > hi ? hi : x);
}

// Runs one vector op for interpret(). Inputs are copied out and the result is built in a separate
// r before it is stored, so the destination may be the same slot as a source.
void interpret_vec(Machine &m, const IOp &o)
{
    const auto &a = o.args;
    TCGType t = o.type;
    unsigned vece = o.param2;
    // A 64-bit vector lives in a 128-bit register whose upper half the
    // host's expansions use as scratch: compute over 16 bytes, move 8.
    int mem_bytes = type_bytes(t);
    int bytes = mem_bytes < 16 ? 16 : mem_bytes;
    // With vece 2 this gives four lanes for a 64-bit or 128-bit vector and eight for a 256-bit
    // one.
    int n = bytes >> vece;
    unsigned w = 8u << vece;
    // The 64-bit case is separate because shifting a 64-bit one by 64 is undefined.
    uint64_t emask = w == 64 ? ~0ull : (1ull << w) - 1;
    // Starting from zero means that bytes beyond the computed lanes stay zero, such as the upper
    // 16 of a 128-bit result.
    Vec r{};
    auto V = [&](int i) { return m.vget(a[i]); };
    // Hands each callback the same two lanes both zero-extended and sign-extended, so an op picks
    // the view it needs. The result is masked here, so callbacks may leave stray bits above the
    // element.
    auto lanewise2 = [&](auto fn) {
        Vec x = V(1), y = V(2);
        for (int i = 0; i < n; i++) {
            set_lane(r, vece, i, fn(lane(x, vece, i), lane(y, vece, i), slane(x, vece, i),
                                    slane(y, vece, i)) & emask);
        }
        m.vset(a[0], r);
    };
    auto lanewise1 = [&](auto fn) {
        Vec x = V(1);
        for (int i = 0; i < n; i++) {
            set_lane(r, vece, i, fn(lane(x, vece, i), slane(x, vece, i)) & emask);
        }
        m.vset(a[0], r);
    };
    switch (o.opc) {
    case INDEX_op_mov_vec: m.vset(a[0], V(1)); break;
    case INDEX_op_dup_vec: {
        uint64_t x = m.get(a[1]);
        for (int i = 0; i < n; i++) {
            set_lane(r, vece, i, x);
        }
        m.vset(a[0], r);
        break;
    }
    case INDEX_op_dupm_vec: {
        uint64_t x = 0;
        // Reads a single element, not a whole vector, from the base plus a constant offset.
        memcpy(&x, (uint8_t *)(uintptr_t)(m.get(a[1]) + a[2]), 1u << vece);
        for (int i = 0; i < n; i++) {
            set_lane(r, vece, i, x);
        }
        m.vset(a[0], r);
        break;
    }
    case INDEX_op_ld_vec:
        // A 64-bit load reads just 8 bytes although the lane ops work on 16. The rest of the
        // result is zero.
        memcpy(r.data(), (uint8_t *)(uintptr_t)(m.get(a[1]) + a[2]), mem_bytes);
        m.vset(a[0], r);
        break;
    case INDEX_op_st_vec: {
        Vec x = m.vget(a[0]);
        // The size is that of the type, not of the widened computation, so a 64-bit store leaves
        // the following 8 bytes of memory alone.
        memcpy((uint8_t *)(uintptr_t)(m.get(a[1]) + a[2]), x.data(), mem_bytes);
        break;
    }
    case INDEX_op_add_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x + y; }); break;
    case INDEX_op_sub_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x - y; }); break;
    case INDEX_op_mul_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x * y; }); break;
    case INDEX_op_and_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x & y; }); break;
    case INDEX_op_or_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x | y; }); break;
    case INDEX_op_xor_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x ^ y; }); break;
    case INDEX_op_andc_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x & ~y; }); break;
    case INDEX_op_orc_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x | ~y; }); break;
    case INDEX_op_nand_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return ~(x & y); }); break;
    case INDEX_op_nor_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return ~(x | y); }); break;
    case INDEX_op_eqv_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return ~(x ^ y); }); break;
    case INDEX_op_not_vec: lanewise1([](uint64_t x, int64_t) { return ~x; }); break;
    case INDEX_op_neg_vec: lanewise1([](uint64_t x, int64_t) { return -x; }); break;
    // The sign comes from the extended view, but the raw bits are negated. For bytes, 0xfb gives
    // 5, and 0x80 stays 0x80 because its absolute value does not fit.
    case INDEX_op_abs_vec: lanewise1([](uint64_t x, int64_t sx) { return sx < 0 ? -x : x; }); break;
    case INDEX_op_ssadd_vec: lanewise2([&](uint64_t, uint64_t, int64_t x, int64_t y) { return (uint64_t)sat_s(x + y, w); }); break;
    case INDEX_op_sssub_vec: lanewise2([&](uint64_t, uint64_t, int64_t x, int64_t y) { return (uint64_t)sat_s(x - y, w); }); break;
    // Two tests are needed. For narrow elements the sum exceeds emask, as 200 + 100 does for bytes
    // and gives 255. For 64-bit elements the sum wraps instead, which shows as a value below x.
    case INDEX_op_usadd_vec: lanewise2([&](uint64_t x, uint64_t y, int64_t, int64_t) { uint64_t s = x + y; return s > emask || s < x ? emask : s; }); break;
    case INDEX_op_ussub_vec: lanewise2([&](uint64_t x, uint64_t y, int64_t, int64_t) { return x < y ? 0 : x - y; }); break;
    // The signed views decide, but the raw lane is returned, so no extension bits enter the
    // result.
    case INDEX_op_smin_vec: lanewise2([](uint64_t x, uint64_t y, int64_t sx, int64_t sy) { return sx < sy ? x : y; }); break;
    case INDEX_op_smax_vec: lanewise2([](uint64_t x, uint64_t y, int64_t sx, int64_t sy) { return sx > sy ? x : y; }); break;
    case INDEX_op_umin_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x < y ? x : y; }); break;
    case INDEX_op_umax_vec: lanewise2([](uint64_t x, uint64_t y, int64_t, int64_t) { return x > y ? x : y; }); break;
    // The immediate forms carry the count in the op itself, while the scalar forms name a slot to
    // be read. Either way one count applies to every lane.
    case INDEX_op_shli_vec: case INDEX_op_shri_vec: case INDEX_op_sari_vec: case INDEX_op_rotli_vec:
    case INDEX_op_shls_vec: case INDEX_op_shrs_vec: case INDEX_op_sars_vec: case INDEX_op_rotls_vec: {
        bool imm = o.opc == INDEX_op_shli_vec || o.opc == INDEX_op_shri_vec ||
                   o.opc == INDEX_op_sari_vec || o.opc == INDEX_op_rotli_vec;
        uint64_t c = imm ? a[2] : m.get(a[2]);
        TCGOpcode k = o.opc;
        lanewise1([&](uint64_t x, int64_t sx) -> uint64_t {
            switch (k) {
            // Counts of the element width or more give zero for the logical shifts. The arithmetic
            // shift clamps to w - 1, which fills the lane with its sign, so byte 0x80 shifted by 9
            // gives 0xff.
            case INDEX_op_shli_vec: case INDEX_op_shls_vec: return c >= w ? 0 : x << c;
            case INDEX_op_shri_vec: case INDEX_op_shrs_vec: return c >= w ? 0 : x >> c;
            case INDEX_op_sari_vec: case INDEX_op_sars_vec: return (uint64_t)(sx >> (c >= w ? w - 1 : c));
            // Rotation takes the count modulo the width. Zero is handled apart because x >> w
            // would be undefined for 64-bit lanes. Byte 0x81 rotated by 1 gives 0x103 here, and
            // the mask leaves 0x03.
            default: { unsigned s = c & (w - 1); return s ? (x << s) | (x >> (w - s)) : x; }
            }
        });
        break;
    }
    // The count comes from the matching lane of the second vector and is compared as a full
    // unsigned value, so a large count is not reduced modulo the width.
    case INDEX_op_shlv_vec: lanewise2([&](uint64_t x, uint64_t y, int64_t, int64_t) { return y >= w ? 0 : x << y; }); break;
    case INDEX_op_shrv_vec: lanewise2([&](uint64_t x, uint64_t y, int64_t, int64_t) { return y >= w ? 0 : x >> y; }); break;
    case INDEX_op_sarv_vec: lanewise2([&](uint64_t, uint64_t y, int64_t sx, int64_t) { return (uint64_t)(sx >> (y >= w ? w - 1 : y)); }); break;
    case INDEX_op_rotlv_vec: lanewise2([&](uint64_t x, uint64_t y, int64_t, int64_t) { unsigned s = y & (w - 1); return s ? (x << s) | (x >> (w - s)) : x; }); break;
    case INDEX_op_rotrv_vec: lanewise2([&](uint64_t x, uint64_t y, int64_t, int64_t) { unsigned s = y & (w - 1); return s ? (x >> s) | (x << (w - s)) : x; }); break;
    case INDEX_op_cmp_vec: {
        TCGCondition c = (TCGCondition)a[3];
        TCGType lt = w == 64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
        lanewise2([&](uint64_t x, uint64_t y, int64_t sx, int64_t sy) -> uint64_t {
            // Compare as sign- or zero-extended 64-bit values.
            bool r2 = tcg_cond_is_unsigned(c) || tcg_cond_is_test(c) || c == TCG_COND_EQ || c == TCG_COND_NE
                          ? eval_cond(c, TCG_TYPE_I64, x, y)
                          : eval_cond(c, TCG_TYPE_I64, (uint64_t)sx, (uint64_t)sy);
            (void)lt;
            // A true lane is all ones and a false one all zeros, so the result can serve directly
            // as a bitsel mask.
            return r2 ? ~0ull : 0;
        });
        break;
    }
    case INDEX_op_bitsel_vec: {
        Vec s = V(1), x = V(2), y = V(3);
        // The choice is made bit by bit, so element size plays no part. With selector 0xf0, x 0xab
        // and y 0xcd the result byte is 0xad.
        for (int i = 0; i < 32; i++) {
            r[i] = (s[i] & x[i]) | (~s[i] & y[i]);
        }
        m.vset(a[0], r);
        break;
    }
    case INDEX_op_cmpsel_vec: {
        TCGCondition c = (TCGCondition)a[5];
        Vec x = V(1), y = V(2), tv = V(3), fv = V(4);
        for (int i = 0; i < n; i++) {
            // Signed orderings need the sign-extended lanes. The other conditions use the
            // zero-extended ones, and both are evaluated as 64-bit so that no element size is cut.
            bool hit = tcg_cond_is_unsigned(c) || tcg_cond_is_test(c) || c == TCG_COND_EQ || c == TCG_COND_NE
                           ? eval_cond(c, TCG_TYPE_I64, lane(x, vece, i), lane(y, vece, i))
                           : eval_cond(c, TCG_TYPE_I64, (uint64_t)slane(x, vece, i), (uint64_t)slane(y, vece, i));
            set_lane(r, vece, i, hit ? lane(tv, vece, i) : lane(fv, vece, i));
        }
        m.vset(a[0], r);
        break;
    }
    case INDEX_op_x86_punpckl_vec: case INDEX_op_x86_punpckh_vec: {
        Vec x = V(1), y = V(2);
        int per = 16 >> vece;  // elements per 128-bit lane
        int lanes = bytes <= 16 ? 1 : 2;
        for (int l = 0; l < lanes; l++) {
            // Interleaving stays within each 128-bit half. With vece 2 the high form starts the
            // second half at source element 6 and fills result lanes 4 to 7 with x6, y6, x7, y7.
            int base = l * per + (o.opc == INDEX_op_x86_punpckh_vec ? per / 2 : 0);
            for (int i = 0; i < per / 2; i++) {
                set_lane(r, vece, l * per + 2 * i, lane(x, vece, base + i));
                set_lane(r, vece, l * per + 2 * i + 1, lane(y, vece, base + i));
            }
        }
        m.vset(a[0], r);
        break;
    }
    case INDEX_op_x86_packss_vec: case INDEX_op_x86_packus_vec: {
        // Elements of twice the size narrowed to VECE with saturation.
        Vec x = V(1), y = V(2);
        int per = 16 >> (vece + 1);
        int lanes = bytes <= 16 ? 1 : 2;
        for (int l = 0; l < lanes; l++) {
            for (int i = 0; i < per; i++) {
                // Sources are read as signed for both ops, so with packus a 16-bit 0xffff counts
                // as -1 and saturates to 0, not 255.
                int64_t ex = slane(x, vece + 1, l * per + i), ey = slane(y, vece + 1, l * per + i);
                uint64_t rx, ry;
                if (o.opc == INDEX_op_x86_packss_vec) {
                    rx = (uint64_t)sat_s(ex, w);
                    ry = (uint64_t)sat_s(ey, w);
                } else {
                    rx = sat_u(ex, w);
                    ry = sat_u(ey, w);
                }
                // Within each 128-bit half the narrowed x elements come first and the y elements
                // follow. When packing to bytes, per is 8, so the first half takes x in lanes 0 to
                // 7 and y in lanes 8 to 15.
                set_lane(r, vece, l * 2 * per + i, rx);
                set_lane(r, vece, l * 2 * per + per + i, ry);
            }
        }
        m.vset(a[0], r);
        break;
    }
    case INDEX_op_x86_blend_vec: {
        Vec x = V(1), y = V(2);
        unsigned imm = (unsigned)a[3];
        // A set immediate bit takes the lane from y. The eight bits repeat for longer vectors:
        // 0x05 picks lanes 0 and 2 from y and, with sixteen lanes, 8 and 10 as well.
        for (int i = 0; i < n; i++) {
            bool from_y = vece == 1 ? (imm >> (i % 8)) & 1 : (imm >> (i % 8)) & 1;
            set_lane(r, vece, i, from_y ? lane(y, vece, i) : lane(x, vece, i));
        }
        m.vset(a[0], r);
        break;
    }
    case INDEX_op_x86_vpshldi_vec: case INDEX_op_x86_vpshldv_vec: case INDEX_op_x86_vpshrdv_vec: {
        // Double shifts: the left form keeps the upper half of x:y shifted
        // left, the right form the lower half of y:x shifted right.
        Vec x = V(1), y = V(2), cv = o.opc == INDEX_op_x86_vpshldi_vec ? Vec{} : V(3);
        const bool right = o.opc == INDEX_op_x86_vpshrdv_vec;
        for (int i = 0; i < n; i++) {
            unsigned c = (unsigned)(o.opc == INDEX_op_x86_vpshldi_vec ? a[3] : lane(cv, vece, i)) & (w - 1);
            uint64_t hi = lane(x, vece, i), lo = lane(y, vece, i);
            // A zero count returns x unchanged, because the opposite shift by w would be undefined
            // for 64-bit lanes. For 16-bit x 0x1234, y 0xabcd and count 4, the left form gives
            // 0x234a and the right form 0xd123 after masking.
            uint64_t v = !c ? hi : right ? (hi >> c) | (lo << (w - c)) : (hi << c) | (lo >> (w - c));
            set_lane(r, vece, i, v & emask);
        }
        m.vset(a[0], r);
        break;
    }
    case INDEX_op_x86_vgf2p8affineqb_vec: {
        // Every byte times the bit matrix of its 64-bit lane, plus the
        // immediate: result bit i is the parity of matrix byte 7 - i AND
        // the source byte.
        Vec x = V(1), mtx = V(2);
        for (int k = 0; k < 32; k++) {
            uint8_t out = 0;
            for (int i = 0; i < 8; i++) {
                // k & ~7 finds the start of the matrix for this byte's 64-bit lane. A matrix whose
                // byte 7 - i equals 1 << i copies the source byte, since each parity then tests a
                // single bit.
                out |= (uint8_t)((__builtin_popcount(mtx[(k & ~7) + 7 - i] & x[k]) & 1) << i);
            }
            r[k] = out ^ (uint8_t)a[3];
        }
        m.vset(a[0], r);
        break;
    }
    // The destination is left unwritten and the run continues, so a later read of that slot may
    // report a second failure.
    default:
        ADD_FAILURE() << "interpreter: vector op " << tcg_op_defs[o.opc].name;
    }
}

}  // namespace

// Executes the ops one at a time until exit_tb, whose argument is the return value. Env is changed
// in place, so the caller can compare both the value and the globals with a run of the generated
// code.
uint64_t interpret(const Program &p, Env *env)
{
    Machine m{p, env};
    size_t pc = 0;
    for (size_t steps = 0; pc < p.ops.size(); steps++) {
        // Bounds the number of ops executed, so a program that loops forever fails the test
        // instead of hanging it.
        if (steps > 1000000) {
            ADD_FAILURE() << "interpreter ran away";
            return 0;
        }
        // pc already points at the next op when the handler runs, so a taken branch only has to
        // overwrite it.
        const IOp &o = p.ops[pc++];
        const auto &a = o.args;
        TCGType t = o.type;
        unsigned w = t == TCG_TYPE_I32 ? 32 : 64;
        uint64_t wmask = w == 32 ? 0xffffffffull : ~0ull;
        // These go by the type of the slot, not of the op. That is what lets the width-changing
        // ops read one size and write another.
        auto in = [&](int i) { return m.get(a[i]); };
        auto out = [&](int i, uint64_t v) { m.set(a[i], v); };
        auto sx = [&](uint64_t v) { return sext(v, w); };
        switch (o.opc) {
        // These have no effect on values. After goto_tb, execution simply goes on with the op that
        // follows it.
        case INDEX_op_insn_start: case INDEX_op_set_label: case INDEX_op_mb:
        case INDEX_op_goto_tb:
            break;
        case INDEX_op_discard:
            break;
        case INDEX_op_exit_tb:
            return a[0];
        case INDEX_op_br:
            pc = p.label_pos.at((const void *)(uintptr_t)a[0]);
            break;
        case INDEX_op_brcond:
            if (eval_cond((TCGCondition)a[2], t, in(0), in(1))) {
                pc = p.label_pos.at((const void *)(uintptr_t)a[3]);
            }
            break;
        case INDEX_op_mov: out(0, in(1)); break;
        case INDEX_op_add: out(0, in(1) + in(2)); break;
        case INDEX_op_sub: out(0, in(1) - in(2)); break;
        case INDEX_op_and: out(0, in(1) & in(2)); break;
        case INDEX_op_or: out(0, in(1) | in(2)); break;
        case INDEX_op_xor: out(0, in(1) ^ in(2)); break;
        case INDEX_op_andc: out(0, in(1) & ~in(2)); break;
        case INDEX_op_orc: out(0, in(1) | ~in(2)); break;
        case INDEX_op_eqv: out(0, ~(in(1) ^ in(2))); break;
        case INDEX_op_nand: out(0, ~(in(1) & in(2))); break;
        case INDEX_op_nor: out(0, ~(in(1) | in(2))); break;
        case INDEX_op_not: out(0, ~in(1)); break;
        case INDEX_op_neg: out(0, -in(1)); break;
        case INDEX_op_mul: out(0, in(1) * in(2)); break;
        // Counts are taken modulo the op width, so a 32-bit shift by 33 acts as a shift by 1 and
        // the C++ shift stays defined.
        case INDEX_op_shl: out(0, in(1) << (in(2) & (w - 1))); break;
        case INDEX_op_shr: out(0, in(1) >> (in(2) & (w - 1))); break;
        // The operand arrives zero-extended, so it must be sign-extended first. As I32, 0x80000000
        // shifted by 4 then gives 0xf8000000.
        case INDEX_op_sar: out(0, (uint64_t)(sx(in(1)) >> (in(2) & (w - 1)))); break;
        case INDEX_op_rotl: {
            unsigned n = in(2) & (w - 1);
            uint64_t v = in(1);
            out(0, n ? (v << n) | (v >> (w - n)) : v);
            break;
        }
        case INDEX_op_rotr: {
            unsigned n = in(2) & (w - 1);
            uint64_t v = in(1);
            out(0, n ? (v >> n) | (v << (w - n)) : v);
            break;
        }
        case INDEX_op_clz: {
            uint64_t v = in(1);
            // A zero input yields the second operand, as the builtins are undefined for zero. The
            // 32-bit form needs its own builtin, because the 64-bit one would count 32 extra
            // leading zeros. The ctz op needs no such split, since a nonzero value has its lowest
            // set bit in the same place.
            out(0, v ? (w == 32 ? __builtin_clz((uint32_t)v) : __builtin_clzll(v)) : in(2));
            break;
        }
        case INDEX_op_ctz: {
            uint64_t v = in(1);
            out(0, v ? __builtin_ctzll(v) : in(2));
            break;
        }
        case INDEX_op_ctpop: out(0, __builtin_popcountll(in(1))); break;
        // C++ leaves division by zero undefined, and likewise the most negative 64-bit value
        // divided by -1, so interpreted programs must not reach either case.
        case INDEX_op_divs: out(0, (uint64_t)(sx(in(1)) / sx(in(2)))); break;
        case INDEX_op_divu: out(0, in(1) / in(2)); break;
        case INDEX_op_rems: out(0, (uint64_t)(sx(in(1)) % sx(in(2)))); break;
        case INDEX_op_remu: out(0, in(1) % in(2)); break;
        case INDEX_op_divs2: case INDEX_op_divu2: {
            // The dividend is twice the op width, with the low half in input 2 and the high half
            // in input 3. As I32, a high half of 1 and a low half of 0 make 2^32, which divided by
            // 2 gives 0x80000000.
            unsigned __int128 n = ((unsigned __int128)in(3) << w) | in(2);
            if (w == 32) {
                n &= ((unsigned __int128)1 << 64) - 1;
            }
            if (o.opc == INDEX_op_divu2) {
                out(0, (uint64_t)(n / in(4)));
                out(1, (uint64_t)(n % in(4)));
            } else {
                // For I32 the joined 64 bits are reinterpreted as signed, so bit 63 supplies the
                // sign. Widening the unsigned value directly would lose it.
                __int128 sn = w == 32 ? (__int128)(int64_t)(uint64_t)n : (__int128)n;
                __int128 d = sx(in(4));
                out(0, (uint64_t)(sn / d));
                out(1, (uint64_t)(sn % d));
            }
            break;
        }
        case INDEX_op_mulu2: {
            // The low half goes to the first output and the high half to the second. As I32,
            // 0xffffffff squared gives low 1 and high 0xfffffffe.
            unsigned __int128 r = (unsigned __int128)in(2) * in(3);
            out(0, (uint64_t)r);
            out(1, (uint64_t)(r >> w));
            break;
        }
        case INDEX_op_muls2: {
            __int128 r = (__int128)sx(in(2)) * sx(in(3));
            out(0, (uint64_t)r);
            out(1, (uint64_t)(r >> w));
            break;
        }
        case INDEX_op_muluh: out(0, (uint64_t)(((unsigned __int128)in(1) * in(2)) >> w)); break;
        case INDEX_op_mulsh: out(0, (uint64_t)(((__int128)sx(in(1)) * sx(in(2))) >> w)); break;
        case INDEX_op_setcond: out(0, eval_cond((TCGCondition)a[3], t, in(1), in(2))); break;
        case INDEX_op_negsetcond:
            // Negating the 0 or 1 gives zero or all ones, cut to the slot's width.
            out(0, -(uint64_t)eval_cond((TCGCondition)a[3], t, in(1), in(2)));
            break;
        case INDEX_op_movcond:
            out(0, eval_cond((TCGCondition)a[5], t, in(1), in(2)) ? in(3) : in(4));
            break;
        case INDEX_op_extract: {
            unsigned ofs = (unsigned)a[2], len = (unsigned)a[3];
            // Offset 4 and length 8 take 0xbc out of 0xabcd. Length 64 is handled apart, as the
            // shift would be undefined.
            out(0, (in(1) >> ofs) & (len == 64 ? ~0ull : (1ull << len) - 1));
            break;
        }
        case INDEX_op_sextract: {
            unsigned ofs = (unsigned)a[2], len = (unsigned)a[3];
            out(0, (uint64_t)sext(in(1) >> ofs, len));
            break;
        }
        case INDEX_op_deposit: {
            unsigned ofs = (unsigned)a[3], len = (unsigned)a[4];
            // fm covers the target field. It clears the field in the first input and trims the
            // shifted second input, so excess bits cannot spill over. Placing 0xab at offset 8,
            // length 8 in 0x1234 gives 0xab34.
            uint64_t fm = (len == 64 ? ~0ull : (1ull << len) - 1) << ofs;
            out(0, (in(1) & ~fm) | ((in(2) << ofs) & fm));
            break;
        }
        case INDEX_op_extract2: {
            unsigned n = (unsigned)a[3];
            // Takes a window of the op's width from the pair, starting at bit n of the low word in
            // input 1. As I32, n 8 with low 0x11223344 and high 0xaabbccdd gives 0xdd112233. A
            // 64-bit op needs n above 0, since a shift by 64 is undefined.
            out(0, (in(1) >> n) | (in(2) << (w - n)));
            break;
        }
        case INDEX_op_bswap16: {
            uint64_t v = bswap(in(1), 2);
            unsigned f = (unsigned)a[2];
            // The flags settle the bits above the swapped half: BSWAP_OS copies the sign, BSWAP_OZ
            // leaves zeros, and with neither the input's own upper bits are kept.
            if (f & BSWAP_OS) {
                v = (uint64_t)sext(v, 16);
            } else if (!(f & BSWAP_OZ)) {
                v |= in(1) & ~0xffffull;
            }
            out(0, v);
            break;
        }
        case INDEX_op_bswap32: {
            uint64_t v = bswap(in(1), 4);
            if ((unsigned)a[2] & BSWAP_OS) {
                v = (uint64_t)sext(v, 32);
            }
            out(0, v);
            break;
        }
        case INDEX_op_bswap64: out(0, bswap(in(1), 8)); break;
        case INDEX_op_ext_i32_i64: out(0, (uint64_t)(int64_t)(int32_t)in(1)); break;
        case INDEX_op_extu_i32_i64: out(0, (uint32_t)in(1)); break;
        case INDEX_op_extrl_i64_i32: out(0, (uint32_t)in(1)); break;
        case INDEX_op_extrh_i64_i32: out(0, in(1) >> 32); break;
        case INDEX_op_ld8u: case INDEX_op_ld8s: case INDEX_op_ld16u: case INDEX_op_ld16s:
        case INDEX_op_ld32u: case INDEX_op_ld32s: case INDEX_op_ld: {
            uint8_t *addr = (uint8_t *)(uintptr_t)(in(1) + a[2]);
            uint64_t v = 0;
            // The plain ld has no size in its name and takes the width of the op. The address is
            // real host memory, the base plus a constant offset.
            int size = o.opc == INDEX_op_ld8u || o.opc == INDEX_op_ld8s ? 1
                     : o.opc == INDEX_op_ld16u || o.opc == INDEX_op_ld16s ? 2
                     : o.opc == INDEX_op_ld32u || o.opc == INDEX_op_ld32s ? 4 : w / 8;
            // v starts at zero, so a short copy on a little-endian host is already zero-extended.
            // The signed loads extend it afterwards.
            memcpy(&v, addr, size);
            if (o.opc == INDEX_op_ld8s || o.opc == INDEX_op_ld16s || o.opc == INDEX_op_ld32s) {
                v = (uint64_t)sext(v, size * 8);
            }
            out(0, v);
            break;
        }
        case INDEX_op_st8: case INDEX_op_st16: case INDEX_op_st32: case INDEX_op_st: {
            uint8_t *addr = (uint8_t *)(uintptr_t)(in(1) + a[2]);
            uint64_t v = in(0);
            int size = o.opc == INDEX_op_st8 ? 1 : o.opc == INDEX_op_st16 ? 2
                     : o.opc == INDEX_op_st32 ? 4 : w / 8;
            memcpy(addr, &v, size);
            break;
        }
        case INDEX_op_addco: case INDEX_op_addci: case INDEX_op_addcio: case INDEX_op_addc1o: {
            uint64_t x = in(1), y = in(2);
            // addco starts a chain with no carry in, addci and addcio take the stored carry, and
            // addc1o adds a fixed 1.
            uint64_t cin = o.opc == INDEX_op_addc1o ? 1
                         : (o.opc == INDEX_op_addci || o.opc == INDEX_op_addcio) ? m.carry : 0;
            unsigned __int128 r = (unsigned __int128)x + y + cin;
            out(0, (uint64_t)r & wmask);
            // addci ends a chain and leaves the flag alone; the others record bit w of the sum. As
            // I32, 0xffffffff + 1 gives result 0 and carry 1.
            if (o.opc != INDEX_op_addci) {
                m.carry = (r >> w) & 1;
            }
            break;
        }
        case INDEX_op_subbo: case INDEX_op_subbi: case INDEX_op_subbio: case INDEX_op_subb1o: {
            uint64_t x = in(1), y = in(2);
            uint64_t bin = o.opc == INDEX_op_subb1o ? 1
                         : (o.opc == INDEX_op_subbi || o.opc == INDEX_op_subbio) ? m.carry : 0;
            // The sum is formed in 128 bits because y may be all ones. In 64 bits, adding a borrow
            // of 1 would then wrap to zero and the new borrow would be lost.
            unsigned __int128 sub = (unsigned __int128)y + bin;
            out(0, (x - y - bin) & wmask);
            if (o.opc != INDEX_op_subbi) {
                m.carry = (unsigned __int128)x < sub;
            }
            break;
        }
        case INDEX_op_call: {
            int nout = o.param2, nin = o.param1;
            void *fn = (void *)(uintptr_t)a[nout + nin];
            uint64_t v[8] = {};
            // The call below passes at most eight inputs. A longer list fails the test, and its
            // extra inputs are not passed.
            EXPECT_LE(nin, 8);
            for (int i = 0; i < nin && i < 8; i++) {
                v[i] = in(nout + i);
            }
            typedef uint64_t (*F8)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t);
            // All eight words are passed whatever the function takes, which relies on the host
            // calling convention letting a callee ignore surplus arguments.
            uint64_t r = ((F8)fn)(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
            // With no output the returned word is meaningless and must not be stored.
            if (nout == 1) {
                out(0, r);
            }
            break;
        }
        default:
            // Vector ops share the default branch, recognised by their flag. Any other op ends the
            // run with a failure, since guessing its effect would make later results misleading.
            if (tcg_op_defs[o.opc].flags & OPF_VECTOR) {
                interpret_vec(m, o);
                break;
            }
            ADD_FAILURE() << "interpreter: op " << tcg_op_defs[o.opc].name;
            return 0;
        }
    }
    // Reached when pc passes the last op, which means no exit_tb was executed on the path taken.
    ADD_FAILURE() << "function fell off its end";
    return 0;
}

// Builds the function, optionally snapshots and dumps its ops, and returns the generated code.
// Running out of room resets the regions and starts again once, so build may be called twice and
// must emit the same ops each time. On failure the result is an empty Compiled and the test is
// marked as failed.
Compiled compile(const std::function<void()> &build, bool optimize, Program *prog,
                 std::string *dump)
{
    harness();
    TCGThreadContext *s = tcg_ctx;
    for (int attempt = 0; attempt < 2; attempt++) {
        tcg_func_start(s);
        build();
        if (prog) {
            *prog = snapshot();
        }
        // Counts the guest instruction markers for the block. A function without any is recorded
        // as one instruction.
        int icount = 0;
        for (TCGOpRecord *op = s->ops_head; op; op = op->next) {
            icount += op->opc == INDEX_op_insn_start;
        }
        TranslatedBlock *tb = tcg_tb_alloc(s);
        // After the reset the whole function is rebuilt from tcg_func_start, as the next pass does
        // not reuse the ops of this one.
        if (!tb) {
            tcg_region_reset_all();
            continue;
        }
        tb->insn_count = icount ? icount : 1;
        // The block records the executable view of the buffer. Writing goes through the other
        // view, hence the conversion back further down.
        tb->code_ptr = tcg_splitwx_to_rx(s->code_gen_ptr);
        sigjmp_buf jb;
        s->jmp_trans = &jb;
        int size;
        // A jump through jmp_trans during generation comes back here with a nonzero value and
        // takes the else branch. The zero argument means the signal mask is not saved.
        if (sigsetjmp(jb, 0) == 0) {
            tcg_optimizer_disabled = !optimize;
            size = tcg_gen_code(s, tb, 0);
        } else {
            // Unlike -1, this value is not retried: it falls through to the check below and fails
            // the test.
            size = -2;
        }
        // Both outcomes pass through here, so the global switch does not leak into the next
        // compilation and the context does not keep a pointer to jb after it goes out of scope.
        tcg_optimizer_disabled = false;
        s->jmp_trans = nullptr;
        if (size == -1) {
            tcg_region_reset_all();
            continue;
        }
        EXPECT_GT(size, 0) << "tcg_gen_code failed";
        if (size <= 0) {
            return {};
        }
        if (dump) {
            char *buf = nullptr;
            size_t len = 0;
            // This runs after tcg_gen_code, so the dump shows the ops as generation left them,
            // while the snapshot holds them as built. The buffer and length are only valid once
            // the stream is closed, so fclose must come before assign, and the buffer must then be
            // freed.
            FILE *f = open_memstream(&buf, &len);
            tcg_dump_ops(s, f, false);
            fclose(f);
            dump->assign(buf, len);
            free(buf);
        }
        tb->code_size = size;
        // Moves the write position past the new code so that the next compilation does not
        // overwrite it. Code returned earlier stays usable until a region reset.
        s->code_gen_ptr = (uint8_t *)tcg_splitwx_to_rw(tb->code_ptr) + size;
        return {tb->code_ptr, size, tb};
    }
    ADD_FAILURE() << "no room for the translation";
    return {};
}

// Runs the generated code on the given Env, the counterpart of interpret(). The Compiled must come
// from a successful compile(), as an empty one has no code to enter.
uint64_t run(const Compiled &c, Env *env)
{
    return tcg_yavo_tb_exec(env, c.code);
}

}  // namespace tcgtest
