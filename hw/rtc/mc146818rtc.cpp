// The MC146818 RTC: clock bytes in BCD or binary and 12- or 24-hour form,
// the update cycle with its alarm, the periodic interrupt with lost-tick
// policies, RTC_CHANGE when the guest sets the clock, and saved state.
#include "hw/rtc/mc146818rtc.h"

#include <assert.h>
#include <glib.h>
#include <stddef.h>
#include <time.h>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/rtc/trace-events.h"
#include "migration/vmstate.h"
#include "util/icount.h"
#include "system/rtc.h"
#include "system/runstate.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/yapi-events-misc.h"
#include "yapi/yapi-types-machine.h"

// The delivered-interrupt counter of the local APIC, where it is linked in:
// without it every interrupt counts as delivered.
void kvm_reset_irq_delivered(void) __attribute__((weak));
int kvm_get_irq_delivered(void) __attribute__((weak));

namespace {

constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000LL;
constexpr int64_t RTC_CLOCK_RATE = 32768;
constexpr int64_t UIP_HOLD_LENGTH = 8 * NANOSECONDS_PER_SECOND / RTC_CLOCK_RATE;  // 244,140 ns

int64_t now_ns()
{
    return yavo_clock_get_ns(rtc_clock);
}

int64_t ns_to_ticks(int64_t ns)
{
    return (int64_t)((__int128)ns * RTC_CLOCK_RATE / NANOSECONDS_PER_SECOND);
}

int64_t ticks_to_ns(int64_t ticks)
{
    return (int64_t)((__int128)ticks * NANOSECONDS_PER_SECOND / RTC_CLOCK_RATE);
}

bool rtc_running(Mc146818Rtc *s)
{
    return !(s->cmos_data[RTC_REG_B] & REG_B_SET) && (s->cmos_data[RTC_REG_A] & 0x70) <= 0x20;
}

// Guest time in ns since the epoch, modulo 2^64; only the sub-second
// phase and the seconds derived from it separately are used.
uint64_t guest_elapsed_ns(Mc146818Rtc *s)
{
    return (uint64_t)now_ns() + (uint64_t)s->offset - s->last_update;
}

uint64_t guest_subsecond_ns(Mc146818Rtc *s)
{
    return guest_elapsed_ns(s) % NANOSECONDS_PER_SECOND;
}

int rtc_from_bcd(Mc146818Rtc *s, int a)
{
    if ((a & 0xC0) == 0xC0) {
        return -1;
    }
    if (s->cmos_data[RTC_REG_B] & REG_B_DM) {
        return a;
    }
    return ((a >> 4) * 10) + (a & 0x0F);
}

int rtc_to_bcd(Mc146818Rtc *s, int a)
{
    if (s->cmos_data[RTC_REG_B] & REG_B_DM) {
        return a;
    }
    return ((a / 10) << 4) | (a % 10);
}

// An hours byte in 24-hour form; -1 for a don't-care byte.
int rtc_hour24(Mc146818Rtc *s, int byte)
{
    if ((byte & 0xC0) == 0xC0) {
        return -1;
    }
    if (s->cmos_data[RTC_REG_B] & REG_B_24H) {
        return rtc_from_bcd(s, byte);
    }
    // In 12-hour form bit 7 is the PM flag, not part of the number.
    int hour = rtc_from_bcd(s, byte & 0x7F) % 12;
    return (byte & 0x80) ? hour + 12 : hour;
}

void rtc_set_cmos(Mc146818Rtc *s, const struct tm *tm)
{
    s->cmos_data[RTC_SECONDS] = (uint8_t)rtc_to_bcd(s, tm->tm_sec);
    s->cmos_data[RTC_MINUTES] = (uint8_t)rtc_to_bcd(s, tm->tm_min);
    if (s->cmos_data[RTC_REG_B] & REG_B_24H) {
        s->cmos_data[RTC_HOURS] = (uint8_t)rtc_to_bcd(s, tm->tm_hour);
    } else {
        int h = tm->tm_hour % 12;
        s->cmos_data[RTC_HOURS] = (uint8_t)rtc_to_bcd(s, h ? h : 12);
        if (tm->tm_hour >= 12) {
            s->cmos_data[RTC_HOURS] |= 0x80;
        }
    }
    s->cmos_data[RTC_DAY_OF_WEEK] = (uint8_t)rtc_to_bcd(s, tm->tm_wday + 1);
    s->cmos_data[RTC_DAY_OF_MONTH] = (uint8_t)rtc_to_bcd(s, tm->tm_mday);
    s->cmos_data[RTC_MONTH] = (uint8_t)rtc_to_bcd(s, tm->tm_mon + 1);
    int year = tm->tm_year + 1900 - s->base_year;
    s->cmos_data[RTC_YEAR] = (uint8_t)rtc_to_bcd(s, ((year % 100) + 100) % 100);
    s->cmos_data[RTC_CENTURY] = (uint8_t)rtc_to_bcd(s, year >= 0 ? year / 100 : 0);
}

void rtc_get_time(Mc146818Rtc *s, struct tm *tm)
{
    *tm = {};
    tm->tm_sec = rtc_from_bcd(s, s->cmos_data[RTC_SECONDS]);
    tm->tm_min = rtc_from_bcd(s, s->cmos_data[RTC_MINUTES]);
    tm->tm_hour = rtc_from_bcd(s, s->cmos_data[RTC_HOURS] & 0x7F);
    if (!(s->cmos_data[RTC_REG_B] & REG_B_24H)) {
        tm->tm_hour %= 12;
        if (s->cmos_data[RTC_HOURS] & 0x80) {
            tm->tm_hour += 12;
        }
    }
    tm->tm_wday = rtc_from_bcd(s, s->cmos_data[RTC_DAY_OF_WEEK]) - 1;
    tm->tm_mday = rtc_from_bcd(s, s->cmos_data[RTC_DAY_OF_MONTH]);
    tm->tm_mon = rtc_from_bcd(s, s->cmos_data[RTC_MONTH]) - 1;
    tm->tm_year = rtc_from_bcd(s, s->cmos_data[RTC_YEAR]) + s->base_year +
                  rtc_from_bcd(s, s->cmos_data[RTC_CENTURY]) * 100 - 1900;
}

void rtc_update_time(Mc146818Rtc *s)
{
    time_t guest_sec = (time_t)(s->base_rtc + guest_elapsed_ns(s) / NANOSECONDS_PER_SECOND);
    struct tm tm;
    // A time the host cannot break down (from a nonsense date the guest
    // set) leaves the bytes as they are.
    if (!gmtime_r(&guest_sec, &tm)) {
        return;
    }
    if (!(s->cmos_data[RTC_REG_B] & REG_B_SET)) {
        rtc_set_cmos(s, &tm);
    }
}

void rtc_set_time(Mc146818Rtc *s)
{
    struct tm tm;
    rtc_get_time(s, &tm);
    s->base_rtc = (uint64_t)mktimegm(&tm);
    s->last_update = (uint64_t)now_ns();
    char *path = object_get_canonical_path(OBJECT(s));
    yapi_event_send_rtc_change((int64_t)yavo_timedate_diff(&tm), path);
    g_free(path);
}

// Seconds from the current clock bytes to the next alarm match (1..86400).
int64_t get_next_alarm(Mc146818Rtc *s)
{
    rtc_update_time(s);
    int alarm_sec = rtc_from_bcd(s, s->cmos_data[RTC_SECONDS_ALARM]);
    int alarm_min = rtc_from_bcd(s, s->cmos_data[RTC_MINUTES_ALARM]);
    int alarm_hour = rtc_hour24(s, s->cmos_data[RTC_HOURS_ALARM]);
    int cur_sec = rtc_from_bcd(s, s->cmos_data[RTC_SECONDS]);
    int cur_min = rtc_from_bcd(s, s->cmos_data[RTC_MINUTES]);
    int cur_hour = rtc_hour24(s, s->cmos_data[RTC_HOURS]);

    if (alarm_hour == -1) {
        alarm_hour = cur_hour;
        if (alarm_min == -1) {
            alarm_min = cur_min;
            if (alarm_sec == -1) {
                alarm_sec = cur_sec + 1;
            } else if (cur_sec > alarm_sec) {
                alarm_min++;
            }
        } else if (cur_min == alarm_min) {
            if (alarm_sec == -1) {
                alarm_sec = cur_sec + 1;
            } else if (cur_sec > alarm_sec) {
                alarm_hour++;
            }
            if (alarm_sec == 60) {
                alarm_sec = 0;
                alarm_hour++;
            }
        } else if (cur_min > alarm_min) {
            alarm_hour++;
        }
    } else if (cur_hour == alarm_hour) {
        if (alarm_min == -1) {
            alarm_min = cur_min;
            if (alarm_sec == -1) {
                alarm_sec = cur_sec + 1;
            } else if (cur_sec > alarm_sec) {
                alarm_min++;
            }
            if (alarm_sec == 60) {
                alarm_sec = 0;
                alarm_min++;
            }
            alarm_min %= 60;
        } else if (cur_min == alarm_min) {
            if (alarm_sec == -1) {
                alarm_sec = cur_sec + 1;
            }
            alarm_sec %= 60;
        }
    }
    if (alarm_min == -1) {
        alarm_min = 0;
    }
    if (alarm_sec == -1) {
        alarm_sec = 0;
    }
    if (alarm_sec == 60) {
        alarm_sec = 0;
        alarm_min++;
    }
    if (alarm_min == 60) {
        alarm_min = 0;
        alarm_hour++;
    }
    alarm_hour %= 24;

    int64_t diff = (((int64_t)alarm_hour - cur_hour) * 60 + alarm_min - cur_min) * 60 + alarm_sec - cur_sec;
    if (diff <= 0) {
        diff += 86400;
    }
    // Clock bytes outside their ranges (the guest may write any value)
    // still give an alarm within a day.
    if (diff <= 0 || diff > 86400) {
        diff = 86400;
    }
    return diff;
}

void check_update_timer(Mc146818Rtc *s)
{
    uint8_t *cmos = s->cmos_data;
    if ((cmos[RTC_REG_A] & 0x60) == 0x60) {
        // The divider is held in reset: no update cycle, so UIP is clear.
        cmos[RTC_REG_A] &= ~REG_A_UIP;
        timer_del(&s->update_timer);
        return;
    }
    int64_t now = now_ns();
    int64_t next_update_time = now + NANOSECONDS_PER_SECOND - (int64_t)guest_subsecond_ns(s);
    int64_t next_alarm_sec = get_next_alarm(s);
    s->next_alarm_time = (uint64_t)(next_update_time + (next_alarm_sec - 1) * NANOSECONDS_PER_SECOND);
    if (!(cmos[RTC_REG_A] & REG_A_UIP) && (cmos[RTC_REG_C] & REG_C_UF)) {
        // UF is already set: nothing to do until the alarm, if that can
        // still be signalled.
        if ((cmos[RTC_REG_B] & REG_B_SET) || (cmos[RTC_REG_C] & REG_C_AF)) {
            timer_del(&s->update_timer);
            return;
        }
        next_update_time = (int64_t)s->next_alarm_time;
    }
    if (!timer_pending(&s->update_timer) || timer_expire_time_ns(&s->update_timer) != next_update_time) {
        timer_mod_ns(&s->update_timer, next_update_time);
    }
}

bool update_in_progress(Mc146818Rtc *s)
{
    if (!rtc_running(s)) {
        return false;
    }
    if (timer_pending(&s->update_timer)) {
        int64_t next_update_time = timer_expire_time_ns(&s->update_timer);
        if (now_ns() >= next_update_time - UIP_HOLD_LENGTH) {
            s->cmos_data[RTC_REG_A] |= REG_A_UIP;
            return true;
        }
    }
    return guest_subsecond_ns(s) >= (uint64_t)(NANOSECONDS_PER_SECOND - UIP_HOLD_LENGTH);
}

void rtc_update_timer(void *opaque)
{
    Mc146818Rtc *s = (Mc146818Rtc *)opaque;
    uint8_t *cmos = s->cmos_data;
    if ((cmos[RTC_REG_A] & 0x60) == 0x60) {
        return;  // the divider went into reset: no update
    }
    rtc_update_time(s);
    cmos[RTC_REG_A] &= ~REG_A_UIP;
    uint8_t irqs = REG_C_UF;
    if ((uint64_t)now_ns() >= s->next_alarm_time) {
        irqs |= REG_C_AF;
        if (cmos[RTC_REG_B] & REG_B_AIE) {
            yavo_system_wakeup_request(WAKEUP_REASON_RTC, nullptr);
        }
    }
    uint8_t new_irqs = irqs & ~cmos[RTC_REG_C];
    cmos[RTC_REG_C] |= irqs;
    if (new_irqs & cmos[RTC_REG_B]) {
        cmos[RTC_REG_C] |= REG_C_IRQF;
        yavo_irq_raise(s->irq_out);
    }
    check_update_timer(s);
}

// ---- periodic interrupt ----

uint32_t rtc_periodic_clock_ticks(Mc146818Rtc *s)
{
    if (!(s->cmos_data[RTC_REG_B] & REG_B_PIE)) {
        return 0;
    }
    int rs = s->cmos_data[RTC_REG_A] & 0x0F;
    if (rs == 0) {
        return 0;
    }
    if (rs <= 2) {
        rs += 7;  // 256 Hz and 128 Hz, not 32 kHz and 16 kHz
    }
    return 1u << (rs - 1);
}

bool slew(Mc146818Rtc *s)
{
    return s->lost_tick_policy == LOST_TICK_POLICY_SLEW;
}

// Raises the line and tells whether the interrupt reached the CPU as a new
// one rather than merging with one already pending.
bool rtc_policy_slew_deliver_irq(Mc146818Rtc *s)
{
    if (kvm_reset_irq_delivered) {
        kvm_reset_irq_delivered();
    }
    yavo_irq_raise(s->irq_out);
    return !kvm_get_irq_delivered || kvm_get_irq_delivered() != 0;
}

void rtc_coalesced_timer_update(Mc146818Rtc *s)
{
    if (!s->reinject_timer_init) {
        return;
    }
    if (s->irq_coalesced == 0 || s->period == 0) {
        timer_del(&s->reinject_timer);
        return;
    }
    uint32_t c = (s->irq_coalesced < 7 ? s->irq_coalesced : 7) + 1;
    // At least one tick apart: a period shorter than its slots would
    // re-arm the timer at the current time again and again while the
    // interrupts keep merging.
    uint32_t slot = s->period / c;
    timer_mod_ns(&s->reinject_timer, now_ns() + ticks_to_ns(slot ? slot : 1));
}

void rtc_coalesced_timer(void *opaque)
{
    Mc146818Rtc *s = (Mc146818Rtc *)opaque;
    if (s->irq_coalesced != 0) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        if (rtc_policy_slew_deliver_irq(s)) {
            s->irq_coalesced--;
        }
    }
    rtc_coalesced_timer_update(s);
}

