// Descriptors of the run-time helpers and the emitters of their calls.
#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/tcg/vec-helper.h"
#include "tcg/tcg.h"

// Builds the TCG calls through which translated x86 code reaches the C++ helpers. A static
// descriptor ties a helper's address to its name, call flags and packed type mask; the matching
// emitter gathers the operands as TCGValue pointers and passes both to tcg_gen_callN. The emitters
// run at translation time, the helpers later, when the generated code executes. A helper's C++
// signature, its TM types and the order of the args array must agree, and its flags must stay true
// to what the helper does with CPU state.
#define TM(r, a1, a2, a3, a4)                                                            \
    (dh_typemask(dh_typecode_##r, 0) | dh_typemask(dh_typecode_##a1, 1) |                \
     dh_typemask(dh_typecode_##a2, 2) | dh_typemask(dh_typecode_##a3, 3) |              \
     dh_typemask(dh_typecode_##a4, 4))
// Lets TM take "none" for an unused slot; the pasted name is rescanned and becomes the void code.
#define dh_typecode_none dh_typecode_void

// A promise that lets TCG keep guest globals in host registers across the call and drop the call
// when its result is unused. It fits helpers that work on their arguments alone; one that takes
// env or can raise a guest exception must not use it.
#define PURE (CALL_NO_READ_GLOBALS | CALL_NO_WRITE_GLOBALS | CALL_NO_SIDE_EFFECTS)

// NO_RETURN matches the [[noreturn]] declaration. Globals may still be read, so TCG has to store
// them to env before the call, where the exception path can see them.
static TCGHelperDescriptor info_raise_exception = {
    (void *)helper_raise_exception, "raise_exception", 0, TM(void, ptr, s32, none, none),
    CALL_NO_WRITE_GLOBALS | CALL_NO_RETURN};
static TCGHelperDescriptor info_single_step = {(void *)helper_single_step, "single_step", 0,
                                               TM(void, ptr, none, none, none),
                                               CALL_NO_WRITE_GLOBALS | CALL_NO_RETURN};
// Lacks the NO_RETURN of single_step because this helper can come back to the generated code.
static TCGHelperDescriptor info_rechecking_single_step = {
    (void *)helper_rechecking_single_step, "rechecking_single_step", 0,
    TM(void, ptr, none, none, none), CALL_NO_WRITE_GLOBALS};
static TCGHelperDescriptor info_cc_compute_all = {(void *)helper_cc_compute_all,
                                                  "cc_compute_all", 0,
                                                  TM(i64, i64, i64, i64, s32), PURE};
static TCGHelperDescriptor info_cc_compute_c = {(void *)helper_cc_compute_c, "cc_compute_c", 0,
                                                TM(i64, i64, i64, i64, s32), PURE};
static TCGHelperDescriptor info_cc_compute_nz = {(void *)helper_cc_compute_nz, "cc_compute_nz",
                                                 0, TM(i64, i64, i64, s32, none), PURE};
static TCGHelperDescriptor info_read_eflags = {(void *)helper_read_eflags, "read_eflags", 0,
                                               TM(i64, ptr, none, none, none),
                                               CALL_NO_WRITE_GLOBALS};
// Flags of 0 promise nothing: TCG stores the globals before the call and reloads them afterwards,
// so changes made through env are seen.
static TCGHelperDescriptor info_write_eflags = {(void *)helper_write_eflags, "write_eflags", 0,
                                                TM(void, ptr, i64, i32, none), 0};

// The division helpers return void because quotient and remainder go straight into env->regs. They
// also raise #DE, so neither the read nor the write of globals may be ruled out.
#define DIV_INFO(name)                                                                    \
    static TCGHelperDescriptor info_##name = {(void *)helper_##name, #name, 0,           \
                                              TM(void, ptr, i64, none, none), 0};
DIV_INFO(divb_AL)
DIV_INFO(idivb_AL)
DIV_INFO(divw_AX)
DIV_INFO(idivw_AX)
DIV_INFO(divl_EAX)
DIV_INFO(idivl_EAX)
DIV_INFO(divq_EAX)
DIV_INFO(idivq_EAX)

static TCGValue *tv(TCGValueI64 v)
{
    return tcgv_i64_temp(v);
}
// Overloaded with the 64-bit form so that an args array can mix both widths; the width itself is
// conveyed by the descriptor's type mask.
static TCGValue *tv(TCGValueI32 v)
{
    return tcgv_i32_temp(v);
}
// Supplies the ptr operand for helpers that take env, which is their first parameter, hence
// args[0] in the emitters.
static TCGValue *env_arg()
{
    return tcgv_ptr_temp(tcg_env);
}

void gen_helper_raise_exception(TCGValueI32 vector)
{
    // The order follows TM(void, ptr, s32): env in slot 1, the vector in slot 2.
    TCGValue *args[2] = {env_arg(), tv(vector)};
    // The nullptr result goes with the void return type in slot 0.
    tcg_gen_callN(info_raise_exception.func, &info_raise_exception, nullptr, args);
}

void gen_helper_single_step(void)
{
    TCGValue *args[1] = {env_arg()};
    tcg_gen_callN(info_single_step.func, &info_single_step, nullptr, args);
}

void gen_helper_rechecking_single_step(void)
{
    TCGValue *args[1] = {env_arg()};
    tcg_gen_callN(info_rechecking_single_step.func, &info_rechecking_single_step, nullptr, args);
}

void gen_helper_cc_compute_all(TCGValueI64 ret, TCGValueI64 dst, TCGValueI64 src1,
                               TCGValueI64 src2, TCGValueI32 op)
{
    TCGValue *args[4] = {tv(dst), tv(src1), tv(src2), tv(op)};
    // The result temp travels apart from the args array, as slot 0 of the mask is apart from the
    // argument slots.
    tcg_gen_callN(info_cc_compute_all.func, &info_cc_compute_all, tv(ret), args);
}

void gen_helper_cc_compute_c(TCGValueI64 ret, TCGValueI64 dst, TCGValueI64 src1,
                             TCGValueI64 src2, TCGValueI32 op)
{
    TCGValue *args[4] = {tv(dst), tv(src1), tv(src2), tv(op)};
    tcg_gen_callN(info_cc_compute_c.func, &info_cc_compute_c, tv(ret), args);
}

// Takes no src2, so the operation code moves up to the third argument slot, unlike in the two
// emitters above.
void gen_helper_cc_compute_nz(TCGValueI64 ret, TCGValueI64 dst, TCGValueI64 src1,
                              TCGValueI32 op)
{
    TCGValue *args[3] = {tv(dst), tv(src1), tv(op)};
    tcg_gen_callN(info_cc_compute_nz.func, &info_cc_compute_nz, tv(ret), args);
}

void gen_helper_read_eflags(TCGValueI64 ret)
{
    TCGValue *args[1] = {env_arg()};
    tcg_gen_callN(info_read_eflags.func, &info_read_eflags, tv(ret), args);
}

void gen_helper_write_eflags(TCGValueI64 t0, TCGValueI32 mask)
{
    TCGValue *args[3] = {env_arg(), tv(t0), tv(mask)};
    tcg_gen_callN(info_write_eflags.func, &info_write_eflags, nullptr, args);
}

// Emits a division of the implicit accumulator operands by T0. OT is the operand size as a log2 of
// bytes, 0 to 3, and is used as an index without a range check.
void gen_helper_div(int ot, bool sign, TCGValueI64 t0)
{
    static TCGHelperDescriptor *const infos[4][2] = {{&info_divb_AL, &info_idivb_AL},
                                                     {&info_divw_AX, &info_idivw_AX},
                                                     {&info_divl_EAX, &info_idivl_EAX},
                                                     {&info_divq_EAX, &info_idivq_EAX}};
    // The bool converts to 0 or 1 and picks the column: ot 2 with sign true gives infos[2][1], the
    // descriptor of idivl_EAX.
    TCGHelperDescriptor *info = infos[ot][sign];
    TCGValue *args[2] = {env_arg(), tv(t0)};
    tcg_gen_callN(info->func, info, nullptr, args);
}

static TCGHelperDescriptor info_pdep = {(void *)helper_pdep, "pdep", 0,
                                        TM(i64, i64, i64, none, none), PURE};
static TCGHelperDescriptor info_pext = {(void *)helper_pext, "pext", 0,
                                        TM(i64, i64, i64, none, none), PURE};

void gen_helper_pdep(TCGValueI64 ret, TCGValueI64 src, TCGValueI64 mask)
{
    TCGValue *args[2] = {tv(src), tv(mask)};
    tcg_gen_callN(info_pdep.func, &info_pdep, tv(ret), args);
}

void gen_helper_pext(TCGValueI64 ret, TCGValueI64 src, TCGValueI64 mask)
{
    TCGValue *args[2] = {tv(src), tv(mask)};
    tcg_gen_callN(info_pext.func, &info_pext, tv(ret), args);
}


// These helpers receive only env and return nothing, so their operands and results pass through
// CPU state and the flags must be 0.
#define ADJUST_INFO(name)                                                                 \
    static TCGHelperDescriptor info_##name = {(void *)helper_##name, #name, 0,           \
                                              TM(void, ptr, none, none, none), 0};
ADJUST_INFO(aaa)
ADJUST_INFO(aas)
ADJUST_INFO(daa)
ADJUST_INFO(das)
static TCGHelperDescriptor info_aam = {(void *)helper_aam, "aam", 0,
                                       TM(i64, i64, i64, none, none), PURE};
static TCGHelperDescriptor info_aad = {(void *)helper_aad, "aad", 0,
                                       TM(i64, i64, i64, none, none), PURE};

// FN serves only as a key to find the descriptor and is not called here. Whatever is not aaa, aas
// or daa falls through to das, so a further adjustment helper needs a branch of its own.
void gen_helper_adjust(void (*fn)(X86CpuArchState *))
{
    TCGHelperDescriptor *info = fn == helper_aaa   ? &info_aaa
                                : fn == helper_aas ? &info_aas
                                : fn == helper_daa ? &info_daa
                                                   : &info_das;
    TCGValue *args[1] = {env_arg()};
    tcg_gen_callN(info->func, info, nullptr, args);
}

void gen_helper_aam(TCGValueI64 ret, TCGValueI64 value, TCGValueI64 base)
{
    TCGValue *args[2] = {tv(value), tv(base)};
    tcg_gen_callN(info_aam.func, &info_aam, tv(ret), args);
}

void gen_helper_aad(TCGValueI64 ret, TCGValueI64 value, TCGValueI64 base)
{
    TCGValue *args[2] = {tv(value), tv(base)};
    tcg_gen_callN(info_aad.func, &info_aad, tv(ret), args);
}

static TCGHelperDescriptor info_boundw = {(void *)helper_boundw, "boundw", 0,
                                          TM(void, ptr, i64, i64, none), 0};
static TCGHelperDescriptor info_boundl = {(void *)helper_boundl, "boundl", 0,
                                          TM(void, ptr, i64, i64, none), 0};

// Tests for MO_16 alone; any other size selects the 32-bit form. ADDR is the guest address of the
// bounds pair, which the helper itself loads at run time.
void gen_helper_bound(int ot, TCGValueI64 addr, TCGValueI64 index)
{
    TCGHelperDescriptor *info = ot == MO_16 ? &info_boundw : &info_boundl;
    TCGValue *args[3] = {env_arg(), tv(addr), tv(index)};
    tcg_gen_callN(info->func, info, nullptr, args);
}

// Without NO_READ_GLOBALS because the helper looks at env and may raise #UD; it changes no state
// when the test passes.
static TCGHelperDescriptor info_cr4_testbit = {(void *)helper_cr4_testbit, "cr4_testbit", 0,
                                               TM(void, ptr, i32, none, none),
                                               CALL_NO_WRITE_GLOBALS};

void gen_helper_cr4_testbit(uint32_t bit)
{
    // BIT is known at translation time and becomes a constant operand. The cast to int32_t keeps
    // the bit pattern, which the helper receives as uint32_t again.
    TCGValue *args[2] = {env_arg(), tv(tcg_constant_i32((int32_t)bit))};
    tcg_gen_callN(info_cr4_testbit.func, &info_cr4_testbit, nullptr, args);
}

static TCGHelperDescriptor info_raise_interrupt = {
    (void *)helper_raise_interrupt, "raise_interrupt", 0, TM(void, ptr, s32, s32, none),
    CALL_NO_WRITE_GLOBALS | CALL_NO_RETURN};
// No NO_RETURN here, unlike its neighbours: with OF clear the helper returns and the translated
// code goes on.
static TCGHelperDescriptor info_into = {(void *)helper_into, "into", 0,
                                        TM(void, ptr, s32, none, none), CALL_NO_WRITE_GLOBALS};
static TCGHelperDescriptor info_icebp = {(void *)helper_icebp, "icebp", 0,
                                         TM(void, ptr, none, none, none),
                                         CALL_NO_WRITE_GLOBALS | CALL_NO_RETURN};

void gen_helper_raise_interrupt(int intno, int next_eip_addend)
{
    // Both values are fixed when the block is translated, so they are embedded as constants and
    // need no temps from the caller.
    TCGValue *args[3] = {env_arg(), tv(tcg_constant_i32(intno)),
                         tv(tcg_constant_i32(next_eip_addend))};
    tcg_gen_callN(info_raise_interrupt.func, &info_raise_interrupt, nullptr, args);
}

void gen_helper_into(int next_eip_addend)
{
    TCGValue *args[2] = {env_arg(), tv(tcg_constant_i32(next_eip_addend))};
    tcg_gen_callN(info_into.func, &info_into, nullptr, args);
}

void gen_helper_icebp(void)
{
    TCGValue *args[1] = {env_arg()};
    tcg_gen_callN(info_icebp.func, &info_icebp, nullptr, args);
}

// The running CRC is 32 bits wide while data and result are 64, so the slots differ in width and a
// swap of operands would break the mask.
static TCGHelperDescriptor info_crc32 = {(void *)helper_crc32, "crc32", 0,
                                         TM(i64, i32, i64, i32, none), PURE};

void gen_helper_crc32(TCGValueI64 ret, TCGValueI32 crc, TCGValueI64 data, int bits)
{
    TCGValue *args[3] = {tv(crc), tv(data), tv(tcg_constant_i32(bits))};
    tcg_gen_callN(info_crc32.func, &info_crc32, tv(ret), args);
}

// Takes env and works on guest memory, so no flag may limit what TCG assumes about it.
static TCGHelperDescriptor info_rep_bulk = {(void *)helper_rep_bulk, "rep_bulk", 0,
                                            TM(i64, ptr, i64, i64, i32), 0};

// RET can be less than the whole repeat count, since one call covers only the current pages; the
// caller has to account for the remainder.
void gen_helper_rep_bulk(TCGValueI64 ret, TCGValueI64 src, TCGValueI64 dst, uint32_t desc)
{
    TCGValue *args[4] = {env_arg(), tv(src), tv(dst), tv(tcg_constant_i32((int32_t)desc))};
    tcg_gen_callN(info_rep_bulk.func, &info_rep_bulk, tv(ret), args);
}
