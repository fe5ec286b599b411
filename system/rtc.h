// The date and time the emulated real-time clocks show the guest (-rtc).
#pragma once

#include <time.h>

#include "util/timer.h"

typedef struct YavoOpts YavoOpts;

extern YAVOClockType rtc_clock;

// Sets up the RTC base from the "rtc" option list (may be null); errors end
// the process with status 1.
void configure_rtc(YavoOpts *opts);
void yavo_get_timedate(struct tm *tm, time_t offset);
time_t yavo_timedate_diff(struct tm *tm);
