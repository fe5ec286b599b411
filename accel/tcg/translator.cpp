// The translator loop: block prologue testing the budget word, the target's
// per-instruction hooks, the epilogue, the positions where I/O is permitted,
// and guest code fetch across at most two pages.
#include "accel/tcg/translator.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/xpage.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"
#include "util/cutils.h"

namespace {

constexpr int kMaxBlockOps = 4000;

TCGOpRecord *last_op(void)
{
    return tcg_ctx->ops_tail;
}

void record_save(TranslationContextBase *db, uint64_t pc, const void *from, int size)
{
    if (pc < db->pc_start) {
        return;
    }
    uint32_t offset = (uint32_t)(pc - db->pc_start);
    if (db->record_len == 0) {
        assert((unsigned)size <= sizeof(db->record));
        db->record_start = offset;
        db->record_len = size;
        memcpy(db->record, from, size);
        return;
    }
    assert(offset >= db->record_start && "offset >= db->record_start");
    assert(offset <= db->record_start + db->record_len &&
           "offset <= db->record_start + db->record_len");
    uint32_t end = offset - db->record_start + size;
    assert(end <= sizeof(db->record) && "end <= sizeof(db->record)");
    memcpy(db->record + (offset - db->record_start), from, size);
    if (end > db->record_len) {
        db->record_len = end;
    }
}

void read_host(void *dest, const uint8_t *src, size_t len)
{
    // Aligned reads of a natural size are single loads, so that a concurrent
    // writer is seen whole or not at all.
    if (((uintptr_t)src & (len - 1)) == 0) {
        switch (len) {
        case 2: {
            uint16_t v = __atomic_load_n((const uint16_t *)src, __ATOMIC_RELAXED);
            memcpy(dest, &v, 2);
            return;
        }
        case 4: {
            uint32_t v = __atomic_load_n((const uint32_t *)src, __ATOMIC_RELAXED);
            memcpy(dest, &v, 4);
            return;
        }
        case 8: {
            uint64_t v = __atomic_load_n((const uint64_t *)src, __ATOMIC_RELAXED);
            memcpy(dest, &v, 8);
            return;
        }
        }
    }
    memcpy(dest, src, len);
}

// Reads LEN bytes of code at PC from the block's pages; false when they
// must be loaded through the software TLB.
bool translator_ld(TcgVcpu *cpu, TranslationContextBase *db, void *dest, uint64_t pc, size_t len)
{
    TranslatedBlock *tb = db->block;
    uint64_t last = pc + len - 1;
    uint64_t base = db->pc_start;
    if (tb->phys_page[0] == TB_PAGE_NONE) {
        return false;
    }
    if (((base ^ last) & TARGET_PAGE_MASK) == 0) {
        read_host(dest, (const uint8_t *)db->host_page[0] + (pc - base), len);
        return true;
    }
    uint8_t *out = (uint8_t *)dest;
    if (((base ^ pc) & TARGET_PAGE_MASK) == 0) {
        size_t part = TARGET_PAGE_SIZE - (pc & ~TARGET_PAGE_MASK);
        memcpy(out, (const uint8_t *)db->host_page[0] + (pc - base), part);
        out += part;
        pc += part;
        len -= part;
    }
    uint64_t base2 = (base & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    assert(((base2 ^ pc) & TARGET_PAGE_MASK) == 0 && "((base ^ pc) & ((int)target_page.mask)) == 0");
    assert(((base2 ^ last) & TARGET_PAGE_MASK) == 0 &&
           "((base ^ last) & ((int)target_page.mask)) == 0");
    if (!db->host_page[1]) {
        void *host = nullptr;
        uint64_t phys = get_page_addr_code_hostp(cpu, base2, &host);
        if (phys == TB_PAGE_NONE) {
            tb_unlock_pages(tb);
            tb->phys_page[0] = TB_PAGE_NONE;
            tb->phys_page[1] = TB_PAGE_NONE;
            db->max_insns = db->num_insns;
            return false;
        }
        if (phys != tb->phys_page[1]) {
            if (tb->phys_page[1] != TB_PAGE_NONE) {
                tb_unlock_page1(tb->phys_page[0], tb->phys_page[1]);
            }
            tb->phys_page[1] = phys;
            tb_lock_page1(tb->phys_page[0], phys);
        }
        db->host_page[1] = host;
    }
    read_host(out, (const uint8_t *)db->host_page[1] + (pc - base2), len);
    return true;
}

uint64_t code_load(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc, int size_log2)
{
    uint32_t oi = make_memop_idx((GuestMemOp)size_log2, db->code_mmu_index);
    uint64_t v;
    switch (size_log2) {
    case 0: v = cpu_ldb_code_mmu(cpu->env, pc, oi, 0); break;
    case 1: v = cpu_ldw_code_mmu(cpu->env, pc, oi, 0); break;
    case 2: v = cpu_ldl_code_mmu(cpu->env, pc, oi, 0); break;
    default: v = cpu_ldq_code_mmu(cpu->env, pc, oi, 0); break;
    }
    record_save(db, pc, &v, 1 << size_log2);
    return v;
}

TCGHelperDescriptor info_lookup_tb_ptr = {
    (void *)helper_lookup_tb_ptr, "lookup_tb_ptr", 0,
    dh_typemask(dh_typecode_ptr, 0) | dh_typemask(dh_typecode_ptr, 1), CALL_NO_WRITE_GLOBALS};

// The pointer temporary of the last return-table store: a store through
// it writes no field the target's key is made of.
thread_local uint64_t ret_table_store_base;

// Whether a block of these compile flags takes part in return prediction:
// one that chains both ways, of the default length, nothing special (and
// none while translator_ret_predict is off).
bool ret_predict_ok(const TranslatedBlock *tb)
{
    return translator_ret_predict && tb && tb->phys_page[0] != TB_PAGE_NONE &&
           !(tb->cflags & (CF_INSN_LIMIT | CF_NO_DIRECT_CHAIN | CF_NO_INDIRECT_CHAIN |
                           CF_DEBUG_STEP | CF_MEM_INSTR_ONLY | CF_INVALID | CF_BREAKPOINT_PAGE));
}

// What helper_lookup_tb_ptr does to the flag on its way out, for code that
// jumps to the next block without it: only blocks that count instructions
// write the flag (translator_loop), and a side exit leaves it at 0.
void gen_io_permitted_on_exit(const TranslatedBlock *tb)
{
    if (!tb || (tb->cflags & CF_COUNT_INSNS)) {
        tcg_gen_st_i32(tcg_constant_i32(1), tcg_env, TCG_ENV_IO_PERMITTED_OFFSET);
    }
}

// env + the offset in the table of the entry of the stack slot at SLOT,
// and the offsets of its two words from that (tb_ret_pc_offset).
TCGValuePtr ret_table_entry(TCGValueI64 slot)
{
    TCGValueI64 t = tcg_temp_new_i64();
    if (translator_ret_split) {
        tcg_gen_andi_i64(t, slot, (int64_t)(TB_RET_TABLE_SIZE - 1) << 3);
    } else {
        tcg_gen_shli_i64(t, slot, 1);
        tcg_gen_andi_i64(t, t, (int64_t)(TB_RET_TABLE_SIZE - 1) << 4);
    }
    tcg_gen_add_i64(t, t, temp_tcgv_i64(tcgv_ptr_temp(tcg_env)));
    return temp_tcgv_ptr(tcgv_i64_temp(t));
}
bool probe_key_is_own(const TranslatedBlock *tb, uint32_t flags, uint32_t key_cflags);
unsigned dispatch_chain_slots(const TCGThreadContext *s, bool all);

constexpr intptr_t ret_entry_pc = 0;
intptr_t ret_entry_tb()
{
    return translator_ret_split ? TB_RET_TABLE_SIZE * 8 : 8;
}

}  // namespace

thread_local bool translator_ret_slot;
thread_local bool translator_dispatch_jump;
thread_local unsigned translator_late_slots;
thread_local TranslatorNextPcs translator_next_pcs;
bool translator_dispatch_chain = env_switch("ORVIK_TCG_DISPATCH_CHAIN", true);
bool translator_dispatch_slots = env_switch("ORVIK_TCG_DISPATCH_SLOTS", true);
bool translator_count_returns = getenv("ORVIK_TCG_COUNTERS") != nullptr;
bool translator_probe_op = env_switch("ORVIK_TCG_PROBE_OP", true);
bool translator_ret_eip_late = env_switch("ORVIK_TCG_RET_EIP_LATE", true);
bool translator_probe_pc_late = env_switch("ORVIK_TCG_PROBE_PC_LATE", true);
bool translator_ret_split = env_switch("ORVIK_TCG_RET_SPLIT", true);
bool translator_ret_predict = env_switch("ORVIK_TCG_RET_PREDICT", true);
bool translator_ret_chain = env_switch("ORVIK_TCG_RET_CHAIN", true);

namespace {

// Adds one to the 64-bit counter at OFS in the vCPU's jump cache.
void gen_count_in_jump_cache(intptr_t ofs)
{
    TCGValueI64 jc = tcg_temp_new_i64();
    tcg_gen_ld_i64(jc, tcg_env, TCG_ENV_JMP_PROBE_OFFSET);
    TCGValuePtr p = temp_tcgv_ptr(tcgv_i64_temp(jc));
    TCGValueI64 n = tcg_temp_new_i64();
    tcg_gen_ld_i64(n, p, ofs);
    tcg_gen_addi_i64(n, n, 1);
    tcg_gen_st_i64(n, p, ofs);
}

// A return's compares with the targets of its block's free jump slots, each
// chained to the first return address it met on the block's page
// (tb_chain_pc_link), before the table (translator_ret_chain): PC is the
// global of the state's PC, left unstored on the way that jumps; the op
// stores it on the way on. Returns the value of PC for the code after it.
TCGValueI64 gen_ret_chain(TCGValueI64 pc, unsigned slots)
{
    const TCGValue *pt = tcgv_i64_temp(pc);
    TCGValueI64 copy = tcg_temp_new_i64();
    tcg_gen_mov_i64(copy, pc);
    tcg_gen_discard_i64(pc);
    const uint64_t how =
        2 | TCG_JMP_PROBE_CHAIN_ONLY | (uint64_t)slots << TCG_JMP_PROBE_SLOTS_SHIFT |
        (uint64_t)(uint32_t)pt->mem_offset << 32;
    TCGValueI64 zero = tcg_constant_i64(0);
    tcg_gen_op5(INDEX_op_jmp_probe, TCG_TYPE_I64, temp_arg(tcgv_i64_temp(copy)),
                temp_arg(tcgv_i64_temp(zero)), temp_arg(tcgv_i64_temp(zero)),
                (uint64_t)(intptr_t)TCG_ENV_JMP_PROBE_OFFSET, how);
    return copy;
}

}  // namespace

void tcg_gen_ret_predict_push(intptr_t table_ofs, TCGValueI64 slot, TCGValueI64 ret_pc,
                              intptr_t pc_ofs)
{
    TCGThreadContext *s = tcg_ctx;
    const TranslatedBlock *tb = s->gen_tb;
    if (!ret_predict_ok(tb)) {
        return;
    }
    if (translator_ret_eip_late && !(tb->cflags & CF_PC_RELATIVE)) {
        // The return address of a block found by linear address is a
        // constant: the return slot's exit stores it, for the returns
        // that leave the PC to it.
        const TCGValue *c = tcgv_i64_temp(ret_pc);
        assert(c->kind == KIND_CONST && "a constant return address");
        tcg_ret_slot_pc_ofs = pc_ofs;
        tcg_ret_slot_pc = c->val;
    }
    TCGValuePtr e = ret_table_entry(slot);
    ret_table_store_base = temp_arg(tcgv_ptr_temp(e));
    tcg_gen_st_i64(ret_pc, e, table_ofs + ret_entry_pc);
    tcg_gen_st_i64(tcg_constant_i64((int64_t)((uintptr_t)tb + tcg_splitwx_diff)), e,
                   table_ofs + ret_entry_tb());
    translator_ret_slot = true;
}

void tcg_gen_ret_predict(intptr_t table_ofs, TCGValueI64 slot, TCGValueI64 pc, uint32_t flags,
                         TCGBranchLabel *miss, bool pc_global)
{
    TCGThreadContext *s = tcg_ctx;
    const TranslatedBlock *tb = s->gen_tb;
    if (!ret_predict_ok(tb)) {
        tcg_gen_br(miss);
        return;
    }
    if (translator_count_returns) {
        gen_count_in_jump_cache(offsetof(TbJumpCache, ret_tries));
    }
    // Where the block returned to is found by linear address, so is the
    // entry's (its compile flags are this block's): it does not read the
    // PC, and the exit through the return slot stores it (tcg_ret_slot_pc),
    // so the PC goes to the state only on the ways that miss. Each test
    // branches to code only it reaches, after the jump, which stores the
    // PC (tcg_branch_stub_sync) and goes on to MISS.
    const bool pc_late = translator_ret_eip_late && pc_global && !(tb->cflags & CF_PC_RELATIVE);
    // The block's own slots first, where a block of its key found for the
    // popped address by linear address may be jumped to with the PC unstored.
    TCGValueI64 pc_value = pc;
    const TCGValue *pt = tcgv_i64_temp(pc);
    if (pc_late && translator_ret_chain && translator_probe_op && !translator_count_returns &&
        probe_key_is_own(tb, flags, 0) && !(tb->cflags & CF_COUNT_INSNS) &&
        pt->kind == KIND_GLOBAL && pt->mem_base == tcgv_ptr_temp(tcg_env) &&
        pt->mem_offset == (int32_t)pt->mem_offset) {
        if (const unsigned slots = dispatch_chain_slots(s, false)) {
            pc_value = gen_ret_chain(pc, slots);
        }
    }
    TCGValuePtr e = ret_table_entry(slot);
    TCGValueI64 v = tcg_temp_new_i64();
    TCGValueI64 c = tcg_temp_new_i64();
    TCGValuePtr cp = temp_tcgv_ptr(tcgv_i64_temp(c));
    // The entry's block has this block's flags and compile flags (so also
    // the key's, which this block was entered with), and is valid.
    static_assert(offsetof(TranslatedBlock, cflags) == offsetof(TranslatedBlock, flags) + 4 &&
                      offsetof(TranslatedBlock, flags) % 8 == 0,
                  "flags then cflags in one aligned word");
    const int64_t key = (int64_t)(((uint64_t)tb->cflags << 32) | flags);
    TCGBranchLabel *miss_pc = pc_late ? gen_new_label() : miss;
    TCGBranchLabel *miss_key = pc_late ? gen_new_label() : miss;
    tcg_gen_ld_i64(v, e, table_ofs + ret_entry_pc);
    tcg_gen_brcond_i64(TCG_COND_NE, v, pc_value, miss_pc);
    tcg_gen_ld_i64(c, e, table_ofs + ret_entry_tb());
    tcg_gen_ld_i64(v, cp, offsetof(TranslatedBlock, flags));
    tcg_gen_brcond_i64(TCG_COND_NE, v, tcg_constant_i64(key), miss_key);
    if (translator_count_returns) {
        gen_count_in_jump_cache(offsetof(TbJumpCache, ret_hits));
    }
    gen_io_permitted_on_exit(tb);
    if (pc_late) {
        tcg_gen_discard_i64(pc);
    }
    tcg_gen_ld_i64(v, cp, offsetof(TranslatedBlock, jump_target) + sizeof(uintptr_t));
    tcg_gen_lookup_and_goto_ptr_to(temp_tcgv_ptr(tcgv_i64_temp(v)));
    if (pc_late) {
        tcg_gen_set_label(miss_pc);
        tcg_gen_br(miss);
        tcg_gen_set_label(miss_key);
        tcg_gen_br(miss);
    }
}

namespace {

TCGHelperDescriptor info_lookup_tb_ptr_unrequested = {
    (void *)helper_lookup_tb_ptr_unrequested, "lookup_tb_ptr_unrequested", 0,
    dh_typemask(dh_typecode_ptr, 0) | dh_typemask(dh_typecode_ptr, 1), CALL_NO_WRITE_GLOBALS};

void gen_lookup_and_goto_ptr_with(TCGHelperDescriptor *info)
{
    TCGThreadContext *s = tcg_ctx;
    if (s->gen_tb && (s->gen_tb->cflags & CF_NO_INDIRECT_CHAIN)) {
        tcg_gen_exit_tb(nullptr, 0);
        return;
    }
    TCGValuePtr ptr = tcg_temp_new_ptr();
    TCGValue *args[1] = {tcgv_ptr_temp(tcg_env)};
    tcg_gen_callN(info->func, info, tcgv_ptr_temp(ptr), args);
    tcg_gen_lookup_and_goto_ptr_to(ptr);
}

}  // namespace

void tcg_gen_lookup_and_goto_ptr(void)
{
    gen_lookup_and_goto_ptr_with(&info_lookup_tb_ptr);
}

void tcg_gen_lookup_and_goto_ptr_unrequested(void)
{
    gen_lookup_and_goto_ptr_with(&info_lookup_tb_ptr_unrequested);
}

void tcg_gen_jmp_cache_offset(TCGValueI64 ofs, TCGValueI64 pc)
{
    // tb_jmp_cache_index(pc) << 5 with t = pc ^ (pc >> 6): the page group,
    // bits 12-20 of t, lands at bits 11-19 and the low six bits at 5-10.
    // Rotates in place of the shifts leave their wrapped bits where the
    // masks drop them, and a host with three-operand rotates (RORX) needs
    // no copy of PC or of t for them.
    static_assert(sizeof(TbJumpCache::ways[0]) == 32 && TARGET_PAGE_BITS == 12 &&
                      TB_JMP_PAGE_MASK == 0x7fc0,
                  "the index's shifts and masks");
    TCGValueI64 hi = tcg_temp_new_i64();
    tcg_gen_rotri_i64(ofs, pc, 6);
    tcg_gen_xor_i64(ofs, ofs, pc);
    tcg_gen_rotri_i64(hi, ofs, 1);
    tcg_gen_andi_i64(hi, hi, (int64_t)TB_JMP_PAGE_MASK << 5);
    tcg_gen_andi_i64(ofs, ofs, 0x3f);
    tcg_gen_shli_i64(ofs, ofs, 5);
    tcg_gen_or_i64(ofs, ofs, hi);
}

namespace {

// The jump slots of the block being translated that no direct jump, exit
// or return slot takes (so far: the probe is its last jump), for the
// targets of a dispatching jump (tcg_out_jmp_probe): among all of them
// with ALL, else among the first TB_JMP_SLOTS_FIRST.
unsigned dispatch_chain_slots(const TCGThreadContext *s, bool all)
{
    unsigned free = ((1u << (all ? TB_JMP_SLOTS : TB_JMP_SLOTS_FIRST)) - 1) & ~translator_late_slots;
    if (translator_ret_slot) {
        free &= ~2u;
    }
    for (const TCGOpRecord *op = s->ops_head; op; op = op->next) {
        switch (op->opc) {
        case INDEX_op_goto_tb:
        case INDEX_op_goto_tb_exit:
            free &= ~(1u << op->args[0]);
            break;
        case INDEX_op_goto_tb_pc:
            free &= ~(1u << op->args[1]);
            break;
        case INDEX_op_exit_tb:
            if (op->args[0] && (op->args[0] & TB_JMP_SLOT_MASK) < TB_JMP_SLOTS) {
                free &= ~(1u << (op->args[0] & TB_JMP_SLOT_MASK));
            }
            break;
        default:
            break;
        }
    }
    return free;
}

// Whether the key a probe of block TB looks for has TB's own compile flags,
// so that the key word is a constant: TB has the flags the probe is made
// for, the same position independence as the key, and compile flags that
// only a lookup under the vCPU's plain rules gives (no instruction limit,
// no chaining or debugging restriction, no breakpoint page). Such a block
// is entered only by a lookup of those compile flags, or from a block that
// was, and the loop refreshes the cache's `probe_key` (which the probe of
// any other block reads) to the same rules before it enters generated
// code: both give the word the helper compares.
bool probe_key_is_own(const TranslatedBlock *tb, uint32_t flags, uint32_t key_cflags)
{
    return tb && tb->flags == flags &&
           (tb->cflags & CF_PC_RELATIVE) == (key_cflags & CF_PC_RELATIVE) &&
           !(tb->cflags & (CF_INSN_LIMIT | CF_NO_DIRECT_CHAIN | CF_NO_INDIRECT_CHAIN |
                           CF_DEBUG_STEP | CF_MEM_INSTR_ONLY | CF_INVALID | CF_NO_IRQ_CHECK |
                           CF_BREAKPOINT_PAGE));
}

}  // namespace

void tcg_gen_jmp_cache_probe(TCGValueI64 pc, TCGValueI64 cs_base, uint32_t flags,
                             TCGBranchLabel *miss, bool flags_fix_cs_base, uint32_t key_cflags,
                             bool pc_global)
{
    TCGThreadContext *s = tcg_ctx;
    if (s->gen_tb && (s->gen_tb->cflags & CF_NO_INDIRECT_CHAIN)) {
        tcg_gen_br(miss);
        return;
    }
    typedef TbJumpCache::Entry Entry;
    static_assert(sizeof(Entry) == 16 && sizeof(TbJumpCache::ways[0]) == 32,
                  "an entry is two words, an index's two ways are 32 bytes");
    const TranslatedBlock *self = s->gen_tb;
    const bool own_key = probe_key_is_own(self, flags, key_cflags);
    const uint64_t own_word = own_key ? ((uint64_t)self->cflags << 32) | flags : 0;
    // The cache, or an empty one while breakpoints leave every lookup to
    // the helper (tcg_jmp_probe_refresh): never null, so no test here.
    TCGValueI64 jc = tcg_temp_new_i64();
    if (translator_probe_op && self && !(self->cflags & CF_COUNT_INSNS)) {
        // The same tests as below in one op of the back end
        // (tcg_out_jmp_probe: no values of its own, the way chosen by a
        // branch). Not in a block that counts instructions, whose way out
        // stores into the state first (gen_io_permitted_on_exit).
        TCGValueI64 key;
        if (own_key) {
            key = tcg_constant_i64((int64_t)own_word);
        } else {
            key = tcg_temp_new_i64();
            tcg_gen_ld_i64(jc, tcg_env, TCG_ENV_JMP_PROBE_OFFSET);
            tcg_gen_ld_i64(key, temp_tcgv_ptr(tcgv_i64_temp(jc)),
                           offsetof(TbJumpCache, probe_key));
            tcg_gen_ori_i64(key, key, (int64_t)(flags | (uint64_t)key_cflags << 32));
        }
        TCGValueI64 cs = flags_fix_cs_base ? tcg_constant_i64(0) : cs_base;
        // The block a hit finds has this block's compile flags (the key is
        // its own), so it is found by linear address as this one is and
        // reads no PC from the state: the PC global is left unstored before
        // the op, whose way out on a miss stores it.
        const TCGValue *pt = tcgv_i64_temp(pc);
        const bool pc_late = translator_probe_pc_late && pc_global && own_key &&
                             !(self->cflags & CF_PC_RELATIVE) && pt->kind == KIND_GLOBAL &&
                             pt->mem_base == tcgv_ptr_temp(tcg_env) &&
                             pt->mem_offset == (int32_t)pt->mem_offset;
        uint64_t how = flags_fix_cs_base ? 0 : 1;
        if (pc_late) {
            how |= 2 | (uint64_t)(uint32_t)pt->mem_offset << 32;
            if (translator_dispatch_chain && translator_dispatch_jump) {
                how |= (uint64_t)dispatch_chain_slots(s, translator_dispatch_slots) << TCG_JMP_PROBE_SLOTS_SHIFT;
            }
            TCGValueI64 copy = tcg_temp_new_i64();
            tcg_gen_mov_i64(copy, pc);
            tcg_gen_discard_i64(pc);
            pc = copy;
        }
        tcg_gen_op5(INDEX_op_jmp_probe, TCG_TYPE_I64, temp_arg(tcgv_i64_temp(pc)),
                    temp_arg(tcgv_i64_temp(key)), temp_arg(tcgv_i64_temp(cs)),
                    (uint64_t)(intptr_t)TCG_ENV_JMP_PROBE_OFFSET, how);
        tcg_gen_br(miss);
        return;
    }
    tcg_gen_ld_i64(jc, tcg_env, TCG_ENV_JMP_PROBE_OFFSET);
    // The index's two ways: tb_jmp_cache_index(pc) * 32 bytes into them.
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_jmp_cache_offset(t, pc);
    tcg_gen_add_i64(t, t, jc);
    TCGValuePtr entry = temp_tcgv_ptr(tcgv_i64_temp(t));
    // The same tests in the same order as helper_lookup_tb_ptr's hit path,
    // on the first way's entry when its PC is the key's, else on the second
    // way's, in the same cache line (the helper swaps the ways on such a
    // hit; the probe does not). Chosen by a conditional move: a label here
    // would end the values the optimizer and the register allocator carry
    // through the probe.
    const intptr_t way0 = offsetof(TbJumpCache, ways);
    TCGValueI64 v = tcg_temp_new_i64();
    TCGValueI64 second = tcg_temp_new_i64();
    tcg_gen_ld_i64(v, entry, way0 + offsetof(Entry, pc));
    tcg_gen_addi_i64(second, t, sizeof(Entry));
    tcg_gen_movcond_i64(TCG_COND_EQ, t, v, pc, t, second);
    // An empty entry names tb_ret_none, never null: its key word matches
    // no key.
    TCGValueI64 tb = tcg_temp_new_i64();
    tcg_gen_ld_i64(tb, entry, way0 + offsetof(Entry, tb));
    tcg_gen_ld_i64(v, entry, way0 + offsetof(Entry, pc));
    tcg_gen_brcond_i64(TCG_COND_NE, v, pc, miss);
    TCGValuePtr tbp = temp_tcgv_ptr(tcgv_i64_temp(tb));
    TCGValueI64 w = tcg_temp_new_i64();
    // The compile flags and the flags in one compare.
    static_assert(offsetof(TranslatedBlock, cflags) == offsetof(TranslatedBlock, flags) + 4 &&
                      offsetof(TranslatedBlock, flags) % 8 == 0,
                  "flags then cflags in one aligned word");
    if (own_key) {
        tcg_gen_movi_i64(w, (int64_t)own_word);
    } else {
        tcg_gen_ld_i64(w, temp_tcgv_ptr(tcgv_i64_temp(jc)), offsetof(TbJumpCache, probe_key));
        tcg_gen_ori_i64(w, w, (int64_t)(flags | (uint64_t)key_cflags << 32));
    }
    tcg_gen_ld_i64(v, tbp, offsetof(TranslatedBlock, flags));
    tcg_gen_brcond_i64(TCG_COND_NE, v, w, miss);
    if (!flags_fix_cs_base) {
        tcg_gen_ld_i64(v, tbp, offsetof(TranslatedBlock, cs_base));
        tcg_gen_brcond_i64(TCG_COND_NE, v, cs_base, miss);
    }
    // What the helper does on its way out.
    gen_io_permitted_on_exit(s->gen_tb);
    tcg_gen_ld_i64(v, tbp, offsetof(TranslatedBlock, code_ptr));
    tcg_gen_lookup_and_goto_ptr_to(temp_tcgv_ptr(tcgv_i64_temp(v)));
}

bool translator_may_write_env(const intptr_t (*ranges)[2], int n, const TCGOpRecord *last)
{
    TCGThreadContext *s = tcg_ctx;
    const uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
    const TCGOpRecord *end = last ? last->next : nullptr;
    for (const TCGOpRecord *op = s->ops_head; op != end; op = op->next) {
        intptr_t size;
        switch (op->opc) {
        case INDEX_op_call:
            if (!(tcg_call_info(op)->flags & CALL_NO_SIDE_EFFECTS)) {
                return true;
            }
            continue;
        case INDEX_op_st8: size = 1; break;
        case INDEX_op_st16: size = 2; break;
        case INDEX_op_st32: size = 4; break;
        case INDEX_op_st: size = TCGOP_TYPE(op) == TCG_TYPE_I32 ? 4 : 8; break;
        case INDEX_op_st_vec: size = 32; break;  // the widest vector
        default: continue;
        }
        if (op->args[1] != env) {
            if (ret_table_store_base && op->args[1] == ret_table_store_base) {
                continue;  // into the return table
            }
            return true;  // through another pointer: anywhere
        }
        intptr_t ofs = (intptr_t)op->args[2];
        for (int i = 0; i < n; i++) {
            if (ofs < ranges[i][0] + ranges[i][1] && ranges[i][0] < ofs + size) {
                return true;
            }
        }
    }
    return false;
}

void translator_loop(TcgVcpu *cpu, TranslatedBlock *tb, int *max_insns, uint64_t pc, void *host_pc,
                     const TranslatorHooks *ops, TranslationContextBase *db, TCGType addr_type)
{
    TCGThreadContext *s = tcg_ctx;
    s->addr_type = addr_type;
    translator_ret_slot = false;
    translator_dispatch_jump = false;
    translator_late_slots = 0;
    ret_table_store_base = 0;
    tcg_ret_slot_pc_ofs = 0;
    db->block = tb;
    db->pc_start = db->pc_next = pc;
    db->stop_kind = DISAS_NEXT;
    db->num_insns = 0;
    db->max_insns = *max_insns;
    db->insn_start = nullptr;
    db->synthetic_insn = false;
    db->host_page[0] = host_pc;
    db->host_page[1] = nullptr;
    db->record_start = db->record_len = 0;
    db->code_mmu_index = (uint8_t)cpu->ops->mmu_index(cpu, true);
    db->exit_label = nullptr;

    ops->init_disas_context(db, cpu);

    uint32_t cflags = tb->cflags;
    // With instruction counting the prologue needs the block's final
    // count: it is inserted at this position once the count is known.
    TCGOpRecord *prologue_after = last_op();
    if (!(cflags & CF_COUNT_INSNS) && !(cflags & CF_NO_IRQ_CHECK) && tcg_entry_check_op) {
        // The same test as one op: the back end appends its exit.
        tcg_gen_op1(INDEX_op_exit_check, TCG_TYPE_I32, TCG_ENV_ICOUNT_DECR_OFFSET);
        s->loop.head_after = last_op();
        s->loop.exit_ofs = TCG_ENV_ICOUNT_DECR_OFFSET;
    } else if (!(cflags & CF_COUNT_INSNS) && !(cflags & CF_NO_IRQ_CHECK)) {
        TCGValueI32 word = tcg_temp_new_i32();
        tcg_gen_ld_i32(word, tcg_env, TCG_ENV_ICOUNT_DECR_OFFSET);
        db->exit_label = gen_new_label();
        tcg_gen_brcondi_i32(TCG_COND_LT, word, 0, db->exit_label);
        // Where a block that jumps back to its start may start each pass.
        s->loop.head_after = last_op();
        s->loop.exit_ofs = TCG_ENV_ICOUNT_DECR_OFFSET;
    }

    ops->tb_start(db, cpu);

    TCGOpRecord *first_start = nullptr;
    for (;;) {
        db->num_insns++;
        *max_insns = db->num_insns;
        ops->insn_start(db, cpu);
        db->insn_start = last_op();
        if (!first_start) {
            first_start = db->insn_start;
        }
        ops->translate_insn(db, cpu);
        if (db->stop_kind != DISAS_NEXT) {
            break;
        }
        if (s->nb_ops >= kMaxBlockOps || db->num_insns >= db->max_insns) {
            db->stop_kind = DISAS_TOO_MANY;
            break;
        }
    }

    ops->tb_stop(db, cpu);

    if (cflags & CF_COUNT_INSNS) {
        s->emit_before_op = prologue_after ? prologue_after->next : s->ops_head;
        TCGValueI32 count = tcg_temp_new_i32();
        tcg_gen_ld_i32(count, tcg_env, TCG_ENV_ICOUNT_DECR_OFFSET);
        tcg_gen_subi_i32(count, count, db->num_insns);
        if (!(cflags & CF_NO_IRQ_CHECK)) {
            db->exit_label = gen_new_label();
            tcg_gen_brcondi_i32(TCG_COND_LT, count, 0, db->exit_label);
        }
        tcg_gen_st16_i32(count, tcg_env, TCG_ENV_ICOUNT_DECR_OFFSET);
        s->emit_before_op = nullptr;
    }
    if (db->exit_label) {
        tcg_gen_set_label(db->exit_label);
        tcg_gen_exit_tb(tb, TB_EXIT_UNSTARTED);
    }

    // Only the last instruction of a block may reach I/O without
    // re-translation. A device access finds out whether it comes from the
    // last instruction by its return address (io_prepare), so blocks mark
    // nothing; with instruction counting they also keep the vCPU's
    // io_permitted flag, 0 from the first instruction and 1 from the last
    // one, for the clock reads and interrupt raises that check where they
    // come from. The flag byte is written as the low byte of a 32-bit
    // store whose upper bytes are the padding above it: on the AMD EPYC
    // host we measured, a byte store of an immediate cost about as much as
    // the rest of a short block.
    if (cflags & CF_COUNT_INSNS) {
        if (db->num_insns > 1) {
            s->emit_before_op = first_start;
            tcg_gen_st_i32(tcg_constant_i32(0), tcg_env, TCG_ENV_IO_PERMITTED_OFFSET);
        }
        s->emit_before_op = db->insn_start;
        tcg_gen_st_i32(tcg_constant_i32(1), tcg_env, TCG_ENV_IO_PERMITTED_OFFSET);
        s->emit_before_op = nullptr;
    }

    tb->size = (uint16_t)(db->pc_next - db->pc_start);
    tb->insn_count = (uint16_t)db->num_insns;
    translator_xpage_prepare(cpu, db);
}

bool translator_is_same_page(const TranslationContextBase *db, uint64_t addr)
{
    return ((addr ^ db->pc_start) & TARGET_PAGE_MASK) == 0;
}

bool translator_use_goto_tb(TranslationContextBase *db, uint64_t dest)
{
    if (db->block->cflags & CF_NO_DIRECT_CHAIN) {
        return false;
    }
    if (!translator_is_same_page(db, dest)) {
        return false;
    }
    TranslatorNextPcs *next = &translator_next_pcs;
    if (next->n < 2) {
        next->pc[next->n++] = dest;
    }
    return true;
}

bool translator_io_start(TranslationContextBase *db)
{
    if (db->stop_kind == DISAS_NEXT) {
        db->stop_kind = DISAS_TOO_MANY;
    }
    return true;
}

uint8_t translator_ldub(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc)
{
    // Most opcode bytes sit on the block's first page: read them straight
    // from its host page, as translator_ld would.
    if (db->block->phys_page[0] != TB_PAGE_NONE && ((db->pc_start ^ pc) & TARGET_PAGE_MASK) == 0) {
        return ((const uint8_t *)db->host_page[0])[pc - db->pc_start];
    }
    uint8_t v;
    if (translator_ld(cpu, db, &v, pc, 1)) {
        return v;
    }
    return (uint8_t)code_load(cpu, db, pc, 0);
}

uint16_t translator_lduw_end(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc, unsigned mop)
{
    uint16_t v;
    if (!translator_ld(cpu, db, &v, pc, 2)) {
        v = (uint16_t)code_load(cpu, db, pc, 1);
    }
    return (mop & GMO_BSWAP) ? __builtin_bswap16(v) : v;
}

uint32_t translator_ldl_end(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc, unsigned mop)
{
    uint32_t v;
    if (!translator_ld(cpu, db, &v, pc, 4)) {
        v = (uint32_t)code_load(cpu, db, pc, 2);
    }
    return (mop & GMO_BSWAP) ? __builtin_bswap32(v) : v;
}

uint64_t translator_ldq_end(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc, unsigned mop)
{
    uint64_t v;
    if (!translator_ld(cpu, db, &v, pc, 8)) {
        v = code_load(cpu, db, pc, 3);
    }
    return (mop & GMO_BSWAP) ? __builtin_bswap64(v) : v;
}

void translator_fake_ld(TranslationContextBase *db, const void *data, size_t len)
{
    db->synthetic_insn = true;
    record_save(db, db->pc_start, data, (int)len);
}

size_t translator_st_len(const TranslationContextBase *db)
{
    return db->synthetic_insn ? db->record_len : db->block->size;
}

bool translator_st(const TranslationContextBase *db, void *dest, uint64_t addr, size_t len)
{
    if (addr < db->pc_start) {
        return false;
    }
    uint64_t offset = addr - db->pc_start;
    if (offset + len > translator_st_len(db)) {
        return false;
    }
    uint8_t *out = (uint8_t *)dest;
    if (!db->synthetic_insn) {
        // What lies on the block's first page, then on the next one.
        uint64_t page0 = db->pc_start & TARGET_PAGE_MASK;
        uint64_t page1 = page0 + TARGET_PAGE_SIZE;
        if (addr < page1 && db->host_page[0]) {
            size_t n = addr + len <= page1 ? len : (size_t)(page1 - addr);
            memcpy(out, (const uint8_t *)db->host_page[0] + (addr - db->pc_start), n);
            out += n;
            addr += n;
            len -= n;
        }
        if (len && addr >= page1 && db->host_page[1]) {
            memcpy(out, (const uint8_t *)db->host_page[1] + (addr - page1), len);
            return true;
        }
        if (!len) {
            return true;
        }
    }
    // The rest from the bytes recorded while translating.
    offset = addr - db->pc_start;
    if (db->record_len && offset >= db->record_start &&
        offset + len <= (uint64_t)db->record_start + db->record_len) {
        memcpy(out, db->record + (offset - db->record_start), len);
        return true;
    }
    return false;
}
