// Code generator: the intermediate representation shared by the emitters,
// the optimizer, the liveness passes, the register allocator and the host
// back end.
#pragma once

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct TranslatedBlock;
struct CPUState;

// Value types.
enum TCGType : uint8_t {
    TCG_TYPE_I32 = 0,
    TCG_TYPE_I64 = 1,
    TCG_TYPE_I128 = 2,
    TCG_TYPE_V64 = 3,
    TCG_TYPE_V128 = 4,
    TCG_TYPE_V256 = 5,
    TCG_TYPE_COUNT = 6,
    TCG_TYPE_PTR = TCG_TYPE_I64,
};

// Lifetime of a value slot.
enum TCGTempKind : uint8_t {
    KIND_EBB = 0,
    KIND_TB = 1,
    KIND_GLOBAL = 2,
    KIND_FIXED = 3,
    KIND_CONST = 4,
};

// Where a value currently is.
enum TCGTempVal : uint8_t {
    LOC_DEAD = 0,
    LOC_REG = 1,
    LOC_MEM = 2,
    LOC_CONST = 3,
};

enum TCGCondition : uint8_t {
    TCG_COND_NEVER = 0,
    TCG_COND_ALWAYS = 1,
    TCG_COND_LT = 2,
    TCG_COND_GE = 3,
    TCG_COND_GT = 6,
    TCG_COND_LE = 7,
    TCG_COND_EQ = 8,
    TCG_COND_NE = 9,
    TCG_COND_LTU = 10,
    TCG_COND_GEU = 11,
    TCG_COND_TSTEQ = 12,
    TCG_COND_TSTNE = 13,
    TCG_COND_GTU = 14,
    TCG_COND_LEU = 15,
};

static inline TCGCondition tcg_invert_cond(TCGCondition c)
{
    return (TCGCondition)(c ^ 1);
}

// The condition that holds for (b, a) when C holds for (a, b).
TCGCondition tcg_swap_cond(TCGCondition c);
bool tcg_cond_is_unsigned(TCGCondition c);
bool tcg_cond_is_test(TCGCondition c);

enum {
    BSWAP_IZ = 1,
    BSWAP_OZ = 2,
    BSWAP_OS = 4,
};

// Barrier word of the mb op.
enum {
    TCG_MO_LD_LD = 0x01,
    TCG_MO_ST_LD = 0x02,
    TCG_MO_LD_ST = 0x04,
    TCG_MO_ST_ST = 0x08,
    TCG_MO_ALL = 0x0F,
    TCG_BAR_LDAQ = 0x10,
    TCG_BAR_STRL = 0x20,
    TCG_BAR_SC = 0x30,
};

// Opcodes: the row numbers of tcg_op_defs.
enum TCGOpcode : uint8_t {
    INDEX_op_discard, INDEX_op_set_label, INDEX_op_call, INDEX_op_br,
    INDEX_op_brcond, INDEX_op_mb, INDEX_op_mov, INDEX_op_add, INDEX_op_and,
    INDEX_op_andc, INDEX_op_bswap16, INDEX_op_bswap32, INDEX_op_bswap64,
    INDEX_op_clz, INDEX_op_ctpop, INDEX_op_ctz, INDEX_op_deposit,
    INDEX_op_divs, INDEX_op_divs2, INDEX_op_divu, INDEX_op_divu2,
    INDEX_op_eqv, INDEX_op_extract, INDEX_op_extract2, INDEX_op_ld8u,
    INDEX_op_ld8s, INDEX_op_ld16u, INDEX_op_ld16s, INDEX_op_ld32u,
    INDEX_op_ld32s, INDEX_op_ld, INDEX_op_movcond, INDEX_op_mul,
    INDEX_op_muls2, INDEX_op_mulsh, INDEX_op_mulu2, INDEX_op_muluh,
    INDEX_op_nand, INDEX_op_neg, INDEX_op_negsetcond, INDEX_op_nor,
    INDEX_op_not, INDEX_op_or, INDEX_op_orc, INDEX_op_rems, INDEX_op_remu,
    INDEX_op_rotl, INDEX_op_rotr, INDEX_op_sar, INDEX_op_setcond,
    INDEX_op_sextract, INDEX_op_shl, INDEX_op_shr, INDEX_op_st8,
    INDEX_op_st16, INDEX_op_st32, INDEX_op_st, INDEX_op_sub, INDEX_op_xor,
    INDEX_op_addco, INDEX_op_addc1o, INDEX_op_addci, INDEX_op_addcio,
    INDEX_op_subbo, INDEX_op_subb1o, INDEX_op_subbi, INDEX_op_subbio,
    INDEX_op_ext_i32_i64, INDEX_op_extu_i32_i64, INDEX_op_extrl_i64_i32,
    INDEX_op_extrh_i64_i32, INDEX_op_insn_start, INDEX_op_exit_tb,
    INDEX_op_goto_tb, INDEX_op_goto_ptr, INDEX_op_plugin_cb,
    INDEX_op_plugin_mem_cb, INDEX_op_yavo_ld, INDEX_op_yavo_st,
    INDEX_op_yavo_ld2, INDEX_op_yavo_st2, INDEX_op_mov_vec,
    INDEX_op_dup_vec, INDEX_op_ld_vec, INDEX_op_st_vec, INDEX_op_dupm_vec,
    INDEX_op_add_vec, INDEX_op_sub_vec, INDEX_op_mul_vec, INDEX_op_neg_vec,
    INDEX_op_abs_vec, INDEX_op_ssadd_vec, INDEX_op_usadd_vec,
    INDEX_op_sssub_vec, INDEX_op_ussub_vec, INDEX_op_smin_vec,
    INDEX_op_umin_vec, INDEX_op_smax_vec, INDEX_op_umax_vec,
    INDEX_op_and_vec, INDEX_op_or_vec, INDEX_op_xor_vec, INDEX_op_andc_vec,
    INDEX_op_orc_vec, INDEX_op_nand_vec, INDEX_op_nor_vec, INDEX_op_eqv_vec,
    INDEX_op_not_vec, INDEX_op_shli_vec, INDEX_op_shri_vec,
    INDEX_op_sari_vec, INDEX_op_rotli_vec, INDEX_op_shls_vec,
    INDEX_op_shrs_vec, INDEX_op_sars_vec, INDEX_op_rotls_vec,
    INDEX_op_shlv_vec, INDEX_op_shrv_vec, INDEX_op_sarv_vec,
    INDEX_op_rotlv_vec, INDEX_op_rotrv_vec, INDEX_op_cmp_vec,
    INDEX_op_bitsel_vec, INDEX_op_cmpsel_vec, INDEX_op_last_generic,
    INDEX_op_x86_shufps_vec, INDEX_op_x86_blend_vec,
    INDEX_op_x86_packss_vec, INDEX_op_x86_packus_vec,
    INDEX_op_x86_psrldq_vec, INDEX_op_x86_vperm2i128_vec,
    INDEX_op_x86_punpckl_vec, INDEX_op_x86_punpckh_vec,
    INDEX_op_x86_vpshldi_vec, INDEX_op_x86_vpshldv_vec,
    INDEX_op_x86_vpshrdv_vec, INDEX_op_x86_vgf2p8affineqb_vec,
    INDEX_op_x86_fparith_vec, INDEX_op_x86_fpstat_vec,
    // The jump-cache probe of an indirect jump (tcg_gen_jmp_cache_probe).
    INDEX_op_jmp_probe,
    // The block-entry check as one op (tcg_entry_check_op): its one
    // argument the offset of the exit request word in the state; the exit
    // it branches to goes after the block's code.
    INDEX_op_exit_check,
    // A direct jump's exit as one op (tcg_goto_tb_pc_op): the chained jump
    // of slot `args[1]`, and on the way out the constant `args[2]` into the
    // PC global `args[0]` and the exit with `args[3]`.
    INDEX_op_goto_tb_pc,
    // The same without the PC (the block set it already): the chained jump
    // of slot `args[0]`, then the exit with `args[1]`.
    INDEX_op_goto_tb_exit,
    // A 32-bit operation on the low halves of two 64-bit values whose
    // result is zero-extended to 64 bits (tcg_z32_op): the 64-bit add, sub,
    // and, or or xor followed by an extract of its low 32 bits, as one op
    // (tcg_z32_base gives the operation).
    INDEX_op_add_z32,
    INDEX_op_sub_z32,
    INDEX_op_and_z32,
    INDEX_op_or_z32,
    INDEX_op_xor_z32,
    // The same of a 32-bit rotate of the low half by a constant
    // (tcg_z32_rotate): the rotate of the low half and its zero extension.
    INDEX_op_rotl_z32,
    INDEX_op_rotr_z32,
    // The value a guest register kept in its host register has where a
    // block is entered through a chained jump (tcg_chain_writeback): no
    // code; its one output is the register's global.
    INDEX_op_chain_in,
    NB_OPS,
};

