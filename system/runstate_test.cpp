// Run states, change-state handlers, requests and the main loop's handling
// of them, and the run-state commands of the machine protocol.
#include "system/runstate.h"

#include "dump/dump-internal.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "block/block-backend.h"
#include "util/error.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/option.h"
#include "yapi/yapi-commands-control.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-commands-run-state.h"
#include "yapi/yapi-emit-events.h"
#include "schema/ymp-support.h"
#include "yobject/yobject.h"

namespace {

// One event as the tests compare it. The detail stays empty for an event that carries neither a
// reason nor an action.
struct Event {
    std::string name;
    std::string detail;  // "guest=..,reason=.." where the event has them
};

// Filled by record_event in sending order and emptied in SetUp. Many tests clear it again after
// their preparation, so that only the events of the step under test are compared.
std::vector<Event> events;

// The sink that the fixture installs for the machine-protocol events. It turns the fields that the
// tests check into strings, so a SHUTDOWN asked for by the guest becomes
// "guest=true,reason=guest-shutdown".
void record_event(YapiEventId id, YDict *ymp, void *opaque)
{
    Event e;
    e.name = ydict_get_str(ymp, "event");
    YDict *data = ydict_haskey(ymp, "data") ? ydict_get_ydict(ymp, "data") : nullptr;
    // The reason is looked at first, so an event with both a reason and an action keeps only the
    // reason. The guest flag is read without a check of its own: an event with a reason has to
    // carry one too.
    if (data && ydict_haskey(data, "reason")) {
        e.detail = std::string("guest=") + (ydict_get_bool(data, "guest") ? "true" : "false") +
                   ",reason=" + ydict_get_str(data, "reason");
    } else if (data && ydict_haskey(data, "action")) {
        e.detail = std::string("action=") + ydict_get_str(data, "action");
    }
    events.push_back(e);
}

// Drops the details, so that a test can compare the order of the events with a plain list of
// names.
std::vector<std::string> event_names()
{
    std::vector<std::string> names;
    for (const Event &e : events) {
        names.push_back(e.name);
    }
    return names;
}

// Run state, requests, handlers and actions are shared by the whole process, so each test starts
// from a reset and leaves one behind. Events reach the tests through the sink, and requests take
// effect through loop_once.
class RunStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_call_init(MODULE_INIT_YOM); }
    void SetUp() override
    {
        runstate_reset_for_test();
        events.clear();
        yapi_event_set_sink(record_event, nullptr);
    }
    void TearDown() override
    {
        // With the sink gone first, nothing the reset does can still add to events.
        yapi_event_set_sink(nullptr, nullptr);
        runstate_reset_for_test();
    }
    // One pass of the main loop's request handling.
    static std::pair<bool, int> loop_once()
    {
        // No test expects -1, so a pass that ends the loop without setting the status shows up in
        // the comparison.
        int status = -1;
        bool done = main_loop_should_exit(&status);
        return {done, status};
    }
};

// ---- the transition table ----

