// An 82078-compatible floppy disk controller with two drive slots: the
// register file, the command FIFO and its phases, sector transfers by ISA
// DMA or through the FIFO, the drive and media model; the "floppy" drives
// on their "floppy-bus"; and the ISA device "isa-fdc".

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/drive.h"
#include "hw/block/block.h"
#include "hw/block/fdc.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/i386/pc.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/bootdevice.h"
#include "system/ioport.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memalign.h"
#include "util/module.h"
#include "util/timer.h"
#include "yapi/visitor.h"

// Emulates a floppy controller that the guest drives through I/O ports. fdctrl_write_data gathers
// a command and its parameters in the FIFO and runs the matching entry of handlers, which returns
// to the command phase, leaves result bytes for fdctrl_read_data, or starts a transfer. Sector
// data uses the same 512-byte FIFO, filled by DMA callback or byte by byte, and
// fdctrl_stop_transfer ends a transfer with seven result bytes and an interrupt. The msr bits
// decide which accesses count, so they must change together with phase, data_pos and data_len.
// Realize comes first: it allocates the FIFO and builds the command map.
#define FD_SECTOR_LEN 512
// After a reset that raises an interrupt, this many SENSE INTERRUPT STATUS commands are answered
// in turn with 0xC0, 0xC1, 0xC2 and 0xC3, although only MAX_FD slots exist.
#define FD_RESET_SENSEI_COUNT 4
#define MAX_FD 2

// The values are the rate codes of the low two DSR bits, so they can be compared with the register
// directly.
enum { FDRIVE_RATE_500K = 0, FDRIVE_RATE_300K = 1, FDRIVE_RATE_250K = 2, FDRIVE_RATE_1M = 3 };
// FD_PHASE_RECONSTRUCT occurs only while saved state is loaded. It tells fdc_post_load that the
// stream carried no phase and that one must be derived from msr.
enum { FD_PHASE_RECONSTRUCT = 0, FD_PHASE_COMMAND = 1, FD_PHASE_EXECUTION = 2,
       FD_PHASE_RESULT = 3 };
enum { FD_DIR_WRITE = 0, FD_DIR_READ = 1, FD_DIR_SCANE = 2, FD_DIR_SCANL = 3,
       FD_DIR_SCANH = 4, FD_DIR_VERIFY = 5 };
enum { FD_STATE_MULTI = 0x01, FD_STATE_FORMAT = 0x02 };

#define FD_SR0_DS0 0x01
#define FD_SR0_HEAD 0x04
#define FD_SR0_SEEK 0x20
#define FD_SR0_ABNTERM 0x40
#define FD_SR0_INVCMD 0x80
#define FD_SR0_RDYCHG 0xC0
#define FD_SR1_MA 0x01
#define FD_SR1_NW 0x02
#define FD_SR1_EC 0x80
#define FD_SR2_SNS 0x04
#define FD_SR2_SEH 0x08
#define FD_SRA_NDRV2 0x40
#define FD_SRA_INTPEND 0x80
#define FD_DOR_SELMASK 0x01
#define FD_DOR_NRESET 0x04
#define FD_DOR_DMAEN 0x08
#define FD_DOR_MOTEN0 0x10
#define FD_DOR_MOTEN1 0x20
#define FD_TDR_BOOTSEL 0x04
#define FD_DSR_DRATEMASK 0x03
#define FD_DSR_PWRDOWN 0x40
#define FD_DSR_SWRESET 0x80
#define FD_MSR_CMDBUSY 0x10
#define FD_MSR_NONDMA 0x20
#define FD_MSR_DIO 0x40
#define FD_MSR_RQM 0x80
#define FD_DIR_DSKCHG 0x80

// max_track is a count of tracks but max_head is the highest head number, so the size in sectors
// is (max_head + 1) * max_track * last_sect.
typedef struct FloppyFormat {
    int drive;
    uint8_t last_sect;
    uint8_t max_track;
    uint8_t max_head;
    uint8_t rate;
} FloppyFormat;

// Order matters: pick_geometry takes the first row that fits, and the first row of a drive type
// doubles as its default when no size matches. The FLOPPY_TYPE_NONE row ends the scan and must
// stay last.
static const FloppyFormat fd_formats[] = {
    {FLOPPY_TYPE_144, 18, 80, 1, FDRIVE_RATE_500K}, {FLOPPY_TYPE_144, 20, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_TYPE_144, 21, 80, 1, FDRIVE_RATE_500K}, {FLOPPY_TYPE_144, 21, 82, 1, FDRIVE_RATE_500K},
    {FLOPPY_TYPE_144, 21, 83, 1, FDRIVE_RATE_500K}, {FLOPPY_TYPE_144, 22, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_TYPE_144, 23, 80, 1, FDRIVE_RATE_500K}, {FLOPPY_TYPE_144, 24, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_TYPE_288, 36, 80, 1, FDRIVE_RATE_1M},   {FLOPPY_TYPE_288, 39, 80, 1, FDRIVE_RATE_1M},
    {FLOPPY_TYPE_288, 40, 80, 1, FDRIVE_RATE_1M},   {FLOPPY_TYPE_288, 44, 80, 1, FDRIVE_RATE_1M},
    {FLOPPY_TYPE_288, 48, 80, 1, FDRIVE_RATE_1M},   {FLOPPY_TYPE_144, 9, 80, 1, FDRIVE_RATE_250K},
    {FLOPPY_TYPE_144, 10, 80, 1, FDRIVE_RATE_250K}, {FLOPPY_TYPE_144, 10, 82, 1, FDRIVE_RATE_250K},
    {FLOPPY_TYPE_144, 10, 83, 1, FDRIVE_RATE_250K}, {FLOPPY_TYPE_144, 13, 80, 1, FDRIVE_RATE_250K},
    {FLOPPY_TYPE_144, 14, 80, 1, FDRIVE_RATE_250K}, {FLOPPY_TYPE_120, 15, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_TYPE_120, 18, 80, 1, FDRIVE_RATE_500K}, {FLOPPY_TYPE_120, 18, 82, 1, FDRIVE_RATE_500K},
    {FLOPPY_TYPE_120, 18, 83, 1, FDRIVE_RATE_500K}, {FLOPPY_TYPE_120, 20, 80, 1, FDRIVE_RATE_500K},
    {FLOPPY_TYPE_120, 9, 80, 1, FDRIVE_RATE_250K},  {FLOPPY_TYPE_120, 11, 80, 1, FDRIVE_RATE_250K},
    {FLOPPY_TYPE_120, 9, 40, 1, FDRIVE_RATE_300K},  {FLOPPY_TYPE_120, 9, 40, 0, FDRIVE_RATE_300K},
    {FLOPPY_TYPE_120, 10, 41, 1, FDRIVE_RATE_300K}, {FLOPPY_TYPE_120, 10, 42, 1, FDRIVE_RATE_300K},
    {FLOPPY_TYPE_120, 8, 40, 1, FDRIVE_RATE_250K},  {FLOPPY_TYPE_120, 8, 40, 0, FDRIVE_RATE_250K},
    {FLOPPY_TYPE_144, 9, 80, 0, FDRIVE_RATE_250K},  {FLOPPY_TYPE_NONE, 255, 255, 0, 0},
};

// One drive slot: its backend, the head position and the limits of the medium in it. The limits
// come from fd_revalidate, and some commands overwrite last_sect as well.
typedef struct FDrive {
    struct FDCtrl *fdctrl;
    BlockBackend *blk;
    // Points into the FloppyDrive that claimed the slot. It stays null where get_cur_drv merely
    // supplied an empty backend, so fd_change_cb tests it.
    BlockDevConf *conf;
    // The type of the drive itself, while disk is the type of the medium found in it. The two can
    // differ, as with a 1.44 MB disk in a 2.88 MB drive.
    int drive;
    uint8_t perpendicular;
    uint8_t head;
    uint8_t track;
    uint8_t sect;
    int disk;
    uint8_t flags;  // bit 0: double-sided
    uint8_t last_sect;
    uint8_t max_track;
    uint16_t bps;
    uint8_t ro;
    // Reported to the guest as the disk change bit. A medium change sets it, and a seek to another
    // track with a medium present clears it.
    uint8_t media_changed;
    uint8_t media_rate;
    // Set once pick_geometry has succeeded for the current medium. Until the next medium change
    // fd_revalidate then leaves the geometry alone.
    bool media_validated;
} FDrive;

// The controller state shared by port handlers, DMA callback, result timer and migration. Drives
// are reached through drv_n or get_cur_drv when the guest's numbering applies, since the guest can
// swap the slots.
struct FDCtrl {
    yavo_irq irq;
    YAVOTimer result_timer;
    int dma_chann;
    uint8_t phase;
    IsaDma *dma;
    uint8_t version;
    // dor_vmstate is only a carrier for saved state: fdc_pre_save merges dor and cur_drv into it
    // and fdc_post_load splits them again.
    uint8_t sra, srb, dor, dor_vmstate, tdr, dsr, msr;
    uint8_t cur_drv;
    uint8_t status0, status1, status2;
    uint8_t *fifo;
    int32_t fifo_size;
    // Counts bytes over the whole command or transfer, not within the FIFO. The buffer index is
    // data_pos modulo 512, and a multiple of 512 marks a sector boundary.
    uint32_t data_pos;
    // The number of bytes the current step expects: 1 while waiting for a command, then its
    // parameters plus one, then the transfer length or the result length.
    uint32_t data_len;
    uint8_t data_state;
    uint8_t data_dir;
    // The last sector number the guest asked for on a track. Stepping wraps there even when the
    // medium has more sectors.
    uint8_t eot;
    uint8_t timer0, timer1;
    uint8_t precomp_trk, config, lock, pwrd;
    BusState *bus;
    uint8_t num_floppies;
    FDrive drives[MAX_FD];
    int drive_types[MAX_FD];  // fdtypeA, fdtypeB
    // How many post-reset answers are still owed to SENSE INTERRUPT STATUS, from 4 down to 0.
    int32_t reset_sensei;
    // The type an automatic drive takes when its medium does not settle one. Realize refuses
    // FLOPPY_TYPE_AUTO here.
    int fallback;
};

typedef struct FloppyDrive {
    DeviceState ydev;
    // 0xFFFFFFFF, the property default, asks realize to pick the first slot without a backend.
    uint32_t unit;
    BlockDevConf conf;
    int type;
} FloppyDrive;

typedef struct IsaFloppyCtrl {
    IsaDevice parent_obj;
    uint32_t iobase;
    uint32_t irq;
    uint32_t dma;
    FDCtrl state;
    int32_t bootindexA;
    int32_t bootindexB;
    PortIoRangeList portio_list;
} IsaFloppyCtrl;

