// 16-byte atomic read-modify-write emitters: compare-and-exchange,
// exchange, and, or. A block translated for parallel execution calls the
// runtime's 16-byte atomic helpers; a serial block expands the operation
// into a 16-byte load, the operation and a 16-byte store.
#include <assert.h>

#include "accel/tcg/translation-block.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"

// Null until the runtime installs a helper, as are the slots of the table below. An operation
// enters through one of the _chk emitters, which check the address type and the 128-bit size and
// then ask whether the block in translation runs in parallel. If it does, the operation becomes
// one call through these pointers, read at translation time; if not, it becomes a load, arithmetic
// and a store, and the pointers are not consulted. A serial block can therefore be translated
// before they are set.
void *tcg_atomic_cmpxchg16_helper;
void *tcg_atomic_op16_helpers[ATOMIC16_NB];

namespace {

bool block_is_concurrent(void)
{
    // gen_tb may be null, and the expansion then takes the serial path.
    TranslatedBlock *tb = tcg_ctx->gen_tb;
    return tb && (tb->cflags & CF_CONCURRENT);
}

// Compare-and-exchange has no slot because it has a pointer of its own. With asserts compiled out
// an unlisted operation falls to slot 0, so a new operation needs a case both here and in
// do_nonatomic_op_i128.
int op16_slot(AtomicOp aop)
{
    switch (aop) {
    case ATOMIC_XCHG:
        return ATOMIC16_XCHG;
    case ATOMIC_FETCH_AND:
        return ATOMIC16_FETCH_AND;
    case ATOMIC_FETCH_OR:
        return ATOMIC16_FETCH_OR;
    default:
        assert(!"16-byte atomic operation");
        return 0;
    }
}

// The guest address as a 64-bit argument; MADE is set when a temporary was
// made for it.
TCGValueI64 addr_arg(TCGValue *addr, bool *made)
{
    *made = tcg_ctx->addr_type != TCG_TYPE_I64;
    if (!*made) {
        return temp_tcgv_i64(addr);
    }
    TCGValueI64 a = tcg_temp_ebb_new_i64();
    // A 32-bit guest address is zero-extended, so 0xfffff000 becomes 0x00000000fffff000 and not a
    // negative offset.
    tcg_gen_extu_i32_i64(a, temp_tcgv_i32(addr));
    return a;
}

void gen_call16(void *func, TCGHelperDescriptor *info, TCGValueI128 ret, TCGValue *addr,
                TCGValueI128 a, TCGValueI128 b, unsigned idx, GuestMemOp m)
{
    assert(func && "16-byte atomic helpers installed");
    bool made;
    TCGValueI64 a64 = addr_arg(addr, &made);
    TCGValue *args[5];
    int n = 0;
    args[n++] = tcgv_ptr_temp(tcg_env);
    args[n++] = tcgv_i64_temp(a64);
    args[n++] = tcgv_i128_temp(a);
    // A null b leaves its slot out and moves the memop index up: compare-and-exchange passes five
    // arguments, the other operations four. The order has to match the descriptor in info.
    if (b) {
        args[n++] = tcgv_i128_temp(b);
    }
    args[n++] = tcgv_i32_temp(tcg_constant_i32((int32_t)make_memop_idx(m, idx)));
    tcg_gen_callN(func, info, tcgv_i128_temp(ret), args);
    // A 64-bit address is the caller's own value and must stay alive; a widened copy made here is
    // released.
    if (made) {
        tcg_temp_free_i64(a64);
    }
}

// Serial and, or, exchange: load, operate on each half, store.
void do_nonatomic_op_i128(AtomicOp aop, TCGValueI128 ret, TCGValue *addr, TCGValueI128 val,
                          unsigned idx, GuestMemOp m)
{
    TCGValueI128 old = tcg_temp_ebb_new_i128();
    TCGValueI128 nv = tcg_temp_ebb_new_i128();
    // The old value goes to a temporary and not to ret, because ret may be the same value as val,
    // which the operation below still reads. The write-intent flag is set because a store to the
    // same address follows.
    tcg_gen_yavo_ld_i128_int(old, addr, idx, m | GMO_WRITE_INTENT);
    switch (aop) {
    case ATOMIC_FETCH_AND:
        tcg_gen_and_i64(TCGV128_LOW(nv), TCGV128_LOW(old), TCGV128_LOW(val));
        tcg_gen_and_i64(TCGV128_HIGH(nv), TCGV128_HIGH(old), TCGV128_HIGH(val));
        break;
    case ATOMIC_FETCH_OR:
        tcg_gen_or_i64(TCGV128_LOW(nv), TCGV128_LOW(old), TCGV128_LOW(val));
        tcg_gen_or_i64(TCGV128_HIGH(nv), TCGV128_HIGH(old), TCGV128_HIGH(val));
        break;
    case ATOMIC_XCHG:
        tcg_gen_mov_i128(nv, val);
        break;
    default:
        assert(!"16-byte atomic operation");
    }
    tcg_gen_yavo_st_i128_int(nv, addr, idx, m);
    tcg_gen_mov_i128(ret, old);
    tcg_temp_free_i128(old);
    tcg_temp_free_i128(nv);
}

void do_atomic_op_i128(AtomicOp aop, TCGValueI128 ret, TCGValue *addr, TCGValueI128 val,
                       unsigned idx, GuestMemOp m, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    assert((m & GMO_SIZE_MASK) == GMO_128);
    if (!block_is_concurrent()) {
        do_nonatomic_op_i128(aop, ret, addr, val, idx, m);
        return;
    }
    // The helper pointer and its descriptor are both chosen from aop, so the two must describe the
    // same signature.
    gen_call16(tcg_atomic_op16_helpers[op16_slot(aop)], tcg_atomic_helper_info(aop, m), ret, addr,
               val, nullptr, idx, m & ~GMO_SIGN);
}

}  // namespace

