// PCI IDE with its bus-master DMA engines, the PIIX3/PIIX4 IDE functions
// (both channels at the legacy ports and interrupts) and the plain ISA IDE
// controller.

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "block/block-backend.h"
#include "hw/core/ydev-properties.h"
#include "hw/ide/ide-trace.h"
#include "hw/ide/pci.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/module.h"

// Moves IDE data between the drives and guest memory through a bus-master engine per channel, and
// defines the PCI and ISA controllers that own the channels. The IDE core starts a transfer
// through bmdma_ops while the guest sets the start bit through the I/O BAR; the two may come in
// either order, and whichever comes second runs the stored callback. That callback then walks the
// guest's descriptor table by way of the prepare or copy hooks. BMDMAState holds the table
// position, and the bus holds the retry position that saved state must carry along. The ISA
// controller uses the same bus code without an engine.
#define BM_STATUS_DMAING 0x01
#define BM_STATUS_ERROR 0x02
#define BM_STATUS_INT 0x04
#define BM_CMD_START 0x01
#define BM_CMD_READ 0x08
// Status bits 3 to 6. In the saved status byte these positions carry the bus error_status instead
// of the engine's own bits.
#define BM_MIGRATION_COMPAT_STATUS_BITS 0x78

// Picks the drive that the current transfer belongs to. retry_unit is 0xFF while no unit has been
// recorded, so calling this without a transfer aborts; the mask then keeps the index within the
// two drives.
static IDEState *bmdma_active_if(BMDMAState *bm)
{
    g_assert(bm->bus->retry_unit != (uint8_t)-1);
    return &bm->bus->ifs[bm->bus->retry_unit & 1];
}

// The plain cast holds only as long as dma sits at offset 0 of BMDMAState.
static BMDMAState *to_bm(IDEDmaProvider *dma)
{
    return (BMDMAState *)dma;
}

static GuestAddressSpace *bm_as(BMDMAState *bm)
{
    return pci_get_address_space(&bm->pci_dev->parent_obj);
}

// Handles the core's half of the start handshake. If the guest has already set the start bit, the
// callback runs at once; otherwise it stays in dma_cb until bmdma_cmd_writeb sees the bit rise.
static void bmdma_start_dma(IDEDmaProvider *dma, IDEState *s, BlockCompletionFunc *dma_cb)
{
    BMDMAState *bm = to_bm(dma);
    bm->dma_cb = dma_cb;
    // Forgetting the previous descriptor makes the first prepare or copy call fetch a new one from
    // cur_addr.
    bm->cur_prd_last = 0;
    bm->cur_prd_addr = 0;
    bm->cur_prd_len = 0;
    if (bm->status & BM_STATUS_DMAING) {
        bm->dma_cb(bmdma_active_if(bm), 0);
    }
    (void)s;
}

// Fetches the next PRD; false at the end of the table.
static bool bmdma_fetch_prd(BMDMAState *bm)
{
    // The table ends at an entry marked last or after 4096 bytes, which is 512 entries of 8 bytes.
    // The limit stops a table with no end mark from being walked forever.
    if (bm->cur_prd_last || bm->cur_addr - bm->addr >= 4096) {
        return false;
    }
    uint8_t prd[8];
    address_space_read(bm_as(bm), bm->cur_addr, MEMTXATTRS_UNSPECIFIED, prd, 8);
    bm->cur_addr += 8;
    // Assembled byte by byte as little-endian, so the result doesn't depend on the host. The top
    // byte is cast first because shifting it as a signed int could overflow.
    uint32_t addr = prd[0] | prd[1] << 8 | prd[2] << 16 | (uint32_t)prd[3] << 24;
    uint32_t size = prd[4] | prd[5] << 8 | prd[6] << 16 | (uint32_t)prd[7] << 24;
    // Bit 0 of the length is dropped and a length of 0 means 64 KiB. For example, a size word of
    // 0x80000200 gives 512 bytes and marks the last entry, while 0x80000000 gives 65536 bytes,
    // also last. cur_prd_len is therefore never 0 after a successful fetch.
    uint32_t len = size & 0xFFFE;
    if (len == 0) {
        len = 0x10000;
    }
    bm->cur_prd_len = len;
    bm->cur_prd_addr = addr;
    bm->cur_prd_last = size & 0x80000000u;
    return true;
}

