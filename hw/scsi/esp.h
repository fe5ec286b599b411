// The ESP SCSI protocol controller (NCR 53C9x family) in its initiator
// role: sixteen byte registers, a 16-byte data FIFO, a 32-byte command
// FIFO, a 24-bit transfer counter and one SCSI bus with targets 0 to 7.
// A wrapper embeds it (as the child "esp") and decides how its registers
// are reached and how DMA is done; the PCI adapters are in esp-pci.cpp.
#pragma once

#include <stdint.h>

#include "hw/core/irq.h"
#include "hw/core/ydev.h"
#include "hw/scsi/scsi.h"
#include "util/fifo8.h"

#define TYPE_ESP "esp"

#define ESP_REGS 16
#define ESP_FIFO_SZ 16
#define ESP_CMDFIFO_SZ 32

typedef void (*EspDmaFn)(void *opaque, uint8_t *buf, int len);

typedef struct EspControllerState EspControllerState;

struct EspControllerState {
    DeviceState parent_obj;
    uint8_t rregs[ESP_REGS];
    uint8_t wregs[ESP_REGS];
    yavo_irq irq_line;
    yavo_irq drq_line;
    bool drq_state;
    uint8_t chip_identity;
    bool tc_high_written;
    int32_t ti_size;
    uint32_t status;
    uint32_t dma;
    Fifo8 fifo;
    SCSIBusState bus;
    SCSIDevice *selected_device;
    SCSIReq *current_request;
    Fifo8 cmdfifo;
    uint8_t cmdfifo_cdb_offset;
    uint8_t lun;
    uint32_t do_cmd;
    uint8_t asc_mode;
    bool data_ready;
    int dma_line_high;
    uint32_t chunk_len;
    uint8_t *chunk_buf;
    EspDmaFn dma_read_fn;
    EspDmaFn dma_write_fn;
    void *dma_context;
    void (*deferred_command)(EspControllerState *s);
    uint8_t mig_version_id;
    // Fields of saved states older than version 5, read only while loading.
    uint32_t mig_dma_left;
    uint32_t mig_deferred_status;
    bool mig_deferred_complete;
    uint32_t mig_ti_rptr, mig_ti_wptr;
    uint8_t mig_ti_buf[ESP_FIFO_SZ];
    uint8_t mig_cmdbuf[ESP_CMDFIFO_SZ];
    uint32_t mig_cmdlen;
    uint8_t mig_ti_cmd;
};

#define ESP(obj) OBJECT_CHECK(EspControllerState, (obj), TYPE_ESP)

uint64_t esp_reg_read(EspControllerState *s, uint32_t saddr);
void esp_reg_write(EspControllerState *s, uint32_t saddr, uint64_t val);
void esp_hard_reset(EspControllerState *s);
void esp_dma_enable(EspControllerState *s, int irq, int level);
void esp_request_cancelled(SCSIReq *req);
void esp_transfer_data(SCSIReq *req, uint32_t len);
void esp_command_complete(SCSIReq *req, size_t residual);
// Runs before a wrapper saves its section: marks the nested record's layout.
bool esp_pre_save(void *opaque, Error **errp);

extern const SavedStateDescription vmstate_esp;
