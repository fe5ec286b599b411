// Accelerator framework: type registration, selection, binding to the
// machine, vCPU operations and per-CPU hooks.
#include "monitor/monitor.h"
#include "accel/accel.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "system/cpus.h"
#include "util/bql.h"
#include "util/thread.h"

typedef struct HumanReadableText HumanReadableText;
// The statistics command's text handler (the machine-protocol command of
// the statistics text, built with the translating accelerator's commands).
HumanReadableText *ymp_x_accel_stats(Error **errp);

namespace {

// Set as the last step of accel_init_ops_interfaces and cleared by accel_remove_interfaces, so a
// non-null value has passed both checks on required operations.
AcceleratorVcpuOps *installed_ops;
// Created on the first accel_init_interfaces and kept from then on. Later calls only empty and
// refill it. Keys and values are class pointers that the table does not own.
GHashTable *class_hooks;  // CPU class -> hooks

// Calls on the whole VM in progress outside the big lock; each vCPU keeps
// its own counter in CPUState::in_ioctl_lock.
YavoLockCnt accel_in_ioctl_lock;
// Set whenever such a call ends.
YavoEvent accel_in_ioctl_event;

// Null until accel_cpu_common_realize allocates the counter and again after unrealize, so callers
// must check the result.
YavoLockCnt *cpu_ioctl_counter(CPUState *cpu)
{
    return (YavoLockCnt *)cpu->in_ioctl_lock;
}

const TypeDescriptor accel_type = {
    .name = TYPE_ACCEL,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Accelerator),
    .abstract = true,
    .class_size = sizeof(AcceleratorClass),
};

// The operations base class is set up once, when the first accelerator's
// operations are looked up: "info accel" then prints the statistics text.
void accel_ops_class_init(ObjectClass *, void *)
{
    monitor_register_hmp_info_hrt("accel", ymp_x_accel_stats);
}

const TypeDescriptor accel_ops_type = {
    .name = TYPE_ACCEL_OPS,
    .parent = TYPE_OBJECT,
    .abstract = true,
    .class_size = sizeof(AcceleratorVcpuOps),
    .class_init = accel_ops_class_init,
};

// Returns a newly allocated string that the caller releases with g_free.
char *cpu_hooks_type_name(void)
{
    return g_strdup_printf("accel-%s", target_cpu_type());
}

void do_yavo_init_accel_types(void)
{
    accel_register_types();
}

struct HookWalk {
    AcceleratorCpuHooks *hooks;
    const char *cpu_type;
};

// Runs for each class under the target's CPU type. Each concrete class gets its own entry because
// accel_cpu_hooks_of looks up the exact class and does not climb to parents.
void attach_hooks(ObjectClass *klass, void *opaque)
{
    HookWalk *w = (HookWalk *)opaque;
    if (object_class_is_abstract(klass)) {
        return;
    }
    g_hash_table_insert(class_hooks, klass, w->hooks);
    if (w->hooks->attach_to_cpu_class) {
        w->hooks->attach_to_cpu_class(klass);
    }
}

AcceleratorClass *accel_class_of(Accelerator *accel)
{
    return (AcceleratorClass *)object_class_dynamic_cast_assert(object_get_class(OBJECT(accel)),
                                                                TYPE_ACCEL, __FILE__, __LINE__,
                                                                __func__);
}

}  // namespace

type_init(do_yavo_init_accel_types)

void accel_register_types(void)
{
    // Registration can be reached from the YOM module list and by a direct call. The second
    // arrival stops here, which also keeps accel_blocker_init from resetting counters that may be
    // in use.
    if (object_class_by_name(TYPE_ACCEL)) {
        return;
    }
    accel_blocker_init();
    type_register_static(&accel_type);
    type_register_static(&accel_ops_type);
    char *name = cpu_hooks_type_name();
    TypeDescriptor hooks = {};
    hooks.name = name;  // the type system keeps its own copy
    hooks.parent = TYPE_OBJECT;
    hooks.abstract = true;
    hooks.class_size = sizeof(AcceleratorCpuHooks);
    type_register_static(&hooks);
    g_free(name);
}

// Turns a short name into a class name by adding the suffix: "unittest" is looked up as
// "unittest-accel". An unknown name gives null, whereas a class of that name outside the
// accelerator family trips the checked cast.
AcceleratorClass *accel_find(const char *name)
{
    char *type = g_strdup_printf("%s" ACCEL_CLASS_SUFFIX, name);
    ObjectClass *oc = module_object_class_by_name(type);
    g_free(type);
    if (!oc) {
        return nullptr;
    }
    return (AcceleratorClass *)object_class_dynamic_cast_assert(oc, TYPE_ACCEL, __FILE__, __LINE__,
                                                                __func__);
}

