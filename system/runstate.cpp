// Run states, requests to the main loop, change-state handlers and the
// main loop.
#include "system/runstate.h"

#include <assert.h>
#include <glib.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <stdio.h>
#include <stdlib.h>

#include "hw/core/reset.h"
#include "replay/replay.h"
#include "system/cpus.h"
#include "util/bql.h"
#include "util/cpus-clock.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/option.h"
#include "util/thread.h"
#include "yapi/visitor.h"
#include "yapi/yapi-events-run-state.h"

// Record/replay (replay/) is linked by the engine: it logs shutdown
// requests and closes its log at clean-up.
void replay_shutdown_request(int cause) __attribute__((weak));
// With no definition linked in, a weak function has a null address, so yavo_cleanup tests the name
// before it calls. The same holds for the other weak declarations here; dropping a test would turn
// the call into a jump to null.
void replay_finish(void) __attribute__((weak));

// Filled in by other layers. A hook may stay null: flush_all then reports 0, and the main loop
// skips the machine's part of a wake-up.
RunStateLayerHooks runstate_layer_hooks;
// While the state is INMIGRATE, ymp_stop and ymp_cont change only this flag instead of stopping or
// starting the machine.
bool autostart = true;

// Read when a reset is requested, not when the main loop takes it, so a change made in between
// does not affect a request already queued.
RebootAction reboot_action = REBOOT_ACTION_RESET;
// Read when the main loop takes the shutdown request, so ymp_quit can set it to POWEROFF just
// before its request and be sure that the loop ends.
ShutdownAction shutdown_action = SHUTDOWN_ACTION_POWEROFF;
PanicAction panic_action = PANIC_ACTION_SHUTDOWN;
WatchdogAction watchdog_action = WATCHDOG_ACTION_RESET;

// ---- run state ----

namespace {

struct Transition {
    RunState from;
    RunState to;
};

// Every permitted change of state, one pair per entry, closed by the RUN_STATE__MAX pair that ends
// the loop in runstate_init. A pair left out makes runstate_set abort the process, so a new path
// between states needs its entry here first. Staying in the same state needs no entry, because
// runstate_set returns before the lookup.
constexpr Transition runstate_transitions_def[] = {
    {RUN_STATE_DEBUG, RUN_STATE_RUNNING},
    {RUN_STATE_DEBUG, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_DEBUG, RUN_STATE_PRELAUNCH},
    {RUN_STATE_DEBUG, RUN_STATE_SUSPENDED},

    {RUN_STATE_INMIGRATE, RUN_STATE_INTERNAL_ERROR},
    {RUN_STATE_INMIGRATE, RUN_STATE_IO_ERROR},
    {RUN_STATE_INMIGRATE, RUN_STATE_PAUSED},
    {RUN_STATE_INMIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_INMIGRATE, RUN_STATE_SHUTDOWN},
    {RUN_STATE_INMIGRATE, RUN_STATE_SUSPENDED},
    {RUN_STATE_INMIGRATE, RUN_STATE_WATCHDOG},
    {RUN_STATE_INMIGRATE, RUN_STATE_GUEST_PANICKED},
    {RUN_STATE_INMIGRATE, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_INMIGRATE, RUN_STATE_PRELAUNCH},
    {RUN_STATE_INMIGRATE, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_INMIGRATE, RUN_STATE_COLO},

    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_PAUSED},
    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_PRELAUNCH},

    {RUN_STATE_IO_ERROR, RUN_STATE_RUNNING},
    {RUN_STATE_IO_ERROR, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_IO_ERROR, RUN_STATE_PRELAUNCH},

    {RUN_STATE_PAUSED, RUN_STATE_RUNNING},
    {RUN_STATE_PAUSED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_PAUSED, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_PAUSED, RUN_STATE_PRELAUNCH},
    {RUN_STATE_PAUSED, RUN_STATE_COLO},
    {RUN_STATE_PAUSED, RUN_STATE_SUSPENDED},

    {RUN_STATE_POSTMIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_POSTMIGRATE, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_POSTMIGRATE, RUN_STATE_PRELAUNCH},

    {RUN_STATE_PRELAUNCH, RUN_STATE_RUNNING},
    {RUN_STATE_PRELAUNCH, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_PRELAUNCH, RUN_STATE_INMIGRATE},
    {RUN_STATE_PRELAUNCH, RUN_STATE_SUSPENDED},

    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_PAUSED},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_COLO},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_INTERNAL_ERROR},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_IO_ERROR},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_SHUTDOWN},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_SUSPENDED},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_WATCHDOG},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_GUEST_PANICKED},

    {RUN_STATE_RESTORE_VM, RUN_STATE_RUNNING},
    {RUN_STATE_RESTORE_VM, RUN_STATE_PRELAUNCH},
    {RUN_STATE_RESTORE_VM, RUN_STATE_SUSPENDED},

    {RUN_STATE_COLO, RUN_STATE_RUNNING},
    {RUN_STATE_COLO, RUN_STATE_PRELAUNCH},
    {RUN_STATE_COLO, RUN_STATE_SHUTDOWN},

    {RUN_STATE_RUNNING, RUN_STATE_DEBUG},
    {RUN_STATE_RUNNING, RUN_STATE_INTERNAL_ERROR},
    {RUN_STATE_RUNNING, RUN_STATE_IO_ERROR},
    {RUN_STATE_RUNNING, RUN_STATE_PAUSED},
    {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_RUNNING, RUN_STATE_RESTORE_VM},
    {RUN_STATE_RUNNING, RUN_STATE_SAVE_VM},
    {RUN_STATE_RUNNING, RUN_STATE_SHUTDOWN},
    {RUN_STATE_RUNNING, RUN_STATE_WATCHDOG},
    {RUN_STATE_RUNNING, RUN_STATE_GUEST_PANICKED},
    {RUN_STATE_RUNNING, RUN_STATE_COLO},
    {RUN_STATE_RUNNING, RUN_STATE_SUSPENDED},

    {RUN_STATE_SAVE_VM, RUN_STATE_RUNNING},
    {RUN_STATE_SAVE_VM, RUN_STATE_SUSPENDED},

    {RUN_STATE_SHUTDOWN, RUN_STATE_PAUSED},
    {RUN_STATE_SHUTDOWN, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_SHUTDOWN, RUN_STATE_PRELAUNCH},
    {RUN_STATE_SHUTDOWN, RUN_STATE_COLO},

    {RUN_STATE_SUSPENDED, RUN_STATE_RUNNING},
    {RUN_STATE_SUSPENDED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_SUSPENDED, RUN_STATE_PRELAUNCH},
    {RUN_STATE_SUSPENDED, RUN_STATE_COLO},
    {RUN_STATE_SUSPENDED, RUN_STATE_PAUSED},
    {RUN_STATE_SUSPENDED, RUN_STATE_SAVE_VM},
    {RUN_STATE_SUSPENDED, RUN_STATE_RESTORE_VM},
    {RUN_STATE_SUSPENDED, RUN_STATE_SHUTDOWN},

    {RUN_STATE_WATCHDOG, RUN_STATE_RUNNING},
    {RUN_STATE_WATCHDOG, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_WATCHDOG, RUN_STATE_PRELAUNCH},
    {RUN_STATE_WATCHDOG, RUN_STATE_COLO},

    {RUN_STATE_GUEST_PANICKED, RUN_STATE_RUNNING},
    {RUN_STATE_GUEST_PANICKED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_GUEST_PANICKED, RUN_STATE_PRELAUNCH},

    {RUN_STATE__MAX, RUN_STATE__MAX},
};

