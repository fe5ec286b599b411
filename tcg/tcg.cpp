// Code generator core: the per-translation pool, value slots, ops and
// labels, helper call layout, register allocation and host code emission.
// The x86-64 back end is included below so that its static emitters are
// visible to the allocator.
#include "tcg/tcg.h"

#include <glib.h>
#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tcg/tcg-internal.h"
#include "tcg/tcg-ldst.h"
#include "accel/tcg/cputlb.h"
#include "tcg/tcg-op-vec.h"
#include "accel/tcg/translation-block.h"
#include "util/cpuinfo.h"
#include "util/cutils.h"
#include "util/log.h"
#include "util/thread.h"

// Holds one translation's working state in the thread's TCGThreadContext and answers the later
// passes' questions about what the host can do. tcg_func_start begins each block: it rewinds the
// pool, cuts the slots back to the globals and empties the op and label lists, after which
// emitters take slots and link ops into one doubly linked stream. Ops and labels live in pool
// memory, so no pointer to one may outlast the next tcg_func_start. Globals fill the lowest slots
// and have to be made before any other slot. Running out of slots abandons the translation through
// s->jmp_trans. The constraint tables built by process_constraint_sets serve both the emitters'
// immediate checks and the allocator.
constinit thread_local TCGThreadContext *tcg_ctx;
TCGThreadContext tcg_init_ctx;
TCGValuePtr tcg_env;
TCGTbExecFn tcg_yavo_tb_exec;
const void *tcg_code_gen_epilogue;
const void *tb_ret_addr;
const void *tcg_xpage_miss_helper;
const void *tcg_xpage_lookup_helper;
const void *tcg_xpage_lookup_code;
const void *tcg_xpage_jc_code;
const void *tcg_xpage_miss_code;
intptr_t tcg_xpage_jc_env_ofs;
uint32_t tcg_xpage_key_drop;
uint64_t *tcg_xpage_count_entries;
uint64_t *tcg_xpage_count_fails;
intptr_t tcg_host_fp_pending_ofs;
intptr_t tcg_host_fp_flags_ofs;
uint16_t tcg_host_fp_flag_map[64];
const void *tcg_host_fp_gather_code;

void tcg_host_fp_gather(void *env)
{
    // Offset 0 means the front end named no pending byte, so nothing was ever left in the host's
    // flags for it.
    if (!tcg_host_fp_pending_ofs) {
        return;
    }
    uint8_t *pending = (uint8_t *)env + tcg_host_fp_pending_ofs;
    if (!*pending) {
        return;
    }
    // The low six MXCSR bits are the sticky exception flags, and one table lookup translates any
    // combination of them: 0x1fa1 & 0x3f gives entry 0x21, invalid and inexact together. The
    // result is ORed in, so flags gathered earlier stay. MXCSR itself is not cleared here;
    // clearing the pending byte makes the next host operation do that.
    uint32_t mxcsr;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    *(uint16_t *)((uint8_t *)env + tcg_host_fp_flags_ofs) |= tcg_host_fp_flag_map[mxcsr & 0x3f];
    *pending = 0;
}

TCGThreadContext **tcg_ctxs;
unsigned tcg_cur_ctxs;
unsigned tcg_max_ctxs;

bool tcg_optimizer_disabled;
void *tcg_yavo_ld_helpers[8];
void *tcg_yavo_st_helpers[8];
TCGRegSet tcg_target_available_regs[TCG_TYPE_COUNT];
TCGRegSet tcg_target_call_clobber_regs;
TCGRegSet tcg_target_access_clobber_regs;

TCGCondition tcg_swap_cond(TCGCondition c)
{
    switch (c) {
    case TCG_COND_LT: return TCG_COND_GT;
    case TCG_COND_GT: return TCG_COND_LT;
    case TCG_COND_GE: return TCG_COND_LE;
    case TCG_COND_LE: return TCG_COND_GE;
    case TCG_COND_LTU: return TCG_COND_GTU;
    case TCG_COND_GTU: return TCG_COND_LTU;
    case TCG_COND_GEU: return TCG_COND_LEU;
    case TCG_COND_LEU: return TCG_COND_GEU;
    // Equality and bit-test conditions are symmetric in their operands, and NEVER and ALWAYS
    // ignore them. This is not inversion: LT swaps to GT but inverts to GE.
    default: return c;
    }
}

bool tcg_cond_is_unsigned(TCGCondition c)
{
    return c == TCG_COND_LTU || c == TCG_COND_GEU || c == TCG_COND_GTU || c == TCG_COND_LEU;
}

bool tcg_cond_is_test(TCGCondition c)
{
    return c == TCG_COND_TSTEQ || c == TCG_COND_TSTNE;
}

// VECE is the log2 of the element size in bytes. The cast drops the bits above the element and the
// multiplication copies it into each lane: VECE 1 with 0x1234 gives 0x1234123412341234, and VECE 0
// with -1 gives all ones.
uint64_t dup_const(unsigned vece, uint64_t c)
{
    switch (vece) {
    case 0: return 0x0101010101010101ull * (uint8_t)c;
    case 1: return 0x0001000100010001ull * (uint16_t)c;
    case 2: return 0x0000000100000001ull * (uint32_t)c;
    case 3: return c;
    }
    assert(!"dup_const");
    return 0;
}

// ---------------------------------------------------------------------------
// Pool

