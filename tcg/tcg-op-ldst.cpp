// Guest load and store emitters.
#include "tcg/tcg-ldst.h"

#include <assert.h>

#include "accel/tcg/translation-block.h"
#include "tcg/tcg-op.h"
#include "util/cpuinfo.h"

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

void tcg_gen_ext_i32(TCGValueI32 ret, TCGValueI32 val, GuestMemOp op)
{
    switch (op & (GMO_SIZE_MASK | GMO_SIGN)) {
    case GMO_8: tcg_gen_ext8u_i32(ret, val); break;
    case GMO_16: tcg_gen_ext16u_i32(ret, val); break;
    case GMO_32: case GMO_32 | GMO_SIGN: tcg_gen_mov_i32(ret, val); break;
    case GMO_8 | GMO_SIGN: tcg_gen_ext8s_i32(ret, val); break;
    case GMO_16 | GMO_SIGN: tcg_gen_ext16s_i32(ret, val); break;
    default: assert(!"tcg_gen_ext_i32");
    }
}

void tcg_gen_ext_i64(TCGValueI64 ret, TCGValueI64 val, GuestMemOp op)
{
    switch (op & (GMO_SIZE_MASK | GMO_SIGN)) {
    case GMO_8: tcg_gen_ext8u_i64(ret, val); break;
    case GMO_16: tcg_gen_ext16u_i64(ret, val); break;
    case GMO_32: tcg_gen_ext32u_i64(ret, val); break;
    case GMO_64: case GMO_64 | GMO_SIGN: tcg_gen_mov_i64(ret, val); break;
    case GMO_8 | GMO_SIGN: tcg_gen_ext8s_i64(ret, val); break;
    case GMO_16 | GMO_SIGN: tcg_gen_ext16s_i64(ret, val); break;
    case GMO_32 | GMO_SIGN: tcg_gen_ext32s_i64(ret, val); break;
    default: assert(!"tcg_gen_ext_i64");
    }
}

void tcg_gen_nonatomic_cmpxchg_i32_int(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                       TCGValueI32 newv, unsigned idx, GuestMemOp m)
{
    TCGValueI32 t1 = tcg_temp_ebb_new_i32(), t2 = tcg_temp_ebb_new_i32();
    tcg_gen_ext_i32(t2, cmp, m & GMO_SIZE_MASK);
    tcg_gen_yavo_ld_i32_int(t1, addr, idx, m & ~GMO_SIGN);
    tcg_gen_movcond_i32(TCG_COND_EQ, t2, t1, t2, newv, t1);
    tcg_gen_yavo_st_i32_int(t2, addr, idx, m);
    tcg_temp_free_i32(t2);
    if (m & GMO_SIGN) {
        tcg_gen_ext_i32(ret, t1, m);
    } else {
        tcg_gen_mov_i32(ret, t1);
    }
    tcg_temp_free_i32(t1);
}

void tcg_gen_nonatomic_cmpxchg_i64_int(TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                                       TCGValueI64 newv, unsigned idx, GuestMemOp m)
{
    TCGValueI64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64();
    tcg_gen_ext_i64(t2, cmp, m & GMO_SIZE_MASK);
    tcg_gen_yavo_ld_i64_int(t1, addr, idx, m & ~GMO_SIGN);
    tcg_gen_movcond_i64(TCG_COND_EQ, t2, t1, t2, newv, t1);
    tcg_gen_yavo_st_i64_int(t2, addr, idx, m);
    tcg_temp_free_i64(t2);
    if (m & GMO_SIGN) {
        tcg_gen_ext_i64(ret, t1, m);
    } else {
        tcg_gen_mov_i64(ret, t1);
    }
    tcg_temp_free_i64(t1);
}

static bool block_is_concurrent(void)
{
    TranslatedBlock *tb = tcg_ctx->gen_tb;
    return tb && (tb->cflags & CF_CONCURRENT);
}

// Helpers that perform the operation with one host atomic instruction while
// other vCPUs run; installed by the runtime. Values are passed and answered
// as 64-bit words; the size and byte order come from the memory-operation
// index.
void *tcg_atomic_op_helpers[ATOMIC_XCHG + 1];
void *tcg_atomic_cmpxchg_helper;

