// The CTU CAN FD controller core, embedded twice by the "ctucan_pci" board:
// four transmit buffers, an 8 KiB receive FIFO of frame records, classic
// and CAN FD frames. Bit timing, error counting, acceptance filters and
// timestamps are not modelled; their registers only live in the saved
// state.
#pragma once

#include <stdint.h>

#include "hw/core/irq.h"
#include "hw/net/can_bus.h"

enum { CTUCAN_CORE_MEM_SIZE = 0x500, CTUCAN_RCV_BUF_LEN = 8192, CTUCAN_TXBUF_NUM = 4, CTUCAN_MSG_MAX_LEN = 80 };

typedef struct CtuCanCoreMsgBuffer {
    uint8_t data[CTUCAN_MSG_MAX_LEN];
} CtuCanCoreMsgBuffer;

typedef struct CtuCanCoreState {
    uint32_t mode_settings;
    uint32_t status;
    uint32_t int_stat;
    uint32_t int_ena;
    uint32_t int_mask;
    uint32_t brt;
    uint32_t brt_fd;
    uint32_t ewl_erp_fault_state;
    uint32_t rec_tec;
    uint32_t err_norm_err_fd;
    uint32_t ctr_pres;
    uint32_t filter_a_mask;
    uint32_t filter_a_val;
    uint32_t filter_b_mask;
    uint32_t filter_b_val;
    uint32_t filter_c_mask;
    uint32_t filter_c_val;
    uint32_t filter_ran_low;
    uint32_t filter_ran_high;
    uint32_t filter_control_filter_status;
    uint32_t rx_mem_info;
    uint32_t rx_pointers;
    uint32_t rx_status_rx_settings;  // bits 4..14: frames in the FIFO
    uint32_t tx_status;
    uint32_t tx_priority;
    uint32_t err_capt_alc;
    uint32_t trv_delay_ssp_cfg;
    uint32_t rx_fr_ctr;
    uint32_t tx_fr_ctr;
    uint32_t debug_register;
    uint32_t yolo_reg;
    uint32_t timestamp_low;
    uint32_t timestamp_high;

    CtuCanCoreMsgBuffer tx_buffer[CTUCAN_TXBUF_NUM];
    uint8_t rx_buff[CTUCAN_RCV_BUF_LEN];
    uint32_t rx_tail_pos;   // read position, a multiple of 4
    uint32_t rx_cnt;        // bytes in the FIFO
    uint32_t rx_frame_rem;  // bytes of the frame being read still to come

    yavo_irq irq;
    CanBusClientState bus_client;
} CtuCanCoreState;

extern const SavedStateDescription vmstate_ctucan;

void ctucan_init(CtuCanCoreState *s, yavo_irq irq);
// -22 without a bus.
int ctucan_connect_to_bus(CtuCanCoreState *s, CanBusState *bus);
void ctucan_disconnect(CtuCanCoreState *s);
void ctucan_hardware_reset(CtuCanCoreState *s);
uint64_t ctucan_mem_read(CtuCanCoreState *s, uint64_t addr, unsigned size);
void ctucan_mem_write(CtuCanCoreState *s, uint64_t addr, uint64_t val, unsigned size);
