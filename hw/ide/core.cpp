// The IDE bus: task-file registers, the PIO data window, resets, the ATA
// command set with its PIO, DMA, flush, TRIM and SMART paths, the error
// policy with restart after resume, and the saved state of bus and drive.

#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "hw/ide/ide.h"
#include "hw/ide/ide-trace.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/memalign.h"
#include "yapi/yapi-types-block-core.h"

// Emulates the two drives of an IDE channel. Port accesses land in the register handlers, and a
// command write picks a handler from a 256-entry table, which finishes at once or starts an
// asynchronous transfer. PIO data passes through a window in io_buffer; the routine stored for the
// window's end runs once the guest has moved the last byte, and often opens the next window. DMA
// loops through ide_dma_cb instead, with a provider mapping guest memory. Requests stopped by the
// error policy leave a retry record on the bus, which a bottom half replays when the machine runs
// again.
#define MAX_BUFFERED_REQS 16

static void ide_dummy_transfer_stop(IDEState *s);
static void ide_sector_write_cb(void *opaque, int ret);

// The routines a PIO window may end in; saved state names them by index.
static EndTransferFunc *const transfer_end_table[] = {
    ide_sector_read, ide_sector_write, ide_transfer_stop,
    ide_atapi_cmd_reply_end, ide_atapi_cmd, ide_dummy_transfer_stop,
};

// Shared by all buses and advanced for both units in ide_bus_init_output_irq, so an empty slot
// uses up a number too: the first bus takes 1 and 2, and the master of the second gets 3, which
// ide_init_drive prints as YM00003.
static int ide_drive_serial = 1;

// ---------------------------------------------------------------------------
// No-op DMA provider

static int32_t ide_nop_prepare_buf(IDEDmaProvider *dma, int32_t limit)
{
    (void)dma;
    (void)limit;
    // Zero bytes prepared is not an error: ide_dma_cb treats it as a guest table shorter than the
    // request and ends the transfer without disk I/O.
    return 0;
}

static int ide_nop_rw_buf(IDEDmaProvider *dma, bool to_guest)
{
    (void)dma;
    (void)to_guest;
    return 0;
}

static void ide_nop_restart_dma(IDEDmaProvider *dma)
{
    (void)dma;
}

// Hooks left null here (start_dma, commit_buf, pio_transfer, cmd_done and so on) are optional, and
// the callers test them first. prepare_buf is called by ide_dma_cb without a test, so a provider
// that runs that callback has to supply it.
static const IDEDmaProviderOps ide_dma_nop_ops = {
    .prepare_buf = ide_nop_prepare_buf,
    .rw_buf = ide_nop_rw_buf,
    .restart_dma = ide_nop_restart_dma,
};

const IDEDmaProvider ide_dma_nop = {&ide_dma_nop_ops, {}, nullptr};

static bool ide_dma_is_nop(IDEBusState *bus)
{
    // Recognised by address, so a copy of ide_dma_nop would not count as the no-op provider.
    return bus->dma == &ide_dma_nop;
}

// ---------------------------------------------------------------------------
// Helpers

IDEState *ide_bus_active_if(IDEBusState *bus)
{
    // The mask keeps the index inside the two-element array whatever value unit holds.
    return &bus->ifs[bus->unit & 1];
}

static IDEDevice *ide_unit_device(IDEState *s)
{
    return s->unit ? s->bus->slave : s->bus->master;
}

// An interrupt that comes up while the guest has interrupts disabled is dropped, not remembered:
// ide_ctrl_write does not raise it later when the disable bit goes away.
void ide_bus_set_irq(IDEBusState *bus)
{
    if (!(bus->cmd & IDE_CTRL_DISABLE_IRQ)) {
        yavo_irq_raise(bus->irq);
    }
}

// Records where the current step began, so that a stopped request can be repeated from there. It
// is taken before the sector registers and nsector advance; ide_restart_dma puts the values back.
static void ide_set_retry(IDEState *s)
{
    s->bus->retry_unit = s->unit;
    s->bus->retry_sector_num = ide_get_sector(s);
    s->bus->retry_nsector = s->nsector;
}

static void ide_clear_retry(IDEState *s)
{
    // 255 means that no unit has a request to repeat. ide_restart_bh gives up on a value above 1,
    // and ide_bus_post_load accepts 255 beside the real unit numbers.
    s->bus->retry_unit = 255;
    s->bus->retry_sector_num = 0;
    s->bus->retry_nsector = 0;
}

// Written byte by byte so that the guest sees the low byte first on any host.
static void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static uint16_t get_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static void set_word(uint8_t *data, int word, uint16_t v)
{
    put_le16(data + 2 * word, v);
}

// An ATA string: two characters a word, the first in the high byte.
static void padstr(uint8_t *data, int first_word, const char *src, int len)
{
    size_t n = strlen(src);
    for (int i = 0; i < len; i++) {
        char v = (size_t)i < n ? src[i] : ' ';
        // The XOR swaps the bytes within a word: for "YM00001", Y (i = 0) goes to byte 1 and M (i
        // = 1) to byte 0. An odd len would leave the last character one byte past the field, so
        // callers pass even lengths (8, 20, 40). Short strings are filled up with spaces.
        data[2 * first_word + (i ^ 1)] = (uint8_t)v;
    }
}

// Leaves an empty window: data_ptr equal to data_end makes further data-port accesses find no
// room, and clearing DRQ_STAT makes them return early. BUSY_STAT and the error bits stay as they
// are.
static void ide_halt_transfer(IDEState *s)
{
    s->end_transfer_func = ide_transfer_stop;
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    s->status &= ~DRQ_STAT;
}

static void ide_cmd_done(IDEState *s)
{
    // The hook tells the provider that the command is over; providers without one need no notice.
    if (s->bus->dma->ops->cmd_done) {
        s->bus->dma->ops->cmd_done(s->bus->dma);
    }
}

// ---------------------------------------------------------------------------
// Sector addressing

int64_t ide_get_sector(IDEState *s)
{
    int64_t sector_num;
    // Bit 6 of select chooses between a linear sector number and cylinder, head and sector. With
    // lba48 clear the number has 28 bits: select 0xE1, hcyl 0x02, lcyl 0x03 and sector 0x04 give
    // 0x01020304. lba48 has to be set for the current command first, which ide_cmd_lba48_transform
    // does.
    if (s->select & 0x40) {
        if (!s->lba48) {
            sector_num = ((int64_t)(s->select & 0x0F) << 24) | (s->hcyl << 16) | (s->lcyl << 8) |
                         s->sector;
        } else {
            sector_num = ((int64_t)s->hob_hcyl << 40) | ((int64_t)s->hob_lcyl << 32) |
                         ((int64_t)s->hob_sector << 24) | ((int64_t)s->hcyl << 16) |
                         ((int64_t)s->lcyl << 8) | s->sector;
        }
    } else {
        // Sectors count from 1, heads and cylinders from 0. With 16 heads and 63 sectors, cylinder
        // 2, head 3, sector 5 gives 2 * 1008 + 3 * 63 + 4 = 2209.
        sector_num = ((int64_t)((s->hcyl << 8) | s->lcyl) * s->heads * s->sectors) +
                     (int64_t)(s->select & 0x0F) * s->sectors + (s->sector - 1);
    }
    return sector_num;
}

// The inverse of ide_get_sector under the same select and lba48, used to move the guest-visible
// address forward as sectors complete. Because the registers hold the position, a change of
// addressing mode or geometry between a get and a set would land on another sector.
void ide_set_sector(IDEState *s, int64_t sector_num)
{
    if (s->select & 0x40) {
        if (!s->lba48) {
            s->select = (uint8_t)((s->select & 0xF0) | ((sector_num >> 24) & 0x0F));
            s->hcyl = (uint8_t)(sector_num >> 16);
            s->lcyl = (uint8_t)(sector_num >> 8);
            s->sector = (uint8_t)sector_num;
        } else {
            s->sector = (uint8_t)sector_num;
            s->lcyl = (uint8_t)(sector_num >> 8);
            s->hcyl = (uint8_t)(sector_num >> 16);
            s->hob_sector = (uint8_t)(sector_num >> 24);
            s->hob_lcyl = (uint8_t)(sector_num >> 32);
            s->hob_hcyl = (uint8_t)(sector_num >> 40);
        }
    } else {
        int64_t per_cyl = (int64_t)s->heads * s->sectors;
        if (per_cyl <= 0 || s->sectors <= 0) {
            return;  // no geometry (a CD): nothing to address
        }
        // Sector 2209 with 16 heads and 63 sectors: cyl = 2 and r = 193, then head 193 / 63 = 3
        // and sector 193 % 63 + 1 = 5.
        int64_t cyl = sector_num / per_cyl;
        int64_t r = sector_num % per_cyl;
        s->hcyl = (uint8_t)(cyl >> 8);
        s->lcyl = (uint8_t)cyl;
        s->select = (uint8_t)((s->select & 0xF0) | ((r / s->sectors) & 0x0F));
        s->sector = (uint8_t)((r % s->sectors) + 1);
    }
}

// The range [sector, sector + nb) lies inside the medium.
static bool ide_sect_range_ok(IDEState *s, uint64_t sector, uint64_t nb_sectors)
{
    uint64_t total = 0;
    if (s->blk) {
        blk_get_geometry(s->blk, &total);
    }
    // Subtracting from total instead of adding to sector keeps a huge start or count from wrapping
    // round. With total 100, sector 96 and 8 sectors, 8 <= 4 fails. Without a backend total stays
    // 0, so any range with a sector in it is refused.
    return sector <= total && nb_sectors <= total - sector;
}

// ---------------------------------------------------------------------------
// PIO window

bool ide_transfer_start_norecurse(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end)
{
    // The window has to lie wholly inside io_buffer, because the data-port handlers check against
    // data_end and not against the buffer itself.
    g_assert(buf >= s->io_buffer && size >= 0 &&
             buf + size <= s->io_buffer + IDE_IO_BUFFER_TOTAL_LEN);
    s->data_ptr = buf;
    s->data_end = buf + size;
    // Taken before any data moves, so the record names the first sector of this step.
    // ide_sector_write relies on it and takes no record of its own.
    ide_set_retry(s);
    // A failed command must not ask for data, so with ERR_STAT set the window is laid out but
    // DRQ_STAT stays clear.
    if (!(s->status & ERR_STAT)) {
        s->status |= DRQ_STAT;
    }
    // A provider with pio_transfer moves the whole window itself. True tells the caller to run the
    // end routine, which is not stored in that case; this lets a caller loop instead of nesting
    // calls.
    if (s->bus->dma->ops->pio_transfer) {
        s->bus->dma->ops->pio_transfer(s->bus->dma);
        return true;
    }
    // False means that the guest has yet to move the data through the port; ide_data_advance calls
    // this routine when the window is used up.
    s->end_transfer_func = end;
    return false;
}

void ide_transfer_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end)
{
    if (ide_transfer_start_norecurse(s, buf, size, end)) {
        end(s);
    }
}

// The usual last step of a data command: closes the window and tells the provider. It raises no
// interrupt, so a caller that owes the guest one raises it itself.
void ide_transfer_stop(IDEState *s)
{
    ide_halt_transfer(s);
    ide_cmd_done(s);
}

// The end routine after a reset, when no command owns the window. It empties the window and fills
// the first four bytes with ones, and unlike ide_transfer_stop it does not signal cmd_done.
static void ide_dummy_transfer_stop(IDEState *s)
{
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    s->io_buffer[0] = 0xFF;
    s->io_buffer[1] = 0xFF;
    s->io_buffer[2] = 0xFF;
    s->io_buffer[3] = 0xFF;
}

// Replaces the whole status, so BUSY_STAT and DRQ_STAT go away together with the window. It raises
// no interrupt: a handler that returns true gets one from ide_bus_exec_cmd, and asynchronous paths
// call ide_bus_set_irq after it.
void ide_abort_command(IDEState *s)
{
    s->end_transfer_func = ide_transfer_stop;
    s->data_ptr = s->io_buffer;
    s->data_end = s->io_buffer;
    s->status = READY_STAT | ERR_STAT;
    s->error = ABRT_ERR;
    ide_cmd_done(s);
}

// The direction of a window is known by its end routine alone: sector writes and the ATAPI packet
// come from the guest, all else goes to it. A new end routine that consumes guest data has to be
// added here, or the port would refuse the writes.
static bool ide_is_pio_out(IDEState *s)
{
    if (s->end_transfer_func == ide_sector_write || s->end_transfer_func == ide_atapi_cmd) {
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Registers

static bool ide_no_drive(IDEBusState *bus)
{
    // With neither drive attached the registers read as 0. With one drive, the ports answer from
    // the selected unit's state.
    return !bus->ifs[0].blk && !bus->ifs[1].blk;
}

// A selected slave that does not exist reads 0 for status and error and ignores commands, while
// the address registers still return their values.
static bool ide_empty_slave(IDEBusState *bus)
{
    return (bus->unit & 1) && !bus->ifs[1].blk;
}

uint32_t ide_ioport_read(void *opaque, uint32_t addr)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    IDEState *s = ide_bus_active_if(bus);
    uint32_t reg = addr & 7;
    bool hob = bus->cmd & IDE_CTRL_HOB;
    uint32_t ret = 0;

    switch (reg) {
    case 0:
        // A byte read of the data port still consumes a whole word, of which the low byte is
        // returned; with 8-bit transfers enabled it consumes one byte.
        ret = ide_data_readw(opaque, addr) & 0xFF;
        break;
    case 1:
        if (ide_no_drive(bus) || ide_empty_slave(bus)) {
            ret = 0;
        } else {
            // The high-order bit in bus->cmd makes the register reads return the previously
            // written value, which is how the guest reads back the upper half of a 48-bit address
            // or count.
            ret = hob ? s->hob_feature : s->error;
        }
        break;
    case 2:
        ret = ide_no_drive(bus) ? 0 : hob ? s->hob_nsector : (s->nsector & 0xFF);
        break;
    case 3:
        ret = ide_no_drive(bus) ? 0 : hob ? s->hob_sector : s->sector;
        break;
    case 4:
        ret = ide_no_drive(bus) ? 0 : hob ? s->hob_lcyl : s->lcyl;
        break;
    case 5:
        ret = ide_no_drive(bus) ? 0 : hob ? s->hob_hcyl : s->hcyl;
        break;
    case 6:
        ret = ide_no_drive(bus) ? 0 : s->select;
        break;
    default:
        ret = (ide_no_drive(bus) || ide_empty_slave(bus)) ? 0 : s->status;
        // Reading the status here acknowledges the interrupt. ide_status_read returns the same
        // value without lowering the line, so the guest can poll there without losing an
        // interrupt.
        yavo_irq_lower(bus->irq);
        break;
    }
    trace_ide_ioport_read(addr, reg, ret, bus, s);
    return ret;
}

uint32_t ide_status_read(void *opaque, uint32_t addr)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    IDEState *s = ide_bus_active_if(bus);
    uint32_t ret = (ide_no_drive(bus) || ide_empty_slave(bus)) ? 0 : s->status;
    trace_ide_status_read(addr, ret, bus, s);
    return ret;
}