// Turns the rest of the descriptor table into a scatter list for a direct transfer. The list stops
// growing at limit bytes, but the walk goes on to the end of the table so that io_buffer_size
// reports how much the guest described. With a limit of 4096 and two 4096-byte entries, the return
// value is 4096 and io_buffer_size is 8192.
static int32_t bmdma_prepare_buf(IDEDmaProvider *dma, int32_t limit)
{
    BMDMAState *bm = to_bm(dma);
    IDEState *s = bmdma_active_if(bm);
    PCIDevice *pci_dev = &bm->pci_dev->parent_obj;

    yavo_sglist_init(&s->sg, OBJECT(pci_dev), (int)(s->nsector / 8 + 1),
                     pci_get_address_space(pci_dev));
    s->io_buffer_size = 0;
    for (;;) {
        if (bm->cur_prd_len == 0) {
            if (!bmdma_fetch_prd(bm)) {
                return (int32_t)s->sg.size;
            }
        }
        uint32_t l = bm->cur_prd_len;
        if (l > 0) {
            // Once the list is full the difference is 0 and nothing more is added. The signed
            // comparison below also guards against a negative difference, which would become huge
            // as an unsigned value.
            uint64_t sg_len = MIN((uint64_t)(limit - (int64_t)s->sg.size), (uint64_t)l);
            if ((int64_t)s->sg.size < limit && sg_len) {
                yavo_sglist_add(&s->sg, bm->cur_prd_addr, sg_len);
            }
            bm->cur_prd_addr += l;
            bm->cur_prd_len -= l;
            // A table far longer than any request still fits: the count
            // saturates instead of wrapping.
            int64_t total = (int64_t)s->io_buffer_size + l;
            s->io_buffer_size = total > INT32_MAX ? INT32_MAX : (int32_t)total;
        }
    }
}

// Copies the unread part of io_buffer to or from guest memory, one descriptor piece at a time.
// Returns 1 when the buffer is used up and 0 when the table ends first; in that case
// io_buffer_index still shows how far the copy got.
static int bmdma_rw_buf(IDEDmaProvider *dma, bool is_write)
{
    BMDMAState *bm = to_bm(dma);
    IDEState *s = bmdma_active_if(bm);

    for (;;) {
        int l = s->io_buffer_size - s->io_buffer_index;
        if (l <= 0) {
            break;
        }
        if (bm->cur_prd_len == 0) {
            if (!bmdma_fetch_prd(bm)) {
                return 0;
            }
        }
        // A piece never crosses a descriptor. With 512 bytes left and 256-byte entries the loop
        // copies twice; a partly used descriptor stays in cur_prd_* for the next call.
        if ((uint32_t)l > bm->cur_prd_len) {
            l = (int)bm->cur_prd_len;
        }
        if (l > 0) {
            // The copy goes straight into the host buffer, so a bad index must abort before guest
            // memory is accessed.
            g_assert(s->io_buffer_index >= 0 &&
                     s->io_buffer_index + l <= IDE_IO_BUFFER_TOTAL_LEN);
            address_space_rw(bm_as(bm), bm->cur_prd_addr, MEMTXATTRS_UNSPECIFIED,
                             s->io_buffer + s->io_buffer_index, (hwaddr)l, is_write);
            bm->cur_prd_addr += (uint32_t)l;
            bm->cur_prd_len -= (uint32_t)l;
            s->io_buffer_index += l;
        }
    }
    return 1;
}

// Ends the current callback. With more set, the active bit stays on, so the next bmdma_start_dma
// continues without waiting for the guest to write the start bit again.
static void bmdma_set_inactive(IDEDmaProvider *dma, bool more)
{
    BMDMAState *bm = to_bm(dma);
    bm->dma_cb = nullptr;
    if (more) {
        bm->status |= BM_STATUS_DMAING;
    } else {
        bm->status &= ~BM_STATUS_DMAING;
    }
}