const std::vector<std::pair<RunState, std::vector<RunState>>> kTable = {
    {RUN_STATE_DEBUG, {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_SUSPENDED}},
    {RUN_STATE_INMIGRATE,
     {RUN_STATE_INTERNAL_ERROR, RUN_STATE_IO_ERROR, RUN_STATE_PAUSED, RUN_STATE_RUNNING, RUN_STATE_SHUTDOWN,
      RUN_STATE_SUSPENDED, RUN_STATE_WATCHDOG, RUN_STATE_GUEST_PANICKED, RUN_STATE_FINISH_MIGRATE,
      RUN_STATE_PRELAUNCH, RUN_STATE_POSTMIGRATE, RUN_STATE_COLO}},
    {RUN_STATE_INTERNAL_ERROR, {RUN_STATE_PAUSED, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH}},
    {RUN_STATE_IO_ERROR, {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH}},
    {RUN_STATE_PAUSED,
     {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_POSTMIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_COLO,
      RUN_STATE_SUSPENDED}},
    {RUN_STATE_POSTMIGRATE, {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH}},
    {RUN_STATE_PRELAUNCH, {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_INMIGRATE, RUN_STATE_SUSPENDED}},
    {RUN_STATE_FINISH_MIGRATE,
     {RUN_STATE_RUNNING, RUN_STATE_PAUSED, RUN_STATE_POSTMIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_COLO,
      RUN_STATE_INTERNAL_ERROR, RUN_STATE_IO_ERROR, RUN_STATE_SHUTDOWN, RUN_STATE_SUSPENDED, RUN_STATE_WATCHDOG,
      RUN_STATE_GUEST_PANICKED}},
    {RUN_STATE_RESTORE_VM, {RUN_STATE_RUNNING, RUN_STATE_PRELAUNCH, RUN_STATE_SUSPENDED}},
    {RUN_STATE_COLO, {RUN_STATE_RUNNING, RUN_STATE_PRELAUNCH, RUN_STATE_SHUTDOWN}},
    {RUN_STATE_RUNNING,
     {RUN_STATE_DEBUG, RUN_STATE_INTERNAL_ERROR, RUN_STATE_IO_ERROR, RUN_STATE_PAUSED, RUN_STATE_FINISH_MIGRATE,
      RUN_STATE_RESTORE_VM, RUN_STATE_SAVE_VM, RUN_STATE_SHUTDOWN, RUN_STATE_WATCHDOG, RUN_STATE_GUEST_PANICKED,
      RUN_STATE_COLO, RUN_STATE_SUSPENDED}},
    {RUN_STATE_SAVE_VM, {RUN_STATE_RUNNING, RUN_STATE_SUSPENDED}},
    {RUN_STATE_SHUTDOWN, {RUN_STATE_PAUSED, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_COLO}},
    {RUN_STATE_SUSPENDED,
     {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_COLO, RUN_STATE_PAUSED,
      RUN_STATE_SAVE_VM, RUN_STATE_RESTORE_VM, RUN_STATE_SHUTDOWN}},
    {RUN_STATE_WATCHDOG, {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH, RUN_STATE_COLO}},
    {RUN_STATE_GUEST_PANICKED, {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH}},
};

// Asks about each ordered pair of states, so a transition that is wrongly allowed fails just like
// one that is missing.
TEST_F(RunStateTest, TransitionMatrixHoldsExactlyTheTable)
{
    int allowed = 0;
    for (int from = 0; from < RUN_STATE__MAX; from++) {
        for (int to = 0; to < RUN_STATE__MAX; to++) {
            bool expected = false;
            for (const auto &row : kTable) {
                if (row.first != from) {
                    continue;
                }
                for (RunState t : row.second) {
                    // A pair counts as allowed once one entry of its row matches. No row lists its
                    // own state, so staying in the same state is expected to be refused here.
                    expected |= t == to;
                }
            }
            EXPECT_EQ(runstate_valid_transition((RunState)from, (RunState)to), expected)
                << runstate_name((RunState)from) << " -> " << runstate_name((RunState)to);
            allowed += expected;
        }
    }
    // Guards the table itself, since the sum counts expected pairs and not answers:
    // 4+12+3+3+6+3+4+11+3+3+12+2+4+8+4+3 = 85. Adding or dropping a transition means changing this
    // number as well.
    EXPECT_EQ(allowed, 85);
}

TEST_F(RunStateTest, StartsInPrelaunchAndSettingTheSameStateIsANoOp)
{
    EXPECT_TRUE(runstate_check(RUN_STATE_PRELAUNCH));
    // The table has no prelaunch to prelaunch entry, so runstate_set must accept a repeated state
    // without treating it as an invalid transition, which would abort.
    runstate_set(RUN_STATE_PRELAUNCH);
    EXPECT_EQ(runstate_get(), RUN_STATE_PRELAUNCH);
    runstate_set(RUN_STATE_RUNNING);
    EXPECT_TRUE(runstate_is_running());
    runstate_set(RUN_STATE_RUNNING);
    EXPECT_TRUE(runstate_is_running());
}

TEST_F(RunStateTest, InvalidTransitionAborts)
{
    runstate_set(RUN_STATE_RUNNING);
    // The death test runs the call in a child process, so the abort does not end the test program.
    // The text is matched against what the child writes to stderr.
    EXPECT_DEATH(runstate_set(RUN_STATE_PRELAUNCH), "invalid runstate transition: 'running' -> 'prelaunch'");
}

