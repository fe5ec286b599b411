// Advanced error reporting. No device raises errors by itself: they enter
// through pcie_aer_inject_error and travel up to the root port.
#include "hw/pci/pcie_aer.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "migration/vmstate.h"
#include "util/error.h"

// Keeps a function's error reporting registers and a software queue of further errors, and carries
// error messages up the bus hierarchy. pcie_aer_init must run first, since the register helpers
// rely on the capability offset it stores; root ports then add their own masks and interrupt
// vector. An injected error updates the function's status registers and header log, and if masks
// and enables allow, a message climbs from bridge to bridge until a root port records it and may
// raise an interrupt. The config write hooks work on the register contents after a guest write:
// they advance the queue once the first error is cleared and re-evaluate the root port's
// interrupt.
#define PCI_SEC_STATUS_RCV_SYSTEM_ERROR 0x4000
#define PCI_BRIDGE_CTL_SERR 0x0002

// Device control and status bits of the PCI Express capability.
#define DEVCTL_CERE 0x1
#define DEVCTL_NFERE 0x2
#define DEVCTL_FERE 0x4
#define DEVCTL_URRE 0x8
#define DEVSTA_CED 0x1
#define DEVSTA_NFED 0x2
#define DEVSTA_FED 0x4
#define DEVSTA_URD 0x8
#define DEVCAP2_EETLPP 0x00200000u

// Severity of an error message; the values are the matching enable bits of
// device control and of the root error command.
enum {
    AER_MSG_COR = 0x1,
    AER_MSG_NONFATAL = 0x2,
    AER_MSG_FATAL = 0x4,
};

// What travels upward: one severity bit and the ID of the function that had the error, which a
// root port stores in its error source register.
typedef struct PCIEAERMsg {
    uint32_t severity;
    uint16_t source_id;
} PCIEAERMsg;

// With aer_cap at 0 this would point at the start of configuration space, so a caller needs a
// function that has the capability.
static uint8_t *aer_regs(PCIDevice *dev) { return dev->config + dev->exp.aer_cap; }
static uint8_t *exp_regs(PCIDevice *dev) { return dev->config + dev->exp.exp_cap; }

// Stores four words with the most significant byte first, whatever the host's byte order:
// 0x04000001 becomes the bytes 04 00 00 01.
static void put_be32_log(uint8_t *dst, const uint32_t *src)
{
    for (int i = 0; i < 4; i++) {
        dst[4 * i] = (uint8_t)(src[i] >> 24);
        dst[4 * i + 1] = (uint8_t)(src[i] >> 16);
        dst[4 * i + 2] = (uint8_t)(src[i] >> 8);
        dst[4 * i + 3] = (uint8_t)src[i];
    }
}

// ---------------------------------------------------------------------------
// Capability

