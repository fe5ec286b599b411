// Guest load and store emitters.
#include "tcg/tcg-ldst.h"

#include <assert.h>

#include "accel/tcg/translation-block.h"
#include "tcg/tcg-op.h"
#include "util/cpuinfo.h"

// Turns guest memory accesses into intermediate ops while a block is being translated. Plain loads
// and stores normalise their descriptor, then emit one access op, adding a byte swap where the
// backend cannot swap in the access itself. Read-modify-write operations branch on the block's
// CF_CONCURRENT flag: a serial block gets a load, some arithmetic and a store, a concurrent one a
// call to a runtime helper. Sixteen-byte values use a paired op, a helper or a vector register.
// The current block, the guest address width and the guest memory order are read from tcg_ctx, so
// that context must be set up first.
GuestMemOp tcg_canonicalize_memop(GuestMemOp op, bool is64, bool st)
{
    unsigned size = op & GMO_SIZE_MASK;
    // An explicit alignment equal to the access size is rewritten as GMO_AL, so both spellings end
    // up as the same descriptor.
    if (memop_alignment_bits(op) == size) {
        op = (op & ~GMO_ALIGN_MASK) | GMO_AL;
    }
    switch (size) {
    case GMO_8:
        // A single byte has no byte order. The swap switches in gen_ld_int and gen_st_int have no
        // case for GMO_8 and rely on the flag being gone here.
        op &= ~GMO_BSWAP;
        break;
    case GMO_16:
        break;
    case GMO_32:
        if (!is64) {
            // A 32-bit load fills a 32-bit value completely, so there are no upper bits left for a
            // sign to extend into.
            op &= ~GMO_SIGN;
        }
        break;
    case GMO_64:
        // Eight bytes cannot fit a 32-bit value; such a request is a caller error, not something
        // to truncate.
        assert(is64 && "tcg_canonicalize_memop");
        op &= ~GMO_SIGN;
        break;
    default:
        op &= ~GMO_BSWAP;
        break;
    }
    if (st) {
        // A store writes just the low bytes of its source, so signedness has no effect, and write
        // intent only says something about a load.
        op &= ~(GMO_SIGN | GMO_WRITE_INTENT);
    }
    TranslatedBlock *tb = tcg_ctx->gen_tb;
    // Without concurrent vCPUs nobody can observe a torn access, so the atomicity request is
    // dropped and the cheapest form is allowed. Having no current block counts as serial, the same
    // rule as in block_is_concurrent and canonicalize_i128.
    if (!tb || !(tb->cflags & CF_CONCURRENT)) {
        op = (op & ~GMO_ATOM_MASK) | GMO_ATOM_NOAT;
    }
    return op;
}

// An x86 host keeps every ordering of ordinary accesses except an earlier store against a later
// load. That is why this is the one ordering tested, and why the fence has to be emitted before
// the access it protects.
static void gen_ldst_barrier(void)
{
    if (tcg_ctx->guest_mo & TCG_MO_ST_LD) {
        tcg_gen_mb(TCG_MO_ST_LD | TCG_BAR_SC);
    }
}

// Common exit of the integer and vector paths. The value v is the destination for a load opcode
// and the source for a store opcode. The descriptor must already be canonical, because its size
// bits are copied into param2 as they stand.
static void gen_ldst(TCGOpcode opc, TCGType type, TCGValue *v, TCGValue *addr, GuestMemOpIdx oi)
{
    TCGOpRecord *op = tcg_gen_op3(opc, type, temp_arg(v), temp_arg(addr), oi);
    op->param2 = get_memop(oi) & GMO_SIZE_MASK;
    tcg_ctx->nb_guest_accesses++;
}

