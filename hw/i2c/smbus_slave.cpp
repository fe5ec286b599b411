// "smbus-device": the slave side of SMBus. Bytes written after a send
// start collect in a buffer (command byte first) and reach write_data at
// the stop or at a repeated start for reading; reads come from
// receive_byte. Protocol errors are reported and leave the device confused
// until the next stop.
#include <stddef.h>
#include <stdio.h>

#include <glib.h>

#include "hw/i2c/smbus.h"
#include "migration/vmstate.h"
#include "util/module.h"

namespace {

// Turns raw I2C events and bytes into calls on an SMBus device class. The shared state is mode and
// data_len: a start for sending opens write mode, sent bytes fill data_buf, and a stop or a start
// for receiving passes the buffer to write_data. A NACK marks a read as done, and a stop resets
// both fields, which also ends confused mode. A class may leave its hooks null: writes and quick
// commands are then ignored and reads give 0xff. After migration the same two fields are checked
// before use.
enum {
    SMBUS_IDLE = 0,
    SMBUS_WRITE_DATA = 1,
    SMBUS_READ_DATA = 2,
    SMBUS_DONE = 3,
    SMBUS_CONFUSED = -1,
};

// The format may use one int at most; callers with a plain message leave arg at 0. Both GLib
// strings are owned and freed here.
void smbus_error(SmbusDevice *dev, const char *fmt, int arg = 0)
{
    char *path = object_get_canonical_path(OBJECT(dev));
    char *msg = g_strdup_printf(fmt, arg);
    fprintf(stderr, "%s: smbus: error: %s\n", path ? path : "?", msg);
    g_free(msg);
    g_free(path);
}

void smbus_do_quick_cmd(SmbusDevice *dev, int recv)
{
    SmbusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);
    if (sc->quick_cmd) {
        sc->quick_cmd(dev, (uint8_t)recv);
    }
}

void smbus_do_write(SmbusDevice *dev)
{
    SmbusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);
    if (sc->write_data) {
        sc->write_data(dev, dev->data_buf, (uint8_t)dev->data_len);
    }
}

