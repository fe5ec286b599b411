// The SPD EEPROM: a byte write with a command sets the address pointer and
// stores the bytes after it; reads go on from the pointer, wrapping at 256.
#include "hw/i2c/smbus_eeprom.h"

#include <assert.h>
#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "hw/i2c/smbus.h"
#include "hw/core/ydev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Models a 256-byte EEPROM as an SMBus slave and builds the SPD image a board can put in it.
// eeprom_write_data and eeprom_receive_byte share one 8-bit address pointer, so a write of just
// the command byte chooses where the following reads begin. The creator lends the initial contents
// through init_data, which must be set before realize; reset copies them over data and so undoes
// guest writes. spd_data_generate stands apart: it returns a fresh buffer and touches no device.
struct SmbusEepromDevice {
    SmbusDevice smbusdev;
    uint8_t data[SMBUS_EEPROM_SIZE];
    uint8_t *init_data;
    uint8_t offset;
    bool accessed;
};

#define SMBUS_EEPROM(obj) OBJECT_CHECK(SmbusEepromDevice, (obj), TYPE_SMBUS_EEPROM)

uint8_t eeprom_receive_byte(SmbusDevice *dev)
{
    SmbusEepromDevice *eeprom = SMBUS_EEPROM(dev);
    uint8_t val = eeprom->data[eeprom->offset++];
    eeprom->accessed = true;
    return val;
}

// buf[0] is the command and len counts it. A block write of a1 b2 c3 with command 0x20 arrives as
// 20 03 a1 b2 c3: the count lands at 0x20, the data at 0x21 to 0x23, and the pointer stops at
// 0x24.
int eeprom_write_data(SmbusDevice *dev, uint8_t *buf, uint8_t len)
{
    SmbusEepromDevice *eeprom = SMBUS_EEPROM(dev);
    eeprom->accessed = true;
    if (len == 0) {
        return 0;
    }
    // The offset is a byte: it wraps inside the 256 bytes.
    eeprom->offset = buf[0];
    for (uint8_t i = 1; i < len; i++) {
        eeprom->data[eeprom->offset++] = buf[i];
    }
    return 0;
}

// An EEPROM nobody has touched still holds what reset copied from init_data, so its state can be
// left out of the stream. Reset does not clear accessed.
bool smbus_eeprom_vmstate_needed(void *opaque)
{
    SmbusEepromDevice *eeprom = static_cast<SmbusEepromDevice *>(opaque);
    return eeprom->accessed || smbus_vmstate_needed(&eeprom->smbusdev);
}

SavedStateField smbusdev_field()
{
    SavedStateField f = {};
    f.name = "smbusdev";
    f.offset = offsetof(SmbusEepromDevice, smbusdev);
    f.size = sizeof(SmbusDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_smbus_device;
    return f;
}

const SavedStateField smbus_eeprom_fields[] = {
    smbusdev_field(),
    vmstate_field("data", offsetof(SmbusEepromDevice, data), 1, &vmstate_info_uint8, VMS_ARRAY, 0,
                  SMBUS_EEPROM_SIZE),
    vmstate_field("offset", offsetof(SmbusEepromDevice, offset), 1, &vmstate_info_uint8),
    vmstate_field("accessed", offsetof(SmbusEepromDevice, accessed), 1, &vmstate_info_bool),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_smbus_eeprom = {
    .name = "smbus-eeprom",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = smbus_eeprom_vmstate_needed,
    .fields = smbus_eeprom_fields,
};

void smbus_eeprom_reset(DeviceState *dev)
{
    SmbusEepromDevice *eeprom = SMBUS_EEPROM(dev);
    // init_data is read again at each reset, so the buffer must live as long as the device.
    memcpy(eeprom->data, eeprom->init_data, SMBUS_EEPROM_SIZE);
    eeprom->offset = 0;
}

void smbus_eeprom_realize(DeviceState *dev, Error **errp)
{
    SmbusEepromDevice *eeprom = SMBUS_EEPROM(dev);
    if (!eeprom->init_data) {
        error_setg(errp, "init_data cannot be NULL");
        return;
    }
    smbus_eeprom_reset(dev);
}

void smbus_eeprom_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SmbusDeviceClass *sc = SMBUS_DEVICE_CLASS(klass);
    dc->realize = smbus_eeprom_realize;
    device_class_set_legacy_reset(dc, smbus_eeprom_reset);
    sc->receive_byte = eeprom_receive_byte;
    sc->write_data = eeprom_write_data;
    dc->vmsd = &vmstate_smbus_eeprom;
    // Its contents come from its creator.
    dc->user_creatable = false;
}

const TypeDescriptor smbus_eeprom_types[] = {
    {.name = TYPE_SMBUS_EEPROM, .parent = TYPE_SMBUS_DEVICE, .instance_size = sizeof(SmbusEepromDevice),
     .class_init = smbus_eeprom_class_initfn},
};

void smbus_eeprom_register_types(void)
{
    for (const TypeDescriptor &t : smbus_eeprom_types) {
        type_register_static(&t);
    }
}

}  // namespace

type_init(smbus_eeprom_register_types)

