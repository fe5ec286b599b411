// Optimizer: one forward pass over the op stream of a translation that
// tracks known bits, copies and CPU-state memory copies of every value, folds
// constants, propagates copies and rewrites ops into cheaper forms.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "tcg/tcg-internal.h"
#include "util/cpuinfo.h"
#include "util/interval-tree.h"

// Rewrites the ops of one translation in place. A forward walk gives each op's inputs a knowledge
// record, swaps them for their best copies and hands the op to the fold function of its opcode,
// which turns it into a move or a cheaper op, or records what is known of its output. The folds
// share one OptContext, whose type, carry state and block count describe the op being folded. An
// output may be the same slot as an input, so a fold reads the input masks before it records the
// output. Knowledge ends when finish_ebb raises the block count. Up to two backward walks then
// drop CPU-state stores whose bytes nobody reads.
bool tcg_opt_same_input = true;
// Lets fold_deposit treat a base as zero when its possible ones all lie inside the field that is
// overwritten, and not just when it is the constant 0. With a field at bits 8 to 15, a base whose
// z_mask is 0xff00 counts as zero, since the deposit replaces each bit that could be set.
bool tcg_opt_deposit_zero = true;
bool tcg_opt_extract_test = true;
bool tcg_opt_sub_test = true;
bool tcg_opt_oldest_copy = true;
bool tcg_opt_oldest_global = true;