void periodic_timer_update(Mc146818Rtc *s, int64_t current_time, uint32_t old_period, bool period_change)
{
    uint32_t period = rtc_periodic_clock_ticks(s);
    s->period = period;
    if (!period) {
        s->irq_coalesced = 0;
        timer_del(&s->periodic_timer);
        rtc_coalesced_timer_update(s);
        return;
    }
    int64_t cur_clock = ns_to_ticks(current_time);
    int64_t lost_clock = 0;
    if (old_period && period_change) {
        int64_t last_periodic_clock = ns_to_ticks(s->next_periodic_time) - old_period;
        lost_clock = cur_clock - last_periodic_clock;
        // A clock that went backwards (the host clock can) loses nothing.
        if (lost_clock < 0) {
            lost_clock = 0;
        }
    }
    if (slew(s)) {
        uint32_t old_coalesced = s->irq_coalesced;
        lost_clock += (int64_t)s->irq_coalesced * old_period;
        int64_t owed = lost_clock / period;
        s->irq_coalesced = owed > UINT32_MAX ? UINT32_MAX : (uint32_t)owed;
        lost_clock %= period;
        if (old_coalesced != s->irq_coalesced || old_period != period) {
            rtc_coalesced_timer_update(s);
        }
    } else if (lost_clock > period) {
        lost_clock = period;
    }
    assert(lost_clock >= 0 && lost_clock <= period);
    int64_t next_irq_clock = cur_clock + period - lost_clock;
    s->next_periodic_time = ticks_to_ns(next_irq_clock) + 1;
    timer_mod_ns(&s->periodic_timer, s->next_periodic_time);
}

