// The MADT builder of the x86 boards.
#include "hw/i386/acpi-build.h"

#include "hw/core/machine.h"
#include "hw/i386/x86.h"

// Lays out the APIC table as a run of variable-length records. acpi_build_madt opens the table,
// writes the two fixed fields, then appends records for processors, I/O APICs, interrupt overrides
// and the NMI before closing it. The helpers just append at the end of the array they get, so the
// order of the calls is the order in the table, and the length byte each writes must equal the
// bytes that follow its own start. The standalone variant runs the same builder with no linker.
void pc_madt_cpu_entry(int uid, const CPUArchIdList *apic_ids, GArray *entry, bool force_enabled)
{
    uint32_t apic_id = (uint32_t)apic_ids->cpus[uid].arch_id;
    // Possible CPUs that are not plugged are listed disabled, so that they
    // can be hot-plugged later.
    uint32_t flags = apic_ids->cpus[uid].cpu != nullptr || force_enabled ? 1 : 0;
    // The short record has one byte for the APIC ID, and 255 means broadcast there, so 254 is the
    // last ID it can carry. ID 254 gives 1+1+1+1+4 = 8 bytes; ID 255 gives the 16-byte record with
    // a 32-bit ID.
    if (apic_id < 255) {
        build_append_int_noprefix(entry, 0, 1);  // Processor Local APIC
        build_append_int_noprefix(entry, 8, 1);
        build_append_int_noprefix(entry, (uint64_t)uid, 1);
        build_append_int_noprefix(entry, apic_id, 1);
        build_append_int_noprefix(entry, flags, 4);
    } else {
        build_append_int_noprefix(entry, 9, 1);  // Processor Local x2APIC
        build_append_int_noprefix(entry, 16, 1);
        build_append_int_noprefix(entry, 0, 2);
        build_append_int_noprefix(entry, apic_id, 4);
        build_append_int_noprefix(entry, flags, 4);
        build_append_int_noprefix(entry, (uint64_t)uid, 4);
    }
}

void build_ioapic(GArray *entry, uint8_t id, uint32_t addr, uint32_t irq)
{
    build_append_int_noprefix(entry, 1, 1);  // I/O APIC
    build_append_int_noprefix(entry, 12, 1);
    build_append_int_noprefix(entry, id, 1);
    build_append_int_noprefix(entry, 0, 1);
    build_append_int_noprefix(entry, addr, 4);
    build_append_int_noprefix(entry, irq, 4);
}

void build_xrupt_override(GArray *entry, uint8_t src, uint32_t gsi, uint16_t flags)
{
    build_append_int_noprefix(entry, 2, 1);  // Interrupt Source Override
    build_append_int_noprefix(entry, 10, 1);
    build_append_int_noprefix(entry, 0, 1);  // ISA
    build_append_int_noprefix(entry, src, 1);
    build_append_int_noprefix(entry, gsi, 4);
    build_append_int_noprefix(entry, flags, 2);
}

void acpi_build_madt(GArray *table_data, BiosLinker *linker, X86Machine *x86ms,
                     const char *oem_id, const char *oem_table_id)
{
    MachineState *ms = MACHINE(x86ms);
    const CPUArchIdList *apic_ids = x86_possible_cpu_arch_ids(ms);
    AcpiTableBuilder table = {.sig = "APIC", .rev = 3, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    // Set by a single ID above 254, the same limit pc_madt_cpu_entry uses, so that the NMI record
    // below matches the wide processor records.
    bool x2apic_mode = false;

    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 0xFEE00000, 4);  // local APIC address
    // Flag bit 0 announces the dual 8259 PICs; "auto" counts as present, only an explicit "off"
    // clears it.
    build_append_int_noprefix(table_data, x86ms->pic != ON_OFF_AUTO_OFF ? 1 : 0, 4);
    for (int i = 0; i < apic_ids->len; i++) {
        pc_madt_cpu_entry(i, apic_ids, table_data, false);
        if (apic_ids->cpus[i].arch_id > 254) {
            x2apic_mode = true;
        }
    }
    build_ioapic(table_data, 0, 0xFEC00000, 0);
    // The second I/O APIC starts at interrupt 24, right after inputs 0 to 23 of the first.
    if (x86ms->ioapic2) {
        build_ioapic(table_data, 1, 0xFEC10000, 24);
    }
    if (X86_MACHINE_GET_CLASS(x86ms)->apic_xrupt_override) {
        build_xrupt_override(table_data, 0, 2, 0);  // bus-conforming
    }
    // IRQ 0 has its own override above, so the scan starts at 1. A mask of 0x0C00 adds two
    // records, for IRQs 10 and 11, each mapped to the same number.
    for (int i = 1; i < 16; i++) {
        if (!(x86ms->pci_irq_mask & (1u << i))) {
            continue;
        }
        build_xrupt_override(table_data, (uint8_t)i, (uint32_t)i, 0x000D);  // high, level
    }
    if (x2apic_mode) {
        build_append_int_noprefix(table_data, 0x0A, 1);  // Local x2APIC NMI
        build_append_int_noprefix(table_data, 12, 1);
        build_append_int_noprefix(table_data, 0, 2);
        build_append_int_noprefix(table_data, 0xFFFFFFFF, 4);  // all processors
        build_append_int_noprefix(table_data, 1, 1);            // LINT1
        build_append_int_noprefix(table_data, 0, 3);
    } else {
        build_append_int_noprefix(table_data, 4, 1);  // Local APIC NMI
        build_append_int_noprefix(table_data, 6, 1);
        build_append_int_noprefix(table_data, 0xFF, 1);  // all processors
        build_append_int_noprefix(table_data, 0, 2);
        build_append_int_noprefix(table_data, 1, 1);  // LINT1
    }
    acpi_table_end(linker, &table);
}

// Returns a new byte array that the caller must free.
GArray *acpi_build_madt_standalone(MachineState *machine)
{
    X86Machine *x86ms = X86_MACHINE(machine);
    GArray *table = g_array_new(false, true, 1);
    acpi_build_madt(table, nullptr, x86ms, x86ms->oem_id, x86ms->oem_table_id);
    return table;
}
