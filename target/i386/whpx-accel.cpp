// The hypervisor accelerator "whpx-accel".
#include "target/i386/whpx-accel.h"

#include <errno.h>
#include <string.h>

#include "accel/accel.h"
#include "system/cpus.h"
#include "system/dirtylimit.h"
#include "target/i386/whpx-debug.h"
#include "target/i386/whpx-run.h"
#include "target/i386/whpx-memory.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-common.h"
#include "yom/object.h"

// Creates the hypervisor partition that the guest runs in and registers the accelerator type with
// its vCPU operations and x86 CPU hook. The property setters only record choices in the
// WhpxAccelerator object; whpx_accel_init later acts on those for the interrupt controller and the
// dirty ring. Its order matters: probe, create, choose partition features, set up, then attach
// guest memory and debugging. The partition is kept in one global that is null before
// initialisation and after a failed one. The CPUID query depends on that global and on
// whpx_irqchip_in_kernel.
bool whpx_allowed;
bool whpx_irqchip_in_kernel;

namespace {

struct WhpxAccelerator {
    // Has to stay the first member, because whpx_of casts an Object pointer straight to this
    // struct.
    Accelerator parent_obj;
    // Allowed without required means that initialisation tries the feature and carries on if the
    // host refuses; with both set, a refusal makes initialisation fail.
    bool kernel_irqchip_allowed;
    bool kernel_irqchip_required;
    bool hyperv_allowed;
    bool hyperv_required;
    bool hyperv_enabled;
    bool ssd;
    bool ignore_unknown_msr;
    bool intercept_msr_gp;
    uint32_t dirty_ring_size;  // entries of each vCPU's dirty ring; 0: none
};

WhvPartition *g_partition;
// Static storage keeps the pointer passed to whpx_memory_listener_register valid for the life of
// the process.
WhpxMemoryListener g_listener;

WhpxAccelerator *whpx_of(Object *obj) { return (WhpxAccelerator *)obj; }

void set_kernel_irqchip(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    OnOffSplit mode;
    if (!visit_type_OnOffSplit(v, name, &mode, errp)) return;
    WhpxAccelerator *w = whpx_of(obj);
    // The default from whpx_instance_init, allowed but not required, cannot be chosen here: "on"
    // sets both flags and "off" clears both.
    switch (mode) {
    case ON_OFF_SPLIT_ON:
        w->kernel_irqchip_allowed = w->kernel_irqchip_required = true;
        break;
    case ON_OFF_SPLIT_OFF:
        w->kernel_irqchip_allowed = w->kernel_irqchip_required = false;
        break;
    // "split" parses as a valid mode and is refused only at this point, so both flags keep their
    // earlier values.
    default:
        error_setg(errp, "KVM: split irqchip currently not supported");
        error_append_hint(errp, "Try without kernel-irqchip or with kernel-irqchip=on|off");
        break;
    }
}

bool read_on_off_auto(Visitor *v, const char *name, OnOffAuto *out, Error **errp)
{
    return visit_type_OnOffAuto(v, name, out, errp);
}

void set_hyperv(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    OnOffAuto m;
    if (!read_on_off_auto(v, name, &m, errp)) return;
    // "auto" gives allowed without required, "on" gives both and "off" gives neither. A value that
    // fails to parse returns above and changes nothing.
    whpx_of(obj)->hyperv_allowed = m != ON_OFF_AUTO_OFF;
    whpx_of(obj)->hyperv_required = m == ON_OFF_AUTO_ON;
}

void set_ignore_unknown_msr(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    OnOffAuto m;
    // "auto" counts as on here, which matches the default in whpx_instance_init.
    if (read_on_off_auto(v, name, &m, errp)) whpx_of(obj)->ignore_unknown_msr = m != ON_OFF_AUTO_OFF;
}

void set_intercept_msr_gp(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    OnOffAuto m;
    // "auto" counts as off here, unlike ignore-unknown-msr and ssd; only an explicit "on" sets the
    // flag.
    if (read_on_off_auto(v, name, &m, errp)) whpx_of(obj)->intercept_msr_gp = m == ON_OFF_AUTO_ON;
}

void set_ssd(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    OnOffAuto m;
    if (read_on_off_auto(v, name, &m, errp)) whpx_of(obj)->ssd = m != ON_OFF_AUTO_OFF;
}

void get_dirty_ring_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    // The visitor gets the address of a copy, so nothing it does through that pointer can change
    // the stored size.
    uint32_t value = whpx_of(obj)->dirty_ring_size;
    visit_type_uint32(v, name, &value, errp);
}

