// The NVM Express controller ("nvme"), its namespaces ("nvme-ns") and
// subsystems ("nvme-subsys"): records shared by the controller, the data
// mapping, the namespace device and the I/O command set.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "block/accounting.h"
#include "hw/block/block.h"
#include "hw/core/ydev.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie_doe.h"
#include "system/dma.h"
#include "util/event-notifier.h"
#include "util/iov.h"

typedef struct YAVOBH YAVOBH;
typedef struct BlockAIOCB BlockAIOCB;
typedef struct HostMemoryBackend HostMemoryBackend;

#define TYPE_NVME "nvme"
#define TYPE_NVME_BUS "nvme-bus"
#define TYPE_NVME_NS "nvme-ns"
#define TYPE_NVME_SUBSYS "nvme-subsys"

#define NVME_MAX_NAMESPACES 256
#define NVME_MAX_CONTROLLERS 256
#define NVME_MAX_IOQPAIRS 0xFFFF
#define NVME_MAX_MAPPINGS 1024
#define NVME_NO_COMPLETE 0xFFFF
#define NVME_REG_SIZE 0x1000
#define NVME_DB_SIZE 4
#define NVME_DMRSL_MAX 0x7FFFFE00u

// Status fields (bits 7:0 code, 10:8 type, 14 do not retry).
enum {
    NVME_SUCCESS = 0x0000,
    NVME_INVALID_OPCODE = 0x0001,
    NVME_INVALID_FIELD = 0x0002,
    NVME_DATA_TRAS_ERROR = 0x0004,
    NVME_INTERNAL_DEV_ERROR = 0x0006,
    NVME_CMD_ABORT_REQ = 0x0007,
    NVME_CMD_ABORT_SQ_DEL = 0x0008,
    NVME_INVALID_NSID = 0x000B,
    NVME_NS_ALREADY_ATTACHED = 0x0118,
    NVME_NS_PRIVATE = 0x0119,
    NVME_NS_NOT_ATTACHED = 0x011A,
    NVME_NS_CTRL_LIST_INVALID = 0x011C,
    NVME_NS_NOT_SUPPORTED = 0x0129,
    NVME_FDP_DISABLED = 0x0029,
    NVME_CMD_SEQ_ERROR = 0x000C,
    NVME_INVALID_SGL_SEG_DESCR = 0x000D,
    NVME_INVALID_NUM_SGL_DESCRS = 0x000E,
    NVME_DATA_SGL_LEN_INVALID = 0x000F,
    NVME_MD_SGL_LEN_INVALID = 0x0010,
    NVME_SGL_DESCR_TYPE_INVALID = 0x0011,
    NVME_INVALID_USE_OF_CMB = 0x0012,
    NVME_INVALID_PRP_OFFSET = 0x0013,
    NVME_LBA_RANGE = 0x0080,
    NVME_NS_FORMATTING = 0x0084,
    NVME_INVALID_CQID = 0x0100,
    NVME_INVALID_QID = 0x0101,
    NVME_MAX_QSIZE_EXCEEDED = 0x0102,
    NVME_AER_LIMIT_EXCEEDED = 0x0105,
    NVME_INVALID_IRQ_VECTOR = 0x0108,
    NVME_INVALID_FORMAT = 0x010A,
    NVME_INVALID_QUEUE_DEL = 0x010C,
    NVME_FID_NOT_SAVEABLE = 0x010D,
    NVME_FEAT_NOT_CHANGEABLE = 0x010E,
    NVME_FEAT_NOT_NS_SPEC = 0x010F,
    NVME_INVALID_PROT_INFO = 0x0181,
    NVME_CMD_SIZE_LIMIT = 0x0183,
    NVME_CMD_INCOMP_NS_OR_FMT = 0x0185,
    NVME_CMD_OVERLAP_IO_RANGE = 0x0187,
    NVME_WRITE_FAULT = 0x0280,
    NVME_UNRECOVERED_READ = 0x0281,
    NVME_CMP_FAILURE = 0x0285,
    NVME_DULB = 0x0287,
    NVME_DNR = 0x4000,
};