int pcie_aer_init(PCIDevice *dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error **errp)
{
    PCIEAERLog *log = &dev->exp.aer_log;
    // Checked before anything is added, so a rejected size leaves configuration space and the
    // queue untouched.
    if (log->log_max > PCIE_AER_LOG_MAX_LIMIT) {
        error_setg(errp, "Invalid aer_log_max %d. The max number of aer log is %d",
                   log->log_max, PCIE_AER_LOG_MAX_LIMIT);
        return -EINVAL;
    }
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ERR, cap_ver, offset, size);
    dev->exp.aer_cap = offset;
    // The queue holds only errors that arrive while an earlier one still occupies the header log.
    // A log_max of 0 is valid and means no queue at all.
    log->log_num = 0;
    log->log = log->log_max
                   ? (PCIEAERErrorRecord *)calloc(log->log_max, sizeof(PCIEAERErrorRecord))
                   : nullptr;
    assert(log->log || !log->log_max);

    uint8_t *aer = aer_regs(dev);
    // Status bits go into w1cmask, so the guest clears one by writing 1 to it; masks and
    // severities go into wmask as ordinary writable bits.
    pci_set_long(dev->w1cmask + offset + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_SUPPORTED);
    // Only with this flag does the uncorrectable mask get its default value and become writable
    // here.
    if (dev->cap_present & YAVO_PCIE_ERR_UNC_MASK) {
        pci_set_long(aer + PCI_ERR_UNCOR_MASK, PCI_ERR_UNC_MASK_DEFAULT);
        pci_set_long(dev->wmask + offset + PCI_ERR_UNCOR_MASK, PCI_ERR_UNC_SUPPORTED);
    }
    pci_set_long(aer + PCI_ERR_UNCOR_SEVER, PCI_ERR_UNC_SEVERITY_DEFAULT);
    pci_set_long(dev->wmask + offset + PCI_ERR_UNCOR_SEVER, PCI_ERR_UNC_SUPPORTED);
    pci_set_long(dev->w1cmask + offset + PCI_ERR_COR_STATUS, PCI_ERR_COR_SUPPORTED);
    pci_set_long(aer + PCI_ERR_COR_MASK, PCI_ERR_COR_MASK_DEFAULT);
    pci_set_long(dev->wmask + offset + PCI_ERR_COR_MASK, PCI_ERR_COR_SUPPORTED);

    uint32_t cap = PCI_ERR_CAP_ECRC_GENC | PCI_ERR_CAP_ECRC_CHKC;
    uint32_t cap_w = PCI_ERR_CAP_ECRC_GENE | PCI_ERR_CAP_ECRC_CHKE;
    // Multiple header recording is offered only when there is a queue behind it. With log_max 0
    // the enable bit is not made writable here, so pcie_aer_record_error has no reason to index a
    // null queue.
    if (log->log_max) {
        cap |= PCI_ERR_CAP_MHRC;
        cap_w |= PCI_ERR_CAP_MHRE;
    }
    pci_set_long(aer + PCI_ERR_CAP, cap);
    pci_set_long(dev->wmask + offset + PCI_ERR_CAP, cap_w);

    switch (pcie_cap_get_type(dev)) {
    case PCI_EXP_TYPE_ROOT_PORT:
    case PCI_EXP_TYPE_UPSTREAM:
    case PCI_EXP_TYPE_DOWNSTREAM:
        // The port reports system errors received from below; the guest
        // enables that and clears what it saw.
        pci_word_test_and_set_mask(dev->wmask + PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_SERR);
        pci_word_test_and_set_mask(dev->w1cmask + PCI_STATUS, PCI_STATUS_SIG_SYSTEM_ERROR);
        pci_word_test_and_set_mask(dev->w1cmask + PCI_SEC_STATUS,
                                   PCI_SEC_STATUS_RCV_SYSTEM_ERROR);
        break;
    default:
        break;
    }
    return 0;
}

// Zeroing log_num along with the pointer keeps loops over the queue from touching freed records.
void pcie_aer_exit(PCIDevice *dev)
{
    free(dev->exp.aer_log.log);
    dev->exp.aer_log.log = nullptr;
    dev->exp.aer_log.log_num = 0;
}

// ---------------------------------------------------------------------------
// Error log

static void pcie_aer_update_log(PCIDevice *dev, const PCIEAERErrorRecord *err)
{
    uint8_t *aer = aer_regs(dev);
    // The first error pointer is the bit number of the error: status 0x4000 gives 14. A status of
    // 0 is handled apart because __builtin_ctz is undefined for it.
    uint32_t status = err->status & PCI_ERR_UNC_SUPPORTED;
    uint32_t fep = status ? (uint32_t)__builtin_ctz(status) : 0;
    uint32_t cap = (pci_get_long(aer + PCI_ERR_CAP) & ~PCI_ERR_CAP_FEP_MASK) | fep;

    if (err->flags & PCIE_AER_ERR_HEADER_VALID) {
        put_be32_log(aer + PCI_ERR_HEADER_LOG, err->header);
    } else {
        // Zeroed so that an earlier error's header is not read as belonging to this one.
        memset(aer + PCI_ERR_HEADER_LOG, 0, PCI_ERR_LOG_SIZE);
    }
    // A prefix travels only with its header and when the function can take
    // end-end TLP prefixes.
    bool prefix = (err->flags & PCIE_AER_ERR_HEADER_VALID) &&
                  (err->flags & PCIE_AER_ERR_TLP_PREFIX_PRESENT) && dev->exp.exp_cap &&
                  (pci_get_long(exp_regs(dev) + PCI_EXP_DEVCAP2) & DEVCAP2_EETLPP);
    if (prefix) {
        put_be32_log(aer + PCI_ERR_TLP_PREFIX_LOG, err->prefix);
        cap |= PCI_ERR_CAP_TLP;
    } else {
        memset(aer + PCI_ERR_TLP_PREFIX_LOG, 0, PCI_ERR_LOG_SIZE);
        cap &= ~PCI_ERR_CAP_TLP;
    }
    pci_set_long(aer + PCI_ERR_CAP, cap);
}

