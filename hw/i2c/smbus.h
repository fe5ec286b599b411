// The System Management Bus over I2C: the slave side ("smbus-device",
// which turns I2C events into SMBus commands) and the master-side
// transactions, one function per SMBus protocol.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/i2c/i2c.h"

#define TYPE_SMBUS_DEVICE "smbus-device"
#define SMBUS_DATA_MAX_LEN 34

typedef struct SmbusDevice {
    I2cSlave i2c;
    int32_t mode;
    int32_t data_len;
    uint8_t data_buf[SMBUS_DATA_MAX_LEN];
} SmbusDevice;

typedef struct SmbusDeviceClass {
    I2cSlaveClass parent_class;
    void (*quick_cmd)(SmbusDevice *dev, uint8_t read);
    int (*write_data)(SmbusDevice *dev, uint8_t *buf, uint8_t len);
    uint8_t (*receive_byte)(SmbusDevice *dev);
} SmbusDeviceClass;

#define SMBUS_DEVICE(obj) OBJECT_CHECK(SmbusDevice, (obj), TYPE_SMBUS_DEVICE)
#define SMBUS_DEVICE_CLASS(klass) OBJECT_CLASS_CHECK(SmbusDeviceClass, (klass), TYPE_SMBUS_DEVICE)
#define SMBUS_DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(SmbusDeviceClass, (obj), TYPE_SMBUS_DEVICE)

// Master side: -1 when the address is not acknowledged.
int smbus_quick_command(I2cBus *bus, uint8_t addr, int read);
int smbus_receive_byte(I2cBus *bus, uint8_t addr);
int smbus_send_byte(I2cBus *bus, uint8_t addr, uint8_t data);
int smbus_read_byte(I2cBus *bus, uint8_t addr, uint8_t command);
int smbus_write_byte(I2cBus *bus, uint8_t addr, uint8_t command, uint8_t data);
int smbus_read_word(I2cBus *bus, uint8_t addr, uint8_t command);
int smbus_write_word(I2cBus *bus, uint8_t addr, uint8_t command, uint16_t data);
int smbus_read_block(I2cBus *bus, uint8_t addr, uint8_t command, uint8_t *data, int len, bool recv_len,
                     bool send_cmd);
int smbus_write_block(I2cBus *bus, uint8_t addr, uint8_t command, uint8_t *data, int len, bool send_len);

bool smbus_vmstate_needed(SmbusDevice *dev);
extern const SavedStateDescription vmstate_smbus_device;
