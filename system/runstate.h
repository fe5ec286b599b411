// Run states of the machine, the requests any thread may post to the main
// loop (shutdown, reset, suspend, wake-up, power-down, debug, stop), the
// change-state handlers, the run-state actions and the main loop itself.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "yapi/yapi-types-run-state.h"

typedef struct Error Error;
typedef struct Notifier Notifier;
typedef struct YavoOpts YavoOpts;

// Why a suspended guest wakes up (bit n of the wake-up mask enables reason n).
typedef enum WakeupReason {
    WAKEUP_REASON_NONE = 0,
    WAKEUP_REASON_RTC,
    WAKEUP_REASON_PMTIMER,
    WAKEUP_REASON_OTHER,
} WakeupReason;

// ---- run state ----
bool runstate_check(RunState state);
RunState runstate_get(void);
bool runstate_is_running(void);
bool runstate_needs_reset(void);
// An invalid transition reports itself and aborts the process.
void runstate_set(RunState new_state);
bool runstate_valid_transition(RunState from, RunState to);
void runstate_replay_enable(void);
const char *runstate_name(RunState state);

// ---- change-state handlers ----
typedef void VMChangeStateHandler(void *opaque, bool running, RunState state);
typedef int VMChangeStateHandlerWithRet(void *opaque, bool running, RunState state);
typedef struct VMChangeStateEntry VMChangeStateEntry;

VMChangeStateEntry *yavo_add_vm_change_state_handler_prio_full(
    VMChangeStateHandler *cb, VMChangeStateHandler *prepare_cb,
    VMChangeStateHandlerWithRet *cb_ret, void *opaque, int priority);
VMChangeStateEntry *yavo_add_vm_change_state_handler_prio(VMChangeStateHandler *cb,
                                                          void *opaque, int priority);
VMChangeStateEntry *yavo_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque);
void yavo_del_vm_change_state_handler(VMChangeStateEntry *e);
// How many change-state handlers are registered (a device that goes must
// leave none behind).
int vm_change_state_handler_count(void);
int vm_state_notify(bool running, RunState state);
// The same registration for callers that carry the state as an int (the
// device layer's depth-ordered handlers).
VMChangeStateEntry *runstate_add_handler_int_state(void (*cb)(void *, bool, int),
                                                   void (*prepare_cb)(void *, bool, int),
                                                   int (*cb_ret)(void *, bool, int),
                                                   void *opaque, int priority);
// Lets the device layer register handlers here (yavo_init_subsystems).
void runstate_install_device_hooks(void);

// ---- stopping and starting the VM ----
int vm_stop(RunState state);
int vm_shutdown(void);
int vm_stop_force_state(RunState state);
int vm_prepare_start(bool step_pending);
void vm_start(void);
void vm_resume(RunState state);
void vm_set_suspended(bool suspended);
bool vm_get_suspended(void);

// Start the VM once start-up (or an incoming migration) completes; -S clears it.
extern bool autostart;

// ---- requests ----
void yavo_system_shutdown_request(ShutdownCause reason);
void yavo_system_shutdown_request_with_code(ShutdownCause reason, int exit_code);
void yavo_system_reset_request(ShutdownCause reason);
void yavo_system_suspend_request(void);
void yavo_system_wakeup_request(WakeupReason reason, Error **errp);
void yavo_system_wakeup_enable(WakeupReason reason, bool enabled);
void yavo_register_wakeup_support(void);
bool yavo_wakeup_suspend_enabled(void);
void yavo_system_powerdown_request(void);
void yavo_system_debug_request(void);
void yavo_system_vmstop_request_prepare(void);
void yavo_system_vmstop_request(RunState state);
bool yavo_vmstop_requested(RunState *state);
ShutdownCause yavo_shutdown_requested_get(void);
ShutdownCause yavo_reset_requested_get(void);

void yavo_register_suspend_notifier(Notifier *notifier);
void yavo_register_wakeup_notifier(Notifier *notifier);
void yavo_register_powerdown_notifier(Notifier *notifier);
void yavo_add_exit_notifier(Notifier *notify);
void yavo_remove_exit_notifier(Notifier *notify);
void yavo_run_exit_notifiers(void);

typedef struct GuestPanicInformation GuestPanicInformation;
void yavo_system_guest_panicked(GuestPanicInformation *info);
void yavo_system_guest_crashloaded(GuestPanicInformation *info);
void yavo_system_guest_pvshutdown(void);

// Resets the machine now (main loop, with the vCPUs paused).
void yavo_system_reset(ShutdownCause reason);

// ---- life cycle ----
void yavo_init_subsystems(void);
// One pass of the request handling; true when the loop must end, with
// *status set to the process exit status.
bool main_loop_should_exit(int *status);
int yavo_main_loop(void);
void yavo_cleanup(int status);

// ---- run-state actions ----
extern RebootAction reboot_action;
extern ShutdownAction shutdown_action;
extern PanicAction panic_action;
extern WatchdogAction watchdog_action;
int process_runstate_actions(void *opaque, YavoOpts *opts, Error **errp);
// Replaces each action given (reboot, then panic, watchdog, shutdown).
void runstate_set_actions(bool has_reboot, RebootAction reboot, bool has_shutdown,
                          ShutdownAction shutdown, bool has_panic, PanicAction panic,
                          bool has_watchdog, WatchdogAction watchdog);

// Hooks of layers not in this library (left null they do nothing).
typedef struct RunStateLayerHooks {
    // The machine class's wake-up operation.
    void (*machine_wakeup)(void);
    // Drains and flushes every block device; returns 0 or a negative errno.
    int (*block_flush_all)(void);
} RunStateLayerHooks;
extern RunStateLayerHooks runstate_layer_hooks;

// Forgets every request, handler and action (tests only).
void runstate_reset_for_test(void);