// The pool's current chunk is full (tcg_malloc's inline part gave up).
void *tcg_malloc_slow(size_t size)
{
    TCGThreadContext *s = tcg_ctx;
    size = (size + 7) & ~(size_t)7;
    // An oversized request gets a block of its own and leaves pool_cur alone, so the room left in
    // the current chunk still serves later small requests.
    if (size > TCG_POOL_CHUNK_SIZE) {
        TCGPool *p = (TCGPool *)g_malloc(sizeof(TCGPool) + size);
        p->size = size;
        p->next = s->pool_first_large;
        s->pool_first_large = p;
        return p->data;
    }
    TCGPool *p = s->pool_current;
    // No current chunk means this is the first request since a reset: start again at the first
    // chunk kept from earlier translations, or make it if there is none. g_malloc aborts on
    // failure, so the result needs no test.
    if (!p) {
        p = s->pool_first;
        if (!p) {
            p = (TCGPool *)g_malloc(sizeof(TCGPool) + TCG_POOL_CHUNK_SIZE);
            p->size = TCG_POOL_CHUNK_SIZE;
            p->next = nullptr;
            s->pool_first = p;
        }
    } else if (!p->next) {
        TCGPool *n = (TCGPool *)g_malloc(sizeof(TCGPool) + TCG_POOL_CHUNK_SIZE);
        n->size = TCG_POOL_CHUNK_SIZE;
        n->next = nullptr;
        p->next = n;
        p = n;
    } else {
        // This chunk remains from an earlier translation that needed more memory, and is reused as
        // it is, with old contents in it.
        p = p->next;
    }
    // What was left of the previous chunk stays unused until the next reset. The request itself is
    // taken from the front of the new chunk, hence pool_cur starts SIZE bytes in.
    s->pool_current = p;
    s->pool_cur = p->data + size;
    s->pool_end = p->data + p->size;
    return p->data;
}

// Frees the oversized blocks but keeps the chain of ordinary chunks for the next translation. With
// both bounds null the inline allocators find no room and fall into tcg_malloc_slow, which goes
// back to pool_first.
static void tcg_pool_reset(TCGThreadContext *s)
{
    for (TCGPool *p = s->pool_first_large, *n; p; p = n) {
        n = p->next;
        g_free(p);
    }
    s->pool_first_large = nullptr;
    s->pool_cur = s->pool_end = nullptr;
    s->pool_current = nullptr;
}

// ---------------------------------------------------------------------------
// Value slots

[[noreturn]] static void tcg_overflow(TCGThreadContext *s)
{
    // The jump needs a sigsetjmp that is still active, which exists only while a block is being
    // translated; globals made at start-up have no such way out.
    assert(s->jmp_trans && "value slots exhausted outside a translation");
    siglongjmp(*s->jmp_trans, -2);
}

static TCGValue *tcg_temp_alloc(TCGThreadContext *s)
{
    // The count is raised before the test, so after an overflow it stands past the limit until
    // tcg_func_start sets it back to nb_globals.
    int n = s->nb_temps++;
    if (n >= TCG_MAX_TEMPS) {
        tcg_overflow(s);
    }
    TCGValue *t = &s->temps[n];
    // Slots are reused between translations, so all old state has to go; zero also means LOC_DEAD,
    // KIND_EBB and no memory home.
    memset(t, 0, sizeof(*t));
    return t;
}

static TCGValue *tcg_global_alloc(TCGThreadContext *s)
{
    // Globals must form an unbroken run from slot 0, because tcg_func_start drops everything else
    // by setting nb_temps to nb_globals. A global made after a temporary would break that.
    assert(s->nb_globals == s->nb_temps);
    s->nb_globals++;
    return tcg_temp_alloc(s);
}

TCGValue *tcg_temp_new_internal(TCGType type, TCGTempKind kind)
{
    TCGThreadContext *s = tcg_ctx;
    assert(type < TCG_TYPE_COUNT);
    // free_temps_words gives each type one byte with a bit for each 64-slot word: 512 slots make 8
    // words, and the six types use 48 of the 64 bits.
    static_assert(TCG_MAX_TEMPS / 64 <= 8 && TCG_TYPE_COUNT <= 8, "free_temps_words layout");
    // Only KIND_EBB slots are recycled; the other kinds take a fresh slot each time, since
    // tcg_temp_free_internal never puts them in the free sets.
    if (kind == KIND_EBB) {
        for (uint64_t words = (s->free_temps_words >> (8 * type)) & 0xff; words;
             words &= words - 1) {
            int w = __builtin_ctzll(words);
            uint64_t bits = s->free_temps[type][w];
            if (!bits) {
                // The summary bit is only a hint: taking the last free slot of a word leaves it
                // set, and it is cleared here once the word is found empty.
                s->free_temps_words &= ~(1ull << (8 * type + w));
                continue;
            }
            int i = w * 64 + __builtin_ctzll(bits);
            s->free_temps[type][w] &= ~(1ull << (i & 63));
            TCGValue *t = &s->temps[i];
            // A freed slot keeps its type and kind, and the sets are split by type, so a recycled
            // one needs nothing but its allocated mark.
            assert(t->kind == KIND_EBB && t->base_type == type && !t->temp_allocated);
            t->temp_allocated = 1;
            if (type == TCG_TYPE_I128) {
                t[1].temp_allocated = 1;
            }
            return t;
        }
    }
    TCGValue *t = tcg_temp_alloc(s);
    t->base_type = type;
    t->kind = kind;
    t->temp_allocated = 1;
    // A 128-bit value is two neighbouring I64 slots, low half first, both with base_type I128.
    // Code elsewhere reaches the high half as the next slot (TCGV128_HIGH, and ret + 1 in
    // tcg_gen_callN), so the two must stay adjacent.
    if (type == TCG_TYPE_I128) {
        t->type = TCG_TYPE_I64;
        TCGValue *t2 = tcg_temp_alloc(s);
        t2->base_type = type;
        t2->type = TCG_TYPE_I64;
        t2->kind = kind;
        t2->temp_allocated = 1;
        t2->temp_subindex = 1;
    } else {
        t->type = type;
    }
    return t;
}