static void bmdma_restart_dma(IDEDmaProvider *dma)
{
    BMDMAState *bm = to_bm(dma);
    // Rewinds to the start of the table only. The cached descriptor is left alone here and is
    // cleared by bmdma_start_dma.
    bm->cur_addr = bm->addr;
}

static void bmdma_reset(IDEDmaProvider *dma)
{
    BMDMAState *bm = to_bm(dma);
    trace_bmdma_reset();
    // Drops the pending callback, so a later start bit can't resume a transfer from before the
    // reset.
    bmdma_set_inactive(dma, false);
    bm->cmd = 0;
    bm->status = 0;
    bm->addr = 0;
    bm->cur_addr = 0;
    bm->cur_prd_last = 0;
    bm->cur_prd_addr = 0;
    bm->cur_prd_len = 0;
}

static const IDEDmaProviderOps bmdma_ops = {
    .start_dma = bmdma_start_dma,
    .prepare_buf = bmdma_prepare_buf,
    .rw_buf = bmdma_rw_buf,
    .restart_dma = bmdma_restart_dma,
    .set_inactive = bmdma_set_inactive,
    .reset = bmdma_reset,
};

// Sits between the bus and the real interrupt line to record interrupts in the status register.
// Lowering the line leaves the status bit set, because the guest clears that bit itself by writing
// 1 to it.
static void bmdma_irq(void *opaque, int n, int level)
{
    (void)n;
    BMDMAState *bm = (BMDMAState *)opaque;
    if (!level) {
        yavo_irq_lower(bm->irq);
        return;
    }
    bm->status |= BM_STATUS_INT;
    yavo_irq_raise(bm->irq);
}

void bmdma_init(IDEBusState *bus, BMDMAState *bm, PCIIDEState *d)
{
    // A second call must do nothing: it would save bmdma_irq's own line as the output, and every
    // interrupt would then call itself without end.
    if (bus->dma == &bm->dma) {
        return;
    }
    bm->dma.ops = &bmdma_ops;
    bus->dma = &bm->dma;
    // The bus must already have its output line here, since that line is saved before the wrapper
    // replaces it.
    bm->irq = bus->irq;
    bus->irq = yavo_allocate_irq(bmdma_irq, bm, 0);
    bm->bus = bus;
    bm->pci_dev = d;
}

// Acts only when the start bit changes, so rewriting the same value neither restarts nor cancels a
// transfer.
void bmdma_cmd_writeb(BMDMAState *bm, uint32_t val)
{
    trace_bmdma_cmd_writeb(val);
    if ((val & BM_CMD_START) != (bm->cmd & BM_CMD_START)) {
        if (!(val & BM_CMD_START)) {
            // Uses the bus's active drive, not bmdma_active_if, which would abort if the guest
            // clears the bit before any transfer has recorded a unit. The cancel comes before the
            // active bit is cleared.
            ide_cancel_dma_sync(ide_bus_active_if(bm->bus));
            bm->status &= ~BM_STATUS_DMAING;
        } else {
            // Each rising start bit begins at the head of the table. If no command is waiting, the
            // engine is just marked active and bmdma_start_dma runs the callback later.
            bm->cur_addr = bm->addr;
            if (!(bm->status & BM_STATUS_DMAING)) {
                bm->status |= BM_STATUS_DMAING;
                if (bm->dma_cb) {
                    bm->dma_cb(bmdma_active_if(bm), 0);
                }
            }
        }
    }
    // Only the start and direction bits are kept, so writing 0xFF reads back as 0x09.
    bm->cmd = (uint8_t)(val & 0x09);
}

static void bmdma_status_writeb(BMDMAState *bm, uint32_t val)
{
    // Bits 5 and 6 are stored as written, the active bit can't be changed by the guest, and the
    // error and interrupt bits are cleared by writing 1. With status 0x05, writing 0x64 gives
    // 0x61: the interrupt bit goes, the active bit stays.
    bm->status = (uint8_t)((val & 0x60) | (bm->status & BM_STATUS_DMAING) |
                           (bm->status & ~val & (BM_STATUS_ERROR | BM_STATUS_INT)));
}

