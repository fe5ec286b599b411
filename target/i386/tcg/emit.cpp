// Operand access and address generation, the lazy condition codes, and the
// integer, shift/rotate, control-transfer, stack, flag-register, string and
// bit emitters.
#include <assert.h>
#include <stddef.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/emit-sys.h"
#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"

// ---------------------------------------------------------------------------
// Operand access.

static bool byte_reg_is_xH(const X86TranslationContext *s, int reg)
{
    // Without a REX prefix, byte registers 4 to 7 are AH, CH, DH and BH, that is, bits 8 to 15 of
    // registers 0 to 3. With a REX prefix the same numbers mean the low bytes of registers 4 to 7.
    // Hence callers use reg - 4 with bit position 8 when this returns true.
    return reg >= 4 && reg < 8 && !(s->prefix & PREFIX_REX);
}

// Extends the low 8 << ot bits of SRC over the whole 64-bit value, by sign or with zeros. MO_64
// takes the default branch, a plain move, where SIGN makes no difference. DST and SRC may be the
// same value; many emitters extend T0 in place.
void gen_ext_tl(TCGValueI64 dst, TCGValueI64 src, int ot, bool sign)
{
    switch (ot) {
    case MO_8:
        sign ? tcg_gen_ext8s_i64(dst, src) : tcg_gen_ext8u_i64(dst, src);
        break;
    case MO_16:
        sign ? tcg_gen_ext16s_i64(dst, src) : tcg_gen_ext16u_i64(dst, src);
        break;
    case MO_32:
        sign ? tcg_gen_ext32s_i64(dst, src) : tcg_gen_ext32u_i64(dst, src);
        break;
    default:
        tcg_gen_mov_i64(dst, src);
        break;
    }
}

// Reads a guest register at operand size, zero-extended, so that later unsigned compares and right
// shifts see no bits of the wider register. AH to BH are picked out of bits 8 to 15 of the
// register four below.
void gen_op_mov_v_reg(X86TranslationContext *s, int ot, TCGValueI64 t0, int reg)
{
    if (ot == MO_8 && byte_reg_is_xH(s, reg)) {
        tcg_gen_extract_i64(t0, cpu_regs[reg - 4], 8, 8);
    } else {
        gen_ext_tl(t0, cpu_regs[reg], ot, false);
    }
}

// The sign-extending twin of gen_op_mov_v_reg. gen_load uses it for operand 1 of instructions
// marked SignExtendT0, and gen_lea_modrm uses it for register bit offsets, which may be negative.
static void gen_op_mov_v_reg_sext(X86TranslationContext *s, int ot, TCGValueI64 t0, int reg)
{
    if (ot == MO_8 && byte_reg_is_xH(s, reg)) {
        tcg_gen_sextract_i64(t0, cpu_regs[reg - 4], 8, 8);
    } else {
        gen_ext_tl(t0, cpu_regs[reg], ot, true);
    }
}

// Writes a guest register by the x86 merge rules: 8-bit and 16-bit writes keep the other bits of
// the register, a 32-bit write clears the upper half, and a 64-bit write replaces it all. Bits of
// t0 above the operand size are ignored, so emitters may leave carries or sign bits there.
void gen_op_mov_reg_v(X86TranslationContext *s, int ot, int reg, TCGValueI64 t0)
{
    switch (ot) {
    case MO_8:
        if (byte_reg_is_xH(s, reg)) {
            tcg_gen_deposit_i64(cpu_regs[reg - 4], cpu_regs[reg - 4], t0, 8, 8);
        } else {
            tcg_gen_deposit_i64(cpu_regs[reg], cpu_regs[reg], t0, 0, 8);
        }
        break;
    case MO_16:
        tcg_gen_deposit_i64(cpu_regs[reg], cpu_regs[reg], t0, 0, 16);
        break;
    case MO_32:
        tcg_gen_ext32u_i64(cpu_regs[reg], t0);
        break;
    default:
        tcg_gen_mov_i64(cpu_regs[reg], t0);
        break;
    }
}

// Loads from the linear address a0, which must already include segment base and wrapping (see
// gen_lea_v_seg). The operand size OT doubles as the memory operation; without GMO_SIGN no sign
// extension is requested.
void gen_op_ld_v(X86TranslationContext *s, int ot, TCGValueI64 t0, TCGValueI64 a0)
{
    tcg_gen_yavo_ld_i64_chk(t0, tcgv_i64_temp(a0), (unsigned)s->mmu_index, (GuestMemOp)ot,
                            TCG_TYPE_I64);
}

static void gen_op_ld_v_sext(X86TranslationContext *s, int ot, TCGValueI64 t0, TCGValueI64 a0,
                             GuestMemOp intent = 0)
{
    // GMO_SIGN is added only below 64 bits, where there are upper bits left to fill. INTENT is 0
    // or GMO_WRITE_INTENT, which gen_load passes for the destination of a read-modify-write.
    tcg_gen_yavo_ld_i64_chk(t0, tcgv_i64_temp(a0), (unsigned)s->mmu_index,
                            (GuestMemOp)ot | (ot < MO_64 ? (GuestMemOp)GMO_SIGN : (GuestMemOp)0) |
                                intent,
                            TCG_TYPE_I64);
}

// The load of a location the instruction writes afterwards: the processor
// takes the access as a write from the start (a not-present page faults
// with the write bit set, a read-only one before anything is read).
void gen_op_ld_v_rmw(X86TranslationContext *s, int ot, TCGValueI64 t0, TCGValueI64 a0)
{
    tcg_gen_yavo_ld_i64_chk(t0, tcgv_i64_temp(a0), (unsigned)s->mmu_index,
                            (GuestMemOp)ot | (GuestMemOp)GMO_WRITE_INTENT, TCG_TYPE_I64);
}

void gen_op_st_v(X86TranslationContext *s, int ot, TCGValueI64 t0, TCGValueI64 a0)
{
    tcg_gen_yavo_st_i64_chk(t0, tcgv_i64_temp(a0), (unsigned)s->mmu_index, (GuestMemOp)ot,
                            TCG_TYPE_I64);
}

// The linear address of offset a0 into dst: adds the segment base where the
// mode needs it and wraps to the address size.
static void gen_lea_v_seg_to(X86TranslationContext *s, TCGValueI64 dst, TCGValueI64 a0,
                             int def_seg, int ovr_seg)
{
    // Three cases follow: 64-bit addresses, 32-bit addresses in 64-bit code, and everything
    // outside 64-bit mode. They differ in which segment bases count and in whether the wrap
    // happens before or after the base is added.
    int aflag = s->addr_size;
    if (aflag == MO_64) {
        // With 64-bit addresses only an FS or GS override adds a base; the comparison relies on
        // these two having the highest segment numbers. The default segment and overrides to the
        // lower-numbered segments have no effect.
        if (ovr_seg >= R_FS) {
            tcg_gen_add_i64(dst, a0, cpu_seg_base[ovr_seg]);
        } else if ((uintptr_t)dst != (uintptr_t)a0) {
            tcg_gen_mov_i64(dst, a0);
        }
        return;
    }
    if (CODE64(s)) {
        // The offset wraps to 32 bits before the base is added, and the sum is not cut again, so
        // an FS or GS base above 4 GB still works with a 32-bit address size.
        tcg_gen_ext32u_i64(dst, a0);
        if (ovr_seg >= R_FS) {
            tcg_gen_add_i64(dst, dst, cpu_seg_base[ovr_seg]);
        }
        return;
    }
    // An explicit override replaces the default segment. The base is added for 16-bit addresses,
    // for an override, or when ADDSEG holds; otherwise the offset alone is already the linear
    // address. A negative segment number also means no base.
    int seg = ovr_seg >= 0 ? ovr_seg : def_seg;
    bool add = aflag == MO_16 || ovr_seg >= 0 || ADDSEG(s);
    if (aflag == MO_16) {
        tcg_gen_ext16u_i64(dst, a0);
    } else {
        tcg_gen_ext32u_i64(dst, a0);
    }
    if (add && seg >= 0) {
        tcg_gen_add_i64(dst, dst, cpu_seg_base[seg]);
        // Outside 64-bit mode linear addresses are 32 bits wide, so the sum wraps: base 0xffff0000
        // plus offset 0x20000 gives 0x10000, not 0x100010000.
        tcg_gen_ext32u_i64(dst, dst);
    }
}

// Leaves the linear address in s->A0, which gen_load and gen_writeback use for operands in memory.
// Code that calls this again for another address, as the string emitters do, replaces the address
// held there.
void gen_lea_v_seg(X86TranslationContext *s, TCGValueI64 a0, int def_seg, int ovr_seg)
{
    gen_lea_v_seg_to(s, s->A0, a0, def_seg, ovr_seg);
}

// The offset of the memory operand (no segment) into A0.
static void gen_lea_offset(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    X86DecodedAddress *m = &decode->mem;
    // A base of -2 marks an address relative to the program counter, which gen_pc_address builds
    // from the displacement; no index is added in this form. Other negative bases mean that there
    // is no base register.
    if (m->base == -2) {
        gen_pc_address(s, s->A0, (uint64_t)m->disp);
        return;
    }
    // A VSIB index is a vector register: the gather adds it per element.
    bool index = m->index >= 0 && decode->e.vex_class != 12;
    // Base plus unscaled index with no displacement is one addition, without a separate step
    // through the displacement.
    if (index && m->base >= 0 && m->disp == 0 && m->scale == 0) {
        tcg_gen_add_i64(s->A0, cpu_regs[m->base], cpu_regs[m->index]);
        return;
    }
    if (m->base >= 0) {
        tcg_gen_addi_i64(s->A0, cpu_regs[m->base], m->disp);
    } else {
        tcg_gen_movi_i64(s->A0, m->disp);
    }
    if (index) {
        if (m->scale == 0) {
            tcg_gen_add_i64(s->A0, s->A0, cpu_regs[m->index]);
        } else {
            TCGValueI64 t = tcg_temp_new_i64();
            tcg_gen_shli_i64(t, cpu_regs[m->index], (unsigned)m->scale);
            tcg_gen_add_i64(s->A0, s->A0, t);
        }
    }
}

// Forms the linear address of the memory operand in A0: offset, then the bit-offset adjustment,
// then segment and wrap. The adjustment has to come before gen_lea_v_seg, so that the moved offset
// still wraps to the address size.
void gen_lea_modrm(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lea_offset(s, decode);
    if (decode->e.special == X86_SPECIAL_BitOffset && !decode->op[2].has_ea &&
        decode->op[1].has_ea) {
        // The bit offset in a register moves the address by whole operands.
        int ot = decode->op[1].ot;
        // The arithmetic shift by 3 + ot counts whole operands and the left shift by ot turns them
        // into bytes. For a 32-bit operand, bit offset 100 gives 100 >> 5 = 3 operands, or 12
        // bytes, and offset -1 gives -1 operand, or -4 bytes. The bit inside the operand, here 4
        // or 31, is masked out later in gen_bt_common.
        TCGValueI64 t = tcg_temp_new_i64();
        gen_op_mov_v_reg_sext(s, decode->op[2].ot, t, decode->op[2].n);
        tcg_gen_sari_i64(t, t, 3 + ot);
        tcg_gen_shli_i64(t, t, ot);
        tcg_gen_add_i64(s->A0, s->A0, t);
    }
    gen_lea_v_seg(s, s->A0, decode->mem.def_seg, s->seg_override);
}

// Fetches operand OPN into V before the emitter runs. Memory operands read through A0, so
// gen_lea_modrm must have been emitted first. Vector operands go through gen_load_vec, which is
// not given V.
void gen_load(X86TranslationContext *s, X86DecodedInstruction *decode, int opn, TCGValueI64 v)
{
    X86DecodedOperand *op = &decode->op[opn];
    bool sext = opn == 1 && decode->e.special == X86_SPECIAL_SignExtendT0;
    switch (op->unit) {
    case X86_OP_INT:
        if (op->has_ea) {
            // Operand 1 in memory with operand 0 the same location: the
            // destination of a read-modify-write.
            GuestMemOp intent = opn == 1 && decode->op[0].unit == X86_OP_INT &&
                                        decode->op[0].has_ea
                                    ? (GuestMemOp)GMO_WRITE_INTENT
                                    : 0;
            if (sext) {
                gen_op_ld_v_sext(s, op->ot, v, s->A0, intent);
            } else if (intent) {
                gen_op_ld_v_rmw(s, op->ot, v, s->A0);
            } else {
                gen_op_ld_v(s, op->ot, v, s->A0);
            }
            // Remembers the load of a byte or word from a plain base register into a general
            // register, along with the number of the instruction. If the next instruction is an
            // indirect jump that uses that register as its index, mark_jump_table_load finds the
            // load through these fields.
            if (opn == 1 && op->ot <= MO_16 && decode->op[0].unit == X86_OP_INT &&
                !decode->op[0].has_ea && decode->mem.base >= 0 && decode->mem.index < 0) {
                s->fetch_load = tcg_last_guest_load();
                s->fetch_load_insn = (int)s->base.num_insns;
                s->fetch_load_base = (int8_t)decode->mem.base;
                s->fetch_load_dest = (int8_t)decode->op[0].n;
            }
        } else if (sext) {
            gen_op_mov_v_reg_sext(s, op->ot, v, op->n);
        } else if (opn == 1 && decode->rotate32_reg) {
            // The rotate reads the register's low half itself.
        } else {
            gen_op_mov_v_reg(s, op->ot, v, op->n);
        }
        break;
    case X86_OP_IMM:
        // Branch displacements and the constant counts of shifts and
        // rotates are read from the decoded instruction, not from T0/T1.
        if ((opn == 1 && decode->e.op1 == X86_TYPE_J) ||
            (opn == 2 && (decode->e.gen == gen_ROL || decode->e.gen == gen_ROR ||
                          decode->e.gen == gen_SHL || decode->e.gen == gen_SHR ||
                          decode->e.gen == gen_SAR))) {
            break;
        }
        tcg_gen_movi_i64(v, (int64_t)op->imm);
        break;
    case X86_OP_SEG:
        // Only the selector is read here, zero-extended; the cached base and limit are not part of
        // the operand value.
        tcg_gen_ld32u_i64(v, tcg_env,
                          offsetof(X86CpuArchState, segs) + op->n * sizeof(SegmentCache) +
                              offsetof(SegmentCache, selector));
        break;
    case X86_OP_CR:
    case X86_OP_DR:
        gen_load_cr_dr(s, op, v);
        break;
    case X86_OP_SSE:
    case X86_OP_MMX:
        gen_load_vec(s, decode, opn);
        break;
    default:
        break;
    }
}

