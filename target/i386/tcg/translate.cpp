// The x86 side of the translation loop: the TCG globals, the hooks the
// runtime's translator loop calls, instruction fetch under the 15-byte and
// page rules, the run-time EIP and every way a block ends.
#include "target/i386/tcg/translate.h"

#include <assert.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/xpage.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/helper-tcg.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"
#include "util/cutils.h"
#include "util/log.h"

TCGValueI32 cpu_cc_op;
TCGValueI64 cpu_cc_dst, cpu_cc_src, cpu_cc_src2;
TCGValueI64 cpu_eip;
TCGValueI64 cpu_regs[16];
TCGValueI64 cpu_seg_base[6];
TCGValueI64 cpu_bndl[4], cpu_bndu[4];


void tcg_x86_init(void)
{
    static const char reg_names[16][4] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                          "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    static const char seg_names[6][8] = {"es_base", "cs_base", "ss_base",
                                         "ds_base", "fs_base", "gs_base"};
    static const char bnd_names[8][8] = {"bnd0_lb", "bnd0_ub", "bnd1_lb", "bnd1_ub",
                                         "bnd2_lb", "bnd2_ub", "bnd3_lb", "bnd3_ub"};
    // A memory operand of a vector instruction waits here for its operation.
    tcg_set_insn_scratch(offsetof(X86CpuArchState, xmm_temp), sizeof(ZmmRegister));
    translator_xpage_pc_ofs = offsetof(X86CpuArchState, eip);
    // SSE arithmetic in the host unit's own mode leaves its flags in the
    // host's MXCSR until code outside the translated code runs
    // (ORVIK_TCG_HOST_FP_FLAGS=0: each operation works them out itself).
    x86_cc_moves_wait = env_switch("ORVIK_TCG_CC_MOVES_WAIT", true);
    x86_arith_low_half = env_switch("ORVIK_TCG_ARITH_LOW_HALF", true);
    x86_logic_low_half = env_switch("ORVIK_TCG_LOGIC_LOW_HALF", true);
    x86_rotate_kind = env_switch("ORVIK_TCG_ROTATE_FLAGS", true);
    x86_shr_extract = env_switch("ORVIK_TCG_SHR_EXTRACT", true);
    x86_jcc_skip = env_switch("ORVIK_TCG_JCC_SKIP", true);
    x86_cvt_inline = env_switch("ORVIK_TCG_CVT_INLINE", true);
    x86_div_inline = env_switch("ORVIK_TCG_DIV_INLINE", true);
    x86_vec_interleave = env_switch("ORVIK_TCG_XMM_INTERLEAVE", true);
    x86_eob_lookup = env_switch("ORVIK_TCG_EOB_LOOKUP", true);
    x86_jcc_follow = env_switch("ORVIK_TCG_JCC_FOLLOW", true);
    x86_flag_end_lookup = env_switch("ORVIK_TCG_FLAG_END_LOOKUP", true);
    if (env_switch("ORVIK_TCG_HOST_FP_FLAGS", true)) {
        static const uint16_t bit_flag[6] = {float_exc_invalid,  float_exc_input_denormal,
                                             float_exc_divbyzero, float_exc_overflow,
                                             float_exc_underflow, float_exc_inexact};
        for (unsigned m = 0; m < 64; m++) {
            uint16_t f = 0;
            for (int b = 0; b < 6; b++) {
                f |= (m >> b & 1) ? bit_flag[b] : 0;
            }
            tcg_host_fp_flag_map[m] = f;
        }
        tcg_host_fp_flags_ofs =
            offsetof(X86CpuArchState, sse_fp_status) + offsetof(FloatStatus, exception_flags);
        tcg_host_fp_pending_ofs = offsetof(X86CpuArchState, sse_host_flags_pending);
    }
    cpu_cc_op = tcg_global_mem_new_i32(tcg_env, offsetof(X86CpuArchState, cc_op), "cc_op");
    cpu_cc_dst = tcg_global_mem_new_i64(tcg_env, offsetof(X86CpuArchState, cc_dst), "cc_dst");
    cpu_cc_src = tcg_global_mem_new_i64(tcg_env, offsetof(X86CpuArchState, cc_src), "cc_src");
    cpu_cc_src2 = tcg_global_mem_new_i64(tcg_env, offsetof(X86CpuArchState, cc_src2), "cc_src2");
    cpu_eip = tcg_global_mem_new_i64(tcg_env, offsetof(X86CpuArchState, eip), "rip");
    for (int i = 0; i < 16; i++) {
        cpu_regs[i] = tcg_global_mem_new_i64(tcg_env, offsetof(X86CpuArchState, regs) + 8 * i,
                                             reg_names[i]);
    }
    // The stack's accesses keep their last TLB entry from block to block.
    tcg_stack_global = (int)temp_idx(tcgv_i64_temp(cpu_regs[R_ESP]));
    tcg_reg_globals = (int)temp_idx(tcgv_i64_temp(cpu_regs[0]));
    for (int i = 0; i < 16; i++) {
        assert((int)temp_idx(tcgv_i64_temp(cpu_regs[i])) == tcg_reg_globals + i);
    }
    for (int i = 0; i < 6; i++) {
        cpu_seg_base[i] = tcg_global_mem_new_i64(
            tcg_env, offsetof(X86CpuArchState, segs) + i * sizeof(SegmentCache) +
                         offsetof(SegmentCache, base),
            seg_names[i]);
    }
    for (int i = 0; i < 4; i++) {
        cpu_bndl[i] = tcg_global_mem_new_i64(
            tcg_env, offsetof(X86CpuArchState, bnd_regs) + i * sizeof(X86BoundRegister),
            bnd_names[2 * i]);
        cpu_bndu[i] = tcg_global_mem_new_i64(
            tcg_env, offsetof(X86CpuArchState, bnd_regs) + i * sizeof(X86BoundRegister) + 8,
            bnd_names[2 * i + 1]);
    }
}