// Submission queue entry, 64 bytes, little-endian.
struct NvmeCmd {
    uint8_t opcode;
    uint8_t flags;
    uint16_t cid;
    uint32_t nsid;
    uint32_t cdw2;
    uint32_t cdw3;
    uint64_t mptr;
    uint64_t prp1;  // or the SGL descriptor's address
    uint64_t prp2;  // or its length, reserved bytes and identifier
    uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
};
static_assert(sizeof(NvmeCmd) == 64, "submission entry");

struct NvmeCqe {
    uint32_t result;
    uint32_t dw1;
    uint16_t sq_head;
    uint16_t sq_id;
    uint16_t cid;
    uint16_t status;
};
static_assert(sizeof(NvmeCqe) == 16, "completion entry");

struct NvmeSglDescriptor {
    uint64_t addr;
    uint32_t len;
    uint8_t rsvd[3];
    uint8_t type;
};
static_assert(sizeof(NvmeSglDescriptor) == 16, "SGL descriptor");

#define NVME_CMD_FLAGS_FUSE(f) ((f) & 0x3)
#define NVME_CMD_FLAGS_PSDT(f) (((f) >> 6) & 0x3)

enum { NVME_SG_ALLOC = 1, NVME_SG_DMA_LIST = 2 };

struct NvmeDataMap {
    int flags;
    DmaScatterList qsg;
    YAVOIOVector iov;
};

struct NvmeSQueue;
struct NvmeCQueue;
struct NvmeCtrl;
struct NvmeNamespace;

struct NvmeAtomicLimits {
    uint32_t atomic_max_write_size;
    uint64_t atomic_boundary;
    uint64_t atomic_nabo;
    bool atomic_writes;
};

// One command from fetch to completion. `list` names the list that holds it.
struct NvmeRequest {
    NvmeSQueue *sq;
    NvmeNamespace *ns;
    BlockAIOCB *aiocb;
    uint16_t status;
    void *opaque;
    NvmeCqe cqe;
    NvmeCmd cmd;
    NvmeDataMap sg;
    bool atomic_write;
    BlockAcctCookie acct;
    NvmeRequest *prev, *next;
};

// A doubly-linked list of requests.
struct NvmeReqList {
    NvmeRequest *head, *tail;
};

struct NvmeSQueue {
    NvmeCtrl *ctrl;
    uint16_t sqid;
    uint16_t cqid;
    uint32_t head;
    uint32_t tail;
    uint32_t size;
    uint64_t dma_addr;
    uint64_t db_addr;
    uint64_t ei_addr;
    YAVOBH *bh;
    EventNotifier notifier;  // the doorbell's, while ioeventfd_enabled
    bool ioeventfd_enabled;
    NvmeRequest *io_req;
    NvmeReqList req_list;      // free
    NvmeReqList out_req_list;  // in flight
    NvmeSQueue *cq_next;       // link in the completion queue's attached_sqs
};

struct NvmeCQueue {
    NvmeCtrl *ctrl;
    uint8_t phase;
    uint16_t cqid;
    uint16_t irq_enabled;
    uint32_t head;
    uint32_t tail;
    uint32_t vector;
    uint32_t size;
    uint64_t dma_addr;
    uint64_t db_addr;
    uint64_t ei_addr;
    YAVOBH *bh;
    EventNotifier notifier;  // the doorbell's, while ioeventfd_enabled
    bool ioeventfd_enabled;
    NvmeSQueue *sq_list;   // attached submission queues
    NvmeReqList req_list;  // completed, waiting to be posted
};

struct NvmeLbaf {
    uint16_t ms;
    uint8_t ds;
    uint8_t rp;
};

struct NvmeNsParams {
    bool detached;
    bool shared;
    uint32_t nsid;
    uint8_t uuid[16];
    uint64_t eui64;
    bool eui64_default;
    uint16_t ms;
    uint8_t mset;
    uint8_t pi;
    uint8_t pil;
    uint8_t pif;
    uint16_t mssrl;
    uint32_t mcl;
    uint8_t msrc;
    uint16_t nawun, nawupf, nabsn, nabspf, nabo;
};

