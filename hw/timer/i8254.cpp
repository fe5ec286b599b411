// The emulated i8254: the ports, count loading, latches and read-back,
// gates, and channel 0's output line with its transition timer.
#include "hw/timer/i8254.h"

#include <glib.h>

#include "hw/timer/i8254-trace.h"
#include "util/error.h"
#include "util/module.h"

// Handles the guest's port accesses and drives channel 0's interrupt line. A control word sets a
// channel's access and counting mode, data writes build up a count, and pit_load_count starts it
// at the current virtual time. Reads take a latched status first, then a latched count, then the
// live count. Loads and gate restarts call pit_irq_timer_update, which acts on channel 0 alone, as
// no other channel is given a timer; it sets the line and arms the timer, whose callback calls it
// again. PITClass keeps the base realize for pit_realizefn to call.
typedef struct PITClass {
    PITCommonClass parent_class;
    DeviceRealize parent_realize;
} PITClass;

#define PIT_CLASS(klass) OBJECT_CLASS_CHECK(PITClass, (klass), TYPE_I8254)
#define PIT_GET_CLASS(obj) OBJECT_GET_CLASS(PITClass, (obj), TYPE_I8254)

static void pit_irq_timer_update(PITChannelState *s, int64_t current_time);

static int pit_get_count(PITChannelState *s)
{
    int64_t d = pit_elapsed_clocks(s, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
    int64_t r;
    switch (s->mode) {
    case 0:
    case 1:
    case 4:
    case 5:
        // These modes run on past zero within 16 bits: count 0x10 after 0x11 clocks reads 0xffff.
        return (int)((s->count - d) & 0xffff);
    case 3:
        // Mode 3 counts down by two per clock, so it passes through the count twice per period:
        // 0x100 after 0x10 clocks reads 0xe0.
        r = (2 * d) % s->count;
        break;
    default:  // 2, 6, 7
        r = d % s->count;
        break;
    }
    if (r < 0) {  // a restored clock behind the load time
        r += s->count;
    }
    // Lies in 1..count. A full 0x10000 reads as zero, since the callers keep only the low 16 bits.
    return (int)(s->count - r);
}

// The gate: a rising edge restarts counting in modes 1, 2, 3 and 5; the
// level never pauses it.
static void pit_set_channel_gate(PITCommonState *s, PITChannelState *sc, int val)
{
    switch (sc->mode) {
    case 1:
    case 2:
    case 3:
    case 5:
        // Setting the level it already has is no edge and restarts nothing.
        if (sc->gate < val) {
            sc->count_load_time = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
            pit_irq_timer_update(sc, sc->count_load_time);
        }
        break;
    default:  // 0, 4 (and 6, 7): the level is only stored
        break;
    }
    sc->gate = val;
}

static void pit_load_count(PITChannelState *s, int val)
{
    // Zero stands for the longest count, and replacing it also keeps the divisions by the count
    // valid.
    if (val == 0) {
        val = 0x10000;
    }
    s->count_load_time = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    s->count = val;
    // Comes last because the level and next edge are worked out from the count and load time just
    // stored.
    pit_irq_timer_update(s, s->count_load_time);
}

static void pit_latch_count(PITChannelState *s)
{
    // An unread latch is kept, so a second latch command cannot change a value the guest has half
    // read.
    if (!s->count_latched) {
        s->latched_count = (uint16_t)pit_get_count(s);
        // The access mode tells the read side which bytes are due: 1 low, 2 high, 3 both.
        s->count_latched = s->rw_mode;
    }
}

static void pit_ioport_write(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    PITCommonState *pit = (PITCommonState *)opaque;
    uint8_t val = (uint8_t)val64;
    trace_pit_ioport_write(addr, val64);
    addr &= 3;
    if (addr == 3) {
        int channel = val >> 6;
        if (channel == 3) {  // read-back
            for (channel = 0; channel < 3; channel++) {
                PITChannelState *s = &pit->channels[channel];
                // Bits 1 to 3 select channels 0 to 2, so 0xc4 selects channel 1. Bits 5 and 4
                // request count and status when clear.
                if (val & (2 << channel)) {
                    if (!(val & 0x20)) {
                        pit_latch_count(s);
                    }
                    // The status holds the output in bit 7, the access mode from bit 4 and the
                    // counting mode from bit 1: word access in mode 0 with the output high gives
                    // 0xb0.
                    if (!(val & 0x10) && !s->status_latched) {
                        // null count (bit 6) is never reported
                        s->status = (pit_get_out(s, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL)) << 7) |
                                    (s->rw_mode << 4) | (s->mode << 1) | s->bcd;
                        s->status_latched = 1;
                    }
                }
            }
        } else {
            PITChannelState *s = &pit->channels[channel];
            int access = (val >> 4) & 3;
            // Access 0 is the latch command; the mode bits of such a word are ignored.
            if (access == 0) {
                pit_latch_count(s);
            } else {
                s->rw_mode = access;
                s->read_state = access;
                // Starts the byte sequence afresh, so a word of which only the low byte was
                // written is dropped.
                s->write_state = access;
                s->mode = (val >> 1) & 7;
                s->bcd = val & 1;
                // the running count and output stay until the next load
            }
        }
        return;
    }

    PITChannelState *s = &pit->channels[addr];
    switch (s->write_state) {
    default:
    case 1:
        pit_load_count(s, val);
        break;
    case 2:
        pit_load_count(s, val << 8);
        break;
    case 3:
        // The low byte only waits here and the old count runs on until the high byte arrives: 0x34
        // then 0x12 loads 0x1234.
        s->write_latch = val;
        s->write_state = 4;
        break;
    case 4:
        pit_load_count(s, s->write_latch | (val << 8));
        s->write_state = 3;
        break;
    }
}