// Emits a load, then repairs byte order in place when the backend cannot load swapped. Extension
// must follow the swap, since the sign bit sits in a different byte before it.
static void gen_ld_int(TCGType type, TCGValue *v, TCGValue *addr, unsigned idx, GuestMemOp m)
{
    bool is64 = type == TCG_TYPE_I64;
    gen_ldst_barrier();
    m = tcg_canonicalize_memop(m, is64, false);
    // Keeps the canonical descriptor with its sign and swap flags, because m is about to lose them
    // and the swap step still needs to know the extension wanted.
    GuestMemOp orig = m;
    unsigned size = m & GMO_SIZE_MASK;
    bool swap = (m & GMO_BSWAP) && !tcg_target_has_memory_bswap(m);
    if (swap) {
        m &= ~GMO_BSWAP;
        // A value narrower than the register is loaded zero-extended, which makes the BSWAP_IZ
        // promise below true. For 16 bits in a 32-bit value, 8 << 1 = 16 is below 32 and the sign
        // flag goes.
        if ((8u << size) < (is64 ? 64u : 32u)) {
            m &= ~GMO_SIGN;
        }
    }
    gen_ldst(INDEX_op_yavo_ld, type, v, addr, make_memop_idx(m, idx));
    if (!swap) {
        return;
    }
    uint64_t a = temp_arg(v);
    // The swap op does the extension the load skipped. Signed big-endian bytes 80 01 load as
    // 0x0180, swap to 0x8001 and, with BSWAP_OS, become 0xffff8001 in a 32-bit value.
    int fl = (orig & GMO_SIGN) ? BSWAP_IZ | BSWAP_OS : BSWAP_IZ | BSWAP_OZ;
    switch (size) {
    case GMO_16:
        tcg_gen_op3(INDEX_op_bswap16, type, a, a, fl);
        break;
    case GMO_32:
        // In a 32-bit value the swap covers the whole register, so there is no extension to
        // describe; in a 64-bit one the upper half still has to be filled.
        tcg_gen_op3(INDEX_op_bswap32, type, a, a, is64 ? fl : 0);
        break;
    case GMO_64:
        tcg_gen_op3(INDEX_op_bswap64, type, a, a, 0);
        break;
    default:
        assert(!"tcg_gen_yavo_ld: byte swap of this size");
    }
}

