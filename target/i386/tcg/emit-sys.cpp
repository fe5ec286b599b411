// System instructions: interrupt flag, HLT, PAUSE, CLTS, CPUID, time stamp
// and performance counters, MSRs, the fast system calls, RSM, fences, the
// x87/SSE state saves, the two-byte groups 0F 00, 0F 01, 0F 1A, 0F 1B and
// the register forms of 0F C7, the SVM intercept check, and port I/O. The
// decoder's reference to the intercept check links this file in.
#include <assert.h>
#include <stddef.h>

#include "accel/tcg/translator.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/emit-sys-helpers.h"
#include "target/i386/tcg/emit-sys.h"
#include "target/i386/tcg/fpu-helper.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/xsave-helper.h"
#include "tcg/tcg-op.h"

// Emits code for system instructions, mostly as calls to helpers that work on the CPU state.
// gen_multi0F sends the grouped opcodes on by ModRM fields; other instructions have an emitter of
// their own. A typical path checks privilege at translation time, then the SVM intercept, then
// loads operands into T0, T1 and A0 and calls the helper. Before a helper that may leave the
// block, the lazy flags and EIP are stored. Where an instruction changes state that translation
// depends on, stop_kind ends the block, so later code is translated afresh.
void helper_flush_page(X86CpuArchState *env, uint64_t addr);