int smbus_i2c_event(I2cSlave *s, enum I2cEvent event)
{
    SmbusDevice *dev = SMBUS_DEVICE(s);
    switch (event) {
    case I2C_START_SEND:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_WRITE_DATA;
        } else {
            smbus_error(dev, "Unexpected send start condition in state %d", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_START_RECV:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_READ_DATA;
        } else if (dev->mode == SMBUS_WRITE_DATA) {
            if (dev->data_len == 0) {
                smbus_error(dev, "Read after write with no data");
                dev->mode = SMBUS_CONFUSED;
            } else {
                // The write has to reach the class before the first receive_byte, since it carries
                // the command byte. data_len stays nonzero until the stop.
                smbus_do_write(dev);
                dev->mode = SMBUS_READ_DATA;
            }
        } else {
            smbus_error(dev, "Unexpected recv start condition in state %d", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_START_SEND_ASYNC:
        return -1;
    case I2C_FINISH:
        // With nothing buffered, a stop in write or read mode is taken as a quick command, with
        // recv 1 for read. A plain byte read is nacked before its stop, so it is already in
        // SMBUS_DONE and does not count as one.
        if (dev->data_len == 0) {
            if (dev->mode == SMBUS_WRITE_DATA || dev->mode == SMBUS_READ_DATA) {
                smbus_do_quick_cmd(dev, dev->mode == SMBUS_READ_DATA);
            }
        } else {
            switch (dev->mode) {
            case SMBUS_WRITE_DATA:
                smbus_do_write(dev);
                break;
            case SMBUS_READ_DATA:
                smbus_error(dev, "Unexpected stop during receive");
                break;
            // In confused mode the collected bytes are dropped here without reaching write_data.
            default:
                break;
            }
        }
        dev->mode = SMBUS_IDLE;
        dev->data_len = 0;
        break;
    case I2C_NACK:
        switch (dev->mode) {
        case SMBUS_DONE:
            break;
        case SMBUS_READ_DATA:
            dev->mode = SMBUS_DONE;
            break;
        default:
            smbus_error(dev, "Unexpected NACK in state %d", dev->mode);
            dev->mode = SMBUS_CONFUSED;
            break;
        }
        break;
    }
    return 0;
}

uint8_t smbus_i2c_recv(I2cSlave *s)
{
    SmbusDevice *dev = SMBUS_DEVICE(s);
    SmbusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);
    if (dev->mode == SMBUS_READ_DATA) {
        return sc->receive_byte ? sc->receive_byte(dev) : 0xff;
    }
    smbus_error(dev, "Unexpected read in state %d", dev->mode);
    dev->mode = SMBUS_CONFUSED;
    return 0xff;
}

int smbus_i2c_send(I2cSlave *s, uint8_t data)
{
    SmbusDevice *dev = SMBUS_DEVICE(s);
    if (dev->mode == SMBUS_WRITE_DATA) {
        // A byte that does not fit is dropped but the mode stays, so the stop still delivers the
        // bytes collected so far.
        if (dev->data_len >= SMBUS_DATA_MAX_LEN) {
            smbus_error(dev, "Too many bytes sent");
        } else {
            dev->data_buf[dev->data_len++] = data;
        }
    } else {
        smbus_error(dev, "Unexpected write in state %d", dev->mode);
    }
    return 0;
}

void smbus_device_class_init(ObjectClass *klass, void *)
{
    I2cSlaveClass *sc = I2C_SLAVE_CLASS(klass);
    sc->event = smbus_i2c_event;
    sc->recv = smbus_i2c_recv;
    sc->send = smbus_i2c_send;
}

const TypeDescriptor smbus_device_type_info = {
    .name = TYPE_SMBUS_DEVICE,
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(SmbusDevice),
    .abstract = true,
    .class_size = sizeof(SmbusDeviceClass),
    .class_init = smbus_device_class_init,
};

void smbus_device_register_types(void)
{
    type_register_static(&smbus_device_type_info);
}

int smbus_device_post_load(void *opaque, int)
{
    SmbusDevice *dev = static_cast<SmbusDevice *>(opaque);
    // A loaded length never reaches past the buffer.
    if (dev->data_len < 0 || dev->data_len > SMBUS_DATA_MAX_LEN) {
        // A length out of range makes the transfer meaningless, so it waits for the stop in
        // confused mode, as after a protocol error. A length equal to the maximum is valid: the
        // buffer is just full.
        dev->data_len = 0;
        dev->mode = SMBUS_CONFUSED;
    }
    if (dev->mode < SMBUS_CONFUSED || dev->mode > SMBUS_DONE) {
        dev->mode = SMBUS_CONFUSED;
    }
    return 0;
}

SavedStateField i2c_field()
{
    SavedStateField f = {};
    f.name = "i2c";
    f.offset = offsetof(SmbusDevice, i2c);
    f.size = sizeof(I2cSlave);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_i2c_slave;
    return f;
}

const SavedStateField smbus_device_fields[] = {
    i2c_field(),
    vmstate_field("mode", offsetof(SmbusDevice, mode), 4, &vmstate_info_int32),
    vmstate_field("data_len", offsetof(SmbusDevice, data_len), 4, &vmstate_info_int32),
    vmstate_field("data_buf", offsetof(SmbusDevice, data_buf), 1, &vmstate_info_uint8, VMS_ARRAY, 0,
                  SMBUS_DATA_MAX_LEN),
    vmstate_end_of_fields(),
};

}  // namespace

type_init(smbus_device_register_types)

const SavedStateDescription vmstate_smbus_device = {
    .name = TYPE_SMBUS_DEVICE,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = smbus_device_post_load,
    .fields = smbus_device_fields,
};

// An idle device has nothing buffered, so its state matters just when it is caught in the middle
// of a transfer.
bool smbus_vmstate_needed(SmbusDevice *dev)
{
    return dev->mode != SMBUS_IDLE;
}