#define TYPE_FLOPPY_BUS "floppy-bus"
#define TYPE_FLOPPY_DRIVE "floppy"

static IsaFloppyCtrl *ISA_FDC(const void *obj)
{
    return OBJECT_CHECK(IsaFloppyCtrl, obj, TYPE_ISA_FDC);
}

static FloppyDrive *FLOPPY_DRIVE(const void *obj)
{
    return OBJECT_CHECK(FloppyDrive, obj, TYPE_FLOPPY_DRIVE);
}

// The BusState must stay the first member, because code casts between the two pointer types.
typedef struct FloppyBus {
    BusState bus;
    FDCtrl *fdc;
} FloppyBus;

static void fdctrl_raise_irq(FDCtrl *fdctrl);
static void fdctrl_to_command_phase(FDCtrl *fdctrl);
static void fd_revalidate(FDrive *drv);

// ---------------------------------------------------------------------------
// Drives and media

static int drive_size_class(int t)
{
    // The two sizes are only keys for comparing drives: 1.44 and 2.88 MB types share one, 1.2 MB
    // has its own, and other types give 0.
    switch (t) {
    case FLOPPY_TYPE_144:
    case FLOPPY_TYPE_288:
        return 35;
    case FLOPPY_TYPE_120:
        return 525;
    default:
        return 0;
    }
}

static void fd_init(FDrive *drv)
{
    // The type is wiped too, so a caller that knows it must set it after this call.
    drv->drive = FLOPPY_TYPE_NONE;
    drv->disk = FLOPPY_TYPE_NONE;
    drv->perpendicular = 0;
    drv->last_sect = 0;
    drv->max_track = 0;
    drv->ro = true;
    drv->media_changed = 1;
}

static int fd_sector_calc(uint8_t head, uint8_t track, uint8_t sect, uint8_t last_sect,
                          uint8_t num_sides)
{
    // Sector numbers start at 1, hence the final subtraction. With 18 sectors and two sides, track
    // 2, head 1, sector 3 is ((2 * 2 + 1) * 18) + 3 - 1 = 92.
    return (((track * num_sides) + head) * last_sect) + sect - 1;
}

static int fd_sector(FDrive *drv)
{
    return fd_sector_calc(drv->head, drv->track, drv->sect, drv->last_sect,
                          (drv->flags & 1) ? 2 : 1);
}

static bool fdrive_has_medium(FDrive *drv)
{
    return drv->blk && blk_is_inserted(drv->blk);
}

// Seeks; the result codes: 0 done, 1 track changed, 2 out of range,
// 3 sector too big, 5 no medium.
static int fd_seek(FDrive *drv, uint8_t head, uint8_t track, uint8_t sect, int enable_seek)
{
    (void)enable_seek;
    // Range errors return before anything is stored, so a refused seek leaves the old position in
    // place.
    if (track > drv->max_track || (head != 0 && !(drv->flags & 1))) {
        return 2;
    }
    if (sect > drv->last_sect) {
        return 3;
    }
    int sector = fd_sector_calc(head, track, sect, drv->last_sect, (drv->flags & 1) ? 2 : 1);
    int ret = 0;
    if (sector != fd_sector(drv)) {
        drv->head = head;
        if (drv->track != track) {
            // Moving to another track with a medium present is what acknowledges a disk change. An
            // empty drive keeps the flag set.
            if (fdrive_has_medium(drv)) {
                drv->media_changed = 0;
            }
            ret = 1;
        }
        drv->track = track;
        drv->sect = sect;
    }
    // Checked last, so the head of an empty drive still moves, and the missing medium overrides
    // the track-changed code.
    if (!fdrive_has_medium(drv)) {
        ret = 5;
    }
    return ret;
}

static void fd_recalibrate(FDrive *drv)
{
    // The position is stored directly because fd_seek would refuse sector 1 in a slot whose
    // last_sect is 0, and fdctrl_reset runs this on empty slots too.
    drv->head = 0;
    drv->track = 0;
    drv->sect = 1;
}

static int pick_geometry(FDrive *drv)
{
    FDCtrl *fdctrl = drv->fdctrl;
    const FloppyFormat *parse;
    int match = -1, size_match = -1, type_match = -1;
    uint64_t nb_sectors = 0;

    if (!drv->blk || !blk_is_inserted(drv->blk) || drv->drive == FLOPPY_TYPE_NONE) {
        return -1;
    }
    blk_get_geometry(drv->blk, &nb_sectors);
    for (int i = 0;; i++) {
        parse = &fd_formats[i];
        if (parse->drive == FLOPPY_TYPE_NONE) {
            break;
        }
        uint64_t size = (uint64_t)(parse->max_head + 1) * parse->max_track * parse->last_sect;
        // An exact size for the drive's own type wins and ends the scan. 2880 sectors in a 1.44 MB
        // drive match the first row, 2 * 80 * 18. An automatic drive accepts the first row of that
        // size for any type.
        if (nb_sectors == size) {
            if (parse->drive == drv->drive || drv->drive == FLOPPY_TYPE_AUTO) {
                match = i;
                break;
            }
            // Second choice is an equal size for a drive of the same physical format. A 2.88 MB
            // drive has no row of 2880 sectors, so it takes the 1.44 MB one and with it the 500K
            // rate.
            if (drive_size_class(parse->drive) == drive_size_class(drv->drive)) {
                if (size_match == -1) {
                    size_match = i;
                }
            }
        } else if (type_match == -1) {
            // Last choice, for images of an unlisted size, is the first row of the drive type, or
            // of the fallback type when the drive is automatic. A 5000-sector image in a 1.44 MB
            // drive is treated as 80 tracks of 18 sectors.
            if (parse->drive == drv->drive ||
                (drv->drive == FLOPPY_TYPE_AUTO && parse->drive == fdctrl->fallback)) {
                type_match = i;
            }
        }
    }
    if (match == -1) {
        match = size_match != -1 ? size_match : type_match;
    }
    if (match == -1) {
        return -1;
    }
    parse = &fd_formats[match];
    // Highest head 0 means one side, which makes fd_seek refuse head 1 and drops the factor of two
    // from sector numbers.
    if (parse->max_head == 0) {
        drv->flags &= ~1;
    } else {
        drv->flags |= 1;
    }
    drv->max_track = parse->max_track;
    drv->last_sect = parse->last_sect;
    drv->disk = parse->drive;
    drv->media_rate = parse->rate;
    return 0;
}

static void fd_revalidate(FDrive *drv)
{
    if (drv->blk) {
        drv->ro = !blk_is_writable(drv->blk);
        if (!blk_is_inserted(drv->blk)) {
            // The wide limits let seeks on head 0 of an empty drive pass the range checks, so
            // fd_seek can answer that there is no medium instead of reporting a bad track or
            // sector.
            drv->disk = FLOPPY_TYPE_NONE;
            drv->last_sect = 0xFF;
            drv->max_track = 0xFF;
            drv->flags &= ~1;
        } else if (!drv->media_validated) {
            // pick_geometry also needs the drive type. If it fails, the flag stays clear and the
            // next call tries again.
            if (pick_geometry(drv) == 0) {
                drv->media_validated = true;
            }
        }
    } else {
        drv->last_sect = 0;
        drv->max_track = 0;
        drv->flags &= ~1;
        drv->drive = FLOPPY_TYPE_NONE;
        drv->disk = FLOPPY_TYPE_NONE;
    }
}

static void fd_change_cb(void *opaque, bool load, Error **errp)
{
    FDrive *drive = (FDrive *)opaque;
    if (!load) {
        // On removal the backend gives up its own permissions and allows all to others, so the
        // empty drive doesn't block use of the image.
        blk_set_perm(drive->blk, 0, BLK_PERM_ALL, &error_abort);
    } else if (drive->conf) {
        // A new medium can differ in being writable, so the options are applied afresh. On failure
        // the function returns before touching the drive's flags.
        if (!blkconf_apply_backend_options(drive->conf, !blk_supports_write_perm(drive->blk),
                                           false, errp)) {
            return;
        }
    }
    // The validated flag must be cleared before fd_revalidate, which would otherwise keep the
    // previous medium's geometry.
    drive->media_changed = 1;
    drive->media_validated = false;
    fd_revalidate(drive);
}

static const BlockDevOps fd_block_ops = {
    .change_media_cb = fd_change_cb,
};

// ---------------------------------------------------------------------------
// Controller helpers

static FDrive *drv_n(FDCtrl *fdctrl, int n)
{
    // TDR bit 2 swaps the drives.
    int slot = (fdctrl->tdr & FD_TDR_BOOTSEL) ? !n : n;
    return &fdctrl->drives[slot & 1];
}

static FDrive *get_cur_drv(FDCtrl *fdctrl)
{
    // cur_drv is the guest's number, and drv_n applies the swap bit. The result has a backend from
    // here on, so callers can use blk without a null check.
    FDrive *cur = drv_n(fdctrl, fdctrl->cur_drv);
    if (!cur->blk) {
        // Every drive operation finds a backend: an empty one.
        cur->blk = blk_new(0, BLK_PERM_ALL);
    }
    return cur;
}

static void fdctrl_reset_irq(FDCtrl *fdctrl)
{
    // status0 is cleared even when no interrupt is pending. A caller that wants a value kept must
    // store it after this call.
    fdctrl->status0 = 0;
    if (!(fdctrl->sra & FD_SRA_INTPEND)) {
        return;
    }
    yavo_irq_lower(fdctrl->irq);
    fdctrl->sra &= ~FD_SRA_INTPEND;
}

static void fdctrl_raise_irq(FDCtrl *fdctrl)
{
    // FD_SRA_INTPEND mirrors the interrupt line, so the line is raised once however many events
    // arrive before it is reset.
    if (!(fdctrl->sra & FD_SRA_INTPEND)) {
        yavo_irq_raise(fdctrl->irq);
        fdctrl->sra |= FD_SRA_INTPEND;
    }
    // A new interrupt cancels the remaining post-reset answers. fdctrl_reset therefore sets its
    // count after calling this.
    fdctrl->reset_sensei = 0;
}

