// Checkpoint-restart state: the descriptor table and its stream.
#include "migration/cpr.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "migration/blocker.h"
#include "migration/options.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "monitor/monitor.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/error.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-sockets.h"

// One descriptor of the table and of the stream. The link is laid out as
// the saved-state list type expects it.
typedef struct CprFd {
    // Heap string owned by the entry; cpr_fd_free releases it with free, so it must come from
    // malloc or strdup.
    char *name;
    uint32_t namelen;  // including the terminating NUL
    int32_t id;
    int32_t fd;
    // Used only while an entry is on the list in cpr_state; entries in the table keep both
    // pointers null.
    struct {
        void *next;
        void **prev;
    } link;
} CprFd;

// Head of a list that is filled just for the time of a save or a load; the lasting store is
// cpr_table.
typedef struct CprState {
    struct {
        void *first;
        void **last;
    } fds;
} CprState;

static CprState cpr_state;
// The stream stays open after a successful save or load until cpr_state_close, because the hang-up
// watch needs its channel.
static YAVOFile *cpr_state_file;
static GHashTable *cpr_table;  // CprFd * (key and value)
// The mode of the incoming cpr state, or -1 when there is none.
static int incoming_mode = -1;

// Mixes in the id so that entries sharing a name spread out; it reads the same two members as
// cpr_fd_equal, so equal keys hash alike.
static guint cpr_fd_hash(gconstpointer p)
{
    const CprFd *e = (const CprFd *)p;
    return g_str_hash(e->name) ^ (guint)e->id;
}

static gboolean cpr_fd_equal(gconstpointer a, gconstpointer b)
{
    const CprFd *x = (const CprFd *)a, *y = (const CprFd *)b;
    return x->id == y->id && !strcmp(x->name, y->name);
}

static void cpr_fd_free(gpointer p)
{
    CprFd *e = (CprFd *)p;
    free(e->name);
    free(e);
}

static GHashTable *table(void)
{
    if (!cpr_table) {
        // Each entry is both key and value, so only the key gets a free function; giving one for
        // the value too would free the entry twice.
        cpr_table = g_hash_table_new_full(cpr_fd_hash, cpr_fd_equal, cpr_fd_free, NULL);
    }
    return cpr_table;
}

static CprFd *lookup(const char *name, int id)
{
    // A key on the stack that borrows the name is enough, as hashing and comparing only read it.
    CprFd key = {};
    key.name = (char *)name;
    key.id = id;
    return (CprFd *)g_hash_table_lookup(table(), &key);
}

// Saving under a name and id already present replaces the number in place and does not close the
// old descriptor. A new entry takes its own copy of the name, so the caller keeps its string.
void cpr_save_fd(const char *name, int id, int fd)
{
    CprFd *e = lookup(name, id);
    if (e) {
        e->fd = fd;
        return;
    }
    e = (CprFd *)calloc(1, sizeof(*e));
    g_assert(e);
    e->name = strdup(name);
    g_assert(e->name);
    // Counts the terminator, as load_name_field expects: "ram" gives 4.
    e->namelen = (uint32_t)strlen(name) + 1;
    e->id = id;
    e->fd = fd;
    g_hash_table_add(table(), e);
}

// Frees the entry but leaves the descriptor open; closing it is up to the caller. A missing entry
// is ignored.
void cpr_delete_fd(const char *name, int id)
{
    CprFd *e = lookup(name, id);
    if (e) {
        g_hash_table_remove(table(), e);
    }
}

int cpr_find_fd(const char *name, int id)
{
    CprFd *e = lookup(name, id);
    return e ? e->fd : -1;
}

// Saves a descriptor that may be in the table already. The same number is accepted silently, a
// missing entry is added, and a different number for the same name and id ends the program.
void cpr_resave_fd(const char *name, int id, int fd)
{
    int old = cpr_find_fd(name, id);
    if (old == fd) {
        return;
    }
    if (old >= 0) {
        error_report("internal error: cpr fd '%s' id %d value %d already saved with a different value %d", name, id,
                     fd, old);
        g_assert_not_reached();
    }
    cpr_save_fd(name, id, fd);
}