// Indexed [from][to], so a check is one lookup rather than a walk of the table. Both indexes must
// be below RUN_STATE__MAX.
bool runstate_valid_transitions[RUN_STATE__MAX][RUN_STATE__MAX];
// Lets a program that never calls yavo_init_subsystems still get a filled matrix: the first check
// or change of state expands it.
bool transitions_expanded;
RunState current_run_state = RUN_STATE_PRELAUNCH;

// Rebuilds the matrix from nothing. A second call therefore also removes what
// runstate_replay_enable added, so that function has to run after the last call of this one.
void runstate_init(void)
{
    for (auto &row : runstate_valid_transitions) {
        for (bool &cell : row) {
            cell = false;
        }
    }
    for (const Transition *p = runstate_transitions_def; p->from != RUN_STATE__MAX; p++) {
        runstate_valid_transitions[p->from][p->to] = true;
    }
    transitions_expanded = true;
}

void ensure_transitions(void)
{
    if (!transitions_expanded) {
        runstate_init();
    }
}

}  // namespace

// Values outside the enumeration give a fixed text instead of an index past the lookup array,
// which keeps the function usable in error messages.
const char *runstate_name(RunState state)
{
    if (state < 0 || state >= RUN_STATE__MAX) {
        return "(none)";
    }
    return RunState_lookup.array[state];
}

bool runstate_check(RunState state)
{
    return current_run_state == state;
}

RunState runstate_get(void)
{
    return current_run_state;
}

bool runstate_is_running(void)
{
    return runstate_check(RUN_STATE_RUNNING);
}

// The two states that ymp_cont refuses to leave. The way out is a reset: the main loop then moves
// the machine to PRELAUNCH, from which it can be started.
bool runstate_needs_reset(void)
{
    return runstate_check(RUN_STATE_INTERNAL_ERROR) || runstate_check(RUN_STATE_SHUTDOWN);
}

// Answers without changing anything. The range assert comes before the lookup because
// RUN_STATE__MAX itself would already lie outside the matrix.
bool runstate_valid_transition(RunState from, RunState to)
{
    ensure_transitions();
    assert(from >= 0 && from < RUN_STATE__MAX && to >= 0 && to < RUN_STATE__MAX);
    return runstate_valid_transitions[from][to];
}

// Changes the state only: no handler runs, no vCPU stops and no event is sent, which is left to
// callers such as do_vm_stop and vm_prepare_start. Setting the present state again does nothing. A
// pair missing from the matrix ends the process, for example SAVE_VM to PAUSED, so callers that
// cannot be sure must check first.
void runstate_set(RunState new_state)
{
    assert(new_state >= 0 && new_state < RUN_STATE__MAX);
    ensure_transitions();
    if (current_run_state == new_state) {
        return;
    }
    if (!runstate_valid_transitions[current_run_state][new_state]) {
        error_report("invalid runstate transition: '%s' -> '%s'", runstate_name(current_run_state),
                     runstate_name(new_state));
        abort();
    }
    current_run_state = new_state;
}

void runstate_replay_enable(void)
{
    // Record/replay play mode lets a shut-down guest run again.
    ensure_transitions();
    // The matrix has to be expanded before this write. Otherwise the first later check would run
    // runstate_init and clear the entry again.
    runstate_valid_transitions[RUN_STATE_SHUTDOWN][RUN_STATE_RUNNING] = true;
}

