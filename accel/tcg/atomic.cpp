// Atomic read-modify-write helpers for blocks that run while other vCPUs
// run: the guest address is resolved to host memory once, and the
// operation is one host atomic instruction or a compare-exchange loop.
// Accesses that cannot be done that way (misaligned, device memory,
// discarded writes) leave the block to run the instruction alone.
#include <assert.h>
#include <cpuid.h>
#include <stdlib.h>

#include <type_traits>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-runtime.h"

namespace {

// Every read-modify-write here follows one path: take the return address into the generated code,
// have atomic_mmu_lookup turn the guest address into a host pointer, run the operation on it, then
// pass the RAM address to atomic_written. The lookup comes first because guest faults and
// exit_atomic leave by a long jump, and at that point the operation has not touched guest memory.
// Operands of 1 to 8 bytes go through do_op and do_cmpxchg, and 16-byte ones through lookup16 and
// the cmpxchg16b instruction. Byte-swapped guests get their values converted around the host
// operation. tcg_atomic_helpers_init publishes the entry points in tables indexed by operation.
[[noreturn]] void exit_atomic(uintptr_t ra)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    assert(cpu);
    // This sets EXCP_ATOMIC and jumps back into the execution loop. It asserts that the vCPU has
    // CF_CONCURRENT and is not already in the exclusive section, where blocks are translated
    // without that flag.
    cpu_loop_exit_atomic(cpu, ra);
}

// The RAM address an operation on a not-dirty page writes, recorded for
// the dirty-log clients once the operation is done (atomic_written).
const uint64_t NOT_RECORDED = ~0ull;

void atomic_written(uint64_t ram, int size)
{
    // The lookup leaves NOT_RECORDED in place unless the page carries TLBF_NOT_DIRTY, so writes to
    // other pages cost one comparison. Recording before the operation would let a client consume
    // the mark and copy the old bytes.
    if (ram != NOT_RECORDED) {
        tlb_record_ram_write(ram, size);
    }
}

// Returns a host pointer good for both loading and storing size bytes, or does not return at all.
// *record receives the RAM address to report afterwards, or NOT_RECORDED, and the caller must hand
// it to atomic_written once the operation is done.
void *atomic_mmu_lookup(void *env, uint64_t addr, uint32_t oi, int size, uintptr_t ra,
                        uint64_t *record)
{
    *record = NOT_RECORDED;
    int mmu_idx = get_mmuidx(oi);
    GuestMemOp mop = get_memop(oi);
    SoftTlb *tlb = env_tlb(env);
    uint64_t page = addr & TARGET_PAGE_MASK;
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    uint64_t idx = tlb_index(f, addr);
    bool filled = false;
    if (!tlb_hit_page(f->entries[idx].cmp_write, page)) {
        if (!victim_tlb_hit(tlb, mmu_idx, idx, ACCESS_STORE, page)) {
            assert(tlb_target_hooks && tlb_target_hooks->tlb_fill);
            // The probe argument is false and the entry is used straight after, so a hook that
            // cannot map the page has to leave by a long jump instead of returning.
            tlb_target_hooks->tlb_fill(env, addr, size, ACCESS_STORE, mmu_idx, false, ra);
            filled = true;
        }
        // The table pointer and index are taken afresh, since a table replaced or resized during
        // the miss would leave both stale.
        f = tlb_fast(tlb, mmu_idx);
        idx = tlb_index(f, addr);
    }
    SoftTlbEntry *e = &f->entries[idx];
    // The lookup above matched the store comparator alone, but a read-modify-write also loads, so
    // read permission needs its own test.
    if (e->cmp_read == ~0ull) {
        // Writable but not readable: the read fill raises the fault.
        tlb_target_hooks->tlb_fill(env, addr, size, ACCESS_LOAD, mmu_idx, false, ra);
        assert(!"atomic_mmu_lookup: a write-only page did not fault");
    }
    unsigned a_bits = memop_alignment_bits(mop);
    if (!filled && (addr & ((1ull << a_bits) - 1))) {
        tlb_target_hooks->do_unaligned_access(env, addr, ACCESS_STORE, mmu_idx, ra);
        abort();
    }
    // size is a power of two, so size - 1 masks the offset within a natural unit: for a 4-byte
    // access at 0x1006, 0x1006 & 3 is 2 and the block is left. This holds even when the guest
    // itself demands no alignment.
    if (addr & (size - 1)) {
        exit_atomic(ra);
    }
    SoftTlbEntryFull *full = &tlb->d[mmu_idx].full[idx];
    // Both sets of slow bits count because the operation loads and stores; a flag on either side
    // rules out a direct host access.
    uint8_t slow = full->slow_bits[ACCESS_LOAD] | full->slow_bits[ACCESS_STORE];
    if (slow & (TLBF_MMIO | TLBF_DISCARD_WRITE)) {
        exit_atomic(ra);
    }
    if ((e->cmp_write | e->cmp_read) & TLBF_NOT_DIRTY) {
        uint64_t ram = addr + full->iotlb_delta;
        // Code translated from these bytes is dropped before they change. The range is given by
        // its last byte, so 8 bytes at 0x1000 are passed as 0x1000 to 0x1007.
        tb_invalidate_phys_range(ram, ram + size - 1);
        *record = ram;
    }
    return (void *)(uintptr_t)(addr + e->host_addend);
}

