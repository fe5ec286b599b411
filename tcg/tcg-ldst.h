// Guest memory operations: the memory-operation descriptor, the word that
// combines it with an MMU index, and the guest load and store emitters.
#pragma once

#include "tcg/tcg.h"

typedef uint32_t GuestMemOp;
typedef uint32_t GuestMemOpIdx;

enum : uint32_t {
    GMO_8 = 0,
    GMO_16 = 1,
    GMO_32 = 2,
    GMO_64 = 3,
    GMO_128 = 4,
    GMO_SIZE_MASK = 0x07,
    GMO_SIGN = 0x08,
    GMO_BSWAP = 0x10,
    GMO_ALIGN_SHIFT = 5,
    GMO_ALIGN_MASK = 0xe0,
    GMO_UN = 0 << 5,
    GMO_AL2 = 1 << 5,
    GMO_AL4 = 2 << 5,
    GMO_AL8 = 3 << 5,
    GMO_AL16 = 4 << 5,
    GMO_AL32 = 5 << 5,
    GMO_AL64 = 6 << 5,
    GMO_AL = 7 << 5,
    GMO_TLB_ALIGN = 0x100,
    GMO_ATOM_SHIFT = 9,
    GMO_ATOM_MASK = 0xe00,
    GMO_ATOM_ALIGNED = 0 << 9,
    GMO_ATOM_PAIR = 1 << 9,
    GMO_ATOM_W16 = 2 << 9,
    GMO_ATOM_W16P = 3 << 9,
    GMO_ATOM_SUB = 4 << 9,
    GMO_ATOM_NOAT = 5 << 9,
    // A load whose location the instruction then writes: checked and
    // filled as a store (a fault reports a write, and a page the store may
    // not write faults before anything is read), the value read as a load.
    GMO_WRITE_INTENT = 0x1000,
};

static inline GuestMemOpIdx make_memop_idx(GuestMemOp op, unsigned mmu_idx)
{
    return op << 5 | mmu_idx;
}
static inline GuestMemOp get_memop(GuestMemOpIdx oi) { return oi >> 5; }
static inline unsigned get_mmuidx(GuestMemOpIdx oi) { return oi & 31; }

// Alignment requirement in log2 bytes.
static inline unsigned memop_alignment_bits(GuestMemOp op)
{
    unsigned a = (op & GMO_ALIGN_MASK) >> GMO_ALIGN_SHIFT;
    if (a == 0 || (op & GMO_TLB_ALIGN)) {
        return 0;
    }
    return a == 7 ? (op & GMO_SIZE_MASK) : a;
}

GuestMemOp tcg_canonicalize_memop(GuestMemOp op, bool is64, bool st);

void tcg_gen_yavo_ld_i32_chk(TCGValueI32 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                             TCGType addr_type);
void tcg_gen_yavo_st_i32_chk(TCGValueI32 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                             TCGType addr_type);
void tcg_gen_yavo_ld_i64_chk(TCGValueI64 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                             TCGType addr_type);
void tcg_gen_yavo_st_i64_chk(TCGValueI64 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                             TCGType addr_type);
void tcg_gen_yavo_ld_i32_int(TCGValueI32 v, TCGValue *addr, unsigned idx, GuestMemOp op);
void tcg_gen_yavo_st_i32_int(TCGValueI32 v, TCGValue *addr, unsigned idx, GuestMemOp op);
void tcg_gen_yavo_ld_i64_int(TCGValueI64 v, TCGValue *addr, unsigned idx, GuestMemOp op);
void tcg_gen_yavo_st_i64_int(TCGValueI64 v, TCGValue *addr, unsigned idx, GuestMemOp op);

void tcg_gen_yavo_ld_i128_int(TCGValueI128 v, TCGValue *addr, unsigned idx, GuestMemOp op);
void tcg_gen_yavo_st_i128_int(TCGValueI128 v, TCGValue *addr, unsigned idx, GuestMemOp op);
void tcg_gen_yavo_ld_i128_chk(TCGValueI128 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                              TCGType addr_type);
void tcg_gen_yavo_st_i128_chk(TCGValueI128 v, TCGValue *addr, unsigned idx, GuestMemOp op,
                              TCGType addr_type);