void rtc_periodic_timer(void *opaque)
{
    Mc146818Rtc *s = (Mc146818Rtc *)opaque;
    periodic_timer_update(s, s->next_periodic_time, s->period, false);
    s->cmos_data[RTC_REG_C] |= REG_C_PF;
    if (!(s->cmos_data[RTC_REG_B] & REG_B_PIE)) {
        return;
    }
    s->cmos_data[RTC_REG_C] |= REG_C_IRQF;
    if (slew(s)) {
        if (s->irq_reinject_on_ack_count >= RTC_REINJECT_ON_ACK_COUNT) {
            s->irq_reinject_on_ack_count = 0;
        }
        if (!rtc_policy_slew_deliver_irq(s)) {
            s->irq_coalesced++;
            rtc_coalesced_timer_update(s);
        }
    } else {
        yavo_irq_raise(s->irq_out);
    }
}

// ---- ports ----

void cmos_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    Mc146818Rtc *s = (Mc146818Rtc *)opaque;
    uint8_t *cmos = s->cmos_data;
    uint8_t data = (uint8_t)val;
    if ((addr & 1) == 0) {
        s->cmos_index = data & 0x7F;
        return;
    }
    trace_mc146818_rtc_ioport_write(s->cmos_index, data);
    switch (s->cmos_index) {
    case RTC_SECONDS_ALARM:
    case RTC_MINUTES_ALARM:
    case RTC_HOURS_ALARM:
        cmos[s->cmos_index] = data;
        check_update_timer(s);
        break;
    case RTC_IBM_PS2_CENTURY_BYTE:
        s->cmos_index = RTC_CENTURY;
        [[fallthrough]];
    case RTC_CENTURY:
    case RTC_SECONDS:
    case RTC_MINUTES:
    case RTC_HOURS:
    case RTC_DAY_OF_WEEK:
    case RTC_DAY_OF_MONTH:
    case RTC_MONTH:
    case RTC_YEAR:
        cmos[s->cmos_index] = data;
        if (rtc_running(s)) {
            rtc_set_time(s);
            check_update_timer(s);
        }
        break;
    case RTC_REG_A: {
        bool update_periodic_timer = ((cmos[RTC_REG_A] ^ data) & 0x0F) != 0;
        uint32_t old_period = rtc_periodic_clock_ticks(s);
        if ((data & 0x60) == 0x60) {
            if (rtc_running(s)) {
                rtc_update_time(s);
            }
            cmos[RTC_REG_A] &= ~REG_A_UIP;
        } else if (((cmos[RTC_REG_A] & 0x60) == 0x60) && (data & 0x70) <= 0x20) {
            // Leaving divider reset: the first update comes half a second
            // later.
            if (!(cmos[RTC_REG_B] & REG_B_SET)) {
                s->offset = 500000000;
                rtc_set_time(s);
            }
            cmos[RTC_REG_A] &= ~REG_A_UIP;
        }
        cmos[RTC_REG_A] = (data & ~REG_A_UIP) | (cmos[RTC_REG_A] & REG_A_UIP);
        if (update_periodic_timer) {
            periodic_timer_update(s, now_ns(), old_period, true);
        }
        check_update_timer(s);
        break;
    }
    case RTC_REG_B: {
        bool update_periodic_timer = ((cmos[RTC_REG_B] ^ data) & REG_B_PIE) != 0;
        uint32_t old_period = rtc_periodic_clock_ticks(s);
        if (data & REG_B_SET) {
            if (rtc_running(s)) {
                rtc_update_time(s);
            }
            cmos[RTC_REG_A] &= ~REG_A_UIP;
            data &= ~REG_B_UIE;
        } else if ((cmos[RTC_REG_B] & REG_B_SET) && (cmos[RTC_REG_A] & 0x70) <= 0x20) {
            // Leaving set mode keeps the sub-second phase.
            s->offset = (int64_t)guest_subsecond_ns(s);
            rtc_set_time(s);
        }
        if (data & cmos[RTC_REG_C] & REG_C_MASK) {
            cmos[RTC_REG_C] |= REG_C_IRQF;
            yavo_irq_raise(s->irq_out);
        } else {
            cmos[RTC_REG_C] &= ~REG_C_IRQF;
            yavo_irq_lower(s->irq_out);
        }
        cmos[RTC_REG_B] = data;
        if (update_periodic_timer) {
            periodic_timer_update(s, now_ns(), old_period, true);
        }
        check_update_timer(s);
        break;
    }
    case RTC_REG_C:
    case RTC_REG_D:
        break;
    default:
        cmos[s->cmos_index] = data;
        break;
    }
}

