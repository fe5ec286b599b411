// Migration blockers and state-change notifiers: components that cannot be
// migrated say why; components that must react to a migration are told.
#pragma once

typedef struct Error Error;

#define MIG_MODE_BIT(m) (1u << (m))
#define MIG_MODES_ALL 15u

// Registers the caller's reason (the caller keeps the pointer and hands it
// to migrate_del_blocker). 0, or -EACCES under --only-migratable, or -EBUSY
// while a migration or snapshot runs; on refusal the reason moves into
// errp with a prefix and *reasonp is cleared.
int migrate_add_blocker(Error **reasonp, Error **errp);
int migrate_add_blocker_normal(Error **reasonp, Error **errp);
int migrate_add_blocker_modes(Error **reasonp, unsigned modes, Error **errp);
// As migrate_add_blocker, without the --only-migratable refusal.
int migrate_add_blocker_internal(Error **reasonp, Error **errp);
// Removes and frees the reason; nothing when *reasonp is already clear.
void migrate_del_blocker(Error **reasonp);
// A non-migratable device or a blocker of the current mode blocks.
bool migration_is_blocked(Error **errp);
// The texts of the current mode's blockers, oldest first (g_free each and
// the array); null-terminated.
char **migration_blocker_texts(void);
// The engine's --only-migratable flag.
void migration_set_only_migratable(bool on);
bool migration_only_migratable(void);

typedef enum MigrationEventKind {
    MIG_EVENT_SETUP,
    MIG_EVENT_POSTCOPY_START,
    MIG_EVENT_DONE,
    MIG_EVENT_FAILED,
} MigrationEventKind;

typedef struct MigrationEvent {
    MigrationEventKind type;
} MigrationEvent;

typedef struct MigrationNotifier MigrationNotifier;
typedef int (*MigrationNotifyFunc)(MigrationNotifier *n, MigrationEvent *e, Error **errp);
struct MigrationNotifier {
    MigrationNotifyFunc notify;
    MigrationNotifier *next[4];  // one list per mode
};

void migration_add_notifier(MigrationNotifier *n, MigrationNotifyFunc func);
void migration_add_notifier_mode(MigrationNotifier *n, MigrationNotifyFunc func, int mode);
void migration_add_notifier_modes(MigrationNotifier *n, MigrationNotifyFunc func, unsigned modes);
void migration_remove_notifier(MigrationNotifier *n);
// Calls the current mode's notifiers, newest first. Only a setup notifier
// may refuse: its result ends the walk and is returned.
int migration_call_notifiers(MigrationEventKind type, Error **errp);
