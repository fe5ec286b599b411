// The x86 translator's per-block context, its TCG globals and the routines
// the driver, the decoder and the emitters share.
#pragma once

#include <setjmp.h>
#include <string.h>
#include <stdint.h>

#include "accel/tcg/translator.h"
#include "tcg/tcg.h"

struct TcgVcpu;
struct TargetTcgOps;
struct X86DecodedInstruction;
struct X86CpuArchState;

// Jump types after an instruction (the first three are the runtime's).
enum {
    BLOCK_END_NEXT = 0,
    BLOCK_END_TOO_MANY = 1,
    BLOCK_END_NORETURN = 2,
    BLOCK_END_SYNC_EIP = 3,
    BLOCK_END_INHIBIT_IRQ = 4,
    BLOCK_END_EIP_SET = 5,
    BLOCK_END_JUMP = 6,
    BLOCK_END_RECHECK_TF = 7,
};

// Lazy flags kinds: groups of four by operand size.
enum CondCodeOp : int32_t {
    CC_OP_EFLAGS = 0,
    CC_OP_ADCX = 1,
    CC_OP_ADOX = 2,
    CC_OP_ADCOX = 3,
    CC_OP_MULB = 4,
    CC_OP_ADDB = 8,
    CC_OP_ADCB = 12,
    CC_OP_SUBB = 16,
    CC_OP_SBBB = 20,
    CC_OP_LOGICB = 24,
    CC_OP_INCB = 28,
    CC_OP_DECB = 32,
    CC_OP_SHLB = 36,
    CC_OP_SARB = 40,
    CC_OP_BMILGB = 44,
    CC_OP_BLSIB = 48,
    CC_OP_POPCNT = 55,
    CC_OP_SBB_SELFQ__ = 59,
    CC_OP_DYNAMIC = 60,
    // A logic result (SF, ZF and PF from CC_DST at the size) whose CF and OF
    // a rotate by a constant replaced: CF in CC_SRC, OF in CC_SRC2, each 0
    // or 1, AF clear.
    CC_OP_LOGICCOB = 64,
    // A logic result (SF, ZF and PF from CC_DST at the size) that a rotate
    // left or right by a constant at the same size followed: CC_SRC holds
    // the rotated value, CF and OF are worked out from it when read, AF
    // clear.
    CC_OP_LOGICROLB = 68,
    CC_OP_LOGICRORB = 72,
    CC_OP_NB = 76,
};

enum { USES_CC_DST = 1, USES_CC_SRC = 2, USES_CC_SRC2 = 4, USES_CC_MINUEND = 8 };
enum { CC_WRITTEN_OP = 16, CC_WRITTEN_ALL = USES_CC_DST | USES_CC_SRC | USES_CC_SRC2 | CC_WRITTEN_OP };

// EFLAGS bits.
enum {
    CC_C = 0x0001,
    CC_P = 0x0004,
    CC_A = 0x0010,
    CC_Z = 0x0040,
    CC_S = 0x0080,
    CC_O = 0x0800,
    TF_MASK = 0x00100,
    IF_MASK = 0x00200,
    DF_MASK = 0x00400,
    IOPL_MASK = 0x03000,
    NT_MASK = 0x04000,
    RF_MASK = 0x10000,
    VM_MASK = 0x20000,
    AC_MASK = 0x40000,
    VIF_MASK = 0x80000,
    VIP_MASK = 0x100000,
    ID_MASK = 0x200000,
};
#define CC_ALL_FLAGS (CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O)

// Exception vectors.
enum {
    EXCP00_DIVZ = 0,
    EXCP01_DB = 1,
    EXCP03_INT3 = 3,
    EXCP04_INTO = 4,
    EXCP05_BOUND = 5,
    EXCP06_ILLOP = 6,
    EXCP07_PREX = 7,
    EXCP0D_GPF = 13,
    EXCP0E_PAGE = 14,
};