uint64_t cmos_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    Mc146818Rtc *s = (Mc146818Rtc *)opaque;
    uint8_t *cmos = s->cmos_data;
    if ((addr & 1) == 0) {
        return 0xFF;
    }
    uint8_t ret;
    switch (s->cmos_index) {
    case RTC_IBM_PS2_CENTURY_BYTE:
        s->cmos_index = RTC_CENTURY;
        [[fallthrough]];
    case RTC_CENTURY:
    case RTC_SECONDS:
    case RTC_MINUTES:
    case RTC_HOURS:
    case RTC_DAY_OF_WEEK:
    case RTC_DAY_OF_MONTH:
    case RTC_MONTH:
    case RTC_YEAR:
        if (rtc_running(s)) {
            rtc_update_time(s);
        }
        ret = cmos[s->cmos_index];
        break;
    case RTC_REG_A:
        ret = cmos[RTC_REG_A];
        if (update_in_progress(s)) {
            ret |= REG_A_UIP;
        }
        break;
    case RTC_REG_C:
        ret = cmos[RTC_REG_C];
        yavo_irq_lower(s->irq_out);
        cmos[RTC_REG_C] = 0x00;
        if (ret & (REG_C_UF | REG_C_AF)) {
            check_update_timer(s);
        }
        if (slew(s) && s->irq_coalesced && (cmos[RTC_REG_B] & REG_B_PIE) &&
            s->irq_reinject_on_ack_count < RTC_REINJECT_ON_ACK_COUNT) {
            s->irq_reinject_on_ack_count++;
            cmos[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
            if (rtc_policy_slew_deliver_irq(s)) {
                s->irq_coalesced--;
            }
        }
        break;
    default:
        ret = cmos[s->cmos_index];
        break;
    }
    trace_mc146818_rtc_ioport_read(s->cmos_index, ret);
    return ret;
}

