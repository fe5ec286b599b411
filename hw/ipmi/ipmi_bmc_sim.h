// The simulated BMC's state, shared by its command files: the core
// (ipmi_bmc_sim.cpp: dispatch, application and chassis commands, the
// watchdog) and the stores (ipmi_bmc_sim_storage.cpp: SDR repository, SEL,
// FRU areas, sensors and the event path).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/ydev-properties-system.h"
#include "hw/ipmi/ipmi.h"
#include "migration/vmstate.h"
#include "util/timer.h"
#include "util/uuid.h"

#define TYPE_IPMI_BMC_SIMULATOR "ipmi-bmc-sim"

enum {
    IPMI_CC_INVALID_CMD = 0xC1,
    IPMI_CC_COMMAND_INVALID_FOR_LUN = 0xC2,
    IPMI_CC_TIMEOUT = 0xC3,
    IPMI_CC_OUT_OF_SPACE = 0xC4,
    IPMI_CC_INVALID_RESERVATION = 0xC5,
    IPMI_CC_REQUEST_DATA_TRUNCATED = 0xC6,
    IPMI_CC_REQUEST_DATA_LENGTH_INVALID = 0xC7,
    IPMI_CC_PARM_OUT_OF_RANGE = 0xC9,
    IPMI_CC_CANNOT_RETURN_REQ_NUM_BYTES = 0xCA,
    IPMI_CC_REQ_ENTRY_NOT_PRESENT = 0xCB,
    IPMI_CC_INVALID_DATA_FIELD = 0xCC,
    IPMI_CC_BMC_INIT_IN_PROGRESS = 0xD2,
    IPMI_CC_COMMAND_NOT_SUPPORTED = 0xD5,
    IPMI_CC_NO_DATA = 0x80,
};

#define IPMI_SDR_AREA_SIZE 16384
#define IPMI_SEL_ENTRIES 128
#define IPMI_MAX_SENSORS 20
#define IPMI_EVT_BUF_FULL 0x02
#define IPMI_MSG_FLAG_RCV 0x01
#define IPMI_MSG_FLAG_WATCHDOG_PRETIMEOUT 0x08

typedef struct SdrRepository {
    uint8_t bytes[IPMI_SDR_AREA_SIZE];
    uint32_t used;
    uint16_t next_id;
    uint16_t reservation;
    uint8_t last_add_time[4];
    uint8_t last_erase_time[4];
    uint8_t overflow;
} SdrRepository;

typedef struct SelStore {
    uint8_t entries[IPMI_SEL_ENTRIES][16];
    uint32_t count;
    int32_t clock_offset;
    uint16_t reservation;
    uint8_t last_add_time[4];
    uint8_t last_erase_time[4];
    uint8_t overflow;
} SelStore;

typedef struct FruStore {
    char *filename;
    uint16_t area_size;
    unsigned int area_count;
    uint8_t *data;
} FruStore;

typedef struct SimSensor {
    uint8_t status;
    uint8_t reading;
    uint16_t states_supported;
    uint16_t assert_supported;
    uint16_t deassert_supported;
    uint16_t states;
    uint16_t assert_states;
    uint16_t deassert_states;
    uint16_t assert_enable;
    uint16_t deassert_enable;
    uint8_t sensor_type;
    uint8_t reading_type;
} SimSensor;

// Received messages Send Message queued for Get Message; the queue is
// bounded so a guest that never reads cannot grow it without end.
#define IPMI_RCV_QUEUE_MAX 16
typedef struct RcvMsg {
    uint8_t len;
    uint8_t buf[MAX_IPMI_MSG_SIZE];
} RcvMsg;

// The BMC's LAN channel configuration (channel 0: none). Addresses are
// kept in network byte order; the text properties are parsed at realize.
typedef struct LanConfig {
    uint8_t channel;
    uint8_t ipaddr[4];
    uint8_t ipsrc;
    MACAddr macaddr;
    uint8_t netmask[4];
    uint8_t defgw_ipaddr[4];
    MACAddr defgw_macaddr;
    char *arg_ipaddr;
    char *arg_netmask;
    char *arg_defgw_ipaddr;
} LanConfig;

