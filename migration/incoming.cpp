// Incoming migration.
#include "migration/incoming.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "migration/global_state.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "migration/multifd.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/cpr.h"
#include "block/activation.h"
#include "migration/postcopy.h"
#include "migration/ram.h"
#include "migration/options.h"
#include <sys/socket.h>
#include "migration/return-path.h"
#include "migration/transport.h"
#include "monitor/monitor.h"
#include "migration/yavo-file.h"
#include "system/runstate.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/sockets.h"
#include "util/thread.h"
#include "util/rcu.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-sockets.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"

typedef struct IncomingMigration {
    int state;
    YAVOFile *from_src_file;
    SocketChannel *listener;
    guint listen_watch;
    // Where the listener's watch runs: NULL for the main loop; the monitor
    // I/O thread's context for the channel of a paused postcopy.
    GMainContext *listen_context;
    bool exit_on_error;
    Error *error;
    SocketAddressList *listen_addresses;
    IoChannel *main_ioc;  // the main channel, until every channel arrived
    bool main_seen;
} IncomingMigration;

static IncomingMigration incoming = {MIGRATION_STATUS_NONE, NULL, NULL, 0, NULL, true, NULL, NULL, NULL, false};

// The listen thread of RAM postcopy: it loads the rest of the main stream
// from the listen command on, while the main loop finishes the package.
static struct {
    bool created;
    YavoThread thread;
    YavoEvent started;
    YavoSemaphore main_load_done;  // the incoming coroutine is done
    YavoSemaphore recover;         // a paused load got its new stream
    int main_ret;                  // the coroutine's result
    Error *main_err;
    int ret;                       // the thread's result
    Error *err;
} listen_thread;

// The postcopy preempt channel: requested pages, loaded by "mig/dst/preempt".
static struct {
    bool created;
    YavoThread thread;
    YAVOFile *file;
} preempt;

static void *postcopy_preempt_thread(void *)
{
    rcu_register_thread();
    int ret = ram_load_preempt(preempt.file);
    if (ret < 0 && migration_incoming_state() != MIGRATION_STATUS_POSTCOPY_PAUSED) {
        // A broken channel also breaks the main one, which pauses.
        error_report("%s: %d", "postcopy_preempt_thread", ret);
    }
    rcu_unregister_thread();
    return NULL;
}