struct X86TranslationContext {
    TranslationContextBase base;
    uint64_t pc;
    uint64_t code_base;
    int64_t pc_save;
    int32_t addr_size;
    int32_t op_size;
    int8_t seg_override;
    uint8_t prefix;
    bool has_modrm;
    uint8_t modrm;
    uint8_t cpl;
    uint8_t iopl;
    uint8_t vex_l;
    uint8_t vex_v;
    uint8_t pop_rsp_adjust;
    uint8_t trailing_imm_len;
    uint8_t rex_r, rex_x, rex_b;
    uint8_t rex_w;
    bool chain_ok;
    // The block ends after an instruction that changed only a flag of the
    // lookup key (STAC, CLAC): it looks the next block up like the ends
    // after POPF (x86_flag_end_lookup).
    bool flag_end;
    // The block ends in a near return from the stack slot at `ret_slot`:
    // its indirect jump tries the return prediction first.
    bool ret_predict;
    TCGValueI64 ret_slot;
    // The number (base.num_insns) of the last instruction that stored a
    // whole 64-bit value to the stack top, [RSP] with no displacement,
    // index or FS/GS base; -1 for none. A return right after such a store
    // pops what the block put there, not a pushed return address (an
    // indirect branch made of a call and a return): the return prediction
    // would miss, so the return goes to the jump-cache probe directly.
    int stack_top_store_insn;
    // The last load of a byte or word from memory into a general register,
    // off a base register and no index (a bytecode's fetch): its op, the
    // number (base.num_insns) of its instruction, its base and destination
    // registers (mark_jump_table_load).
    const TCGOpRecord *fetch_load;
    int fetch_load_insn;
    int8_t fetch_load_base, fetch_load_dest;
    // The block's side exit (jump slot 2) is taken: a conditional branch
    // left through it and the block went on with the next instruction.
    bool side_exit_used;
    // The side exit's code, emitted after the block's end (so that the way
    // the block goes on needs no label, and its values stay in registers
    // across the branch): its label, and the branch's PC, target offset,
    // operand size and the EIP the state held there (pc_save).
    TCGBranchLabel *side_exit_label;
    uint64_t side_exit_pc;
    int64_t side_exit_diff;
    int64_t side_exit_pc_save;
    int side_exit_size;
    // The side exit jumps back to the block's first instruction; its
    // branch op.
    bool side_exit_loops;
    // The block went on at a far forward branch's target (gen_jcc_follow):
    // a pass back to its start is a scan's.
    bool followed;
    const TCGOpRecord *side_exit_branch;
    // A short forward conditional branch over a few instructions of this
    // block (x86_jcc_skip): its label, set where the way that goes on
    // reaches the branch's target (or after the block's end, with the jump
    // to it, when it never does), and what the taken way arrives with: the
    // target, the PC after the branch, its offset and operand size, the EIP
    // the state held (pc_save) and the kind of the flags.
    TCGBranchLabel *skip_label;
    uint64_t skip_target;
    uint64_t skip_pc;
    int64_t skip_diff;
    int skip_size;
    int64_t skip_pc_save;
    int32_t skip_cc_op;
    bool cc_op_dirty;
    int32_t cc_op;
    // The kind the CPU state held when the block was translated: the
    // likely kind at the block's entry, which CF at a still dynamic kind is
    // computed inline for (after checking it at run time).
    int32_t cc_op_entry;
    // A rotate by a constant leaves its result (CF and OF come from it,
    // for its width and direction) and the other flags in the record of
    // the kind before it (cc_pending_op): the merge into CC_OP_EFLAGS form
    // is emitted by gen_flush_cc_pending before anything can see the
    // flags, and not at all when the next instruction replaces every flag
    // first. cc_op already says the kind after the merge while it is
    // pending: CC_OP_LOGICCOB at the size after a logic kind (CF and OF go
    // to their own values, the logic result stays), else CC_OP_EFLAGS.
    bool cc_pending;
    bool cc_pending_left;
    int8_t cc_pending_width;
    int32_t cc_pending_op;
    TCGValueI64 cc_pending_result;
    // An INC or DEC at a kind known only at run time leaves its CF (the CF
    // of the record before it) to be worked out from a copy of that record
    // (cc_carry_*): by gen_flush_cc_pending before anything can see the
    // flags, and not at all when the next instruction replaces every flag
    // first. Until then the record's CF value is still the one before the
    // instruction. cc_carry_staged is set by the emitter and becomes
    // cc_carry_pending once the instruction has stored its flags.
    bool cc_carry_staged;
    bool cc_carry_pending;
    TCGValueI64 cc_carry_dst, cc_carry_src, cc_carry_src2;
    TCGValueI32 cc_carry_op;
    // The values an instruction with a kind of flags known here gives the
    // record (cc_move_*, null where the kind leaves a value alone; cc_op
    // already says the kind): moved into it by gen_flush_cc_pending before
    // anything can see the flags, and not at all when the next instruction
    // replaces every flag first (the moves of `add eax, 5; sub ecx, edx`
    // are never made). Nothing between the instruction's end and that
    // point writes a value: the next instruction flushes before its first
    // op, or emits none.
    bool cc_moves_pending;
    TCGValueI64 cc_move_dst, cc_move_src, cc_move_src2;
    // General registers whose upper 32 bits are known to be zero: set by a
    // 32-bit write of a register-only arithmetic, logic, move, LEA or
    // rotate instruction, kept by those instructions for the registers
    // they leave alone, cleared by any other instruction (and at the
    // block's start). Read only while an instruction loads its operands.
    uint16_t zext_regs;
    // Which of the flags record's globals an op of this block may have
    // written (USES_CC_DST, USES_CC_SRC, USES_CC_SRC2, CC_WRITTEN_OP): a kind
    // change discards only those (a discard only spares the store of a
    // value written before it), so moves that never were made ask for none.
    uint8_t cc_written;
    int32_t mmu_index;
    uint32_t hflags;
    uint32_t cpuid_1_edx, cpuid_1_ecx, cpuid_80000001_edx, cpuid_80000001_ecx, cpuid_7_0_ebx,
        cpuid_7_0_ecx, cpuid_7_1_eax, cpuid_d_1_eax;
    uint32_t cpuid_vendor1, cpuid_vendor2, cpuid_vendor3;
    TCGValueI64 cc_minuend;
    TCGValueI64 A0;
    TCGValueI64 T0;
    TCGValueI64 T1;
    // Where a fetch that breaks the page or length rules leaves the
    // instruction (see x86_fetch_abort); fetch_abort_kind says which.
#if defined(__SANITIZE_ADDRESS__)
    sigjmp_buf fetch_abort;
#else
    void *fetch_abort[5];
#endif
    int fetch_abort_kind;
    // Opcode bytes below fetch_end are on the block's first page, within
    // the instruction's 15 bytes, and read straight from that page's host
    // copy (fetch_host holds the byte at the block's first PC); anything
    // else goes through the full fetch rules. Set at each instruction's
    // start, cleared when a fetch leaves the window.
    uint64_t fetch_end;
    const uint8_t *fetch_host;
    TCGOpRecord *prev_insn_start;
    TCGOpRecord *prev_insn_end;
};

