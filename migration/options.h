// Migration capabilities and parameters: the tunables of the outgoing
// migration, their checks and their accessors.
#pragma once

#include <stdint.h>

typedef struct Error Error;
typedef struct MigrationParameters MigrationParameters;

// Capabilities.
bool migrate_xbzrle(void);
bool migrate_auto_converge(void);
bool migrate_events(void);
bool migrate_postcopy_ram(void);
bool migrate_release_ram(void);
bool migrate_return_path(void);
bool migrate_pause_before_switchover(void);
bool migrate_multifd(void);
bool migrate_zero_copy_send(void);
bool migrate_dirty_bitmaps(void);
bool migrate_ignore_shared(void);
bool migrate_validate_uuid(void);
bool migrate_postcopy_preempt(void);
bool migrate_switchover_ack(void);
bool migrate_mapped_ram(void);
bool migrate_background_snapshot(void);
// postcopy-ram or dirty-bitmaps.
bool migrate_postcopy(void);

// Parameters.
uint64_t migrate_max_bandwidth(void);
uint64_t migrate_max_postcopy_bandwidth(void);
uint64_t migrate_avail_switchover_bandwidth(void);
uint64_t migrate_downtime_limit(void);
uint64_t migrate_xbzrle_cache_size(void);
int migrate_multifd_channels(void);
int migrate_multifd_compression(void);
int migrate_multifd_zlib_level(void);
int migrate_zero_page_detection(void);
int migrate_mode(void);
uint8_t migrate_throttle_trigger_threshold(void);
uint8_t migrate_cpu_throttle_initial(void);
uint8_t migrate_cpu_throttle_increment(void);
bool migrate_cpu_throttle_tailslow(void);
uint8_t migrate_max_cpu_throttle(void);
// The TLS credentials object name, or none when empty.
const char *migrate_tls_creds(void);
bool migrate_tls(void);
// The cpr-exec command words (a strList), or none.
const struct strList *migrate_cpr_exec_command(void);
// The block-bitmap-mapping parameter, or none.
const struct BitmapMigrationNodeAliasList *migrate_block_bitmap_mapping(void);

// Checks a complete parameter record; the first failure wins.
bool migrate_params_check(const MigrationParameters *params, Error **errp);
// Checks a new capability set against the current one.
bool migrate_caps_check(const bool *old_caps, const bool *new_caps, Error **errp);
// Snapshots refuse some capabilities.
bool migrate_can_snapshot(Error **errp);

// Sets the defaults and checks them; called once at start-up.
void migration_options_init(void);
// Start-up: the defaults, then the values of the "migration" object's
// properties (every parameter member present), checked as the commands
// would check them against all capabilities off. The commands change them
// later.
bool migration_options_preset(const bool *caps, const MigrationParameters *params, Error **errp);
// Back to the defaults (for tests that share one process).
void migration_options_reset(void);
