// Outgoing migration state machine and thread.
#include "migration/migration.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "io/channel-buffer.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "migration/global_state.h"
#include "migration/blocker.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/cpr.h"
#include "migration/incoming.h"
#include "migration/migration-object.h"
#include "migration/multifd.h"
#include "migration/options.h"
#include "migration/cpu-throttle.h"
#include "migration/postcopy.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/return-path.h"
#include "migration/transport.h"
#include "monitor/monitor.h"
#include "migration/yavo-file.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/sockets.h"
#include "util/thread.h"
#include "util/rcu.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-sockets.h"
#include "yapi/visitor.h"
#include "yobject/json-writer.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-events-migration.h"

// Runs the source side of a migration: a monitor command checks the request, a transport opens the
// channel, and a thread sends the state, with all progress kept in one static record. The main
// thread loops over precopy passes until it completes, switches to postcopy or fails; a background
// snapshot uses another thread body but the same ending, migration_iteration_finish. A return-path
// thread reads the destination's answers and wakes the main thread through semaphores. State
// changes go through a compare-and-swap, so that a cancel and a step of the thread don't overwrite
// each other.
struct OutgoingMigration {
    YavoThread thread;
    // Means that a thread is still to be joined, not that it is still working: only migration_join
    // clears it, possibly well after the state became final.
    bool thread_running;
    // A MigrationStatus value, read atomically because the monitor, the migration thread and the
    // return-path thread all look at it.
    int state;
    YAVOFile *to_dst_file;
    IoChannel *ioc;
    GMutex error_mutex;
    // The first error of the current migration, owned by the record and guarded by error_mutex. It
    // is cleared at a new start, at a snapshot and at a resume.
    Error *error;
    int64_t start_ms;
    int64_t setup_time_ms;
    int64_t total_time_ms;
    int64_t downtime_start_ms;
    int64_t downtime_ms;
    uint64_t threshold_bytes;
    // The run state to go back to when the migration fails; -1 means there is nothing to restore.
    int saved_run_state;
    bool block_inactive;  // the images were given up at the switchover
    JsonWriter *vmdesc;  // account of the device state, sent after the stream
    // Set by the monitor command and polled by the thread, which makes the actual switch at a
    // point of its own choosing.
    bool postcopy_requested;
    YavoEvent switchover_gate;
    // Return path: the destination's messages on the reverse direction.
    YAVOFile *rp_file;
    YavoThread rp_thread;
    bool rp_thread_created;
    // Becomes true with the pong that answers the last ping inside the postcopy package.
    bool package_loaded;
    uint32_t switchover_ack_pending;
    // Postcopy: the return path wakes the thread waiting for the package
    // or the resume; a paused migration waits for its new channel.
    YavoSemaphore rp_sem;
    YavoSemaphore recover_sem;
    // Guards the swap of the channel when a paused postcopy resumes.
    GMutex ioc_lock;
    // The postcopy preempt channel, connected to the main channel's
    // address; pongs tell that the destination reads the main stream.
    SocketAddress *socket_address;
    YAVOFile *preempt_file;
    IoChannel *preempt_ioc;
    YavoSemaphore pong_sem;
};

static void postcopy_preempt_close(OutgoingMigration *s);

// The mutexes need no set-up, as a zeroed GMutex in static storage is ready for use. The event and
// the semaphores do need it and get it below.
static OutgoingMigration current_migration = {
    .state = MIGRATION_STATUS_NONE,
    .saved_run_state = -1,
};

// Wall-clock time in milliseconds: 5 s and 250000000 ns give 5250. The reported durations are
// differences between two such readings.
static int64_t realtime_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Programs without the start-up (tests, benchmarks) have the gate too.
static const bool switchover_gate_ready = (yavo_event_init(&current_migration.switchover_gate, false), true);
// The comma expression makes the set-up run while static objects are initialised; the constant
// only carries it. All counts start at 0, so a wait blocks until somebody posts.
static const bool postcopy_sems_ready = (yavo_sem_init(&current_migration.rp_sem, 0),
                                         yavo_sem_init(&current_migration.recover_sem, 0),
                                         yavo_sem_init(&current_migration.pong_sem, 0), true);

OutgoingMigration *migrate_get_current(void) { return &current_migration; }

// The order matters: the object presets the capabilities and parameters before the RAM and
// dirty-bitmap parts are initialised. It can run only once, because migration_object_create
// asserts that no object exists.
void migration_object_init(const char *machine_type)
{
    savevm_set_machine_type(machine_type);
    // The "migration" object's properties (-global migration.NAME=VALUE)
    // seed the capabilities and parameters; a bad value ends the start-up.
    Error *err = NULL;
    if (!migration_object_create(&err)) {
        error_report_err(err);
        exit(1);
    }
    cpu_throttle_init();
    ram_mig_init();
    dirty_bitmap_mig_init();
    register_global_state();
}

// Moves the state only if it still is old_state, and otherwise does nothing and reports nothing.
// If the thread tries active to device after a cancel has set cancelling, the state stays
// cancelling; a caller that depends on the step has to read the state again.
void migrate_set_state(int *state, int old_state, int new_state)
{
    g_assert(new_state < MIGRATION_STATUS__MAX);
    // When the exchange fails, the builtin stores the value it found in old_state, which is only
    // the local copy. The event goes out for a change that really happened, and only with the
    // events capability.
    if (__atomic_compare_exchange_n(state, &old_state, new_state, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
        migrate_events()) {
        yapi_event_send_migration((MigrationStatus)new_state);
    }
}

int migration_state(void) { return __atomic_load_n(&current_migration.state, __ATOMIC_SEQ_CST); }

const char *migration_state_name(int state) { return yapi_enum_lookup(&MigrationStatus_lookup, state); }

// Failing and cancelling count as running, because the thread is still cleaning up and the record
// can't be reused yet.
bool migration_is_running(void)
{
    switch (migration_state()) {
    case MIGRATION_STATUS_NONE:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_COMPLETED:
    case MIGRATION_STATUS_FAILED:
        return false;
    default:
        return true;
    }
}

// Wider than the failed state alone: the two transient endings and a cancel count as well.
bool migration_has_failed(OutgoingMigration *s)
{
    int st = __atomic_load_n(&s->state, __ATOMIC_SEQ_CST);
    return st == MIGRATION_STATUS_CANCELLING || st == MIGRATION_STATUS_CANCELLED ||
           st == MIGRATION_STATUS_FAILING || st == MIGRATION_STATUS_FAILED;
}

static void migration_join_unlocked(void);

// Claims the shared record for a snapshot that runs without a migration thread. The state stays at
// setup until migration_snapshot_end, which keeps other migrations out in the meantime.
bool migration_snapshot_begin(Error **errp)
{
    OutgoingMigration *s = &current_migration;
    // The last migration reached its final state but its thread has not been joined; joining it
    // here avoids refusing the request for that reason.
    if (!migration_is_running() && s->thread_running) {
        migration_join_unlocked();
    }
    if (migration_is_running() || s->thread_running) {
        error_setg(errp, "There's a migration process in progress");
        return false;
    }
    g_mutex_lock(&s->error_mutex);
    if (s->error) {
        error_free(s->error);
        s->error = NULL;
    }
    g_mutex_unlock(&s->error_mutex);
    // A plain store is enough while nothing runs, and it sends no event. The step from none to
    // setup further down is the one that is announced.
    s->state = MIGRATION_STATUS_NONE;
    s->downtime_ms = s->total_time_ms = s->setup_time_ms = 0;
    memset(&mig_stats, 0, sizeof(mig_stats));
    mig_stats.dirty_sync_count = 1;
    s->start_ms = realtime_ms();
    migrate_set_state(&s->state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
    return true;
}

// Must follow a successful migration_snapshot_begin: the change starts from setup and has no
// effect from another state. It goes straight to the final state, with no transient failing in
// between.
void migration_snapshot_end(bool ok)
{
    OutgoingMigration *s = &current_migration;
    s->total_time_ms = realtime_ms() - s->start_ms;
    migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, ok ? MIGRATION_STATUS_COMPLETED : MIGRATION_STATUS_FAILED);
}

// Relies on the order of the enumerators: whatever lies between postcopy-device and
// postcopy-recover counts as postcopy, including a state inserted there later.
bool migration_in_postcopy(void)
{
    int st = migration_state();
    return st >= MIGRATION_STATUS_POSTCOPY_DEVICE && st <= MIGRATION_STATUS_POSTCOPY_RECOVER;
}

static bool migrate_has_error(OutgoingMigration *s)
{
    g_mutex_lock(&s->error_mutex);
    bool has = s->error != NULL;
    g_mutex_unlock(&s->error_mutex);
    return has;
}

// Keeps the first error of a migration; later ones are dropped.
static void migrate_set_error(OutgoingMigration *s, const Error *error)
{
    g_mutex_lock(&s->error_mutex);
    // Stores a copy, so the caller still owns the error it passed and has to free it.
    if (!s->error && error) {
        s->error = error_copy(error);
    }
    g_mutex_unlock(&s->error_mutex);
}

// Returns a copy that the caller frees, or null when no error was recorded.
Error *migration_get_error(void)
{
    OutgoingMigration *s = &current_migration;
    g_mutex_lock(&s->error_mutex);
    Error *e = s->error ? error_copy(s->error) : NULL;
    g_mutex_unlock(&s->error_mutex);
    return e;
}

// Takes over the error and frees it. From setup, active, pre-switchover or device the state turns
// to failing; in postcopy or in a final state the error is only recorded.
void migration_fail_with(Error *err)
{
    OutgoingMigration *s = &current_migration;
    migrate_set_error(s, err);
    error_free(err);
    int st = migration_state();
    if (st == MIGRATION_STATUS_SETUP || st == MIGRATION_STATUS_ACTIVE || st == MIGRATION_STATUS_PRE_SWITCHOVER ||
        st == MIGRATION_STATUS_DEVICE) {
        migrate_set_state(&s->state, st, MIGRATION_STATUS_FAILING);
    }
}

// Takes over err, which may be null: then the stream's own error is used. The state only becomes
// failing; migration_iteration_finish later turns it into failed.
static void migration_fail(OutgoingMigration *s, Error *err)
{
    if (!err) {
        yavo_file_get_error_obj(s->to_dst_file, &err);
    }
    if (err) {
        migrate_set_error(s, err);
        error_free(err);
    }
    int st = migration_state();
    // A cancel breaks the channel, so the thread usually ends here with a write error. Leaving
    // cancelling alone makes the result cancelled and not failed.
    if (st != MIGRATION_STATUS_CANCELLING) {
        migrate_set_state(&s->state, st, MIGRATION_STATUS_FAILING);
    }
}

// Moves the stopped, active migration on to saving the devices. With
// pause-before-switchover it first waits in pre-switchover, the big lock
// dropped, until migrate-continue (or a cancel) opens the gate; returns
// whether it waited.
static bool migration_switchover_gate(OutgoingMigration *s)
{
    if (!migrate_pause_before_switchover()) {
        migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_DEVICE);
        return false;
    }
    // Reset before the state is shown: a cancel opens the gate once it has read pre-switchover,
    // and a later reset could swallow that and leave the thread waiting.
    yavo_event_reset(&s->switchover_gate);
    migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_PRE_SWITCHOVER);
    // The monitor commands that open the gate need the big lock, so waiting with it held would
    // never end.
    bql_unlock();
    yavo_event_wait(&s->switchover_gate);
    bql_lock();
    // After a cancel the state is no longer pre-switchover and this does nothing, which is how the
    // callers can tell: they check for the device state.
    migrate_set_state(&s->state, MIGRATION_STATUS_PRE_SWITCHOVER, MIGRATION_STATUS_DEVICE);
    return true;
}

