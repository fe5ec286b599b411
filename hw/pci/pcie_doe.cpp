// The Data Object Exchange mailbox. Everything here runs under the big lock;
// the guest drives the state through the control, status and mailbox
// registers, and no sequence of accesses may make it read or write outside
// the mailboxes.
#include "hw/pci/pcie_doe.h"

#include <assert.h>
#include <string.h>

#include <glib.h>

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "util/log.h"

static void pcie_doe_reset_mbox(PCIEDOECapability *doe)
{
    doe->read_mbox_idx = 0;
    doe->read_mbox_len = 0;
    doe->write_mbox_len = 0;
    memset(doe->read_mbox, 0, PCI_DOE_DW_SIZE_MAX * sizeof(uint32_t));
    memset(doe->write_mbox, 0, PCI_DOE_DW_SIZE_MAX * sizeof(uint32_t));
}

int pcie_doe_init(PCIDevice *dev, PCIEDOECapability *doe, uint16_t offset,
                  const PCIEDOEProtocol *protocols, bool intr, uint16_t vec)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_DOE, PCI_DOE_VER, offset, PCI_DOE_SIZEOF);
    memset(doe, 0, sizeof(*doe));
    doe->pdev = dev;
    doe->offset = offset;
    if (intr && ((dev->cap_present & YAVO_PCI_CAP_MSI) || msix_present(dev))) {
        doe->intr_support = true;
        doe->intr_vector = vec;
    }
    doe->write_mbox = g_new0(uint32_t, PCI_DOE_DW_SIZE_MAX);
    doe->read_mbox = g_new0(uint32_t, PCI_DOE_DW_SIZE_MAX);
    doe->protocols = protocols;
    unsigned n = 0;
    while (protocols && protocols[n].vendor_id) {
        n++;
    }
    assert(n <= 255);
    doe->protocol_num = (uint16_t)(n + 1);
    return 0;
}

void pcie_doe_fini(PCIEDOECapability *doe)
{
    g_free(doe->read_mbox);
    g_free(doe->write_mbox);
    doe->read_mbox = nullptr;
    doe->write_mbox = nullptr;
}

uint32_t *pcie_doe_get_write_mbox_ptr(PCIEDOECapability *doe) { return doe->write_mbox; }

uint32_t pcie_doe_get_obj_len(const void *obj)
{
    if (!obj) {
        return 0;
    }
    uint32_t dw1;
    memcpy(&dw1, (const uint8_t *)obj + 4, sizeof(dw1));
    uint32_t len = dw1 & PCI_DOE_LENGTH_MASK;
    return len ? len : PCI_DOE_DW_SIZE_MAX;
}

bool pcie_doe_set_rsp(PCIEDOECapability *doe, const void *rsp)
{
    uint32_t len = pcie_doe_get_obj_len(rsp);
    if (len > PCI_DOE_DW_SIZE_MAX - doe->read_mbox_len) {
        return false;
    }
    memcpy(doe->read_mbox + doe->read_mbox_len, rsp, (size_t)len * sizeof(uint32_t));
    doe->read_mbox_len += len;
    return true;
}

// The built-in discovery protocol: the request names an index, the response
// the protocol at that index and the next index.
static bool pcie_doe_discovery(PCIEDOECapability *doe)
{
    const uint32_t *req = doe->write_mbox;
    if (pcie_doe_get_obj_len(req) < 3) {
        return false;
    }
    uint8_t index = (uint8_t)req[2];
    uint16_t vendor_id;
    uint8_t type;
    if (index == 0) {
        vendor_id = PCI_VENDOR_ID_PCI_SIG;
        type = PCI_SIG_DOE_DISCOVERY;
    } else if (index < doe->protocol_num) {
        vendor_id = doe->protocols[index - 1].vendor_id;
        type = doe->protocols[index - 1].data_obj_type;
    } else {
        vendor_id = 0xffff;
        type = 0xff;
    }
    uint32_t next = (uint32_t)index + 1 == doe->protocol_num ? 0 : (uint8_t)(index + 1);
    uint32_t rsp[3] = {
        PCI_VENDOR_ID_PCI_SIG | (PCI_SIG_DOE_DISCOVERY << 16),
        3,
        (uint32_t)vendor_id | ((uint32_t)type << 16) | (next << 24),
    };
    return pcie_doe_set_rsp(doe, rsp);
}

static void pcie_doe_irq_assert(PCIEDOECapability *doe)
{
    PCIDevice *dev = doe->pdev;
    if (!doe->intr_support || !doe->intr_enable || doe->status_intr) {
        return;
    }
    doe->status_intr = true;
    if (msix_enabled(dev)) {
        if (doe->intr_vector < (unsigned)dev->msix_entries_nr) {
            msix_notify(dev, doe->intr_vector);
        }
    } else if (msi_enabled(dev)) {
        // The guest decides how many vectors MSI has; one outside them
        // cannot be signalled.
        uint16_t flags = pci_get_word(dev->config + dev->msi_cap + PCI_MSI_FLAGS);
        unsigned enabled = 1u << ((flags & PCI_MSI_FLAGS_QSIZE) >> 4);
        if (doe->intr_vector < enabled) {
            msi_notify(dev, doe->intr_vector);
        }
    }
}

static void pcie_doe_set_ready(PCIEDOECapability *doe, bool ready)
{
    doe->status_ready = ready;
    if (ready) {
        pcie_doe_irq_assert(doe);
    }
}

static void pcie_doe_set_error(PCIEDOECapability *doe, bool err)
{
    doe->status_error = err;
    if (err) {
        pcie_doe_irq_assert(doe);
    }
}