// Empties the first error pointer, header and prefix but keeps the other bits of the capability
// register, such as the guest's ECRC and multiple header enables.
static void pcie_aer_clear_log(PCIDevice *dev)
{
    uint8_t *aer = aer_regs(dev);
    pci_set_long(aer + PCI_ERR_CAP,
                 pci_get_long(aer + PCI_ERR_CAP) & ~(PCI_ERR_CAP_FEP_MASK | PCI_ERR_CAP_TLP));
    memset(aer + PCI_ERR_HEADER_LOG, 0, PCI_ERR_LOG_SIZE);
    memset(aer + PCI_ERR_TLP_PREFIX_LOG, 0, PCI_ERR_LOG_SIZE);
}

// The logged error counts as pending while the status bit its pointer names is still set: pointer
// 14 tests 0x4000. After pcie_aer_clear_log the pointer is 0, and no uncorrectable error in
// pcie_aer_error_list uses bit 0, so an empty log reads as not pending.
static bool pcie_aer_fep_pending(PCIDevice *dev)
{
    uint8_t *aer = aer_regs(dev);
    uint32_t fep = pci_get_long(aer + PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK;
    return pci_get_long(aer + PCI_ERR_UNCOR_STATUS) & (1u << fep);
}

// 0, or -1 when the queue is full and the error's header is lost.
static int pcie_aer_record_error(PCIDevice *dev, const PCIEAERErrorRecord *err)
{
    PCIEAERLog *log = &dev->exp.aer_log;
    uint32_t cap = pci_get_long(aer_regs(dev) + PCI_ERR_CAP);
    // An error is queued only if the guest enabled multiple header recording and has not yet
    // cleared the first error; otherwise it goes straight into the registers.
    if ((cap & PCI_ERR_CAP_MHRE) && pcie_aer_fep_pending(dev)) {
        if (log->log_num >= log->log_max) {
            return -1;
        }
        // The whole record is copied and appended, so index 0 is the oldest, which is the one
        // pcie_aer_write_config takes out.
        log->log[log->log_num++] = *err;
        return 0;
    }
    pcie_aer_update_log(dev, err);
    return 0;
}

// Queued errors are pending behind the first one: their status bits show.
static void pcie_aer_update_uncor_status(PCIDevice *dev)
{
    // Bits are only added here. If the guest clears 0x4000 while a record with that status is
    // still queued, the bit comes back.
    PCIEAERLog *log = &dev->exp.aer_log;
    uint8_t *aer = aer_regs(dev);
    uint32_t st = pci_get_long(aer + PCI_ERR_UNCOR_STATUS);
    for (unsigned i = 0; i < log->log_num; i++) {
        st |= log->log[i].status & PCI_ERR_UNC_SUPPORTED;
    }
    pci_set_long(aer + PCI_ERR_UNCOR_STATUS, st);
}

// Takes its decisions from the registers as they now stand and not from addr, val or len, so it
// has to run after the write has been applied to configuration space.
void pcie_aer_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    PCIEAERLog *log = &dev->exp.aer_log;
    // Lets a device without the capability make this call with no effect.
    if (!dev->exp.aer_cap) {
        return;
    }
    // Keeps the queue loops and the memmove below within the allocated records.
    if (log->log_num > log->log_max) {
        log->log_num = log->log_max;
    }
    uint32_t cap = pci_get_long(aer_regs(dev) + PCI_ERR_CAP);
    // The first error is still uncleared, so its header stays in place. Queued errors get their
    // status bits back, or are dropped if the guest has turned multiple header recording off.
    if (pcie_aer_fep_pending(dev)) {
        if (cap & PCI_ERR_CAP_MHRE) {
            pcie_aer_update_uncor_status(dev);
        } else {
            log->log_num = 0;
        }
        return;
    }
    if ((cap & PCI_ERR_CAP_MHRE) && log->log_num) {
        // Must come before the oldest record leaves the queue. Its status bit may have been
        // cleared by the guest, and without that bit the error about to be logged would not count
        // as pending.
        pcie_aer_update_uncor_status(dev);
        PCIEAERErrorRecord oldest = log->log[0];
        // Shifts the remaining records down by one; with three queued, two are moved. log_num is
        // at least 1 here, so the count cannot go below zero.
        memmove(&log->log[0], &log->log[1], (log->log_num - 1u) * sizeof(log->log[0]));
        log->log_num--;
        pcie_aer_update_log(dev, &oldest);
    } else {
        // Nothing is left to show: the last error was cleared and no record can take its place.
        pcie_aer_clear_log(dev);
    }
}

