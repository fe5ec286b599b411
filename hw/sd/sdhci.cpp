// The SD host controller (SD Host Controller Standard register set,
// versions 2.00 and 3.00) with one SD bus, and its PCI function
// "sdhci-pci": commands, PIO through the buffer data port, SDMA with its
// boundary stops, ADMA1 and ADMA2 descriptor chains (at most 5
// descriptors a turn, then a virtual-time pause, so a looping chain never
// holds a vCPU), card insertion and the interrupt line.

#include <glib.h>
#include <string.h>

#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/pci_regs.h"
#include "hw/sd/sd.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Models the controller as one register block that is embedded in either a PCI device or a
// system-bus device. Guest accesses reach sdhci_read and sdhci_write, directly or through wrappers
// that translate a variant's layout; writing the top byte of the command register can send a
// command and start its data transfer in the same call. Data passes between card and guest through
// fifo_buffer, where PIO, SDMA and ADMA share data_count as their position. A transfer that pauses
// goes on from transfer_timer, and sdhci_read and sdhci_write first run such a pending
// continuation. Events latch status bits, then sdhci_update_irq recomputes the line.
struct SDHCIState {
    DeviceState *dev;      // the device the controller is part of
    PCIDevice *pci;        // set for "sdhci-pci"
    yavo_irq irq;          // the output line of the system-bus variants
    uint32_t quirks;
    uint8_t variant;       // SDHCI_STD, SDHCI_S3C, SDHCI_USDHC, SDHCI_ESDHC
    BusState *sdbus;
    MemoryRegion iomem;
    // Where DMA reads and writes go: the PCI function's own space, the space built on the "dma"
    // link, or system memory. Set in realize.
    GuestAddressSpace *dma_as;
    YAVOTimer insert_timer;
    YAVOTimer transfer_timer;
    // Registers: cleared by a reset from here ...
    uint32_t sdmasysad;
    // Bits 0 to 11 hold the block size, bits 12 to 14 the SDMA boundary code.
    uint16_t blksize;
    uint16_t blkcnt;
    uint32_t argument;
    uint16_t trnmod;
    uint16_t cmdreg;
    uint32_t rspreg[4];
    // The DAT and CMD line levels, bits 20 to 24, are not taken from here on a read;
    // sdhci_read_word asks the bus for them.
    uint32_t prnsts;
    uint8_t hostctl1, pwrcon, blkgap, wakcon;
    uint16_t clkcon;
    uint8_t timeoutcon;
    uint8_t admaerr;
    // An event latches in the status word only if its status-enable bit is set, and a latched bit
    // raises the line through its signal-enable bit. INT_ERR is the summary of errintsts and has
    // no enable check of its own.
    uint16_t norintsts, errintsts, norintstsen, errintstsen, norintsigen, errintsigen;
    uint16_t acmd12errsts, hostctl2;
    // Address of the next descriptor. It moves on as descriptors are consumed, so a paused chain
    // resumes from it.
    uint64_t admasysaddr;
    uint16_t vendor_spec;
    // ... to here.
    uint64_t capareg;
    uint64_t maxcurr;
    uint16_t version;
    // Holds one block, buf_maxsz bytes long. Allocated in realize and freed in unrealize.
    uint8_t *fifo_buffer;
    uint32_t buf_maxsz;
    // Bytes of the current block already moved between fifo_buffer and the guest; 0 at a block's
    // start. A DMA run can leave it in mid-block.
    uint16_t data_count;
    // Stop at block gap: 0 for none, 1 for a read, 2 for a write.
    uint8_t stopped_state;
    // A DMA transfer waits for the card's block write in flight; the card's
    // "write done" arms transfer_timer, which goes on with it.
    bool dma_waiting;
    // The SDMA run that waits began off a boundary: it goes on past them.
    bool sdma_past_boundaries;
    // An insertion still to be reported once the guest enables its status bit.
    bool pending_insert_state;
    bool pending_insert_quirk;
    uint8_t sd_spec_version;
    // Nonzero lets the guest write hostctl2 and so switch the bus voltage.
    uint8_t uhs_mode;
    bool wp_inverted;
};

struct SDHCIPCIState {
    PCIDevice parent_obj;
    SDHCIState s;
};

// The instance_init of each type picks io_ops, and realize then builds the register region with
// it, so the choice must be made before realize.
struct SDHCISysbusState {
    SysBusDevice parent_obj;
    SDHCIState s;
    // Optional link; when it is null, DMA goes to system memory.
    MemoryRegion *dma_mr;
    // Initialised only when dma_mr is set, and destroyed under the same condition.
    GuestAddressSpace dma_space;
    const MemoryRegionAccessOps *io_ops;
};

static SDHCIPCIState *SDHCI_PCI(void *obj)
{
    return OBJECT_CHECK(SDHCIPCIState, obj, TYPE_SDHCI_PCI);
}

static SDHCISysbusState *SDHCI_SYSBUS(void *obj)
{
    return OBJECT_CHECK(SDHCISysbusState, obj, TYPE_SYSBUS_SDHCI);
}

// The controller inside a device of either kind.
static SDHCIState *sdhci_of(DeviceState *dev)
{
    // The bus hooks and the reset get only a DeviceState, so the container is told apart by its
    // type. Whatever is not the PCI function is taken as a system-bus device.
    if (object_dynamic_cast(OBJECT(dev), TYPE_SDHCI_PCI)) {
        return &SDHCI_PCI(dev)->s;
    }
    return &SDHCI_SYSBUS(dev)->s;
}

// Keeps a command with a busy response from latching transfer complete on its own. Set for the
// uSDHC and eSDHC variants.
#define SDHCI_QUIRK_NO_BUSY_IRQ (1u << 14)

// Only sdhci_reset tests the variant, for SDHCI_ESDHC. The other differences come from io_ops and
// quirks.
enum { SDHCI_STD, SDHCI_S3C, SDHCI_USDHC, SDHCI_ESDHC };

// Register bits.
enum {
    // TRNMOD_ bits belong to trnmod, PRN_ bits to prnsts, INT_ bits to the norint registers, ERR_
    // bits to the errint registers and CAP_ bits to capareg.
    TRNMOD_DMA = 0x01,
    TRNMOD_BLKCNT = 0x02,
    TRNMOD_ACMD12 = 0x04,
    TRNMOD_READ = 0x10,
    TRNMOD_MULTI = 0x20,
    PRN_CMD_INHIBIT = 1u << 0,
    PRN_DATA_INHIBIT = 1u << 1,
    PRN_DAT_LINE = 1u << 2,
    PRN_WRITE_ACTIVE = 1u << 8,
    PRN_READ_ACTIVE = 1u << 9,
    PRN_SPACE_AVAIL = 1u << 10,
    PRN_DATA_AVAIL = 1u << 11,
    PRN_CARD_PRESENT = 1u << 16,
    // Set means that the card may be written; see sdhci_set_readonly.
    PRN_WP = 1u << 19,
    INT_CMD_CMPLT = 1u << 0,
    INT_TRNS_CMPLT = 1u << 1,
    INT_BLKGAP = 1u << 2,
    INT_DMA = 1u << 3,
    INT_WBUF_RDY = 1u << 4,
    INT_RBUF_RDY = 1u << 5,
    INT_CARD_INS = 1u << 6,
    INT_CARD_REM = 1u << 7,
    INT_CARD_INT = 1u << 8,
    INT_ERR = 1u << 15,
    ERR_CMD_TIMEOUT = 1u << 0,
    ERR_ACMD12 = 1u << 8,
    ERR_ADMA = 1u << 9,
    CAP_ADMA2 = 1u << 19,
    CAP_ADMA1 = 1u << 20,
    CAP_SDMA = 1u << 22,
    CAP_64BIT = 1u << 28,
};

// 0 is SDMA, 1 ADMA1, 2 ADMA2 with 32-bit addresses, 3 ADMA2 with 64-bit addresses. For example,
// hostctl1 0x10 gives 2.
#define SDHC_DMA_TYPE(s) (((s)->hostctl1 >> 3) & 3)
#define BLKSIZE(s) ((s)->blksize & 0xFFF)

// Works out the level from the registers alone, so it can be called after any change and as often
// as wanted. The returned level tells sdhci_do_adma whether to pause after an interrupt
// descriptor.
static bool sdhci_update_irq(SDHCIState *s)
{
    // Card insertion and removal can also raise the line through the wakeup bits: with
    // INT_CARD_INS latched and wakcon 0x2, the line goes up even if norintsigen is 0.
    bool level = (s->norintsts & s->norintsigen) || (s->errintsts & s->errintsigen) ||
                 ((s->norintsts & INT_CARD_INS) && (s->wakcon & 0x2)) ||
                 ((s->norintsts & INT_CARD_REM) && (s->wakcon & 0x4));
    if (s->pci) {
        pci_set_irq(s->pci, level);
    } else {
        yavo_set_irq(s->irq, level);
    }
    return level;
}

// Brings INT_ERR back in step with errintsts after the guest has cleared, masked or forced error
// bits.
static void sdhci_set_err(SDHCIState *s)
{
    if (s->errintsts) {
        s->norintsts |= INT_ERR;
    } else {
        s->norintsts &= (uint16_t)~INT_ERR;
    }
}