// Emits a store, swapping first when the backend cannot. No extension flags are given to the
// swaps, since bits above the access size never reach memory.
static void gen_st_int(TCGType type, TCGValue *v, TCGValue *addr, unsigned idx, GuestMemOp m)
{
    m = tcg_canonicalize_memop(m, type == TCG_TYPE_I64, true);
    if ((m & GMO_BSWAP) && !tcg_target_has_memory_bswap(m)) {
        // The swapped copy goes into a scratch temp because v belongs to the caller and must keep
        // its value after the store.
        TCGValue *t = tcg_temp_new_internal(type, KIND_EBB);
        switch (m & GMO_SIZE_MASK) {
        case GMO_16: tcg_gen_op3(INDEX_op_bswap16, type, temp_arg(t), temp_arg(v), 0); break;
        case GMO_32: tcg_gen_op3(INDEX_op_bswap32, type, temp_arg(t), temp_arg(v), 0); break;
        case GMO_64: tcg_gen_op3(INDEX_op_bswap64, type, temp_arg(t), temp_arg(v), 0); break;
        default: assert(!"tcg_gen_yavo_st: byte swap of this size");
        }
        // The bytes are already reversed in t, so the swap flag has to be cleared; leaving it set
        // would ask for a second reversal.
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

// The _chk entry points verify the caller's assumptions, then forward to the _int forms. The
// address type must match the context's, since addr arrives as an untyped temp and nothing later
// would notice a wrong width.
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
    // The 64-bit forms also accept smaller sizes; gen_ld_int then extends the result to 64 bits
    // according to the sign flag.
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

// Extends the low bytes of val as the size and sign bits say, ignoring the other flags. For
// example, 0x80 with GMO_8 | GMO_SIGN gives 0xffffff80, and with plain GMO_8 gives 0x80. Sizes
// above 32 bits assert.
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

// As the 32-bit form, but here a 32-bit size is a real extension and only the 64-bit size is a
// plain move.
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

// Compare-and-exchange built from a separate load and store, so it is not atomic towards other
// vCPUs. The result is written only after the store has been emitted, so ret may share a temp with
// addr, cmp or newv.
void tcg_gen_nonatomic_cmpxchg_i32_int(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                       TCGValueI32 newv, unsigned idx, GuestMemOp m)
{
    TCGValueI32 t1 = tcg_temp_ebb_new_i32(), t2 = tcg_temp_ebb_new_i32();
    // Masking to the size bits forces zero extension, to match the unsigned load below. With a
    // byte compare value of 0xffffff80 and 0x80 in memory, both sides become 0x80 and compare
    // equal.
    tcg_gen_ext_i32(t2, cmp, m & GMO_SIZE_MASK);
    tcg_gen_yavo_ld_i32_int(t1, addr, idx, (m & ~GMO_SIGN) | GMO_WRITE_INTENT);
    // Chooses what to store: newv on a match, otherwise the old value. The store is therefore
    // unconditional, and a failed compare writes back what was read, still touching the page as a
    // write.
    tcg_gen_movcond_i32(TCG_COND_EQ, t2, t1, t2, newv, t1);
    tcg_gen_yavo_st_i32_int(t2, addr, idx, m);
    tcg_temp_free_i32(t2);
    // The old value was loaded unsigned for the comparison, so a signed request is honoured only
    // now.
    if (m & GMO_SIGN) {
        tcg_gen_ext_i32(ret, t1, m);
    } else {
        tcg_gen_mov_i32(ret, t1);
    }
    tcg_temp_free_i32(t1);
}

// Same sequence as the 32-bit form. A signed 32-bit access matters here: it is compared
// zero-extended, and the old value is sign-extended to 64 bits at the end.
void tcg_gen_nonatomic_cmpxchg_i64_int(TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                                       TCGValueI64 newv, unsigned idx, GuestMemOp m)
{
    TCGValueI64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64();
    tcg_gen_ext_i64(t2, cmp, m & GMO_SIZE_MASK);
    tcg_gen_yavo_ld_i64_int(t1, addr, idx, (m & ~GMO_SIGN) | GMO_WRITE_INTENT);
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

// Decides between inline sequences and helper calls. It has to agree with the test in
// tcg_canonicalize_memop, which drops atomicity under the opposite condition.
static bool block_is_concurrent(void)
{
    TranslatedBlock *tb = tcg_ctx->gen_tb;
    return tb && (tb->cflags & CF_CONCURRENT);
}

// Helpers that perform the operation with one host atomic instruction while
// other vCPUs run; installed by the runtime. Each takes its size and byte
// order from the memory-operation index.
void *tcg_atomic_op_helpers[ATOMIC_XCHG + 1];
// Kept apart from the array above because ATOMIC_CMPXCHG is not used as an index into it and the
// call carries one more argument; atomic_func chooses between the two.
void *tcg_atomic_cmpxchg_helper;

// One call descriptor per helper: a table per operation, indexed by the size
// and byte-order bits of the descriptor (entry 0 the byte, 1 to 4 the
// little-endian 2- to 16-byte forms, 17 to 20 the big-endian ones).
#define ATOMIC_INFO(op, sfx, mask) {nullptr, "atomic_" #op sfx, 0, mask, CALL_NO_WRITE_GLOBALS}
// An empty descriptor has a null name, which is what tcg_atomic_helper_info tests to reject a size
// the operation does not have.
#define NO_INFO {}
#define NO_INFO3 NO_INFO, NO_INFO, NO_INFO
// Fills entries 5 to 16, the gap between the 16-byte little-endian form and the 2-byte big-endian
// one.
#define NO_INFO12 NO_INFO3, NO_INFO3, NO_INFO3, NO_INFO3
#define ATOMIC_TABLE(op, m32, m64, le16, be16)                                                    \
    static TCGHelperDescriptor table_##op[24] = {                                                 \
        ATOMIC_INFO(op, "b", m32),    ATOMIC_INFO(op, "w_le", m32), ATOMIC_INFO(op, "l_le", m32), \
        ATOMIC_INFO(op, "q_le", m64), le16,                         NO_INFO12,                    \
        ATOMIC_INFO(op, "w_be", m32), ATOMIC_INFO(op, "l_be", m32), ATOMIC_INFO(op, "q_be", m64), \
        be16,                         NO_INFO3};
// Result; state pointer, address, value (or compare and new value), index.
#define OP_TABLE(op) ATOMIC_TABLE(op, 0x2532, 0x2934, NO_INFO, NO_INFO)
// For operations that also have 16-byte forms. Those built with OP_TABLE leave entries 4 and 20
// empty, so looking them up asserts.
#define OP_TABLE16(op)                                                                            \
    ATOMIC_TABLE(op, 0x2532, 0x2934, ATOMIC_INFO(op, "o_le", 0x2f37),                             \
                 ATOMIC_INFO(op, "o_be", 0x2f37))

ATOMIC_TABLE(cmpxchg, 0x12532, 0x14934, ATOMIC_INFO(cmpxchg, "o_le", 0x17f37),
             ATOMIC_INFO(cmpxchg, "o_be", 0x17f37))
OP_TABLE16(xchg)
OP_TABLE16(fetch_and)
OP_TABLE16(fetch_or)
OP_TABLE(fetch_add)
OP_TABLE(fetch_xor)
OP_TABLE(fetch_smin)
OP_TABLE(fetch_umin)
OP_TABLE(fetch_smax)
OP_TABLE(fetch_umax)
OP_TABLE(add_fetch)
OP_TABLE(and_fetch)
OP_TABLE(or_fetch)
OP_TABLE(xor_fetch)
OP_TABLE(smin_fetch)
OP_TABLE(umin_fetch)
OP_TABLE(smax_fetch)
OP_TABLE(umax_fetch)

static TCGHelperDescriptor *const atomic_tables[ATOMIC_XCHG + 1] = {
    table_fetch_add,  table_fetch_and,  table_fetch_or,   table_fetch_xor,  table_fetch_smin,
    table_fetch_umin, table_fetch_smax, table_fetch_umax, table_add_fetch,  table_and_fetch,
    table_or_fetch,   table_xor_fetch,  table_smin_fetch, table_umin_fetch, table_smax_fetch,
    table_umax_fetch, table_xchg,
};

// Finds the descriptor for an operation and access. A big-endian 4-byte access has size 2 plus the
// swap bit 16, so it selects entry 18, the "l_be" form. The caller must pass ATOMIC_CMPXCHG or a
// value no greater than ATOMIC_XCHG, and a canonical m, since a byte access with the swap bit
// would land on empty entry 16.
TCGHelperDescriptor *tcg_atomic_helper_info(int aop, GuestMemOp m)
{
    TCGHelperDescriptor *table = aop == ATOMIC_CMPXCHG ? table_cmpxchg : atomic_tables[aop];
    TCGHelperDescriptor *info = &table[m & (GMO_SIZE_MASK | GMO_BSWAP)];
    assert(info->name && "atomic operation of this size");
    return info;
}

// Helpers take a 64-bit address whatever the guest's width. A 32-bit address is zero-extended into
// a new temp, so 0xfffff000 stays 0x00000000fffff000; a 64-bit one is returned as it is.
static TCGValueI64 atomic_addr64(TCGValue *addr)
{
    if (tcg_ctx->addr_type == TCG_TYPE_I64) {
        return temp_tcgv_i64(addr);
    }
    TCGValueI64 a = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(a, temp_tcgv_i32(addr));
    return a;
}

// (result; state, address, [compare,] value, word).
static void gen_atomic_call(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *addr,
                            TCGValue *a, TCGValue *b, GuestMemOpIdx word)
{
    // The pointer is read at translation time, so the runtime has to install its helpers before
    // the first concurrent block with an atomic operation is translated.
    assert(func && "atomic helpers installed");
    TCGValueI64 addr64 = atomic_addr64(addr);
    TCGValue *args[5];
    int n = 0;
    args[n++] = tcgv_ptr_temp(tcg_env);
    args[n++] = tcgv_i64_temp(addr64);
    args[n++] = a;
    // Only compare-and-exchange has a second operand. The count of four or five arguments must
    // agree with the mask in the chosen descriptor.
    if (b) {
        args[n++] = b;
    }
    args[n++] = tcgv_i32_temp(tcg_constant_i32((int32_t)word));
    tcg_gen_callN(func, info, ret, args);
    // A different temp means atomic_addr64 made one, which must be released; the caller's own
    // address must not be.
    if (tcgv_i64_temp(addr64) != addr) {
        tcg_temp_free_i64(addr64);
    }
}

static void *atomic_func(int aop)
{
    return aop == ATOMIC_CMPXCHG ? tcg_atomic_cmpxchg_helper : tcg_atomic_op_helpers[aop];
}

// The helper call of a parallel block for a value of up to 4 bytes; CMP is
// null except for compare-and-exchange.
static void do_atomic_op_i32(int aop, TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                             TCGValueI32 val, unsigned idx, GuestMemOp m)
{
    // Canonicalised as a load, because the old or new value comes back and its sign flag is still
    // needed after the call.
    m = tcg_canonicalize_memop(m, false, false);
    TCGValue *a = cmp ? tcgv_i32_temp(cmp) : tcgv_i32_temp(val);
    TCGValue *b = cmp ? tcgv_i32_temp(val) : nullptr;
    gen_atomic_call(atomic_func(aop), tcg_atomic_helper_info(aop, m), tcgv_i32_temp(ret), addr, a,
                    b, make_memop_idx(m & ~GMO_SIGN, idx));
    // The helper is given an unsigned descriptor, so sign extension of the result is done here in
    // generated code.
    if (m & GMO_SIGN) {
        tcg_gen_ext_i32(ret, ret, m);
    }
}

// Only 8-byte operations use the 64-bit helpers directly. Smaller ones are narrowed, run through
// do_atomic_op_i32 and widened again.
static void do_atomic_op_i64(int aop, TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                             TCGValueI64 val, unsigned idx, GuestMemOp m)
{
    m = tcg_canonicalize_memop(m, true, false);
    if ((m & GMO_SIZE_MASK) == GMO_64) {
        TCGValue *a = cmp ? tcgv_i64_temp(cmp) : tcgv_i64_temp(val);
        TCGValue *b = cmp ? tcgv_i64_temp(val) : nullptr;
        gen_atomic_call(atomic_func(aop), tcg_atomic_helper_info(aop, m), tcgv_i64_temp(ret),
                        addr, a, b, make_memop_idx(m, idx));
        return;
    }
    // Smaller sizes through the 32-bit form.
    TCGValueI32 c32 = nullptr, v32 = tcg_temp_ebb_new_i32(), r32 = tcg_temp_ebb_new_i32();
    // The null compare temp is passed on as it is, and tells the 32-bit form that this is not a
    // compare-and-exchange.
    if (cmp) {
        c32 = tcg_temp_ebb_new_i32();
        tcg_gen_extrl_i64_i32(c32, cmp);
    }
    tcg_gen_extrl_i64_i32(v32, val);
    // The sign is withheld here and applied once, at full width. If r32 holds 0x8001 for a signed
    // 16-bit access, ret is first 0x8001 and then 0xffffffffffff8001.
    do_atomic_op_i32(aop, r32, addr, c32, v32, idx, m & ~GMO_SIGN);
    tcg_gen_extu_i32_i64(ret, r32);
    if (m & GMO_SIGN) {
        tcg_gen_ext_i64(ret, ret, m);
    }
    if (c32) {
        tcg_temp_free_i32(c32);
    }
    tcg_temp_free_i32(v32);
    tcg_temp_free_i32(r32);
}

// Emits the separate load and store whatever the block's flags say, so the caller must not depend
// on atomicity towards other vCPUs.
void tcg_gen_nonatomic_cmpxchg_i32_chk(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                       TCGValueI32 newv, unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    tcg_gen_nonatomic_cmpxchg_i32_int(ret, addr, cmp, newv, idx, op);
}

void tcg_gen_nonatomic_cmpxchg_i64_chk(TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                                       TCGValueI64 newv, unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    tcg_gen_nonatomic_cmpxchg_i64_int(ret, addr, cmp, newv, idx, op);
}

// A serial block avoids the helper call, as nothing else can run between the load and the store.
void tcg_gen_atomic_cmpxchg_i32_int(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                    TCGValueI32 newv, unsigned idx, GuestMemOp op)
{
    if (!block_is_concurrent()) {
        tcg_gen_nonatomic_cmpxchg_i32_int(ret, addr, cmp, newv, idx, op);
        return;
    }
    do_atomic_op_i32(ATOMIC_CMPXCHG, ret, addr, cmp, newv, idx, op);
}

void tcg_gen_atomic_cmpxchg_i32_chk(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                    TCGValueI32 newv, unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    tcg_gen_atomic_cmpxchg_i32_int(ret, addr, cmp, newv, idx, op);
}

// There is no separate _int form for 64 bits, so the choice between inline code and helper is made
// here.
void tcg_gen_atomic_cmpxchg_i64_chk(TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                                    TCGValueI64 newv, unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    if (!block_is_concurrent()) {
        tcg_gen_nonatomic_cmpxchg_i64_int(ret, addr, cmp, newv, idx, op);
        return;
    }
    do_atomic_op_i64(ATOMIC_CMPXCHG, ret, addr, cmp, newv, idx, op);
}

// Generates the serial read-modify-write for one width. The operand is extended by the same
// descriptor as the loaded value, so min and max compare like with like. Exchange does no
// arithmetic and stores the extended operand. The fetch_op forms return the old value and the
// op_fetch forms the new one, chosen by a range test that depends on the order of the AtomicOp
// values. The result is written after the store, so ret may share a temp with addr or val.
#define ATOMIC_OP_BODY(W, V)                                                                 \
    static void do_nonatomic_op_##W(AtomicOp aop, V ret, TCGValue *addr, V val, unsigned idx, \
                                    GuestMemOp m)                                          \
    {                                                                                      \
        m = tcg_canonicalize_memop(m, W##_is64, false);                    \
        V t1 = tcg_temp_ebb_new_##W(), t2 = tcg_temp_ebb_new_##W();                        \
        tcg_gen_yavo_ld_##W##_int(t1, addr, idx, m | GMO_WRITE_INTENT);                    \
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

// The macro builds these names by pasting its width onto _is64, so they must be defined before it
// is expanded.
static const bool i32_is64 = false;
static const bool i64_is64 = true;
ATOMIC_OP_BODY(i32, TCGValueI32)
ATOMIC_OP_BODY(i64, TCGValueI64)

void tcg_gen_atomic_op_i32_chk(AtomicOp aop, TCGValueI32 ret, TCGValue *addr, TCGValueI32 val,
                               unsigned idx, GuestMemOp op, TCGType at)
{
    // The width is checked before the branch, so a mismatch shows up in serial blocks as well as
    // concurrent ones.
    assert(at == tcg_ctx->addr_type);
    if (!block_is_concurrent()) {
        do_nonatomic_op_i32(aop, ret, addr, val, idx, op);
        return;
    }
    do_atomic_op_i32(aop, ret, addr, nullptr, val, idx, op);
}

// In a concurrent block, accesses below 8 bytes still end up in the 32-bit helpers by way of
// do_atomic_op_i64.
void tcg_gen_atomic_op_i64_chk(AtomicOp aop, TCGValueI64 ret, TCGValue *addr, TCGValueI64 val,
                               unsigned idx, GuestMemOp op, TCGType at)
{
    assert(at == tcg_ctx->addr_type);
    if (!block_is_concurrent()) {
        do_nonatomic_op_i64(aop, ret, addr, val, idx, op);
        return;
    }
    do_atomic_op_i64(aop, ret, addr, nullptr, val, idx, op);
}

// Defines the named 32-bit and 64-bit entry points of one operation; each just fixes the operation
// code and forwards.
#define ATOMIC_EMITTERS(name, AOP)                                                                \
    void tcg_gen_atomic_##name##_i32_chk(TCGValueI32 ret, TCGValue *addr, TCGValueI32 val,        \
                                         unsigned idx, GuestMemOp op, TCGType at)                 \
    {                                                                                             \
        tcg_gen_atomic_op_i32_chk(AOP, ret, addr, val, idx, op, at);                              \
    }                                                                                             \
    void tcg_gen_atomic_##name##_i64_chk(TCGValueI64 ret, TCGValue *addr, TCGValueI64 val,        \
                                         unsigned idx, GuestMemOp op, TCGType at)                 \
    {                                                                                             \
        tcg_gen_atomic_op_i64_chk(AOP, ret, addr, val, idx, op, at);                              \
    }

ATOMIC_EMITTERS(fetch_add, ATOMIC_FETCH_ADD)
ATOMIC_EMITTERS(fetch_and, ATOMIC_FETCH_AND)
ATOMIC_EMITTERS(fetch_or, ATOMIC_FETCH_OR)
ATOMIC_EMITTERS(fetch_xor, ATOMIC_FETCH_XOR)
ATOMIC_EMITTERS(fetch_smin, ATOMIC_FETCH_SMIN)
ATOMIC_EMITTERS(fetch_umin, ATOMIC_FETCH_UMIN)
ATOMIC_EMITTERS(fetch_smax, ATOMIC_FETCH_SMAX)
ATOMIC_EMITTERS(fetch_umax, ATOMIC_FETCH_UMAX)
ATOMIC_EMITTERS(add_fetch, ATOMIC_ADD_FETCH)
ATOMIC_EMITTERS(and_fetch, ATOMIC_AND_FETCH)
ATOMIC_EMITTERS(or_fetch, ATOMIC_OR_FETCH)
ATOMIC_EMITTERS(xor_fetch, ATOMIC_XOR_FETCH)
ATOMIC_EMITTERS(smin_fetch, ATOMIC_SMIN_FETCH)
ATOMIC_EMITTERS(umin_fetch, ATOMIC_UMIN_FETCH)
ATOMIC_EMITTERS(smax_fetch, ATOMIC_SMAX_FETCH)
ATOMIC_EMITTERS(umax_fetch, ATOMIC_UMAX_FETCH)
ATOMIC_EMITTERS(xchg, ATOMIC_XCHG)

TCGHelperDescriptor helper_info_ld_i128 = {nullptr, "ld_i128", 0, 0x537, CALL_NO_WRITE_GLOBALS};
// As in the load descriptor, the function pointer starts null and is read when the call is
// emitted, so it must be filled in before a 16-byte access takes the helper path.
TCGHelperDescriptor helper_info_st_i128 = {nullptr, "st_i128", 0, 0x2f30, CALL_NO_WRITE_GLOBALS};

// Only the atomicity rule of tcg_canonicalize_memop is applied to 16-byte accesses. The swap flag
// must survive, as the callers act on it or hand it to the helper.
static GuestMemOp canonicalize_i128(GuestMemOp m)
{
    TranslatedBlock *tb = tcg_ctx->gen_tb;
    if (!tb || !(tb->cflags & CF_CONCURRENT)) {
        m = (m & ~GMO_ATOM_MASK) | GMO_ATOM_NOAT;
    }
    return m;
}

// Like atomic_addr64, but reports through made whether a temp was created. The caller frees *made
// if it is not null and never frees the returned address itself.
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
    // With this CPU feature an aligned 16-byte vector move is atomic, so the access can be emitted
    // inline. Other hosts call the helper, even when no atomicity is asked for.
    if (cpuinfo & CPUINFO_ATOMIC_VMOVDQA) {
        bool swap = (m & GMO_BSWAP) && !tcg_target_has_memory_bswap(m);
        GuestMemOp om = swap ? m & ~GMO_BSWAP : m;
        // The first operand receives the half at the lower address. In swapped order that is the
        // high half of the value, so the two destinations trade places.
        TCGOpRecord *op = tcg_gen_op4(INDEX_op_yavo_ld2, TCG_TYPE_I128, temp_arg(swap ? hi : lo),
                                      temp_arg(swap ? lo : hi), temp_arg(addr),
                                      make_memop_idx(om, idx));
        op->param2 = GMO_128;
        if (swap) {
            // Each half still needs its own bytes reversed. For memory bytes 00 to 0f, hi is
            // loaded as 0x0706050403020100 and becomes 0x0001020304050607, the top of the
            // big-endian value.
            tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(lo), temp_arg(lo), 0);
            tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(hi), temp_arg(hi), 0);
        }
        return;
    }
    TCGValue *made;
    TCGValue *a = addr64(addr, &made);
    // The helper gets the descriptor with its swap flag intact, so no swap is emitted on this
    // path.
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
            // Scratch temps keep the caller's 128-bit value unchanged; swapping in place would
            // corrupt it for later uses.
            TCGValue *t1 = tcg_temp_new_internal(TCG_TYPE_I64, KIND_EBB);
            TCGValue *t2 = tcg_temp_new_internal(TCG_TYPE_I64, KIND_EBB);
            tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(t1), temp_arg(hi), 0);
            tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(t2), temp_arg(lo), 0);
            // The reversed high half goes first, to the lower address, mirroring the operand
            // exchange in the load.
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
    // The value sits between address and descriptor, and only its low half's temp is listed,
    // standing for the pair.
    TCGValue *args[4] = {tcgv_ptr_temp(tcg_env), a, lo,
                         tcgv_i32_temp(tcg_constant_i32((int32_t)make_memop_idx(m, idx)))};
    tcg_gen_callN(helper_info_st_i128.func, &helper_info_st_i128, nullptr, args);
    if (made) {
        tcg_temp_free_internal(made);
    }
}

