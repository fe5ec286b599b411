// Clock signals between devices: a period (2^-32 ns units, 0 = stopped)
// handed down a tree of clocks, scaled by each clock's multiplier and
// divider, with callbacks before and after an input clock changes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "yom/object.h"

#define TYPE_CLOCK "clock"

typedef enum ClockEvent {
    ClockUpdate = 1,
    ClockPreUpdate = 2,
} ClockEvent;

typedef void ClockCallback(void *opaque, ClockEvent event);

typedef struct Clock Clock;
typedef struct SavedStateDescription SavedStateDescription;

// Saved state of a clock: "period", and the "clock/muldiv" subsection when
// the multiplier or divider differs from 1.
extern const SavedStateDescription vmstate_clock;
struct Clock {
    Object parent_obj;
    uint64_t period;
    char *canonical_path;
    ClockCallback *callback;
    void *callback_opaque;
    unsigned int callback_events;
    uint32_t multiplier;
    uint32_t divider;
    Clock *source;
    Clock *children;       // newest first
    Clock *sibling_next;   // link in the source's children list
};

#define CLOCK(obj) OBJECT_CHECK(Clock, (obj), TYPE_CLOCK)

#define CLOCK_PERIOD_1SEC (1000000000llu << 32)
#define CLOCK_PERIOD_FROM_NS(ns) ((ns) * (1llu << 32))
#define CLOCK_PERIOD_TO_NS(per) ((per) >> 32)
#define CLOCK_PERIOD_FROM_HZ(hz) (((hz) != 0) ? CLOCK_PERIOD_1SEC / (hz) : 0u)
#define CLOCK_PERIOD_TO_HZ(per) (((per) != 0) ? CLOCK_PERIOD_1SEC / (per) : 0u)

// Set by engine start-up when it runs under the test protocol.
extern bool clock_test_protocol_enabled;

Clock *clock_new(Object *parent, const char *name);
void clock_setup_canonical_path(Clock *clk);
void clock_set_callback(Clock *clk, ClockCallback *cb, void *opaque, unsigned int events);
void clock_clear_callback(Clock *clk);
void clock_set_source(Clock *clk, Clock *src);
bool clock_has_source(const Clock *clk);
bool clock_set(Clock *clk, uint64_t period);
static inline bool clock_set_hz(Clock *clk, unsigned hz) { return clock_set(clk, CLOCK_PERIOD_FROM_HZ(hz)); }
static inline bool clock_set_ns(Clock *clk, unsigned ns) { return clock_set(clk, CLOCK_PERIOD_FROM_NS(ns)); }
void clock_propagate(Clock *clk);
static inline void clock_update(Clock *clk, uint64_t period)
{
    if (clock_set(clk, period)) {
        clock_propagate(clk);
    }
}
static inline uint64_t clock_get(const Clock *clk) { return clk->period; }
static inline unsigned clock_get_hz(const Clock *clk) { return CLOCK_PERIOD_TO_HZ(clk->period); }
static inline bool clock_is_enabled(const Clock *clk) { return clk->period != 0; }
bool clock_set_mul_div(Clock *clk, uint32_t multiplier, uint32_t divider);
// The period this clock hands to its children.
uint64_t clock_get_child_period(const Clock *clk);
char *clock_display_freq(Clock *clk);  // g_free the result