// Waits for the preempt channel's end (or breaks it) and closes it.
static void postcopy_preempt_close(bool now)
{
    if (!preempt.created) {
        return;
    }
    if (now) {
        yio_channel_shutdown(yavo_file_get_ioc(preempt.file), YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
    }
    yavo_thread_join(&preempt.thread);
    yavo_fclose(preempt.file);
    preempt.file = NULL;
    preempt.created = false;
}

static void postcopy_preempt_new_channel(IoChannel *ioc)
{
    postcopy_preempt_close(true);
    yio_channel_set_blocking(ioc, true, NULL);
    preempt.file = yavo_file_new_input(ioc);
    preempt.created = true;
    yavo_thread_create(&preempt.thread, "mig/dst/preempt", postcopy_preempt_thread, NULL, YAVO_THREAD_JOINABLE);
}
// Set once the incoming side has been set up, by -incoming or the command.
static bool incoming_started;

int migration_incoming_state(void) { return __atomic_load_n(&incoming.state, __ATOMIC_SEQ_CST); }

Error *migration_incoming_get_error(void) { return incoming.error ? error_copy(incoming.error) : NULL; }

bool migration_incoming_started(void) { return incoming_started; }

bool migration_incoming_is_main_stream(YAVOFile *f) { return f && f == incoming.from_src_file; }

SocketAddressList *migration_incoming_listen_addresses(void)
{
    if (!incoming.listen_addresses) {
        return NULL;
    }
    SocketAddressList *copy = incoming.listen_addresses;
    Visitor *v = yapi_clone_visitor_new();
    visit_type_SocketAddressList(v, NULL, &copy, &error_abort);
    visit_free(v);
    return copy;
}

static void incoming_transport_cleanup(void)
{
    yapi_free_SocketAddressList(incoming.listen_addresses);
    incoming.listen_addresses = NULL;
    if (incoming.listen_watch) {
        GSource *watch = g_main_context_find_source_by_id(incoming.listen_context, incoming.listen_watch);
        if (watch) {
            g_source_destroy(watch);
        }
        incoming.listen_watch = 0;
    }
    incoming.listen_context = NULL;
    if (incoming.listener) {
        yio_channel_close(&incoming.listener->parent, NULL);
        object_unref(incoming.listener);
        incoming.listener = NULL;
    }
}

static void migration_incoming_state_destroy(bool failed)
{
    if (listen_thread.created) {
        yavo_thread_join(&listen_thread.thread);
        listen_thread.created = false;
    }
    // Requested pages still on their way are placed before RAM is let go.
    postcopy_preempt_close(failed);
    postcopy_ram_incoming_cleanup();
    multifd_recv_cleanup();
    yavo_loadvm_state_cleanup();
    migration_incoming_close_return_path(failed);
    // The source of a cpr-transfer sees the hang-up.
    cpr_state_close();
    if (incoming.from_src_file) {
        yavo_fclose(incoming.from_src_file);
        incoming.from_src_file = NULL;
    }
    incoming_transport_cleanup();
}

void migration_incoming_postcopy_listen(void)
{
    migrate_set_state(&incoming.state, MIGRATION_STATUS_ACTIVE,
                      migration_incoming_has_return_path() ? MIGRATION_STATUS_POSTCOPY_DEVICE
                                                           : MIGRATION_STATUS_POSTCOPY_ACTIVE);
}

// The guest runs here from now on; the stream goes on loading.
static gboolean postcopy_run_bh(gpointer)
{
    dirty_bitmap_mig_before_vm_start();
    // Nodes opened from now on belong to this process.
    bdrv_set_open_inactive(false);
    if (autostart) {
        if (migration_block_activate(NULL)) {
            vm_start();
        }
    } else {
        runstate_set(RUN_STATE_PAUSED);
    }
    return G_SOURCE_REMOVE;
}

void migration_incoming_postcopy_run(void)
{
    migrate_set_state(&incoming.state, MIGRATION_STATUS_POSTCOPY_DEVICE, MIGRATION_STATUS_POSTCOPY_ACTIVE);
    postcopy_state_set(POSTCOPY_INCOMING_RUNNING);
    g_idle_add_full(G_PRIORITY_DEFAULT, postcopy_run_bh, NULL, NULL);
}

// The end of a postcopy load: the guest already runs.
static gboolean postcopy_end_bh(gpointer)
{
    postcopy_state_set(POSTCOPY_INCOMING_END);
    migrate_set_state(&incoming.state, MIGRATION_STATUS_POSTCOPY_ACTIVE, MIGRATION_STATUS_COMPLETED);
    migration_incoming_state_destroy(false);
    return G_SOURCE_REMOVE;
}

static gboolean process_incoming_migration_bh(gpointer)
{
    // Migrated block dirty bitmaps record from here on.
    dirty_bitmap_mig_before_vm_start();
    // The source's run state decides, unless the guest ran or slept there.
    int rs = global_state_received() ? global_state_get_runstate() : -1;
    bdrv_set_open_inactive(false);
    if (rs >= 0 && rs != RUN_STATE_RUNNING && rs != RUN_STATE_SUSPENDED) {
        runstate_set((RunState)rs);
    } else if (autostart) {
        // The images are taken over here; a guest that cannot write them
        // stays stopped.
        if (migration_block_activate(NULL)) {
            vm_start();
        }
    } else {
        runstate_set(RUN_STATE_PAUSED);
    }
    migrate_set_state(&incoming.state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_COMPLETED);
    migration_incoming_state_destroy(false);
    return G_SOURCE_REMOVE;
}

// Where a load ended (RET, its error ERR): the guest started, the
// migration completed or failed.
static void incoming_load_finished(int ret, Error *local_err)
{
    bool postcopy = postcopy_state_get() == POSTCOPY_INCOMING_RUNNING;
    if (ret >= 0) {
        // At the main loop's own priority: a source at idle priority waits
        // for as long as devices keep bottom halves coming (the ISA DMA
        // controller does while a channel runs).
        g_idle_add_full(G_PRIORITY_DEFAULT, postcopy ? postcopy_end_bh : process_incoming_migration_bh, NULL,
                        NULL);
        return;
    }
    if (postcopy) {
        // The guest runs here already: only bitmaps can be missing.
        error_prepend(&local_err, "loadvm failed during postcopy: %d: ", ret);
        if (!migrate_postcopy_ram() && migrate_dirty_bitmaps()) {
            error_append_hint(&local_err, "All state is migrated except dirty bitmaps. Some dirty bitmaps may be "
                                          "lost, but any migrated dirty bitmaps are valid.");
            dirty_bitmap_mig_cancel_incoming();
            error_report_err(local_err);
            g_idle_add_full(G_PRIORITY_DEFAULT, postcopy_end_bh, NULL, NULL);
            return;
        }
    } else {
        error_prepend(&local_err, "load of migration failed: %s: ", strerror(-ret));
    }
    // Block dirty bitmaps this load created go with it.
    dirty_bitmap_mig_cancel_incoming();
    migrate_set_state(&incoming.state, migration_incoming_state(), MIGRATION_STATUS_FAILED);
    if (incoming.error) {
        error_free(incoming.error);
    }
    incoming.error = local_err;
    migration_incoming_state_destroy(true);
    if (incoming.exit_on_error) {
        error_report_err(error_copy(incoming.error));
        exit(1);
    }
}

static gboolean listen_thread_finished_bh(gpointer)
{
    int ret = listen_thread.main_ret < 0 ? listen_thread.main_ret : listen_thread.ret;
    Error *err = listen_thread.main_ret < 0 ? listen_thread.main_err : listen_thread.err;
    if (err != listen_thread.err) {
        error_free(listen_thread.err);
    } else {
        error_free(listen_thread.main_err);
    }
    listen_thread.main_err = listen_thread.err = NULL;
    incoming_load_finished(ret, err);
    return G_SOURCE_REMOVE;
}

static void process_incoming_migration_co(void *)
{
    Error *local_err = NULL;
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    migrate_set_state(&incoming.state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE);
    int ret = yavo_loadvm_state(incoming.from_src_file, &local_err);
    if (listen_thread.created) {
        // The listen thread loads the rest and ends the migration; a
        // failure here stops its stream.
        listen_thread.main_ret = ret;
        listen_thread.main_err = local_err;
        if (ret < 0) {
            yio_channel_shutdown(yavo_file_get_ioc(incoming.from_src_file), YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
        }
        yavo_sem_post(&listen_thread.main_load_done);
        return;
    }
    incoming_load_finished(ret, local_err);
}

// A broken stream while the guest runs here on pages still to come: wait
// for a new channel (migrate-recover) instead of failing. False when the
// load must fail.
static bool postcopy_pause_incoming(void)
{
    if (postcopy_state_get() != POSTCOPY_INCOMING_RUNNING || !migrate_postcopy_ram()) {
        return false;
    }
    YAVOFile *f = incoming.from_src_file;
    yio_channel_shutdown(yavo_file_get_ioc(f), YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
    migration_incoming_drop_return_path();
    incoming.from_src_file = NULL;
    yavo_fclose(f);
    migrate_set_state(&incoming.state, MIGRATION_STATUS_POSTCOPY_ACTIVE, MIGRATION_STATUS_POSTCOPY_PAUSED);
    postcopy_fault_thread_notify();
    error_report("Detected IO failure for postcopy. Migration paused.");
    while (migration_incoming_state() == MIGRATION_STATUS_POSTCOPY_PAUSED) {
        yavo_sem_wait(&listen_thread.recover);
    }
    return true;
}

static void *postcopy_listen_thread(void *)
{
    rcu_register_thread();
    yavo_loadvm_set_listen_thread();
    yio_channel_set_blocking(yavo_file_get_ioc(incoming.from_src_file), true, NULL);
    yavo_event_set(&listen_thread.started);
    for (;;) {
        Error *err = NULL;
        int ret = yavo_loadvm_state_main(incoming.from_src_file, &err);
        if (ret >= 0 || !postcopy_pause_incoming()) {
            listen_thread.ret = ret;
            listen_thread.err = err;
            break;
        }
        error_free(err);
    }
    yavo_sem_wait(&listen_thread.main_load_done);
    rcu_unregister_thread();
    g_idle_add_full(G_PRIORITY_DEFAULT, listen_thread_finished_bh, NULL, NULL);
    return NULL;
}

void migration_incoming_start_listen_thread(void)
{
    listen_thread.created = true;
    listen_thread.main_ret = listen_thread.ret = 0;
    yavo_event_init(&listen_thread.started, false);
    yavo_sem_init(&listen_thread.main_load_done, 0);
    yavo_sem_init(&listen_thread.recover, 0);
    yavo_thread_create(&listen_thread.thread, "mig/dst/listen", postcopy_listen_thread, NULL,
                       YAVO_THREAD_JOINABLE);
    yavo_event_wait(&listen_thread.started);
}

bool migration_incoming_listen_thread_running(void) { return listen_thread.created; }

static void migration_start_incoming(IoChannel *ioc)
{
    if (migration_incoming_state() == MIGRATION_STATUS_POSTCOPY_PAUSED) {
        // The new channel of a paused postcopy: the listen thread goes on
        // loading from it.
        yio_channel_set_blocking(ioc, true, NULL);
        incoming.from_src_file = yavo_file_new_input(ioc);
        migration_incoming_open_return_path(incoming.from_src_file);
        migrate_set_state(&incoming.state, MIGRATION_STATUS_POSTCOPY_PAUSED, MIGRATION_STATUS_POSTCOPY_RECOVER);
        yavo_sem_post(&listen_thread.recover);
        return;
    }
    // Reads that would block yield the coroutine to the main loop.
    yio_channel_set_blocking(ioc, false, NULL);
    incoming.from_src_file = yavo_file_new_input(ioc);
    Coroutine *co = yavo_coroutine_create(process_incoming_migration_co, NULL);
    yavo_coroutine_enter(co);
}

void migration_incoming_fail_with(Error *err)
{
    int st = migration_incoming_state();
    migrate_set_state(&incoming.state, st, MIGRATION_STATUS_FAILED);
    if (!incoming.error) {
        incoming.error = err;
    } else {
        error_free(err);
    }
}

// A channel that cannot be told apart, or whose multifd greeting is bad,
// fails the whole incoming migration.
static void incoming_channel_failed(Error *err)
{
    error_report_err(error_copy(err));
    migration_incoming_fail_with(err);
    if (incoming.exit_on_error) {
        exit(1);
    }
}

static bool incoming_has_all_channels(void)
{
    return (incoming.main_ioc || incoming.main_seen) && multifd_recv_all_channels_created();
}

// Tells an arriving connection apart by its first four bytes: the stream
// magic opens the main channel, the multifd magic a multifd channel.
static bool incoming_process_channel(SocketChannel *sioc, Error **errp)
{
    if (!(incoming.main_ioc || incoming.main_seen) || !multifd_recv_all_channels_created()) {
        uint8_t magic[4];
        ssize_t n;
        do {
            n = recv(sioc->fd, magic, sizeof(magic), MSG_PEEK | MSG_WAITALL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error_setg_errno(errp, errno, "Failed to peek at channel");
            return false;
        }
        if (n < (ssize_t)sizeof(magic)) {
            error_setg(errp, "Failed to peek at channel");
            return false;
        }
        uint32_t v = (uint32_t)magic[0] << 24 | magic[1] << 16 | magic[2] << 8 | magic[3];
        if (v == YAVM_FILE_MAGIC && !incoming.main_ioc && !incoming.main_seen) {
            object_ref(sioc);
            incoming.main_ioc = &sioc->parent;
            return true;
        }
        if (v == MULTIFD_MAGIC && migrate_multifd()) {
            return multifd_recv_setup(errp) == 0 && multifd_recv_new_channel(&sioc->parent, errp);
        }
        // A resumed main channel carries no magic.
        if (!incoming.main_ioc && !incoming.main_seen &&
            migration_incoming_state() == MIGRATION_STATUS_POSTCOPY_PAUSED) {
            object_ref(sioc);
            incoming.main_ioc = &sioc->parent;
            return true;
        }
        error_setg(errp, "unknown channel magic: %u", v);
        return false;
    }
    return true;
}

// After the last channel of a recovery the listener's watch ends: it runs
// outside the main loop, and must not be dispatched there while the main
// loop cleans the listener up. Later connections wait in its backlog.
static gboolean recovery_listener_done(void)
{
    if (!incoming.listen_context) {
        return G_SOURCE_CONTINUE;
    }
    incoming.listen_watch = 0;
    return G_SOURCE_REMOVE;
}

static gboolean incoming_accept(IoChannel *, GIOCondition, gpointer)
{
    Error *err = NULL;
    SocketChannel *sioc = yio_channel_socket_accept(incoming.listener, &err);
    if (!sioc) {
        error_report_err(err);
        return G_SOURCE_CONTINUE;
    }
    if (incoming_has_all_channels() && incoming.main_seen && migrate_postcopy_preempt() &&
        migration_incoming_state() != MIGRATION_STATUS_POSTCOPY_PAUSED) {
        yio_channel_set_name(&sioc->parent, "migration-socket-incoming");
        postcopy_preempt_new_channel(&sioc->parent);
        object_unref(sioc);
        return recovery_listener_done();
    }
    if (incoming_has_all_channels()) {
        error_report("%s: Extra incoming migration connection; ignoring", "socket_accept_incoming_migration");
        object_unref(sioc);
        return G_SOURCE_CONTINUE;
    }
    yio_channel_set_name(&sioc->parent, "migration-socket-incoming");
    bool ok = incoming_process_channel(sioc, &err);
    object_unref(sioc);
    if (!ok) {
        incoming.listen_watch = 0;
        incoming_channel_failed(err);
        return G_SOURCE_REMOVE;
    }
    if (!incoming_has_all_channels()) {
        return G_SOURCE_CONTINUE;
    }
    // Every channel is here: the load starts. Further connections are
    // still accepted, and dropped.
    IoChannel *main_ioc = incoming.main_ioc;
    incoming.main_ioc = NULL;
    incoming.main_seen = true;
    migration_start_incoming(main_ioc);
    object_unref(main_ioc);
    return migrate_postcopy_preempt() ? G_SOURCE_CONTINUE : recovery_listener_done();
}

static gboolean incoming_readable(IoChannel *ioc, GIOCondition, gpointer)
{
    incoming.listen_watch = 0;
    migration_start_incoming(ioc);
    object_unref(ioc);
    return G_SOURCE_REMOVE;
}

static bool incoming_connect(const char *uri, Error **errp)
{
    if (g_str_has_prefix(uri, "file:")) {
        YAVOFile *f = migration_incoming_open(uri, errp);
        if (!f) {
            return false;
        }
        // With RAM at fixed offsets the multifd channels read the same file.
        g_autofree char *path = g_strdup(uri + 5);
        char *opt = strstr(path, ",offset=");
        if (opt) {
            *opt = 0;
        }
        if (!multifd_file_recv_setup(path, errp)) {
            yavo_fclose(f);
            return false;
        }
        migrate_set_state(&incoming.state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
        incoming_started = true;
        incoming.from_src_file = f;
        Coroutine *co = yavo_coroutine_create(process_incoming_migration_co, NULL);
        yavo_coroutine_enter(co);
        return true;
    }
    if (g_str_has_prefix(uri, "tcp:") || g_str_has_prefix(uri, "unix:")) {
        SocketAddress *addr = socket_parse(uri, errp);
        if (!addr) {
            return false;
        }
        SocketChannel *listener = yio_channel_socket_new();
        yio_channel_set_name(&listener->parent, "migration-socket-listener");
        int r = yio_channel_socket_listen_sync(listener, addr, migrate_multifd() ? migrate_multifd_channels() + 1 : 1,
                                               errp);
        yapi_free_SocketAddress(addr);
        if (r < 0) {
            object_unref(listener);
            return false;
        }
        incoming.listener = listener;
        SocketAddress *local = yio_channel_socket_get_local_address(listener, NULL);
        if (local) {
            SocketAddressList *node = g_new0(SocketAddressList, 1);
            node->value = local;
            node->next = incoming.listen_addresses;
            incoming.listen_addresses = node;
        }
        migrate_set_state(&incoming.state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
        incoming_started = true;
        // The new channel of a paused postcopy is taken by the monitor I/O
        // thread when there is one: the guest waits for pages that only this
        // channel brings, and a vCPU that waits so while it holds the big
        // lock keeps the main loop from ever accepting it.
        incoming.listen_context =
            migration_incoming_state() == MIGRATION_STATUS_POSTCOPY_PAUSED ? monitor_iothread_gcontext() : NULL;
        incoming.listen_watch = yio_channel_add_watch_full(&listener->parent, G_IO_IN, incoming_accept, NULL, NULL,
                                                           incoming.listen_context);
        return true;
    }
    IoChannel *ioc = NULL;
    if (g_str_has_prefix(uri, "exec:")) {
        ioc = migration_exec_channel(uri + 5, "migration-exec-incoming", errp);
    } else if (g_str_has_prefix(uri, "fd:")) {
        if (!uri[3]) {
            error_setg(errp, "Parameter '%s' is missing", "fd");
            return false;
        }
        int fd = monitor_fd_param(monitor_cur(), uri + 3, errp);
        if (fd < 0) {
            return false;
        }
        ioc = migration_fd_channel(fd, "migration-fd-incoming", errp);
    } else if (g_str_has_prefix(uri, "vsock:")) {
        error_setg(errp, "socket family AF_VSOCK unsupported");
        return false;
    } else if (g_str_has_prefix(uri, "rdma:")) {
        error_setg(errp, "unknown migration protocol");
        return false;
    } else {
        error_setg(errp, "unknown migration protocol: %s", uri);
        return false;
    }
    if (!ioc) {
        return false;
    }
    // The load starts once the first data arrives.
    migrate_set_state(&incoming.state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
    incoming_started = true;
    incoming.listen_watch = yio_channel_add_watch(ioc, G_IO_IN, incoming_readable, ioc, NULL);
    return true;
}

bool yavo_setup_incoming_migration(const char *uri, bool exit_on_error, Error **errp)
{
    incoming.exit_on_error = exit_on_error;
    if (incoming.error) {
        error_free(incoming.error);
        incoming.error = NULL;
    }
    if (!incoming_connect(uri, errp)) {
        return false;
    }
    // The source of a cpr-transfer connects its main channel once it sees
    // the cpr channel hang up; by now the main channel is listening.
    cpr_state_close();
    return true;
}

void migration_incoming_resumed(void)
{
    migrate_set_state(&incoming.state, MIGRATION_STATUS_POSTCOPY_RECOVER, MIGRATION_STATUS_POSTCOPY_ACTIVE);
}

bool migration_incoming_recover(const char *uri, Error **errp)
{
    incoming_transport_cleanup();
    incoming.main_seen = false;
    if (!g_str_has_prefix(uri, "tcp:") && !g_str_has_prefix(uri, "unix:")) {
        error_setg(errp, "Migration requires multi-channel URIs (e.g. tcp)");
        return false;
    }
    return incoming_connect(uri, errp);
}

bool migration_incoming_pause(void)
{
    int st = migration_incoming_state();
    if ((st != MIGRATION_STATUS_POSTCOPY_ACTIVE && st != MIGRATION_STATUS_POSTCOPY_RECOVER) ||
        !incoming.from_src_file) {
        return false;
    }
    // The listen thread sees its stream break and pauses.
    yio_channel_shutdown(yavo_file_get_ioc(incoming.from_src_file), YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
    return true;
}

void ymp_migrate_incoming(const char *uri_arg, bool has_channels, MigrationChannelList *channels,
                          bool has_exit_on_error, bool exit_on_error, Error **errp)
{
    if (incoming_started) {
        error_setg(errp, "The incoming migration has already been started");
        return;
    }
    if (!runstate_check(RUN_STATE_INMIGRATE)) {
        error_setg(errp, "'-incoming' was not specified on the command line");
        return;
    }
    g_autofree char *uri = migration_channel_parse_input(uri_arg, has_channels, channels, false, errp);
    if (!uri) {
        return;
    }
    if (migrate_mapped_ram() && !g_str_has_prefix(uri, "file:")) {
        // Pages are read from their places in the file.
        error_setg(errp, "Migration requires seekable transport (e.g. file)");
        return;
    }
    yavo_setup_incoming_migration(uri, has_exit_on_error ? exit_on_error : true, errp);
}