// Stores result V into operand OPN after the emitter has run. A memory destination is written
// through A0, so an emitter that has a memory operand written back must leave A0 intact. An
// emitter that has already stored its result sets the unit to X86_OP_SKIP, which falls to the
// default case and writes nothing.
void gen_writeback(X86TranslationContext *s, X86DecodedInstruction *decode, int opn,
                   TCGValueI64 v)
{
    X86DecodedOperand *op = &decode->op[opn];
    switch (op->unit) {
    case X86_OP_INT:
        if (op->has_ea) {
            gen_op_st_v(s, op->ot, v, s->A0);
        } else {
            gen_op_mov_reg_v(s, op->ot, op->n, v);
        }
        break;
    case X86_OP_SEG:
        gen_movl_seg(s, op->n, v, op->n == R_SS);
        break;
    case X86_OP_CR:
    case X86_OP_DR:
        gen_store_cr_dr(s, op, v);
        break;
    case X86_OP_SSE:
    case X86_OP_MMX:
        gen_writeback_vec(s, decode, opn);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Lazy condition codes.

static const uint8_t cc_op_live_[CC_OP_NB] = {
    2, 3, 6, 7,                               // EFLAGS, ADCX, ADOX, ADCOX
    3, 3, 3, 3, 3, 3, 3, 3,                   // MUL, ADD
    7, 7, 7, 7,                               // ADC
    11, 11, 11, 11,                           // SUB
    7, 7, 7, 7,                               // SBB
    1, 1, 1, 1,                               // LOGIC
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,       // INC, DEC, SHL
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,       // SAR, BMILG, BLSI
    0, 0, 0,                                  // reserved
    1,                                        // POPCNT
    0, 0, 0,                                  // reserved
    1,                                        // SBB_SELF
    7,                                        // DYNAMIC
    0, 0, 0,                                  // reserved
    7, 7, 7, 7,                               // LOGICCO
    3, 3, 3, 3, 3, 3, 3, 3,                   // LOGICROL, LOGICROR
};

// Returns the mask of USES_CC_ bits for the recorded values that a kind reads. EFLAGS reads cc_src
// alone (2), LOGIC reads cc_dst alone (1), and SUB reads cc_dst, cc_src and cc_minuend (11).
// Reserved numbers have mask 0, so the second assert stops a kind that was never defined.
uint8_t cc_op_live(int op)
{
    assert(op >= 0 && op < CC_OP_NB);
    uint8_t result = cc_op_live_[op];
    assert(result);
    return result;
}

// Moves the translator from one flag kind to another and tells the backend which recorded values
// nobody reads any more. DIRTY says that the new kind is known here but not yet stored in
// cpu_cc_op. When the kind does not change, the function returns early and leaves cc_op_dirty as
// it was.
void set_cc_op_1(X86TranslationContext *s, int op, bool dirty)
{
    // Deferred work has to be emitted while the old kind is still current; a waiting merge reads
    // the values which the discards below may give up.
    gen_flush_cc_pending(s);
    if (s->cc_op == op) {
        return;
    }
    // Values that the old kind read and the new one does not. Going from SUB (11) to LOGIC (1)
    // leaves 10, so cc_src and cc_minuend are dead while cc_dst lives on.
    int dead = cc_op_live(s->cc_op) & ~cc_op_live(op);
    // The instruction wrote only values the new kind uses; a global dead
    // from here on needs a discard only if an op before wrote it.
    const int written = s->cc_written & dead;
    if (written & USES_CC_DST) {
        tcg_gen_discard_i64(cpu_cc_dst);
    }
    if (written & USES_CC_SRC) {
        tcg_gen_discard_i64(cpu_cc_src);
    }
    if (written & USES_CC_SRC2) {
        tcg_gen_discard_i64(cpu_cc_src2);
    }
    // Leaving DYNAMIC for a known kind makes the stored kind stale: gen_update_cc_op will write
    // cpu_cc_op again before it is needed. That holds only with DIRTY set; otherwise cpu_cc_op
    // itself is taken as current and must be kept.
    if ((s->cc_written & CC_WRITTEN_OP) && dirty && s->cc_op == CC_OP_DYNAMIC) {
        tcg_gen_discard_i32(cpu_cc_op);
    }
    if (dead & USES_CC_MINUEND) {
        tcg_gen_discard_i64(s->cc_minuend);
    }
    s->cc_op_dirty = dirty;
    s->cc_op = op;
}

// The usual way to change the kind. DYNAMIC is the one kind that is not dirty, since it means that
// cpu_cc_op already holds the real kind at run time.
void set_cc_op(X86TranslationContext *s, int op)
{
    set_cc_op_1(s, op, op != CC_OP_DYNAMIC);
}

// Brings cpu_cc_op up to date with the kind known at translation time. It goes before block ends,
// before helpers that read the flags from the CPU state, and before branches whose two sides must
// agree on what is stored. A second call with no change of kind emits nothing.
void gen_update_cc_op(X86TranslationContext *s)
{
    gen_flush_cc_pending(s);
    if (s->cc_op_dirty) {
        tcg_gen_movi_i32(cpu_cc_op, s->cc_op);
        s->cc_op_dirty = false;
        s->cc_written |= CC_WRITTEN_OP;
    }
}

static TCGValueI32 cc_op_value_of(int op)
{
    // A kind known at translation time becomes a constant, so cpu_cc_op need not be current; only
    // DYNAMIC reads the stored one.
    return op == CC_OP_DYNAMIC ? cpu_cc_op : tcg_constant_i32(op);
}

static TCGValueI32 cc_op_value(X86TranslationContext *s)
{
    return cc_op_value_of(s->cc_op);
}

// The recorded value of a kind, or 0 where the kind does not use it.
static TCGValueI64 cc_value_of(int op, int bit, TCGValueI64 g)
{
    // Substituting 0 keeps the helpers from reading a global that set_cc_op_1 may have discarded,
    // whose content is then undefined.
    return (cc_op_live(op) & bit) ? g : tcg_constant_i64(0);
}

static TCGValueI64 cc_value(X86TranslationContext *s, int bit, TCGValueI64 g)
{
    return cc_value_of(s->cc_op, bit, g);
}

// The six flags of the record of kind OP into REG.
static void mov_eflags_of(int op, TCGValueI64 reg)
{
    // For the EFLAGS kind cc_src is the finished flags word itself, so no helper call is needed.
    if (op == CC_OP_EFLAGS) {
        tcg_gen_mov_i64(reg, cpu_cc_src);
        return;
    }
    gen_helper_cc_compute_all(reg, cc_value_of(op, USES_CC_DST, cpu_cc_dst),
                              cc_value_of(op, USES_CC_SRC, cpu_cc_src),
                              cc_value_of(op, USES_CC_SRC2, cpu_cc_src2), cc_op_value_of(op));
}

// Computes the flags word into REG without changing the kind, unlike gen_compute_eflags, which
// also makes that word the record.
void gen_mov_eflags(X86TranslationContext *s, TCGValueI64 reg)
{
    gen_flush_cc_pending(s);
    mov_eflags_of(s->cc_op, reg);
}

// The discards that leaving kind OP for kind TO makes, as set_cc_op_1
// would have made them when the pending merge was recorded.
static void discard_for_kind(X86TranslationContext *s, int op, int to)
{
    int dead = cc_op_live(op) & ~cc_op_live(to);
    if (dead & USES_CC_SRC) {
        tcg_gen_discard_i64(cpu_cc_src);
    }
    if (dead & USES_CC_DST) {
        tcg_gen_discard_i64(cpu_cc_dst);
    }
    if (dead & USES_CC_SRC2) {
        tcg_gen_discard_i64(cpu_cc_src2);
    }
    if (dead & USES_CC_MINUEND) {
        tcg_gen_discard_i64(s->cc_minuend);
    }
    if (op == CC_OP_DYNAMIC) {
        tcg_gen_discard_i32(cpu_cc_op);
    }
}

// The kinds whose SF, ZF and PF are those of a logic result in CC_DST.
static bool is_logic_kind(int op)
{
    // Relies on the order of the kinds: LOGICCO, LOGICROL and LOGICROR follow one another, so the
    // second range covers all three. In each of them CC_DST holds the logic result, and only the
    // source of CF and OF differs.
    return (op >= CC_OP_LOGICB && op <= CC_OP_LOGICB + 3) ||
           (op >= CC_OP_LOGICCOB && op <= CC_OP_LOGICRORB + 3);
}

static bool is_rotated_kind(int op)
{
    return op >= CC_OP_LOGICROLB && op <= CC_OP_LOGICRORB + 3;
}

// The kind after a rotate of W bits by a constant from kind OP.
static int cc_kind_after_rotate(int op, int w, bool left)
{
    // Only a logic result can stay in CC_DST through a rotate, since SF, ZF and PF can still be
    // read from it. From another kind the remaining flags are worked out and merged into a full
    // flags word.
    if (!is_logic_kind(op)) {
        return CC_OP_EFLAGS;
    }
    int ot = op & 3;
    // A rotated kind has one size for both the logic result and the rotated value, so the widths
    // must match. A 32-bit XOR followed by a 32-bit ROL becomes LOGICROL of size 32; followed by a
    // 16-bit ROL it becomes LOGICCO of size 32, with CF and OF stored as values of their own.
    if (x86_rotate_kind && (8 << ot) == w) {
        return (left ? CC_OP_LOGICROLB : CC_OP_LOGICRORB) + ot;
    }
    return CC_OP_LOGICCOB + ot;
}

static void rotate_cf_of(TCGValueI64 res, int w, bool left, TCGValueI64 cf, TCGValueI64 of);
static bool gen_compute_c_guessed_of(X86TranslationContext *s, TCGValueI64 reg, TCGValueI64 dst,
                                     TCGValueI64 src, TCGValueI64 src2, TCGValueI32 opv);
static TCGValueI64 rotate_flags(TCGValueI64 old, TCGValueI64 res, int w, bool left);
// The record's moves of the last instruction with a kind known here.
static void flush_cc_moves(X86TranslationContext *s)
{
    // Copies the values the last instruction recorded into the globals. A null field means that
    // the instruction recorded no such value, so that global is left alone. cc_written notes which
    // globals now hold something that a later discard has to give up.
    s->cc_moves_pending = false;
    if (s->cc_move_dst) {
        tcg_gen_mov_i64(cpu_cc_dst, s->cc_move_dst);
        s->cc_written |= USES_CC_DST;
    }
    if (s->cc_move_src) {
        tcg_gen_mov_i64(cpu_cc_src, s->cc_move_src);
        s->cc_written |= USES_CC_SRC;
    }
    if (s->cc_move_src2) {
        tcg_gen_mov_i64(cpu_cc_src2, s->cc_move_src2);
        s->cc_written |= USES_CC_SRC2;
    }
}

// Emits whatever flag work was put off, in a fixed order: the plain moves, then a waiting carry,
// then a waiting rotate merge. Each step reads or overwrites globals filled by the one before, so
// the order matters. Code that reads the cc globals directly must call this first.
void gen_flush_cc_pending(X86TranslationContext *s)
{
    if (s->cc_moves_pending) {
        flush_cc_moves(s);
    }
    if (s->cc_carry_pending) {
        s->cc_carry_pending = false;
        s->cc_written = CC_WRITTEN_ALL;
        // The carry that INC or DEC preserves is worked out now from the snapshot that gen_INC_DEC
        // took, and replaces the placeholder which the moves above may have put in cc_src.
        TCGValueI64 c = tcg_temp_new_i64();
        if (!gen_compute_c_guessed_of(s, c, s->cc_carry_dst, s->cc_carry_src, s->cc_carry_src2,
                                      s->cc_carry_op)) {
            gen_helper_cc_compute_c(c, s->cc_carry_dst, s->cc_carry_src, s->cc_carry_src2,
                                    s->cc_carry_op);
        }
        tcg_gen_mov_i64(cpu_cc_src, c);
    }
    if (!s->cc_pending) {
        return;
    }
    s->cc_pending = false;
    s->cc_written = CC_WRITTEN_ALL;
    int op = s->cc_pending_op;
    // This repeats the choice that gen_rotate made when it recorded the merge, from the same saved
    // kind, width and direction. s->cc_op has held the resulting kind since then; only the values
    // behind it are produced here.
    int to = cc_kind_after_rotate(op, s->cc_pending_width, s->cc_pending_left);
    if (is_rotated_kind(to)) {
        // The logic result stays; CF and OF come from the rotated value
        // when read.
        tcg_gen_mov_i64(cpu_cc_src, s->cc_pending_result);
    } else if (to != CC_OP_EFLAGS) {
        // The logic result stays where it is; CF and OF get values of
        // their own.
        rotate_cf_of(s->cc_pending_result, s->cc_pending_width, s->cc_pending_left, cpu_cc_src,
                     cpu_cc_src2);
    } else {
        // The old flags are computed into a temporary first, because the merged word goes into
        // cc_src, which may be one of the inputs.
        TCGValueI64 old = tcg_temp_new_i64();
        mov_eflags_of(op, old);
        tcg_gen_mov_i64(cpu_cc_src,
                        rotate_flags(old, s->cc_pending_result, s->cc_pending_width, s->cc_pending_left));
    }
    // The discards come last, since the merge above may still read the values of the old kind.
    discard_for_kind(s, op, to);
}

// Forgets deferred flag work without emitting it, which is right only where the flags it would
// produce are not read any more. The values that the rotate would have retired are still
// discarded, just as after a flush.
void gen_drop_cc_pending(X86TranslationContext *s)
{
    s->cc_moves_pending = false;
    s->cc_carry_pending = false;
    if (!s->cc_pending) {
        return;
    }
    s->cc_pending = false;
    discard_for_kind(s, s->cc_pending_op,
                     cc_kind_after_rotate(s->cc_pending_op, s->cc_pending_width, s->cc_pending_left));
}

// Turns the record into the EFLAGS kind, with the six flags in cc_src where emitters can mask and
// combine them. This changes the global record itself; instructions whose writeback may fault use
// gen_eflags_value instead.
void gen_compute_eflags(X86TranslationContext *s)
{
    gen_flush_cc_pending(s);
    if (s->cc_op == CC_OP_EFLAGS) {
        return;
    }
    TCGValueI64 t = tcg_temp_new_i64();
    gen_mov_eflags(s, t);
    tcg_gen_mov_i64(cpu_cc_src, t);
    set_cc_op_1(s, CC_OP_EFLAGS, true);
}

// The six flags as they are before the instruction, in a value of its own:
// for instructions that change only some flags and may still fault in
// their writeback, where the record must stay as it was (a fault restores
// the kind of the instruction's start, which the record must match).
TCGValueI64 gen_eflags_value(X86TranslationContext *s)
{
    TCGValueI64 t = tcg_temp_new_i64();
    gen_mov_eflags(s, t);
    return t;
}

// A condition reduced to one comparison: VALUE against VALUE2 when use_value2 is set, otherwise
// against CONSTANT. gen_setcc turns it into 0 or 1 and gen_jcc into a branch; inverting COND
// negates the condition without touching the operands.
struct PreparedCondition {
    TCGCondition cond;
    TCGValueI64 value;
    TCGValueI64 value2;
    int64_t constant;
    bool use_value2;
    bool boolean_value;
};

static int cc_size(int op)
{
    // The size is in the low two bits, which holds only for the kinds that come in aligned groups
    // of four; the assert keeps the flag-word kinds and DYNAMIC out.
    assert(op >= CC_OP_MULB && op <= CC_OP_SBB_SELFQ__);
    return op & 3;
}

// At 64 bits V itself comes back, with no copy, so the result can be a global and must only be
// read.
static TCGValueI64 ext_at(TCGValueI64 v, int ot, bool sign)
{
    if (ot == MO_64) {
        return v;
    }
    TCGValueI64 t = tcg_temp_new_i64();
    gen_ext_tl(t, v, ot, sign);
    return t;
}

// CF while the kind is known only at run time. A block is mostly entered
// with the kind its predecessor left, which is the kind the CPU state held
// when the block was translated: when the run-time kind is that one, CF is
// computed inline from the recorded values, otherwise by the run-time
// helper. False (nothing emitted) when that kind has no short inline form.
static bool gen_compute_c_guessed_of(X86TranslationContext *s, TCGValueI64 reg, TCGValueI64 dst,
                                     TCGValueI64 src, TCGValueI64 src2, TCGValueI32 opv)
{
    int k = s->cc_op_entry;
    // Sized kinds are reduced to the byte member of their group, with the size kept in OT. Other
    // kinds stand for themselves.
    int group = ((k >= CC_OP_MULB && k <= CC_OP_BLSIB + 3) ||
                 (k >= CC_OP_LOGICCOB && k <= CC_OP_LOGICCOB + 3))
                    ? (k & ~3)
                    : k;
    int ot = k & 3;
    // The kind is checked before any label or branch is emitted, so that a false return leaves the
    // instruction stream as it was and the caller can take the helper instead.
    switch (group) {
    case CC_OP_LOGICCOB:
    case CC_OP_EFLAGS:
    case CC_OP_MULB:
    case CC_OP_ADDB:
    case CC_OP_SUBB:
    case CC_OP_LOGICB:
    case CC_OP_INCB:
    case CC_OP_DECB:
    case CC_OP_SHLB:
    case CC_OP_SARB:
        break;
    default:
        return false;
    }
    TCGBranchLabel *other = gen_new_label();
    TCGBranchLabel *done = gen_new_label();
    tcg_gen_brcondi_i32(TCG_COND_NE, opv, k, other);
    switch (group) {
    case CC_OP_EFLAGS:
    case CC_OP_SARB:
        tcg_gen_andi_i64(reg, src, CC_C);
        break;
    case CC_OP_MULB:
    case CC_OP_INCB:
    case CC_OP_DECB:
    case CC_OP_LOGICCOB:
        tcg_gen_setcondi_i64(TCG_COND_NE, reg, src, 0);
        break;
    case CC_OP_ADDB:
        // After an addition the carry is set exactly when the truncated sum is below the addend:
        // at 8 bits, 0xf0 + 0x20 leaves 0x10, and 0x10 < 0x20.
        tcg_gen_setcond_i64(TCG_COND_LTU, reg, ext_at(dst, ot, false),
                            ext_at(src, ot, false));
        break;
    case CC_OP_SUBB: {
        // Only the three recorded values are passed in here, so the minuend is rebuilt as
        // difference plus subtrahend. At 8 bits, 0x10 - 0x20 leaves 0xf0; adding 0x20 gives 0x10
        // again, and 0x10 < 0x20 shows the borrow.
        TCGValueI64 minuend = tcg_temp_new_i64();
        tcg_gen_add_i64(minuend, dst, src);
        tcg_gen_setcond_i64(TCG_COND_LTU, reg, ext_at(minuend, ot, false),
                            ext_at(src, ot, false));
        break;
    }
    case CC_OP_LOGICB:
        tcg_gen_movi_i64(reg, 0);
        break;
    case CC_OP_SHLB:
        // For SHL, cc_src holds the operand shifted by one less than the count, so its top bit is
        // the last one shifted out. Shifting the byte 0x81 left by 1 records 0x81, and bit 7 gives
        // CF = 1.
        tcg_gen_extract_i64(reg, src, (8 << ot) - 1, 1);
        break;
    }
    tcg_gen_br(done);
    tcg_gen_set_label(other);
    // The run-time kind was not the expected one: the helper works for whatever kind OPV holds.
    // Both paths leave CF as 0 or 1 in REG and meet at DONE.
    gen_helper_cc_compute_c(reg, dst, src, src2, opv);
    tcg_gen_set_label(done);
    return true;
}

static bool gen_compute_c_guessed(X86TranslationContext *s, TCGValueI64 reg)
{
    return gen_compute_c_guessed_of(s, reg, cpu_cc_dst, cpu_cc_src, cpu_cc_src2, cpu_cc_op);
}

static PreparedCondition cond_value(TCGCondition c, TCGValueI64 v, int64_t k)
{
    PreparedCondition p = {};
    p.cond = c;
    p.value = v;
    p.constant = k;
    return p;
}

static PreparedCondition cond_values(TCGCondition c, TCGValueI64 a, TCGValueI64 b)
{
    PreparedCondition p = {};
    p.cond = c;
    p.value = a;
    p.value2 = b;
    p.use_value2 = true;
    return p;
}

// CF as one comparison of the recorded values, for the kinds that allow it;
// false for ADOX, ADC, SBB and a dynamic kind.
static bool prepare_carry(X86TranslationContext *s, PreparedCondition *p)
{
    // Emits no flush itself: gen_compute_eflags_c and gen_prepare_cc have done that before they
    // call here, so the globals match s->cc_op.
    int op = s->cc_op;
    // The sized kinds in groups of four: LOGICCO and the rotated kinds
    // follow one another.
    int group = ((op >= CC_OP_MULB && op <= CC_OP_BLSIB + 3) ||
                 (op >= CC_OP_LOGICCOB && op <= CC_OP_LOGICRORB + 3))
                    ? (op & ~3)
                    : op;
    int ot = op & 3;
    int w = 8 << ot;
    uint64_t m = ot == MO_64 ? ~(uint64_t)0 : ((uint64_t)1 << w) - 1;
    switch (group) {
    case CC_OP_EFLAGS:
    case CC_OP_SARB:
    case CC_OP_LOGICROLB:
        *p = cond_value(TCG_COND_TSTNE, cpu_cc_src, 1);
        return true;
    case CC_OP_ADCX:
    case CC_OP_ADCOX:
        *p = cond_value(TCG_COND_NE, cpu_cc_dst, 0);
        return true;
    case CC_OP_MULB:
    case CC_OP_INCB:
    case CC_OP_DECB:
    case CC_OP_LOGICCOB:
        *p = cond_value(TCG_COND_NE, cpu_cc_src, 0);
        return true;
    case CC_OP_ADDB:
        *p = cond_values(TCG_COND_LTU, ext_at(cpu_cc_dst, ot, false),
                         ext_at(cpu_cc_src, ot, false));
        return true;
    case CC_OP_SUBB:
        *p = cond_values(TCG_COND_LTU, ext_at(s->cc_minuend, ot, false),
                         ext_at(cpu_cc_src, ot, false));
        return true;
    case CC_OP_LOGICB:
    case CC_OP_POPCNT:
        *p = cond_value(TCG_COND_NEVER, tcg_constant_i64(0), 0);
        return true;
    case CC_OP_SHLB:
    case CC_OP_LOGICRORB:
        *p = ot == MO_64 ? cond_value(TCG_COND_LT, cpu_cc_src, 0)
                         : cond_value(TCG_COND_TSTNE, cpu_cc_src, (int64_t)1 << (w - 1));
        return true;
    case CC_OP_BMILGB:
        *p = ot == MO_64 ? cond_value(TCG_COND_EQ, cpu_cc_src, 0)
                         : cond_value(TCG_COND_TSTEQ, cpu_cc_src, (int64_t)m);
        return true;
    case CC_OP_BLSIB:
        *p = ot == MO_64 ? cond_value(TCG_COND_NE, cpu_cc_src, 0)
                         : cond_value(TCG_COND_TSTNE, cpu_cc_src, (int64_t)m);
        return true;
    case CC_OP_SBB_SELFQ__:
        *p = cond_value(TCG_COND_NE, cpu_cc_dst, 0);
        return true;
    default:
        return false;
    }
}

// Produces CF as 0 or 1 in REG and leaves the kind alone. It tries one comparison on the recorded
// values, then, for a DYNAMIC kind, the guess at the run-time kind, and calls the helper only if
// both fail.
void gen_compute_eflags_c(X86TranslationContext *s, TCGValueI64 reg)
{
    gen_flush_cc_pending(s);
    int op = s->cc_op;
    PreparedCondition p;
    if (prepare_carry(s, &p)) {
        if (p.cond == TCG_COND_NEVER) {
            tcg_gen_movi_i64(reg, 0);
        } else if (p.use_value2) {
            tcg_gen_setcond_i64(p.cond, reg, p.value, p.value2);
        } else {
            tcg_gen_setcondi_i64(p.cond, reg, p.value, p.constant);
        }
        return;
    }
    if (op == CC_OP_DYNAMIC && gen_compute_c_guessed(s, reg)) {
        return;
    }
    gen_helper_cc_compute_c(reg, cc_value(s, USES_CC_DST, cpu_cc_dst),
                            cc_value(s, USES_CC_SRC, cpu_cc_src),
                            cc_value(s, USES_CC_SRC2, cpu_cc_src2), cc_op_value(s));
}

// Reduces an x86 condition code to one comparison. Bits 1 to 3 of B pick the test (0 O, 1 B, 2 Z,
// 3 BE, 4 S, 5 P, 6 L, 7 LE) and bit 0 negates it: code 5, NE, is test 2 inverted. Cheap forms for
// the known kind are tried first; what is left tests a computed flags word.
static PreparedCondition gen_prepare_cc(X86TranslationContext *s, int b)
{
    gen_flush_cc_pending(s);
    int jcc = (b >> 1) & 7;
    bool inv = b & 1;
    PreparedCondition p;
    int op = s->cc_op;
    bool done = false;
    // After a subtraction or compare the orderings are tested on the operands, not on flags. This
    // also covers overflow: at 8 bits 0x80 - 0x01 gives 0x7f with SF clear, yet the signed compare
    // of -128 with 1 rightly says less.
    if (op >= CC_OP_SUBB && op <= CC_OP_SUBB + 3) {
        int ot = cc_size(op);
        switch (jcc) {
        case 1:
            p = cond_values(TCG_COND_LTU, ext_at(s->cc_minuend, ot, false),
                            ext_at(cpu_cc_src, ot, false));
            done = true;
            break;
        case 3:
            p = cond_values(TCG_COND_LEU, ext_at(s->cc_minuend, ot, false),
                            ext_at(cpu_cc_src, ot, false));
            done = true;
            break;
        case 6:
            p = cond_values(TCG_COND_LT, ext_at(s->cc_minuend, ot, true),
                            ext_at(cpu_cc_src, ot, true));
            done = true;
            break;
        case 7:
            p = cond_values(TCG_COND_LE, ext_at(s->cc_minuend, ot, true),
                            ext_at(cpu_cc_src, ot, true));
            done = true;
            break;
        }
    }
    const bool logic_co = op >= CC_OP_LOGICCOB && op <= CC_OP_LOGICCOB + 3;
    // For all sized kinds, and those that keep a logic result, ZF and SF follow from CC_DST at
    // operand size. It has to be extended first, as the recorded result may carry bits above that
    // size.
    if (!done && ((op >= CC_OP_MULB && op <= CC_OP_BLSIB + 3) || logic_co || is_rotated_kind(op)) &&
        (jcc == 2 || jcc == 4)) {
        int ot = op & 3;
        if (jcc == 2) {
            p = cond_value(TCG_COND_EQ, ext_at(cpu_cc_dst, ot, false), 0);
        } else {
            p = cond_value(TCG_COND_LT, ext_at(cpu_cc_dst, ot, true), 0);
        }
        done = true;
    }
    // A logic result has CF and OF clear. So O and B never hold, BE reduces to zero, L to
    // negative, and LE to a signed result of at most zero.
    if (!done && op >= CC_OP_LOGICB && op <= CC_OP_LOGICB + 3) {
        int ot = cc_size(op);
        switch (jcc) {
        case 0:
        case 1:
            p = cond_value(TCG_COND_NEVER, tcg_constant_i64(0), 0);
            done = true;
            break;
        case 3:
            p = cond_value(TCG_COND_EQ, ext_at(cpu_cc_dst, ot, false), 0);
            done = true;
            break;
        case 6:
            p = cond_value(TCG_COND_LT, ext_at(cpu_cc_dst, ot, true), 0);
            done = true;
            break;
        case 7:
            p = cond_value(TCG_COND_LE, ext_at(cpu_cc_dst, ot, true), 0);
            done = true;
            break;
        }
    }
    if (!done) {
        // The rows of the other kinds that need no flags word.
        bool eflags_group = op >= CC_OP_EFLAGS && op <= CC_OP_ADCOX;
        switch (jcc) {
        case 0:
            // A multiplication sets OF together with CF, and cc_src is non-zero exactly when the
            // upper part of the product is significant.
            if (op >= CC_OP_MULB && op <= CC_OP_MULB + 3) {
                p = cond_value(TCG_COND_NE, cpu_cc_src, 0);
                done = true;
            } else if (op == CC_OP_POPCNT || op == CC_OP_SBB_SELFQ__) {
                p = cond_value(TCG_COND_NEVER, tcg_constant_i64(0), 0);
                done = true;
            } else if (op == CC_OP_ADOX || op == CC_OP_ADCOX || logic_co) {
                p = cond_value(TCG_COND_NE, cpu_cc_src2, 0);
                done = true;
            }
            break;
        case 1:
            if (!prepare_carry(s, &p)) {
                TCGValueI64 c = tcg_temp_new_i64();
                gen_update_cc_op(s);
                gen_compute_eflags_c(s, c);
                p = cond_value(TCG_COND_NE, c, 0);
            }
            done = true;
            break;
        case 2:
            if (op == CC_OP_POPCNT || op == CC_OP_SBB_SELFQ__) {
                p = cond_value(TCG_COND_EQ, cpu_cc_dst, 0);
                done = true;
            } else if (eflags_group) {
                p = cond_value(TCG_COND_TSTNE, cpu_cc_src, CC_Z);
                done = true;
            } else if (op == CC_OP_DYNAMIC) {
                TCGValueI64 nz = tcg_temp_new_i64();
                gen_update_cc_op(s);
                // The helper returns a value that is zero exactly when ZF is set, which is less
                // work than building all six flags for a kind known only at run time.
                gen_helper_cc_compute_nz(nz, cpu_cc_dst, cpu_cc_src, cpu_cc_op);
                p = cond_value(TCG_COND_EQ, nz, 0);
                done = true;
            }
            break;
        case 4:
            if (op == CC_OP_POPCNT) {
                p = cond_value(TCG_COND_NEVER, tcg_constant_i64(0), 0);
                done = true;
            } else if (op == CC_OP_SBB_SELFQ__) {
                p = cond_value(TCG_COND_NE, cpu_cc_dst, 0);
                done = true;
            } else if (eflags_group) {
                p = cond_value(TCG_COND_TSTNE, cpu_cc_src, CC_S);
                done = true;
            }
            break;
        case 6:
            if (op == CC_OP_SBB_SELFQ__) {
                p = cond_value(TCG_COND_NE, cpu_cc_dst, 0);
                done = true;
            }
            break;
        }
    }
    // No short form was found, so all six flags are computed and the wanted ones tested. The
    // signed tests need SF different from OF: shifting right by 4 moves bit 11 onto bit 7, and the
    // XOR leaves the answer there. LE adds ZF on top.
    if (!done) {
        TCGValueI64 f = tcg_temp_new_i64();
        gen_mov_eflags(s, f);
        switch (jcc) {
        case 0:
            p = cond_value(TCG_COND_TSTNE, f, CC_O);
            break;
        case 1:
            p = cond_value(TCG_COND_TSTNE, f, CC_C);
            break;
        case 2:
            p = cond_value(TCG_COND_TSTNE, f, CC_Z);
            break;
        case 3:
            p = cond_value(TCG_COND_TSTNE, f, CC_Z | CC_C);
            break;
        case 4:
            p = cond_value(TCG_COND_TSTNE, f, CC_S);
            break;
        case 5:
            p = cond_value(TCG_COND_TSTNE, f, CC_P);
            break;
        case 6:
        case 7: {
            TCGValueI64 t = tcg_temp_new_i64();
            tcg_gen_shri_i64(t, f, 4);  // OF to SF's place
            tcg_gen_xor_i64(t, t, f);
            tcg_gen_andi_i64(t, t, CC_S);
            if (jcc == 7) {
                TCGValueI64 z = tcg_temp_new_i64();
                tcg_gen_andi_i64(z, f, CC_Z);
                tcg_gen_or_i64(t, t, z);
            }
            p = cond_value(TCG_COND_NE, t, 0);
            break;
        }
        }
    }
    if (inv) {
        // Inverting the comparison at the end means that the code above handles only the eight
        // positive conditions.
        p.cond = tcg_invert_cond(p.cond);
    }
    return p;
}

void gen_setcc(X86TranslationContext *s, int b, TCGValueI64 reg)
{
    PreparedCondition p = gen_prepare_cc(s, b);
    if (p.use_value2) {
        tcg_gen_setcond_i64(p.cond, reg, p.value, p.value2);
    } else {
        tcg_gen_setcondi_i64(p.cond, reg, p.value, p.constant);
    }
}

// Gives 0 or all ones instead of 0 or 1, ready for use as a mask.
void gen_neg_setcc(X86TranslationContext *s, int b, TCGValueI64 reg)
{
    gen_setcc(s, b, reg);
    tcg_gen_neg_i64(reg, reg);
}

// Branches to L when condition B holds. The operands are picked while the kind is still known, and
// the kind is then stored ahead of the branch, so that cpu_cc_op is current on both sides of it.
void gen_jcc(X86TranslationContext *s, int b, TCGBranchLabel *l)
{
    PreparedCondition p = gen_prepare_cc(s, b);
    gen_update_cc_op(s);
    if (p.use_value2) {
        tcg_gen_brcond_i64(p.cond, p.value, p.value2, l);
    } else {
        tcg_gen_brcondi_i64(p.cond, p.value, p.constant, l);
    }
}

// ---------------------------------------------------------------------------
// Helpers of the emitters.

static int op0_ot(X86DecodedInstruction *decode)
{
    // A negative size means that operand 0 is absent, as for instructions that only set flags;
    // operand 1 then gives the size.
    return decode->op[0].ot >= 0 ? decode->op[0].ot : decode->op[1].ot;
}

static bool locked(X86TranslationContext *s)
{
    return s->prefix & PREFIX_LOCK;
}

// A recorded value as the end of the instruction copies it into the lazy
// fields. Every emitter records its values last and the writeback does not
// change them, so a temporary or a constant is taken as it is; a global
// (a guest register) is snapshotted, as the writeback may change it.
static TCGValueI64 cc_record(TCGValueI64 v)
{
    if (tcgv_i64_temp(v)->kind < KIND_GLOBAL || tcgv_i64_temp(v)->kind == KIND_CONST) {
        return v;
    }
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_mov_i64(t, v);
    return t;
}

// Notes the new flag record in the decoded instruction, not in the globals, so the old record
// stays readable through the rest of the emitter and its writeback. A null argument leaves its
// field as it is. DST, SRC and SRC2 must be the values which the readers of kind OP expect.
static void set_cc(X86DecodedInstruction *decode, int op, TCGValueI64 dst, TCGValueI64 src,
                   TCGValueI64 src2)
{
    decode->cc_op = (int8_t)op;
    if (dst) {
        decode->cc_dst = cc_record(dst);
    }
    if (src) {
        decode->cc_src = cc_record(src);
    }
    if (src2) {
        decode->cc_src2 = cc_record(src2);
    }
}

static TCGValueI64 null64()
{
    return (TCGValueI64) nullptr;
}

// One atomic operation on the memory at A0, which also does the store. RET receives the new value
// for the _FETCH operations and the old one for the FETCH_ operations, and the callers pick
// according to what their flags need.
static void gen_atomic(X86TranslationContext *s, AtomicOp aop, TCGValueI64 ret, TCGValueI64 val,
                       int ot)
{
    tcg_gen_atomic_op_i64_chk(aop, ret, tcgv_i64_temp(s->A0), val, (unsigned)s->mmu_index,
                              (GuestMemOp)ot, TCG_TYPE_I64);
}

// ---------------------------------------------------------------------------
// Integer arithmetic and logic.

// Operand 1 of the plain arithmetic and logic emitters: T0, or the register
// disas_insn left it in.
static TCGValueI64 src1(X86TranslationContext *s, const X86DecodedInstruction *decode)
{
    return decode->src1 ? decode->src1 : s->T0;
}

// The sum and the second operand are recorded: CF is later found as sum below addend, so the first
// operand need not be kept.
void gen_ADD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = op0_ot(decode);
    if (locked(s)) {
        gen_atomic(s, ATOMIC_ADD_FETCH, s->T0, s->T1, ot);
    } else {
        tcg_gen_add_i64(s->T0, src1(s, decode), s->T1);
    }
    set_cc(decode, CC_OP_ADDB + ot, s->T0, s->T1, null64());
}

void gen_SUB(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = op0_ot(decode);
    if (locked(s)) {
        // A locked subtraction is an atomic addition of the negated operand. The form that returns
        // the old memory value is used, since that value is the minuend of the flag record; the
        // difference is then computed again outside memory.
        TCGValueI64 neg = tcg_temp_new_i64();
        tcg_gen_neg_i64(neg, s->T1);
        gen_atomic(s, ATOMIC_FETCH_ADD, s->cc_minuend, neg, ot);
        tcg_gen_sub_i64(s->T0, s->cc_minuend, s->T1);
    } else {
        // The minuend is saved before T0 receives the difference, because src1 is often T0 itself.
        tcg_gen_mov_i64(s->cc_minuend, src1(s, decode));
        tcg_gen_sub_i64(s->T0, src1(s, decode), s->T1);
    }
    set_cc(decode, CC_OP_SUBB + ot, s->T0, s->T1, null64());
}

static void gen_ADC_SBB(X86TranslationContext *s, X86DecodedInstruction *decode, bool sub)
{
    int ot = op0_ot(decode);
    // The incoming carry is read while the old flag record is still the current one. It is kept
    // apart as cc_src2, since T1 + carry may overflow: with T1 = 0xff and a carry at 8 bits the
    // total added is 0x100, which leaves the result unchanged and yet carries out.
    TCGValueI64 c = tcg_temp_new_i64();
    gen_compute_eflags_c(s, c);
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_add_i64(t, s->T1, c);
    if (locked(s)) {
        if (sub) {
            TCGValueI64 neg = tcg_temp_new_i64();
            tcg_gen_neg_i64(neg, t);
            gen_atomic(s, ATOMIC_ADD_FETCH, s->T0, neg, ot);
        } else {
            gen_atomic(s, ATOMIC_ADD_FETCH, s->T0, t, ot);
        }
    } else if (sub) {
        tcg_gen_sub_i64(s->T0, s->T0, t);
    } else {
        tcg_gen_add_i64(s->T0, s->T0, t);
    }
    set_cc(decode, (sub ? CC_OP_SBBB : CC_OP_ADCB) + ot, s->T0, s->T1, c);
}

void gen_ADC(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_ADC_SBB(s, decode, false);
}

void gen_SBB(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_ADC_SBB(s, decode, true);
}

// Shared by AND, OR and XOR, which pass both an atomic operation for the locked form and a plain
// one. Only the result is recorded, since CF and OF are zero for this kind.
static void gen_logic(X86TranslationContext *s, X86DecodedInstruction *decode, AtomicOp aop,
                      void (*fn)(TCGValueI64, TCGValueI64, TCGValueI64))
{
    int ot = op0_ot(decode);
    if (locked(s)) {
        gen_atomic(s, aop, s->T0, s->T1, ot);
    } else {
        fn(s->T0, src1(s, decode), s->T1);
    }
    set_cc(decode, CC_OP_LOGICB + ot, s->T0, null64(), null64());
}

void gen_AND(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_logic(s, decode, ATOMIC_AND_FETCH, tcg_gen_and_i64);
}

void gen_OR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_logic(s, decode, ATOMIC_OR_FETCH, tcg_gen_or_i64);
}