// Used by the machine reset without an interrupt and by guest-requested resets with one. The tdr,
// dsr, config, lock and timer registers keep their values, and media are not examined again.
void fdctrl_reset(FDCtrl *fdctrl, int do_irq)
{
    fdctrl_reset_irq(fdctrl);
    fdctrl->sra = 0;
    if (!fdctrl->drives[1].blk) {
        fdctrl->sra |= FD_SRA_NDRV2;
    }
    fdctrl->srb = 0xC0;
    fdctrl->cur_drv = 0;
    fdctrl->dor = FD_DOR_NRESET;
    // DMA is on after reset only if a channel was configured. SPECIFY can change the bit later.
    fdctrl->dor |= (fdctrl->dma_chann != -1) ? FD_DOR_DMAEN : 0;
    fdctrl->msr = FD_MSR_RQM;
    fdctrl->reset_sensei = 0;
    timer_del(&fdctrl->result_timer);
    fdctrl->data_pos = 0;
    fdctrl->data_len = 0;
    fdctrl->data_state = 0;
    fdctrl->data_dir = FD_DIR_WRITE;
    for (int i = 0; i < MAX_FD; i++) {
        fd_recalibrate(&fdctrl->drives[i]);
    }
    fdctrl_to_command_phase(fdctrl);
    if (do_irq) {
        fdctrl->status0 |= FD_SR0_RDYCHG;
        fdctrl_raise_irq(fdctrl);
        // Has to follow fdctrl_raise_irq, which zeroes the counter.
        fdctrl->reset_sensei = FD_RESET_SENSEI_COUNT;
    }
}

static void fdctrl_to_command_phase(FDCtrl *fdctrl)
{
    // Expects a single byte, since the length of a command is unknown until its first byte has
    // been looked up. FD_MSR_RQM without FD_MSR_DIO tells the guest to write.
    fdctrl->phase = FD_PHASE_COMMAND;
    fdctrl->data_dir = FD_DIR_WRITE;
    fdctrl->data_pos = 0;
    fdctrl->data_len = 1;
    fdctrl->msr &= ~(FD_MSR_CMDBUSY | FD_MSR_DIO);
    fdctrl->msr |= FD_MSR_RQM;
}

static void fdctrl_to_result_phase(FDCtrl *fdctrl, int fifo_len)
{
    // The caller must have put the result bytes at the start of the FIFO. With FD_MSR_DIO set the
    // guest may only read, and reading the last byte returns the controller to the command phase.
    fdctrl->phase = FD_PHASE_RESULT;
    fdctrl->data_dir = FD_DIR_READ;
    fdctrl->data_len = (uint32_t)fifo_len;
    fdctrl->data_pos = 0;
    fdctrl->msr |= FD_MSR_CMDBUSY | FD_MSR_RQM | FD_MSR_DIO;
}

static void fdctrl_unimplemented(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    yavo_log_mask(LOG_UNIMP, "fdc: unimplemented command 0x%02x\n", fdctrl->fifo[0]);
    fdctrl->fifo[0] = FD_SR0_INVCMD;
    fdctrl_to_result_phase(fdctrl, 1);
}

static bool fdctrl_seek_to_next_sect(FDCtrl *fdctrl, FDrive *cur_drv)
{
    uint8_t new_head = cur_drv->head;
    uint8_t new_track = cur_drv->track;
    uint8_t new_sect = cur_drv->sect;
    bool ret = true;

    // Example with 18 sectors and two sides: after sector 18 of head 0, a multi-track transfer
    // goes on at head 1, sector 1, and after head 1 at head 0 of the next track. Without
    // multi-track the position also moves to sector 1 of the next track, but false tells the
    // caller to stop. Reaching eot wraps in the same way as reaching last_sect.
    if (new_sect >= cur_drv->last_sect || new_sect == fdctrl->eot) {
        new_sect = 1;
        if (fdctrl->data_state & FD_STATE_MULTI) {
            if (new_head == 0 && (cur_drv->flags & 1)) {
                new_head = 1;
            } else {
                new_head = 0;
                new_track++;
                fdctrl->status0 |= FD_SR0_SEEK;
                if (!(cur_drv->flags & 1)) {
                    ret = false;
                }
            }
        } else {
            fdctrl->status0 |= FD_SR0_SEEK;
            new_track++;
            ret = false;
        }
    } else {
        new_sect++;
    }
    fd_seek(cur_drv, new_head, new_track, new_sect, 1);
    return ret;
}

static void fdctrl_stop_transfer(FDCtrl *fdctrl, uint8_t status0, uint8_t status1,
                                 uint8_t status2)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // Only the drive and head bits are replaced. Others stay, so a seek flag noted when the
    // transfer began still reaches the guest.
    fdctrl->status0 &= ~(FD_SR0_DS0 | 0x02 | FD_SR0_HEAD);
    fdctrl->status0 |= (uint8_t)(fdctrl->cur_drv | (cur_drv->head ? FD_SR0_HEAD : 0) | status0);
    fdctrl->fifo[0] = fdctrl->status0;
    fdctrl->fifo[1] = status1;
    fdctrl->fifo[2] = status2;
    fdctrl->fifo[3] = cur_drv->track;
    fdctrl->fifo[4] = cur_drv->head;
    fdctrl->fifo[5] = cur_drv->sect;
    // The sector size code: 512 >> 8 is 2, and 128 << 2 is 512.
    fdctrl->fifo[6] = FD_SECTOR_LEN >> 8;
    fdctrl->data_dir = FD_DIR_READ;
    // Must come before FD_MSR_NONDMA is cleared below, because that bit shows that no DMA request
    // was held.
    if (fdctrl->dma && !(fdctrl->msr & FD_MSR_NONDMA)) {
        IsaDmaClass *k = ISADMA_GET_CLASS(fdctrl->dma);
        k->release_DREQ(fdctrl->dma, fdctrl->dma_chann);
    }
    fdctrl->msr |= FD_MSR_RQM | FD_MSR_DIO;
    fdctrl->msr &= ~FD_MSR_NONDMA;
    fdctrl_to_result_phase(fdctrl, 7);
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_stop_transfer_chs(FDCtrl *fdctrl, uint8_t s0, uint8_t s1, uint8_t s2,
                                     uint8_t c, uint8_t h, uint8_t r)
{
    // fdctrl_stop_transfer reports the drive's position. After a refused command the guest gets
    // back the track, head and sector it asked for, so these bytes are overwritten afterwards.
    fdctrl_stop_transfer(fdctrl, s0, s1, s2);
    fdctrl->fifo[3] = c;
    fdctrl->fifo[4] = h;
    fdctrl->fifo[5] = r;
}

// ---------------------------------------------------------------------------
// Commands

static void fdctrl_start_transfer(FDCtrl *fdctrl, int direction)
{
    FDrive *cur_drv;
    uint8_t kh, kt, ks;

    // The FIFO holds the whole command here: byte 1 selects the drive, 2 to 4 are track, head and
    // sector, 5 is the size code, 6 the last sector and 8 the length used with size code 0.
    fdctrl->cur_drv = fdctrl->fifo[1] & FD_DOR_SELMASK;
    cur_drv = get_cur_drv(fdctrl);
    kt = fdctrl->fifo[2];
    kh = fdctrl->fifo[3];
    ks = fdctrl->fifo[4];
    switch (fd_seek(cur_drv, kh, kt, ks, fdctrl->config & 0x40)) {
    case 2:
        fdctrl_stop_transfer_chs(fdctrl, FD_SR0_ABNTERM, 0x00, 0x00, kt, kh, ks);
        return;
    case 3:
        fdctrl_stop_transfer_chs(fdctrl, FD_SR0_ABNTERM, FD_SR1_EC, 0x00, kt, kh, ks);
        return;
    case 5:
        fdctrl_stop_transfer_chs(fdctrl, FD_SR0_ABNTERM, FD_SR1_MA, 0x00, kt, kh, ks);
        return;
    case 1:
        fdctrl->status0 |= FD_SR0_SEEK;
        break;
    default:
        break;
    }
    // The rate the guest programmed must be the medium's rate. A mismatch ends like an unreadable
    // disk, with the missing address mark bit, which lets guests probe formats by trying rates.
    if ((fdctrl->dsr & FD_DSR_DRATEMASK) != cur_drv->media_rate) {
        fdctrl_stop_transfer_chs(fdctrl, FD_SR0_ABNTERM, FD_SR1_MA, 0x00, kt, kh, ks);
        return;
    }
    fdctrl->data_dir = (uint8_t)direction;
    fdctrl->data_pos = 0;
    if (fdctrl->fifo[0] & 0x80) {
        fdctrl->data_state |= FD_STATE_MULTI;
    } else {
        fdctrl->data_state &= ~FD_STATE_MULTI;
    }
    if (fdctrl->fifo[5] == 0) {
        fdctrl->data_len = fdctrl->fifo[8];
    } else {
        // Sectors from ks up to the last one, inclusive. A read of sectors 1 to 18 with size code
        // 2 gives 18 * 512 = 9216 bytes, and the multi-track bit adds 18 sectors for the other
        // head, 18432 in all. A start beyond the end by more than one makes the count negative and
        // ends the command.
        int tmp = fdctrl->fifo[6] - ks + 1;
        if (tmp < 0) {
            fdctrl_stop_transfer_chs(fdctrl, FD_SR0_ABNTERM, FD_SR1_MA, 0x00, kt, kh, ks);
            return;
        }
        if (fdctrl->fifo[0] & 0x80) {
            tmp += fdctrl->fifo[6];
        }
        fdctrl->data_len = (uint32_t)(tmp * (128 << (fdctrl->fifo[5] > 7 ? 7 : fdctrl->fifo[5])));
    }
    fdctrl->eot = fdctrl->fifo[6];
    if (fdctrl->dor & FD_DOR_DMAEN && fdctrl->dma) {
        IsaDmaClass *k = ISADMA_GET_CLASS(fdctrl->dma);
        // The transfer handler returns at once while FD_MSR_RQM is set, so the bit must be cleared
        // before DMA is requested or the handler is called.
        fdctrl->msr &= ~FD_MSR_RQM;
        if (direction != FD_DIR_VERIFY) {
            k->hold_DREQ(fdctrl->dma, fdctrl->dma_chann);
            k->schedule(fdctrl->dma);
        } else {
            // A verify moves no data to memory, so it needs no DMA request and runs to its end in
            // this call.
            fdctrl_transfer_handler(fdctrl, fdctrl->dma_chann, 0, (int)fdctrl->data_len);
        }
        return;
    }
    // Non-DMA transfer through the FIFO.
    fdctrl->msr |= FD_MSR_NONDMA | FD_MSR_RQM;
    // FD_MSR_DIO gives the direction of the byte-wise transfer: set, the guest reads through
    // fdctrl_read_data; clear, it writes through fdctrl_write_data.
    if (direction != FD_DIR_WRITE) {
        fdctrl->msr |= FD_MSR_DIO;
    }
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_start_transfer_del(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    yavo_log_mask(LOG_UNIMP, "fdctrl_start_transfer_del() unimplemented\n");
    fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK, 0x00, 0x00);
}

// Reads the current sector into the FIFO; zeroes on failure.
static void fdctrl_read_sector(FDCtrl *fdctrl, FDrive *cur_drv)
{
    // The guest gets zeroes rather than an error, and stale bytes from an earlier command cannot
    // show through.
    if (!cur_drv->blk ||
        blk_pread(cur_drv->blk, (int64_t)fd_sector(cur_drv) * FD_SECTOR_LEN, FD_SECTOR_LEN,
                  fdctrl->fifo) < 0) {
        memset(fdctrl->fifo, 0, FD_SECTOR_LEN);
    }
}