void ide_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    IDEState *s = ide_bus_active_if(bus);
    uint32_t reg = addr & 7;

    trace_ide_ioport_write(addr, reg, val, bus, s);
    if (reg == 7) {
        bus->cmd &= ~IDE_CTRL_HOB;
        // The line is lowered before the command runs, because a command may complete inside
        // ide_bus_exec_cmd and raise it again; the other order would wipe out that new interrupt.
        yavo_irq_lower(bus->irq);
        ide_bus_exec_cmd(bus, val);
        return;
    }
    // A register write while a command is busy or waits for data is ignored, since the running
    // transfer keeps its position in these registers.
    if (s->status & (BUSY_STAT | DRQ_STAT)) {
        return;
    }
    // The data port takes no byte writes; words and double words have their own handlers.
    if (reg == 0) {
        return;
    }
    bus->cmd &= ~IDE_CTRL_HOB;
    // Both units get the value, whichever is selected, as the two drives share the cable. Only
    // status, error and data belong to the selected one.
    for (int i = 0; i < 2; i++) {
        IDEState *d = &bus->ifs[i];
        switch (reg) {
        case 1:
            d->hob_feature = d->feature;
            d->feature = (uint8_t)val;
            break;
        case 2:
            // Two writes in a row form one wide value: writing 0x01 and then 0x00 leaves
            // hob_nsector = 1 and nsector = 0, which an LBA48 command reads as 256 sectors.
            d->hob_nsector = (uint8_t)d->nsector;
            d->nsector = val & 0xFF;
            break;
        case 3:
            d->hob_sector = d->sector;
            d->sector = (uint8_t)val;
            break;
        case 4:
            d->hob_lcyl = d->lcyl;
            d->lcyl = (uint8_t)val;
            break;
        case 5:
            d->hob_hcyl = d->hcyl;
            d->hcyl = (uint8_t)val;
            break;
        case 6:
            d->select = (uint8_t)(val | 0xA0);
            break;
        }
    }
    if (reg == 6) {
        // Bit 4 picks the unit. It changes after the loop, and later accesses go to the drive it
        // names.
        bus->unit = (val >> 4) & 1;
    }
}

// Leaves the signature by which a guest tells the drive kinds apart after a reset or a diagnostic.
// A CD gets a status of 0 and no interrupt. The error register becomes 0x01 without ERR_STAT, so
// callers must not pass through the final check in ide_bus_exec_cmd.
static void ide_execute_diagnostic_outputs(IDEState *s, bool irq)
{
    s->select = 0xA0;
    s->nsector = 1;
    s->sector = 1;
    if (s->drive_kind == IDE_CD) {
        s->lcyl = 0x14;
        s->hcyl = 0xEB;
        s->status = 0;
        s->error = 0x01;
    } else {
        s->status = READY_STAT | SEEK_STAT;
        s->error = 0x01;
        s->lcyl = s->hcyl = s->blk ? 0 : 0xFF;
        if (irq) {
            ide_bus_set_irq(s->bus);
        }
    }
}

// The deferred half of a soft reset, for both units. Transfers are stopped and cancelled before
// ide_reset clears the state they would touch, and the diagnostic values go in last because
// ide_reset writes the same registers.
static void ide_bus_perform_srst(void *opaque)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    for (int i = 0; i < 2; i++) {
        IDEState *s = &bus->ifs[i];
        s->status = (uint8_t)((s->status & ~(BUSY_STAT | DRQ_STAT)) | BUSY_STAT);
        ide_halt_transfer(s);
        ide_cancel_dma_sync(s);
        ide_reset(s);
        ide_execute_diagnostic_outputs(s, true);
    }
    // Clears the reset bit, so that the next write with the bit set is seen as a new request by
    // ide_ctrl_write.
    bus->cmd &= ~IDE_CTRL_RESET;
}

void ide_ctrl_write(void *opaque, uint32_t addr, uint32_t val)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    trace_ide_ctrl_write(addr, val, bus);
    // Reacts to the bit going from 0 to 1; repeating the write before the bottom half has run does
    // not queue a second one. Both drives show busy at once, which makes register writes and
    // commands wait for the reset.
    if (!(bus->cmd & IDE_CTRL_RESET) && (val & IDE_CTRL_RESET)) {
        bus->ifs[0].status |= BUSY_STAT;
        bus->ifs[1].status |= BUSY_STAT;
        aio_bh_schedule_oneshot(yavo_get_aio_context(), ide_bus_perform_srst, bus);
    }
    // Stored after the test above, which needs the old value. The bottom half sees the new
    // interrupt-disable bit when it raises its interrupt.
    bus->cmd = (uint8_t)val;
}

// Moves `len` bytes of the window; false when the window has no room.
static bool ide_data_window(IDEState *s, int len)
{
    return s->data_ptr + len <= s->data_end;
}

static void ide_data_advance(IDEState *s, int len)
{
    s->data_ptr += len;
    if (s->data_ptr >= s->data_end) {
        // DRQ_STAT goes before the end routine runs, because that routine may open the next window
        // and set it again; clearing it afterwards would stall a transfer of several steps.
        s->status &= ~DRQ_STAT;
        s->end_transfer_func(s);
    }
}

uint32_t ide_data_readw(void *opaque, uint32_t addr)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    IDEState *s = ide_bus_active_if(bus);
    uint32_t ret = 0;

    // Reads count only while a window is open in the direction of the guest. Otherwise the access
    // returns 0 and the pointer stays, so a stray read cannot shift the data.
    if (!(s->status & DRQ_STAT) || ide_is_pio_out(s)) {
        return 0;
    }
    int len = s->eight_bit_io ? 1 : 2;
    // A window with fewer bytes left than the access needs is not touched, so data_ptr cannot run
    // past data_end.
    if (!ide_data_window(s, len)) {
        return 0;
    }
    ret = s->eight_bit_io ? s->data_ptr[0] : get_le16(s->data_ptr);
    ide_data_advance(s, len);
    trace_ide_data_readw(addr, ret, bus, s);
    return ret;
}

void ide_data_writew(void *opaque, uint32_t addr, uint32_t val)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    IDEState *s = ide_bus_active_if(bus);

    trace_ide_data_writew(addr, val, bus, s);
    if (!(s->status & DRQ_STAT) || !ide_is_pio_out(s)) {
        return;
    }
    int len = s->eight_bit_io ? 1 : 2;
    if (!ide_data_window(s, len)) {
        return;
    }
    if (s->eight_bit_io) {
        s->data_ptr[0] = (uint8_t)val;
    } else {
        put_le16(s->data_ptr, (uint16_t)val);
    }
    ide_data_advance(s, len);
}

uint32_t ide_data_readl(void *opaque, uint32_t addr)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    IDEState *s = ide_bus_active_if(bus);

    if (!(s->status & DRQ_STAT) || ide_is_pio_out(s) || !ide_data_window(s, 4)) {
        return 0;
    }
    // Two little-endian halves: bytes 11 22 33 44 give 0x44332211. Double-word accesses move four
    // bytes whatever eight_bit_io says.
    uint32_t ret = (uint32_t)get_le16(s->data_ptr) | (uint32_t)get_le16(s->data_ptr + 2) << 16;
    ide_data_advance(s, 4);
    trace_ide_data_readl(addr, ret, bus, s);
    return ret;
}

void ide_data_writel(void *opaque, uint32_t addr, uint32_t val)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    IDEState *s = ide_bus_active_if(bus);

    trace_ide_data_writel(addr, val, bus, s);
    if (!(s->status & DRQ_STAT) || !ide_is_pio_out(s) || !ide_data_window(s, 4)) {
        return;
    }
    put_le16(s->data_ptr, (uint16_t)val);
    put_le16(s->data_ptr + 2, (uint16_t)(val >> 16));
    ide_data_advance(s, 4);
}

// A string of LEN-byte data-port reads (INS) or writes (OUTS) at once: the
// part of COUNT that the transfer window holds, moved as that many single
// accesses would move it (the last one that empties the window ends the
// transfer step). Nothing is moved while the device would answer single
// accesses otherwise (no data request, the other direction, 8-bit
// transfers) or while the accesses are traced one by one.
static uint32_t ide_data_block(IDEBusState *bus, uint8_t *in, const uint8_t *out, uint32_t count,
                               int len)
{
    IDEState *s = ide_bus_active_if(bus);
    // Picks the trace event of the single access that this block replaces. When it is enabled the
    // block moves nothing, so the trace still shows one line per access.
    const uint16_t *traced = len == 2 ? (in ? &_TRACE_ide_data_readw_DSTATE : &_TRACE_ide_data_writew_DSTATE)
                                      : (in ? &_TRACE_ide_data_readl_DSTATE : &_TRACE_ide_data_writel_DSTATE);
    if (!(s->status & DRQ_STAT) || ide_is_pio_out(s) != (out != nullptr) || s->eight_bit_io ||
        trace_event_should_emit(traced)) {
        return 0;
    }
    // With 512 bytes left and word accesses room is 256; a count of 1000 then moves 256 and
    // returns 256, and a count of 100 moves 100. The result tells the caller how many accesses
    // were done.
    int64_t room = (s->data_end - s->data_ptr) / len;
    uint32_t n = room < (int64_t)count ? (uint32_t)(room > 0 ? room : 0) : count;
    if (n == 0) {
        return 0;
    }
    if (in) {
        memcpy(in, s->data_ptr, (size_t)n * len);
    } else {
        memcpy(s->data_ptr, out, (size_t)n * len);
    }
    // One advance for the whole block has the same effect as n single ones, because the end
    // routine runs only when data_ptr reaches data_end, and n stops there at the latest.
    ide_data_advance(s, (int)n * len);
    return n;
}

static uint32_t ide_data_read_blockw(void *opaque, uint32_t, uint8_t *buf, uint32_t count)
{
    return ide_data_block((IDEBusState *)opaque, buf, nullptr, count, 2);
}

static uint32_t ide_data_write_blockw(void *opaque, uint32_t, const uint8_t *buf, uint32_t count)
{
    return ide_data_block((IDEBusState *)opaque, nullptr, buf, count, 2);
}

static uint32_t ide_data_read_blockl(void *opaque, uint32_t, uint8_t *buf, uint32_t count)
{
    return ide_data_block((IDEBusState *)opaque, buf, nullptr, count, 4);
}

static uint32_t ide_data_write_blockl(void *opaque, uint32_t, const uint8_t *buf, uint32_t count)
{
    return ide_data_block((IDEBusState *)opaque, nullptr, buf, count, 4);
}

// The byte handlers cover all eight registers, while word and double-word accesses reach the data
// port at offset 0 alone. The last two entries of a row are the block versions, which the byte row
// does without.
static const PortIoRange ide_portio_list[] = {
    {0, 8, 1, ide_ioport_read, ide_ioport_write, nullptr, nullptr},
    {0, 1, 2, ide_data_readw, ide_data_writew, ide_data_read_blockw, ide_data_write_blockw},
    {0, 1, 4, ide_data_readl, ide_data_writel, ide_data_read_blockl, ide_data_write_blockl},
    PORTIO_END_OF_LIST(),
};

static const PortIoRange ide_portio2_list[] = {
    {0, 1, 1, ide_status_read, ide_ctrl_write},
    PORTIO_END_OF_LIST(),
};

