// IDE buses, drive state and the ATA/ATAPI layers that controllers (PIIX
// bus-master IDE, ISA IDE, AHCI) put behind their registers.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "block/accounting.h"
#include "hw/block/block.h"
#include "hw/core/irq.h"
#include "hw/core/ydev.h"
#include "system/dma.h"
#include "system/ioport.h"
#include "util/iov.h"
#include "util/timer.h"

typedef struct BlockAIOCB BlockAIOCB;
typedef struct BlockBackend BlockBackend;
typedef struct BlockDevOps BlockDevOps;
typedef struct YAVOBH YAVOBH;
typedef struct VMChangeStateEntry VMChangeStateEntry;
typedef struct IsaDevice IsaDevice;
typedef void BlockCompletionFunc(void *opaque, int ret);

#define TYPE_IDE_BUS "IDE"
#define TYPE_IDE_DEVICE "ide-device"
#define TYPE_IDE_HD "ide-hd"
#define TYPE_IDE_CD "ide-cd"
#define TYPE_IDE_CF "ide-cf"

typedef struct IDEState IDEState;
typedef struct IDEBusState IDEBusState;
typedef struct IDEDevice IDEDevice;
typedef struct IDEDmaProvider IDEDmaProvider;

enum { IDE_HD = 0, IDE_CD = 1, IDE_CF = 2 };

// Status and error bits.
#define BUSY_STAT 0x80
#define READY_STAT 0x40
#define SEEK_STAT 0x10
#define DRQ_STAT 0x08
#define ERR_STAT 0x01
#define ABRT_ERR 0x04
// Device control.
#define IDE_CTRL_DISABLE_IRQ 0x02
#define IDE_CTRL_RESET 0x04
#define IDE_CTRL_HOB 0x80

// Retry flags of a failed request (bus error_status).
#define IDE_RETRY_DMA 0x08
#define IDE_RETRY_PIO 0x10
#define IDE_RETRY_READ 0x20
#define IDE_RETRY_FLUSH 0x40
#define IDE_RETRY_TRIM 0x80
#define IDE_RETRY_HBA 0x100

enum { IDE_DMA_READ = 0, IDE_DMA_WRITE = 1, IDE_DMA_TRIM = 2, IDE_DMA_ATAPI = 3 };

// ATAPI sense keys and additional sense codes.
#define SENSE_NONE 0
#define SENSE_NOT_READY 2
#define SENSE_ILLEGAL_REQUEST 5
#define SENSE_UNIT_ATTENTION 6
#define ASC_ILLEGAL_OPCODE 0x20
#define ASC_LOGICAL_BLOCK_OOR 0x21
#define ASC_INV_FIELD_IN_CMD_PACKET 0x24
#define ASC_MEDIUM_MAY_HAVE_CHANGED 0x28
#define ASC_INCOMPATIBLE_FORMAT 0x30
#define ASC_SAVING_PARAMETERS_NOT_SUPPORTED 0x39
#define ASC_MEDIUM_NOT_PRESENT 0x3A
#define ASC_DATA_PHASE_ERROR 0x4B
#define ASC_MEDIA_REMOVAL_PREVENTED 0x53

#define IDE_IO_BUFFER_TOTAL_LEN (256 * 512 + 4)

typedef void EndTransferFunc(IDEState *s);

typedef struct IDEDmaProviderOps {
    void (*start_dma)(IDEDmaProvider *dma, IDEState *s, BlockCompletionFunc *cb);
    void (*pio_transfer)(IDEDmaProvider *dma);
    int32_t (*prepare_buf)(IDEDmaProvider *dma, int32_t limit);
    void (*commit_buf)(IDEDmaProvider *dma, uint32_t bytes);
    int (*rw_buf)(IDEDmaProvider *dma, bool to_guest);
    void (*restart)(IDEDmaProvider *dma);
    void (*restart_dma)(IDEDmaProvider *dma);
    void (*set_inactive)(IDEDmaProvider *dma, bool more);
    void (*cmd_done)(IDEDmaProvider *dma);
    void (*reset)(IDEDmaProvider *dma);
} IDEDmaProviderOps;

struct IDEDmaProvider {
    const IDEDmaProviderOps *ops;
    YAVOIOVector iov;
    BlockAIOCB *aiocb;
};

