// The outgoing migration: one object per process with its state machine and
// the thread "mig/src/main" that streams the machine to the destination.
#pragma once

#include <stdint.h>

typedef struct Error Error;
typedef struct IoChannel IoChannel;
typedef struct YAVOFile YAVOFile;
typedef struct OutgoingMigration OutgoingMigration;

// Creates the migration state of the engine: the "ram" and "globalstate"
// sections. Called once by start-up after the machine exists.
void migration_object_init(const char *machine_type);

OutgoingMigration *migrate_get_current(void);
// Compare-and-swap of a migration state (MigrationStatus values).
void migrate_set_state(int *state, int old_state, int new_state);
int migration_state(void);
const char *migration_state_name(int state);
bool migration_is_running(void);
bool migration_has_failed(OutgoingMigration *s);

// Connects to a "unix:PATH", "tcp:HOST:PORT" or "file:PATH[,offset=N]"
// address and starts the outgoing thread on it.
bool migration_start_uri(const char *uri, Error **errp);
// Starts the outgoing thread on a connected channel.
bool migration_start_channel(IoChannel *ioc, Error **errp);
// Asks a running migration to stop; the source keeps (or resumes) running.
void migration_cancel(const Error *error);
// Waits for the outgoing thread to end (big lock not held by the caller).
void migration_join(void);
// The first error of the last migration (a copy), or none.
Error *migration_get_error(void);
// Records the error (the first one stays) and fails a running migration.
void migration_fail_with(Error *err);
// A snapshot save uses the migration object: setup until it ends, then
// completed or failed.
bool migration_snapshot_begin(Error **errp);
void migration_snapshot_end(bool ok);
// The outgoing state is one of the postcopy states.
bool migration_in_postcopy(void);

typedef struct MigrationChannelList MigrationChannelList;
typedef struct MigrationAddress MigrationAddress;
// The address of one channel in the text form the transports take ("unix:",
// "tcp:", "exec:", "file:"); g_free it.
char *migration_address_text(const MigrationAddress *addr, Error **errp);
// Checks and splits a "uri" or "channels" argument; returns the main
// channel's address as text (g_free it), or none with errp set.
char *migration_channel_parse_input(const char *uri, bool has_channels, MigrationChannelList *channels,
                                    bool takes_cpr, Error **errp);

// Incoming side: opens the address ("unix:" and "tcp:" listen and accept one
// connection, "file:" reads the file) and returns the stream to load.
YAVOFile *migration_incoming_open(const char *uri, Error **errp);
