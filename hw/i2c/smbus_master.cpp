// SMBus transactions driven by a master on an I2C bus.
#include "hw/i2c/smbus.h"

// Builds SMBus transactions for a bus master from single I2C steps. A nonzero result from a start
// counts as a failure and becomes -1; otherwise writers return 0 and readers return what they
// read. Reads that take a command send it, start again for receiving without a stop in between,
// and nack before the final stop.
int smbus_quick_command(I2cBus *bus, uint8_t addr, int read)
{
    if (i2c_start_transfer(bus, addr, read != 0)) {
        return -1;
    }
    i2c_end_transfer(bus);
    return 0;
}

int smbus_receive_byte(I2cBus *bus, uint8_t addr)
{
    if (i2c_start_recv(bus, addr)) {
        return -1;
    }
    uint8_t data = i2c_recv(bus);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_send_byte(I2cBus *bus, uint8_t addr, uint8_t data)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, data);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_byte(I2cBus *bus, uint8_t addr, uint8_t command)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    // The write phase is still open here, so a refused repeated start has to be closed with a
    // stop, unlike a refused first start.
    if (i2c_start_recv(bus, addr)) {
        i2c_end_transfer(bus);
        return -1;
    }
    uint8_t data = i2c_recv(bus);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_write_byte(I2cBus *bus, uint8_t addr, uint8_t command, uint8_t data)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    i2c_send(bus, data);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_word(I2cBus *bus, uint8_t addr, uint8_t command)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    if (i2c_start_recv(bus, addr)) {
        i2c_end_transfer(bus);
        return -1;
    }
    uint16_t data = i2c_recv(bus);
    // The low byte comes first: 0x34 then 0x12 gives 0x1234. As a uint16_t the result stays within
    // 0 to 0xffff, apart from the -1 of a failure.
    data |= (uint16_t)(i2c_recv(bus) << 8);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_write_word(I2cBus *bus, uint8_t addr, uint8_t command, uint16_t data)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    i2c_send(bus, data & 0xff);
    i2c_send(bus, data >> 8);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_block(I2cBus *bus, uint8_t addr, uint8_t command, uint8_t *data, int len, bool recv_len,
                     bool send_cmd)
{
    if (send_cmd) {
        if (i2c_start_send(bus, addr)) {
            return -1;
        }
        i2c_send(bus, command);
    }
    if (i2c_start_recv(bus, addr)) {
        if (send_cmd) {
            i2c_end_transfer(bus);
        }
        return -1;
    }
    int rlen = recv_len ? i2c_recv(bus) : len;
    // A count above the caller's buffer drops the block whole: with len 32 and a count of 40,
    // nothing is stored and 0 is returned.
    if (rlen > len) {
        rlen = 0;
    }
    for (int i = 0; i < rlen; i++) {
        data[i] = i2c_recv(bus);
    }
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return rlen;
}

int smbus_write_block(I2cBus *bus, uint8_t addr, uint8_t command, uint8_t *data, int len, bool send_len)
{
    // Longer data is cut to 32 bytes, and the length byte sent is the cut one.
    if (len > 32) {
        len = 32;
    }
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    if (send_len) {
        i2c_send(bus, (uint8_t)len);
    }
    for (int i = 0; i < len; i++) {
        i2c_send(bus, data[i]);
    }
    i2c_end_transfer(bus);
    return 0;
}
