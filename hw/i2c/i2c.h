// The I2C bus at the level of transactions: a master starts a transfer to
// a 7-bit address, sends or receives bytes, NACKs and ends it; the bus
// forwards each step to the addressed slaves. Asynchronous masters take
// turns owning the bus.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/ydev.h"

typedef struct YAVOBH YAVOBH;

#define TYPE_I2C_BUS "i2c-bus"
#define TYPE_I2C_SLAVE "i2c-slave"

enum I2cEvent {
    I2C_START_RECV = 0,
    I2C_START_SEND = 1,
    I2C_START_SEND_ASYNC = 2,
    I2C_FINISH = 3,
    I2C_NACK = 4,
};

typedef struct I2cSlave {
    DeviceState parent_obj;
    uint8_t address;
} I2cSlave;

typedef struct I2cNode I2cNode;
struct I2cNode {
    I2cSlave *elt;
    I2cNode *next;
};

typedef struct I2cPendingMaster I2cPendingMaster;
struct I2cPendingMaster {
    YAVOBH *bh;
    I2cPendingMaster *next;
};

typedef struct I2cSlaveClass {
    DeviceClass parent_class;
    int (*send)(I2cSlave *s, uint8_t data);
    void (*send_async)(I2cSlave *s, uint8_t data);
    uint8_t (*recv)(I2cSlave *s);
    int (*event)(I2cSlave *s, enum I2cEvent event);
    bool (*match_and_add)(I2cSlave *candidate, uint8_t address, bool broadcast, I2cNode **current_devs);
} I2cSlaveClass;

typedef struct I2cBus {
    BusState ybus;
    I2cNode *current_devs;
    I2cPendingMaster *pending_masters;
    uint8_t saved_address;
    bool broadcast;
    YAVOBH *bh;
} I2cBus;

#define I2C_BUS(obj) OBJECT_CHECK(I2cBus, (obj), TYPE_I2C_BUS)
#define I2C_SLAVE(obj) OBJECT_CHECK(I2cSlave, (obj), TYPE_I2C_SLAVE)
#define I2C_SLAVE_CLASS(klass) OBJECT_CLASS_CHECK(I2cSlaveClass, (klass), TYPE_I2C_SLAVE)
#define I2C_SLAVE_GET_CLASS(obj) OBJECT_GET_CLASS(I2cSlaveClass, (obj), TYPE_I2C_SLAVE)

I2cBus *i2c_init_bus(DeviceState *parent, const char *name);
bool i2c_scan_bus(I2cBus *bus, uint8_t address, bool broadcast, I2cNode **current_devs);
bool i2c_bus_busy(I2cBus *bus);
int i2c_start_transfer(I2cBus *bus, uint8_t address, bool is_recv);
int i2c_start_recv(I2cBus *bus, uint8_t address);
int i2c_start_send(I2cBus *bus, uint8_t address);
int i2c_start_send_async(I2cBus *bus, uint8_t address);
void i2c_end_transfer(I2cBus *bus);
void i2c_nack(I2cBus *bus);
void i2c_ack(I2cBus *bus);
void i2c_bus_master(I2cBus *bus, YAVOBH *bh);
void i2c_schedule_pending_master(I2cBus *bus);
void i2c_bus_release(I2cBus *bus);
// Takes BH off the masters waiting for the bus, and off the bus when it
// holds it (for a master that goes away).
void i2c_bus_forget_master(I2cBus *bus, YAVOBH *bh);
int i2c_send(I2cBus *bus, uint8_t data);
int i2c_send_async(I2cBus *bus, uint8_t data);
uint8_t i2c_recv(I2cBus *bus);
bool i2c_slave_match(I2cSlave *candidate, uint8_t address, bool broadcast, I2cNode **current_devs);

I2cSlave *i2c_slave_new(const char *name, uint8_t addr);
I2cSlave *i2c_slave_create_simple(I2cBus *bus, const char *name, uint8_t addr);
bool i2c_slave_realize_and_unref(I2cSlave *dev, I2cBus *bus, Error **errp);
void i2c_slave_set_address(I2cSlave *dev, uint8_t address);

extern const SavedStateDescription vmstate_i2c_slave;