// ---------------------------------------------------------------------------
// Root ports

void pcie_aer_root_init(PCIDevice *dev)
{
    // Uses the offset stored by pcie_aer_init, so it has to be called after it.
    uint16_t pos = dev->exp.aer_cap;
    pci_set_long(dev->wmask + pos + PCI_ERR_ROOT_COMMAND, PCI_ERR_ROOT_CMD_EN_MASK);
    pci_set_long(dev->w1cmask + pos + PCI_ERR_ROOT_STATUS, PCI_ERR_ROOT_STATUS_REPORT_MASK);
    // The message number follows the interrupt set-up, not the saved state.
    pci_set_long(dev->cmask + pos + PCI_ERR_ROOT_STATUS, (1u << PCI_ERR_ROOT_IRQ_SHIFT) - 1);
}

// With the command register at 0 no severity is enabled, so later errors are recorded in root
// status without an interrupt until the guest enables one.
void pcie_aer_root_reset(PCIDevice *dev)
{
    pci_set_long(aer_regs(dev) + PCI_ERR_ROOT_COMMAND, 0);
}

// The vector sits in the top bits of root error status, above PCI_ERR_ROOT_IRQ_SHIFT. The lower
// bits are preserved, so changing the vector does not lose received errors.
void pcie_aer_root_set_vector(PCIDevice *dev, unsigned int vector)
{
    assert(vector < PCI_ERR_ROOT_IRQ_MAX);
    uint8_t *st = aer_regs(dev) + PCI_ERR_ROOT_STATUS;
    pci_set_long(st, (pci_get_long(st) & ((1u << PCI_ERR_ROOT_IRQ_SHIFT) - 1)) |
                         (vector << PCI_ERR_ROOT_IRQ_SHIFT));
}

// The severities root error status shows received, as enable bits.
static uint32_t pcie_aer_root_received(uint32_t root_status)
{
    // The result can be ANDed directly with the root command register: a correctable and a fatal
    // error received give 0x1 | 0x4 = 0x5.
    uint32_t r = 0;
    if (root_status & PCI_ERR_ROOT_COR_RCV) {
        r |= AER_MSG_COR;
    }
    if (root_status & PCI_ERR_ROOT_NONFATAL_RCV) {
        r |= AER_MSG_NONFATAL;
    }
    if (root_status & PCI_ERR_ROOT_FATAL_RCV) {
        r |= AER_MSG_FATAL;
    }
    return r;
}

static void pcie_aer_root_send(PCIDevice *dev)
{
    // Picks the delivery method in the order MSI-X, MSI, then the interrupt pin. A vector beyond
    // those allocated falls back to 0, so with 1 allocated vector a stored 3 is sent as 0.
    unsigned vector = pci_get_long(aer_regs(dev) + PCI_ERR_ROOT_STATUS) >> PCI_ERR_ROOT_IRQ_SHIFT;
    if (msix_enabled(dev)) {
        unsigned n = msix_nr_vectors_allocated(dev);
        msix_notify(dev, vector < n ? vector : 0);
    } else if (msi_enabled(dev)) {
        unsigned n = msi_nr_vectors_allocated(dev);
        msi_notify(dev, vector < n ? vector : 0);
    } else if (dev->config[PCI_INTERRUPT_PIN]) {
        // The pin is a level and stays raised; pcie_aer_root_write_config lowers it once no
        // enabled severity is left.
        pci_set_irq(dev, 1);
    }
}