TEST_F(RunStateTest, ReplayPlayAllowsShutdownToRunning)
{
    EXPECT_FALSE(runstate_valid_transition(RUN_STATE_SHUTDOWN, RUN_STATE_RUNNING));
    // Opens this one extra transition. The matrix test expects the same pair to be refused, so the
    // reset between tests has to withdraw it again.
    runstate_replay_enable();
    EXPECT_TRUE(runstate_valid_transition(RUN_STATE_SHUTDOWN, RUN_STATE_RUNNING));
}

TEST_F(RunStateTest, NeedsResetInInternalErrorAndShutdown)
{
    EXPECT_FALSE(runstate_needs_reset());
    // The detour is needed because prelaunch has no direct transition to shutdown in kTable.
    runstate_set(RUN_STATE_RUNNING);
    runstate_set(RUN_STATE_SHUTDOWN);
    EXPECT_TRUE(runstate_needs_reset());
}

// ---- change-state handlers ----

std::vector<std::string> calls;

// Records one string per call: the label passed as opaque, "+" for a start or "-" for a stop, then
// the state name, as in "a+running" or "b-paused".
void handler(void *opaque, bool running, RunState state)
{
    calls.push_back(std::string(static_cast<const char *>(opaque)) + (running ? "+" : "-") +
                    runstate_name(state));
}

// Records the label alone, as the tests only need to see when the prepare pass reaches an entry.
void prepare(void *opaque, bool running, RunState state)
{
    calls.push_back(std::string("prep:") + static_cast<const char *>(opaque));
}

int with_ret(void *opaque, bool running, RunState state)
{
    calls.push_back(std::string("ret:") + static_cast<const char *>(opaque));
    // The two results use different bits, so a combined 5 shows that both the 4 of "x" and the 1
    // of the other label arrived.
    return *static_cast<const char *>(opaque) == 'x' ? 4 : 1;
}

// The entry that remove_self deletes. A test must set it from the registration call before it
// notifies.
VMChangeStateEntry *self_removing;
void remove_self(void *opaque, bool running, RunState state)
{
    calls.push_back("self");
    // The entry goes away while the list is being walked, so the walk must not depend on it after
    // the callback returns.
    yavo_del_vm_change_state_handler(self_removing);
}

// A start walks upwards by priority, and entries of equal priority run in the order they were
// added. "low" is added last but runs first with its -1. A stop walks the exact reverse, so what
// started last stops first.
TEST_F(RunStateTest, HandlersRunByPriorityForwardsOnStartAndBackwardsOnStop)
{
    calls.clear();
    yavo_add_vm_change_state_handler(handler, (void *)"a");
    yavo_add_vm_change_state_handler(handler, (void *)"b");
    yavo_add_vm_change_state_handler_prio(handler, (void *)"low", -1);
    vm_start();
    EXPECT_EQ(calls, (std::vector<std::string>{"low+running", "a+running", "b+running"}));
    calls.clear();
    vm_stop(RUN_STATE_PAUSED);
    EXPECT_EQ(calls, (std::vector<std::string>{"b-paused", "a-paused", "low-paused"}));
}

// The prepare callbacks of all entries run before the first main callback, in the same direction
// as the main pass. An entry may lack a prepare callback, like "z", or use the returning form in
// place of the plain one, like "x".
TEST_F(RunStateTest, PrepareCallbacksRunFirstAndStopCombinesResults)
{
    calls.clear();
    yavo_add_vm_change_state_handler_prio_full(nullptr, prepare, with_ret, (void *)"x", 0);
    yavo_add_vm_change_state_handler_prio_full(handler, prepare, nullptr, (void *)"y", 1);
    yavo_add_vm_change_state_handler_prio_full(nullptr, nullptr, with_ret, (void *)"z", 2);
    // On a start the results are not passed on: "x" returns 4 here and the call still gives 0.
    EXPECT_EQ(vm_state_notify(true, RUN_STATE_RUNNING), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"prep:x", "prep:y", "ret:x", "y+running", "ret:z"}));
    calls.clear();
    // On a stop the results are joined bit by bit: "z" gives 1, "x" gives 4, and "y" has no result
    // to add, which makes 5.
    EXPECT_EQ(vm_state_notify(false, RUN_STATE_PAUSED), 4 | 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"prep:y", "prep:x", "ret:z", "y-paused", "ret:x"}));
}