// Added to the KIND of x86_fparith_vec and x86_fpstat_vec (0 to 3: add,
// subtract, multiply, divide): the scalar form, on the lowest element.
constexpr int TCG_FPARITH_SCALAR = 4;
// Added to the KIND of x86_fpstat_vec in code that runs in the host unit's
// own mode: the bare host operation, its flags left in the host's MXCSR
// (tcg_host_fp_pending_ofs).
constexpr int TCG_FPARITH_NATIVE = 8;

enum {
    OPF_BLOCK_EXIT = 0x1,
    OPF_BLOCK_END = 0x2,
    OPF_CALL_CLOBBER = 0x4,
    OPF_SIDE_EFFECTS = 0x8,
    OPF_INT = 0x10,
    OPF_NOT_PRESENT = 0x20,
    OPF_VECTOR = 0x40,
    OPF_COND_BRANCH = 0x80,
    OPF_CARRY_OUT = 0x100,
    OPF_CARRY_IN = 0x200,
    // A guest memory access: it changes only the back end's access scratch
    // registers (tcg_target_access_clobber_regs); its slow path keeps every
    // other register that holds a value.
    OPF_GUEST_ACCESS = 0x400,
};

struct TCGOpDefinition {
    const char *name;
    uint8_t nb_oargs, nb_iargs, nb_cargs, nb_args;
    uint16_t flags;
};

extern const TCGOpDefinition tcg_op_defs[];
extern const int tcg_op_defs_max;

// One value slot.
struct TCGValue {
    uint8_t reg;
    uint8_t val_type;  // TCGTempVal
    uint8_t base_type;
    uint8_t type;
    uint8_t kind : 3;
    uint8_t indirect_reg : 1;
    uint8_t indirect_base : 1;
    uint8_t mem_coherent : 1;
    uint8_t mem_allocated : 1;
    uint8_t temp_allocated : 1;
    uint8_t temp_subindex : 2;
    uint16_t used_stamp;  // equal to the context's: named by an op of this translation
    int64_t val;
    TCGValue *mem_base;
    intptr_t mem_offset;
    const char *name;
    uint32_t state;     // liveness: LIVE_DEAD and LIVE_MEM
    uint32_t pref;      // liveness: the registers the value is best made in
    void *state_ptr;    // the optimizer's knowledge; liveness_pass_2's direct slot
};

// Handles: byte offsets of a slot from the start of the context, valid in
// every thread's copy of the context.
typedef struct TCGValueI32_d *TCGValueI32;
typedef struct TCGValueI64_d *TCGValueI64;
typedef struct TCGValueI128_d *TCGValueI128;
typedef struct TCGValuePtr_d *TCGValuePtr;
typedef struct TCGValueVec_d *TCGValueVec;

struct TCGOpRecord {
    uint8_t opc;
    uint8_t nargs;   // capacity in argument words
    uint8_t param1;  // value type; for call the number of inputs
    uint8_t param2;  // vector element size / call outputs / back-end flags
    uint32_t life;
    TCGOpRecord *next, *prev;
    uint32_t output_pref[2];
    uint64_t args[];
};

#define TCGOP_TYPE(op) ((TCGType)(op)->param1)
#define TCGOP_VECE(op) ((op)->param2)
#define TCGOP_CALLI(op) ((op)->param1)
#define TCGOP_CALLO(op) ((op)->param2)
#define TCGOP_FLAGS(op) ((op)->param2)

#define SYNC_ARG(n) (1u << (n))
#define DEAD_ARG(n) (1u << (4 + (n)))
#define IS_DEAD_ARG(life, n) (((life) >> (4 + (n))) & 1)
#define NEED_SYNC_ARG(life, n) (((life) >> (n)) & 1)

struct TCGLabelUse {
    TCGLabelUse *next;
    TCGOpRecord *op;
};

struct TCGRelocation {
    TCGRelocation *next;
    uint8_t *ptr;  // writable view
    intptr_t addend;
    int type;
};

struct TCGBranchLabel {
    uint8_t present;
    uint8_t has_value;
    uint16_t id;
    // For the walk that drops unreachable code: a branch that can run goes
    // here, or the code before it runs on into it; the pass of the
    // reachability walk that last went past it.
    uint8_t reached;
    uint8_t reach_pass;
    uintptr_t value;  // executable view
    TCGLabelUse *branches;
    TCGRelocation *relocs;
    TCGBranchLabel *next;
    // A label that one forward conditional branch alone reaches, behind an
    // unconditional transfer: the branch may leave the globals memory lacks
    // where they are, and the label's code stores them first (see
    // la_branch_keep). SYNC_WALK: the liveness walk that met the label so
    // placed; SYNC_KEPT: the branch left them (set by the walk at the
    // branch); SYNC/NSYNC: what the register allocator found at the branch
    // (NSYNC negative until it got there).
    uint16_t sync_walk;
    uint8_t sync_kept;
    int16_t nsync;
    struct AccessSync *sync;
    // A label that one conditional branch above it alone reaches over
    // straight code (tcg_join_prepare, tcg_label_regs): the globals keep
    // their registers across it. JOIN_STATE/JOIN_PREF: the liveness state
    // and preference of each global in use (s->used_globals) at the label;
    // JOIN_LOC/JOIN_DIRTY: where the register allocator had each one at the
    // branch (a register, or -1 for memory) and whether memory lacked it.
    uint8_t join;
    uint8_t *join_state;
    uint32_t *join_pref;  // register sets
    int8_t *join_loc;
    uint8_t *join_dirty;
};

// Helper call descriptors.
enum {
    CALL_NO_READ_GLOBALS = 0x1,
    CALL_NO_WRITE_GLOBALS = 0x2,
    CALL_NO_SIDE_EFFECTS = 0x4,
    CALL_NO_RETURN = 0x8,
};

enum {
    dh_typecode_void = 0,
    dh_typecode_i32 = 2,
    dh_typecode_s32 = 3,
    dh_typecode_i64 = 4,
    dh_typecode_s64 = 5,
    dh_typecode_ptr = 6,
    dh_typecode_i128 = 7,
};

#define dh_typemask(code, n) ((uint32_t)(code) << ((n) * 3))

enum : uint8_t {
    ARG_NORMAL = 0,
    ARG_BY_REF = 5,
    ARG_BY_REF_N = 6,
};

enum : uint8_t {
    RET_NORMAL = 0,
    RET_BY_VEC = 2,
};

struct CallArgLocation {
    uint8_t kind;
    uint8_t arg_slot;
    uint8_t ref_slot;
    uint8_t arg_idx : 4;
    uint8_t tmp_subindex : 2;
};

#define MAX_CALL_IARGS 14

struct TCGHelperDescriptor {
    void *func;
    const char *name;
    uintptr_t init;
    uint32_t typemask;
    uint8_t flags;
    uint8_t nr_in;
    uint8_t nr_out;
    uint8_t out_kind;
    CallArgLocation in[MAX_CALL_IARGS];
};

