// The generic translator loop that a guest target's translate hook runs,
// and guest code fetch through the host pointers of the block's pages.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "accel/tcg/translation-block.h"
#include "tcg/tcg.h"

struct TcgVcpu;
struct TCGOpRecord;

#define DISAS_NEXT 0
#define DISAS_TOO_MANY 1

struct TranslationContextBase;

struct TranslatorHooks {
    void (*init_disas_context)(TranslationContextBase *db, TcgVcpu *cpu);
    void (*tb_start)(TranslationContextBase *db, TcgVcpu *cpu);
    void (*insn_start)(TranslationContextBase *db, TcgVcpu *cpu);
    void (*translate_insn)(TranslationContextBase *db, TcgVcpu *cpu);
    void (*tb_stop)(TranslationContextBase *db, TcgVcpu *cpu);
};

struct TranslationContextBase {
    TranslatedBlock *block;
    uint64_t pc_start;
    uint64_t pc_next;
    uint32_t stop_kind;
    uint32_t num_insns;
    uint32_t max_insns;
    bool synthetic_insn;
    uint8_t code_mmu_index;
    TCGOpRecord *insn_start;
    void *host_page[2];
    uint32_t record_start;
    uint32_t record_len;
    uint8_t record[32];
    // Private to the loop.
    TCGBranchLabel *exit_label;
};

void translator_loop(TcgVcpu *cpu, TranslatedBlock *tb, int *max_insns, uint64_t pc, void *host_pc,
                     const TranslatorHooks *ops, TranslationContextBase *db, TCGType addr_type);
bool translator_use_goto_tb(TranslationContextBase *db, uint64_t dest);
bool translator_is_same_page(const TranslationContextBase *db, uint64_t addr);
bool translator_io_start(TranslationContextBase *db);

uint8_t translator_ldub(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc);
uint16_t translator_lduw_end(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc, unsigned mop);
uint32_t translator_ldl_end(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc, unsigned mop);
uint64_t translator_ldq_end(TcgVcpu *cpu, TranslationContextBase *db, uint64_t pc, unsigned mop);
// Bytes a target makes up instead of reading them, recorded as if read at
// the block's start; the block's code is then these bytes.
void translator_fake_ld(TranslationContextBase *db, const void *data, size_t len);
// The number of guest code bytes of the block that can be read back.
size_t translator_st_len(const TranslationContextBase *db);
// Copies the guest code bytes [ADDR, ADDR + LEN) of the block into DEST;
// false when any of them is not available.
bool translator_st(const TranslationContextBase *db, void *dest, uint64_t addr, size_t len);

// Ends the block with an indirect jump to the block of the guest state
// written back by the target (through helper_lookup_tb_ptr), or with a
// return to the loop when the block may not chain indirectly.
void tcg_gen_lookup_and_goto_ptr(void);
// The same through helper_lookup_tb_ptr_unrequested: back to the loop
// when an interrupt request is pending (the end of an instruction that
// may have unmasked one).
void tcg_gen_lookup_and_goto_ptr_unrequested(void);
// The first step of an indirect jump, before tcg_gen_lookup_and_goto_ptr:
// the vCPU's jump cache probed in generated code for the key (PC, CS_BASE,
// FLAGS, the vCPU's current compile flags), which the target computed from
// the guest state (FLAGS, a constant, after its own check that the state's
// flags are FLAGS). A hit that helper_lookup_tb_ptr would answer the same
// way jumps straight to the cached block; anything else branches to MISS.
// Emits nothing but the branch when the block may not chain indirectly.
// Unless ORVIK_TCG_PROBE_OP=0 the probe is one op (INDEX_op_jmp_probe),
// which changes the host registers of guest accesses only (RCX, RDX).
// FLAGS_FIX_CS_BASE: every block with these flags has this CS_BASE (the
// target's key makes it so), which is then not compared. KEY_CFLAGS: the
// compile flags a block with FLAGS is looked up with beyond the vCPU's
// current ones (tb_key_cflags: CF_PC_RELATIVE).
// PC_GLOBAL: PC is the global of the state's PC, which the probe as one op
// of a block found by linear address stores only on its way to MISS (the
// block a hit finds reads no PC from the state; translator_probe_pc_late).
// OFS = tb_jmp_cache_index(PC) * sizeof(TbJumpCache::ways[0]): the byte
// offset of PC's two ways from the first index's, as the probe computes it.
void tcg_gen_jmp_cache_offset(TCGValueI64 ofs, TCGValueI64 pc);
void tcg_gen_jmp_cache_probe(TCGValueI64 pc, TCGValueI64 cs_base, uint32_t flags,
                             TCGBranchLabel *miss, bool flags_fix_cs_base = false,
                             uint32_t key_cflags = 0, bool pc_global = false);