static uint64_t bmdma_read(void *opaque, hwaddr addr, unsigned size)
{
    BMDMAState *bm = (BMDMAState *)opaque;
    if (size != 1) {
        // Wider reads return all ones, 0xFFFF for two bytes. They arrive here whole because the
        // access ops accept up to 4 bytes.
        return ((uint64_t)1 << (size * 8)) - 1;
    }
    switch (addr & 3) {
    case 0:
        return bm->cmd;
    case 2:
        return bm->status;
    default:
        return 0xFF;
    }
}

static void bmdma_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    BMDMAState *bm = (BMDMAState *)opaque;
    if (size != 1) {
        return;
    }
    switch (addr & 3) {
    case 0:
        bmdma_cmd_writeb(bm, (uint32_t)val);
        break;
    case 2:
        bmdma_status_writeb(bm, (uint32_t)val);
        break;
    default:
        break;
    }
}

static const MemoryRegionAccessOps piix_bmdma_ops = {
    .read = bmdma_read,
    .write = bmdma_write,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 4},
};

static uint64_t bmdma_addr_read(void *opaque, hwaddr addr, unsigned width)
{
    BMDMAState *bm = (BMDMAState *)opaque;
    // A full-width access needs its own case, since shifting a 32-bit value by 32 is undefined.
    uint32_t mask = width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
    return (bm->addr >> ((addr & 3) * 8)) & mask;
}

static void bmdma_addr_write(void *opaque, hwaddr addr, uint64_t data, unsigned width)
{
    BMDMAState *bm = (BMDMAState *)opaque;
    int shift = (int)(addr & 3) * 8;
    uint32_t mask = width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
    // Replaces only the bytes that were written. A one-byte write of 0x12 at offset 1 turns
    // 0xAABBCC00 into 0xAABB1200. The final mask keeps the two lowest address bits at 0, so the
    // table stays aligned to 4 bytes.
    bm->addr &= ~(mask << shift);
    bm->addr |= (((uint32_t)data & mask) << shift) & ~3u;
}

static const MemoryRegionAccessOps bmdma_addr_ioport_ops = {
    .read = bmdma_addr_read,
    .write = bmdma_addr_write,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 4},
};

// Lays out 8 bytes per channel in the BAR: command and status at 0 to 3, table address at 4 to 7,
// then the same again from 8. The caller supplies the command and status handlers and must have
// initialised bmdma_bar first.
void bmdma_init_ops(PCIIDEState *d, const MemoryRegionAccessOps *ops)
{
    for (int i = 0; i < 2; i++) {
        BMDMAState *bm = &d->bmdma[i];
        memory_region_init_io(&bm->extra_io, OBJECT(d), ops, bm, "piix-bmdma", 4);
        memory_region_add_subregion(&d->bmdma_bar, i * 8, &bm->extra_io);
        memory_region_init_io(&bm->addr_ioport, OBJECT(d), &bmdma_addr_ioport_ops, bm, "bmdma",
                              4);
        memory_region_add_subregion(&d->bmdma_bar, i * 8 + 4, &bm->addr_ioport);
    }
}

// ---------------------------------------------------------------------------
// Saved state

static int ide_bmdma_pre_save(void *opaque)
{
    BMDMAState *bm = (BMDMAState *)opaque;
    // A command is waiting but the guest hasn't started the engine. The callback pointer can't be
    // saved, so the command is recorded as an error_status value. Being non-zero, that value also
    // makes ide_pci_post_load restore the retry position.
    if (bm->dma_cb && !(bm->status & BM_STATUS_DMAING)) {
        static const int flags[] = {0x28, 0x08, 0x88, 0x20};
        IDEState *s = bmdma_active_if(bm);
        if (s->dma_cmd >= 0 && s->dma_cmd < 4) {
            bm->bus->error_status = flags[s->dma_cmd];
        }
    }
    bm->migration_retry_unit = bm->bus->retry_unit;
    bm->migration_retry_sector_num = bm->bus->retry_sector_num;
    bm->migration_retry_nsector = bm->bus->retry_nsector;
    // Packs two values into one byte. Status 0x65 with error_status 0x88 gives 0x05 | 0x08 = 0x0D;
    // the lost status bits 0x60 travel in the status subsection.
    bm->migration_compat_status = (uint8_t)((bm->status & ~BM_MIGRATION_COMPAT_STATUS_BITS) |
                                            (bm->bus->error_status &
                                             BM_MIGRATION_COMPAT_STATUS_BITS));
    return 0;
}