// Per-translation pool.
struct TCGPool {
    TCGPool *next;
    size_t size;
    alignas(8) uint8_t data[];
};

#define TCG_MAX_TEMPS 512
#define TCG_MAX_INSNS 512
#define TCG_TARGET_NB_REGS 32
#define TCG_POOL_CHUNK_SIZE 32768
#define TCG_CONST_SLOTS 1024  // a power of two above TCG_MAX_TEMPS

typedef uint32_t TCGRegSet;

struct GuestAccessStub;
struct PoolEntry;

// A global of a loop's pass whose last write there only the pass's ways
// out need (tcg_loop_sink): its value there is a constant VAL, a copy of
// kept global X, or X minus or plus Y (or the constant VAL when Y is null).
enum LoopSinkKind : uint8_t { LOOP_SINK_CONST, LOOP_SINK_COPY, LOOP_SINK_SUB, LOOP_SINK_ADD };
struct LoopSink {
    TCGValue *g;
    LoopSinkKind kind;
    TCGValue *x, *y;
    int64_t val;
};
// The same with the host registers of X and Y where a slow path stores it
// (B -1: the constant VAL).
struct LoopSinkStore {
    LoopSinkKind kind;
    uint8_t type;
    int8_t a, b;
    int8_t base;
    intptr_t ofs;
    int64_t val;
};