int cpr_open_fd(const char *path, int flags, const char *name, int id, Error **errp)
{
    int fd = cpr_find_fd(name, id);
    // A descriptor already in the table, such as one received from the old process, is used
    // instead of opening the file again; path and flags then play no part.
    if (fd >= 0) {
        return fd;
    }
    // The permission bits matter only when flags ask for the file to be created.
    fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Could not open '%s'", path);
        return -1;
    }
    cpr_save_fd(name, id, fd);
    return fd;
}

// Stops at the first callback that returns false and passes that on; an empty table gives true.
// The callback must not add or delete entries, since that makes the iterator invalid.
bool cpr_walk_fd(bool (*cb)(int fd))
{
    GHashTableIter it;
    gpointer key;
    g_hash_table_iter_init(&it, table());
    while (g_hash_table_iter_next(&it, &key, NULL)) {
        CprFd *e = (CprFd *)key;
        g_assert(e->fd >= 0);
        if (!cb(e->fd)) {
            return false;
        }
    }
    return true;
}

int cpr_get_fd_param(const char *name, const char *fdname, int id, Error **errp)
{
    // Without incoming state the descriptor is looked up in the monitor under fdname and saved for
    // a later restart. With incoming state the table supplies it by name and id, and fdname serves
    // only the error text.
    if (!cpr_is_incoming()) {
        Error *err = NULL;
        int fd = monitor_fd_param(monitor_cur(), fdname, &err);
        if (fd < 0) {
            error_propagate_prepend(errp, err, "Could not parse object fd %s:", fdname);
            return -1;
        }
        cpr_save_fd(name, id, fd);
        return fd;
    }
    int fd = cpr_find_fd(name, id);
    if (fd < 0) {
        error_setg(errp, "cannot find saved value for fd %s", fdname);
    }
    return fd;
}

// Frees the entries without closing their descriptors; the next use of table() starts an empty
// one.
void cpr_reset_fds(void)
{
    if (cpr_table) {
        g_hash_table_destroy(cpr_table);
        cpr_table = NULL;
    }
}

int cpr_get_incoming_mode(void) { return incoming_mode; }
void cpr_set_incoming_mode(int mode) { incoming_mode = mode; }
bool cpr_is_incoming(void) { return incoming_mode != -1; }

// The side that loads goes by the mode it recorded itself; otherwise the migration parameter
// decides.
static int effective_mode(void) { return incoming_mode != -1 ? incoming_mode : migrate_mode(); }

bool cpr_incoming_needed(void *)
{
    int mode = migrate_mode();
    // Reboot mode is left out, although migrate_mode_is_cpr includes it; cpr_state_save likewise
    // writes nothing for it.
    return mode == MIG_MODE_CPR_TRANSFER || mode == MIG_MODE_CPR_EXEC;
}

bool migrate_mode_is_cpr(void)
{
    int mode = migrate_mode();
    return mode == MIG_MODE_CPR_REBOOT || mode == MIG_MODE_CPR_TRANSFER || mode == MIG_MODE_CPR_EXEC;
}