void tcg_temp_free_internal(TCGValue *t)
{
    TCGThreadContext *s = tcg_ctx;
    switch (t->kind) {
    // Constants are shared by all who asked for the same value and KIND_TB slots last for the
    // whole translation, so freeing either does nothing and callers need not tell the kinds apart.
    case KIND_CONST:
    case KIND_TB:
        return;
    case KIND_EBB:
        break;
    default:
        assert(!"tcg_temp_free_internal: global or fixed slot");
    }
    // Catches a second free, which could otherwise hand one slot to two users.
    assert(t->temp_allocated);
    t->temp_allocated = 0;
    if (t->base_type == TCG_TYPE_I128) {
        t[1].temp_allocated = 0;
    }
    // Only the first half of a 128-bit pair is recorded. For example, I64 slot 70 sets bit 6 of
    // free_temps[1][1] and summary bit 9 (8 * 1 + 1).
    size_t i = temp_idx(t);
    s->free_temps[t->base_type][i / 64] |= 1ull << (i % 64);
    s->free_temps_words |= 1ull << (8 * t->base_type + i / 64);
}

// Forgets every freed value, clearing only the words that may hold one.
static void tcg_free_temps_reset(TCGThreadContext *s)
{
    // A bit left over from the last translation would hand out a slot above the new nb_temps,
    // which the next fresh allocation would then give out again. Summary bit 9 decodes to type 1,
    // word 1.
    for (uint64_t words = s->free_temps_words; words; words &= words - 1) {
        int b = __builtin_ctzll(words);
        s->free_temps[b / 8][b % 8] = 0;
    }
    s->free_temps_words = 0;
}

static inline unsigned tcg_const_hash(TCGType type, int64_t val)
{
    // The type goes into the top bits so that equal values of different types tend to start at
    // different places; the shift by 54 keeps the product's ten best mixed bits, 0 to 1023,
    // matching TCG_CONST_SLOTS.
    uint64_t h = ((uint64_t)val ^ ((uint64_t)type << 59)) * 0x9e3779b97f4a7c15ull;
    return (unsigned)(h >> 54) & (TCG_CONST_SLOTS - 1);
}

static void tcg_const_table_reset(TCGThreadContext *s)
{
    // Raising the stamp empties the table in one step. When it wraps to 0, entries from long ago
    // could match again, so the table is really cleared then, and 0 stays the mark of an unused
    // entry.
    if (++s->const_stamp == 0) {
        memset(s->const_slots, 0, sizeof(s->const_slots));
        s->const_stamp = 1;
    }
}

TCGValue *tcg_constant_internal(TCGType type, int64_t val)
{
    TCGThreadContext *s = tcg_ctx;
    assert(type < TCG_TYPE_COUNT && type != TCG_TYPE_I128);
    // Each entry of the current stamp names a different slot and there are at most 512 slots, so
    // the probe below always meets a free entry and ends.
    static_assert(TCG_CONST_SLOTS > TCG_MAX_TEMPS, "a free constant slot always remains");
    uint32_t stamp = s->const_stamp;
    unsigned h = tcg_const_hash(type, val);
    for (;; h = (h + 1) & (TCG_CONST_SLOTS - 1)) {
        // Entries are not removed within a translation, so the first one with an old stamp ends
        // the probe chain: the constant is not there, and this is where it goes.
        if (s->const_slots[h].stamp != stamp) {
            break;
        }
        TCGValue *t = &s->temps[s->const_slots[h].idx];
        // All 64 bits are compared, even for I32. tcg_constant_i32 passes a sign-extended value; a
        // caller passing 0xffffffff directly would get a different slot from the one for -1.
        if (t->val == val && t->base_type == type) {
            return t;
        }
    }
    TCGValue *t = tcg_temp_alloc(s);
    t->base_type = type;
    t->type = type;
    t->kind = KIND_CONST;
    t->temp_allocated = 1;
    t->val = val;
    s->const_slots[h].stamp = stamp;
    s->const_slots[h].idx = (uint32_t)temp_idx(t);
    return t;
}

TCGValueI32 tcg_temp_ebb_new_i32(void) { return temp_tcgv_i32(tcg_temp_new_internal(TCG_TYPE_I32, KIND_EBB)); }
TCGValueI64 tcg_temp_ebb_new_i64(void) { return temp_tcgv_i64(tcg_temp_new_internal(TCG_TYPE_I64, KIND_EBB)); }
TCGValuePtr tcg_temp_new_ptr(void) { return temp_tcgv_ptr(tcg_temp_new_internal(TCG_TYPE_PTR, KIND_TB)); }
TCGValuePtr tcg_temp_ebb_new_ptr(void) { return temp_tcgv_ptr(tcg_temp_new_internal(TCG_TYPE_PTR, KIND_EBB)); }
TCGValueI128 tcg_temp_new_i128(void) { return temp_tcgv_i128(tcg_temp_new_internal(TCG_TYPE_I128, KIND_TB)); }
TCGValueI128 tcg_temp_ebb_new_i128(void) { return temp_tcgv_i128(tcg_temp_new_internal(TCG_TYPE_I128, KIND_EBB)); }
// Vector temporaries are KIND_EBB, unlike the KIND_TB of tcg_temp_new_ptr and tcg_temp_new_i128
// beside it, so they are recycled once freed and must not be expected to last for the whole
// translation.
TCGValueVec tcg_temp_new_vec(TCGType type) { return temp_tcgv_vec(tcg_temp_new_internal(type, KIND_EBB)); }
TCGValueVec tcg_temp_new_vec_matching(TCGValueVec m)
{
    return temp_tcgv_vec(tcg_temp_new_internal((TCGType)tcgv_vec_temp(m)->base_type, KIND_EBB));
}
void tcg_temp_free_i32(TCGValueI32 v) { tcg_temp_free_internal(tcgv_i32_temp(v)); }
void tcg_temp_free_i64(TCGValueI64 v) { tcg_temp_free_internal(tcgv_i64_temp(v)); }
void tcg_temp_free_i128(TCGValueI128 v) { tcg_temp_free_internal(tcgv_i128_temp(v)); }
void tcg_temp_free_ptr(TCGValuePtr v) { tcg_temp_free_internal(tcgv_ptr_temp(v)); }
void tcg_temp_free_vec(TCGValueVec v) { tcg_temp_free_internal(tcgv_vec_temp(v)); }