void gen_XOR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_logic(s, decode, ATOMIC_XOR_FETCH, tcg_gen_xor_i64);
}

// INC and DEC leave CF alone, so the old carry becomes part of the new record, as cc_src. With a
// kind known here it is computed at once; with a DYNAMIC kind and nothing else waiting, it is put
// off in case nobody reads it.
static void gen_INC_DEC(X86TranslationContext *s, X86DecodedInstruction *decode, int delta)
{
    int ot = op0_ot(decode);
    TCGValueI64 c = tcg_temp_new_i64();
    if (s->cc_op == CC_OP_DYNAMIC && !s->cc_pending && !s->cc_carry_pending) {
        // The carry waits (see cc_carry_pending); the record's CF value is
        // written back as it is meanwhile.
        s->cc_carry_dst = tcg_temp_new_i64();
        s->cc_carry_src = tcg_temp_new_i64();
        s->cc_carry_src2 = tcg_temp_new_i64();
        s->cc_carry_op = tcg_temp_new_i32();
        tcg_gen_mov_i64(s->cc_carry_dst, cpu_cc_dst);
        tcg_gen_mov_i64(s->cc_carry_src, cpu_cc_src);
        tcg_gen_mov_i64(s->cc_carry_src2, cpu_cc_src2);
        tcg_gen_mov_i32(s->cc_carry_op, cpu_cc_op);
        tcg_gen_mov_i64(c, s->cc_carry_src);
        // Staged, not yet pending: gen_flush_cc_pending looks only at cc_carry_pending, so a flush
        // during the rest of this instruction does not consume the snapshot.
        s->cc_carry_staged = true;
    } else {
        gen_compute_eflags_c(s, c);
    }
    if (locked(s)) {
        gen_atomic(s, ATOMIC_ADD_FETCH, s->T0, tcg_constant_i64(delta), ot);
    } else {
        tcg_gen_addi_i64(s->T0, s->T0, delta);
    }
    set_cc(decode, (delta > 0 ? CC_OP_INCB : CC_OP_DECB) + ot, s->T0, c, null64());
}

void gen_INC(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_INC_DEC(s, decode, 1);
}

void gen_DEC(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_INC_DEC(s, decode, -1);
}

// NOT changes no flags, so nothing is recorded. The locked form uses XOR with all ones, which
// inverts each bit in one atomic operation.
void gen_NOT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (locked(s)) {
        gen_atomic(s, ATOMIC_XOR_FETCH, s->T0, tcg_constant_i64(-1), op0_ot(decode));
    } else {
        tcg_gen_not_i64(s->T0, s->T0);
    }
}

void gen_NEG(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = op0_ot(decode);
    TCGValueI64 orig = tcg_temp_new_i64();
    if (locked(s)) {
        // Compare-and-swap loop: negate whatever the memory holds now.
        TCGBranchLabel *retry = gen_new_label();
        TCGValueI64 cur = tcg_temp_new_i64();
        TCGValueI64 neg = tcg_temp_new_i64();
        gen_op_ld_v_rmw(s, ot, cur, s->A0);
        tcg_gen_set_label(retry);
        tcg_gen_neg_i64(neg, cur);
        // The exchange succeeds only if memory still holds CUR. Otherwise ORIG is the newer value,
        // which becomes CUR for the next try; on leaving the loop ORIG is the value that was
        // really negated.
        tcg_gen_atomic_cmpxchg_i64_chk(orig, tcgv_i64_temp(s->A0), cur, neg,
                                       (unsigned)s->mmu_index, (GuestMemOp)ot, TCG_TYPE_I64);
        TCGBranchLabel *done = gen_new_label();
        tcg_gen_brcond_i64(TCG_COND_EQ, orig, cur, done);
        tcg_gen_mov_i64(cur, orig);
        tcg_gen_br(retry);
        tcg_gen_set_label(done);
    } else {
        gen_ext_tl(orig, s->T0, ot, false);
    }
    // The flags are those of 0 - ORIG. With minuend 0 the carry test 0 < ORIG is true for each
    // non-zero operand, which is the CF that NEG defines.
    tcg_gen_movi_i64(s->cc_minuend, 0);
    tcg_gen_neg_i64(s->T0, orig);
    set_cc(decode, CC_OP_SUBB + ot, s->T0, orig, null64());
}

// Nothing to compute: gen_load has put the source into T0 and gen_writeback stores T0 into the
// destination.
void gen_MOV(X86TranslationContext *, X86DecodedInstruction *) {}

// Writes back the bare offset: gen_lea_offset adds no segment base, and the wrap to operand size
// is left to the register write.
void gen_LEA(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lea_offset(s, decode);
    // The address is the value written back (the decoder gives T0 back
    // after the writeback).
    s->T0 = s->A0;
}