// Common end of PIO, SDMA and ADMA transfers, also reached when a write stops at a block gap. It
// releases the data line and the buffer bits before it latches transfer complete, so the guest
// finds the controller idle when the interrupt arrives.
static void sdhci_end_transfer(SDHCIState *s)
{
    // With auto CMD12 the controller sends the stop command itself. Its response goes to
    // rspreg[3], which leaves the data command's own response in rspreg[0] intact.
    if ((s->trnmod & TRNMOD_ACMD12) != 0) {
        SDCommand req = {12, 0, 0};
        uint8_t resp[16] = {};
        sdbus_do_command(s->sdbus, &req, resp, sizeof(resp));
        s->rspreg[3] = (uint32_t)resp[0] << 24 | resp[1] << 16 | resp[2] << 8 | resp[3];
    }
    s->prnsts &= ~(PRN_DAT_LINE | PRN_DATA_INHIBIT | PRN_WRITE_ACTIVE | PRN_READ_ACTIVE |
                   PRN_SPACE_AVAIL | PRN_DATA_AVAIL);
    if (s->norintstsen & INT_TRNS_CMPLT) {
        s->norintsts |= INT_TRNS_CMPLT;
    }
    sdhci_update_irq(s);
}

// PIO.
static void sdhci_read_block_from_card(SDHCIState *s)
{
    uint32_t bs = BLKSIZE(s);
    // A counted multi-block read with no blocks left fetches nothing.
    if ((s->trnmod & TRNMOD_MULTI) && (s->trnmod & TRNMOD_BLKCNT) && s->blkcnt == 0) {
        return;
    }
    // A tuning read delivers no data: the execute bit is cleared, the sampling clock bit is set,
    // and the data line is released at once.
    if (s->hostctl2 & (1u << 6)) {
        s->hostctl2 &= (uint16_t)~(1u << 6);
        s->hostctl2 |= 1u << 7;
        s->prnsts &= ~(PRN_READ_ACTIVE | PRN_DAT_LINE | PRN_DATA_INHIBIT);
        return;
    }
    sdbus_read_data(s->sdbus, s->fifo_buffer, bs);
    s->prnsts |= PRN_DATA_AVAIL;
    if (s->norintstsen & INT_RBUF_RDY) {
        s->norintsts |= INT_RBUF_RDY;
    }
    // The last block is now in the buffer, so the data line is released although the guest has
    // still to drain it. The test is for 1, not 0, because a read lowers blkcnt only when the
    // block has been drained, in sdhci_read_dataport.
    if (!(s->trnmod & TRNMOD_MULTI) || ((s->trnmod & TRNMOD_BLKCNT) && s->blkcnt == 1)) {
        s->prnsts &= ~PRN_DAT_LINE;
    }
    // After a stop request this block is the last one before the gap. The cleared PRN_DAT_LINE
    // tells sdhci_read_dataport to end the transfer once it is drained.
    if (s->stopped_state == 1) {
        s->prnsts &= ~PRN_DAT_LINE;
        if (s->norintstsen & INT_BLKGAP) {
            s->norintsts |= INT_BLKGAP;
        }
    }
    sdhci_update_irq(s);
}

// Does one of two things. With PRN_SPACE_AVAIL set the buffer is waiting for the guest, and the
// call only announces that. With it clear the buffer is full, so the block goes to the card and
// the buffer is opened again.
static void sdhci_write_block_to_card(SDHCIState *s)
{
    if (s->prnsts & PRN_SPACE_AVAIL) {
        if (s->norintstsen & INT_WBUF_RDY) {
            s->norintsts |= INT_WBUF_RDY;
        }
        sdhci_update_irq(s);
        return;
    }
    // Writes count a block before it is sent, so further down blkcnt 0 means that the block just
    // sent was the last.
    if (s->trnmod & TRNMOD_BLKCNT) {
        if (s->blkcnt == 0) {
            return;
        }
        s->blkcnt--;
    }
    sdbus_write_data(s->sdbus, s->fifo_buffer, BLKSIZE(s));
    s->prnsts |= PRN_SPACE_AVAIL;
    if (!(s->trnmod & TRNMOD_MULTI) || ((s->trnmod & TRNMOD_BLKCNT) && s->blkcnt == 0)) {
        sdhci_end_transfer(s);
    } else if (s->norintstsen & INT_WBUF_RDY) {
        s->norintsts |= INT_WBUF_RDY;
    }
    // A stop requested during a multi-block write takes effect here, after a whole block has gone
    // out. blkcnt keeps the number of blocks still to send.
    if (s->stopped_state == 2 && (s->trnmod & TRNMOD_MULTI) && s->blkcnt > 0) {
        s->prnsts &= ~PRN_WRITE_ACTIVE;
        if (s->norintstsen & INT_BLKGAP) {
            s->norintsts |= INT_BLKGAP;
        }
        sdhci_end_transfer(s);
    }
    sdhci_update_irq(s);
}

// Takes up to four bytes from the buffer, the first one into the lowest byte of the result. The
// guest must step through the port's byte lanes in order: after a 2-byte read at offset 0x20
// data_count is 2, so the next read has to start at 0x22. A refused read returns 0 and moves
// nothing.
static uint32_t sdhci_read_dataport(SDHCIState *s, unsigned size, hwaddr offset)
{
    if ((offset & 3) != (s->data_count & 3)) {
        yavo_log_mask(LOG_GUEST_ERROR,
                      "SDHCI: Non-sequential access to Buffer Data Port register is prohibited\n");
        return 0;
    }
    if (!(s->prnsts & PRN_DATA_AVAIL)) {
        yavo_log_mask(LOG_GUEST_ERROR, "sdhci_error read from empty buffer\n");
        return 0;
    }
    uint32_t value = 0;
    uint32_t bs = BLKSIZE(s);
    for (unsigned i = 0; i < size; i++) {
        // Keeps the index inside fifo_buffer whatever the block size says.
        if (s->data_count >= s->buf_maxsz) {
            break;
        }
        value |= (uint32_t)s->fifo_buffer[s->data_count] << (i * 8);
        s->data_count++;
        // With 512-byte blocks the 128th 4-byte read takes data_count from 508 to 512, and the
        // next block is fetched within the same access. If the block size is 6, the second 4-byte
        // read gets two bytes and the upper two stay 0, since one access never spans two blocks.
        if (s->data_count >= bs) {
            s->prnsts &= ~PRN_DATA_AVAIL;
            s->data_count = 0;
            if (s->trnmod & TRNMOD_BLKCNT) {
                s->blkcnt--;
            }
            // The transfer ends after a single block, after the last counted block, or at a block
            // gap, which sdhci_read_block_from_card has marked by clearing PRN_DAT_LINE.
            if (!(s->trnmod & TRNMOD_MULTI) || ((s->trnmod & TRNMOD_BLKCNT) && s->blkcnt == 0) ||
                (s->stopped_state == 1 && !(s->prnsts & PRN_DAT_LINE))) {
                sdhci_end_transfer(s);
            } else {
                sdhci_read_block_from_card(s);
            }
            break;
        }
    }
    return value;
}

// The mirror of sdhci_read_dataport, with the same lane rule: the lowest byte is stored first, and
// bytes past the end of a block are dropped.
static void sdhci_write_dataport(SDHCIState *s, uint32_t value, unsigned size, hwaddr offset)
{
    if ((offset & 3) != (s->data_count & 3)) {
        yavo_log_mask(LOG_GUEST_ERROR,
                      "SDHCI: Non-sequential access to Buffer Data Port register is prohibited\n");
        return;
    }
    if (!(s->prnsts & PRN_SPACE_AVAIL)) {
        yavo_log_mask(LOG_GUEST_ERROR, "sdhci_error Can't write to data buffer: buffer full\n");
        return;
    }
    uint32_t bs = BLKSIZE(s);
    for (unsigned i = 0; i < size; i++) {
        if (s->data_count >= s->buf_maxsz) {
            break;
        }
        s->fifo_buffer[s->data_count++] = (uint8_t)(value >> (8 * i));
        if (s->data_count >= bs) {
            s->data_count = 0;
            // Cleared before the call below, because sdhci_write_block_to_card takes a set bit to
            // mean that the buffer is still empty.
            s->prnsts &= ~PRN_SPACE_AVAIL;
            if (s->prnsts & PRN_WRITE_ACTIVE) {
                sdhci_write_block_to_card(s);
            }
            break;
        }
    }
}

// A DMA write waits, without holding anything up, while the card still
// writes the last block to its medium (true).
static bool sdhci_dma_wait_for_card(SDHCIState *s)
{
    if (!sdbus_write_busy(s->sdbus)) {
        return false;
    }
    // The caller returns at once with its place kept in the address, blkcnt and data_count.
    // sdhci_data_transfer later starts again from those.
    s->dma_waiting = true;
    return true;
}

