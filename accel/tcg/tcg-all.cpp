// The translating accelerator object "tcg-accel": its options, machine
// initialisation (code generator start-up, thread mode) and statistics,
// and its vCPU operations class "tcg-accel-ops".
#include "accel/tcg/tcg-all.h"

#include <assert.h>
#include <math.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The memory API's headers define the same page geometry as the runtime's.
#include "system/memory.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/accel.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tcg-accel-ops-icount.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "accel/tcg/watchpoint.h"
#include "accel/tcg/xpage.h"
#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "system/vcpu-memory.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg.h"
#include "util/cpus-clock.h"
#include "util/cutils.h"
#include "util/icount.h"
#include "util/yht.h"
#include "yapi/visitor.h"

// Stays false until tcg_init_machine sets it. The accelerator class publishes its address through
// ac->allowed, and tcg_query_jit_text refuses to report while it is false.
bool tcg_allowed;
// Global copy of the "one-insn-per-tb" option. set_one_insn_per_tb writes it together with the
// field of the accelerator object, so the two must change together.
bool one_insn_per_tb;

// Position-independent blocks are the default, and the environment variable can override it.
// Blocks that carry CF_PC_RELATIVE need the extra program counter handling in
// tcg_synchronize_state.
bool tcg_pcrel_enabled(void)
{
    return env_switch("ORVIK_TCG_PCREL", true);
}
// Hook from the generic vCPU to the runtime's record. Both the pointer itself and its result may
// be null, so callers test the pointer before calling it and then the record before using it.
TcgVcpu *(*tcg_vcpu_of)(CPUState *cpu);

namespace {

// THREAD_AUTO is zero, so a zero-filled state starts out undecided. tcg_init_machine replaces it
// with THREAD_ON or THREAD_OFF, and later readers only compare against THREAD_ON.
enum { THREAD_AUTO = 0, THREAD_ON = 1, THREAD_OFF = 2 };

// A checked downcast: an object of another type trips the assertion instead of being read with the
// wrong layout. Callers therefore need no type test of their own.
TcgAcceleratorState *tcg_state(Object *obj)
{
    return (TcgAcceleratorState *)object_dynamic_cast_assert(obj, TYPE_TCG_ACCEL, __FILE__,
                                                             __LINE__, __func__);
}

// Anything but THREAD_ON reads back as "single", including THREAD_AUTO before the machine is
// initialised. The string is a fresh copy that the caller has to free.
char *get_thread(Object *obj, Error **)
{
    return g_strdup(tcg_state(obj)->thread_mode == THREAD_ON ? "multi" : "single");
}

// A rejected value leaves thread_mode as it was and reports through errp. There is no spelling for
// the automatic mode; it applies only when the option is not given.
void set_thread(Object *obj, const char *value, Error **errp)
{
    TcgAcceleratorState *s = tcg_state(obj);
    if (!strcmp(value, "multi")) {
        // The instruction count serves as the virtual clock and goes with a single thread running
        // the vCPUs in turn, so an explicit request for one thread per vCPU is refused. The
        // automatic mode falls back to THREAD_OFF for the same reason.
        if (use_icount) {
            error_setg(errp, "No MTTCG when icount is enabled");
            return;
        }
        s->thread_mode = THREAD_ON;
    } else if (!strcmp(value, "single")) {
        s->thread_mode = THREAD_OFF;
    } else {
        error_setg(errp, "Invalid 'thread' setting %s", value);
    }
}

void get_tb_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value = tcg_state(obj)->tb_size;
    visit_type_uint32(v, name, &value, errp);
}

void set_tb_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value;
    // When the visitor fails, value was never filled in, so the function must leave before storing
    // it. The old size then stays in force.
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    // The number is in MiB; tcg_init_machine turns it into bytes. It is read once there, so a
    // later change does not resize the buffer.
    tcg_state(obj)->tb_size = value;
}

