// The SJA1000 CAN controller in its BasicCAN and PeliCAN register layouts,
// embedded by the PCI CAN boards. Classic frames only; no bit timing, no
// error counting.
#pragma once

#include <stdint.h>

#include "hw/core/irq.h"
#include "hw/net/can_bus.h"

typedef struct CanSJA1000State {
    // PeliCAN
    uint8_t mode;
    uint8_t status_pel;
    uint8_t interrupt_pel;
    uint8_t interrupt_en;
    uint8_t rxmsg_cnt;   // messages in the receive FIFO
    uint8_t rxbuf_start; // FIFO read position of the current message
    uint8_t clock;       // bit 7: PeliCAN layout
    uint8_t code_mask[8];
    uint8_t tx_buff[13];
    uint8_t rx_buff[64];
    uint32_t rx_ptr;  // FIFO write position
    uint32_t rx_cnt;  // bytes in the FIFO
    // BasicCAN
    uint8_t control;
    uint8_t status_bas;
    uint8_t interrupt_bas;
    uint8_t code;
    uint8_t mask;

    yavo_can_filter filter[4];
    yavo_irq irq;
    CanBusClientState bus_client;
} CanSJA1000State;

extern const SavedStateDescription vmstate_can_sja;

void can_sja_init(CanSJA1000State *s, yavo_irq irq);
int can_sja_connect_to_bus(CanSJA1000State *s, CanBusState *bus);
void can_sja_disconnect(CanSJA1000State *s);
void can_sja_hardware_reset(CanSJA1000State *s);
uint64_t can_sja_mem_read(CanSJA1000State *s, uint64_t addr, unsigned size);
void can_sja_mem_write(CanSJA1000State *s, uint64_t addr, uint64_t val, unsigned size);
// Whether the controller's interrupt output is asserted.
bool can_sja_irq_level(const CanSJA1000State *s);