// ---- change-state handlers ----

struct VMChangeStateEntry {
    VMChangeStateHandler *cb;
    // Called for all entries in a full pass of its own before any cb or cb_ret runs, so a handler
    // can get ready before others act on the change.
    VMChangeStateHandler *prepare_cb;
    // Used only when cb is null. Its result counts when the machine stops and is dropped when it
    // starts.
    VMChangeStateHandlerWithRet *cb_ret;
    void *opaque;
    // Low values run first on a start and last on a stop.
    int priority;
    VMChangeStateEntry *prev;
    VMChangeStateEntry *next;
};

namespace {
// Both ends are null when the list is empty. The tail is kept because a stop walks the list
// backwards.
VMChangeStateEntry *vm_change_state_head;
VMChangeStateEntry *vm_change_state_tail;
}  // namespace

// Links a new entry into the sorted list and returns it as the handle for
// yavo_del_vm_change_state_handler, which frees it. The opaque pointer is stored as given, so what
// it points to must live as long as the entry.
VMChangeStateEntry *yavo_add_vm_change_state_handler_prio_full(
    VMChangeStateHandler *cb, VMChangeStateHandler *prepare_cb,
    VMChangeStateHandlerWithRet *cb_ret, void *opaque, int priority)
{
    auto *e = static_cast<VMChangeStateEntry *>(g_malloc0(sizeof(VMChangeStateEntry)));
    e->cb = cb;
    e->prepare_cb = prepare_cb;
    e->cb_ret = cb_ret;
    e->opaque = opaque;
    e->priority = priority;

    // Ascending priority; equal priorities keep registration order.
    VMChangeStateEntry *other = vm_change_state_head;
    // Stops at the first entry with a strictly higher priority. With 0, 0, 10 in the list, a new 0
    // goes in front of the 10, after both older zeros; a new 20 finds no such entry and is
    // appended at the tail.
    while (other && other->priority <= priority) {
        other = other->next;
    }
    if (other) {
        e->next = other;
        e->prev = other->prev;
        if (other->prev) {
            other->prev->next = e;
        } else {
            vm_change_state_head = e;
        }
        other->prev = e;
    } else {
        e->prev = vm_change_state_tail;
        if (vm_change_state_tail) {
            vm_change_state_tail->next = e;
        } else {
            vm_change_state_head = e;
        }
        vm_change_state_tail = e;
    }
    return e;
}

// Puts device handlers into the same list as all others, so a single priority order holds across
// both. runstate_install_device_hooks hands this function to the device layer.
VMChangeStateEntry *runstate_add_handler_int_state(void (*cb)(void *, bool, int),
                                                   void (*prepare_cb)(void *, bool, int),
                                                   int (*cb_ret)(void *, bool, int),
                                                   void *opaque, int priority)
{
    // The run state travels as its enumeration value either way.
    return yavo_add_vm_change_state_handler_prio_full(
        reinterpret_cast<VMChangeStateHandler *>(cb),
        reinterpret_cast<VMChangeStateHandler *>(prepare_cb),
        reinterpret_cast<VMChangeStateHandlerWithRet *>(cb_ret), opaque, priority);
}

VMChangeStateEntry *yavo_add_vm_change_state_handler_prio(VMChangeStateHandler *cb,
                                                          void *opaque, int priority)
{
    return yavo_add_vm_change_state_handler_prio_full(cb, nullptr, nullptr, opaque, priority);
}

// Priority 0 places the handler after those with negative priorities and after earlier ones with
// 0.
VMChangeStateEntry *yavo_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque)
{
    return yavo_add_vm_change_state_handler_prio(cb, opaque, 0);
}

// Looks the entry up by address before reading it, so a null handle or one that is not in the list
// is ignored. After a match the entry is freed and the caller must drop its handle.
void yavo_del_vm_change_state_handler(VMChangeStateEntry *e)
{
    if (!e) {
        return;
    }
    for (VMChangeStateEntry *p = vm_change_state_head; p; p = p->next) {
        if (p != e) {
            continue;
        }
        if (e->prev) {
            e->prev->next = e->next;
        } else {
            vm_change_state_head = e->next;
        }
        if (e->next) {
            e->next->prev = e->prev;
        } else {
            vm_change_state_tail = e->prev;
        }
        g_free(e);
        return;
    }
}

int vm_change_state_handler_count(void)
{
    int n = 0;
    for (VMChangeStateEntry *p = vm_change_state_head; p; p = p->next) {
        n++;
    }
    return n;
}

// Tells the handlers of a change, in two passes: all prepare callbacks, then all main ones. A
// start goes from head to tail and a stop from tail to head, so what came up last goes down first.
// The caller sets the run state before calling. A start returns 0; a stop returns the combined
// results of the cb_ret handlers.
int vm_state_notify(bool running, RunState state)
{
    VMChangeStateEntry *e, *next;
    int ret = 0;

    if (running) {
        for (e = vm_change_state_head; e; e = next) {
            // Fetched before the callback runs, because a callback may remove its own entry and so
            // free e.
            next = e->next;
            if (e->prepare_cb) {
                e->prepare_cb(e->opaque, running, state);
            }
        }
        for (e = vm_change_state_head; e; e = next) {
            next = e->next;
            if (e->cb) {
                e->cb(e->opaque, running, state);
            } else if (e->cb_ret) {
                e->cb_ret(e->opaque, running, state);
            }
        }
        return 0;
    }

    for (e = vm_change_state_tail; e; e = next) {
        next = e->prev;
        if (e->prepare_cb) {
            e->prepare_cb(e->opaque, running, state);
        }
    }
    for (e = vm_change_state_tail; e; e = next) {
        next = e->prev;
        if (e->cb) {
            e->cb(e->opaque, running, state);
        } else if (e->cb_ret) {
            // Errors are merged bit by bit, so the sum only tells that something failed, not what:
            // -5 | -28 gives -1. Callers should test for non-zero and not read it as an error
            // code.
            ret |= e->cb_ret(e->opaque, running, state);
        }
    }
    return ret;
}

