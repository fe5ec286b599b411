// Migration blockers and state-change notifiers, one list per migration
// mode; changed and walked under the big lock.
#include "migration/blocker.h"

#include <errno.h>
#include <glib.h>

#include "migration/migration.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "system/runstate.h"
#include "util/error.h"
#include "yapi/yapi-types-migration.h"

// Keeps, for each migration mode, a list of reasons that forbid migrating and a list of callbacks
// told of migration events. A set of modes is a bit mask, and one reason or notifier may sit on
// several lists at once. Reasons stay owned by the caller's pointer, so a list entry is valid only
// until migrate_del_blocker frees it. Queries and event calls look only at the list of the mode
// migrate_mode() gives at that moment, so changing the mode changes which entries count.
static GSList *migration_blockers[MIG_MODE__MAX];
static MigrationNotifier *notifiers[MIG_MODE__MAX];
static bool only_migratable;

void migration_set_only_migratable(bool on) { only_migratable = on; }
bool migration_only_migratable(void) { return only_migratable; }

static int refuse_blocker(Error **reasonp, Error **errp, const char *prefix, int ret)
{
    // The reason is handed to errp, so the caller's pointer must be cleared; a later
    // migrate_del_blocker then finds nothing to free.
    error_propagate_prepend(errp, *reasonp, "%s", prefix);
    *reasonp = NULL;
    return ret;
}

static int add_blocker(Error **reasonp, unsigned modes, bool check_only_migratable, Error **errp)
{
    // Only a blocker that covers the normal mode is refused here; a mask such as 4, mode 2 alone,
    // passes.
    if (check_only_migratable && only_migratable && (modes & MIG_MODE_BIT(MIG_MODE_NORMAL))) {
        return refuse_blocker(reasonp, errp, "disallowing migration blocker (--only-migratable) for: ", -EACCES);
    }
    if (runstate_check(RUN_STATE_SAVE_VM) || migration_is_running()) {
        return refuse_blocker(reasonp, errp, "disallowing migration blocker (migration/snapshot in progress) for: ",
                              -EBUSY);
    }
    for (int mode = 0; mode < MIG_MODE__MAX; mode++) {
        if (modes & MIG_MODE_BIT(mode)) {
            // A reason may be on a list once only: g_slist_remove takes out one match, so a
            // duplicate would outlive the freed reason.
            g_assert(g_slist_index(migration_blockers[mode], *reasonp) == -1);
            migration_blockers[mode] = g_slist_prepend(migration_blockers[mode], *reasonp);
        }
    }
    return 0;
}

int migrate_add_blocker_modes(Error **reasonp, unsigned modes, Error **errp)
{
    return add_blocker(reasonp, modes, true, errp);
}

int migrate_add_blocker(Error **reasonp, Error **errp) { return add_blocker(reasonp, MIG_MODES_ALL, true, errp); }

int migrate_add_blocker_normal(Error **reasonp, Error **errp)
{
    return add_blocker(reasonp, MIG_MODE_BIT(MIG_MODE_NORMAL), true, errp);
}

int migrate_add_blocker_internal(Error **reasonp, Error **errp)
{
    return add_blocker(reasonp, MIG_MODES_ALL, false, errp);
}

void migrate_del_blocker(Error **reasonp)
{
    if (!*reasonp) {
        return;
    }
    // The reason leaves every list before it is freed, since the modes share one pointer; removing
    // it from a list that lacks it changes nothing.
    for (int mode = 0; mode < MIG_MODE__MAX; mode++) {
        migration_blockers[mode] = g_slist_remove(migration_blockers[mode], *reasonp);
    }
    error_free(*reasonp);
    *reasonp = NULL;
}

bool migration_is_blocked(Error **errp)
{
    if (yavo_savevm_state_blocked(errp)) {
        return true;
    }
    GSList *list = migration_blockers[migrate_mode()];
    if (list) {
        // The caller gets a copy, as the list still needs the original.
        error_propagate(errp, error_copy((const Error *)list->data));
        return true;
    }
    return false;
}

char **migration_blocker_texts(void)
{
    GSList *list = migration_blockers[migrate_mode()];
    unsigned n = g_slist_length(list);
    char **v = g_new0(char *, n + 1);
    for (GSList *l = list; l; l = l->next) {
        // The list runs newest first, so the array is filled from its end: with two blockers the
        // newer goes to v[1], the older to v[0], and v[2] stays null.
        v[--n] = g_strdup(error_get_pretty((const Error *)l->data));
    }
    return v;
}

void migration_add_notifier_modes(MigrationNotifier *n, MigrationNotifyFunc func, unsigned modes)
{
    n->notify = func;
    for (int mode = 0; mode < MIG_MODE__MAX; mode++) {
        n->next[mode] = NULL;
        if (modes & MIG_MODE_BIT(mode)) {
            n->next[mode] = notifiers[mode];
            notifiers[mode] = n;
        }
    }
}

void migration_add_notifier_mode(MigrationNotifier *n, MigrationNotifyFunc func, int mode)
{
    migration_add_notifier_modes(n, func, MIG_MODE_BIT(mode));
}

void migration_add_notifier(MigrationNotifier *n, MigrationNotifyFunc func)
{
    migration_add_notifier_mode(n, func, MIG_MODE_NORMAL);
}

// A null notify marks a notifier that is on no list, which makes a second removal harmless.
void migration_remove_notifier(MigrationNotifier *n)
{
    if (!n->notify) {
        return;
    }
    for (int mode = 0; mode < MIG_MODE__MAX; mode++) {
        for (MigrationNotifier **p = &notifiers[mode]; *p; p = &(*p)->next[mode]) {
            if (*p == n) {
                *p = n->next[mode];
                break;
            }
        }
        n->next[mode] = NULL;
    }
    n->notify = NULL;
}

int migration_call_notifiers(MigrationEventKind type, Error **errp)
{
    MigrationEvent e = {type};
    int mode = migrate_mode();
    for (MigrationNotifier *n = notifiers[mode]; n;) {
        // The link is read before the call because a notifier that removes itself clears it.
        MigrationNotifier *next = n->next[mode];
        int ret = n->notify(n, &e, errp);
        if (ret) {
            g_assert(type == MIG_EVENT_SETUP);
            return ret;
        }
        n = next;
    }
    return 0;
}
