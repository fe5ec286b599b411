// The lazy condition codes at run time: every flag from a kind and its
// recorded values, and EFLAGS in and out of the lazy form.
#include <assert.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "target/i386/tcg/translate.h"

// Rebuilds x86 flag bits on demand from the operands recorded by the last flag-setting operation,
// so the flags cost nothing until something reads them. The kind picks a formula, and in the sized
// groups its low two bits pick the operand width. The full, carry-only and zero-only computations
// read the same recorded values and must agree on what each kind stores where. The pending state
// lives in cc_op, cc_dst, cc_src, cc_src2 and direction_step of env; loading EFLAGS replaces it
// with literal flag bits, and the decimal adjustments read all flags before they store theirs the
// same way.
static inline uint64_t width_mask(int w)
{
    // A shift by 64 is undefined in C++, so the full width is answered apart; w = 8 gives 0xff.
    return w == 64 ? ~(uint64_t)0 : ((uint64_t)1 << w) - 1;
}

static inline uint32_t parity_flag(uint64_t x)
{
    // PF covers the low byte at every width, and is set for an even count of ones: 0x03 sets it,
    // 0x01 does not.
    return __builtin_parity((unsigned)(x & 0xff)) ? 0 : CC_P;
}

// ZF, SF and PF of X at width W.
static inline uint32_t zsp(uint64_t x, int w)
{
    // Recorded values may carry bits above the width; without the mask 0x100 at width 8 would not
    // count as zero.
    x &= width_mask(w);
    return (x == 0 ? CC_Z : 0) | (((x >> (w - 1)) & 1) ? CC_S : 0) | parity_flag(x);
}

// CF after a rotate of W bits left or right whose result is RES.
static inline uint32_t rotated_cf(uint64_t res, int w, bool left)
{
    // The bit that left one end has re-entered at the other: 0x80 rotated left by one in 8 bits
    // gives 0x01, and bit 0 is the carry.
    return left ? (uint32_t)(res & 1) : (uint32_t)((res >> (w - 1)) & 1);
}

