// RTC base time: the guest's date and time from the host clock, the
// realtime clock or the guest's virtual clock, from a given start date or
// now, in UTC or local time.
#include "system/rtc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/option.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

// The replay engine, where it is linked in.
void replay_add_blocker(const char *feature) __attribute__((weak));

// The clock that yavo_get_timedate reads. configure_rtc resets it to the host clock before it
// applies the "clock" option.
YAVOClockType rtc_clock = YAVO_CLOCK_HOST;

namespace {

enum { RTC_BASE_UTC, RTC_BASE_LOCALTIME, RTC_BASE_DATETIME };

int rtc_base_type = RTC_BASE_UTC;
// Seconds since the epoch: the host time when configure_rtc ran, or the given start date once one
// has been parsed.
time_t rtc_ref_start_datetime;
int rtc_realtime_clock_offset;
int rtc_host_datetime_offset = -1;

// Returns the guest's base time in whole seconds, before any per-device offset. The realtime and
// virtual clocks count elapsed time, so the start time is added; the host clock already holds a
// date and is only shifted when a start date was given.
time_t rtc_ref_for_clock(YAVOClockType clock)
{
    time_t value = yavo_clock_get_ms(clock) / 1000;
    switch (clock) {
    case YAVO_CLOCK_REALTIME:
        // Removes the reading taken in configure_rtc, leaving the seconds elapsed since then, to
        // which the next case adds the start time.
        value -= rtc_realtime_clock_offset;
        [[fallthrough]];
    case YAVO_CLOCK_VIRTUAL:
        value += rtc_ref_start_datetime;
        break;
    case YAVO_CLOCK_HOST:
        if (rtc_base_type == RTC_BASE_DATETIME) {
            value -= rtc_host_datetime_offset;
        }
        break;
    default:
        abort();
    }
    return value;
}

void configure_rtc_base_datetime(const char *startdate)
{
    struct tm tm = {};
    int n = 0;
    int consumed = 0;
    n = sscanf(startdate, "%d-%d-%dT%d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed);
    // The %n count is stored only after all six fields match, and the character there must be the
    // terminator, so trailing text is refused. A date alone fails here and is parsed again below
    // as midnight UTC.
    if (n != 6 || startdate[consumed]) {
        tm = {};
        consumed = 0;
        n = sscanf(startdate, "%d-%d-%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &consumed);
        if (n != 3 || startdate[consumed]) {
            goto date_fail;
        }
    }
    // struct tm counts years from 1900 and months from 0, so 2006-06 becomes 106 and 5.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    {
        time_t rtc_start_datetime = mktimegm(&tm);
        if (rtc_start_datetime == -1) {
            goto date_fail;
        }
        // Must come before the next line overwrites the host time. With host time 1000000 and
        // start date 400000 the offset is 600000, so ten seconds later the host clock gives
        // 1000010 - 600000 = 400010.
        rtc_host_datetime_offset = rtc_ref_start_datetime - rtc_start_datetime;
        rtc_ref_start_datetime = rtc_start_datetime;
    }
    return;
date_fail:
    error_report("invalid datetime format");
    error_printf("valid formats: '2006-06-17T16:01:21' or '2006-06-17'\n");
    exit(1);
}

}  // namespace

void configure_rtc(YavoOpts *opts)
{
    rtc_clock = YAVO_CLOCK_HOST;
    // Has to be set before "base" is parsed, because configure_rtc_base_datetime subtracts the
    // start date from it.
    rtc_ref_start_datetime = yavo_clock_get_ms(YAVO_CLOCK_HOST) / 1000;
    rtc_realtime_clock_offset = yavo_clock_get_ms(YAVO_CLOCK_REALTIME) / 1000;
    rtc_base_type = RTC_BASE_UTC;
    if (!opts) {
        return;
    }
    const char *value = yavo_opt_get(opts, "base");
    if (value) {
        if (!strcmp(value, "utc")) {
            rtc_base_type = RTC_BASE_UTC;
        } else if (!strcmp(value, "localtime")) {
            rtc_base_type = RTC_BASE_LOCALTIME;
            // Record/replay cannot reproduce the host's time zone.
            if (replay_add_blocker) {
                replay_add_blocker("-rtc base=localtime");
            }
        } else {
            rtc_base_type = RTC_BASE_DATETIME;
            configure_rtc_base_datetime(value);
        }
    }
    value = yavo_opt_get(opts, "clock");
    if (value) {
        if (!strcmp(value, "host")) {
            rtc_clock = YAVO_CLOCK_HOST;
        } else if (!strcmp(value, "rt")) {
            rtc_clock = YAVO_CLOCK_REALTIME;
        } else if (!strcmp(value, "vm")) {
            rtc_clock = YAVO_CLOCK_VIRTUAL;
        } else {
            error_report("invalid option value '%s'", value);
            exit(1);
        }
    }
    value = yavo_opt_get(opts, "driftfix");
    if (value) {
        if (!strcmp(value, "slew")) {
            object_register_sugar_prop("mc146818rtc", "lost_tick_policy", "slew", false);
            if (!object_class_by_name("mc146818rtc")) {
                warn_report("driftfix 'slew' is not available with this machine");
            }
        } else if (strcmp(value, "none")) {
            error_report("invalid option value '%s'", value);
            exit(1);
        }
    }
}

void yavo_get_timedate(struct tm *tm, time_t offset)
{
    time_t ti = rtc_ref_for_clock(rtc_clock) + offset;
    if (rtc_base_type == RTC_BASE_LOCALTIME) {
        localtime_r(&ti, tm);
    } else {
        gmtime_r(&ti, tm);
    }
}

// Turns a guest date back into an offset in seconds, measured against the host clock reference
// whatever rtc_clock selects.
time_t yavo_timedate_diff(struct tm *tm)
{
    time_t seconds;
    switch (rtc_base_type) {
    case RTC_BASE_DATETIME:
    case RTC_BASE_UTC:
        seconds = mktimegm(tm);
        break;
    case RTC_BASE_LOCALTIME: {
        // Works on a copy because mktime normalizes its argument; -1 lets it decide whether
        // daylight saving applies.
        struct tm tmp = *tm;
        tmp.tm_isdst = -1;
        seconds = mktime(&tmp);
        break;
    }
    default:
        abort();
    }
    return seconds - rtc_ref_for_clock(YAVO_CLOCK_HOST);
}
