// Guest load and store emitters.
#include "tcg/tcg-ldst.h"

#include <assert.h>

#include "accel/tcg/translation-block.h"
#include "tcg/tcg-op.h"

GuestMemOp tcg_canonicalize_memop(GuestMemOp op, bool is64, bool st)
{
    unsigned size = op & GMO_SIZE_MASK;
    if (memop_alignment_bits(op) == size) {
        op = (op & ~GMO_ALIGN_MASK) | GMO_AL;
    }
    switch (size) {
    case GMO_8:
        op &= ~GMO_BSWAP;
        break;
    case GMO_16:
        break;
    case GMO_32:
        if (!is64) {
            op &= ~GMO_SIGN;
        }
        break;
    case GMO_64:
        assert(is64 && "tcg_canonicalize_memop");
        op &= ~GMO_SIGN;
        break;
    default:
        op &= ~GMO_BSWAP;
        break;
    }
    if (st) {
        op &= ~GMO_SIGN;
    }
    TranslatedBlock *tb = tcg_ctx->gen_tb;
    if (!tb || !(tb->cflags & CF_CONCURRENT)) {
        op = (op & ~GMO_ATOM_MASK) | GMO_ATOM_NOAT;
    }
    return op;
}

static void gen_ldst_barrier(void)
{
    if (tcg_ctx->guest_mo & TCG_MO_ST_LD) {
        tcg_gen_mb(TCG_MO_ST_LD | TCG_BAR_SC);
    }
}

static void gen_ldst(TCGOpcode opc, TCGType type, TCGValue *v, TCGValue *addr, GuestMemOpIdx oi)
{
    TCGOpRecord *op = tcg_gen_op3(opc, type, temp_arg(v), temp_arg(addr), oi);
    op->param2 = get_memop(oi) & GMO_SIZE_MASK;
}

static void gen_ld_int(TCGType type, TCGValue *v, TCGValue *addr, unsigned idx, GuestMemOp m)
{
    bool is64 = type == TCG_TYPE_I64;
    gen_ldst_barrier();
    m = tcg_canonicalize_memop(m, is64, false);
    GuestMemOp orig = m;
    unsigned size = m & GMO_SIZE_MASK;
    bool swap = (m & GMO_BSWAP) && !tcg_target_has_memory_bswap(m);
    if (swap) {
        m &= ~GMO_BSWAP;
        if ((8u << size) < (is64 ? 64u : 32u)) {
            m &= ~GMO_SIGN;
        }
    }
    gen_ldst(INDEX_op_yavo_ld, type, v, addr, make_memop_idx(m, idx));
    if (!swap) {
        return;
    }
    uint64_t a = temp_arg(v);
    int fl = (orig & GMO_SIGN) ? BSWAP_IZ | BSWAP_OS : BSWAP_IZ | BSWAP_OZ;
    switch (size) {
    case GMO_16:
        tcg_gen_op3(INDEX_op_bswap16, type, a, a, fl);
        break;
    case GMO_32:
        tcg_gen_op3(INDEX_op_bswap32, type, a, a, is64 ? fl : 0);
        break;
    case GMO_64:
        tcg_gen_op3(INDEX_op_bswap64, type, a, a, 0);
        break;
    default:
        assert(!"tcg_gen_yavo_ld: byte swap of this size");
    }
}

static void gen_st_int(TCGType type, TCGValue *v, TCGValue *addr, unsigned idx, GuestMemOp m)
{
    m = tcg_canonicalize_memop(m, type == TCG_TYPE_I64, true);
    if ((m & GMO_BSWAP) && !tcg_target_has_memory_bswap(m)) {
        TCGValue *t = tcg_temp_new_internal(type, KIND_EBB);
        switch (m & GMO_SIZE_MASK) {
        case GMO_16: tcg_gen_op3(INDEX_op_bswap16, type, temp_arg(t), temp_arg(v), 0); break;
        case GMO_32: tcg_gen_op3(INDEX_op_bswap32, type, temp_arg(t), temp_arg(v), 0); break;
        case GMO_64: tcg_gen_op3(INDEX_op_bswap64, type, temp_arg(t), temp_arg(v), 0); break;
        default: assert(!"tcg_gen_yavo_st: byte swap of this size");
        }
        gen_ldst(INDEX_op_yavo_st, type, t, addr, make_memop_idx(m & ~GMO_BSWAP, idx));
        tcg_temp_free_internal(t);
        return;
    }
    gen_ldst(INDEX_op_yavo_st, type, v, addr, make_memop_idx(m, idx));
}

void tcg_gen_yavo_ld_i32_int(TCGValueI32 v, TCGValue *addr, unsigned idx, GuestMemOp op)
{
    gen_ld_int(TCG_TYPE_I32, tcgv_i32_temp(v), addr, idx, op);
}
void tcg_gen_yavo_st_i32_int(TCGValueI32 v, TCGValue *addr, unsigned idx, GuestMemOp op)
{
    gen_st_int(TCG_TYPE_I32, tcgv_i32_temp(v), addr, idx, op);
}
void tcg_gen_yavo_ld_i64_int(TCGValueI64 v, TCGValue *addr, unsigned idx, GuestMemOp op)
{
    gen_ld_int(TCG_TYPE_I64, tcgv_i64_temp(v), addr, idx, op);
}
void tcg_gen_yavo_st_i64_int(TCGValueI64 v, TCGValue *addr, unsigned idx, GuestMemOp op)
{
    gen_st_int(TCG_TYPE_I64, tcgv_i64_temp(v), addr, idx, op);
}

void tcg_gen_yavo_ld_i32_chk(TCGValueI32 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                             TCGType addr_type)
{
    assert(addr_type == tcg_ctx->addr_type);
    assert((op & GMO_SIZE_MASK) <= GMO_32);
    tcg_gen_yavo_ld_i32_int(v, addr, idx, op);
}
void tcg_gen_yavo_st_i32_chk(TCGValueI32 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                             TCGType addr_type)
{
    assert(addr_type == tcg_ctx->addr_type);
    assert((op & GMO_SIZE_MASK) <= GMO_32);
    tcg_gen_yavo_st_i32_int(v, addr, idx, op);
}
void tcg_gen_yavo_ld_i64_chk(TCGValueI64 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                             TCGType addr_type)
{
    assert(addr_type == tcg_ctx->addr_type);
    assert((op & GMO_SIZE_MASK) <= GMO_64);
    tcg_gen_yavo_ld_i64_int(v, addr, idx, op);
}
void tcg_gen_yavo_st_i64_chk(TCGValueI64 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                             TCGType addr_type)
{
    assert(addr_type == tcg_ctx->addr_type);
    assert((op & GMO_SIZE_MASK) <= GMO_64);
    tcg_gen_yavo_st_i64_int(v, addr, idx, op);
}