namespace {

// States that the CPU-state bytes from itree.start to itree.last, both included, hold the value ts
// as a value of the given type. A live record sits in two sets at once: its value's list through
// prev and next, and the context's list or tree. itree has to stay the first member, because tree
// searches return the node and the callers cast it to the record.
struct MemCopyRecord {
    IntervalTreeNode itree;
    MemCopyRecord *prev, *next;  // in the value's list
    // In the context's list (while it has no tree); lnext also links the
    // free list.
    MemCopyRecord *lprev, *lnext;
    // The holder of the bytes. It changes when move_mem_copies hands the record to another copy,
    // so readers pass it through find_better_copy rather than use it as it stands.
    TCGValue *ts;
    TCGType type;
};

// A block's memory copies are few: up to this many are kept in a list in
// the order they were made and searched by a walk; one more moves them into
// the interval tree, which keeps them until the block has none left.
constexpr int kMemCopyListMax = 16;

// Knowledge about one slot. A 0 in z_mask marks a bit known to be zero, a 1 in o_mask a bit known
// to be one, and s_mask holds leading ones over the bits known to equal the top bit. A byte ORed
// with 4 has z_mask 0xff and o_mask 4. When z_mask equals o_mask no bit is in doubt and the value
// is a constant. The copies form a ring, in which a value without copies points to itself. Masks
// of I32 values are kept sign-extended to 64 bits.
struct OptValueInfo {
    TCGValue *prev_copy, *next_copy;
    MemCopyRecord *mem_head, *mem_tail;
    uint64_t z_mask, o_mask, s_mask;
    uint32_t ebb;  // the context's ebb count when this knowledge was started
    uint32_t age;  // the context's count of values started when this one was
};

struct OptContext {
    TCGThreadContext *tcg;
    // The barrier that a following one may be merged into. Guest accesses, calls and block ends
    // clear it, because a barrier must not move across them.
    TCGOpRecord *prev_mb;
    // Counts extended basic blocks; a value's knowledge is current while its
    // ebb field matches, so ending a block forgets everything in one store.
    uint32_t ebb;
    uint32_t age;  // counts the values given knowledge (ts_start, reset_ts_to)
    IntervalTreeRoot mem_copy;  // while mem_in_tree
    MemCopyRecord *mem_first, *mem_last;  // otherwise
    int mem_count;
    bool mem_in_tree;
    // Records ready for reuse, linked through lnext and taken from the head. record_mem_copy
    // allocates a new one when this list is empty.
    MemCopyRecord *free_head, *free_tail;
    OptValueInfo *infos;  // the context's records, one per slot index (opt_info)
    // Type of the op being folded, set before each fold. The squash functions change it for a
    // moment while they refold the previous op, and put it back.
    TCGType type;
    // The carry or borrow that the last op of a chain left: 0 known clear, 1 known set, -1
    // unknown.
    int carry_state;
    bool scratch_stored;  // a store into the instruction scratch was seen
    int env_vec_stores;   // vector stores into the CPU state seen
};

// Byte range inside the CPU state, kept for the whole program rather than per context. A length of
// 0 means there is no scratch, and in_insn_scratch then answers false.
intptr_t insn_scratch_ofs, insn_scratch_len;

// True when the access lies wholly inside the scratch, the test used for removing a store. With a
// scratch of 16 bytes at 100, an 8-byte store at 112 ends at 120, past 116, so it does not count:
// its last bytes belong to other state.
bool in_insn_scratch(uint64_t ofs, int size)
{
    return insn_scratch_len && (intptr_t)ofs >= insn_scratch_ofs &&
           (intptr_t)ofs + size <= insn_scratch_ofs + insn_scratch_len;
}

// True when at least one byte is shared, the test used for reads. With a scratch of 16 bytes at
// 100, an 8-byte load at 112 counts, because it reads bytes 112 to 115. Reads use this wide test
// and stores the narrow one, so that a partial access keeps stores alive.
bool overlaps_insn_scratch(uint64_t ofs, int size)
{
    return (intptr_t)ofs < insn_scratch_ofs + insn_scratch_len &&
           insn_scratch_ofs < (intptr_t)ofs + size;
}

// The pointer is null until ts_start has given the slot a record. The helpers below read through
// it without a check, so they may be used just on values whose knowledge has been started.
inline OptValueInfo *ts_info(TCGValue *ts) { return (OptValueInfo *)ts->state_ptr; }
inline OptValueInfo *arg_info(uint64_t a) { return ts_info(arg_temp(a)); }
inline bool ti_is_const(const OptValueInfo *ti) { return ti->z_mask == ti->o_mask; }
inline uint64_t ti_const_val(const OptValueInfo *ti) { return ti->o_mask; }
inline bool ti_is_const_val(const OptValueInfo *ti, uint64_t v)
{
    return ti_is_const(ti) && ti_const_val(ti) == v;
}
inline bool arg_is_const(uint64_t a) { return ti_is_const(arg_info(a)); }
inline uint64_t arg_const_val(uint64_t a) { return ti_const_val(arg_info(a)); }
inline bool arg_is_const_val(uint64_t a, uint64_t v) { return ti_is_const_val(arg_info(a), v); }

// A ring of one means no other slot is known to hold this value.
inline bool ts_is_copy(TCGValue *ts) { return ts_info(ts)->next_copy != ts; }

// Walks the ring from A until it meets B or comes back round. Both records must be current: a
// stale ring may still link slots that no longer hold the same value. The test for single rings
// avoids the walk when either value stands alone.
bool ts_are_copies(TCGValue *a, TCGValue *b)
{
    if (a == b) {
        return true;
    }
    if (!ts_is_copy(a) || !ts_is_copy(b)) {
        return false;
    }
    for (TCGValue *i = ts_info(a)->next_copy; i != a; i = ts_info(i)->next_copy) {
        if (i == b) {
            return true;
        }
    }
    return false;
}

inline bool args_are_copies(uint64_t a, uint64_t b) { return ts_are_copies(arg_temp(a), arg_temp(b)); }

// Whether a read may take I, a copy of the same kind as RET, for being the
// older holder: temporaries with the oldest copy on; globals reached
// directly with the oldest global on.
inline bool older_copy_wins(TCGValue *i, TCGValue *ret)
{
    // The age has to be strictly lower, so two holders of equal age leave the choice where it was.
    // Ages come from one counter that grows each time a value is given knowledge, so a lower age
    // means an earlier holder.
    if (ts_info(i)->age >= ts_info(ret)->age) {
        return false;
    }
    if (i->kind <= KIND_TB) {
        return tcg_opt_oldest_copy;
    }
    return i->kind == KIND_GLOBAL && tcg_opt_oldest_global && !i->indirect_reg &&
           !ret->indirect_reg;
}

// The copy of TS that reads should use: the one of the highest kind; among
// copies of one kind, the one that got the value first. Reading the first
// holder leaves a later copy no reader, so the move that made it goes and
// the register allocator keeps one register for the value instead of two
// (ORVIK_TCG_OLDEST_COPY=0: ties of temporaries keep TS). A global that
// took another's value for the lazy flags (`mov cc_dst, r13` after `add
// r13, 8`) is then only stored, straight from the older one's register
// (ORVIK_TCG_OLDEST_GLOBAL=0: ties of globals keep TS).
TCGValue *find_better_copy(TCGValue *ts)
{
    // A fixed slot or a constant is returned at once, so an input that is already a constant is
    // not swapped for a slot that happens to hold it.
    if (ts->kind == KIND_FIXED || ts->kind == KIND_CONST) {
        return ts;
    }
    TCGValue *ret = ts;
    for (TCGValue *i = ts_info(ts)->next_copy; i != ts; i = ts_info(i)->next_copy) {
        if (i->kind > ret->kind || (i->kind == ret->kind && older_copy_wins(i, ret))) {
            ret = i;
        }
    }
    return ret;
}

// Counts the bits below the top bit that repeat it. For 0xff that is 55, and INT64_MIN shifted
// right by 55 gives ones in bits 63 to 8, which is how a constant's s_mask is made.
int clrsb64(uint64_t v)
{
    return __builtin_clrsbll((long long)v);
}
// The builtin is undefined for 0, so 0 gets the full count of 64 here.
int clz64(uint64_t v) { return v ? __builtin_clzll(v) : 64; }
// Moves the field to the top of the word and shifts it back arithmetically, which copies its top
// bit upwards. For 0x80 with pos 0 and len 8 the shifts are 56 up and 56 down, giving -128. len
// must be at least 1 and pos + len at most 64.
int64_t sextract64(uint64_t v, int pos, int len)
{
    return (int64_t)(v << (64 - len - pos)) >> (64 - len);
}
// The full length is handled apart because a shift by 64 is undefined. extract64(0xabcd, 8, 8)
// gives 0xab.
uint64_t extract64(uint64_t v, int pos, int len)
{
    return (v >> pos) & (len == 64 ? ~0ull : (1ull << len) - 1);
}
// Replaces len bits at pos by the low bits of F; bits of F beyond the field are cut off.
// deposit64(0x1234, 8, 8, 0xff) gives 0xff34. The masks of a deposit are computed with it too, as
// a bit's knowledge moves together with the bit.
uint64_t deposit64(uint64_t v, int pos, int len, uint64_t f)
{
    uint64_t m = (len == 64 ? ~0ull : (1ull << len) - 1) << pos;
    return (v & ~m) | ((f << pos) & m);
}

// ---------------------------------------------------------------------------
// Memory copies

void mem_list_remove(OptValueInfo *vi, MemCopyRecord *mc)
{
    if (mc->prev) {
        mc->prev->next = mc->next;
    } else {
        vi->mem_head = mc->next;
    }
    if (mc->next) {
        mc->next->prev = mc->prev;
    } else {
        vi->mem_tail = mc->prev;
    }
}

void mem_list_append(OptValueInfo *vi, MemCopyRecord *mc)
{
    mc->next = nullptr;
    mc->prev = vi->mem_tail;
    if (vi->mem_tail) {
        vi->mem_tail->next = mc;
    } else {
        vi->mem_head = mc;
    }
    vi->mem_tail = mc;
}

// Freed records join at the tail. finish_ebb relies on this order when it appends its whole list
// in one step, since the result is then the same as freeing the records one after another.
void free_list_append(OptContext *ctx, MemCopyRecord *mc)
{
    mc->lnext = nullptr;
    if (ctx->free_tail) {
        ctx->free_tail->lnext = mc;
    } else {
        ctx->free_head = mc;
    }
    ctx->free_tail = mc;
}

// Takes MC out of the context's set of memory copies.
void mem_copy_unlink(OptContext *ctx, MemCopyRecord *mc)
{
    if (ctx->mem_in_tree) {
        interval_tree_remove(&mc->itree, &ctx->mem_copy);
    } else {
        if (mc->lprev) {
            mc->lprev->lnext = mc->lnext;
        } else {
            ctx->mem_first = mc->lnext;
        }
        if (mc->lnext) {
            mc->lnext->lprev = mc->lprev;
        } else {
            ctx->mem_last = mc->lprev;
        }
    }
    // When the last record leaves, the set goes back to list form, so the tree is used again only
    // after the count has passed the list's limit once more.
    if (--ctx->mem_count == 0) {
        ctx->mem_in_tree = false;
    }
}

// Adds MC (start and last set) to the context's set of memory copies. In
// the tree, records of equal start stay in the order they were added, as
// in the list, so a search finds the same record either way.
void mem_copy_link(OptContext *ctx, MemCopyRecord *mc)
{
    // The seventeenth record triggers the move. The list is inserted in its own order, which keeps
    // records of equal start in the order they were made. From here on lprev and lnext of those
    // records mean nothing until they are freed or linked again.
    if (!ctx->mem_in_tree && ctx->mem_count == kMemCopyListMax) {
        for (MemCopyRecord *m = ctx->mem_first; m; m = m->lnext) {
            interval_tree_insert(&m->itree, &ctx->mem_copy);
        }
        ctx->mem_first = ctx->mem_last = nullptr;
        ctx->mem_in_tree = true;
    }
    if (ctx->mem_in_tree) {
        interval_tree_insert(&mc->itree, &ctx->mem_copy);
    } else {
        mc->lnext = nullptr;
        mc->lprev = ctx->mem_last;
        if (ctx->mem_last) {
            ctx->mem_last->lnext = mc;
        } else {
            ctx->mem_first = mc;
        }
        ctx->mem_last = mc;
    }
    ctx->mem_count++;
}

void remove_mem_copy(OptContext *ctx, MemCopyRecord *mc)
{
    // The unlink comes before the free list, because free_list_append overwrites lnext, which the
    // unlink still reads in list form.
    mem_copy_unlink(ctx, mc);
    mem_list_remove(ts_info(mc->ts), mc);
    free_list_append(ctx, mc);
}

void remove_mem_copy_in(OptContext *ctx, uint64_t s, uint64_t l)
{
    if (!ctx->mem_in_tree) {
        for (MemCopyRecord *mc = ctx->mem_first, *n; mc; mc = n) {
            // The successor is taken first, as removing the record reuses its lnext for the free
            // list.
            n = mc->lnext;
            // Both ranges include their last byte. A record of 16 to 23 and a store to 20 to 27
            // overlap, since 16 <= 27 and 20 <= 23.
            if (mc->itree.start <= l && s <= mc->itree.last) {
                remove_mem_copy(ctx, mc);
            }
        }
        return;
    }
    for (;;) {
        // The search starts over after each removal, because removing a node changes the tree an
        // iterator would be standing in.
        IntervalTreeNode *r = interval_tree_iter_first(&ctx->mem_copy, s, l);
        if (!r) {
            break;
        }
        remove_mem_copy(ctx, (MemCopyRecord *)r);
    }
}

void remove_mem_copy_all(OptContext *ctx)
{
    remove_mem_copy_in(ctx, 0, ~0ull);
}

// Notes that bytes START to LAST hold TS. The caller must have ended the overlapping records where
// the bytes were stored to, and TS must have current knowledge, since the record goes into the
// list of its best copy.
void record_mem_copy(OptContext *ctx, TCGType type, TCGValue *ts, uint64_t start, uint64_t last)
{
    MemCopyRecord *mc = ctx->free_head;
    if (mc) {
        ctx->free_head = mc->lnext;
        if (!ctx->free_head) {
            ctx->free_tail = nullptr;
        }
    } else {
        mc = (MemCopyRecord *)tcg_malloc(sizeof(*mc));
    }
    // Every other field is written when the record joins the set (the
    // tree's insertion sets its node links) and the value's list.
    mc->itree.start = start;
    mc->itree.last = last;
    mc->type = type;
    mem_copy_link(ctx, mc);
    ts = find_better_copy(ts);
    mc->ts = ts;
    mem_list_append(ts_info(ts), mc);
}

// Looks for a record with the same start and the same type. A load of part of a recorded range
// finds nothing and stays a load. The answer is the best copy at the time of the call, which may
// be another slot than the one recorded.
TCGValue *find_mem_copy_for(OptContext *ctx, TCGType type, uint64_t s)
{
    if (!ctx->mem_in_tree) {
        for (MemCopyRecord *mc = ctx->mem_first; mc; mc = mc->lnext) {
            if (mc->itree.start == s && mc->type == type) {
                return find_better_copy(mc->ts);
            }
        }
        return nullptr;
    }
    for (IntervalTreeNode *r = interval_tree_iter_first(&ctx->mem_copy, s, s); r;
         r = interval_tree_iter_next(r, s, s)) {
        MemCopyRecord *mc = (MemCopyRecord *)r;
        if (mc->itree.start == s && mc->type == type) {
            return find_better_copy(mc->ts);
        }
    }
    return nullptr;
}

// Hands every memory copy of FROM over to TO.
void move_mem_copies(TCGValue *to, TCGValue *from)
{
    OptValueInfo *fi = ts_info(from), *ti = ts_info(to);
    // Each record's holder is changed first, then the whole list is joined to the end of TO's. The
    // context's own list or tree is not touched, since the byte ranges stay the same.
    for (MemCopyRecord *mc = fi->mem_head; mc; mc = mc->next) {
        mc->ts = to;
    }
    if (!fi->mem_head) {
        return;
    }
    if (ti->mem_tail) {
        ti->mem_tail->next = fi->mem_head;
        fi->mem_head->prev = ti->mem_tail;
    } else {
        ti->mem_head = fi->mem_head;
    }
    ti->mem_tail = fi->mem_tail;
    fi->mem_head = fi->mem_tail = nullptr;
}

// ---------------------------------------------------------------------------
// Value knowledge

inline bool ts_info_current(const OptContext *ctx, TCGValue *ts)
{
    const OptValueInfo *ti = ts_info(ts);
    return ti && ti->ebb == ctx->ebb;
}

// Starts what is known of TS in the current block: masks Z, O and S, no
// copy, no memory copy. A slot's record is the context's one at its index,
// found once a slot is made (or after liveness_pass_2 cleared the globals'
// pointers).
inline void ts_start(OptContext *ctx, TCGValue *ts, uint64_t z, uint64_t o, uint64_t s)
{
    OptValueInfo *ti = ts_info(ts);
    if (!ti) {
        // The slot's index in the temps array picks its record, so the pointer can be found again
        // after it has been cleared.
        ti = &ctx->infos[ts - ctx->tcg->temps];
        ts->state_ptr = ti;
    }
    ti->ebb = ctx->ebb;
    // The old ring is not unlinked, so a current record must not be started again this way: its
    // former copies would still point to it. reset_ts_to handles that case.
    ti->age = ++ctx->age;
    ti->next_copy = ts;
    ti->prev_copy = ts;
    ti->mem_head = ti->mem_tail = nullptr;
    ti->z_mask = z;
    ti->o_mask = o;
    ti->s_mask = s;
}


[[gnu::noinline]] void init_ts_info_fresh(OptContext *ctx, TCGValue *ts)
{
    // A constant has each bit known, so both masks are its value. For -4, 61 bits repeat the top
    // bit and the sign mask is ones in bits 63 to 2. Other values begin with no knowledge at all.
    if (ts->kind == KIND_CONST) {
        ts_start(ctx, ts, ts->val, ts->val, (uint64_t)(INT64_MIN >> clrsb64(ts->val)));
    } else {
        ts_start(ctx, ts, ~0ull, 0, 0);
    }
}

inline void init_ts_info(OptContext *ctx, TCGValue *ts)
{
    if (!ts_info_current(ctx, ts)) {
        init_ts_info_fresh(ctx, ts);
    }
}

// The memory copies of TS, which has just left its copy list (NTS was next
// in it), go to the best remaining copy, or are dropped if there is none.
[[gnu::noinline]] void reset_mem_copies(OptContext *ctx, TCGValue *ts, OptValueInfo *ti,
                                        TCGValue *nts)
{
    // NTS was read before TS left its ring, so finding TS itself there means it was alone and
    // nothing else holds the bytes. The records are then unlinked from the context but not one by
    // one from TS's list, which is cleared in one go afterwards.
    if (ts == nts) {
        for (MemCopyRecord *mc = ti->mem_head, *n; mc; mc = n) {
            n = mc->next;
            mem_copy_unlink(ctx, mc);
            free_list_append(ctx, mc);
        }
        ti->mem_head = ti->mem_tail = nullptr;
    } else {
        // TS has already left the ring, so the walk from NTS cannot choose it again.
        move_mem_copies(find_better_copy(nts), ts);
    }
}

// Forgets what is known of TS, which is about to be given a new value with
// masks Z, O and S. An op's outputs get no knowledge before their op is
// folded: one whose knowledge is not current is simply started here.
void reset_ts_to(OptContext *ctx, TCGValue *ts, uint64_t z, uint64_t o, uint64_t s)
{
    OptValueInfo *ti = ts_info(ts);
    if (!ti || ti->ebb != ctx->ebb) {
        ts_start(ctx, ts, z, o, s);
        return;
    }
    // Takes TS out of its ring. If it was alone, both neighbours are TS itself and the two stores
    // below do no harm, as its own links are set straight afterwards.
    TCGValue *pts = ti->prev_copy, *nts = ti->next_copy;
    OptValueInfo *pi = ts_info(pts), *ni = ts_info(nts);
    ni->prev_copy = pts;
    pi->next_copy = nts;
    ti->next_copy = ts;
    ti->prev_copy = ts;
    // A new value counts as newly held, so older copies of whatever it joins next are preferred
    // over it.
    ti->age = ++ctx->age;
    ti->z_mask = z;
    ti->o_mask = o;
    ti->s_mask = s;
    if (ti->mem_head) {
        reset_mem_copies(ctx, ts, ti, nts);
    }
}

// Leaves TS with no known bits and no copies.
inline void reset_ts(OptContext *ctx, TCGValue *ts)
{
    reset_ts_to(ctx, ts, ~0ull, 0, 0);
}

void reset_temp(OptContext *ctx, uint64_t arg)
{
    reset_ts(ctx, arg_temp(arg));
}

TCGValue *opt_const(OptContext *ctx, TCGType type, uint64_t val)
{
    // I32 constants are kept sign-extended, so 0xffffffff becomes -1. Comparisons with ~0ull and
    // the masks elsewhere depend on this single form.
    if (type == TCG_TYPE_I32) {
        val = (uint64_t)(int64_t)(int32_t)val;
    }
    TCGValue *ts = tcg_constant_internal(type, (int64_t)val);
    // Starts the constant's knowledge, so a caller may read its masks or copies at once.
    init_ts_info(ctx, ts);
    return ts;
}

uint64_t opt_const_arg(OptContext *ctx, TCGType type, uint64_t val)
{
    return temp_arg(opt_const(ctx, type, val));
}

// Ends what may not cross a block boundary on the fall-through path, which is merging barriers.
// Known bits and copies stay, as the code that follows is reached with the same values.
void finish_bb(OptContext *ctx)
{
    ctx->prev_mb = nullptr;
}

void finish_ebb(OptContext *ctx)
{
    finish_bb(ctx);
    // The context's count goes with it: a translation that leaves the
    // optimizer early (a slot overflow starts it again with fewer
    // instructions) must leave none of its records current.
    ctx->tcg->opt_ebb = ++ctx->ebb;
    if (ctx->mem_count == 0) {
        return;
    }
    if (ctx->mem_in_tree) {
        // The removal still goes through the values' own lists. Their pointers remain good
        // although the new count has made the records stale, because nothing has overwritten them
        // yet.
        remove_mem_copy_all(ctx);
        return;
    }
    // The count above forgets every value's list of memory copies with the
    // rest of its knowledge, so the context's list joins the free list
    // whole, in its order, as removing the records one by one would leave it.
    if (ctx->free_tail) {
        ctx->free_tail->lnext = ctx->mem_first;
    } else {
        ctx->free_head = ctx->mem_first;
    }
    ctx->free_tail = ctx->mem_last;
    ctx->mem_first = ctx->mem_last = nullptr;
    ctx->mem_count = 0;
}

// The plain ending of a fold that learned nothing: each output is cut from its old copies and
// becomes unknown.
void finish_folding(OptContext *ctx, TCGOpRecord *op)
{
    const TCGOpDefinition *def = &tcg_op_defs[op->opc];
    for (int i = 0; i < def->nb_oargs; i++) {
        reset_temp(ctx, op->args[i]);
    }
}

// Turns OP into a move from SRC to DST and makes DST a copy of SRC, or removes OP if DST already
// holds the value. It returns true on success, and the caller must not use OP afterwards, since it
// may be gone. OP is reused whatever its opcode was, with the move chosen by the context's type.
bool tcg_opt_gen_mov(OptContext *ctx, TCGOpRecord *op, uint64_t dst, uint64_t src)
{
    TCGValue *dst_ts = arg_temp(dst), *src_ts = arg_temp(src);
    // The source's knowledge is current; an output's may not be, and then
    // it is no copy of anything.
    if (ts_info_current(ctx, dst_ts) && ts_are_copies(dst_ts, src_ts)) {
        tcg_op_remove(ctx->tcg, op);
        return true;
    }
    TCGOpcode new_op;
    switch (ctx->type) {
    case TCG_TYPE_I32: case TCG_TYPE_I64:
        new_op = INDEX_op_mov;
        break;
    case TCG_TYPE_V64: case TCG_TYPE_V128: case TCG_TYPE_V256:
        new_op = INDEX_op_mov_vec;
        break;
    default:
        assert(!"tcg_opt_gen_mov: bad type");
        return false;
    }
    op->opc = new_op;
    op->args[0] = dst;
    op->args[1] = src;
    // DST is not SRC (that would be a copy), so forgetting DST leaves what
    // is known of SRC as it was.
    OptValueInfo *si = ts_info(src_ts);
    if (src_ts->type == dst_ts->type) {
        // DST is alone after the reset and is put into the ring right behind SRC. If SRC was alone
        // too, si and ni are the same record and the stores still form a ring of two.
        reset_ts_to(ctx, dst_ts, si->z_mask, si->o_mask, si->s_mask);
        OptValueInfo *di = ts_info(dst_ts), *ni = ts_info(si->next_copy);
        di->next_copy = si->next_copy;
        di->prev_copy = src_ts;
        ni->prev_copy = dst_ts;
        si->next_copy = dst_ts;
        // Memory copies belong with the best copy, so they move along if DST is of a higher kind
        // than SRC.
        if (si->mem_head && dst_ts->kind > src_ts->kind) {
            move_mem_copies(dst_ts, src_ts);
        }
    } else if (dst_ts->type == TCG_TYPE_I64) {
        // A wider DST shares the low 32 bits at most, so the two are not copies: the upper half is
        // marked unknown and the sign mask says no more than that the top bit equals itself.
        reset_ts_to(ctx, dst_ts, si->z_mask | 0xffffffff00000000ull, (uint32_t)si->o_mask,
                    INT64_MIN);
    } else {
        // A narrower DST keeps the low half of the masks in sign-extended form. A z_mask of
        // 0x80000000 becomes 0xffffffff80000000, so the unknown bit 31 leaves the bits above it
        // unknown as well.
        reset_ts_to(ctx, dst_ts, (uint64_t)(int64_t)(int32_t)si->z_mask,
                    (uint64_t)(int64_t)(int32_t)si->o_mask, si->s_mask | 0xffffffff80000000ull);
    }
    return true;
}

// Moves from a constant's slot, so DST joins that constant's ring and later readers of DST are
// given the constant instead.
bool tcg_opt_gen_movi(OptContext *ctx, TCGOpRecord *op, uint64_t dst, uint64_t val)
{
    return tcg_opt_gen_mov(ctx, op, dst, opt_const_arg(ctx, ctx->type, val));
}

// ---------------------------------------------------------------------------
// Constant evaluation

uint64_t do_constant_folding_2(TCGOpcode op, TCGType type, uint64_t x, uint64_t y)
{
    bool w32 = type == TCG_TYPE_I32;
    switch (op) {
    case INDEX_op_add: case INDEX_op_add_vec: return x + y;
    case INDEX_op_sub: case INDEX_op_sub_vec: return x - y;
    case INDEX_op_mul: case INDEX_op_mul_vec: return x * y;
    case INDEX_op_and: case INDEX_op_and_vec: return x & y;
    case INDEX_op_or: case INDEX_op_or_vec: return x | y;
    case INDEX_op_xor: case INDEX_op_xor_vec: return x ^ y;
    case INDEX_op_andc: case INDEX_op_andc_vec: return x & ~y;
    case INDEX_op_orc: case INDEX_op_orc_vec: return x | ~y;
    case INDEX_op_eqv: case INDEX_op_eqv_vec: return ~(x ^ y);
    case INDEX_op_nand: case INDEX_op_nand_vec: return ~(x & y);
    case INDEX_op_nor: case INDEX_op_nor_vec: return ~(x | y);
    case INDEX_op_not: case INDEX_op_not_vec: return ~x;
    case INDEX_op_neg: return -x;
    case INDEX_op_shl:
        // Counts are cut to the width, because a C++ shift by the width or more is undefined.
        return w32 ? (uint32_t)x << (y & 31) : x << (y & 63);
    case INDEX_op_shr:
        return w32 ? (uint32_t)x >> (y & 31) : x >> (y & 63);
    case INDEX_op_sar:
        return w32 ? (uint64_t)(int64_t)((int32_t)x >> (y & 31)) : (uint64_t)((int64_t)x >> (y & 63));
    case INDEX_op_rotl: case INDEX_op_rotr: {
        unsigned w = w32 ? 32 : 64;
        unsigned n = (unsigned)(y & (w - 1));
        if (op == INDEX_op_rotr) {
            // A right rotation by n is a left rotation by w - n. The second mask keeps 0 at 0; for
            // a 32-bit rotation right by 8 the count becomes 24.
            n = (w - n) & (w - 1);
        }
        if (w32) {
            uint32_t v = (uint32_t)x;
            return n ? (uint32_t)((v << n) | (v >> (32 - n))) : v;
        }
        return n ? (x << n) | (x >> (64 - n)) : x;
    }
    case INDEX_op_bswap16: {
        uint64_t v = ((x & 0xff) << 8) | ((x >> 8) & 0xff);
        return (y & BSWAP_OS) ? (uint64_t)(int64_t)(int16_t)v : v;
    }
    case INDEX_op_bswap32: {
        uint64_t v = __builtin_bswap32((uint32_t)x);
        return (y & BSWAP_OS) ? (uint64_t)(int64_t)(int32_t)v : v;
    }
    case INDEX_op_bswap64: return __builtin_bswap64(x);
    case INDEX_op_clz:
        if (w32) {
            return (uint32_t)x ? (uint64_t)__builtin_clz((uint32_t)x) : y;
        }
        return x ? (uint64_t)__builtin_clzll(x) : y;
    case INDEX_op_ctz:
        if (w32) {
            return (uint32_t)x ? (uint64_t)__builtin_ctz((uint32_t)x) : y;
        }
        return x ? (uint64_t)__builtin_ctzll(x) : y;
    case INDEX_op_ctpop:
        return w32 ? __builtin_popcount((uint32_t)x) : __builtin_popcountll(x);
    case INDEX_op_divs:
        if (w32) {
            int32_t a = (int32_t)x, b = (int32_t)y;
            // Division by zero yields the dividend, and the smallest number divided by -1 yields
            // itself. Both cases are answered before the C++ division, which is undefined for them
            // and may trap the host.
            if (b == 0) return (uint64_t)a;
            if (a == INT32_MIN && b == -1) return (uint64_t)(int64_t)a;
            return (uint64_t)(int64_t)(a / b);
        } else {
            int64_t a = (int64_t)x, b = (int64_t)y;
            if (b == 0) return x;
            if (a == INT64_MIN && b == -1) return x;
            return (uint64_t)(a / b);
        }
    case INDEX_op_divu:
        if (w32) {
            return (uint32_t)y ? (uint32_t)x / (uint32_t)y : x;
        }
        return y ? x / y : x;
    case INDEX_op_rems:
        if (w32) {
            int32_t a = (int32_t)x, b = (int32_t)y;
            // Anything modulo -1 is 0, and INT32_MIN % -1 would overflow if it were computed, so
            // -1 shares the early return with 0.
            if (b == 0 || b == -1) return 0;
            return (uint64_t)(int64_t)(a % b);
        } else {
            int64_t a = (int64_t)x, b = (int64_t)y;
            if (b == 0 || b == -1) return 0;
            return (uint64_t)(a % b);
        }
    case INDEX_op_remu:
        if (w32) {
            return (uint32_t)y ? (uint32_t)x % (uint32_t)y : 0;
        }
        return y ? x % y : 0;
    case INDEX_op_mulsh:
        if (w32) {
            // The product is formed in twice the width and its upper half taken. For I64 that
            // needs the 128-bit type.
            return (uint64_t)(((int64_t)(int32_t)x * (int32_t)y) >> 32);
        }
        return (uint64_t)(((__int128)(int64_t)x * (int64_t)y) >> 64);
    case INDEX_op_muluh:
        if (w32) {
            return ((uint64_t)(uint32_t)x * (uint32_t)y) >> 32;
        }
        return (uint64_t)(((unsigned __int128)x * y) >> 64);
    case INDEX_op_ext_i32_i64: return (uint64_t)(int64_t)(int32_t)x;
    case INDEX_op_extu_i32_i64: case INDEX_op_extrl_i64_i32: return (uint32_t)x;
    case INDEX_op_extrh_i64_i32: return x >> 32;
    default:
        assert(!"do_constant_folding_2: unknown opcode");
        return 0;
    }
}

uint64_t do_constant_folding(TCGOpcode op, TCGType type, uint64_t x, uint64_t y)
{
    uint64_t r = do_constant_folding_2(op, type, x, y);
    // Brings I32 results into sign-extended form: 0x7fffffff + 1 gives 0x80000000, stored as
    // 0xffffffff80000000.
    if (type == TCG_TYPE_I32) {
        r = (uint64_t)(int64_t)(int32_t)r;
    }
    return r;
}

// Evaluates an integer condition on two values of the operation's width.
template <typename U>
bool eval_cond(U a, U b, TCGCondition c)
{
    typedef typename std::make_signed<U>::type S;
    switch (c) {
    case TCG_COND_EQ: return a == b;
    case TCG_COND_NE: return a != b;
    case TCG_COND_LT: return (S)a < (S)b;
    case TCG_COND_GE: return (S)a >= (S)b;
    case TCG_COND_LE: return (S)a <= (S)b;
    case TCG_COND_GT: return (S)a > (S)b;
    case TCG_COND_LTU: return a < b;
    case TCG_COND_GEU: return a >= b;
    case TCG_COND_LEU: return a <= b;
    case TCG_COND_GTU: return a > b;
    case TCG_COND_TSTEQ: return (a & b) == 0;
    case TCG_COND_TSTNE: return (a & b) != 0;
    default: assert(!"do_constant_folding_cond_int: bad condition"); return false;
    }
}

bool do_constant_folding_cond_int(TCGType type, uint64_t x, uint64_t y, TCGCondition c)
{
    if (type == TCG_TYPE_I32) {
        return eval_cond<uint32_t>((uint32_t)x, (uint32_t)y, c);
    }
    return eval_cond<uint64_t>(x, y, c);
}

// The outcome of comparing a value with itself. Test conditions are not accepted, as x & x depends
// on x; do_constant_folding_cond1 turns those into a comparison with 0 before it gets here.
int do_constant_folding_cond_eq(TCGCondition c)
{
    switch (c) {
    case TCG_COND_GE: case TCG_COND_LE: case TCG_COND_EQ: case TCG_COND_GEU: case TCG_COND_LEU:
        return 1;
    case TCG_COND_LT: case TCG_COND_GT: case TCG_COND_NE: case TCG_COND_LTU: case TCG_COND_GTU:
        return 0;
    default:
        assert(!"do_constant_folding_cond_eq");
        return -1;
    }
}

// Turns a test condition into plain equality or inequality by arithmetic on the enumerators, so it
// depends on how the conditions are numbered and takes test conditions only.
inline TCGCondition tcg_tst_eqne_cond(TCGCondition c)
{
    return (TCGCondition)(c - 4);
}
// Turns a test of sign-copy bits into a signed comparison with 0: TSTNE becomes LT and TSTEQ
// becomes GE. It also depends on the numbering of the conditions.
inline TCGCondition tcg_tst_ltge_cond(TCGCondition c)
{
    return (TCGCondition)(c ^ 15);
}

// ---------------------------------------------------------------------------
// Shared folding steps

int arg_pref(uint64_t a)
{
    if (!arg_is_const(a)) {
        return 0;
    }
    return arg_const_val(a) == 0 ? 2 : 3;
}

// Puts a constant second, so the folds need to look for one in a single place: add r, 5, x becomes
// add r, x, 5. On a tie, an operand that is also the output goes first; a null DST turns that rule
// off. The result says whether a swap took place, so that callers can adapt a condition.
bool swap_commutative(uint64_t *dst, uint64_t *p1, uint64_t *p2)
{
    uint64_t a1 = *p1, a2 = *p2;
    int sum = arg_pref(a1) - arg_pref(a2);
    if (sum > 0 || (sum == 0 && dst && *dst == a2)) {
        *p1 = a2;
        *p2 = a1;
        return true;
    }
    return false;
}

// The common ending of folds that know something of the result. Z, O and S are its masks, and A
// marks the bits in which it may differ from the first input. If the masks leave no bit open, OP
// becomes a constant; if A is 0, OP becomes a copy of args[1]. In both cases the result is true.
// Otherwise the output's knowledge is recorded and OP stays.
bool fold_masks_zosa_int(OptContext *ctx, TCGOpRecord *op, uint64_t z, uint64_t o, uint64_t s,
                         uint64_t a)
{
    if (ctx->type == TCG_TYPE_I32) {
        z = (uint64_t)(int64_t)(int32_t)z;
        o = (uint64_t)(int64_t)(int32_t)o;
    }
    if (z == o) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], o);
    }
    // For I32 the bits from 31 up are equal by the storage form, and differences above bit 31 do
    // not matter.
    if (ctx->type == TCG_TYPE_I32) {
        s |= 0xffffffff80000000ull;
        a = (uint32_t)a;
    }
    if (a == 0) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    // The most leading copies among the sign mask's ones, the known zeros'
    // and the known ones': a count of leading zeros never grows with the
    // value, so the largest of the three counts is that of the smallest.
    uint64_t least = ~s < z ? ~s : z;
    least = ~o < least ? ~o : least;
    // With z 0xff, o 0 and no sign bits given, the least is 0xff, its 56 leading zeros give m =
    // 55, and the mask gets ones in bits 63 to 8. m stops at 0, so the top bit of the mask is set
    // even when nothing is known.
    int m = clz64(least);
    m = m - 1 > 0 ? m - 1 : 0;
    reset_ts_to(ctx, arg_temp(op->args[0]), z, o, (uint64_t)(INT64_MIN >> m));
    return false;
}