TCGValuePtr tcg_constant_ptr_int(intptr_t val) { return temp_tcgv_ptr(tcg_constant_internal(TCG_TYPE_PTR, val)); }
TCGValueVec tcg_constant_vec(TCGType type, unsigned vece, int64_t val)
{
    // The value is replicated before the lookup, so patterns that are equal share a slot: byte
    // 0x01 and 16-bit 0x0101 both become 0x0101010101010101.
    return temp_tcgv_vec(tcg_constant_internal(type, (int64_t)dup_const(vece, val)));
}
TCGValueVec tcg_constant_vec_matching(TCGValueVec m, unsigned vece, int64_t val)
{
    return tcg_constant_vec((TCGType)tcgv_vec_temp(m)->base_type, vece, val);
}

static TCGValue *tcg_global_mem_new_internal(TCGType type, TCGValuePtr base, intptr_t offset,
                                             const char *name)
{
    TCGThreadContext *s = tcg_ctx;
    TCGValue *bt = tcgv_ptr_temp(base);
    assert((bt->kind == KIND_GLOBAL || bt->kind == KIND_FIXED) &&
           "tcg_global_mem_new_internal: base is not global");
    TCGValue *t = tcg_global_alloc(s);
    t->base_type = type;
    t->type = type;
    t->kind = KIND_GLOBAL;
    t->temp_allocated = 1;
    t->mem_allocated = 1;
    t->mem_base = bt;
    t->mem_offset = offset;
    // Only the pointer is kept, so the string must live as long as the global.
    t->name = name;
    // When the base is itself a global in memory, its value must be loaded before this one can be
    // reached. Both slots are marked and nb_indirects counted. A KIND_FIXED base is already in a
    // register and needs none of this.
    if (bt->kind == KIND_GLOBAL) {
        bt->indirect_base = 1;
        t->indirect_reg = 1;
        s->nb_indirects++;
    }
    return t;
}

TCGValueI32 tcg_global_mem_new_i32(TCGValuePtr base, intptr_t offset, const char *name)
{
    return temp_tcgv_i32(tcg_global_mem_new_internal(TCG_TYPE_I32, base, offset, name));
}
TCGValueI64 tcg_global_mem_new_i64(TCGValuePtr base, intptr_t offset, const char *name)
{
    return temp_tcgv_i64(tcg_global_mem_new_internal(TCG_TYPE_I64, base, offset, name));
}
TCGValuePtr tcg_global_mem_new_ptr(TCGValuePtr base, intptr_t offset, const char *name)
{
    return temp_tcgv_ptr(tcg_global_mem_new_internal(TCG_TYPE_PTR, base, offset, name));
}

static TCGValue *tcg_global_reg_new_internal(TCGThreadContext *s, TCGType type, int reg,
                                             const char *name)
{
    TCGValue *t = tcg_global_alloc(s);
    t->base_type = type;
    t->type = type;
    t->kind = KIND_FIXED;
    t->reg = reg;
    t->val_type = LOC_REG;
    t->name = name;
    t->temp_allocated = 1;
    // The register is withheld from allocation from here on; tcg_func_start does not give it back.
    s->reserved_regs |= 1u << reg;
    return t;
}

// ---------------------------------------------------------------------------
// Ops and labels

static void op_list_append(TCGOpRecord **head, TCGOpRecord **tail, TCGOpRecord *op)
{
    // Serves the op stream and the list of removed ops alike; both use the same two links, so an
    // op can be on only one of them at a time.
    op->next = nullptr;
    op->prev = *tail;
    if (*tail) {
        (*tail)->next = op;
    } else {
        *head = op;
    }
    *tail = op;
}

// Leaves OP's own links as they were; they stay stale until it is linked in again.
static void op_list_unlink(TCGOpRecord **head, TCGOpRecord **tail, TCGOpRecord *op)
{
    if (op->prev) {
        op->prev->next = op->next;
    } else {
        *head = op->next;
    }
    if (op->next) {
        op->next->prev = op->prev;
    } else {
        *tail = op->prev;
    }
}

// A removed op of enough capacity, if the translation has one.
[[gnu::noinline]] static TCGOpRecord *op_alloc_reuse(TCGThreadContext *s, unsigned nargs)
{
    for (TCGOpRecord *f = s->free_ops_head; f; f = f->next) {
        // For a record, nargs is its capacity, not the number of arguments in use, and it keeps
        // that capacity when a smaller op takes it over. The first fit wins.
        if (f->nargs >= nargs) {
            op_list_unlink(&s->free_ops_head, &s->free_ops_tail, f);
            return f;
        }
    }
    return nullptr;
}