// ---- stopping and starting ----

namespace {

// Whether the machine was suspended when it was stopped. The next start then brings it back to
// SUSPENDED rather than RUNNING.
bool vm_was_suspended;

int flush_all(void)
{
    return runstate_layer_hooks.block_flush_all ? runstate_layer_hooks.block_flush_all() : 0;
}

// Does the actual stop, for vm_stop and vm_shutdown. Only a running or suspended machine goes
// through the steps; from any other state the state stays as it is, with no handler call and no
// event. The flush is done in both cases, and its result is merged with that of the handlers.
int do_vm_stop(RunState state, bool send_stop)
{
    int ret = 0;
    RunState oldstate = runstate_get();

    if (oldstate == RUN_STATE_RUNNING || oldstate == RUN_STATE_SUSPENDED) {
        vm_was_suspended = oldstate == RUN_STATE_SUSPENDED;
        // Set before the handlers run, so that code they call which asks for the state already
        // sees the stopped one.
        runstate_set(state);
        cpu_disable_ticks();
        // A suspended machine had its vCPUs paused by the main loop when it took the suspend
        // request.
        if (oldstate == RUN_STATE_RUNNING) {
            pause_all_vcpus();
        }
        // Comes after the vCPUs are paused, so handlers do not work on devices that a running
        // guest is still driving.
        ret = vm_state_notify(false, state);
        if (send_stop) {
            yapi_event_send_stop();
        }
    }
    return ret | flush_all();
}

}  // namespace

// Lets other code decide which state the next vm_start leads to. yavo_system_reset uses it to
// forget an earlier suspend.
void vm_set_suspended(bool suspended)
{
    vm_was_suspended = suspended;
}

bool vm_get_suspended(void)
{
    return vm_was_suspended;
}

// Stops the machine at once, or from a vCPU thread only queues the stop for the main loop. In the
// queued case the 0 returned says nothing about whether handlers or the flush will succeed.
int vm_stop(RunState state)
{
    if (yavo_in_vcpu_thread()) {
        yavo_system_vmstop_request_prepare();
        yavo_system_vmstop_request(state);
        // The main loop stops the VM: that waits for every vCPU, this one too.
        cpu_stop_current();
        return 0;
    }
    return do_vm_stop(state, true);
}

// Stops for good, without the STOP event. A machine that is already paused keeps its state and is
// only flushed.
int vm_shutdown(void)
{
    return do_vm_stop(RUN_STATE_SHUTDOWN, false);
}

// Unlike vm_stop, also moves a machine that is already stopped to the given state. That change
// must be a permitted transition, or runstate_set aborts.
int vm_stop_force_state(RunState state)
{
    if (runstate_is_running() || runstate_check(RUN_STATE_SUSPENDED)) {
        return vm_stop(state);
    }
    runstate_set(state);
    return flush_all();
}

// Does everything for a start except letting the vCPUs run. Returns 0 when the caller should
// resume them, 1 when the machine came back suspended and they must stay paused, and -1 when it
// was already running.
int vm_prepare_start(bool step_pending)
{
    RunState requested;

    // Reading the queued stop also removes it, so a start cancels a stop that the main loop has
    // not taken yet.
    yavo_vmstop_requested(&requested);
    if (runstate_is_running() && requested == RUN_STATE__MAX) {
        return -1;
    }
    // A stop asked for while running is seen by clients as STOP then RESUME.
    if (runstate_is_running()) {
        yapi_event_send_stop();
        yapi_event_send_resume();
        return -1;
    }

    cpus_pre_resume(step_pending);
    yapi_event_send_resume();
    cpu_enable_ticks();
    // A machine stopped while suspended returns to SUSPENDED, and the function gives 1; any other
    // start leads to RUNNING and gives 0.
    RunState state = vm_was_suspended ? RUN_STATE_SUSPENDED : RUN_STATE_RUNNING;
    runstate_set(state);
    // The handlers run while the vCPUs are still paused, so devices are ready before the guest can
    // touch them.
    vm_state_notify(true, state);
    vm_was_suspended = false;
    return state == RUN_STATE_SUSPENDED ? 1 : 0;
}

void vm_start(void)
{
    // Only 0 lets the vCPUs go; both -1 and 1 count as true here and leave them as they are.
    if (!vm_prepare_start(false)) {
        resume_all_vcpus();
    }
}

// For both live states the argument only selects a start; which of the two is reached depends on
// the suspended flag that vm_prepare_start reads. Other states are just set, and must be permitted
// from the present one.
void vm_resume(RunState state)
{
    if (state == RUN_STATE_RUNNING || state == RUN_STATE_SUSPENDED) {
        vm_start();
    } else {
        runstate_set(state);
    }
}

// ---- requests ----