// Runs the data phase of a DMA command. The DMA controller calls it through the channel registered
// at realize, and fdctrl_start_transfer calls it directly for verify. It moves sector-sized pieces
// until dma_len is reached, stepping fails or an error occurs, and it ends the command itself.
int fdctrl_transfer_handler(void *opaque, int nchan, int dma_pos, int dma_len)
{
    FDCtrl *fdctrl = (FDCtrl *)opaque;
    FDrive *cur_drv;
    int len, start_pos, rel_pos;
    uint8_t status0 = 0x00, status1 = 0x00, status2 = 0x00;
    IsaDmaClass *k = fdctrl->dma ? ISADMA_GET_CLASS(fdctrl->dma) : nullptr;

    if (fdctrl->msr & FD_MSR_RQM) {
        return 0;
    }
    cur_drv = get_cur_drv(fdctrl);
    if (fdctrl->data_dir == FD_DIR_SCANE || fdctrl->data_dir == FD_DIR_SCANL ||
        fdctrl->data_dir == FD_DIR_SCANH) {
        status2 = FD_SR2_SNS;
    }
    if (dma_len > (int)fdctrl->data_len) {
        dma_len = (int)fdctrl->data_len;
    }
    if (!cur_drv->blk) {
        if (fdctrl->data_dir == FD_DIR_WRITE) {
            fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK, 0x00, 0x00);
        } else {
            fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, 0x00, 0x00);
        }
        return 0;
    }
    rel_pos = (int)(fdctrl->data_pos % FD_SECTOR_LEN);
    (void)dma_pos;
    for (start_pos = (int)fdctrl->data_pos; (int)fdctrl->data_pos < dma_len;) {
        len = dma_len - (int)fdctrl->data_pos;
        // A piece never crosses a sector boundary, since the FIFO holds one sector. At offset 100
        // with 600 bytes left, this pass moves 412 and the next 188.
        if (len + rel_pos > FD_SECTOR_LEN) {
            len = FD_SECTOR_LEN - rel_pos;
        }
        // Only a write of a full sector can skip the read. A shorter one needs the old contents,
        // because the whole FIFO is written back and the untouched part of the sector must
        // survive.
        if (fdctrl->data_dir != FD_DIR_WRITE || len < FD_SECTOR_LEN || rel_pos != 0) {
            fdctrl_read_sector(fdctrl, cur_drv);
        }
        switch (fdctrl->data_dir) {
        case FD_DIR_READ:
            if (k) {
                k->write_memory(fdctrl->dma, nchan, fdctrl->fifo + rel_pos,
                                (int)fdctrl->data_pos, len);
            }
            break;
        case FD_DIR_WRITE:
            // Checked before guest memory is fetched, so a write-protected disk reports the
            // not-writable bit and nothing reaches the backend.
            if (cur_drv->ro) {
                fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK, FD_SR1_NW, 0x00);
                return len;
            }
            if (k) {
                k->read_memory(fdctrl->dma, nchan, fdctrl->fifo + rel_pos, (int)fdctrl->data_pos,
                               len);
            }
            if (blk_pwrite(cur_drv->blk, (int64_t)fd_sector(cur_drv) * FD_SECTOR_LEN,
                           FD_SECTOR_LEN, fdctrl->fifo) < 0) {
                fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK, 0x00, 0x00);
                return len;
            }
            break;
        case FD_DIR_VERIFY:
            break;
        default: {
            // Scans compare guest memory with the sector.
            uint8_t tmpbuf[FD_SECTOR_LEN];
            if (k) {
                k->read_memory(fdctrl->dma, nchan, tmpbuf, (int)fdctrl->data_pos, len);
            } else {
                memset(tmpbuf, 0, sizeof(tmpbuf));
            }
            int ret = memcmp(tmpbuf, fdctrl->fifo + rel_pos, (size_t)len);
            if (ret == 0) {
                status2 = FD_SR2_SEH;
                goto end_transfer;
            }
            if ((ret < 0 && fdctrl->data_dir == FD_DIR_SCANL) ||
                (ret > 0 && fdctrl->data_dir == FD_DIR_SCANH)) {
                status2 = 0x00;
                goto end_transfer;
            }
            break;
        }
        }
        fdctrl->data_pos += (uint32_t)len;
        rel_pos = (int)(fdctrl->data_pos % FD_SECTOR_LEN);
        // Only a completed sector advances the drive. False means the end of the track was reached
        // without permission to go on, so the loop stops even if bytes remain.
        if (rel_pos == 0) {
            if (!fdctrl_seek_to_next_sect(fdctrl, cur_drv)) {
                break;
            }
        }
    }
end_transfer:
    // Computed before fdctrl_stop_transfer, which resets data_pos for the result phase.
    len = (int)fdctrl->data_pos - start_pos;
    if (fdctrl->data_dir == FD_DIR_SCANE || fdctrl->data_dir == FD_DIR_SCANL ||
        fdctrl->data_dir == FD_DIR_SCANH) {
        status2 = FD_SR2_SEH;
    }
    fdctrl->data_len -= (uint32_t)len;
    fdctrl_stop_transfer(fdctrl, status0, status1, status2);
    return len;
}