bool get_split_wx(Object *obj, Error **)
{
    return tcg_state(obj)->split_wx;
}
void set_split_wx(Object *obj, bool value, Error **)
{
    tcg_state(obj)->split_wx = value;
}
bool get_one_insn_per_tb(Object *obj, Error **)
{
    return tcg_state(obj)->one_insn_per_tb;
}
void set_one_insn_per_tb(Object *obj, bool value, Error **)
{
    tcg_state(obj)->one_insn_per_tb = value;
    // The global has to follow the object's field, because tcg_get_stats reports the field through
    // the property while code without access to the object can only see the global.
    one_insn_per_tb = value;
}

// A restored guest memory image invalidates every translation.
void tcg_vm_change_state(void *, bool running, RunState state)
{
    if (state == RUN_STATE_RESTORE_VM) {
        // The flush variant used here relies on no vCPU executing translated code at the same
        // time, which the stopped VM provides.
        assert(!running && "!running");
        tb_flush__exclusive_or_serial();
    }
}

// A machine reset starts the guest over: the code translated for the
// boot before goes, and the next boot's code is generated into the same
// pages of the buffer instead of new ones (the vCPUs are stopped while
// the machine resets). Without it every boot's code stayed until the
// buffer filled, so the engine's memory grew with each reset.
static void tcg_machine_reset(void *)
{
    if (tcg_allowed) {
        tb_flush__exclusive_or_serial();
    }
}

// A change of the memory map reaches a vCPU's soft TLB on its own thread,
// before its next block: entries made from the old map (a flash chip
// read straight from its storage, a device page that moved) go.
static void tcg_map_changed_work(CPUState *cpu, uintptr_t)
{
    // The record is looked up again because this runs later than the request that queued it. A
    // vCPU with no record or no jump cache has nothing to flush and is skipped.
    TcgVcpu *v = tcg_vcpu_of ? tcg_vcpu_of(cpu) : nullptr;
    if (v && v->jump_cache) {
        // The jump cache is handed over with the TLB because its entries, too, were found through
        // the old address mappings.
        tlb_flush(env_tlb(v->env), v->jump_cache);
    }
}

static void tcg_map_changed(CPUState *cpu)
{
    // Only queues the work and returns, so the caller must not expect the TLB to be flushed yet. A
    // vCPU without a runtime record gets no work item.
    if (tcg_vcpu_of && tcg_vcpu_of(cpu)) {
        async_run_on_cpu(cpu, tcg_map_changed_work, 0);
    }
}

// Resolves the thread mode first, since the number of threads is an argument of tcg_init, then
// installs the handlers and flags, and starts the code generator last. tcg_accel_ops_init reads
// the resolved mode, so it has to run after this.
int tcg_init_machine(Accelerator *accel, MachineState *ms)
{
    TcgAcceleratorState *s = tcg_state(OBJECT(accel));
    // The x86 guest runs one thread per vCPU.
    const bool capable = true;
    // The maximum is used rather than the number of vCPUs present now, so that vCPUs plugged in
    // later are covered too. Without a machine, or with a maximum of zero, the count is 1.
    unsigned max_cpus = ms && ms->smp.max_cpus ? ms->smp.max_cpus : 1;
    unsigned max_threads = 1;
    switch (s->thread_mode) {
    case THREAD_AUTO:
        // With max_cpus of 8 and no icount, the mode becomes THREAD_ON and max_threads 8. With
        // icount it becomes THREAD_OFF and max_threads keeps its initial 1, because one thread
        // then runs all vCPUs.
        if (capable && !use_icount) {
            s->thread_mode = THREAD_ON;
            max_threads = max_cpus;
        } else {
            s->thread_mode = THREAD_OFF;
        }
        break;
    case THREAD_ON:
        if (!capable) {
            fprintf(stderr, "warning: Guest not yet converted to MTTCG - you may get unexpected results\n");
        }
        max_threads = max_cpus;
        break;
    case THREAD_OFF:
        break;
    default:
        assert(!"thread mode");
    }
    yavo_add_vm_change_state_handler(tcg_vm_change_state, nullptr);
    yavo_register_reset(tcg_machine_reset, nullptr);
    // From here on, a change of the memory map queues a TLB flush for the vCPU it is reported for.
    cpu_address_space_map_changed = tcg_map_changed;
    accel->debug_step_caps = SSTEP_CAP_ENABLE | SSTEP_CAP_NOIRQ | SSTEP_CAP_NOTIMER;
    accel->reverse_debug = false;
    tcg_allowed = true;
    // RAM made from now on tracks which pages hold translated code.
    memory_tcg_allowed = true;
    tb_htable_init();
    // The shift converts MiB to bytes: 64 becomes 67108864. The cast comes before the shift
    // because in 32 bits a size of 4096 or more would wrap; 4096 would become 0.
    tcg_init((size_t)s->tb_size << 20, s->split_wx, max_threads);
    tcg_prologue_init();
    tcg_ldst_helpers_init();
    return 0;
}

