// "acpi-erst": the Error Record Serialization device (1b36:0012). Error
// records kept in a memory backend ("memdev"), laid out as a header, a
// map of record identifiers and fixed-size slots; the guest drives it
// through an action and a value register (BAR 0) and an exchange buffer of
// one slot (BAR 1), as the ERST table built here describes.
#pragma once

#include <glib.h>
#include <stdint.h>

#include "hw/acpi/bios-linker-loader.h"
#include "hw/pci/pci.h"

#define TYPE_ACPI_ERST "acpi-erst"

typedef struct HostMemoryBackend HostMemoryBackend;

enum {
    ERST_REG_SIZE = 16,
    ERST_STATUS_SUCCESS = 0,
    ERST_STATUS_NOT_ENOUGH_SPACE = 1,
    ERST_STATUS_FAILED = 3,
    ERST_STATUS_RECORD_STORE_EMPTY = 4,
    ERST_STATUS_RECORD_NOT_FOUND = 5,
};

typedef struct ErstDeviceState {
    PCIDevice parent_obj;
    MemoryRegion iomem_mr;
    MemoryRegion exchange_mr;
    HostMemoryBackend *hostmem;
    MemoryRegion *hostmem_mr;
    uint32_t storage_size;
    uint32_t default_record_size;
    uint8_t operation;
    uint8_t busy_status;
    uint8_t command_status;
    uint32_t record_offset;
    uint64_t reg_action;
    uint64_t reg_value;
    uint64_t record_identifier;
    uint32_t first_record_index;
    uint32_t last_record_index;  // the slot count
    uint32_t next_record_index;
} ErstDeviceState;

#define ACPI_ERST(obj) OBJECT_CHECK(ErstDeviceState, (obj), TYPE_ACPI_ERST)

void build_erst(GArray *table_data, BiosLinker *linker, Object *erst_dev, const char *oem_id,
                const char *oem_table_id);