struct TCGThreadContext {
    // 1. pool
    uint8_t *pool_cur, *pool_end;
    TCGPool *pool_first, *pool_current, *pool_first_large;
    // 2. counters
    int nb_labels;
    int nb_globals;
    int nb_temps;
    int nb_indirects;
    int nb_ops;
    // Guest load and store ops emitted since tcg_func_start (ops are only
    // removed after that, so this bounds the number left).
    int nb_guest_accesses;
    // 3.
    TCGType addr_type;
    uint32_t guest_mo;
    // 4.
    TCGRegSet reserved_regs;
    // 5. frame
    intptr_t current_frame_offset;
    intptr_t frame_start;
    intptr_t frame_end;
    TCGValue *frame_temp;
    // 6.
    TranslatedBlock *gen_tb;
    // Guest registers kept in host registers across chained jumps
    // (tcg_chain_regs, tcg-chainregs.c.inc): whether this block takes
    // part, and those of them it wants at its warm entry (bit n for
    // kChainRegs[n]); with tcg_chain_writeback: whether its chained jumps
    // leave them unstored, those the warm entry takes unstored, and the
    // ones unstored at the dispatching jump being emitted.
    struct {
        bool on;
        uint8_t want;
        bool wb;
        uint8_t accept;
        uint8_t probe_dirty;
    } chain;
    uint8_t *code_buf;  // writable view
    uint8_t *code_ptr;  // writable view
    // 7. code region (writable view)
    uint8_t *code_gen_buffer;
    size_t code_gen_buffer_size;
    uint8_t *code_gen_ptr;
    uint8_t *data_gen_ptr;
    uint8_t *code_gen_highwater;
    // 8.
    CPUState *cpu;
    // 9.
    GuestAccessStub *ldst_labels;
    PoolEntry *pool_labels;
    TCGBranchLabel *exitreq_label;
    // 10.
    bool carry_live;
    // Guest accesses that reuse the TLB lookup of an earlier one on the
    // same page (tcg-samepage.c.inc): one hint per access op, in op order,
    // and the frame slots holding the page and host addend.
    struct SamePageHint *samepage_hints;
    int samepage_nhints, samepage_next;
    uint8_t ldst_hint;
    // The reusing access's address less its saver's (tcg_same_page_offset).
    int16_t ldst_hint_delta;
    // The access is off the stack pointer with no earlier lookup to reuse
    // (tcg_stack_entry).
    bool ldst_stack;
    int8_t ldst_reg;  // the general register of tcg_reg_entry, -1 none
    bool ldst_reg_aligned;  // its offset from it a multiple of the size
    int8_t ldst_loop;  // the word of tcg_loop_entry, -1 none
    // The host register that holds each loop word from the loop's head on
    // (tcg_loop_entry_reg, -1 none), the words so held (register, offset
    // in the state, whether a store of the pass takes its entry through
    // it: samepage_entry_reg), and the registers this block reserves so.
    int8_t loop_entry_reg[8];
    struct {
        int8_t reg;
        bool reuse;
        intptr_t ofs;
    } loop_entry_regs[2];
    uint8_t loop_entry_nregs;
    uint32_t loop_entry_reserved;
    // The access is the load of an indirect jump's table word (a memory
    // operand with a base and an index register), which keeps its entry in
    // the base register's word of tcg_reg_entry (tcg_jump_table_entry).
    bool ldst_jump_table;
    // Such loads in the block being translated (the table's word, and the
    // load of the byte or word that indexes it), and the numbers of their
    // base registers, as the front end marks them.
    const TCGOpRecord *jump_table_op[2];
    int8_t jump_table_reg[2];
    uint8_t jump_table_ops;
    // The globals the access being emitted leaves out of memory, for its
    // slow-path stub to store (gathered by the register allocator).
    struct AccessSync *access_sync;
    int access_nsync;
    // The loop's sunk globals the next guest access's slow path stores
    // (tcg_loop_sink), as the stub's sync list is gathered.
    const struct LoopSinkStore *access_sink;
    int access_nsink;
    // Bumped by each liveness walk (TCGBranchLabel::sync_walk).
    uint16_t la_walk_stamp;
    // During emission: the value the op just emitted left zero-extended
    // from 32 bits for the extension right after it.
    TCGValue *zero_extended;
    // During emission: the general register whose value the host's ZF and
    // SF describe, at 64 bits or 32, because the ALU op that computed it is
    // the last code emitted (but for moves and stores, which keep the
    // flags, and with no label placed since); `end` is where that code
    // ends (nullptr: none). `logic`: the op was AND, OR or XOR, whose
    // flags are those of a TEST of the register with itself.
    // `sub_a`, `sub_b`: the op was a SUB of the register `sub_b` from a copy
    // of the register `sub_a`, both unchanged since, so the flags are those
    // of comparing the two (-1: not known). `mov_end`: where the last move
    // between general registers ends, from `mov_src` into `mov_dst`, at 64
    // bits or 32.
    struct {
        uint8_t *end;
        int8_t reg;
        bool w64;
        bool logic;
        int8_t sub_a, sub_b;  // sub_b kSubImm: the constant sub_imm
        int64_t sub_imm;
        int8_t mov_dst, mov_src;
        bool mov_w64;
        uint8_t *mov_end;
    } flags_src;
    // During emission: the code from `start` to `shift_end` is a left
    // shift by 1 to 3 of the register `src` into `dst` alone, which the
    // next op may fold into the LEA of an add (see INDEX_op_add); from
    // there to `end` (nullptr: none) only loads of other registers from
    // the state follow. `dies`: that add is the last reader of the shifted
    // value.
    struct {
        uint8_t *start, *shift_end, *end;
        int8_t dst, src;
        uint8_t n;
        bool w64;
        bool dies;
    } scaled;
    // During emission: the code from `start` to `end` (nullptr: none) is
    // one 64-bit LEA of `dst` from `src` plus `ofs`, made for the guest
    // access right after it, whose address it is (tcg_reuse_disp); the
    // access may take it back and add the constant in its own operand.
    struct {
        uint8_t *start, *end;
        int8_t dst, src;
        int32_t ofs;
    } addr_lea;
    // The access op being emitted takes its address from the add op just
    // before it, and reads it last (tcg_reuse_disp).
    bool ldst_addr_after_add;
    // During emission: the host unit is known to run in the guest's mode
    // with the pending byte set (see tcg_host_fp_pending_ofs), because a
    // bare host operation set it up and only code that neither calls out
    // nor joins from elsewhere has been emitted since.
    bool host_fp_held;
    // During emission: vector stores into the CPU state that wait for the
    // later store of the same bytes (tcg-vecwait.c.inc): the value, its
    // offset in the state and its type; each guest access's slow path
    // stores them, and any other way out or reader stores them first.
    struct {
        TCGValue *ts;
        intptr_t ofs;
        uint8_t type;
    } vec_wait[4];
    int vec_wait_n;
    // A block whose pass jumps back to its start (s->loop) and stores a
    // vector register of the state last in the pass, which the next pass
    // overwrites before anything reads it (tcg_loop_vec_prepare): the
    // value stays in host register `reg` across the jump back. `store` is
    // that last store, `val` its value, `head_val` the value's slot from
    // the head on (the last pass's, waiting for the first store of the
    // bytes, or a way out, as vec_wait above); at the branch the allocator
    // records where `val` is (`src_reg`, -2 memory) and whether memory
    // lacks it (`src_dirty`). `n` 0: none.
    struct {
        int n;
        intptr_t ofs;
        uint8_t type;
        int8_t reg;
        int8_t src_reg;
        bool src_dirty;
        const TCGOpRecord *store;
        TCGValue *val;
        TCGValue *head_val;
        // A vector register of the state that the pass only reads, as the
        // operands of host floating-point operations (tcg_loop_vec_invariant):
        // loaded once at the head into `inv_reg`, the pass's loads of it
        // gone and its reads reading `inv_val` (`inv_n` 0: none).
        int inv_n;
        intptr_t inv_ofs;
        uint8_t inv_type;
        int8_t inv_reg;
        int8_t inv_src;
        TCGValue *inv_val;
    } loop_vec;
    // During emission: the load of a vector from the state the last code
    // emitted is (its start, end, register and offset), and whether the op
    // being emitted may take that load as its memory operand instead
    // (tcg_vec_ld_fold).
    struct {
        uint8_t *start, *end;
        int reg;
        intptr_t ofs;
    } vec_ld;
    bool vec_ld_fold;
    // During emission: the 16-byte guest load the last code emitted is
    // (its start, end, register, host address and slow path), and whether
    // the op being emitted may take it as its memory operand instead
    // (tcg_vec_gld_fold).
    struct {
        uint8_t *start, *end;
        int reg, base, index;
        intptr_t ofs;
        struct GuestAccessStub *stub;
    } vec_gld;
    bool vec_gld_fold;
    uint8_t samepage_nslots;
    intptr_t samepage_slot_ofs[4];
    // The slots whose saver also keeps its TLB entry's address (for the
    // stores that reuse it: SAMEPAGE_ENTRY), one bit each, and where.
    uint8_t samepage_entry_mask;
    intptr_t samepage_entry_ofs[4];
    // A slot whose saver's entry is a loop word held in a host register:
    // that register, not the frame (-1: the frame).
    int8_t samepage_entry_reg[4];
    // A store takes the entry without comparing its own page: a victim
    // swap in a stub resets the kept entries too.
    bool samepage_entry_reset_on_swap;
    // Slots whose one loading user comes right after the saver, nothing
    // between that may write RCX or RDX (tcg_same_page_regs): the saver
    // leaves its page less its address in RDX and its addend in RCX for it
    // instead of the frame, the two reserved until that user; and the one
    // whose saver did so now (its bit, 0 none).
    uint8_t samepage_regs_mask;
    uint8_t samepage_regs_live;
    const struct TCGOpRecord *samepage_regs_user[4];
    // The access about to be emitted leaves RCX and RDX alone after its
    // lookup (its value lands elsewhere).
    bool ldst_regs_ok;
    // Slots whose saver takes a kept entry (the stack's or a register's)
    // and whose stores compare their own page with it: they read the kept
    // word in the state instead of the frame (samepage_env_ofs); those
    // whose saver did so.
    uint8_t samepage_env_mask;
    uint8_t samepage_env_live;
    intptr_t samepage_env_ofs[4];
    // A load of a loop's pass whose entry a later store of its bytes takes
    // through a loop word's register (tcg_loop_store_keep), while no op
    // since could have written RCX or RDX: the load's stub (nullptr: none),
    // the slot, and whether the block reserved the two for it.
    struct {
        struct GuestAccessStub *stub;
        int8_t slot;
        bool reserved;
    } store_keep;
    // The guarded entry the back end appends to the block being generated
    // (accel/tcg/xpage.cpp fills this in after the front end ran; `on`
    // false: none).
    struct {
        bool on;
        bool pc_relative;  // the page from the PC in the state, else `vaddr`'s
        uint8_t mmu_idx;  // the code TLB's index
        intptr_t pc_ofs;  // the PC's offset in the state
        uint64_t vaddr;  // the block's first byte (a block with constant addresses)
        uintptr_t host_page;  // the host page the block was translated from
        // The offset of the code pages' entries (cputlb.h, SoftTlbCode) from
        // the state, which the entry reads instead of the soft TLB's (0:
        // the soft TLB's); their index mask, as a byte offset.
        intptr_t code_ofs;
        uint32_t code_index_mask;
        // A block whose last instruction crosses into the next page: the
        // host page of that page (0: the block lies on one page), tested too,
        // and the PC field's value at the block's start, which its entry
        // for jumps from its first page writes before a lookup (those jumps
        // leave it unwritten in a block with constant addresses).
        uintptr_t host_page2;
        uint64_t pc_value;
    } xpage;
    // The exit check's branch displacement, patched to the exit after the
    // block's code (nullptr: the block has none).
    uint8_t *exit_check_jump;
    // A block whose side exit jumps back to its own start (see
    // tcg_loop_prepare in tcg-regalloc.c.inc): `label` the side exit's
    // label (nullptr: none), `head_after` the branch of the block-entry
    // check after which each pass starts, `exit_ofs` the word that check
    // reads. The pass picks the globals `g` held in the host registers
    // `reg` from the loop's head to its jump back; at the branch the
    // allocator records where each one is (`src_reg`, -1 a constant
    // `src_val`, -2 memory) and whether memory lacks it (`src_dirty`);
    // `head` is the head's code (writable view). `die_op`/`die_g`
    // (tcg_loop_dead): the guest accesses (or the entry check's branch,
    // for the head) after which nothing needs the value kept global
    // `die_g` has there, up to a write of it.
    struct {
        TCGBranchLabel *label;
        TCGOpRecord *head_after;
        intptr_t exit_ofs;
        int n;
        TCGValue *g[8];
        int8_t reg[8];
        int8_t src_reg[8];
        bool src_dirty[8];
        int64_t src_val[8];
        uint8_t *head;
        int ndie;
        const TCGOpRecord *die_op[16];
        uint8_t die_g[16];
        // The globals the pass writes, a bit each (tcg_loop_labels: those
        // it only reads keep memory's value and are never stored).
        uint8_t written;
        // The pass has branches of its own (tcg_loop_labels): it leaves
        // early often, and its accesses make the full lookup.
        bool inner;
        // Globals whose last value of the pass only its ways out read
        // (tcg_loop_sink in tcg-loopsink.c.inc): `sink_n` of them, not
        // kept, each worked out where the pass leaves; `sink_reg` the host
        // register that is 0 in the first pass and 1 in a later one,
        // `sink_live` from the head to the branch.
        int sink_n;
        LoopSink sink[4];
        int8_t sink_reg;
        bool sink_live;
        uint32_t sink_reserved;
        // The jump back made right after the loop's branch
        // (tcg_loop_back_inline): the displacement of its jump to the
        // side exit's code, patched at the label (nullptr: the jump back
        // is made at the label).
        uint8_t *back_out;
        // The front end's word that the pass is a scan's, which runs many
        // passes an entry (a far branch over the rarely run code followed):
        // with side exits alone, its accesses keep their TLB entries and
        // the globals it writes first stay in registers, as in a straight
        // pass (tcg_loop_scans).
        bool scan;
    } loop;
    // A label set after straight code and branched to by one op: the
    // translation may hold a label the globals keep their registers across
    // (tcg_join_prepare looks only then).
    bool join_candidates;
    // 11.
    // Constants of the current translation by type and value: open
    // addressing over slot indices, an entry valid while its stamp equals
    // const_stamp (bumped per translation, so nothing is cleared per block).
    uint32_t const_stamp;
    struct {
        uint32_t stamp;
        uint32_t idx;
    } const_slots[TCG_CONST_SLOTS];
    // 12.
    uint64_t free_temps[TCG_TYPE_COUNT][TCG_MAX_TEMPS / 64];
    // Bit 8 * type + word: that word of free_temps may have a bit set.
    uint64_t free_temps_words;
    // 13.
    TCGValue temps[TCG_MAX_TEMPS];
    // 14.
    TCGOpRecord *ops_head, *ops_tail;
    TCGOpRecord *free_ops_head, *free_ops_tail;
    TCGBranchLabel *labels;
    // 15.
    TCGOpRecord *emit_before_op;
    // 16.
    TCGValue *reg_to_temp[TCG_TARGET_NB_REGS];
    TCGRegSet regs_in_use;  // the registers reg_to_temp names a value for
    // 17.
    uint16_t gen_insn_end_off[TCG_MAX_INSNS];
    // 18.
    uint64_t *gen_insn_data;
    // 19.
    sigjmp_buf *jmp_trans;
    // 20. Slots the ops of the translation name, globals and the rest
    // apart, gathered by liveness so that its block-end and call steps and
    // the register allocator's start touch only those.
    // A slot is in the set while its mark is at least used_first; a
    // gathering takes the marks from used_first to used_stamp (the first
    // walk one per extended basic block).
    uint16_t used_stamp;
    uint16_t used_first;
    int nb_used_globals, nb_used_locals;
    bool used_gathered;  // by liveness_pass_0, for the liveness_pass_1 after it
    bool used_tb_locals;  // with used_gathered: a translation-wide temporary is among them
    TCGValue *used_globals[TCG_MAX_TEMPS];
    TCGValue *used_locals[TCG_MAX_TEMPS];
    // The translation-wide temporaries among used_locals (the only locals
    // a conditional branch changes).
    int nb_used_tb;
    TCGValue *used_tb[TCG_MAX_TEMPS];
    // 21. Liveness's walk backwards, from the first sync and the first
    // call-clobbering op on (-1 before): the used globals that may have
    // lost their memory state since the last sync, each once, and the
    // slots made live since the last call (some perhaps dead again or
    // twice), so that a sync or a call looks at these instead of every
    // slot in use.
    int la_nb_unsynced, la_nb_live;
    TCGValue *la_unsynced[TCG_MAX_TEMPS];
    TCGValue *la_live[2 * TCG_MAX_TEMPS];
    // 22. The optimizer's knowledge of each slot, at the slot's index and
    // kept from one translation to the next (a slot's state_ptr points to
    // its own record or is null), so that a translation neither allocates
    // records nor clears the globals' pointers; what an earlier
    // translation knew is stale by its block count (opt_ebb, the last one
    // given out in this context).
    void *opt_info;
    uint32_t opt_ebb;
};

