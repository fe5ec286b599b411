// "isa-applesmc": the System Management Controller of Apple computers as a
// small key-value store behind three ports (data at iobase, command at
// iobase + 4, error at iobase + 0x1E). The guest writes the read command,
// then a four-character key and one more byte, then reads the value.
#include <glib.h>

#include <initializer_list>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

#define TYPE_APPLE_SMC "isa-applesmc"
#define APPLESMC_MAX_DATA_LENGTH 32

enum {
    APPLESMC_DATA_PORT = 0x00,
    APPLESMC_CMD_PORT = 0x04,
    APPLESMC_ERR_PORT = 0x1E,
    APPLESMC_READ_CMD = 0x10,
};

enum {
    ST_DATA_READY = 0x01,
    ST_BUSY = 0x02,
    ST_ACK = 0x04,
    ST_NEW_CMD = 0x08,
};

enum {
    E_CMD_INTERRUPTED = 0x80,
    E_STILL_BAD_CMD = 0x81,
    E_BAD_CMD = 0x82,
    E_KEY_NOT_FOUND = 0x84,
};

// Placeholder key of the right length when the user gives none.
const char default_osk[] = "This is a dummy key. Enter the real key using the -osk param...";
static_assert(sizeof(default_osk) == 64, "the OS key has 64 characters");

typedef struct AppleSmcData {
    uint8_t len;
    char key[4];
    const char *data;
} AppleSmcData;

typedef struct AppleSmc {
    IsaDevice parent_obj;
    MemoryRegion data_port;
    MemoryRegion cmd_port;
    MemoryRegion err_port;
    uint32_t iobase;
    uint8_t command;
    uint8_t status;
    uint8_t error_code;
    uint8_t last_byte;
    char key_name[4];
    uint8_t bytes_in;
    uint8_t value_len;
    uint8_t value_pos;
    uint8_t value[255];
    char *osk;
    // Looked up from the head; the first match wins.
    AppleSmcData keys[6];
    int nb_keys;
} AppleSmc;

#define APPLE_SMC(obj) OBJECT_CHECK(AppleSmc, (obj), TYPE_APPLE_SMC)

void applesmc_io_cmd_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    AppleSmc *s = APPLE_SMC(opaque);
    if (val != APPLESMC_READ_CMD) {
        s->status = ST_NEW_CMD;
        s->error_code = E_BAD_CMD;
    } else if (s->status & (ST_DATA_READY | ST_BUSY | ST_ACK)) {
        s->status = ST_NEW_CMD;
        s->error_code = E_CMD_INTERRUPTED;
    } else {
        s->command = (uint8_t)val;
        s->status = ST_NEW_CMD | ST_ACK;
    }
    s->bytes_in = 0;
    s->value_pos = 0;
}

uint64_t applesmc_io_cmd_read(void *opaque, hwaddr, unsigned)
{
    return APPLE_SMC(opaque)->status;
}

const AppleSmcData *applesmc_find_key(AppleSmc *s)
{
    for (int i = 0; i < s->nb_keys; i++) {
        if (!memcmp(s->keys[i].key, s->key_name, 4)) {
            return &s->keys[i];
        }
    }
    return nullptr;
}

void applesmc_io_data_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    AppleSmc *s = APPLE_SMC(opaque);
    if (s->command != APPLESMC_READ_CMD) {
        s->status = 0;
        s->error_code = E_STILL_BAD_CMD;
        return;
    }
    if (!(s->status & 0x0F)) {
        return;
    }
    if (s->bytes_in < 4) {
        s->key_name[s->bytes_in] = (char)val;
        s->status = ST_ACK;
    } else if (s->bytes_in == 4) {
        const AppleSmcData *d = applesmc_find_key(s);
        if (d) {
            memcpy(s->value, d->data, d->len);
            s->value_len = d->len;
            s->value_pos = 0;
            s->status = ST_ACK | ST_DATA_READY;
            s->error_code = 0;
        } else {
            s->status = 0;
            s->error_code = E_KEY_NOT_FOUND;
        }
    }
    if (s->bytes_in < UINT8_MAX) {
        s->bytes_in++;
    }
}

uint64_t applesmc_io_data_read(void *opaque, hwaddr, unsigned)
{
    AppleSmc *s = APPLE_SMC(opaque);
    if (s->command != APPLESMC_READ_CMD) {
        s->status = 0;
        s->error_code = E_STILL_BAD_CMD;
        return s->last_byte;
    }
    if ((s->status & ST_DATA_READY) && s->value_pos < s->value_len) {
        s->last_byte = s->value[s->value_pos++];
        if (s->value_pos == s->value_len) {
            s->status = 0;
        }
    }
    return s->last_byte;
}

