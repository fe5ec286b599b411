/*
 * Descriptors handed to the engine by a monitor's client: named
 * descriptors kept per monitor, and the numbered, process-wide fd sets.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-types-misc.h"

// Keeps descriptors received from monitor clients in two stores. Named descriptors belong to one
// monitor, are guarded by its lock and leave the list when they are fetched or closed. Numbered
// sets are shared by the whole process in one sorted list under mon_fdsets_lock, and a set lives
// while it holds an added or a duplicated descriptor. The commands act on the current monitor or
// on the sets, and report a missing entry through errp.
typedef struct MonitorNamedFd {
    char *name;
    int fd;
} MonitorNamedFd;

typedef struct MonitorFdSetEntry {
    int fd;
    char *opaque;
} MonitorFdSetEntry;

// Either list alone keeps the set alive, so a set whose added descriptors are all gone can remain
// while duplicates are recorded.
typedef struct MonitorFdSet {
    int64_t id;
    GList *fds;      /* MonitorFdSetEntry, newest first */
    GList *dup_fds;  /* duplicated descriptors (int in a pointer) */
} MonitorFdSet;

static GList *mon_fdsets;  /* ascending id */
// Guards the list and the contents of every set. fdset_find and fdset_free_if_empty do not lock,
// so their callers must hold it.
static pthread_mutex_t mon_fdsets_lock = PTHREAD_MUTEX_INITIALIZER;

// ---------------------------------------------------------------------------
// Named descriptors

/* Stores fd under name in the monitor; takes the descriptor in every case. */
static bool monitor_add_named_fd(Monitor *mon, int fd, const char *name, Error **errp)
{
    // Names may not start with a digit because monitor_fd_param tells a name from a number by the
    // first character.
    if (isdigit((unsigned char)name[0])) {
        error_setg(errp, "Parameter '%s' expects %s", "fdname", "a name not starting with a digit");
        close(fd);
        return false;
    }
    int old = -1;
    pthread_mutex_lock(&mon->lock);
    bool found = false;
    for (GSList *l = mon->named_fds; l; l = l->next) {
        MonitorNamedFd *e = (MonitorNamedFd *)l->data;
        if (!strcmp(e->name, name)) {
            // A known name gets the new descriptor in place, so names stay unique within a
            // monitor. The old descriptor is remembered and closed once the lock is released.
            old = e->fd;
            e->fd = fd;
            found = true;
            break;
        }
    }
    if (!found) {
        MonitorNamedFd *e = g_new0(MonitorNamedFd, 1);
        e->name = g_strdup(name);
        e->fd = fd;
        mon->named_fds = g_slist_prepend(mon->named_fds, e);
    }
    pthread_mutex_unlock(&mon->lock);
    if (old >= 0) {
        close(old);
    }
    return true;
}

// Unlinks the entry, so the caller owns it: it must free the name and the entry, and close the
// descriptor or pass it on. Null means no such name.
static MonitorNamedFd *take_named_fd(Monitor *mon, const char *name)
{
    MonitorNamedFd *found = nullptr;
    pthread_mutex_lock(&mon->lock);
    for (GSList *l = mon->named_fds; l; l = l->next) {
        MonitorNamedFd *e = (MonitorNamedFd *)l->data;
        if (!strcmp(e->name, name)) {
            found = e;
            mon->named_fds = g_slist_delete_link(mon->named_fds, l);
            break;
        }
    }
    pthread_mutex_unlock(&mon->lock);
    return found;
}

// Works once per name: the entry is consumed and the descriptor then belongs to the caller. A null
// monitor is reported like an unknown name.
int monitor_get_fd(Monitor *mon, const char *name, Error **errp)
{
    MonitorNamedFd *e = mon ? take_named_fd(mon, name) : nullptr;
    if (!e) {
        error_setg(errp, "File descriptor named '%s' has not been found", name);
        return -1;
    }
    int fd = e->fd;
    g_free(e->name);
    g_free(e);
    return fd;
}

// With a monitor, text that doesn't start with a digit is looked up as a name, which consumes it.
// Otherwise the text must be a plain decimal number, returned without checking that it is open.
int monitor_fd_param(Monitor *mon, const char *text, Error **errp)
{
    if (!isdigit((unsigned char)text[0]) && mon) {
        return monitor_get_fd(mon, text, errp);
    }
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    // The digit test is needed again because strtol accepts leading blanks and signs, so "+5"
    // would pass when there is no monitor. "12x" fails on the leftover text and 2147483648 on the
    // int range.
    if (!isdigit((unsigned char)text[0]) || *end || errno || v < 0 || v > INT32_MAX) {
        error_setg(errp, "Invalid file descriptor number '%s'", text);
        return -1;
    }
    return (int)v;
}

