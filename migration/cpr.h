// Checkpoint-restart: the table of descriptors that a new process of the
// engine on the same host finds again under their names, and the small
// stream that carries the table ahead of the main migration stream.
#pragma once

#include <stdint.h>

typedef struct Error Error;
typedef struct IoChannel IoChannel;
typedef struct MigrationChannel MigrationChannel;
typedef struct MigrationChannelList MigrationChannelList;
typedef struct RAMBlock RAMBlock;

#define CPR_STATE_MAGIC 0x59435052u  // "YCPR"
#define CPR_STATE_VERSION 1
#define CPR_EXEC_STATE_NAME "YAVO_CPR_EXEC_STATE"

// The descriptor table, keyed by (name, id).
void cpr_save_fd(const char *name, int id, int fd);
void cpr_delete_fd(const char *name, int id);
int cpr_find_fd(const char *name, int id);
void cpr_resave_fd(const char *name, int id, int fd);
int cpr_open_fd(const char *path, int flags, const char *name, int id, Error **errp);
bool cpr_walk_fd(bool (*cb)(int fd));
int cpr_get_fd_param(const char *name, const char *fdname, int id, Error **errp);
// Empties the table (tests).
void cpr_reset_fds(void);

// The mode this process was started in to receive state; -1 when none.
int cpr_get_incoming_mode(void);
void cpr_set_incoming_mode(int mode);
bool cpr_is_incoming(void);
bool cpr_incoming_needed(void *opaque);
// The migration mode in effect: the incoming one when set, else the
// mode parameter.
bool migrate_mode_is_cpr(void);

// The "cpr" entry of a channel list, or none.
const MigrationChannel *cpr_channel_of(const MigrationChannelList *channels);

// Source: writes the state for the current mode; true at once in the
// modes that carry none. The stream stays open until cpr_state_close.
bool cpr_state_save(const MigrationChannel *channel, Error **errp);
// Destination, at start-up: reads the state from the cpr channel or from
// the descriptor named by YAVO_CPR_EXEC_STATE; true at once without either.
bool cpr_state_load(const MigrationChannel *channel, Error **errp);
void cpr_state_close(void);
IoChannel *cpr_state_ioc(void);

// cpr-transfer: the main channel is connected once the destination hangs up
// the cpr channel; CONNECT gets the main address and runs on the main loop.
void cpr_transfer_add_hup_watch(void (*connect)(const char *uri), const char *uri);
void cpr_transfer_source_destroy(void);
bool cpr_transfer_source_active(void);

