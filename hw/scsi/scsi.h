// The SCSI bus between a host adapter and its disks: the bus ("SCSI"), the
// device base ("scsi-device"), requests with their handler tables and
// reference counts, unit attentions, the built-in target that answers for
// missing LUNs, and the saved form of queued requests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/block/block.h"
#include "hw/core/ydev.h"
#include "scsi/utils.h"
#include "util/notify.h"
#include "util/thread.h"

typedef struct AioContext AioContext;
typedef struct BlockAIOCB BlockAIOCB;
typedef struct DmaScatterList DmaScatterList;
typedef struct VMChangeStateEntry VMChangeStateEntry;
typedef struct YAVOFile YAVOFile;
typedef struct SavedStateDescription SavedStateDescription;

#define TYPE_SCSI_BUS "SCSI"
#define TYPE_SCSI_DEVICE "scsi-device"

#define SCSI_CMD_BUF_SIZE 16
#define SCSI_ID_UNSET 0xFFFFFFFFu

typedef struct SCSIBusState SCSIBusState;
typedef struct SCSIDevice SCSIDevice;
typedef struct SCSIReq SCSIReq;
typedef struct SCSIReqHandlers SCSIReqHandlers;

enum SCSIXferMode {
    SCSI_XFER_NONE = 0,
    SCSI_XFER_FROM_DEV = 1,
    SCSI_XFER_TO_DEV = 2,
};

typedef struct SCSICmd {
    uint8_t buf[SCSI_CMD_BUF_SIZE];
    int len;
    size_t xfer;
    uint64_t lba;
    int mode;
} SCSICmd;

typedef struct SCSIAdapterInfo {
    int tcq;
    int max_channel;
    int max_target;
    int max_lun;
    int (*parse_cdb)(SCSIDevice *dev, SCSICmd *cmd, uint8_t *buf, size_t buf_len,
                     void *hba_private);
    void (*transfer_data)(SCSIReq *req, uint32_t len);
    void (*fail)(SCSIReq *req);
    void (*complete)(SCSIReq *req, size_t residual);
    void (*cancel)(SCSIReq *req);
    void (*change)(SCSIBusState *bus, SCSIDevice *dev, SCSISenseCode sense);
    DmaScatterList *(*get_sg_list)(SCSIReq *req);
    void (*save_request)(YAVOFile *f, SCSIReq *req);
    void *(*load_request)(YAVOFile *f, SCSIReq *req);
    void (*free_request)(SCSIBusState *bus, void *priv);
    void (*drained_begin)(SCSIBusState *bus);
    void (*drained_end)(SCSIBusState *bus);
} SCSIAdapterInfo;

struct SCSIBusState {
    BusState ybus;
    int busnr;
    SCSISenseCode unit_attention;
    const SCSIAdapterInfo *info;
    int drain_count;
};

typedef struct SCSIDeviceClass {
    DeviceClass parent_class;
    void (*realize)(SCSIDevice *dev, Error **errp);
    void (*unrealize)(SCSIDevice *dev);
    int (*parse_cdb)(SCSIDevice *dev, SCSICmd *cmd, uint8_t *buf, size_t buf_len,
                     void *hba_private);
    SCSIReq *(*new_request)(SCSIDevice *dev, uint32_t tag, uint32_t lun, uint8_t *buf,
                            void *hba_private);
    void (*unit_attention_reported)(SCSIDevice *dev);
} SCSIDeviceClass;

struct SCSIDevice {
    DeviceState parent_obj;
    VMChangeStateEntry *run_state_entry;
    uint32_t id;
    BlockDevConf conf;
    SCSISenseCode unit_attention;
    bool sense_is_ua;
    uint8_t sense[SCSI_SENSE_BUF_SIZE];
    uint32_t sense_len;
    YavoMutex requests_lock;
    SCSIReq *requests_head;
    SCSIReq *requests_tail;
    uint32_t channel;
    uint32_t lun;
    int blocksize;
    int type;
    uint64_t max_lba;
    uint64_t wwn;
    uint64_t port_wwn;
    int scsi_version;
    int default_scsi_version;
    bool hba_supports_iothread;
};

struct SCSIReqHandlers {
    size_t size;
    void (*init)(SCSIReq *req);
    void (*free)(SCSIReq *req);
    int32_t (*send_command)(SCSIReq *req, uint8_t *buf);
    void (*read_data)(SCSIReq *req);
    void (*write_data)(SCSIReq *req);
    uint8_t *(*get_buf)(SCSIReq *req);
    void (*save_request)(YAVOFile *f, SCSIReq *req);
    void (*load_request)(YAVOFile *f, SCSIReq *req);
};