// Takes no lock, so nothing else may be using the list at that time. Resetting the head makes a
// second call harmless.
void monitor_free_named_fds(Monitor *mon)
{
    for (GSList *l = mon->named_fds; l; l = l->next) {
        MonitorNamedFd *e = (MonitorNamedFd *)l->data;
        close(e->fd);
        g_free(e->name);
        g_free(e);
    }
    g_slist_free(mon->named_fds);
    mon->named_fds = nullptr;
}

void ymp_closefd(const char *fdname, Error **errp)
{
    MonitorNamedFd *e = monitor_cur() ? take_named_fd(monitor_cur(), fdname) : nullptr;
    if (!e) {
        error_setg(errp, "File descriptor named '%s' not found", fdname);
        return;
    }
    close(e->fd);
    g_free(e->name);
    g_free(e);
}

void ymp_get_win32_socket(const char *info, const char *, Error **errp)
{
    /* There is no Windows socket to import on this host: every value is
     * refused as an invalid protocol record is. */
    (void)info;
    error_setg(errp, "Invalid WSAPROTOCOL_INFOW value");
}

// ---------------------------------------------------------------------------
// Fd sets

static void fdset_free_if_empty(MonitorFdSet *set)
{
    // The set may be freed below, so callers must not touch it afterwards, and loops must fetch
    // the next node beforehand.
    if (set->fds || set->dup_fds) {
        return;
    }
    mon_fdsets = g_list_remove(mon_fdsets, set);
    g_free(set);
}

static MonitorFdSet *fdset_find(int64_t id)
{
    for (GList *l = mon_fdsets; l; l = l->next) {
        MonitorFdSet *set = (MonitorFdSet *)l->data;
        if (set->id == id) {
            return set;
        }
    }
    return nullptr;
}

// Compares instead of subtracting, since a 64-bit difference may not fit the gint result.
static gint fdset_order(gconstpointer a, gconstpointer b)
{
    int64_t x = ((const MonitorFdSet *)a)->id, y = ((const MonitorFdSet *)b)->id;
    return x < y ? -1 : x > y;
}

// An unknown non-negative id creates the set; without an id the lowest free one is used. On
// failure the descriptor stays with the caller, unlike in monitor_add_named_fd, which closes it.
// The returned record is the caller's to free.
AddfdInfo *monitor_fdset_add_fd(int fd, bool has_fdset_id, int64_t fdset_id, const char *opaque, Error **errp)
{
    pthread_mutex_lock(&mon_fdsets_lock);
    MonitorFdSet *set = nullptr;
    if (has_fdset_id) {
        set = fdset_find(fdset_id);
        if (!set) {
            if (fdset_id < 0) {
                pthread_mutex_unlock(&mon_fdsets_lock);
                error_setg(errp, "Parameter '%s' expects %s", "fdset-id", "a non-negative value");
                return nullptr;
            }
        }
    } else {
        // Walks the ascending ids until one doesn't match its position: with sets 0, 1 and 3 the
        // search stops at 3 and yields 2. This relies on the list staying sorted.
        fdset_id = 0;
        for (GList *l = mon_fdsets; l; l = l->next) {
            MonitorFdSet *s = (MonitorFdSet *)l->data;
            if (s->id != fdset_id) {
                break;
            }
            fdset_id++;
        }
    }
    if (!set) {
        set = g_new0(MonitorFdSet, 1);
        set->id = fdset_id;
        mon_fdsets = g_list_insert_sorted(mon_fdsets, set, fdset_order);
    }
    MonitorFdSetEntry *e = g_new0(MonitorFdSetEntry, 1);
    e->fd = fd;
    e->opaque = g_strdup(opaque);
    set->fds = g_list_prepend(set->fds, e);
    AddfdInfo *info = g_new0(AddfdInfo, 1);
    info->fdset_id = set->id;
    info->fd = fd;
    pthread_mutex_unlock(&mon_fdsets_lock);
    return info;
}

AddfdInfo *ymp_add_fd(bool has_fdset_id, int64_t fdset_id, const char *opaque, Error **errp)
{
    Monitor *mon = monitor_cur();
    int fd = mon && mon->frontend.chr ? yavo_chr_fe_get_msgfd(&mon->frontend) : -1;
    if (fd < 0) {
        error_setg(errp, "No file descriptor supplied via SCM_RIGHTS");
        return nullptr;
    }
    // A refused descriptor has no other owner, so it must be closed here or it would leak.
    AddfdInfo *info = monitor_fdset_add_fd(fd, has_fdset_id, fdset_id, opaque, errp);
    if (!info) {
        close(fd);
    }
    return info;
}

