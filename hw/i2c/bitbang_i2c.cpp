// The bit-banged I2C state machine and the "gpio_i2c" bridge.
#include "hw/i2c/bitbang_i2c.h"

#include "hw/core/irq.h"
#include "hw/core/sysbus.h"
#include "util/module.h"

namespace {

// Shared by a real stop condition and a refused byte. The bus transfer is ended only if an address
// byte was already handed to the bus, so a start followed directly by a stop ends nothing.
void bitbang_i2c_enter_stop(BitbangI2c *i2c)
{
    if (i2c->current_addr >= 0) {
        i2c_end_transfer(i2c->bus);
    }
    i2c->current_addr = -1;
    i2c->state = I2C_STOPPED;
}

// The slave releases SDA: the wire shows the master's level.
int bitbang_i2c_ret(BitbangI2c *i2c, int level)
{
    i2c->device_out = level;
    // Wired-AND: either side can pull SDA low, so a slave sending 0 reads as 0 even while the
    // master drives 1.
    return level & i2c->last_data;
}

int bitbang_i2c_nop(BitbangI2c *i2c)
{
    // Repeats the slave's last output, so an acknowledge being driven survives input changes that
    // are not bus events.
    return bitbang_i2c_ret(i2c, i2c->device_out);
}

}  // namespace

void bitbang_i2c_init(BitbangI2c *s, I2cBus *bus)
{
    s->bus = bus;
    s->state = I2C_STOPPED;
    s->last_data = 1;
    s->last_clock = 1;
    s->device_out = 1;
    s->buffer = 0;
    s->current_addr = -1;
}

int bitbang_i2c_set(BitbangI2c *i2c, int line, int level)
{
    // The level is compared with the stored 0 or 1 and shifted into the buffer as a data bit, so
    // other non-zero values must become 1.
    level = level ? 1 : 0;
    if (line == BITBANG_I2C_SDA) {
        if (level == i2c->last_data) {
            return bitbang_i2c_nop(i2c);
        }
        i2c->last_data = level;
        // With the clock low, SDA is only being set up for the next bit; a change counts as start
        // or stop only while the clock is high.
        if (i2c->last_clock == 0) {
            return bitbang_i2c_nop(i2c);
        }
        if (level == 0) {
            // Start condition (or a repeated one).
            i2c->state = SENDING_BIT7;
            // The next full byte is then taken as an address. An open transfer is not ended here,
            // so a repeated start goes straight to i2c_start_transfer.
            i2c->current_addr = -1;
        } else {
            bitbang_i2c_enter_stop(i2c);
        }
        return bitbang_i2c_ret(i2c, 1);
    }

    int data = i2c->last_data;
    if (i2c->last_clock == level) {
        return bitbang_i2c_nop(i2c);
    }
    i2c->last_clock = level;
    if (level == 0) {
        // State changes happen on the rising edge.
        return bitbang_i2c_ret(i2c, 1);
    }
    switch (i2c->state) {
    case I2C_STOPPED:
    case SENT_NACK:
        return bitbang_i2c_ret(i2c, 1);
    case SENDING_BIT7:
    case SENDING_BIT6:
    case SENDING_BIT5:
    case SENDING_BIT4:
    case SENDING_BIT3:
    case SENDING_BIT2:
    case SENDING_BIT1:
    case SENDING_BIT0:
        i2c->buffer = (uint8_t)((i2c->buffer << 1) | data);
        // Stepping by one relies on the enum order: bit 7 down to bit 0, then the acknowledge
        // state.
        i2c->state = (BitbangI2cState)(i2c->state + 1);
        return bitbang_i2c_ret(i2c, 1);
    case WAITING_FOR_ACK: {
        int ret;
        if (i2c->current_addr < 0) {
            // The whole byte is kept because bit 0 sets the direction until the next start or
            // stop: 0xa1 addresses slave 0x50 for reading.
            i2c->current_addr = i2c->buffer;
            ret = i2c_start_transfer(i2c->bus, i2c->buffer >> 1, i2c->buffer & 1);
        } else {
            ret = i2c_send(i2c->bus, i2c->buffer);
        }
        if (ret) {
            i2c->state = SENT_NACK;
            bitbang_i2c_enter_stop(i2c);
            return bitbang_i2c_ret(i2c, 1);
        }
        i2c->state = (i2c->current_addr & 1) ? RECEIVING_BIT7 : SENDING_BIT7;
        return bitbang_i2c_ret(i2c, 0);
    }
    case RECEIVING_BIT7:
        // Fetched only when the master clocks the first bit, so no byte is taken from the slave
        // after a NACK.
        i2c->buffer = i2c_recv(i2c->bus);
        [[fallthrough]];
    case RECEIVING_BIT6:
    case RECEIVING_BIT5:
    case RECEIVING_BIT4:
    case RECEIVING_BIT3:
    case RECEIVING_BIT2:
    case RECEIVING_BIT1:
    case RECEIVING_BIT0: {
        int bit = i2c->buffer >> 7;
        i2c->buffer <<= 1;
        i2c->state = (BitbangI2cState)(i2c->state + 1);
        return bitbang_i2c_ret(i2c, bit);
    }
    case SENDING_ACK:
        if (data != 0) {
            i2c->state = SENT_NACK;
            // The transfer stays open here; the stop condition that follows ends it.
            i2c_nack(i2c->bus);
        } else {
            i2c->state = RECEIVING_BIT7;
        }
        return bitbang_i2c_ret(i2c, 1);
    }
    return bitbang_i2c_ret(i2c, 1);
}

namespace {

struct GpioI2cState {
    SysBusDevice parent_obj;
    BitbangI2c bitbang;
    int32_t last_level;
    yavo_irq out;
};

#define GPIO_I2C(obj) OBJECT_CHECK(GpioI2cState, (obj), TYPE_GPIO_I2C)

// The input number is passed on as the line, so input BITBANG_I2C_SDA is data and the other is the
// clock.
void bitbang_i2c_gpio_set(void *opaque, int irq, int level)
{
    GpioI2cState *s = static_cast<GpioI2cState *>(opaque);
    int v = bitbang_i2c_set(&s->bitbang, irq, level);
    if (v != s->last_level) {
        s->last_level = v;
        yavo_set_irq(s->out, v);
    }
}

void gpio_i2c_init(Object *obj)
{
    DeviceState *dev = DEVICE(obj);
    GpioI2cState *s = GPIO_I2C(obj);
    I2cBus *bus = i2c_init_bus(dev, "i2c");
    bitbang_i2c_init(&s->bitbang, bus);
    ydev_init_gpio_in(dev, bitbang_i2c_gpio_set, 2);
    ydev_init_gpio_out(dev, &s->out, 1);
}

void gpio_i2c_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->categories |= 1ULL << DEVICE_CATEGORY_BRIDGE;
    dc->desc = "Virtual GPIO to I2C bridge";
}

const TypeDescriptor gpio_i2c_info = {
    .name = TYPE_GPIO_I2C,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(GpioI2cState),
    .instance_init = gpio_i2c_init,
    .class_init = gpio_i2c_class_init,
};

void bitbang_i2c_register_types(void)
{
    type_register_static(&gpio_i2c_info);
}

}  // namespace

type_init(bitbang_i2c_register_types)
