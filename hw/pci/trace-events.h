// Trace points of the PCI device core (the "hw_pci" group).
#pragma once

#include <inttypes.h>
#include <stdint.h>

#include "trace/control.h"

// Declares the PCI trace events and gives each one a typed inline function that fixes its message
// format. Callers use these functions, which pass their arguments to TRACE_EMIT under the event's
// name, so the compiler checks the argument types at the call. Callers that must do costly work to
// prepare arguments should test the event's state first, as shpc_slot_command does.
TRACE_EVENT_DECLARE(pci_pm_bad_transition)
TRACE_EVENT_DECLARE(pci_pm_transition)
TRACE_EVENT_DECLARE(pci_update_mappings_del)
TRACE_EVENT_DECLARE(pci_update_mappings_add)
TRACE_EVENT_DECLARE(pci_route_irq)
TRACE_EVENT_DECLARE(pci_cfg_read)
TRACE_EVENT_DECLARE(pci_cfg_write)
TRACE_EVENT_DECLARE(pci_bad_rom_magic)
TRACE_EVENT_DECLARE(pci_bad_pcir_offset)
TRACE_EVENT_DECLARE(pci_rom_and_pci_ids)
TRACE_EVENT_DECLARE(pci_rom_checksum_change)
TRACE_EVENT_DECLARE(msix_write_config)
TRACE_EVENT_DECLARE(shpc_slot_command)
TRACE_EVENT_DECLARE(sriov_register_vfs)
TRACE_EVENT_DECLARE(sriov_unregister_vfs)
TRACE_EVENT_DECLARE(sriov_config_write)

void trace_hw_pci_register_events(void);

// Reports a refused power state change; the accepted ones go to a separate event, so each can be
// followed alone.
static inline void trace_pci_pm_bad_transition(const char *name, uint32_t bus, uint32_t slot,
                                               uint32_t func, uint8_t old_state, uint8_t new_state)
{
    // Bus and slot are printed in hex, two digits each: slot 31 appears as 1f.
    TRACE_EMIT(pci_pm_bad_transition, "%s %02x:%02x.%x REJECTED PM transition D%d->D%d", name, bus,
               slot, func, old_state, new_state);
}

static inline void trace_pci_pm_transition(const char *name, uint32_t bus, uint32_t slot,
                                           uint32_t func, uint8_t old_state, uint8_t new_state)
{
    // States are plain numbers after the D, so a change from 0 to 3 reads D0->D3.
    TRACE_EMIT(pci_pm_transition, "%s %02x:%02x.%x PM transition D%d->D%d", name, bus, slot, func,
               old_state, new_state);
}

static inline void trace_pci_update_mappings_del(const char *name, uint32_t bus, uint32_t slot,
                                                 uint32_t func, int bar, uint64_t addr,
                                                 uint64_t size)
{
    // The region is written as BAR number, address and size, for example 0,0xfe000000+0x1000.
    // PRIx64 supplies the right length modifier for uint64_t on each platform.
    TRACE_EMIT(pci_update_mappings_del, "%s %02x:%02x.%x %d,0x%" PRIx64 "+0x%" PRIx64, name, bus,
               slot, func, bar, addr, size);
}

static inline void trace_pci_update_mappings_add(const char *name, uint32_t bus, uint32_t slot,
                                                 uint32_t func, int bar, uint64_t addr,
                                                 uint64_t size)
{
    // Same format as the removal event, so the two lines for one region can be matched by text.
    TRACE_EMIT(pci_update_mappings_add, "%s %02x:%02x.%x %d,0x%" PRIx64 "+0x%" PRIx64, name, bus,
               slot, func, bar, addr, size);
}

static inline void trace_pci_route_irq(int dev_irq, const char *dev_path, int parent_irq,
                                       const char *parent_path)
{
    // Shows one step of routing, from a device's pin to its parent's.
    TRACE_EMIT(pci_route_irq, "IRQ %d @%s -> IRQ %d @%s", dev_irq, dev_path, parent_irq,
               parent_path);
}