namespace {

// Requests come from vCPU threads and signal handlers as well as the main thread, hence the
// atomics. Each holds one pending request, not a queue: a second shutdown before the loop looks
// replaces the cause of the first. The NONE values mean that nothing is pending.
std::atomic<int> shutdown_requested{SHUTDOWN_CAUSE_NONE};
std::atomic<int> reset_requested{SHUTDOWN_CAUSE_NONE};
std::atomic<bool> powerdown_requested;
std::atomic<bool> debug_requested;
std::atomic<bool> suspend_requested;
std::atomic<int> wakeup_reason{WAKEUP_REASON_NONE};
std::atomic<int> shutdown_exit_code;
// One bit per wake-up reason, all allowed at first except the bit of WAKEUP_REASON_NONE.
std::atomic<uint32_t> wakeup_reason_mask{~(1u << WAKEUP_REASON_NONE)};
bool wakeup_suspend_enabled;

YavoMutex vmstop_lock;
bool vmstop_lock_ready;
// Guarded by vmstop_lock. RUN_STATE__MAX means that no stop is queued.
RunState vmstop_requested = RUN_STATE__MAX;

NotifierList exit_notifiers;
NotifierList powerdown_notifiers;
NotifierList suspend_notifiers;
NotifierList wakeup_notifiers;

void ensure_vmstop_lock(void)
{
    // Made ready at start-up, before any other thread exists.
    if (!vmstop_lock_ready) {
        yavo_mutex_init(&vmstop_lock);
        vmstop_lock_ready = true;
    }
}

}  // namespace

// Only looks; the request stays pending for the main loop.
ShutdownCause yavo_shutdown_requested_get(void)
{
    return static_cast<ShutdownCause>(shutdown_requested.load());
}

ShutdownCause yavo_reset_requested_get(void)
{
    return static_cast<ShutdownCause>(reset_requested.load());
}

// The cause is stored before the loop is woken. The other way round, the loop could wake, find
// nothing and go back to waiting.
void yavo_system_shutdown_request(ShutdownCause reason)
{
    if (replay_shutdown_request) {
        replay_shutdown_request(reason);
    }
    shutdown_requested.store(reason);
    yavo_notify_event();
}

// The code is stored first, since the main loop may act on the request as soon as it is visible.
void yavo_system_shutdown_request_with_code(ShutdownCause reason, int exit_code)
{
    shutdown_exit_code.store(exit_code);
    yavo_system_shutdown_request(reason);
}

// Queues a reset, or a shutdown in its place. The latter happens when the reboot action asks for
// it or the vCPUs cannot be reset. A subsystem reset is exempt from the reboot action, but not
// from the vCPU check.
void yavo_system_reset_request(ShutdownCause reason)
{
    if (reboot_action == REBOOT_ACTION_SHUTDOWN && reason != SHUTDOWN_CAUSE_SUBSYSTEM_RESET) {
        shutdown_requested.store(reason);
    } else if (!cpus_are_resettable()) {
        error_report("cpus are not resettable, terminating");
        shutdown_requested.store(reason);
    } else {
        reset_requested.store(reason);
    }
    cpu_stop_current();
    yavo_notify_event();
}

// Queues the suspend; the state changes later, in the main loop, which may still drop the request
// if the machine has stopped by then.
void yavo_system_suspend_request(void)
{
    if (runstate_check(RUN_STATE_SUSPENDED)) {
        return;
    }
    suspend_requested.store(true);
    cpu_stop_current();
    yavo_notify_event();
}

// Wakes a suspended machine. A wrong state is reported through errp, but a reason switched off in
// the mask is ignored without an error, so an unset errp does not prove a wake-up.
void yavo_system_wakeup_request(WakeupReason reason, Error **errp)
{
    if (!runstate_check(RUN_STATE_SUSPENDED)) {
        error_setg(errp, "Unable to wake up: guest is not in suspended state");
        return;
    }
    if (!(wakeup_reason_mask.load() & (1u << reason))) {
        return;
    }
    // The state is RUNNING from here on, while the vCPUs wait for the main loop to run the wake-up
    // notifiers and resume them.
    runstate_set(RUN_STATE_RUNNING);
    wakeup_reason.store(reason);
    yavo_notify_event();
}

// Changes one bit with an atomic operation, so switching two reasons from different threads at
// once loses neither change.
void yavo_system_wakeup_enable(WakeupReason reason, bool enabled)
{
    if (enabled) {
        wakeup_reason_mask.fetch_or(1u << reason);
    } else {
        wakeup_reason_mask.fetch_and(~(1u << reason));
    }
}

void yavo_register_wakeup_support(void)
{
    wakeup_suspend_enabled = true;
}

bool yavo_wakeup_suspend_enabled(void)
{
    return wakeup_suspend_enabled;
}

void yavo_system_powerdown_request(void)
{
    powerdown_requested.store(true);
    yavo_notify_event();
}

void yavo_system_debug_request(void)
{
    debug_requested.store(true);
    yavo_notify_event();
}

// First half of a pair: it returns with vmstop_lock held, and yavo_system_vmstop_request releases
// it. Each call must be followed by that one on the same thread, or the next reader of the queued
// stop blocks.
void yavo_system_vmstop_request_prepare(void)
{
    ensure_vmstop_lock();
    yavo_mutex_lock(&vmstop_lock);
}

// Must be called with the lock taken by yavo_system_vmstop_request_prepare. A later request
// overwrites one not yet taken.
void yavo_system_vmstop_request(RunState state)
{
    vmstop_requested = state;
    yavo_mutex_unlock(&vmstop_lock);
    yavo_notify_event();
}

