// "ib700": the iBASE 700 single-board computer's watchdog on ports 0x441
// (stop) and 0x443 (start with a time-out of 30 - 2 x value seconds).
#include <stddef.h>

#include "hw/isa/isa.h"
#include "hw/watchdog/watchdog.h"
#include "migration/vmstate.h"
#include "system/ioport.h"
#include "util/module.h"
#include "util/timer.h"

// Emulates the watchdog as one timer on the virtual clock. A guest write to the start port arms or
// rearms it, a write to the stop port cancels it, and an expiry calls watchdog_perform_action.
// Realize sets up the timer before it maps the ports, because a port write reaches the timer at
// once. The timer is also the one piece of device state in the migration description.
#define TYPE_IB700 "ib700"

namespace {

struct Ib700State {
    IsaDevice parent_obj;
    YAVOTimer timer;
    PortIoRangeList port_list;
};

#define IB700(obj) OBJECT_CHECK(Ib700State, (obj), TYPE_IB700)

void ib700_write_enable_reg(void *vp, uint32_t, uint32_t data)
{
    static const int time_map[] = {30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0};
    Ib700State *s = static_cast<Ib700State *>(vp);
    // Just the low four bits select an entry: 3 gives 24 s, or 24000000000 ns, and 0x1f picks
    // entry 15, which is 0 s. The cast comes before the multiplication because 30 * 1000000000
    // does not fit a 32-bit int.
    int64_t timeout = (int64_t)time_map[data & 0xf] * 1000000000LL;
    // This replaces a pending deadline, so a further write restarts the countdown from the present
    // moment.
    timer_mod_ns(&s->timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + timeout);
}

void ib700_write_disable_reg(void *vp, uint32_t, uint32_t)
{
    timer_del(&static_cast<Ib700State *>(vp)->timer);
}

void ib700_timer_expired(void *vp)
{
    Ib700State *s = static_cast<Ib700State *>(vp);
    watchdog_perform_action();
    timer_del(&s->timer);
}

const PortIoRange wdt_portio_list[] = {
    {0x441, 2, 1, nullptr, ib700_write_disable_reg},
    {0x443, 2, 1, nullptr, ib700_write_enable_reg},
    PORTIO_END_OF_LIST(),
};

void wdt_ib700_realize(DeviceState *dev, Error **)
{
    Ib700State *s = IB700(dev);
    timer_init_ns(&s->timer, YAVO_CLOCK_VIRTUAL, ib700_timer_expired, s);
    portio_list_init(&s->port_list, OBJECT(s), wdt_portio_list, s, "ib700");
    portio_list_add(&s->port_list, isa_address_space_io(&s->parent_obj), 0);
}

void wdt_ib700_unrealize(DeviceState *dev)
{
    Ib700State *s = IB700(dev);
    // Cancelled first, so that the callback cannot run with a pointer to a device that is going
    // away.
    timer_del(&s->timer);
    portio_list_del(&s->port_list);
    portio_list_destroy(&s->port_list);
}

void wdt_ib700_reset(DeviceState *dev)
{
    timer_del(&IB700(dev)->timer);
}

const SavedStateField ib700_fields[] = {
    vmstate_field("timer", offsetof(Ib700State, timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ib700 = {
    .name = "ib700_wdt",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = ib700_fields,
};

void wdt_ib700_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = wdt_ib700_realize;
    dc->unrealize = wdt_ib700_unrealize;
    device_class_set_legacy_reset(dc, wdt_ib700_reset);
    dc->vmsd = &vmstate_ib700;
    dc->desc = "iBASE 700";
    dc->categories |= 1ULL << DEVICE_CATEGORY_WATCHDOG;
}

const TypeDescriptor wdt_ib700_info = {
    .name = TYPE_IB700,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(Ib700State),
    .class_init = wdt_ib700_class_init,
};

void wdt_ib700_register_types(void)
{
    type_register_static(&wdt_ib700_info);
}

}  // namespace

type_init(wdt_ib700_register_types)
