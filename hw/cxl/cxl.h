// CXL core: the component register block (CXL.cachemem capabilities: RAS,
// link, HDM decoders, back-invalidate), the device register block with the
// primary mailbox, the designated vendor-specific capabilities (DVSECs) in
// configuration space, the interleave encodings, and the command interface
// (CCI) that executes mailbox commands.
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "system/memory.h"
#include "util/timer.h"

typedef struct PCIDevice PCIDevice;
typedef struct Error Error;
typedef struct CXLType3Dev CXLType3Dev;

// Which capabilities a component has.
typedef enum CXLComponentKind {
    CXL2_DEVICE = 0,
    CXL2_TYPE3_DEVICE = 1,
    CXL2_LOGICAL_DEVICE = 2,
    CXL2_ROOT_PORT = 3,
    CXL2_RC = 4,
    CXL2_UPSTREAM_PORT = 5,
    CXL2_DOWNSTREAM_PORT = 6,
    CXL3_SWITCH_MAILBOX_CCI = 7,
} CXLComponentKind;

#define CXL2_COMPONENT_IO_REGION_SIZE 0x1000
#define CXL2_COMPONENT_CM_REGION_SIZE 0x1000
#define CXL2_COMPONENT_BLOCK_SIZE 0x10000
#define CXL_CM_REGS (CXL2_COMPONENT_CM_REGION_SIZE / 4)

// Cache-mem register offsets (inside ".cache_mem").
#define CXL_RAS_UNC_ERR_STATUS 0x80
#define CXL_RAS_UNC_ERR_MASK 0x84
#define CXL_RAS_UNC_ERR_SEVERITY 0x88
#define CXL_RAS_COR_ERR_STATUS 0x8C
#define CXL_RAS_COR_ERR_MASK 0x90
#define CXL_RAS_ERR_CAP_CTRL 0x94
#define CXL_RAS_ERR_HEADER0 0x98
#define CXL_HDM_DECODER_CAPABILITY 0x128
#define CXL_HDM_DECODER_GLOBAL_CONTROL 0x12C
#define CXL_HDM_DECODER0_BASE_LO 0x138
#define CXL_HDM_DECODER_STRIDE 0x20
#define CXL_HDM_DECODER_COUNT 4
// Offsets inside one decoder's 0x20 bytes, from its base low register.
#define CXL_HDM_BASE_HI 0x4
#define CXL_HDM_SIZE_LO 0x8
#define CXL_HDM_SIZE_HI 0xC
#define CXL_HDM_CTRL 0x10
#define CXL_HDM_TARGET_LO 0x14  // DPA skip low for devices
#define CXL_HDM_TARGET_HI 0x18
#define CXL_HDM_CTRL_IG_MASK 0xFu
#define CXL_HDM_CTRL_IW_SHIFT 4
#define CXL_HDM_CTRL_COMMIT (1u << 9)
#define CXL_HDM_CTRL_COMMITTED (1u << 10)
#define CXL_HDM_CTRL_ERR_NOT_COMMITTED (1u << 11)
#define CXL_BI_RT_CAP 0xAA8
#define CXL_BI_RT_CTRL 0xAAC
#define CXL_BI_RT_STATUS 0xAB0
#define CXL_BI_DECODER_CAP 0xAB4
#define CXL_BI_DECODER_CTRL 0xAB8
#define CXL_BI_DECODER_STATUS 0xABC

static inline uint32_t cxl_hdm_decoder_reg(int n, uint32_t reg)
{
    return CXL_HDM_DECODER0_BASE_LO + CXL_HDM_DECODER_STRIDE * (uint32_t)n + reg;
}

typedef struct CXLComponentState CXLComponentState;

// Takes over cache-mem register writes: gets the register offset and the
// value already merged with the write mask.
typedef void (*CXLCacheMemWriteHook)(CXLComponentState *cxl, uint32_t offset, uint32_t value);

// DVSEC type ids.
enum {
    CXL_DVSEC_DEVICE = 0,
    CXL_DVSEC_NONCXL_FUNC_MAP = 2,
    CXL_DVSEC_EXT_PORT = 3,
    CXL_DVSEC_GPF_PORT = 4,
    CXL_DVSEC_GPF_DEVICE = 5,
    CXL_DVSEC_FLEXBUS_PORT = 7,
    CXL_DVSEC_REG_LOCATOR = 8,
    CXL_DVSEC_MAX = 9,
};
#define CXL_VENDOR_ID 0x1E98
#define PCI_EXT_CAP_ID_DVSEC 0x23

