// SMBIOS tables handed to guest firmware: the -smbios options, the
// generated structures, the 2.8 ("_SM_") and 3.0 ("_SM3_") entry points and
// the legacy field-and-blob format of old machine types. The entry point's
// checksums and table address are left 0 for the firmware that installs
// the tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"

typedef struct MachineState MachineState;
typedef struct YavoOpts YavoOpts;

// Values of SmbiosEntryPointType.
#define SMBIOS_EP_32 0
#define SMBIOS_EP_64 1
#define SMBIOS_EP_AUTO 2

#define SMBIOS_21_EP_LEN 31
#define SMBIOS_30_EP_LEN 24

// One area of guest RAM for the type 19 structures.
typedef struct SmbiosPhysMemArea {
    uint64_t address;
    uint64_t length;
} SmbiosPhysMemArea;

void smbios_entry_add(YavoOpts *opts, Error **errp);
void smbios_set_defaults(const char *manufacturer, const char *product, const char *version);
void smbios_set_cpuid(uint32_t version, uint32_t features);
void smbios_set_default_processor_family(uint16_t family);
// Builds the table and the entry point of KIND (module-owned until the next
// build); false with ERRP set on failure.
bool smbios_get_tables(MachineState *ms, int kind, const SmbiosPhysMemArea *mem_array,
                       unsigned mem_array_size, uint8_t **tables, size_t *tables_len,
                       uint8_t **anchor, size_t *anchor_len, Error **errp);
uint8_t *smbios_get_table_legacy(size_t *length, Error **errp);
bool smbios_validate_table(int kind, Error **errp);
bool smbios_skip_table(uint8_t type, bool required_table);
void smbios_add_usr_blob_size(size_t size);

// The "smbios" option group (registered at start-up).
extern struct YavoOptsList yavo_smbios_opts;

// Forgets every option and the built table (tests only).
void smbios_reset_for_test(void);