const MemoryRegionAccessOps cmos_ops = {
    .read = cmos_ioport_read,
    .write = cmos_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 1},
    .impl = {.min_size = 1, .max_size = 1},
};

// ---- life cycle ----

void rtc_get_date(Object *obj, struct tm *current_tm, Error **)
{
    Mc146818Rtc *s = MC146818_RTC(obj);
    rtc_update_time(s);
    rtc_get_time(s, current_tm);
}

void rtc_notify_suspend(Notifier *notifier, void *)
{
    Mc146818Rtc *s = (Mc146818Rtc *)((char *)notifier - offsetof(Mc146818Rtc, suspend_hook));
    mc146818rtc_set_cmos_data(s, RTC_SHUTDOWN_STATUS, 0xFE);
}

void rtc_realizefn(DeviceState *dev, Error **errp)
{
    IsaDevice *isadev = ISA_DEVICE(dev);
    Mc146818Rtc *s = MC146818_RTC(dev);

    s->cmos_data[RTC_REG_A] = 0x26;
    s->cmos_data[RTC_REG_B] = 0x02;
    s->cmos_data[RTC_REG_C] = 0x00;
    s->cmos_data[RTC_REG_D] = 0x80;

    // A base year of 2000 keeps the full year in the year and century bytes.
    if (s->base_year == 2000) {
        s->base_year = 0;
    }
    if (s->irq >= 16) {
        error_setg(errp, "Maximum value for \"irq\" is: %u", 15u);
        return;
    }
    if (s->lost_tick_policy != LOST_TICK_POLICY_DISCARD && s->lost_tick_policy != LOST_TICK_POLICY_SLEW) {
        error_setg(errp, "Invalid lost tick policy.");
        return;
    }

    struct tm tm;
    yavo_get_timedate(&tm, 0);
    s->base_rtc = (uint64_t)mktimegm(&tm);
    s->last_update = (uint64_t)now_ns();
    s->offset = 0;
    rtc_set_cmos(s, &tm);

    if (slew(s)) {
        timer_init_ns(&s->reinject_timer, rtc_clock, rtc_coalesced_timer, s);
        s->reinject_timer_init = true;
    }
    timer_init_ns(&s->periodic_timer, rtc_clock, rtc_periodic_timer, s);
    timer_init_ns(&s->update_timer, rtc_clock, rtc_update_timer, s);
    check_update_timer(s);

    s->suspend_hook.notify = rtc_notify_suspend;
    yavo_register_suspend_notifier(&s->suspend_hook);

    memory_region_init_io(&s->ports, OBJECT(s), &cmos_ops, s, "rtc", 2);
    memory_region_set_flush_coalesced(&s->ports);
    memory_region_init_io(&s->index_port, OBJECT(s), &cmos_ops, s, "rtc-index", 1);
    memory_region_add_subregion(&s->ports, 0, &s->index_port);
    memory_region_add_coalescing(&s->index_port, 0, 1);
    isa_register_ioport(isadev, &s->ports, s->iobase);

    ydev_init_gpio_out(dev, &s->irq_out, 1);
}