int ide_init_ioport(IDEBusState *bus, IsaDevice *dev, int iobase, int iobase2)
{
    int ret = isa_register_portio_list(dev, &bus->portio_list, (uint16_t)iobase, ide_portio_list,
                                       bus, "ide");
    // The second range, with status and control, is optional: iobase2 of 0 leaves it out, and it
    // is not tried when the first registration failed.
    if (ret == 0 && iobase2) {
        ret = isa_register_portio_list(dev, &bus->portio2_list, (uint16_t)iobase2,
                                       ide_portio2_list, bus, "ide");
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Resets

static void ide_readahead_drop(IDEState *s);

void ide_reset(IDEState *s)
{
    trace_ide_reset(s);
    // Sectors read ahead belong to the command being thrown away; kept, they could be served to a
    // later read.
    ide_readahead_drop(s);
    if (s->pio_aiocb) {
        // pio_cancelling is set only around the cancel, so a read or write completion that runs
        // inside it sees through ide_pio_cancelled that it must leave the drive alone. The state
        // is written below, after that callback is over.
        s->pio_cancelling = true;
        blk_aio_cancel(s->pio_aiocb);
        s->pio_cancelling = false;
        s->pio_aiocb = nullptr;
    }
    // Set by a feature command: the guest's geometry from cmd_specify then lasts until the reset
    // and the configured one comes back. Without the flag the changed geometry survives.
    if (s->revert_on_reset) {
        s->revert_on_reset = false;
        s->heads = s->default_heads;
        s->sectors = s->default_sectors;
    }
    s->lba48 = 0;
    s->select = 0xA0;
    s->status = READY_STAT | SEEK_STAT;
    // Zero turns the multiple-sector commands off: they abort until the guest sets a count.
    s->mult_sectors = s->drive_kind == IDE_CF ? 0 : 16;
    s->feature = 0;
    s->error = 0;
    s->nsector = 1;
    s->sector = 1;
    s->lcyl = 0;
    s->hcyl = 0;
    s->hob_feature = s->hob_sector = s->hob_nsector = s->hob_lcyl = s->hob_hcyl = 0;
    s->sense_key = 0;
    s->asc = 0;
    s->tray_open = false;
    s->tray_locked = false;
    s->cdrom_changed = 0;
    s->packet_transfer_size = 0;
    s->elementary_transfer_size = 0;
    s->io_buffer_index = 0;
    s->cd_sector_size = 0;
    s->atapi_dma = 0;
    s->io_buffer_size = 0;
    s->req_nb_sectors = 0;
    // The cylinder registers carry the signature of the drive kind, so drive_kind and blk have to
    // be set before the reset, as ide_init_drive does.
    if (s->drive_kind == IDE_CD) {
        s->lcyl = 0x14;
        s->hcyl = 0xEB;
    } else if (!s->blk) {
        s->lcyl = 0xFF;
        s->hcyl = 0xFF;
    }
    s->end_transfer_func = ide_dummy_transfer_stop;
    // Called directly as well as stored: it writes to io_buffer, so the buffer must be allocated
    // before the first reset.
    ide_dummy_transfer_stop(s);
    s->media_changed = 0;
}

void ide_bus_reset(IDEBusState *bus)
{
    // The request is cancelled while the provider and both drives still hold the state it was
    // started with; after that the units are reset, and the provider's own reset comes last.
    if (bus->dma->aiocb) {
        trace_ide_bus_reset_aio();
        blk_aio_cancel(bus->dma->aiocb);
        bus->dma->aiocb = nullptr;
    }
    bus->unit = 0;
    bus->cmd = 0;
    ide_reset(&bus->ifs[0]);
    ide_reset(&bus->ifs[1]);
    bus->cmd &= ~IDE_CTRL_HOB;
    if (bus->dma->ops->reset) {
        bus->dma->ops->reset(bus->dma);
    }
}

// ---------------------------------------------------------------------------
// DMA start and end

void ide_start_dma(IDEState *s, BlockCompletionFunc *cb)
{
    s->io_buffer_index = 0;
    // The record is made before the provider starts, since an error may stop the request at any
    // time after that.
    ide_set_retry(s);
    s->dma_cb = cb;
    if (s->bus->dma->ops->start_dma) {
        s->bus->dma->ops->start_dma(s->bus->dma, s, cb);
    }
}

// Ends the use of a scatter list. tx_bytes is what was really transferred; the error and
// short-table paths pass 0, which releases the list and leaves io_buffer_offset where it was.
void ide_dma_buf_commit(IDEState *s, uint32_t tx_bytes)
{
    if (s->bus->dma->ops->commit_buf) {
        s->bus->dma->ops->commit_buf(s->bus->dma, tx_bytes);
    }
    s->io_buffer_offset += tx_bytes;
    yavo_sglist_destroy(&s->sg);
}

// Closes a DMA command. The request pointer and the retry record go first, so the provider's hook
// already sees an idle bus. `more` tells it that its table describes more data than the command
// used.
void ide_set_inactive(IDEState *s, bool more)
{
    s->bus->dma->aiocb = nullptr;
    ide_clear_retry(s);
    if (s->bus->dma->ops->set_inactive) {
        s->bus->dma->ops->set_inactive(s->bus->dma, more);
    }
    ide_cmd_done(s);
}

// Releases the scatter list, sets the error registers, then closes the DMA and raises the
// interrupt last, so that the guest's handler finds the final status.
void ide_dma_error(IDEState *s)
{
    ide_dma_buf_commit(s, 0);
    ide_abort_command(s);
    ide_set_inactive(s, false);
    ide_bus_set_irq(s->bus);
}

// ---------------------------------------------------------------------------
// Buffered reads: a cancelled read never writes the caller's buffer.

struct IDEBufferedRequest {
    IDEBufferedRequest *next;
    YAVOIOVector *original_yiov;
    BlockCompletionFunc *original_cb;
    void *original_opaque;
    // Set once the caller has been answered with -ECANCELED. The backend may still be filling the
    // private buffer, so the request stays linked and allocated until its own completion, which
    // then skips the caller.
    bool orphaned;
    // Describes the private buffer. yiov points at this member, so the request must not move in
    // memory while the read runs.
    struct iovec iov;
    YAVOIOVector yiov;
    IDEState *s;
};

static void ide_buffered_unlink(IDEState *s, IDEBufferedRequest *req)
{
    for (IDEBufferedRequest **p = &s->buffered_requests; *p; p = &(*p)->next) {
        if (*p == req) {
            *p = req->next;
            return;
        }
    }
}

static void ide_buffered_readv_cb(void *opaque, int ret)
{
    IDEBufferedRequest *req = (IDEBufferedRequest *)opaque;
    IDEState *s = req->s;
    if (!req->orphaned) {
        // Data reaches the caller's buffer on success alone; a failed read leaves it as it was.
        if (!ret) {
            g_assert(req->yiov.size == req->original_yiov->size);
            yavo_iovec_from_buf(req->original_yiov, 0, req->iov.iov_base, req->original_yiov->size);
        }
        req->original_cb(req->original_opaque, ret);
    }
    ide_buffered_unlink(s, req);
    // Freed here for normal and orphaned requests alike, as this completion is the last user of
    // the buffer.
    yavo_vfree(req->iov.iov_base);
    g_free(req);
}

BlockAIOCB *ide_buffered_readv(IDEState *s, int64_t sector_num, YAVOIOVector *iov,
                               int nb_sectors, BlockCompletionFunc *cb, void *opaque)
{
    int count = 0;
    for (IDEBufferedRequest *r = s->buffered_requests; r; r = r->next) {
        count++;
    }
    // Cancelled reads stay in the list until the backend finishes, so a guest that resets over and
    // over could pile them up. With more than 16 waiting, a new read fails with -EIO through the
    // usual callback.
    if (count > MAX_BUFFERED_REQS) {
        return blk_abort_aio_request(s->blk, cb, opaque, -EIO);
    }
    (void)nb_sectors;
    IDEBufferedRequest *req = g_new0(IDEBufferedRequest, 1);
    req->original_yiov = iov;
    req->original_cb = cb;
    req->original_opaque = opaque;
    req->s = s;
    // The read goes to a buffer of its own, aligned for the backend, and is copied on completion.
    // This is what allows ide_cancel_dma_sync to return without waiting for these reads.
    req->iov.iov_base = blk_blockalign(s->blk, iov->size);
    req->iov.iov_len = iov->size;
    yavo_iovec_init_external(&req->yiov, &req->iov, 1);
    req->next = s->buffered_requests;
    // Linked before the read is issued, so that the completion finds the request in the list when
    // it unlinks it.
    s->buffered_requests = req;
    // Sector numbers turn into byte offsets with a shift by 9, for 512-byte sectors.
    return blk_aio_preadv(s->blk, sector_num << 9, &req->yiov, 0, ide_buffered_readv_cb, req);
}

void ide_cancel_dma_sync(IDEState *s)
{
    // Buffered reads are answered at once and marked, not waited for. The flag also keeps a second
    // cancel from calling the same callback twice.
    for (IDEBufferedRequest *req = s->buffered_requests; req; req = req->next) {
        if (!req->orphaned) {
            trace_ide_cancel_dma_sync_buffered((void *)req->original_cb, req);
            req->original_cb(req->original_opaque, -ECANCELED);
        }
        req->orphaned = true;
    }
    // Other DMA works directly on guest memory and has to end before a reset goes on. The
    // provider's one request pointer serves both units, so both backends are drained.
    if (s->bus->dma->aiocb) {
        trace_ide_cancel_dma_sync_remaining();
        if (s->bus->ifs[0].blk) {
            blk_drain(s->bus->ifs[0].blk);
        }
        if (s->bus->ifs[1].blk) {
            blk_drain(s->bus->ifs[1].blk);
        }
        // A provider whose request could not drain (no backend left) forgets it.
        s->bus->dma->aiocb = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Error policy and restart

bool ide_handle_rw_error(IDEState *s, int error, int op)
{
    // `error` is a positive errno and `op` says how to repeat the request. The policy of the
    // backend decides between stop, report and ignore.
    bool is_read = (op & IDE_RETRY_READ) != 0;
    int action = blk_get_error_action(s->blk, is_read, error);

    if (action == BLOCK_ERROR_ACTION_STOP) {
        // The restart re-issues this drive's request.
        if (s->bus->retry_unit != s->unit) {
            ide_set_retry(s);
        }
        // Stop raises no error for the guest. The kind of request is kept in error_status, before
        // blk_error_action is told, and ide_restart_bh repeats it once the machine runs again.
        s->bus->error_status = op;
    } else if (action == BLOCK_ERROR_ACTION_REPORT) {
        block_acct_failed(blk_get_stats(s->blk), &s->acct);
        if (op & IDE_RETRY_DMA) {
            ide_dma_error(s);
        } else if ((op & 0xF8) == IDE_RETRY_READ) {
            ide_atapi_io_error(s, -error);
        } else {
            ide_abort_command(s);
            ide_bus_set_irq(s->bus);
        }
    }
    blk_error_action(s->blk, action, is_read, error);
    // True tells the caller to leave the request alone, since it was reported or will be repeated.
    // With the ignore policy the caller goes on as if the sectors had been transferred.
    return action != BLOCK_ERROR_ACTION_IGNORE;
}

// Puts back the position from the retry record and starts the DMA from there. The provider is told
// first, so that it can set up its own table again before prepare_buf asks for it.
static void ide_restart_dma(IDEState *s, int dma_cmd)
{
    ide_set_sector(s, s->bus->retry_sector_num);
    s->nsector = s->bus->retry_nsector;
    if (!ide_dma_is_nop(s->bus)) {
        s->bus->dma->ops->restart_dma(s->bus->dma);
    }
    // Zero makes the first pass of ide_dma_cb count no sectors as done; a leftover size would skip
    // part of the request.
    s->io_buffer_size = 0;
    s->dma_cmd = dma_cmd;
    ide_start_dma(s, ide_dma_cb);
}

static void ide_restart_bh(void *opaque)
{
    IDEBusState *bus = (IDEBusState *)opaque;
    // The bottom half deletes itself, and the null pointer lets ide_restart_cb create one for the
    // next resume.
    yavo_bh_delete(bus->bh);
    bus->bh = nullptr;
    int error_status = bus->error_status;
    if (!error_status) {
        return;
    }
    // Cleared before the restart, because the repeated request may fail again and record a new
    // value that must not be lost.
    bus->error_status = 0;
    // A request of the host adapter is left to the provider's restart hook. All others belong to a
    // drive, so the bus first selects the unit that failed; the guest may have selected the other
    // one since.
    if (!(error_status & IDE_RETRY_HBA)) {
        // The request to restart belongs to the retry unit.
        if (bus->retry_unit > 1) {
            return;
        }
        bus->unit = bus->retry_unit;
    }
    IDEState *s = ide_bus_active_if(bus);
    if (error_status & IDE_RETRY_HBA) {
        if (bus->dma->ops->restart) {
            bus->dma->ops->restart(bus->dma);
        }
    } else if (error_status & IDE_RETRY_DMA) {
        if (!s->blk) {
            return;
        }
        if (error_status & IDE_RETRY_TRIM) {
            ide_restart_dma(s, IDE_DMA_TRIM);
        } else {
            ide_restart_dma(s, (error_status & IDE_RETRY_READ) ? IDE_DMA_READ : IDE_DMA_WRITE);
        }
    } else if (error_status & IDE_RETRY_PIO) {
        if (!s->blk) {
            return;
        }
        // PIO needs no stored position: the sector registers and nsector advance only after a step
        // succeeds, so they still name the failed one. For a write, its data is still in
        // io_buffer.
        if (error_status & IDE_RETRY_READ) {
            ide_sector_read(s);
        } else {
            ide_sector_write(s);
        }
    } else if (error_status & IDE_RETRY_FLUSH) {
        ide_flush_cache(s);
    } else if ((error_status & 0xF8) == IDE_RETRY_READ) {
        // A saved stream may name any end routine: only restart a packet
        // command that is still one.
        if (s->end_transfer_func == ide_atapi_cmd && s->drive_kind == IDE_CD) {
            ide_atapi_dma_restart(s);
        }
    }
}

static void ide_restart_cb(void *opaque, bool running, RunState state)
{
    (void)state;
    IDEBusState *bus = (IDEBusState *)opaque;
    // Acts on the change to running, and only if no bottom half is waiting. The work is deferred
    // so that it does not run inside the state-change notification.
    if (!running || bus->bh) {
        return;
    }
    bus->bh = yavo_bh_new(ide_restart_bh, bus);
    yavo_bh_schedule(bus->bh);
}

void ide_bus_register_restart_cb(IDEBusState *bus)
{
    // Looks at the provider in place now, so the provider has to be set with ide_bus_set_dma
    // before this call.
    if (bus->dma->ops->restart_dma) {
        bus->vmstate = yavo_add_vm_change_state_handler(ide_restart_cb, bus);
    }
}

// ---------------------------------------------------------------------------
// PIO reads and writes

static void ide_readahead_drop(IDEState *s)
{
    // Forgets buffered sectors and allows reading ahead again. It runs at reset, at the start of a
    // command and after loading saved state, so that no data or setting carries over from an
    // earlier command.
    s->readahead_count = 0;
    s->readahead_pending = 0;
    s->readahead_off = false;
}

// Forgets the completed PIO request; true when a reset cancelled it: the
// transfer then ends here (the reset sets the drive's state).
static bool ide_pio_cancelled(IDEState *s, int ret)
{
    s->pio_aiocb = nullptr;
    if (!s->pio_cancelling) {
        return false;
    }
    // A cancelled request closes its accounting entry and does no more; status and registers are
    // left to ide_reset, which is on the call stack.
    s->readahead_pending = 0;
    if (s->blk) {
        if (ret == 0) {
            block_acct_done(blk_get_stats(s->blk), &s->acct);
        } else {
            block_acct_failed(blk_get_stats(s->blk), &s->acct);
        }
    }
    return true;
}

// A PIO step of N sectors: a command with sectors left moves at least one
// a step, or it would repeat for ever. Aborts it otherwise (false).
static bool ide_pio_step_ok(IDEState *s, int n)
{
    if (n > 0) {
        return true;
    }
    ide_abort_command(s);
    ide_bus_set_irq(s->bus);
    return false;
}

static void ide_sector_read_cb(void *opaque, int ret)
{
    IDEState *s = (IDEState *)opaque;
    if (ide_pio_cancelled(s, ret)) {
        return;
    }
    // The read that just ended covered more than the guest's current step. The flag is taken down
    // first, as both outcomes below may lead to another read.
    if (s->readahead_pending) {
        int ahead = s->readahead_pending;
        s->readahead_pending = 0;
        if (ret != 0) {
            // Read the step alone: it, or a later step, reports the error
            // as the drive would.
            block_acct_failed(blk_get_stats(s->blk), &s->acct);
            // Stays set until the next command, so the remaining steps go one by one. If sector 5
            // of 8 is bad, steps 1 to 4 still succeed and the error shows at the fifth.
            s->readahead_off = true;
            ide_sector_read(s);
            return;
        }
        // The registers still point at the first sector of the request, so the buffer now holds
        // sectors readahead_first up to readahead_first + ahead - 1.
        s->readahead_first = ide_get_sector(s);
        s->readahead_count = ahead;
    }
    s->status &= ~BUSY_STAT;
    if (ret != 0) {
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_PIO | IDE_RETRY_READ)) {
            return;
        }
    }
    block_acct_done(blk_get_stats(s->blk), &s->acct);
    int n = (int)MIN(s->nsector, (uint32_t)s->req_nb_sectors);
    // Registers and count move on before the window opens, so that ide_sector_read, which runs at
    // its end, starts at the next step and finds nsector 0 after the last.
    ide_set_sector(s, ide_get_sector(s) + n);
    s->nsector -= n;
    // Sector count was checked against the buffer when the read started.
    ide_transfer_start(s, s->io_buffer, n * 512, ide_sector_read);
    // Raised after the window is open, so a guest that reacts at once finds DRQ_STAT set.
    ide_bus_set_irq(s->bus);
}

// Both the start of a PIO read and the end routine of its windows: it runs once per step, and once
// more with nsector 0 to finish. Between steps the backend completion or the buffered data leads
// to the next window.
void ide_sector_read(IDEState *s)
{
    s->status = READY_STAT | SEEK_STAT;
    s->error = 0;
    ide_set_retry(s);
    int64_t sector_num = ide_get_sector(s);
    if (s->nsector == 0) {
        ide_transfer_stop(s);
        return;
    }
    s->status |= BUSY_STAT;
    int n = (int)MIN(s->nsector, (uint32_t)s->req_nb_sectors);
    if (n > 256) {
        n = 256;  // the buffer holds at most 256 sectors
        s->req_nb_sectors = 256;
    }
    if (!ide_pio_step_ok(s, n)) {
        return;
    }
    // A step already read ahead: its data is in the buffer.
    if (s->readahead_count && sector_num >= s->readahead_first &&
        sector_num + n <= s->readahead_first + s->readahead_count) {
        trace_ide_sector_read(sector_num, n);
        s->status &= ~BUSY_STAT;
        ide_set_sector(s, sector_num + n);
        s->nsector -= n;
        // Example: a read of 8 sectors from 1000 leaves readahead_first = 1000 and a count of 8.
        // The second step wants sector 1001, so its window starts at (1001 - 1000) * 512 = byte
        // 512, and no new request is made.
        ide_transfer_start(s, s->io_buffer + (sector_num - s->readahead_first) * 512, n * 512,
                           ide_sector_read);
        ide_bus_set_irq(s->bus);
        return;
    }
    // The buffer is about to be overwritten, so what it held no longer counts as read ahead.
    s->readahead_count = 0;
    // A command that moves one sector per step on the legacy ports reads
    // the rest of its sectors (up to the buffer's 256) with its first step:
    // one request instead of one per sector.
    int len = n;
    // Providers with pio_transfer are left out, and so is a command whose combined read has
    // failed. A step that already covers all remaining sectors has nothing to read ahead.
    if (n < 256 && (uint32_t)n < s->nsector && !s->readahead_off && s->blk &&
        !s->bus->dma->ops->pio_transfer) {
        int ahead = (int)MIN(s->nsector, 256u);
        // If the longer range passes the end of the medium, the step is read alone, so the valid
        // sectors are delivered before the command fails.
        if (ide_sect_range_ok(s, (uint64_t)sector_num, (uint64_t)ahead)) {
            len = ahead;
            s->readahead_pending = ahead;
        }
    }
    trace_ide_sector_read(sector_num, n);
    // Only the step itself decides about the abort. readahead_pending cannot be set here, since
    // the longer range was checked and contains this one.
    if (!s->blk || !ide_sect_range_ok(s, (uint64_t)sector_num, (uint64_t)n)) {
        ide_abort_command(s);
        ide_bus_set_irq(s->bus);
        if (s->blk) {
            block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_READ);
        }
        return;
    }
    s->iov.iov_base = s->io_buffer;
    s->iov.iov_len = (size_t)len * 512;
    yavo_iovec_init_external(&s->yiov, &s->iov, 1);
    block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)len * 512, BLOCK_ACCT_READ);
    // Going through the buffered read keeps io_buffer untouched until completion, so a cancelled
    // read cannot write into the buffer of a later command. The pointer is kept for ide_reset.
    s->pio_aiocb = ide_buffered_readv(s, sector_num, &s->yiov, len, ide_sector_read_cb, s);
}