void gen_XCHG(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The register operand is written here with the old destination value. T0 then takes the
    // register's former value, held in T1, for the ordinary writeback; in the locked form the
    // atomic exchange has already stored it.
    int ot = decode->op[0].ot;
    if (locked(s)) {
        TCGValueI64 old = tcg_temp_new_i64();
        gen_atomic(s, ATOMIC_XCHG, old, s->T1, ot);
        gen_op_mov_reg_v(s, ot, decode->op[2].n, old);
    } else {
        TCGValueI64 old = tcg_temp_new_i64();
        tcg_gen_mov_i64(old, s->T0);
        gen_op_mov_reg_v(s, ot, decode->op[2].n, old);
        tcg_gen_mov_i64(s->T0, s->T1);
    }
}

void gen_XADD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    TCGValueI64 old = tcg_temp_new_i64();
    if (locked(s)) {
        gen_atomic(s, ATOMIC_FETCH_ADD, old, s->T1, ot);
        // The atomic form returns the value before the addition, which the register needs; the sum
        // for the flags is formed again from it.
        tcg_gen_add_i64(s->T0, old, s->T1);
    } else {
        tcg_gen_mov_i64(old, s->T0);
        tcg_gen_add_i64(s->T0, s->T0, s->T1);
    }
    // The register takes the old destination; for XADD of a register with
    // itself the sum is written last and wins.
    gen_op_mov_reg_v(s, ot, decode->op[2].n, old);
    set_cc(decode, CC_OP_ADDB + ot, s->T0, s->T1, null64());
}

// Compares the accumulator with the destination. If they are equal the destination takes the
// source, otherwise the accumulator takes the destination. The flags are those of accumulator
// minus old destination in both cases.
void gen_CMPXCHG(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[2].ot;
    TCGValueI64 cmpv = tcg_temp_new_i64();
    TCGValueI64 newv = tcg_temp_new_i64();
    TCGValueI64 old = tcg_temp_new_i64();
    gen_op_mov_v_reg(s, ot, cmpv, R_EAX);
    // The new value, the comparand and the old value are all cut to operand size, so that the
    // 64-bit compares below are not upset by upper bits.
    gen_ext_tl(newv, s->T1, ot, false);
    if (locked(s)) {
        tcg_gen_atomic_cmpxchg_i64_chk(old, tcgv_i64_temp(s->A0), cmpv, newv,
                                       (unsigned)s->mmu_index, (GuestMemOp)ot, TCG_TYPE_I64);
    } else {
        gen_ext_tl(old, s->T0, ot, false);
        if (decode->op[0].has_ea) {
            // The store happens in both cases.
            tcg_gen_movcond_i64(TCG_COND_EQ, s->T0, old, cmpv, newv, old);
        } else {
            // A register destination is written only on a match. Writing the old value back would
            // not be neutral, since a 32-bit write clears the upper half. The write is made here
            // under a branch and the ordinary writeback is switched off.
            TCGBranchLabel *differ = gen_new_label();
            tcg_gen_brcond_i64(TCG_COND_NE, old, cmpv, differ);
            gen_op_mov_reg_v(s, ot, decode->op[0].n, newv);
            tcg_gen_set_label(differ);
            decode->op[0].unit = X86_OP_SKIP;
        }
    }
    // The accumulator takes the old value only when they differ.
    TCGBranchLabel *same = gen_new_label();
    // The accumulator is also written under a branch, for the same reason: on a match the upper
    // half of RAX must stay as it was, even at 32 bits.
    tcg_gen_brcond_i64(TCG_COND_EQ, old, cmpv, same);
    gen_op_mov_reg_v(s, ot, R_EAX, old);
    tcg_gen_set_label(same);
    tcg_gen_mov_i64(s->cc_minuend, cmpv);
    TCGValueI64 res = tcg_temp_new_i64();
    tcg_gen_sub_i64(res, cmpv, old);
    set_cc(decode, CC_OP_SUBB + ot, res, old, null64());
}

void gen_CBW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    // The source has half the size of the result, so the sign is taken at ot - 1: a 16-bit result
    // extends from 8 bits, a 64-bit one from 32.
    gen_ext_tl(s->T0, s->T0, ot - 1, true);
}

void gen_CWD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    // After sign extension an arithmetic shift by 63 fills the value with copies of the sign: 0 or
    // all ones, which is what rDX receives.
    gen_ext_tl(s->T0, s->T0, ot, true);
    tcg_gen_sari_i64(s->T0, s->T0, 63);
}

void gen_BSWAP(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (decode->op[0].ot == MO_64) {
        tcg_gen_bswap64_i64(s->T0, s->T0);
    } else {
        tcg_gen_bswap32_i64(s->T0, s->T0, BSWAP_IZ | BSWAP_OZ);
    }
}

// Multiplication and division.

static void gen_mul_common(X86TranslationContext *s, X86DecodedInstruction *decode, bool sign)
{
    // The operand size comes from operand 1, since the product goes to fixed registers. FLAG is
    // built to be non-zero exactly when the upper half of the product matters, which the MUL kind
    // reads as both CF and OF.
    int ot = decode->op[1].ot;
    TCGValueI64 lo = tcg_temp_new_i64();
    TCGValueI64 hi = tcg_temp_new_i64();
    TCGValueI64 a = tcg_temp_new_i64();
    TCGValueI64 b = tcg_temp_new_i64();
    gen_ext_tl(a, s->T0, ot, sign);
    gen_ext_tl(b, s->T1, ot, sign);
    TCGValueI64 flag = tcg_temp_new_i64();
    if (ot == MO_64) {
        if (sign) {
            tcg_gen_muls2_i64(lo, hi, a, b);
            // A signed product fits in 64 bits when the high half is only the sign of the low
            // half, 0 or -1. The difference of the two is zero in just that case.
            TCGValueI64 t = tcg_temp_new_i64();
            tcg_gen_sari_i64(t, lo, 63);
            tcg_gen_sub_i64(flag, hi, t);
        } else {
            tcg_gen_mulu2_i64(lo, hi, a, b);
            tcg_gen_mov_i64(flag, hi);
        }
        tcg_gen_mov_i64(cpu_regs[R_EAX], lo);
        tcg_gen_mov_i64(cpu_regs[R_EDX], hi);
    } else {
        int w = 8 << ot;
        tcg_gen_mul_i64(lo, a, b);
        if (sign) {
            // Below 64 bits the whole product is in LO. Subtracting its sign-extended low part
            // leaves zero if it fits: at 8 bits, 0x10 * 2 = 32 gives 0, but 0x40 * 2 = 128 reads
            // back as -128 and gives 256.
            TCGValueI64 t = tcg_temp_new_i64();
            gen_ext_tl(t, lo, ot, true);
            tcg_gen_sub_i64(flag, lo, t);
        } else {
            tcg_gen_shri_i64(flag, lo, w);
        }
        if (ot == MO_8) {
            // An 8-bit product goes into AX as a whole; the larger sizes split it between rAX and
            // rDX.
            gen_op_mov_reg_v(s, MO_16, R_EAX, lo);
        } else {
            tcg_gen_shri_i64(hi, lo, w);
            gen_op_mov_reg_v(s, ot, R_EAX, lo);
            gen_op_mov_reg_v(s, ot, R_EDX, hi);
        }
    }
    set_cc(decode, CC_OP_MULB + ot, lo, flag, null64());
}

void gen_MUL(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_mul_common(s, decode, false);
}

void gen_IMUL(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_mul_common(s, decode, true);
}

// The two-and-three-operand form keeps only the low half, in T0, and uses the same overflow test
// as gen_mul_common. The 64-bit case needs the high half just for that test.
void gen_IMUL3(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    TCGValueI64 a = tcg_temp_new_i64();
    TCGValueI64 b = tcg_temp_new_i64();
    TCGValueI64 flag = tcg_temp_new_i64();
    gen_ext_tl(a, s->T0, ot, true);
    gen_ext_tl(b, s->T1, ot, true);
    if (ot == MO_64) {
        TCGValueI64 hi = tcg_temp_new_i64();
        tcg_gen_muls2_i64(s->T0, hi, a, b);
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_sari_i64(t, s->T0, 63);
        tcg_gen_sub_i64(flag, hi, t);
    } else {
        tcg_gen_mul_i64(s->T0, a, b);
        TCGValueI64 t = tcg_temp_new_i64();
        gen_ext_tl(t, s->T0, ot, true);
        tcg_gen_sub_i64(flag, s->T0, t);
    }
    set_cc(decode, CC_OP_MULB + ot, s->T0, flag, null64());
}

// Turns the inline 32-bit unsigned division on; when it is false that size goes through the helper
// like the others.
bool x86_div_inline = true;

void gen_DIV(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (decode->op[1].ot != MO_32 || !x86_div_inline) {
        gen_helper_div(decode->op[1].ot, false, s->T0);
        return;
    }
    // EDX below the divisor is exactly the case with no fault (the divisor
    // is not zero and the quotient fits in 32 bits): one host division of
    // EDX:EAX. Otherwise the helper raises #DE as before.
    TCGValueI64 den = tcg_temp_new_i64(), hi = tcg_temp_new_i64();
    TCGValueI64 num = tcg_temp_new_i64(), q = tcg_temp_new_i64(), r = tcg_temp_new_i64();
    TCGBranchLabel *fits = gen_new_label();
    tcg_gen_ext32u_i64(den, s->T0);
    tcg_gen_ext32u_i64(hi, cpu_regs[R_EDX]);
    // With EDX = 1, EAX = 0 and divisor 2 the quotient is 0x80000000, which fits. With EDX = 2 and
    // divisor 2 it would be 0x100000000, one bit too many, and 2 < 2 is false, so the helper is
    // called. Divisor 0 fails the test for any EDX.
    tcg_gen_brcond_i64(TCG_COND_LTU, hi, den, fits);
    gen_helper_div(MO_32, false, s->T0);
    tcg_gen_set_label(fits);
    tcg_gen_deposit_i64(num, cpu_regs[R_EAX], cpu_regs[R_EDX], 32, 32);
    tcg_gen_divremu_i64(q, r, num, den);
    // Both results are computed before either register is written, as the dividend comes from
    // those same registers.
    tcg_gen_ext32u_i64(cpu_regs[R_EAX], q);
    tcg_gen_ext32u_i64(cpu_regs[R_EDX], r);
}

void gen_IDIV(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_helper_div(decode->op[1].ot, true, s->T0);
}

// ---------------------------------------------------------------------------
// Shifts and rotates.

// The count of a shift or rotate: 1 without a count operand, else T1
// masked to 5 bits (6 for 64-bit operands). Returns true with *known set
// when the count is a translation-time constant.
// Whether the count of a shift or rotate of size OT is fixed by the
// encoding, and then its value (masked as the processor masks it).
static bool known_shift_count(const X86DecodedInstruction *decode, int ot, int *value)
{
    // An absent count operand means the one-bit form. Immediates are masked to 5 bits, or 6 for
    // 64-bit operands: an immediate of 33 shifts a 32-bit operand by 1 and a 64-bit one by 33. For
    // 8- and 16-bit operands the result may still exceed the width. VALUE is left unset on a false
    // return.
    if (decode->e.op2 == X86_TYPE_None) {
        *value = 1;
        return true;
    }
    if (decode->op[2].unit == X86_OP_IMM) {
        *value = (int)(decode->op[2].imm & (ot == MO_64 ? 63 : 31));
        return true;
    }
    return false;
}

// True when gen_rotate can take its source straight from the guest register, so that loading T0 is
// unnecessary. A count of zero is excluded: gen_rotate then returns at once and the writeback
// still stores T0, which must therefore have been loaded.
bool rotate32_reads_register(const X86DecodedInstruction *decode)
{
    if (decode->e.gen != gen_ROL && decode->e.gen != gen_ROR) {
        return false;
    }
    const X86DecodedOperand *src = &decode->op[1];
    int value;
    return src->unit == X86_OP_INT && !src->has_ea && src->ot == MO_32 &&
           decode->op[0].ot == MO_32 && known_shift_count(decode, MO_32, &value) && value != 0;
}

// True for the 32-bit constant shifts where gen_shift extracts bit fields and so ignores the upper
// half of its source. The conditions must stay in step with the extract branch there. A zero count
// is excluded, as that branch does not take it.
bool shr32_reads_register(const X86DecodedInstruction *decode)
{
    const X86DecodedOperand *src = &decode->op[1];
    int value;
    return x86_shr_extract && decode->e.gen == gen_SHR && src->unit == X86_OP_INT &&
           !src->has_ea && src->ot == MO_32 && known_shift_count(decode, MO_32, &value) &&
           value != 0;
}

static TCGValueI64 shift_count(X86TranslationContext *s, X86DecodedInstruction *decode, int ot,
                               bool *known, int *value)
{
    int mask = ot == MO_64 ? 63 : 31;
    if (known_shift_count(decode, ot, value)) {
        *known = true;
        return tcg_constant_i64(*value);
    }
    *known = false;
    TCGValueI64 c = tcg_temp_new_i64();
    tcg_gen_andi_i64(c, s->T1, mask);
    return c;
}

// Records a kind whose values only change when the count is not zero.
static void set_cc_shift(X86TranslationContext *s, X86DecodedInstruction *decode, int op,
                         TCGValueI64 dst, TCGValueI64 src, TCGValueI64 count, bool known,
                         int value)
{
    // A constant count of zero leaves the flags alone, so no record is made and the old one stays
    // in force.
    if (known) {
        if (value != 0) {
            set_cc(decode, op, dst, src, null64());
        }
        return;
    }
    // Flushes the deferred flag work as well as storing the kind, so that the globals read below
    // really hold the old record.
    gen_update_cc_op(s);
    TCGValueI64 zero = tcg_constant_i64(0);
    // Whether the old or the new record applies is known only at run time, so the kind becomes
    // DYNAMIC. The values and the kind itself are each chosen by the same test of the count
    // against zero.
    decode->cc_op = CC_OP_DYNAMIC;
    decode->cc_dst = tcg_temp_new_i64();
    decode->cc_src = tcg_temp_new_i64();
    // The old values matter only when the old kind uses them; the
    // discards of dead values must not be read here, so take them as
    // stored in the CPU state.
    TCGValueI64 old_dst = cc_value(s, USES_CC_DST, cpu_cc_dst);
    TCGValueI64 old_src = cc_value(s, USES_CC_SRC, cpu_cc_src);
    tcg_gen_movcond_i64(TCG_COND_EQ, decode->cc_dst, count, zero, old_dst, dst);
    tcg_gen_movcond_i64(TCG_COND_EQ, decode->cc_src, count, zero, old_src, src);
    TCGValueI32 c32 = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(c32, count);
    decode->cc_op_dynamic = tcg_temp_new_i32();
    tcg_gen_movcond_i32(TCG_COND_EQ, decode->cc_op_dynamic, c32, tcg_constant_i32(0),
                        cc_op_value(s), tcg_constant_i32(op));
}

static void gen_shift(X86TranslationContext *s, X86DecodedInstruction *decode, int kind)
{
    // KIND is 0 for SHL, 1 for SHR and 2 for SAR. BEFORE is the operand shifted by one less than
    // the count, which still contains the last bit to be shifted out: at the top for SHL, at bit 0
    // for the right shifts. CF is read from there.
    int ot = decode->op[0].ot;
    bool known;
    int value;
    TCGValueI64 count = shift_count(s, decode, ot, &known, &value);
    TCGValueI64 before = tcg_temp_new_i64();
    TCGValueI64 cm1 = tcg_temp_new_i64();
    tcg_gen_subi_i64(cm1, count, 1);
    // A run-time count of zero would give a shift by -1. The mask keeps the amount between 0 and
    // 63; the value it yields is then not used, as set_cc_shift keeps the old record.
    tcg_gen_andi_i64(cm1, cm1, 63);
    if (kind == 0) {
        tcg_gen_shl_i64(before, s->T0, cm1);
        tcg_gen_shl_i64(s->T0, s->T0, count);
    } else if (kind == 1 && x86_shr_extract && ot == MO_32 && known && value != 0) {
        // The bits above the low half never reach the result: each value
        // is one field of the source, whatever its upper half holds.
        tcg_gen_extract_i64(before, s->T0, (unsigned)value - 1, 33 - (unsigned)value);
        tcg_gen_extract_i64(s->T0, s->T0, (unsigned)value, 32 - (unsigned)value);
    } else if (kind == 1) {
        // The bits that move in from above must be zeros, or copies of the sign for SAR below, so
        // the operand is extended to 64 bits before it is shifted.
        gen_ext_tl(s->T0, s->T0, ot, false);
        tcg_gen_shr_i64(before, s->T0, cm1);
        tcg_gen_shr_i64(s->T0, s->T0, count);
    } else {
        gen_ext_tl(s->T0, s->T0, ot, true);
        tcg_gen_sar_i64(before, s->T0, cm1);
        tcg_gen_sar_i64(s->T0, s->T0, count);
    }
    set_cc_shift(s, decode, (kind == 0 ? CC_OP_SHLB : CC_OP_SARB) + ot, s->T0, before, count,
                 known, value);
}

void gen_SHL(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shift(s, decode, 0);
}

void gen_SHR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shift(s, decode, 1);
}

void gen_SAR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shift(s, decode, 2);
}

// CF and OF (each 0 or 1) after a rotate of W bits whose result is RES.
static void rotate_cf_of(TCGValueI64 res, int w, bool left, TCGValueI64 cf, TCGValueI64 of)
{
    // A left rotate ends with the wrapped bit at bit 0, a right rotate with it at the top. OF is
    // the top bit XOR CF for a left rotate, and the XOR of the two top bits for a right one. The
    // byte 0x81 rotated left by 1 is 0x03, giving CF = 1 and OF = 0 ^ 1 = 1.
    TCGValueI64 msb = tcg_temp_new_i64();
    tcg_gen_extract_i64(msb, res, (unsigned)(w - 1), 1);
    if (left) {
        tcg_gen_andi_i64(cf, res, 1);
        tcg_gen_xor_i64(of, msb, cf);
    } else {
        TCGValueI64 next = tcg_temp_new_i64();
        tcg_gen_extract_i64(next, res, (unsigned)(w - 2), 1);
        tcg_gen_xor_i64(of, msb, next);
        tcg_gen_mov_i64(cf, msb);
    }
}

// The flags after a rotate of W bits whose result is RES: CF and OF from
// the result, the others from OLD (the six flags before).
static TCGValueI64 rotate_flags(TCGValueI64 old, TCGValueI64 res, int w, bool left)
{
    TCGValueI64 cf = tcg_temp_new_i64();
    TCGValueI64 of = tcg_temp_new_i64();
    rotate_cf_of(res, w, left, cf, of);
    TCGValueI64 flags = tcg_temp_new_i64();
    // CF is bit 0 and can be merged as it is; OF has to move to bit 11. Both places are cleared in
    // the old flags first.
    tcg_gen_andi_i64(flags, old, ~(int64_t)(CC_C | CC_O));
    tcg_gen_or_i64(flags, flags, cf);
    tcg_gen_shli_i64(of, of, 11);
    tcg_gen_or_i64(flags, flags, of);
    return flags;
}

