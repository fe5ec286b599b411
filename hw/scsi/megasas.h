// The MegaRAID SAS adapters' shared record: the adapter, its frame slots,
// the frame field helpers, and the firmware-command entry points that
// megasas.cpp and megasas-dcmd.cpp share.
#pragma once

#include <stdint.h>

#include "hw/pci/pci.h"
#include "hw/scsi/scsi.h"
#include "system/dma.h"

#define TYPE_MEGASAS_BASE "megasas-base"
#define TYPE_MEGASAS_GEN1 "megasas"
#define TYPE_MEGASAS_GEN2 "megasas-gen2"

#define MEGASAS_MAX_FRAMES 2048
#define MEGASAS_FRAME_SIZE 2048
#define MEGASAS_MAX_SGE_COUNT 128
#define MFI_MAX_LD 64

#define MEGASAS_FLAG_USE_JBOD 0x1
#define MEGASAS_FLAG_64BIT_CONTEXT 0x2

#define MFI_FRAME_SGL64 0x0002
#define MFI_FRAME_SENSE64 0x0004
#define MFI_FRAME_IEEE_SGL 0x0020

#define MFI_FWSTATE_READY 0xB0000000u
#define MFI_FWSTATE_OPERATIONAL 0xC0000000u
#define MFI_FWSTATE_FAULT 0xF0000000u

enum {
    MFI_STAT_OK = 0x00,
    MFI_STAT_INVALID_CMD = 0x01,
    MFI_STAT_INVALID_DCMD = 0x02,
    MFI_STAT_INVALID_PARAMETER = 0x03,
    MFI_STAT_ABORT_NOT_POSSIBLE = 0x05,
    MFI_STAT_DEVICE_NOT_FOUND = 0x0C,
    MFI_STAT_FLASH_ALLOC_FAIL = 0x0E,
    MFI_STAT_MEMORY_NOT_AVAILABLE = 0x20,
    MFI_STAT_SCSI_DONE_WITH_ERROR = 0x2D,
    MFI_STAT_SCSI_IO_FAILED = 0x2E,
    MFI_STAT_INVALID_STATUS = 0xFF,
};

typedef struct MegasasAdapter MegasasAdapter;

typedef struct MegasasFrameSlot {
    uint32_t index;
    uint16_t frame_flags;
    uint16_t frame_count;
    uint64_t context;
    uint64_t frame_addr;
    uint64_t frame_len;
    uint32_t dcmd_code;
    SCSIReq *req;
    DmaScatterList sgl;
    bool sgl_ready;
    uint8_t *dcmd_buf;
    uint32_t dcmd_buf_len;
    uint64_t xfer_len;
    uint64_t xfer_offset;
    MegasasAdapter *adapter;
} MegasasFrameSlot;

struct MegasasAdapter {
    PCIDevice parent_obj;
    MemoryRegion mmio_region;
    MemoryRegion port_region;
    MemoryRegion queue_region;
    uint32_t iqp_high;
    uint32_t fw_state;
    uint32_t max_sge;
    uint32_t max_cmds;
    uint32_t sge_limit;
    uint32_t cmd_limit;
    uint32_t flags;
    uint32_t lun_limit;
    uint32_t intr_mask;
    uint32_t doorbell;
    uint32_t diag_reg;
    uint32_t reset_seq_pos;
    int msi;
    int msix;
    MegasasFrameSlot *event_frame;
    uint16_t event_locale;
    int event_class;
    uint32_t event_seq;
    uint32_t shutdown_seq;
    uint32_t boot_seq;
    uint64_t sas_address;
    char *hba_serial;
    uint64_t reply_queue_pa;
    uint16_t reply_queue_entries;
    uint32_t reply_head;
    uint32_t reply_tail;
    uint64_t consumer_pa;
    uint64_t producer_pa;
    MegasasFrameSlot slots[MEGASAS_MAX_FRAMES];
    uint64_t slot_map[MEGASAS_MAX_FRAMES / 64];
    SCSIBusState bus;
};

typedef struct MegasasClass {
    PCIDeviceClass parent_class;
    const char *product_name;
    const char *product_version;
    int mem_bar;
    int io_bar;
    uint32_t osts;
} MegasasClass;

YOM_DECLARE_CHECKERS(MegasasAdapter, MegasasClass, MEGASAS, TYPE_MEGASAS_BASE)

static inline uint32_t mfi_ldl(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t mfi_ldq(const uint8_t *p) { return mfi_ldl(p) | (uint64_t)mfi_ldl(p + 4) << 32; }
static inline void mfi_stw(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void mfi_stl(uint8_t *p, uint32_t v)
{
    mfi_stw(p, (uint16_t)v);
    mfi_stw(p + 2, (uint16_t)(v >> 16));
}
static inline void mfi_stq(uint8_t *p, uint64_t v)
{
    mfi_stl(p, (uint32_t)v);
    mfi_stl(p + 4, (uint32_t)(v >> 32));
}

GuestAddressSpace *megasas_as(MegasasAdapter *s);
void megasas_mem_read(MegasasAdapter *s, uint64_t addr, void *buf, size_t len);
void megasas_mem_write(MegasasAdapter *s, uint64_t addr, const void *buf, size_t len);
void megasas_frame_read(MegasasFrameSlot *c, uint32_t off, void *buf, size_t len);
uint8_t megasas_frame_b(MegasasFrameSlot *c, uint32_t off);
uint16_t megasas_frame_w(MegasasFrameSlot *c, uint32_t off);
uint32_t megasas_frame_l(MegasasFrameSlot *c, uint32_t off);
uint64_t megasas_frame_q(MegasasFrameSlot *c, uint32_t off);
void megasas_frame_setb(MegasasFrameSlot *c, uint32_t off, uint8_t v);
bool megasas_intr_enabled(MegasasAdapter *s);
bool megasas_is_jbod(MegasasAdapter *s);
void megasas_unmap_frame(MegasasAdapter *s, MegasasFrameSlot *c);
void megasas_complete_frame(MegasasAdapter *s, uint64_t context);
void megasas_finish_frame(MegasasAdapter *s, MegasasFrameSlot *c, uint8_t status);

// Firmware commands (megasas-dcmd.cpp).
uint8_t megasas_handle_dcmd(MegasasAdapter *s, MegasasFrameSlot *c);
// Data of an internal request arrived; true when the request goes on.
bool megasas_dcmd_xfer(MegasasFrameSlot *c, const uint8_t *buf, uint32_t len);
// An internal request completed (already detached from the slot): the
// command's next step, a status or MFI_STAT_INVALID_STATUS.
uint8_t megasas_dcmd_internal_done(MegasasAdapter *s, MegasasFrameSlot *c, SCSIReq *req, size_t residual);