// SDMA.
static void sdhci_sdma_transfer(SDHCIState *s)
{
    uint32_t bs = BLKSIZE(s);
    bool read = s->trnmod & TRNMOD_READ;
    if (!read && sdhci_dma_wait_for_card(s)) {
        return;
    }
    // A single block is moved whole, with no boundary stop in the middle.
    if (s->blkcnt == 1 || !(s->trnmod & TRNMOD_MULTI)) {
        if (read) {
            sdbus_read_data(s->sdbus, s->fifo_buffer, bs);
            address_space_write(s->dma_as, s->sdmasysad, MEMTXATTRS_UNSPECIFIED, s->fifo_buffer, bs);
        } else {
            address_space_read(s->dma_as, s->sdmasysad, MEMTXATTRS_UNSPECIFIED, s->fifo_buffer, bs);
            sdbus_write_data(s->sdbus, s->fifo_buffer, bs);
        }
        s->blkcnt--;
        if (s->norintstsen & INT_DMA) {
            s->norintsts |= INT_DMA;
        }
        sdhci_end_transfer(s);
        return;
    }
    if (!(s->trnmod & TRNMOD_BLKCNT) || !s->blkcnt) {
        yavo_log_mask(LOG_UNIMP, "infinite transfer is not supported\n");
        return;
    }
    // The boundary code gives 4 KiB for 0, doubling with each step up to 512 KiB for 7.
    uint32_t boundary_chk = 1u << (((s->blksize >> 12) & 7) + 12);
    // Bytes left to the next boundary: from address 0x1200 with a 4 KiB boundary this is 0x1000 -
    // 0x200 = 0xE00.
    uint32_t boundary_count = boundary_chk - (s->sdmasysad % boundary_chk);
    // Only a run that begins on a boundary stops at the next one. A run from 0x1200 goes straight
    // through, yet after seven 512-byte blocks it stands at 0x2000; if it waits for the card
    // there, the flag keeps the resumed run from being taken for an aligned one.
    bool page_aligned = !s->sdma_past_boundaries && (s->sdmasysad % boundary_chk) == 0;
    s->sdma_past_boundaries = false;
    s->prnsts |= PRN_DATA_INHIBIT | PRN_DAT_LINE | (read ? PRN_READ_ACTIVE : PRN_WRITE_ACTIVE);
    while (s->blkcnt) {
        uint32_t begin;
        // A nonzero data_count means that the buffer still holds the rest of a block, which must
        // go out before the card is read again.
        if (read && s->data_count == 0) {
            sdbus_read_data(s->sdbus, s->fifo_buffer, bs);
        }
        begin = s->data_count;
        // The boundary falls inside this block, so only the part before it moves. With 1000-byte
        // blocks and a 4096-byte boundary, four blocks leave boundary_count at 96: 96 bytes of the
        // fifth move, data_count stays at 96, and blkcnt is not lowered because the block is
        // unfinished.
        if (page_aligned && boundary_count + begin < bs) {
            s->data_count = (uint16_t)(boundary_count + begin);
            boundary_count = 0;
        } else {
            s->data_count = (uint16_t)bs;
            // In a run that passes boundaries this unsigned count can wrap. That does no harm, as
            // both tests of it look at page_aligned first.
            boundary_count -= bs - begin;
            if (s->trnmod & TRNMOD_BLKCNT) {
                s->blkcnt--;
            }
        }
        if (read) {
            address_space_write(s->dma_as, s->sdmasysad, MEMTXATTRS_UNSPECIFIED,
                                &s->fifo_buffer[begin], s->data_count - begin);
        } else {
            address_space_read(s->dma_as, s->sdmasysad, MEMTXATTRS_UNSPECIFIED,
                               &s->fifo_buffer[begin], s->data_count - begin);
        }
        s->sdmasysad += s->data_count - begin;
        if (s->data_count == bs) {
            if (!read) {
                sdbus_write_data(s->sdbus, s->fifo_buffer, bs);
            }
            s->data_count = 0;
        }
        // Stops with sdmasysad exactly on the boundary; the code below then latches INT_DMA.
        if (page_aligned && boundary_count == 0) {
            break;
        }
        // A run that stops at no boundary goes on, block by block, each
        // time the card has written the last one. (One that stops at a
        // boundary is at most 512 KiB.)
        if (!read && !page_aligned && s->blkcnt && sdhci_dma_wait_for_card(s)) {
            s->sdma_past_boundaries = true;
            return;
        }
    }
    // Latched at a boundary stop and at the end of the transfer alike. blkcnt tells the two apart.
    if (s->norintstsen & INT_DMA) {
        s->norintsts |= INT_DMA;
    }
    if (s->blkcnt == 0) {
        sdhci_end_transfer(s);
    } else {
        sdhci_update_irq(s);
    }
}

// ADMA.
struct AdmaDescr {
    // The low bits are already masked off: 2 bits for 32-bit ADMA2, 12 bits for ADMA1. A 64-bit
    // address is taken as it is.
    uint64_t addr;
    uint32_t length;
    // Bit 0 marks the descriptor valid, bit 1 ends the chain, bit 2 asks for an interrupt. Bits 4
    // and 5 are the action: 2 transfers data, 3 links to another descriptor.
    uint8_t attr;
    // Size of the descriptor in guest memory, added to admasysaddr to step to the next one.
    uint8_t incr;
};

// Reads the descriptor at admasysaddr in the layout of the selected DMA type. It returns false if
// the read fails or the type has no descriptors. The valid bit is left to the caller, and
// admasysaddr is not moved.
static bool sdhci_get_adma_dscr(SDHCIState *s, AdmaDescr *d)
{
    uint8_t raw[12] = {};
    switch (SDHC_DMA_TYPE(s)) {
    case 2:
        if (address_space_read(s->dma_as, s->admasysaddr, MEMTXATTRS_UNSPECIFIED, raw, 8)) {
            return false;
        }
        d->attr = raw[0] & 0x7F;
        d->length = raw[2] | raw[3] << 8;
        d->addr = ((uint32_t)raw[4] | raw[5] << 8 | raw[6] << 16 | (uint32_t)raw[7] << 24) & ~3u;
        d->incr = 8;
        break;
    case 3: {
        if (address_space_read(s->dma_as, s->admasysaddr, MEMTXATTRS_UNSPECIFIED, raw, 12)) {
            return false;
        }
        d->attr = raw[0] & 0x3F;
        d->length = raw[2] | raw[3] << 8;
        uint64_t a = 0;
        memcpy(&a, &raw[4], 8);
        d->addr = a;
        d->incr = 12;
        break;
    }
    case 1: {
        if (address_space_read(s->dma_as, s->admasysaddr, MEMTXATTRS_UNSPECIFIED, raw, 4)) {
            return false;
        }
        uint32_t v = (uint32_t)raw[0] | raw[1] << 8 | raw[2] << 16 | (uint32_t)raw[3] << 24;
        d->addr = v & 0xFFFFF000u;
        d->attr = v & 0x7F;
        d->incr = 4;
        // ADMA1 packs either an address or a length into the same bits. Action 1 carries a length:
        // 0x00200011 has attr 0x11 and length 0x200. For every other action the length is one 4
        // KiB page.
        d->length = ((d->attr >> 4) & 3) == 1 ? (v >> 12) & 0xFFFF : 4096;
        break;
    }
    default:
        return false;
    }
    // ADMA2 has 16 bits for the length and uses 0 for 65536.
    if (d->length == 0 && SDHC_DMA_TYPE(s) != 1) {
        d->length = 65536;
    }
    return true;
}

// Works through the descriptor chain for one turn. All that must survive between turns is in
// admasysaddr, blkcnt, data_count and the buffer, so a later turn needs no other context.
static void sdhci_do_adma(SDHCIState *s)
{
    uint32_t bs = BLKSIZE(s);
    bool read = s->trnmod & TRNMOD_READ;
    // Nothing is left to move, so the transfer completes without a descriptor being read.
    if ((s->trnmod & TRNMOD_BLKCNT) && s->blkcnt == 0) {
        sdhci_end_transfer(s);
        return;
    }
    for (int i = 0; i < 5; i++) {
        AdmaDescr d = {};
        if (!read && sdhci_dma_wait_for_card(s)) {
            return;
        }
        // Clears the length mismatch bit; bits 0 and 1 hold the ADMA error state.
        s->admaerr &= (uint8_t)~0x4;
        // The chain halts here with no timer armed. admasysaddr still points at the descriptor
        // that could not be used, so the guest can find it.
        if (!sdhci_get_adma_dscr(s, &d) || !(d.attr & 1)) {
            s->admaerr = (uint8_t)((s->admaerr & ~3) | 1);
            if (s->errintstsen & ERR_ADMA) {
                s->errintsts |= ERR_ADMA;
                s->norintsts |= INT_ERR;
            }
            sdhci_update_irq(s);
            return;
        }
        uint32_t length = d.length;
        switch ((d.attr >> 4) & 3) {
        case 2: {
            s->prnsts |= PRN_DATA_INHIBIT | PRN_DAT_LINE | (read ? PRN_READ_ACTIVE : PRN_WRITE_ACTIVE);
            MemAccessAttrs attrs = {MEMATTR_MEMORY};
            MemAccessResult res = MEMTX_OK;
            while (length) {
                if (read && s->data_count == 0) {
                    sdbus_read_data(s->sdbus, s->fifo_buffer, bs);
                }
                uint32_t begin = s->data_count;
                // The descriptor ends before the block does. The part moved stays in the buffer
                // and the next transfer descriptor completes it: with 512-byte blocks, lengths 200
                // and 312 leave data_count at 200 and then fill the block, which is counted once.
                if (length + begin < bs) {
                    s->data_count = (uint16_t)(length + begin);
                    length = 0;
                } else {
                    s->data_count = (uint16_t)bs;
                    length -= bs - begin;
                }
                if (read) {
                    res = address_space_write(s->dma_as, d.addr, attrs, &s->fifo_buffer[begin],
                                              s->data_count - begin);
                } else {
                    res = address_space_read(s->dma_as, d.addr, attrs, &s->fifo_buffer[begin],
                                             s->data_count - begin);
                }
                if (res != MEMTX_OK) {
                    break;
                }
                d.addr += s->data_count - begin;
                if (s->data_count == bs) {
                    if (!read) {
                        sdbus_write_data(s->sdbus, s->fifo_buffer, bs);
                    }
                    s->data_count = 0;
                    if (s->trnmod & TRNMOD_BLKCNT) {
                        s->blkcnt--;
                        // Leaves the loop with length still nonzero if the descriptor covered more
                        // than the counted blocks; the check after the switch reports that as a
                        // mismatch.
                        if (s->blkcnt == 0) {
                            break;
                        }
                    }
                }
            }
            if (res != MEMTX_OK) {
                s->data_count = 0;
                if (s->errintstsen & ERR_ADMA) {
                    s->errintsts |= ERR_ADMA;
                    s->norintsts |= INT_ERR;
                }
                sdhci_update_irq(s);
            } else {
                // Stepped only after all of the descriptor's accesses succeeded.
                s->admasysaddr += d.incr;
            }
            break;
        }
        // A link replaces the descriptor address and moves no data.
        case 3:
            s->admasysaddr = d.addr;
            break;
        default:
            s->admasysaddr += d.incr;
            break;
        }
        if (d.attr & 4) {
            if (s->norintstsen & INT_DMA) {
                s->norintsts |= INT_DMA;
            }
            // Leaves the loop, not the function, so the timer below is armed. The guest gets a
            // chance to take the interrupt before the next descriptors run. The last descriptor
            // does not pause, since the transfer ends right below.
            if (sdhci_update_irq(s) && !(d.attr & 2)) {
                break;
            }
        }
        if (((s->trnmod & TRNMOD_BLKCNT) && s->blkcnt == 0) || (d.attr & 2)) {
            // What is left of a transfer descriptor, all of any other.
            bool mismatch = length != 0 ||
                            ((d.attr & 2) && (s->trnmod & TRNMOD_BLKCNT) && s->blkcnt > 0);
            if (mismatch) {
                // Sets the mismatch bit, 4, together with error state 3. The transfer still ends
                // normally after this, with transfer complete latched as well.
                s->admaerr |= 0x7;
                if (s->errintstsen & ERR_ADMA) {
                    s->errintsts |= ERR_ADMA;
                    s->norintsts |= INT_ERR;
                }
                sdhci_update_irq(s);
            }
            sdhci_end_transfer(s);
            return;
        }
    }
    // If the guest touches a register before this time has passed, sdhci_flush_transfer runs the
    // next turn at once.
    timer_mod_ns(&s->transfer_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 100);
}