// For results with possible ones and sign copies but no known ones. The all-ones A rules out
// turning the op into a copy of its input.
bool fold_masks_zs(OptContext *ctx, TCGOpRecord *op, uint64_t z, uint64_t s)
{
    return fold_masks_zosa_int(ctx, op, z, 0, s, ~0ull);
}

bool fold_const1(OptContext *ctx, TCGOpRecord *op)
{
    if (arg_is_const(op->args[1])) {
        uint64_t t = arg_const_val(op->args[1]);
        t = do_constant_folding((TCGOpcode)op->opc, ctx->type, t, 0);
        return tcg_opt_gen_movi(ctx, op, op->args[0], t);
    }
    return false;
}

bool fold_const2(OptContext *ctx, TCGOpRecord *op)
{
    if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
        uint64_t t1 = arg_const_val(op->args[1]), t2 = arg_const_val(op->args[2]);
        uint64_t t = do_constant_folding((TCGOpcode)op->opc, ctx->type, t1, t2);
        return tcg_opt_gen_movi(ctx, op, op->args[0], t);
    }
    return false;
}

// Returns false in each case, so it can stand at the head of an || chain for the sake of the swap
// alone.
bool fold_commutative(OptContext *ctx, TCGOpRecord *op)
{
    swap_commutative(&op->args[0], &op->args[1], &op->args[2]);
    return false;
}

bool fold_const2_commutative(OptContext *ctx, TCGOpRecord *op)
{
    swap_commutative(&op->args[0], &op->args[1], &op->args[2]);
    return fold_const2(ctx, op);
}

// Both inputs are the same value, so the result is the constant I, as x - x is 0.
bool fold_xx_to_i(OptContext *ctx, TCGOpRecord *op, uint64_t i)
{
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], i);
    }
    return false;
}

// The second input is the neutral constant I, so the result is the first input, as x + 0 is x.
// Commutative ops have to be put in order first, or a constant in first place is missed.
bool fold_xi_to_x(OptContext *ctx, TCGOpRecord *op, uint64_t i)
{
    if (arg_is_const_val(op->args[2], i)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    return false;
}

bool fold_xi_to_i(OptContext *ctx, TCGOpRecord *op, uint64_t i)
{
    if (arg_is_const_val(op->args[2], i)) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], i);
    }
    return false;
}

bool fold_not(OptContext *ctx, TCGOpRecord *op);