// 16-byte accesses between guest memory and a V128 vector value; false
// (nothing emitted) where the host cannot, and the caller uses the i128
// forms instead.
bool tcg_gen_yavo_ld_v128(TCGValueVec v, TCGValue *addr, unsigned idx, GuestMemOp op);
bool tcg_gen_yavo_st_v128(TCGValueVec v, TCGValue *addr, unsigned idx, GuestMemOp op);

// The runtime's 16-byte access helpers for hosts without atomic 16-byte
// vector accesses: (env, address, oi) returning the value, and (env,
// address, value, oi).
extern TCGHelperDescriptor helper_info_ld_i128;
extern TCGHelperDescriptor helper_info_st_i128;

// Whether the host loads or stores this access byte-swapped in one go.
bool tcg_target_has_memory_bswap(GuestMemOp op);

// Slow-path helpers of guest memory access, installed by the runtime:
// loads indexed by size (0 to 4), stores by size.
extern void *tcg_yavo_ld_helpers[8];
extern void *tcg_yavo_st_helpers[8];
// Set by the runtime when a TLB's owner may swap a victim entry back in
// without the TLB's lock: the slow-path stubs then look among the victims
// in generated code before they call a helper (read at translation).
extern bool tcg_victim_swap_inline;
// Accesses on the page of an earlier access of the block check only that
// page (off: every access makes the full TLB lookup).
extern bool tcg_same_page_reuse;
// Of those, plain loads reuse a store's lookup too (off: loads reuse only
// loads' lookups).
extern bool tcg_same_page_mixed;
// A reuse whose bytes lie within the earlier access's checks only that
// the earlier lookup hit, or for a store off the earlier entry that the
// entry's write comparator is its read one (off: it checks its page as
// any other).
extern bool tcg_same_page_contained;
// A store on the page of an earlier load (or of a store with a guest load
// since) takes that access's TLB entry instead of indexing the table (off:
// it makes the full lookup).
extern bool tcg_same_page_store_entry;
// Two sums of the same two values are one base for the reuse (off: each
// sum is a base of its own).
extern bool tcg_same_page_sums;
// A saver keeps its address's offset in the page, not the page, and a
// reuse compares that offset with a bound its own offset from the saver's
// gives at translation (off: a reuse works out and compares its own page).
extern bool tcg_same_page_offset;
// A saver whose one loading user comes right after it, nothing between
// that may write RCX or RDX, leaves its page and addend in them instead of
// the frame; a store that takes a kept entry's saver's entry and compares
// its own page with it reads the kept word in the state instead of the
// frame (ORVIK_TCG_SAME_PAGE_REGS=0: the frame for both).
extern bool tcg_same_page_regs;
// The first access of a block off the guest's stack pointer (the global
// numbered tcg_stack_global, -1: none) compares its page with the TLB entry
// the stack's accesses found last instead of indexing the table for it
// (off: the full lookup).
extern bool tcg_stack_entry;
extern int tcg_stack_global;
// That compare, for an access of at most 8 bytes, takes the address's low
// bits into the page it compares (the entry's comparator has them clear):
// an access aligned to its size cannot cross a page, and one that is not
// takes the stub, whose full lookup handles it (off: the compare of the
// last byte's page and a test that the first byte is on it too).
extern bool tcg_stack_aligned;
// The same for the first access off a general register's kept entry
// (tcg_reg_entry, and those of a block that dispatches through a table)
// at an offset from the register that is a multiple of the access's size,
// alone or plus an index shifted left by at least the size's bits: an
// interpreter's stack and variables of words (off: the last byte's page
// and the test of the first, as for an access off a sum with any other
// value).
extern bool tcg_reg_aligned;
// The same for an access of a loop's pass through its kept word off the
// sum of a value and an index shifted left by at least the size's bits, at
// an offset that is a multiple of the size: an element of a table the loop
// looks up (a checksum's, a decoder's probabilities). An element not
// aligned at run time takes the stub, still right.
extern bool tcg_loop_table_aligned;
// A load through the stack's or a register's kept entry compares its page
// with a copy of that entry kept in the state (SoftTlbDesc::reg_copy) and
// adds the copy's addend: two loads of the state where the word, the
// entry's comparator and its addend were three, the second waiting on the
// first. The stub that keeps a new entry copies it; the runtime forgets
// the copies wherever it flushes or installs an entry. Stores, loads that
// the instruction writes back and loads whose entry a later store takes
// go through the entry (another vCPU may flag its write comparator).
extern bool tcg_kept_copy;
// The same for the first access off each of 16 general registers, the
// globals numbered from tcg_reg_globals (-1: none); off unless
// ORVIK_TCG_REG_ENTRY=1.
extern bool tcg_reg_entry;
extern int tcg_reg_globals;
// The load of an indirect jump's table word (tcg_mark_jump_table_load)
// compares its page with the entry such loads off the same base register
// found last, kept in that register's word whether or not tcg_reg_entry is
// on, its address's low bits taken in as the stack's aligned accesses do
// (off: the full lookup).
extern bool tcg_jump_table_entry;
// In a block that dispatches through a table (a load marked by
// tcg_mark_jump_table_load: an interpreter's handler), the first access
// off each other general register, and the first off a sum of such a
// register and another value (`[r14 + rax*8]`), take that register's kept
// entry as with tcg_reg_entry (off: only with tcg_reg_entry, and sums
// never). Such a handler's pointers (its stack, its variables) stay on
// their pages from one dispatch to the next.
extern bool tcg_dispatch_entry;
// The last guest load of the instruction being translated (null: none).
const struct TCGOpRecord *tcg_last_guest_load(void);
// Marks OP (a guest load off general register BASE) as the table word of
// an indirect jump whose memory operand has a base and an index register,
// or as the load of the byte or word that indexes such a table right
// before the jump; its entry is kept in BASE's word. Two a block at most.
void tcg_mark_jump_table_load(const struct TCGOpRecord *op, int base);
// Such a load takes its kept entry even where an earlier access's check
// could be reused (a handler's fetch of the next opcode after the fetch of
// its operand off the same register): the reuse's frame slots, stored by
// the earlier access and read back by the fetch, lie on the way to the
// next handler, the kept entry's words do not (off: the reuse first).
extern bool tcg_jump_table_own;
// An access of the pass of a block that jumps back to its own start (the
// loop form of tcg_loop_regs) with no lookup to reuse and not the stack's
// compares its page with the TLB entry its last pass found, kept in a word
// of the TLB's descriptor (SoftTlbDesc::loop_entry), before the full lookup
// (off: the full lookup each pass).
extern bool tcg_loop_entry;
// The first two such words live in host registers from the loop's head on
// (reloaded after every helper of the block's slow paths), and a store of
// the pass that takes the entry of an earlier access through one of them
// reads it there instead of from the frame (off: the words in the TLB's
// descriptor are read at each pass, the entry saved in the frame).
extern bool tcg_loop_entry_reg;
// A store of such a pass into the bytes of the load right before it, whose
// entry it takes through that register, compares the write comparator with
// the page the load's compare left in RDX and takes the load's addend from
// RCX (off: it reads the entry's read comparator and addend again).
extern bool tcg_loop_store_keep;
// Such a store whose address an add right before it makes again, the value
// the load's address still holds, takes the load's (which then keeps it,
// its slow path too) and the add goes (off: the add stays).
extern bool tcg_loop_store_addr;
// Guest accesses leave the globals whose values memory lacks in their
// registers (or as constants) and their slow-path stubs store them before
// the helper runs (off: they are stored before every access).
extern bool tcg_access_stub_sync;
// A conditional branch to code that only it reaches (a block's side exit)
// leaves the globals whose values memory lacks where they are, and that
// code stores them first (off: they are stored on both ways before it).
extern bool tcg_branch_stub_sync;
// The block being generated has a return slot whose exit stores the
// constant tcg_ret_slot_pc at offset tcg_ret_slot_pc_ofs of the state
// before it leaves (0: stores nothing): a predicted return that jumps
// through the slot leaves the PC to it (translator_ret_eip_late).
extern thread_local intptr_t tcg_ret_slot_pc_ofs;
extern thread_local int64_t tcg_ret_slot_pc;

