// What every i8254 variant shares: the counting arithmetic, the channel
// information, reset, the port mapping, properties and saved state.
#include <errno.h>
#include <stddef.h>

#include "hw/core/ydev-properties.h"
#include "hw/timer/i8254-trace.h"
#include "hw/timer/i8254.h"
#include "migration/vmstate.h"
#include "util/module.h"

// Derives a channel's output level and next edge from the time since its count was loaded, so
// nothing has to be stepped clock by clock. pit_elapsed_clocks turns virtual nanoseconds into
// input clocks, and the output and transition functions apply the channel's mode to that number.
// The periodic modes divide by the count, so it must not be zero; reset and the check after
// loading saved state both keep to this. Gate, information and migration calls are passed on to
// the hooks that a variant puts in PITCommonClass.
#define NS_PER_SEC 1000000000LL

// a * b / c with a 128-bit product, rounded towards minus infinity.
static int64_t muldiv(int64_t a, int64_t b, int64_t c)
{
    // With PIT_FREQ as factor, a 64-bit product would overflow after about 7,700 seconds of
    // nanoseconds, hence the wider type.
    __int128 p = (__int128)a * b;
    __int128 q = p / c;
    // Division truncates towards zero, so an inexact negative quotient is one too high: -1 ns
    // gives 0 clocks and is corrected to -1.
    if ((p % c) != 0 && (p < 0)) {
        q--;
    }
    return (int64_t)q;
}

int64_t pit_elapsed_clocks(const PITChannelState *s, int64_t current_time)
{
    // Only whole clocks count: 838 ns after the load is still clock 0, 839 ns is clock 1. The
    // result is negative when current_time lies before the load.
    return muldiv(current_time - s->count_load_time, PIT_FREQ, NS_PER_SEC);
}

// Remainder in 0..count-1 whatever the sign of d (a clock behind the load
// time only happens with a restored state).
static int64_t mod_count(int64_t d, int32_t count)
{
    // The % operator keeps the sign of d: for d = -1 and count 1000 it gives -1, which becomes
    // 999.
    int64_t r = d % count;
    return r < 0 ? r + count : r;
}

int pit_get_out(PITChannelState *s, int64_t current_time)
{
    int64_t d = pit_elapsed_clocks(s, current_time);
    switch (s->mode) {
    case 2:
        // High for one clock at each multiple of the count. The d > 0 test keeps the output low
        // right after a load, where the remainder is zero too.
        return d > 0 && mod_count(d, s->count) == 0;
    case 3:
        // An odd count gives the extra clock to the high half: 1001 is high for 501 clocks and low
        // for 500.
        return mod_count(d, s->count) < (s->count + 1) >> 1;
    case 4:
    case 5:
        return d == s->count;
    default:  // 0, 1, 6, 7
        return d >= s->count;
    }
}

int64_t pit_get_next_transition_time(PITChannelState *s, int64_t current_time)
{
    int64_t d = pit_elapsed_clocks(s, current_time);
    int64_t next_time;
    switch (s->mode) {
    case 2: {
        // The clock at which the current period began: d = 2500 with count 1000 gives 2000. The
        // choice below relies on the nanosecond result being rounded down. With count 1000, the
        // wakeup for clock 1001 comes while 1000 clocks have elapsed and reads high; the next, for
        // clock 2000, comes at 1999 and reads low.
        int64_t base = d - mod_count(d, s->count);
        if (d - base == 0 && d != 0) {
            next_time = base + s->count;
        } else {
            next_time = base + s->count + 1;
        }
        break;
    }
    case 3: {
        int64_t base = d - mod_count(d, s->count);
        int64_t period2 = (s->count + 1) >> 1;
        if (d - base < period2) {
            next_time = base + period2;
        } else {
            next_time = base + s->count;
        }
        break;
    }
    case 4:
    case 5:
        // The strobe has two edges: with count 700 it rises at 700 and falls at 701. After that -1
        // reports that no edge is left.
        if (d < s->count) {
            next_time = s->count;
        } else if (d == s->count) {
            next_time = s->count + 1;
        } else {
            return -1;
        }
        break;
    default:  // 0, 1, 6, 7
        if (d < s->count) {
            next_time = s->count;
        } else {
            // The output has gone high and stays so until a new load or gate trigger, so there is
            // nothing to wait for.
            return -1;
        }
        break;
    }
    // Rounding down can wake the timer just short of the edge: clock 500 becomes 419047 ns, where
    // only 499 clocks have elapsed. The next call then lands on the same time, and the step to one
    // nanosecond later reaches clock 500. The result must lie after current_time, or the timer
    // would be armed again for the same instant.
    next_time = s->count_load_time + muldiv(next_time, NS_PER_SEC, PIT_FREQ);
    // Rounding can land on or before now: the edge is then due at once.
    if (next_time <= current_time) {
        next_time = current_time + 1;
    }
    return next_time;
}