typedef struct NvmeSubsys NvmeSubsys;

// One zone of a zoned namespace: its descriptor fields and the write
// pointer of accepted (not yet completed) writes.
struct NvmeZone {
    uint8_t zs;   // state, as the descriptor's ZS bits 7:4
    uint8_t za;
    uint64_t zcap, zslba, wp;
    uint64_t submit_wp;
    uint64_t seq;  // order of entering an open state, oldest first
};

struct NvmeZonedParams {
    bool zoned;
    uint64_t zone_size_bs;
    uint64_t zone_cap_bs;
    bool cross_read;
    uint32_t max_active;
    uint32_t max_open;
    uint32_t numzrwa;       // zone random write area resources (0: one per zone)
    uint64_t zrwas;         // zone random write area size in bytes (0: none)
    uint64_t zrwafg;        // its flush granularity in bytes (~0: the block size)
    uint32_t descr_ext_size;  // zone descriptor extension size in bytes
};

// A namespace: the "nvme-ns" device, or the one the controller builds from
// its own "drive" (then only the fields after parent_obj are used).
struct NvmeNamespace {
    DeviceState parent_obj;
    BlockDevConf blkconf;
    int64_t backend_size;
    int64_t meta_offset;
    uint8_t id_ns[4096];
    uint8_t id_ns_nvm[4096];
    uint8_t id_ns_ind[4096];
    NvmeLbaf lbafs[16];
    NvmeLbaf lbaf;
    uint32_t nlbaf;
    uint64_t lbasz;
    uint64_t nsze;
    uint8_t csi;
    uint16_t status;
    uint8_t pif;
    NvmeNsParams params;
    NvmeSubsys *subsys;
    NvmeCtrl *owner_ctrl;
    uint32_t attached;
    uint32_t err_rec;
    NvmeAtomicLimits atomic;
    bool realized_ns;
    NvmeZonedParams zp;
    uint8_t id_ns_zoned[4096];
    NvmeZone *zones;
    uint32_t num_zones;
    uint64_t zone_size, zone_capacity;
    uint32_t zone_size_log2;
    int32_t nr_open_zones, nr_active_zones;
    uint64_t zone_seq;
    // Zone random write areas, in blocks, and the free ones.
    uint32_t zrwas, zrwafg, numzrwa;
    uint8_t *zd_extensions;  // num_zones slots of zp.descr_ext_size bytes
    // Flexible data placement: the reclaim unit handle behind each
    // placement handle.
    char *fdp_ruhs;
    uint16_t *fdp_ph;
    uint16_t fdp_nph;
};

// Flexible data placement of the subsystem's one endurance group.
#define NVME_FDP_MAX_EVENTS 63
#define NVME_FDP_MAX_RUHS 128
#define NVME_FDP_MAXPIDS 128

enum { NVME_RUHA_UNUSED = 0, NVME_RUHA_HOST = 1, NVME_RUHA_CTRL = 2 };

struct NvmeRuh {
    uint8_t ruht;          // 1: initially isolated
    uint8_t ruha;          // NVME_RUHA_*
    uint64_t event_filter;
    uint8_t lbafi;
    uint64_t ruamw;        // blocks of a whole reclaim unit
    uint64_t *rus;         // remaining writable blocks, per reclaim group
};

struct NvmeFdpEventBuffer {
    uint8_t events[NVME_FDP_MAX_EVENTS][64];
    uint32_t start, next, nelems;
};

struct NvmeFdp {
    bool enabled;
    uint64_t runs;
    uint16_t nrg, nruh;
    uint8_t rgif;
    uint64_t hbmw, mbmw, mbe;
    NvmeRuh *ruhs;
    NvmeFdpEventBuffer host_events, ctrl_events;
};