// Handles the kinds laid out in groups of four, one per width. Splitting op with & 3 and & ~3
// works only while each group starts at a multiple of four.
static uint32_t compute_all_sized(uint64_t dst, uint64_t src1, uint64_t src2, int op)
{
    int w = 8 << (op & 3);
    uint64_t m = width_mask(w);
    uint64_t sign = (uint64_t)1 << (w - 1);
    uint32_t flags = zsp(dst, w);
    switch (op & ~3) {
    // A nonzero src1 stands for a product that did not fit, which sets CF and OF together.
    case CC_OP_MULB:
        return (flags & ~CC_A) | (src1 != 0 ? CC_C | CC_O : 0);
    // Only the sum and one addend are recorded, so the other is recovered by subtraction. In 8
    // bits, dst 0x10 and src1 0x90 give a = 0x80: the sum is below the addend, so CF is set, and
    // two negatives gave a positive, so OF is set.
    case CC_OP_ADDB: {
        uint64_t a = dst - src1;
        flags |= ((dst & m) < (src1 & m)) ? CC_C : 0;
        // The XOR of both operands and the result leaves the carry into each bit; bit 4 of it is
        // AF, already in its EFLAGS position.
        flags |= (a ^ src1 ^ dst) & 0x10;
        flags |= (((a ^ src1 ^ ~(uint64_t)0) & (a ^ dst)) & sign) ? CC_O : 0;
        return flags;
    }
    case CC_OP_ADCB: {
        uint64_t a = dst - src1 - src2;
        // With a carry in, a sum equal to the addend has wrapped too: 0xff + 0x05 + 1 gives 0x05
        // in 8 bits, which a strict comparison would miss.
        bool cf = src2 ? (dst & m) <= (src1 & m) : (dst & m) < (src1 & m);
        flags |= cf ? CC_C : 0;
        flags |= (a ^ src1 ^ dst) & 0x10;
        flags |= (((a ^ src1 ^ ~(uint64_t)0) & (a ^ dst)) & sign) ? CC_O : 0;
        return flags;
    }
    // The difference and the subtrahend are recorded; adding them restores the minuend. OF needs
    // operands of different sign and a result whose sign left the minuend's, as in 0x80 - 0x01 =
    // 0x7f.
    case CC_OP_SUBB: {
        uint64_t a = dst + src1;
        flags |= ((a & m) < (src1 & m)) ? CC_C : 0;
        flags |= (a ^ src1 ^ dst) & 0x10;
        flags |= (((a ^ src1) & (a ^ dst)) & sign) ? CC_O : 0;
        return flags;
    }
    case CC_OP_SBBB: {
        uint64_t a = dst + src1 + src2;
        // A borrow in makes equal operands borrow as well: 5 - 5 - 1 goes below zero.
        bool cf = src2 ? (a & m) <= (src1 & m) : (a & m) < (src1 & m);
        flags |= cf ? CC_C : 0;
        flags |= (a ^ src1 ^ dst) & 0x10;
        flags |= (((a ^ src1) & (a ^ dst)) & sign) ? CC_O : 0;
        return flags;
    }
    case CC_OP_LOGICB:
        return flags;
    // INC and DEC leave CF alone, so src1 carries the earlier CF through. OF marks the step from
    // 0x7f to 0x80 in 8 bits, and AF a low digit that wrapped to zero.
    case CC_OP_INCB:
        flags |= src1 ? CC_C : 0;
        flags |= ((dst & m) == sign) ? CC_O : 0;
        flags |= ((dst & 0xf) == 0) ? CC_A : 0;
        return flags;
    case CC_OP_DECB:
        flags |= src1 ? CC_C : 0;
        // The mirror case: only 0x80 - 1 = 0x7f overflows in 8 bits, and a low digit of 0xf means
        // a borrow from bit 4.
        flags |= ((dst & m) == sign - 1) ? CC_O : 0;
        flags |= ((dst & 0xf) == 0xf) ? CC_A : 0;
        return flags;
    // src1 has to be the value one step before the result, so its top bit is the last one shifted
    // out. Going from 0x40 to 0x80 clears CF and sets OF, as the sign changed.
    case CC_OP_SHLB:
        flags |= ((src1 >> (w - 1)) & 1) ? CC_C : 0;
        flags |= (((dst ^ src1) >> (w - 1)) & 1) ? CC_O : 0;
        return flags;
    case CC_OP_SARB:
        flags |= (src1 & 1) ? CC_C : 0;
        flags |= (((dst ^ src1) >> (w - 1)) & 1) ? CC_O : 0;
        return flags;
    // These two groups read CF from src1 in opposite senses: set for a zero source here, for a
    // nonzero one in the BLSI group.
    case CC_OP_BMILGB:
        return flags | ((src1 & m) == 0 ? CC_C : 0);
    case CC_OP_BLSIB:
        return flags | ((src1 & m) != 0 ? CC_C : 0);
    }
    assert(!"bad condition-code kind");
    return 0;
}