// Takes the queued stop and clears it under the lock, so one request is delivered once. *state is
// written in either case and holds RUN_STATE__MAX when the result is false.
bool yavo_vmstop_requested(RunState *state)
{
    ensure_vmstop_lock();
    yavo_mutex_lock(&vmstop_lock);
    *state = vmstop_requested;
    vmstop_requested = RUN_STATE__MAX;
    yavo_mutex_unlock(&vmstop_lock);
    return *state < RUN_STATE__MAX;
}

void yavo_register_suspend_notifier(Notifier *notifier)
{
    notifier_list_add(&suspend_notifiers, notifier);
}

void yavo_register_wakeup_notifier(Notifier *notifier)
{
    notifier_list_add(&wakeup_notifiers, notifier);
}

void yavo_register_powerdown_notifier(Notifier *notifier)
{
    notifier_list_add(&powerdown_notifiers, notifier);
}

void yavo_add_exit_notifier(Notifier *notify)
{
    notifier_list_add(&exit_notifiers, notify);
}

void yavo_remove_exit_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

// Registered with atexit, so it can run with or without the big lock held, depending on where the
// process exits. It takes the lock only if needed and releases only what it took.
void yavo_run_exit_notifiers(void)
{
    bool locked = bql_locked();
    if (!locked) {
        bql_lock();
    }
    notifier_list_notify(&exit_notifiers, nullptr);
    if (!locked) {
        bql_unlock();
    }
}

// ---- guest panics ----

void yavo_system_guest_panicked(GuestPanicInformation *info)
{
    yavo_log_mask(LOG_GUEST_ERROR, "Guest crashed");
    cpu_mark_current_crashed();

    // Both the panic and the shutdown action count. With panic SHUTDOWN and shutdown PAUSE the
    // machine is paused and kept; with EXIT_FAILURE it powers off whatever the shutdown action
    // says at this point.
    if (panic_action == PANIC_ACTION_PAUSE ||
        (panic_action == PANIC_ACTION_SHUTDOWN && shutdown_action == SHUTDOWN_ACTION_PAUSE)) {
        yapi_event_send_guest_panicked(GUEST_PANIC_ACTION_PAUSE, info);
        vm_stop(RUN_STATE_GUEST_PANICKED);
    } else if (panic_action == PANIC_ACTION_SHUTDOWN || panic_action == PANIC_ACTION_EXIT_FAILURE) {
        yapi_event_send_guest_panicked(GUEST_PANIC_ACTION_POWEROFF, info);
        // On a vCPU thread this only queues the stop. The main loop looks at shutdown requests
        // before queued stops, so it may end without ever entering GUEST_PANICKED.
        vm_stop(RUN_STATE_GUEST_PANICKED);
        yavo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_PANIC);
    } else {
        yapi_event_send_guest_panicked(GUEST_PANIC_ACTION_RUN, info);
    }

    // The report belongs to this function from the call on. It is freed last, after the event and
    // the log have used it, and the caller must not touch it again.
    if (info) {
        switch (info->type) {
        case GUEST_PANIC_INFORMATION_TYPE_HYPER_V: {
            const GuestPanicInformationHyperV &h = info->u.hyper_v;
            yavo_log_mask(LOG_GUEST_ERROR,
                          "\nHV crash parameters: (%#llx %#llx %#llx %#llx %#llx)\n",
                          (unsigned long long)h.arg1, (unsigned long long)h.arg2,
                          (unsigned long long)h.arg3, (unsigned long long)h.arg4,
                          (unsigned long long)h.arg5);
            break;
        }
        case GUEST_PANIC_INFORMATION_TYPE_S390: {
            const GuestPanicInformationS390 &s = info->u.s390;
            yavo_log_mask(LOG_GUEST_ERROR, " on cpu %d: %s\nPSW: 0x%016llx 0x%016llx\n",
                          (int)s.core, S390CrashReason_lookup.array[s.reason],
                          (unsigned long long)s.psw_mask, (unsigned long long)s.psw_addr);
            break;
        }
        default:
            // TDX and SEV reports come with their accelerators.
            break;
        }
        yapi_free_GuestPanicInformation(info);
    }
}

// Only reports: the guest goes on running, as its own crash kernel is about to take over. Like
// yavo_system_guest_panicked, it frees the info it is given.
void yavo_system_guest_crashloaded(GuestPanicInformation *info)
{
    yavo_log_mask(LOG_GUEST_ERROR, "Guest crash loaded");
    yapi_event_send_guest_crashloaded(GUEST_PANIC_ACTION_RUN, info);
    if (info) {
        yapi_free_GuestPanicInformation(info);
    }
}

void yavo_system_guest_pvshutdown(void)
{
    yapi_event_send_guest_pvshutdown();
    yavo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
}

// ---- reset and the main loop ----

void yavo_system_reset(ShutdownCause reason)
{
    // Brings the vCPU state up to date before device reset code changes it; the matching call
    // after the reset hands the new state back.
    cpu_synchronize_all_states();

    if (reason == SHUTDOWN_CAUSE_SNAPSHOT_LOAD) {
        yavo_devices_reset(RESET_TYPE_SNAPSHOT_LOAD);
    } else {
        yavo_devices_reset(RESET_TYPE_COLD);
        if (reason != SHUTDOWN_CAUSE_NONE && reason != SHUTDOWN_CAUSE_SUBSYSTEM_RESET) {
            // The first argument says whether the guest caused the reset. It relies on the order
            // of the enumeration: causes after SHUTDOWN_CAUSE_HOST_UI count as the guest's. The
            // same test is used for the shutdown event.
            yapi_event_send_reset(reason > SHUTDOWN_CAUSE_HOST_UI, reason);
        }
    }
    if (cpus_are_resettable()) {
        cpu_synchronize_all_post_reset();
    }
    // A reset machine is no longer asleep, so the next start must lead to RUNNING.
    vm_set_suspended(false);
}