// Swapping is its own inverse, so the same call converts from guest order to host order and back.
// A single byte has no order and comes back unchanged.
template <typename T> T bswap(T v)
{
    if constexpr (sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}

// Computes the new value in host byte order. Both forms of an operation share a case because do_op
// picks which value to answer with; an op outside the list aborts.
template <typename T> T apply(AtomicOp op, T old, T val)
{
    typedef typename std::make_signed<T>::type S;
    switch (op) {
    // Narrow types are promoted to int for the sum, and the cast wraps it to the access width:
    // 0xff + 1 in uint8_t gives 0.
    case ATOMIC_FETCH_ADD: case ATOMIC_ADD_FETCH: return (T)(old + val);
    case ATOMIC_FETCH_AND: case ATOMIC_AND_FETCH: return old & val;
    case ATOMIC_FETCH_OR: case ATOMIC_OR_FETCH: return old | val;
    case ATOMIC_FETCH_XOR: case ATOMIC_XOR_FETCH: return old ^ val;
    // The signed view is used for the comparison alone. For uint8_t with old 0xff and val 1, this
    // keeps 0xff because -1 < 1, while the unsigned minimum below gives 1.
    case ATOMIC_FETCH_SMIN: case ATOMIC_SMIN_FETCH: return (S)old < (S)val ? old : val;
    case ATOMIC_FETCH_UMIN: case ATOMIC_UMIN_FETCH: return old < val ? old : val;
    case ATOMIC_FETCH_SMAX: case ATOMIC_SMAX_FETCH: return (S)old > (S)val ? old : val;
    case ATOMIC_FETCH_UMAX: case ATOMIC_UMAX_FETCH: return old > val ? old : val;
    case ATOMIC_XCHG: return val;
    }
    abort();
}

bool answers_new(AtomicOp op)
{
    // This relies on the enum listing the new-value forms contiguously from ATOMIC_ADD_FETCH to
    // ATOMIC_UMAX_FETCH. Exchange lies outside that range and answers with the old value.
    return op >= ATOMIC_ADD_FETCH && op <= ATOMIC_UMAX_FETCH;
}

// Uses one host operation for exchange and addition in host order, and a compare-exchange loop for
// the rest. T is unsigned, so the result is zero-extended to 64 bits.
template <typename T> uint64_t do_op(AtomicOp op, T *p, T val, bool be)
{
    if (!be && op == ATOMIC_XCHG) {
        return __atomic_exchange_n(p, val, __ATOMIC_SEQ_CST);
    }
    // A swapped addition cannot use the host's add because carries would run the wrong way. A
    // big-endian 0x00ff reads as 0xff00 on the host; adding the swapped 1, 0x0100, gives 0, but
    // the right image of 0x0100 is 0x0001.
    if (!be && op == ATOMIC_FETCH_ADD) {
        return __atomic_fetch_add(p, val, __ATOMIC_SEQ_CST);
    }
    if (!be && op == ATOMIC_ADD_FETCH) {
        return __atomic_add_fetch(p, val, __ATOMIC_SEQ_CST);
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // This load is just a first guess, so relaxed order is enough after the fence; a stale value
    // costs another round.
    T cur = __atomic_load_n(p, __ATOMIC_RELAXED);
    for (;;) {
        T old = be ? bswap(cur) : cur;
        T nv = apply(op, old, val);
        T store = be ? bswap(nv) : nv;
        // On failure the builtin writes the value it saw into cur, so the next round starts from
        // fresh data without another load. A minimum or maximum that changes nothing still stores
        // the old value back.
        if (__atomic_compare_exchange_n(p, &cur, store, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            return answers_new(op) ? nv : old;
        }
    }
}

uint64_t atomic_op(AtomicOp op, void *env, uint64_t addr, uint64_t val, uint32_t oi,
                   uintptr_t ra)
{
    GuestMemOp mop = get_memop(oi);
    // The size field is a base-2 logarithm: 2 means 1 << 2 = 4 bytes.
    int size = 1 << (mop & GMO_SIZE_MASK);
    bool be = (mop & GMO_BSWAP) && size > 1;
    uint64_t record;
    void *h = atomic_mmu_lookup(env, addr, oi, size, ra, &record);
    uint64_t r;
    switch (size) {
    case 1: r = do_op<uint8_t>(op, (uint8_t *)h, (uint8_t)val, false); break;
    case 2: r = do_op<uint16_t>(op, (uint16_t *)h, (uint16_t)val, be); break;
    case 4: r = do_op<uint32_t>(op, (uint32_t *)h, (uint32_t)val, be); break;
    default: r = do_op<uint64_t>(op, (uint64_t *)h, val, be); break;
    }
    atomic_written(record, size);
    return r;
}

// Swaps the operands instead of the memory value, since equality does not depend on byte order.
// The builtin leaves cmp alone on success and overwrites it with the value seen on failure, so cmp
// holds the old memory value either way.
template <typename T> uint64_t do_cmpxchg(T *p, T cmp, T nv, bool be)
{
    if (be) {
        cmp = bswap(cmp);
        nv = bswap(nv);
    }
    __atomic_compare_exchange_n(p, &cmp, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return be ? bswap(cmp) : cmp;
}

// The return address must be taken in the function that generated code calls, because it is what
// cpu_restore_state uses to find the guest instruction. Taken inside atomic_op it could point into
// the helper instead.
#define OP_HELPER(name, op)                                                                  \
    uint64_t helper_atomic_##name(void *env, uint64_t addr, uint64_t val, uint32_t oi)        \
    {                                                                                        \
        return atomic_op(op, env, addr, val, oi, (uintptr_t)__builtin_return_address(0));   \
    }
OP_HELPER(fetch_add, ATOMIC_FETCH_ADD)
OP_HELPER(fetch_and, ATOMIC_FETCH_AND)
OP_HELPER(fetch_or, ATOMIC_FETCH_OR)
OP_HELPER(fetch_xor, ATOMIC_FETCH_XOR)
OP_HELPER(fetch_smin, ATOMIC_FETCH_SMIN)
OP_HELPER(fetch_umin, ATOMIC_FETCH_UMIN)
OP_HELPER(fetch_smax, ATOMIC_FETCH_SMAX)
OP_HELPER(fetch_umax, ATOMIC_FETCH_UMAX)
OP_HELPER(add_fetch, ATOMIC_ADD_FETCH)
OP_HELPER(and_fetch, ATOMIC_AND_FETCH)
OP_HELPER(or_fetch, ATOMIC_OR_FETCH)
OP_HELPER(xor_fetch, ATOMIC_XOR_FETCH)
OP_HELPER(smin_fetch, ATOMIC_SMIN_FETCH)
OP_HELPER(umin_fetch, ATOMIC_UMIN_FETCH)
OP_HELPER(smax_fetch, ATOMIC_SMAX_FETCH)
OP_HELPER(umax_fetch, ATOMIC_UMAX_FETCH)
OP_HELPER(xchg, ATOMIC_XCHG)

}  // namespace

// The operands are cut to the access width, so a 1-byte compare with cmp 0x1ff tests for 0xff. The
// caller learns whether the store happened by comparing the returned old value with its own.
uint64_t helper_atomic_cmpxchg(void *env, uint64_t addr, uint64_t cmp, uint64_t nv, uint32_t oi)
{
    uintptr_t ra = (uintptr_t)__builtin_return_address(0);
    GuestMemOp mop = get_memop(oi);
    int size = 1 << (mop & GMO_SIZE_MASK);
    bool be = (mop & GMO_BSWAP) && size > 1;
    uint64_t record;
    void *h = atomic_mmu_lookup(env, addr, oi, size, ra, &record);
    uint64_t r;
    switch (size) {
    case 1: r = do_cmpxchg<uint8_t>((uint8_t *)h, (uint8_t)cmp, (uint8_t)nv, false); break;
    case 2: r = do_cmpxchg<uint16_t>((uint16_t *)h, (uint16_t)cmp, (uint16_t)nv, be); break;
    case 4: r = do_cmpxchg<uint32_t>((uint32_t *)h, (uint32_t)cmp, (uint32_t)nv, be); break;
    default: r = do_cmpxchg<uint64_t>((uint64_t *)h, cmp, nv, be); break;
    }
    atomic_written(record, size);
    return r;
}

// For callers that are themselves helpers and already hold the return address into generated code.
uint64_t cpu_atomic_op_mmu(int op, void *env, uint64_t addr, uint64_t val, uint32_t oi,
                           uintptr_t ra)
{
    return atomic_op((AtomicOp)op, env, addr, val, oi, ra);
}

// ---------------------------------------------------------------------------
// 16 bytes

typedef unsigned __int128 u128;

bool host_has_cmpxchg16(void)
{
    // -1 means not asked yet. Threads that race here compute the same answer, and the integer
    // guards no other data, so relaxed accesses suffice.
    static int has = -1;
    int h = __atomic_load_n(&has, __ATOMIC_RELAXED);
    if (h < 0) {
        unsigned a, b, c, d;
        h = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_CMPXCHG16B);
        __atomic_store_n(&has, h, __ATOMIC_RELAXED);
    }
    return h;
}

namespace {

// Test hook: pretend the host lacks the 16-byte compare-exchange.
bool cmpxchg16_disabled;

u128 bswap128(u128 v)
{
    // Each half is reversed and the halves trade places: the value 1 becomes 1 << 120.
    return (u128)__builtin_bswap64((uint64_t)v) << 64 | __builtin_bswap64((uint64_t)(v >> 64));
}

// One locked 16-byte compare-exchange; the old value is the answer.
u128 cmpxchg16(u128 *p, u128 cmp, u128 nv)
{
    uint64_t lo = (uint64_t)cmp, hi = (uint64_t)(cmp >> 64);
    // The instruction compares rdx:rax with memory and stores rcx:rbx on a match; otherwise it
    // loads memory into rdx:rax. Those registers therefore hold the old value in both cases. It
    // faults on an operand that is not 16-byte aligned, and atomic_mmu_lookup leaves the block for
    // such guest addresses.
    asm volatile("lock cmpxchg16b %0"
                 : "+m"(*p), "+a"(lo), "+d"(hi)
                 : "b"((uint64_t)nv), "c"((uint64_t)(nv >> 64))
                 : "memory", "cc");
    return (u128)hi << 64 | lo;
}

u128 *lookup16(void *env, uint64_t addr, uint32_t oi, uintptr_t ra, uint64_t *record)
{
    assert((get_memop(oi) & GMO_SIZE_MASK) == GMO_128);
    // Resolving the address before testing the host lets a guest fault be raised here, without
    // first stopping the other vCPUs.
    u128 *p = (u128 *)atomic_mmu_lookup(env, addr, oi, 16, ra, record);
    if (!host_has_cmpxchg16() || cmpxchg16_disabled) {
        // No 16-byte atomic instruction: run the instruction alone.
        exit_atomic(ra);
    }
    return p;
}

u128 cmpxchg16_op(void *env, uint64_t addr, u128 cmp, u128 nv, uint32_t oi, uintptr_t ra)
{
    uint64_t record;
    u128 *p = lookup16(env, addr, oi, ra, &record);
    u128 r = (get_memop(oi) & GMO_BSWAP) ? bswap128(cmpxchg16(p, bswap128(cmp), bswap128(nv)))
                                          : cmpxchg16(p, cmp, nv);
    atomic_written(record, 16);
    return r;
}

u128 op16(int op, void *env, uint64_t addr, u128 val, uint32_t oi, uintptr_t ra)
{
    uint64_t record;
    u128 *p = lookup16(env, addr, oi, ra, &record);
    bool be = get_memop(oi) & GMO_BSWAP;
    // And, or and exchange commute with the byte swap.
    if (be) {
        val = bswap128(val);
    }
    // Two plain loads for the first guess; the loop corrects a torn one.
    uint64_t *half = (uint64_t *)p;
    // The exchange compares all 16 bytes, so a mixed pair of halves can be stored over only if
    // memory really holds that value.
    u128 cur = (u128)__atomic_load_n(&half[1], __ATOMIC_RELAXED) << 64 | __atomic_load_n(&half[0], __ATOMIC_RELAXED);
    for (;;) {
        u128 nv;
        switch (op) {
        case ATOMIC_XCHG: nv = val; break;
        case ATOMIC_FETCH_AND: nv = cur & val; break;
        case ATOMIC_FETCH_OR: nv = cur | val; break;
        default: abort();
        }
        u128 seen = cmpxchg16(p, cur, nv);
        // No success flag is returned, but seen equals cur exactly when the store was made.
        // Otherwise seen becomes the next guess.
        if (seen == cur) {
            atomic_written(record, 16);
            return be ? bswap128(cur) : cur;
        }
        cur = seen;
    }
}

}  // namespace

void atomic_test_disable_cmpxchg16(bool disable)
{
    // A plain bool read by lookup16 without synchronisation, so change it while no vCPU is
    // running.
    cmpxchg16_disabled = disable;
}

u128 helper_atomic_cmpxchgo(void *env, uint64_t addr, u128 cmp, u128 nv, uint32_t oi)
{
    return cmpxchg16_op(env, addr, cmp, nv, oi, (uintptr_t)__builtin_return_address(0));
}

u128 helper_atomic_xchgo(void *env, uint64_t addr, u128 val, uint32_t oi)
{
    return op16(ATOMIC_XCHG, env, addr, val, oi, (uintptr_t)__builtin_return_address(0));
}

u128 helper_atomic_fetch_ando(void *env, uint64_t addr, u128 val, uint32_t oi)
{
    return op16(ATOMIC_FETCH_AND, env, addr, val, oi, (uintptr_t)__builtin_return_address(0));
}

u128 helper_atomic_fetch_oro(void *env, uint64_t addr, u128 val, uint32_t oi)
{
    return op16(ATOMIC_FETCH_OR, env, addr, val, oi, (uintptr_t)__builtin_return_address(0));
}

u128 cpu_atomic_cmpxchgo_mmu(void *env, uint64_t addr, u128 cmp, u128 nv, uint32_t oi, uintptr_t ra)
{
    return cmpxchg16_op(env, addr, cmp, nv, oi, ra);
}

u128 cpu_atomic_op16_mmu(int op, void *env, uint64_t addr, u128 val, uint32_t oi, uintptr_t ra)
{
    // These are the three operations op16 implements; the check stops others before the guest
    // address is looked up.
    assert(op == ATOMIC_XCHG || op == ATOMIC_FETCH_AND || op == ATOMIC_FETCH_OR);
    return op16(op, env, addr, val, oi, ra);
}

void tcg_atomic_helpers_init(void)
{
    // Entries are placed by position, so their order must match the AtomicOp values; a swapped
    // pair would silently run the wrong operation.
    void *const table[ATOMIC_XCHG + 1] = {
        (void *)helper_atomic_fetch_add,  (void *)helper_atomic_fetch_and,
        (void *)helper_atomic_fetch_or,   (void *)helper_atomic_fetch_xor,
        (void *)helper_atomic_fetch_smin, (void *)helper_atomic_fetch_umin,
        (void *)helper_atomic_fetch_smax, (void *)helper_atomic_fetch_umax,
        (void *)helper_atomic_add_fetch,  (void *)helper_atomic_and_fetch,
        (void *)helper_atomic_or_fetch,   (void *)helper_atomic_xor_fetch,
        (void *)helper_atomic_smin_fetch, (void *)helper_atomic_umin_fetch,
        (void *)helper_atomic_smax_fetch, (void *)helper_atomic_umax_fetch,
        (void *)helper_atomic_xchg,
    };
    for (int i = 0; i <= ATOMIC_XCHG; i++) {
        tcg_atomic_op_helpers[i] = table[i];
    }
    tcg_atomic_cmpxchg_helper = (void *)helper_atomic_cmpxchg;
    tcg_atomic_cmpxchg16_helper = (void *)helper_atomic_cmpxchgo;
    tcg_atomic_op16_helpers[ATOMIC16_XCHG] = (void *)helper_atomic_xchgo;
    tcg_atomic_op16_helpers[ATOMIC16_FETCH_AND] = (void *)helper_atomic_fetch_ando;
    tcg_atomic_op16_helpers[ATOMIC16_FETCH_OR] = (void *)helper_atomic_fetch_oro;
}

void helper_exit_atomic(void *)
{
    exit_atomic((uintptr_t)__builtin_return_address(0));
}

// CALL_NO_RETURN holds because exit_atomic leaves by a long jump.
TCGHelperDescriptor helper_info_exit_atomic = {(void *)helper_exit_atomic, "exit_atomic", 0, 0x30,
                                               CALL_NO_WRITE_GLOBALS | CALL_NO_RETURN};