// IDX names the argument that is to be inverted. A false result means the host has no such op and
// OP is unchanged, so the caller goes on with the operation it had.
bool fold_to_not(OptContext *ctx, TCGOpRecord *op, int idx)
{
    TCGOpcode not_op;
    bool have_not;
    switch (ctx->type) {
    case TCG_TYPE_I32: case TCG_TYPE_I64:
        not_op = INDEX_op_not;
        have_not = tcg_op_supported(INDEX_op_not, ctx->type, 0);
        break;
    case TCG_TYPE_V64: case TCG_TYPE_V128: case TCG_TYPE_V256:
        not_op = INDEX_op_not_vec;
        have_not = tcg_op_supported(INDEX_op_not_vec, ctx->type, 0);
        break;
    default:
        assert(!"fold_to_not: bad type");
        return false;
    }
    if (have_not) {
        // Converted: the not has recorded what is known of the result, which
        // the caller must not overwrite with the masks of the old operation.
        op->opc = not_op;
        op->args[1] = op->args[idx];
        fold_not(ctx, op);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Arithmetic and logic

bool fold_add(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2_commutative(ctx, op) || fold_xi_to_x(ctx, op, 0)) {
        return true;
    }
    // No masks are worked out for a sum, because a carry can reach far beyond the known bits; the
    // output becomes unknown.
    finish_folding(ctx, op);
    return false;
}

bool fold_add_vec(OptContext *ctx, TCGOpRecord *op)
{
    // Two constants are left alone here: a 64-bit sum would carry from one lane into the next.
    if (fold_commutative(ctx, op) || fold_xi_to_x(ctx, op, 0)) {
        return true;
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_neg_no_const(OptContext *ctx, TCGOpRecord *op)
{
    uint64_t z = arg_info(op->args[1])->z_mask;
    // z & -z is the lowest bit that can be set. Zeros below it survive negation, and the bits from
    // there up may take either value. With z 0xf0 the result is ...fff0.
    z = -(z & -z);
    return fold_masks_zs(ctx, op, z, 0);
}

bool fold_neg(OptContext *ctx, TCGOpRecord *op)
{
    return fold_const1(ctx, op) || fold_neg_no_const(ctx, op);
}

// Rewrites 0 - x as a negation for integers. Vectors keep the subtraction. Once OP is converted
// the answer is true whatever fold_neg_no_const returns, because the output has been recorded by
// then.
bool fold_sub_to_neg(OptContext *ctx, TCGOpRecord *op)
{
    if (!arg_is_const_val(op->args[1], 0)) {
        return false;
    }
    switch (ctx->type) {
    case TCG_TYPE_I32: case TCG_TYPE_I64:
        op->opc = INDEX_op_neg;
        op->args[1] = op->args[2];
        return fold_neg_no_const(ctx, op) || true;
    case TCG_TYPE_V64: case TCG_TYPE_V128: case TCG_TYPE_V256:
        return false;
    default:
        assert(!"fold_sub_to_neg");
        return false;
    }
}

bool fold_sub(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2(ctx, op) || fold_xx_to_i(ctx, op, 0) || fold_xi_to_x(ctx, op, 0) ||
        fold_sub_to_neg(ctx, op)) {
        return true;
    }
    if (arg_is_const(op->args[2])) {
        uint64_t v = arg_const_val(op->args[2]);
        op->opc = INDEX_op_add;
        // x - 5 becomes x + -5, so later ops see one form for both. A constant 0 has already been
        // folded to a move above.
        op->args[2] = opt_const_arg(ctx, ctx->type, -v);
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_sub_vec(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_xx_to_i(ctx, op, 0) || fold_xi_to_x(ctx, op, 0)) {
        return true;
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_mul(OptContext *ctx, TCGOpRecord *op)
{
    // The swap inside the first call puts a constant second, so the tests for 0 and 1 cover both
    // operand orders.
    if (fold_const2_commutative(ctx, op) || fold_xi_to_i(ctx, op, 0) || fold_xi_to_x(ctx, op, 1)) {
        return true;
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_mul_highpart(OptContext *ctx, TCGOpRecord *op)
{
    // Unlike in fold_mul, a factor of 1 is no copy: the upper half of x * 1 is 0 or the sign, not
    // x.
    if (fold_const2_commutative(ctx, op) || fold_xi_to_i(ctx, op, 0)) {
        return true;
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_divide(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2(ctx, op) || fold_xi_to_x(ctx, op, 1)) {
        return true;
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_remainder(OptContext *ctx, TCGOpRecord *op)
{
    // x % x folds to 0 even if x could be 0, which agrees with do_constant_folding_2, where a
    // remainder by zero is 0.
    if (fold_const2(ctx, op) || fold_xx_to_i(ctx, op, 0)) {
        return true;
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_and(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    // Before the masks: recording the result's masks forgets the copies of
    // the output, which may be one of the inputs (and x, x, copy of x).
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    uint64_t z1 = t1->z_mask, z2 = t2->z_mask, o1 = t1->o_mask, o2 = t2->o_mask;
    uint64_t s1 = t1->s_mask, s2 = t2->s_mask;
    // The result differs from the first input where that input may be one and the second is not
    // known to be one. For x with z_mask 0x7f and the constant 0xff that is 0x7f & ~0xff = 0, so
    // the AND is a copy of x.
    if (fold_masks_zosa_int(ctx, op, z1 & z2, o1 & o2, s1 & s2, z1 & ~o2)) {
        return true;
    }
    if (ti_is_const(t2)) {
        if (op->opc == INDEX_op_and) {
            uint64_t c = ti_const_val(t2);
            if (ctx->type == TCG_TYPE_I32) {
                c = (uint32_t)c;
            }
            // c & (c + 1) is 0 for an unbroken run of ones from bit 0, and the lowest zero of c is
            // then the run's length. 0xffff gives 16, so the AND becomes an extract of 16 bits at
            // 0. Other lengths stay an AND.
            if (c && c != ~0ull && (c & (c + 1)) == 0) {
                int n = __builtin_ctzll(~c);
                if (n == 8 || n == 16 || (n == 32 && ctx->type == TCG_TYPE_I64)) {
                    op->opc = INDEX_op_extract;
                    op->args[2] = 0;
                    op->args[3] = n;
                }
            }
        }
        return false;
    }
    return false;
}

bool fold_or(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2_commutative(ctx, op) || fold_xi_to_x(ctx, op, 0)) {
        return true;
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    // ORing changes a bit of the first input where the second may be one and the first is not
    // known to be one. ORing 4 into a value already known to have bit 2 set is therefore a copy.
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zosa_int(ctx, op, t1->z_mask | t2->z_mask, t1->o_mask | t2->o_mask,
                               t1->s_mask & t2->s_mask, t2->z_mask & ~t1->o_mask);
}

bool fold_xor(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2_commutative(ctx, op) || fold_xx_to_i(ctx, op, 0) || fold_xi_to_x(ctx, op, 0)) {
        return true;
    }
    // XOR with all ones is inversion. The I32 constant matches ~0ull as well, thanks to its
    // sign-extended form.
    if (arg_is_const_val(op->args[2], ~0ull) && fold_to_not(ctx, op, 1)) {
        return true;
    }
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    // A result bit is known zero where both inputs are known ones or both known zeros, and known
    // one where one input is a known one and the other a known zero.
    uint64_t z1 = t1->z_mask, z2 = t2->z_mask, o1 = t1->o_mask, o2 = t2->o_mask;
    return fold_masks_zosa_int(ctx, op, (z1 | z2) & ~(o1 & o2), (o1 & ~z2) | (o2 & ~z1),
                               t1->s_mask & t2->s_mask, ~0ull);
}

bool fold_extract(OptContext *ctx, TCGOpRecord *op);

// A _z32 op: its 64-bit operation's low 32 bits, zero-extended. Folds as
// the operation and then the extension would: constants, an input read
// twice, and the known bits of the result (none above bit 31).
bool fold_z32(OptContext *ctx, TCGOpRecord *op)
{
    const TCGOpcode base = tcg_z32_base((TCGOpcode)op->opc);
    if (base == INDEX_op_rotl || base == INDEX_op_rotr) {
        // A 32-bit rotate of the low half.
        if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
            uint64_t t = do_constant_folding(base, TCG_TYPE_I32,
                                             (uint32_t)arg_const_val(op->args[1]),
                                             arg_const_val(op->args[2]));
            // The 32-bit result is zero-extended, so the sign-extended form that
            // do_constant_folding returns has to be cut to its low half.
            return tcg_opt_gen_movi(ctx, op, op->args[0], (uint32_t)t);
        }
        return fold_masks_zosa_int(ctx, op, 0xffffffffull, 0, 0, ~0ull);
    }
    if (base != INDEX_op_sub) {
        swap_commutative(&op->args[0], &op->args[1], &op->args[2]);
    }
    if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
        uint64_t t = do_constant_folding(base, TCG_TYPE_I64, arg_const_val(op->args[1]),
                                         arg_const_val(op->args[2]));
        return tcg_opt_gen_movi(ctx, op, op->args[0], (uint32_t)t);
    }
    TCGOpcode opc = base;
    // A subtraction of 0 is left out so that it reaches the test below for an input taken as it
    // is, under which it becomes a plain extension.
    if (base == INDEX_op_sub && arg_is_const(op->args[2]) && !arg_is_const_val(op->args[2], 0)) {
        // As a subtraction of a constant: the addition of its negation,
        // which the host may make a LEA.
        op->opc = INDEX_op_add_z32;
        op->args[2] = opt_const_arg(ctx, TCG_TYPE_I64, -arg_const_val(op->args[2]));
        opc = INDEX_op_add;
    }
    const bool same = args_are_copies(op->args[1], op->args[2]);
    if (same && (opc == INDEX_op_sub || opc == INDEX_op_xor)) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    // The first input's low half as it is: the extension alone.
    if ((same && (opc == INDEX_op_and || opc == INDEX_op_or)) ||
        (opc == INDEX_op_and && arg_is_const(op->args[2]) &&
         (uint32_t)arg_const_val(op->args[2]) == 0xffffffffu) ||
        (opc != INDEX_op_and && arg_is_const_val(op->args[2], 0))) {
        op->opc = INDEX_op_extract;
        op->args[2] = 0;
        op->args[3] = 32;
        return fold_extract(ctx, op);
    }
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    const uint64_t z1 = t1->z_mask, z2 = t2->z_mask, o1 = t1->o_mask, o2 = t2->o_mask;
    constexpr uint64_t high = ~0xffffffffull;
    uint64_t z = ~0ull, o = 0, a = ~0ull;
    switch (opc) {
    case INDEX_op_and:
        z = z1 & z2;
        o = o1 & o2;
        // The second term covers the extension: even if the operation leaves the low half alone,
        // the result is no copy of the first input while that input may have ones above bit 31.
        // With z1 0xff and the constant 0xffff, both terms are 0.
        a = (z1 & ~o2) | (z1 & high);
        break;
    case INDEX_op_or:
        z = z1 | z2;
        o = o1 | o2;
        a = (z2 & ~o1) | (z1 & high);
        break;
    case INDEX_op_xor:
        z = (z1 | z2) & ~(o1 & o2);
        o = (o1 & ~z2) | (o2 & ~z1);
        a = z2 | (z1 & high);
        break;
    default:
        break;
    }
    // The extension keeps the first input where that input has no bit
    // above 31 and the operation changes none of its bits.
    return fold_masks_zosa_int(ctx, op, z & ~high, o & ~high, 0, a == 0 ? 0 : ~0ull);
}

bool fold_andc(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    if (arg_is_const(op->args[2])) {
        uint64_t c = arg_const_val(op->args[2]);
        switch (ctx->type) {
        case TCG_TYPE_I32: case TCG_TYPE_I64: op->opc = INDEX_op_and; break;
        case TCG_TYPE_V64: case TCG_TYPE_V128: case TCG_TYPE_V256: op->opc = INDEX_op_and_vec; break;
        default: assert(!"fold_andc");
        }
        // x & ~c with a constant c is a plain AND with the inverted constant, so the folds for AND
        // apply.
        op->args[2] = opt_const_arg(ctx, ctx->type, ~c);
        return fold_and(ctx, op);
    }
    if (fold_xx_to_i(ctx, op, 0)) {
        return true;
    }
    // All ones AND NOT y is the inversion of y, which is argument 2.
    if (arg_is_const_val(op->args[1], ~0ull) && fold_to_not(ctx, op, 2)) {
        return true;
    }
    // A bit can be one if the first input may have it and the second is not known to have it. The
    // first input changes where both may be ones.
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zosa_int(ctx, op, t1->z_mask & ~t2->o_mask, t1->o_mask & ~t2->z_mask,
                               t1->s_mask & t2->s_mask, t1->z_mask & t2->z_mask);
}

bool fold_orc(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    if (arg_is_const(op->args[2])) {
        uint64_t c = arg_const_val(op->args[2]);
        switch (ctx->type) {
        case TCG_TYPE_I32: case TCG_TYPE_I64: op->opc = INDEX_op_or; break;
        case TCG_TYPE_V64: case TCG_TYPE_V128: case TCG_TYPE_V256: op->opc = INDEX_op_or_vec; break;
        default: assert(!"fold_orc");
        }
        // x | ~c with a constant c is an OR with the inverted constant, and fold_or goes on from
        // there.
        op->args[2] = opt_const_arg(ctx, ctx->type, ~c);
        return fold_or(ctx, op);
    }
    if (fold_xx_to_i(ctx, op, ~0ull)) {
        return true;
    }
    if (arg_is_const_val(op->args[1], 0) && fold_to_not(ctx, op, 2)) {
        return true;
    }
    // A bit of the first input may change only where neither input is known to be one: with the
    // first known one it stays one, and with the second known one its inverse adds nothing.
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zosa_int(ctx, op, t1->z_mask | ~t2->o_mask, t1->o_mask | ~t2->z_mask,
                               t1->s_mask & t2->s_mask, ~(t1->o_mask | t2->o_mask));
}

bool fold_eqv(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (arg_is_const(op->args[2])) {
        uint64_t c = arg_const_val(op->args[2]);
        switch (ctx->type) {
        case TCG_TYPE_I32: case TCG_TYPE_I64: op->opc = INDEX_op_xor; break;
        case TCG_TYPE_V64: case TCG_TYPE_V128: case TCG_TYPE_V256: op->opc = INDEX_op_xor_vec; break;
        default: assert(!"fold_eqv");
        }
        // ~(x ^ c) equals x ^ ~c, so a constant turns the op into an XOR, and c = 0 goes on to
        // become an inversion.
        op->args[2] = opt_const_arg(ctx, ctx->type, ~c);
        return fold_xor(ctx, op);
    }
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    // A result bit is one where the inputs agree: known if both are known zeros or both known
    // ones, and ruled out where one is a known one and the other a known zero.
    uint64_t z1 = t1->z_mask, z2 = t2->z_mask, o1 = t1->o_mask, o2 = t2->o_mask;
    return fold_masks_zosa_int(ctx, op, ~((o1 & ~z2) | (o2 & ~z1)), ~(z1 | z2) | (o1 & o2),
                               t1->s_mask & t2->s_mask, ~0ull);
}

bool fold_nand(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    // ~(x & ~0) is the inversion of x.
    if (arg_is_const_val(op->args[2], ~0ull) && fold_to_not(ctx, op, 1)) {
        return true;
    }
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zosa_int(ctx, op, ~(t1->o_mask & t2->o_mask), ~(t1->z_mask & t2->z_mask),
                               t1->s_mask & t2->s_mask, ~0ull);
}

bool fold_nor(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    // ~(x | 0) is the inversion of x. The swap in the first call has put the 0 second.
    if (arg_is_const_val(op->args[2], 0) && fold_to_not(ctx, op, 1)) {
        return true;
    }
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zosa_int(ctx, op, ~(t1->o_mask | t2->o_mask), ~(t1->z_mask | t2->z_mask),
                               t1->s_mask & t2->s_mask, ~0ull);
}

bool fold_not(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const1(ctx, op)) {
        return true;
    }
    OptValueInfo *t1 = arg_info(op->args[1]);
    // Inverting swaps the roles of the two masks: a known one becomes a known zero and the other
    // way round. Bits equal to the top bit stay equal, so the sign mask carries over.
    return fold_masks_zosa_int(ctx, op, ~t1->o_mask, ~t1->z_mask, t1->s_mask, ~0ull);
}

// ---------------------------------------------------------------------------
// Shifts, counts, byte swaps, extensions

bool fold_shift(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    if (arg_is_const_val(op->args[1], 0)) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    if (fold_xi_to_x(ctx, op, 0)) {
        return true;
    }
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    TCGOpcode opc = (TCGOpcode)op->opc;
    if (ti_is_const(t2)) {
        // With a known count the masks are shifted like the value. For a left shift by 4, z 0xff
        // becomes 0xff0. An arithmetic shift of z copies an unknown top bit into the vacated
        // places, as it should. A logical right shift brings in zeros, so the sign mask is dropped
        // and fold_masks_zosa_int finds the leading zeros from z.
        uint64_t c = ti_const_val(t2);
        uint64_t z = do_constant_folding(opc, ctx->type, t1->z_mask, c);
        uint64_t o = do_constant_folding(opc, ctx->type, t1->o_mask, c);
        uint64_t s = opc == INDEX_op_shr ? 0 : do_constant_folding(opc, ctx->type, t1->s_mask, c);
        return fold_masks_zosa_int(ctx, op, z, o, s, ~0ull);
    }
    // With an unknown count, an arithmetic right shift does not lose copies of the sign. A logical
    // one does the same if the sign is known to be zero; s1 & -s1 is the lowest of the sign
    // copies, and if it is known zero the others are too.
    uint64_t s1 = t1->s_mask;
    if (opc == INDEX_op_sar ||
        (opc == INDEX_op_shr && s1 && !(t1->z_mask & (s1 & -s1)))) {
        return fold_masks_zosa_int(ctx, op, ~0ull, 0, s1, ~0ull);
    }
    finish_folding(ctx, op);
    return false;
}

// args[2] is the result for a zero input. A non-zero constant is counted here, and a constant 0
// makes the op a copy of args[2].
bool fold_count_zeros(OptContext *ctx, TCGOpRecord *op)
{
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    if (ti_is_const(t1)) {
        uint64_t t = ti_const_val(t1);
        if (ctx->type == TCG_TYPE_I32 ? (uint32_t)t != 0 : t != 0) {
            t = do_constant_folding((TCGOpcode)op->opc, ctx->type, t, 0);
            return tcg_opt_gen_movi(ctx, op, op->args[0], t);
        }
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[2]);
    }
    uint64_t m;
    switch (ctx->type) {
    case TCG_TYPE_I32: m = 31; break;
    case TCG_TYPE_I64: m = 63; break;
    default: assert(!"fold_count_zeros"); return false;
    }
    // The result is either a count, which fits in m, or args[2], so the possible ones are those of
    // both. Above m, a count has zeros, so the sign copies of args[2] there still hold.
    return fold_masks_zosa_int(ctx, op, m | t2->z_mask, 0, t2->s_mask & ~m, ~0ull);
}

bool fold_ctpop(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const1(ctx, op)) {
        return true;
    }
    switch (ctx->type) {
    // A count of up to 32 needs six bits, hence 63; a count of up to 64 needs seven, hence 127.
    case TCG_TYPE_I32: return fold_masks_zs(ctx, op, 63, 0);
    case TCG_TYPE_I64: return fold_masks_zs(ctx, op, 127, 0);
    default: assert(!"fold_ctpop"); return false;
    }
}

bool fold_bswap(OptContext *ctx, TCGOpRecord *op)
{
    OptValueInfo *t1 = arg_info(op->args[1]);
    uint64_t flags = op->args[2];
    if (ti_is_const(t1)) {
        return tcg_opt_gen_movi(ctx, op, op->args[0],
                                do_constant_folding((TCGOpcode)op->opc, ctx->type,
                                                    ti_const_val(t1), flags));
    }
    // Knowledge moves with the bytes, so the masks are swapped like the value: for a 16-bit swap z
    // 0x00ff becomes 0xff00. The flags then decide the upper bits: sign copies with BSWAP_OS,
    // zeros with BSWAP_OZ, and unknown, hence ones in z, with neither.
    uint64_t z = t1->z_mask, o = t1->o_mask, s = 0;
    switch (op->opc) {
    case INDEX_op_bswap16:
        z = __builtin_bswap16((uint16_t)z);
        o = __builtin_bswap16((uint16_t)o);
        if (flags & BSWAP_OS) {
            z = (uint64_t)(int64_t)(int16_t)z;
            o = (uint64_t)(int64_t)(int16_t)o;
            s = 0xffffffffffff8000ull;
        } else if (!(flags & BSWAP_OZ)) {
            z |= 0xffffffffffff0000ull;
        }
        break;
    case INDEX_op_bswap32:
        z = __builtin_bswap32((uint32_t)z);
        o = __builtin_bswap32((uint32_t)o);
        if (flags & BSWAP_OS) {
            z = (uint64_t)(int64_t)(int32_t)z;
            o = (uint64_t)(int64_t)(int32_t)o;
            s = 0xffffffff80000000ull;
        } else if (!(flags & BSWAP_OZ)) {
            z |= 0xffffffff00000000ull;
        }
        break;
    case INDEX_op_bswap64:
        z = __builtin_bswap64(z);
        o = __builtin_bswap64(o);
        break;
    default:
        assert(!"fold_bswap");
    }
    return fold_masks_zosa_int(ctx, op, z, o, s, ~0ull);
}

bool fold_exts(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const1(ctx, op)) {
        return true;
    }
    OptValueInfo *t1 = arg_info(op->args[1]);
    // The masks of the I32 input are already stored sign-extended, which is what the op does to
    // the value, so they are taken over unchanged.
    return fold_masks_zosa_int(ctx, op, t1->z_mask, t1->o_mask, t1->s_mask | 0xffffffff80000000ull,
                               ~0ull);
}

bool fold_extu(OptContext *ctx, TCGOpRecord *op)
{
    if (fold_const1(ctx, op)) {
        return true;
    }
    OptValueInfo *t1 = arg_info(op->args[1]);
    uint64_t z = t1->z_mask, o = t1->o_mask;
    // The high-half op brings bits 63 to 32 down; the other two keep the low half. Both leave
    // zeros above bit 31.
    if (op->opc == INDEX_op_extrh_i64_i32) {
        z >>= 32;
        o >>= 32;
    } else {
        z = (uint32_t)z;
        o = (uint32_t)o;
    }
    return fold_masks_zosa_int(ctx, op, z, o, 0, ~0ull);
}

bool fold_extract(OptContext *ctx, TCGOpRecord *op)
{
    OptValueInfo *t1 = arg_info(op->args[1]);
    // Position and length are plain numbers in the argument slots and not values, so they have no
    // knowledge records.
    int pos = (int)op->args[2], len = (int)op->args[3];
    assert(pos >= 0 && len > 0 && len <= 64 - pos &&
           "start >= 0 && length > 0 && length <= 64 - start");
    uint64_t m = len == 64 ? ~0ull : (1ull << len) - 1;
    if (ti_is_const(t1)) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], extract64(ti_const_val(t1), pos, len));
    }
    // From position 0 the extract changes the input just in the bits above the field. If those are
    // known zeros, as for 8 bits of a value with z_mask 0xff, it is a copy. From another position
    // no copy is assumed.
    uint64_t a = pos ? ~0ull : t1->z_mask & ~m;
    return fold_masks_zosa_int(ctx, op, extract64(t1->z_mask, pos, len),
                               extract64(t1->o_mask, pos, len), 0, a);
}

bool fold_sextract(OptContext *ctx, TCGOpRecord *op)
{
    OptValueInfo *t1 = arg_info(op->args[1]);
    int pos = (int)op->args[2], len = (int)op->args[3];
    assert(pos >= 0 && len > 0 && len <= 64 - pos &&
           "start >= 0 && length > 0 && length <= 64 - start");
    if (ti_is_const(t1)) {
        return tcg_opt_gen_movi(ctx, op, op->args[0],
                                (uint64_t)sextract64(ti_const_val(t1), pos, len));
    }
    // The result's bits from len - 1 up equal its sign; the input's own sign copies, moved down,
    // may reach lower still. At position 0 the op is a copy if the input already had the sign
    // copies that the result gets.
    uint64_t s = (t1->s_mask >> pos) | (~0ull << (len - 1));
    uint64_t a = pos ? ~0ull : s & ~t1->s_mask;
    return fold_masks_zosa_int(ctx, op, (uint64_t)sextract64(t1->z_mask, pos, len),
                               (uint64_t)sextract64(t1->o_mask, pos, len), s, a);
}

// The width and signedness of the load are the whole knowledge: an unsigned byte has z 0xff, a
// signed one has sign copies from bit 7 up.
bool fold_tcg_ld(OptContext *ctx, TCGOpRecord *op)
{
    switch (op->opc) {
    case INDEX_op_ld8u: return fold_masks_zs(ctx, op, 0xff, 0);
    case INDEX_op_ld8s: return fold_masks_zs(ctx, op, ~0ull, 0xffffffffffffff80ull);
    case INDEX_op_ld16u: return fold_masks_zs(ctx, op, 0xffff, 0);
    case INDEX_op_ld16s: return fold_masks_zs(ctx, op, ~0ull, 0xffffffffffff8000ull);
    case INDEX_op_ld32u: return fold_masks_zs(ctx, op, 0xffffffffull, 0);
    case INDEX_op_ld32s: return fold_masks_zs(ctx, op, ~0ull, 0xffffffff80000000ull);
    default: assert(!"fold_tcg_ld"); return false;
    }
}

bool fold_guest_ld(OptContext *ctx, TCGOpRecord *op)
{
    ctx->prev_mb = nullptr;
    // The access description sits above the low five bits of args[2]. Its low three bits give the
    // width as 8 << n and bit 3 marks a signed load. A value of 1 means 16 bits with z 0xffff;
    // with the sign bit added, the sign copies start at bit 15.
    unsigned mop = (unsigned)(op->args[2] >> 5);
    unsigned width = 8u << (mop & 7);
    uint64_t z, s = 0;
    if (width >= 64) {
        z = ~0ull;
    } else if (mop & 8) {
        z = ~0ull;
        s = ~0ull << (width - 1);
    } else {
        z = (1ull << width) - 1;
    }
    return fold_masks_zs(ctx, op, z, s);
}

int type_size(TCGType t)
{
    switch (t) {
    case TCG_TYPE_I32: return 4;
    case TCG_TYPE_I64: case TCG_TYPE_V64: return 8;
    case TCG_TYPE_I128: case TCG_TYPE_V128: return 16;
    case TCG_TYPE_V256: return 32;
    default: return 8;
    }
}

// Replaces a load from the CPU state by a move if some slot already holds those bytes with this
// type. Otherwise the load stays and its output is recorded as the holder, so a second load of the
// same field becomes a move. Loads through another base pointer are not tracked.
bool fold_tcg_ld_memcopy(OptContext *ctx, TCGOpRecord *op)
{
    if (arg_temp(op->args[1]) != tcgv_ptr_temp(tcg_env)) {
        finish_folding(ctx, op);
        return false;
    }
    uint64_t ofs = op->args[2];
    TCGType type = ctx->type;
    TCGValue *src = find_mem_copy_for(ctx, type, ofs);
    if (src && src->base_type == type) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], temp_arg(src));
    }
    TCGValue *dst = arg_temp(op->args[0]);
    // Must precede the record: it hands the slot's old memory copies to another holder or drops
    // them, and a new record would go with them.
    reset_ts(ctx, dst);
    record_mem_copy(ctx, type, dst, ofs, ofs + type_size(type) - 1);
    return true;
}

bool fold_tcg_st(OptContext *ctx, TCGOpRecord *op)
{
    if (arg_temp(op->args[1]) != tcgv_ptr_temp(tcg_env)) {
        // A store through another pointer may hit the CPU state anywhere, so no record can be
        // kept.
        remove_mem_copy_all(ctx);
        return true;
    }
    uint64_t ofs = op->args[2];
    int n;
    switch (op->opc) {
    case INDEX_op_st8: n = 1; break;
    case INDEX_op_st16: n = 2; break;
    case INDEX_op_st32: n = 4; break;
    default: assert(!"fold_tcg_st"); return false;
    }
    // Remembered for the whole translation; tcg_optimize runs the scratch pass on the strength of
    // it.
    ctx->scratch_stored |= in_insn_scratch(ofs, n);
    // A narrow store ends the records it overlaps and makes none of its own, so a full-width load
    // of the field afterwards stays a load.
    remove_mem_copy_in(ctx, ofs, ofs + n - 1);
    return true;
}

// A full-width store ends the records it overlaps and makes the stored value the holder of its
// bytes, which later loads then use. If the bytes are known to hold the same constant already, the
// store itself is removed.
bool fold_tcg_st_memcopy(OptContext *ctx, TCGOpRecord *op)
{
    if (arg_temp(op->args[1]) != tcgv_ptr_temp(tcg_env)) {
        remove_mem_copy_all(ctx);
        return true;
    }
    uint64_t ofs = op->args[2];
    TCGType type = ctx->type;
    TCGValue *src = arg_temp(op->args[0]);
    uint64_t last = ofs + type_size(type) - 1;
    ctx->scratch_stored |= in_insn_scratch(ofs, type_size(type));
    ctx->env_vec_stores += op->opc == INDEX_op_st_vec;
    if (!ctx->mem_in_tree) {
        // One walk finds the record of exactly these bytes (the first, as
        // find_mem_copy_for would) and counts the records the store ends.
        MemCopyRecord *same = nullptr;
        int overlapping = 0;
        for (MemCopyRecord *mc = ctx->mem_first; mc; mc = mc->lnext) {
            if (mc->itree.start <= last && ofs <= mc->itree.last) {
                overlapping++;
                if (!same && mc->itree.start == ofs && mc->type == type) {
                    same = mc;
                }
            }
        }
        // Example: a second store of 0 to a field with no overlapping store in between. The
        // record's best copy is the constant's slot, the same one being stored, so memory would
        // not change.
        if (same && src->kind == KIND_CONST && find_better_copy(same->ts) == src) {
            tcg_op_remove(ctx->tcg, op);
            return true;
        }
        if (same && overlapping == 1) {
            // The only record the store ends is the one it would make:
            // it now names the stored value. Where it sits in the block's
            // list does not matter: no two records share start and type.
            mem_list_remove(ts_info(same->ts), same);
            TCGValue *best = find_better_copy(src);
            same->ts = best;
            mem_list_append(ts_info(best), same);
            return true;
        }
        if (overlapping) {
            remove_mem_copy_in(ctx, ofs, last);
        }
        record_mem_copy(ctx, type, src, ofs, last);
        return true;
    }
    // The same steps in tree form, with a search for each in place of the single walk.
    if (src->kind == KIND_CONST && find_mem_copy_for(ctx, type, ofs) == src) {
        tcg_op_remove(ctx->tcg, op);
        return true;
    }
    remove_mem_copy_in(ctx, ofs, last);
    record_mem_copy(ctx, type, src, ofs, last);
    return true;
}