TEST_F(RunStateTest, AHandlerMayRemoveItselfAndAbsentEntriesAreIgnored)
{
    calls.clear();
    yavo_add_vm_change_state_handler(handler, (void *)"a");
    self_removing = yavo_add_vm_change_state_handler(remove_self, nullptr);
    yavo_add_vm_change_state_handler(handler, (void *)"b");
    // The first pass still reaches "b" after the middle entry has removed itself. The second pass
    // records only "a" and "b", which shows that the removal lasted.
    vm_state_notify(true, RUN_STATE_RUNNING);
    vm_state_notify(true, RUN_STATE_RUNNING);
    EXPECT_EQ(calls, (std::vector<std::string>{"a+running", "self", "b+running", "a+running", "b+running"}));
    // A null entry must be accepted and do nothing.
    yavo_del_vm_change_state_handler(nullptr);
}

// ---- stopping and starting ----

TEST_F(RunStateTest, StartAndStopSendResumeAndStop)
{
    vm_start();
    EXPECT_TRUE(runstate_is_running());
    vm_start();  // already running, nothing pending: no event
    vm_stop(RUN_STATE_PAUSED);
    EXPECT_TRUE(runstate_check(RUN_STATE_PAUSED));
    vm_stop(RUN_STATE_PAUSED);  // not live: nothing to notify
    EXPECT_EQ(event_names(), (std::vector<std::string>{"RESUME", "STOP"}));
}

TEST_F(RunStateTest, PendingStopWhileRunningShowsStopThenResume)
{
    vm_start();
    events.clear();
    // A stop request is made in two steps, with the prepare call first.
    yavo_system_vmstop_request_prepare();
    yavo_system_vmstop_request(RUN_STATE_PAUSED);
    // The VM never really stops here. Starting it again answers the pending request with a STOP
    // and a RESUME, so that a client waiting for the stop sees both.
    vm_start();
    EXPECT_EQ(event_names(), (std::vector<std::string>{"STOP", "RESUME"}));
    EXPECT_TRUE(runstate_is_running());
    RunState pending;
    // The start used up the request; left pending, it could stop the VM on a later pass of the
    // main loop. The variable is not read, since nothing is stored in it when the answer is false.
    EXPECT_FALSE(yavo_vmstop_requested(&pending));
}

TEST_F(RunStateTest, ShutdownSendsNoStopAndSuspendedVmReturnsToSuspended)
{
    vm_start();
    runstate_set(RUN_STATE_SUSPENDED);
    events.clear();
    vm_stop(RUN_STATE_PAUSED);
    // Stopping a suspended VM remembers the suspension, because the paused state alone would lose
    // it.
    EXPECT_TRUE(vm_get_suspended());
    // The remembered suspension sends the VM back to suspended instead of running, and the result
    // 1 tells the caller so.
    EXPECT_EQ(vm_prepare_start(false), 1);
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));
    events.clear();
    // The VM goes from suspended straight to shutdown, a transition that kTable allows, and no
    // STOP is sent for it.
    vm_shutdown();
    EXPECT_TRUE(runstate_check(RUN_STATE_SHUTDOWN));
    EXPECT_TRUE(events.empty());
}

TEST_F(RunStateTest, ForceStateOnStoppedVmOnlySetsTheState)
{
    // Setting the state directly sends no event, so the empty list at the end needs no clearing in
    // between.
    runstate_set(RUN_STATE_RUNNING);
    runstate_set(RUN_STATE_PAUSED);
    // The VM is not running, so there is nothing to stop. The state still changes, and the result
    // is 0.
    EXPECT_EQ(vm_stop_force_state(RUN_STATE_FINISH_MIGRATE), 0);
    EXPECT_TRUE(runstate_check(RUN_STATE_FINISH_MIGRATE));
    EXPECT_TRUE(events.empty());
}

// ---- requests through the main loop ----

struct ShutdownCase {
    const char *name;
    ShutdownCause cause;
    int exit_code;           // given with the request, or 0
    PanicAction panic;
    int expected_status;
    // Compared with the detail of the recorded event, not with its name.
    const char *expected_event;
};

