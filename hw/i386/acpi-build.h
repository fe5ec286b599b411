// The PC boards' ACPI tables: built at machine completion, handed to
// firmware as "etc/acpi/tables", "etc/acpi/rsdp" and "etc/table-loader",
// and rebuilt on the first read of one of them after each reset.
#pragma once

#include <glib.h>
#include <stdint.h>

#include "hw/acpi/acpi-table.h"

typedef struct AmlNode AmlNode;
typedef struct CPUArchIdList CPUArchIdList;
typedef struct Object Object;
typedef struct X86Machine X86Machine;
typedef struct PcMachine PcMachine;

void acpi_setup(PcMachine *pcms);
void acpi_build(AcpiBuildOutput *tables, MachineState *machine);

// The MADT ("APIC") of an x86 machine; linker null computes the checksum in
// place.
void acpi_build_madt(GArray *table_data, BiosLinker *linker, X86Machine *x86ms,
                     const char *oem_id, const char *oem_table_id);
void pc_madt_cpu_entry(int uid, const CPUArchIdList *apic_ids, GArray *entry,
                       bool force_enabled);
void build_ioapic(GArray *entry, uint8_t id, uint32_t addr, uint32_t irq);
void build_xrupt_override(GArray *entry, uint8_t src, uint32_t gsi, uint16_t flags);
GArray *acpi_build_madt_standalone(MachineState *machine);
// Appends the COM device of DEV to SCOPE when DEV is an "isa-serial".
void acpi_build_isa_serial_aml(AmlNode *scope, Object *dev);
