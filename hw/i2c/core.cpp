// The I2C bus and the abstract slave.
#include "hw/i2c/i2c.h"

#include <stddef.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/module.h"

namespace {

void node_list_free(I2cBus *bus)
{
    while (bus->current_devs) {
        I2cNode *n = bus->current_devs;
        bus->current_devs = n->next;
        g_free(n);
    }
}

int i2c_bus_pre_save(void *opaque)
{
    I2cBus *bus = static_cast<I2cBus *>(opaque);
    bus->saved_address = 0xff;
    if (bus->current_devs) {
        bus->saved_address = bus->broadcast ? 0 : bus->current_devs->elt->address;
    }
    return 0;
}

const SavedStateField i2c_bus_fields[] = {
    vmstate_field("saved_address", offsetof(I2cBus, saved_address), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_i2c_bus = {
    .name = "i2c_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_save = i2c_bus_pre_save,
    .fields = i2c_bus_fields,
};

int i2c_slave_post_load(void *opaque, int)
{
    I2cSlave *dev = static_cast<I2cSlave *>(opaque);
    I2cBus *bus = I2C_BUS(ydev_get_parent_bus(DEVICE(dev)));
    if (bus->saved_address == dev->address || bus->saved_address == 0) {
        auto *node = g_new0(I2cNode, 1);
        node->elt = dev;
        node->next = bus->current_devs;
        bus->current_devs = node;
    }
    return 0;
}

int i2c_do_start_transfer(I2cBus *bus, uint8_t address, enum I2cEvent event)
{
    bool bus_scanned = false;
    if (address == 0) {
        bus->broadcast = true;
    }
    // A repeated start keeps the slaves of the open transfer.
    if (!bus->current_devs) {
        if (!i2c_scan_bus(bus, address, bus->broadcast, &bus->current_devs)) {
            return 1;
        }
        bus_scanned = true;
    }
    if (!bus->current_devs) {
        return 1;
    }
    for (I2cNode *node = bus->current_devs; node; node = node->next) {
        I2cSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        if (!sc->event) {
            continue;
        }
        int rv = sc->event(node->elt, event);
        if (rv && !bus->broadcast) {
            if (bus_scanned) {
                i2c_end_transfer(bus);
            }
            return rv;
        }
    }
    return 0;
}

void i2c_bus_class_init(ObjectClass *, void *)
{
}

const TypeDescriptor i2c_bus_info = {
    .name = TYPE_I2C_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(I2cBus),
    .class_init = i2c_bus_class_init,
};

const DeviceProperty i2c_props[] = {
    DEFINE_PROP_UINT8("address", I2cSlave, address, 0),
};

void i2c_slave_class_init(ObjectClass *klass, void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    I2cSlaveClass *sc = I2C_SLAVE_CLASS(klass);
    k->categories |= 1ULL << DEVICE_CATEGORY_MISC;
    k->bus_type = TYPE_I2C_BUS;
    device_class_set_props(k, i2c_props);
    sc->match_and_add = i2c_slave_match;
}

const TypeDescriptor i2c_slave_type_info = {
    .name = TYPE_I2C_SLAVE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(I2cSlave),
    .abstract = true,
    .class_size = sizeof(I2cSlaveClass),
    .class_init = i2c_slave_class_init,
};

void i2c_slave_register_types(void)
{
    type_register_static(&i2c_bus_info);
    type_register_static(&i2c_slave_type_info);
}

}  // namespace

type_init(i2c_slave_register_types)

const SavedStateField i2c_slave_fields[] = {
    vmstate_field("address", offsetof(I2cSlave, address), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_i2c_slave = {
    .name = "I2CSlave",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = i2c_slave_post_load,
    .fields = i2c_slave_fields,
};

I2cBus *i2c_init_bus(DeviceState *parent, const char *name)
{
    I2cBus *bus = I2C_BUS(ybus_new(TYPE_I2C_BUS, parent, name));
    bus->current_devs = nullptr;
    bus->pending_masters = nullptr;
    vmstate_register(nullptr, -1, &vmstate_i2c_bus, bus);
    return bus;
}

bool i2c_bus_busy(I2cBus *bus)
{
    return bus->current_devs != nullptr || bus->bh != nullptr;
}

bool i2c_slave_match(I2cSlave *candidate, uint8_t address, bool broadcast, I2cNode **current_devs)
{
    if (candidate->address == address || broadcast) {
        auto *node = g_new0(I2cNode, 1);
        node->elt = candidate;
        node->next = *current_devs;
        *current_devs = node;
        return true;
    }
    return false;
}

bool i2c_scan_bus(I2cBus *bus, uint8_t address, bool broadcast, I2cNode **current_devs)
{
    for (BusChildEntry *kid = bus->ybus.children; kid; kid = kid->next) {
        I2cSlave *candidate = I2C_SLAVE(kid->child);
        I2cSlaveClass *sc = I2C_SLAVE_GET_CLASS(candidate);
        if (sc->match_and_add(candidate, address, broadcast, current_devs) && !broadcast) {
            return true;
        }
    }
    // A broadcast asks every slave.
    return broadcast;
}

int i2c_start_transfer(I2cBus *bus, uint8_t address, bool is_recv)
{
    return i2c_do_start_transfer(bus, address, is_recv ? I2C_START_RECV : I2C_START_SEND);
}

int i2c_start_recv(I2cBus *bus, uint8_t address)
{
    return i2c_do_start_transfer(bus, address, I2C_START_RECV);
}

int i2c_start_send(I2cBus *bus, uint8_t address)
{
    return i2c_do_start_transfer(bus, address, I2C_START_SEND);
}

int i2c_start_send_async(I2cBus *bus, uint8_t address)
{
    return i2c_do_start_transfer(bus, address, I2C_START_SEND_ASYNC);
}

void i2c_end_transfer(I2cBus *bus)
{
    for (I2cNode *node = bus->current_devs; node; node = node->next) {
        I2cSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        if (sc->event) {
            sc->event(node->elt, I2C_FINISH);
        }
    }
    node_list_free(bus);
    bus->broadcast = false;
}

int i2c_send(I2cBus *bus, uint8_t data)
{
    int ret = 0;
    for (I2cNode *node = bus->current_devs; node; node = node->next) {
        I2cSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        if (!sc->send) {
            ret = -1;
            continue;
        }
        if (ret == 0) {
            ret = sc->send(node->elt, data);
        }
    }
    return ret ? -1 : 0;
}

int i2c_send_async(I2cBus *bus, uint8_t data)
{
    I2cNode *node = bus->current_devs;
    if (!node) {
        return -1;
    }
    I2cSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
    if (!sc->send_async) {
        return -1;
    }
    sc->send_async(node->elt, data);
    return 0;
}

uint8_t i2c_recv(I2cBus *bus)
{
    if (!bus->current_devs || bus->broadcast) {
        return 0xff;
    }
    I2cSlaveClass *sc = I2C_SLAVE_GET_CLASS(bus->current_devs->elt);
    return sc->recv ? sc->recv(bus->current_devs->elt) : 0xff;
}

void i2c_nack(I2cBus *bus)
{
    for (I2cNode *node = bus->current_devs; node; node = node->next) {
        I2cSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        if (sc->event) {
            sc->event(node->elt, I2C_NACK);
        }
    }
}

void i2c_ack(I2cBus *bus)
{
    if (bus->bh) {
        yavo_bh_schedule(bus->bh);
    }
}

void i2c_bus_master(I2cBus *bus, YAVOBH *bh)
{
    auto *node = g_new0(I2cPendingMaster, 1);
    node->bh = bh;
    I2cPendingMaster **pp = &bus->pending_masters;
    while (*pp) {
        pp = &(*pp)->next;
    }
    *pp = node;
}

void i2c_schedule_pending_master(I2cBus *bus)
{
    if (i2c_bus_busy(bus) || !bus->pending_masters) {
        return;
    }
    I2cPendingMaster *node = bus->pending_masters;
    bus->pending_masters = node->next;
    bus->bh = node->bh;
    g_free(node);
    yavo_bh_schedule(bus->bh);
}

void i2c_bus_release(I2cBus *bus)
{
    bus->bh = nullptr;
    i2c_schedule_pending_master(bus);
}

void i2c_bus_forget_master(I2cBus *bus, YAVOBH *bh)
{
    for (I2cPendingMaster **pp = &bus->pending_masters; *pp;) {
        if ((*pp)->bh == bh) {
            I2cPendingMaster *node = *pp;
            *pp = node->next;
            g_free(node);
        } else {
            pp = &(*pp)->next;
        }
    }
    if (bus->bh == bh) {
        bus->bh = nullptr;
    }
}

I2cSlave *i2c_slave_new(const char *name, uint8_t addr)
{
    DeviceState *dev = ydev_new(name);
    ydev_prop_set_uint8(dev, "address", addr);
    return I2C_SLAVE(dev);
}

bool i2c_slave_realize_and_unref(I2cSlave *dev, I2cBus *bus, Error **errp)
{
    return ydev_realize_and_unref(DEVICE(dev), &bus->ybus, errp);
}

I2cSlave *i2c_slave_create_simple(I2cBus *bus, const char *name, uint8_t addr)
{
    I2cSlave *dev = i2c_slave_new(name, addr);
    i2c_slave_realize_and_unref(dev, bus, &error_abort);
    return dev;
}

void i2c_slave_set_address(I2cSlave *dev, uint8_t address)
{
    dev->address = address;
}
