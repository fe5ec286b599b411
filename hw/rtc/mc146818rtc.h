// The MC146818 real-time clock with its 128 bytes of CMOS memory, at ports
// 0x70/0x71 of the ISA bus. The guest's time is derived on demand from a
// base time, the moment that base was taken and a sub-second offset, on the
// clock chosen for RTCs (`rtc_clock`, system/rtc.h).
#pragma once

#include <stdint.h>

#include "hw/isa/isa.h"
#include "system/memory.h"
#include "util/notify.h"
#include "util/timer.h"

#define TYPE_MC146818_RTC "mc146818rtc"

#define RTC_ISA_IRQ 8
#define RTC_ISA_BASE 0x70

// CMOS bytes of the clock.
#define RTC_SECONDS 0x00
#define RTC_SECONDS_ALARM 0x01
#define RTC_MINUTES 0x02
#define RTC_MINUTES_ALARM 0x03
#define RTC_HOURS 0x04
#define RTC_HOURS_ALARM 0x05
#define RTC_DAY_OF_WEEK 0x06
#define RTC_DAY_OF_MONTH 0x07
#define RTC_MONTH 0x08
#define RTC_YEAR 0x09
#define RTC_REG_A 0x0A
#define RTC_REG_B 0x0B
#define RTC_REG_C 0x0C
#define RTC_REG_D 0x0D
#define RTC_SHUTDOWN_STATUS 0x0F
#define RTC_CENTURY 0x32
#define RTC_IBM_PS2_CENTURY_BYTE 0x37

#define REG_A_UIP 0x80
#define REG_B_SET 0x80
#define REG_B_PIE 0x40
#define REG_B_AIE 0x20
#define REG_B_UIE 0x10
#define REG_B_SQWE 0x08
#define REG_B_DM 0x04
#define REG_B_24H 0x02
#define REG_C_IRQF 0x80
#define REG_C_PF 0x40
#define REG_C_AF 0x20
#define REG_C_UF 0x10
#define REG_C_MASK 0x70

// Interrupts re-injected on acknowledgement between two periodic ticks.
#define RTC_REINJECT_ON_ACK_COUNT 20

typedef struct Mc146818Rtc {
    IsaDevice parent_obj;

    MemoryRegion ports;
    MemoryRegion index_port;
    uint8_t cmos_data[128];
    uint8_t cmos_index;
    uint8_t irq;
    uint16_t iobase;
    int32_t base_year;
    uint64_t base_rtc;
    uint64_t last_update;
    int64_t offset;
    yavo_irq irq_out;
    YAVOTimer periodic_timer;
    int64_t next_periodic_time;
    YAVOTimer update_timer;
    uint64_t next_alarm_time;
    uint16_t irq_reinject_on_ack_count;
    uint32_t irq_coalesced;
    uint32_t period;
    YAVOTimer reinject_timer;
    bool reinject_timer_init;
    Notifier suspend_hook;
    int lost_tick_policy;
} Mc146818Rtc;

#define MC146818_RTC(obj) OBJECT_CHECK(Mc146818Rtc, (obj), TYPE_MC146818_RTC)

// Creates the RTC on the bus with the given base year and connects its
// output to `intercept_irq`, or to its ISA line when that is null. The
// machine gets the alias property "rtc-time".
Mc146818Rtc *mc146818_rtc_init(IsaBus *bus, int base_year, yavo_irq intercept_irq);
void mc146818rtc_set_cmos_data(Mc146818Rtc *s, int addr, int val);
int mc146818rtc_get_cmos_data(Mc146818Rtc *s, int addr);
// Drops the interrupts owed to the guest (rtc-reset-reinjection).
void rtc_reset_reinjection(Mc146818Rtc *rtc);