typedef struct BmcSimulator {
    IPMIBmc parent;
    YAVOTimer timer;
    uint8_t bmc_global_enables;
    uint8_t msg_flags;

    bool watchdog_initialized;
    uint8_t watchdog_use;
    uint8_t watchdog_action;
    uint8_t watchdog_pretimeout;
    uint8_t watchdog_expired;
    uint16_t watchdog_timeout;
    bool watchdog_running;
    bool watchdog_preaction_ran;
    int64_t watchdog_expiry;

    uint8_t device_id;
    uint8_t ipmi_version;
    uint8_t device_rev;
    uint8_t fwrev1;
    uint8_t fwrev2;
    uint32_t mfg_id;
    uint16_t product_id;
    uint8_t restart_cause;
    uint8_t acpi_power_state[2];
    YavoUUID guid;

    SelStore sel;
    SdrRepository sdr;
    FruStore fru;
    SimSensor sensors[IPMI_MAX_SENSORS];
    char *sdr_filename;

    uint8_t evtbuf[16];
    RcvMsg rcv_queue[IPMI_RCV_QUEUE_MAX];
    unsigned int rcv_head;
    unsigned int rcv_count;
    LanConfig lan;
} BmcSimulator;

#define IPMI_BMC_SIMULATOR(obj) OBJECT_CHECK(BmcSimulator, (obj), TYPE_IPMI_BMC_SIMULATOR)

typedef struct RspBuf {
    uint8_t buffer[MAX_IPMI_MSG_SIZE];
    unsigned int len;
} RspBuf;

static inline void rsp_set_cc(RspBuf *rsp, uint8_t cc)
{
    rsp->buffer[2] = cc;
}

// One byte; 0xC6 when the buffer is full.
void rsp_add(RspBuf *rsp, uint8_t byte);
// Several bytes at once; 0xC6 (and nothing appended) when the total would
// reach the buffer size.
void rsp_add_bytes(RspBuf *rsp, const uint8_t *bytes, unsigned int n);

typedef void (*IpmiCmdHandler)(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp);

typedef struct CmdHandler {
    IpmiCmdHandler handler;
    unsigned int min_len;
} CmdHandler;

// Attention: pending when a message, a full event buffer or a watchdog
// pre-timeout waits; the interrupt wanted as the global enables say.
bool ipmi_sim_attention_irq_wanted(BmcSimulator *ibs);
void ipmi_sim_update_atn(BmcSimulator *ibs);

// The stores, built at realize (file problems are reported and the
// built-in content used).
void ipmi_sim_init_stores(BmcSimulator *ibs);
void ipmi_sim_free_stores(BmcSimulator *ibs);
// The discrete-sensor rule: sets state bit `bit` of sensor `sensor` and
// reports an assertion event when enabled.
void ipmi_sim_set_discrete_bit(BmcSimulator *ibs, unsigned int sensor, unsigned int bit, uint8_t evd1,
                               uint8_t evd2, uint8_t evd3, bool log);
// Adds a 16-byte record to the SEL (its id and time stamp filled in);
// 0, or 1 when the SEL is full.
int ipmi_sim_sel_add(BmcSimulator *ibs, uint8_t *event);
// Finds an SDR by id: its byte position in the repository and the next id
// (0xFFFF after the last); 0, or -1 when absent.
int ipmi_bmc_sdr_find(BmcSimulator *ibs, uint16_t recid, unsigned int *pos, uint16_t *nextrec);
// For board and device code reporting events (16-byte record).
void ipmi_bmc_gen_event(IPMIBmc *b, uint8_t *evt, bool log);

// The LAN properties checked and parsed (realize); false with the error.
bool ipmi_sim_lan_realize(BmcSimulator *ibs, Error **errp);
// Saved state of the LAN configuration ("ipmi-bmc-sim-lan").
extern const SavedStateDescription vmstate_ipmi_sim_lan;

// The transport (NetFn 0x0C) command table: LAN configuration parameters.
extern const CmdHandler *const ipmi_sim_transport_cmds;
extern const unsigned int ipmi_sim_transport_cmd_count;

// The sensor/event (NetFn 0x04) and storage (NetFn 0x0A) command tables.
extern const CmdHandler *const ipmi_sim_sensor_cmds;
extern const unsigned int ipmi_sim_sensor_cmd_count;
extern const CmdHandler *const ipmi_sim_storage_cmds;
extern const unsigned int ipmi_sim_storage_cmd_count;