static TCGHelperDescriptor info_atomic_op = {
    nullptr, "atomic_op", 0,
    dh_typemask(dh_typecode_i64, 0) | dh_typemask(dh_typecode_ptr, 1) |
        dh_typemask(dh_typecode_i64, 2) | dh_typemask(dh_typecode_i64, 3) |
        dh_typemask(dh_typecode_i32, 4),
    0};
static TCGHelperDescriptor info_atomic_cmpxchg = {
    nullptr, "atomic_cmpxchg", 0,
    dh_typemask(dh_typecode_i64, 0) | dh_typemask(dh_typecode_ptr, 1) |
        dh_typemask(dh_typecode_i64, 2) | dh_typemask(dh_typecode_i64, 3) |
        dh_typemask(dh_typecode_i64, 4) | dh_typemask(dh_typecode_i32, 5),
    0};

static TCGValueI64 atomic_addr64(TCGValue *addr)
{
    if (tcg_ctx->addr_type == TCG_TYPE_I64) {
        return temp_tcgv_i64(addr);
    }
    TCGValueI64 a = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(a, temp_tcgv_i32(addr));
    return a;
}

static void gen_atomic_call(void *func, TCGHelperDescriptor *info, TCGValueI64 ret,
                            TCGValue *addr, TCGValueI64 a, TCGValueI64 b, unsigned idx,
                            GuestMemOp m)
{
    assert(func && "atomic helpers installed");
    TCGValueI64 addr64 = atomic_addr64(addr);
    TCGValue *args[5];
    int n = 0;
    args[n++] = tcgv_ptr_temp(tcg_env);
    args[n++] = tcgv_i64_temp(addr64);
    args[n++] = tcgv_i64_temp(a);
    if (b) {
        args[n++] = tcgv_i64_temp(b);
    }
    args[n++] = tcgv_i32_temp(tcg_constant_i32((int32_t)make_memop_idx(m, idx)));
    tcg_gen_callN(func, info, tcgv_i64_temp(ret), args);
}

void tcg_gen_atomic_cmpxchg_i32_chk(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                    TCGValueI32 newv, unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    if (!block_is_concurrent()) {
        tcg_gen_nonatomic_cmpxchg_i32_int(ret, addr, cmp, newv, idx, op);
        return;
    }
    TCGValueI64 c = tcg_temp_ebb_new_i64(), n = tcg_temp_ebb_new_i64(), r = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(c, cmp);
    tcg_gen_extu_i32_i64(n, newv);
    gen_atomic_call(tcg_atomic_cmpxchg_helper, &info_atomic_cmpxchg, r, addr, c, n, idx,
                    op & ~GMO_SIGN);
    tcg_gen_extrl_i64_i32(ret, r);
    if (op & GMO_SIGN) {
        tcg_gen_ext_i32(ret, ret, op);
    }
}

void tcg_gen_atomic_cmpxchg_i64_chk(TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                                    TCGValueI64 newv, unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    if (!block_is_concurrent()) {
        tcg_gen_nonatomic_cmpxchg_i64_int(ret, addr, cmp, newv, idx, op);
        return;
    }
    gen_atomic_call(tcg_atomic_cmpxchg_helper, &info_atomic_cmpxchg, ret, addr, cmp, newv, idx,
                    op & ~GMO_SIGN);
    if (op & GMO_SIGN) {
        tcg_gen_ext_i64(ret, ret, op);
    }
}