void rtc_unrealizefn(DeviceState *dev)
{
    Mc146818Rtc *s = MC146818_RTC(dev);
    if (s->ports.container) {
        memory_region_del_subregion(s->ports.container, &s->ports);
    }
    notifier_remove(&s->suspend_hook);
    timer_del(&s->periodic_timer);
    timer_deinit(&s->periodic_timer);
    timer_del(&s->update_timer);
    timer_deinit(&s->update_timer);
    if (s->reinject_timer_init) {
        timer_del(&s->reinject_timer);
        timer_deinit(&s->reinject_timer);
        s->reinject_timer_init = false;
    }
}

void rtc_reset_enter(Object *obj, ResetType)
{
    Mc146818Rtc *s = MC146818_RTC(obj);
    // A guest suspend survives the reset that resumes it.
    if (s->cmos_data[RTC_SHUTDOWN_STATUS] != 0xFE) {
        s->cmos_data[RTC_SHUTDOWN_STATUS] = 0x00;
    }
    s->cmos_data[RTC_REG_B] &= ~(REG_B_PIE | REG_B_AIE | REG_B_SQWE);
    s->cmos_data[RTC_REG_C] &= ~(REG_C_UF | REG_C_IRQF | REG_C_PF | REG_C_AF);
    check_update_timer(s);
    if (slew(s)) {
        s->irq_coalesced = 0;
        s->irq_reinject_on_ack_count = 0;
    }
}