// A 16-byte access straight into or out of a host vector register. Refused
// (false, nothing emitted) where the host has no 16-byte vector type or
// cannot make the access as atomic as the descriptor asks.
static bool gen_ldst_v128(TCGOpcode opc, TCGValueVec v, TCGValue *addr, unsigned idx,
                          GuestMemOp m)
{
    // No byte reversal is emitted for vectors, so a caller with a swapped access has to deal with
    // the order itself.
    assert((m & GMO_SIZE_MASK) == GMO_128 && !(m & GMO_BSWAP));
    // This has to come before the atomicity test: in a serial block it clears the request, so a
    // host without atomic 16-byte moves can still use the vector form.
    m = canonicalize_i128(m);
    if (!tcg_op_supported(opc, TCG_TYPE_V128, 0) ||
        ((m & GMO_ATOM_MASK) != GMO_ATOM_NOAT && !(cpuinfo & CPUINFO_ATOMIC_VMOVDQA))) {
        return false;
    }
    // The fence waits until the access is certain, which keeps the promise that a refusal emits
    // nothing.
    gen_ldst_barrier();
    gen_ldst(opc, TCG_TYPE_V128, tcgv_vec_temp(v), addr, make_memop_idx(m, idx));
    return true;
}

// The caller must check the result: on false v has not been loaded, and another form of the access
// is needed.
bool tcg_gen_yavo_ld_v128(TCGValueVec v, TCGValue *addr, unsigned idx, GuestMemOp op)
{
    return gen_ldst_v128(INDEX_op_yavo_ld, v, addr, idx, op);
}

// On false nothing has been stored, so the caller can fall back to another form without writing
// twice.
bool tcg_gen_yavo_st_v128(TCGValueVec v, TCGValue *addr, unsigned idx, GuestMemOp op)
{
    return gen_ldst_v128(INDEX_op_yavo_st, v, addr, idx, op);
}

// The size must be exactly 16 bytes, unlike the narrower entry points, which set only an upper
// limit: the code below always moves both halves.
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