// Call it after the write has taken effect, with root_cmd_prev holding the command register from
// before the write.
void pcie_aer_root_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len,
                                uint32_t root_cmd_prev)
{
    uint8_t *aer = aer_regs(dev);
    uint32_t received = pcie_aer_root_received(pci_get_long(aer + PCI_ERR_ROOT_STATUS));
    uint32_t enabled = pci_get_long(aer + PCI_ERR_ROOT_COMMAND) & received;
    if (!msix_enabled(dev) && !msi_enabled(dev)) {
        if (dev->config[PCI_INTERRUPT_PIN]) {
            // The level is recomputed on each call, so clearing the status bits or disabling their
            // severities drops it.
            pci_set_irq(dev, enabled != 0);
        }
        return;
    }
    // A message marks a change from nothing enabled and received to something. With a correctable
    // error already received, a command going from 0 to 1 sends one; if it was already 1, the
    // interrupt was due when the error arrived and is not repeated.
    if (!(root_cmd_prev & received) && enabled) {
        pcie_aer_root_send(dev);
    }
}

static void pcie_aer_root_notify(PCIDevice *dev, const PCIEAERMsg *msg)
{
    uint8_t *aer = aer_regs(dev);
    // The status from before this message is kept, because the interrupt decision at the end
    // depends on what was already outstanding.
    uint32_t old = pci_get_long(aer + PCI_ERR_ROOT_STATUS);
    uint32_t st = old;
    if (msg->severity == AER_MSG_COR) {
        // The source register keeps the ID of the first correctable error. Later ones only set the
        // "multiple" bit until the guest clears the received bit.
        if (st & PCI_ERR_ROOT_COR_RCV) {
            st |= PCI_ERR_ROOT_MULTI_COR_RCV;
        } else {
            pci_set_word(aer + PCI_ERR_ROOT_ERR_SRC, msg->source_id);
        }
        st |= PCI_ERR_ROOT_COR_RCV;
    } else {
        if (msg->severity == AER_MSG_NONFATAL) {
            st |= PCI_ERR_ROOT_NONFATAL_RCV;
        } else {
            // Tested before the uncorrectable-received bit is set further down, so the first-fatal
            // bit appears only if no other uncorrectable error is outstanding.
            if (!(st & PCI_ERR_ROOT_UNCOR_RCV)) {
                st |= PCI_ERR_ROOT_FIRST_FATAL;
            }
            st |= PCI_ERR_ROOT_FATAL_RCV;
        }
        // Nonfatal and fatal errors share one received bit and one source ID: a fatal error after
        // a nonfatal one sets the "multiple" bit and leaves the first source in place.
        if (st & PCI_ERR_ROOT_UNCOR_RCV) {
            st |= PCI_ERR_ROOT_MULTI_UNCOR_RCV;
        } else {
            pci_set_word(aer + PCI_ERR_ROOT_SRC_UNCOR, msg->source_id);
        }
        st |= PCI_ERR_ROOT_UNCOR_RCV;
    }
    pci_set_long(aer + PCI_ERR_ROOT_STATUS, st);

    uint32_t cmd = pci_get_long(aer + PCI_ERR_ROOT_COMMAND);
    // No new interrupt while an enabled severity is already outstanding. With command 0x5 and a
    // correctable error not yet cleared, a fatal error is recorded but sends nothing.
    if ((cmd & msg->severity) && !(cmd & pcie_aer_root_received(old))) {
        pcie_aer_root_send(dev);
    }
}

// ---------------------------------------------------------------------------
// Messages

static bool pcie_is_port_type(uint8_t type)
{
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
           type == PCI_EXP_TYPE_DOWNSTREAM;
}