// Runs the switchover in a fixed order: stop the guest, pass the gate, give up the images, save
// the devices, wait for the verdict, and only then show completed. Each failure has been recorded
// through migration_fail before it returns false, with the big lock released.
static bool migration_completion(OutgoingMigration *s)
{
    Error *err = NULL;
    bql_lock();
    // In the checkpoint-restart modes the guest stopped at the start.
    if (!migrate_mode_is_cpr()) {
        s->downtime_start_ms = realtime_ms();
        s->saved_run_state = runstate_is_running() ? RUN_STATE_RUNNING : -1;
        global_state_store();
    }
    if (vm_stop_force_state(RUN_STATE_FINISH_MIGRATE) < 0) {
        error_setg_errno(&err, EIO, "Failed to stop the VM");
        bql_unlock();
        migration_fail(s, err);
        return false;
    }
    // A cancel may have come between the loop's last look at the state and taking the big lock. It
    // is caught while the images still belong to this side.
    if (migration_state() == MIGRATION_STATUS_CANCELLING) {
        bql_unlock();
        error_setg(&err, "Switchover is interrupted");
        migration_fail(s, err);
        return false;
    }
    // The state needs a second look only when the gate waited, since the big lock was dropped
    // meanwhile and a cancel could run.
    if (migration_switchover_gate(s) && migration_state() != MIGRATION_STATUS_DEVICE) {
        bql_unlock();
        error_setg(&err, "Switchover is interrupted");
        migration_fail(s, err);
        return false;
    }
    // From here the destination owns the images.
    if (!migration_block_inactivate()) {
        bql_unlock();
        error_setg(&err, "Block inactivate failed during switchover");
        migration_fail(s, err);
        return false;
    }
    // From now on a failure has to take the images back before the guest may run;
    // migration_iteration_finish goes by this flag.
    s->block_inactive = true;
    bool ok = yavo_savevm_state_complete_precopy(s->to_dst_file, s->vmdesc, &err);
    bql_unlock();
    // Writes are buffered, so the save can succeed while the stream has already failed. In that
    // case err is null and migration_fail fetches the stream's error.
    if (!ok || yavo_file_get_error(s->to_dst_file)) {
        migration_fail(s, err);
        return false;
    }
    // With a return path the destination's verdict decides.
    if (s->rp_thread_created) {
        // Without the flush the end of the stream could still sit in the buffer, and the join
        // would wait for a verdict on data the destination never received.
        yavo_fflush(s->to_dst_file);
        yavo_thread_join(&s->rp_thread);
        s->rp_thread_created = false;
        // The return-path thread hands over its result through the recorded error: none after the
        // join means that the destination accepted the state.
        Error *rp_err = migration_get_error();
        if (rp_err) {
            migration_fail(s, rp_err);
            return false;
        }
    }
    int64_t now = realtime_ms();
    bql_lock();
    // Downtime is counted up to the destination's verdict when there is a return path, not just up
    // to the last byte written.
    s->downtime_ms = now - s->downtime_start_ms;
    s->total_time_ms = now - s->start_ms;
    // One step under the big lock: whoever sees "completed" also sees the
    // guest handed over.
    runstate_set(RUN_STATE_POSTMIGRATE);
    migrate_set_state(&s->state, MIGRATION_STATUS_DEVICE, MIGRATION_STATUS_COMPLETED);
    bql_unlock();
    return true;
}

// The common ending of both thread bodies, entered in whatever state the migration stopped. It
// gives the guest back if needed, makes the state final, tells the notifiers and then takes down
// the channels; all of this happens under the big lock.
static void migration_iteration_finish(OutgoingMigration *s)
{
    bql_lock();
    cpu_throttle_stop();
    yavo_savevm_state_cleanup();
    switch (migration_state()) {
    case MIGRATION_STATUS_COMPLETED:
        break;
    case MIGRATION_STATUS_FAILING:
    case MIGRATION_STATUS_CANCELLING:
    case MIGRATION_STATUS_CANCELLED:
        // The images come back first; a guest that cannot write them stays
        // stopped.
        if (s->block_inactive) {
            Error *err = NULL;
            bool ok = migration_block_activate(&err);
            error_free(err);
            if (!ok) {
                break;
            }
            s->block_inactive = false;
        }
        // Only a guest that was running is started again. A guest that was stopped before a
        // checkpoint-restart migration instead gets its earlier run state back in place of
        // finish-migrate.
        if (s->saved_run_state == RUN_STATE_RUNNING) {
            vm_start();
        } else if (runstate_check(RUN_STATE_FINISH_MIGRATE) && s->saved_run_state >= 0) {
            runstate_set((RunState)s->saved_run_state);
        }
        break;
    default:
        error_report("%s: Unknown ending state %d", "migration_iteration_finish", migration_state());
        break;
    }
    // The clean-up turns the transient ending states into final ones.
    int final_state = migration_state();
    // Each exchange works only from its own transient state, so at most one of the two takes
    // effect and a completed migration passes through unchanged.
    migrate_set_state(&s->state, MIGRATION_STATUS_FAILING, MIGRATION_STATUS_FAILED);
    migrate_set_state(&s->state, MIGRATION_STATUS_CANCELLING, MIGRATION_STATUS_CANCELLED);
    migration_call_notifiers(final_state == MIGRATION_STATUS_COMPLETED ? MIG_EVENT_DONE : MIG_EVENT_FAILED, NULL);
    if (s->vmdesc) {
        json_writer_free(s->vmdesc);
        s->vmdesc = NULL;
    }
    // Snapshots and device-state saves that follow are not rate limited.
    migration_rate_set(0);
    if (s->rp_thread_created) {
        // Unblocks the reader; its error, if any, is already recorded.
        yio_channel_shutdown(s->ioc, YIO_CHANNEL_SHUTDOWN_READ, NULL);
        // The reader uses rp_file until it returns, so the join has to come before the file is
        // released below.
        yavo_thread_join(&s->rp_thread);
        s->rp_thread_created = false;
    }
    if (s->rp_file) {
        yavo_file_release(s->rp_file);
        s->rp_file = NULL;
    }
    multifd_send_shutdown();
    // Also tells the RAM code that its preempt file is gone, before the main stream is closed.
    postcopy_preempt_close(s);
    if (s->socket_address) {
        yapi_free_SocketAddress(s->socket_address);
        s->socket_address = NULL;
    }
    cpr_state_close();
    yavo_fclose(s->to_dst_file);
    s->to_dst_file = NULL;
    if (s->ioc) {
        // Drops the record's own reference to the channel, separate from closing the file above.
        object_unref(s->ioc);
        s->ioc = NULL;
    }
    bql_unlock();
}

// Joins the finished thread on the main loop, without the big lock (the
// thread's last steps take it).
static void migration_join_unlocked(void)
{
    // Callers come both with and without the big lock, so its state is remembered and put back as
    // it was.
    bool locked = bql_locked();
    if (locked) {
        bql_unlock();
    }
    migration_join();
    if (locked) {
        bql_lock();
    }
}

