// The "migration" object: the device-derived, not user-creatable object
// whose properties preset the migration tunables at start-up, from
// -global migration.NAME=VALUE or a machine's compatibility settings.
// The commands change the values later; the object only seeds them.
#pragma once

#include <stdint.h>

typedef struct Error Error;

#define TYPE_MIGRATION "migration"

// Creates the object (which takes the global and compatibility values),
// hands its values to the capabilities, parameters and stream options and
// checks them. False with the check's message when a value is invalid.
bool migration_object_create(Error **errp);

// The stream and channel settings that only the object's properties set.
bool migrate_send_switchover_start(void);
bool migrate_multifd_flush_after_each_section(void);
uint8_t migrate_clear_bitmap_shift(void);
bool migrate_preempt_pre_7_2(void);
bool migrate_multifd_clean_tls_termination(void);
bool migrate_switchover_ack_legacy(void);