static uint64_t pit_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    PITCommonState *pit = (PITCommonState *)opaque;
    addr &= 3;
    if (addr == 3) {
        return 0;  // the control word cannot be read
    }
    PITChannelState *s = &pit->channels[addr];
    int ret;
    // Status goes first, so after a read-back of both the guest gets the status byte and then the
    // count bytes.
    if (s->status_latched) {
        s->status_latched = 0;
        ret = s->status;
    } else if (s->count_latched) {
        switch (s->count_latched) {
        default:
        case 1:
            ret = s->latched_count & 0xff;
            s->count_latched = 0;
            break;
        case 2:
            ret = s->latched_count >> 8;
            s->count_latched = 0;
            break;
        case 3:
            ret = s->latched_count & 0xff;
            // With the low byte gone, what is left is the same as a high-byte latch, and the next
            // read clears it.
            s->count_latched = 2;
            break;
        }
    } else {
        int count;
        // The live count is computed anew for each byte, so the two bytes of a word may belong to
        // different moments; a latched count avoids that.
        switch (s->read_state) {
        default:
        case 1:
            count = pit_get_count(s);
            ret = count & 0xff;
            break;
        case 2:
            count = pit_get_count(s);
            ret = (count >> 8) & 0xff;
            break;
        case 3:
            count = pit_get_count(s);
            ret = count & 0xff;
            s->read_state = 4;
            break;
        case 4:
            count = pit_get_count(s);
            ret = (count >> 8) & 0xff;
            s->read_state = 3;
            break;
        }
    }
    trace_pit_ioport_read((uint8_t)addr, (uint8_t)ret);
    return (uint64_t)ret;
}

// Channel 0's output at `current_time`, and its timer at the next edge.
static void pit_irq_timer_update(PITChannelState *s, int64_t current_time)
{
    // Channels 1 and 2 have no timer and return here. A switched-off channel 0 does too, so
    // loading a count cannot arm it again.
    if (!s->transition_timer || s->irq_disabled) {
        return;
    }
    int64_t expire_time = pit_get_next_transition_time(s, current_time);
    int irq_level = pit_get_out(s, current_time);
    yavo_set_irq(s->irq_out, irq_level);
    // Kept for the timer callback, which takes it as its current time, and for saved state.
    s->next_transition_time = expire_time;
    if (expire_time != -1) {
        timer_mod(s->transition_timer, expire_time);
    } else {
        timer_del(s->transition_timer);
    }
}