// The translator's globals over the CPU state.
extern TCGValueI32 cpu_cc_op;
extern TCGValueI64 cpu_cc_dst, cpu_cc_src, cpu_cc_src2;
extern TCGValueI64 cpu_eip;
extern TCGValueI64 cpu_regs[16];
extern TCGValueI64 cpu_seg_base[6];
extern TCGValueI64 cpu_bndl[4], cpu_bndu[4];

extern const TranslatorHooks i386_tr_ops;
extern const TargetTcgOps x86_tcg_ops;

void tcg_x86_init(void);
// Whether the flag moves of an instruction wait for the next one
// (cc_moves_pending; ORVIK_TCG_CC_MOVES_WAIT=0 at start-up: made at once).
extern bool x86_cc_moves_wait;
// Whether a 32-bit ADD, SUB, AND, OR or XOR into a general register reads
// its first source register without clearing the upper half first (the
// writeback clears it; ORVIK_TCG_ARITH_LOW_HALF=0 at start-up: cleared
// first).
extern bool x86_arith_low_half;
// The second source of such a 32-bit AND, OR or XOR, a general register,
// is read whole too: the flags record takes only the result
// (ORVIK_TCG_LOGIC_LOW_HALF=0 at start-up: extended first unless known
// zero-extended).
extern bool x86_logic_low_half;
// Whether a rotate by a constant after a logic result of its size keeps the
// rotated value in the record (CC_OP_LOGICROLB, CC_OP_LOGICRORB) instead of
// working CF and OF out (ORVIK_TCG_ROTATE_FLAGS=0 at start-up: worked out).
extern bool x86_rotate_kind;
// Whether a 32-bit SHR by a constant takes its result and the flags' shifted
// value as fields of the source read whole, so that neither needs the
// source's upper half cleared first (ORVIK_TCG_SHR_EXTRACT=0 at start-up:
// the source is zero-extended, then shifted).
extern bool x86_shr_extract;
// Whether a short forward conditional branch on the block's first page
// branches to a label inside the block, where the way that goes on meets
// it with the flags' kind made the same (ORVIK_TCG_JCC_SKIP=0 at start-up:
// it is a side exit or ends the block).
extern bool x86_jcc_skip;
// Whether CVTSI2SD of a 32-bit integer is worked out inline by integer ops
// (exact, so no mode or flag matters) instead of a call of the helper
// (ORVIK_TCG_CVT_INLINE=0 at start-up: the helper).
extern bool x86_cvt_inline;
// Whether a 32-bit unsigned DIV whose quotient fits divides inline, the
// helper raising #DE only where it does not (ORVIK_TCG_DIV_INLINE=0 at
// start-up: the helper always).
extern bool x86_div_inline;
// Whether the 128-bit interleaves (PUNPCKL*/H* of XMM registers, UNPCKLPS/
// PD, UNPCKHPS/PD) are one host unpack of values in host registers instead
// of a call of their helper (ORVIK_TCG_XMM_INTERLEAVE=0 at start-up: the
// helper).
extern bool x86_vec_interleave;
// Blocks that end after STI, POPF, IRET, SYSCALL, SYSRET and the like (and
// the instruction in an interrupt shadow) look the next block up unless an
// interrupt request is pending, instead of going back to the loop
// (ORVIK_TCG_EOB_LOOKUP=0: they always go back).
extern bool x86_eob_lookup;
// Whether a far forward conditional branch whose target's code soon
// branches back to the block's start makes the block go on at its target,
// the way that does not branch leaving through the side exit
// (ORVIK_TCG_JCC_FOLLOW=0 at start-up: the branch is a side exit).
extern bool x86_jcc_follow;
// The branches followed so far.
extern uint64_t x86_jcc_follows;
// Blocks that end after STAC or CLAC look the next block up the same way
// instead of going back to the loop (ORVIK_TCG_FLAG_END_LOOKUP=0: they go
// back).
extern bool x86_flag_end_lookup;
void x86_translate_code(TcgVcpu *cpu, TranslatedBlock *tb, int *max_insns, uint64_t pc,
                        void *host_pc);