// A component's CDAT: entry 0 the 16-byte header, then the structures,
// built by the owner's builder (or read from a file).
typedef int (*CDATBuild)(uint8_t ***structures, uint32_t **lengths, void *priv);
typedef void (*CDATFree)(uint8_t **structures, uint32_t *lengths, int num, void *priv);
typedef struct CDATEntry {
    const uint8_t *base;
    uint32_t length;
} CDATEntry;
typedef struct CDATObject {
    CDATBuild build;
    CDATFree free;
    void *priv;
    char *filename;
    uint8_t **built;
    uint32_t *built_len;
    int built_num;
    uint8_t header[16];
    CDATEntry *entry;
    int entry_len;
    uint8_t *buf;  // file contents
    bool to_update;
} CDATObject;

struct CXLComponentState {
    MemoryRegion component_registers;  // 64 KiB block
    MemoryRegion io;                   // ".io", unbacked
    MemoryRegion cache_mem;            // ".cache_mem"
    uint32_t cache_mem_registers[CXL_CM_REGS];
    uint32_t cache_mem_regs_write_mask[CXL_CM_REGS];
    CXLCacheMemWriteHook write_hook;
    void *hook_opaque;
    int64_t bi_rt_commit_ms;       // 0: never committed
    int64_t bi_decoder_commit_ms;  // 0: never committed
    struct {
        uint16_t lo, hi;
    } dvsecs[CXL_DVSEC_MAX];
    uint16_t next_dvsec_offset;
    PCIDevice *pdev;
    CDATObject cdat;
};

typedef struct PCIEDOECapability PCIEDOECapability;
#define CXL_DOE_TABLE_ACCESS 2
// Builds the CDAT (from the "cdat" file when one is named).
bool cxl_doe_cdat_init(CXLComponentState *cxl, Error **errp);
// Builds a deferred CDAT now.
void cxl_doe_cdat_update(CXLComponentState *cxl, Error **errp);
void cxl_doe_cdat_release(CXLComponentState *cxl);
// Answers a CDAT read-entry request in the DOE write mailbox.
bool cxl_doe_cdat_respond(CXLComponentState *cxl, PCIEDOECapability *doe);

void cxl_component_register_block_init(Object *obj, CXLComponentState *cxl, const char *type);
// The common store of a cache-mem register (back-invalidate commit start
// included); write hooks end with it for registers they do not own.
void cxl_cache_mem_store(CXLComponentState *cxl, uint32_t offset, uint32_t value);
void cxl_component_register_init_common(uint32_t *reg_state, uint32_t *write_msk,
                                        CXLComponentKind kind, bool bi);
// Appends a DVSEC of `length` bytes (body: the whole DVSEC, bytes 10 and up
// copied) at the next free extended configuration offset.
void cxl_component_create_dvsec(CXLComponentState *cxl, CXLComponentKind kind, uint16_t length,
                                uint16_t type, uint8_t rev, const uint8_t *body);

// A port's configuration write at the Port Control register of its port
// extensions DVSEC: the bits are kept but do nothing (logged as unimp).
void cxl_port_control_check(CXLComponentState *cxl, PCIDevice *d, uint32_t addr);

// Interleave and decoder count encodings; failures report through errp and
// return 0.
uint8_t cxl_interleave_ways_enc(int iw, Error **errp);
int cxl_interleave_ways_dec(uint8_t iw_enc, Error **errp);
uint8_t cxl_interleave_granularity_enc(uint64_t gran, Error **errp);
static inline uint64_t cxl_decode_ig(uint8_t ig) { return 1ull << (ig + 8); }
uint8_t cxl_decoder_count_enc(int count);
int cxl_decoder_count_dec(int enc_cnt);

// Stores an HDM decoder control value: commit sets committed and clears
// the error bit, anything else clears both; then the commit hook runs.
void cxl_hdm_decoder_ctrl_store(uint32_t *reg, uint32_t value);

// Decoder commit and uncommit hook, for the fixed memory windows' direct
// mappings; null until they exist.
extern void (*cxl_decoder_commit_hook)(bool commit);

