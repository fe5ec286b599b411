// The AHCI host bus adapter and the ICH9 AHCI PCI function.
#pragma once

#include "hw/ide/ide.h"
#include "hw/pci/pci.h"
#include "system/memory.h"

#define TYPE_ICH9_AHCI "ich9-ahci"
#define AHCI_MAX_CMDS 32
#define AHCI_MEM_BAR_SIZE 0x1000
// The device-fault bit that AHCI reports in a port's initial status.
#define WRERR_STAT_AHCI 0x20

typedef struct AHCIState AHCIState;
typedef struct AHCIDevice AHCIDevice;

typedef struct AHCIControlRegs {
    uint32_t cap;
    uint32_t ghc;
    uint32_t irqstatus;
    uint32_t impl;
    uint32_t version;
} AHCIControlRegs;

typedef struct AHCIPortRegs {
    uint32_t lst_addr;
    uint32_t lst_addr_hi;
    uint32_t fis_addr;
    uint32_t fis_addr_hi;
    uint32_t irq_stat;
    uint32_t irq_mask;
    uint32_t cmd;
    uint32_t unused0;
    uint32_t tfdata;
    uint32_t sig;
    uint32_t scr_stat;
    uint32_t scr_ctl;
    uint32_t scr_err;
    uint32_t scr_act;
    uint32_t cmd_issue;
    uint32_t reserved;
} AHCIPortRegs;

// A command header as read from the guest's command list.
typedef struct AHCICmdHdr {
    uint32_t opts;      // options (low 16 bits) and PRDT length (high 16)
    uint32_t status;    // PRD byte count
    uint64_t tbl_addr;  // command table
} AHCICmdHdr;

typedef struct NCQTransferState {
    AHCIDevice *drive;
    BlockAIOCB *aiocb;
    AHCICmdHdr hdr;
    DmaScatterList sglist;
    BlockAcctCookie acct;
    uint32_t sector_count;
    uint64_t lba;
    uint8_t tag;
    uint8_t cmd;
    uint8_t slot;
    bool used;
    bool halt;
} NCQTransferState;

struct AHCIDevice {
    IDEDmaProvider dma;  // first: the provider is the port
    IDEBusState port;
    int port_no;
    uint32_t port_state;
    uint32_t finished;
    AHCIPortRegs port_regs;
    AHCIState *hba;
    YAVOBH *check_bh;
    bool cmd_list_mapped;
    bool fis_mapped;
    bool done_first_drq;
    int32_t busy_slot;
    bool init_d2h_sent;
    int cur_slot;        // slot of the current header, -1 none
    AHCICmdHdr cur_cmd;  // current_header
    NCQTransferState ncq_tfs[AHCI_MAX_CMDS];
};

struct AHCIState {
    DeviceState *container;
    AHCIDevice *dev;
    AHCIControlRegs control_regs;
    MemoryRegion mem;
    MemoryRegion idp;
    unsigned idp_offset;
    uint32_t idp_index;
    int32_t ports;
    yavo_irq irq;
    GuestAddressSpace *as;
};

typedef struct AHCIPCIState {
    PCIDevice parent_obj;
    AHCIState ahci;
} AHCIPCIState;

static inline AHCIPCIState *ICH9_AHCI(const void *obj)
{
    return OBJECT_CHECK(AHCIPCIState, obj, TYPE_ICH9_AHCI);
}

extern const SavedStateDescription vmstate_ahci;

void ahci_init(AHCIState *s, DeviceState *owner);
void ahci_realize(AHCIState *s, DeviceState *ydev, GuestAddressSpace *as);
void ahci_uninit(AHCIState *s);
void ahci_reset(AHCIState *s);
void ahci_ide_create_devs(AHCIState *s, void **hd);
