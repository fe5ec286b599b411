// "cxl-type3": a CXL memory expander on PCI Express with a volatile and/or
// a persistent memory backend and a label storage area.
#pragma once

#include "hw/cxl/cxl.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie_doe.h"

#define TYPE_CXL_TYPE3 "cxl-type3"

typedef struct HostMemoryBackend HostMemoryBackend;

#define CXL_POISON_LIST_LIMIT 256

typedef struct CXLPoison {
    uint64_t start;   // DPA, 64-byte aligned
    uint64_t length;  // bytes, a multiple of 64
    uint8_t type;
} CXLPoison;

typedef struct CXLAlertConfig {
    uint8_t valid_alerts;
    uint8_t enable_alerts;
    uint8_t life_used_crit_alert_thresh;
    uint8_t life_used_warn_thresh;
    uint16_t over_temp_crit_alert_thresh;
    uint16_t under_temp_crit_alert_thresh;
    uint16_t over_temp_warn_thresh;
    uint16_t under_temp_warn_thresh;
    uint16_t cor_vmem_err_warn_thresh;
    uint16_t cor_pmem_err_warn_thresh;
} CXLAlertConfig;

// An injected uncorrectable error waiting in the RAS first-error queue.
typedef struct CXLError {
    struct CXLError *next;
    int type;  // RAS uncorrectable status bit
    uint32_t header[32];
} CXLError;

// A repair the guest may ask for: an injected event that needed
// maintenance, one per DPA. Validity bits: 0 channel, 1 rank, 2 nibble
// mask, 3 bank group, 4 bank, 5 row, 6 column, 7 component id, 8 component
// id in PLDM form, 9 sub-channel.
typedef struct CXLMaintenance {
    struct CXLMaintenance *next;
    uint64_t dpa;
    uint16_t validity;
    uint8_t channel;
    uint8_t rank;
    uint32_t nibble_mask;
    uint8_t bank_group;
    uint8_t bank;
    uint32_t row;
    uint16_t column;
    uint8_t component_id[16];
    uint8_t sub_channel;
} CXLMaintenance;

// Dynamic capacity: up to 8 regions carved from one backend, placed after
// the static memory in the device address space. Only blocks of accepted
// extents are backed.
#define DCD_MAX_NUM_REGION 8
#define CXL_NUM_EXTENTS_SUPPORTED 512

typedef struct CXLDCExtent {
    uint64_t start_dpa;
    uint64_t len;
    uint8_t tag[16];
    uint16_t shared_seq;
} CXLDCExtent;

// Extents offered together, waiting for the host's response.
typedef struct CXLDCExtentGroup {
    struct CXLDCExtentGroup *next;
    CXLDCExtent *extents;
    uint32_t count;
} CXLDCExtentGroup;

typedef struct CXLDCRegion {
    uint64_t base;
    uint64_t decode_len;
    uint64_t len;
    uint64_t block_size;
    uint32_t dsmadhandle;
    uint8_t flags;  // bit 0: sanitize on release
    uint64_t supported_blk_size_bitmask;
    uint8_t *blk_bitmap;  // one bit per block of block_size
    pthread_mutex_t bitmap_lock;
    bool nonvolatile, sharable, hw_managed_coherency, ic_specific_dc_management, rdonly;
} CXLDCRegion;

// A growable list of poison ranges (the entries injected past the poison
// list's limit, the results of a media scan).
typedef struct CXLPoisonVec {
    CXLPoison *v;
    unsigned n, cap;
} CXLPoisonVec;

#define CXL_FEATURE_COUNT 8
#define CXL_FEATURE_REC_MAX 20
#define CXL_FEATURE_SET_MAX 8
#define CXL_MEDIA_OP_MAX_RANGES 127

struct CXLType3Dev {
    PCIDevice parent_obj;
    CXLComponentState cxl_cstate;
    CXLDeviceState cxl_dstate;
    CXLCCI cci;      // primary mailbox
    CXLCCI oob_mctp_cci;  // FM-owned logical device (reached by tunnelling)
    CXLCCI ld0_cci;  // the logical device as a tunnel target
    PCIEDOECapability doe_cdat;

    HostMemoryBackend *hostmem;   // "memdev", legacy persistent
    HostMemoryBackend *hostvmem;
    HostMemoryBackend *hostpmem;
    HostMemoryBackend *lsa;
    uint64_t sn;
    char *cdat_filename;
    int32_t speed;
    int32_t width;
    bool flitmode;
    bool hdmdb;

    uint64_t vmem_size;
    uint64_t pmem_size;
    uint64_t static_mem_size;

    CXLAlertConfig alert_config;

    // Newest first, as entries are added at the head.
    CXLPoison poison_list[CXL_POISON_LIST_LIMIT];
    unsigned poison_list_cnt;
    bool poison_list_overflowed;
    uint64_t poison_list_overflow_ts;

    CXLPoisonVec poison_backup;
    CXLPoisonVec scan_results;
    bool scan_media_hasrun;

    // Features: the readable attribute records and the set buffers.
    uint8_t feat_rec[CXL_FEATURE_COUNT][CXL_FEATURE_REC_MAX];
    uint8_t feat_wr[CXL_FEATURE_COUNT][CXL_FEATURE_SET_MAX];
    struct {
        bool in_progress;
        uint8_t uuid[16];
        bool saved;
        uint8_t action;
        uint16_t offset;
        uint32_t received;
    } set_feat;

    // The ranges a running media operation fills.
    struct {
        uint32_t count;
        uint8_t fill;
        struct {
            uint64_t start, len;
        } ranges[CXL_MEDIA_OP_MAX_RANGES];
    } media_op;