void pit_get_channel_info_common(PITCommonState *s, PITChannelState *sc, PITChannelInfo *info)
{
    info->gate = sc->gate;
    info->mode = sc->mode;
    // This is the reload value, not the running count.
    info->initial_count = sc->count;
    info->out = pit_get_out(sc, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
}

void pit_set_gate(IsaDevice *dev, int channel, int val)
{
    PITCommonState *pit = PIT_COMMON(dev);
    PITCommonClass *c = PIT_COMMON_GET_CLASS(pit);
    if (channel < 0 || channel > 2) {
        return;
    }
    c->gate_hook(pit, &pit->channels[channel], val);
}

void pit_get_channel_info(IsaDevice *dev, int channel, PITChannelInfo *info)
{
    PITCommonState *pit = PIT_COMMON(dev);
    PITCommonClass *c = PIT_COMMON_GET_CLASS(pit);
    c->info_hook(pit, &pit->channels[channel], info);
}

void pit_reset_common(PITCommonState *pit)
{
    for (int i = 0; i < 3; i++) {
        PITChannelState *s = &pit->channels[i];
        s->mode = 3;
        // Channel 2 alone starts with its gate low, so the first pit_set_gate of 1 on it is a
        // rising edge.
        s->gate = (i != 2);
        s->count_load_time = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        s->count = 0x10000;
        // Needs the mode, load time and count set above; the first edge is 32768 clocks away.
        // Reset leaves irq_disabled alone, and while it is set next_transition_time keeps its old
        // value.
        if (i == 0 && !s->irq_disabled) {
            s->next_transition_time = pit_get_next_transition_time(s, s->count_load_time);
        }
    }
}

static void pit_common_realize(DeviceState *dev, Error **errp)
{
    PITCommonState *pit = PIT_COMMON(dev);
    // The region must be initialised by now, so a variant sets up ioports before it calls this
    // realize.
    isa_register_ioport(ISA_DEVICE(dev), &pit->ioports, (uint16_t)pit->iobase);
    ydev_set_legacy_instance_id(dev, (int)pit->iobase, 2);
}

// ---------------------------------------------------------------------------
// Saved state

static int pit_dispatch_pre_save(void *opaque)
{
    PITCommonState *s = (PITCommonState *)opaque;
    PITCommonClass *c = PIT_COMMON_GET_CLASS(s);
    // Hooks for saving and loading are optional; a variant may leave them null.
    if (c->before_save_hook) {
        c->before_save_hook(s);
    }
    return 0;
}

static int pit_dispatch_post_load(void *opaque, int version_id)
{
    PITCommonState *s = (PITCommonState *)opaque;
    PITCommonClass *c = PIT_COMMON_GET_CLASS(s);
    // The counting arithmetic divides by the count: a stream with a count
    // the hardware cannot hold is refused.
    for (int i = 0; i < 3; i++) {
        // Refusing here also skips the hook below, so no timer is armed from a rejected stream.
        if (s->channels[i].count < 1 || s->channels[i].count > 0x10000) {
            return -EINVAL;
        }
    }
    if (c->after_load_hook) {
        c->after_load_hook(s);
    }
    return 0;
}

// The member's name becomes the field's name in the description; size must match the width of the
// member and of its type handler.
#define CH_FIELD(name, type, size)                                             \
    {#name, offsetof(PITChannelState, name), size, 0, 0, 0, 0, &type, VMS_SCALAR, nullptr, 0, 0, nullptr}
#define FIELD_END {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr}

static const SavedStateField vmstate_pit_channel_fields[] = {
    CH_FIELD(count, vmstate_info_int32, 4),
    CH_FIELD(latched_count, vmstate_info_uint16, 2),
    CH_FIELD(count_latched, vmstate_info_uint8, 1),
    CH_FIELD(status_latched, vmstate_info_uint8, 1),
    CH_FIELD(status, vmstate_info_uint8, 1),
    CH_FIELD(read_state, vmstate_info_uint8, 1),
    CH_FIELD(write_state, vmstate_info_uint8, 1),
    CH_FIELD(write_latch, vmstate_info_uint8, 1),
    CH_FIELD(rw_mode, vmstate_info_uint8, 1),
    CH_FIELD(mode, vmstate_info_uint8, 1),
    CH_FIELD(bcd, vmstate_info_uint8, 1),
    CH_FIELD(gate, vmstate_info_uint8, 1),
    CH_FIELD(count_load_time, vmstate_info_int64, 8),
    CH_FIELD(next_transition_time, vmstate_info_int64, 8),
    FIELD_END,
};

static const SavedStateDescription vmstate_pit_channel = {
    .name = "pit channel",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_pit_channel_fields,
};

// Channel 0's next_transition_time is listed twice, inside its channel and on its own, and both
// entries refer to the same member. The order of entries is the order in the stream, so moving one
// changes the format.
static const SavedStateField vmstate_pit_common_fields[] = {
    {"channels[0].irq_disabled", offsetof(PITCommonState, channels[0].irq_disabled), 4, 0, 0, 0, 0,
     &vmstate_info_uint32, VMS_SCALAR, nullptr, 3, 0, nullptr},
    {"channels", offsetof(PITCommonState, channels), sizeof(PITChannelState), 0, 0, 3, 0, nullptr,
     VMS_NESTED | VMS_ARRAY, &vmstate_pit_channel, 2, 0, nullptr},
    {"channels[0].next_transition_time", offsetof(PITCommonState, channels[0].next_transition_time),
     8, 0, 0, 0, 0, &vmstate_info_int64, VMS_SCALAR, nullptr, 0, 0, nullptr},
    FIELD_END,
};

static const SavedStateDescription vmstate_pit_common = {
    .name = "i8254",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = pit_dispatch_post_load,
    .pre_save = pit_dispatch_pre_save,
    .fields = vmstate_pit_common_fields,
};

// ---------------------------------------------------------------------------
// Type

static const DeviceProperty pit_common_properties[] = {
    DEFINE_PROP_UINT32("iobase", PITCommonState, iobase, 0xFFFFFFFFu),
};

static void pit_common_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_props(dc, pit_common_properties);
    // A variant replaces this realize in its own class_init and has to call it from there.
    dc->realize = pit_common_realize;
    dc->vmsd = &vmstate_pit_common;
    // Created by the board only.
    dc->user_creatable = false;
}

static const TypeDescriptor pit_common_type = {
    .name = TYPE_PIT_COMMON,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PITCommonState),
    .abstract = true,
    .class_size = sizeof(PITCommonClass),
    .class_init = pit_common_class_init,
};

static void register_devices(void)
{
    type_register_static(&pit_common_type);
}

type_init(register_devices)

// ---------------------------------------------------------------------------
// Trace group

TRACE_EVENT_DEFINE(pit_ioport_read, true)
TRACE_EVENT_DEFINE(pit_ioport_write, true)

static TraceEvent *i8254_trace_events[] = {
    &_TRACE_pit_ioport_read_EVENT,
    &_TRACE_pit_ioport_write_EVENT,
    nullptr,
};

// A new event must also be added to the list above, ahead of the nullptr that ends it.
static void trace_i8254_register_events(void)
{
    trace_event_register_group(i8254_trace_events);
}

trace_init(trace_i8254_register_events)
