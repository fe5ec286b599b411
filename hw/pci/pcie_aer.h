// Advanced error reporting: the AER extended capability of a PCI Express
// function, the queue of logged errors, error injection with its masking,
// severity and propagation up to the root port, and the root port's error
// status and interrupt.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/pci/pci.h"

typedef struct Error Error;
typedef struct SavedStateDescription SavedStateDescription;

#define PCI_EXT_CAP_ID_ERR 0x01
#define PCI_ERR_VER 2
#define PCI_ERR_SIZEOF 0x48
#define PCIE_AER_LOG_MAX_DEFAULT 8
#define PCIE_AER_LOG_MAX_LIMIT 128

// Registers, from the capability.
#define PCI_ERR_UNCOR_STATUS 0x04
#define PCI_ERR_UNCOR_MASK 0x08
#define PCI_ERR_UNCOR_SEVER 0x0c
#define PCI_ERR_COR_STATUS 0x10
#define PCI_ERR_COR_MASK 0x14
#define PCI_ERR_CAP 0x18
#define PCI_ERR_HEADER_LOG 0x1c
#define PCI_ERR_ROOT_COMMAND 0x2c
#define PCI_ERR_ROOT_STATUS 0x30
#define PCI_ERR_ROOT_ERR_SRC 0x34       // correctable source ID
#define PCI_ERR_ROOT_SRC_UNCOR 0x36     // uncorrectable source ID
#define PCI_ERR_TLP_PREFIX_LOG 0x38
#define PCI_ERR_LOG_SIZE 16

#define PCI_ERR_UNC_SUPPORTED 0x03fff030u
#define PCI_ERR_UNC_UNSUP 0x00100000u
#define PCI_ERR_UNC_MASK_DEFAULT 0x02400000u  // internal error, TLP prefix blocked
#define PCI_ERR_UNC_SEVERITY_DEFAULT 0x00462030u
#define PCI_ERR_COR_SUPPORTED 0x0000f1c1u
#define PCI_ERR_COR_ADV_NONFATAL 0x00002000u
#define PCI_ERR_COR_HL_OVERFLOW 0x00008000u
#define PCI_ERR_COR_MASK_DEFAULT 0x0000e000u

#define PCI_ERR_CAP_FEP_MASK 0x0000001fu
#define PCI_ERR_CAP_ECRC_GENC 0x00000020u
#define PCI_ERR_CAP_ECRC_GENE 0x00000040u
#define PCI_ERR_CAP_ECRC_CHKC 0x00000080u
#define PCI_ERR_CAP_ECRC_CHKE 0x00000100u
#define PCI_ERR_CAP_MHRC 0x00000200u
#define PCI_ERR_CAP_MHRE 0x00000400u
#define PCI_ERR_CAP_TLP 0x00000800u

#define PCI_ERR_ROOT_CMD_EN_MASK 0x7u
#define PCI_ERR_ROOT_COR_RCV 0x01u
#define PCI_ERR_ROOT_MULTI_COR_RCV 0x02u
#define PCI_ERR_ROOT_UNCOR_RCV 0x04u
#define PCI_ERR_ROOT_MULTI_UNCOR_RCV 0x08u
#define PCI_ERR_ROOT_FIRST_FATAL 0x10u
#define PCI_ERR_ROOT_NONFATAL_RCV 0x20u
#define PCI_ERR_ROOT_FATAL_RCV 0x40u
#define PCI_ERR_ROOT_STATUS_REPORT_MASK 0x7fu
#define PCI_ERR_ROOT_IRQ_SHIFT 27
#define PCI_ERR_ROOT_IRQ_MAX 32

// Flags of an error record.
#define PCIE_AER_ERR_IS_CORRECTABLE 0x1
#define PCIE_AER_ERR_MAYBE_ADVISORY 0x2
#define PCIE_AER_ERR_HEADER_VALID 0x4
#define PCIE_AER_ERR_TLP_PREFIX_PRESENT 0x8

struct PCIEAERErrorRecord {
    uint32_t status;     // one bit: uncorrectable, or correctable with the flag
    uint16_t source_id;  // requester ID of the erring function
    uint16_t flags;
    uint32_t header[4];  // TLP header log
    uint32_t prefix[4];  // TLP prefix log
};

extern const SavedStateDescription vmstate_pcie_aer_log;

int pcie_aer_init(PCIDevice *dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error **errp);
void pcie_aer_exit(PCIDevice *dev);
void pcie_aer_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);

void pcie_aer_root_init(PCIDevice *dev);
void pcie_aer_root_reset(PCIDevice *dev);
void pcie_aer_root_set_vector(PCIDevice *dev, unsigned int vector);
void pcie_aer_root_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len,
                                uint32_t root_cmd_prev);

// 0, -EINVAL (no single supported status bit, or a TLP prefix without a
// header) or -ENOSYS (not a PCI Express function).
int pcie_aer_inject_error(PCIDevice *dev, const PCIEAERErrorRecord *err);
// 0 and the status bit and correctable flag of a named error; -EINVAL for
// an unknown name.
int pcie_aer_parse_error_string(const char *error_name, uint32_t *status, bool *correctable);