// Delivers the interrupt that ide_sector_write_cb held back.
static void ide_sector_write_timer_cb(void *opaque)
{
    IDEState *s = (IDEState *)opaque;
    ide_bus_set_irq(s->bus);
}

static void ide_sector_write_cb(void *opaque, int ret)
{
    IDEState *s = (IDEState *)opaque;
    if (ide_pio_cancelled(s, ret)) {
        return;
    }
    s->status &= ~BUSY_STAT;
    if (ret != 0) {
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_PIO)) {
            return;
        }
    }
    block_acct_done(blk_get_stats(s->blk), &s->acct);
    // The same step size that ide_sector_write computed, as neither nsector nor req_nb_sectors
    // changed in between. With 10 sectors left and 8 a step, this pass finishes 8 and the window
    // below asks for 2.
    int n = (int)MIN(s->nsector, (uint32_t)s->req_nb_sectors);
    s->nsector -= n;
    ide_set_sector(s, ide_get_sector(s) + n);
    if (s->nsector == 0) {
        ide_transfer_stop(s);
    } else {
        int n1 = (int)MIN(s->nsector, (uint32_t)s->req_nb_sectors);
        // The next window opens before the interrupt, so the guest's handler can send data at
        // once.
        ide_transfer_start(s, s->io_buffer, n1 * 512, ide_sector_write);
    }
    // With the workaround on, every sixteenth interrupt comes 1,000,000 ns (1 ms) of virtual time
    // later; the others are raised straight away.
    if (s->win2k_install_hack && ((++s->irq_count % 16) == 0)) {
        timer_mod(&s->sector_write_timer,
                  yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 1000000);
    } else {
        ide_bus_set_irq(s->bus);
    }
}

// The end routine of a write window: it runs when the guest has filled the buffer, not when the
// command starts. The completion then opens the window for the next step.
void ide_sector_write(IDEState *s)
{
    s->status = READY_STAT | SEEK_STAT | BUSY_STAT;
    int64_t sector_num = ide_get_sector(s);
    int n = (int)MIN(s->nsector, (uint32_t)s->req_nb_sectors);
    if (n > 256) {
        n = 256;
        s->req_nb_sectors = 256;
    }
    trace_ide_sector_write(sector_num, n);
    if (!ide_pio_step_ok(s, n)) {
        return;
    }
    // The range is checked per step, so a write that runs over the end of the medium stores its
    // earlier steps and aborts at the first one that does not fit.
    if (!s->blk || !ide_sect_range_ok(s, (uint64_t)sector_num, (uint64_t)n)) {
        ide_abort_command(s);
        ide_bus_set_irq(s->bus);
        if (s->blk) {
            block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_WRITE);
        }
        return;
    }
    s->iov.iov_base = s->io_buffer;
    s->iov.iov_len = (size_t)n * 512;
    yavo_iovec_init_external(&s->yiov, &s->iov, 1);
    block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)n * 512, BLOCK_ACCT_WRITE);
    s->pio_aiocb = blk_aio_pwritev(s->blk, sector_num << 9, &s->yiov, 0, ide_sector_write_cb, s);
}

// ---------------------------------------------------------------------------
// DMA

typedef struct IDETrimAIOCB {
    // Has to stay the first member: the code casts between the BlockAIOCB pointer handed to
    // callers and this structure.
    BlockAIOCB common;
    IDEState *s;
    YAVOBH *bh;
    int ret;
    YAVOIOVector *yiov;
    bool cancelled;
    int j;       // vector element
    size_t i;    // entry within it
} IDETrimAIOCB;

static void trim_aio_cancel(BlockAIOCB *acb)
{
    IDETrimAIOCB *iocb = (IDETrimAIOCB *)acb;
    // Only leaves a mark. A discard already issued runs to its end, and ide_trim_next then stops
    // with -ECANCELED if it meets another range.
    iocb->cancelled = true;
}

static const AIOCBInfo trim_aiocb_info = {
    .cancel_async = trim_aio_cancel,
    .aiocb_size = sizeof(IDETrimAIOCB),
};

// The single place where a trim reports its result. blk is read out first, because the request may
// be gone after the unref while the in-flight count still has to be dropped.
static void ide_trim_bh_cb(void *opaque)
{
    IDETrimAIOCB *iocb = (IDETrimAIOCB *)opaque;
    BlockBackend *blk = iocb->s->blk;
    iocb->common.cb(iocb->common.opaque, iocb->ret);
    yavo_bh_delete(iocb->bh);
    iocb->bh = nullptr;
    yavo_aio_unref(iocb);
    // Last of all, so that a drain of the backend does not end before the caller's callback has
    // run.
    blk_dec_in_flight(blk);
}

// Completion goes through the bottom half, so the caller's callback does not run inside the
// discard path.
static void ide_trim_finish(IDETrimAIOCB *iocb, int ret)
{
    iocb->ret = ret;
    yavo_bh_schedule(iocb->bh);
}

static void ide_trim_next(IDETrimAIOCB *iocb);

static void ide_trim_discard_cb(void *opaque, int ret)
{
    IDETrimAIOCB *iocb = (IDETrimAIOCB *)opaque;
    BlockAcctStats *stats = blk_get_stats(iocb->s->blk);
    if (ret < 0) {
        block_acct_failed(stats, &iocb->s->acct);
        ide_trim_finish(iocb, ret);
        return;
    }
    block_acct_done(stats, &iocb->s->acct);
    ide_trim_next(iocb);
}

// Issues the next range entry with a non-zero count, or finishes.
static void ide_trim_next(IDETrimAIOCB *iocb)
{
    IDEState *s = iocb->s;
    while (iocb->j < iocb->yiov->niov) {
        struct iovec *v = &iocb->yiov->iov[iocb->j];
        // An entry takes 8 bytes; a shorter remainder at the end of an element is not looked at.
        size_t entries = v->iov_len / 8;
        while (iocb->i < entries) {
            const uint8_t *e = (const uint8_t *)v->iov_base + iocb->i * 8;
            // Advanced before the discard is issued: when ide_trim_discard_cb calls back, the
            // search goes on behind the entry just handled.
            iocb->i++;
            uint64_t val = 0;
            // Little-endian bytes with 48 bits of sector and 16 bits of count. Bytes 00 08 00 00
            // 00 00 10 00 give sector 0x800 = 2048 and count 16, so 8192 bytes are discarded from
            // offset 1048576.
            for (int b = 7; b >= 0; b--) {
                val = val << 8 | e[b];
            }
            uint64_t sector = val & 0x0000FFFFFFFFFFFFULL;
            uint16_t count = (uint16_t)(val >> 48);
            if (count == 0) {
                continue;
            }
            if (iocb->cancelled) {
                ide_trim_finish(iocb, -ECANCELED);
                return;
            }
            // The sector numbers come from guest memory, so they are checked here one range at a
            // time. -EINVAL makes ide_dma_cb abort the command without asking the error policy.
            // Ranges before the bad one have already been discarded.
            if (!ide_sect_range_ok(s, sector, count)) {
                block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_UNMAP);
                ide_trim_finish(iocb, -EINVAL);
                return;
            }
            block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)count << 9,
                             BLOCK_ACCT_UNMAP);
            blk_aio_pdiscard(s->blk, (int64_t)(sector << 9), (int64_t)count << 9,
                             ide_trim_discard_cb, iocb);
            // One discard at a time: the loop is left here and entered again from the callback
            // with j and i kept in the request.
            return;
        }
        iocb->j++;
        iocb->i = 0;
    }
    ide_trim_finish(iocb, 0);
}

static void ide_trim_start_bh(void *opaque)
{
    ide_trim_next((IDETrimAIOCB *)opaque);
}

// Takes the place of a disk read or write in dma_blk_io: yiov holds the guest's range list, which
// is input, and offset has no meaning for it.
static BlockAIOCB *ide_issue_trim(int64_t offset, YAVOIOVector *yiov, BlockCompletionFunc *cb,
                                  void *cb_opaque, void *opaque)
{
    (void)offset;
    IDEState *s = (IDEState *)opaque;
    IDETrimAIOCB *iocb = (IDETrimAIOCB *)blk_aio_get(&trim_aiocb_info, s->blk, cb, cb_opaque);
    iocb->s = s;
    iocb->bh = yavo_bh_new_full(ide_trim_bh_cb, iocb, "ide_trim_bh_cb", nullptr);
    iocb->ret = 0;
    iocb->yiov = yiov;
    iocb->j = 0;
    iocb->i = 0;
    iocb->cancelled = false;
    // Counts the whole trim as one request in flight, including the gaps between discards, so a
    // drain waits for all of it. ide_trim_bh_cb takes the count back.
    blk_inc_in_flight(s->blk);
    // Starting from a bottom half makes sure that the caller has the returned pointer before a
    // callback can run.
    aio_bh_schedule_oneshot(yavo_get_aio_context(), ide_trim_start_bh, iocb);
    return &iocb->common;
}

static BlockAIOCB *ide_dma_blk_read_fn(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                                       void *cb_opaque, void *opaque)
{
    return blk_aio_preadv((BlockBackend *)opaque, offset, iov, 0, cb, cb_opaque);
}

static BlockAIOCB *ide_dma_blk_write_fn(int64_t offset, YAVOIOVector *iov,
                                        BlockCompletionFunc *cb, void *cb_opaque, void *opaque)
{
    return blk_aio_pwritev((BlockBackend *)opaque, offset, iov, 0, cb, cb_opaque);
}

// The direction is seen from the device: a disk write reads guest memory, a disk read fills it.
// The 512 keeps the pieces on sector boundaries.
BlockAIOCB *ide_dma_blk_rw(IDEState *s, DmaScatterList *sg, int64_t offset, bool is_write,
                           BlockCompletionFunc *cb, void *opaque)
{
    if (is_write) {
        return dma_blk_io(sg, (uint64_t)offset, 512, ide_dma_blk_write_fn, s->blk, cb, opaque,
                          DMA_DIRECTION_TO_DEVICE);
    }
    return dma_blk_io(sg, (uint64_t)offset, 512, ide_dma_blk_read_fn, s->blk, cb, opaque,
                      DMA_DIRECTION_FROM_DEVICE);
}

static int ide_dma_retry_flags(int dma_cmd)
{
    switch (dma_cmd) {
    case IDE_DMA_READ:
        return IDE_RETRY_DMA | IDE_RETRY_READ;
    case IDE_DMA_WRITE:
        return IDE_RETRY_DMA;
    case IDE_DMA_TRIM:
        return IDE_RETRY_DMA | IDE_RETRY_TRIM;
    default:
        // DMA commands other than the three above are ATAPI reads. The bare read flag is what
        // ide_handle_rw_error and ide_restart_bh look for.
        return IDE_RETRY_READ;
    }
}

static const char *ide_dma_cmd_str(int dma_cmd)
{
    static const char *const names[] = {"DMA READ", "DMA WRITE", "DMA TRIM", "DMA ATAPI"};
    return dma_cmd >= 0 && dma_cmd < 4 ? names[dma_cmd] : "DMA UNKNOWN CMD";
}