// Inlined into the emitters' entry points below: every op of a translation
// comes through here.
[[gnu::always_inline]] static inline TCGOpRecord *op_alloc(TCGThreadContext *s, TCGOpcode opc,
                                                           unsigned nargs)
{
    TCGOpRecord *op = s->free_ops_head ? op_alloc_reuse(s, nargs) : nullptr;
    if (!op) {
        // Room for at least four arguments makes the records of small ops interchangeable when
        // they are reused.
        unsigned cap = nargs < 4 ? 4 : nargs;
        op = (TCGOpRecord *)tcg_malloc(sizeof(TCGOpRecord) + cap * sizeof(uint64_t));
        op->nargs = cap;
    }
    // Only the header is reset. The argument words hold whatever was there before, so the caller
    // has to write each one its opcode uses.
    op->opc = opc;
    op->param1 = op->param2 = 0;
    op->life = 0;
    op->output_pref[0] = op->output_pref[1] = 0;
    s->nb_ops++;
    return op;
}

// The op is counted in nb_ops but is not yet in the stream; the caller has to link it.
TCGOpRecord *tcg_op_alloc(TCGOpcode opc, unsigned nargs)
{
    return op_alloc(tcg_ctx, opc, nargs);
}

static void op_insert_before(TCGThreadContext *s, TCGOpRecord *old, TCGOpRecord *op)
{
    op->next = old;
    op->prev = old->prev;
    if (old->prev) {
        old->prev->next = op;
    } else {
        s->ops_head = op;
    }
    old->prev = op;
}

static void op_insert_after(TCGThreadContext *s, TCGOpRecord *old, TCGOpRecord *op)
{
    op->prev = old;
    op->next = old->next;
    if (old->next) {
        old->next->prev = op;
    } else {
        s->ops_tail = op;
    }
    old->next = op;
}

TCGOpRecord *tcg_emit_op_general(TCGOpcode opc, unsigned nargs)
{
    TCGThreadContext *s = tcg_ctx;
    TCGOpRecord *op = op_alloc(s, opc, nargs);
    // The insertion point does not move, so ops emitted one after another keep their order: A then
    // B before X gives A, B, X.
    if (s->emit_before_op) {
        op_insert_before(s, s->emit_before_op, op);
    } else {
        op_list_append(&s->ops_head, &s->ops_tail, op);
    }
    return op;
}

TCGOpRecord *tcg_op_insert_before(TCGThreadContext *s, TCGOpRecord *old, TCGOpcode opc,
                                  TCGType type, unsigned nargs)
{
    TCGOpRecord *op = op_alloc(s, opc, nargs);
    op->param1 = type;
    op_insert_before(s, old, op);
    return op;
}

// Repeated insertion after the same op reverses the order: A then B after X gives X, B, A. To keep
// the order, pass the op returned last as OLD.
TCGOpRecord *tcg_op_insert_after(TCGThreadContext *s, TCGOpRecord *old, TCGOpcode opc,
                                 TCGType type, unsigned nargs)
{
    TCGOpRecord *op = op_alloc(s, opc, nargs);
    op->param1 = type;
    op_insert_after(s, old, op);
    return op;
}

static void remove_label_use(TCGOpRecord *op, int idx)
{
    TCGBranchLabel *l = arg_label(op->args[idx]);
    // P points at the link that leads to the current use, so the first entry is unlinked the same
    // way as any other.
    for (TCGLabelUse **p = &l->branches; *p; p = &(*p)->next) {
        if ((*p)->op == op) {
            *p = (*p)->next;
            return;
        }
    }
    assert(!"tcg_op_remove: label use missing");
}

void tcg_op_remove(TCGThreadContext *s, TCGOpRecord *op)
{
    // The label is argument 0 of br and argument 3 of brcond, after two inputs and the condition.
    // Its use is dropped before the record goes to the free list, because a later op may overwrite
    // the arguments while the label still pointed here.
    if (op->opc == INDEX_op_br) {
        remove_label_use(op, 0);
    } else if (op->opc == INDEX_op_brcond) {
        remove_label_use(op, 3);
    }
    op_list_unlink(&s->ops_head, &s->ops_tail, op);
    // Appending clears op->next, so a loop over the stream must fetch the next op before it
    // removes the current one.
    op_list_append(&s->free_ops_head, &s->free_ops_tail, op);
    s->nb_ops--;
}

void tcg_remove_ops_after(TCGOpRecord *op)
{
    TCGThreadContext *s = tcg_ctx;
    // OP has to be in the stream, or the loop runs off its front; a null OP removes every op.
    // Going through tcg_op_remove keeps the label uses and nb_ops right.
    while (s->ops_tail != op) {
        tcg_op_remove(s, s->ops_tail);
    }
}

TCGBranchLabel *gen_new_label(void)
{
    TCGThreadContext *s = tcg_ctx;
    TCGBranchLabel *l = (TCGBranchLabel *)tcg_malloc(sizeof(TCGBranchLabel));
    // Pool memory holds old contents, so the label is cleared first. An nsync of -1 then says that
    // the register allocator has not yet reached its branch, where 0 would mean that it found
    // nothing to store.
    memset(l, 0, sizeof(*l));
    l->id = s->nb_labels++;
    l->nsync = -1;
    l->next = s->labels;
    s->labels = l;
    return l;
}