// constinit: no dynamic initialiser, so other units read it straight from
// the thread block instead of through a thread-local wrapper call.
extern thread_local constinit TCGThreadContext *tcg_ctx;
extern TCGThreadContext tcg_init_ctx;
extern TCGValuePtr tcg_env;

// Code buffer: the read-write view and the read-execute view of one memfd.
// Code is written through the first and runs from the second; this is the
// one place the distance between them is kept.
extern intptr_t tcg_splitwx_diff;

static inline const void *tcg_splitwx_to_rx(void *rw)
{
    return rw ? (const uint8_t *)rw + tcg_splitwx_diff : nullptr;
}
static inline void *tcg_splitwx_to_rw(const void *rx)
{
    return rx ? (uint8_t *)rx - tcg_splitwx_diff : nullptr;
}

// Handles and slots.
static inline TCGValue *tcgv_i32_temp(TCGValueI32 v)
{
    return (TCGValue *)((uint8_t *)tcg_ctx + (uintptr_t)v);
}
static inline TCGValue *tcgv_i64_temp(TCGValueI64 v)
{
    return (TCGValue *)((uint8_t *)tcg_ctx + (uintptr_t)v);
}
static inline TCGValue *tcgv_i128_temp(TCGValueI128 v)
{
    return (TCGValue *)((uint8_t *)tcg_ctx + (uintptr_t)v);
}
static inline TCGValue *tcgv_ptr_temp(TCGValuePtr v)
{
    return (TCGValue *)((uint8_t *)tcg_ctx + (uintptr_t)v);
}
static inline TCGValue *tcgv_vec_temp(TCGValueVec v)
{
    return (TCGValue *)((uint8_t *)tcg_ctx + (uintptr_t)v);
}
static inline uintptr_t temp_handle(TCGValue *t)
{
    return (uintptr_t)((uint8_t *)t - (uint8_t *)tcg_ctx);
}
static inline TCGValueI32 temp_tcgv_i32(TCGValue *t) { return (TCGValueI32)temp_handle(t); }
static inline TCGValueI64 temp_tcgv_i64(TCGValue *t) { return (TCGValueI64)temp_handle(t); }
static inline TCGValueI128 temp_tcgv_i128(TCGValue *t) { return (TCGValueI128)temp_handle(t); }
static inline TCGValuePtr temp_tcgv_ptr(TCGValue *t) { return (TCGValuePtr)temp_handle(t); }
static inline TCGValueVec temp_tcgv_vec(TCGValue *t) { return (TCGValueVec)temp_handle(t); }
static inline size_t temp_idx(TCGValue *t)
{
    return (size_t)(t - tcg_ctx->temps);
}
static inline TCGValue *arg_temp(uint64_t a)
{
    return (TCGValue *)(uintptr_t)a;
}
static inline uint64_t temp_arg(TCGValue *t)
{
    return (uint64_t)(uintptr_t)t;
}
static inline TCGBranchLabel *arg_label(uint64_t a)
{
    return (TCGBranchLabel *)(uintptr_t)a;
}
static inline uint64_t label_arg(TCGBranchLabel *l)
{
    return (uint64_t)(uintptr_t)l;
}
// The two halves of a 128-bit value.
static inline TCGValueI64 TCGV128_LOW(TCGValueI128 v)
{
    return (TCGValueI64)(uintptr_t)v;
}
static inline TCGValueI64 TCGV128_HIGH(TCGValueI128 v)
{
    return (TCGValueI64)((uintptr_t)v + sizeof(TCGValue));
}

// Start-up.
void tcg_init(size_t tb_size, int splitwx, unsigned max_threads);
void tcg_prologue_init(void);
void tcg_register_thread(void);
void tcg_set_frame(TCGThreadContext *s, int reg, intptr_t start, intptr_t size);
void tcg_register_jit(const void *buf, size_t size);

// Entry into generated code: (CPU state pointer, executable code address).
typedef uintptr_t (*TCGTbExecFn)(void *env, const void *tb_ptr);
extern TCGTbExecFn tcg_yavo_tb_exec;
extern const void *tcg_code_gen_epilogue;
extern const void *tb_ret_addr;
// Direct jumps to another page (accel/tcg/xpage.cpp): the helper a guarded
// entry calls when its test fails, and the lookup the shared entry for
// targets without a guarded entry calls; both take the CPU state and
// return the code to go on with. Set before tcg_prologue_init, which emits
// the shared entry (tcg_xpage_lookup_code) when the second is set.
extern const void *tcg_xpage_miss_helper;
extern const void *tcg_xpage_lookup_helper;
extern const void *tcg_xpage_lookup_code;
// The guarded entries' shared test of the jump cache, emitted by the
// prologue with the miss helper: the cache pointer's offset in the state,
// and the compile flag a block adds to the vCPU's (the key word lacks it).
extern const void *tcg_xpage_jc_code;
extern const void *tcg_xpage_miss_code;
extern intptr_t tcg_xpage_jc_env_ofs;
extern uint32_t tcg_xpage_key_drop;
// Counters a guarded entry adds to (null: none): each time it is entered,
// and each time its first test fails.
extern uint64_t *tcg_xpage_count_entries;
extern uint64_t *tcg_xpage_count_fails;