// An exit code given with the request wins over the panic action: "code3-panic" ends with 3, while
// "panic-exit" has no code and ends with 1. With the shutdown action the same panic cause ends
// with 0.
const ShutdownCase kShutdownCases[] = {
    {"quit", SHUTDOWN_CAUSE_HOST_YMP_QUIT, 0, PANIC_ACTION_SHUTDOWN, 0, "guest=false,reason=host-ymp-quit"},
    {"guest", SHUTDOWN_CAUSE_GUEST_SHUTDOWN, 0, PANIC_ACTION_SHUTDOWN, 0, "guest=true,reason=guest-shutdown"},
    {"code3", SHUTDOWN_CAUSE_HOST_SIGNAL, 3, PANIC_ACTION_SHUTDOWN, 3, "guest=false,reason=host-signal"},
    {"code3-panic", SHUTDOWN_CAUSE_GUEST_PANIC, 3, PANIC_ACTION_EXIT_FAILURE, 3, "guest=true,reason=guest-panic"},
    {"panic-exit", SHUTDOWN_CAUSE_GUEST_PANIC, 0, PANIC_ACTION_EXIT_FAILURE, 1, "guest=true,reason=guest-panic"},
    {"panic", SHUTDOWN_CAUSE_GUEST_PANIC, 0, PANIC_ACTION_SHUTDOWN, 0, "guest=true,reason=guest-panic"},
};

TEST_F(RunStateTest, ShutdownRequestsEndTheLoopWithTheirStatus)
{
    for (const ShutdownCase &c : kShutdownCases) {
        SCOPED_TRACE(c.name);
        // Has to come before the action is set, because the reset also puts the actions back.
        runstate_reset_for_test();
        events.clear();
        panic_action = c.panic;
        if (c.exit_code) {
            yavo_system_shutdown_request_with_code(c.cause, c.exit_code);
        } else {
            yavo_system_shutdown_request(c.cause);
        }
        auto [done, status] = loop_once();
        EXPECT_TRUE(done);
        EXPECT_EQ(status, c.expected_status);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "SHUTDOWN");
        EXPECT_EQ(events[0].detail, c.expected_event);
        // The pass takes the request, so a second pass would not see it again.
        EXPECT_EQ(yavo_shutdown_requested_get(), SHUTDOWN_CAUSE_NONE);
    }
}

// With the pause action the pass announces SHUTDOWN and then stops the VM in the shutdown state,
// and the loop goes on. Here a STOP does follow, unlike with vm_shutdown.
TEST_F(RunStateTest, ShutdownActionPauseKeepsTheLoopGoing)
{
    shutdown_action = SHUTDOWN_ACTION_PAUSE;
    vm_start();
    events.clear();
    yavo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    auto [done, status] = loop_once();
    EXPECT_FALSE(done);
    EXPECT_TRUE(runstate_check(RUN_STATE_SHUTDOWN));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"SHUTDOWN", "STOP"}));
    // quit still ends it: it sets the shutdown action back to poweroff.
    ymp_quit(nullptr);
    EXPECT_TRUE(loop_once().first);
}

TEST_F(RunStateTest, RebootActionShutdownTurnsAGuestResetIntoShutdown)
{
    reboot_action = REBOOT_ACTION_SHUTDOWN;
    yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    auto [done, status] = loop_once();
    EXPECT_TRUE(done);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(events.size(), 1u);
    // The request ends the loop as a shutdown but keeps its first cause, so a client can still
    // tell that the guest asked for a reset.
    EXPECT_EQ(events[0].detail, "guest=true,reason=guest-reset");
}

TEST_F(RunStateTest, SubsystemResetIsAResetEvenWithRebootActionShutdown)
{
    reboot_action = REBOOT_ACTION_SHUTDOWN;
    yavo_system_reset_request(SHUTDOWN_CAUSE_SUBSYSTEM_RESET);
    // Turning a reset into a shutdown would leave a shutdown request here. A subsystem reset stays
    // a reset, and the next pass handles it without ending the loop.
    EXPECT_EQ(yavo_shutdown_requested_get(), SHUTDOWN_CAUSE_NONE);
    EXPECT_FALSE(loop_once().first);
    EXPECT_TRUE(events.empty());  // no RESET event for a subsystem reset
}

