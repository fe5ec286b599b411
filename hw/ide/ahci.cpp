// The AHCI host bus adapter (one IDE bus of one unit per port, command
// lists, FISes, PRDTs and native command queuing) and the ICH9 AHCI PCI
// function. Guest memory is read and written per access: the command list
// and the FIS area are never kept mapped.

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "hw/ide/ahci.h"
#include "hw/ide/ide-trace.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yapi/yapi-types-block-core.h"

// Host registers.
enum { HOST_CAP = 0x00, HOST_CTL = 0x04, HOST_IRQ_STAT = 0x08, HOST_PORTS_IMPL = 0x0C,
       HOST_VERSION = 0x10 };
#define HOST_CTL_RESET 0x01
#define HOST_CTL_IRQ_EN 0x02
// Forced on in each value that ahci_reset_all and ahci_mem_write store in ghc, so the guest cannot
// switch it off.
#define HOST_CTL_AHCI_EN 0x80000000u

// Port registers (index = offset / 4).
enum {
    // The order is the register layout: ahci_port_read and ahci_port_write divide the byte offset
    // by 4 and switch on the result, so offset 0x18 is PORT_CMD (6) and 0x38 is PORT_CMD_ISSUE
    // (14).
    PORT_LST_ADDR = 0, PORT_LST_ADDR_HI, PORT_FIS_ADDR, PORT_FIS_ADDR_HI, PORT_IRQ_STAT,
    PORT_IRQ_MASK, PORT_CMD, PORT_RESERVED, PORT_TFDATA, PORT_SIG, PORT_SCR_STAT, PORT_SCR_CTL,
    PORT_SCR_ERR, PORT_SCR_ACT, PORT_CMD_ISSUE, PORT_RESERVED2,
};

// PORT_CMD_START and PORT_CMD_FIS_RX are the guest's requests, PORT_CMD_LIST_ON and
// PORT_CMD_FIS_ON the device's answers. ahci_cond_start_engines compares each pair to find what
// has to be started or stopped.
#define PORT_CMD_START 0x0001
#define PORT_CMD_FIS_RX 0x0010
#define PORT_CMD_FIS_ON 0x4000
#define PORT_CMD_LIST_ON 0x8000
// The two masks split PxCMD by owner: a guest write keeps the RO bits of the old value and takes
// the WR bits of the new one. Bits 28 to 31 are in neither mask, so they read back as zero after a
// write.
#define PORT_CMD_RO_MASK 0x007DFFE0u
#define PORT_CMD_WR_MASK 0x0F82001Fu
#define PORT_IRQ_MASK_VALID 0xFDC000FFu

enum {
    // Bit numbers, not masks: ahci_trigger_irq shifts 1 by them and also uses them as the index
    // into irq_names.
    IRQ_DHRS = 0, IRQ_PSS = 1, IRQ_DSS = 2, IRQ_SDBS = 3, IRQ_OFS = 24, IRQ_HBFS = 29,
    IRQ_TFES = 30,
};

#define CMD_HDR_ATAPI 0x20
#define CMD_HDR_WRITE 0x40
#define CMD_HDR_CLR_BUSY 0x400
// The upper half of the header's first word is the number of PRDT entries; the flags above sit in
// its lower half.
#define CMD_HDR_PRDT_LEN_SHIFT 16

// Byte offsets inside the guest's 256-byte FIS area. Each kind of FIS has its own fixed place and
// overwrites the previous one of its kind.
#define RES_FIS_PSFIS 0x20
#define RES_FIS_RFIS 0x40
#define RES_FIS_SDBFIS 0x58

// ahci_set_signature spreads these over the drive's registers: 0xEB140101 gives hcyl 0xEB, lcyl
// 0x14, sector 1 and nsector 1.
#define SATA_SIGNATURE_CDROM 0xEB140101u
#define SATA_SIGNATURE_DISK 0x00000101u
#define SATA_FIS_TYPE_REGISTER_H2D 0x27
#define SATA_FIS_REG_H2D_UPDATE_COMMAND_REGISTER 0x80

enum {
    // The opcodes that handle_reg_h2d_fis sends to process_ncq_command. Only the read and the
    // write lead to a transfer; the other three end as aborted commands.
    READ_FPDMA_QUEUED = 0x60, WRITE_FPDMA_QUEUED = 0x61, NCQ_NON_DATA = 0x63,
    RECEIVE_FPDMA_QUEUED = 0x65, SEND_FPDMA_QUEUED = 0x64,
};

static const char *const irq_names[32] = {
    "DHRS", "PSS", "DSS", "SDBS", "UFS", "DPS", "PCS", "DMPS", "RESERVED", "RESERVED",
    "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED",
    "RESERVED", "RESERVED", "RESERVED", "RESERVED", "RESERVED", "PRCS", "IPMS", "OFS",
    "RESERVED", "INFS", "IFS", "HBDS", "HBFS", "TFES", "CPDS",
};

static const char *const port_reg_names[16] = {
    "PxCLB", "PxCLBU", "PxFB", "PxFBU", "PxIS", "PxIE", "PxCMD", "Reserved", "PxTFD", "PxSIG",
    "PxSSTS", "PxSCTL", "PxSERR", "PxSACT", "PxCI", "PxSNTF",
};

// The path of a command: a write to PxCI or PxCMD calls check_cmd, handle_cmd fetches the header
// and the FIS from guest memory, and handle_reg_h2d_fis passes them to the IDE core or to the NCQ
// code. The core calls back through ahci_dma_ops and finishes in ahci_cmd_done, which sends a
// register FIS and may schedule another check_cmd. Queued transfers finish in ncq_cb and are
// reported by ahci_write_fis_sdb.
static void check_cmd(AHCIState *s, int port);
static void ahci_reset_port(AHCIState *s, int port);
static bool ahci_write_fis_d2h(AHCIDevice *ad, bool d2h_fis_i);
static void ahci_init_d2h(AHCIDevice *ad);

static GuestAddressSpace *ahci_as(AHCIState *s)
{
    return s->as;
}

static IDEState *ahci_ide(AHCIDevice *ad)
{
    return &ad->port.ifs[0];
}

// ---------------------------------------------------------------------------
// Interrupts

static void ahci_check_irq(AHCIState *s)
{
    // Rebuilt from the ports each time, so a port's bit stays set until the guest clears or masks
    // the cause in that port's own registers.
    s->control_regs.irqstatus = 0;
    for (int i = 0; i < s->ports; i++) {
        AHCIPortRegs *pr = &s->dev[i].port_regs;
        if (pr->irq_stat & pr->irq_mask) {
            s->control_regs.irqstatus |= 1u << i;
        }
    }
    // The global enable gates only the line; irqstatus shows the pending ports either way.
    if (s->control_regs.irqstatus && (s->control_regs.ghc & HOST_CTL_IRQ_EN)) {
        yavo_irq_raise(s->irq);
    } else {
        yavo_irq_lower(s->irq);
    }
}

// Records the event even when the port's mask hides it, and leaves it to ahci_check_irq whether
// the line rises. A masked event can therefore raise the line later, when the guest unmasks it.
static void ahci_trigger_irq(AHCIState *s, AHCIDevice *d, int irqbit)
{
    uint32_t old = d->port_regs.irq_stat;
    d->port_regs.irq_stat |= 1u << irqbit;
    trace_ahci_trigger_irq(s, d->port_no, irq_names[irqbit], 1u << irqbit, old,
                           d->port_regs.irq_stat);
    ahci_check_irq(s);
}

// ---------------------------------------------------------------------------
// Guest memory

static bool ahci_fis_ready(AHCIDevice *ad)
{
    // Both are needed: fis_mapped says the area was found accessible when the engine started, the
    // register bit that the guest still wants FISes. While this is false the FIS writers return
    // early, without touching guest memory, tfdata or their interrupts.
    return ad->fis_mapped && (ad->port_regs.cmd & PORT_CMD_FIS_RX);
}

static uint64_t ahci_fis_base(AHCIDevice *ad)
{
    return ((uint64_t)ad->port_regs.fis_addr_hi << 32) | ad->port_regs.fis_addr;
}

static uint64_t ahci_lst_base(AHCIDevice *ad)
{
    return ((uint64_t)ad->port_regs.lst_addr_hi << 32) | ad->port_regs.lst_addr;
}

// Uses the FIS base as it stands in the registers at this moment. Callers check ahci_fis_ready
// first.
static void ahci_write_fis(AHCIDevice *ad, uint32_t offset, const uint8_t *fis, int len)
{
    address_space_write(ahci_as(ad->hba), ahci_fis_base(ad) + offset, MEMTXATTRS_UNSPECIFIED,
                        fis, (hwaddr)len);
}

// Assembles the little-endian fields byte by byte, so the result does not depend on the host's
// byte order. Headers are 32 bytes apart, which puts slot 3 at the list base + 96. When the read
// fails, hdr is left untouched.
static bool ahci_read_header(AHCIDevice *ad, int slot, AHCICmdHdr *hdr)
{
    uint8_t b[32];
    if (address_space_read(ahci_as(ad->hba), ahci_lst_base(ad) + (uint64_t)slot * 32,
                           MEMTXATTRS_UNSPECIFIED, b, 32) != MEMTX_OK) {
        return false;
    }
    hdr->opts = (uint32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24);
    hdr->status = (uint32_t)(b[4] | b[5] << 8 | b[6] << 16 | (uint32_t)b[7] << 24);
    hdr->tbl_addr = 0;
    for (int i = 7; i >= 0; i--) {
        hdr->tbl_addr = hdr->tbl_addr << 8 | b[8 + i];
    }
    return true;
}