// Fails with an error naming the CPU type when the hook is not installed or yields no record.
// Otherwise the result is that of the runtime's own set-up, which tcg_cpu_unrealize undoes.
bool tcg_cpu_realize(CPUState *cpu, Error **errp)
{
    TcgVcpu *v = tcg_vcpu_of ? tcg_vcpu_of(cpu) : nullptr;
    if (!v) {
        // Without the guest's front end there is no code to translate.
        error_setg(errp, "TCG cannot run CPU type '%s': no translator for this guest",
                   object_get_typename(OBJECT(cpu)));
        return false;
    }
    return tcg_exec_realizefn(v);
}

void tcg_cpu_unrealize(CPUState *cpu)
{
    if (tcg_vcpu_of && tcg_vcpu_of(cpu)) {
        tcg_exec_unrealizefn(tcg_vcpu_of(cpu));
    }
}

void tcg_accel_instance_init(Object *obj)
{
    tcg_state(obj)->split_wx = false;
}

// Properties are added to the class, so they exist once for all instances, while the getters and
// setters work on the object they are given. "tb-size" goes through a visitor because it is a
// number; the string and boolean options use the typed helpers.
void tcg_accel_class_init(ObjectClass *oc, void *)
{
    AcceleratorClass *ac = (AcceleratorClass *)oc;
    ac->name = "tcg";
    ac->init_machine = tcg_init_machine;
    ac->cpu_common_realize = tcg_cpu_realize;
    ac->cpu_common_unrealize = tcg_cpu_unrealize;
    ac->get_stats = tcg_get_stats;
    ac->allowed = &tcg_allowed;
    object_class_property_add_str(oc, "thread", get_thread, set_thread);
    object_class_property_add(oc, "tb-size", "int", get_tb_size, set_tb_size, nullptr, nullptr);
    object_class_property_set_description(oc, "tb-size", "TCG translation block cache size");
    object_class_property_add_bool(oc, "split-wx", get_split_wx, set_split_wx);
    object_class_property_set_description(oc, "split-wx",
                                          "Map jit pages into separate RW and RX regions");
    object_class_property_add_bool(oc, "one-insn-per-tb", get_one_insn_per_tb,
                                   set_one_insn_per_tb);
    object_class_property_set_description(oc, "one-insn-per-tb",
                                          "Only put one guest insn in each translation block");
}

void tcg_cpu_reset_hold(CPUState *cpu)
{
    TcgVcpu *v = tcg_vcpu_of ? tcg_vcpu_of(cpu) : nullptr;
    if (!v) {
        return;
    }
    // Both caches go, so that after the reset no block and no translation is found through an
    // address mapping from before it.
    tcg_flush_jmp_cache(v->jump_cache);
    tlb_flush(env_tlb(v->env), v->jump_cache);
    // A HLT or MWAIT the vCPU sat in before the reset is over: from here
    // the generic halted flag alone says whether the vCPU waits (for the
    // start-up IPI, on all but the first). A stale halt here would park the
    // first vCPU at the reset vector until an interrupt that never comes.
    v->halted = 0;
}
// The vCPU argument is unused: breakpoints are inserted by type, address and length alone, not for
// one vCPU. The removal below works the same way and must be given the same three values.
int tcg_insert_breakpoint(CPUState *, int type, uint64_t addr, uint64_t len)
{
    return tcg_insert_gdbstub_breakpoint(type, addr, len);
}
int tcg_remove_breakpoint(CPUState *, int type, uint64_t addr, uint64_t len)
{
    return tcg_remove_gdbstub_breakpoint(type, addr, len);
}
void tcg_remove_all_breakpoints(CPUState *cpu)
{
    // A vCPU without a runtime record is skipped silently, as there is nothing to pass on.
    if (!tcg_vcpu_of || !tcg_vcpu_of(cpu)) {
        return;
    }
    tcg_remove_all_gdbstub_breakpoints(tcg_vcpu_of(cpu));
}