struct NvmeSubsys {
    DeviceState parent_obj;
    BusState *bus;
    char *serial;
    NvmeCtrl *ctrls[NVME_MAX_CONTROLLERS];
    NvmeNamespace *namespaces[NVME_MAX_NAMESPACES + 1];
    char subnqn[256];
    char *nqn;
    bool fdp_param;
    uint64_t fdp_runs_param;
    uint32_t fdp_nrg_param;
    uint16_t fdp_nruh_param;
    NvmeFdp fdp;
};

// The reserved marker of a subsystem slot held for a virtual function's
// secondary controller identifier.
#define NVME_SUBSYS_SLOT_RESERVED ((NvmeCtrl *)(uintptr_t)1)
static inline NvmeCtrl *nvme_subsys_ctrl(NvmeSubsys *s, int i)
{
    return s->ctrls[i] == NVME_SUBSYS_SLOT_RESERVED ? nullptr : s->ctrls[i];
}

// An entry of the Secondary Controller List.
struct NvmeSecCtrlEntry {
    uint16_t scid, pcid;
    uint8_t scs;
    uint16_t vfn, nvq, nvi;
};

// The Primary Controller Capabilities of an SR-IOV controller.
struct NvmePriCtrlCap {
    uint16_t cntlid, portid;
    uint8_t crt;
    uint32_t vqfrt, vqrfa;
    uint16_t vqrfap, vqprt, vqfrsm, vqgran;
    uint32_t vifrt, virfa;
    uint16_t virfap, viprt, vifrsm, vigran;
};

struct NvmeEvent {
    uint8_t type, info, log_page;
};

struct NvmeParams {
    char *serial;
    char *model;
    char *fw;
    uint32_t num_queues;
    uint32_t max_ioqpairs;
    uint16_t msix_qsize;
    uint8_t aerl;
    uint32_t aer_max_queued;
    uint8_t mdts;
    uint8_t vsl;
    bool use_intel_id;
    bool msix_exclusive_bar;
    bool ioeventfd;
    bool dbcs;
    uint16_t mqes;
    bool ctratt_mem;
    bool atomic_dn;
    uint16_t atomic_awun, atomic_awupf;
    uint32_t cmb_size_mb;
    bool legacy_cmb;
    uint16_t sriov_max_vfs;
    uint16_t sriov_vq_flexible, sriov_vi_flexible;
    uint32_t sriov_max_vi_per_vf, sriov_max_vq_per_vf;
    uint8_t zasl;
    bool auto_transition;
};