// Stores back just the second word of the current slot's header, the byte count that
// ahci_commit_buf adds up; the rest of the header is not rewritten. Does nothing without a current
// slot or a running command list engine.
static void ahci_write_header_status(AHCIDevice *ad)
{
    if (ad->cur_slot < 0 || !ad->cmd_list_mapped) {
        return;
    }
    uint8_t b[4];
    uint32_t v = ad->cur_cmd.status;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
    address_space_write(ahci_as(ad->hba), ahci_lst_base(ad) + (uint64_t)ad->cur_slot * 32 + 4,
                        MEMTXATTRS_UNSPECIFIED, b, 4);
}

// ---------------------------------------------------------------------------
// FISes

static void ahci_fill_taskfile(const IDEState *s, uint8_t *fis)
{
    // Bytes 4 to 13 are laid out alike in the register FIS and the PIO setup FIS; each writer
    // fills in bytes 0 to 3 itself.
    fis[4] = s->sector;
    fis[5] = s->lcyl;
    fis[6] = s->hcyl;
    fis[7] = s->select;
    fis[8] = s->hob_sector;
    fis[9] = s->hob_lcyl;
    fis[10] = s->hob_hcyl;
    fis[11] = 0;
    fis[12] = (uint8_t)s->nsector;
    fis[13] = (uint8_t)(s->nsector >> 8);
}

// Returns false without side effects while the guest takes no FISes, which lets ahci_init_d2h try
// again later. Otherwise the drive's registers go to guest memory and into tfdata first and the
// interrupts follow, so the FIS is in place before the guest is told about it.
static bool ahci_write_fis_d2h(AHCIDevice *ad, bool d2h_fis_i)
{
    IDEState *s = ahci_ide(ad);
    if (!ahci_fis_ready(ad)) {
        return false;
    }
    uint8_t d2h[20] = {};
    d2h[0] = 0x34;
    d2h[1] = d2h_fis_i ? 0x40 : 0;
    d2h[2] = s->status;
    d2h[3] = s->error;
    ahci_fill_taskfile(s, d2h);
    ahci_write_fis(ad, RES_FIS_RFIS, d2h, 20);
    // Error goes to bits 8 to 15 and status to bits 0 to 7: error 0x04 with status 0x41 gives
    // 0x0441.
    ad->port_regs.tfdata = (uint32_t)(s->error << 8) | s->status;
    // A FIS that asks for an interrupt is reported as received also when
    // it ends the command with an error: drivers that wait for the
    // register FIS (SeaBIOS) take that as the command's completion.
    if (d2h_fis_i) {
        ahci_trigger_irq(ad->hba, ad, IRQ_DHRS);
    }
    // This does not depend on d2h_fis_i, so an error is reported even with a FIS that asks for no
    // interrupt.
    if (d2h[2] & ERR_STAT) {
        ahci_trigger_irq(ad->hba, ad, IRQ_TFES);
    }
    return true;
}

// Announces a PIO block of len bytes. The interrupt request is only recorded in the FIS here;
// ahci_pio_transfer raises IRQ_PSS itself once the data has moved.
static void ahci_write_fis_pio(AHCIDevice *ad, uint16_t len, bool pio_fis_i)
{
    IDEState *s = ahci_ide(ad);
    if (!ahci_fis_ready(ad)) {
        return;
    }
    uint8_t f[20] = {};
    f[0] = 0x5F;
    f[1] = pio_fis_i ? 0x40 : 0;
    f[2] = s->status;
    f[3] = s->error;
    ahci_fill_taskfile(s, f);
    f[14] = 0;
    f[15] = s->status;
    f[16] = (uint8_t)len;
    f[17] = (uint8_t)(len >> 8);
    ahci_write_fis(ad, RES_FIS_PSFIS, f, 20);
    ad->port_regs.tfdata = (uint32_t)(s->error << 8) | s->status;
    if (f[2] & ERR_STAT) {
        ahci_trigger_irq(ad->hba, ad, IRQ_TFES);
    }
}

// Reports finished queued commands with one bit per tag and clears the same bits in scr_act, which
// is how the guest learns which tags are done. Tags 0 and 3 together give finished = 9. If no FIS
// can be written, finished keeps its bits for the next one.
static void ahci_write_fis_sdb(AHCIDevice *ad)
{
    IDEState *s = ahci_ide(ad);
    if (!ahci_fis_ready(ad)) {
        return;
    }
    uint8_t f[8] = {};
    f[0] = 0xA1;
    f[1] = 0x40;
    // Bits 3 and 7 of the status are left out of this FIS, and tfdata below keeps its old values
    // for them.
    f[2] = s->status & 0x77;
    f[3] = s->error;
    f[4] = (uint8_t)ad->finished;
    f[5] = (uint8_t)(ad->finished >> 8);
    f[6] = (uint8_t)(ad->finished >> 16);
    f[7] = (uint8_t)(ad->finished >> 24);
    ahci_write_fis(ad, RES_FIS_SDBFIS, f, 8);
    ad->port_regs.tfdata = (uint32_t)(s->error << 8) | (s->status & 0x77) |
                           (ad->port_regs.tfdata & 0x88);
    // Cleared before the interrupt is raised, so a handler that reads PxSACT already sees these
    // tags as done.
    ad->port_regs.scr_act &= ~ad->finished;
    ad->finished = 0;
    if (f[2] & ERR_STAT) {
        ahci_trigger_irq(ad->hba, ad, IRQ_TFES);
    } else {
        ahci_trigger_irq(ad->hba, ad, IRQ_SDBS);
    }
}

// The inverse of the packing in ahci_init_d2h: the signature travels through the drive's own
// registers and so appears both in the first FIS and in PxSIG.
static void ahci_set_signature(AHCIDevice *ad, uint32_t sig)
{
    IDEState *s = ahci_ide(ad);
    s->hcyl = (uint8_t)(sig >> 24);
    s->lcyl = (uint8_t)(sig >> 16);
    s->sector = (uint8_t)(sig >> 8);
    s->nsector = sig & 0xFF;
}

// Sends the first register FIS after a reset, and only once. If the guest has not started FIS
// reception yet, the flag stays false and the PORT_CMD write that starts it calls here again;
// until then PxSIG keeps the 0xFFFFFFFF from ahci_reset_port.
static void ahci_init_d2h(AHCIDevice *ad)
{
    IDEState *s = ahci_ide(ad);
    if (ad->init_d2h_sent) {
        return;
    }
    if (ahci_write_fis_d2h(ad, true)) {
        ad->init_d2h_sent = true;
        ad->port_regs.sig = (uint32_t)s->hcyl << 24 | (uint32_t)s->lcyl << 16 |
                            (uint32_t)s->sector << 8 | (s->nsector & 0xFF);
    }
}

// ---------------------------------------------------------------------------
// Engines

static void ahci_cond_start_engines(AHCIDevice *ad)
{
    // Brings both engines in line with the request bits. An engine is refused by clearing its
    // request bit along with its answer bit. Accessibility is tested only when an engine starts,
    // not when the address registers are written. A refused command list returns before the FIS
    // engine is looked at.
    AHCIPortRegs *pr = &ad->port_regs;
    bool cmd_start = pr->cmd & PORT_CMD_START;
    bool cmd_on = pr->cmd & PORT_CMD_LIST_ON;
    bool fis_start = pr->cmd & PORT_CMD_FIS_RX;
    bool fis_on = pr->cmd & PORT_CMD_FIS_ON;

    if (cmd_start && !cmd_on) {
        // No slot is current until handle_cmd picks one, so ahci_write_header_status cannot write
        // a stale count into the newly started list.
        ad->cur_slot = -1;
        // The list is 32 headers of 32 bytes. Write access is asked for as well, because the byte
        // counts are stored back into it.
        if (address_space_access_valid(ahci_as(ad->hba), ahci_lst_base(ad), 1024, true,
                                       MEMTXATTRS_UNSPECIFIED)) {
            ad->cmd_list_mapped = true;
            pr->cmd |= PORT_CMD_LIST_ON;
        } else {
            pr->cmd &= ~(PORT_CMD_START | PORT_CMD_LIST_ON);
            error_report("AHCI: Failed to start DMA engine: bad command list buffer address");
            return;
        }
    } else if (!cmd_start && cmd_on) {
        // Outstanding DMA is ended while the list still counts as mapped; after the next line
        // ahci_write_header_status would drop its updates.
        ide_cancel_dma_sync(ahci_ide(ad));
        ad->cmd_list_mapped = false;
        pr->cmd &= ~PORT_CMD_LIST_ON;
    }
    if (fis_start && !fis_on) {
        // 256 bytes cover all the FIS offsets used here, the furthest ending at 0x58 + 8 = 0x60.
        if (address_space_access_valid(ahci_as(ad->hba), ahci_fis_base(ad), 256, true,
                                       MEMTXATTRS_UNSPECIFIED)) {
            ad->fis_mapped = true;
            pr->cmd |= PORT_CMD_FIS_ON;
        } else {
            pr->cmd &= ~(PORT_CMD_FIS_RX | PORT_CMD_FIS_ON);
            error_report("AHCI: Failed to start FIS receive engine: bad FIS receive buffer address");
            return;
        }
    } else if (!fis_start && fis_on) {
        ad->fis_mapped = false;
        pr->cmd &= ~PORT_CMD_FIS_ON;
    }
}