Accelerator *current_accel(void)
{
    return current_machine ? (Accelerator *)current_machine->accelerator : nullptr;
}

const char *current_accel_name(void)
{
    Accelerator *a = current_accel();
    return a ? accel_class_of(a)->name : nullptr;
}

// Binds ACCEL to MS and runs its initialiser. A negative result undoes the binding and drops the
// caller's reference, so the caller must not touch ACCEL afterwards. On success the reference is
// kept, and the machine's pointer takes no additional one.
int accel_init_machine(Accelerator *accel, MachineState *ms)
{
    AcceleratorClass *ac = accel_class_of(accel);
    // The binding and the allowed flag are in place before init_machine runs, so code called from
    // it already sees this accelerator as the machine's own.
    ms->accelerator = OBJECT(accel);
    *ac->allowed = true;
    int ret = ac->init_machine(accel, ms);
    if (ret < 0) {
        ms->accelerator = nullptr;
        *ac->allowed = false;
        object_unref(accel);
    }
    return ret;
}

// The machine must already have an accelerator bound: unlike current_accel_name, this path does
// not check for null.
void accel_setup_post(MachineState *ms)
{
    Accelerator *accel = (Accelerator *)ms->accelerator;
    AcceleratorClass *ac = accel_class_of(accel);
    if (ac->setup_post) {
        ac->setup_post(accel);
    }
}

void accel_pre_resume(MachineState *ms, bool step_pending)
{
    Accelerator *accel = (Accelerator *)ms->accelerator;
    AcceleratorClass *ac = accel_class_of(accel);
    if (ac->pre_resume_vm) {
        ac->pre_resume_vm(accel, step_pending);
    }
}

// Finds the operations class by suffixing the accelerator's class name, so "unittest-accel" leads
// to "unittest-accel-ops". An accelerator cannot run without its operations, so a failed lookup
// ends the process.
void accel_init_ops_interfaces(AcceleratorClass *ac)
{
    const char *ac_name = object_class_get_name(OBJECT_CLASS(ac));
    assert(ac_name != nullptr && "ac_name != NULL");
    char *ops_name = g_strdup_printf("%s" ACCEL_OPS_SUFFIX, ac_name);
    ObjectClass *oc = module_object_class_by_name(ops_name);
    if (!oc) {
        fprintf(stderr, "fatal: could not load module for type '%s'\n", ops_name);
        exit(1);
    }
    g_free(ops_name);
    AcceleratorVcpuOps *ops = (AcceleratorVcpuOps *)object_class_dynamic_cast_assert(
        oc, TYPE_ACCEL_OPS, __FILE__, __LINE__, __func__);
    // Must come before ops_init, which receives only the accelerator class and may fill in the
    // operations through this pointer.
    ac->ops = ops;
    if (ops->ops_init) {
        ops->ops_init(ac);
    }
    // The vCPU control layer requires these two.
    assert(ops->create_vcpu_thread && "ops->create_vcpu_thread != NULL");
    assert(ops->handle_interrupt && "ops->handle_interrupt != NULL");
    installed_ops = ops;
}

AcceleratorVcpuOps *accel_vcpu_ops(void)
{
    return installed_ops;
}

namespace {

// A withdrawn request reaches the installed accelerator's own copy.
void accel_cpu_reset_interrupt(CPUState *cpu, int mask)
{
    if (installed_ops && installed_ops->reset_interrupt) {
        installed_ops->reset_interrupt(cpu, mask);
    }
}

}  // namespace

// Installs everything that depends on the chosen accelerator: vCPU operations, the CPU base type's
// callbacks, then the per-class hooks. CPU objects created earlier miss cpu_instance_init, since
// accel_cpu_instance_init finds no entry for their class.
void accel_init_interfaces(AcceleratorClass *ac)
{
    const char *ac_name = object_class_get_name(OBJECT_CLASS(ac));
    assert(ac_name != nullptr && "ac_name != NULL");
    accel_init_ops_interfaces(ac);
    // The CPU base type reaches the accelerator through its hooks.
    cpu_hooks.accel_realize = accel_cpu_common_realize;
    cpu_hooks.accel_unrealize = accel_cpu_common_unrealize;
    cpu_hooks.accel_reset_interrupt = accel_cpu_reset_interrupt;
    const char *cpu_type = target_cpu_type();
    // The hooks class is named after both sides: "unittest-accel" with CPU type "x" gives
    // "unittest-accel-x". Having no such class is allowed.
    char *hooks_name = g_strdup_printf("%s-%s", ac_name, cpu_type);
    ObjectClass *hc = object_class_by_name(hooks_name);
    g_free(hooks_name);
    if (!class_hooks) {
        class_hooks = g_hash_table_new(g_direct_hash, g_direct_equal);
    }
    // Emptied before the early return below, so hooks of a previously installed accelerator cannot
    // survive when the new one has none.
    g_hash_table_remove_all(class_hooks);
    if (!hc || !object_class_by_name(cpu_type)) {
        return;
    }
    HookWalk w = {(AcceleratorCpuHooks *)hc, cpu_type};
    object_class_foreach(attach_hooks, cpu_type, false, &w);
}

