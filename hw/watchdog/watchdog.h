// The one system-wide decision of what a firing watchdog does, and the
// action every watchdog device performs on expiry.
#pragma once

#include "yapi/yapi-types-run-state.h"

WatchdogAction get_watchdog_action(void);
void watchdog_perform_action(void);