static inline void trace_pci_cfg_read(const char *dev, uint32_t bus, uint32_t slot, uint32_t func,
                                      unsigned offs, unsigned val)
{
    // The arrow points away from the offset for a read and towards it for a write, which tells the
    // two config events apart.
    TRACE_EMIT(pci_cfg_read, "%s %02x:%02x.%x @0x%x -> 0x%x", dev, bus, slot, func, offs, val);
}

static inline void trace_pci_cfg_write(const char *dev, uint32_t bus, uint32_t slot, uint32_t func,
                                       unsigned offs, unsigned val)
{
    TRACE_EMIT(pci_cfg_write, "%s %02x:%02x.%x @0x%x <- 0x%x", dev, bus, slot, func, offs, val);
}

static inline void trace_pci_bad_rom_magic(unsigned found, unsigned expected)
{
    TRACE_EMIT(pci_bad_rom_magic, "Bad ROM magic 0x%x, expected 0x%x", found, expected);
}

static inline void trace_pci_bad_pcir_offset(unsigned offset)
{
    TRACE_EMIT(pci_bad_pcir_offset, "Bad PCIR offset 0x%x", offset);
}

// Takes the device's PCI ids before the ROM's, but the message prints the ROM's first. All four
// are unsigned, so a swapped pair would compile without complaint.
static inline void trace_pci_rom_and_pci_ids(const char *romfile, unsigned vendor_id,
                                             unsigned device_id, unsigned rom_vendor_id,
                                             unsigned rom_device_id)
{
    TRACE_EMIT(pci_rom_and_pci_ids, "%s: ROM ids %04x:%04x, PCI ids %04x:%04x", romfile,
               rom_vendor_id, rom_device_id, vendor_id, device_id);
}

static inline void trace_pci_rom_checksum_change(unsigned old_checksum, unsigned new_checksum)
{
    // Two digits with leading zeros, so 5 prints as 0x05.
    TRACE_EMIT(pci_rom_checksum_change, "ROM checksum 0x%02x -> 0x%02x", old_checksum,
               new_checksum);
}

static inline void trace_msix_write_config(const char *name, bool enabled, bool masked)
{
    // The flags are promoted to int and print as 0 or 1.
    TRACE_EMIT(msix_write_config, "dev %s enabled %d masked %d", name, enabled, masked);
}

// The strings go straight to %s and must not be null; shpc_slot_command substitutes an empty path
// or "no-child" for that reason.
static inline void trace_shpc_slot_command(const char *id, uint8_t slot, const char *dev,
                                           const char *old_pic, const char *new_pic,
                                           const char *old_aic, const char *new_aic,
                                           const char *old_state, const char *new_state)
{
    // The slot is decimal and counts from 1, as in the command target, unlike the hex slots in the
    // other messages.
    TRACE_EMIT(shpc_slot_command,
               "%s[%d] %s: power indicator %s->%s, attention indicator %s->%s, state %s->%s", id,
               slot, dev, old_pic, new_pic, old_aic, new_aic, old_state, new_state);
}

static inline void trace_sriov_register_vfs(const char *name, int slot, int function,
                                            uint16_t num_vfs)
{
    // The SR-IOV messages give slot and function without a bus number, so the name is needed to
    // tell apart devices on different buses.
    TRACE_EMIT(sriov_register_vfs, "%s %02x:%x: creating %d vf devs", name, slot, function,
               num_vfs);
}

static inline void trace_sriov_unregister_vfs(const char *name, int slot, int function)
{
    TRACE_EMIT(sriov_unregister_vfs, "%s %02x:%x: Unregistering vf devs", name, slot, function);
}

static inline void trace_sriov_config_write(const char *name, int slot, int function,
                                            uint32_t offset, uint32_t val, uint32_t len)
{
    TRACE_EMIT(sriov_config_write, "%s %02x:%x: sriov offset 0x%x val 0x%x len %d", name, slot,
               function, offset, val, len);
}