bool fold_mb(OptContext *ctx, TCGOpRecord *op)
{
    if (ctx->prev_mb) {
        // Nothing that a barrier orders lies between the two, since guest accesses, calls and
        // block ends clear prev_mb. One barrier with the kinds of both therefore does the work,
        // and it stays at the earlier place.
        ctx->prev_mb->args[0] |= op->args[0];
        tcg_op_remove(ctx->tcg, op);
    } else {
        ctx->prev_mb = op;
    }
    return true;
}

bool fold_dup(OptContext *ctx, TCGOpRecord *op)
{
    if (arg_is_const(op->args[1])) {
        // Spreads the element over 64 bits at the op's element size, the form in which vector
        // constants are held.
        uint64_t t = dup_const(TCGOP_VECE(op), arg_const_val(op->args[1]));
        return tcg_opt_gen_movi(ctx, op, op->args[0], t);
    }
    finish_folding(ctx, op);
    return false;
}

// ---------------------------------------------------------------------------
// Comparisons

int do_constant_folding_cond1(OptContext *ctx, TCGOpRecord *op, uint64_t *dest, uint64_t *p1,
                              uint64_t *p2, uint64_t *pcond)
{
    TCGCondition cond = (TCGCondition)*pcond;
    if (swap_commutative(dest, p1, p2)) {
        *pcond = cond = tcg_swap_cond(cond);
    }
    OptValueInfo *t1 = arg_info(*p1), *t2 = arg_info(*p2);
    if (ti_is_const(t1) && ti_is_const(t2)) {
        return do_constant_folding_cond_int(ctx->type, ti_const_val(t1), ti_const_val(t2), cond);
    }
    if (args_are_copies(*p1, *p2)) {
        // x & x is x, so testing a value against itself is comparing it with 0.
        if (tcg_cond_is_test(cond)) {
            *p2 = opt_const_arg(ctx, ctx->type, 0);
            *pcond = tcg_tst_eqne_cond(cond);
            return -1;
        }
        return do_constant_folding_cond_eq(cond);
    }
    // No unsigned number is below 0 and a test with 0 finds no bit, so these four have fixed
    // answers. The other conditions still depend on the value.
    if (ti_is_const_val(t2, 0)) {
        switch (cond) {
        case TCG_COND_LTU: case TCG_COND_TSTNE: return 0;
        case TCG_COND_GEU: case TCG_COND_TSTEQ: return 1;
        default: return -1;
        }
    }
    if (!tcg_cond_is_test(cond) || !ti_is_const(t2)) {
        return -1;
    }
    uint64_t c = ti_const_val(t2);
    // If the constant covers each bit the value can have, the test is a comparison with 0: a byte
    // tested with 0xff. If it covers nothing but copies of the sign, these are all set or all
    // clear together, so the test asks whether the value is negative.
    if ((t1->z_mask & ~c) == 0) {
        *p2 = opt_const_arg(ctx, ctx->type, 0);
        *pcond = tcg_tst_eqne_cond(cond);
    } else if ((c & ~t1->s_mask) == 0) {
        *p2 = opt_const_arg(ctx, ctx->type, 0);
        *pcond = tcg_tst_ltge_cond(cond);
    }
    return -1;
}

// A test against zero of what the setcond (or negsetcond) right before
// OP computed, as flags of a guest comparison come to a conditional move
// or branch: OP compares the setcond's own inputs instead, so the host
// compares once and the setcond dies unless something else reads it. A,
// B and COND are OP's comparison.
static void use_setcond_compare(const TCGOpRecord *op, uint64_t *a, uint64_t *b, uint64_t *cond)
{
    const TCGCondition c = (TCGCondition)*cond;
    // A non-zero setcond result is 1, or -1 for negsetcond, so comparing it with 0 for equality or
    // inequality says whether its condition held. Other comparisons do not say that.
    if ((c != TCG_COND_NE && c != TCG_COND_EQ) || !arg_is_const_val(*b, 0)) {
        return;
    }
    const TCGOpRecord *p = op->prev;
    // The op has to stand directly before OP, so its inputs still hold what it compared, unless
    // its own output overwrote one of them; the last tests exclude that.
    if (!p || (p->opc != INDEX_op_setcond && p->opc != INDEX_op_negsetcond) ||
        TCGOP_TYPE(p) != TCGOP_TYPE(op) || p->args[0] != *a || p->args[1] == p->args[0] ||
        p->args[2] == p->args[0]) {
        return;
    }
    // For setcond t, x, y, LT a branch on t != 0 becomes a branch on x < y, and one on t == 0
    // takes the inverse, x >= y.
    const TCGCondition sc = (TCGCondition)p->args[3];
    *a = p->args[1];
    *b = p->args[2];
    *cond = c == TCG_COND_NE ? sc : tcg_invert_cond(sc);
}

// A test against zero of a low field that an extract at 0 of 8, 16 or 32
// bits shortly before OP took out (as a byte, word or long comparison's
// flags come to a branch): OP tests the field in the extract's source
// instead, so the host tests the narrow register and the extract dies
// unless something else reads it. Only moves to other values may come
// between the two. A, B and COND are OP's comparison.
static void use_extract_test(OptContext *ctx, const TCGOpRecord *op, uint64_t *a, uint64_t *b,
                             uint64_t *cond)
{
    const TCGCondition c = (TCGCondition)*cond;
    if (!tcg_opt_extract_test || (c != TCG_COND_NE && c != TCG_COND_EQ) || !arg_is_const_val(*b, 0)) {
        return;
    }
    const TCGOpRecord *p = op->prev;
    // Looks back over at most four moves and instruction starts. The loop may also end on another
    // op or at the head of the list, so the op found is checked again below.
    for (int skipped = 0; p && skipped < 4; skipped++, p = p->prev) {
        if (p->opc == INDEX_op_extract) {
            break;
        }
        if (p->opc == INDEX_op_insn_start) {
            continue;
        }
        // A move to some other value: the extract's result and source stay
        // as they were (checked once the extract is found).
        if (p->opc != INDEX_op_mov || p->args[0] == *a) {
            return;
        }
    }
    if (!p || p->opc != INDEX_op_extract || TCGOP_TYPE(p) != TCGOP_TYPE(op) || p->args[0] != *a ||
        p->args[1] == p->args[0] || p->args[2] != 0) {
        return;
    }
    const uint64_t len = p->args[3];
    // A 32-bit field is narrower than its register in an I64 op alone; in an I32 op it would be
    // the whole value.
    if (len != 8 && len != 16 && !(len == 32 && TCGOP_TYPE(op) == TCG_TYPE_I64)) {
        return;
    }
    // Now that the source is known, the moves in between are checked once more: one that wrote the
    // source would make OP test a different value. Example of the rewrite: extract t, x, 0, 8
    // followed by a branch on t == 0 becomes a branch on (x & 0xff) == 0.
    for (const TCGOpRecord *q = p->next; q != op; q = q->next) {
        if (q->opc == INDEX_op_mov && q->args[0] == p->args[1]) {
            return;
        }
    }
    *a = p->args[1];
    *b = opt_const_arg(ctx, ctx->type, (1ull << len) - 1);
    *cond = c == TCG_COND_NE ? TCG_COND_TSTNE : TCG_COND_TSTEQ;
}

// A comparison of the two inputs of a subtraction shortly before OP whose
// difference is still at hand (as a guest compare's flags come to a
// branch: the difference is the lazy flags' result): OP tests the
// difference against zero instead, so the host branches on a test of the
// register it already holds and the copy kept of the first input dies.
// Equality holds for any width; an unsigned order holds when both inputs
// are zero-extended from 32 bits and a signed one when both are
// sign-extended from 32 bits, as their 64-bit difference cannot overflow.
// Only moves to other values may come between; an in-place subtraction
// counts when a move right before it kept its first input. A, B and COND
// are OP's comparison.
static void use_sub_result(OptContext *ctx, const TCGOpRecord *op, uint64_t *a, uint64_t *b,
                           uint64_t *cond)
{
    // A subtraction of a constant has been turned into an addition by fold_sub, so there is no
    // subtraction to find for it.
    if (!tcg_opt_sub_test || arg_is_const(*b) || arg_is_const(*a)) {
        return;
    }
    const TCGCondition c = (TCGCondition)*cond;
    TCGCondition nc;
    // The order of the inputs is read off the sign of the difference, so both unsigned and signed
    // orders become signed comparisons with 0. Conditions that also involve equality, such as LE
    // and GT, are not handled.
    switch (c) {
    case TCG_COND_EQ: case TCG_COND_NE: nc = c; break;
    case TCG_COND_LTU: case TCG_COND_LT: nc = TCG_COND_LT; break;
    case TCG_COND_GEU: case TCG_COND_GE: nc = TCG_COND_GE; break;
    default: return;
    }
    const TCGOpRecord *sub = op->prev;
    for (int n = 0; sub && n < 6; n++, sub = sub->prev) {
        if (sub->opc == INDEX_op_sub) {
            break;
        }
        if (sub->opc != INDEX_op_insn_start && sub->opc != INDEX_op_mov) {
            return;
        }
    }
    if (!sub || sub->opc != INDEX_op_sub || TCGOP_TYPE(sub) != TCGOP_TYPE(op)) {
        return;
    }
    const uint64_t d = sub->args[0], y = sub->args[2];
    uint64_t x = sub->args[1];
    const TCGOpRecord *from = sub;
    if (y == d) {
        return;
    }
    // The subtraction overwrote its first input. A move shortly before it may have saved that
    // input, and the saved slot then stands for it in the comparison.
    if (x == d) {
        const TCGOpRecord *m = sub->prev;
        for (int n = 0; m && n < 3; n++, m = m->prev) {
            if (m->opc == INDEX_op_mov && m->args[1] == x && m->args[0] != x) {
                break;
            }
            // A move that writes x in between would mean that an earlier saved copy holds another
            // value than the one subtracted from.
            if (m->opc != INDEX_op_insn_start && (m->opc != INDEX_op_mov || m->args[0] == x)) {
                return;
            }
        }
        if (!m || m->opc != INDEX_op_mov || m->args[1] != x || m->args[0] == x) {
            return;
        }
        x = m->args[0];
        from = m;
    }
    // Between the kept first input and OP only moves to other values (the
    // subtraction itself aside): first input, second input and difference
    // hold what they held at the subtraction.
    for (const TCGOpRecord *q = from->next; q != op; q = q->next) {
        if (q == sub || q->opc == INDEX_op_insn_start) {
            continue;
        }
        if (q->opc != INDEX_op_mov || q->args[0] == x || q->args[0] == y || q->args[0] == d) {
            return;
        }
    }
    // OP's inputs were already replaced by their best copies, so they are compared as copies and
    // not as the same slots.
    if (!args_are_copies(*a, x) || !args_are_copies(*b, y)) {
        return;
    }
    const OptValueInfo *ta = arg_info(*a), *tb = arg_info(*b);
    if (c == TCG_COND_LTU || c == TCG_COND_GEU || c == TCG_COND_LT || c == TCG_COND_GE) {
        if (TCGOP_TYPE(op) != TCG_TYPE_I64) {
            return;
        }
        const uint64_t high = 0xffffffff80000000ull;
        if (c == TCG_COND_LTU || c == TCG_COND_GEU) {
            // Both inputs below 2^32 put the 64-bit difference strictly between -2^32 and 2^32, so
            // its sign is right: 1 - 2 gives -1, negative, and 1 is indeed below 2.
            if ((ta->z_mask | tb->z_mask) > 0xffffffffull) {
                return;
            }
        } else if ((ta->s_mask & high) != high || (tb->s_mask & high) != high) {
            return;
        }
    }
    // The difference may have been moved on since; its best copy is read, as for ordinary inputs.
    TCGValue *dt = arg_temp(d);
    *a = ts_is_copy(dt) ? temp_arg(find_better_copy(dt)) : d;
    *b = opt_const_arg(ctx, ctx->type, 0);
    *cond = nc;
}

bool fold_brcond(OptContext *ctx, TCGOpRecord *op)
{
    // Each of these three steps matches a pattern in the ops before OP and leaves the comparison
    // alone if it does not fit. Constant folding comes last so that it judges the final
    // comparison.
    use_setcond_compare(op, &op->args[0], &op->args[1], &op->args[2]);
    use_extract_test(ctx, op, &op->args[0], &op->args[1], &op->args[2]);
    use_sub_result(ctx, op, &op->args[0], &op->args[1], &op->args[2]);
    int i = do_constant_folding_cond1(ctx, op, nullptr, &op->args[0], &op->args[1], &op->args[2]);
    if (i == 0) {
        // The branch is not taken under these conditions, so control simply runs on and the block
        // does not end.
        tcg_op_remove(ctx->tcg, op);
        return true;
    }
    if (i > 0) {
        // The branch is certain, so it becomes a jump to the label in args[3], and the extended
        // block ends. A branch that stays open ends just the basic block, because knowledge holds
        // on the path that falls through.
        op->opc = INDEX_op_br;
        op->args[0] = op->args[3];
        finish_ebb(ctx);
    } else {
        finish_bb(ctx);
    }
    return true;
}

// Uses the largest value the first input can have, its z_mask, against a constant. Returns 1 when
// OP is finished and its output recorded, -1 when OP has become another op whose output the caller
// still has to record, and 0 when nothing was changed.
int fold_setcond_zmask(OptContext *ctx, TCGOpRecord *op, bool neg)
{
    if (!arg_is_const(op->args[2])) {
        return 0;
    }
    uint64_t a_zmask = arg_info(op->args[1])->z_mask;
    uint64_t b_val = arg_const_val(op->args[2]);
    TCGCondition cond = (TCGCondition)op->args[3];
    if (ctx->type == TCG_TYPE_I32) {
        a_zmask = (uint32_t)a_zmask;
        b_val = (uint32_t)b_val;
    }
    // The first input is below the constant whatever its unknown bits are, as for a byte compared
    // with 0x100. Then NE, LTU and LEU are true and EQ, GTU and GEU false; inv holds that outcome.
    // Signed conditions are left alone.
    if (a_zmask < b_val) {
        bool inv = false;
        switch (cond) {
        case TCG_COND_NE: case TCG_COND_LEU: case TCG_COND_LTU:
            inv = true;
            [[fallthrough]];
        case TCG_COND_GTU: case TCG_COND_GEU: case TCG_COND_EQ:
            tcg_opt_gen_movi(ctx, op, op->args[0], neg ? -(uint64_t)inv : (uint64_t)inv);
            return 1;
        default:
            break;
        }
    }
    // The input is 0 or 1, so the comparison is the input itself or its inverse. Plain forms give
    // a or a ^ 1. Negated forms give -a or a - 1, where a = 0 yields -1 and a = 1 yields 0.
    if (a_zmask <= 1) {
        bool convert = false, inv = false;
        switch (cond) {
        case TCG_COND_EQ: inv = true; [[fallthrough]];
        case TCG_COND_NE: convert = b_val == 0; break;
        case TCG_COND_LTU: case TCG_COND_TSTEQ: inv = true; [[fallthrough]];
        case TCG_COND_GEU: case TCG_COND_TSTNE: convert = b_val == 1; break;
        default: break;
        }
        if (convert) {
            if (!inv && !neg) {
                tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
                return 1;
            }
            if (!inv) {
                op->opc = INDEX_op_neg;
            } else if (neg) {
                op->opc = INDEX_op_add;
                op->args[2] = opt_const_arg(ctx, ctx->type, ~0ull);
            } else {
                op->opc = INDEX_op_xor;
                op->args[2] = opt_const_arg(ctx, ctx->type, 1);
            }
            return -1;
        }
    }
    return 0;
}

void fold_setcond_tst_pow2(OptContext *ctx, TCGOpRecord *op, bool neg)
{
    TCGCondition cond = (TCGCondition)op->args[3];
    if (!tcg_cond_is_test(cond) || !arg_is_const(op->args[2])) {
        return;
    }
    uint64_t val = arg_const_val(op->args[2]);
    if (ctx->type == TCG_TYPE_I32) {
        val = (uint32_t)val;
    }
    // Goes on for a constant with exactly one bit set; val & (val - 1) clears the lowest one and
    // leaves something if there are more.
    if (val == 0 || (val & (val - 1))) {
        return;
    }
    int sh = __builtin_ctzll(val);
    TCGThreadContext *s = ctx->tcg;
    uint64_t ret = op->args[0], src1 = op->args[1];
    // Computes the tested bit as 0 or 1. Bit 0 needs a mask alone, bit 31 of an I64 value is a
    // one-bit extract, and other bits are shifted down first. A test with 0x10 becomes ret = (x >>
    // 4) & 1.
    if (sh == 0) {
        op->opc = INDEX_op_and;
        op->args[1] = src1;
        op->args[2] = opt_const_arg(ctx, ctx->type, 1);
    } else if (sh == 31 && ctx->type == TCG_TYPE_I64) {
        op->opc = INDEX_op_extract;
        op->args[1] = src1;
        op->args[2] = 31;
        op->args[3] = 1;
    } else {
        TCGOpRecord *op2 = tcg_op_insert_before(s, op, INDEX_op_shr, ctx->type, 3);
        op2->args[0] = ret;
        op2->args[1] = src1;
        op2->args[2] = opt_const_arg(ctx, ctx->type, sh);
        op->opc = INDEX_op_and;
        op->args[1] = ret;
        op->args[2] = opt_const_arg(ctx, ctx->type, 1);
    }
    // The bit has the wrong sense for TSTEQ: XOR with 1 inverts it, and adding -1 gives the
    // negated form, 1 to 0 and 0 to -1. For a negated TSTNE a negation follows. The walk in
    // tcg_optimize does not visit these added ops, so the caller records what is known of the
    // final value.
    if (cond == TCG_COND_TSTEQ) {
        TCGOpRecord *op2 = tcg_op_insert_after(s, op, neg ? INDEX_op_add : INDEX_op_xor,
                                               ctx->type, 3);
        op2->args[0] = ret;
        op2->args[1] = ret;
        op2->args[2] = opt_const_arg(ctx, ctx->type, neg ? ~0ull : 1);
    } else if (neg) {
        TCGOpRecord *op2 = tcg_op_insert_after(s, op, INDEX_op_neg, ctx->type, 2);
        op2->args[0] = ret;
        op2->args[1] = ret;
    }
}

