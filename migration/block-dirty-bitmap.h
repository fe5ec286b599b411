// Named dirty bitmaps of block nodes travel with a migration in the live
// section "dirty-bitmap" (the dirty-bitmaps capability): definitions at
// setup, contents when the source guest has stopped.
#pragma once

typedef struct BitmapMigrationNodeAliasList BitmapMigrationNodeAliasList;
typedef struct Error Error;

// Registers the section; called once at start-up.
void dirty_bitmap_mig_init(void);
// Checks a block-bitmap-mapping value in both directions.
bool check_dirty_bitmap_mig_alias_map(const BitmapMigrationNodeAliasList *bbm, Error **errp);
// The destination is about to run the guest: migrated bitmaps start
// recording.
void dirty_bitmap_mig_before_vm_start(void);
void dirty_bitmap_mig_cancel_outgoing(void);
void dirty_bitmap_mig_cancel_incoming(void);

// The block nodes around a migration (big lock held): the source gives its
// images up at the switchover and takes them back when the migration fails
// or is cancelled; the destination takes them over before its guest runs.
bool migration_block_activate(Error **errp);
bool migration_block_inactivate(void);