// Runs once on the main loop, queued as the last act of a migration thread, because a thread can't
// join itself.
static gboolean migration_cleanup_bh(gpointer)
{
    migration_join_unlocked();
    return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------
// Postcopy on the source

static void postcopy_fail(OutgoingMigration *s, const char *fmt, const char *what)
{
    // Builds the message from the step that failed and, if the stream has an error, that error as
    // the detail. fmt has to contain exactly one %s, which receives what.
    Error *err = NULL;
    yavo_file_get_error_obj(s->to_dst_file, &err);
    if (err) {
        error_prepend(&err, fmt, what);
    } else {
        error_setg(&err, fmt, what);
    }
    // Reports a copy because migration_fail takes over and frees the original.
    error_report_err(error_copy(err));
    migration_fail(s, err);
}

// The RAM code loses its pointer first, so that it doesn't pick up a file that is being closed.
// With no preempt channel open the rest is skipped, so repeated calls do no harm.
static void postcopy_preempt_close(OutgoingMigration *s)
{
    ram_set_preempt_file(NULL);
    if (s->preempt_file) {
        yio_channel_shutdown(s->preempt_ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
        yavo_fclose(s->preempt_file);
        object_unref(s->preempt_ioc);
        s->preempt_file = NULL;
        s->preempt_ioc = NULL;
    }
}

// One more channel to the main channel's address for the pages the
// destination waits for; 0 at once without postcopy-preempt.
static int postcopy_preempt_establish_channel(OutgoingMigration *s, Error **errp)
{
    if (!migrate_postcopy_preempt()) {
        return 0;
    }
    if (migrate_preempt_pre_7_2() && s->preempt_file) {
        // Engines before 7.2 connect it when the migration starts.
        return 0;
    }
    // A resumed postcopy comes through here again, and the channel of the earlier attempt must not
    // linger beside the new one.
    postcopy_preempt_close(s);
    // The address is kept only when the main channel was opened from a tcp: or unix: URI.
    if (!s->socket_address) {
        error_setg(errp, "Migration requires multi-channel URIs (e.g. tcp)");
        return -1;
    }
    SocketChannel *sioc = yio_channel_socket_new();
    if (yio_channel_socket_connect_sync(sioc, s->socket_address, errp) < 0) {
        object_unref(sioc);
        return -1;
    }
    yio_channel_set_name(&sioc->parent, "migration-socket-outgoing");
    // The record keeps the reference from the channel's creation; postcopy_preempt_close gives it
    // back.
    s->preempt_ioc = &sioc->parent;
    s->preempt_file = yavo_file_new_output(s->preempt_ioc);
    ram_set_preempt_file(s->preempt_file);
    return 0;
}

// Stops the guest, sends what only precopy carries, the discard lists and
// the package that lets the destination run the guest.
static bool postcopy_start(OutgoingMigration *s)
{
    // On success the state is postcopy-device or postcopy-active and the caller's loop goes on in
    // postcopy. On false the failure is recorded, the big lock is released, and the caller ends
    // the migration.
    YAVOFile *f = s->to_dst_file;
    // Later device saves go without the description.
    if (s->vmdesc) {
        json_writer_free(s->vmdesc);
        s->vmdesc = NULL;
    }
    if (migrate_postcopy_preempt()) {
        // The destination answers the first ping once it reads the main
        // stream: only then does the preempt channel connect (unless it
        // connected at the start, as engines before 7.2 expect).
        if (!migrate_preempt_pre_7_2()) {
            // Waits without the big lock. The return-path thread also posts this semaphore when it
            // ends with an error, hence the error check right after.
            yavo_sem_wait(&s->pong_sem);
        }
        Error *err = NULL;
        if (migrate_has_error(s) || postcopy_preempt_establish_channel(s, &err) < 0) {
            // A null err means that the connection was not the problem: the return path recorded
            // an error, and that one is reported.
            if (!err) {
                err = migration_get_error();
            }
            error_prepend(&err, "%s: Failed to establish preempt channel: ", "postcopy_start");
            error_report_err(error_copy(err));
            migration_fail(s, err);
            return false;
        }
    }
    bql_lock();
    s->downtime_start_ms = realtime_ms();
    if (!migrate_mode_is_cpr()) {
        s->saved_run_state = runstate_is_running() ? RUN_STATE_RUNNING : -1;
        global_state_store();
    }
    if (vm_stop_force_state(RUN_STATE_FINISH_MIGRATE) < 0) {
        bql_unlock();
        postcopy_fail(s, "%s: Failed to stop the VM", "postcopy_start");
        return false;
    }
    // The return value is not needed, since the check of the state below covers both a cancel
    // during the wait and one that came before it.
    migration_switchover_gate(s);
    if (migration_state() != MIGRATION_STATUS_DEVICE) {
        bql_unlock();
        Error *err = NULL;
        error_setg(&err, "Switchover is interrupted");
        migration_fail(s, err);
        return false;
    }
    if (!migration_block_inactivate()) {
        bql_unlock();
        Error *err = NULL;
        error_setg(&err, "Block inactivate failed during switchover");
        migration_fail(s, err);
        return false;
    }
    s->block_inactive = true;
    // What can't be sent after the switch goes into the main stream now, ahead of the package
    // whose last command lets the guest run.
    if (yavo_savevm_state_complete_precopy_non_postcopiable(f) < 0) {
        bql_unlock();
        postcopy_fail(s, "%s", "Postcopy save non-postcopiable iterables failed");
        return false;
    }
    if (migrate_postcopy_ram()) {
        // The discard list has to precede the package, because the guest starts over there once
        // the package has been loaded.
        ram_postcopy_send_discard_bitmap(f);
        // The numbers of these pings only mark places in the stream: rp_pong treats every value
        // except 0x42 alike.
        yavo_savevm_send_ping(f, 2);
    }
    // The package: everything the destination loads before it runs the
    // guest, in one command.
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    yio_channel_set_name(&bioc->parent, "migration-postcopy-buffer");
    // The package is built in memory first, because its command carries the length ahead of the
    // contents.
    YAVOFile *pf = yavo_file_new_output(&bioc->parent);
    yavo_savevm_command_send(pf, 4 /* POSTCOPY_LISTEN */, 0, NULL);
    Error *err = NULL;
    bool ok = yavo_savevm_state_non_iterable(pf, NULL, &err);
    if (ok) {
        if (migrate_postcopy_ram()) {
            yavo_savevm_send_ping(pf, 3);
        }
        if (s->rp_thread_created) {
            yavo_savevm_send_ping(pf, 0x42);  // answered once the package is loaded
        }
        yavo_savevm_command_send(pf, 5 /* POSTCOPY_RUN */, 0, NULL);
        // Pushes everything into the memory channel, so that its usage counts the complete package
        // when the length is taken below.
        yavo_fflush(pf);
    }
    yavo_file_release(pf);
    if (!ok) {
        object_unref(bioc);
        bql_unlock();
        error_prepend(&err, "Postcopy save non-iterable states failed: ");
        error_report_err(error_copy(err));
        migration_fail(s, err);
        return false;
    }
    // The last look at the stream before the package is appended: up to here the destination has
    // no run command, and this side can still take the guest back.
    if (yavo_file_get_error(f)) {
        object_unref(bioc);
        bql_unlock();
        postcopy_fail(s, "%s", "postcopy_start: Migration stream errored (pre package)");
        return false;
    }
    // The length in big-endian order: a package of 0x00012345 bytes gives 00 01 23 45. The field
    // is 32 bits wide.
    uint8_t len[4] = {(uint8_t)(bioc->usage >> 24), (uint8_t)(bioc->usage >> 16), (uint8_t)(bioc->usage >> 8),
                      (uint8_t)bioc->usage};
    yavo_savevm_command_send(f, 7 /* PACKAGED */, 4, len);
    yavo_put_buffer(f, bioc->data, bioc->usage);
    object_unref(bioc);
    migration_call_notifiers(MIG_EVENT_POSTCOPY_START, NULL);
    if (!s->downtime_ms) {
        s->downtime_ms = realtime_ms() - s->downtime_start_ms;
    }
    if (migrate_postcopy_ram()) {
        yavo_savevm_send_ping(f, 4);
    }
    if (migrate_release_ram()) {
        ram_postcopy_migrated_memory_release();
    }
    if (yavo_fflush(f) < 0) {
        bql_unlock();
        postcopy_fail(s, "%s", "postcopy_start: Migration stream error");
        return false;
    }
    // The pages that follow obey the postcopy limit instead of the precopy one. Its preset is 0,
    // which means no limit.
    migration_rate_set(migrate_max_postcopy_bandwidth());
    // With a return path the migration stays in postcopy-device until the pong for 0x42 arrives.
    // Without one no answer can come, so it becomes active at once.
    migrate_set_state(&s->state, MIGRATION_STATUS_DEVICE,
                      s->rp_thread_created ? MIGRATION_STATUS_POSTCOPY_DEVICE : MIGRATION_STATUS_POSTCOPY_ACTIVE);
    bql_unlock();
    return true;
}

// The return-path thread records its error before it posts, so a waiter woken by a failure finds
// the error and gets false.
static bool rp_sem_wait_ok(void *opaque)
{
    OutgoingMigration *s = (OutgoingMigration *)opaque;
    yavo_sem_wait(&s->rp_sem);
    return !migrate_has_error(s);
}

// The channel broke in postcopy: the guest runs on the destination, so
// nothing fails; the migration waits for a new channel (migrate with
// resume) and carries on from the pages the destination has. Returns false
// when it cannot go on.
static bool postcopy_pause(OutgoingMigration *s)
{
    // Each round takes down the old channels, shows the pause, sleeps until a resume and tries the
    // handshake. A handshake that fails starts the next round, so a bad new channel leads back to
    // the pause and not to a failed migration.
    for (;;) {
        if (s->rp_thread_created) {
            if (s->ioc) {
                // The reader may be blocked on the channel; cutting it makes the read return, so
                // that the join can finish.
                yio_channel_shutdown(s->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
            }
            yavo_thread_join(&s->rp_thread);
            s->rp_thread_created = false;
        }
        if (s->rp_file) {
            yavo_file_release(s->rp_file);
            s->rp_file = NULL;
        }
        postcopy_preempt_close(s);
        // The pointers are taken out under the lock, so the return-path thread and migrate-pause
        // see either a usable channel or null. Shutting down and closing may take time and happen
        // after the lock is released.
        g_mutex_lock(&s->ioc_lock);
        YAVOFile *f = s->to_dst_file;
        IoChannel *ioc = s->ioc;
        s->to_dst_file = NULL;
        s->ioc = NULL;
        g_mutex_unlock(&s->ioc_lock);
        g_assert(f);
        yio_channel_shutdown(ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
        yavo_fclose(f);
        object_unref(ioc);
        // Reported before the state shows it, so that whoever sees the
        // pause also finds the report.
        error_report("Detected IO failure for postcopy. Migration paused.");
        // Read afresh on each round: the first pause comes from postcopy-active, a later one may
        // come from postcopy-recover.
        int st = migration_state();
        migrate_set_state(&s->state, st, MIGRATION_STATUS_POSTCOPY_PAUSED);
        // A wake-up alone proves nothing, so the state decides. Recover-setup means that a new
        // channel is still being connected, which can also fall back to paused.
        while (migration_state() == MIGRATION_STATUS_POSTCOPY_PAUSED ||
               migration_state() == MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP) {
            yavo_sem_wait(&s->recover_sem);
        }
        // Another state than recover means that the migration was ended from outside while it
        // waited.
        if (migration_state() != MIGRATION_STATUS_POSTCOPY_RECOVER) {
            return false;
        }
        // The destination tells which pages it has; the rest goes again.
        if (ram_resume_prepare(s->to_dst_file, rp_sem_wait_ok, s) < 0) {
            error_report("%s: resume_prepare() failure detected: %d", "postcopy_do_resume", -1);
            continue;
        }
        Error *perr = NULL;
        if (postcopy_preempt_establish_channel(s, &perr) < 0) {
            error_free(perr);
            error_report("%s: postcopy_preempt_establish_channel(): %d", "postcopy_do_resume", -1);
            continue;
        }
        yavo_savevm_command_send(s->to_dst_file, 9 /* POSTCOPY_RESUME */, 0, NULL);
        yavo_fflush(s->to_dst_file);
        // rp_resume_ack makes the state active and posts. The same semaphore also gets a post for
        // each reloaded bitmap, so one wake-up doesn't mean that the handshake is over.
        while (migration_state() == MIGRATION_STATUS_POSTCOPY_RECOVER && !migrate_has_error(s)) {
            yavo_sem_wait(&s->rp_sem);
        }
        if (migration_state() == MIGRATION_STATUS_POSTCOPY_ACTIVE) {
            return true;
        }
        error_report("%s: handshake failed: %d", "postcopy_do_resume", -1);
    }
}

// The end of postcopy: the last parts of the sections that took part, the
// end of the stream, and the destination's verdict.
static void postcopy_completion(OutgoingMigration *s)
{
    // Entered with no RAM left to send. Like the precopy completion it waits for the return path
    // before it shows completed, but the downtime was already settled when postcopy began.
    bql_lock();
    int ret = yavo_savevm_state_complete_postcopy(s->to_dst_file);
    bql_unlock();
    if (ret >= 0 && s->preempt_file) {
        // The preempt channel ends with the RAM section's end marker.
        yavo_put_be64(s->preempt_file, RAM_REC_EOS);
        ret = yavo_fflush(s->preempt_file);
        if (migrate_preempt_pre_7_2()) {
            yio_channel_shutdown(s->preempt_ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
        }
    }
    // With a null error, migration_fail takes the stream's error as the reason.
    if (ret < 0 || yavo_file_get_error(s->to_dst_file)) {
        migration_fail(s, NULL);
        return;
    }
    if (s->rp_thread_created) {
        // The big lock is not held here, so the monitor stays usable while the destination
        // finishes loading.
        yavo_thread_join(&s->rp_thread);
        s->rp_thread_created = false;
        Error *rp_err = migration_get_error();
        if (rp_err) {
            migration_fail(s, rp_err);
            return;
        }
    }
    int64_t now = realtime_ms();
    // The run state and the final status change together under the big lock, as in the precopy
    // completion.
    bql_lock();
    s->total_time_ms = now - s->start_ms;
    runstate_set(RUN_STATE_POSTMIGRATE);
    migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_ACTIVE, MIGRATION_STATUS_COMPLETED);
    bql_unlock();
}

// One pass in postcopy; false when the loop ends.
static bool postcopy_iteration(OutgoingMigration *s)
{
    // rp_pong only sets the flag; the change of state is made by this thread, between two passes.
    if (migration_state() == MIGRATION_STATUS_POSTCOPY_DEVICE && __atomic_load_n(&s->package_loaded, __ATOMIC_SEQ_CST)) {
        migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_DEVICE, MIGRATION_STATUS_POSTCOPY_ACTIVE);
    }
    int r = 0;
    // After a known error nothing more is sent; r stays 0 and the check below deals with the
    // error.
    if (!migrate_has_error(s) && !yavo_file_get_error(s->to_dst_file)) {
        migration_rate_reset();
        r = yavo_savevm_state_iterate(s->to_dst_file);
    }
    if (r < 0 || migrate_has_error(s) || yavo_file_get_error(s->to_dst_file)) {
        // Only in postcopy-active is the guest known to run on the destination, which makes
        // waiting for a new channel worthwhile. Before that the migration fails and this side
        // takes the guest back.
        if (migration_state() != MIGRATION_STATUS_POSTCOPY_ACTIVE) {
            migration_fail(s, NULL);
            return false;
        }
        if (!postcopy_pause(s)) {
            migration_fail(s, NULL);
            return false;
        }
        // The pause ended with a new to_dst_file, and the next pass goes on with it.
        return true;
    }
    if (r == 1 && ram_bytes_remaining() == 0) {
        // Nothing left: with a return path the destination must have
        // loaded the package first.
        while (migration_state() == MIGRATION_STATUS_POSTCOPY_DEVICE &&
               !__atomic_load_n(&s->package_loaded, __ATOMIC_SEQ_CST)) {
            if (!rp_sem_wait_ok(s)) {
                migration_fail(s, NULL);
                return false;
            }
        }
        // Does nothing if the state is already active; it is needed when the pong arrived during
        // the wait just above.
        migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_DEVICE, MIGRATION_STATUS_POSTCOPY_ACTIVE);
        postcopy_completion(s);
        return false;
    }
    if (migration_rate_exceeded(s->to_dst_file)) {
        g_usleep(100 * 1000);
    }
    return true;
}

// Sets up the channels and the stream, then repeats passes until one of the endings. Every early
// exit takes the same three steps: record the failure, run migration_iteration_finish, and queue
// the callback that joins this thread.
static void *migration_thread(void *opaque)
{
    OutgoingMigration *s = (OutgoingMigration *)opaque;
    Error *err = NULL;
    if (!multifd_send_setup(&err)) {
        migration_fail(s, err);
        migration_iteration_finish(s);
        g_idle_add_full(G_PRIORITY_DEFAULT, migration_cleanup_bh, NULL, NULL);
        return NULL;
    }
    // In the form from before 7.2 the preempt channel connects here, ahead of the stream.
    // Otherwise postcopy_start connects it.
    if (migrate_postcopy_preempt() && migrate_preempt_pre_7_2() &&
        postcopy_preempt_establish_channel(s, &err) < 0) {
        migration_fail(s, err);
        migration_iteration_finish(s);
        g_idle_add_full(G_PRIORITY_DEFAULT, migration_cleanup_bh, NULL, NULL);
        return NULL;
    }
    bql_lock();
    s->vmdesc = json_writer_new(false);
    yavo_savevm_state_header(s->to_dst_file, s->vmdesc);
    // The destination must be asked to open the return path before it can answer; the ping then
    // gives it the first thing to answer, which postcopy_start may wait for.
    if (s->rp_file) {
        yavo_savevm_command_send(s->to_dst_file, 1 /* OPEN_RETURN_PATH */, 0, NULL);
        yavo_savevm_send_ping(s->to_dst_file, 1);
    }
    if (migrate_postcopy()) {
        // The advise carries the page sizes only with RAM postcopy.
        uint8_t advise[16] = {};
        // Two 64-bit values, written with the highest byte first. For 4096, which is 0x1000, byte
        // 14 of the payload takes a shift of 8 and becomes 0x10, and the other bytes of that half
        // are 0.
        uint64_t v[2] = {ram_pagesize_summary(), 4096};
        for (int i = 0; i < 16; i++) {
            advise[i] = (uint8_t)(v[i / 8] >> (56 - 8 * (i % 8)));
        }
        // With postcopy for something other than RAM the command still goes out, but with length
        // 0, and the array is not used.
        yavo_savevm_command_send(s->to_dst_file, 3 /* POSTCOPY_ADVISE */, migrate_postcopy_ram() ? 16 : 0, advise);
    }
    json_writer_int64(s->vmdesc, "page_size", 4096);
    json_writer_start_array(s->vmdesc, "devices");
    int ret = yavo_savevm_state_non_iterable_early(s->to_dst_file, s->vmdesc, &err);
    if (ret == 0) {
        ret = yavo_savevm_state_do_setup(s->to_dst_file, &err);
    }
    // Started only after a successful set-up; migration_iteration_finish stops the throttling
    // again on every way out.
    if (ret == 0 && migrate_auto_converge()) {
        cpu_throttle_dirty_sync_timer(true);
    }
    bql_unlock();
    if (ret < 0) {
        migration_fail(s, err);
        migration_iteration_finish(s);
        g_idle_add_full(G_PRIORITY_DEFAULT, migration_cleanup_bh, NULL, NULL);
        return NULL;
    }
    s->setup_time_ms = realtime_ms() - s->start_ms;
    // If a cancel came during the set-up, the state stays cancelling and the loop below ends on
    // its first pass.
    migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE);
    // Bytes that fit into the downtime limit at the bandwidth limit.
    s->threshold_bytes = migrate_max_bandwidth() * migrate_downtime_limit() / 1000;
    migration_rate_set(migrate_max_bandwidth());

    // The state is read anew on each pass, because a cancel, migration_fail_with or the switch to
    // postcopy may have changed it since the last one.
    for (;;) {
        int st = migration_state();
        if (st == MIGRATION_STATUS_POSTCOPY_DEVICE || st == MIGRATION_STATUS_POSTCOPY_ACTIVE) {
            if (!postcopy_iteration(s)) {
                break;
            }
            continue;
        }
        if (st != MIGRATION_STATUS_ACTIVE) {
            break;
        }
        // Catches errors recorded by other threads, such as the return path, which don't show in
        // the stream itself.
        if (migrate_has_error(s)) {
            migration_fail(s, NULL);
            break;
        }
        if (__atomic_load_n(&s->postcopy_requested, __ATOMIC_SEQ_CST)) {
            // The RAM left goes on demand and in the background.
            if (!postcopy_start(s)) {
                break;
            }
            // The next pass finds a postcopy state and takes the branch at the top of the loop.
            continue;
        }
        // Starts a new accounting period, against which migration_rate_exceeded measures this
        // pass.
        migration_rate_reset();
        int r = yavo_savevm_state_iterate(s->to_dst_file);
        if (r < 0 || yavo_file_get_error(s->to_dst_file)) {
            migration_fail(s, NULL);
            break;
        }
        // The request may have arrived during the pass. Without this check a nearly finished
        // precopy would complete instead of making the switch asked for.
        if (r == 1 && __atomic_load_n(&s->postcopy_requested, __ATOMIC_SEQ_CST)) {
            continue;  // the switch to postcopy comes before completing
        }
        // With the presets of 128 MiB per second and 300 ms, the threshold is 134217728 * 300 /
        // 1000 = 40265318 bytes. The guest is stopped once no more than that is left, because it
        // can be sent within the allowed downtime.
        if (r == 1 && ram_bytes_remaining() <= s->threshold_bytes) {
            migration_completion(s);
            break;
        }
        if (migration_rate_exceeded(s->to_dst_file)) {
            // Wait out the rest of the 100 ms period.
            g_usleep(100 * 1000);
        }
    }
    migration_iteration_finish(s);
    g_idle_add_full(G_PRIORITY_DEFAULT, migration_cleanup_bh, NULL, NULL);
    return NULL;
}

// Lets the reader tell a stream that ends with the migration from one that breaks off in the
// middle of it.
static bool rp_running(void) { return migration_is_running(); }

// Every pong posts pong_sem, whatever its value. Only 0x42 stands for the loaded package, and its
// flag is stored before the post so that a woken waiter finds it set.
static void rp_pong(void *opaque, uint32_t value)
{
    OutgoingMigration *s = (OutgoingMigration *)opaque;
    yavo_sem_post(&s->pong_sem);
    if (value == 0x42) {
        __atomic_store_n(&s->package_loaded, true, __ATOMIC_SEQ_CST);
        yavo_sem_post(&s->rp_sem);
    }
}

// Counts only in postcopy-recover; in another state it wakes the waiter but changes nothing.
static void rp_resume_ack(void *opaque)
{
    OutgoingMigration *s = (OutgoingMigration *)opaque;
    migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_RECOVER, MIGRATION_STATUS_POSTCOPY_ACTIVE);
    yavo_sem_post(&s->rp_sem);
}