// Takes the pending requests in a fixed order: debug stop, suspend, shutdown, reset, wake-up,
// power-down, queued stop. Returns true only for a shutdown that ends the process, and only then
// writes *status. Requests later in the order are then left untaken.
bool main_loop_should_exit(int *status)
{
    RunState r;
    ShutdownCause request;

    // exchange reads and clears in one step, so a request arriving meanwhile is kept for the next
    // round rather than lost.
    if (debug_requested.exchange(false)) {
        vm_stop(RUN_STATE_DEBUG);
    }
    // Under record/replay a reset or suspend request is taken at the point
    // of the log that recorded it; in play it stays queued until then.
    if (suspend_requested.load() && replay_checkpoint(CHECKPOINT_SUSPEND_REQUESTED)) {
        suspend_requested.store(false);
        // A request that crossed the machine's stop (one vCPU's sleep
        // while another powered off under -no-shutdown, say) finds it in a
        // state that cannot be suspended: it is dropped.
        ensure_transitions();
        // Checked here because runstate_set would abort on a forbidden pair, such as SHUTDOWN to
        // SUSPENDED.
        if (runstate_valid_transitions[current_run_state][RUN_STATE_SUSPENDED]) {
            pause_all_vcpus();
            notifier_list_notify(&suspend_notifiers, nullptr);
            runstate_set(RUN_STATE_SUSPENDED);
            yapi_event_send_suspend();
        }
    }
    request = static_cast<ShutdownCause>(shutdown_requested.exchange(SHUTDOWN_CAUSE_NONE));
    if (request != SHUTDOWN_CAUSE_NONE) {
        yapi_event_send_shutdown(request > SHUTDOWN_CAUSE_HOST_UI, request);
        // With the PAUSE action the process stays alive in SHUTDOWN and the rest of the round goes
        // on, so a reset can bring the guest back.
        if (shutdown_action == SHUTDOWN_ACTION_PAUSE) {
            vm_stop(RUN_STATE_SHUTDOWN);
        } else {
            // A code given with the request wins. Only when it is 0 does a guest panic under
            // EXIT_FAILURE turn it into 1, so a requested 3 stays 3.
            int code = shutdown_exit_code.load();
            if (code == 0 && request == SHUTDOWN_CAUSE_GUEST_PANIC &&
                panic_action == PANIC_ACTION_EXIT_FAILURE) {
                code = 1;
            }
            *status = code;
            return true;
        }
    }
    // The checkpoint is asked only when a reset is pending, and the request is cleared only once
    // it agrees. Clearing earlier would lose a reset that replay has to hold back.
    if (reset_requested.load() != SHUTDOWN_CAUSE_NONE && replay_checkpoint(CHECKPOINT_RESET_REQUESTED)) {
        request = static_cast<ShutdownCause>(reset_requested.exchange(SHUTDOWN_CAUSE_NONE));
        // Devices and vCPU registers are reset with no vCPU running, so the guest cannot see a
        // half-reset machine.
        pause_all_vcpus();
        yavo_system_reset(request);
        resume_all_vcpus();
        // A stopped guest stays stopped after a reset, but can be started again.
        if (!runstate_check(RUN_STATE_RUNNING) && !runstate_check(RUN_STATE_INMIGRATE) &&
            !runstate_check(RUN_STATE_FINISH_MIGRATE)) {
            runstate_set(RUN_STATE_PRELAUNCH);
        }
    }
    int reason = wakeup_reason.exchange(WAKEUP_REASON_NONE);
    if (reason != WAKEUP_REASON_NONE) {
        pause_all_vcpus();
        // The machine's own wake-up comes before the notifiers. Those get a pointer to the local
        // reason, valid only during the call.
        if (runstate_layer_hooks.machine_wakeup) {
            runstate_layer_hooks.machine_wakeup();
        }
        notifier_list_notify(&wakeup_notifiers, &reason);
        resume_all_vcpus();
        yapi_event_send_wakeup();
    }
    if (powerdown_requested.exchange(false)) {
        yapi_event_send_powerdown();
        notifier_list_notify(&powerdown_notifiers, nullptr);
    }
    // Stops queued by vCPU threads are carried out here, on the main thread, where waiting for all
    // vCPUs cannot block on the caller itself.
    if (yavo_vmstop_requested(&r)) {
        vm_stop(r);
    }
    return false;
}

// Requests are checked before the first wait, so one made before the loop starts is handled at
// once. The result is the exit status.
int yavo_main_loop(void)
{
    int status = 0;
    while (!main_loop_should_exit(&status)) {
        main_loop_wait(false);
    }
    return status;
}

