// "i2c-echo": an I2C target that stores up to three written bytes and,
// once the master ends the transfer, becomes bus master itself and sends
// the second and third bytes to the target addressed by the first.
#include <stdio.h>

#include "hw/i2c/i2c.h"
#include "util/aio.h"
#include "util/main-loop.h"
#include "util/module.h"

#define TYPE_I2C_ECHO "i2c-echo"

namespace {

enum I2cEchoPhase {
    I2C_ECHO_STATE_IDLE,
    I2C_ECHO_STATE_START_SEND,
    I2C_ECHO_STATE_ACK,
};

struct I2cEchoState {
    I2cSlave parent_obj;
    I2cBus *bus;
    I2cEchoPhase state;
    YAVOBH *bh;
    unsigned int pos;
    uint8_t data[3];
};

#define I2C_ECHO(obj) OBJECT_CHECK(I2cEchoState, (obj), TYPE_I2C_ECHO)

void i2c_echo_bh(void *opaque)
{
    I2cEchoState *state = static_cast<I2cEchoState *>(opaque);
    switch (state->state) {
    case I2C_ECHO_STATE_IDLE:
        return;
    case I2C_ECHO_STATE_START_SEND:
        if (i2c_start_send_async(state->bus, state->data[0])) {
            goto release_bus;
        }
        state->pos++;
        state->state = I2C_ECHO_STATE_ACK;
        return;
    case I2C_ECHO_STATE_ACK:
        if (state->pos > 2) {
            break;
        }
        if (i2c_send_async(state->bus, state->data[state->pos++])) {
            break;
        }
        return;
    }
    i2c_end_transfer(state->bus);
release_bus:
    i2c_bus_release(state->bus);
    state->state = I2C_ECHO_STATE_IDLE;
}

int i2c_echo_event(I2cSlave *s, enum I2cEvent event)
{
    I2cEchoState *state = I2C_ECHO(s);
    switch (event) {
    case I2C_START_RECV:
    case I2C_START_SEND:
        state->pos = 0;
        break;
    case I2C_FINISH:
        // Asking twice would queue the same bottom half twice.
        if (state->state != I2C_ECHO_STATE_IDLE) {
            break;
        }
        state->pos = 0;
        state->state = I2C_ECHO_STATE_START_SEND;
        i2c_bus_master(state->bus, state->bh);
        break;
    case I2C_NACK:
        break;
    default:
        return -1;
    }
    return 0;
}

uint8_t i2c_echo_recv(I2cSlave *s)
{
    I2cEchoState *state = I2C_ECHO(s);
    if (state->pos > 2) {
        return 0xff;
    }
    return state->data[state->pos++];
}

int i2c_echo_send(I2cSlave *s, uint8_t data)
{
    I2cEchoState *state = I2C_ECHO(s);
    if (state->pos > 2) {
        return -1;
    }
    state->data[state->pos++] = data;
    return 0;
}

void i2c_echo_realize(DeviceState *dev, Error **)
{
    I2cEchoState *state = I2C_ECHO(dev);
    BusState *bus = ydev_get_parent_bus(dev);
    state->bus = I2C_BUS(bus);
    state->bh = yavo_bh_new(i2c_echo_bh, state);
}

void i2c_echo_unrealize(DeviceState *dev)
{
    I2cEchoState *state = I2C_ECHO(dev);
    // A pending request for the bus would still name the bottom half.
    i2c_bus_forget_master(state->bus, state->bh);
    yavo_bh_delete(state->bh);
}

void i2c_echo_class_init(ObjectClass *oc, void *)
{
    I2cSlaveClass *sc = I2C_SLAVE_CLASS(oc);
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = i2c_echo_realize;
    dc->unrealize = i2c_echo_unrealize;
    sc->event = i2c_echo_event;
    sc->send = i2c_echo_send;
    sc->recv = i2c_echo_recv;
}

const TypeDescriptor i2c_echo_info = {
    .name = TYPE_I2C_ECHO,
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(I2cEchoState),
    .class_init = i2c_echo_class_init,
};

void register_types(void)
{
    type_register_static(&i2c_echo_info);
}

}  // namespace

type_init(register_types)