static bool rp_req_pages(void *, const char *block, uint64_t start, uint32_t len, Error **errp)
{
    return ram_save_queue_pages(block, start, len, errp) == 0;
}

// Valid only during the recovery handshake. In another state a bitmap would overwrite the record
// of what still has to be sent, so it is refused.
static bool rp_recv_bitmap(void *opaque, YAVOFile *rp, const char *block, Error **errp)
{
    OutgoingMigration *s = (OutgoingMigration *)opaque;
    if (migration_state() != MIGRATION_STATUS_POSTCOPY_RECOVER) {
        error_setg(errp, "Reload bitmap in incorrect state %s", migration_state_name(migration_state()));
        return false;
    }
    bool ok = ram_dirty_bitmap_reload(rp, block, errp);
    // One post per bitmap received: ram_resume_prepare waits for them through rp_sem_wait_ok.
    yavo_sem_post(&s->rp_sem);
    return ok;
}

// Counts down without going below zero: with 1 pending, the first acknowledgement returns true and
// a second one false. If the exchange fails, old holds the current value and the loop tests it
// again.
static bool rp_switchover_ack(void *opaque)
{
    OutgoingMigration *s = (OutgoingMigration *)opaque;
    uint32_t old = __atomic_load_n(&s->switchover_ack_pending, __ATOMIC_SEQ_CST);
    do {
        if (old == 0) {
            return false;
        }
    } while (!__atomic_compare_exchange_n(&s->switchover_ack_pending, &old, old - 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    return true;
}

// "mig/src/return": reads the destination's messages until its verdict.
static void *source_return_path_thread(void *opaque)
{
    OutgoingMigration *s = (OutgoingMigration *)opaque;
    // Filled by position, so the order has to match the declaration of ReturnPathCallbacks.
    ReturnPathCallbacks cb = {s, rp_pong, rp_resume_ack, rp_switchover_ack, rp_req_pages, rp_recv_bitmap};
    Error *err = NULL;
    if (!return_path_read_messages(s->rp_file, &cb, rp_running, &err)) {
        // Recorded before the semaphores are posted, so that the waiting thread sees the error
        // when it wakes.
        migrate_set_error(s, err);
        error_free(err);
        int st = migration_state();
        if (st == MIGRATION_STATUS_POSTCOPY_ACTIVE) {
            // The main thread pauses at its next write.
            g_mutex_lock(&s->ioc_lock);
            // postcopy_pause takes the channel out under the same lock, so it may already be gone.
            if (s->ioc) {
                yio_channel_shutdown(s->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
            }
            g_mutex_unlock(&s->ioc_lock);
        }
        yavo_sem_post(&s->rp_sem);
        yavo_sem_post(&s->pong_sem);  // nobody waits for a pong that cannot come
    }
    return NULL;
}

// Background snapshot: the guest stops only while its device state is
// copied into memory and write tracking starts; its RAM is then written as
// it was at that moment while it runs, the device state after it.
static void *bg_migration_thread(void *opaque)
{
    // saved_run_state stays at the -1 from the start: this thread restarts the guest itself, and
    // migration_iteration_finish has nothing to restore.
    OutgoingMigration *s = (OutgoingMigration *)opaque;
    Error *err = NULL;
    rcu_register_thread();
    // The guest runs while its RAM is written, and a limit of 0 lets the snapshot go at full
    // speed.
    migration_rate_set(0);
    // Holds the device state until the RAM is out. It has to be captured while the guest is
    // stopped, but belongs behind the RAM in the stream.
    BufferChannel *bioc = yio_channel_buffer_new(524288);
    yio_channel_set_name(&bioc->parent, "vmstate-buffer");
    YAVOFile *fb = yavo_file_new_output(&bioc->parent);
    bool tracking = false;

    bql_lock();
    s->vmdesc = json_writer_new(false);
    yavo_savevm_state_header(s->to_dst_file, s->vmdesc);
    json_writer_int64(s->vmdesc, "page_size", 4096);
    json_writer_start_array(s->vmdesc, "devices");
    int ret = yavo_savevm_state_non_iterable_early(s->to_dst_file, s->vmdesc, &err);
    if (ret == 0) {
        ret = yavo_savevm_state_do_setup(s->to_dst_file, &err);
    }
    bql_unlock();
    if (ret == 0) {
        s->setup_time_ms = realtime_ms() - s->start_ms;
        migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE);
        bql_lock();
        s->downtime_start_ms = realtime_ms();
        // Remembered locally, so that a guest that was already paused is not started by the
        // snapshot.
        bool running = runstate_is_running();
        global_state_store();
        if (vm_stop_force_state(RUN_STATE_PAUSED) < 0) {
            error_setg(&err, "Failed to stop the VM");
            ret = -1;
        } else if (!yavo_savevm_state_non_iterable(fb, s->vmdesc, &err)) {
            error_prepend(&err, "Failed to save non-iterable devices ");
            ret = -1;
        } else {
            // The end of the stream goes into the buffer too, so appending the buffer later
            // finishes the whole stream. The flush makes bioc hold all of it.
            yavo_savevm_state_end_precopy(fb, s->vmdesc);
            yavo_fflush(fb);
            // Tracking has to start while the guest is still stopped. If the guest ran first, its
            // writes would change pages that should match the device state just copied.
            if (ram_write_tracking_start(&err) < 0) {
                error_prepend(&err, "Failed to start write tracking: ");
                ret = -1;
            } else {
                tracking = true;
            }
        }
        // The guest goes on whether or not the copy worked; a failed snapshot must not leave it
        // paused.
        if (running) {
            vm_start();
        }
        s->downtime_ms = realtime_ms() - s->downtime_start_ms;
        bql_unlock();
    }
    if (ret < 0) {
        migration_fail(s, err);
    }
    // Completion ends the loop through the change of state, and a cancel does the same.
    while (ret == 0 && migration_state() == MIGRATION_STATUS_ACTIVE) {
        if (migrate_has_error(s)) {
            migration_fail(s, NULL);
            break;
        }
        int r = yavo_savevm_state_iterate(s->to_dst_file);
        if (r < 0 || yavo_file_get_error(s->to_dst_file)) {
            migration_fail(s, NULL);
            break;
        }
        if (r > 0) {
            // RAM is out: the device state of the start follows.
            yavo_put_buffer(s->to_dst_file, bioc->data, bioc->usage);
            if (yavo_fflush(s->to_dst_file) < 0) {
                migration_fail(s, NULL);
                break;
            }
            // The total is stored before the state says completed, because query-migrate then
            // reads the stored value.
            s->total_time_ms = realtime_ms() - s->start_ms;
            migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_COMPLETED);
        }
    }
    // Depends on the flag and not on the result, so tracking also ends after an error or a cancel.
    if (tracking) {
        ram_write_tracking_stop();
    }
    migration_iteration_finish(s);
    yavo_file_release(fb);
    object_unref(bioc);
    rcu_unregister_thread();
    g_idle_add_full(G_PRIORITY_DEFAULT, migration_cleanup_bh, NULL, NULL);
    return NULL;
}

// Takes a reference of its own, so the caller keeps and later drops the one it has. It clears the
// record, enters setup, asks the notifiers, stops the guest in the checkpoint-restart modes and
// then starts the threads. A failure after setup leaves the state at failed.
bool migration_start_channel(IoChannel *ioc, Error **errp)
{
    OutgoingMigration *s = &current_migration;
    if (!migration_is_running() && s->thread_running) {
        // The last migration has ended and its thread is finishing.
        migration_join_unlocked();
    }
    if (migration_is_running() || s->thread_running) {
        error_setg(errp, "There's a migration process in progress");
        return false;
    }
    // Asked before the record is cleared, so a refusal leaves the result of the last migration
    // readable.
    if (yavo_savevm_state_blocked(errp)) {
        return false;
    }
    g_mutex_lock(&s->error_mutex);
    if (s->error) {
        error_free(s->error);
        s->error = NULL;
    }
    g_mutex_unlock(&s->error_mutex);
    s->state = MIGRATION_STATUS_NONE;
    s->downtime_ms = s->total_time_ms = s->setup_time_ms = 0;
    s->postcopy_requested = false;
    s->saved_run_state = -1;
    s->block_inactive = false;
    memset(&mig_stats, 0, sizeof(mig_stats));
    mig_stats.dirty_sync_count = 1;
    migrate_set_state(&s->state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
    s->start_ms = realtime_ms();
    Error *local_err = NULL;
    // A notifier can veto the migration. No thread exists yet, so the state is led through failing
    // to failed right here.
    if (migration_call_notifiers(MIG_EVENT_SETUP, &local_err)) {
        migrate_set_error(s, local_err);
        migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILING);
        migrate_set_state(&s->state, MIGRATION_STATUS_FAILING, MIGRATION_STATUS_FAILED);
        error_propagate(errp, local_err);
        return false;
    }
    if (migrate_mode_is_cpr()) {
        // The guest stops before anything is sent: its RAM stays as saved.
        s->downtime_start_ms = realtime_ms();
        // Keeps the actual run state of a guest that isn't running, where the other modes keep -1,
        // so that a failure can give it back.
        s->saved_run_state = runstate_is_running() ? RUN_STATE_RUNNING : runstate_get();
        global_state_store();
        int ret = vm_stop_force_state(RUN_STATE_FINISH_MIGRATE);
        if (ret < 0) {
            error_setg(&local_err, "migration_stop_vm failed, error %d", -ret);
            migrate_set_error(s, local_err);
            migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED);
            error_propagate(errp, local_err);
            return false;
        }
    }
    object_ref(ioc);
    s->ioc = ioc;
    s->to_dst_file = yavo_file_new_output(ioc);
    s->package_loaded = false;
    // In the legacy form one acknowledgement stands for all devices.
    s->switchover_ack_pending = migrate_switchover_ack_legacy() ? 1 : 0;
    // The left side is tried first and the right side only once rp_sem is empty, so the loop ends
    // when both counts are 0. A leftover post would let a later wait pass too early.
    while (yavo_sem_timedwait(&s->rp_sem, 0) == 0 || yavo_sem_timedwait(&s->pong_sem, 0) == 0) {
        // stale wake-ups of an earlier migration
    }
    if (migrate_return_path() || migrate_postcopy_ram()) {
        s->rp_file = yavo_file_new_input(ioc);
        // Set before the main thread starts, which chooses its path by this flag, for example
        // whether postcopy has to wait for an answer.
        s->rp_thread_created = true;
        yavo_thread_create(&s->rp_thread, "mig/src/return", source_return_path_thread, s, YAVO_THREAD_JOINABLE);
    }
    // Set before the thread is created, so that migration_join never overlooks it.
    s->thread_running = true;
    if (migrate_background_snapshot()) {
        yavo_thread_create(&s->thread, "mig/snapshot", bg_migration_thread, s, YAVO_THREAD_JOINABLE);
    } else {
        yavo_thread_create(&s->thread, "mig/src/main", migration_thread, s, YAVO_THREAD_JOINABLE);
    }
    return true;
}

