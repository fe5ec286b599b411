// Bit-banged I2C: software-driven SCL and SDA levels become I2C bus
// transactions (DDC channels of display adapters), and "gpio_i2c", the
// same machine behind two GPIO inputs and one output.
#pragma once

#include <stdint.h>

#include "hw/i2c/i2c.h"

#define TYPE_GPIO_I2C "gpio_i2c"

typedef enum BitbangI2cState {
    I2C_STOPPED = 0,
    SENDING_BIT7,
    SENDING_BIT6,
    SENDING_BIT5,
    SENDING_BIT4,
    SENDING_BIT3,
    SENDING_BIT2,
    SENDING_BIT1,
    SENDING_BIT0,
    WAITING_FOR_ACK,
    RECEIVING_BIT7,
    RECEIVING_BIT6,
    RECEIVING_BIT5,
    RECEIVING_BIT4,
    RECEIVING_BIT3,
    RECEIVING_BIT2,
    RECEIVING_BIT1,
    RECEIVING_BIT0,
    SENDING_ACK,
    SENT_NACK,
} BitbangI2cState;

enum { BITBANG_I2C_SDA = 0, BITBANG_I2C_SCL = 1 };

typedef struct BitbangI2c {
    I2cBus *bus;
    BitbangI2cState state;
    int32_t last_data;
    int32_t last_clock;
    int32_t device_out;
    uint8_t buffer;
    int32_t current_addr;
} BitbangI2c;

void bitbang_i2c_init(BitbangI2c *s, I2cBus *bus);
// Applies LEVEL (0 or 1; other values count as 1) on LINE; returns the SDA
// level on the wire.
int bitbang_i2c_set(BitbangI2c *s, int line, int level);