void rtc_reset_hold(Object *obj, ResetType)
{
    yavo_irq_lower(MC146818_RTC(obj)->irq_out);
}

// ---- saved state ----

int rtc_pre_save(void *opaque)
{
    rtc_update_time((Mc146818Rtc *)opaque);
    return 0;
}

int rtc_post_load(void *opaque, int version_id)
{
    Mc146818Rtc *s = (Mc146818Rtc *)opaque;
    if (version_id <= 2 || rtc_clock == YAVO_CLOCK_REALTIME) {
        rtc_set_time(s);
        s->offset = 0;
        check_update_timer(s);
    }
    s->offset %= NANOSECONDS_PER_SECOND;
    if (s->offset < 0) {
        s->offset += NANOSECONDS_PER_SECOND;
    }
    s->period = rtc_periodic_clock_ticks(s);
    if (replay_mode == REPLAY_MODE_NONE) {
        int64_t now = now_ns();
        if (now < s->next_periodic_time || now > s->next_periodic_time + 60 * NANOSECONDS_PER_SECOND) {
            periodic_timer_update(s, now, s->period, false);
        }
    }
    if (version_id >= 2 && slew(s)) {
        rtc_coalesced_timer_update(s);
    }
    return 0;
}

bool rtc_irq_reinject_on_ack_count_needed(void *opaque)
{
    return ((Mc146818Rtc *)opaque)->irq_reinject_on_ack_count != 0;
}