bool fold_setcond(OptContext *ctx, TCGOpRecord *op)
{
    int i = do_constant_folding_cond1(ctx, op, &op->args[0], &op->args[1], &op->args[2],
                                      &op->args[3]);
    if (i >= 0) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], (uint64_t)i);
    }
    i = fold_setcond_zmask(ctx, op, false);
    if (i > 0) {
        return true;
    }
    if (i == 0) {
        fold_setcond_tst_pow2(ctx, op, false);
    }
    // By now OP may be another op or the middle of a short sequence, but the final output is 0 or
    // 1 in each case. With z 1 and o 0 this call records masks and cannot replace OP.
    return fold_masks_zs(ctx, op, 1, 0);
}

bool fold_negsetcond(OptContext *ctx, TCGOpRecord *op)
{
    int i = do_constant_folding_cond1(ctx, op, &op->args[0], &op->args[1], &op->args[2],
                                      &op->args[3]);
    if (i >= 0) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], -(uint64_t)i);
    }
    i = fold_setcond_zmask(ctx, op, true);
    if (i > 0) {
        return true;
    }
    if (i == 0) {
        fold_setcond_tst_pow2(ctx, op, true);
    }
    // The result is 0 or -1, so the bits are all equal, which the full sign mask says.
    return fold_masks_zs(ctx, op, ~0ull, ~0ull);
}

// Arguments 1 and 2 are compared under the condition in 5, and 3 or 4 is the value for true or
// false. Two constant values of 0 and 1 or 0 and -1 make it a setcond or negsetcond.
bool fold_movcond(OptContext *ctx, TCGOpRecord *op)
{
    if (args_are_copies(op->args[3], op->args[4])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[3]);
    }
    // A constant goes to the true side, or, on a tie, the output's own slot to the false side.
    // Exchanging the values keeps the meaning as long as the condition is inverted.
    if (swap_commutative(&op->args[0], &op->args[4], &op->args[3])) {
        op->args[5] = tcg_invert_cond((TCGCondition)op->args[5]);
    }
    use_setcond_compare(op, &op->args[1], &op->args[2], &op->args[5]);
    int i = do_constant_folding_cond1(ctx, op, nullptr, &op->args[1], &op->args[2], &op->args[5]);
    if (i >= 0) {
        // An outcome of 1 picks args[3] and 0 picks args[4].
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[4 - i]);
    }
    OptValueInfo *tt = arg_info(op->args[3]), *ft = arg_info(op->args[4]);
    // The result is one of the two values, so a bit may be one if it may be in either, and is
    // known to be one if it is in both.
    uint64_t z = tt->z_mask | ft->z_mask, o = tt->o_mask & ft->o_mask, s = tt->s_mask & ft->s_mask;
    if (ti_is_const(tt) && ti_is_const(ft)) {
        uint64_t tv = ti_const_val(tt), fv = ti_const_val(ft);
        TCGCondition cond = (TCGCondition)op->args[5];
        if (ctx->type == TCG_TYPE_I32) {
            tv = (uint64_t)(int64_t)(int32_t)tv;
            fv = (uint64_t)(int64_t)(int32_t)fv;
        }
        TCGOpcode nopc = NB_OPS;
        // A choice of 1 or 0 is the condition itself. With 0 for true and 1 for false under LT,
        // the condition is inverted and the op becomes a setcond with GE.
        if (tv == 1 && fv == 0) {
            nopc = INDEX_op_setcond;
        } else if (fv == 1 && tv == 0) {
            nopc = INDEX_op_setcond;
            cond = tcg_invert_cond(cond);
        } else if (tv == ~0ull && fv == 0) {
            nopc = INDEX_op_negsetcond;
        } else if (fv == ~0ull && tv == 0) {
            nopc = INDEX_op_negsetcond;
            cond = tcg_invert_cond(cond);
        }
        if (nopc != NB_OPS) {
            op->opc = nopc;
            // The comparison's inputs keep their places; the condition moves from argument 5 to
            // argument 3, where setcond expects it.
            op->args[3] = cond;
            if (nopc == INDEX_op_setcond) {
                return fold_setcond(ctx, op);
            }
            return fold_negsetcond(ctx, op);
        }
    }
    return fold_masks_zosa_int(ctx, op, z, o, s, ~0ull);
}