#define ATOMIC_OP_BODY(W, V)                                                                 \
    static void do_nonatomic_op_##W(AtomicOp aop, V ret, TCGValue *addr, V val, unsigned idx, \
                                    GuestMemOp m)                                          \
    {                                                                                      \
        m = tcg_canonicalize_memop(m, W##_is64, false);                    \
        V t1 = tcg_temp_ebb_new_##W(), t2 = tcg_temp_ebb_new_##W();                        \
        tcg_gen_yavo_ld_##W##_int(t1, addr, idx, m);                                       \
        tcg_gen_ext_##W(t2, val, m);                                                       \
        switch (aop) {                                                                     \
        case ATOMIC_FETCH_ADD: case ATOMIC_ADD_FETCH: tcg_gen_add_##W(t2, t1, t2); break;  \
        case ATOMIC_FETCH_AND: case ATOMIC_AND_FETCH: tcg_gen_and_##W(t2, t1, t2); break;  \
        case ATOMIC_FETCH_OR: case ATOMIC_OR_FETCH: tcg_gen_or_##W(t2, t1, t2); break;     \
        case ATOMIC_FETCH_XOR: case ATOMIC_XOR_FETCH: tcg_gen_xor_##W(t2, t1, t2); break;  \
        case ATOMIC_FETCH_SMIN: case ATOMIC_SMIN_FETCH: tcg_gen_smin_##W(t2, t1, t2); break; \
        case ATOMIC_FETCH_UMIN: case ATOMIC_UMIN_FETCH: tcg_gen_umin_##W(t2, t1, t2); break; \
        case ATOMIC_FETCH_SMAX: case ATOMIC_SMAX_FETCH: tcg_gen_smax_##W(t2, t1, t2); break; \
        case ATOMIC_FETCH_UMAX: case ATOMIC_UMAX_FETCH: tcg_gen_umax_##W(t2, t1, t2); break; \
        case ATOMIC_XCHG: break;                                                           \
        }                                                                                  \
        tcg_gen_yavo_st_##W##_int(t2, addr, idx, m);                                       \
        bool new_first = aop >= ATOMIC_ADD_FETCH && aop <= ATOMIC_UMAX_FETCH;              \
        tcg_gen_ext_##W(ret, new_first ? t2 : t1, m);                                      \
        tcg_temp_free_##W(t1);                                                             \
        tcg_temp_free_##W(t2);                                                             \
    }

static const bool i32_is64 = false;
static const bool i64_is64 = true;
ATOMIC_OP_BODY(i32, TCGValueI32)
ATOMIC_OP_BODY(i64, TCGValueI64)

void tcg_gen_atomic_op_i32_chk(AtomicOp aop, TCGValueI32 ret, TCGValue *addr, TCGValueI32 val,
                               unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    if (!block_is_concurrent()) {
        do_nonatomic_op_i32(aop, ret, addr, val, idx, op);
        return;
    }
    TCGValueI64 v = tcg_temp_ebb_new_i64(), r = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(v, val);
    gen_atomic_call(tcg_atomic_op_helpers[aop], &info_atomic_op, r, addr, v, nullptr, idx,
                    op & ~GMO_SIGN);
    tcg_gen_extrl_i64_i32(ret, r);
    tcg_gen_ext_i32(ret, ret, op);
}

void tcg_gen_atomic_op_i64_chk(AtomicOp aop, TCGValueI64 ret, TCGValue *addr, TCGValueI64 val,
                               unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    if (!block_is_concurrent()) {
        do_nonatomic_op_i64(aop, ret, addr, val, idx, op);
        return;
    }
    gen_atomic_call(tcg_atomic_op_helpers[aop], &info_atomic_op, ret, addr, val, nullptr, idx,
                    op & ~GMO_SIGN);
    tcg_gen_ext_i64(ret, ret, op);
}

TCGHelperDescriptor helper_info_ld_i128 = {nullptr, "ld_i128", 0, 0x537, CALL_NO_WRITE_GLOBALS};
TCGHelperDescriptor helper_info_st_i128 = {nullptr, "st_i128", 0, 0x2f30, CALL_NO_WRITE_GLOBALS};

static GuestMemOp canonicalize_i128(GuestMemOp m)
{
    TranslatedBlock *tb = tcg_ctx->gen_tb;
    if (!tb || !(tb->cflags & CF_CONCURRENT)) {
        m = (m & ~GMO_ATOM_MASK) | GMO_ATOM_NOAT;
    }
    return m;
}

static TCGValue *addr64(TCGValue *addr, TCGValue **made)
{
    *made = nullptr;
    if (tcg_ctx->addr_type == TCG_TYPE_I64) {
        return addr;
    }
    *made = tcg_temp_new_internal(TCG_TYPE_I64, KIND_EBB);
    tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, temp_arg(*made), temp_arg(addr));
    return *made;
}