// The debugger's single-step flags of the CPU go to its runtime record;
// blocks translated for stepping are keyed apart by their flags.
int tcg_guest_debug_changed(CPUState *cpu)
{
    TcgVcpu *v = tcg_vcpu_of ? tcg_vcpu_of(cpu) : nullptr;
    if (v) {
        // The record holds one byte, so only flags in bits 0 to 7 survive the cast. A new
        // single-step flag above that range would be lost here.
        v->single_step = (uint8_t)cpu->singlestep_flags;
    }
    return 0;
}

}  // namespace

// The translator keeps the registers in the vCPU's record; only the
// instruction pointer and the lazy flags lag behind inside a block. A
// device serving an access of its own vCPU gets them restored to the
// accessing instruction. A position-independent block computes its
// addresses from the program counter it had at its start (or where it last
// set it): the end of the access puts that one back.
void tcg_synchronize_state(CPUState *cpu)
{
    TcgVcpu *v = tcg_vcpu_of ? tcg_vcpu_of(cpu) : nullptr;
    // Restoring makes sense only on the vCPU's own thread and during an access made from
    // translated code. tcg_io_retaddr is the host address of that access and is zero otherwise; in
    // both other cases the record is left alone.
    if (v && v == tcg_current_vcpu() && tcg_io_retaddr) {
        TranslatedBlock *tb = tcg_tb_lookup(tcg_io_retaddr);
        // The block's own program counter has to be saved before cpu_restore_state overwrites it.
        // If it has been moved already, it is not saved again, and a front end without get_pc
        // offers no value to save.
        if (tb && (tb->cflags & CF_PC_RELATIVE) && !tcg_io_pc_moved && v->ops->get_pc) {
            tcg_io_pc_keep(v);
        }
        cpu_restore_state(v, tcg_io_retaddr);
    }
}

namespace {

// Fills the operations table in layers: the thread functions follow the thread mode, the common
// functions come next, and icount then replaces some of them. The icount part must stay after the
// defaults, or they would overwrite it.
void tcg_accel_ops_init(AcceleratorClass *ac)
{
    AcceleratorVcpuOps *ops = ac->ops;
    // The thread mode is resolved by the machine's accelerator.
    Accelerator *accel = current_accel();
    // With no accelerator yet, one thread per vCPU is assumed. A mode still at THREAD_AUTO would
    // count as not multi and select the round-robin functions. Creation and kick must come from
    // the same family, so both use this one flag.
    bool multi = !accel || tcg_state(OBJECT(accel))->thread_mode == THREAD_ON;
    ops->create_vcpu_thread = multi ? tcg_mttcg_create_vcpu_thread : tcg_rr_create_vcpu_thread;
    ops->kick_vcpu_thread = multi ? tcg_mttcg_kick_vcpu_thread : tcg_rr_kick_vcpu_thread;
    ops->handle_interrupt = tcg_vcpu_handle_interrupt;
    ops->reset_interrupt = tcg_vcpu_reset_interrupt;
    ops->cpu_post_load = tcg_vcpu_post_load;
    ops->synchronize_state = tcg_synchronize_state;
    if (use_icount) {
        // The virtual clock is the instruction count.
        static const CpusClockOps icount_clock_ops = {icount_get, nullptr};
        // Only the interrupt request side changes for icount; reset_interrupt and cpu_post_load
        // keep the common functions set above.
        ops->handle_interrupt = icount_handle_interrupt;
        ops->get_virtual_clock = icount_get;
        ops->get_elapsed_ticks = icount_get;
        cpus_set_clock_ops(&icount_clock_ops);
    }
    ops->cpu_reset_hold = tcg_cpu_reset_hold;
    ops->insert_breakpoint = tcg_insert_breakpoint;
    ops->remove_breakpoint = tcg_remove_breakpoint;
    ops->remove_all_breakpoints = tcg_remove_all_breakpoints;
    ops->guest_debug_changed = tcg_guest_debug_changed;
}

void tcg_accel_ops_class_init(ObjectClass *oc, void *)
{
    ((AcceleratorVcpuOps *)oc)->ops_init = tcg_accel_ops_init;
}

// The operations type takes its name from the accelerator's by appending "-ops", so renaming one
// renames the other. It is abstract because only its class, which carries the function table, is
// used and no instance is made.
const TypeDescriptor tcg_types[] = {
    {
        .name = TYPE_TCG_ACCEL,
        .parent = TYPE_ACCEL,
        .instance_size = sizeof(TcgAcceleratorState),
        .instance_init = tcg_accel_instance_init,
        .class_size = sizeof(AcceleratorClass),
        .class_init = tcg_accel_class_init,
    },
    {
        .name = TYPE_TCG_ACCEL "-ops",
        .parent = TYPE_ACCEL_OPS,
        .abstract = true,
        .class_size = sizeof(AcceleratorVcpuOps),
        .class_init = tcg_accel_ops_class_init,
    },
};

void register_tcg_types(void)
{
    // The parent types named in the table come from the accelerator core, so its registration is
    // requested first instead of relying on the order in which the type_init functions run.
    accel_register_types();
    // Makes a second call harmless, since a type name may be registered only once. The count
    // passed below must match the number of entries in tcg_types, or added types would be left
    // out.
    if (!object_class_by_name(TYPE_TCG_ACCEL)) {
        type_register_static_array(tcg_types, 2);
    }
}

}  // namespace