static inline bool CODE64(const X86TranslationContext *s)
{
    return (s->hflags & 0x8000) != 0;
}
static inline bool CODE32(const X86TranslationContext *s)
{
    return (s->hflags & 0x10) != 0;
}
static inline bool PE(const X86TranslationContext *s)
{
    return (s->hflags & 0x80) != 0;
}
static inline bool VM86(const X86TranslationContext *s)
{
    return (s->hflags & 0x20000) != 0;
}
static inline bool SS32(const X86TranslationContext *s)
{
    return (s->hflags & 0x20) != 0;
}
static inline bool ADDSEG(const X86TranslationContext *s)
{
    return (s->hflags & 0x40) != 0;
}

// Instruction fetch.
uint64_t advance_pc(X86CpuArchState *env, X86TranslationContext *s, int n);
uint8_t x86_ldub_code_full(X86CpuArchState *env, X86TranslationContext *s);
uint16_t x86_lduw_code_full(X86CpuArchState *env, X86TranslationContext *s);
uint32_t x86_ldl_code_full(X86CpuArchState *env, X86TranslationContext *s);
uint64_t x86_ldq_code_full(X86CpuArchState *env, X86TranslationContext *s);
// The window of the instruction starting at s->pc (see fetch_end).
void x86_fetch_window_start(X86TranslationContext *s);