// Climbs from the function that had the error towards its root port, applying each function's own
// enables on the way. The walk ends at the first function that does not let the message through.
static void pcie_aer_msg(PCIDevice *dev, const PCIEAERMsg *msg)
{
    while (dev) {
        if (!pci_is_express(dev) || !dev->exp.exp_cap) {
            return;
        }
        uint8_t type = pcie_cap_get_type(dev);
        // A port notes an uncorrectable error in its secondary status even when its bridge control
        // then stops the message. Correctable errors skip this gate.
        if (pcie_is_port_type(type) && msg->severity != AER_MSG_COR) {
            pci_word_test_and_set_mask(dev->config + PCI_SEC_STATUS,
                                       PCI_SEC_STATUS_RCV_SYSTEM_ERROR);
            if (!(pci_get_word(dev->config + PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_SERR)) {
                return;
            }
        }
        uint16_t devctl = pci_get_word(exp_regs(dev) + PCI_EXP_DEVCTL);
        bool serr = pci_get_word(dev->config + PCI_COMMAND) & PCI_COMMAND_SERR;
        // A correctable message needs its enable bit in device control. An uncorrectable one gets
        // past this test with either SERR in the command register or the bit for its severity.
        if (msg->severity == AER_MSG_COR ? !(devctl & DEVCTL_CERE)
                                         : !(serr || (devctl & msg->severity))) {
            return;
        }
        pci_word_test_and_set_mask(dev->config + PCI_STATUS, PCI_STATUS_SIG_SYSTEM_ERROR);
        if (!(devctl & msg->severity)) {
            return;
        }
        if (type == PCI_EXP_TYPE_ROOT_PORT) {
            // A root port is the end of the path, and without the capability it has no root error
            // registers to record the message in.
            if (dev->exp.aer_cap) {
                pcie_aer_root_notify(dev, msg);
            }
            return;
        }
        PCIBus *bus = pci_get_bus(dev);
        // A function that sits directly on the root bus without being a root port has no port
        // above it, so its message ends here.
        if (!bus || pci_bus_is_root(bus)) {
            return;
        }
        dev = bus->parent_dev;
    }
}

// ---------------------------------------------------------------------------
// Injection

// The error's effect on the function; true when a message goes up with the
// severity in *severity. *overflow tells that the log lost a header.
static bool pcie_aer_inject(PCIDevice *dev, const PCIEAERErrorRecord *err, uint32_t *severity,
                            bool *overflow)
{
    uint8_t *exp = exp_regs(dev);
    uint8_t *aer = dev->exp.aer_cap ? aer_regs(dev) : nullptr;
    uint16_t devctl = aer ? pci_get_word(exp + PCI_EXP_DEVCTL) : 0;
    uint16_t devsta = aer ? pci_get_word(exp + PCI_EXP_DEVSTA) : 0;
    uint32_t status = err->status;

    if (err->flags & PCIE_AER_ERR_IS_CORRECTABLE) {
        pci_set_word(exp + PCI_EXP_DEVSTA, devsta | DEVSTA_CED);
        if (aer) {
            pci_set_long(aer + PCI_ERR_COR_STATUS, pci_get_long(aer + PCI_ERR_COR_STATUS) | status);
            // A masked correctable error still shows in the status register; the mask holds back
            // only the message.
            if (pci_get_long(aer + PCI_ERR_COR_MASK) & status) {
                return false;
            }
        }
        *severity = AER_MSG_COR;
        return devctl & DEVCTL_CERE;
    }

    // Comparing for equality is enough, since pcie_aer_inject_error lets through only a status
    // with a single bit set.
    bool ur = status == PCI_ERR_UNC_UNSUP;
    // The guest chooses through the severity register which errors are fatal; without the
    // capability the default severities decide.
    uint32_t sever = aer ? pci_get_long(aer + PCI_ERR_UNCOR_SEVER) : PCI_ERR_UNC_SEVERITY_DEFAULT;
    bool fatal = sever & status;
    uint16_t ur_bit = ur ? DEVSTA_URD : 0;

    // The record comes before the status bit. Set first, the bit could make pcie_aer_fep_pending
    // take this error for an earlier one if the first error pointer still named it. A masked error
    // gets its status bit but no header.
    auto log_uncor = [&]() {
        uint32_t mask = pci_get_long(aer + PCI_ERR_UNCOR_MASK);
        if (!(mask & status) && pcie_aer_record_error(dev, err) < 0) {
            *overflow = true;
        }
        pci_set_long(aer + PCI_ERR_UNCOR_STATUS,
                     pci_get_long(aer + PCI_ERR_UNCOR_STATUS) | status);
    };

    // A nonfatal error that may be advisory is reported as correctable: it sets the advisory bit
    // in the correctable status and sends at most a correctable message. A fatal severity rules
    // this out.
    if (!fatal && (err->flags & PCIE_AER_ERR_MAYBE_ADVISORY)) {
        pci_set_word(exp + PCI_EXP_DEVSTA, devsta | DEVSTA_CED | ur_bit);
        if (aer) {
            pci_set_long(aer + PCI_ERR_COR_STATUS,
                         pci_get_long(aer + PCI_ERR_COR_STATUS) | PCI_ERR_COR_ADV_NONFATAL);
            // If advisory errors are masked, the uncorrectable status and the header log are left
            // alone too.
            if (pci_get_long(aer + PCI_ERR_COR_MASK) & PCI_ERR_COR_ADV_NONFATAL) {
                return false;
            }
            log_uncor();
        }
        // An unsupported request has a reporting enable of its own, which must be on in addition
        // to the correctable enable.
        if (ur && !(devctl & DEVCTL_URRE)) {
            return false;
        }
        *severity = AER_MSG_COR;
        return devctl & DEVCTL_CERE;
    }

    pci_set_word(exp + PCI_EXP_DEVSTA, devsta | (fatal ? DEVSTA_FED : DEVSTA_NFED) | ur_bit);
    if (aer) {
        // A masked uncorrectable error leaves only its status bits: no header is logged, no record
        // queued and no message sent.
        if (pci_get_long(aer + PCI_ERR_UNCOR_MASK) & status) {
            pci_set_long(aer + PCI_ERR_UNCOR_STATUS,
                         pci_get_long(aer + PCI_ERR_UNCOR_STATUS) | status);
            return false;
        }
        log_uncor();
    }
    bool serr = pci_get_word(dev->config + PCI_COMMAND) & PCI_COMMAND_SERR;
    // SERR stands in for the unsupported request enable here, unlike in the advisory case above.
    if (ur && !(devctl & DEVCTL_URRE) && !serr) {
        return false;
    }
    *severity = fatal ? AER_MSG_FATAL : AER_MSG_NONFATAL;
    return serr || (devctl & *severity);
}

// Returns -ENOSYS for a function without the PCI Express capability and -EINVAL for a malformed
// record. A return of 0 means the error was applied, not that a message reached the root port.
int pcie_aer_inject_error(PCIDevice *dev, const PCIEAERErrorRecord *err)
{
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return -ENOSYS;
    }
    // Works on a copy, so the caller's record keeps its original status when unsupported bits are
    // stripped.
    PCIEAERErrorRecord e = *err;
    e.status &= (e.flags & PCIE_AER_ERR_IS_CORRECTABLE) ? PCI_ERR_COR_SUPPORTED
                                                        : PCI_ERR_UNC_SUPPORTED;
    // Exactly one bit must remain. For 0x5000, 0x5000 & 0x4fff is 0x4000, so two bits are refused;
    // for 0x4000, 0x4000 & 0x3fff is 0.
    if (!e.status || (e.status & (e.status - 1))) {
        return -EINVAL;
    }
    if ((e.flags & PCIE_AER_ERR_TLP_PREFIX_PRESENT) && !(e.flags & PCIE_AER_ERR_HEADER_VALID)) {
        return -EINVAL;
    }
    uint32_t severity = 0;
    bool overflow = false;
    if (pcie_aer_inject(dev, &e, &severity, &overflow)) {
        PCIEAERMsg msg = {severity, e.source_id};
        pcie_aer_msg(dev, &msg);
    }
    // A header lost to a full queue is itself reported as a correctable error from the same
    // source. The recursion goes one level deep, because the correctable path never records a
    // header and so cannot overflow.
    if (overflow) {
        PCIEAERErrorRecord hl = {};
        hl.status = PCI_ERR_COR_HL_OVERFLOW;
        hl.source_id = e.source_id;
        hl.flags = PCIE_AER_ERR_IS_CORRECTABLE;
        int r = pcie_aer_inject_error(dev, &hl);
        assert(r == 0);
        (void)r;
    }
    return 0;
}