// The hint of an access op to the back end: save its page and addend in a
// slot, or reuse a slot's (checking the page of its first or last byte).
enum : uint8_t {
    SAMEPAGE_SAVE = 0x80,
    SAMEPAGE_USE = 0x40,
    SAMEPAGE_FIRST_BYTE = 0x20,
    // A load that checks the write comparator (a later load with write
    // intent reuses its check).
    SAMEPAGE_CHECK_WRITE = 0x10,
    // A user whose bytes lie within the saver's: it checks only that the
    // slot holds a page (no helper ran since the saver's hit).
    SAMEPAGE_CONTAINED = 0x08,
    // A saver that also keeps the address of its TLB entry; a store that
    // compares its own page with that entry's write comparator as it is
    // now (the rest of the full lookup).
    SAMEPAGE_ENTRY = 0x04,
    SAMEPAGE_SLOT_MASK = 0x3,
};
// A page value no page equals: offset bits set.
constexpr int64_t SAMEPAGE_NONE = 1;
// With tcg_same_page_offset a slot holds the page less the saver's address
// (0 down to 1 - page size); a slot no reuse may take holds a value below
// every bound of a reuse after it (the whole word) and above every bound of
// one before it (its low half, a 32-bit 1).
constexpr int64_t SAMEPAGE_NONE_OFFSET = (int64_t)0x8000000000000001ull;