uint64_t helper_cc_compute_all(uint64_t dst, uint64_t src1, uint64_t src2, int op)
{
    switch (op) {
    case CC_OP_EFLAGS:
        return src1 & CC_ALL_FLAGS;
    // src1 holds a complete set of flags, while dst overrides CF and src2 overrides OF. Two carry
    // chains can so run side by side without merging the flags after each step.
    case CC_OP_ADCX:
        return (src1 & CC_ALL_FLAGS & ~CC_C) | (dst ? CC_C : 0);
    case CC_OP_ADOX:
        return (src1 & CC_ALL_FLAGS & ~CC_O) | (src2 ? CC_O : 0);
    case CC_OP_ADCOX:
        return (src1 & CC_ALL_FLAGS & ~(CC_C | CC_O)) | (dst ? CC_C : 0) | (src2 ? CC_O : 0);
    case CC_OP_POPCNT:
        return dst ? 0 : CC_Z;
    // Subtracting a register from itself with borrow leaves zero or all ones, so dst alone decides
    // between two fixed flag sets.
    case CC_OP_SBB_SELFQ__:
        return dst ? (CC_C | CC_P | CC_A | CC_S) : (CC_Z | CC_P);
    case CC_OP_LOGICCOB:
    case CC_OP_LOGICCOB + 1:
    case CC_OP_LOGICCOB + 2:
    case CC_OP_LOGICCOB + 3:
        return zsp(dst, 8 << (op & 3)) | (src1 ? CC_C : 0) | (src2 ? CC_O : 0);
    case CC_OP_LOGICROLB:
    case CC_OP_LOGICROLB + 1:
    case CC_OP_LOGICROLB + 2:
    case CC_OP_LOGICROLB + 3:
    case CC_OP_LOGICRORB:
    case CC_OP_LOGICRORB + 1:
    case CC_OP_LOGICRORB + 2:
    case CC_OP_LOGICRORB + 3: {
        int w = 8 << (op & 3);
        // src1 is the rotated value, while dst supplies ZF, SF and PF. The comparison tells left
        // from right only because the left group is numbered below the right one.
        uint32_t cf = rotated_cf(src1, w, op < CC_OP_LOGICRORB);
        uint32_t msb = (src1 >> (w - 1)) & 1;
        // OF is the top bit XOR CF after a left rotate, and the XOR of the top two bits after a
        // right one: 0x81 from a left rotate clears it, 0x80 from a right rotate sets it.
        uint32_t other = op < CC_OP_LOGICRORB ? cf : (src1 >> (w - 2)) & 1;
        return zsp(dst, w) | cf | ((msb ^ other) ? CC_O : 0);
    }
    default:
        assert(op >= CC_OP_MULB && op <= CC_OP_BLSIB + 3);
        return compute_all_sized(dst, src1, src2, op);
    }
}

// CF alone, without the other flags: INC and DEC ask for it at the start
// of most blocks.
uint64_t helper_cc_compute_c(uint64_t dst, uint64_t src1, uint64_t src2, int op)
{
    // CC_C is bit 0, so each path returns exactly 0 or 1. A new kind needs a case here that
    // matches helper_cc_compute_all.
    switch (op) {
    case CC_OP_EFLAGS:
    case CC_OP_ADOX:
        return src1 & CC_C;
    case CC_OP_ADCX:
    case CC_OP_ADCOX:
        return dst != 0;
    case CC_OP_POPCNT:
        return 0;
    case CC_OP_SBB_SELFQ__:
        return dst != 0;
    case CC_OP_LOGICCOB:
    case CC_OP_LOGICCOB + 1:
    case CC_OP_LOGICCOB + 2:
    case CC_OP_LOGICCOB + 3:
        return src1 != 0;
    default:
        break;
    }
    if (op >= CC_OP_LOGICROLB && op <= CC_OP_LOGICRORB + 3) {
        return rotated_cf(src1, 8 << (op & 3), op < CC_OP_LOGICRORB);
    }
    assert(op >= CC_OP_MULB && op <= CC_OP_BLSIB + 3);
    int w = 8 << (op & 3);
    uint64_t m = width_mask(w);
    switch (op & ~3) {
    case CC_OP_MULB:
        return src1 != 0;
    case CC_OP_ADDB:
        return (dst & m) < (src1 & m);
    case CC_OP_ADCB:
        return src2 ? (dst & m) <= (src1 & m) : (dst & m) < (src1 & m);
    case CC_OP_SUBB:
        return ((dst + src1) & m) < (src1 & m);
    case CC_OP_SBBB:
        return src2 ? ((dst + src1 + src2) & m) <= (src1 & m)
                    : ((dst + src1 + src2) & m) < (src1 & m);
    case CC_OP_LOGICB:
        return 0;
    case CC_OP_INCB:
    case CC_OP_DECB:
        return src1 != 0;
    case CC_OP_SHLB:
        return (src1 >> (w - 1)) & 1;
    case CC_OP_SARB:
        return src1 & 1;
    case CC_OP_BMILGB:
        return (src1 & m) == 0;
    default:  // BLSI
        return (src1 & m) != 0;
    }
}