static int ide_bmdma_pre_load(void *opaque)
{
    BMDMAState *bm = (BMDMAState *)opaque;
    // Zero lets ide_pci_post_load tell whether the status subsection arrived.
    bm->status = 0;
    return 0;
}

static int ide_bmdma_post_load(void *opaque, int version_id)
{
    (void)version_id;
    BMDMAState *bm = (BMDMAState *)opaque;
    // 64 KiB is the most that bmdma_fetch_prd can produce, so a larger value can't be a real
    // descriptor and the load fails.
    if (bm->cur_prd_len > 0x10000) {
        return -EINVAL;
    }
    return 0;
}

// The table position is sent only while a descriptor is partly used.
static bool ide_bmdma_current_needed(void *opaque)
{
    return ((BMDMAState *)opaque)->cur_prd_len != 0;
}

// The full status is needed only when it has bits that the packed byte gives over to error_status.
static bool ide_bmdma_status_needed(void *opaque)
{
    return (((BMDMAState *)opaque)->status & BM_MIGRATION_COMPAT_STATUS_BITS) != 0;
}

// The member name serves as both the stream name and the offset, so renaming a BMDMAState member
// also renames its saved field.
#define BM_FIELD(field, type, size, ...) \
    vmstate_field(#field, offsetof(BMDMAState, field), size, &vmstate_info_##type, ##__VA_ARGS__)

static const SavedStateField vmstate_bmdma_current_fields[] = {
    BM_FIELD(cur_addr, uint32, 4),
    BM_FIELD(cur_prd_last, uint32, 4),
    BM_FIELD(cur_prd_addr, uint32, 4),
    BM_FIELD(cur_prd_len, uint32, 4),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_bmdma_current = {
    .name = "ide bmdma_current",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_bmdma_current_needed,
    .fields = vmstate_bmdma_current_fields,
};

static const SavedStateField vmstate_bmdma_status_fields[] = {
    BM_FIELD(status, uint8, 1),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_bmdma_status = {
    .name = "ide bmdma/status",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_bmdma_status_needed,
    .fields = vmstate_bmdma_status_fields,
};

// The migration_* members are copies filled in by ide_bmdma_pre_save; ide_pci_post_load moves them
// back to the engine and bus.
static const SavedStateField vmstate_bmdma_fields[] = {
    BM_FIELD(cmd, uint8, 1),
    BM_FIELD(migration_compat_status, uint8, 1),
    BM_FIELD(addr, uint32, 4),
    BM_FIELD(migration_retry_sector_num, int64, 8),
    BM_FIELD(migration_retry_nsector, uint32, 4),
    BM_FIELD(migration_retry_unit, uint8, 1),
    vmstate_end_of_fields(),
};

static const SavedStateDescription *const vmstate_bmdma_subsections[] = {
    &vmstate_bmdma_current, &vmstate_bmdma_status, nullptr};

static const SavedStateDescription vmstate_bmdma = {
    .name = "ide bmdma",
    .version_id = 3,
    .minimum_version_id = 0,
    .pre_load = ide_bmdma_pre_load,
    .post_load = ide_bmdma_post_load,
    .pre_save = ide_bmdma_pre_save,
    .fields = vmstate_bmdma_fields,
    .subsections = vmstate_bmdma_subsections,
};

// Runs after the engines and buses have been loaded, because it spreads values from the engine's
// saved copies onto the bus.
static int ide_pci_post_load(void *opaque, int version_id)
{
    (void)version_id;
    PCIIDEState *d = (PCIIDEState *)opaque;
    for (int i = 0; i < 2; i++) {
        BMDMAState *bm = &d->bmdma[i];
        // An unset unit is saved as 0xFF and becomes 1 here; it reaches the bus only if an error
        // status is present.
        bm->migration_retry_unit &= 1;
        // No status subsection came, so the packed byte is split again: 0x0D gives status 0x05 and
        // adds 0x08 to error_status.
        if (!bm->status) {
            bm->status = bm->migration_compat_status & 0x87;
            bm->bus->error_status |= bm->migration_compat_status & BM_MIGRATION_COMPAT_STATUS_BITS;
        }
        if (bm->bus->error_status) {
            bm->bus->retry_sector_num = bm->migration_retry_sector_num;
            bm->bus->retry_nsector = bm->migration_retry_nsector;
            bm->bus->retry_unit = bm->migration_retry_unit;
        }
        bm->cmd &= 0x09;
    }
    return 0;
}

// Both buses come before the drives embedded in them, and the drives follow as one array of two
// for each bus.
static const SavedStateField vmstate_ide_pci_fields[] = {
    {"parent_obj", offsetof(PCIIDEState, parent_obj), sizeof(PCIDevice), 0, 0, 0, 0, nullptr,
     VMS_NESTED, &vmstate_pci_device, 0, 0, nullptr},
    {"bmdma", offsetof(PCIIDEState, bmdma), sizeof(BMDMAState), 0, 0, 2, 0, nullptr,
     VMS_NESTED | VMS_ARRAY, &vmstate_bmdma, 0, 0, nullptr},
    {"bus", offsetof(PCIIDEState, bus), sizeof(IDEBusState), 0, 0, 2, 0, nullptr,
     VMS_NESTED | VMS_ARRAY, &vmstate_ide_bus, 0, 0, nullptr},
    {"bus[0].ifs", offsetof(PCIIDEState, bus[0].ifs), sizeof(IDEState), 0, 0, 2, 0, nullptr,
     VMS_NESTED | VMS_ARRAY, &vmstate_ide_drive, 0, 0, nullptr},
    {"bus[1].ifs", offsetof(PCIIDEState, bus[1].ifs), sizeof(IDEState), 0, 0, 2, 0, nullptr,
     VMS_NESTED | VMS_ARRAY, &vmstate_ide_drive, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ide_pci = {
    .name = "ide",
    .version_id = 3,
    .minimum_version_id = 0,
    .post_load = ide_pci_post_load,
    .fields = vmstate_ide_pci_fields,
};

// ---------------------------------------------------------------------------
// pci-ide and the PIIX functions

static void pci_ide_instance_init(Object *obj)
{
    PCIIDEState *d = PCI_IDE(obj);
    ydev_init_gpio_out_named(DEVICE(d), d->isa_irq, "isa-irq", 2);
}

// Maps four drive slots to two channels with two units each, so slot 2 becomes the first drive on
// the second channel. Empty slots are skipped. Call it after realize, which sets up the buses.
void pci_ide_create_devs(PCIDevice *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    void *hd[4];
    static const int bus[4] = {0, 0, 1, 1};
    static const int unit[4] = {0, 1, 0, 1};

    ide_drive_get(hd, 4);
    for (int i = 0; i < 4; i++) {
        if (hd[i]) {
            ide_bus_create_drive(&d->bus[bus[i]], unit[i], hd[i]);
        }
    }
}

static void piix_ide_reset(DeviceState *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    PCIDevice *pd = PCI_DEVICE(d);
    uint8_t *pci_conf = pd->config;

    for (int i = 0; i < 2; i++) {
        ide_bus_reset(&d->bus[i]);
    }
    // A zero command register turns off I/O decoding and bus mastering until the guest enables
    // them again.
    pci_set_word(pci_conf + PCI_COMMAND, 0x0000);
    pci_set_word(pci_conf + PCI_STATUS, 0x0280);
    // Offset 0x20 is BAR 4, the bus-master BAR. The value 1 is the I/O space flag with a base
    // address of zero.
    pci_set_long(pci_conf + 0x20, 0x1);
}

// Sets up one channel at its fixed legacy ports. On failure it fills errp and returns false,
// before any interrupt or engine is attached.
static bool pci_piix_init_bus(PCIIDEState *d, unsigned i, Error **errp)
{
    static const struct {
        int iobase, iobase2, isairq;
    } port_info[] = {{0x1F0, 0x3F6, 14}, {0x170, 0x376, 15}};

    ide_bus_init(&d->bus[i], sizeof(d->bus[i]), DEVICE(d), (int)i, 2);
    int ret = ide_init_ioport(&d->bus[i], nullptr, port_info[i].iobase, port_info[i].iobase2);
    if (ret) {
        error_setg_errno(errp, -ret, "Failed to realize %s port %u",
                         object_get_typename(OBJECT(d)), i);
        return false;
    }
    // This must precede bmdma_init, which takes over the bus's line and puts its own handler in
    // front of it.
    ide_bus_init_output_irq(&d->bus[i], isa_get_irq(nullptr, (unsigned)port_info[i].isairq));
    bmdma_init(&d->bus[i], &d->bmdma[i], d);
    ide_bus_register_restart_cb(&d->bus[i]);
    return true;
}

static void pci_piix_ide_realize(PCIDevice *dev, Error **errp)
{
    PCIIDEState *d = PCI_IDE(dev);
    uint8_t *pci_conf = dev->config;

    // Bit 7 announces bus mastering; the clear low bits say that both channels use the legacy
    // ports.
    pci_conf[PCI_CLASS_PROG] = 0x80;
    // The 16-byte container must exist before bmdma_init_ops adds the four register regions to it.
    memory_region_init(&d->bmdma_bar, OBJECT(d), "piix-bmdma-container", 16);
    bmdma_init_ops(d, &piix_bmdma_ops);
    pci_register_bar(dev, 4, PCI_BASE_ADDRESS_SPACE_IO, &d->bmdma_bar);
    for (unsigned i = 0; i < 2; i++) {
        if (!pci_piix_init_bus(d, i, errp)) {
            return;
        }
    }
}

// Takes out the same four regions that bmdma_init_ops added.
static void pci_piix_ide_exitfn(PCIDevice *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    for (int i = 0; i < 2; i++) {
        memory_region_del_subregion(&d->bmdma_bar, &d->bmdma[i].extra_io);
        memory_region_del_subregion(&d->bmdma_bar, &d->bmdma[i].addr_ioport);
    }
}

static void pci_ide_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static const InterfaceRef pci_ide_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {nullptr}};

// Abstract, so it can't be created directly. The PIIX types below give no instance size or init of
// their own and inherit these.
static const TypeDescriptor pci_ide_type_info = {
    .name = TYPE_PCI_IDE,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PCIIDEState),
    .instance_init = pci_ide_instance_init,
    .abstract = true,
    .class_init = pci_ide_class_init,
    .interfaces = pci_ide_interfaces,
};

// Everything the two PIIX functions share; they differ in device id alone.
static void piix_ide_class_init_common(ObjectClass *klass, uint16_t device_id)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, piix_ide_reset);
    dc->vmsd = &vmstate_ide_pci;
    k->realize = pci_piix_ide_realize;
    k->exit = pci_piix_ide_exitfn;
    k->vendor_id = 0x8086;
    k->device_id = device_id;
    k->class_id = 0x0101;
    dc->hotpluggable = false;
}

static void piix3_ide_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    piix_ide_class_init_common(klass, 0x7010);
}