// Runs at the start and after each request. A read of 8 sectors begins with io_buffer_size 0, so n
// = 0 and a request of 4096 bytes is issued; on its completion n = 4096 >> 9 = 8, nsector drops to
// 0 and the command ends.
void ide_dma_cb(void *opaque, int ret)
{
    IDEState *s = (IDEState *)opaque;
    bool stay_active = false;
    BlockAcctType acct_type = s->dma_cmd == IDE_DMA_WRITE ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ;

    // An invalid request is the guest's mistake and not a media error, so it is aborted without
    // the stop or ignore policy. Trim uses this for ranges outside the disk.
    if (ret == -EINVAL) {
        ide_dma_error(s);
        return;
    }
    if (ret < 0) {
        if (ide_handle_rw_error(s, -ret, ide_dma_retry_flags(s->dma_cmd))) {
            // The request is over, so its pointer and scatter list go. A restart maps the guest's
            // memory again through prepare_buf.
            s->bus->dma->aiocb = nullptr;
            ide_dma_buf_commit(s, 0);
            return;
        }
    }

    int64_t n;
    // The prepared buffer is larger than what is left: only nsector sectors are counted, and the
    // provider hears through ide_set_inactive that its table has more.
    if ((int64_t)s->io_buffer_size > (int64_t)s->nsector * 512) {
        n = s->nsector;
        stay_active = true;
    } else {
        n = s->io_buffer_size >> 9;
    }
    int64_t sector_num = ide_get_sector(s);
    if (n > 0) {
        // Sectors counted and bytes mapped must agree, otherwise the address registers would drift
        // from the data.
        g_assert(n * 512 == (int64_t)s->sg.size);
        ide_dma_buf_commit(s, (uint32_t)s->sg.size);
        sector_num += n;
        ide_set_sector(s, sector_num);
        s->nsector -= (uint32_t)n;
    }

    if (s->nsector == 0) {
        s->status = READY_STAT | SEEK_STAT;
        ide_bus_set_irq(s->bus);
        goto eot;
    }

    {
        n = s->nsector;
        s->io_buffer_index = 0;
        s->io_buffer_size = (int32_t)(n * 512);
        // The provider builds s->sg from the guest's table up to the size given. A negative result
        // is a bad table and aborts the command.
        int32_t prep = s->bus->dma->ops->prepare_buf(s->bus->dma, s->io_buffer_size);
        if (prep < 0) {
            ide_dma_error(s);
            return;
        }
        if (prep < n * 512) {
            // The guest's table is shorter than the request.
            s->status = READY_STAT | SEEK_STAT;
            ide_dma_buf_commit(s, 0);
            goto eot;
        }
        trace_ide_dma_cb(s, sector_num, n, ide_dma_cmd_str(s->dma_cmd));
        // Trim is left out because its addresses lie in the data and not in the registers;
        // ide_trim_next checks them.
        if ((s->dma_cmd == IDE_DMA_READ || s->dma_cmd == IDE_DMA_WRITE) &&
            !ide_sect_range_ok(s, (uint64_t)sector_num, (uint64_t)n)) {
            ide_dma_error(s);
            block_acct_invalid(blk_get_stats(s->blk), acct_type);
            return;
        }
        int64_t offset = sector_num << 9;
        switch (s->dma_cmd) {
        case IDE_DMA_READ:
            // Issued with ide_dma_cb as its own completion, which closes the loop. The pointer
            // lets resets cancel or drain the request.
            s->bus->dma->aiocb = ide_dma_blk_rw(s, &s->sg, offset, false, ide_dma_cb, s);
            break;
        case IDE_DMA_WRITE:
            s->bus->dma->aiocb = ide_dma_blk_rw(s, &s->sg, offset, true, ide_dma_cb, s);
            break;
        case IDE_DMA_TRIM:
            s->bus->dma->aiocb = dma_blk_io(&s->sg, (uint64_t)offset, 512, ide_issue_trim, s,
                                            ide_dma_cb, s, DMA_DIRECTION_TO_DEVICE);
            break;
        default:
            ide_dma_error(s);
            return;
        }
        return;
    }

eot:
    // Trim is missing here, since each of its ranges is accounted for when it is discarded.
    if (s->dma_cmd == IDE_DMA_READ || s->dma_cmd == IDE_DMA_WRITE) {
        block_acct_done(blk_get_stats(s->blk), &s->acct);
    }
    ide_set_inactive(s, stay_active);
}

// Common start of the DMA commands. The handler returns false after it, and ide_dma_cb sets the
// final status and raises the interrupt.
static void ide_sector_start_dma(IDEState *s, int dma_cmd)
{
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
    // No sectors are done yet; the first pass of ide_dma_cb subtracts this size from the request.
    s->io_buffer_size = 0;
    s->dma_cmd = dma_cmd;
    switch (dma_cmd) {
    case IDE_DMA_READ:
        block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)s->nsector * 512,
                         BLOCK_ACCT_READ);
        break;
    case IDE_DMA_WRITE:
        block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)s->nsector * 512,
                         BLOCK_ACCT_WRITE);
        break;
    default:
        break;
    }
    ide_start_dma(s, ide_dma_cb);
}

// ---------------------------------------------------------------------------
// Flush

static void ide_flush_cb(void *opaque, int ret)
{
    IDEState *s = (IDEState *)opaque;
    // A flush shares this pointer with PIO requests, so ide_reset can cancel it as well.
    s->pio_aiocb = nullptr;
    if (ret < 0) {
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_FLUSH)) {
            return;
        }
    }
    if (s->blk) {
        block_acct_done(blk_get_stats(s->blk), &s->acct);
    }
    s->status = READY_STAT | SEEK_STAT;
    ide_cmd_done(s);
    ide_bus_set_irq(s->bus);
}

void ide_flush_cache(IDEState *s)
{
    if (!s->blk) {
        // Without a backend there is nothing to write out, so the completion runs directly with
        // success and ends the command in the usual way.
        ide_flush_cb(s, 0);
        return;
    }
    s->status |= BUSY_STAT;
    // A flush moves no sectors, but the restart needs the unit that asked for it.
    ide_set_retry(s);
    block_acct_start(blk_get_stats(s->blk), &s->acct, 0, BLOCK_ACCT_FLUSH);
    s->pio_aiocb = blk_aio_flush(s->blk, ide_flush_cb, s);
}

// ---------------------------------------------------------------------------
// IDENTIFY data

static void ide_identify(IDEState *s)
{
    uint8_t *p = s->identify_data;
    IDEDevice *dev = ide_unit_device(s);

    // The block is built once and then served from identify_data. cmd_set_features and
    // ide_resize_cb change single words in that copy, which building it again would undo; a reset
    // keeps it too.
    if (s->identify_set) {
        memcpy(s->io_buffer, p, 512);
        return;
    }
    memset(p, 0, 512);
    set_word(p, 0, 0x0040);
    set_word(p, 1, (uint16_t)s->cylinders);
    set_word(p, 3, (uint16_t)s->heads);
    set_word(p, 4, (uint16_t)(512 * s->sectors));
    set_word(p, 5, 512);
    set_word(p, 6, (uint16_t)s->sectors);
    padstr(p, 10, s->serial_str, 20);
    set_word(p, 20, 3);
    set_word(p, 21, 512);
    set_word(p, 22, 4);
    padstr(p, 23, s->version, 8);
    padstr(p, 27, s->model_str, 40);
    set_word(p, 47, 0x8000 | 16);
    set_word(p, 48, 1);
    set_word(p, 49, (1 << 11) | (1 << 9) | (1 << 8));
    set_word(p, 51, 0x200);
    set_word(p, 52, 0x200);
    set_word(p, 53, 1 | (1 << 1) | (1 << 2));
    set_word(p, 54, (uint16_t)s->cylinders);
    set_word(p, 55, (uint16_t)s->heads);
    set_word(p, 56, (uint16_t)s->sectors);
    // The capacity by geometry, low word first: 16383 cylinders, 16 heads and 63 sectors give
    // 16514064 = 0xFBFC10, so word 57 is 0xFC10 and word 58 is 0x00FB.
    uint32_t oldsize = (uint32_t)(s->cylinders * s->heads * s->sectors);
    set_word(p, 57, (uint16_t)oldsize);
    set_word(p, 58, (uint16_t)(oldsize >> 16));
    if (s->mult_sectors) {
        set_word(p, 59, (uint16_t)(0x100 | s->mult_sectors));
    }
    // 28-bit addressing reaches no further, so larger disks report this ceiling here and their
    // real size in words 100 to 103.
    uint64_t lba28 = s->nb_sectors < 0x0FFFFFFF ? (uint64_t)s->nb_sectors : 0x0FFFFFFF;
    set_word(p, 60, (uint16_t)lba28);
    set_word(p, 61, (uint16_t)(lba28 >> 16));
    set_word(p, 62, 0x07);
    set_word(p, 63, 0x07);
    set_word(p, 64, 0x03);
    set_word(p, 65, 120);
    set_word(p, 66, 120);
    set_word(p, 67, 120);
    set_word(p, 68, 120);
    if (dev && dev->conf.discard_granularity) {
        set_word(p, 69, 1 << 14);
    }
    if (s->ncq_queues) {
        set_word(p, 75, (uint16_t)(s->ncq_queues - 1));
        set_word(p, 76, 1 << 8);
    }
    set_word(p, 80, 0xF0);
    set_word(p, 81, 0x16);
    set_word(p, 82, (1 << 14) | (1 << 5) | 1);
    set_word(p, 83, (1 << 14) | (1 << 13) | (1 << 12) | (1 << 10));
    set_word(p, 84, s->wwn ? 0x4100 : 0x4000);
    // Bit 5 reports the write cache. Taken from the backend at this point, it also covers a change
    // that the guest made before the first identify.
    set_word(p, 85, (s->blk && blk_enable_write_cache(s->blk)) ? 0x4021 : 0x4001);
    set_word(p, 86, (1 << 13) | (1 << 12) | (1 << 10));
    set_word(p, 87, s->wwn ? 0x4100 : 0x4000);
    set_word(p, 88, 0x3F | (1 << 13));
    set_word(p, 93, 1 | (1 << 14) | 0x2000);
    // Low word first: 0x123456789 sectors become 0x6789, 0x2345, 0x0001 and 0.
    for (int i = 0; i < 4; i++) {
        set_word(p, 100 + i, (uint16_t)((uint64_t)s->nb_sectors >> (16 * i)));
    }
    if (dev && dev->conf.physical_block_size) {
        uint32_t ratio = dev->conf.logical_block_size
                             ? dev->conf.physical_block_size / dev->conf.logical_block_size
                             : 1;
        uint16_t w = 0x6000;
        if (dev->conf.physical_block_size > dev->conf.logical_block_size && ratio > 1) {
            // The base-two logarithm of the ratio: 4096-byte physical and 512-byte logical blocks
            // give ratio 8, clz 28 and 31 - 28 = 3, so the word is 0x6003. Equal sizes leave
            // 0x6000.
            w |= (uint16_t)(31 - __builtin_clz(ratio));
        }
        set_word(p, 106, w);
    }
    if (s->wwn) {
        for (int i = 0; i < 4; i++) {
            // The name goes out highest word first, the opposite of the sector counts.
            set_word(p, 108 + i, (uint16_t)(s->wwn >> (48 - 16 * i)));
        }
    }
    if (dev && dev->conf.discard_granularity) {
        set_word(p, 169, 1);
    }
    if (dev) {
        set_word(p, 217, dev->rotation_rate);
    }
    s->identify_set = 1;
    memcpy(s->io_buffer, p, 512);
}

// The packet-device version, with no geometry or capacity, since the medium can change. It uses
// the same cache in identify_data as the disk versions, which works because a unit has one kind.
static void ide_atapi_identify(IDEState *s)
{
    uint8_t *p = s->identify_data;
    if (s->identify_set) {
        memcpy(s->io_buffer, p, 512);
        return;
    }
    memset(p, 0, 512);
    set_word(p, 0, (2 << 14) | (5 << 8) | (1 << 7) | (2 << 5) | (0 << 0));
    padstr(p, 10, s->serial_str, 20);
    set_word(p, 20, 3);
    set_word(p, 21, 512);
    set_word(p, 22, 4);
    padstr(p, 23, s->version, 8);
    padstr(p, 27, s->model_str, 40);
    set_word(p, 48, 1);
    set_word(p, 49, 1 << 9 | 1 << 8);
    set_word(p, 53, 7);
    set_word(p, 62, 7);
    set_word(p, 63, 7);
    set_word(p, 64, 3);
    set_word(p, 65, 0xB4);
    set_word(p, 66, 0xB4);
    set_word(p, 67, 0x12C);
    set_word(p, 68, 0xB4);
    set_word(p, 71, 30);
    set_word(p, 72, 30);
    if (s->ncq_queues) {
        set_word(p, 75, (uint16_t)(s->ncq_queues - 1));
        set_word(p, 76, 1 << 8);
    }
    set_word(p, 80, 0x1E);
    if (s->wwn) {
        set_word(p, 84, 1 << 8);
        set_word(p, 87, 1 << 8);
    }
    set_word(p, 88, 0x3F | (1 << 13));
    if (s->wwn) {
        for (int i = 0; i < 4; i++) {
            set_word(p, 108 + i, (uint16_t)(s->wwn >> (48 - 16 * i)));
        }
    }
    s->identify_set = 1;
    memcpy(s->io_buffer, p, 512);
}

static void ide_cfata_identify(IDEState *s)
{
    uint8_t *p = s->identify_data;
    if (s->identify_set) {
        memcpy(s->io_buffer, p, 512);
        return;
    }
    memset(p, 0, 512);
    uint32_t cur_sec = (uint32_t)(s->cylinders * s->heads * s->sectors);
    set_word(p, 0, 0x848A);
    set_word(p, 1, (uint16_t)s->cylinders);
    set_word(p, 3, (uint16_t)s->heads);
    set_word(p, 6, (uint16_t)s->sectors);
    // Words 7 and 8 hold the size high word first, while words 60 and 61 hold it low word first;
    // ide_resize_cb keeps the same order.
    set_word(p, 7, (uint16_t)(s->nb_sectors >> 16));
    set_word(p, 8, (uint16_t)s->nb_sectors);
    padstr(p, 10, s->serial_str, 20);
    set_word(p, 22, 4);
    padstr(p, 23, s->version, 8);
    padstr(p, 27, s->model_str, 40);
    set_word(p, 47, 0x8010);
    set_word(p, 49, 0x0F00);
    set_word(p, 51, 0x0002);
    set_word(p, 52, 0x0001);
    set_word(p, 53, 0x0003);
    set_word(p, 54, (uint16_t)s->cylinders);
    set_word(p, 55, (uint16_t)s->heads);
    set_word(p, 56, (uint16_t)s->sectors);
    set_word(p, 57, (uint16_t)cur_sec);
    set_word(p, 58, (uint16_t)(cur_sec >> 16));
    if (s->mult_sectors) {
        set_word(p, 59, (uint16_t)(0x100 | s->mult_sectors));
    }
    set_word(p, 60, (uint16_t)s->nb_sectors);
    set_word(p, 61, (uint16_t)(s->nb_sectors >> 16));
    set_word(p, 63, 0x0203);
    set_word(p, 64, 0x0001);
    set_word(p, 65, 0x0096);
    set_word(p, 66, 0x0096);
    set_word(p, 68, 0x00B4);
    set_word(p, 82, 0x400C);
    set_word(p, 83, 0x7068);
    set_word(p, 84, 0x4000);
    set_word(p, 85, 0x000C);
    set_word(p, 86, 0x7044);
    set_word(p, 87, 0x4000);
    set_word(p, 91, 0x4060);
    set_word(p, 129, 0x0002);
    set_word(p, 130, 0x0005);
    set_word(p, 131, 0x0001);
    set_word(p, 160, 0x8100);
    set_word(p, 161, 0x8001);
    s->identify_set = 1;
    memcpy(s->io_buffer, p, 512);
}