namespace {

// For helpers that leave by an exit or exception. Nothing after the call runs, so the emitter must
// store flags and EIP beforehand and end with BLOCK_END_NORETURN or an equivalent stop.
constexpr int NORET = CALL_NO_WRITE_GLOBALS | CALL_NO_RETURN;

SYS_HELPER(hlt, void, ptr, none, none, none, none, NORET);
SYS_HELPER(pause, void, ptr, none, none, none, none, NORET);
SYS_HELPER(clts, void, ptr, none, none, none, none, 0);
SYS_HELPER(cpuid, void, ptr, none, none, none, none, 0);
SYS_HELPER(rdtsc, void, ptr, none, none, none, none, 0);
SYS_HELPER(rdpmc, void, ptr, none, none, none, none, NORET);
SYS_HELPER(rdmsr, void, ptr, none, none, none, none, 0);
SYS_HELPER(wrmsr, void, ptr, none, none, none, none, 0);
SYS_HELPER(syscall, void, ptr, s32, none, none, none, 0);
SYS_HELPER(sysret, void, ptr, s32, none, none, none, 0);
SYS_HELPER(sysenter, void, ptr, none, none, none, none, 0);
SYS_HELPER(sysexit, void, ptr, s32, none, none, none, 0);
SYS_HELPER(rsm, void, ptr, none, none, none, none, 0);
SYS_HELPER(fwait, void, ptr, none, none, none, none, 0);
SYS_HELPER(fxsave, void, ptr, i64, none, none, none, 0);
SYS_HELPER(fxrstor, void, ptr, i64, none, none, none, 0);
SYS_HELPER(xsave, void, ptr, i64, i64, none, none, 0);
SYS_HELPER(xrstor, void, ptr, i64, i64, none, none, 0);
SYS_HELPER(ldmxcsr, void, ptr, i32, none, none, none, 0);
SYS_HELPER(update_mxcsr, void, ptr, none, none, none, none, 0);
SYS_HELPER(lldt, void, ptr, s32, none, none, none, 0);
SYS_HELPER(ltr, void, ptr, s32, none, none, none, 0);
SYS_HELPER(verr, void, ptr, i64, none, none, none, 0);
SYS_HELPER(verw, void, ptr, i64, none, none, none, 0);
SYS_HELPER(write_crN, void, ptr, s32, i64, none, none, 0);
SYS_HELPER(flush_page, void, ptr, i64, none, none, none, 0);
SYS_HELPER(monitor, void, ptr, i64, none, none, none, 0);
SYS_HELPER(mwait, void, ptr, s32, none, none, none, NORET);
SYS_HELPER(xgetbv, i64, ptr, i32, none, none, none, 0);
SYS_HELPER(xsetbv, void, ptr, i32, i64, none, none, 0);
SYS_HELPER(vmrun, void, ptr, s32, s32, none, none, 0);
SYS_HELPER(vmmcall, void, ptr, none, none, none, none, NORET);
SYS_HELPER(vmload, void, ptr, s32, none, none, none, 0);
SYS_HELPER(vmsave, void, ptr, s32, none, none, none, 0);
SYS_HELPER(stgi, void, ptr, none, none, none, none, 0);
SYS_HELPER(clgi, void, ptr, none, none, none, none, 0);
SYS_HELPER(rdpkru, i64, ptr, i32, none, none, none, 0);
SYS_HELPER(wrpkru, void, ptr, i32, i64, none, none, 0);
SYS_HELPER(rdpid, i64, ptr, none, none, none, none, 0);
SYS_HELPER(rdrand, i64, ptr, none, none, none, none, 0);
SYS_HELPER(svm_check_intercept, void, ptr, i32, none, none, none, 0);
SYS_HELPER(bndck, void, ptr, i32, none, none, none, CALL_NO_WRITE_GLOBALS);
SYS_HELPER(bndldx64, i64, ptr, i64, i64, none, none, 0);
SYS_HELPER(bndldx32, i64, ptr, i64, i64, none, none, 0);
SYS_HELPER(bndstx64, void, ptr, i64, i64, i64, i64, 0);
SYS_HELPER(bndstx32, void, ptr, i64, i64, i64, i64, 0);
SYS_HELPER(bnd_jmp, void, ptr, none, none, none, none, 0);

// CR0 bits.
constexpr uint64_t CR0_TS = 1u << 3;

// SVM exit codes of the intercepts checked here.
enum : uint32_t {
    SVM_EXIT_READ_CR0 = 0x00,
    SVM_EXIT_WRITE_CR0 = 0x10,
    SVM_EXIT_IDTR_READ = 0x66,
    SVM_EXIT_GDTR_READ = 0x67,
    SVM_EXIT_LDTR_READ = 0x68,
    SVM_EXIT_TR_READ = 0x69,
    SVM_EXIT_IDTR_WRITE = 0x6a,
    SVM_EXIT_GDTR_WRITE = 0x6b,
    SVM_EXIT_LDTR_WRITE = 0x6c,
    SVM_EXIT_TR_WRITE = 0x6d,
    SVM_EXIT_INVLPG = 0x79,
    SVM_EXIT_INVLPGA = 0x7a,
    SVM_EXIT_SKINIT = 0x86,
    SVM_EXIT_XSETBV = 0x8d,
};

// s->pc has moved past the bytes decoded so far, so this is the full length only after the last
// byte has been read. Helpers use it when the state holds the address of the instruction itself.
int insn_len(const X86TranslationContext *s)
{
    return (int)(s->pc - s->base.pc_next);
}

// Makes the state exact at the start of the current instruction, for helpers that can raise an
// exception or exit to the hypervisor.
void gen_flush_eip_cur(X86TranslationContext *s)
{
    gen_update_cc_op(s);
    gen_update_eip_cur(s);
}

// The low half of a register or temporary, for helper arguments declared 32 bits wide.
TCGValueI32 low32(TCGValueI64 v)
{
    TCGValueI32 t = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(t, v);
    return t;
}

// EDX:EAX as one 64-bit value.
TCGValueI64 edx_eax(void)
{
    TCGValueI64 t = tcg_temp_new_i64();
    // The deposit overwrites bits 32 to 63, so an old upper half of RAX does not leak in: RAX
    // 0xaaaaaaaa00000001 with EDX 2 gives 0x200000001.
    tcg_gen_deposit_i64(t, cpu_regs[R_EAX], cpu_regs[R_EDX], 32, 32);
    return t;
}

// The two halves of V into EAX and EDX, each zero-extended.
void set_edx_eax(TCGValueI64 v)
{
    // EAX is written before v is read again, so v must not be the EAX register itself; the callers
    // pass a fresh temporary.
    tcg_gen_ext32u_i64(cpu_regs[R_EAX], v);
    tcg_gen_shri_i64(cpu_regs[R_EDX], v, 32);
}

// Edits the EFLAGS word in the state, first clearing and then setting. It suits bits such as IF
// and AC that are kept there, not the arithmetic flags, which the translator tracks lazily.
void gen_eflags_bits(uint64_t set, uint64_t clear)
{
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_ld_i64(t, tcg_env, offsetof(X86CpuArchState, eflags));
    if (clear) {
        tcg_gen_andi_i64(t, t, ~(int64_t)clear);
    }
    if (set) {
        tcg_gen_ori_i64(t, t, (int64_t)set);
    }
    tcg_gen_st_i64(t, tcg_env, offsetof(X86CpuArchState, eflags));
}

// PE is also set in virtual-8086 mode, where these system instructions must behave as outside
// protected mode.
bool protected_mode(const X86TranslationContext *s)
{
    return PE(s) && !VM86(s);
}

// XGETBV, XSETBV, RDPKRU and WRPKRU are undefined with one of these prefixes.
bool has_rep_or_data_prefix(const X86TranslationContext *s)
{
    return (s->prefix & (PREFIX_REPZ | PREFIX_REPNZ | PREFIX_DATA)) != 0;
}

// The value 3 means a register operand; 0 to 2 mean memory. ModRM 0xc3 splits into mod 3, reg 0
// and rm 3.
int modrm_mod(const X86TranslationContext *s)
{
    return s->modrm >> 6;
}

// Without the REX extension, because the groups use this field as part of the opcode. gen_mpx,
// which needs a register number, adds rex_r itself.
int modrm_reg(const X86TranslationContext *s)
{
    return (s->modrm >> 3) & 7;
}

// rex_b is ORed in as it stands, so it must already be 0 or 8: rm 3 with 8 gives register 11.
int modrm_rm(const X86TranslationContext *s)
{
    return (s->modrm & 7) | s->rex_b;
}

// The 16-bit selector or word operand of the group: a 16-bit load from
// memory, or the whole register.
void gen_word_operand(X86TranslationContext *s, X86DecodedInstruction *decode, TCGValueI64 v)
{
    if (modrm_mod(s) == 3) {
        // The upper bits of the register come along, so a caller that needs fewer must cut them,
        // as gen_lmsw does with its mask.
        tcg_gen_mov_i64(v, cpu_regs[modrm_rm(s)]);
    } else {
        gen_lea_modrm(s, decode);
        gen_op_ld_v(s, MO_16, v, s->A0);
    }
}

// Stores V into the register operand with the operand size, or as 16 bits
// to memory.
void gen_store_word_result(X86TranslationContext *s, X86DecodedInstruction *decode,
                           TCGValueI64 v)
{
    if (modrm_mod(s) == 3) {
        // A register can therefore receive more than 16 bits: SMSW with a 32-bit operand delivers
        // 32 bits of CR0.
        gen_op_mov_reg_v(s, s->op_size, modrm_rm(s), v);
    } else {
        gen_lea_modrm(s, decode);
        gen_op_st_v(s, MO_16, v, s->A0);
    }
}

// UMIP forbids the table and MSW reads outside CPL 0.
bool umip_fault(X86TranslationContext *s)
{
    // Both facts are known at translation, so the test costs nothing at run time. On true the
    // exception has been emitted and the caller must return at once.
    if ((s->hflags & HF_UMIP_MASK) && s->cpl > 0) {
        gen_exception_gpf(s);
        return true;
    }
    return false;
}

// Same contract as umip_fault: true means that the fault is emitted and the caller must stop.
bool cpl_fault(X86TranslationContext *s)
{
    if (s->cpl != 0) {
        gen_exception_gpf(s);
        return true;
    }
    return false;
}

// field is the offset of a descriptor cache such as ldt or tr within the CPU state.
constexpr intptr_t seg_selector_offset(size_t field)
{
    return (intptr_t)(field + offsetof(SegmentCache, selector));
}

void gen_group_0f00(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // These instructions handle descriptor tables and are undefined in real and virtual-8086 mode.
    if (!protected_mode(s)) {
        gen_UD(s);
        return;
    }
    int reg = modrm_reg(s);
    switch (reg) {
    case 0:  // SLDT
    case 1:  // STR
        if (umip_fault(s)) {
            return;
        }
        // The intercept comes after the privilege check and before the register is read, so a
        // guest that exits here has changed nothing.
        gen_svm_check_intercept(s, reg == 0 ? SVM_EXIT_LDTR_READ : SVM_EXIT_TR_READ);
        tcg_gen_ld32u_i64(s->T0, tcg_env,
                          seg_selector_offset(reg == 0 ? offsetof(X86CpuArchState, ldt)
                                                       : offsetof(X86CpuArchState, tr)));
        gen_store_word_result(s, decode, s->T0);
        return;
    case 2:  // LLDT
    case 3:  // LTR
        if (cpl_fault(s)) {
            return;
        }
        gen_svm_check_intercept(s, reg == 2 ? SVM_EXIT_LDTR_WRITE : SVM_EXIT_TR_WRITE);
        // The selector is loaded after the intercept check, so an intercepted guest does not touch
        // the memory operand.
        gen_word_operand(s, decode, s->T0);
        if (reg == 2) {
            SYS_CALL(lldt, nullptr, sys_arg(low32(s->T0)));
        } else {
            SYS_CALL(ltr, nullptr, sys_arg(low32(s->T0)));
        }
        return;
    case 4:  // VERR
    case 5:  // VERW
        gen_word_operand(s, decode, s->T0);
        // The helper reports through ZF and needs the other flags as they were, so the pending
        // flag state is stored first. Afterwards the flags count as computed EFLAGS.
        gen_update_cc_op(s);
        if (reg == 4) {
            SYS_CALL(verr, nullptr, sys_arg(s->T0));
        } else {
            SYS_CALL(verw, nullptr, sys_arg(s->T0));
        }
        set_cc_op_1(s, CC_OP_EFLAGS, false);
        return;
    default:
        gen_UD(s);
        return;
    }
}

void gen_smsw(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (umip_fault(s)) {
        return;
    }
    gen_svm_check_intercept(s, SVM_EXIT_READ_CR0);
    // The offset of the cr array is that of CR0, its first element.
    tcg_gen_ld_i64(s->T0, tcg_env, offsetof(X86CpuArchState, cr));
    gen_store_word_result(s, decode, s->T0);
}

// LMSW: bits 0-3 of CR0 from the operand, except that PE is never cleared.
void gen_lmsw(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (cpl_fault(s)) {
        return;
    }
    gen_svm_check_intercept(s, SVM_EXIT_WRITE_CR0);
    gen_word_operand(s, decode, s->T0);
    TCGValueI64 cr0 = tcg_temp_new_i64();
    tcg_gen_ld_i64(cr0, tcg_env, offsetof(X86CpuArchState, cr));
    // Clears bits 1 to 3 and keeps bit 0, so the OR below can set PE but not clear it. CR0 bits
    // 1011 with operand 0100 give 0001 | 0100 = 0101.
    tcg_gen_andi_i64(cr0, cr0, ~(int64_t)0xe);
    tcg_gen_andi_i64(s->T0, s->T0, 0xf);
    tcg_gen_or_i64(s->T0, s->T0, cr0);
    // Goes through the helper that also serves MOV to CR0, so the effects of a changed CR0 are
    // handled in one place.
    SYS_CALL(write_crN, nullptr, sys_const(0), sys_arg(s->T0));
    // Mode bits may have changed, and the following code must be translated under the new ones.
    s->base.stop_kind = BLOCK_END_SYNC_EIP;
}

// SGDT and SIDT: the limit as 16 bits, then the base as 64 bits in 64-bit
// code, else all 32 bits whatever the operand size.
void gen_store_table(X86TranslationContext *s, X86DecodedInstruction *decode, size_t field,
                     uint32_t intercept)
{
    if (umip_fault(s)) {
        return;
    }
    gen_svm_check_intercept(s, intercept);
    gen_lea_modrm(s, decode);
    // The limit is kept in 32 bits in the state, but 16 bits go to memory.
    tcg_gen_ld32u_i64(s->T0, tcg_env, (intptr_t)(field + offsetof(SegmentCache, limit)));
    gen_op_st_v(s, MO_16, s->T0, s->A0);
    // The base follows directly after the two bytes of the limit.
    tcg_gen_addi_i64(s->A0, s->A0, 2);
    tcg_gen_ld_i64(s->T0, tcg_env, (intptr_t)(field + offsetof(SegmentCache, base)));
    gen_op_st_v(s, CODE64(s) ? MO_64 : MO_32, s->T0, s->A0);
}

// LGDT and LIDT: a 16-bit operand size keeps 24 bits of the base.
void gen_load_table(X86TranslationContext *s, X86DecodedInstruction *decode, size_t field,
                    uint32_t intercept)
{
    if (cpl_fault(s)) {
        return;
    }
    gen_svm_check_intercept(s, intercept);
    gen_lea_modrm(s, decode);
    // Both halves are loaded before either is stored, so a fault on the base leaves the old table
    // register whole.
    gen_op_ld_v(s, MO_16, s->T1, s->A0);
    tcg_gen_addi_i64(s->A0, s->A0, 2);
    gen_op_ld_v(s, CODE64(s) ? MO_64 : MO_32, s->T0, s->A0);
    // A base of 0x12345678 becomes 0x345678.
    if (s->op_size == MO_16) {
        tcg_gen_andi_i64(s->T0, s->T0, 0xffffff);
    }
    tcg_gen_st_i64(s->T0, tcg_env, (intptr_t)(field + offsetof(SegmentCache, base)));
    tcg_gen_st32_i64(s->T1, tcg_env, (intptr_t)(field + offsetof(SegmentCache, limit)));
}

bool svm_enabled(const X86TranslationContext *s)
{
    return (s->hflags & HF_SVME_MASK) != 0;
}

// The checks of VMRUN, VMLOAD, VMSAVE, CLGI and INVLPGA.
bool svm_insn_fault(X86TranslationContext *s)
{
    // The undefined-opcode test goes first, so outer rings get #UD rather than #GP while SVM is
    // off.
    if (!svm_enabled(s) || !PE(s)) {
        gen_UD(s);
        return true;
    }
    return cpl_fault(s);
}

void gen_group_0f01_reg(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // With mod 3 the whole ModRM byte selects the instruction, so the cases compare all eight
    // bits.
    switch (s->modrm) {
    case 0xc8:  // MONITOR
    case 0xc9:  // MWAIT
        if (!(s->cpuid_1_ecx & (1u << 3)) || s->cpl != 0) {
            gen_UD(s);
            return;
        }
        gen_flush_eip_cur(s);
        if (s->modrm == 0xc8) {
            // The monitored address is rAX in DS, and a segment prefix can replace DS.
            gen_lea_v_seg(s, cpu_regs[R_EAX], R_DS, s->seg_override);
            SYS_CALL(monitor, nullptr, sys_arg(s->A0));
        } else {
            // EIP in the state is that of MWAIT itself; the length lets the helper move past it
            // before the CPU waits.
            SYS_CALL(mwait, nullptr, sys_const(insn_len(s)));
            s->base.stop_kind = BLOCK_END_NORETURN;
        }
        return;
    case 0xca:  // CLAC
    case 0xcb:  // STAC
        if (!(s->cpuid_7_0_ebx & (1u << 20)) || s->cpl != 0) {
            gen_UD(s);
            return;
        }
        if (s->modrm == 0xca) {
            gen_eflags_bits(0, AC_MASK);
        } else {
            gen_eflags_bits(AC_MASK, 0);
        }
        // AC takes part in access checks, so the following code has to start with the new state.
        s->base.stop_kind = BLOCK_END_SYNC_EIP;
        s->flag_end = true;
        return;
    case 0xd0:  // XGETBV
    case 0xd1:  // XSETBV
        if (!(s->cpuid_1_ecx & (1u << 26)) || has_rep_or_data_prefix(s)) {
            gen_UD(s);
            return;
        }
        // XGETBV reads a register chosen by ECX and has no privilege check; the CPL test below
        // applies to XSETBV.
        if (s->modrm == 0xd0) {
            TCGValueI64 v = tcg_temp_new_i64();
            SYS_CALL(xgetbv, sys_arg(v), sys_arg(low32(cpu_regs[R_ECX])));
            set_edx_eax(v);
            return;
        }
        // Here the intercept goes ahead of the CPL check, unlike in LLDT or LMSW, so a hypervisor
        // can see XSETBV even from an outer ring.
        gen_svm_check_intercept(s, SVM_EXIT_XSETBV);
        if (cpl_fault(s)) {
            return;
        }
        SYS_CALL(xsetbv, nullptr, sys_arg(low32(cpu_regs[R_ECX])), sys_arg(edx_eax()));
        // The enabled state components may have changed, and with them what later instructions are
        // allowed to do.
        s->base.stop_kind = BLOCK_END_SYNC_EIP;
        return;
    case 0xd8:  // VMRUN
        if (svm_insn_fault(s)) {
            return;
        }
        gen_flush_eip_cur(s);
        SYS_CALL(vmrun, nullptr, sys_const(s->addr_size - 1), sys_const(insn_len(s)));
        // When the helper returns, the CPU holds the guest's state. The rest of this block belongs
        // to the host, so control must go back to the main loop at once.
        tcg_gen_exit_tb(nullptr, 0);
        // The exit above is already emitted; this keeps the translator from adding another block
        // end.
        s->base.stop_kind = BLOCK_END_NORETURN;
        return;
    case 0xd9:  // VMMCALL
        if (!svm_enabled(s)) {
            gen_UD(s);
            return;
        }
        // The exit reports the address of VMMCALL itself, so the state must be exact before the
        // helper leaves the block.
        gen_flush_eip_cur(s);
        SYS_CALL0(vmmcall, nullptr);
        s->base.stop_kind = BLOCK_END_NORETURN;
        return;
    case 0xda:  // VMLOAD
    case 0xdb:  // VMSAVE
        if (svm_insn_fault(s)) {
            return;
        }
        gen_flush_eip_cur(s);
        if (s->modrm == 0xda) {
            // addr_size - 1 tells the helper how much of rAX forms the address of the control
            // block.
            SYS_CALL(vmload, nullptr, sys_const(s->addr_size - 1));
        } else {
            SYS_CALL(vmsave, nullptr, sys_const(s->addr_size - 1));
        }
        return;
    case 0xdc:  // STGI
        // STGI also works with SVM switched off when the CPUID bit is present, so svm_insn_fault,
        // which insists on SVM, cannot be used.
        if (!(svm_enabled(s) || (s->cpuid_80000001_ecx & (1u << 12))) || !PE(s)) {
            gen_UD(s);
            return;
        }
        if (cpl_fault(s)) {
            return;
        }
        gen_update_cc_op(s);
        SYS_CALL0(stgi, nullptr);
        // Interrupts held back until now may be due, and they are taken between blocks.
        s->base.stop_kind = BLOCK_END_SYNC_EIP;
        return;
    case 0xdd:  // CLGI
        if (svm_insn_fault(s)) {
            return;
        }
        gen_flush_eip_cur(s);
        SYS_CALL0(clgi, nullptr);
        return;
    case 0xde:  // SKINIT: only the intercept
        if ((svm_enabled(s) || (s->cpuid_80000001_ecx & (1u << 12))) && PE(s)) {
            // A guest whose hypervisor intercepts SKINIT exits here; everyone else falls through
            // to the undefined opcode.
            gen_svm_check_intercept(s, SVM_EXIT_SKINIT);
        }
        gen_UD(s);
        return;
    case 0xdf:  // INVLPGA
        if (svm_insn_fault(s)) {
            return;
        }
        gen_svm_check_intercept(s, SVM_EXIT_INVLPGA);
        // The address comes from rAX at the address size, without a segment base.
        if (s->addr_size == MO_64) {
            tcg_gen_mov_i64(s->A0, cpu_regs[R_EAX]);
        } else {
            tcg_gen_ext32u_i64(s->A0, cpu_regs[R_EAX]);
        }
        SYS_CALL(flush_page, nullptr, sys_arg(s->A0));
        // The mapping of the code that follows may be stale too, so it is looked up again in a new
        // block.
        s->base.stop_kind = BLOCK_END_SYNC_EIP;
        return;
    case 0xee:  // RDPKRU
    case 0xef:  // WRPKRU
        if (has_rep_or_data_prefix(s)) {
            gen_UD(s);
            return;
        }
        if (s->modrm == 0xee) {
            TCGValueI64 v = tcg_temp_new_i64();
            SYS_CALL(rdpkru, sys_arg(v), sys_arg(low32(cpu_regs[R_ECX])));
            // Clears the upper halves of RAX and RDX as well, like other 32-bit register writes.
            set_edx_eax(v);
        } else {
            SYS_CALL(wrpkru, nullptr, sys_arg(low32(cpu_regs[R_ECX])), sys_arg(edx_eax()));
        }
        return;
    case 0xf8: {  // SWAPGS
        if (!CODE64(s)) {
            gen_UD(s);
            return;
        }
        if (cpl_fault(s)) {
            return;
        }
        // The old base is held in a temporary, since the load below overwrites the register before
        // the store saves it.
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_mov_i64(t, cpu_seg_base[R_GS]);
        tcg_gen_ld_i64(cpu_seg_base[R_GS], tcg_env, offsetof(X86CpuArchState, kernelgsbase));
        tcg_gen_st_i64(t, tcg_env, offsetof(X86CpuArchState, kernelgsbase));
        return;
    }
    case 0xf9:  // RDTSCP
        if (!(s->cpuid_80000001_edx & (1u << 27))) {
            gen_UD(s);
            return;
        }
        gen_flush_eip_cur(s);
        // Reading the clock counts as I/O, so that under instruction counting the time matches
        // this point in the program.
        translator_io_start(&s->base);
        SYS_CALL0(rdtsc, nullptr);
        // The processor ID that RDTSCP puts in ECX is the value RDPID returns, so the same helper
        // serves both.
        SYS_CALL0(rdpid, sys_arg(s->T0));
        gen_op_mov_reg_v(s, s->op_size, R_ECX, s->T0);
        return;
    default:
        // SMSW and LMSW keep a register number in the low three bits, so each covers eight byte
        // values: 0xe0 to 0xe7 is reg field 4, and 0xf0 to 0xf7 is 6. Values with cases of their
        // own do not get here.
        if (s->modrm >= 0xe0 && s->modrm <= 0xe7) {
            gen_smsw(s, decode);
        } else if (s->modrm >= 0xf0 && s->modrm <= 0xf7) {
            gen_lmsw(s, decode);
        } else {
            gen_UD(s);
        }
        return;
    }
}

void gen_group_0f01(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The register forms reuse the reg field for unrelated instructions, so they are split off
    // before it is examined.
    if (modrm_mod(s) == 3) {
        gen_group_0f01_reg(s, decode);
        return;
    }
    switch (modrm_reg(s)) {
    case 0:
        gen_store_table(s, decode, offsetof(X86CpuArchState, gdt), SVM_EXIT_GDTR_READ);
        return;
    case 1:
        gen_store_table(s, decode, offsetof(X86CpuArchState, idt), SVM_EXIT_IDTR_READ);
        return;
    case 2:
        gen_load_table(s, decode, offsetof(X86CpuArchState, gdt), SVM_EXIT_GDTR_WRITE);
        return;
    case 3:
        gen_load_table(s, decode, offsetof(X86CpuArchState, idt), SVM_EXIT_IDTR_WRITE);
        return;
    case 4:
        gen_smsw(s, decode);
        return;
    case 6:
        gen_lmsw(s, decode);
        return;
    case 7:  // INVLPG
        if (cpl_fault(s)) {
            return;
        }
        gen_svm_check_intercept(s, SVM_EXIT_INVLPG);
        // Only the address is computed; the operand is not accessed, so an unmapped page does not
        // fault.
        gen_lea_modrm(s, decode);
        SYS_CALL(flush_page, nullptr, sys_arg(s->A0));
        s->base.stop_kind = BLOCK_END_SYNC_EIP;
        return;
    default:
        gen_UD(s);
        return;
    }
}

// The register forms of 0F C7: RDRAND, RDSEED, RDPID.
void gen_group_0fc7_reg(X86TranslationContext *s)
{
    int reg = modrm_reg(s);
    // Becomes true for both RDRAND and RDSEED once their feature bits are confirmed. What is left,
    // another reg value or reg 7 with F2, ends as undefined.
    bool rdrand = false;
    if (reg == 6) {
        if ((s->prefix & (PREFIX_REPZ | PREFIX_REPNZ)) || !(s->cpuid_1_ecx & (1u << 30))) {
            gen_UD(s);
            return;
        }
        rdrand = true;
    } else if (reg == 7 && (s->prefix & PREFIX_REPZ)) {
        if (!(s->cpuid_7_0_ecx & (1u << 22))) {
            gen_UD(s);
            return;
        }
        SYS_CALL0(rdpid, sys_arg(s->T0));
        gen_op_mov_reg_v(s, s->op_size, modrm_rm(s), s->T0);
        return;
    } else if (reg == 7 && !(s->prefix & PREFIX_REPNZ)) {
        if (!(s->cpuid_7_0_ebx & (1u << 18))) {
            gen_UD(s);
            return;
        }
        rdrand = true;
    }
    if (!rdrand) {
        gen_UD(s);
        return;
    }
    translator_io_start(&s->base);
    // RDSEED draws from the same helper as RDRAND.
    SYS_CALL0(rdrand, sys_arg(s->T0));
    gen_op_mov_reg_v(s, s->op_size, modrm_rm(s), s->T0);
    // The helper replaces the arithmetic flags, with CF telling whether a value was delivered, so
    // the older lazy flags need not be stored first.
    set_cc_op_1(s, CC_OP_EFLAGS, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hidden flags and SVM intercepts.

void gen_svm_check_intercept(X86TranslationContext *s, uint32_t code)
{
    // Guest mode is known at translation, so outside a guest no code is emitted. Inside one the
    // helper may exit to the hypervisor, so emitters place this call before they change state.
    if (s->hflags & HF_GUEST_MASK) {
        SYS_CALL(svm_check_intercept, nullptr, sys_const((int32_t)code));
    }
}

void gen_set_hflag(X86TranslationContext *s, uint32_t mask)
{
    // If the flag was set when translation reached this point, the store is redundant and is left
    // out.
    if (s->hflags & mask) {
        return;
    }
    TCGValueI32 t = tcg_temp_new_i32();
    tcg_gen_ld_i32(t, tcg_env, offsetof(X86CpuArchState, hflags));
    tcg_gen_ori_i32(t, t, (int32_t)mask);
    tcg_gen_st_i32(t, tcg_env, offsetof(X86CpuArchState, hflags));
    // The translator's copy follows the run-time value, so later instructions of the same block
    // already see the flag and the block need not end.
    s->hflags |= mask;
}

// ---------------------------------------------------------------------------
// Emitters with rows of their own.

void gen_HLT(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_update_cc_op(s);
    // EIP is stored as the next instruction, so that an interrupt that wakes the CPU returns
    // behind HLT, not to it.
    gen_update_eip_next(s);
    SYS_CALL0(hlt, nullptr);
    s->base.stop_kind = BLOCK_END_NORETURN;
}

void gen_PAUSE(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_update_cc_op(s);
    // Execution resumes after PAUSE once other CPUs have had their turn, so the stored EIP must
    // already be past it.
    gen_update_eip_next(s);
    SYS_CALL0(pause, nullptr);
    s->base.stop_kind = BLOCK_END_NORETURN;
}

void gen_CLI(X86TranslationContext *, X86DecodedInstruction *)
{
    gen_eflags_bits(0, IF_MASK);
}

void gen_STI(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_eflags_bits(IF_MASK, 0);
    // Interrupts stay blocked for one more instruction, which lets sequences such as STI followed
    // by HLT work without a gap.
    s->base.stop_kind = BLOCK_END_INHIBIT_IRQ;
}

void gen_CLTS(X86TranslationContext *s, X86DecodedInstruction *)
{
    SYS_CALL0(clts, nullptr);
    // TS is tested at translation, as in gen_WAIT and fpu_unavailable, so code translated after
    // CLTS must start in a new block.
    s->base.stop_kind = BLOCK_END_SYNC_EIP;
}

void gen_CPUID(X86TranslationContext *s, X86DecodedInstruction *)
{
    // CPUID can be intercepted in a guest, and the exit needs exact flags and EIP.
    gen_flush_eip_cur(s);
    SYS_CALL0(cpuid, nullptr);
}

void gen_RDTSC(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_flush_eip_cur(s);
    translator_io_start(&s->base);
    SYS_CALL0(rdtsc, nullptr);
}

void gen_RDPMC(X86TranslationContext *s, X86DecodedInstruction *)
{
    // Unlike HLT, this stores the current address, because the helper leaves with an exception
    // that must point at RDPMC.
    gen_flush_eip_cur(s);
    translator_io_start(&s->base);
    SYS_CALL0(rdpmc, nullptr);
    s->base.stop_kind = BLOCK_END_NORETURN;
}

void gen_RDMSR(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_flush_eip_cur(s);
    SYS_CALL0(rdmsr, nullptr);
}

void gen_WRMSR(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_flush_eip_cur(s);
    SYS_CALL0(wrmsr, nullptr);
    // An MSR write can change modes and segment bases, so nothing after it may rely on the old
    // block flags.
    s->base.stop_kind = BLOCK_END_SYNC_EIP;
}

// After SYSCALL and SYSRET in long mode the helper has loaded RFLAGS.
static void gen_fast_call_end(X86TranslationContext *s)
{
    // Outside long mode these instructions leave the arithmetic flags alone, so the lazy form
    // stays valid.
    if (s->hflags & HF_LMA_MASK) {
        set_cc_op_1(s, CC_OP_EFLAGS, false);
    }
    s->pc_save = -1;
    // The trap flag may differ from the one this block started with, so it is examined again at
    // the end.
    s->base.stop_kind = BLOCK_END_RECHECK_TF;
}

void gen_SYSCALL(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_flush_eip_cur(s);
    // The return address that SYSCALL saves is the stored EIP plus this length.
    SYS_CALL(syscall, nullptr, sys_const(insn_len(s)));
    gen_fast_call_end(s);
}

void gen_SYSRET(X86TranslationContext *s, X86DecodedInstruction *)
{
    // The operand size chooses between a return to 64-bit and to 32-bit code.
    SYS_CALL(sysret, nullptr, sys_const(s->op_size - 1));
    gen_fast_call_end(s);
}

void gen_SYSENTER(X86TranslationContext *s, X86DecodedInstruction *)
{
    SYS_CALL0(sysenter, nullptr);
    // The helper has set a new EIP, so later addresses must not be derived from the old one.
    s->pc_save = -1;
    s->base.stop_kind = BLOCK_END_EIP_SET;
}

void gen_SYSEXIT(X86TranslationContext *s, X86DecodedInstruction *)
{
    SYS_CALL(sysexit, nullptr, sys_const(s->op_size - 1));
    s->pc_save = -1;
    s->base.stop_kind = BLOCK_END_EIP_SET;
}

void gen_RSM(X86TranslationContext *s, X86DecodedInstruction *)
{
    SYS_CALL0(rsm, nullptr);
    // The saved state brings its own EFLAGS, and the lazy flags of the interrupted handler are
    // dropped.
    set_cc_op_1(s, CC_OP_EFLAGS, false);
    s->pc_save = -1;
    s->base.stop_kind = BLOCK_END_EIP_SET;
}

void gen_SFENCE(X86TranslationContext *, X86DecodedInstruction *)
{
    tcg_gen_mb(TCG_MO_ST_ST | TCG_BAR_SC);
}

void gen_LFENCE(X86TranslationContext *, X86DecodedInstruction *)
{
    tcg_gen_mb(TCG_MO_LD_LD | TCG_BAR_SC);
}

void gen_MFENCE(X86TranslationContext *, X86DecodedInstruction *)
{
    tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
}

void gen_WAIT(X86TranslationContext *s, X86DecodedInstruction *)
{
    // WAIT faults only if MP and TS are both set. The save and restore instructions below use a
    // different rule.
    if ((s->hflags & (HF_MP_MASK | HF_TS_MASK)) == (HF_MP_MASK | HF_TS_MASK)) {
        gen_exception(s, EXCP07_PREX);
        return;
    }
    // On PCs a pending x87 error can be signalled through an interrupt line, so the check is
    // treated as device access.
    translator_io_start(&s->base);
    SYS_CALL0(fwait, nullptr);
}

// Either EM or TS is enough here. On true the exception is emitted and the caller must not emit
// the access.
static bool fpu_unavailable(X86TranslationContext *s)
{
    if (s->hflags & (HF_EM_MASK | HF_TS_MASK)) {
        gen_exception(s, EXCP07_PREX);
        return true;
    }
    return false;
}

void gen_FXSAVE(X86TranslationContext *s, X86DecodedInstruction *)
{
    if (!fpu_unavailable(s)) {
        SYS_CALL(fxsave, nullptr, sys_arg(s->A0));
    }
}

void gen_FXRSTOR(X86TranslationContext *s, X86DecodedInstruction *)
{
    if (!fpu_unavailable(s)) {
        SYS_CALL(fxrstor, nullptr, sys_arg(s->A0));
        s->base.stop_kind = BLOCK_END_SYNC_EIP;  // MXCSR is in the block flags
    }
}

void gen_XSAVE(X86TranslationContext *s, X86DecodedInstruction *)
{
    // EDX:EAX selects the state components to save; A0 holds the address of the area.
    SYS_CALL(xsave, nullptr, sys_arg(s->A0), sys_arg(edx_eax()));
}

void gen_XSAVEOPT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Skipping unmodified components is an option of XSAVEOPT, not a duty, so a full save is a
    // correct result.
    gen_XSAVE(s, decode);
}

void gen_XRSTOR(X86TranslationContext *s, X86DecodedInstruction *)
{
    SYS_CALL(xrstor, nullptr, sys_arg(s->A0), sys_arg(edx_eax()));
    // MXCSR (HF_MXCSR_HOST) and MPX state may have changed the block flags.
    s->base.stop_kind = BLOCK_END_SYNC_EIP;
}

void gen_LDMXCSR(X86TranslationContext *s, X86DecodedInstruction *)
{
    // The decoder has already loaded the new value into T0.
    SYS_CALL(ldmxcsr, nullptr, sys_arg(low32(s->T0)));
    // HF_MXCSR_HOST may have changed: the block ends, and code that loads
    // MXCSR often (saving and restoring the rounding mode) goes on through
    // the jump-cache probe, which compares the flags, not the loop.
    gen_update_eip_next(s);
    s->base.stop_kind = s->chain_ok ? BLOCK_END_JUMP : BLOCK_END_EIP_SET;
}

void gen_STMXCSR(X86TranslationContext *s, X86DecodedInstruction *)
{
    // The exception flags of earlier SSE operations are gathered into the stored MXCSR first;
    // without this call the value read next could be stale. The result is left in T0 for the
    // common write-back.
    SYS_CALL0(update_mxcsr, nullptr);
    tcg_gen_ld32u_i64(s->T0, tcg_env, offsetof(X86CpuArchState, mxcsr));
}

// ---------------------------------------------------------------------------
// MPX: 0F 1A and 0F 1B with MPX enabled.

namespace {

// The offset of the memory operand without segment base, cut to 32 bits
// outside 64-bit code.
void gen_mpx_offset(X86TranslationContext *s, X86DecodedInstruction *decode, TCGValueI64 t)
{
    const X86DecodedAddress *m = &decode->mem;
    // A base of -2 means relative to the program counter, and -1 means no base. The scale is a
    // shift count: base 0x1000, displacement 0x10 and index 3 with scale 2 give 0x1010 + 12 =
    // 0x101c.
    if (m->base >= 0) {
        tcg_gen_addi_i64(t, cpu_regs[m->base], m->disp);
    } else if (m->base == -2) {
        gen_pc_address(s, t, (uint64_t)m->disp);
    } else {
        tcg_gen_movi_i64(t, m->disp);
    }
    if (m->index >= 0) {
        // The scaled index needs a temporary, or the shift would alter the guest's register.
        TCGValueI64 i = tcg_temp_new_i64();
        tcg_gen_shli_i64(i, cpu_regs[m->index], (unsigned)m->scale);
        tcg_gen_add_i64(t, t, i);
    }
    if (!CODE64(s)) {
        tcg_gen_ext32u_i64(t, t);
    }
}

}  // namespace

void gen_bnd_jmp(X86TranslationContext *s)
{
    // A branch without the F2 prefix resets the bound registers. With none in use there is nothing
    // to reset, so ordinary code pays no helper call.
    if (!(s->prefix & PREFIX_REPNZ) && (s->hflags & HF_MPX_EN_MASK) &&
        (s->hflags & HF_MPX_IU_MASK)) {
        SYS_CALL0(bnd_jmp, nullptr);
    }
}

namespace {

// #BR unless the operand's address passes COND against BOUND.
void gen_bndck(X86TranslationContext *s, X86DecodedInstruction *decode, TCGCondition cond,
               TCGValueI64 bound)
{
    TCGValueI64 t = tcg_temp_new_i64();
    gen_mpx_offset(s, decode, t);
    // The helper's argument is 1 when the comparison holds, which is the failing case. With LTU
    // and lower bound 0x1000, address 0xfff gives 1 and 0x1000 gives 0.
    tcg_gen_setcond_i64(cond, t, t, bound);
    SYS_CALL(bndck, nullptr, sys_arg(low32(t)));
}

// The register operand of the value forms: a general register's value or
// the effective address (BNDCL, BNDCU, BNDCN take either).
bool mpx_bad_register(X86TranslationContext *s, int reg)
{
    // There are four bound registers, so a reg value extended by REX.R is out of range too. 16-bit
    // addressing is undefined for these forms.
    if (reg > 3 || s->addr_size == MO_16) {
        gen_UD(s);
        return true;
    }
    return false;
}

// BNDLDX and BNDSTX: the base register plus displacement, with the segment,
// into A0; the index register (or 0) into T0.
bool gen_mpx_table_operands(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    const X86DecodedAddress *m = &decode->mem;
    // Rejects the base value -2, program-counter relative addressing, which these two instructions
    // do not allow.
    if (m->base < -1) {
        gen_UD(s);
        return false;
    }
    if (m->base >= 0) {
        tcg_gen_addi_i64(s->A0, cpu_regs[m->base], m->disp);
    } else {
        tcg_gen_movi_i64(s->A0, m->disp);
    }
    gen_lea_v_seg(s, s->A0, m->def_seg, s->seg_override);
    if (m->index >= 0) {
        // The index is no part of the address. It is handed over unscaled as the pointer value
        // that belongs to the table entry.
        tcg_gen_mov_i64(s->T0, cpu_regs[m->index]);
    } else {
        tcg_gen_movi_i64(s->T0, 0);
    }
    return true;
}

void gen_mpx(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Here the field names a bound register, so the REX extension counts and mpx_bad_register can
    // refuse it.
    const int reg = modrm_reg(s) | s->rex_r;
    const bool mem = modrm_mod(s) != 3;
    const bool f3 = s->prefix & PREFIX_REPZ, f2 = s->prefix & PREFIX_REPNZ;
    const bool p66 = s->prefix & PREFIX_DATA;
    const bool code64 = CODE64(s);
    if (decode->b == 0x1a) {
        // F3 and F2 are tested before the 66 prefix, so they decide the instruction when both
        // kinds are present.
        if (f3 || f2) {
            // BNDCL, BNDCU: a register operand is the value itself.
            if (mpx_bad_register(s, reg)) {
                return;
            }
            if (!mem) {
                // Describes the register as an address with a base and neither index nor
                // displacement, so gen_mpx_offset yields the plain register value.
                decode->mem = X86DecodedAddress{0, modrm_rm(s), -1, 0, 0};
            }
            if (f3) {
                gen_bndck(s, decode, TCG_COND_LTU, cpu_bndl[reg]);
            } else {
                TCGValueI64 notu = tcg_temp_new_i64();
                tcg_gen_not_i64(notu, cpu_bndu[reg]);
                gen_bndck(s, decode, TCG_COND_GTU, notu);
            }
        } else if (p66) {
            if (mpx_bad_register(s, reg)) {
                return;
            }
            if (mem) {  // BNDMOV from memory
                gen_lea_modrm(s, decode);
                if (code64) {
                    gen_op_ld_v(s, MO_64, cpu_bndl[reg], s->A0);
                    // Lower and upper bound lie next to each other in memory, 8 bytes apart in
                    // 64-bit code and 4 otherwise.
                    tcg_gen_addi_i64(s->A0, s->A0, 8);
                    gen_op_ld_v(s, MO_64, cpu_bndu[reg], s->A0);
                } else {
                    gen_op_ld_v(s, MO_32, cpu_bndl[reg], s->A0);
                    tcg_gen_addi_i64(s->A0, s->A0, 4);
                    gen_op_ld_v(s, MO_32, cpu_bndu[reg], s->A0);
                }
                // Records that bound registers hold live values; gen_bnd_jmp and the register
                // moves test this flag.
                gen_set_hflag(s, HF_MPX_IU_MASK);
            } else {  // BNDMOV between bound registers
                int rm = modrm_rm(s);
                if (rm > 3) {
                    gen_UD(s);
                    return;
                }
                // While no bounds are in use, the registers all have their initial content and a
                // copy would change nothing.
                if (s->hflags & HF_MPX_IU_MASK) {
                    tcg_gen_mov_i64(cpu_bndl[reg], cpu_bndl[rm]);
                    tcg_gen_mov_i64(cpu_bndu[reg], cpu_bndu[rm]);
                }
            }
        } else if (mem) {  // BNDLDX
            if (mpx_bad_register(s, reg) || !gen_mpx_table_operands(s, decode)) {
                return;
            }
            if (code64) {
                SYS_CALL(bndldx64, sys_arg(cpu_bndl[reg]), sys_arg(s->A0), sys_arg(s->T0));
                // The helper returns one value, the lower bound; the upper bound is passed through
                // mmx_temp and has to be fetched right after the call.
                tcg_gen_ld_i64(cpu_bndu[reg], tcg_env, offsetof(X86CpuArchState, mmx_temp));
            } else {
                SYS_CALL(bndldx32, sys_arg(cpu_bndu[reg]), sys_arg(s->A0), sys_arg(s->T0));
                // Both 32-bit bounds arrive packed in one value, held in the upper register. The
                // lower one must be taken out before the shift destroys it: 0x0000200000001000
                // gives lower 0x1000 and upper 0x2000.
                tcg_gen_ext32u_i64(cpu_bndl[reg], cpu_bndu[reg]);
                tcg_gen_shri_i64(cpu_bndu[reg], cpu_bndu[reg], 32);
            }
            gen_set_hflag(s, HF_MPX_IU_MASK);
        }
        return;
    }
    // 0F 1B
    if (f3) {
        // The register form is not BNDMK and does nothing.
        if (!mem) {
            return;
        }
        // BNDMK: lower from the base register, upper the complement of the
        // address.
        if (mpx_bad_register(s, reg)) {
            return;
        }
        const X86DecodedAddress *m = &decode->mem;
        if (m->base < -1) {
            gen_UD(s);
            return;
        }
        if (m->base >= 0) {
            // The lower bound is the base register alone, without index or displacement; with no
            // base it is 0.
            gen_ext_tl(cpu_bndl[reg], cpu_regs[m->base], code64 ? MO_64 : MO_32, false);
        } else {
            tcg_gen_movi_i64(cpu_bndl[reg], 0);
        }
        TCGValueI64 t = tcg_temp_new_i64();
        gen_mpx_offset(s, decode, t);
        // Bound registers keep the upper bound complemented. In 32-bit code an address of 0x10ff
        // is held as 0xffffef00.
        tcg_gen_not_i64(cpu_bndu[reg], t);
        if (!code64) {
            tcg_gen_ext32u_i64(cpu_bndu[reg], cpu_bndu[reg]);
        }
        gen_set_hflag(s, HF_MPX_IU_MASK);
    } else if (f2) {  // BNDCN
        if (mpx_bad_register(s, reg)) {
            return;
        }
        if (!mem) {
            decode->mem = X86DecodedAddress{0, modrm_rm(s), -1, 0, 0};
        }
        // BNDCN compares with the register content as it stands, whereas BNDCU inverts it first.
        gen_bndck(s, decode, TCG_COND_GTU, cpu_bndu[reg]);
    } else if (p66) {
        if (mpx_bad_register(s, reg)) {
            return;
        }
        if (mem) {  // BNDMOV to memory
            gen_lea_modrm(s, decode);
            int ot = code64 ? MO_64 : MO_32;
            // The bounds go out in their internal form, the upper one still complemented, which is
            // what BNDMOV from memory expects to read.
            gen_op_st_v(s, ot, cpu_bndl[reg], s->A0);
            tcg_gen_addi_i64(s->A0, s->A0, 1 << ot);
            gen_op_st_v(s, ot, cpu_bndu[reg], s->A0);
        } else {
            int rm = modrm_rm(s);
            if (rm > 3) {
                gen_UD(s);
                return;
            }
            if (s->hflags & HF_MPX_IU_MASK) {
                // The direction is the reverse of the 0x1a form: here rm is the destination and
                // reg the source.
                tcg_gen_mov_i64(cpu_bndl[rm], cpu_bndl[reg]);
                tcg_gen_mov_i64(cpu_bndu[rm], cpu_bndu[reg]);
            }
        }
    } else if (mem) {  // BNDSTX
        if (mpx_bad_register(s, reg) || !gen_mpx_table_operands(s, decode)) {
            return;
        }
        if (code64) {
            // A store changes no bound register, so unlike BNDLDX it does not set the in-use flag.
            SYS_CALL(bndstx64, nullptr, sys_arg(s->A0), sys_arg(s->T0), sys_arg(cpu_bndl[reg]),
                     sys_arg(cpu_bndu[reg]));
        } else {
            SYS_CALL(bndstx32, nullptr, sys_arg(s->A0), sys_arg(s->T0), sys_arg(cpu_bndl[reg]),
                     sys_arg(cpu_bndu[reg]));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The groups the opcode maps do not split into rows.

void gen_multi0F(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The decoder sends whole opcodes here and leaves ModRM and prefix decoding to the group
    // functions.
    switch (decode->b) {
    case 0x00:
        gen_group_0f00(s, decode);
        return;
    case 0x01:
        gen_group_0f01(s, decode);
        return;
    case 0x1a:
    case 0x1b:
        // Without MPX enabled both are hint space and do nothing.
        if (s->hflags & HF_MPX_EN_MASK) {
            gen_mpx(s, decode);
        }
        return;
    case 0xc7:
        gen_group_0fc7_reg(s);
        return;
    default:
        // The negated string literal is false, so the assertion fires whenever this point is
        // reached.
        assert(!"gen_multi0F: opcode without a group");
    }
}

// ---------------------------------------------------------------------------
// Port I/O: IN, OUT, INS and OUTS with the I/O permission checks, the SVM
// I/O intercept and the I/O breakpoints. Every port instruction is the last
// of its block.

namespace {

SYS_HELPER(check_io, void, ptr, i32, i32, none, none, 0);
SYS_HELPER(svm_check_io, void, ptr, i32, i32, i32, none, 0);
SYS_HELPER(bpt_io, void, ptr, i32, i32, i64, none, 0);
SYS_HELPER(rep_io_block, i64, ptr, i32, i64, i32, none, 0);
SYS_HELPER(inb, i32, ptr, i32, none, none, none, 0);
SYS_HELPER(inw, i32, ptr, i32, none, none, none, 0);
SYS_HELPER(inl, i32, ptr, i32, none, none, none, 0);
SYS_HELPER(outb, void, ptr, i32, i32, none, none, 0);
SYS_HELPER(outw, void, ptr, i32, i32, none, none, 0);
SYS_HELPER(outl, void, ptr, i32, i32, none, none, 0);

// SVM I/O intercept information bits.
enum { SVM_IOIO_TYPE_IN = 1, SVM_IOIO_STR = 4, SVM_IOIO_REP = 8 };

// The permission checks of one access of size OT to PORT: the TSS bitmap
// when IOPL < CPL in protected mode and always in virtual-8086 mode, then
// the SVM intercept of a guest.
void gen_check_io(X86TranslationContext *s, int ot, TCGValueI32 port, uint32_t svm_flags)
{
    if (PE(s) && (s->cpl > s->iopl || VM86(s))) {
        // The size is passed in bytes, because the bitmap must permit each port that the access
        // covers.
        SYS_CALL(check_io, nullptr, sys_arg(port), sys_const(1 << ot));
    }
    if (s->hflags & HF_GUEST_MASK) {
        // An intercepted access exits to the hypervisor, which needs exact flags and the address
        // of the port instruction.
        gen_update_cc_op(s);
        gen_update_eip_cur(s);
        if (s->prefix & (PREFIX_REPZ | PREFIX_REPNZ)) {
            svm_flags |= SVM_IOIO_REP;
        }
        // One bit per access size, starting at bit 4: byte 0x10, word 0x20, dword 0x40. REP INSB
        // gives 1 + 4 + 8 + 0x10 = 0x1d.
        svm_flags |= 1u << (ot + 4);
        SYS_CALL(svm_check_io, nullptr, sys_arg(port), sys_const((int32_t)svm_flags),
                 sys_const((int32_t)(s->pc - s->base.pc_next)));
    }
}

// A hit raises the debug exception after the instruction: the lazy flags
// are stored first.
void gen_bpt_io(X86TranslationContext *s, TCGValueI32 port, int ot)
{
    if (s->hflags & HF_IOBPT_MASK) {
        gen_update_cc_op(s);
        // The trap is reported after the instruction, so the helper gets the next EIP rather than
        // the current one.
        SYS_CALL(bpt_io, nullptr, sys_arg(port), sys_const(1 << ot), sys_arg(eip_next_tl(s)));
    }
}

void gen_in(int ot, TCGValueI64 result, TCGValueI32 port)
{
    TCGValueI32 v = tcg_temp_new_i32();
    switch (ot) {
    case MO_8:
        SYS_CALL(inb, sys_arg(v), sys_arg(port));
        break;
    case MO_16:
        SYS_CALL(inw, sys_arg(v), sys_arg(port));
        break;
    case MO_32:
        SYS_CALL(inl, sys_arg(v), sys_arg(port));
        break;
    default:
        assert(!"port access size");
    }
    // The value is zero-extended; how much of the destination register changes is decided at
    // write-back.
    tcg_gen_extu_i32_i64(result, v);
}

void gen_out(int ot, TCGValueI32 port, TCGValueI64 value)
{
    TCGValueI32 v = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(v, value);
    switch (ot) {
    case MO_8:
        SYS_CALL(outb, nullptr, sys_arg(port), sys_arg(v));
        break;
    case MO_16:
        SYS_CALL(outw, nullptr, sys_arg(port), sys_arg(v));
        break;
    case MO_32:
        SYS_CALL(outl, nullptr, sys_arg(port), sys_arg(v));
        break;
    default:
        assert(!"port access size");
    }
}

// Ports are 16 bits wide, so upper bits of EDX are ignored. The result is a temporary of its own
// and stays valid when T0 or T1 is overwritten later.
TCGValueI32 port_of(TCGValueI64 v)
{
    TCGValueI32 port = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(port, v);
    tcg_gen_andi_i32(port, port, 0xffff);
    return port;
}

// The string step: the direction word shifted by the element size.
TCGValueI64 string_step(int ot)
{
    TCGValueI64 d = tcg_temp_new_i64();
    // The word is sign-extended, so a backward step stays negative: -1 with 32-bit elements gives
    // -4.
    tcg_gen_ld32s_i64(d, tcg_env, offsetof(X86CpuArchState, direction_step));
    tcg_gen_shli_i64(d, d, ot);
    return d;
}

void gen_advance(X86TranslationContext *s, int reg, TCGValueI64 step)
{
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_add_i64(t, cpu_regs[reg], step);
    // The write uses the address size, so with 16-bit addressing the index wraps within its low
    // word.
    gen_op_mov_reg_v(s, s->addr_size, reg, t);
}

// One INS: the destination is probed with a store before the port is read,
// so that a fault loses no input.
void gen_ins_once(X86TranslationContext *s, int ot)
{
    // INS writes to ES, and a segment prefix cannot change that; in 64-bit code no segment is
    // named.
    gen_lea_v_seg(s, cpu_regs[R_EDI], R_ES, CODE64(s) ? -1 : R_ES);
    gen_op_st_v(s, ot, tcg_constant_i64(0), s->A0);
    TCGValueI32 port = port_of(cpu_regs[R_EDX]);
    gen_in(ot, s->T0, port);
    gen_op_st_v(s, ot, s->T0, s->A0);
    // The index moves after the store, so a fault before it leaves EDI at the same element.
    gen_advance(s, R_EDI, string_step(ot));
    gen_bpt_io(s, port, ot);
}

void gen_outs_once(X86TranslationContext *s, int ot)
{
    gen_lea_v_seg(s, cpu_regs[R_ESI], R_DS, s->seg_override);
    // Memory is read before the port is written, so a fault occurs before the device has seen
    // anything.
    gen_op_ld_v(s, ot, s->T0, s->A0);
    TCGValueI32 port = port_of(cpu_regs[R_EDX]);
    gen_out(ot, port, s->T0);
    gen_advance(s, R_ESI, string_step(ot));
    gen_bpt_io(s, port, ot);
}

TCGValueI64 count_at_addr_size(X86TranslationContext *s)
{
    // The count is cut to the address size in a temporary and ECX stays as it is: with 16-bit
    // addressing, ECX 0x10000 counts as 0.
    TCGValueI64 c = tcg_temp_new_i64();
    gen_ext_tl(c, cpu_regs[R_ECX], s->addr_size, false);
    return c;
}

// A repeated port string: one element per run of the block, which jumps
// back to itself until the count is done.
void gen_port_string(X86TranslationContext *s, int ot, bool in)
{
    if (!(s->prefix & (PREFIX_REPZ | PREFIX_REPNZ))) {
        in ? gen_ins_once(s, ot) : gen_outs_once(s, ot);
        return;
    }
    // Must come before the first branch. Stored later, the flag state would be written on one path
    // and missing on the other, although the translator assumes it is done.
    gen_update_cc_op(s);
    TCGBranchLabel *done = gen_new_label();
    // A zero count skips the access entirely and moves neither the index nor ECX.
    tcg_gen_brcondi_i64(TCG_COND_EQ, count_at_addr_size(s), 0, done);
    // The elements on the current page first, in one step when the device
    // takes a block; then one element as usual (the page edge, a fault, a
    // device that wants single accesses), and the block runs again. Not
    // with anything that must see each element: instruction counting,
    // single steps, the trap flag, an interrupt shadow, I/O breakpoints.
    if (!(s->base.block->cflags & (CF_COUNT_INSNS | CF_DEBUG_STEP)) &&
        !(s->hflags & (HF_TF_MASK | HF_INHIBIT_IRQ_MASK | HF_IOBPT_MASK))) {
        // The block step needs the same linear address as the single step, so the segment rules
        // repeat those of gen_ins_once and gen_outs_once.
        if (in) {
            gen_lea_v_seg(s, cpu_regs[R_EDI], R_ES, CODE64(s) ? -1 : R_ES);
        } else {
            gen_lea_v_seg(s, cpu_regs[R_ESI], R_DS, s->seg_override);
        }
        TCGValueI64 n = tcg_temp_new_i64();
        // Packs the constants into one argument: bit 0 for input, the element size from bit 1, the
        // address size from bit 3 and the MMU index from bit 8. Input of dwords with 32-bit
        // addressing and index 0 gives 1 + 4 + 16 = 0x15.
        uint32_t desc = (in ? 1u : 0u) | ((uint32_t)ot << 1) | ((uint32_t)s->addr_size << 3) |
                        ((uint32_t)s->mmu_index << 8);
        SYS_CALL(rep_io_block, sys_arg(n), sys_arg(port_of(cpu_regs[R_EDX])), sys_arg(s->A0),
                 sys_const((int32_t)desc));
        // ECX is read afresh, because the block step can use up the whole count; without this test
        // one element too many would be transferred.
        tcg_gen_brcondi_i64(TCG_COND_EQ, count_at_addr_size(s), 0, done);
    }
    in ? gen_ins_once(s, ot) : gen_outs_once(s, ot);
    TCGValueI64 c = tcg_temp_new_i64();
    // The count drops after the element is complete, so an instruction restarted by a fault still
    // includes the failed element.
    tcg_gen_subi_i64(c, cpu_regs[R_ECX], 1);
    gen_op_mov_reg_v(s, s->addr_size, R_ECX, c);
    // Leaves right after the last element instead of running the block once more to find a zero
    // count.
    tcg_gen_brcondi_i64(TCG_COND_EQ, count_at_addr_size(s), 0, done);
    // The displacement counts from the end of the instruction, so minus its length leads back to
    // its start: -2 for a two-byte REP INSB. The two exits use separate jump slots, 1 here and 0
    // below.
    gen_jmp_rel_csize(s, -(int64_t)(s->pc - s->base.pc_next), 1);
    tcg_gen_set_label(done);
    gen_jmp_rel_csize(s, 0, 0);
}

}  // namespace

void gen_IN(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    // The port is copied out first, since the input value replaces T0 while the breakpoint check
    // still needs the port.
    TCGValueI32 port = port_of(s->T0);
    gen_check_io(s, ot, port, SVM_IOIO_TYPE_IN);
    translator_io_start(&s->base);
    gen_in(ot, s->T0, port);
    // The register is written here rather than by the common write-back, because the breakpoint
    // helper may raise a trap that must already see the new value.
    gen_writeback(s, decode, 0, s->T0);
    decode->op[0].unit = X86_OP_SKIP;
    gen_bpt_io(s, port, ot);
}

void gen_OUT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // op[1] is the value sent, and its size is the access size; the port number is in T1.
    int ot = decode->op[1].ot;
    TCGValueI32 port = port_of(s->T1);
    gen_check_io(s, ot, port, 0);
    translator_io_start(&s->base);
    gen_out(ot, port, s->T0);
    gen_bpt_io(s, port, ot);
}

void gen_INS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[1].ot;
    // The checks run ahead of the count test, and they are repeated whenever the block jumps back
    // to itself.
    gen_check_io(s, ot, port_of(s->T1), SVM_IOIO_TYPE_IN | SVM_IOIO_STR);
    translator_io_start(&s->base);
    gen_port_string(s, ot, true);
}

void gen_OUTS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[1].ot;
    // Without SVM_IOIO_TYPE_IN the access is reported to the hypervisor as output.
    gen_check_io(s, ot, port_of(s->T1), SVM_IOIO_STR);
    translator_io_start(&s->base);
    gen_port_string(s, ot, false);
}