static void gen_rotate(X86TranslationContext *s, X86DecodedInstruction *decode, bool left)
{
    int ot = decode->op[0].ot;
    int w = 8 << ot;
    int value;
    bool known = known_shift_count(decode, ot, &value);
    // A masked count of zero changes neither value nor flags. T0 still holds the operand for the
    // writeback.
    if (known && value == 0) {
        return;
    }
    // A constant count needs neither the count nor a zero as values.
    TCGValueI64 count = known ? null64() : shift_count(s, decode, ot, &known, &value);
    // A 32-bit register rotated by a constant takes the result itself: the
    // writeback has nothing left to do.
    const bool reads_register = known && decode->rotate32_reg;
    const bool own_writeback = reads_register && !decode->op[0].has_ea;
    // With its own writeback the rotate targets the guest register directly, and operand 0 is
    // marked X86_OP_SKIP further down. Otherwise the result goes to a fresh temporary.
    TCGValueI64 res = own_writeback ? cpu_regs[decode->op[0].n] : tcg_temp_new_i64();
    TCGValueI64 zero = known ? null64() : tcg_constant_i64(0);
    if (known) {
        // An immediate count: the rotation is fixed at translation time.
        int c = value % w;
        if (c == 0) {
            gen_ext_tl(res, s->T0, ot, false);
        } else if (w == 64) {
            if (left) {
                tcg_gen_rotli_i64(res, s->T0, (unsigned)c);
            } else {
                tcg_gen_rotri_i64(res, s->T0, (unsigned)c);
            }
        } else if (w == 32) {
            TCGValueI64 src = reads_register ? cpu_regs[decode->op[1].n] : s->T0;
            if (tcg_z32_rotate) {
                tcg_gen_rotli_z32(res, src, (unsigned)c, left);
            } else {
                TCGValueI32 r32 = tcg_temp_new_i32();
                tcg_gen_extrl_i64_i32(r32, src);
                if (left) {
                    tcg_gen_rotli_i32(r32, r32, (unsigned)c);
                } else {
                    tcg_gen_rotri_i32(r32, r32, (unsigned)c);
                }
                tcg_gen_extu_i32_i64(res, r32);
            }
            if (own_writeback) {
                decode->op[0].unit = X86_OP_SKIP;
            }
        } else {
            TCGValueI64 v = tcg_temp_new_i64();
            gen_ext_tl(v, s->T0, ot, false);
            TCGValueI64 back = tcg_temp_new_i64();
            // No host rotate is used for narrow operands; two shifts of the zero-extended value
            // are joined. The byte 0x81 rotated left by 1 is 0x102 | 0x01 = 0x103, cut to 0x03.
            tcg_gen_shli_i64(res, v, (unsigned)(left ? c : w - c));
            tcg_gen_shri_i64(back, v, (unsigned)(left ? w - c : c));
            tcg_gen_or_i64(res, res, back);
            gen_ext_tl(res, res, ot, false);
        }
    } else {
        TCGValueI64 v = tcg_temp_new_i64();
        gen_ext_tl(v, s->T0, ot, false);
        TCGValueI64 c = tcg_temp_new_i64();
        if (w == 64) {
            tcg_gen_mov_i64(c, count);
        } else {
            tcg_gen_remu_i64(c, count, tcg_constant_i64(w));
        }
        TCGValueI64 back = tcg_temp_new_i64();
        TCGValueI64 wc = tcg_temp_new_i64();
        tcg_gen_subfi_i64(wc, w, c);
        // A 64-bit rotate by zero would need a shift by 64, which the mask turns into 0; the value
        // is then ORed with itself, which does no harm.
        tcg_gen_andi_i64(wc, wc, 63);
        if (left) {
            tcg_gen_shl_i64(res, v, c);
            tcg_gen_shr_i64(back, v, wc);
        } else {
            tcg_gen_shr_i64(res, v, c);
            tcg_gen_shl_i64(back, v, wc);
        }
        tcg_gen_or_i64(res, res, back);
        gen_ext_tl(res, res, ot, false);
        tcg_gen_movcond_i64(TCG_COND_EQ, res, c, zero, v, res);
    }
    // The result is the value written back (the decoder gives T0 back
    // after the writeback).
    s->T0 = res;
    if (known) {
        // The other flags are those of the record before: the merge waits
        // until something can see them (most often the next instruction
        // replaces every flag and it is never made). Nothing here changes
        // the record's values, so a fault in the writeback sees them as
        // they were before the instruction, with the kind of its start.
        assert(!s->cc_pending);
        s->cc_pending = true;
        // The kind from before the rotate is kept here for the merge, while s->cc_op already moves
        // on to the kind the merge will produce. Code that reads flags must therefore flush first,
        // or it would pair the new kind with old values.
        s->cc_pending_op = s->cc_op;
        s->cc_pending_result = res;
        s->cc_pending_width = (int8_t)w;
        s->cc_pending_left = left;
        int after = cc_kind_after_rotate(s->cc_op, w, left);
        if (s->cc_op != after) {
            s->cc_op = after;
            s->cc_op_dirty = true;
        }
        return;
    }
    // A count known only at run time: a zero count leaves every flag. The
    // flags before are computed into a value of this instruction only, so
    // that the record stays as it was until the writeback is done.
    TCGValueI64 old = gen_eflags_value(s);
    TCGValueI64 flags = rotate_flags(old, res, w, left);
    // The test uses the masked count, not the count modulo the width: a byte rotated by 8 keeps
    // its value but still sets CF and OF, while a count of zero keeps the old flags.
    tcg_gen_movcond_i64(TCG_COND_EQ, flags, count, zero, old, flags);
    set_cc(decode, CC_OP_EFLAGS, null64(), flags, null64());
}

void gen_ROL(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_rotate(s, decode, true);
}

void gen_ROR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_rotate(s, decode, false);
}

// ---------------------------------------------------------------------------
// Flags.

void gen_SETcc(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_setcc(s, decode->b & 0xf, s->T0);
}

void gen_CMOVcc(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 c = tcg_temp_new_i64();
    gen_setcc(s, decode->b & 0xf, c);
    // T0, the old destination, is kept when the condition fails and is still written back. A
    // 32-bit CMOV thus clears the upper half of its register whether or not it moves.
    tcg_gen_movcond_i64(TCG_COND_NE, s->T0, c, tcg_constant_i64(0), s->T1, s->T0);
}

// Shared by CLC, STC and CMC: the flags are brought into word form, one bit is changed by FN with
// mask K, and the new word is recorded as an EFLAGS record.
static void gen_flag_op(X86TranslationContext *s, X86DecodedInstruction *decode,
                        void (*fn)(TCGValueI64, TCGValueI64, int64_t), int64_t k)
{
    gen_compute_eflags(s);
    TCGValueI64 f = tcg_temp_new_i64();
    fn(f, cpu_cc_src, k);
    set_cc(decode, CC_OP_EFLAGS, null64(), f, null64());
}

void gen_CLC(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_flag_op(s, decode, tcg_gen_andi_i64, ~(int64_t)CC_C);
}

void gen_STC(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_flag_op(s, decode, tcg_gen_ori_i64, CC_C);
}

void gen_CMC(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_flag_op(s, decode, tcg_gen_xori_i64, CC_C);
}

void gen_LAHF(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_compute_eflags(s);
    TCGValueI64 t = tcg_temp_new_i64();
    // AH receives SF, ZF, AF, PF and CF in their places in the flags word. Bit 1 always reads as
    // one in EFLAGS, hence the OR with 2. OF lies outside the low byte and is not copied.
    tcg_gen_andi_i64(t, cpu_cc_src, CC_S | CC_Z | CC_A | CC_P | CC_C);
    tcg_gen_ori_i64(t, t, 2);
    tcg_gen_deposit_i64(cpu_regs[R_EAX], cpu_regs[R_EAX], t, 8, 8);
}

void gen_SAHF(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_compute_eflags(s);
    TCGValueI64 ah = tcg_temp_new_i64();
    TCGValueI64 f = tcg_temp_new_i64();
    tcg_gen_extract_i64(ah, cpu_regs[R_EAX], 8, 8);
    tcg_gen_andi_i64(ah, ah, CC_S | CC_Z | CC_A | CC_P | CC_C);
    // OF is not in AH, so it is carried over from the old flags, while the other five are
    // replaced.
    tcg_gen_andi_i64(f, cpu_cc_src, CC_O);
    tcg_gen_or_i64(f, f, ah);
    set_cc(decode, CC_OP_EFLAGS, null64(), f, null64());
}

static void gen_set_direction(int step)
{
    // The direction flag is held as a step of +1 or -1, which string_step only has to scale by the
    // element size.
    TCGValueI32 t = tcg_constant_i32(step);
    tcg_gen_st_i32(t, tcg_env, offsetof(X86CpuArchState, direction_step));
}

void gen_CLD(X86TranslationContext *, X86DecodedInstruction *)
{
    gen_set_direction(1);
}

void gen_STD(X86TranslationContext *, X86DecodedInstruction *)
{
    gen_set_direction(-1);
}

// ---------------------------------------------------------------------------
// Stack.

static int stack_ot(X86TranslationContext *s)
{
    // In 64-bit mode a push or pop moves 8 bytes, or 2 with a 16-bit operand size; there is no
    // 4-byte form. Elsewhere the operand size decides.
    if (CODE64(s)) {
        return s->op_size == MO_16 ? MO_16 : MO_64;
    }
    return s->op_size;
}

static int stack_addr_size(X86TranslationContext *s)
{
    // The width of the stack pointer depends on the mode and the stack segment, not on the address
    // size of the instruction.
    return CODE64(s) ? MO_64 : SS32(s) ? MO_32 : MO_16;
}

// The address of a stack slot, in a value of the instruction's own: it is
// used by the access right after it and never across a branch, so it need
// not outlive the instruction (A0 keeps the address of a memory operand).
static TCGValueI64 gen_stack_addr(X86TranslationContext *s, TCGValueI64 offset)
{
    if (stack_addr_size(s) == MO_64) {
        // Here the offset itself is returned rather than a copy. gen_stack_addr_free compares the
        // two, so that a temporary or guest register of the caller is not freed by mistake.
        return offset;  // no segment base, no wrap
    }
    TCGValueI64 a = tcg_temp_ebb_new_i64();
    int saved = s->addr_size;
    // gen_lea_v_seg_to wraps to s->addr_size, which belongs to the instruction's own memory
    // operand, so the stack's size is put in its place for this one call and then restored.
    s->addr_size = stack_addr_size(s);
    gen_lea_v_seg_to(s, a, offset, R_SS, -1);
    s->addr_size = saved;
    return a;
}

static void gen_stack_addr_free(TCGValueI64 a, TCGValueI64 offset)
{
    if ((uintptr_t)a != (uintptr_t)offset) {
        tcg_temp_free_i64(a);
    }
}

// Writes rSP at the width of the stack: on a 16-bit stack only SP changes and the upper bits of
// ESP survive.
static void gen_stack_update(X86TranslationContext *s, TCGValueI64 new_sp)
{
    gen_op_mov_reg_v(s, stack_addr_size(s), R_ESP, new_sp);
}

// The value is stored below the current top first and rSP is moved afterwards, so a store that
// faults leaves rSP unchanged and the instruction can be restarted.
static void gen_push_v(X86TranslationContext *s, TCGValueI64 val)
{
    int ot = stack_ot(s);
    TCGValueI64 sp = tcg_temp_ebb_new_i64();
    tcg_gen_subi_i64(sp, cpu_regs[R_ESP], 1 << ot);
    TCGValueI64 a = gen_stack_addr(s, sp);
    gen_op_st_v(s, ot, val, a);
    gen_stack_addr_free(a, sp);
    gen_stack_update(s, sp);
    tcg_temp_free_i64(sp);
}

// The stack slot at register BASE read into DST; then rSP moved past it
// (BASE plus the slot). A load that faults leaves rSP as it was.
static void gen_stack_slot_load(X86TranslationContext *s, int base, TCGValueI64 dst)
{
    TCGValueI64 a = gen_stack_addr(s, cpu_regs[base]);
    gen_op_ld_v(s, stack_ot(s), dst, a);
    gen_stack_addr_free(a, cpu_regs[base]);
}

static void gen_stack_slot_release(X86TranslationContext *s, int base)
{
    TCGValueI64 sp = tcg_temp_ebb_new_i64();
    tcg_gen_addi_i64(sp, cpu_regs[base], 1 << stack_ot(s));
    gen_stack_update(s, sp);
    tcg_temp_free_i64(sp);
}

// rSP moves right after the load. When the popped value is destined for rSP itself, the writeback
// that follows replaces the incremented pointer with it.
static void gen_pop_v(X86TranslationContext *s, TCGValueI64 dst)
{
    gen_stack_slot_load(s, R_ESP, dst);
    gen_stack_slot_release(s, R_ESP);
}

void gen_PUSH(X86TranslationContext *s, X86DecodedInstruction *)
{
    // The address of a memory operand must survive the push.
    TCGValueI64 v = tcg_temp_new_i64();
    tcg_gen_mov_i64(v, s->T0);
    gen_push_v(s, v);
}

void gen_POP(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (decode->op[0].unit == X86_OP_SEG || decode->op[0].has_ea) {
        // The segment is loaded, or the memory destination written (A0,
        // its address, was formed with rSP past the slot), and may fault
        // before rSP moves.
        int ot = stack_ot(s);
        if (decode->op[0].has_ea) {
            decode->op[0].ot = ot;
        }
        gen_stack_slot_load(s, R_ESP, s->T0);
        gen_writeback(s, decode, 0, s->T0);
        decode->op[0].unit = X86_OP_SKIP;
        gen_stack_slot_release(s, R_ESP);
        return;
    }
    // A0 (a memory destination's address) is left as it is.
    gen_pop_v(s, s->T0);
    // The size is fixed here because the pop uses the stack operand size, which in 64-bit mode is
    // 64 bits where the plain operand size would be 32.
    decode->op[0].ot = stack_ot(s);
}

// The frame's load may fault: rSP moves only after it, as one update to
// rBP plus the slot.
void gen_LEAVE(X86TranslationContext *s, X86DecodedInstruction *)
{
    TCGValueI64 v = tcg_temp_new_i64();
    gen_stack_slot_load(s, R_EBP, v);
    gen_stack_slot_release(s, R_EBP);
    // rBP is written last because the release of the slot still computes the new rSP from its old
    // value.
    gen_op_mov_reg_v(s, stack_ot(s), R_EBP, v);
}

void gen_PUSHF(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_update_cc_op(s);
    TCGValueI64 f = tcg_temp_new_i64();
    gen_helper_read_eflags(f);
    gen_push_v(s, f);
}

void gen_POPF(X86TranslationContext *s, X86DecodedInstruction *)
{
    // The mask names the flags that POPF may change beyond the arithmetic ones. CPL 0 may change
    // IF and IOPL; a CPL not above IOPL may change IF only. With a 16-bit operand the flags above
    // bit 15, such as AC and ID, are masked off.
    uint32_t mask = TF_MASK | AC_MASK | ID_MASK | NT_MASK;
    if (s->cpl == 0) {
        mask |= IF_MASK | IOPL_MASK;
    } else if (s->cpl <= s->iopl) {
        mask |= IF_MASK;
    }
    if (stack_ot(s) == MO_16) {
        mask &= 0xffff;
    }
    TCGValueI64 f = tcg_temp_new_i64();
    gen_pop_v(s, f);
    gen_helper_write_eflags(f, tcg_constant_i32((int32_t)mask));
    // The helper has left the flags in EFLAGS form in the CPU state, so the translator only adopts
    // that kind; passing false means that no store of the kind is needed.
    set_cc_op_1(s, CC_OP_EFLAGS, false);
    gen_update_eip_next(s);
    // The single-step trap follows POPF when TF was set before it (the
    // block then steps); a TF that POPF sets traps after the next
    // instruction, in a block of its own.
    s->base.stop_kind = BLOCK_END_EIP_SET;
}

// ---------------------------------------------------------------------------
// Control transfer.

void gen_JMP(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_bnd_jmp(s);
    // When the translation can simply go on at the target, the block does not end here and the
    // kind need not be stored.
    if (gen_jmp_rel_follow(s, s->op_size, (int64_t)decode->immediate)) {
        return;
    }
    gen_update_cc_op(s);
    gen_jmp_rel(s, s->op_size, (int64_t)decode->immediate, 0);
}

void gen_Jcc(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_bnd_jmp(s);  // taken or not
    // Three cheaper treatments of the branch are tried in turn, and the first that accepts it has
    // emitted everything needed. Only if all decline does the block end with two exits.
    if (gen_jcc_skip(s, decode->b & 0xf, (int64_t)decode->immediate) ||
        gen_jcc_follow(s, decode->b & 0xf, (int64_t)decode->immediate) ||
        gen_jcc_side_exit(s, decode->b & 0xf, (int64_t)decode->immediate)) {
        return;
    }
    TCGBranchLabel *taken = gen_new_label();
    gen_jcc(s, decode->b & 0xf, taken);
    const bool loops = gen_jcc_end_may_loop(s, (int64_t)decode->immediate, tcg_ctx->ops_tail);
    // The fall-through exit is emitted first, straight after the conditional branch, and the taken
    // path follows at its label.
    gen_jmp_rel_csize(s, 0, 1);
    tcg_gen_set_label(taken);
    if (loops) {
        tcg_ctx->loop.label = taken;  // the next pass, in this block
        tcg_ctx->loop.scan = s->followed;
    }
    gen_jmp_rel(s, s->op_size, (int64_t)decode->immediate, 0);
}

static TCGValueI64 rcx_at_addr_size(X86TranslationContext *s)
{
    TCGValueI64 t = tcg_temp_new_i64();
    gen_ext_tl(t, cpu_regs[R_ECX], s->addr_size, false);
    return t;
}

void gen_JCXZ(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGBranchLabel *taken = gen_new_label();
    // The kind is stored before the branch, because both paths leave the block and need it
    // current.
    gen_update_cc_op(s);
    tcg_gen_brcondi_i64(TCG_COND_EQ, rcx_at_addr_size(s), 0, taken);
    gen_jmp_rel_csize(s, 0, 1);
    tcg_gen_set_label(taken);
    gen_jmp_rel(s, s->op_size, (int64_t)decode->immediate, 0);
}

static void gen_loop_common(X86TranslationContext *s, X86DecodedInstruction *decode, int zf)
{
    // ZF is -1 for LOOP, 1 for LOOPE and 0 for LOOPNE, the value ZF must have for the jump to be
    // taken. The flag is read before the count changes, and the decrement itself records no flags.
    TCGBranchLabel *not_taken = gen_new_label();
    TCGValueI64 z = tcg_temp_new_i64();
    if (zf >= 0) {
        gen_setcc(s, 4, z);  // ZF as 0 or 1
    }
    gen_update_cc_op(s);
    TCGValueI64 c = tcg_temp_new_i64();
    // The count is decremented at address size before it is tested. A count of 0 therefore wraps
    // to its largest value and the loop is taken.
    tcg_gen_subi_i64(c, cpu_regs[R_ECX], 1);
    gen_op_mov_reg_v(s, s->addr_size, R_ECX, c);
    tcg_gen_brcondi_i64(TCG_COND_EQ, rcx_at_addr_size(s), 0, not_taken);
    if (zf >= 0) {
        tcg_gen_brcondi_i64(TCG_COND_NE, z, zf, not_taken);
    }
    gen_jmp_rel(s, s->op_size, (int64_t)decode->immediate, 0);
    tcg_gen_set_label(not_taken);
    gen_jmp_rel_csize(s, 0, 1);
}

void gen_LOOP(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_loop_common(s, decode, -1);
}

void gen_LOOPE(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_loop_common(s, decode, 1);
}

void gen_LOOPNE(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_loop_common(s, decode, 0);
}