const MigrationChannel *cpr_channel_of(const MigrationChannelList *channels)
{
    for (const MigrationChannelList *c = channels; c; c = c->next) {
        if (c->value->channel_type == MIGRATION_CHANNEL_TYPE_CPR) {
            return c->value;
        }
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// The state description

// A descriptor travels beside the stream; across an exec only its number.
static bool save_fd_field(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *, Error **errp)
{
    int32_t fd = *(int32_t *)pv;
    // Must choose the same form as load_fd_field, or every later byte of the stream would be
    // misread.
    if (effective_mode() == MIG_MODE_CPR_EXEC) {
        yavo_put_be32(f, (uint32_t)fd);
        return true;
    }
    if (yavo_file_put_fd(f, fd) < 0) {
        error_setg(errp, "Failed to pass descriptor %d", fd);
        return false;
    }
    return true;
}

static bool load_fd_field(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **errp)
{
    if (effective_mode() == MIG_MODE_CPR_EXEC) {
        *(int32_t *)pv = (int32_t)yavo_get_be32(f);
        return yavo_file_get_error(f) == 0;
    }
    // The received descriptor may have another number here than it had in the sender, so the
    // loaded entry takes the local one.
    int fd = -1;
    if (yavo_file_get_fd(f, &fd) < 0) {
        error_setg(errp, "Failed to receive a descriptor");
        return false;
    }
    *(int32_t *)pv = fd;
    return true;
}

static const SavedStateFieldType vmstate_info_fd = {"fd", NULL, NULL, load_fd_field, save_fd_field};

// The name: namelen bytes, the last of them the terminator. The length
// comes from the stream and is bounded before anything is allocated.
#define CPR_NAME_MAX 4096

static bool save_name_field(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *, Error **)
{
    // pv points at the name member, so stepping back by its offset gives the entry and with it
    // namelen.
    CprFd *e = (CprFd *)((char *)pv - offsetof(CprFd, name));
    yavo_put_buffer(f, (const uint8_t *)e->name, e->namelen);
    return true;
}

static bool load_name_field(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **errp)
{
    CprFd *e = (CprFd *)((char *)pv - offsetof(CprFd, name));
    // Relies on namelen having been loaded just before, which the order of cpr_fd_fields ensures.
    if (e->namelen == 0 || e->namelen > CPR_NAME_MAX) {
        error_setg(errp, "cpr fd name length %u is invalid", e->namelen);
        return false;
    }
    char *name = (char *)malloc(e->namelen);
    g_assert(name);
    // The order matters: strlen is safe to call only once a full read and a zero last byte are
    // known. Comparing the lengths then refuses a terminator inside the name: the 4 bytes 'a',
    // 'b', 0, 0 end in zero, but strlen gives 2, and 2 + 1 is not 4.
    if (yavo_get_buffer(f, (uint8_t *)name, e->namelen) != e->namelen || name[e->namelen - 1] ||
        strlen(name) + 1 != e->namelen) {
        free(name);
        error_setg(errp, "cpr fd name is malformed");
        return false;
    }
    free(e->name);
    e->name = name;
    return true;
}

static const SavedStateFieldType vmstate_info_cpr_name = {"cpr name", NULL, NULL, load_name_field, save_name_field};

// The order of these fields is the order in the stream, and namelen has to precede name because
// reading the name depends on it.
static const SavedStateField cpr_fd_fields[] = {
    {.name = "namelen", .offset = offsetof(CprFd, namelen), .size = 4, .field_type = &vmstate_info_uint32,
     .flags = VMS_SCALAR},
    {.name = "name", .offset = offsetof(CprFd, name), .size = sizeof(char *), .field_type = &vmstate_info_cpr_name,
     .flags = VMS_SCALAR},
    {.name = "id", .offset = offsetof(CprFd, id), .size = 4, .field_type = &vmstate_info_int32, .flags = VMS_SCALAR},
    {.name = "fd", .offset = offsetof(CprFd, fd), .size = 4, .field_type = &vmstate_info_fd, .flags = VMS_SCALAR},
    {.flags = VMS_END},
};

static const SavedStateDescription vmstate_cpr_fd = {
    .name = "cpr fd", .version_id = 1, .minimum_version_id = 1, .fields = cpr_fd_fields};

static const SavedStateDescription vmstate_cpr_vfio_devices = {
    .name = "CprState/vfio devices", .version_id = 1, .minimum_version_id = 1, .fields = NULL};

static const SavedStateDescription *const cpr_subsections[] = {&vmstate_cpr_vfio_devices, NULL};

// The size is that of a whole entry, aux_value is the offset of its link, and nested describes the
// contents of one entry.
static const SavedStateField cpr_state_fields[] = {
    {.name = "fds", .offset = offsetof(CprState, fds), .size = sizeof(CprFd), .aux_value = offsetof(CprFd, link),
     .field_type = &vmstate_info_qtailq, .flags = VMS_SCALAR, .nested = &vmstate_cpr_fd, .version_id = 1},
    {.flags = VMS_END},
};

// Frees the entries still on the list and leaves it empty, with last pointing at first. The
// descriptors themselves stay open.
static void free_list(void)
{
    void *e = cpr_state.fds.first;
    while (e) {
        // Read before the entry is freed.
        void *next = ((CprFd *)e)->link.next;
        cpr_fd_free(e);
        e = next;
    }
    cpr_state.fds.first = NULL;
    cpr_state.fds.last = &cpr_state.fds.first;
}

// The list is rebuilt from the table before saving, newest at the head.
static int cpr_fd_pre_save(void *)
{
    // Drops whatever an earlier save or load left on the list, so that no entry is written twice.
    free_list();
    GHashTableIter it;
    gpointer key;
    g_hash_table_iter_init(&it, table());
    while (g_hash_table_iter_next(&it, &key, NULL)) {
        const CprFd *src = (const CprFd *)key;
        CprFd *e = (CprFd *)calloc(1, sizeof(*e));
        g_assert(e);
        // The list gets its own copies, so free_list can release them without touching the table's
        // entries.
        e->name = strdup(src->name);
        e->namelen = src->namelen;
        e->id = src->id;
        e->fd = src->fd;
        e->link.next = cpr_state.fds.first;
        // Entries go in at the head, so the first one added remains the tail and last is set just
        // once.
        if (!cpr_state.fds.first) {
            cpr_state.fds.last = (void **)&e->link.next;
        }
        cpr_state.fds.first = e;
    }
    return 0;
}

// Received entries move into the table; one already there is dropped.
static int cpr_fd_post_load(void *, int)
{
    void *p = cpr_state.fds.first;
    while (p) {
        CprFd *e = (CprFd *)p;
        // Taken first, because the entry is then either freed or has its link cleared.
        p = e->link.next;
        // The table's entry wins and keeps its number. Names may repeat as long as the ids differ.
        if (lookup(e->name, e->id)) {
            cpr_fd_free(e);
        } else {
            e->link.next = NULL;
            e->link.prev = NULL;
            g_hash_table_add(table(), e);
        }
    }
    // Only the head is reset: the table now owns the moved entries, and free_list here would free
    // them under it.
    cpr_state.fds.first = NULL;
    cpr_state.fds.last = &cpr_state.fds.first;
    return 0;
}

static const SavedStateDescription vmstate_cpr_state = {
    .name = "CprState",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = cpr_fd_post_load,
    .pre_save = cpr_fd_pre_save,
    .fields = cpr_state_fields,
    .subsections = cpr_subsections,
};

// ---------------------------------------------------------------------------
// Saving and loading

static bool unix_address(const MigrationChannel *channel, bool allow_fd)
{
    // A missing channel counts as a bad address, so both callers report it and need no null check
    // of their own.
    if (!channel || channel->addr->transport != MIGRATION_ADDRESS_TYPE_SOCKET) {
        return false;
    }
    int type = channel->addr->u.socket.type;
    return type == SOCKET_ADDRESS_TYPE_UNIX || (allow_fd && type == SOCKET_ADDRESS_TYPE_FD);
}

// Connects to the destination, which must be listening by now, and returns a stream for writing or
// null with errp set.
static YAVOFile *cpr_transfer_output(const MigrationChannel *channel, Error **errp)
{
    if (!unix_address(channel, false)) {
        error_setg(errp, "bad cpr channel address; must be unix");
        return NULL;
    }
    SocketChannel *sioc = yio_channel_socket_new();
    if (yio_channel_socket_connect_sync(sioc, (SocketAddress *)&channel->addr->u.socket, errp) < 0) {
        object_unref(sioc);
        return NULL;
    }
    yio_channel_set_name(&sioc->parent, "cpr-out");
    YAVOFile *f = yavo_file_new_output(&sioc->parent);
    // Drops the local reference only; the returned stream goes on using the channel.
    object_unref(sioc);
    return f;
}

static YAVOFile *cpr_transfer_input(const MigrationChannel *channel, Error **errp)
{
    // Unlike the sending side, this one also accepts an address of the descriptor type.
    if (!unix_address(channel, true)) {
        error_setg(errp, "bad cpr channel socket type; must be unix");
        return NULL;
    }
    SocketChannel *listener = yio_channel_socket_new();
    yio_channel_set_name(&listener->parent, "cpr-socket-listener");
    if (yio_channel_socket_listen_sync(listener, (SocketAddress *)&channel->addr->u.socket, 1, errp) < 0) {
        object_unref(listener);
        return NULL;
    }
    // Blocks until the source connects, so that the accept below finds a connection waiting.
    yio_channel_wait(&listener->parent, G_IO_IN);
    SocketChannel *sioc = yio_channel_socket_accept(listener, errp);
    // One connection is all that is expected, so the listener goes whether or not the accept
    // succeeded.
    object_unref(listener);
    if (!sioc) {
        return NULL;
    }
    yio_channel_set_name(&sioc->parent, "cpr-in");
    YAVOFile *f = yavo_file_new_input(&sioc->parent);
    object_unref(sioc);
    return f;
}

// Modes other than transfer and exec have no state to send and succeed at once. After a successful
// transfer the stream stays open in cpr_state_file.
bool cpr_state_save(const MigrationChannel *channel, Error **errp)
{
    int mode = migrate_mode();
    YAVOFile *f;
    if (mode == MIG_MODE_CPR_TRANSFER) {
        f = cpr_transfer_output(channel, errp);
    } else if (mode == MIG_MODE_CPR_EXEC) {
        // The state would live in an anonymous memory file that survives the
        // exec; this host has none.
        error_setg(errp, "cpr-exec cannot keep its state across the new program on this host");
        return false;
    } else {
        return true;
    }
    if (!f) {
        return false;
    }
    // Magic and version come first, in the order cpr_state_load checks them.
    yavo_put_be32(f, CPR_STATE_MAGIC);
    yavo_put_be32(f, CPR_STATE_VERSION);
    if (vmstate_save_state(f, &vmstate_cpr_state, &cpr_state, NULL, errp) < 0) {
        free_list();
        yavo_fclose(f);
        return false;
    }
    // The list held copies made by cpr_fd_pre_save and is no longer needed; the table is
    // unchanged.
    free_list();
    if (yavo_fflush(f) < 0) {
        yavo_file_get_error_obj(f, errp);
        yavo_fclose(f);
        return false;
    }
    // Comes after the flush, so that the peer reads all the data and then the end of the stream.
    // Only the writing half is shut; the channel itself remains for the hang-up watch.
    yio_channel_shutdown(yavo_file_get_ioc(f), YIO_CHANNEL_SHUTDOWN_WRITE, NULL);
    cpr_state_file = f;
    return true;
}

// The state of a cpr-exec: a descriptor of the state file named by the
// environment variable, which is taken away.
static YAVOFile *cpr_exec_input(Error **errp)
{
    const char *val = getenv(CPR_EXEC_STATE_NAME);
    // Copied before unsetenv, which may invalidate the string getenv returned.
    char *copy = g_strdup(val ? val : "");
    unsetenv(CPR_EXEC_STATE_NAME);
    char *end = NULL;
    // strtol reports overflow through errno and never clears it, so an old value would look like a
    // failure.
    errno = 0;
    long fd = strtol(copy, &end, 10);
    // Only plain decimal digits pass: "12" is taken, while "", " 12", "+12", "-1" and "12x" are
    // refused. The digit test is needed because strtol itself skips blanks and accepts a sign.
    bool ok = *copy && g_ascii_isdigit(*copy) && !*end && errno == 0 && fd >= 0 && fd <= INT32_MAX;
    if (!ok) {
        error_setg(errp, "%s must name a descriptor by its decimal number, not '%s'", CPR_EXEC_STATE_NAME, copy);
        g_free(copy);
        return NULL;
    }
    g_free(copy);
    // Reading has to start at the beginning, wherever the shared file offset was left. The call
    // also fails for a number that is not open or cannot seek, such as a pipe.
    if (lseek((int)fd, 0, SEEK_SET) < 0) {
        error_setg_errno(errp, errno, "%s: descriptor %ld cannot be read", CPR_EXEC_STATE_NAME, fd);
        return NULL;
    }
    FileChannel *fioc = yio_channel_file_new_fd((int)fd);
    yio_channel_set_name(&fioc->parent, CPR_EXEC_STATE_NAME);
    YAVOFile *f = yavo_file_new_input(&fioc->parent);
    object_unref(fioc);
    return f;
}

bool cpr_state_load(const MigrationChannel *channel, Error **errp)
{
    YAVOFile *f;
    int mode;
    // The environment variable takes precedence over a channel. With neither there is no incoming
    // state, and the load succeeds without setting a mode.
    if (getenv(CPR_EXEC_STATE_NAME)) {
        if (channel) {
            warn_report("ignoring cpr channel for migration mode cpr-exec");
        }
        mode = MIG_MODE_CPR_EXEC;
        f = cpr_exec_input(errp);
    } else if (!channel) {
        return true;
    } else {
        mode = MIG_MODE_CPR_TRANSFER;
        // Set before the call below, which blocks until the source connects, so cpr_is_incoming
        // already holds during the wait.
        cpr_set_incoming_mode(mode);
        f = cpr_transfer_input(channel, errp);
    }
    if (!f) {
        return false;
    }
    // Needed for cpr-exec, whose mode is not set yet: load_fd_field asks effective_mode whether to
    // read a number or receive a descriptor.
    cpr_set_incoming_mode(mode);
    uint32_t magic = yavo_get_be32(f);
    if (magic != CPR_STATE_MAGIC) {
        error_setg(errp, "Not a migration stream (bad magic %x)", magic);
        yavo_fclose(f);
        return false;
    }
    uint32_t version = yavo_get_be32(f);
    if (version != CPR_STATE_VERSION) {
        error_setg(errp, "Unsupported migration stream version %d", (int)version);
        yavo_fclose(f);
        return false;
    }
    if (vmstate_load_state(f, &vmstate_cpr_state, &cpr_state, 1, errp) < 0) {
        // A failed load can leave entries on the list that never reached the table; after success
        // cpr_fd_post_load has emptied it.
        free_list();
        yavo_fclose(f);
        return false;
    }
    cpr_state_file = f;
    return true;
}

// Closing on the destination is what sets off the source's hang-up watch. Calling it again, or
// with no stream open, does nothing.
void cpr_state_close(void)
{
    if (cpr_state_file) {
        yavo_fclose(cpr_state_file);
        cpr_state_file = NULL;
    }
}

// The channel still belongs to the stream, so the pointer is good only until cpr_state_close.
IoChannel *cpr_state_ioc(void) { return cpr_state_file ? yavo_file_get_ioc(cpr_state_file) : NULL; }

// ---------------------------------------------------------------------------
// cpr-transfer: the destination hangs up the cpr channel once it has read
// the state; only then does the main channel connect.

typedef struct HupWatch {
    void (*connect)(const char *uri);
    char *uri;
} HupWatch;

// Id of the pending watch, or 0 when there is none.
static guint hup_source;

static gboolean cpr_hup(IoChannel *, GIOCondition, gpointer opaque)
{
    HupWatch *w = (HupWatch *)opaque;
    // Both members are copied out first, so that nothing below depends on w while connect runs.
    void (*connect)(const char *) = w->connect;
    char *uri = g_strdup(w->uri);
    // Cleared before connect, so that a call to cpr_transfer_source_destroy from there does not
    // remove the source that is being dispatched.
    hup_source = 0;  // the source goes when this returns
    connect(uri);
    g_free(uri);
    return G_SOURCE_REMOVE;
}

static void hup_free(gpointer opaque)
{
    HupWatch *w = (HupWatch *)opaque;
    g_free(w->uri);
    g_free(w);
}

// Needs a stream left open by cpr_state_save and allows one watch at a time. The uri is copied, so
// the caller may free its own.
void cpr_transfer_add_hup_watch(void (*connect)(const char *uri), const char *uri)
{
    g_assert(cpr_state_file && !hup_source);
    HupWatch *w = g_new0(HupWatch, 1);
    w->connect = connect;
    w->uri = g_strdup(uri);
    // End of stream on a socket can show up as readable rather than as a hang-up, so input counts
    // too; cpr_hup reads nothing and connects on whichever comes first.
    hup_source = yio_channel_add_watch(cpr_state_ioc(), (GIOCondition)(G_IO_HUP | G_IO_ERR | G_IO_IN), cpr_hup, w,
                                       hup_free);
}

void cpr_transfer_source_destroy(void)
{
    if (hup_source) {
        // Removing the source also runs hup_free, so the watch data goes with it and connect is
        // not called.
        g_source_remove(hup_source);
        hup_source = 0;
    }
}

bool cpr_transfer_source_active(void) { return hup_source != 0; }