void smbus_eeprom_init_one(I2cBus *smbus, uint8_t address, uint8_t *eeprom_buf)
{
    DeviceState *dev = ydev_new(TYPE_SMBUS_EEPROM);
    ydev_prop_set_uint8(dev, "address", address);
    // Has to come before realize, which refuses a null buffer and makes the first copy.
    SMBUS_EEPROM(dev)->init_data = eeprom_buf;
    ydev_realize_and_unref(dev, &smbus->ybus, &error_fatal);
}

void smbus_eeprom_init(I2cBus *smbus, int nb_eeprom, const uint8_t *eeprom_spd, int eeprom_spd_size)
{
    assert(nb_eeprom >= 0 && nb_eeprom <= 8);
    assert(eeprom_spd_size >= 0 && eeprom_spd_size <= 8 * SMBUS_EEPROM_SIZE);
    // Owned by the EEPROMs for the life of the machine.
    auto *eeprom_buf = static_cast<uint8_t *>(g_malloc0(8 * SMBUS_EEPROM_SIZE));
    // With size 0 the source is not read at all.
    if (eeprom_spd_size > 0) {
        memcpy(eeprom_buf, eeprom_spd, (size_t)eeprom_spd_size);
    }
    for (int i = 0; i < nb_eeprom; i++) {
        smbus_eeprom_init_one(smbus, (uint8_t)(0x50 + i), eeprom_buf + i * SMBUS_EEPROM_SIZE);
    }
}

uint8_t *spd_data_generate(enum SdramType type, uint64_t ram_size)
{
    int min_log2, max_log2;
    // The limits are log2 of the bank size in megabytes: 4 to 512 MB for SDR, 32 MB to 4 GB for
    // DDR, 128 MB to 16 GB for DDR2.
    switch (type) {
    case SDR:
        min_log2 = 2;
        max_log2 = 9;
        break;
    case DDR:
        min_log2 = 5;
        max_log2 = 12;
        break;
    case DDR2:
        min_log2 = 7;
        max_log2 = 14;
        break;
    default:
        assert(!"SDRAM type");
        return nullptr;
    }
    uint64_t size_mb = ram_size >> 20;
    assert(size_mb && (size_mb & (size_mb - 1)) == 0 && "size is a power of two");
    int sz_log2 = 63 - __builtin_clzll(size_mb);
    assert(sz_log2 >= min_log2 && "size is at least the minimum");
    int nbanks = 1;
    // Halves the bank and doubles the count until the bank is within the limit: 2048 MB of SDR
    // goes from log2 11 to 9, which is 4 banks of 512 MB.
    while (sz_log2 > max_log2 && nbanks < 8) {
        sz_log2--;
        nbanks *= 2;
    }
    assert(size_mb == ((uint64_t)1 << sz_log2) * nbanks && "size fits the banks");
    // A single bank above the minimum becomes two of half the size.
    if (nbanks == 1 && sz_log2 > min_log2) {
        sz_log2--;
        nbanks++;
    }
    // One bit stands for the bank size in units of 4 MB, and for DDR and DDR2 the bits above 7
    // wrap round to the low end. 512 MB of DDR2 is two banks of 256 MB and gives 0x40; 4 GB is two
    // of 2 GB, where 0x200 becomes 0x02.
    uint16_t density = (uint16_t)(1 << (sz_log2 - 2));
    switch (type) {
    case DDR2:
        density = (density & 0xe0) | ((density >> 8) & 0x1f);
        break;
    case DDR:
        density = (density & 0xf8) | ((density >> 8) & 0x07);
        break;
    default:
        density &= 0xff;
        break;
    }
    auto *spd = static_cast<uint8_t *>(g_malloc0(SMBUS_EEPROM_SIZE));
    spd[0] = 128;
    spd[1] = 8;
    // The enum value itself goes into the image, so the numbers in SdramType must not change.
    spd[2] = type;
    spd[3] = 13;
    spd[4] = 10;
    // DDR2 stores the bank count less one: two banks are written as 1, but as 2 for the other
    // types.
    spd[5] = (uint8_t)(type == DDR2 ? nbanks - 1 : nbanks);
    spd[6] = 64;
    spd[8] = 4;
    spd[9] = 0x25;
    spd[10] = 1;
    spd[12] = 0x82;
    spd[13] = 8;
    spd[15] = type == DDR2 ? 0 : 1;
    spd[16] = 12;
    spd[17] = 4;
    spd[18] = 12;
    spd[19] = type == DDR2 ? 0 : 1;
    spd[20] = 2;
    spd[21] = type == DDR2 ? 0 : 0x20;
    spd[23] = 0x12;
    spd[27] = 20;
    spd[28] = 15;
    spd[29] = 20;
    spd[30] = 45;
    spd[31] = (uint8_t)density;
    spd[32] = 20;
    spd[33] = 8;
    spd[34] = 20;
    spd[35] = 8;
    spd[36] = type == DDR2 ? 52 : 0;
    // Byte 63 is the sum of bytes 0 to 62 modulo 256, so it has to be computed after all of them
    // are set.
    unsigned sum = 0;
    for (int i = 0; i < 63; i++) {
        sum += spd[i];
    }
    spd[63] = (uint8_t)sum;
    return spd;
}