// After a call's push of its return address, which ends the block: the
// return prediction's record of it (64-bit code, 8-byte slots), for a
// return address on the block's first page. In a position-independent
// block that address comes from the run-time EIP: the page offsets, and so
// the physical address of the block returned to, are those of every alias.
// RET is the value pushed (the same temporary, not computed again).
static void gen_ret_predict_push(X86TranslationContext *s, TCGValueI64 ret)
{
    if (CODE64(s) && stack_ot(s) == MO_64 && s->code_base == 0 &&
        translator_is_same_page(&s->base, s->pc)) {
        tcg_gen_ret_predict_push(offsetof(X86CpuArchState, ret_table), cpu_regs[R_ESP], ret,
                                 offsetof(X86CpuArchState, eip));
    }
}

void gen_CALL(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The return address is pushed before the jump is handled. Once the push is done rSP points at
    // the slot, which is what gen_ret_predict_push records together with the address; a call that
    // is followed within the block makes no such record.
    TCGValueI64 ret = eip_next_tl(s);
    gen_push_v(s, ret);
    gen_bnd_jmp(s);
    if (gen_jmp_rel_follow(s, s->op_size, (int64_t)decode->immediate)) {
        return;
    }
    gen_ret_predict_push(s, ret);
    gen_update_cc_op(s);
    gen_jmp_rel(s, s->op_size, (int64_t)decode->immediate, 0);
}

static void gen_jmp_to_value(X86TranslationContext *s, TCGValueI64 dest, int ot)
{
    gen_update_cc_op(s);
    // The target is cut to operand size as it enters EIP. pc_save is set to -1 since EIP no longer
    // has a value known at translation time, and the block has to end in an indirect jump.
    gen_ext_tl(cpu_eip, dest, ot, false);
    s->pc_save = -1;
    gen_bnd_jmp(s);
    gen_eob(s, BLOCK_END_JUMP);
}

// An indirect jump or call through a table (its memory operand has a base
// and an index register): its word's load keeps the TLB entry it finds for
// the next jump through the table, and so does the load of the byte or
// word that the instruction before put into the index register (a
// bytecode's fetch, the next such fetch likely on the same page).
static void mark_jump_table_load(X86TranslationContext *s, const X86DecodedInstruction *decode)
{
    if (decode->op[1].has_ea && decode->mem.base >= 0 && decode->mem.index >= 0) {
        translator_dispatch_jump = true;
        tcg_mark_jump_table_load(tcg_last_guest_load(), decode->mem.base);
        // The remembered fetch counts only if it came from the instruction directly before this
        // one and filled the very register used as the index; otherwise it has nothing to do with
        // this jump.
        if (s->fetch_load && s->fetch_load_insn == (int)s->base.num_insns - 1 &&
            s->fetch_load_dest == decode->mem.index) {
            tcg_mark_jump_table_load(s->fetch_load, s->fetch_load_base);
        }
    }
}

void gen_CALL_m(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    mark_jump_table_load(s, decode);
    TCGValueI64 dest = tcg_temp_new_i64();
    tcg_gen_mov_i64(dest, s->T0);
    TCGValueI64 ret = eip_next_tl(s);
    gen_push_v(s, ret);
    gen_ret_predict_push(s, ret);
    gen_jmp_to_value(s, dest, decode->op[1].ot);
}

void gen_JMP_m(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    mark_jump_table_load(s, decode);
    gen_jmp_to_value(s, s->T0, decode->op[1].ot);
}

void gen_RET(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = stack_ot(s);
    // No prediction is made when the instruction just before stored to the top of the stack, as in
    // PUSH followed by RET, since the slot then need not hold the address that a call put there.
    if (translator_ret_predict && CODE64(s) && ot == MO_64 &&
        s->stack_top_store_insn != (int)s->base.num_insns - 1) {
        // The slot popped, for the return prediction at the block's end.
        s->ret_slot = tcg_temp_new_i64();
        tcg_gen_mov_i64(s->ret_slot, cpu_regs[R_ESP]);
        s->ret_predict = true;
    }
    TCGValueI64 dest = tcg_temp_new_i64();
    gen_pop_v(s, dest);
    if (decode->e.op1 == X86_TYPE_I) {
        TCGValueI64 sp = tcg_temp_new_i64();
        // The immediate form releases that many more bytes above the return address, taken as an
        // unsigned 16-bit number.
        tcg_gen_addi_i64(sp, cpu_regs[R_ESP], (int64_t)(decode->immediate & 0xffff));
        gen_stack_update(s, sp);
    }
    gen_jmp_to_value(s, dest, ot);
}

void gen_UD(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_UD(s);
}

// ---------------------------------------------------------------------------
// Strings.

static TCGValueI64 string_step(int ot)
{
    // Scales the direction step to bytes: for 4-byte elements with the direction flag set, -1 << 2
    // = -4. It is read at run time, as a block is not tied to one direction.
    TCGValueI64 d = tcg_temp_new_i64();
    tcg_gen_ld32s_i64(d, tcg_env, offsetof(X86CpuArchState, direction_step));
    tcg_gen_shli_i64(d, d, ot);
    return d;
}

static void gen_string_src_addr(X86TranslationContext *s)
{
    gen_lea_v_seg(s, cpu_regs[R_ESI], R_DS, s->seg_override);
}

// The destination is always ES:rDI (no override); ES has no base in 64-bit
// mode.
static void gen_string_dst_addr(X86TranslationContext *s)
{
    // Outside 64-bit mode ES is passed as an override too, not just as the default, which makes
    // gen_lea_v_seg_to add its base even where default segments are skipped.
    gen_lea_v_seg(s, cpu_regs[R_EDI], R_ES, CODE64(s) ? -1 : R_ES);
}

// The pointer is written at address size, so with 16-bit addresses SI or DI wraps and the upper
// bits remain.
static void gen_string_advance(X86TranslationContext *s, int reg, TCGValueI64 step)
{
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_add_i64(t, cpu_regs[reg], step);
    gen_op_mov_reg_v(s, s->addr_size, reg, t);
}

enum { STR_MOVS, STR_STOS, STR_LODS, STR_CMPS, STR_SCAS };

// One iteration; CMPS and SCAS leave their flags in the globals with the
// kind stored.
static void gen_string_once(X86TranslationContext *s, int kind, int ot)
{
    // In each kind the pointers move only after the memory accesses of the element, so a fault on
    // either access leaves them at the element to be retried.
    TCGValueI64 step = string_step(ot);
    TCGValueI64 a = tcg_temp_new_i64();
    TCGValueI64 b = tcg_temp_new_i64();
    switch (kind) {
    case STR_MOVS:
        gen_string_src_addr(s);
        gen_op_ld_v(s, ot, a, s->A0);
        gen_string_dst_addr(s);
        gen_op_st_v(s, ot, a, s->A0);
        gen_string_advance(s, R_ESI, step);
        gen_string_advance(s, R_EDI, step);
        return;
    case STR_STOS:
        gen_string_dst_addr(s);
        // The low bytes of rAX are stored directly; the store takes as many as the element size
        // says.
        gen_op_st_v(s, ot, cpu_regs[R_EAX], s->A0);
        gen_string_advance(s, R_EDI, step);
        return;
    case STR_LODS:
        gen_string_src_addr(s);
        gen_op_ld_v(s, ot, a, s->A0);
        gen_op_mov_reg_v(s, ot, R_EAX, a);
        gen_string_advance(s, R_ESI, step);
        return;
    case STR_CMPS:
        gen_string_src_addr(s);
        gen_op_ld_v(s, ot, a, s->A0);
        gen_string_dst_addr(s);
        gen_op_ld_v(s, ot, b, s->A0);
        gen_string_advance(s, R_ESI, step);
        gen_string_advance(s, R_EDI, step);
        break;
    case STR_SCAS:
        gen_op_mov_v_reg(s, ot, a, R_EAX);
        gen_string_dst_addr(s);
        gen_op_ld_v(s, ot, b, s->A0);
        gen_string_advance(s, R_EDI, step);
        break;
    }
    // CMPS and SCAS write the record straight into the globals instead of going through set_cc,
    // because a repeated form needs it current after each element inside the loop.
    tcg_gen_mov_i64(s->cc_minuend, a);
    tcg_gen_sub_i64(cpu_cc_dst, a, b);
    tcg_gen_mov_i64(cpu_cc_src, b);
    set_cc_op(s, CC_OP_SUBB + ot);
}

// Branches to L when V masked by MASK compares with 0 by COND (EQ or NE).
static void gen_brcond_masked(TCGCondition cond, TCGValueI64 v, uint64_t mask,
                              TCGBranchLabel *l)
{
    // A full mask needs no AND, so the value is compared as it is.
    if (mask == ~(uint64_t)0) {
        tcg_gen_brcondi_i64(cond, v, 0, l);
        return;
    }
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_andi_i64(t, v, (int64_t)mask);
    tcg_gen_brcondi_i64(cond, t, 0, l);
}

// Sets or clears RF in the stored EFLAGS at run time, apart from the six lazy flags.
static void gen_eflags_rf(bool set)
{
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_ld_i64(t, tcg_env, offsetof(X86CpuArchState, eflags));
    if (set) {
        tcg_gen_ori_i64(t, t, RF_MASK);
    } else {
        tcg_gen_andi_i64(t, t, ~(int64_t)RF_MASK);
    }
    tcg_gen_st_i64(t, tcg_env, offsetof(X86CpuArchState, eflags));
}

// REP MOVS and REP STOS with 32- or 64-bit addresses: each trip of the loop
// first does at once the elements that lie on the current pages when both
// are plain RAM (helper_rep_bulk; none with DF set, at a page edge, on
// device memory, a watched page or a page holding code), then one element
// as the plain loop does, which crosses the page edge or takes the fault.
// The same bound of 65536 elements per run of the block holds.
static void gen_string_rep_bulk(X86TranslationContext *s, int kind, int ot)
{
    TCGBranchLabel *head = gen_new_label();
    TCGBranchLabel *done = gen_new_label();
    // RF is remembered and then taken out of the translator's own flags; the exits below set or
    // clear the stored bit accordingly.
    bool rf = s->hflags & RF_MASK;
    s->hflags &= ~(uint32_t)RF_MASK;
    uint64_t mask = s->addr_size == MO_32 ? 0xffffffff : ~(uint64_t)0;

    gen_update_cc_op(s);
    // Tells the restore after a fault to take the kind from the CPU state instead of from the
    // instruction's start, since later trips of the loop no longer match what was known there.
    s->base.insn_start->args[1] = (uint64_t)(int64_t)CC_OP_DYNAMIC;
    set_cc_op_1(s, CC_OP_DYNAMIC, false);

    TCGValueI64 budget = tcg_temp_new_i64();
    tcg_gen_movi_i64(budget, 65536);
    tcg_gen_set_label(head);
    TCGValueI64 src = tcg_temp_new_i64();
    TCGValueI64 dst = tcg_temp_new_i64();
    if (kind == STR_MOVS) {
        gen_string_src_addr(s);
        tcg_gen_mov_i64(src, s->A0);
    } else {
        // STOS has no source address, so the helper is given 0.
        tcg_gen_movi_i64(src, 0);
    }
    gen_string_dst_addr(s);
    tcg_gen_mov_i64(dst, s->A0);
    TCGValueI64 n = tcg_temp_new_i64();
    // The descriptor packs MOVS in bit 0, the element size from bit 1, the address size from bit 3
    // and the MMU index from bit 8. A MOVS of 4-byte elements with 64-bit addresses is 1 + 4 + 24
    // = 29 plus the index times 256.
    uint32_t desc = (kind == STR_MOVS ? 1u : 0u) | ((uint32_t)ot << 1) |
                    ((uint32_t)s->addr_size << 3) | ((uint32_t)s->mmu_index << 8);
    gen_helper_rep_bulk(n, src, dst, desc);
    // Tested after the helper, which covers both a count that was zero from the start and one the
    // bulk step has finished. N is subtracted below from the budget alone; rCX is read again here.
    gen_brcond_masked(TCG_COND_EQ, cpu_regs[R_ECX], mask, done);
    TCGValueI64 next = tcg_temp_new_i64();
    // The new count is computed before the element but written only after it, so a fault in the
    // element leaves rCX counting that element.
    tcg_gen_subi_i64(next, cpu_regs[R_ECX], 1);
    gen_string_once(s, kind, ot);
    gen_op_mov_reg_v(s, s->addr_size, R_ECX, next);
    gen_update_cc_op(s);
    // Charges the bulk elements and the single one to the budget. When it runs out with elements
    // left, the block ends on this same instruction.
    tcg_gen_sub_i64(budget, budget, n);
    tcg_gen_subi_i64(budget, budget, 1);
    tcg_gen_brcondi_i64(TCG_COND_GT, budget, 0, head);

    // Another run of the instruction; RF keeps a code breakpoint on it from
    // firing again.
    gen_brcond_masked(TCG_COND_EQ, cpu_regs[R_ECX], mask, done);
    if (!rf) {
        gen_eflags_rf(true);
    }
    // The displacement is minus the instruction's length, relative to the next instruction, so
    // execution resumes at the start of this one.
    gen_jmp_rel_csize(s, -(int64_t)(s->pc - s->base.pc_next), 0);

    tcg_gen_set_label(done);
    // DONE is reached from several places, so the kind assumed here must be the one valid for all
    // of them: whatever cpu_cc_op holds.
    set_cc_op_1(s, CC_OP_DYNAMIC, false);
    if (rf) {
        gen_eflags_rf(false);
    }
    gen_jmp_rel_csize(s, 0, 1);
}

// A repeated string instruction: a loop inside the block, up to 65536
// iterations (65537 when the last one completes the count) per run of the
// block; with more to do the block ends on the instruction, so that
// interrupts are taken and the next run goes on. With instruction
// counting, debugger single-step, the trap flag or an interrupt shadow each
// run of the block does one iteration.
static void gen_string_rep(X86TranslationContext *s, int kind, int ot)
{
    TCGBranchLabel *last = gen_new_label();
    TCGBranchLabel *head = gen_new_label();
    TCGBranchLabel *done = gen_new_label();
    bool stay = !(s->base.block->cflags & (CF_COUNT_INSNS | CF_DEBUG_STEP)) &&
                !(s->hflags & (0x100 | 0x8));
    if (stay && (kind == STR_MOVS || kind == STR_STOS) && s->addr_size != MO_16) {
        gen_string_rep_bulk(s, kind, ot);
        return;
    }
    bool rf = s->hflags & RF_MASK;
    s->hflags &= ~(uint32_t)RF_MASK;
    uint64_t mask = s->addr_size == MO_16   ? 0xffff
                    : s->addr_size == MO_32 ? 0xffffffff
                                            : ~(uint64_t)0;

    // A fault in any iteration takes the kind from the CPU state, which
    // every iteration keeps current.
    gen_update_cc_op(s);
    s->base.insn_start->args[1] = (uint64_t)(int64_t)CC_OP_DYNAMIC;
    set_cc_op_1(s, CC_OP_DYNAMIC, false);

    // A count of zero does nothing at all: no access, no pointer change and no new flags.
    gen_brcond_masked(TCG_COND_EQ, cpu_regs[R_ECX], mask, done);
    TCGValueI64 next = tcg_temp_new_i64();
    tcg_gen_subi_i64(next, cpu_regs[R_ECX], 1);
    if (s->addr_size == MO_32) {
        tcg_gen_ext32u_i64(next, next);
        mask = ~(uint64_t)0;
    }
    if (stay) {
        // NEXT is the count that will remain after the coming element. Zero means that this
        // element completes the count, and it is emitted separately at LAST, so the loop body
        // proper always has more to do.
        gen_brcond_masked(TCG_COND_EQ, next, mask, last);
    }

    tcg_gen_set_label(head);
    gen_string_once(s, kind, ot);
    gen_op_mov_reg_v(s, s->addr_size, R_ECX, next);
    gen_update_cc_op(s);
    if (kind == STR_CMPS || kind == STR_SCAS) {
        // REPZ ends when ZF is clear, REPNZ when it is set.
        TCGValueI64 r = tcg_temp_new_i64();
        gen_ext_tl(r, cpu_cc_dst, ot, false);
        // Leaves as soon as an element ends the search, with rCX and the pointers already moved
        // past it. The difference in cc_dst, cut to element size, stands for ZF.
        tcg_gen_brcondi_i64((s->prefix & PREFIX_REPZ) ? TCG_COND_NE : TCG_COND_EQ, r, 0, done);
    }
    if (stay) {
        tcg_gen_subi_i64(next, next, 1);
        // The loop repeats until the low 16 bits of NEXT are zero. A count of 70000 starts with
        // NEXT = 69999 and stops after 4463 elements at NEXT = 65536, where the block ends on this
        // instruction. The next run has 65537 left, does 65536 in the loop, finds NEXT = 0 and
        // finishes at LAST.
        gen_brcond_masked(TCG_COND_NE, next, 0xffff, head);
        gen_brcond_masked(TCG_COND_EQ, next, mask, last);
    }

    // Another run of the instruction; RF keeps a code breakpoint on it from
    // firing again.
    if (!rf) {
        gen_eflags_rf(true);
    }
    gen_jmp_rel_csize(s, -(int64_t)(s->pc - s->base.pc_next), 0);

    if (stay) {
        tcg_gen_set_label(last);
        // LAST is entered both from before the loop and from its end, so the kind is again taken
        // as unknown at translation time.
        set_cc_op_1(s, CC_OP_DYNAMIC, false);
        gen_string_once(s, kind, ot);
        gen_op_mov_reg_v(s, s->addr_size, R_ECX, next);
        gen_update_cc_op(s);
    }

    tcg_gen_set_label(done);
    set_cc_op_1(s, CC_OP_DYNAMIC, false);
    if (rf) {
        gen_eflags_rf(false);
    }
    gen_jmp_rel_csize(s, 0, 1);
}

static void gen_string(X86TranslationContext *s, X86DecodedInstruction *decode, int kind)
{
    int ot = decode->op[1].ot >= 0 ? decode->op[1].ot : decode->op[0].ot;
    if (kind == STR_SCAS) {
        ot = decode->op[1].ot;
    }
    bool rep = s->prefix & (PREFIX_REPZ | PREFIX_REPNZ);
    if (!rep) {
        gen_string_once(s, kind, ot);
        return;
    }
    gen_string_rep(s, kind, ot);
}

void gen_MOVS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_string(s, decode, STR_MOVS);
}

void gen_STOS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // gen_string_once stores each element itself, so the ordinary writeback of operand 0 must not
    // run as well.
    decode->op[0].unit = X86_OP_SKIP;
    gen_string(s, decode, STR_STOS);
}

void gen_LODS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_string(s, decode, STR_LODS);
}

void gen_CMPS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_string(s, decode, STR_CMPS);
}

void gen_SCAS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_string(s, decode, STR_SCAS);
}

// ---------------------------------------------------------------------------
// Bit test, scan and count.