namespace {

// Ctrl+C, terminal hang-up and termination: an orderly shutdown through the
// main loop (a store and a wake-up, both safe in a signal handler).
void termsig_handler(int signal)
{
    // Not through yavo_system_shutdown_request: a signal handler must not
    // write the record/replay log nor take its lock. A recording still ends
    // with the host-signal shutdown, which closing the log writes.
    shutdown_requested.store(SHUTDOWN_CAUSE_HOST_SIGNAL);
    yavo_notify_event();
}

void os_setup_early_signal_handling(void)
{
    struct sigaction act = {};
    act.sa_handler = termsig_handler;
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGHUP, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    // A starter may have blocked them: from here on they are handled.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    // Unblocked only after the handlers are in place: a signal already pending is delivered at
    // this point and would otherwise end the process by default. Threads created later inherit
    // this mask.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

// Start-up for the main thread, to be called before other threads exist. It returns with the big
// lock held, and the caller goes on under it.
void yavo_init_subsystems(void)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    cpu_list_init();
    bql_lock();
    atexit(yavo_run_exit_notifiers);
    module_call_init(MODULE_INIT_YOM);
    module_call_init(MODULE_INIT_MIGRATION);
    // Clears and refills the matrix even if an earlier check has expanded it, so
    // runstate_replay_enable must come later.
    runstate_init();
    ensure_vmstop_lock();
    runstate_install_device_hooks();
    os_setup_early_signal_handling();
}

// The GDB stub's exit report. Weak: programs that never start the stub
// (most tests) do not link it, and have nothing to tell.
void gdb_exit(int code) __attribute__((weak));

// Block jobs still running at exit. Weak like the stub's report: programs
// without the block layer have no jobs.
void job_cancel_sync_all(void) __attribute__((weak));
// Block exports still open at exit, weak for the same reason.
void blk_exp_close_all(void) __attribute__((weak));

// Final tear-down, where the order matters: debugger, machine, replay log, jobs, exports. The
// status is only passed on to the debugger; the function does not exit the process.
void yavo_cleanup(int status)
{
    // A debugger attached to the stub learns the exit status first.
    if (gdb_exit) {
        gdb_exit(status);
    }
    // The guest is stopped before the log is closed, so it can no longer produce anything to
    // record, and before jobs are cancelled, so it issues no new requests.
    vm_shutdown();
    if (replay_finish) {
        replay_finish();
    }
    // No job may write into a node once the nodes are closed.
    if (job_cancel_sync_all) {
        job_cancel_sync_all();
    }
    // No client may reach a node once the nodes are closed.
    if (blk_exp_close_all) {
        blk_exp_close_all();
    }
}

// ---- run-state actions ----

void runstate_reset_for_test(void)
{
    // Assigned directly, since runstate_set would abort where PRELAUNCH cannot be reached, for
    // example from SAVE_VM.
    current_run_state = RUN_STATE_PRELAUNCH;
    runstate_init();
    // Each call unlinks and frees the head, so the loop ends with an empty list. Handles kept from
    // before are then invalid.
    while (vm_change_state_head) {
        yavo_del_vm_change_state_handler(vm_change_state_head);
    }
    shutdown_requested = SHUTDOWN_CAUSE_NONE;
    reset_requested = SHUTDOWN_CAUSE_NONE;
    powerdown_requested = false;
    debug_requested = false;
    suspend_requested = false;
    wakeup_reason = WAKEUP_REASON_NONE;
    shutdown_exit_code = 0;
    wakeup_reason_mask = ~(1u << WAKEUP_REASON_NONE);
    ensure_vmstop_lock();
    vmstop_requested = RUN_STATE__MAX;
    vm_was_suspended = false;
    autostart = true;
    reboot_action = REBOOT_ACTION_RESET;
    shutdown_action = SHUTDOWN_ACTION_POWEROFF;
    panic_action = PANIC_ACTION_SHUTDOWN;
    watchdog_action = WATCHDOG_ACTION_RESET;
}

// Changes only the actions whose flag is set; the value beside a false flag is ignored. It serves
// both ymp_set_action and the command-line options.
void runstate_set_actions(bool has_reboot, RebootAction reboot, bool has_shutdown,
                          ShutdownAction shutdown, bool has_panic, PanicAction panic,
                          bool has_watchdog, WatchdogAction watchdog)
{
    if (has_reboot) {
        reboot_action = reboot;
    }
    if (has_panic) {
        panic_action = panic;
    }
    if (has_watchdog) {
        watchdog_action = watchdog;
    }
    if (has_shutdown) {
        shutdown_action = shutdown;
    }
}

int process_runstate_actions(void *opaque, YavoOpts *opts, Error **errp)
{
    // The order of the entries matters: the call at the end picks them by index, 0 for reboot up
    // to 3 for watchdog.
    struct {
        const char *key;
        const EnumLookupTable *lookup;
        bool has;
        int value;
    } keys[] = {
        {"reboot", &RebootAction_lookup, false, 0},
        {"shutdown", &ShutdownAction_lookup, false, 0},
        {"panic", &PanicAction_lookup, false, 0},
        {"watchdog", &WatchdogAction_lookup, false, 0},
    };
    // All options are parsed before one is applied. With a valid reboot and a bad panic value the
    // function returns -1 and leaves every action as it was.
    for (auto &k : keys) {
        const char *text = yavo_opt_get(opts, k.key);
        if (!text) {
            continue;
        }
        // The fallback -1 lies outside the enumerations, so a negative result marks text that was
        // not recognised, and errp carries the message.
        k.value = yapi_enum_parse(k.lookup, text, -1, errp);
        if (k.value < 0) {
            return -1;
        }
        k.has = true;
    }
    // Options that were not given pass has as false with a value of 0, which runstate_set_actions
    // does not look at.
    runstate_set_actions(keys[0].has, (RebootAction)keys[0].value, keys[1].has,
                         (ShutdownAction)keys[1].value, keys[2].has, (PanicAction)keys[2].value,
                         keys[3].has, (WatchdogAction)keys[3].value);
    return 0;
}