struct NvmeCtrl {
    PCIDevice parent_obj;
    MemoryRegion bar0;
    MemoryRegion iomem;
    uint8_t bar[NVME_REG_SIZE];
    NvmeParams params;
    BusState *bus;
    uint16_t cntlid;
    bool qs_created;
    uint32_t page_size;
    uint16_t page_bits;
    uint16_t max_prp_ents;
    uint8_t outstanding_aers;
    uint32_t irq_status;
    int cq_pending;
    uint64_t host_timestamp;
    int64_t timestamp_set_ms;
    int64_t starttime_ms;
    uint16_t temperature;
    uint8_t smart_critical_warning;
    uint32_t conf_msix_qsize;
    uint32_t conf_ioqpairs;
    uint64_t dbbuf_dbs;
    uint64_t dbbuf_eis;
    bool dbbuf_enabled;
    uint32_t effects_admin[256];
    uint32_t effects_nvm[256];
    uint32_t effects_zoned[256];
    uint8_t aer_mask;
    NvmeRequest **aer_reqs;
    NvmeEvent *aer_queue;  // aer_max_queued entries, oldest first
    int aer_queued;
    uint32_t dmrsl;
    bool changed_ns[NVME_MAX_NAMESPACES + 1];
    NvmeSubsys *subsys;
    bool subsys_implicit;
    NvmeNamespace namespace_;
    NvmeNamespace *namespaces[NVME_MAX_NAMESPACES + 1];
    uint32_t nr_queue_slots;
    NvmeSQueue **sq;
    NvmeCQueue **cq;
    NvmeSQueue admin_sq;
    NvmeCQueue admin_cq;
    uint8_t id_ctrl[4096];
    uint16_t temp_thresh_hi, temp_thresh_low;
    uint32_t async_config;
    uint8_t hbs[512];
    uint32_t dn;
    NvmeAtomicLimits atomic;
    Error *migration_blocker;
    // The controller memory buffer (BAR 2) and where commands see it.
    MemoryRegion cmb_mr;
    uint8_t *cmb_buf;
    bool cmb_enabled;
    uint64_t cmb_base;
    // The persistent memory region: a memory backend shown as BAR 4 while
    // PMRCTL.EN is set, reached by commands at its controller base address.
    HostMemoryBackend *pmrdev;
    bool pmr_mapped;  // this controller claimed the backend
    bool pmr_enabled;
    uint64_t pmr_base;
    // SR-IOV: the primary capabilities, the secondary controllers of a
    // physical function and the flexible resources of its next reset.
    NvmePriCtrlCap pri_ctrl_cap;
    uint32_t sec_ctrl_count;
    NvmeSecCtrlEntry *sec_ctrl_list;
    uint16_t pending_vq, pending_vi;
    // SPDM: a responder on the local loopback address at "spdm_port",
    // reached through the DOE mailbox ("spdm_trans" doe, socket in
    // doe_spdm_socket) or Security Send/Receive ("nvme", spdm_socket).
    uint16_t spdm_port;
    int spdm_trans;
    int spdm_socket;
    int doe_spdm_socket;
    bool doe_present;
    PCIEDOECapability doe_spdm;
};

NvmeCtrl *NVME_CTRL(void *obj);
NvmeNamespace *NVME_NS(void *obj);
NvmeSubsys *NVME_SUBSYS(void *obj);

// Little-endian fields of the register image and identify data.
static inline uint32_t nvme_ld32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline uint64_t nvme_ld64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
static inline uint16_t nvme_ld16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
static inline void nvme_st16(void *p, uint16_t v) { memcpy(p, &v, 2); }
static inline void nvme_st32(void *p, uint32_t v) { memcpy(p, &v, 4); }
static inline void nvme_st64(void *p, uint64_t v) { memcpy(p, &v, 8); }

// Register offsets.
enum {
    NVME_REG_CAP = 0x00,
    NVME_REG_VS = 0x08,
    NVME_REG_INTMS = 0x0C,
    NVME_REG_INTMC = 0x10,
    NVME_REG_CC = 0x14,
    NVME_REG_CSTS = 0x1C,
    NVME_REG_NSSR = 0x20,
    NVME_REG_AQA = 0x24,
    NVME_REG_ASQ = 0x28,
    NVME_REG_ACQ = 0x30,
    NVME_REG_CMBLOC = 0x38,
    NVME_REG_CMBSZ = 0x3C,
    NVME_REG_CMBMSC = 0x50,
    NVME_REG_CMBSTS = 0x58,
    NVME_REG_PMRCAP = 0xE00,
    NVME_REG_PMRCTL = 0xE04,
    NVME_REG_PMRSTS = 0xE08,
    NVME_REG_PMREBS = 0xE0C,
    NVME_REG_PMRSWTP = 0xE10,
    NVME_REG_PMRMSCL = 0xE14,
    NVME_REG_PMRMSCU = 0xE18,
};

static inline uint32_t nvme_cc(const NvmeCtrl *n) { return nvme_ld32(n->bar + NVME_REG_CC); }