void accel_remove_interfaces(void)
{
    cpu_hooks.accel_realize = nullptr;
    cpu_hooks.accel_unrealize = nullptr;
    cpu_hooks.accel_reset_interrupt = nullptr;
    // The table itself stays allocated but empty, so lookups return null and a later
    // accel_init_interfaces can fill it again.
    if (class_hooks) {
        g_hash_table_remove_all(class_hooks);
    }
    installed_ops = nullptr;
}

AcceleratorCpuHooks *accel_cpu_hooks_of(ObjectClass *cpu_class)
{
    return class_hooks ? (AcceleratorCpuHooks *)g_hash_table_lookup(class_hooks, cpu_class) : nullptr;
}

void accel_cpu_instance_init(CPUState *cpu)
{
    AcceleratorCpuHooks *h = accel_cpu_hooks_of(object_get_class(OBJECT(cpu)));
    if (h && h->cpu_instance_init) {
        h->cpu_instance_init(cpu);
    }
}

namespace {

// Runs up to three realize steps in a fixed order: the hook for the CPU's class, the accelerator
// class's step, then the operations' step. The first one to return false ends the sequence with
// its error in ERRP; a step that is not provided counts as success.
bool accel_cpu_realize_hooks(CPUState *cpu, Error **errp)
{
    AcceleratorCpuHooks *h = accel_cpu_hooks_of(object_get_class(OBJECT(cpu)));
    if (h && h->cpu_realize_hook && !h->cpu_realize_hook(cpu, errp)) {
        return false;
    }
    Accelerator *accel = current_accel();
    AcceleratorClass *ac = accel ? accel_class_of(accel) : nullptr;
    if (ac && ac->cpu_common_realize && !ac->cpu_common_realize(cpu, errp)) {
        return false;
    }
    if (ac && ac->ops && ac->ops->cpu_realize_hook) {
        return ac->ops->cpu_realize_hook(cpu, errp);
    }
    return true;
}

// Clears the pointer after freeing, so a second call does nothing and the blocker functions treat
// the vCPU as one without a counter.
void cpu_ioctl_counter_free(CPUState *cpu)
{
    YavoLockCnt *c = cpu_ioctl_counter(cpu);
    if (c) {
        yavo_lockcnt_destroy(c);
        g_free(c);
        cpu->in_ioctl_lock = nullptr;
    }
}

}  // namespace

bool accel_cpu_common_realize(CPUState *cpu, Error **errp)
{
    // The counter exists before the vCPU's thread starts and outlives it.
    if (!cpu->in_ioctl_lock) {
        YavoLockCnt *c = g_new0(YavoLockCnt, 1);
        yavo_lockcnt_init(c);
        cpu->in_ioctl_lock = c;
    }
    if (!accel_cpu_realize_hooks(cpu, errp)) {
        // A vCPU that failed to realize must not keep a counter, as the blocker would otherwise
        // still count it as a participant.
        cpu_ioctl_counter_free(cpu);
        return false;
    }
    return true;
}

void accel_cpu_common_unrealize(CPUState *cpu)
{
    Accelerator *accel = current_accel();
    AcceleratorClass *ac = accel ? accel_class_of(accel) : nullptr;
    if (ac && ac->cpu_common_unrealize) {
        ac->cpu_common_unrealize(cpu);
    }
    // The vCPU has left the CPU list and its thread has ended.
    cpu_ioctl_counter_free(cpu);
}

// Must run before the first begin, end or inhibit call. The event starts unset.
void accel_blocker_init(void)
{
    yavo_lockcnt_init(&accel_in_ioctl_lock);
    yavo_event_init(&accel_in_ioctl_event, false);
}

// Marks the start of a whole-VM call. A big-lock holder is not counted: inhibition needs that same
// lock, so the two cannot overlap. The matching accel_ioctl_end must run with the big lock in the
// same state, or the count goes out of balance.
void accel_ioctl_begin(void)
{
    if (bql_locked()) {
        return;
    }
    // An increment from zero waits while an inhibitor holds the lock.
    yavo_lockcnt_inc(&accel_in_ioctl_lock);
}