// Whether the probe as one op leaves the PC global unstored on its hit
// (ORVIK_TCG_PROBE_PC_LATE=0: stored before the probe). Read once at
// start-up.
extern bool translator_probe_pc_late;
// Return prediction (TbReturnTable at TABLE_OFS in the architectural
// state). A call that ends the block, having pushed RET_PC, the linear
// address it returns to (a constant, or computed from the run-time PC in a
// position-independent block), to the stack slot at SLOT: records the
// block's return slot for it (nothing where the block may not chain). The
// caller makes sure that RET_PC is on the block's first page, so that the
// block for it is the same for every linear alias the calling block runs
// at. Reserves the block's jump slot 1, whose exit stores RET_PC at PC_OFS
// in the state when it is a constant (translator_ret_eip_late).
void tcg_gen_ret_predict_push(intptr_t table_ofs, TCGValueI64 slot, TCGValueI64 ret_pc,
                              intptr_t pc_ofs);
// A return that popped PC from the stack slot at SLOT, with the state's key
// flags FLAGS (checked by the target): where the slot's entry is for PC
// and its block's key is this block's, it goes where the entry's return
// slot leads; anything else branches to MISS. Emits only the branch where
// the block may not chain. PC_GLOBAL: PC is the global of the state's PC,
// written by the block, which a block found by linear address may leave
// unwritten on the way that jumps (only the way to MISS, which reads it,
// stores it).
void tcg_gen_ret_predict(intptr_t table_ofs, TCGValueI64 slot, TCGValueI64 pc, uint32_t flags,
                         TCGBranchLabel *miss, bool pc_global = false);
// Whether calls record and returns ask the return prediction at all
// (ORVIK_TCG_RET_PREDICT=0: no call records, no block has a return slot,
// every return goes to the jump-cache probe). Read once at start-up; a
// change takes effect for blocks translated after a flush.
extern bool translator_ret_predict;
// Whether a predicted return of a block found by linear address leaves
// the PC to the exit of the calling block's return slot (only the way that
// misses stores it); ORVIK_TCG_RET_EIP_LATE=0: every predicted return
// stores it. Read once at start-up.
extern bool translator_ret_eip_late;
// Whether blocks translated from now count their returns' predictions in
// the vCPU's jump cache (ret_tries, ret_hits); from ORVIK_TCG_COUNTERS.
extern bool translator_count_returns;
// Whether the jump-cache probe is one op of the back end (ORVIK_TCG_PROBE_OP=0:
// the ops of the loads and compares, as before).
extern bool translator_probe_op;
// Set by tcg_gen_ret_predict_push for the block being translated: its jump
// slot 1 is its return slot (the code generator leaves it virtual).
extern thread_local bool translator_ret_slot;
// Set by the front end for the block being translated when its indirect
// jump goes through a table (base and index: an interpreter's dispatch).
// With ORVIK_TCG_DISPATCH_CHAIN (on; =0 off, read once at start-up) the
// probe of such a jump first compares the target with those of the
// block's free jump slots, each chained to the first target it met on the
// block's page (tb_chain_pc_link), and jumps where the slot leads.
extern thread_local bool translator_dispatch_jump;
// Set by the front end for the block being translated: the jump slots whose
// jumps it emits after the block's end (a side exit's), which the slots of a
// dispatching jump or a return leave alone.
extern thread_local unsigned translator_late_slots;
// Whether a return of a block found by linear address with its own key
// first compares the popped address with the targets of its block's free
// jump slots, each chained to the first return address it met on the
// block's page, before the return prediction's table (ORVIK_TCG_RET_CHAIN=0:
// the table first). Not in blocks that count their returns
// (translator_count_returns). Read once at start-up.
extern bool translator_ret_chain;
extern bool translator_dispatch_chain;
// Whether such a dispatching jump may take every free jump slot of its
// block, the three only it uses included (TB_JMP_SLOTS), so that a handler
// with up to six successors reaches them all through its slots rather than
// the jump cache (ORVIK_TCG_DISPATCH_SLOTS=0: the first three, as a
// return's; read once at start-up).
extern bool translator_dispatch_slots;
// The first two direct jump targets on the block's own page that the block
// being translated chains to (translator_use_goto_tb), which the block
// maker starts loading the lookup entries of before the block runs.
struct TranslatorNextPcs {
    uint64_t pc[2];
    int n;
};
extern thread_local TranslatorNextPcs translator_next_pcs;

// Whether an op of the block translated so far may have written one of the
// N byte ranges {offset, size} of the architectural state: a store into
// one, a store through a pointer other than the state's, or a call of a
// helper that may have side effects. A target whose state at the block's
// start is known (its lookup key) uses it to know the state unchanged. The
// ranges must not hold a global of the code generator (written back by
// its own syncs, not by store ops). LAST: the last op to look at (nullptr:
// every op).
bool translator_may_write_env(const intptr_t (*ranges)[2], int n,
                              const TCGOpRecord *last = nullptr);