static void gen_bt_common(X86TranslationContext *s, X86DecodedInstruction *decode, int kind)
{
    // KIND is 0 for BT, 1 for BTS, 2 for BTR and 3 for BTC. CF is the old value of the bit in all
    // of them; they differ in what happens to the operand.
    int ot = decode->op[1].ot;
    int w = 8 << ot;
    TCGValueI64 bit = tcg_temp_new_i64();
    // The bit number is taken modulo the operand width. For a register offset into memory,
    // gen_lea_modrm has already moved the address by the whole operands that this drops.
    tcg_gen_andi_i64(bit, s->T1, w - 1);
    TCGValueI64 mask = tcg_temp_new_i64();
    tcg_gen_shl_i64(mask, tcg_constant_i64(1), bit);
    TCGValueI64 old = tcg_temp_new_i64();
    if (locked(s) && kind != 0) {
        static const AtomicOp aops[4] = {ATOMIC_FETCH_OR, ATOMIC_FETCH_OR, ATOMIC_FETCH_AND,
                                         ATOMIC_FETCH_XOR};
        TCGValueI64 m = mask;
        // BTR clears its bit by an atomic AND, which needs the inverted mask; the other two use
        // the mask itself. The first table entry is not reached, as KIND 0 is kept out above.
        if (kind == 2) {
            m = tcg_temp_new_i64();
            tcg_gen_not_i64(m, mask);
        }
        gen_atomic(s, aops[kind], old, m, ot);
    } else {
        tcg_gen_mov_i64(old, s->T0);
        switch (kind) {
        case 1:
            tcg_gen_or_i64(s->T0, s->T0, mask);
            break;
        case 2:
            tcg_gen_andc_i64(s->T0, s->T0, mask);
            break;
        case 3:
            tcg_gen_xor_i64(s->T0, s->T0, mask);
            break;
        }
    }
    TCGValueI64 cf = tcg_temp_new_i64();
    tcg_gen_shr_i64(cf, old, bit);
    tcg_gen_andi_i64(cf, cf, 1);
    // Only CF changes. The flags are taken as a separate value so that the record stays intact if
    // storing the operand faults.
    TCGValueI64 f = gen_eflags_value(s);
    tcg_gen_andi_i64(f, f, ~(int64_t)CC_C);
    tcg_gen_or_i64(f, f, cf);
    set_cc(decode, CC_OP_EFLAGS, null64(), f, null64());
}

void gen_BT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_bt_common(s, decode, 0);
}

void gen_BTS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_bt_common(s, decode, 1);
}

void gen_BTR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_bt_common(s, decode, 2);
}

void gen_BTC(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_bt_common(s, decode, 3);
}

static void gen_bit_scan(X86TranslationContext *s, X86DecodedInstruction *decode, bool reverse)
{
    int ot = decode->op[0].ot;
    TCGValueI64 src = tcg_temp_new_i64();
    gen_ext_tl(src, s->T0, ot, false);
    TCGValueI64 r = tcg_temp_new_i64();
    if (reverse) {
        // The XOR with 63 turns the number of leading zeros into a bit index: 0x50 has 57 of them
        // in 64 bits, and 57 ^ 63 = 6. The default result for a zero source is replaced below.
        tcg_gen_clzi_i64(r, src, 64);
        tcg_gen_xori_i64(r, r, 63);
    } else {
        tcg_gen_ctzi_i64(r, src, 0);
    }
    // A zero source leaves the destination as it was.
    tcg_gen_movcond_i64(TCG_COND_EQ, s->T0, src, tcg_constant_i64(0), s->T1, r);
    // The source is recorded, not the index, because ZF must tell whether the source was zero; an
    // index of 0 is a normal result.
    set_cc(decode, CC_OP_LOGICB + ot, src, null64(), null64());
}

void gen_BSF(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_bit_scan(s, decode, false);
}

void gen_BSR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_bit_scan(s, decode, true);
}

void gen_TZCNT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    int w = 8 << ot;
    TCGValueI64 src = tcg_temp_new_i64();
    gen_ext_tl(src, s->T0, ot, false);
    // A zero source gives the operand width. The source is what the record needs, as CF is set
    // when it is zero.
    tcg_gen_ctzi_i64(s->T0, src, w);
    set_cc(decode, CC_OP_BMILGB + ot, s->T0, src, null64());
}

void gen_LZCNT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    int w = 8 << ot;
    TCGValueI64 src = tcg_temp_new_i64();
    gen_ext_tl(src, s->T0, ot, false);
    tcg_gen_clzi_i64(s->T0, src, 64);
    // The zeros are counted in 64 bits and the surplus is taken off: for the 16-bit value 0x0100
    // that is 55 - 48 = 7, and for zero 64 - 48 = 16.
    tcg_gen_subi_i64(s->T0, s->T0, 64 - w);
    set_cc(decode, CC_OP_BMILGB + ot, s->T0, src, null64());
}

void gen_POPCNT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    TCGValueI64 src = tcg_temp_new_i64();
    gen_ext_tl(src, s->T0, ot, false);
    tcg_gen_ctpop_i64(s->T0, src);
    // The source stands for the result here: the count is zero exactly when the source is, so ZF
    // comes out the same.
    set_cc(decode, CC_OP_POPCNT, src, null64(), null64());
}

// ---------------------------------------------------------------------------
// Rotates through the carry and double shifts.

static void gen_rotate_carry(X86TranslationContext *s, X86DecodedInstruction *decode, bool left)
{
    // The operand and CF rotate together as a value of w + 1 bits. The code joins two shifted
    // parts, B and C, and takes the new CF as the lowest bit of B before that bit is dropped.
    int ot = decode->op[0].ot;
    int w = 8 << ot;
    int mask = ot == MO_64 ? 63 : 31;
    TCGValueI64 count = tcg_temp_new_i64();
    bool known = false;
    if (decode->e.op2 == X86_TYPE_None) {
        known = true;
        tcg_gen_movi_i64(count, 1);
    } else if (decode->op[2].unit == X86_OP_IMM) {
        int c = (int)(decode->op[2].imm & mask);
        if (w < 32) {
            // A byte with CF is 9 bits long, so a count of 9 comes back to the start and 10 acts
            // as 1. At 32 and 64 bits the masked count is already below w + 1.
            c %= w + 1;
        }
        // Nothing moves, and the flags stay as they are too, so there is no record to make.
        if (c == 0) {
            return;
        }
        known = true;
        tcg_gen_movi_i64(count, c);
    } else {
        tcg_gen_andi_i64(count, s->T1, mask);
        if (w < 32) {
            tcg_gen_remu_i64(count, count, tcg_constant_i64(w + 1));
        }
    }
    TCGValueI64 old_flags = gen_eflags_value(s);
    TCGValueI64 old = tcg_temp_new_i64();
    gen_ext_tl(old, s->T0, ot, false);
    TCGValueI64 cf = tcg_temp_new_i64();
    tcg_gen_andi_i64(cf, old_flags, CC_C);
    // c1 = old:CF as a (w+1)-bit value shifted left by one.
    TCGValueI64 c1 = tcg_temp_new_i64();
    tcg_gen_shli_i64(c1, old, 1);
    tcg_gen_or_i64(c1, c1, cf);
    TCGValueI64 n1 = tcg_temp_new_i64();
    tcg_gen_subi_i64(n1, count, 1);
    tcg_gen_andi_i64(n1, n1, 63);
    TCGValueI64 d = tcg_temp_new_i64();
    // As w - 1 is all ones in binary, the XOR computes w - 1 - n1, that is, the width minus the
    // count, with no risk of a negative amount.
    tcg_gen_xori_i64(d, n1, w - 1);
    tcg_gen_andi_i64(d, d, 63);
    TCGValueI64 b = tcg_temp_new_i64();
    TCGValueI64 c = tcg_temp_new_i64();
    if (left) {
        // Rotating the byte 0x81 left by 1 with CF clear: C = 0x102 and B = 0x81 >> 7 = 1. The new
        // CF is 1, B becomes 0, and the result is 0x102 cut to 0x02.
        tcg_gen_shl_i64(c, c1, n1);
        tcg_gen_shr_i64(b, old, d);
    } else {
        // Rotating the byte 0x81 right by 1 with CF set: B = 0x81, so the new CF is 1 and B
        // becomes 0x40. C = 0x103 << 7 adds bit 7, and the result is 0xc0.
        tcg_gen_shr_i64(b, old, n1);
        tcg_gen_shl_i64(c, c1, d);
    }
    TCGValueI64 newcf = tcg_temp_new_i64();
    tcg_gen_andi_i64(newcf, b, 1);
    tcg_gen_shri_i64(b, b, 1);
    TCGValueI64 res = tcg_temp_new_i64();
    tcg_gen_or_i64(res, b, c);
    gen_ext_tl(res, res, ot, false);
    TCGValueI64 of = tcg_temp_new_i64();
    // OF reports whether the top bit changed between the old and the new value.
    tcg_gen_xor_i64(of, res, old);
    tcg_gen_extract_i64(of, of, w - 1, 1);
    tcg_gen_shli_i64(of, of, 11);
    TCGValueI64 flags = tcg_temp_new_i64();
    tcg_gen_andi_i64(flags, old_flags, ~(int64_t)(CC_C | CC_O));
    tcg_gen_or_i64(flags, flags, newcf);
    tcg_gen_or_i64(flags, flags, of);
    if (!known) {
        TCGValueI64 zero = tcg_constant_i64(0);
        // A run-time count of zero, also one reduced to zero by the modulo, keeps both the old
        // flags and the operand.
        tcg_gen_movcond_i64(TCG_COND_EQ, flags, count, zero, old_flags, flags);
        tcg_gen_movcond_i64(TCG_COND_EQ, res, count, zero, s->T0, res);
    }
    tcg_gen_mov_i64(s->T0, res);
    set_cc(decode, CC_OP_EFLAGS, null64(), flags, null64());
}

void gen_RCL(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_rotate_carry(s, decode, true);
}

void gen_RCR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_rotate_carry(s, decode, false);
}

// The double shift of T0 with T1 by COUNT (1 to the mask); returns the
// value shifted by COUNT - 1 for the flags.
static TCGValueI64 gen_shiftd_rm_T1(X86TranslationContext *s, int ot, bool right,
                                    TCGValueI64 count)
{
    TCGValueI64 tmp = tcg_temp_new_i64();
    TCGValueI64 cm1 = tcg_temp_new_i64();
    tcg_gen_subi_i64(cm1, count, 1);
    tcg_gen_andi_i64(cm1, cm1, 63);
    if (ot == MO_64) {
        TCGValueI64 other = tcg_temp_new_i64();
        TCGValueI64 back = tcg_temp_new_i64();
        // 63 - cm1 equals 64 minus the count, the distance by which the other operand fills the
        // gap. Building it from cm1 keeps it between 0 and 63.
        tcg_gen_xori_i64(back, cm1, 63);
        if (right) {
            tcg_gen_shr_i64(tmp, s->T0, cm1);
            tcg_gen_shr_i64(s->T0, s->T0, count);
            tcg_gen_shl_i64(other, s->T1, back);
        } else {
            tcg_gen_shl_i64(tmp, s->T0, cm1);
            tcg_gen_shl_i64(s->T0, s->T0, count);
            tcg_gen_shr_i64(other, s->T1, back);
        }
        tcg_gen_or_i64(s->T0, s->T0, other);
        return tmp;
    }
    TCGValueI64 pat = tcg_temp_new_i64();
    TCGValueI64 lo = tcg_temp_new_i64();
    if (ot == MO_32) {
        if (right) {
            tcg_gen_ext32u_i64(lo, s->T0);
            // Two 32-bit operands fit in one 64-bit value: source above operand for a right shift,
            // operand above source for a left shift, whose result is then read from the upper
            // half.
            tcg_gen_shli_i64(pat, s->T1, 32);
        } else {
            tcg_gen_ext32u_i64(lo, s->T1);
            tcg_gen_shli_i64(pat, s->T0, 32);
        }
        tcg_gen_or_i64(pat, pat, lo);
    } else {
        // operand : source : operand
        assert(ot == MO_16);
        TCGValueI64 src = tcg_temp_new_i64();
        tcg_gen_ext16u_i64(lo, s->T0);
        tcg_gen_ext16u_i64(src, s->T1);
        tcg_gen_shli_i64(src, src, 16);
        tcg_gen_shli_i64(pat, s->T0, 32);
        // With operand 0x1234 and source 0x5678 the pattern is 0x123456781234. Right by 4 its low
        // 16 bits are 0x8123; left by 4 and then down by 32 they are 0x2345. The operand appears
        // at both ends so that counts above 16 still find bits to shift in.
        tcg_gen_or_i64(pat, pat, src);
        tcg_gen_or_i64(pat, pat, lo);
    }
    if (right) {
        tcg_gen_shr_i64(tmp, pat, cm1);
        tcg_gen_shr_i64(s->T0, pat, count);
    } else {
        tcg_gen_shl_i64(tmp, pat, cm1);
        tcg_gen_shl_i64(s->T0, pat, count);
        // Applies to both values, so that the one shifted by a step less also has its top bit at
        // the operand's own position, where the SHL kind looks for CF.
        tcg_gen_shri_i64(tmp, tmp, 32);
        tcg_gen_shri_i64(s->T0, s->T0, 32);
    }
    return tmp;
}

static void gen_shiftd(X86TranslationContext *s, X86DecodedInstruction *decode, bool right)
{
    int ot = decode->op[0].ot;
    int mask = ot == MO_64 ? 63 : 31;
    bool known = decode->e.op3 == X86_TYPE_I;
    int value = 0;
    TCGValueI64 count;
    if (known) {
        value = (int)(decode->immediate & mask);
        if (value == 0) {
            return;
        }
        count = tcg_constant_i64(value);
    } else {
        count = tcg_temp_new_i64();
        // Without an immediate the count is CL, masked like that of the other shifts.
        tcg_gen_andi_i64(count, cpu_regs[R_ECX], mask);
    }
    TCGValueI64 old = tcg_temp_new_i64();
    tcg_gen_mov_i64(old, s->T0);
    TCGValueI64 tmp = gen_shiftd_rm_T1(s, ot, right, count);
    if (!known) {
        // gen_shiftd_rm_T1 expects a count of at least 1; for zero its result is meaningless and
        // the saved operand is put back.
        tcg_gen_movcond_i64(TCG_COND_EQ, s->T0, count, tcg_constant_i64(0), old, s->T0);
    }
    set_cc_shift(s, decode, (right ? CC_OP_SARB : CC_OP_SHLB) + ot, s->T0, tmp, count, known,
                 value);
}

void gen_SHLD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shiftd(s, decode, false);
}

void gen_SHRD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shiftd(s, decode, true);
}

// ---------------------------------------------------------------------------
// BMI1, BMI2, ADX, MOVBE, CMPXCHG8B, XLAT.

void gen_ANDN(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    // The first source is the one that is inverted: the result is T1 & ~T0.
    tcg_gen_andc_i64(s->T0, s->T1, s->T0);
    set_cc(decode, CC_OP_LOGICB + ot, s->T0, null64(), null64());
}

void gen_BEXTR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    int w = 8 << ot;
    TCGValueI64 start = tcg_temp_new_i64();
    TCGValueI64 len = tcg_temp_new_i64();
    TCGValueI64 src = tcg_temp_new_i64();
    TCGValueI64 zero = tcg_constant_i64(0);
    // Bits 0 to 7 of T1 give the start and bits 8 to 15 the length. With T1 = 0x0804 the source
    // 0xabcd gives 0xabcd >> 4 = 0xabc, of which the low 8 bits, 0xbc, remain.
    tcg_gen_extract_i64(start, s->T1, 0, 8);
    tcg_gen_extract_i64(len, s->T1, 8, 8);
    gen_ext_tl(src, s->T0, ot, false);
    TCGValueI64 st = tcg_temp_new_i64();
    tcg_gen_andi_i64(st, start, 63);
    tcg_gen_shr_i64(s->T0, src, st);
    // The shift amount was masked to 6 bits, so a start at or past the width has to be caught
    // separately; no bits are left and the result is zero.
    tcg_gen_movcond_i64(TCG_COND_GEU, s->T0, start, tcg_constant_i64(w), zero, s->T0);
    // Keep the low LEN bits when LEN is below the width.
    TCGValueI64 m = tcg_temp_new_i64();
    TCGValueI64 l = tcg_temp_new_i64();
    tcg_gen_andi_i64(l, len, 63);
    tcg_gen_shl_i64(m, tcg_constant_i64(1), l);
    tcg_gen_subi_i64(m, m, 1);
    // A length of the full width or more keeps everything. The shifted mask cannot express that,
    // since the length was cut to 6 bits.
    tcg_gen_movcond_i64(TCG_COND_GEU, m, len, tcg_constant_i64(w), tcg_constant_i64(-1), m);
    tcg_gen_and_i64(s->T0, s->T0, m);
    set_cc(decode, CC_OP_LOGICB + ot, s->T0, null64(), null64());
}

void gen_BLSI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    TCGValueI64 src = tcg_temp_new_i64();
    tcg_gen_mov_i64(src, s->T1);  // the source is operand 2
    // A value ANDed with its negation keeps only the lowest set bit: 0x58 gives 0x08. The source
    // is recorded because CF is set when it is not zero.
    tcg_gen_neg_i64(s->T0, src);
    tcg_gen_and_i64(s->T0, s->T0, src);
    set_cc(decode, CC_OP_BLSIB + ot, s->T0, src, null64());
}

void gen_BLSMSK(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    TCGValueI64 src = tcg_temp_new_i64();
    tcg_gen_mov_i64(src, s->T1);  // the source is operand 2
    // Subtracting 1 flips the lowest set bit and all below it, so the XOR marks exactly those:
    // 0x58 ^ 0x57 = 0x0f. A zero source gives all ones, with CF set.
    tcg_gen_subi_i64(s->T0, src, 1);
    tcg_gen_xor_i64(s->T0, s->T0, src);
    set_cc(decode, CC_OP_BMILGB + ot, s->T0, src, null64());
}

void gen_BLSR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    TCGValueI64 src = tcg_temp_new_i64();
    tcg_gen_mov_i64(src, s->T1);  // the source is operand 2
    // ANDing with the value less 1 clears the lowest set bit: 0x58 & 0x57 = 0x50.
    tcg_gen_subi_i64(s->T0, src, 1);
    tcg_gen_and_i64(s->T0, s->T0, src);
    set_cc(decode, CC_OP_BMILGB + ot, s->T0, src, null64());
}

void gen_BZHI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    int w = 8 << ot;
    TCGValueI64 n = tcg_temp_new_i64();
    tcg_gen_extract_i64(n, s->T1, 0, 8);
    TCGValueI64 m = tcg_temp_new_i64();
    TCGValueI64 l = tcg_temp_new_i64();
    tcg_gen_andi_i64(l, n, 63);
    tcg_gen_shl_i64(m, tcg_constant_i64(-1), l);
    // Clears the bits from index N upwards: with N = 4, 0xab becomes 0x0b. An index at or past the
    // width leaves the operand whole, which the selection below takes care of.
    tcg_gen_andc_i64(m, s->T0, m);
    TCGValueI64 inside = tcg_temp_new_i64();
    tcg_gen_setcondi_i64(TCG_COND_LTU, inside, n, w);
    tcg_gen_movcond_i64(TCG_COND_NE, s->T0, inside, tcg_constant_i64(0), m, s->T0);
    // INSIDE serves as the source value of the record: the kind sets CF when it is zero, that is,
    // when the index was not below the width.
    set_cc(decode, CC_OP_BMILGB + ot, s->T0, inside, null64());
}

// Unsigned multiplication into two registers that records no flags. The low half is written here
// to the register named by vex_v, and the high half goes through the ordinary writeback.
void gen_MULX(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    TCGValueI64 lo = tcg_temp_new_i64();
    TCGValueI64 hi = tcg_temp_new_i64();
    if (ot == MO_64) {
        tcg_gen_mulu2_i64(lo, hi, s->T0, s->T1);
    } else {
        TCGValueI64 a = tcg_temp_new_i64();
        TCGValueI64 b = tcg_temp_new_i64();
        tcg_gen_ext32u_i64(a, s->T0);
        tcg_gen_ext32u_i64(b, s->T1);
        tcg_gen_mul_i64(lo, a, b);
        tcg_gen_shri_i64(hi, lo, 32);
    }
    // The low half goes to vvvv first: with both the same register the
    // high half wins.
    gen_op_mov_reg_v(s, ot, s->vex_v, lo);
    tcg_gen_mov_i64(s->T0, hi);
}