// The flag is needed to read the status value, as the two registers reuse bits: 0x00001000 is
// POISON_TLP when uncorrectable and REP_TIMER when correctable.
static const struct {
    const char *name;
    uint32_t status;
    bool correctable;
} pcie_aer_error_list[] = {
    {"DLP", 0x00000010, false},           {"SDN", 0x00000020, false},
    {"POISON_TLP", 0x00001000, false},    {"FCP", 0x00002000, false},
    {"COMP_TIME", 0x00004000, false},     {"COMP_ABORT", 0x00008000, false},
    {"UNX_COMP", 0x00010000, false},      {"RX_OVER", 0x00020000, false},
    {"MALF_TLP", 0x00040000, false},      {"ECRC", 0x00080000, false},
    {"UNSUP", 0x00100000, false},         {"ACSV", 0x00200000, false},
    {"INTN", 0x00400000, false},          {"MCBTLP", 0x00800000, false},
    {"ATOP_EBLOCKED", 0x01000000, false}, {"TLP_PRF_BLOCKED", 0x02000000, false},
    {"RCVR", 0x00000001, true},           {"BAD_TLP", 0x00000040, true},
    {"BAD_DLLP", 0x00000080, true},       {"REP_ROLL", 0x00000100, true},
    {"REP_TIMER", 0x00001000, true},      {"ADV_NONFATAL", 0x00002000, true},
    {"INTERNAL", 0x00004000, true},       {"HL_OVERFLOW", 0x00008000, true},
};