TEST_F(RunStateTest, ResetWhilePausedLeavesPrelaunchAndWhileRunningKeepsRunning)
{
    vm_start();
    vm_stop(RUN_STATE_PAUSED);
    events.clear();
    // The command only posts a request; the reset itself happens in the loop pass below.
    ymp_system_reset(nullptr);
    EXPECT_FALSE(loop_once().first);
    // A paused VM ends up in prelaunch after a reset and waits to be started, while the running VM
    // further down keeps running.
    EXPECT_TRUE(runstate_check(RUN_STATE_PRELAUNCH));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "RESET");
    EXPECT_EQ(events[0].detail, "guest=false,reason=host-ymp-system-reset");

    vm_start();
    yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    EXPECT_FALSE(loop_once().first);
    EXPECT_TRUE(runstate_is_running());
}

Notifier powerdown_notifier;
// Lives outside the test because the callback below captures nothing.
int powerdowns;

TEST_F(RunStateTest, PowerdownSendsTheEventAndNotifies)
{
    powerdowns = 0;
    powerdown_notifier.notify = [](Notifier *, void *) { powerdowns++; };
    yavo_register_powerdown_notifier(&powerdown_notifier);
    ymp_system_powerdown(nullptr);
    EXPECT_FALSE(loop_once().first);
    EXPECT_FALSE(loop_once().first);  // consumed once
    // Takes the notifier off its list again, so that a power-down in another test cannot reach it.
    notifier_remove(&powerdown_notifier);
    EXPECT_EQ(powerdowns, 1);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"POWERDOWN"}));
}

// Follows one VM through several requests and compares all events at the end: debug gives STOP,
// the restart RESUME, the suspend SUSPEND and the last stop STOP.
TEST_F(RunStateTest, DebugSuspendAndStopRequests)
{
    vm_start();
    events.clear();
    yavo_system_debug_request();
    loop_once();
    EXPECT_TRUE(runstate_check(RUN_STATE_DEBUG));

    vm_start();
    yavo_system_suspend_request();
    loop_once();
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));

    yavo_system_suspend_request();  // already suspended: ignored
    loop_once();
    // Suspended has no transition to the I/O error state, so the VM must be running first. Setting
    // the state directly adds no event to the list.
    runstate_set(RUN_STATE_RUNNING);
    yavo_system_vmstop_request_prepare();
    yavo_system_vmstop_request(RUN_STATE_IO_ERROR);
    loop_once();
    EXPECT_TRUE(runstate_check(RUN_STATE_IO_ERROR));
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"STOP", "RESUME", "SUSPEND", "STOP"}));
}

TEST_F(RunStateTest, WakeupOnlyFromSuspendedAndOnlyForEnabledReasons)
{
    Error *err = nullptr;
    // The VM is still in prelaunch, so the request is refused with an error.
    yavo_system_wakeup_request(WAKEUP_REASON_RTC, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Unable to wake up: guest is not in suspended state");
    error_free(err);

    vm_start();
    runstate_set(RUN_STATE_SUSPENDED);
    yavo_system_wakeup_enable(WAKEUP_REASON_RTC, false);
    // A disabled reason is not an error. The request is dropped quietly, since error_abort would
    // end the process on a failure, and the guest stays suspended.
    yavo_system_wakeup_request(WAKEUP_REASON_RTC, &error_abort);
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));
    yavo_system_wakeup_enable(WAKEUP_REASON_RTC, true);
    events.clear();
    yavo_system_wakeup_request(WAKEUP_REASON_RTC, &error_abort);
    // The state is already running before the loop pass. The events are compared after it, and
    // they hold a WAKEUP but no RESUME.
    EXPECT_TRUE(runstate_is_running());
    loop_once();
    EXPECT_EQ(event_names(), (std::vector<std::string>{"WAKEUP"}));
}

// ---- guest panics ----

struct PanicCase {
    PanicAction panic;
    ShutdownAction shutdown;
    // The whole detail string, with the "action=" in front.
    const char *event_action;
    RunState state_after;
    // Whether a shutdown request with the guest panic cause must be waiting afterwards.
    bool shutdown_requested;
};

