// Accelerator framework: the YOM class families through which start-up
// selects an accelerator, binds it to the machine, installs its vCPU
// operations and attaches its per-CPU hooks.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "yom/object.h"

typedef struct CPUState CPUState;
typedef struct MachineState MachineState;
typedef struct _GString GString;
typedef struct _GPtrArray GPtrArray;
typedef struct GuestAddressSpace GuestAddressSpace;

#define TYPE_ACCEL "accel"
#define TYPE_ACCEL_OPS "accel-ops"
#define ACCEL_CLASS_SUFFIX "-accel"
#define ACCEL_OPS_SUFFIX "-ops"

// Debugger capabilities (`debug_step_caps`).
#define SSTEP_CAP_ENABLE 0x1
#define SSTEP_CAP_NOIRQ 0x2
#define SSTEP_CAP_NOTIMER 0x4

typedef struct Accelerator {
    Object parent_obj;
    uint32_t debug_step_caps;
    bool reverse_debug;
} Accelerator;

typedef struct AcceleratorVcpuOps AcceleratorVcpuOps;

typedef struct AcceleratorClass {
    ObjectClass parent_class;
    const char *name;
    AcceleratorVcpuOps *ops;
    int (*init_machine)(Accelerator *accel, MachineState *ms);
    bool (*cpu_common_realize)(CPUState *cpu, Error **errp);
    void (*cpu_common_unrealize)(CPUState *cpu);
    void (*get_stats)(Accelerator *accel, GString *buf);
    void (*setup_post)(Accelerator *accel);
    void (*pre_resume_vm)(Accelerator *accel, bool step_pending);
    bool (*maps_guest_range)(Accelerator *accel, GuestAddressSpace *as, uint64_t start,
                             uint64_t size);
    bool *allowed;
    GPtrArray *compat_props;
} AcceleratorClass;

struct AcceleratorVcpuOps {
    ObjectClass parent_class;
    void (*ops_init)(AcceleratorClass *ac);
    bool (*cpu_realize_hook)(CPUState *cpu, Error **errp);
    bool (*cpus_are_resettable)(void);
    void (*cpu_reset_hold)(CPUState *cpu);
    // After a load of the state common to every CPU (its request word and
    // halt): the accelerator's own copies follow the loaded values
    // (optional).
    void (*cpu_post_load)(CPUState *cpu);
    void (*create_vcpu_thread)(CPUState *cpu);
    void (*kick_vcpu_thread)(CPUState *cpu);
    bool (*cpu_thread_is_idle)(CPUState *cpu);
    void (*synchronize_post_reset)(CPUState *cpu);
    void (*synchronize_post_init)(CPUState *cpu);
    void (*synchronize_state)(CPUState *cpu);
    void (*synchronize_pre_loadvm)(CPUState *cpu);
    void (*handle_interrupt)(CPUState *cpu, int mask);
    // Withdraws MASK from the vCPU's own copy of the request word (optional).
    void (*reset_interrupt)(CPUState *cpu, int mask);
    void (*vcpu_stats)(CPUState *cpu, GString *buf);
    int64_t (*get_virtual_clock)(void);
    void (*set_virtual_clock)(int64_t time);
    int64_t (*get_elapsed_ticks)(void);
    int (*guest_debug_changed)(CPUState *cpu);
    int (*insert_breakpoint)(CPUState *cpu, int type, uint64_t addr, uint64_t len);
    int (*remove_breakpoint)(CPUState *cpu, int type, uint64_t addr, uint64_t len);
    void (*remove_all_breakpoints)(CPUState *cpu);
};

typedef struct AcceleratorCpuHooks {
    ObjectClass parent_class;
    void (*attach_to_cpu_class)(ObjectClass *cpu_class);
    void (*cpu_instance_init)(CPUState *cpu);
    bool (*cpu_realize_hook)(CPUState *cpu, Error **errp);
} AcceleratorCpuHooks;

// Registers the "accel" and "accel-ops" types and the CPU hooks type of the
// target's CPU type. Also done at start-up through the YOM module list.
void accel_register_types(void);

AcceleratorClass *accel_find(const char *name);
Accelerator *current_accel(void);
const char *current_accel_name(void);
int accel_init_machine(Accelerator *accel, MachineState *ms);
void accel_setup_post(MachineState *ms);
void accel_pre_resume(MachineState *ms, bool step_pending);
void accel_init_interfaces(AcceleratorClass *ac);
// Undoes accel_init_interfaces: CPU classes lose the accelerator's hooks,
// realize no longer goes through it and no operations are installed.
void accel_remove_interfaces(void);
void accel_init_ops_interfaces(AcceleratorClass *ac);
// The vCPU operations installed by accel_init_ops_interfaces (null before).
AcceleratorVcpuOps *accel_vcpu_ops(void);
// The hooks found for CPU_CLASS by accel_init_interfaces, or null.
AcceleratorCpuHooks *accel_cpu_hooks_of(ObjectClass *cpu_class);
void accel_cpu_instance_init(CPUState *cpu);
bool accel_cpu_common_realize(CPUState *cpu, Error **errp);
void accel_cpu_common_unrealize(CPUState *cpu);
bool accel_supports_guest_debug(Accelerator *accel);
// The statistics text of "x-accel-stats" (caller frees with g_string_free).
GString *accel_stats_text(void);

// The ioctl blocker: vCPU threads bracket the accelerator calls they make
// without the big lock (the vCPU's own run, or calls on the whole VM), and
// the main thread, holding the big lock, can keep every such call out
// while it changes what those calls depend on (guest memory slots).
// Begin and end do nothing when the caller holds the big lock; a begin
// waits while an inhibitor is active. A vCPU takes part from its
// accelerator realise step (accel_cpu_common_realize) until unrealise.
void accel_blocker_init(void);
void accel_ioctl_begin(void);
void accel_ioctl_end(void);
void accel_cpu_ioctl_begin(CPUState *cpu);
void accel_cpu_ioctl_end(CPUState *cpu);
// With the big lock held: returns once no call is running, kicking the
// vCPUs that are inside one, and keeps new ones waiting until
// accel_ioctl_inhibit_end.
void accel_ioctl_inhibit_begin(void);
void accel_ioctl_inhibit_end(void);

// Interrupt routing of kernel-based accelerators; none is built here.
typedef struct AccelRouteChange {
    int changes;
} AccelRouteChange;
int accel_irqchip_add_msi_route(void *vector, int index, void *dev);
int accel_irqchip_update_msi_route(int virq, void *msg, void *dev);
void accel_irqchip_commit_route_changes(AccelRouteChange *c);
void accel_irqchip_commit_routes(void);
void accel_irqchip_release_virq(int virq);
int accel_irqchip_add_irqfd_notifier_gsi(void *n, void *rn, int virq);
int accel_irqchip_remove_irqfd_notifier_gsi(void *n, int virq);
AccelRouteChange accel_irqchip_begin_route_changes(void);