// ---------------------------------------------------------------------------
// Registers

static uint32_t ahci_port_read(AHCIState *s, int port, int offset)
{
    AHCIDevice *ad = &s->dev[port];
    AHCIPortRegs *pr = &ad->port_regs;
    switch (offset / 4) {
    case PORT_LST_ADDR:
        return pr->lst_addr;
    case PORT_LST_ADDR_HI:
        return pr->lst_addr_hi;
    case PORT_FIS_ADDR:
        return pr->fis_addr;
    case PORT_FIS_ADDR_HI:
        return pr->fis_addr_hi;
    case PORT_IRQ_STAT:
        return pr->irq_stat;
    case PORT_IRQ_MASK:
        return pr->irq_mask;
    case PORT_CMD:
        return pr->cmd;
    case PORT_TFDATA:
        return pr->tfdata;
    case PORT_SIG:
        return pr->sig;
    case PORT_SCR_STAT:
        // Worked out from whether a drive is attached, so an empty port reads 0.
        return ahci_ide(ad)->blk ? 0x113 : 0;
    case PORT_SCR_CTL:
        return pr->scr_ctl;
    case PORT_SCR_ERR:
        return pr->scr_err;
    case PORT_SCR_ACT:
        return pr->scr_act;
    case PORT_CMD_ISSUE:
        return pr->cmd_issue;
    default:
        return 0;
    }
}

static void ahci_port_write(AHCIState *s, int port, int offset, uint32_t val)
{
    AHCIDevice *ad = &s->dev[port];
    AHCIPortRegs *pr = &ad->port_regs;
    int reg = offset / 4;

    trace_ahci_port_write(s, port, port_reg_names[reg & 15], offset, val);
    switch (reg) {
    case PORT_LST_ADDR:
        pr->lst_addr = val;
        break;
    case PORT_LST_ADDR_HI:
        pr->lst_addr_hi = val;
        break;
    case PORT_FIS_ADDR:
        pr->fis_addr = val;
        break;
    case PORT_FIS_ADDR_HI:
        pr->fis_addr_hi = val;
        break;
    case PORT_IRQ_STAT:
        // Writing 1 clears a bit and writing 0 leaves it alone: 0x5 written over 0x7 leaves 0x2.
        pr->irq_stat &= ~val;
        ahci_check_irq(s);
        break;
    case PORT_IRQ_MASK:
        // Bits outside the valid mask are dropped, so they read back as zero and cannot raise the
        // line.
        pr->irq_mask = val & PORT_IRQ_MASK_VALID;
        ahci_check_irq(s);
        break;
    case PORT_CMD:
        // A running engine is being stopped, which drops the commands still waiting in the slots.
        // The test needs the old value of cmd, so it has to come before the assignment below.
        if ((pr->cmd & PORT_CMD_START) && !(val & PORT_CMD_START)) {
            pr->scr_act = 0;
            pr->cmd_issue = 0;
        }
        pr->cmd = (pr->cmd & PORT_CMD_RO_MASK) | (val & PORT_CMD_WR_MASK);
        // The order matters: the engines start first, then a reset FIS that is still owed can be
        // delivered, and only then are commands looked at. Slots the guest issued while the engine
        // was stopped are picked up by the check_cmd here.
        ahci_cond_start_engines(ad);
        if ((pr->cmd & PORT_CMD_FIS_ON) && !ad->init_d2h_sent) {
            ahci_init_d2h(ad);
        }
        check_cmd(s, port);
        break;
    // Read-only for the guest; the write is dropped without a log entry.
    case PORT_TFDATA:
    case PORT_SIG:
    case PORT_SCR_STAT:
        break;
    case PORT_SCR_CTL:
        // The reset happens when the low four bits go from 1 back to 0, not when the 1 is written,
        // so the guest has to write twice.
        if (((pr->scr_ctl & 0xF) == 1) && ((val & 0xF) == 0)) {
            ahci_reset_port(s, port);
        }
        pr->scr_ctl = val;
        break;
    case PORT_SCR_ERR:
        pr->scr_err &= ~val;
        break;
    case PORT_SCR_ACT:
        // The guest can only set bits. They are cleared by ahci_write_fis_sdb as tags finish, by
        // stopping the engine or by a port reset.
        pr->scr_act |= val;
        break;
    case PORT_CMD_ISSUE:
        // A zero bit withdraws nothing: the device itself releases a slot when it accepts or
        // completes the command.
        pr->cmd_issue |= val;
        check_cmd(s, port);
        break;
    default:
        yavo_log_mask(LOG_UNIMP,
                      "Attempted write to unimplemented register: AHCI port %d register %s, "
                      "offset 0x%x: 0x%x",
                      port, port_reg_names[reg & 15], offset, val);
        break;
    }
}

static uint32_t ahci_mem_read_32(AHCIState *s, hwaddr addr)
{
    if (addr < 0x100) {
        switch (addr) {
        case HOST_CAP:
            return s->control_regs.cap;
        case HOST_CTL:
            return s->control_regs.ghc;
        case HOST_IRQ_STAT:
            return s->control_regs.irqstatus;
        case HOST_PORTS_IMPL:
            return s->control_regs.impl;
        case HOST_VERSION:
            return s->control_regs.version;
        default:
            return 0;
        }
    }
    // Ports follow the host registers at 0x80 bytes each: address 0x1B8 is port (0x1B8 - 0x100) >>
    // 7 = 1, offset 0x38.
    if (addr < 0x100 + (hwaddr)s->ports * 0x80) {
        return ahci_port_read(s, (int)((addr - 0x100) >> 7), (int)(addr & 0x7F));
    }
    return 0;
}

// Serves narrower and wider reads from 32-bit registers by joining up to two of them, shifting and
// cutting to size. Two bytes at 0x02 take HOST_CAP, shift it right by 16 and mask with 0xFFFF;
// eight bytes at 0x00 join HOST_CAP and HOST_CTL.
static uint64_t ahci_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    AHCIState *s = (AHCIState *)opaque;
    hwaddr aligned = addr & ~(hwaddr)3;
    int ofst = (int)(addr - aligned);
    uint64_t val = ahci_mem_read_32(s, aligned);
    if ((unsigned)ofst + size > 4) {
        val |= (uint64_t)ahci_mem_read_32(s, aligned + 4) << 32;
    }
    val >>= ofst * 8;
    // An 8-byte read needs no mask, and shifting a 64-bit value by 64 would be undefined.
    if (size < 8) {
        val &= (1ull << (size * 8)) - 1;
    }
    return val;
}

static void ahci_reset_all(AHCIState *s);

static void ahci_mem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)size;
    AHCIState *s = (AHCIState *)opaque;
    if (addr & 3) {
        yavo_log_mask(LOG_GUEST_ERROR, "ahci: Mis-aligned write to addr 0x%03llX\n",
                      (unsigned long long)addr);
        return;
    }
    if (addr < 0x100) {
        switch (addr) {
        case HOST_CAP:
        case HOST_IRQ_STAT + 4:  // PI
        case HOST_VERSION:
            break;
        case HOST_CTL:
            // A reset request wins over the other bits written with it. ahci_reset_all stores a
            // ghc without HOST_CTL_RESET, so a guest that polls the bit finds the reset already
            // done.
            if (val & HOST_CTL_RESET) {
                ahci_reset_all(s);
            } else {
                s->control_regs.ghc = ((uint32_t)val & 0x3) | HOST_CTL_AHCI_EN;
                ahci_check_irq(s);
            }
            break;
        case HOST_IRQ_STAT:
            // ahci_check_irq recomputes irqstatus, so the bit comes straight back while the port
            // still has an unmasked event pending. The guest has to clear the port's PxIS first.
            s->control_regs.irqstatus &= ~(uint32_t)val;
            ahci_check_irq(s);
            break;
        default:
            yavo_log_mask(LOG_UNIMP,
                          "Attempted write to unimplemented register: AHCI host register %s, "
                          "offset 0x%llx: 0x%llx",
                          "(unnamed)", (unsigned long long)addr, (unsigned long long)val);
            break;
        }
    } else if (addr < 0x100 + (hwaddr)s->ports * 0x80) {
        ahci_port_write(s, (int)((addr - 0x100) >> 7), (int)(addr & 0x7F), (uint32_t)val);
    } else {
        yavo_log_mask(LOG_UNIMP,
                      "Attempted write to unimplemented register: AHCI global register at "
                      "offset 0x%llx: 0x%llx",
                      (unsigned long long)addr, (unsigned long long)val);
    }
}

static const MemoryRegionAccessOps ahci_mem_ops = {
    .read = ahci_mem_read,
    .write = ahci_mem_write,
    .valid = {.min_size = 1, .max_size = 8},
    .impl = {.min_size = 1, .max_size = 8},
};