// Returns a value that is zero exactly when ZF is set. Callers may test it against zero only,
// since it is a masked result or the CC_Z bit and not a plain 0 or 1.
uint64_t helper_cc_compute_nz(uint64_t dst, uint64_t src1, int op)
{
    switch (op) {
    case CC_OP_EFLAGS:
    case CC_OP_ADCX:
    case CC_OP_ADOX:
    case CC_OP_ADCOX:
        return ~src1 & CC_Z;
    case CC_OP_POPCNT:
    case CC_OP_SBB_SELFQ__:
        return dst;
    default: {
        assert((op >= CC_OP_MULB && op <= CC_OP_BLSIB + 3) ||
               (op >= CC_OP_LOGICCOB && op <= CC_OP_LOGICRORB + 3));
        int w = 8 << (op & 3);
        return dst & width_mask(w);
    }
    }
}

uint64_t cpu_cc_compute_all(X86CpuArchState *env)
{
    return helper_cc_compute_all(env->cc_dst, env->cc_src, env->cc_src2, (int)env->cc_op);
}

uint64_t cpu_compute_eflags(X86CpuArchState *env)
{
    // The stored arithmetic and DF bits are dropped first, because their current values live in
    // the lazy fields and direction_step.
    uint64_t f = env->eflags & ~(uint64_t)(CC_ALL_FLAGS | DF_MASK);
    f |= cpu_cc_compute_all(env);
    if (env->direction_step < 0) {
        f |= DF_MASK;
    }
    return f | 2;
}

// The arithmetic flags and DF are taken from eflags whatever update_mask says; the mask governs
// the remaining bits. cc_dst and cc_src2 can stay stale, as the EFLAGS kind does not read them.
void cpu_load_eflags(X86CpuArchState *env, uint64_t eflags, uint64_t update_mask)
{
    env->cc_src = eflags & CC_ALL_FLAGS;
    env->cc_op = CC_OP_EFLAGS;
    env->direction_step = (eflags & DF_MASK) ? -1 : 1;
    env->eflags = ((env->eflags & ~update_mask) | (eflags & update_mask) | 2) &
                  ~(uint64_t)(CC_ALL_FLAGS | DF_MASK);
}

uint64_t helper_read_eflags(X86CpuArchState *env)
{
    return cpu_compute_eflags(env) & ~(uint64_t)(VM_MASK | RF_MASK);
}

void helper_write_eflags(X86CpuArchState *env, uint64_t t0, uint32_t update_mask)
{
    cpu_load_eflags(env, t0, update_mask);
}

// Decimal adjustments; each leaves the flags in EFLAGS form.
static void set_adjust_flags(X86CpuArchState *env, uint64_t eflags)
{
    // Unlike cpu_load_eflags, this leaves DF and the system flags untouched.
    env->cc_src = eflags & CC_ALL_FLAGS;
    env->cc_op = CC_OP_EFLAGS;
}

static uint64_t zsp_of_al(uint8_t al)
{
    return (al == 0 ? CC_Z : 0) | ((al & 0x80) ? CC_S : 0) | parity_flag(al);
}

void helper_aaa(X86CpuArchState *env)
{
    uint64_t f = cpu_cc_compute_all(env);
    uint32_t ax = (uint16_t)env->regs[R_EAX];
    if ((ax & 0xf) > 9 || (f & CC_A)) {
        // Adding 0x106 to the whole of AX lets a carry out of AL reach AH. For 8 + 5, AX = 0x000d
        // becomes 0x0113, and the mask below leaves 0x0103, the digits 1 and 3.
        ax = (ax + 0x106) & 0xffff;
        f |= CC_A | CC_C;
    } else {
        f &= ~(uint64_t)(CC_A | CC_C);
    }
    ax &= 0xff0f;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~(uint64_t)0xffff) | ax;
    set_adjust_flags(env, f);
}

