// Non-maskable interrupts delivered through the object tree, and the hooks
// of the machine query commands.
#pragma once

#include <stdint.h>

#include "yom/object.h"

#define TYPE_NMI "nmi"

typedef struct NMIState_ NMIState_;
typedef struct NMI NMI;

typedef struct NMIClass {
    InterfaceClass parent_class;
    void (*nmi_monitor_handler)(NMI *n, int cpu_index, Error **errp);
} NMIClass;

#define NMI(obj) INTERFACE_CHECK(NMI, (obj), TYPE_NMI)
#define NMI_GET_CLASS(obj) OBJECT_GET_CLASS(NMIClass, (obj), TYPE_NMI)

// Delivers an NMI to every object implementing "nmi", depth first; the
// first failure stops the walk.
void nmi_monitor_handle(int cpu_index, Error **errp);

typedef struct CPUState CPUState;
typedef struct CpuInfoFast CpuInfoFast;
typedef struct MachineQueryHooks {
    // The CPU class's additions to a query-cpus-fast entry.
    void (*cpu_query_extra)(CPUState *cpu, CpuInfoFast *value);
    // Memory devices' plugged memory of a node, and in total (-1: unknown).
    uint64_t (*node_plugged_mem)(int node);
    int64_t (*plugged_memory)(void);
    // The monitor's current CPU.
    int (*monitor_cpu_index)(void);
} MachineQueryHooks;
extern MachineQueryHooks machine_query_hooks;

// Interrupt controllers that report statistics and information.
#define TYPE_INTERRUPT_STATS_PROVIDER "intctrl"
typedef struct InterruptStatsProvider InterruptStatsProvider;
typedef struct _GString GString;
typedef struct InterruptStatsProviderClass {
    InterfaceClass parent;
    // Sets *irq_counts (owned by the provider) and *nb_irqs; false on failure.
    bool (*get_statistics)(InterruptStatsProvider *obj, uint64_t **irq_counts,
                           unsigned int *nb_irqs);
    void (*print_info)(InterruptStatsProvider *obj, GString *buf);
} InterruptStatsProviderClass;

// The texts of x-query-irq and x-query-interrupt-controllers. The command
// handlers call these once the commands are listed among the built ones.
typedef struct HumanReadableText HumanReadableText;
HumanReadableText *machine_query_irq_text(Error **errp);
HumanReadableText *machine_query_interrupt_controllers_text(Error **errp);
