// User ACPI tables from `-acpitable`: whole tables read from files
// ("file") or bodies under a default header ("data"), each header updated
// from the option's keys. The blob the PC boards hand to firmware as fw_cfg
// item 0x8000 holds a 16-bit count, then each table after its 16-bit
// length.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct YavoOpts YavoOpts;
typedef struct AcpiTableOptions AcpiTableOptions;

// One `-acpitable` option set of the group "acpi".
bool acpi_table_add(const YavoOpts *opts, Error **errp);
bool acpi_table_add_options(const AcpiTableOptions *hdrs, Error **errp);

// The tables added so far: first, next after CURRENT (null after the last),
// the length of CURRENT.
const uint8_t *acpi_table_first(void);
const uint8_t *acpi_table_next(const uint8_t *current);
size_t acpi_table_len(const uint8_t *current);
// The whole blob (count and prefixed tables); null while empty.
const uint8_t *acpi_tables_blob(size_t *len);
bool acpi_builtin(void);
