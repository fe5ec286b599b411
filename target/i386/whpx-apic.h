// The local APIC under the hypervisor accelerator when the hypervisor
// emulates it: the common APIC record is only a mirror, copied into the
// hypervisor's register page on reset and after a state load, and back
// whenever the full vCPU state is read. MSIs go through the hypervisor's
// interrupt request.
#pragma once

#include <stdint.h>

#include "target/i386/apic-common.h"

typedef struct Error Error;
typedef struct WhvPartition WhvPartition;
typedef struct WhvInterruptControl WhvInterruptControl;
typedef struct X86Vcpu X86Vcpu;
typedef struct Object Object;

// The record as the hypervisor's register page (WHV_APIC_PAGE_SIZE bytes).
void whpx_apic_record_to_page(const LocalApic *s, uint8_t *page);
// The page into the record (ID, TPR, arbitration, logical destination,
// format, spurious, ISR/TMR/IRR, ESR, ICR, LVT, initial count, divide).
void whpx_apic_page_to_record(LocalApic *s, const uint8_t *page);

// Writes the APIC base register; -1 and no change when the transition is
// not allowed. `has_x2apic` is the CPU's x2APIC feature. The CPU's CPUID
// APIC feature follows the enable bit when the record has a CPU.
int whpx_apic_set_base(LocalApic *s, bool has_x2apic, uint64_t val);

// The interrupt request of one MSI; false (nothing to send) for vector 0.
// `all_xapic` says that every vCPU has a local APIC in xAPIC mode, which
// widens a physical 0xFF destination to every processor.
bool whpx_apic_msi_to_control(uint64_t addr, uint32_t data, bool all_xapic,
                              WhvInterruptControl *ic);

// Sends one MSI through the partition; failures are reported and the
// message is dropped.
void whpx_send_msi(WhvPartition *p, uint64_t addr, uint32_t data, bool all_xapic);

// Pushes the record into the hypervisor (APIC base, then the page) for
// processor `index`; pulls it back. Failures of the page transfer end the
// process: the guest's interrupt state would be lost otherwise.
void whpx_apic_put(WhvPartition *p, uint32_t index, const LocalApic *s);
void whpx_apic_get(WhvPartition *p, uint32_t index, LocalApic *s);

// Reset: clears the wait for a startup IPI and pushes the record.
void whpx_apic_reset(WhvPartition *p, uint32_t index, LocalApic *s);

// Where MSIs written to the APIC's MSI window go: the partition, and
// whether every vCPU's APIC is in xAPIC mode (null: assume so).
typedef struct WhpxApicMsiTarget {
    WhvPartition *partition;
    bool (*all_xapic)(void);
} WhpxApicMsiTarget;

// The APIC's MSI window "whpx-apic-msi" (1 MiB): reads give all ones,
// little-endian writes of 1 to 4 bytes deliver the MSI {offset, data}.
void whpx_apic_msi_region_init(MemoryRegion *mr, Object *owner, WhpxApicMsiTarget *target);

// The device type of the hypervisor-emulated local APIC ("whpx-apic",
// parent "apic-common"): MSIs through the accelerator's partition, the
// record pushed into the hypervisor on reset and after a load (on the
// CPU's thread), TPR kept in the record.
#define TYPE_WHPX_APIC "whpx-apic"
// Whether every vCPU has a local APIC in xAPIC mode.
bool whpx_apic_all_xapic(void);