static X86TranslationContext *ctx_of(TranslationContextBase *db)
{
    return (X86TranslationContext *)db;
}

static thread_local TcgVcpu *translating_vcpu;

TcgVcpu *x86_translating_vcpu(void)
{
    return translating_vcpu;
}

static bool is_pcrel(const X86TranslationContext *s)
{
    return (s->base.block->cflags & CF_PC_RELATIVE) != 0;
}

// Instruction fetch.

// Leaves the instruction being decoded: 1 for a general protection fault
// (longer than 15 bytes), 2 for an instruction the block must end before.
// The builtin pair saves and restores only the frame and stack pointers
// (the receiving function keeps nothing in registers across it), a
// fraction of what sigsetjmp costs per instruction; builds under the
// address sanitizer keep the library pair, whose longjmp it follows.
[[noreturn]] static void x86_fetch_abort(X86TranslationContext *s, int kind)
{
    s->fetch_abort_kind = kind;
#if defined(__SANITIZE_ADDRESS__)
    siglongjmp(s->fetch_abort, 1);
#else
    __builtin_longjmp(s->fetch_abort, 1);
#endif
}

uint64_t advance_pc(X86CpuArchState *env, X86TranslationContext *s, int n)
{
    (void)env;
    uint64_t pc = s->pc;
    if (s->base.num_insns > 1 && !translator_is_same_page(&s->base, pc + n - 1)) {
        x86_fetch_abort(s, 2);
    }
    s->pc += n;
    if ((int32_t)(uint32_t)s->pc - (int32_t)(uint32_t)s->base.pc_next > 15) {
        if (((pc - 1) ^ (pc + n - 1)) & TARGET_PAGE_MASK) {
            (void)translator_ldub(translating_vcpu, &s->base, (pc + n - 1) & TARGET_PAGE_MASK);
        }
        x86_fetch_abort(s, 1);
    }
    return pc;
}