#define F(name, type, size) \
    SavedStateField { #name, offsetof(Mc146818Rtc, name), size, 0, 0, 0, 0, &vmstate_info_##type, VMS_SCALAR, nullptr, 0, 0, nullptr }
#define F_ARRAY(name, type, n) \
    SavedStateField { #name, offsetof(Mc146818Rtc, name), 1, 0, 0, n, 0, &vmstate_info_##type, VMS_ARRAY, nullptr, 0, 0, nullptr }
#define F_UNUSED(n) \
    SavedStateField { "unused", 0, n, 0, 0, 0, 0, &vmstate_info_unused_buffer, VMS_BYTES, nullptr, 0, 0, nullptr }
#define F_TIMER(name) \
    SavedStateField { #name, offsetof(Mc146818Rtc, name), sizeof(YAVOTimer), 0, 0, 0, 0, &vmstate_info_timer, VMS_SCALAR, nullptr, 0, 0, nullptr }
#define F_END SavedStateField { nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr }

const SavedStateField reinject_fields[] = {F(irq_reinject_on_ack_count, uint16, 2), F_END};

const SavedStateDescription vmstate_rtc_irq_reinject_on_ack_count = {
    .name = "mc146818rtc/irq_reinject_on_ack_count",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = rtc_irq_reinject_on_ack_count_needed,
    .fields = reinject_fields,
};

const SavedStateDescription *const rtc_subsections[] = {&vmstate_rtc_irq_reinject_on_ack_count, nullptr};

const SavedStateField rtc_fields[] = {
    F_ARRAY(cmos_data, uint8, 128),
    F(cmos_index, uint8, 1),
    F_UNUSED(7 * 4),
    F_TIMER(periodic_timer),
    F(next_periodic_time, int64, 8),
    F_UNUSED(3 * 8),
    F(irq_coalesced, uint32, 4),
    F(period, uint32, 4),
    F(base_rtc, uint64, 8),
    F(last_update, uint64, 8),
    F(offset, int64, 8),
    F_TIMER(update_timer),
    F(next_alarm_time, uint64, 8),
    F_END,
};

const SavedStateDescription vmstate_rtc = {
    .name = "mc146818rtc",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = rtc_post_load,
    .pre_save = rtc_pre_save,
    .fields = rtc_fields,
    .subsections = rtc_subsections,
};

const DeviceProperty mc146818rtc_properties[] = {
    DEFINE_PROP_INT32("base_year", Mc146818Rtc, base_year, 1980),
    DEFINE_PROP_UINT16("iobase", Mc146818Rtc, iobase, RTC_ISA_BASE),
    DEFINE_PROP_UINT8("irq", Mc146818Rtc, irq, RTC_ISA_IRQ),
    DEFINE_PROP_SIGNED("lost_tick_policy", Mc146818Rtc, lost_tick_policy, LOST_TICK_POLICY_DISCARD,
                       ydev_prop_losttickpolicy, int),
};

void rtc_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    dc->realize = rtc_realizefn;
    dc->unrealize = rtc_unrealizefn;
    dc->vmsd = &vmstate_rtc;
    rc->phases.enter = rtc_reset_enter;
    rc->phases.hold = rtc_reset_hold;
    device_class_set_props(dc, mc146818rtc_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
    object_class_property_add_tm(klass, "date", rtc_get_date);
}

const TypeDescriptor mc146818rtc_info = {
    .name = TYPE_MC146818_RTC,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(Mc146818Rtc),
    .class_init = rtc_class_initfn,
};

void mc146818rtc_register_types(void)
{
    type_register_static(&mc146818rtc_info);
}

}  // namespace

type_init(mc146818rtc_register_types)

void mc146818rtc_set_cmos_data(Mc146818Rtc *s, int addr, int val)
{
    assert(addr >= 0 && addr <= 127);
    s->cmos_data[addr] = (uint8_t)val;
}

int mc146818rtc_get_cmos_data(Mc146818Rtc *s, int addr)
{
    assert(addr >= 0 && addr <= 127);
    return s->cmos_data[addr];
}

void rtc_reset_reinjection(Mc146818Rtc *rtc)
{
    rtc->irq_coalesced = 0;
}

Mc146818Rtc *mc146818_rtc_init(IsaBus *bus, int base_year, yavo_irq intercept_irq)
{
    IsaDevice *isadev = isa_new(TYPE_MC146818_RTC);
    DeviceState *dev = DEVICE(isadev);
    Mc146818Rtc *s = MC146818_RTC(isadev);
    ydev_prop_set_int32(dev, "base_year", base_year);
    isa_realize_and_unref(isadev, bus, &error_fatal);
    if (intercept_irq) {
        ydev_connect_gpio_out(dev, 0, intercept_irq);
    } else {
        isa_connect_gpio_out(isadev, 0, s->irq);
    }
    object_property_add_alias(ydev_get_machine(), "rtc-time", OBJECT(isadev), "date");
    return s;
}