// Without fd every added descriptor of the set is closed; with fd only matching entries are.
// Duplicates are left alone and may keep the set in the list.
void ymp_remove_fd(int64_t fdset_id, bool has_fd, int64_t fd, Error **errp)
{
    pthread_mutex_lock(&mon_fdsets_lock);
    MonitorFdSet *set = fdset_find(fdset_id);
    bool removed = false;
    if (set) {
        for (GList *l = set->fds; l;) {
            // The current node may be deleted below, so its successor is saved first.
            GList *next = l->next;
            MonitorFdSetEntry *e = (MonitorFdSetEntry *)l->data;
            if (!has_fd || e->fd == fd) {
                close(e->fd);
                g_free(e->opaque);
                g_free(e);
                set->fds = g_list_delete_link(set->fds, l);
                removed = true;
            }
            l = next;
        }
        // Naming an existing set is enough for success, even if only duplicates were left in it
        // and nothing was closed.
        if (!has_fd) {
            removed = true;
        }
        fdset_free_if_empty(set);
    }
    pthread_mutex_unlock(&mon_fdsets_lock);
    if (!removed) {
        // The longest text fits: 9 characters for "fdset-id:", 5 for ", fd:" and up to 20 for each
        // number make 54, plus the terminator.
        char text[61];
        if (has_fd) {
            snprintf(text, sizeof(text), "fdset-id:%lld, fd:%lld", (long long)fdset_id, (long long)fd);
        } else {
            snprintf(text, sizeof(text), "fdset-id:%lld", (long long)fdset_id);
        }
        error_setg(errp, "File descriptor named '%s' not found", text);
    }
}

// Prepending reverses both orders: sets 0, 1, 2 are reported as 2, 1, 0, and the descriptors
// within a set, stored newest first, come out oldest first. Strings are copied, so the result
// stays valid after the lock is released.
FdsetInfoList *ymp_query_fdsets(Error **)
{
    FdsetInfoList *list = nullptr;
    pthread_mutex_lock(&mon_fdsets_lock);
    for (GList *l = mon_fdsets; l; l = l->next) {
        MonitorFdSet *set = (MonitorFdSet *)l->data;
        FdsetInfo *info = g_new0(FdsetInfo, 1);
        info->fdset_id = set->id;
        for (GList *f = set->fds; f; f = f->next) {
            MonitorFdSetEntry *e = (MonitorFdSetEntry *)f->data;
            FdsetFdInfo *fi = g_new0(FdsetFdInfo, 1);
            fi->fd = e->fd;
            fi->opaque = g_strdup(e->opaque);
            FdsetFdInfoList *node = g_new0(FdsetFdInfoList, 1);
            node->value = fi;
            node->next = info->fds;
            info->fds = node;
        }
        FdsetInfoList *node = g_new0(FdsetInfoList, 1);
        node->value = info;
        node->next = list;
        list = node;
    }
    pthread_mutex_unlock(&mon_fdsets_lock);
    return list;
}

// Drops only sets with both lists empty; it closes no descriptors, and sets still holding any
// remain.
void monitor_fdsets_cleanup(void)
{
    pthread_mutex_lock(&mon_fdsets_lock);
    for (GList *l = mon_fdsets; l;) {
        GList *next = l->next;
        fdset_free_if_empty((MonitorFdSet *)l->data);
        l = next;
    }
    pthread_mutex_unlock(&mon_fdsets_lock);
}

// Forgets the recorded number without closing the descriptor. If it was the last thing in its set,
// the set goes too.
void monitor_fdset_dup_fd_remove(int dup_fd)
{
    pthread_mutex_lock(&mon_fdsets_lock);
    for (GList *l = mon_fdsets; l; l = l->next) {
        MonitorFdSet *set = (MonitorFdSet *)l->data;
        GList *d = g_list_find(set->dup_fds, GINT_TO_POINTER(dup_fd));
        if (d) {
            set->dup_fds = g_list_delete_link(set->dup_fds, d);
            fdset_free_if_empty(set);
            // Leaving the loop here is required, as the node l points to may just have been freed
            // with its set.
            break;
        }
    }
    pthread_mutex_unlock(&mon_fdsets_lock);
}
