// The SD bus: every command, data byte, line level and voltage between a
// host controller and its card goes through here; the card reports
// insertion and write protection back through the controller's hooks.

#include <assert.h>
#include <glib.h>

#include "hw/sd/sd.h"
#include "util/log.h"
#include "util/module.h"

struct SDBusState {
    BusState parent_obj;
    const SDBusHooks *hooks;
};

BusState *sdbus_create(DeviceState *host, const char *name, const SDBusHooks *hooks)
{
    BusState *bus = ybus_new(hooks ? TYPE_SDHCI_BUS : TYPE_SD_BUS, host, name);
    ((SDBusState *)bus)->hooks = hooks;
    return bus;
}

// The first card plugged into the bus (the oldest child), or null.
DeviceState *sdbus_card(BusState *bus)
{
    BusChildEntry *kid = bus->children;
    if (!kid) {
        return nullptr;
    }
    while (kid->next) {
        kid = kid->next;
    }
    return kid->child;
}

static const SDCardOps *sdbus_ops(BusState *bus, DeviceState **card)
{
    *card = sdbus_card(bus);
    return *card ? sd_card_ops(*card) : nullptr;
}

size_t sdbus_do_command(BusState *bus, SDCommand *req, uint8_t *resp, size_t respsz)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    yavo_log_mask(0, "sdbus_command @%s CMD%02d arg 0x%08x\n", bus->name, req->cmd, req->arg);
    return ops ? ops->do_command(card, req, resp, respsz) : 0;
}

void sdbus_write_data(BusState *bus, const uint8_t *buf, size_t len)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    if (!ops) {
        return;
    }
    while (len) {
        size_t n = ops->write_data(card, buf, len);
        assert(n > 0 && n <= len);
        buf += n;
        len -= n;
    }
}

void sdbus_read_data(BusState *bus, uint8_t *buf, size_t len)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    if (!ops) {
        return;
    }
    while (len) {
        size_t n = ops->read_data(card, buf, len);
        assert(n > 0 && n <= len);
        buf += n;
        len -= n;
    }
}

bool sdbus_receive_ready(BusState *bus)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    return ops ? ops->receive_ready(card) : false;
}

bool sdbus_data_ready(BusState *bus)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    return ops ? ops->data_ready(card) : false;
}

bool sdbus_get_inserted(BusState *bus)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    return ops ? ops->get_inserted(card) : false;
}

bool sdbus_get_readonly(BusState *bus)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    return ops ? ops->get_readonly(card) : false;
}

uint8_t sdbus_get_dat_lines(BusState *bus)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    return ops && ops->get_dat_lines ? ops->get_dat_lines(card) : 0x0F;
}

bool sdbus_get_cmd_line(BusState *bus)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    return ops && ops->get_cmd_line ? ops->get_cmd_line(card) : true;
}

void sdbus_set_voltage(BusState *bus, uint16_t millivolts)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    yavo_log_mask(0, "sdbus_set_voltage @%s %u mV\n", bus->name, millivolts);
    if (ops) {
        ops->set_voltage(card, millivolts);
    }
}

void sdbus_set_inserted(BusState *bus, bool level)
{
    const SDBusHooks *hooks = ((SDBusState *)bus)->hooks;
    if (hooks && hooks->set_inserted) {
        hooks->set_inserted(bus->parent, level);
    }
}

void sdbus_set_readonly(BusState *bus, bool level)
{
    const SDBusHooks *hooks = ((SDBusState *)bus)->hooks;
    if (hooks && hooks->set_readonly) {
        hooks->set_readonly(bus->parent, level);
    }
}

bool sdbus_write_busy(BusState *bus)
{
    DeviceState *card;
    const SDCardOps *ops = sdbus_ops(bus, &card);
    return ops && ops->write_busy ? ops->write_busy(card) : false;
}

void sdbus_write_done(BusState *bus)
{
    const SDBusHooks *hooks = ((SDBusState *)bus)->hooks;
    if (hooks && hooks->write_done) {
        hooks->write_done(bus->parent);
    }
}

static const TypeDescriptor sd_bus_info = {
    .name = TYPE_SD_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(SDBusState),
};

static const TypeDescriptor sdhci_bus_info = {
    .name = TYPE_SDHCI_BUS,
    .parent = TYPE_SD_BUS,
    .instance_size = sizeof(SDBusState),
};

static void sd_bus_register_types(void)
{
    type_register_static(&sd_bus_info);
    type_register_static(&sdhci_bus_info);
}

type_init(sd_bus_register_types)