// A paused postcopy gets its new main channel: the thread goes on with
// the recovery handshake.
static bool migration_resume_uri(const char *uri, Error **errp)
{
    // Called in recover-setup. On success the state is recover and the sleeping thread is woken;
    // on failure the state returns to paused, and another attempt can follow.
    OutgoingMigration *s = &current_migration;
    IoChannel *ioc = NULL;
    if (g_str_has_prefix(uri, "tcp:") || g_str_has_prefix(uri, "unix:")) {
        SocketAddress *addr = socket_parse(uri, errp);
        if (addr) {
            SocketChannel *sioc = yio_channel_socket_new();
            yio_channel_set_name(&sioc->parent, "migration-socket-outgoing");
            if (yio_channel_socket_connect_sync(sioc, addr, errp) < 0) {
                object_unref(sioc);
            } else {
                ioc = &sioc->parent;
                // The preempt channel follows the new address.
                if (s->socket_address) {
                    yapi_free_SocketAddress(s->socket_address);
                }
                // A copy, because addr is freed just below.
                s->socket_address = yio_socket_address_copy(addr);
            }
            yapi_free_SocketAddress(addr);
        }
    } else {
        error_setg(errp, "Migration requires multi-channel URIs (e.g. tcp)");
    }
    if (!ioc) {
        migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP, MIGRATION_STATUS_POSTCOPY_PAUSED);
        // Kept in the record as well, so that query-migrate shows why the resume failed.
        if (errp && *errp) {
            migrate_set_error(s, *errp);
        }
        return false;
    }
    // Both pointers appear under the lock together, matching the way postcopy_pause takes them
    // out.
    g_mutex_lock(&s->ioc_lock);
    s->ioc = ioc;
    s->to_dst_file = yavo_file_new_output(ioc);
    g_mutex_unlock(&s->ioc_lock);
    migration_rate_set(migrate_max_postcopy_bandwidth());
    // The handshake's messages are read only in the recover state.
    migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP, MIGRATION_STATUS_POSTCOPY_RECOVER);
    s->rp_file = yavo_file_new_input(ioc);
    s->rp_thread_created = true;
    yavo_thread_create(&s->rp_thread, "mig/src/return", source_return_path_thread, s, YAVO_THREAD_JOINABLE);
    // Posted last: the woken thread then finds the recover state, the new channel and the reader
    // in place.
    yavo_sem_post(&s->recover_sem);
    return true;
}