// Starts a transfer for sdhci_send_command and continues one for the timer and
// sdhci_flush_transfer, hence the untyped argument. The mode is chosen anew from trnmod and
// hostctl1 on each call. A descriptor type that capareg does not offer is logged and moves
// nothing.
static void sdhci_data_transfer(void *opaque)
{
    SDHCIState *s = (SDHCIState *)opaque;
    if (s->trnmod & TRNMOD_DMA) {
        switch (SDHC_DMA_TYPE(s)) {
        case 0:
            sdhci_sdma_transfer(s);
            break;
        case 1:
            if (!(s->capareg & CAP_ADMA1)) {
                yavo_log_mask(LOG_GUEST_ERROR, "sdhci_error ADMA1 not supported\n");
                break;
            }
            sdhci_do_adma(s);
            break;
        case 2:
            if (!(s->capareg & CAP_ADMA2)) {
                yavo_log_mask(LOG_GUEST_ERROR, "sdhci_error ADMA2 not supported\n");
                break;
            }
            sdhci_do_adma(s);
            break;
        case 3:
            if (!(s->capareg & CAP_ADMA2) || !(s->capareg & CAP_64BIT)) {
                yavo_log_mask(LOG_GUEST_ERROR, "sdhci_error 64 bit ADMA not supported\n");
                break;
            }
            sdhci_do_adma(s);
            break;
        }
        return;
    }
    if ((s->trnmod & TRNMOD_READ) && sdbus_data_ready(s->sdbus)) {
        s->prnsts |= PRN_READ_ACTIVE | PRN_DATA_INHIBIT | PRN_DAT_LINE;
        sdhci_read_block_from_card(s);
    } else {
        // With PRN_SPACE_AVAIL set beforehand, the call only announces room for the first block;
        // sending starts when the guest has filled the buffer.
        s->prnsts |= PRN_DAT_LINE | PRN_WRITE_ACTIVE | PRN_SPACE_AVAIL | PRN_DATA_INHIBIT;
        sdhci_write_block_to_card(s);
    }
}

// Sends the command in cmdreg and argument, files the response, raises the interrupt and only then
// starts the data phase. Error status from the previous command is dropped first.
static void sdhci_send_command(SDHCIState *s)
{
    SDCommand req;
    uint8_t response[16];
    bool timeout = false;
    s->errintsts = 0;
    s->acmd12errsts = 0;
    // The upper byte of cmdreg is the command index. For example, 0x113A is command 17 with
    // response type 2 and, by bit 5, a data phase.
    req.cmd = (uint8_t)(s->cmdreg >> 8);
    req.arg = s->argument;
    req.crc = 0;
    size_t rlen = sdbus_do_command(s->sdbus, &req, response, sizeof(response));
    // Response type 0 expects no answer, so a missing one counts as a timeout only inside this
    // branch.
    if (s->cmdreg & 3) {
        if (rlen == 4) {
            s->rspreg[0] = (uint32_t)response[0] << 24 | response[1] << 16 | response[2] << 8 | response[3];
            s->rspreg[1] = s->rspreg[2] = s->rspreg[3] = 0;
        } else if (rlen == 16) {
            // A 16-byte response is stored shifted down by one byte: the last byte, which carries
            // the CRC, is left out, and rspreg[3] holds only three bytes.
            s->rspreg[0] = (uint32_t)response[11] << 24 | response[12] << 16 | response[13] << 8 | response[14];
            s->rspreg[1] = (uint32_t)response[7] << 24 | response[8] << 16 | response[9] << 8 | response[10];
            s->rspreg[2] = (uint32_t)response[3] << 24 | response[4] << 16 | response[5] << 8 | response[6];
            s->rspreg[3] = (uint32_t)response[0] << 16 | response[1] << 8 | response[2];
        } else {
            // Any other length means that the card did not answer properly. The data phase is then
            // skipped, though command complete is still latched below.
            timeout = true;
            if (s->errintstsen & ERR_CMD_TIMEOUT) {
                s->errintsts |= ERR_CMD_TIMEOUT;
                s->norintsts |= INT_ERR;
            }
        }
        // Response type 3 carries a busy signal, whose end the controller reports as transfer
        // complete. The modelled command has already finished by now, so the bit is latched at
        // once.
        if (!(s->quirks & SDHCI_QUIRK_NO_BUSY_IRQ) && (s->cmdreg & 3) == 3 &&
            (s->norintstsen & INT_TRNS_CMPLT)) {
            s->norintsts |= INT_TRNS_CMPLT;
        }
    }
    if (s->norintstsen & INT_CMD_CMPLT) {
        s->norintsts |= INT_CMD_CMPLT;
    }
    sdhci_update_irq(s);
    // No data phase without the data bit, with a block size of 0 or after a timeout.
    if (!timeout && BLKSIZE(s) && (s->cmdreg & (1u << 5))) {
        s->data_count = 0;
        sdhci_data_transfer(s);
    }
}

static void sdhci_raise_insertion_irq(void *opaque);

// Hook for the card going in or out, also called by sdhci_reset to rebuild prnsts from the slot's
// state.
static void sdhci_set_inserted(DeviceState *dev, bool level)
{
    SDHCIState *s = sdhci_of(dev);
    // The guest has not yet acknowledged the removal. The insertion is held back for a second of
    // virtual time, so that a quick card change is seen as two events.
    if ((s->norintsts & INT_CARD_REM) && level) {
        timer_mod_ns(&s->insert_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 1000000000ll);
        return;
    }
    if (level) {
        // Assigns the whole register, so the activity bits of a running transfer go too. This also
        // sets PRN_WP, which sdhci_reset corrects afterwards.
        s->prnsts = 0x01FF0000;
        if (s->norintstsen & INT_CARD_INS) {
            s->norintsts |= INT_CARD_INS;
        }
    } else {
        s->prnsts = 0x01FA0000;
        // Removal cuts bus power and the card clock. As sdhci_write sends commands only with the
        // low three bits of clkcon set, the guest must start the clock again first.
        s->pwrcon &= (uint8_t)~1;
        s->clkcon &= (uint16_t)~4;
        if (s->norintstsen & INT_CARD_REM) {
            s->norintsts |= INT_CARD_REM;
        }
    }
    sdhci_update_irq(s);
}

// Timer callback for a held-back insertion. It rearms itself every second until the guest has
// cleared the removal status, then reports the card.
static void sdhci_raise_insertion_irq(void *opaque)
{
    SDHCIState *s = (SDHCIState *)opaque;
    if (s->norintsts & INT_CARD_REM) {
        timer_mod_ns(&s->insert_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 1000000000ll);
        return;
    }
    s->prnsts = 0x01FF0000;
    if (s->norintstsen & INT_CARD_INS) {
        s->norintsts |= INT_CARD_INS;
    }
    sdhci_update_irq(s);
}

static void sdhci_set_readonly(DeviceState *dev, bool level)
{
    SDHCIState *s = sdhci_of(dev);
    // Without inversion a writable card (level false) sets PRN_WP and a protected one clears it.
    // wp_inverted swaps the two.
    if (level == s->wp_inverted) {
        s->prnsts |= PRN_WP;
    } else {
        s->prnsts &= ~PRN_WP;
    }
}