void set_dirty_ring_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) return;
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 256 & 255 is 0
    // and passes, while 300 & 299 is 296 and is refused. Zero also passes and means no ring. The
    // range the host accepts is not checked until enable_dirty_ring.
    if (value & (value - 1)) {
        error_setg(errp, "KVM: dirty ring size %u is not a power of two", value);
        return;
    }
    whpx_of(obj)->dirty_ring_size = value;
}

// Pages vCPU `index` has dirtied: its ring reaped now.
uint64_t ring_dirty_pages(void *, int index)
{
    uint64_t pages = 0;
    // A failed reap counts as no dirtied pages, so the caller gets no error from this callback.
    if (whv_failed(whv_reap_dirty_ring(g_partition, (uint32_t)index, &pages))) return 0;
    return pages;
}

// Gives every vCPU a dirty ring of the size asked for and hands the rings
// to the dirty page limit. A host without rings leaves the limit off.
void enable_dirty_ring(uint32_t entries)
{
    WhvStatus st = whv_enable_dirty_ring(g_partition, entries);
    if (whv_failed(st)) {
        // A maximum of zero tells a host without rings from one that merely refused this size, and
        // so selects the warning.
        const uint32_t max = whv_dirty_ring_max_entries();
        if (max) {
            warn_report("KVM: no dirty ring of %u entries (the host takes 256 to %u): "
                        "the dirty page limit is unavailable", entries, max);
        } else {
            warn_report("KVM: the host keeps no dirty rings: the dirty page limit is unavailable");
        }
        return;
    }
    // The opaque pointer is null because ring_dirty_pages finds the partition through the global.
    const DirtyRingSource src = {entries, ring_dirty_pages, nullptr};
    dirtylimit_set_ring_source(&src);
}

void whpx_instance_init(Object *obj)
{
    WhpxAccelerator *w = whpx_of(obj);
    // These defaults apply when no property is set. For the on/off/auto options they equal what
    // "auto" would store.
    w->kernel_irqchip_allowed = true;
    w->kernel_irqchip_required = false;
    w->hyperv_allowed = true;
    w->hyperv_required = false;
    w->hyperv_enabled = false;
    w->ssd = true;
    w->ignore_unknown_msr = true;
    w->intercept_msr_gp = false;
}