// Does nothing without a thread. It must not be called with the big lock held, because the thread
// needs that lock for its last steps; migration_join_unlocked takes care of this.
void migration_join(void)
{
    OutgoingMigration *s = &current_migration;
    if (s->thread_running) {
        yavo_thread_join(&s->thread);
        s->thread_running = false;
    }
}

// Only asks for the end: the thread notices the state and does the clean-up, so on return the
// migration may still be cancelling. error may be null, as for a cancel by the user.
void migration_cancel(const Error *error)
{
    OutgoingMigration *s = &current_migration;
    if (error) {
        migrate_set_error(s, error);
    }
    // Repeats because the state can move on between the read and the exchange, for example from
    // active to device.
    for (;;) {
        int old = migration_state();
        if (!migration_is_running() || old == MIGRATION_STATUS_CANCELLING) {
            break;
        }
        if (old == MIGRATION_STATUS_PRE_SWITCHOVER) {
            // The thread sleeping at the gate has to wake to see the cancel. If it gets to device
            // before the exchange below, that exchange fails and the next round cancels from
            // device.
            yavo_event_set(&s->switchover_gate);
        }
        migrate_set_state(&s->state, old, MIGRATION_STATUS_CANCELLING);
        if (migration_state() == MIGRATION_STATUS_CANCELLING) {
            break;
        }
    }
    // Cutting the channel makes the thread's next write fail at once.
    if (s->ioc) {
        yio_channel_shutdown(s->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
    }
}

// ---------------------------------------------------------------------------
// Transports

static IoChannel *file_channel(const char *spec, int flags, Error **errp)
{
    char *name = g_strdup(spec);
    uint64_t offset = 0;
    // Splits "name,offset=4096" into the file name and the number 4096. Without the option the
    // offset stays 0.
    char *opt = strstr(name, ",offset=");
    if (opt) {
        *opt = 0;
        if (yavo_strtosz(opt + strlen(",offset="), NULL, &offset) < 0) {
            error_setg(errp, "file URI has bad offset %s", opt + strlen(",offset="));
            g_free(name);
            return NULL;
        }
    }
    FileChannel *fioc = yio_channel_file_new_path(name, flags, 0600, errp);
    g_free(name);
    if (!fioc) {
        return NULL;
    }
    // What lies before the offset stays; what followed it goes.
    if ((flags & O_ACCMODE) == O_WRONLY && ftruncate(fioc->fd, (off_t)offset) < 0) {
        error_setg_errno(errp, errno, "failed to truncate migration file to offset %llx",
                         (unsigned long long)offset);
        object_unref(fioc);
        return NULL;
    }
    // A freshly opened file already stands at 0, so only another offset needs the seek.
    if (offset && yio_channel_io_seek(&fioc->parent, (off_t)offset, SEEK_SET, errp) < 0) {
        object_unref(fioc);
        return NULL;
    }
    return &fioc->parent;
}

// Picks the transport by the prefix, opens the channel and passes it to migration_start_channel.
// Each failure before that call leaves the migration state untouched and sets errp.
bool migration_start_uri(const char *uri, Error **errp)
{
    IoChannel *ioc = NULL;
    if (g_str_has_prefix(uri, "file:")) {
        // No O_TRUNC on purpose of the offset form: file_channel cuts the file at the offset
        // itself, which keeps whatever lies in front of it.
        ioc = file_channel(uri + 5, O_CREAT | O_WRONLY, errp);
        if (ioc) {
            yio_channel_set_name(ioc, "migration-file-outgoing");
            // Multifd channels of RAM at fixed offsets open the file again.
            g_autofree char *name = g_strdup(uri + 5);
            // The further channels get the bare file name, without the offset option.
            char *opt = strstr(name, ",offset=");
            if (opt) {
                *opt = 0;
            }
            multifd_set_outgoing_file(name);
        }
    } else if (g_str_has_prefix(uri, "tcp:") || g_str_has_prefix(uri, "unix:")) {
        SocketAddress *addr = socket_parse(uri, errp);
        if (!addr) {
            return false;
        }
        // Further channels of this migration connect to the same address.
        multifd_set_outgoing_address(addr);
        // The address of an earlier attempt may still be there, for example when the connection
        // failed and no thread ran to free it.
        if (current_migration.socket_address) {
            yapi_free_SocketAddress(current_migration.socket_address);
        }
        current_migration.socket_address = yio_socket_address_copy(addr);
        SocketChannel *sioc = yio_channel_socket_new();
        yio_channel_set_name(&sioc->parent, "migration-socket-outgoing");
        if (yio_channel_socket_connect_sync(sioc, addr, errp) < 0) {
            object_unref(sioc);
            yapi_free_SocketAddress(addr);
            return false;
        }
        yapi_free_SocketAddress(addr);
        // A UNIX socket, or a kernel that refuses, cannot send without copying.
        if (migrate_zero_copy_send() &&
            !yio_channel_has_feature(&sioc->parent, YIO_CHANNEL_FEATURE_WRITE_ZERO_COPY)) {
            error_setg(errp, "Zero copy send feature not detected in host kernel");
            object_unref(sioc);
            return false;
        }
        ioc = &sioc->parent;
    } else if (g_str_has_prefix(uri, "exec:")) {
        ioc = migration_exec_channel(uri + 5, "migration-exec-outgoing", errp);
    } else if (g_str_has_prefix(uri, "fd:")) {
        // The character right after the prefix: a bare "fd:" names no descriptor.
        if (!uri[3]) {
            error_setg(errp, "Parameter '%s' is missing", "fd");
            return false;
        }
        // The descriptor leaves the monitor's table.
        int fd = monitor_get_fd(monitor_cur(), uri + 3, errp);
        if (fd < 0) {
            return false;
        }
        ioc = migration_fd_channel(fd, "migration-fd-outgoing", errp);
    } else if (g_str_has_prefix(uri, "rdma:")) {
        error_setg(errp, "uri is not a valid migration protocol");
        return false;
    } else if (g_str_has_prefix(uri, "vsock:")) {
        error_setg(errp, "socket family AF_VSOCK unsupported");
        return false;
    } else {
        error_setg(errp, "unknown migration protocol: %s", uri);
        return false;
    }
    if (!ioc) {
        return false;
    }
    bool ok = migration_start_channel(ioc, errp);
    // Drops the reference from opening the channel. A migration that started holds its own, and
    // otherwise the channel ends here.
    object_unref(ioc);
    return ok;
}

// Returns the stream to load from, which the caller then owns, or null with errp set. For a socket
// it blocks until the source has connected.
YAVOFile *migration_incoming_open(const char *uri, Error **errp)
{
    if (g_str_has_prefix(uri, "file:")) {
        IoChannel *ioc = file_channel(uri + 5, O_RDONLY, errp);
        if (!ioc) {
            return NULL;
        }
        yio_channel_set_name(ioc, "migration-file-incoming");
        YAVOFile *f = yavo_file_new_input(ioc);
        // The returned file keeps the channel in use, so only the local reference goes.
        object_unref(ioc);
        return f;
    }
    if (g_str_has_prefix(uri, "tcp:") || g_str_has_prefix(uri, "unix:")) {
        SocketAddress *addr = socket_parse(uri, errp);
        if (!addr) {
            return NULL;
        }
        SocketChannel *listener = yio_channel_socket_new();
        yio_channel_set_name(&listener->parent, "migration-socket-listener");
        if (yio_channel_socket_listen_sync(listener, addr, 1, errp) < 0) {
            object_unref(listener);
            yapi_free_SocketAddress(addr);
            return NULL;
        }
        yapi_free_SocketAddress(addr);
        // Waits for one incoming connection. The listener is dropped after the accept, so no
        // second one is taken.
        yio_channel_wait(&listener->parent, G_IO_IN);
        SocketChannel *sioc = yio_channel_socket_accept(listener, errp);
        object_unref(listener);
        if (!sioc) {
            return NULL;
        }
        yio_channel_set_name(&sioc->parent, "migration-socket-incoming");
        YAVOFile *f = yavo_file_new_input(&sioc->parent);
        object_unref(sioc);
        return f;
    }
    error_setg(errp, "unknown migration protocol: %s", uri);
    return NULL;
}

// ---------------------------------------------------------------------------
// Monitor commands

// The address of one channel in the text form the transports take.
char *migration_address_text(const MigrationAddress *addr, Error **errp)
{
    switch (addr->transport) {
    case MIGRATION_ADDRESS_TYPE_SOCKET: {
        const SocketAddress *sa = &addr->u.socket;
        if (sa->type == SOCKET_ADDRESS_TYPE_INET) {
            const char *host = sa->u.inet.host ? sa->u.inet.host : "";
            // A colon in the host marks an IPv6 address, which needs brackets to stand apart from
            // the port: "::1" with port 4444 becomes "tcp:[::1]:4444".
            bool v6 = strchr(host, ':') != NULL;
            return g_strdup_printf("tcp:%s%s%s:%s", v6 ? "[" : "", host, v6 ? "]" : "",
                                   sa->u.inet.port ? sa->u.inet.port : "");
        }
        return socket_uri((SocketAddress *)sa);
    }
    case MIGRATION_ADDRESS_TYPE_EXEC: {
        // The words run as given: each one quoted for the shell.
        GString *cmd = g_string_new("exec:");
        for (const strList *w = addr->u.exec.args; w; w = w->next) {
            // The words sh, -c and "echo hi" become exec:'sh' '-c' 'echo hi', so the shell passes
            // on the same three words.
            char *q = g_shell_quote(w->value);
            g_string_append_printf(cmd, "%s%s", w == addr->u.exec.args ? "" : " ", q);
            g_free(q);
        }
        return g_string_free(cmd, false);
    }
    case MIGRATION_ADDRESS_TYPE_FILE:
        // The offset is always written, even when it is 0; file_channel cuts it off the name
        // again.
        return g_strdup_printf("file:%s,offset=%" PRIu64, addr->u.file.filename, addr->u.file.offset);
    case MIGRATION_ADDRESS_TYPE_RDMA:
    default:
        return g_strdup_printf("rdma:%s:%s", addr->u.rdma.host ? addr->u.rdma.host : "",
                               addr->u.rdma.port ? addr->u.rdma.port : "");
    }
}

// Returns the main channel's address as a new string that the caller frees, or null with errp set.
// takes_cpr tells whether the command accepts a cpr channel beside the main one.
char *migration_channel_parse_input(const char *uri, bool has_channels, MigrationChannelList *channels,
                                    bool takes_cpr, Error **errp)
{
    // Both sides are equal when both arguments are given or when neither is, and both cases are
    // refused.
    if (!uri == !has_channels) {
        error_setg(errp, "need either 'uri' or 'channels' argument");
        return NULL;
    }
    if (uri) {
        // A single URI can name only the main channel, so the mode that needs a cpr channel can't
        // be used with it.
        if (takes_cpr && migrate_mode() == MIG_MODE_CPR_TRANSFER) {
            error_setg(errp, "missing 'cpr' migration channel");
            return NULL;
        }
        return g_strdup(uri);
    }
    if (!takes_cpr && channels && channels->next) {
        error_setg(errp, "Channel list must have only one entry, for type 'main'");
        return NULL;
    }
    // One slot per channel type: a filled slot reveals a duplicate, an empty one a missing entry.
    const MigrationChannel *found[MIGRATION_CHANNEL_TYPE__MAX] = {};
    for (MigrationChannelList *c = channels; c; c = c->next) {
        MigrationChannelType type = c->value->channel_type;
        if (found[type]) {
            error_setg(errp, "Channel list has more than one %s entry",
                       yapi_enum_lookup(&MigrationChannelType_lookup, type));
            return NULL;
        }
        found[type] = c->value;
    }
    if (takes_cpr && migrate_mode() == MIG_MODE_CPR_TRANSFER && !found[MIGRATION_CHANNEL_TYPE_CPR]) {
        error_setg(errp, "missing 'cpr' migration channel");
        return NULL;
    }
    if (!found[MIGRATION_CHANNEL_TYPE_MAIN]) {
        error_setg(errp, "Channel list has no main entry");
        return NULL;
    }
    return migration_address_text(found[MIGRATION_CHANNEL_TYPE_MAIN]->addr, errp);
}

// The destination hung up the cpr channel: connect the main channel.
static void cpr_transfer_connect(const char *uri)
{
    // Runs after the command has returned, so nobody receives an error: it is put into the record
    // for query-migrate and reported.
    Error *err = NULL;
    if (!migration_start_uri(uri, &err)) {
        cpr_state_close();
        migrate_set_error(&current_migration, err);
        // The attempt may have failed before or after the state moved. Going back to none gives
        // the exchange below a known start, so that failed is set and announced either way.
        current_migration.state = MIGRATION_STATUS_NONE;
        migrate_set_state(&current_migration.state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_FAILED);
        error_report_err(err);
    }
}

// Checks the request against the run state, the capabilities, the mode and the transport before
// anything is opened, so a refusal needs no undoing. A resume takes its own short way, since the
// migration it continues is already running.
void ymp_migrate(const char *uri_arg, bool has_channels, MigrationChannelList *channels, bool has_resume,
                 bool resume, Error **errp)
{
    g_autofree char *uri = migration_channel_parse_input(uri_arg, has_channels, channels, true, errp);
    if (!uri) {
        return;
    }
    if (has_resume && resume) {
        OutgoingMigration *s = &current_migration;
        if (migration_state() != MIGRATION_STATUS_POSTCOPY_PAUSED) {
            error_setg(errp, "Cannot resume if there is no paused migration");
            return;
        }
        if (migrate_release_ram()) {
            error_setg(errp, "Postcopy recovery cannot work when release-ram capability is set");
            return;
        }
        // postcopy_pause keeps sleeping in this state, while a second resume is refused because
        // the state is no longer paused.
        migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_PAUSED, MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP);
        g_mutex_lock(&s->error_mutex);
        // The old error has to go: migrate_has_error would otherwise end the new handshake at its
        // first check.
        error_free(s->error);
        s->error = NULL;
        g_mutex_unlock(&s->error_mutex);
        migration_resume_uri(uri, errp);
        return;
    }
    // A cpr transfer still waiting for its destination doesn't show in the state yet, so it is
    // asked about separately.
    if (migration_is_running() || cpr_transfer_source_active()) {
        error_setg(errp, "There's a migration process in progress");
        return;
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        error_setg(errp, "Guest is waiting for an incoming migration");
        return;
    }
    if (runstate_check(RUN_STATE_POSTMIGRATE)) {
        error_setg(errp, "Can't migrate the vm that was paused due to previous migration");
        return;
    }
    if (migration_is_blocked(errp)) {
        return;
    }
    if (migrate_mapped_ram()) {
        if (migrate_tls()) {
            error_setg(errp, "Cannot use TLS with mapped-ram");
            return;
        }
        if (migrate_multifd_compression()) {
            error_setg(errp, "Cannot use compression with mapped-ram");
            return;
        }
    }
    int mode = migrate_mode();
    bool cpr = mode == MIG_MODE_CPR_REBOOT || mode == MIG_MODE_CPR_TRANSFER || mode == MIG_MODE_CPR_EXEC;
    if (mode == MIG_MODE_CPR_EXEC && !migrate_cpr_exec_command()) {
        error_setg(errp, "cpr-exec mode requires setting cpr-exec-command");
        return;
    }
    if (cpr) {
        const char *what = migrate_postcopy() ? "postcopy" : migrate_background_snapshot() ? "background snapshot" : NULL;
        if (what) {
            error_setg(errp, "Cannot use %s with CPR", what);
            return;
        }
    }
    bool is_file = g_str_has_prefix(uri, "file:");
    if (mode == MIG_MODE_CPR_TRANSFER && is_file) {
        error_setg(errp, "Migration requires streamable transport (eg unix)");
        return;
    }
    bool multi_channel = g_str_has_prefix(uri, "tcp:") || g_str_has_prefix(uri, "unix:");
    if (migrate_mapped_ram() && !is_file) {
        error_setg(errp, "Migration requires seekable transport (e.g. file)");
        return;
    }
    // Mapped RAM in a file is the exception, because its further channels open the same file again
    // and need no address.
    if ((migrate_multifd() || migrate_postcopy_preempt()) && !multi_channel && !(migrate_mapped_ram() && is_file)) {
        error_setg(errp, "Migration requires multi-channel URIs (e.g. tcp)");
        return;
    }
    // The descriptor table goes ahead of the main stream.
    if (!cpr_state_save(cpr_channel_of(has_channels ? channels : NULL), errp)) {
        cpr_state_close();
        return;
    }
    if (mode == MIG_MODE_CPR_TRANSFER) {
        // The main channel connects once the destination has read it.
        cpr_transfer_add_hup_watch(cpr_transfer_connect, uri);
        return;
    }
    if (!migration_start_uri(uri, errp)) {
        // Needed only when the start failed. A migration that runs closes the state in
        // migration_iteration_finish.
        cpr_state_close();
    }
}