// Namespace format helpers.
static inline bool nvme_ns_ext(const NvmeNamespace *ns) { return (ns->id_ns[26] >> 4) & 1; }
static inline uint16_t nvme_ns_ms(const NvmeNamespace *ns) { return ns->lbaf.ms; }
static inline uint64_t nvme_l2b(const NvmeNamespace *ns, uint64_t lba) { return lba << ns->lbaf.ds; }
static inline uint64_t nvme_m2b(const NvmeNamespace *ns, uint64_t lba) { return ns->lbaf.ms * lba; }
static inline uint8_t nvme_ns_dps(const NvmeNamespace *ns) { return ns->id_ns[29]; }
static inline NvmeNamespace *nvme_ns(NvmeCtrl *n, uint32_t nsid)
{
    return (nsid >= 1 && nsid <= NVME_MAX_NAMESPACES) ? n->namespaces[nsid] : nullptr;
}
static inline BlockBackend *nvme_blk(NvmeNamespace *ns) { return ns->blkconf.blk; }

// Request lists.
void nvme_req_list_append(NvmeReqList *l, NvmeRequest *r);
void nvme_req_list_remove(NvmeReqList *l, NvmeRequest *r);

// Controller services (ctrl.cpp).
void nvme_enqueue_req_completion(NvmeCQueue *cq, NvmeRequest *req);
void nvme_enqueue_event(NvmeCtrl *n, uint8_t type, uint8_t info, uint8_t log_page);
void nvme_attach_ns(NvmeCtrl *n, NvmeNamespace *ns);
void nvme_update_dmrsl(NvmeCtrl *n);
// The Timestamp feature's current value.
uint64_t nvme_timestamp(NvmeCtrl *n);

// Data transfer (dma.cpp).
int nvme_addr_read(NvmeCtrl *n, uint64_t addr, void *buf, uint64_t size);
int nvme_addr_write(NvmeCtrl *n, uint64_t addr, const void *buf, uint64_t size);
void nvme_sg_unmap(NvmeDataMap *sg);
// The host bytes of [ADDR, ADDR + LEN) when the range lies in the enabled
// controller memory buffer, else null.
uint8_t *nvme_cmb_ptr(NvmeCtrl *n, uint64_t addr, uint64_t len);
// Whether ADDR falls in the enabled controller memory buffer window.
bool nvme_addr_is_cmb(NvmeCtrl *n, uint64_t addr);
uint16_t nvme_map_dptr(NvmeCtrl *n, NvmeDataMap *sg, size_t len, NvmeCmd *cmd);
uint16_t nvme_map_mptr(NvmeCtrl *n, NvmeDataMap *sg, size_t len, NvmeCmd *cmd);
uint16_t nvme_map_data(NvmeCtrl *n, uint32_t nlb, NvmeRequest *req);
uint16_t nvme_map_mdata(NvmeCtrl *n, uint32_t nlb, NvmeRequest *req);
uint16_t nvme_tx(NvmeCtrl *n, NvmeDataMap *sg, void *buf, uint32_t len, DmaDirection dir);
uint16_t nvme_c2h(NvmeCtrl *n, void *buf, uint32_t len, NvmeRequest *req);
uint16_t nvme_h2c(NvmeCtrl *n, void *buf, uint32_t len, NvmeRequest *req);
uint16_t nvme_check_mdts(NvmeCtrl *n, size_t len);
BlockAIOCB *nvme_blk_read(BlockBackend *blk, int64_t offset, uint32_t align,
                          BlockCompletionFunc *cb, NvmeRequest *req);
BlockAIOCB *nvme_blk_write(BlockBackend *blk, int64_t offset, uint32_t align,
                           BlockCompletionFunc *cb, NvmeRequest *req);

// Namespaces (ns.cpp).
bool nvme_ns_setup(NvmeNamespace *ns, Error **errp);
void nvme_ns_init_format(NvmeNamespace *ns);
void nvme_ns_drain(NvmeNamespace *ns);
void nvme_ns_shutdown(NvmeNamespace *ns);
bool nvme_subsys_register_ctrl(NvmeCtrl *n, Error **errp);
void nvme_subsys_unregister_ctrl(NvmeSubsys *subsys, NvmeCtrl *n);
NvmeSubsys *nvme_subsys_create_implicit(const char *nqn, Error **errp);