template <typename T>
static inline bool x86_fetch_in_window(X86TranslationContext *s, T *v)
{
    uint64_t pc = s->pc;
    if (pc + sizeof(T) > s->fetch_end) {
        return false;
    }
    memcpy(v, s->fetch_host + (pc - s->base.pc_start), sizeof(T));
    s->pc = pc + sizeof(T);
    return true;
}

static inline uint8_t x86_ldub_code(X86CpuArchState *env, X86TranslationContext *s)
{
    uint8_t v;
    return x86_fetch_in_window(s, &v) ? v : x86_ldub_code_full(env, s);
}
static inline uint16_t x86_lduw_code(X86CpuArchState *env, X86TranslationContext *s)
{
    uint16_t v;
    return x86_fetch_in_window(s, &v) ? v : x86_lduw_code_full(env, s);
}
static inline uint32_t x86_ldl_code(X86CpuArchState *env, X86TranslationContext *s)
{
    uint32_t v;
    return x86_fetch_in_window(s, &v) ? v : x86_ldl_code_full(env, s);
}
static inline uint64_t x86_ldq_code(X86CpuArchState *env, X86TranslationContext *s)
{
    uint64_t v;
    return x86_fetch_in_window(s, &v) ? v : x86_ldq_code_full(env, s);
}
TcgVcpu *x86_translating_vcpu(void);

// EIP and block ends.
void gen_update_eip_cur(X86TranslationContext *s);
void gen_update_eip_next(X86TranslationContext *s);
TCGValueI64 eip_next_tl(X86TranslationContext *s);
// DST = the linear address ADDR of this block's code as the block runs: a
// constant, or relative to the run-time EIP in a position-independent
// block (RIP-relative operands).
void gen_pc_address(X86TranslationContext *s, TCGValueI64 dst, uint64_t addr);
TCGValueI64 eip_cur_tl(X86TranslationContext *s);
TCGValueI32 eip_next_i32(X86TranslationContext *s);
void gen_exception(X86TranslationContext *s, int vector);
void gen_exception_gpf(X86TranslationContext *s);
void gen_UD(X86TranslationContext *s);
void gen_illegal_opcode_logged(X86TranslationContext *s);
void gen_eob(X86TranslationContext *s, int kind);
void gen_jmp_rel(X86TranslationContext *s, int size, int64_t diff, int slot);
void gen_jmp_rel_csize(X86TranslationContext *s, int64_t diff, int slot);
// A direct jump the block goes on through: translation continues at its
// target (forward, in the block's first page) instead of ending the block.
bool gen_jmp_rel_follow(X86TranslationContext *s, int size, int64_t diff);
bool gen_jcc_side_exit(X86TranslationContext *s, int b, int64_t diff);
bool gen_jcc_skip(X86TranslationContext *s, int b, int64_t diff);
bool gen_jcc_follow(X86TranslationContext *s, int b, int64_t diff);
// Whether the plain instructions from PC on, on the block's first page,
// reach a conditional branch to TARGET before any other branch
// (branch-peek.cpp).
bool x86_code_branches_back(const X86TranslationContext *s, uint64_t pc, uint64_t target);
bool gen_jcc_end_may_loop(X86TranslationContext *s, int64_t diff, const TCGOpRecord *branch);