static void pcie_doe_abort(PCIEDOECapability *doe)
{
    pcie_doe_set_ready(doe, false);
    pcie_doe_set_error(doe, false);
    pcie_doe_reset_mbox(doe);
}

void pcie_doe_reset(PCIEDOECapability *doe)
{
    pcie_doe_abort(doe);
    doe->intr_enable = false;
    doe->status_intr = false;
}

static void pcie_doe_prepare_rsp(PCIEDOECapability *doe)
{
    if (doe->status_error) {
        return;
    }
    const uint32_t *req = doe->write_mbox;
    bool (*handler)(PCIEDOECapability *) = nullptr;
    if (req[0] == (PCI_VENDOR_ID_PCI_SIG | (PCI_SIG_DOE_DISCOVERY << 16))) {
        handler = pcie_doe_discovery;
    } else {
        for (unsigned i = 0; i + 1 < doe->protocol_num; i++) {
            if (req[0] == pcie_doe_build_protocol(&doe->protocols[i])) {
                handler = doe->protocols[i].handle_request;
                break;
            }
        }
    }
    // The handler sees a request exactly as long as its header says.
    if (handler && doe->write_mbox_len == pcie_doe_get_obj_len(req) && handler(doe)) {
        pcie_doe_set_ready(doe, true);
        return;
    }
    pcie_doe_reset_mbox(doe);
}

static uint32_t pcie_doe_reg(PCIEDOECapability *doe, uint32_t reg)
{
    switch (reg) {
    case PCI_EXP_DOE_CAP:
        return (doe->intr_support ? PCI_EXP_DOE_CAP_INTR_SUPP : 0) |
               ((uint32_t)(doe->intr_vector & 0x7ff) << 1);
    case PCI_EXP_DOE_CTRL:
        return doe->intr_enable ? PCI_EXP_DOE_CTRL_INTR_EN : 0;
    case PCI_EXP_DOE_STATUS:
        return (doe->status_intr ? PCI_EXP_DOE_STATUS_INTR : 0) |
               (doe->status_error ? PCI_EXP_DOE_STATUS_ERR : 0) |
               (doe->status_ready ? PCI_EXP_DOE_STATUS_READY : 0);
    case PCI_EXP_DOE_RD_DATA_MBOX:
        if (doe->status_ready && !doe->status_error &&
            doe->read_mbox_idx < PCI_DOE_DW_SIZE_MAX) {
            return doe->read_mbox[doe->read_mbox_idx];
        }
        return 0;
    default:
        return 0;
    }
}

static bool pcie_doe_in_regs(PCIEDOECapability *doe, uint32_t addr)
{
    return addr >= doe->offset + PCI_EXP_DOE_CAP && addr < doe->offset + PCI_DOE_SIZEOF;
}

bool pcie_doe_read_config(PCIEDOECapability *doe, uint32_t addr, int size, uint32_t *buf)
{
    if (!pcie_doe_in_regs(doe, addr)) {
        return false;
    }
    uint32_t rel = addr - doe->offset;
    uint32_t reg = rel & ~3u;
    unsigned shift = (rel & 3) * 8;
    if (reg == PCI_EXP_DOE_RD_DATA_MBOX && size != 4) {
        *buf = 0;
        return true;
    }
    uint32_t v = pcie_doe_reg(doe, reg) >> shift;
    if (size < 4) {
        v &= (1u << (size * 8)) - 1;
    }
    *buf = v;
    return true;
}

void pcie_doe_write_config(PCIEDOECapability *doe, uint32_t addr, uint32_t val, int size)
{
    if (!pcie_doe_in_regs(doe, addr) || size <= 0 || size > 4) {
        return;
    }
    uint32_t rel = addr - doe->offset;
    uint32_t reg = rel & ~3u;
    unsigned shift = (rel & 3) * 8;
    if (size < 4) {
        val &= (1u << (size * 8)) - 1;
    }
    val <<= shift;

    switch (reg) {
    case PCI_EXP_DOE_CTRL:
        if (val & PCI_EXP_DOE_CTRL_ABORT) {
            pcie_doe_abort(doe);
            return;
        }
        if (val & PCI_EXP_DOE_CTRL_GO) {
            pcie_doe_prepare_rsp(doe);
        }
        if (val & PCI_EXP_DOE_CTRL_INTR_EN) {
            doe->intr_enable = true;
        } else if (shift == 0) {
            doe->intr_enable = false;
        }
        break;
    case PCI_EXP_DOE_STATUS:
        if (val & PCI_EXP_DOE_STATUS_INTR) {
            doe->status_intr = false;
        }
        break;
    case PCI_EXP_DOE_WR_DATA_MBOX:
        if (size != 4) {
            break;
        }
        if (doe->write_mbox_len >= PCI_DOE_DW_SIZE_MAX) {
            yavo_log_mask(LOG_GUEST_ERROR, "Mailbox write length (%d) overflow\n",
                          (int)doe->write_mbox_len);
            doe->write_mbox_len = 0;
            break;
        }
        doe->write_mbox[doe->write_mbox_len++] = val;
        break;
    case PCI_EXP_DOE_RD_DATA_MBOX:
        if (size != 4) {
            break;
        }
        // Past the end the index stays where it is: the error holds until
        // an abort.
        if (doe->read_mbox_idx <= doe->read_mbox_len) {
            doe->read_mbox_idx++;
        }
        if (doe->read_mbox_idx == doe->read_mbox_len) {
            pcie_doe_reset_mbox(doe);
            pcie_doe_set_ready(doe, false);
        } else if (doe->read_mbox_idx > doe->read_mbox_len) {
            pcie_doe_set_error(doe, true);
        }
        break;
    default:
        break;
    }
}