// The event names the action really taken. A panic action of shutdown counts as pause when the
// shutdown action is pause, so the second row expects "action=pause" and no request. With none,
// the guest runs on.
TEST_F(RunStateTest, GuestPanicFollowsThePanicAction)
{
    const PanicCase cases[] = {
        {PANIC_ACTION_PAUSE, SHUTDOWN_ACTION_POWEROFF, "action=pause", RUN_STATE_GUEST_PANICKED, false},
        {PANIC_ACTION_SHUTDOWN, SHUTDOWN_ACTION_PAUSE, "action=pause", RUN_STATE_GUEST_PANICKED, false},
        {PANIC_ACTION_SHUTDOWN, SHUTDOWN_ACTION_POWEROFF, "action=poweroff", RUN_STATE_GUEST_PANICKED, true},
        {PANIC_ACTION_EXIT_FAILURE, SHUTDOWN_ACTION_POWEROFF, "action=poweroff", RUN_STATE_GUEST_PANICKED, true},
        {PANIC_ACTION_NONE, SHUTDOWN_ACTION_POWEROFF, "action=run", RUN_STATE_RUNNING, false},
    };
    for (const PanicCase &c : cases) {
        runstate_reset_for_test();
        panic_action = c.panic;
        shutdown_action = c.shutdown;
        vm_start();
        events.clear();
        yavo_system_guest_panicked(nullptr);
        ASSERT_FALSE(events.empty());
        // Only the first event is checked, as further ones may follow it when the VM stops.
        EXPECT_EQ(events[0].name, "GUEST_PANICKED");
        EXPECT_EQ(events[0].detail, c.event_action);
        EXPECT_EQ(runstate_get(), c.state_after);
        // No loop pass has run, so a request is still pending here. A row with false only asks
        // that the cause is not a guest panic.
        EXPECT_EQ(yavo_shutdown_requested_get() == SHUTDOWN_CAUSE_GUEST_PANIC, c.shutdown_requested);
    }
}

TEST_F(RunStateTest, PvShutdownRequestsAGuestShutdown)
{
    yavo_system_guest_pvshutdown();
    EXPECT_EQ(yavo_shutdown_requested_get(), SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    // The request waits for the main loop, so there is no SHUTDOWN event yet.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"GUEST_PVSHUTDOWN"}));
}

// ---- machine-protocol commands ----

TEST_F(RunStateTest, QueryStatusContAndStop)
{
    StatusInfo *info = ymp_query_status(&error_abort);
    EXPECT_EQ(info->status, RUN_STATE_PRELAUNCH);
    EXPECT_FALSE(info->running);
    // Each query returns a new structure that the caller has to free.
    g_free(info);

    // Continue and stop act at once, so this test needs no loop pass.
    ymp_cont(&error_abort);
    info = ymp_query_status(&error_abort);
    EXPECT_EQ(info->status, RUN_STATE_RUNNING);
    EXPECT_TRUE(info->running);
    g_free(info);

    ymp_stop(&error_abort);
    info = ymp_query_status(&error_abort);
    EXPECT_EQ(info->status, RUN_STATE_PAUSED);
    EXPECT_FALSE(info->running);
    g_free(info);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"RESUME", "STOP"}));
}

// A device stopped by an I/O error goes on from a clean status.
TEST_F(RunStateTest, ContClearsTheIoStatusOfBlockBackends)
{
    BlockBackend *blk = blk_new(0, BLK_PERM_ALL);
    blk_iostatus_enable(blk);
    blk_iostatus_set_err(blk, ENOSPC);
    // Makes sure the error was really recorded; otherwise the OK after the continue would prove
    // nothing.
    ASSERT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_NOSPACE);
    ymp_cont(&error_abort);
    EXPECT_EQ(blk_iostatus(blk), BLOCK_DEVICE_IO_STATUS_OK);
    blk_unref(blk);
}

