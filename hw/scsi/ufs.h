// The UFS host controller ("ufs") and its logical units ("ufs-lu"): the
// records shared by the controller, its query engine and the logical units.
#pragma once

#include <stdint.h>

#include "hw/pci/pci.h"
#include "hw/scsi/scsi.h"
#include "system/dma.h"
#include "system/memory.h"
#include "util/timer.h"

typedef struct YAVOBH YAVOBH;

#define TYPE_UFS "ufs"
#define TYPE_UFS_BUS "ufs-bus"
#define TYPE_UFS_LU "ufs-lu"

#define UFS_MAX_NUTRS 32
#define UFS_MAX_NUTMRS 8
#define UFS_MAX_MCQ_QNUM 32
#define UFS_MAX_LUS 32
#define UFS_UPIU_MAX 288
#define UFS_UPIU_HEADER 12
#define UFS_UPIU_DATA_OFFSET 32
#define UFS_MAX_DATA_SEGMENT 256
#define UFS_SENSE_SIZE 18
#define UFS_REG_FILE_END 0x38C

// Well-known logical units.
enum {
    UFS_WLUN_REPORT_LUNS = 0x81,
    UFS_WLUN_BOOT = 0xB0,
    UFS_WLUN_RPMB = 0xC4,
    UFS_WLUN_DEVICE = 0xD0,
};

enum UfsReqState {
    UFS_REQUEST_IDLE = 0,
    UFS_REQUEST_READY = 1,
    UFS_REQUEST_RUNNING = 2,
    UFS_REQUEST_COMPLETE = 3,
    UFS_REQUEST_ERROR = 4,
};

// Answers of the command operations.
enum UfsReqResult {
    UFS_REQUEST_SUCCESS = 0,
    UFS_REQUEST_FAIL = 1,
    UFS_REQUEST_NO_COMPLETE = 2,
};

typedef struct UfsHostState UfsHostState;
typedef struct UfsLogicalUnit UfsLogicalUnit;
typedef struct UfsSubmissionQueue UfsSubmissionQueue;
typedef struct UfsCompletionQueue UfsCompletionQueue;

typedef struct UfsTransferRequest {
    UfsHostState *hc;
    int state;
    uint32_t slot;
    uint8_t utrd[32];
    uint8_t req_upiu[UFS_UPIU_MAX];
    uint8_t rsp_upiu[UFS_UPIU_MAX];
    DmaScatterList *sg;
    uint64_t data_len;
    SCSIReq *sreq;  // the SCSI request in flight for this UFS request, if any
    UfsSubmissionQueue *sq;
    uint8_t cqe[32];
    struct UfsTransferRequest *next;  // free list or completion list
} UfsTransferRequest;

typedef int (*UfsLuCmdFn)(UfsLogicalUnit *lu, UfsTransferRequest *req);

struct UfsLogicalUnit {
    DeviceState parent_obj;
    uint8_t lun;
    uint8_t unit_desc[45];
    SCSIBusState bus;
    SCSIDevice *scsi_dev;
    BlockDevConf conf;
    UfsLuCmdFn scsi_op;
    UfsHostState *hc;
};

struct UfsSubmissionQueue {
    UfsHostState *hc;
    uint8_t sqid;
    UfsCompletionQueue *cq;
    uint64_t addr;
    uint32_t size;
    YAVOBH *bh;
    UfsTransferRequest *req;
    UfsTransferRequest *free_head;
};

struct UfsCompletionQueue {
    UfsHostState *hc;
    uint8_t cqid;
    uint64_t addr;
    uint32_t size;
    YAVOBH *bh;
    UfsTransferRequest *head, *tail;
};

typedef struct UfsWriteBooster {
    uint64_t max_bytes, min_bytes, curr_bytes, used_bytes, resize_step;
    uint64_t fifo_limit_bytes, fifo_curr_bytes;
    uint64_t pinned_limit_bytes, nonpinned_min_bytes;
    uint64_t pinned_curr_bytes, pinned_used_bytes, pinned_written_bytes;
    uint8_t temperature;
    uint32_t frag_count;
    uint32_t defrag_total, defrag_remaining;
} UfsWriteBooster;

struct UfsHostState {
    PCIDevice parent_obj;
    BusState *bus;
    MemoryRegion iomem;
    uint32_t reg[UFS_REG_FILE_END / 4];
    uint32_t mcq_cfg[UFS_MAX_MCQ_QNUM][16];
    uint32_t mcq_op[UFS_MAX_MCQ_QNUM][12];
    // Properties.
    char *serial;
    uint8_t nutrs, nutmrs;
    bool mcq;
    uint8_t mcq_maxq;
    uint32_t wb_max_size, wb_min_size;

    UfsTransferRequest *req_list;
    UfsLogicalUnit *lus[UFS_MAX_LUS];
    UfsLogicalUnit report_wlu, dev_wlu, boot_wlu, rpmb_wlu;
    uint8_t dev_desc[0x59];
    uint8_t geo_desc[0x69];
    uint64_t attrs[0x47];  // attribute values by IDN
    uint8_t flags[0x14];
    YAVOBH *doorbell_bh;
    YAVOBH *complete_bh;
    UfsSubmissionQueue *sq[UFS_MAX_MCQ_QNUM];
    UfsCompletionQueue *cq[UFS_MAX_MCQ_QNUM];
    UfsWriteBooster wb;
    YAVOTimer idle_timer;
    bool idle_timer_on;
};

UfsHostState *UFS(void *obj);

// Controller side, used by the logical units.
void ufs_build_upiu_header(UfsTransferRequest *req, uint8_t trans_type, uint8_t flags, uint8_t response,
                           uint8_t scsi_status, uint16_t data_segment_length);
void ufs_complete_req(UfsTransferRequest *req, int result);
void ufs_init_wlu(UfsLogicalUnit *wlu, uint8_t wlun);
int ufs_emulate_scsi_cmd(UfsLogicalUnit *lu, UfsTransferRequest *req);
int ufs_process_scsi_cmd(UfsLogicalUnit *lu, UfsTransferRequest *req);
void ufs_build_scsi_response_upiu(UfsTransferRequest *req, const uint8_t *sense, uint32_t sense_len,
                                  uint32_t transfered_len, uint8_t status);
void ufs_add_lu(UfsHostState *u, UfsLogicalUnit *lu, Error **errp);

// Query engine and the WriteBooster model (ufs-query.cpp).
int ufs_exec_query_cmd(UfsTransferRequest *req);
void ufs_init_query_state(UfsHostState *u);
void ufs_update_ee_status(UfsHostState *u);
void ufs_wb_account_write(UfsHostState *u, const uint8_t *cdb, uint64_t transferred);
void ufs_idle_timer_cb(void *opaque);
// One run of the idle model (what the timer does before re-arming).
void ufs_idle_run(UfsHostState *u);

static inline uint32_t ufs_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline uint16_t ufs_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline void ufs_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void ufs_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline void ufs_put_be64(uint8_t *p, uint64_t v)
{
    ufs_put_be32(p, (uint32_t)(v >> 32));
    ufs_put_be32(p + 4, (uint32_t)v);
}
static inline uint32_t ufs_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void ufs_put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