typedef struct IDEBufferedRequest IDEBufferedRequest;

struct IDEState {
    IDEBusState *bus;
    uint8_t unit;
    int drive_kind;
    int default_heads, default_sectors;
    int cylinders, heads, sectors;
    int chs_trans;
    int64_t nb_sectors;
    int mult_sectors;
    int identify_set;
    uint8_t identify_data[512];
    int serial_number;
    char serial_str[21];
    char model_str[41];
    bool win2k_install_hack;
    uint64_t wwn;
    // Task file.
    uint8_t feature;
    uint8_t error;
    uint32_t nsector;
    uint8_t sector;
    uint8_t lcyl;
    uint8_t hcyl;
    uint8_t hob_feature;
    uint8_t hob_nsector;
    uint8_t hob_sector;
    uint8_t hob_lcyl;
    uint8_t hob_hcyl;
    uint8_t select;
    uint8_t status;
    bool eight_bit_io;
    bool revert_on_reset;
    uint8_t lba48;
    BlockBackend *blk;
    char version[9];
    struct {
        bool eject_request;
        bool new_media;
    } events;
    uint8_t sense_key;
    uint8_t asc;
    bool tray_open;
    bool tray_locked;
    uint8_t cdrom_changed;
    int packet_transfer_size;
    int elementary_transfer_size;
    int32_t io_buffer_index;
    int lba;
    int cd_sector_size;
    int atapi_dma;
    BlockAcctCookie acct;
    BlockAIOCB *pio_aiocb;
    // Set while a reset cancels pio_aiocb: its completion, which runs
    // inside the cancel, ends the transfer instead of starting the next
    // block.
    bool pio_cancelling;
    // Sectors of a one-sector-per-step PIO read command already in
    // io_buffer (read at once when the command's first step was read): the
    // first one's number and how many. Not saved: a restored drive reads
    // each step from the disk again. readahead_pending is the size of such
    // a read in flight; readahead_off turns it off for the rest of a
    // command whose read-ahead failed (the steps then report the error).
    int64_t readahead_first;
    int readahead_count;
    int readahead_pending;
    bool readahead_off;
    struct iovec iov;
    YAVOIOVector yiov;
    IDEBufferedRequest *buffered_requests;  // newest first
    uint64_t io_buffer_offset;  // dma_progress
    int32_t io_buffer_size;     // dma_request_bytes
    DmaScatterList sg;
    int req_nb_sectors;
    EndTransferFunc *end_transfer_func;
    uint8_t *data_ptr;  // data_pos
    uint8_t *data_end;  // data_limit
    uint8_t *io_buffer;
    int32_t cur_io_buffer_offset;
    int32_t cur_io_buffer_len;
    uint8_t end_transfer_fn_idx;
    YAVOTimer sector_write_timer;  // win2k_irq_timer
    bool sector_write_timer_init;
    uint32_t irq_count;
    uint32_t mdata_size;
    int media_changed;  // cfa_media_changed
    int dma_cmd;        // dma_kind
    uint8_t smart_enabled;
    uint8_t smart_autosave;
    int smart_errors;
    uint8_t smart_selftest_count;
    uint8_t *smart_selftest_data;
    int ncq_queues;
    // The guest's DMA callback for the current command.
    BlockCompletionFunc *dma_cb;
};

struct IDEBusState {
    BusState ybus;
    IDEDevice *master;
    IDEDevice *slave;
    IDEState ifs[2];
    YAVOBH *bh;  // restart_bh
    int bus_id;
    int max_units;
    IDEDmaProvider *dma;
    uint8_t unit;
    uint8_t cmd;
    yavo_irq irq;
    int error_status;
    uint8_t retry_unit;
    int64_t retry_sector_num;
    uint32_t retry_nsector;
    PortIoRangeList portio_list;
    PortIoRangeList portio2_list;
    VMChangeStateEntry *vmstate;
};

struct IDEDevice {
    DeviceState ydev;
    uint32_t unit;
    BlockDevConf conf;
    int chs_trans;
    char *version;
    char *serial;
    char *model;
    uint64_t wwn;
    uint16_t rotation_rate;
    bool win2k_install_hack;
};

