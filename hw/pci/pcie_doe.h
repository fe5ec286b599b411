// The Data Object Exchange mailbox, a PCI Express extended capability:
// software writes a request object dword by dword, sets Go, and reads the
// response back. Device models register a table of protocols, each a
// (vendor ID, data object type) pair with a handler that consumes the
// request and produces the response; the discovery protocol that lists
// them is built in. Requests complete synchronously inside the
// configuration write that sets Go, so the mailbox never reports Busy.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"

#define PCI_EXT_CAP_ID_DOE 0x2e
#define PCI_DOE_VER 1
#define PCI_DOE_SIZEOF 24

// Registers, from the capability's offset.
#define PCI_EXP_DOE_CAP 0x04
#define PCI_EXP_DOE_CAP_INTR_SUPP 0x00000001u
#define PCI_EXP_DOE_CTRL 0x08
#define PCI_EXP_DOE_CTRL_ABORT 0x00000001u
#define PCI_EXP_DOE_CTRL_INTR_EN 0x00000002u
#define PCI_EXP_DOE_CTRL_GO 0x80000000u
#define PCI_EXP_DOE_STATUS 0x0c
#define PCI_EXP_DOE_STATUS_BUSY 0x00000001u
#define PCI_EXP_DOE_STATUS_INTR 0x00000002u
#define PCI_EXP_DOE_STATUS_ERR 0x00000004u
#define PCI_EXP_DOE_STATUS_READY 0x80000000u
#define PCI_EXP_DOE_WR_DATA_MBOX 0x10
#define PCI_EXP_DOE_RD_DATA_MBOX 0x14

// Size of each mailbox in dwords (1 MiB); a length field of 0 means this.
#define PCI_DOE_DW_SIZE_MAX 0x40000u
#define PCI_DOE_LENGTH_MASK 0x3ffffu

#define PCI_VENDOR_ID_PCI_SIG 0x0001
#define PCI_SIG_DOE_DISCOVERY 0x00

typedef struct PCIEDOECapability PCIEDOECapability;

// One protocol of a device; a table of them ends with vendor ID 0. The
// handler reads the request from the write mailbox, appends its response
// with pcie_doe_set_rsp and returns whether it succeeded.
typedef struct PCIEDOEProtocol {
    uint16_t vendor_id;
    uint8_t data_obj_type;
    bool (*handle_request)(PCIEDOECapability *doe);
} PCIEDOEProtocol;

// Header of every request and response object.
typedef struct DOEHeader {
    uint16_t vendor_id;
    uint8_t data_obj_type;
    uint8_t reserved;
    uint32_t length;  // bits 17:0, in dwords; 0 means PCI_DOE_DW_SIZE_MAX
} DOEHeader;

struct PCIEDOECapability {
    PCIDevice *pdev;
    uint16_t offset;
    bool intr_support;
    uint16_t intr_vector;
    bool intr_enable;  // the only stored control bit
    bool status_intr;
    bool status_error;
    bool status_ready;  // data object ready
    uint32_t *write_mbox;  // PCI_DOE_DW_SIZE_MAX dwords
    uint32_t *read_mbox;   // PCI_DOE_DW_SIZE_MAX dwords
    uint32_t read_mbox_idx;
    uint32_t read_mbox_len;
    uint32_t write_mbox_len;
    const PCIEDOEProtocol *protocols;
    uint16_t protocol_num;  // registered protocols + 1 for discovery
};

// Adds the capability at `offset` of a PCI Express function. Interrupts
// are supported when asked for and the function has MSI or MSI-X. At most
// 255 protocols. Returns 0.
int pcie_doe_init(PCIDevice *dev, PCIEDOECapability *doe, uint16_t offset,
                  const PCIEDOEProtocol *protocols, bool intr, uint16_t vec);
// Frees the mailboxes.
void pcie_doe_fini(PCIEDOECapability *doe);
// A reset of the function (function-level or conventional): the mailbox
// returns to idle as after an abort, and the interrupt enable and the
// interrupt status go back to 0.
void pcie_doe_reset(PCIEDOECapability *doe);
// Configuration hooks, called before the default ones: the read answers
// (true) accesses to bytes 4 to 23 of the capability; the write acts on
// them and ignores any other offset.
bool pcie_doe_read_config(PCIEDOECapability *doe, uint32_t addr, int size, uint32_t *buf);
void pcie_doe_write_config(PCIEDOECapability *doe, uint32_t addr, uint32_t val, int size);

// For protocol handlers.
uint32_t *pcie_doe_get_write_mbox_ptr(PCIEDOECapability *doe);
// The length in dwords of the object starting at `obj` (its header's
// second dword); 0 for no object.
uint32_t pcie_doe_get_obj_len(const void *obj);
// Appends the response object `rsp` (as long as its header says) to the
// read mailbox; false, appending nothing, when it would not fit.
bool pcie_doe_set_rsp(PCIEDOECapability *doe, const void *rsp);
static inline uint32_t pcie_doe_build_protocol(const PCIEDOEProtocol *p)
{
    return (uint32_t)p->vendor_id | ((uint32_t)p->data_obj_type << 16);
}
