// The x86 vCPU under the translating accelerator: the mapping from the
// generic vCPU to the runtime's record, and the global hooks installed when
// a vCPU is realized under translation.
#include "target/i386/tcg-install.h"

#include <stddef.h>
#include <string.h>

// The memory API's headers define the same page geometry as the runtime's.
#include "system/ramblock.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/accel.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/tcg-all.h"
#include "hw/core/cpu.h"
#include "system/vcpu-memory.h"
#include "target/i386/cpu-control.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// The last vCPU class found to be an x86 one. Interrupt delivery asks for
// the runtime record on every request: the type check by name runs once per
// class, not per call (classes live as long as the process).
ObjectClass *x86_vcpu_class_seen;

TcgVcpu *x86_tcg_vcpu_of(CPUState *cs)
{
    ObjectClass *oc = object_get_class(OBJECT(cs));
    if (oc != __atomic_load_n(&x86_vcpu_class_seen, __ATOMIC_RELAXED)) {
        if (!object_class_dynamic_cast(oc, TYPE_X86_CPU)) {
            return nullptr;
        }
        __atomic_store_n(&x86_vcpu_class_seen, oc, __ATOMIC_RELAXED);
    }
    X86Vcpu *cpu = (X86Vcpu *)cs;
    return cpu->tcg.ops ? &cpu->tcg : nullptr;
}

void flush_soft_tlb(X86Vcpu *cpu)
{
    if (cpu->tcg.jump_cache) {
        tlb_flush(env_tlb(cpu->tcg.env), cpu->tcg.jump_cache);
    }
}

void invalidate_code_range(ram_addr_t start, ram_addr_t last)
{
    tb_invalidate_phys_range(start, last);
}

bool translating(void)
{
    const char *name = current_accel_name();
    return name && !strcmp(name, "tcg");
}

}  // namespace

// Every state the system helpers see under translation is a vCPU's: its
// owners follow from where it lies, on any thread (the main thread loads
// saved state and serves the debugger outside guest execution).
// Accesses go to the vCPU's space for their attributes: the SMM view in SMM.
GuestAddressSpace *x86_tcg_address_space(TcgVcpu *cs, uint64_t attrs)
{
    CPUState *cpu = &((X86Vcpu *)cs->opaque)->parent_obj;
    if (!cpu->cpu_ases) {
        return nullptr;
    }
    return cpu_get_address_space(cpu, cpu_asidx_from_attrs(cpu, attrs));
}

X86SysLink x86_vcpu_sys_link(X86CpuArchState *env)
{
    X86Vcpu *cpu = (X86Vcpu *)((char *)env - offsetof(X86Vcpu, env));
    return {cpu, &cpu->tcg};
}

namespace {

// The translator's defaults for a new vCPU: named models go without
// virtual-8086 mode extensions, which the translator does not offer.
void x86_tcg_cpu_instance_init(CPUState *cs)
{
    X86VcpuClass *xcc = (X86VcpuClass *)object_get_class(OBJECT(cs));
    if (xcc->model) {
        object_property_parse(OBJECT(cs), "vme", "off", &error_abort);
    }
}

void x86_tcg_cpu_accel_class_init(ObjectClass *oc, void *)
{
    AcceleratorCpuHooks *hooks = (AcceleratorCpuHooks *)oc;
    hooks->cpu_instance_init = x86_tcg_cpu_instance_init;
}

// The translator's hooks for x86 vCPUs ("tcg-accel" + "-" + the CPU type),
// found by the accelerator when the machine is created.
void x86_tcg_cpu_accel_register_types(void)
{
    static const TypeDescriptor hooks = {
        .name = "tcg-accel-" TYPE_X86_CPU,
        .parent = "accel-" TYPE_X86_CPU,
        .abstract = true,
        .class_init = x86_tcg_cpu_accel_class_init,
    };
    type_register_static(&hooks);
}

}  // namespace

type_init(x86_tcg_cpu_accel_register_types)

void x86_cpu_tcg_class_init(CPUClass *)
{
    tcg_vcpu_of = x86_tcg_vcpu_of;
}

void x86_cpu_tcg_instance_init(X86Vcpu *cpu)
{
    cpu->tcg.ops = x86_tcg_system_ops();
    cpu->tcg.env = &cpu->env;
    cpu->tcg.opaque = cpu;
    // The runtime record carries the CPU base's breakpoint list.
    CPU(cpu)->breakpoint_list = &cpu->tcg.breakpoints;
}

bool x86_cpu_tcg_realize(X86Vcpu *cpu, Error **errp)
{
    if (!translating()) {
        return true;
    }
    // Global hooks of the runtime and of the system helpers: the guest's
    // page tables fill the soft TLB, the lazy flags are the translator's.
    x86_sys_install_tlb_hooks();
    x86_sys_link_hook = x86_vcpu_sys_link;
    x86_sys_cc_compute_all = x86_tcg_cc_compute_all;
    x86_cpu_tlb_flush_hook = flush_soft_tlb;
    // A RAM page's first block protects it: writes take the slow path,
    // which drops the blocks a write touches before it lands.
    tb_tlb_protect_code = tlb_protect_code;
    tb_tlb_unprotect_code = tlb_unprotect_code;
    memory_tb_invalidate_hook = invalidate_code_range;
    return tcg_cpu_realizefn(CPU(cpu), errp);
}

void x86_cpu_tcg_post_load(X86Vcpu *cpu)
{
    if (translating()) {
        x86_tcg_post_load_state(cpu);
    }
}

void x86_cpu_tcg_reset(X86Vcpu *cpu)
{
    if (translating()) {
        x86_tcg_reset_state(cpu);
    }
}