// Refused in postcopy, where the guest may already run on the destination and this side no longer
// has its current state.
void ymp_migrate_cancel(Error **errp)
{
    if (migration_in_postcopy()) {
        error_setg(errp, "Postcopy migration in progress, cannot cancel.");
        return;
    }
    if (cpr_transfer_source_active()) {
        // Still waiting for the destination to read the descriptor table.
        cpr_transfer_source_destroy();
        cpr_state_close();
        return;
    }
    migration_cancel(NULL);
}

// Only leaves a request, which the migration thread picks up between two passes.
// migration_start_channel clears it, so it can't be made ahead of the start.
void ymp_migrate_start_postcopy(Error **errp)
{
    if (!migrate_postcopy()) {
        error_setg(errp, "Enable postcopy with migrate_set_capability before the start of migration");
        return;
    }
    if (migration_state() == MIGRATION_STATUS_NONE) {
        error_setg(errp, "Postcopy must be started after migration has been started");
        return;
    }
    __atomic_store_n(&current_migration.postcopy_requested, true, __ATOMIC_SEQ_CST);
}

// Tries the outgoing side first and then the incoming one, and reports an error only if neither is
// in a state that can pause.
void ymp_migrate_pause(Error **errp)
{
    OutgoingMigration *s = &current_migration;
    int st = migration_state();
    if (st == MIGRATION_STATUS_POSTCOPY_ACTIVE || st == MIGRATION_STATUS_POSTCOPY_RECOVER) {
        Error *err = NULL;
        error_setg(&err, "Postcopy migration is paused by the user");
        // The recorded error makes postcopy_iteration take its error branch, and makes
        // rp_sem_wait_ok return false if a handshake is under way.
        migrate_set_error(s, err);
        error_free(err);
        // The thread sees the broken channel and pauses.
        g_mutex_lock(&s->ioc_lock);
        int ret = s->ioc ? yio_channel_shutdown(s->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL) : 0;
        g_mutex_unlock(&s->ioc_lock);
        // The thread may be waiting for an answer and not writing, in which case the broken
        // channel alone would not wake it.
        yavo_sem_post(&s->rp_sem);
        if (ret < 0) {
            error_setg(errp, "Failed to pause source migration");
        }
        return;
    }
    if (migration_incoming_pause()) {
        return;
    }
    error_setg(errp, "migrate-pause is currently only supported during postcopy-active or postcopy-recover state");
}