int whpx_accel_init(Accelerator *accel, MachineState *ms)
{
    const char *reason = nullptr;
    WhvStatus st = whv_probe(&reason);
    if (whv_failed(st)) {
        error_report("KVM: No accelerator found, hr=%08lx", (unsigned long)(uint32_t)st);
        return -ENOSPC;
    }
    st = whv_create_partition(&g_partition);
    if (whv_failed(st)) {
        error_report("KVM: Failed to create partition, hr=%08lx", (unsigned long)(uint32_t)st);
        // Clearing the global after a failure keeps whpx_partition() returning null, which other
        // code takes to mean that there is no accelerator.
        g_partition = nullptr;
        return -EINVAL;
    }
    WhpxAccelerator *w = whpx_of(OBJECT(accel));
    // This has to run before the flags are read below. It clears the required flag as well, so on
    // this machine even kernel-irqchip=on neither enables the hypervisor's APIC nor fails. A null
    // machine skips the test.
    if (ms && !strcmp(object_get_typename(OBJECT(ms)), "isapc-machine")) {
        // The ISA PC has no local APIC to hand to the hypervisor.
        w->kernel_irqchip_allowed = w->kernel_irqchip_required = false;
        w->hyperv_allowed = w->hyperv_required = false;
    }
    // Starts from false, so the global becomes true only when the hypervisor has accepted the
    // request.
    whpx_irqchip_in_kernel = false;
    if (w->kernel_irqchip_allowed) {
        // APIC emulation is a partition property, so it must be chosen after the partition is
        // created and before whv_setup_partition.
        st = whv_enable_local_apic_emulation(g_partition);
        if (!whv_failed(st)) {
            whpx_irqchip_in_kernel = true;
        } else {
            error_report("KVM: Failed to enable kernel irqchip hr=%08lx", (unsigned long)(uint32_t)st);
            // Without the required flag a refusal is only reported, and the machine goes on with
            // whpx_irqchip_in_kernel false.
            if (w->kernel_irqchip_required) {
                error_report("KVM: kernel irqchip requested, but unavailable");
                whv_delete_partition(g_partition);
                g_partition = nullptr;
                return -EINVAL;
            }
        }
    }
    // Requested while the partition is still being configured. A host that refuses the ring costs
    // only the dirty page limit, not the start of the machine.
    if (w->dirty_ring_size) {
        enable_dirty_ring(w->dirty_ring_size);
    }
    st = whv_setup_partition(g_partition);
    if (whv_failed(st)) {
        error_report("KVM: Failed to setup partition, hr=%08lx", (unsigned long)(uint32_t)st);
        whv_delete_partition(g_partition);
        g_partition = nullptr;
        return -EINVAL;
    }
    // Memory is attached only to a partition that has been set up. No step from here on returns an
    // error, so no path has to undo the registration.
    whpx_memory_listener_register(&g_listener, g_partition);
    accel->debug_step_caps = whpx_debug_step_caps(g_partition);
    whpx_debug_init(g_partition);
    return 0;
}

void whpx_pre_resume_vm(Accelerator *, bool) {}

void whpx_accel_class_init(ObjectClass *oc, void *)
{
    AcceleratorClass *ac = (AcceleratorClass *)oc;
    ac->name = "WHPX";
    ac->init_machine = whpx_accel_init;
    ac->pre_resume_vm = whpx_pre_resume_vm;
    ac->allowed = &whpx_allowed;
    // The null before the setter is the getter slot: this option can be set but not read back. Of
    // the properties here, only dirty-ring-size has a getter.
    object_class_property_add(oc, "kernel-irqchip", "on|off|split", nullptr, set_kernel_irqchip,
                              nullptr, nullptr);
    object_class_property_set_description(oc, "kernel-irqchip", "Configure WHPX in-kernel irqchip");
    object_class_property_add(oc, "hyperv", "OnOffAuto", nullptr, set_hyperv, nullptr, nullptr);
    object_class_property_set_description(oc, "hyperv", "Configure Hyper-V enlightenments");
    object_class_property_add(oc, "ignore-unknown-msr", "OnOffAuto", nullptr,
                              set_ignore_unknown_msr, nullptr, nullptr);
    object_class_property_set_description(oc, "ignore-unknown-msr", "Configure unknown MSR behavior");
    object_class_property_add(oc, "intercept-msr-gp", "OnOffAuto", nullptr, set_intercept_msr_gp,
                              nullptr, nullptr);
    object_class_property_set_description(oc, "intercept-msr-gp",
                                          "Intercept #GP to log erroring MSR accesses.");
    object_class_property_add(oc, "ssd", "OnOffAuto", nullptr, set_ssd, nullptr, nullptr);
    object_class_property_set_description(oc, "ssd", "Separate security domain");
    object_class_property_add(oc, "dirty-ring-size", "uint32", get_dirty_ring_size,
                              set_dirty_ring_size, nullptr, nullptr);
    object_class_property_set_description(oc, "dirty-ring-size",
                                          "Entries of each vCPU's dirty ring (0: no ring)");
}