void helper_aas(X86CpuArchState *env)
{
    uint64_t f = cpu_cc_compute_all(env);
    uint32_t ax = (uint16_t)env->regs[R_EAX];
    if ((ax & 0xf) > 9 || (f & CC_A)) {
        uint32_t al = (ax - 6) & 0xff;
        uint32_t ah = ((ax >> 8) - 1) & 0xff;
        ax = (ah << 8) | al;
        f |= CC_A | CC_C;
    } else {
        f &= ~(uint64_t)(CC_A | CC_C);
    }
    ax &= 0xff0f;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~(uint64_t)0xffff) | ax;
    set_adjust_flags(env, f);
}

void helper_daa(X86CpuArchState *env)
{
    uint64_t f = cpu_cc_compute_all(env);
    uint32_t al = (uint8_t)env->regs[R_EAX];
    uint32_t old_al = al;
    bool old_cf = f & CC_C;
    bool cf = false, af = false;
    if ((al & 0xf) > 9 || (f & CC_A)) {
        cf = old_cf || al + 6 > 0xff;
        al = (al + 6) & 0xff;
        af = true;
    }
    // The high digit is judged on the AL from before the first step: 0xfa has become 0x00 by now
    // and would miss its correction. For 79 + 35, AL = 0xae goes to 0xb4 and then to 0x14 with CF,
    // which reads 114.
    if (old_al > 0x99 || old_cf) {
        al = (al + 0x60) & 0xff;
        cf = true;
    }
    env->regs[R_EAX] = (env->regs[R_EAX] & ~(uint64_t)0xff) | al;
    f = (f & CC_O) | (cf ? CC_C : 0) | (af ? CC_A : 0) | zsp_of_al((uint8_t)al);
    set_adjust_flags(env, f);
}

void helper_das(X86CpuArchState *env)
{
    uint64_t f = cpu_cc_compute_all(env);
    uint32_t al = (uint8_t)env->regs[R_EAX];
    uint32_t old_al = al;
    bool old_cf = f & CC_C;
    bool cf = false, af = false;
    if ((al & 0xf) > 9 || (f & CC_A)) {
        // The low-digit step can itself borrow: AL = 0x02 with AF becomes 0xfc, and CF is set even
        // though the second step does not run.
        cf = old_cf || al < 6;
        al = (al - 6) & 0xff;
        af = true;
    }
    if (old_al > 0x99 || old_cf) {
        al = (al - 0x60) & 0xff;
        cf = true;
    }
    env->regs[R_EAX] = (env->regs[R_EAX] & ~(uint64_t)0xff) | al;
    f = (f & CC_O) | (cf ? CC_C : 0) | (af ? CC_A : 0) | zsp_of_al((uint8_t)al);
    set_adjust_flags(env, f);
}

// Returns the quotient in bits 8 to 15 and the remainder below: 63 in base 10 gives 0x0603. The
// base must be nonzero.
uint64_t helper_aam(uint64_t value, uint64_t base)
{
    uint32_t al = (uint8_t)value;
    return ((al / (uint32_t)base) << 8) | (al % (uint32_t)base);
}

uint64_t helper_aad(uint64_t value, uint64_t base)
{
    // The inverse of helper_aam: 0x0603 in base 10 gives 63, and the mask leaves the AH part zero.
    uint32_t al = (uint8_t)value, ah = (uint8_t)(value >> 8);
    return (al + ah * (uint32_t)base) & 0xff;
}

// Single-step traps: breakpoints that match are recorded in DR6 first,
// then DR6.BS is set and #DB raised.
void helper_single_step(X86CpuArchState *env)
{
    check_hw_breakpoints(env, true);
    env->dr[6] |= 0x4000;
    raise_exception(env, EXCP01_DB);
}

void helper_rechecking_single_step(X86CpuArchState *env)
{
    // TF can be read from env->eflags directly, as only the arithmetic flags and DF are kept
    // elsewhere.
    if (env->eflags & TF_MASK) {
        helper_single_step(env);
    }
}