static void fdctrl_handle_lock(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    // Bit 7 of the command byte carries the new value: 0x94 locks and answers 0x10, 0x14 unlocks
    // and answers 0.
    fdctrl->lock = fdctrl->fifo[0] & 0x80 ? 1 : 0;
    fdctrl->fifo[0] = (uint8_t)(fdctrl->lock << 4);
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_dumpreg(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // The two track bytes go through drv_n, so they follow the guest's numbering when the slots
    // are swapped.
    fdctrl->fifo[0] = drv_n(fdctrl, 0)->track;
    fdctrl->fifo[1] = drv_n(fdctrl, 1)->track;
    fdctrl->fifo[2] = 0;
    fdctrl->fifo[3] = 0;
    fdctrl->fifo[4] = fdctrl->timer0;
    fdctrl->fifo[5] = (uint8_t)((fdctrl->timer1 << 1) | (fdctrl->dor & FD_DOR_DMAEN ? 1 : 0));
    fdctrl->fifo[6] = cur_drv->last_sect;
    fdctrl->fifo[7] = (uint8_t)((fdctrl->lock << 7) | (cur_drv->perpendicular << 2));
    fdctrl->fifo[8] = fdctrl->config;
    fdctrl->fifo[9] = fdctrl->precomp_trk;
    fdctrl_to_result_phase(fdctrl, 10);
}

static void fdctrl_handle_version(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    fdctrl->fifo[0] = fdctrl->version;
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_partid(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    fdctrl->fifo[0] = 0x41;
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_restore(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // Reads back what SAVE produced, one position later because byte 0 here is the command: the
    // track in result byte 2 of SAVE arrives in byte 3, and the lock and perpendicular byte moves
    // from 9 to 10. Change the two handlers together.
    drv_n(fdctrl, 0)->track = fdctrl->fifo[3];
    drv_n(fdctrl, 1)->track = fdctrl->fifo[4];
    fdctrl->timer0 = fdctrl->fifo[7];
    fdctrl->timer1 = fdctrl->fifo[8];
    cur_drv->last_sect = fdctrl->fifo[9];
    fdctrl->lock = fdctrl->fifo[10] >> 7;
    cur_drv->perpendicular = (fdctrl->fifo[10] >> 2) & 0x0F;
    fdctrl->config = fdctrl->fifo[11];
    fdctrl->precomp_trk = fdctrl->fifo[12];
    fdctrl->pwrd = fdctrl->fifo[13];
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_save(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv = get_cur_drv(fdctrl);
    fdctrl->fifo[0] = 0;
    fdctrl->fifo[1] = 0;
    // The layout is the one RESTORE expects. Unused positions are written as 0 because the FIFO
    // may still hold sector data.
    fdctrl->fifo[2] = drv_n(fdctrl, 0)->track;
    fdctrl->fifo[3] = drv_n(fdctrl, 1)->track;
    fdctrl->fifo[4] = 0;
    fdctrl->fifo[5] = 0;
    fdctrl->fifo[6] = fdctrl->timer0;
    fdctrl->fifo[7] = fdctrl->timer1;
    fdctrl->fifo[8] = cur_drv->last_sect;
    fdctrl->fifo[9] = (uint8_t)((fdctrl->lock << 7) | (cur_drv->perpendicular << 2));
    fdctrl->fifo[10] = fdctrl->config;
    fdctrl->fifo[11] = fdctrl->precomp_trk;
    fdctrl->fifo[12] = fdctrl->pwrd;
    fdctrl->fifo[13] = 0;
    fdctrl->fifo[14] = 0;
    fdctrl_to_result_phase(fdctrl, 15);
}

static void fdctrl_handle_readid(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv;
    fdctrl->cur_drv = fdctrl->fifo[1] & FD_DOR_SELMASK;
    cur_drv = get_cur_drv(fdctrl);
    cur_drv->head = (fdctrl->fifo[1] >> 2) & 1;
    // No result yet: fdctrl_result_timer delivers it after 20 ms of virtual time. Until then
    // FD_MSR_RQM stays clear, as fdctrl_write_data left it, so the guest's data port accesses are
    // ignored.
    timer_mod(&fdctrl->result_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 20000000);
}

static void fdctrl_result_timer(void *opaque)
{
    FDCtrl *fdctrl = (FDCtrl *)opaque;
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // The zero test also protects the modulo below, since FORMAT TRACK and RESTORE let the guest
    // set last_sect to 0.
    if (!fdrive_has_medium(cur_drv) || !cur_drv->last_sect) {
        fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, FD_SR1_MA, 0x00);
        return;
    }
    // Imitates the disk turning: each READ ID reports the next sector, 5 giving 6 and 18 of 18
    // wrapping to 1.
    cur_drv->sect = (uint8_t)((cur_drv->sect % cur_drv->last_sect) + 1);
    if ((fdctrl->dsr & FD_DSR_DRATEMASK) != cur_drv->media_rate) {
        fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM, FD_SR1_MA, 0x00);
    } else {
        fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
    }
}

static void fdctrl_handle_format_track(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv;
    fdctrl->cur_drv = fdctrl->fifo[1] & FD_DOR_SELMASK;
    cur_drv = get_cur_drv(fdctrl);
    fdctrl->data_state |= FD_STATE_FORMAT;
    if (fdctrl->fifo[0] & 0x80) {
        fdctrl->data_state |= FD_STATE_MULTI;
    } else {
        fdctrl->data_state &= ~FD_STATE_MULTI;
    }
    // Size codes are capped at 7, where 128 << 7 is 16384, which still fits the 16-bit field.
    cur_drv->bps = fdctrl->fifo[2] > 7 ? 16384 : (uint16_t)(128 << fdctrl->fifo[2]);
    cur_drv->last_sect = fdctrl->fifo[3];
    fdctrl->data_state &= ~FD_STATE_FORMAT;
    fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
}

static void fdctrl_handle_specify(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    fdctrl->timer0 = (fdctrl->fifo[1] >> 4) & 0xF;
    fdctrl->timer1 = fdctrl->fifo[2] >> 1;
    // The parameter bit means no DMA, so it is stored inverted in dor, where fdctrl_start_transfer
    // looks for it.
    if (fdctrl->fifo[2] & 1) {
        fdctrl->dor &= ~FD_DOR_DMAEN;
    } else {
        fdctrl->dor |= FD_DOR_DMAEN;
    }
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_sense_drive_status(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv;
    fdctrl->cur_drv = fdctrl->fifo[1] & FD_DOR_SELMASK;
    cur_drv = get_cur_drv(fdctrl);
    cur_drv->head = (fdctrl->fifo[1] >> 2) & 1;
    // Bit 6 is write protection, bit 4 track 0, bit 2 the head and bit 0 the drive. The head has
    // just been taken from the parameter, so the answer echoes the guest's choice.
    fdctrl->fifo[0] = (uint8_t)((cur_drv->ro << 6) | (cur_drv->track == 0 ? 0x10 : 0x00) |
                                (cur_drv->head << 2) | fdctrl->cur_drv | 0x28);
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_recalibrate(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv;
    fdctrl->cur_drv = fdctrl->fifo[1] & FD_DOR_SELMASK;
    cur_drv = get_cur_drv(fdctrl);
    fd_recalibrate(cur_drv);
    // The result phase is skipped. The guest learns of completion from the interrupt and then
    // fetches status and track with SENSE INTERRUPT STATUS.
    fdctrl_to_command_phase(fdctrl);
    fdctrl->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_handle_sense_interrupt_status(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv = get_cur_drv(fdctrl);
    if (fdctrl->reset_sensei > 0) {
        // With the counter going 4, 3, 2, 1 the answers are 0xC0, 0xC1, 0xC2 and 0xC3, one for
        // each drive number a controller can address.
        fdctrl->fifo[0] = (uint8_t)(FD_SR0_RDYCHG + FD_RESET_SENSEI_COUNT - fdctrl->reset_sensei);
        fdctrl->reset_sensei--;
    } else if (!(fdctrl->sra & FD_SRA_INTPEND)) {
        // Without a pending interrupt the command counts as invalid and answers one byte instead
        // of two.
        fdctrl->fifo[0] = FD_SR0_INVCMD;
        fdctrl_to_result_phase(fdctrl, 1);
        return;
    } else {
        fdctrl->fifo[0] = (uint8_t)((fdctrl->status0 & ~(FD_SR0_HEAD | 0x03)) | fdctrl->cur_drv);
    }
    fdctrl->fifo[1] = cur_drv->track;
    fdctrl_to_result_phase(fdctrl, 2);
    // Lowers the line now that the guest has its cause. It also zeroes status0, so the assignment
    // below has to come second.
    fdctrl_reset_irq(fdctrl);
    fdctrl->status0 = FD_SR0_RDYCHG;
}

static void fdctrl_handle_seek(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv;
    fdctrl->cur_drv = fdctrl->fifo[1] & FD_DOR_SELMASK;
    cur_drv = get_cur_drv(fdctrl);
    fdctrl_to_command_phase(fdctrl);
    // A target beyond the medium is ignored.
    fd_seek(cur_drv, cur_drv->head, fdctrl->fifo[2], cur_drv->sect, 1);
    fdctrl->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_handle_perpendicular_mode(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // The new mode is accepted only with bit 7 set. Otherwise the command finishes without
    // changing the drive.
    if (fdctrl->fifo[1] & 0x80) {
        cur_drv->perpendicular = fdctrl->fifo[1] & 0x7;
    }
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_configure(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    fdctrl->config = fdctrl->fifo[2];
    fdctrl->precomp_trk = fdctrl->fifo[3];
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_powerdown_mode(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    fdctrl->pwrd = fdctrl->fifo[1];
    fdctrl->fifo[0] = fdctrl->fifo[1];
    fdctrl_to_result_phase(fdctrl, 1);
}

static void fdctrl_handle_option(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    fdctrl_to_command_phase(fdctrl);
}

static void fdctrl_handle_drive_spec_command(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv = get_cur_drv(fdctrl);
    // data_pos already counts the last parameter, so pos is the index of that byte, which decides
    // whether a result is wanted.
    uint32_t pos = fdctrl->data_pos - 1;
    if (fdctrl->fifo[pos % FD_SECTOR_LEN] & 0x80) {
        if (fdctrl->fifo[pos % FD_SECTOR_LEN] & 0x40) {
            fdctrl->fifo[0] = fdctrl->fifo[1];
            fdctrl->fifo[2] = 0;
            fdctrl->fifo[3] = 0;
            fdctrl_to_result_phase(fdctrl, 4);
        } else {
            fdctrl_to_command_phase(fdctrl);
        }
    } else if (fdctrl->data_len > 7) {
        fdctrl->fifo[0] = (uint8_t)(0x80 | (cur_drv->head << 2) | fdctrl->cur_drv);
        fdctrl_to_result_phase(fdctrl, 1);
    }
}

static void fdctrl_handle_relative_seek_out(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv;
    fdctrl->cur_drv = fdctrl->fifo[1] & FD_DOR_SELMASK;
    cur_drv = get_cur_drv(fdctrl);
    // A step count larger than the current track stops at track 0 instead of wrapping below it: 10
    // steps from track 4 give 0.
    if (fdctrl->fifo[2] > cur_drv->track) {
        fd_seek(cur_drv, cur_drv->head, 0, cur_drv->sect, 1);
    } else {
        fd_seek(cur_drv, cur_drv->head, (uint8_t)(cur_drv->track - fdctrl->fifo[2]),
                cur_drv->sect, 1);
    }
    fdctrl_to_command_phase(fdctrl);
    fdctrl->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(fdctrl);
}

static void fdctrl_handle_relative_seek_in(FDCtrl *fdctrl, int direction)
{
    (void)direction;
    FDrive *cur_drv;
    fdctrl->cur_drv = fdctrl->fifo[1] & FD_DOR_SELMASK;
    cur_drv = get_cur_drv(fdctrl);
    // The sum is computed as int, so it can't wrap at 256. With 80 tracks, 10 steps in from track
    // 75 stop at 79.
    if (fdctrl->fifo[2] + cur_drv->track >= cur_drv->max_track) {
        fd_seek(cur_drv, cur_drv->head, (uint8_t)(cur_drv->max_track - 1), cur_drv->sect, 1);
    } else {
        fd_seek(cur_drv, cur_drv->head, (uint8_t)(cur_drv->track + fdctrl->fifo[2]),
                cur_drv->sect, 1);
    }
    fdctrl_to_command_phase(fdctrl);
    fdctrl->status0 |= FD_SR0_SEEK;
    fdctrl_raise_irq(fdctrl);
}

// A command byte matches an entry when the byte and mask give value. The mask leaves out option
// bits such as multi-track, which handlers read from fifo[0] themselves.
typedef struct FDCtrlCommand {
    uint8_t value;
    uint8_t mask;
    const char *name;
    // Bytes that follow the command byte. A command with 0 runs as soon as its first byte is
    // written.
    int parameters;
    void (*handler)(FDCtrl *fdctrl, int direction);
    int direction;
} FDCtrlCommand;

// Earlier rows win. 0xC5 masked with 0x3F is 0x05 and finds WRITE, while 0x25 fails that mask and
// falls through to the looser row near the end. The last row has mask 0, matches every byte and so
// must remain last.
static const FDCtrlCommand handlers[] = {
    {0x06, 0x1F, "READ", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x05, 0x3F, "WRITE", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x0F, 0xFF, "SEEK", 2, fdctrl_handle_seek, 0},
    {0x08, 0xFF, "SENSE INTERRUPT STATUS", 0, fdctrl_handle_sense_interrupt_status, 0},
    {0x07, 0xFF, "RECALIBRATE", 1, fdctrl_handle_recalibrate, 0},
    {0x0D, 0xBF, "FORMAT TRACK", 5, fdctrl_handle_format_track, 0},
    {0x02, 0xBF, "READ TRACK", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x4E, 0xFF, "RESTORE", 17, fdctrl_handle_restore, 0},
    {0x2E, 0xFF, "SAVE", 0, fdctrl_handle_save, 0},
    {0x0C, 0x1F, "READ DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_READ},
    {0x11, 0x1F, "SCAN EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANE},
    {0x16, 0x1F, "VERIFY", 8, fdctrl_start_transfer, FD_DIR_VERIFY},
    {0x19, 0x1F, "SCAN LOW OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANL},
    {0x1D, 0x1F, "SCAN HIGH OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANH},
    {0x09, 0x3F, "WRITE DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_WRITE},
    {0x0A, 0xBF, "READ ID", 1, fdctrl_handle_readid, 0},
    {0x03, 0xFF, "SPECIFY", 2, fdctrl_handle_specify, 0},
    {0x04, 0xFF, "SENSE DRIVE STATUS", 1, fdctrl_handle_sense_drive_status, 0},
    {0x12, 0xFF, "PERPENDICULAR MODE", 1, fdctrl_handle_perpendicular_mode, 0},
    {0x13, 0xFF, "CONFIGURE", 3, fdctrl_handle_configure, 0},
    {0x17, 0xFF, "POWERDOWN MODE", 2, fdctrl_handle_powerdown_mode, 0},
    {0x33, 0xFF, "OPTION", 1, fdctrl_handle_option, 0},
    {0x8E, 0xFF, "DRIVE SPEC COMMAND", 5, fdctrl_handle_drive_spec_command, 0},
    {0x8F, 0xFF, "RELATIVE SEEK OUT", 2, fdctrl_handle_relative_seek_out, 0},
    {0xCD, 0xFF, "FORMAT AND WRITE", 10, fdctrl_unimplemented, 0},
    {0xCF, 0xFF, "RELATIVE SEEK IN", 2, fdctrl_handle_relative_seek_in, 0},
    {0x14, 0x7F, "LOCK", 0, fdctrl_handle_lock, 0},
    {0x0E, 0xFF, "DUMPREG", 0, fdctrl_handle_dumpreg, 0},
    {0x10, 0xFF, "VERSION", 0, fdctrl_handle_version, 0},
    {0x18, 0xFF, "PART ID", 0, fdctrl_handle_partid, 0},
    {0x05, 0x1F, "WRITE (BeOS)", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x00, 0x00, "unknown", 0, fdctrl_unimplemented, 0},
};

// Row index for each of the 256 command bytes, filled once by fdctrl_realize_common and shared by
// all controllers.
static uint8_t command_to_handler[256];

static const FDCtrlCommand *get_command(uint8_t cmd)
{
    return &handlers[command_to_handler[cmd]];
}

// ---------------------------------------------------------------------------
// Registers

static uint32_t fdctrl_read_data(FDCtrl *fdctrl)
{
    FDrive *cur_drv = get_cur_drv(fdctrl);
    uint32_t retval, pos;

    fdctrl->dsr &= ~FD_DSR_PWRDOWN;
    // Reads count only when the controller is ready and the direction is towards the guest.
    // Otherwise the position does not move.
    if (!(fdctrl->msr & FD_MSR_RQM) || !(fdctrl->msr & FD_MSR_DIO)) {
        return 0;
    }
    pos = fdctrl->data_pos % FD_SECTOR_LEN;
    if (fdctrl->msr & FD_MSR_NONDMA) {
        // In a byte-wise transfer each sector is loaded when its first byte is read. The first
        // sector needs no step, because fdctrl_start_transfer has already placed the head on it.
        if (pos == 0) {
            if (fdctrl->data_pos != 0 && !fdctrl_seek_to_next_sect(fdctrl, cur_drv)) {
                return 0;
            }
            fdctrl_read_sector(fdctrl, cur_drv);
        }
    }
    retval = fdctrl->fifo[pos];
    // The end of sector data leads to the seven result bytes, while the end of a result leads back
    // to the command phase and lowers the interrupt. FD_MSR_NONDMA tells the two apart.
    if (++fdctrl->data_pos == fdctrl->data_len) {
        fdctrl->data_pos = 0;
        if (fdctrl->msr & FD_MSR_NONDMA) {
            fdctrl->msr &= ~FD_MSR_RQM;
            fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
        } else {
            fdctrl_to_command_phase(fdctrl);
            fdctrl_reset_irq(fdctrl);
        }
    }
    return retval;
}

static void fdctrl_write_data(FDCtrl *fdctrl, uint32_t value)
{
    FDrive *cur_drv;
    uint32_t pos;

    if (!(fdctrl->dor & FD_DOR_NRESET)) {
        return;
    }
    if (!(fdctrl->msr & FD_MSR_RQM) || (fdctrl->msr & FD_MSR_DIO)) {
        return;
    }
    fdctrl->dsr &= ~FD_DSR_PWRDOWN;
    if (fdctrl->msr & FD_MSR_NONDMA) {
        // Sector data of a non-DMA write.
        pos = fdctrl->data_pos++;
        pos %= FD_SECTOR_LEN;
        fdctrl->fifo[pos] = (uint8_t)value;
        // The FIFO is written out when a sector is full or the transfer ends, using the position
        // before it is advanced.
        if (fdctrl->data_pos % FD_SECTOR_LEN == 0 ||
            fdctrl->data_pos == fdctrl->data_len) {
            cur_drv = get_cur_drv(fdctrl);
            if (cur_drv->ro ||
                blk_pwrite(cur_drv->blk, (int64_t)fd_sector(cur_drv) * FD_SECTOR_LEN,
                           FD_SECTOR_LEN, fdctrl->fifo) < 0) {
                // A failed write ends with a result, as a DMA transfer does.
                fdctrl_stop_transfer(fdctrl, FD_SR0_ABNTERM | FD_SR0_SEEK,
                                     cur_drv->ro ? FD_SR1_NW : 0x00, 0x00);
                return;
            }
            if (fdctrl->data_pos == fdctrl->data_len) {
                // The step comes before the result so that the reported position is the sector
                // after the last one written. Its return value doesn't matter here, as the
                // transfer is over.
                fdctrl_seek_to_next_sect(fdctrl, cur_drv);
                fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
                return;
            }
            if (!fdctrl_seek_to_next_sect(fdctrl, cur_drv)) {
                // Running off the track ends with a result as well.
                fdctrl_stop_transfer(fdctrl, 0x00, 0x00, 0x00);
                return;
            }
        }
        return;
    }
    if (fdctrl->data_pos == 0) {
        // The command byte.
        const FDCtrlCommand *c = get_command((uint8_t)value);
        // The command byte counts too: READ with 8 parameters waits for 9 bytes, while a length of
        // 1 makes the test below succeed at once.
        fdctrl->data_len = (uint32_t)c->parameters + 1;
        if (c->parameters) {
            fdctrl->msr |= FD_MSR_RQM;
        }
        fdctrl->msr |= FD_MSR_CMDBUSY;
    }
    fdctrl->fifo[fdctrl->data_pos % FD_SECTOR_LEN] = (uint8_t)value;
    fdctrl->data_pos++;
    if (fdctrl->data_pos == fdctrl->data_len) {
        const FDCtrlCommand *c = get_command(fdctrl->fifo[0]);
        // The handler decides what follows. With FD_MSR_RQM clear the guest can't add bytes until
        // the handler, the DMA callback or the result timer sets it again.
        fdctrl->msr &= ~FD_MSR_RQM;
        fdctrl->phase = FD_PHASE_EXECUTION;
        c->handler(fdctrl, c->direction);
    }
}

uint32_t fdctrl_read(void *opaque, uint32_t reg)
{
    FDCtrl *fdctrl = (FDCtrl *)opaque;
    uint32_t retval;

    // Keeps the register offset. The default base 0x3F0 has its low three bits clear, so port
    // 0x3F5 gives register 5.
    reg &= 7;
    switch (reg) {
    case 0:
        retval = fdctrl->sra;
        break;
    case 1:
        retval = fdctrl->srb;
        break;
    case 2:
        // The drive bit is added because dor loses it when saved state is loaded, where only
        // cur_drv keeps it.
        retval = fdctrl->dor | fdctrl->cur_drv;
        break;
    case 3:
        retval = fdctrl->tdr;
        break;
    case 4:
        fdctrl->dsr &= ~FD_DSR_PWRDOWN;
        fdctrl->dor |= FD_DOR_NRESET;
        retval = fdctrl->msr;
        break;
    case 5:
        retval = fdctrl_read_data(fdctrl);
        break;
    case 7: {
        FDrive *cur = get_cur_drv(fdctrl);
        retval = cur->media_changed ? FD_DIR_DSKCHG : 0;
        break;
    }
    default:
        retval = 0xFF;
        break;
    }
    return retval;
}

void fdctrl_write(void *opaque, uint32_t reg, uint32_t value)
{
    FDCtrl *fdctrl = (FDCtrl *)opaque;
    reg &= 7;
    // While the reset bit is low only the register that can raise it accepts writes.
    if (reg != 2 && !(fdctrl->dor & FD_DOR_NRESET)) {
        return;
    }
    switch (reg) {
    case 2:
        if (value & FD_DOR_MOTEN0) {
            fdctrl->srb |= 0x01;
        } else {
            fdctrl->srb &= ~0x01;
        }
        if (value & FD_DOR_MOTEN1) {
            fdctrl->srb |= 0x02;
        } else {
            fdctrl->srb &= ~0x02;
        }
        if (value & 1) {
            fdctrl->srb |= 0x20;
        } else {
            fdctrl->srb &= ~0x20;
        }
        // Reset happens when the bit goes from 0 to 1, so the guest sees the interrupt after
        // releasing it. Writing 1 again does nothing.
        if (!(fdctrl->dor & FD_DOR_NRESET) && (value & FD_DOR_NRESET)) {
            fdctrl_reset(fdctrl, 1);
            fdctrl->dsr &= ~FD_DSR_PWRDOWN;
        }
        // Stored after the reset, which would otherwise put drive 0 and its own dor value back.
        fdctrl->cur_drv = value & FD_DOR_SELMASK;
        fdctrl->dor = (uint8_t)value;
        break;
    case 3:
        fdctrl->tdr = value & FD_TDR_BOOTSEL;
        break;
    case 4:
        if (value & FD_DSR_SWRESET) {
            // The reset bit is raised again at once, so this reset needs no second write from the
            // guest.
            fdctrl->dor &= ~FD_DOR_NRESET;
            fdctrl_reset(fdctrl, 1);
            fdctrl->dor |= FD_DOR_NRESET;
        }
        if (value & FD_DSR_PWRDOWN) {
            fdctrl_reset(fdctrl, 1);
        }
        fdctrl->dsr = (uint8_t)value;
        break;
    case 5:
        fdctrl_write_data(fdctrl, value);
        break;
    case 7:
        // Port 7 changes only the data rate, held in the low two bits of dsr.
        // fdctrl_start_transfer compares these with the rate of the medium.
        fdctrl->dsr = (uint8_t)((fdctrl->dsr & ~FD_DSR_DRATEMASK) | (value & FD_DSR_DRATEMASK));
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Saved state

static bool fdrive_media_changed_needed(void *opaque)
{
    FDrive *drive = (FDrive *)opaque;
    // The value 1 is what fd_init sets, so the subsection is sent only when the guest has already
    // cleared the flag.
    return drive->blk != nullptr && drive->media_changed != 1;
}

static bool fdrive_media_rate_needed(void *opaque)
{
    (void)opaque;
    return true;
}

static bool fdrive_perpendicular_needed(void *opaque)
{
    return ((FDrive *)opaque)->perpendicular != 0;
}

#define FDRIVE_FIELD(f) vmstate_field(#f, offsetof(FDrive, f), 1, &vmstate_info_uint8)

static const SavedStateField fdrive_media_changed_fields[] = {FDRIVE_FIELD(media_changed),
                                                              vmstate_end_of_fields()};
static const SavedStateField fdrive_media_rate_fields[] = {FDRIVE_FIELD(media_rate),
                                                           vmstate_end_of_fields()};
static const SavedStateField fdrive_perpendicular_fields[] = {FDRIVE_FIELD(perpendicular),
                                                              vmstate_end_of_fields()};

static const SavedStateDescription vmstate_fdrive_media_changed = {
    .name = "fdrive/media_changed", .version_id = 1, .minimum_version_id = 1,
    .needed = fdrive_media_changed_needed, .fields = fdrive_media_changed_fields};
static const SavedStateDescription vmstate_fdrive_media_rate = {
    .name = "fdrive/media_rate", .version_id = 1, .minimum_version_id = 1,
    .needed = fdrive_media_rate_needed, .fields = fdrive_media_rate_fields};
static const SavedStateDescription vmstate_fdrive_perpendicular = {
    .name = "fdrive/perpendicular", .version_id = 1, .minimum_version_id = 1,
    .needed = fdrive_perpendicular_needed, .fields = fdrive_perpendicular_fields};

static int fdrive_post_load(void *opaque, int version_id)
{
    (void)version_id;
    FDrive *drv = (FDrive *)opaque;
    if (drv->perpendicular > 7 || drv->media_rate > 3) {
        return -EINVAL;
    }
    // The main drive record holds just head, track and sector. Track and sector limits, sides and
    // medium type are worked out from the local medium unless it has been validated already.
    fd_revalidate(drv);
    return 0;
}

static const SavedStateField fdrive_fields[] = {FDRIVE_FIELD(head), FDRIVE_FIELD(track),
                                                FDRIVE_FIELD(sect), vmstate_end_of_fields()};
static const SavedStateDescription *const fdrive_subsections[] = {
    &vmstate_fdrive_media_changed, &vmstate_fdrive_media_rate, &vmstate_fdrive_perpendicular,
    nullptr};

static const SavedStateDescription vmstate_fdrive = {
    .name = "fdrive", .version_id = 1, .minimum_version_id = 1, .post_load = fdrive_post_load,
    .fields = fdrive_fields, .subsections = fdrive_subsections};

static int fdc_pre_save(void *opaque)
{
    FDCtrl *s = (FDCtrl *)opaque;
    // Saves both values in one byte, so a drive chosen by a command, without a write to the
    // register, is not lost.
    s->dor_vmstate = (uint8_t)(s->dor | s->cur_drv);
    return 0;
}

// The phase is sent only when it can't be derived. Marking it first lets fdc_post_load see whether
// the optional subsection arrived.
static int fdc_pre_load(void *opaque)
{
    ((FDCtrl *)opaque)->phase = FD_PHASE_RECONSTRUCT;
    return 0;
}

static int fdc_post_load(void *opaque, int version_id)
{
    (void)version_id;
    FDCtrl *s = (FDCtrl *)opaque;
    // Undoes fdc_pre_save: bit 0 is the drive and the remaining bits go to dor.
    s->cur_drv = s->dor_vmstate & FD_DOR_SELMASK;
    s->dor = s->dor_vmstate & ~FD_DOR_SELMASK;
    // Positions index the FIFO modulo its size; lengths past a whole track
    // pair of the largest format are not reachable.
    if (s->data_len > 0x100000 || s->data_pos > s->data_len + 1 || s->phase > FD_PHASE_RESULT ||
        s->reset_sensei < 0 || s->reset_sensei > FD_RESET_SENSEI_COUNT || s->data_dir > 5) {
        return -EINVAL;
    }
    if (s->phase == FD_PHASE_RECONSTRUCT) {
        // Byte-wise transfers and a controller that isn't ready count as execution. Otherwise the
        // direction bit separates result from command. fdc_phase_needed applies the same rule, and
        // the two must agree or a phase would be left out and then rebuilt wrongly.
        if ((s->msr & FD_MSR_NONDMA) || !(s->msr & FD_MSR_RQM)) {
            s->phase = FD_PHASE_EXECUTION;
        } else {
            s->phase = (s->msr & FD_MSR_DIO) ? FD_PHASE_RESULT : FD_PHASE_COMMAND;
        }
    }
    return 0;
}

static bool fdc_reset_sensei_needed(void *opaque)
{
    return ((FDCtrl *)opaque)->reset_sensei != 0;
}

static bool fdc_result_timer_needed(void *opaque)
{
    // Pending only between READ ID and its result. Without the timer a guest moved in that
    // interval would never get its answer.
    return timer_pending(&((FDCtrl *)opaque)->result_timer);
}

static bool fdc_phase_needed(void *opaque)
{
    FDCtrl *s = (FDCtrl *)opaque;
    uint8_t implied;
    if ((s->msr & FD_MSR_NONDMA) || !(s->msr & FD_MSR_RQM)) {
        implied = FD_PHASE_EXECUTION;
    } else {
        implied = (s->msr & FD_MSR_DIO) ? FD_PHASE_RESULT : FD_PHASE_COMMAND;
    }
    // True when msr alone would mislead the receiver.
    return s->phase != implied;
}

#define FDC_FIELD(f, type, size) vmstate_field(#f, offsetof(FDCtrl, f), size, &vmstate_info_##type)

static const SavedStateField fdc_reset_sensei_fields[] = {FDC_FIELD(reset_sensei, int32, 4),
                                                          vmstate_end_of_fields()};
static const SavedStateField fdc_result_timer_fields[] = {
    FDC_FIELD(result_timer, timer, sizeof(YAVOTimer)), vmstate_end_of_fields()};
static const SavedStateField fdc_phase_fields[] = {FDC_FIELD(phase, uint8, 1),
                                                   vmstate_end_of_fields()};

static const SavedStateDescription vmstate_fdc_reset_sensei = {
    .name = "fdc/reset_sensei", .version_id = 1, .minimum_version_id = 1,
    .needed = fdc_reset_sensei_needed, .fields = fdc_reset_sensei_fields};
static const SavedStateDescription vmstate_fdc_result_timer = {
    .name = "fdc/result_timer", .version_id = 1, .minimum_version_id = 1,
    .needed = fdc_result_timer_needed, .fields = fdc_result_timer_fields};
static const SavedStateDescription vmstate_fdc_phase = {
    .name = "fdc/phase", .version_id = 1, .minimum_version_id = 1, .needed = fdc_phase_needed,
    .fields = fdc_phase_fields};

// fifo is a separately allocated buffer, so its entry is dereferenced and covers a full 512 bytes.
// The buffer must therefore exist before a load. Fields that depend on the host, such as the DMA
// device or the drive backends, are not listed.
static const SavedStateField fdc_fields[] = {
    FDC_FIELD(sra, uint8, 1), FDC_FIELD(srb, uint8, 1), FDC_FIELD(dor_vmstate, uint8, 1),
    FDC_FIELD(tdr, uint8, 1), FDC_FIELD(dsr, uint8, 1), FDC_FIELD(msr, uint8, 1),
    FDC_FIELD(status0, uint8, 1), FDC_FIELD(status1, uint8, 1), FDC_FIELD(status2, uint8, 1),
    {"fifo", offsetof(FDCtrl, fifo), FD_SECTOR_LEN, 0, 0, 0, 0, &vmstate_info_buffer,
     VMS_DEREF | VMS_BYTES, nullptr, 0, 0, nullptr},
    FDC_FIELD(data_pos, uint32, 4), FDC_FIELD(data_len, uint32, 4),
    FDC_FIELD(data_state, uint8, 1), FDC_FIELD(data_dir, uint8, 1), FDC_FIELD(eot, uint8, 1),
    FDC_FIELD(timer0, uint8, 1), FDC_FIELD(timer1, uint8, 1), FDC_FIELD(precomp_trk, uint8, 1),
    FDC_FIELD(config, uint8, 1), FDC_FIELD(lock, uint8, 1), FDC_FIELD(pwrd, uint8, 1),
    FDC_FIELD(num_floppies, uint8_equal, 1),
    {"drives", offsetof(FDCtrl, drives), sizeof(FDrive), 0, 0, MAX_FD, 0, nullptr,
     VMS_NESTED | VMS_ARRAY, &vmstate_fdrive, 1, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription *const fdc_subsections[] = {
    &vmstate_fdc_reset_sensei, &vmstate_fdc_result_timer, &vmstate_fdc_phase, nullptr};

static const SavedStateDescription vmstate_fdc = {
    .name = "fdc", .version_id = 2, .minimum_version_id = 2, .pre_load = fdc_pre_load,
    .post_load = fdc_post_load, .pre_save = fdc_pre_save, .fields = fdc_fields,
    .subsections = fdc_subsections};

// ---------------------------------------------------------------------------
// Drives on the floppy bus

static void floppy_drive_realize(DeviceState *ydev, Error **errp)
{
    FloppyDrive *dev = FLOPPY_DRIVE(ydev);
    FloppyBus *bus = (FloppyBus *)ydev_get_parent_bus(ydev);
    FDrive *drive;
    bool read_only;

    // Takes the first slot without a backend. If both are taken, the loop leaves unit at MAX_FD
    // and the check below reports it.
    if (dev->unit == 0xFFFFFFFFu) {
        for (dev->unit = 0; dev->unit < MAX_FD; dev->unit++) {
            drive = &bus->fdc->drives[dev->unit];
            if (!drive->blk) {
                break;
            }
        }
    }
    if (dev->unit >= MAX_FD) {
        error_setg(errp, "Can't create floppy unit %d, bus supports only %d units",
                   (int)dev->unit, MAX_FD);
        return;
    }
    drive = &bus->fdc->drives[dev->unit];
    if (drive->blk) {
        error_setg(errp, "Floppy unit %d is in use", (int)dev->unit);
        return;
    }
    // A drive without a backend is an empty drive, not an error. It gets a backend with no medium
    // and starts read-only, and media can be loaded later.
    if (!dev->conf.blk) {
        dev->conf.blk = blk_new(0, BLK_PERM_ALL);
        blk_attach_dev(dev->conf.blk, ydev);
        read_only = true;
    } else {
        read_only = !blk_bs(dev->conf.blk) || !blk_supports_write_perm(dev->conf.blk);
    }
    if (!blkconf_blocksizes(&dev->conf, errp)) {
        return;
    }
    // Offsets and the FIFO are fixed at 512-byte sectors, so other block sizes are refused. The
    // test comes after blkconf_blocksizes, which replaces unset sizes with real ones.
    if (dev->conf.logical_block_size != 512 || dev->conf.physical_block_size != 512) {
        error_setg(errp, "Physical and logical block size must be 512 for floppy");
        return;
    }
    dev->conf.rerror = BLKCONF_ON_ERROR_AUTO;
    dev->conf.werror = BLKCONF_ON_ERROR_AUTO;
    if (!blkconf_apply_backend_options(&dev->conf, read_only, false, errp)) {
        return;
    }
    // The transfer code turns a failure into result bytes for the guest and never looks at a
    // policy, so settings that ask for anything beyond reporting, or enospc for writes, are
    // refused.
    if (blk_get_on_error(dev->conf.blk, false) != BLKCONF_ON_ERROR_ENOSPC &&
        blk_get_on_error(dev->conf.blk, false) != BLKCONF_ON_ERROR_REPORT) {
        error_setg(errp, "fdc doesn't support drive option werror");
        return;
    }
    if (blk_get_on_error(dev->conf.blk, true) != BLKCONF_ON_ERROR_REPORT) {
        error_setg(errp, "fdc doesn't support drive option rerror");
        return;
    }
    drive->conf = &dev->conf;
    drive->blk = dev->conf.blk;
    drive->fdctrl = bus->fdc;
    // The order matters: fd_init sets the type to none, so the configured type is stored
    // afterwards, and pick_geometry needs both the type and the backend.
    fd_init(drive);
    blk_set_dev_ops(drive->blk, &fd_block_ops, drive);
    drive->drive = dev->type;
    if (drive->drive == FLOPPY_TYPE_AUTO) {
        // The medium picks the type; else the controller's fallback.
        drive->drive = FLOPPY_TYPE_AUTO;
        if (pick_geometry(drive) == 0) {
            // The medium's type becomes the drive's type and stays so when another medium is
            // loaded later.
            drive->drive = drive->disk;
        } else {
            drive->drive = bus->fdc->fallback;
        }
    }
    // The property is updated to the type chosen, and fd_revalidate then computes the geometry
    // once more with that final type.
    dev->type = drive->drive;
    fd_revalidate(drive);
}

static const DeviceProperty floppy_drive_properties[] = {
    DEFINE_PROP_UINT32("unit", FloppyDrive, unit, 0xFFFFFFFFu),
    DEFINE_BLOCK_PROPERTIES(FloppyDrive, conf),
    DEFINE_PROP_SIGNED("drive-type", FloppyDrive, type, FLOPPY_TYPE_AUTO, ydev_prop_fdc_drive_type,
                       int),
};

static void floppy_drive_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = floppy_drive_realize;
    k->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    k->bus_type = TYPE_FLOPPY_BUS;
    device_class_set_props(k, floppy_drive_properties);
    k->desc = "virtual floppy drive";
}

static const TypeDescriptor floppy_drive_info = {
    .name = TYPE_FLOPPY_DRIVE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(FloppyDrive),
    .class_init = floppy_drive_class_init,
};

static const TypeDescriptor floppy_bus_info = {
    .name = TYPE_FLOPPY_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(FloppyBus),
};

void fdctrl_init_drives(BusState *bus, void **fds)
{
    for (int i = 0; i < MAX_FD; i++) {
        DriveInfo *dinfo = (DriveInfo *)fds[i];
        // A null entry leaves the slot without a drive.
        if (!dinfo) {
            continue;
        }
        DeviceState *dev = ydev_new(TYPE_FLOPPY_DRIVE);
        ydev_prop_set_uint32(dev, "unit", (uint32_t)i);
        ydev_prop_set_enum(dev, "drive-type", FLOPPY_TYPE_AUTO);
        ydev_prop_set_drive_err(dev, "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
        // Realizing the device on this bus claims the slot named by unit. A failure ends the
        // program through error_fatal.
        ydev_realize_and_unref(dev, bus, &error_fatal);
    }
}

static void fdctrl_realize_common(DeviceState *dev, FDCtrl *fdctrl, Error **errp)
{
    // The fallback ends up as a drive's type when the medium doesn't decide it, and automatic is
    // not a type that pick_geometry's default or the CMOS code could use.
    if (fdctrl->fallback == FLOPPY_TYPE_AUTO) {
        error_setg(errp, "Cannot choose a fallback FDrive type of 'auto'");
        return;
    }
    static bool map_built;
    if (!map_built) {
        // Running from the last row to the first lets earlier rows overwrite later ones, which
        // gives them priority. The catch-all row is applied first and so fills every byte.
        for (int i = (int)G_N_ELEMENTS(handlers) - 1; i >= 0; i--) {
            for (int j = 0; j < 256; j++) {
                if ((j & handlers[i].mask) == handlers[i].value) {
                    command_to_handler[j] = (uint8_t)i;
                }
            }
        }
        map_built = true;
    }
    fdctrl->fifo = (uint8_t *)yavo_memalign(512, FD_SECTOR_LEN);
    memset(fdctrl->fifo, 0, FD_SECTOR_LEN);
    fdctrl->fifo_size = FD_SECTOR_LEN;
    timer_init_ns(&fdctrl->result_timer, YAVO_CLOCK_VIRTUAL, fdctrl_result_timer, fdctrl);
    fdctrl->version = 0x90;
    fdctrl->config = 0x60;
    fdctrl->num_floppies = MAX_FD;
    FloppyBus *bus = (FloppyBus *)ybus_new(TYPE_FLOPPY_BUS, dev, nullptr);
    // Drives reach the controller through this pointer when they are realized, so it must be set
    // before one is added to the bus.
    bus->fdc = fdctrl;
    fdctrl->bus = &bus->bus;
    for (int i = 0; i < MAX_FD; i++) {
        FDrive *drive = &fdctrl->drives[i];
        drive->fdctrl = fdctrl;
        fd_init(drive);
        // No drive is attached yet, so this sets the limits to 0 for both slots. Drives plugged in
        // later redo both steps.
        fd_revalidate(drive);
    }
}

// ---------------------------------------------------------------------------
// isa-fdc

static const PortIoRange fdc_portio_list[] = {
    {1, 5, 1, fdctrl_read, fdctrl_write},
    {7, 1, 1, fdctrl_read, fdctrl_write},
    PORTIO_END_OF_LIST(),
};

static void isabus_fdc_realize(DeviceState *dev, Error **errp)
{
    IsaDevice *isadev = ISA_DEVICE(dev);
    IsaFloppyCtrl *isa = ISA_FDC(dev);
    FDCtrl *fdctrl = &isa->state;

    if (isa->irq >= 16) {
        error_setg(errp, "Invalid IRQ %u (valid numbers are 0-15)", isa->irq);
        return;
    }
    // The list covers offsets 1 to 5 and 7 from the base. With the default base that is 0x3F1 to
    // 0x3F5 and 0x3F7, leaving 0x3F6 to the IDE controller.
    isa_register_portio_list(isadev, &isa->portio_list, (uint16_t)isa->iobase, fdc_portio_list,
                             fdctrl, "fdc");
    fdctrl->irq = isa_get_irq(isadev, isa->irq);
    // 0xFFFFFFFF selects operation without DMA. fdctrl->dma then stays null, and
    // fdctrl_start_transfer moves data through the FIFO.
    fdctrl->dma_chann = isa->dma == 0xFFFFFFFFu ? -1 : (int)isa->dma;
    if (fdctrl->dma_chann != -1) {
        if (isa->dma > 7) {
            error_setg(errp, "ISA controller does not support DMA");
            return;
        }
        fdctrl->dma = isa_bus_get_dma(isa_bus_from_device(isadev), fdctrl->dma_chann);
        if (!fdctrl->dma) {
            error_setg(errp, "ISA controller does not support DMA");
            return;
        }
        IsaDmaClass *k = ISADMA_GET_CLASS(fdctrl->dma);
        // From now on the DMA controller calls fdctrl_transfer_handler when the channel runs,
        // which happens after fdctrl_start_transfer has requested it.
        k->register_channel(fdctrl->dma, fdctrl->dma_chann, &fdctrl_transfer_handler, fdctrl);
    }
    fdctrl_realize_common(dev, fdctrl, errp);
}

static void fdctrl_external_reset_isa(DeviceState *d)
{
    // A machine reset raises no interrupt, so no post-reset answers are queued for SENSE INTERRUPT
    // STATUS either.
    fdctrl_reset(&ISA_FDC(d)->state, 0);
}

static const SavedStateField vmstate_isa_fdc_fields[] = {
    {"state", offsetof(IsaFloppyCtrl, state), sizeof(FDCtrl), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_fdc, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_isa_fdc = {
    .name = "fdc", .version_id = 2, .minimum_version_id = 2, .fields = vmstate_isa_fdc_fields};

static const DeviceProperty isa_fdc_properties[] = {
    DEFINE_PROP_UINT32("iobase", IsaFloppyCtrl, iobase, 0x3F0),
    DEFINE_PROP_UINT32("irq", IsaFloppyCtrl, irq, 6),
    DEFINE_PROP_UINT32("dma", IsaFloppyCtrl, dma, 2),
    DEFINE_PROP_SIGNED("fdtypeA", IsaFloppyCtrl, state.drive_types[0], FLOPPY_TYPE_AUTO,
                       ydev_prop_fdc_drive_type, int),
    DEFINE_PROP_SIGNED("fdtypeB", IsaFloppyCtrl, state.drive_types[1], FLOPPY_TYPE_AUTO,
                       ydev_prop_fdc_drive_type, int),
    DEFINE_PROP_SIGNED("fallback", IsaFloppyCtrl, state.fallback, FLOPPY_TYPE_288,
                       ydev_prop_fdc_drive_type, int),
};

static void isabus_fdc_instance_init(Object *obj)
{
    IsaFloppyCtrl *isa = ISA_FDC(obj);
    // The boot order belongs to the controller here, with one property per drive, and the suffix
    // tells firmware which of the two is meant.
    device_add_bootindex_property(obj, &isa->bootindexA, "bootindexA", "/floppy@0", DEVICE(obj));
    device_add_bootindex_property(obj, &isa->bootindexB, "bootindexB", "/floppy@1", DEVICE(obj));
}

static void isabus_fdc_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->desc = "virtual floppy controller";
    dc->realize = isabus_fdc_realize;
    dc->fw_name = "fdc";
    device_class_set_legacy_reset(dc, fdctrl_external_reset_isa);
    dc->vmsd = &vmstate_isa_fdc;
    device_class_set_props(dc, isa_fdc_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static const TypeDescriptor isa_fdc_info = {
    .name = TYPE_ISA_FDC,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(IsaFloppyCtrl),
    .instance_init = isabus_fdc_instance_init,
    .class_init = isabus_fdc_class_init,
};

int isa_fdc_get_drive_type(DeviceState *fdc, int i)
{
    IsaFloppyCtrl *isa = ISA_FDC(fdc);
    // Uses the physical slot rather than drv_n, so a guest that swapped its drives doesn't change
    // the answer. The type is final only once the drives are realized.
    return isa->state.drives[i & 1].drive;
}

int cmos_get_fd_drive_type(int fd0)
{
    // The codes are those PC firmware keeps in CMOS: 2 for 1.2 MB, 4 for 1.44 MB, 5 for 2.88 MB
    // and 0 for no drive.
    switch (fd0) {
    case FLOPPY_TYPE_144:
        return 4;
    case FLOPPY_TYPE_288:
        return 5;
    case FLOPPY_TYPE_120:
        return 2;
    default:
        return 0;
    }
}

void isa_fdc_init_drives(DeviceState *fdc, void **fds)
{
    // The bus is created when the controller is realized, so this must be called after that.
    fdctrl_init_drives(ISA_FDC(fdc)->state.bus, fds);
}

static int fdc_board_cmos_type(DeviceState *fdc, int n)
{
    return cmos_get_fd_drive_type(isa_fdc_get_drive_type(fdc, n));
}

static void fdc_register_types(void)
{
    type_register_static(&floppy_bus_info);
    type_register_static(&floppy_drive_info);
    type_register_static(&isa_fdc_info);
    // The board code gets the drive types through this hook, so it need not call this device by
    // name.
    pc_board_hooks.fdc_cmos_drive_type = fdc_board_cmos_type;
}

type_init(fdc_register_types)