// Extension of a loaded value by the size and sign of a descriptor.
void tcg_gen_ext_i32(TCGValueI32 ret, TCGValueI32 val, GuestMemOp op);
void tcg_gen_ext_i64(TCGValueI64 ret, TCGValueI64 val, GuestMemOp op);

// Atomic read-modify-write. Blocks translated for serial execution expand
// them into a load, the operation and a store.
enum AtomicOp {
    ATOMIC_FETCH_ADD, ATOMIC_FETCH_AND, ATOMIC_FETCH_OR, ATOMIC_FETCH_XOR,
    ATOMIC_FETCH_SMIN, ATOMIC_FETCH_UMIN, ATOMIC_FETCH_SMAX, ATOMIC_FETCH_UMAX,
    ATOMIC_ADD_FETCH, ATOMIC_AND_FETCH, ATOMIC_OR_FETCH, ATOMIC_XOR_FETCH,
    ATOMIC_SMIN_FETCH, ATOMIC_UMIN_FETCH, ATOMIC_SMAX_FETCH, ATOMIC_UMAX_FETCH,
    ATOMIC_XCHG,
};
// Selects the compare-and-exchange helpers where an operation is asked for.
enum { ATOMIC_CMPXCHG = ATOMIC_XCHG + 1 };
// Helpers for blocks that run while other vCPUs run (installed by the
// runtime): (env, address, value[, new value], memory-operation index),
// values and results as 64-bit words.
extern void *tcg_atomic_op_helpers[ATOMIC_XCHG + 1];
extern void *tcg_atomic_cmpxchg_helper;
void tcg_gen_nonatomic_cmpxchg_i32_int(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                       TCGValueI32 newv, unsigned idx, GuestMemOp op);
void tcg_gen_nonatomic_cmpxchg_i64_int(TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                                       TCGValueI64 newv, unsigned idx, GuestMemOp op);
void tcg_gen_atomic_cmpxchg_i32_chk(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                    TCGValueI32 newv, unsigned idx, GuestMemOp op, TCGType at);
void tcg_gen_atomic_cmpxchg_i64_chk(TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                                    TCGValueI64 newv, unsigned idx, GuestMemOp op, TCGType at);
void tcg_gen_atomic_op_i32_chk(AtomicOp aop, TCGValueI32 ret, TCGValue *addr, TCGValueI32 val,
                               unsigned idx, GuestMemOp op, TCGType at);
void tcg_gen_atomic_op_i64_chk(AtomicOp aop, TCGValueI64 ret, TCGValue *addr, TCGValueI64 val,
                               unsigned idx, GuestMemOp op, TCGType at);
