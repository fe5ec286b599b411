// The emulated local APIC ("apic", parent "apic-common"): the register
// file in xAPIC MMIO and x2APIC MSR form, priorities, the local vector
// table, IPIs, the APIC timer, the i8259 through LINT0 and MSI delivery
// into the process-wide APIC table.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "target/i386/apic-common.h"

#define TYPE_APIC "apic"

// x2APIC MSR access, INDEX = MSR - 0x800: -1 unless S exists and is in
// x2APIC mode or the register refuses the access.
int apic_msr_read(LocalApic *s, int index, uint64_t *value);
int apic_msr_write(LocalApic *s, int index, uint64_t value);

// Register access by index (MMIO offset / 16), in the APIC's current mode:
// 0, or -1 for an illegal (ESR bit 7 set, value 0) or refused register.
int apic_register_read(LocalApic *s, int index, uint64_t *value);
int apic_register_write(LocalApic *s, int index, uint64_t value);

// Run by the CPU on its own thread when it gets a poll request.
void apic_poll_irq(LocalApic *s);
// Interrupt acknowledge: the vector to take, the spurious vector when the
// request is held by priority, -1 when the i8259 is to be served or
// nothing is pending.
int apic_get_interrupt(LocalApic *s);
// -1 for a null APIC; whether the i8259 reaches the CPU through this APIC.
int apic_accept_pic_intr(LocalApic *s);
// The i8259 output changed to LEVEL.
void apic_deliver_pic_intr(LocalApic *s, int level);
// Startup on the target CPU's thread (clears the wait for a SIPI).
void apic_sipi(LocalApic *s);
int apic_get_highest_priority_irr(LocalApic *s);
int apic_get_ppr(LocalApic *s);
bool is_x2apic_mode(LocalApic *s);
// Sizes the APIC table for APIC IDs below MAX_APIC_ID (rounded up to 32).
void apic_set_max_apic_id(uint32_t max_apic_id);
// Delivers one MSI message to the APICs it names.
void apic_send_msi(MsiMessage *msg);

// Whether the calling thread runs the APIC's CPU; the output is then
// evaluated at once, else the CPU gets a poll request.
bool apic_cpu_is_self(LocalApic *s);