void tcg_gen_nonatomic_cmpxchg_i128_int(TCGValueI128 ret, TCGValue *addr, TCGValueI128 cmp,
                                        TCGValueI128 newv, unsigned idx, GuestMemOp m)
{
    TCGValueI128 old = tcg_temp_ebb_new_i128();
    TCGValueI128 nv = tcg_temp_ebb_new_i128();
    TCGValueI64 z = tcg_temp_ebb_new_i64();
    TCGValueI64 t = tcg_temp_ebb_new_i64();
    tcg_gen_yavo_ld_i128_int(old, addr, idx, (m & ~GMO_SIGN) | GMO_WRITE_INTENT);
    tcg_gen_xor_i64(z, TCGV128_LOW(old), TCGV128_LOW(cmp));
    tcg_gen_xor_i64(t, TCGV128_HIGH(old), TCGV128_HIGH(cmp));
    // z is zero exactly when both halves match. A difference in one half, such as low 0 and high
    // 4, leaves z at 4, and both conditional moves below then keep the old halves. Testing the
    // halves separately could store a mix of old and new.
    tcg_gen_or_i64(z, z, t);
    TCGValueI64 zero = tcg_constant_i64(0);
    tcg_gen_movcond_i64(TCG_COND_EQ, TCGV128_LOW(nv), z, zero, TCGV128_LOW(newv),
                        TCGV128_LOW(old));
    tcg_gen_movcond_i64(TCG_COND_EQ, TCGV128_HIGH(nv), z, zero, TCGV128_HIGH(newv),
                        TCGV128_HIGH(old));
    // The store happens either way: a read-only page faults even when the
    // values differ.
    tcg_gen_yavo_st_i128_int(nv, addr, idx, m);
    // Written last, since ret may share storage with cmp or newv, which are read above.
    tcg_gen_mov_i128(ret, old);
    tcg_temp_free_i64(t);
    tcg_temp_free_i64(z);
    tcg_temp_free_i128(nv);
    tcg_temp_free_i128(old);
}

void tcg_gen_nonatomic_cmpxchg_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 cmp,
                                        TCGValueI128 newv, unsigned idx, GuestMemOp op,
                                        TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    assert((op & GMO_SIZE_MASK) == GMO_128);
    tcg_gen_nonatomic_cmpxchg_i128_int(ret, addr, cmp, newv, idx, op);
}

void tcg_gen_atomic_cmpxchg_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 cmp,
                                     TCGValueI128 newv, unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    assert((op & GMO_SIZE_MASK) == GMO_128);
    if (!block_is_concurrent()) {
        tcg_gen_nonatomic_cmpxchg_i128_int(ret, addr, cmp, newv, idx, op);
        return;
    }
    gen_call16(tcg_atomic_cmpxchg16_helper, tcg_atomic_helper_info(ATOMIC_CMPXCHG, op), ret, addr,
               cmp, newv, idx, op);
}

void tcg_gen_atomic_xchg_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 val,
                                  unsigned idx, GuestMemOp op, TCGType at)
{
    do_atomic_op_i128(ATOMIC_XCHG, ret, addr, val, idx, op, at);
}

void tcg_gen_atomic_fetch_and_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 val,
                                       unsigned idx, GuestMemOp op, TCGType at)
{
    do_atomic_op_i128(ATOMIC_FETCH_AND, ret, addr, val, idx, op, at);
}

void tcg_gen_atomic_fetch_or_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 val,
                                      unsigned idx, GuestMemOp op, TCGType at)
{
    do_atomic_op_i128(ATOMIC_FETCH_OR, ret, addr, val, idx, op, at);
}