static void sdhci_write_done(DeviceState *dev)
{
    SDHCIState *s = sdhci_of(dev);
    if (s->dma_waiting) {
        s->dma_waiting = false;
        // Expires at once, so the transfer goes on from the timer callback or the next register
        // access, not inside the card's call.
        timer_mod_ns(&s->transfer_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
    }
}

static const SDBusHooks sdhci_bus_hooks = {sdhci_set_inserted, sdhci_set_readonly, sdhci_write_done};

// Serves both the power-on reset and the guest's software reset of the whole controller.
static void sdhci_reset(SDHCIState *s)
{
    // Stopped first, so that no held-back insertion or transfer continuation runs on cleared
    // registers.
    timer_del(&s->insert_timer);
    timer_del(&s->transfer_timer);
    // Clears by position, from sdmasysad up to but not including capareg. A register added outside
    // that range survives a reset, and a property placed inside it is lost.
    memset(&s->sdmasysad, 0,
           offsetof(SDHCIState, capareg) - offsetof(SDHCIState, sdmasysad));
    // Runs while the status enables are still 0, so it sets the present bits without latching an
    // insertion or removal event.
    sdhci_set_inserted(s->dev, sdbus_get_inserted(s->sdbus));
    // Must follow sdhci_set_inserted, which overwrites PRN_WP.
    sdhci_set_readonly(s->dev, sdbus_get_readonly(s->sdbus));
    s->data_count = 0;
    s->stopped_state = 0;
    s->dma_waiting = false;
    s->sdma_past_boundaries = false;
    s->pending_insert_state = false;
    // The eSDHC starts with these events already enabled. Setting them earlier would let the
    // insertion call above latch a status bit.
    if (s->variant == SDHCI_ESDHC) {
        s->norintstsen = 0x013F;
        s->errintstsen = 0x117F;
    }
}

// Only a power-on reset queues the pending insertion, which the guest gets when it enables that
// status bit; a software reset cancels one.
static void sdhci_poweron_reset(DeviceState *dev)
{
    SDHCIState *s = sdhci_of(dev);
    sdhci_reset(s);
    if (s->pending_insert_quirk) {
        s->pending_insert_state = true;
    }
}

// A pending ADMA pause runs before the guest sees or changes a register.
static void sdhci_flush_transfer(SDHCIState *s)
{
    if (timer_pending(&s->transfer_timer)) {
        // Deleted before the call, because the transfer may arm the timer again for its next turn.
        timer_del(&s->transfer_timer);
        sdhci_data_transfer(s);
    }
}

// Builds the whole 32-bit word at an aligned offset, packing the narrower registers as the guest
// sees them. It has no side effects; the data port is handled in sdhci_read.
static uint32_t sdhci_read_word(SDHCIState *s, hwaddr word)
{
    switch (word) {
    case 0x00: return s->sdmasysad;
    case 0x04: return s->blksize | (uint32_t)s->blkcnt << 16;
    case 0x08: return s->argument;
    case 0x0C: return s->trnmod | (uint32_t)s->cmdreg << 16;
    case 0x10: case 0x14: case 0x18: case 0x1C: return s->rspreg[(word - 0x10) >> 2];
    case 0x24: {
        // Bits 20 to 24 are replaced with the live levels of the four DAT lines and the CMD line.
        uint32_t v = s->prnsts & ~(0x1Fu << 20);
        v |= (uint32_t)(sdbus_get_dat_lines(s->sdbus) & 0xF) << 20;
        v |= (uint32_t)sdbus_get_cmd_line(s->sdbus) << 24;
        return v;
    }
    case 0x28: return s->hostctl1 | s->pwrcon << 8 | s->blkgap << 16 | (uint32_t)s->wakcon << 24;
    case 0x2C: return s->clkcon | (uint32_t)s->timeoutcon << 16;
    case 0x30: return s->norintsts | (uint32_t)s->errintsts << 16;
    case 0x34: return s->norintstsen | (uint32_t)s->errintstsen << 16;
    case 0x38: return s->norintsigen | (uint32_t)s->errintsigen << 16;
    case 0x3C: return s->acmd12errsts | (uint32_t)s->hostctl2 << 16;
    case 0x40: return (uint32_t)s->capareg;
    case 0x44: return (uint32_t)(s->capareg >> 32);
    case 0x48: return (uint32_t)s->maxcurr;
    case 0x4C: return (uint32_t)(s->maxcurr >> 32);
    case 0x54: return s->admaerr;
    case 0x58: return (uint32_t)s->admasysaddr;
    case 0x5C: return (uint32_t)(s->admasysaddr >> 32);
    // The upper half is the version, bit 0 the interrupt state without the wakeup sources.
    case 0xFC: {
        bool irq = (s->norintsts & s->norintsigen) || (s->errintsts & s->errintsigen);
        return (uint32_t)irq | (uint32_t)s->version << 16;
    }
    default:
        return 0;
    }
}

// Fetches the containing word and cuts out the bytes asked for. A 2-byte read at 0x06 takes word
// 0x04, shifts it by 16 and returns blkcnt.
static uint64_t sdhci_read(void *opaque, hwaddr offset, unsigned size)
{
    SDHCIState *s = (SDHCIState *)opaque;
    sdhci_flush_transfer(s);
    hwaddr word = offset & ~3ull;
    unsigned shift = (unsigned)(offset & 3) * 8;
    // Four bytes are a case of their own because shifting a 32-bit 1 by 32 is undefined.
    uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
    switch (word) {
    // Reading the data port consumes data, so it gets the original offset and size, not a whole
    // word.
    case 0x20:
        return sdhci_read_dataport(s, size, offset);
    case 0x50:
        yavo_log_mask(LOG_UNIMP, "SDHC rd_%ub @0x%02llx not implemented\n", size,
                      (unsigned long long)offset);
        return 0;
    case 0x00: case 0x04: case 0x08: case 0x0C: case 0x10: case 0x14: case 0x18: case 0x1C:
    case 0x24: case 0x28: case 0x2C: case 0x30: case 0x34: case 0x38: case 0x3C: case 0x40:
    case 0x44: case 0x48: case 0x4C: case 0x54: case 0x58: case 0x5C: case 0xFC:
        return (sdhci_read_word(s, word) >> shift) & mask;
    default:
        yavo_log_mask(LOG_UNIMP, "SDHC rd_%ub @0x%02llx not implemented\n", size,
                      (unsigned long long)offset);
        return 0;
    }
}

// A newly set bit 0 asks for a stop at the next block gap; the block functions carry it out. Bit
// 1, continue, counts only in a write that leaves bit 0 clear, and it is not stored.
static void sdhci_blkgap_write(SDHCIState *s, uint8_t value)
{
    if ((value & 1) && !(s->blkgap & 1)) {
        s->blkgap = 1;
        // The direction is taken from the transfer running now. If none is, stopped_state stays 0
        // and the request has no effect on transfers.
        if (!s->stopped_state) {
            if (s->prnsts & PRN_READ_ACTIVE) {
                s->stopped_state = 1;
            } else if (s->prnsts & PRN_WRITE_ACTIVE) {
                s->stopped_state = 2;
            }
        }
    } else if (!(value & 1)) {
        s->blkgap = 0;
        if ((value & 2) && s->stopped_state) {
            if (s->stopped_state == 1) {
                s->prnsts |= PRN_READ_ACTIVE | PRN_DAT_LINE;
                sdhci_read_block_from_card(s);
            } else {
                s->prnsts |= PRN_WRITE_ACTIVE | PRN_DAT_LINE;
                sdhci_write_block_to_card(s);
            }
            s->stopped_state = 0;
        }
    }
}

// Merges the written bytes into one register of a 32-bit word, using mask and value from the
// calling scope. Writing byte 0x02 at offset 0x05 gives mask 0xFF00 and value 0x0200: blksize gets
// a new upper byte and keeps its lower one, while the mask misses blkcnt and leaves it alone.
#define WRITE_FIELD(field, word_shift, width)                                              \
    do {                                                                                  \
        uint64_t fm = ((1ull << (width)) - 1) << (word_shift);                             \
        if (mask & fm) {                                                                   \
            uint64_t cur = (uint64_t)(field) << (word_shift);                              \
            cur = (cur & ~(mask & fm)) | (value & mask & fm);                              \
            (field) = (decltype(field))(cur >> (word_shift));                               \
        }                                                                                  \
    } while (0)

// Moves the written bytes to their place in the aligned word, then applies them register by
// register. Writes that start something do so when the mask covers the top byte, so a register
// written in pieces from low to high acts once, on the last piece.
static void sdhci_write(void *opaque, hwaddr offset, uint64_t val, unsigned size)
{
    SDHCIState *s = (SDHCIState *)opaque;
    sdhci_flush_transfer(s);
    hwaddr word = offset & ~3ull;
    unsigned shift = (unsigned)(offset & 3) * 8;
    uint64_t mask = (size >= 4 ? 0xFFFFFFFFull : (1ull << (size * 8)) - 1) << shift;
    uint64_t value = ((uint64_t)(uint32_t)val << shift) & mask;
    // Taken after the flush, so a transfer that has just completed there no longer counts as
    // running.
    bool busy = s->prnsts & (PRN_READ_ACTIVE | PRN_WRITE_ACTIVE);

    switch (word) {
    case 0x00:
        if (busy) {
            break;
        }
        WRITE_FIELD(s->sdmasysad, 0, 32);
        // Covering the top byte of the address starts SDMA with the blocks that remain.
        if ((mask & 0xFF000000u) && s->blkcnt && BLKSIZE(s) && SDHC_DMA_TYPE(s) == 0) {
            if (s->trnmod & TRNMOD_MULTI) {
                s->prnsts |= PRN_DATA_INHIBIT | PRN_DAT_LINE;
            }
            sdhci_sdma_transfer(s);
        }
        break;
    case 0x04: {
        if (busy) {
            break;
        }
        uint16_t old = s->blksize;
        uint16_t bs = s->blksize;
        WRITE_FIELD(bs, 0, 15);
        WRITE_FIELD(s->blkcnt, 16, 16);
        // The data port and DMA code index fifo_buffer by the block size, so it is capped here and
        // the boundary code kept. With a 512-byte buffer, 0x7800 is stored as 0x7200.
        if ((bs & 0xFFF) > s->buf_maxsz) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: Size 0x%x is larger than the maximum buffer 0x%x\n",
                          "sdhci_write", bs & 0xFFF, s->buf_maxsz);
            bs = (uint16_t)((bs & ~0xFFF) | s->buf_maxsz);
        }
        s->blksize = bs;
        // A position inside a block of the old size means nothing for the new one.
        if (s->blksize != old) {
            s->data_count = 0;
        }
        break;
    }
    case 0x08:
        WRITE_FIELD(s->argument, 0, 32);
        break;
    case 0x0C: {
        // A controller without the SDMA capability never sees the DMA bit from here, so its
        // transfers go through the data port.
        if (!(s->capareg & CAP_SDMA)) {
            value &= ~(uint64_t)TRNMOD_DMA;
        }
        // The transfer mode is locked while a data transfer holds the line; the command half of
        // the word can still be written. The mask 0x37 keeps the five mode bits defined above.
        if (!(s->prnsts & PRN_DATA_INHIBIT)) {
            uint16_t tm = s->trnmod;
            WRITE_FIELD(tm, 0, 16);
            s->trnmod = tm & 0x37;
        }
        WRITE_FIELD(s->cmdreg, 16, 16);
        // True for commands that need the data line: those with data and those with a busy
        // response. An abort, command type 3 in bits 6 and 7, is exempt, so 0x0CDB (command 12)
        // can still be sent to stop a running transfer.
        bool data_or_busy = (s->cmdreg & (1u << 5)) ||
                            ((s->cmdreg & 3) == 3 && ((s->cmdreg >> 6) & 3) != 3);
        // All three clock bits must be set: internal clock enabled, stable, and card clock on.
        // Otherwise the command is stored but not sent.
        if ((mask & 0xFF000000u) && (s->clkcon & 7) == 7 &&
            !(((s->prnsts & PRN_DATA_INHIBIT) || s->stopped_state) && data_or_busy)) {
            sdhci_send_command(s);
        }
        break;
    }
    case 0x10: case 0x14: case 0x18: case 0x1C: case 0x24:
        yavo_log_mask(LOG_UNIMP, "SDHC wr_%ub @0x%02llx <- 0x%08x not implemented\n", size,
                      (unsigned long long)offset, (uint32_t)val);
        break;
    case 0x20:
        // Gets the unshifted value with the original offset, since the data port checks the lane
        // itself.
        sdhci_write_dataport(s, (uint32_t)val, size, offset);
        break;
    case 0x28:
        // The gap register goes through its own function because its bits are requests.
        if (mask & 0xFF0000) {
            sdhci_blkgap_write(s, (uint8_t)(value >> 16));
        }
        WRITE_FIELD(s->hostctl1, 0, 8);
        WRITE_FIELD(s->pwrcon, 8, 8);
        WRITE_FIELD(s->wakcon, 24, 8);
        // Bus power stays on only with a card present and a supported voltage. Codes 5, 6 and 7
        // select capability bits 26, 25 and 24; the default capareg has bits 24 and 26, so pwrcon
        // 0x0F (code 7) holds and 0x0D (code 6) loses its power bit.
        if (!(s->prnsts & PRN_CARD_PRESENT) || ((s->pwrcon >> 1) & 7) < 5 ||
            !(s->capareg & (1ull << (31 - ((s->pwrcon >> 1) & 7))))) {
            s->pwrcon &= (uint8_t)~1;
        }
        break;
    case 0x2C:
        if (mask & 0xFF000000u) {
            // The reset byte is not stored and reads back as 0, which tells the guest that the
            // reset is already done.
            switch ((value >> 24) & 0xFF) {
            case 1:
                sdhci_reset(s);
                break;
            case 2:
                s->prnsts &= ~PRN_CMD_INHIBIT;
                s->norintsts &= (uint16_t)~INT_CMD_CMPLT;
                break;
            case 4:
                s->data_count = 0;
                s->prnsts &= ~(PRN_DATA_INHIBIT | PRN_DAT_LINE | PRN_WRITE_ACTIVE | PRN_READ_ACTIVE |
                               PRN_SPACE_AVAIL | PRN_DATA_AVAIL);
                s->blkgap &= (uint8_t)~3;
                s->stopped_state = 0;
                s->norintsts &= (uint16_t)~(INT_TRNS_CMPLT | INT_BLKGAP | INT_DMA | INT_WBUF_RDY |
                                            INT_RBUF_RDY);
                break;
            default:
                break;
            }
        }
        // Runs after the reset above, so a 32-bit write that resets everything also leaves its own
        // clock value in place.
        WRITE_FIELD(s->clkcon, 0, 16);
        WRITE_FIELD(s->timeoutcon, 16, 8);
        // The internal clock is reported stable as soon as it is enabled.
        if (s->clkcon & 1) {
            s->clkcon |= 2;
        } else {
            s->clkcon &= (uint16_t)~2;
        }
        break;
    case 0x30:
        // While enabled, the card interrupt bit cannot be cleared by writing it.
        if (s->norintstsen & INT_CARD_INT) {
            value &= ~(uint64_t)INT_CARD_INT;
        }
        // Writing 1 clears: 0x0001 written to status 0x0003 leaves 0x0002. If INT_ERR is written
        // away while an error bit remains, sdhci_set_err puts it back.
        s->norintsts &= (uint16_t)~(value & mask & 0xFFFF);
        s->errintsts &= (uint16_t)~((value & mask) >> 16);
        sdhci_set_err(s);
        sdhci_update_irq(s);
        break;
    case 0x34:
        WRITE_FIELD(s->norintstsen, 0, 16);
        WRITE_FIELD(s->errintstsen, 16, 16);
        // Disabling an event also drops its latched status. INT_ERR is spared here because
        // sdhci_set_err decides it from what is left in errintsts.
        s->norintsts &= s->norintstsen | INT_ERR;
        s->errintsts &= s->errintstsen;
        sdhci_set_err(s);
        // Delivers the queued insertion once, on the first write that has the insertion status
        // enabled.
        if (s->pending_insert_state && (s->norintstsen & INT_CARD_INS)) {
            s->norintsts |= INT_CARD_INS;
            s->pending_insert_state = false;
        }
        sdhci_update_irq(s);
        break;
    case 0x38:
        WRITE_FIELD(s->norintsigen, 0, 16);
        WRITE_FIELD(s->errintsigen, 16, 16);
        sdhci_update_irq(s);
        break;
    case 0x3C:
        WRITE_FIELD(s->acmd12errsts, 0, 16);
        if (s->uhs_mode) {
            // Bit 3 of this register selects 1.8 V signalling; clear means 3.3 V.
            WRITE_FIELD(s->hostctl2, 16, 16);
            sdbus_set_voltage(s->sdbus, (s->hostctl2 & 0x8) ? 1800 : 3300);
        }
        break;
    case 0x40: case 0x44: case 0x48: case 0x4C: case 0xFC:
        yavo_log_mask(LOG_GUEST_ERROR, "SDHC wr_%ub @0x%02llx <- 0x%08x read-only\n", size,
                      (unsigned long long)offset, (uint32_t)val);
        break;
    case 0x50:
        // Lets the guest force error bits for testing. They are added to what is latched, and the
        // general ones pass only if enabled.
        s->acmd12errsts |= (uint16_t)(value & mask & 0xFFFF);
        s->errintsts |= (uint16_t)(((value & mask) >> 16) & s->errintstsen);
        if (s->acmd12errsts) {
            s->errintsts |= ERR_ACMD12;
        }
        sdhci_set_err(s);
        sdhci_update_irq(s);
        break;
    case 0x54:
        WRITE_FIELD(s->admaerr, 0, 8);
        break;
    case 0x58: {
        // The macro needs a plain 32-bit field, so each half of the 64-bit address is merged in a
        // copy and put back.
        uint32_t lo = (uint32_t)s->admasysaddr;
        WRITE_FIELD(lo, 0, 32);
        s->admasysaddr = (s->admasysaddr & ~0xFFFFFFFFull) | lo;
        break;
    }
    case 0x5C: {
        uint32_t hi = (uint32_t)(s->admasysaddr >> 32);
        WRITE_FIELD(hi, 0, 32);
        s->admasysaddr = (s->admasysaddr & 0xFFFFFFFFull) | (uint64_t)hi << 32;
        break;
    }
    default:
        yavo_log_mask(LOG_UNIMP, "SDHC wr_%ub @0x%02llx <- 0x%08x not implemented\n", size,
                      (unsigned long long)offset, (uint32_t)val);
        break;
    }
}