void ymp_migrate_recover(const char *uri, Error **errp)
{
    g_assert(errp);
    if (migration_incoming_state() != MIGRATION_STATUS_POSTCOPY_PAUSED) {
        error_setg(errp, "Migrate recover can only be run when postcopy is paused.");
        return;
    }
    migration_incoming_recover(uri, errp);
}

// The caller names the state it believes the migration is in, so a command that arrives late is
// refused and doesn't open the gate for another state.
void ymp_migrate_continue(MigrationStatus state, Error **errp)
{
    int cur = migration_state();
    if (cur != (int)state) {
        error_setg(errp, "Migration not in expected state: %s", migration_state_name(cur));
        return;
    }
    yavo_event_set(&current_migration.switchover_gate);
}

// The destination's part of query-migrate: its listening addresses and its
// state, with the error of a failed load.
static void fill_destination_info(MigrationInfo *info)
{
    info->socket_address = migration_incoming_listen_addresses();
    info->has_socket_address = info->socket_address != NULL;
    // In these states the incoming side has no status to show; the addresses set above are still
    // returned.
    switch (migration_incoming_state()) {
    case MIGRATION_STATUS_NONE:
    case MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP:
    case MIGRATION_STATUS_PRE_SWITCHOVER:
    case MIGRATION_STATUS_DEVICE:
    case MIGRATION_STATUS_WAIT_UNPLUG:
        return;
    default:
        break;
    }
    info->has_status = true;
    info->status = (MigrationStatus)migration_incoming_state();
    Error *e = migration_incoming_get_error();
    if (e) {
        info->error_desc = g_strdup(error_get_pretty(e));
        error_free(e);
    }
}

// Combines both directions: the incoming side is filled in first, and an outgoing migration then
// replaces its status and error. The caller owns the result.
MigrationInfo *ymp_query_migrate(Error **)
{
    OutgoingMigration *s = &current_migration;
    MigrationInfo *info = g_new0(MigrationInfo, 1);
    fill_destination_info(info);
    char **blocked = migration_blocker_texts();
    strList **tail = &info->blocked_reasons;
    for (char **b = blocked; *b; b++) {
        strList *node = g_new0(strList, 1);
        // The string moves into the list, so only the array is freed after the loop.
        node->value = *b;
        *tail = node;
        tail = &node->next;
    }
    g_free(blocked);
    info->has_blocked_reasons = info->blocked_reasons != NULL;
    int state = migration_state();
    if (state == MIGRATION_STATUS_NONE) {
        return info;
    }
    // The error text of the incoming side doesn't belong to the outgoing migration whose status is
    // shown from here on.
    g_free(info->error_desc);
    info->error_desc = NULL;
    info->has_status = true;
    info->status = (MigrationStatus)state;
    // The first error of this migration, also while a paused postcopy
    // waits for its recovery.
    Error *e = migration_get_error();
    if (e) {
        info->error_desc = g_strdup(error_get_pretty(e));
        error_free(e);
    }
    // These states have no progress figures worth showing, so the answer ends with the status and
    // the error.
    if (state == MIGRATION_STATUS_SETUP || state == MIGRATION_STATUS_FAILED ||
        state == MIGRATION_STATUS_CANCELLED) {
        return info;
    }
    info->has_setup_time = true;
    info->setup_time = s->setup_time_ms;
    info->has_total_time = true;
    // A finished migration shows its stored time; one that is under way counts up to now.
    info->total_time = state == MIGRATION_STATUS_COMPLETED ? s->total_time_ms : realtime_ms() - s->start_ms;
    if (state == MIGRATION_STATUS_COMPLETED) {
        info->has_downtime = true;
        info->downtime = s->downtime_ms;
    } else {
        // Before the end the real downtime isn't known, so the configured limit stands in as the
        // expected value.
        info->has_expected_downtime = true;
        info->expected_downtime = (int64_t)migrate_downtime_limit();
        info->has_remaining = true;
        info->remaining = ram_bytes_remaining();
    }
    if (cpu_throttle_active()) {
        info->has_cpu_throttle_percentage = true;
        info->cpu_throttle_percentage = cpu_throttle_get_percentage();
    }
    MigrationRAMStats *ram = g_new0(MigrationRAMStats, 1);
    ram->transferred = (int64_t)migration_transferred_bytes();
    ram->remaining = state == MIGRATION_STATUS_COMPLETED ? 0 : (int64_t)ram_bytes_remaining();
    ram->total = (int64_t)ram_bytes_total();
    ram->duplicate = (int64_t)mig_stats.zero_pages;
    ram->normal = (int64_t)mig_stats.normal_pages;
    ram->normal_bytes = (int64_t)mig_stats.normal_pages * 4096;
    ram->dirty_sync_count = (int64_t)mig_stats.dirty_sync_count;
    ram->dirty_pages_rate = state == MIGRATION_STATUS_COMPLETED ? 0 : (int64_t)mig_stats.dirty_pages_rate;
    ram->page_size = 4096;
    ram->multifd_bytes = mig_stats.multifd_bytes;
    ram->precopy_bytes = mig_stats.precopy_bytes;
    ram->postcopy_requests = (int64_t)mig_stats.postcopy_requests;
    ram->downtime_bytes = mig_stats.downtime_bytes;
    ram->dirty_sync_missed_zero_copy = mig_stats.dirty_sync_missed_zero_copy;
    int64_t elapsed = info->total_time - s->setup_time_ms;
    // Bytes times 8, divided by milliseconds and by 1000, gives megabits per second: 125000000
    // bytes in 1000 ms make 1000. The set-up time is left out, and an elapsed time of 0 or less
    // yields 0 instead of a division by zero.
    ram->mbps = elapsed > 0 ? (double)migration_transferred_bytes() * 8.0 / elapsed / 1000 : 0;
    info->ram = ram;
    if (migrate_xbzrle()) {
        XBZRLECacheStats *x = g_new0(XBZRLECacheStats, 1);
        *x = xbzrle_counters;
        x->cache_size = migrate_xbzrle_cache_size();
        info->xbzrle_cache = x;
    }
    return info;
}