void tcg_func_start(TCGThreadContext *s)
{
    // From here on every op and label of the last translation is invalid, which is why all the
    // list heads and label pointers below are set back too.
    tcg_pool_reset(s);
    // The globals and fixed registers survive from block to block; temporaries and constants are
    // given up by this one assignment.
    s->nb_temps = s->nb_globals;
    tcg_free_temps_reset(s);
    tcg_const_table_reset(s);
    s->used_gathered = false;
    s->nb_ops = 0;
    s->nb_guest_accesses = 0;
    s->jump_table_ops = 0;
    s->nb_labels = 0;
    s->current_frame_offset = s->frame_start;
    s->ops_head = s->ops_tail = nullptr;
    s->free_ops_head = s->free_ops_tail = nullptr;
    s->labels = nullptr;
    s->emit_before_op = nullptr;
    s->exitreq_label = nullptr;
    s->loop.label = nullptr;
    s->loop.head_after = nullptr;
    s->loop.scan = false;
}

// ---------------------------------------------------------------------------
// Host back end

#include "tcg/x86_64/tcg-target.c.inc"
#include "tcg/tcg-samepage.c.inc"
#include "tcg/tcg-loopentry.c.inc"

ArgConstraint all_cts[ARRAY_SIZE(constraint_sets)][TCG_MAX_OP_ARGS];

bool tcg_op_deposit_valid(TCGType type, unsigned ofs, unsigned len)
{
    // Only a low byte or a low 16-bit field is accepted, whatever the type: offset 0 with length 8
    // passes, offset 8 with length 8 does not.
    return ofs == 0 && (len == 8 || len == 16);
}

static bool tcg_type_exists(TCGType type)
{
    return tcg_target_available_regs[type] != 0;
}

bool tcg_op_supported(TCGOpcode op, TCGType type, unsigned flags)
{
    assert(op != INDEX_op_last_generic && "tcg_op_supported: last_generic");
    switch (op) {
    case INDEX_op_discard: case INDEX_op_set_label: case INDEX_op_call: case INDEX_op_br:
    case INDEX_op_mb: case INDEX_op_insn_start: case INDEX_op_exit_tb: case INDEX_op_goto_tb:
    case INDEX_op_goto_ptr: case INDEX_op_ld32u: case INDEX_op_ld32s: case INDEX_op_st32:
    case INDEX_op_ext_i32_i64: case INDEX_op_extu_i32_i64: case INDEX_op_extrl_i64_i32:
    case INDEX_op_extrh_i64_i32:
        return true;
    case INDEX_op_yavo_ld: case INDEX_op_yavo_st:
        return type == TCG_TYPE_I32 || type == TCG_TYPE_I64 ||
               (type == TCG_TYPE_V128 && tcg_type_exists(type));
    default:
        break;
    }
    // Opcodes after the marker are the back end's own and are accepted without a look at type or
    // host features, so a true answer says nothing about those.
    if (op > INDEX_op_last_generic) {
        return true;
    }
    // Asked before the test of the type below, which would refuse a type that has no registers of
    // its own.
    if (op == INDEX_op_yavo_ld2 || op == INDEX_op_yavo_st2) {
        return tcg_target_op_cset(op, type, flags) >= 0;
    }
    if (type >= TCG_TYPE_COUNT || !tcg_type_exists(type)) {
        return false;
    }
    switch (op) {
    case INDEX_op_mov: case INDEX_op_add: case INDEX_op_and: case INDEX_op_or: case INDEX_op_xor:
    case INDEX_op_brcond: case INDEX_op_setcond: case INDEX_op_negsetcond: case INDEX_op_movcond:
    case INDEX_op_deposit: case INDEX_op_extract: case INDEX_op_sextract: case INDEX_op_ld8u:
    case INDEX_op_ld8s: case INDEX_op_ld16u: case INDEX_op_ld16s: case INDEX_op_ld:
    case INDEX_op_st8: case INDEX_op_st16: case INDEX_op_st:
        return true;
    default:
        break;
    }
    if (tcg_op_defs[op].flags & OPF_VECTOR) {
        return tcg_target_vec_supported(op, type);
    }
    // A negative set number is the back end's way of saying that it has no form of the op for this
    // type and these flags.
    return tcg_target_op_cset(op, type, flags) >= 0;
}

bool tcg_op_imm_match(TCGOpcode op, TCGType type, int64_t val)
{
    if (tcg_op_defs[op].flags & OPF_NOT_PRESENT) {
        return false;
    }
    int cset;
    if (tcg_op_defs[op].flags & OPF_VECTOR) {
        cset = tcg_target_vec_cset(op);
    } else {
        cset = tcg_target_op_cset(op, type, 0);
    }
    if (cset < 0) {
        return false;
    }
    // Entry 2 is the second input of an op with one output: entry 0 is the result and entry 1 the
    // first input.
    const ArgConstraint *ct = &all_cts[cset][2];
    if (ct->ct & TCG_CT_CONST) {
        return true;
    }
    // With no constant letter the operand must be in a register. Otherwise the back end decides
    // whether this value fits one of the letters.
    return ct->ct && tcg_target_const_match(val, ct->ct, type, TCG_COND_ALWAYS, 0);
}

// ---------------------------------------------------------------------------
// Constraints

static const ArgConstraint empty_cts[TCG_MAX_OP_ARGS] = {};
static int indirect_reg_alloc_order[ARRAY_SIZE(tcg_target_reg_alloc_order)];

static int get_constraint_priority(const ArgConstraint *a, int k)
{
    const ArgConstraint *arg_ct = &a[k];
    // An output tied to an input, or an operand with a single possible register, has no freedom
    // and goes first. The rest rank by how few registers they accept: a set of 4 scores -4 and
    // comes before a set of 16 at -16.
    if (arg_ct->oalias) {
        return INT_MAX;
    }
    int n = __builtin_popcount(arg_ct->regs);
    if (n == 1) {
        return INT_MAX;
    }
    assert(n > 1 && "n > 1");
    return -n;
}