// Protection information (dif.cpp).
uint16_t nvme_crc16_t10dif(uint16_t crc, const uint8_t *buf, size_t len);
uint64_t nvme_crc64_nvme(uint64_t crc, const uint8_t *buf, size_t len);
unsigned nvme_pi_tuple_offset(const NvmeNamespace *ns);
// PRACT on a namespace whose metadata is exactly the tuple: the host sees
// data only.
bool nvme_pi_strips_metadata(const NvmeNamespace *ns, uint16_t prinfo);
uint16_t nvme_check_prinfo(const NvmeNamespace *ns, uint16_t prinfo, uint64_t slba, uint64_t reftag);
void nvme_dif_pract_generate_dif(const NvmeNamespace *ns, const uint8_t *buf, size_t len,
                                 uint8_t *mbuf, size_t mlen, uint16_t apptag, uint64_t *reftag);
uint16_t nvme_dif_check(const NvmeNamespace *ns, uint8_t *buf, size_t len, uint8_t *mbuf,
                        size_t mlen, uint16_t prinfo, uint64_t slba, uint16_t apptag,
                        uint16_t appmask, uint64_t *reftag);
uint16_t nvme_dif_mangle_mdata(NvmeNamespace *ns, uint8_t *mbuf, size_t mlen, uint64_t slba);
static inline uint16_t nvme_prinfo(const NvmeCmd *cmd) { return (uint16_t)((cmd->cdw12 >> 26) & 0xF); }

// Zoned namespaces (zns.cpp).
bool nvme_ns_zoned_setup(NvmeNamespace *ns, Error **errp);
void nvme_ns_zoned_cleanup(NvmeNamespace *ns);
void nvme_zoned_ns_shutdown(NvmeNamespace *ns);
uint16_t nvme_zns_check_write(NvmeCtrl *n, NvmeNamespace *ns, uint64_t slba, uint32_t nlb);
uint16_t nvme_zns_check_read(NvmeNamespace *ns, uint64_t slba, uint32_t nlb);
// Opens the zone holding SLBA implicitly, as a write there would.
uint16_t nvme_zns_open_for_write(NvmeCtrl *n, NvmeNamespace *ns, uint64_t slba);
void nvme_zns_finalize_write(NvmeNamespace *ns, uint64_t slba, uint32_t nlb);
uint16_t nvme_zone_mgmt_send(NvmeCtrl *n, NvmeRequest *req);
uint16_t nvme_zone_mgmt_recv(NvmeCtrl *n, NvmeRequest *req);
uint16_t nvme_zone_append_prepare(NvmeCtrl *n, NvmeRequest *req, uint64_t *slba);

// Flexible data placement (fdp.cpp).
bool nvme_subsys_setup_fdp(NvmeSubsys *s, Error **errp);
bool nvme_ns_init_fdp(NvmeNamespace *ns, const char *ruhs, Error **errp);
void nvme_ns_cleanup_fdp(NvmeNamespace *ns);
bool nvme_update_ruh(NvmeCtrl *n, NvmeNamespace *ns, uint16_t pid);
void nvme_fdp_account_write(NvmeCtrl *n, NvmeNamespace *ns, const NvmeCmd *cmd, uint32_t nlb);
uint16_t nvme_fdp_log(NvmeCtrl *n, uint8_t lid, uint8_t lsp, uint16_t endgid, uint8_t **page,
                      uint32_t *size);
uint16_t nvme_io_mgmt_recv(NvmeCtrl *n, NvmeRequest *req);
uint16_t nvme_io_mgmt_send(NvmeCtrl *n, NvmeRequest *req);
uint16_t nvme_fdp_get_events(NvmeCtrl *n, NvmeNamespace *ns, NvmeRequest *req);
uint16_t nvme_fdp_set_events(NvmeCtrl *n, NvmeNamespace *ns, NvmeRequest *req);

// I/O command set (io.cpp).
uint16_t nvme_io_cmd(NvmeCtrl *n, NvmeRequest *req);
uint16_t nvme_format(NvmeCtrl *n, NvmeRequest *req);
uint16_t nvme_copy(NvmeCtrl *n, NvmeRequest *req);