// Little-endian fields of mailbox payloads and records.
static inline uint64_t cxl_le_get(const uint8_t *p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}
static inline void cxl_le_put(uint8_t *p, uint64_t v, unsigned n)
{
    for (unsigned i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// Command interface

// Return codes.
enum {
    CXL_MBOX_SUCCESS = 0x0,
    CXL_MBOX_BG_STARTED = 0x1,
    CXL_MBOX_INVALID_INPUT = 0x2,
    CXL_MBOX_UNSUPPORTED = 0x3,
    CXL_MBOX_INTERNAL_ERROR = 0x4,
    CXL_MBOX_BUSY = 0x6,
    CXL_MBOX_MEDIA_DISABLED = 0x7,
    CXL_MBOX_FW_XFER_IN_PROGRESS = 0x8,
    CXL_MBOX_FW_XFER_OUT_OF_ORDER = 0x9,
    CXL_MBOX_INVALID_SLOT = 0xB,
    CXL_MBOX_INVALID_PA = 0xF,
    CXL_MBOX_INJECT_POISON_LIMIT = 0x10,
    CXL_MBOX_ABORTED = 0x12,
    CXL_MBOX_INVALID_PAYLOAD_LENGTH = 0x16,
    CXL_MBOX_INVALID_LOG = 0x17,
    CXL_MBOX_FEATURE_TRANSFER_IN_PROGRESS = 0x1B,
    CXL_MBOX_RESOURCES_EXHAUSTED = 0x1D,
    CXL_MBOX_INVALID_EXTENT_LIST = 0x1E,
    CXL_MBOX_REQUEST_ABORT_NOTSUP = 0x20,
};

#define CXL_MAILBOX_MAX_PAYLOAD_SIZE 2048
#define CXL_CEL_MAX_ENTRIES 65536
#define CXL_MBOX_BACKGROUND_OPERATION (1u << 6)
#define CXL_MBOX_BACKGROUND_OPERATION_ABORT (1u << 7)

typedef struct CXLCCI CXLCCI;
typedef struct CXLCommandEntry CXLCommandEntry;
typedef int (*CXLOpcodeHandler)(const CXLCommandEntry *cmd, const uint8_t *payload_in,
                                size_t len_in, uint8_t *payload_out, size_t *len_out,
                                CXLCCI *cci);
struct CXLCommandEntry {
    const char *name;
    CXLOpcodeHandler handler;
    int64_t in;  // exact input length, or -1 for variable
    uint16_t effect;
};

struct CXLCCI {
    CXLCommandEntry cxl_cmd_set[256][256];
    struct {
        uint16_t opcode;
        uint16_t effect;
    } cel_log[CXL_CEL_MAX_ENTRIES];
    size_t cel_size;
    struct {
        uint16_t opcode;
        uint16_t complete_pct;
        uint16_t ret_code;
        bool aborted;
        uint64_t starttime;  // ms
        uint64_t runtime;    // ms, non-zero while running
        YAVOTimer timer;
        bool timer_inited;
        pthread_mutex_t lock;
    } bg;
    struct {
        uint8_t active_slot;
        uint8_t staged_slot;
        bool slot[2];  // slots 1 and 2 hold an image
        uint8_t curr_action;
        uint8_t curr_slot;
        bool transferring;
        uint64_t prev_offset;
        uint64_t prev_len;
        int64_t last_partxfer;  // host time, seconds
    } fw;
    // PERST of a switch's ports, by port number: asserted at a virtual
    // time, issued 100 ms later.
    struct {
        bool asserted;
        int64_t assert_ms;
    } perst[256];
    size_t payload_max;
    DeviceState *d;       // whose data the commands act on
    DeviceState *intf;    // whose registers carry the mailbox
    bool initialized;
};

// How long sanitize and media operations run over `mib` MiB.
uint64_t cxl_op_duration_ms(uint64_t mib);
void cxl_init_cci(CXLCCI *cci, size_t payload_max);
void cxl_destroy_cci(CXLCCI *cci);
void cxl_rebuild_cel(CXLCCI *cci);
void cxl_add_cci_commands(CXLCCI *cci, const CXLCommandEntry (*cxl_cmd_set)[256],
                          size_t payload_max);
void cxl_initialize_mailbox_t3(CXLCCI *cci, DeviceState *d, size_t payload_max);
// A type-3 device's FM-owned logical device interface and its logical
// device interface (tunnel targets).
void cxl_initialize_t3_fm_owned_ld_mctpcci(CXLCCI *cci, DeviceState *d, DeviceState *intf,
                                           size_t payload_max);
void cxl_initialize_t3_ld_cci(CXLCCI *cci, DeviceState *d, DeviceState *intf, size_t payload_max);
int cxl_process_cci_message(CXLCCI *cci, uint8_t set, uint8_t cmd, size_t len_in,
                            const uint8_t *pl_in, size_t *len_out, uint8_t *pl_out,
                            bool *bg_started);
// Answers the request message MSG (a 12-byte header, then LEN payload
// bytes) on CCI: RSP gets the response header and the payload the command
// gives, at most the interface's payload limit. A return code other than
// success is answered as it is, without running the command. Returns the
// response length, header included.
size_t cxl_answer_cci_message(CXLCCI *cci, const uint8_t *msg, size_t len, int rc, uint8_t *rsp);

// ---------------------------------------------------------------------------
// Device registers

#define CXL_DEVICE_CAP_HDR1_OFFSET 0x10
#define CXL_DEVICE_CAP_REG_SIZE 0x10
#define CXL_CAPS_SIZE 0x50
#define CXL_DEVICE_STATUS_REGISTERS_OFFSET 0x80
#define CXL_DEVICE_STATUS_REGISTERS_LENGTH 0x8
#define CXL_MAILBOX_REGISTERS_OFFSET 0x88
#define CXL_MAILBOX_REGISTERS_LENGTH 0x820
#define CXL_MEMORY_DEVICE_REGISTERS_OFFSET 0x8A8
#define CXL_MEMORY_DEVICE_REGISTERS_LENGTH 0x8
#define CXL_DEVICE_REGISTERS_SIZE 0x1000

// Offsets inside the mailbox subregion.
#define A_CXL_DEV_MAILBOX_CAP 0x00
#define A_CXL_DEV_MAILBOX_CTRL 0x04
#define A_CXL_DEV_MAILBOX_CMD 0x08
#define A_CXL_DEV_MAILBOX_STS 0x10
#define A_CXL_DEV_BG_CMD_STS 0x18
#define A_CXL_DEV_CMD_PAYLOAD 0x20

#define CXL_EVENT_TYPE_MAX 5
#define CXL_EVENT_LOG_MAX_RECORDS 8
#define CXL_EVENT_RECORD_SIZE 128

typedef struct CXLEventLog {
    uint16_t next_handle;
    uint16_t overflow_err_count;
    uint64_t first_overflow_timestamp;
    uint64_t last_overflow_timestamp;
    bool irq_enabled;
    int irq_vec;
    uint32_t count;
    uint8_t records[CXL_EVENT_LOG_MAX_RECORDS][CXL_EVENT_RECORD_SIZE];  // oldest first
} CXLEventLog;

typedef struct CXLDeviceState {
    MemoryRegion device_registers;
    MemoryRegion caps;
    MemoryRegion device;
    MemoryRegion mailbox;
    MemoryRegion memory_device;
    uint8_t caps_reg_state[CXL_CAPS_SIZE];
    uint64_t dev_reg_state;  // device status: event status bits 4:0
    uint8_t mbox_reg_state[CXL_MAILBOX_REGISTERS_LENGTH];
    uint32_t payload_size;
    int mbox_msi_n;
    uint64_t memdev_status;
    struct {
        bool set;
        uint64_t last_set;  // value written by the host
        uint64_t host_set;  // virtual ns when written
    } timestamp;
    CXLEventLog event_logs[CXL_EVENT_TYPE_MAX];
} CXLDeviceState;

#define CXL_MEMDEV_STATUS_MEDIA_SHIFT 2
#define CXL_MEMDEV_STATUS_MEDIA_MASK (3ull << 2)

static inline int cxl_memdev_media_status(const CXLDeviceState *s)
{
    return (int)((s->memdev_status >> CXL_MEMDEV_STATUS_MEDIA_SHIFT) & 3);
}
static inline void cxl_memdev_set_media_status(CXLDeviceState *s, int status)
{
    s->memdev_status = (s->memdev_status & ~CXL_MEMDEV_STATUS_MEDIA_MASK) |
                       ((uint64_t)status << CXL_MEMDEV_STATUS_MEDIA_SHIFT);
}

void cxl_device_register_block_init(Object *obj, CXLDeviceState *dev, CXLCCI *cci);
void cxl_device_register_init_t3(CXLType3Dev *ct3d, int msi_n);
uint64_t cxl_device_get_timestamp(const CXLDeviceState *cxlds);
// The device register state the commands of `cci` act on, or null.
CXLDeviceState *cxl_cci_device_state(CXLCCI *cci);

void cxl_event_init(CXLDeviceState *cxlds, int start_msg_num);
void cxl_event_set_status(CXLDeviceState *cxlds, int log_type, bool available);
// Appends a 128-byte record to a log, giving it the next handle and the
// device time; a full log counts an overflow and drops it. True when the
// record is now the only one in the log (time to raise the interrupt).
bool cxl_event_insert(CXLDeviceState *cxlds, int log_type, const uint8_t *record);
// Empties every log (sanitize).
void cxl_discard_all_event_records(CXLDeviceState *cxlds);
// Fills the 48-byte common header of an event record. The maintenance
// class is stored without a flag; a given subclass, LD id or head id adds
// its flag bit.
void cxl_assign_event_header(uint8_t *rec, const uint8_t *uuid, uint32_t flags, bool has_class,
                             uint8_t op_class, bool has_subclass, uint8_t subclass, bool has_ld_id,
                             uint16_t ld_id, bool has_head_id, uint8_t head_id);

#define CXL_EVENT_LOG_INFO 0
#define CXL_EVENT_LOG_DYNCAP 4