typedef struct IDEDeviceClass {
    DeviceClass parent_class;
    void (*realize)(IDEDevice *dev, Error **errp);
} IDEDeviceClass;

#define IDE_BUS(obj) OBJECT_CHECK(IDEBusState, (obj), TYPE_IDE_BUS)
YOM_DECLARE_CHECKERS(IDEDevice, IDEDeviceClass, IDE_DEVICE, TYPE_IDE_DEVICE)

extern const IDEDmaProvider ide_dma_nop;
extern const SavedStateDescription vmstate_ide_bus;
extern const SavedStateDescription vmstate_ide_drive;

// Bus and drive life cycle.
void ide_bus_init(IDEBusState *bus, size_t bus_size, DeviceState *dev, int bus_id, int max_units);
void ide_bus_init_output_irq(IDEBusState *bus, yavo_irq irq_out);
void ide_bus_register_restart_cb(IDEBusState *bus);
void ide_bus_set_dma(IDEBusState *bus, IDEDmaProvider *dma);
int ide_init_drive(IDEState *s, IDEDevice *dev, int kind, Error **errp);
void ide_exit(IDEState *s);
IDEDevice *ide_bus_create_drive(IDEBusState *bus, int unit, void *dinfo);
void ide_drive_get(void **hd, int n);
int ide_get_geometry(BusState *bus, int unit, int16_t *cyls, int8_t *heads, int8_t *secs);
int ide_get_bios_chs_trans(BusState *bus, int unit);
int ide_init_ioport(IDEBusState *bus, IsaDevice *dev, int iobase, int iobase2);
IDEState *ide_bus_active_if(IDEBusState *bus);

// Registers.
uint32_t ide_ioport_read(void *opaque, uint32_t addr);
void ide_ioport_write(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_status_read(void *opaque, uint32_t addr);
void ide_ctrl_write(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_data_readw(void *opaque, uint32_t addr);
void ide_data_writew(void *opaque, uint32_t addr, uint32_t val);
uint32_t ide_data_readl(void *opaque, uint32_t addr);
void ide_data_writel(void *opaque, uint32_t addr, uint32_t val);
void ide_bus_exec_cmd(IDEBusState *bus, uint32_t val);

// Transfers and completion.
bool ide_transfer_start_norecurse(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end);
void ide_transfer_start(IDEState *s, uint8_t *buf, int size, EndTransferFunc *end);
void ide_transfer_stop(IDEState *s);
void ide_abort_command(IDEState *s);
void ide_bus_set_irq(IDEBusState *bus);
int64_t ide_get_sector(IDEState *s);
void ide_set_sector(IDEState *s, int64_t sector_num);
void ide_start_dma(IDEState *s, BlockCompletionFunc *cb);
void ide_set_inactive(IDEState *s, bool more);
void ide_dma_error(IDEState *s);
void ide_dma_buf_commit(IDEState *s, uint32_t tx_bytes);
void ide_cancel_dma_sync(IDEState *s);
void ide_bus_reset(IDEBusState *bus);
void ide_reset(IDEState *s);
bool ide_handle_rw_error(IDEState *s, int error, int op);
void ide_flush_cache(IDEState *s);
void ide_dma_cb(void *opaque, int ret);
void ide_sector_read(IDEState *s);
void ide_sector_write(IDEState *s);
BlockAIOCB *ide_buffered_readv(IDEState *s, int64_t sector_num, YAVOIOVector *iov,
                               int nb_sectors, BlockCompletionFunc *cb, void *opaque);

// ATAPI.
void ide_atapi_cmd(IDEState *s);
void ide_atapi_cmd_reply_end(IDEState *s);
void ide_atapi_cmd_ok(IDEState *s);
void ide_atapi_cmd_error(IDEState *s, int sense_key, int asc);
void ide_atapi_io_error(IDEState *s, int ret);
void ide_atapi_dma_restart(IDEState *s);
bool ide_cmd_packet(IDEState *s, uint8_t cmd);
extern const BlockDevOps ide_cd_block_ops;

// Guest memory access for a DMA request through bounce-free block I/O.
BlockAIOCB *ide_dma_blk_rw(IDEState *s, DmaScatterList *sg, int64_t offset, bool is_write,
                           BlockCompletionFunc *cb, void *opaque);