static const MemoryRegionAccessOps sdhci_mmio_ops = {
    .read = sdhci_read,
    .write = sdhci_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

// Refuses capability values that the rest of the code could not honour, before anything is built
// from them.
static bool sdhci_check_capareg(SDHCIState *s, Error **errp)
{
    uint64_t cap = s->capareg;
    if (s->sd_spec_version == 3 && ((cap >> 30) & 3) != 0) {
        error_setg(errp, "slot-type not supported");
        return false;
    }
    if (s->sd_spec_version == 2) {
        // A clock of 0 passes, as do 10 to 63.
        uint32_t tf = cap & 0x3F, bf = (cap >> 8) & 0xFF;
        if (tf && (tf < 10 || tf > 63)) {
            error_setg(errp, "SD %s clock frequency can have valuein range 0-63 only", "timeout");
            return false;
        }
        if (bf && (bf < 10 || bf > 63)) {
            error_setg(errp, "SD %s clock frequency can have valuein range 0-63 only", "base");
            return false;
        }
    }
    // The code gives a buffer of 512 bytes shifted left by it. 3 would mean 4096, more than the
    // 12-bit block size can express.
    if (((cap >> 16) & 3) == 3) {
        error_setg(errp, "block size can be 512, 1024 or 2048 only");
        return false;
    }
    return true;
}

// Checks the properties and builds what every variant has: the buffer, the
// card bus (named after the device, "ID.0", so that several controllers
// can be told apart), the timers and the register region.
static bool sdhci_common_realize(SDHCIState *s, DeviceState *dev, const MemoryRegionAccessOps *ops,
                                 Error **errp)
{
    if (s->sd_spec_version != 2 && s->sd_spec_version != 3) {
        error_setg(errp, "Only Spec v2/v3 are supported");
        return false;
    }
    // The low byte is 1 for specification 2 and 2 for 3, which gives 0x2401 and 0x2402.
    s->version = (uint16_t)(0x2400 | (s->sd_spec_version - 1));
    // Comes before any allocation, so a failed check leaves nothing to undo.
    if (!sdhci_check_capareg(s, errp)) {
        return false;
    }
    s->dev = dev;
    // The default capareg has 0 in these bits and gets a 512-byte buffer.
    s->buf_maxsz = 512u << ((s->capareg >> 16) & 3);
    s->fifo_buffer = (uint8_t *)g_malloc0(s->buf_maxsz);
    s->sdbus = sdbus_create(dev, nullptr, &sdhci_bus_hooks);
    timer_init_ns(&s->insert_timer, YAVO_CLOCK_VIRTUAL, sdhci_raise_insertion_irq, s);
    timer_init_ns(&s->transfer_timer, YAVO_CLOCK_VIRTUAL, sdhci_data_transfer, s);
    memory_region_init_io(&s->iomem, OBJECT(dev), ops, s, "sdhci", 0x100);
    return true;
}

// The timers go first because their callbacks use the buffer freed here.
static void sdhci_common_unrealize(SDHCIState *s)
{
    timer_del(&s->insert_timer);
    timer_del(&s->transfer_timer);
    timer_deinit(&s->insert_timer);
    timer_deinit(&s->transfer_timer);
    g_free(s->fifo_buffer);
    s->fifo_buffer = nullptr;
}

static void sdhci_pci_realize(PCIDevice *dev, Error **errp)
{
    SDHCIState *s = &SDHCI_PCI(dev)->s;
    // From now on sdhci_update_irq drives the PCI interrupt, not the irq line.
    s->pci = dev;
    if (!sdhci_common_realize(s, DEVICE(dev), &sdhci_mmio_ops, errp)) {
        return;
    }
    dev->config[PCI_CLASS_PROG] = 0x01;
    pci_config_set_interrupt_pin(dev->config, 1);
    s->dma_as = pci_get_address_space(dev);
    pci_register_bar(dev, 0, 0, &s->iomem);
}

static void sdhci_pci_exit(PCIDevice *dev)
{
    sdhci_common_unrealize(&SDHCI_PCI(dev)->s);
}

// ---- the system-bus variants ----

// s3c-sdhci: the vendor control registers 2, 3 and 4 read 0 and take nothing.
static bool sdhci_s3c_vendor_reg(hwaddr offset)
{
    // Compares the whole word, so byte and halfword accesses inside one of these registers match
    // too.
    hwaddr w = offset & ~3ull;
    return w == 0x80 || w == 0x84 || w == 0x8C;
}

static uint64_t sdhci_s3c_read(void *opaque, hwaddr offset, unsigned size)
{
    return sdhci_s3c_vendor_reg(offset) ? 0 : sdhci_read(opaque, offset, size);
}

static void sdhci_s3c_write(void *opaque, hwaddr offset, uint64_t val, unsigned size)
{
    if (!sdhci_s3c_vendor_reg(offset)) {
        sdhci_write(opaque, offset, val, size);
    }
}

// The Freescale eSDHC and uSDHC register layouts, on whole 32-bit words.
static uint64_t esdhc_read(void *opaque, hwaddr offset, unsigned size)
{
    SDHCIState *s = (SDHCIState *)opaque;
    (void)size;
    // The region asks for 4-byte calls only, so the cases compare whole word offsets and size is
    // not needed.
    switch (offset) {
    case 0x24: {
        // Bit 3 of this layout shows the stable bit of the clock register, not what prnsts holds
        // there.
        uint32_t v = (uint32_t)sdhci_read(s, 0x24, 4) & ~(1u << 3);
        return v | ((s->clkcon & 2) ? 1u << 3 : 0);
    }
    case 0x28: {
        // The host control bits sit elsewhere in this layout: the DMA type in bits 8 and 9, bus
        // width bit 5 in bit 2. hostctl1 0x12 reads as 0x202. The power register does not appear
        // at all.
        uint32_t v = (uint32_t)(SDHC_DMA_TYPE(s)) << 8;
        v |= (s->hostctl1 & 0x20) ? 1u << 2 : 0;
        v |= s->hostctl1 & 0x02;
        v |= (uint32_t)s->blkgap << 16 | (uint32_t)s->wakcon << 24;
        return v;
    }
    // These read 0. That includes 0x44 and 0x48, which the standard layout uses for the upper
    // capabilities and the maximum current.
    case 0x44: case 0x48: case 0x60: case 0x68: case 0x6C: case 0xCC:
        return 0;
    case 0xC0:
        return s->vendor_spec;
    default:
        return sdhci_read(s, offset, 4);
    }
}

static void esdhc_write(void *opaque, hwaddr offset, uint64_t val, unsigned size)
{
    SDHCIState *s = (SDHCIState *)opaque;
    (void)size;
    uint32_t v = (uint32_t)val;
    switch (offset) {
    case 0x04:
        // The boundary code is fixed at 7, so SDMA works with 512 KiB boundaries whatever the
        // guest writes in these bits.
        v = (v & ~(7u << 12)) | 7u << 12;
        break;
    case 0x28: {
        // Undoes the translation in esdhc_read: 0x0202 becomes hostctl1 0x12.
        uint32_t host = v & 0xC1;
        host |= (v & 4) ? 0x20 : 0;
        host |= v & 2;
        host |= ((v >> 8) & 3) << 3;
        // Byte 1 holds the DMA type in this layout, so the current pwrcon is put in its place.
        // Otherwise each host control write would overwrite the power setting.
        v = host | (uint32_t)s->pwrcon << 8 | (v & 0xFFFF0000u);
        break;
    }
    case 0x44: case 0x60: case 0x68: case 0x6C: case 0xCC:
        return;
    case 0xC0:
        s->vendor_spec = (uint16_t)v;
        // Bit 8 of the vendor register shows inverted in bit 7 of prnsts.
        if (v & (1u << 8)) {
            s->prnsts &= ~(1u << 7);
        } else {
            s->prnsts |= 1u << 7;
        }
        return;
    default:
        break;
    }
    sdhci_write(s, offset, v, 4);
}

// Differs from esdhc_write only in where the transfer mode lives: at 0x48, apart from the command
// word.
static void usdhc_write(void *opaque, hwaddr offset, uint64_t val, unsigned size)
{
    SDHCIState *s = (SDHCIState *)opaque;
    switch (offset) {
    case 0x0C:
        // A command write leaves the transfer mode, which has a register of its own.
        sdhci_write(s, offset, (val & 0xFFFF0000u) | s->trnmod, 4);
        return;
    case 0x48:
        // Stored as written. The next command write sends it through sdhci_write, which applies
        // the mode mask and the DMA capability if the data line is free.
        s->trnmod = (uint16_t)val;
        return;
    default:
        esdhc_write(opaque, offset, val, size);
        return;
    }
}

static const MemoryRegionAccessOps sdhci_s3c_mmio_ops = {
    .read = sdhci_s3c_read,
    .write = sdhci_s3c_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

// The 4-byte impl size is what esdhc_read and esdhc_write rely on, since they ignore the size and
// match word offsets. The guest may still use 1 to 4 bytes.
static const MemoryRegionAccessOps esdhc_mmio_le_ops = {
    .read = esdhc_read,
    .write = esdhc_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

// Same handlers and layout as the little-endian table; only the byte order of the region differs.
static const MemoryRegionAccessOps esdhc_mmio_be_ops = {
    .read = esdhc_read,
    .write = esdhc_write,
    .endianness = DEVICE_BIG_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

static const MemoryRegionAccessOps usdhc_mmio_ops = {
    .read = esdhc_read,
    .write = usdhc_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

// Sets the standard layout. The variants replace io_ops in their own instance_init, which
// therefore has to run after this one.
static void sdhci_sysbus_init(Object *obj)
{
    SDHCISysbusState *d = SDHCI_SYSBUS(obj);
    d->io_ops = &sdhci_mmio_ops;
}

static void sdhci_sysbus_realize(DeviceState *dev, Error **errp)
{
    SDHCISysbusState *d = SDHCI_SYSBUS(dev);
    SDHCIState *s = &d->s;
    // On failure nothing further has been set up, so returning is enough.
    if (!sdhci_common_realize(s, dev, d->io_ops, errp)) {
        return;
    }
    if (d->dma_mr) {
        address_space_init(&d->dma_space, d->dma_mr, "sdhci-dma");
        s->dma_as = &d->dma_space;
    } else {
        s->dma_as = &address_space_memory;
    }
    sysbus_init_irq(SYS_BUS_DEVICE(dev), &s->irq);
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &s->iomem);
}

static void sdhci_sysbus_unrealize(DeviceState *dev)
{
    SDHCISysbusState *d = SDHCI_SYSBUS(dev);
    sdhci_common_unrealize(&d->s);
    // Destroyed after the timers are gone, as a pending transfer would still use dma_as. The
    // condition matches the one in realize.
    if (d->dma_mr) {
        address_space_destroy(&d->dma_space);
    }
}

static void sdhci_s3c_init(Object *obj)
{
    SDHCISysbusState *d = SDHCI_SYSBUS(obj);
    d->io_ops = &sdhci_s3c_mmio_ops;
    d->s.variant = SDHCI_S3C;
}

static void imx_usdhc_init(Object *obj)
{
    SDHCISysbusState *d = SDHCI_SYSBUS(obj);
    d->io_ops = &usdhc_mmio_ops;
    d->s.variant = SDHCI_USDHC;
    // The spec version below is set through the property, before realize checks it and derives the
    // version register from it.
    d->s.quirks |= SDHCI_QUIRK_NO_BUSY_IRQ;
    object_property_set_uint(obj, "sd-spec-version", 3, &error_abort);
}

// Shared by both byte orders, which differ only in the ops table passed in.
static void fsl_esdhc_init(Object *obj, const MemoryRegionAccessOps *ops)
{
    SDHCISysbusState *d = SDHCI_SYSBUS(obj);
    d->io_ops = ops;
    d->s.variant = SDHCI_ESDHC;
    d->s.quirks |= SDHCI_QUIRK_NO_BUSY_IRQ;
    object_property_set_uint(obj, "sd-spec-version", 2, &error_abort);
}

static void fsl_esdhc_le_init(Object *obj) { fsl_esdhc_init(obj, &esdhc_mmio_le_ops); }
static void fsl_esdhc_be_init(Object *obj) { fsl_esdhc_init(obj, &esdhc_mmio_be_ops); }

// The default capareg offers SDMA, ADMA1 and ADMA2 without 64-bit addresses, and a 512-byte
// buffer. Both of its clock fields are 52, inside the range that specification 2 accepts.
static const DeviceProperty sdhci_pci_props[] = {
    DEFINE_PROP_UINT8("sd-spec-version", SDHCIPCIState, s.sd_spec_version, 2),
    DEFINE_PROP_UINT8("uhs", SDHCIPCIState, s.uhs_mode, 0),
    DEFINE_PROP_UINT64("capareg", SDHCIPCIState, s.capareg, 0x057834B4),
    DEFINE_PROP_UINT64("maxcurr", SDHCIPCIState, s.maxcurr, 0),
};

// Besides the properties shared with the PCI function, a board can queue a power-on insertion,
// give DMA its own memory region and invert write protect.
static const DeviceProperty sdhci_sysbus_props[] = {
    DEFINE_PROP_UINT8("sd-spec-version", SDHCISysbusState, s.sd_spec_version, 2),
    DEFINE_PROP_UINT8("uhs", SDHCISysbusState, s.uhs_mode, 0),
    DEFINE_PROP_UINT64("capareg", SDHCISysbusState, s.capareg, 0x057834B4),
    DEFINE_PROP_UINT64("maxcurr", SDHCISysbusState, s.maxcurr, 0),
    DEFINE_PROP_BOOL("pending-insert-quirk", SDHCISysbusState, s.pending_insert_quirk, false),
    DEFINE_PROP_LINK("dma", SDHCISysbusState, dma_mr, TYPE_MEMORY_REGION, MemoryRegion *),
    DEFINE_PROP_BOOL("wp-inverted", SDHCISysbusState, s.wp_inverted, false),
};

// Saved state. The registers, the transfer's place in the FIFO and the
// FIFO itself (the controller's own size, from its capabilities); the
// loaded values are checked against the sizes they index.
static bool sdhci_state_post_load(void *opaque, int, Error **errp)
{
    SDHCIState *s = (SDHCIState *)opaque;
    // The data port and DMA code take this size as the bound of fifo_buffer, and loaded values
    // have not passed the cap in sdhci_write.
    if (BLKSIZE(s) > s->buf_maxsz) {
        error_setg(errp, "sdhci: block size %u larger than the buffer (%u)", BLKSIZE(s), s->buf_maxsz);
        return false;
    }
    // A position past the block would make the remaining length, block size minus position, wrap
    // around.
    if (s->data_count > BLKSIZE(s)) {
        error_setg(errp, "sdhci: buffer position %u past the block size %u", s->data_count, BLKSIZE(s));
        return false;
    }
    if (s->stopped_state > 2) {
        error_setg(errp, "sdhci: invalid stop state %u", s->stopped_state);
        return false;
    }
    return true;
}

// Each macro takes name and offset from the member but the size from its own suffix, so the suffix
// has to match the member's type.
#define SDHCI_U8(f) vmstate_field(#f, offsetof(SDHCIState, f), 1, &vmstate_info_uint8)
#define SDHCI_U16(f) vmstate_field(#f, offsetof(SDHCIState, f), 2, &vmstate_info_uint16)
#define SDHCI_U32(f) vmstate_field(#f, offsetof(SDHCIState, f), 4, &vmstate_info_uint32)
#define SDHCI_U64(f) vmstate_field(#f, offsetof(SDHCIState, f), 8, &vmstate_info_uint64)

// capareg, maxcurr and the other properties are not saved; the destination must be configured
// alike.
static const SavedStateField sdhci_state_fields[] = {
    SDHCI_U32(sdmasysad), SDHCI_U16(blksize), SDHCI_U16(blkcnt), SDHCI_U32(argument),
    SDHCI_U16(trnmod), SDHCI_U16(cmdreg),
    vmstate_field("rspreg", offsetof(SDHCIState, rspreg), 4, &vmstate_info_uint32, VMS_ARRAY, 0, 4),
    SDHCI_U32(prnsts), SDHCI_U8(hostctl1), SDHCI_U8(pwrcon), SDHCI_U8(blkgap), SDHCI_U8(wakcon),
    SDHCI_U16(clkcon), SDHCI_U8(timeoutcon), SDHCI_U8(admaerr),
    SDHCI_U16(norintsts), SDHCI_U16(errintsts), SDHCI_U16(norintstsen), SDHCI_U16(errintstsen),
    SDHCI_U16(norintsigen), SDHCI_U16(errintsigen), SDHCI_U16(acmd12errsts), SDHCI_U16(hostctl2),
    SDHCI_U64(admasysaddr), SDHCI_U16(vendor_spec), SDHCI_U16(data_count), SDHCI_U8(stopped_state),
    vmstate_field("pending_insert_state", offsetof(SDHCIState, pending_insert_state), 1, &vmstate_info_bool),
    // The destination's buffer size (from the same capabilities) says
    // how many bytes follow.
    {"fifo_buffer", offsetof(SDHCIState, fifo_buffer), 0, offsetof(SDHCIState, buf_maxsz), 0, 0, 0,
     &vmstate_info_buffer, VMS_DEREF | VMS_BYTES | VMS_SIZE_FROM_FIELD, nullptr, 0, 0, nullptr},
    vmstate_field("insert_timer", offsetof(SDHCIState, insert_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_field("transfer_timer", offsetof(SDHCIState, transfer_timer), sizeof(YAVOTimer),
                  &vmstate_info_timer),
    vmstate_end_of_fields(),
};

#undef SDHCI_U8
#undef SDHCI_U16
#undef SDHCI_U32
#undef SDHCI_U64

static const SavedStateDescription sdhci_state_vmstate = {
    .name = "sdhci-state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_with_error = sdhci_state_post_load,
    .fields = sdhci_state_fields,
};

// The PCI function saves its PCI device state besides the controller; the system-bus table below
// has the controller only.
static const SavedStateField sdhci_pci_fields[] = {
    vmstate_nested("dev", offsetof(SDHCIPCIState, parent_obj), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("sdhci", offsetof(SDHCIPCIState, s), sizeof(SDHCIState), &sdhci_state_vmstate),
    vmstate_end_of_fields(),
};

static const SavedStateDescription sdhci_pci_vmstate = {
    .name = "sdhci-pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = sdhci_pci_fields,
};

static const SavedStateField sdhci_sysbus_fields[] = {
    vmstate_nested("sdhci", offsetof(SDHCISysbusState, s), sizeof(SDHCIState), &sdhci_state_vmstate),
    vmstate_end_of_fields(),
};

static const SavedStateDescription sdhci_vmstate = {
    .name = "sdhci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = sdhci_sysbus_fields,
};

static void sdhci_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = sdhci_pci_realize;
    k->exit = sdhci_pci_exit;
    k->vendor_id = 0x1B36;
    k->device_id = 0x0007;
    k->class_id = 0x0805;
    device_class_set_props(dc, sdhci_pci_props);
    dc->vmsd = &sdhci_pci_vmstate;
    // The power-on variant of the reset. The PCI function has no property for the insertion quirk,
    // so nothing sets it through this table.
    device_class_set_legacy_reset(dc, sdhci_poweron_reset);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static void sdhci_sysbus_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = sdhci_sysbus_realize;
    dc->unrealize = sdhci_sysbus_unrealize;
    device_class_set_props(dc, sdhci_sysbus_props);
    dc->vmsd = &sdhci_vmstate;
    device_class_set_legacy_reset(dc, sdhci_poweron_reset);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static const InterfaceRef sdhci_pci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE},
                                                    {nullptr}};

// The four variants take their size, class_init and properties from TYPE_SYSBUS_SDHCI and add only
// an instance_init.
static const TypeDescriptor sdhci_types[] = {
    {
        .name = TYPE_SDHCI_PCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(SDHCIPCIState),
        .class_init = sdhci_pci_class_init,
        .interfaces = sdhci_pci_interfaces,
    },
    {
        .name = TYPE_SYSBUS_SDHCI,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(SDHCISysbusState),
        .instance_init = sdhci_sysbus_init,
        .class_init = sdhci_sysbus_class_init,
    },
    {.name = TYPE_S3C_SDHCI, .parent = TYPE_SYSBUS_SDHCI, .instance_init = sdhci_s3c_init},
    {.name = TYPE_IMX_USDHC, .parent = TYPE_SYSBUS_SDHCI, .instance_init = imx_usdhc_init},
    {.name = TYPE_FSL_ESDHC_LE, .parent = TYPE_SYSBUS_SDHCI, .instance_init = fsl_esdhc_le_init},
    {.name = TYPE_FSL_ESDHC_BE, .parent = TYPE_SYSBUS_SDHCI, .instance_init = fsl_esdhc_be_init},
};

static void sdhci_register_types(void)
{
    for (const TypeDescriptor &t : sdhci_types) {
        type_register_static(&t);
    }
}

type_init(sdhci_register_types)