// Decoder (one instruction).
void i386_tr_translate_insn(TranslationContextBase *db, TcgVcpu *cpu);
void disas_insn(X86TranslationContext *s, TcgVcpu *cpu);

// Operand access.
void gen_lea_modrm(X86TranslationContext *s, X86DecodedInstruction *decode);
void gen_load(X86TranslationContext *s, X86DecodedInstruction *decode, int opn, TCGValueI64 v);
void gen_writeback(X86TranslationContext *s, X86DecodedInstruction *decode, int opn,
                   TCGValueI64 v);
void gen_lea_v_seg(X86TranslationContext *s, TCGValueI64 a0, int def_seg, int ovr_seg);
void gen_op_ld_v(X86TranslationContext *s, int ot, TCGValueI64 t0, TCGValueI64 a0);
void gen_op_ld_v_rmw(X86TranslationContext *s, int ot, TCGValueI64 t0, TCGValueI64 a0);
void gen_op_st_v(X86TranslationContext *s, int ot, TCGValueI64 t0, TCGValueI64 a0);
void gen_op_mov_reg_v(X86TranslationContext *s, int ot, int reg, TCGValueI64 t0);
void gen_op_mov_v_reg(X86TranslationContext *s, int ot, TCGValueI64 t0, int reg);
void gen_ext_tl(TCGValueI64 dst, TCGValueI64 src, int ot, bool sign);
// A 32-bit rotate of a register by a constant that moves its bits: the
// emitter reads the register, the operand is not loaded into T0.
bool rotate32_reads_register(const X86DecodedInstruction *decode);
// A 32-bit SHR of a register by a constant other than zero: the emitter
// takes its fields from the register read whole (x86_shr_extract).
bool shr32_reads_register(const X86DecodedInstruction *decode);

// Lazy condition codes.
uint8_t cc_op_live(int op);
void set_cc_op_1(X86TranslationContext *s, int op, bool dirty);
void set_cc_op(X86TranslationContext *s, int op);
void gen_update_cc_op(X86TranslationContext *s);
void gen_flush_cc_pending(X86TranslationContext *s);
TCGValueI64 gen_eflags_value(X86TranslationContext *s);
void gen_drop_cc_pending(X86TranslationContext *s);
void gen_mov_eflags(X86TranslationContext *s, TCGValueI64 reg);
void gen_compute_eflags(X86TranslationContext *s);
void gen_setcc(X86TranslationContext *s, int b, TCGValueI64 reg);
void gen_neg_setcc(X86TranslationContext *s, int b, TCGValueI64 reg);
void gen_jcc(X86TranslationContext *s, int b, TCGBranchLabel *l);
void gen_compute_eflags_c(X86TranslationContext *s, TCGValueI64 reg);

// The vCPU's hooks for the runtime.
void x86_get_tb_cpu_state(TcgVcpu *cpu, TbCpuState *key);
// Whether the key of 64-bit code has HF_SS32 set whatever SS.B is (64-bit
// code never reads it: its stack is 64-bit), so that code run with a null
// SS after an interrupt and with a flat data SS shares its blocks. On
// unless the environment variable ORVIK_TCG_KEY_SS is "0"; read once.
bool x86_key_fold_ss32(void);
void x86_cpu_synchronize_from_tb(TcgVcpu *cpu, const TranslatedBlock *tb);
void x86_restore_state_to_opc(TcgVcpu *cpu, const TranslatedBlock *tb, const uint64_t *data);
void x86_cpu_exec_enter(TcgVcpu *cpu);
void x86_cpu_exec_exit(TcgVcpu *cpu);
int x86_cpu_mmu_index(TcgVcpu *cpu, bool ifetch);
int x86_mmu_index_pl(X86CpuArchState *env, unsigned pl);
bool x86_debug_check_breakpoint(TcgVcpu *cpu);
// The second page of a page-crossing access: 32-bit code wraps at 4 GiB.
uint64_t x86_pointer_wrap(TcgVcpu *cpu, int mmu_idx, uint64_t page2, uint64_t addr);