type_init(register_tcg_types)

bool yavo_tcg_mttcg_enabled(void)
{
    // Requires the current accelerator to be this one, as the cast in tcg_state asserts it. The
    // answer is final only after tcg_init_machine, because THREAD_AUTO gives false.
    Accelerator *a = current_accel();
    return tcg_state(OBJECT(a))->thread_mode == THREAD_ON;
}

namespace {

// Running totals for one walk over all blocks. It must start zeroed, because the callback only
// adds to it and raises the maximum.
struct TbTreeStats {
    size_t nb_tbs;
    size_t host_size;
    size_t target_size;
    size_t max_target_size;
    size_t cross_page;
    size_t direct_jmp_count;
    size_t direct_jmp2_count;
};

// Called once per block, with the block itself as the key. Returning 0 lets the walk go on to the
// next block.
int tb_tree_stats_iter(void *key, void *, void *data)
{
    const TranslatedBlock *tb = (const TranslatedBlock *)key;
    TbTreeStats *t = (TbTreeStats *)data;
    t->nb_tbs++;
    t->host_size += tb->code_size;
    t->target_size += tb->size;
    if (tb->size > t->max_target_size) {
        t->max_target_size = tb->size;
    }
    // The second page is set only for a block whose guest code runs over into another page.
    if (tb->phys_page[1] != TB_PAGE_NONE) {
        t->cross_page++;
    }
    // Slot 1 is looked at only when slot 0 is in use, so direct_jmp2_count is a subset of
    // direct_jmp_count. A block with both jumps raises both counters by one.
    if (tb->reset_offset[0] != TB_JMP_OFFSET_INVALID) {
        t->direct_jmp_count++;
        if (tb->reset_offset[1] != TB_JMP_OFFSET_INVALID) {
            t->direct_jmp2_count++;
        }
    }
    return 0;
}

// Rounds down, so 2 of 3 gives 66, and returns 0 for an empty whole, which keeps the report free
// of a division by zero when no block exists.
size_t percent(size_t part, size_t whole)
{
    return whole ? part * 100 / whole : 0;
}

// The block hash table's use: head buckets, chain occupancy and length.
void tb_hash_stats_text(GString *buf)
{
    YhtStats hst;
    tb_htable_statistics(&hst);
    // Without head buckets the ratio below would divide by zero, so the whole text is left out.
    // The statistics are still destroyed at the end, whichever parts were printed.
    if (hst.head_buckets) {
        g_string_append_printf(buf, "TB hash buckets     %zu/%zu (%0.2f%% head buckets used)\n",
                               hst.used_head_buckets, hst.head_buckets,
                               (double)hst.used_head_buckets / hst.head_buckets * 100);
        double occ = ydist_avg(&hst.occupancy);
        // The average is not a number when the distribution holds no samples; no line is printed
        // then.
        if (!isnan(occ)) {
            uint32_t flags = YDIST_PR_BORDER | YDIST_PR_LABELS | YDIST_PR_PERCENT | YDIST_PR_100X;
            if (ydist_xmax(&hst.occupancy) - ydist_xmin(&hst.occupancy) == 1) {
                flags |= YDIST_PR_NODECIMAL;
            }
            char *hist = ydist_pr(&hst.occupancy, 10, flags);
            g_string_append_printf(buf, "TB hash occupancy   %0.2f%% avg chain occ. Histogram: %s\n",
                                   occ * 100, hist);
            g_free(hist);
        }
        double chain = ydist_avg(&hst.chain);
        if (!isnan(chain)) {
            char *hist;
            // The bin choice follows the spread of the chain lengths. Lengths from 1 to 12 differ
            // by 11 and are gathered into 10 bins; lengths from 1 to 4 differ by 3 and take the
            // other branch, with whole-number labels and no bin ranges.
            if (ydist_xmax(&hst.chain) - ydist_xmin(&hst.chain) > 10) {
                hist = ydist_pr(&hst.chain, 10, YDIST_PR_BORDER | YDIST_PR_LABELS);
            } else {
                hist = ydist_pr(&hst.chain, 0,
                                YDIST_PR_BORDER | YDIST_PR_LABELS | YDIST_PR_NODECIMAL |
                                    YDIST_PR_NOBINRANGE);
            }
            g_string_append_printf(buf, "TB hash avg chain   %0.3f buckets. Histogram: %s\n", chain,
                                   hist);
            g_free(hist);
        }
    }
    yht_statistics_destroy(&hst);
}

// Sums over all vCPUs, filled by add_tlb_flush_counts. It has to start zeroed, because each call
// adds its vCPU's counters to what is there.
struct TlbFlushCounts {
    size_t full, part, elide, allocs, nonglobal, page, fills, resizes, global_drops, jc_miss, jc_miss_empty, second_hits, table_hits, ret_tries, ret_hits, revived, stale_rejected, code_fills, code_replaced;
};

// Runs on the thread that asks for the statistics while the vCPUs may still be counting. Relaxed
// atomic loads give an intact value for each counter but no common moment, so related counters can
// differ slightly from one another.
int add_tlb_flush_counts(TcgVcpu *cpu, void *opaque)
{
    TlbFlushCounts *n = (TlbFlushCounts *)opaque;
    const SoftTlb *tlb = env_tlb(cpu->env);
    n->full += __atomic_load_n(&tlb->c.full_flushes, __ATOMIC_RELAXED);
    n->part += __atomic_load_n(&tlb->c.partial_flushes, __ATOMIC_RELAXED);
    n->elide += __atomic_load_n(&tlb->c.elided_flushes, __ATOMIC_RELAXED);
    n->nonglobal += __atomic_load_n(&tlb->c.nonglobal_flushes, __ATOMIC_RELAXED);
    n->page += __atomic_load_n(&tlb->c.page_flushes, __ATOMIC_RELAXED);
    n->fills += __atomic_load_n(&tlb->c.fills, __ATOMIC_RELAXED);
    n->resizes += __atomic_load_n(&tlb->c.resizes, __ATOMIC_RELAXED);
    n->global_drops += __atomic_load_n(&tlb->c.global_drops, __ATOMIC_RELAXED);
    n->code_fills += __atomic_load_n(&tlb->code.fills, __ATOMIC_RELAXED);
    n->code_replaced += __atomic_load_n(&tlb->code.replaced, __ATOMIC_RELAXED);
    // Table allocations are counted separately for each MMU index, unlike the other TLB counters,
    // and are added up into one number here.
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        n->allocs += __atomic_load_n(&tlb->d[i].table_allocs, __ATOMIC_RELAXED);
    }
    // A vCPU may have no jump cache; its TLB counters are still included.
    if (const TbJumpCache *jc = cpu->jump_cache) {
        n->jc_miss += __atomic_load_n(&jc->misses, __ATOMIC_RELAXED);
        n->jc_miss_empty += __atomic_load_n(&jc->misses_empty, __ATOMIC_RELAXED);
        n->second_hits += __atomic_load_n(&jc->second_hits, __ATOMIC_RELAXED);
        n->table_hits += __atomic_load_n(&jc->table_hits, __ATOMIC_RELAXED);
        n->revived += __atomic_load_n(&jc->revived, __ATOMIC_RELAXED);
        n->stale_rejected += __atomic_load_n(&jc->stale_rejected, __ATOMIC_RELAXED);
        n->ret_tries += __atomic_load_n(&jc->ret_tries, __ATOMIC_RELAXED);
        n->ret_hits += __atomic_load_n(&jc->ret_hits, __ATOMIC_RELAXED);
    }
    return 0;
}

}  // namespace