bool fold_cmp_vec(OptContext *ctx, TCGOpRecord *op)
{
    if (swap_commutative(nullptr, &op->args[1], &op->args[2])) {
        // Exchanging the two inputs turns the order round, so LT becomes GT. This is not the
        // inverse, which is used where the selected values are exchanged.
        op->args[3] = tcg_swap_cond((TCGCondition)op->args[3]);
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_cmpsel_vec(OptContext *ctx, TCGOpRecord *op)
{
    if (args_are_copies(op->args[3], op->args[4])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[3]);
    }
    if (swap_commutative(nullptr, &op->args[1], &op->args[2])) {
        op->args[5] = tcg_swap_cond((TCGCondition)op->args[5]);
    }
    // Exchanges the selected values, with the inverse condition, as in fold_movcond.
    if (swap_commutative(&op->args[0], &op->args[4], &op->args[3])) {
        op->args[5] = tcg_invert_cond((TCGCondition)op->args[5]);
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_bitsel_vec(OptContext *ctx, TCGOpRecord *op)
{
    // The op computes (sel & t) | (~sel & f) with sel, t and f in arguments 1 to 3. Constant t or
    // f of all zeros or all ones remove one half of it.
    bool have_not = tcg_op_supported(INDEX_op_not_vec, ctx->type, 0);
    if (args_are_copies(op->args[2], op->args[3])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[2]);
    }
    if (arg_is_const(op->args[2])) {
        uint64_t tv = arg_const_val(op->args[2]);
        if (arg_is_const(op->args[3])) {
            uint64_t fv = arg_const_val(op->args[3]);
            if (tv == ~0ull && fv == 0) {
                return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
            }
            if (tv == 0 && fv == ~0ull) {
                if (have_not) {
                    op->opc = INDEX_op_not_vec;
                    return fold_not(ctx, op);
                }
                // Without a vector NOT the inversion is written as an XOR with the all-ones value
                // that is already in args[3].
                op->opc = INDEX_op_xor_vec;
                op->args[2] = op->args[3];
                return fold_xor(ctx, op);
            }
        }
        if (tv == ~0ull) {
            // t is all ones: the result is sel | f.
            op->opc = INDEX_op_or_vec;
            op->args[2] = op->args[3];
            return fold_or(ctx, op);
        }
        if (tv == 0) {
            // t is zero: the result is f & ~sel. The selector has to be moved to argument 2 before
            // argument 1 is overwritten with f.
            op->opc = INDEX_op_andc_vec;
            op->args[2] = op->args[1];
            op->args[1] = op->args[3];
            return fold_andc(ctx, op);
        }
    }
    if (arg_is_const(op->args[3])) {
        uint64_t fv = arg_const_val(op->args[3]);
        if (fv == 0) {
            // f is zero: the result is sel & t, and both are already in place.
            op->opc = INDEX_op_and_vec;
            return fold_and(ctx, op);
        }
        if (fv == ~0ull && have_not) {
            // orc out, t, sel
            uint64_t sel = op->args[1], t = op->args[2];
            op->opc = INDEX_op_orc_vec;
            op->args[1] = t;
            op->args[2] = sel;
            return fold_orc(ctx, op);
        }
    }
    finish_folding(ctx, op);
    return false;
}

// ---------------------------------------------------------------------------
// Carry chains

bool fold_addco(OptContext *ctx, TCGOpRecord *op);
bool fold_subbo(OptContext *ctx, TCGOpRecord *op);

// Puts "d = d + c" right after prev, where d is what prev writes.
void append_add_const(OptContext *ctx, TCGOpRecord *prev, uint64_t c)
{
    // The added op is not visited by the walk. PREV's output was left unknown when it was folded,
    // and that still describes the sum.
    TCGOpRecord *a = tcg_op_insert_after(ctx->tcg, prev, INDEX_op_add, ctx->type, 3);
    a->args[0] = prev->args[0];
    a->args[1] = prev->args[0];
    a->args[2] = opt_const_arg(ctx, ctx->type, c);
}

// Splits op, whose incoming carry or borrow is known to be set, in two:
// "d = a opc b" inserted before it and folded by fold, then op itself
// becoming "d = d + c".
void split_known_carry(OptContext *ctx, TCGOpRecord *op, TCGOpcode opc,
                       bool (*fold)(OptContext *, TCGOpRecord *), uint64_t c)
{
    TCGOpRecord *a = tcg_op_insert_before(ctx->tcg, op, opc, ctx->type, 3);
    a->args[0] = op->args[0];
    a->args[1] = op->args[1];
    a->args[2] = op->args[2];
    // Folding the first half records what is known of d, which the caller relies on when it folds
    // OP as an ordinary addition.
    fold(ctx, a);
    op->opc = INDEX_op_add;
    op->args[1] = op->args[0];
    op->args[2] = opt_const_arg(ctx, ctx->type, c);
}

// Takes the carry output away from the op directly before OP, once OP no longer needs it. The
// carry producer must be that neighbour; the folds depend on a chain being unbroken. Its own
// incoming carry stays: addcio becomes addci.
void squash_prev_carryout(OptContext *ctx, TCGOpRecord *op)
{
    TCGOpRecord *prev = op->prev;
    assert(prev);
    // The neighbour's type may differ from OP's, and the folds below work by the context's type.
    TCGType saved = ctx->type;
    ctx->type = TCGOP_TYPE(prev);
    switch (prev->opc) {
    case INDEX_op_addc1o:
        prev->opc = INDEX_op_add;
        if (arg_is_const(prev->args[2])) {
            // addc1o adds both inputs and 1, so with the constant 5 it becomes a plain addition of
            // 6. Without a constant the 1 is added by a further op.
            prev->args[2] = opt_const_arg(ctx, ctx->type, arg_const_val(prev->args[2]) + 1);
            fold_add(ctx, prev);
        } else {
            append_add_const(ctx, prev, 1);
        }
        break;
    case INDEX_op_addcio:
        prev->opc = INDEX_op_addci;
        break;
    case INDEX_op_addco:
        prev->opc = INDEX_op_add;
        fold_add(ctx, prev);
        break;
    default:
        assert(!"squash_prev_carryout");
    }
    ctx->type = saved;
}

// The counterpart of squash_prev_carryout for borrows. It relies in the same way on the borrow's
// producer being the op directly before OP.
void squash_prev_borrowout(OptContext *ctx, TCGOpRecord *op)
{
    TCGOpRecord *prev = op->prev;
    assert(prev);
    TCGType saved = ctx->type;
    ctx->type = TCGOP_TYPE(prev);
    switch (prev->opc) {
    case INDEX_op_subb1o:
        if (arg_is_const(prev->args[2])) {
            prev->opc = INDEX_op_add;
            // a - b - 1 equals a + ~b. For b = 5, ~b is -6, and a + -6 is what is wanted. Without
            // a constant the op becomes a subtraction followed by an addition of -1.
            prev->args[2] = opt_const_arg(ctx, ctx->type, ~arg_const_val(prev->args[2]));
            fold_add(ctx, prev);
        } else {
            prev->opc = INDEX_op_sub;
            append_add_const(ctx, prev, ~0ull);
        }
        break;
    case INDEX_op_subbio:
        prev->opc = INDEX_op_subbi;
        break;
    case INDEX_op_subbo:
        prev->opc = INDEX_op_sub;
        fold_sub(ctx, prev);
        break;
    default:
        assert(!"squash_prev_borrowout");
    }
    ctx->type = saved;
}

bool fold_addco(OptContext *ctx, TCGOpRecord *op)
{
    swap_commutative(&op->args[0], &op->args[1], &op->args[2]);
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    if (ti_is_const(t2)) {
        uint64_t v2 = ti_const_val(t2);
        if (ti_is_const(t1)) {
            uint64_t v1 = ti_const_val(t1);
            // A wrapped sum is smaller than either input. This holds for I32 too: sign-extended
            // inputs carry out of bit 63 exactly when their low halves carry out of bit 31.
            ctx->carry_state = v1 + v2 < v1;
        } else {
            ctx->carry_state = v2 == 0 ? 0 : -1;
        }
    } else {
        uint64_t z1 = t1->z_mask, z2 = t2->z_mask;
        // The z_masks are the largest values the inputs can have. If even their sum does not wrap,
        // as with 0xff + 0xff, there is no carry; otherwise it is unknown.
        ctx->carry_state = z1 + z2 < z1 ? -1 : 0;
    }
    finish_folding(ctx, op);
    return false;
}

// Adds the incoming carry. If the carry is known, the producer loses its carry output and OP
// becomes an ordinary addition, with a known 1 put into the constant or added by a separate op.
bool fold_addci(OptContext *ctx, TCGOpRecord *op)
{
    swap_commutative(&op->args[0], &op->args[1], &op->args[2]);
    if (ctx->carry_state < 0) {
        finish_folding(ctx, op);
        return false;
    }
    squash_prev_carryout(ctx, op);
    op->opc = INDEX_op_add;
    if (ctx->carry_state > 0) {
        if (arg_is_const(op->args[2])) {
            op->args[2] = opt_const_arg(ctx, ctx->type, arg_const_val(op->args[2]) + 1);
        } else {
            split_known_carry(ctx, op, INDEX_op_add, fold_add, 1);
        }
    }
    // OP produces no carry, so the chain ends here and nothing may be assumed of a later one.
    ctx->carry_state = -1;
    return fold_add(ctx, op);
}

bool fold_addcio(OptContext *ctx, TCGOpRecord *op)
{
    swap_commutative(&op->args[0], &op->args[1], &op->args[2]);
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    uint64_t max = ctx->type == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
    uint64_t z1 = t1->z_mask, z2 = t2->z_mask;
    // The largest sum possible, counting the incoming carry unless it is known to be clear. It is
    // formed in 128 bits so that a carry out of bit 63 can be seen; without one the outgoing carry
    // is known to be clear.
    unsigned __int128 sum = (unsigned __int128)z1 + z2 + (ctx->carry_state != 0);
    bool v = (sum >> 64) != 0;
    if (ctx->carry_state < 0) {
        ctx->carry_state = v ? -1 : 0;
        finish_folding(ctx, op);
        return false;
    }
    squash_prev_carryout(ctx, op);
    if (ctx->carry_state == 0) {
        op->opc = INDEX_op_addco;
        return fold_addco(ctx, op);
    }
    int k = v ? -1 : 0;
    if (ti_is_const(t2)) {
        uint64_t c = ti_const_val(t2) & max;
        // The known incoming 1 goes into the constant, unless that would wrap it to 0 and lose a
        // carry. Adding the largest constant and 1 gives x again with a carry whatever x is, so
        // the op keeps its form and the carry is marked as set.
        if (c < max) {
            op->args[2] = opt_const_arg(ctx, ctx->type, c + 1);
            op->opc = INDEX_op_addco;
            return fold_addco(ctx, op);
        }
        k = 1;
    }
    // Reached with a constant here when both inputs are constants, since the swap above puts a
    // single one second.
    if (ti_is_const(t1)) {
        uint64_t c = ti_const_val(t1) & max;
        if (c < max) {
            op->args[1] = opt_const_arg(ctx, ctx->type, c + 1);
            op->opc = INDEX_op_addco;
            return fold_addco(ctx, op);
        }
        k = 1;
    }
    op->opc = INDEX_op_addc1o;
    ctx->carry_state = k;
    finish_folding(ctx, op);
    return false;
}

bool fold_subbo(OptContext *ctx, TCGOpRecord *op)
{
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    uint64_t max = ctx->type == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
    // Subtracting 0 cannot borrow. With two constants the borrow is the unsigned comparison within
    // the op's width, so I32 values are cut to 32 bits first.
    if (ti_is_const_val(t2, 0)) {
        ctx->carry_state = 0;
    } else if (ti_is_const(t2) && ti_is_const(t1)) {
        uint64_t x = ti_const_val(t1) & max, c = ti_const_val(t2) & max;
        ctx->carry_state = x < c;
    } else {
        ctx->carry_state = -1;
    }
    finish_folding(ctx, op);
    return false;
}

bool fold_subbi(OptContext *ctx, TCGOpRecord *op)
{
    if (ctx->carry_state < 0) {
        finish_folding(ctx, op);
        return false;
    }
    int borrow = ctx->carry_state;
    // The borrow ends with OP, which makes none of its own; the value was saved because the
    // rewrite below still needs it.
    ctx->carry_state = -1;
    squash_prev_borrowout(ctx, op);
    if (borrow == 0) {
        op->opc = INDEX_op_sub;
        return fold_sub(ctx, op);
    }
    if (arg_is_const(op->args[2])) {
        op->opc = INDEX_op_add;
        // With the borrow set, x - c - 1 is x + ~c, so one addition is enough. For c = 5 that is x
        // + -6.
        op->args[2] = opt_const_arg(ctx, ctx->type, ~arg_const_val(op->args[2]));
    } else {
        split_known_carry(ctx, op, INDEX_op_sub, fold_sub, ~0ull);
    }
    return fold_add(ctx, op);
}

// Takes a borrow in and gives one out. With an unknown borrow the op stays and the outgoing one is
// unknown too; a clear one makes it a subbo; a set one is moved into a constant where that cannot
// wrap.
bool fold_subbio(OptContext *ctx, TCGOpRecord *op)
{
    if (ctx->carry_state < 0) {
        finish_folding(ctx, op);
        return false;
    }
    squash_prev_borrowout(ctx, op);
    if (ctx->carry_state == 0) {
        op->opc = INDEX_op_subbo;
        return fold_subbo(ctx, op);
    }
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    uint64_t max = ctx->type == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
    int k = -1;
    if (ti_is_const(t2)) {
        uint64_t c = ti_const_val(t2) & max;
        // x - c - 1 is x - (c + 1) as long as c + 1 does not wrap. With the largest c, the amount
        // is the full 2^width, which borrows whatever x is.
        if (c < max) {
            op->args[2] = opt_const_arg(ctx, ctx->type, c + 1);
            op->opc = INDEX_op_subbo;
            return fold_subbo(ctx, op);
        }
        k = 1;
    }
    if (ti_is_const(t1)) {
        uint64_t c = ti_const_val(t1) & max;
        // c - y - 1 is (c - 1) - y, with the same borrow, unless c is 0 and c - 1 would wrap.
        if (c != 0) {
            op->args[1] = opt_const_arg(ctx, ctx->type, c - 1);
            op->opc = INDEX_op_subbo;
            return fold_subbo(ctx, op);
        }
    }
    op->opc = INDEX_op_subb1o;
    ctx->carry_state = k;
    finish_folding(ctx, op);
    return false;
}

// ---------------------------------------------------------------------------
// Double-width multiply and bit fields

bool fold_multiply2(OptContext *ctx, TCGOpRecord *op)
{
    swap_commutative(&op->args[0], &op->args[2], &op->args[3]);
    uint64_t rl = op->args[0], rh = op->args[1], x = op->args[2], y = op->args[3];
    bool w32 = ctx->type == TCG_TYPE_I32;
    if (arg_is_const(y)) {
        uint64_t c = arg_const_val(y);
        uint64_t lo, hi;
        bool fold = false;
        if (arg_is_const(x)) {
            uint64_t d = arg_const_val(x);
            if (op->opc == INDEX_op_mulu2) {
                if (w32) {
                    uint64_t p = (uint64_t)(uint32_t)d * (uint32_t)c;
                    lo = (uint32_t)p;
                    hi = p >> 32;
                } else {
                    unsigned __int128 p = (unsigned __int128)d * c;
                    lo = (uint64_t)p;
                    hi = (uint64_t)(p >> 64);
                }
            } else if (op->opc == INDEX_op_muls2) {
                if (w32) {
                    int64_t p = (int64_t)(int32_t)d * (int32_t)c;
                    lo = (uint32_t)p;
                    hi = (uint64_t)p >> 32;
                } else {
                    __int128 p = (__int128)(int64_t)d * (int64_t)c;
                    lo = (uint64_t)p;
                    hi = (uint64_t)((unsigned __int128)p >> 64);
                }
            } else {
                assert(!"fold_multiply2");
                return false;
            }
            fold = true;
        } else if (c == 0) {
            lo = hi = 0;
            // An empty move whose arguments are filled in by the call below.
            TCGOpRecord *m = tcg_op_insert_before(ctx->tcg, op, INDEX_op_mov, ctx->type, 2);
            tcg_opt_gen_movi(ctx, m, rl, 0);
            tcg_opt_gen_movi(ctx, op, rh, 0);
            return true;
        } else if (c == 1 || (w32 && (uint32_t)c == 1)) {
            TCGOpRecord *m = tcg_op_insert_before(ctx->tcg, op, INDEX_op_mov, ctx->type, 2);
            tcg_opt_gen_mov(ctx, m, rl, x);
            if (op->opc == INDEX_op_mulu2) {
                tcg_opt_gen_movi(ctx, op, rh, 0);
            } else {
                // The high half of a signed x * 1 is x's sign in each bit. It is taken from the
                // low result and not from x, because the move before it may have overwritten x's
                // slot.
                op->opc = INDEX_op_sar;
                op->args[0] = rh;
                op->args[1] = rl;
                op->args[2] = opt_const_arg(ctx, ctx->type, w32 ? 31 : 63);
                reset_temp(ctx, rh);
            }
            return true;
        }
        if (fold) {
            TCGOpRecord *m = tcg_op_insert_before(ctx->tcg, op, INDEX_op_mov, ctx->type, 2);
            tcg_opt_gen_movi(ctx, m, rh, hi);
            tcg_opt_gen_movi(ctx, op, rl, lo);
            return true;
        }
    }
    reset_temp(ctx, rl);
    reset_temp(ctx, rh);
    return false;
}

bool fold_and(OptContext *ctx, TCGOpRecord *op);

// Puts the low len bits of args[2] into args[1] at pos. Constant fields become AND and OR, a zero
// base leaves the field alone to be shifted into place, and the rest is built from what the host
// supports.
bool fold_deposit(OptContext *ctx, TCGOpRecord *op)
{
    OptValueInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    int pos = (int)op->args[3], len = (int)op->args[4];
    int width = ctx->type == TCG_TYPE_I32 ? 32 : 64;
    assert(pos >= 0 && len > 0 && len <= 64 - pos &&
           "start >= 0 && length > 0 && length <= 64 - start");
    uint64_t m = len == 64 ? ~0ull : (1ull << len) - 1;
    uint64_t f = m << pos;
    uint64_t ret = op->args[0];
    TCGThreadContext *s = ctx->tcg;

    if (ti_is_const(t1) && ti_is_const(t2)) {
        return tcg_opt_gen_movi(ctx, op, ret,
                                deposit64(ti_const_val(t1), pos, len, ti_const_val(t2)));
    }
    // The low len bits of the value are known zeros, so the deposit clears the field.
    if ((t2->z_mask & m) == 0) {
        op->opc = INDEX_op_and;
        op->args[2] = opt_const_arg(ctx, ctx->type, ~f);
        return fold_and(ctx, op);
    }
    // The low len bits are known ones, so the deposit sets the field.
    if ((t2->o_mask & m) == m) {
        op->opc = INDEX_op_or;
        op->args[2] = opt_const_arg(ctx, ctx->type, f);
        return fold_or(ctx, op);
    }
    // No bits of the value deposited into outside the field: the result is
    // the field's value alone, as for a deposit into 0.
    bool into_zero = ti_is_const_val(t1, 0) || (tcg_opt_deposit_zero && (t1->z_mask & ~f) == 0);
    // An 8- or 16-bit field at the bottom stays a deposit unless the base is zero; only its masks
    // are recorded.
    if (pos == 0 && (len == 8 || len == 16)) {
        if (into_zero) {
            op->opc = INDEX_op_and;
            op->args[1] = op->args[2];
            op->args[2] = opt_const_arg(ctx, ctx->type, m);
            return fold_and(ctx, op);
        }
        uint64_t z = deposit64(t1->z_mask, pos, len, t2->z_mask);
        uint64_t o = deposit64(t1->o_mask, pos, len, t2->o_mask);
        return fold_masks_zosa_int(ctx, op, z, o, t1->s_mask & ~m, ~0ull);
    }
    if (ti_is_const(t2)) {
        // A known field value takes an AND that clears the field and an OR that sets it: 0x12 at
        // position 8, length 8, gives (x & ~0xff00) | 0x1200. The AND is folded at once, since
        // fold_or reads what is known of ret.
        TCGOpRecord *a = tcg_op_insert_before(s, op, INDEX_op_and, ctx->type, 3);
        a->args[0] = ret;
        a->args[1] = op->args[1];
        a->args[2] = opt_const_arg(ctx, ctx->type, ~f);
        fold_and(ctx, a);
        op->opc = INDEX_op_or;
        op->args[1] = ret;
        op->args[2] = opt_const_arg(ctx, ctx->type, (ti_const_val(t2) & m) << pos);
        return fold_or(ctx, op);
    }

    // Worked out before ops are inserted, because folding those changes the knowledge of ret,
    // which may be the same slot as either input.
    uint64_t z = deposit64(t1->z_mask, pos, len, t2->z_mask);
    uint64_t o = deposit64(t1->o_mask, pos, len, t2->o_mask);
    // Below the top of the word, the base's sign copies above the field survive. A field that
    // reaches the top supplies the sign itself, so the value's sign copies count, moved up by pos.
    uint64_t smask = pos + len < width ? t1->s_mask & ~((1ull << (pos + len)) - 1)
                                       : t2->s_mask << pos;
    uint64_t in2 = op->args[2];

    if (into_zero) {
        if (pos == 0) {
            op->opc = INDEX_op_and;
            op->args[1] = in2;
            op->args[2] = opt_const_arg(ctx, ctx->type, m);
            return fold_and(ctx, op);
        }
        uint64_t wmask = width == 32 ? 0xffffffffull : ~0ull;
        // The value has no ones beyond the field, or they fall off the top of the word, so a shift
        // alone places it. A byte with z_mask 0xff going to position 8 is such a case.
        if ((((t2->z_mask & ~m) << pos) & wmask) == 0) {
            op->opc = INDEX_op_shl;
            op->args[1] = in2;
            op->args[2] = opt_const_arg(ctx, ctx->type, pos);
        } else {
            if (len == 8 || len == 16 || (len == 32 && ctx->type == TCG_TYPE_I64)) {
                // Cuts the value to the field's length first; for these lengths an extract does
                // it.
                TCGOpRecord *e = tcg_op_insert_before(s, op, INDEX_op_extract, ctx->type, 4);
                e->args[0] = ret;
                e->args[1] = in2;
                e->args[2] = 0;
                e->args[3] = len;
                op->opc = INDEX_op_shl;
                op->args[1] = ret;
                op->args[2] = opt_const_arg(ctx, ctx->type, pos);
            } else if (tcg_op_imm_match(INDEX_op_and, ctx->type, (int64_t)m)) {
                TCGOpRecord *e = tcg_op_insert_before(s, op, INDEX_op_and, ctx->type, 3);
                e->args[0] = ret;
                e->args[1] = in2;
                e->args[2] = opt_const_arg(ctx, ctx->type, m);
                op->opc = INDEX_op_shl;
                op->args[1] = ret;
                op->args[2] = opt_const_arg(ctx, ctx->type, pos);
            } else {
                // The mask does not fit the host's AND, so two shifts cut the value. For len 5 at
                // pos 3 in 64 bits, a left shift by 59 drops the upper bits and a right shift by
                // 56 brings the field down to bits 3 to 7.
                TCGOpRecord *e = tcg_op_insert_before(s, op, INDEX_op_shl, ctx->type, 3);
                e->args[0] = ret;
                e->args[1] = in2;
                e->args[2] = opt_const_arg(ctx, ctx->type, width - len);
                op->opc = INDEX_op_shr;
                op->args[1] = ret;
                op->args[2] = opt_const_arg(ctx, ctx->type, width - len - pos);
            }
        }
        return fold_masks_zosa_int(ctx, op, z, o, smask, ~0ull);
    }

    if (tcg_op_supported(INDEX_op_extract2, ctx->type, 0)) {
        if (pos == 0 && tcg_op_supported(INDEX_op_rotl, ctx->type, 0)) {
            // Joins the base's bits above the field with the value's low len bits on top of them,
            // then rotates left by len. The field thus arrives at the bottom and the base's bits
            // return to their places.
            TCGOpRecord *e = tcg_op_insert_before(s, op, INDEX_op_extract2, ctx->type, 4);
            e->args[0] = ret;
            e->args[1] = op->args[1];
            e->args[2] = in2;
            e->args[3] = len;
            op->opc = INDEX_op_rotl;
            op->args[1] = ret;
            op->args[2] = opt_const_arg(ctx, ctx->type, len);
            return fold_masks_zosa_int(ctx, op, z, o, smask, ~0ull);
        }
        if (pos + len == width) {
            uint64_t t = ret;
            // The shift below writes t before the value is read, so if ret and the value share a
            // slot a temporary has to take the shifted base.
            if (arg_temp(ret) == arg_temp(in2)) {
                t = temp_arg(tcg_temp_new_internal(ctx->type, KIND_EBB));
            }
            TCGOpRecord *e = tcg_op_insert_before(s, op, INDEX_op_shl, ctx->type, 3);
            e->args[0] = t;
            e->args[1] = op->args[1];
            e->args[2] = opt_const_arg(ctx, ctx->type, len);
            // The base was moved up by len, so taking the pair down by len puts its low bits back
            // in place and fills the top len bits from the value.
            op->opc = INDEX_op_extract2;
            op->args[1] = t;
            op->args[2] = in2;
            op->args[3] = len;
            return fold_masks_zosa_int(ctx, op, z, o, smask, ~0ull);
        }
    }

    // The general form: t = (value & m) << pos, then ret = (base & ~f) | t. t is a separate slot
    // and is finished before ret is written, as ret may be the slot of the value.
    TCGValue *tv = tcg_temp_new_internal(ctx->type, KIND_EBB);
    init_ts_info(ctx, tv);
    uint64_t t = temp_arg(tv);
    TCGOpRecord *a1 = tcg_op_insert_before(s, op, INDEX_op_and, ctx->type, 3);
    a1->args[0] = t;
    a1->args[1] = in2;
    a1->args[2] = opt_const_arg(ctx, ctx->type, m);
    fold_and(ctx, a1);
    TCGOpRecord *sh = tcg_op_insert_before(s, op, INDEX_op_shl, ctx->type, 3);
    sh->args[0] = t;
    sh->args[1] = t;
    sh->args[2] = opt_const_arg(ctx, ctx->type, pos);
    // The shift is not visited: forget what the and recorded about t.
    reset_ts(ctx, tv);
    TCGOpRecord *a2 = tcg_op_insert_before(s, op, INDEX_op_and, ctx->type, 3);
    a2->args[0] = ret;
    a2->args[1] = op->args[1];
    a2->args[2] = opt_const_arg(ctx, ctx->type, ~f);
    fold_and(ctx, a2);
    op->opc = INDEX_op_or;
    op->args[1] = ret;
    op->args[2] = t;
    return fold_masks_zosa_int(ctx, op, z, o, smask, ~0ull);
}

// Takes one word out of the pair high:low, starting pos bits up: (low >> pos) | (high << (width -
// pos)). pos must lie strictly between 0 and the width, as a shift by the full width is undefined.
bool fold_extract2(OptContext *ctx, TCGOpRecord *op)
{
    OptValueInfo *tl = arg_info(op->args[1]), *th = arg_info(op->args[2]);
    unsigned pos = (unsigned)op->args[3];
    bool w32 = ctx->type == TCG_TYPE_I32;
    unsigned width = w32 ? 32 : 64;
    uint64_t zl, zh, ol, oh;
    if (w32) {
        zl = (uint32_t)tl->z_mask >> pos;
        ol = (uint32_t)tl->o_mask >> pos;
        zh = (uint64_t)(int64_t)(int32_t)((uint32_t)th->z_mask << (width - pos));
        oh = (uint64_t)(int64_t)(int32_t)((uint32_t)th->o_mask << (width - pos));
    } else {
        zl = tl->z_mask >> pos;
        ol = tl->o_mask >> pos;
        zh = th->z_mask << (width - pos);
        oh = th->o_mask << (width - pos);
    }
    uint64_t z = zl | zh, o = ol | oh;
    if (z == o) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], o);
    }
    // The high word adds no ones, so a right shift of the low word is enough; in the opposite case
    // below, a left shift of the high word.
    if (zh == 0) {
        op->opc = INDEX_op_shr;
        op->args[2] = opt_const_arg(ctx, ctx->type, pos);
    } else if (zl == 0) {
        op->opc = INDEX_op_shl;
        op->args[1] = op->args[2];
        op->args[2] = opt_const_arg(ctx, ctx->type, width - pos);
    } else if (!tcg_op_supported(INDEX_op_extract2, ctx->type, 0)) {
        // The host has no such op, so it is built from two shifts and an OR. The low word is
        // shifted into a temporary first, because the second shift writes the output, which may be
        // the low word's slot.
        TCGValue *tv = tcg_temp_new_internal(ctx->type, KIND_EBB);
        init_ts_info(ctx, tv);
        TCGOpRecord *a = tcg_op_insert_before(ctx->tcg, op, INDEX_op_shr, ctx->type, 3);
        a->args[0] = temp_arg(tv);
        a->args[1] = op->args[1];
        a->args[2] = opt_const_arg(ctx, ctx->type, pos);
        TCGOpRecord *b = tcg_op_insert_before(ctx->tcg, op, INDEX_op_shl, ctx->type, 3);
        b->args[0] = op->args[0];
        b->args[1] = op->args[2];
        b->args[2] = opt_const_arg(ctx, ctx->type, width - pos);
        op->opc = INDEX_op_or;
        op->args[1] = op->args[0];
        op->args[2] = temp_arg(tv);
    }
    return fold_masks_zosa_int(ctx, op, z, o, 0, ~0ull);
}

