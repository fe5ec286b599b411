// "i2c-ddc": the display data channel, the monitor's 128-byte EDID block
// read over I2C. A write sets the register pointer with its first byte;
// reads go on from the pointer, wrapping inside the block.
#include <stddef.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/display/edid.h"
#include "hw/i2c/i2c.h"
#include "migration/vmstate.h"
#include "util/module.h"

namespace {

// Serves a generated 128-byte block one byte at a time through an 8-bit pointer. The block is
// built at init and again at realize, so property changes made in between take effect. On the bus,
// a write start arms firstbyte, the next byte sent loads reg, and reads then advance reg. A read
// start leaves the pointer alone, which lets a guest set it and read on.
struct I2CDDCState {
    I2cSlave i2c;
    bool firstbyte;
    uint8_t reg;
    EdidInfo edid_info;
    uint8_t edid_blob[128];
};

#define I2CDDC(obj) OBJECT_CHECK(I2CDDCState, (obj), TYPE_I2CDDC)

void i2c_ddc_generate(I2CDDCState *s)
{
    // The second build needs this: the generator ORs mode bits into the block and skips bytes it
    // expects to be zero.
    memset(s->edid_blob, 0, sizeof(s->edid_blob));
    yavo_edid_generate(s->edid_blob, sizeof(s->edid_blob), &s->edid_info);
}

void i2c_ddc_reset(DeviceState *dev)
{
    I2CDDCState *s = I2CDDC(dev);
    s->firstbyte = false;
    s->reg = 0;
}

int i2c_ddc_event(I2cSlave *i2c, enum I2cEvent event)
{
    I2CDDCState *s = I2CDDC(i2c);
    if (event == I2C_START_SEND) {
        s->firstbyte = true;
    }
    return 0;
}

uint8_t i2c_ddc_rx(I2cSlave *i2c)
{
    I2CDDCState *s = I2CDDC(i2c);
    // The pointer wraps at 256, a multiple of 128, so the sequence of bytes has no jump there.
    return s->edid_blob[s->reg++ % sizeof(s->edid_blob)];
}

int i2c_ddc_tx(I2cSlave *i2c, uint8_t data)
{
    I2CDDCState *s = I2CDDC(i2c);
    // Later bytes move the pointer but their values are dropped, so the block cannot be written.
    if (s->firstbyte) {
        s->reg = data;
        s->firstbyte = false;
    } else {
        s->reg++;
    }
    return 0;
}

void i2c_ddc_init(Object *obj)
{
    i2c_ddc_generate(I2CDDC(obj));
}

// The block follows the properties as they are when the device is made
// part of the machine.
void i2c_ddc_realize(DeviceState *dev, Error **)
{
    i2c_ddc_generate(I2CDDC(dev));
}

// Only the bus position is saved. The block is not, so the destination must have the same
// properties to serve the same bytes.
const SavedStateField vmstate_i2c_ddc_fields[] = {
    vmstate_field("firstbyte", offsetof(I2CDDCState, firstbyte), 1, &vmstate_info_bool),
    vmstate_field("reg", offsetof(I2CDDCState, reg), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_i2c_ddc = {
    .name = TYPE_I2CDDC,
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = vmstate_i2c_ddc_fields,
};

// Zero sizes and rate are replaced by the generator's defaults; a zero xmax or ymax sets no limit.
const DeviceProperty i2c_ddc_properties[] = {
    DEFINE_PROP_UINT32("xres", I2CDDCState, edid_info.prefx, 0),
    DEFINE_PROP_UINT32("yres", I2CDDCState, edid_info.prefy, 0),
    DEFINE_PROP_UINT32("xmax", I2CDDCState, edid_info.maxx, 0),
    DEFINE_PROP_UINT32("ymax", I2CDDCState, edid_info.maxy, 0),
    DEFINE_PROP_UINT32("refresh_rate", I2CDDCState, edid_info.refresh_rate, 0),
};

void i2c_ddc_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    I2cSlaveClass *isc = I2C_SLAVE_CLASS(oc);
    device_class_set_legacy_reset(dc, i2c_ddc_reset);
    dc->realize = i2c_ddc_realize;
    dc->vmsd = &vmstate_i2c_ddc;
    device_class_set_props(dc, i2c_ddc_properties);
    isc->event = i2c_ddc_event;
    isc->recv = i2c_ddc_rx;
    isc->send = i2c_ddc_tx;
}

const TypeDescriptor i2c_ddc_types[] = {
    {
        .name = TYPE_I2CDDC,
        .parent = TYPE_I2C_SLAVE,
        .instance_size = sizeof(I2CDDCState),
        .instance_init = i2c_ddc_init,
        .class_init = i2c_ddc_class_init,
    },
};

}  // namespace

DEFINE_TYPES(i2c_ddc_types)