void tcg_get_stats(Accelerator *accel, GString *buf)
{
    g_string_append_printf(buf, "Accelerator settings:\n");
    Error *err = nullptr;
    // Reads the option through the property interface, which also checks that it is registered. A
    // failure would be a programming error and therefore asserts instead of being reported.
    bool one = object_property_get_bool(OBJECT(accel), "one-insn-per-tb", &err);
    assert(!err);
    g_string_append_printf(buf, "one-insn-per-tb: %s\n\n", one ? "on" : "off");

    TbTreeStats t = {};
    tcg_tb_foreach(tb_tree_stats_iter, &t);
    // With no blocks n is 0, and the averages and percentages below then come out as 0 instead of
    // dividing by zero.
    size_t n = t.nb_tbs;
    g_string_append_printf(buf, "Translation buffer state:\n");
    g_string_append_printf(buf, "gen code size       %zu/%zu\n", tcg_code_size(),
                           tcg_code_capacity());
    g_string_append_printf(buf, "TB count            %zu\n", n);
    g_string_append_printf(buf, "TB avg target size  %zu max=%zu bytes\n",
                           n ? t.target_size / n : 0, t.max_target_size);
    // For 10 blocks with 3000 host bytes and 1000 guest bytes in total, this prints an average of
    // 300 bytes and an expansion ratio of 3.0.
    g_string_append_printf(buf, "TB avg host size    %zu bytes (expansion ratio: %0.1f)\n",
                           n ? t.host_size / n : 0,
                           t.target_size ? (double)t.host_size / (double)t.target_size : 0.0);
    g_string_append_printf(buf, "cross page TB count %zu (%zu%%)\n", t.cross_page,
                           percent(t.cross_page, n));
    // Both percentages are of all blocks, not of each other: with 10 blocks, 8 of them with a
    // direct jump and 5 with two, the line reads 8 (80%) (2 jumps=5 50%).
    g_string_append_printf(buf, "direct jump count   %zu (%zu%%) (2 jumps=%zu %zu%%)\n",
                           t.direct_jmp_count, percent(t.direct_jmp_count, n),
                           t.direct_jmp2_count, percent(t.direct_jmp2_count, n));
    tb_hash_stats_text(buf);
    g_string_append_printf(buf, "\nStatistics:\n");
    g_string_append_printf(buf, "TB flush count      %u\n", tb_flush_count());
    g_string_append_printf(buf, "TB invalidate count %u\n", tb_invalidate_count());
    TlbFlushCounts flushes = {};
    tcg_vcpu_foreach(add_tlb_flush_counts, &flushes);
    // The finer counters the boot-road benchmark reads, for a developer
    // who asks for them: the text is otherwise the one tools expect.
    static const bool detail = getenv("ORVIK_TCG_COUNTERS") != nullptr;
    // The environment is looked at once, on the first report, so setting the variable later has no
    // effect. Its mere presence counts; even a value of 0 turns the counters on.
    if (detail) {
        g_string_append_printf(buf, "TLB nonglobal flushes %zu\n", flushes.nonglobal);
        g_string_append_printf(buf, "TLB page flushes    %zu\n", flushes.page);
        g_string_append_printf(buf, "TLB fills           %zu\n", flushes.fills);
        g_string_append_printf(buf, "TLB resizes         %zu\n", flushes.resizes);
        g_string_append_printf(buf, "TLB global drops    %zu\n", flushes.global_drops);
        g_string_append_printf(buf, "TB jump cache misses %zu\n", flushes.jc_miss);
        g_string_append_printf(buf, "TB jump cache misses on empty %zu\n", flushes.jc_miss_empty);
        g_string_append_printf(buf, "TB second cache hits %zu\n", flushes.second_hits);
        g_string_append_printf(buf, "TB hash table hits  %zu\n", flushes.table_hits);
        g_string_append_printf(buf, "TB jump cache revivals %zu\n", flushes.revived);
        g_string_append_printf(buf, "TB jump cache stale rejects %zu\n", flushes.stale_rejected);
        g_string_append_printf(buf, "TB return predictions %zu\n", flushes.ret_tries);
        g_string_append_printf(buf, "TB return prediction hits %zu\n", flushes.ret_hits);
        // These counts are kept for the whole runtime rather than per vCPU, so they are fetched
        // separately from the sums above.
        TbXpageCounts xp = tb_xpage_counts();
        g_string_append_printf(buf, "TB cross-page links %llu\n", (unsigned long long)xp.guarded_links);
        g_string_append_printf(buf, "TB cross-page lookup links %llu\n",
                               (unsigned long long)xp.shared_links);
        g_string_append_printf(buf, "TB cross-page guard misses %llu\n", (unsigned long long)xp.misses);
        g_string_append_printf(buf, "TB cross-page entries %llu\n", (unsigned long long)xp.entries);
        g_string_append_printf(buf, "TB cross-page TLB test fails %llu\n",
                               (unsigned long long)xp.guard_fails);
        g_string_append_printf(buf, "TB two-page second-test links %llu\n",
                               (unsigned long long)xp.second_links);
        g_string_append_printf(buf, "TLB code page fills %zu\n", flushes.code_fills);
        g_string_append_printf(buf, "TLB code page replacements %zu\n", flushes.code_replaced);
    }
    g_string_append_printf(buf, "TLB table allocs    %zu\n", flushes.allocs);
    g_string_append_printf(buf, "TLB full flushes    %zu\n", flushes.full);
    g_string_append_printf(buf, "TLB partial flushes %zu\n", flushes.part);
    g_string_append_printf(buf, "TLB elided flushes  %zu\n", flushes.elide);
    if (use_icount) {
        // Both clocks are in nanoseconds, and the division gives milliseconds, cut toward zero: a
        // lead of 25000000 prints 25. The result is positive when the host clock is ahead of the
        // guest and negative when the guest is ahead.
        g_string_append_printf(buf, "Host - Guest clock  %lli ms\n",
                               (long long)((cpu_get_clock() - icount_get()) / 1000000));
        if (icount_align_option) {
            // The delay is negated for printing, so a stored -3000000 appears as 3 ms, while the
            // advance below is printed with its own sign. Both are shown only with the align
            // option on and read NA otherwise.
            g_string_append_printf(buf, "Max guest delay     %lli ms\n",
                                   (long long)(-max_delay / 1000000));
            g_string_append_printf(buf, "Max guest advance   %lli ms\n",
                                   (long long)(max_advance / 1000000));
        } else {
            g_string_append_printf(buf, "Max guest delay     NA\n");
            g_string_append_printf(buf, "Max guest advance   NA\n");
        }
    }
}

void tcg_dump_stats(GString *buf)
{
    tcg_get_stats(current_accel(), buf);
}

GString *tcg_query_jit_text(Error **errp)
{
    // Also refuses before the machine is initialised, since the flag is set only there. Returning
    // here keeps the report from touching a code generator that was never started.
    if (!tcg_allowed) {
        error_setg(errp, "JIT information is only available with accel=tcg");
        return nullptr;
    }
    GString *buf = g_string_new("");
    tcg_dump_stats(buf);
    // The caller owns the returned string and has to free it; on failure it gets a null pointer
    // and errp is set.
    return buf;
}