void tcg_gen_yavo_ld_i128_int(TCGValueI128 v, TCGValue *addr, unsigned idx, GuestMemOp m)
{
    gen_ldst_barrier();
    m = canonicalize_i128(m);
    TCGValue *lo = tcgv_i64_temp(TCGV128_LOW(v)), *hi = tcgv_i64_temp(TCGV128_HIGH(v));
    if (cpuinfo & CPUINFO_ATOMIC_VMOVDQA) {
        bool swap = (m & GMO_BSWAP) && !tcg_target_has_memory_bswap(m);
        GuestMemOp om = swap ? m & ~GMO_BSWAP : m;
        TCGOpRecord *op = tcg_gen_op4(INDEX_op_yavo_ld2, TCG_TYPE_I128, temp_arg(swap ? hi : lo),
                                      temp_arg(swap ? lo : hi), temp_arg(addr),
                                      make_memop_idx(om, idx));
        op->param2 = GMO_128;
        if (swap) {
            tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(lo), temp_arg(lo), 0);
            tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(hi), temp_arg(hi), 0);
        }
        return;
    }
    TCGValue *made;
    TCGValue *a = addr64(addr, &made);
    TCGValue *args[3] = {tcgv_ptr_temp(tcg_env), a,
                         tcgv_i32_temp(tcg_constant_i32((int32_t)make_memop_idx(m, idx)))};
    tcg_gen_callN(helper_info_ld_i128.func, &helper_info_ld_i128, lo, args);
    if (made) {
        tcg_temp_free_internal(made);
    }
}

void tcg_gen_yavo_st_i128_int(TCGValueI128 v, TCGValue *addr, unsigned idx, GuestMemOp m)
{
    gen_ldst_barrier();
    m = canonicalize_i128(m);
    TCGValue *lo = tcgv_i64_temp(TCGV128_LOW(v)), *hi = tcgv_i64_temp(TCGV128_HIGH(v));
    if (cpuinfo & CPUINFO_ATOMIC_VMOVDQA) {
        if ((m & GMO_BSWAP) && !tcg_target_has_memory_bswap(m)) {
            TCGValue *t1 = tcg_temp_new_internal(TCG_TYPE_I64, KIND_EBB);
            TCGValue *t2 = tcg_temp_new_internal(TCG_TYPE_I64, KIND_EBB);
            tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(t1), temp_arg(hi), 0);
            tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(t2), temp_arg(lo), 0);
            TCGOpRecord *op = tcg_gen_op4(INDEX_op_yavo_st2, TCG_TYPE_I128, temp_arg(t1),
                                          temp_arg(t2), temp_arg(addr),
                                          make_memop_idx(m & ~GMO_BSWAP, idx));
            op->param2 = GMO_128;
            tcg_temp_free_internal(t1);
            tcg_temp_free_internal(t2);
        } else {
            TCGOpRecord *op = tcg_gen_op4(INDEX_op_yavo_st2, TCG_TYPE_I128, temp_arg(lo),
                                          temp_arg(hi), temp_arg(addr), make_memop_idx(m, idx));
            op->param2 = GMO_128;
        }
        return;
    }
    TCGValue *made;
    TCGValue *a = addr64(addr, &made);
    TCGValue *args[4] = {tcgv_ptr_temp(tcg_env), a, lo,
                         tcgv_i32_temp(tcg_constant_i32((int32_t)make_memop_idx(m, idx)))};
    tcg_gen_callN(helper_info_st_i128.func, &helper_info_st_i128, nullptr, args);
    if (made) {
        tcg_temp_free_internal(made);
    }
}

void tcg_gen_yavo_ld_i128_chk(TCGValueI128 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                              TCGType addr_type)
{
    assert(addr_type == tcg_ctx->addr_type);
    assert((op & GMO_SIZE_MASK) == GMO_128);
    tcg_gen_yavo_ld_i128_int(v, addr, idx, op);
}

void tcg_gen_yavo_st_i128_chk(TCGValueI128 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                              TCGType addr_type)
{
    assert(addr_type == tcg_ctx->addr_type);
    assert((op & GMO_SIZE_MASK) == GMO_128);
    tcg_gen_yavo_st_i128_int(v, addr, idx, op);
}