void whpx_accel_ops_class_init(ObjectClass *oc, void *)
{
    AcceleratorVcpuOps *ops = (AcceleratorVcpuOps *)oc;
    // The table ties the generic vCPU code to this accelerator. Apart from the shared
    // generic_handle_interrupt, its entries are the accelerator's own thread, state and breakpoint
    // functions.
    ops->create_vcpu_thread = whpx_start_vcpu_thread;
    ops->kick_vcpu_thread = whpx_kick_vcpu_thread;
    ops->cpu_thread_is_idle = whpx_vcpu_thread_is_idle;
    ops->synchronize_post_reset = whpx_cpu_synchronize_post_reset;
    ops->synchronize_post_init = whpx_cpu_synchronize_post_init;
    ops->synchronize_state = whpx_cpu_synchronize_state;
    ops->synchronize_pre_loadvm = whpx_cpu_synchronize_pre_loadvm;
    ops->handle_interrupt = generic_handle_interrupt;
    ops->insert_breakpoint = whpx_insert_breakpoint;
    ops->remove_breakpoint = whpx_remove_breakpoint;
    ops->remove_all_breakpoints = whpx_remove_all_breakpoints;
    ops->guest_debug_changed = whpx_guest_debug_changed;
}

// The hypervisor's hooks for x86 vCPUs: a new vCPU starts from the host.
void whpx_cpu_instance_init(CPUState *cs)
{
    host_cpu_instance_init(X86_CPU(cs));
}

void whpx_cpu_accel_class_init(ObjectClass *oc, void *)
{
    ((AcceleratorCpuHooks *)oc)->cpu_instance_init = whpx_cpu_instance_init;
}

const TypeDescriptor whpx_types[] = {
    {
        .name = TYPE_WHPX_ACCEL,
        .parent = TYPE_ACCEL,
        .instance_size = sizeof(WhpxAccelerator),
        .instance_init = whpx_instance_init,
        .class_size = sizeof(AcceleratorClass),
        .class_init = whpx_accel_class_init,
    },
    {
        .name = TYPE_WHPX_ACCEL ACCEL_OPS_SUFFIX,
        .parent = TYPE_ACCEL_OPS,
        .abstract = true,
        .class_size = sizeof(AcceleratorVcpuOps),
        .class_init = whpx_accel_ops_class_init,
    },
    {
        .name = TYPE_WHPX_ACCEL "-" TYPE_X86_CPU,
        .parent = "accel-" TYPE_X86_CPU,
        .abstract = true,
        .class_init = whpx_cpu_accel_class_init,
    },
};

void register_whpx_types(void)
{
    accel_register_types();
    // The lookup lets this function run again without registering the same names twice. The count
    // must match the number of entries in whpx_types.
    if (!object_class_by_name(TYPE_WHPX_ACCEL)) type_register_static_array(whpx_types, 3);
}

}  // namespace

type_init(register_whpx_types)

WhvPartition *whpx_partition(void) { return g_partition; }

uint32_t whpx_get_supported_cpuid(uint32_t leaf, uint32_t subleaf, int reg)
{
    uint32_t r[4];
    // The partition is tested before it is queried, and the range of reg before it indexes the
    // order table below.
    if (!g_partition || reg < 0 || reg > 3 ||
        whv_failed(whv_get_supported_cpuid(g_partition, leaf, subleaf, r))) {
        return 0;
    }
    if (leaf == 1) {
        // The processor runs under a hypervisor and may show several
        // threads; x2APIC only with the hypervisor's local APICs, as ours
        // get no x2APIC register accesses from it.
        r[2] |= 1u << 31;
        // ECX bit 31 above reports a hypervisor and EDX bit 28 reports multithreading; both are
        // set whatever the host answered.
        r[3] |= 1u << 28;
        // Bit 21 of ECX is x2APIC. Both branches override the host's answer, so the result depends
        // on whpx_irqchip_in_kernel and therefore on initialisation having finished.
        if (whpx_irqchip_in_kernel) {
            r[2] |= 1u << 21;
        } else {
            r[2] &= ~(1u << 21);
        }
    }
    static const int order[] = {0, 2, 3, 1};  // EAX, ECX, EDX, EBX from EAX, EBX, ECX, EDX
    // Callers number the registers differently from the hypervisor's array: reg 1 (ECX) maps to
    // order[1] = 2 and returns r[2], and reg 3 (EBX) returns r[1].
    return r[order[reg]];
}
