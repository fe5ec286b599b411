// The incoming migration: accepts the stream on the destination, loads it in
// a coroutine on the main loop and decides the guest's run state after it.
#pragma once

typedef struct Error Error;
typedef struct SocketAddressList SocketAddressList;

// Starts listening on ("unix:", "tcp:") or reading ("file:") the address.
bool yavo_setup_incoming_migration(const char *uri, bool exit_on_error, Error **errp);
// The incoming state (MigrationStatus values).
int migration_incoming_state(void);
// The error of a failed incoming load (a copy), or none.
Error *migration_incoming_get_error(void);
// A copy of the addresses the incoming side listens on, or none.
SocketAddressList *migration_incoming_listen_addresses(void);
// Records the error of a failed incoming channel and fails the load.
void migration_incoming_fail_with(Error *err);
typedef struct YAVOFile YAVOFile;
// The stream is the incoming migration's main stream (not a snapshot or a
// device-state file being loaded).
bool migration_incoming_is_main_stream(YAVOFile *f);
// The incoming side has been set up (by -incoming or migrate-incoming).
bool migration_incoming_started(void);
// Postcopy of block dirty bitmaps: the listen command moves the load into
// the postcopy states; the run command starts the guest while the rest of
// the stream still loads.
void migration_incoming_postcopy_listen(void);
void migration_incoming_postcopy_run(void);
// RAM postcopy: the listen thread "mig/dst/listen" loads the rest of the
// main stream; a broken stream pauses it (postcopy-paused) until
// migrate-recover brings a new channel.
void migration_incoming_start_listen_thread(void);
bool migration_incoming_listen_thread_running(void);
// migrate-recover: listens on URI for the new channel of a paused postcopy.
bool migration_incoming_recover(const char *uri, Error **errp);
// POSTCOPY_RESUME arrived: postcopy-recover becomes postcopy-active.
void migration_incoming_resumed(void);
// migrate-pause on the destination: breaks the stream of a postcopy;
// false when there is none.
bool migration_incoming_pause(void);

typedef struct MigrationChannel MigrationChannel;
// The text starts with one or more letters and a colon: a migration URI
// rather than a channel description.
bool migrate_is_uri(const char *text);
// One -incoming option: "defer", a URI of the main channel, or a channel
// description (JSON, or key=value with the channel type first). A channel
// replaces an earlier one of its type.
bool migration_incoming_option(const char *text, Error **errp);
// The main channel of -incoming as a URI, "defer", or none.
const char *migration_incoming_option_uri(void);
// The option text that gave the main channel, or none.
const char *migration_incoming_option_text(void);
// The cpr channel of -incoming, or none.
const MigrationChannel *migration_incoming_option_cpr(void);
