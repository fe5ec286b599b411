// The watchdog action: set by watchdog-set-action, -watchdog-action or
// set-action; performed by every watchdog device when it fires.
#include "hw/watchdog/watchdog.h"

#include <stdio.h>

#include "hw/core/nmi.h"
#include "system/runstate.h"
#include "yapi/yapi-commands-run-state.h"
#include "yapi/yapi-events-run-state.h"

WatchdogAction get_watchdog_action(void)
{
    return watchdog_action;
}

void watchdog_perform_action(void)
{
    switch (watchdog_action) {
    case WATCHDOG_ACTION_RESET:
        yapi_event_send_watchdog(WATCHDOG_ACTION_RESET);
        yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        break;
    case WATCHDOG_ACTION_SHUTDOWN:
        yapi_event_send_watchdog(WATCHDOG_ACTION_SHUTDOWN);
        yavo_system_powerdown_request();
        break;
    case WATCHDOG_ACTION_POWEROFF:
        yapi_event_send_watchdog(WATCHDOG_ACTION_POWEROFF);
        // An orderly end with status 0, so that the event reaches the
        // client before the process goes.
        yavo_system_shutdown_request_with_code(SHUTDOWN_CAUSE_GUEST_SHUTDOWN, 0);
        break;
    case WATCHDOG_ACTION_PAUSE:
        // The run state changes at the stop; the event goes out first.
        yavo_system_vmstop_request_prepare();
        yapi_event_send_watchdog(WATCHDOG_ACTION_PAUSE);
        yavo_system_vmstop_request(RUN_STATE_WATCHDOG);
        break;
    case WATCHDOG_ACTION_DEBUG:
        yapi_event_send_watchdog(WATCHDOG_ACTION_DEBUG);
        fprintf(stderr, "watchdog: timer fired\n");
        break;
    case WATCHDOG_ACTION_NONE:
        yapi_event_send_watchdog(WATCHDOG_ACTION_NONE);
        break;
    case WATCHDOG_ACTION_INJECT_NMI:
        yapi_event_send_watchdog(WATCHDOG_ACTION_INJECT_NMI);
        nmi_monitor_handle(0, nullptr);
        break;
    default:
        break;
    }
}

void ymp_watchdog_set_action(WatchdogAction action, Error **)
{
    watchdog_action = action;
}