static void piix4_ide_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    piix_ide_class_init_common(klass, 0x7111);
}

static const TypeDescriptor piix3_ide_info = {
    .name = "piix3-ide",
    .parent = TYPE_PCI_IDE,
    .class_init = piix3_ide_class_init,
};

static const TypeDescriptor piix4_ide_info = {
    .name = "piix4-ide",
    .parent = TYPE_PCI_IDE,
    .class_init = piix4_ide_class_init,
};

// ---------------------------------------------------------------------------
// isa-ide

#define TYPE_ISA_IDE "isa-ide"

// One channel with its settings. parent_obj has to stay first because the object casts rely on it.
typedef struct ISAIDEState {
    IsaDevice parent_obj;
    IDEBusState bus;
    uint32_t iobase;
    uint32_t iobase2;
    uint32_t irqnum;
} ISAIDEState;

static ISAIDEState *ISA_IDE(const void *obj)
{
    return OBJECT_CHECK(ISAIDEState, obj, TYPE_ISA_IDE);
}

static void isa_ide_reset(DeviceState *d)
{
    ide_bus_reset(&ISA_IDE(d)->bus);
}

static const SavedStateField vmstate_ide_isa_fields[] = {
    {"bus", offsetof(ISAIDEState, bus), sizeof(IDEBusState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_ide_bus, 0, 0, nullptr},
    {"bus.ifs", offsetof(ISAIDEState, bus.ifs), sizeof(IDEState), 0, 0, 2, 0, nullptr,
     VMS_NESTED | VMS_ARRAY, &vmstate_ide_drive, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ide_isa = {
    .name = "isa-ide",
    .version_id = 3,
    .minimum_version_id = 0,
    .fields = vmstate_ide_isa_fields,
};

static void isa_ide_realizefn(DeviceState *dev, Error **errp)
{
    IsaDevice *isadev = ISA_DEVICE(dev);
    ISAIDEState *s = ISA_IDE(dev);

    // Checked before the bus is touched, so a bad number leaves nothing half set up. The field is
    // unsigned, so a negative number passed to isa_ide_init is caught too: -1 becomes 4294967295.
    if (s->irqnum >= 16) {
        error_setg(errp, "Invalid IRQ %u (valid numbers are 0-15)", s->irqnum);
        return;
    }
    ide_bus_init(&s->bus, sizeof(s->bus), dev, 0, 2);
    int ret = ide_init_ioport(&s->bus, isadev, (int)s->iobase, (int)s->iobase2);
    if (ret) {
        error_setg_errno(errp, -ret, "Failed to realize %s", TYPE_ISA_IDE);
        return;
    }
    // The line goes straight to the bus; without bmdma_init there is no status register to update.
    ide_bus_init_output_irq(&s->bus, isa_get_irq(isadev, s->irqnum));
    ide_bus_register_restart_cb(&s->bus);
}

// The defaults match the first PIIX channel; isa_ide_init overrides all three.
static const DeviceProperty isa_ide_properties[] = {
    DEFINE_PROP_UINT32("iobase", ISAIDEState, iobase, 0x1F0),
    DEFINE_PROP_UINT32("iobase2", ISAIDEState, iobase2, 0x3F6),
    DEFINE_PROP_UINT32("irq", ISAIDEState, irqnum, 14),
};

static void isa_ide_class_initfn(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = isa_ide_realizefn;
    dc->fw_name = "ide";
    device_class_set_legacy_reset(dc, isa_ide_reset);
    dc->vmsd = &vmstate_ide_isa;
    device_class_set_props(dc, isa_ide_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static const TypeDescriptor isa_ide_info = {
    .name = TYPE_ISA_IDE,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(ISAIDEState),
    .class_init = isa_ide_class_initfn,
};

// Creates and realizes the controller, then attaches up to two drives; a null drive leaves its
// unit empty.
IsaDevice *isa_ide_init(IsaBus *bus, int iobase, int iobase2, int irqnum, void *hd0, void *hd1)
{
    IsaDevice *isadev = isa_new(TYPE_ISA_IDE);
    // Properties must be set before realize, which reads them to claim the ports and the
    // interrupt.
    ydev_prop_set_uint32(DEVICE(isadev), "iobase", (uint32_t)iobase);
    ydev_prop_set_uint32(DEVICE(isadev), "iobase2", (uint32_t)iobase2);
    ydev_prop_set_uint32(DEVICE(isadev), "irq", (uint32_t)irqnum);
    // With error_fatal a failure ends the program, so the code below can rely on a working bus.
    // The drives come after this call because realize initialises that bus.
    isa_realize_and_unref(isadev, bus, &error_fatal);
    ISAIDEState *s = ISA_IDE(isadev);
    if (hd0) {
        ide_bus_create_drive(&s->bus, 0, hd0);
    }
    if (hd1) {
        ide_bus_create_drive(&s->bus, 1, hd1);
    }
    return isadev;
}

static void ide_pci_register_types(void)
{
    type_register_static(&pci_ide_type_info);
    type_register_static(&piix3_ide_info);
    type_register_static(&piix4_ide_info);
    type_register_static(&isa_ide_info);
}

// Registers the types at program start, before any machine asks for them by name.
type_init(ide_pci_register_types)
