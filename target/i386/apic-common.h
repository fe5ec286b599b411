// The local APIC device type every model shares ("apic-common"): the
// architectural record, the properties and identity, realize, full and
// INIT reset, the saved state "apic", the model hooks, the timer
// arithmetic, and the calls through which the CPU, the board and the
// accelerators reach an APIC.
#pragma once

#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>

#include "hw/core/ydev.h"
#include "system/memory.h"
#include "trace/control.h"
#include "util/timer.h"

#define TYPE_APIC_COMMON "apic-common"
#define TYPE_KVMVAPIC "kvmvapic"

TRACE_EVENT_DECLARE(cpu_set_apic_base)
TRACE_EVENT_DECLARE(cpu_get_apic_base)

static inline void trace_cpu_set_apic_base(uint64_t val)
{
    TRACE_EMIT(cpu_set_apic_base, "0x%016" PRIx64, val);
}
static inline void trace_cpu_get_apic_base(uint64_t val)
{
    TRACE_EMIT(cpu_get_apic_base, "0x%016" PRIx64, val);
}

typedef struct X86Vcpu X86Vcpu;
typedef struct CPUState CPUState;

enum {
    MSR_IA32_APICBASE_BSP = 1 << 8,
    MSR_IA32_APICBASE_EXTD = 1 << 10,
    MSR_IA32_APICBASE_ENABLE = 1 << 11,
};

enum {
    APIC_DEFAULT_ADDRESS = 0xFEE00000,
    APIC_LVT_TIMER = 0,
    APIC_LVT_THERMAL = 1,
    APIC_LVT_PERFORM = 2,
    APIC_LVT_LINT0 = 3,
    APIC_LVT_LINT1 = 4,
    APIC_LVT_ERROR = 5,
    APIC_LVT_NB = 6,
    APIC_LVT_MASKED = 1 << 16,
    APIC_LVT_TIMER_PERIODIC = 1 << 17,
    VAPIC_ENABLE_BIT = 0,
};

typedef struct LocalApic {
    DeviceState parent_obj;
    MemoryRegion mmio;     // the model's 1 MiB MSI window
    X86Vcpu *cpu;          // owning CPU; null: not attached
    uint32_t apicbase;     // bit 8 BSP, 10 x2APIC, 11 enable, 12 and up base
    uint8_t id;            // xAPIC ID
    uint32_t initial_id;   // the "id" property; the x2APIC ID
    uint8_t version;
    uint8_t arb_id;
    uint8_t tpr;
    uint32_t spurious_vec;
    uint8_t log_dest;
    uint8_t dest_mode;
    uint32_t isr[8];
    uint32_t tmr[8];
    uint32_t irr[8];
    uint32_t lvt[APIC_LVT_NB];
    uint32_t esr;
    uint32_t icr[2];
    uint32_t divide_conf;
    int32_t count_shift;
    uint32_t initial_count;
    int64_t initial_count_load_time;
    int64_t next_time;
    YAVOTimer timer;       // created by the model (cb null: none)
    int64_t timer_expiry;  // -1: not armed
    int32_t sipi_vector;
    int32_t wait_for_sipi;
    uint32_t vapic_flags;
    DeviceState *vapic_device;
    uint64_t vapic_addr;
    uint32_t x2apic_logical_id;
} LocalApic;

typedef struct MsiMessage {
    uint64_t address;
    uint32_t data;
} MsiMessage;

typedef struct LocalApicClass {
    DeviceClass parent_class;
    void (*realize)(DeviceState *dev, Error **errp);
    void (*unrealize)(DeviceState *dev);
    int (*set_base)(LocalApic *s, uint64_t val);
    void (*set_tpr)(LocalApic *s, uint8_t val);
    uint8_t (*get_tpr)(LocalApic *s);
    void (*enable_tpr_reporting)(LocalApic *s, bool enable);
    void (*vapic_base_update)(LocalApic *s);
    void (*external_nmi)(LocalApic *s);
    void (*pre_save)(LocalApic *s);
    void (*post_load)(LocalApic *s);
    void (*reset)(LocalApic *s);
    void (*send_msi)(MsiMessage *msg);
} LocalApicClass;

static inline LocalApic *APIC_COMMON(void *obj) { return (LocalApic *)obj; }
LocalApicClass *apic_common_get_class(LocalApic *s);

// Whether the owning CPU offers x2APIC and whether it is the bootstrap
// processor; the CPU installs these (null: no x2APIC, BSP when the base
// MSR says so).
extern bool (*apic_cpu_has_x2apic)(X86Vcpu *cpu);

// The CPU, board and accelerator interface. "Null-safe" calls take a null
// APIC and answer the stated default.
int cpu_set_apic_base(LocalApic *s, uint64_t val);           // null-safe: 0
uint64_t cpu_get_apic_base(LocalApic *s);                    // null: 0x100
bool cpu_is_apic_enabled(LocalApic *s);                      // null: false
void cpu_set_apic_tpr(LocalApic *s, uint8_t val);            // null-safe
uint8_t cpu_get_apic_tpr(LocalApic *s);                      // null: 0
void apic_enable_tpr_access_reporting(LocalApic *s, bool enable);
void apic_enable_vapic(LocalApic *s, uint64_t paddr);
void apic_handle_tpr_access_report(LocalApic *s, uint64_t ip, int access);
// The TPR patching device's report handler (hw/i386/kvmvapic.cpp).
void vapic_report_tpr_access(DeviceState *dev, CPUState *cs, uint64_t ip, int access);
void apic_deliver_nmi(LocalApic *s);
void apic_init_reset(LocalApic *s);                          // null-safe
void apic_designate_bsp(LocalApic *s, bool bsp);             // null-safe
bool apic_report_tpr_access_enabled(void);
// The CPUID APIC feature of CPU (leaf 1 EDX) follows the APIC's global
// enable; a null CPU is ignored.
void cpu_set_apic_feature(X86Vcpu *cpu);
void cpu_clear_apic_feature(X86Vcpu *cpu);

// Timer arithmetic: the next expiry from the initial count and divide
// configuration at NOW (ns on the virtual clock), in `next_time` and
// `timer_expiry`; false when the timer does not fire (masked, stopped).
bool apic_next_timer(LocalApic *s, int64_t now);
uint32_t apic_get_current_count(LocalApic *s);
// The divide configuration register: keeps bits 0, 1 and 3, sets
// `count_shift`.
void apic_set_divide_conf(LocalApic *s, uint32_t val);
// Re-arms the model's timer (when it has one) from the record at NOW.
void apic_rearm_timer(LocalApic *s, int64_t now);

extern const SavedStateDescription vmstate_apic_common;