// The name must match exactly, including case. For an unknown name the outputs are left unwritten,
// so the caller has to check the result before using them.
int pcie_aer_parse_error_string(const char *error_name, uint32_t *status, bool *correctable)
{
    for (const auto &e : pcie_aer_error_list) {
        if (!strcmp(error_name, e.name)) {
            *status = e.status;
            *correctable = e.correctable;
            return 0;
        }
    }
    return -EINVAL;
}

// ---------------------------------------------------------------------------
// Saved state

static const SavedStateField pcie_aer_err_fields[] = {
    {"status", offsetof(PCIEAERErrorRecord, status), 4, 0, 0, 0, 0, &vmstate_info_uint32,
     VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"source_id", offsetof(PCIEAERErrorRecord, source_id), 2, 0, 0, 0, 0, &vmstate_info_uint16,
     VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"flags", offsetof(PCIEAERErrorRecord, flags), 2, 0, 0, 0, 0, &vmstate_info_uint16,
     VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"header", offsetof(PCIEAERErrorRecord, header), 4, 0, 0, 4, 0, &vmstate_info_uint32,
     VMS_ARRAY, nullptr, 0, 0, nullptr},
    {"prefix", offsetof(PCIEAERErrorRecord, prefix), 4, 0, 0, 4, 0, &vmstate_info_uint32,
     VMS_ARRAY, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

// One queued error; header and prefix are saved as four 32-bit words each.
static const SavedStateDescription vmstate_pcie_aer_err = {
    .name = "PCIE_AER_ERROR",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pcie_aer_err_fields,
};

// Runs during loading, after log_num has been read and before the records are, so a count larger
// than the local queue is refused before anything is written past its end.
static bool pcie_aer_log_num_valid(void *opaque, int version_id)
{
    const PCIEAERLog *log = (const PCIEAERLog *)opaque;
    return log->log_num <= log->log_max;
}

// The records land in the queue allocated at init: log_max is the
// receiver's own, and log_num was checked against it first.
static const SavedStateField pcie_aer_log_fields[] = {
    {"log_num", offsetof(PCIEAERLog, log_num), 2, 0, 0, 0, 0, &vmstate_info_uint16, VMS_SCALAR,
     nullptr, 0, 0, nullptr},
    {"log_max", offsetof(PCIEAERLog, log_max), 2, 0, 0, 0, 0, &vmstate_info_uint16_equal,
     VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"log_num <= log_max", 0, 0, 0, 0, 0, 0, &vmstate_info_uint8, VMS_ARRAY | VMS_MUST_EXIST,
     nullptr, 0, 0, pcie_aer_log_num_valid},
    {"log", offsetof(PCIEAERLog, log), sizeof(PCIEAERErrorRecord), 0, 0, 0,
     offsetof(PCIEAERLog, log_num), nullptr, VMS_NESTED | VMS_VARRAY_UINT16 | VMS_DEREF,
     &vmstate_pcie_aer_err, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

// log_num decides how many records are in the stream. Loading needs the same log_max on both
// sides, so the queue size has to be configured identically.
const SavedStateDescription vmstate_pcie_aer_log = {
    .name = "PCIE_AER_ERROR_LOG",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pcie_aer_log_fields,
};