uint64_t applesmc_io_err_read(void *opaque, hwaddr, unsigned)
{
    return APPLE_SMC(opaque)->error_code;
}

void applesmc_io_ignore_write(void *, hwaddr, uint64_t, unsigned) {}

const MemoryRegionAccessOps applesmc_data_io_ops = {
    .read = applesmc_io_data_read,
    .write = applesmc_io_data_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {1, 1, false},
};
const MemoryRegionAccessOps applesmc_cmd_io_ops = {
    .read = applesmc_io_cmd_read,
    .write = applesmc_io_cmd_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {1, 1, false},
};
const MemoryRegionAccessOps applesmc_err_io_ops = {
    .read = applesmc_io_err_read,
    .write = applesmc_io_ignore_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {1, 1, false},
};

// Adds a key at the head of the list.
void applesmc_add_key(AppleSmc *s, const char *key, int len, const char *data)
{
    memmove(&s->keys[1], &s->keys[0], s->nb_keys * sizeof(s->keys[0]));
    s->keys[0].len = (uint8_t)len;
    memcpy(s->keys[0].key, key, 4);
    s->keys[0].data = data;
    s->nb_keys++;
}

void applesmc_isa_realize(DeviceState *dev, Error **)
{
    AppleSmc *s = APPLE_SMC(dev);
    IsaDevice *isa = ISA_DEVICE(dev);
    memory_region_init_io(&s->data_port, OBJECT(s), &applesmc_data_io_ops, s, "applesmc-data", 1);
    isa_register_ioport(isa, &s->data_port, (uint16_t)(s->iobase + APPLESMC_DATA_PORT));
    memory_region_init_io(&s->cmd_port, OBJECT(s), &applesmc_cmd_io_ops, s, "applesmc-cmd", 1);
    isa_register_ioport(isa, &s->cmd_port, (uint16_t)(s->iobase + APPLESMC_CMD_PORT));
    memory_region_init_io(&s->err_port, OBJECT(s), &applesmc_err_io_ops, s, "applesmc-err", 1);
    isa_register_ioport(isa, &s->err_port, (uint16_t)(s->iobase + APPLESMC_ERR_PORT));

    if (!s->osk || strlen(s->osk) != 64) {
        warn_report("Using AppleSMC with invalid key");
        g_free(s->osk);
        s->osk = g_strdup(default_osk);
    }
    s->nb_keys = 0;
    applesmc_add_key(s, "REV ", 6, "\x01\x13\x0f\x00\x00\x03");
    applesmc_add_key(s, "OSK0", 32, s->osk);
    applesmc_add_key(s, "OSK1", 32, s->osk + 32);
    applesmc_add_key(s, "NATJ", 1, "\0");
    applesmc_add_key(s, "MSSP", 1, "\0");
    applesmc_add_key(s, "MSSD", 1, "\x3");
}

void applesmc_unrealize(DeviceState *dev)
{
    AppleSmc *s = APPLE_SMC(dev);
    for (MemoryRegion *mr : {&s->data_port, &s->cmd_port, &s->err_port}) {
        if (mr->container) {
            memory_region_del_subregion(mr->container, mr);
        }
    }
    s->nb_keys = 0;
}

void ydev_applesmc_isa_reset(DeviceState *dev)
{
    AppleSmc *s = APPLE_SMC(dev);
    s->status = 0;
    s->error_code = 0;
    s->last_byte = 0;
}

const DeviceProperty applesmc_isa_properties[] = {
    DEFINE_PROP_UINT32("iobase", AppleSmc, iobase, 0x300),
    DEFINE_PROP_STRING("osk", AppleSmc, osk),
};

void applesmc_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = applesmc_isa_realize;
    dc->unrealize = applesmc_unrealize;
    device_class_set_legacy_reset(dc, ydev_applesmc_isa_reset);
    device_class_set_props(dc, applesmc_isa_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

const TypeDescriptor applesmc_isa_info = {
    .name = TYPE_APPLE_SMC,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(AppleSmc),
    .class_init = applesmc_class_init,
};

void applesmc_register_types(void)
{
    type_register_static(&applesmc_isa_info);
}

}  // namespace

type_init(applesmc_register_types)