struct SCSIReq {
    SCSIBusState *bus;
    SCSIDevice *dev;
    const SCSIReqHandlers *ops;
    AioContext *ctx;
    uint32_t refcount;
    uint32_t tag;
    uint32_t lun;
    int16_t status;
    int16_t host_status;
    void *hba_private;
    size_t residual;
    SCSICmd cmd;
    NotifierList cancel_notifiers;
    uint8_t sense[SCSI_SENSE_BUF_SIZE];
    // Everything from here on is zeroed at allocation.
    uint32_t sense_len;
    bool enqueued;
    bool io_canceled;
    bool retry;
    bool dma_started;
    BlockAIOCB *aiocb;
    DmaScatterList *sg;
    SCSIReq *next;
    SCSIReq *prev;
};

YOM_DECLARE_CHECKERS(SCSIDevice, SCSIDeviceClass, SCSI_DEVICE, TYPE_SCSI_DEVICE)
#define SCSI_BUS(obj) OBJECT_CHECK(SCSIBusState, (obj), TYPE_SCSI_BUS)

static inline SCSIBusState *scsi_bus_from_device(SCSIDevice *d)
{
    return SCSI_BUS(ydev_get_parent_bus(DEVICE(d)));
}

extern const SavedStateDescription vmstate_scsi_device;

// Bus and devices.
void scsi_bus_init_named(SCSIBusState *bus, size_t bus_size, DeviceState *host,
                         const SCSIAdapterInfo *info, const char *bus_name);
SCSIDevice *scsi_device_find(SCSIBusState *bus, int channel, int target, int lun);
SCSIDevice *scsi_device_get(SCSIBusState *bus, int channel, int target, int lun);
void scsi_bus_legacy_handle_cmdline(SCSIBusState *bus);
void scsi_device_report_change(SCSIDevice *dev, SCSISenseCode sense);
void scsi_bus_set_ua(SCSIBusState *bus, SCSISenseCode sense);
void scsi_device_set_ua(SCSIDevice *dev, SCSISenseCode sense);
void scsi_device_purge_requests(SCSIDevice *sdev, SCSISenseCode sense);
void scsi_device_drained_begin(SCSIDevice *sdev);
void scsi_device_drained_end(SCSIDevice *sdev);
void scsi_device_unit_attention_reported(SCSIDevice *dev);
int scsi_ua_precedence(SCSISenseCode sense);
// Calls fn on every queued request, newest first (main loop only).
void scsi_device_for_each_req_async(SCSIDevice *s, void (*fn)(SCSIReq *, void *), void *opaque);

// Requests.
SCSIReq *scsi_req_alloc(const SCSIReqHandlers *reqops, SCSIDevice *d, uint32_t tag, uint32_t lun,
                        void *hba_private);
SCSIReq *scsi_req_new(SCSIDevice *d, uint32_t tag, uint32_t lun, const uint8_t *buf,
                      size_t buf_len, void *hba_private);
int32_t scsi_req_enqueue(SCSIReq *req);
SCSIReq *scsi_req_ref(SCSIReq *req);
void scsi_req_unref(SCSIReq *req);
void scsi_req_unref_detach_hba(SCSIReq *req);
void scsi_req_build_sense(SCSIReq *req, SCSISenseCode sense);
void scsi_req_print(SCSIReq *req);
void scsi_req_continue(SCSIReq *req);
void scsi_req_data(SCSIReq *req, int len);
void scsi_req_complete(SCSIReq *req, int status);
void scsi_req_complete_failed(SCSIReq *req, int host_status);
uint8_t *scsi_req_get_buf(SCSIReq *req);
int scsi_req_get_sense(SCSIReq *req, uint8_t *buf, int len);
int scsi_device_get_sense(SCSIDevice *dev, uint8_t *buf, int len, bool fixed);
void scsi_req_cancel_complete(SCSIReq *req);
void scsi_req_cancel(SCSIReq *req);
void scsi_req_cancel_async(SCSIReq *req, Notifier *notifier);
void scsi_req_retry(SCSIReq *req);
int scsi_req_parse_cdb(SCSIDevice *dev, SCSICmd *cmd, const uint8_t *buf, size_t buf_len);
int scsi_bus_parse_cdb(SCSIDevice *dev, SCSICmd *cmd, uint8_t *buf, size_t buf_len,
                       void *hba_private);

// Built-in tables (tests look at which one a request got).
extern const SCSIReqHandlers reqops_invalid_field;
extern const SCSIReqHandlers reqops_invalid_opcode;
extern const SCSIReqHandlers reqops_unit_attention;
extern const SCSIReqHandlers reqops_target_command;