// Puts the kind of drive into the address registers. The upper half of select, with the unit and
// addressing bits, is kept, in contrast to ide_execute_diagnostic_outputs.
static void ide_set_signature(IDEState *s)
{
    s->select &= 0xF0;
    s->nsector = 1;
    s->sector = 1;
    if (s->drive_kind == IDE_CD) {
        s->lcyl = 0x14;
        s->hcyl = 0xEB;
    } else if (s->blk) {
        s->lcyl = 0;
        s->hcyl = 0;
    } else {
        s->lcyl = 0xFF;
        s->hcyl = 0xFF;
    }
}

static void ide_resize_cb(void *opaque)
{
    IDEState *s = (IDEState *)opaque;
    // Until the guest has asked for the identify data there is no cached copy to correct.
    if (!s->identify_set) {
        return;
    }
    uint64_t nb_sectors = 0;
    blk_get_geometry(s->blk, &nb_sectors);
    s->nb_sectors = (int64_t)nb_sectors;
    uint8_t *p = s->identify_data;
    // Just the capacity words are changed, so settings stored in the copy by cmd_set_features
    // stay. A CD has no capacity words.
    if (s->drive_kind == IDE_CF) {
        set_word(p, 7, (uint16_t)(nb_sectors >> 16));
        set_word(p, 8, (uint16_t)nb_sectors);
        set_word(p, 60, (uint16_t)nb_sectors);
        set_word(p, 61, (uint16_t)(nb_sectors >> 16));
    } else if (s->drive_kind == IDE_HD) {
        uint64_t lba28 = nb_sectors < 0x0FFFFFFF ? nb_sectors : 0x0FFFFFFF;
        set_word(p, 60, (uint16_t)lba28);
        set_word(p, 61, (uint16_t)(lba28 >> 16));
        for (int i = 0; i < 4; i++) {
            set_word(p, 100 + i, (uint16_t)(nb_sectors >> (16 * i)));
        }
    }
}

static const BlockDevOps ide_hd_block_ops = {
    .resize_cb = ide_resize_cb,
};

// ---------------------------------------------------------------------------
// Command handlers

static void ide_cmd_lba48_transform(IDEState *s, int lba48)
{
    // Called by a handler before it uses the address: it selects 28-bit or 48-bit addressing for
    // this command and widens the count.
    s->lba48 = (uint8_t)lba48;
    if (!s->lba48) {
        if (!s->nsector) {
            // A count of 0 stands for the largest transfer, 256 sectors here and 65536 in the
            // 48-bit form. Elsewhere nsector 0 means that the command is finished.
            s->nsector = 256;
        }
    } else {
        if (!s->nsector && !s->hob_nsector) {
            s->nsector = 65536;
        } else {
            s->nsector = ((uint32_t)s->hob_nsector << 8) | (s->nsector & 0xFF);
        }
    }
}

// Handlers return true when the command is over, which leaves final status and interrupt to
// ide_bus_exec_cmd. False means that they have dealt with completion themselves or started
// something that will.
static bool cmd_nop(IDEState *s, uint8_t cmd)
{
    (void)s;
    (void)cmd;
    return true;
}

static bool cmd_device_reset(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    ide_halt_transfer(s);
    ide_cancel_dma_sync(s);
    ide_reset(s);
    // The device reset ends with a status of 0 and without an interrupt, so it returns false to
    // skip the common ending. Transfers are stopped before the registers are reset, as in the soft
    // reset.
    s->status = 0;
    return false;
}

static bool cmd_data_set_management(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    // Trim is the one function offered; other feature values abort, as does a unit without a
    // backend.
    if (s->feature == 0x01 && s->blk) {
        ide_sector_start_dma(s, IDE_DMA_TRIM);
        return false;
    }
    ide_abort_command(s);
    return true;
}

static bool cmd_identify(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    if (s->blk && s->drive_kind != IDE_CD) {
        if (s->drive_kind != IDE_CF) {
            ide_identify(s);
        } else {
            ide_cfata_identify(s);
        }
        s->status = READY_STAT | SEEK_STAT;
        ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
        ide_bus_set_irq(s->bus);
        return false;
    }
    if (s->drive_kind == IDE_CD) {
        // A CD refuses this command but leaves its signature in the registers, so the guest can
        // tell what it is and ask with the packet version instead.
        ide_set_signature(s);
    }
    ide_abort_command(s);
    return true;
}

static bool cmd_verify(IDEState *s, uint8_t cmd)
{
    // No data is read; the command completes at once, after the count and the addressing mode have
    // been brought in line with the opcode.
    ide_cmd_lba48_transform(s, cmd == 0x42);
    return true;
}

static bool cmd_set_multiple_mode(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    if (s->drive_kind == IDE_CF && s->nsector == 0) {
        s->mult_sectors = 0;
    } else if ((s->nsector & 0xFF) != 0 &&
               ((s->nsector & 0xFF) > 16 || (s->nsector & (s->nsector - 1)) != 0)) {
        ide_abort_command(s);
    } else {
        s->mult_sectors = (int)(s->nsector & 0xFF);
    }
    return true;
}

static bool cmd_read_multiple(IDEState *s, uint8_t cmd)
{
    if (!s->blk || !s->mult_sectors) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x29);
    // Sets the step size, and thereby the number of sectors per interrupt. ide_sector_read does
    // the rest.
    s->req_nb_sectors = s->mult_sectors;
    ide_sector_read(s);
    return false;
}

static bool cmd_write_multiple(IDEState *s, uint8_t cmd)
{
    if (!s->blk || !s->mult_sectors) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x39);
    s->req_nb_sectors = s->mult_sectors;
    int n = (int)MIN(s->nsector, (uint32_t)s->req_nb_sectors);
    s->status = SEEK_STAT | READY_STAT;
    // A write opens its first window at once and raises no interrupt for it; the disk is touched
    // when the guest has filled the window and ide_sector_write runs. The last window may be
    // shorter than mult_sectors.
    ide_transfer_start(s, s->io_buffer, 512 * n, ide_sector_write);
    s->media_changed = 1;
    return false;
}

static bool cmd_read_pio(IDEState *s, uint8_t cmd)
{
    if (s->drive_kind == IDE_CD) {
        ide_set_signature(s);
        ide_abort_command(s);
        return true;
    }
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x24);
    // One sector per step, hence one interrupt per sector, even when ide_sector_read fetches more
    // from the backend at once.
    s->req_nb_sectors = 1;
    ide_sector_read(s);
    return false;
}

static bool cmd_write_pio(IDEState *s, uint8_t cmd)
{
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x34);
    s->req_nb_sectors = 1;
    s->status = SEEK_STAT | READY_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_sector_write);
    s->media_changed = 1;
    return false;
}

static bool cmd_read_dma(IDEState *s, uint8_t cmd)
{
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x25);
    ide_sector_start_dma(s, IDE_DMA_READ);
    return false;
}

static bool cmd_write_dma(IDEState *s, uint8_t cmd)
{
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    ide_cmd_lba48_transform(s, cmd == 0x35);
    ide_sector_start_dma(s, IDE_DMA_WRITE);
    s->media_changed = 1;
    return false;
}

static bool cmd_flush_cache(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    ide_flush_cache(s);
    return false;
}

static bool cmd_seek(IDEState *s, uint8_t cmd)
{
    (void)s;
    (void)cmd;
    return true;
}

static bool cmd_read_native_max(IDEState *s, uint8_t cmd)
{
    bool lba48 = cmd == 0x27;
    // An unknown or empty medium would give sector -1 below, so the command aborts.
    if (s->nb_sectors == 0) {
        ide_abort_command(s);
        return true;
    }
    // The last sector is reported in the drive's configured geometry, not in one set by
    // cmd_specify. ide_set_sector reads heads and sectors from the state, so they are swapped for
    // the call and put back.
    int heads = s->heads, sectors = s->sectors;
    s->heads = s->default_heads;
    s->sectors = s->default_sectors;
    ide_cmd_lba48_transform(s, lba48);
    ide_set_sector(s, s->nb_sectors - 1);
    s->heads = heads;
    s->sectors = sectors;
    return true;
}

static bool cmd_check_power_mode(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    s->nsector = 0xFF;
    return true;
}