// Guest floating point run on the host unit with its status flags left in
// the host's MXCSR (the front end names where; offsets 0 when it does not):
// the byte at env + tcg_host_fp_pending_ofs is 1 while the host's flags
// hold flags of the guest's operations not yet in the 16-bit word at env +
// tcg_host_fp_flags_ofs. The flags are gathered into that word (each MXCSR
// flag bit n as tcg_host_fp_flag_map[1 << n]) before any code but the
// generated code runs on the thread: at each call out of it (through
// tcg_host_fp_gather_code, emitted by the prologue, which keeps every
// register and the flags register) and when the generated code returns or
// is left (tcg_host_fp_gather). An operation that finds the byte 0 clears
// the host's flags first, as code outside may have left some.
extern intptr_t tcg_host_fp_pending_ofs;
extern intptr_t tcg_host_fp_flags_ofs;
extern uint16_t tcg_host_fp_flag_map[64];
extern const void *tcg_host_fp_gather_code;
void tcg_host_fp_gather(void *env);

// Per translation.
void tcg_func_start(TCGThreadContext *s);
void *tcg_malloc_slow(size_t size);
// Memory from the translation's pool, freed as a whole by tcg_func_start.
static inline void *tcg_malloc(size_t size)
{
    TCGThreadContext *s = tcg_ctx;
    size = (size + 7) & ~(size_t)7;
    uint8_t *p = s->pool_cur;
    if (p && (size_t)(s->pool_end - p) >= size) {
        s->pool_cur = p + size;
        return p;
    }
    return tcg_malloc_slow(size);
}
int tcg_gen_code(TCGThreadContext *s, TranslatedBlock *tb, uint64_t pc_start);

// Value slots.
TCGValue *tcg_temp_new_internal(TCGType type, TCGTempKind kind);
void tcg_temp_free_internal(TCGValue *t);
TCGValue *tcg_constant_internal(TCGType type, int64_t val);
static inline TCGValueI32 tcg_temp_new_i32(void)
{
    return temp_tcgv_i32(tcg_temp_new_internal(TCG_TYPE_I32, KIND_TB));
}
TCGValueI32 tcg_temp_ebb_new_i32(void);
static inline TCGValueI64 tcg_temp_new_i64(void)
{
    return temp_tcgv_i64(tcg_temp_new_internal(TCG_TYPE_I64, KIND_TB));
}
TCGValueI64 tcg_temp_ebb_new_i64(void);
TCGValuePtr tcg_temp_new_ptr(void);
TCGValuePtr tcg_temp_ebb_new_ptr(void);
TCGValueI128 tcg_temp_new_i128(void);
TCGValueI128 tcg_temp_ebb_new_i128(void);
TCGValueVec tcg_temp_new_vec(TCGType type);
TCGValueVec tcg_temp_new_vec_matching(TCGValueVec match);
void tcg_temp_free_i32(TCGValueI32 v);
void tcg_temp_free_i64(TCGValueI64 v);
void tcg_temp_free_i128(TCGValueI128 v);
void tcg_temp_free_ptr(TCGValuePtr v);
void tcg_temp_free_vec(TCGValueVec v);
static inline TCGValueI32 tcg_constant_i32(int32_t val)
{
    return temp_tcgv_i32(tcg_constant_internal(TCG_TYPE_I32, val));
}
static inline TCGValueI64 tcg_constant_i64(int64_t val)
{
    return temp_tcgv_i64(tcg_constant_internal(TCG_TYPE_I64, val));
}
TCGValuePtr tcg_constant_ptr_int(intptr_t val);
TCGValueVec tcg_constant_vec(TCGType type, unsigned vece, int64_t val);
TCGValueVec tcg_constant_vec_matching(TCGValueVec match, unsigned vece, int64_t val);
TCGValueI32 tcg_global_mem_new_i32(TCGValuePtr base, intptr_t offset, const char *name);
TCGValueI64 tcg_global_mem_new_i64(TCGValuePtr base, intptr_t offset, const char *name);
TCGValuePtr tcg_global_mem_new_ptr(TCGValuePtr base, intptr_t offset, const char *name);

uint64_t dup_const(unsigned vece, uint64_t c);

// Ops.
TCGOpRecord *tcg_op_alloc(TCGOpcode opc, unsigned nargs);
// Appends an op of NARGS argument words at the end of the stream (or before
// the context's insertion point). The usual case is inline: a fresh record
// while the pool's chunk has room and no removed op waits for reuse; the
// header (code, capacity, the two parameters and the life bits) is one store.
TCGOpRecord *tcg_emit_op_general(TCGOpcode opc, unsigned nargs);
static inline TCGOpRecord *tcg_emit_op(TCGOpcode opc, unsigned nargs)
{
    static_assert(offsetof(TCGOpRecord, nargs) == 1 && offsetof(TCGOpRecord, param2) == 3 &&
                  offsetof(TCGOpRecord, life) == 4 && offsetof(TCGOpRecord, next) == 8,
                  "op header layout");
    TCGThreadContext *s = tcg_ctx;
    unsigned cap = nargs < 4 ? 4 : nargs;
    size_t size = sizeof(TCGOpRecord) + cap * sizeof(uint64_t);
    uint8_t *p = s->pool_cur;
    if (((uintptr_t)s->free_ops_head | (uintptr_t)s->emit_before_op) != 0 ||
        (size_t)(s->pool_end - p) < size) {
        return tcg_emit_op_general(opc, nargs);
    }
    s->pool_cur = p + size;
    TCGOpRecord *op = (TCGOpRecord *)p;
    uint64_t header = (uint64_t)opc | (uint64_t)cap << 8;
    __builtin_memcpy(op, &header, sizeof(header));
    TCGOpRecord *tail = s->ops_tail;
    op->next = nullptr;
    op->prev = tail;
    op->output_pref[0] = op->output_pref[1] = 0;
    if (tail) {
        tail->next = op;
    } else {
        s->ops_head = op;
    }
    s->ops_tail = op;
    s->nb_ops++;
    return op;
}
TCGOpRecord *tcg_op_insert_before(TCGThreadContext *s, TCGOpRecord *op, TCGOpcode opc,
                                  TCGType type, unsigned nargs);
TCGOpRecord *tcg_op_insert_after(TCGThreadContext *s, TCGOpRecord *op, TCGOpcode opc,
                                 TCGType type, unsigned nargs);
void tcg_op_remove(TCGThreadContext *s, TCGOpRecord *op);
void tcg_remove_ops_after(TCGOpRecord *op);
TCGBranchLabel *gen_new_label(void);

bool tcg_op_supported(TCGOpcode op, TCGType type, unsigned flags);
bool tcg_op_deposit_valid(TCGType type, unsigned ofs, unsigned len);
bool tcg_op_imm_match(TCGOpcode op, TCGType type, int64_t val);

// Helper calls.
void init_call_layout(TCGHelperDescriptor *info);
// The helper descriptor of a call op.
static inline const TCGHelperDescriptor *tcg_call_info(const TCGOpRecord *op)
{
    return (const TCGHelperDescriptor *)(uintptr_t)op->args[op->param1 + op->param2 + 1];
}
void tcg_gen_callN(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue **args);