static void sort_constraints(ArgConstraint *a, int start, int n)
{
    for (int i = 0; i < n; i++) {
        a[start + i].sort_index = start + i;
    }
    if (n <= 1) {
        return;
    }
    // Only sort_index is exchanged, so entry i still describes operand i and the indices give the
    // order to visit them in. Register counts of 16, 1 and 8 give the order 1, 2, 0.
    for (int i = 0; i < n - 1; i++) {
        for (int j = i + 1; j < n; j++) {
            int p1 = get_constraint_priority(a, a[start + i].sort_index);
            int p2 = get_constraint_priority(a, a[start + j].sort_index);
            if (p1 < p2) {
                int tmp = a[start + i].sort_index;
                a[start + i].sort_index = a[start + j].sort_index;
                a[start + j].sort_index = tmp;
            }
        }
    }
}

static void process_constraint_sets(void)
{
    for (size_t c = 0; c < ARRAY_SIZE(constraint_sets); c++) {
        const TCGConstraintSet *tdefs = &constraint_sets[c];
        ArgConstraint *args_ct = all_cts[c];
        int nb_oargs = tdefs->nb_oargs, nb_iargs = tdefs->nb_iargs;
        int nb_args = nb_oargs + nb_iargs;
        assert(nb_args <= TCG_MAX_OP_ARGS);
        for (int i = 0; i < nb_args; i++) {
            const char *ct_str = tdefs->args_ct_str[i];
            // A digit ties an input to that output. With outputs "r" and inputs "0", "r", operand
            // 1 copies operand 0's registers, and the alias_index fields become 1 in the output
            // and 0 in the input.
            if (*ct_str >= '0' && *ct_str <= '9') {
                int oarg = *ct_str - '0';
                assert(ct_str[1] == 0 && i >= nb_oargs && oarg < nb_oargs);
                // The copy comes before the output is marked, so the input does not pick up
                // oalias, which would change its priority in the sort.
                args_ct[i] = args_ct[oarg];
                args_ct[oarg].oalias = 1;
                args_ct[oarg].alias_index = i;
                args_ct[i].ialias = 1;
                args_ct[i].alias_index = oarg;
                continue;
            }
            for (; *ct_str; ct_str++) {
                switch (*ct_str) {
                case '&':
                    // Only an output can ask for a register that none of the inputs uses.
                    assert(i < nb_oargs);
                    args_ct[i].newreg = 1;
                    break;
                case 'i':
                    args_ct[i].ct |= TCG_CT_CONST;
                    break;
                default:
                    if (!tcg_target_parse_constraint(&args_ct[i], *ct_str)) {
                        assert(!"process_constraint_sets: unknown letter");
                    }
                }
            }
        }
        // Outputs and inputs are ordered as separate groups; the second call's indices still count
        // from the start of the whole set.
        sort_constraints(args_ct, 0, nb_oargs);
        sort_constraints(args_ct, nb_oargs, nb_iargs);
    }
}

// The constraints of each scalar op, looked up once per thread for the host
// features in force (tests turn some off to reach the fallbacks; the table
// is checked against them once per translation): liveness and the register
// allocator ask for every op. The guest load and store ops' set follows
// whether their type is the 16-byte vector, so they have a pair of entries
// each beside the table; the vector ops' sets are asked for each time.
namespace {
struct ScalarCsets {
    // A start value meant to differ from cpuinfo, so that the first check records the features in
    // force.
    unsigned features = ~0u;
    const ArgConstraint *cts[NB_OPS] = {};
    // [store][16-byte vector]
    const ArgConstraint *guest[2][2] = {};
};
constinit thread_local ScalarCsets scalar_csets;
}

static const ArgConstraint *opcode_args_ct_uncached(const TCGOpRecord *op)
{
    const TCGOpDefinition *def = &tcg_op_defs[op->opc];
    // An op that yields no host code puts no demands on registers: all its entries are zero.
    if (def->flags & OPF_NOT_PRESENT) {
        return empty_cts;
    }
    int cset;
    if (def->flags & OPF_VECTOR) {
        cset = tcg_target_vec_cset((TCGOpcode)op->opc);
    } else {
        cset = tcg_target_op_cset((TCGOpcode)op->opc, TCGOP_TYPE(op), TCGOP_FLAGS(op));
    }
    assert(cset >= 0 && "opcode_args_ct: op not implemented by the host");
    return all_cts[cset];
}

static void opcode_args_ct_check_features()
{
    ScalarCsets *c = &scalar_csets;
    // The lookups themselves never compare features, so this has to run before a translation's
    // first lookup whenever cpuinfo may have changed.
    if (c->features != cpuinfo) {
        memset(c->cts, 0, sizeof(c->cts));
        memset(c->guest, 0, sizeof(c->guest));
        c->features = cpuinfo;
    }
}

[[gnu::noinline]] static const ArgConstraint *opcode_args_ct_fill(const TCGOpRecord *op)
{
    const TCGOpDefinition *def = &tcg_op_defs[op->opc];
    // Guest accesses leave their entry in cts null, so each lookup of one comes here and is
    // answered from the pair kept for its opcode.
    if (op->opc == INDEX_op_yavo_ld || op->opc == INDEX_op_yavo_st) {
        const ArgConstraint **slot =
            &scalar_csets.guest[op->opc == INDEX_op_yavo_st][TCGOP_TYPE(op) == TCG_TYPE_V128];
        if (!*slot) {
            *slot = opcode_args_ct_uncached(op);
        }
        return *slot;
    }
    if (def->flags & OPF_VECTOR) {
        return opcode_args_ct_uncached(op);
    }
    // The opcode alone is the key: the type and flags of the first op to ask settle the answer for
    // later ones, so a scalar op's set must not depend on them.
    return scalar_csets.cts[op->opc] = opcode_args_ct_uncached(op);
}