void accel_ioctl_end(void)
{
    if (bql_locked()) {
        return;
    }
    // The count drops before the event is set, so an inhibitor woken by the event finds the new
    // count. In the reverse order it could see the old count and go back to sleep with no further
    // wake-up coming.
    yavo_lockcnt_dec(&accel_in_ioctl_lock);
    yavo_event_set(&accel_in_ioctl_event);
}

// Per-vCPU counterpart of accel_ioctl_begin. Keeping a separate count for each vCPU tells the
// inhibitor which ones to kick.
void accel_cpu_ioctl_begin(CPUState *cpu)
{
    YavoLockCnt *c = cpu_ioctl_counter(cpu);
    if (!c || bql_locked()) {
        return;
    }
    yavo_lockcnt_inc(c);
}

void accel_cpu_ioctl_end(CPUState *cpu)
{
    YavoLockCnt *c = cpu_ioctl_counter(cpu);
    if (!c || bql_locked()) {
        return;
    }
    yavo_lockcnt_dec(c);
    // Both kinds of call signal the same event, so the inhibitor has a single place to wait and
    // recounts everything after waking.
    yavo_event_set(&accel_in_ioctl_event);
}

void accel_ioctl_inhibit_begin(void)
{
    assert(bql_locked() && "bql_locked()");
    // vCPUs first, in list order, then the global counter: no new call
    // can begin from here on.
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (YavoLockCnt *c = cpu_ioctl_counter(cpu)) {
            yavo_lockcnt_lock(c);
        }
    }
    yavo_lockcnt_lock(&accel_in_ioctl_lock);
    for (;;) {
        // Reset before the counts are read. A call ending after this point sets the event again,
        // so the wait below returns at once; resetting after the reads could erase that signal and
        // leave the inhibitor asleep.
        yavo_event_reset(&accel_in_ioctl_event);
        bool busy = false;
        CPU_FOREACH(cpu) {
            YavoLockCnt *c = cpu_ioctl_counter(cpu);
            if (c && yavo_lockcnt_count(c)) {
                // Make it leave the call it is in.
                yavo_cpu_kick(cpu);
                busy = true;
            }
        }
        // Returns with all the counter locks still held; accel_ioctl_inhibit_end releases them.
        // Whole-VM calls cannot be kicked, so they are simply waited for.
        if (!busy && !yavo_lockcnt_count(&accel_in_ioctl_lock)) {
            return;
        }
        yavo_event_wait(&accel_in_ioctl_event);
    }
}

// The CPU list and the vCPUs' counters must be the same as at accel_ioctl_inhibit_begin, because
// this walks the list again to unlock exactly what was locked there.
void accel_ioctl_inhibit_end(void)
{
    yavo_lockcnt_unlock(&accel_in_ioctl_lock);
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (YavoLockCnt *c = cpu_ioctl_counter(cpu)) {
            yavo_lockcnt_unlock(c);
        }
    }
}

bool accel_supports_guest_debug(Accelerator *accel)
{
    // Only the enable bit decides. Capabilities 0x6 give false, since neither of those bits is
    // 0x1, while 0x3 gives true.
    return accel->debug_step_caps & SSTEP_CAP_ENABLE;
}

// Without an accelerator the result is an empty string, not null. Otherwise the accelerator's own
// text comes first, followed by one contribution per vCPU in list order.
GString *accel_stats_text(void)
{
    GString *buf = g_string_new("");
    Accelerator *accel = current_accel();
    if (!accel) {
        return buf;
    }
    AcceleratorClass *ac = accel_class_of(accel);
    if (ac->get_stats) {
        ac->get_stats(accel, buf);
    }
    if (ac->ops && ac->ops->vcpu_stats) {
        CPUState *cpu;
        CPU_FOREACH(cpu) {
            ac->ops->vcpu_stats(cpu, buf);
        }
    }
    return buf;
}

int accel_irqchip_add_msi_route(void *, int, void *)
{
    return -ENOSYS;
}
int accel_irqchip_update_msi_route(int, void *, void *)
{
    return -ENOSYS;
}
void accel_irqchip_commit_route_changes(AccelRouteChange *c)
{
    // No routes exist to commit, so only the pending count is cleared: 3 becomes 0.
    if (c->changes) {
        c->changes = 0;
    }
}
void accel_irqchip_commit_routes(void) {}
void accel_irqchip_release_virq(int) {}
int accel_irqchip_add_irqfd_notifier_gsi(void *, void *, int)
{
    return -ENOSYS;
}
int accel_irqchip_remove_irqfd_notifier_gsi(void *, int)
{
    return -ENOSYS;
}
AccelRouteChange accel_irqchip_begin_route_changes(void)
{
    // The result type carries just a change count and has no way to report an error, so the
    // process aborts instead of returning -ENOSYS like the add and update calls.
    fprintf(stderr, "can't initiate route change, no accel irqchip available\n");
    abort();
}
