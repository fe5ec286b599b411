// The ACPI table framework: table headers and checksums, the build output
// with its blobs and loader script, and the tables that belong to no single
// device (RSDP, RSDT, XSDT, FADT, SRAT entries, SLIT, SPCR, WDAT entries).
#pragma once

#include "hw/acpi/aml-build.h"
#include "hw/acpi/bios-linker-loader.h"

#include <stdint.h>

#define ACPI_BUILD_TABLE_FILE "etc/acpi/tables"
#define ACPI_BUILD_RSDP_FILE "etc/acpi/rsdp"
#define ACPI_BUILD_LOADER_FILE "etc/table-loader"

#define ACPI_TABLE_HEADER_SIZE 36
#define ACPI_BUILD_APPNAME6 "BOCHS "
#define ACPI_BUILD_APPNAME8 "BXPC    "

typedef struct MachineState MachineState;
typedef struct MemoryRegion MemoryRegion;

typedef struct AcpiGenericAddress {
    uint8_t space_id;
    uint8_t bit_width;
    uint8_t bit_offset;
    uint8_t access_width;
    uint64_t address;
} AcpiGenericAddress;

// One build's blobs and loader script.
typedef struct AcpiBuildOutput {
    GArray *table_data;  // "etc/acpi/tables"
    GArray *rsdp;        // "etc/acpi/rsdp"
    GArray *tpm_log;
    GArray *vmgenid;
    GArray *spare;       // left empty by the PC machines
    BiosLinker *linker;  // "etc/table-loader"
} AcpiBuildOutput;

void acpi_build_tables_init(AcpiBuildOutput *tables);
// Always frees the script, the table blob and the RSDP; the other buffers
// keep their contents unless free_data is set.
void acpi_build_tables_cleanup(AcpiBuildOutput *tables, bool free_data);

typedef struct AcpiTableBuilder {
    const char *sig;           // exactly 4 characters
    uint8_t rev;
    const char *oem_id;        // at most 6 characters
    const char *oem_table_id;  // at most 8 characters
    GArray *array;
    uint32_t table_offset;     // set by acpi_table_begin
} AcpiTableBuilder;

void acpi_table_begin(AcpiTableBuilder *desc, GArray *array);
void acpi_table_end(BiosLinker *linker, AcpiTableBuilder *desc);
uint8_t acpi_checksum(const uint8_t *data, uint32_t len);
void *acpi_data_push(GArray *table_data, unsigned size);
// Records the table blob's current length as the start of the next table.
void acpi_add_table(GArray *table_offsets, GArray *table_data);

void build_append_gas(GArray *table, uint8_t space_id, uint8_t bit_width, uint8_t bit_offset,
                      uint8_t access_width, uint64_t address);
void build_append_gas_from_struct(GArray *table, const AcpiGenericAddress *s);

typedef struct AcpiRsdpData {
    uint8_t revision;  // 0 or 2
    const char *oem_id;  // six bytes, copied as they are
    const unsigned *rsdt_tbl_offset;  // optional
    const unsigned *xsdt_tbl_offset;  // optional
} AcpiRsdpData;

void build_rsdp(GArray *rsdp_table, BiosLinker *linker, const AcpiRsdpData *rsdp_data);
void build_rsdt(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                const char *oem_id, const char *oem_table_id);
void build_xsdt(GArray *table_data, BiosLinker *linker, GArray *table_offsets,
                const char *oem_id, const char *oem_table_id);

typedef struct AcpiFadtData {
    AcpiGenericAddress pm1a_cnt;
    AcpiGenericAddress pm1a_evt;
    AcpiGenericAddress pm_tmr;
    AcpiGenericAddress gpe0_blk;
    AcpiGenericAddress reset_reg;
    AcpiGenericAddress sleep_ctl;
    AcpiGenericAddress sleep_sts;
    uint8_t reset_val;
    uint8_t rev;
    uint32_t flags;
    uint32_t smi_cmd;
    uint16_t sci_int;
    uint8_t int_model;
    uint8_t acpi_enable_cmd;
    uint8_t acpi_disable_cmd;
    uint8_t rtc_century;
    uint16_t plvl2_lat;
    uint16_t plvl3_lat;
    uint16_t arm_boot_arch;
    uint16_t iapc_boot_arch;
    uint8_t minor_ver;
    const unsigned *facs_tbl_offset;    // optional
    const unsigned *dsdt_tbl_offset;    // optional, 32-bit field
    const unsigned *xdsdt_tbl_offset;   // optional, 64-bit field
} AcpiFadtData;

void build_fadt(GArray *tbl, BiosLinker *linker, const AcpiFadtData *f, const char *oem_id,
                const char *oem_table_id);

// SRAT entries; the caller begins and ends the SRAT itself.
enum {
    MEM_AFFINITY_NOFLAGS = 0,
    MEM_AFFINITY_ENABLED = 1 << 0,
    MEM_AFFINITY_HOTPLUGGABLE = 1 << 1,
    MEM_AFFINITY_NON_VOLATILE = 1 << 2,
};
void build_srat_memory(GArray *table_data, uint64_t base, uint64_t len, int node,
                       uint32_t flags);
void build_srat_pci_generic_initiator(GArray *table_data, uint32_t node, uint16_t segment,
                                      uint8_t bus, uint8_t devfn);
void build_srat_acpi_generic_port(GArray *table_data, uint32_t node, const char *hid,
                                  uint32_t uid);

void build_slit(GArray *table_data, BiosLinker *linker, MachineState *ms, const char *oem_id,
                const char *oem_table_id);

typedef struct AcpiSpcrData {
    uint8_t interface_type;
    AcpiGenericAddress base_addr;
    uint8_t interrupt_type;
    uint8_t pc_interrupt;
    uint32_t interrupt;
    uint8_t baud_rate;
    uint8_t parity;
    uint8_t stop_bits;
    uint8_t flow_control;
    uint8_t terminal_type;
    uint8_t language;
    uint16_t pci_device_id;
    uint16_t pci_vendor_id;
    uint8_t pci_bus;
    uint8_t pci_device;
    uint8_t pci_function;
    uint32_t pci_flags;
    uint8_t pci_segment;
    uint32_t uart_clk_freq;
    uint32_t precise_baudrate;
    uint16_t namespace_string_length;
    uint16_t namespace_string_offset;
} AcpiSpcrData;

void build_spcr(GArray *table_data, BiosLinker *linker, const AcpiSpcrData *f, uint8_t rev,
                const char *oem_id, const char *oem_table_id, const char *name);

void build_append_wdat_ins(GArray *table_data, uint8_t action, uint8_t flags,
                           const AcpiGenericAddress *reg, uint32_t value, uint32_t mask);

// Exposes a blob as a read-only fw_cfg file ("etc/acpi/tables",
// "etc/table-loader" or "etc/acpi/rsdp") whose contents may later grow up to
// the name's limit; update runs when firmware selects the file.
// The capacity of an ACPI blob file, by name.
size_t acpi_rom_blob_max_size(const char *name);
MemoryRegion *acpi_add_rom_blob(void (*update)(void *opaque), void *opaque, GArray *blob,
                                const char *name);