static inline const ArgConstraint *opcode_args_ct(const TCGOpRecord *op)
{
    const ArgConstraint *ct = scalar_csets.cts[op->opc];
    return ct ? ct : opcode_args_ct_fill(op);
}

// ---------------------------------------------------------------------------
// Helper call layout (System V AMD64)

void init_call_layout(TCGHelperDescriptor *info)
{
    // The mask holds three bits a type, the result lowest and then the arguments in order. An i64
    // result with i32 and i64 arguments is 4 | 2 << 3 | 4 << 6, or 0x114.
    uint32_t typemask = info->typemask;
    switch (typemask & 7) {
    case dh_typecode_void:
        info->nr_out = 0;
        break;
    case dh_typecode_i32: case dh_typecode_s32: case dh_typecode_i64:
    case dh_typecode_s64: case dh_typecode_ptr:
        info->nr_out = 1;
        info->out_kind = RET_NORMAL;
        break;
    case dh_typecode_i128:
        // A 128-bit result comes back in RAX (low) and RDX (high).
        info->nr_out = 2;
        info->out_kind = RET_NORMAL;
        break;
    default:
        assert(!"init_call_layout: bad result type");
    }
    int nreg = 0, nstack = 0, n = 0;
    typemask >>= 3;
    // The loop stops when no bits are left, so the zero code past the last argument ends the list;
    // a void code between two arguments trips the assertion instead.
    for (int argi = 0; typemask; argi++, typemask >>= 3) {
        unsigned code = typemask & 7;
        assert(code >= 2 && "init_call_layout: void or invalid argument type");
        if (code == dh_typecode_i128) {
            int slot;
            // A 128-bit argument is never split between registers and stack. With five of the six
            // registers taken, both halves go to the stack, nreg stays at 5, and a later 64-bit
            // argument still gets the last register.
            if (nreg + 2 <= TCG_TARGET_CALL_IARG_REGS) {
                slot = nreg;
                nreg += 2;
            } else {
                nstack = (nstack + 1) & ~1;  // 16-byte aligned on the stack
                // Slot numbers run on from the registers into the stack words, so one number tells
                // the allocator which of the two it is.
                slot = TCG_TARGET_CALL_IARG_REGS + nstack;
                nstack += 2;
            }
            for (int k = 0; k < 2; k++) {
                assert(n < MAX_CALL_IARGS && "init_call_layout: too many arguments");
                CallArgLocation *loc = &info->in[n++];
                *loc = {};
                loc->kind = ARG_NORMAL;
                loc->arg_slot = slot + k;
                loc->arg_idx = argi;
                loc->tmp_subindex = k;
            }
        } else {
            assert(n < MAX_CALL_IARGS && "init_call_layout: too many arguments");
            CallArgLocation *loc = &info->in[n++];
            *loc = {};
            loc->kind = ARG_NORMAL;
            if (nreg < TCG_TARGET_CALL_IARG_REGS) {
                loc->arg_slot = nreg++;
            } else {
                loc->arg_slot = TCG_TARGET_CALL_IARG_REGS + nstack++;
            }
            loc->arg_idx = argi;
        }
    }
    // Stack arguments go into an area of fixed size, so a longer list is refused here rather than
    // written past its end.
    assert(nstack <= TCG_STATIC_CALL_ARGS_SIZE / 8 && "init_call_layout: too many stack arguments");
    info->nr_in = n;
}

void tcg_gen_callN(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue **args)
{
    // Descriptors are shared by the translating threads: the first to call a helper works out its
    // layout, and the others wait until it is complete.
    if (g_once_init_enter(&info->init)) {
        init_call_layout(info);
        g_once_init_leave(&info->init, 1);
    }
    int n_out = info->nr_out, n_in = info->nr_in;
    assert(n_out <= 2 && "tcg_gen_callN: too many outputs");
    // The arguments are the outputs, the inputs, the function and the descriptor. A 128-bit result
    // with two input words fills args[0] to args[3], then puts the function in args[4] and the
    // descriptor in args[5].
    TCGOpRecord *op = tcg_emit_op(INDEX_op_call, n_out + n_in + 2);
    op->param2 = n_out;
    op->param1 = n_in;
    int pi = 0;
    if (n_out >= 1) {
        op->args[pi++] = temp_arg(ret);
    }
    if (n_out == 2) {
        op->args[pi++] = temp_arg(ret + 1);
    }
    for (int i = 0; i < n_in; i++) {
        const CallArgLocation *loc = &info->in[i];
        // A 128-bit argument has two locations with the same arg_idx; tmp_subindex picks the low
        // or the high slot of the pair.
        op->args[pi++] = temp_arg(args[loc->arg_idx] + loc->tmp_subindex);
    }
    op->args[pi++] = (uintptr_t)func;
    op->args[pi++] = (uintptr_t)info;
}

static inline void *tcg_call_func(const TCGOpRecord *op)
{
    // Relies on the order in which tcg_gen_callN fills the op: the function comes right after the
    // last input, whatever the counts.
    return (void *)(uintptr_t)op->args[op->param1 + op->param2];
}

#include "tcg/tcg-liveness.c.inc"
#include "tcg/tcg-loopsink.c.inc"
#include "tcg/tcg-regalloc.c.inc"
#include "tcg/tcg-start.c.inc"