void gen_PDEP(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 src = tcg_temp_new_i64();
    gen_ext_tl(src, s->T0, decode->op[0].ot, false);
    gen_helper_pdep(s->T0, src, s->T1);
}

void gen_PEXT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 src = tcg_temp_new_i64();
    gen_ext_tl(src, s->T0, decode->op[0].ot, false);
    gen_helper_pext(s->T0, src, s->T1);
}

void gen_RORX(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = decode->op[0].ot;
    // The count is an immediate masked to the operand width. Unlike gen_rotate, this records no
    // flags.
    int c = (int)(decode->immediate & (ot == MO_64 ? 63 : 31));
    if (ot == MO_64) {
        tcg_gen_rotri_i64(s->T0, s->T0, c);
    } else {
        TCGValueI32 t = tcg_temp_new_i32();
        tcg_gen_extrl_i64_i32(t, s->T0);
        tcg_gen_rotri_i32(t, t, c);
        tcg_gen_extu_i32_i64(s->T0, t);
    }
}

static void gen_shiftx(X86TranslationContext *s, X86DecodedInstruction *decode, int kind)
{
    int ot = decode->op[0].ot;
    TCGValueI64 c = tcg_temp_new_i64();
    // The count is masked like that of the older shifts, but no flags are recorded, so a count of
    // zero needs no special care.
    tcg_gen_andi_i64(c, s->T1, ot == MO_64 ? 63 : 31);
    if (kind == 0) {
        tcg_gen_shl_i64(s->T0, s->T0, c);
    } else if (kind == 1) {
        gen_ext_tl(s->T0, s->T0, ot, false);
        tcg_gen_shr_i64(s->T0, s->T0, c);
    } else {
        gen_ext_tl(s->T0, s->T0, ot, true);
        tcg_gen_sar_i64(s->T0, s->T0, c);
    }
}

void gen_SHLX(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shiftx(s, decode, 0);
}

void gen_SHRX(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shiftx(s, decode, 1);
}

void gen_SARX(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shiftx(s, decode, 2);
}

// ADCX and ADOX: an addition with CF or OF alone as carry in and out.
static void gen_adcox(X86TranslationContext *s, X86DecodedInstruction *decode, int flag)
{
    int ot = decode->op[0].ot;
    // Both flags are needed in word form, since one is the carry in and the others have to be
    // kept.
    gen_compute_eflags(s);
    TCGValueI64 cin = tcg_temp_new_i64();
    tcg_gen_extract_i64(cin, cpu_cc_src, flag == CC_C ? 0 : 11, 1);
    TCGValueI64 a = tcg_temp_new_i64();
    TCGValueI64 b = tcg_temp_new_i64();
    gen_ext_tl(a, s->T0, ot, false);
    gen_ext_tl(b, s->T1, ot, false);
    TCGValueI64 cout = tcg_temp_new_i64();
    if (ot == MO_64) {
        TCGValueI64 zero = tcg_constant_i64(0);
        TCGValueI64 hi = tcg_temp_new_i64();
        tcg_gen_add2_i64(s->T0, hi, a, zero, b, zero);
        TCGValueI64 hi2 = tcg_temp_new_i64();
        // Two additions in 128 bits: first the operands, then the carry in on top of that sum.
        // Together they carry out at most once, so HI2 ends as 0 or 1.
        tcg_gen_add2_i64(s->T0, hi2, s->T0, hi, cin, zero);
        tcg_gen_mov_i64(cout, hi2);
    } else {
        tcg_gen_add_i64(s->T0, a, b);
        tcg_gen_add_i64(s->T0, s->T0, cin);
        // The operands were zero-extended, so the 32-bit sum with carry is exact in 64 bits and
        // its bit 32 is the carry out.
        tcg_gen_shri_i64(cout, s->T0, 32);
    }
    TCGValueI64 f = tcg_temp_new_i64();
    tcg_gen_andi_i64(f, cpu_cc_src, ~(int64_t)flag);
    if (flag == CC_O) {
        tcg_gen_shli_i64(cout, cout, 11);
    }
    tcg_gen_or_i64(f, f, cout);
    set_cc(decode, CC_OP_EFLAGS, null64(), f, null64());
}

void gen_ADCX(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_adcox(s, decode, CC_C);
}

void gen_ADOX(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_adcox(s, decode, CC_O);
}

// The memory operand is the emitter's own: loaded or stored byte-swapped.
void gen_MOVBE(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    bool store = decode->op[0].has_ea;
    int ot = store ? decode->op[1].ot : decode->op[0].ot;
    // The direction decides which operand gives the size. A load is made here before the swap and
    // a store after it, and both use the address already in A0.
    if (!store) {
        gen_op_ld_v(s, ot, s->T0, s->A0);
    }
    if (ot == MO_64) {
        tcg_gen_bswap64_i64(s->T0, s->T0);
    } else if (ot == MO_32) {
        tcg_gen_bswap32_i64(s->T0, s->T0, BSWAP_IZ | BSWAP_OZ);
    } else {
        tcg_gen_bswap16_i64(s->T0, s->T0, BSWAP_IZ | BSWAP_OZ);
    }
    if (store) {
        gen_op_st_v(s, ot, s->T0, s->A0);
    }
}

void gen_CMPXCHG8B(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 cmpv = tcg_temp_new_i64();
    TCGValueI64 newv = tcg_temp_new_i64();
    TCGValueI64 old = tcg_temp_new_i64();
    // The 8 bytes are compared as one 64-bit value with EDX in the upper half and EAX in the
    // lower; ECX:EBX is the replacement. The atomic exchange is used with or without a LOCK
    // prefix.
    tcg_gen_deposit_i64(cmpv, cpu_regs[R_EAX], cpu_regs[R_EDX], 32, 32);
    tcg_gen_deposit_i64(newv, cpu_regs[R_EBX], cpu_regs[R_ECX], 32, 32);
    tcg_gen_atomic_cmpxchg_i64_chk(old, tcgv_i64_temp(s->A0), cmpv, newv, (unsigned)s->mmu_index,
                                   (GuestMemOp)MO_64, TCG_TYPE_I64);
    TCGValueI64 z = tcg_temp_new_i64();
    tcg_gen_setcond_i64(TCG_COND_EQ, z, old, cmpv);
    TCGBranchLabel *same = gen_new_label();
    // EDX and EAX are written only on a mismatch, because a 32-bit write would otherwise clear the
    // upper halves of both registers.
    tcg_gen_brcondi_i64(TCG_COND_NE, z, 0, same);
    tcg_gen_ext32u_i64(cpu_regs[R_EAX], old);
    tcg_gen_shri_i64(cpu_regs[R_EDX], old, 32);
    tcg_gen_set_label(same);
    // The flags are computed after the label, on the path that both outcomes share; under the
    // branch they would be missing on one of them.
    gen_compute_eflags(s);
    TCGValueI64 f = tcg_temp_new_i64();
    tcg_gen_andi_i64(f, cpu_cc_src, ~(int64_t)CC_Z);
    tcg_gen_shli_i64(z, z, 6);
    tcg_gen_or_i64(f, f, z);
    decode->op[0].unit = X86_OP_SKIP;
    set_cc(decode, CC_OP_EFLAGS, null64(), f, null64());
}

void gen_XLAT(X86TranslationContext *s, X86DecodedInstruction *)
{
    TCGValueI64 a = tcg_temp_new_i64();
    // T0 holds the table index. The sum with rBX is wrapped to address size by gen_lea_v_seg, and
    // DS is the segment unless overridden.
    tcg_gen_add_i64(a, cpu_regs[R_EBX], s->T0);
    gen_lea_v_seg(s, a, R_DS, s->seg_override);
    gen_op_ld_v(s, MO_8, s->T0, s->A0);
}

void gen_ENTER(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int ot = stack_ot(s);
    int size = 1 << ot;
    // The nesting level is taken modulo 32 and the frame size as an unsigned 16-bit number.
    int level = (int)(decode->op[2].imm & 31);
    uint64_t frame = decode->op[1].imm & 0xffff;
    TCGValueI64 bp = tcg_temp_new_i64();
    tcg_gen_mov_i64(bp, cpu_regs[R_EBP]);
    gen_push_v(s, bp);
    TCGValueI64 frame_temp = tcg_temp_new_i64();
    // The new frame pointer is rSP as it stands right after the old rBP was pushed. It is kept
    // aside, since the pushes below move rSP further.
    gen_ext_tl(frame_temp, cpu_regs[R_ESP], stack_addr_size(s), false);
    if (level > 0) {
        TCGValueI64 ptr = tcg_temp_new_i64();
        TCGValueI64 v = tcg_temp_new_i64();
        // For level L, L - 1 frame pointers are copied from below the old rBP and then the new
        // frame pointer is pushed, L values in all. Level 0 skips this part, and level 1 pushes
        // only the new pointer.
        for (int i = 1; i < level; i++) {
            tcg_gen_subi_i64(ptr, bp, (int64_t)size * i);
            TCGValueI64 a = gen_stack_addr(s, ptr);
            gen_op_ld_v(s, ot, v, a);
            gen_stack_addr_free(a, ptr);
            gen_push_v(s, v);
        }
        gen_push_v(s, frame_temp);
    }
    gen_op_mov_reg_v(s, ot, R_EBP, frame_temp);
    TCGValueI64 sp = tcg_temp_new_i64();
    tcg_gen_subi_i64(sp, cpu_regs[R_ESP], (int64_t)frame);
    gen_stack_update(s, sp);
}

// CMPXCHG16B: RDX:RAX against the 16 aligned bytes at A0, RCX:RBX stored
// when equal; RDX:RAX always receive the old value. Atomic with LOCK.
void gen_CMPXCHG16B(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI128 cmpv = tcg_temp_new_i128();
    TCGValueI128 newv = tcg_temp_new_i128();
    TCGValueI128 old = tcg_temp_new_i128();
    tcg_gen_concat_i64_i128(cmpv, cpu_regs[R_EAX], cpu_regs[R_EDX]);
    tcg_gen_concat_i64_i128(newv, cpu_regs[R_EBX], cpu_regs[R_ECX]);
    const GuestMemOp mop = (GuestMemOp)(GMO_128 | GMO_AL16);
    if (s->prefix & PREFIX_LOCK) {
        tcg_gen_atomic_cmpxchg_i128_chk(old, tcgv_i64_temp(s->A0), cmpv, newv,
                                        (unsigned)s->mmu_index, mop, TCG_TYPE_I64);
    } else {
        tcg_gen_nonatomic_cmpxchg_i128_chk(old, tcgv_i64_temp(s->A0), cmpv, newv,
                                           (unsigned)s->mmu_index, mop, TCG_TYPE_I64);
    }
    TCGValueI64 z = tcg_temp_new_i64();
    TCGValueI64 t = tcg_temp_new_i64();
    // The comparison with RDX:RAX has to come before those registers are overwritten with the old
    // memory value. The XORs of both halves are joined, and the outcome is zero only if all 128
    // bits agree.
    tcg_gen_xor_i64(z, TCGV128_LOW(old), cpu_regs[R_EAX]);
    tcg_gen_xor_i64(t, TCGV128_HIGH(old), cpu_regs[R_EDX]);
    tcg_gen_or_i64(z, z, t);
    tcg_gen_setcondi_i64(TCG_COND_EQ, z, z, 0);
    tcg_gen_extr_i128_i64(cpu_regs[R_EAX], cpu_regs[R_EDX], old);
    decode->op[0].unit = X86_OP_SKIP;
    gen_compute_eflags(s);
    TCGValueI64 f = tcg_temp_new_i64();
    tcg_gen_andi_i64(f, cpu_cc_src, ~(int64_t)CC_Z);
    tcg_gen_shli_i64(z, z, 6);
    tcg_gen_or_i64(f, f, z);
    set_cc(decode, CC_OP_EFLAGS, null64(), f, null64());
}

// PUSHA and POPA (outside 64-bit mode): eight stack slots addressed from
// the stack pointer of the start, which is updated once.
void gen_PUSHA(X86TranslationContext *s, X86DecodedInstruction *)
{
    int ot = s->op_size;
    int size = 1 << ot;
    TCGValueI64 sp = tcg_temp_new_i64();
    TCGValueI64 a = tcg_temp_new_i64();
    tcg_gen_mov_i64(sp, cpu_regs[R_ESP]);
    for (int i = 0; i < 8; i++) {
        tcg_gen_subi_i64(a, sp, (int64_t)size * (i + 1));
        TCGValueI64 addr = gen_stack_addr(s, a);
        // The slot for rSP receives its value from before the instruction. Register 0 goes to the
        // highest slot and register 7 to the lowest.
        gen_op_st_v(s, ot, i == R_ESP ? sp : cpu_regs[i], addr);
        gen_stack_addr_free(addr, a);
    }
    tcg_gen_subi_i64(a, sp, 8 * size);
    gen_stack_update(s, a);
}

void gen_POPA(X86TranslationContext *s, X86DecodedInstruction *)
{
    int ot = s->op_size;
    int size = 1 << ot;
    TCGValueI64 sp = tcg_temp_new_i64();
    TCGValueI64 a = tcg_temp_new_i64();
    TCGValueI64 v = tcg_temp_new_i64();
    tcg_gen_mov_i64(sp, cpu_regs[R_ESP]);
    for (int i = 7; i >= 0; i--) {
        // The saved stack pointer is skipped, not loaded; rSP is set from the number of slots
        // instead.
        if (i == R_ESP) {
            continue;
        }
        // Mirrors the layout of PUSHA: register 7 is at the stack pointer and register 0 seven
        // slots above it, 28 bytes with 32-bit operands.
        tcg_gen_addi_i64(a, sp, (int64_t)size * (7 - i));
        TCGValueI64 addr = gen_stack_addr(s, a);
        gen_op_ld_v(s, ot, v, addr);
        gen_stack_addr_free(addr, a);
        gen_op_mov_reg_v(s, ot, i, v);
    }
    tcg_gen_addi_i64(a, sp, 8 * size);
    gen_stack_update(s, a);
}

// Decimal adjustments (outside 64-bit mode). The helpers read the flags and
// store them in EFLAGS form themselves.
static void gen_adjust(X86TranslationContext *s, void (*fn)(X86CpuArchState *))
{
    // The helper reads the flags from the CPU state, so the kind must be stored there first;
    // afterwards the translator takes over the EFLAGS kind without storing it.
    gen_update_cc_op(s);
    gen_helper_adjust(fn);
    set_cc_op_1(s, CC_OP_EFLAGS, false);
}

void gen_AAA(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_adjust(s, helper_aaa);
}

void gen_AAS(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_adjust(s, helper_aas);
}

void gen_DAA(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_adjust(s, helper_daa);
}

void gen_DAS(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_adjust(s, helper_das);
}

void gen_AAM(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    uint8_t base = (uint8_t)decode->immediate;
    // The divisor is an immediate, so a division by zero is already known during translation, and
    // the exception is emitted in place of the division.
    if (base == 0) {
        gen_exception(s, EXCP00_DIVZ);
        return;
    }
    gen_helper_aam(s->T0, s->T0, tcg_constant_i64(base));
    set_cc(decode, CC_OP_LOGICB, s->T0, null64(), null64());
}

void gen_AAD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_helper_aad(s->T0, s->T0, tcg_constant_i64((uint8_t)decode->immediate));
    set_cc(decode, CC_OP_LOGICB, s->T0, null64(), null64());
}

void gen_SALC(X86TranslationContext *s, X86DecodedInstruction *)
{
    TCGValueI64 c = tcg_temp_new_i64();
    gen_compute_eflags_c(s, c);
    // Negating the carry gives 0 or all ones, so the destination becomes 0x00 or 0xff at byte
    // size. No new flags are recorded.
    tcg_gen_neg_i64(s->T0, c);
}

void gen_BOUND(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The kind is stored first, because the helper may raise an exception, which needs the flags
    // in the CPU state.
    gen_update_cc_op(s);
    gen_helper_bound(decode->op[1].ot, s->A0, s->T0);
}

// ARPL: raises the requested privilege level of the destination selector
// to that of the source; ZF tells whether it changed.
void gen_ARPL(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 f = gen_eflags_value(s);
    TCGValueI64 drpl = tcg_temp_new_i64();
    TCGValueI64 srpl = tcg_temp_new_i64();
    tcg_gen_andi_i64(drpl, s->T0, 3);
    tcg_gen_andi_i64(srpl, s->T1, 3);
    TCGValueI64 z = tcg_temp_new_i64();
    // Destination selector 0x08 with a source level of 3: 0 < 3, so the selector becomes 0x0b and
    // ZF is set. If the destination level is equal or higher, the selector is kept and ZF is
    // cleared.
    tcg_gen_setcond_i64(TCG_COND_LTU, z, drpl, srpl);
    TCGValueI64 raised = tcg_temp_new_i64();
    tcg_gen_andi_i64(raised, s->T0, ~(int64_t)3);
    tcg_gen_or_i64(raised, raised, srpl);
    tcg_gen_movcond_i64(TCG_COND_NE, s->T0, z, tcg_constant_i64(0), raised, s->T0);
    tcg_gen_andi_i64(f, f, ~(int64_t)CC_Z);
    tcg_gen_shli_i64(z, z, 6);
    tcg_gen_or_i64(f, f, z);
    set_cc(decode, CC_OP_EFLAGS, null64(), f, null64());
}

// RDFSBASE, RDGSBASE, WRFSBASE, WRGSBASE: FS when bit 3 of ModRM is clear.
void gen_RDxxBASE(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_update_cc_op(s);
    gen_helper_cr4_testbit(0x10000);
    tcg_gen_mov_i64(s->T0, cpu_seg_base[(s->modrm & 8) ? R_GS : R_FS]);
}

void gen_WRxxBASE(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_update_cc_op(s);
    gen_helper_cr4_testbit(0x10000);
    tcg_gen_mov_i64(cpu_seg_base[(s->modrm & 8) ? R_GS : R_FS], s->T0);
}

// Software interrupts.
static void gen_interrupt(X86TranslationContext *s, int vector)
{
    gen_update_cc_op(s);
    gen_update_eip_cur(s);
    // EIP is set to the interrupt instruction itself, and its length is passed along, from which
    // the address of the following instruction can be formed. The helper does not return, so the
    // block ends here.
    gen_helper_raise_interrupt(vector & 0xff, (int)(s->pc - s->base.pc_next));
    s->base.stop_kind = BLOCK_END_NORETURN;
}

void gen_INT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_interrupt(s, (int)(decode->immediate & 0xff));
}

void gen_INT3(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_interrupt(s, EXCP03_INT3);
}

void gen_INTO(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_update_cc_op(s);
    gen_update_eip_cur(s);
    // The block is not ended here, unlike for INT: the helper comes back when it raises nothing,
    // and translation goes on with the next instruction.
    gen_helper_into((int)(s->pc - s->base.pc_next));
}

void gen_INT1(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_update_cc_op(s);
    // EIP is moved past the instruction before the helper runs, whereas gen_interrupt leaves it at
    // the instruction and passes the length.
    gen_update_eip_next(s);
    gen_helper_icebp();
    s->base.stop_kind = BLOCK_END_NORETURN;
}

void gen_CRC32(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI32 crc = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(crc, s->T0);
    // The last argument is the width of the source in bits, 8 to 64, taken from operand 2; the
    // running checksum itself is 32 bits at each width.
    gen_helper_crc32(s->T0, crc, s->T1, 8 << decode->op[2].ot);
}