// Analysis passes.
void tcg_optimize(TCGThreadContext *s);
// A range of the CPU state whose values live only within one guest
// instruction (a memory operand on its way to the operation): the
// optimizer drops stores into it that nothing reads before the next
// instruction starts or the translation is left. Zero LEN: none.
void tcg_set_insn_scratch(intptr_t ofs, intptr_t len);
// An op that reads one value through two slots holding it (a register
// added to itself after a copy) reads the first slot twice, so the copy
// can go (ORVIK_TCG_SAME_INPUT=0: off).
extern bool tcg_opt_same_input;
// A deposit into a value with no bits outside the field is the field's
// value itself, masked and shifted (ORVIK_TCG_DEPOSIT_ZERO=0: off).
extern bool tcg_opt_deposit_zero;
// A branch on a low field of 8, 16 or 32 bits being zero tests the field
// in the value it was extracted from (ORVIK_TCG_EXTRACT_TEST=0: off).
extern bool tcg_opt_extract_test;
// A branch comparing the inputs of a subtraction just made tests the
// difference against zero where that keeps the result
// (ORVIK_TCG_SUB_TEST=0: off).
extern bool tcg_opt_sub_test;
// A read of a value several temporaries of one kind hold takes the one
// that got it first, so the later copies' moves can go
// (ORVIK_TCG_OLDEST_COPY=0: off).
extern bool tcg_opt_oldest_copy;
// The same among globals reached directly: `mov cc_dst, r13` leaves cc_dst
// only stored, from r13's register (ORVIK_TCG_OLDEST_GLOBAL=0: off).
extern bool tcg_opt_oldest_global;
// An arithmetic shift right by a constant below 32 of a value sign-extended
// from 32 bits, whose result only a zero extension reads, runs in the
// host's 32-bit form and the sign extension becomes a move
// (ORVIK_TCG_NARROW_SAR=0: off).
extern bool tcg_narrow_sar;
// A branch or conditional move comparing with zero the result of the ALU
// op emitted just before it takes the flags that op left, without a TEST
// (ORVIK_TCG_FLAGS_REUSE=0: off).
extern bool tcg_flags_reuse;
// A branch or conditional move comparing two registers right after the SUB
// of the one from a copy of the other takes that SUB's flags, every
// condition, without a CMP (ORVIK_TCG_SUB_FLAGS=0: off).
extern bool tcg_sub_flags;
// The same for a comparison of a register with a constant right after the
// constant's negation was added to the register or to a copy made just
// before it (the x86 front end's CMP with an immediate): the add becomes a
// SUB of the constant and the comparison takes its flags
// (ORVIK_TCG_SUB_IMM_FLAGS=0: off).
extern bool tcg_sub_imm_flags;
// An add whose result replaces a register shifted left by 1 to 3 just
// before it is one LEA of the other addend and the register before the
// shift, scaled (ORVIK_TCG_SCALED_LEA=0: off).
extern bool tcg_scaled_lea;
// A constant added to a global held in memory only, stored back and read no
// more in a register (the PC of a block's exit), is one add to its slot
// (ORVIK_TCG_ADD_MEM=0: a load, the add and a store).
extern bool tcg_add_mem;
// A word loaded only for the conditional branch or the indirect jump right
// after it is compared or jumped through in memory (ORVIK_TCG_LOAD_FOLD=0:
// a load into a register first).
extern bool tcg_load_fold;
// A bare host floating-point operation after another in straight-line code
// takes the host unit's mode as set up (a guest access whose helper ran
// sets it up again before it goes back) instead of testing the pending
// byte (ORVIK_TCG_HOST_FP_HELD=0: off).
extern bool tcg_host_fp_held;
// A block whose side exit jumps back to its own start keeps the globals
// its pass reads and writes in host registers from one pass to the next,
// with the exit check and a test of the block's validity at the jump back
// (ORVIK_TCG_LOOP_REGS=0: off; each pass starts the block again).
extern bool tcg_loop_regs;
// That loop form also takes a pass with short forward branches to labels
// the globals keep their registers across (tcg_label_regs) and side exits,
// and a block whose last branch, the two-way end, is the one that goes
// back to its start (ORVIK_TCG_LOOP_LABELS=0: only a side exit with
// straight code before it).
extern bool tcg_loop_labels;
// A pass the front end names a scan's (loop.scan) whose branches are side
// exits alone is kept as straight code is: its guest accesses keep their
// TLB entries from pass to pass and the globals it writes before reading
// stay in registers (ORVIK_TCG_LOOP_SCANS=0: as any pass with branches).
extern bool tcg_loop_scans;
// A vector store into the CPU state that a later store of the same bytes
// overwrites, with only guest accesses and host-unit arithmetic between
// them, is left out of the fast path: the accesses' slow paths store the
// value before their helpers run, and anything else that could see the
// state stores it first (ORVIK_TCG_XMM_STORE_WAIT=0: it is stored where it
// stands).
extern bool tcg_vec_store_wait;
// A block's pass that jumps back to it (tcg_loop_regs) and stores a vector
// register of the state last, which the next pass writes whole before
// anything reads it, keeps that value in a host register across the jump
// back: the next pass's slow paths and ways out store it until its first
// store of the register, and the way out of the loop stores it
// (ORVIK_TCG_LOOP_XMM=0: it is stored at the end of each pass).
extern bool tcg_loop_vec_carry;
// Such a pass's loads of a vector register of the state that nothing in the
// pass writes, read only by host floating-point operations, are one load
// at the loop's head into a host register (ORVIK_TCG_LOOP_XMM_READ=0: a
// load each pass).
extern bool tcg_loop_vec_invariant;
// A block's pass that jumps back to it (tcg_loop_regs) and keeps the host
// unit's mode throughout (bare host floating-point operations, no code
// that changes the mode) sets the mode up once before its first pass, and
// its operations test no pending byte (ORVIK_TCG_LOOP_FP_HOLD=0: the first
// one of each pass tests it).
extern bool tcg_loop_fp_hold;
// A vector loaded from the state only for the second operand of the bare
// host floating-point operation right after it is that operation's memory
// operand (ORVIK_TCG_VEC_LOAD_FOLD=0: a load into a register first).
extern bool tcg_vec_ld_fold;
// A 16-byte guest load with no atomicity asked for, of the second operand
// of the bare host floating-point operation right after it (its value
// dying there), is that operation's memory operand; the slow path makes
// the operation on the loaded register (ORVIK_TCG_XMM_ACCESS_FOLD=0: a
// load into a register first).
extern bool tcg_vec_gld_fold;
// The flag of such a store (its op's element-size byte, unused by stores).
constexpr uint8_t TCG_ST_VEC_WAITS = 0x80;
// Within such a pass, a kept global that the pass overwrites gives its
// register up after the last guest access that needs its old value, so
// that the value written can take it (ORVIK_TCG_LOOP_DEAD=0: off; the
// value written goes elsewhere and is moved back at the jump back).
extern bool tcg_loop_dead;
// A loop's globals that only its ways out read as the pass leaves them (the
// lazy flags of the compare before its jump back) are worked out there and
// in the accesses' slow paths of the next pass, not at every pass
// (ORVIK_TCG_LOOP_SINK=0: each pass writes them).
extern bool tcg_loop_sink;
// A loop's head, where its jump back lands, starts a 16-byte block of the
// code (ORVIK_TCG_LOOP_ALIGN=0: where the code before it ends).
extern bool tcg_loop_align;
// The same right after a side exit's branch in the pass, which the
// exit's code stores the old value from (ORVIK_TCG_LOOP_EXIT_DEAD=0: no
// value dies across a branch).
extern bool tcg_loop_exit_dead;
// The jump back's validity test branches to the loop's head when the block
// is still valid (ORVIK_TCG_LOOP_SHORT_BACK=0: it branches out when not,
// and a jump goes to the head).
extern bool tcg_loop_short_back;
// The jump back is made right after the loop's branch, which is reversed
// to branch over it on the way on; its way out jumps to the side exit's
// code (ORVIK_TCG_LOOP_BACK_INLINE=0: the branch goes to the side exit's
// label, where the jump back is made after the block's other exits).
extern bool tcg_loop_back_inline;
// The jump back tests the exit request alone, and dropping such a block
// kicks every vCPU (TranslatedBlock::loop_exit_only;
// ORVIK_TCG_LOOP_ONE_TEST=0: it tests the block's CF_INVALID too).
extern bool tcg_loop_one_test;
// A guest store of a constant takes it as the host store's immediate
// (ORVIK_TCG_STORE_IMM=0: the constant is moved into a register first).
extern bool tcg_store_imm;
// A dispatching jump's slot (translator_dispatch_chain) is a compare and a
// patched JE to the slot's target (ORVIK_TCG_DISPATCH_CHAIN_JCC=0: the
// compare, a branch past, and a jump through the slot's target word).
extern bool tcg_dispatch_chain_jcc;
// With it, a slot compares the jump's target with its PC as an immediate
// in the code (written when the slot is claimed) rather than with the
// block record's word, where the block's page lies within a sign-extended
// 32-bit immediate's reach (ORVIK_TCG_DISPATCH_IMM=0: the record's word).
extern bool tcg_dispatch_chain_imm;
// A chained jump to a block at a higher PC lands past its test of the
// exit request; one to a PC no higher tests it (ORVIK_TCG_FORWARD_ENTRY=0:
// every chained jump tests).
extern bool tcg_forward_entry;
// Of a slot with that immediate (TranslatedBlock::chain_pc_imm): writes
// PC into it (once, from the slot's claim); whether it holds PC.
void tb_set_chain_pc_imm(const TranslatedBlock *tb, int n, uint64_t pc);
bool tb_chain_pc_imm_is(const TranslatedBlock *tb, int n, uint64_t pc);
// In the last argument of INDEX_op_jmp_probe: only the compares with the
// jump slots' targets (bits 8-15, TCG_JMP_PROBE_SLOTS_SHIFT), then the PC stored (at the offset in the
// high half) and the code after the op, with no probe of the cache.
constexpr uint64_t TCG_JMP_PROBE_CHAIN_ONLY = 1u << 5;
constexpr int TCG_JMP_PROBE_SLOTS_SHIFT = 8;
// The block-entry check (the exit request word compared with 0, the exit
// when it is negative) is one op instead of a load, a branch, a label and
// an exit, with the same host code (ORVIK_TCG_ENTRY_CHECK_OP=0: the four).
extern bool tcg_entry_check_op;
// A direct jump's exit (the chained jump, the PC's constant on the way out
// and the exit) is one op, with the same host code (ORVIK_TCG_GOTO_TB_PC=0:
// three ops; an exit whose PC the block set, two ops).
extern bool tcg_goto_tb_pc_op;
// Eight of the guest's general registers stay in host registers of their
// own across a chained direct jump: the jump leaves them there (memory
// holding them too) and lands past the loads at the target's start
// (TranslatedBlock::chain_regs_entry; ORVIK_TCG_CHAIN_REGS=0: every block
// loads the registers it reads; see tcg/tcg-chainregs.c.inc).
extern bool tcg_chain_regs;
// With tcg_chain_regs: a chained jump leaves those registers in their host
// registers without storing them; they are stored only where memory must
// hold them (helpers, a guest access's slow path, exits to the loop, a
// jump that cannot land where the registers are taken as they are)
// (ORVIK_TCG_CHAIN_WRITEBACK=1; see tcg/tcg-chainregs.c.inc).
extern bool tcg_chain_writeback;
// A block that ends in a dispatching jump through a table (an
// interpreter's handler) takes part in that write-back whatever the two
// switches above say, so that handlers pass the registers from one to the
// next while code that runs once pays nothing (ORVIK_TCG_CHAIN_HANDLERS=0:
// only as those two say).
extern bool tcg_chain_handlers;
// A label that one conditional branch above it alone reaches over straight
// code (a short forward branch of the guest's) keeps the globals in the
// host registers the branch left them in: the way that went on moves,
// stores and loads them to match before the label (ORVIK_TCG_LABEL_REGS=0:
// off; every global is stored at the branch and loaded after the label).
extern bool tcg_label_regs;
// A 32-bit add, sub, and, or or xor whose result only a zero extension
// reads (a 32-bit guest operation written back to a register) is one op
// of the _z32 kind into the register (ORVIK_TCG_Z32_OP=0: the 64-bit op
// into a temporary and the extension).
extern bool tcg_z32_op;
// A 32-bit rotate by a constant of a register written back is one op of
// the _z32 kind, which drops the copy of the low half before the rotate
// (ORVIK_TCG_Z32_ROTATE=0: the extraction of the low half, the rotate and
// the extension).
extern bool tcg_z32_rotate;
// A guest access that reuses an earlier one's lookup, whose address is a
// register plus a constant made just before it and read by it alone, takes
// the constant as the displacement of its host access instead of the
// address's LEA; its slow path makes the address (ORVIK_TCG_REUSE_DISP=0:
// the LEA stays).
extern bool tcg_reuse_disp;
// The same for the first access off a kept TLB entry whose compare needs
// the address only in RDX (ORVIK_TCG_KEPT_DISP=0: the LEA stays).
extern bool tcg_kept_disp;
static constexpr bool tcg_is_z32(TCGOpcode opc)
{
    return opc >= INDEX_op_add_z32 && opc <= INDEX_op_rotr_z32;
}
// The operation of a _z32 op (a 64-bit one, or for the rotates the 32-bit
// rotate), or the op itself for any other.
static inline TCGOpcode tcg_z32_base(TCGOpcode opc)
{
    static_assert(INDEX_op_sub_z32 == INDEX_op_add_z32 + 1 &&
                  INDEX_op_rotr_z32 == INDEX_op_add_z32 + 6);
    static constexpr TCGOpcode base[] = {INDEX_op_add, INDEX_op_sub, INDEX_op_and, INDEX_op_or,
                                         INDEX_op_xor, INDEX_op_rotl, INDEX_op_rotr};
    return tcg_is_z32(opc) ? base[opc - INDEX_op_add_z32] : opc;
}
// The _z32 op of a 64-bit add, sub, and, or or xor; NB_OPS for another.
static inline TCGOpcode tcg_z32_of(TCGOpcode opc)
{
    switch (opc) {
    case INDEX_op_add: return INDEX_op_add_z32;
    case INDEX_op_sub: return INDEX_op_sub_z32;
    case INDEX_op_and: return INDEX_op_and_z32;
    case INDEX_op_or: return INDEX_op_or_z32;
    case INDEX_op_xor: return INDEX_op_xor_z32;
    default: return NB_OPS;
    }
}
void liveness_pass_0(TCGThreadContext *s);
void liveness_pass_1(TCGThreadContext *s);
bool liveness_pass_2(TCGThreadContext *s);

// Op stream dump.
void tcg_dump_ops(TCGThreadContext *s, FILE *f, bool have_prefs);
const char *tcg_get_arg_str_ptr(TCGThreadContext *s, char *buf, int buf_size, TCGValue *t);

// Code buffer regions.
bool in_code_gen_buffer(const void *p);
size_t tcg_code_size(void);
size_t tcg_code_capacity(void);
void tcg_region_reset_all(void);
bool tcg_region_alloc(TCGThreadContext *s);
size_t tcg_nb_tbs(void);
// Calls FN (block, block, DATA) for every block of every region, in address
// order within a region, with the region trees locked; nonzero stops a
// region's walk.
void tcg_tb_foreach(int (*fn)(void *key, void *value, void *data), void *data);

static inline size_t tcg_current_code_size(TCGThreadContext *s)
{
    return (size_t)(s->code_ptr - s->code_buf);
}
