// The I/O APIC: the common state every variant shares ("ioapic-common":
// identification, register select, request register, the 24-entry
// redirection table, reset, saved state, statistics and the monitor dump)
// and the emulated model ("ioapic": register window, delivery as MSI
// messages, remote IRR and EOI broadcast, interrupt storm damping).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/sysbus.h"
#include "system/memory.h"
#include "util/notify.h"
#include "util/timer.h"

#define TYPE_IOAPIC_COMMON "ioapic-common"
#define TYPE_IOAPIC "ioapic"

#define IOAPIC_DEFAULT_BASE_ADDRESS 0xFEC00000u
#define IOAPIC_SECONDARY_BASE_ADDRESS 0xFEC10000u

enum : int {
    IOAPIC_NUM_PINS = 24,
    MAX_IOAPICS = 2,
    IOAPIC_VER_DEF = 0x20,

    // Register window (offset & 0xFF).
    IOAPIC_IOREGSEL = 0x00,
    IOAPIC_IOWIN = 0x10,
    IOAPIC_EOI = 0x40,

    // Indirect registers.
    IOAPIC_REG_ID = 0x00,
    IOAPIC_REG_VER = 0x01,
    IOAPIC_REG_ARB = 0x02,
    IOAPIC_REG_REDTBL_BASE = 0x10,
    IOAPIC_ID_SHIFT = 24,
    IOAPIC_ID_MASK = 0xF,
    IOAPIC_VER_ENTRIES_SHIFT = 16,

    // Storm damping: after this many successive EOIs that find a level
    // line still asserted, the next delivery waits IOAPIC_STORM_DELAY_NS.
    IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT = 10000,
};
#define IOAPIC_STORM_DELAY_NS 10000000LL

// Redirection entry bits.
#define IOAPIC_LVT_VECTOR_MASK 0xFFull
#define IOAPIC_LVT_DELIV_MODE_SHIFT 8
#define IOAPIC_LVT_DEST_MODE_SHIFT 11
#define IOAPIC_LVT_DELIV_STATUS_SHIFT 12
#define IOAPIC_LVT_POLARITY_SHIFT 13
#define IOAPIC_LVT_REMOTE_IRR_SHIFT 14
#define IOAPIC_LVT_TRIGGER_MODE_SHIFT 15
#define IOAPIC_LVT_MASKED_SHIFT 16
#define IOAPIC_LVT_DEST_IDX_SHIFT 48
#define IOAPIC_LVT_DEST_SHIFT 56
#define IOAPIC_LVT_DELIV_STATUS (1ull << IOAPIC_LVT_DELIV_STATUS_SHIFT)
#define IOAPIC_LVT_POLARITY (1ull << IOAPIC_LVT_POLARITY_SHIFT)
#define IOAPIC_LVT_REMOTE_IRR (1ull << IOAPIC_LVT_REMOTE_IRR_SHIFT)
#define IOAPIC_LVT_TRIGGER_MODE (1ull << IOAPIC_LVT_TRIGGER_MODE_SHIFT)
#define IOAPIC_LVT_MASKED (1ull << IOAPIC_LVT_MASKED_SHIFT)
#define IOAPIC_LVT_DEST_MODE (1ull << IOAPIC_LVT_DEST_MODE_SHIFT)
#define IOAPIC_RO_BITS (IOAPIC_LVT_REMOTE_IRR | IOAPIC_LVT_DELIV_STATUS)

enum : int {
    IOAPIC_DM_FIXED = 0,
    IOAPIC_DM_LOWEST = 1,
    IOAPIC_DM_SMI = 2,
    IOAPIC_DM_NMI = 4,
    IOAPIC_DM_INIT = 5,
    IOAPIC_DM_EXTINT = 7,
    IOAPIC_TRIGGER_EDGE = 0,
    IOAPIC_TRIGGER_LEVEL = 1,
};

#define APIC_MSI_ADDRESS_BASE 0xFEE00000u

typedef struct IoApic {
    SysBusDevice parent_obj;
    MemoryRegion io_memory;  // the register window, made by the concrete type
    uint8_t id;
    // The ID a reset gives: the place in realize order (0 for the first,
    // 1 for the second), the ID the MADT and the device tree announce.
    uint8_t reset_id;
    uint8_t ioregsel;
    uint32_t irr;
    uint64_t ioredtbl[IOAPIC_NUM_PINS];
    Notifier machine_done;
    uint8_t version;
    uint64_t irq_count[IOAPIC_NUM_PINS];  // rising edges per pin
    int irq_level[IOAPIC_NUM_PINS];       // last level per pin
    int eoi_count[IOAPIC_NUM_PINS];       // successive EOIs with the line still high
    YAVOTimer delayed_service_timer;
} IoApic;

typedef struct IoApicClass {
    SysBusDeviceClass parent_class;
    DeviceRealize realize;
    DeviceUnrealize unrealize;
    void (*pre_save)(IoApic *s);
    void (*post_load)(IoApic *s);
} IoApicClass;

static inline IoApic *IOAPIC_COMMON(void *obj) { return (IoApic *)obj; }
IoApicClass *ioapic_common_get_class(IoApic *s);

// Number of I/O APICs that exist, at most MAX_IOAPICS.
extern int ioapic_no;

void ioapic_reset_common(DeviceState *dev);
void ioapic_stat_update_irq(IoApic *s, int irq, int level);
// The dump behind x-query-interrupt-controllers.
typedef struct _GString GString;
void ioapic_print_redtbl(GString *buf, IoApic *s);
void ioapic_print_irr(GString *buf, const char *name, uint32_t bitmap);

extern const SavedStateDescription vmstate_ioapic_common;

// The delivered-interrupt counter shared by the local APIC (accepted
// interrupts) and the RTC (coalesced periodic interrupts).
void kvm_report_irq_delivered(int delivered);
void kvm_reset_irq_delivered(void);
int kvm_get_irq_delivered(void);

// EOI of a level-triggered vector, broadcast to every I/O APIC.
void ioapic_eoi_broadcast(int vector);

// The address space in which I/O APIC messages are written; the x86 board
// sets it (null: system memory, where the local APICs map their window).
extern GuestAddressSpace *ioapic_as;

// The vector of an ExtINT entry comes from the i8259 pair; the board that
// creates the i8259 installs its acknowledge here (null: the entry's own
// vector).
extern int (*ioapic_pic_read_irq)(void);