TEST_F(RunStateTest, ContRefusals)
{
    const struct {
        // The states to walk through from prelaunch. Each step must be a valid transition, so
        // shutdown, internal error and COLO are reached through running.
        std::vector<RunState> path;
        const char *message;
    } cases[] = {
        {{RUN_STATE_RUNNING, RUN_STATE_SHUTDOWN}, "Resetting the Virtual Machine is required"},
        {{RUN_STATE_RUNNING, RUN_STATE_INTERNAL_ERROR}, "Resetting the Virtual Machine is required"},
        {{RUN_STATE_FINISH_MIGRATE}, "Migration is not finalized yet"},
        {{RUN_STATE_RUNNING, RUN_STATE_COLO}, "COLO checkpoint in progress"},
    };
    for (const auto &c : cases) {
        // Brings the VM back to prelaunch. Without it the second case would try to go from
        // shutdown to running, which aborts.
        runstate_reset_for_test();
        for (RunState s : c.path) {
            runstate_set(s);
        }
        Error *err = nullptr;
        ymp_cont(&err);
        ASSERT_NE(err, nullptr) << c.message;
        EXPECT_STREQ(error_get_pretty(err), c.message);
        error_free(err);
    }
}

// While a guest memory dump is written neither command changes the run state.
TEST_F(RunStateTest, ContAndStopWaitForARunningDump)
{
    // The dump state is shared by the process and is put back below, so that no dump seems active
    // in later steps.
    GuestDumpState saved = dump_state_global;
    dump_state_global.status = DUMP_STATUS_ACTIVE;
    for (bool running : {false, true}) {
        if (running) {
            // Continue is itself refused during a dump, so the status is cleared while the VM is
            // switched to running and set again afterwards.
            dump_state_global.status = DUMP_STATUS_NONE;
            ymp_cont(&error_abort);
            dump_state_global.status = DUMP_STATUS_ACTIVE;
        }
        for (void (*command)(Error **) : {ymp_stop, ymp_cont}) {
            Error *err = nullptr;
            command(&err);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), "There is a dump in process, please wait.");
            error_free(err);
            // Neither refused command may change the state, so the check holds for a stopped VM in
            // the first round and a running one in the second.
            EXPECT_EQ(runstate_is_running(), running);
        }
    }
    dump_state_global = saved;
    // The single RESUME comes from the switch to running; the four refused commands sent nothing.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"RESUME"}));
    ymp_stop(&error_abort);
    EXPECT_FALSE(runstate_is_running());
}

TEST_F(RunStateTest, ContAndStopDuringIncomingMigrationOnlyArrangeTheStart)
{
    runstate_set(RUN_STATE_INMIGRATE);
    // The VM does not run yet, so stop and continue only clear and set autostart, which decides
    // whether it starts once the migration completes.
    ymp_stop(&error_abort);
    EXPECT_FALSE(autostart);
    ymp_cont(&error_abort);
    EXPECT_TRUE(autostart);
    EXPECT_TRUE(runstate_check(RUN_STATE_INMIGRATE));
    EXPECT_TRUE(events.empty());
}

TEST_F(RunStateTest, ContInSuspendedDoesNothing)
{
    vm_start();
    runstate_set(RUN_STATE_SUSPENDED);
    events.clear();
    // Continue reports no error but does not wake the guest. That takes a wake-up request.
    ymp_cont(&error_abort);
    EXPECT_TRUE(runstate_check(RUN_STATE_SUSPENDED));
    EXPECT_TRUE(events.empty());
}

// ---- actions ----

TEST_F(RunStateTest, SetActionReplacesOnlyTheGivenActions)
{
    // The arguments are pairs of a flag and a value, in the order reboot, shutdown, panic,
    // watchdog. Only reboot and panic are given here; the other two must still be poweroff and
    // reset.
    ymp_set_action(true, REBOOT_ACTION_SHUTDOWN, false, SHUTDOWN_ACTION_POWEROFF, true, PANIC_ACTION_NONE, false,
                   WATCHDOG_ACTION_RESET, &error_abort);
    EXPECT_EQ(reboot_action, REBOOT_ACTION_SHUTDOWN);
    EXPECT_EQ(panic_action, PANIC_ACTION_NONE);
    EXPECT_EQ(shutdown_action, SHUTDOWN_ACTION_POWEROFF);
    EXPECT_EQ(watchdog_action, WATCHDOG_ACTION_RESET);
}

}  // namespace