// Stores into the instruction scratch that no op reads: one walk from the
// end, with the scratch dead wherever the translation is left or a new
// instruction starts. A read of it, a helper call (it may read any of the
// state), a branch (its target is not followed) or any other op with side
// effects but the guest memory accesses and the host-unit arithmetic (whose
// helper takes its operands as copies) makes it live; a store into it while
// it is dead goes.
void drop_dead_scratch_stores(TCGThreadContext *s)
{
    TCGValue *env = tcgv_ptr_temp(tcg_env);
    bool live = false;
    for (TCGOpRecord *op = s->ops_tail, *prev; op; op = prev) {
        // Taken before OP may be removed.
        prev = op->prev;
        TCGOpcode opc = (TCGOpcode)op->opc;
        int size;
        switch (opc) {
        case INDEX_op_insn_start: case INDEX_op_exit_tb: case INDEX_op_goto_tb:
        case INDEX_op_goto_tb_pc: case INDEX_op_goto_tb_exit:
        case INDEX_op_goto_ptr:
            live = false;
            continue;
        case INDEX_op_st8: size = 1; break;
        case INDEX_op_st16: size = 2; break;
        case INDEX_op_st32: size = 4; break;
        case INDEX_op_st: case INDEX_op_st_vec: size = type_size(TCGOP_TYPE(op)); break;
        case INDEX_op_ld8u: case INDEX_op_ld8s: case INDEX_op_ld16u: case INDEX_op_ld16s:
        case INDEX_op_ld32u: case INDEX_op_ld32s: case INDEX_op_ld: case INDEX_op_ld_vec:
        case INDEX_op_dupm_vec:
            // Narrow loads are treated as 8 bytes long, which can keep a store too many but cannot
            // drop one that is read. A load through another base may read the scratch as well.
            if (arg_temp(op->args[1]) != env ||
                overlaps_insn_scratch(op->args[2], opc == INDEX_op_ld_vec || opc == INDEX_op_ld
                                                       ? type_size(TCGOP_TYPE(op))
                                                       : 8)) {
                live = true;
            }
            continue;
        case INDEX_op_call: case INDEX_op_br: case INDEX_op_brcond:
            live = true;
            continue;
        case INDEX_op_yavo_ld: case INDEX_op_yavo_st: case INDEX_op_yavo_ld2:
        case INDEX_op_yavo_st2: case INDEX_op_x86_fpstat_vec: case INDEX_op_mb:
            continue;
        default:
            if (tcg_op_defs[opc].flags & (OPF_SIDE_EFFECTS | OPF_COND_BRANCH | OPF_BLOCK_END)) {
                live = true;
            }
            continue;
        }
        // The store has to lie wholly in the scratch; one that also writes other state stays.
        if (!live && arg_temp(op->args[1]) == env && in_insn_scratch(op->args[2], size)) {
            tcg_op_remove(s, op);
        }
    }
}

// Vector stores into the CPU state that a later vector store of the same
// bytes overwrites before anything can read them: one walk from the end
// keeping the few ranges that are stored later with nothing in between
// that reads the state. A helper call, a branch, a label, a block exit or
// any other op with side effects may read any of it, so each of them
// forgets every range; so does a load from the state that overlaps one,
// or any load through another base. Only the host-unit arithmetic stays
// transparent: it reads MXCSR and writes its flags word, and its helper
// takes the operands as copies and delivers no exception. A guest access
// may fault (the fault reads every register) or reach code that reads
// them, but only from its slow path: a store overwritten past one or more
// of them waits (TCG_ST_VEC_WAITS), and the register allocator has those
// slow paths store it (tcg-vecwait.c.inc); with tcg_vec_store_wait off an
// access forgets every range. Instruction boundaries change nothing: the
// register is architectural there too, and the next guest access, where
// it could be seen, stores it or forgets the range first.
void drop_overwritten_vector_stores(TCGThreadContext *s)
{
    TCGValue *env = tcgv_ptr_temp(tcg_env);
    struct Range {
        intptr_t start, end;
        bool past_access;  // a guest access lies between
    };
    // When the table is full, further stores are not remembered. That loses a chance to drop an
    // earlier store and nothing else.
    constexpr int max_ranges = 4;
    Range later[max_ranges];
    int n = 0;
    for (TCGOpRecord *op = s->ops_tail, *prev; op; op = prev) {
        prev = op->prev;
        TCGOpcode opc = (TCGOpcode)op->opc;
        switch (opc) {
        case INDEX_op_insn_start: case INDEX_op_x86_fpstat_vec:
            continue;
        case INDEX_op_yavo_ld: case INDEX_op_yavo_st: case INDEX_op_yavo_ld2:
        case INDEX_op_yavo_st2:
            if (!tcg_vec_store_wait) {
                n = 0;
            }
            for (int i = 0; i < n; i++) {
                later[i].past_access = true;
            }
            continue;
        case INDEX_op_st_vec: {
            if (arg_temp(op->args[1]) != env) {
                continue;
            }
            intptr_t start = (intptr_t)op->args[2];
            intptr_t end = start + type_size(TCGOP_TYPE(op));
            int by = -1;
            // A store is overwritten if one later store covers all its bytes; two later ones that
            // cover it together are not recognised.
            for (int i = 0; i < n && by < 0; i++) {
                if (later[i].start <= start && end <= later[i].end) {
                    by = i;
                }
            }
            if (by >= 0 && !later[by].past_access) {
                tcg_op_remove(s, op);
            } else if (by >= 0) {
                // It waits, and overwrites earlier stores as any other.
                op->param2 |= TCG_ST_VEC_WAITS;
                if (n < max_ranges) {
                    // The new range starts without an access behind it, because the walk has not
                    // yet met one between this store and the earlier ones.
                    later[n++] = {start, end, false};
                }
            } else if (n < max_ranges) {
                later[n++] = {start, end, false};
            }
            continue;
        }
        case INDEX_op_st8: case INDEX_op_st16: case INDEX_op_st32: case INDEX_op_st:
            // Integer stores read nothing; they end no range.
            continue;
        case INDEX_op_plugin_cb: case INDEX_op_plugin_mem_cb:
            n = 0;
            continue;
        case INDEX_op_ld8u: case INDEX_op_ld8s: case INDEX_op_ld16u: case INDEX_op_ld16s:
        case INDEX_op_ld32u: case INDEX_op_ld32s: case INDEX_op_ld: case INDEX_op_ld_vec:
        case INDEX_op_dupm_vec: {
            if (arg_temp(op->args[1]) != env) {
                n = 0;
                continue;
            }
            intptr_t start = (intptr_t)op->args[2];
            intptr_t end = start + (opc == INDEX_op_ld_vec || opc == INDEX_op_ld
                                        ? type_size(TCGOP_TYPE(op))
                                        : 8);
            for (int i = 0; i < n;) {
                if (later[i].start < end && start < later[i].end) {
                    // The last range takes the place of the removed one, so the same index is
                    // looked at again without moving on.
                    later[i] = later[--n];
                } else {
                    i++;
                }
            }
            continue;
        }
        default:
            if (tcg_op_defs[opc].flags &
                (OPF_SIDE_EFFECTS | OPF_COND_BRANCH | OPF_BLOCK_END | OPF_BLOCK_EXIT |
                 OPF_CALL_CLOBBER | OPF_GUEST_ACCESS)) {
                n = 0;
            }
            continue;
        }
    }
}

}  // namespace

// Sets the range that the scratch tests use. It applies to the translations optimized afterwards,
// until it is set again.
void tcg_set_insn_scratch(intptr_t ofs, intptr_t len)
{
    insn_scratch_ofs = ofs;
    insn_scratch_len = len;
}

// The context's records: made at its first translation (a context lives
// as long as the process), and cleared before its block count could wrap.
[[gnu::noinline, gnu::cold]] static void opt_info_start(TCGThreadContext *s)
{
    if (!s->opt_info) {
        s->opt_info = calloc(TCG_MAX_TEMPS, sizeof(OptValueInfo));
        assert(s->opt_info);
    } else {
        memset(s->opt_info, 0, TCG_MAX_TEMPS * sizeof(OptValueInfo));
    }
    // Records are cleared to block 0 and tcg_optimize raises the count before using it, so a
    // cleared record does not pass for current.
    s->opt_ebb = 0;
}

// Optimizes the ops of S in place. The records live in S and outlast the call, but each call
// begins with a new block count, so nothing known of an earlier translation is used.
void tcg_optimize(TCGThreadContext *s)
{
    OptContext ctx = {};
    ctx.tcg = s;
    ctx.carry_state = -1;
    if (!s->opt_info || s->opt_ebb > UINT32_MAX / 2) [[unlikely]] {
        opt_info_start(s);
    }
    ctx.infos = (OptValueInfo *)s->opt_info;
    // Past every block count an earlier translation gave out: none of
    // their records is current.
    ctx.ebb = ++s->opt_ebb;

    for (TCGOpRecord *op = s->ops_head, *next; op; op = next) {
        // Taken before the fold, which may remove OP. Ops that a fold inserts before or after OP
        // are thereby not visited, so a fold has to leave the right knowledge for them itself.
        next = op->next;
        TCGOpcode opc = (TCGOpcode)op->opc;
        // A fifth of the ops or more: no slot, nothing to fold or forget.
        if (opc == INDEX_op_insn_start) {
            continue;
        }
        const TCGOpDefinition *def = &tcg_op_defs[opc];
        int nb_oargs, nb_iargs;

        if (opc == INDEX_op_call) {
            nb_oargs = TCGOP_CALLO(op);
            nb_iargs = TCGOP_CALLI(op);
            for (int i = 0; i < nb_oargs + nb_iargs; i++) {
                init_ts_info(&ctx, arg_temp(op->args[i]));
            }
            for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
                TCGValue *ts = arg_temp(op->args[i]);
                // Inputs are replaced while the copies are still known, before the call's effects
                // are applied below.
                if (ts_is_copy(ts)) {
                    op->args[i] = temp_arg(find_better_copy(ts));
                }
            }
            const TCGHelperDescriptor *info =
                (const TCGHelperDescriptor *)(uintptr_t)op->args[nb_oargs + nb_iargs + 1];
            // Unless the helper's flags limit its use of globals, their values are forgotten.
            // Those without current knowledge have nothing to forget.
            if (!(info->flags & (CALL_NO_READ_GLOBALS | CALL_NO_WRITE_GLOBALS))) {
                for (int i = 0; i < s->nb_globals; i++) {
                    if (ts_info_current(&ctx, &s->temps[i])) {
                        reset_ts(&ctx, &s->temps[i]);
                    }
                }
            }
            if (!(info->flags & CALL_NO_SIDE_EFFECTS)) {
                // The helper may write the CPU state, so no bytes there are known any more.
                remove_mem_copy_all(&ctx);
            }
            for (int i = 0; i < nb_oargs; i++) {
                reset_temp(&ctx, op->args[i]);
            }
            // The helper may access memory, so a barrier after the call is not merged into one
            // before it.
            ctx.prev_mb = nullptr;
            continue;
        }

        nb_oargs = def->nb_oargs;
        nb_iargs = def->nb_iargs;
        // Outputs are left alone: every fold starts or forgets what it
        // writes (reset_ts) before it records anything about it. Knowledge
        // started for one input touches no other value's copies, so each
        // input is replaced by its best copy as it is reached.
        for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
            TCGValue *ts = arg_temp(op->args[i]);
            if (!ts_info_current(&ctx, ts)) {
                // A value just given knowledge has no copies yet, so the search for a better one
                // is needed in the other case only.
                init_ts_info_fresh(&ctx, ts);
            } else if (ts_is_copy(ts)) {
                op->args[i] = temp_arg(find_better_copy(ts));
            }
        }
        // Two inputs holding one value (after a copy of equal rank, which
        // find_better_copy keeps) become one slot read twice: the copy
        // then has no reader left.
        if (nb_iargs == 2 && tcg_opt_same_input && op->args[nb_oargs] != op->args[nb_oargs + 1] &&
            args_are_copies(op->args[nb_oargs], op->args[nb_oargs + 1])) {
            op->args[nb_oargs + 1] = op->args[nb_oargs];
        }
        ctx.type = TCGOP_TYPE(op);

        switch (opc) {
        case INDEX_op_set_label: case INDEX_op_br: case INDEX_op_exit_tb: case INDEX_op_goto_tb:
        case INDEX_op_goto_ptr:
            finish_ebb(&ctx);
            break;
        case INDEX_op_goto_tb_exit:
            finish_ebb(&ctx);
            break;
        case INDEX_op_goto_tb_pc:
            reset_temp(&ctx, op->args[0]);
            finish_ebb(&ctx);
            break;
        case INDEX_op_brcond: fold_brcond(&ctx, op); break;
        // The path that goes on keeps its values, so just the merging of barriers ends here.
        case INDEX_op_exit_check: finish_bb(&ctx); break;
        case INDEX_op_mb: fold_mb(&ctx, op); break;
        case INDEX_op_yavo_ld: fold_guest_ld(&ctx, op); break;
        case INDEX_op_yavo_ld2: ctx.prev_mb = nullptr; finish_folding(&ctx, op); break;
        // A guest store has no output and leaves value knowledge and memory copies as they are; it
        // ends the merging of barriers.
        case INDEX_op_yavo_st: case INDEX_op_yavo_st2: ctx.prev_mb = nullptr; break;
        case INDEX_op_mov: case INDEX_op_mov_vec:
            tcg_opt_gen_mov(&ctx, op, op->args[0], op->args[1]);
            break;
        case INDEX_op_ld: case INDEX_op_ld_vec: fold_tcg_ld_memcopy(&ctx, op); break;
        case INDEX_op_st: case INDEX_op_st_vec: fold_tcg_st_memcopy(&ctx, op); break;
        case INDEX_op_st8: case INDEX_op_st16: case INDEX_op_st32: fold_tcg_st(&ctx, op); break;
        case INDEX_op_add: fold_add(&ctx, op); break;
        case INDEX_op_add_vec: fold_add_vec(&ctx, op); break;
        case INDEX_op_sub: fold_sub(&ctx, op); break;
        case INDEX_op_sub_vec: fold_sub_vec(&ctx, op); break;
        case INDEX_op_neg: fold_neg(&ctx, op); break;
        case INDEX_op_mul: fold_mul(&ctx, op); break;
        case INDEX_op_mulsh: case INDEX_op_muluh: fold_mul_highpart(&ctx, op); break;
        case INDEX_op_divs: case INDEX_op_divu: fold_divide(&ctx, op); break;
        case INDEX_op_rems: case INDEX_op_remu: fold_remainder(&ctx, op); break;
        case INDEX_op_and: case INDEX_op_and_vec: fold_and(&ctx, op); break;
        case INDEX_op_or: case INDEX_op_or_vec: fold_or(&ctx, op); break;
        case INDEX_op_xor: case INDEX_op_xor_vec: fold_xor(&ctx, op); break;
        case INDEX_op_andc: case INDEX_op_andc_vec: fold_andc(&ctx, op); break;
        case INDEX_op_orc: case INDEX_op_orc_vec: fold_orc(&ctx, op); break;
        case INDEX_op_eqv: case INDEX_op_eqv_vec: fold_eqv(&ctx, op); break;
        case INDEX_op_nand: case INDEX_op_nand_vec: fold_nand(&ctx, op); break;
        case INDEX_op_nor: case INDEX_op_nor_vec: fold_nor(&ctx, op); break;
        case INDEX_op_not: case INDEX_op_not_vec: fold_not(&ctx, op); break;
        case INDEX_op_shl: case INDEX_op_shr: case INDEX_op_sar: case INDEX_op_rotl:
        case INDEX_op_rotr:
            fold_shift(&ctx, op);
            break;
        case INDEX_op_clz: case INDEX_op_ctz: fold_count_zeros(&ctx, op); break;
        case INDEX_op_ctpop: fold_ctpop(&ctx, op); break;
        case INDEX_op_bswap16: case INDEX_op_bswap32: case INDEX_op_bswap64:
            fold_bswap(&ctx, op);
            break;
        case INDEX_op_ext_i32_i64: fold_exts(&ctx, op); break;
        case INDEX_op_extu_i32_i64: case INDEX_op_extrl_i64_i32: case INDEX_op_extrh_i64_i32:
            fold_extu(&ctx, op);
            break;
        case INDEX_op_extract: fold_extract(&ctx, op); break;
        case INDEX_op_sextract: fold_sextract(&ctx, op); break;
        case INDEX_op_ld8u: case INDEX_op_ld8s: case INDEX_op_ld16u: case INDEX_op_ld16s:
        case INDEX_op_ld32u: case INDEX_op_ld32s:
            fold_tcg_ld(&ctx, op);
            break;
        case INDEX_op_dup_vec: fold_dup(&ctx, op); break;
        case INDEX_op_setcond: fold_setcond(&ctx, op); break;
        case INDEX_op_negsetcond: fold_negsetcond(&ctx, op); break;
        case INDEX_op_movcond: fold_movcond(&ctx, op); break;
        case INDEX_op_cmp_vec: fold_cmp_vec(&ctx, op); break;
        case INDEX_op_cmpsel_vec: fold_cmpsel_vec(&ctx, op); break;
        case INDEX_op_bitsel_vec: fold_bitsel_vec(&ctx, op); break;
        case INDEX_op_addco: fold_addco(&ctx, op); break;
        case INDEX_op_addci: fold_addci(&ctx, op); break;
        case INDEX_op_addcio: fold_addcio(&ctx, op); break;
        case INDEX_op_subbo: fold_subbo(&ctx, op); break;
        case INDEX_op_subbi: fold_subbi(&ctx, op); break;
        case INDEX_op_subbio: fold_subbio(&ctx, op); break;
        case INDEX_op_mulu2: case INDEX_op_muls2: fold_multiply2(&ctx, op); break;
        case INDEX_op_deposit: fold_deposit(&ctx, op); break;
        case INDEX_op_extract2: fold_extract2(&ctx, op); break;
        case INDEX_op_add_z32: case INDEX_op_sub_z32: case INDEX_op_and_z32:
        case INDEX_op_or_z32: case INDEX_op_xor_z32: case INDEX_op_rotl_z32:
        case INDEX_op_rotr_z32:
            fold_z32(&ctx, op);
            break;
        default:
            // For an op without a fold, what is known of its outputs must still be dropped, or
            // later ops would use the old values' masks and copies.
            finish_folding(&ctx, op);
            break;
        }
    }
    if (ctx.scratch_stored) {
        drop_dead_scratch_stores(s);
    }
    // With a single vector store there is no later one that could overwrite it.
    if (ctx.env_vec_stores > 1) {
        drop_overwritten_vector_stores(s);
    }
}