void tcg_gen_atomic_cmpxchg_i32_int(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                    TCGValueI32 newv, unsigned idx, GuestMemOp op);
// The serial expansion whatever the block.
void tcg_gen_nonatomic_cmpxchg_i32_chk(TCGValueI32 ret, TCGValue *addr, TCGValueI32 cmp,
                                       TCGValueI32 newv, unsigned idx, GuestMemOp op, TCGType at);
void tcg_gen_nonatomic_cmpxchg_i64_chk(TCGValueI64 ret, TCGValue *addr, TCGValueI64 cmp,
                                       TCGValueI64 newv, unsigned idx, GuestMemOp op, TCGType at);

// One emitter per operation and width: the result is the old memory value
// for the fetch-first operations and exchange, the new one for the others,
// extended by the size and sign of OP.
#define DECL_ATOMIC_EMITTERS(name)                                                                \
    void tcg_gen_atomic_##name##_i32_chk(TCGValueI32 ret, TCGValue *addr, TCGValueI32 val,        \
                                         unsigned idx, GuestMemOp op, TCGType at);                \
    void tcg_gen_atomic_##name##_i64_chk(TCGValueI64 ret, TCGValue *addr, TCGValueI64 val,        \
                                         unsigned idx, GuestMemOp op, TCGType at);
DECL_ATOMIC_EMITTERS(fetch_add)
DECL_ATOMIC_EMITTERS(fetch_and)
DECL_ATOMIC_EMITTERS(fetch_or)
DECL_ATOMIC_EMITTERS(fetch_xor)
DECL_ATOMIC_EMITTERS(fetch_smin)
DECL_ATOMIC_EMITTERS(fetch_umin)
DECL_ATOMIC_EMITTERS(fetch_smax)
DECL_ATOMIC_EMITTERS(fetch_umax)
DECL_ATOMIC_EMITTERS(add_fetch)
DECL_ATOMIC_EMITTERS(and_fetch)
DECL_ATOMIC_EMITTERS(or_fetch)
DECL_ATOMIC_EMITTERS(xor_fetch)
DECL_ATOMIC_EMITTERS(smin_fetch)
DECL_ATOMIC_EMITTERS(umin_fetch)
DECL_ATOMIC_EMITTERS(smax_fetch)
DECL_ATOMIC_EMITTERS(umax_fetch)
DECL_ATOMIC_EMITTERS(xchg)
#undef DECL_ATOMIC_EMITTERS

// The call descriptor of the atomic helper for operation AOP (an AtomicOp
// or ATOMIC_CMPXCHG) at the size and byte order of M: "atomic_" + operation
// + size letter (+ "_le" or "_be" above one byte).
TCGHelperDescriptor *tcg_atomic_helper_info(int aop, GuestMemOp m);

// 16-byte atomics (compare-and-exchange, exchange, and, or; results are the
// old memory value). The runtime installs its helpers: compare-and-exchange
// (env, address, compare, new value, index) and the operations (env,
// address, value, index), values and results as 128-bit words.
enum { ATOMIC16_XCHG, ATOMIC16_FETCH_AND, ATOMIC16_FETCH_OR, ATOMIC16_NB };
extern void *tcg_atomic_cmpxchg16_helper;
extern void *tcg_atomic_op16_helpers[ATOMIC16_NB];
void tcg_gen_nonatomic_cmpxchg_i128_int(TCGValueI128 ret, TCGValue *addr, TCGValueI128 cmp,
                                        TCGValueI128 newv, unsigned idx, GuestMemOp op);
void tcg_gen_nonatomic_cmpxchg_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 cmp,
                                        TCGValueI128 newv, unsigned idx, GuestMemOp op,
                                        TCGType at);
void tcg_gen_atomic_cmpxchg_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 cmp,
                                     TCGValueI128 newv, unsigned idx, GuestMemOp op, TCGType at);
void tcg_gen_atomic_xchg_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 val,
                                  unsigned idx, GuestMemOp op, TCGType at);
void tcg_gen_atomic_fetch_and_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 val,
                                       unsigned idx, GuestMemOp op, TCGType at);
void tcg_gen_atomic_fetch_or_i128_chk(TCGValueI128 ret, TCGValue *addr, TCGValueI128 val,
                                      unsigned idx, GuestMemOp op, TCGType at);