void x86_fetch_window_start(X86TranslationContext *s)
{
    const TranslationContextBase *db = &s->base;
    uint64_t page_end = (db->pc_start & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    uint64_t insn_end = s->pc + 15;
    s->fetch_end = 0;
    if (db->block->phys_page[0] != TB_PAGE_NONE && page_end > s->pc && insn_end > s->pc) {
        s->fetch_end = insn_end < page_end ? insn_end : page_end;
        s->fetch_host = (const uint8_t *)db->host_page[0];
    }
}

// The full rules: page and length checks, then a read that may go through
// the software TLB. The rest of the instruction is fetched this way too.
uint8_t x86_ldub_code_full(X86CpuArchState *env, X86TranslationContext *s)
{
    s->fetch_end = 0;
    return translator_ldub(translating_vcpu, &s->base, advance_pc(env, s, 1));
}
uint16_t x86_lduw_code_full(X86CpuArchState *env, X86TranslationContext *s)
{
    s->fetch_end = 0;
    return translator_lduw_end(translating_vcpu, &s->base, advance_pc(env, s, 2), 0);
}
uint32_t x86_ldl_code_full(X86CpuArchState *env, X86TranslationContext *s)
{
    s->fetch_end = 0;
    return translator_ldl_end(translating_vcpu, &s->base, advance_pc(env, s, 4), 0);
}
uint64_t x86_ldq_code_full(X86CpuArchState *env, X86TranslationContext *s)
{
    s->fetch_end = 0;
    return translator_ldq_end(translating_vcpu, &s->base, advance_pc(env, s, 8), 0);
}

// Run-time EIP.

static void gen_update_eip_to(X86TranslationContext *s, uint64_t addr)
{
    assert(s->pc_save != -1);
    if (is_pcrel(s)) {
        tcg_gen_addi_i64(cpu_eip, cpu_eip, (int64_t)(addr - (uint64_t)s->pc_save));
    } else if (CODE64(s)) {
        tcg_gen_movi_i64(cpu_eip, (int64_t)addr);
    } else {
        tcg_gen_movi_i64(cpu_eip, (uint32_t)(addr - s->code_base));
    }
    s->pc_save = (int64_t)addr;
}

void gen_update_eip_cur(X86TranslationContext *s)
{
    gen_update_eip_to(s, s->base.pc_next);
}

void gen_update_eip_next(X86TranslationContext *s)
{
    gen_update_eip_to(s, s->pc);
}

static TCGValueI64 eip_tl(X86TranslationContext *s, uint64_t addr)
{
    assert(s->pc_save != -1);
    if (is_pcrel(s)) {
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_addi_i64(t, cpu_eip, (int64_t)(addr - (uint64_t)s->pc_save));
        return t;
    }
    if (CODE64(s)) {
        return tcg_constant_i64((int64_t)addr);
    }
    return tcg_constant_i64((uint32_t)(addr - s->code_base));
}

void gen_pc_address(X86TranslationContext *s, TCGValueI64 dst, uint64_t addr)
{
    if (is_pcrel(s)) {
        assert(s->pc_save != -1);
        tcg_gen_addi_i64(dst, cpu_eip, (int64_t)(addr - (uint64_t)s->pc_save));
    } else {
        tcg_gen_movi_i64(dst, (int64_t)addr);
    }
}

TCGValueI64 eip_next_tl(X86TranslationContext *s)
{
    return eip_tl(s, s->pc);
}

TCGValueI64 eip_cur_tl(X86TranslationContext *s)
{
    return eip_tl(s, s->base.pc_next);
}

TCGValueI32 eip_next_i32(X86TranslationContext *s)
{
    assert(s->pc_save != -1);
    if (CODE64(s)) {
        return tcg_constant_i32(-1);
    }
    if (!is_pcrel(s)) {
        return tcg_constant_i32((int32_t)(uint32_t)(s->pc - s->code_base));
    }
    TCGValueI32 t = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(t, cpu_eip);
    tcg_gen_addi_i32(t, t, (int32_t)(s->pc - (uint64_t)s->pc_save));
    return t;
}

// Exceptions.

void gen_exception(X86TranslationContext *s, int vector)
{
    gen_update_cc_op(s);
    gen_update_eip_cur(s);
    gen_helper_raise_exception(tcg_constant_i32(vector));
    s->base.stop_kind = BLOCK_END_NORETURN;
}

void gen_exception_gpf(X86TranslationContext *s)
{
    gen_exception(s, EXCP0D_GPF);
}

void gen_UD(X86TranslationContext *s)
{
    gen_exception(s, EXCP06_ILLOP);
}

void gen_illegal_opcode_logged(X86TranslationContext *s)
{
    gen_UD(s);
    if (yavo_loglevel & LOG_UNIMP) {
        FILE *f = yavo_log_trylock();
        if (f) {
            fprintf(f, "ILLOPC: %016llx:", (unsigned long long)s->base.pc_next);
            for (uint64_t a = s->base.pc_next; a != s->pc; a++) {
                fprintf(f, " %02x", translator_ldub(translating_vcpu, &s->base, a));
            }
            fprintf(f, "\n");
            yavo_log_unlock(f);
        }
    }
}

// End of block.

// The jump-cache probe of an indirect jump (tcg_gen_jmp_cache_probe): the
// key of x86_get_tb_cpu_state computed from the state, for the usual case
// that the flags are this block's own (anything else goes to the helper).
// The words of the state that a block's key takes its flags from.
static const intptr_t key_words[2][2] = {
    {offsetof(X86CpuArchState, hflags), sizeof(uint32_t)},
    {offsetof(X86CpuArchState, eflags), sizeof(uint64_t)},
};

static void gen_jmp_cache_probe(X86TranslationContext *s)
{
    if (s->base.block->cflags & CF_NO_INDIRECT_CHAIN) {
        return;  // the lookup that follows returns to the loop
    }
    const uint32_t flags = s->base.block->flags;
    TCGBranchLabel *miss = gen_new_label();
    // A side exit, or a skip whose target the block never reached, leaves
    // through jump slot 2 by code that comes after this (gen_side_exit_code,
    // gen_skip_exit_code): no target of the jump here may take that slot.
    translator_late_slots = s->side_exit_used || s->skip_label ? 1u << 2 : 0u;
    // The block was entered with these flags (every way in checks them, and
    // a chained jump comes from a block that kept its own); while no op of
    // the block may have written hflags or EFLAGS they are still the key's.
    if (translator_may_write_env(key_words, 2)) {
        TCGValueI32 f = tcg_temp_new_i32();
        TCGValueI32 ef = tcg_temp_new_i32();
        tcg_gen_ld_i32(f, tcg_env, offsetof(X86CpuArchState, hflags));
        tcg_gen_ld_i32(ef, tcg_env, offsetof(X86CpuArchState, eflags));  // the low half
        tcg_gen_andi_i32(ef, ef, 0x73100);
        tcg_gen_or_i32(f, f, ef);
        if ((flags & HF_CS64_MASK) && x86_key_fold_ss32()) {
            // The key's own folding: a state without CS64 still differs.
            tcg_gen_ori_i32(f, f, HF_SS32_MASK);
        }
        tcg_gen_brcondi_i32(TCG_COND_NE, f, (int32_t)flags, miss);
    }
    TCGValueI64 pc = tcg_temp_new_i64();
    TCGValueI64 cs_base = tcg_temp_new_i64();
    if (flags & HF_CS64_MASK) {
        // EIP itself, written back already: the paths after the return
        // prediction's branches read it again from the state.
        pc = cpu_eip;
        tcg_gen_movi_i64(cs_base, 0);
    } else {
        tcg_gen_ext32u_i64(cs_base, cpu_seg_base[R_CS]);
        tcg_gen_add_i64(pc, cpu_eip, cs_base);
        tcg_gen_ext32u_i64(pc, pc);
    }
    if (s->ret_predict && (flags & HF_CS64_MASK)) {
        TCGBranchLabel *not_predicted = gen_new_label();
        tcg_gen_ret_predict(offsetof(X86CpuArchState, ret_table), s->ret_slot, pc, flags,
                            not_predicted, true);
        tcg_gen_set_label(not_predicted);
    }
    // In 64-bit code every key's CS base is 0. The target has this block's
    // flags, so it is as position-independent as the vCPU makes such blocks.
    tcg_gen_jmp_cache_probe(pc, cs_base, flags, miss, (flags & HF_CS64_MASK) != 0,
                            tb_key_cflags(translating_vcpu, 0, flags),
                            (flags & HF_CS64_MASK) != 0);
    tcg_gen_set_label(miss);
}

// The end of a block that may have unmasked interrupts or changed the mode:
// with LOOKUP the next block is looked up for the new state, and the loop
// takes over only while an interrupt request is pending; otherwise back to
// the loop.
static void gen_eob_exit(bool lookup)
{
    if (lookup) {
        tcg_gen_lookup_and_goto_ptr_unrequested();
    } else {
        tcg_gen_exit_tb(nullptr, 0);
    }
}

void gen_eob(X86TranslationContext *s, int kind)
{
    bool inhibit_reset = false;
    gen_update_cc_op(s);
    if (s->hflags & 0x8) {
        TCGValueI32 t = tcg_temp_new_i32();
        tcg_gen_ld_i32(t, tcg_env, offsetof(X86CpuArchState, hflags));
        tcg_gen_andi_i32(t, t, ~0x8);
        tcg_gen_st_i32(t, tcg_env, offsetof(X86CpuArchState, hflags));
        s->hflags &= ~0x8u;
        inhibit_reset = true;
    } else if (kind == BLOCK_END_INHIBIT_IRQ) {
        TCGValueI32 t = tcg_temp_new_i32();
        tcg_gen_ld_i32(t, tcg_env, offsetof(X86CpuArchState, hflags));
        tcg_gen_ori_i32(t, t, 0x8);
        tcg_gen_st_i32(t, tcg_env, offsetof(X86CpuArchState, hflags));
        s->hflags |= 0x8;
    }
    if (s->hflags & 0x10000) {
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_ld_i64(t, tcg_env, offsetof(X86CpuArchState, eflags));
        tcg_gen_andi_i64(t, t, ~(int64_t)RF_MASK);
        tcg_gen_st_i64(t, tcg_env, offsetof(X86CpuArchState, eflags));
    }
    // The ends after control-register, MSR and descriptor-table writes go
    // back to the loop either way (a lookup there showed no gain); the
    // instruction in an interrupt shadow ends with SYNC_EIP too, and so do
    // STAC and CLAC, which the kernel runs around every copy to or from
    // user memory.
    bool lookup = x86_eob_lookup && (kind != BLOCK_END_SYNC_EIP || inhibit_reset ||
                                     (s->flag_end && x86_flag_end_lookup));
    if (kind == BLOCK_END_RECHECK_TF) {
        gen_helper_rechecking_single_step();
        gen_eob_exit(lookup);
    } else if (s->hflags & 0x100) {
        gen_helper_single_step();
    } else if (kind == BLOCK_END_JUMP && !inhibit_reset) {
        gen_jmp_cache_probe(s);
        tcg_gen_lookup_and_goto_ptr();
    } else {
        gen_eob_exit(lookup);
    }
    s->base.stop_kind = BLOCK_END_NORETURN;
}

// The end of a direct jump to another page, EIP written: chained through
// the target's guarded entry (accel/tcg/xpage.cpp) when it may be.
static bool gen_jmp_xpage(X86TranslationContext *s, bool use_chain, int slot)
{
    if (!use_chain || !s->chain_ok || !translator_use_xpage(&s->base, slot)) {
        return false;
    }
    if (tcg_goto_tb_pc_op) {
        tcg_gen_goto_tb_exit(slot, s->base.block);
    } else {
        tcg_gen_goto_tb(slot);
        tcg_gen_exit_tb(s->base.block, slot);
    }
    s->base.stop_kind = BLOCK_END_NORETURN;
    return true;
}

void gen_jmp_rel(X86TranslationContext *s, int size, int64_t diff, int slot)
{
    assert(!s->cc_op_dirty);
    uint64_t dest = s->pc + (uint64_t)diff;
    uint64_t new_eip = dest - s->code_base;
    uint64_t mask = ~(uint64_t)0;
    bool use_chain = s->chain_ok;
    if (!CODE64(s)) {
        if (size == MO_16) {
            new_eip &= 0xffff;
            mask = 0xffff;
            if (is_pcrel(s) && CODE32(s)) {
                use_chain = false;
            }
        } else {
            new_eip = (uint32_t)new_eip;
            mask = 0xffffffff;
        }
    }
    if (is_pcrel(s)) {
        // pc_save stays: a jump with two exits (Jcc, LOOP) emits its second
        // exit from the same run-time EIP.
        tcg_gen_addi_i64(cpu_eip, cpu_eip, (int64_t)(dest - (uint64_t)s->pc_save));
        if (!use_chain || !translator_is_same_page(&s->base, dest)) {
            if (mask != ~(uint64_t)0) {
                tcg_gen_andi_i64(cpu_eip, cpu_eip, (int64_t)mask);
            }
            if (gen_jmp_xpage(s, use_chain, slot)) {
                return;
            }
            gen_eob(s, s->chain_ok ? BLOCK_END_JUMP : BLOCK_END_EIP_SET);
            return;
        }
    } else {
        if (!CODE64(s)) {
            dest = (uint32_t)(s->code_base + new_eip);
        }
        if (!use_chain) {
            tcg_gen_movi_i64(cpu_eip, (int64_t)new_eip);
            gen_eob(s, BLOCK_END_EIP_SET);
            return;
        }
    }
    if (translator_use_goto_tb(&s->base, dest)) {
        if (!is_pcrel(s) && tcg_goto_tb_pc_op) {
            tcg_gen_goto_tb_pc(slot, cpu_eip, new_eip, s->base.block);
        } else if (tcg_goto_tb_pc_op) {
            tcg_gen_goto_tb_exit(slot, s->base.block);
        } else {
            tcg_gen_goto_tb(slot);
            if (!is_pcrel(s)) {
                tcg_gen_movi_i64(cpu_eip, (int64_t)new_eip);
            }
            tcg_gen_exit_tb(s->base.block, slot);
        }
        s->base.stop_kind = BLOCK_END_NORETURN;
    } else {
        if (!is_pcrel(s)) {
            tcg_gen_movi_i64(cpu_eip, (int64_t)new_eip);
        }
        if (gen_jmp_xpage(s, use_chain, slot)) {
            return;
        }
        gen_eob(s, s->chain_ok ? BLOCK_END_JUMP : BLOCK_END_EIP_SET);
    }
}

bool gen_jmp_rel_follow(X86TranslationContext *s, int size, int64_t diff)
{
    // Forward within the block's first page only: the block then never
    // holds an instruction twice, its pages and byte range (from its first
    // instruction to the end of its last) still cover every byte it was
    // translated from, and the lazy flags simply carry on.
    if (!s->chain_ok || size == MO_16 || (s->base.block->cflags & CF_NO_DIRECT_CHAIN)) {
        return false;
    }
    uint64_t dest = s->pc + (uint64_t)diff;
    if (!CODE64(s)) {
        if (dest != (uint32_t)dest) {
            return false;  // wraps around the 4 GiB boundary
        }
    }
    if (dest < s->pc || !translator_is_same_page(&s->base, dest) || s->skip_label) {
        return false;  // a skip's target must not be passed over
    }
    s->pc = dest;
    return true;
}

bool x86_jcc_skip = true;
bool x86_cvt_inline = true;
bool x86_vec_interleave = true;
bool x86_eob_lookup = true;
bool x86_flag_end_lookup = true;
bool x86_rotate_kind = true;
bool x86_shr_extract = true;

// The widest skip taken: a few instructions, whose way on is short.
static constexpr int64_t kJccSkipMax = 64;

bool gen_jcc_skip(X86TranslationContext *s, int b, int64_t diff)
{
    // Forward within the block's first page, one skip open at a time: the
    // way that goes on runs the skipped instructions and meets the taken
    // way at the target (skip_join). Blocks that count their instructions
    // or chain nothing end at each branch, as before.
    const uint32_t cflags = s->base.block->cflags;
    if (!x86_jcc_skip || s->skip_label || !s->chain_ok || s->op_size == MO_16 || diff <= 0 ||
        diff > kJccSkipMax || s->pc_save == -1 ||
        (cflags & (CF_NO_DIRECT_CHAIN | CF_COUNT_INSNS))) {
        return false;
    }
    uint64_t dest = s->pc + (uint64_t)diff;
    if (!CODE64(s)) {
        dest = (uint32_t)(s->code_base + (uint32_t)(dest - s->code_base));
        if (dest < s->pc) {
            return false;
        }
    }
    if (!translator_is_same_page(&s->base, s->pc) || !translator_is_same_page(&s->base, dest)) {
        return false;
    }
    s->skip_label = gen_new_label();
    gen_jcc(s, b, s->skip_label);
    assert(!s->cc_op_dirty);
    s->skip_target = dest;
    s->skip_pc = s->pc;
    s->skip_diff = diff;
    s->skip_size = s->op_size;
    s->skip_pc_save = s->pc_save;
    s->skip_cc_op = s->cc_op;
    return true;
}

// Before the instruction at the skip's target, on the way that went on:
// the state the taken way arrives with (EIP in the state where the branch
// left it, the flags' record in the state, their kind a dynamic one where
// the two ways differ), then the label both share.
static void skip_join(X86TranslationContext *s)
{
    gen_update_cc_op(s);
    if (s->pc_save != s->skip_pc_save) {
        gen_update_eip_to(s, (uint64_t)s->skip_pc_save);
    }
    if (s->cc_op != s->skip_cc_op) {
        s->cc_op = CC_OP_DYNAMIC;
    }
    s->zext_regs = 0;
    tcg_gen_set_label(s->skip_label);
    s->skip_label = nullptr;
}

// The jump of a branch, emitted after the block's end (a side exit, a
// skip whose target the block never reached) from the state the branch
// left: the PC after it, the EIP the state held, the kind of the flags
// (written already), through jump slot 2 unless CHAIN is false. The
// translation's own state stays as it was.
static void gen_jmp_after_end(X86TranslationContext *s, uint64_t pc, int64_t pc_save,
                              int32_t cc_op, int size, int64_t diff, bool chain)
{
    const uint64_t pc0 = s->pc;
    const int64_t pc_save0 = s->pc_save;
    const int32_t cc_op0 = s->cc_op;
    const bool dirty = s->cc_op_dirty;
    const bool moves = s->cc_moves_pending;
    const bool chain0 = s->chain_ok;
    const int stop = s->base.stop_kind;
    s->pc = pc;
    s->pc_save = pc_save;
    s->cc_op = cc_op;
    s->cc_op_dirty = false;
    // Moves still waiting belong to the way that went on (a block that left
    // on its own, its last moves never reached): the branch made its own.
    s->cc_moves_pending = false;
    s->chain_ok = chain0 && chain;
    gen_jmp_rel(s, size, diff, 2);
    assert(s->base.stop_kind == BLOCK_END_NORETURN);
    s->pc = pc0;
    s->pc_save = pc_save0;
    s->cc_op = cc_op0;
    s->cc_op_dirty = dirty;
    s->cc_moves_pending = moves;
    s->chain_ok = chain0;
    s->base.stop_kind = stop;
}

// A skip whose target the block never reached: its label after the block's
// end, with the jump to the target as the branch would have made it
// (chained through the side exit's slot when that is free).
static void gen_skip_exit_code(X86TranslationContext *s)
{
    if (!s->skip_label) {
        return;
    }
    tcg_gen_set_label(s->skip_label);
    s->skip_label = nullptr;
    const bool slot_free = !s->side_exit_used;
    s->side_exit_used = true;
    gen_jmp_after_end(s, s->skip_pc, s->skip_pc_save, s->skip_cc_op, s->skip_size, s->skip_diff,
                      slot_free);
}

// The side exit's branch under condition B, to the instruction at the
// offset DIFF from the next one: the exit's code comes after the block's
// end (gen_side_exit_code).
static void open_side_exit(X86TranslationContext *s, int b, int64_t diff, bool loops)
{
    s->side_exit_label = gen_new_label();
    gen_jcc(s, b, s->side_exit_label);
    s->side_exit_branch = tcg_ctx->ops_tail;
    assert(!s->cc_op_dirty);
    s->side_exit_pc = s->pc;
    s->side_exit_diff = diff;
    s->side_exit_pc_save = s->pc_save;
    s->side_exit_size = s->op_size;
    s->side_exit_used = true;
    s->side_exit_loops = loops;
}

// Whether a conditional branch may leave through the side exit, its target
// set in DEST: the block chains directly, counts no instructions, may grow
// and has no side exit or skip open.
static bool side_exit_free(X86TranslationContext *s, int64_t diff, uint64_t *dest)
{
    const uint32_t cflags = s->base.block->cflags;
    if (!s->chain_ok || s->side_exit_used || s->skip_label || s->op_size == MO_16 ||
        (cflags & (CF_NO_DIRECT_CHAIN | CF_COUNT_INSNS)) ||
        s->base.num_insns >= s->base.max_insns) {
        return false;
    }
    *dest = s->pc + (uint64_t)diff;
    if (!CODE64(s)) {
        *dest = (uint32_t)(s->code_base + (uint32_t)(*dest - s->code_base));
    }
    return true;
}

bool gen_jcc_side_exit(X86TranslationContext *s, int b, int64_t diff)
{
    // The taken way leaves through the side exit, chained straight to its
    // block; the other way goes on in this block with the next instruction
    // and the kind of the flags still known. So the block still holds each
    // of its instructions once and its byte range stays the bytes it was
    // translated from. Both ways stay on the block's first page. Counting
    // blocks are charged their whole length on entry, so they keep ending
    // at each branch.
    uint64_t dest;
    if (!side_exit_free(s, diff, &dest) || !translator_use_goto_tb(&s->base, dest) ||
        !translator_is_same_page(&s->base, s->pc)) {
        return false;
    }
    open_side_exit(s, b, diff, dest == s->base.pc_start);
    return true;
}

bool x86_jcc_follow = true;
uint64_t x86_jcc_follows;

bool gen_jcc_follow(X86TranslationContext *s, int b, int64_t diff)
{
    // A scan that passes over most of what it looks at branches far
    // forward to code that soon branches back to the block's start: that
    // branch's taken way is the loop's usual one. The block goes on at the
    // target, as a followed jump does (forward within the first page: each
    // instruction held once, the byte range covering every byte read), and
    // the way that does not branch leaves through the side exit, with the
    // condition reversed. The branch back is then the block's own two-way
    // end, which may run as a loop.
    uint64_t dest;
    if (!x86_jcc_follow || diff <= 0 || !side_exit_free(s, diff, &dest) || dest <= s->pc ||
        !translator_is_same_page(&s->base, s->pc) || !translator_is_same_page(&s->base, dest) ||
        !x86_code_branches_back(s, dest, s->base.pc_start) ||
        !translator_use_goto_tb(&s->base, s->pc)) {
        return false;
    }
    open_side_exit(s, b ^ 1, 0, false);
    s->pc = dest;
    s->followed = true;
    __atomic_fetch_add(&x86_jcc_follows, 1, __ATOMIC_RELAXED);
    return true;
}

// Whether the side exit, a jump back to the block's own start, may run the
// next pass in this block with the globals left in host registers
// (tcg_loop_prepare decides which): the jump would chain to this very block.
// The block is entered under the vCPU's plain rules (no instruction limit,
// counting, stepping or breakpoint page), its pass leaves the key's flags
// and EIP as they were at its start (the ops up to the branch: what runs
// after it leaves the loop), and the exit check runs at each pass.
static bool jump_may_loop(X86TranslationContext *s, int64_t pc_save, const TCGOpRecord *branch)
{
    const uint32_t cflags = s->base.block->cflags;
    if (!tcg_loop_regs ||
        (cflags & (CF_INSN_LIMIT | CF_DEBUG_STEP | CF_MEM_INSTR_ONLY | CF_COUNT_INSNS |
                   CF_NO_IRQ_CHECK | CF_BREAKPOINT_PAGE | CF_NO_DIRECT_CHAIN))) {
        return false;
    }
    if (is_pcrel(s) && pc_save != (int64_t)s->base.pc_start) {
        return false;  // EIP moved within the pass: the exit puts it back
    }
    return !translator_may_write_env(key_words, 2, branch);
}

static bool side_exit_may_loop(X86TranslationContext *s)
{
    return s->side_exit_loops && jump_may_loop(s, s->side_exit_pc_save, s->side_exit_branch);
}

// The same for the block's two-way end (tcg_loop_labels), whose taken way
// jumps back to the block's start by slot 0 (a side exit the block has
// already): BRANCH, just emitted, is the loop's.
bool gen_jcc_end_may_loop(X86TranslationContext *s, int64_t diff, const TCGOpRecord *branch)
{
    if (!tcg_loop_labels || !s->chain_ok || s->op_size == MO_16) {
        return false;
    }
    uint64_t dest = s->pc + (uint64_t)diff;
    if (!CODE64(s)) {
        dest = (uint32_t)(s->code_base + (uint32_t)(dest - s->code_base));
    }
    return dest == s->base.pc_start && translator_use_goto_tb(&s->base, dest) &&
           jump_may_loop(s, s->pc_save, branch);
}

// The side exit's code, after everything the block runs: the jump as it
// was at the branch. The label sees the state in memory: the globals the
// branch left in registers are stored at the label, before this code.
static void gen_side_exit_code(X86TranslationContext *s)
{
    if (!s->side_exit_label) {
        return;
    }
    if (side_exit_may_loop(s)) {
        tcg_ctx->loop.label = s->side_exit_label;
    }
    tcg_gen_set_label(s->side_exit_label);
    s->side_exit_label = nullptr;
    gen_jmp_after_end(s, s->side_exit_pc, s->side_exit_pc_save, s->cc_op, s->side_exit_size,
                      s->side_exit_diff, true);
}

void gen_jmp_rel_csize(X86TranslationContext *s, int64_t diff, int slot)
{
    gen_jmp_rel(s, CODE32(s) ? MO_32 : MO_16, diff, slot);
}

// Hooks.

static void i386_tr_init_disas_context(TranslationContextBase *db, TcgVcpu *cpu)
{
    X86TranslationContext *s = ctx_of(db);
    X86CpuArchState *env = (X86CpuArchState *)cpu->env;
    s->code_base = db->block->cs_base;
    s->pc_save = (int64_t)db->pc_next;
    s->hflags = db->block->flags;
    s->cpl = s->hflags & 3;
    s->iopl = (s->hflags >> 12) & 3;
    s->cc_op_dirty = false;
    s->cc_op = CC_OP_DYNAMIC;
    s->cc_op_entry = (int32_t)env->cc_op;
    s->mmu_index = cpu->ops->mmu_index(cpu, false);
    s->cpuid_1_edx = (uint32_t)env->features[0];
    s->cpuid_1_ecx = (uint32_t)env->features[1];
    s->cpuid_7_0_ebx = (uint32_t)env->features[2];
    s->cpuid_7_0_ecx = (uint32_t)env->features[3];
    s->cpuid_7_1_eax = (uint32_t)env->features[5];
    s->cpuid_80000001_edx = (uint32_t)env->features[6];
    s->cpuid_80000001_ecx = (uint32_t)env->features[7];
    s->cpuid_d_1_eax = (uint32_t)env->features[19];
    s->cpuid_vendor1 = env->vendor1;
    s->cpuid_vendor2 = env->vendor2;
    s->cpuid_vendor3 = env->vendor3;
    s->chain_ok = !(db->block->cflags & CF_NO_DIRECT_CHAIN) && !(s->hflags & 0x10108);
    s->side_exit_used = false;
    s->followed = false;
    s->skip_label = nullptr;
    s->ret_predict = false;
    s->stack_top_store_insn = -1;
    s->fetch_load = nullptr;
    s->T0 = tcg_temp_new_i64();
    s->T1 = tcg_temp_new_i64();
    s->A0 = tcg_temp_new_i64();
    s->cc_minuend = tcg_temp_new_i64();
}

static void i386_tr_tb_start(TranslationContextBase *, TcgVcpu *) {}

static void i386_tr_insn_start(TranslationContextBase *db, TcgVcpu *)
{
    X86TranslationContext *s = ctx_of(db);
    uint64_t pc_arg = db->pc_next;
    if (s->skip_label && pc_arg == s->skip_target && s->pc_save != -1) {
        skip_join(s);
    }
    if (is_pcrel(s)) {
        // An instruction's state is restored from the page of the run-time
        // EIP and the instruction's offset in its page: before the first
        // instruction on the block's second page, EIP moves onto it (the
        // previous instruction's ops end there).
        if (!translator_is_same_page(db, pc_arg) && s->pc_save != -1 &&
            translator_is_same_page(db, (uint64_t)s->pc_save)) {
            gen_update_eip_cur(s);
        }
        pc_arg &= ~TARGET_PAGE_MASK;
    }
    s->prev_insn_start = db->insn_start;
    s->prev_insn_end = tcg_ctx->ops_tail;
    tcg_gen_insn_start(pc_arg, (uint64_t)(int64_t)s->cc_op, 0);
}

void i386_tr_translate_insn(TranslationContextBase *db, TcgVcpu *cpu)
{
    X86TranslationContext *s = ctx_of(db);
    bool orig_cc_op_dirty = s->cc_op_dirty;
    int orig_cc_op = s->cc_op;
    bool orig_cc_pending = s->cc_pending;
    bool orig_cc_carry_pending = s->cc_carry_pending;
    const bool orig_cc_moves_pending = s->cc_moves_pending;
    const TCGValueI64 orig_cc_moves[3] = {s->cc_move_dst, s->cc_move_src, s->cc_move_src2};
    int64_t orig_pc_save = s->pc_save;
    translating_vcpu = cpu;
    s->fetch_abort_kind = 0;
#if defined(__SANITIZE_ADDRESS__)
    int armed = sigsetjmp(s->fetch_abort, 0);
#else
    int armed = __builtin_setjmp(s->fetch_abort);
#endif
    switch (armed ? s->fetch_abort_kind : 0) {
    case 0:
        disas_insn(s, cpu);
        break;
    case 1:
        gen_exception_gpf(s);
        break;
    case 2:
        s->pc = db->pc_next;
        assert(s->cc_op_dirty == orig_cc_op_dirty);
        assert(s->cc_op == orig_cc_op);
        assert(s->pc_save == orig_pc_save);
        // The instruction's ops go, and with them a merge it may have made.
        s->cc_pending = orig_cc_pending;
        s->cc_carry_pending = orig_cc_carry_pending;
        s->cc_carry_staged = false;
        s->cc_moves_pending = orig_cc_moves_pending;
        s->cc_move_dst = orig_cc_moves[0];
        s->cc_move_src = orig_cc_moves[1];
        s->cc_move_src2 = orig_cc_moves[2];
        db->num_insns--;
        tcg_remove_ops_after(s->prev_insn_end);
        db->insn_start = s->prev_insn_start;
        db->stop_kind = BLOCK_END_TOO_MANY;
        return;
    default:
        assert(!"unexpected fetch abort");
    }
    db->pc_next = s->pc;
    if (db->stop_kind == BLOCK_END_NEXT) {
        if (s->hflags & 0x108) {
            db->stop_kind = BLOCK_END_SYNC_EIP;
        } else if (!translator_is_same_page(db, s->pc)) {
            db->stop_kind = BLOCK_END_TOO_MANY;
        }
    }
}

static void i386_tr_tb_stop(TranslationContextBase *db, TcgVcpu *)
{
    X86TranslationContext *s = ctx_of(db);
    switch (db->stop_kind) {
    case BLOCK_END_TOO_MANY:
        gen_update_cc_op(s);
        gen_jmp_rel_csize(s, 0, 0);
        break;
    case BLOCK_END_NORETURN:
        break;
    case BLOCK_END_SYNC_EIP:
    case BLOCK_END_INHIBIT_IRQ:
        assert(s->base.pc_next == s->pc);
        gen_update_eip_cur(s);
        gen_eob(s, (int)db->stop_kind);
        break;
    case BLOCK_END_EIP_SET:
    case BLOCK_END_JUMP:
    case BLOCK_END_RECHECK_TF:
        gen_eob(s, (int)db->stop_kind);
        break;
    default:
        assert(!"unexpected jump type");
    }
    gen_skip_exit_code(s);
    gen_side_exit_code(s);
}

const TranslatorHooks i386_tr_ops = {
    i386_tr_init_disas_context, i386_tr_tb_start, i386_tr_insn_start,
    i386_tr_translate_insn,     i386_tr_tb_stop,
};

void x86_translate_code(TcgVcpu *cpu, TranslatedBlock *tb, int *max_insns, uint64_t pc,
                        void *host_pc)
{
    X86TranslationContext dc;
    memset((void *)&dc, 0, sizeof(dc));
    translating_vcpu = cpu;
    translator_loop(cpu, tb, max_insns, pc, host_pc, &i386_tr_ops, &dc.base, TCG_TYPE_I64);
}