// A second route to the same registers through an index and data pair: the guest writes a register
// offset at idp_offset and then reads or writes the value 4 bytes further on. The index stays in
// idp_index between accesses and serves both directions.
static uint64_t ahci_idp_read(void *opaque, hwaddr addr, unsigned size)
{
    AHCIState *s = (AHCIState *)opaque;
    if (addr == s->idp_offset) {
        return s->idp_index;
    }
    if (addr == s->idp_offset + 4) {
        return ahci_mem_read(opaque, s->idp_index, size);
    }
    return 0;
}

static void ahci_idp_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    AHCIState *s = (AHCIState *)opaque;
    if (addr == s->idp_offset) {
        // Keeps the index a multiple of 4 and below 0x1000, so ahci_mem_write never sees it
        // misaligned: 0x123 becomes 0x120.
        s->idp_index = (uint32_t)val & 0xFFC;
    } else if (addr == s->idp_offset + 4) {
        ahci_mem_write(opaque, s->idp_index, val, size);
    }
}

static const MemoryRegionAccessOps ahci_idp_ops = {
    .read = ahci_idp_read,
    .write = ahci_idp_write,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 4},
};

// ---------------------------------------------------------------------------
// PRDT

// Builds sglist for at most `limit` bytes of the header's PRDT starting at
// byte `offset`; -1 when the table is empty, unreadable or shorter.
static int ahci_populate_sglist(AHCIDevice *ad, DmaScatterList *sglist, const AHCICmdHdr *hdr,
                                int64_t limit, uint64_t offset)
{
    // A table that reaches offset but ends before limit still gives 0, with sglist->size smaller
    // than asked, so a caller that needs the full amount has to compare. After 0 the caller has a
    // list to destroy; after -1 there is nothing to free.
    uint32_t prdtl = hdr->opts >> CMD_HDR_PRDT_LEN_SHIFT;
    uint64_t prdt_addr = hdr->tbl_addr + 0x80;
    if (!prdtl) {
        return -1;
    }
    uint64_t sum = 0;
    uint32_t i;
    uint8_t e[16];
    // Find the entry that holds `offset`.
    for (i = 0; i < prdtl; i++) {
        if (address_space_read(ahci_as(ad->hba), prdt_addr + 16ull * i, MEMTXATTRS_UNSPECIFIED, e,
                               16) != MEMTX_OK) {
            return -1;
        }
        uint32_t flags = e[12] | e[13] << 8 | e[14] << 16 | (uint32_t)e[15] << 24;
        // The length field has 22 bits and holds the length minus one, so a field of 0xFFF means
        // 4096 bytes.
        uint64_t size = (flags & 0x3FFFFF) + 1;
        if (offset < sum + size) {
            break;
        }
        sum += size;
    }
    if (i == prdtl) {
        return -1;
    }
    yavo_sglist_init(sglist, OBJECT(ad->hba->container), (int)MIN(prdtl - i, 64u), ahci_as(ad->hba));
    // Only the first entry used can start in its middle. With two entries of 4096 bytes and offset
    // 5000, the scan stops at the second with sum 4096, and off_in is 904.
    uint64_t off_in = offset - sum;
    for (; i < prdtl && (int64_t)sglist->size < limit; i++) {
        if (address_space_read(ahci_as(ad->hba), prdt_addr + 16ull * i, MEMTXATTRS_UNSPECIFIED, e,
                               16) != MEMTX_OK) {
            yavo_sglist_destroy(sglist);
            return -1;
        }
        uint64_t dba = 0;
        for (int b = 7; b >= 0; b--) {
            dba = dba << 8 | e[b];
        }
        uint32_t flags = e[12] | e[13] << 8 | e[14] << 16 | (uint32_t)e[15] << 24;
        uint64_t size = (flags & 0x3FFFFF) + 1 - off_in;
        // The last entry is cut so that the list does not exceed limit: with 4096 bytes gathered
        // and a limit of 6144, only 2048 more are taken.
        uint64_t want = MIN(size, (uint64_t)(limit - (int64_t)sglist->size));
        yavo_sglist_add(sglist, dba + off_in, want);
        off_in = 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// NCQ

static void ncq_err(NCQTransferState *ncq)
{
    // Ends a command as aborted: error and status are set for the next FIS, the list is freed and
    // the tag can be used again. Because used is cleared here, ncq_finish leaves the tag out of
    // finished, and its scr_act bit stays set.
    IDEState *ide_state = ahci_ide(ncq->drive);
    ide_state->error = ABRT_ERR;
    ide_state->status = READY_STAT | ERR_STAT;
    yavo_sglist_destroy(&ncq->sglist);
    ncq->used = false;
}

// A halted command stays outstanding, with no FIS and its tag still in use, so that ahci_restart
// can run it again. For a completed one the tag has to enter finished before the FIS is written,
// and its resources are released afterwards.
static void ncq_finish(NCQTransferState *ncq)
{
    if (!ncq->halt) {
        if (ncq->used) {
            ncq->drive->finished |= 1u << ncq->tag;
        }
        ahci_write_fis_sdb(ncq->drive);
        trace_ncq_finish(ncq->drive->hba, ncq->drive->port_no, ncq->tag);
        if (ncq->used) {
            block_acct_done(blk_get_stats(ahci_ide(ncq->drive)->blk), &ncq->acct);
            yavo_sglist_destroy(&ncq->sglist);
            ncq->used = false;
        }
    }
}

// Completion of the block request. On an error the backend's policy decides: stop leaves the
// command halted for a retry, report aborts it, and with any other action it is finished like a
// success.
static void ncq_cb(void *opaque, int ret)
{
    NCQTransferState *ncq = (NCQTransferState *)opaque;
    IDEState *ide_state = ahci_ide(ncq->drive);
    // Cleared first, so ahci_reset_port does not cancel a request that has already completed.
    ncq->aiocb = nullptr;
    if (ret < 0) {
        bool is_read = ncq->cmd == READ_FPDMA_QUEUED;
        int action = blk_get_error_action(ide_state->blk, is_read, -ret);
        if (action == BLOCK_ERROR_ACTION_STOP) {
            ncq->halt = true;
            ide_state->bus->error_status = IDE_RETRY_HBA;
        } else if (action == BLOCK_ERROR_ACTION_REPORT) {
            block_acct_failed(blk_get_stats(ide_state->blk), &ncq->acct);
            ncq_err(ncq);
        }
        blk_error_action(ide_state->blk, action, is_read, -ret);
    } else {
        ide_state->status = READY_STAT | SEEK_STAT;
    }
    ncq_finish(ncq);
}

// This and the write twin give the block layer's vectored calls the signature that dma_blk_io
// expects; opaque carries the BlockBackend.
static BlockAIOCB *ahci_blk_read_fn(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                                    void *cb_opaque, void *opaque)
{
    return blk_aio_preadv((BlockBackend *)opaque, offset, iov, 0, cb, cb_opaque);
}

static BlockAIOCB *ahci_blk_write_fn(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                                     void *cb_opaque, void *opaque)
{
    return blk_aio_pwritev((BlockBackend *)opaque, offset, iov, 0, cb, cb_opaque);
}

// Starts the transfer of a fully prepared command, the first time as well as again from
// ahci_restart. Clearing halt keeps a further restart from running it twice. The result of a
// transfer arrives in ncq_cb.
static void execute_ncq_command(NCQTransferState *ncq)
{
    AHCIDevice *ad = ncq->drive;
    IDEState *ide_state = ahci_ide(ad);
    ncq->halt = false;
    switch (ncq->cmd) {
    case READ_FPDMA_QUEUED:
        block_acct_start(blk_get_stats(ide_state->blk), &ncq->acct, (int64_t)ncq->sglist.size,
                         BLOCK_ACCT_READ);
        // The LBA counts 512-byte sectors, so the shift by 9 gives the byte offset: LBA 8 is byte
        // 4096.
        ncq->aiocb = dma_blk_io(&ncq->sglist, ncq->lba << 9, 512, ahci_blk_read_fn,
                                ide_state->blk, ncq_cb, ncq, DMA_DIRECTION_FROM_DEVICE);
        break;
    case WRITE_FPDMA_QUEUED:
        block_acct_start(blk_get_stats(ide_state->blk), &ncq->acct, (int64_t)ncq->sglist.size,
                         BLOCK_ACCT_WRITE);
        ncq->aiocb = dma_blk_io(&ncq->sglist, ncq->lba << 9, 512, ahci_blk_write_fn,
                                ide_state->blk, ncq_cb, ncq, DMA_DIRECTION_TO_DEVICE);
        break;
    default:
        trace_execute_ncq_command_unsup(ad->hba, ad->port_no, ncq->cmd);
        ncq_err(ncq);
        break;
    }
}

// Sets up one queued command. The tag, not the slot, picks its entry in ncq_tfs. The slot is
// released on acceptance, so the guest can issue more commands while this one runs, and completion
// is reported later under the tag.
static void process_ncq_command(AHCIState *s, int port, const uint8_t *fis, int slot)
{
    AHCIDevice *ad = &s->dev[port];
    IDEState *ide_state = ahci_ide(ad);
    // Byte 12 carries the tag in its upper five bits, so the tag is at most 31: 0x18 gives tag 3.
    uint8_t tag = fis[12] >> 3;
    NCQTransferState *ncq = &ad->ncq_tfs[tag];

    // The earlier command with this tag is still outstanding and its state must not be
    // overwritten, so the new one is dropped before anything changes.
    if (ncq->used) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: tag %d already used\n", "process_ncq_command", tag);
        return;
    }
    // The command is accepted: the issuing slot is free again.
    if (!(ide_state->status & (BUSY_STAT | DRQ_STAT | ERR_STAT))) {
        ad->port_regs.cmd_issue &= ~(1u << slot);
    }
    // Requests no interrupt, as this FIS only acknowledges the command and does not complete it.
    ahci_write_fis_d2h(ad, false);

    ncq->used = true;
    ncq->drive = ad;
    ncq->slot = (uint8_t)slot;
    ncq->cmd = fis[2];
    // The 48-bit LBA comes in two pieces, the low 24 bits in bytes 4 to 6 and the high 24 bits in
    // bytes 8 to 10; byte 7 between them is not part of it.
    ncq->lba = ((uint64_t)fis[10] << 40) | ((uint64_t)fis[9] << 32) | ((uint64_t)fis[8] << 24) |
               ((uint64_t)fis[6] << 16) | ((uint64_t)fis[5] << 8) | fis[4];
    ncq->tag = tag;
    // Queued commands carry the sector count in the feature bytes 3 and 11, as byte 12 holds the
    // tag. A count of 0 stands for 65536 sectors, which is 32 MiB.
    ncq->sector_count = ((uint32_t)fis[11] << 8) | fis[3];
    if (!ncq->sector_count) {
        ncq->sector_count = 0x10000;
    }
    trace_process_ncq_command(s, port, ncq->cmd, tag, ncq->lba,
                              ncq->lba + ncq->sector_count - 1);
    AHCICmdHdr hdr;
    if (!ahci_read_header(ad, slot, &hdr)) {
        ncq_err(ncq);
        ahci_trigger_irq(s, ad, IRQ_OFS);
        return;
    }
    ncq->hdr = hdr;
    size_t size = (size_t)ncq->sector_count * 512;
    if (ahci_populate_sglist(ad, &ncq->sglist, &hdr, (int64_t)size, 0) < 0) {
        // No list exists after a failure. With the fields cleared, size 0 fails the length check
        // below, and the null sg tells that check there is nothing to destroy.
        ncq->sglist.size = 0;
        ncq->sglist.nsg = 0;
        ncq->sglist.sg = nullptr;
        ncq->sglist.dev = nullptr;
    }
    if (ncq->sglist.size < size) {
        error_report("ahci: PRDT length for NCQ command (0x%llx) is smaller than the requested "
                     "size (0x%zx)",
                     (unsigned long long)ncq->sglist.size, size);
        // Both branches abort the command; ncq_err also destroys the list, which only exists when
        // sg is set.
        if (ncq->sglist.sg) {
            ncq_err(ncq);
        } else {
            ide_state->error = ABRT_ERR;
            ide_state->status = READY_STAT | ERR_STAT;
            ncq->used = false;
        }
        ahci_trigger_irq(s, ad, IRQ_OFS);
        return;
    }
    // A request beyond the disk is refused as invalid, like the DMA path.
    if (ncq->cmd == READ_FPDMA_QUEUED || ncq->cmd == WRITE_FPDMA_QUEUED) {
        uint64_t total = 0;
        blk_get_geometry(ide_state->blk, &total);
        // Compared by subtraction, so a large LBA cannot overflow a sum, and the first test keeps
        // total - lba from wrapping. With 1000 sectors in total, LBA 996 and 8 sectors are refused
        // because 8 > 4.
        if (ncq->lba > total || ncq->sector_count > total - ncq->lba) {
            block_acct_invalid(blk_get_stats(ide_state->blk),
                               ncq->cmd == READ_FPDMA_QUEUED ? BLOCK_ACCT_READ : BLOCK_ACCT_WRITE);
            ncq_err(ncq);
            // ncq_finish does not run on this path, so the FIS is sent here; the ERR_STAT that
            // ncq_err set makes it raise IRQ_TFES.
            ahci_write_fis_sdb(ad);
            return;
        }
    }
    execute_ncq_command(ncq);
}

// ---------------------------------------------------------------------------
// Commands

static void handle_reg_h2d_fis(AHCIState *s, int port, int slot, const uint8_t *cmd_fis)
{
    // Handles either a control FIS, which drives the soft reset, or a command. NCQ opcodes go on
    // with the raw FIS. For the others the FIS bytes become the drive's registers and the IDE core
    // runs the command, coming back through ahci_dma_ops.
    AHCIDevice *ad = &s->dev[port];
    IDEState *ide_state = ahci_ide(ad);
    uint16_t opts = (uint16_t)ad->cur_cmd.opts;

    if (cmd_fis[1] & 0x0F) {
        return;  // port multiplier
    }
    if (cmd_fis[1] & 0x70) {
        return;  // reserved bits
    }
    // Without the command bit the FIS only concerns device control. A soft reset takes two of
    // them: one with IDE_CTRL_RESET set moves port_state to 1, and a later one with the bit clear
    // resets the port.
    if (!(cmd_fis[1] & SATA_FIS_REG_H2D_UPDATE_COMMAND_REGISTER)) {
        switch (ad->port_state) {
        case 0:
            if (cmd_fis[15] & IDE_CTRL_RESET) {
                ad->port_state = 1;
                // No FIS answers this first half, so its slot is released here if the header asks
                // for that. The second half needs no such step, as ahci_reset_port clears
                // cmd_issue as a whole.
                if ((opts & CMD_HDR_CLR_BUSY) &&
                    !(ide_state->status & (BUSY_STAT | DRQ_STAT | ERR_STAT))) {
                    ad->port_regs.cmd_issue &= ~(1u << slot);
                }
            }
            break;
        case 1:
            if (!(cmd_fis[15] & IDE_CTRL_RESET)) {
                ahci_reset_port(s, port);
            }
            break;
        }
        return;
    }
    switch (cmd_fis[2]) {
    case READ_FPDMA_QUEUED:
    case WRITE_FPDMA_QUEUED:
    case NCQ_NON_DATA:
    case RECEIVE_FPDMA_QUEUED:
    case SEND_FPDMA_QUEUED:
        process_ncq_command(s, port, cmd_fis, slot);
        return;
    default:
        break;
    }
    ide_state->feature = cmd_fis[3];
    ide_state->sector = cmd_fis[4];
    ide_state->lcyl = cmd_fis[5];
    ide_state->hcyl = cmd_fis[6];
    ide_state->select = cmd_fis[7];
    ide_state->hob_sector = cmd_fis[8];
    ide_state->hob_lcyl = cmd_fis[9];
    ide_state->hob_hcyl = cmd_fis[10];
    ide_state->hob_feature = cmd_fis[11];
    ide_state->nsector = (uint32_t)(cmd_fis[13] << 8 | cmd_fis[12]);
    if (opts & CMD_HDR_ATAPI) {
        // The packet goes straight into the buffer.
        address_space_read(ahci_as(s), ad->cur_cmd.tbl_addr + 0x40, MEMTXATTRS_UNSPECIFIED,
                           ide_state->io_buffer, 16);
    }
    ide_state->error = 0;
    // The block flag and the byte count start over before the command runs, since
    // ahci_pio_transfer and ahci_commit_buf may be called from within ide_bus_exec_cmd.
    ad->done_first_drq = false;
    ad->cur_cmd.status = 0;
    ahci_write_header_status(ad);
    // Set before the command starts: it can finish inside the next call, and ahci_cmd_done then
    // needs the slot to release it.
    ad->busy_slot = slot;
    ide_bus_exec_cmd(&ad->port, cmd_fis[2]);
}

// Fetches the slot's header and command table from the guest and starts the command. The early
// returns leave the slot's PxCI bit set, so a command turned away because the drive was busy is
// found again by a later check_cmd.
static void handle_cmd(AHCIState *s, int port, int slot)
{
    AHCIDevice *ad = &s->dev[port];
    IDEState *ide_state = ahci_ide(ad);

    if (ide_state->status & (BUSY_STAT | DRQ_STAT)) {
        trace_handle_cmd_busy(s, port);
        return;
    }
    if (!ad->cmd_list_mapped) {
        return;
    }
    AHCICmdHdr hdr;
    if (!ahci_read_header(ad, slot, &hdr)) {
        return;
    }
    ad->cur_cmd = hdr;
    ad->cur_slot = slot;
    if (!ide_state->blk) {
        trace_handle_cmd_badport(s, port);
        return;
    }
    // Holds the part of the command table in front of the PRDT, which begins at 0x80; the FIS is
    // at its start.
    uint8_t cmd_fis[0x80];
    if (address_space_read(ahci_as(s), hdr.tbl_addr, MEMTXATTRS_UNSPECIFIED, cmd_fis, 0x80) !=
        MEMTX_OK) {
        ahci_trigger_irq(s, ad, IRQ_HBFS);
        return;
    }
    if (cmd_fis[0] == SATA_FIS_TYPE_REGISTER_H2D) {
        handle_reg_h2d_fis(s, port, slot, cmd_fis);
    }
}

// The bottom half is used once. It is deleted and check_bh cleared before check_cmd runs, because
// a command that completes right away may have ahci_cmd_done schedule a new one.
static void ahci_check_cmd_bh(void *opaque)
{
    AHCIDevice *ad = (AHCIDevice *)opaque;
    yavo_bh_delete(ad->check_bh);
    ad->check_bh = nullptr;
    check_cmd(ad->hba, ad->port_no);
}

// Offers the issued slots to handle_cmd in ascending order. cmd_issue is read afresh each round,
// because a command may complete inside handle_cmd and clear its bit. Once an ordinary command
// leaves the drive busy, handle_cmd turns the remaining slots away.
static void check_cmd(AHCIState *s, int port)
{
    AHCIPortRegs *pr = &s->dev[port].port_regs;
    if (!(pr->cmd & PORT_CMD_START)) {
        return;
    }
    for (int slot = 0; slot < 32 && pr->cmd_issue; slot++) {
        if (pr->cmd_issue & (1u << slot)) {
            handle_cmd(s, port, slot);
        }
    }
}

// ---------------------------------------------------------------------------
// DMA provider

static AHCIDevice *to_ad(IDEDmaProvider *dma)
{
    // The cast does not adjust the address, so dma has to remain the first member of AHCIDevice.
    return (AHCIDevice *)dma;
}

// The guest buffers are looked up later, when the core asks through prepare_buf or rw_buf, so
// starting only resets the PRDT position and enters the callback.
static void ahci_start_dma(IDEDmaProvider *dma, IDEState *s, BlockCompletionFunc *dma_cb)
{
    (void)dma;
    s->io_buffer_offset = 0;
    dma_cb(s, 0);
}

// Adds to the count in the current header and writes it out each time, so the guest's copy keeps
// up with the transfer.
static void ahci_commit_buf(IDEDmaProvider *dma, uint32_t tx_bytes)
{
    AHCIDevice *ad = to_ad(dma);
    ad->cur_cmd.status += tx_bytes;
    ahci_write_header_status(ad);
}

// Moves one PIO block between the drive's buffer and the guest's PRDT. The first block of a packet
// command is the packet itself, which handle_reg_h2d_fis has already placed in io_buffer, so
// nothing is copied for it.
static void ahci_pio_transfer(IDEDmaProvider *dma)
{
    AHCIDevice *ad = to_ad(dma);
    IDEState *s = ahci_ide(ad);
    uint32_t size = (uint32_t)(s->data_end - s->data_ptr);
    bool is_write = ad->cur_cmd.opts & CMD_HDR_WRITE;
    bool is_atapi = ad->cur_cmd.opts & CMD_HDR_ATAPI;
    // Every block asks for an interrupt except the first one of a write or packet command.
    bool pio_fis_i = ad->done_first_drq || (!is_atapi && !is_write);

    ahci_write_fis_pio(ad, (uint16_t)size, pio_fis_i);
    if (!(is_atapi && !ad->done_first_drq) && ad->cur_slot >= 0) {
        if (ahci_populate_sglist(ad, &s->sg, &ad->cur_cmd, size, s->io_buffer_offset) == 0) {
            if (is_write) {
                // The names are from the device's side: dma_buf_write fetches from guest memory
                // and dma_buf_read stores into it.
                dma_buf_write(s->data_ptr, size, nullptr, &s->sg, MEMTXATTRS_UNSPECIFIED);
            } else {
                dma_buf_read(s->data_ptr, size, nullptr, &s->sg, MEMTXATTRS_UNSPECIFIED);
            }
        }
        ide_dma_buf_commit(s, size);
    }
    s->data_ptr = s->data_end;
    ad->done_first_drq = true;
    if (pio_fis_i) {
        // Raised only now, with the data already moved, although the FIS that announced it went
        // out first.
        ahci_trigger_irq(ad->hba, ad, IRQ_PSS);
    }
}

// Builds the list for the next piece, starting where io_buffer_offset has got to in the PRDT, and
// returns its size in bytes or -1. The size falls short of limit when the PRDT ends early.
static int32_t ahci_dma_prepare_buf(IDEDmaProvider *dma, int32_t limit)
{
    AHCIDevice *ad = to_ad(dma);
    IDEState *s = ahci_ide(ad);
    if (ad->cur_slot < 0 ||
        ahci_populate_sglist(ad, &s->sg, &ad->cur_cmd, limit, s->io_buffer_offset) == -1) {
        return -1;
    }
    s->io_buffer_size = (int32_t)s->sg.size;
    return s->io_buffer_size;
}

// Copies the rest of the drive's buffer, from io_buffer_index up to io_buffer_size, to or from the
// guest. is_write means writing to guest memory, hence dma_buf_read in that branch. Returns 1 when
// the data moved and 0 otherwise.
static int ahci_dma_rw_buf(IDEDmaProvider *dma, bool is_write)
{
    AHCIDevice *ad = to_ad(dma);
    IDEState *s = ahci_ide(ad);
    int64_t l = (int64_t)s->io_buffer_size - s->io_buffer_index;
    // Turns away an empty rest, a negative index and a range that would run past the end of
    // io_buffer.
    if (l <= 0 || s->io_buffer_index < 0 ||
        s->io_buffer_index + l > IDE_IO_BUFFER_TOTAL_LEN || ad->cur_slot < 0) {
        return 0;
    }
    if (ahci_populate_sglist(ad, &s->sg, &ad->cur_cmd, l, s->io_buffer_offset)) {
        return 0;
    }
    uint8_t *p = s->io_buffer + s->io_buffer_index;
    if (is_write) {
        dma_buf_read(p, l, nullptr, &s->sg, MEMTXATTRS_UNSPECIFIED);
    } else {
        dma_buf_write(p, l, nullptr, &s->sg, MEMTXATTRS_UNSPECIFIED);
    }
    ide_dma_buf_commit(s, (uint32_t)l);
    s->io_buffer_index += (int32_t)l;
    return 1;
}

// Runs the queued commands that ncq_cb halted under the stop policy; their lists were kept for
// this. After loading a saved state, the lists are those rebuilt by ahci_state_post_load.
static void ahci_restart(IDEDmaProvider *dma)
{
    AHCIDevice *ad = to_ad(dma);
    for (int i = 0; i < AHCI_MAX_CMDS; i++) {
        NCQTransferState *ncq = &ad->ncq_tfs[i];
        if (ncq->halt) {
            execute_ncq_command(ncq);
        }
    }
}

static void ahci_restart_dma(IDEDmaProvider *dma)
{
    (void)dma;
}

// The end of an ordinary command. On success its PxCI bit is cleared. On an error the bit stays
// set, so the guest can tell which command failed, and no further command is started from here.
static void ahci_cmd_done(IDEDmaProvider *dma)
{
    AHCIDevice *ad = to_ad(dma);
    IDEState *s = ahci_ide(ad);
    trace_ahci_cmd_done(ad->hba, ad->port_no);
    if (ad->busy_slot != -1) {
        if (!(s->status & (BUSY_STAT | DRQ_STAT | ERR_STAT))) {
            ad->port_regs.cmd_issue &= ~(1u << ad->busy_slot);
        }
        ad->busy_slot = -1;
    }
    ahci_write_fis_d2h(ad, true);
    // The next command starts from a bottom half, after the call chain of the finished one has
    // unwound, and not nested inside it. One pending bottom half is enough, as check_cmd goes over
    // all slots.
    if (!(s->status & ERR_STAT) && ad->port_regs.cmd_issue && !ad->check_bh) {
        ad->check_bh = yavo_bh_new_full(ahci_check_cmd_bh, ad, "ahci_check_cmd_bh",
                                        (MemReentrancyGuard *)&DEVICE(ad->hba->container)
                                            ->mem_reentrancy_guard);
        yavo_bh_schedule(ad->check_bh);
    }
}

static const IDEDmaProviderOps ahci_dma_ops = {
    .start_dma = ahci_start_dma,
    .pio_transfer = ahci_pio_transfer,
    .prepare_buf = ahci_dma_prepare_buf,
    .commit_buf = ahci_commit_buf,
    .rw_buf = ahci_dma_rw_buf,
    .restart = ahci_restart,
    .restart_dma = ahci_restart_dma,
    .cmd_done = ahci_cmd_done,
};

// ---------------------------------------------------------------------------
// Resets and life cycle

static void ahci_reset_port(AHCIState *s, int port)
{
    // Cancels the port's I/O, resets its link and command registers, sets the signature and sends
    // the first FIS if the guest is receiving. irq_stat, irq_mask and cmd are left alone, as a
    // reset of a single port must not undo the guest's settings; ahci_reset_all resets those
    // itself.
    AHCIDevice *d = &s->dev[port];
    AHCIPortRegs *pr = &d->port_regs;
    IDEState *ide_state = ahci_ide(d);

    trace_ahci_reset_port(s, port);
    ide_bus_reset(&d->port);
    ide_state->ncq_queues = AHCI_MAX_CMDS;
    pr->scr_stat = 0;
    pr->scr_err = 0;
    pr->scr_act = 0;
    pr->tfdata = 0x7F;
    pr->sig = 0xFFFFFFFF;
    pr->cmd_issue = 0;
    d->busy_slot = -1;
    d->init_d2h_sent = false;
    // An empty port has no queued requests to cancel and no signature to report, so PxSIG remains
    // 0xFFFFFFFF.
    if (!ide_state->blk) {
        return;
    }
    for (int i = 0; i < AHCI_MAX_CMDS; i++) {
        NCQTransferState *ncq = &d->ncq_tfs[i];
        ncq->halt = false;
        if (!ncq->used) {
            continue;
        }
        if (ncq->aiocb) {
            blk_aio_cancel(ncq->aiocb);
            ncq->aiocb = nullptr;
        }
        // Tested again because ncq_cb, if the cancel ran it, has already destroyed the list and
        // cleared used; a second destroy would free the list twice.
        if (ncq->used) {
            yavo_sglist_destroy(&ncq->sglist);
            ncq->used = false;
        }
    }
    d->port_state = 0;
    if (ide_state->drive_kind == IDE_CD) {
        ahci_set_signature(d, SATA_SIGNATURE_CDROM);
        ide_state->status = SEEK_STAT | WRERR_STAT_AHCI | READY_STAT;
    } else {
        ahci_set_signature(d, SATA_SIGNATURE_DISK);
        ide_state->status = SEEK_STAT | WRERR_STAT_AHCI;
    }
    ide_state->error = 1;
    ahci_init_d2h(d);
}

static void ahci_reset_all(AHCIState *s)
{
    s->control_regs.irqstatus = 0;
    s->control_regs.ghc = HOST_CTL_AHCI_EN;
    for (int i = 0; i < s->ports; i++) {
        AHCIPortRegs *pr = &s->dev[i].port_regs;
        // Reset ahead of ahci_reset_port: cmd then has FIS reception switched off, so the port
        // holds back its first FIS until the guest turns reception on again.
        pr->irq_stat = 0;
        pr->irq_mask = 0;
        pr->scr_ctl = 0;
        pr->cmd = 0x6;  // spin-up, power-on
        ahci_reset_port(s, i);
    }
    // With each irq_stat at zero, this lowers the line.
    ahci_check_irq(s);
}

void ahci_reset(AHCIState *s)
{
    ahci_reset_all(s);
}

// Receives the interrupt output of the IDE buses. The guest is notified through irq_stat and
// ahci_check_irq instead, so a change here has no effect beyond a log entry.
static void ahci_irq_set(void *opaque, int n, int level)
{
    (void)opaque;
    yavo_log_mask(LOG_UNIMP, "ahci: IRQ#%d level:%d\n", n, level);
}

// The first half of the set-up, which only creates the register regions. ports has to be set
// before ahci_realize, which sizes everything else by it.
void ahci_init(AHCIState *s, DeviceState *owner)
{
    s->container = owner;
    memory_region_init_io(&s->mem, OBJECT(owner), &ahci_mem_ops, s, "ahci", AHCI_MEM_BAR_SIZE);
    memory_region_init_io(&s->idp, OBJECT(owner), &ahci_idp_ops, s, "ahci-idp", 32);
}

void ahci_realize(AHCIState *s, DeviceState *ydev, GuestAddressSpace *as)
{
    s->as = as;
    g_assert(s->ports > 0 && s->ports <= 32);
    s->dev = g_new0(AHCIDevice, s->ports);
    // The low bits hold the number of ports minus one: 6 ports give 0xC0141F05, and impl below
    // becomes 0x3F.
    s->control_regs.cap = 0xC0141F00u | (uint32_t)(s->ports - 1);
    // Shifted in 64 bits, since 32 ports would otherwise shift a 32-bit value by its full width.
    s->control_regs.impl = (uint32_t)((1ull << s->ports) - 1);
    s->control_regs.version = 0x00010000;
    yavo_irq *irqs = yavo_allocate_irqs(ahci_irq_set, s, s->ports);
    for (int i = 0; i < s->ports; i++) {
        AHCIDevice *ad = &s->dev[i];
        ide_bus_init(&ad->port, sizeof(ad->port), ydev, i, 1);
        ide_bus_init_output_irq(&ad->port, irqs[i]);
        ad->hba = s;
        ad->port_no = i;
        ad->port_state = 0;
        ad->busy_slot = -1;
        ad->cur_slot = -1;
        ad->dma.ops = &ahci_dma_ops;
        ide_bus_set_dma(&ad->port, &ad->dma);
        ide_bus_register_restart_cb(&ad->port);
    }
    // Frees only the array; the buses go on using the lines it pointed to.
    g_free(irqs);
}

// Takes down what ahci_realize built. A pending bottom half has to be deleted before dev is freed,
// as its opaque pointer is an AHCIDevice inside that array.
void ahci_uninit(AHCIState *s)
{
    for (int i = 0; i < s->ports; i++) {
        AHCIDevice *ad = &s->dev[i];
        for (int j = 0; j < 2; j++) {
            ide_exit(&ad->port.ifs[j]);
        }
        if (ad->check_bh) {
            yavo_bh_delete(ad->check_bh);
            ad->check_bh = nullptr;
        }
        object_unparent(OBJECT(&ad->port));
    }
    g_free(s->dev);
    s->dev = nullptr;
}

// hd needs one entry for each port; a null entry leaves that port without a drive.
void ahci_ide_create_devs(AHCIState *s, void **hd)
{
    for (int i = 0; i < s->ports; i++) {
        if (hd[i]) {
            ide_bus_create_drive(&s->dev[i].port, 0, hd[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// Saved state

static int ahci_state_post_load(void *opaque, int version_id)
{
    (void)version_id;
    // Checks the loaded values and rebuilds what is not saved: the engines start again so that the
    // guest addresses are tested, halted queued commands get their header and list back, and an
    // ordinary command under way gets its header back. Returning -1 rejects the state.
    AHCIState *s = (AHCIState *)opaque;
    for (int i = 0; i < s->ports; i++) {
        AHCIDevice *ad = &s->dev[i];
        AHCIPortRegs *pr = &ad->port_regs;
        if (!(pr->cmd & PORT_CMD_START) && (pr->cmd & PORT_CMD_LIST_ON)) {
            error_report("AHCI: DMA engine should be off, but status bit indicates it is still "
                         "running.");
            return -1;
        }
        if (!(pr->cmd & PORT_CMD_FIS_RX) && (pr->cmd & PORT_CMD_FIS_ON)) {
            error_report("AHCI: FIS RX engine should be off, but status bit indicates it is "
                         "still running.");
            return -1;
        }
        // With the answer bits cleared, ahci_cond_start_engines sees each requested engine as new,
        // so it tests the address and sets the mapped flag again.
        pr->cmd &= ~(PORT_CMD_LIST_ON | PORT_CMD_FIS_ON);
        ad->cmd_list_mapped = false;
        ad->fis_mapped = false;
        ahci_cond_start_engines(ad);
        if (((pr->cmd & PORT_CMD_START) && !(pr->cmd & PORT_CMD_LIST_ON)) ||
            ((pr->cmd & PORT_CMD_FIS_RX) && !(pr->cmd & PORT_CMD_FIS_ON))) {
            return -1;
        }
        if (ad->port_state > 1) {
            return -1;
        }
        for (int j = 0; j < AHCI_MAX_CMDS; j++) {
            NCQTransferState *ncq = &ad->ncq_tfs[j];
            ncq->drive = ad;
            ncq->aiocb = nullptr;
            // A request in flight cannot be carried over, so an entry in use has to be a halted
            // one, and a free entry must not be marked as halted.
            if (ncq->used != ncq->halt) {
                return -1;
            }
            if (!ncq->halt) {
                continue;
            }
            if (ncq->cmd != READ_FPDMA_QUEUED && ncq->cmd != WRITE_FPDMA_QUEUED) {
                return -1;
            }
            // process_ncq_command stores a count of 0 as 0x10000, so a saved count lies between 1
            // and 0x10000.
            if (ncq->slot != ncq->tag || ncq->tag >= AHCI_MAX_CMDS || ncq->sector_count == 0 ||
                ncq->sector_count > 0x10000 || !ad->cmd_list_mapped) {
                return -1;
            }
            if (!ahci_read_header(ad, ncq->slot, &ncq->hdr)) {
                return -1;
            }
            size_t size = (size_t)ncq->sector_count * 512;
            if (ahci_populate_sglist(ad, &ncq->sglist, &ncq->hdr, (int64_t)size, 0) < 0) {
                return -1;
            }
            // The list has to cover the command exactly, as execute_ncq_command does not compare
            // the sizes again.
            if (ncq->sglist.size != size) {
                yavo_sglist_destroy(&ncq->sglist);
                return -1;
            }
        }
        // With no ordinary command under way, slots still issued can start right away. Otherwise
        // the header is read again and its slot made current, so the interrupted command can go on
        // transferring.
        if (ad->busy_slot == -1) {
            check_cmd(s, i);
        } else {
            if (ad->busy_slot < 0 || ad->busy_slot > 31 || !ad->cmd_list_mapped) {
                return -1;
            }
            if (!ahci_read_header(ad, ad->busy_slot, &ad->cur_cmd)) {
                return -1;
            }
            ad->cur_slot = ad->busy_slot;
        }
    }
    return 0;
}

// size is given by hand and has to match the member; type picks the vmstate_info_ object by token
// pasting.
#define NCQ_FIELD(field, type, size) \
    vmstate_field(#field, offsetof(NCQTransferState, field), size, &vmstate_info_##type)

// drive, hdr, sglist and aiocb are left out, because ahci_state_post_load sets them again from the
// guest's memory and the owning port.
static const SavedStateField vmstate_ncq_tfs_fields[] = {
    NCQ_FIELD(sector_count, uint32, 4),
    NCQ_FIELD(lba, uint64, 8),
    NCQ_FIELD(tag, uint8, 1),
    NCQ_FIELD(cmd, uint8, 1),
    NCQ_FIELD(slot, uint8, 1),
    NCQ_FIELD(used, bool, 1),
    NCQ_FIELD(halt, bool, 1),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ncq_tfs = {
    .name = "ncq state",
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = vmstate_ncq_tfs_fields,
};

#define AD_FIELD(field, type, size) \
    vmstate_field(#field, offsetof(AHCIDevice, field), size, &vmstate_info_##type)

// The drive is saved as a record of its own next to its bus. cur_cmd, cur_slot and the mapped
// flags are missing on purpose of the load step: ahci_state_post_load derives them from the
// registers and busy_slot.
static const SavedStateField vmstate_ahci_device_fields[] = {
    {"port", offsetof(AHCIDevice, port), sizeof(IDEBusState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_ide_bus, 0, 0, nullptr},
    {"port.ifs[0]", offsetof(AHCIDevice, port.ifs[0]), sizeof(IDEState), 0, 0, 0, 0, nullptr,
     VMS_NESTED, &vmstate_ide_drive, 0, 0, nullptr},
    AD_FIELD(port_state, uint32, 4),
    AD_FIELD(finished, uint32, 4),
    AD_FIELD(port_regs.lst_addr, uint32, 4),
    AD_FIELD(port_regs.lst_addr_hi, uint32, 4),
    AD_FIELD(port_regs.fis_addr, uint32, 4),
    AD_FIELD(port_regs.fis_addr_hi, uint32, 4),
    AD_FIELD(port_regs.irq_stat, uint32, 4),
    AD_FIELD(port_regs.irq_mask, uint32, 4),
    AD_FIELD(port_regs.cmd, uint32, 4),
    AD_FIELD(port_regs.tfdata, uint32, 4),
    AD_FIELD(port_regs.sig, uint32, 4),
    AD_FIELD(port_regs.scr_stat, uint32, 4),
    AD_FIELD(port_regs.scr_ctl, uint32, 4),
    AD_FIELD(port_regs.scr_err, uint32, 4),
    AD_FIELD(port_regs.scr_act, uint32, 4),
    AD_FIELD(port_regs.cmd_issue, uint32, 4),
    AD_FIELD(done_first_drq, bool, 1),
    AD_FIELD(busy_slot, int32, 4),
    AD_FIELD(init_d2h_sent, bool, 1),
    {"ncq_tfs", offsetof(AHCIDevice, ncq_tfs), sizeof(NCQTransferState), 0, 0, AHCI_MAX_CMDS, 0,
     nullptr, VMS_NESTED | VMS_ARRAY, &vmstate_ncq_tfs, 1, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ahci_device = {
    .name = "ahci port",
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = vmstate_ahci_device_fields,
};

// dev is a pointer to an array, so VMS_DEREF follows it and the element count is taken from ports
// at run time. ports itself is only compared, so both sides need the same number of ports.
static const SavedStateField vmstate_ahci_fields[] = {
    {"dev", offsetof(AHCIState, dev), sizeof(AHCIDevice), 0, 0, 0, offsetof(AHCIState, ports),
     nullptr, VMS_NESTED | VMS_VARRAY_INT32 | VMS_DEREF, &vmstate_ahci_device, 0, 0, nullptr},
    vmstate_field("control_regs.cap", offsetof(AHCIState, control_regs.cap), 4,
                  &vmstate_info_uint32),
    vmstate_field("control_regs.ghc", offsetof(AHCIState, control_regs.ghc), 4,
                  &vmstate_info_uint32),
    vmstate_field("control_regs.irqstatus", offsetof(AHCIState, control_regs.irqstatus), 4,
                  &vmstate_info_uint32),
    vmstate_field("control_regs.impl", offsetof(AHCIState, control_regs.impl), 4,
                  &vmstate_info_uint32),
    vmstate_field("control_regs.version", offsetof(AHCIState, control_regs.version), 4,
                  &vmstate_info_uint32),
    vmstate_field("idp_index", offsetof(AHCIState, idp_index), 4, &vmstate_info_uint32),
    vmstate_field("ports", offsetof(AHCIState, ports), 4, &vmstate_info_int32_equal),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ahci = {
    .name = "ahci",
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = ahci_state_post_load,
    .fields = vmstate_ahci_fields,
};

// ---------------------------------------------------------------------------
// ich9-ahci

static void pci_ich9_ahci_update_irq(void *opaque, int irq_num, int level)
{
    (void)irq_num;
    // MSI is a message, so it is sent when the level is high and a low level has nothing to send.
    // Without MSI the level itself goes to the interrupt pin.
    AHCIPCIState *d = (AHCIPCIState *)opaque;
    PCIDevice *pci_dev = PCI_DEVICE(d);
    if (msi_enabled(pci_dev)) {
        if (level) {
            msi_notify(pci_dev, 0);
        }
    } else {
        pci_set_irq(pci_dev, level);
    }
}

static void pci_ich9_reset(DeviceState *dev)
{
    AHCIPCIState *d = ICH9_AHCI(dev);
    ahci_reset(&d->ahci);
}

static void pci_ich9_ahci_init(Object *obj)
{
    AHCIPCIState *d = ICH9_AHCI(obj);
    // The line has to exist before the first ahci_check_irq, which already runs at reset.
    d->ahci.irq = yavo_allocate_irq(pci_ich9_ahci_update_irq, d, 0);
    ahci_init(&d->ahci, DEVICE(obj));
}

static void pci_ich9_ahci_realize(PCIDevice *dev, Error **errp)
{
    AHCIPCIState *d = ICH9_AHCI(dev);
    Error *err = nullptr;

    // Must come before ahci_realize, which asserts a value from 1 to 32 and allocates that many
    // ports.
    d->ahci.ports = 6;
    ahci_realize(&d->ahci, DEVICE(dev), pci_get_address_space(dev));
    pci_config_set_prog_interface(dev->config, 0x01);
    dev->config[PCI_CACHE_LINE_SIZE] = 0x08;
    dev->config[PCI_LATENCY_TIMER] = 0x00;
    pci_config_set_interrupt_pin(dev->config, 1);
    dev->config[0x90] = 0x40;  // address map: AHCI mode
    pci_register_bar(dev, 4, PCI_BASE_ADDRESS_SPACE_IO, &d->ahci.idp);
    pci_register_bar(dev, 5, 0 /* memory, 32-bit */, &d->ahci.mem);

    int sata_cap_offset = pci_add_capability(dev, 0x12, 0xA8, 8, errp);
    if (sata_cap_offset < 0) {
        return;
    }
    uint8_t *sata_cap = dev->config + sata_cap_offset;
    pci_set_word(sata_cap + 2, 0x10);
    pci_set_long(sata_cap + 4, (0x10 << 4) | 4);
    // Puts the index register at 0x10 and the data register at 0x14 of the 32-byte I/O region.
    d->ahci.idp_offset = 0x10;

    int ret = msi_init(dev, 0x80, 1, true, false, &err);
    // -ENOTSUP means MSI is not available here, and the device goes on with the pin interrupt. Any
    // other failure is handed to the caller, which then owns err.
    if (ret < 0 && ret != -ENOTSUP) {
        error_propagate(errp, err);
        return;
    }
    // Drops the error left by -ENOTSUP; after success err is still null and there is nothing to
    // free.
    error_free(err);
}

static void pci_ich9_uninit(PCIDevice *dev)
{
    AHCIPCIState *d = ICH9_AHCI(dev);
    msi_uninit(dev);
    ahci_uninit(&d->ahci);
}

static const SavedStateField vmstate_ich9_ahci_fields[] = {
    {"parent_obj", offsetof(AHCIPCIState, parent_obj), sizeof(PCIDevice), 0, 0, 0, 0, nullptr,
     VMS_NESTED, &vmstate_pci_device, 0, 0, nullptr},
    {"ahci", offsetof(AHCIPCIState, ahci), sizeof(AHCIState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_ahci, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ich9_ahci = {
    .name = "ich9_ahci",
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = vmstate_ich9_ahci_fields,
};

static void ich_ahci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_ich9_ahci_realize;
    k->exit = pci_ich9_uninit;
    k->vendor_id = 0x8086;
    k->device_id = 0x2922;
    k->revision = 0x02;
    k->class_id = 0x0106;
    dc->vmsd = &vmstate_ich9_ahci;
    device_class_set_legacy_reset(dc, pci_ich9_reset);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static const InterfaceRef ich_ahci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE},
                                                   {nullptr}};

// instance_init creates the line and the register regions for each object, while the ports and
// their buses wait for realize.
static const TypeDescriptor ich_ahci_info = {
    .name = TYPE_ICH9_AHCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(AHCIPCIState),
    .instance_init = pci_ich9_ahci_init,
    .class_init = ich_ahci_class_init,
    .interfaces = ich_ahci_interfaces,
};

static void ahci_register_types(void)
{
    type_register_static(&ich_ahci_info);
}

type_init(ahci_register_types)