static bool cmd_set_features(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    uint8_t *p = s->identify_data;
    if (!s->blk) {
        ide_abort_command(s);
        return true;
    }
    switch (s->feature) {
    case 0x01:
    case 0x81:
        if (s->drive_kind == IDE_CF) {
            // Function 0x01 turns byte-wide data transfers on, 0x81 turns them off. Other drive
            // kinds fall through to the abort.
            s->eight_bit_io = !(s->feature & 0x80);
            return true;
        }
        break;
    case 0x02:
        blk_set_enable_write_cache(s->blk, true);
        // Keeps the cached identify data in step with the backend; ide_drive_post_load reads the
        // setting back from this word.
        set_word(p, 85, 0x4021);
        return true;
    case 0x82:
        blk_set_enable_write_cache(s->blk, false);
        set_word(p, 85, 0x4001);
        // Data still in the cache is written out when it is switched off. The flush completes the
        // command, hence the false return.
        ide_flush_cache(s);
        return false;
    case 0xCC:
        s->revert_on_reset = true;
        return true;
    case 0x66:
        s->revert_on_reset = false;
        return true;
    // Accepted without effect, so that guests which set these features do not see an error.
    case 0x05:
    case 0x42:
    case 0x55:
    case 0x67:
    case 0x69:
    case 0x85:
    case 0x96:
    case 0x9A:
    case 0xAA:
    case 0xC2:
        return true;
    case 0x03: {
        // The low three bits give the mode, the rest its group. With nsector 0x45 the mode is 5
        // and the group 8, so m = 1 << 13 and word 88 becomes 0x3F | 0x2000 = 0x203F. The two
        // other words lose their selection, as one group is active at a time.
        uint8_t val = s->nsector & 0x07;
        uint16_t m = (uint16_t)(1 << (val + 8));
        switch (s->nsector >> 3) {
        case 0x00:
        case 0x01:
            set_word(p, 62, 0x07);
            set_word(p, 63, 0x07);
            set_word(p, 88, 0x3F);
            return true;
        case 0x02:
            set_word(p, 62, (uint16_t)(0x07 | m));
            set_word(p, 63, 0x07);
            set_word(p, 88, 0x3F);
            return true;
        case 0x04:
            set_word(p, 62, 0x07);
            set_word(p, 63, (uint16_t)(0x07 | m));
            set_word(p, 88, 0x3F);
            return true;
        case 0x08:
            set_word(p, 62, 0x07);
            set_word(p, 63, 0x07);
            set_word(p, 88, (uint16_t)(0x3F | m));
            return true;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
    ide_abort_command(s);
    return true;
}

static bool cmd_identify_packet(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    ide_atapi_identify(s);
    s->status = READY_STAT | SEEK_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
    ide_bus_set_irq(s->bus);
    return false;
}

static bool cmd_exec_dev_diagnostic(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    ide_set_signature(s);
    ide_execute_diagnostic_outputs(s, true);
    // The error register holds 0x01 while ERR_STAT is clear, which the assertion in
    // ide_bus_exec_cmd would reject, so the command ends here.
    return false;
}

static bool cmd_specify(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    if (s->blk && s->drive_kind != IDE_CD) {
        // Changes the geometry used for cylinder addressing: select 0xAF gives 15 + 1 = 16 heads.
        // default_heads and default_sectors keep the configured values.
        s->heads = (s->select & 0x0F) + 1;
        s->sectors = (int)s->nsector;
        ide_bus_set_irq(s->bus);
    } else {
        ide_abort_command(s);
    }
    return true;
}

static bool cmd_cfa_req_ext_error_code(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    // Returns a code in the error register of a command that itself succeeds. ERR_STAT stays
    // clear, so returning true would trip the assertion in ide_bus_exec_cmd.
    s->error = 0x09;  // miscellaneous error
    s->status = READY_STAT | SEEK_STAT;
    ide_bus_set_irq(s->bus);
    return false;
}

static bool cmd_cfa_erase_sectors(IDEState *s, uint8_t cmd)
{
    if (cmd == 0xC0) {
        s->media_changed = 1;
    }
    s->error = 0;
    s->status = SEEK_STAT | READY_STAT;
    ide_bus_set_irq(s->bus);
    return false;
}

static bool cmd_cfa_translate_sector(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    s->status = READY_STAT | SEEK_STAT;
    // Clears what earlier commands left in the buffer, as the whole 512 bytes go to the guest. The
    // reply holds the address as the guest wrote it, followed by the linear sector number, high
    // byte first.
    memset(s->io_buffer, 0, 0x200);
    s->io_buffer[0x00] = s->hcyl;
    s->io_buffer[0x01] = s->lcyl;
    s->io_buffer[0x02] = s->select;
    s->io_buffer[0x03] = s->sector;
    int64_t sec = ide_get_sector(s);
    s->io_buffer[0x04] = (uint8_t)(sec >> 16);
    s->io_buffer[0x05] = (uint8_t)(sec >> 8);
    s->io_buffer[0x06] = (uint8_t)sec;
    s->io_buffer[0x13] = 0x00;  // erase flag
    s->io_buffer[0x18] = 0x00;
    s->io_buffer[0x19] = 0x00;
    s->io_buffer[0x1A] = 0x01;
    ide_transfer_start(s, s->io_buffer, 0x200, ide_transfer_stop);
    ide_bus_set_irq(s->bus);
    return false;
}

static bool cmd_cfa_access_metadata_storage(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    // No metadata storage is ever attached.
    ide_abort_command(s);
    return true;
}

static bool cmd_ibm_sense_condition(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    switch (s->feature) {
    case 0x01:  // sense temperature in device
        s->nsector = 0x50;
        break;
    default:
        ide_abort_command(s);
        return true;
    }
    return true;
}

// One row per attribute. The first 11 bytes go into the data reply; the last one is sent in the
// thresholds reply, paired with the byte from column 0.
static const uint8_t smart_attributes[7][12] = {
    {0x01, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06},
    {0x03, 0x03, 0x00, 0x64, 0x64, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x04, 0x02, 0x00, 0x64, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14},
    {0x05, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24},
    {0x09, 0x03, 0x00, 0x64, 0x64, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x0C, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xBE, 0x03, 0x00, 0x45, 0x45, 0x1F, 0x00, 0x1F, 0x1F, 0x00, 0x00, 0x32},
};

static void smart_checksum_and_send(IDEState *s)
{
    uint8_t sum = 0;
    // The last byte makes all 512 add up to 0 modulo 256: a sum of 0x30 gives 0xD0. It has to be
    // computed after the reply is complete, and byte 511 stays out of the sum.
    for (int n = 0; n < 511; n++) {
        sum = (uint8_t)(sum + s->io_buffer[n]);
    }
    s->io_buffer[511] = (uint8_t)(0x100 - sum);
    s->status = READY_STAT | SEEK_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
    ide_bus_set_irq(s->bus);
}

static bool cmd_smart(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    // The two cylinder registers must hold this key, a guard against commands sent by mistake.
    if (s->hcyl != 0xC2 || s->lcyl != 0x4F) {
        goto abort_cmd;
    }
    // While disabled, the enable function is the one that gets through.
    if (!s->smart_enabled && s->feature != 0xD8) {
        goto abort_cmd;
    }
    switch (s->feature) {
    case 0xD9:  // disable
        s->smart_enabled = 0;
        return true;
    case 0xD8:  // enable
        s->smart_enabled = 1;
        return true;
    case 0xD2:  // attribute autosave
        switch (s->sector) {
        case 0x00:
            s->smart_autosave = 0;
            break;
        case 0xF1:
            s->smart_autosave = 1;
            break;
        default:
            goto abort_cmd;
        }
        return true;
    case 0xDA:  // return status
        // The answer is in the registers: the key comes back unchanged when no errors are
        // recorded, and with other values when there are some.
        if (!s->smart_errors) {
            s->hcyl = 0xC2;
            s->lcyl = 0x4F;
        } else {
            s->hcyl = 0x2C;
            s->lcyl = 0xF4;
        }
        return true;
    case 0xD1:  // read thresholds
        memset(s->io_buffer, 0, 0x200);
        s->io_buffer[0] = 0x01;
        for (int n = 0; n < 7; n++) {
            s->io_buffer[2 + n * 12] = smart_attributes[n][0];
            s->io_buffer[2 + n * 12 + 1] = smart_attributes[n][11];
        }
        smart_checksum_and_send(s);
        return false;
    case 0xD0:  // read data
        memset(s->io_buffer, 0, 0x200);
        s->io_buffer[0] = 0x01;
        for (int n = 0; n < 7; n++) {
            memcpy(s->io_buffer + 2 + n * 12, smart_attributes[n], 11);
        }
        s->io_buffer[362] = (uint8_t)(0x02 | (s->smart_autosave ? 0x80 : 0x00));
        if (s->smart_selftest_count == 0) {
            s->io_buffer[363] = 0;
        } else {
            // The second byte of the newest log entry, which the self-test function below writes
            // at 2 + (count - 1) * 24 + 1.
            s->io_buffer[363] = s->smart_selftest_data[3 + (s->smart_selftest_count - 1) * 24];
        }
        s->io_buffer[364] = 0x20;
        s->io_buffer[365] = 0x01;
        s->io_buffer[367] = (1 << 4 | 1 << 3 | 1);
        s->io_buffer[368] = 0x03;
        s->io_buffer[369] = 0x00;
        s->io_buffer[370] = 0x01;
        s->io_buffer[372] = 0x02;
        s->io_buffer[373] = 0x36;
        s->io_buffer[374] = 0x01;
        smart_checksum_and_send(s);
        return false;
    case 0xD5:  // read log
        switch (s->sector) {
        case 0x01:
            memset(s->io_buffer, 0, 0x200);
            s->io_buffer[0] = 0x01;
            s->io_buffer[1] = 0x00;
            s->io_buffer[452] = (uint8_t)(s->smart_errors & 0xFF);
            s->io_buffer[453] = (uint8_t)((s->smart_errors & 0xFF00) >> 8);
            break;
        case 0x06:
            memset(s->io_buffer, 0, 0x200);
            s->io_buffer[0] = 0x01;
            if (s->smart_selftest_count) {
                // The log as it is stored: 21 entries of 24 bytes are 504 bytes, from byte 2 to
                // 505, which leaves the count at 508 and the checksum at 511 free.
                memcpy(s->io_buffer + 2, s->smart_selftest_data + 2, 504);
            }
            s->io_buffer[508] = s->smart_selftest_count;
            break;
        default:
            goto abort_cmd;
        }
        smart_checksum_and_send(s);
        return false;
    case 0xD4:  // execute off-line
        switch (s->sector) {
        case 0:
        case 1:
        case 2: {
            // The log is a ring: after 21 entries the count goes back to 1 and the oldest entry is
            // overwritten. The last one starts at 2 + 20 * 24 = 482 and fits the 512-byte buffer.
            s->smart_selftest_count++;
            if (s->smart_selftest_count > 21) {
                s->smart_selftest_count = 1;
            }
            int n = 2 + (s->smart_selftest_count - 1) * 24;
            s->smart_selftest_data[n] = s->sector;
            s->smart_selftest_data[n + 1] = 0x00;
            s->smart_selftest_data[n + 2] = 0x34;
            s->smart_selftest_data[n + 3] = 0x12;
            break;
        }
        default:
            goto abort_cmd;
        }
        return true;
    default:
        break;
    }
abort_cmd:
    ide_abort_command(s);
    return true;
}

// One bit per drive kind, shifted by the same number that drive_kind holds, so the command check
// is a single AND.
#define HD_OK (1u << IDE_HD)
#define CD_OK (1u << IDE_CD)
#define CFA_OK (1u << IDE_CF)
#define HD_CFA_OK (HD_OK | CFA_OK)
#define ALL_OK (HD_OK | CD_OK | CFA_OK)
// Not a drive kind: asks ide_bus_exec_cmd to set SEEK_STAT when the command ends without error.
#define SET_DSC (1u << 8)

typedef bool IDEHandler(IDEState *s, uint8_t cmd);

struct IDECmd {
    IDEHandler *handler;
    unsigned flags;
};

static const IDECmd *ide_cmd_table_get(void)
{
    // Indexed by opcode. Entries that no row fills keep a null handler and make the command abort.
    static IDECmd table[256];
    static bool built;
    if (built) {
        return table;
    }
    struct Row {
        uint8_t cmd;
        IDEHandler *handler;
        unsigned flags;
    } rows[] = {
        {0x03, cmd_cfa_req_ext_error_code, CFA_OK},
        {0x06, cmd_data_set_management, HD_CFA_OK},
        {0x08, cmd_device_reset, CD_OK},
        {0x10, cmd_nop, HD_CFA_OK | SET_DSC},
        {0x20, cmd_read_pio, ALL_OK},
        {0x21, cmd_read_pio, HD_CFA_OK},
        {0x24, cmd_read_pio, HD_CFA_OK},
        {0x25, cmd_read_dma, HD_CFA_OK},
        {0x27, cmd_read_native_max, HD_CFA_OK | SET_DSC},
        {0x29, cmd_read_multiple, HD_CFA_OK},
        {0x30, cmd_write_pio, HD_CFA_OK},
        {0x31, cmd_write_pio, HD_CFA_OK},
        {0x34, cmd_write_pio, HD_CFA_OK},
        {0x35, cmd_write_dma, HD_CFA_OK},
        {0x38, cmd_write_pio, CFA_OK},
        {0x39, cmd_write_multiple, HD_CFA_OK},
        {0x3C, cmd_write_pio, HD_CFA_OK},
        {0x40, cmd_verify, HD_CFA_OK | SET_DSC},
        {0x41, cmd_verify, HD_CFA_OK | SET_DSC},
        {0x42, cmd_verify, HD_CFA_OK | SET_DSC},
        {0x70, cmd_seek, HD_CFA_OK | SET_DSC},
        {0x87, cmd_cfa_translate_sector, CFA_OK},
        {0x90, cmd_exec_dev_diagnostic, ALL_OK},
        {0x91, cmd_specify, HD_CFA_OK | SET_DSC},
        {0x94, cmd_nop, HD_CFA_OK},
        {0x95, cmd_nop, HD_CFA_OK},
        {0x96, cmd_nop, HD_CFA_OK},
        {0x97, cmd_nop, HD_CFA_OK},
        {0x98, cmd_check_power_mode, HD_CFA_OK | SET_DSC},
        {0x99, cmd_nop, HD_CFA_OK},
        {0xA0, ide_cmd_packet, CD_OK},
        {0xA1, cmd_identify_packet, CD_OK},
        {0xB0, cmd_smart, HD_CFA_OK | SET_DSC},
        {0xB8, cmd_cfa_access_metadata_storage, CFA_OK},
        {0xC0, cmd_cfa_erase_sectors, CFA_OK | SET_DSC},
        {0xC4, cmd_read_multiple, HD_CFA_OK},
        {0xC5, cmd_write_multiple, HD_CFA_OK},
        {0xC6, cmd_set_multiple_mode, HD_CFA_OK | SET_DSC},
        {0xC8, cmd_read_dma, HD_CFA_OK},
        {0xC9, cmd_read_dma, HD_CFA_OK},
        {0xCA, cmd_write_dma, HD_CFA_OK},
        {0xCB, cmd_write_dma, HD_CFA_OK},
        {0xCD, cmd_write_multiple, CFA_OK},
        {0xE0, cmd_nop, HD_CFA_OK},
        {0xE1, cmd_nop, HD_CFA_OK},
        {0xE2, cmd_nop, HD_CFA_OK},
        {0xE3, cmd_nop, HD_CFA_OK},
        {0xE5, cmd_check_power_mode, HD_CFA_OK | SET_DSC},
        {0xE6, cmd_nop, HD_CFA_OK},
        {0xE7, cmd_flush_cache, ALL_OK},
        {0xEA, cmd_flush_cache, HD_CFA_OK},
        {0xEC, cmd_identify, ALL_OK},
        {0xEF, cmd_set_features, ALL_OK | SET_DSC},
        {0xF0, cmd_ibm_sense_condition, CFA_OK | SET_DSC},
        {0xF5, cmd_cfa_erase_sectors, HD_CFA_OK | SET_DSC},
        {0xF8, cmd_read_native_max, HD_CFA_OK | SET_DSC},
    };
    // Spreads the short list over the table on the first call; a later row with the same opcode
    // would replace an earlier one.
    for (const Row &r : rows) {
        table[r.cmd] = {r.handler, r.flags};
    }
    built = true;
    return table;
}

void ide_bus_exec_cmd(IDEBusState *bus, uint32_t val)
{
    IDEState *s = ide_bus_active_if(bus);
    const IDECmd *table = ide_cmd_table_get();
    uint8_t cmd = (uint8_t)val;

    trace_ide_bus_exec_cmd(bus, s, val);
    if (ide_empty_slave(bus)) {
        return;
    }
    // A busy drive, or one waiting for data, ignores commands. The exception is the device reset
    // of a CD, which has to work in the middle of a transfer.
    if ((s->status & (BUSY_STAT | DRQ_STAT)) && !(cmd == 0x08 && s->drive_kind == IDE_CD)) {
        return;
    }
    // A new command may follow a write by other means, so buffered sectors are not reused across
    // commands. With a request still running the state is left for its completion or the reset.
    if (!s->pio_aiocb) {
        ide_readahead_drop(s);
    }
    const IDECmd *c = &table[cmd];
    // Unknown opcodes and those of another drive kind end in the same way, with an abort and an
    // interrupt.
    if (!c->handler || !(c->flags & (1u << s->drive_kind))) {
        ide_abort_command(s);
        ide_bus_set_irq(bus);
        return;
    }
    // Handlers start with a busy status and no error. Those that return false must replace this
    // status themselves, or the drive stays busy.
    s->status = READY_STAT | BUSY_STAT;
    s->error = 0;
    s->io_buffer_offset = 0;
    if (c->handler(s, cmd)) {
        s->status &= ~BUSY_STAT;
        // A set error register and ERR_STAT belong together for commands that finish here; a
        // handler that breaks the rule on purpose returns false.
        g_assert(!!s->error == !!(s->status & ERR_STAT));
        if ((c->flags & SET_DSC) && !s->error) {
            s->status |= SEEK_STAT;
        }
        ide_cmd_done(s);
        ide_bus_set_irq(bus);
    }
}

// ---------------------------------------------------------------------------
// Drive and bus life cycle

int ide_init_drive(IDEState *s, IDEDevice *dev, int kind, Error **errp)
{
    uint64_t nb_sectors = 0;

    s->blk = dev->conf.blk;
    // Kind and backend come first, since the reset below derives the signature and the multiple
    // count from them.
    s->drive_kind = kind;
    blk_get_geometry(s->blk, &nb_sectors);
    s->nb_sectors = (int64_t)nb_sectors;
    s->win2k_install_hack = dev->win2k_install_hack;
    s->cylinders = (int)dev->conf.cyls;
    // Stored twice: the first pair can be changed by the guest, the defaults serve for going back
    // on reset and for cmd_read_native_max.
    s->heads = s->default_heads = (int)dev->conf.heads;
    s->sectors = s->default_sectors = (int)dev->conf.secs;
    s->chs_trans = dev->chs_trans;
    s->wwn = dev->wwn;
    s->smart_enabled = 1;
    s->smart_autosave = 1;
    s->smart_errors = 0;
    s->smart_selftest_count = 0;
    if (kind == IDE_CD) {
        blk_set_dev_ops(s->blk, &ide_cd_block_ops, s);
    } else {
        // Disks need a medium that can be written. A CD drive may start empty, so it is not
        // checked.
        if (!blk_is_inserted(s->blk)) {
            error_setg(errp, "Device needs media, but drive is empty");
            return -1;
        }
        if (!blk_is_writable(s->blk)) {
            error_setg(errp, "Can't use a read-only drive");
            return -1;
        }
        blk_set_dev_ops(s->blk, &ide_hd_block_ops, s);
    }
    if (dev->serial) {
        g_strlcpy(s->serial_str, dev->serial, sizeof(s->serial_str));
    } else {
        // The number was given out in ide_bus_init_output_irq, which therefore has to run before
        // this function; the io_buffer written by ide_reset comes from there too.
        snprintf(s->serial_str, sizeof(s->serial_str), "YM%05d", s->serial_number);
    }
    if (dev->model) {
        g_strlcpy(s->model_str, dev->model, sizeof(s->model_str));
    } else {
        const char *m = kind == IDE_CD ? "YAVO DVD-ROM" : kind == IDE_CF ? "YAVO MICRODRIVE"
                                                                          : "YAVO HARDDISK";
        g_strlcpy(s->model_str, m, sizeof(s->model_str));
    }
    if (dev->version) {
        g_strlcpy(s->version, dev->version, sizeof(s->version));
    } else {
        g_strlcpy(s->version, "2.5+", sizeof(s->version));
    }
    ide_reset(s);
    blk_iostatus_enable(s->blk);
    return 0;
}

void ide_exit(IDEState *s)
{
    // The flag keeps the timer from being removed twice or before it was set up. The pointers are
    // cleared after freeing for the same reason.
    if (s->sector_write_timer_init) {
        timer_del(&s->sector_write_timer);
        timer_deinit(&s->sector_write_timer);
        s->sector_write_timer_init = false;
    }
    yavo_vfree(s->smart_selftest_data);
    s->smart_selftest_data = nullptr;
    yavo_vfree(s->io_buffer);
    s->io_buffer = nullptr;
}

void ide_bus_init(IDEBusState *bus, size_t bus_size, DeviceState *dev, int bus_id, int max_units)
{
    ybus_init(bus, bus_size, TYPE_IDE_BUS, dev, nullptr);
    bus->bus_id = bus_id;
    bus->max_units = max_units;
    // A bus has a provider from the start, so bus->dma->ops can be used without a null check until
    // ide_bus_set_dma replaces it.
    bus->dma = (IDEDmaProvider *)&ide_dma_nop;
    bus->retry_unit = 255;
}

void ide_bus_init_output_irq(IDEBusState *bus, yavo_irq irq_out)
{
    for (int i = 0; i < 2; i++) {
        IDEState *s = &bus->ifs[i];
        s->bus = bus;
        s->unit = (uint8_t)i;
        s->serial_number = ide_drive_serial++;
        // Allocated for both units, attached or not, because the register and reset paths write to
        // the buffer of an empty slot as well.
        s->io_buffer = (uint8_t *)yavo_memalign(2048, IDE_IO_BUFFER_TOTAL_LEN);
        memset(s->io_buffer, 0, IDE_IO_BUFFER_TOTAL_LEN);
        s->smart_selftest_data = (uint8_t *)yavo_memalign(512, 512);
        memset(s->smart_selftest_data, 0, 512);
        timer_init_ns(&s->sector_write_timer, YAVO_CLOCK_VIRTUAL, ide_sector_write_timer_cb, s);
        s->sector_write_timer_init = true;
        s->data_ptr = s->data_end = s->io_buffer;
        // Needs the buffer, and runs before any drive is attached, so the unit first shows the
        // signature of an empty slot; ide_init_drive resets it again.
        ide_reset(s);
    }
    bus->irq = irq_out;
    bus->dma = (IDEDmaProvider *)&ide_dma_nop;
}

void ide_bus_set_dma(IDEBusState *bus, IDEDmaProvider *dma)
{
    bus->dma = dma;
}

int ide_get_geometry(BusState *bus, int unit, int16_t *cyls, int8_t *heads, int8_t *secs)
{
    IDEState *s = &IDE_BUS(bus)->ifs[unit & 1];
    // Applies to hard disks alone; for a CD, a CF drive or an empty slot the outputs are not
    // written and -1 is returned.
    if (s->drive_kind != IDE_HD || !s->blk) {
        return -1;
    }
    *cyls = (int16_t)s->cylinders;
    *heads = (int8_t)s->heads;
    *secs = (int8_t)s->sectors;
    return 0;
}

int ide_get_bios_chs_trans(BusState *bus, int unit)
{
    return IDE_BUS(bus)->ifs[unit & 1].chs_trans;
}

// ---------------------------------------------------------------------------
// Saved state

static bool ide_error_needed(void *opaque)
{
    // The error part is left out of the saved state when no request waits for a restart.
    return ((IDEBusState *)opaque)->error_status != 0;
}

// The retry fields came with version 2 of this section; a version 1 stream carries error_status
// alone and leaves them at their current values.
static const SavedStateField vmstate_ide_error_fields[] = {
    vmstate_field("error_status", offsetof(IDEBusState, error_status), 4, &vmstate_info_int32),
    vmstate_field("retry_sector_num", offsetof(IDEBusState, retry_sector_num), 8,
                  &vmstate_info_int64, VMS_SCALAR, 2),
    vmstate_field("retry_nsector", offsetof(IDEBusState, retry_nsector), 4, &vmstate_info_uint32,
                  VMS_SCALAR, 2),
    vmstate_field("retry_unit", offsetof(IDEBusState, retry_unit), 1, &vmstate_info_uint8,
                  VMS_SCALAR, 2),
    vmstate_end_of_fields(),
};

static int ide_bus_post_load(void *opaque, int version_id)
{
    (void)version_id;
    IDEBusState *bus = (IDEBusState *)opaque;
    // Only units 0 and 1 exist; a retry names one of them or none.
    int units = bus->max_units > 0 ? bus->max_units : 2;
    if (bus->unit >= units || (bus->retry_unit >= units && bus->retry_unit != 255)) {
        return -EINVAL;
    }
    if (bus->error_status & ~0x1F8) {
        return -EINVAL;
    }
    return 0;
}

static const SavedStateDescription vmstate_ide_error_status = {
    .name = "ide_bus/error",
    .version_id = 2,
    .minimum_version_id = 1,
    .needed = ide_error_needed,
    .fields = vmstate_ide_error_fields,
};

static const SavedStateDescription *const vmstate_ide_bus_subsections[] = {
    &vmstate_ide_error_status, nullptr};

static const SavedStateField vmstate_ide_bus_fields[] = {
    vmstate_field("cmd", offsetof(IDEBusState, cmd), 1, &vmstate_info_uint8),
    vmstate_field("unit", offsetof(IDEBusState, unit), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ide_bus = {
    .name = "ide_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ide_bus_post_load,
    .fields = vmstate_ide_bus_fields,
    .subsections = vmstate_ide_bus_subsections,
};

static int ide_drive_pio_pre_save(void *opaque)
{
    IDEState *s = (IDEState *)opaque;
    // Pointers mean nothing in another process, so the window is saved as an offset and a length.
    // A window at io_buffer + 512 with 100 bytes left is stored as 512 and 100.
    s->cur_io_buffer_offset = (int32_t)(s->data_ptr - s->io_buffer);
    s->cur_io_buffer_len = (int32_t)(s->data_end - s->data_ptr);
    int idx = -1;
    // The position in transfer_end_table is part of the saved format: reordering the table would
    // make old streams resume with the wrong routine. ide_drive_pio_post_load also tests the
    // numbers 0, 1, 3 and 4 directly.
    for (size_t i = 0; i < G_N_ELEMENTS(transfer_end_table); i++) {
        if (s->end_transfer_func == transfer_end_table[i]) {
            idx = (int)i;
        }
    }
    if (idx == -1) {
        fprintf(stderr, "%s: invalid end_transfer_func for DRQ_STAT\n", "ide_drive_pio_pre_save");
        // Index 2 is ide_transfer_stop, so the loaded drive ends the transfer when the window is
        // used up.
        s->end_transfer_fn_idx = 2;
    } else {
        s->end_transfer_fn_idx = (uint8_t)idx;
    }
    return 0;
}

static int ide_drive_pio_post_load(void *opaque, int version_id)
{
    (void)version_id;
    IDEState *s = (IDEState *)opaque;
    // The read-ahead fields are not saved. The current window is, and the next step reads its
    // sectors from the backend again.
    ide_readahead_drop(s);
    if (s->end_transfer_fn_idx >= G_N_ELEMENTS(transfer_end_table)) {
        return -EINVAL;
    }
    // The window must lie inside the buffer.
    if (s->cur_io_buffer_offset < 0 || s->cur_io_buffer_len < 0 ||
        s->cur_io_buffer_offset > IDE_IO_BUFFER_TOTAL_LEN ||
        s->cur_io_buffer_len > IDE_IO_BUFFER_TOTAL_LEN - s->cur_io_buffer_offset) {
        return -EINVAL;
    }
    // These sizes drive later steps; 256 sectors is the most that ide_sector_read and
    // ide_sector_write move in one step.
    if (s->req_nb_sectors < 0 || s->req_nb_sectors > 256 || s->elementary_transfer_size < 0 ||
        s->elementary_transfer_size > IDE_IO_BUFFER_TOTAL_LEN) {
        return -EINVAL;
    }
    // The end routine must suit the drive: sector transfers for disks,
    // packet transfers for CD drives, none for an empty slot.
    bool atapi_routine = s->end_transfer_fn_idx == 3 || s->end_transfer_fn_idx == 4;
    bool sector_routine = s->end_transfer_fn_idx <= 1;
    if (!s->blk && (atapi_routine || sector_routine)) {
        return -EINVAL;
    }
    if ((atapi_routine && s->drive_kind != IDE_CD) || (sector_routine && s->drive_kind == IDE_CD)) {
        return -EINVAL;
    }
    s->end_transfer_func = transfer_end_table[s->end_transfer_fn_idx];
    s->data_ptr = s->io_buffer + s->cur_io_buffer_offset;
    s->data_end = s->data_ptr + s->cur_io_buffer_len;
    // Not in the stream, but held in bit 0 of the feature register, which cannot have changed:
    // register writes are ignored while DRQ_STAT is set.
    s->atapi_dma = s->feature & 1;
    return 0;
}

static bool ide_drive_pio_state_needed(void *opaque)
{
    IDEState *s = (IDEState *)opaque;
    // Needed while a window is open, and also for a stopped PIO request: DRQ_STAT is clear then,
    // but the restart still uses the buffer and the step size.
    return (s->status & DRQ_STAT) || (s->bus->error_status & IDE_RETRY_PIO);
}

static bool ide_tray_state_needed(void *opaque)
{
    IDEState *s = (IDEState *)opaque;
    // Written when the tray differs from its state after a reset, closed and unlocked.
    return s->tray_open || s->tray_locked;
}

static bool ide_atapi_gesn_needed(void *opaque)
{
    IDEState *s = (IDEState *)opaque;
    // Saved only while a media event still waits to be reported to the guest.
    return s->events.new_media || s->events.eject_request;
}

static const SavedStateField vmstate_ide_pio_fields[] = {
    vmstate_field("req_nb_sectors", offsetof(IDEState, req_nb_sectors), 4, &vmstate_info_int32),
    // The buffer is reached through the pointer field.
    {"io_buffer", offsetof(IDEState, io_buffer), IDE_IO_BUFFER_TOTAL_LEN, 0, 0, 0, 0,
     &vmstate_info_buffer, VMS_DEREF | VMS_BYTES, nullptr, 0, 0, nullptr},
    vmstate_field("cur_io_buffer_offset", offsetof(IDEState, cur_io_buffer_offset), 4,
                  &vmstate_info_int32),
    vmstate_field("cur_io_buffer_len", offsetof(IDEState, cur_io_buffer_len), 4,
                  &vmstate_info_int32),
    vmstate_field("end_transfer_fn_idx", offsetof(IDEState, end_transfer_fn_idx), 1,
                  &vmstate_info_uint8),
    vmstate_field("elementary_transfer_size", offsetof(IDEState, elementary_transfer_size), 4,
                  &vmstate_info_int32),
    vmstate_field("packet_transfer_size", offsetof(IDEState, packet_transfer_size), 4,
                  &vmstate_info_int32),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ide_drive_pio_state = {
    .name = "ide_drive/pio_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ide_drive_pio_post_load,
    .pre_save = ide_drive_pio_pre_save,
    .needed = ide_drive_pio_state_needed,
    .fields = vmstate_ide_pio_fields,
};

static const SavedStateField vmstate_ide_tray_fields[] = {
    vmstate_field("tray_open", offsetof(IDEState, tray_open), 1, &vmstate_info_bool),
    vmstate_field("tray_locked", offsetof(IDEState, tray_locked), 1, &vmstate_info_bool),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ide_tray_state = {
    .name = "ide_drive/tray_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_tray_state_needed,
    .fields = vmstate_ide_tray_fields,
};

static const SavedStateField vmstate_ide_gesn_fields[] = {
    vmstate_field("events.new_media", offsetof(IDEState, events.new_media), 1,
                  &vmstate_info_bool),
    vmstate_field("events.eject_request", offsetof(IDEState, events.eject_request), 1,
                  &vmstate_info_bool),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ide_atapi_gesn_state = {
    .name = "ide_drive/atapi/gesn_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_atapi_gesn_needed,
    .fields = vmstate_ide_gesn_fields,
};

static bool ide_identify_set_test(void *opaque, int version_id)
{
    (void)version_id;
    // identify_set stands before identify_data in the field list, so on loading the test already
    // sees the value from the stream.
    return ((IDEState *)opaque)->identify_set != 0;
}

static int ide_drive_post_load(void *opaque, int version_id)
{
    (void)version_id;
    IDEState *s = (IDEState *)opaque;
    if (s->mult_sectors < 0 || s->mult_sectors > 256 || s->cdrom_changed > 2 ||
        s->lba48 > 1) {
        return -EINVAL;
    }
    if (s->blk && s->identify_set) {
        // The cache setting travels inside the identify data: word 85 starts at byte 170, and bit
        // 5 is set in 0x4021 (on) and clear in 0x4001 (off).
        blk_set_enable_write_cache(s->blk, !!(s->identify_data[85 * 2] & (1 << 5)));
    }
    return 0;
}

// Makes the saved name from the member's name and picks the type handler by pasting the type, so
// renaming a member also renames its field in the saved state.
#define IFS(field, type, size) \
    vmstate_field(#field, offsetof(IDEState, field), size, &vmstate_info_##type)

// The order is that of the stream, so a field added later needs a version, as cdrom_changed has
// with 3. Window, tray and media events are in subsections that appear when needed.
static const SavedStateField vmstate_ide_drive_fields[] = {
    IFS(mult_sectors, int32, 4),
    IFS(identify_set, int32, 4),
    {"identify_data", offsetof(IDEState, identify_data), 512, 0, 0, 0, 0, &vmstate_info_buffer,
     VMS_BYTES, nullptr, 0, 0, ide_identify_set_test},
    IFS(feature, uint8, 1),
    IFS(error, uint8, 1),
    IFS(nsector, uint32, 4),
    IFS(sector, uint8, 1),
    IFS(lcyl, uint8, 1),
    IFS(hcyl, uint8, 1),
    IFS(hob_feature, uint8, 1),
    IFS(hob_sector, uint8, 1),
    IFS(hob_nsector, uint8, 1),
    IFS(hob_lcyl, uint8, 1),
    IFS(hob_hcyl, uint8, 1),
    IFS(select, uint8, 1),
    IFS(status, uint8, 1),
    IFS(lba48, uint8, 1),
    IFS(sense_key, uint8, 1),
    IFS(asc, uint8, 1),
    vmstate_field("cdrom_changed", offsetof(IDEState, cdrom_changed), 1, &vmstate_info_uint8,
                  VMS_SCALAR, 3),
    vmstate_end_of_fields(),
};

static const SavedStateDescription *const vmstate_ide_drive_subsections[] = {
    &vmstate_ide_drive_pio_state, &vmstate_ide_tray_state, &vmstate_ide_atapi_gesn_state, nullptr};

const SavedStateDescription vmstate_ide_drive = {
    .name = "ide_drive",
    .version_id = 3,
    .minimum_version_id = 0,
    .post_load = ide_drive_post_load,
    .fields = vmstate_ide_drive_fields,
    .subsections = vmstate_ide_drive_subsections,
};