    CXLError *error_list;  // oldest first
    CXLMaintenance *maint_list;

    struct {
        HostMemoryBackend *host_dc;  // "volatile-dc-memdev"
        uint8_t num_regions;         // "num-dc-regions"
        bool set_up;
        uint64_t total_capacity;
        CXLDCRegion regions[DCD_MAX_NUM_REGION];
        CXLDCExtent accepted[CXL_NUM_EXTENTS_SUPPORTED];  // list order
        uint32_t nr_extents_accepted;
        CXLDCExtentGroup *groups;  // oldest first
        uint32_t total_extent_count;  // accepted + pending
        uint32_t ext_list_gen_seq;
    } dc;

    // Direct mappings of committed non-interleaved decoders: the alias of
    // the backend per decoder and the window holding it.
    MemoryRegion *direct_mr[CXL_HDM_DECODER_COUNT];
    struct CXLFixedWindow *direct_fw[CXL_HDM_DECODER_COUNT];
};

YOM_DECLARE_CHECKERS(CXLType3Dev, PCIDeviceClass, CXL_TYPE3, TYPE_CXL_TYPE3)

// Backend RAM of a DPA range: the host pointer, or null when [dpa, dpa +
// len) is not inside one backend.
uint8_t *cxl_type3_dpa_ptr(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len, MemoryRegion **mr,
                           uint64_t *mr_off);
uint64_t cxl_type3_lsa_size(CXLType3Dev *ct3d);
void cxl_type3_lsa_read(CXLType3Dev *ct3d, uint8_t *buf, uint64_t size, uint64_t offset);
void cxl_type3_lsa_write(CXLType3Dev *ct3d, const uint8_t *buf, uint64_t size, uint64_t offset);
bool cxl_type3_set_cacheline(CXLType3Dev *ct3d, uint64_t dpa, const uint8_t *data);
// Zeroes every backend (sanitize completion).
void cxl_type3_wipe(CXLType3Dev *ct3d);
// Raises the mailbox interrupt (MSI-X, else MSI).
void cxl_type3_mailbox_irq(CXLType3Dev *ct3d);
// Signals every event log that has interrupts enabled and holds records.
void cxl_type3_event_irq_assert(CXLType3Dev *ct3d);
// Inserts a record into a log and signals it when it is the first there.
void cxl_type3_event_post(CXLType3Dev *ct3d, int log_type, const uint8_t *record);
void cxl_type3_clear_maintenance(CXLType3Dev *ct3d);

// Removes the device's direct mappings from the windows.
void cxl_type3_drop_direct_mappings(CXLType3Dev *ct3d);

// Frees the queued uncorrectable errors.
void cxl_type3_clear_errors(CXLType3Dev *ct3d);
// A guest write of the RAS uncorrectable status: clears queued errors and
// moves the next one's header into the header log.
void cxl_type3_ras_unc_status_write(CXLType3Dev *ct3d, uint32_t value);

// Host address to device address through the committed HDM decoders of a
// device's component registers; false when no committed decoder covers it.
bool cxl_hdm_hpa_to_dpa(const uint32_t *cache_mem, uint64_t hpa, uint64_t *dpa);
// The device's read and write of a host address a window routed to it.
MemAccessResult cxl_type3_read(CXLType3Dev *ct3d, hwaddr host_addr, uint64_t *data,
                               unsigned size, MemAccessAttrs attrs);
MemAccessResult cxl_type3_write(CXLType3Dev *ct3d, hwaddr host_addr, uint64_t data,
                                unsigned size, MemAccessAttrs attrs);

// A backend the device may take (it has memory and no other user), or
// null with MISSING or the "used multiple times" error; then taking it.
MemoryRegion *cxl_type3_check_backend(HostMemoryBackend *b, const char *missing, Error **errp);
void cxl_type3_claim_backend(HostMemoryBackend *b, MemoryRegion *mr, bool nonvolatile);

// Dynamic capacity (cxl_type3_dc.cpp).
bool cxl_type3_dc_setup(CXLType3Dev *ct3d, Error **errp);
void cxl_type3_dc_destroy(CXLType3Dev *ct3d);
// True when every block of [dpa, dpa + len) is in a region and backed.
bool cxl_type3_dc_block_backed(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len);
// The type-3 device a command interface belongs to, or null when it
// serves another kind of component.
static inline CXLType3Dev *cci_ct3d(CXLCCI *cci)
{
    Object *o = cci->d ? object_dynamic_cast(OBJECT(cci->d), TYPE_CXL_TYPE3) : nullptr;
    return o ? CXL_TYPE3(o) : nullptr;
}

// The dynamic-capacity mailbox commands of the primary mailbox, and the
// fabric manager's ones of the FM-owned interface.
void cxl_type3_dc_add_commands(CXLCCI *cci);
void cxl_type3_fm_dc_add_commands(CXLCCI *cci);

// Features, media operations, media scan and maintenance
// (cxl-mailbox-media.cpp).
void cxl_type3_features_init(CXLType3Dev *ct3d);
void cxl_type3_add_media_commands(CXLCCI *cci);
void cxl_type3_media_op_complete(CXLType3Dev *ct3d);
void cxl_type3_scan_media_complete(CXLType3Dev *ct3d);
void cxl_poison_vec_push(CXLPoisonVec *v, CXLPoison p);
void cxl_poison_vec_free(CXLPoisonVec *v);
// True while a media scan runs on the device's primary mailbox.
bool cxl_type3_scan_running(CXLType3Dev *ct3d);