static void pit_irq_timer(void *opaque)
{
    PITChannelState *s = (PITChannelState *)opaque;
    // Uses the planned time instead of the clock, so a late callback still yields the level of
    // that edge and the following edge is derived from it.
    pit_irq_timer_update(s, s->next_transition_time);
}

static void pit_reset(DeviceState *dev)
{
    PITCommonState *pit = PIT_COMMON(dev);
    pit_reset_common(pit);
    PITChannelState *s = &pit->channels[0];
    if (!s->irq_disabled) {
        // Needs no test for -1, as the mode 3 set by reset always has a next edge.
        timer_mod(s->transition_timer, s->next_transition_time);
    }
}

// Control input 0: the HPET switches channel 0's interrupt off while it
// runs in legacy replacement mode; the count keeps running.
static void pit_irq_control(void *opaque, int n, int enable)
{
    PITCommonState *pit = (PITCommonState *)opaque;
    PITChannelState *s = &pit->channels[0];
    if (enable) {
        s->irq_disabled = 0;
        // The count ran on while the interrupt was off, so level and next edge are computed for
        // the present time.
        pit_irq_timer_update(s, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
    } else {
        timer_del(s->transition_timer);
        s->irq_disabled = 1;
    }
}

static void pit_post_load(PITCommonState *pit)
{
    PITChannelState *s = &pit->channels[0];
    // The timer itself is not among the saved fields and is armed again from the loaded time.
    // Otherwise it must be stopped, as it may still be running from before the load.
    if (s->next_transition_time != -1 && !s->irq_disabled) {
        timer_mod(s->transition_timer, s->next_transition_time);
    } else {
        timer_del(s->transition_timer);
    }
}

static void pit_info_hook(PITCommonState *s, PITChannelState *sc, PITChannelInfo *info)
{
    pit_get_channel_info_common(s, sc, info);
}

static const MemoryRegionAccessOps pit_ioport_ops = {
    .read = pit_ioport_read,
    .write = pit_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

static void pit_realizefn(DeviceState *dev, Error **errp)
{
    PITCommonState *pit = PIT_COMMON(dev);
    PITClass *pc = PIT_GET_CLASS(dev);
    PITChannelState *s = &pit->channels[0];

    s->transition_timer = g_new0(YAVOTimer, 1);
    timer_init_ns(s->transition_timer, YAVO_CLOCK_VIRTUAL, pit_irq_timer, s);
    ydev_init_gpio_out(dev, &s->irq_out, 1);
    memory_region_init_io(&pit->ioports, OBJECT(pit), &pit_ioport_ops, pit, "pit", 4);
    ydev_init_gpio_in(dev, pit_irq_control, 1);
    // Called last because the base realize maps the ioports region initialised above.
    pc->parent_realize(dev, errp);
}

static void pit_instance_finalize(Object *obj)
{
    PITChannelState *s = &PIT_COMMON(obj)->channels[0];
    // The timer is null if the device was never realized. It is removed before being freed, since
    // its callback points into this object.
    if (s->transition_timer) {
        timer_del(s->transition_timer);
        timer_deinit(s->transition_timer);
        g_free(s->transition_timer);
        s->transition_timer = nullptr;
    }
}

static void pit_class_initfn(ObjectClass *klass, void *data)
{
    PITClass *pc = PIT_CLASS(klass);
    PITCommonClass *k = PIT_COMMON_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Stores the base realize in parent_realize before putting pit_realizefn in its place.
    device_class_set_parent_realize(dc, pit_realizefn, &pc->parent_realize);
    k->gate_hook = pit_set_channel_gate;
    k->info_hook = pit_info_hook;
    k->after_load_hook = pit_post_load;
    device_class_set_legacy_reset(dc, pit_reset);
}

static const TypeDescriptor pit_info = {
    .name = TYPE_I8254,
    .parent = TYPE_PIT_COMMON,
    .instance_size = sizeof(PITCommonState),
    .instance_finalize = pit_instance_finalize,
    .class_size = sizeof(PITClass),
    .class_init = pit_class_initfn,
};

static void pit_register_types(void)
{
    type_register_static(&pit_info);
}

type_init(pit_register_types)
